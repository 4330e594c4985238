// The host's saved state (--save-state, --resume-state): every series'
// chain with what the host keeps for it, and what the run fixed from its
// input, so that a run that goes on from it gives exactly the rows that one
// run over both inputs would give.
//
// The layout (version 1), every number little-endian, f64 the IEEE 754 bits:
//
//   8 bytes  magic "TDDHOST\x1A"
//   u32      version, 1
//   u32      number of settings; each: str name, str value
//   u8       the time column's form is fixed (a line was read); u8 ISO
//            times; u8 the origin is fixed; u8 dates only; u8 zoned;
//            i64 origin (microseconds since the epoch); i64 microseconds a
//            tick; i64 ticks a unit; i64 grid
//   f64      the newest time of every line routed, -infinity for none
//   u64      number of series, least lately fed first; each:
//            str key; f64 the time of its last line; f64 its newest time;
//            u64 length, then the chain's state: the module's checkpoint
//            of its root, or with several aggregations (--agg a,b) each
//            root's in --agg's order, each after its u64 length
//   u64      check: StateCheck of every byte before it
//
// str is a u32 length and that many bytes.
#ifndef TDD_HOST_RUN_STATE_FILE_H_
#define TDD_HOST_RUN_STATE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain.h"
#include "options.h"
#include "output.h"
#include "output_file.h"
#include "time_codec.h"
#include "time_ticks.h"

namespace tdd::host {

// One thing a continued run must share with the run that saved: an option
// as the command line gives it, or the input's columns.
struct StateSetting {
  std::string name;  // "--agg", or "columns"
  std::string value;
};

// What /*in*/ options and the input's /*in*/ value_names (the time column
// first) fix for the rows: the chain, unit, aggregation, manager, emit
// mode, order, key column, --key-idle, and the columns.
std::vector<StateSetting> StateSettings(const Options& options,
                                        const std::vector<std::string>& value_names);

// The time column as the run that saved read it.
struct SavedTimeForm {
  bool fixed = false;  // false: no line was read, the next run decides
  bool iso = false;
  TimeCodec::Origin origin;
  TimeTicks ticks;
};

struct SavedSeries {
  std::string key;
  double previous_time = 0;  // of the series' last line
  double newest = 0;         // of its lines
  std::string_view chain;    // the chain's state, within SavedState::bytes
};

struct SavedState {
  std::vector<StateSetting> settings;
  SavedTimeForm form;
  double newest = -std::numeric_limits<double>::infinity();
  std::vector<SavedSeries> series;   // least lately fed first
  std::vector<unsigned char> bytes;  // the file's
};

// The check that closes a state: a 64-bit hash of its bytes, fed in pieces.
class StateCheck {
 public:
  void Add(const unsigned char* data, std::size_t size);
  std::uint64_t value() const;

 private:
  std::uint64_t hash_ = 0x6a09e667f3bcc908u;
  std::uint64_t pending_ = 0;  // the bytes of an unfinished word
  int pending_bytes_ = 0;
  std::uint64_t size_ = 0;
};

// Reads the state file /*in*/ path into /*out*/ state. Answers false and
// sets /*out*/ error, naming the file, when it cannot be read, is not a
// state, is of another version, is truncated or damaged. No allocation
// exceeds the file's size.
bool ReadStateFile(const std::string& path, SavedState* state, std::string* error);
// The same for bytes already read.
bool ParseState(std::vector<unsigned char> bytes, const std::string& name, SavedState* state,
                std::string* error);

// Compares the settings /*in*/ saved in the state file /*in*/ name with
// those of this run, /*in*/ current. Answers kExitOk; kExitUsage when an
// option differs, kExitInput when only the input's columns do, with
// /*out*/ error naming every difference.
int CompareSettings(const std::vector<StateSetting>& saved,
                    const std::vector<StateSetting>& current, const std::string& name,
                    std::string* error);

// The chain's state saved through the module's checkpoint into the first
// /*out*/ size bytes of /*in,out*/ buffer, which is reused from chain to
// chain and grows to the largest: the root's state, or with several
// aggregations each root's after its length (u64, little-endian). Answers false, with /*out*/
// error, when the module does not save it.
bool SaveChain(Chain& chain, std::vector<unsigned char>* buffer, std::size_t* size,
               std::string* error);
// Saves every chain of /*in*/ chains and hands its state to /*in*/ write
// with its index, in their order. Up to threads chains are saved at once,
// each on one thread, the rounds of them written on the calling thread.
// Answers false with /*out*/ error when the module does not save one.
bool SaveChains(const std::vector<Chain*>& chains, int threads,
                const std::function<void(std::size_t, const unsigned char*, std::size_t)>& write,
                std::string* error);
// Restores /*in*/ state, as SaveChain wrote it, into the fresh /*in*/
// chain; answers false when the bytes are not such a state or the module
// refuses one.
bool RestoreChain(Chain& chain, std::string_view state);

// Writes a state file: Open, Begin, every series, then Finish and, once
// the run has succeeded, Commit. The file is replaced as --output is.
class StateWriter {
 public:
  // Opens /*in*/ path as OutputFile does; answers false with /*out*/ error.
  bool Open(const std::string& path, std::string* error);
  void Begin(const std::vector<StateSetting>& settings, const SavedTimeForm& form, double newest,
             std::uint64_t series);
  void AddSeries(std::string_view key, double previous_time, double newest,
                 const unsigned char* chain, std::size_t size);
  // Writes the check and everything buffered; answers false with /*out*/ error.
  bool Finish(std::string* error);
  bool Commit(std::string* error) { return file_.Commit(error); }

 private:
  void Put(const void* data, std::size_t size);
  void PutU32(std::uint32_t v);
  void PutU64(std::uint64_t v);
  void PutF64(double v);
  void PutString(std::string_view text);

  std::string name_;
  OutputFile file_;
  std::unique_ptr<OutputBuffer> out_;
  StateCheck check_;
  std::size_t unsynced_ = 0;  // bytes written since writing out last started
};

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_STATE_FILE_H_
