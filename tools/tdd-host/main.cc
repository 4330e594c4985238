// tdd-host: streams a CSV of readings through a chain of TDD windows loaded
// from the module, and writes the means that come out.
#include <cstdio>
#include <exception>
#include <string>

#include "options.h"
#include "run.h"

int main(int argc, char** argv) {
  using namespace tdd::host;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "tdd-host: %s\nRun tdd-host --help for the options.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return kExitOk;
  }
  try {
    return Run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tdd-host: %s\n", e.what());
    return kExitInput;
  }
}
