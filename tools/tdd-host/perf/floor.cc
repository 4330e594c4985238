// The floor of tdd-host's throughput: the same CSV read, the same running
// means kept in the same chain of windows per series, and the same rows
// written, in one tight loop with no module, no notifications and no
// framework. The throughput script divides the host's time by this one's.
//
//   tdd-host-floor --chain W:P[,W:P...] [--unit s|min|h|d] [--key NAME]
//                  [--emit items|aggregates] [-o FILE] INPUT.csv
//
// Each window holds the items of the last W time units in a ring with a
// running sum and count per column. An item entering a window updates its
// mean (an aggregate row); whenever an item's time enters a new period of the
// window below, the window's mean is handed down to it (an item row).
// Times are ISO date-times (YYYY-MM-DDTHH:MM:SS) or plain numbers; cells
// are not quoted. It is a measure, not a tool: it checks only what it needs.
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

namespace {

// An item stays in a window for width; period sets how often the window above hands its mean down
// to this one. Both are in the chain's units.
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
};

// std::exit does not destroy main's locals, so the Writer is not flushed again on the way out.
// That lets the Writer's own Flush call this.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "tdd-host-floor: %s\n", message.c_str());
  std::exit(1);
}

// Options take the argument after them as their value; an argument without a leading dash is the
// input, and the last one given counts. On false, main prints the usage.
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
        // Drops the link and its comma: "24:1,168:24" leaves "168:24". The last link has no comma,
        // so min keeps the removal within what is left.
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
    } else {
      return false;
    }
  }
  return !settings->chain.empty() && !settings->input.empty();
}

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Division truncates towards zero, so negative years are
  // shifted first to round down.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Months count from March as 0, and (153 * month + 2) / 5 is the number of days before one: 31
  // for April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from March 1 of year 0. For that date era is 4,
  // yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, through the same eras and March-based years; the last line moves
// January and February back into the next civil year.
void CivilFromDays(std::int64_t days, int* year, int* month, int* day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365. For day 0, doe is 135080 and (135080 - 92 + 3
  // - 0) / 365 gives 369, the March-based year 1969 within its era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = static_cast<int>(yoe + era * 400 + (*month <= 2));
}

// Reads exactly n characters, which the caller must know to exist. The result -1 marks a character
// that is no digit.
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
    // A -1 from Digits keeps its sign bit through the or, so one test covers all six fields.
    if ((y | m | d | h | min | s) < 0) return false;
    // 1970-01-02T01:00:00 is 86400 + 3600 = 90000 seconds, or 25 in units of an hour.
    const std::int64_t seconds = DaysFromCivil(y, m, d) * 86400 + h * 3600 + min * 60 + s;
    *out = static_cast<double>(seconds) / unit_seconds;
    *iso = true;
    return true;
  }
  // A cell of any other shape must be a number to its last character, so "12x" is refused.
  const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), *out);
  *iso = false;
  return result.ec == std::errc() && result.ptr == cell.data() + cell.size();
}

char* FormatTime(double t, bool iso, double unit_seconds, char* out) {
  // Without a precision, to_chars writes the shortest text that reads back to the same double.
  if (!iso) return std::to_chars(out, out + 32, t).ptr;
  // ParseTime divided by the unit, so the product may miss the whole second by a rounding error;
  // llround takes that back.
  const double seconds = t * unit_seconds;
  // Whole seconds: the generated inputs have no finer times.
  const auto whole = static_cast<std::int64_t>(std::llround(seconds));
  // Rounds down for times before 1970 too: -1 gives day -1 and second 86399 of it, 23:59:59.
  const std::int64_t days = (whole >= 0 ? whole : whole - 86399) / 86400;
  const int in_day = static_cast<int>(whole - days * 86400);
  int y = 0, m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  return out + std::snprintf(out, 32, "%04d-%02d-%02dT%02d:%02d:%02d", y, m, d, in_day / 3600,
                             in_day / 60 % 60, in_day % 60);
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
    // The ring starts with no storage, so the first item grows it before the modulo below divides
    // by its capacity.
    if ((held_ + 1) * Stride() > ring_.size()) Grow();
    double* slot = &ring_[((head_ + held_) % Capacity()) * Stride()];
    slot[0] = time;
    for (int c = 0; c < columns_; ++c) {
      slot[1 + c] = values[c];
      // A NaN would stay in the running sum for good, so it is stored in the ring but left out of
      // sum and count; Evict skips it likewise.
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
    // With a period of 24, times 5 and 23 both have index 0, and time 24 has index 1 and answers
    // true.
    const double index = std::floor(time / period);
    const bool later = asked_ && index != period_index_;
    period_index_ = index;
    asked_ = true;
    return later;
  }

  // The result points into mean_ and is overwritten by the next call. A column with no set value
  // gives NaN, which the window below does not count and Row leaves empty.
  const double* Mean() {
    for (int c = 0; c < columns_; ++c) {
      mean_[c] = counts_[c] > 0 ? sums_[c] / counts_[c] : std::nan("");
    }
    return mean_.data();
  }
  std::size_t held() const { return held_; }

 private:
  // Doubles per item: its time and one value per column. head_, held_ and Capacity() count items,
  // so they are multiplied by this to index ring_.
  std::size_t Stride() const { return static_cast<std::size_t>(columns_) + 1; }
  std::size_t Capacity() const { return ring_.size() / Stride(); }

  // Takes the oldest item out of the sums. Add calls it for times up to and including time -
  // width: at time 30 with width 24, an item of time 6 goes and one of 7 stays. Add looks only at
  // the oldest item, so this relies on times that do not go backwards.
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

  // Goes from 0 to 16 items and doubles from then on. The items are copied oldest first, which
  // unwraps the ring and lets head_ restart at 0. With no capacity yet nothing is held, so the
  // modulo in the loop is not reached.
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

// Collects rows in 64 KiB and writes them out when the next one may not fit. Reserve empties the
// buffer but does not enlarge it, so a single request must stay within 65536 characters.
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
      // write may take only part of the data, so the loop goes on from where it stopped.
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

// Holds one chain of windows per key, made when the key first appears. Add finds the chain and
// starts Feed at the top window; Feed calls itself for each window that a mean is handed down to.
// Settings and Writer are borrowed and must outlive this object.
class Floor {
 public:
  Floor(const Settings& settings, int columns, Writer* out)
      : settings_(settings), columns_(columns), out_(out) {}

  void Add(std::string_view key, double time, bool iso, const double* values) {
    iso_ = iso;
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
  // Adds the item before taking the mean, so a mean handed down already includes the item whose
  // time opened the new period.
  void Feed(std::string_view key, std::vector<Level>& levels, std::size_t level, double time,
            const double* values) {
    Level& window = levels[level];
    window.Add(time, values);
    if (!settings_.emit_items)
      Row(key, level, time, static_cast<long>(window.held()), window.Mean());
    if (level + 1 < levels.size() && window.EntersPeriod(time, settings_.chain[level + 1].period)) {
      // There is one buffer per level, so a deeper call does not write to the values it was
      // passed.
      std::vector<double>& handed = handed_[level];
      handed.assign(window.Mean(), window.Mean() + columns_);
      // The handed mean is reported as an item of the window that receives it; -1 leaves out the
      // count cell.
      if (settings_.emit_items) Row(key, level + 1, time, -1, handed.data());
      Feed(key, levels, level + 1, time, handed.data());
    }
  }

  void Row(std::string_view key, std::size_t level, double time, long count, const double* values) {
    // 33 per column is a comma and the 32 characters given to to_chars. The 96 cover level (12),
    // time (32), count (12), the separators and the line break.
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

  // is_transparent lets find take a string_view, so a string is built only when a key is new.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  const Settings& settings_;
  int columns_;
  Writer* out_;
  // The form of the latest time cell read, so that rows show their times the way the input does.
  bool iso_ = false;
  std::unordered_map<std::string, std::unique_ptr<std::vector<Level>>, Hash, std::equal_to<>>
      series_;
  std::vector<double> handed_[8];
};

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Eight is the number of hand-down buffers in Floor, which Feed indexes by level.
  if (!ParseArgs(argc, argv, &settings) || settings.chain.size() > 8) {
    std::fputs(
        "usage: tdd-host-floor --chain W:P[,W:P...] [--unit s|min|h|d] [--key NAME] "
        "[--emit items|aggregates] [-o FILE] INPUT.csv\n",
        stderr);
    return 2;
  }
  const int in = ::open(settings.input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) Fail("cannot open " + settings.input);
  int out_fd = STDOUT_FILENO;
  if (!settings.output.empty()) {
    // O_EXCL makes the open fail on an existing file, so nothing is overwritten.
    out_fd = ::open(settings.output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out_fd < 0) Fail("cannot create " + settings.output + " (it must not exist)");
  }
  Writer out(out_fd);

  // The unread bytes are those from begin to end. The loop takes one line from them at a time and
  // reads more only when no whole line is left.
  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool at_end = false;
  std::int64_t line_number = 0;
  int key_column = -1;
  std::vector<int> value_columns;
  std::vector<double> values;
  std::vector<std::string_view> cells;
  std::unique_ptr<Floor> floor;
  for (;;) {
    const char* found =
        static_cast<const char*>(std::memchr(buffer.data() + begin, '\n', end - begin));
    std::size_t line_end = 0;
    if (found != nullptr) {
      line_end = static_cast<std::size_t>(found - buffer.data());
    } else if (at_end) {
      // After the end of the input, whatever remains is a last line without a line break.
      if (begin == end) break;
      line_end = end;
    } else {
      // Moves the unfinished line to the front to make room behind it. If it fills the whole
      // buffer, the buffer doubles, so a line may be of any length that memory allows.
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
    // line and cells point into the buffer and hold only until the next move or resize; Floor
    // copies a key before storing it.
    std::string_view line(buffer.data() + begin, line_end - begin);
    // A last line without a line break ends at end, where line_end + 1 would lie beyond it.
    begin = std::min(end, line_end + 1);
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    cells.clear();
    for (std::size_t at = 0;;) {
      const std::size_t comma = line.find(',', at);
      // For the last cell comma is npos, and substr cuts the oversized count to what is left. A
      // trailing comma therefore yields one more, empty cell.
      cells.push_back(line.substr(at, comma - at));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // The first line that is not empty names the columns. Column 0 is taken as the time whatever
    // its name, and Floor can be made only now that the number of values is known.
    if (floor == nullptr) {  // the header
      for (std::size_t c = 1; c < cells.size(); ++c) {
        if (cells[c] == settings.key) {
          key_column = static_cast<int>(c);
        } else {
          value_columns.push_back(static_cast<int>(c));
        }
      }
      if (!settings.key.empty() && key_column < 0) Fail("no column " + settings.key);
      values.resize(value_columns.size());
      floor = std::make_unique<Floor>(settings, static_cast<int>(value_columns.size()), &out);
      continue;
    }
    const std::string where = "line ";
    // One time cell, the value cells, and a key cell if there is a key column: 3 values with a key
    // need 5.
    if (cells.size() != value_columns.size() + (key_column >= 0) + 1)
      Fail(where + std::to_string(line_number) + ": wrong number of cells");
    double time = 0;
    bool iso = false;
    if (!ParseTime(cells[0], settings.unit_seconds, &iso, &time))
      Fail(where + std::to_string(line_number) + ": bad time");
    for (std::size_t v = 0; v < value_columns.size(); ++v) {
      const std::string_view cell = cells[static_cast<std::size_t>(value_columns[v])];
      // An empty cell stays NaN, which the windows take as unset.
      values[v] = std::nan("");
      if (cell.empty()) continue;
      const auto result = std::from_chars(cell.data(), cell.data() + cell.size(), values[v]);
      if (result.ec != std::errc() || result.ptr != cell.data() + cell.size())
        Fail(where + std::to_string(line_number) + ": bad number");
    }
    floor->Add(key_column >= 0 ? cells[static_cast<std::size_t>(key_column)] : std::string_view(),
               time, iso, values.data());
  }
  // Has to come before the close below; it also leaves the Writer's destructor nothing to write.
  out.Flush();
  if (floor != nullptr) {
    std::fprintf(stderr, "tdd-host-floor: %lld lines, %zu series\n",
                 static_cast<long long>(line_number), floor->series());
  }
  // A write error may show only at close, so its result is checked too.
  if (out_fd != STDOUT_FILENO && ::close(out_fd) != 0) Fail("cannot write " + settings.output);
  ::close(in);
  return 0;
}
