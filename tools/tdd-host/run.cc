/*
 * Runs the host from input to output, or hands the run to RunKeyed when a key is given. Go opens
 * everything, then repeats three steps on one batch at a time: lines become rows in the parser,
 * rows go into the chain, and the rows the chain logged go to the output buffer and the plot. The
 * steps share status_, whose first failure ends the loop after the current batch. Finish must
 * still run once the module is loaded, because it releases the chain before unloading and commits
 * files only on success.
 */
#include "run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "batch_parser.h"
#include "chain.h"
#include "csv_input.h"
#include "input.h"
#include "keyed_run.h"
#include "module_host.h"
#include "na_tokens.h"
#include "output.h"
#include "output_file.h"
#include "plot.h"
#include "progress.h"
#include "run_setup.h"
#include "say.h"
#include "write_row.h"

namespace tdd::host {
namespace {

using Clock = std::chrono::steady_clock;

// Bad lines reported one by one under --skip-bad; the rest are only counted.
constexpr long kReportedBadLines = 10;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Whether the first time of the input is an ISO date or date-time. Leaves
// the reader at the first line that is not blank.
bool FirstTimeIsIso(LineReader* reader) {
  std::string_view line;
  while (reader->Peek(&line) && line.empty()) reader->Next(&line);
  // An input with no line after the header answers false, and Open then goes on with a default
  // TimeTicks.
  return reader->Peek(&line) && TimeColumnIsIso(line);
}

// One run, in its phases: Open makes everything the run needs; Parse, Feed
// and Write take one batch of lines from the input through the chain into
// the output; Finish unloads the module, draws, and only then puts the
// files in place.
class HostRun {
 public:
  // Only a reference to the options is kept, so they must outlive the run. The clock starts here,
  // so the elapsed time in the statistics includes opening.
  explicit HostRun(const Options& options) : options_(options), start_(Clock::now()) {}

  int Go() {
    if (!Open()) return status_;
    // When Open fails after loading the module it still answers true with the status set: the loop
    // is skipped, and Finish unloads.
    while (status_ == kExitOk && !at_end_) {
      const int rows = Parse();
      Feed(rows);
      Write(rows);
    }
    return Finish();
  }

 private:
  // Answers false when the run ends before the module was loaded.
  bool Open();
  // Answers how many lines of the next batch were parsed.
  int Parse();
  void Feed(int rows);
  void Write(int rows);
  int Finish();

  // The first failure sets the status; every one is reported.
  void Fail(int code, const std::string& message) {
    // The message goes in as an argument, not as the format, so a percent sign in a file name or
    // an input line is printed as it is.
    Say("%s", message.c_str());
    if (status_ == kExitOk) status_ = code;
  }
  void AddPlotSeries();
  void ReportStats(const UnloadReport& unload);

  const Options& options_;
  const Clock::time_point start_;
  int status_ = kExitOk;
  // Shared by the calls of Open and Finish, and read right after the one that failed.
  std::string error_;

  std::unique_ptr<Plot> plot_;
  int plot_column_ = 1;           // the value column drawn, the time column being 0
  std::vector<int> plot_series_;  // that column, then each level
  Input input_;
  std::unique_ptr<LineReader> reader_;
  std::vector<std::string> names_;
  std::unique_ptr<ModuleHost> host_;
  std::unique_ptr<BatchParser> parser_;
  // Declared after host_, so it is also destroyed before it if the run is left without reaching
  // Finish.
  std::unique_ptr<Chain> chain_;
  OutputFile output_file_;
  std::unique_ptr<OutputBuffer> out_;
  std::unique_ptr<Progress> progress_;
  int columns_ = 0;
  RowLog::Kind wanted_ = RowLog::Kind::kItem;

  bool at_end_ = false;
  std::int64_t items_ = 0;
  std::int64_t bad_lines_ = 0;
  Clock::duration parsing_{};
  Clock::duration feeding_{};
  Clock::duration writing_{};
};

bool HostRun::Open() {
  if (int status = OpenPlotAndInput(options_, &plot_, &input_, &error_); status != kExitOk) {
    Fail(status, error_);
    return false;
  }
  reader_ = std::make_unique<LineReader>(input_.fd());
  if (!ReadHeader(reader_.get(), input_.name(), &names_, &error_)) {
    Fail(kExitInput, error_);
    return false;
  }
  if (plot_ != nullptr) {
    // Column 0 holds the times and cannot be drawn, which leaves 0 free to mean that no column was
    // found.
    plot_column_ = PlotColumn(options_, names_, &error_);
    if (plot_column_ == 0) {
      Fail(kExitUsage, error_);
      return false;
    }
  }
  const std::string module_path = options_.module.empty() ? DefaultModulePath() : options_.module;
  host_ = ModuleHost::Load(module_path, &error_);
  if (host_ == nullptr) {
    Fail(kExitModule, error_);
    return false;
  }
  // This has to follow ReadHeader, or the header would be taken for the first data line. It only
  // peeks at that line, so Parse still gets it.
  const bool iso = FirstTimeIsIso(reader_.get());
  const TimeTicks ticks =
      iso ? ChooseTimeTicks(options_.chain, options_.unit_seconds) : TimeTicks{};
  parser_ =
      std::make_unique<BatchParser>(names_, ticks, iso, input_.name(), NaTokens(options_.na_tokens),
                                    options_.order == TimeOrder::kArrival);

  // The first name is the time column's, so four names make three value columns.
  const Chain::Config config =
      ChainConfig(options_, ticks, static_cast<int>(names_.size()) - 1, plot_ != nullptr);
  chain_ = Chain::Build(host_.get(), config, &error_);
  if (chain_ == nullptr) {
    Fail(kExitModule, error_);
    return true;
  }
  if (!output_file_.Open(options_.output, &error_)) {
    Fail(kExitInput, error_);
    chain_.reset();
    return true;
  }
  if (plot_ != nullptr) AddPlotSeries();
  out_ = std::make_unique<OutputBuffer>(output_file_.fd());
  // Items have one value for each input column, while aggregates have as many as the chain
  // reports. The count and the kind must be chosen together, as Write uses both for the same rows.
  columns_ = options_.emit == EmitMode::kItems ? config.value_count : chain_->aggregate_count();
  wanted_ = options_.emit == EmitMode::kItems ? RowLog::Kind::kItem : RowLog::Kind::kAggregate;
  WriteHeader(names_, options_.emit, chain_->aggregate_count(), out_.get());
  progress_ = std::make_unique<Progress>(input_.size());
  return true;
}

void HostRun::AddPlotSeries() {
  // The qualified name is needed because the member function hides the free one. A failure here
  // does not stop Open; the status it sets keeps Go from reading a batch.
  if (!tdd::host::AddPlotSeries(options_, names_[static_cast<std::size_t>(plot_column_)],
                                plot_.get(), &plot_series_, &error_)) {
    Fail(kExitInput, error_);
  }
}

int HostRun::Parse() {
  const Clock::time_point begin = Clock::now();
  int rows = 0;
  std::string_view line;
  std::string message;
  // Only parsed lines count towards the batch, so blank and skipped ones do not shorten it. A bad
  // line leaves rows as it was, and the next line is parsed into the same row.
  while (rows < BatchParser::kBatchLines) {
    if (!reader_->Next(&line)) {
      at_end_ = true;
      break;
    }
    if (line.empty()) continue;
    if (parser_->Parse(line, reader_->line_number(), rows, &message)) {
      ++rows;
    } else if (!options_.skip_bad) {
      Fail(kExitInput, message);
      break;
    } else if (++bad_lines_ <= kReportedBadLines) {
      Say("%s (skipped)", message.c_str());
    }
  }
  // Next also answers false on a read error, so the end of the input and a failure are told apart
  // here.
  if (!reader_->error().empty()) Fail(kExitInput, input_.name() + ": " + reader_->error());
  parsing_ += Clock::now() - begin;
  // The lines before a bad one are fed and written all the same.
  return rows;
}

void HostRun::Feed(int rows) {
  const Clock::time_point begin = Clock::now();
  for (int row = 0; row < rows; ++row) {
    if (!chain_->Add(parser_->time(row), parser_->values(row), parser_->set(row))) {
      Fail(kExitModule, input_.name() + ":" + std::to_string(parser_->line(row)) +
                            ": the module did not take the item made from this line");
      break;
    }
    ++items_;
  }
  // Checked once a batch, and only while the run is still good, so that a refused item does not
  // bring a second message.
  if (chain_->lost_rows() && status_ == kExitOk)
    Fail(kExitModule, "the module reported an update of a window without its aggregate");
  feeding_ += Clock::now() - begin;
}

void HostRun::Write(int rows) {
  const Clock::time_point begin = Clock::now();
  const TimeCodec& codec = parser_->codec();
  // Rows of both kinds may be in the log: the output takes the wanted kind, while the plot takes
  // aggregates whichever kind is written.
  chain_->rows().ForEach([&](const RowLog::Row& row) {
    if (row.kind == wanted_) WriteRow(row, columns_, codec, options_.precision, out_.get());
    if (plot_ != nullptr && row.kind == RowLog::Kind::kAggregate &&
        row.value_count >= plot_column_) {
      // Series 0 is the input column itself, so level 0 draws into series 1. Row values leave out
      // the time: column 2 is values[1], which is why the row must have at least two values.
      plot_->AddPoint(plot_series_[static_cast<std::size_t>(row.level) + 1],
                      codec.AxisValue(row.time), row.values[plot_column_ - 1]);
    }
  });
  // Emptied after each batch, or the next Write would put out the same rows again.
  chain_->rows().Clear();
  if (plot_ != nullptr) {
    for (int row = 0; row < rows; ++row) {
      // A value that is not set goes in as NaN, so its time is kept without a number that was not
      // in the input.
      plot_->AddPoint(plot_series_[0], codec.AxisValue(parser_->time(row)),
                      parser_->set(row)[plot_column_ - 1] ? parser_->values(row)[plot_column_ - 1]
                                                          : std::nan(""));
    }
  }
  if (out_->failed()) Fail(kExitInput, "cannot write the output: " + out_->error());
  writing_ += Clock::now() - begin;
  progress_->Update(reader_->line_number(), reader_->bytes_consumed());
}

int HostRun::Finish() {
  if (out_ != nullptr) {
    progress_->Done();
    // Flushing is tried even after a failure, so rows made before a bad line still leave the
    // buffer. Its own error is reported only if none came first, as Write may already have told of
    // it.
    if (!out_->Flush() && status_ == kExitOk)
      Fail(kExitInput, "cannot write the output: " + out_->error());
  }
  chain_.reset();  // the windows go before the module does
  if (bad_lines_ > 0) {
    Say("skipped %lld bad line%s of %s", static_cast<long long>(bad_lines_),
        bad_lines_ == 1 ? "" : "s", input_.name().c_str());
  }
  const UnloadReport unload = host_->Unload();
  if (unload.Leaked()) {
    std::string leaks = unload.Describe();
    // Drops the description's last character. The text must not be empty here, as pop_back needs
    // one to remove.
    leaks.pop_back();
    Fail(kExitModule, "leak after unloading the module:\n" + leaks);
  }
  // Taken even when nothing is drawn, with the column at its default of 1, so names_ must have at
  // least two entries.
  const std::string& drawn = names_[static_cast<std::size_t>(plot_column_)];
  if (status_ == kExitOk && plot_ != nullptr &&
      !plot_->Render(PlotTitle(options_, drawn), drawn, parser_->codec().is_iso(), &error_)) {
    Fail(kExitInput, error_);
  }
  // The files are replaced only now that nothing else can fail.
  if (status_ == kExitOk && !output_file_.Commit(&error_)) Fail(kExitInput, error_);
  // The output goes in place first: if that fails, the picture is not replaced, but a failure here
  // leaves the new output standing.
  if (status_ == kExitOk && plot_ != nullptr && !plot_->Commit(&error_)) Fail(kExitInput, error_);
  if (options_.stats) ReportStats(unload);
  return status_;
}

void HostRun::ReportStats(const UnloadReport& unload) {
  const double elapsed = Seconds(Clock::now() - start_);
  const double total = Seconds(parsing_ + feeding_ + writing_);
  // Shares are of the three timed phases, not of the elapsed time, so they add up to 100: 1 s, 2 s
  // and 1 s give 25, 50 and 25.
  auto share = [total](Clock::duration d) { return total > 0 ? 100.0 * Seconds(d) / total : 0.0; };
  Say("%lld items in %.3f s: %.0f items/s", static_cast<long long>(items_), elapsed,
      elapsed > 0 ? static_cast<double>(items_) / elapsed : 0.0);
  Say("time: %.1f%% parsing, %.1f%% in the module (with its notifications), %.1f%% writing",
      share(parsing_), share(feeding_), share(writing_));
  for (const InstanceCounter::Count& count : unload.counts) {
    Say("instances after unloading: %s %lld live (%lld made)", count.name.c_str(),
        static_cast<long long>(count.live()), static_cast<long long>(count.births));
  }
  Say("the module %s", unload.unloaded ? "was unloaded" : "stayed loaded (it is still referenced)");
}

}  // namespace

int Run(const Options& options) {
  if (!options.key.empty()) return RunKeyed(options);
  return HostRun(options).Go();
}

}  // namespace tdd::host
