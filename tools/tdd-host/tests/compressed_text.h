// Compressed copies of a text, made with the libraries the host decodes
// with, so that the tests need no compressing program.
#ifndef TDD_HOST_TESTS_COMPRESSED_TEXT_H_
#define TDD_HOST_TESTS_COMPRESSED_TEXT_H_

#include <string>

namespace tdd::host::testing {

// One gzip member of /*in*/ text.
std::string Gzip(const std::string& text);
// One zstd frame of /*in*/ text.
std::string Zstd(const std::string& text);

}  // namespace tdd::host::testing

#endif  // TDD_HOST_TESTS_COMPRESSED_TEXT_H_
