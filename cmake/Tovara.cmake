include(GoogleTest)

# tovara_module(NAME DEPS a b ... TEST_DEPS c d ...)
# One static library per folder from its *.cc files; the *_test.cc files
# beside them form one GoogleTest executable, NAME_tests; *_fuzz.cc files are
# libFuzzer targets built only with TOVARA_FUZZ (all of them: the target
# "fuzzers"); a fuzz target's seed corpus is testdata/fuzz/<target>/ beside it.
# The tests carry the CTest label NAME (ctest -L '^NAME$', scripts/test-one).
function(tovara_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cc$")
  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")

  set(lib tovara_${name})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC ${M_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE ${M_DEPS})
  endif()

  if(tests)
    # With the program's start-up: SIGPIPE ignored (platform/broken_pipe.h).
    add_executable(${name}_tests ${tests} ${PROJECT_SOURCE_DIR}/tests/support/broken_pipe_at_start.cc)
    target_link_libraries(${name}_tests PRIVATE ${lib} ${M_TEST_DEPS}
      $<TARGET_NAME_IF_EXISTS:tovara_testsupport> GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      TOVARA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TOVARA_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${name})
  endif()

  tovara_fuzz_targets(${lib} ${fuzzers})
endfunction()

# tovara_fuzz_targets(LIB file_fuzz.cc ...)
# With TOVARA_FUZZ, one libFuzzer target per file, linked with LIB, all of
# them under the target "fuzzers" (scripts/test runs each on its seeds).
function(tovara_fuzz_targets lib)
  if(NOT TOVARA_FUZZ)
    return()
  endif()
  foreach(f ${ARGN})
    get_filename_component(fname ${f} NAME_WE)
    add_executable(${fname} ${f})
    target_compile_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${fname} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${fname} PRIVATE ${lib})
    if(NOT TARGET fuzzers)
      add_custom_target(fuzzers)
    endif()
    add_dependencies(fuzzers ${fname})
  endforeach()
endfunction()
