# Builds the page from web/ into DIST_DIR: npm ci when node_modules is missing
# or older than the lock file, then the Vite build with the project's version.
# Writes DEPFILE, the page's sources, so that editing any of them builds again.
# Serialised by a lock file beside DIST_DIR in the build folder.
file(LOCK "${DIST_DIR}.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "page build: cannot lock ${DIST_DIR}.lock: ${lock_result}")
endif()
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page build: npm ci failed (${rc})")
  endif()
endif()
set(ENV{QM_VERSION} "${VERSION}")
set(ENV{QM_DIST_DIR} "${DIST_DIR}")
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page build: vite build failed (${rc})")
endif()

# The depfile: the stamp depends on every file Vite may read from src/ and public/.
file(GLOB_RECURSE inputs LIST_DIRECTORIES false "${WEB_DIR}/src/*" "${WEB_DIR}/public/*")
set(deps "")
foreach(f IN LISTS inputs)
  string(REPLACE " " "\\ " f "${f}")
  string(APPEND deps " \\\n  ${f}")
endforeach()
file(WRITE "${DEPFILE}" "${STAMP}:${deps}\n")
