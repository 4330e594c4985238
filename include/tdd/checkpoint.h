// An extension of YKTDDWindow: a chain's state saved to bytes and made again
// in a fresh chain of the same shape, which then goes on exactly as the one
// saved. The byte layout is in docs/sdk.md ("Chain checkpoints").
#ifndef TDD_CHECKPOINT_H_
#define TDD_CHECKPOINT_H_

#include <cstdint>

#include "tdd/host.h"

// Answered by every window of the module for kTDDCheckpointId. It belongs to
// the window and lives as long as it: Release has no effect, and the pointer
// is not used after the window's Release.
//
// Every operation acts on the whole chain and is valid only on its root,
// from its writer, outside an update (not from a notification handler) and
// while no reader holds the chain's lock; otherwise it answers kTddNotDone
// and does nothing. A chain in which any window uses a manager that the
// module did not make (one given to CreateWindow by a plug-in) cannot be
// saved or restored: kTddNotOffered.
class YKTDDCheckpoint : public YKUnknown {
 public:
  static constexpr int kInterfaceId = kTDDCheckpointId;
  // Writes to /*out*/ size the number of bytes Save would write now. kTddOk;
  // kTddNotDone for a null size or as above; kTddNotOffered. [writer thread]
  virtual int GetStateSize(std::uint64_t* size) = 0;
  // Writes the chain's state to /*out*/ buffer, which holds capacity bytes,
  // and its size to /*out*/ written: every window's items, queued items,
  // aggregate (with the manager's tally) and cascade state. The chain does
  // not change. kTddOk; kTddNotDone for a null buffer or written, or as
  // above, or when capacity is too small (written then holds the size
  // needed and the buffer's contents are unspecified); kTddNotOffered.
  // [writer thread]
  virtual int Save(unsigned char* buffer, std::uint64_t capacity, std::uint64_t* written) = 0;
  // Makes the chain the one that /*in*/ data[0, size) was saved from: a
  // chain of the same depth whose windows have the same widths, periods and
  // manager kinds, every one of them fresh (no item held or queued ever).
  // Nothing is notified: the restored items were announced by the chain
  // they came from, and each later Add notifies, cascades and aggregates
  // exactly as it would have there. Restored items are the module's own,
  // whatever implementation they had. kTddOk; kTddNotDone, changing
  // nothing, for null data, bytes that are truncated, damaged or not a
  // saved state, a state of another shape or version, a chain that is not
  // fresh, while a reader awaits the lock (as Add would queue), or as
  // above; kTddNotOffered. An allocation failure passes as
  // std::bad_alloc with the chain unchanged; no allocation exceeds a bound
  // proportional to size. [writer thread]
  virtual int Restore(const unsigned char* data, std::uint64_t size) = 0;

 protected:
  ~YKTDDCheckpoint() = default;
};

#endif  // TDD_CHECKPOINT_H_
