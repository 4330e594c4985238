#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "module_host.h"
#include "partition_feed.h"
#include "redis_client.h"
#include "redis_work.h"
#include "say.h"
#include "signals.h"
#include "stream_layout.h"
#include "xadd_format.h"

namespace tdd::host {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = RedisClient::Outcome;

// Entries a read takes at most; a commit follows at most this many more.
constexpr int kReadEntries = 1000;
constexpr std::int64_t kCommitEntries = 4000;
constexpr auto kCommitEvery = std::chrono::seconds(1);
// How long a read waits for new entries: a stop, a give-back or a lease
// renewal waits no longer.
constexpr int kReadBlockMs = 50;
// How long a worker that has caught up gathers entries before it commits
// them. A commit's round trips and its writes of the position, the lease
// and each changed key's state cost Redis about the same for a few entries
// as for thousands: committing after every read of a trickle would make
// the Redis work per entry grow as the pace falls, and a less busy server
// slower per entry. The wait adds at most this much to an entry's latency.
constexpr auto kGatherFor = std::chrono::milliseconds(10);
// Bad entries reported one by one; the rest are only counted.
constexpr std::int64_t kReportedBadEntries = 10;

// A token that names this worker among all of a stream's: host, process and
// a random part, so that a restarted process is another worker.
std::string MakeToken() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::random_device random;
  const auto salt = (static_cast<std::uint64_t>(random()) << 32) ^ random();
  char text[400];
  std::snprintf(text, sizeof text, "%s:%ld:%016llx", host, static_cast<long>(::getpid()),
                static_cast<unsigned long long>(salt));
  return text;
}

std::int64_t ReplyNumber(const redisReply* reply) {
  if (reply == nullptr) return -1;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  const std::string_view text = ReplyText(reply);
  if (text.empty()) return -1;
  try {
    return std::stoll(std::string(text));
  } catch (const std::exception&) {
    return -1;
  }
}

class Worker;

// One partition, worked on a thread of its own with a connection of its
// own while the worker holds its lease.
class PartitionRun {
 public:
  PartitionRun(Worker* worker, int partition);
  ~PartitionRun() { Join(); }
  PartitionRun(const PartitionRun&) = delete;
  PartitionRun& operator=(const PartitionRun&) = delete;

  void Start() {
    const AsynchronousSignalsHeldBack held;
    thread_ = std::thread([this] { Main(); });
  }
  void GiveBack() { give_back_.store(true); }
  bool giving_back() const { return give_back_.load(); }
  bool ended() const { return ended_.load(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int partition() const { return partition_; }

 private:
  enum class Committed { kDone, kLeaseLost, kDiverged, kStopped, kFailed };

  void Main();
  // Reads the committed position and state into a fresh feed; false: the
  // partition cannot be worked (the worker was told why).
  bool Restore();
  // Reads what came after the position, feeds it; /*in*/ block: waits for
  // new entries when there are none. False on a failure.
  bool ReadAndFeed(bool block, bool* caught_up);
  Committed Commit();
  void Release();
  void Unwatch();
  // Appends the command of arguments_ to the pending transaction.
  void AppendPending();

  Worker* worker_;
  int partition_;
  PartitionKeys keys_;
  // The keys that formatted commands name, kept for their views.
  std::string out_key_, bad_key_, state_key_;
  int slot_;
  std::unique_ptr<RedisClient> client_;
  std::unique_ptr<PartitionFeed> feed_;
  std::string last_id_ = "0-0";  // the last entry fed
  std::int64_t seq_ = 0;         // the commits so far, as the position holds them
  // The next commit's transaction: MULTI and the XADDs of the rows and bad
  // entries since the last, formatted as they come; the commit appends
  // the rest.
  FormattedCommands pending_;
  std::int64_t pending_entries_ = 0;
  std::vector<std::vector<std::string>> rows_;
  std::vector<std::string_view> arguments_;  // of the command being formatted
  std::string error_;
  std::atomic<bool> give_back_{false};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

class Worker {
 public:
  Worker(const Options& options, RedisClient::Config config)
      : options_(options),
        config_(std::move(config)),
        token_(MakeToken()),
        lease_ms_(options.lease_ms) {}
  ~Worker() { SetGentleStop(nullptr, nullptr); }

  int Run();

  // For the partitions' threads.
  const Options& options() const { return options_; }
  RedisClient::Config ClientConfig() const {
    RedisClient::Config config = config_;
    config.stop = &abandon_;
    return config;
  }
  const std::string& token() const { return token_; }
  int lease_ms() const { return lease_ms_; }
  ModuleHost* host() const { return host_.get(); }
  bool stopping() const { return stopping_.load(); }
  // Ends the run with /*in*/ status; the first failure's message is said.
  void Fail(int status, const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (status_ == kExitOk) {
      status_ = status;
      Say("%s", message.c_str());
    }
    abandon_.store(true);
    stopping_.store(true);
  }
  void Note(const std::string& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    Say("%s", message.c_str());
  }
  void Counted(std::int64_t entries, std::int64_t rows, std::int64_t bad,
               const std::vector<std::string>& bad_messages) {
    entries_ += entries;
    rows_ += rows;
    const std::int64_t before = bad_.fetch_add(bad);
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < bad_messages.size(); ++i) {
      if (before + static_cast<std::int64_t>(i) < kReportedBadEntries)
        Say("%s (to the bad stream)", bad_messages[i].c_str());
    }
  }
  void CountCommit() { ++commits_; }

 private:
  static void OnStop(void* worker) { static_cast<Worker*>(worker)->stopping_.store(true); }
  // Registers this worker and answers the live workers, or 0 when Redis
  // did not answer.
  int Register();
  void Balance(int live);
  bool Idle(Clock::time_point now);
  void Wait(std::chrono::milliseconds period);

  const Options& options_;
  RedisClient::Config config_;
  std::string token_;
  int lease_ms_;
  std::unique_ptr<ModuleHost> host_;
  std::unique_ptr<RedisClient> client_;  // the coordinator's
  std::vector<std::unique_ptr<PartitionRun>> runs_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandon_{false};  // Redis calls give up: the run has failed
  std::mutex mutex_;
  int status_ = kExitOk;
  std::atomic<std::int64_t> entries_{0}, rows_{0}, bad_{0}, commits_{0};
  std::int64_t taken_ = 0;
  std::string error_;
  // --idle-exit: the newest entry of each partition when it last changed.
  std::string idle_signature_;
  Clock::time_point idle_since_ = Clock::now();
};

PartitionRun::PartitionRun(Worker* worker, int partition)
    : worker_(worker),
      partition_(partition),
      keys_(worker->options().stream, partition),
      out_key_(keys_.out()),
      bad_key_(keys_.bad()),
      state_key_(keys_.state()),
      slot_(keys_.slot()) {}

void PartitionRun::AppendPending() {
  if (pending_.empty()) {
    const std::string_view multi[] = {"MULTI"};
    AppendCommand(multi, &pending_);
  }
  AppendCommand(arguments_, &pending_);
}

void PartitionRun::Unwatch() {
  std::vector<Reply> replies;
  client_->Call(slot_, {{"UNWATCH"}}, &replies, /*retry_lost=*/false, &error_);
}

bool PartitionRun::Restore() {
  feed_ = std::make_unique<PartitionFeed>(worker_->host(), worker_->options(), partition_,
                                          worker_->options().partitions);
  pending_.clear();
  pending_entries_ = 0;
  Outcome outcome;
  Reply pos = client_->One(slot_, {"HGETALL", keys_.pos()}, &outcome, &error_);
  if (pos == nullptr) return false;
  Reply state = client_->One(slot_, {"HGETALL", keys_.state()}, &outcome, &error_);
  if (state == nullptr) return false;
  if (pos->type != REDIS_REPLY_ARRAY || state->type != REDIS_REPLY_ARRAY) {
    worker_->Fail(kExitInput,
                  keys_.pos() + " or " + keys_.state() + " is not a hash of this program's: " +
                      std::string(ReplyText(pos.get())) + std::string(ReplyText(state.get())));
    return false;
  }
  last_id_ = "0-0";
  seq_ = 0;
  std::string_view form;
  for (std::size_t i = 0; i + 1 < pos->elements; i += 2) {
    const std::string_view field = ReplyText(pos->element[i]);
    const redisReply* value = pos->element[i + 1];
    if (field == "id") last_id_ = std::string(ReplyText(value));
    if (field == "seq") seq_ = ReplyNumber(value);
    if (field == "form") form = ReplyText(value);
  }
  if (form.empty()) return true;
  std::vector<std::pair<std::string_view, std::string_view>> states;
  for (std::size_t i = 0; i + 1 < state->elements; i += 2)
    states.emplace_back(ReplyText(state->element[i]), ReplyText(state->element[i + 1]));
  int status = kExitOk;
  std::string error;
  if (!feed_->Restore(form, states, &error, &status)) {
    worker_->Fail(status, "partition " + std::to_string(partition_) + " of " +
                              worker_->options().stream + ": " + error);
    return false;
  }
  return true;
}

bool PartitionRun::ReadAndFeed(bool block, bool* caught_up) {
  Command read = {"XREAD", "COUNT", std::to_string(kReadEntries)};
  if (block) {
    read.emplace_back("BLOCK");
    read.push_back(std::to_string(kReadBlockMs));
  }
  read.emplace_back("STREAMS");
  read.push_back(keys_.in());
  read.push_back(last_id_);
  Outcome outcome;
  Reply reply = client_->One(slot_, read, &outcome, &error_);
  if (reply == nullptr) return false;
  *caught_up = true;
  if (reply->type == REDIS_REPLY_NIL) return true;
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 1 ||
      reply->element[0]->elements != 2) {
    worker_->Fail(kExitInput, keys_.in() + ": " + std::string(ReplyText(reply.get())));
    return false;
  }
  const redisReply* entries = reply->element[0]->element[1];
  *caught_up = entries->elements < static_cast<std::size_t>(kReadEntries);
  EntryFields fields;
  std::int64_t rows = 0, bad = 0;
  std::vector<std::string> bad_messages;
  std::string message;
  const std::vector<std::string>* names = nullptr;
  for (std::size_t e = 0; e < entries->elements; ++e) {
    const redisReply* entry = entries->element[e];
    const std::string_view id = ReplyText(entry->element[0]);
    const redisReply* values = entry->element[1];
    fields.clear();
    for (std::size_t i = 0; i + 1 < values->elements; i += 2)
      fields.emplace_back(ReplyText(values->element[i]), ReplyText(values->element[i + 1]));
    rows_.clear();
    message.clear();
    const PartitionFeed::Fed fed = feed_->Feed(fields, &rows_, &message);
    if (fed == PartitionFeed::Fed::kFail) {
      worker_->Fail(feed_->failed_status(),
                    keys_.in() + " entry " + std::string(id) + ": " + message);
      return false;
    }
    if (fed == PartitionFeed::Fed::kBad) {
      arguments_ = {"XADD", bad_key_, "*"};
      for (const auto& [name, value] : fields) {
        arguments_.push_back(name);
        arguments_.push_back(value);
      }
      arguments_.emplace_back("error");
      arguments_.emplace_back(message);
      AppendPending();
      bad_messages.push_back(keys_.in() + " entry " + std::string(id) + ": " + message);
      ++bad;
    }
    names = &feed_->row_names();
    for (const std::vector<std::string>& cells : rows_) {
      arguments_ = {"XADD", out_key_, "*"};
      for (std::size_t i = 0; i < cells.size() && i < names->size(); ++i) {
        arguments_.push_back((*names)[i]);
        arguments_.push_back(cells[i]);
      }
      AppendPending();
      ++rows;
    }
    last_id_ = std::string(id);
    ++pending_entries_;
  }
  worker_->Counted(static_cast<std::int64_t>(entries->elements), rows, bad, bad_messages);
  return true;
}

PartitionRun::Committed PartitionRun::Commit() {
  std::vector<std::pair<std::string, std::string>> states;
  std::string error;
  if (!feed_->TakeChanged(&states, &error)) {
    worker_->Fail(kExitModule, "partition " + std::to_string(partition_) + ": " + error);
    return Committed::kFailed;
  }
  // Completed once: every attempt sends the same bytes. Every way out but
  // kDone ends the partition's run or restores it, which drops them.
  const auto append = [this](std::initializer_list<std::string_view> arguments) {
    arguments_.assign(arguments.begin(), arguments.end());
    AppendPending();
  };
  const FormattedCommands& transaction = pending_;
  if (!states.empty()) {
    arguments_ = {"HSET", state_key_};
    for (const auto& [key, bytes] : states) {
      arguments_.push_back(key);
      arguments_.push_back(bytes);
    }
    AppendPending();
  }
  const std::string next_seq = std::to_string(seq_ + 1);
  const std::string form = feed_->SavedForm();
  append({"HSET", keys_.pos(), "id", last_id_, "seq", next_seq, "form", form});
  const std::string lease_ms = std::to_string(worker_->lease_ms());
  append({"PEXPIRE", keys_.lease(), lease_ms});
  if (worker_->options().trim) append({"XTRIM", keys_.in(), "MINID", last_id_});
  append({"EXEC"});
  std::vector<Reply> replies;
  for (int attempt = 0;; ++attempt) {
    // The lease and the position watched, and checked: a commit lands only
    // while this worker holds the lease and the position is the one it
    // went on from. Any change to either (a new owner's lease, or this
    // one's expiry) between here and EXEC aborts it.
    Outcome outcome = client_->Call(slot_,
                                    {{"WATCH", keys_.lease(), keys_.pos()},
                                     {"GET", keys_.lease()},
                                     {"HGET", keys_.pos(), "seq"}},
                                    &replies, /*retry_lost=*/false, &error_, /*whole=*/true);
    if (outcome == Outcome::kStopped) return Committed::kStopped;
    if (outcome == Outcome::kFailed) {
      worker_->Fail(kExitInput, error_);
      return Committed::kFailed;
    }
    if (outcome != Outcome::kOk) {
      if (!client_->Pause(attempt)) return Committed::kStopped;
      continue;
    }
    if (ReplyText(replies[1].get()) != worker_->token()) {
      Unwatch();
      return Committed::kLeaseLost;
    }
    if (std::max<std::int64_t>(0, ReplyNumber(replies[2].get())) != seq_) {
      Unwatch();
      return Committed::kDiverged;
    }
    outcome = client_->CallFormatted(slot_, transaction, &replies, /*retry_lost=*/false, &error_,
                                     /*whole=*/true);
    if (outcome == Outcome::kStopped) return Committed::kStopped;
    if (outcome == Outcome::kFailed) {
      worker_->Fail(kExitInput, error_);
      return Committed::kFailed;
    }
    if (outcome == Outcome::kMoved) continue;
    if (outcome == Outcome::kLost) {
      // Whether the commit landed before the connection went: the position
      // holds its number then.
      Outcome read;
      Reply landed = client_->One(slot_, {"HGET", keys_.pos(), "seq"}, &read, &error_);
      if (landed == nullptr)
        return read == Outcome::kStopped ? Committed::kStopped : Committed::kFailed;
      const std::int64_t now = std::max<std::int64_t>(0, ReplyNumber(landed.get()));
      if (now == seq_ + 1) break;
      if (now == seq_) continue;
      return Committed::kDiverged;
    }
    const redisReply* exec = replies.back().get();
    if (exec->type == REDIS_REPLY_NIL) return Committed::kLeaseLost;
    if (exec->type != REDIS_REPLY_ARRAY) {
      worker_->Fail(kExitInput,
                    keys_.pos() + ": the commit failed: " + std::string(ReplyText(exec)));
      return Committed::kFailed;
    }
    for (std::size_t i = 0; i < exec->elements; ++i) {
      if (exec->element[i]->type == REDIS_REPLY_ERROR) {
        worker_->Fail(kExitInput, "partition " + std::to_string(partition_) +
                                      ": a write of the commit failed: " +
                                      std::string(ReplyText(exec->element[i])));
        return Committed::kFailed;
      }
    }
    break;
  }
  ++seq_;
  pending_.clear();
  pending_entries_ = 0;
  worker_->CountCommit();
  return Committed::kDone;
}

void PartitionRun::Release() {
  std::vector<Reply> replies;
  const Outcome outcome = client_->Call(slot_, {{"WATCH", keys_.lease()}, {"GET", keys_.lease()}},
                                        &replies, false, &error_, true);
  if (outcome != Outcome::kOk) return;  // the lease lapses by itself
  if (ReplyText(replies[1].get()) != worker_->token()) {
    Unwatch();
    return;
  }
  client_->Call(slot_, {{"MULTI"}, {"DEL", keys_.lease()}, {"EXEC"}}, &replies, false, &error_,
                true);
}

void PartitionRun::Main() {
  client_ = std::make_unique<RedisClient>(worker_->ClientConfig());
  const Outcome connected = client_->Connect(&error_);
  if (connected == Outcome::kFailed) worker_->Fail(kExitInput, error_);
  bool working = connected == Outcome::kOk && Restore();
  const auto renew_every = std::chrono::milliseconds(std::max(1, worker_->lease_ms() / 3));
  Clock::time_point committed = Clock::now();
  // When the first of the pending entries was read.
  Clock::time_point gathering = committed;
  bool gathered = false;  // the gathering time is over: read without waiting
  while (working) {
    if (worker_->stopping() || give_back_.load()) {
      if (Commit() == Committed::kDone) Release();
      break;
    }
    const bool had_pending = pending_entries_ > 0;
    bool caught_up = false;
    if (!ReadAndFeed(/*block=*/!gathered, &caught_up)) break;
    gathered = false;
    const Clock::time_point now = Clock::now();
    if (!had_pending && pending_entries_ > 0) gathering = now;
    const bool due = pending_entries_ >= kCommitEntries ||
                     (pending_entries_ > 0 && now - committed >= kCommitEvery) ||
                     (caught_up && pending_entries_ > 0 && now - gathering >= kGatherFor) ||
                     now - committed >= renew_every;
    if (!due) {
      if (caught_up && pending_entries_ > 0) {
        // Caught up with entries pending: what arrives meanwhile joins them.
        std::this_thread::sleep_until(gathering + kGatherFor);
        gathered = true;
      }
      continue;
    }
    switch (Commit()) {
      case Committed::kDone:
        committed = now;
        break;
      case Committed::kLeaseLost:
        // What this worker holds of the partition is no longer its own.
        worker_->Note("partition " + std::to_string(partition_) + " of " +
                      worker_->options().stream + ": the lease lapsed; another worker goes on");
        working = false;
        break;
      case Committed::kDiverged:
        // The server's position is not the one this worker went on from (it
        // lost writes in a restart): start again from what it holds.
        worker_->Note("partition " + std::to_string(partition_) +
                      ": the committed position changed under this worker; restoring it");
        working = Restore();
        committed = Clock::now();
        break;
      case Committed::kStopped:
      case Committed::kFailed:
        working = false;
        break;
    }
  }
  feed_.reset();
  client_.reset();
  ended_.store(true);
}

int Worker::Register() {
  const std::string key = WorkersKey(options_.stream);
  const int slot = KeySlot(key);
  Outcome outcome;
  Reply time = client_->One(slot, {"TIME"}, &outcome, &error_);
  if (time == nullptr || time->type != REDIS_REPLY_ARRAY || time->elements != 2) return 0;
  const std::int64_t now_ms =
      ReplyNumber(time->element[0]) * 1000 + ReplyNumber(time->element[1]) / 1000;
  std::vector<Reply> replies;
  outcome = client_->Call(slot,
                          {{"ZADD", key, std::to_string(now_ms + lease_ms_), token_},
                           {"ZREMRANGEBYSCORE", key, "-inf", std::to_string(now_ms)},
                           {"ZCARD", key}},
                          &replies, /*retry_lost=*/true, &error_);
  if (outcome != Outcome::kOk) return 0;
  return static_cast<int>(std::max<std::int64_t>(1, ReplyNumber(replies[2].get())));
}

void Worker::Wait(std::chrono::milliseconds period) {
  const Clock::time_point until = Clock::now() + period;
  while (!stopping_.load() && Clock::now() < until) {
    bool ended = false;
    for (const auto& run : runs_) ended = ended || run->ended();
    if (ended) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Worker::Balance(int live) {
  // Partitions whose thread ended (a lapsed lease) are free to take again.
  std::erase_if(runs_, [](const std::unique_ptr<PartitionRun>& run) {
    if (!run->ended()) return false;
    run->Join();
    return true;
  });
  const int partitions = options_.partitions;
  const int share = (partitions + live - 1) / live;
  int owned = 0;
  for (const auto& run : runs_) owned += run->giving_back() ? 0 : 1;
  // Extras go back, the last taken first, when more workers share them.
  for (auto run = runs_.rbegin(); owned > share && run != runs_.rend(); ++run) {
    if (!(*run)->giving_back()) {
      (*run)->GiveBack();
      --owned;
    }
  }
  if (owned >= share) return;
  // Each worker starts looking at a partition of its own, so that workers
  // starting together do not race for the same ones.
  const int first = static_cast<int>(Fnv1a64(token_) % static_cast<std::uint64_t>(partitions));
  for (int i = 0; i < partitions && owned < share && !stopping_.load(); ++i) {
    const int p = (first + i) % partitions;
    const bool held = std::any_of(runs_.begin(), runs_.end(),
                                  [p](const auto& run) { return run->partition() == p; });
    if (held) continue;
    const PartitionKeys keys(options_.stream, p);
    Outcome outcome;
    Reply taken = client_->One(keys.slot(),
                               {"SET", keys.lease(), token_, "NX", "PX", std::to_string(lease_ms_)},
                               &outcome, &error_);
    if (taken == nullptr || taken->type != REDIS_REPLY_STATUS) continue;
    runs_.push_back(std::make_unique<PartitionRun>(this, p));
    runs_.back()->Start();
    ++owned;
    ++taken_;
  }
}

bool Worker::Idle(Clock::time_point now) {
  const std::string key = WorkersKey(options_.stream);
  Outcome outcome;
  Reply live = client_->One(KeySlot(key), {"ZRANGE", key, "0", "-1"}, &outcome, &error_);
  if (live == nullptr || live->type != REDIS_REPLY_ARRAY) return false;
  std::vector<std::string_view> workers;
  for (std::size_t i = 0; i < live->elements; ++i) workers.push_back(ReplyText(live->element[i]));
  std::string signature;
  bool idle = true;
  for (int p = 0; p < options_.partitions; ++p) {
    const PartitionKeys keys(options_.stream, p);
    std::vector<Reply> replies;
    if (client_->Call(keys.slot(),
                      {{"GET", keys.lease()},
                       {"XREVRANGE", keys.in(), "+", "-", "COUNT", "1"},
                       {"HGET", keys.pos(), "id"}},
                      &replies, /*retry_lost=*/true, &error_) != Outcome::kOk)
      return false;
    const std::string_view owner = ReplyText(replies[0].get());
    const redisReply* newest = replies[1].get();
    std::string_view newest_id;
    if (newest->type == REDIS_REPLY_ARRAY && newest->elements > 0)
      newest_id = ReplyText(newest->element[0]->element[0]);
    signature += std::string(newest_id) + ",";
    // A partition is idle while a live worker owns it and has consumed
    // everything in it; one whose owner died is not, until it is taken.
    const bool owned =
        !owner.empty() && std::find(workers.begin(), workers.end(), owner) != workers.end();
    const bool consumed = newest_id.empty() || newest_id == ReplyText(replies[2].get());
    idle = idle && owned && consumed;
  }
  if (signature != idle_signature_) {
    idle_signature_ = signature;
    idle_since_ = now;
  }
  return idle && now - idle_since_ >= std::chrono::duration<double>(options_.idle_exit);
}

int Worker::Run() {
  std::string error;
  const std::string module_path = options_.module.empty() ? DefaultModulePath() : options_.module;
  host_ = ModuleHost::Load(module_path, &error, options_.check);
  if (host_ == nullptr) {
    Say("%s", error.c_str());
    return kExitModule;
  }
  RedisClient::Config config = config_;
  config.stop = &stopping_;
  client_ = std::make_unique<RedisClient>(config);
  SetGentleStop(&Worker::OnStop, this);
  const Outcome connected = client_->Connect(&error);
  if (connected == Outcome::kFailed) Fail(kExitInput, error);
  const auto period = std::chrono::milliseconds(std::clamp(lease_ms_ / 3, 10, 250));
  bool idle = false;
  while (!stopping_.load()) {
    const int live = Register();
    if (live > 0) Balance(live);
    if (options_.idle_exit > 0 && Idle(Clock::now())) {
      idle = true;
      break;
    }
    Wait(period);
  }
  stopping_.store(true);
  runs_.clear();  // each commits what it has and gives its lease back
  SetGentleStop(nullptr, nullptr);
  if (!abandon_.load()) {
    RedisClient::Config last = config_;
    last.keep_trying = false;
    RedisClient goodbye(last);
    const std::string key = WorkersKey(options_.stream);
    std::string ignored;
    if (goodbye.Connect(&ignored) == Outcome::kOk) {
      Outcome outcome;
      goodbye.One(KeySlot(key), {"ZREM", key, token_}, &outcome, &ignored);
    }
  }
  client_.reset();
  const UnloadReport unload = host_->Unload();
  if (unload.Leaked()) {
    std::string leaks = unload.Describe();
    leaks.pop_back();
    Fail(kExitModule, "leak after unloading the module:\n" + leaks);
  }
  if (options_.stats) {
    Say("%lld entries, %lld rows, %lld bad entries, %lld commits; %lld partitions taken",
        static_cast<long long>(entries_.load()), static_cast<long long>(rows_.load()),
        static_cast<long long>(bad_.load()), static_cast<long long>(commits_.load()),
        static_cast<long long>(taken_));
  }
  // Ended by SIGINT or SIGTERM, once it has committed and given back its
  // partitions: 128 + the signal, as every run a signal ends.
  if (const int signal = GentleStopSignal(); status_ == kExitOk && signal != 0 && !idle) {
    Say("%s", SignalMessage(signal));
    return 128 + signal;
  }
  return status_;
}

}  // namespace

int RunWorker(const Options& options, const RedisClient::Config& config) {
  return Worker(options, config).Run();
}

}  // namespace tdd::host
