# One brimctl run under Wine: -DARGS="a|b|c" (arguments split at "|"),
# -DSTATUS=<expected exit status>, optional -DSTDOUT=<regex the standard
# output must match>, -DNOT_STDOUT=<regex it must not match> and -DERROR_LINE=<text the first error line must start
# with>; a usage error (STATUS 2) must also print the usage text and nothing
# on standard output.
#
# The program runs under Wine with its two streams sent to files of their
# own: the build's wine-run.sh merges them, and a file (unlike a pipe) cannot
# be held open by a Wine process started along the way.
include(${CMAKE_CURRENT_LIST_DIR}/wine_run.cmake)
string(REPLACE "|" ";" args "${ARGS}")
set(stem "${CMAKE_CURRENT_BINARY_DIR}/brimctl-case-${NAME}")
run_under_wine(status ${stem}.out ${stem}.err ${PROGRAM} ${args})
file(READ ${stem}.out out)
file(READ ${stem}.err err)
file(REMOVE ${stem}.out ${stem}.err)
string(REPLACE "\r" "" err "${err}")
string(REPLACE "\r" "" out "${out}")
set(report "stdout:\n${out}\nstderr:\n${err}")
if(NOT status STREQUAL "${STATUS}")
  message(FATAL_ERROR "exit status ${status}, expected ${STATUS}\n${report}")
endif()
if(DEFINED STDOUT AND NOT out MATCHES "${STDOUT}")
  message(FATAL_ERROR "standard output does not match\n  ${STDOUT}\n${report}")
endif()
if(DEFINED NOT_STDOUT AND out MATCHES "${NOT_STDOUT}")
  message(FATAL_ERROR "standard output matches what it must not\n  ${NOT_STDOUT}\n${report}")
endif()
if(DEFINED ERROR_LINE)
  string(REGEX MATCH "^[^\n]*" first_line "${err}")
  string(FIND "${first_line}" "brimctl: ${ERROR_LINE}" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "first error line is\n  ${first_line}\nexpected it to start with\n  brimctl: ${ERROR_LINE}")
  endif()
endif()
if(STATUS STREQUAL "2")
  string(FIND "${err}" "\nusage: brimctl " usage_at)
  if(usage_at LESS 0)
    message(FATAL_ERROR "no usage text after the error\n${report}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "a usage error printed to standard output\n${report}")
  endif()
endif()
