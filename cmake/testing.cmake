# How the test binaries' own files are compiled. The module and the host
# they test keep their build's flags whatever is chosen here.
#
# TDD_PRECOMPILE_TEST_HEADERS: GoogleTest and GoogleMock, which take most of
# each test file's compile time, are compiled once per binary.
# TDD_UNITY_TEST_BUILD compiles a binary's test files TDD_UNITY_TEST_BATCH at
# a time, as one source each: the code they share from GoogleTest and the
# module's headers is then compiled once a batch, not once a file. Names a
# test file keeps to itself therefore live in a namespace named after the
# file, where another file's could collide with them. Eight to a batch
# leaves a two-core machine several batches to build side by side.
# TDD_OPTIMIZE_TEST_CODE=OFF compiles the test files without optimisation:
# they only drive the code under test, and an optimiser spends most of a
# test build's time on them (the ci preset turns it off).
option(TDD_PRECOMPILE_TEST_HEADERS "Precompile the test binaries' common headers" ON)
option(TDD_UNITY_TEST_BUILD "Compile the test binaries' files in batches" ON)
set(TDD_UNITY_TEST_BATCH 8 CACHE STRING "Test files compiled together in one batch")
option(TDD_OPTIMIZE_TEST_CODE "Compile the test files with the build type's optimisation" ON)

# g++ 12 inlines std::string's code differently after a precompiled header
# and then reports bogus overflows inside it at -O2 and above (array-bounds,
# stringop-overflow, as with the restrict warnings the top level turns off):
# such builds compile every optimised test file on its own rather than lose
# the warnings.
if(TDD_OPTIMIZE_TEST_CODE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(TDD_PRECOMPILE_TEST_HEADERS OFF)
endif()

function(tdd_test_code target)
  if(TDD_UNITY_TEST_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${TDD_UNITY_TEST_BATCH})
  endif()
  if(TDD_PRECOMPILE_TEST_HEADERS)
    target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  if(NOT TDD_OPTIMIZE_TEST_CODE AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()
