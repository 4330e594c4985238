// Ending a run on SIGINT, SIGTERM, SIGHUP or SIGPIPE: the temporary files
// and directories that the run made are removed, and the program exits with
// 128 + the signal's number, leaving every file it did not make as it was.
// While the run reads its input, SIGINT and SIGTERM end it gently instead:
// they only stop the reading, and the run ends itself (see SetGentleStop).
#ifndef TDD_HOST_SIGNALS_H_
#define TDD_HOST_SIGNALS_H_

#include <signal.h>
#include <sys/types.h>

#include <string>

namespace tdd::host {

// Installs the handler for the four signals, except where a signal is
// ignored already (as under nohup), which stays ignored.
void InstallSignalHandlers();

// While /*in*/ stop is set (null: never), the first SIGINT or SIGTERM calls
// stop(arg) in the handler and returns, for the run to end with the lines
// already read; a second one, or any other signal, ends the program at once.
// stop may only do what is safe in a signal handler.
void SetGentleStop(void (*stop)(void*), void* arg);
// The signal that asked for a gentle stop, or 0.
int GentleStopSignal();
// "interrupted", "terminated", ...: what a run ended by /*in*/ signal says.
const char* SignalMessage(int signal);

// A child process (gnuplot) that the signal handler ends and waits for
// before it removes the files, so that the child cannot make one again;
// 0 for none. Set it with the signals held back.
void SetChildForSignals(pid_t child);

// Holds the four signals back while it lives, so that a path is made and
// armed, or removed and disarmed, as one step.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// Holds back, on the calling thread while it lives, every signal but those
// that a fault raises on the thread that made it. Threads started meanwhile
// inherit that mask, so the asynchronous signals stay the main thread's,
// whose handler removes the run's files.
class AsynchronousSignalsHeldBack {
 public:
  AsynchronousSignalsHeldBack();
  ~AsynchronousSignalsHeldBack();
  AsynchronousSignalsHeldBack(const AsynchronousSignalsHeldBack&) = delete;
  AsynchronousSignalsHeldBack& operator=(const AsynchronousSignalsHeldBack&) = delete;

 private:
  sigset_t previous_;
};

// A path that the signal handler removes while it is armed. The handler
// only reads memory that was allocated before: the path is set first, then
// made (for example by mkstemp on path_data()), then armed.
class RemovedOnSignal {
 public:
  RemovedOnSignal() = default;
  ~RemovedOnSignal() { Disarm(); }
  RemovedOnSignal(const RemovedOnSignal&) = delete;
  RemovedOnSignal& operator=(const RemovedOnSignal&) = delete;

  void set_path(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  char* path_data() { return path_.data(); }
  bool armed() const { return armed_; }

  // directory: removed with rmdir, after the paths armed later than it.
  void Arm(bool directory = false) noexcept;
  void Disarm() noexcept;
  // Removes the path now, if armed, and disarms it.
  void Remove() noexcept;

 private:
  friend void OnSignal(int signal);

  std::string path_;
  bool directory_ = false;
  bool armed_ = false;
  RemovedOnSignal* next_ = nullptr;
  RemovedOnSignal* previous_ = nullptr;
};

}  // namespace tdd::host

#endif  // TDD_HOST_SIGNALS_H_
