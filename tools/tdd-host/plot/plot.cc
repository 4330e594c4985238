/*
 * Draws reduced series as an SVG or PNG picture through a gnuplot child process, with signal
 * handling kept in step with each temporary path and with the child. Create opens the target
 * before making the temporary directory, AddSeries adds a data file, and Render writes the points
 * and script, runs gnuplot and checks the result. Paths are created and armed, and the child
 * started and recorded, inside SignalsBlocked scopes. A successful Render does not put the picture
 * in place: when the target is to be replaced, Commit must follow.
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

extern char** environ;

namespace tdd::host {
namespace {

// Ignores the case of text but not of suffix, which has to be given in lower case: "a.PNG" ends in
// ".png".
bool EndsWith(const std::string& text, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (text.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[text.size() - n + i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != suffix[i]) return false;
  }
  return true;
}

// Makes /*in*/ file's path with all of text in it, armed; false on failure.
bool WriteFile(RemovedOnSignal* file, const std::string& text) {
  // The buffer exists before the file does and gets its descriptor afterwards, which leaves only
  // the open and Arm inside the blocked scope.
  OutputBuffer out(-1);
  int fd = -1;
  {
    // Creating and arming belong in one scope: a signal between them would find a file on disk
    // that is not yet armed.
    SignalsBlocked blocked;
    fd = ::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) file->Arm();
  }
  if (fd < 0) return false;
  out.set_fd(fd);
  out.Append(text);
  const bool written = out.Flush();
  return ::close(fd) == 0 && written;
}

}  // namespace

std::string GnuplotQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted.push_back('\'');
    quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

Plot::Plot(std::string target, bool png) : target_(std::move(target)), png_(png) {}

std::unique_ptr<Plot> Plot::Create(const std::string& target, std::string* error) {
  const bool png = EndsWith(target, ".png");
  if (!png && !EndsWith(target, ".svg")) {
    *error = "--plot: the file name must end in .svg or .png";
    return nullptr;
  }
  if (target.find_first_of("\r\n") != std::string::npos) {
    *error = "--plot: the file name may not contain a line break";
    return nullptr;
  }
  // The constructor is private, so make_unique cannot call it. From here each early return runs
  // the destructor, possibly with dir_ never armed.
  std::unique_ptr<Plot> plot(new Plot(target, png));
  std::string why;
  if (!plot->target_file_.Open(target, &why)) {
    *error = "--plot: " + why;
    return nullptr;
  }
  const char* tmp = std::getenv("TMPDIR");
  // This path is still a template; mkdtemp fills in the X's through path_data, so dir_.path() is
  // the real directory only after it succeeds.
  plot->dir_.set_path(std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                      "/tdd-host-plot.XXXXXX");
  int failure = 0;
  {
    SignalsBlocked blocked;
    if (::mkdtemp(plot->dir_.path_data()) != nullptr) {
      plot->dir_.Arm(/*directory=*/true);
    } else {
      // errno is copied before the scope ends, because calls made after this point may change it.
      failure = errno;
    }
  }
  if (failure != 0) {
    *error = "--plot: cannot make a temporary directory: " + std::string(std::strerror(failure));
    return nullptr;
  }
  return plot;
}

// Files go before the directory that holds them, since a directory must be empty before it can be
// removed. Data has no destructor that closes fd, so it is closed here.
Plot::~Plot() {
  for (const std::unique_ptr<Data>& data : series_) {
    if (data->fd >= 0) ::close(data->fd);
    data->file.Remove();
  }
  script_.Remove();
  dir_.Remove();
}

int Plot::AddSeries(const std::string& title, std::string* error) {
  auto data = std::make_unique<Data>();
  data->file.set_path(dir_.path() + "/series" + std::to_string(series_.size()) + ".dat");
  data->title = title;
  data->out = std::make_unique<OutputBuffer>(-1);
  // With the room reserved, the push_back below cannot fail for lack of memory and lose a
  // descriptor that is already open.
  series_.reserve(series_.size() + 1);
  int failure = 0;
  {
    SignalsBlocked blocked;
    data->fd = ::open(data->file.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (data->fd >= 0) {
      data->file.Arm();
    } else {
      failure = errno;
    }
  }
  if (failure != 0) {
    *error = "--plot: cannot write " + data->file.path() + ": " + std::strerror(failure);
    return -1;
  }
  data->out->set_fd(data->fd);
  series_.push_back(std::move(data));
  return static_cast<int>(series_.size()) - 1;
}

// Values 1, NaN, NaN, 2 become a row, one blank line and a row. Since in_gap starts out true, gaps
// before the first point write nothing. Only real rows count in points, which Render uses to skip
// empty series.
void Plot::WritePoint(Data* data, double x, double y) {
  if (std::isnan(y)) {
    // One blank line breaks the line; more would start a new data set.
    if (!data->in_gap) data->out->Append('\n');
    data->in_gap = true;
    return;
  }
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
                  const std::string& zone, std::string* error) {
  std::string plot;
  for (const std::unique_ptr<Data>& data : series_) {
    Data* series = data.get();
    // Points reach the data file only here: AddPoint merely feeds the reducer. Calling Emit again
    // would append the same rows a second time.
    data->reduced.Emit([series](double x, double y) { WritePoint(series, x, y); },
                       [series] { WritePoint(series, 0, std::nan("")); });
    if (!data->out->Flush()) {
      *error = "--plot: cannot write " + data->file.path() + ": " + data->out->error();
      return false;
    }
    if (data->points == 0) continue;  // gnuplot refuses a file without points
    plot += plot.empty() ? "plot " : ", \\\n     ";
    plot += GnuplotQuote(data->file.path()) + " using 1:2 with lines";
    // The unique_ptrs are compared by the pointers they hold, so this picks out the series with
    // index 0, even when it was skipped for having no points.
    plot += data == series_.front() ? " lw 1 lc rgb '#a0a0a0'" : " lw 2";
    plot += " title " + GnuplotQuote(data->title);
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
  // A drawing that replaces a file goes to its temporary file; one written
  // straight (a FIFO, say) goes to gnuplot's standard output.
  if (target_file_.replaces())
    script += "set output " + GnuplotQuote(target_file_.write_path()) + "\n";
  script += "set title " + GnuplotQuote(title) + "\n";
  script += "set ylabel " + GnuplotQuote(y_label) + "\n";
  // Room on the right for the half of the last x label that lies past the
  // axis.
  script += "set grid\nset key below\nset rmargin 8\n";
  // gnuplot formats the seconds without converting them, so x must already be shifted to the
  // zone's clocks; zone only changes the label.
  if (time_axis) {
    script += "set xdata time\nset timefmt '%s'\nset format x '%Y-%m-%d'\nset xlabel " +
              GnuplotQuote("time (" + zone + ")") + "\n";
  } else {
    script += "set xlabel 'time'\n";
  }
  script += plot + "\n";
  script_.set_path(dir_.path() + "/plot.gp");
  if (!WriteFile(&script_, script)) {
    *error = "--plot: cannot write the gnuplot script " + script_.path();
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // gnuplot's own messages go to our standard error; its standard output
  // must not mix with the CSV.
  posix_spawn_file_actions_adddup2(
      &actions, target_file_.replaces() ? STDERR_FILENO : target_file_.fd(), STDOUT_FILENO);
  std::string arg0 = "gnuplot";
  std::string arg1 = script_.path();
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // gnuplot starts with no signal held back, whatever is held back here.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the mask set above is ignored, and the child would inherit the one in force
  // in the SignalsBlocked scope around the spawn.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  int spawned = 0;
  {
    // The scope covers both the spawn and the recording of pid, so no held-back signal is handled
    // while the child runs unrecorded.
    SignalsBlocked blocked;
    // The program is found on PATH; its arguments are passed as they are,
    // through no shell.
    spawned = posix_spawnp(&pid, "gnuplot", &actions, &attributes, argv, environ);
    if (spawned == 0) SetChildForSignals(pid);
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number; ENOENT is what a search of PATH without a match gives,
  // and gets the installation hint.
  if (spawned == ENOENT) {
    *error =
        "--plot draws with gnuplot, which is not installed or not on PATH "
        "(on Debian: apt-get install gnuplot-nox)";
    return false;
  }
  if (spawned != 0) {
    *error = "--plot: cannot run gnuplot: " + std::string(std::strerror(spawned));
    return false;
  }
  int status = 0;
  int waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // Saved at once, because unblocking signals and clearing the child below may overwrite errno.
  const int wait_error = errno;
  {
    SignalsBlocked blocked;
    // After waitpid has reaped the child the system may give its number to another process, so it
    // must not stay recorded.
    SetChildForSignals(0);
  }
  if (waited < 0) {
    *error = "--plot: lost track of gnuplot: " + std::string(std::strerror(wait_error));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "--plot: gnuplot failed to draw " + target_;
    return false;
  }
  // An empty drawing would replace a picture with nothing.
  struct stat drawn;
  // Only a drawing that goes to a temporary file can be checked by size; a FIFO has no stored
  // content to measure.
  if (target_file_.replaces() &&
      (::stat(target_file_.write_path().c_str(), &drawn) != 0 || drawn.st_size == 0)) {
    *error = "--plot: gnuplot drew nothing into " + target_;
    return false;
  }
  return true;
}

}  // namespace tdd::host
