# What `cmake --install` puts beside bin/quindle, and the Debian package that
# `cpack` builds from it: the manual page, the copyright file, the Debian
# changelog and a sample configuration, named and compressed as Debian
# expects them.
#
# The package carries the program's own version (QUINDLE_VERSION, four
# numbers) as its upstream version, followed by a Debian revision.

include(GNUInstallDirs)

set(QUINDLE_MAINTAINER "The QUINDLE Authors <quindle-maintainers@example.org>")
set(QUINDLE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package, after the program's version")

find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(package_dir ${PROJECT_BINARY_DIR}/package)

# The changelog's newest entry names the package version, build number
# included.
set(QUINDLE_DEBIAN_VERSION ${QUINDLE_VERSION}-${QUINDLE_DEBIAN_REVISION})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in ${package_dir}/changelog.Debian @ONLY)

# gzip -9n: Debian wants the best compression and no name or time stamp inside.
set(compressed)
foreach(pair "${package_dir}/changelog.Debian" "${PROJECT_SOURCE_DIR}/packaging/quindle.1")
  get_filename_component(name ${pair} NAME)
  add_custom_command(OUTPUT ${package_dir}/${name}.gz
    COMMAND ${GZIP_EXECUTABLE} -9n -c ${pair} > ${package_dir}/${name}.gz
    DEPENDS ${pair}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND compressed ${package_dir}/${name}.gz)
endforeach()
add_custom_target(quindle_package_files ALL DEPENDS ${compressed})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${package_dir}/quindle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quindle_cfg.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quindle)

set(CPACK_PACKAGE_NAME quindle)
set(CPACK_PACKAGE_VERSION ${QUINDLE_VERSION})
set(CPACK_PACKAGE_VENDOR "The QUINDLE Authors")
set(CPACK_PACKAGE_CONTACT "${QUINDLE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file-system path metadata plug-in for a remote-management agent")
set(CPACK_PACKAGE_DESCRIPTION "\
The remote-management agent starts quindle once per request. It reads one
HTTP request carrying a JSON list of paths on standard input and answers one
HTTP response on standard output: for each path whether it exists, whether it
is a directory, its size (for a directory the total below it), its times and
the direct file and directory counts of a directory.")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUINDLE_DEBIAN_REVISION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Records and coded errors read the debug information at run time.
set(CPACK_STRIP_FILES OFF)
include(CPack)
