#include "chunk_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tdd::host {
namespace {

// memchr finds a line break many bytes at a time, where a loop over the
// bytes takes one.
std::int64_t CountLineBreaks(const std::string& bytes) {
  std::int64_t count = 0;
  const char* at = bytes.data();
  const char* const end = at + bytes.size();
  while (const void* found = std::memchr(at, '\n', static_cast<std::size_t>(end - at))) {
    ++count;
    at = static_cast<const char*>(found) + 1;
  }
  return count;
}

}  // namespace

ChunkReader::ChunkReader(int fd, std::size_t chunk_bytes, std::size_t max_line)
    : fd_(fd), chunk_bytes_(std::max<std::size_t>(chunk_bytes, 1)), max_line_(max_line) {
  // Reading a regular file never waits for long; a pipe or a terminal may.
  // A descriptor that is not open gets its error from the first read.
  struct stat info;
  live_ = ::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode);
  if (live_ && ::pipe2(cancel_fds_, O_CLOEXEC | O_NONBLOCK) != 0) cancel_fds_[0] = -1;
}

ChunkReader::~ChunkReader() {
  if (cancel_fds_[0] < 0) return;
  ::close(cancel_fds_[0]);
  ::close(cancel_fds_[1]);
}

void ChunkReader::Cancel() {
  cancelled_.store(true, std::memory_order_relaxed);
  if (cancel_fds_[0] < 0) return;
  const char byte = 0;
  [[maybe_unused]] const ssize_t wrote = ::write(cancel_fds_[1], &byte, 1);
}

bool ChunkReader::ReadLine(std::string* line) {
  if (!error_.empty()) return false;
  std::size_t end = pending_.find('\n');
  while (end == std::string::npos && !at_end_ && pending_.size() <= max_line_ + 1) {
    if (!Fill(std::max<std::size_t>(pending_.size(), 4096))) return false;
    end = pending_.find('\n');
  }
  if (end == std::string::npos) {
    if (pending_.empty()) return false;
    end = pending_.size();
  }
  const std::size_t taken = std::min(end + 1, pending_.size());
  const std::size_t length = end > 0 && pending_[end - 1] == '\r' ? end - 1 : end;
  if (length > max_line_) {
    SetLineTooLong();
    return false;
  }
  line->assign(pending_, 0, length);
  pending_.erase(0, taken);
  ++next_line_;
  offset_ += static_cast<std::int64_t>(taken);
  return true;
}

std::size_t ChunkReader::FindLongLine(std::size_t end) const {
  for (std::size_t start = 0; start < end;) {
    const void* found = std::memchr(pending_.data() + start, '\n', end - start);
    const std::size_t line_end =
        found != nullptr
            ? static_cast<std::size_t>(static_cast<const char*>(found) - pending_.data())
            : end;
    std::size_t length = line_end - start;
    if (length > 0 && pending_[line_end - 1] == '\r') --length;
    if (length > max_line_) return start;
    start = line_end + 1;
  }
  return std::string::npos;
}

bool ChunkReader::Next(Chunk* chunk) {
  chunk->bytes.clear();
  chunk->first_line = next_line_;
  chunk->lines = 0;
  chunk->end_offset = offset_;
  if (!error_.empty()) return false;
  // Whole lines are handed out as soon as a read brings them: a chunk is
  // smaller than chunk_bytes when the input comes slowly, as from a pipe.
  for (;;) {
    if (!pending_.empty()) {
      std::size_t cut = at_end_ ? pending_.size() : pending_.rfind('\n');
      if (cut != std::string::npos && !at_end_) ++cut;
      if (cut != std::string::npos && cut > 0) {
        // Only a chunk longer than the limit can hold a line that is; the
        // lines before that one are handed out, the error comes next time.
        const std::size_t long_line = cut > max_line_ ? FindLongLine(cut) : std::string::npos;
        if (long_line == 0) {
          SetLineTooLong();
          return false;
        }
        if (long_line != std::string::npos) cut = long_line;
        // The chunk takes the buffer; the unfinished line moves to the
        // chunk's old one, so that both buffers are reused.
        chunk->bytes.swap(pending_);
        pending_.assign(chunk->bytes, cut);
        chunk->bytes.resize(cut);
        chunk->lines = CountLineBreaks(chunk->bytes) + (chunk->bytes.back() != '\n' ? 1 : 0);
        next_line_ += chunk->lines;
        offset_ += static_cast<std::int64_t>(cut);
        chunk->end_offset = offset_;
        if (long_line != std::string::npos) SetLineTooLong();
        return true;
      }
      // One unfinished line fills all of it (a \r may still end it).
      if (pending_.size() > max_line_ + 1) {
        SetLineTooLong();
        return false;
      }
    }
    if (at_end_) return false;
    // Up to a chunk's worth; doubling while one line outgrows the chunk.
    const std::size_t room =
        pending_.size() < chunk_bytes_ ? chunk_bytes_ - pending_.size() : pending_.size();
    if (!Fill(room)) return false;
  }
}

void ChunkReader::SetLineTooLong() {
  error_ = "line " + std::to_string(next_line_) + " is longer than " +
           (max_line_ >= (std::size_t{1} << 20) ? std::to_string(max_line_ >> 20) + " MiB"
                                                : std::to_string(max_line_) + " bytes");
}

bool ChunkReader::Fill(std::size_t at_most) {
  if (!deferred_error_.empty()) {
    error_ = std::move(deferred_error_);
    return false;
  }
  if (format_ == InputFormat::kUnknown && !Sniff()) return false;
  const std::size_t old = pending_.size();
  if (decoder_ != nullptr) {
    if (!Decode(at_most)) return false;
  } else if (raw_at_ < raw_.size()) {
    // The bytes read to tell the format come first.
    const std::size_t taken = std::min(at_most, raw_.size() - raw_at_);
    pending_.append(raw_, raw_at_, taken);
    raw_at_ += taken;
    if (raw_at_ == raw_.size()) {
      at_end_ = raw_end_;
      std::string().swap(raw_);
      raw_at_ = 0;
    }
  } else {
    pending_.resize(old + at_most);
    std::size_t got = 0;
    if (!ReadSome(pending_.data() + old, at_most, &got)) {
      pending_.resize(old);
      return false;
    }
    pending_.resize(old + got);
    at_end_ = got == 0;
  }
  return CheckText(old);
}

bool ChunkReader::Sniff() {
  constexpr std::size_t kSniffBytes = 4096;
  for (;;) {
    format_ = SniffFormat(raw_, raw_end_);
    if (format_ != InputFormat::kUnknown) break;
    const std::size_t old = raw_.size();
    raw_.resize(old + kSniffBytes);
    std::size_t got = 0;
    if (!ReadSome(raw_.data() + old, kSniffBytes, &got)) {
      raw_.resize(old);
      return false;
    }
    raw_.resize(old + got);
    raw_end_ = got == 0;
  }
  if (format_ == InputFormat::kText) return true;
  decoder_ = Decompressor::Make(format_);
  if (decoder_ == nullptr) error_ = "cannot decode the input: out of memory";
  return decoder_ != nullptr;
}

bool ChunkReader::Decode(std::size_t at_most) {
  // Compressed bytes are read in blocks of this size.
  constexpr std::size_t kRawBytes = std::size_t{1} << 16;
  const std::size_t old = pending_.size();
  pending_.resize(old + at_most);
  std::size_t filled = 0;
  std::string error;
  while (filled < at_most) {
    std::string_view input(raw_.data() + raw_at_, raw_.size() - raw_at_);
    std::size_t produced = 0;
    const bool decoded = decoder_->Decode(&input, pending_.data() + old + filled, at_most - filled,
                                          &produced, &error);
    raw_at_ = raw_.size() - input.size();
    filled += produced;
    if (!decoded) break;
    if (filled == at_most || raw_at_ < raw_.size()) continue;
    // A live input hands out what came rather than wait for more.
    if (filled > 0 && live_) break;
    if (raw_end_) {
      if (!decoder_->complete()) {
        error = std::string("truncated ") + decoder_->name() +
                " data: the input ends inside a compressed block";
      }
      at_end_ = error.empty();
      break;
    }
    raw_.resize(kRawBytes);
    raw_at_ = 0;
    std::size_t got = 0;
    if (!ReadSome(raw_.data(), kRawBytes, &got)) {
      raw_.clear();
      error = std::move(error_);
      error_.clear();
      break;
    }
    raw_.resize(got);
    raw_end_ = got == 0;
  }
  pending_.resize(old + filled);
  if (error.empty()) return true;
  // The lines decoded before the error are handed out first.
  if (filled > 0) {
    deferred_error_ = std::move(error);
    return true;
  }
  error_ = std::move(error);
  return false;
}

bool ChunkReader::CheckText(std::size_t from) {
  if (checked_ >= kTextCheckBytes && header_checked_) return true;
  std::string_view fresh(pending_.data() + from, pending_.size() - from);
  std::string kind;
  if (checked_ < kTextCheckBytes) {
    const std::size_t taken = std::min(fresh.size(), kTextCheckBytes - checked_);
    head_.append(fresh.substr(0, taken));
    checked_ += taken;
    fresh.remove_prefix(taken);
    header_checked_ = head_.find('\n') != std::string::npos;
    kind = BinaryKind(head_);
    if (checked_ == kTextCheckBytes || at_end_) std::string().swap(head_);
  }
  // Messages show the header's names: a header longer than the bytes
  // checked is checked to its end.
  if (kind.empty() && !header_checked_ && !fresh.empty()) {
    const std::size_t end = fresh.find('\n');
    header_checked_ = end != std::string_view::npos;
    kind = FirstBinaryByte(fresh.substr(0, end), checked_);
    checked_ += fresh.size();
  }
  if (kind.empty()) return true;
  error_ = "not a CSV text file (" +
           (decoder_ != nullptr ? std::string(decoder_->name()) + " data: " : std::string()) +
           kind + ")";
  return false;
}

bool ChunkReader::ReadSome(char* to, std::size_t at_most, std::size_t* got) {
  for (;;) {
    if (cancelled()) {
      error_ = "reading the input was cancelled";
      stopped_by_cancel_ = true;
      return false;
    }
    if (cancel_fds_[0] >= 0) {
      pollfd waits[2] = {{fd_, POLLIN, 0}, {cancel_fds_[0], POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0 && errno == EINTR) continue;
      if (waits[1].revents != 0) {
        error_ = "reading the input was cancelled";
        stopped_by_cancel_ = true;
        return false;
      }
    }
    const ssize_t read = ::read(fd_, to, at_most);
    if (read >= 0) {
      *got = static_cast<std::size_t>(read);
      return true;
    }
    if (errno != EINTR) {
      error_ = std::string("cannot read the input: ") + std::strerror(errno);
      return false;
    }
  }
}

}  // namespace tdd::host
