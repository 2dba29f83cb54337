# Tests of the installed SDK, run by ctest:
#   sdk.install           installs the build into <build>/sdk-check/install (fixture)
#   sdk.version_resource  objdump finds the resource section, windres decodes the version strings
#   sdk.msvc_import_lib   a program linked by lld-link against QUIL_BRIMAPI64.lib loads the DLL and calls it
#   sdk.examples          the examples, built against the installed package, run under Wine
#   sdk.examples_mingw_gcc  the installed examples built by x86_64-w64-mingw32-g++ with the SDK's
#                         toolchain file and CMAKE_PREFIX_PATH, run with no compiler runtime DLL
#   sdk.monitor           the desktop sample under Xvfb: its controls after a self-test, a screenshot
#   sdk.debug_symbols     the installed DLL is stripped, its DWARF beside it, and the PDB it names
#   sdk.exports           the export table has ordinal base 8, each function at its ordinal
#   sdk.links             every link of the installed README, docs, examples and reference pages leads to
#                         an installed file; every guide is a page of the reference
#   sdk.consumer          a project built from the installed tree alone (CMake, and the documented
#                         MinGW command lines) runs against the installed, registered simulators
#   sdk.file_version      brimctl reads the file version back through the Windows version API
set(BRIM_SDK_CHECK_DIR ${CMAKE_BINARY_DIR}/sdk-check)
configure_file(${CMAKE_CURRENT_LIST_DIR}/sdk-check.sh.in ${CMAKE_BINARY_DIR}/sdk-check.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

add_test(NAME sdk.install COMMAND ${CMAKE_BINARY_DIR}/sdk-check.sh install)
set_tests_properties(sdk.install PROPERTIES FIXTURES_SETUP sdk TIMEOUT 120 RESOURCE_LOCK build_tree)
foreach(step version_resource msvc_import_lib examples debug_symbols exports links consumer)
  add_test(NAME sdk.${step} COMMAND ${CMAKE_BINARY_DIR}/sdk-check.sh ${step})
  set_tests_properties(sdk.${step} PROPERTIES FIXTURES_REQUIRED "sdk;wine" TIMEOUT 240)
endforeach()

# The examples built with the distribution's g++ leave the desktop sample
# that the Xvfb test drives.
add_test(NAME sdk.examples_mingw_gcc COMMAND ${CMAKE_BINARY_DIR}/sdk-check.sh examples_mingw_gcc)
set_tests_properties(sdk.examples_mingw_gcc PROPERTIES FIXTURES_REQUIRED "sdk;wine" FIXTURES_SETUP sdk_gcc_examples TIMEOUT 300)
add_test(NAME sdk.monitor COMMAND ${CMAKE_BINARY_DIR}/sdk-check.sh monitor)
# Alone: a first window in the shared prefix, beside dozens of programs
# starting at once, did not come up within its bound on a loaded machine.
set_tests_properties(sdk.monitor PROPERTIES FIXTURES_REQUIRED "sdk;wine;sdk_gcc_examples" TIMEOUT 300 RUN_SERIAL TRUE)

# The consumer registers the installed simulators in the prefix for a moment.
set_tests_properties(sdk.consumer PROPERTIES RUN_SERIAL TRUE)

add_test(NAME sdk.file_version COMMAND brimctl --json info)
set_tests_properties(sdk.file_version PROPERTIES FIXTURES_REQUIRED wine TIMEOUT 60
  PASS_REGULAR_EXPRESSION "\"file_version\":\"${PROJECT_VERSION}\\.0\"")
