/*
 * Draws series of points as an SVG or PNG picture by running gnuplot on files in a temporary
 * directory. Create vets the target name, finds the program and makes that directory; AddSeries
 * opens one data file per series. Render passes the reduced points through WritePoint into those
 * files, flushes them, builds the script and waits for the child process. Series and points must
 * therefore be in place before Render, and the directory lives until the destructor deletes it.
 */
#include "plot.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace tdd::host {
namespace {

// Only text is folded to lower case, so suffix must already be lower case: "A.SVG" matches ".svg",
// but nothing would match ".SVG".
bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
  }
  return true;
}

// Writes all of text to path; false on failure.
bool WriteFile(const std::string& path, const std::string& text) {
  // O_EXCL makes the open fail if the name already exists, even as a symbolic link, so nothing is
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  OutputBuffer out(fd);
  out.Append(text);
  const bool written = out.Flush();
  // close comes first in the condition so that the descriptor is released even after a failed
  // flush; an error from either one fails the write.
  return ::close(fd) == 0 && written;
}

}  // namespace

// Tries the directories of PATH in order and answers the first match as directory plus name, or an
// empty string. A PATH of "/usr/bin::/bin" is tried as "/usr/bin", "." and "/bin", because an
// empty entry means the current directory.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  while (true) {
    const std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat info;
    // Directories usually carry execute permission too, so access alone would accept a directory
    // of that name.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// Inside gnuplot's single quotes a quote is written twice and nothing else is special: it's
// becomes 'it''s'. Line breaks pass through unchanged.
std::string GnuplotQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

Plot::Plot(std::string target, std::string gnuplot, std::string dir, bool png)
    : target_(std::move(target)), gnuplot_(std::move(gnuplot)), dir_(std::move(dir)), png_(png) {}

std::unique_ptr<Plot> Plot::Create(const std::string& target, std::string* error) {
  const bool png = EndsWith(target, ".png");
  if (!png && !EndsWith(target, ".svg")) {
    *error = "--plot: the file name must end in .svg or .png";
    return nullptr;
  }
  // The target ends up inside a "set output" line of the script, and GnuplotQuote does not escape
  // line breaks.
  if (target.find_first_of("\r\n") != std::string::npos) {
    *error = "--plot: the file name may not contain a line break";
    return nullptr;
  }
  std::string gnuplot = FindProgram("gnuplot");
  if (gnuplot.empty()) {
    *error =
        "--plot draws with gnuplot, which is not installed or not on PATH "
        "(on Debian: apt-get install gnuplot-nox)";
    return nullptr;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tdd-host-plot.XXXXXX";
  // mkdtemp overwrites the six X's in place, so dir holds the real name afterwards. It runs after
  // the other checks so that a refused target or an absent gnuplot leaves no directory behind.
  if (::mkdtemp(dir.data()) == nullptr) {
    *error = "--plot: cannot make a temporary directory: " + std::string(std::strerror(errno));
    return nullptr;
  }
  return std::unique_ptr<Plot>(new Plot(target, std::move(gnuplot), std::move(dir), png));
}

Plot::~Plot() {
  for (Data& data : series_) {
    if (data.fd >= 0) ::close(data.fd);
  }
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// The index is the series' place in series_, and also names its file: the first is 0 with
// series0.dat. A failed open adds nothing, so existing indices stay valid.
int Plot::AddSeries(const std::string& title, std::string* error) {
  Data data;
  data.path = dir_ + "/series" + std::to_string(series_.size()) + ".dat";
  data.title = title;
  data.fd = ::open(data.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (data.fd < 0) {
    *error = "--plot: cannot write " + data.path + ": " + std::strerror(errno);
    return -1;
  }
  data.out = std::make_unique<OutputBuffer>(data.fd);
  series_.push_back(std::move(data));
  return static_cast<int>(series_.size()) - 1;
}

void Plot::WritePoint(Data* data, double x, double y) {
  if (std::isnan(y)) {
    // One blank line breaks the line; more would start a new data set.
    if (!data->in_gap) data->out->Append('\n');
    data->in_gap = true;
    return;
  }
  // Room for two numbers of the greatest length plus the space and the newline, since the writes
  // through at are not checked one by one.
  char* at = data->out->Reserve(2 * kMaxDoubleLength + 2);
  at = WriteDouble(x, at);
  *at++ = ' ';
  at = WriteDouble(y, at);
  *at++ = '\n';
  data->out->Commit(at);
  data->in_gap = false;
  ++data->points;
}

bool Plot::Render(const std::string& title, const std::string& y_label, bool time_axis,
                  std::string* error) {
  std::string plot;
  for (Data& data : series_) {
    // The gap callback passes a NaN y, for which WritePoint ignores x, so the 0 never reaches the
    // file. Flush must follow, as gnuplot opens the file by its path and sees only what has been
    // written out.
    data.reduced.Emit([&data](double x, double y) { WritePoint(&data, x, y); },
                      [&data] { WritePoint(&data, 0, std::nan("")); });
    if (!data.out->Flush()) {
      *error = "--plot: cannot write " + data.path + ": " + data.out->error();
      return false;
    }
    if (data.points == 0) continue;  // gnuplot refuses a file without points
    plot += plot.empty() ? "plot " : ", \\\n     ";
    plot += GnuplotQuote(data.path) + " using 1:2 with lines";
    // The comparison is by address: only the first series added is thin and grey. If that one has
    // no points, every line drawn is of width 2.
    plot += &data == &series_.front() ? " lw 1 lc rgb '#a0a0a0'" : " lw 2";
    plot += " title " + GnuplotQuote(data.title);
  }
  if (plot.empty()) {
    *error = "--plot: there is nothing to draw";
    return false;
  }
  std::string script;
  const std::string size = std::to_string(kWidth) + "," + std::to_string(kHeight);
  script += png_ ? "set terminal pngcairo size " + size +
                       " noenhanced font 'sans,10' background rgb 'white'\n"
                 : "set terminal svg size " + size +
                       " dynamic noenhanced font 'sans,11' background rgb 'white'\n";
  script += "set output " + GnuplotQuote(target_) + "\n";
  script += "set title " + GnuplotQuote(title) + "\n";
  script += "set ylabel " + GnuplotQuote(y_label) + "\n";
  // Room on the right for the half of the last x label that lies past the
  // axis.
  script += "set grid\nset key below\nset rmargin 8\n";
  if (time_axis) {
    script +=
        "set xdata time\nset timefmt '%s'\nset format x '%Y-%m-%d'\nset xlabel 'time (UTC)'\n";
  } else {
    script += "set xlabel 'time'\n";
  }
  script += plot + "\n";
  // WriteFile refuses an existing file, so once this script is written a second Render on the same
  // Plot fails here.
  const std::string script_path = dir_ + "/plot.gp";
  if (!WriteFile(script_path, script)) {
    *error = "--plot: cannot write the gnuplot script " + script_path;
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // gnuplot's own messages go to our standard error; its standard output
  // must not mix with the CSV.
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  // argv needs writable char pointers, so the arguments are kept in local strings that outlive the
  // spawn call.
  std::string arg0 = "gnuplot";
  std::string arg1 = script_path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself, which is why the message is built from spawned
  // and not from errno.
  const int spawned = posix_spawn(&pid, gnuplot_.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = "--plot: cannot run " + gnuplot_ + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  // A signal may interrupt the wait while the child still runs; only EINTR is retried.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = "--plot: lost track of gnuplot: " + std::string(std::strerror(errno));
      return false;
    }
  }
  // The exit status has meaning only after a normal exit, so WIFEXITED is tested first; death by a
  // signal counts as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "--plot: gnuplot failed to draw " + target_;
    return false;
  }
  return true;
}

}  // namespace tdd::host
