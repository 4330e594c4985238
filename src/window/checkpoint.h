// A chain's saved state: every window's items, queued items, aggregate (the
// manager's tally inside it) and cascade state, root first, in the byte
// order of aggregation/saved_state.h. The layout is in docs/sdk.md ("Chain
// checkpoints"); what the operations answer, in tdd/checkpoint.h.
#ifndef TDD_SRC_WINDOW_CHECKPOINT_H_
#define TDD_SRC_WINDOW_CHECKPOINT_H_

#include <cstddef>
#include <cstdint>

class CTDDWnd;

namespace tdd {

// The first bytes of every saved state, and the layout's version: 2 since
// the sum tallies' bands moved (set_tallies.h), so that a state of version
// 1, whose sums lie in other bands, is refused.
inline constexpr unsigned char kStateMagic[4] = {'T', 'D', 'D', 'S'};
inline constexpr std::uint32_t kStateVersion = 2;
// What closes a saved state: the check of every byte before it.
inline constexpr std::size_t kStateCheckBytes = 8;

// The check of data[0, size): multiply-xor steps over the bytes read as
// little-endian words, dealt to four lanes in turn and folded into one.
// Every step is one-to-one in the running value and in the word, so any
// change within one word always changes the check.
std::uint64_t StateCheck(const unsigned char* data, std::size_t size);

// Reads and fills the windows' fields for ChainCheckpoint.
class ChainState;

// YKTDDCheckpoint's operations on the chain whose root is root.
class ChainCheckpoint {
 public:
  static int StateSize(CTDDWnd& root, std::uint64_t* size);
  static int Save(CTDDWnd& root, unsigned char* buffer, std::uint64_t capacity,
                  std::uint64_t* written);
  static int Restore(CTDDWnd& root, const unsigned char* data, std::uint64_t size);
};

}  // namespace tdd

#endif  // TDD_SRC_WINDOW_CHECKPOINT_H_
