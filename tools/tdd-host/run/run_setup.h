// What a run of one series and a run of many (--key) set up alike from the
// command line and the header: the time column's form, the chain, and the
// picture's series.
#ifndef TDD_HOST_RUN_SETUP_H_
#define TDD_HOST_RUN_SETUP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "input.h"
#include "options.h"
#include "plot.h"
#include "time_ticks.h"

namespace tdd::host {

// Makes the picture that /*in*/ options ask for, if any, into /*out*/ plot
// and opens their input into /*out*/ input. Answers kExitOk, or the exit
// status with /*out*/ error saying why (no input named on a terminal, a file
// that cannot be opened, a picture that cannot be made).
int OpenPlotAndInput(const Options& options, std::unique_ptr<Plot>* plot, Input* input,
                     std::string* error);

// Whether /*in*/ line, the input's first that is not blank, holds an ISO
// date or date-time in its cell time_column (from 0), split at /*in*/
// delimiter, which makes the column one of ISO times.
bool TimeColumnIsIso(std::string_view line, int time_column = 0, char delimiter = ',');

// The value column that --plot draws, counting the time column of /*in*/
// names (time first, then the value columns) as 0; answers 0 and sets
// /*out*/ error when there is no such column, or the manager gives no
// aggregate of it.
int PlotColumn(const Options& options, const std::vector<std::string>& names, std::string* error);

// The chain that /*in*/ options ask for, for items of value_count elements
// in /*in*/ ticks; plot: aggregates are recorded for the picture too.
Chain::Config ChainConfig(const Options& options, const TimeTicks& ticks, int value_count,
                          bool plot);

// Adds to /*in*/ plot the series of the input's column /*in*/ name, then one
// a level of the chain (-1 for a level --levels leaves out), to /*out*/
// series. Answers false and sets /*out*/ error when one cannot be made.
bool AddPlotSeries(const Options& options, const std::string& name, Plot* plot,
                   std::vector<int>* series, std::string* error);

// The picture's title for the input's column /*in*/ name.
std::string PlotTitle(const Options& options, const std::string& name);

// The output's names for /*in*/ names (the time column, then the value
// columns): with several aggregations, each value column's as
// <column>_<aggregation>, the column's aggregations in --agg's order; with
// one, names themselves.
std::vector<std::string> OutputNames(const Options& options, const std::vector<std::string>& names);

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_SETUP_H_
