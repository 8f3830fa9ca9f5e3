# Installing and packaging the bridge: only the program goes into a package,
# never the tools or the tests.
#   Linux: cpack -G DEB  -> /usr/bin/kovra-zendoor, its menu entry and icon.
#   macOS: cpack -G DragNDrop -> a disk image with "Kovra Zendoor.app" and a
#          link to Applications.
#   Windows: cpack -G NSIS -> Kovra-Zendoor-<version>-win64.exe, a 64-bit
#          installer for Program Files\Kovra Zendoor (packaging/windows/).
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "kovra-zendoor")
set(CPACK_PACKAGE_VENDOR "Kovranet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kovranet <zendoor@kovra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Printbrug voor bonprinters / print bridge for receipt printers")
set(CPACK_STRIP_FILES ON)

if(APPLE)
  install(TARGETS kovra-zendoor BUNDLE DESTINATION .)
  # Nothing is copied into the bundle: the program links only the system's
  # libraries (cmake/macos_deps.cmake; the workflow checks with otool -L).
  set(ZENDOOR_OTHER_ARCH_PROGRAM "" CACHE FILEPATH
      "The program of the other architecture's build tree; installing joins both into one universal program")
  set(ZENDOOR_CODESIGN_IDENTITY "-" CACHE STRING
      "Identity that signs the bundle: - signs ad hoc; a Developer ID Application identity signs for notarisation")
  install(CODE "set(_zd_other [[${ZENDOOR_OTHER_ARCH_PROGRAM}]])\nset(_zd_identity [[${ZENDOOR_CODESIGN_IDENTITY}]])")
  # The installed bundle is completed first (universal program, stripped), then
  # signed: Apple Silicon runs only signed code, and joining or stripping voids
  # the linker's signature. A Developer ID signature also takes the hardened
  # runtime and a timestamp, which notarisation requires.
  install(CODE [[
    set(_app "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Kovra Zendoor.app")
    set(_exe "${_app}/Contents/MacOS/Kovra Zendoor")
    if(_zd_other)
      execute_process(COMMAND lipo -create "${_exe}" "${_zd_other}" -output "${_exe}.universal"
                      COMMAND_ERROR_IS_FATAL ANY)
      file(RENAME "${_exe}.universal" "${_exe}")
    endif()
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND strip -u -r "${_exe}" COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set(_sign --force --sign "${_zd_identity}")
    if(NOT _zd_identity STREQUAL "-")
      list(APPEND _sign --options runtime --timestamp)
    endif()
    execute_process(COMMAND codesign ${_sign} "${_app}" COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND codesign --verify --strict --verbose=2 "${_app}" COMMAND_ERROR_IS_FATAL ANY)
  ]])
  set(CPACK_GENERATOR "DragNDrop")
  set(CPACK_DMG_VOLUME_NAME "Kovra Zendoor")
  if(ZENDOOR_OTHER_ARCH_PROGRAM)
    set(_zd_package_arch "universal")
  elseif(CMAKE_OSX_ARCHITECTURES)
    set(_zd_package_arch "${CMAKE_OSX_ARCHITECTURES}")
  else()
    set(_zd_package_arch "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  set(CPACK_PACKAGE_FILE_NAME "Kovra-Zendoor-${PROJECT_VERSION}-${_zd_package_arch}")
elseif(WIN32)
  # Program Files\Kovra Zendoor\kovra-zendoor.exe, the uninstaller beside it, a
  # Start menu entry. What Windows needs beyond the files (stopping a running
  # bridge, the firewall rule, the login start value) is in zendoor.nsh.
  install(TARGETS kovra-zendoor RUNTIME DESTINATION .)
  set(CPACK_GENERATOR "NSIS")
  # The values below reach the NSIS script unchanged (backslashes, quotes).
  set(CPACK_VERBATIM_VARIABLES ON)
  set(CPACK_PACKAGE_FILE_NAME "Kovra-Zendoor-${PROJECT_VERSION}-win64")
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "Kovra Zendoor")
  set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "Kovra Zendoor")
  set(CPACK_NSIS_PACKAGE_NAME "Kovra Zendoor")
  set(CPACK_NSIS_DISPLAY_NAME "Kovra Zendoor")
  # 64-bit installer and uninstaller: they see the 64-bit Program Files and
  # registry, and a 64-bit Wine prefix can start them.
  set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
  set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include \"${PROJECT_SOURCE_DIR}/packaging/windows/zendoor.nsh\"")
  set(CPACK_NSIS_MENU_LINKS "kovra-zendoor.exe" "Kovra Zendoor")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "kovra-zendoor.exe")
  # No licence page (CPack would show its generic licence text otherwise).
  set(CPACK_NSIS_LICENSE_PAGE "; no licence page")
  set(CPACK_NSIS_EXTRA_PREINSTALL_COMMANDS "!insertmacro ZendoorStopBridge")
  set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!insertmacro ZendoorAddFirewallRule")
  set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!insertmacro ZendoorUninstallExtras")
else()
  install(TARGETS kovra-zendoor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kovra-zendoor.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/kovra-zendoor.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  set(CPACK_GENERATOR "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "net")
  # The libraries' packages, worked out by dpkg-shlibdeps from the program.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # xdg-open opens the control page; without it the address is printed.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
  # The summary above is the first line; this is the long description.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Kovra Zendoor verbindt de backoffice en kassa van de zaak met de bonprinters in
het eigen netwerk: het haalt bonnen op, print ze via TCP en meldt de uitkomst.
Bediening via een Nederlandse pagina op http://127.0.0.1:9180/.
.
Kovra Zendoor connects the shop's web backoffice and point of sale with the
receipt printers on the local network: it fetches receipt jobs, prints them
raw over TCP and reports each outcome. Controlled from a Dutch page on
http://127.0.0.1:9180/.")
endif()

include(CPack)
