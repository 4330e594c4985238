// One item in a saved state: its time, its element count, its set flags as
// bits and its values, in the byte order of saved_state.h.
#ifndef TDD_SRC_AGGREGATION_ITEM_CODEC_H_
#define TDD_SRC_AGGREGATION_ITEM_CODEC_H_

#include <cstddef>

#include "aggregation/saved_state.h"
#include "item/ctdd.h"

namespace tdd {

// The fewest bytes an item takes: its time and its element count.
inline constexpr std::size_t kMinItemBytes = 12;

// Appends item (any implementation) to out.
void WriteItem(ATDD* item, StateWriter& out);

// The module's own item made from what WriteItem wrote, owned by the caller.
// Null when the bytes are not an item (in is then failed) or when the memory
// cannot be obtained (in is not failed). Allocates no more than the element
// count that the bytes left can hold.
CTDD* ReadItem(StateReader& in);

}  // namespace tdd

#endif  // TDD_SRC_AGGREGATION_ITEM_CODEC_H_
