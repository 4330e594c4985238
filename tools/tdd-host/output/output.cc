#include "output.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace tdd::host {
namespace {
constexpr std::size_t kBufferSize = std::size_t{1} << 16;

__extension__ using Wide = unsigned __int128;

// "00" to "99", so that two digits are one copy.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The fraction digits of a value at least 1 and below 2^53 that are fewest
// to read back as it, and of those the closest, found exactly in 64-bit
// integers: the text the general shortest conversion writes, which
// readings and their means nearly always are, at a fraction of its cost.
// Answers null for other values, for a whole number and where rounding
// carries into the whole part, leaving what it wrote at out for the
// general conversion to write over.
char* WriteShortFraction(double v, char* out) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const bool negative = (bits >> 63) != 0;
  const int exponent = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  if (exponent < 0 || exponent > 51) return nullptr;
  const std::uint64_t stored = bits & ((std::uint64_t{1} << 52) - 1);
  const std::uint64_t mantissa = stored | (std::uint64_t{1} << 52);
  const int shift = 52 - exponent;  // fraction bits
  const std::uint64_t whole = mantissa >> shift;
  // The fraction, the unit and the distances to the values between v and
  // its neighbours, in quarters of v's last bit: the gap below a power of
  // two is half the one above.
  const std::uint64_t unit = std::uint64_t{1} << (shift + 2);
  std::uint64_t rest = (mantissa & ((std::uint64_t{1} << shift) - 1)) << 2;
  std::uint64_t below = stored == 0 ? 1 : 2;
  std::uint64_t above = 2;
  // Text that reads back as v may end on those halfway values when the
  // last bit is even, as reading rounds halfway to even.
  const std::uint64_t on_edge = (mantissa & 1) == 0 ? 1 : 0;
  auto low_fits = [&](std::uint64_t r, std::uint64_t b) { return r < b + on_edge; };
  auto high_fits = [&](std::uint64_t r, std::uint64_t a) { return r + a + on_edge > unit; };
  if (low_fits(rest, below) || high_fits(rest, above)) return nullptr;
  if (negative) *out++ = '-';
  char* const whole_at = out;
  if (whole < 10) {
    *out++ = static_cast<char>('0' + whole);
  } else if (whole < 100) {
    std::memcpy(out, kDigitPairs + 2 * whole, 2);
    out += 2;
  } else if (whole < 1000) {
    *out++ = static_cast<char>('0' + whole / 100);
    std::memcpy(out, kDigitPairs + 2 * (whole % 100), 2);
    out += 2;
  } else if (whole < 10000) {
    std::memcpy(out, kDigitPairs + 2 * (whole / 100), 2);
    std::memcpy(out + 2, kDigitPairs + 2 * (whole % 100), 2);
    out += 4;
  } else {
    out = std::to_chars(out, out + 20, whole).ptr;
  }
  // A double has 17 significant digits at most: more means an error.
  const int most = 18 - static_cast<int>(out - whole_at);
  *out++ = '.';
  char* const digits = out;
  int count = 0;
  // Several digits a step: once some text of n digits fits, one of n + 1
  // does too, so a step that ends past the fewest digits is taken again
  // in shorter ones. Four a step while the distances times ten thousand
  // fit in 64 bits (the rest times ten thousand takes 128), then two.
  while (count <= 12 && count + 4 < most) {
    const Wide quad_rest = static_cast<Wide>(rest) * 10000;
    const std::uint64_t quad_below = below * 10000;
    const std::uint64_t quad_above = above * 10000;
    const std::uint64_t quad_left = static_cast<std::uint64_t>(quad_rest) & (unit - 1);
    if (low_fits(quad_left, quad_below) || high_fits(quad_left, quad_above)) break;
    const auto quad = static_cast<std::uint64_t>(quad_rest >> (shift + 2));
    std::memcpy(digits + count, kDigitPairs + 2 * (quad / 100), 2);
    std::memcpy(digits + count + 2, kDigitPairs + 2 * (quad % 100), 2);
    count += 4;
    rest = quad_left;
    below = quad_below;
    above = quad_above;
  }
  for (;;) {
    const std::uint64_t pair_rest = rest * 100;
    const std::uint64_t pair_below = below * 100;
    const std::uint64_t pair_above = above * 100;
    const std::uint64_t pair = pair_rest >> (shift + 2);
    const std::uint64_t pair_left = pair_rest & (unit - 1);
    if (!low_fits(pair_left, pair_below) && !high_fits(pair_left, pair_above)) {
      std::memcpy(digits + count, kDigitPairs + 2 * pair, 2);
      count += 2;
      if (count >= most) return nullptr;
      rest = pair_left;
      below = pair_below;
      above = pair_above;
      continue;
    }
    rest *= 10;
    below *= 10;
    above *= 10;
    int digit = static_cast<int>(rest >> (shift + 2));
    rest &= unit - 1;
    if (!low_fits(rest, below) && !high_fits(rest, above)) {
      digits[count++] = static_cast<char>('0' + digit);
      rest = pair_left;
      below = pair_below;
      above = pair_above;
      digit = static_cast<int>(pair % 10);
    }
    const bool low = low_fits(rest, below);
    const bool high = high_fits(rest, above);
    if (high && (!low || 2 * rest > unit || (2 * rest == unit && digit % 2 != 0))) ++digit;
    if (digit == 10) return nullptr;
    digits[count++] = static_cast<char>('0' + digit);
    break;
  }
  return digits + count;
}

}  // namespace

OutputBuffer::OutputBuffer(int fd) : fd_(fd), buffer_(kBufferSize) {}

void OutputBuffer::Append(std::string_view text) {
  char* at = Reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
}

void OutputBuffer::AppendDouble(double v) { Commit(WriteDouble(v, Reserve(kMaxDoubleLength))); }

void OutputBuffer::MakeRoom(std::size_t n) {
  Flush();
  // After a failed write the buffer is only reused, never written.
  if (failed()) used_ = 0;
  if (buffer_.size() - used_ < n) buffer_.resize(used_ + n);
}

bool OutputBuffer::Flush() {
  std::size_t done = 0;
  while (done < used_ && !failed()) {
    const ssize_t wrote = ::write(fd_, buffer_.data() + done, used_ - done);
    if (wrote >= 0) {
      done += static_cast<std::size_t>(wrote);
    } else if (errno != EINTR) {
      error_ = std::strerror(errno);
    }
  }
  used_ = 0;
  return !failed();
}

char* WriteDouble(double v, char* out) {
  if (char* const end = WriteShortFraction(v, out)) return end;
  return std::to_chars(out, out + kMaxDoubleLength, v).ptr;
}

char* WriteDouble(double v, int precision, char* out) {
  if (precision == 0) return WriteDouble(v, out);
  return std::to_chars(out, out + kMaxDoubleLength, v, std::chars_format::general, precision).ptr;
}

}  // namespace tdd::host
