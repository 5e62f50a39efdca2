# The Linux package's service: the systemd unit korvel1.service, its system
# user (sysusers.d), its configuration /etc/korvel1/korvel1.conf (a conffile)
# and the maintainer scripts that create the user. Included from
# packaging/CMakeLists.txt on Linux when the host is built.
set(KORVEL1_SERVICE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Beside the system's own units and users (/usr/lib/... in the package).
install(FILES ${KORVEL1_SERVICE_DIR}/korvel1.service DESTINATION lib/systemd/system)
install(FILES ${KORVEL1_SERVICE_DIR}/korvel1.sysusers DESTINATION lib/sysusers.d
  RENAME korvel1.conf)

# The configuration belongs to /etc when installed under /usr, as
# GNUInstallDirs places sysconfdir, and under the prefix otherwise, so that
# an install to a staging prefix writes nothing outside it.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(korvel1_sysconf /etc)
  else()
    set(korvel1_sysconf \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${korvel1_sysconf}/korvel1\" TYPE FILE
    FILES \"${KORVEL1_SERVICE_DIR}/korvel1.conf\")")

set(KORVEL1_DEB_CONTROL_EXTRA
  ${KORVEL1_SERVICE_DIR}/debian/conffiles ${KORVEL1_SERVICE_DIR}/debian/postinst
  ${KORVEL1_SERVICE_DIR}/debian/prerm ${KORVEL1_SERVICE_DIR}/debian/postrm)
