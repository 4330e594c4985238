// Where a stream's data lives in Redis. A stream NAME of P partitions:
// partition p owns every key that begins with the hash tag {NAME:p}, so that
// a cluster keeps them in one slot and one transaction covers them:
//
//   {NAME:p}:in     the readings, one entry a CSV line (field = column)
//   {NAME:p}:out    the rows, one entry a CSV row (field = output column)
//   {NAME:p}:bad    the entries a worker refused, with an "error" field
//   {NAME:p}:lease  the token of the worker that owns the partition, with
//                   an expiry
//   {NAME:p}:state  a hash: key -> that key's saved chain
//   {NAME:p}:pos    a hash: the last input entry consumed (id), the commit
//                   number (seq), the input's columns and time form (form)
//
// and the live workers under {NAME}:workers, a sorted set of tokens scored
// by the time (ms) their registration lapses. A reading of key k goes to
// partition Fnv1a64(k) mod P.
#ifndef TDD_HOST_REDIS_STREAM_LAYOUT_H_
#define TDD_HOST_REDIS_STREAM_LAYOUT_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tdd::host {

// 64-bit FNV-1a of /*in*/ bytes.
std::uint64_t Fnv1a64(std::string_view bytes);

// The partition, from 0 to partitions - 1, of a reading of /*in*/ key.
int PartitionOfKey(std::string_view key, int partitions);

// The cluster slot (0 to 16383) of /*in*/ key: the CRC16 of its hash tag,
// the text between the first '{' and the first '}' after it when that is
// not empty, or else of the whole key.
int KeySlot(std::string_view key);

// The most slots a cluster has.
inline constexpr int kClusterSlots = 16384;

// The names of one partition's keys.
class PartitionKeys {
 public:
  PartitionKeys(std::string_view stream, int partition)
      : tag_("{" + std::string(stream) + ":" + std::to_string(partition) + "}") {}
  std::string in() const { return tag_ + ":in"; }
  std::string out() const { return tag_ + ":out"; }
  std::string bad() const { return tag_ + ":bad"; }
  std::string lease() const { return tag_ + ":lease"; }
  std::string state() const { return tag_ + ":state"; }
  std::string pos() const { return tag_ + ":pos"; }
  int slot() const { return KeySlot(tag_); }

 private:
  std::string tag_;
};

// The key of the live-worker registry of /*in*/ stream.
inline std::string WorkersKey(std::string_view stream) {
  return "{" + std::string(stream) + "}:workers";
}

// The most partitions a stream may have.
inline constexpr int kMaxPartitions = 4096;

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_STREAM_LAYOUT_H_
