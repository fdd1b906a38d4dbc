/*
 * Wraps a closure behind a small virtual interface held by one owning pointer, so that a closure
 * which can only be moved can still be stored and called under a plain signature.
 */
#pragma once
// A move-only one-shot function: closures that own answer handles cannot be copied.

#include <memory>
#include <utility>

namespace brume::host {

template <class>
class Once;

template <class R, class... A>
class Once<R(A...)> {
  struct Base {
    virtual ~Base() = default;
    virtual R call(A... args) = 0;
  };
  template <class F>
  struct Impl : Base {
    F f;
    explicit Impl(F fn) : f(std::move(fn)) {}
    R call(A... args) override { return f(std::forward<A>(args)...); }
  };
  std::unique_ptr<Base> impl_;

 public:
  Once() = default;
  template <class F>
  Once(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  explicit operator bool() const { return impl_ != nullptr; }
  // Needs a held closure: impl_ is null after default construction or after being moved from, so
  // test the bool first.
  R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }
};

}  // namespace brume::host
