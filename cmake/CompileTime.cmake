# What a build spends its time on, where nothing is lost by spending less:
# in a test program, the test files themselves.
#
# Test programs' own files are compiled at -O1: the code under test comes
# from the libraries, built as the build type says, and a test file's many
# expanded assertions cost more to optimise than they ever run.
#
# Precompiled headers for the test programs: the standard library's and
# GoogleTest's headers are parsed once per program instead of once per
# file, most of a test file's compile time. (Not for the libraries: there
# GCC 12 then reports its std::string -Warray-bounds false positives, which
# it keeps quiet inside system headers.) Off by default under a compiler
# launcher: ccache caches whole files and passes precompiled headers
# through uncached.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(tovara_pch_default OFF)
else()
  set(tovara_pch_default ON)
endif()
option(TOVARA_PCH "Precompile the standard and GoogleTest headers of each test program" ${tovara_pch_default})

set(TOVARA_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstdlib> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <system_error> <thread> <unordered_map> <utility> <variant> <vector>)
set(TOVARA_PCH_TEST <gmock/gmock.h> <gtest/gtest.h>)

# Every target below `dir`.
function(tovara_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tovara_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(tovara_compile_time_settings)
  tovara_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(libs ${t} LINK_LIBRARIES)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT libs OR NOT "GTest::gtest" IN_LIST libs)
      continue()
    endif()
    target_compile_options(${t} PRIVATE -O1)
    # For a program of one or two files a precompiled header only adds a compile.
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs INCLUDE REGEX "\\.cc$")
    list(LENGTH srcs n)
    if(TOVARA_PCH AND n GREATER 2)
      target_precompile_headers(${t} PRIVATE ${TOVARA_PCH_STD} ${TOVARA_PCH_TEST})
      # GCC 12 forgets, inside a precompiled header, that the standard
      # headers are the system's, and reports from them the std::string
      # -Warray-bounds and -Wstringop-overflow false positives it otherwise
      # keeps quiet (a string built with operator+ in a test file); the
      # libraries, compiled without one, keep both warnings.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${t} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
      endif()
    endif()
  endforeach()
endfunction()
