# Cross-compiles for Windows x64 with clang on the mingw-w64 headers and import
# libraries, taking the C++ runtime from the GCC 12 "win32" variant, linked
# statically so the binaries need only system DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLE x86_64-w64-mingw32)
set(MINGW_GCC_DIR /usr/lib/gcc/${MINGW_TRIPLE}/12-win32 CACHE PATH "GCC runtime of the mingw-w64 win32 variant")

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_AR llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(_cxx_includes
    "-nostdinc++ -isystem ${MINGW_GCC_DIR}/include/c++ -isystem ${MINGW_GCC_DIR}/include/c++/${MINGW_TRIPLE} -isystem ${MINGW_GCC_DIR}/include/c++/backward")
set(CMAKE_C_FLAGS_INIT "-fms-extensions")
# The GCC-built libstdc++ compares type_info out of line (tinfo.o); clang
# would otherwise take the header's inline definition, which an unoptimised
# build emits and then finds defined twice at the link.
set(CMAKE_CXX_FLAGS_INIT "-fms-extensions -D__GXX_TYPEINFO_EQUALITY_INLINE=0 ${_cxx_includes}")

set(_link "-Wno-unused-command-line-argument -fuse-ld=lld -L${MINGW_GCC_DIR} -static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")

# Test executables run under Wine; see cmake/wine-run.sh.
find_program(WINE64_PROGRAM NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
