#pragma once
// NodeId: the 64-bit id of a rete network node: the number of the observer whose setup created it in
// the high half, the node's number within that setup in the low half (0 for the observer's own node).

#include <cstdint>
#include <string>

namespace quill::kernel::rete::impl {

struct NodeId {
  int64_t id;

  static constexpr NodeId Of(int32_t observerId, int32_t queryId) {
    return NodeId{static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(observerId)) << 32) |
                                       static_cast<uint32_t>(queryId))};
  }
  constexpr int32_t observerId() const { return static_cast<int32_t>(static_cast<uint64_t>(id) >> 32); }
  constexpr int32_t queryId() const { return static_cast<int32_t>(static_cast<uint32_t>(id)); }

  bool operator==(const NodeId&) const = default;
  int32_t Hash() const { return static_cast<int32_t>(static_cast<uint32_t>(id ^ (id >> 32))); }
  // "NodeId(id=4294967297)": the whole id in decimal.
  std::string Text() const { return "NodeId(id=" + std::to_string(id) + ")"; }
};

// The propagation order: lower observerId first; within one observer, higher queryId first.
inline int CompareNodeIds(NodeId a, NodeId b) {
  if (a.observerId() != b.observerId()) return a.observerId() < b.observerId() ? -1 : 1;
  if (a.queryId() != b.queryId()) return a.queryId() > b.queryId() ? -1 : 1;
  return 0;
}

// Why an observable match was invalidated.
enum class InvalidationReason { Unsatisfied, Disposed };

inline int32_t IdentityHash(const void* object) {
  const auto bits = reinterpret_cast<uintptr_t>(object);
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)));
}

}  // namespace quill::kernel::rete::impl
