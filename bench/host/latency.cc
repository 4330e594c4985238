// tdd-host-latency: how long a line written to tdd-host's standard input
// takes to come back as its row on standard output. Runs the host with the
// arguments after "--" (which must make one level-0 row per line, such as
// --chain 2:1), writes LINES lines at RATE lines a second through a pipe,
// numbering their times 0, 1, 2, ..., and prints the 50th and 99th
// percentiles of the time from a line's write to its row's read.
//
//   tdd-host-latency --rate R --lines N [--keys K] -- HOST [ARGS...]
//
// With --keys K the lines carry a key column (k0 ... k(K-1) in turn) and the
// host must be given --key k.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "tdd-host-latency: %s\n", why.c_str());
  std::exit(2);
}

long Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) Fail(std::string("not a count: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 0, lines = 0, keys = 0;
  int first_host_arg = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      first_host_arg = i + 1;
      break;
    }
    if (i + 1 >= argc) Fail("a value is missing after " + std::string(arg));
    if (arg == "--rate") {
      rate = Number(argv[++i]);
    } else if (arg == "--lines") {
      lines = Number(argv[++i]);
    } else if (arg == "--keys") {
      keys = Number(argv[++i]);
    } else {
      Fail("unknown option " + std::string(arg));
    }
  }
  if (rate == 0 || lines == 0 || first_host_arg == 0 || first_host_arg >= argc)
    Fail("usage: tdd-host-latency --rate R --lines N [--keys K] -- HOST [ARGS...]");

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("no pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[first_host_arg], &actions, nullptr, argv + first_host_arg, environ) !=
      0)
    Fail(std::string("cannot run ") + argv[first_host_arg]);
  ::close(in[0]);
  ::close(out[1]);

  std::vector<Clock::time_point> written(static_cast<std::size_t>(lines));
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(lines));
  std::atomic<long> published{0};  // lines whose write time is stored

  // The reader: each level-0 row names its line by its time.
  std::thread reader([&] {
    std::string pending;
    char buffer[1 << 16];
    bool header = true;
    for (;;) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      const Clock::time_point now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos;
           start = end + 1) {
        std::string_view row(pending.data() + start, end - start);
        if (header) {
          header = false;
          continue;
        }
        if (keys > 0) row.remove_prefix(std::min(row.size(), row.find(',') + 1));
        if (row.substr(0, 2) != "0,") continue;
        row.remove_prefix(2);
        // Times are written in their shortest form, 100000 as 1e+05.
        double time = 0;
        std::from_chars(row.data(), row.data() + row.size(), time);
        const auto line = static_cast<long>(time);
        while (published.load(std::memory_order_acquire) <= line) std::this_thread::yield();
        latency_ms.push_back(
            std::chrono::duration<double, std::milli>(now - written[static_cast<std::size_t>(line)])
                .count());
      }
      pending.erase(0, start);
    }
  });

  std::string header = keys > 0 ? "t,k,v\n" : "t,v\n";
  if (::write(in[1], header.data(), header.size()) < 0) Fail("cannot write");
  const Clock::time_point start = Clock::now();
  std::string text;
  for (long line = 0; line < lines;) {
    // Every line whose moment has come, in one write.
    const auto due = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() *
                                       static_cast<double>(rate));
    const long upto = std::min(lines, std::max(line + 1, due + 1));
    text.clear();
    for (long l = line; l < upto; ++l) {
      text += std::to_string(l);
      if (keys > 0) text += ",k" + std::to_string(l % keys);
      text += "," + std::to_string(l % 97) + "\n";
    }
    const Clock::time_point now = Clock::now();
    for (long l = line; l < upto; ++l) written[static_cast<std::size_t>(l)] = now;
    published.store(upto, std::memory_order_release);
    if (::write(in[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      Fail("cannot write to the host");
    line = upto;
    // Sleep until the next line is due.
    const auto next =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(line) / static_cast<double>(rate)));
    std::this_thread::sleep_until(next);
  }
  ::close(in[1]);
  reader.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the host failed");
  if (latency_ms.size() != static_cast<std::size_t>(lines))
    Fail("rows for " + std::to_string(latency_ms.size()) + " of " + std::to_string(lines) +
         " lines");
  std::sort(latency_ms.begin(), latency_ms.end());
  auto at = [&](double share) {
    return latency_ms[std::min(latency_ms.size() - 1,
                               static_cast<std::size_t>(share * static_cast<double>(lines)))];
  };
  std::printf("%ld lines at %ld/s, %s: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n", lines, rate,
              keys > 0 ? (std::to_string(keys) + " keys").c_str() : "one series", at(0.50),
              at(0.99), latency_ms.back());
  return 0;
}
