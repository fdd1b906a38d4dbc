/*
 * Keeps datoms as persistent nested tries, from attribute to entity to an entry whose form follows
 * the attribute's schema. Single-valued entries are one Versioned or VersionedEID; many-valued
 * ones are a slice, a value map or a trie of refs. Writes go through Updated, which runs a
 * callback on the entity's entry and rebuilds the path above it. The callbacks record what
 * happened in the result object, and the new trie is used only if something changed. Reads walk
 * the same path and stop at the first missing level.
 */
#include "kernel/tendrildb/impl/aevt.h"

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"

namespace tendrildb::impl {

// The text shows the object's address, so it tells instances apart but differs from run to run.
std::string IdentityText(const char* kind, const void* object) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%p", object);
  return std::string(kind) + "@" + buffer;
}

namespace {

// The values of a full slice and one more, moved to a value map of their own.
std::shared_ptr<ValueTxMap> ValueMapOf(const Editor& editor, const ValueSlice& slice, const Value& value, TX tx) {
  // The slice is read and copied, not changed, so holders of an older version still see it as it
  // was. The caller has already found that the value is not among its items.
  std::vector<ValueTxMap::Map::Entry> entries(slice.items().begin(), slice.items().end());
  entries.emplace_back(value, tx);
  return ValueTxMap::putAll(nullptr, editor, std::move(entries));
}

}  // namespace

// Runs f on the entity's entry (null when there is none) and stores what it returns; an empty
// result means the entity has no entry. Because f runs inside this call, whatever it records can
// be read only afterwards.
template <class F>
AEVT AEVT::Updated(const Editor& editor, Attribute attribute, EID eid, bool removal, F&& f) const {
  const EntityTrie* t = entities(attribute);
  // Without this return, removing from an attribute that has no trie would store an empty entity
  // trie under it.
  if (removal && t == nullptr) return *this;
  // The very trie edited in place leaves the attribute map as it is.
  return AEVT(RadixTrieFuncs::put(trie_, &editor, attribute.attr,
                                  RadixTrieFuncs::update(t ? *t : EmptyTrie<AevtEntry>(), &editor, eid, f)));
}

// An empty result means "already held" and never "removed". The schema picks the branch, and each
// branch expects the entry form that the same schema produced earlier, so an attribute's entries
// must all be written under one schema.
std::optional<AevtEntry> AEVT::withAssertion(const Editor& editor, Schema s, const AevtEntry* entry, const Value& value,
                                             TX tx, std::optional<Versioned>& displaced) {
  if (!s.isMany() && !s.isRef()) {
    if (entry == nullptr) return AevtEntry(Versioned{value, tx});
    const auto& old = std::get<Versioned>(*entry);
    // Asserting an equal value again keeps the first tx: value 5 written at tx 10 and again at tx
    // 12 stays at tx 10.
    if (old.x == value) return std::nullopt;
    displaced = old;
    return AevtEntry(Versioned{value, tx});
  }
  if (!s.isMany()) {
    const int32_t ref = value.Int();
    if (entry == nullptr) return AevtEntry(VersionedEID{ref, tx});
    const auto& old = std::get<VersionedEID>(*entry);
    if (old.eid == ref) return std::nullopt;
    // The displaced ref is wrapped as a Value, so callers handle displaced refs and plain values
    // alike.
    displaced = Versioned{Value(old.eid), old.tx};
    return AevtEntry(VersionedEID{ref, tx});
  }
  if (!s.isRef()) {
    if (entry == nullptr) return AevtEntry(ValueSlice::of({{value, tx}}));
    if (const auto* slice = std::get_if<ValueSlice::Ptr>(entry)) {
      if ((*slice)->get(value) != nullptr) return std::nullopt;
      // A slice grows up to kMaxValues items; the next new value moves them all into a map. The
      // duplicate check comes first, so repeating a value in a full slice doesn't cause the move.
      if ((*slice)->size() < ValueSlice::kMaxValues) return AevtEntry((*slice)->with(value, tx));
      return AevtEntry(ValueMapOf(editor, **slice, value, tx));
    }
    const auto& map = std::get<std::shared_ptr<ValueTxMap>>(*entry);
    if (map->get(value) != nullptr) return std::nullopt;
    return AevtEntry(map->put(editor, value, tx));
  }
  const int32_t ref = value.Int();
  // A missing entry is treated as an empty trie, so the first ref takes the same path as later
  // ones.
  const TxTrie refs = entry ? std::get<TxTrie>(*entry) : EmptyTrie<TX>();
  if (RadixTrieFuncs::get(refs, ref) != nullptr) return std::nullopt;
  return AevtEntry(RadixTrieFuncs::put(refs, &editor, ref, tx));
}

AEVT::AdditionResult AEVT::add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx) const {
  const Schema s = attribute.schema();
  // AEVT has no default constructor, so an empty one fills the field until the outcome is known.
  AdditionResult r{AEVT(AttributeMap()), std::nullopt, false};
  if (s.isRef()) value.Int();  // a type error before anything changes
  auto f = [&](const AevtEntry* entry) -> std::optional<AevtEntry> {
    std::optional<AevtEntry> next = withAssertion(editor, s, entry, value, tx, r.removedValue);
    // withAssertion gives nothing only when an existing entry holds the value, so entry is not
    // null here.
    if (!next) return *entry;  // the very same entry: nothing changes
    r.added = true;
    return next;
  };
  AEVT updated = Updated(editor, attribute, eid, false, f);
  // r.added is set by f during Updated, so it must be read after that call. If nothing was added,
  // the result shares this object's trie.
  r.aevt = r.added ? std::move(updated) : *this;
  return r;
}

// The entries go to the trie as given: values already held are not looked for here, and displaced
// values are not reported. A caller that needs either works it out with withAssertion first.
AEVT AEVT::withEntities(const Editor& editor, Attribute attribute, std::span<EntityLeaf> entries) const {
  const EntityTrie* t = entities(attribute);
  return AEVT(RadixTrieFuncs::put(trie_, &editor, attribute.attr,
                                  RadixTrieFuncs::putAllLeaves(t ? *t : EmptyTrie<AevtEntry>(), &editor, entries)));
}

AEVT::RemovalResult AEVT::remove(const Editor& editor, EID eid, Attribute attribute, const Value& value) const {
  const Schema s = attribute.schema();
  // The result starts as the unchanged AEVT with nothing removed, which is what a miss returns.
  RemovalResult r{*this, std::nullopt, std::nullopt};
  std::optional<int32_t> ref;
  // Only a many-valued ref attribute needs the value as an id, and it is converted here so that a
  // wrong type throws before the trie is touched. For a single-valued attribute the argument is
  // never looked at.
  if (s.isRef() && s.isMany()) ref = value.Int();
  auto f = [&](const AevtEntry* entry) -> std::optional<AevtEntry> {
    if (entry == nullptr) return std::nullopt;
    if (!s.isMany()) {
      if (const auto* v = std::get_if<Versioned>(entry)) {
        // The stored value is reported, not the one asked for: removing 9 from an entity that
        // holds 5 removes 5 and reports 5.
        r.removed = v->tx;
        r.removedValue = v->x;
      } else {
        const auto& e = std::get<VersionedEID>(*entry);
        r.removed = e.tx;
        r.removedValue = Value(e.eid);
      }
      return std::nullopt;
    }
    if (!s.isRef()) {
      if (const auto* slice = std::get_if<ValueSlice::Ptr>(entry)) {
        const TX* old = (*slice)->get(value);
        // Returning the entry itself keeps it; r.removed stays empty, so the updated trie is
        // dropped below.
        if (old == nullptr) return *entry;
        r.removed = *old;
        auto rest = (*slice)->without(value);
        if (!rest) return std::nullopt;  // the entity's entry goes with its last value
        return AevtEntry(std::move(rest));
      }
      const auto& map = std::get<std::shared_ptr<ValueTxMap>>(*entry);
      const TX* old = map->get(value);
      if (old == nullptr) return *entry;
      r.removed = *old;
      auto rest = map->remove(editor, value);
      if (!rest) return std::nullopt;  // the entity's entry goes with its last value
      return AevtEntry(std::move(rest));
    }
    const auto& refs = std::get<TxTrie>(*entry);
    const TX* old = RadixTrieFuncs::get(refs, *ref);
    if (old == nullptr) return *entry;
    r.removed = *old;
    TxTrie rest = RadixTrieFuncs::remove(refs, &editor, *ref);
    // An entity left with no refs loses its entry, so the presence of an entry means that at least
    // one value is held.
    if (HoldsNoKeys(rest)) return std::nullopt;
    return AevtEntry(std::move(rest));
  };
  AEVT updated = Updated(editor, attribute, eid, true, f);
  // Tests whether a tx was recorded, not its number, so a datom asserted at tx 0 still counts as
  // removed.
  if (r.removed) r.aevt = std::move(updated);
  return r;
}

const EntityTrie* AEVT::entities(Attribute attribute) const { return RadixTrieFuncs::get(trie_, attribute.attr); }

// Gives the tx under which exactly this value was asserted, or nothing. Unlike remove, it compares
// the value for single-valued attributes too.
std::optional<TX> AEVT::contains(EID eid, Attribute attribute, const Value& value) const {
  if (attribute.schema().isRef() && attribute.schema().isMany()) value.Int();  // a type error for any other value
  const EntityTrie* t = entities(attribute);
  if (t == nullptr) return std::nullopt;
  const AevtEntry* entry = RadixTrieFuncs::get(*t, eid);
  if (entry == nullptr) return std::nullopt;
  const Schema s = attribute.schema();
  if (!s.isMany()) {
    if (const auto* v = std::get_if<Versioned>(entry)) {
      return v->x == value ? std::optional<TX>(v->tx) : std::nullopt;
    }
    const auto& e = std::get<VersionedEID>(*entry);
    // AsInt gives nothing for a value that is not an int, so such a value just doesn't match a
    // single-valued ref, while a many-valued one throws above.
    const auto id = value.AsInt();
    return id && *id == e.eid ? std::optional<TX>(e.tx) : std::nullopt;
  }
  if (!s.isRef()) {
    const auto* slice = std::get_if<ValueSlice::Ptr>(entry);
    const TX* tx = slice ? (*slice)->get(value) : std::get<std::shared_ptr<ValueTxMap>>(*entry)->get(value);
    return tx ? std::optional<TX>(*tx) : std::nullopt;
  }
  const TX* tx = RadixTrieFuncs::get(std::get<TxTrie>(*entry), value.Int());
  return tx ? std::optional<TX>(*tx) : std::nullopt;
}

std::optional<Versioned> AEVT::getOne(EID eid, Attribute attribute) const {
  const EntityTrie* t = entities(attribute);
  if (t == nullptr) return std::nullopt;
  const AevtEntry* entry = RadixTrieFuncs::get(*t, eid);
  if (entry == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<Versioned>(entry)) return *v;
  if (const auto* e = std::get_if<VersionedEID>(entry)) return Versioned{Value(e->eid), e->tx};
  return std::nullopt;  // many-valued attributes are read with GetMany
}

// An entity exists when it has an entry under the entity type attribute; its other attributes play
// no part.
bool AEVT::entityExists(EID eid) const {
  const EntityTrie* t = entities(builtin::EntityTypeAttr());
  return t != nullptr && RadixTrieFuncs::get(*t, eid) != nullptr;
}

bool AEVT::entitiesExist(std::span<const EID> eids) const {
  // An empty list must answer true even where no entity has a type and the trie is null, which the
  // line below would turn into false.
  if (eids.empty()) return true;
  const EntityTrie* t = entities(builtin::EntityTypeAttr());
  return t != nullptr && RadixTrieFuncs::holdsAll(*t, eids);
}

std::string AEVT::toString() const { return "AEVT(trie=" + IdentityText("RadixTrieNode", trie_.get()) + ")"; }

std::string AEVT::AdditionResult::toString() const {
  return "AdditionResult(aevt=" + aevt.toString() +
         ", removedValue=" + (removedValue ? quill::records::RecordText(*removedValue) : "null") +
         ", added=" + (added ? "true" : "false") + ")";
}

std::string AEVT::RemovalResult::toString() const {
  return "RemovalResult(aevt=" + aevt.toString() + ", removed=" + (removed ? std::to_string(*removed) : "null") + ")";
}

}  // namespace tendrildb::impl
