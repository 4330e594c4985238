// Preloaded into tdd-host by the allocation-failure sweep: from the start of
// main, counts calls of malloc, calloc and realloc and makes call number
// TDD_FAIL_AT (counting from 1) fail, and with TDD_FAIL_MODE=always every
// call after it too. Without TDD_FAIL_AT it only counts, and writes the
// count to the file TDD_ALLOC_COUNT_PATH at exit.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
}

namespace {

bool counting = false;  // from main on
long calls = 0;
long fail_at = 0;  // 0: never
bool fail_from_then_on = false;
int (*real_main)(int, char**, char**) = nullptr;

bool ShouldFail() {
  if (!counting) return false;
  ++calls;
  return fail_at > 0 && (calls == fail_at || (fail_from_then_on && calls > fail_at));
}

int CountingMain(int argc, char** argv, char** envp) {
  if (const char* at = std::getenv("TDD_FAIL_AT")) fail_at = std::strtol(at, nullptr, 10);
  if (const char* mode = std::getenv("TDD_FAIL_MODE")) {
    fail_from_then_on = std::strcmp(mode, "always") == 0;
  }
  counting = true;
  return real_main(argc, argv, envp);
}

__attribute__((destructor)) void ReportCount() {
  const char* path = std::getenv("TDD_ALLOC_COUNT_PATH");
  if (path == nullptr || !counting) return;
  counting = false;
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", calls);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::write(fd, text, static_cast<std::size_t>(length)) < 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  if (ShouldFail()) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(block, size);
}

// Wraps the program's main, so that counting starts there and not in the
// loader or the C++ runtime's start-up.
int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv, void (*init)(),
                      void (*fini)(), void (*rtld_fini)(), void* stack_end) {
  using Start =
      int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(), void (*)(), void*);
  const auto start = reinterpret_cast<Start>(::dlsym(RTLD_NEXT, "__libc_start_main"));
  real_main = main;
  return start(CountingMain, argc, argv, init, fini, rtld_fini, stack_end);
}

}  // extern "C"
