# How the brimctl test scripts run a Windows program of the build: under the
# build's Wine prefix (BUILD_DIR, SOURCE_DIR), input from /dev/null, each
# stream to a file of its own. A file, unlike a pipe, cannot be held open by
# a Wine process started along the way, and the build's wine-run.sh would
# merge the two streams.
#   run_under_wine(<status_var> <stdout_file> <stderr_file> [IN <dir>] <program> [args...])
function(run_under_wine status_var stdout_file stderr_file)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(args ${ARGN})
  list(GET args 0 first)
  if(first STREQUAL "IN")
    list(GET args 1 dir)
    list(REMOVE_AT args 0 1)
  endif()
  execute_process(COMMAND bash -c "BUILD_DIR=\"$0\"; . \"$1/scripts/wine-env.sh\"; shift; exec \"$WINE64\" \"$@\" </dev/null"
                          ${BUILD_DIR} ${SOURCE_DIR} ${args}
                  WORKING_DIRECTORY ${dir}
                  RESULT_VARIABLE status OUTPUT_FILE ${stdout_file} ERROR_FILE ${stderr_file})
  set(${status_var} "${status}" PARENT_SCOPE)
endfunction()
