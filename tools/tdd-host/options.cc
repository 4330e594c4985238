/*
 * Turns the command line into an Options value, and makes the help text and the synopsis from the
 * same table that the parser reads. ParseOptions walks the arguments once, finds each option's row
 * and lets its callback store the value; rules that join several options are checked after the
 * walk, so the order of the arguments does not matter to them. A --chain takes two steps:
 * ParseChain keeps the lengths as written, and ResolveChain turns them into whole counts once the
 * unit is known. A refused command line is answered with false and a message in error.
 * OptionWarnings then tells of settings that are accepted but change nothing.
 */
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string_view>

#include "csv_input.h"
#include "na_tokens.h"
#include "time_zone.h"

namespace tdd::host {
namespace {

// The whole text has to be the number, since from_chars takes no leading blank or plus sign and
// may stop early. out is written only on success; callers with an upper limit test it after the
// store.
bool ParsePositive(std::string_view text, int* out) {
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // ec covers a text without digits and a number that does not fit an int, such as 3000000000; the
  // test of ptr refuses what was left unread, as the x of 12x.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 1)
    return false;
  *out = value;
  return true;
}

// Like ParsePositive, but for fractions: 0.5 and 1e3 are taken.
bool ParsePositiveNumber(std::string_view text, double* out) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads inf and nan, hence the test for a finite value. The comparison alone
  // would let nan through, because nan <= 0 is false.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() ||
      !std::isfinite(value) || value <= 0)
    return false;
  *out = value;
  return true;
}

// Whether two paths name one file: the same text, or the same existing file.
bool SameFile(const std::string& a, const std::string& b) {
  // An empty path stands for an option not given, or for standard output, so two empty ones are
  // not one file.
  if (a.empty() || b.empty()) return false;
  if (a == b) return true;
  struct stat sa, sb;
  // Device and inode together identify a file, so a link or another spelling of the path is found
  // too. A path that cannot be looked up, such as an output not made yet, matches by its text
  // alone: a and ./a count as two files until the file exists.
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
  // One pass both looks for value and gathers the choices for the message. The index is the
  // position in the list, from 0, so a caller's table indexed by it must keep the order of the
  // choices.
  std::string_view rest(choices);
  std::string listed;
  for (int i = 0; !rest.empty(); ++i) {
    const std::size_t bar = rest.find('|');
    const std::string_view choice = rest.substr(0, bar);
    // The whole text must match, case included: neither H nor hour picks h. The index is left
    // unwritten when nothing matches.
    if (choice == value) {
      *index = i;
      return true;
    }
    // The last choice has no bar after it and gets the "or": "s|min|h|d" is listed as s, min, h or
    // d.
    listed += (listed.empty()                  ? ""
               : bar == std::string_view::npos ? " or "
                                               : ", ") +
              std::string(choice);
    // At the last choice bar is npos, and bar + 1 would wrap to 0: nothing would be removed and
    // the loop would not end. So the whole rest is dropped there.
    rest.remove_prefix(bar == std::string_view::npos ? rest.size() : bar + 1);
  }
  *error = name + " must be " + listed + ", not \"" + value + "\"";
  return false;
}

// Refuses an empty name because the later checks read an empty path as an option that was not
// given; --output= would otherwise pass for no output file at all.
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
  // Several names are separated by a comma and a blank, where FindOption splits them. Leading
  // blanks only set the name's place in --help and are skipped in the search.
  const char* names;     // "--chain", or "-o, --output"
  const char* value;     // what follows it in --help, or null for a flag
  // An option shown inside another's entry, as --append is in that of -o, has null here, or the
  // synopsis would name it twice.
  const char* synopsis;  // as the synopsis shows it, or null to leave it out
  const char* help;
  Apply apply;
};

// The order of the rows is the order of --help and of the synopsis; parsing does not depend on it.
// The callbacks capture nothing, so they convert to plain function pointers and the table can be
// constexpr. A callback judges its own value alone: an option further along the command line may
// still change the others, so joint rules belong in ParseOptions. The help strings carry their own
// line breaks, as nothing wraps them later.
constexpr OptionSpec kOptions[] = {
    {"--chain", "W:P[,W:P...]", "--chain W:P[,W:P...]",
     "The windows, the root first: width W and period P,\n"
     "each a whole number from 1 of time units (--unit) or\n"
     "a duration: a whole number and ns, us, ms, s, m (or\n"
     "min), h, d or w (24h:1h,7d:1d; durations need ISO\n"
     "times or --epoch); at most 1000 windows. Each\n"
     "window after the first is attached below the one\n"
     "before, and its period may not exceed that\n"
     "window's width. A window whose period equals\n"
     "its parent's period receives every item; one whose\n"
     "period equals its parent's width receives the\n"
     "parent's aggregate once per width; any other\n"
     "receives aggregates resampled at its own period.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       // Only the text is taken apart here. --unit may still follow, so the counts are worked out
       // by ResolveChain after the last argument. The list is emptied first: a second --chain
       // replaces the first.
       return ParseChain(value, &options->chain_lengths, error);
     }},
    {"--unit", "s|min|h|d", "[--unit s|min|h|d]",
     "The time unit (default h) of --chain's plain\n"
     "numbers and of --key-idle, for ISO times and for\n"
     "numeric ones with --epoch. Numeric times without\n"
     "--epoch are used as they are, and so are --chain's\n"
     "plain numbers then. --chain may mix plain numbers\n"
     "and durations (24:1h): each plain one counts units.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // In the order of the choices passed to Choose: min is index 1 and gives 60. ParseOptions
       // multiplies the result by 1000000, as ResolveChain works in microseconds.
       static constexpr std::int64_t kSeconds[] = {1, 60, 3600, 86400};
       int index = 0;
       if (!Choose(name, value, "s|min|h|d", &index, error)) return false;
       options->unit_seconds = kSeconds[index];
       return true;
     }},
    {"--epoch", "s|ms|us|ns", "[--epoch s|ms|us|ns]",
     "Numeric times count seconds, milliseconds,\n"
     "microseconds or nanoseconds since\n"
     "1970-01-01T00:00:00Z: --unit and durations then\n"
     "apply to them (--epoch s --unit h --chain 24:1 is\n"
     "a day's window), and times are written back as such\n"
     "counts, whole numbers when the first time was one.\n"
     "Times are kept to the microsecond: a finer\n"
     "nanosecond count is rounded to it.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // The nanoseconds in one count, again in the order of the choices. EpochName maps these
       // numbers back to their names, so a new entry here needs a case there.
       static constexpr std::int64_t kNanos[] = {1000000000, 1000000, 1000, 1};
       int index = 0;
       if (!Choose(name, value, "s|ms|us|ns", &index, error)) return false;
       options->epoch_ns = kNanos[index];
       return true;
     }},
    {"--tz", "ZONE", "[--tz ZONE]",
     "The time zone (default UTC), by its name in the\n"
     "system's zone database (Europe/Berlin,\n"
     "America/New_York). ISO times without an offset are\n"
     "its local times: one that a clock change skips is a\n"
     "bad line, one that it repeats is taken at its first\n"
     "occurrence (the offset before the change). ISO times\n"
     "are written as its local times with their offset\n"
     "(2024-03-10T01:00:00-05:00), dates as its\n"
     "midnights, and the picture's time axis is on its\n"
     "clocks. An unknown zone is exit status 2.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       // The zone is looked up only to refuse an unknown name at once, with a message. The clock
       // found is dropped and the name alone is kept.
       ZoneClock zone;
       // UTC keeps the times as they are read, on the path without a zone.
       if (value != "UTC" && !ZoneClock::Find(value, &zone, error)) return false;
       // The field is written for UTC as well, so --tz Europe/Berlin --tz UTC ends with the empty
       // name.
       options->time_zone = value == "UTC" ? std::string() : value;
       return true;
     }},
    {"--buckets", "D", "[--buckets D]",
     "Instead of --chain: one row level,time,count,<values>\n"
     "per fixed bucket of width D (a duration such as 1d,\n"
     "1h or 15m, or a whole number of --unit), its time\n"
     "the bucket's start. Buckets lie end to end from the\n"
     "epoch; with --tz, whole days from the zone's\n"
     "midnights (23 or 25 hours at a clock change), and\n"
     "widths that divide a day from the midnight before a\n"
     "series' first time. Each holds the times from its\n"
     "start to before the next one's, in a window of\n"
     "width D made for it alone, whose last aggregate is\n"
     "its row, made when a later time comes or the input\n"
     "ends. Empty buckets between two times get rows of\n"
     "count 0 and empty cells (--agg count: 0). The rows\n"
     "are those of pandas' resample(D) (closed and\n"
     "labelled left), except that a sum of no values is\n"
     "an empty cell, as sum(min_count=1) gives, and that\n"
     "widths other than a day and its divisors run from\n"
     "the epoch (its origin=\"epoch\"; its default starts\n"
     "at the first day's midnight). A time more than\n"
     "1000000 empty buckets after the one before is a bad\n"
     "line. Not with --emit items, --order arrival,\n"
     "--key-idle, --save-state or --resume-state.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       TimeLength width;
       // ParseTimeLength answers null for success and otherwise a phrase that completes "is", so
       // --buckets 0 reads: "0" is not a whole number from 1 and so on.
       if (const char* why = ParseTimeLength(value, &width)) {
         *error = "--buckets: \"" + value + "\" is " + why;
         return false;
       }
       // A chain of one window whose period equals its width, so that a bucket's width goes
       // through ResolveChain like any chain. --buckets 1d comes out there as the window 1:1 with
       // a unit of 86400000000 microseconds. --chain fills the same list, which is why
       // ParseOptions refuses the two together instead of letting the later one win.
       options->chain_lengths = {{width, width}};
       options->buckets = true;
       return true;
     }},
    {"--agg", "NAME[,NAME...]", "[--agg NAME[,NAME...]]",
     "The aggregations of every value column over the\n"
     "held items in which it is set (default mean): mean,\n"
     "sum, count, min, max, std, var, median, pN (the N-th\n"
     "percentile, 0 <= N <= 100, as p95 or p99.9) or qX\n"
     "(the quantile X, 0 <= X <= 1, as q0.25). std and var\n"
     "have n - 1 in the divisor and none below two values;\n"
     "quantiles are linear between the order statistics\n"
     "around q(n - 1), as pandas' quantile. A column with\n"
     "no value is an empty cell (count: 0).\n"
     "Several, as mean,max,p95: the value columns are\n"
     "<column>_<agg>, each column's aggregations in the\n"
     "order given (temp_mean,temp_max,hum_mean,hum_max),\n"
     "each computed by a chain of its own; one keeps the\n"
     "column names. --emit items then writes, per column,\n"
     "what each aggregation's level received; --plot\n"
     "draws the first aggregation.\n"
     "A window below the root applies it to what it\n"
     "receives: the items themselves when its period\n"
     "equals its parent's, otherwise its parent's\n"
     "aggregates. Then max of maxima and min of minima are\n"
     "exact, sum of sums too where the parent's periods do\n"
     "not overlap; mean, median, quantiles, std and var\n"
     "aggregate the aggregates, and count sums the counts.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       return ParseAggregations(value, &options->aggregations, error);
     }},
    {"--min-count", "N", "[--min-count N]",
     "A cell whose window holds fewer than N values of\n"
     "its column (N from 1, default 1) is empty, as\n"
     "pandas' min_periods; below the root the values are\n"
     "the set cells of the aggregates the window holds,\n"
     "counted as items enter and expire.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       if (!ParsePositive(value, &options->min_count)) {
         *error = "--min-count must be a whole number from 1, not \"" + value + "\"";
         return false;
       }
       return true;
     }},
    {"--manager", "set-mean|default", "[--manager set-mean|default]",
     "set-mean (default): the SDK's set-aware manager for\n"
     "--agg, which skips unset cells.\n"
     "default: the module's own running mean, of the first\n"
     "value column only, an unset cell counting as its\n"
     "stored value 0; only with --agg mean.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // Whether the default manager can give what --agg and --min-count ask for is left to
       // ParseOptions, as those options may still follow.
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
       // The choices stand in another order here than in the help: index 0 is items.
       int index = 0;
       if (!Choose(name, value, "items|aggregates", &index, error)) return false;
       options->emit = index == 0 ? EmitMode::kItems : EmitMode::kAggregates;
       return true;
     }},
    {"--levels", "L[,L...]", "[--levels L[,L...]]",
     "Write the rows of these levels only (the root is 0),\n"
     "in the order they come; the picture then draws\n"
     "these levels only. A level the chain does not have\n"
     "is an error.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // Emptied first, so that a second --levels replaces the first instead of adding to it.
       options->levels.clear();
       std::string_view rest(value);
       // One turn for each level; the one with no comma after it is the last. A comma at the end,
       // as in "0,2,", leaves an empty text for one more turn, which from_chars refuses, as it
       // does an empty value.
       for (;;) {
         const std::size_t comma = rest.find(',');
         int level = 0;
         const std::string_view text = rest.substr(0, comma);
         const auto result = std::from_chars(text.data(), text.data() + text.size(), level);
         // Only the form and the sign are checked here. The depth of the chain may not be known
         // yet, so ParseOptions compares the levels with it later.
         if (result.ec != std::errc() || result.ptr != text.data() + text.size() || level < 0) {
           *error = name + " needs levels from 0 separated by commas, not \"" + value + "\"";
           return false;
         }
         options->levels.push_back(level);
         if (comma == std::string_view::npos) return true;
         rest.remove_prefix(comma + 1);
       }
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
       // Replaces the default tokens that ParseOptions set before the first argument. An empty
       // value is a choice of its own here, not an error.
       options->na_tokens = SplitNaTokens(value);
       return true;
     }},
    {"--time-column", "NAME|N", "[--time-column NAME|N]",
     "The time column, by its name in the header or by\n"
     "its position from 1 (default: the first column).",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // An empty value is refused, but a name is not told from a position here: the text is kept
       // as given, since no header has been read yet.
       if (value.empty()) {
         *error = name + " needs a column name or a position from 1";
         return false;
       }
       options->time_column = value;
       return true;
     }},
    {"--columns", "A[,B...]", "[--columns A[,B...]]",
     "The value columns, by name, in the order their\n"
     "values are taken and written (default: every column\n"
     "but the time and --key columns). Other columns are\n"
     "not read.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // As with --levels, the last --columns given counts alone.
       options->columns.clear();
       std::string_view rest(value);
       for (;;) {
         const std::size_t comma = rest.find(',');
         const std::string_view column = rest.substr(0, comma);
         // This catches an empty value, two commas in a row and a comma at the end. The split
         // knows no quotes, so a comma always ends a name.
         if (column.empty()) {
           *error = name + " needs column names separated by commas, not \"" + value + "\"";
           return false;
         }
         options->columns.emplace_back(column);
         if (comma == std::string_view::npos) return true;
         rest.remove_prefix(comma + 1);
       }
     }},
    {"--delimiter", "C", "[--delimiter C]",
     "The one character between the input's cells\n"
     "(default ,); tab or \\t for a tab. Cells may still be\n"
     "quoted. The output is separated by commas.",
     [](const std::string& name, const std::string& value, Options* options, std::string* error) {
       // Accepts the word and also the two characters backslash and t, which is what a shell
       // passes on for a quoted \t. Both are longer than one character, so they are tested before
       // the size is.
       if (value == "tab" || value == "\\t") {
         options->delimiter = '\t';
         return true;
       }
       // A quote and the line breaks have meanings of their own in CSV and cannot separate cells.
       // The size counts bytes, so a character that takes several bytes in UTF-8 is refused too.
       if (value.size() != 1 || value[0] == '"' || value[0] == '\n' || value[0] == '\r') {
         *error = name + " must be one character other than a quote or a line break (or tab), " +
                  "not " + ShowCell(value);
         return false;
       }
       options->delimiter = value[0];
       return true;
     }},
    {"--precision", "N", "[--precision N]",
     "Write values rounded to N significant digits (1 to\n"
     "17); without it they read back to the same double.",
     [](const std::string&, const std::string& value, Options* options, std::string* error) {
       // ParsePositive has stored the number before the upper limit is tested, so the field may
       // hold a refused value when this answers false; ParseOptions stops at that answer.
       // --threads, --partitions and --lease-ms work the same way.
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
       // "-" ends as the empty path, which the checks further down read as no output file.
       // TakePath comes first so that a name left empty is still an error.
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
       // That -o is given as well is checked in ParseOptions, since it may come after this option.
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
       // An empty plot_column means to ParseOptions that the option was not given, so an empty
       // value may not be stored.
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
       // Both failures, a text that is no positive number and one above the limit, fall through to
       // the same message. The limit itself is accepted.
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
       // ParseOptions tells a run with keys from one without by whether key is empty, so an empty
       // name has to be refused here.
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
       // 0 is refused, so the later tests of key_idle > 0 can stand for the option being given.
       // stats_every and idle_exit rely on the same rule.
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
       // Only an empty value is refused; the list of servers is stored unread. Stored empty, it
       // would look like no --redis at all and send RedisOptionsFit down its other branch.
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
       // A Redis cluster hashes only the part of a key between its first { and the next }. Keys
       // here begin with {NAME:p}, and a } in the name would end that part before the partition
       // number, so that the number no longer counted.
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
       // The limit stands as a plain number here, in the message and in the help, so all three
       // change together.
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
       // Selects the producer's rules in RedisOptionsFit and lifts the need for --chain or
       // --buckets in ParseOptions.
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
       // ParsePositive only refuses what is below 1, so the lower limit of 30 needs a test of its
       // own. With a renewal every third of the lease, 30 means one every 10 milliseconds.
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
       // Shares its upper limit with --stats-every: changing kMaxStatsEvery changes both options.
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
       // Only notes the wish. The walk goes on, so a wrong argument after this one is still an
       // error.
       options->version = true;
       return true;
     }},
    {"-h, --help", nullptr, nullptr, "Show this text.",
     [](const std::string&, const std::string&, Options* options, std::string*) {
       options->help = true;
       return true;
     }},
};

// Wants a full name: --out does not stand for --output. A value joined by = must have been cut off
// before, as ParseOptions does. The pointer is into the constant table, so nobody frees it; null
// means no such option.
const OptionSpec* FindOption(std::string_view arg) {
  for (const OptionSpec& option : kOptions) {
    std::string_view names(option.names);
    // Without this the blanks before --version would be part of the name, and what a user types
    // would not match it.
    names.remove_prefix(names.find_first_not_of(' '));
    while (!names.empty()) {
      const std::size_t comma = names.find(", ");
      if (names.substr(0, comma) == arg) return &option;
      // comma + 2 steps over the comma and the blank: for "-o, --output" the second turn compares
      // "--output". After the last name nothing is left, which ends the loop.
      names.remove_prefix(comma == std::string_view::npos ? names.size() : comma + 2);
    }
  }
  return nullptr;
}

// Where an option's help starts in --help, and how wide a synopsis line is.
constexpr std::size_t kHelpColumn = 24;
// Counted in characters, without the line break.
constexpr std::size_t kSynopsisWidth = 92;

// Sets each option's help in a column of its own, beside the label where it fits and below it
// otherwise. Lines are taken as the table breaks them: 24 blanks and at most 52 characters make
// lines of up to 76.
std::string OptionsHelp() {
  std::string text;
  for (const OptionSpec& option : kOptions) {
    // The two blanks at the front are part of the label and count towards its width below.
    std::string label = std::string("  ") + option.names;
    if (option.value != nullptr) label += std::string(" ") + option.value;
    std::string_view help(option.help);
    bool first = true;
    // A label of 22 characters, such as the one of --chain with its value, still shares its line
    // and has two blanks after it; from 23 on it gets a line of its own. The test also keeps the
    // subtraction kHelpColumn - label.size() below from going under 0, where an unsigned number
    // would wrap to a huge one.
    if (label.size() + 1 >= kHelpColumn) {
      text += label + "\n";
      first = false;
    }
    while (!help.empty()) {
      const std::size_t end = help.find('\n');
      const std::string_view line = help.substr(0, end);
      // Only the first help line can stand beside the label. first is already false when the label
      // took a line alone, and then all the help lines are indented alike.
      if (first) {
        text += label + std::string(kHelpColumn - label.size(), ' ');
        first = false;
      } else {
        text += std::string(kHelpColumn, ' ');
      }
      text += std::string(line) + "\n";
      // The last line has no break after it, so the whole rest is removed and the loop ends.
      help.remove_prefix(end == std::string_view::npos ? help.size() : end + 1);
    }
  }
  return text;
}

// Joins a raw string, the options from the table and a second raw string. Raw strings are shown as
// they stand, line breaks included, so new text has to be broken by hand. What they say of input
// forms, limits and exit statuses is not derived from code and has to be changed along with it.
std::string MakeHelpText() {
  return R"(Usage: tdd-host --chain W:P[,W:P...] [options] [INPUT.csv]

Streams time-stamped readings through a chain of TDD windows and writes the
aggregates that come out (by default the means). The module (libtdd.so) is
loaded as a plug-in, the way a host application loads it, and unloaded at
the end.

Input: CSV with a header row, from INPUT, or from standard input when INPUT
is "-" or missing (a terminal is read only with "-"); compressed with gzip
or zstd, told by its first bytes, it is decoded as it is read. Input whose
first bytes are not text is refused ("not a CSV text file"). The time
column (the first, or see --time-column) holds a number, or an ISO 8601
date (2010-01-01) or date-time (2010-01-01T01:00:00, optionally with a
fraction and Z or an offset such as +01:00; without a zone it is UTC, or a
local time of --tz). All times have the form of the first: numbers, or ISO
times all with a zone or all without (dates and date-times may mix); a time
of another form is a bad line. None may be earlier than the one on the line
before (see --order). The value columns (every other but --key's, or see
--columns) hold numbers: text in one is an error that names --key and
--columns. An empty cell, and NA, N/A, NaN, nan, null or NULL (see --na),
leave that element unset. Blank lines are skipped.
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
numbers as numbers (counts of --epoch's unit with it), ISO times in UTC
(with Z when the input had zones, as a date when the input had dates and
the time is a midnight), or with --tz as the zone's local times with their
offset. Every time written is exactly the one read that it came from (with
--tz, the same instant on the zone's clocks; a bucket's is its start), to
the microsecond (a finer fraction is rounded to the microsecond), for
inputs whose times lie within 285 years of the first. Values are written so that they read back to
the same double, unless --precision is given; a value that is not set is an
empty cell. On a terminal, a progress line is shown on standard error for
long inputs.

Exit status: 0 done; 1 bad input, a file that cannot be read or written, or
a failed plot; 2 a bad command line, or no input named on a terminal; 3 the
module could not be loaded or refused the chain, or instances were left
alive after unloading it (a leak); 128+n stopped by signal n (SIGINT,
SIGTERM, SIGHUP, SIGPIPE), with the files left as they were. SIGINT and
SIGTERM while the input is read stop the reading: the lines read are
processed and their rows written (and synced with --append) first. An
option that changes nothing (a period of a one-window chain's root other
than 1, --emit items with one window) is said in a line on standard error
that starts with "warning:"; the status stays as it is.

Example: hourly readings into means over a day (24:1) and over a week of
daily means (168:24), with a picture:
  tdd-host --chain 24:1,168:24 --output means.csv --plot means.svg \
      data/seattle-weather-hourly-normals.csv
)";
}

// The options of a run on Redis: what it needs, and what it cannot take.
bool RedisOptionsFit(const Options& options, bool have_chain, std::string* error) {
  // Without --redis, the options listed here are refused rather than ignored, so that a forgotten
  // --redis is noticed.
  if (options.redis.empty()) {
    // std::pair deduces a bool and a const char* whatever the length of the name, so the entries
    // have one type and can form a list. When several are given, the message names the first in
    // the order of this list, not of the command line.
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
  // Needed by producer and worker alike, so tested before the two part ways. 0 partitions means
  // that the option was not given, as ParsePositive takes nothing below 1.
  if (options.stream.empty() || options.partitions == 0 || options.key.empty()) {
    *error = "--redis needs --stream NAME, --partitions P and --key COLUMN";
    return false;
  }
  if (options.publish) {
    // have_chain is passed in because options alone does not tell --chain from --buckets: both
    // fill chain_lengths.
    if (have_chain || options.buckets || options.idle_exit > 0 || options.trim) {
      *error =
          "--publish puts the lines on the stream: --chain, --buckets, --idle-exit and "
          "--trim are the workers'";
      return false;
    }
    return true;
  }
  // What is left is a worker. With --buckets refused in this list, the test that follows in
  // ParseOptions leaves it --chain alone, which it must have.
  for (const auto& [given, name] :
       {std::pair{!options.input.empty(), "an input file"},
        std::pair{!options.output.empty(), "-o"}, std::pair{!options.plot.empty(), "--plot"},
        std::pair{!options.save_state.empty(), "--save-state"},
        std::pair{!options.resume_state.empty(), "--resume-state"},
        std::pair{options.key_idle > 0, "--key-idle"}, std::pair{options.buckets, "--buckets"},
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

// Reads digits and an optional unit. "24" is plain, a count whose unit is settled later; "24h" is
// a duration of 86400000000000 nanoseconds. The answer is null on success, and otherwise a phrase
// for the caller to put after "is"; out is then left unwritten.
const char* ParseTimeLength(std::string_view text, TimeLength* out) {
  // The whole suffix is compared with each entry, so their order does not matter: m cannot match
  // the start of min or ms.
  static constexpr struct {
    const char* suffix;
    std::int64_t nanos;
  } kUnits[] = {{"ns", 1},
                {"us", 1000},
                {"ms", 1000000},
                {"s", 1000000000},
                {"min", 60000000000},
                {"m", 60000000000},
                {"h", 3600000000000},
                {"d", 86400000000000},
                {"w", 604800000000000}};
  static constexpr const char* kNotALength =
      "not a whole number from 1 to 2147483647, or one with a unit (90s, 15m, 24h, 7d)";
  std::int64_t count = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars stops at the first character that is no digit and leaves the unit at result.ptr.
  // "h" has no digits and fails by ec, while "-5" is read as a number and fails by count < 1.
  if (result.ec != std::errc() || count < 1) return kNotALength;
  const std::string_view suffix(result.ptr, static_cast<std::size_t>(text.end() - result.ptr));
  if (suffix.empty()) {
    // A plain count may reach WindowSpec as it is, and that holds an int. A count with a unit may
    // be greater: 3000000000ns is just 3 seconds.
    if (count > INT_MAX) return kNotALength;
    *out = TimeLength{true, count, 0};
    return nullptr;
  }
  for (const auto& unit : kUnits) {
    if (suffix != unit.suffix) continue;
    std::int64_t nanos = 0;
    // An int64 holds about 292 years of nanoseconds: 15250w still fits, 15251w does not.
    if (__builtin_mul_overflow(count, unit.nanos, &nanos)) return "too long a duration";
    *out = TimeLength{false, 0, nanos};
    return nullptr;
  }
  // Chooses the message. A rest made of letters, as in 5H or 3y, is taken for a unit that does not
  // exist; any other rest, as in 1.5h or "24 h", means that the text is no length.
  const bool letters = std::all_of(suffix.begin(), suffix.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
  return letters ? "a duration of an unknown unit (ns, us, ms, s, m or min, h, d, w)" : kNotALength;
}

// Writes a duration in the largest unit that divides it: 24h becomes 1d, 90m stays 90m, and 60s
// and 1min both become 1m. Spellings of one duration thus give one text, which ParseTimeLength can
// read again.
std::string TimeLengthText(const TimeLength& length) {
  if (length.plain) return std::to_string(length.count);
  // The first unit that divides wins, so the list must run from the largest down; with us in
  // front, 1h would read 3600000000us. ns needs no entry, as it divides everything.
  static constexpr std::pair<std::int64_t, const char*> kUnits[] = {
      {604800000000000, "w"}, {86400000000000, "d"}, {3600000000000, "h"}, {60000000000, "m"},
      {1000000000, "s"},      {1000000, "ms"},       {1000, "us"}};
  for (const auto& [nanos, suffix] : kUnits) {
    if (length.nanos % nanos == 0) return std::to_string(length.nanos / nanos) + suffix;
  }
  return std::to_string(length.nanos) + "ns";
}

// The way back from the numbers that --epoch stores to its choices. The default serves 1, and also
// any number that --epoch does not set.
const char* EpochName(std::int64_t epoch_ns) {
  switch (epoch_ns) {
    case 1000000000:
      return "s";
    case 1000000:
      return "ms";
    case 1000:
      return "us";
    default:
      return "ns";
  }
}

// Splits the text at commas into windows, and each window at its first colon into width and
// period. chain is emptied first and, when false comes back, holds the windows read before the
// wrong one. Only the form is judged: how a window's period relates to the width of the one above
// it is not looked at here.
bool ParseChain(const std::string& text, std::vector<std::pair<TimeLength, TimeLength>>* chain,
                std::string* error) {
  chain->clear();
  std::string_view rest(text);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view link = rest.substr(0, comma);
    const std::size_t colon = link.find(':');
    // The window being read is not in chain yet, hence the + 1: messages count from 1.
    const std::string which =
        "--chain: window " + std::to_string(chain->size() + 1) + " \"" + std::string(link) + "\"";
    // An empty text and a comma at the end come here as well: "24:1," is answered with window 2
    // and nothing between the quotes.
    if (colon == std::string_view::npos) {
      *error = which + " is not WIDTH:PERIOD";
      return false;
    }
    std::pair<TimeLength, TimeLength> lengths;
    if (const char* why = ParseTimeLength(link.substr(0, colon), &lengths.first)) {
      *error = which + ": the width is " + why;
      return false;
    }
    // Takes everything after the first colon, so "24:1:2" fails here, with "1:2" as the period.
    if (const char* why = ParseTimeLength(link.substr(colon + 1), &lengths.second)) {
      *error = which + ": the period is " + why;
      return false;
    }
    // Tested before the window is added: kMaxChainWindows windows are accepted, and the next one
    // is refused.
    if (chain->size() == kMaxChainWindows) {
      *error = "--chain: at most " + std::to_string(kMaxChainWindows) + " windows";
      return false;
    }
    chain->push_back(lengths);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// Makes the int counts of WindowSpec, and in chain_unit_us the microseconds that one count stands
// for. Plain numbers alone stay as they are, with unit_us as the unit. Once any length is a
// duration, all are taken in microseconds and divided by their greatest common divisor, which
// makes the counts as small as they can be while still whole. 24h:1h,7d:1d has the divisor 1h and
// becomes 24:1,168:24 with a unit of 3600000000.
bool ResolveChain(const std::vector<std::pair<TimeLength, TimeLength>>& lengths,
                  std::int64_t unit_us, std::vector<WindowSpec>* chain, std::int64_t* chain_unit_us,
                  std::string* error) {
  // Settled for the whole chain before any length is converted, as one duration anywhere changes
  // how the plain numbers are taken: in 24:1h the 24 has to become microseconds too.
  bool durations = false;
  for (const auto& [width, period] : lengths)
    durations = durations || !width.plain || !period.plain;
  // A length in microseconds, or false when it is none.
  const auto micros = [&](const TimeLength& length, std::size_t window, const char* what,
                          std::int64_t* out) {
    const std::string which = "--chain: window " + std::to_string(window + 1) + ": the " + what;
    if (length.plain) {
      // Kept as a bare count. The divisor is 1 in this case, so the number reaches WindowSpec
      // unchanged.
      if (!durations) {
        *out = length.count;
        return true;
      }
      // Can happen with --unit d: 2147483647 days are more microseconds than an int64 holds, while
      // as many hours still fit.
      if (__builtin_mul_overflow(length.count, unit_us, out)) {
        *error = which + " is too long";
        return false;
      }
      return true;
    }
    // 2000ns gives 2, but 1500ns is refused rather than rounded, as rounding would silently make
    // another window than the one asked for.
    if (length.nanos % 1000 != 0) {
      *error = which + " is not a whole number of microseconds, the finest time kept";
      return false;
    }
    *out = length.nanos / 1000;
    return true;
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  // gcd(0, x) is x, so starting from 0 lets the first window set the divisor.
  std::int64_t divisor = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    std::pair<std::int64_t, std::int64_t> span;
    // The || stops at a wrong width, so its message is not overwritten by one about the period.
    if (!micros(lengths[i].first, i, "width", &span.first) ||
        !micros(lengths[i].second, i, "period", &span.second))
      return false;
    // One divisor serves the whole chain, since all its windows count in the same unit.
    divisor = std::gcd(divisor, std::gcd(span.first, span.second));
    spans.push_back(span);
  }
  // With plain numbers alone, dividing would change what they mean: 24:12 would become 2:1 while
  // the unit stayed unit_us. 0 is left when there are no windows, as with --publish.
  if (!durations || divisor == 0) divisor = 1;
  // Emptied only now, so a length refused above leaves chain as it was.
  chain->clear();
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::int64_t width = spans[i].first / divisor;
    const std::int64_t period = spans[i].second / divisor;
    // Tested before the casts below, which would cut off a greater number. 25d:1ms has the divisor
    // 1ms and a width of 2160000000, too many for an int; 24d:1ms gives 2073600000 and fits. A
    // fine period in one window can push the width of another over the limit, as they share the
    // divisor.
    if (width > INT_MAX || period > INT_MAX) {
      *error = "--chain: window " + std::to_string(i + 1) + ": " +
               (width > INT_MAX ? "the width" : "the period") + " is more than " +
               std::to_string(INT_MAX) + " times " +
               (durations ? "the greatest common divisor of the lengths"
                          : "the time unit, the most a window counts");
      return false;
    }
    chain->push_back(WindowSpec{static_cast<int>(width), static_cast<int>(period)});
  }
  *chain_unit_us = durations ? divisor : unit_us;
  return true;
}

// options has to come in holding its defaults: fields that no argument sets, such as unit_seconds,
// are used as they stand. When false comes back it may be partly filled. argv[0] is skipped as the
// program's name.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  // Set before the walk, so that --na can replace it.
  options->na_tokens = DefaultNaTokens();
  // Kept apart from chain_lengths, which --buckets fills too: the checks below must know which of
  // the two options was given.
  bool have_chain = false;
  bool have_input = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone dash is an input like any text without a leading dash. have_input is kept beside the
    // name so that an empty argument counts as an input given, and a second one is refused.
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
    // Only the long form is split, and at its first =, so the value may hold more of them:
    // --key=a=b names the column a=b. -o=x is left whole and then found to be unknown.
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
    // Tests has_value and not the value, so that --stats= with nothing after it is refused too.
    if (option->value == nullptr && has_value) {
      *error = arg + " takes no value";
      return false;
    }
    if (option->value != nullptr && !has_value) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      // The next argument is the value whatever it looks like, which -o - depends on. So --key
      // --stats names a column --stats. The ++ keeps the walk from reading it again as an
      // argument.
      value = argv[++i];
    }
    // arg is the name as typed, without its value, so messages show the spelling used, -o or
    // --output.
    if (!option->apply(arg, value, options, error)) return false;
    // arg has lost its value by now, so --chain=24:1 is recognised as well.
    have_chain = have_chain || arg == "--chain";
  }
  // Comes before the checks that want a chain, so that --help alone succeeds. A wrong argument has
  // failed by this point, even one after --help.
  if (options->help || options->version) return true;
  // Comes before the test for a chain because that test excuses --publish, and --publish without
  // --redis must have been refused by then.
  if (!RedisOptionsFit(*options, have_chain, error)) return false;
  if (!have_chain && !options->buckets && !options->publish) {
    *error = "--chain W:P[,W:P...] is required (or --buckets D)";
    return false;
  }
  // Both options store into chain_lengths, so by now the later one has overwritten the earlier.
  if (have_chain && options->buckets) {
    *error = "--buckets makes the one window of each bucket: leave out --chain";
    return false;
  }
  // The tests are on what was stored, not on the option being typed: --emit aggregates or --order
  // time may stand beside --buckets, as they ask for nothing it lacks.
  if (options->buckets) {
    for (const auto& [given, name] :
         {std::pair{options->emit == EmitMode::kItems, "--emit items"},
          std::pair{options->order == TimeOrder::kArrival, "--order arrival"},
          std::pair{options->key_idle > 0, "--key-idle"},
          std::pair{!options->save_state.empty(), "--save-state"},
          std::pair{!options->resume_state.empty(), "--resume-state"}}) {
      if (given) {
        *error = std::string("--buckets cannot be given with ") + name;
        return false;
      }
    }
  }
  // Noted here because ResolveChain leaves only counts, from which it can no longer be told
  // whether a length was written with a unit.
  for (const auto& [width, period] : options->chain_lengths)
    options->chain_has_durations = options->chain_has_durations || !width.plain || !period.plain;
  // An hour goes in as 3600 * 1000000 microseconds. With no windows, as for --publish, the result
  // is an empty chain and no error.
  if (!ResolveChain(options->chain_lengths, options->unit_seconds * 1000000, &options->chain,
                    &options->chain_unit_us, error))
    return false;
  if (!options->plot_column.empty() && options->plot.empty()) {
    *error = "--plot-column needs --plot";
    return false;
  }
  // The size is tested first, so that element 0 exists when its name is read. mean,max is refused
  // although it begins with mean.
  if (options->manager == ManagerChoice::kDefault &&
      (options->aggregations.size() != 1 || options->aggregations[0].name != "mean")) {
    *error = "--manager default is the module's running mean: it cannot give --agg " +
             AggregationsText(options->aggregations);
    return false;
  }
  // Above 1 and not merely given: --min-count 1 passes with either manager.
  if (options->manager == ManagerChoice::kDefault && options->min_count > 1) {
    *error = "--min-count needs the set-aware managers: --manager default counts no values";
    return false;
  }
  const auto depth = static_cast<int>(options->chain.size());
  // Item rows belong to windows below the root, so level 0 has none: three windows give levels 0
  // to 2 for aggregates, and 1 to 2 for items.
  const int lowest = options->emit == EmitMode::kItems ? 1 : 0;
  // Stops at the first level out of range. With one window and --emit items, lowest and depth are
  // both 1 and no level can pass; the message then says so instead of offering levels 1 to 0.
  for (const int level : options->levels) {
    if (level >= lowest && level < depth) continue;
    *error =
        "--levels: the chain has no level " + std::to_string(level) + " of " +
        (options->emit == EmitMode::kItems ? "items" : "aggregates") + " (" +
        (lowest < depth ? "levels " + std::to_string(lowest) + " to " + std::to_string(depth - 1)
                        : std::string("none: --emit items needs two windows or more")) +
        ")";
    return false;
  }
  // Refuses -o - as well, which has left output empty: rows cannot be appended to standard output.
  if (options->append && options->output.empty()) {
    *error = "--append needs -o FILE, the file the rows are appended to";
    return false;
  }
  // The run writes both, and in one file the later would take the place of the earlier. SameFile
  // looks past the text, so a link to an existing output is caught, and it answers false when the
  // rows go to standard output.
  if (!options->save_state.empty() && SameFile(options->save_state, options->output)) {
    *error = "--save-state and --output name the same file \"" + options->save_state + "\"";
    return false;
  }
  // Without --key there is one series, so options that speak of keys are refused. With it, --plot
  // and --plot-key need each other: a picture shows one key's series, and a key to draw is
  // pointless without a picture.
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

// Reads the chain as ResolveChain left it, so it is to be called after ParseOptions has succeeded.
// Both warnings may come in one run; neither makes the command line invalid.
std::vector<std::string> OptionWarnings(const Options& options) {
  std::vector<std::string> warnings;
  // The chain is empty for --publish and when --help ended the checks early. front() below needs
  // at least one window.
  if (options.chain.empty()) return warnings;
  // The root takes every item it is given: its period serves only to choose
  // how a window below it is fed.
  const WindowSpec& root = options.chain.front();
  // Compares the resolved count, not the text. 24h:1h has the divisor 1h, so its period is 1 and
  // nothing is said; 90m:1h has the divisor 30m, becomes 3:2 and is reported with the period 2.
  if (options.chain.size() == 1 && root.period != 1) {
    warnings.push_back("--chain: the root's period " + std::to_string(root.period) +
                       " changes nothing: the root takes every item as it comes, and its period " +
                       "only decides how a window below it is fed, of which there is none");
  }
  if (options.emit == EmitMode::kItems && options.chain.size() == 1) {
    warnings.push_back(
        "--emit items writes the items entering windows below the root, and a chain of one "
        "window has none: only the header is written");
  }
  return warnings;
}

// The pieces are joined at compile time, so TDD_HOST_VERSION has to be a string literal.
const char* VersionText() { return "tdd-host " TDD_HOST_VERSION "\n"; }

const char* HelpText() {
  // Built on the first call and kept, so the pointer given out stays valid after the return and
  // later calls make nothing anew.
  static const std::string text = MakeHelpText();
  return text.c_str();
}

// Fills lines with the table's synopsis entries, breaking only between entries, so one longer than
// a line stands on a line of its own. The options left out of the table's synopsis column do not
// appear.
std::string Synopsis() {
  std::string text;
  std::string line = "tdd-host";
  auto add = [&](const std::string& item) {
    // The 1 is the blank put before the entry. A line of 80 characters takes an entry of 11, which
    // makes exactly 92; one of 12 starts the next line.
    if (line.size() + 1 + item.size() > kSynopsisWidth) {
      text += line + "\n";
      // As many blanks as "tdd-host" has letters, so that entries on later lines begin below the
      // first one.
      line = "        ";
    }
    line += " " + item;
  };
  for (const OptionSpec& option : kOptions) {
    if (option.synopsis != nullptr) add(option.synopsis);
    // The input is no option and has no row, so it is added by hand after --version, the last row
    // with a synopsis. The text compared includes the leading blanks: if the name in the table
    // changes, it must change here too, or [INPUT.csv] drops out of the synopsis.
    if (std::strcmp(option.names, "    --version") == 0) add("[INPUT.csv]");
  }
  // The line being filled has not been moved to text yet, so it is added here.
  return text + line + "\n";
}

}  // namespace tdd::host
