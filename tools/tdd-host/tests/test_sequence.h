// A fixed sequence of 64-bit words for tests that generate their cases:
// xorshift64 from one seed, so every run and every build sees the same
// inputs.
#ifndef TDD_HOST_TESTS_TEST_SEQUENCE_H_
#define TDD_HOST_TESTS_TEST_SEQUENCE_H_

#include <cstdint>

namespace tdd::host {

class TestSequence {
 public:
  std::uint64_t operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }

 private:
  std::uint64_t state_ = 88172645463325252ULL;
};

}  // namespace tdd::host

#endif  // TDD_HOST_TESTS_TEST_SEQUENCE_H_
