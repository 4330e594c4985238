/*
 * Keeps a linked list of armed paths and a few atomics for the signal handler to read. The list
 * changes only with the four handled signals blocked, and the handler runs with the same four
 * masked. It either passes the signal to the gentle stop and returns, or ends the child, removes
 * the armed paths and exits without running destructors.
 */
#include "signals.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tdd::host {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The armed paths, the latest first. Changed only with the signals held
// back, so that the handler never sees a half-linked list.
std::atomic<RemovedOnSignal*> armed_paths{nullptr};
std::atomic<pid_t> child_process{0};
std::atomic<void (*)(void*)> gentle_stop{nullptr};
std::atomic<void*> gentle_stop_arg{nullptr};
std::atomic<int> gentle_stop_signal{0};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kSignals) sigaddset(&set, signal);
  return set;
}

void Say(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

}  // namespace

void OnSignal(int signal) {
  if (signal == SIGINT || signal == SIGTERM) {
    void (*stop)(void*) = gentle_stop.load();
    int none = 0;
    // The exchange succeeds only from 0, so a second signal falls through to the removal below.
    if (stop != nullptr && gentle_stop_signal.compare_exchange_strong(none, signal)) {
      stop(gentle_stop_arg.load());
      return;
    }
  }
  if (const pid_t child = child_process.load(); child > 0) {
    ::kill(child, SIGTERM);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // Latest first: files armed after their directory are gone before its rmdir, which needs it
  // empty.
  for (RemovedOnSignal* at = armed_paths.load(); at != nullptr; at = at->next_) {
    if (at->directory_) {
      ::rmdir(at->path_.c_str());
    } else {
      ::unlink(at->path_.c_str());
    }
  }
  // A closed pipe is the reader's choice, not news to report.
  if (signal != SIGPIPE) {
    Say("tdd-host: ");
    Say(SignalMessage(signal));
    Say("\n");
  }
  ::_exit(128 + signal);
}

const char* SignalMessage(int signal) {
  switch (signal) {
    case SIGINT:
      return "interrupted";
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hung up";
    default:
      return "ended by a signal";
  }
}

void SetGentleStop(void (*stop)(void*), void* arg) {
  SignalsBlocked blocked;
  gentle_stop_arg.store(arg);
  gentle_stop.store(stop);
}

int GentleStopSignal() { return gentle_stop_signal.load(); }

void SetChildForSignals(pid_t child) { child_process.store(child); }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = OnSignal;
  // Masking all four keeps one handler run from interrupting another during the removal.
  action.sa_mask = HandledSignals();
  for (int signal : kSignals) {
    struct sigaction old {};
    if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

SignalsBlocked::SignalsBlocked() {
  const sigset_t set = HandledSignals();
  ::sigprocmask(SIG_BLOCK, &set, &previous_);
}

SignalsBlocked::~SignalsBlocked() { ::sigprocmask(SIG_SETMASK, &previous_, nullptr); }

AsynchronousSignalsHeldBack::AsynchronousSignalsHeldBack() {
  sigset_t all;
  sigfillset(&all);
  // Blocking a signal that a fault then raises has undefined results, so these stay deliverable.
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
    sigdelset(&all, fault);
  }
  pthread_sigmask(SIG_BLOCK, &all, &previous_);
}

AsynchronousSignalsHeldBack::~AsynchronousSignalsHeldBack() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void RemovedOnSignal::Arm(bool directory) noexcept {
  // Linking an entry that is already first would point it at itself, and the handler's walk would
  // not end.
  if (armed_) return;
  SignalsBlocked blocked;
  directory_ = directory;
  next_ = armed_paths.load();
  previous_ = nullptr;
  if (next_ != nullptr) next_->previous_ = this;
  armed_paths.store(this);
  armed_ = true;
}

void RemovedOnSignal::Disarm() noexcept {
  if (!armed_) return;
  SignalsBlocked blocked;
  // No previous entry means this one heads the list.
  if (previous_ != nullptr) {
    previous_->next_ = next_;
  } else {
    armed_paths.store(next_);
  }
  if (next_ != nullptr) next_->previous_ = previous_;
  next_ = previous_ = nullptr;
  armed_ = false;
}

void RemovedOnSignal::Remove() noexcept {
  if (!armed_) return;
  SignalsBlocked blocked;
  if (directory_) {
    ::rmdir(path_.c_str());
  } else {
    ::unlink(path_.c_str());
  }
  // Disarm blocks the signals again and restores the mask it found, so they stay blocked until
  // this function's own guard ends.
  Disarm();
}

}  // namespace tdd::host
