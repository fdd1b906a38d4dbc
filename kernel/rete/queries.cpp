/*
 * Describes queries as small immutable objects and turns them into running producers on demand.
 * producerImpl() builds a producer within a query scope; collectImpl() then feeds a collector with
 * tokens that assert or retract a match. Raw maps rewrite tokens as they pass, flat maps and
 * lookups delegate to the impl helpers, and the conjunction keeps mutable state shared by its two
 * inputs and its producer. The factories at the end wrap these classes and chain them into larger
 * queries such as all entities of a type.
 */
#include "kernel/rete/queries.h"

#include "kernel/rete/impl/interned_query.h"
#include "kernel/rete/impl/lookups.h"
#include "kernel/rete/impl/nodes.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/entity_access.h"

namespace quill::kernel::rete {

namespace {

std::string AttributeText(tendrildb::Attribute a) { return "Attribute(attr=" + std::to_string(a.attr) + ")"; }

class ConstantProducer final : public Producer {
 public:
  explicit ConstantProducer(MatchPtr match) : match_(std::move(match)) {}
  // A constant asserts its match once to each collector and never retracts it, so there is nothing
  // to subscribe to in the scope.
  void collectImpl(const SubscriptionScopePtr&, const CollectorPtr& collector) override { collector->invoke(Token{true, match_}); }

 private:
  MatchPtr match_;
};

class ConstantQuery final : public QueryBase {
 public:
  explicit ConstantQuery(AnyValue value) : value_(std::move(value)) {}
  ProducerPtr producerImpl(const QueryScopePtr&) const override {
    return std::make_shared<ConstantProducer>(std::make_shared<const ValueMatch>(value_, value_.Hash()));
  }
  std::string Text() const override { return "queryOf(" + value_.Text() + ")"; }

 private:
  AnyValue value_;
};

class RawMapProducer final : public Producer {
 public:
  // The function moves behind a shared pointer, so each collectImpl() call copies a pointer into
  // its collector instead of the function and its captures.
  RawMapProducer(ProducerPtr source, MatchFunction f) : source_(std::move(source)), f_(std::make_shared<const MatchFunction>(std::move(f))) {}
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    scope->collect(source_, Collector::of([f = f_, collector](const Token& token) {
      // f runs for retractions as well as assertions. It has to give an equal value for the same
      // match both times, or the retraction would name a match that was never asserted.
      collector->invoke(Token{token.added, MatchFuncs::withValue(token.match, (*f)(token.match))});
    }));
  }

 private:
  ProducerPtr source_;
  std::shared_ptr<const MatchFunction> f_;
};

class RawMapQuery final : public QueryBase {
 public:
  RawMapQuery(QueryPtr source, MatchFunction f) : source_(std::move(source)), f_(std::move(f)) {}
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override {
    return std::make_shared<RawMapProducer>(scope->producer(source_), f_);
  }
  std::string Text() const override { return "rawMap(" + source_->Text() + ")"; }

 private:
  QueryPtr source_;
  MatchFunction f_;
};

class FlatMapQuery final : public QueryBase {
 public:
  // The element function is shared from the start: every producer built from this query receives
  // the same pointer.
  FlatMapQuery(QueryPtr source, impl::ElementFunction f, std::string name)
      : source_(std::move(source)), f_(std::make_shared<const impl::ElementFunction>(std::move(f))), name_(std::move(name)) {}
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override {
    return impl::FlatMapFuncs::flatMap(scope, scope->producer(source_), f_, name_);
  }
  std::string Text() const override { return "flatMap(" + source_->Text() + ")"; }

 private:
  QueryPtr source_;
  impl::ElementFunctionPtr f_;
  std::string name_;
};

class LookupQuery final : public QueryBase {
 public:
  // `forward` picks the direction: true goes from entity ids to the attribute's values, false goes
  // from values to the ids of entities that carry them.
  LookupQuery(QueryPtr source, tendrildb::Attribute attribute, bool forward)
      : source_(std::move(source)), attribute_(attribute), forward_(forward) {}
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override {
    const ProducerPtr input = scope->producer(source_);
    return forward_ ? impl::LookupFuncs::getAttribute(scope, input, attribute_)
                    : impl::LookupFuncs::lookupAttribute(scope, input, attribute_);
  }
  std::string Text() const override {
    return std::string(forward_ ? "getAttribute(" : "lookupAttribute(") + source_->Text() + ", " + AttributeText(attribute_) + ")";
  }

 private:
  QueryPtr source_;
  tendrildb::Attribute attribute_;
  bool forward_;
};

// Each side keeps its last asserted match; any retraction of a side empties it.
struct AndState {
  MatchPtr left;
  MatchPtr right;
  // Carries changes of the pair to collectors that are already attached; it does not hold the
  // current pair, which is rebuilt from left and right.
  std::shared_ptr<impl::BroadcasterImpl> out = impl::BroadcasterImpl::Create();
};

class AndProducer final : public Producer {
 public:
  explicit AndProducer(std::shared_ptr<AndState> state) : state_(std::move(state)) {}
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    // A collector that arrives late first gets the pair that already holds, then subscribes to
    // later changes. Without this replay it would miss an assertion broadcast before it attached,
    // and could later see a retraction for it.
    if (state_->left && state_->right) collector->invoke(Token{true, MatchFuncs::combine(state_->left, state_->right)});
    scope->collect(state_->out, collector);
  }

 private:
  std::shared_ptr<AndState> state_;
};

class AndQuery final : public QueryBase {
 public:
  AndQuery(QueryPtr left, QueryPtr right) : left_(std::move(left)), right_(std::move(right)) {}
  ProducerPtr producerImpl(const QueryScopePtr& scope) const override {
    auto state = std::make_shared<AndState>();
    // Both inputs are collected here, once for the producer, and not per collector, so all
    // collectors of this producer share one state.
    scope->collect(scope->producer(left_), Collector::of([state](const Token& t) {
      // The token is paired with the other side before this side's slot changes, and nothing goes
      // out while the other side is empty. For example, L asserted alone is silent; R asserted
      // then sends +(L, R); L retracted sends -(L, R) and empties left; R retracted after that is
      // silent, so the pair is withdrawn exactly once.
      if (state->right) state->out->invoke(Token{t.added, MatchFuncs::combine(t.match, state->right)});
      state->left = t.added ? t.match : nullptr;
    }));
    scope->collect(scope->producer(right_), Collector::of([state](const Token& t) {
      // Mirrors the left handler, but the left match stays the first operand, so a pair has the
      // same shape whichever side triggered it.
      if (state->left) state->out->invoke(Token{t.added, MatchFuncs::combine(state->left, t.match)});
      state->right = t.added ? t.match : nullptr;
    }));
    return std::make_shared<AndProducer>(std::move(state));
  }
  std::string Text() const override { return "and(" + left_->Text() + ", " + right_->Text() + ")"; }

 private:
  QueryPtr left_;
  QueryPtr right_;
};

}  // namespace

QueryPtr QueriesFuncs::queryOfAny(AnyValue value) { return std::make_shared<const ConstantQuery>(std::move(value)); }

QueryPtr QueriesFuncs::rawMapAny(QueryPtr source, MatchFunction f) {
  return std::make_shared<const RawMapQuery>(std::move(source), std::move(f));
}

ProducerPtr QueriesFuncs::rawMap(ProducerPtr source, MatchFunction f) {
  return std::make_shared<RawMapProducer>(std::move(source), std::move(f));
}

QueryPtr QueriesFuncs::flatMapAny(QueryPtr source, impl::ElementFunction f, std::string name) {
  return std::make_shared<const FlatMapQuery>(std::move(source), std::move(f), std::move(name));
}

QueryPtr QueriesFuncs::internAny(QueryPtr query, std::vector<AnyValue> key) {
  return std::make_shared<const impl::InternedQuery>(std::move(key), std::move(query));
}

QueryPtr QueriesFuncs::getAttributeAny(QueryPtr source, tendrildb::Attribute attribute) {
  return std::make_shared<const LookupQuery>(std::move(source), attribute, true);
}

QueryPtr QueriesFuncs::lookupAttributeAny(QueryPtr source, tendrildb::Attribute attribute) {
  return std::make_shared<const LookupQuery>(std::move(source), attribute, false);
}

QueryPtr QueriesFuncs::andAny(QueryPtr left, QueryPtr right) {
  return std::make_shared<const AndQuery>(std::move(left), std::move(right));
}

Query<Many, tendrildb::EntityPtr> QueriesFuncs::each(const tendrildb::EntityType& entityType) {
  // Works backwards from the type: its entity id is the constant input, and the reverse lookup of
  // the type attribute yields the id of each entity that has this type.
  const QueryPtr ids = lookupAttributeAny(queryOfAny(AnyValue(entityType.eid())), tendrildb::builtin::EntityTypeAttr());
  // The ident is copied into the function for the error message, so the function does not depend
  // on the reference passed to each().
  const QueryPtr entities = rawMapAny(ids, [ident = entityType.ident()](const MatchPtr& m) {
    tendrildb::EntityPtr entity = tendrildb::EntityFuncs::entity(IntOf(m->value()));
    if (!entity) throw util::IllegalStateException("entity does not exist for " + ident);
    return AnyValue::of(std::move(entity));
  });
  // Holders live for the process: the key refers to the type without owning it.
  const std::shared_ptr<const tendrildb::EntityType> type(std::shared_ptr<const void>(), &entityType);
  return {internAny(entities, {AnyValue::of(std::string("each")), AnyValue::of(type)})};
}

Query<Maybe, Unit> QueriesFuncs::existence(const tendrildb::Entity& entity) {
  const QueryPtr types = getAttributeAny(queryOfAny(AnyValue(entity.eid())), tendrildb::builtin::EntityTypeAttr());
  // The type found by the lookup is replaced by Unit, since only its presence matters; withValue
  // keeps the lookup's match underneath.
  return {rawMapAny(types, [](const MatchPtr&) { return AnyValue::of(Unit{}); })};
}

}  // namespace quill::kernel::rete
