/*
 * Reads directory and path state for file tests, and puts a shell script named gnuplot ahead of an
 * installed one: its text is pieced together from the behaviour asked for, and the search path
 * that finds it is returned.
 */
#include "host_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "run_program.h"

namespace tdd::host::testing {

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct stat Lstat(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) info.st_mode = 0;
  return info;
}

void SetMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

std::map<std::string, std::string> FakeGnuplot(const std::string& dir, Gnuplot behaviour) {
  const std::string program = dir + "/gnuplot";
  const std::string draw =
      "out=$(sed -n \"s/^set output '\\(.*\\)'$/\\1/p\" \"$1\")\n"
      "if [ -n \"$out\" ]; then echo '<svg/>' > \"$out\"; else echo '<svg/>'; fi\n";
  std::string script = "#!/bin/sh\n";
  if (behaviour == Gnuplot::kFails) script += "echo 'gnuplot: cannot draw' >&2\nexit 1\n";
  // kSilent matches none of these conditions, so its script is the bare interpreter line, which
  // exits 0.
  if (behaviour == Gnuplot::kDraws || behaviour == Gnuplot::kHangs) script += draw;
  if (behaviour == Gnuplot::kHangs) script += "exec sleep 60\n";
  WriteFile(program, script);
  SetMode(program, 0755);
  // The system directories follow dir, so the script still finds sed and sleep.
  return {{"PATH", dir + ":/usr/bin:/bin"}};
}

}  // namespace tdd::host::testing
