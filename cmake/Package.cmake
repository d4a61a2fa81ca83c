# What `cmake --install` puts beside bin/quindle, and the Debian and RPM
# packages that `cpack` builds from it: the manual page, the copyright file,
# the Debian changelog, the licence text and a sample configuration, named
# and compressed as Debian expects them. Each package leaves out the other
# family's files (cmake/CPackStaging.cmake).
#
# The packages carry the program's own version (QUINDLE_VERSION, four
# numbers) as their upstream version, followed by a package revision.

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
# `ninja quindle` (what scripts/query builds) is then enough for
# `cmake --install` and `cpack`.
if(TARGET quindle)
  add_dependencies(quindle quindle_package_files)
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${package_dir}/quindle.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_dir}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/quindle_cfg.json
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quindle)
# Where RPM-based systems keep licence texts; Debian's packages point to
# /usr/share/common-licenses/Apache-2.0 instead, from the copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/quindle)

# What the shipped program holds copies of: the archives it is linked with,
# the C and C++ runtimes the compiler driver adds, and the JSON library,
# which is all headers. Packaging looks up their source packages in dpkg's
# database then (cmake/CPackPerGenerator.cmake), so that a package built
# after a library update names the version it holds.
set(QUINDLE_EMBEDDED_FILES)
if(QUINDLE_STATIC_LINK)
  get_cmake_property(cache_variables CACHE_VARIABLES)
  foreach(variable IN LISTS cache_variables)
    if(variable MATCHES "^QUINDLE_ARCHIVE_" AND ${variable})
      list(APPEND QUINDLE_EMBEDDED_FILES ${${variable}})
    endif()
  endforeach()
  foreach(runtime libc.a libstdc++.a libgcc.a libgcc_eh.a)
    separate_arguments(link_flags UNIX_COMMAND "${CMAKE_EXE_LINKER_FLAGS}")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${link_flags} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND QUINDLE_EMBEDDED_FILES ${path})
  endforeach()
  get_target_property(json_include nlohmann_json::nlohmann_json INTERFACE_INCLUDE_DIRECTORIES)
  find_file(QUINDLE_JSON_HEADER nlohmann/json.hpp PATHS ${json_include} NO_DEFAULT_PATH REQUIRED)
  list(APPEND QUINDLE_EMBEDDED_FILES ${QUINDLE_JSON_HEADER})
endif()
set(CPACK_QUINDLE_EMBEDDED_FILES "${QUINDLE_EMBEDDED_FILES}")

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
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_GENERATOR DEB RPM)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/CPackPerGenerator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/CPackStaging.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUINDLE_DEBIAN_REVISION})
# The static program needs no library package: dpkg-shlibdeps has nothing
# to find, and no database of a foreign architecture's libraries to look in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# A cross build is packaged for the machine it runs on; cpack would name the
# build machine's.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(CPACK_RPM_PACKAGE_ARCHITECTURE aarch64)
  else()
    message(FATAL_ERROR "no package architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${QUINDLE_DEBIAN_REVISION})
# SPDX, as current Fedora and RHEL write licences.
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_SUMMARY "File-system path metadata plug-in for a remote-management agent")
# Installed where the file list says: the copyright file and the manual
# page name /usr/bin/quindle.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CHANGELOG_FILE ${package_dir}/changelog.rpm)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.rpm.in ${package_dir}/changelog.rpm @ONLY)
# rpmbuild would strip the program and split its debug information into a
# -debuginfo package, which is not installed where the program runs: its
# call stacks would then name no file or line. The man page is compressed
# already.
set(CPACK_RPM_SPEC_MORE_DEFINE "\
%define __strip /bin/true
%define debug_package %{nil}
%define __os_install_post %{nil}
%define _build_id_links none
%define packager ${QUINDLE_MAINTAINER}")
# Only the directories the package owns: the others belong to the system.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/share/man /usr/share/man/man1 /usr/share/doc /usr/share/licenses)

# Records and coded errors read the debug information at run time.
set(CPACK_STRIP_FILES OFF)
include(CPack)
