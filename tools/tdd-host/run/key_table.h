// The values of a keyed run's keys, found by the key's text. A run may keep
// millions of keys, so each costs one allocation: the value, an optional
// tail of the caller's, then the key's bytes. The buckets are the values'
// own links (a value's next_in_bucket), one pointer a key at most.
#ifndef TDD_HOST_RUN_KEY_TABLE_H_
#define TDD_HOST_RUN_KEY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

namespace tdd::host {

// Value has the members `Value* next_in_bucket` and `std::uint32_t
// key_size`, which the table keeps; Tail is made after the value only for a
// table made with_tail, so that what few runs use costs the others nothing.
template <class Value, class Tail>
class KeyTable {
 public:
  explicit KeyTable(bool with_tail) : with_tail_(with_tail) {}
  KeyTable(const KeyTable&) = delete;
  KeyTable& operator=(const KeyTable&) = delete;
  ~KeyTable() { Clear(); }

  std::size_t size() const { return size_; }
  bool with_tail() const { return with_tail_; }

  // The value of /*in*/ key, or null.
  Value* Find(std::string_view key) const {
    if (size_ == 0) return nullptr;
    for (Value* value = buckets_[BucketOf(key)]; value != nullptr; value = value->next_in_bucket) {
      if (KeyOf(value) == key) return value;
    }
    return nullptr;
  }

  // A new value of /*in*/ key, made from args, its tail (with_tail) made
  // too. The key must not be in the table. Throws std::bad_alloc, and what
  // the constructors of Value and Tail throw, with the table as it was.
  template <class... Args>
  Value* Insert(std::string_view key, Args&&... args) {
    if (key.size() > UINT32_MAX) throw std::bad_alloc();
    if (size_ >= bucket_count()) Grow();
    void* memory = ::operator new(KeyOffset() + key.size());
    Value* value = nullptr;
    try {
      value = new (memory) Value(std::forward<Args>(args)...);
      if (with_tail_) new (static_cast<unsigned char*>(memory) + kTailOffset) Tail();
    } catch (...) {
      if (value != nullptr) value->~Value();
      ::operator delete(memory);
      throw;
    }
    value->key_size = static_cast<std::uint32_t>(key.size());
    if (!key.empty()) std::memcpy(KeyData(value), key.data(), key.size());
    Value*& head = buckets_[BucketOf(key)];
    value->next_in_bucket = head;
    head = value;
    ++size_;
    return value;
  }

  // Takes /*in*/ value (one of this table's) out and ends it.
  void Erase(Value* value) {
    Value** link = &buckets_[BucketOf(KeyOf(value))];
    while (*link != value) link = &(*link)->next_in_bucket;
    *link = value->next_in_bucket;
    --size_;
    Destroy(value);
  }

  // Ends every value.
  void Clear() {
    for (std::size_t i = 0; i < bucket_count(); ++i) {
      Value* value = buckets_[i];
      while (value != nullptr) {
        Value* next = value->next_in_bucket;
        Destroy(value);
        value = next;
      }
      buckets_[i] = nullptr;
    }
    size_ = 0;
  }

  // The key of /*in*/ value, valid while the value is in the table.
  std::string_view KeyOf(const Value* value) const {
    return std::string_view(reinterpret_cast<const char*>(value) + KeyOffset(), value->key_size);
  }
  // The tail of /*in*/ value; only for a table made with_tail.
  Tail& TailOf(Value* value) const {
    return *std::launder(
        reinterpret_cast<Tail*>(reinterpret_cast<unsigned char*>(value) + kTailOffset));
  }
  const Tail& TailOf(const Value* value) const {
    return *std::launder(
        reinterpret_cast<const Tail*>(reinterpret_cast<const unsigned char*>(value) + kTailOffset));
  }

  // Calls visit(value) for every value, in no particular order; visit must
  // not insert or erase.
  template <class Visit>
  void ForEach(Visit&& visit) const {
    for (std::size_t i = 0; i < bucket_count(); ++i) {
      for (Value* value = buckets_[i]; value != nullptr; value = value->next_in_bucket) {
        visit(*value);
      }
    }
  }

 private:
  static constexpr std::size_t kFirstBuckets = 16;
  static constexpr std::size_t kTailOffset =
      (sizeof(Value) + alignof(Tail) - 1) / alignof(Tail) * alignof(Tail);
  static_assert(alignof(Value) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                    alignof(Tail) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "values are made by the plain operator new");

  std::size_t bucket_count() const { return mask_ + (buckets_ != nullptr ? 1 : 0); }
  std::size_t KeyOffset() const { return with_tail_ ? kTailOffset + sizeof(Tail) : sizeof(Value); }
  char* KeyData(Value* value) const { return reinterpret_cast<char*>(value) + KeyOffset(); }
  std::size_t BucketOf(std::string_view key) const {
    return std::hash<std::string_view>()(key) & mask_;
  }

  // Doubles the buckets (keys at most one a bucket on average); throws
  // std::bad_alloc with the table as it was.
  void Grow() {
    const std::size_t count = buckets_ != nullptr ? 2 * bucket_count() : kFirstBuckets;
    std::unique_ptr<Value*[]> grown(new Value*[count]());
    const std::size_t mask = count - 1;
    for (std::size_t i = 0; i < bucket_count(); ++i) {
      Value* value = buckets_[i];
      while (value != nullptr) {
        Value* next = value->next_in_bucket;
        Value*& head = grown[std::hash<std::string_view>()(KeyOf(value)) & mask];
        value->next_in_bucket = head;
        head = value;
        value = next;
      }
    }
    buckets_ = std::move(grown);
    mask_ = mask;
  }

  void Destroy(Value* value) {
    if (with_tail_) TailOf(value).~Tail();
    value->~Value();
    ::operator delete(static_cast<void*>(value));
  }

  const bool with_tail_;
  std::unique_ptr<Value*[]> buckets_;
  std::size_t mask_ = 0;  // bucket_count() - 1, once there are buckets
  std::size_t size_ = 0;
};

}  // namespace tdd::host

#endif  // TDD_HOST_RUN_KEY_TABLE_H_
