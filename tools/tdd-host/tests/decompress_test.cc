#include "decompress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_reader.h"
#include "compressed_text.h"
#include "run_program.h"

namespace tdd::host::testing {
namespace {

TEST(SniffFormat, WaitsOnlyWhileTheBytesBeginASignature) {
  struct Case {
    std::string head;
    bool at_end;
    InputFormat format;
  };
  const Case cases[] = {
      {"", false, InputFormat::kUnknown},
      {"", true, InputFormat::kText},
      {"\x1f", false, InputFormat::kUnknown},
      {"\x1f", true, InputFormat::kText},
      {"\x1f\x8b", false, InputFormat::kGzip},
      {"\x28\xb5\x2f", false, InputFormat::kUnknown},
      {"\x28\xb5\x2f\xfd", false, InputFormat::kZstd},
      {"\x50\x2a\x4d\x18", false, InputFormat::kZstd},  // a skippable frame
      {"(b", false, InputFormat::kText},
      // "T" may begin a skippable frame, "Ti" not: a header is never held up
      // past its first byte.
      {"T", false, InputFormat::kUnknown},
      {"Ti", false, InputFormat::kText},
      {"t,v\n", false, InputFormat::kText},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SniffFormat(c.head, c.at_end), c.format) << ShowCell(c.head) << " " << c.at_end;
  }
}

// Decodes /*in*/ compressed in pieces of /*in*/ piece input bytes into
// room-sized outputs; answers the text, and whether the stream was whole.
std::string DecodeInPieces(InputFormat format, const std::string& compressed, std::size_t piece,
                           std::size_t room, bool* complete) {
  const std::unique_ptr<Decompressor> decoder = Decompressor::Make(format);
  std::string text;
  std::vector<char> out(room);
  for (std::size_t at = 0; at < compressed.size() || !decoder->complete();) {
    const std::size_t size = std::min(piece, compressed.size() - at);
    std::string_view input(compressed.data() + at, size);
    std::size_t produced = 0;
    std::string error;
    EXPECT_TRUE(decoder->Decode(&input, out.data(), room, &produced, &error)) << error;
    text.append(out.data(), produced);
    at += size - input.size();
    if (produced == 0 && size == 0) break;  // truncated: nothing more comes
  }
  *complete = decoder->complete();
  return text;
}

// Members and frames decoded a byte at a time, into outputs as large as
// the first member's text (its end on an output's edge) and smaller.
TEST(Decompressor, DecodesEveryMemberWhateverThePieces) {
  const std::string first = "time,temp\n0,1\n1,";
  const std::string second = "3\n2,5\n";
  const std::pair<InputFormat, std::string> streams[] = {
      {InputFormat::kGzip, Gzip(first) + Gzip(second)},
      {InputFormat::kZstd, Zstd(first) + Zstd(second)},
      {InputFormat::kGzip, Gzip("") + Gzip(first + second)},
  };
  for (const auto& [format, compressed] : streams) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, compressed.size()}) {
      for (const std::size_t room : {std::size_t{1}, first.size(), std::size_t{4096}}) {
        SCOPED_TRACE("piece " + std::to_string(piece) + ", room " + std::to_string(room));
        bool complete = false;
        EXPECT_EQ(DecodeInPieces(format, compressed, piece, room, &complete), first + second);
        EXPECT_TRUE(complete);
      }
    }
  }
}

TEST(Decompressor, AStreamCutShortIsNotComplete) {
  const std::string text = "time,temp\n0,1\n1,3\n";
  for (const auto& [format, compressed] :
       {std::pair{InputFormat::kGzip, Gzip(text)}, std::pair{InputFormat::kZstd, Zstd(text)}}) {
    bool complete = true;
    DecodeInPieces(format, compressed.substr(0, compressed.size() - 3), 5, 64, &complete);
    EXPECT_FALSE(complete);
  }
}

// The reader over a pipe written a byte at a time: the signature split
// across reads, and a member ending where a read ends.
TEST(ChunkReaderDecoding, ReadsWhatComesInAnyPieces) {
  const std::string text = "time,temp\n0,1\n1,3\n2,5\n";
  for (const std::string& compressed :
       {Gzip(text.substr(0, 10)) + Gzip(text.substr(10)), Zstd(text)}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
      for (const char byte : compressed) {
        if (::write(fds[1], &byte, 1) != 1) break;
      }
      ::close(fds[1]);
    });
    std::string read;
    {
      ChunkReader reader(fds[0], 8);
      std::string line;
      ASSERT_TRUE(reader.ReadLine(&line)) << reader.error();
      read = line + "\n";
      Chunk chunk;
      while (reader.Next(&chunk)) read += chunk.bytes;
      EXPECT_EQ(reader.error(), "");
      EXPECT_NE(reader.compression(), nullptr);
    }
    writer.join();
    ::close(fds[0]);
    EXPECT_EQ(read, text);
  }
}

// A compressed file of no text is an empty input, not an error.
TEST(ChunkReaderDecoding, NoTextIsAnEmptyInput) {
  const std::string path = TestDir() + "/empty";
  for (const std::string& compressed : {Gzip(""), Zstd(""), Gzip("") + Gzip("")}) {
    WriteFile(path, compressed);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ChunkReader reader(fd);
    std::string line;
    EXPECT_FALSE(reader.ReadLine(&line));
    EXPECT_EQ(reader.error(), "");
    ::close(fd);
  }
}

}  // namespace
}  // namespace tdd::host::testing
