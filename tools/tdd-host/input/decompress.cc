#include "decompress.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <new>

namespace tdd::host {
namespace {

constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kZstdMagic("\x28\xb5\x2f\xfd", 4);
// A skippable zstd frame: its first byte is 0x50 to 0x5f, then these.
constexpr std::string_view kZstdSkippableTail("\x2a\x4d\x18", 3);

// Whether /*in*/ head is a signature's first bytes, or begins with all of
// it (whole).
bool Begins(std::string_view head, std::string_view magic, bool* whole) {
  const std::size_t n = std::min(head.size(), magic.size());
  if (head.substr(0, n) != magic.substr(0, n)) return false;
  *whole = head.size() >= magic.size();
  return true;
}

bool BeginsSkippableZstd(std::string_view head, bool* whole) {
  if (head.empty() || (static_cast<unsigned char>(head[0]) & 0xf0) != 0x50) return false;
  return Begins(head.substr(1), kZstdSkippableTail, whole);
}

// Formats a CSV is often mistaken for, by their first bytes.
struct KnownFormat {
  std::string_view magic;
  const char* name;
};
constexpr KnownFormat kKnownFormats[] = {
    {std::string_view("\x89PNG\r\n\x1a\n", 8), "PNG image"},
    {std::string_view("\xff\xd8\xff", 3), "JPEG image"},
    {"GIF8", "GIF image"},
    {"%PDF-", "PDF document"},
    {std::string_view("\x7f"
                      "ELF",
                      4),
     "ELF executable or library"},
    {std::string_view("\xfd"
                      "7zXZ\0",
                      6),
     "xz data"},
    {std::string_view("7z\xbc\xaf\x27\x1c", 6), "7z archive"},
    {std::string_view("\x04\x22\x4d\x18", 4), "lz4 data"},
    {std::string_view("PK\x03\x04", 4), "zip archive, as an .xlsx workbook is"},
    {std::string_view("\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8), "OLE file, as an .xls workbook is"},
    {"PAR1", "Parquet file"},
    {std::string_view("SQLite format 3\0", 16), "SQLite database"},
    {std::string_view("\xff\xfe", 2), "UTF-16 text; save it as UTF-8"},
    {std::string_view("\xfe\xff", 2), "UTF-16 text; save it as UTF-8"},
};

bool IsBzip2(std::string_view head) {
  // "BZh", the block size, then the magic of a block or of the stream's end.
  return head.size() >= 10 && head.substr(0, 3) == "BZh" && head[3] >= '1' && head[3] <= '9' &&
         (head.substr(4, 6) == "1AY&SY" || head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90");
}

// A byte that CSV text never holds: the control characters other than tab,
// line feed, vertical tab, form feed and carriage return.
bool IsBinaryByte(unsigned char c) { return c < 0x09 || (c > 0x0d && c < 0x20); }

class GzipDecompressor final : public Decompressor {
 public:
  GzipDecompressor() = default;
  ~GzipDecompressor() override {
    if (ready_) inflateEnd(&stream_);
  }
  GzipDecompressor(const GzipDecompressor&) = delete;
  GzipDecompressor& operator=(const GzipDecompressor&) = delete;

  // 16 above the largest window: gzip members only, with their header and
  // trailer checked.
  bool Init() { return ready_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK; }

  bool Decode(std::string_view* input, char* out, std::size_t room, std::size_t* produced,
              std::string* error) override {
    *produced = 0;
    while (room > *produced) {
      if (input->empty() && !pending_output_) return true;
      if (ended_) {
        // One member ended; bytes after it begin the next.
        if (input->empty()) return true;
        inflateReset(&stream_);
        ended_ = false;
      }
      const std::size_t in_size = std::min<std::size_t>(input->size(), UINT_MAX);
      const std::size_t out_size = std::min<std::size_t>(room - *produced, UINT_MAX);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input->data()));
      stream_.avail_in = static_cast<uInt>(in_size);
      stream_.next_out = reinterpret_cast<Bytef*>(out + *produced);
      stream_.avail_out = static_cast<uInt>(out_size);
      const int status = inflate(&stream_, Z_NO_FLUSH);
      input->remove_prefix(in_size - stream_.avail_in);
      *produced += out_size - stream_.avail_out;
      pending_output_ = stream_.avail_out == 0;
      consumed_any_ = true;
      if (status == Z_STREAM_END) {
        ended_ = true;
        pending_output_ = false;
        continue;
      }
      if (status == Z_BUF_ERROR) return true;  // no progress: it needs more input
      if (status != Z_OK) {
        *error = std::string("corrupt gzip data (") +
                 (status == Z_MEM_ERROR    ? "out of memory"
                  : stream_.msg != nullptr ? stream_.msg
                                           : "unknown error") +
                 ")";
        return false;
      }
    }
    return true;
  }
  bool complete() const override { return ended_ || !consumed_any_; }
  const char* name() const override { return "gzip"; }

 private:
  z_stream stream_{};
  bool ready_ = false;
  bool ended_ = false;           // the last member ended and no byte came after it
  bool pending_output_ = false;  // out was filled: more may come without input
  bool consumed_any_ = false;
};

class ZstdDecompressor final : public Decompressor {
 public:
  ZstdDecompressor() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecompressor() override { ZSTD_freeDStream(stream_); }
  ZstdDecompressor(const ZstdDecompressor&) = delete;
  ZstdDecompressor& operator=(const ZstdDecompressor&) = delete;

  bool Init() { return stream_ != nullptr && !ZSTD_isError(ZSTD_initDStream(stream_)); }

  bool Decode(std::string_view* input, char* out, std::size_t room, std::size_t* produced,
              std::string* error) override {
    ZSTD_inBuffer in{input->data(), input->size(), 0};
    ZSTD_outBuffer buffer{out, room, 0};
    // A frame's end makes the call return early: go on into the next one.
    while (buffer.pos < buffer.size && (in.pos < in.size || pending_output_)) {
      const std::size_t before = buffer.pos;
      const std::size_t hint = ZSTD_decompressStream(stream_, &buffer, &in);
      if (ZSTD_isError(hint)) {
        // A frame made for a larger window (zstd --long) is sound, but its
        // window would take more memory than the reader allows.
        *error = ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge
                     ? "zstd data whose window exceeds 128 MiB (as zstd --long makes): "
                       "decompress it first"
                     : std::string("corrupt zstd data (") + ZSTD_getErrorName(hint) + ")";
        input->remove_prefix(in.pos);
        *produced = buffer.pos;
        return false;
      }
      frame_ended_ = hint == 0;
      pending_output_ = buffer.pos == buffer.size && !frame_ended_;
      if (buffer.pos == before && in.pos == in.size) break;
    }
    input->remove_prefix(in.pos);
    *produced = buffer.pos;
    return true;
  }
  bool complete() const override { return frame_ended_; }
  const char* name() const override { return "zstd"; }

 private:
  ZSTD_DStream* stream_;
  bool frame_ended_ = true;  // no frame begun, or the last one ended
  bool pending_output_ = false;
};

}  // namespace

InputFormat SniffFormat(std::string_view head, bool at_end) {
  bool whole = false;
  if (Begins(head, kGzipMagic, &whole) || Begins(head, kZstdMagic, &whole) ||
      BeginsSkippableZstd(head, &whole)) {
    if (whole) return head.substr(0, 2) == kGzipMagic ? InputFormat::kGzip : InputFormat::kZstd;
    // An input too short to be compressed is text.
    return at_end ? InputFormat::kText : InputFormat::kUnknown;
  }
  return InputFormat::kText;
}

std::string BinaryKind(std::string_view head) {
  for (const KnownFormat& known : kKnownFormats) {
    if (head.substr(0, known.magic.size()) == known.magic) return known.name;
  }
  if (IsBzip2(head)) return "bzip2 data";
  return FirstBinaryByte(head, 0);
}

std::string FirstBinaryByte(std::string_view bytes, std::size_t offset) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!IsBinaryByte(c)) continue;
    char text[64];
    std::snprintf(text, sizeof text, "the byte 0x%02x at offset %zu", c, offset + i);
    return text;
  }
  return "";
}

std::unique_ptr<Decompressor> Decompressor::Make(InputFormat format) {
  if (format == InputFormat::kGzip) {
    auto gzip = std::make_unique<GzipDecompressor>();
    if (gzip->Init()) return gzip;
  } else if (format == InputFormat::kZstd) {
    auto zstd = std::make_unique<ZstdDecompressor>();
    if (zstd->Init()) return zstd;
  }
  return nullptr;
}

}  // namespace tdd::host
