# Shared part of the Windows toolchain files (mingw-w64-<arch>.cmake set
# VELO_WINDOWS_ARCH and include this). Debian's MinGW-w64 compilers with the
# posix thread model: the default win32 model of GCC 12 has no std::thread,
# std::mutex or std::condition_variable.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VELO_WINDOWS_ARCH})
set(VELO_WINDOWS_TRIPLE ${VELO_WINDOWS_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${VELO_WINDOWS_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELO_WINDOWS_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELO_WINDOWS_TRIPLE}-windres)
set(CMAKE_AR ${VELO_WINDOWS_TRIPLE}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${VELO_WINDOWS_TRIPLE}-ranlib CACHE FILEPATH "archive indexer")

# The libraries that scripts/setup-windows cross-builds from Debian's sources.
# It keeps a link to the current prefix of each architecture in the cache.
if(NOT VELO_WINDOWS_DEPS)
  if(DEFINED ENV{VELO_WINDOWS_DEPS})
    set(_deps "$ENV{VELO_WINDOWS_DEPS}")
  elseif(DEFINED ENV{VELO_CACHE})
    set(_deps "$ENV{VELO_CACHE}/windows-${VELO_WINDOWS_ARCH}")
  else()
    set(_deps "$ENV{HOME}/.cache/velo/windows-${VELO_WINDOWS_ARCH}")
  endif()
  set(VELO_WINDOWS_DEPS "${_deps}" CACHE PATH "prefix of the cross-built dependencies (scripts/setup-windows)")
endif()
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH ${VELO_WINDOWS_DEPS} /usr/${VELO_WINDOWS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib from libz-mingw-w64-dev: its static library, not the DLL's import
# library (zlib1.dll would have to ship beside every program).
set(ZLIB_USE_STATIC_LIBS ON)
# pkg-config reads only the target's .pc files (zlib's comes with libz-mingw-w64-dev).
set(ENV{PKG_CONFIG_LIBDIR} "${VELO_WINDOWS_DEPS}/lib/pkgconfig:/usr/${VELO_WINDOWS_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Self-contained programs and libraries: the C and C++ runtimes and the
# thread library are linked in, so only system DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run through Wine, in a prefix of the build folder with a
# persistent wine server (scripts/wine-run makes and boots it).
if(NOT VELO_WINE_PREFIX)
  set(VELO_WINE_PREFIX "${CMAKE_BINARY_DIR}/wine" CACHE PATH "Wine prefix the tests run in")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run;--prefix;${VELO_WINE_PREFIX};--arch;${VELO_WINDOWS_ARCH};--")
