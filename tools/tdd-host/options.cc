#include "options.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

#include "na_tokens.h"

namespace tdd::host {
namespace {

bool ParsePositive(std::string_view text, int* out) {
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 1)
    return false;
  *out = value;
  return true;
}

bool ParsePositiveNumber(std::string_view text, double* out) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value) || value <= 0)
    return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseChain(const std::string& text, std::vector<WindowSpec>* chain, std::string* error) {
  chain->clear();
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view link = rest.substr(0, comma);
    const std::size_t colon = link.find(':');
    WindowSpec window_size;
    const std::string which =
        "--chain: window " + std::to_string(chain->size() + 1) + " \"" + std::string(link) + "\"";
    if (colon == std::string_view::npos) {
      *error = which + " is not WIDTH:PERIOD";
      return false;
    }
    if (!ParsePositive(link.substr(0, colon), &window_size.width)) {
      *error = which + ": the width is not a whole number from 1 to " + std::to_string(INT_MAX);
      return false;
    }
    if (!ParsePositive(link.substr(colon + 1), &window_size.period)) {
      *error = which + ": the period is not a whole number from 1 to " + std::to_string(INT_MAX);
      return false;
    }
    if (chain->size() == kMaxChainWindows) {
      *error = "--chain: at most " + std::to_string(kMaxChainWindows) + " windows";
      return false;
    }
    chain->push_back(window_size);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  options->na_tokens = DefaultNaTokens();
  bool have_chain = false;
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-" || arg.empty() || arg[0] != '-') {
      if (have_input) {
        *error = "only one input file may be given (\"" + arg + "\" is a second one)";
        return false;
      }
      options->input = arg;
      have_input = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    if (const std::size_t equals = arg.find('=');
        arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg.erase(equals);
      has_value = true;
    }
    auto take_value = [&]() {
      if (has_value) return true;
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };
    auto take_path = [&](std::string* path) {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = arg + " needs a file name";
        return false;
      }
      *path = value;
      return true;
    };
    auto flag = [&]() {
      if (has_value) *error = arg + " takes no value";
      return !has_value;
    };
    if (arg == "--help" || arg == "-h") {
      if (!flag()) return false;
      options->help = true;
    } else if (arg == "--version") {
      if (!flag()) return false;
      options->version = true;
    } else if (arg == "--chain") {
      if (!take_value() || !ParseChain(value, &options->chain, error)) return false;
      have_chain = true;
    } else if (arg == "--unit") {
      if (!take_value()) return false;
      if (value == "s") {
        options->unit_seconds = 1;
      } else if (value == "min") {
        options->unit_seconds = 60;
      } else if (value == "h") {
        options->unit_seconds = 3600;
      } else if (value == "d") {
        options->unit_seconds = 86400;
      } else {
        *error = "--unit must be s, min, h or d, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--manager") {
      if (!take_value()) return false;
      if (value == "set-mean") {
        options->manager = ManagerChoice::kSetMean;
      } else if (value == "default") {
        options->manager = ManagerChoice::kDefault;
      } else {
        *error = "--manager must be set-mean or default, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--agg") {
      if (!take_value()) return false;
      const AggregationEntry* entry = FindAggregation(value);
      if (entry == nullptr) {
        *error = "--agg must be one of";
        for (const AggregationEntry& known : Aggregations()) {
          *error += std::string(&known == Aggregations().data() ? " " : "|") + known.name;
        }
        *error += ", not \"" + value + "\"";
        return false;
      }
      options->aggregation = entry->aggregation;
    } else if (arg == "--order") {
      if (!take_value()) return false;
      if (value == "time") {
        options->order = TimeOrder::kAscending;
      } else if (value == "arrival") {
        options->order = TimeOrder::kArrival;
      } else {
        *error = "--order must be time or arrival, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--na") {
      if (!take_value()) return false;
      options->na_tokens = SplitNaTokens(value);
    } else if (arg == "--precision") {
      if (!take_value()) return false;
      if (!ParsePositive(value, &options->precision) || options->precision > kMaxPrecision) {
        *error = "--precision must be a whole number from 1 to " + std::to_string(kMaxPrecision) +
                 ", not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--plot-column") {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = "--plot-column needs a column name";
        return false;
      }
      options->plot_column = value;
    } else if (arg == "--emit") {
      if (!take_value()) return false;
      if (value == "items") {
        options->emit = EmitMode::kItems;
      } else if (value == "aggregates") {
        options->emit = EmitMode::kAggregates;
      } else {
        *error = "--emit must be items or aggregates, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--output" || arg == "-o") {
      if (!take_path(&options->output)) return false;
      if (options->output == "-") options->output.clear();
    } else if (arg == "--plot") {
      if (!take_path(&options->plot)) return false;
    } else if (arg == "--module") {
      if (!take_path(&options->module)) return false;
    } else if (arg == "--key") {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = "--key needs a column name";
        return false;
      }
      options->key = value;
    } else if (arg == "--plot-key") {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = "--plot-key needs a key value (no key is empty)";
        return false;
      }
      options->plot_key = value;
    } else if (arg == "--threads") {
      if (!take_value()) return false;
      if (!ParsePositive(value, &options->threads) || options->threads > kMaxThreads) {
        *error = "--threads must be a whole number from 1 to " + std::to_string(kMaxThreads) +
                 ", not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--key-idle" || arg == "--stats-every") {
      if (!take_value()) return false;
      double* to = arg == "--key-idle" ? &options->key_idle : &options->stats_every;
      if (!ParsePositiveNumber(value, to)) {
        *error = arg + " must be a number greater than 0, not \"" + value + "\"";
        return false;
      }
    } else if (arg == "--append") {
      if (!flag()) return false;
      options->append = true;
    } else if (arg == "--check") {
      if (!flag()) return false;
      options->check = true;
    } else if (arg == "--skip-bad") {
      if (!flag()) return false;
      options->skip_bad = true;
    } else if (arg == "--stats") {
      if (!flag()) return false;
      options->stats = true;
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (options->help || options->version) return true;
  if (!have_chain) {
    *error = "--chain W:P[,W:P...] is required";
    return false;
  }
  if (!options->plot_column.empty() && options->plot.empty()) {
    *error = "--plot-column needs --plot";
    return false;
  }
  if (options->manager == ManagerChoice::kDefault && options->aggregation != Aggregation::kMean) {
    *error = std::string("--manager default is the module's running mean: it cannot give --agg ") +
             EntryOf(options->aggregation).name;
    return false;
  }
  if (options->append && options->output.empty()) {
    *error = "--append needs -o FILE, the file the rows are appended to";
    return false;
  }
  if (options->key.empty()) {
    if (!options->plot_key.empty()) {
      *error = "--plot-key needs --key: without it the input is one series";
      return false;
    }
  } else if (!options->plot.empty() && options->plot_key.empty()) {
    *error = "--plot with --key draws one key's series: name it with --plot-key VALUE";
    return false;
  } else if (options->plot.empty() && !options->plot_key.empty()) {
    *error = "--plot-key names the series that --plot draws: give --plot FILE too";
    return false;
  }
  return true;
}

const char* VersionText() { return "tdd-host " TDD_HOST_VERSION "\n"; }

const char* HelpText() {
  return R"(Usage: tdd-host --chain W:P[,W:P...] [options] [INPUT.csv]

Streams time-stamped readings through a chain of TDD windows and writes the
aggregates that come out (by default the means). The module (libtdd.so) is
loaded as a plug-in, the way a host application loads it, and unloaded at
the end.

Input: CSV with a header row, from INPUT, or from standard input when INPUT
is "-" or missing (a terminal is read only with "-"). The first column is
the time: a number, or an ISO 8601 date (2010-01-01) or date-time
(2010-01-01T01:00:00, optionally with a fraction and Z or an offset such as
+01:00; without a zone it is UTC). All times have the form of the first,
and none may be earlier than the one on the line before (see --order).
Every other column holds numbers; an empty cell, and NA, N/A, NaN, nan,
null or NULL (see --na), leave that element unset. Blank lines are skipped.
A line with the wrong number of cells, a value that is not a finite number,
a bad time or one out of order is an error naming the line and column: the
run stops there (standard output then ends with the rows made before that
line, and a file named by --output is not written).

Options:
  --chain W:P[,W:P...]  The windows, the root first: width W and period P in
                        time units, whole numbers from 1; at most 1000
                        windows. Each window after the first is attached
                        below the one before, and its period may not exceed
                        that window's width. A window whose period equals
                        its parent's period receives every item; one whose
                        period equals its parent's width receives the
                        parent's aggregate once per width; any other
                        receives aggregates resampled at its own period.
  --unit s|min|h|d      The time unit for ISO times (default h): widths and
                        periods count in it. Numeric times are used as they
                        are.
  --agg mean|sum|count|min|max|std|var|median
                        The aggregation of every value column over the held
                        items in which it is set (default mean): std and var
                        with n - 1 in the divisor and none below two values;
                        a column with no value is an empty cell (count: 0).
                        A window below the root applies it to what it
                        receives: the items themselves when its period
                        equals its parent's, otherwise its parent's
                        aggregates. Then max of maxima and min of minima are
                        exact, sum of sums too where the parent's periods do
                        not overlap; mean, median, std and var aggregate the
                        aggregates, and count sums the counts.
  --manager set-mean|default
                        set-mean (default): the SDK's set-aware manager for
                        --agg, which skips unset cells.
                        default: the module's own running mean, of the first
                        value column only, an unset cell counting as its
                        stored value 0; only with --agg mean.
  --emit aggregates|items
                        aggregates (default): a row level,time,count,<values>
                        after every update of every window, the root being
                        level 0, with the aggregate's time (that of the item
                        that last changed it) and the items held.
                        items: a row level,time,<values> for every item
                        entering a window below the root; level 1 is the
                        root's child.
  --order time|arrival  time (default): a time earlier than the line
                        before's is a bad line; equal times are fine.
                        arrival: times in any order, taken as they come:
                        every window keeps the items less than its width
                        behind the newest one it was given.
  --na TOKEN[,TOKEN...] The cells that mean no value, instead of NA, N/A,
                        NaN, nan, null, NULL (exactly, case and all). An
                        empty cell always means no value; --na "" leaves
                        only that.
  --precision N         Write values rounded to N significant digits (1 to
                        17); without it they read back to the same double.
  -o, --output FILE     Write the CSV to FILE instead of standard output
                        ("-" is standard output).
                        A regular file (or the one a link names) is
                        replaced only when the whole run succeeds, keeping
                        its mode and owner; a device, FIFO or socket is
                        written to as it is, never replaced.
  --plot FILE.svg|FILE.png
                        Draw a value column and every level's aggregate of
                        it over time, with gnuplot (apt-get install
                        gnuplot-nox). Each series is reduced to the
                        picture's pixel columns, keeping the least and the
                        greatest value of each, so that a long input draws
                        quickly and its spikes stay visible.
  --plot-column NAME    The value column that --plot draws (default: the
                        first).
  --module PATH         Load this module instead of the one beside the
                        program.
  --key NAME            Many series in one input: the column NAME (not the
                        time column) names each line's series, its key.
                        Every key gets its own chain from --chain when it
                        is first seen, and its rows are exactly those that
                        its lines alone would give. Rows begin with the key:
                        key,level,time,... An empty key is an error naming
                        the line and column. Times may not go back within a
                        key (--order arrival takes them as they come); they
                        may go back from one key's line to another's. The
                        time column's form (numbers or ISO times, dates,
                        zones) is fixed by the input's first line, for every
                        key.
  --threads N           With --key: N threads parse and N feed the chains
                        (keys spread over them by a hash of the key), beside
                        one reading and one writing; default: one per core
                        that the program may run on.
                        The output is the same for every N, its rows in the
                        order of the lines that made them; memory grows with
                        the keys and their windows, not with the input.
  --check               With --key: count the module's instances for the
                        leak check at the end, as a run without --key always
                        does (windows, notifiers and references are checked
                        either way). The module reports every item made and
                        ended under one lock that all threads share: on 2
                        million lines over 1,000 keys, 8 threads took 1.3 s
                        with it against 0.16 s without, one thread 0.72 s
                        against 0.62 s.
  --plot-key VALUE      With --key and --plot: the key whose series is drawn
                        (--plot with --key needs it).
  --skip-bad            Skip bad lines instead of stopping: each is reported
                        on standard error (the first ten) and counted at the
                        end; the exit status stays 0.
  --stats               At the end, report on standard error the items read,
                        items per second, the shares of the time spent
                        parsing, in the module and writing, and the live
                        instances per class name after the module was
                        unloaded. With --key: each thread's lines per second
                        of its busy time, and the keys seen.
  -h, --help            Show this text.
      --version         Show the program's name and version.

Output: CSV with a header row. Times are written in the input's form:
numbers as numbers, ISO times in UTC (with Z when the input had zones, as a
date when the input had dates and the time is a midnight). Every ISO time
written is exactly the one read that it came from, to the microsecond (a
finer fraction is rounded to the microsecond), for inputs whose times lie
within 285 years of the first. Values are written so that they read back to
the same double, unless --precision is given; a value that is not set is an
empty cell. On a terminal, a progress line is shown on standard error for
long inputs.

Exit status: 0 done; 1 bad input, a file that cannot be read or written, or
a failed plot; 2 a bad command line, or no input named on a terminal; 3 the
module could not be loaded or refused the chain, or instances were left
alive after unloading it (a leak); 128+n stopped by signal n (SIGINT,
SIGTERM, SIGHUP, SIGPIPE), with the files left as they were.

Example: hourly readings into means over a day (24:1) and over a week of
daily means (168:24), with a picture:
  tdd-host --chain 24:1,168:24 --output means.csv --plot means.svg \
      data/seattle-weather-hourly-normals.csv
)";
}

}  // namespace tdd::host
