#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chunk_reader.h"
#include "pipe_feed.h"
#include "pipeline.h"

namespace tdd::host {
namespace {

using Stage = PipelineResult::Stage;

// Lines are "key,value". The value "skip" is a line to pass over, "bad" one
// that stops the run, "parser-throws" a parser that throws; the rest go to
// the key's worker.
class CellParser : public LineParser {
 public:
  ParseResult Parse(std::string_view line, std::int64_t line_number, ParsedLine* parsed,
                    std::string* message) override {
    const std::size_t comma = line.find(',');
    const std::string_view value = line.substr(comma + 1);
    if (comma == std::string_view::npos || value == "bad") {
      *message = "bad line " + std::to_string(line_number);
      return ParseResult::kStop;
    }
    if (value == "skip") {
      *message = "skipped line " + std::to_string(line_number);
      return ParseResult::kSkip;
    }
    if (value == "parser-throws") throw std::runtime_error("parser threw");
    parsed->key = line.substr(0, comma);
    parsed->record.assign(value);
    return ParseResult::kRoute;
  }
};

// Keeps a running count and sum per key and writes zero, one or two rows per
// line, depending on the value, so that rows depend on each key's history.
// The value "fail" makes it fail after one row, "worker-throws" throw.
class SumWorker : public LineWorker {
 public:
  bool Handle(const RoutedLine& line, RowText* rows, std::string* message) override {
    if (thread_ == std::thread::id()) thread_ = std::this_thread::get_id();
    EXPECT_EQ(thread_, std::this_thread::get_id()) << "a worker is called from one thread only";
    EXPECT_EQ(line.text, std::string(line.key) + "," + std::string(line.record));
    keys_.insert(std::string(line.key));
    if (line.record == "fail") {
      rows->Append(std::string(line.key) + " failing\n");
      *message = "worker failed at line " + std::to_string(line.number);
      return false;
    }
    if (line.record == "worker-throws") throw std::runtime_error("worker threw");
    int value = 0;
    std::from_chars(line.record.data(), line.record.data() + line.record.size(), value);
    Series& series = series_[std::string(line.key)];
    ++series.count;
    series.sum += value;
    for (int row = 0; row < value % 3; ++row) {
      rows->Append(std::string(line.key) + "," + std::to_string(line.number) + "," +
                   std::to_string(series.count) + "," + std::to_string(series.sum + row) + "\n");
    }
    return true;
  }

  const std::set<std::string>& keys() const { return keys_; }

 private:
  struct Series {
    std::int64_t count = 0;
    std::int64_t sum = 0;
  };
  std::thread::id thread_;
  std::map<std::string, Series> series_;
  std::set<std::string> keys_;
};

struct Collected {
  PipelineResult result;
  std::string rows;
  std::vector<std::string> skipped;
  std::vector<std::set<std::string>> keys_per_worker;
};

class CollectOutput : public MergedOutput {
 public:
  bool Write(std::string_view rows, const InputPosition& through, std::string* message) override {
    EXPECT_GE(through.line, last_.line);
    EXPECT_GE(through.bytes, last_.bytes);
    last_ = through;
    if (feed_ != nullptr) {
      // Slow, so that an unbounded reader would run far ahead.
      for (int i = 0; i < 20; ++i) std::this_thread::yield();
      // The feed counts a piece once its write has returned, which may be
      // after the reader took the piece: then nothing is read ahead.
      const std::size_t fed = feed_->fed();
      const auto taken = static_cast<std::size_t>(through.bytes);
      if (fed > taken) read_ahead_ = std::max(read_ahead_, fed - taken);
    }
    if (++writes_ == fail_at_write_) {
      *message = "disk full";
      return false;
    }
    collected_->rows.append(rows);
    return true;
  }
  void Skipped(std::int64_t line_number, const std::string& message) override {
    EXPECT_EQ(message, "skipped line " + std::to_string(line_number));
    collected_->skipped.push_back(message);
  }

  Collected* collected_ = nullptr;
  int fail_at_write_ = 0;
  const PipeFeed* feed_ = nullptr;
  std::size_t read_ahead_ = 0;

 private:
  InputPosition last_;
  int writes_ = 0;
};

struct RunShape {
  int workers = 1;
  int parsers = 1;
  std::size_t chunk_bytes = 4096;
  int in_flight = 0;
  std::size_t max_line = ChunkReader::kMaxLineLength;
};

Collected RunPipeline(const std::string& input, const RunShape& setup,
                      CollectOutput* output = nullptr, bool keep_open = false) {
  PipeFeed feed(input, keep_open);
  ChunkReader reader(feed.fd(), setup.chunk_bytes, setup.max_line);
  std::string header;
  EXPECT_TRUE(reader.ReadLine(&header));
  std::vector<std::unique_ptr<CellParser>> parsers(static_cast<std::size_t>(setup.parsers));
  std::vector<std::unique_ptr<SumWorker>> workers(static_cast<std::size_t>(setup.workers));
  std::vector<LineParser*> parser_list;
  std::vector<LineWorker*> worker_list;
  for (auto& parser : parsers)
    parser_list.push_back((parser = std::make_unique<CellParser>()).get());
  for (auto& worker : workers)
    worker_list.push_back((worker = std::make_unique<SumWorker>()).get());
  Collected collected;
  CollectOutput own_output;
  if (output == nullptr) output = &own_output;
  output->collected_ = &collected;
  if (output->feed_ != nullptr) output->feed_ = &feed;
  collected.result = RunKeyedPipeline(&reader, parser_list, worker_list, output, setup.in_flight);
  for (auto& worker : workers) collected.keys_per_worker.push_back(worker->keys());
  return collected;
}

// What the pipeline must give: every line in order through one parser and
// one worker, up to the first line that stops the run.
struct Reference {
  std::string rows;
  std::vector<std::string> skipped;
  std::int64_t stop_line = 0;  // 0: none
  Stage stage = Stage::kNone;
};

Reference RunInOrder(const std::vector<std::string>& lines) {
  CellParser parser;
  SumWorker worker;
  Reference reference;
  RowText rows;
  for (std::size_t i = 1; i < lines.size() && reference.stop_line == 0; ++i) {
    const std::int64_t number = static_cast<std::int64_t>(i) + 1;
    if (lines[i].empty()) continue;
    ParsedLine parsed;
    std::string message;
    ParseResult parse = ParseResult::kStop;
    try {
      parse = parser.Parse(lines[i], number, &parsed, &message);
    } catch (const std::exception&) {
    }
    if (parse == ParseResult::kSkip) reference.skipped.push_back(message);
    if (parse == ParseResult::kStop) {
      reference.stop_line = number;
      reference.stage = Stage::kParse;
    }
    if (parse != ParseResult::kRoute) continue;
    bool handled = false;
    try {
      handled = worker.Handle({number, lines[i], parsed.key, parsed.record}, &rows, &message);
    } catch (const std::exception&) {
    }
    if (!handled) {
      reference.stop_line = number;
      reference.stage = Stage::kWork;
    }
  }
  reference.rows = std::string(rows.view());
  return reference;
}

// The input lines, the header first, each key chosen by the layout from the
// data line's index; values from a fixed seed, with blank lines sprinkled in.
template <class Layout>
std::vector<std::string> MakeLines(int count, Layout key_of, std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::vector<std::string> lines = {"key,value"};
  for (int i = 0; i < count; ++i) {
    if (random() % 97 == 0) lines.emplace_back();
    lines.push_back(key_of(i, random) + "," + std::to_string(random() % 100));
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i % 11 == 3 ? "\r\n" : "\n");
  return text;
}

// Replaces the value of line number (counting the header as 1).
void SetValue(std::vector<std::string>* lines, std::int64_t number, const std::string& value) {
  std::string& line = (*lines)[static_cast<std::size_t>(number) - 1];
  if (line.empty()) line = "blank";
  line = line.substr(0, line.find(',')) + "," + value;
}

const RunShape kShapes[] = {
    {.workers = 1, .parsers = 1},
    {.workers = 8, .parsers = 8},
    {.workers = 3, .parsers = 2, .chunk_bytes = 64, .in_flight = 2},
    {.workers = 8, .parsers = 3, .chunk_bytes = 100, .in_flight = 3},
    {.workers = 5, .parsers = 1, .chunk_bytes = 1 << 16},
};

std::string Describe(const RunShape& setup) {
  return std::to_string(setup.workers) + " workers, " + std::to_string(setup.parsers) +
         " parsers, chunks of " + std::to_string(setup.chunk_bytes) + " bytes";
}

// Each key's rows are those of its lines alone, in input order, whatever the
// number of threads, the chunk size or the chunks in flight; and each key
// lives in the one worker that its hash names.
TEST(KeyedPipeline, RowsInInputOrderForEveryThreadCount) {
  using Random = std::mt19937;
  const struct {
    const char* name;
    std::function<std::string(int, Random&)> key_of;
  } layouts[] = {
      {"one key", [](int, Random&) { return std::string("only"); }},
      {"many keys in turn", [](int i, Random&) { return "s" + std::to_string(i % 1000); }},
      {"random keys", [](int, Random& r) { return "k" + std::to_string(r() % 300); }},
      {"keys appearing late",
       [](int i, Random& r) { return "k" + std::to_string(r() % (1 + i / 40)); }},
      {"a key with a single line",
       [](int i, Random& r) {
         return i == 4321 ? std::string("lonely") : "k" + std::to_string(r() % 7);
       }},
  };
  for (const auto& layout : layouts) {
    const std::vector<std::string> lines = MakeLines(12000, layout.key_of);
    const Reference reference = RunInOrder(lines);
    ASSERT_EQ(reference.stop_line, 0);
    ASSERT_GT(reference.rows.size(), 10000u);
    for (const RunShape& setup : kShapes) {
      SCOPED_TRACE(std::string(layout.name) + ", " + Describe(setup));
      const Collected run = RunPipeline(Join(lines), setup);
      EXPECT_EQ(run.result.failed, Stage::kNone) << run.result.message;
      EXPECT_EQ(run.result.written.line, static_cast<std::int64_t>(lines.size()));
      EXPECT_TRUE(run.rows == reference.rows) << "the merged rows differ";
      std::int64_t handled = 0;
      for (const ThreadStats& stats : run.result.workers) handled += stats.lines;
      EXPECT_EQ(handled, 12000);
      std::set<std::string> seen;
      for (int w = 0; w < setup.workers; ++w) {
        for (const std::string& key : run.keys_per_worker[static_cast<std::size_t>(w)]) {
          EXPECT_EQ(WorkerOfKey(key, setup.workers), w) << key;
          EXPECT_TRUE(seen.insert(key).second) << key << " is in two workers";
        }
      }
    }
  }
}

// The failure at the lowest line ends the run wherever it happens: the lines
// before it are all handled and written (a failing worker's own rows for the
// line too), skipped lines before it reported in order, nothing after it.
TEST(KeyedPipeline, FirstFailureStopsTheRunAtItsLine) {
  const struct {
    const char* name;
    std::map<std::int64_t, std::string> values;  // line number -> value
    std::int64_t line;
    Stage stage;
    std::string message;
  } cases[] = {
      {"a bad line", {{5000, "bad"}}, 5000, Stage::kParse, "bad line 5000"},
      {"a worker fails", {{5000, "fail"}}, 5000, Stage::kWork, "worker failed at line 5000"},
      {"a parser throws", {{7001, "parser-throws"}}, 7001, Stage::kParse, "parser threw"},
      {"a worker throws", {{3, "worker-throws"}}, 3, Stage::kWork, "worker threw"},
      {"the parse failure first",
       {{4000, "bad"}, {4100, "fail"}},
       4000,
       Stage::kParse,
       "bad line 4000"},
      {"the worker failure first",
       {{4000, "fail"}, {4001, "bad"}, {9000, "fail"}},
       4000,
       Stage::kWork,
       "worker failed at line 4000"},
      {"failures in two workers",
       {{6000, "fail"}, {6003, "fail"}},
       6000,
       Stage::kWork,
       "worker failed at line 6000"},
      {"on the last line", {{10001, "bad"}}, 10001, Stage::kParse, "bad line 10001"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines =
        MakeLines(10000, [](int, std::mt19937& r) { return "k" + std::to_string(r() % 50); });
    lines.resize(10001);
    for (std::int64_t skip = 17; skip < 10000; skip += 1000) SetValue(&lines, skip, "skip");
    for (const auto& [number, value] : c.values) SetValue(&lines, number, value);
    const Reference reference = RunInOrder(lines);
    ASSERT_EQ(reference.stop_line, c.line) << c.name;
    for (const RunShape& setup : kShapes) {
      SCOPED_TRACE(std::string(c.name) + ", " + Describe(setup));
      const Collected run = RunPipeline(Join(lines), setup);
      EXPECT_EQ(run.result.failed, c.stage);
      EXPECT_EQ(run.result.failed_line, c.line);
      EXPECT_EQ(run.result.message, c.message);
      EXPECT_EQ(run.result.written.line, c.line - 1);
      EXPECT_TRUE(run.rows == reference.rows) << "the merged rows differ";
      EXPECT_EQ(run.skipped, reference.skipped);
    }
  }
}

// A line too long for the reader ends the run like a bad line, after every
// line before it.
TEST(KeyedPipeline, ReadFailureStopsAfterTheLinesBeforeIt) {
  std::vector<std::string> lines =
      MakeLines(3000, [](int, std::mt19937& r) { return "k" + std::to_string(r() % 20); });
  const std::vector<std::string> before(lines.begin(), lines.begin() + 2499);
  lines[2499] = "k1," + std::string(300, '9');
  const Reference reference = RunInOrder(before);
  for (const RunShape& base : kShapes) {
    RunShape setup = base;
    setup.max_line = 200;
    SCOPED_TRACE(Describe(setup));
    const Collected run = RunPipeline(Join(lines), setup);
    EXPECT_EQ(run.result.failed, Stage::kRead);
    EXPECT_EQ(run.result.failed_line, 2500);
    EXPECT_EQ(run.result.message, "line 2500 is longer than 200 bytes");
    EXPECT_TRUE(run.rows == reference.rows) << "the merged rows differ";
  }
}

// A failure ends the run even while the input stalls, its pipe still open.
TEST(KeyedPipeline, FailureEndsTheRunWhileTheInputStalls) {
  std::vector<std::string> lines =
      MakeLines(3000, [](int, std::mt19937& r) { return "k" + std::to_string(r() % 20); });
  SetValue(&lines, 2000, "bad");
  for (const RunShape& setup : kShapes) {
    SCOPED_TRACE(Describe(setup));
    const Collected run = RunPipeline(Join(lines), setup, nullptr, /*keep_open=*/true);
    EXPECT_EQ(run.result.failed, Stage::kParse);
    EXPECT_EQ(run.result.failed_line, 2000);
  }
}

// The output refusing a write ends the run at once; every thread ends.
TEST(KeyedPipeline, WriteFailureEndsTheRun) {
  const std::vector<std::string> lines =
      MakeLines(20000, [](int i, std::mt19937&) { return "s" + std::to_string(i % 100); });
  for (const RunShape& setup : kShapes) {
    SCOPED_TRACE(Describe(setup));
    CollectOutput output;
    output.fail_at_write_ = 3;
    const Collected run = RunPipeline(Join(lines), setup, &output);
    EXPECT_EQ(run.result.failed, Stage::kWrite);
    EXPECT_EQ(run.result.message, "disk full");
    EXPECT_LT(run.result.written.line, static_cast<std::int64_t>(lines.size()));
  }
}

// A slow output holds up the reader: the input read ahead of what is written
// stays within the chunks in flight (and the pipe's own buffer), however
// long the input; by default two chunks for each parser and worker, and two.
TEST(KeyedPipeline, SlowOutputHoldsUpTheReader) {
  const std::vector<std::string> lines =
      MakeLines(200000, [](int i, std::mt19937&) { return "s" + std::to_string(i % 1000); });
  const std::string input = Join(lines);
  ASSERT_GT(input.size(), std::size_t{1} << 20);
  const struct {
    RunShape setup;
    std::size_t chunks;
  } kCases[] = {
      {{.workers = 4, .parsers = 2, .chunk_bytes = 4096, .in_flight = 4}, 4},
      {{.workers = 4, .parsers = 2, .chunk_bytes = 4096, .in_flight = 0}, 2 * (2 + 4) + 2},
  };
  for (const auto& [setup, chunks] : kCases) {
    SCOPED_TRACE(std::to_string(setup.in_flight) + " chunks in flight asked");
    CollectOutput output;
    PipeFeed marker("");  // any feed: RunPipeline puts its own in its place
    output.feed_ = &marker;
    const Collected run = RunPipeline(input, setup, &output);
    EXPECT_EQ(run.result.failed, Stage::kNone) << run.result.message;
    constexpr std::size_t kPipeBuffer = std::size_t{1} << 16;
    const std::size_t bound = chunks * 2 * setup.chunk_bytes + kPipeBuffer + 2 * 4096;
    EXPECT_LE(output.read_ahead_, bound);
  }
}

TEST(KeyedPipeline, KeysSpreadEvenlyOverWorkers) {
  for (const int workers : {2, 3, 8}) {
    std::vector<int> keys(static_cast<std::size_t>(workers));
    for (int k = 0; k < 1000; ++k)
      ++keys[static_cast<std::size_t>(WorkerOfKey("ST" + std::to_string(1000 + k), workers))];
    for (const int n : keys) {
      EXPECT_GT(n, 1000 / workers * 2 / 3);
      EXPECT_LT(n, 1000 / workers * 4 / 3);
    }
  }
  EXPECT_EQ(KeyHash("station"), KeyHash(std::string("station")));
  EXPECT_NE(KeyHash("ab"), KeyHash("ba"));
}

// SumWorker's rows as records "<row>", their text made by FormatRows once
// the pipeline has asked FormatLater, on a thread other than the worker's.
class RecordWorker : public SumWorker {
 public:
  bool Handle(const RoutedLine& line, RowText* rows, std::string* message) override {
    worker_thread_ = std::this_thread::get_id();
    RowText text;
    const bool handled = SumWorker::Handle(line, &text, message);
    if (!asked_) {
      rows->Append(text.view());
      return handled;
    }
    std::string_view rest = text.view();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      rows->Append("<" + std::string(rest.substr(0, end)) + ">");
      rest.remove_prefix(end + 1);
    }
    return handled;
  }
  bool FormatLater() override {
    asked_ = true;
    return true;
  }
  void FormatRows(std::string_view records, RowText* text) override {
    format_thread_ = std::this_thread::get_id();
    EXPECT_TRUE(records.empty() || (records.front() == '<' && records.back() == '>'))
        << "whole records";
    for (const char c : records) {
      if (c == '>') text->Append("\n");
      if (c != '<' && c != '>') text->Append(std::string_view(&c, 1));
    }
  }
  bool asked() const { return asked_; }
  // Once the pipeline has ended: whether Handle and FormatRows ran on
  // threads of their own.
  bool FormattedElsewhere() const {
    return format_thread_ != std::thread::id() && format_thread_ != worker_thread_;
  }

 private:
  bool asked_ = false;
  std::thread::id worker_thread_;  // Handle's
  std::thread::id format_thread_;  // FormatRows'
};

// A single worker leaves the rows' text to the writing thread, up to a
// failure's cut as well; of several workers none is asked.
TEST(KeyedPipeline, OnlyWorkerFormatsItsRowsOnTheWritingThread) {
  for (const std::int64_t failing : {std::int64_t{0}, std::int64_t{6000}}) {
    std::vector<std::string> lines =
        MakeLines(10000, [](int, std::mt19937& r) { return "k" + std::to_string(r() % 50); });
    if (failing > 0) SetValue(&lines, failing, "fail");
    const Reference reference = RunInOrder(lines);
    for (const int workers : {1, 3}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, failing at " + std::to_string(failing));
      PipeFeed feed(Join(lines), false);
      ChunkReader reader(feed.fd(), 4096);
      std::string header;
      ASSERT_TRUE(reader.ReadLine(&header));
      CellParser parser;
      std::vector<std::unique_ptr<RecordWorker>> made;
      std::vector<LineWorker*> worker_list;
      for (int w = 0; w < workers; ++w) {
        made.push_back(std::make_unique<RecordWorker>());
        worker_list.push_back(made.back().get());
      }
      Collected collected;
      CollectOutput output;
      output.collected_ = &collected;
      const PipelineResult result = RunKeyedPipeline(&reader, {&parser}, worker_list, &output);
      EXPECT_EQ(result.failed, failing > 0 ? Stage::kWork : Stage::kNone);
      EXPECT_TRUE(collected.rows == reference.rows) << "the merged rows differ";
      EXPECT_EQ(made.front()->asked(), workers == 1);
      EXPECT_EQ(made.front()->FormattedElsewhere(), workers == 1);
    }
  }
}

}  // namespace
}  // namespace tdd::host
