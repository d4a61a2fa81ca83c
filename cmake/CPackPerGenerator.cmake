# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
#
# The libraries the program holds a copy of are looked up now in dpkg's
# database: the Debian package owning each embedded file, its source package
# and version. A package built after a library update thus names the
# version it holds:
#   - the Debian package's Built-Using field, so that the archive knows
#     quindle must be rebuilt when one of them gets a fix (CPack writes no
#     such field of its own; it goes out with the Source field, whose line
#     it ends);
#   - the RPM's Provides: bundled(<source>) = <upstream version>;
#   - in both, the written offer of the sources (SOURCES) and a copy of each
#     library's own copyright file, which cmake/CPackStaging.cmake writes
#     into the staged files; the RPM marks them %license.
# CPACK_QUINDLE_LIBRARIES keeps one "source|version|binary version|copyright"
# per source package for the staging step.

if(NOT CPACK_QUINDLE_EMBEDDED_FILES)
  return()
endif()

set(owners)
foreach(file IN LISTS CPACK_QUINDLE_EMBEDDED_FILES)
  # dpkg knows a file by the path its package installs, without ".." or
  # the links of a merged /usr.
  file(REAL_PATH ${file} real)
  set(found "")
  foreach(candidate ${real} ${file})
    execute_process(COMMAND dpkg-query --search ${candidate}
      OUTPUT_VARIABLE out ERROR_QUIET RESULT_VARIABLE status)
    if(status EQUAL 0)
      string(REGEX REPLACE ": .*" "" found "${out}")
      break()
    endif()
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "no installed package holds ${file}, which the program embeds")
  endif()
  list(APPEND owners ${found})
endforeach()
list(REMOVE_DUPLICATES owners)

execute_process(COMMAND dpkg-query --show
  "--showformat=\${source:Package}|\${source:Version}|\${Version}|\${Package}\\n" ${owners}
  OUTPUT_VARIABLE rows RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dpkg-query could not show ${owners}")
endif()
string(STRIP "${rows}" rows)
string(REPLACE "\n" ";" rows "${rows}")
list(SORT rows)

# One row per source package: libdw-dev and libelf-dev, libstdc++ and libgcc
# come from one each, and carry the same copyright file.
set(CPACK_QUINDLE_LIBRARIES)
set(seen)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 source)
  list(GET fields 1 version)
  list(GET fields 2 upstream)
  list(GET fields 3 package)
  # cpack reads this file without the policies of the project (IN_LIST).
  list(FIND seen ${source} index)
  if(NOT index EQUAL -1)
    continue()
  endif()
  list(APPEND seen ${source})
  set(copyright /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${copyright})
    message(FATAL_ERROR "${copyright} is missing: the package must carry the notices of ${source}")
  endif()
  list(APPEND CPACK_QUINDLE_LIBRARIES "${source}|${version}|${upstream}|${copyright}")
endforeach()

if(CPACK_GENERATOR STREQUAL "DEB")
  set(built_using)
  foreach(library IN LISTS CPACK_QUINDLE_LIBRARIES)
    string(REPLACE "|" ";" fields "${library}")
    list(GET fields 0 source)
    list(GET fields 1 version)
    list(APPEND built_using "${source} (= ${version})")
  endforeach()
  list(JOIN built_using ", " built_using)
  set(CPACK_DEBIAN_PACKAGE_SOURCE "${CPACK_PACKAGE_NAME}\nBuilt-Using: ${built_using}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(provides)
  foreach(library IN LISTS CPACK_QUINDLE_LIBRARIES)
    string(REPLACE "|" ";" fields "${library}")
    list(GET fields 0 source)
    list(GET fields 2 version)
    # The upstream version, from the binary package's: a cross compiler's
    # source package counts versions of its own ("gcc-12-cross" 15 builds
    # GCC 12.2.0-14cross1).
    string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
    string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
    # A hyphen would end RPM's version and start its release.
    string(REPLACE "-" "_" upstream "${upstream}")
    string(REGEX REPLACE "-cross$" "" name "${source}")
    list(APPEND provides "bundled(${name}) = ${upstream}")
    list(APPEND CPACK_RPM_USER_FILELIST "%license ${CPACK_QUINDLE_LICENSE_DIR}/notices/${source}.copyright")
  endforeach()
  list(JOIN provides ", " CPACK_RPM_PACKAGE_PROVIDES)
  list(APPEND CPACK_RPM_USER_FILELIST "%license ${CPACK_QUINDLE_LICENSE_DIR}/SOURCES")
endif()
