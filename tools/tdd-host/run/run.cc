#include "run.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "append_file.h"
#include "buckets.h"
#include "chain.h"
#include "chunk_reader.h"
#include "csv_input.h"
#include "input.h"
#include "key_table.h"
#include "line_parser.h"
#include "module_host.h"
#include "na_tokens.h"
#include "output.h"
#include "output_file.h"
#include "pipeline.h"
#include "plot.h"
#include "progress.h"
#include "redis_run.h"
#include "run_setup.h"
#include "say.h"
#include "signals.h"
#include "state_file.h"
#include "time_ticks.h"
#include "write_row.h"

namespace tdd::host {
namespace {

using Clock = std::chrono::steady_clock;

// Bad lines reported one by one under --skip-bad; the rest are only counted.
constexpr long kReportedBadLines = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double PerSecond(const ThreadStats& stats) {
  return stats.busy_seconds > 0 ? static_cast<double>(stats.lines) / stats.busy_seconds : 0.0;
}

// The cores this process may run on (its affinity, as a container or
// taskset sets it), or the machine's when that cannot be read.
unsigned CoresToRunOn() {
  cpu_set_t cores;
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
    return static_cast<unsigned>(CPU_COUNT(&cores));
  return std::thread::hardware_concurrency();
}

// Resident memory in bytes, or -1 when it cannot be read.
std::int64_t ResidentBytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return -1;
  // The second field is the resident size, in pages.
  char* end = nullptr;
  std::strtoll(text, &end, 10);
  const char* second = end;
  const long long resident = std::strtoll(second, &end, 10);
  if (end == second || resident < 0) return -1;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// Parsers and workers are made together on the main thread and then written
// for every line by their own threads: each on cache lines of its own, so
// that those writes do not stall the thread whose object lies next to it.
constexpr std::size_t kCacheLine = 64;

// Parses lines with the host's own line parser into the numbers a worker
// takes. The order of the times is each series', checked by its worker.
class alignas(kCacheLine) SeriesParser final : public LineParser {
 public:
  SeriesParser(const std::vector<std::string>& names, const ColumnLayout& layout,
               const TimeTicks& ticks, bool iso, const Options& options,
               const std::string& input_name)
      : parser_(names, layout, ticks, iso, input_name, NaTokens(options.na_tokens),
                /*arrival_order=*/true),
        skip_bad_(options.skip_bad) {}

  ParseResult Parse(std::string_view line, std::int64_t line_number, ParsedLine* parsed,
                    std::string* message) override {
    const auto count = static_cast<std::size_t>(parser_.value_count());
    parsed->values.resize(count);
    parsed->set.resize(count);
    if (!parser_.Parse(line, line_number, &parsed->time, parsed->values.data(), parsed->set.data(),
                       message))
      return skip_bad_ ? ParseResult::kSkip : ParseResult::kStop;
    parsed->key = parser_.key();
    return ParseResult::kRoute;
  }

  const TimeCodec& codec() const { return parser_.codec(); }
  void AdoptCodec(const TimeCodec& codec) { parser_.AdoptCodec(codec); }

 private:
  CsvLineParser parser_;
  bool skip_bad_;
};

// What the workers share, read only while they run.
struct WorkerSetup {
  Chain::Config config;
  const ChainShape* shape = nullptr;  // its managers serve every worker's chains
  std::string input_name;
  const std::vector<std::string>* names = nullptr;  // the input's columns
  int time_column = 0;                              // from 0
  char delimiter = ',';
  std::vector<unsigned char> levels;  // by level, whether its rows are written; empty: all
  bool keyed = false;                 // rows begin with their key
  bool arrival_order = false;
  bool skip_bad = false;
  int precision = 0;
  RowLog::Kind wanted = RowLog::Kind::kAggregate;
  int columns = 0;  // value cells of a written row
  double idle = 0;  // --key-idle in the chains' time; 0: keys never go
  Plot* plot = nullptr;
  std::string plot_key;          // with keyed: the key whose series is drawn
  int plot_value = 0;            // the value drawn, from 0
  int plot_cell = 0;             // its first aggregation's cell in an aggregate row
  std::vector<int> plot_series;  // that value, then each level
  // --buckets: the width in ticks, and whether an empty bucket's cells are
  // 0 (counts) rather than empty.
  bool buckets = false;
  std::int64_t bucket_ticks = 0;
  std::vector<double> empty_bucket;  // its cells: 0 for a count, else none
  bool counted = false;              // times are ticks after an origin
  ZoneClock zone;                    // --tz, for buckets of whole days
};

// The chains of the series that hash to one worker, fed on its thread alone.
// Without a key the input is one series, and one worker has it.
class alignas(kCacheLine) SeriesWorker final : public LineWorker {
 public:
  explicit SeriesWorker(const WorkerSetup& setup, const TimeTicks& ticks)
      : setup_(setup),
        codec_(TimeTicks{}, false),
        shape_(setup.shape->WithRows(&rows_)),
        grid_(setup.bucket_ticks > 0 ? setup.bucket_ticks : 1, ticks, setup.counted, setup.zone),
        series_(setup.idle > 0 || setup.buckets) {}

  bool Handle(const RoutedLine& line, RowText* rows, std::string* message) override {
    const double time = line.time;
    const double newest_before = std::max(line.newest_before, newest_floor_);
    newest_seen_ = std::max(newest_seen_, time);
    Series* series = Find(line.key, newest_before, message);
    if (series == nullptr) {
      *message =
          setup_.input_name + ":" + std::to_string(line.number) + ": the key's chain: " + *message;
      return Failed(line.number, kExitModule);
    }
    if (!setup_.arrival_order && series->previous_line != 0 && time < series->previous_time) {
      std::vector<std::string_view> cells;
      SplitError split;
      SplitCells(line.text, &cells, &split, setup_.delimiter);
      *message = CellWhere(setup_.input_name, *setup_.names, line.number, setup_.time_column + 1) +
                 ShowCell(cells[static_cast<std::size_t>(setup_.time_column)]) + ": " +
                 (series->previous_line > 0 ? EarlierTimeReason(series->previous_line)
                                            : "earlier than its last time in the resumed state");
      // A line passed over is answered with its message.
      return setup_.skip_bad || Failed(line.number, kExitInput);
    }
    if (setup_.buckets) {
      const int status = EnterBucket(series, line.number, time, rows, message);
      // A line passed over is answered with its message.
      if (status == kExitInput) return setup_.skip_bad || Failed(line.number, kExitInput);
      if (status != kExitOk) return Failed(line.number, status);
    }
    series->previous_time = time;
    series->previous_line = line.number;
    series->newest = std::max(series->newest, time);
    Chain& chain = series->chain;
    const bool taken = chain.Add(time, line.values, line.set);
    ++items_;
    if (setup_.buckets) {
      // The bucket's row is its window's last aggregate, written when the
      // bucket closes.
      rows_.ForEach([&](const RowLog::Row& row) {
        if (row.kind == RowLog::Kind::kAggregate && row.level == 0) {
          OpenBucket& open = *BucketOf(*series);
          open.count = row.count;
          open.values.assign(row.values, row.values + row.value_count);
        }
      });
    } else if (!rows_.empty()) {
      const std::string_view key = KeyCell(*series);
      rows_.ForEach([&](const RowLog::Row& row) {
        if (row.kind == setup_.wanted && Written(row.level)) WriteRow(key, row, rows);
        PlotRow(*series, row);
      });
    }
    rows_.Clear();
    if (series->plotted) {
      const auto drawn = static_cast<std::size_t>(setup_.plot_value);
      setup_.plot->AddPoint(setup_.plot_series[0], codec_.AxisValue(time),
                            line.set[drawn] != 0 ? line.values[drawn] : std::nan(""));
    }
    if (!taken) {
      *message = setup_.input_name + ":" + std::to_string(line.number) +
                 ": the module did not take the item made from this line";
      return Failed(line.number, kExitModule);
    }
    if (chain.lost_rows()) {
      *message = "the module reported an update of a window without its aggregate";
      return Failed(line.number, kExitModule);
    }
    // Last: the series just fed may be idle itself (the newest time can be
    // another worker's key's), and its chain go here.
    if (setup_.idle > 0) {
      MakeNewest(series);
      ReleaseIdle(std::max(newest_before, time));
    }
    return true;
  }

  void AdoptCodec(const TimeCodec& codec) {
    codec_ = codec;
    writing_.codec = codec;
  }

  // One worker's rows take less of its time as records; the thread that
  // writes them makes their text.
  bool FormatLater() override {
    format_later_ = true;
    return true;
  }
  void FormatRows(std::string_view records, RowText* text) override {
    const char* at = records.data();
    const char* const end = at + records.size();
    while (at < end) {
      RecordHead head;
      std::memcpy(&head, at, sizeof head);
      at += sizeof head;
      const std::string_view key(at, head.key_size);
      at += head.key_size;
      // The values are copied out: a record keeps them unaligned.
      const auto count = static_cast<std::size_t>(head.value_count);
      writing_.values.resize(count);
      if (count > 0) std::memcpy(writing_.values.data(), at, count * sizeof(double));
      at += count * sizeof(double);
      const RowLog::Row row{
          head.kind, head.level, head.time, head.count, writing_.values.data(), head.value_count};
      FormatText(key, row, writing_.codec, text);
    }
  }

  // --buckets: the row of every series' open bucket, with the number of
  // the line that series was fed last, into /*out*/ closing.
  void CloseBuckets(std::vector<std::pair<std::int64_t, std::string>>* closing) {
    format_later_ = false;  // the pipeline has ended: these rows are text at once
    series_.ForEach([&](const Series& series) {
      if (BucketOf(series) == nullptr) return;
      RowText text;
      WriteBucket(series, &text);
      closing->emplace_back(series.previous_line, std::string(text.view()));
    });
  }

  // Takes a series of a resumed state, its chain built and restored; order
  // ranks it among the resumed series (all below 0), least lately fed
  // first. Answers false with /*out*/ message and the exit /*out*/ status.
  bool Resume(const SavedSeries& saved, std::int64_t order, std::string* message, int* status) {
    if (series_.Find(saved.key) != nullptr) {
      *message = "the state holds the key " + ShowCell(saved.key) + " twice";
      *status = kExitInput;
      return false;
    }
    Series* series = Insert(saved.key);
    if (!series->chain.Build(message)) {
      Discard(series);
      *status = kExitModule;
      return false;
    }
    if (!RestoreChain(series->chain, saved.chain)) {
      Discard(series);
      *message = "the module refused to restore the chain of " +
                 (setup_.keyed ? "the key " + ShowCell(saved.key) : std::string("the series"));
      *status = kExitInput;
      return false;
    }
    series->previous_time = saved.previous_time;
    series->newest = saved.newest;
    series->previous_line = order;
    if (setup_.idle > 0) MakeNewest(series);
    return true;
  }
  // Lines before the first this worker is handed were routed at /*in*/
  // newest, or later.
  void TakeNewest(double newest) { newest_floor_ = std::max(newest_floor_, newest); }
  // The newest time of every line handed here or before.
  double newest() const { return std::max(newest_floor_, newest_seen_); }
  // Visits every series: its key, the time of its last line, its newest
  // time, the rank of its last line (by line number; resumed ones below
  // 0), and its chain.
  template <class Visit>
  void ForEachSeries(Visit visit) {
    series_.ForEach([&](Series& series) {
      visit(series_.KeyOf(&series), series.previous_time, series.newest, series.previous_line,
            series.chain);
    });
  }

  // The status and line of the failure it answered, if any.
  int failed_status() const { return failed_status_; }
  std::int64_t failed_line() const { return failed_line_; }
  std::int64_t items() const { return items_; }
  // The series seen, a released one counting again when it comes back.
  std::int64_t keys_seen() const { return keys_seen_; }
  bool saw_plot_key() const { return saw_plot_key_; }
  // Safe from any thread, for --stats-every.
  std::int64_t live_keys() const { return live_keys_.load(std::memory_order_relaxed); }
  std::int64_t released() const { return released_.load(std::memory_order_relaxed); }

 private:
  // --buckets: a series' open bucket and its window's last aggregate.
  struct OpenBucket {
    double index = 0;
    double shift = 0;  // from the grid of the epoch, in ticks
    int count = 0;
    std::vector<double> values;
  };
  // One per key, with its key in one allocation of the table's: the
  // chain's own windows and what the worker tracks of the key, nothing that
  // every key shares.
  struct Series {
    explicit Series(ChainShape* shape) : chain(shape) {}
    Chain chain;
    double previous_time = 0;
    double newest = 0;
    // 0: no line taken yet; below 0: the last line was a resumed state's.
    std::int64_t previous_line = 0;
    Series* next_in_bucket = nullptr;  // the table's
    std::uint32_t key_size = 0;        // the table's
    bool plotted = false;
    bool quoted_key = false;  // its CSV cell is not the key as it stands
  };
  // What only --key-idle and --buckets use, kept after each series only in
  // their runs.
  struct SeriesTail {
    // With --key-idle: the series from the least lately fed on.
    Series* older = nullptr;
    Series* newer = nullptr;
    // --buckets: the open bucket, once there is one.
    std::unique_ptr<OpenBucket> bucket;
  };

  OpenBucket* BucketOf(const Series& series) const { return series_.TailOf(&series).bucket.get(); }
  SeriesTail& Links(Series* series) { return series_.TailOf(series); }

  bool Written(int level) const {
    return setup_.levels.empty() || setup_.levels[static_cast<std::size_t>(level)] != 0;
  }

  // The key of /*in*/ series as its rows' first cell, valid until the next
  // call.
  std::string_view KeyCell(const Series& series) {
    if (!series.quoted_key) return series_.KeyOf(&series);
    key_cell_.clear();
    AppendCsvCell(series_.KeyOf(&series), &key_cell_);
    return key_cell_;
  }
  // Writes /*in*/ row to /*out*/ rows, after /*in*/ key with --key: as
  // text, or as a record once FormatLater answered true. Inline in the loop
  // over every line's rows, as it was written there.
  [[gnu::always_inline]] void WriteRow(std::string_view key, const RowLog::Row& row,
                                       RowText* rows) {
    if (format_later_) {
      AppendRecord(key, row, rows);
      return;
    }
    FormatText(key, row, codec_, rows);
  }
  [[gnu::always_inline]] void FormatText(std::string_view key, const RowLog::Row& row,
                                         const TimeCodec& codec, RowText* rows) const {
    char* at = rows->Reserve(key.size() + 1 + MaxRowLength(setup_.columns));
    if (setup_.keyed) {
      std::memcpy(at, key.data(), key.size());
      at += key.size();
      *at++ = ',';
    }
    rows->Commit(FormatRow(row, setup_.columns, codec, setup_.precision, at));
  }
  // A row as a record: this head, then the key's cell, then the values.
  struct RecordHead {
    std::uint32_t key_size;
    RowLog::Kind kind;
    int level;
    int count;
    int value_count;
    double time;
  };
  void AppendRecord(std::string_view key, const RowLog::Row& row, RowText* rows) const {
    const RecordHead head{static_cast<std::uint32_t>(key.size()),
                          row.kind,
                          row.level,
                          row.count,
                          row.value_count,
                          row.time};
    const std::size_t values = sizeof(double) * static_cast<std::size_t>(row.value_count);
    char* at = rows->Reserve(sizeof head + key.size() + values);
    std::memcpy(at, &head, sizeof head);
    at += sizeof head;
    if (!key.empty()) std::memcpy(at, key.data(), key.size());
    at += key.size();
    if (values > 0) std::memcpy(at, row.values, values);
    rows->Commit(at + values);
  }
  void PlotRow(const Series& series, const RowLog::Row& row) {
    if (series.plotted && row.kind == RowLog::Kind::kAggregate &&
        row.value_count > setup_.plot_cell && Written(row.level)) {
      setup_.plot->AddPoint(setup_.plot_series[static_cast<std::size_t>(row.level) + 1],
                            codec_.AxisValue(row.time), row.values[setup_.plot_cell]);
    }
  }

  // Writes the row of /*in*/ series' open bucket.
  void WriteBucket(const Series& series, RowText* rows) {
    const OpenBucket& open = *BucketOf(series);
    const RowLog::Row row{RowLog::Kind::kAggregate,
                          0,
                          grid_.StartOf(open.index, open.shift, codec_.origin().micros),
                          open.count,
                          open.values.data(),
                          static_cast<int>(open.values.size())};
    WriteRow(KeyCell(series), row, rows);
    PlotRow(series, row);
  }

  // Before /*in*/ series takes the line at /*in*/ time: when the time lies
  // past its open bucket, writes that bucket's row and one for each empty
  // bucket after it, and makes the window anew for the time's bucket.
  // Answers kExitOk, or the status with /*out*/ message: kExitInput for a
  // bad line (too many empty buckets; nothing changed), kExitModule when
  // the module cannot make the window.
  int EnterBucket(Series* series, std::int64_t number, double time, RowText* rows,
                  std::string* message) {
    const std::int64_t origin_us = codec_.origin().micros;
    std::unique_ptr<OpenBucket>& made = series_.TailOf(series).bucket;
    const bool was_open = made != nullptr;
    if (!was_open) {
      made = std::make_unique<OpenBucket>();
      made->shift = grid_.ShiftFor(time, origin_us);
    }
    OpenBucket& open = *made;
    const double bucket = grid_.IndexOf(time, open.shift, origin_us);
    if (was_open && bucket != open.index) {
      if (!(bucket - open.index - 1 <= static_cast<double>(kMaxEmptyBuckets))) {
        *message = setup_.input_name + ":" + std::to_string(number) +
                   ": column 1: the time lies more than " + std::to_string(kMaxEmptyBuckets) +
                   " empty buckets after the line before's";
        return kExitInput;
      }
      WriteBucket(*series, rows);
      open.count = 0;
      open.values = setup_.empty_bucket;
      for (open.index += 1; open.index < bucket; open.index += 1) WriteBucket(*series, rows);
      std::string error;
      if (!series->chain.Rebuild(&error)) {
        *message =
            setup_.input_name + ":" + std::to_string(number) + ": the bucket's window: " + error;
        return kExitModule;
      }
    }
    open.index = bucket;
    return kExitOk;
  }

  // A series whose newest time lies this far behind /*in*/ newest is idle.
  bool Idle(const Series& series, double newest) const {
    return setup_.idle > 0 && newest - series.newest >= setup_.idle;
  }

  // The series of /*in*/ key, its chain built on first sight, or again when
  // the old one was idle before the line; null, with /*out*/ message, when
  // the module cannot build it.
  Series* Find(std::string_view key, double newest_before, std::string* message) {
    // One series, or a key's lines one after another, need no lookup.
    if (last_ != nullptr && series_.KeyOf(last_) == key && !Idle(*last_, newest_before)) {
      return last_;
    }
    if (Series* found = series_.Find(key)) {
      if (!Idle(*found, newest_before)) return last_ = found;
      Release(found);
    }
    Series* series = Insert(key);
    if (!series->chain.Build(message)) {
      Discard(series);
      return nullptr;
    }
    ++keys_seen_;
    return last_ = series;
  }

  // A new series of /*in*/ key, its chain not built yet. The key is not in
  // the map.
  Series* Insert(std::string_view key) {
    Series& series = *series_.Insert(key, shape_.get());
    if (setup_.keyed) {
      key_cell_.clear();
      AppendCsvCell(key, &key_cell_);
      series.quoted_key = key_cell_ != key;
    }
    series.plotted = setup_.plot != nullptr && (!setup_.keyed || key == setup_.plot_key);
    saw_plot_key_ = saw_plot_key_ || series.plotted;
    live_keys_.store(static_cast<std::int64_t>(series_.size()), std::memory_order_relaxed);
    return &series;
  }
  // Drops a series just inserted, whose chain the module would not build
  // or restore.
  void Discard(Series* series) {
    series_.Erase(series);
    rows_.Clear();
    live_keys_.store(static_cast<std::int64_t>(series_.size()), std::memory_order_relaxed);
  }

  // Moves /*in*/ series to the newest end of the list of series.
  void MakeNewest(Series* series) {
    if (newest_ == series) return;
    Unlink(series);
    Links(series).older = newest_;
    if (newest_ != nullptr) Links(newest_).newer = series;
    newest_ = series;
    if (oldest_ == nullptr) oldest_ = series;
  }
  void Unlink(Series* series) {
    SeriesTail& links = Links(series);
    if (links.older != nullptr) Links(links.older).newer = links.newer;
    if (links.newer != nullptr) Links(links.newer).older = links.older;
    if (oldest_ == series) oldest_ = links.newer;
    if (newest_ == series) newest_ = links.older;
    links.older = links.newer = nullptr;
  }
  // Releases the series fed on least lately while they are idle: a line of
  // theirs would find them so and start anew, so that their chains can go
  // now. Each goes without a row.
  void ReleaseIdle(double newest) {
    while (oldest_ != nullptr && Idle(*oldest_, newest)) Release(oldest_);
  }
  void Release(Series* series) {
    if (last_ == series) last_ = nullptr;
    Unlink(series);
    series_.Erase(series);
    rows_.Clear();
    released_.store(released_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    live_keys_.store(static_cast<std::int64_t>(series_.size()), std::memory_order_relaxed);
  }

  bool Failed(std::int64_t line, int status) {
    failed_line_ = line;
    failed_status_ = status;
    return false;
  }

  const WorkerSetup& setup_;
  TimeCodec codec_;
  bool format_later_ = false;                // rows go out as records, for FormatRows
  RowLog rows_;                              // every chain's, taken and cleared after each line
  std::string key_cell_;                     // a key quoted as a CSV cell
  const std::unique_ptr<ChainShape> shape_;  // the run's, with rows_
  BucketGrid grid_;                          // with --buckets
  KeyTable<Series, SeriesTail> series_;
  Series* oldest_ = nullptr;
  Series* newest_ = nullptr;
  Series* last_ = nullptr;  // the series of the line before
  std::int64_t items_ = 0;
  // The lines before those handed here, of every worker, reached this.
  double newest_floor_ = -std::numeric_limits<double>::infinity();
  double newest_seen_ = -std::numeric_limits<double>::infinity();
  std::int64_t keys_seen_ = 0;
  bool saw_plot_key_ = false;
  int failed_status_ = kExitOk;
  std::int64_t failed_line_ = 0;
  std::atomic<std::int64_t> live_keys_{0};
  std::atomic<std::int64_t> released_{0};
  // FormatRows', on the writing thread: a codec of its own (its zone keeps
  // a cache) and the values of one record.
  struct alignas(kCacheLine) Writing {
    Writing() : codec(TimeTicks{}, false) {}
    TimeCodec codec;
    std::vector<double> values;
  };
  Writing writing_;
};

// Writes the merged rows on the pipeline's calling thread.
class RowsOut final : public MergedOutput {
 public:
  // Every kWriteBackBytes written to a temporary file, the system is asked
  // to start writing the file out: the sync before it replaces the
  // destination then waits for the last part alone.
  static constexpr std::size_t kWriteBackBytes = std::size_t{32} << 20;

  // /*in*/ temporary_fd: the file that replaces the output at the end, or
  // -1. live: every batch of rows is written out as it comes. append: told
  // of every write, to sync it.
  RowsOut(OutputBuffer* out, Progress* progress, int temporary_fd, bool live, AppendFile* append)
      : out_(out), progress_(progress), temporary_fd_(temporary_fd), live_(live), append_(append) {}

  bool Write(std::string_view rows, const InputPosition& through, std::string* message) override {
    out_->Append(rows);
    unsynced_ += rows.size();
    if (temporary_fd_ >= 0 && unsynced_ >= kWriteBackBytes) {
      unsynced_ = 0;
      // Only a hint: where it is not supported the sync does it all.
      if (out_->Flush()) ::sync_file_range(temporary_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Rows end whole in every batch: a flush here writes whole lines.
    if ((live_ || append_ != nullptr) && !rows.empty() && out_->Flush() && append_ != nullptr)
      append_->Wrote();
    if (out_->failed()) {
      *message = "cannot write the output: " + out_->error();
      return false;
    }
    progress_->Update(through.line, through.bytes);
    lines_.store(through.line, std::memory_order_relaxed);
    return true;
  }
  void Skipped(std::int64_t, const std::string& message) override {
    if (++bad_lines_ <= kReportedBadLines) Say("%s (skipped)", message.c_str());
  }
  std::int64_t bad_lines() const { return bad_lines_; }
  // The input lines whose rows are written; safe from any thread.
  std::int64_t lines() const { return lines_.load(std::memory_order_relaxed); }

 private:
  OutputBuffer* out_;
  Progress* progress_;
  int temporary_fd_;
  bool live_;
  AppendFile* append_;
  std::size_t unsynced_ = 0;  // bytes written since writing out last started
  std::int64_t bad_lines_ = 0;
  std::atomic<std::int64_t> lines_{0};
};

// --stats-every: a line on standard error every period, from a thread of
// its own, until it is destroyed.
class StatsTicker {
 public:
  StatsTicker(double seconds, std::function<void(double elapsed)> report)
      : period_(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds))),
        report_(std::move(report)) {
    const AsynchronousSignalsHeldBack held;
    thread_ = std::thread([this] { Loop(); });
  }
  ~StatsTicker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    stop_.notify_one();
    thread_.join();
  }
  StatsTicker(const StatsTicker&) = delete;
  StatsTicker& operator=(const StatsTicker&) = delete;

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    Clock::time_point last = Clock::now();
    while (!stop_.wait_for(lock, period_, [this] { return stopping_; })) {
      const Clock::time_point now = Clock::now();
      report_(Seconds(now - last));
      last = now;
    }
  }

  Clock::duration period_;
  std::function<void(double)> report_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

// One run: Open makes everything it needs; PrimeFirstLine and Pipe take the
// lines through the pipeline (reading, parsers, the workers that own the
// chains, the writer that keeps input order); Finish unloads the module,
// draws, and only then puts the files in place. One series is one key.
class HostRun {
 public:
  explicit HostRun(const Options& options)
      : options_(options), keyed_(!options.key.empty()), start_(Clock::now()) {}
  // A signal must not reach the reader once it is gone, as when the run
  // ends by an exception.
  ~HostRun() { SetGentleStop(nullptr, nullptr); }
  HostRun(const HostRun&) = delete;
  HostRun& operator=(const HostRun&) = delete;

  int Go() {
    if (Open() && ResumeChains() && PrimeFirstLine()) Pipe();
    if (options_.buckets && status_ == kExitOk) CloseBuckets();
    SetGentleStop(nullptr, nullptr);
    return Finish();
  }

 private:
  // Answers false when the run ends before the lines are read.
  bool Open();
  bool OpenOutput(const std::string& header);
  // Finds the time, key and value columns in the header.
  bool LayOutColumns();
  // --resume-state: reads the state and checks it against this run.
  bool ReadResumedState();
  // --resume-state: makes the parsers and workers, gives them the time
  // column's form that the state fixed, and restores every series' chain
  // in the worker of its key.
  bool ResumeChains();
  // --save-state: writes every series' state to the file's temporary
  // replacement, on this thread once the workers' threads have ended.
  void WriteState();
  // The parsers and workers, once the first line that is not blank is read.
  void MakeThreads();
  // Takes the first line that is not blank through a parser and its worker
  // on this thread: it fixes the time column's form, which every parser and
  // worker then adopts. Answers false when the run ends there.
  bool PrimeFirstLine();
  // Reads, parses, feeds and writes every other line.
  void Pipe();
  // --buckets, once every line is fed: writes the row of each series' open
  // bucket, in the order of their last lines, the same for every number of
  // threads.
  void CloseBuckets();
  int Finish();
  void ReportStats(const UnloadReport& unload);
  void ReportProgress(double elapsed);

  void Fail(int code, const std::string& message) {
    Say("%s", message.c_str());
    if (status_ == kExitOk) status_ = code;
  }
  // A read error, unless a signal stopped the reading.
  void FailRead(const std::string& error) {
    if (!reader_->stopped_by_cancel()) Fail(kExitInput, input_.name() + ": " + error);
  }
  static void StopReading(void* reader) { static_cast<ChunkReader*>(reader)->Cancel(); }

  const Options& options_;
  const bool keyed_;
  const Clock::time_point start_;
  int status_ = kExitOk;
  std::string error_;

  std::unique_ptr<Plot> plot_;
  Input input_;
  std::unique_ptr<ChunkReader> reader_;
  std::vector<std::string> names_;        // the input's columns
  std::vector<std::string> value_names_;  // the time column, then the value columns
  ColumnLayout layout_;
  std::string first_line_;  // the first that is not blank, if any
  std::int64_t first_number_ = 0;
  std::int64_t primed_lines_ = 0;  // parsed before the pipeline started
  int primed_worker_ = 0;
  double primed_time_ = 0;  // the first line's
  bool iso_ = false;
  bool form_fixed_ = false;  // a line fixed the time column's form, here or before resuming
  TimeTicks ticks_;
  TimeSetting time_setting_;            // --epoch and --tz
  std::vector<StateSetting> settings_;  // what a continued run must share
  SavedState resumed_;                  // --resume-state's, until the chains are restored
  std::unique_ptr<StateWriter> state_writer_;
  std::unique_ptr<ModuleHost> host_;
  // Its managers go after every chain (workers_) and before the module.
  std::unique_ptr<ChainShape> shape_;
  WorkerSetup setup_;
  OutputFile output_file_;
  AppendFile append_file_;
  std::unique_ptr<OutputBuffer> out_;
  std::unique_ptr<Progress> progress_;
  std::unique_ptr<RowsOut> merged_;
  std::vector<std::unique_ptr<SeriesParser>> parsers_;
  std::vector<std::unique_ptr<SeriesWorker>> workers_;
  PipelineResult result_;
  std::int64_t ticked_lines_ = 0;  // the ticker's
};

bool HostRun::Open() {
  if (int status = OpenPlotAndInput(options_, &plot_, &input_, &error_); status != kExitOk) {
    Fail(status, error_);
    return false;
  }
  reader_ = std::make_unique<ChunkReader>(input_.fd());
  SetGentleStop(&HostRun::StopReading, reader_.get());
  std::string header;
  if (!reader_->ReadLine(&header)) {
    if (reader_->error().empty()) {
      Fail(kExitInput, input_.name() + " is empty: a header row was expected");
    } else {
      FailRead(reader_->error());
    }
    return false;
  }
  if (!ParseHeader(header, input_.name(), options_.delimiter, &names_, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  if (!LayOutColumns()) return false;
  settings_ = StateSettings(options_, value_names_);
  if (!options_.resume_state.empty() && !ReadResumedState()) return false;
  if (plot_ != nullptr) {
    setup_.plot_value = PlotColumn(options_, value_names_, &error_) - 1;
    if (setup_.plot_value < 0) {
      Fail(kExitUsage, error_);
      return false;
    }
  }
  const std::string module_path = options_.module.empty() ? DefaultModulePath() : options_.module;
  // One series is fed on one thread: counting its instances costs little.
  host_ = ModuleHost::Load(module_path, &error_, options_.check || !keyed_);
  if (host_ == nullptr) {
    Fail(kExitModule, error_);
    return false;
  }
  // The first line that is not blank fixes the time column's form, and with
  // it one tick for every key, before any parser or worker starts.
  while (reader_->ReadLine(&first_line_) && first_line_.empty()) {
  }
  if (!reader_->error().empty()) {
    FailRead(reader_->error());
    return false;
  }
  first_number_ = reader_->next_line() - 1;
  iso_ = !first_line_.empty() && TimeColumnIsIso(first_line_, layout_.time, layout_.delimiter);
  ticks_ = iso_ || options_.epoch_ns > 0 ? ChooseTimeTicks(options_.chain, options_.chain_unit_us)
                                         : TimeTicks{};
  form_fixed_ = !first_line_.empty();
  if (resumed_.form.fixed) {
    // The run that saved read the input's first line: its form holds.
    if (form_fixed_ && iso_ != resumed_.form.iso) {
      Fail(kExitInput, input_.name() + ":" + std::to_string(first_number_) + ": " +
                           (iso_ ? "an ISO time" : "a number") + " in the time column, but the " +
                           "times of --resume-state " + options_.resume_state + " were " +
                           (resumed_.form.iso ? "ISO times" : "numbers"));
      return false;
    }
    iso_ = resumed_.form.iso;
    ticks_ = resumed_.form.ticks;
    form_fixed_ = true;
  }
  if (form_fixed_ && !iso_ && options_.epoch_ns == 0 && options_.chain_has_durations) {
    Fail(kExitUsage, std::string(options_.buckets ? "--buckets" : "--chain") +
                         ": a numeric time with durations and no --epoch: give --epoch " +
                         "s|ms|us|ns, the unit that the numbers count since 1970");
    return false;
  }
  if (form_fixed_) {
    for (const std::string& warning : TimeFormWarnings(options_, iso_))
      std::fprintf(stderr, "warning: %s\n", warning.c_str());
  }
  // Buckets lie end to end from the epoch: the origin is the start of one.
  if (options_.buckets && ticks_.tick_us > 0 && (iso_ || options_.epoch_ns > 0))
    ticks_.grid = options_.chain.front().width * ticks_.per_unit;
  time_setting_.epoch_ns = options_.epoch_ns;
  if (!options_.time_zone.empty() &&
      !ZoneClock::Find(options_.time_zone, &time_setting_.zone, &error_)) {
    Fail(kExitUsage, error_);
    return false;
  }
  setup_.config =
      ChainConfig(options_, ticks_, static_cast<int>(value_names_.size()) - 1, plot_ != nullptr);
  // Every key's chain is built on first sight; one built now finds a chain
  // the module refuses before any line is read, and its shape.
  shape_ = ChainShape::Make(host_.get(), setup_.config, &error_);
  if (shape_ == nullptr) {
    Fail(kExitModule, error_);
    return false;
  }
  setup_.shape = shape_.get();
  if (!Chain(shape_.get()).Build(&error_)) {
    Fail(kExitModule, error_);
    return false;
  }
  const int aggregate_count = shape_->aggregate_count();
  setup_.plot_cell = setup_.plot_value * shape_->aggregations();
  const std::string header_text =
      HeaderText(OutputNames(options_, value_names_), options_.emit, aggregate_count,
                 keyed_ ? names_[static_cast<std::size_t>(layout_.key)] : std::string());
  if (!OpenOutput(header_text)) return false;
  if (!options_.save_state.empty()) {
    state_writer_ = std::make_unique<StateWriter>();
    if (!state_writer_->Open(options_.save_state, &error_)) {
      Fail(kExitInput, error_);
      return false;
    }
  }
  if (plot_ != nullptr &&
      !AddPlotSeries(options_, value_names_[static_cast<std::size_t>(setup_.plot_value) + 1],
                     plot_.get(), &setup_.plot_series, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  setup_.input_name = input_.name();
  setup_.names = &names_;
  setup_.time_column = layout_.time;
  setup_.delimiter = layout_.delimiter;
  if (!options_.levels.empty()) {
    setup_.levels.assign(options_.chain.size(), 0);
    for (const int level : options_.levels) setup_.levels[static_cast<std::size_t>(level)] = 1;
  }
  setup_.keyed = keyed_;
  setup_.arrival_order = options_.order == TimeOrder::kArrival;
  setup_.skip_bad = options_.skip_bad;
  setup_.precision = options_.precision;
  setup_.columns = options_.emit == EmitMode::kItems
                       ? setup_.config.value_count * shape_->aggregations()
                       : aggregate_count;
  setup_.wanted =
      options_.emit == EmitMode::kItems ? RowLog::Kind::kItem : RowLog::Kind::kAggregate;
  // --key-idle counts --unit, which the chain's unit need not be.
  setup_.idle = iso_ || options_.epoch_ns > 0
                    ? options_.key_idle * static_cast<double>(options_.unit_seconds * 1000000) /
                          static_cast<double>(ticks_.tick_us)
                    : options_.key_idle;
  setup_.plot = plot_.get();
  setup_.plot_key = options_.plot_key;
  setup_.buckets = options_.buckets;
  setup_.counted = iso_ || options_.epoch_ns > 0;
  setup_.zone = time_setting_.zone;
  if (options_.buckets) {
    setup_.bucket_ticks = options_.chain.front().width * ticks_.per_unit;
    // An aggregate row holds each column's aggregations in turn.
    const std::size_t per_column = options_.aggregations.size();
    setup_.empty_bucket.resize(static_cast<std::size_t>(aggregate_count));
    for (std::size_t cell = 0; cell < setup_.empty_bucket.size(); ++cell) {
      setup_.empty_bucket[cell] =
          options_.aggregations[cell % per_column].name == "count" ? 0.0 : std::nan("");
    }
  }
  if (!options_.append || append_file_.needs_header()) out_->Append(header_text);
  // Input that comes as it is written (a pipe, a terminal, a socket) has
  // every batch of rows written at once, the header first.
  const bool live = input_.size() < 0;
  if (live && !out_->Flush()) {
    Fail(kExitInput, "cannot write the output: " + out_->error());
    return false;
  }
  // The decoded bytes of a compressed file are no share of its size.
  progress_ = std::make_unique<Progress>(reader_->compression() != nullptr ? -1 : input_.size());
  merged_ = std::make_unique<RowsOut>(out_.get(), progress_.get(),
                                      output_file_.replaces() ? output_file_.fd() : -1, live,
                                      options_.append ? &append_file_ : nullptr);
  return true;
}

bool HostRun::OpenOutput(const std::string& header) {
  if (options_.append) {
    if (!append_file_.Open(options_.output, header, &error_)) {
      Fail(kExitInput, error_);
      return false;
    }
    out_ = std::make_unique<OutputBuffer>(append_file_.fd());
    return true;
  }
  if (!output_file_.Open(options_.output, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  out_ = std::make_unique<OutputBuffer>(output_file_.fd());
  return true;
}

bool HostRun::ReadResumedState() {
  if (!ReadStateFile(options_.resume_state, &resumed_, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  const int status = CompareSettings(resumed_.settings, settings_,
                                     "--resume-state " + options_.resume_state, &error_);
  if (status != kExitOk) {
    Fail(status, error_);
    return false;
  }
  return true;
}

bool HostRun::ResumeChains() {
  if (options_.resume_state.empty()) return true;
  MakeThreads();
  if (resumed_.form.fixed) {
    TimeCodec codec(ticks_, iso_, time_setting_);
    codec.set_origin(resumed_.form.origin);
    for (auto& parser : parsers_) parser->AdoptCodec(codec);
    for (auto& worker : workers_) worker->AdoptCodec(codec);
  }
  const auto count = static_cast<std::int64_t>(resumed_.series.size());
  std::int64_t order = -count;
  std::string message;
  for (const SavedSeries& saved : resumed_.series) {
    SeriesWorker& worker = *workers_[static_cast<std::size_t>(
        WorkerOfKey(saved.key, static_cast<int>(workers_.size())))];
    int status = kExitOk;
    if (!worker.Resume(saved, order++, &message, &status)) {
      Fail(status, "--resume-state " + options_.resume_state + ": " + message);
      return false;
    }
  }
  for (auto& worker : workers_) worker->TakeNewest(resumed_.newest);
  resumed_ = SavedState();  // the chains hold it now
  return true;
}

void HostRun::WriteState() {
  struct Entry {
    std::string_view key;
    double previous_time;
    double newest;
    std::int64_t order;
    Chain* chain;
  };
  std::vector<Entry> entries;
  double newest = -std::numeric_limits<double>::infinity();
  for (const auto& worker : workers_) newest = std::max(newest, worker->newest());
  for (const auto& worker : workers_) {
    worker->ForEachSeries([&](std::string_view key, double previous_time, double series_newest,
                              std::int64_t order, Chain& chain) {
      // An idle key's next line would start a new chain: its old one goes
      // unsaved, as the worker of a key that other workers' lines made idle
      // has not released it yet.
      if (setup_.idle > 0 && newest - series_newest >= setup_.idle) return;
      entries.push_back({key, previous_time, series_newest, order, &chain});
    });
  }
  // Least lately fed first, as a resumed run ranks them: the same file for
  // every number of threads.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.order < b.order; });
  SavedTimeForm form;
  form.fixed = form_fixed_;
  form.iso = iso_;
  form.ticks = ticks_;
  if (!parsers_.empty()) form.origin = parsers_.front()->codec().origin();
  state_writer_->Begin(settings_, form, newest, entries.size());
  std::vector<Chain*> chains;
  for (const Entry& entry : entries) chains.push_back(entry.chain);
  // As many threads save the chains as parsed the lines.
  if (!SaveChains(
          chains, static_cast<int>(parsers_.size()),
          [&](std::size_t i, const unsigned char* state, std::size_t size) {
            const Entry& entry = entries[i];
            state_writer_->AddSeries(entry.key, entry.previous_time, entry.newest, state, size);
          },
          &error_)) {
    Fail(kExitModule, "--save-state " + options_.save_state + ": " + error_);
    return;
  }
  if (!state_writer_->Finish(&error_)) Fail(kExitInput, error_);
}

bool HostRun::LayOutColumns() {
  const ColumnChoice choice{options_.time_column, options_.columns, options_.key,
                            options_.delimiter};
  if (const int status = tdd::host::LayOutColumns(names_, choice, input_.name(), &layout_, &error_);
      status != kExitOk) {
    Fail(status, error_);
    return false;
  }
  value_names_ = {names_[static_cast<std::size_t>(layout_.time)]};
  for (const int column : layout_.values)
    value_names_.push_back(names_[static_cast<std::size_t>(column)]);
  return true;
}

void HostRun::MakeThreads() {
  unsigned threads =
      options_.threads > 0 ? static_cast<unsigned>(options_.threads) : CoresToRunOn();
  threads = std::clamp(threads, 1U, static_cast<unsigned>(kMaxThreads));
  // One series has one worker: its items go into one chain in input order.
  const unsigned workers = keyed_ ? threads : 1;
  for (unsigned i = 0; i < threads; ++i) {
    parsers_.push_back(
        std::make_unique<SeriesParser>(names_, layout_, ticks_, iso_, options_, input_.name()));
    parsers_.back()->AdoptCodec(TimeCodec(ticks_, iso_, time_setting_));
  }
  for (unsigned i = 0; i < workers; ++i)
    workers_.push_back(std::make_unique<SeriesWorker>(setup_, ticks_));
}

bool HostRun::PrimeFirstLine() {
  std::string line = std::move(first_line_);
  std::int64_t number = first_number_;
  ParsedLine parsed;
  std::string message;
  for (;;) {
    if (line.empty()) {
      if (!reader_->error().empty()) FailRead(reader_->error());
      return false;
    }
    if (parsers_.empty()) MakeThreads();
    SeriesParser& first = *parsers_.front();
    ++primed_lines_;
    const ParseResult parse = first.Parse(line, number, &parsed, &message);
    if (parse == ParseResult::kStop) {
      Fail(kExitInput, message);
      return false;
    }
    if (parse == ParseResult::kRoute) break;
    merged_->Skipped(number, message);
    line.clear();
    while (reader_->ReadLine(&line) && line.empty()) {
    }
    number = reader_->next_line() - 1;
  }
  SeriesParser& first = *parsers_.front();
  for (auto& parser : parsers_) parser->AdoptCodec(first.codec());
  for (auto& worker : workers_) worker->AdoptCodec(first.codec());
  primed_worker_ = WorkerOfKey(parsed.key, static_cast<int>(workers_.size()));
  primed_time_ = parsed.time;
  SeriesWorker& worker = *workers_[static_cast<std::size_t>(primed_worker_)];
  RowText rows;
  message.clear();
  const RoutedLine routed{number,
                          line,
                          parsed.key,
                          parsed.record,
                          parsed.time,
                          parsed.values.data(),
                          parsed.set.data(),
                          parsed.values.size()};
  const bool handled = worker.Handle(routed, &rows, &message);
  if (handled && !message.empty()) merged_->Skipped(number, message);
  // The lines after it were routed after it.
  for (auto& each : workers_) each->TakeNewest(parsed.time);
  std::string write_error;
  if (!merged_->Write(rows.view(), InputPosition{number, reader_->offset()}, &write_error)) {
    Fail(kExitInput, write_error);
    return false;
  }
  if (!handled) Fail(worker.failed_status(), message);
  return handled;
}

void HostRun::CloseBuckets() {
  std::vector<std::pair<std::int64_t, std::string>> closing;
  for (auto& worker : workers_) worker->CloseBuckets(&closing);
  std::sort(closing.begin(), closing.end());
  for (const auto& [line, row] : closing) out_->Append(row);
}

void HostRun::Pipe() {
  std::vector<LineParser*> parsers;
  std::vector<LineWorker*> workers;
  for (auto& parser : parsers_) parsers.push_back(parser.get());
  for (auto& worker : workers_) workers.push_back(worker.get());
  {
    std::unique_ptr<StatsTicker> ticker;
    if (options_.stats_every > 0) {
      ticker = std::make_unique<StatsTicker>(options_.stats_every,
                                             [this](double elapsed) { ReportProgress(elapsed); });
    }
    result_ = RunKeyedPipeline(reader_.get(), parsers, workers, merged_.get(), 0, primed_time_);
  }
  using Stage = PipelineResult::Stage;
  switch (result_.failed) {
    case Stage::kNone:
      break;
    case Stage::kRead:
      FailRead(result_.message);
      break;
    case Stage::kParse:
    case Stage::kWrite:
    case Stage::kThread:
      Fail(kExitInput, result_.message);
      break;
    case Stage::kWork: {
      // A worker that threw (out of memory) claims no failure: such a run
      // ends as a failed read does.
      int status = kExitInput;
      for (const auto& worker : workers_) {
        if (worker->failed_line() == result_.failed_line) status = worker->failed_status();
      }
      Fail(status, result_.message);
      break;
    }
  }
}

void HostRun::ReportProgress(double elapsed) {
  const std::int64_t lines = merged_->lines();
  std::int64_t live = 0, released = 0;
  for (const auto& worker : workers_) {
    live += worker->live_keys();
    released += worker->released();
  }
  const double rate = elapsed > 0 ? static_cast<double>(lines - ticked_lines_) / elapsed : 0.0;
  ticked_lines_ = lines;
  const std::int64_t resident = ResidentBytes();
  Say("%lld lines, %.0f lines/s, %lld live keys, %lld chains released, %.1f MiB resident",
      static_cast<long long>(lines), rate, static_cast<long long>(live),
      static_cast<long long>(released),
      resident < 0 ? 0.0 : static_cast<double>(resident) / (1 << 20));
}

int HostRun::Finish() {
  const int stopped_by = GentleStopSignal();
  if (out_ != nullptr) {
    if (progress_ != nullptr) progress_->Done();
    if (!out_->Flush() && status_ == kExitOk)
      Fail(kExitInput, "cannot write the output: " + out_->error());
    if (options_.append && !append_file_.Sync(&error_) && status_ == kExitOk)
      Fail(kExitInput, error_);
  }
  std::int64_t items = 0, keys = 0;
  std::vector<std::int64_t> keys_of;
  bool saw_plot_key = false;
  for (const auto& worker : workers_) {
    saw_plot_key = saw_plot_key || worker->saw_plot_key();
    items += worker->items();
    keys += worker->keys_seen();
    keys_of.push_back(worker->keys_seen());
  }
  // The lines taken before the pipeline count as its first parser's and
  // their worker's.
  if (!result_.parsers.empty()) {
    result_.parsers.front().lines += primed_lines_;
    result_.workers[static_cast<std::size_t>(primed_worker_)].lines += 1;
  }
  const std::string drawn =
      plot_ != nullptr && setup_.plot_value + 1 < static_cast<int>(value_names_.size())
          ? value_names_[static_cast<std::size_t>(setup_.plot_value) + 1]
          : "";
  if (state_writer_ != nullptr && status_ == kExitOk && stopped_by == 0) WriteState();
  workers_.clear();  // the chains go before their managers, and those before the module
  shape_.reset();
  if (merged_ != nullptr && merged_->bad_lines() > 0) {
    Say("skipped %lld bad line%s of %s", static_cast<long long>(merged_->bad_lines()),
        merged_->bad_lines() == 1 ? "" : "s", input_.name().c_str());
  }
  if (host_ == nullptr) {
    if (stopped_by == 0) return status_;
    Say("%s", SignalMessage(stopped_by));
    return 128 + stopped_by;
  }
  const UnloadReport unload = host_->Unload();
  if (unload.Leaked()) {
    std::string leaks = unload.Describe();
    leaks.pop_back();
    Fail(kExitModule, "leak after unloading the module:\n" + leaks);
  }
  if (stopped_by != 0) {
    // Stopped by a signal: what was read is written, but no file is put in
    // place, as when the signal ends the run at once.
    Say("%s", SignalMessage(stopped_by));
    return 128 + stopped_by;
  }
  if (status_ == kExitOk && plot_ != nullptr && keyed_ && !saw_plot_key) {
    Fail(kExitInput, "--plot-key: no line of " + input_.name() + " has the key \"" +
                         options_.plot_key + "\", so there is nothing to draw");
  }
  const std::string title = keyed_ ? options_.key + " " + options_.plot_key + ": " : "";
  if (status_ == kExitOk && plot_ != nullptr &&
      !plot_->Render(title + PlotTitle(options_, drawn), drawn, iso_ || options_.epoch_ns > 0,
                     options_.time_zone.empty() ? "UTC" : options_.time_zone, &error_)) {
    Fail(kExitInput, error_);
  }
  if (status_ == kExitOk && !options_.append && !output_file_.Commit(&error_))
    Fail(kExitInput, error_);
  if (status_ == kExitOk && plot_ != nullptr && !plot_->Commit(&error_)) Fail(kExitInput, error_);
  // Last: a state in place always follows rows in place.
  if (status_ == kExitOk && state_writer_ != nullptr && !state_writer_->Commit(&error_))
    Fail(kExitInput, error_);
  if (options_.stats) {
    const double elapsed = Seconds(Clock::now() - start_);
    if (keyed_) {
      Say("%lld items in %.3f s: %.0f items/s; %lld keys seen", static_cast<long long>(items),
          elapsed, elapsed > 0 ? static_cast<double>(items) / elapsed : 0.0,
          static_cast<long long>(keys));
    } else {
      Say("%lld items in %.3f s: %.0f items/s", static_cast<long long>(items), elapsed,
          elapsed > 0 ? static_cast<double>(items) / elapsed : 0.0);
    }
    for (std::size_t i = 0; i < result_.parsers.size(); ++i) {
      const ThreadStats& stats = result_.parsers[i];
      Say("parser %zu: %lld lines, %.0f lines/s while busy", i + 1,
          static_cast<long long>(stats.lines), PerSecond(stats));
    }
    for (std::size_t i = 0; i < result_.workers.size(); ++i) {
      const ThreadStats& stats = result_.workers[i];
      Say("worker %zu: %lld items, %.0f items/s while busy, %lld keys", i + 1,
          static_cast<long long>(stats.lines), PerSecond(stats),
          static_cast<long long>(keys_of[i]));
    }
    ReportStats(unload);
  }
  return status_;
}

void HostRun::ReportStats(const UnloadReport& unload) {
  if (!options_.check && keyed_) Say("instances not counted (no --check)");
  for (const InstanceCounter::Count& count : unload.counts) {
    Say("instances after unloading: %s %lld live (%lld made)", count.name.c_str(),
        static_cast<long long>(count.live()), static_cast<long long>(count.births));
  }
  Say("the module %s", unload.unloaded ? "was unloaded" : "stayed loaded (it is still referenced)");
}

}  // namespace

int Run(const Options& options) {
  if (!options.redis.empty()) return RunRedis(options);
  return HostRun(options).Go();
}

}  // namespace tdd::host
