#include "keyed_run.h"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "aggregations.h"
#include "batch_parser.h"
#include "chain.h"
#include "csv_input.h"
#include "input.h"
#include "module_host.h"
#include "na_tokens.h"
#include "output.h"
#include "output_file.h"
#include "parallel/chunk_reader.h"
#include "parallel/keyed_pipeline.h"
#include "plot.h"
#include "progress.h"
#include "run_setup.h"
#include "say.h"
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

// What a parser hands a worker: the time, the values and which are set,
// packed one after the other.
void PackRecord(const BatchParser& parser, std::string* record) {
  const auto values = static_cast<std::size_t>(parser.value_count());
  record->resize(sizeof(double) * (1 + values) + values);
  char* at = record->data();
  const double time = parser.time(0);
  std::memcpy(at, &time, sizeof time);
  std::memcpy(at + sizeof time, parser.values(0), sizeof(double) * values);
  std::memcpy(at + sizeof(double) * (1 + values), parser.set(0), values);
}

// Parsers and workers are made together on the main thread and then written
// for every line by their own threads: each on cache lines of its own, so
// that those writes do not stall the thread whose object lies next to it.
constexpr std::size_t kCacheLine = 64;

// Parses lines with the host's own line parser, keeping row 0 of its batch.
// The order of the times is each key's, checked by its worker.
class alignas(kCacheLine) KeyedParser final : public LineParser {
 public:
  KeyedParser(const std::vector<std::string>& names, const TimeTicks& ticks, bool iso,
              const Options& options, const std::string& input_name, int key_column)
      : parser_(names, ticks, iso, input_name, NaTokens(options.na_tokens),
                /*arrival_order=*/true, key_column),
        skip_bad_(options.skip_bad) {}

  ParseResult Parse(std::string_view line, std::int64_t line_number, ParsedLine* parsed,
                    std::string* message) override {
    if (!parser_.Parse(line, line_number, 0, message))
      return skip_bad_ ? ParseResult::kSkip : ParseResult::kStop;
    parsed->key = parser_.key();
    PackRecord(parser_, &parsed->record);
    return ParseResult::kRoute;
  }

  const TimeCodec& codec() const { return parser_.codec(); }
  void AdoptCodec(const TimeCodec& codec) { parser_.AdoptCodec(codec); }

 private:
  BatchParser parser_;
  bool skip_bad_;
};

// What the workers share, read only while they run.
struct WorkerSetup {
  ModuleHost* host = nullptr;
  Chain::Config config;
  std::string input_name;
  const std::vector<std::string>* names = nullptr;  // the input's columns
  bool arrival_order = false;
  bool skip_bad = false;
  int precision = 0;
  RowLog::Kind wanted = RowLog::Kind::kAggregate;
  int columns = 0;  // value cells of a written row
  // The key whose series is drawn; its worker alone adds the points.
  Plot* plot = nullptr;
  std::string plot_key;
  int plot_value = 0;            // the value drawn, from 0
  std::vector<int> plot_series;  // that value, then each level
};

// The chains of the keys that hash to one worker, fed on its thread alone.
class alignas(kCacheLine) KeyedWorker final : public LineWorker {
 public:
  explicit KeyedWorker(const WorkerSetup& setup)
      : setup_(setup),
        values_(static_cast<std::size_t>(setup.config.value_count)),
        set_(values_.size()),
        codec_(TimeTicks{}, false) {}

  bool Handle(const RoutedLine& line, RowText* rows, std::string* message) override {
    const auto count = values_.size();
    double time = 0;
    std::memcpy(&time, line.record.data(), sizeof time);
    std::memcpy(values_.data(), line.record.data() + sizeof time, sizeof(double) * count);
    std::memcpy(set_.data(), line.record.data() + sizeof(double) * (1 + count), count);

    Series* series = Find(line.key, message);
    if (series == nullptr) {
      *message =
          setup_.input_name + ":" + std::to_string(line.number) + ": the key's chain: " + *message;
      return Failed(line.number, kExitModule);
    }
    if (!setup_.arrival_order && series->previous_line > 0 && time < series->previous_time) {
      std::vector<std::string_view> cells;
      SplitError split;
      SplitCells(line.text, &cells, &split);
      *message = CellWhere(setup_.input_name, *setup_.names, line.number, 1) +
                 ShowCell(cells.front()) + ": " + EarlierTimeReason(series->previous_line);
      // A line passed over is answered with its message.
      return setup_.skip_bad || Failed(line.number, kExitInput);
    }
    series->previous_time = time;
    series->previous_line = line.number;
    Chain& chain = *series->chain;
    const bool taken = chain.Add(time, values_.data(), set_.data());
    ++items_;
    chain.rows().ForEach([&](const RowLog::Row& row) {
      if (row.kind == setup_.wanted) {
        const std::string& key = series->key_cell;
        char* at = rows->Reserve(key.size() + 1 + MaxRowLength(setup_.columns));
        std::memcpy(at, key.data(), key.size());
        at += key.size();
        *at++ = ',';
        rows->Commit(FormatRow(row, setup_.columns, codec_, setup_.precision, at));
      }
      if (series->plotted && row.kind == RowLog::Kind::kAggregate &&
          row.value_count > setup_.plot_value) {
        setup_.plot->AddPoint(setup_.plot_series[static_cast<std::size_t>(row.level) + 1],
                              codec_.AxisValue(row.time), row.values[setup_.plot_value]);
      }
    });
    chain.rows().Clear();
    if (series->plotted) {
      const auto drawn = static_cast<std::size_t>(setup_.plot_value);
      setup_.plot->AddPoint(setup_.plot_series[0], codec_.AxisValue(time),
                            set_[drawn] != 0 ? values_[drawn] : std::nan(""));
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
    return true;
  }

  void AdoptCodec(const TimeCodec& codec) { codec_ = codec; }
  // The status and line of the failure it answered, if any.
  int failed_status() const { return failed_status_; }
  std::int64_t failed_line() const { return failed_line_; }
  std::int64_t items() const { return items_; }
  std::size_t keys() const { return series_.size(); }
  bool saw_plot_key() const { return saw_plot_key_; }

 private:
  struct Series {
    std::unique_ptr<Chain> chain;
    std::string key_cell;  // the key as a CSV cell
    bool plotted = false;
    double previous_time = 0;
    std::int64_t previous_line = 0;  // 0: no line taken yet
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>()(key);
    }
  };

  // The series of /*in*/ key, its chain built on first sight; null, with
  // /*out*/ message, when the module cannot build it.
  Series* Find(std::string_view key, std::string* message) {
    if (const auto found = series_.find(key); found != series_.end()) return &found->second;
    Series series;
    series.chain = Chain::Build(setup_.host, setup_.config, message);
    if (series.chain == nullptr) return nullptr;
    series.chain->set_rows(&rows_);
    AppendCsvCell(key, &series.key_cell);
    series.plotted = setup_.plot != nullptr && key == setup_.plot_key;
    saw_plot_key_ = saw_plot_key_ || series.plotted;
    return &series_.emplace(std::string(key), std::move(series)).first->second;
  }

  bool Failed(std::int64_t line, int status) {
    failed_line_ = line;
    failed_status_ = status;
    return false;
  }

  const WorkerSetup& setup_;
  std::vector<double> values_;
  std::vector<unsigned char> set_;
  TimeCodec codec_;
  RowLog rows_;  // every chain's, taken and cleared after each line
  std::unordered_map<std::string, Series, Hash, std::equal_to<>> series_;
  std::int64_t items_ = 0;
  bool saw_plot_key_ = false;
  int failed_status_ = kExitOk;
  std::int64_t failed_line_ = 0;
};

// Writes the merged rows on the pipeline's calling thread.
class KeyedOutput final : public MergedOutput {
 public:
  // Every kWriteBackBytes written to /*in*/ temporary_fd (-1: none, as for
  // standard output), the system is asked to start writing the file out:
  // the sync before it replaces the destination then waits for the last
  // part alone, not for the whole output after the last line (0.10-0.14 s
  // for 630 MB of rows when measured, a sixth of a run on 8 threads).
  static constexpr std::size_t kWriteBackBytes = std::size_t{32} << 20;

  KeyedOutput(OutputBuffer* out, Progress* progress, int temporary_fd)
      : out_(out), progress_(progress), temporary_fd_(temporary_fd) {}

  bool Write(std::string_view rows, const InputPosition& through, std::string* message) override {
    out_->Append(rows);
    unsynced_ += rows.size();
    if (temporary_fd_ >= 0 && unsynced_ >= kWriteBackBytes) {
      unsynced_ = 0;
      // Only a hint: where it is not supported the sync does it all.
      if (out_->Flush()) ::sync_file_range(temporary_fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    if (out_->failed()) {
      *message = "cannot write the output: " + out_->error();
      return false;
    }
    progress_->Update(through.line, through.bytes);
    return true;
  }
  void Skipped(std::int64_t, const std::string& message) override {
    if (++bad_lines_ <= kReportedBadLines) Say("%s (skipped)", message.c_str());
  }
  std::int64_t bad_lines() const { return bad_lines_; }

 private:
  OutputBuffer* out_;
  Progress* progress_;
  int temporary_fd_;
  std::size_t unsynced_ = 0;  // bytes written since writing out last started
  std::int64_t bad_lines_ = 0;
};

class KeyedRun {
 public:
  explicit KeyedRun(const Options& options) : options_(options), start_(Clock::now()) {}

  int Go() {
    if (Open() && PrimeFirstLine()) Pipe();
    return Finish();
  }

 private:
  // Answers false when the run ends before the lines are read.
  bool Open();
  bool FindKeyColumn();
  // The parsers and workers, once the first line that is not blank is read.
  void MakeThreads();
  // Takes the first line that is not blank through a parser and its worker
  // on this thread: it fixes the time column's form, which every parser and
  // worker then adopts. Answers false when the run ends there.
  bool PrimeFirstLine();
  // Reads, parses, feeds and writes every other line.
  void Pipe();
  int Finish();
  void ReportStats(const UnloadReport& unload);

  void Fail(int code, const std::string& message) {
    Say("%s", message.c_str());
    if (status_ == kExitOk) status_ = code;
  }

  const Options& options_;
  const Clock::time_point start_;
  int status_ = kExitOk;
  std::string error_;

  std::unique_ptr<Plot> plot_;
  Input input_;
  std::unique_ptr<ChunkReader> reader_;
  std::vector<std::string> names_;        // the input's columns
  std::vector<std::string> value_names_;  // the time column, then the value columns
  int key_column_ = 0;                    // from 1
  std::string first_line_;                // the first that is not blank, if any
  std::int64_t first_number_ = 0;
  bool iso_ = false;
  TimeTicks ticks_;
  std::unique_ptr<ModuleHost> host_;
  WorkerSetup setup_;
  OutputFile output_file_;
  std::unique_ptr<OutputBuffer> out_;
  std::unique_ptr<Progress> progress_;
  std::unique_ptr<KeyedOutput> merged_;
  std::vector<std::unique_ptr<KeyedParser>> parsers_;
  std::vector<std::unique_ptr<KeyedWorker>> workers_;
  PipelineResult result_;
};

bool KeyedRun::Open() {
  if (int status = OpenPlotAndInput(options_, &plot_, &input_, &error_); status != kExitOk) {
    Fail(status, error_);
    return false;
  }
  reader_ = std::make_unique<ChunkReader>(input_.fd());
  std::string header;
  if (!reader_->ReadLine(&header)) {
    Fail(kExitInput, reader_->error().empty()
                         ? input_.name() + " is empty: a header row was expected"
                         : input_.name() + ": " + reader_->error());
    return false;
  }
  if (!ParseHeader(header, input_.name(), &names_, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  if (!FindKeyColumn()) return false;
  if (plot_ != nullptr) {
    setup_.plot_value = PlotColumn(options_, value_names_, &error_) - 1;
    if (setup_.plot_value < 0) {
      Fail(kExitUsage, error_);
      return false;
    }
  }
  const std::string module_path = options_.module.empty() ? DefaultModulePath() : options_.module;
  host_ = ModuleHost::Load(module_path, &error_, options_.check);
  if (host_ == nullptr) {
    Fail(kExitModule, error_);
    return false;
  }
  // The first line that is not blank fixes the time column's form, and with
  // it one tick for every key, before any parser or worker starts.
  while (reader_->ReadLine(&first_line_) && first_line_.empty()) {
  }
  if (!reader_->error().empty()) {
    Fail(kExitInput, input_.name() + ": " + reader_->error());
    return false;
  }
  first_number_ = reader_->next_line() - 1;
  iso_ = !first_line_.empty() && TimeColumnIsIso(first_line_);
  ticks_ = iso_ ? ChooseTimeTicks(options_.chain, options_.unit_seconds) : TimeTicks{};
  setup_.config =
      ChainConfig(options_, ticks_, static_cast<int>(value_names_.size()) - 1, plot_ != nullptr);
  // Every key's chain is built on first sight; one built now finds a chain
  // the module refuses before any line is read, and its shape.
  int aggregate_count = 0;
  {
    const std::unique_ptr<Chain> probe = Chain::Build(host_.get(), setup_.config, &error_);
    if (probe == nullptr) {
      Fail(kExitModule, error_);
      return false;
    }
    aggregate_count = probe->aggregate_count();
  }
  if (!output_file_.Open(options_.output, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  if (plot_ != nullptr &&
      !AddPlotSeries(options_, value_names_[static_cast<std::size_t>(setup_.plot_value) + 1],
                     plot_.get(), &setup_.plot_series, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  out_ = std::make_unique<OutputBuffer>(output_file_.fd());
  setup_.host = host_.get();
  setup_.input_name = input_.name();
  setup_.names = &names_;
  setup_.arrival_order = options_.order == TimeOrder::kArrival;
  setup_.skip_bad = options_.skip_bad;
  setup_.precision = options_.precision;
  setup_.columns = options_.emit == EmitMode::kItems ? setup_.config.value_count : aggregate_count;
  setup_.wanted =
      options_.emit == EmitMode::kItems ? RowLog::Kind::kItem : RowLog::Kind::kAggregate;
  setup_.plot = plot_.get();
  setup_.plot_key = options_.plot_key;
  WriteHeader(value_names_, options_.emit, aggregate_count, out_.get(),
              names_[static_cast<std::size_t>(key_column_) - 1]);
  progress_ = std::make_unique<Progress>(input_.size());
  merged_ = std::make_unique<KeyedOutput>(out_.get(), progress_.get(),
                                          output_file_.replaces() ? output_file_.fd() : -1);
  return true;
}

void KeyedRun::MakeThreads() {
  unsigned threads =
      options_.threads > 0 ? static_cast<unsigned>(options_.threads) : CoresToRunOn();
  threads = std::clamp(threads, 1U, static_cast<unsigned>(kMaxThreads));
  for (unsigned i = 0; i < threads; ++i) {
    parsers_.push_back(
        std::make_unique<KeyedParser>(names_, ticks_, iso_, options_, input_.name(), key_column_));
    workers_.push_back(std::make_unique<KeyedWorker>(setup_));
  }
}

bool KeyedRun::FindKeyColumn() {
  if (!KeyColumnIsUnique(names_, options_.key, &error_)) {
    Fail(kExitUsage, error_);
    return false;
  }
  const auto found = std::find(names_.begin(), names_.end(), options_.key);
  if (found == names_.end()) {
    std::string columns;
    for (const std::string& name : names_) columns += (columns.empty() ? "" : ", ") + name;
    Fail(kExitUsage, "--key: " + input_.name() + " has no column \"" + options_.key +
                         "\" (its columns: " + columns + ")");
    return false;
  }
  if (found == names_.begin()) {
    Fail(kExitUsage, "--key: \"" + options_.key +
                         "\" is the time column; the key must be one of the other columns");
    return false;
  }
  if (names_.size() < 3) {
    Fail(kExitInput, input_.name() + ":1: the header names no value column besides the time and " +
                         "the key column \"" + options_.key + "\"");
    return false;
  }
  key_column_ = static_cast<int>(found - names_.begin()) + 1;
  value_names_ = names_;
  value_names_.erase(value_names_.begin() + (key_column_ - 1));
  return true;
}

bool KeyedRun::PrimeFirstLine() {
  std::string line = std::move(first_line_);
  std::int64_t number = first_number_;
  ParsedLine parsed;
  std::string message;
  for (;;) {
    if (line.empty()) {
      if (!reader_->error().empty()) Fail(kExitInput, input_.name() + ": " + reader_->error());
      return false;
    }
    if (parsers_.empty()) MakeThreads();
    KeyedParser& first = *parsers_.front();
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
  KeyedParser& first = *parsers_.front();
  for (auto& parser : parsers_) parser->AdoptCodec(first.codec());
  for (auto& worker : workers_) worker->AdoptCodec(first.codec());
  const int worker_of_key = WorkerOfKey(parsed.key, static_cast<int>(workers_.size()));
  KeyedWorker& worker = *workers_[static_cast<std::size_t>(worker_of_key)];
  RowText rows;
  message.clear();
  const bool handled =
      worker.Handle(RoutedLine{number, line, parsed.key, parsed.record}, &rows, &message);
  std::string write_error;
  if (!merged_->Write(rows.view(), InputPosition{number, reader_->offset()}, &write_error)) {
    Fail(kExitInput, write_error);
    return false;
  }
  if (!handled) Fail(worker.failed_status(), message);
  return handled;
}

void KeyedRun::Pipe() {
  std::vector<LineParser*> parsers;
  std::vector<LineWorker*> workers;
  for (auto& parser : parsers_) parsers.push_back(parser.get());
  for (auto& worker : workers_) workers.push_back(worker.get());
  result_ = RunKeyedPipeline(reader_.get(), parsers, workers, merged_.get());
  using Stage = PipelineResult::Stage;
  switch (result_.failed) {
    case Stage::kNone:
      break;
    case Stage::kRead:
      Fail(kExitInput, input_.name() + ": " + result_.message);
      break;
    case Stage::kParse:
    case Stage::kWrite:
    case Stage::kThread:
      Fail(kExitInput, result_.message);
      break;
    case Stage::kWork: {
      // A worker that threw (out of memory) claims no failure: such a run
      // ends as a run of one series does when it throws.
      int status = kExitInput;
      for (const auto& worker : workers_) {
        if (worker->failed_line() == result_.failed_line) status = worker->failed_status();
      }
      Fail(status, result_.message);
      break;
    }
  }
}

int KeyedRun::Finish() {
  if (out_ != nullptr) {
    progress_->Done();
    if (!out_->Flush() && status_ == kExitOk)
      Fail(kExitInput, "cannot write the output: " + out_->error());
  }
  std::int64_t items = 0;
  std::size_t keys = 0;
  std::vector<std::size_t> keys_of;
  bool saw_plot_key = false;
  for (const auto& worker : workers_) {
    saw_plot_key = saw_plot_key || worker->saw_plot_key();
    items += worker->items();
    keys += worker->keys();
    keys_of.push_back(worker->keys());
  }
  const bool is_iso = iso_;
  const std::string drawn =
      plot_ != nullptr ? value_names_[static_cast<std::size_t>(setup_.plot_value) + 1] : "";
  workers_.clear();  // the chains go before the module does
  if (merged_ != nullptr && merged_->bad_lines() > 0) {
    Say("skipped %lld bad line%s of %s", static_cast<long long>(merged_->bad_lines()),
        merged_->bad_lines() == 1 ? "" : "s", input_.name().c_str());
  }
  if (host_ == nullptr) return status_;
  const UnloadReport unload = host_->Unload();
  if (unload.Leaked()) {
    std::string leaks = unload.Describe();
    leaks.pop_back();
    Fail(kExitModule, "leak after unloading the module:\n" + leaks);
  }
  if (status_ == kExitOk && plot_ != nullptr && !saw_plot_key) {
    Fail(kExitInput, "--plot-key: no line of " + input_.name() + " has the key \"" +
                         options_.plot_key + "\", so there is nothing to draw");
  }
  if (status_ == kExitOk && plot_ != nullptr &&
      !plot_->Render(options_.key + " " + options_.plot_key + ": " + PlotTitle(options_, drawn),
                     drawn, is_iso, &error_)) {
    Fail(kExitInput, error_);
  }
  if (status_ == kExitOk && !output_file_.Commit(&error_)) Fail(kExitInput, error_);
  if (status_ == kExitOk && plot_ != nullptr && !plot_->Commit(&error_)) Fail(kExitInput, error_);
  if (options_.stats) {
    const double elapsed = Seconds(Clock::now() - start_);
    Say("%lld items in %.3f s: %.0f items/s; %zu keys seen", static_cast<long long>(items), elapsed,
        elapsed > 0 ? static_cast<double>(items) / elapsed : 0.0, keys);
    for (std::size_t i = 0; i < result_.parsers.size(); ++i) {
      const ThreadStats& stats = result_.parsers[i];
      Say("parser %zu: %lld lines, %.0f lines/s while busy", i + 1,
          static_cast<long long>(stats.lines), PerSecond(stats));
    }
    for (std::size_t i = 0; i < result_.workers.size(); ++i) {
      const ThreadStats& stats = result_.workers[i];
      Say("worker %zu: %lld items, %.0f items/s while busy, %zu keys", i + 1,
          static_cast<long long>(stats.lines), PerSecond(stats), keys_of[i]);
    }
    ReportStats(unload);
  }
  return status_;
}

void KeyedRun::ReportStats(const UnloadReport& unload) {
  if (!options_.check) Say("instances not counted (no --check)");
  for (const InstanceCounter::Count& count : unload.counts) {
    Say("instances after unloading: %s %lld live (%lld made)", count.name.c_str(),
        static_cast<long long>(count.live()), static_cast<long long>(count.births));
  }
  Say("the module %s", unload.unloaded ? "was unloaded" : "stayed loaded (it is still referenced)");
}

}  // namespace

int RunKeyed(const Options& options) { return KeyedRun(options).Go(); }

}  // namespace tdd::host
