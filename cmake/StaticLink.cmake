# A lean process start. The program lives for one request, and with shared
# libraries most of that life went to the dynamic loader: mapping libstdc++,
# RE2, libdw, libelf, zlib, lzma, bz2 and the C library, looking up and
# relocating their symbols, and faulting in pages of each. The shipped
# executable is therefore one static position-independent program (Debian
# ships every archive in the -dev packages): no loader, no symbol lookup, the
# few relative relocations packed, and only the code it runs paged in.
#
# The C library is linked statically too. The program uses none of the parts
# that load shared objects at run time (name service lookups, iconv
# conversions); the one reference the linker warns of, libdw's dlopen of the
# debuginfod client, is reached only through the standard debug-information
# finders, which the call-stack lookup does not use.
#
#   quindle_static_archives(<prefix>...)   before the modules: points each
#       pkg-config target PkgConfig::<prefix> at the static archives of the
#       module and of what it pulls in (pkg-config --static)
#   quindle_lean_start(<target>)           on the shipped executable: linked
#       statically as a position-independent executable, unused sections
#       dropped, the code a request runs laid out side by side (with lld),
#       relative relocations packed
#   quindle_static_zlib()                  the same for ZLIB::ZLIB of
#       find_package(ZLIB)

option(QUINDLE_STATIC_LINK "Link third-party libraries and the C++ runtime from their static archives" ON)

include(CheckLinkerFlag)

function(quindle_static_archives)
  if(NOT QUINDLE_STATIC_LINK)
    return()
  endif()
  foreach(prefix IN LISTS ARGN)
    set(archives "")
    # In the order pkg-config gives, users before what they use; a name may
    # come twice, which the linker takes as it comes.
    foreach(name IN LISTS ${prefix}_STATIC_LIBRARIES)
      if(name MATCHES "^(c|m|dl|rt|pthread)$")
        continue()  # parts of the C library, which the compiler driver links
      endif()
      find_library(QUINDLE_ARCHIVE_${name} NAMES lib${name}.a HINTS ${${prefix}_STATIC_LIBRARY_DIRS})
      if(NOT QUINDLE_ARCHIVE_${name})
        message(FATAL_ERROR "lib${name}.a (needed by ${prefix}) was not found; "
                            "run scripts/install-deps or configure with -DQUINDLE_STATIC_LINK=OFF")
      endif()
      list(APPEND archives ${QUINDLE_ARCHIVE_${name}})
    endforeach()
    list(APPEND archives Threads::Threads)
    set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES "${archives}")
  endforeach()
endfunction()

# Replaces whatever find_package(ZLIB) chose, a build directory's cached
# choice included.
function(quindle_static_zlib)
  if(NOT QUINDLE_STATIC_LINK)
    return()
  endif()
  find_library(QUINDLE_ARCHIVE_z NAMES libz.a)
  if(NOT QUINDLE_ARCHIVE_z)
    message(FATAL_ERROR "libz.a was not found; run scripts/install-deps or configure with -DQUINDLE_STATIC_LINK=OFF")
  endif()
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
    set_property(TARGET ZLIB::ZLIB PROPERTY ${property} ${QUINDLE_ARCHIVE_z})
  endforeach()
endfunction()

check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" QUINDLE_HAVE_PACKED_RELOCS)

# lld 15 and later (packed relocations); Debian names it by version.
find_program(QUINDLE_LLD NAMES ld.lld-19 ld.lld-18 ld.lld-17 ld.lld-16 ld.lld-15
             DOC "lld, which lays out the shipped executable's code in request order")
set(QUINDLE_STARTUP_ORDER ${PROJECT_SOURCE_DIR}/cmake/startup-order.txt)

# Links target with lld, the functions of cmake/startup-order.txt first.
function(quindle_link_in_request_order target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(${target} PRIVATE -fuse-ld=lld --ld-path=${QUINDLE_LLD})
  else()
    # GCC takes no path for the linker: it looks for ld.lld on its program
    # path, which -B extends.
    set(dir ${PROJECT_BINARY_DIR}/lld)
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${QUINDLE_LLD} ${dir}/ld.lld SYMBOLIC)
    target_link_options(${target} PRIVATE -B${dir}/ -fuse-ld=lld)
  endif()
  target_link_options(${target} PRIVATE "LINKER:--symbol-ordering-file=${QUINDLE_STARTUP_ORDER}"
                      "LINKER:--no-warn-symbol-ordering")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QUINDLE_STARTUP_ORDER})
endfunction()

function(quindle_lean_start target)
  if(NOT QUINDLE_STATIC_LINK)
    return()
  endif()
  # The sanitizer runtimes intercept the C library's and the C++ runtime's
  # entry points, which they can only do in a dynamically linked program.
  get_directory_property(link_options LINK_OPTIONS)
  if("${link_options};${CMAKE_EXE_LINKER_FLAGS};${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
    return()
  endif()
  # Position-independent, so the program keeps address-space layout
  # randomisation. (GCC 12 drops -static-pie when -static-libgcc or
  # -static-libstdc++ is also given: neither is needed here.)
  target_link_options(${target} PRIVATE -static-pie)
  # Every page of code the start touches is read in with its neighbours
  # (fault-around), so code nobody calls still costs resident memory when it
  # sits beside code that runs. Our objects have a section per function and
  # per datum; the linker drops those never referenced.
  target_link_options(${target} PRIVATE "LINKER:--gc-sections")
  # Code is paged in 64 KiB at a time (fault-around): with the functions a
  # request runs packed together, a request touches a third of the pages it
  # would touch with them spread over the program, and that was most of the
  # process's resident memory.
  if(QUINDLE_LLD)
    quindle_link_in_request_order(${target})
  else()
    message(STATUS "lld 15 or later not found: the program is linked without its start-up order")
  endif()
  # The relative relocations of a position-independent program are applied
  # at every start; packed, that is a few hundred words instead of a table.
  if(QUINDLE_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
