#include "window/checkpoint.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "aggregation/item_codec.h"
#include "aggregation/saved_state.h"
#include "item/ctdd.h"
#include "window/ctddwnd.h"
#include "window/time_search.h"

namespace tdd {
namespace {

constexpr std::uint64_t kCheckMultiplier = 0x9E3779B97F4A7C15u;
// The magic, the version and the number of windows.
constexpr std::size_t kHeaderBytes = sizeof kStateMagic + 4 + 4;

bool IsUnaligned(double cascade_time) {
  return std::bit_cast<std::uint64_t>(cascade_time) == std::bit_cast<std::uint64_t>(-1.0);
}

std::uint64_t ReadCheck(const unsigned char* at) {
  std::uint64_t check = 0;
  for (std::size_t b = 0; b < kStateCheckBytes; ++b) {
    check |= static_cast<std::uint64_t>(at[b]) << (8 * b);
  }
  return check;
}

}  // namespace

std::uint64_t StateCheck(const unsigned char* data, std::size_t size) {
  // Four lanes of words, each its own chain of steps so that they overlap,
  // folded into one at the end by steps of the same kind.
  std::uint64_t lanes[4] = {size, size ^ 1, size ^ 2, size ^ 3};
  const auto step = [](std::uint64_t& lane, std::uint64_t word) {
    lane = (lane ^ word) * kCheckMultiplier;
    lane ^= lane >> 32;
  };
  const auto word_at = [data](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, data + at, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
  };
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32) {
    for (int lane = 0; lane < 4; ++lane) step(lanes[lane], word_at(i + 8 * lane));
  }
  for (int lane = 0; i < size; ++lane, i += 8) {
    if (size - i >= 8) {
      step(lanes[lane], word_at(i));
    } else {
      std::uint64_t word = 0;
      for (std::size_t b = 0; i + b < size; ++b) {
        word |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
      }
      step(lanes[lane], word);
    }
  }
  std::uint64_t check = lanes[0];
  for (int lane = 1; lane < 4; ++lane) step(check, lanes[lane]);
  return check;
}

// The walks over a chain's windows, which read and fill their fields.
class ChainState {
 public:
  // The windows of the chain, root first.
  static std::vector<CTDDWnd*> Chain(CTDDWnd& root) {
    std::vector<CTDDWnd*> chain;
    for (CTDDWnd* w = &root; w != nullptr; w = w->feed_.child()) chain.push_back(w);
    return chain;
  }

  // kTddOk when the chain may be saved or restored now, a lock held by a
  // reader left aside; see tdd/checkpoint.h.
  static int Admits(CTDDWnd& root) {
    if (!root.IsRoot() || root.Updating()) {
      return kTddNotDone;
    }
    for (CTDDWnd* w = &root; w != nullptr; w = w->feed_.child()) {
      if (dynamic_cast<ModuleManager*>(w->manager_) == nullptr) return kTddNotOffered;
    }
    return kTddOk;
  }

  static void WriteChain(CTDDWnd& root, StateWriter& out) {
    out.Bytes(kStateMagic, sizeof kStateMagic);
    out.U32(kStateVersion);
    std::uint32_t windows = 0;
    for (CTDDWnd* w = &root; w != nullptr; w = w->feed_.child()) ++windows;
    out.U32(windows);
    for (CTDDWnd* w = &root; w != nullptr; w = w->feed_.child()) WriteWindow(*w, out);
  }

  static void WriteWindow(CTDDWnd& w, StateWriter& out) {
    auto& manager = static_cast<ModuleManager&>(*w.manager_);
    out.U32(static_cast<std::uint32_t>(w.width_));
    out.U32(static_cast<std::uint32_t>(w.period_));
    out.U32(static_cast<std::uint32_t>(manager.GetKind()));
    out.F64(w.feed_.cascade_time_);
    out.U8(w.aggregate_ != nullptr ? 1 : 0);
    if (w.aggregate_ != nullptr) {
      StateWriter length;
      manager.SaveAggregate(w.aggregate_, length);
      out.U32(static_cast<std::uint32_t>(length.size()));
      manager.SaveAggregate(w.aggregate_, out);
    }
    WriteItems(w.items, out);
    static const RingDeque kNoneQueued;
    const ChainReaders* readers = w.readers_.load(std::memory_order_acquire);
    WriteItems(readers != nullptr ? readers->pending : kNoneQueued, out);
    out.U8(w.feed_.resampler_ != nullptr ? 1 : 0);
    if (w.feed_.resampler_ != nullptr) WriteWindow(*w.feed_.resampler_, out);
  }

  static void WriteItems(const RingDeque& items, StateWriter& out) {
    const int count = items.size();
    out.U32(static_cast<std::uint32_t>(count));
    // Held items lie apart in memory: the next ones are fetched while one
    // is written.
    constexpr int kAhead = 8;
    int i = 0;
    while (i < count) {
      // A run of the module's one-element items, written through a cursor
      // of its own: the writer learns where the run ended once. The run
      // stops where the room does; the item there then fails the writer.
      unsigned char* at = out.cursor();
      const std::size_t room = out.room();
      std::size_t left = room;
      for (; i < count; ++i) {
        if (i + kAhead < count) __builtin_prefetch(items[i + kAhead]);
        CTDD* own = ModuleItem(items[i]);
        if (own == nullptr || own->GetCount() != 1 || left < kOneElementItemBytes) break;
        left -= kOneElementItemBytes;
        if (at == nullptr) continue;
        StoreF64(at, own->GetTime());
        StoreU32(at + 8, 1);
        at[kMinItemBytes] = own->IsSet(0) ? 1 : 0;
        StoreF64(at + kMinItemBytes + 1, own->GetValue(0));
        at += kOneElementItemBytes;
      }
      out.Advance(room - left);
      if (i == count) break;
      if (i + kAhead < count) __builtin_prefetch(items[i + kAhead]);
      WriteItem(items[i], out);
      ++i;
    }
  }

  // What Restore builds for one window before anything is swapped in; it
  // releases whatever it still holds when it ends.
  struct Built {
    Built() = default;
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built() {
      if (aggregate != nullptr) aggregate->Release();
      for (int i = 0; i < items.size(); ++i) items[i]->Release();
      for (int i = 0; i < pending.size(); ++i) pending[i]->Release();
      if (resampler != nullptr) resampler->Release();
    }
    double cascade_time = -1.0;
    ATDD* aggregate = nullptr;
    // Module items, in the order of the window's own sequences, so that
    // they are swapped in whole.
    RingDeque items;               // newest first
    TimeOrder order;               // of items, judged as they were read
    RingDeque pending;             // in order of arrival
    CTDDWnd* resampler = nullptr;  // made and filled
  };

  // Reads one window's record for target, a fresh window of the chain or a
  // new resampler, into built. False when the bytes are not such a record
  // (in is then failed); allocation failures throw. target is not changed.
  static bool ReadWindow(StateReader& in, const unsigned char* data, std::size_t size,
                         CTDDWnd& target, bool is_resampler, Built& built) {
    const auto width = static_cast<int>(in.U32());
    const auto period = static_cast<int>(in.U32());
    const auto kind = static_cast<int>(in.U32());
    built.cascade_time = in.F64();
    const std::uint8_t has_aggregate = in.U8();
    if (in.failed() || width != target.width_ || period != target.period_ ||
        kind != target.manager_->GetKind() || !std::isfinite(built.cascade_time) ||
        (is_resampler && !IsUnaligned(built.cascade_time)) ||
        has_aggregate != (target.aggregate_ != nullptr ? 1 : 0)) {
      in.Fail();
      return false;
    }
    int least_count = 0;
    if (has_aggregate != 0) {
      const std::uint32_t length = in.Count(1);
      if (in.failed()) return false;
      StateReader aggregate_bytes(data + (size - in.left()), length);
      built.aggregate =
          static_cast<ModuleManager&>(*target.manager_).RestoreAggregate(aggregate_bytes);
      if (built.aggregate == nullptr && !aggregate_bytes.failed()) throw std::bad_alloc();
      if (built.aggregate == nullptr || aggregate_bytes.left() != 0) {
        in.Fail();
        return false;
      }
      least_count = built.aggregate->GetCount();
      Skip(in, length);
    }
    if (!ReadItems(in, least_count, built.items, &built.order)) return false;
    if (!ReadItems(in, least_count, built.pending, nullptr)) return false;
    // A resampler is fed by its window alone, never queues.
    if (is_resampler && !built.pending.empty()) {
      in.Fail();
      return false;
    }
    const std::uint8_t has_resampler = in.U8();
    if (in.failed() || has_resampler > 1) {
      in.Fail();
      return false;
    }
    if (has_resampler == 0) return true;
    // Only a window that resamples for its child has a resampler, of the
    // child's period over this window's.
    CTDDWnd* child = target.feed_.child();
    if (is_resampler || child == nullptr || child->period_ == target.period_ ||
        child->period_ == target.width_) {
      in.Fail();
      return false;
    }
    built.resampler =
        CTDDWnd::Create(child->period_, target.period_, target.manager_, target.host_);
    // The host no longer offers notifiers: no resampler can be made now.
    if (built.resampler == nullptr) {
      in.Fail();
      return false;
    }
    Built resampled;
    if (!ReadWindow(in, data, size, *built.resampler, true, resampled)) return false;
    Fill(*built.resampler, resampled);
    return true;
  }

  // Reads a count of items and the items, each of at least least_count
  // elements and of a finite time, as Add accepts them. The room for them
  // is reserved once, for no more than the bytes left can hold. A given
  // order judges the items' times as they are read.
  static bool ReadItems(StateReader& in, int least_count, RingDeque& items, TimeOrder* order) {
    const std::uint32_t count = in.Count(kMinItemBytes);
    if (in.failed()) return false;
    items.reserve(count);
    std::uint32_t i = 0;
    while (i < count) {
      // Up to a batch of one-element records, read through a cursor of its
      // own: the reader learns where they ended once, and their items are
      // made together. A failure fails the reader, so the cursor need not be
      // handed back then.
      const unsigned char* const start = in.Peek();
      const unsigned char* at = start;
      std::size_t left = in.failed() ? 0 : in.left();
      int run = 0;
      for (; run < CTDD::kMaxBatch && i + static_cast<std::uint32_t>(run) < count &&
             left >= kOneElementItemBytes && LoadU32(at + 8) == 1 && at[kMinItemBytes] <= 1;
           ++run, at += kOneElementItemBytes, left -= kOneElementItemBytes) {
        if (least_count > 1 || !std::isfinite(LoadF64(at))) {
          in.Fail();
          return false;
        }
      }
      if (run > 0) {
        CTDD* batch[CTDD::kMaxBatch];
        if (!CTDD::CreateBatch(1, run, batch)) throw std::bad_alloc();
        // Held at once, so that a failure below releases them.
        const int before = items.size();
        for (int b = 0; b < run; ++b) items.push_back(batch[b]);
        const unsigned char* record = start;
        for (int b = 0; b < run; ++b, record += kOneElementItemBytes) {
          CTDD* item = batch[b];
          const double time = LoadF64(record);
          item->SetTime(time);
          const double v = LoadF64(record + kMinItemBytes + 1);
          if (record[kMinItemBytes] != 0) {
            item->SetValue(0, v);
          } else {
            item->StoreValue(0, v);
          }
          if (order != nullptr) order->JoinedBack(time, before + b + 1);
        }
        i += static_cast<std::uint32_t>(run);
      }
      in.Take(static_cast<std::size_t>(at - start));
      if (run == CTDD::kMaxBatch) continue;
      if (i == count) break;
      CTDD* item = ReadItem(in);
      if (item == nullptr) {
        if (!in.failed()) throw std::bad_alloc();
        return false;
      }
      items.push_back(item);
      ++i;
      if (item->GetCount() < least_count || !std::isfinite(item->GetTime())) {
        in.Fail();
        return false;
      }
      if (order != nullptr) order->JoinedBack(item->GetTime(), items.size());
    }
    return true;
  }

  static void Skip(StateReader& in, std::size_t n) {
    unsigned char scratch[256];
    while (n > 0 && !in.failed()) {
      const std::size_t part = n < sizeof scratch ? n : sizeof scratch;
      in.Bytes(scratch, part);
      n -= part;
    }
  }

  // Swaps what was built into target, a fresh window: nothing here can
  // fail. The window's own aggregate and its empty sequences go to built,
  // which releases them.
  static void Fill(CTDDWnd& target, Built& built) {
    if (built.aggregate != nullptr) {
      ATDD* made = target.aggregate_;
      target.aggregate_ = built.aggregate;
      target.own_aggregate_ = ModuleItem(built.aggregate);
      built.aggregate = made;
    }
    target.items.swap(built.items);
    target.timeOrder = built.order;
    // Restore made the readers of a window that gets a queue.
    if (!built.pending.empty())
      target.readers_.load(std::memory_order_relaxed)->pending.swap(built.pending);
    target.feed_.cascade_time_ = built.cascade_time;
    target.feed_.resampler_ = built.resampler;
    built.resampler = nullptr;
  }

  static bool Fresh(const CTDDWnd& w) {
    const ChainReaders* readers = w.readers_.load(std::memory_order_acquire);
    return w.items.empty() && (readers == nullptr || readers->pending.empty()) &&
           w.feed_.resampler_ == nullptr && IsUnaligned(w.feed_.cascade_time_);
  }
};

int ChainCheckpoint::StateSize(CTDDWnd& root, std::uint64_t* size) {
  if (size == nullptr) return kTddNotDone;
  if (const int admitted = ChainState::Admits(root); admitted != kTddOk) return admitted;
  if (root.IsLocked()) return kTddNotDone;
  StateWriter counter;
  ChainState::WriteChain(root, counter);
  *size = counter.size() + kStateCheckBytes;
  return kTddOk;
}

int ChainCheckpoint::Save(CTDDWnd& root, unsigned char* buffer, std::uint64_t capacity,
                          std::uint64_t* written) {
  if (buffer == nullptr || written == nullptr) return kTddNotDone;
  if (const int admitted = ChainState::Admits(root); admitted != kTddOk) return admitted;
  if (root.IsLocked()) return kTddNotDone;
  const std::size_t room = capacity < std::numeric_limits<std::size_t>::max()
                               ? static_cast<std::size_t>(capacity)
                               : std::numeric_limits<std::size_t>::max();
  StateWriter out(buffer, room);
  ChainState::WriteChain(root, out);
  if (!out.failed()) out.U64(StateCheck(buffer, out.size()));
  if (out.failed()) {
    StateWriter counter;
    ChainState::WriteChain(root, counter);
    *written = counter.size() + kStateCheckBytes;
    return kTddNotDone;
  }
  *written = out.size();
  return kTddOk;
}

int ChainCheckpoint::Restore(CTDDWnd& root, const unsigned char* data, std::uint64_t size) {
  if (data == nullptr) return kTddNotDone;
  if (const int admitted = ChainState::Admits(root); admitted != kTddOk) return admitted;
  const std::vector<CTDDWnd*> chain = ChainState::Chain(root);
  for (const CTDDWnd* w : chain) {
    if (!ChainState::Fresh(*w)) return kTddNotDone;
  }
  // The check first, so that damaged bytes cost no allocation.
  if (size < kHeaderBytes + kStateCheckBytes || size > std::numeric_limits<std::size_t>::max()) {
    return kTddNotDone;
  }
  const auto body = static_cast<std::size_t>(size) - kStateCheckBytes;
  if (StateCheck(data, body) != ReadCheck(data + body)) return kTddNotDone;
  StateReader in(data, body);
  unsigned char magic[sizeof kStateMagic];
  in.Bytes(magic, sizeof magic);
  const std::uint32_t version = in.U32();
  const std::uint32_t windows = in.U32();
  if (std::memcmp(magic, kStateMagic, sizeof magic) != 0 || version != kStateVersion ||
      windows != chain.size()) {
    return kTddNotDone;
  }
  // Refused while a reader holds or awaits the lock, as Add would queue;
  // once begun, readers wait until the chain is whole again.
  const CTDDWnd::RootUpdate update(root);
  if (!update.begun()) return kTddNotDone;
  std::vector<ChainState::Built> built(chain.size());
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!ChainState::ReadWindow(in, data, body, *chain[i], false, built[i])) {
      return kTddNotDone;
    }
  }
  if (in.left() != 0) return kTddNotDone;
  // Queued items are held with the lock: made now, so that Fill cannot fail.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (!built[i].pending.empty()) chain[i]->readers();
  }
  for (std::size_t i = 0; i < chain.size(); ++i) ChainState::Fill(*chain[i], built[i]);
  return kTddOk;
}

}  // namespace tdd
