#pragma once
// Editor: the ownership token of persistent structures. A structure stamped with a token may be changed
// in place by an edit that presents the same token; any other token makes the edit work on a copy.
// Tokens are told apart by a 64-bit id that is never reused in the process (an address could be reused
// after free, which would let a new owner edit nodes that readers still hold).

#include <atomic>
#include <cstdint>

namespace quill::util {

class Editor {
 public:
  Editor() : id_(next_id_.fetch_add(1, std::memory_order_relaxed)) {}

  uint64_t id() const noexcept { return id_; }
  friend bool operator==(const Editor&, const Editor&) = default;

 private:
  static inline std::atomic<uint64_t> next_id_{1};
  uint64_t id_;
};

}  // namespace quill::util
