# The test binaries' common headers, compiled once per binary: GoogleTest and
# GoogleMock take most of each test file's compile time otherwise.
# TDD_PRECOMPILE_TEST_HEADERS=OFF compiles every file on its own again.
option(TDD_PRECOMPILE_TEST_HEADERS "Precompile the test binaries' common headers" ON)

# g++ 12 inlines std::string's code differently after a precompiled header
# and then reports bogus overflows inside it at -O2 and above (array-bounds,
# stringop-overflow, as with the restrict warnings the top level turns off):
# such builds compile every test file on its own rather than lose the
# warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13
   AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  set(TDD_PRECOMPILE_TEST_HEADERS OFF)
endif()

function(tdd_precompile_test_headers target)
  if(TDD_PRECOMPILE_TEST_HEADERS)
    target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
endfunction()
