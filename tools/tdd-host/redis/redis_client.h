// A client of one Redis server or of a cluster, on synchronous connections,
// one a node. Each command goes to the node that serves its key's slot;
// MOVED refreshes the slot map and sends it again, ASK sends it once to the
// node named, and TRYAGAIN, CLUSTERDOWN, LOADING and a lost connection are
// retried with a capped back-off. Not thread-safe: each thread has its own.
#ifndef TDD_HOST_REDIS_REDIS_CLIENT_H_
#define TDD_HOST_REDIS_REDIS_CLIENT_H_

#include <hiredis.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tdd::host {

struct RedisAddress {
  std::string host;
  int port = 0;
};

// Reads HOST:PORT[,HOST:PORT...] into /*out*/ addresses; answers false with
// /*out*/ error.
bool ParseRedisAddresses(std::string_view text, std::vector<RedisAddress>* addresses,
                         std::string* error);

struct ReplyFree {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
using Command = std::vector<std::string>;

// Commands already in the wire format, one after another: command k is
// bytes[ends[k - 1], ends[k]) (from 0 for the first). Clearing keeps the
// buffers, so that a batch made again and again allocates nothing.
struct FormattedCommands {
  std::string bytes;
  std::vector<std::size_t> ends;

  std::size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view command(std::size_t k) const {
    const std::size_t begin = k == 0 ? 0 : ends[k - 1];
    return std::string_view(bytes).substr(begin, ends[k] - begin);
  }
  // Marks the end of the command appended to bytes since the last one.
  void EndCommand() { ends.push_back(bytes.size()); }
  void clear() {
    bytes.clear();
    ends.clear();
  }
};

// The text of a string, status or error reply; empty for others.
std::string_view ReplyText(const redisReply* reply);
// Whether /*in*/ reply is an error that begins with /*in*/ prefix.
bool IsErrorReply(const redisReply* reply, std::string_view prefix = {});

class RedisClient {
 public:
  struct Config {
    std::vector<RedisAddress> seeds;
    std::string password;   // empty: none; never shown in a message
    int timeout_ms = 5000;  // to connect, and for each reply
    // Set: waits between retries end and calls answer kStopped.
    const std::atomic<bool>* stop = nullptr;
    // Whether a lost server is retried; false: a call answers kFailed at once.
    bool keep_trying = true;
    // How many times Connect tries before it answers kFailed; 0: until it
    // reaches one or is stopped.
    int connect_attempts = 0;
  };
  explicit RedisClient(Config config);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  enum class Outcome {
    kOk,       // every reply is in; a reply may be an error of the command's own
    kLost,     // the connection broke after sending: the commands may have run
    kStopped,  // the stop flag was set
    kFailed,   // a lasting failure (a refused password, no server), /*out*/ error
    kMoved,    // whole: a command was redirected or refused for a while; none ran
  };
  // Learns whether the seeds are a cluster, and its slot map.
  Outcome Connect(std::string* error);
  bool cluster() const { return cluster_; }

  // Sends /*in*/ commands, pipelined, to the node of /*in*/ slot and reads
  // their replies into /*out*/ replies, in order. A command that was
  // redirected or refused for a while is sent again on its own: it did not
  // run. retry_lost: commands whose replies a lost connection took are sent
  // again too (for commands that may run twice); otherwise such a call
  // answers kLost. whole: the commands belong to a transaction (WATCH ...
  // EXEC) that must start again from its WATCH: a redirect answers kMoved,
  // after the slot map is refreshed or the back-off waited.
  Outcome Call(int slot, const std::vector<Command>& commands, std::vector<Reply>* replies,
               bool retry_lost, std::string* error, bool whole = false);
  // Call for commands already formatted, as a producer that makes many
  // entries sends them, and a worker its commits.
  Outcome CallFormatted(int slot, const FormattedCommands& commands, std::vector<Reply>* replies,
                        bool retry_lost, std::string* error, bool whole = false);
  // One command; answers null with /*out*/ outcome other than kOk.
  Reply One(int slot, const Command& command, Outcome* outcome, std::string* error);

  // Connections lost so far, for a caller that tells a command that ran
  // twice from one that ran once.
  std::int64_t lost() const { return lost_; }
  // Waits the back-off of the /*in*/ attempt'th retry (from 0), at most a
  // second; answers false when the stop flag ended it.
  bool Pause(int attempt) const;

  // The address of the node serving /*in*/ slot, for messages.
  std::string NodeName(int slot) const;

 private:
  // The commands of one call, appended one by one to a connection.
  class Commands {
   public:
    virtual std::size_t size() const = 0;
    virtual void Append(redisContext* context, std::size_t k) const = 0;

   protected:
    ~Commands() = default;
  };
  class ArgvCommands;
  class WireCommands;

  struct Node {
    std::string host;
    int port = 0;
    redisContext* context = nullptr;
  };

  bool Stopped() const { return config_.stop != nullptr && config_.stop->load(); }
  // The node of host:port, added when new.
  int NodeIndex(const std::string& host, int port);
  // A connected context of node i, or null with /*out*/ error (refusal:
  // *lasting set).
  redisContext* Connected(int i, std::string* error, bool* lasting);
  void Drop(int i);
  // Reads the slot map from any node it can reach.
  Outcome RefreshSlots(std::string* error);
  // Sends commands[which] to node i, ASKING before each when asking; reads
  // the replies into replies[which]. Answers false when the connection broke,
  // with the replies read so far in place.
  bool Send(int i, const Commands& commands, const std::vector<std::size_t>& which, bool asking,
            std::vector<Reply>* replies);
  Outcome Route(int slot, const Commands& commands, std::vector<Reply>* replies, bool retry_lost,
                std::string* error, bool whole);

  Config config_;
  bool cluster_ = false;
  std::vector<Node> nodes_;
  std::vector<int> slot_node_;  // per slot; a standalone server serves all
  std::int64_t lost_ = 0;
  static constexpr int kSlots = 16384;
};

}  // namespace tdd::host

#endif  // TDD_HOST_REDIS_REDIS_CLIENT_H_
