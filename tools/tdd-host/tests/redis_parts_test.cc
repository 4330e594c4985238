// The parts of the Redis mode that need no server: the partition and slot
// hashes, addresses, the password file, the producer's XADDs, and one
// partition's feed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "module_host.h"
#include "options.h"
#include "partition_feed.h"
#include "redis_client.h"
#include "redis_run.h"
#include "stream_layout.h"
#include "xadd_format.h"

namespace tdd::host {
namespace {

TEST(StreamLayout, Fnv1a64KnownValues) {
  struct Case {
    const char* bytes;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{"", 0xcbf29ce484222325u}, Case{"a", 0xaf63dc4c8601ec8cu},
                        Case{"foobar", 0x85944171f73967e8u}}) {
    EXPECT_EQ(Fnv1a64(c.bytes), c.hash) << c.bytes;
  }
  // The partition is the hash modulo the number of partitions. The last hexadecimal digit here is
  // 8, so with 16 partitions the key goes to partition 8.
  EXPECT_EQ(PartitionOfKey("foobar", 16), static_cast<int>(0x85944171f73967e8u % 16));
}

// The slots a cluster node gives for the same keys (CLUSTER KEYSLOT).
TEST(StreamLayout, KeySlotsAsTheClusterHashesThem) {
  struct Case {
    const char* key;
    int slot;
  };
  // The brace cases fix which part is hashed: an empty first pair, as in foo{}{bar}, means the
  // whole key; foo{{bar}}zap hashes "{bar"; and foo{bar}{zap} hashes only the first tag, "bar".
  for (const Case& c :
       {Case{"", 0}, Case{"foo", 12182}, Case{"123456789", 12739},
        Case{"{user1000}.following", 3443}, Case{"{user1000}.followers", 3443},
        Case{"foo{}{bar}", 8363}, Case{"foo{{bar}}zap", 4015}, Case{"foo{bar}{zap}", 5061},
        Case{"{s:0}:in", 7509}, Case{"{s:15}:lease", 2975}, Case{"{}x", 10595}}) {
    EXPECT_EQ(KeySlot(c.key), c.slot) << c.key;
  }
  // Every key of a partition is in its slot.
  const PartitionKeys keys("s", 15);
  // A cluster accepts a transaction only when its keys share one slot, so a key name without the
  // common tag would break commits that touch several of them.
  for (const std::string& key :
       {keys.in(), keys.out(), keys.bad(), keys.lease(), keys.state(), keys.pos()})
    EXPECT_EQ(KeySlot(key), keys.slot()) << key;
}

// The bytes hiredis's own formatter makes of a command's arguments; empty
// when it fails.
std::string HiredisFormat(std::vector<const char*> argv, const std::vector<std::size_t>& lengths) {
  char* formatted = nullptr;
  const int length = redisFormatCommandArgv(&formatted, static_cast<int>(argv.size()), argv.data(),
                                            lengths.data());
  if (length <= 0) return {};
  // Copied before the buffer is freed, since hiredis allocated it and redisFreeCommand() has to
  // release it.
  const std::string bytes(formatted, static_cast<std::size_t>(length));
  redisFreeCommand(formatted);
  return bytes;
}

// The producer's XADDs are the bytes hiredis's formatter makes of the same
// arguments, whatever the values hold, one command after another.
TEST(XaddFormat, WritesWhatHiredisFormats) {
  const std::vector<std::string> names = {"time", "station", "temperature"};
  const XaddFormat format(names);
  // The head depends on the key and the names only, so one serves every entry appended below.
  const std::string head = format.Head("{s:12}:in");
  struct Case {
    EntryId id;
    std::vector<std::string_view> values;
  };
  // The explicit length keeps the bytes after the embedded NUL, where a plain C string would end
  // at "a". Six bytes also take in the literal's closing NUL.
  const std::string binary("a\0\r\nb", 6);
  const std::string long_value(70000, 'x');
  // Covers empty values, quotes, bytes that look like protocol ("$3\r\n"), the largest signed
  // 64-bit number in both halves of an id, and a value whose length has five digits. The values
  // are views, so the strings above must outlive this table.
  const std::vector<Case> cases = {
      {{1798227915904, 0}, {"2000-01-01T00:00:00", "ST0001", "10.2"}},
      {{1798227915904, 12345}, {"", "say \"hi\", twice", ""}},
      {{0, 0}, {binary, "$3\r\n", "*"}},
      {{9223372036854775807, 9223372036854775807}, {long_value, "k", "-1e300"}},
  };
  FormattedCommands commands;
  std::string expected;
  for (const Case& c : cases) {
    // Kept in a variable because argv points into it until the command is formatted.
    const std::string id = c.id.text();
    std::vector<const char*> argv = {"XADD", "{s:12}:in", id.c_str()};
    // "XADD" has 4 bytes and "{s:12}:in" has 9; changing the key means changing its length here
    // too.
    std::vector<std::size_t> lengths = {4, 9, id.size()};
    for (std::size_t i = 0; i < names.size(); ++i) {
      argv.push_back(names[i].data());
      lengths.push_back(names[i].size());
      argv.push_back(c.values[i].data());
      lengths.push_back(c.values[i].size());
    }
    const std::string one = HiredisFormat(argv, lengths);
    ASSERT_FALSE(one.empty());
    ASSERT_TRUE(format.Append(head, c.id, c.values, &commands));
    // Compares the command just appended by itself, so a failure names its entry; the comparison
    // after the loop then shows that nothing stands between the commands.
    EXPECT_EQ(commands.command(commands.size() - 1), one) << id;
    expected += one;
  }
  EXPECT_EQ(commands.bytes, expected);
  // Fewer values than names would make a command the server misreads.
  const std::vector<std::string_view> short_values = {"1", "k"};
  // Two values for three names are refused before anything is written: the bytes and the number of
  // commands stay as they were, so the buffer can still be sent.
  EXPECT_FALSE(format.Append(head, {1, 0}, short_values, &commands));
  EXPECT_EQ(commands.bytes, expected);
  EXPECT_EQ(commands.size(), cases.size());
  commands.clear();
  EXPECT_TRUE(commands.empty());
  EXPECT_TRUE(commands.bytes.empty());
}

// A worker's commits are formatted whole, each command the bytes hiredis
// makes of its arguments, one after another.
TEST(AppendCommand, WritesWhatHiredisFormats) {
  const std::string binary("a\0\r\nb", 6);
  const std::string long_value(70000, 'x');
  // The arguments range from a single word to an empty value, raw bytes and a long value, all
  // inside one transaction as a commit would send it.
  const std::vector<std::vector<std::string_view>> cases = {
      {"MULTI"},
      {"XADD", "{s:3}:out", "*", "station", "ST0001", "level", "0", "count", ""},
      {"HSET", "{s:3}:state", "ST0001", binary, "ST0002", long_value},
      {"PEXPIRE", "{s:3}:lease", "5000"},
      {"EXEC"},
  };
  FormattedCommands commands;
  std::string expected;
  for (const std::vector<std::string_view>& arguments : cases) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string_view argument : arguments) {
      argv.push_back(argument.data());
      lengths.push_back(argument.size());
    }
    const std::string one = HiredisFormat(argv, lengths);
    ASSERT_FALSE(one.empty());
    AppendCommand(arguments, &commands);
    EXPECT_EQ(commands.command(commands.size() - 1), one) << arguments[0];
    expected += one;
  }
  // The whole buffer is the commands joined with nothing between them, ready to be sent in one
  // write.
  EXPECT_EQ(commands.bytes, expected);
  EXPECT_EQ(commands.size(), cases.size());
}

TEST(RedisAddresses, ReadsListsAndRefusesTheMalformed) {
  std::vector<RedisAddress> addresses;
  std::string error;
  ASSERT_TRUE(ParseRedisAddresses("127.0.0.1:7000,db:7001", &addresses, &error));
  ASSERT_EQ(addresses.size(), 2u);
  EXPECT_EQ(addresses[1].host, "db");
  EXPECT_EQ(addresses[1].port, 7001);
  // In turn: nothing at all, no port, no host, a port below the range, one above 65535, an empty
  // address after the last comma, and a port with a letter after its digit.
  for (const char* bad : {"", "host", ":7000", "host:0", "host:65536", "host:7000,", "h:7x"}) {
    EXPECT_FALSE(ParseRedisAddresses(bad, &addresses, &error)) << bad;
    EXPECT_NE(error.find("HOST:PORT"), std::string::npos);
  }
}

TEST(RedisPassword, FromAFileOnlyItsOwnerMayRead) {
  // A writable array, because mkdtemp() puts the name it chose in place of the X's.
  char dir[] = "/tmp/tdd_redis_password_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/password";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // The seven bytes include the line end, which must not become part of the password.
  ASSERT_EQ(::write(fd, "s3cret\n", 7), 7);
  ::close(fd);
  Options options;
  options.redis_password_file = path;
  std::string password, error;
  ASSERT_TRUE(ReadRedisPassword(options, &password, &error)) << error;
  EXPECT_EQ(password, "s3cret");
  // Read permission for the group alone is enough for a refusal.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_FALSE(ReadRedisPassword(options, &password, &error));
  EXPECT_NE(error.find("others"), std::string::npos);
  // The message must not repeat the password, since errors end up in terminals and logs.
  EXPECT_EQ(error.find("s3cret"), std::string::npos);
  // The file is left as it was.
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions, which the refusal must not have
  // tightened.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // A directory in place of the file is refused as well.
  options.redis_password_file = dir;
  EXPECT_FALSE(ReadRedisPassword(options, &password, &error));
  ::unlink(path.c_str());
  ::rmdir(dir);
}

TEST(EntryLines, FieldsBecomeTheLineTheyStandFor) {
  const std::vector<std::string> names = {"t", "k", "v"};
  std::string line, error;
  // In the columns' order, or not; a cell that needs quotes gets them.
  ASSERT_TRUE(EntryToLine({{"t", "1"}, {"k", "a,b"}, {"v", ""}}, names, &line, &error));
  // The cell with a comma is quoted, and the empty last cell leaves the line ending in a comma.
  EXPECT_EQ(line, "1,\"a,b\",");
  ASSERT_TRUE(EntryToLine({{"v", "2"}, {"t", "1"}, {"k", "x"}}, names, &line, &error));
  EXPECT_EQ(line, "1,x,2");
  struct Bad {
    EntryFields fields;
    const char* says;
  };
  // A column without a field, a field without a column, and a field given two times: each has a
  // message of its own, so the line is never filled in by guessing.
  for (const Bad& bad : {Bad{{{"t", "1"}, {"k", "x"}}, "\"v\" is missing"},
                         Bad{{{"t", "1"}, {"k", "x"}, {"v", "2"}, {"w", "3"}}, "no column"},
                         Bad{{{"t", "1"}, {"k", "x"}, {"v", "2"}, {"v", "3"}}, "twice"}}) {
    EXPECT_FALSE(EntryToLine(bad.fields, names, &line, &error));
    EXPECT_NE(error.find(bad.says), std::string::npos) << error;
  }
  std::vector<std::string> cells;
  // The way back from a line to cells: quotes and the line end go, and the empty cell between two
  // commas stays a cell.
  ASSERT_TRUE(RowToFields("\"a,b\",0,1,,2.5\n", &cells));
  EXPECT_EQ(cells, (std::vector<std::string>{"a,b", "0", "1", "", "2.5"}));
}

class PartitionFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    host_ = ModuleHost::Load(TDD_MODULE_PATH, &error);
    ASSERT_NE(host_, nullptr) << error;
    std::vector<std::string> args = {"tdd-host", "--chain", "2:1,4:2", "--key", "k"};
    // These pointers lead into the strings of args, so args must not change before ParseOptions()
    // returns.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    ASSERT_TRUE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &options_, &error))
        << error;
  }
  // A key of partition p of kPartitions.
  static std::string KeyOf(int p) {
    for (int i = 0;; ++i) {
      const std::string key = "key" + std::to_string(i);
      if (PartitionOfKey(key, kPartitions) == p) return key;
    }
  }
  static constexpr int kPartitions = 4;
  std::unique_ptr<ModuleHost> host_;
  Options options_;
};

TEST_F(PartitionFeedTest, BadEntriesAreToldApartAndTheFeedGoesOn) {
  PartitionFeed feed(host_.get(), options_, 0, kPartitions);
  const std::string mine = KeyOf(0), other = KeyOf(1);
  std::vector<std::vector<std::string>> rows;
  std::string message;
  // This good entry sets the key's last time to 5, which the table's entry with time 4 is measured
  // against.
  ASSERT_EQ(feed.Feed({{"t", "5"}, {"k", mine}, {"v", "1"}}, &rows, &message),
            PartitionFeed::Fed::kRows)
      << message;
  struct Bad {
    EntryFields fields;
    const char* says;
  };
  // The entry with time 4 comes after refused ones with time 6, and its message must still name 5:
  // a refused entry does not move the key's time on. Column numbers count t, k, v from 1.
  const std::vector<Bad> table = {
      {{{"t", "6"}, {"k", mine}}, "missing"},
      {{{"t", "6"}, {"k", mine}, {"v", "x1"}}, "column 3 (v)"},
      {{{"t", "later"}, {"k", mine}, {"v", "1"}}, "column 1 (t)"},
      {{{"t", "4"}, {"k", mine}, {"v", "1"}}, "earlier than the key's time before, 5"},
      {{{"t", "6"}, {"k", other}, {"v", "1"}}, "belongs to partition 1"},
      {{{"t", "6"}, {"k", ""}, {"v", "1"}}, "column 2 (k)"},
  };
  for (const Bad& bad : table) {
    // Cleared for each case, so that the checks below concern this entry's output alone.
    rows.clear();
    message.clear();
    EXPECT_EQ(feed.Feed(bad.fields, &rows, &message), PartitionFeed::Fed::kBad) << bad.says;
    EXPECT_NE(message.find(bad.says), std::string::npos) << message;
    EXPECT_TRUE(rows.empty());
  }
  // The key's chain was left as it was: its next reading goes on from 5.
  rows.clear();
  ASSERT_EQ(feed.Feed({{"t", "6"}, {"k", mine}, {"v", "3"}}, &rows, &message),
            PartitionFeed::Fed::kRows)
      << message;
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().front(), mine);
  EXPECT_EQ(feed.row_names(), (std::vector<std::string>{"k", "level", "time", "count", "v"}));
}

// A feed restored from what a commit saves goes on exactly as the feed it
// was saved from: the same rows, ISO times written from the same origin.
TEST_F(PartitionFeedTest, RestoredFeedGoesOnAsTheOneSaved) {
  std::vector<EntryFields> entries;
  std::vector<std::string> keys = {KeyOf(2), "x" + KeyOf(2)};
  // KeyOf(2) stays in any case, but the key with "x" in front may hash elsewhere and is then
  // dropped. The test runs with one or two keys, so the counts below come from keys.size().
  std::erase_if(keys, [](const std::string& key) { return PartitionOfKey(key, kPartitions) != 2; });
  std::vector<std::string> times, values;
  for (int hour = 0; hour < 12; ++hour) {
    times.push_back("2024-03-01T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) +
                    ":00:00Z");
    // std::to_string writes six decimals, so hour 3 gives "4.500000".
    values.push_back(std::to_string(hour * 1.5));
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    // All keys take one hour before the next begins, so the keys are interleaved while each key's
    // own times still rise.
    for (const std::string& key : keys)
      entries.push_back({{"t", times[i]}, {"k", key}, {"v", values[i]}});
  }
  // Feeds the entries from from up to, but not including, to. It returns nothing, as ASSERT_EQ
  // requires, and a failure leaves only the lambda, not the test.
  auto feed_all = [&](PartitionFeed* feed, std::size_t from, std::size_t to,
                      std::vector<std::vector<std::string>>* rows) {
    std::string message;
    for (std::size_t i = from; i < to; ++i)
      ASSERT_EQ(feed->Feed(entries[i], rows, &message), PartitionFeed::Fed::kRows) << message;
  };
  std::vector<std::vector<std::string>> whole, parts;
  {
    // The reference: one feed that takes every entry without a break.
    PartitionFeed once(host_.get(), options_, 2, kPartitions);
    feed_all(&once, 0, entries.size(), &whole);
  }
  // With two keys this is 24 / 2 + 1 = 13, in the middle of an hour: one key has had 7 readings
  // and the other 6, so the saved states differ in how far they are.
  const std::size_t half = entries.size() / 2 + 1;
  std::string form;
  std::vector<std::pair<std::string, std::string>> states;
  {
    PartitionFeed first(host_.get(), options_, 2, kPartitions);
    feed_all(&first, 0, half, &parts);
    std::string error;
    // Hands over the state of each key fed since the last call, here all of them. Taking them also
    // marks them as saved, as the second call shows.
    ASSERT_TRUE(first.TakeChanged(&states, &error)) << error;
    EXPECT_EQ(states.size(), keys.size());
    form = first.SavedForm();
    // Nothing changed since: nothing to save.
    std::vector<std::pair<std::string, std::string>> none;
    ASSERT_TRUE(first.TakeChanged(&none, &error));
    EXPECT_TRUE(none.empty());
  }
  // Views into states, which has to stay unchanged through the three Restore() calls below.
  std::vector<std::pair<std::string_view, std::string_view>> saved(states.begin(), states.end());
  PartitionFeed second(host_.get(), options_, 2, kPartitions);
  std::string error;
  int status = 0;
  ASSERT_TRUE(second.Restore(form, saved, &error, &status)) << error;
  // Appends to the rows of the first feed, so parts equals whole only if no row is lost, repeated
  // or altered at the handover.
  feed_all(&second, half, entries.size(), &parts);
  EXPECT_EQ(parts, whole);

  // Another chain, or damaged bytes: refused.
  Options other = options_;
  // The same saved bytes with a different chain count as a mistake in the options, hence the usage
  // status; the truncated form further down counts as bad input.
  other.chain = {{3, 1}};
  PartitionFeed mismatched(host_.get(), other, 2, kPartitions);
  EXPECT_FALSE(mismatched.Restore(form, saved, &error, &status));
  EXPECT_EQ(status, kExitUsage);
  PartitionFeed damaged(host_.get(), options_, 2, kPartitions);
  // Only the form is cut in half; the key states are intact, so the refusal comes from the form.
  EXPECT_FALSE(damaged.Restore(form.substr(0, form.size() / 2), saved, &error, &status));
  EXPECT_EQ(status, kExitInput);
}

}  // namespace
}  // namespace tdd::host
