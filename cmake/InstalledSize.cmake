# Run by cpack after it has made the Debian package (CPACK_POST_BUILD_SCRIPTS):
# cpack counts each symbolic link as large as the file it points to, and the
# suite's utilities are links to one program, so its Installed-Size would
# claim fourteen copies of it. The field is set again to what the package's
# files take: links as links.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${deb}.fields")
  file(REMOVE_RECURSE "${work}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${work}" RESULT_VARIABLE failed)
  if(failed)
    file(REMOVE_RECURSE "${work}")
    continue()
  endif()
  execute_process(COMMAND du -sk --apparent-size --exclude=DEBIAN "${work}" OUTPUT_VARIABLE du)
  string(REGEX MATCH "^[0-9]+" kib "${du}")
  file(READ "${work}/DEBIAN/control" control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kib}" control "${control}")
  file(WRITE "${work}/DEBIAN/control" "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${work}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE failed)
  file(REMOVE_RECURSE "${work}")
  if(failed)
    message(FATAL_ERROR "the package's Installed-Size could not be set: ${deb}")
  endif()
endforeach()
