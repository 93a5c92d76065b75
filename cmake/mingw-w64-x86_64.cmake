# CMake toolchain: Windows x86_64 with Debian's MinGW-w64 compilers (see mingw-w64.cmake).
set(VELO_WINDOWS_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
