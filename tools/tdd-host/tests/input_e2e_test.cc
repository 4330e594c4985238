// The files a data person has at hand, end to end: compressed, binary,
// separated by other characters, with the time or text columns anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "compressed_text.h"
#include "run_program.h"

namespace tdd::host::testing::input_e2e_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kProgram = TDD_HOST_PROGRAM;

// Three rows one time step apart, which a window of width 2 turns into the means 1, then (1 + 3) /
// 2 = 2, then (3 + 5) / 2 = 4, with counts 1, 2 and 2. Cases that rearrange columns or change the
// separator keep these numbers, so they can expect the same kRows.
const std::string kInput = "time,temp\n0,1\n1,3\n2,5\n";
// --chain 2:1 over kInput.
const std::string kRows = "level,time,count,temp\n0,0,1,1\n0,1,2,2\n0,2,2,4\n";

// One run of the program: what it is given, and what it must answer. Every row of the table goes
// through the same test body, so a new kind of input needs a new row and no new code.
struct Case {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // and underscores.
  const char* name;
  std::string input;  // the file's bytes
  // The case's own options, without the input. The test puts "--chain 2:1" in front when neither
  // --chain nor --buckets is among them.
  std::vector<std::string> args;
  bool through_pipe;  // given on standard input rather than as a file
  // 0 for rows, with or without a warning; 1 when the input is at fault; 2 when an option is
  // malformed or does not fit the header or the chain.
  int status;
  std::string out;  // the whole standard output
  std::string err;  // a part of standard error; empty: none at all
};

// The table goes from the outside of a file to its meaning: compressed and damaged containers,
// other binary formats, separators, the choice of time, value and key columns with the hints for
// text cells, levels, options that change nothing, times that go back, and last malformed option
// values. Literals holding a NUL are given with their length, which must be corrected whenever
// their bytes change. Some are split in two because a hex escape takes in all hex digits after it:
// "\x7f" directly followed by "ELF" would swallow the E.
std::vector<Case> Cases() {
  // The header line takes 10 bytes and "0,1" with its line break 4, so byte 14 is the "1" that
  // starts the next line. The first half ends just after it and the second begins with ",3". A
  // decoder that treated the end of a member or frame as the end of a line would break that row.
  const std::string half_a = kInput.substr(0, 15), half_b = kInput.substr(15);
  // Spelled out for the case that asks for the items of a single window. No window lies below it,
  // so the output is the header row alone, with a warning.
  const std::string chain = "2:1";
  // With "2:1,2:2" the second window takes in the first one's mean at time 2, which is 4, giving
  // the level 1 row "1,2,1,4"; it comes before the level 0 row of the same time. With "--buckets
  // 2" times 0 and 1 share a bucket, mean 2, and time 2 stands alone with 5. Offsets count from 0:
  // in ControlBytes the header line is 10 bytes and "0," two more, so the bad byte is at 12. In
  // KeyedTimeGoesBack, b may start at 0 after a was at 1, since times are ordered within a key,
  // but a may not return to 0.
  return {
      {"PlainText", kInput, {}, false, 0, kRows, ""},
      {"GzipFile", Gzip(kInput), {}, false, 0, kRows, ""},
      // A member may end inside a line; the next member goes on with it.
      {"GzipMembers", Gzip(half_a) + Gzip(half_b), {}, false, 0, kRows, ""},
      {"GzipPipe", Gzip(kInput), {}, true, 0, kRows, ""},
      {"GzipMembersPipe", Gzip(half_a) + Gzip(half_b), {}, true, 0, kRows, ""},
      {"ZstdFile", Zstd(kInput), {}, false, 0, kRows, ""},
      {"ZstdFrames", Zstd(half_a) + Zstd(half_b), {}, false, 0, kRows, ""},
      {"ZstdPipe", Zstd(kInput), {}, true, 0, kRows, ""},
      {"GzipOfNothing", Gzip(""), {}, false, 1, "", "is empty: a header row was expected"},
      {"GzipMagicAlone", std::string("\x1f\x8b", 2), {}, false, 1, "", "truncated gzip data"},
      {"TruncatedGzip", Gzip(kInput).substr(0, 20), {}, false, 1, "", "truncated gzip data"},
      {"TruncatedZstd", Zstd(kInput).substr(0, 12), {}, true, 1, "", "truncated zstd data"},
      // A frame header asking for a 2 GiB window, then an empty last block.
      {"ZstdWindowTooLarge",
       std::string("\x28\xb5\x2f\xfd\x00\xa8\x01\x00\x00", 9),
       {},
       false,
       1,
       "",
       "zstd data whose window exceeds 128 MiB"},
      {"CorruptGzip",
       std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xff\xff\xff\xff", 14),
       {},
       false,
       1,
       "",
       "corrupt gzip data ("},
      {"Png",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       {},
       false,
       1,
       "",
       "not a CSV text file (PNG image)"},
      {"PngPipe",
       std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16),
       {},
       true,
       1,
       "",
       "standard input: not a CSV text file (PNG image)"},
      {"Xz",
       std::string("\xfd"
                   "7zXZ\0\0\x04\xe6\xd6\xb4\x46",
                   12),
       {},
       false,
       1,
       "",
       "not a CSV text file (xz data)"},
      {"Bzip2",
       std::string("BZh91AY&SY\x93\x1b\x07\xc9", 14),
       {},
       false,
       1,
       "",
       "not a CSV text file (bzip2 data)"},
      {"ControlBytes",
       std::string("time,temp\n0,\x01\x02\n", 15),
       {},
       false,
       1,
       "",
       "not a CSV text file (the byte 0x01 at offset 12)"},
      // A header longer than the bytes checked is checked to its end.
      {"LongHeaderWithAControlByte",
       "time," + std::string(4490, 'a') + "\x01,temp\n0,1,2\n",
       {},
       false,
       1,
       "",
       "not a CSV text file (the byte 0x01 at offset 4495)"},
      {"LongHeader",
       "time," + std::string(4490, 'a') + ",temp\n0,1,2\n",
       {"--columns", "temp"},
       false,
       0,
       "level,time,count,temp\n0,0,1,2\n",
       ""},
      {"GzipOfBinary",
       Gzip(std::string("\x7f"
                        "ELF\x02\x01\x01\0",
                        8)),
       {},
       false,
       1,
       "",
       "not a CSV text file (gzip data: ELF executable or library)"},
      {"SemicolonsUnsaid",
       "time;temp\n0;1\n",
       {},
       false,
       1,
       "",
       "the header names no value column after the time column (it holds a ';': give "
       "--delimiter ';' if that separates its cells)"},
      {"Semicolons", "time;temp\n0;1\n1;3\n2;5\n", {"--delimiter", ";"}, false, 0, kRows, ""},
      {"SemicolonsQuoted",
       "\"time\";\"temp\";\"site\"\n0;\"1\";\"a;b\"\n1;3;c\n2; 5 ;\"d\"\"e\"\n",
       {"--delimiter", ";", "--columns", "temp"},
       false,
       0,
       kRows,
       ""},
      {"TabsUnsaid", "time\ttemp\n0\t1\n", {}, false, 1, "", "give --delimiter tab"},
      {"Tabs", "time\ttemp\n0\t1\n1\t3\n2\t5\n", {"--delimiter", "tab"}, false, 0, kRows, ""},
      {"TabsEscaped", "time\ttemp\n0\t1\n1\t3\n2\t5\n", {"--delimiter", "\\t"}, true, 0, kRows, ""},
      // An empty cell between two tabs stays a cell.
      {"TabsWithAGap",
       "time\tnote\ttemp\n0\t\t1\n1\tx\t3\n2\t\t5\n",
       {"--delimiter", "tab", "--columns", "temp"},
       false,
       0,
       kRows,
       ""},
      {"TimeInTheMiddleUnsaid",
       "site,time,temp\nKSEA,0,1\n",
       {},
       false,
       1,
       "level,time,count,time,temp\n",
       ":2: column 1 (site): \"KSEA\""},
      {"TimeColumnByName",
       "site,time,temp\nKSEA,0,1\nKSEA,1,3\nKSEA,2,5\n",
       {"--time-column", "time", "--columns", "temp"},
       false,
       0,
       kRows,
       ""},
      {"TimeColumnByNumber",
       "temp,time\n1,0\n3,1\n5,2\n",
       {"--time-column", "2"},
       false,
       0,
       kRows,
       ""},
      {"TimeColumnLast",
       "temp,time\n1,0\n3,1\n5,2\n",
       {"--time-column", "time"},
       false,
       0,
       kRows,
       ""},
      {"ColumnsChosenAndOrdered",
       "time,a,b,c\n0,1,10,x\n1,3,30,y\n",
       {"--columns", "b,a"},
       false,
       0,
       "level,time,count,b,a\n0,0,1,10,1\n0,1,2,20,2\n",
       ""},
      {"TextColumnLeftOut",
       "time,site,temp\n0,KSEA,1\n1,KSEA,3\n2,KSEA,5\n",
       {"--columns", "temp"},
       false,
       0,
       kRows,
       ""},
      {"TextColumnUnsaid",
       "time,temp,note\n0,1,ok\n",
       {},
       false,
       1,
       "level,time,count,temp,note\n",
       ":2: column 3 (note): \"ok\": not a number; is it a key (--key note) or not a value "
       "column (--columns temp)?\n"},
      // A mistyped number is no text column: no hint.
      {"MistypedNumber",
       "time,temp,rain\n0,1.2.3,1\n",
       {},
       false,
       1,
       "level,time,count,temp,rain\n",
       ":2: column 2 (temp): \"1.2.3\": not a number\n"},
      {"TextColumnChosen",
       "time,temp,note\n0,1,ok\n",
       {"--columns", "temp,note"},
       false,
       1,
       "level,time,count,temp,note\n",
       ":2: column 3 (note): \"ok\": not a number\n"},
      {"LongFormWithoutKey",
       "time,station,temp\n0,KSEA,1\n1,KBFI,3\n",
       {},
       false,
       1,
       "level,time,count,station,temp\n",
       ":2: column 2 (station): \"KSEA\": not a number; is it a key (--key station) or not a "
       "value column (--columns temp)?\n"},
      // Text where the time is looked for by default: a column named for a
      // time is offered, else the option alone; a named one gets no hint.
      {"TextInTheFirstColumn",
       "station,Time,temp\nKSEA,0,1\n",
       {},
       false,
       1,
       "level,time,count,Time,temp\n",
       ":2: column 1 (station): \"KSEA\": not a number; is the time in another column "
       "(--time-column Time)?\n"},
      {"TextInTheFirstColumnNoTimeName",
       "station,t,temp\nKSEA,0,1\n",
       {},
       false,
       1,
       "level,time,count,t,temp\n",
       ":2: column 1 (station): \"KSEA\": not a number; is the time in another column "
       "(--time-column NAME|N)?\n"},
      {"TextInTheNamedTimeColumn",
       "station,time,temp\nKSEA,0,1\n",
       {"--time-column", "station"},
       false,
       1,
       "level,time,count,time,temp\n",
       ":2: column 1 (station): \"KSEA\": not a number\n"},
      {"LongFormWithKey",
       "time,station,temp\n0,KSEA,1\n1,KSEA,3\n2,KSEA,5\n",
       {"--key", "station"},
       false,
       0,
       "station,level,time,count,temp\nKSEA,0,0,1,1\nKSEA,0,1,2,2\nKSEA,0,2,2,4\n",
       ""},
      {"TextWithKeyGiven",
       "time,station,note,temp\n0,KSEA,x,1\n",
       {"--key", "station"},
       false,
       1,
       "station,level,time,count,note,temp\n",
       ":2: column 3 (note): \"x\": not a number; is it not a value column (--columns temp)?\n"},
      {"ColumnsUnknown",
       kInput,
       {"--columns", "temp,rain"},
       false,
       2,
       "",
       "/in.csv has no column \"rain\" (its columns: time, temp)"},
      {"ColumnsNameTheTime",
       kInput,
       {"--columns", "time"},
       false,
       2,
       "",
       "--columns: \"time\" is the time column"},
      {"ColumnsTwice",
       kInput,
       {"--columns", "temp,temp"},
       false,
       2,
       "",
       "--columns: \"temp\" is named twice"},
      {"TimeColumnUnknown",
       kInput,
       {"--time-column", "when"},
       false,
       2,
       "",
       "/in.csv has no column \"when\""},
      {"TimeColumnPastTheEnd",
       kInput,
       {"--time-column", "3"},
       false,
       2,
       "",
       "/in.csv has 2 columns (time, temp)"},
      {"KeyIsTheChosenTime",
       "t,k,v\n0,a,1\n",
       {"--time-column", "k", "--key", "k"},
       false,
       2,
       "",
       "--key: \"k\" is the time column"},
      {"LevelsOne",
       kInput,
       {"--chain", "2:1,2:2", "--levels", "1"},
       false,
       0,
       "level,time,count,temp\n1,2,1,4\n",
       ""},
      {"LevelsBoth",
       kInput,
       {"--chain", "2:1,2:2", "--levels", "1,0"},
       false,
       0,
       "level,time,count,temp\n0,0,1,1\n0,1,2,2\n1,2,1,4\n0,2,2,4\n",
       ""},
      {"LevelsOfItems",
       kInput,
       {"--chain", "2:1,2:2", "--levels", "1", "--emit", "items"},
       false,
       0,
       "level,time,temp\n1,2,4\n",
       ""},
      {"LevelPastTheChain",
       kInput,
       {"--chain", "2:1,2:2", "--levels", "2"},
       false,
       2,
       "",
       "--levels: the chain has no level 2 of aggregates (levels 0 to 1)"},
      {"LevelZeroOfItems",
       kInput,
       {"--chain", "2:1,2:2", "--levels", "0", "--emit", "items"},
       false,
       2,
       "",
       "--levels: the chain has no level 0 of items (levels 1 to 1)"},
      {"RootPeriodUnused",
       kInput,
       {"--chain", "2:2"},
       false,
       0,
       kRows,
       "warning: --chain: the root's period 2 changes nothing"},
      // A duration's number as written: 2h:2h resolves to 1:1 over 2h.
      {"RootDurationPeriodUnused",
       "time,temp\n2024-01-01T00:00:00,1\n",
       {"--chain", "2h:2h"},
       false,
       0,
       "level,time,count,temp\n0,2024-01-01T00:00:00,1,1\n",
       "warning: --chain: the root's period 2h changes nothing"},
      {"RootPeriodOfOneDuration",
       "time,temp\n2024-01-01T00:00:00,1\n",
       {"--chain", "2h:1h"},
       false,
       0,
       "level,time,count,temp\n0,2024-01-01T00:00:00,1,1\n",
       ""},
      // A bucket's width is its one window's period, and no idle one.
      {"BucketsOfPlainNumbers",
       kInput,
       {"--buckets", "2"},
       false,
       0,
       "level,time,count,temp\n0,0,2,2\n0,2,1,5\n",
       ""},
      {"ItemsOfOneWindow",
       kInput,
       {"--chain", chain, "--emit", "items"},
       false,
       0,
       "level,time,temp\n",
       "warning: --emit items writes the items entering windows below"},
      // The time column's form, known from the first line, decides whether
      // --epoch and --tz have anything to act on.
      {"EpochOfIsoTimes",
       "time,temp\n2024-01-01T00:00:00,1\n",
       {"--epoch", "s"},
       false,
       0,
       "level,time,count,temp\n0,2024-01-01T00:00:00,1,1\n",
       "warning: --epoch s changes nothing: it says what numeric times count, and the times are "
       "ISO times"},
      {"ZoneOfPlainNumbers",
       kInput,
       {"--tz", "Europe/Berlin"},
       false,
       0,
       kRows,
       "warning: --tz Europe/Berlin changes nothing: the times are numbers used as they are; give "
       "--epoch"},
      {"UnitOfPlainNumbers",
       kInput,
       {"--unit", "h"},
       false,
       0,
       kRows,
       "warning: --unit h changes nothing: the times are numbers used as they are, and so are "
       "--chain's; give --epoch"},
      {"UnitBesideDurationsOnly",
       "time,temp\n2024-01-01T00:00:00,1\n",
       {"--unit", "min", "--chain", "2h:1h"},
       false,
       0,
       "level,time,count,temp\n0,2024-01-01T00:00:00,1,1\n",
       "warning: --unit min changes nothing: it counts plain numbers, and every length given is a "
       "duration"},
      {"UnitOfEpochCounts",
       "time,temp\n0,1\n1,3\n",
       {"--unit", "s", "--epoch", "s", "--chain", "2:1"},
       false,
       0,
       "level,time,count,temp\n0,0,1,1\n0,1,2,2\n",
       ""},
      {"ZoneOfEpochCounts",
       "time,temp\n0,1\n3600,3\n",
       {"--tz", "Europe/Berlin", "--epoch", "s", "--chain", "2h:1h"},
       false,
       0,
       "level,time,count,temp\n0,0,1,1\n0,3600,2,2\n",
       ""},
      // The order rule names the time column where it is.
      {"TimeGoesBackInTheMiddle",
       "temp;time\n1;5\n3;4\n",
       {"--time-column", "2", "--delimiter", ";"},
       false,
       1,
       "level,time,count,temp\n0,5,1,1\n",
       ":3: column 2 (time): \"4\": earlier than the time on line 2"},
      {"KeyedTimeGoesBack",
       "k,time,v\na,1,1\nb,0,1\na,0,2\n",
       {"--key", "k", "--time-column", "time"},
       false,
       1,
       "k,level,time,count,v\na,0,1,1,1\nb,0,0,1,1\n",
       ":4: column 2 (time): \"0\": earlier than the time on line 2"},
      {"DelimiterOfTwoCharacters",
       kInput,
       {"--delimiter", ";;"},
       false,
       2,
       "",
       "--delimiter must be one character other than a quote or a line break (or tab), not "
       "\";;\""},
      {"DelimiterQuote", kInput, {"--delimiter", "\""}, false, 2, "", "--delimiter must be one"},
      {"ColumnsWithAGap",
       kInput,
       {"--columns", "temp,,rain"},
       false,
       2,
       "",
       "--columns needs column names separated by commas, not \"temp,,rain\""},
      {"LevelsNotNumbers",
       kInput,
       {"--levels", "1,x"},
       false,
       2,
       "",
       "--levels needs levels from 0 separated by commas, not \"1,x\""},
      {"LevelsNegative", kInput, {"--levels", "-1"}, false, 2, "", "--levels needs levels from 0"},
      {"TimeColumnEmpty",
       kInput,
       {"--time-column", ""},
       false,
       2,
       "",
       "--time-column needs a column name or a position from 1"},
  };
}

// GoogleTest finds this function through the namespace of Case and uses it to show the parameter.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Needs no state of its own: the fixture exists to carry the parameter type.
class InputFiles : public ::testing::TestWithParam<Case> {};

// Uses the case's name in place of its index, so a test reads as
// Table/InputFiles.GiveTheirRowsOrTheirMessage/PlainText and can be picked out with a filter, and
// its name stays the same when rows are added above it.
INSTANTIATE_TEST_SUITE_P(Table, InputFiles, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each file gives its rows, or its message and status; no message shows a
// byte that is not text.
TEST_P(InputFiles, GiveTheirRowsOrTheirMessage) {
  const Case& c = GetParam();
  // The name ends in .csv whatever the bytes are, so the compressed cases pass only if the format
  // is recognised from the content. Some expected messages contain "/in.csv", so they depend on
  // this name as well.
  const std::string path = TestDir() + "/in.csv";
  WriteFile(path, c.input);
  std::vector<std::string> args = c.args;
  if (std::find(args.begin(), args.end(), "--chain") == args.end() &&
      std::find(args.begin(), args.end(), "--buckets") == args.end()) {
    // Inserted in front, which leaves the case's own options together and in their order:
    // {"--levels", "1,x"} becomes --chain 2:1 --levels 1,x, followed by the input.
    args.insert(args.begin(), {"--chain", "2:1"});
  }
  // "-" makes the program read standard input, which the next line fills with the same bytes that
  // the file holds.
  args.push_back(c.through_pipe ? "-" : path);
  const ProgramResult result = RunProgram(kProgram, args, c.through_pipe ? c.input : "");
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(result.out, c.out);
  // An empty expectation means silence, so an unwanted warning fails a case even when its rows are
  // right. Otherwise a part is enough, because messages can begin with the path of the test's
  // directory.
  if (c.err.empty()) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_THAT(result.err, HasSubstr(c.err));
  }
  for (const char byte : result.err) {
    // Plain char may be signed, in which case bytes from 0x80 up would be negative and count as
    // control bytes. The cast lets them pass, so that below 0x20 the line break is the one byte
    // allowed.
    const auto c_byte = static_cast<unsigned char>(byte);
    EXPECT_TRUE(c_byte >= 0x20 || byte == '\n') << "a control byte in:\n" << result.err;
  }
}

// A long input cut short or damaged: the rows of the lines decoded before
// the damage is found are written, then the run fails naming the format.
TEST(CompressedInput, DamageAfterTheFirstRowsKeepsThemAndFails) {
  std::string text = "time,temp\n";
  // 40000 lines, so that half of the compressed data still decodes to many complete rows. The
  // values cycle through 0 to 12.
  for (int t = 0; t < 40000; ++t) text += std::to_string(t) + "," + std::to_string(t % 13) + "\n";
  const std::string dir = TestDir();
  WriteFile(dir + "/plain.csv", text);
  // The rows of the undamaged text, against which each damaged run is compared. If this run failed
  // the comparisons would mean nothing, hence the ASSERT.
  const ProgramResult whole = RunProgram(kProgram, {"--chain", "2:1", dir + "/plain.csv"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  // The trailer's check of the text, found wrong after the last line.
  std::string corrupt = Gzip(text);
  // A gzip member ends with eight bytes: the checksum of the text, then its length, four bytes
  // each. The byte changed is thus the first of the checksum. Exclusive or with a nonzero value is
  // sure to alter it, whatever it was, while all the compressed data before it stays intact.
  corrupt[corrupt.size() - 8] = static_cast<char>(corrupt[corrupt.size() - 8] ^ 0x55);
  struct Damaged {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Two inputs stop halfway through their compressed bytes; the third is complete and turns out
  // wrong only when its checksum is compared.
  const Damaged cases[] = {
      {"cut.gz", Gzip(text).substr(0, Gzip(text).size() / 2), "truncated gzip data"},
      {"cut.zst", Zstd(text).substr(0, Zstd(text).size() / 2), "truncated zstd data"},
      {"corrupt.gz", corrupt, "corrupt gzip data (incorrect data check)"},
  };
  for (const Damaged& c : cases) {
    // Runs with one thread and with three, because the rows before the damage must come out in
    // order, and the failure must be reported, however the work is divided.
    for (const char* threads : {"1", "3"}) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + threads);
      WriteFile(dir + "/" + c.name, c.bytes);
      const ProgramResult result =
          RunProgram(kProgram, {"--chain", "2:1", "--threads", threads, dir + "/" + c.name});
      EXPECT_EQ(result.status, 1);
      EXPECT_THAT(result.err, HasSubstr(std::string(c.name) + ": ")) << result.err;
      EXPECT_THAT(result.err, HasSubstr(c.message));
      // The header row is one line, so more than one means that at least one row of data came
      // through.
      EXPECT_GT(Lines(result.out).size(), 1u);
      // Equal sizes are allowed: with the wrong checksum all the text may have been decoded, and
      // its rows written, before the damage is found.
      EXPECT_LE(result.out.size(), whole.out.size());
      // The output must be an exact beginning of the full result, which rules out rows that are
      // missing in the middle, out of order or made from damaged text.
      EXPECT_THAT(whole.out, StartsWith(result.out));
    }
  }
}

// A large compressed file, fed to many parsers, gives the plain file's rows.
TEST(CompressedInput, ManyChunksGiveThePlainRows) {
  std::string text = "time,a,b\n";
  // Gives about 2.17 million bytes of text. The two columns repeat after 17 and 5 lines, so a pair
  // of values returns only after 85 lines, which helps a lost or swapped piece show up in the
  // means.
  for (int t = 0; t < 200000; ++t) {
    text += std::to_string(t) + "," + std::to_string(t % 17) + "," + std::to_string(t % 5) + "\n";
  }
  const std::string dir = TestDir();
  WriteFile(dir + "/plain.csv", text);
  // Two gzip members, divided at byte 1048576, near the middle of the text and without regard to
  // where a line ends. The decoder has to go on into the second member and join the line that may
  // be cut there.
  WriteFile(dir + "/in.gz", Gzip(text.substr(0, 1 << 20)) + Gzip(text.substr(1 << 20)));
  WriteFile(dir + "/in.zst", Zstd(text));
  // Two windows in a row, the second taking an item every 24 time units, so rows of both levels
  // must come out in the same order whichever of the four threads parsed their lines.
  const std::vector<std::string> args = {"--chain", "24:1,48:24", "--threads", "4"};
  // Adds nothing but the file's name to the shared arguments, so a difference in the rows can come
  // only from how the input was read.
  auto run = [&](const std::string& file) {
    std::vector<std::string> with_file = args;
    with_file.push_back(dir + "/" + file);
    return RunProgram(kProgram, with_file);
  };
  const ProgramResult plain = run("plain.csv");
  // The plain run is the yardstick for the other two, so the test stops here if it fails.
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const char* file : {"in.gz", "in.zst"}) {
    const ProgramResult compressed = run(file);
    EXPECT_EQ(compressed.status, 0) << compressed.err;
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both outputs in full
    // when they differ, and each has more than 200000 lines.
    EXPECT_TRUE(compressed.out == plain.out) << file << ": the rows differ";
  }
}

}  // namespace
}  // namespace tdd::host::testing::input_e2e_test
