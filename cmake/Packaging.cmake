# The SDK a Windows developer installs: the DLL, brimctl and the simulators in
# bin/, the public headers in include/, two import libraries in lib/ (MinGW
# .dll.a from the link, MSVC .lib made by dlltool from the .def), a CMake
# package so find_package(BrimApi) gives the imported target BrimApi::brimapi,
# the docs and the examples. `cmake --build <dir> --target dist` zips the
# installed tree.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(BRIM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/BrimApi)

# ---- MSVC import library -------------------------------------------------
find_program(BRIM_DLLTOOL NAMES llvm-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
set(BRIM_DEF_FILE ${PROJECT_SOURCE_DIR}/src/api/dll/brimapi.def)
set(BRIM_MSVC_IMPLIB ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/QUIL_BRIMAPI64.lib)
if(BRIM_DLLTOOL MATCHES "llvm-dlltool")
  set(BRIM_DLLTOOL_ARGS -m i386:x86-64 -d ${BRIM_DEF_FILE} -D QUIL_BRIMAPI64.DLL -l ${BRIM_MSVC_IMPLIB})
else()
  set(BRIM_DLLTOOL_ARGS -m i386:x86-64 --input-def ${BRIM_DEF_FILE} --dllname QUIL_BRIMAPI64.DLL
                        --output-lib ${BRIM_MSVC_IMPLIB})
endif()
add_custom_command(OUTPUT ${BRIM_MSVC_IMPLIB}
                   COMMAND ${BRIM_DLLTOOL} ${BRIM_DLLTOOL_ARGS}
                   DEPENDS ${BRIM_DEF_FILE}
                   COMMENT "dlltool QUIL_BRIMAPI64.lib (MSVC import library)" VERBATIM)
add_custom_target(brimapi_msvc_implib ALL DEPENDS ${BRIM_MSVC_IMPLIB})

# ---- Installed tree --------------------------------------------------------
# What a program that uses the interface links besides the import library:
# records carry BSTRs (oleaut32), and the device service is a COM server
# (ole32). The exported target carries them, so a consumer's link needs
# nothing it would have to guess.
target_link_libraries(brimapi INTERFACE ole32 oleaut32)

# The DLL is built with debug information in every configuration, in both
# formats: CodeView, which the link collects into QUIL_BRIMAPI64.pdb for
# Visual Studio and WinDbg, and DWARF for gdb. The installed tree gets the
# DLL stripped of the DWARF, which goes into a file of its own beside it
# (QUIL_BRIMAPI64.debug, found by gdb through the debug link), and the PDB
# beside both (found by name and by the GUID in the DLL's debug directory).
get_property(_brim_floors GLOBAL PROPERTY BRIM_FLOORS)
foreach(_floor ${_brim_floors})
  target_compile_options(${_floor} PRIVATE -g -gcodeview -gdwarf)
endforeach()
target_compile_options(brimapi PRIVATE -g -gcodeview -gdwarf)
find_program(BRIM_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)

install(TARGETS brimapi EXPORT BrimApiTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(CODE "
  set(_dll \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/QUIL_BRIMAPI64.DLL\")
  get_filename_component(_dir \"\${_dll}\" DIRECTORY)
  execute_process(COMMAND \"${BRIM_OBJCOPY}\" --only-keep-debug QUIL_BRIMAPI64.DLL QUIL_BRIMAPI64.debug
                  WORKING_DIRECTORY \"\${_dir}\" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND \"${BRIM_OBJCOPY}\" --strip-debug --add-gnu-debuglink=QUIL_BRIMAPI64.debug QUIL_BRIMAPI64.DLL
                  WORKING_DIRECTORY \"\${_dir}\" COMMAND_ERROR_IS_FATAL ANY)
  message(STATUS \"Stripped: \${_dll}, debug information in QUIL_BRIMAPI64.debug\")
")
install(FILES $<TARGET_FILE_DIR:brimapi>/QUIL_BRIMAPI64.pdb DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${BRIM_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/brimapi.h ${PROJECT_SOURCE_DIR}/include/brimapi_records.h
              ${PROJECT_SOURCE_DIR}/include/brimapi_results.h ${PROJECT_SOURCE_DIR}/include/brimapi.hpp
              ${PROJECT_SOURCE_DIR}/include/brimapi_simulator.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# A toolchain file for programs cross-compiled with MinGW-w64 against the
# installed tree (its folder is where find_package looks first).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sdk/toolchain-mingw-w64.cmake DESTINATION ${BRIM_PACKAGE_DIR})

# Programs beside the DLL: the tool and whichever simulators this tree builds.
set(BRIM_INSTALLED_PROGRAMS brimctl)
foreach(program Zorvex64 zvxsignal BrimServiceSim BrimServiceSimHost)
  if(TARGET ${program})
    list(APPEND BRIM_INSTALLED_PROGRAMS ${program})
  endif()
endforeach()
install(TARGETS ${BRIM_INSTALLED_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})

install(EXPORT BrimApiTargets NAMESPACE BrimApi:: DESTINATION ${BRIM_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/BrimApiConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/BrimApiConfig.cmake
                              INSTALL_DESTINATION ${BRIM_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/BrimApiConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/BrimApiConfig.cmake ${CMAKE_BINARY_DIR}/BrimApiConfigVersion.cmake
        DESTINATION ${BRIM_PACKAGE_DIR})

# The installed tree's own README (the repository's speaks of building it).
install(FILES ${CMAKE_CURRENT_LIST_DIR}/sdk/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        DESTINATION .)
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/sdk/register-simulators.cmd DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples OPTIONAL
        PATTERN "build" EXCLUDE)
# The simulators' own pages at the paths the docs link them by, with the
# control interface's definition that the service simulator's page explains
# (their DEVELOPING.md pages concern the source tree only).
foreach(sim service devmgmt)
  if(EXISTS ${PROJECT_SOURCE_DIR}/sim/${sim}/README.md)
    install(FILES ${PROJECT_SOURCE_DIR}/sim/${sim}/README.md DESTINATION sim/${sim})
  endif()
endforeach()
if(EXISTS ${PROJECT_SOURCE_DIR}/sim/service/brim_sim.idl)
  install(FILES ${PROJECT_SOURCE_DIR}/sim/service/brim_sim.idl DESTINATION sim/service)
endif()
# The device-management simulator's test exports, which its page explains.
if(EXISTS ${PROJECT_SOURCE_DIR}/sim/devmgmt/zvxsim_control.h)
  install(FILES ${PROJECT_SOURCE_DIR}/sim/devmgmt/zvxsim_control.h DESTINATION sim/devmgmt)
endif()

# ---- dist: one zip of the installed tree ----------------------------------
set(BRIM_DIST_NAME BrimApi-${PROJECT_VERSION}-win64)
set(BRIM_DIST_STAGE ${CMAKE_BINARY_DIR}/dist/${BRIM_DIST_NAME})
add_custom_target(dist
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${BRIM_DIST_STAGE} ${CMAKE_BINARY_DIR}/dist/${BRIM_DIST_NAME}.zip
  COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${BRIM_DIST_STAGE}
  COMMAND ${CMAKE_COMMAND} -E chdir ${CMAKE_BINARY_DIR}/dist
          ${CMAKE_COMMAND} -E tar cf ${BRIM_DIST_NAME}.zip --format=zip ${BRIM_DIST_NAME}
  COMMENT "dist/${BRIM_DIST_NAME}.zip"
  VERBATIM)
add_dependencies(dist brimapi brimapi_msvc_implib ${BRIM_INSTALLED_PROGRAMS})

if(BRIM_BUILD_TESTS)
  include(${CMAKE_CURRENT_LIST_DIR}/SdkTests.cmake)
endif()
