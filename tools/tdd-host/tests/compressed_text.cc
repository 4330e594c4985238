/*
 * Each function compresses a whole text in one call: it sizes a string for the worst case, fills
 * it and cuts it to the bytes written. A library error fails the calling test's expectation but
 * does not stop it.
 */
#include "compressed_text.h"

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

namespace tdd::host::testing {

std::string Gzip(const std::string& text) {
  z_stream stream{};
  // 16 above the largest window: a gzip header and trailer.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  std::string out(deflateBound(&stream, text.size()) + 64, '\0');
  // The cast is needed because zlib declares next_in without const, though deflate only reads from
  // it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string Zstd(const std::string& text) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(size));
  out.resize(size);
  return out;
}

}  // namespace tdd::host::testing
