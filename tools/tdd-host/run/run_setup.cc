/*
 * Turns the options and the header's names into what a run needs before its first row: the opened
 * picture and input, the form of the time column, the chain's settings, the picture's series and
 * the output's column names. The functions keep no state between them, so what one finds, such as
 * the column to draw, has to be carried to the next by the caller. Those that can fail for a
 * reason worth telling put it into error.
 */
#include "run_setup.h"

#include <unistd.h>

#include <algorithm>

#include "aggregations.h"
#include "csv_input.h"
#include "time_codec.h"

namespace tdd::host {

int OpenPlotAndInput(const Options& options, std::unique_ptr<Plot>* plot, Input* input,
                     std::string* error) {
  // The picture is made first, so when it fails the input has not been opened yet.
  if (!options.plot.empty()) {
    *plot = Plot::Create(options.plot, error);
    if (*plot == nullptr) return kExitInput;
  }
  // Only an input left empty is refused on a terminal; "-" is not empty and goes on to Open.
  if (options.input.empty() && ::isatty(STDIN_FILENO) == 1) {
    *error = "no input: name a CSV file, or pipe one in (\"-\" reads the terminal); see --help";
    return kExitUsage;
  }
  return input->Open(options.input, error) ? kExitOk : kExitInput;
}

bool TimeColumnIsIso(std::string_view line, int time_column, char delimiter) {
  std::vector<std::string_view> cells;
  SplitError split;
  // The order of the tests matters: the cell is looked at only after the split succeeded and the
  // line proved long enough. A negative time_column turns into a huge index and answers false.
  return SplitCells(line, &cells, &split, delimiter) &&
         static_cast<std::size_t>(time_column) < cells.size() &&
         LooksLikeIsoDate(cells[static_cast<std::size_t>(time_column)]);
}

// Column 0 is the time, which leaves 0 free to mean failure. With names {time, a, b}, "b" answers
// 2, or 0 under the default manager; of two columns with the same name the first wins.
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

Chain::Config ChainConfig(const Options& options, const TimeTicks& ticks, int value_count,
                          bool plot) {
  Chain::Config config;
  config.windows = options.chain;
  config.manager = options.manager;
  config.aggregations = options.aggregations;
  config.min_count = options.min_count;
  config.ticks_per_unit = ticks.per_unit;
  config.value_count = value_count;
  config.record_items = options.emit == EmitMode::kItems;
  // Independent of record_items: a run that emits items and draws a picture records both.
  config.record_aggregates = options.emit == EmitMode::kAggregates || plot;
  return config;
}

bool AddPlotSeries(const Options& options, const std::string& name, Plot* plot,
                   std::vector<int>* series, std::string* error) {
  // The picture draws the first aggregation.
  const std::string& aggregation = options.aggregations[0].name;
  // The ids are appended by position: the column first, then level n at place n + 1. Three levels
  // with --levels 0,2 give {column, level 0, -1, level 2}.
  series->push_back(plot->AddSeries(name, error));
  if (series->back() < 0) return false;
  for (std::size_t level = 0; level < options.chain.size(); ++level) {
    // A level that --levels leaves out is not drawn: its place holds -1.
    if (!options.levels.empty() && std::find(options.levels.begin(), options.levels.end(),
                                             static_cast<int>(level)) == options.levels.end()) {
      series->push_back(-1);
      continue;
    }
    // chain_lengths runs parallel to chain, so it needs an entry for every level.
    const auto& [width, period] = options.chain_lengths[level];
    const std::string what = options.buckets
                                 ? "per bucket of " + TimeLengthText(width)
                                 : "(" + TimeLengthText(width) + ":" + TimeLengthText(period) + ")";
    series->push_back(
        plot->AddSeries("level " + std::to_string(level) + " " + aggregation + " " + what, error));
    if (series->back() < 0) return false;
  }
  return true;
}

std::string PlotTitle(const Options& options, const std::string& name) {
  return name + " and its " + options.aggregations[0].name + " by level";
}

std::vector<std::string> OutputNames(const Options& options,
                                     const std::vector<std::string>& names) {
  // With names {time, a, b} and the aggregations sum and mean the result is time, a_sum, a_mean,
  // b_sum, b_mean. The test for empty names also guards names[0] below.
  if (options.aggregations.size() == 1 || names.empty()) return names;
  std::vector<std::string> named = {names[0]};
  for (std::size_t i = 1; i < names.size(); ++i) {
    for (const AggregationChoice& choice : options.aggregations) {
      named.push_back(names[i] + "_" + choice.name);
    }
  }
  return named;
}

}  // namespace tdd::host
