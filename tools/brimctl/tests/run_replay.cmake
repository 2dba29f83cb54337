# Records `brimctl --json demo` with the library's trace at the wire level,
# replays the trace through the device service simulator
# (`demo --replay`), and compares the records both runs printed: every
# reply, every indication and service event, and the tally of what arrived.
set(trace "${CMAKE_CURRENT_BINARY_DIR}/brimctl-replay.jsonl")
file(REMOVE ${trace})

function(run_brimctl stem)
  execute_process(COMMAND bash -c "BUILD_DIR=\"$0\"; . \"$1/scripts/wine-env.sh\"; shift; exec \"$WINE64\" \"$@\" </dev/null"
                          ${BUILD_DIR} ${SOURCE_DIR} ${PROGRAM} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_FILE ${stem}.out ERROR_FILE ${stem}.err)
  file(READ ${stem}.out out)
  file(READ ${stem}.err err)
  file(REMOVE ${stem}.out ${stem}.err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brimctl ${ARGN}: exit status ${status}\nstdout:\n${out}\nstderr:\n${err}")
  endif()
  string(REPLACE "\r" "" out "${out}")
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

# The records of a run, one per line, in the order printed.
function(records text result)
  string(REGEX MATCHALL "[^\n]*\"event\":\"(reply|indication|service_event|received)\"[^\n]*" lines "${text}")
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()

set(stem "${CMAKE_CURRENT_BINARY_DIR}/brimctl-replay")
cmake_path(NATIVE_PATH trace native)
run_brimctl(${stem} --json --trace-level wire --trace-file "Z:${native}" demo)
records("${run_out}" recorded)
if(NOT EXISTS ${trace})
  message(FATAL_ERROR "the recording left no trace at ${trace}")
endif()
file(STRINGS ${trace} sends REGEX "\"event\":\"wire.send\"")
list(LENGTH sends send_count)
if(send_count LESS 19)
  message(FATAL_ERROR "the trace holds ${send_count} recorded sends, fewer than the demo makes")
endif()

run_brimctl(${stem} --json demo --replay "Z:${native}")
records("${run_out}" replayed)
list(LENGTH recorded count)
if(count LESS 30)
  message(FATAL_ERROR "the recording printed only ${count} records:\n${recorded}")
endif()
if(NOT recorded STREQUAL replayed)
  string(REPLACE ";" "\n" recorded "${recorded}")
  string(REPLACE ";" "\n" replayed "${replayed}")
  message(FATAL_ERROR "the replay's records differ\nrecorded:\n${recorded}\nreplayed:\n${replayed}")
endif()
file(REMOVE ${trace})
