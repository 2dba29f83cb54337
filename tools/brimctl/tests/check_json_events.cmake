# Every JSON event brimctl can print is in the list of docs/brimctl.md, and
# the list names no event that brimctl never prints:
#   cmake -DSOURCE_DIR=<source> -P check_json_events.cmake
# The events are the first argument of each Printer::Emit call; "line" is
# the short demo's text line, printed only without --json.
file(GLOB sources "${SOURCE_DIR}/tools/brimctl/*.cpp")
set(emitted "")
foreach(source IN LISTS sources)
  file(READ "${source}" text)
  string(REGEX MATCHALL "Emit\\(\"[a-z_]+\"" calls "${text}")
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "Emit\\(\"([a-z_]+)\"" "\\1" event "${call}")
    list(APPEND emitted "${event}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES emitted)
list(REMOVE_ITEM emitted line)

file(READ "${SOURCE_DIR}/docs/brimctl.md" doc)
string(REGEX MATCH "the member\n?[ ]*`event` says what the line is \\(([^)]*)\\)" list "${doc}")
if(NOT list)
  message(FATAL_ERROR "docs/brimctl.md has no list of the JSON events")
endif()
string(REGEX MATCHALL "`[a-z_]+`" documented "${CMAKE_MATCH_1}")
string(REPLACE "`" "" documented "${documented}")

set(missing "${emitted}")
list(REMOVE_ITEM missing ${documented})
set(stale "${documented}")
list(REMOVE_ITEM stale ${emitted})
if(missing OR stale)
  message(FATAL_ERROR "JSON events printed but not documented: ${missing}\ndocumented but never printed: ${stale}")
endif()
list(LENGTH emitted n)
message(STATUS "${n} JSON events, each documented")
