#include "kernel/tendrildb/impl/value_slice.h"

#include "kernel/persistent/hashing.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tendrildb::impl {

namespace {

uint32_t SlotOf(uint32_t hash, int32_t shift) { return (hash >> shift) & 31u; }

// The value map's walk at the level of `shift`, as positions into `hashes`: the values alone in their
// slot, by slot, then each slot shared by several, by slot, walked one level down. Values of one whole
// hash stay in the order they came, as in the map's collision list.
void MapOrder(std::span<const uint32_t> hashes, std::span<uint32_t> positions, int32_t shift, uint32_t*& out) {
  if (shift > 30) {
    out = std::copy(positions.begin(), positions.end(), out);
    return;
  }
  const auto slot = [&](uint32_t p) { return SlotOf(hashes[p], shift); };
  std::stable_sort(positions.begin(), positions.end(), [&](uint32_t a, uint32_t b) { return slot(a) < slot(b); });
  const auto slotEnd = [&](size_t from) {
    size_t end = from + 1;
    while (end < positions.size() && slot(positions[end]) == slot(positions[from])) ++end;
    return end;
  };
  for (size_t i = 0; i < positions.size();) {
    const size_t end = slotEnd(i);
    if (end - i == 1) *out++ = positions[i];
    i = end;
  }
  for (size_t i = 0; i < positions.size();) {
    const size_t end = slotEnd(i);
    if (end - i > 1) MapOrder(hashes, positions.subspan(i, end - i), shift + 5, out);
    i = end;
  }
}

}  // namespace

ValueSlice::Ptr ValueSlice::of(std::vector<Item> items) {
  const size_t n = items.size();
  if (n == 1) return std::make_shared<const ValueSlice>(std::move(items));
  // Slices are small: the walk works on the stack unless the values are more than a slice holds.
  std::array<uint32_t, 3 * kMaxValues> small;
  std::vector<uint32_t> large(n > kMaxValues ? 3 * n : 0);
  const std::span<uint32_t> work = n > kMaxValues ? std::span<uint32_t>(large) : std::span<uint32_t>(small);
  const std::span<uint32_t> hashes = work.subspan(0, n), positions = work.subspan(n, n), order = work.subspan(2 * n, n);
  for (size_t i = 0; i < n; ++i) {
    hashes[i] = quill::util::hashing::Spread(items[i].first.Hash());
    positions[i] = static_cast<uint32_t>(i);
  }
  uint32_t* out = order.data();
  MapOrder(hashes, positions, 0, out);
  // In place: each item is swapped to its place, the hashes' room holding where each one goes.
  const std::span<uint32_t> destination = hashes;
  for (size_t k = 0; k < n; ++k) destination[order[k]] = static_cast<uint32_t>(k);
  for (size_t i = 0; i < n; ++i) {
    while (destination[i] != i) {
      const uint32_t to = destination[i];
      std::swap(items[i], items[to]);
      std::swap(destination[i], destination[to]);
    }
  }
  return std::make_shared<const ValueSlice>(std::move(items));
}

const TX* ValueSlice::get(const Value& value) const {
  for (const Item& item : items_) {
    if (item.first == value) return &item.second;
  }
  return nullptr;
}

ValueSlice::Ptr ValueSlice::with(const Value& value, TX tx) const {
  std::vector<Item> items(items_.begin(), items_.end());
  items.emplace_back(value, tx);
  return of(std::move(items));
}

ValueSlice::Ptr ValueSlice::without(const Value& value) const {
  if (items_.size() == 1) return nullptr;
  std::vector<Item> items;
  items.reserve(items_.size() - 1);
  for (const Item& item : items_) {
    if (!(item.first == value)) items.push_back(item);
  }
  // A value that shared a slot with the one removed may now sit alone in it, and walk earlier.
  return of(std::move(items));
}

}  // namespace tendrildb::impl
