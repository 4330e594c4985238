// A program that links the TDD module directly, with the flags pkg-config
// gives: it derives a payload of its own from the exported counting base and
// checks that the module reports its instances to the application's counter.
#include <cstdio>
#include <cstring>

#include "tdd/tdd.h"

namespace {

// Counts births and deaths of instances named "Reading".
class Counter final : public HostApplication, public ARefCountMan {
 public:
  int IncrementCount(int, const char* name) override {
    if (std::strcmp(name, "Reading") == 0) ++born;
    return 0;
  }
  int DecrementCount(int, const char* name) override {
    if (std::strcmp(name, "Reading") == 0) ++ended;
    return 0;
  }
  int born = 0;
  int ended = 0;
};

class Reading final : public RefCount {
 public:
  Reading() : RefCount("Reading") {}
};

}  // namespace

int main() {
  Counter counter;
  TDDSetApplication(&counter);
  {
    Reading first;
    Reading copy(first);
  }
  TDDSetApplication(nullptr);
  const int load = LoadApp(nullptr);
  std::printf("Reading: %d made, %d ended; LoadApp(null) answered %d\n", counter.born,
              counter.ended, load);
  const bool ok = counter.born == 2 && counter.ended == 2 && load == kTddNotDone;
  std::printf("%s\n", ok ? "linked through pkg-config: ok" : "linked through pkg-config: FAILED");
  return ok ? 0 : 1;
}
