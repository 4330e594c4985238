#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chunk_reader.h"
#include "csv_input.h"
#include "input.h"
#include "line_parser.h"
#include "plot.h"
#include "redis_client.h"
#include "redis_run.h"
#include "redis_work.h"
#include "run_setup.h"
#include "say.h"
#include "signals.h"
#include "stream_layout.h"

namespace tdd::host {
namespace {

// Bad lines reported one by one under --skip-bad; the rest are only counted.
constexpr long kReportedBadLines = 10;
// Entries sent to one partition in one pipeline.
constexpr std::size_t kBatchEntries = 1000;
// Connections the batches go out on side by side, so that a server is not
// left waiting while one connection's replies are read.
constexpr int kSenders = 8;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The milliseconds of an entry id "ms-seq".
std::int64_t IdMs(std::string_view id) {
  return std::stoll(std::string(id.substr(0, id.find('-'))));
}

void StopReading(void* reader) { static_cast<ChunkReader*>(reader)->Cancel(); }

// Sends the producer's batches on a thread of its own, so that the next
// batches are read and made while Redis takes these.
class BatchSender {
 public:
  BatchSender(const Options& options, const RedisClient::Config& config)
      : options_(options), client_(std::make_unique<RedisClient>(config)) {
    const AsynchronousSignalsHeldBack held;
    thread_ = std::thread([this] { Loop(); });
  }
  ~BatchSender() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  // Hands over partition p's /*in,out*/ batch (left empty); waits while
  // kInFlight batches are queued. Answers false once a send failed.
  bool Send(int p, std::vector<Command>* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kInFlight || failed_; });
    if (failed_) return false;
    queue_.push_back({p, std::move(*batch)});
    batch->clear();
    changed_.notify_all();
    return true;
  }
  // Waits until every batch handed over is sent; answers false with
  // /*out*/ error when one failed.
  bool Drain(std::string* error) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return (queue_.empty() && !busy_) || failed_; });
    if (failed_) *error = error_;
    return !failed_;
  }
  std::int64_t published() const { return published_.load(); }

 private:
  static constexpr std::size_t kInFlight = 4;
  struct Job {
    int partition;
    std::vector<Command> batch;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      changed_.notify_all();
      lock.unlock();
      std::string error;
      const bool sent = Put(job, &error);
      lock.lock();
      busy_ = false;
      if (!sent && !failed_) {
        failed_ = true;
        error_ = error;
      }
      changed_.notify_all();
    }
  }

  bool Put(const Job& job, std::string* error) {
    const PartitionKeys keys(options_.stream, job.partition);
    const std::int64_t lost_before = client_->lost();
    std::vector<Reply> replies;
    if (client_->Call(keys.slot(), job.batch, &replies, /*retry_lost=*/true, error) !=
        RedisClient::Outcome::kOk)
      return false;
    for (std::size_t k = 0; k < replies.size(); ++k) {
      const Reply& reply = replies[k];
      if (reply->type != REDIS_REPLY_ERROR) continue;
      // Sent again after a lost connection, an entry that had landed is
      // refused as not newer than the stream's top one. So is one that a
      // server refused for a while and took only after later entries of the
      // batch: looking it up tells the two apart.
      const bool not_newer = IsErrorReply(reply.get(), "ERR The ID specified");
      if (client_->lost() != lost_before && not_newer) {
        const std::string& id = job.batch[k][2];
        RedisClient::Outcome outcome = RedisClient::Outcome::kOk;
        const Reply found =
            client_->One(keys.slot(), {"XRANGE", keys.in(), id, id}, &outcome, error);
        if (found == nullptr) return false;
        if (found->type == REDIS_REPLY_ARRAY && found->elements == 1) continue;
        *error = keys.in() + ": entry " + id +
                 " was refused as older than the stream's newest after the server took later "
                 "entries of its batch: it is not published";
        return false;
      }
      *error =
          keys.in() + ": " + std::string(ReplyText(reply.get())) +
          (not_newer ? " (another producer writes to the stream: publish with one at a time)" : "");
      return false;
    }
    published_ += static_cast<std::int64_t>(job.batch.size());
    return true;
  }

  const Options& options_;
  std::unique_ptr<RedisClient> client_;  // this thread's own connections
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool closing_ = false;
  bool failed_ = false;
  std::string error_;
  std::atomic<std::int64_t> published_{0};
  std::thread thread_;
};

// The producer. Each partition's entries get ids of its own making, as the
// server makes them (the time in ms, a count within it) but from a
// millisecond past the stream's newest entry on: an XADD sent again after
// a lost connection is refused as not newer when it had landed, so that no
// line is published twice. The price: one producer a stream at a time.
class Publisher {
 public:
  Publisher(const Options& options, RedisClient::Config config, RedisClient* client)
      : options_(options),
        config_(std::move(config)),
        client_(client),
        partitions_(options.partitions) {}

  int Run() {
    Input input;
    std::unique_ptr<Plot> no_plot;
    std::string error;
    if (const int status = OpenPlotAndInput(options_, &no_plot, &input, &error);
        status != kExitOk) {
      Say("%s", error.c_str());
      return status;
    }
    ChunkReader reader(input.fd());
    SetGentleStop(&StopReading, &reader);
    const int status = Publish(input.name(), &reader);
    SetGentleStop(nullptr, nullptr);
    if (const int signal = GentleStopSignal(); signal != 0) {
      Say("%s", SignalMessage(signal));
      return 128 + signal;
    }
    return status;
  }

 private:
  int Publish(const std::string& name, ChunkReader* reader) {
    const auto start = std::chrono::steady_clock::now();
    std::string header, error;
    if (!reader->ReadLine(&header)) {
      if (reader->cancelled()) return kExitOk;
      Say("%s", reader->error().empty() ? (name + " is empty: a header row was expected").c_str()
                                        : (name + ": " + reader->error()).c_str());
      return kExitInput;
    }
    if (!ParseHeader(header, name, options_.delimiter, &names_, &error)) {
      Say("%s", error.c_str());
      return kExitInput;
    }
    // The columns are checked as the file mode checks them; every one is
    // published, and the workers choose theirs.
    ColumnLayout layout;
    const ColumnChoice choice{options_.time_column, options_.columns, options_.key,
                              options_.delimiter};
    if (const int status = LayOutColumns(names_, choice, name, &layout, &error);
        status != kExitOk) {
      Say("%s", error.c_str());
      return status;
    }
    key_index_ = static_cast<std::size_t>(layout.key);
    if (!StartIds(&error)) {
      Say("%s", error.c_str());
      return kExitInput;
    }
    batches_.resize(static_cast<std::size_t>(partitions_));
    for (int p = 0; p < partitions_; ++p)
      in_keys_.push_back(PartitionKeys(options_.stream, p).in());
    const int senders = std::min(partitions_, kSenders);
    for (int i = 0; i < senders; ++i)
      senders_.push_back(std::make_unique<BatchSender>(options_, config_));
    Chunk chunk;
    std::vector<std::string_view> cells;
    int status = kExitOk;
    while (status == kExitOk && reader->Next(&chunk)) {
      const std::int64_t now = NowMs();
      ForEachLine(chunk, [&](std::string_view line, std::int64_t number) {
        if (line.empty()) return true;
        SplitError split;
        std::string why;
        if (!SplitCells(line, &cells, &split, options_.delimiter)) {
          why = CellWhere(name, names_, number, split.column) + split.reason;
        } else if (cells.size() != names_.size()) {
          why = name + ":" + std::to_string(number) + ": " + std::to_string(cells.size()) +
                " cells where the header has " + std::to_string(names_.size());
        } else if (cells[key_index_].empty()) {
          why = CellWhere(name, names_, number, static_cast<int>(key_index_) + 1) +
                "the key is empty";
        }
        if (!why.empty()) {
          if (!options_.skip_bad) {
            Say("%s", why.c_str());
            status = kExitInput;
            return false;
          }
          if (++bad_lines_ <= kReportedBadLines) Say("%s (skipped)", why.c_str());
          return true;
        }
        const std::string key = Unquote(cells[key_index_]);
        const auto p = static_cast<std::size_t>(PartitionOfKey(key, partitions_));
        Command& command = batches_[p].emplace_back();
        command.reserve(3 + 2 * names_.size());
        command = {"XADD", in_keys_[p], NextId(p, now)};
        for (std::size_t i = 0; i < names_.size(); ++i) {
          command.push_back(names_[i]);
          command.push_back(Unquote(cells[i]));
        }
        ++lines_;
        if (batches_[p].size() >= kBatchEntries && !Flush(p, &error)) {
          status = kExitInput;
          return false;
        }
        return true;
      });
      // What a read brought goes out at once: lines from a pipe are
      // published as they come.
      for (std::size_t p = 0; status == kExitOk && p < batches_.size(); ++p) {
        if (!Flush(p, &error)) status = kExitInput;
      }
    }
    if (status == kExitOk && !reader->error().empty() && !reader->cancelled()) {
      Say("%s: %s", name.c_str(), reader->error().c_str());
      status = kExitInput;
    }
    // The lines before a bad one or a read error are published, as the file
    // mode writes their rows; after a failed send nothing more is.
    bool sent = error.empty();
    for (std::size_t p = 0; sent && p < batches_.size(); ++p) sent = Flush(p, &error);
    for (const auto& sender : senders_) {
      if (sent) sent = sender->Drain(&error);
      published_ += sender->published();
    }
    if (!sent) status = kExitInput;
    senders_.clear();
    if (status != kExitOk && !error.empty()) Say("%s", error.c_str());
    if (bad_lines_ > 0) {
      Say("skipped %lld bad line%s of %s", static_cast<long long>(bad_lines_),
          bad_lines_ == 1 ? "" : "s", name.c_str());
    }
    if (options_.stats) {
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      Say("published %lld lines in %.3f s: %.0f lines/s", static_cast<long long>(published_),
          seconds, seconds > 0 ? static_cast<double>(published_) / seconds : 0.0);
    }
    return status;
  }

  // The next id of partition p, as the server would make it at /*in*/ now
  // (ms): the time, and a count within it.
  std::string NextId(std::size_t p, std::int64_t now) {
    if (now > id_ms_[p]) {
      id_ms_[p] = now;
      next_seq_[p] = 0;
    }
    return std::to_string(id_ms_[p]) + "-" + std::to_string(next_seq_[p]++);
  }

  // The first id of each partition: a millisecond past its newest entry's,
  // and no earlier than now.
  bool StartIds(std::string* error) {
    const std::int64_t now = NowMs();
    for (int p = 0; p < partitions_; ++p) {
      const PartitionKeys keys(options_.stream, p);
      RedisClient::Outcome outcome;
      Reply reply = client_->One(keys.slot(), {"XREVRANGE", keys.in(), "+", "-", "COUNT", "1"},
                                 &outcome, error);
      if (reply == nullptr) return false;
      std::int64_t first = now;
      if (reply->type == REDIS_REPLY_ARRAY && reply->elements > 0) {
        first = std::max(first, IdMs(ReplyText(reply->element[0]->element[0])) + 1);
      } else if (reply->type == REDIS_REPLY_ERROR) {
        *error = keys.in() + ": " + std::string(ReplyText(reply.get()));
        return false;
      }
      id_ms_.push_back(first);
      next_seq_.push_back(0);
    }
    return true;
  }

  bool Flush(std::size_t p, std::string* error) {
    if (batches_[p].empty()) return true;
    BatchSender& sender = *senders_[p % senders_.size()];
    if (sender.Send(static_cast<int>(p), &batches_[p])) return true;
    sender.Drain(error);
    return false;
  }

  const Options& options_;
  RedisClient::Config config_;
  RedisClient* client_;
  int partitions_;
  std::vector<std::string> names_;
  std::size_t key_index_ = 0;
  std::vector<std::vector<Command>> batches_;
  std::vector<std::string> in_keys_;  // each partition's input stream
  std::vector<std::int64_t> id_ms_;   // the time part of each partition's last id
  // Each partition's batches go through one of them, in order.
  std::vector<std::unique_ptr<BatchSender>> senders_;
  std::vector<std::int64_t> next_seq_;
  std::int64_t lines_ = 0;
  std::int64_t published_ = 0;
  std::int64_t bad_lines_ = 0;
};

}  // namespace

int RunPublish(const Options& options, const RedisClient::Config& config, RedisClient* client) {
  return Publisher(options, config, client).Run();
}

}  // namespace tdd::host
