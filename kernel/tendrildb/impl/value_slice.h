#pragma once
// ValueSlice: the few values (with their txs) that an entity holds for a many-valued attribute, as one
// shared immutable array instead of a value map of its own. Its order is the one a value map holding
// the same values walks them in, so reads see the values as they would from the map.

#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tendrildb::impl {

class ValueSlice {
 public:
  using Item = std::pair<Value, TX>;
  using Ptr = std::shared_ptr<const ValueSlice>;

  // At most this many values; an entity that asserts more moves them to a value map.
  static constexpr size_t kMaxValues = 16;

  // Distinct values, given in the order they were asserted.
  static Ptr of(std::vector<Item> items);

  const TX* get(const Value& value) const;
  // This slice with (value, tx) too; the value is not in it yet.
  Ptr with(const Value& value, TX tx) const;
  // This slice without the value, or null when it held nothing else; the value is in it.
  Ptr without(const Value& value) const;

  std::span<const Item> items() const { return items_; }
  size_t size() const { return items_.size(); }

  explicit ValueSlice(std::vector<Item> items) : items_(std::move(items)) {}

 private:
  std::vector<Item> items_;
};

}  // namespace tendrildb::impl
