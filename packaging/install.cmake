# Install layout and the Debian package. Included at the end of the top-level
# CMakeLists.txt, after every program target exists.

set(VARNEL_PROGRAMS varnel varnel-serve)
if(TARGET varnel-mcp)
  list(APPEND VARNEL_PROGRAMS varnel-mcp)
endif()

# Paths fixed relative to the program (not GNUInstallDirs' multiarch libdir):
# the programs look for ../lib/varnel and ../share/varnel from their own folder.
install(TARGETS ${VARNEL_PROGRAMS} RUNTIME DESTINATION bin)
if(TARGET varnel_window)
  install(TARGETS varnel_window LIBRARY DESTINATION lib/varnel)
endif()
install(DIRECTORY web/ DESTINATION share/varnel/web
  FILES_MATCHING PATTERN "*.html" PATTERN "*.css" PATTERN "*.js")
install(FILES config.example.toml DESTINATION share/varnel)
install(FILES packaging/varnel.desktop DESTINATION share/applications)
install(FILES packaging/varnel.svg DESTINATION share/icons/hicolor/scalable/apps)

# The package's Depends come from the programs alone (dpkg-shlibdeps at
# packaging time, packaging/deb-depends.cmake); WebKitGTK, which only the
# window module needs, is a recommendation, so the headless service installs
# on a machine without it and the window opens once it is there.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME varnel)
set(CPACK_PACKAGE_VENDOR "Varnel")
set(CPACK_PACKAGE_CONTACT "Varnel developers <varnel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop assistant for trading perpetual futures")
set(CPACK_PACKAGE_DESCRIPTION "Type a trading plan in plain English; Varnel reads the market, sizes the\n\
position from your equity, risk and stop, holds it against fixed guardrails\n\
and shows the proposal. It sends a market order only when you press send.\n\
Stops stay on this computer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libwebkit2gtk-4.1-0, libgtk-3-0")
set(VARNEL_PACKAGED_PROGRAMS "")
foreach(program IN LISTS VARNEL_PROGRAMS)
  list(APPEND VARNEL_PACKAGED_PROGRAMS "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${program}")
endforeach()
configure_file(packaging/deb-depends.cmake.in ${CMAKE_BINARY_DIR}/deb-depends.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/deb-depends.cmake)
include(CPack)
