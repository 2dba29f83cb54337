# Cross-compiles a program for Windows x64 with MinGW-w64 against this SDK:
#   cmake -S app -B build -DCMAKE_TOOLCHAIN_FILE=<sdk>/lib/cmake/BrimApi/toolchain-mingw-w64.cmake
# The compilers are the distribution's x86_64-w64-mingw32-gcc and -g++ (set
# MINGW_COMPILER_PREFIX for others, e.g. a full path ending in
# "x86_64-w64-mingw32-"). find_package(BrimApi) finds this SDK without more:
# the SDK is one of the roots searched, and CMAKE_PREFIX_PATH is honoured as
# given as well as inside the MinGW sysroot. The C and C++ runtimes are
# linked statically, so the programs need only system DLLs and
# QUIL_BRIMAPI64.DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_COMPILER_PREFIX "x86_64-w64-mingw32-" CACHE STRING "prefix of the MinGW-w64 compilers")
set(CMAKE_C_COMPILER ${MINGW_COMPILER_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${MINGW_COMPILER_PREFIX}g++)
set(CMAKE_RC_COMPILER ${MINGW_COMPILER_PREFIX}windres)

# This file lives in <sdk>/lib/cmake/BrimApi.
get_filename_component(_brimapi_sdk "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${_brimapi_sdk}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
