/*
 * Runs real redis-server processes for tests and drives them through redis-cli. A child-process
 * wrapper forks, signals and reaps a program; the server class launches redis-server through it
 * and probes the port until the process that answers is its own child; the cluster class joins
 * three such servers and moves slots between them. Commands run redis-cli once per call and hand
 * back its printed text, which the helpers here compare, split or parse as JSON. A server's port
 * is picked by Start and kept afterwards, so Start comes before Restart and before any command.
 */
#include "redis_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tdd::host::testing {
namespace {

// Far longer than a server on a loaded machine takes to start or agree:
// every wait below ends as soon as its condition holds.
constexpr auto kPatience = std::chrono::seconds(30);
// The pause between checks in ChildProcess::Wait and in the launch loop, so the end of a child is
// noticed about 10 ms late at worst on an idle machine.
constexpr auto kPoll = std::chrono::milliseconds(10);

// The path of the program name found on PATH; empty when none is.
std::string OnPath(const std::string& name) {
  // An unset PATH is treated as an empty one, which gives no directories and so an empty answer.
  // Empty entries within PATH are skipped.
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  }
  return {};
}

// The first of the ports that the kernel hands out to outgoing connections.
int EphemeralPortsFrom() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // Stands when the file cannot be opened, because the read then leaves the value alone.
  int first = 32768;
  range >> first;
  return first;
}

// A file that cannot be opened reads as an empty string.
std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Runs a program found on PATH with args and extra environment entries;
// answers its standard output (standard error joins it).
std::string Capture(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (spawned == 0) {
    char buffer[65536];
    // A read of 0 is end of file, which comes only when no write end is left open; that is why the
    // parent has closed its own copy by now. Reading to the end before waitpid matters too: a
    // child with more output than the pipe holds would block on writing and never exit.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(got));
    }
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return text;
}

// redis-cli reads the password from this variable. Given with -a instead, it would print a warning
// on standard error, which Capture mixes into the reply.
std::vector<std::string> AuthEnv(const RedisServerOptions& options) {
  if (options.password.empty()) return {};
  return {"REDISCLI_AUTH=" + options.password};
}

// Removes line ends only, so that a reply such as "OK\n" can be compared with "OK"; other trailing
// spaces stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A recursive descent over one reply: an array fills items, while strings and bare words fill
// text. Each step leaves at_ just past what it has read, and a false result anywhere ends the
// whole parse.
class JsonParser {
 public:
  explicit JsonParser(const std::string& text) : text_(text) {}
  // True only when nothing but white space follows the value: "[1]\n" passes, "[1] x" does not.
  bool Parse(JsonReply* reply) {
    if (!Value(reply)) return false;
    SkipSpace();
    return at_ == text_.size();
  }

 private:
  void SkipSpace() {
    while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) ++at_;
  }
  bool Value(JsonReply* reply) {
    SkipSpace();
    if (at_ >= text_.size()) return false;
    if (text_[at_] == '[') {
      ++at_;
      reply->is_array = true;
      SkipSpace();
      // The empty array is settled here because the loop below expects a value after every bracket
      // or comma.
      if (at_ < text_.size() && text_[at_] == ']') return ++at_, true;
      for (;;) {
        // The element is added first and filled in place. The pointer to it stays good during the
        // recursion, since nested values grow only their own items.
        reply->items.emplace_back();
        if (!Value(&reply->items.back())) return false;
        SkipSpace();
        if (at_ >= text_.size()) return false;
        if (text_[at_] == ']') return ++at_, true;
        if (text_[at_++] != ',') return false;
      }
    }
    if (text_[at_] == '"') return String(&reply->text);
    // A number, true, false or null: kept as its text.
    const std::size_t start = at_;
    while (at_ < text_.size() && std::strchr(",]} \n\r\t", text_[at_]) == nullptr) ++at_;
    reply->text = text_.substr(start, at_ - start);
    // Taking no character means there is no value here. In "[1,]" the closing bracket stops the
    // scan at once after the comma, so the parse fails.
    return at_ > start;
  }
  // Called with at_ on the opening quote; leaves it after the closing one. Text that ends before
  // the closing quote is a failure.
  bool String(std::string* out) {
    ++at_;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= text_.size()) return false;
      const char escaped = text_[at_++];
      switch (escaped) {
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) return false;
          const unsigned code = std::stoul(text_.substr(at_, 4), nullptr, 16);
          at_ += 4;
          if (code < 0x80) {
            out->push_back(static_cast<char>(code));
          } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          } else {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          out->push_back(escaped);
          break;  // \" \\ \/
      }
    }
    return false;
  }

  // A reference, so the text has to outlive the parser. ParseJsonReply meets this by using the
  // parser within a single expression.
  const std::string& text_;
  std::size_t at_ = 0;
};

}  // namespace

bool RedisInstalled() { return !OnPath("redis-server").empty() && !OnPath("redis-cli").empty(); }

// Starts args[0], looked up on PATH unless it holds a slash; args must not be empty. The child
// inherits the environment except for the names in env: a name with a value replaces the inherited
// entry, and a name with an empty value removes it. Both output files are appended to and created
// when absent. If the program is not found or a file cannot be opened, nothing is forked.
ChildProcess::ChildProcess(std::vector<std::string> args, const std::string& out_path,
                           const std::string& err_path,
                           const std::map<std::string, std::string>& env) {
  // Everything the child needs is made before fork: between fork and exec
  // only async-signal-safe calls.
  const std::string program = args[0].find('/') == std::string::npos ? OnPath(args[0]) : args[0];
  if (program.empty()) return;
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (!value.empty()) env_strings.push_back(name + "=" + value);
  }
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t parent = ::getpid();
  if (in_fd >= 0 && out_fd >= 0 && err_fd >= 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child dies with the thread that started it, whatever ends it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Had the parent ended before the prctl call, no death signal would ever come; a changed
      // parent id reveals that case. 127 is also the status given when execve fails.
      if (::getppid() != parent) ::_exit(127);
      // Blocked and ignored signals both survive exec. Without this reset, a test that blocks or
      // ignores SIGTERM would start a server that does not react to it.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) ::signal(s, SIG_DFL);
      ::dup2(in_fd, STDIN_FILENO);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      // No pipe of the test held open by the child.
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // The child has its own copies. This also closes whichever files did open when another one
  // failed.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
}

ChildProcess::~ChildProcess() { Kill(); }

// The check matters because kill with 0 or -1 reaches a whole group of processes, not one child.
void ChildProcess::Signal(int signal) const {
  if (pid_ > 0) ::kill(pid_, signal);
}

// Polls for the child's end and reaps it. The result is the exit code, or 128 plus the signal
// number, so a child ended by SIGKILL (9) gives 137. After reaping, pid_ is -1 and later calls
// return the stored status at once. The child is checked before the deadline, so a zero timeout
// still looks once.
std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      break;
    }
    // The child can no longer be waited for. Forgetting its pid ends the loop and keeps later
    // signals from going to a number that may belong to another process.
    if (done < 0 && errno != EINTR) {
      status_ = -1;
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPoll);
  }
  return status_;
}

void ChildProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // The hour is only a bound: SIGKILL cannot be caught, and Wait returns once the child is gone.
  // Wait also clears pid_, which makes a second Kill, as from the destructor, do nothing.
  Wait(std::chrono::hours(1));
}

// Tests the condition before the clock, so done runs at least once even with a zero timeout. The
// clock is read only between calls, so a slow done can overrun the limit.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RedisServer::RedisServer(std::string dir, RedisServerOptions options)
    : options_(std::move(options)) {
  // A directory made here, so that removing it later removes only what the
  // fixture made.
  std::filesystem::create_directories(dir);
  std::string pattern = dir + "/redis-XXXXXX";
  // mkdtemp writes the final name into pattern. On failure dir_ stays empty, which Start reports
  // and the destructor takes as nothing to remove.
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

RedisServer::~RedisServer() {
  // The server has to be gone first, or it could still write into the directory while it is being
  // removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool RedisServer::Start() {
  if (dir_.empty()) {
    error_ = "cannot make a directory for redis-server";
    return false;
  }
  std::random_device seed;
  // With a first ephemeral port of 32768 the range is 10000 to 22767, so the highest bus port is
  // 32767, just below it. The max keeps the bounds in order when the ephemeral ports begin low.
  std::mt19937 random(seed());
  // Below the kernel's ephemeral ports, and so is a cluster node's bus on
  // port + 10000: while a server is down for a restart, no client's
  // outgoing connection takes its port, and none of its clients, trying to
  // reconnect, lands on a socket of its own (a loopback self-connection).
  std::uniform_int_distribution<int> ports(10000, std::max(10001, EphemeralPortsFrom() - 10001));
  // Only a taken port leads to another try; any other failure ends Start with the error
  // LaunchOnPort left.
  for (int attempt = 0; attempt < 50; ++attempt) {
    port_ = ports(random);
    switch (LaunchOnPort()) {
      case Launch::kReady:
        return true;
      case Launch::kPortTaken:
        continue;
      case Launch::kFailed:
        return false;
    }
  }
  error_ = "no free port for redis-server";
  return false;
}

// Uses the same port and directory, so clients can reconnect, and with append_only set the server
// reads its data back from the append-only file. A port taken in the meantime is a failure here,
// with no move to another one.
bool RedisServer::Restart() {
  Stop();
  return LaunchOnPort() == Launch::kReady;
}

// Ends the server with no chance to shut down in order, unlike Stop. The port and the directory
// are kept, so Restart works after either.
void RedisServer::Kill() {
  if (process_ != nullptr) process_->Kill();
  process_.reset();
  pid_ = -1;
}

void RedisServer::Stop() {
  if (process_ != nullptr) {
    process_->Signal(SIGTERM);
    // An empty result means the server was still running after ten seconds, so it is ended by
    // force.
    if (!process_->Wait(std::chrono::seconds(10)).has_value()) process_->Kill();
  }
  process_.reset();
  pid_ = -1;
}

RedisServer::Launch RedisServer::LaunchOnPort() {
  const std::string log = dir_ + "/redis.log";
  // The log is searched below to learn why a launch failed. Lines left by an earlier launch could
  // pass for this one's, such as an old report of a taken port.
  std::filesystem::remove(log);
  // Without daemonizing, the server stays the direct child, so its pid is the one started here and
  // signals reach it. With the append-only file on, syncing always puts each write on disk before
  // its reply, so answered writes outlast a Kill.
  std::vector<std::string> args = {"redis-server",
                                   "--port",
                                   std::to_string(port_),
                                   "--bind",
                                   "127.0.0.1",
                                   "--dir",
                                   dir_,
                                   "--logfile",
                                   log,
                                   "--daemonize",
                                   "no",
                                   "--save",
                                   "",
                                   "--appendonly",
                                   options_.append_only ? "yes" : "no",
                                   "--appendfsync",
                                   "always"};
  if (options_.cluster) {
    args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                             dir_ + "/nodes.conf", "--cluster-node-timeout", "5000"});
  }
  if (!options_.password.empty()) {
    args.insert(args.end(),
                {"--requirepass", options_.password, "--masterauth", options_.password});
  }
  process_ = std::make_unique<ChildProcess>(args, "/dev/null", "/dev/null");
  if (!process_->started()) {
    error_ = "cannot run redis-server";
    return Launch::kFailed;
  }
  pid_ = process_->pid();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked before each probe: a server that cannot bind its port ends by itself, and its log
    // tells that case, which Start retries, from the rest.
    if (!process_->Running()) {
      process_.reset();
      pid_ = -1;
      const std::string text = ReadWhole(log);
      if (text.find("Address already in use") != std::string::npos) return Launch::kPortTaken;
      // Keeps the last 2000 characters of the log: a text of 5000 is cut to start at 3000, a
      // shorter one is kept whole.
      error_ = "redis-server ended at start: " +
               text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
      return Launch::kFailed;
    }
    if (AnswersAsOurs()) return Launch::kReady;
    std::this_thread::sleep_for(kPoll);
  }
  error_ = "redis-server did not answer on port " + std::to_string(port_);
  Kill();
  return Launch::kFailed;
}

// INFO through a plain socket: ready once the server on the port is the
// process started here and has loaded its data.
bool RedisServer::AnswersAsOurs() const {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request;
    // AUTH as a protocol array: a password may hold spaces.
    if (!options_.password.empty()) {
      // The length is counted in bytes. For the password "a b" this sends an array of two items,
      // AUTH with length 4 and "a b" with length 3.
      request += "*2\r\n$4\r\nAUTH\r\n$" + std::to_string(options_.password.size()) + "\r\n" +
                 options_.password + "\r\n";
    }
    request += "PING\r\nINFO server\r\n";
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return; otherwise
    // SIGPIPE could end the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      // The line end is part of the match, so that pid 123 is not found in the line of a server
      // whose pid is 1234.
      const std::string ours = "process_id:" + std::to_string(pid_) + "\r\n";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      // Replies come in the order of the requests, so once the pid line is here the answer to PING
      // is too. A server still loading ends the loop early, and the launch loop tries again. The
      // short poll lets the deadline be checked while nothing arrives.
      while (reply.find(ours) == std::string::npos && reply.find("-LOADING") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(fd);
      // Both are needed: INFO is answered even during loading, while PING gives +PONG only
      // afterwards, and only the pid shows that the server is this one.
      return reply.find("+PONG") != std::string::npos && reply.find(ours) != std::string::npos;
    }
  }
  ::close(fd);
  return false;
}

// Errors come back as text like any other reply, so callers look for the words they expect.
// Writing to a pipe, redis-cli prints values raw, one per line.
std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
  command.insert(command.end(), args.begin(), args.end());
  return Capture(command, AuthEnv(options_));
}

// JSON keeps the nesting of arrays and the bounds of strings, which the plain output of Cli loses.
std::string RedisServer::CliJson(const std::vector<std::string>& args) const {
  std::vector<std::string> command = {"redis-cli", "--json", "-h",
                                      "127.0.0.1", "-p",     std::to_string(port_)};
  command.insert(command.end(), args.begin(), args.end());
  return Capture(command, AuthEnv(options_));
}

// Clears reply first, because the parser only adds to it. After a false result reply may hold the
// part read so far.
bool ParseJsonReply(const std::string& json, JsonReply* reply) {
  *reply = JsonReply();
  return JsonParser(json).Parse(reply);
}

// XRANGE answers one pair per entry, the id and a flat list of names and values:
// [["1-0",["f","v"]]] gives the entry 1-0 with the field f = v. A reply that does not parse gives
// an empty result, just as an empty stream does.
std::vector<StreamEntry> ReadStream(const RedisServer& server, const std::string& key) {
  JsonReply reply;
  std::vector<StreamEntry> entries;
  if (!ParseJsonReply(server.CliJson({"XRANGE", key, "-", "+"}), &reply)) return entries;
  for (const JsonReply& item : reply.items) {
    if (item.items.size() != 2) continue;
    StreamEntry entry;
    entry.id = item.items[0].text;
    const std::vector<JsonReply>& fields = item.items[1].items;
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2)
      entry.fields.emplace_back(fields[i].text, fields[i + 1].text);
    entries.push_back(std::move(entry));
  }
  return entries;
}

RedisCluster::RedisCluster(const std::string& dir, RedisServerOptions options) {
  // Set whatever the caller passed. The nodes can share dir because each server makes its own
  // directory inside it.
  options.cluster = true;
  for (auto& node : nodes_) node = std::make_unique<RedisServer>(dir, options);
}

std::string RedisCluster::addresses() const {
  return nodes_[0]->address() + "," + nodes_[1]->address() + "," + nodes_[2]->address();
}

bool RedisCluster::Start() {
  for (auto& node : nodes_) {
    if (!node->Start()) {
      error_ = node->error();
      return false;
    }
  }
  const std::string created =
      Capture({"redis-cli", "--cluster", "create", nodes_[0]->address(), nodes_[1]->address(),
               nodes_[2]->address(), "--cluster-replicas", "0", "--cluster-yes"},
              AuthEnv(nodes_[0]->options()));
  // The printed text is the only sign of success, as Capture drops the exit status.
  if (created.find("All 16384 slots covered") == std::string::npos) {
    error_ = "redis-cli --cluster create: " + created;
    return false;
  }
  // The nodes learn of the finished layout one by one, so the cluster counts as started only when
  // all of them report it as usable and name the same owner for slot 0.
  if (!WaitUntilAgreed(0)) {
    error_ = "the cluster did not reach cluster_state:ok";
    return false;
  }
  return true;
}

// The server computes the slot, so hash tags in the key count as Redis counts them. The result is
// -1 when the reply does not begin with a digit, as with an error.
int RedisCluster::SlotOfKey(const std::string& key) const {
  const std::string reply = Trimmed(nodes_[0]->Cli({"CLUSTER", "KEYSLOT", key}));
  return reply.empty() || !std::isdigit(static_cast<unsigned char>(reply[0])) ? -1
                                                                              : std::stoi(reply);
}

int RedisCluster::NodeOfSlot(int slot) const { return NodeOfSlotSeenBy(0, slot); }

// Reads the cluster as one node sees it; viewers can differ for a while after a slot moves. In
// each line the second word is the address, the third the flags, and the ninth onwards the slots
// served. The result is an index into nodes_, or -1 when the viewer names no master for the slot
// among them.
int RedisCluster::NodeOfSlotSeenBy(int viewer, int slot) const {
  std::istringstream lines(nodes_[viewer]->Cli({"CLUSTER", "NODES"}));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string w; words >> w;) word.push_back(w);
    if (word.size() < 8 || word[2].find("master") == std::string::npos) continue;
    bool serves = false;
    for (std::size_t i = 8; i < word.size() && !serves; ++i) {
      if (word[i].front() == '[') continue;  // a slot being migrated or imported
      // A range such as "0-5460" gives 0 and 5460. A lone slot such as "5461" has no dash, so it
      // is both first and last.
      const std::size_t dash = word[i].find('-');
      const int first = std::stoi(word[i].substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(word[i].substr(dash + 1));
      serves = first <= slot && slot <= last;
    }
    if (!serves) continue;
    const std::string port = word[1].substr(word[1].find(':') + 1);
    for (int n = 0; n < 3; ++n) {
      if (std::to_string(nodes_[n]->port()) == port.substr(0, port.find('@'))) return n;
    }
  }
  return -1;
}

// Trimmed because the id is passed on as a command argument, where a line end would become part of
// it.
std::string RedisCluster::NodeId(int i) const {
  return Trimmed(nodes_[i]->Cli({"CLUSTER", "MYID"}));
}

// Moves a slot key by key while the cluster keeps serving. between_keys, when set, runs after each
// key's move, with the slot still open on both sides, so a caller can act in the middle of a
// migration. A slot already on the wanted node is left alone and counts as success.
bool RedisCluster::MigrateSlot(int slot, int to, const std::function<void()>& between_keys) {
  const int from = NodeOfSlot(slot);
  if (from < 0) {
    error_ = "no master serves slot " + std::to_string(slot);
    return false;
  }
  if (from == to) return true;
  const std::string s = std::to_string(slot), from_id = NodeId(from), to_id = NodeId(to);
  RedisServer& source = *nodes_[from];
  RedisServer& target = *nodes_[to];
  // The target is prepared first: once the source is migrating, it redirects clients to the target
  // for keys it no longer has, and the target must already accept them.
  if (Trimmed(target.Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", from_id})) != "OK" ||
      Trimmed(source.Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", to_id})) != "OK") {
    error_ = "SETSLOT IMPORTING/MIGRATING refused";
    return false;
  }
  // Each pass lists up to 100 keys afresh, and the loop ends with a pass that finds none. NOKEY
  // means the key vanished after the listing, for example by expiring, and is not a failure.
  for (;;) {
    std::istringstream keys(source.Cli({"CLUSTER", "GETKEYSINSLOT", s, "100"}));
    bool moved_any = false;
    for (std::string key; std::getline(keys, key);) {
      if (key.empty()) continue;
      std::vector<std::string> migrate = {"MIGRATE", "127.0.0.1", std::to_string(target.port()),
                                          key,       "0",         "5000"};
      if (!source.options().password.empty())
        migrate.insert(migrate.end(), {"AUTH", source.options().password});
      const std::string reply = Trimmed(source.Cli(migrate));
      if (reply != "OK" && reply != "NOKEY") {
        error_ = "MIGRATE " + key + ": " + reply;
        return false;
      }
      moved_any = true;
      if (between_keys) between_keys();
    }
    if (!moved_any) break;
  }
  // The indexes 0, 1 and 2 add up to 3, so 3 - to - from is the remaining node: moving from 0 to 2
  // leaves 1. The target comes first, so that it owns the slot before the source gives it up and
  // starts sending clients there.
  for (int n : {to, from, 3 - to - from}) {
    if (Trimmed(nodes_[n]->Cli({"CLUSTER", "SETSLOT", s, "NODE", to_id})) != "OK") {
      error_ = "SETSLOT NODE refused by node " + std::to_string(n);
      return false;
    }
  }
  return WaitUntilAgreed(slot);
}

// Asks all three nodes in each pass until every one reports a usable cluster and names the same
// owner for the slot. The state alone is not enough: it can be ok on a node that has not yet heard
// of a move.
bool RedisCluster::WaitUntilAgreed(int slot) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    bool agreed = true;
    for (int n = 0; n < 3 && agreed; ++n) {
      agreed = nodes_[n]->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
    }
    const int owner = NodeOfSlotSeenBy(0, slot);
    // The check for owner >= 0 keeps nodes that all know of no owner from counting as agreed.
    for (int n = 1; n < 3 && agreed; ++n) agreed = owner >= 0 && NodeOfSlotSeenBy(n, slot) == owner;
    if (agreed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tdd::host::testing
