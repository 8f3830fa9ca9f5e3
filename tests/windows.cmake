# The tests of a Windows build: the unit tests whose sources and helpers build
# for Windows, run under Wine by scripts/windows_tests.sh (ctest runs each
# through CMAKE_CROSSCOMPILING_EMULATOR) and natively by the hosted workflow.
# The other unit tests and the end-to-end tests need the fakes, which use POSIX
# sockets and processes (fork, exec, signals) and OpenSSL: they stay in the
# Linux and macOS builds, and the end-to-end tests of a Linux build drive the
# Windows program under Wine instead (ZENDOOR_BRIDGE_RUNNER, docs/windows.md).

if(CMAKE_CROSSCOMPILING)
  # Debian packages GoogleTest's sources for this (libgtest-dev); built here
  # with the cross compiler, never installed.
  set(ZENDOOR_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources for the cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZENDOOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    # Third-party code: its warnings are not ours to fix.
    target_compile_options(${_t} PRIVATE -w)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR wine)
  endif()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# The fake peers of the Windows build: all but the private cupsd, which only
# POSIX systems have (Wine's spooler reaches the Linux side's, see
# scripts/windows_tests.sh). The backoffice's TLS needs OpenSSL: its Windows
# half serves plain HTTP only.
set(_zd_windows_fakes
  tcp_listener.cpp fake_printer.cpp fake_snmp.cpp fake_device.cpp hostile_client.cpp
  fake_backoffice.cpp fake_backoffice_tls_windows.cpp contract_record.cpp fake_command.cpp bridge_process.cpp)
list(TRANSFORM _zd_windows_fakes PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/fakes/)
add_library(zd_fakes STATIC ${_zd_windows_fakes})
target_include_directories(zd_fakes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zd_fakes PUBLIC zd_support Threads::Threads)
target_compile_definitions(zd_fakes PUBLIC ZENDOOR_BINARY_PATH="$<TARGET_FILE:kovra-zendoor>")

# Per unit, the test sources that build for Windows.
set(_zd_windows_tests
  # scan: snmpd_test.cpp starts net-snmp's agent, a Linux program.
  printer delivery_outcome_test.cpp,lookup_test.cpp,orderly_close_test.cpp,progress_test.cpp,send_job_test.cpp,status_test.cpp
  api big_reply_test.cpp,call_errors_test.cpp,call_headers_test.cpp,decode_lan_test.cpp,fake_backoffice_test.cpp,pair_test.cpp,redirect_test.cpp
  scan identify_test.cpp,probe_test.cpp,targets_test.cpp
  http admission_test.cpp,http_server_test.cpp
  lokaal handler_test.cpp,json_depth_test.cpp,lan_test.cpp,rules_test.cpp
  escpos render_test.cpp,transcode_test.cpp
  support text_test.cpp,json_test.cpp,crypto_test.cpp
  config clean_server_test.cpp
  ui template_test.cpp)

set(ZD_TEST_PROGRAMS)
list(LENGTH _zd_windows_tests _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _zd_windows_tests ${_i} _unit)
  list(GET _zd_windows_tests ${_j} _files)
  string(REPLACE "," ";" _files "${_files}")
  set(_srcs)
  foreach(_f ${_files})
    list(APPEND _srcs ${CMAKE_CURRENT_SOURCE_DIR}/unit/${_unit}/${_f})
  endforeach()
  add_executable(test_${_unit} ${_srcs})
  target_include_directories(test_${_unit} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_${_unit} PRIVATE zd_${_unit} zd_fakes GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Wine finds no MinGW runtime DLLs: self-contained, like the program.
    target_link_options(test_${_unit} PRIVATE -static)
  endif()
  list(APPEND ZD_TEST_PROGRAMS test_${_unit})
  gtest_discover_tests(test_${_unit}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "unit" TIMEOUT 300)
endforeach()

add_custom_target(unit_tests DEPENDS ${ZD_TEST_PROGRAMS})
