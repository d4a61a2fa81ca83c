# The program's version, QUINDLE_VERSION (the project's three numbers and the
# build number), and the build-time version record: the embedded version record (JSON), the
# compile-time text (RFC 1123 with a numeric zone) and the build commit
# identifier, written into ${PROJECT_BINARY_DIR}/generated/quindle/build_record.h.
#
# This file has two roles. Included from a module's CMakeLists.txt it
# defines quindle_version_record(<target>), which adds a step that runs on
# every build. Run with "cmake -P" by that step, it writes the header, but
# only when the inputs (project version, build number, commit, this file)
# differ from those of the header already there: an unchanged checkout keeps
# its header and its compile time, so nothing is recompiled, while a new
# commit regenerates the header and recompiles the one source that
# includes it.
#
# Cache variables:
#   QUINDLE_BUILD_NUMBER  fourth version number (default 0)
#   QUINDLE_BUILD_SHA     commit identifier to record; empty means
#                         "git rev-parse HEAD" when the source is a git
#                         checkout, else none
# SOURCE_DATE_EPOCH, when set, fixes the compile-time text (in UTC) for
# reproducible builds.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(QUINDLE_BUILD_NUMBER 0 CACHE STRING "Build number, the fourth part of the version")
  set(QUINDLE_BUILD_SHA "" CACHE STRING
    "Commit identifier recorded in the binary; empty means the git HEAD of the source tree")
  set(_quindle_version_record_script ${CMAKE_CURRENT_LIST_FILE})
  if(NOT QUINDLE_BUILD_NUMBER MATCHES "^[0-9]+$")
    message(FATAL_ERROR "QUINDLE_BUILD_NUMBER must be a decimal number, got '${QUINDLE_BUILD_NUMBER}'")
  endif()
  # The version the program reports, and the package's upstream version.
  set(QUINDLE_VERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${QUINDLE_BUILD_NUMBER})

  function(quindle_version_record target)
    if(NOT QUINDLE_BUILD_SHA MATCHES "^[0-9A-Za-z._-]*$")
      message(FATAL_ERROR "QUINDLE_BUILD_SHA may hold only letters, digits, '.', '_' and '-', got '${QUINDLE_BUILD_SHA}'")
    endif()
    set(header ${PROJECT_BINARY_DIR}/generated/quindle/build_record.h)
    find_package(Git QUIET)
    add_custom_target(${target}_version_record
      COMMAND ${CMAKE_COMMAND}
        -DVR_OUTPUT=${header}
        -DVR_SOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DVR_GIT=${GIT_EXECUTABLE}
        -DVR_MAJOR=${PROJECT_VERSION_MAJOR}
        -DVR_MINOR=${PROJECT_VERSION_MINOR}
        -DVR_PATCH=${PROJECT_VERSION_PATCH}
        -DVR_BUILD=${QUINDLE_BUILD_NUMBER}
        -DVR_SHA=${QUINDLE_BUILD_SHA}
        -P ${_quindle_version_record_script}
      BYPRODUCTS ${header}
      COMMENT "Checking the build version record"
      VERBATIM)
    add_dependencies(${target} ${target}_version_record)
  endfunction()
  return()
endif()

# ---- script mode ----------------------------------------------------------

foreach(part MAJOR MINOR PATCH BUILD)
  if(NOT VR_${part} MATCHES "^[0-9]+$")
    set(VR_${part} 0)
  endif()
endforeach()
set(version "${VR_MAJOR}.${VR_MINOR}.${VR_PATCH}.${VR_BUILD}")

# A commit identifier only when the source tree is itself the top of a git
# checkout, not some directory inside an unrelated repository.
set(sha "${VR_SHA}")
if(sha STREQUAL "" AND VR_GIT)
  execute_process(COMMAND ${VR_GIT} -C ${VR_SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${VR_SOURCE_DIR}" source)
    if(top STREQUAL source)
      execute_process(COMMAND ${VR_GIT} -C ${VR_SOURCE_DIR} rev-parse HEAD
        OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
      if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
        set(sha "${head}")
      endif()
    endif()
  endif()
endif()

file(SHA256 ${CMAKE_SCRIPT_MODE_FILE} script_hash)
set(signature "// inputs: version=${version} sha=${sha} script=${script_hash}")
if(EXISTS ${VR_OUTPUT})
  file(STRINGS ${VR_OUTPUT} old LIMIT_COUNT 2)
  list(LENGTH old old_count)
  if(old_count EQUAL 2)
    list(GET old 1 old_signature)
    if(old_signature STREQUAL signature)
      return()
    endif()
  endif()
endif()

# RFC 1123 with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700".
set(compiled "")
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND date -R OUTPUT_VARIABLE compiled
    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT compiled MATCHES
     "^[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] [0-9][0-9][0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9][0-9][0-9][0-9]$")
    set(compiled "")
  endif()
endif()
if(compiled STREQUAL "")
  string(TIMESTAMP compiled "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()

set(product "QUINDLE File System Query Plug-in")
set(record "{}")
string(JSON record SET "${record}" FixedFileInfo "{}")
foreach(kind FileVersion ProductVersion)
  string(JSON record SET "${record}" FixedFileInfo ${kind}
    "{\"Major\":${VR_MAJOR},\"Minor\":${VR_MINOR},\"Patch\":${VR_PATCH},\"Build\":${VR_BUILD}}")
endforeach()
string(JSON record SET "${record}" FixedFileInfo FileType "\"Application\"")
string(JSON record SET "${record}" StringFileInfo "{}")
foreach(pair
    "FileDescription=Reports file-system path metadata to the remote-management agent"
    "LegalCopyright=Copyright (c) 2026 The QUINDLE Authors"
    "OriginalFilename=quindle"
    "ProductVersion=${version}"
    "ProductName=${product}")
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} key)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${pair}" ${eq} -1 value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(JSON record SET "${record}" StringFileInfo ${key} "\"${value}\"")
endforeach()
string(JSON record SET "${record}" VarFileInfo "{\"Translation\":{\"LangID\":\"0409\"}}")

foreach(text record compiled sha)
  string(FIND "${${text}}" ")record\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "build record text '${text}' cannot be embedded")
  endif()
endforeach()

get_filename_component(dir ${VR_OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(WRITE ${VR_OUTPUT}.tmp "// Generated by cmake/VersionRecord.cmake at build time; do not edit.
${signature}
#pragma once

namespace quindle::app::build {

// The embedded version record.
inline constexpr char kVersionRecord[] = R\"record(${record})record\";
// When this header was generated, RFC 1123 with a numeric zone.
inline constexpr char kCompiledOn[] = R\"record(${compiled})record\";
// The commit the build was made from; empty when unknown.
inline constexpr char kBuildSHA[] = R\"record(${sha})record\";

}  // namespace quindle::app::build
")
file(RENAME ${VR_OUTPUT}.tmp ${VR_OUTPUT})
