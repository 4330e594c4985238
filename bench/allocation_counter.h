// Counts the program's heap allocations while counting is on. Linking
// allocation_counter.cc replaces the global operator new and delete, also
// for the module, whose calls bind to the program's definitions.
// Single-threaded use only.
#ifndef TDD_BENCH_ALLOCATION_COUNTER_H_
#define TDD_BENCH_ALLOCATION_COUNTER_H_

#include <cstdint>

namespace tdd::bench {

struct AllocationCount {
  std::int64_t calls = 0;
  std::int64_t bytes = 0;
};

void StartCountingAllocations();
// Stops counting; answers what was allocated since the start.
AllocationCount StopCountingAllocations();

}  // namespace tdd::bench

#endif  // TDD_BENCH_ALLOCATION_COUNTER_H_
