/*
 * Carries pipelines of commands to the Redis node that serves a hash slot, and sends them again
 * when the cluster redirects or is briefly unable to answer. The slot table, filled by
 * RefreshSlots, gives an index into the list of nodes, each with at most one open connection.
 * Route is the centre: it picks the node, has Connected open or reuse the connection, lets Send
 * write the pipeline and read the replies, and sorts out which commands must go again. A server
 * without cluster support takes the same path, with every slot pointing to it.
 */
#include "redis_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace tdd::host {
namespace {

// A timeval wants seconds and microseconds apart: 1500 ms become 1 s and 500000 us.
timeval Milliseconds(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// True when a connection's two ends are one socket: a connect to a loopback
// port that nobody listens on, from an ephemeral port that happens to be
// that port, meets itself (a simultaneous open), and every command sent on
// it would come back as its own reply, taken for the server's.
bool ConnectedToItself(int fd) {
  // Both start as zeros, so bytes that the system leaves unwritten compare as equal below.
  sockaddr_storage local{}, peer{};
  socklen_t local_size = sizeof local, peer_size = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0)
    return false;
  return local_size == peer_size && std::memcmp(&local, &peer, local_size) == 0;
}

// The whole text must be the number: "6379x", an empty text, 0 and 70000 are all refused, and port
// is then left as it was.
bool ParsePort(std::string_view text, int* port) {
  int value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || value < 1 ||
      value > 65535)
    return false;
  *port = value;
  return true;
}

// "host:port" of a MOVED or ASK error, "ASK 3999 127.0.0.1:6381", into
// /*out*/ host and port.
bool RedirectTarget(std::string_view error, std::string* host, int* port) {
  // Works from the end: the address follows the last space and the port follows the last colon, so
  // colons within an IPv6 host stay with the host.
  const std::size_t space = error.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view address = error.substr(space + 1);
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || !ParsePort(address.substr(colon + 1), port)) return false;
  *host = std::string(address.substr(0, colon));
  return true;
}

// Errors that a cluster answers while it moves a slot or elects a master,
// and a server while it loads its data: the command did not run.
bool IsPassingError(const redisReply* reply) {
  return IsErrorReply(reply, "TRYAGAIN") || IsErrorReply(reply, "CLUSTERDOWN") ||
         IsErrorReply(reply, "LOADING") || IsErrorReply(reply, "MASTERDOWN");
}

}  // namespace

bool ParseRedisAddresses(std::string_view text, std::vector<RedisAddress>* addresses,
                         std::string* error) {
  // Addresses already read stay in the list when a later one is refused, so the list counts only
  // when the answer is true.
  addresses->clear();
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma left, the length is npos and the item is all the rest. A comma at the end
    // leaves an empty item, which is refused for want of a colon.
    const std::string_view item = text.substr(0, comma);
    const std::size_t colon = item.rfind(':');
    RedisAddress address;
    if (colon == std::string_view::npos || colon == 0 ||
        !ParsePort(item.substr(colon + 1), &address.port)) {
      *error = "--redis: \"" + std::string(item) + "\" is not HOST:PORT (a port from 1 to 65535)";
      return false;
    }
    address.host = std::string(item.substr(0, colon));
    addresses->push_back(std::move(address));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

// The view points into the reply and is good only as long as the reply is. Null and replies
// without text, such as arrays, give an empty view, so callers need not check first.
std::string_view ReplyText(const redisReply* reply) {
  if (reply == nullptr || (reply->type != REDIS_REPLY_STRING && reply->type != REDIS_REPLY_STATUS &&
                           reply->type != REDIS_REPLY_ERROR))
    return {};
  return std::string_view(reply->str, reply->len);
}

bool IsErrorReply(const redisReply* reply, std::string_view prefix) {
  return reply != nullptr && reply->type == REDIS_REPLY_ERROR &&
         ReplyText(reply).substr(0, prefix.size()) == prefix;
}

RedisClient::RedisClient(Config config) : config_(std::move(config)) {
  // A seed named twice becomes one node. Until RefreshSlots has an answer, all slots point to the
  // first seed.
  for (const RedisAddress& seed : config_.seeds) NodeIndex(seed.host, seed.port);
  slot_node_.assign(kSlots, 0);
}

RedisClient::~RedisClient() {
  for (std::size_t i = 0; i < nodes_.size(); ++i) Drop(static_cast<int>(i));
}

// Nodes are added only at the end, so the indexes held in slot_node_ stay right. Adding one may
// move the others in memory, though, so a reference to a Node must not be kept across this call.
int RedisClient::NodeIndex(const std::string& host, int port) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].host == host && nodes_[i].port == port) return static_cast<int>(i);
  }
  nodes_.push_back(Node{host, port, nullptr});
  return static_cast<int>(nodes_.size()) - 1;
}

std::string RedisClient::NodeName(int slot) const {
  const Node& node = nodes_[static_cast<std::size_t>(slot_node_[static_cast<std::size_t>(slot)])];
  return node.host + ":" + std::to_string(node.port);
}

// May be called for a node without a connection. The node keeps its place, and the next Connected
// opens a new connection for it.
void RedisClient::Drop(int i) {
  Node& node = nodes_[static_cast<std::size_t>(i)];
  if (node.context != nullptr) redisFree(node.context);
  node.context = nullptr;
}

// Gives the open connection, or makes one and tries it with AUTH and PING. On failure lasting
// becomes true only when the server itself answered with an error that waiting will not cure; it
// is not set to false here, so the caller must do that first.
redisContext* RedisClient::Connected(int i, std::string* error, bool* lasting) {
  Node& node = nodes_[static_cast<std::size_t>(i)];
  if (node.context != nullptr && node.context->err == 0) return node.context;
  Drop(i);
  const std::string name = node.host + ":" + std::to_string(node.port);
  redisContext* context =
      redisConnectWithTimeout(node.host.c_str(), node.port, Milliseconds(config_.timeout_ms));
  // The client library reports a failure either as null or as a context with err set. The second
  // kind must be freed too, but only after its errstr has been copied into the message.
  if (context == nullptr || context->err != 0) {
    *error = "cannot reach the Redis server at " + name + ": " +
             (context != nullptr ? context->errstr : "out of memory");
    if (context != nullptr) redisFree(context);
    return nullptr;
  }
  if (ConnectedToItself(context->fd)) {
    *error = "cannot reach the Redis server at " + name + ": nothing listens there";
    redisFree(context);
    return nullptr;
  }
  // The timeout given when connecting covers just the connect; this one limits the reads and
  // writes after it. A reply that takes longer counts as a lost connection.
  redisSetTimeout(context, Milliseconds(config_.timeout_ms));
  redisEnableKeepAlive(context);
  if (!config_.password.empty()) {
    // Sent with explicit lengths, so that spaces or other special bytes in the password are not
    // taken for the end of an argument.
    const char* argv[] = {"AUTH", config_.password.data()};
    const std::size_t lengths[] = {4, config_.password.size()};
    Reply reply(static_cast<redisReply*>(redisCommandArgv(context, 2, argv, lengths)));
    if (reply == nullptr || reply->type == REDIS_REPLY_ERROR) {
      // The server's answer names no password, only that it was refused.
      *error = "the Redis server at " + name + " refused the password" +
               (reply != nullptr ? ": " + std::string(ReplyText(reply.get())) : "");
      *lasting = reply != nullptr && !IsPassingError(reply.get());
      redisFree(context);
      return nullptr;
    }
  }
  // A server loading its data answers LOADING to every command until it is
  // done, and may be done halfway through a pipeline: the commands after
  // that point would run before those refused are sent again, out of their
  // order. Pipelines go only to a server that answers PING.
  Reply ping(static_cast<redisReply*>(redisCommand(context, "PING")));
  // A server that wants a password when none was configured answers PING with an error too. That
  // is no passing error, so the failure is a lasting one.
  if (ping == nullptr || ping->type == REDIS_REPLY_ERROR) {
    *error = "the Redis server at " + name + " is not ready" +
             (ping != nullptr ? ": " + std::string(ReplyText(ping.get())) : "");
    *lasting = ping != nullptr && !IsPassingError(ping.get());
    redisFree(context);
    return nullptr;
  }
  // Stored only after the checks have passed, so a connection found in a node has already answered
  // PING.
  node.context = context;
  return context;
}

bool RedisClient::Pause(int attempt) const {
  // Doubles from 10 ms up to a second: attempts 0, 1 and 2 wait 10, 20 and 40 ms, attempt 6 waits
  // 640, and from 7 on the 1280 is cut to 1000. The inner limit also keeps the shift from
  // overflowing.
  const int ms = std::min(1000, 10 << std::min(attempt, 7));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (Stopped()) return false;
    // Sleeps in slices of 20 ms at most, so that a stop is noticed soon even during a wait of a
    // second.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
  return !Stopped();
}

// Commands given as lists of arguments. It holds a reference, so the list must outlive it, as it
// does within Call.
class RedisClient::ArgvCommands final : public Commands {
 public:
  explicit ArgvCommands(const std::vector<Command>& commands) : commands_(commands) {}
  std::size_t size() const override { return commands_.size(); }
  void Append(redisContext* context, std::size_t k) const override {
    // The two arrays are scratch space used again for each command. Their pointers need to hold
    // only for the append below, which copies the formatted command into the connection's output
    // buffer.
    argv_.clear();
    lengths_.clear();
    for (const std::string& arg : commands_[k]) {
      argv_.push_back(arg.data());
      lengths_.push_back(arg.size());
    }
    redisAppendCommandArgv(context, static_cast<int>(argv_.size()), argv_.data(), lengths_.data());
  }

 private:
  const std::vector<Command>& commands_;
  mutable std::vector<const char*> argv_;
  mutable std::vector<std::size_t> lengths_;
};

// Commands that are already in the form the protocol sends; their bytes go into the output buffer
// unchanged.
class RedisClient::WireCommands final : public Commands {
 public:
  explicit WireCommands(const FormattedCommands& commands) : commands_(commands) {}
  std::size_t size() const override { return commands_.size(); }
  void Append(redisContext* context, std::size_t k) const override {
    const std::string_view command = commands_.command(k);
    redisAppendFormattedCommand(context, command.data(), command.size());
  }

 private:
  const FormattedCommands& commands_;
};

// Expects a connection that Connected has just approved. Replies go to the commands' own indexes,
// and when the connection breaks midway, those already read stay in place while the rest remain
// null.
bool RedisClient::Send(int i, const Commands& commands, const std::vector<std::size_t>& which,
                       bool asking, std::vector<Reply>* replies) {
  redisContext* context = nodes_[static_cast<std::size_t>(i)].context;
  // Appending only fills the output buffer; the first redisGetReply below sends it all. The server
  // answers in the order of sending, which is how replies are matched to commands.
  for (const std::size_t k : which) {
    if (asking) redisAppendCommand(context, "ASKING");
    commands.Append(context, k);
  }
  for (const std::size_t k : which) {
    void* reply = nullptr;
    if (asking) {
      // ASKING holds for one command only, so it goes before each, and its own reply has to be
      // read and thrown away to stay in step: two commands bring four replies.
      if (redisGetReply(context, &reply) != REDIS_OK) return false;
      freeReplyObject(reply);
    }
    if (redisGetReply(context, &reply) != REDIS_OK) return false;
    (*replies)[k].reset(static_cast<redisReply*>(reply));
  }
  return true;
}

// Asks the known nodes in turn and takes the first usable answer. It gives kLost when none had
// one, which may pass, and kFailed on an error that waiting would not cure.
RedisClient::Outcome RedisClient::RefreshSlots(std::string* error) {
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    bool lasting = false;
    redisContext* context = Connected(static_cast<int>(i), error, &lasting);
    if (context == nullptr) {
      if (lasting) return Outcome::kFailed;
      continue;
    }
    Reply reply(static_cast<redisReply*>(redisCommand(context, "CLUSTER SLOTS")));
    if (reply == nullptr) {
      Drop(static_cast<int>(i));
      continue;
    }
    if (reply->type == REDIS_REPLY_ERROR) {
      // This refusal is how a server outside a cluster answers, and it is no failure: that server
      // then gets all the slots.
      if (ReplyText(reply.get()).find("cluster support disabled") == std::string_view::npos) {
        *error = "the Redis server at " + nodes_[i].host + ":" + std::to_string(nodes_[i].port) +
                 " answered CLUSTER SLOTS with " + std::string(ReplyText(reply.get()));
        if (IsPassingError(reply.get())) continue;
        return Outcome::kFailed;
      }
      cluster_ = false;
      slot_node_.assign(kSlots, static_cast<int>(i));
      return Outcome::kOk;
    }
    if (reply->type != REDIS_REPLY_ARRAY || reply->elements == 0) continue;  // not formed yet
    cluster_ = true;
    // A copy, because NodeIndex in the loop below may add a node and move the whole list.
    const std::string seed_host = nodes_[i].host;
    for (std::size_t r = 0; r < reply->elements; ++r) {
      // A range holds its first slot, its last slot and then its nodes, the master before the
      // replicas. Entries of another form are passed over, and slots that no range names keep the
      // node they had.
      const redisReply* range = reply->element[r];
      if (range->type != REDIS_REPLY_ARRAY || range->elements < 3) continue;
      const redisReply* master = range->element[2];
      if (master->type != REDIS_REPLY_ARRAY || master->elements < 2) continue;
      std::string host(ReplyText(master->element[0]));
      // A node may leave its own host out or give it as unknown; it is then taken to be the host
      // that this answer came from.
      if (host.empty() || host == "?") host = seed_host;
      const int node = NodeIndex(host, static_cast<int>(master->element[1]->integer));
      // Brings both ends within the table, so the loop below cannot write outside it. If the first
      // is greater than the last, nothing is written.
      const long long first = std::clamp(range->element[0]->integer, 0LL, kSlots - 1LL);
      const long long last = std::clamp(range->element[1]->integer, 0LL, kSlots - 1LL);
      for (long long s = first; s <= last; ++s) slot_node_[static_cast<std::size_t>(s)] = node;
    }
    return Outcome::kOk;
  }
  return Outcome::kLost;
}

RedisClient::Outcome RedisClient::Connect(std::string* error) {
  for (int attempt = 0;; ++attempt) {
    const Outcome outcome = RefreshSlots(error);
    if (outcome == Outcome::kOk || outcome == Outcome::kFailed) return outcome;
    // The limit counts passes over the nodes: with 3, attempts 0, 1 and 2 are made, since 2 + 1
    // reaches it. A limit of 0 means none, and without keep_trying there is a single pass.
    if (!config_.keep_trying ||
        (config_.connect_attempts > 0 && attempt + 1 >= config_.connect_attempts))
      return Outcome::kFailed;
    if (!Pause(attempt)) return Outcome::kStopped;
  }
}

RedisClient::Outcome RedisClient::Call(int slot, const std::vector<Command>& commands,
                                       std::vector<Reply>* replies, bool retry_lost,
                                       std::string* error, bool whole) {
  return Route(slot, ArgvCommands(commands), replies, retry_lost, error, whole);
}

RedisClient::Outcome RedisClient::CallFormatted(int slot, const FormattedCommands& commands,
                                                std::vector<Reply>* replies, bool retry_lost,
                                                std::string* error, bool whole) {
  return Route(slot, WireCommands(commands), replies, retry_lost, error, whole);
}

// Keeps a list of the commands that still need an answer and goes round until it is empty. kOk
// means that each command has a reply, which may still be an error reply such as one for a wrong
// type, so the caller has to look at them.
RedisClient::Outcome RedisClient::Route(int slot, const Commands& commands,
                                        std::vector<Reply>* replies, bool retry_lost,
                                        std::string* error, bool whole) {
  replies->clear();
  replies->resize(commands.size());
  std::vector<std::size_t> pending(commands.size());
  for (std::size_t k = 0; k < pending.size(); ++k) pending[k] = k;
  int attempt = 0;
  int ask_node = -1;
  while (!pending.empty()) {
    if (Stopped()) return Outcome::kStopped;
    // An ASK redirect holds for one round only, since the slot has not yet changed its owner; the
    // slot table is left alone.
    const int node = ask_node >= 0 ? ask_node : slot_node_[static_cast<std::size_t>(slot)];
    bool lasting = false;
    // Nothing has been sent in this round yet, so trying again is harmless here even when
    // retry_lost is false.
    if (Connected(node, error, &lasting) == nullptr) {
      if (lasting || !config_.keep_trying) return Outcome::kFailed;
      if (!Pause(attempt++)) return Outcome::kStopped;
      ask_node = -1;
      if (cluster_) RefreshSlots(error);
      continue;
    }
    const bool sent = Send(node, commands, pending, ask_node >= 0, replies);
    ask_node = -1;
    if (!sent) {
      ++lost_;
      *error = "lost the connection to the Redis server at " +
               nodes_[static_cast<std::size_t>(node)].host + ":" +
               std::to_string(nodes_[static_cast<std::size_t>(node)].port);
      Drop(node);
      // A command without a reply may or may not have run on the server. Only a caller whose
      // commands bear running twice asks for the retry; others get kLost and must find out for
      // themselves.
      if (!retry_lost) return Outcome::kLost;
      if (!config_.keep_trying) return Outcome::kFailed;
      std::erase_if(pending, [&](std::size_t k) { return (*replies)[k] != nullptr; });
      if (!Pause(attempt++)) return Outcome::kStopped;
      if (cluster_) RefreshSlots(error);
      continue;
    }
    std::vector<std::size_t> again;
    bool moved = false, passing = false;
    std::string host;
    int port = 0;
    for (const std::size_t k : pending) {
      const redisReply* reply = (*replies)[k].get();
      // READONLY comes from a node that is now a replica. Like MOVED, it means that the slot table
      // is out of date.
      if (IsErrorReply(reply, "MOVED") || IsErrorReply(reply, "READONLY")) {
        moved = true;
      } else if (IsErrorReply(reply, "ASK ") && !whole &&
                 RedirectTarget(ReplyText(reply), &host, &port)) {
        ask_node = NodeIndex(host, port);
      } else if (IsPassingError(reply) || IsErrorReply(reply, "ASK ")) {
        passing = true;
      } else {
        continue;
      }
      again.push_back(k);
    }
    if (!again.empty() && whole) {
      // Nothing of a transaction ran (EXEC answered EXECABORT), and its
      // WATCH must be set again on the node that serves the slot now.
      if (moved) {
        const Outcome refreshed = RefreshSlots(error);
        // Only a lasting failure ends it here. If no node could answer, the caller still gets
        // kMoved and finds out on its next try.
        if (refreshed == Outcome::kFailed) return refreshed;
      }
      if (!Pause(attempt)) return Outcome::kStopped;
      return Outcome::kMoved;
    }
    pending = std::move(again);
    if (pending.empty()) break;
    // The error replies are dropped because a reply that is not null counts as an answer if the
    // connection is lost in the next round.
    for (const std::size_t k : pending) (*replies)[k].reset();
    if (moved) {
      // With both MOVED and ASK in one round, the table read anew decides where the commands go
      // next.
      ask_node = -1;
      const Outcome refreshed = RefreshSlots(error);
      if (refreshed == Outcome::kFailed) return refreshed;
    }
    // After ASK alone there is no wait, as the node to turn to is already known. The attempt
    // number is never set back within a call, so the waits grow from round to round.
    if ((passing || moved) && !Pause(attempt++)) return Outcome::kStopped;
  }
  return Outcome::kOk;
}

// For a command that may run twice, since it is sent again after a lost connection. The result is
// null unless the outcome is kOk, and even then it may be an error reply.
Reply RedisClient::One(int slot, const Command& command, Outcome* outcome, std::string* error) {
  std::vector<Reply> replies;
  *outcome = Call(slot, {command}, &replies, /*retry_lost=*/true, error);
  if (*outcome != Outcome::kOk) return nullptr;
  return std::move(replies.front());
}

}  // namespace tdd::host
