// Writes a large keyed CSV of readings for the throughput script:
// `time,station,temperature,pressure`, one line per time step, the stations
// taking turns, so that every station reports once in each round of K lines.
// A small share of the value cells is empty. The output depends only on the
// arguments, so that runs compare.
//
//   tdd-keyed-input [--lines N] [--keys K] [--step SECONDS] [--no-key] [--seed S]
//
// --no-key leaves out the station column: the same lines as one series.
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "iso_time.h"

namespace {

struct Settings {
  std::int64_t lines = 10'000'000;
  int keys = 1000;
  std::int64_t step_seconds = 36;
  bool with_key = true;
  std::uint64_t seed = 42;
};

bool ParseArgs(int argc, char** argv, Settings* settings) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--no-key") {
      settings->with_key = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string_view value = argv[++i];
    std::int64_t number = 0;
    const auto result = std::from_chars(value.data(), value.data() + value.size(), number);
    if (result.ec != std::errc() || result.ptr != value.data() + value.size() || number < 0)
      return false;
    if (arg == "--lines") {
      settings->lines = number;
    } else if (arg == "--keys" && number >= 1 && number <= 1'000'000) {
      settings->keys = static_cast<int>(number);
    } else if (arg == "--step" && number >= 1) {
      settings->step_seconds = number;
    } else if (arg == "--seed") {
      settings->seed = static_cast<std::uint64_t>(number);
    } else {
      return false;
    }
  }
  return true;
}

// xorshift64*: fast, and the same numbers on every platform.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  std::uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1DULL;
  }
  // A whole number in [0, n).
  int Below(int n) { return static_cast<int>((Next() >> 33) % static_cast<std::uint64_t>(n)); }

 private:
  std::uint64_t state_;
};

char* TwoDigits(int value, char* out) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// Tenths as a decimal with one digit after the point: -123 -> "-12.3".
char* Tenths(int tenths, char* out) {
  if (tenths < 0) {
    *out++ = '-';
    tenths = -tenths;
  }
  out = std::to_chars(out, out + 12, tenths / 10).ptr;
  *out++ = '.';
  *out++ = static_cast<char>('0' + tenths % 10);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!ParseArgs(argc, argv, &settings)) {
    std::fputs(
        "usage: tdd-keyed-input [--lines N] [--keys K] [--step SECONDS] [--no-key] [--seed S]\n",
        stderr);
    return 2;
  }
  Random random(settings.seed);
  std::vector<std::string> names;
  std::vector<int> base_temperature;  // tenths of a degree, one per station
  for (int k = 0; k < settings.keys; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "ST%04d", k + 1);
    names.emplace_back(name);
    base_temperature.push_back(random.Below(300) - 50);
  }

  std::vector<char> buffer(std::size_t{1} << 20);
  std::size_t used = 0;
  auto flush = [&]() {
    std::size_t done = 0;
    while (done < used) {
      const ssize_t wrote = ::write(STDOUT_FILENO, buffer.data() + done, used - done);
      if (wrote <= 0) {
        std::perror("tdd-keyed-input: write");
        std::exit(1);
      }
      done += static_cast<std::size_t>(wrote);
    }
    used = 0;
  };
  const char* header =
      settings.with_key ? "time,station,temperature,pressure\n" : "time,temperature,pressure\n";
  std::memcpy(buffer.data(), header, std::strlen(header));
  used = std::strlen(header);

  constexpr std::int64_t kStartDay = 10957;  // 2000-01-01
  std::int64_t seconds = 0;                  // since the start
  std::int64_t day = -1;
  char date[16];  // "YYYY-MM-DDT"
  for (std::int64_t i = 0; i < settings.lines; ++i, seconds += settings.step_seconds) {
    if (buffer.size() - used < 128) flush();
    char* at = buffer.data() + used;
    if (seconds / 86400 != day) {
      day = seconds / 86400;
      std::int64_t y = 0;
      int m = 0, d = 0;
      tdd::host::CivilFromDays(kStartDay + day, &y, &m, &d);
      std::snprintf(date, sizeof date, "%04lld-%02d-%02dT", static_cast<long long>(y), m, d);
    }
    std::memcpy(at, date, 11);
    at += 11;
    const int in_day = static_cast<int>(seconds % 86400);
    at = TwoDigits(in_day / 3600, at);
    *at++ = ':';
    at = TwoDigits(in_day / 60 % 60, at);
    *at++ = ':';
    at = TwoDigits(in_day % 60, at);
    *at++ = ',';
    const int station = static_cast<int>(i % settings.keys);
    if (settings.with_key) {
      const std::string& name = names[static_cast<std::size_t>(station)];
      std::memcpy(at, name.data(), name.size());
      at += name.size();
      *at++ = ',';
    }
    const std::uint64_t r = random.Next();
    if (r % 100 != 0) {
      at = Tenths(base_temperature[static_cast<std::size_t>(station)] +
                      static_cast<int>((r >> 8) % 101) - 50,
                  at);
    }
    *at++ = ',';
    if (r % 73 != 0) at = Tenths(9800 + static_cast<int>((r >> 24) % 600), at);
    *at++ = '\n';
    used = static_cast<std::size_t>(at - buffer.data());
  }
  flush();
  return 0;
}
