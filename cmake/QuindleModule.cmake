# quindle_module(<target>
#   [SOURCES src...]      library sources; none gives a header-only module
#   [DEPS target...]      what the library links against (public)
#   [TESTS file...]       GoogleTest sources, built into <target>_test
#   [TEST_DEPS target...] extra libraries for the tests
#   [BENCHES file...]     Google Benchmark sources, built into <target>_bench)
#
# The target name is the folder path with "/" turned into "_", for example
# platform_io or common_runtime_logger. Includes are written from the project
# root: #include "platform/io/io.h".
function(quindle_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;TESTS;TEST_DEPS;BENCHES" ${ARGN})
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
    add_executable(${name}_test ${M_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # A test that hangs fails on its own after ten minutes, under any
    # sanitizer on a loaded machine far beyond the slowest, instead of
    # holding up the whole run.
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES TIMEOUT 600)
  endif()
  if(M_BENCHES AND QUINDLE_BENCHMARKS)
    add_executable(${name}_bench ${M_BENCHES})
    target_link_libraries(${name}_bench PRIVATE ${name} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
