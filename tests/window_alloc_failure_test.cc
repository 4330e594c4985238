// Allocation failure sweeps over every window operation that allocates. Each
// sweep runs one operation once for every allocation it makes, with that
// allocation refused (once, or from then on), on a chain built afresh. After
// each run: the failure reached the caller or got the documented answer;
// every window still holds what its notifications say it took in and let go
// of, its aggregate matches those items, and what it was handed matches what
// its parent had; a clean run of later Adds works normally and lets nothing
// that was queued go missing; and once everything is released every instance
// has died and every block has been given back.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "aggregation/ctddman.h"
#include "fake_host.h"
#include "support/alloc_failure.h"
#include "tdd/set_mean_manager.h"
#include "tdd/tdd.h"

namespace tdd::testing {
namespace {

// What a notifier heard: item notifications copy the item's time and element
// 0; every notification copies the window's aggregate as it stands then.
struct Heard {
  int code = 0;
  YKTDDWindow* window = nullptr;
  double time = 0;
  double value = 0;
  bool aggregated = false;
  double aggregate_time = 0;
  double aggregate_value = 0;
  int held = 0;
};

// A host that allocates only what a window asks of it: each notifier is a
// block of its own, so that a refused allocation in CreateNotifier throws
// through CreateWindow as it would from any host, and what the notifiers
// hear goes into storage reserved up front.
class QuietHost final : public YKUnknown {
 public:
  QuietHost() : source_(*this) { heard.reserve(kCapacity); }
  YKUnknown* GetInterface(int id) override {
    if (id == kHostRegistryId) return &registry_;
    if (id == kNotifyFactoryId) return &source_;
    return nullptr;
  }
  int Release() override { return 0; }

  YKTDDFactory* tdd_factory() const { return registry_.tdd_factory; }
  YKTDDWindowFac* window_factory() const { return registry_.window_factory; }
  long LiveNotifiers() const { return notifiers_made - notifiers_released; }

  std::vector<Heard> heard;
  bool overflowed = false;
  long notifiers_made = 0;
  long notifiers_released = 0;

 private:
  static constexpr std::size_t kCapacity = 1 << 16;

  class Registry final : public HostRegistry {
   public:
    YKUnknown* GetInterface(int) override { return nullptr; }
    int Release() override { return 0; }
    int Register(int id, YKUnknown* factory) override {
      if (id == kTDDFactoryId) tdd_factory = static_cast<YKTDDFactory*>(factory);
      if (id == kTDDWindowFacId) window_factory = static_cast<YKTDDWindowFac*>(factory);
      return 0;
    }
    YKTDDFactory* tdd_factory = nullptr;
    YKTDDWindowFac* window_factory = nullptr;
  };

  class Sink final : public Notifier {
   public:
    explicit Sink(QuietHost& host) : host_(host) {}
    YKUnknown* GetInterface(int) override { return nullptr; }
    int Release() override {
      ++host_.notifiers_released;
      delete this;
      return 0;
    }
    int HostReserved0() override { return 0; }
    int HostReserved1() override { return 0; }
    int NotifyWindow(int code, YKTDDWindow* window, int, int) override {
      Heard entry;
      entry.code = code;
      entry.window = window;
      Record(entry);
      return 0;
    }
    int NotifyItem(int code, ATDD* item, YKTDDWindow* window, int) override {
      Heard entry;
      entry.code = code;
      entry.window = window;
      entry.time = item->GetTime();
      entry.value = item->GetValue(0);
      Record(entry);
      return 0;
    }

   private:
    void Record(Heard& entry) {
      ATDD* aggregate = nullptr;
      if (entry.window->GetAggregate(&aggregate, &entry.held) == kTddOk) {
        entry.aggregated = true;
        entry.aggregate_time = aggregate->GetTime();
        entry.aggregate_value = aggregate->GetValue(0);
      } else {
        ItemPosition first, end;
        entry.window->GetItemRange(&first, &end);
        entry.held = end - first;
      }
      if (host_.heard.size() == host_.heard.capacity()) {
        host_.overflowed = true;
        return;
      }
      host_.heard.push_back(entry);
    }
    QuietHost& host_;
  };

  class Source final : public YKNotifyFactory {
   public:
    explicit Source(QuietHost& host) : host_(host) {}
    YKUnknown* GetInterface(int) override { return nullptr; }
    int Release() override { return 0; }
    int HostReserved0() override { return 0; }
    int HostReserved1() override { return 0; }
    Notifier* CreateNotifier() override {
      Notifier* made = new Sink(host_);
      ++host_.notifiers_made;
      return made;
    }

   private:
    QuietHost& host_;
  };

  Registry registry_;
  Source source_;
};

// The module's running mean, with scratch memory taken on every Update
// before the aggregate changes, as a manager that also keeps a median copies
// the values it walks: its Update throws std::bad_alloc with the aggregate as
// it was.
class ScratchMeanManager final : public ATDDMan {
 public:
  ATDD* CreateAggregate() override { return mean_.CreateAggregate(); }
  bool Update(ATDD* aggregate, ATDD* added, ATDD* removed, int count, ItemPosition first,
              ItemPosition end) override {
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(count) + 1);
    for (ItemPosition p = first; p != end; ++p) values.push_back((*p)->GetValue(0));
    if (values.size() != static_cast<std::size_t>(count)) return false;
    return mean_.Update(aggregate, added, removed, count, first, end);
  }
  int GetKind() override { return 5; }

 private:
  CTDDMan mean_;
};

// An item as a window holds it: its time and element 0.
struct Held {
  double time;
  double value;
  bool operator==(const Held&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Held& held) {
  return out << "(" << held.time << ", " << held.value << ")";
}

enum class ManagerChoice { kDefault, kScratch };

struct Level {
  int width;
  int period;
};

enum class Link { kPassThrough, kHandOff, kResample };

// How a window of level `parent` serves the next level, as the cascade
// chooses it.
Link LinkBetween(const Level& parent, const Level& child) {
  if (child.period == parent.period) return Link::kPassThrough;
  if (child.period == parent.width) return Link::kHandOff;
  return Link::kResample;
}

std::vector<double> Range(double from, double to, double step = 1) {
  std::vector<double> times;
  for (double t = from; t <= to; t += step) times.push_back(t);
  return times;
}

// One sweep's subject: a chain, what it was fed beforehand, and the items
// the swept operation feeds through its root.
struct Scenario {
  std::string name;
  std::vector<Level> levels = {};   // the root first
  std::vector<double> held = {};    // fed through the root before the operation
  std::vector<double> queued = {};  // then fed to the root while it is locked
  bool locked = false;              // the root stays locked for the operation
  std::vector<double> operation = {};
  std::vector<double> follow_up = {};  // fed after the operation, with nothing refused
  long min_points = 1;                 // allocations the operation makes at least
};

enum class Outcome { kNotGiven, kOk, kOtherAnswer, kThrew };

// An item given to the root, and what its Add answered. Every value is
// unique, so a value tells which item a notification is about.
struct Given {
  double time;
  double value;
  Outcome outcome = Outcome::kNotGiven;
};

// Replays what the notifiers heard into a naive model of every window of a
// chain and of its resampler, checking each notification against the model
// and against what the window's parent last had.
class Replay {
 public:
  Replay(const std::vector<YKTDDWindow*>& chain, const std::vector<Level>& levels)
      : chain_(chain), levels_(levels) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      models_[chain[i]].width = levels[i].width;
      level_[chain[i]] = static_cast<int>(i);
    }
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
      if (LinkBetween(levels[i], levels[i + 1]) == Link::kResample) {
        resampling_level_ = static_cast<int>(i);
        resampler_width_ = levels[i + 1].period;
      }
    }
  }

  // Checks heard[from, end). Where an Add may have been cut short by a
  // refused allocation, a window may start a new Add without having
  // reported the end of the one before.
  void Check(const std::vector<Heard>& heard, std::size_t from, bool cut_short_allowed,
             const std::string& where) {
    Reporter report(where);
    for (std::size_t i = from; i < heard.size(); ++i) {
      const Heard& h = heard[i];
      report.At(i, h);
      Model* model = ModelFor(h.window, report);
      if (model == nullptr) return;
      switch (h.code) {
        case kNotifyItemAdded:
          if (model->open && !cut_short_allowed) {
            report.Fail() << "the Add before it did not end with code 4";
          }
          CheckSource(h, report);
          model->items.push_front({h.time, h.value});
          model->open = true;
          if (level_.count(h.window) != 0) last_added_[level_[h.window]] = h;
          break;
        case kNotifyItemExpired:
          if (!model->open) report.Fail() << "code 8 outside an Add";
          if (model->items.empty()) {
            report.Fail() << "an item expired from a window the model has empty";
            break;
          }
          if (model->items.back() != Held{h.time, h.value}) {
            report.Fail() << "the expired item is not the oldest, " << model->items.back();
          }
          if (!(model->items.front().time - model->items.back().time >= model->width)) {
            report.Fail() << "expired less than a width behind the newest";
          }
          model->items.pop_back();
          break;
        case kNotifyWindowUpdated:
          if (!model->open) report.Fail() << "code 4 without a code 7 before it";
          model->open = false;
          if (!model->items.empty() &&
              !(model->items.front().time - model->items.back().time < model->width)) {
            report.Fail() << "the Add ended with an item a full width behind the newest";
          }
          break;
        default:
          report.Fail() << "an unknown code";
      }
      model->last = h;
      if (level_.count(h.window) != 0) last_heard_[level_[h.window]] = h;
      if (static_cast<int>(model->items.size()) != h.held) {
        report.Fail() << "the window holds " << h.held << " items, the model "
                      << model->items.size();
      }
      if (h.aggregated && !model->items.empty() && !Near(h.aggregate_value, model->Mean())) {
        report.Fail() << "the aggregate is " << h.aggregate_value << ", the mean of the items "
                      << model->Mean();
      }
    }
    // An Add cut short is over: the window's next Add starts afresh.
    if (cut_short_allowed) {
      for (auto& [window, model] : models_) model.open = false;
    }
  }

  // Compares every window of the chain with its model through the queries,
  // then takes what the window reports as the model from here on.
  void CheckWindows(const std::string& where) {
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      Model& model = models_.at(chain_[i]);
      std::deque<Held> held;
      ItemPosition first, end;
      EXPECT_EQ(chain_[i]->GetItemRange(&first, &end), kTddOk);
      for (ItemPosition p = first; p != end; ++p) {
        held.push_back({(*p)->GetTime(), (*p)->GetValue(0)});
      }
      EXPECT_EQ(std::vector<Held>(held.begin(), held.end()),
                std::vector<Held>(model.items.begin(), model.items.end()))
          << where << ", window " << i << ": the items held are not those the notifier heard of";
      model.items = held;
      ATDD* aggregate = nullptr;
      int count = -1;
      if (chain_[i]->GetAggregate(&aggregate, &count) == kTddOk && !held.empty()) {
        EXPECT_NEAR(aggregate->GetValue(0), model.Mean(), Tolerance(model.Mean()))
            << where << ", window " << i << ": the aggregate is not the mean of the items held";
      }
    }
  }

  // The instances the chain's windows hold, as they report them: their
  // items and aggregates, and those of the live resampler, if any.
  long HeldInstances(long live_resamplers) const {
    long held = 0;
    for (YKTDDWindow* window : chain_) {
      ItemPosition first, end;
      window->GetItemRange(&first, &end);
      held += end - first;
      ATDD* aggregate = nullptr;
      int count = 0;
      if (window->GetAggregate(&aggregate, &count) == kTddOk) ++held;
    }
    if (live_resamplers > 0 && resampler_ != nullptr) held += models_.at(resampler_).last.held;
    return held + live_resamplers;  // each with its aggregate
  }

  // The values of the items the root took in, in order.
  std::vector<double> RootAdded(const std::vector<Heard>& heard) const {
    std::vector<double> values;
    for (const Heard& h : heard) {
      if (h.window == chain_[0] && h.code == kNotifyItemAdded) values.push_back(h.value);
    }
    return values;
  }

 private:
  struct Model {
    int width = 0;
    std::deque<Held> items;  // newest first
    bool open = false;       // a code 7 heard, its code 4 not yet
    Heard last;              // the latest notification
    double Mean() const {
      double sum = 0;
      for (const Held& item : items) sum += item.value;
      return sum / static_cast<double>(items.size());
    }
  };

  // Reports the first few faults of one stretch of notifications, and how
  // many more there were: one fault tends to set off every later check.
  class Reporter {
   public:
    // One fault's message, reported when the statement that wrote it ends.
    class Fault {
     public:
      Fault(bool shown, const Reporter& at) : shown_(shown) {
        if (shown_) {
          message_ << at.where_ << ", notification " << at.index_ << " (code " << at.heard_.code
                   << ", " << Held{at.heard_.time, at.heard_.value} << "): ";
        }
      }
      Fault(const Fault&) = delete;
      Fault& operator=(const Fault&) = delete;
      ~Fault() {
        if (shown_) ADD_FAILURE() << message_;
      }
      template <class T>
      Fault& operator<<(const T& value) {
        if (shown_) message_ << value;
        return *this;
      }

     private:
      bool shown_;
      ::testing::Message message_;
    };

    explicit Reporter(const std::string& where) : where_(where) {}
    ~Reporter() {
      if (faults_ > kShown) ADD_FAILURE() << where_ << ": " << faults_ - kShown << " more faults";
    }
    void At(std::size_t index, const Heard& h) {
      index_ = index;
      heard_ = h;
    }
    Fault Fail() {
      ++faults_;
      return Fault(faults_ <= kShown, *this);
    }

   private:
    static constexpr int kShown = 5;
    const std::string& where_;
    std::size_t index_ = 0;
    Heard heard_;
    int faults_ = 0;
  };

  static double Tolerance(double mean) { return 1e-9 * (1 + std::fabs(mean)); }
  static bool Near(double value, double mean) { return std::fabs(value - mean) <= Tolerance(mean); }

  Model* ModelFor(YKTDDWindow* window, Reporter& report) {
    if (auto it = models_.find(window); it != models_.end()) return &it->second;
    // The one window that is not part of the chain is the resampler.
    if (resampling_level_ < 0 || resampler_ != nullptr) {
      report.Fail() << "from a window the chain does not know";
      return nullptr;
    }
    resampler_ = window;
    Model& model = models_[window];
    model.width = resampler_width_;
    return &model;
  }

  // What a window below the root is handed must be what its parent had: a
  // copy of its parent's item (pass-through, and the resampler), of its
  // parent's aggregate (hand-off), or of the resampler's aggregate stamped
  // with the parent's item time (resampling).
  void CheckSource(const Heard& h, Reporter& report) {
    int parent = -1;
    Link link = Link::kPassThrough;
    if (h.window == resampler_) {
      parent = resampling_level_;
    } else if (const int level = level_.at(h.window); level > 0) {
      parent = level - 1;
      link = LinkBetween(levels_[parent], levels_[level]);
    } else {
      return;  // the root: what it took in is checked against the Adds
    }
    const auto added = last_added_.find(parent);
    if (added == last_added_.end()) {
      report.Fail() << "handed on before the parent took anything in";
      return;
    }
    const Heard& item = added->second;
    const Heard& latest = last_heard_.at(parent);
    switch (link) {
      case Link::kPassThrough:
        if (h.time != item.time || h.value != item.value) {
          report.Fail() << "not a copy of the parent's item " << Held{item.time, item.value};
        }
        break;
      case Link::kHandOff:
        if (!latest.aggregated || h.time != latest.aggregate_time ||
            h.value != latest.aggregate_value) {
          report.Fail() << "not a copy of the parent's aggregate "
                        << Held{latest.aggregate_time, latest.aggregate_value};
        }
        break;
      case Link::kResample: {
        const Heard* resampled = resampler_ != nullptr ? &models_.at(resampler_).last : nullptr;
        if (h.time != item.time) {
          report.Fail() << "not stamped with the parent's item time " << item.time;
        } else if (resampled == nullptr || !resampled->aggregated ||
                   h.value != resampled->aggregate_value) {
          report.Fail() << "not a copy of the resampler's aggregate";
        }
        break;
      }
    }
  }

  std::vector<YKTDDWindow*> chain_;
  std::vector<Level> levels_;
  std::map<YKTDDWindow*, Model> models_;
  std::map<YKTDDWindow*, int> level_;
  std::map<int, Heard> last_added_;  // by level: the latest code 7
  std::map<int, Heard> last_heard_;  // by level: the latest notification
  int resampling_level_ = -1;
  int resampler_width_ = 0;
  YKTDDWindow* resampler_ = nullptr;
};

// One run of a scenario: the chain built and fed cleanly, the swept
// operation, the checks, the clean follow-up, and the release.
class ChainRun {
 public:
  ChainRun(QuietHost& host, const NonAllocatingCounter& counter, ATDDMan* manager,
           const Scenario& scenario)
      : host_(host), counter_(counter), scenario_(scenario) {
    host_.heard.clear();
    for (const Level& level : scenario.levels) {
      chain_.push_back(host.window_factory()->CreateWindow(level.width, level.period, manager));
    }
    for (std::size_t i = 0; i + 1 < chain_.size(); ++i) {
      EXPECT_EQ(chain_[i]->AttachChild(chain_[i + 1]), kTddOk) << scenario.name;
    }
    for (double t : scenario.held) Give(t);
    if (!scenario.queued.empty() || scenario.locked) {
      EXPECT_EQ(chain_[0]->Lock(), kTddOk);
      locks_ = 1;
    }
    for (double t : scenario.queued) Give(t);
    if (!scenario.locked && locks_ > 0) Unlock();
    // The operation's items are made now: making them is not the operation.
    for (double t : scenario.operation) {
      given_.push_back({t, NextValue()});
      items_.push_back(MakeItem(given_.back()));
    }
    before_operation_ = host_.heard.size();
  }

  ~ChainRun() {
    for (ATDD* item : items_) {
      if (item != nullptr) item->Release();
    }
    while (locks_ > 0) Unlock();
    for (YKTDDWindow* window : chain_) window->Release();
  }

  // Under the injection: every item goes to the root's Add, whatever the
  // Adds before it did.
  void Operate() {
    const std::size_t first = given_.size() - items_.size();
    for (std::size_t i = 0; i < items_.size(); ++i) {
      ATDD* item = items_[i];
      items_[i] = nullptr;
      try {
        given_[first + i].outcome =
            chain_[0]->Add(item) == kTddOk ? Outcome::kOk : Outcome::kOtherAnswer;
      } catch (const std::bad_alloc&) {
        given_[first + i].outcome = Outcome::kThrew;
      }
    }
    items_.clear();
  }

  void CheckAfterOperation(const SweepStep& step, Replay& replay) {
    const std::string where = Where(step, "the operation");
    ASSERT_FALSE(host_.overflowed);
    bool threw = false;
    for (const Given& given : given_) {
      EXPECT_NE(given.outcome, Outcome::kOtherAnswer) << where << ", item at " << given.time;
      if (given.outcome == Outcome::kThrew) threw = true;
    }
    // A refused allocation is never swallowed: some Add throws it.
    EXPECT_EQ(threw, step.refused) << where;
    replay.Check(host_.heard, before_operation_, step.refused, where);
    replay.CheckWindows(where);
    // What is neither held nor an aggregate waits in the root's queue.
    const long queued = counter_.Births() - counter_.Deaths() - HeldInstances(replay);
    EXPECT_GE(queued, 0) << where << ": instances are held that no window reports";
    // An Add that failed while it applied the queue leaves the rest queued.
    if (!scenario_.locked && !threw) {
      EXPECT_EQ(queued, 0) << where << ": items stay queued";
    }
  }

  // With nothing refused: the root unlocked and fed on, every window must
  // follow its model exactly, the queue drains, and the root has taken in
  // every item it was given, in order, but for those whose own Add threw.
  void FollowUp(const SweepStep& step, Replay& replay) {
    const std::string where = Where(step, "the follow-up");
    while (locks_ > 0) Unlock();
    const std::size_t from = host_.heard.size();
    for (double t : scenario_.follow_up) {
      EXPECT_EQ(Give(t), Outcome::kOk) << where << ", item at " << t;
    }
    ASSERT_FALSE(host_.overflowed);
    replay.Check(host_.heard, from, false, where);
    replay.CheckWindows(where);
    EXPECT_EQ(counter_.Births() - counter_.Deaths(), HeldInstances(replay))
        << where << ": instances alive that no window holds";

    const std::vector<double> added = replay.RootAdded(host_.heard);
    std::size_t next = 0;
    for (const Given& given : given_) {
      if (next < added.size() && added[next] == given.value) {
        ++next;
      } else if (given.outcome != Outcome::kThrew) {
        ADD_FAILURE() << where << ": the item at " << given.time << " (value " << given.value
                      << ") never reached the root, though its Add answered kTddOk";
      }
    }
    EXPECT_EQ(next, added.size()) << where << ": the root took in items out of order";
  }

  const std::vector<YKTDDWindow*>& chain() const { return chain_; }

 private:
  std::string Where(const SweepStep& step, const char* phase) const {
    std::ostringstream where;
    where << scenario_.name << ", allocation " << step.n << (step.refused ? " refused" : " clean")
          << ", after " << phase;
    return where.str();
  }

  long HeldInstances(const Replay& replay) const {
    return replay.HeldInstances(host_.LiveNotifiers() - static_cast<long>(chain_.size()));
  }

  double NextValue() { return static_cast<double>(given_.size() + 1); }

  ATDD* MakeItem(const Given& given) {
    ATDD* item = host_.tdd_factory()->CreateTDD(1, given.time);
    item->SetValue(0, given.value);
    return item;
  }

  Outcome Give(double t) {
    given_.push_back({t, NextValue()});
    Given& given = given_.back();
    given.outcome =
        chain_[0]->Add(MakeItem(given)) == kTddOk ? Outcome::kOk : Outcome::kOtherAnswer;
    return given.outcome;
  }

  void Unlock() {
    EXPECT_EQ(chain_[0]->Unlock(), kTddOk);
    --locks_;
  }

  QuietHost& host_;
  const NonAllocatingCounter& counter_;
  const Scenario& scenario_;
  std::vector<YKTDDWindow*> chain_;
  std::vector<Given> given_;
  std::vector<ATDD*> items_;  // the operation's, until it hands them on
  int locks_ = 0;
  std::size_t before_operation_ = 0;
};

// A started module on the quiet host, with a counter that never allocates.
class AllocationSweep {
 protected:
  void Start() { ASSERT_EQ(LoadApp(&host), kTddOk); }

  // What is alive before a sweep must be alive again after each of its runs.
  void TakeBaseline() {
    live_blocks = LiveBlocks();
    live_instances = counter.Births() - counter.Deaths();
    failures = FailuresSoFar();
  }

  // Counts before it builds any message, since a message is blocks too, and
  // leaves the blocks alone after a failure, which the test keeps in blocks
  // of its own. Each leak is reported once: the baseline follows it.
  void ExpectAllReleased(const std::string& name, long n) {
    const long blocks = LiveBlocks();
    if (FailuresSoFar() == failures) {
      EXPECT_EQ(blocks, live_blocks) << name << ", allocation " << n << ": blocks leaked";
    }
    EXPECT_EQ(counter.Births() - counter.Deaths(), live_instances)
        << name << ", allocation " << n << ": instances leaked";
    EXPECT_EQ(host.LiveNotifiers(), 0) << name << ", allocation " << n << ": notifiers leaked";
    TakeBaseline();
  }

  // The failure points swept, in the test's report, under a key made of the
  // name's letters and digits.
  static void RecordPoints(const std::string& name, long points) {
    std::string key = "allocations";
    for (const char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c))) key += c;
    }
    ::testing::Test::RecordProperty(key, std::to_string(points));
  }

  static int FailuresSoFar() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  QuietHost host;
  NonAllocatingCounter counter;
  ScopedApplication installed{&counter};
  long live_blocks = 0;
  long live_instances = 0;
  int failures = 0;
};

class WindowAllocation
    : public AllocationSweep,
      public ::testing::TestWithParam<std::tuple<AllocationFailure, ManagerChoice>> {
 protected:
  void SetUp() override {
    TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
    Start();
  }

  AllocationFailure mode() const { return std::get<0>(GetParam()); }
  ATDDMan* manager() {
    return std::get<1>(GetParam()) == ManagerChoice::kScratch ? &scratch : nullptr;
  }

  // Sweeps the scenario's operation and answers the number of allocations
  // it makes, that is, the failure points swept.
  long Sweep(const Scenario& scenario) {
    std::optional<ChainRun> run;
    std::optional<Replay> replay;
    TakeBaseline();
    auto build = [&] {
      run.emplace(host, counter, manager(), scenario);
      replay.emplace(run->chain(), scenario.levels);
      // What the building made the windows hear is part of their history.
      replay->Check(host.heard, 0, false, scenario.name + ", building");
    };
    build();
    const long points = SweepAllocationFailures(
        mode(), [&] { run->Operate(); },
        [&](const SweepStep& step) {
          run->CheckAfterOperation(step, *replay);
          run->FollowUp(step, *replay);
          run.reset();
          replay.reset();
          ExpectAllReleased(scenario.name, step.n);
          if (step.refused) build();
        });
    EXPECT_GE(points, scenario.min_points) << scenario.name << ": the operation never got there";
    RecordPoints(scenario.name, points);
    return points;
  }

  ScratchMeanManager scratch;
};

TEST_P(WindowAllocation, AddToAnEmptyWindow) {
  Sweep({.name = "Add to an empty window",
         .levels = {{10, 1}},
         .operation = {0},
         .follow_up = Range(1, 12)});
}

// The item sequence grows by doubling from 16 slots: the Add that finds it
// full must grow it.
TEST_P(WindowAllocation, AddToAFullWindow) {
  for (int full : {16, 32, 64}) {
    Sweep({.name = "Add to a window of " + std::to_string(full),
           .levels = {{1000, 1}},
           .held = Range(0, full - 1),
           .operation = {static_cast<double>(full)},
           .follow_up = Range(full + 1, full + 20)});
  }
}

// The window keeps room for 16 expired items: an Add that expires more must
// make more, half-way through the expiry.
TEST_P(WindowAllocation, AddThatExpiresMoreItemsThanTheReservedRoom) {
  Sweep({.name = "Add expiring 40 items",
         .levels = {{40, 1}},
         .held = Range(0, 39),
         .operation = {100},
         .follow_up = Range(101, 145)});
}

TEST_P(WindowAllocation, AddToALockedRootQueues) {
  for (int queued : {0, 16, 32}) {
    Sweep({.name = "Add to a locked root with " + std::to_string(queued) + " queued",
           .levels = {{50, 1}},
           .held = Range(0, 4),
           .queued = Range(5, 5 + queued - 1),
           .locked = true,
           .operation = {static_cast<double>(5 + queued)},
           .follow_up = Range(6 + queued, 60 + queued)});
  }
}

// The next Add after the last Unlock applies the queue, each item with its
// own update and cascade, before its own item.
TEST_P(WindowAllocation, AddAppliesTheQueue) {
  Sweep({.name = "Add applying 40 queued items",
         .levels = {{30, 1}, {100, 1}},
         .held = Range(0, 9),
         .queued = Range(10, 49),
         .operation = {50},
         .follow_up = Range(51, 90),
         .min_points = 40});
}

// Each mode of the cascade copies something for the child; resampling first
// makes its resampler through the window factory.
TEST_P(WindowAllocation, CascadeCopiesForEveryMode) {
  const Scenario scenarios[] = {
      {.name = "pass-through",
       .levels = {{50, 10}, {1000, 10}},
       .held = {0, 10},
       .operation = {20, 30},
       .follow_up = Range(40, 120, 10),
       .min_points = 2},
      {.name = "aggregate hand-off",
       .levels = {{30, 10}, {1000, 30}},
       .held = {0, 10, 20},
       .operation = {30, 40, 50, 60},
       .follow_up = Range(70, 150, 10),
       .min_points = 2},
      {.name = "resampling, with the resampler's creation",
       .levels = {{60, 10}, {1000, 20}},
       .operation = Range(0, 40, 10),
       .follow_up = Range(50, 150, 10),
       .min_points = 8},
  };
  for (const Scenario& scenario : scenarios) Sweep(scenario);
}

// Resampling into the middle level, hand-off into the leaf: the root grows
// twice, every window expires, the leaf from its third hand-off on.
TEST_P(WindowAllocation, ThreeLevelChainFedThroughItsRoot) {
  Sweep({.name = "three-level chain",
         .levels = {{40, 1}, {50, 10}, {100, 50}},
         .operation = Range(0, 160),
         .follow_up = Range(161, 260),
         .min_points = 160});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, WindowAllocation,
    ::testing::Combine(::testing::Values(AllocationFailure::kOnce, AllocationFailure::kFromThenOn),
                       ::testing::Values(ManagerChoice::kDefault, ManagerChoice::kScratch)),
    [](const ::testing::TestParamInfo<WindowAllocation::ParamType>& info) {
      return std::string(std::get<0>(info.param) == AllocationFailure::kOnce ? "Once"
                                                                             : "FromThenOn") +
             (std::get<1>(info.param) == ManagerChoice::kDefault ? "DefaultManager"
                                                                 : "AllocatingManager");
    });

class WindowCreation : public AllocationSweep, public ::testing::TestWithParam<AllocationFailure> {
 protected:
  void SetUp() override {
    TDD_SKIP_WITHOUT_ALLOCATION_INJECTION();
    Start();
  }
};

// CreateWindow allocates the window, its room for expired items, the
// aggregate (through the manager) and, in the host, the notifier. Each
// refusal answers null, or passes the host's exception on, with nothing left
// alive; or, when only the aggregate could not be made, answers a window
// without one, as for a manager that makes none. A window answered works.
TEST_P(WindowCreation, AnswersNullOrPassesTheHostsFailureOnAndLeavesNothing) {
  for (const bool set_mean : {false, true}) {
    const std::string name = set_mean ? "CreateWindow with CSetMeanMan" : "CreateWindow";
    std::optional<CSetMeanMan> manager;
    YKTDDWindow* made = nullptr;
    TakeBaseline();
    // A fresh manager for each run: it keeps a tally for every aggregate made.
    auto build = [&] {
      host.heard.clear();
      if (set_mean) manager.emplace(host.tdd_factory(), 1);
    };
    build();
    const long points = SweepAllocationFailures(
        GetParam(),
        [&] { made = host.window_factory()->CreateWindow(10, 1, manager ? &*manager : nullptr); },
        [&](const SweepStep& step) {
          if (step.threw_bad_alloc) {
            EXPECT_EQ(made, nullptr) << name << ", allocation " << step.n;
          }
          if (made != nullptr) {
            const std::string where = name + ", allocation " + std::to_string(step.n);
            Notifier* notifier = nullptr;
            EXPECT_EQ(made->GetNotifier(&notifier), kTddOk) << where;
            ATDD* aggregate = nullptr;
            int count = 0;
            const bool aggregated = made->GetAggregate(&aggregate, &count) == kTddOk;
            if (!step.refused) {
              EXPECT_TRUE(aggregated) << where;
            }
            Replay replay({made}, {{10, 1}});
            for (double t : Range(0, 25)) {
              ATDD* item = host.tdd_factory()->CreateTDD(1, t);
              item->SetValue(0, t * t);
              EXPECT_EQ(made->Add(item), kTddOk) << where;
            }
            replay.Check(host.heard, 0, false, where);
            replay.CheckWindows(where);
            made->Release();
            made = nullptr;
          }
          manager.reset();
          ExpectAllReleased(name, step.n);
          if (step.refused) build();
        });
    EXPECT_GE(points, 4) << name;
    RecordPoints(name, points);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, WindowCreation,
                         ::testing::Values(AllocationFailure::kOnce,
                                           AllocationFailure::kFromThenOn),
                         AllocationFailureName);

}  // namespace
}  // namespace tdd::testing
