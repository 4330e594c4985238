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
#include "xadd_format.h"

namespace tdd::host {
namespace {

// Bad lines reported one by one under --skip-bad; the rest are only counted.
constexpr long kReportedBadLines = 10;
// Entries sent to one partition in one pipeline.
constexpr std::size_t kBatchEntries = 1000;
// Connections the batches go out on side by side, so that a server is not
// left waiting while one connection's replies are read: up to one a
// partition, so that a cluster node busy with a worker's commit holds back
// only the batches of its own partitions, not the reader and so the others.
constexpr int kSenders = 16;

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

// A cell's text: the cell itself, or, when it holds quotes, /*out*/ scratch
// with its doubled quotes made single.
std::string_view CellText(std::string_view cell, std::string* scratch) {
  if (cell.find('"') == std::string_view::npos) return cell;
  *scratch = Unquote(cell);
  return *scratch;
}

// One partition's entries on their way: their XADDs, and their ids to look
// them up by.
struct Batch {
  FormattedCommands commands;
  std::vector<EntryId> ids;

  std::size_t size() const { return ids.size(); }
  bool empty() const { return ids.empty(); }
  void clear() {
    commands.clear();
    ids.clear();
  }
};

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

  // Hands over partition p's /*in,out*/ batch, which is left empty (with
  // the buffers of one sent before, so that they are reused); waits while
  // kInFlight batches are queued. Answers false once a send failed.
  bool Send(int p, Batch* batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return queue_.size() < kInFlight || failed_; });
    if (failed_) return false;
    queue_.push_back({p, std::move(*batch)});
    if (spare_.empty()) {
      *batch = Batch{};
    } else {
      *batch = std::move(spare_.back());
      spare_.pop_back();
    }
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
  // Batches queued at most: enough to ride out a commit that keeps the
  // node busy, few enough that memory stays small.
  static constexpr std::size_t kInFlight = 8;
  struct Job {
    int partition;
    Batch batch;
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
      job.batch.clear();
      lock.lock();
      spare_.push_back(std::move(job.batch));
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
    if (client_->CallFormatted(keys.slot(), job.batch.commands, &replies_, /*retry_lost=*/true,
                               error) != RedisClient::Outcome::kOk)
      return false;
    for (std::size_t k = 0; k < replies_.size(); ++k) {
      const Reply& reply = replies_[k];
      if (reply->type != REDIS_REPLY_ERROR) continue;
      // Sent again after a lost connection, an entry that had landed is
      // refused as not newer than the stream's top one. So is one that a
      // server refused for a while and took only after later entries of the
      // batch: looking it up tells the two apart.
      const bool not_newer = IsErrorReply(reply.get(), "ERR The ID specified");
      if (client_->lost() != lost_before && not_newer) {
        const std::string id = job.batch.ids[k].text();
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
  std::vector<Reply> replies_;           // this thread's, reused
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> queue_;
  std::vector<Batch> spare_;  // batches sent, to be filled again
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
    const XaddFormat format(names_);
    for (int p = 0; p < partitions_; ++p)
      heads_.push_back(format.Head(PartitionKeys(options_.stream, p).in()));
    std::vector<std::string_view> values(names_.size());
    std::vector<std::string> unquoted(names_.size());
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
        for (std::size_t i = 0; i < cells.size(); ++i) values[i] = CellText(cells[i], &unquoted[i]);
        const auto p = static_cast<std::size_t>(PartitionOfKey(values[key_index_], partitions_));
        const EntryId id = NextId(p, now);
        format.Append(heads_[p], id, values, &batches_[p].commands);
        batches_[p].ids.push_back(id);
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
  EntryId NextId(std::size_t p, std::int64_t now) {
    if (now > id_ms_[p]) {
      id_ms_[p] = now;
      next_seq_[p] = 0;
    }
    return EntryId{id_ms_[p], next_seq_[p]++};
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
  std::vector<Batch> batches_;
  std::vector<std::string> heads_;   // each partition's start of an XADD
  std::vector<std::int64_t> id_ms_;  // the time part of each partition's last id
  // Each partition's batches go through one of them, in order.
  std::vector<std::unique_ptr<BatchSender>> senders_;
  std::vector<std::int64_t> next_seq_;
  std::int64_t published_ = 0;
  std::int64_t bad_lines_ = 0;
};

}  // namespace

int RunPublish(const Options& options, const RedisClient::Config& config, RedisClient* client) {
  return Publisher(options, config, client).Run();
}

}  // namespace tdd::host
