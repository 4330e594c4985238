// Compressed input: what the first bytes say an input is, and decoders of
// gzip and zstd that take the compressed bytes as they arrive.
#ifndef TDD_HOST_INPUT_DECOMPRESS_H_
#define TDD_HOST_INPUT_DECOMPRESS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tdd::host {

enum class InputFormat {
  kUnknown,  // the bytes so far begin a compressed format's signature: read on
  kText,     // anything else; whether it is text is checked on its bytes
  kGzip,
  kZstd,
};

// The format that /*in*/ head, the input's first bytes, begins; kUnknown
// while it is a proper prefix of a signature, unless at_end (no more bytes
// come), which makes it kText.
InputFormat SniffFormat(std::string_view head, bool at_end);

// Empty when /*in*/ head, the input's first bytes as read (decoded when the
// input is compressed), can be CSV text; else what the bytes look like, for
// "not a CSV text file (...)": a known format's name, or the offset of the
// first byte that text never holds, escaped.
std::string BinaryKind(std::string_view head);

// Empty when /*in*/ bytes, at offset in the input, hold no byte that text
// never holds; else the first one's value and offset, as BinaryKind says it.
std::string FirstBinaryByte(std::string_view bytes, std::size_t offset);

// How many of the input's first bytes BinaryKind is shown.
inline constexpr std::size_t kTextCheckBytes = 4096;

// Decodes one compressed stream, member after member (gzip) or frame after
// frame (zstd), into bytes.
class Decompressor {
 public:
  // Null for a format that is not compressed, or when the decoder's state
  // cannot be made (no memory).
  static std::unique_ptr<Decompressor> Make(InputFormat format);
  virtual ~Decompressor() = default;

  // Decodes from the front of /*in,out*/ input, which it advances past what
  // it consumed, into /*out*/ out, at most room bytes, setting /*out*/
  // produced. It stops when input is consumed or out is full; out full may
  // leave decoded bytes inside for the next call. Answers false with /*out*/
  // error for corrupt data.
  virtual bool Decode(std::string_view* input, char* out, std::size_t room, std::size_t* produced,
                      std::string* error) = 0;
  // Whether the bytes consumed so far end a whole member or frame: the
  // input may end here without being truncated.
  virtual bool complete() const = 0;
  // "gzip" or "zstd", for messages.
  virtual const char* name() const = 0;
};

}  // namespace tdd::host

#endif  // TDD_HOST_INPUT_DECOMPRESS_H_
