// Turns bytes into a sequence of calls on up to three windows of the module,
// chained in any way, and on loose items: CreateWindow with any width and
// period, CreateTDD, SetValue, SetTime, Clone and CopyFrom, Add with any
// times (not a number, infinities, negatives, out of order, huge), Lock and
// Unlock, every query with any selector, hint and null outputs, AttachChild
// with any pair, Release in any order, and a host that stops offering its
// notifier source or its notifiers. After every call the answer, the
// notifications and every window's queries are checked against the model,
// and the instances alive against what the model holds; at the end every
// window and item is released and the instance counter must balance.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "check.h"
#include "support/fake_host.h"
#include "support/instance_counter.h"
#include "support/test_items.h"
#include "support/window_model.h"
#include "tdd/tdd.h"

namespace tdd::fuzz {
namespace {

using testing::ModelItem;
using testing::ModelWindow;

// Shared by all sessions in the process: RecordStep appends, Fail prints, and each Session clears
// it when it starts.
std::vector<std::string> steps;

// Records one step, printf-style.
[[gnu::format(printf, 1, 2)]] void Step(const char* format, ...) {
  // Longer text is cut to 199 characters and a terminator, which shortens the report but not the
  // call it describes.
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  RecordStep(text);
}

// Compares the bit patterns, so a NaN matches the same NaN and -0.0 differs from 0.0. With == the
// first would fail and the second would pass.
bool SameBits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// An item the driver holds, with what it must answer.
struct LooseItem {
  ATDD* item = nullptr;
  bool test_double = false;
  // Of a module item: count elements in use out of length made, time, values, set flags.
  int length = 0;
  // Never above length. Copying a one-element item into one made with four leaves count 1 and
  // length 4, so a later copy may fill up to four again.
  int count = 0;
  double time = 0;
  std::vector<double> values;
  std::vector<bool> set;

  double Value0() const { return count > 0 ? values[0] : 0.0; }
  // The downcast is valid only because test_double is set for nothing but a TestItem; the short
  // circuit keeps module items away from it.
  bool Clonable() const {
    return !test_double || !static_cast<testing::TestItem*>(item)->clone_gives_null;
  }
};

constexpr int kWindowSlots = 3;
constexpr int kItemSlots = 6;
// Bounds on one input, so that every input runs in milliseconds.
constexpr int kMaxCalls = 600;
// Tested between calls only, so a burst may overshoot: 2999 adds followed by a burst of 48 ends at
// 3047.
constexpr int kMaxAdds = 3000;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Includes both sides of the int limits and the region where doubles stop holding every integer.
// Above 2^53 neighbours are 2 apart, which is why the entry after 2^53 is larger by 2.
constexpr double kSpecialTimes[] = {
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    kInf,
    -kInf,
    -0.0,
    -1.0,  // what the cascade's grid holds until it is aligned
    0.5,
    -0.5,
    std::numeric_limits<double>::max(),
    std::numeric_limits<double>::lowest(),
    std::numeric_limits<double>::denorm_min(),
    1e300,
    -1e300,
    2147483647.0,
    2147483648.0,
    -2147483648.0,
    -2147483649.0,
    4503599627370496.0,  // 2^52
    9007199254740992.0,  // 2^53
    9007199254740994.0,
    9223372036854775808.0,  // 2^63
    -9223372036854775808.0,
};

constexpr int kSpecialSpans[] = {std::numeric_limits<int>::max(),
                                 std::numeric_limits<int>::min(),
                                 std::numeric_limits<int>::max() - 1,
                                 1 << 30,
                                 4096,
                                 4097,
                                 65536};

// Runs one input against the module and the model side by side. Each step draws its arguments,
// records itself, calls the module and passes the answer to the model; AfterCall then compares the
// two. A slot with a window also has its model at the same index, and methods skip slots that
// don't suit them, so any byte sequence is a valid run.
class Session {
 public:
  Session(const std::uint8_t* data, std::size_t size) : in_(data, size) {
    // The step list outlives a session, so without this a failure would also print the steps of
    // earlier inputs.
    ClearSteps();
    // By now all members are built, so the instance counter is already installed when the module
    // loads.
    FUZZ_CHECK(LoadApp(&host_) == kTddOk, "LoadApp");
    FUZZ_CHECK(host_.tdd_factory() != nullptr && host_.window_factory() != nullptr,
               "both factories registered");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    // Drawn first because the loop may use up the input. Afterwards an exhausted provider would
    // give the lowest value, 0, and the other release orders would hardly be reached.
    const int release_order = in_.ConsumeIntegralInRange<int>(0, 5);
    for (int calls = 0; in_.remaining_bytes() > 0 && calls < kMaxCalls && adds_ < kMaxAdds;
         ++calls) {
      Call();
      AfterCall();
    }
    ReleaseEverything(release_order);
  }

 private:
  // The weights lie in the number of cases: AddFresh has 4 to 8 and the default's 20 and 21, so 7
  // of 22 values add a new item.
  void Call() {
    switch (in_.ConsumeIntegralInRange<int>(0, 21)) {
      case 0:
      case 1:
        return CreateWindow();
      case 2:
        return MakeItem();
      case 3:
        return ChangeItem();
      case 4:
      case 5:
      case 6:
      case 7:
      case 8:
        return AddFresh();
      case 9:
        return AddLoose();
      case 10:
        return AddBurst();
      case 11:
        return Lock();
      case 12:
        return Unlock();
      case 13:
        return Query();
      case 14:
        return Find();
      case 15:
      case 16:
        return Attach();
      case 17:
        return ReleaseWindow();
      case 18:
        return SwitchHost();
      case 19:
        return ReplaceChild();
      default:
        return AddFresh();
    }
  }

  // --- inputs --------------------------------------------------------------

  double Advance(double by) {
    // The result is returned even when it overflows to infinity, but the clock keeps its last
    // finite value, so later relative times still make sense.
    const double t = clock_ + by;
    if (std::isfinite(t)) clock_ = t;
    return t;
  }

  // Mostly a few units after the previous time, sometimes far off.
  double Time() {
    // Values 12 to 15 fall to the default and repeat the current clock, which gives items with
    // equal times.
    switch (in_.ConsumeIntegralInRange<int>(0, 15)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        return Advance(in_.ConsumeIntegralInRange<int>(0, 12));
      case 5:
        return Advance(-in_.ConsumeIntegralInRange<int>(1, 24));
      case 6:
        return Advance(10.0 * in_.ConsumeIntegralInRange<int>(1, 8));
      case 7:
        return Advance(in_.ConsumeIntegralInRange<int>(0, 255) / 16.0);
      case 8:
        // Steps from 2^8 to 2^70. Near 2^70 doubles are 2^18 apart, so the small advances of the
        // other cases leave the clock where it is.
        return Advance(std::ldexp(1.0, in_.ConsumeIntegralInRange<int>(8, 70)));
      case 9: {
        // An absolute time near zero, which brings the clock back after a far jump.
        const double t = in_.ConsumeIntegralInRange<int>(-100, 100);
        clock_ = t;
        return t;
      }
      case 10: {
        const double t =
            kSpecialTimes[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecialTimes) - 1)];
        if (std::isfinite(t)) clock_ = t;
        return t;
      }
      case 11: {
        // Any 64-bit pattern, so NaNs with unusual payloads and subnormal numbers can come up as
        // well.
        const double t = std::bit_cast<double>(in_.ConsumeIntegral<std::uint64_t>());
        if (std::isfinite(t)) clock_ = t;
        return t;
      }
      default:
        return clock_;
    }
  }

  // Element values: quarters within +-32, and now and then larger ones.
  double Value() {
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
      return in_.ConsumeIntegralInRange<int>(-1000000, 1000000) / 1000.0;
    }
    // From -32 to 31.75 in quarters, which binary floating point holds exactly. The tolerance
    // given to model_ counts on the bounds of this method, so widening them means looking at that
    // too.
    return in_.ConsumeIntegralInRange<int>(-128, 127) / 4.0;
  }

  // Mixes small and round spans that make working windows with zero, negative and extreme ones.
  // The last case borrows from an existing window.
  int Span() {
    switch (in_.ConsumeIntegralInRange<int>(0, 8)) {
      case 0:
      case 1:
      case 2:
        return in_.ConsumeIntegralInRange<int>(1, 12);
      case 3: {
        constexpr int kRound[] = {10, 20, 25, 30, 40, 50, 60, 100};
        return kRound[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kRound) - 1)];
      }
      case 4:
        return in_.ConsumeIntegralInRange<int>(-3, 0);
      case 5:
        return kSpecialSpans[in_.ConsumeIntegralInRange<std::size_t>(0,
                                                                     std::size(kSpecialSpans) - 1)];
      case 6:
        return in_.ConsumeIntegral<int>();
      case 7:
        return in_.ConsumeIntegralInRange<int>(13, 200);
      default:
        return RelatedSpan();
    }
  }

  // A span of a window that exists, so that windows fit together as chains
  // in each of the cascade's modes.
  int RelatedSpan() {
    const ModelWindow* other = models_[WindowSlot()].get();
    if (other == nullptr) return in_.ConsumeIntegralInRange<int>(1, 12);
    // Widened to 64 bits because spans may be near the int limits. A period of 2147483647 doubles
    // to 4294967294, which the clamp at the end brings back to 2147483647.
    const std::int64_t width = other->width;
    const std::int64_t period = other->period;
    std::int64_t span;
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        span = width;
        break;
      case 1:
        span = period;
        break;
      case 2:
        // For a window of width 60 and period 10 the five choices are 60, 10, 30, 20 and 50.
        span = width / 2;
        break;
      case 3:
        span = period * 2;
        break;
      default:
        span = width - period;
        break;
    }
    return static_cast<int>(std::clamp<std::int64_t>(span, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
  }

  int WindowSlot() { return in_.ConsumeIntegralInRange<int>(0, kWindowSlots - 1); }
  int ItemSlot() { return in_.ConsumeIntegralInRange<int>(0, kItemSlots - 1); }

  // --- items ---------------------------------------------------------------

  // A new item of the module (count elements) or a test double of one element.
  LooseItem NewItem(int count, bool test_double, double time, double value) {
    LooseItem made;
    made.time = time;
    if (test_double) {
      // The test double has exactly one element whatever count says. Whether it can be cloned is
      // drawn here, so only this branch takes an extra value from the input.
      auto* item = new testing::TestItem(time, value, nullptr);
      item->clone_gives_null = in_.ConsumeBool();
      made.item = item;
      made.test_double = true;
      made.length = made.count = 1;
      made.values = {value};
      made.set = {true};
      return made;
    }
    made.item = host_.tdd_factory()->CreateTDD(count, time);
    // A negative count must be answered with null. The LooseItem returned then holds no item and a
    // count of 0, which AddFresh uses to pass null to Add.
    if (count < 0) {
      FUZZ_CHECK(made.item == nullptr, "CreateTDD with a negative count made an item");
      return made;
    }
    FUZZ_CHECK(made.item != nullptr, "CreateTDD(" + std::to_string(count) + ") answered null");
    made.length = made.count = count;
    made.values.assign(count, 0.0);
    made.set.assign(count, false);
    CheckItem(made);
    // Only element 0 is given a value; the others stay 0.0 with their set flag off, and later
    // checks expect that.
    if (count > 0) SetValue(made, 0, value);
    return made;
  }

  // Changes the item and its expected state together. Calling the item's SetValue alone would make
  // the next CheckItem fail.
  void SetValue(LooseItem& loose, int i, double value) {
    loose.item->SetValue(i, value);
    loose.values[i] = value;
    loose.set[i] = true;
  }

  void CheckItem(const LooseItem& loose) {
    ATDD* item = loose.item;
    FUZZ_CHECK(SameBits(item->GetTime(), loose.time), "item time");
    FUZZ_CHECK(item->GetCount() == loose.count, "item count " + std::to_string(item->GetCount()) +
                                                    ", not " + std::to_string(loose.count));
    for (int i = 0; i < loose.count; ++i) {
      FUZZ_CHECK(SameBits(item->GetValue(i), loose.values[i]), "item value " + std::to_string(i));
      FUZZ_CHECK(item->IsSet(i) == loose.set[i], "item set flag " + std::to_string(i));
      FUZZ_CHECK(item->MapIndex(i) == i, "MapIndex");
    }
  }

  // What the model is told of an item handed to Add.
  ModelItem Offer(const LooseItem& loose) {
    // Must be filled before Add, since the window may have dropped the item by the time Add
    // returns.
    ModelItem offered;
    offered.pointer = loose.item;
    offered.time = loose.time;
    offered.value = loose.Value0();
    offered.test_double = loose.test_double;
    offered.clonable = loose.Clonable();
    return offered;
  }

  void MakeItem() {
    const int slot = ItemSlot();
    // An occupied slot is left alone, because overwriting it would lose the only pointer for
    // releasing the item and the counter would not balance.
    if (items_[slot].item != nullptr) return;
    // Each draw is a statement of its own. As arguments of one call their order would be
    // unspecified, and the same input could mean different steps under another compiler.
    const bool test_double = in_.ConsumeIntegralInRange<int>(0, 5) == 0;
    const int count = in_.ConsumeIntegralInRange<int>(-1, 4);
    const double time = Time();
    const double value = Value();
    Step("item %d = %s(%d, %.17g) value %.17g", slot, test_double ? "TestItem" : "CreateTDD", count,
         time, value);
    items_[slot] = NewItem(count, test_double, time, value);
  }

  void ChangeItem() {
    const int slot = ItemSlot();
    LooseItem& loose = items_[slot];
    if (loose.item == nullptr) return;
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        if (loose.count == 0) return;
        const int i = in_.ConsumeIntegralInRange<int>(0, loose.count - 1);
        const double value = Value();
        Step("item %d SetValue(%d, %.17g)", slot, i, value);
        if (loose.test_double) {
          loose.item->SetValue(i, value);
          loose.values[0] = value;
        } else {
          SetValue(loose, i, value);
        }
        break;
      }
      case 1: {
        const double time = Time();
        Step("item %d SetTime(%.17g)", slot, time);
        loose.item->SetTime(time);
        loose.time = time;
        break;
      }
      case 2: {
        const int from = ItemSlot();
        if (items_[from].item == nullptr || from == slot) return;
        Step("item %d CopyFrom(item %d)", slot, from);
        const LooseItem& source = items_[from];
        loose.item->CopyFrom(*source.item);
        // The test double copies nothing; a module item takes what fits.
        if (!loose.test_double) {
          // A source with 4 elements copied into an item of length 2 gives count 2; a source with
          // 1 element gives count 1. Length stays as it was.
          const int n = std::min(source.count, loose.length);
          loose.count = n;
          loose.time = source.time;
          // Values are taken over but set is not: the expectation is that the target keeps its own
          // flags through CopyFrom.
          for (int i = 0; i < n; ++i) loose.values[i] = source.values[i];
        }
        break;
      }
      case 3: {
        const int into = ItemSlot();
        if (items_[into].item != nullptr) return;
        Step("item %d = item %d Clone()", into, slot);
        NotifyData* copy = loose.item->Clone();
        // A test double told not to clone must answer null, and the target slot then stays empty.
        if (loose.test_double && !loose.Clonable()) {
          FUZZ_CHECK(copy == nullptr, "the test double cloned");
          return;
        }
        FUZZ_CHECK(copy != nullptr, "Clone answered null");
        LooseItem clone = loose;
        // Clone returns the base type, so the cast is checked at run time before the copy is
        // stored as an item.
        clone.item = dynamic_cast<ATDD*>(copy);
        FUZZ_CHECK(clone.item != nullptr, "Clone of an item is no item");
        // A copy is made with as many elements as are in use.
        clone.length = clone.count;
        clone.values.resize(clone.count);
        clone.set.resize(clone.count);
        items_[into] = clone;
        CheckItem(items_[into]);
        return;
      }
      default:
        Step("item %d Release()", slot);
        FUZZ_CHECK(loose.item->Release() == kTddOk, "item Release");
        loose = LooseItem{};
        return;
    }
    // For a test double only the time is compared, because its CopyFrom leaves it unchanged and
    // its set flags are not modelled.
    if (loose.test_double) {
      FUZZ_CHECK(SameBits(loose.item->GetTime(), loose.time), "test double time");
    } else {
      CheckItem(loose);
    }
  }

  // --- windows -------------------------------------------------------------

  void CreateWindow() {
    const int slot = WindowSlot();
    if (windows_[slot] != nullptr) return;
    // Width is drawn before the call below, so that width and period take their input in a fixed
    // order.
    const int width = Span();
    CreateWindow(slot, width, Span());
  }

  void CreateWindow(int slot, int width, int period) {
    Step("window %d = CreateWindow(%d, %d)", slot, width, period);
    YKTDDWindow* made = host_.window_factory()->CreateWindow(width, period, nullptr);
    // The model is told of the answer even when it is null. The slot's window is then null too,
    // and a later step may try the slot again.
    models_[slot] = model_.Create(made, width, period);
    windows_[slot] = made;
  }

  void Add(int slot, ATDD* item, const ModelItem& offered, int count) {
    ++adds_;
    int answer;
    // Running out of memory is turned into an answer of its own, so the model can judge it like
    // any other result. Other exceptions are not caught.
    try {
      answer = windows_[slot]->Add(item);
    } catch (const std::bad_alloc&) {
      answer = testing::WindowModel::kThrewBadAlloc;
    }
    model_.Add(*models_[slot], item, offered, count, answer);
  }

  void AddFresh() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    int count = 1;
    bool test_double = false;
    // Values 4 to 11 keep the defaults, so two in three are plain one-element items. The rest vary
    // the element count, use a test double or pass null.
    switch (in_.ConsumeIntegralInRange<int>(0, 11)) {
      case 0:
        count = in_.ConsumeIntegralInRange<int>(2, 4);
        break;
      case 1:
        count = 0;  // fewer elements than the aggregate
        break;
      case 2:
        test_double = true;
        break;
      case 3:
        count = -1;  // no item: Add(null)
        break;
      default:
        break;
    }
    const double time = Time();
    const double value = Value();
    Step("window %d Add(%s(%d, %.17g) value %.17g)", slot, test_double ? "TestItem" : "CreateTDD",
         count, time, value);
    const LooseItem made = NewItem(count, test_double, time, value);
    Add(slot, made.item, Offer(made), made.count);
  }

  void AddLoose() {
    const int slot = WindowSlot();
    const int from = ItemSlot();
    if (windows_[slot] == nullptr || items_[from].item == nullptr) return;
    Step("window %d Add(item %d)", slot, from);
    // The entry is copied and its slot emptied before Add. From then on the driver neither touches
    // nor releases the item, and CountLive must account for it if a window kept it.
    const LooseItem given = items_[from];
    items_[from] = LooseItem{};
    Add(slot, given.item, Offer(given), given.count);
  }

  // Enough items at one step apart to reach the growth of the sequences.
  void AddBurst() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    const int n = in_.ConsumeIntegralInRange<int>(1, 48);
    // Step 0 gives the whole burst one time, and -1 makes every item older than the one before.
    constexpr double kSteps[] = {1, 2, 5, 10, 0.5, 0, 25, -1};
    const double step = kSteps[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kSteps) - 1)];
    const int seed = in_.ConsumeIntegralInRange<int>(1, 13);
    Step("window %d Add %d items from %.17g by %g", slot, n, clock_, step);
    for (int k = 0; k < n; ++k) {
      const double time = Advance(step);
      // Values repeat with a cycle of 29 and stay within +-3.5. With seed 5, k = 0 gives -3.5 and
      // k = 1 gives (5 - 14) / 4 = -2.25.
      const LooseItem made = NewItem(1, false, time, ((k * seed) % 29 - 14) / 4.0);
      Add(slot, made.item, Offer(made), made.count);
    }
  }

  void Lock() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    Step("window %d Lock()", slot);
    // The argument is evaluated first, so the module has already acted when the model hears its
    // answer. The same holds for Unlock and AttachChild.
    model_.Lock(*models_[slot], windows_[slot]->Lock());
  }

  void Unlock() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    Step("window %d Unlock()", slot);
    model_.Unlock(*models_[slot], windows_[slot]->Unlock());
  }

  void Attach() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    // 0 to 2 name a window slot, which may be empty or the parent itself; 3 is the foreign window
    // and 4 is null. For the last two and for an empty slot the model gets a null candidate.
    const int pick = in_.ConsumeIntegralInRange<int>(0, kWindowSlots + 1);
    YKTDDWindow* candidate = nullptr;
    ModelWindow* candidate_model = nullptr;
    if (pick < kWindowSlots) {
      candidate = windows_[pick];
      candidate_model = models_[pick].get();
    } else if (pick == kWindowSlots) {
      candidate = &foreign_;
    }
    Step("window %d AttachChild(%s %d)", slot,
         pick < kWindowSlots    ? "window"
         : pick == kWindowSlots ? "foreign"
                                : "null",
         pick);
    model_.AttachChild(*models_[slot], candidate_model, windows_[slot]->AttachChild(candidate));
  }

  // Releases a window's child and attaches a new one in its place: one
  // parent then serves children of other modes in turn, on the same grid.
  void ReplaceChild() {
    const int slot = WindowSlot();
    if (windows_[slot] == nullptr) return;
    const ModelWindow& parent = *models_[slot];
    int child_slot = 0;
    // Finds the child by comparing model pointers. Without a child no slot matches, the index
    // reaches 3 and the step is dropped.
    while (child_slot < kWindowSlots &&
           (parent.child == nullptr || models_[child_slot].get() != parent.child)) {
      ++child_slot;
    }
    if (child_slot == kWindowSlots) return;
    int period;
    switch (in_.ConsumeIntegralInRange<int>(0, 2)) {
      case 0:
        period = parent.period;
        break;
      case 1:
        period = parent.width;
        break;
      default:
        period = in_.ConsumeIntegralInRange<int>(1, std::min(parent.width, 64));
        break;
    }
    const int width = Span();
    // The slot must be empty before it is filled again. If the new window is refused, the parent
    // is left without a child and the step ends.
    ReleaseWindow(child_slot);
    CreateWindow(child_slot, width, period);
    if (windows_[child_slot] == nullptr) return;
    Step("window %d AttachChild(window %d)", slot, child_slot);
    model_.AttachChild(*models_[slot], models_[child_slot].get(),
                       windows_[slot]->AttachChild(windows_[child_slot]));
  }

  void ReleaseWindow(int slot) {
    Step("window %d Release()", slot);
    // The window goes first, then the model is told, and only then is its entry destroyed, since
    // Release still needs it.
    FUZZ_CHECK(windows_[slot]->Release() == kTddOk, "window Release");
    model_.Release(*models_[slot]);
    windows_[slot] = nullptr;
    models_[slot].reset();
  }

  void ReleaseWindow() {
    const int slot = WindowSlot();
    if (windows_[slot] != nullptr) ReleaseWindow(slot);
  }

  void SwitchHost() {
    const bool source = in_.ConsumeBool();
    const bool on = in_.ConsumeBool();
    Step("host %s %s", source ? "notifier source" : "notifiers", on ? "on" : "off");
    if (source) {
      host_.has_notify_factory = on;
    } else {
      // Inverted because the host's flag says that the source answers null, while on means that
      // notifiers are made.
      host_.notifier_source_gives_null = !on;
    }
  }

  // --- queries -------------------------------------------------------------

  void Query() {
    const int slot = WindowSlot();
    YKTDDWindow* window = windows_[slot];
    if (window == nullptr) return;
    const ModelWindow& model = *models_[slot];
    // Placed in the output beforehand, so that a failing GetInfo which writes to it anyway is
    // noticed.
    constexpr double kUntouched = -777.25;
    switch (in_.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        const int what =
            in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int>(-2, 6) : in_.ConsumeIntegral<int>();
        const bool null_out = in_.ConsumeIntegralInRange<int>(0, 3) == 0;
        Step("window %d GetInfo(%d, %s)", slot, what, null_out ? "null" : "out");
        double out = kUntouched;
        const int answer = window->GetInfo(what, null_out ? nullptr : &out);
        // Once the model reports itself lost, its items can't be used to predict an answer, so the
        // result is not judged.
        if (model_.lost()) return;
        int expected = kTddOk;
        // The null output is tested first and wins over a bad selector: an unknown selector with
        // null expects kTddNotDone, and with an output kTddNotOffered.
        if (null_out) {
          expected = kTddNotDone;
        } else if (what < kInfoNewestTime || what > kInfoAggregateCount) {
          expected = kTddNotOffered;
        } else if ((what == kInfoNewestTime || what == kInfoOldestTime) && model.items.empty()) {
          expected = kTddNotDone;
        }
        FUZZ_CHECK(answer == expected, "GetInfo answered " + std::to_string(answer));
        if (answer != kTddOk) FUZZ_CHECK(SameBits(out, kUntouched), "GetInfo wrote on failure");
        return;
      }
      case 1: {
        const bool null_first = in_.ConsumeBool();
        Step("window %d GetAggregate with a null %s", slot, null_first ? "item" : "count");
        ATDD* aggregate = nullptr;
        int count = -5;
        const int answer = null_first ? window->GetAggregate(nullptr, &count)
                                      : window->GetAggregate(&aggregate, nullptr);
        // The output that was given must keep its starting value: null for the item, -5 for the
        // count.
        FUZZ_CHECK(answer == kTddNotDone && aggregate == nullptr && count == -5,
                   "GetAggregate with a null output");
        return;
      }
      case 2: {
        const bool constant = in_.ConsumeBool();
        const bool null_first = in_.ConsumeBool();
        Step("window %d Get%sItemRange with a null %s", slot, constant ? "Const" : "",
             null_first ? "first" : "end");
        ItemPosition position{nullptr, 7, 7};
        // A pointer to member lets both range functions share the same calls and check.
        int (YKTDDWindow::*range)(ItemPosition*, ItemPosition*) =
            constant ? &YKTDDWindow::GetConstItemRange : &YKTDDWindow::GetItemRange;
        const int answer = null_first ? (window->*range)(nullptr, &position)
                                      : (window->*range)(&position, nullptr);
        FUZZ_CHECK(answer == kTddNotDone && position.mask == 7 && position.index == 7,
                   "item range with a null output");
        return;
      }
      case 3: {
        Step("window %d GetChild, GetNotifier, GetManagerKind with null outputs", slot);
        FUZZ_CHECK(window->GetChild(nullptr) == kTddNotDone, "GetChild(null)");
        FUZZ_CHECK(window->GetNotifier(nullptr) == kTddNotDone, "GetNotifier(null)");
        FUZZ_CHECK(window->GetManagerKind(nullptr) == kTddNotDone, "GetManagerKind(null)");
        return;
      }
      default: {
        const int id = in_.ConsumeBool() ? in_.ConsumeIntegral<int>()
                                         : in_.ConsumeIntegralInRange<int>(100, 340);
        Step("window %d GetInterface(%d)", slot, id);
        FUZZ_CHECK(window->GetInterface(id) == nullptr, "a window offers no interface");
        return;
      }
    }
  }

  void Find() {
    const int slot = WindowSlot();
    YKTDDWindow* window = windows_[slot];
    if (window == nullptr) return;
    ModelWindow& model = *models_[slot];
    const int n = static_cast<int>(model.items.size());
    double time;
    if (n > 0 && in_.ConsumeBool()) {
      // Offsets put the time exactly on an item, just beside it or one unit away, where a search
      // is most likely to be off by one.
      constexpr double kOffsets[] = {0, 0.5, -0.5, 0.999, -1, 1};
      time = model.items[in_.ConsumeIntegralInRange<int>(0, n - 1)].time +
             kOffsets[in_.ConsumeIntegralInRange<std::size_t>(0, std::size(kOffsets) - 1)];
    } else {
      // This draw also moves the clock, so a search can shift the times of items added later.
      time = Time();
    }
    // Half the hints lie from two below the first index to two past the item count; the others are
    // any int.
    const int hint =
        in_.ConsumeBool() ? in_.ConsumeIntegralInRange<int>(-2, n + 2) : in_.ConsumeIntegral<int>();
    const bool index_given = in_.ConsumeIntegralInRange<int>(0, 3) != 0;
    Step("window %d FindByTime(%.17g, %d, %s)", slot, time, hint, index_given ? "index" : "null");
    int index = -9;
    ATDD* found = window->FindByTime(time, hint, index_given ? &index : nullptr);
    if (!model_.lost()) model_.CheckFind(model, time, hint, found, index, index_given);
  }

  // --- checks --------------------------------------------------------------

  void AfterCall() {
    // Tested before the model, so host breaches are reported even when the model is lost. The
    // message is evaluated only on failure, so front() is never called on an empty list.
    FUZZ_CHECK(host_.breaches.empty(), host_.breaches.front());
    model_.FinishCall();
    if (model_.lost()) return;
    int module_items = 0;
    int test_doubles = 0;
    for (const LooseItem& loose : items_) {
      // Counts the items the driver holds itself; CountLive below adds those the model expects in
      // each window.
      if (loose.item != nullptr) ++(loose.test_double ? test_doubles : module_items);
    }
    for (int slot = 0; slot < kWindowSlots; ++slot) {
      if (windows_[slot] == nullptr) continue;
      model_.Check(*models_[slot]);
      model_.CountLive(*models_[slot], &module_items, &test_doubles);
    }
    // Must match exactly: more alive means a leak, fewer means an item was destroyed too early.
    // With two loose items and three in windows, 5 is expected.
    FUZZ_CHECK(counter_.Live("CTDD") == module_items, std::to_string(counter_.Live("CTDD")) +
                                                          " module items alive, not " +
                                                          std::to_string(module_items));
    FUZZ_CHECK(counter_.Live("TestItem") == test_doubles,
               std::to_string(counter_.Live("TestItem")) + " test items alive, not " +
                   std::to_string(test_doubles));
  }

  void ReleaseEverything(int order) {
    // All six permutations of the three slots, so parents go before children and children before
    // parents. AfterCall runs after each release to check the windows that remain.
    constexpr int kOrders[6][kWindowSlots] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2},
                                              {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (int slot : kOrders[order]) {
      if (windows_[slot] == nullptr) continue;
      ReleaseWindow(slot);
      AfterCall();
    }
    // Loose items belong to no window and are released last; both this and the window loop must
    // finish before the counter can balance.
    for (LooseItem& loose : items_) {
      if (loose.item != nullptr) loose.item->Release();
      loose = LooseItem{};
    }
    // Covers every name the counter has seen, not just the one whose number is printed.
    FUZZ_CHECK(counter_.Balanced(),
               "an instance leaked: " + std::to_string(counter_.Live("CTDD")) + " module items");
    FUZZ_CHECK(host_.AllNotifiersReleasedOnce(), "a notifier was not released");
    FUZZ_CHECK(host_.registry_refs == 0 && host_.notify_factory_refs == 0,
               "a host interface was not released");
    FUZZ_CHECK(host_.breaches.empty(), host_.breaches.front());
  }

  FuzzedDataProvider in_;
  testing::FakeHost host_;
  // Must stay before installed_: members are destroyed in reverse, so the application object is
  // uninstalled before the counter goes away.
  testing::InstanceCounter counter_;
  testing::ScopedApplication installed_{&counter_};
  // The model's mean is summed in extended precision; the module's is a
  // running mean. Values stay within +-1000, so their difference stays far
  // below this tolerance. Long windows are compared at both ends.
  testing::WindowModel model_{
      host_, [](const std::string& what) { Fail(what); }, {.tolerance = 1e-6, .walked = 32}};
  // A window the module did not make, offered to AttachChild as a candidate.
  testing::ForeignWindow foreign_;
  std::array<YKTDDWindow*, kWindowSlots> windows_{};
  std::array<std::unique_ptr<ModelWindow>, kWindowSlots> models_;
  std::array<LooseItem, kItemSlots> items_;
  // Stays finite, because each place that sets it from a possibly infinite or NaN time tests that
  // first.
  double clock_ = 0;
  int adds_ = 0;
};

}  // namespace

// TDD_FUZZ_TRACE=1 prints every step as it is made: a run that hangs shows
// where it hangs.
void RecordStep(std::string step) {
  // The environment is read once, at the first step, and the result holds for the whole process.
  static const bool trace = std::getenv("TDD_FUZZ_TRACE") != nullptr;
  if (trace) std::fprintf(stderr, "  %s\n", step.c_str());
  steps.push_back(std::move(step));
}

void ClearSteps() { steps.clear(); }

// Also reached from the model through the callback given to it. abort runs no destructors, so a
// failed check does not go on to release windows in a broken state.
void Fail(const std::string& what) {
  std::fprintf(stderr, "check failed: %s\nafter these steps:\n", what.c_str());
  for (const std::string& step : steps) std::fprintf(stderr, "  %s\n", step.c_str());
  std::abort();
}

}  // namespace tdd::fuzz

// Every input gets a new session with its own host, counter and model, so a result depends on the
// bytes and not on the inputs run before.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tdd::fuzz::Session session(data, size);
  session.Run();
  return 0;
}
