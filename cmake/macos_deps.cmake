# Third-party libraries of the Mac build. Included from CMakeLists.txt on Apple
# only; the Linux build takes Debian's packages.
#
# - libcurl: the macOS SDK's own. It is on every Mac and verifies TLS against
#   the system's trust store, so pairing and polling need nothing from the
#   build machine.
# - OpenSSL, RE2 (with Abseil), fmt, spdlog, nlohmann/json: static libraries
#   from vcpkg (vcpkg.json) built for macOS 11.0 (cmake/vcpkg-triplets), so the
#   program links nothing outside /usr/lib and /System. Any prefix with CMake
#   package files for them serves a developer's own build (e.g. Homebrew's),
#   but only vcpkg's make a program that runs on another Mac.
# - Boost: only the headers of Beast and Asio, from the official 1.81.0 release
#   archive (checked by its SHA-256), the version the macOS compile gate
#   compiles against.
#
# The units name libcurl and RE2 by the targets that pkg-config makes on Linux
# (PkgConfig::CURL, PkgConfig::RE2); they are defined here from the Mac's own.

set(ZENDOOR_DOWNLOADS "${CMAKE_BINARY_DIR}/_downloads" CACHE PATH
    "Folder that keeps the downloaded Boost archive between builds")
set(ZENDOOR_BOOST_URL "https://archives.boost.io/release/1.81.0/source/boost_1_81_0.tar.bz2" CACHE STRING
    "Where the Boost 1.81.0 release archive comes from (a file:// URL works too)")
set(_zd_boost_sha256 "71feeed900fbccca04a3b4f2f84a7c217186f28a940ed8b7ed4725986baf99fa")

# -- libcurl from the SDK
set(_zd_sdk "${CMAKE_OSX_SYSROOT}")
if(NOT _zd_sdk OR NOT IS_DIRECTORY "${_zd_sdk}")
  execute_process(COMMAND xcrun --sdk macosx --show-sdk-path OUTPUT_VARIABLE _zd_sdk
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endif()
find_library(ZENDOOR_SDK_CURL NAMES curl PATHS "${_zd_sdk}/usr/lib" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZENDOOR_SDK_CURL)
  message(FATAL_ERROR "libcurl of the macOS SDK not found in ${_zd_sdk}/usr/lib")
endif()
# Its headers are the SDK's, on the compiler's own search path: no -I that could
# put a foreign curl/curl.h first.
add_library(PkgConfig::CURL INTERFACE IMPORTED)
target_link_libraries(PkgConfig::CURL INTERFACE "${ZENDOOR_SDK_CURL}")

# -- RE2 (and the Abseil it needs) as CMake packages
find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

# -- Boost 1.81.0's headers
set(_zd_boost_root "${CMAKE_BINARY_DIR}/_deps/boost_1_81_0")
if(NOT EXISTS "${_zd_boost_root}/boost/version.hpp")
  set(_zd_archive "${ZENDOOR_DOWNLOADS}/boost_1_81_0.tar.bz2")
  if(EXISTS "${_zd_archive}")
    file(SHA256 "${_zd_archive}" _zd_have)
    if(NOT _zd_have STREQUAL _zd_boost_sha256)
      file(REMOVE "${_zd_archive}")
    endif()
  endif()
  if(NOT EXISTS "${_zd_archive}")
    message(STATUS "Downloading Boost 1.81.0 (headers of Beast and Asio)")
    file(DOWNLOAD "${ZENDOOR_BOOST_URL}" "${_zd_archive}.part" TLS_VERIFY ON
         EXPECTED_HASH SHA256=${_zd_boost_sha256} STATUS _zd_status)
    list(GET _zd_status 0 _zd_code)
    if(NOT _zd_code EQUAL 0)
      file(REMOVE "${_zd_archive}.part")
      message(FATAL_ERROR "Boost download failed: ${_zd_status}")
    endif()
    file(RENAME "${_zd_archive}.part" "${_zd_archive}")
  endif()
  # Only the header folder: the rest of the release is not needed.
  file(ARCHIVE_EXTRACT INPUT "${_zd_archive}" DESTINATION "${CMAKE_BINARY_DIR}/_deps"
       PATTERNS "boost_1_81_0/boost")
  if(NOT EXISTS "${_zd_boost_root}/boost/version.hpp")
    message(FATAL_ERROR "Boost headers missing after unpacking ${_zd_archive}")
  endif()
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${_zd_boost_root}")
