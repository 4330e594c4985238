// Redis servers of a test's own: one standalone server or a 3-master
// cluster on free loopback ports, in directories of their own, stopped and
// removed when the fixture goes and killed by the kernel when the test
// process dies; commands sent through redis-cli.
#ifndef TDD_HOST_TESTS_REDIS_FIXTURE_H_
#define TDD_HOST_TESTS_REDIS_FIXTURE_H_

#include <sys/types.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tdd::host::testing {

// A program run in the background with its standard input from /dev/null
// and its output in files; the kernel kills it when the test process dies,
// and the destructor kills it when it still runs.
class ChildProcess {
 public:
  // env changes the environment: an empty value removes a variable.
  ChildProcess(std::vector<std::string> args, const std::string& out_path,
               const std::string& err_path, const std::map<std::string, std::string>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0 || status_.has_value(); }
  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Its exit status once it ended within timeout (128 + the signal when a
  // signal ended it); nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }
  // SIGKILL, and reaped.
  void Kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls done until it holds or timeout passes; answers its last value.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));

// True when redis-server and redis-cli are on PATH; tests skip without them.
bool RedisInstalled();

struct RedisServerOptions {
  bool append_only = false;  // appendfsync always, so kill -9 loses no reply
  bool cluster = false;
  std::string password;  // requirepass; redis-cli gets it from its environment
};

// One redis-server bound to 127.0.0.1. Start() picks a random high port and
// tries another when that one is taken; the server answers PING and reports
// its own process id before Start() returns true.
class RedisServer {
 public:
  RedisServer(std::string dir, RedisServerOptions options);
  ~RedisServer();  // SIGTERM, then SIGKILL; removes its directory
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  bool Start();
  // SIGKILL, and the process reaped: nothing of it answers any more.
  void Kill();
  // Starts again on the same port and directory (with append-only
  // persistence its data comes back); true once it answers.
  bool Restart();
  void Stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }
  const std::string& error() const { return error_; }
  const RedisServerOptions& options() const { return options_; }

  // redis-cli against this server with args; answers its standard output
  // (raw replies, one element a line). An error reply is there as its text.
  std::string Cli(const std::vector<std::string>& args) const;
  // The same with --json: the reply's structure kept.
  std::string CliJson(const std::vector<std::string>& args) const;

 private:
  enum class Launch { kReady, kPortTaken, kFailed };
  Launch LaunchOnPort();
  bool AnswersAsOurs() const;

  std::string dir_;
  RedisServerOptions options_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// A reply of redis-cli --json: a string (numbers and null as their text)
// or an array of replies.
struct JsonReply {
  std::string text;
  std::vector<JsonReply> items;
  bool is_array = false;
};
// Parses redis-cli's --json output; false when it is not well formed.
bool ParseJsonReply(const std::string& json, JsonReply* reply);

// An entry of a stream: its id and its fields and values in order.
struct StreamEntry {
  std::string id;
  std::vector<std::pair<std::string, std::string>> fields;
};
// XRANGE key - + read back through the given server.
std::vector<StreamEntry> ReadStream(const RedisServer& server, const std::string& key);

// Three masters with every slot assigned and cluster_state:ok everywhere.
class RedisCluster {
 public:
  RedisCluster(const std::string& dir, RedisServerOptions options);
  RedisCluster(const RedisCluster&) = delete;
  RedisCluster& operator=(const RedisCluster&) = delete;

  bool Start();
  const std::string& error() const { return error_; }
  RedisServer& node(int i) { return *nodes_[i]; }
  // "127.0.0.1:A,127.0.0.1:B,127.0.0.1:C"
  std::string addresses() const;

  int SlotOfKey(const std::string& key) const;
  // The index of the master that serves slot; -1 when none does.
  int NodeOfSlot(int slot) const;
  // Moves slot from its master to node to with IMPORTING/MIGRATING, MIGRATE
  // of its keys one at a time (between_keys runs after each, so that
  // clients meet ASK redirections) and SETSLOT NODE on every master.
  bool MigrateSlot(int slot, int to, const std::function<void()>& between_keys = {});
  // True once every node reports cluster_state:ok and agrees on slot's master.
  bool WaitUntilAgreed(int slot);

 private:
  std::string NodeId(int i) const;
  int NodeOfSlotSeenBy(int viewer, int slot) const;

  std::array<std::unique_ptr<RedisServer>, 3> nodes_;
  std::string error_;
};

}  // namespace tdd::host::testing

#endif  // TDD_HOST_TESTS_REDIS_FIXTURE_H_
