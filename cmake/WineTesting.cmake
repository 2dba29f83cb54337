# Test helpers: every Windows test executable runs under Wine in the build
# tree's private prefix, which a set-up fixture boots once before any test.
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/wine-prefix-setup.sh.in ${CMAKE_BINARY_DIR}/wine-prefix-setup.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)

add_test(NAME wine.prefix COMMAND ${CMAKE_BINARY_DIR}/wine-prefix-setup.sh)
set_tests_properties(wine.prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

# brim_prefix_setup_step(<name> <script text>): a shell step the fixture runs
# after booting the prefix; $WINE64 and $BIN (the build's bin folder) are set.
function(brim_prefix_setup_step name text)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/prefix-setup.d/${name}.sh CONTENT "${text}\n")
endfunction()

# brim_add_gtest(<target> [TIMEOUT s]): registers each TEST / TEST_F of the
# target's sources as its own ctest case, run under Wine. Use TEST and TEST_F
# only (tables of cases inside a test), so every case is found by scanning.
include(GoogleTest)
function(brim_add_gtest target)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_add_tests(TARGET ${target} TEST_LIST tests)
  set_tests_properties(${tests} PROPERTIES FIXTURES_REQUIRED wine TIMEOUT ${ARG_TIMEOUT})
  foreach(t IN LISTS tests)
    if(t MATCHES "Serial\\.")
      set_tests_properties(${t} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
