#include <cstring>
#include <new>

#include "base/counting.h"
#include "base/counting_locks.h"
#include "tdd/base.h"
#include "tdd/host.h"

namespace tdd {

const char kSetAggregateName[] = "CSetAggregate";
const char kItemName[] = "CTDD";

// A missing application object, or one that counts nothing, gets no report
// and needs no lock: there is nothing to serialise. The counter is read again
// under the lock, so a report never goes to an object already replaced.
void ReportBirth(platform::BinarySemaphore& lock, const char* name) {
  if (platform::CurrentCounter() == nullptr) return;
  platform::SemaphoreHold hold(lock);
  if (ARefCountMan* counter = platform::CurrentCounter()) counter->IncrementCount(0, name);
}

void ReportDeath(platform::BinarySemaphore& lock, const char* name) {
  if (platform::CurrentCounter() == nullptr) return;
  platform::SemaphoreHold hold(lock);
  if (ARefCountMan* counter = platform::CurrentCounter()) counter->DecrementCount(0, name);
}

}  // namespace tdd

namespace {

// Static names are shared, never copied and never freed.
constexpr char kEmptyName[] = "";

bool IsStaticName(const char* name) {
  return name == kEmptyName || name == tdd::kItemName || name == tdd::kSetAggregateName;
}

const char* CopyName(const char* name) {
  if (name == nullptr || *name == '\0') return kEmptyName;
  if (IsStaticName(name)) return name;
  const std::size_t size = std::strlen(name) + 1;
  char* copy = new char[size];
  std::memcpy(copy, name, size);
  return copy;
}

}  // namespace

RefCount::RefCount(const char* name) : instanceName(CopyName(name)) {
  try {
    tdd::ReportBirth(tdd::base_counting_lock, instanceName);
  } catch (...) {
    FreeName();
    throw;
  }
}

RefCount::RefCount(const RefCount& other) : RefCount(other.instanceName) {}

RefCount::RefCount(ItemLockTag) : instanceName(tdd::kItemName) {
  tdd::ReportBirth(tdd::item_counting_lock, instanceName);
}

RefCount::~RefCount() {
  tdd::ReportDeath(tdd::base_counting_lock, instanceName);
  FreeName();
}

RefCount& RefCount::operator=(const RefCount& other) {
  if (this != &other) {
    const char* copy = CopyName(other.instanceName);
    FreeName();
    instanceName = copy;
  }
  return *this;
}

void RefCount::FreeName() {
  if (!IsStaticName(instanceName)) delete[] instanceName;
  instanceName = kEmptyName;
}

NotifyData::NotifyData() : RefCount("NotifyData") {}

NotifyData::NotifyData(const NotifyData& other) : RefCount("NotifyData") {
  static_cast<void>(other);
}

NotifyData::~NotifyData() = default;

NotifyData& NotifyData::operator=(const NotifyData& other) {
  static_cast<void>(other);
  return *this;
}
