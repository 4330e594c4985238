// The producer's and the worker's refusals on a server of the test's own:
// what they cannot take leaves the streams as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "redis_fixture.h"
#include "run_program.h"

namespace tdd::host::testing::redis_worker_test {
namespace {

using ::testing::HasSubstr;

const std::string kProgram = TDD_HOST_PROGRAM;

class RedisRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisInstalled()) GTEST_SKIP() << "redis-server is not installed";
    if (!TDD_HOST_WITH_REDIS) GTEST_SKIP() << "tdd-host is built without --redis";
    dir_ = TestDir();
    server_ = std::make_unique<RedisServer>(dir_ + "/server", RedisServerOptions{});
    ASSERT_TRUE(server_->Start()) << server_->error();
  }
  std::vector<std::string> Stream(std::vector<std::string> more) const {
    std::vector<std::string> args = {
        "--redis", server_->address(), "--stream", "r", "--partitions", "2", "--key", "k"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  long Length(const std::string& key) const {
    return std::stol("0" + Lines(server_->Cli({"XLEN", key})).at(0));
  }
  long Entries() const { return Length("{r:0}:in") + Length("{r:1}:in"); }
  long Rows() const { return Length("{r:0}:out") + Length("{r:1}:out"); }

  std::string dir_;
  std::unique_ptr<RedisServer> server_;
};

// A line the producer cannot split stops it there, as the file mode stops;
// --skip-bad passes it over. The lines before it are published.
TEST_F(RedisRefusals, ProducerStopsAtALineItCannotSplit) {
  const std::string input = "t,k,v\n1,a,1\n2,b\n3,c,3\n4,,4\n";
  ProgramResult result = RunProgram(kProgram, Stream({"--publish", "-"}), input);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, HasSubstr("standard input:3: 2 cells where the header has 3"));
  EXPECT_EQ(Entries(), 1);
  result = RunProgram(kProgram, Stream({"--publish", "--skip-bad", "--stats", "-"}), input);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("the key is empty"));
  EXPECT_THAT(result.err, HasSubstr("skipped 2 bad lines"));
  EXPECT_THAT(result.err, HasSubstr("published 2 lines"));
  EXPECT_EQ(Entries(), 3);
}

// The partitions keep the chains of the options they were first worked
// with: a worker with others is refused before it writes anything.
TEST_F(RedisRefusals, WorkerWithOtherOptionsThanThePartitionsIsRefused) {
  std::string input = "t,k,v\n";
  for (int t = 0; t < 20; ++t) input += std::to_string(t) + ",k" + std::to_string(t % 5) + ",1\n";
  ASSERT_EQ(RunProgram(kProgram, Stream({"--publish", "-"}), input).status, 0);
  ProgramResult result =
      RunProgram(kProgram, Stream({"--chain", "4:1", "--idle-exit", "0.2", "--lease-ms", "300"}));
  ASSERT_EQ(result.status, 0) << result.err;
  const long rows = Rows();
  ASSERT_GT(rows, 0);
  ASSERT_EQ(RunProgram(kProgram, Stream({"--publish", "-"}), "t,k,v\n30,k1,2\n").status, 0);
  result =
      RunProgram(kProgram, Stream({"--chain", "6:1", "--idle-exit", "0.2", "--lease-ms", "300"}));
  EXPECT_EQ(result.status, 2);
  EXPECT_THAT(result.err, HasSubstr("other options"));
  EXPECT_EQ(Rows(), rows);
  // With the first worker's options the new line is taken.
  result =
      RunProgram(kProgram, Stream({"--chain", "4:1", "--idle-exit", "0.2", "--lease-ms", "300"}));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Rows(), rows + 1);
}

}  // namespace
}  // namespace tdd::host::testing::redis_worker_test
