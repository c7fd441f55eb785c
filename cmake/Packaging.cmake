# Installs the man pages and the licence beside the programs, and describes
# the Debian package that `cpack -G DEB` builds from the same build tree.
#
# The suite is one executable, bin/branchkit; BRANCHKIT_LIBEXECDIR holds a
# link to it by each utility's name, and bin/ links to those of the
# utilities whose names no command of the base system has; clear (ncurses' terminal command) and
# size (binutils) are run as `branchkit clear` and `branchkit size`, and
# their man pages are branchkit-clear(1) and branchkit-size(1).
set(BRANCHKIT_BASE_SYSTEM_NAMES clear size)

find_program(BRANCHKIT_GZIP gzip REQUIRED)
file(RELATIVE_PATH BRANCHKIT_LIBEXEC_TO_BIN /prefix/${BRANCHKIT_LIBEXECDIR}
     /prefix/${CMAKE_INSTALL_BINDIR})
# The executable is installed stripped: its debugging data stays in the
# build tree. The sanitizer and fuzz builds are never installed for use.
if(CMAKE_STRIP AND NOT BRANCHKIT_SANITIZE AND NOT BRANCHKIT_FUZZ)
  install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/branchkit\")")
endif()
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRANCHKIT_LIBEXECDIR}\")")
foreach(prog IN LISTS BRANCHKIT_BUILT_PROGRAMS)
  set(page ${prog})
  if(NOT prog STREQUAL "branchkit")
    install(CODE "file(CREATE_LINK ${BRANCHKIT_LIBEXEC_TO_BIN}/branchkit
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${BRANCHKIT_LIBEXECDIR}/${prog}\" SYMBOLIC)")
  endif()
  if(prog IN_LIST BRANCHKIT_BASE_SYSTEM_NAMES)
    set(page branchkit-${prog})
  elseif(NOT prog STREQUAL "branchkit")
    install(CODE "file(CREATE_LINK ${BRANCHKIT_BIN_TO_LIBEXEC}/${prog}
           \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${prog}\" SYMBOLIC)")
  endif()
  if(NOT EXISTS ${CMAKE_SOURCE_DIR}/man/${page}.1)
    message(FATAL_ERROR "man/${page}.1 is missing: every program installs its man page")
  endif()
  # Man pages are installed compressed, as Debian wants them; -n keeps the
  # file the same from build to build.
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${BRANCHKIT_GZIP} -9 -n -c ${CMAKE_SOURCE_DIR}/man/${page}.1 > ${gz}
    DEPENDS ${CMAKE_SOURCE_DIR}/man/${page}.1 VERBATIM)
  list(APPEND BRANCHKIT_MAN_PAGES ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${BRANCHKIT_MAN_PAGES})

# The build tree has bin/NAME beside bin/branchkit, as tests run the
# utilities, and the same folder beside bin/ as an installation, so that
# `branchkit NAME` runs the utilities just built. A link is made when it is
# missing, and then stays: it names the program's file, whatever a build
# puts there. It is made under another name and renamed into place, so that
# a program started meanwhile (a test while cpack builds the tree) never
# misses it.
get_filename_component(BRANCHKIT_BUILD_LIBEXEC ${CMAKE_BINARY_DIR}/bin/${BRANCHKIT_BIN_TO_LIBEXEC}
                       ABSOLUTE)
set(BRANCHKIT_BUILD_LINKS "")
foreach(prog IN LISTS BRANCHKIT_UTILITIES)
  foreach(place "${BRANCHKIT_BUILD_LIBEXEC}/${prog}|$<TARGET_FILE:branchkit>"
                "${CMAKE_BINARY_DIR}/bin/${prog}|branchkit")
    string(REPLACE "|" ";" place "${place}")
    list(GET place 0 link)
    list(GET place 1 to)
    get_filename_component(dir ${link} DIRECTORY)
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${to} ${link}.new
      COMMAND ${CMAKE_COMMAND} -E rename ${link}.new ${link}
      DEPENDS branchkit VERBATIM)
    list(APPEND BRANCHKIT_BUILD_LINKS ${link})
  endforeach()
endforeach()
add_custom_target(suite ALL DEPENDS ${BRANCHKIT_BUILD_LINKS})
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME branchkit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the branchkit developers")
set(CPACK_PACKAGE_CONTACT "the branchkit developers <developers@branchkit.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DOS file utilities for branches of directories")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # branchkit_VERSION_ARCH.deb
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/InstalledSize.cmake)
# The package keeps the suite in a folder of its own, which the user puts on
# PATH: sweep and burrow are also the names of programs of other Debian
# packages, whose files in /usr/bin a package may not replace.
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/branchkit)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "the branchkit developers <developers@branchkit.invalid>")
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
clear and size, whose names belong to commands of the base system, run as
branchkit clear and branchkit size.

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
