# The tests of a Windows build: the unit tests, run under Wine by
# scripts/windows_tests.sh (ctest runs each through
# CMAKE_CROSSCOMPILING_EMULATOR) and natively by the hosted workflow.
# The fakes build with their Windows halves (the Windows build compiles no
# *_posix.cpp). The end-to-end tests of a Linux build drive the Windows program
# under Wine (ZENDOOR_BRIDGE_RUNNER, docs/windows.md).

if(CMAKE_CROSSCOMPILING)
  # Debian packages GoogleTest's sources for this (libgtest-dev); built here
  # with the cross compiler, never installed.
  set(ZENDOOR_GTEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest's sources for the cross build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZENDOOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    # Third-party code: its warnings are not ours to fix.
    target_compile_options(${_t} PRIVATE -w -O1)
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

# The fake peers of the Windows build: every fake with its Windows half, but
# not the private cupsd, which only POSIX systems have (Wine's spooler reaches
# the Linux side's, see scripts/windows_tests.sh). The backoffice's TLS needs
# OpenSSL: its Windows half serves plain HTTP only.
file(GLOB _zd_windows_fakes CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fakes/*.cpp)
list(FILTER _zd_windows_fakes EXCLUDE REGEX "(_posix|_openssl|/cups_server)\\.cpp$")
add_library(zd_fakes STATIC ${_zd_windows_fakes})
target_include_directories(zd_fakes PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zd_fakes PUBLIC zd_support Threads::Threads)
target_compile_definitions(zd_fakes PUBLIC ZENDOOR_BINARY_PATH="$<TARGET_FILE:kovra-zendoor>")
# The program's units are built as released (and shared with build-windows
# through ccache); the tests' own code only needs to run, and compiles in half
# the time at -O1.
target_compile_options(zd_fakes PRIVATE -O1)

# Every unit test of the Linux build but these, each for its reason
# (docs/windows.md lists the single tests that skip under Wine):
#   support/sys_test.cpp: POSIX system calls themselves (fork, SIGPIPE,
#     descriptor flags, AF_UNIX); their Windows halves are covered end to end.
#   scan/snmpd_test.cpp: starts net-snmp's agent, a Linux program.
#   queues/cups_system_test.cpp: a private cupsd; on Windows the spooler path
#     runs against the Linux side's cupsd (scripts/windows_tests.sh).
#   virtual_printer: a tool of the Linux and macOS builds only.
set(_zd_not_on_windows support/sys_test.cpp scan/snmpd_test.cpp queues/cups_system_test.cpp)
set(_zd_no_windows_units virtual_printer)

set(ZD_TEST_PROGRAMS)
file(GLOB _unit_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/unit/*)
foreach(_dir ${_unit_dirs})
  get_filename_component(_unit ${_dir} NAME)
  if(NOT IS_DIRECTORY ${_dir} OR _unit IN_LIST _zd_no_windows_units)
    continue()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  foreach(_skip ${_zd_not_on_windows})
    list(REMOVE_ITEM _srcs ${CMAKE_CURRENT_SOURCE_DIR}/unit/${_skip})
  endforeach()
  if(NOT _srcs)
    continue()
  endif()
  add_executable(test_${_unit} ${_srcs})
  target_include_directories(test_${_unit} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(test_${_unit} PRIVATE -O1)
  target_link_libraries(test_${_unit} PRIVATE zd_${_unit} zd_fakes GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests that start the program start this build's (ZENDOOR_BINARY_PATH).
  add_dependencies(test_${_unit} kovra-zendoor)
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
