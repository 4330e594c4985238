// Reading the input in chunks of whole lines, so that several threads can
// parse it at once while every line keeps its number.
#ifndef TDD_HOST_INPUT_CHUNK_READER_H_
#define TDD_HOST_INPUT_CHUNK_READER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "csv_input.h"
#include "decompress.h"

namespace tdd::host {

// Consecutive whole lines of the input. A chunk ends just after a \n, so a
// \r\n is never split; only the input's last line may lack its line break.
// Quoted line breaks are not supported by the CSV reader, so every \n ends a
// line.
struct Chunk {
  std::string bytes;
  std::int64_t first_line = 0;  // the number of its first line, counting from 1
  std::int64_t lines = 0;
  std::int64_t end_offset = 0;  // bytes of input up to the chunk's end
};

class ChunkReader {
 public:
  static constexpr std::size_t kDefaultChunkBytes = std::size_t{1} << 18;
  // A line may not be longer than this, so that a file without line breaks
  // cannot take all memory.
  static constexpr std::size_t kMaxLineLength = std::size_t{1} << 28;

  // Reads /*in*/ fd, which stays the caller's, in chunks of at most about
  // chunk_bytes (at least one line each; less when a read brings less). A
  // line may not be longer than max_line bytes. Input compressed with gzip
  // or zstd, told by its first bytes, is decoded into the chunks; input
  // whose first bytes are not text is refused before any line is handed
  // out ("not a CSV text file").
  explicit ChunkReader(int fd, std::size_t chunk_bytes = kDefaultChunkBytes,
                       std::size_t max_line = kMaxLineLength);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Sets /*out*/ line to the next line alone, without its line break, for a
  // header read before the chunks. Answers false at the end of the input or
  // on an error, which error() then describes.
  bool ReadLine(std::string* line);
  // Fills /*out*/ chunk, reusing its buffer, with the next whole lines.
  // Answers false at the end of the input (chunk then holds no lines) or on
  // an error: a read error, or a line longer than max_line.
  bool Next(Chunk* chunk);

  // Safe from any thread and from a signal handler: makes the next read,
  // and one that waits for input (from a pipe or a terminal), give up, so
  // that a run can end while its input stalls. The reader then answers
  // false with an error.
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  // Whether the error is that Cancel stopped a read, rather than one that
  // came before it (the pipeline cancels its reader when it ends).
  bool stopped_by_cancel() const { return stopped_by_cancel_; }

  // The number of the line that the next call starts with.
  std::int64_t next_line() const { return next_line_; }
  // The input's bytes handed out so far (decoded, when it is compressed).
  std::int64_t offset() const { return offset_; }
  // "gzip" or "zstd" once the first line is read from compressed input;
  // null for text.
  const char* compression() const { return decoder_ != nullptr ? decoder_->name() : nullptr; }
  const std::string& error() const { return error_; }

 private:
  // Reads up to at_most more bytes to the end of pending_; false on an error.
  bool Fill(std::size_t at_most);
  // Reads raw_ until the input's first bytes tell its format.
  bool Sniff();
  // Decodes up to at_most bytes to the end of pending_.
  bool Decode(std::size_t at_most);
  // Reads up to at_most bytes of the input to /*out*/ to, /*out*/ got of
  // them (0 at its end); false on an error.
  bool ReadSome(char* to, std::size_t at_most, std::size_t* got);
  // Checks pending_ from /*in*/ from while it holds the input's first
  // kTextCheckBytes or its first line; false, with the error, for bytes
  // that are not text.
  bool CheckText(std::size_t from);
  void SetLineTooLong();
  // Where the first line longer than max_line_ starts in pending_[0, end),
  // or npos.
  std::size_t FindLongLine(std::size_t end) const;

  int fd_;
  int cancel_fds_[2] = {-1, -1};  // a pipe that Cancel writes to; none for a file
  std::atomic<bool> cancelled_{false};
  std::size_t chunk_bytes_;
  std::size_t max_line_;
  std::string pending_;  // read but not handed out; starts at a line
  bool at_end_ = false;
  bool live_ = false;  // the input may wait: hand out what came
  InputFormat format_ = InputFormat::kUnknown;
  std::unique_ptr<Decompressor> decoder_;
  std::string raw_;  // read but not decoded, or, for text, read to tell the format
  std::size_t raw_at_ = 0;
  bool raw_end_ = false;         // raw_ reached the end of the input
  std::string head_;             // the input's first bytes, while they are checked
  std::size_t checked_ = 0;      // the input's bytes checked for text
  bool header_checked_ = false;  // its first line among them
  std::string deferred_error_;   // an error after bytes that are handed out first
  bool stopped_by_cancel_ = false;
  std::int64_t next_line_ = 1;
  std::int64_t offset_ = 0;  // input bytes handed out
  std::string error_;
};

// Calls /*in*/ visit(line, number) for each line of /*in*/ chunk, in order,
// with the line break (\n or \r\n) removed, blank lines included; stops
// early when visit answers false. Answers false when it stopped early.
template <class Visit>
bool ForEachLine(const Chunk& chunk, Visit visit) {
  std::string_view rest = chunk.bytes;
  std::int64_t number = chunk.first_line;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line, number++)) return false;
  }
  return true;
}

}  // namespace tdd::host

#endif  // TDD_HOST_INPUT_CHUNK_READER_H_
