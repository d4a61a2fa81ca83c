# quindle_module(<target>
#   [SOURCES src...]      library sources; none gives a header-only module
#   [DEPS target...]      what the library links against (public)
#   [TESTS file...]       GoogleTest sources, built into <target>_test
#   [SLOW_TESTS file...]  GoogleTest sources of tests that take long (deep
#                         trees, random trees, process limits), built into
#                         <target>_slow_test
#   [TEST_DEPS target...] extra libraries for the tests (both programs)
#   [BENCHES file...]     Google Benchmark sources, built into <target>_bench)
#
# The target name is the folder path with "/" turned into "_", for example
# platform_io or common_runtime_logger. Includes are written from the project
# root: #include "platform/io/io.h".
#
# Every test of <target>_test carries the ctest label "unit", every test of
# <target>_slow_test the label "slow" (one label each: gtest_discover_tests
# takes no list for a property). `ctest -L unit` runs the quick ones, which
# the target unit_tests builds, and nothing else (scripts/test --quick);
# `ctest -LE slow` leaves out every slow test, the modules' and the
# whole-program ones (tests/CMakeLists.txt).
if(QUINDLE_TESTS)
  add_custom_target(unit_tests)
endif()

function(quindle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;SLOW_TESTS;TEST_DEPS;BENCHES" ${ARGN})
  if(M_SOURCES)
    add_library(${name} STATIC ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(M_TESTS AND QUINDLE_TESTS)
    quindle_test_program(${name} ${name}_test unit SOURCES ${M_TESTS} DEPS ${M_TEST_DEPS})
    add_dependencies(unit_tests ${name}_test)
  endif()
  if(M_SLOW_TESTS AND QUINDLE_TESTS)
    quindle_test_program(${name} ${name}_slow_test slow SOURCES ${M_SLOW_TESTS} DEPS ${M_TEST_DEPS})
  endif()
  if(M_BENCHES AND QUINDLE_BENCHMARKS)
    add_executable(${name}_bench ${M_BENCHES})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# quindle_test_program(<module> <program> <label> SOURCES file... [DEPS target...]):
# the test program of a module, its tests discovered under one ctest label.
function(quindle_test_program name program label)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${program} ${T_SOURCES})
  target_link_libraries(${program} PRIVATE ${name} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # A test that hangs fails on its own after ten minutes, under any
  # sanitizer on a loaded machine far beyond the slowest, instead of
  # holding up the whole run.
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES TIMEOUT 600 LABELS ${label})
endfunction()

