# brimctl under Wine, one ctest case per row, each run by run_case.cmake.
# Arguments are separated by "|" so they survive ctest's list handling.
function(brimctl_case name status args)
  cmake_parse_arguments(ARG "" "STDOUT;NOT_STDOUT;ERROR_LINE" "" ${ARGN})
  set(defines -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DPROGRAM=$<TARGET_FILE:brimctl> -DNAME=${name} "-DARGS=${args}" -DSTATUS=${status})
  if(DEFINED ARG_STDOUT)
    list(APPEND defines "-DSTDOUT=${ARG_STDOUT}")
  endif()
  if(DEFINED ARG_NOT_STDOUT)
    list(APPEND defines "-DNOT_STDOUT=${ARG_NOT_STDOUT}")
  endif()
  if(DEFINED ARG_ERROR_LINE)
    list(APPEND defines "-DERROR_LINE=${ARG_ERROR_LINE}")
  endif()
  add_test(NAME brimctl.${name} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
           COMMAND ${CMAKE_COMMAND} ${defines} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_case.cmake)
  set_tests_properties(brimctl.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 60)
endfunction()

# Bad invocations: exit status 2, one line saying what is wrong, the usage
# text, never a crash.
set(BRIMCTL_USAGE_CASES
  "unknown_message|send|0x999|unknown message 0x999"
  "not_a_message_id|send|4x2|bad message id '4x2'"
  "indication_not_sendable|send|0x4FE|message 0x4FE is an indication"
  "missing_field|send|0xC01|missing field --text for message 0xC01"
  "missing_kind|send|0xB01|missing field --kind for message 0xB01"
  "bad_number|send|0x402|--reference|abc|bad number for --reference: 'abc'"
  "number_too_large|send|0x402|--reference|256|bad number for --reference: '256'"
  "negative_number|send|0x404|--option|-1|bad number for --option: '-1'"
  "unknown_field|send|0x402|--colour|red|unknown option --colour for send 0x402"
  "option_without_value|info|--device|option --device needs a value"
  "unknown_command|frobnicate|unknown command 'frobnicate'"
  "no_command|no command given"
  "bad_types|listen|--types|0x401|bad type for --types: '0x401'"
  "bad_count|listen|--count|many|bad number for --count: 'many'"
  "send_without_message|send|send needs a MESSAGE"
  "nearest_option|send|0x402|--refrence|5|unknown option --refrence for send 0x402 (did you mean --reference?)"
  "nearest_flag|--jsno|info|unknown option --jsno (did you mean --json?)"
  "nearest_command|sned|unknown command 'sned' (did you mean 'send'?)"
  "help_unknown_command|help|frobnicate|unknown command 'frobnicate'"
  "kind_out_of_range|send|0xB01|--kind|10|bad value for --kind: '10' (expected 1 to 9)"
  "kind_zero|send|0xB01|--kind|0|bad value for --kind: '0' (expected 1 to 9)"
  "media_not_a_medium|send|0x402|--media|32|bad value for --media: '32'"
  "media_three|info|--media|3|bad value for --media: '3'"
  "empty_device|info|--device=|bad value for --device"
  "empty_text|send|0xC01|--text=|bad value for --text: an empty text"
  "trace_level|--trace-level|all|info|bad value for --trace-level: 'all'"
  "types_not_an_indication|listen|--types|0x402|bad type for --types: '0x402'"
  "emit_not_a_number|listen|--emit|lots|bad number for --emit: 'lots'"
  "replay_without_file|demo|--replay|no-such-trace.jsonl|bad value for --replay: no file"
  "version_with_command|--version|info|--version takes no command")
foreach(case IN LISTS BRIMCTL_USAGE_CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name)
  list(POP_BACK fields expected)
  string(REPLACE ";" "|" args "${fields}")
  brimctl_case(usage.${name} 2 "${args}" ERROR_LINE "${expected}")
endforeach()

# Against the simulators.
brimctl_case(send.reply_fields 0 "--json|send|0x402|--reference|5"
             STDOUT "\"event\":\"reply\",\"message\":\"0x402\",\"result\":{\"code\":\"0x00000000\",\"name\":\"BRIMAPI_S_OK\",\"description\":\"success\"},\"reply\":{\"reference\":5,\"status\":0}")
brimctl_case(send.trace_splits_sub_blocks 0 "--json|--trace-level|wire|send|0x401|--reference|7|--option|2|--number|12|--number-type|0x81"
             STDOUT "\"hex\":\"00 02 00 08 00 08 07 02 00 00 00 06 00 0C 81 02 00 31 00 32 00 00\",\"count\":2,\"sub_blocks\":\\[{\"id\":8,\"length\":8,\"payload\":\"07 02 00 00\"},{\"id\":6,\"length\":12,\"payload\":\"81 02 00 31 00 32 00 00\"}\\]")
brimctl_case(send.named_failure 1 "send|0x402|--media|8"
             STDOUT "open SIMDEV-0001: 0x80200001 BRIMAPI_E_NOT_CONNECTED: no service connection")
brimctl_case(send.named_failure_json 1 "--json|send|0x402|--media|8"
             STDOUT "\"result\":{\"code\":\"0x80200001\",\"name\":\"BRIMAPI_E_NOT_CONNECTED\",\"description\":\"no service connection")
brimctl_case(send.platform_failure 1 "info|--device|NO-SUCH-DEVICE"
             STDOUT "open NO-SUCH-DEVICE: 0x80070490 HRESULT_FROM_WIN32\\(ERROR_NOT_FOUND\\): [^\n]+\n")

# Conventions: version, help with examples.
brimctl_case(version 0 "--version" STDOUT "^brimctl [0-9.]+ \\(QUIL_BRIMAPI64.DLL [0-9.]+, interface version 10\\)")
brimctl_case(version_json 0 "--json|--version" STDOUT "\"event\":\"version\".*\"api_version\":10")
brimctl_case(help 0 "help" STDOUT "^usage: brimctl .*exit status: 0 success, 1 the library refused")
brimctl_case(help_command 0 "help|listen" STDOUT "^usage: brimctl listen .*examples:\n  brimctl listen --emit")
brimctl_case(command_help_flag 0 "send|--help" STDOUT "^usage: brimctl send .*examples:\n  brimctl send 0x402")

# The device inventory: the device record, the general information and the
# property set, each field named.
brimctl_case(info.inventory 0 "info"
             STDOUT "device SIMDEV-0001\n  device_text_1: .*connections\\[0\\]:\n    connection_id: .*general information\n  device_type: 0x01000001\n  supported: yes.*properties: 0x00000000 BRIMAPI_S_OK.*name: \"Generation\"")
brimctl_case(info.inventory_json 0 "--json|info|--device|SIMDEV-0002"
             STDOUT "\"event\":\"general_information\",\"device_type\":[0-9]+,\"supported\":true.*\"event\":\"properties\",\"result\":{\"code\":\"0x00000000\"")
brimctl_case(info.unknown_device_inventory 1 "--json|info|--device|NO-SUCH-DEVICE"
             STDOUT "\"event\":\"error\",\"call\":\"ZVXGetDevice\",\"result\":{\"code\":\"0x80070490\"")

# The library's trace, readable.
brimctl_case(trace.readable 0 "--trace|send|0x402"
             STDOUT "trace \\+[0-9.]+ ms \\[[0-9]+\\] open.connect -> 0x00000000 BRIMAPI_S_OK.*BRIMAPI_SendMessage\\(record=0x[0-9A-F]+, record_id=0x402"
             NOT_STDOUT "wire.send")
brimctl_case(trace.failing_open 1 "--trace|info|--device|NO-SUCH-DEVICE"
             STDOUT "dm.call function=ZVXGetDevice, dm_handle=0x[0-9A-F]+, device=NO-SUCH-DEVICE, record=0x[0-9A-F]+ -> 0x80070490 HRESULT_FROM_WIN32")
brimctl_case(listen.emit_and_filter 0 "listen|--types|0x4FE,0xBFD|--emit|24|--count|4|--seconds|30"
             STDOUT "listening.*indication 0x(4FE|BFD).*indication 0x(4FE|BFD).*indication 0x(4FE|BFD).*indication 0x(4FE|BFD).*close: 0x00000000"
             NOT_STDOUT "indication 0x(6F|4F[^E]|BF[EF]|10)")
# --emit N: N of every indication; listening ends once all that can be
# shown arrived, with or without --count.
brimctl_case(listen.emit_ends_by_itself 0 "--json|listen|--types|0x4FE,0xBFD|--emit|2|--seconds|60"
             STDOUT "\"event\":\"emit\",\"count\":2,\"due\":4}.*\"event\":\"received\",\"count\":4}")
brimctl_case(listen.emit_one_count_three 0 "--json|listen|--emit|1|--count|3|--seconds|60"
             STDOUT "\"due\":12}\n[^\n]*\"indication\"[^\n]*\n[^\n]*\"indication\"[^\n]*\n[^\n]*\"indication\"[^\n]*\n[^\n]*\"event\":\"received\",\"count\":3}")
brimctl_case(listen.ends_after_seconds 0 "listen|--types|0xFD|--seconds|1"
             STDOUT "register 0xBFD: 0x00000000 BRIMAPI_S_OK\n.*listening.*close: 0x00000000 BRIMAPI_S_OK")
# The main job: every request answered, indications of every resource.
brimctl_case(demo 0 "--json|demo"
             STDOUT "\"event\":\"received\",\"0x06\":2,\"0x0B\":3,\"0x04\":6,\"0x10\":1,\"service_events\":1}")
# As text, a short session: one line a request with its reply's plain
# fields, one line a resource; the full records only with --verbose.
brimctl_case(demo_text 0 "demo"
             STDOUT "^brimctl demo: one session with the device SIMDEV-0001 \\(--verbose shows every record in full\\)\n[^{}]*  0x405   the device's own number +ok +infoBytes[^\n]*number: \"[+0-9]+\", status: 0x0000\n[^{}]*  resource 0x04  6 of 6: 0x4F7 0x4FA 0x4FC 0x4FD 0x4FE 0x4FF\n.*demo: every request answered, indications of every resource received\n$")
brimctl_case(demo_verbose 0 "demo|--verbose"
             STDOUT "reply 0x1001: 0x00000000 BRIMAPI_S_OK\n  message: \"0x1001\"\n.*entries\\[4\\]:\n.*indication 0x4FF\n")

# Each result once in text: the title line has it, the lines below do not.
brimctl_case(send.result_once 0 "send|0x402|--reference|5"
             STDOUT "^open SIMDEV-0001: 0x00000000 BRIMAPI_S_OK\n  device: \"SIMDEV-0001\"\n  media_requested: 1\n  media: 16\nreply 0x402: 0x00000000 BRIMAPI_S_OK\n  message: \"0x402\"\n  reply:\n    reference: 5\n    status: 0x0000\nclose: 0x00000000 BRIMAPI_S_OK\n$")
# A failed open ends the run with the hint to trace it; with --trace no hint.
brimctl_case(info.failed_open_hint 1 "info|--device|NO-SUCH-DEVICE"
             STDOUT "open NO-SUCH-DEVICE: 0x80070490 .*\nhint: run it again with --trace to see the step of the open that failed\n$")
brimctl_case(trace.failed_open_no_hint 1 "--trace|info|--device|NO-SUCH-DEVICE"
             NOT_STDOUT "hint:")
# Every JSON event is in the documented list.
add_test(NAME brimctl.json_events_documented
         COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/check_json_events.cmake)

# Record and replay: a demo recorded at the wire level, played back by the
# simulator, gives the same records.
add_test(NAME brimctl.demo_replay WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPROGRAM=$<TARGET_FILE:brimctl> -P ${CMAKE_CURRENT_LIST_DIR}/run_replay.cmake)
set_tests_properties(brimctl.demo_replay PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)
add_test(NAME brimctl.replay_needs_wire_records WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPROGRAM=$<TARGET_FILE:brimctl> -P ${CMAKE_CURRENT_LIST_DIR}/run_replay_steps.cmake)
set_tests_properties(brimctl.replay_needs_wire_records PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 60)

# Every line of a recorded --json --trace session is one JSON object with
# one value per key, read by a reader that refuses a key given twice.
add_executable(json_lines_check ${CMAKE_CURRENT_LIST_DIR}/json_lines_check.cpp)
target_link_libraries(json_lines_check PRIVATE brim_json)
add_test(NAME brimctl.json_trace_one_value_per_key WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPROGRAM=$<TARGET_FILE:brimctl> -DCHECKER=$<TARGET_FILE:json_lines_check>
                 -P ${CMAKE_CURRENT_LIST_DIR}/run_json_lines.cmake)
set_tests_properties(brimctl.json_trace_one_value_per_key PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 120)

# The examples of brimctl's own help, each run as printed.
add_test(NAME brimctl.help_examples_run WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPROGRAM=$<TARGET_FILE:brimctl> -P ${CMAKE_CURRENT_LIST_DIR}/run_help_examples.cmake)
set_tests_properties(brimctl.help_examples_run PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 240)
# The short demo's failed open ends with the hint, as every command's does.
brimctl_case(demo.failed_open_hint 1 "demo|--device|NO-SUCH-DEVICE"
             STDOUT "demo stopped: the device did not open\nhint: run it again with --trace to see the step of the open that failed\n$")
# Nothing of what --emit sends can be shown: listening ends at once, not
# after its seconds (an hour here; the case's time-out is a minute).
brimctl_case(listen.emit_nothing_to_show 0 "--json|listen|--types|service|--emit|1|--seconds|3600"
             STDOUT "\"event\":\"emit\",\"count\":1,\"due\":0}.*\"event\":\"received\",\"count\":0}")
# The sessions docs/brimctl.md shows, each run and compared with what it shows.
add_test(NAME brimctl.doc_examples_run WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DPROGRAM=$<TARGET_FILE:brimctl> -P ${CMAKE_CURRENT_LIST_DIR}/run_doc_examples.cmake)
set_tests_properties(brimctl.doc_examples_run PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 240)
