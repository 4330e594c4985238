// tdd-host: streams a CSV of readings through a chain of TDD windows loaded
// from the module, and writes the means that come out.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "options.h"
#include "run.h"
#include "signals.h"

namespace {

// Writes text to standard error without allocating.
void SayRaw(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// A closed standard descriptor would be taken by the next file opened, and
// messages or rows would land in it: each is opened on /dev/null instead,
// standard output read-only so that writing the CSV to it fails.
void KeepStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      ::open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
    }
  }
}

// Text printed to standard output, checked: a full disk is a failure.
int Print(const char* text) {
  if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0) {
    SayRaw("tdd-host: cannot write to standard output: ");
    SayRaw(std::strerror(errno));
    SayRaw("\n");
    return tdd::host::kExitInput;
  }
  return tdd::host::kExitOk;
}

int Main(int argc, char** argv) {
  using namespace tdd::host;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "tdd-host: %s\nRun tdd-host --help for the options.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) return Print(HelpText());
  if (options.version) return Print(VersionText());
  for (const std::string& warning : OptionWarnings(options))
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
  return Run(options);
}

}  // namespace

int main(int argc, char** argv) {
  KeepStandardDescriptors();
  tdd::host::InstallSignalHandlers();
  // Every failure ends here as a message and a status; the objects of the
  // run were unwound before, removing its temporary files.
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    SayRaw("tdd-host: out of memory\n");
  } catch (const std::exception& e) {
    SayRaw("tdd-host: ");
    SayRaw(e.what());
    SayRaw("\n");
  } catch (...) {
    SayRaw("tdd-host: stopped by an unknown failure\n");
  }
  return tdd::host::kExitInput;
}
