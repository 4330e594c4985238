// The floor of tdd-host's throughput: the same CSV read, the same running
// means kept in the same chain of windows per series, and the same rows
// written, in one tight loop with no module, no notifications and no
// framework. The throughput script divides the host's time by this one's.
//
//   tdd-host-floor --chain W:P[,W:P...] [--unit s|min|h|d] [--key NAME]
//                  [--emit items|aggregates] [--threads N] [-o FILE] INPUT.csv
//
// Each window holds the items of the last W time units in a ring with a
// running sum and count per column. An item entering a window updates its
// mean (an aggregate row); whenever an item's time enters a new period of the
// window below, the window's mean is handed down to it (an item row).
// Times are ISO date-times (YYYY-MM-DDTHH:MM:SS) or plain numbers; cells
// are not quoted. It is a measure, not a tool: it checks only what it needs.
//
// With --threads N the same work runs on the host's keyed pipeline (N
// parsers, N workers, the rows merged in input order): what the pipeline
// costs and gains without the module.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iso_time.h"
#include "pipeline.h"

namespace {

struct Window {
  double width = 0;
  double period = 0;
};

struct Settings {
  std::vector<Window> chain;
  double unit_seconds = 3600;
  std::string key;
  bool emit_items = true;
  std::string output;
  std::string input;
  int threads = 0;  // 0: one loop, no threads
};

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tdd-host-floor: %s\n", message.c_str());
  std::exit(1);
}

bool ParseArgs(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg[0] != '-') {
      settings->input = arg;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--chain") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::string_view link = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), link.size() + 1));
        const std::size_t colon = link.find(':');
        if (colon == std::string_view::npos) return false;
        Window window;
        window.width = std::stod(std::string(link.substr(0, colon)));
        window.period = std::stod(std::string(link.substr(colon + 1)));
        settings->chain.push_back(window);
      }
    } else if (arg == "--unit") {
      settings->unit_seconds = value == "s"     ? 1
                               : value == "min" ? 60
                               : value == "h"   ? 3600
                               : value == "d"   ? 86400
                                                : 0;
      if (settings->unit_seconds == 0) return false;
    } else if (arg == "--key") {
      settings->key = value;
    } else if (arg == "--emit") {
      settings->emit_items = value == "items";
    } else if (arg == "--output" || arg == "-o") {
      settings->output = value;
    } else if (arg == "--threads") {
      settings->threads = std::stoi(value);
      if (settings->threads < 1 || settings->threads > 256) return false;
    } else {
      return false;
    }
  }
  return !settings->chain.empty() && !settings->input.empty();
}

int Digits(const char* at, int n) {
  int value = 0;
  for (int i = 0; i < n; ++i) {
    const int digit = at[i] - '0';
    if (digit < 0 || digit > 9) return -1;
    value = value * 10 + digit;
  }
  return value;
}

// A time cell in the chain's units; false when it is no time.
bool ParseTime(std::string_view cell, double unit_seconds, bool* iso, double* out) {
  if (cell.size() == 19 && cell[4] == '-' && cell[10] == 'T') {
    const int y = Digits(&cell[0], 4), m = Digits(&cell[5], 2), d = Digits(&cell[8], 2);
    const int h = Digits(&cell[11], 2), min = Digits(&cell[14], 2), s = Digits(&cell[17], 2);
    if ((y | m | d | h | min | s) < 0) return false;
    const std::int64_t seconds =
        tdd::host::DaysFromCivil(y, m, d) * 86400 + h * 3600 + min * 60 + s;
    *out = static_cast<double>(seconds) / unit_seconds;
    *iso = true;
    return true;
  }
  const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), *out);
  *iso = false;
  return result.ec == std::errc() && result.ptr == cell.data() + cell.size();
}

char* FormatTime(double t, bool iso, double unit_seconds, char* out) {
  if (!iso) return std::to_chars(out, out + 32, t).ptr;
  const double seconds = t * unit_seconds;
  // Whole seconds: the generated inputs have no finer times.
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  const std::int64_t days = (whole >= 0 ? whole : whole - 86399) / 86400;
  const int in_day = static_cast<int>(whole - days * 86400);
  std::int64_t y = 0;
  int m = 0, d = 0;
  tdd::host::CivilFromDays(days, &y, &m, &d);
  return out + std::snprintf(out, 32, "%04lld-%02d-%02dT%02d:%02d:%02d", static_cast<long long>(y),
                             m, d, in_day / 3600, in_day / 60 % 60, in_day % 60);
}

// One window: a ring of items (time, then a value or NaN per column) with a
// running sum and count of the set values per column.
class Level {
 public:
  Level(Window window, int columns)
      : window_(window), columns_(columns), sums_(columns), counts_(columns), mean_(columns) {}

  // Adds an item, after dropping those that left the window.
  void Add(double time, const double* values) {
    while (held_ > 0 && ring_[head_ * Stride()] <= time - window_.width) Evict();
    if ((held_ + 1) * Stride() > ring_.size()) Grow();
    double* slot = &ring_[((head_ + held_) % Capacity()) * Stride()];
    slot[0] = time;
    for (int c = 0; c < columns_; ++c) {
      slot[1 + c] = values[c];
      if (!std::isnan(values[c])) {
        sums_[c] += values[c];
        ++counts_[c];
      }
    }
    ++held_;
  }

  // Whether time lies in a later period of /*in*/ period than the last time
  // asked about; the first time asked only starts the count.
  bool EntersPeriod(double time, double period) {
    const double index = std::floor(time / period);
    const bool later = asked_ && index != period_index_;
    period_index_ = index;
    asked_ = true;
    return later;
  }

  const double* Mean() {
    for (int c = 0; c < columns_; ++c) {
      mean_[c] = counts_[c] > 0 ? sums_[c] / counts_[c] : std::nan("");
    }
    return mean_.data();
  }
  std::size_t held() const { return held_; }

 private:
  std::size_t Stride() const { return static_cast<std::size_t>(columns_) + 1; }
  std::size_t Capacity() const { return ring_.size() / Stride(); }

  void Evict() {
    const double* slot = &ring_[head_ * Stride()];
    for (int c = 0; c < columns_; ++c) {
      if (!std::isnan(slot[1 + c])) {
        sums_[c] -= slot[1 + c];
        --counts_[c];
      }
    }
    head_ = (head_ + 1) % Capacity();
    --held_;
  }

  void Grow() {
    const std::size_t capacity = Capacity();
    std::vector<double> grown(std::max<std::size_t>(16, capacity * 2) * Stride());
    for (std::size_t i = 0; i < held_; ++i) {
      std::memcpy(&grown[i * Stride()], &ring_[((head_ + i) % capacity) * Stride()],
                  Stride() * sizeof(double));
    }
    ring_.swap(grown);
    head_ = 0;
  }

  Window window_;
  int columns_;
  std::vector<double> ring_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  double period_index_ = 0;
  bool asked_ = false;
  std::vector<double> sums_;
  std::vector<int> counts_;
  std::vector<double> mean_;
};

class Writer {
 public:
  explicit Writer(int fd) : fd_(fd), buffer_(std::size_t{1} << 16) {}
  ~Writer() { Flush(); }
  char* Reserve(std::size_t n) {
    if (buffer_.size() - used_ < n) Flush();
    return buffer_.data() + used_;
  }
  void Commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  void Flush() {
    for (std::size_t done = 0; done < used_;) {
      const ssize_t wrote = ::write(fd_, buffer_.data() + done, used_ - done);
      if (wrote <= 0) Fail("cannot write the output");
      done += static_cast<std::size_t>(wrote);
    }
    used_ = 0;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// The series by key, each a chain of windows, writing rows to an Out: a
// Writer, or a pipeline's RowText.
template <class Out>
class Floor {
 public:
  Floor(const Settings& settings, int columns) : settings_(settings), columns_(columns) {}

  void Add(std::string_view key, double time, bool iso, const double* values, Out* out) {
    iso_ = iso;
    out_ = out;
    auto found = series_.find(key);
    if (found == series_.end()) {
      auto levels = std::make_unique<std::vector<Level>>();
      for (const Window& window : settings_.chain) levels->emplace_back(window, columns_);
      found = series_.emplace(std::string(key), std::move(levels)).first;
    }
    Feed(found->first, *found->second, 0, time, values);
  }

  std::size_t series() const { return series_.size(); }

 private:
  void Feed(std::string_view key, std::vector<Level>& levels, std::size_t level, double time,
            const double* values) {
    Level& window = levels[level];
    window.Add(time, values);
    if (!settings_.emit_items)
      Row(key, level, time, static_cast<long>(window.held()), window.Mean());
    if (level + 1 < levels.size() && window.EntersPeriod(time, settings_.chain[level + 1].period)) {
      std::vector<double>& handed = handed_[level];
      handed.assign(window.Mean(), window.Mean() + columns_);
      if (settings_.emit_items) Row(key, level + 1, time, -1, handed.data());
      Feed(key, levels, level + 1, time, handed.data());
    }
  }

  void Row(std::string_view key, std::size_t level, double time, long count, const double* values) {
    char* at = out_->Reserve(key.size() + 96 + static_cast<std::size_t>(columns_) * 33);
    if (!settings_.key.empty()) {
      std::memcpy(at, key.data(), key.size());
      at += key.size();
      *at++ = ',';
    }
    at = std::to_chars(at, at + 12, level).ptr;
    *at++ = ',';
    at = FormatTime(time, iso_, settings_.unit_seconds, at);
    if (count >= 0) {
      *at++ = ',';
      at = std::to_chars(at, at + 12, count).ptr;
    }
    for (int c = 0; c < columns_; ++c) {
      *at++ = ',';
      if (!std::isnan(values[c])) at = std::to_chars(at, at + 32, values[c]).ptr;
    }
    *at++ = '\n';
    out_->Commit(at);
  }

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const Settings& settings_;
  int columns_;
  Out* out_ = nullptr;
  bool iso_ = false;
  std::unordered_map<std::string, std::unique_ptr<std::vector<Level>>, Hash, std::equal_to<>>
      series_;
  std::vector<double> handed_[8];
};

// The columns of the header: the key's, and the value columns.
struct Columns {
  int key = -1;
  std::vector<int> values;
};

void SplitAtCommas(std::string_view line, std::vector<std::string_view>* cells) {
  cells->clear();
  for (std::size_t at = 0;;) {
    const std::size_t comma = line.find(',', at);
    cells->push_back(line.substr(at, comma - at));
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
}

Columns ReadColumns(std::string_view header, const Settings& settings) {
  std::vector<std::string_view> cells;
  SplitAtCommas(header, &cells);
  Columns columns;
  for (std::size_t c = 1; c < cells.size(); ++c) {
    if (cells[c] == settings.key) {
      columns.key = static_cast<int>(c);
    } else {
      columns.values.push_back(static_cast<int>(c));
    }
  }
  if (!settings.key.empty() && columns.key < 0) Fail("no column " + settings.key);
  return columns;
}

// Splits a data line into its key, time and values (NaN for an empty cell);
// answers null or why the line is bad.
const char* ParseLine(std::string_view line, const Columns& columns, double unit_seconds,
                      std::vector<std::string_view>* cells, std::string_view* key, double* time,
                      bool* iso, double* values) {
  SplitAtCommas(line, cells);
  if (cells->size() != columns.values.size() + (columns.key >= 0) + 1)
    return "wrong number of cells";
  if (!ParseTime((*cells)[0], unit_seconds, iso, time)) return "bad time";
  for (std::size_t v = 0; v < columns.values.size(); ++v) {
    const std::string_view cell = (*cells)[static_cast<std::size_t>(columns.values[v])];
    values[v] = std::nan("");
    if (cell.empty()) continue;
    const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), values[v]);
    if (result.ec != std::errc() || result.ptr != cell.data() + cell.size()) return "bad number";
  }
  *key = columns.key >= 0 ? (*cells)[static_cast<std::size_t>(columns.key)] : std::string_view();
  return nullptr;
}

// One tight loop: read, split, parse, add.
std::int64_t RunInOneLoop(const Settings& settings, int in, Writer* out, std::size_t* series) {
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool at_end = false;
  std::int64_t line_number = 0;
  Columns columns;
  std::vector<double> values;
  std::vector<std::string_view> cells;
  std::unique_ptr<Floor<Writer>> floor;
  for (;;) {
    const char* found =
        static_cast<const char*>(std::memchr(buffer.data() + begin, '\n', end - begin));
    std::size_t line_end = 0;
    if (found != nullptr) {
      line_end = static_cast<std::size_t>(found - buffer.data());
    } else if (at_end) {
      if (begin == end) break;
      line_end = end;
    } else {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      if (end == buffer.size()) buffer.resize(buffer.size() * 2);
      const ssize_t got = ::read(in, buffer.data() + end, buffer.size() - end);
      if (got < 0) Fail("cannot read " + settings.input);
      at_end = got == 0;
      end += static_cast<std::size_t>(got);
      continue;
    }
    std::string_view line(buffer.data() + begin, line_end - begin);
    begin = std::min(end, line_end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (floor == nullptr) {
      columns = ReadColumns(line, settings);
      values.resize(columns.values.size());
      floor = std::make_unique<Floor<Writer>>(settings, static_cast<int>(values.size()));
      continue;
    }
    std::string_view key;
    double time = 0;
    bool iso = false;
    if (const char* why = ParseLine(line, columns, settings.unit_seconds, &cells, &key, &time, &iso,
                                    values.data())) {
      Fail("line " + std::to_string(line_number) + ": " + why);
    }
    floor->Add(key, time, iso, values.data(), out);
  }
  *series = floor != nullptr ? floor->series() : 0;
  return line_number;
}

// The same work on the keyed pipeline: lines parsed on several threads, each
// key's series kept by one of several workers, the rows merged in order.
// What the pipeline alone costs and gains, without the module. Parsers and
// workers are on cache lines of their own, as the host's are: each is
// written for every line by its own thread.
class alignas(64) FloorParser : public tdd::host::LineParser {
 public:
  FloorParser(const Columns& columns, const Settings& settings)
      : columns_(columns), settings_(settings), values_(columns.values.size()) {}
  tdd::host::ParseResult Parse(std::string_view line, std::int64_t line_number,
                               tdd::host::ParsedLine* parsed, std::string* message) override {
    double time = 0;
    bool iso = false;
    if (const char* why = ParseLine(line, columns_, settings_.unit_seconds, &cells_, &parsed->key,
                                    &time, &iso, values_.data())) {
      *message = "line " + std::to_string(line_number) + ": " + why;
      return tdd::host::ParseResult::kStop;
    }
    parsed->record.resize(sizeof time + 1 + values_.size() * sizeof(double));
    char* at = parsed->record.data();
    std::memcpy(at, &time, sizeof time);
    at[sizeof time] = iso ? 1 : 0;
    std::memcpy(at + sizeof time + 1, values_.data(), values_.size() * sizeof(double));
    return tdd::host::ParseResult::kRoute;
  }

 private:
  const Columns& columns_;
  const Settings& settings_;
  std::vector<std::string_view> cells_;
  std::vector<double> values_;
};

class alignas(64) FloorWorker : public tdd::host::LineWorker {
 public:
  FloorWorker(const Settings& settings, int columns)
      : floor_(settings, columns), values_(static_cast<std::size_t>(columns)) {}
  bool Handle(const tdd::host::RoutedLine& line, tdd::host::RowText* rows, std::string*) override {
    double time = 0;
    std::memcpy(&time, line.record.data(), sizeof time);
    const bool iso = line.record[sizeof time] != 0;
    std::memcpy(values_.data(), line.record.data() + sizeof time + 1,
                values_.size() * sizeof(double));
    floor_.Add(line.key, time, iso, values_.data(), rows);
    return true;
  }
  std::size_t series() const { return floor_.series(); }

 private:
  Floor<tdd::host::RowText> floor_;
  std::vector<double> values_;
};

class FloorOutput : public tdd::host::MergedOutput {
 public:
  explicit FloorOutput(Writer* out) : out_(out) {}
  bool Write(std::string_view rows, const tdd::host::InputPosition&, std::string*) override {
    for (std::size_t at = 0; at < rows.size();) {
      const std::size_t piece = std::min<std::size_t>(rows.size() - at, std::size_t{1} << 15);
      char* to = out_->Reserve(piece);
      std::memcpy(to, rows.data() + at, piece);
      out_->Commit(to + piece);
      at += piece;
    }
    return true;
  }
  void Skipped(std::int64_t, const std::string&) override {}

 private:
  Writer* out_;
};

std::int64_t RunOnPipeline(const Settings& settings, int in, Writer* out, std::size_t* series) {
  tdd::host::ChunkReader reader(in);
  std::string header;
  if (!reader.ReadLine(&header)) Fail("no header");
  if (!header.empty() && header.back() == '\r') header.pop_back();
  const Columns columns = ReadColumns(header, settings);
  std::vector<std::unique_ptr<FloorParser>> parsers;
  std::vector<std::unique_ptr<FloorWorker>> workers;
  std::vector<tdd::host::LineParser*> parser_list;
  std::vector<tdd::host::LineWorker*> worker_list;
  for (int i = 0; i < settings.threads; ++i) {
    parsers.push_back(std::make_unique<FloorParser>(columns, settings));
    workers.push_back(
        std::make_unique<FloorWorker>(settings, static_cast<int>(columns.values.size())));
    parser_list.push_back(parsers.back().get());
    worker_list.push_back(workers.back().get());
  }
  FloorOutput output(out);
  const tdd::host::PipelineResult result =
      tdd::host::RunKeyedPipeline(&reader, parser_list, worker_list, &output);
  if (result.failed != tdd::host::PipelineResult::Stage::kNone) Fail(result.message);
  *series = 0;
  for (const auto& worker : workers) *series += worker->series();
  for (std::size_t w = 0; w < result.workers.size(); ++w) {
    std::fprintf(stderr, "tdd-host-floor: worker %zu: %lld lines, busy %.3f s\n", w,
                 static_cast<long long>(result.workers[w].lines), result.workers[w].busy_seconds);
  }
  return result.written.line;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArgs(argc, argv, &settings) || settings.chain.size() > 8) {
    std::fputs(
        "usage: tdd-host-floor --chain W:P[,W:P...] [--unit s|min|h|d] [--key NAME] "
        "[--emit items|aggregates] [--threads N] [-o FILE] INPUT.csv\n",
        stderr);
    return 2;
  }
  const int in = ::open(settings.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("cannot open " + settings.input);
  int out_fd = STDOUT_FILENO;
  if (!settings.output.empty()) {
    out_fd = ::open(settings.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0) Fail("cannot create " + settings.output + " (it must not exist)");
  }
  std::size_t series = 0;
  std::int64_t lines = 0;
  {
    Writer out(out_fd);
    lines = settings.threads > 0 ? RunOnPipeline(settings, in, &out, &series)
                                 : RunInOneLoop(settings, in, &out, &series);
  }
  std::fprintf(stderr, "tdd-host-floor: %lld lines, %zu series\n", static_cast<long long>(lines),
               series);
  if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0) Fail("cannot write " + settings.output);
  ::close(in);
  return 0;
}
