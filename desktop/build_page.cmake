# Builds the page from web/ into dist/: npm ci when node_modules is missing or
# older than the lock file, then the Vite build. Serialised by a lock file so
# several build folders can share one dist/.
file(LOCK "${WEB_DIR}/.build.lock" GUARD PROCESS TIMEOUT 900 RESULT_VARIABLE lock_result)
if(NOT lock_result EQUAL 0)
  message(FATAL_ERROR "page build: cannot lock ${WEB_DIR}/.build.lock: ${lock_result}")
endif()
set(installed "${WEB_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${WEB_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "page build: npm ci failed (${rc})")
  endif()
endif()
execute_process(COMMAND "${NPM}" run --silent build WORKING_DIRECTORY "${WEB_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "page build: vite build failed (${rc})")
endif()
