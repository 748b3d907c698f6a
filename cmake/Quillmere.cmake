# Shared build settings and helpers for every module folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json url)
find_package(OpenSSL 3 REQUIRED)

# Warnings for every target of ours, build tools included.
add_library(qm_warnings INTERFACE)
target_compile_options(qm_warnings INTERFACE -Wall -Wextra -Wshadow -Wconversion)
if(QM_WERROR)
  target_compile_options(qm_warnings INTERFACE -Werror)
endif()

add_library(qm_build_flags INTERFACE)
target_link_libraries(qm_build_flags INTERFACE qm_warnings)
target_include_directories(qm_build_flags INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_definitions(qm_build_flags INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(QM_SANITIZE)
  target_compile_options(qm_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE qm_build_flags ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests never ask the machine's own router for port mappings.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUILLMERE_PORT_MAPPING=off")
endfunction()
