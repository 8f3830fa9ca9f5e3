# Third-party libraries of the Windows build (mingw-w64, cmake/mingw-w64-x86_64.cmake).
# Included from CMakeLists.txt on WIN32 only; scripts/build_windows.sh passes
# both folders (a native MSYS2 build passes neither and takes its own packages).
#
# - ZENDOOR_WIN_DEPS: RE2 and a static libcurl with Schannel, cross-built from
#   Debian's source packages by scripts/windows/deps.sh (installed CMake
#   packages).
# - ZENDOOR_WIN_INCLUDE: a folder of links to Debian's header-only libraries
#   (boost, fmt, nlohmann, spdlog): never all of /usr/include, which would put
#   Linux's own headers before mingw's.
#
# fmt is used header-only (GCC 12 has no <format>) and spdlog on that fmt. The
# units name libcurl and RE2 by the targets pkg-config makes on Linux
# (PkgConfig::CURL, PkgConfig::RE2); they are defined here.

if(ZENDOOR_WIN_DEPS)
  if(NOT IS_DIRECTORY "${ZENDOOR_WIN_DEPS}")
    message(FATAL_ERROR "ZENDOOR_WIN_DEPS (${ZENDOOR_WIN_DEPS}) is not a folder (run scripts/build_windows.sh)")
  endif()
  if(NOT ZENDOOR_WIN_INCLUDE OR NOT IS_DIRECTORY "${ZENDOOR_WIN_INCLUDE}")
    message(FATAL_ERROR "ZENDOOR_WIN_INCLUDE must name the folder of header-only libraries (run scripts/build_windows.sh)")
  endif()
  find_package(CURL CONFIG REQUIRED PATHS "${ZENDOOR_WIN_DEPS}" NO_DEFAULT_PATH)
  find_package(re2 CONFIG REQUIRED PATHS "${ZENDOOR_WIN_DEPS}" NO_DEFAULT_PATH)
  add_library(PkgConfig::CURL INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::CURL INTERFACE CURL::libcurl)
  target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
  add_library(PkgConfig::RE2 INTERFACE IMPORTED)
  target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

  add_library(zd_win_headers INTERFACE)
  target_include_directories(zd_win_headers SYSTEM INTERFACE "${ZENDOOR_WIN_INCLUDE}")
  add_library(nlohmann_json::nlohmann_json ALIAS zd_win_headers)
  add_library(Boost::headers ALIAS zd_win_headers)
  add_library(zd_win_fmt INTERFACE)
  target_link_libraries(zd_win_fmt INTERFACE zd_win_headers)
  target_compile_definitions(zd_win_fmt INTERFACE FMT_HEADER_ONLY)
  add_library(fmt::fmt ALIAS zd_win_fmt)
  add_library(zd_win_spdlog INTERFACE)
  target_link_libraries(zd_win_spdlog INTERFACE zd_win_fmt)
  target_compile_definitions(zd_win_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  add_library(spdlog::spdlog ALIAS zd_win_spdlog)
else()
  # A native build (MSYS2's MINGW64 on the hosted runner): its own packages,
  # curl built with Schannel (mingw-w64-x86_64-curl-winssl).
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  # Linked statically (below): their own dependencies (zlib, nghttp2, Abseil,
  # ...) come from pkg-config's --static flags.
  target_link_libraries(PkgConfig::CURL INTERFACE ${CURL_STATIC_LDFLAGS})
  target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
  target_link_libraries(PkgConfig::RE2 INTERFACE ${RE2_STATIC_LDFLAGS})
  find_package(Boost REQUIRED)
  find_package(nlohmann_json REQUIRED)
  find_package(fmt REQUIRED)
  find_package(spdlog REQUIRED)
endif()

# Windows 10 and later; no min/max macros from <windows.h>; Winsock 2 only.
# localtime_r from mingw-w64's <time.h> (on localtime_s).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN _POSIX_THREAD_SAFE_FUNCTIONS)
# Self-contained: the C++ runtime, libgcc and winpthread linked in, so the
# program imports only Windows' own DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)
