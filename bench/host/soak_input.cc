// tdd-host-soak-input: a keyed input for runs that never end. LINES lines
// (time, key, value) with times 0, 1, 2, ...; the keys change in blocks of
// BLOCK lines, each block with LIVE keys of its own taking turns, so that
// about LIVE keys are live at once and LINES / BLOCK * LIVE keys are seen in
// all (100 million lines, blocks of 100,000, 10,000 live: 10 million keys).
//
//   tdd-host-soak-input [LINES [BLOCK [LIVE]]]
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long long lines = argc > 1 ? std::atoll(argv[1]) : 100000000LL;
  const long long block = argc > 2 ? std::atoll(argv[2]) : 100000LL;
  const long long live = argc > 3 ? std::atoll(argv[3]) : 10000LL;
  if (lines < 1 || block < 1 || live < 1) {
    std::fprintf(stderr, "usage: tdd-host-soak-input [LINES [BLOCK [LIVE]]]\n");
    return 2;
  }
  std::string out = "t,k,v\n";
  char number[24];
  for (long long i = 0; i < lines; ++i) {
    const long long key = i / block * live + i % live;
    out += std::string_view(number, std::to_chars(number, number + sizeof number, i).ptr - number);
    out += ",k";
    out +=
        std::string_view(number, std::to_chars(number, number + sizeof number, key).ptr - number);
    out += ',';
    out.push_back(static_cast<char>('0' + i % 10));
    out += '\n';
    if (out.size() >= (1 << 16) || i + 1 == lines) {
      for (std::size_t done = 0; done < out.size();) {
        const ssize_t wrote = ::write(STDOUT_FILENO, out.data() + done, out.size() - done);
        if (wrote <= 0) return 1;  // the reader is gone
        done += static_cast<std::size_t>(wrote);
      }
      out.clear();
    }
  }
  return 0;
}
