/*
 * Keeps one tally per class name in a fixed table, filled in order of first sight and searched
 * from the start. The public methods take the mutex and then use Find or walk the used entries;
 * Find itself does not lock, so its caller must hold the mutex.
 */
#include "support/instance_counter.h"

#include <stdexcept>

namespace tdd::testing {

InstanceCounter::Tally* InstanceCounter::Find(std::string_view name, bool make) {
  for (int i = 0; i < used_; ++i) {
    if (name == tallies_[i].name.data()) return &tallies_[i];
  }
  if (!make) return nullptr;
  // A name needs room for its closing zero, so 47 characters fit and 48 do not.
  if (used_ == static_cast<int>(tallies_.size()) || name.size() >= tallies_[0].name.size()) {
    uncounted_ = true;
    return nullptr;
  }
  Tally& tally = tallies_[used_++];
  // The copy writes no terminator; the array starts zeroed and each entry is filled once, so the
  // zero after the name is already there.
  name.copy(tally.name.data(), name.size());
  return &tally;
}

const InstanceCounter::Tally* InstanceCounter::Find(std::string_view name) const {
  return const_cast<InstanceCounter*>(this)->Find(name, false);
}

int InstanceCounter::IncrementCount(int reserved, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved != 0) ++reserved_nonzero_;
  // With throw_after_ at 2, two calls count down to 0 and the third throws. It disarms itself
  // first, so later calls count again, and the refused birth is not tallied.
  if (throw_after_ == 0) {
    throw_after_ = -1;
    throw std::runtime_error("counter refuses");
  }
  if (throw_after_ > 0) --throw_after_;
  if (Tally* tally = Find(name, true)) ++tally->births;
  return 0;
}

int InstanceCounter::DecrementCount(int reserved, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved != 0) ++reserved_nonzero_;
  // A death of a name never born still makes a tally, with births 0 and deaths 1, so Balanced
  // notices it.
  if (Tally* tally = Find(name, true)) ++tally->deaths;
  return 0;
}

int InstanceCounter::Births(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Tally* tally = Find(name);
  return tally == nullptr ? 0 : tally->births;
}

int InstanceCounter::Deaths(std::string_view name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Tally* tally = Find(name);
  return tally == nullptr ? 0 : tally->deaths;
}

long InstanceCounter::Births() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long births = 0;
  for (int i = 0; i < used_; ++i) births += tallies_[i].births;
  return births;
}

long InstanceCounter::Deaths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  long deaths = 0;
  for (int i = 0; i < used_; ++i) deaths += tallies_[i].deaths;
  return deaths;
}

bool InstanceCounter::Balanced() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (uncounted_) return false;
  for (int i = 0; i < used_; ++i) {
    // Compared name by name, since totals can hide a mismatch: births 2 and 1 against deaths 1 and
    // 2 both add up to 3.
    if (tallies_[i].births != tallies_[i].deaths) return false;
  }
  return true;
}

int InstanceCounter::reserved_nonzero() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_nonzero_;
}

void InstanceCounter::ThrowOnBirthAfter(int calls) {
  std::lock_guard<std::mutex> lock(mutex_);
  throw_after_ = calls;
}

}  // namespace tdd::testing
