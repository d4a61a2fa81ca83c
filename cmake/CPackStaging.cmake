# Run by cpack on the staged files of each package (CPACK_PRE_BUILD_SCRIPTS).
#
# Writes the licence material that depends on the build machine's libraries
# (cmake/CPackPerGenerator.cmake looked them up): a copy of each library's
# own copyright file, whose notices the static program must carry, and the
# written offer of their sources with the versions linked in.
#
# Then each package family leaves out the other's files: an RPM has no use
# for the Debian changelog, the Debian place of the copyright file or
# lintian's overrides.

if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  return()
endif()
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
set(licenses ${staged}${CPACK_QUINDLE_LICENSE_DIR})

if(CPACK_QUINDLE_LIBRARIES)
  set(QUINDLE_LIBRARY_LINES "")
  file(MAKE_DIRECTORY ${licenses}/notices)
  foreach(library IN LISTS CPACK_QUINDLE_LIBRARIES)
    string(REPLACE "|" ";" fields "${library}")
    list(GET fields 0 source)
    list(GET fields 1 version)
    list(GET fields 3 copyright)
    file(COPY_FILE ${copyright} ${licenses}/notices/${source}.copyright)
    file(CHMOD ${licenses}/notices/${source}.copyright PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    string(APPEND QUINDLE_LIBRARY_LINES "  ${source} ${version}\n")
  endforeach()
  set(QUINDLE_CONTACT "${CPACK_QUINDLE_CONTACT}")
  set(QUINDLE_SOURCE_URL "${CPACK_QUINDLE_SOURCE_URL}")
  set(QUINDLE_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}")
  configure_file(${CPACK_QUINDLE_OFFER_TEMPLATE} ${licenses}/SOURCES @ONLY)
endif()

if(CPACK_GENERATOR STREQUAL "RPM")
  # Its copyright file is in the licence folder, which --excludedocs keeps.
  set(unwanted share/doc/quindle/changelog.Debian.gz share/doc/quindle/copyright share/lintian)
else()
  set(unwanted)
endif()
foreach(path IN LISTS unwanted)
  file(REMOVE_RECURSE ${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/${path})
endforeach()
