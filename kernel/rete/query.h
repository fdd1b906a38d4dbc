#pragma once
// The query protocol. A query is an immutable description that builds its producer inside a query
// scope; a producer, once collected, hands its collector an asserted token per current match and then
// a token per later change, for as long as the scope lives. Scopes close everything registered in
// them at once. Only the network turns queries into producers and runs them, on the rete's loop.

#include "kernel/fastutil/open_hash_set.h"
#include "kernel/rete/matches/match.h"
#include "kernel/rete/tokens.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quill::kernel::rete {

// Cardinality tags: any number of matches, at most one, exactly one. Nothing checks them at run time.
struct Many {};
struct Maybe {};
struct Single {};

class Producer;
class Collector;
class Subscription;
class SubscriptionScope;
class QueryScope;
class QueryBase;
using ProducerPtr = std::shared_ptr<Producer>;
using CollectorPtr = std::shared_ptr<Collector>;
using SubscriptionPtr = std::shared_ptr<Subscription>;
using SubscriptionScopePtr = std::shared_ptr<SubscriptionScope>;
using QueryScopePtr = std::shared_ptr<QueryScope>;
using QueryPtr = std::shared_ptr<const QueryBase>;
using LongSet = fastutil::LongOpenHashSet;
using LongSetPtr = std::shared_ptr<const LongSet>;

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void invoke(const Token& token) = 0;
  static CollectorPtr of(std::function<void(const Token&)> f);
};

class Producer {
 public:
  virtual ~Producer() = default;
  virtual void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) = 0;
};

class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void close() = 0;
  // A subscription that runs `onClose` at its first close and then lets go of it.
  static SubscriptionPtr of(std::function<void()> onClose);
  // One whose close does nothing.
  static SubscriptionPtr none();
};

class DatomPort {
 public:
  virtual ~DatomPort() = default;
  virtual void feedDatom(const tendrildb::EAVa& datom) = 0;
};

class RevalidationPort {
 public:
  virtual ~RevalidationPort() = default;
  // The current read set of the subscriber.
  virtual LongSetPtr revalidate() = 0;
};

class SubscriptionScope : public std::enable_shared_from_this<SubscriptionScope> {
 public:
  virtual ~SubscriptionScope() = default;
  // The producer's collectImpl in this scope.
  void collect(const ProducerPtr& producer, const CollectorPtr& collector) { producer->collectImpl(shared_from_this(), collector); }
  // Opens a child scope, runs body in it at once and returns it; closing this scope closes it too.
  virtual SubscriptionPtr scope(const std::function<void(const SubscriptionScopePtr&)>& body) = 0;
  // Until the scope closes, the port receives every changed datom of the pattern (none: any value).
  virtual void subscribe(std::optional<tendrildb::EID> eid, std::optional<tendrildb::Attribute> attribute,
                         std::optional<tendrildb::Value> value, std::shared_ptr<DatomPort> port) = 0;
  // A read set whose port the network asks during propagation when a change touches one of the patterns.
  virtual void subscribe(LongSetPtr patterns, std::shared_ptr<RevalidationPort> port) = 0;
  // Ties `subscription` to this scope: it is closed with it.
  virtual void attach(SubscriptionPtr subscription) = 0;
};

class QueryScope : public SubscriptionScope {
 public:
  // The query's producer in this scope (the network's shared one for an interned query).
  virtual ProducerPtr producer(const QueryPtr& query) = 0;
  virtual bool performAdditionalChecks() const = 0;
  QueryScopePtr self() { return std::static_pointer_cast<QueryScope>(shared_from_this()); }
};

// Queries compare by identity, except interned ones.
class QueryBase : public std::enable_shared_from_this<QueryBase> {
 public:
  virtual ~QueryBase() = default;
  virtual ProducerPtr producerImpl(const QueryScopePtr& scope) const = 0;
  virtual bool Equals(const QueryBase& other) const { return this == &other; }
  virtual int32_t Hash() const;
  virtual std::string Text() const = 0;
};

// The typed face of a query: its cardinality tag and value type.
template <class Tag, class T>
struct Query {
  using ValueType = T;
  QueryPtr impl;
};

class QueryObserver {
 public:
  virtual ~QueryObserver() = default;
  // Called once, with the observer's scope and the initial matches; returns the receiver of every
  // later token set.
  virtual OnTokensPtr start(const QueryScopePtr& scope, const std::vector<MatchPtr>& initialMatches) = 0;
};
using QueryObserverPtr = std::shared_ptr<QueryObserver>;

}  // namespace quill::kernel::rete
