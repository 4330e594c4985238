// The command line of tdd-host.
#ifndef TDD_HOST_OPTIONS_H_
#define TDD_HOST_OPTIONS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aggregations.h"

namespace tdd::host {

// One window of the chain, in time units.
struct WindowSpec {
  int width = 0;
  int period = 0;
};

enum class ManagerChoice {
  kSetMean,  // CSetMeanMan: each element's mean over the items that set it
  kDefault,  // the module's own running mean of element 0
};

enum class EmitMode {
  kItems,       // one row per item entering a window below the root
  kAggregates,  // one row per completed update of every window
};

enum class TimeOrder {
  kAscending,  // a time earlier than the line before's is an error
  kArrival,    // any order: the windows take items as they come
};

// A length on the command line: a whole count of --unit (plain), or a
// duration with its unit (90s, 24h, 7d).
struct TimeLength {
  bool plain = true;
  std::int64_t count = 0;  // plain: the count of --unit
  std::int64_t nanos = 0;  // a duration: its length
};

struct Options {
  // In counts of chain_unit_us each: --chain's numbers as they stand when
  // it holds no duration, otherwise its lengths over their common divisor.
  std::vector<WindowSpec> chain;
  std::vector<std::pair<TimeLength, TimeLength>> chain_lengths;  // as given
  bool chain_has_durations = false;
  std::int64_t chain_unit_us = 3600000000;
  std::int64_t unit_seconds = 3600;
  // --epoch: nanoseconds in one count of a numeric time; 0: numbers are
  // used as they are.
  std::int64_t epoch_ns = 0;
  std::string time_zone;  // --tz; empty: UTC
  // --buckets: chain is one window of the bucket's width, made anew for
  // every bucket, and one row is written per bucket.
  bool buckets = false;
  ManagerChoice manager = ManagerChoice::kSetMean;
  std::vector<AggregationChoice> aggregations = {{"mean", ""}};
  int min_count = 1;  // values a window must hold for a cell to be written
  EmitMode emit = EmitMode::kAggregates;
  TimeOrder order = TimeOrder::kAscending;
  std::vector<std::string> na_tokens;  // besides the empty cell
  int precision = 0;                   // significant digits; 0: round-trip exact
  std::string input;                   // empty or "-": standard input
  std::string output;                  // empty: standard output
  std::string plot;                    // empty: no picture
  std::string plot_column;             // empty: the first value column
  std::string module;                  // empty: the module beside the program
  std::string key;                     // empty: one series; else the column naming each line's
  std::string plot_key;                // the key whose series --plot draws, with key
  std::string save_state;              // empty: no state written at the end
  std::string resume_state;            // empty: the run starts afresh
  std::string redis;                   // empty: file mode; else HOST:PORT[,HOST:PORT...]
  std::string stream;                  // with redis: the stream's name
  std::string redis_password_file;     // empty: the password from the environment, if any
  int partitions = 0;                  // with redis: the stream's partitions
  int lease_ms = 5000;                 // with redis: a partition's lease
  double idle_exit = 0;                // seconds without new entries to end a worker; 0: never
  bool publish = false;                // with redis: put the input on the stream
  bool trim = false;                   // with redis: drop input entries once committed
  int threads = 0;                     // parser threads (and workers with key); 0: one per core
  double key_idle = 0;                 // time units after which a key's chain goes; 0: never
  double stats_every = 0;              // seconds between progress lines; 0: none
  bool append = false;                 // rows appended to output as they come
  bool check = false;  // count instances for the leak check with key (always without)
  bool skip_bad = false;
  bool stats = false;
  bool help = false;
  bool version = false;

  // The input's columns: the time column by name or position from 1 (empty:
  // the first), and the value columns in order (empty: every other).
  std::string time_column;
  std::vector<std::string> columns;
  char delimiter = ',';
  // The levels whose rows are written; empty: every one.
  std::vector<int> levels;
};

// Reads argv into /*out*/ options. Answers false and sets /*out*/ error for
// an unknown option, a missing or malformed value, a missing --chain,
// --manager default with an aggregation other than the mean, or an option
// that needs --key without it.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

// What /*in*/ options (parsed) ask for that changes nothing, each a
// sentence for a warning.
std::vector<std::string> OptionWarnings(const Options& options);

// The most empty buckets that one line may close at once: a time further
// ahead is a bad line rather than that many rows.
inline constexpr std::int64_t kMaxEmptyBuckets = 1000000;

// Each window of a chain hands its items on to the next one inside the
// call that gave them: a longer chain would exhaust the stack.
inline constexpr std::size_t kMaxChainWindows = 1000;
// The most parser and worker threads each that --threads takes.
inline constexpr int kMaxThreads = 256;

// Reads W:P[,W:P...] into /*out*/ chain, each length a whole number of
// time units or a duration (ParseTimeLength); answers false and sets
// /*out*/ error.
bool ParseChain(const std::string& text, std::vector<std::pair<TimeLength, TimeLength>>* chain,
                std::string* error);

// Reads a whole number from 1 (a count of --unit) or one followed by a unit:
// ns, us, ms, s, m or min, h, d, w. Answers null, or why it is neither.
const char* ParseTimeLength(std::string_view text, TimeLength* out);

// A length as --chain takes it: its count, or its duration in the largest
// unit that divides it (24h, 90s).
std::string TimeLengthText(const TimeLength& length);
// --epoch's name (s, ms, us or ns) of /*in*/ epoch_ns nanoseconds.
const char* EpochName(std::int64_t epoch_ns);

// Turns /*in*/ lengths into /*out*/ chain and /*out*/ chain_unit_us: plain
// counts in --unit of unit_us, durations over the greatest common divisor
// of every length in microseconds. Answers false with /*out*/ error when a
// length is not a whole number of microseconds or a count exceeds INT_MAX.
bool ResolveChain(const std::vector<std::pair<TimeLength, TimeLength>>& lengths,
                  std::int64_t unit_us, std::vector<WindowSpec>* chain, std::int64_t* chain_unit_us,
                  std::string* error);

// The text of --help.
const char* HelpText();
// The options in one synopsis, lines of at most 92 characters, as the
// README shows it.
std::string Synopsis();
// The line that --version prints: "tdd-host <version>".
const char* VersionText();

// The longest period --stats-every takes, in seconds.
inline constexpr double kMaxStatsEvery = 1e6;

// The most a partition's lease may last, in milliseconds.
inline constexpr int kMaxLeaseMs = 3600 * 1000;

// The most significant digits --precision takes: enough for any double.
inline constexpr int kMaxPrecision = 17;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitInput = 1;   // bad input data, a file problem, the plot failed
inline constexpr int kExitUsage = 2;   // a bad command line, or no input named on a terminal
inline constexpr int kExitModule = 3;  // the module failed to load, refused the chain, or leaked

}  // namespace tdd::host

#endif  // TDD_HOST_OPTIONS_H_
