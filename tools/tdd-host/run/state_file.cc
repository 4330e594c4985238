/*
 * Saves the chains of a run to a file and reads them back, so that a later run can go on from
 * there. The file holds a magic, a version, the settings, the time form, the series with their
 * chains' states and, last, a check over all bytes before it. StateWriter makes it in the order
 * Open, Begin, AddSeries for each series, Finish, and ParseState reads the same fields in the same
 * order, so the two must change together. CompareSettings tells whether the saved settings fit the
 * current ones, and SaveChains and RestoreChain move the states between the module and plain
 * bytes.
 */
#include "state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "aggregations.h"
#include "csv_input.h"
#include "signals.h"

namespace tdd::host {
namespace {

constexpr unsigned char kMagic[8] = {'T', 'D', 'D', 'H', 'O', 'S', 'T', 0x1A};
// ParseState takes exactly this version, so a change to the layout needs a new number.
constexpr std::uint32_t kVersion = 1;
// Pieces at least this long are written straight, not through the buffer.
constexpr std::size_t kBufferBytes = std::size_t{1} << 20;
// Bytes written between the hints to start writing them out.
constexpr std::size_t kWriteBackBytes = std::size_t{4} << 20;

std::uint64_t LoadLittle64(const unsigned char* at) {
  std::uint64_t v = 0;
  // Copied rather than read through a cast pointer, as the bytes may lie at any alignment; the
  // swap below makes a big-endian machine read the same number.
  std::memcpy(&v, at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The rotation and the multiplications make the order of the words count, not only their values.
// The constants are part of the file format: with others, files saved before would fail their
// check.
std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) {
  hash ^= word * 0x87c37b91114253d5u;
  hash = std::rotl(hash, 31);
  return hash * 0x4cf5ad432745937fu + 0x52dce729u;
}

std::string DoubleText(double v) {
  char text[kMaxDoubleLength];
  return std::string(text, WriteDouble(v, text));
}

const char* UnitName(std::int64_t seconds) {
  switch (seconds) {
    case 1:
      return "s";
    case 60:
      return "min";
    case 3600:
      // Every value but 1, 60 and 3600 ends here, so another unit needs a case of its own, or
      // states of two units would compare as equal.
      return "h";
    default:
      return "d";
  }
}

// Reads a state's fields in order; every length is checked against the
// bytes left before anything is taken or allocated.
class StateReader {
 public:
  // The reader owns nothing: the bytes must outlive it and the views it hands out. at_ never
  // passes end_.
  StateReader(const unsigned char* data, std::size_t size) : at_(data), end_(data + size) {}

  bool Bytes(std::size_t n, const unsigned char** out) {
    // Compares with the bytes left instead of forming at_ + n, which could point beyond the
    // buffer. On failure the position stays where it was.
    if (static_cast<std::size_t>(end_ - at_) < n) return false;
    *out = at_;
    at_ += n;
    return true;
  }
  bool U8(unsigned char* out) {
    const unsigned char* at = nullptr;
    if (!Bytes(1, &at)) return false;
    *out = *at;
    return true;
  }
  bool Flag(bool* out) {
    unsigned char v = 0;
    // A byte other than 0 and 1 fails, which catches a reader out of step with the fields.
    if (!U8(&v) || v > 1) return false;
    *out = v == 1;
    return true;
  }
  bool U32(std::uint32_t* out) {
    const unsigned char* at = nullptr;
    if (!Bytes(4, &at)) return false;
    *out = static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
    return true;
  }
  bool U64(std::uint64_t* out) {
    const unsigned char* at = nullptr;
    if (!Bytes(8, &at)) return false;
    *out = LoadLittle64(at);
    return true;
  }
  bool I64(std::int64_t* out) {
    std::uint64_t v = 0;
    if (!U64(&v)) return false;
    *out = static_cast<std::int64_t>(v);
    return true;
  }
  bool F64(double* out) {
    std::uint64_t v = 0;
    if (!U64(&v)) return false;
    *out = std::bit_cast<double>(v);
    return true;
  }
  bool View(std::uint64_t n, std::string_view* out) {
    const unsigned char* at = nullptr;
    // n is compared in 64 bits before it is narrowed, so a length too large for size_t cannot
    // shrink into one that fits.
    if (n > static_cast<std::uint64_t>(end_ - at_) || !Bytes(static_cast<std::size_t>(n), &at))
      return false;
    *out = std::string_view(reinterpret_cast<const char*>(at), static_cast<std::size_t>(n));
    return true;
  }
  bool String(std::string* out) {
    std::uint32_t n = 0;
    std::string_view text;
    if (!U32(&n) || !View(n, &text)) return false;
    *out = std::string(text);
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

}  // namespace

std::vector<StateSetting> StateSettings(const Options& options,
                                        const std::vector<std::string>& value_names) {
  // With durations the chain counts a unit of its own: its lengths are
  // named in microseconds, so that no other chain matches them.
  const std::string suffix = options.chain_has_durations ? "us" : "";
  // A window of width 4 and period 2 with a unit of 500000 microseconds is named
  // 2000000us:1000000us; without durations it is 4:2.
  const std::int64_t scale = options.chain_has_durations ? options.chain_unit_us : 1;
  std::string chain;
  for (const WindowSpec& window : options.chain) {
    chain += (chain.empty() ? "" : ",") + std::to_string(window.width * scale) + suffix + ":" +
             std::to_string(window.period * scale) + suffix;
  }
  std::string columns;
  for (const std::string& name : value_names) {
    if (!columns.empty()) columns += ',';
    AppendCsvCell(name, &columns);
  }
  // The names matter to CompareSettings: those that begin with "--" count as options, while
  // "columns" comes from the input's header.
  std::vector<StateSetting> settings = {
      {"--chain", chain},
      {"--unit", UnitName(options.unit_seconds)},
      {"--agg", AggregationsText(options.aggregations)},
      {"--manager", options.manager == ManagerChoice::kDefault ? "default" : "set-mean"},
      {"--emit", options.emit == EmitMode::kItems ? "items" : "aggregates"},
      {"--order", options.order == TimeOrder::kArrival ? "arrival" : "time"},
      {"--key", options.key},
      {"--key-idle", options.key_idle > 0 ? DoubleText(options.key_idle) : ""},
      {"columns", columns},
  };
  // Named only when given, as a state saved before they existed had them
  // at their defaults.
  if (options.epoch_ns > 0) settings.push_back({"--epoch", EpochName(options.epoch_ns)});
  if (!options.time_zone.empty()) settings.push_back({"--tz", options.time_zone});
  // Only where it changes the rows, so that states saved before it was an
  // option still match.
  if (options.min_count > 1) settings.push_back({"--min-count", std::to_string(options.min_count)});
  return settings;
}

// The hash does not depend on how the bytes are cut into calls, since pending_ carries up to seven
// bytes over to the next one. After a call with 3 bytes, one with 10 uses 5 to fill the pending
// word and leaves 5 pending.
void StateCheck::Add(const unsigned char* data, std::size_t size) {
  size_ += size;
  while (size > 0 && pending_bytes_ > 0) {
    pending_ |= static_cast<std::uint64_t>(*data++) << (8 * pending_bytes_);
    --size;
    if (++pending_bytes_ == 8) {
      hash_ = Mix(hash_, pending_);
      pending_ = 0;
      pending_bytes_ = 0;
    }
  }
  for (; size >= 8; size -= 8, data += 8) hash_ = Mix(hash_, LoadLittle64(data));
  // If bytes are left here, the pending word is empty, as the first loop ends either with no input
  // or with a completed word. At most seven are added, so the shift stays below 64.
  for (; size > 0; --size)
    pending_ |= static_cast<std::uint64_t>(*data++) << (8 * pending_bytes_++);
}

std::uint64_t StateCheck::value() const {
  // The size is mixed in because the pending word is padded with zeros: without it, a last byte of
  // 5 and the bytes 5, 0 would give the same value. The members stay unchanged, so more bytes may
  // be added afterwards.
  std::uint64_t h = Mix(Mix(hash_, pending_), size_);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdu;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53u;
  return h ^ (h >> 33);
}

bool ReadStateFile(const std::string& path, SavedState* state, std::string* error) {
  const std::string name = "--resume-state " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = name + ": cannot open it: " + std::strerror(errno);
    return false;
  }
  std::vector<unsigned char> bytes;
  struct stat info;
  // The size only saves reallocations; the loop below reads until the end, so a pipe or a file
  // that has grown is read whole too.
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  unsigned char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      // A signal that interrupts the read is no failure: the same read is tried again.
      if (errno == EINTR) continue;
      *error = name + ": cannot read it: " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return ParseState(std::move(bytes), name, state, error);
}

bool ParseState(std::vector<unsigned char> bytes, const std::string& name, SavedState* state,
                std::string* error) {
  SavedState read;
  // The series' chains become views into these bytes. Moving the vector keeps its buffer in place,
  // so the views still hold after the final move into state, which happens only on success: a
  // failure leaves state as it was.
  read.bytes = std::move(bytes);
  const std::size_t size = read.bytes.size();
  if (size < sizeof kMagic || std::memcmp(read.bytes.data(), kMagic, sizeof kMagic) != 0) {
    *error = name + ": not a tdd-host state file (one that --save-state wrote)";
    return false;
  }
  StateReader reader(read.bytes.data() + sizeof kMagic, size - sizeof kMagic);
  std::uint32_t version = 0;
  // The version is judged before the check, so a file of another version is reported as that and
  // not as damaged.
  if (!reader.U32(&version)) {
    *error = name + ": truncated: it ends inside its header";
    return false;
  }
  if (version != kVersion) {
    *error = name + ": a state of version " + std::to_string(version) +
             "; this tdd-host reads version " + std::to_string(kVersion);
    return false;
  }
  // The check comes first: a damaged length below would otherwise be
  // reported as something less plain.
  StateCheck check;
  // The last 8 bytes are the check itself and are left out of the sum. The smallest size let
  // through below is 20 (magic 8, version 4, check 8), which keeps the length of the body from
  // going below zero.
  const std::size_t checked = size >= 8 ? size - 8 : 0;
  check.Add(read.bytes.data(), checked);
  if (size < sizeof kMagic + 4 + 8 || check.value() != LoadLittle64(read.bytes.data() + checked)) {
    *error = name + ": damaged or truncated: its check does not match its contents";
    return false;
  }
  StateReader body(read.bytes.data() + sizeof kMagic + 4, checked - sizeof kMagic - 4);
  const auto malformed = [&](const char* what) {
    *error = name + ": malformed " + what + " (written by another program?)";
    return false;
  };
  std::uint32_t settings = 0;
  if (!body.U32(&settings)) return malformed("settings");
  // Each setting takes at least its two lengths.
  if (settings > body.left() / 8) return malformed("settings");
  // The test above ties this allocation to the file's real length: with 80 bytes left, at most 10
  // settings are accepted.
  read.settings.resize(settings);
  for (StateSetting& setting : read.settings) {
    if (!body.String(&setting.name) || !body.String(&setting.value)) return malformed("settings");
  }
  SavedTimeForm& form = read.form;
  // The fields come in the order in which Begin puts them, five flags and then four integers. A
  // tick and a unit must be at least 1, while a grid of 0 is accepted.
  if (!body.Flag(&form.fixed) || !body.Flag(&form.iso) || !body.Flag(&form.origin.fixed) ||
      !body.Flag(&form.origin.date_only) || !body.Flag(&form.origin.zoned) ||
      !body.I64(&form.origin.micros) || !body.I64(&form.ticks.tick_us) ||
      !body.I64(&form.ticks.per_unit) || !body.I64(&form.ticks.grid) || form.ticks.tick_us < 1 ||
      form.ticks.per_unit < 1 || form.ticks.grid < 0) {
    return malformed("time form");
  }
  std::uint64_t series = 0;
  if (!body.F64(&read.newest) || !body.U64(&series)) return malformed("series count");
  // Each series takes at least its key's length, two times and a length.
  if (series > body.left() / 28) return malformed("series count");
  // The 28 bytes are 4 for the key's length, 8 for each of the two times and 8 for the chain's
  // length, so 280 bytes left allow at most 10 series.
  read.series.resize(static_cast<std::size_t>(series));
  for (SavedSeries& saved : read.series) {
    std::uint64_t length = 0;
    if (!body.String(&saved.key) || !body.F64(&saved.previous_time) || !body.F64(&saved.newest) ||
        !body.U64(&length) || !body.View(length, &saved.chain)) {
      return malformed("series");
    }
  }
  // Bytes left over mean that the counts and the contents disagree, so the state is refused
  // although every field could be read.
  if (body.left() != 0) return malformed("end");
  *state = std::move(read);
  return true;
}

// Goes over both lists, so a setting that only one side has is a difference too, and collects all
// differences into one message. Order does not matter; if a saved name occurs twice, the last one
// counts.
int CompareSettings(const std::vector<StateSetting>& saved,
                    const std::vector<StateSetting>& current, const std::string& name,
                    std::string* error) {
  const auto shown = [](const std::string& value) {
    return value.empty() ? std::string("none") : value;
  };
  std::string differences;
  bool option_differs = false;
  const auto differ = [&](const std::string& setting, const std::string& was,
                          const std::string& is) {
    differences += "\n  " + setting + ": saved with " + shown(was) + ", this run has " + shown(is);
    // One differing option is enough for kExitUsage. If only "columns" differs, the command line
    // is the same and the input is not, which gives kExitInput.
    option_differs = option_differs || setting.rfind("--", 0) == 0;
  };
  for (const StateSetting& setting : current) {
    const StateSetting* found = nullptr;
    for (const StateSetting& s : saved) {
      if (s.name == setting.name) found = &s;
    }
    if (found == nullptr) {
      differ(setting.name, "", setting.value);
    } else if (found->value != setting.value) {
      differ(setting.name, found->value, setting.value);
    }
  }
  // Catches what only the saved run had, such as a --tz that this run was not given and so does
  // not name.
  for (const StateSetting& s : saved) {
    bool known = false;
    for (const StateSetting& setting : current) known = known || setting.name == s.name;
    if (!known) differ(s.name, s.value, "");
  }
  if (differences.empty()) return kExitOk;
  *error = name +
           " was saved by a run with other settings; a continued run needs the same:" + differences;
  return option_differs ? kExitUsage : kExitInput;
}

namespace {

// The buffer only grows and is reused from call to call, so just its first size bytes belong to
// this root; what follows may be left from an earlier one.
bool SaveRoot(YKTDDWindow* root, std::vector<unsigned char>* buffer, std::size_t* size,
              std::string* error) {
  auto* checkpoint = static_cast<YKTDDCheckpoint*>(root->GetInterface(kTDDCheckpointId));
  if (checkpoint == nullptr) {
    *error = "the module's windows cannot be saved (no checkpoint)";
    return false;
  }
  // The buffer of the chain before mostly fits: one pass over the chain,
  // where asking for the size first would take two.
  if (buffer->empty()) buffer->resize(4096);
  std::uint64_t written = 0;
  int result = checkpoint->Save(buffer->data(), buffer->size(), &written);
  // A buffer that is too small is answered with the size needed. A root of 10000 bytes fails with
  // the first 4096, the buffer grows to 10000 and the second call fills it. A kTddNotDone without
  // a larger size is an error like the others.
  if (result == kTddNotDone && written > buffer->size()) {
    buffer->resize(static_cast<std::size_t>(written));
    result = checkpoint->Save(buffer->data(), buffer->size(), &written);
  }
  if (result != kTddOk) {
    *error = result == kTddNotOffered
                 ? "the module cannot save a chain with this manager"
                 : "the module did not save a chain (result " + std::to_string(result) + ")";
    return false;
  }
  *size = static_cast<std::size_t>(written);
  return true;
}

}  // namespace

// One aggregation: the module's state of its root. Several: each root's
// state after its length, a little-endian u64.
bool SaveChain(Chain& chain, std::vector<unsigned char>* buffer, std::size_t* size,
               std::string* error) {
  if (chain.roots() == 1) return SaveRoot(chain.root(), buffer, size, error);
  // SaveRoot overwrites buffer for each root, so the parts are gathered apart from it. Roots of
  // 100 and 60 bytes give 8 + 100 + 8 + 60 = 176 bytes.
  std::vector<unsigned char> all;
  for (int a = 0; a < chain.roots(); ++a) {
    std::size_t part = 0;
    if (!SaveRoot(chain.root(a), buffer, &part, error)) return false;
    for (int b = 0; b < 8; ++b)
      all.push_back(static_cast<unsigned char>(std::uint64_t{part} >> (8 * b)));
    all.insert(all.end(), buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(part));
  }
  *size = all.size();
  *buffer = std::move(all);
  return true;
}

// The calling thread alone calls write, in the order of chains and with each chain's index,
// whatever the number of threads. The bytes passed to write hold only during the call, as the next
// round reuses the buffers. On an error the failing round is not written, but the rounds before it
// already are.
bool SaveChains(const std::vector<Chain*>& chains, int threads,
                const std::function<void(std::size_t, const unsigned char*, std::size_t)>& write,
                std::string* error) {
  const auto lanes = static_cast<std::size_t>(std::max(1, threads));
  // Chains saved before the round is written: enough to keep every thread
  // busy, few enough that their states stay small beside the chains.
  const std::size_t round = lanes == 1 ? 1 : lanes * 32;
  std::vector<std::vector<unsigned char>> states(std::min(round, chains.size()));
  std::vector<std::size_t> sizes(states.size());
  std::vector<std::string> errors(lanes);
  for (std::size_t first = 0; first < chains.size(); first += round) {
    const std::size_t count = std::min(round, chains.size() - first);
    // Each chain is saved by one thread, as one thread feeds it.
    const auto save = [&](std::size_t lane) {
      try {
        // Lane 1 of 4 takes the chains 1, 5, 9 and so on. Each lane touches only its own states,
        // sizes and error, so no lock is needed; it stops at its first error while the others run
        // on.
        for (std::size_t i = lane; i < count; i += lanes) {
          if (!SaveChain(*chains[first + i], &states[i], &sizes[i], &errors[lane])) return;
        }
      } catch (const std::bad_alloc&) {
        // An exception that left a helper's function would end the whole program, so it is turned
        // into the lane's error.
        errors[lane] = "out of memory";
      }
    };
    if (count == 1) {
      save(0);
    } else {
      std::vector<std::thread> helpers;
      {
        // A new thread starts with the signal mask of the thread that makes it, so the signals
        // need holding back only while the helpers are made.
        const AsynchronousSignalsHeldBack held;
        try {
          for (std::size_t lane = 1; lane < std::min(lanes, count); ++lane)
            helpers.emplace_back(save, lane);
        } catch (...) {
          // The helpers already started use this function's locals, and destroying a thread that
          // was not joined ends the program, so they are joined before the exception goes on.
          for (std::thread& helper : helpers) helper.join();
          throw;
        }
      }
      // The calling thread works as lane 0, so there are never more than lanes - 1 helpers. They
      // must all be joined before the errors and states are read.
      save(0);
      for (std::thread& helper : helpers) helper.join();
    }
    for (const std::string& lane_error : errors) {
      if (!lane_error.empty()) {
        *error = lane_error;
        return false;
      }
    }
    for (std::size_t i = 0; i < count; ++i) write(first + i, states[i].data(), sizes[i]);
  }
  return true;
}

namespace {

bool RestoreRoot(YKTDDWindow* root, std::string_view state) {
  auto* checkpoint = static_cast<YKTDDCheckpoint*>(root->GetInterface(kTDDCheckpointId));
  return checkpoint != nullptr &&
         checkpoint->Restore(reinterpret_cast<const unsigned char*>(state.data()), state.size()) ==
             kTddOk;
}

// The counterpart of SaveChain: the chain must have as many roots as the saved one, since nothing
// but the bytes running out or being left over tells the number. Roots before a failing one are
// already restored, so after false the chain should not be fed.
bool RestoreRoots(Chain& chain, std::string_view state) {
  if (chain.roots() == 1) return RestoreRoot(chain.root(), state);
  for (int a = 0; a < chain.roots(); ++a) {
    if (state.size() < 8) return false;
    std::uint64_t part = 0;
    for (int b = 0; b < 8; ++b) {
      part |=
          static_cast<std::uint64_t>(static_cast<unsigned char>(state[static_cast<std::size_t>(b)]))
          << (8 * b);
    }
    state.remove_prefix(8);
    // substr would quietly cut a length that is too large, so the length is compared first.
    if (part > state.size() || !RestoreRoot(chain.root(a), state.substr(0, part))) return false;
    state.remove_prefix(static_cast<std::size_t>(part));
  }
  return state.empty();
}

}  // namespace

bool RestoreChain(Chain& chain, std::string_view state) {
  if (!RestoreRoots(chain, state)) return false;
  // The states went straight into the roots, past the chain itself, so its own counts are brought
  // up to date once all of them are in.
  chain.Recount();
  return true;
}

bool StateWriter::Open(const std::string& path, std::string* error) {
  name_ = "--save-state " + path;
  if (!file_.Open(path, error)) return false;
  // The buffer writes to the open file's descriptor, so it is made only once Open succeeded; the
  // other methods need it.
  out_ = std::make_unique<OutputBuffer>(file_.fd());
  return true;
}

// series must be the number of AddSeries calls that follow: ParseState reads exactly that many and
// refuses leftover bytes.
void StateWriter::Begin(const std::vector<StateSetting>& settings, const SavedTimeForm& form,
                        double newest, std::uint64_t series) {
  Put(kMagic, sizeof kMagic);
  PutU32(kVersion);
  PutU32(static_cast<std::uint32_t>(settings.size()));
  for (const StateSetting& setting : settings) {
    PutString(setting.name);
    PutString(setting.value);
  }
  // Each bool becomes a byte of 0 or 1, the only values StateReader::Flag accepts.
  const unsigned char flags[] = {form.fixed, form.iso, form.origin.fixed, form.origin.date_only,
                                 form.origin.zoned};
  Put(flags, sizeof flags);
  PutU64(static_cast<std::uint64_t>(form.origin.micros));
  PutU64(static_cast<std::uint64_t>(form.ticks.tick_us));
  PutU64(static_cast<std::uint64_t>(form.ticks.per_unit));
  PutU64(static_cast<std::uint64_t>(form.ticks.grid));
  PutF64(newest);
  PutU64(series);
}

void StateWriter::AddSeries(std::string_view key, double previous_time, double newest,
                            const unsigned char* chain, std::size_t size) {
  PutString(key);
  PutF64(previous_time);
  PutF64(newest);
  // The length goes before the state, so the reader can take the state as one view without knowing
  // its contents.
  PutU64(size);
  Put(chain, size);
}

bool StateWriter::Finish(std::string* error) {
  // Taken before it is written, because PutU64 passes through Put, which would add the check's own
  // bytes to the hash.
  const std::uint64_t check = check_.value();
  PutU64(check);
  if (!out_->Flush()) {
    *error = "cannot write " + name_ + ": " + out_->error();
    return false;
  }
  return true;
}

void StateWriter::Put(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  check_.Add(bytes, size);
  // A chain's state may be large: it is written in pieces of the buffer's
  // size, which never grows beyond it.
  while (size > 0) {
    // A state of 2.5 MiB goes as two pieces of 1 MiB, each flushed at once, and a last half that
    // is appended without a flush of its own.
    const std::size_t piece = std::min(size, kBufferBytes);
    out_->Append(std::string_view(reinterpret_cast<const char*>(bytes), piece));
    // Counts the bytes since the last hint. In the hint below, offset 0 and length 0 mean the
    // whole file; its result is ignored, as nothing but speed depends on it.
    unsynced_ += piece;
    if (piece == kBufferBytes) out_->Flush();
    bytes += piece;
    size -= piece;
  }
  // The system starts writing the file out while the rest is made, so that
  // the sync before it replaces the old one waits for the last part alone.
  if (unsynced_ >= kWriteBackBytes && file_.replaces() && out_->Flush()) {
    ::sync_file_range(file_.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
    unsynced_ = 0;
  }
}

void StateWriter::PutU32(std::uint32_t v) {
  const unsigned char bytes[] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                 static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 24)};
  Put(bytes, sizeof bytes);
}

void StateWriter::PutU64(std::uint64_t v) {
  unsigned char bytes[8];
  // Shifts give the lowest byte first on every machine, which is the order LoadLittle64 expects.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  Put(bytes, sizeof bytes);
}

// Stores the bit pattern, so infinities, NaN and -0 come back exactly as they were.
void StateWriter::PutF64(double v) { PutU64(std::bit_cast<std::uint64_t>(v)); }

void StateWriter::PutString(std::string_view text) {
  // The length takes 32 bits and no terminator follows, so a text may hold zero bytes but must
  // stay below 4 GiB.
  PutU32(static_cast<std::uint32_t>(text.size()));
  Put(text.data(), text.size());
}

}  // namespace tdd::host
