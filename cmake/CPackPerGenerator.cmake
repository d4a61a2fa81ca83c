# Read by cpack before each package is made (CPACK_PROJECT_CONFIG_FILE).
#
# The Debian package's Built-Using field names the source package and
# version of every library the program holds a copy of, looked up now in
# dpkg's database, so that the archive knows quindle must be rebuilt when
# one of them gets a fix, and which version's source the LGPL copies came
# from. CPack writes no such field of its own; it goes out with the Source
# field, whose line it ends.

if(NOT CPACK_GENERATOR STREQUAL "DEB" OR NOT CPACK_QUINDLE_EMBEDDED_FILES)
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
    message(FATAL_ERROR "Built-Using: no installed package holds ${file}")
  endif()
  list(APPEND owners ${found})
endforeach()
list(REMOVE_DUPLICATES owners)

execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})\\n" ${owners}
  OUTPUT_VARIABLE sources RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Built-Using: dpkg-query could not show ${owners}")
endif()
string(STRIP "${sources}" sources)
string(REPLACE "\n" ";" sources "${sources}")
list(REMOVE_DUPLICATES sources)
list(SORT sources)
list(JOIN sources ", " built_using)
set(CPACK_DEBIAN_PACKAGE_SOURCE "${CPACK_PACKAGE_NAME}\nBuilt-Using: ${built_using}")
