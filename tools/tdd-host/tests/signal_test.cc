// A run ended by SIGINT, SIGTERM, SIGHUP or SIGPIPE: the conventional exit
// status 128 + n, the temporary output and plot files removed, the old
// output as it was; one ended by SIGKILL leaves no temporary file beside
// the output either.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_files.h"
#include "run_program.h"

extern char** environ;

namespace tdd::host::testing::signal_test {
namespace {

using ::testing::ElementsAre;

const std::string kProgram = TDD_HOST_PROGRAM;

// Spawn attributes that start the program with the four signals at their
// default action and none held back, whatever this test process set (other
// tests in it ignore SIGPIPE, which a child would inherit).
class DefaultSignals {
 public:
  DefaultSignals() {
    posix_spawnattr_init(&attributes_);
    sigset_t set;
    sigemptyset(&set);
    posix_spawnattr_setsigmask(&attributes_, &set);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&set, signal);
    posix_spawnattr_setsigdefault(&attributes_, &set);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attributes_); }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Waits up to ten seconds for pid to end, into /*out*/ status; a run that
// does not end is killed, and the answer is false.
bool Ended(pid_t pid, int* status) {
  for (int i = 0; i < 1000; ++i) {
    if (::waitpid(pid, status, WNOHANG) == pid) return true;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

// The files under dir that process pid holds open: its temporary files,
// which have no name there while it runs. Each is a path through which
// this process can read it.
std::vector<std::string> OpenUnder(pid_t pid, const std::string& dir) {
  std::vector<std::string> open;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind(dir + "/", 0) == 0) open.push_back(entry.path().string());
  }
  return open;
}

// A run of one series, and one of many on several threads, whose signals
// only the thread that makes the files takes.
class SignalsInRuns : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(OneSeriesAndKeyed, SignalsInRuns, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Keyed" : "OneSeries"; });

TEST_P(SignalsInRuns, EndTheRunWithTheirStatusAndLeaveNoTemporaryFile) {
  const bool keyed = GetParam();
  const std::string dir = TestDir();
  const std::string work = dir + "/work", tmp = dir + "/tmp";
  const std::string out = work + "/out.csv";
  const std::string path_env = "PATH=" + FakeGnuplot(dir)["PATH"];
  const std::string tmp_env = "TMPDIR=" + tmp;
  // SIGKILL cannot be caught: the temporary files have no name to leave
  // behind (the plot's private directory stays).
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGKILL}) {
    std::filesystem::remove_all(work);
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(tmp);
    WriteFile(out, "old\n");
    SetMode(out, 0600);

    // The input comes through a pipe that stays open: the run waits for
    // more lines with its temporary files made.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> strings = {kProgram,        "--chain", "2:1", "--plot",
                                        work + "/p.svg", "-o",      out,   "-"};
    if (keyed) {
      strings.insert(strings.end() - 1,
                     {"--key", "k", "--plot-key", "a", "--threads", "4", "--check"});
    }
    std::vector<char*> argv;
    for (std::string& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = {const_cast<char*>(path_env.c_str()),
                               const_cast<char*>(tmp_env.c_str()), nullptr};
    pid_t pid = 0;
    const DefaultSignals attributes;
    ASSERT_EQ(
        posix_spawn(&pid, kProgram.c_str(), &actions, attributes.get(), argv.data(), envp.data()),
        0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    const std::string lines = keyed ? "t,k,v\n0,a,1\n1,b,2\n" : "t,v\n0,1\n1,2\n";
    ASSERT_EQ(::write(input[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    // Waits until the run has made its temporary output and plot files.
    for (int i = 0; i < 500 && (OpenUnder(pid, work).size() < 2 || Names(tmp).empty()); ++i) {
      ::usleep(10000);
    }
    ASSERT_EQ(OpenUnder(pid, work).size(), 2u) << "no temporary output or picture file";
    ASSERT_EQ(Names(tmp).size(), 1u) << "no temporary plot directory";
    EXPECT_THAT(Names(work), ElementsAre("out.csv")) << "a temporary file with a name";

    ::kill(pid, signal);
    int status = 0;
    ASSERT_TRUE(Ended(pid, &status)) << "signal " << signal << " did not end the run";
    ::close(input[1]);
    if (signal == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
      EXPECT_THAT(Names(tmp), ElementsAre()) << signal;
    }
    EXPECT_EQ(ReadFile(out), "old\n");
    EXPECT_EQ(Lstat(out).st_mode & 07777, 0600u);
    EXPECT_THAT(Names(work), ElementsAre("out.csv")) << signal;
  }
}

// A signal while gnuplot draws: gnuplot is ended first, so that it cannot
// make the picture's temporary file again once it was removed.
TEST(Signals, EndGnuplotBeforeRemovingItsPicture) {
  const std::string dir = TestDir();
  const std::string work = dir + "/work", in = dir + "/in.csv", out = work + "/out.csv";
  std::filesystem::create_directories(work);
  WriteFile(in, "t,v\n0,1\n1,2\n");
  WriteFile(out, "old\n");
  const std::string path_env = "PATH=" + FakeGnuplot(dir, Gnuplot::kHangs)["PATH"];
  std::vector<std::string> strings = {kProgram,        "--chain", "2:1", "--plot",
                                      work + "/p.svg", "-o",      out,   in};
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>(path_env.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const DefaultSignals attributes;
  ASSERT_EQ(posix_spawn(&pid, kProgram.c_str(), &actions, attributes.get(), argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  auto drawn = [&] {
    for (const std::string& file : OpenUnder(pid, work)) {
      if (ReadFile(file) == "<svg/>\n") return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !drawn(); ++i) ::usleep(10000);
  ASSERT_TRUE(drawn()) << "gnuplot did not draw";
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_TRUE(Ended(pid, &status)) << "SIGTERM did not end the run";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
  EXPECT_EQ(ReadFile(out), "old\n");
  EXPECT_THAT(Names(work), ElementsAre("out.csv"));
}

}  // namespace
}  // namespace tdd::host::testing::signal_test
