# Bad invocations of brimctl: each must end with exit status 2, one line
# "brimctl: <what went wrong>" and the usage text, never a crash. Each case
# runs brimctl.exe under Wine through run_usage_case.cmake. Arguments are
# separated by "|" so they survive ctest's list handling.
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
  add_test(NAME brimctl.usage.${name}
           COMMAND ${CMAKE_COMMAND} -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DPROGRAM=$<TARGET_FILE:brimctl> "-DARGS=${args}" "-DEXPECTED=${expected}"
                   -P ${CMAKE_CURRENT_LIST_DIR}/run_usage_case.cmake)
  set_tests_properties(brimctl.usage.${name} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 60)
endforeach()
