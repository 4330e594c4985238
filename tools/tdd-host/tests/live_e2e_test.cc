// Input that comes as it is written: rows leave as soon as the lines that
// make them arrive, --append adds them to a file in whole lines, a signal
// ends such a run with what was read written, and --key-idle lets keys go.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "host_files.h"
#include "run_program.h"

extern char** environ;

namespace tdd::host::testing::live_e2e_test {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kProgram = TDD_HOST_PROGRAM;
// Far longer than any row should take: a causal check, never a measure.
constexpr auto kPatience = std::chrono::seconds(20);

// tdd-host with its standard input and output on pipes held by the test,
// so that each line can wait for the rows of the one before.
class LiveRun {
 public:
  explicit LiveRun(std::vector<std::string> args, const std::string& err_path = "/dev/null") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attributes, &set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
    posix_spawnattr_setsigdefault(&attributes, &set);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    args.insert(args.begin(), kProgram);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kProgram.c_str(), &actions, &attributes, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~LiveRun() {
    CloseInput();
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  bool started() const { return pid_ > 0; }
  bool Send(const std::string& text) {
    return ::write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Reads standard output until it holds /*in*/ lines lines; false when
  // they do not come in time.
  bool WaitForLines(std::size_t lines) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (Lines(out_text_).size() < lines || (!out_text_.empty() && out_text_.back() != '\n')) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{out_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(out_, buffer, sizeof buffer);
      if (got <= 0) return false;
      out_text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Reads standard output to its end and waits for the program: its exit
  // status, or -1 when it did not exit normally in time.
  int Finish() {
    CloseInput();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[4096];
    for (;;) {
      pollfd wait{out_, POLLIN, 0};
      if (::poll(&wait, 1, 100) > 0) {
        const ssize_t got = ::read(out_, buffer, sizeof buffer);
        if (got <= 0) break;
        out_text_.append(buffer, static_cast<std::size_t>(got));
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      ::usleep(1000);
    }
    return -1;
  }
  void Signal(int signal) { ::kill(pid_, signal); }
  const std::string& out() const { return out_text_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string out_text_;
};

struct LiveCase {
  const char* name;
  std::vector<std::string> args;
  bool keyed;
};
void PrintTo(const LiveCase& c, std::ostream* out) { *out << c.name; }

class LiveInput : public ::testing::TestWithParam<LiveCase> {};

INSTANTIATE_TEST_SUITE_P(
    OneSeriesAndKeyed, LiveInput,
    ::testing::Values(LiveCase{"OneSeriesOneThread", {"--threads", "1"}, false},
                      LiveCase{"OneSeriesThreads", {"--threads", "4"}, false},
                      LiveCase{"KeyedOneThread", {"--key", "k", "--threads", "1"}, true},
                      LiveCase{"KeyedThreads", {"--key", "k", "--threads", "3"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each line's row is read before the next line is written: the run never
// waits for more input to fill a batch.
TEST_P(LiveInput, RowsLeaveBeforeTheNextLineComes) {
  const LiveCase& c = GetParam();
  std::vector<std::string> args = {"--chain", "2:1"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("-");
  LiveRun run(args);
  ASSERT_TRUE(run.started());
  // The header is written with the first line's rows: that line fixes the
  // time column's form.
  ASSERT_TRUE(run.Send(c.keyed ? "t,k,v\n" : "t,v\n"));
  for (int line = 0; line < 6; ++line) {
    const std::string key = line % 2 == 0 ? "a" : "b";
    ASSERT_TRUE(run.Send(std::to_string(line) + (c.keyed ? "," + key : "") + "," +
                         std::to_string(line * 10) + "\n"));
    ASSERT_TRUE(run.WaitForLines(static_cast<std::size_t>(line) + 2))
        << "no row for line " << line << " before the next; so far:\n"
        << run.out();
    EXPECT_THAT(Lines(run.out()).back(),
                StartsWith((c.keyed ? key + ",0," : "0,") + std::to_string(line) + ","));
  }
  EXPECT_EQ(run.Finish(), 0);
}

// SIGTERM and SIGINT while the run waits for input: the lines read are
// written, then the run ends with 128 + n.
TEST_P(LiveInput, SignalEndsTheRunWithWhatWasRead) {
  const LiveCase& c = GetParam();
  for (int signal : {SIGTERM, SIGINT}) {
    std::vector<std::string> args = {"--chain", "2:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("-");
    const std::string err = TestDir() + "/err";
    LiveRun run(args, err);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.Send(c.keyed ? "t,k,v\n0,a,1\n1,b,2\n" : "t,v\n0,1\n1,2\n"));
    ASSERT_TRUE(run.WaitForLines(3));
    run.Signal(signal);
    EXPECT_EQ(run.Finish(), 128 + signal);
    EXPECT_EQ(Lines(run.out()).size(), 3u) << run.out();
    EXPECT_THAT(ReadFile(err), HasSubstr(signal == SIGTERM ? "terminated" : "interrupted"));
  }
}

// A gzip stream on a pipe, flushed after each line, gives each line's row
// before the next line's bytes are sent: it is decoded as it comes.
TEST(LiveGzip, RowsLeaveAsTheirBytesArrive) {
  LiveRun run({"--chain", "2:1", "-"});
  ASSERT_TRUE(run.started());
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  auto send = [&](const std::string& text, int flush) {
    std::string out(deflateBound(&stream, text.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, flush);
    out.resize(out.size() - stream.avail_out);
    return run.Send(out);
  };
  ASSERT_TRUE(send("t,v\n", Z_SYNC_FLUSH));
  for (int line = 0; line < 4; ++line) {
    ASSERT_TRUE(send(std::to_string(line) + "," + std::to_string(line * 10) + "\n", Z_SYNC_FLUSH));
    ASSERT_TRUE(run.WaitForLines(static_cast<std::size_t>(line) + 2))
        << "no row for line " << line << " before the next; so far:\n"
        << run.out();
    EXPECT_THAT(Lines(run.out()).back(), StartsWith("0," + std::to_string(line) + ","));
  }
  ASSERT_TRUE(send("", Z_FINISH));
  deflateEnd(&stream);
  EXPECT_EQ(run.Finish(), 0);
}

// The time column given as the key, a key column missing, a header without
// value columns, an empty input: each a message and its status, never a
// crash, and no picture or temporary file left.
TEST(KeyedFaults, BadKeyWithAPlotEndsCleanly) {
  const std::string dir = TestDir();
  std::filesystem::create_directories(dir + "/gp");
  const auto gnuplot = FakeGnuplot(dir + "/gp");
  struct Case {
    const char* input;
    const char* key;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"t,v\n0,1\n", "k", 2, "has no column \"k\""},
      {"", "k", 1, "is empty: a header row was expected"},
      {"t,k\n0,a\n", "k", 1, "the header names no value column"},
      {"t,v\n0,1\n", "t", 2, "is the time column"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dir + "/out");
    std::filesystem::create_directories(dir + "/out");
    WriteFile(dir + "/in.csv", c.input);
    const ProgramResult result =
        RunProgram(kProgram,
                   {"--chain", "2:1", "--key", c.key, "--plot", dir + "/out/p.svg", "--plot-key",
                    "a", "-o", dir + "/out/o.csv", dir + "/in.csv"},
                   "", gnuplot);
    EXPECT_EQ(result.status, c.status) << c.message << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_TRUE(Names(dir + "/out").empty()) << c.message;
  }
}

// --stats' per-thread counts add up to the items read, with and without a key.
TEST(Stats, ThreadCountsAddUpToTheItems) {
  for (const bool keyed : {false, true}) {
    std::string input = keyed ? "t,k,v\n" : "t,v\n";
    for (int t = 0; t < 500; ++t)
      input += std::to_string(t) + (keyed ? ",k" + std::to_string(t % 7) : "") + ",1\n";
    std::vector<std::string> args = {"--chain", "2:1", "--threads",         "3",
                                     "--stats", "-o",  TestDir() + "/o.csv"};
    if (keyed) args.insert(args.end(), {"--key", "k"});
    const ProgramResult result = RunProgram(kProgram, args, input);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.err, HasSubstr("tdd-host: 500 items in "));
    // Sums the counts of the lines "tdd-host: <stage> <thread>: <count> <what>".
    const auto total = [&](const std::string& stage, const std::string& what) {
      const std::regex counted("tdd-host: " + stage + " [0-9]+: ([0-9]+) " + what);
      long sum = 0;
      std::smatch match;
      for (const std::string& line : Lines(result.err)) {
        if (std::regex_search(line, match, counted)) sum += std::stol(match[1].str());
      }
      return sum;
    };
    const long parsed = total("parser", "lines");
    const long handled = total("worker", "items");
    EXPECT_EQ(parsed, 500) << result.err;
    EXPECT_EQ(handled, 500) << result.err;
  }
}

// --append: a new file gets the header, a file with this run's header gets
// the rows after its own, and any other file is refused and left as it was.
TEST(Append, AddsRowsUnderTheSameHeaderOnly) {
  const std::string dir = TestDir();
  const std::string out = dir + "/out.csv";
  const std::vector<std::string> args = {"--chain", "2:1", "--append", "-o", out};
  const ProgramResult first = RunProgram(kProgram, args, "t,v\n0,1\n1,2\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string once = ReadFile(out);
  EXPECT_EQ(Lines(once).size(), 3u) << once;
  const ProgramResult second = RunProgram(kProgram, args, "t,v\n2,3\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadFile(out),
            once + Lines(RunProgram(kProgram, {"--chain", "2:1"}, "t,v\n2,3\n").out).back() + "\n");

  struct Refused {
    const char* old;
    const char* message;
  };
  for (const Refused& r : {Refused{"time,x\n1,2\n", "its first line is not this run's header"},
                           Refused{"level,time,count,v\n0,1,1,2", "its last line is unfinished"}}) {
    WriteFile(out, r.old);
    SetMode(out, 0640);
    const ProgramResult refused = RunProgram(kProgram, args, "t,v\n0,1\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr(r.message));
    EXPECT_EQ(ReadFile(out), r.old);
    EXPECT_EQ(Lstat(out).st_mode & 07777, 0640u);
  }
  EXPECT_EQ(RunProgram(kProgram, {"--chain", "2:1", "--append"}, "t,v\n0,1\n").status, 2);
}

// A run killed outright, and one ended by SIGTERM, leave the appended file
// ending on a whole line, with every row written before the signal.
TEST(Append, AnEndedRunLeavesWholeLines) {
  for (int signal : {SIGKILL, SIGTERM}) {
    const std::string dir = TestDir();
    const std::string out = dir + "/out.csv";
    LiveRun run({"--chain", "2:1", "--key", "k", "--threads", "2", "--append", "-o", out, "-"});
    ASSERT_TRUE(run.started());
    std::string lines = "t,k,v\n";
    for (int t = 0; t < 2000; ++t)
      lines += std::to_string(t) + ",k" + std::to_string(t % 5) + ",1\n";
    ASSERT_TRUE(run.Send(lines));
    // The last line's row is in the file before the signal is sent.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (ReadFile(out).find("\nk4,0,1999,") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      ::usleep(1000);
    run.Signal(signal);
    const int status = run.Finish();
    if (signal == SIGTERM) {
      EXPECT_EQ(status, 128 + SIGTERM);
    }
    const std::string text = ReadFile(out);
    EXPECT_THAT(text, EndsWith("\n"));
    EXPECT_EQ(Lines(text).size(), 2001u);
  }
}

// --key-idle: a key idle for D time units starts a new chain, exactly as a
// key of a new name would, on any number of threads.
TEST(KeyIdle, GivesTheRowsOfANewKey) {
  // Key a pauses from 1 to 30 while b goes on; with --key-idle 10 its line
  // at 30 starts a new chain, as a2 would.
  std::string idle_input = "t,k,v\n", renamed_input = "t,k,v\n";
  for (int t = 0; t <= 40; ++t) {
    const bool a = t <= 1 || t >= 30;
    const std::string line = std::to_string(t) + ",b," + std::to_string(t) + "\n";
    idle_input += line;
    renamed_input += line;
    if (a) {
      idle_input += std::to_string(t) + ",a," + std::to_string(t * 2) + "\n";
      renamed_input +=
          std::to_string(t) + (t >= 30 ? ",a2," : ",a,") + std::to_string(t * 2) + "\n";
    }
  }
  const ProgramResult renamed =
      RunProgram(kProgram, {"--chain", "8:1,16:8", "--key", "k", "--threads", "1"}, renamed_input);
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  std::string expected;
  for (const std::string& line : Lines(renamed.out))
    expected += (line.rfind("a2,", 0) == 0 ? "a" + line.substr(2) : line) + "\n";
  const ProgramResult kept =
      RunProgram(kProgram, {"--chain", "8:1,16:8", "--key", "k"}, idle_input);
  EXPECT_NE(kept.out, expected) << "the pause does not show";
  for (const char* threads : {"1", "3"}) {
    for (const char* idle : {"10", "29"}) {
      const ProgramResult result = RunProgram(
          kProgram, {"--chain", "8:1,16:8", "--key", "k", "--threads", threads, "--key-idle", idle},
          idle_input);
      ASSERT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.out, expected) << "threads " << threads << ", idle " << idle;
    }
    // Idle for less than D: kept.
    const ProgramResult longer = RunProgram(
        kProgram, {"--chain", "8:1,16:8", "--key", "k", "--threads", threads, "--key-idle", "30"},
        idle_input);
    EXPECT_EQ(longer.out, kept.out) << "threads " << threads;
  }
}

// The newest time counts from the first line on: here key b lies 98 behind
// key a's one line throughout, so that each of its lines starts anew.
TEST(KeyIdle, CountsTheFirstLinesTime) {
  const ProgramResult renamed =
      RunProgram(kProgram, {"--chain", "4:1", "--key", "k", "--threads", "1"},
                 "t,k,v\n100,a,1\n0,b1,1\n1,b2,2\n2,b3,3\n");
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  std::string expected;
  for (const std::string& line : Lines(renamed.out))
    expected += (line[0] == 'b' ? "b" + line.substr(2) : line) + "\n";
  for (const char* threads : {"1", "2"}) {
    const ProgramResult idle = RunProgram(
        kProgram, {"--chain", "4:1", "--key", "k", "--threads", threads, "--key-idle", "50"},
        "t,k,v\n100,a,1\n0,b,1\n1,b,2\n2,b,3\n");
    ASSERT_EQ(idle.status, 0) << idle.err;
    EXPECT_EQ(idle.out, expected) << "threads " << threads;
  }
}

// --stats-every: a line on standard error while the run waits for input.
TEST(StatsEvery, ReportsWhileTheRunGoesOn) {
  const std::string err = TestDir() + "/err";
  LiveRun run({"--chain", "2:1", "--key", "k", "--stats-every", "0.01", "-"}, err);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.Send("t,k,v\n0,a,1\n"));
  ASSERT_TRUE(run.WaitForLines(2));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (ReadFile(err).find("1 live keys") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    ::usleep(1000);
  EXPECT_EQ(run.Finish(), 0);
  const std::string text = ReadFile(err);
  EXPECT_THAT(text, HasSubstr("lines/s, 1 live keys, 0 chains released, "));
  EXPECT_THAT(text, HasSubstr(" MiB resident"));
  EXPECT_THAT(text, Not(HasSubstr("error")));
}

}  // namespace
}  // namespace tdd::host::testing::live_e2e_test

namespace tdd::host::testing::live_e2e_test {
namespace {

// The options of live runs refuse what they cannot take, as usage errors.
TEST(LiveOptions, RefuseWhatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"--key", "k", "--key-idle", "0"}, "--key-idle must be a number greater than 0"},
      {{"--key", "k", "--key-idle", "inf"}, "--key-idle must be a number greater than 0"},
      {{"--key", "k", "--key-idle", "5x"}, "--key-idle must be a number greater than 0"},
      {{"--key-idle", "5"}, "--key-idle needs --key"},
      {{"--stats-every", "0"}, "--stats-every must be a number of seconds above 0"},
      {{"--stats-every", "1e7"}, "at most 1000000"},
      {{"--append"}, "--append needs -o FILE"},
      {{"--append=yes", "-o", "x.csv"}, "--append takes no value"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--chain", "2:1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult result = RunProgram(kProgram, args, "t,k,v\n0,a,1\n");
    EXPECT_EQ(result.status, 2) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace
}  // namespace tdd::host::testing::live_e2e_test
