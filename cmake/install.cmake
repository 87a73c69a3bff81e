# Install tree and Debian package of nubrik.
#
#   <prefix>/sbin/nubrik                       the daemon
#   <prefix>/sbin/nubrik-checkconf             the configuration checker
#   <prefix>/share/man/man8/nubrik.8           nubrik(8)
#   <prefix>/share/man/man8/nubrik-checkconf.8 nubrik-checkconf(8)
#   <prefix>/share/man/man5/nubrik.conf.5      nubrik.conf(5)
#   <prefix>/share/man/man5/nubrik-cache.5     nubrik-cache(5)
#   <prefix>/share/doc/nubrik/copyright        licence, in Debian's machine-readable form
#   <prefix>/share/doc/nubrik/changelog.Debian changelog (compressed in the package)
#   <prefix>/share/lintian/overrides/nubrik    what lintian need not say about the package
#   <sysconfdir>/nubrik.conf                   the service's configuration: the -P printout
#                                              after packaging/service-settings.conf
#   <prefix>/lib/systemd/system/nubrik.service systemd unit
#
# <sysconfdir> is /etc when the prefix is /usr (as for the package, or
# `cmake --install build --prefix /usr`), else <prefix>/etc. It is decided when the install
# runs, so that --prefix given to `cmake --install` is honoured as well, and the unit's
# ExecStart= names the installed binary and configuration: /usr/sbin/nubrik -c
# /etc/nubrik.conf for the prefix /usr, as in packaging/nubrik.service.
#
# The file has three uses:
#   include(cmake/install.cmake)       the install rules and the package (top level);
#   NUBRIK_INSTALL_STEP set            the install-time part, from cmake_install.cmake;
#   cmake -DNUBRIK_EXE=<nubrik> -DNUBRIK_SETTINGS=<file> -DNUBRIK_CONF_OUT=<file> -P install.cmake
#                                      the build step that writes the service's
#                                      configuration from `nubrik -c <settings> -P`, so
#                                      that it can never drift from the built-in defaults.
#
# The cache and log directories are not installed: the unit's CacheDirectory= and
# LogsDirectory= make them at start, owned by the service's dynamic user.

if(NUBRIK_INSTALL_STEP)
  # CMAKE_INSTALL_PREFIX is the prefix of this install; file(INSTALL) adds DESTDIR and
  # records the files in the install manifest. An absolute directory given at configure
  # time wins.
  set(nubrik_usr_prefix OFF)
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/")
    set(nubrik_usr_prefix ON)
  endif()
  set(nubrik_sysconfdir "${NUBRIK_SYSCONFDIR}")
  if(NOT IS_ABSOLUTE "${nubrik_sysconfdir}")
    if(nubrik_usr_prefix)
      set(nubrik_sysconfdir "/${nubrik_sysconfdir}")
    else()
      set(nubrik_sysconfdir "${CMAKE_INSTALL_PREFIX}/${nubrik_sysconfdir}")
    endif()
  endif()
  set(nubrik_sbindir "${NUBRIK_SBINDIR}")
  if(NOT IS_ABSOLUTE "${nubrik_sbindir}")
    set(nubrik_sbindir "${CMAKE_INSTALL_PREFIX}/${nubrik_sbindir}")
  endif()
  string(REGEX REPLACE "/+" "/" nubrik_sysconfdir "${nubrik_sysconfdir}")
  string(REGEX REPLACE "/+" "/" nubrik_sbindir "${nubrik_sbindir}")

  # A configuration that is already there is the administrator's: never overwritten.
  if(EXISTS "$ENV{DESTDIR}${nubrik_sysconfdir}/nubrik.conf")
    message(STATUS "Keeping: $ENV{DESTDIR}${nubrik_sysconfdir}/nubrik.conf (nubrik -P prints the defaults)")
  else()
    file(INSTALL DESTINATION "${nubrik_sysconfdir}" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
         FILES "${NUBRIK_EXAMPLE_CONF}")
  endif()

  # The unit with the paths of this install; a name of its own per destination, so that
  # two installs from one build tree at once do not share the file.
  file(READ "${NUBRIK_SOURCE_DIR}/packaging/nubrik.service" nubrik_unit)
  string(REPLACE "/usr/sbin/nubrik" "${nubrik_sbindir}/nubrik" nubrik_unit "${nubrik_unit}")
  string(REPLACE "/etc/nubrik.conf" "${nubrik_sysconfdir}/nubrik.conf" nubrik_unit "${nubrik_unit}")
  string(MD5 nubrik_tag "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(nubrik_unit_file "${NUBRIK_BINARY_DIR}/packaging/nubrik-${nubrik_tag}.service")
  file(WRITE "${nubrik_unit_file}" "${nubrik_unit}")
  # Not CMAKE_INSTALL_LIBDIR: on Debian that is lib/<triplet>, where systemd does not look.
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       RENAME nubrik.service FILES "${nubrik_unit_file}")
  file(REMOVE "${nubrik_unit_file}")
  return()
endif()

if(DEFINED NUBRIK_CONF_OUT)
  # Written to a temporary name first: a failed run must not leave a half file that make
  # would take as up to date.
  execute_process(COMMAND "${NUBRIK_EXE}" -c "${NUBRIK_SETTINGS}" -P
                  OUTPUT_FILE "${NUBRIK_CONF_OUT}.tmp"
                  RESULT_VARIABLE print_status)
  if(NOT print_status STREQUAL "0")
    file(REMOVE "${NUBRIK_CONF_OUT}.tmp")
    message(FATAL_ERROR "${NUBRIK_EXE} -P failed (${print_status})")
  endif()
  file(RENAME "${NUBRIK_CONF_OUT}.tmp" "${NUBRIK_CONF_OUT}")
  return()
endif()

include(GNUInstallDirs)

set(NUBRIK_EXAMPLE_CONF ${CMAKE_BINARY_DIR}/nubrik.conf)
add_custom_command(
  OUTPUT ${NUBRIK_EXAMPLE_CONF}
  COMMAND ${CMAKE_COMMAND} -DNUBRIK_EXE=$<TARGET_FILE:nubrik>
          -DNUBRIK_SETTINGS=${CMAKE_SOURCE_DIR}/packaging/service-settings.conf
          -DNUBRIK_CONF_OUT=${NUBRIK_EXAMPLE_CONF} -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS nubrik ${CMAKE_CURRENT_LIST_FILE} ${CMAKE_SOURCE_DIR}/packaging/service-settings.conf
  COMMENT "Writing the service's configuration from nubrik -c service-settings.conf -P"
  VERBATIM)
add_custom_target(nubrik_example_conf ALL DEPENDS ${NUBRIK_EXAMPLE_CONF})

install(TARGETS nubrik nubrik-checkconf RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/nubrik.8 ${CMAKE_SOURCE_DIR}/doc/nubrik-checkconf.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/doc/nubrik.conf.5 ${CMAKE_SOURCE_DIR}/doc/nubrik-cache.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nubrik)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/changelog DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/nubrik
        RENAME changelog.Debian)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME nubrik)
install(CODE "
  set(NUBRIK_INSTALL_STEP ON)
  set(NUBRIK_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(NUBRIK_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(NUBRIK_EXAMPLE_CONF \"${NUBRIK_EXAMPLE_CONF}\")
  set(NUBRIK_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(NUBRIK_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  include(\"${CMAKE_CURRENT_LIST_FILE}\")
  unset(NUBRIK_INSTALL_STEP)
")

# ---- Debian package: cpack -G DEB (in the build directory) ----
#
# The package installs under /usr with the configuration in /etc; its configuration keeps
# the cache in /var/cache/nubrik, which the unit makes at start for the service's user.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nubrik)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "nubrik")
# Override with -DNUBRIK_DEB_MAINTAINER="Name <address>" when building a package to ship.
set(NUBRIK_DEB_MAINTAINER "nubrik maintainers <nubrik@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${NUBRIK_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small caching DNS forwarder for dial-up gateways")
set(CPACK_PACKAGE_DESCRIPTION
  "nubrik answers the A, AAAA and PTR queries of a local network from a\n\
plain-text cache file that survives restarts, and forwards misses to its\n\
upstream name servers (the next one when one fails) only while the\n\
dial-up link is up, so that a cached name never causes a dial-up.\n\
Successful upstream answers are added to the cache; the cache is purged\n\
of old entries periodically and the hosts file is imported at every purge.")
# Root-owned staging with absolute destinations: the package is built from an install into
# DESTDIR with the prefix /usr, so /etc/nubrik.conf lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Debian revision 1 of the release: the package is not a native one, so its changelog is
# changelog.Debian.gz (packaging/changelog names the same version).
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ExecReload= of the unit runs /bin/kill; DNS over TLS needs libssl3 (which shlibdeps
# finds as well) and the system's CA store to verify upstreams.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps, libssl3 (>= 3.0), ca-certificates")
# Straight from the source tree, so that an edit needs no new configure run.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Manual pages and the changelog go into the package compressed, as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/compress-docs.cmake)
include(CPack)
