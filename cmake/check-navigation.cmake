# The reference's navigation is plain text: no markup of a heading (a code
# span turned <tt>, say) may show in it.
#   cmake -DNAV=<html>/navtreedata.js -P check-navigation.cmake
if(NOT EXISTS "${NAV}")
  return()  # a Doxygen without the tree view: no navigation to check
endif()
file(STRINGS "${NAV}" marked REGEX "\\[ \"[^\"]*<[a-z]+>")
if(marked)
  string(REPLACE ";" "\n" marked "${marked}")
  message(FATAL_ERROR "markup in the reference's navigation:\n${marked}")
endif()
