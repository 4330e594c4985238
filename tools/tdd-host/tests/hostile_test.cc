// Hostile command lines and files: tdd-host never replaces, truncates or
// changes the mode of a path it did not make, and never reports a failure
// as success.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host_files.h"
#include "run_program.h"

namespace tdd::host::testing::hostile_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;
const std::string kInput = "t,v\n0,1\n1,2\n";
// What "--chain 2:1 --emit aggregates" gives for kInput. At time 0 the window of width 2 holds the
// value 1 alone: count 1, v 1. At time 1 it holds 1 and 2: count 2, v (1 + 2) / 2 = 1.5.
const std::string kRows = "level,time,count,v\n0,0,1,1\n0,1,2,1.5\n";

// A file that must come through a run as it was: kind, mode, inode, text.
struct Kept {
  // Declared first on purpose: members are initialized in the order of their declaration, and
  // before is filled by an Lstat of this path.
  std::string path;
  struct stat before;
  std::string text;
  explicit Kept(std::string p) : path(std::move(p)), before(Lstat(path)) {
    // Text is read from regular files alone, because reading a FIFO would block until a writer
    // came. A symbolic link counts as a link here, not as its target, so a Kept on a link compares
    // the link itself and leaves text empty.
    if (S_ISREG(before.st_mode)) text = ReadFile(path);
  }
  // The inode shows a replacement that mode and text would hide: a new file renamed over the old
  // one can have the same bytes and permissions. st_rdev tells one device node from another. These
  // are EXPECTs, so one call can report several differences, with what naming the run that caused
  // them.
  void Check(const std::string& what) const {
    const struct stat after = Lstat(path);
    EXPECT_EQ(after.st_mode, before.st_mode) << what << " " << path;
    EXPECT_EQ(after.st_ino, before.st_ino) << what << " " << path;
    EXPECT_EQ(after.st_rdev, before.st_rdev) << what << " " << path;
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(ReadFile(path), text) << what << " " << path;
    }
  }
};

// One directory serves all the steps below, so the listing at the end covers what every run here
// left behind.
TEST(Output, ReplacesOnlyRegularFilesAndKeepsTheirModeAndLinks) {
  const std::string dir = TestDir();
  const std::string in = dir + "/in.csv";
  WriteFile(in, kInput);
  const std::vector<std::string> run = {"--chain", "2:1", "--emit", "aggregates", in, "-o"};
  // run ends with "-o", so the path appended here becomes that option's value.
  auto args = [&](const std::string& out) {
    std::vector<std::string> a = run;
    a.push_back(out);
    return a;
  };

  // A private file stays private; its inode changes, its mode does not.
  WriteFile(dir + "/private.csv", "old\n");
  SetMode(dir + "/private.csv", 0600);
  ASSERT_EQ(RunProgram(kProgram, args(dir + "/private.csv")).status, 0);
  EXPECT_EQ(ReadFile(dir + "/private.csv"), kRows);
  // The mask drops the file type bits from st_mode and leaves the permission, set-id and sticky
  // bits.
  EXPECT_EQ(Lstat(dir + "/private.csv").st_mode & 07777, 0600u);

  // Root keeps another user's file that user's.
  if (::geteuid() == 0) {
    WriteFile(dir + "/theirs.csv", "old\n");
    // Changing the owner needs root, hence the condition around this block. The ids have to differ
    // from root's own, or a replacement file created by root would pass the checks below
    // unnoticed.
    ASSERT_EQ(::chown((dir + "/theirs.csv").c_str(), 65534, 65534), 0);
    SetMode(dir + "/theirs.csv", 0640);
    ASSERT_EQ(RunProgram(kProgram, args(dir + "/theirs.csv")).status, 0);
    const struct stat theirs = Lstat(dir + "/theirs.csv");
    EXPECT_EQ(theirs.st_uid, 65534u);
    EXPECT_EQ(theirs.st_gid, 65534u);
    EXPECT_EQ(theirs.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir + "/theirs.csv"), kRows);
  }

  // A link to a regular file: the target is replaced, the link stays.
  WriteFile(dir + "/target.csv", "old\n");
  SetMode(dir + "/target.csv", 0640);
  // Both link texts are relative, so they resolve inside dir: link2.csv leads to link.csv, which
  // leads to target.csv. Writing to link2.csv therefore has to pass through two links before it
  // reaches a regular file.
  ASSERT_EQ(::symlink("target.csv", (dir + "/link.csv").c_str()), 0);
  ASSERT_EQ(::symlink("link.csv", (dir + "/link2.csv").c_str()), 0);
  const Kept link(dir + "/link.csv"), link2(dir + "/link2.csv");
  ASSERT_EQ(RunProgram(kProgram, args(dir + "/link2.csv")).status, 0);
  link.Check("link");
  link2.Check("link to a link");
  EXPECT_EQ(ReadFile(dir + "/target.csv"), kRows);
  EXPECT_EQ(Lstat(dir + "/target.csv").st_mode & 07777, 0640u);

  // A dangling link: its target is made.
  ASSERT_EQ(::symlink("made.csv", (dir + "/dangling.csv").c_str()), 0);
  // Lstat does not follow the link, so it has a mode and an inode to record although made.csv does
  // not exist yet.
  const Kept dangling(dir + "/dangling.csv");
  ASSERT_EQ(RunProgram(kProgram, args(dir + "/dangling.csv")).status, 0);
  dangling.Check("dangling link");
  EXPECT_EQ(ReadFile(dir + "/made.csv"), kRows);

  // A name too long for the temporary name beside it.
  const std::string long_name = dir + "/" + std::string(250, 'x');
  // 250 characters fit the usual limit of 255 for one file name, but a suffix of more than five
  // characters no longer does. The run has to succeed without a longer name beside the output.
  ASSERT_EQ(RunProgram(kProgram, args(long_name)).status, 0);
  EXPECT_EQ(ReadFile(long_name), kRows);

  // The input as its own output: read whole before it is replaced.
  WriteFile(dir + "/self.csv", kInput);
  // Opening the output with truncation before the input was read would leave an empty file and no
  // header row, so this run would fail instead of giving kRows.
  ASSERT_EQ(RunProgram(kProgram, {"--chain", "2:1", "--emit", "aggregates", dir + "/self.csv", "-o",
                                  dir + "/self.csv"})
                .status,
            0);
  EXPECT_EQ(ReadFile(dir + "/self.csv"), kRows);

  // No file this test makes or asks for has ".csv." inside its name, so a match is something a run
  // created next to its output and did not remove.
  for (const std::string& name : Names(dir)) {
    EXPECT_EQ(name.find(".csv."), std::string::npos) << "left behind: " << name;
  }
}

TEST(Output, WritesStraightToDevicesPipesAndSocketsWithoutReplacingThem) {
  const std::string dir = TestDir();
  const std::string in = dir + "/in.csv";
  WriteFile(in, kInput);
  const std::vector<std::string> run = {"--chain", "2:1", "--emit", "aggregates", in, "-o"};

  // The last three names lead to the standard output of whichever process opens them. In the
  // program that is the stream captured as result.out, so the rows must show up there; /dev/null
  // swallows them, which is why it is left out of that check.
  for (const char* device : {"/dev/null", "/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"}) {
    const Kept kept(device);
    std::vector<std::string> args = run;
    args.push_back(device);
    const ProgramResult result = RunProgram(kProgram, args);
    EXPECT_EQ(result.status, 0) << device << result.err;
    if (std::string(device) != "/dev/null") {
      EXPECT_EQ(result.out, kRows) << device;
    }
    kept.Check(device);
  }
  ASSERT_EQ(::symlink("/dev/null", (dir + "/null-link").c_str()), 0);
  // Two things must survive this run: the link in dir, and the device node it points to. As root,
  // a rename over the resolved path would turn /dev/null into a regular file.
  const Kept null_link(dir + "/null-link"), null("/dev/null");
  std::vector<std::string> args = run;
  args.push_back(dir + "/null-link");
  EXPECT_EQ(RunProgram(kProgram, args).status, 0);
  null_link.Check("link to /dev/null");
  null.Check("/dev/null through a link");

  // Process substitution: a pipe named /dev/fd/N.
  const ProgramResult substituted =
      RunProgram("/bin/bash", {"-c", "'" + kProgram + "' --chain 2:1 --emit aggregates '" + in +
                                         "' -o >(cat > '" + dir + "/substituted.csv'); wait"});
  EXPECT_EQ(substituted.status, 0) << substituted.err;
  // cat runs beside the shell and may still be writing when the program has ended. The loop looks
  // up to 100 times, 10 ms apart, so about one second in all, and the check after it reports the
  // final text.
  for (int i = 0; i < 100 && ReadFile(dir + "/substituted.csv") != kRows; ++i) ::usleep(10000);
  EXPECT_EQ(ReadFile(dir + "/substituted.csv"), kRows);

  // A FIFO with a reader.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0620), 0);
  // Recorded after mkfifo, so it holds the mode that the umask really left, not the 0620 asked
  // for.
  const Kept kept_fifo(fifo);
  std::string heard;
  // The reader has to be started before the program runs: a plain open of a FIFO for writing waits
  // until the other end is opened for reading. ReadFile gets its end of file when the writer
  // closes.
  std::thread reader([&] { heard = ReadFile(fifo); });
  args = run;
  args.push_back(fifo);
  EXPECT_EQ(RunProgram(kProgram, args).status, 0);
  // heard is written by the other thread, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(heard, kRows);
  kept_fifo.Check("FIFO");

  // A listening socket gets the rows; one that nobody listens on is an error.
  const std::string socket_path = dir + "/socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path.c_str());
  // bind creates the socket's name in the file system, so the Kept below must come after it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const Kept kept_socket(socket_path);
  std::string received;
  // Takes one connection and collects bytes until read returns 0, which happens when the program
  // closes its end. The run and this thread need each other: accept waits for the program to
  // connect, and join waits for this loop to end.
  std::thread server([&] {
    const int connection = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;)
      received.append(buffer, n);
    ::close(connection);
  });
  args = run;
  args.push_back(socket_path);
  EXPECT_EQ(RunProgram(kProgram, args).status, 0);
  server.join();
  ::close(listener);
  EXPECT_EQ(received, kRows);
  kept_socket.Check("socket");
  // Closing the listener does not remove the socket's name from the directory. The same arguments
  // now reach a path that still is a socket but refuses connections, and the name must survive
  // that failure too.
  const ProgramResult refused = RunProgram(kProgram, args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr("cannot write " + socket_path));
  kept_socket.Check("socket without a listener");
}

// Every failing run: its status and message, the old output as it was, and
// no temporary file left, whichever step failed.
TEST(Output, AFailedRunLeavesTheOldOutputAsItWas) {
  const std::string dir = TestDir();
  const std::string work = dir + "/work";
  // Inputs, modules and the fake programs live in dir, while work holds nothing but outputs. That
  // lets an exact listing of work reveal any extra file after a run.
  const std::string in = dir + "/in.csv", out = work + "/out.csv", plot = work + "/p.svg";
  WriteFile(in, kInput);
  WriteFile(dir + "/gaps.csv", "t,v\n0,\n1,\n");
  WriteFile(dir + "/bad.csv", "t,v\n0,1\n1,x\n");
  // The first 4096 bytes keep the module's ELF header, so the file still starts like a library and
  // has to be refused for what is missing after it.
  WriteFile(dir + "/truncated.so", ReadFile(TDD_MODULE_PATH).substr(0, 4096));
  std::string zeroed = ReadFile(TDD_MODULE_PATH);
  // Overwrites everything from byte 4096 to the end with as many zero bytes, so the size stays
  // that of the intact module and a check of the length alone would find nothing wrong. A module
  // of 20000 bytes, for example, would get 15904 zeros.
  zeroed.replace(4096, std::string::npos, zeroed.size() - 4096, '\0');
  WriteFile(dir + "/zeroed.so", zeroed);
  const std::string no_gnuplot_dir = dir + "/empty";
  std::filesystem::create_directories(no_gnuplot_dir);
  std::filesystem::create_directories(dir + "/gp");
  std::filesystem::create_directories(dir + "/gp-fails");
  const auto gnuplot = FakeGnuplot(dir + "/gp");
  const auto failing_gnuplot = FakeGnuplot(dir + "/gp-fails", Gnuplot::kFails);
  std::filesystem::create_directories(dir + "/gp-silent");
  const auto silent_gnuplot = FakeGnuplot(dir + "/gp-silent", Gnuplot::kSilent);
  // The directory exists but is empty, and it is the whole search path, so an installed gnuplot
  // cannot be found by accident.
  const std::map<std::string, std::string> no_gnuplot = {{"PATH", no_gnuplot_dir}};
  // The leak is the host's to report, not the leak checker's of a
  // sanitizer build.
  auto leaky_env = gnuplot;
  leaky_env["ASAN_OPTIONS"] = "detect_leaks=0";
  ::mkfifo((dir + "/fifo.so").c_str(), 0600);

  // One failing run: what labels its checks, status is the expected exit status, and message must
  // appear somewhere in standard error. An empty env adds no settings for the run.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string message;
  };
  const std::vector<std::string> chain = {"--chain", "2:1", "--emit", "aggregates", "-o", out};
  // Copies chain, which already holds a complete "-o" option, and appends the case's own options
  // and input file.
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = chain;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const Case cases[] = {
      {"bad line", with({dir + "/bad.csv"}), {}, 1, "bad.csv:3: column 2 (v)"},
      {"plot fails", with({"--plot", plot, in}), failing_gnuplot, 1, "gnuplot failed to draw"},
      {"gnuplot draws nothing", with({"--plot", plot, in}), silent_gnuplot, 1,
       "gnuplot drew nothing"},
      {"nothing to draw", with({"--plot", plot, dir + "/gaps.csv"}), gnuplot, 1,
       "there is nothing to draw"},
      {"no gnuplot", with({"--plot", plot, in}), no_gnuplot, 1,
       "--plot draws with gnuplot, which is not installed or not on PATH"},
      {"plot into a directory", with({"--plot", work + "/dir.svg", in}), gnuplot, 1,
       "Is a directory"},
      {"truncated module",
       with({"--module", dir + "/truncated.so", in}),
       {},
       3,
       "truncated or damaged"},
      {"module zeroed after its first 4 KiB",
       with({"--module", dir + "/zeroed.so", in}),
       {},
       3,
       "zeroed.so: truncated or damaged: its dynamic section"},
      {"module is a FIFO", with({"--module", dir + "/fifo.so", in}), {}, 3, "not a regular file"},
      {"module is a directory", with({"--module", dir, in}), {}, 3, "not a regular file"},
      {"module is no ELF", with({"--module", in, in}), {}, 3, "no ELF header"},
      {"module leaks", with({"--module", TDD_HOST_LEAKY_MODULE, "--plot", plot, in}), leaky_env, 3,
       "leak after unloading the module:\n1 CTDD instance(s) still alive"},
  };
  for (const Case& c : cases) {
    // Starts each case from the same three entries, so damage done by one case cannot hide in the
    // next. Creating dir.svg as a directory also creates work, and gives one case a plot path that
    // no file can be renamed onto.
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/dir.svg");
    WriteFile(out, "old\n");
    SetMode(out, 0600);
    WriteFile(plot, "old picture\n");
    // Taken after the files are rebuilt and before the run, since removing and rewriting them can
    // change their inodes.
    const Kept kept_out(out), kept_plot(plot);
    const ProgramResult result = RunProgram(kProgram, c.args, "", c.env);
    EXPECT_EQ(result.status, c.status) << c.what << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.what;
    kept_out.Check(c.what);
    kept_plot.Check(c.what);
    // ElementsAre wants exactly these names in this order, which works because Names sorts them. A
    // temporary file left in work would be a fourth element.
    EXPECT_THAT(Names(work), ElementsAre("dir.svg", "out.csv", "p.svg")) << c.what;
  }

  // The output into a directory, a missing directory, or one that is no
  // directory: refused, nothing made.
  ASSERT_EQ(::symlink("loop-b", (dir + "/loop-a").c_str()), 0);
  // The two links point at each other, so following either one can never reach a file.
  ASSERT_EQ(::symlink("loop-a", (dir + "/loop-b").c_str()), 0);
  // The four targets fail for different reasons: a directory, a path whose parent does not exist,
  // a path below a regular file, and the link loop.
  for (const std::string& target :
       {work, dir + "/missing/out.csv", in + "/out.csv", dir + "/loop-a"}) {
    const ProgramResult result = RunProgram(kProgram, {"--chain", "2:1", "-o", target, in});
    EXPECT_EQ(result.status, 1) << target;
    EXPECT_THAT(result.err, HasSubstr("cannot write " + target)) << target;
  }
  // work still holds what the last case left, so the same three names show that none of these
  // refusals made a file there.
  EXPECT_THAT(Names(work), ElementsAre("dir.svg", "out.csv", "p.svg"));

  // A drawing that succeeds replaces both files.
  const ProgramResult drawn = RunProgram(kProgram, with({"--plot", plot, in}), "", gnuplot);
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_EQ(ReadFile(out), kRows);
  EXPECT_EQ(ReadFile(plot), "<svg/>\n");
}

// Hostile command lines: each refused with its status and message, or, for
// "-o -", standard output.
TEST(CommandLine, HostileArgumentsGetAClearAnswer) {
  const std::string dir = TestDir();
  std::string long_chain = "2:1";
  // Starts from one window and adds 1000, for i from 1 to 1000, which gives 1001 windows: one more
  // than the limit in the message.
  for (int i = 1; i < 1001; ++i) long_chain += ",2:1";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Mistakes in the form of the command line give status 2, while the plot name with a line break
  // gives 1. The trailing comma in "1:1," leaves an empty second window, which is the one the
  // message quotes.
  const Case cases[] = {
      {{"--chain", long_chain}, 2, "--chain: at most 1000 windows"},
      {{"--chain", "1:1,"}, 2, "window 2 \"\" is not WIDTH:PERIOD"},
      {{"--chain", "99999999999:1"}, 2, "the width is not a whole number"},
      {{"--chain", "-1:1"}, 2, "the width is not a whole number"},
      {{"--chain", "1:1:1"}, 2, "the period is not a whole number"},
      {{"--chain", "1:1", "-o"}, 2, "-o needs a value"},
      {{"--chain", "1:1", "--output="}, 2, "--output needs a file name"},
      {{"--help=yes"}, 2, "--help takes no value"},
      {{"--chain", "1:1", "--" + std::string(100000, 'x')}, 2, "unknown option --xxx"},
      {{"--chain", "1:1", "--plot", dir + "/a\nb.svg", "-o", dir + "/out.csv"},
       1,
       "may not contain a line break"},
  };
  for (const Case& c : cases) {
    // No case names an input file, so a valid table waits on standard input. Arguments accepted by
    // mistake would then produce rows, which the check for empty output catches.
    const ProgramResult result = RunProgram(kProgram, c.args, kInput);
    EXPECT_EQ(result.status, c.status) << c.message;
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(result.out, "") << c.message;
  }
  // The line break case names this file with -o, and it must be refused before the output is made.
  EXPECT_FALSE(FileExists(dir + "/out.csv"));
  const ProgramResult dash =
      RunProgram(kProgram, {"--chain", "2:1", "--emit", "aggregates", "-o", "-"}, kInput);
  EXPECT_EQ(dash.status, 0) << dash.err;
  EXPECT_EQ(dash.out, kRows);
}

// Hostile input files: each a message with its line and status 1, never a
// crash or a hang.
TEST(Input, HostileFilesAreRefusedWithAMessage) {
  const std::string dir = TestDir();
  std::string binary(4096, '\0');
  // The multiplier 151 is odd, so the bytes run through all 256 values before they repeat: 7, 158,
  // 53 and so on. The 4096 bytes hold each value 16 times, control bytes and NUL included.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 151 + 7);
  WriteFile(dir + "/binary", binary);
  // An octal escape takes at most three digits, so "\0002" is a NUL followed by the character 2.
  // The length is given because the constructor would otherwise stop at that NUL, which sits at
  // offset 7: four bytes of header line, then "0,1".
  WriteFile(dir + "/nul.csv", std::string("t,v\n0,1\0002\n", 11));
  // Past the bytes checked for text, a NUL is a bad cell like any other.
  std::string late_nul = "t,v\n";
  // Adds whole lines until the text has at least 5000 bytes, which puts the NUL appended below
  // beyond the part checked for text.
  for (int t = 0; late_nul.size() < 5000; ++t) late_nul += std::to_string(t) + ",1\n";
  const std::string late_line =
      std::to_string(std::count(late_nul.begin(), late_nul.end(), '\n') + 1);
  WriteFile(dir + "/late-nul.csv", late_nul + std::string("9999,1\0002\n", 9));
  WriteFile(dir + "/header-only.csv", "t,v\n");
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // A header without rows is valid input and ends with 0; its empty message is found in any text,
  // so that case checks the status alone.
  const Case cases[] = {
      {dir + "/nul.csv", 1, "nul.csv: not a CSV text file (the byte 0x00 at offset 7)"},
      {dir + "/late-nul.csv", 1,
       "late-nul.csv:" + late_line + ": column 2 (v): \"1\\x002\": not a number"},
      {"/dev/null", 1, "/dev/null is empty: a header row was expected"},
      {dir, 1, "Is a directory"},
      {dir + "/binary", 1, "binary:"},
      {dir + "/header-only.csv", 0, ""},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram(kProgram, {"--chain", "2:1", c.path});
    EXPECT_EQ(result.status, c.status) << c.path << "\n" << result.err;
    EXPECT_THAT(result.err, HasSubstr(c.message)) << c.path;
  }
}

// Standard streams that fail or are closed: a failure, never a success.
TEST(Output, ClosedOrFullStandardStreamsAreFailures) {
  const std::string dir = TestDir();
  WriteFile(dir + "/in.csv", kInput);
  // Quoted for the shell, so that spaces in the paths do not split them.
  const std::string run = "'" + kProgram + "' --chain 2:1 '" + dir + "/in.csv'";
  struct Case {
    std::string shell;
    int status;
  };
  // The status is that of the whole shell line. In the second case a success of the program would
  // exit 9, and after a failure the line gives 0 if /dev/full still is a character device. In the
  // last one standard error is closed, and grep ends with 1 when no line of the output file holds
  // "tdd-host", so messages must not have landed among the rows.
  const Case cases[] = {
      {run + " > /dev/full", 1},
      {run + " -o /dev/full && exit 9; [ -c /dev/full ]", 0},
      {"'" + kProgram + "' --help > /dev/full", 1},
      {run + " >&-", 1},
      {run + " -o '" + dir + "/out.csv' 2>&-; cat '" + dir + "/out.csv' | grep -c tdd-host", 1},
  };
  for (const Case& c : cases) {
    const ProgramResult result = RunProgram("/bin/bash", {"-c", c.shell});
    EXPECT_EQ(result.status, c.status) << c.shell << "\n" << result.out << result.err;
  }
}

}  // namespace
}  // namespace tdd::host::testing::hostile_test
