/*
 * Reduces reads and datoms to 64-bit pattern hashes, so that "can this change affect that read"
 * becomes a test for equality. A query is mapped to the positions it fixes, while a datom is
 * mapped to the patterns of the reads it can change, chosen by the schema of its attribute. Both
 * ways end in the same hash function, so a query kind and the list for a datom must be changed
 * together, or a read would miss its change.
 */
#include "kernel/tendrildb/pattern.h"

#include "kernel/base/errors.h"

namespace tendrildb {

namespace {

uint64_t Multiplier(int given) {
  switch (given) {
    case 1:
      return 1;
    case 2:
      return 0x180005;
    default:
      return 0x3FD;
  }
}

void SetBit(uint64_t& h, int64_t bit, bool on) {
  if (on) {
    h |= static_cast<uint64_t>(bit);
  } else {
    h &= ~static_cast<uint64_t>(bit);
  }
}

}  // namespace

// Folds the given components in the order entity, attribute, value, starting from 1. With only
// entity 5 the multiplier is 1, so h is 1 * 1 + 5 = 6, and then bit 63 is set.
PatternHash Pattern::patternHash(std::optional<EID> e, std::optional<Attribute> a, const std::optional<Value>& v) {
  const int given = int{e.has_value()} + int{a.has_value()} + int{v.has_value()};
  if (given == 0) throw quill::util::IllegalStateException("impossible");
  const uint64_t m = Multiplier(given);
  uint64_t h = 1;
  // The component is widened with its sign, and the unsigned arithmetic wraps instead of
  // overflowing.
  auto mix = [&](int32_t component) { h = h * m + static_cast<uint64_t>(static_cast<int64_t>(component)); };
  if (e) mix(*e);
  if (a) mix(a->attr);
  if (v) mix(v->Hash());
  // The flags come last because mixing can reach the top bits: a negative component alone sets
  // them, so absent positions have to be cleared as well.
  SetBit(h, kEntityBit, e.has_value());
  SetBit(h, kAttributeBit, a.has_value());
  SetBit(h, kValueBit, v.has_value());
  return static_cast<PatternHash>(h);
}

std::vector<PatternHash> Pattern::patternHashes(EID e, Attribute a, const Value& v) {
  const Schema s = a.schema();
  const auto none_e = std::optional<EID>();
  const auto none_a = std::optional<Attribute>();
  const auto none_v = std::optional<Value>();
  if (s.indexed() || s.unique()) {
    std::vector<PatternHash> out{patternHash(e, a, v), patternHash(none_e, a, v), patternHash(e, a, none_v),
                                 patternHash(e, none_a, none_v), patternHash(none_e, a, none_v)};
    // Every reference datom is seen by the `RefsTo` reads of the entity it points to.
    if (s.isRef()) out.push_back(patternHash(none_e, none_a, v));
    return out;
  }
  if (s.isRef()) {
    return {patternHash(e, a, v),          patternHash(none_e, a, v),      patternHash(none_e, none_a, v),
            patternHash(e, a, none_v),     patternHash(e, none_a, none_v), patternHash(none_e, a, none_v)};
  }
  // A `Contains` read of a many-valued attribute is keyed with its value, hence the full pattern
  // here; for a single-valued one it is keyed by entity and attribute alone.
  if (s.isMany()) {
    return {patternHash(e, a, v), patternHash(e, a, none_v), patternHash(e, none_a, none_v),
            patternHash(none_e, a, none_v)};
  }
  return {patternHash(e, a, none_v), patternHash(e, none_a, none_v), patternHash(none_e, a, none_v)};
}

PatternHash patternHash(const IndexQuery& query) {
  using std::nullopt;
  return std::visit(
      [](const auto& q) -> PatternHash {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, query::Column>) {
          return Pattern::patternHash(nullopt, q.attribute, nullopt);
        } else if constexpr (std::is_same_v<T, query::Entity>) {
          return Pattern::patternHash(q.eid, nullopt, nullopt);
        } else if constexpr (std::is_same_v<T, query::GetMany> || std::is_same_v<T, query::GetOne>) {
          return Pattern::patternHash(q.eid, q.attribute, nullopt);
        } else if constexpr (std::is_same_v<T, query::LookupMany> || std::is_same_v<T, query::LookupUnique>) {
          return Pattern::patternHash(nullopt, q.attribute, q.value);
        } else if constexpr (std::is_same_v<T, query::RefsTo>) {
          return Pattern::patternHash(nullopt, nullopt, Value(q.eid));
        } else if constexpr (std::is_same_v<T, query::Contains>) {
          if (q.attribute.schema().isMany()) return Pattern::patternHash(q.eid, q.attribute, q.value);
          return Pattern::patternHash(q.eid, q.attribute, nullopt);
        } else {
          // A query kind not handled above fixes no position, and the call throws
          // IllegalStateException.
          return Pattern::patternHash(nullopt, nullopt, nullopt);
        }
      },
      query);
}

}  // namespace tendrildb
