#pragma once
// The query vocabulary: constants, value transformations, read-tracked derived values (flatMap and
// its family), attribute lookups, all entities of a type (`each`, shared by the network), existence of
// an entity and the conjunction of two at-most-one queries. The typed forms wrap type-erased ones.

#include "kernel/rete/impl/flat_map.h"
#include "kernel/rete/query.h"
#include "kernel/rete/values.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/entity_access.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <unordered_set>
#include <vector>

namespace quill::kernel::rete {

using MatchFunction = std::function<AnyValue(const MatchPtr&)>;

struct QueriesFuncs {
  // Type-erased forms.
  static QueryPtr queryOfAny(AnyValue value);
  static QueryPtr rawMapAny(QueryPtr source, MatchFunction f);
  // The producer form of rawMap: every token's match becomes withValue(match, f(match)).
  static ProducerPtr rawMap(ProducerPtr source, MatchFunction f);
  static QueryPtr flatMapAny(QueryPtr source, impl::ElementFunction f, std::string name);
  static QueryPtr internAny(QueryPtr query, std::vector<AnyValue> key);
  static QueryPtr getAttributeAny(QueryPtr source, tendrildb::Attribute attribute);
  static QueryPtr lookupAttributeAny(QueryPtr source, tendrildb::Attribute attribute);
  static QueryPtr andAny(QueryPtr left, QueryPtr right);

  template <class T>
  static Query<Single, T> queryOf(T value) {
    return {queryOfAny(ToAny(std::move(value)))};
  }

  template <class Tag, class T, class F>
  static auto rawMap(const Query<Tag, T>& q, F f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const MatchPtr&>>;
    return Query<Tag, U>{rawMapAny(q.impl, [f = std::move(f)](const MatchPtr& m) { return ToAny(f(m)); })};
  }

  // f of a value gives a container of values; each distinct one is a match.
  template <class Tag, class T, class F>
  static auto flatMap(const Query<Tag, T>& q, F f) {
    using C = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    using U = std::remove_cvref_t<typename C::value_type>;
    return Query<Many, U>{flatMapAny(q.impl, Elements<T>([f = std::move(f)](const T& x) {
                                       std::vector<AnyValue> out;
                                       for (const auto& u : f(x)) out.push_back(ToAny(u));
                                       return out;
                                     }),
                                     typeid(F).name())};
  }

  template <class Tag, class T, class F>
  static auto map(const Query<Tag, T>& q, F f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    return Query<Tag, U>{flatMapAny(
        q.impl, Elements<T>([f = std::move(f)](const T& x) { return std::vector<AnyValue>{ToAny(f(x))}; }), typeid(F).name())};
  }

  template <class Tag, class T, class F>
  static Query<Many, T> filter(const Query<Tag, T>& q, F p) {
    return {flatMapAny(q.impl, Elements<T>([p = std::move(p)](const T& x) {
                         return p(x) ? std::vector<AnyValue>{ToAny(x)} : std::vector<AnyValue>{};
                       }),
                       typeid(F).name())};
  }

  // f gives an optional; an absent result is no match.
  template <class Tag, class T, class F>
  static auto mapNotNull(const Query<Tag, T>& q, F f) {
    using O = std::remove_cvref_t<std::invoke_result_t<F, const T&>>;
    using U = typename O::value_type;
    return Query<Many, U>{flatMapAny(q.impl, Elements<T>([f = std::move(f)](const T& x) {
                                       O r = f(x);
                                       return r ? std::vector<AnyValue>{ToAny(std::move(*r))} : std::vector<AnyValue>{};
                                     }),
                                     typeid(F).name())};
  }

  template <class Tag, class T>
  static Query<Many, T> filterNotNull(const Query<Tag, std::optional<T>>& q) {
    return mapNotNull(q, [](const std::optional<T>& x) { return x; });
  }

  // Exactly one match, the current result of f, recomputed when what f read changes.
  template <class F>
  static auto query(F f) {
    using U = std::remove_cvref_t<std::invoke_result_t<F>>;
    return Query<Single, U>{flatMapAny(queryOfAny(AnyValue::of(Unit{})),
                                       [f = std::move(f)](const MatchPtr&) { return std::vector<AnyValue>{ToAny(f())}; },
                                       typeid(F).name())};
  }

  // Every entity of the type; interned under ("each", type).
  static Query<Many, tendrildb::EntityPtr> each(const tendrildb::EntityType& entityType);
  // One unit match while the entity has a type datom.
  static Query<Maybe, Unit> existence(const tendrildb::Entity& entity);
  // One unit match while both sides have one; exact only for operands of at most one match.
  template <class A, class X, class B, class Y>
  static Query<Maybe, Unit> and_(const Query<A, X>& left, const Query<B, Y>& right) {
    return {andAny(left.impl, right.impl)};
  }

  template <class Tag>
  static Query<Many, tendrildb::Value> getAttribute(const Query<Tag, tendrildb::EID>& q, tendrildb::Attribute attribute) {
    return {getAttributeAny(q.impl, attribute)};
  }
  template <class Tag, class T>
  static Query<Many, tendrildb::EID> lookupAttribute(const Query<Tag, T>& q, tendrildb::Attribute attribute) {
    return {lookupAttributeAny(q.impl, attribute)};
  }

  template <class Tag, class T, class... Args>
  static Query<Tag, T> intern(const Query<Tag, T>& q, std::string name, Args... args) {
    return {internAny(q.impl, std::vector<AnyValue>{AnyValue::of(std::move(name)), ToAny(std::move(args))...})};
  }

 private:
  // The element function over the typed value of a match, without duplicates.
  template <class T, class G>
  static impl::ElementFunction Elements(G g) {
    return [g = std::move(g)](const MatchPtr& m) {
      std::vector<AnyValue> values = g(ValueFromAny<T>::get(m->value()));
      if (values.size() > 1) {
        std::unordered_set<AnyValue, AnyValueHash> seen;
        std::erase_if(values, [&](const AnyValue& v) { return !seen.insert(v).second; });
      }
      return values;
    };
  }
};

}  // namespace quill::kernel::rete
