# Shared build settings and helpers for every module folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
# Its UTF-8 validator checks JSON text (base/json); the benchmarks also use its reader as a reference.
find_package(simdjson CONFIG REQUIRED)

# Warnings for every target of ours, build tools included.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # clang's -Wconversion takes in sign conversions too; g++'s, the one CI holds us to, does not.
  target_compile_options(qm_warnings INTERFACE -Wno-sign-conversion)
endif()
if(QM_WERROR)
  target_compile_options(qm_warnings INTERFACE -Werror)
endif()

# Installed programs carry no debug information (the build folder keeps it):
# every `cmake --install` strips them, as its --strip would.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")

# The application's version for C++: "base/version.hpp" in the build folder.
configure_file("${CMAKE_CURRENT_LIST_DIR}/version.hpp.in" "${CMAKE_BINARY_DIR}/base/version.hpp" @ONLY)

add_library(qm_build_flags INTERFACE)
target_link_libraries(qm_build_flags INTERFACE qm_warnings)
target_include_directories(qm_build_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
# Asio's coroutine frames come from std::aligned_alloc and go back through its
# own operator delete; once that is inlined, g++ 12 takes the pair for a
# mismatch (-Wmismatched-new-delete, optimised builds only). Through
# Boost.Align the frames are allocated alike and the false warning goes.
target_compile_definitions(qm_build_flags INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(QM_SANITIZE)
  target_compile_options(qm_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(qm_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(QM_FUZZ)
  # Every library is instrumented for coverage; fuzz/ links libFuzzer's main.
  target_compile_options(qm_build_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(qm_build_flags INTERFACE -fsanitize=address,undefined)
endif()
if(QM_TSAN)
  target_compile_options(qm_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qm_build_flags INTERFACE -fsanitize=thread)
endif()

if(QM_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qm_add_library(NAME SOURCES ... DEPS ...): one library per module folder.
function(qm_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC qm_build_flags ${A_DEPS})
endfunction()

# qm_add_test(NAME SOURCES ... DEPS ... [TIMEOUT s]): a GoogleTest executable registered with CTest.
function(qm_add_test name)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # Tests never ask the machine's own router for port mappings, run by CTest
  # or by hand.
  add_executable(${name} ${A_SOURCES} "${CMAKE_SOURCE_DIR}/testing/port_mapping_off.cpp")
  target_link_libraries(${name} PRIVATE qm_build_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUILLMERE_PORT_MAPPING=off")
endfunction()

# The targets made in a folder and its subfolders.
function(qm_folder_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subdirs)
    qm_folder_targets("${s}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# qm_add_include_check(MODULES...): a test that each module folder includes the
# headers of another module only where one of its targets (tests aside) links
# that module. Every include path holds the repository root, so without this
# nothing would stop a module reaching into one it does not depend on.
function(qm_add_include_check)
  if(NOT QM_BUILD_TESTS)
    return()
  endif()
  set(rules "")
  foreach(m IN LISTS ARGN)
    qm_folder_targets("${CMAKE_SOURCE_DIR}/${m}" targets)
    set(allowed "${m}")
    foreach(t IN LISTS targets)
      get_target_property(sources ${t} SOURCES)
      list(FILTER sources EXCLUDE REGEX "(^|/)tests/")
      get_target_property(libs ${t} LINK_LIBRARIES)
      if(NOT sources OR NOT libs)
        continue()
      endif()
      foreach(l IN LISTS libs)
        if(l MATCHES "^qm_" AND TARGET ${l})
          get_target_property(dir ${l} SOURCE_DIR)
          file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
          string(REGEX REPLACE "/.*" "" lm "${rel}")
          if(lm)
            list(APPEND allowed "${lm}")
          endif()
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES allowed)
    list(JOIN allowed "," allowed)
    list(APPEND rules "${m}=${allowed}")
  endforeach()
  list(JOIN rules "|" rules)
  list(JOIN ARGN "," modules)
  add_test(NAME include_layering
           COMMAND "${CMAKE_COMMAND}" "-DROOT=${CMAKE_SOURCE_DIR}" "-DRULES=${rules}" "-DMODULES=${modules}"
                   -P "${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake")
endfunction()
