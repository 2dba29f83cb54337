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
install(TARGETS brimapi EXPORT BrimApiTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${BRIM_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/brimapi.h ${PROJECT_SOURCE_DIR}/include/brimapi_records.h
              ${PROJECT_SOURCE_DIR}/include/brimapi_results.h ${PROJECT_SOURCE_DIR}/include/brimapi.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION docs OPTIONAL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples OPTIONAL
        PATTERN "build" EXCLUDE)
foreach(sim service devmgmt)
  if(EXISTS ${PROJECT_SOURCE_DIR}/sim/${sim}/README.md)
    install(FILES ${PROJECT_SOURCE_DIR}/sim/${sim}/README.md DESTINATION docs/simulators RENAME ${sim}.md)
  endif()
endforeach()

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
