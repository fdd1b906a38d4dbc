#pragma once
// Two hooks into every change: a TransactorMiddleware, fixed when a kernel is built, wraps each change
// on the kernel thread; a ChangeInterceptor, a task-context element, decides in the submitting task
// how a change function reaches the kernel.

#include "kernel/base/context_element.h"
#include "kernel/runtime/fwd.h"
#include "kernel/tendrildb/change.h"

#include <functional>
#include <memory>
#include <string>

namespace quill::kernel {

class TransactorMiddleware {
 public:
  virtual ~TransactorMiddleware() = default;
  // Adds what the middleware needs to the initial database; runs once per kernel.
  virtual void initDb(const tendrildb::ChangeScope& scope) const = 0;
  // Runs `next`, with the middleware's work before and after it.
  virtual void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const = 0;

  // Does nothing but call on.
  static std::shared_ptr<const TransactorMiddleware> Identity();
};
using MiddlewarePtr = std::shared_ptr<const TransactorMiddleware>;

// left + right: left runs outermost, right inside left's inner step; initDb in the order left, right.
class CombinedMiddleware final : public TransactorMiddleware {
 public:
  CombinedMiddleware(MiddlewarePtr left, MiddlewarePtr right) : left_(std::move(left)), right_(std::move(right)) {}
  void initDb(const tendrildb::ChangeScope& scope) const override;
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override;
  const MiddlewarePtr& left() const { return left_; }
  const MiddlewarePtr& right() const { return right_; }

 private:
  MiddlewarePtr left_;
  MiddlewarePtr right_;
};

MiddlewarePtr operator+(MiddlewarePtr left, MiddlewarePtr right);

// Submits a change function to the kernel and answers the applied change.
using ChangeNext = std::function<runtime::Task<tendrildb::Change>(tendrildb::ChangeBody)>;
using InterceptFn = std::function<runtime::Task<tendrildb::Change>(tendrildb::ChangeBody, ChangeNext)>;

// At most one per task context; adding one replaces the one before.
class ChangeInterceptor final : public runtime::ContextElement {
 public:
  static constexpr runtime::ContextKey kKey{"ChangeInterceptor"};
  ChangeInterceptor(std::string name, InterceptFn intercept) : name_(std::move(name)), intercept_(std::move(intercept)) {}

  const runtime::ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return name_; }
  const std::string& name() const { return name_; }
  runtime::Task<tendrildb::Change> intercept(tendrildb::ChangeBody f, ChangeNext next) const;

  // "identity": calls next with the function unchanged.
  static const std::shared_ptr<ChangeInterceptor>& Identity();

 private:
  std::string name_;
  InterceptFn intercept_;
};

}  // namespace quill::kernel
