#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "csv_input.h"
#include "module_host.h"
#include "na_tokens.h"
#include "output.h"
#include "plot.h"
#include "time_codec.h"

namespace tdd::host {
namespace {

using Clock = std::chrono::steady_clock;

// Lines parsed before they are fed, and fed before their rows are written,
// so that the three phases are timed apart with few clock reads.
constexpr int kBatchLines = 1024;
// Bad lines reported one by one under --skip-bad; the rest are only counted.
constexpr long kReportedBadLines = 10;

// Writes one message, prefixed with the program's name, to standard error.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line = "tdd-host: ";
  const std::size_t prefix = line.size();
  line.resize(prefix + static_cast<std::size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(line.data() + prefix, line.size() - prefix, format, again);
  va_end(again);
  line.back() = '\n';
  std::fputs(line.c_str(), stderr);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The input file, or standard input.
struct Input {
  int fd = -1;
  std::string name;        // for messages
  std::int64_t size = -1;  // bytes, when known
  bool owned = false;

  ~Input() {
    if (owned && fd >= 0) ::close(fd);
  }
};

bool OpenInput(const std::string& path, Input* input, std::string* error) {
  if (path.empty() || path == "-") {
    input->fd = STDIN_FILENO;
    input->name = "standard input";
  } else {
    input->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (input->fd < 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    input->owned = true;
    input->name = path;
  }
  struct stat info;
  if (::fstat(input->fd, &info) == 0 && S_ISREG(info.st_mode)) input->size = info.st_size;
  return true;
}

// Standard output, or a temporary file beside --output that replaces it
// only when the run succeeds, so that a failed run leaves no partial file.
class OutputFile {
 public:
  ~OutputFile() {
    if (!temp_.empty()) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }

  bool Open(const std::string& path, std::string* error) {
    if (path.empty()) {
      fd_ = STDOUT_FILENO;
      return true;
    }
    std::string temp = path + ".XXXXXX";
    fd_ = ::mkstemp(temp.data());
    if (fd_ < 0) {
      *error = "cannot write " + path + ": " + std::strerror(errno);
      return false;
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd_, 0666 & ~mask);
    temp_ = temp;
    path_ = path;
    return true;
  }

  int fd() const { return fd_; }

  // Moves the finished file into place.
  bool Commit(std::string* error) {
    if (temp_.empty()) return true;
    const bool closed = ::close(fd_) == 0;
    const bool renamed = closed && ::rename(temp_.c_str(), path_.c_str()) == 0;
    if (!renamed) {
      *error = "cannot write " + path_ + ": " + std::strerror(errno);
      ::unlink(temp_.c_str());
    }
    temp_.clear();
    return renamed;
  }

 private:
  int fd_ = -1;
  std::string temp_;
  std::string path_;
};

// A progress line on standard error, when it is a terminal and the run
// takes longer than a moment.
class Progress {
 public:
  explicit Progress(std::int64_t total_bytes)
      : enabled_(::isatty(STDERR_FILENO) == 1), total_(total_bytes), start_(Clock::now()) {}

  void Update(std::int64_t lines, std::int64_t bytes) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250))
      return;
    last_ = now;
    const double rate = static_cast<double>(lines) / Seconds(now - start_);
    if (total_ > 0) {
      std::fprintf(stderr, "\rtdd-host: %lld lines (%.0f%%), %.0f lines/s   ",
                   static_cast<long long>(lines), 100.0 * static_cast<double>(bytes) / total_,
                   rate);
    } else {
      std::fprintf(stderr, "\rtdd-host: %lld lines, %.0f lines/s   ", static_cast<long long>(lines),
                   rate);
    }
    shown_ = true;
  }

  void Done() {
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  bool enabled_;
  std::int64_t total_;
  Clock::time_point start_;
  Clock::time_point last_;
  bool shown_ = false;
};

// Reading lines into batches of parsed values.
class BatchParser {
 public:
  // Times earlier than the line before's are bad lines unless
  // arrival_order; cells that /*in*/ missing holds leave their element unset.
  BatchParser(const std::vector<std::string>& names, const TimeTicks& ticks, bool iso,
              std::string input_name, NaTokens missing, bool arrival_order)
      : names_(names),
        value_count_(static_cast<int>(names.size()) - 1),
        codec_(ticks, iso),
        input_name_(std::move(input_name)),
        missing_(std::move(missing)),
        arrival_order_(arrival_order),
        times_(kBatchLines),
        lines_(kBatchLines),
        values_(static_cast<std::size_t>(kBatchLines) * value_count_),
        set_(values_.size()) {}

  // Parses line number line_number into row; answers false and sets
  // /*out*/ message when the line is bad.
  bool Parse(std::string_view line, std::int64_t line_number, int row, std::string* message) {
    SplitError split;
    if (!SplitCells(line, &cells_, &split)) {
      *message = Where(line_number, split.column) + split.reason;
      return false;
    }
    if (cells_.size() != names_.size()) {
      const std::size_t column = std::min(cells_.size(), names_.size()) + 1;
      *message = Where(line_number, static_cast<int>(column)) +
                 (cells_.size() < names_.size() ? "missing: the line has "
                                                : "one too many: the line has ") +
                 std::to_string(cells_.size()) + " cells, the header " +
                 std::to_string(names_.size());
      return false;
    }
    double time = 0;
    if (const char* reason = codec_.Parse(cells_[0], &time)) {
      *message = Where(line_number, 1) + Shown(cells_[0]) + reason;
      return false;
    }
    if (!arrival_order_ && previous_line_ > 0 && time < previous_time_) {
      *message = Where(line_number, 1) + Shown(cells_[0]) + "earlier than the time on line " +
                 std::to_string(previous_line_) +
                 " (sort the input, or give --order arrival to take it as it comes)";
      return false;
    }
    double* values = &values_[static_cast<std::size_t>(row) * value_count_];
    unsigned char* set = &set_[static_cast<std::size_t>(row) * value_count_];
    for (int i = 0; i < value_count_; ++i) {
      const std::string_view cell = cells_[static_cast<std::size_t>(i) + 1];
      set[i] = !missing_.IsMissing(cell);
      if (!set[i]) continue;
      if (const char* reason = ParseNumber(cell, &values[i])) {
        *message = Where(line_number, i + 2) + Shown(cell) + reason;
        return false;
      }
    }
    previous_time_ = time;
    previous_line_ = line_number;
    times_[static_cast<std::size_t>(row)] = time;
    lines_[static_cast<std::size_t>(row)] = line_number;
    return true;
  }

  double time(int row) const { return times_[static_cast<std::size_t>(row)]; }
  std::int64_t line(int row) const { return lines_[static_cast<std::size_t>(row)]; }
  const double* values(int row) const {
    return &values_[static_cast<std::size_t>(row) * value_count_];
  }
  const unsigned char* set(int row) const {
    return &set_[static_cast<std::size_t>(row) * value_count_];
  }
  const TimeCodec& codec() const { return codec_; }

 private:
  // "input:17: column 3 (temperature): ", the name left out past the header.
  std::string Where(std::int64_t line_number, int column) const {
    std::string where =
        input_name_ + ":" + std::to_string(line_number) + ": column " + std::to_string(column);
    if (column <= static_cast<int>(names_.size()))
      where += " (" + names_[static_cast<std::size_t>(column) - 1] + ")";
    return where + ": ";
  }
  static std::string Shown(std::string_view cell) {
    return cell.empty() ? std::string() : ShowCell(cell) + ": ";
  }

  const std::vector<std::string>& names_;
  int value_count_;
  TimeCodec codec_;
  std::string input_name_;
  NaTokens missing_;
  bool arrival_order_;
  double previous_time_ = 0;
  std::int64_t previous_line_ = 0;  // 0: no line taken yet
  std::vector<std::string_view> cells_;
  std::vector<double> times_;
  std::vector<std::int64_t> lines_;
  std::vector<double> values_;
  std::vector<unsigned char> set_;
};

// Writes the header row.
void WriteHeader(const std::vector<std::string>& names, EmitMode emit, int aggregate_count,
                 OutputBuffer* out) {
  std::string header = emit == EmitMode::kItems ? "level,time" : "level,time,count";
  const int columns =
      emit == EmitMode::kItems ? static_cast<int>(names.size()) - 1 : aggregate_count;
  for (int i = 0; i < columns; ++i) {
    header.push_back(',');
    AppendCsvCell(names[static_cast<std::size_t>(i) + 1], &header);
  }
  header.push_back('\n');
  out->Append(header);
}

void WriteRow(const RowLog::Row& row, int columns, const TimeCodec& codec, int precision,
              OutputBuffer* out) {
  char* at = out->Reserve(24 + TimeCodec::kMaxTimeLength +
                          static_cast<std::size_t>(columns) * (kMaxDoubleLength + 1));
  at = std::to_chars(at, at + 12, row.level).ptr;
  *at++ = ',';
  at = codec.Format(row.time, at);
  if (row.kind == RowLog::Kind::kAggregate) {
    *at++ = ',';
    at = std::to_chars(at, at + 12, row.count).ptr;
  }
  for (int i = 0; i < columns; ++i) {
    *at++ = ',';
    if (i < row.value_count && !std::isnan(row.values[i]))
      at = WriteDouble(row.values[i], precision, at);
  }
  *at++ = '\n';
  out->Commit(at);
}

bool ReadHeader(LineReader* reader, const std::string& input_name, std::vector<std::string>* names,
                std::string* error) {
  std::string_view line;
  if (!reader->Next(&line)) {
    *error = reader->error().empty() ? input_name + " is empty: a header row was expected"
                                     : reader->error();
    return false;
  }
  if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte order mark
  std::vector<std::string_view> cells;
  SplitError split;
  if (!SplitCells(line, &cells, &split)) {
    *error = input_name + ":1: column " + std::to_string(split.column) +
             " of the header: " + split.reason;
    return false;
  }
  if (cells.size() < 2) {
    *error = input_name + ":1: the header names no value column after the time column";
    return false;
  }
  for (std::string_view cell : cells) names->push_back(Unquote(cell));
  return true;
}

// Whether the first time of the input is an ISO date or date-time, which
// makes the column one of ISO times. Leaves the reader at the first line
// that is not blank.
bool FirstTimeIsIso(LineReader* reader) {
  std::string_view line;
  while (reader->Peek(&line) && line.empty()) reader->Next(&line);
  std::vector<std::string_view> cells;
  SplitError split;
  return reader->Peek(&line) && SplitCells(line, &cells, &split) && LooksLikeIsoDate(cells[0]);
}

// The value column that --plot draws, counting the time column as 0;
// answers 0 and sets /*out*/ error when the header has no such column, or
// the manager gives no aggregate of it.
int PlotColumn(const Options& options, const std::vector<std::string>& names, std::string* error) {
  if (options.plot_column.empty()) return 1;
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (names[i] != options.plot_column) continue;
    if (i > 1 && options.manager == ManagerChoice::kDefault) {
      *error = "--plot-column: --manager default aggregates only the first value column";
      return 0;
    }
    return static_cast<int>(i);
  }
  *error = "--plot-column: the header has no value column \"" + options.plot_column + "\"";
  return 0;
}

struct Timing {
  Clock::duration parsing{};
  Clock::duration module{};
  Clock::duration writing{};
};

}  // namespace

int Run(const Options& options) {
  const Clock::time_point start = Clock::now();
  std::string error;
  std::unique_ptr<Plot> plot;
  if (!options.plot.empty()) {
    plot = Plot::Create(options.plot, &error);
    if (plot == nullptr) {
      Say("%s", error.c_str());
      return kExitInput;
    }
  }
  if (options.input.empty() && ::isatty(STDIN_FILENO) == 1) {
    Say("no input: name a CSV file, or pipe one in (\"-\" reads the terminal); see --help");
    return kExitUsage;
  }
  Input input;
  if (!OpenInput(options.input, &input, &error)) {
    Say("%s", error.c_str());
    return kExitInput;
  }
  LineReader reader(input.fd);
  std::vector<std::string> names;
  if (!ReadHeader(&reader, input.name, &names, &error)) {
    Say("%s", error.c_str());
    return kExitInput;
  }
  const int value_count = static_cast<int>(names.size()) - 1;
  const int plot_column = plot != nullptr ? PlotColumn(options, names, &error) : 1;
  if (plot_column == 0) {
    Say("%s", error.c_str());
    return kExitUsage;
  }
  const bool iso = FirstTimeIsIso(&reader);
  const TimeTicks ticks = iso ? ChooseTimeTicks(options.chain, options.unit_seconds) : TimeTicks{};

  const std::string module_path = options.module.empty() ? DefaultModulePath() : options.module;
  std::unique_ptr<ModuleHost> host = ModuleHost::Load(module_path, &error);
  if (host == nullptr) {
    Say("%s", error.c_str());
    return kExitModule;
  }

  int status = kExitOk;
  auto fail = [&status](int code, const std::string& message) {
    Say("%s", message.c_str());
    if (status == kExitOk) status = code;
  };
  std::int64_t items = 0;
  std::int64_t bad_lines = 0;
  Timing timing;
  BatchParser parser(names, ticks, iso, input.name, NaTokens(options.na_tokens),
                     options.order == TimeOrder::kArrival);
  {
    Chain::Config config;
    config.windows = options.chain;
    config.manager = options.manager;
    config.aggregation = options.aggregation;
    config.ticks_per_unit = ticks.per_unit;
    config.value_count = value_count;
    config.record_items = options.emit == EmitMode::kItems;
    config.record_aggregates = options.emit == EmitMode::kAggregates || plot != nullptr;
    std::unique_ptr<Chain> chain = Chain::Build(host.get(), config, &error);
    OutputFile output_file;
    if (chain == nullptr) {
      fail(kExitModule, error);
    } else if (!output_file.Open(options.output, &error)) {
      fail(kExitInput, error);
    } else {
      std::vector<int> plot_series;  // the input's first column, then each level
      if (plot != nullptr) {
        const char* aggregation = EntryOf(options.aggregation).name;
        plot_series.push_back(
            plot->AddSeries(names[static_cast<std::size_t>(plot_column)], &error));
        for (int level = 0; level < chain->levels() && plot_series.back() >= 0; ++level) {
          const WindowSpec& window_size = options.chain[static_cast<std::size_t>(level)];
          plot_series.push_back(plot->AddSeries("level " + std::to_string(level) + " " +
                                                    aggregation + " (" +
                                                    std::to_string(window_size.width) + ":" +
                                                    std::to_string(window_size.period) + ")",
                                                &error));
        }
        if (plot_series.back() < 0) fail(kExitInput, error);
      }
      OutputBuffer out(output_file.fd());
      const int columns = options.emit == EmitMode::kItems ? value_count : chain->aggregate_count();
      WriteHeader(names, options.emit, chain->aggregate_count(), &out);
      Progress progress(input.size);
      const RowLog::Kind wanted =
          options.emit == EmitMode::kItems ? RowLog::Kind::kItem : RowLog::Kind::kAggregate;
      bool at_end = false;
      while (status == kExitOk && !at_end) {
        Clock::time_point phase = Clock::now();
        int rows = 0;
        std::string_view line;
        std::string message;
        while (rows < kBatchLines) {
          if (!reader.Next(&line)) {
            at_end = true;
            break;
          }
          if (line.empty()) continue;
          if (parser.Parse(line, reader.line_number(), rows, &message)) {
            ++rows;
          } else if (!options.skip_bad) {
            fail(kExitInput, message);
            break;
          } else if (++bad_lines <= kReportedBadLines) {
            Say("%s (skipped)", message.c_str());
          }
        }
        if (!reader.error().empty()) fail(kExitInput, input.name + ": " + reader.error());
        Clock::time_point now = Clock::now();
        timing.parsing += now - phase;
        phase = now;
        // The lines before a bad one are fed and written all the same.

        for (int row = 0; row < rows; ++row) {
          if (!chain->Add(parser.time(row), parser.values(row), parser.set(row))) {
            fail(kExitModule, input.name + ":" + std::to_string(parser.line(row)) +
                                  ": the module did not take the item made from this line");
            break;
          }
          ++items;
        }
        now = Clock::now();
        timing.module += now - phase;
        phase = now;

        chain->rows().ForEach([&](const RowLog::Row& row) {
          if (row.kind == wanted) WriteRow(row, columns, parser.codec(), options.precision, &out);
          if (plot != nullptr && row.kind == RowLog::Kind::kAggregate &&
              row.value_count >= plot_column) {
            plot->AddPoint(plot_series[static_cast<std::size_t>(row.level) + 1],
                           parser.codec().AxisValue(row.time), row.values[plot_column - 1]);
          }
        });
        chain->rows().Clear();
        if (plot != nullptr) {
          for (int row = 0; row < rows; ++row) {
            plot->AddPoint(plot_series[0], parser.codec().AxisValue(parser.time(row)),
                           parser.set(row)[plot_column - 1] ? parser.values(row)[plot_column - 1]
                                                            : std::nan(""));
          }
        }
        if (out.failed()) fail(kExitInput, "cannot write the output: " + out.error());
        timing.writing += Clock::now() - phase;
        progress.Update(reader.line_number(), reader.bytes_consumed());
      }
      progress.Done();
      if (!out.Flush() && status == kExitOk)
        fail(kExitInput, "cannot write the output: " + out.error());
      if (status == kExitOk && !output_file.Commit(&error)) fail(kExitInput, error);
    }
  }
  if (bad_lines > 0) {
    Say("skipped %lld bad line%s of %s", static_cast<long long>(bad_lines),
        bad_lines == 1 ? "" : "s", input.name.c_str());
  }

  const UnloadReport unload = host->Unload();
  const double elapsed = Seconds(Clock::now() - start);
  if (unload.Leaked()) {
    std::string leaks = unload.Describe();
    leaks.pop_back();
    fail(kExitModule, "leak after unloading the module:\n" + leaks);
  }
  if (status == kExitOk && plot != nullptr) {
    const std::string& name = names[static_cast<std::size_t>(plot_column)];
    if (!plot->Render(name + " and its " + EntryOf(options.aggregation).name + " by level", name,
                      parser.codec().is_iso(), &error)) {
      fail(kExitInput, error);
    }
  }
  if (options.stats) {
    const double total = Seconds(timing.parsing + timing.module + timing.writing);
    auto share = [total](Clock::duration d) {
      return total > 0 ? 100.0 * Seconds(d) / total : 0.0;
    };
    Say("%lld items in %.3f s: %.0f items/s", static_cast<long long>(items), elapsed,
        elapsed > 0 ? static_cast<double>(items) / elapsed : 0.0);
    Say("time: %.1f%% parsing, %.1f%% in the module (with its notifications), %.1f%% writing",
        share(timing.parsing), share(timing.module), share(timing.writing));
    for (const InstanceCounter::Count& count : unload.counts) {
      Say("instances after unloading: %s %lld live (%lld made)", count.name.c_str(),
          static_cast<long long>(count.live()), static_cast<long long>(count.births));
    }
    Say("the module %s",
        unload.unloaded ? "was unloaded" : "stayed loaded (it is still referenced)");
  }
  return status;
}

}  // namespace tdd::host
