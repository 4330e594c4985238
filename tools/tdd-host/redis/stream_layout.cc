/*
 * Turns keys into numbers by pure arithmetic with no shared state: FNV-1a spreads readings over
 * partitions, while CRC16 picks the cluster slot of a Redis key.
 */
#include "stream_layout.h"

namespace tdd::host {

std::uint64_t Fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037u;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up would sign-extend where char is signed and change the
    // hash.
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211u;
  }
  return hash;
}

int PartitionOfKey(std::string_view key, int partitions) {
  // The remainder is taken unsigned, before narrowing, so it is never negative; partitions must be
  // above zero.
  return static_cast<int>(Fnv1a64(key) % static_cast<std::uint64_t>(partitions));
}

namespace {

// CRC16 with the polynomial 0x1021, starting from 0, most significant bit
// first: the one a cluster hashes its keys with.
std::uint16_t Crc16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (const char c : bytes) {
    crc ^= static_cast<std::uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

}  // namespace

int KeySlot(std::string_view key) {
  const std::size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const std::size_t close = key.find('}', open + 1);
    // "{s:3}:in" hashes just "s:3", but "{}:in" is hashed whole.
    if (close != std::string_view::npos && close > open + 1)
      key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals modulo 16384 because that is a power of two.
  return Crc16(key) & (kClusterSlots - 1);
}

}  // namespace tdd::host
