#include "options.h"

#include <sys/stat.h>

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

// Whether two paths name one file: the same text, or the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Sets the option from its /*in*/ value (empty for a flag), answering false
// with /*out*/ error; /*in*/ name is the option as given, for messages.
using Apply = bool (*)(const std::string& name, const std::string& value, Options* options,
                       std::string* error);

// Picks one of /*in*/ choices ("a|b|c") for /*in*/ value into /*out*/ index.
bool Choose(const std::string& name, const std::string& value, const char* choices, int* index,
            std::string* error) {
  std::string_view rest(choices);
  std::string listed;
  for (int i = 0; !rest.empty(); ++i) {
    const std::size_t bar = rest.find('|');
    const std::string_view choice = rest.substr(0, bar);
    if (choice == value) {
      *index = i;
      return true;
    }
    listed += (listed.empty()                  ? ""
               : bar == std::string_view::npos ? " or "
                                               : ", ") +
              std::string(choice);
    rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
  }
  *error = name + " must be " + listed + ", not \"" + value + "\"";
  return false;
}

bool TakePath(const std::string& name, const std::string& value, std::string* path,
              std::string* error) {
  if (value.empty()) {
    *error = name + " needs a file name";
    return false;
  }
  *path = value;
  return true;
}

// One option: its names, its value, its place in the synopsis, its help
// (lines of at most 52 characters) and what it sets. The parser, --help and
// the README's synopsis are all made from the table below.
struct OptionSpec {
  const char* names;     // "--chain", or "-o, --output"
  const char* value;     // what follows it in --help, or null for a flag
  const char* synopsis;  // as the synopsis shows it, or null to leave it out
  const char* help;
  Apply apply;
};

constexpr OptionSpec kOptions[] = {
    {"--chain", "W:P[,W:P...]", "--chain W:P[,W:P...]",
     "The windows, the root first: width W and period P in\n"
     "time units, whole numbers from 1; at most 1000\n"
     "windows. Each window after the first is attached\n"
     "below the one before, and its period may not exceed\n"
     "that window's width. A window whose period equals\n"
     "its parent's period receives every item; one whose\n"
     "period equals its parent's width receives the\n"
     "parent's aggregate once per width; any other\n"
     "receives aggregates resampled at its own period.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       return ParseChain(value, &options->chain, error);
     }},
    {"--unit", "s|min|h|d", "[--unit s|min|h|d]",
     "The time unit for ISO times (default h): widths and\n"
     "periods count in it, and so does --key-idle. Numeric\n"
     "times are used as they are.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       static constexpr std::int64_t kSeconds[] = {1, 60, 3600, 86400};
       int index = 0;
       if (!Choose(name, value, "s|min|h|d", &index, error)) return false;
       options->unit_seconds = kSeconds[index];
       return true;
     }},
    {"--agg", "mean|sum|count|min|max|std|var|median", "[--agg NAME]",
     "The aggregation of every value column over the held\n"
     "items in which it is set (default mean): std and var\n"
     "with n - 1 in the divisor and none below two values;\n"
     "a column with no value is an empty cell (count: 0).\n"
     "A window below the root applies it to what it\n"
     "receives: the items themselves when its period\n"
     "equals its parent's, otherwise its parent's\n"
     "aggregates. Then max of maxima and min of minima are\n"
     "exact, sum of sums too where the parent's periods do\n"
     "not overlap; mean, median, std and var aggregate the\n"
     "aggregates, and count sums the counts.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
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
       return true;
     }},
    {"--manager", "set-mean|default", "[--manager set-mean|default]",
     "set-mean (default): the SDK's set-aware manager for\n"
     "--agg, which skips unset cells.\n"
     "default: the module's own running mean, of the first\n"
     "value column only, an unset cell counting as its\n"
     "stored value 0; only with --agg mean.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       int index = 0;
       if (!Choose(name, value, "set-mean|default", &index, error)) return false;
       options->manager = index == 0 ? ManagerChoice::kSetMean : ManagerChoice::kDefault;
       return true;
     }},
    {"--emit", "aggregates|items", "[--emit aggregates|items]",
     "aggregates (default): a row level,time,count,<values>\n"
     "after every update of every window, the root being\n"
     "level 0, with the aggregate's time (that of the item\n"
     "that last changed it) and the items held.\n"
     "items: a row level,time,<values> for every item\n"
     "entering a window below the root; level 1 is the\n"
     "root's child.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       int index = 0;
       if (!Choose(name, value, "items|aggregates", &index, error)) return false;
       options->emit = index == 0 ? EmitMode::kItems : EmitMode::kAggregates;
       return true;
     }},
    {"--order", "time|arrival", "[--order time|arrival]",
     "time (default): a time earlier than the line\n"
     "before's is a bad line; equal times are fine.\n"
     "arrival: times in any order, taken as they come:\n"
     "every window keeps the items less than its width\n"
     "behind the newest one it was given.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       int index = 0;
       if (!Choose(name, value, "time|arrival", &index, error)) return false;
       options->order = index == 0 ? TimeOrder::kAscending : TimeOrder::kArrival;
       return true;
     }},
    {"--na", "TOKEN[,TOKEN...]", "[--na TOKEN[,TOKEN...]]",
     "The cells that mean no value, instead of NA, N/A,\n"
     "NaN, nan, null, NULL (exactly, case and all). An\n"
     "empty cell always means no value; --na \"\" leaves\n"
     "only that.",
     [](const std::string&, const std::string& value, Options* options, std::string*) {
       options->na_tokens = SplitNaTokens(value);
       return true;
     }},
    {"--precision", "N", "[--precision N]",
     "Write values rounded to N significant digits (1 to\n"
     "17); without it they read back to the same double.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (!ParsePositive(value, &options->precision) || options->precision > kMaxPrecision) {
         *error = "--precision must be a whole number from 1 to " + std::to_string(kMaxPrecision) +
                  ", not \"" + value + "\"";
         return false;
       }
       return true;
     }},
    {"-o, --output", "FILE", "[-o FILE [--append]]",
     "Write the CSV to FILE instead of standard output\n"
     "(\"-\" is standard output).\n"
     "A regular file (or the one a link names) is\n"
     "replaced only when the whole run succeeds, keeping\n"
     "its mode and owner; a device, FIFO or socket is\n"
     "written to as rows come, never replaced.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (!TakePath(name, value, &options->output, error)) return false;
       if (options->output == "-") options->output.clear();
       return true;
     }},
    {"--append", nullptr, nullptr,
     "With -o: add the rows to the end of FILE as they\n"
     "come, in whole lines, synced at least once a second\n"
     "and at the end; FILE is never truncated or replaced.\n"
     "A new or empty FILE gets the header first; an\n"
     "existing one whose first line is not this run's\n"
     "header, or whose last line is unfinished, is\n"
     "refused (exit status 1) and left as it was.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->append = true;
       return true;
     }},
    {"--plot", "FILE.svg|FILE.png", "[--plot FILE.svg|.png]",
     "Draw a value column and every level's aggregate of\n"
     "it over time, with gnuplot (apt-get install\n"
     "gnuplot-nox). Each series is reduced to the\n"
     "picture's pixel columns, keeping the least and the\n"
     "greatest value of each, so that a long input draws\n"
     "quickly and its spikes stay visible.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       return TakePath(name, value, &options->plot, error);
     }},
    {"--plot-column", "NAME", "[--plot-column NAME]",
     "The value column that --plot draws (default: the\n"
     "first).",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (value.empty()) {
         *error = "--plot-column needs a column name";
         return false;
       }
       options->plot_column = value;
       return true;
     }},
    {"--module", "PATH", "[--module PATH]",
     "Load this module instead of the one beside the\n"
     "program.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       return TakePath(name, value, &options->module, error);
     }},
    {"--threads", "N", "[--threads N]",
     "N threads parse, beside one reading and one\n"
     "writing; one series is fed on one more thread, and\n"
     "with --key N feed the chains (keys spread over them\n"
     "by a hash of the key). Default: one per core that\n"
     "the program may run on.\n"
     "The output is the same for every N, its rows in the\n"
     "order of the lines that made them; memory grows with\n"
     "the keys and their windows, not with the input.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (!ParsePositive(value, &options->threads) || options->threads > kMaxThreads) {
         *error = "--threads must be a whole number from 1 to " + std::to_string(kMaxThreads) +
                  ", not \"" + value + "\"";
         return false;
       }
       return true;
     }},
    {"--skip-bad", nullptr, "[--skip-bad]",
     "Skip bad lines instead of stopping: each is reported\n"
     "on standard error (the first ten) and counted at the\n"
     "end; the exit status stays 0.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->skip_bad = true;
       return true;
     }},
    {"--stats", nullptr, "[--stats]",
     "At the end, report on standard error the items read,\n"
     "items per second, each thread's lines per second of\n"
     "its busy time, the keys seen (with --key), and the\n"
     "live instances per class name after the module was\n"
     "unloaded.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->stats = true;
       return true;
     }},
    {"--stats-every", "S", "[--stats-every S]",
     "Every S seconds (above 0, at most 1000000) of wall\n"
     "time, one line on standard error: the lines read\n"
     "so far, lines per second since the line before,\n"
     "live keys, chains released by --key-idle, and\n"
     "resident memory.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (ParsePositiveNumber(value, &options->stats_every) &&
           options->stats_every <= kMaxStatsEvery)
         return true;
       *error = name + " must be a number of seconds above 0, at most " +
                std::to_string(static_cast<int>(kMaxStatsEvery)) + ", not \"" + value + "\"";
       return false;
     }},
    {"--key", "NAME", "[--key NAME [--check] [--plot-key VALUE] [--key-idle D]]",
     "Many series in one input: the column NAME (not the\n"
     "time column) names each line's series, its key.\n"
     "Every key gets its own chain from --chain when it\n"
     "is first seen, and its rows are exactly those that\n"
     "its lines alone would give. Rows begin with the key:\n"
     "key,level,time,... An empty key is an error naming\n"
     "the line and column. Times may not go back within a\n"
     "key (--order arrival takes them as they come); they\n"
     "may go back from one key's line to another's. The\n"
     "time column's form (numbers or ISO times, dates,\n"
     "zones) is fixed by the input's first line, for every\n"
     "key.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (value.empty()) {
         *error = "--key needs a column name";
         return false;
       }
       options->key = value;
       return true;
     }},
    {"--check", nullptr, nullptr,
     "With --key: count the module's instances for the\n"
     "leak check at the end, as a run without --key always\n"
     "does (windows, notifiers and references are checked\n"
     "either way). The module reports every item made and\n"
     "ended under one lock that all threads share, which\n"
     "slows a run on many threads.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->check = true;
       return true;
     }},
    {"--plot-key", "VALUE", nullptr,
     "With --key and --plot: the key whose series is drawn\n"
     "(--plot with --key needs it).",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (value.empty()) {
         *error = "--plot-key needs a key value (no key is empty)";
         return false;
       }
       options->plot_key = value;
       return true;
     }},
    {"--key-idle", "D", nullptr,
     "A key whose newest time lies D or more time units\n"
     "(a number above 0) behind the newest time of any key\n"
     "has its chain released, writing nothing; its next\n"
     "line starts a new chain, exactly as a key seen for\n"
     "the first time. For inputs that never end, with keys\n"
     "that come and go. Without it every chain is kept.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (ParsePositiveNumber(value, &options->key_idle)) return true;
       *error = name + " must be a number greater than 0, not \"" + value + "\"";
       return false;
     }},
    {"--save-state", "FILE", "[--save-state FILE]",
     "At the end of a successful run, write every chain's\n"
     "state (with --key, every key's) and what the run\n"
     "fixed from its input to FILE, replaced as -o is.\n"
     "A run with --resume-state FILE then goes on where\n"
     "this one ended.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       return TakePath(name, value, &options->save_state, error);
     }},
    {"--resume-state", "FILE", "[--resume-state FILE]",
     "Start from the state that --save-state wrote: fed\n"
     "the rest of the input (with its header), the run\n"
     "writes exactly the rows that one run over the whole\n"
     "input would have after those of the first part.\n"
     "--chain, --unit, --agg, --manager, --emit, --order,\n"
     "--key, --key-idle and the input's columns must be\n"
     "those of the run that saved it (else exit status\n"
     "2, or 1 for the columns); a file that is damaged or\n"
     "no state, or a chain the module refuses: status 1.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       return TakePath(name, value, &options->resume_state, error);
     }},
    {"--redis", "HOST:PORT[,...]",
     "[--redis HOST:PORT[,...] --stream NAME --partitions P [--publish]]",
     "Work on a stream of Redis (one server, or a cluster\n"
     "found from any of its nodes) instead of files; see\n"
     "\"Many machines\" in the README. With --publish: put\n"
     "every line of the input on the partition of its key.\n"
     "Without: a worker, which takes a share of the\n"
     "partitions under leases and writes their rows to\n"
     "the output streams, exactly once, until SIGINT or\n"
     "SIGTERM (it commits and gives its partitions back,\n"
     "then ends with 128+n) or --idle-exit. The password,\n"
     "if any, comes from TDD_REDIS_PASSWORD or\n"
     "--redis-password-file, never the command line.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (value.empty()) {
         *error = name + " needs HOST:PORT";
         return false;
       }
       options->redis = value;
       return true;
     }},
    {"--stream", "NAME", nullptr,
     "With --redis: the stream's name; partition p keeps\n"
     "its keys under {NAME:p} (no braces in NAME).",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (value.empty() || value.find_first_of("{}") != std::string::npos) {
         *error = name + " needs a name without braces";
         return false;
       }
       options->stream = value;
       return true;
     }},
    {"--partitions", "P", nullptr,
     "With --redis: the stream's partitions (1 to 4096),\n"
     "the same for its producers and workers: a line of\n"
     "key k goes to partition fnv1a64(k) mod P.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (!ParsePositive(value, &options->partitions) || options->partitions > 4096) {
         *error = name + " must be a whole number from 1 to 4096, not \"" + value + "\"";
         return false;
       }
       return true;
     }},
    {"--publish", nullptr, nullptr,
     "With --redis: the producer. Needs --key; no --chain.\n"
     "A line the file mode could not split (a wrong number\n"
     "of cells, an empty key) stops it, exit status 1, as\n"
     "the file mode stops (--skip-bad: skipped); any other\n"
     "bad line is published, and its worker puts it on the\n"
     "partition's bad stream. One producer a stream at a\n"
     "time. --stats: lines per second.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->publish = true;
       return true;
     }},
    {"--redis-password-file", "FILE", nullptr,
     "With --redis: the password is FILE's first line. A\n"
     "file that others than its owner may read is refused.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       return TakePath(name, value, &options->redis_password_file, error);
     }},
    {"--lease-ms", "MS", nullptr,
     "A worker's lease on a partition, in milliseconds\n"
     "(default 5000, at most 3600000), renewed every third\n"
     "of it: a worker that stops lets its partitions go to\n"
     "others that long after.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (!ParsePositive(value, &options->lease_ms) || options->lease_ms < 30 ||
           options->lease_ms > kMaxLeaseMs) {
         *error = name + " must be a whole number of milliseconds from 30 to " +
                  std::to_string(kMaxLeaseMs) + ", not \"" + value + "\"";
         return false;
       }
       return true;
     }},
    {"--idle-exit", "S", nullptr,
     "A worker ends (exit status 0) once for S seconds no\n"
     "partition got a new entry and every partition had a\n"
     "live owner with nothing left to consume.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       if (ParsePositiveNumber(value, &options->idle_exit) && options->idle_exit <= kMaxStatsEvery)
         return true;
       *error = name + " must be a number of seconds above 0, not \"" + value + "\"";
       return false;
     }},
    {"--trim", nullptr, nullptr,
     "A worker trims the input entries before each\n"
     "partition's committed position.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->trim = true;
       return true;
     }},
    {"    --version", nullptr, "[--version]", "Show the program's name and version.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->version = true;
       return true;
     }},
    {"-h, --help", nullptr, nullptr, "Show this text.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->help = true;
       return true;
     }},
};

const OptionSpec* FindOption(std::string_view arg) {
  for (const OptionSpec& option : kOptions) {
    std::string_view names(option.names);
    names.remove_prefix(names.find_first_not_of(' '));
    while (!names.empty()) {
      const std::size_t comma = names.find(", ");
      if (names.substr(0, comma) == arg) return &option;
      names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 2);
    }
  }
  return nullptr;
}

// Where an option's help starts in --help, and how wide a synopsis line is.
constexpr std::size_t kHelpColumn = 24;
constexpr std::size_t kSynopsisWidth = 92;

std::string OptionsHelp() {
  std::string text;
  for (const OptionSpec& option : kOptions) {
    std::string label = std::string("  ") + option.names;
    if (option.value != nullptr) label += std::string(" ") + option.value;
    std::string_view help(option.help);
    bool first = true;
    if (label.size() + 1 >= kHelpColumn) {
      text += label + "\n";
      first = false;
    }
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      const std::string_view line = help.substr(0, end);
      if (first) {
        text += label + std::string(kHelpColumn - label.size(), ' ');
        first = false;
      } else {
        text += std::string(kHelpColumn, ' ');
      }
      text += std::string(line) + "\n";
      help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
    }
  }
  return text;
}

std::string MakeHelpText() {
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
line, and a file named by --output is not written). Input that is not a
regular file (a pipe, a FIFO, a socket, a terminal) is taken as it comes:
each line's rows are written as soon as the line is read.

Options:
)" + OptionsHelp() +
         R"(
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
SIGTERM, SIGHUP, SIGPIPE), with the files left as they were. SIGINT and
SIGTERM while the input is read stop the reading: the lines read are
processed and their rows written (and synced with --append) first.

Example: hourly readings into means over a day (24:1) and over a week of
daily means (168:24), with a picture:
  tdd-host --chain 24:1,168:24 --output means.csv --plot means.svg \
      data/seattle-weather-hourly-normals.csv
)";
}

// The options of a run on Redis: what it needs, and what it cannot take.
bool RedisOptionsFit(const Options& options, bool have_chain, std::string* error) {
  if (options.redis.empty()) {
    for (const auto& [given, name] :
         {std::pair{options.publish, "--publish"}, std::pair{!options.stream.empty(), "--stream"},
          std::pair{options.partitions > 0, "--partitions"},
          std::pair{!options.redis_password_file.empty(), "--redis-password-file"},
          std::pair{options.idle_exit > 0, "--idle-exit"}, std::pair{options.trim, "--trim"}}) {
      if (given) {
        *error = std::string(name) + " needs --redis";
        return false;
      }
    }
    return true;
  }
  if (options.stream.empty() || options.partitions == 0 || options.key.empty()) {
    *error = "--redis needs --stream NAME, --partitions P and --key COLUMN";
    return false;
  }
  if (options.publish) {
    if (have_chain || options.idle_exit > 0 || options.trim) {
      *error =
          "--publish puts the lines on the stream: --chain, --idle-exit and --trim are "
          "the workers'";
      return false;
    }
    return true;
  }
  for (const auto& [given, name] :
       {std::pair{!options.input.empty(), "an input file"},
        std::pair{!options.output.empty(), "-o"}, std::pair{!options.plot.empty(), "--plot"},
        std::pair{!options.save_state.empty(), "--save-state"},
        std::pair{!options.resume_state.empty(), "--resume-state"},
        std::pair{options.key_idle > 0, "--key-idle"},
        std::pair{options.stats_every > 0, "--stats-every"}}) {
    if (given) {
      *error = std::string(
                   "a worker (--redis without --publish) reads the stream, writes its rows "
                   "to the output streams and keeps its state there: ") +
               name + " has no place in it";
      return false;
    }
  }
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
    const OptionSpec* option = FindOption(arg);
    if (option == nullptr) {
      *error = "unknown option " + arg;
      return false;
    }
    if (option->value == nullptr && has_value) {
      *error = arg + " takes no value";
      return false;
    }
    if (option->value != nullptr && !has_value) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    if (!option->apply(arg, value, options, error)) return false;
    have_chain = have_chain || arg == "--chain";
  }
  if (options->help || options->version) return true;
  if (!RedisOptionsFit(*options, have_chain, error)) return false;
  if (!have_chain && !options->publish) {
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
  if (!options->save_state.empty() && SameFile(options->save_state, options->output)) {
    *error = "--save-state and --output name the same file \"" + options->save_state + "\"";
    return false;
  }
  if (options->key.empty()) {
    for (const auto& [given, name] : {std::pair{!options->plot_key.empty(), "--plot-key"},
                                      std::pair{options->key_idle > 0, "--key-idle"}}) {
      if (given) {
        *error = std::string(name) + " needs --key: without it the input is one series";
        return false;
      }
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
  static const std::string text = MakeHelpText();
  return text.c_str();
}

std::string Synopsis() {
  std::string text;
  std::string line = "tdd-host";
  auto add = [&](const std::string& item) {
    if (line.size() + 1 + item.size() > kSynopsisWidth) {
      text += line + "\n";
      line = "        ";
    }
    line += " " + item;
  };
  for (const OptionSpec& option : kOptions) {
    if (option.synopsis != nullptr) add(option.synopsis);
    if (std::strcmp(option.names, "    --version") == 0) add("[INPUT.csv]");
  }
  return text + line + "\n";
}

}  // namespace tdd::host
