# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64 and libz-mingw-w64-dev).
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Libraries and headers come from the mingw sysroot only, so find_package(ZLIB)
# finds the mingw zlib and never the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUP_MINGW_TRIPLET x86_64-w64-mingw32)
# The POSIX thread model: GCC 12's win32 model has no std::mutex, which
# GoogleTest needs. Linked statically, winpthreads adds no DLL.
set(CMAKE_C_COMPILER ${KESTRUP_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUP_MINGW_TRIPLET}-g++-posix)
# kestrup.exe's version resource, and the stripping of the packed exe.
set(CMAKE_RC_COMPILER ${KESTRUP_MINGW_TRIPLET}-windres)
set(CMAKE_STRIP ${KESTRUP_MINGW_TRIPLET}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUP_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets ctest run the cross-built tests under Wine (see tests/windows).
find_program(KESTRUP_WINE NAMES wine wine64 PATHS /usr/lib/wine)
if(KESTRUP_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTRUP_WINE})
endif()
