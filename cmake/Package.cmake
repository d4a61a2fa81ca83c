# What `cmake --install` puts beside bin/quindle, and the Debian and RPM
# packages that `cpack` builds from it: the manual page, the copyright file,
# the Debian changelog, a configuration in /etc/quindle that works as
# installed, a sample of it, and the licence material of everything the
# static program holds, named and compressed as Debian expects them. Each
# package leaves out the other family's files (cmake/CPackStaging.cmake).
#
# The packages carry the program's own version (QUINDLE_VERSION, four
# numbers) as their upstream version, followed by a package revision.

include(GNUInstallDirs)

# Who answers for the packages, and where their source is published: the
# copyright file, the written offer of the libraries' sources and the
# package metadata all name these two.
set(QUINDLE_CONTACT "The QUINDLE Authors <maintainers@quindle.dev>" CACHE STRING
  "Maintainer and contact for source requests, as \"Name <address>\"")
set(QUINDLE_SOURCE_URL "https://git.quindle.dev/quindle/quindle" CACHE STRING
  "Public repository of the program's source, named by the packages")
set(QUINDLE_MAINTAINER "${QUINDLE_CONTACT}")
set(QUINDLE_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the package, after the program's version")
# Absolute, whatever the installation prefix: the manual page, README and
# protocol notes name this file.
set(QUINDLE_CONFIG_DIR /etc/quindle)
set(QUINDLE_LICENSE_DIR ${CMAKE_INSTALL_DATAROOTDIR}/licenses/quindle)

find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(package_dir ${PROJECT_BINARY_DIR}/package)

# The changelog's newest entry names the package version, build number
# included. Any version after the first package's is a rebuild of it (a new
# build number or package revision, as after a library's security fix), and
# gets an entry of its own on top, dated when the build was configured
# (SOURCE_DATE_EPOCH, which scripts/package sets once for every
# architecture, fixes it).
set(QUINDLE_DEBIAN_VERSION ${QUINDLE_VERSION}-${QUINDLE_DEBIAN_REVISION})
set(QUINDLE_FIRST_DEBIAN_VERSION ${PROJECT_VERSION}.0-1)
set(QUINDLE_DEBIAN_REBUILD_ENTRY "")
set(QUINDLE_RPM_REBUILD_ENTRY "")
if(NOT QUINDLE_DEBIAN_VERSION STREQUAL QUINDLE_FIRST_DEBIAN_VERSION)
  string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)
  set(rebuild_what "build ${QUINDLE_BUILD_NUMBER} of ${PROJECT_VERSION}, package revision ${QUINDLE_DEBIAN_REVISION}")
  set(QUINDLE_DEBIAN_REBUILD_ENTRY "\
quindle (${QUINDLE_DEBIAN_VERSION}) unstable; urgency=medium

  * Rebuilt as ${rebuild_what}, with the libraries
    of the build machine at the time: the Built-Using field and
    /usr/share/licenses/quindle/SOURCES name their versions.

 -- ${QUINDLE_MAINTAINER}  ${debian_date}

")
  set(QUINDLE_RPM_REBUILD_ENTRY "\
* ${rpm_date} ${QUINDLE_MAINTAINER} - ${QUINDLE_DEBIAN_VERSION}
- Rebuilt as ${rebuild_what}, with the libraries of the
  build machine at the time: the Provides: bundled(...) entries and
  /usr/share/licenses/quindle/SOURCES name their versions.

")
endif()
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
# The agent can start `quindle /etc/quindle/quindle_cfg.json` as installed.
# The program only reads it (its records go to standard error), so any user
# may. It is a Debian conffile and an RPM %config(noreplace), so that an
# operator's edits outlive upgrades; `cmake --install` likewise keeps one
# that is there already (cpack stages into an empty DESTDIR).
install(CODE "
  if(EXISTS \"\$ENV{DESTDIR}${QUINDLE_CONFIG_DIR}/quindle_cfg.json\")
    message(STATUS \"Kept: \$ENV{DESTDIR}${QUINDLE_CONFIG_DIR}/quindle_cfg.json\")
  else()
    file(INSTALL DESTINATION ${QUINDLE_CONFIG_DIR} TYPE FILE FILES ${PROJECT_SOURCE_DIR}/packaging/quindle_cfg.json)
  endif()")
file(WRITE ${package_dir}/conffiles "${QUINDLE_CONFIG_DIR}/quindle_cfg.json\n")
install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME quindle)
# Every licence text and notice of what the static program holds, in both
# packages and outside the documentation, which container images and RPM's
# --excludedocs leave out: ours, the full texts the libraries' notices refer
# to, our copyright file, and, written when the package is made
# (cmake/CPackStaging.cmake), each library's own copyright file and the
# written offer of their sources (SOURCES).
set(QUINDLE_LICENSE_TEXTS LICENSE GPL-2 GPL-3 LGPL-2.1 LGPL-3 GCC-exception-3.1 copyright)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${QUINDLE_LICENSE_DIR})
foreach(text GPL-2 GPL-3 LGPL-2.1 LGPL-3 GCC-exception-3.1)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/licenses/${text} DESTINATION ${QUINDLE_LICENSE_DIR})
endforeach()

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
set(CPACK_QUINDLE_LICENSE_DIR /usr/${QUINDLE_LICENSE_DIR})
set(CPACK_QUINDLE_CONTACT "${QUINDLE_CONTACT}")
set(CPACK_QUINDLE_SOURCE_URL "${QUINDLE_SOURCE_URL}")
set(CPACK_QUINDLE_OFFER_TEMPLATE ${PROJECT_SOURCE_DIR}/packaging/SOURCES.in)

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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QUINDLE_SOURCE_URL})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${package_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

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
# SPDX, as current Fedora and RHEL write licences: ours and those of every
# library the static program holds (packaging/copyright): glibc with the
# notices of its BSD, ISC, CMU, Inner Net and Sun parts; GCC's runtime;
# elfutils, with a BSD-2-Clause header; RE2 with the Lucent notice of its
# UTF-8 code; zlib; liblzma (public domain); libbz2; liburing (taken under
# MIT) and nlohmann-json.
string(JOIN " AND " CPACK_RPM_PACKAGE_LICENSE
  Apache-2.0
  LGPL-2.1-or-later BSD-3-Clause ISC CMU-Mach Inner-Net-2.0 SunPro
  "GPL-3.0-or-later WITH GCC-exception-3.1"
  "(LGPL-3.0-or-later OR GPL-2.0-or-later)" BSD-2-Clause
  LicenseRef-Lucent
  Zlib
  LicenseRef-Public-Domain
  bzip2-1.0.6
  MIT)
set(CPACK_RPM_PACKAGE_URL ${QUINDLE_SOURCE_URL})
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
# An operator's edited configuration stays in place on upgrade (the
# package's goes beside it as .rpmnew). The licence files are %license,
# which --excludedocs keeps; cmake/CPackPerGenerator.cmake adds those
# written when the package is made.
set(CPACK_RPM_USER_FILELIST "%config(noreplace) ${QUINDLE_CONFIG_DIR}/quindle_cfg.json")
foreach(text IN LISTS QUINDLE_LICENSE_TEXTS)
  list(APPEND CPACK_RPM_USER_FILELIST "%license /usr/${QUINDLE_LICENSE_DIR}/${text}")
endforeach()

# Records and coded errors read the debug information at run time.
set(CPACK_STRIP_FILES OFF)
include(CPack)
