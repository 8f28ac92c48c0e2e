# Installation and the Debian package. `cpack -G DEB` in the build folder (or the target
# "package") makes torvane_<version>_<arch>.deb: both programs in /usr/sbin, the systemd
# unit, the manual pages, the example store under /usr/share/doc/torvane, and /etc/torvane
# (mode 0700) made by the package's postinst.
include(GNUInstallDirs)

install(TARGETS torvane tvsetup RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit names the program where this installation puts it (/usr/sbin for the package).
set(TORVANE_UNIT ${CMAKE_BINARY_DIR}/dist/torvane.service)
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/dist/torvane.service\" unit)
  string(REPLACE \"/usr/sbin/torvane\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/torvane\" unit \"\${unit}\")
  file(WRITE \"${TORVANE_UNIT}\" \"\${unit}\")
")
install(FILES ${TORVANE_UNIT} DESTINATION lib/systemd/system)

# Manual pages, compressed as Debian ships them.
set(TORVANE_MAN_GZ)
foreach(page torvane.8 tvsetup.8)
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/dist/man/${page}' > '${gz}'"
    DEPENDS ${CMAKE_SOURCE_DIR}/dist/man/${page}
    VERBATIM)
  list(APPEND TORVANE_MAN_GZ ${gz})
endforeach()
add_custom_target(manpages ALL DEPENDS ${TORVANE_MAN_GZ})
install(FILES ${TORVANE_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Debian's copyright file and the package's changelog (compressed, as policy wants it).
set(TORVANE_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
add_custom_command(OUTPUT ${TORVANE_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/debian
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/dist/debian/changelog' > '${TORVANE_CHANGELOG_GZ}'"
  DEPENDS ${CMAKE_SOURCE_DIR}/dist/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${TORVANE_CHANGELOG_GZ})
install(FILES ${TORVANE_CHANGELOG_GZ} dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# lintian's overrides, each with its reason in a comment.
install(FILES dist/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME torvane)
install(FILES examples/torvane.reg DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Maintainer scripts, executable as dpkg wants them.
set(TORVANE_DEBIAN_SCRIPTS)
foreach(script postinst prerm postrm)
  file(COPY ${CMAKE_SOURCE_DIR}/dist/debian/${script} DESTINATION ${CMAKE_BINARY_DIR}/debian
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND TORVANE_DEBIAN_SCRIPTS ${CMAKE_BINARY_DIR}/debian/${script})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvane)
set(CPACK_PACKAGE_VENDOR "Torvane")
# The maintainer named in the package (and in dist/debian/changelog); a build for another
# distributor sets its own: -DTORVANE_MAINTAINER="Name <address>".
set(TORVANE_MAINTAINER "Torvane Maintainers <maintainers@torvane.org>" CACHE STRING
  "The Debian package's maintainer")
set(CPACK_PACKAGE_CONTACT "${TORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TORVANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Internet gateway for a small local network")
# The long description, without the summary: cpack puts that on the first line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Torvane lets the machines of a local network share one Internet connection
through one Linux machine: a WWW proxy, FTP and Telnet gateways, a SOCKS4
server, POP3 and IRC proxies, a RealAudio proxy, mapped TCP and UDP links, a
control protocol, a DNS server and dial-on-demand through pppd, guarded by
first-match access rules and configured through a local web console. tvsetup
writes a first configuration.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies are the Debian packages of the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${TORVANE_DEBIAN_SCRIPTS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
