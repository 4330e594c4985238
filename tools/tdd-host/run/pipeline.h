// The run's pipeline, for one series or many: the input is read in chunks of
// whole lines, parsed on several threads, and each line is routed by a hash
// of its key to one of N workers, each the only one to touch its keys'
// state (one series is one key, and one worker has it). The rows the workers
// make are merged back into the order of the input lines that caused them,
// so the output is the same for every number of threads. A single worker
// may leave the rows' text to the writing thread (LineWorker::FormatLater).
//
// Threads: one reads, the parsers parse chunks in any order, each worker
// takes its share of every chunk in input order, and the thread that calls
// RunKeyedPipeline writes. At most a fixed number of chunks are in flight,
// so a slow writer holds up the reader and memory does not grow with the
// input. A read hands out whatever whole lines it brought, so that lines
// from a pipe go through as they come. The failure at the lowest line
// number ends the run: every line before it is handled and its rows
// written, no line after it reaches a worker's output.
#ifndef TDD_HOST_RUN_PIPELINE_H_
#define TDD_HOST_RUN_PIPELINE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_reader.h"

namespace tdd::host {

// A stable hash of a key: the same on every run and platform, so that a
// key's worker does not depend on the standard library.
std::uint64_t KeyHash(std::string_view key);
// The worker, from 0 to workers - 1, that handles /*in*/ key's lines.
int WorkerOfKey(std::string_view key, int workers);

// What a parser makes of a line for the worker that handles it: its time
// and values as numbers, and anything else the worker needs as a record.
struct ParsedLine {
  std::string_view key;  // the line's series; valid until Parse returns
  double time = 0;
  // Kept from the line before, for the parser to overwrite: a parser that
  // always gives the same number of values allocates them once.
  std::vector<double> values;
  std::vector<unsigned char> set;  // which values are set, one a value
  std::string record;
};

enum class ParseResult {
  kRoute,  // hand the line to its key's worker
  kSkip,   // a bad line to pass over; the message is reported in order
  kStop,   // a bad line that ends the run here
};

// Parses lines on one parser thread; each parser thread has its own.
class LineParser {
 public:
  virtual ~LineParser() = default;
  // Called for each line that is not blank, with its /*in*/ text (no line
  // break) and number. For kRoute, sets /*out*/ parsed->key, ->time,
  // ->values and ->set, and ->record (key and record cleared before the
  // call); for kSkip and kStop, sets /*out*/ message.
  // An exception it throws counts as kStop with the exception's text.
  virtual ParseResult Parse(std::string_view line, std::int64_t line_number, ParsedLine* parsed,
                            std::string* message) = 0;
};

// A line handed to its worker. The views stay valid during the call only.
struct RoutedLine {
  std::int64_t number;
  std::string_view text;  // as read, without the line break
  std::string_view key;
  std::string_view record;
  double time = 0;
  const double* values = nullptr;  // value_count of them, and which are set
  const unsigned char* set = nullptr;
  std::size_t value_count = 0;
  // The newest time of every line routed before this one, to any worker:
  // the same for every number of threads. -infinity for the first.
  double newest_before = -std::numeric_limits<double>::infinity();
};

// The text of rows a worker makes, appended like an OutputBuffer.
class RowText {
 public:
  // Room for at least n more characters; write them, then Commit the end.
  char* Reserve(std::size_t n) {
    if (text_.size() - used_ < n) text_.resize(std::max(used_ + n, 2 * text_.size()));
    return text_.data() + used_;
  }
  void Commit(char* end) { used_ = static_cast<std::size_t>(end - text_.data()); }
  void Append(std::string_view text);
  std::size_t size() const { return used_; }
  std::string_view view() const { return std::string_view(text_.data(), used_); }
  void Clear() { used_ = 0; }

 private:
  std::string text_;  // reused: its capacity stays
  std::size_t used_ = 0;
};

// Handles the lines of its keys on one worker thread; each worker thread
// has its own, and only that thread calls it, so its state (the chains of
// its keys) needs no lock.
class LineWorker {
 public:
  virtual ~LineWorker() = default;
  // Called for each line routed here, in input order. Appends the rows the
  // line causes, complete with their line breaks, to /*out*/ rows. Answers
  // false and sets /*out*/ message to end the run at this line; the rows it
  // appended for the line are still written. An exception it throws ends
  // the run the same way, with the exception's text. Answering true with a
  // message (empty before the call) passes the line over as a bad one,
  // reported in line order with the parsers' kSkip lines.
  virtual bool Handle(const RoutedLine& line, RowText* rows, std::string* message) = 0;

  // Asked once, before the first line, of a pipeline's only worker: the
  // thread that writes then has time to spare for the rows' text. A worker
  // that answers true appends its rows to Handle's rows as records of its
  // own, cheaper to make than text, from then on; FormatRows turns them
  // into text.
  virtual bool FormatLater() { return false; }
  // Appends to /*out*/ text the rows of /*in*/ records, whole records that
  // Handle appended after FormatLater answered true, in input order. Called
  // on the writing thread while Handle runs on the worker's: it reads
  // nothing that Handle changes.
  virtual void FormatRows(std::string_view records, RowText* text) {
    static_cast<void>(records);
    static_cast<void>(text);
  }
};

// How far the written rows reach into the input.
struct InputPosition {
  std::int64_t line = 0;   // the last line whose rows are written
  std::int64_t bytes = 0;  // input bytes up to its end
};

// Takes the rows in input order, on the thread that runs the pipeline.
class MergedOutput {
 public:
  virtual ~MergedOutput() = default;
  // The rows caused by the lines after the previous call up to /*in*/
  // through. Answers false and sets /*out*/ message to end the run.
  virtual bool Write(std::string_view rows, const InputPosition& through, std::string* message) = 0;
  // A line a parser or a worker passed over, with its message; called in
  // line order, before the Write that covers the line.
  virtual void Skipped(std::int64_t line_number, const std::string& message) = 0;
};

struct ThreadStats {
  std::int64_t lines = 0;   // lines parsed, or handled by a worker
  double busy_seconds = 0;  // time spent on them
};

struct PipelineResult {
  enum class Stage {
    kNone,    // the whole input was handled and written
    kRead,    // a read error, or a line too long
    kParse,   // a parser answered kStop (or threw)
    kWork,    // a worker answered false (or threw)
    kWrite,   // MergedOutput::Write answered false (or threw)
    kThread,  // a thread failed outside the handling of a line (out of memory)
  };
  Stage failed = Stage::kNone;
  std::int64_t failed_line = 0;  // the line of a kRead, kParse or kWork failure
  std::string message;
  InputPosition written;  // what the written rows cover
  std::vector<ThreadStats> parsers;
  std::vector<ThreadStats> workers;
};

// Reads the rest of /*in*/ reader's input (a header already taken with
// ReadLine stays out), parses it with /*in*/ parsers, one thread each,
// routes each line to one of /*in*/ workers, one thread each, by
// WorkerOfKey, and writes the merged rows to /*in*/ output. Keeps at most
// chunks_in_flight chunks read and not yet written (0: two per parser and
// two more, so that while parsers work on the newest chunks the workers
// find parsed ones ahead of them; every worker takes its share of the same
// chunks, so more workers need no more, and a chunk in flight holds
// megabytes).
// newest_before is the newest time of the lines that the caller handled
// before, where RoutedLine::newest_before starts. A reader cancelled
// (ChunkReader::Cancel) ends the run as a read error, after the lines read
// before it were written.
// Returns when every thread has ended. All arguments stay the caller's;
// parsers and workers hold at least one each.
PipelineResult RunKeyedPipeline(ChunkReader* reader, const std::vector<LineParser*>& parsers,
                                const std::vector<LineWorker*>& workers, MergedOutput* output,
                                int chunks_in_flight = 0,
                                double newest_before = -std::numeric_limits<double>::infinity());

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_PIPELINE_H_
