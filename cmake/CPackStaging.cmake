# Run by cpack on the staged files of each package (CPACK_PRE_BUILD_SCRIPTS):
# each package family leaves out the other's files. An RPM has no use for
# the Debian changelog or lintian's overrides; a Debian package refers to
# the licence text in /usr/share/common-licenses instead of carrying it.

if(CPACK_GENERATOR STREQUAL "RPM")
  set(unwanted share/doc/quindle/changelog.Debian.gz share/lintian)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  set(unwanted share/licenses)
else()
  return()
endif()
foreach(path IN LISTS unwanted)
  file(REMOVE_RECURSE ${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${path})
endforeach()
