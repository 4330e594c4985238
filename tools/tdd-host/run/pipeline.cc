#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "signals.h"

namespace tdd::host {
namespace {

using Clock = std::chrono::steady_clock;
using Stage = PipelineResult::Stage;

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();
// What each thread writes for every line sits on cache lines of its own: a
// line written by two cores moves between them on every write.
constexpr std::size_t kCacheLine = 64;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Failure {
  std::int64_t line = kNever;
  Stage stage = Stage::kNone;
  std::string message;

  void Set(std::int64_t at, Stage where, std::string why) {
    line = at;
    stage = where;
    message = std::move(why);
  }
  bool failed() const { return stage != Stage::kNone; }
};

struct Skip {
  std::int64_t number;
  std::string message;
};

// One worker's share of a chunk: its lines, and the rows it made of them.
// The parser fills the shares of a chunk one after another; their workers
// then append rows to them side by side.
struct alignas(kCacheLine) Share {
  // Small, as the parser writes one for every line and the worker reads it
  // on another core: offsets and sizes within one chunk fit 32 bits.
  struct Entry {
    std::uint32_t line;                // its number, after the chunk's first line's
    std::uint32_t text_at, text_size;  // in the chunk's bytes
    std::uint32_t key_at, key_size;    // in the arena, the record after the key
    std::uint32_t record_size;
    std::uint32_t values_at;  // in numbers and flags
    double time;
    double newest_before;  // within the chunk; the worker adds the chunks before
  };
  // Where the rows of one entry end in rows; only entries that made rows.
  struct Mark {
    std::size_t entry;
    std::size_t rows_end;
  };

  void Clear() {
    entries.clear();
    arena.clear();
    numbers.clear();
    flags.clear();
    rows.Clear();
    marks.clear();
    skipped.clear();
    failure = Failure();
  }

  // Stores /*in*/ parsed of line number, found at text_at in the chunk
  // that starts at first_line. The entry comes last: one that cannot be
  // stored leaves none that points past what was.
  void Store(const ParsedLine& parsed, std::int64_t number, std::int64_t first_line,
             std::ptrdiff_t text_at, std::size_t text_size, double newest_before) {
    const Entry entry{Narrow(number - first_line),
                      Narrow(text_at),
                      Narrow(text_size),
                      Narrow(arena.size()),
                      Narrow(parsed.key.size()),
                      Narrow(parsed.record.size()),
                      Narrow(numbers.size()),
                      parsed.time,
                      newest_before};
    // One series' lines have no key and the host's no record: no call to
    // copy nothing. The values go one by one: a general copy of a few
    // numbers costs more than the copying.
    if (!parsed.key.empty()) arena.append(parsed.key);
    if (!parsed.record.empty()) arena.append(parsed.record);
    const std::size_t count = parsed.values.size();
    value_count = count;
    for (std::size_t i = 0; i < count; ++i) {
      numbers.push_back(parsed.values[i]);
      flags.push_back(i < parsed.set.size() ? parsed.set[i] : 0);
    }
    entries.push_back(entry);
  }
  // The line of /*in*/ entry, in /*in*/ chunk_text, the chunk's first line
  // first_line.
  RoutedLine Line(const Entry& entry, const char* chunk_text, std::int64_t first_line,
                  double newest_before) const {
    const char* const kept = arena.data() + entry.key_at;
    return RoutedLine{first_line + entry.line,
                      std::string_view(chunk_text + entry.text_at, entry.text_size),
                      std::string_view(kept, entry.key_size),
                      std::string_view(kept + entry.key_size, entry.record_size),
                      entry.time,
                      numbers.data() + entry.values_at,
                      flags.data() + entry.values_at,
                      value_count,
                      newest_before};
  }
  // A chunk's offset or size as an entry keeps it; what does not fit ends
  // the run at that line rather than wrapping around.
  static std::uint32_t Narrow(std::size_t value) {
    if (value > std::numeric_limits<std::uint32_t>::max())
      throw std::length_error("a chunk too large to hand to the workers");
    return static_cast<std::uint32_t>(value);
  }
  static std::uint32_t Narrow(std::int64_t value) {
    return Narrow(static_cast<std::size_t>(value));
  }

  std::vector<Entry> entries;
  std::string arena;
  std::vector<double> numbers;  // the entries' values
  std::vector<unsigned char> flags;
  std::size_t value_count = 0;  // of every entry of this chunk's parser
  RowText rows;
  std::vector<Mark> marks;
  std::vector<Skip> skipped;  // lines the worker passed over
  Failure failure;            // the worker's, at one of its entries
};

// A chunk on its way from the reader to the output. Its state changes under
// the pipeline's mutex; between changes one thread owns what the state says:
// the reader while kReading, a parser while kParsing, each worker its own
// share while kParsed, the writer once every worker is done.
struct Slot {
  enum class State { kFree, kReading, kRead, kParsing, kParsed };

  State state = State::kFree;
  std::int64_t seq = -1;
  int workers_done = 0;
  Chunk chunk;
  std::vector<Share> shares;  // one per worker
  std::vector<int> route;     // the worker of each routed line, in input order
  std::vector<Skip> skipped;
  double newest = -std::numeric_limits<double>::infinity();  // of its routed lines
  Failure failure;  // the reader's or the parser's, ending this chunk
};

class Pipeline {
 public:
  Pipeline(ChunkReader* reader, const std::vector<LineParser*>& parsers,
           const std::vector<LineWorker*>& workers, MergedOutput* output, int chunks_in_flight,
           double newest_before)
      : newest_before_(newest_before),
        reader_(reader),
        parsers_(parsers),
        workers_(workers),
        output_(output),
        work_ready_(workers.size()),
        worker_at_(workers.size(), 0),
        slots_(static_cast<std::size_t>(chunks_in_flight > 0 ? chunks_in_flight
                                                             : 2 * parsers.size() + 2)) {
    for (Slot& slot : slots_) slot.shares.resize(workers.size());
    format_later_ = workers.size() == 1 && workers.front()->FormatLater();
    result_.parsers.resize(parsers.size());
    result_.workers.resize(workers.size());
  }

  PipelineResult Run() {
    std::vector<std::thread> threads;
    StartThreads(&threads);
    Guarded([this] { WriteLoop(); });
    EndThreads(&threads);
    if (broken_ != nullptr) {
      result_.failed = Stage::kThread;
      result_.message = broken_;
    }
    return std::move(result_);
  }

 private:
  void StartThreads(std::vector<std::thread>* started) {
    std::vector<std::thread>& threads = *started;
    threads.reserve(1 + parsers_.size() + workers_.size());
    try {
      // The threads start with the asynchronous signals held back, so that
      // a signal's handler runs on the calling thread alone, the one that
      // makes and removes the run's files.
      const AsynchronousSignalsHeldBack held;
      threads.emplace_back([this] { Guarded([this] { ReadLoop(); }); });
      for (std::size_t p = 0; p < parsers_.size(); ++p)
        threads.emplace_back([this, p] { Guarded([this, p] { ParseLoop(p); }); });
      for (std::size_t w = 0; w < workers_.size(); ++w)
        threads.emplace_back([this, w] { Guarded([this, w] { WorkLoop(w); }); });
    } catch (...) {
      // A thread that cannot be started: those that were end before the
      // failure goes on to the caller.
      EndThreads(&threads);
      throw;
    }
  }

  // Runs /*in*/ loop, one thread's work. What it throws past the handling
  // of a line (such as running out of memory while reporting a failure)
  // ends the run, with a message that needs no memory to keep.
  template <class Loop>
  void Guarded(Loop loop) noexcept {
    const char* why = nullptr;
    try {
      loop();
      return;
    } catch (const std::bad_alloc&) {
      why = "out of memory";
    } catch (...) {
      why = "a thread of the pipeline failed";
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ == nullptr) broken_ = why;
    WakeAll();
  }

  void EndThreads(std::vector<std::thread>* threads) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;  // ends every thread still waiting
    }
    WakeAll();
    reader_->Cancel();  // in case it waits for input that is not coming
    for (std::thread& thread : *threads) thread.join();
  }

  Slot& SlotOf(std::int64_t seq) { return slots_[static_cast<std::size_t>(seq) % slots_.size()]; }

  // Called with mutex_ held when a chunk carries a failure.
  void StopAfter(std::int64_t seq) {
    if (seq < stop_seq_) stop_seq_ = seq;
    WakeAll();
  }

  // For the rare changes that any thread may wait for: an end or a stop.
  void WakeAll() {
    slot_freed_.notify_all();
    chunk_read_.notify_all();
    for (std::condition_variable& ready : work_ready_) ready.notify_one();
    chunk_done_.notify_all();
  }

  void ReadLoop() {
    std::int64_t seq = 0;
    for (;; ++seq) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        slot_freed_.wait(lock, [&] {
          return finished_ || broken_ || seq > stop_seq_ || SlotOf(seq).state == Slot::State::kFree;
        });
        if (finished_ || broken_ || seq > stop_seq_) break;
        slot = &SlotOf(seq);
        slot->state = Slot::State::kReading;
        slot->seq = seq;
      }
      const bool got = ReadSlot(slot);
      std::lock_guard<std::mutex> lock(mutex_);
      if (slot->failure.failed()) {
        // An empty chunk that carries the failure to the writer in order.
        slot->state = Slot::State::kParsed;
        StopAfter(seq);
        ++seq;
        break;
      }
      if (!got) {
        slot->state = Slot::State::kFree;
        break;
      }
      slot->state = Slot::State::kRead;
      to_parse_.push_back(seq);
      chunk_read_.notify_one();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    end_seq_ = seq;
    reading_ = false;
    WakeAll();
  }

  void ParseLoop(std::size_t index) {
    LineParser* parser = parsers_[index];
    ThreadStats& stats = result_.parsers[index];
    ParsedLine parsed;
    std::string message;
    for (;;) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        chunk_read_.wait(lock,
                         [&] { return finished_ || broken_ || !to_parse_.empty() || !reading_; });
        if (finished_ || broken_ || to_parse_.empty()) return;
        slot = &SlotOf(to_parse_.front());
        to_parse_.erase(to_parse_.begin());
        if (slot->seq > stop_seq_) {  // past a failure: never handled
          slot->state = Slot::State::kParsed;
          continue;
        }
        slot->state = Slot::State::kParsing;
      }
      ParseSlot(parser, slot, &stats, &parsed, &message);
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = Slot::State::kParsed;
      if (slot->failure.failed()) StopAfter(slot->seq);
      // Only the workers that wait for this chunk: chunks are parsed in any
      // order, and a worker woken for another one would only sleep again.
      for (std::size_t w = 0; w < workers_.size(); ++w) {
        if (worker_at_[w] == slot->seq) work_ready_[w].notify_one();
      }
    }
  }

  // Parses /*in*/ slot's chunk with /*in*/ parser, counting in /*out*/ stats.
  void ParseSlot(LineParser* parser, Slot* slot, ThreadStats* stats, ParsedLine* parsed,
                 std::string* message) {
    const Clock::time_point start = Clock::now();
    stats->lines += slot->chunk.lines;
    for (Share& share : slot->shares) share.Clear();
    slot->route.clear();
    slot->skipped.clear();
    slot->newest = -std::numeric_limits<double>::infinity();
    std::int64_t at_line = slot->chunk.first_line;
    try {
      ParseChunk(parser, slot, parsed, message, &at_line);
    } catch (const std::exception& e) {  // such as running out of memory
      slot->failure.Set(at_line, Stage::kParse, e.what());
    }
    stats->busy_seconds += Seconds(Clock::now() - start);
  }

  // Parses the lines of /*in*/ slot's chunk into its shares, up to a line
  // that stops the run; /*out*/ at_line follows the line being parsed.
  void ParseChunk(LineParser* parser, Slot* slot, ParsedLine* parsed_line,
                  std::string* message_text, std::int64_t* at_line) {
    ParsedLine& parsed = *parsed_line;
    std::string& message = *message_text;
    const int workers = static_cast<int>(workers_.size());
    const char* base = slot->chunk.bytes.data();
    ForEachLine(slot->chunk, [&](std::string_view line, std::int64_t number) {
      *at_line = number;
      if (line.empty()) return true;
      parsed.key = {};
      parsed.time = 0;
      parsed.record.clear();
      ParseResult parse = ParseResult::kStop;
      try {
        parse = parser->Parse(line, number, &parsed, &message);
      } catch (const std::exception& e) {
        message = e.what();
      }
      if (parse == ParseResult::kSkip) {
        slot->skipped.push_back({number, message});
        return true;
      }
      if (parse == ParseResult::kStop) {
        slot->failure.Set(number, Stage::kParse, message);
        return false;
      }
      // One worker takes every line: no key to hash.
      const int worker = workers == 1 ? 0 : WorkerOfKey(parsed.key, workers);
      Share& share = slot->shares[static_cast<std::size_t>(worker)];
      slot->route.push_back(worker);  // a route past the entries is never taken
      share.Store(parsed, number, slot->chunk.first_line, line.data() - base, line.size(),
                  slot->newest);
      slot->newest = std::max(slot->newest, parsed.time);
      return true;
    });
  }

  void WorkLoop(std::size_t index) {
    ThreadStats& stats = result_.workers[index];
    std::string message;
    double newest = newest_before_;
    for (std::int64_t seq = 0;; ++seq) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        worker_at_[index] = seq;
        work_ready_[index].wait(lock, [&] {
          return finished_ || broken_ || seq >= end_seq_ || seq > stop_seq_ ||
                 (SlotOf(seq).seq == seq && SlotOf(seq).state == Slot::State::kParsed);
        });
        if (finished_ || broken_ || seq >= end_seq_ || seq > stop_seq_) return;
        slot = &SlotOf(seq);
      }
      WorkSlot(index, slot, &stats, &newest, &message);
      const Share& share = slot->shares[index];
      std::lock_guard<std::mutex> lock(mutex_);
      if (++slot->workers_done == static_cast<int>(workers_.size())) chunk_done_.notify_one();
      if (share.failure.failed()) {
        StopAfter(seq);
        return;
      }
    }
  }

  // Hands worker /*in*/ index its share of /*in*/ slot's chunk, counting in
  // /*out*/ stats; /*in,out*/ newest is the newest time of the chunks before.
  void WorkSlot(std::size_t index, Slot* slot, ThreadStats* stats, double* newest,
                std::string* message_text) {
    LineWorker* worker = workers_[index];
    std::string& message = *message_text;
    const Clock::time_point start = Clock::now();
    // Counted here and added once a chunk: the workers' stats lie side by
    // side, and a write to them for every line would stall every worker.
    std::int64_t handled_lines = 0;
    Share& share = slot->shares[index];
    const char* text = slot->chunk.bytes.data();
    const std::int64_t first_line = slot->chunk.first_line;
    for (std::size_t i = 0; i < share.entries.size(); ++i) {
      const Share::Entry& entry = share.entries[i];
      const RoutedLine line =
          share.Line(entry, text, first_line, std::max(*newest, entry.newest_before));
      const std::size_t rows_before = share.rows.size();
      bool handled = false;
      message.clear();
      try {
        handled = worker->Handle(line, &share.rows, &message);
        if (handled && !message.empty()) share.skipped.push_back({line.number, message});
        if (share.rows.size() != rows_before) share.marks.push_back({i, share.rows.size()});
      } catch (const std::exception& e) {
        handled = false;
        message = e.what();
      }
      ++handled_lines;
      if (!handled) {
        share.failure.Set(line.number, Stage::kWork, message);
        break;
      }
    }
    *newest = std::max(*newest, slot->newest);
    stats->lines += handled_lines;
    stats->busy_seconds += Seconds(Clock::now() - start);
  }

  void WriteLoop() {
    for (std::int64_t seq = 0;; ++seq) {
      Slot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        chunk_done_.wait(lock, [&] {
          return broken_ || seq >= end_seq_ || seq > stop_seq_ ||
                 (SlotOf(seq).seq == seq && SlotOf(seq).state == Slot::State::kParsed &&
                  SlotOf(seq).workers_done == static_cast<int>(workers_.size()));
        });
        if (broken_ || seq >= end_seq_ || seq > stop_seq_) return;
        slot = &SlotOf(seq);
      }
      if (!WriteSlot(slot)) return;
      std::lock_guard<std::mutex> lock(mutex_);
      slot->state = Slot::State::kFree;
      slot->workers_done = 0;
      slot_freed_.notify_one();
    }
  }

  // Reads into /*out*/ slot; answers false at the end of the input, and on
  // a failure, which the slot then carries as an empty chunk.
  bool ReadSlot(Slot* slot) {
    bool got = false;
    slot->failure = Failure();
    try {
      got = reader_->Next(&slot->chunk);
      if (!got && !reader_->error().empty())
        slot->failure.Set(reader_->next_line(), Stage::kRead, reader_->error());
    } catch (const std::exception& e) {
      slot->failure.Set(reader_->next_line(), Stage::kRead, e.what());
    }
    if (slot->failure.failed()) {
      slot->chunk.bytes.clear();
      slot->chunk.lines = 0;
      for (Share& share : slot->shares) share.Clear();
      slot->route.clear();
      slot->skipped.clear();
    }
    return got;
  }

  // Writes the rows of /*in*/ slot, every worker done with it, in input
  // order. Answers false when the run ends with this chunk.
  bool WriteSlot(Slot* slot) {
    const std::size_t workers = workers_.size();
    // The failure at the lowest line in this chunk, if any, cuts it.
    const Failure* first = &slot->failure;
    for (const Share& share : slot->shares) {
      if (share.failure.failed() && (!first->failed() || share.failure.line < first->line))
        first = &share.failure;
    }
    const std::int64_t cut = first->failed() ? first->line : kNever;
    skipped_.clear();
    for (const Skip& skip : slot->skipped) skipped_.push_back(&skip);
    for (const Share& share : slot->shares) {
      for (const Skip& skip : share.skipped) skipped_.push_back(&skip);
    }
    std::sort(skipped_.begin(), skipped_.end(),
              [](const Skip* a, const Skip* b) { return a->number < b->number; });
    for (const Skip* skip : skipped_) {
      if (skip->number < cut) output_->Skipped(skip->number, skip->message);
    }
    merged_.clear();
    next_entry_.assign(workers, 0);
    next_mark_.assign(workers, 0);
    rows_at_.assign(workers, 0);
    for (const int worker : slot->route) {
      const auto w = static_cast<std::size_t>(worker);
      const Share& share = slot->shares[w];
      const std::size_t entry = next_entry_[w]++;
      if (entry >= share.entries.size() || slot->chunk.first_line + share.entries[entry].line > cut)
        break;
      if (next_mark_[w] < share.marks.size() && share.marks[next_mark_[w]].entry == entry) {
        const std::size_t end = share.marks[next_mark_[w]++].rows_end;
        merged_.append(share.rows.view().substr(rows_at_[w], end - rows_at_[w]));
        rows_at_[w] = end;
      }
    }
    InputPosition through{slot->chunk.first_line + slot->chunk.lines - 1, slot->chunk.end_offset};
    if (first->failed()) through.line = first->line - 1;
    std::string message;
    bool wrote = false;
    try {
      std::string_view rows = merged_;
      if (format_later_) {
        formatted_.Clear();
        workers_.front()->FormatRows(merged_, &formatted_);
        rows = formatted_.view();
      }
      wrote = output_->Write(rows, through, &message);
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (!wrote) {
      result_.failed = Stage::kWrite;
      result_.message = message;
      return false;
    }
    result_.written = through;
    if (first->failed()) {
      result_.failed = first->stage;
      result_.failed_line = first->line;
      result_.message = first->message;
      return false;
    }
    return true;
  }

  const double newest_before_;  // of the lines handled before the pipeline
  ChunkReader* reader_;
  const std::vector<LineParser*>& parsers_;
  const std::vector<LineWorker*>& workers_;
  MergedOutput* output_;
  // Each worker waits on its own, for the next chunk it handles.
  std::vector<std::condition_variable> work_ready_;
  std::vector<std::int64_t> worker_at_;  // the chunk each worker handles or waits for
  std::vector<Slot> slots_;
  PipelineResult result_;  // the writer's, but for each thread's own stats
  // The writer's, reused from chunk to chunk.
  std::string merged_;
  std::vector<const Skip*> skipped_;
  std::vector<std::size_t> next_entry_, next_mark_, rows_at_;
  bool format_later_ = false;  // the only worker's rows come as records
  RowText formatted_;          // their text

  std::mutex mutex_;
  std::condition_variable slot_freed_;  // the reader waits for a free slot
  std::condition_variable chunk_read_;  // parsers wait for a chunk to parse
  std::condition_variable chunk_done_;  // the writer waits for every worker's share
  std::vector<std::int64_t> to_parse_;
  bool reading_ = true;
  bool finished_ = false;           // the writer is done: every thread ends
  const char* broken_ = nullptr;    // why a thread failed outside a line: every thread ends
  std::int64_t end_seq_ = kNever;   // the number of chunks, once read
  std::int64_t stop_seq_ = kNever;  // the first chunk known to carry a failure
};

}  // namespace

std::uint64_t KeyHash(std::string_view key) {
  // FNV-1a, then a finaliser that spreads it over the low bits too.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  return hash;
}

int WorkerOfKey(std::string_view key, int workers) {
  return static_cast<int>(KeyHash(key) % static_cast<std::uint64_t>(workers));
}

void RowText::Append(std::string_view text) {
  char* at = Reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
}

PipelineResult RunKeyedPipeline(ChunkReader* reader, const std::vector<LineParser*>& parsers,
                                const std::vector<LineWorker*>& workers, MergedOutput* output,
                                int chunks_in_flight, double newest_before) {
  return Pipeline(reader, parsers, workers, output, chunks_in_flight, newest_before).Run();
}

}  // namespace tdd::host
