# Installing and packaging the bridge: only the program goes into a package,
# never the tools or the tests.
#   Linux: cpack -G DEB  -> /usr/bin/kovra-zendoor, its menu entry and icon.
#   macOS: cpack -G DragNDrop -> a disk image with "Kovra Zendoor.app" and a
#          link to Applications.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "kovra-zendoor")
set(CPACK_PACKAGE_VENDOR "Kovranet")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Kovranet <zendoor@kovra.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Printbrug voor bonprinters / print bridge for receipt printers")
set(CPACK_STRIP_FILES ON)

if(APPLE)
  install(TARGETS kovra-zendoor BUNDLE DESTINATION .)
  # A shop's Mac has no Homebrew: copy the libraries the program uses into the
  # bundle, then sign it again ad hoc, since changing it voids the signature
  # that Apple Silicon requires before it runs anything.
  install(CODE [[
    include(BundleUtilities)
    set(_app "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/Kovra Zendoor.app")
    fixup_bundle("${_app}" "" "")
    execute_process(COMMAND codesign --force --deep --sign - "${_app}" COMMAND_ERROR_IS_FATAL ANY)
  ]])
  set(CPACK_GENERATOR "DragNDrop")
  set(CPACK_DMG_VOLUME_NAME "Kovra Zendoor")
  set(CPACK_PACKAGE_FILE_NAME "Kovra-Zendoor-${PROJECT_VERSION}")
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
