# Install tree and Debian package of nubrik.
#
#   <prefix>/sbin/nubrik                       the daemon
#   <prefix>/share/man/man8/nubrik.8           nubrik(8)
#   <prefix>/share/man/man5/nubrik.conf.5      nubrik.conf(5)
#   <sysconfdir>/nubrik.conf                   example configuration (the -P printout)
#   <prefix>/lib/systemd/system/nubrik.service systemd unit
#   /var/cache/nubrik/                         cache directory (prefix /usr only)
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
#   cmake -DNUBRIK_EXE=<nubrik> -DNUBRIK_CONF_OUT=<file> -P install.cmake
#                                      the build step that writes the example
#                                      configuration from `nubrik -P`, so that it can
#                                      never drift from the built-in defaults.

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

  # The cache directory of the unit (CacheDirectory=nubrik), for a configuration that
  # keeps its cache there; created by any install under the prefix /usr (the package, or a
  # system install), while other prefixes leave /var alone.
  if(nubrik_usr_prefix)
    file(MAKE_DIRECTORY "$ENV{DESTDIR}/var/cache/nubrik")
  endif()
  return()
endif()

if(DEFINED NUBRIK_CONF_OUT)
  # Written to a temporary name first: a failed run must not leave a half file that make
  # would take as up to date.
  execute_process(COMMAND "${NUBRIK_EXE}" -P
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
  COMMAND ${CMAKE_COMMAND} -DNUBRIK_EXE=$<TARGET_FILE:nubrik> -DNUBRIK_CONF_OUT=${NUBRIK_EXAMPLE_CONF}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS nubrik ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Writing the example configuration from nubrik -P"
  VERBATIM)
add_custom_target(nubrik_example_conf ALL DEPENDS ${NUBRIK_EXAMPLE_CONF})

install(TARGETS nubrik RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/doc/nubrik.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/doc/nubrik.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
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
# The package installs under /usr with the configuration in /etc and creates
# /var/cache/nubrik; the built-in cache_file stays /var/cache/nubrik.cache, which the
# unit makes writable with ReadWritePaths=.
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
plain-text cache file that survives restarts, and forwards misses to one\n\
upstream name server only while the dial-up link is up, so that a cached\n\
name never causes a dial-up. Successful upstream answers are added to the\n\
cache; the cache is purged of old entries periodically and the hosts file\n\
is imported at every purge.")
# Root-owned staging with absolute destinations: the package is built from an install into
# DESTDIR with the prefix /usr, so /etc/nubrik.conf lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ExecReload= of the unit runs /bin/kill.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "procps")
# Straight from the source tree, so that an edit needs no new configure run.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/prerm
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Manual pages go into the package compressed, as Debian wants them.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/compress-manpages.cmake)
include(CPack)
