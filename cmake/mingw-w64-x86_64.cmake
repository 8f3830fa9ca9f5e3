# Cross build for 64-bit Windows with Debian's mingw-w64 GCC, posix threads
# variant (the win32 one lacks std::thread). Used by scripts/build_windows.sh,
# which also passes ZENDOOR_WIN_DEPS (the cross-built RE2 and libcurl) and
# ZENDOOR_WIN_INCLUDE (a folder of links to the header-only libraries).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(_zd_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_zd_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_zd_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_zd_mingw}-windres)
set(CMAKE_AR ${_zd_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zd_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# Try-compiles see the same variables, so the deps folders reach them too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENDOOR_WIN_DEPS ZENDOOR_WIN_INCLUDE)
set(CMAKE_FIND_ROOT_PATH /usr/${_zd_mingw})
if(ZENDOOR_WIN_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${ZENDOOR_WIN_DEPS}")
endif()
# Programs from this machine; libraries and headers only from the Windows side.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
