// End-to-end: tdd-host on Redis streams. Every partition's output stream
// holds exactly the rows that the file mode gives for that partition's
// lines, whatever happens meanwhile: workers that share, join, are killed
// or paused past their lease, a server killed under them, a slot migrated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_files.h"
#include "redis_fixture.h"
#include "run_program.h"

namespace tdd::host::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kProgram = TDD_HOST_PROGRAM;
// Far longer than any run here takes: a causal wait, never a measure.
constexpr auto kPatience = std::chrono::seconds(120);
// The lease through the worker's seam: short, so that takeovers come fast.
constexpr int kLeaseMs = 1000;

using Rows = std::vector<std::vector<std::string>>;

std::uint64_t Fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// The cells of a CSV line; a quoted cell may hold commas and doubled quotes.
std::vector<std::string> CsvCells(const std::string& line) {
  std::vector<std::string> cells(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      cells.back().push_back('"');
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      cells.emplace_back();
    } else {
      cells.back().push_back(c);
    }
  }
  return cells;
}

Rows CsvRows(const std::string& text) {
  Rows rows;
  for (const std::string& line : Lines(text)) rows.push_back(CsvCells(line));
  return rows;
}

// A keyed input: time, station, two values with gaps; times go up by one
// every four lines, so every key's times rise.
std::string Readings(int lines, int keys, int first_time = 0, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string csv;
  for (int i = 0; i < lines; ++i) {
    csv += std::to_string(first_time + i / 4) + ",s" +
           std::to_string(random() % static_cast<unsigned>(keys)) + ",";
    if (random() % 10 != 0) csv += std::to_string(static_cast<int>(random() % 4000) - 2000) + ".5";
    csv += ",";
    if (random() % 7 != 0) csv += std::to_string(random() % 100000);
    csv += "\n";
  }
  return csv;
}
const std::string kHeader = "time,station,temperature,pressure\n";

// Readings with calendar times (an hour every four lines, in one month)
// and keys that CSV must quote: a comma, a doubled quote, a space.
std::string CalendarReadings(int lines, int keys) {
  std::string csv;
  char time[32];
  for (const std::string& line : Lines(Readings(lines, keys))) {
    const std::size_t comma = line.find(','), key_end = line.find(',', comma + 1);
    const int hours = std::stoi(line.substr(0, comma));
    std::snprintf(time, sizeof time, "2024-03-%02dT%02d:00:00Z", 1 + hours / 24, hours % 24);
    const int key = std::stoi(line.substr(comma + 2, key_end - comma - 2));
    const std::string name = key % 3 == 0   ? "\"st " + std::to_string(key) + ", north\""
                             : key % 3 == 1 ? "\"q\"\"" + std::to_string(key) + "\""
                                            : "s" + std::to_string(key);
    csv += time + ("," + name) + line.substr(key_end) + "\n";
  }
  return csv;
}

// The lines of body (no header) whose key goes to partition p of count.
std::vector<std::string> ByPartition(const std::string& body, int count) {
  std::vector<std::string> parts(static_cast<std::size_t>(count), kHeader);
  for (const std::string& line : Lines(body)) {
    const std::string key = CsvCells(line)[1];
    parts[Fnv1a64(key) % static_cast<std::uint64_t>(count)] += line + "\n";
  }
  return parts;
}

// One standalone server or a 3-master cluster, as the worker sees it.
class Redis {
 public:
  explicit Redis(bool cluster, RedisServerOptions options = {}) {
    if (cluster) {
      cluster_ = std::make_unique<RedisCluster>(TestDir(), options);
    } else {
      server_ = std::make_unique<RedisServer>(TestDir(), options);
    }
  }
  bool Start() { return cluster_ ? cluster_->Start() : server_->Start(); }
  std::string error() const { return cluster_ ? cluster_->error() : server_->error(); }
  std::string addresses() const { return cluster_ ? cluster_->addresses() : server_->address(); }
  RedisServer& server() { return *server_; }
  RedisCluster& cluster() { return *cluster_; }
  // The node that serves key.
  RedisServer& For(const std::string& key) {
    if (!cluster_) return *server_;
    return cluster_->node(std::max(0, cluster_->NodeOfSlot(cluster_->SlotOfKey(key))));
  }
  std::string Cli(const std::string& key, std::vector<std::string> args) {
    return For(key).Cli(args);
  }
  long Length(const std::string& key) {
    const std::string reply = For(key).Cli({"XLEN", key});
    return reply.empty() || !std::isdigit(static_cast<unsigned char>(reply[0])) ? -1
                                                                                : std::stol(reply);
  }

 private:
  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisCluster> cluster_;
};

std::string In(const std::string& stream, int p) {
  return "{" + stream + ":" + std::to_string(p) + "}:in";
}
std::string Out(const std::string& stream, int p) {
  return "{" + stream + ":" + std::to_string(p) + "}:out";
}
std::string Bad(const std::string& stream, int p) {
  return "{" + stream + ":" + std::to_string(p) + "}:bad";
}

// The output stream of a partition as CSV rows: the field names of its
// entries first (or none when it is empty), then their values.
Rows OutputRows(Redis& redis, const std::string& key) {
  Rows rows;
  for (const StreamEntry& entry : ReadStream(redis.For(key), key)) {
    std::vector<std::string> names, values;
    for (const auto& [name, value] : entry.fields) {
      names.push_back(name);
      values.push_back(value);
    }
    if (rows.empty()) rows.push_back(names);
    EXPECT_EQ(names, rows.front()) << "an entry of " << key << " with other fields";
    rows.push_back(values);
  }
  return rows;
}

// The file mode's rows over the lines of one partition; none but the
// header when it had no lines.
Rows FileRows(const std::string& input, const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--key", "station"};
  args.insert(args.end(), options.begin(), options.end());
  const ProgramResult file = RunProgram(kProgram, args, input);
  EXPECT_EQ(file.status, 0) << file.err;
  Rows rows = CsvRows(file.out);
  if (rows.size() == 1) rows.clear();
  return rows;
}

// Every partition's output is the file mode's rows of its lines.
void ExpectExact(Redis& redis, const std::string& stream, const std::string& body, int count,
                 const std::vector<std::string>& options) {
  const std::vector<std::string> parts = ByPartition(body, count);
  std::size_t rows = 0;
  for (int p = 0; p < count; ++p) {
    SCOPED_TRACE("partition " + std::to_string(p));
    const Rows expected = FileRows(parts[static_cast<std::size_t>(p)], options);
    const Rows got = OutputRows(redis, Out(stream, p));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "the rows differ";
    rows += got.size();
  }
  EXPECT_GT(rows, 0u) << "no partition has rows: the comparison shows nothing";
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RedisE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TDD_HOST_WITH_REDIS) GTEST_SKIP() << "this tdd-host is built without the Redis client";
    if (!RedisInstalled()) {
      GTEST_SKIP() << "redis-server and redis-cli are not installed (Debian: apt-get install "
                      "redis-server redis-tools)";
    }
    dir_ = TestDir();
  }

  // Publishes body under the header; the producer's exit status.
  void Publish(Redis& redis, const std::string& stream, int count, const std::string& body,
               const std::map<std::string, std::string>& env = {}) {
    const std::string path = dir_ + "/publish-" + std::to_string(++published_) + ".csv";
    WriteFile(path, kHeader + body);
    const ProgramResult result =
        RunProgram(kProgram,
                   {"--publish", "--redis", redis.addresses(), "--stream", stream, "--partitions",
                    std::to_string(count), "--key", "station", path},
                   "", env);
    ASSERT_EQ(result.status, 0) << result.err;
  }

  // Ends a worker with SIGTERM: it commits, gives its partitions back and
  // ends with 128 + SIGTERM.
  void Stop(const std::vector<ChildProcess*>& workers) {
    for (ChildProcess* worker : workers) worker->Signal(SIGTERM);
    for (ChildProcess* worker : workers) EXPECT_EQ(Finish(*worker), 128 + SIGTERM);
  }

  std::vector<std::string> WorkerArgs(Redis& redis, const std::string& stream, int count,
                                      const std::vector<std::string>& options) {
    return Join({kProgram, "--key", "station", "--redis", redis.addresses(), "--stream", stream,
                 "--partitions", std::to_string(count), "--lease-ms", std::to_string(kLeaseMs)},
                options);
  }

  std::unique_ptr<ChildProcess> Worker(Redis& redis, const std::string& stream, int count,
                                       const std::vector<std::string>& options,
                                       const std::map<std::string, std::string>& env = {}) {
    const std::string name = dir_ + "/worker-" + std::to_string(++workers_);
    return std::make_unique<ChildProcess>(WorkerArgs(redis, stream, count, options), name + ".out",
                                          name + ".err", env);
  }
  std::string WorkerErr(int n) const {
    return ReadFile(dir_ + "/worker-" + std::to_string(n) + ".err");
  }

  // Waits for a worker run with --idle-exit to end; its exit status.
  int Finish(ChildProcess& worker) {
    const std::optional<int> status = worker.Wait(kPatience);
    EXPECT_TRUE(status.has_value()) << "the worker did not end";
    return status.value_or(-1);
  }

  long TotalOutput(Redis& redis, const std::string& stream, int count) {
    long total = 0;
    for (int p = 0; p < count; ++p) total += std::max(0L, redis.Length(Out(stream, p)));
    return total;
  }

  std::string dir_;
  int published_ = 0;
  int workers_ = 0;
};

const std::vector<std::string> kChainOptions = {"--chain", "24:1,168:24"};

struct ModeCase {
  const char* name;
  std::vector<std::string> options;
  bool cluster = false;
  bool calendar = false;  // CalendarReadings rather than Readings
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class RedisModes : public RedisE2e, public ::testing::WithParamInterface<ModeCase> {};

// The rows of a partition are the file mode's rows of its lines, for a
// table of chains and options.
TEST_P(RedisModes, GiveTheRowsOfTheFileMode) {
  Redis redis(GetParam().cluster);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 4;
  const std::string body = GetParam().calendar ? CalendarReadings(2800, 12) : Readings(3000, 12);
  Publish(redis, "m", count, body);
  std::unique_ptr<ChildProcess> worker =
      Worker(redis, "m", count, Join(GetParam().options, {"--idle-exit", "1"}));
  ASSERT_EQ(Finish(*worker), 0) << WorkerErr(1);
  ExpectExact(redis, "m", body, count, GetParam().options);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RedisModes,
    ::testing::Values(
        ModeCase{"Hourly", {"--chain", "24:1,168:24"}},
        ModeCase{"Items", {"--chain", "4:1,12:4", "--emit", "items"}},
        ModeCase{"MaxWithPrecision", {"--chain", "6:1", "--agg", "max", "--precision", "2"}},
        ModeCase{"MedianItems", {"--chain", "8:1,16:8", "--agg", "median", "--emit", "items"}},
        ModeCase{"Std", {"--chain", "3:1", "--agg", "std"}},
        ModeCase{"HourlyOnACluster", {"--chain", "24:1,168:24"}, true},
        ModeCase{"CalendarTimesQuotedKeys", {"--chain", "24:1,168:24"}, false, true},
        ModeCase{"CalendarItemsInMinutes",
                 {"--chain", "180:60,720:180", "--emit", "items", "--unit", "min"},
                 false,
                 true},
        ModeCase{"ItemsInArrivalOrderOnACluster",
                 {"--chain", "4:1,12:4", "--emit", "items", "--order", "arrival"},
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// The worker that holds partition p's lease, or "" when none does.
std::string Owner(Redis& redis, const std::string& stream, int p) {
  const std::string key = "{" + stream + ":" + std::to_string(p) + "}:lease";
  std::string owner = redis.Cli(key, {"GET", key});
  while (!owner.empty() && owner.back() == '\n') owner.pop_back();
  return owner;
}

// How many partitions each live owner holds.
std::map<std::string, int> Shares(Redis& redis, const std::string& stream, int count) {
  std::map<std::string, int> shares;
  for (int p = 0; p < count; ++p) {
    const std::string owner = Owner(redis, stream, p);
    if (!owner.empty()) ++shares[owner];
  }
  return shares;
}

// The number of rows that the file mode gives for body, over all partitions.
std::size_t ExpectedRows(const std::string& body, int count,
                         const std::vector<std::string>& options) {
  std::size_t rows = 0;
  for (const std::string& part : ByPartition(body, count)) {
    const Rows file = FileRows(part, options);
    if (!file.empty()) rows += file.size() - 1;
  }
  return rows;
}

// Two workers split 16 partitions 8 and 8, and a third that joins gets its
// share while none holds more than ceil(16 / 3); the output stays exact.
TEST_F(RedisE2e, WorkersShareThePartitions) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 16;
  std::string body = Readings(8000, 64);
  Publish(redis, "share", count, body);
  std::unique_ptr<ChildProcess> first = Worker(redis, "share", count, kChainOptions);
  std::unique_ptr<ChildProcess> second = Worker(redis, "share", count, kChainOptions);
  auto split = [&](std::vector<int> wanted) {
    std::vector<int> held;
    for (const auto& [owner, share] : Shares(redis, "share", count)) held.push_back(share);
    std::sort(held.begin(), held.end());
    return held == wanted;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return split({8, 8});
      },
      kPatience))
      << "two workers did not split 8 and 8";
  const std::map<std::string, int> two = Shares(redis, "share", count);

  std::unique_ptr<ChildProcess> third = Worker(redis, "share", count, kChainOptions);
  const std::string more = Readings(4000, 64, 2000, 8);
  Publish(redis, "share", count, more);
  body += more;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::map<std::string, int> three = Shares(redis, "share", count);
        int held = 0, largest = 0;
        for (const auto& [owner, share] : three) {
          held += share;
          largest = std::max(largest, share);
        }
        return three.size() == 3 && held == count && largest <= 6;
      },
      kPatience))
      << "the third worker did not get its share";
  for (const auto& [owner, share] : Shares(redis, "share", count)) {
    if (two.count(owner) == 0) {
      EXPECT_GE(share, 4) << "the third worker's share";
    }
  }
  const std::size_t rows = ExpectedRows(body, count, kChainOptions);
  ASSERT_TRUE(WaitUntil(
      [&] { return TotalOutput(redis, "share", count) >= static_cast<long>(rows); }, kPatience));
  Stop({first.get(), second.get(), third.get()});
  ExpectExact(redis, "share", body, count, kChainOptions);
}

// Workers killed with SIGKILL mid-run, again and again, and one more that
// takes over: every row once, in order. The last worker's --idle-exit does
// not end it while a dead worker's lease still holds a partition.
TEST_F(RedisE2e, KillNineOfWorkersLosesAndRepeatsNothing) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 4;
  std::string body;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const long before = TotalOutput(redis, "kill", count);
    const std::string chunk = Readings(40000, 40, round * 10000, 20 + round);
    Publish(redis, "kill", count, chunk);
    body += chunk;
    std::unique_ptr<ChildProcess> worker = Worker(redis, "kill", count, kChainOptions);
    ASSERT_TRUE(WaitUntil([&] { return TotalOutput(redis, "kill", count) > before; }, kPatience));
    worker->Kill();
  }
  std::unique_ptr<ChildProcess> last =
      Worker(redis, "kill", count, Join(kChainOptions, {"--idle-exit", "1"}));
  ASSERT_EQ(Finish(*last), 0) << WorkerErr(workers_);
  ExpectExact(redis, "kill", body, count, kChainOptions);
}

// A worker stopped with SIGSTOP past its lease, while another takes its
// partitions over, then continued: what it had not committed is never
// written, and the output stays exact.
TEST_F(RedisE2e, APausedWorkerPastItsLeaseWritesNothing) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 4;
  std::string body = Readings(20000, 40);
  Publish(redis, "pause", count, body);
  std::unique_ptr<ChildProcess> paused = Worker(redis, "pause", count, kChainOptions);
  ASSERT_TRUE(WaitUntil([&] { return TotalOutput(redis, "pause", count) > 0; }, kPatience));
  const std::string more = Readings(60000, 40, 5000, 9);
  Publish(redis, "pause", count, more);
  body += more;
  const long at_pause = TotalOutput(redis, "pause", count);
  paused->Signal(SIGSTOP);
  const std::map<std::string, int> before = Shares(redis, "pause", count);
  std::unique_ptr<ChildProcess> other = Worker(redis, "pause", count, kChainOptions);
  // Every partition under a new owner: the paused worker's lease lapsed.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::map<std::string, int> now = Shares(redis, "pause", count);
        return now.size() == 1 && before.count(now.begin()->first) == 0 &&
               now.begin()->second == count;
      },
      kPatience));
  ASSERT_TRUE(WaitUntil([&] { return TotalOutput(redis, "pause", count) > at_pause; }, kPatience));
  paused->Signal(SIGCONT);
  const std::string last = Readings(8000, 40, 25000, 10);
  Publish(redis, "pause", count, last);
  body += last;
  const std::size_t rows = ExpectedRows(body, count, kChainOptions);
  ASSERT_TRUE(WaitUntil(
      [&] { return TotalOutput(redis, "pause", count) >= static_cast<long>(rows); }, kPatience));
  Stop({paused.get(), other.get()});
  ExpectExact(redis, "pause", body, count, kChainOptions);
  // The continued worker met the fence, rather than never trying to write.
  EXPECT_THAT(WorkerErr(1), HasSubstr("the lease lapsed"));
}

// The server killed with SIGKILL under a working worker and started again
// from its append-only file: the worker retries, and the output is exact.
TEST_F(RedisE2e, ServerKilledAndRestartedUnderAWorker) {
  RedisServerOptions options;
  options.append_only = true;
  Redis redis(false, options);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 4;
  std::string body = Readings(60000, 40);
  Publish(redis, "restart", count, body);
  std::unique_ptr<ChildProcess> worker = Worker(redis, "restart", count, kChainOptions);
  ASSERT_TRUE(WaitUntil([&] { return TotalOutput(redis, "restart", count) > 0; }, kPatience));
  redis.server().Kill();
  ASSERT_TRUE(redis.server().Restart()) << redis.server().error();
  const std::string more = Readings(8000, 40, 20000, 11);
  Publish(redis, "restart", count, more);
  body += more;
  const std::size_t rows = ExpectedRows(body, count, kChainOptions);
  ASSERT_TRUE(WaitUntil(
      [&] { return TotalOutput(redis, "restart", count) >= static_cast<long>(rows); }, kPatience))
      << WorkerErr(1);
  Stop({worker.get()});
  ExpectExact(redis, "restart", body, count, kChainOptions);
}

// The server killed with SIGKILL while the producer publishes, and started
// again from its append-only file: the producer sends again what was lost
// and nothing twice, so the input holds every line once.
TEST_F(RedisE2e, ServerKilledAndRestartedUnderTheProducer) {
  RedisServerOptions options;
  options.append_only = true;
  Redis redis(false, options);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 4;
  const std::string body = Readings(100000, 40);
  WriteFile(dir_ + "/big.csv", kHeader + body);
  ChildProcess producer(
      {kProgram, "--publish", "--redis", redis.addresses(), "--stream", "pub", "--partitions",
       std::to_string(count), "--key", "station", dir_ + "/big.csv"},
      dir_ + "/producer.out", dir_ + "/producer.err");
  ASSERT_TRUE(WaitUntil([&] { return redis.Length(In("pub", 0)) > 0; }, kPatience));
  redis.server().Kill();
  ASSERT_TRUE(redis.server().Restart()) << redis.server().error();
  const std::optional<int> published = producer.Wait(kPatience);
  ASSERT_TRUE(published.has_value()) << "the producer did not end";
  ASSERT_EQ(*published, 0) << ReadFile(dir_ + "/producer.err");
  const std::vector<std::string> parts = ByPartition(body, count);
  long lengths = 0;
  for (int p = 0; p < count; ++p) {
    const long lines = static_cast<long>(Lines(parts[static_cast<std::size_t>(p)]).size()) - 1;
    EXPECT_EQ(redis.Length(In("pub", p)), lines) << "partition " << p;
    lengths += redis.Length(In("pub", p));
  }
  EXPECT_EQ(lengths, 100000);
  std::unique_ptr<ChildProcess> worker =
      Worker(redis, "pub", count, Join(kChainOptions, {"--idle-exit", "1"}));
  ASSERT_EQ(Finish(*worker), 0) << WorkerErr(1);
  ExpectExact(redis, "pub", body, count, kChainOptions);
}

// A partition's slot moved to another master while a worker works it and
// the producer writes to it: MOVED and ASK are followed, the output exact.
TEST_F(RedisE2e, SlotMigratedDuringARun) {
  Redis redis(true);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 3;
  std::string body = Readings(60000, 30);
  Publish(redis, "move", count, body);
  std::unique_ptr<ChildProcess> worker = Worker(redis, "move", count, kChainOptions);
  ASSERT_TRUE(WaitUntil([&] { return TotalOutput(redis, "move", count) > 0; }, kPatience));
  RedisCluster& cluster = redis.cluster();
  const int slot = cluster.SlotOfKey(In("move", 0));
  const int to = (cluster.NodeOfSlot(slot) + 1) % 3;
  int chunk = 0;
  ASSERT_TRUE(cluster.MigrateSlot(slot, to, [&] {
    // Between two keys' moves, while the slot is half on each node.
    const std::string more = Readings(2000, 30, 20000 + 1000 * chunk, 30 + chunk);
    ++chunk;
    Publish(redis, "move", count, more);
    body += more;
  })) << cluster.error();
  EXPECT_EQ(cluster.NodeOfSlot(slot), to);
  const std::string last = Readings(4000, 30, 40000, 12);
  Publish(redis, "move", count, last);
  body += last;
  const std::size_t rows = ExpectedRows(body, count, kChainOptions);
  ASSERT_TRUE(WaitUntil(
      [&] { return TotalOutput(redis, "move", count) >= static_cast<long>(rows); }, kPatience))
      << WorkerErr(1);
  Stop({worker.get()});
  ExpectExact(redis, "move", body, count, kChainOptions);
}

// A partition's key: the first key sN that goes to partition p of count.
std::string KeyOf(int p, int count, int skip = 0) {
  for (int n = 0;; ++n) {
    const std::string key = "s" + std::to_string(n);
    if (Fnv1a64(key) % static_cast<std::uint64_t>(count) == static_cast<std::uint64_t>(p) &&
        skip-- == 0)
      return key;
  }
}

// Entries that cannot be read go to the partition's :bad stream with the
// error; the worker goes on with the entries after them.
TEST_F(RedisE2e, BadEntriesGoToTheBadStream) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 2;
  std::string body = Readings(2000, 10);
  Publish(redis, "bad", count, body);
  const std::string key = KeyOf(0, count), other = KeyOf(1, count);
  struct BadEntry {
    const char* name;
    std::vector<std::string> fields;
  };
  const std::vector<BadEntry> bad = {
      {"missing field", {"time", "900", "station", key, "temperature", "1"}},
      {"bad number", {"time", "900", "station", key, "temperature", "warm", "pressure", "1"}},
      {"bad time", {"time", "noon", "station", key, "temperature", "1", "pressure", "1"}},
      {"time going back", {"time", "1", "station", key, "temperature", "1", "pressure", "1"}},
      {"wrong partition", {"time", "900", "station", other, "temperature", "1", "pressure", "1"}},
  };
  for (const BadEntry& entry : bad) {
    std::vector<std::string> command = {"XADD", In("bad", 0), "*"};
    command.insert(command.end(), entry.fields.begin(), entry.fields.end());
    ASSERT_THAT(redis.Cli(In("bad", 0), command), Not(HasSubstr("ERR"))) << entry.name;
  }
  const std::string more = Readings(2000, 10, 1000, 13);
  Publish(redis, "bad", count, more);
  body += more;
  std::unique_ptr<ChildProcess> worker =
      Worker(redis, "bad", count, Join(kChainOptions, {"--idle-exit", "1"}));
  ASSERT_EQ(Finish(*worker), 0) << WorkerErr(1);
  ExpectExact(redis, "bad", body, count, kChainOptions);
  const std::vector<StreamEntry> rejected = ReadStream(redis.For(Bad("bad", 0)), Bad("bad", 0));
  ASSERT_EQ(rejected.size(), bad.size());
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].name);
    std::map<std::string, std::string> fields(rejected[i].fields.begin(), rejected[i].fields.end());
    EXPECT_THAT(fields["error"], Not(""));
    EXPECT_EQ(fields["station"], bad[i].fields[3]);
  }
  EXPECT_EQ(redis.Length(Bad("bad", 1)), 0);
  EXPECT_THAT(WorkerErr(1), HasSubstr("to the bad stream"));
}

// With --idle-exit and nothing to read, the worker ends at once with 0.
TEST_F(RedisE2e, IdleExitEndsAWorkerWithNothingToRead) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  std::unique_ptr<ChildProcess> worker =
      Worker(redis, "idle", 4, Join(kChainOptions, {"--idle-exit", "1"}));
  EXPECT_EQ(Finish(*worker), 0) << WorkerErr(1);
  EXPECT_EQ(TotalOutput(redis, "idle", 4), 0);
}

// --trim removes the input that the committed position has passed, and a
// later worker does not read it again.
TEST_F(RedisE2e, TrimRemovesConsumedInput) {
  Redis redis(false);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const int count = 2;
  std::string body = Readings(6000, 10);
  Publish(redis, "trim", count, body);
  const std::vector<std::string> parts = ByPartition(body, count);
  std::unique_ptr<ChildProcess> worker =
      Worker(redis, "trim", count, Join(kChainOptions, {"--idle-exit", "1", "--trim"}));
  ASSERT_EQ(Finish(*worker), 0) << WorkerErr(1);
  for (int p = 0; p < count; ++p) {
    EXPECT_LT(redis.Length(In("trim", p)),
              static_cast<long>(Lines(parts[static_cast<std::size_t>(p)]).size() - 1) / 2);
  }
  const std::string more = Readings(2000, 10, 5000, 14);
  Publish(redis, "trim", count, more);
  body += more;
  std::unique_ptr<ChildProcess> again =
      Worker(redis, "trim", count, Join(kChainOptions, {"--idle-exit", "1", "--trim"}));
  ASSERT_EQ(Finish(*again), 0) << WorkerErr(2);
  ExpectExact(redis, "trim", body, count, kChainOptions);
}

// A password from the environment or from a file opens a server that
// requires one, and neither the producer nor the worker prints it.
TEST_F(RedisE2e, PasswordIsTakenAndNeverPrinted) {
  RedisServerOptions options;
  options.password = "pw-7f3a9c-secret";
  Redis redis(false, options);
  ASSERT_TRUE(redis.Start()) << redis.error();
  const std::string file = dir_ + "/password";
  WriteFile(file, options.password + "\n");
  SetMode(file, 0600);
  struct Way {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> options;
  };
  int n = 0;
  for (const Way& way : std::vector<Way>{
           {"environment", {{"TDD_REDIS_PASSWORD", options.password}}, {}},
           {"file", {{"TDD_REDIS_PASSWORD", ""}}, {"--redis-password-file", file}},
       }) {
    SCOPED_TRACE(way.name);
    const std::string stream = "pw" + std::to_string(n);
    const int count = 2;
    const std::string body = Readings(2000, 10);
    const std::string path = dir_ + "/" + stream + ".csv";
    WriteFile(path, kHeader + body);
    const ProgramResult published =
        RunProgram(kProgram,
                   Join({"--publish", "--redis", redis.addresses(), "--stream", stream,
                         "--partitions", "2", "--key", "station", "--stats", path},
                        way.options),
                   "", way.env);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_THAT(published.out + published.err, Not(HasSubstr(options.password)));
    std::unique_ptr<ChildProcess> worker =
        Worker(redis, stream, count,
               Join(Join(kChainOptions, {"--idle-exit", "1", "--stats"}), way.options), way.env);
    ASSERT_EQ(Finish(*worker), 0) << WorkerErr(workers_);
    ExpectExact(redis, stream, body, count, kChainOptions);
    const std::string printed =
        WorkerErr(workers_) + ReadFile(dir_ + "/worker-" + std::to_string(workers_) + ".out");
    EXPECT_THAT(printed, Not(HasSubstr(options.password)));
    ++n;
  }

  // Without it the server refuses, and the message does not hold it either.
  const ProgramResult refused =
      RunProgram(kProgram,
                 {"--publish", "--redis", redis.addresses(), "--stream", "pw", "--partitions", "2",
                  "--key", "station", dir_ + "/pw0.csv"},
                 "", {{"TDD_REDIS_PASSWORD", ""}});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.out + refused.err, Not(HasSubstr(options.password)));
}

// A tdd-host built without the Redis client refuses --redis and says what
// to install.
TEST(RedisMissing, RefusesRedisAndNamesThePackage) {
  if (TDD_HOST_WITH_REDIS) GTEST_SKIP() << "this tdd-host is built with the Redis client";
  const std::string dir = TestDir();
  WriteFile(dir + "/in.csv", kHeader + "0,s1,1,2\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--publish", "--key", "station", dir + "/in.csv"},
           {"--chain", "2:1", "--key", "station"},
       }) {
    const ProgramResult refused = RunProgram(
        kProgram, Join(args, {"--redis", "127.0.0.1:1", "--stream", "s", "--partitions", "2"}));
    EXPECT_NE(refused.status, 0);
    EXPECT_THAT(refused.err, HasSubstr("libhiredis-dev"));
  }
}

}  // namespace
}  // namespace tdd::host::testing
