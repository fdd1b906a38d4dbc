// Code generation the whole tree relies on. GCC's interprocedural mod/ref analysis (-fipa-modref, on at
// -O2) misses the stores of a callee that always throws: the caller's clean-up then destroys a by-value
// argument as it was before the call, although the callee moved it out. A shared_ptr handed on that
// way loses one count (a flow's First does exactly this with each element it keeps), and the value it
// owns is freed while still referenced. The top-level build turns the analysis off for GCC.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace {

// Counts the live owners it was given to.
class Owner {
 public:
  explicit Owner(int* live) : live_(live) { ++*live_; }
  Owner(Owner&& other) noexcept : live_(std::exchange(other.live_, nullptr)) {}
  Owner& operator=(Owner&&) = delete;
  ~Owner() {
    if (live_) --*live_;
  }

 private:
  int* live_;
};

struct Thrown {};

std::optional<Owner> kept;

// Both out of line: the fault needs a call, not inlined code.
[[gnu::noinline]] void KeepAndThrow(Owner value) {
  kept.emplace(std::move(value));
  throw Thrown{};
}

[[gnu::noinline]] void HandOn(Owner& owner) {
  try {
    KeepAndThrow(std::move(owner));
  } catch (const Thrown&) {
  }
}

TEST(Toolchain, AnArgumentMovedOutByACalleeThatThrowsIsDestroyedEmpty) {
  int live = 0;
  {
    Owner owner(&live);
    HandOn(owner);
  }
  EXPECT_EQ(live, 1) << "the kept owner is the only one left";
  kept.reset();
  EXPECT_EQ(live, 0);
}

}  // namespace
