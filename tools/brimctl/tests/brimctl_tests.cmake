# brimctl under Wine, one ctest case per row, each run by run_case.cmake.
# Arguments are separated by "|" so they survive ctest's list handling.
function(brimctl_case name status args)
  cmake_parse_arguments(ARG "" "STDOUT;ERROR_LINE" "" ${ARGN})
  set(defines -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
              -DPROGRAM=$<TARGET_FILE:brimctl> -DNAME=${name} "-DARGS=${args}" -DSTATUS=${status})
  if(DEFINED ARG_STDOUT)
    list(APPEND defines "-DSTDOUT=${ARG_STDOUT}")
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
  "send_without_message|send|send needs a MESSAGE")
foreach(case IN LISTS BRIMCTL_USAGE_CASES)
  string(REPLACE "|" ";" fields "${case}")
  list(POP_FRONT fields name)
  list(POP_BACK fields expected)
  string(REPLACE ";" "|" args "${fields}")
  brimctl_case(usage.${name} 2 "${args}" ERROR_LINE "${expected}")
endforeach()

# Against the simulators.
brimctl_case(send.reply_fields 0 "--json|send|0x402|--reference|5"
             STDOUT "\"event\":\"reply\",\"message\":\"0x402\",\"result\":{\"code\":\"0x00000000\",\"name\":\"BRIMAPI_S_OK\"},\"reply\":{\"reference\":5,\"status\":0}")
brimctl_case(send.trace_splits_sub_blocks 0 "--json|--trace|send|0x401|--reference|7|--option|2|--number|12|--number-type|0x81"
             STDOUT "\"hex\":\"00 02 00 08 00 08 07 02 00 00 00 06 00 0C 81 02 00 31 00 32 00 00\",\"count\":2,\"sub_blocks\":\\[{\"id\":8,\"length\":8,\"payload\":\"07 02 00 00\"},{\"id\":6,\"length\":12,\"payload\":\"81 02 00 31 00 32 00 00\"}\\]")
brimctl_case(send.named_failure 1 "send|0x402|--media|32"
             STDOUT "open SIMDEV-0001: 0x80100013 BRIMAPI_E_INVALID_PARAMETER\n")
brimctl_case(send.unnamed_failure 1 "info|--device|NO-SUCH-DEVICE"
             STDOUT "open NO-SUCH-DEVICE: 0x80070490\n")
brimctl_case(listen.ends_after_seconds 0 "listen|--types|0xFD|--seconds|1"
             STDOUT "register 0xBFD: 0x00000000 BRIMAPI_S_OK\n.*listening.*close: 0x00000000 BRIMAPI_S_OK")
# The main job: every request answered, indications of every resource.
brimctl_case(demo 0 "--json|demo"
             STDOUT "\"event\":\"received\",\"0x06\":2,\"0x0B\":3,\"0x04\":6,\"0x10\":1,\"service_events\":1}")
# As text, a short session: one line a request with its reply's plain
# fields, one line a resource; the full records only with --verbose.
brimctl_case(demo_text 0 "demo"
             STDOUT "^brimctl demo: one session with the device SIMDEV-0001[^\n]*\n[^{}]*  0x405   the device's own number +ok +infoBytes[^\n]*\n[^{}]*  resource 0x04  6 of 6: 0x4F7 0x4FA 0x4FC 0x4FD 0x4FE 0x4FF\n.*demo: every request answered, indications of every resource received\n$")
brimctl_case(demo_verbose 0 "demo|--verbose"
             STDOUT "reply 0x1001: 0x00000000 BRIMAPI_S_OK\n  message: \"0x1001\"\n.*entries\\[4\\]:\n.*indication 0x4FF\n")
