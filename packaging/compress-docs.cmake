# Run by cpack between the staging install and the packaging (CPACK_PRE_BUILD_SCRIPTS):
# Debian installs manual pages and changelogs compressed with gzip -9n (no name, no time stamp, so the
# package is reproducible). A plain `cmake --install` keeps them uncompressed.
file(GLOB pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/man/man*/*.[0-9]"
                "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/usr/share/doc/nubrik/changelog.Debian")
foreach(page ${pages})
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "gzip -9n ${page} failed (${status})")
  endif()
endforeach()
