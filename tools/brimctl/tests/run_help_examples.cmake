# Every example that `brimctl help COMMAND` prints runs, as printed, with
# exit status 0: the tool's own help never shows a command that fails.
# Run in a folder of their own, in order (the replay example plays the file
# the recording example before it wrote).
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPROGRAM=<brimctl> -P run_help_examples.cmake
set(work "${CMAKE_CURRENT_BINARY_DIR}/brimctl-help-examples")
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

function(run_brimctl out_var status_var)
  execute_process(COMMAND bash -c "BUILD_DIR=\"$0\"; . \"$1/scripts/wine-env.sh\"; shift; exec \"$WINE64\" \"$@\" </dev/null"
                          ${BUILD_DIR} ${SOURCE_DIR} ${PROGRAM} ${ARGN}
                  WORKING_DIRECTORY ${work}
                  RESULT_VARIABLE status OUTPUT_FILE ${work}/run.out ERROR_FILE ${work}/run.err)
  file(READ ${work}/run.out out)
  file(READ ${work}/run.err err)
  string(REPLACE "\r" "" out "${out}")
  set(${out_var} "${out}\n${err}" PARENT_SCOPE)
  set(${status_var} "${status}" PARENT_SCOPE)
endfunction()

set(ran 0)
foreach(command info send listen demo help)
  run_brimctl(help status help ${command})
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brimctl help ${command}: exit status ${status}\n${help}")
  endif()
  string(FIND "${help}" "examples:\n" at)
  if(at LESS 0)
    message(FATAL_ERROR "brimctl help ${command} shows no examples\n${help}")
  endif()
  string(SUBSTRING "${help}" ${at} -1 examples)
  string(REGEX MATCHALL "\n  brimctl [^\n]+" lines "${examples}")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^\n  brimctl " "" line "${line}")
    separate_arguments(args UNIX_COMMAND "${line}")
    run_brimctl(out status ${args})
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the example of 'brimctl help ${command}' fails: brimctl ${line}\nexit status ${status}\n${out}")
    endif()
    message(STATUS "ok: brimctl ${line}")
    math(EXPR ran "${ran} + 1")
  endforeach()
endforeach()
if(ran LESS 10)
  message(FATAL_ERROR "only ${ran} examples found in the help")
endif()
file(REMOVE_RECURSE ${work})
