#include <chrono>
#include <string>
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

// The producer. Each partition's entries get ids of its own making, from a
// millisecond past the stream's newest entry: an XADD sent again after a
// lost connection is refused as not newer when it had landed, so that no
// line is published twice. The price: one producer a stream at a time.
class Publisher {
 public:
  Publisher(const Options& options, RedisClient* client)
      : options_(options), client_(client), partitions_(options.partitions) {}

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
    if (!ParseHeader(header, name, &names_, &error)) {
      Say("%s", error.c_str());
      return kExitInput;
    }
    if (!KeyColumnIsUnique(names_, options_.key, &error)) {
      Say("%s", error.c_str());
      return kExitUsage;
    }
    const auto found = std::find(names_.begin(), names_.end(), options_.key);
    if (found == names_.end() || found == names_.begin() || names_.size() < 3) {
      Say("--key: %s has no column \"%s\" besides its time column, or no value column",
          name.c_str(), options_.key.c_str());
      return kExitUsage;
    }
    key_index_ = static_cast<std::size_t>(found - names_.begin());
    if (!StartIds(&error)) {
      Say("%s", error.c_str());
      return kExitInput;
    }
    batches_.resize(static_cast<std::size_t>(partitions_));
    Chunk chunk;
    std::vector<std::string_view> cells;
    int status = kExitOk;
    while (status == kExitOk && reader->Next(&chunk)) {
      ForEachLine(chunk, [&](std::string_view line, std::int64_t number) {
        if (line.empty()) return true;
        SplitError split;
        std::string why;
        if (!SplitCells(line, &cells, &split)) {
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
        command = {"XADD", PartitionKeys(options_.stream, static_cast<int>(p)).in(),
                   std::to_string(next_ms_[p]) + "-" + std::to_string(next_seq_[p]++)};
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
    for (std::size_t p = 0; status == kExitOk && p < batches_.size(); ++p) {
      if (!Flush(p, &error)) status = kExitInput;
    }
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
      next_ms_.push_back(first);
      next_seq_.push_back(0);
    }
    return true;
  }

  bool Flush(std::size_t p, std::string* error) {
    std::vector<Command>& batch = batches_[p];
    if (batch.empty()) return true;
    const PartitionKeys keys(options_.stream, static_cast<int>(p));
    const std::int64_t lost_before = client_->lost();
    std::vector<Reply> replies;
    const RedisClient::Outcome outcome =
        client_->Call(keys.slot(), batch, &replies, /*retry_lost=*/true, error);
    if (outcome != RedisClient::Outcome::kOk) return false;
    for (const Reply& reply : replies) {
      if (reply->type != REDIS_REPLY_ERROR) continue;
      // Sent again after a lost connection, an entry that had landed is
      // refused as not newer than the stream's top one.
      if (client_->lost() != lost_before && IsErrorReply(reply.get(), "ERR The ID specified"))
        continue;
      *error = keys.in() + ": " + std::string(ReplyText(reply.get())) +
               (IsErrorReply(reply.get(), "ERR The ID specified")
                    ? " (another producer writes to the stream: publish with one at a time)"
                    : "");
      return false;
    }
    published_ += static_cast<std::int64_t>(batch.size());
    batch.clear();
    return true;
  }

  const Options& options_;
  RedisClient* client_;
  int partitions_;
  std::vector<std::string> names_;
  std::size_t key_index_ = 0;
  std::vector<std::vector<Command>> batches_;
  std::vector<std::int64_t> next_ms_;
  std::vector<std::int64_t> next_seq_;
  std::int64_t lines_ = 0;
  std::int64_t published_ = 0;
  std::int64_t bad_lines_ = 0;
};

}  // namespace

int RunPublish(const Options& options, RedisClient* client) {
  return Publisher(options, client).Run();
}

}  // namespace tdd::host
