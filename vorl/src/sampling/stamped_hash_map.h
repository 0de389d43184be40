// StampedHashMap: an open-addressing hash map from 64-bit node indexes to
// small values whose Clear() costs O(1), for per-seed state that is emptied
// once per seed and refilled with a few hundred entries.
//
// Every slot carries the stamp of the fill it was written in; Clear() starts
// a new fill by advancing the map's stamp, so slots of earlier fills read as
// empty without being touched. The table keeps its capacity across Clear()
// (sized by the largest fill so far) and grows by doubling when it is half
// full. Linear probing over a power-of-two table with a multiplicative hash.
// A table of a whole batch's nodes outgrows the caches and is probed at
// random, so a large table sits on huge pages (huge_page_allocator.h).
//
// Invariants: capacity is 0 or a power of two; size() <= capacity / 2; a
// slot is live iff its stamp equals the map's stamp.
//
// Not thread-safe: each map belongs to one builder, used by one task at a
// time.
//
//   StampedHashMap<uint32_t> local_idxs;
//   auto [value, inserted] = local_idxs.TryEmplace(node_idx, next_local_idx);
//   local_idxs.Clear();  // O(1); the next seed starts empty
#ifndef VORL_SRC_SAMPLING_STAMPED_HASH_MAP_H_
#define VORL_SRC_SAMPLING_STAMPED_HASH_MAP_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/base/attributes.h"
#include "vorl/src/util/huge_page_allocator.h"
#include "vorl/src/util/prefetch.h"

namespace vorl::sampling::in_memory_sampler {

template <typename Value>
class StampedHashMap {
 public:
  /// Inserts (key, value) unless `key` is present. Returns the value stored
  /// under `key` and whether it was inserted.
  std::pair<Value, bool> TryEmplace(uint64_t key, Value value) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    Slot* slot = Find(key);
    if (slot->stamp == stamp_) return {slot->value, false};
    *slot = Slot{key, value, stamp_};
    ++size_;
    return {value, true};
  }

  /// Inserts `key` with a default value; returns whether it was absent.
  bool Insert(uint64_t key) { return TryEmplace(key, Value{}).second; }

  /// Stores `value` under `key`, replacing the value of a present key.
  void InsertOrAssign(uint64_t key, Value value) {
    if (2 * (size_ + 1) > slots_.size()) Grow();
    Slot* slot = Find(key);
    if (slot->stamp != stamp_) ++size_;
    *slot = Slot{key, value, stamp_};
  }

  /// The value stored under `key`, or null when it is absent.
  const Value* Get(uint64_t key) const {
    if (slots_.empty()) return nullptr;
    const Slot& slot = slots_[SlotOf(key)];
    return slot.stamp == stamp_ ? &slot.value : nullptr;
  }

  /// Asks the processor to fetch the slot where a lookup of `key` starts,
  /// for a caller that knows its next keys ahead: a table larger than the
  /// caches otherwise stalls every lookup on memory.
  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) util::Prefetch(&slots_[Home(key)]);
  }

  /// Number of entries of the current fill.
  size_t size() const { return size_; }

  /// Bytes held by the table (kept across Clear()).
  size_t MemoryBytes() const { return slots_.capacity() * sizeof(Slot); }

  /// Empties the map in O(1), keeping its table.
  void Clear() {
    size_ = 0;
    if (++stamp_ == 0) {
      // After 2^32 fills the stamp wraps: forget every old slot once.
      for (Slot& slot : slots_) slot.stamp = 0;
      stamp_ = 1;
    }
  }

 private:
  struct Slot {
    uint64_t key = 0;    ///< Node index held by the slot.
    Value value{};       ///< Value stored under `key`.
    uint32_t stamp = 0;  ///< Fill the slot was written in; 0 = never.
  };

  // Position of the live slot holding `key`, or of the free slot where it
  // would go. Requires a non-empty table with at least one free slot.
  size_t SlotOf(uint64_t key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = Home(key);
    while (slots_[i].stamp == stamp_ && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }
  Slot* Find(uint64_t key) { return &slots_[SlotOf(key)]; }

  // Where probing for `key` starts. Fibonacci hashing: node indexes are
  // often dense, and the high bits of the product spread consecutive keys
  // over the whole table.
  size_t Home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  // Out of line, so that the lookups stay small enough to be inlined.
  ABSL_ATTRIBUTE_NOINLINE void Grow() {
    Slots old = std::move(slots_);
    const uint32_t old_stamp = stamp_;
    const size_t capacity = old.empty() ? 16 : 2 * old.size();
    slots_.assign(capacity, Slot{});
    shift_ = 64 - static_cast<int>(__builtin_ctzll(capacity));
    stamp_ = 1;
    for (const Slot& slot : old) {
      if (slot.stamp == old_stamp) *Find(slot.key) = Slot{slot.key, slot.value, stamp_};
    }
  }

  using Slots = std::vector<Slot, util::HugePageAllocator<Slot>>;
  Slots slots_;
  /// Right shift that keeps the top log2(capacity) bits of the hash.
  int shift_ = 64;
  /// Stamp of the current fill; never 0.
  uint32_t stamp_ = 1;
  size_t size_ = 0;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STAMPED_HASH_MAP_H_
