// tdd-host-redis-latency: how long a reading added to a partition's input
// stream takes to come back as its row in the partition's output stream,
// with tdd-host workers running on the stream (started by the caller with a
// chain that makes one level-0 row per line, such as --chain 2:1, and
// --key station). Adds LINES entries at RATE a second, numbering their
// times 0, 1, 2, ..., key k<line mod KEYS> in partition fnv1a64(key) mod P,
// reads every partition's output with XREAD BLOCK, and prints the 50th and
// 99th percentiles of the time from an entry's XADD to its row's read.
//
//   tdd-host-redis-latency --redis HOST:PORT --stream NAME --partitions P
//                          --rate R --lines N [--keys K]
//
// A password comes from TDD_REDIS_PASSWORD when it is set.
#include <hiredis.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "tdd-host-redis-latency: %s\n", why.c_str());
  std::exit(2);
}

// Takes only a whole decimal number of at least 1: "12x", "" and "0" all end the program. So a
// result is never 0, and main can use 0 to mean that an option was not given.
long Number(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) Fail(std::string("not a count: ") + text);
  return value;
}

// XORs each byte in before multiplying, the FNV-1a order, with the product wrapping modulo 2^64.
// The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the high bits
// where char is signed.
std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// Splits at the last colon, so a host part may itself contain colons. The reader and the writer
// each call this for a connection of their own: a hiredis context must not be shared between
// threads without locking, and a blocking XREAD would hold up the XADDs behind it.
redisContext* Connect(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) Fail("--redis wants HOST:PORT, not " + address);
  redisContext* context =
      redisConnect(address.substr(0, colon).c_str(), std::atoi(address.c_str() + colon + 1));
  if (context == nullptr || context->err != 0) Fail("cannot connect to " + address);
  if (const char* password = std::getenv("TDD_REDIS_PASSWORD"); password != nullptr) {
    auto* reply = static_cast<redisReply*>(redisCommand(context, "AUTH %s", password));
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) Fail("AUTH refused");
    freeReplyObject(reply);
  }
  return context;
}

// Builds names such as {temps:3}:in and {temps:3}:out. In a Redis Cluster the braces mark the part
// that is hashed, so both streams of a partition fall in one slot.
std::string Key(const std::string& stream, long p, const char* suffix) {
  return "{" + stream + ":" + std::to_string(p) + "}:" + suffix;
}

}  // namespace

int main(int argc, char** argv) {
  long rate = 0, lines = 0, keys = 100, partitions = 0;
  std::string address, stream;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so this one check keeps each argv[++i] below within range.
    if (i + 1 >= argc) Fail("a value is missing after " + std::string(arg));
    if (arg == "--redis") {
      address = argv[++i];
    } else if (arg == "--stream") {
      stream = argv[++i];
    } else if (arg == "--partitions") {
      partitions = Number(argv[++i]);
    } else if (arg == "--rate") {
      rate = Number(argv[++i]);
    } else if (arg == "--lines") {
      lines = Number(argv[++i]);
    } else if (arg == "--keys") {
      keys = Number(argv[++i]);
    } else {
      Fail("unknown option " + std::string(arg));
    }
  }
  if (address.empty() || stream.empty() || partitions == 0 || rate == 0 || lines == 0)
    Fail(
        "usage: tdd-host-redis-latency --redis HOST:PORT --stream NAME --partitions P "
        "--rate R --lines N [--keys K]");

  // Sized once and never resized, so the writer can fill later slots while the reader reads
  // earlier ones. latency_ms belongs to the reader alone until the join.
  std::vector<Clock::time_point> written(static_cast<std::size_t>(lines));
  std::vector<double> latency_ms;
  latency_ms.reserve(static_cast<std::size_t>(lines));
  std::atomic<long> published{0};  // lines whose XADD time is stored
  std::atomic<bool> all_written{false};

  // The reader: each level-0 row names its line by its time.
  std::thread reader([&] {
    redisContext* context = Connect(address);
    // The last entry ID seen in each partition. Starting from 0-0 rather than $ means rows that
    // arrive before the first XREAD are still delivered.
    std::vector<std::string> last(static_cast<std::size_t>(partitions), "0-0");
    Clock::time_point progress = Clock::now();
    while (static_cast<long>(latency_ms.size()) < lines) {
      // An XREAD that times out gives a nil reply after a second, so this check keeps being
      // reached on a silent stream. Any array reply restarts the 30 seconds.
      if (all_written.load() && Clock::now() - progress > std::chrono::seconds(30))
        Fail("rows for " + std::to_string(latency_ms.size()) + " of " + std::to_string(lines) +
             " entries, none for 30 s");
      std::vector<std::string> args = {"XREAD", "COUNT", "10000", "BLOCK", "1000", "STREAMS"};
      for (long p = 0; p < partitions; ++p) args.push_back(Key(stream, p, "out"));
      // XREAD wants all the keys first and then all the IDs in the same order, so last must stay
      // indexed by partition.
      args.insert(args.end(), last.begin(), last.end());
      std::vector<const char*> argv_c;
      std::vector<std::size_t> lengths;
      for (const std::string& a : args) {
        // These pointers go into the strings of args, which must stay unchanged until the command
        // has been formatted.
        argv_c.push_back(a.data());
        lengths.push_back(a.size());
      }
      auto* reply = static_cast<redisReply*>(
          redisCommandArgv(context, static_cast<int>(args.size()), argv_c.data(), lengths.data()));
      if (reply == nullptr) Fail("lost the connection");
      // Taken once per reply and before parsing, so that the cost of walking up to 10000 entries a
      // stream is not counted as latency.
      const Clock::time_point now = Clock::now();
      if (reply->type == REDIS_REPLY_ARRAY) progress = now;
      if (reply->type == REDIS_REPLY_ARRAY) {
        for (std::size_t s = 0; s < reply->elements; ++s) {
          const redisReply* one = reply->element[s];
          const std::string name(one->element[0]->str, one->element[0]->len);
          // Skips the brace, the stream name and the colon: for {temps:3}:out that is 5 + 2 = 7
          // characters, and strtol reads 3 and stops at the closing brace.
          const long p = std::strtol(name.c_str() + stream.size() + 2, nullptr, 10);
          const redisReply* entries = one->element[1];
          for (std::size_t e = 0; e < entries->elements; ++e) {
            const redisReply* entry = entries->element[e];
            // Moved on before the level is checked; otherwise skipped rows could be delivered
            // again by the next XREAD.
            last[static_cast<std::size_t>(p)].assign(entry->element[0]->str,
                                                     entry->element[0]->len);
            const redisReply* fields = entry->element[1];
            std::string_view level, time;
            for (std::size_t f = 0; f + 1 < fields->elements; f += 2) {
              const std::string_view field(fields->element[f]->str, fields->element[f]->len);
              const std::string_view value(fields->element[f + 1]->str,
                                           fields->element[f + 1]->len);
              if (field == "level") level = value;
              if (field == "time") time = value;
            }
            if (level != "0") continue;
            // Times are written in their shortest form, 100000 as 1e+05.
            double line_time = -1;
            std::from_chars(time.data(), time.data() + time.size(), line_time);
            const auto line = static_cast<long>(line_time);
            // A time that does not parse leaves line_time at -1 and is dropped here, before it
            // could index written.
            if (line < 0 || line >= lines) continue;
            while (published.load(std::memory_order_acquire) <= line) std::this_thread::yield();
            latency_ms.push_back(std::chrono::duration<double, std::milli>(
                                     now - written[static_cast<std::size_t>(line)])
                                     .count());
          }
        }
      }
      freeReplyObject(reply);
    }
    redisFree(context);
  });

  redisContext* writer = Connect(address);
  const Clock::time_point start = Clock::now();
  for (long line = 0; line < lines;) {
    // Every entry whose moment has come, pipelined.
    const auto due = static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() *
                                       static_cast<double>(rate));
    // At 1000 a second and 2.5 ms after the start, due is 2 and entries 0 to 2 go out. The line +
    // 1 guarantees progress when the clock reads just short of the next moment.
    const long upto = std::min(lines, std::max(line + 1, due + 1));
    for (long l = line; l < upto; ++l) {
      const std::string key = "k" + std::to_string(l % keys);
      const long p = static_cast<long>(Fnv1a64(key) % static_cast<std::uint64_t>(partitions));
      const std::string in = Key(stream, p, "in"), time = std::to_string(l),
                        value = std::to_string(l % 97);
      // Only appends to the context's output buffer; nothing is sent until redisGetReply is
      // called.
      redisAppendCommand(writer, "XADD %s * time %s station %s value %s", in.c_str(), time.c_str(),
                         key.c_str(), value.c_str());
    }
    // One time for the whole batch, stored and published before anything is sent, so no row can
    // come back ahead of its write time.
    const Clock::time_point now = Clock::now();
    for (long l = line; l < upto; ++l) written[static_cast<std::size_t>(l)] = now;
    published.store(upto, std::memory_order_release);
    // The first call flushes the batch. Exactly one reply per XADD must be taken, or later calls
    // would return replies of earlier commands.
    for (long l = line; l < upto; ++l) {
      void* reply = nullptr;
      if (redisGetReply(writer, &reply) != REDIS_OK) Fail("XADD failed");
      freeReplyObject(reply);
    }
    line = upto;
    // Counted from start, not from now, so delays do not add up: after a slow batch next is
    // already past, and the following batch takes in all that fell due.
    const auto next =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                    static_cast<double>(line) / static_cast<double>(rate)));
    std::this_thread::sleep_until(next);
  }
  all_written.store(true);
  reader.join();
  redisFree(writer);
  std::sort(latency_ms.begin(), latency_ms.end());
  // With 200 lines, at(0.50) reads index 100 of the sorted times. The min keeps the index inside
  // the vector.
  auto at = [&](double share) {
    return latency_ms[std::min(latency_ms.size() - 1,
                               static_cast<std::size_t>(share * static_cast<double>(lines)))];
  };
  std::printf(
      "%ld entries at %ld/s over %ld keys, %ld partitions: p50 %.3f ms, p99 %.3f ms, "
      "max %.3f ms\n",
      lines, rate, keys, partitions, at(0.50), at(0.99), latency_ms.back());
  return 0;
}
