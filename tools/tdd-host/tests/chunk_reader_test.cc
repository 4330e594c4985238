#include "chunk_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe_feed.h"

namespace tdd::host {
namespace {

struct NumberedLine {
  std::int64_t number;
  std::string text;
  bool operator==(const NumberedLine&) const = default;
};

// The lines of text as the CSV reader counts them: every \n ends one, a
// \r before it (or at the end) is not part of it, and a last line without a
// break is a line unless it is empty.
std::vector<NumberedLine> LinesBySplitting(const std::string& text) {
  std::vector<NumberedLine> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({static_cast<std::int64_t>(lines.size()) + 1, std::string(line)});
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return lines;
}

// The lines that ChunkReader::ReadLine answers for text through a pipe.
std::vector<std::string> ReadLines(const std::string& text, std::string* error = nullptr) {
  PipeFeed feed(text);
  ChunkReader reader(feed.fd());
  std::vector<std::string> lines;
  std::string line;
  while (reader.ReadLine(&line)) {
    lines.push_back(line);
    EXPECT_EQ(reader.next_line(), static_cast<std::int64_t>(lines.size()) + 1);
  }
  if (error != nullptr) *error = reader.error();
  return lines;
}

TEST(ChunkReader, ReadLineSplitsAtLineBreaksOfEitherKind) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(ReadLines(""), Lines{});
  EXPECT_EQ(ReadLines("a"), Lines{"a"});
  EXPECT_EQ(ReadLines("a\n"), Lines{"a"});
  EXPECT_EQ(ReadLines("a\r\nb\r\n"), (Lines{"a", "b"}));
  EXPECT_EQ(ReadLines("a\n\nb"), (Lines{"a", "", "b"}));
  EXPECT_EQ(ReadLines("a\rb\n"), Lines{"a\rb"});
}

// Lines that straddle the reader's reads, and one longer than many of them,
// arrive whole.
TEST(ChunkReader, ReadLineKeepsLinesWholeAcrossReads) {
  std::string text;
  std::vector<std::string> expected;
  for (int i = 0; i < 200000; ++i) {
    expected.push_back(std::to_string(i * 7919) + ",x");
    text += expected.back() + "\n";
  }
  expected.push_back(std::string(3 << 20, 'y'));
  text += expected.back() + "\n";
  expected.push_back("last");
  text += "last";
  std::string error;
  EXPECT_EQ(ReadLines(text, &error), expected);
  EXPECT_EQ(error, "");
}

// The lines of every chunk, checking what each chunk promises on the way.
std::vector<NumberedLine> LinesByChunks(const std::string& text, std::size_t chunk_bytes) {
  PipeFeed feed(text);
  ChunkReader reader(feed.fd(), chunk_bytes);
  std::vector<NumberedLine> lines;
  Chunk chunk;
  std::int64_t offset = 0;
  while (reader.Next(&chunk)) {
    EXPECT_FALSE(chunk.bytes.empty());
    EXPECT_EQ(chunk.first_line, static_cast<std::int64_t>(lines.size()) + 1);
    offset += static_cast<std::int64_t>(chunk.bytes.size());
    EXPECT_EQ(chunk.end_offset, offset);
    if (offset < static_cast<std::int64_t>(text.size())) {
      EXPECT_EQ(chunk.bytes.back(), '\n');
    }
    const std::size_t before = lines.size();
    ForEachLine(chunk, [&](std::string_view line, std::int64_t number) {
      lines.push_back({number, std::string(line)});
      return true;
    });
    EXPECT_EQ(static_cast<std::int64_t>(lines.size() - before), chunk.lines);
  }
  EXPECT_EQ(reader.error(), "");
  EXPECT_EQ(offset, static_cast<std::int64_t>(text.size()));
  return lines;
}

// Chunks of any size hold the same lines, with the same numbers, as the
// input split at its line breaks: breaks of either kind, blank lines, a missing final
// break, a lone \r inside a line, lines longer than a chunk, and a quoted
// line break, which the CSV reader does not support and both split at.
TEST(ChunkReader, SplitsAtEveryLineBreak) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += std::to_string(i * 7919) + (i % 5 == 0 ? "\r\n" : "\n");
  const std::string long_line = "short\n" + std::string(10000, 'y') + "\nend";
  const std::vector<std::string> inputs = {
      "",        "\n",     "a",          "a\n",      "a\r\nb\r\n",
      "a\n\nb",  "a\rb\n", "a\r",        "\r\n\r\n", "x,\"quoted\nbreak\"\ny\n",
      long_line, many,     many + "tail"};
  for (const std::string& input : inputs) {
    const std::vector<NumberedLine> expected = LinesBySplitting(input);
    for (const std::size_t chunk_bytes : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
      SCOPED_TRACE("input of " + std::to_string(input.size()) + " bytes in chunks of " +
                   std::to_string(chunk_bytes));
      EXPECT_EQ(LinesByChunks(input, chunk_bytes), expected);
    }
  }
}

TEST(ChunkReader, HeaderLineAloneThenChunksFromLineTwo) {
  PipeFeed feed("\xEF\xBB\xBFtime,a\r\n1,2\n3,4");
  ChunkReader reader(feed.fd(), 3);
  std::string header;
  ASSERT_TRUE(reader.ReadLine(&header));
  EXPECT_EQ(header, "\xEF\xBB\xBFtime,a");
  Chunk chunk;
  std::vector<NumberedLine> lines;
  while (reader.Next(&chunk)) {
    ForEachLine(chunk, [&](std::string_view line, std::int64_t number) {
      lines.push_back({number, std::string(line)});
      return true;
    });
  }
  EXPECT_EQ(lines, (std::vector<NumberedLine>{{2, "1,2"}, {3, "3,4"}}));

  PipeFeed blank_header("\nx\n");
  ChunkReader blank(blank_header.fd());
  ASSERT_TRUE(blank.ReadLine(&header));
  EXPECT_EQ(header, "");
  EXPECT_EQ(blank.next_line(), 2);

  PipeFeed only_header("time,a");
  ChunkReader alone(only_header.fd());
  ASSERT_TRUE(alone.ReadLine(&header));
  EXPECT_EQ(header, "time,a");
  EXPECT_FALSE(alone.ReadLine(&header));
  EXPECT_FALSE(alone.Next(&chunk));
  EXPECT_EQ(chunk.lines, 0);
  EXPECT_EQ(alone.error(), "");
}

// A line longer than the limit stops the reader with its number, after
// every line before it; a read error stops it with the reason.
TEST(ChunkReader, RefusesALineTooLongAndReportsReadErrors) {
  for (const std::size_t chunk_bytes : {1, 8, 64}) {
    PipeFeed feed("ok\nfine\n" + std::string(40, 'x') + "\nnever\n");
    ChunkReader reader(feed.fd(), chunk_bytes, 16);
    Chunk chunk;
    std::int64_t lines = 0;
    while (reader.Next(&chunk)) lines += chunk.lines;
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(reader.error(), "line 3 is longer than 16 bytes");
    EXPECT_FALSE(reader.Next(&chunk));
  }
  PipeFeed header(std::string(40, 'h') + "\n");
  ChunkReader header_reader(header.fd(), 64, 16);
  std::string line;
  EXPECT_FALSE(header_reader.ReadLine(&line));
  EXPECT_EQ(header_reader.error(), "line 1 is longer than 16 bytes");

  ChunkReader closed(-1);
  Chunk chunk;
  EXPECT_FALSE(closed.Next(&chunk));
  EXPECT_EQ(closed.error(), "cannot read the input: Bad file descriptor");
}

}  // namespace
}  // namespace tdd::host
