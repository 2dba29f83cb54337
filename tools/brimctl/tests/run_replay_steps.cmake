# A trace recorded at the default level holds steps, no wire records: the
# replay refuses it with a line that says so, instead of answering from the
# profile as if it were a replay.
set(trace "${CMAKE_CURRENT_BINARY_DIR}/brimctl-replay-steps.jsonl")
file(REMOVE ${trace})
cmake_path(NATIVE_PATH trace native)
function(run_brimctl expected)
  execute_process(COMMAND bash -c "BUILD_DIR=\"$0\"; . \"$1/scripts/wine-env.sh\"; shift; exec \"$WINE64\" \"$@\" </dev/null"
                          ${BUILD_DIR} ${SOURCE_DIR} ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL expected)
    message(FATAL_ERROR "brimctl ${ARGN}: exit status ${status}, expected ${expected}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  set(run_err "${err}" PARENT_SCOPE)
endfunction()
run_brimctl(0 --trace-file "Z:${native}" send 0x402)
file(STRINGS ${trace} steps REGEX "\"event\":\"step\"")
if(NOT steps)
  message(FATAL_ERROR "the recording at the default level holds no steps")
endif()
run_brimctl(2 demo --replay "Z:${native}")
if(NOT run_err MATCHES "^brimctl: bad value for --replay: '[^']+' holds no wire records \\(record it with --trace-level wire\\)")
  message(FATAL_ERROR "the refusal does not say why:\n${run_err}")
endif()
file(REMOVE ${trace})
