# Installs the man pages and the licence beside the programs (each program's
# own folder installs its binary), and describes the Debian package that
# `cpack -G DEB` builds from the same build tree.

foreach(prog IN LISTS BRANCHKIT_BUILT_PROGRAMS)
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/man/${prog}.1)
    message(FATAL_ERROR "man/${prog}.1 is missing: every program installs its man page")
  endif()
  install(FILES ${CMAKE_SOURCE_DIR}/man/${prog}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME branchkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the branchkit developers")
set(CPACK_PACKAGE_CONTACT "the branchkit developers")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS file utilities for branches of directories")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # branchkit_VERSION_ARCH.deb
# Two of the programs share their names with commands of the base system
# (clear with ncurses' terminal command, size with binutils), whose files in
# /usr/bin a package may not replace: the package keeps the whole suite in a
# folder of its own, which the user puts on PATH.
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/branchkit)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the branchkit developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The long description; cpack puts the summary above it, indents its lines
# and marks its empty lines as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Eight DOS command-line utilities that work on a branch (a directory and
everything below it) and on files named by a DOS filespec: roster lists
matching files, sweep deletes them one by one on request, size reports the
space each subdirectory's branch takes, raze removes a whole tree, clear
overwrites files before deleting them, scatter moves each file into a
subdirectory of its own, hop finds a directory and changes to it, and
burrow creates a nested path.

They run over DOS drives: host folders, shown with 8.3 names, and FAT12,
FAT16 and FAT32 disk images, read and written without mounting. The
companion command branchkit manages the drives and prints shell functions
that let hop, burrow and scatter change the shell's own directory.

The suite is installed in /opt/branchkit; put /opt/branchkit/bin on PATH.

Licence: MIT.")

# The runtime libraries the programs link: found by dpkg-shlibdeps where it
# is installed (with their minimum versions), else named here (the C
# library alone when the C++ runtime is linked in).
find_program(BRANCHKIT_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(BRANCHKIT_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(BRANCHKIT_STATIC_RUNTIME AND NOT BRANCHKIT_SANITIZE AND NOT BRANCHKIT_FUZZ)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)
