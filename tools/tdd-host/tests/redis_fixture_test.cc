// The Redis fixture itself: servers that answer, keep their data over a
// kill -9 with append-only persistence, die with the test process, and a
// cluster whose slot moves with its keys.
#include "redis_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "run_program.h"

namespace tdd::host::testing {
namespace {

using ::testing::HasSubstr;

// GTEST_SKIP returns from the enclosing function, so this has to stand directly in a test body,
// before the first step that needs a server. The caller writes the closing semicolon.
#define SKIP_WITHOUT_REDIS()                                      \
  if (!RedisInstalled())                                          \
  GTEST_SKIP() << "redis-server and redis-cli are not installed " \
                  "(Debian: apt-get install redis-server redis-tools)"

// True once pid is gone or a zombie: a process killed, whoever reaps it.
bool Gone(pid_t pid) {
  // Polls against a steady clock, so a change of the wall time neither shortens nor stretches the
  // 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // No line can be read once the process has been reaped, because its /proc entry goes with it.
    if (!std::getline(stat, text)) return true;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the last ')'
    // is the one to count from. In "42 (redis-server) Z 1" the state letter is two characters
    // after it.
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Takes off line ends only, and only at the end: "v w\n" becomes "v w", with the inner space kept.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(RedisFixture, ServerAnswersAndGoesWithItsDirectory) {
  SKIP_WITHOUT_REDIS();
  std::string dir;
  pid_t pid = -1;
  {
    RedisServer server(TestDir(), {});
    ASSERT_TRUE(server.Start()) << server.error();
    // Copied out because the server is destroyed at the end of this scope, and both checks after
    // it need the values.
    dir = server.dir();
    pid = server.pid();
    EXPECT_EQ(Trim(server.Cli({"SET", "k", "v w"})), "OK");
    EXPECT_EQ(Trim(server.Cli({"GET", "k"})), "v w");
    EXPECT_THAT(server.Cli({"CONFIG", "GET", "bind"}), HasSubstr("127.0.0.1"));
    EXPECT_TRUE(FileExists(dir));
  }
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(FileExists(dir));
}

TEST(RedisFixture, TwoServersTakeTwoPorts) {
  SKIP_WITHOUT_REDIS();
  const std::string dir = TestDir();
  // Both are given the same directory, so the last check shows that each server makes one of its
  // own within the test.
  RedisServer first(dir, {}), second(dir, {});
  ASSERT_TRUE(first.Start()) << first.error();
  ASSERT_TRUE(second.Start()) << second.error();
  EXPECT_NE(first.port(), second.port());
  EXPECT_NE(first.dir(), second.dir());
}

TEST(RedisFixture, AppendOnlyDataOutlivesKillNine) {
  SKIP_WITHOUT_REDIS();
  RedisServerOptions options;
  options.append_only = true;
  RedisServer server(TestDir(), options);
  ASSERT_TRUE(server.Start()) << server.error();
  const int port = server.port();
  // An id made for "*" has the form milliseconds-sequence, so the dash shows that the entry was
  // added.
  ASSERT_THAT(server.Cli({"XADD", "{s:0}:in", "*", "time", "2024-01-01T00:00:00Z"}),
              HasSubstr("-"));
  server.Kill();
  // Shows that nothing listens on the port any more, so the length read after Restart() comes from
  // the new process and its append-only file.
  EXPECT_THAT(server.Cli({"PING"}), HasSubstr("Could not connect"));
  ASSERT_TRUE(server.Restart()) << server.error();
  EXPECT_EQ(server.port(), port);
  EXPECT_EQ(Trim(server.Cli({"XLEN", "{s:0}:in"})), "1");
}

TEST(RedisFixture, PasswordFromTheEnvironmentOfRedisCli) {
  SKIP_WITHOUT_REDIS();
  RedisServerOptions options;
  options.password = "s3cret pass";
  RedisServer server(TestDir(), options);
  ASSERT_TRUE(server.Start()) << server.error();
  EXPECT_EQ(Trim(server.Cli({"PING"})), "PONG");
  // Calls redis-cli directly instead of through Cli(), which would supply the password. Both
  // outputs are searched, so it doesn't matter which one carries the refusal.
  const ProgramResult anonymous =
      RunProgram("/usr/bin/env", {"redis-cli", "-p", std::to_string(server.port()), "PING"}, "",
                 {{"REDISCLI_AUTH", ""}});
  EXPECT_THAT(anonymous.out + anonymous.err, HasSubstr("NOAUTH"));
}

// A server started by a process that is then killed with SIGKILL: the
// kernel ends the server too, so no test leaves one behind.
TEST(RedisFixture, ServerDiesWithTheTestProcess) {
  SKIP_WITHOUT_REDIS();
  const std::string dir = TestDir();
  // Carries the server's process id from the forked owner back to the test.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    // The owner never leaves this block, so the destructor never runs and cannot be what stops the
    // server.
    RedisServer server(dir, {});
    // A failed start is sent as -1, so that the test fails at its check of the id instead of
    // waiting for one.
    const pid_t pid = server.Start() ? server.pid() : -1;
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    // The child must not return from here, or it would go on running the remaining tests as a
    // second copy of the test program.
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t server_pid = -1;
  // The test's own copy of the write end is closed before this; with it open, the read would wait
  // forever if the owner ended without writing.
  ASSERT_EQ(::read(report[0], &server_pid, sizeof server_pid),
            static_cast<ssize_t>(sizeof server_pid));
  ::close(report[0]);
  // Also keeps -1 away from kill(), where it would mean every process the test may signal.
  ASSERT_GT(server_pid, 0);
  EXPECT_EQ(::kill(server_pid, 0), 0);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // waitpid() reaped the owner only. The server was the owner's child, so the test cannot reap it,
  // and Gone() therefore accepts a zombie too.
  EXPECT_TRUE(Gone(server_pid));
}

TEST(RedisFixture, ParsesJsonReplies) {
  struct Case {
    std::string json;
    bool ok;
    std::string first;  // the first string found depth first
  };
  for (const Case& c : std::vector<Case>{
           {R"([["1-0",["a","1","b","x,y"]]])", true, "1-0"},
           {R"("q\"z\\n\n\u00e9")", true, "q\"z\\n\n\xc3\xa9"},
           {R"([])", true, ""},
           {R"(12)", true, "12"},
           {R"(null)", true, "null"},
           {R"([["1-0")", false, ""},
           {R"("open)", false, ""},
           {R"([1,])", false, ""},
       }) {
    JsonReply reply;
    EXPECT_EQ(ParseJsonReply(c.json, &reply), c.ok) << c.json;
    if (!c.ok) continue;
    // Follows the first element down: [["1-0",...]] goes from the outer array to the inner one to
    // "1-0". An empty array ends the walk, and its own text is the empty string.
    const JsonReply* at = &reply;
    while (at->is_array && !at->items.empty()) at = &at->items.front();
    EXPECT_EQ(at->text, c.first) << c.json;
  }
}

TEST(RedisFixture, StreamReadBackWithFieldsInOrder) {
  SKIP_WITHOUT_REDIS();
  RedisServer server(TestDir(), {});
  ASSERT_TRUE(server.Start()) << server.error();
  // The ids are given, not generated, so they can be compared exactly. The comma, the quotes and
  // the empty value below have to survive the JSON that ReadStream() parses.
  server.Cli({"XADD", "s", "1-1", "time", "t1", "value", "a,\"b\""});
  server.Cli({"XADD", "s", "2-0", "time", "t2", "value", ""});
  const std::vector<StreamEntry> entries = ReadStream(server, "s");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "1-1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(entries[0].fields, (Fields{{"time", "t1"}, {"value", "a,\"b\""}}));
  EXPECT_EQ(entries[1].fields, (Fields{{"time", "t2"}, {"value", ""}}));
}

TEST(RedisFixture, ClusterMovesASlotWithItsKeys) {
  SKIP_WITHOUT_REDIS();
  RedisCluster cluster(TestDir(), {});
  ASSERT_TRUE(cluster.Start()) << cluster.error();
  const std::string key = "{s:3}:in";
  // Only the part in braces is hashed, so this key and {s:3}:lease share the slot and have to move
  // together.
  const int slot = cluster.SlotOfKey(key);
  ASSERT_GE(slot, 0);
  const int from = cluster.NodeOfSlot(slot);
  ASSERT_GE(from, 0);
  RedisServer& owner = cluster.node(from);
  owner.Cli({"XADD", key, "*", "time", "t"});
  owner.Cli({"SET", "{s:3}:lease", "w"});
  // The next of the three masters, wrapping around: from 2 it is 0, so it is never the owner
  // itself.
  const int to = (from + 1) % 3;
  int between = 0;
  ASSERT_TRUE(cluster.MigrateSlot(slot, to, [&] { ++between; })) << cluster.error();
  // The slot holds two keys, and the callback runs after each one is moved.
  EXPECT_EQ(between, 2);
  EXPECT_EQ(cluster.NodeOfSlot(slot), to);
  EXPECT_EQ(Trim(cluster.node(to).Cli({"XLEN", key})), "1");
  // The old master no longer serves the slot, so it redirects instead of answering with a length.
  EXPECT_THAT(owner.Cli({"XLEN", key}), HasSubstr("MOVED"));
  // redis-cli -c follows the redirection from any node.
  EXPECT_EQ(Trim(cluster.node(from).Cli({"-c", "GET", "{s:3}:lease"})), "w");
}

}  // namespace
}  // namespace tdd::host::testing
