# Records whole `brimctl --json --trace` sessions and has every line of
# them read by a JSON reader that refuses a key given twice in one object:
# the demo at the default trace level (calls and steps, the trace's own
# objects nested) and a send at the wire level (bodies split out), and a
# failed open (its error and the steps that lead to it).
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DPROGRAM=<brimctl> -DCHECKER=<json_lines_check> -P run_json_lines.cmake
include(${CMAKE_CURRENT_LIST_DIR}/wine_run.cmake)
set(stem "${CMAKE_CURRENT_BINARY_DIR}/brimctl-json-lines")

function(run_wine status_var out_file)
  run_under_wine(status ${out_file} ${stem}.err ${ARGN})
  file(READ ${stem}.err err)
  set(${status_var} "${status}" PARENT_SCOPE)
  set(run_err "${err}" PARENT_SCOPE)
endfunction()

# session name | expected brimctl status | events that must occur | brimctl arguments
set(sessions
  "demo|0|trace,reply,indication,received,close|--json,--trace,demo"
  "wire_send|0|trace,open,reply,close|--json,--trace,--trace-level,wire,send,0x401,--number,12"
  "failed_open|1|trace,open,error|--json,--trace,info,--device,NO-SUCH-DEVICE")
foreach(session IN LISTS sessions)
  string(REPLACE "|" ";" fields "${session}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  list(GET fields 2 events)
  list(GET fields 3 args)
  string(REPLACE "," ";" events "${events}")
  string(REPLACE "," ";" args "${args}")
  set(out "${stem}-${name}.jsonl")
  run_wine(status ${out} ${PROGRAM} ${args})
  if(NOT status STREQUAL "${expected}")
    file(READ ${out} text)
    message(FATAL_ERROR "${name}: brimctl exit status ${status}, expected ${expected}\n${text}\n${run_err}")
  endif()
  file(STRINGS ${out} trace_lines REGEX "\"event\":\"trace\"")
  list(LENGTH trace_lines trace_count)
  if(trace_count EQUAL 0)
    message(FATAL_ERROR "${name}: the session printed no trace line")
  endif()
  cmake_path(NATIVE_PATH out native)
  run_wine(status ${stem}.check ${CHECKER} "Z:${native}" ${events})
  file(READ ${stem}.check verdict)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: ${verdict}${run_err}")
  endif()
  message(STATUS "${name}: ${verdict}")
  file(REMOVE ${out} ${stem}.check ${stem}.err)
endforeach()
