# Installs korvel1.pc, run by cmake --install and CPack with KORVEL1_PC_TEMPLATE,
# KORVEL1_PKGCONFIG_DIR and KORVEL1_PC_TO_PREFIX set. Installed under /usr
# (the Debian package) the file names its prefix, so that pkg-config leaves
# the system's own directories out of the flags; anywhere else it finds its
# prefix from its own place, so that the tree may be moved or unpacked
# anywhere.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(KORVEL1_PC_PREFIX /usr)
else()
  set(KORVEL1_PC_PREFIX "\${pcfiledir}/${KORVEL1_PC_TO_PREFIX}")
endif()
set(korvel1_pc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KORVEL1_PKGCONFIG_DIR}/korvel1.pc")
message(STATUS "Installing: ${korvel1_pc}")
configure_file(${KORVEL1_PC_TEMPLATE} ${korvel1_pc} @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES ${korvel1_pc})
