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
#       dropped, relative relocations packed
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
  # The relative relocations of a position-independent program are applied
  # at every start; packed, that is a few hundred words instead of a table.
  if(QUINDLE_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
endfunction()
