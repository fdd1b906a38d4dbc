#pragma once
// The types the kernel's parts meet on: the DbSource interface, the request record ChangeTask, the
// broadcast events, the per-consumer subscription events and the Transactor interface.

#include "kernel/openmap/open_map.h"
#include "kernel/runtime/runtime.h"
#include "kernel/tracing/span.h"
#include "kernel/transactor/kernel_types.h"
#include "kernel/transactor/middleware.h"
#include "kernel/tendrildb/change.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <variant>

namespace quill::kernel {

// Where readers take immutable databases from.
class DbSource {
 public:
  virtual ~DbSource() = default;
  virtual const std::string& debugName() const = 0;
  // The current database first, then each later one (intermediate ones may be skipped).
  virtual runtime::Flow<DbPtr> flow() const = 0;
  // The newest database; throws when the source can no longer supply one.
  virtual DbPtr latest() const = 0;
};
using DbSourcePtr = std::shared_ptr<const DbSource>;

// One change request queued for the loop. Equality: `f` (one function object, shared) and the rest by
// identity.
struct ChangeTask {
  std::shared_ptr<const tendrildb::ChangeBody> f;
  runtime::CompletableDeferred<void> rendezvous;
  runtime::CompletableDeferred<tendrildb::Change> resultDeferred;
  std::shared_ptr<tracing::Span> causeSpan;

  bool operator==(const ChangeTask& other) const;
  int32_t hashCode() const;
  // "ChangeTask(f=.., rendezvous=.., resultDeferred=.., causeSpan=..)"
  std::string Text() const;
};
using ChangeTaskPtr = std::shared_ptr<const ChangeTask>;

// Text form of a completion handle: its job's state.
std::string DeferredText(const runtime::JobPtr& job);

// The loop's broadcast events.
struct Init {
  int64_t timestamp;
  DbPtr db;
  bool operator==(const Init& o) const { return timestamp == o.timestamp && db == o.db; }
};
struct SequentialChange {
  int64_t timestamp;
  tendrildb::Change change;
  bool operator==(const SequentialChange& o) const { return timestamp == o.timestamp && change == o.change; }
};
struct TheEnd {
  std::exception_ptr reason;
  bool operator==(const TheEnd& o) const { return reason == o.reason; }
};
using TransactorEvent = std::variant<Init, SequentialChange, TheEnd>;
std::string Text(const TransactorEvent& event);

// The per-consumer events; `db` is where each leaves the consumer.
struct First {
  DbPtr db;
  bool operator==(const First& o) const { return db == o.db; }
};
struct Next {
  tendrildb::Change change;
  bool operator==(const Next& o) const { return change == o.change; }
};
struct Reset {
  DbPtr db;
  bool operator==(const Reset& o) const { return db == o.db; }
};
using SubscriptionEvent = std::variant<First, Next, Reset>;
DbPtr DbOf(const SubscriptionEvent& event);
std::string Text(const SubscriptionEvent& event);

// Keys of the kernel-wide meta map.
struct KernelMetaDomain {};
template <class V>
using KernelMetaKey = openmap::Key<V, KernelMetaDomain>;
using KernelMeta = openmap::MutableBoundedOpenMapImpl<KernelMetaDomain>;

// A change function kept by value in a few words: a trivially copyable callable of at most kCapacity
// bytes, such as a lambda that captures a few references. Carried in the kernel's request record, its
// captures reach the kernel thread on the record's own cache line, where a ChangeBody would send the
// kernel on to the caller's frame for them.
class InlineChangeBody {
 public:
  static constexpr size_t kCapacity = 3 * sizeof(void*);
  template <class F>
  static constexpr bool kFits = std::is_trivially_copyable_v<F> && sizeof(F) <= kCapacity && alignof(F) <= alignof(void*) &&
                                std::is_invocable_r_v<void, const F&, const tendrildb::ChangeScope&>;

  template <class F>
    requires kFits<F>
  explicit InlineChangeBody(const F& f) : invoke_(&Invoke<F>) {
    ::new (static_cast<void*>(storage_)) F(f);
  }
  void operator()(const tendrildb::ChangeScope& scope) const { invoke_(storage_, scope); }

 private:
  template <class F>
  static void Invoke(const unsigned char* storage, const tendrildb::ChangeScope& scope) {
    (*std::launder(reinterpret_cast<const F*>(storage)))(scope);
  }
  alignas(void*) unsigned char storage_[kCapacity];
  void (*invoke_)(const unsigned char*, const tendrildb::ChangeScope&);
};

class Transactor : public runtime::ContextElement {
 public:
  static constexpr runtime::ContextKey kKey{"Transactor"};
  const runtime::ContextKey* key() const final { return &kKey; }

  virtual KernelMeta& meta() const = 0;
  virtual const DbSourcePtr& dbSource() const = 0;
  virtual const runtime::Flow<SubscriptionEvent>& log() const = 0;
  virtual const MiddlewarePtr& middleware() const = 0;
  // Submits one change and waits for the change it produced.
  virtual runtime::Task<tendrildb::Change> changeSuspend(tendrildb::ChangeBody f) const = 0;
  // Submits one change and waits until `source`, and the calling thread's database from it, show it.
  virtual runtime::Task<void> changeAndCatchUp(InlineChangeBody f, DbSourcePtr source) const = 0;
};
using TransactorPtr = std::shared_ptr<const Transactor>;

}  // namespace quill::kernel
