/*
 * Formats the message into one string, so that prefix, text and line break go out in a single
 * call.
 */
#include "say.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace tdd::host {

void Say(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line = "tdd-host: ";
  const std::size_t prefix = line.size();
  // The extra character takes vsnprintf's terminator, which the line break then replaces.
  line.resize(prefix + static_cast<std::size_t>(length > 0 ? length : 0) + 1);
  std::vsnprintf(line.data() + prefix, line.size() - prefix, format, again);
  va_end(again);
  line.back() = '\n';
  std::fputs(line.c_str(), stderr);
}

}  // namespace tdd::host
