# CMake toolchain: Windows i686 with Debian's MinGW-w64 compilers (see mingw-w64.cmake).
set(VELO_WINDOWS_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
