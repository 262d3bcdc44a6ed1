# Builds the page (npm run build in v1) for the embedded assets:  cmake -DV1_DIR=<v1> -P build_page.cmake
# Several build folders may share one source tree, so the page is built into a folder of its own and its
# files are then renamed into dist/ one by one: a concurrent build never sees a missing or partial file.
if(NOT IS_DIRECTORY "${V1_DIR}/node_modules")
  message(FATAL_ERROR "The front end's modules are not installed (${V1_DIR}/node_modules is missing): "
                      "run scripts/setup.sh first.")
endif()
find_program(NPM npm)
if(NOT NPM)
  message(FATAL_ERROR "npm was not found: run scripts/setup.sh first.")
endif()

string(RANDOM LENGTH 12 tag)
set(partial "${V1_DIR}/dist/.partial-${tag}")
execute_process(
  COMMAND "${NPM}" run --silent build -- --outDir "${partial}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${V1_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE_RECURSE "${partial}")
  message(FATAL_ERROR "Building the page failed (npm run build in ${V1_DIR}: ${rc}).")
endif()

file(GLOB built RELATIVE "${partial}" "${partial}/*")
foreach(f IN LISTS built)
  file(RENAME "${partial}/${f}" "${V1_DIR}/dist/${f}")
endforeach()
file(REMOVE_RECURSE "${partial}")
