#pragma once
// A change: the one way from a database value to the next. `change` runs a function with a
// ChangeScope over a fresh MutableDb, with the change's context bound to the thread, and returns
// the databases before and after, the change's novelty and its meta data.

#include "kernel/openmap/open_map.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/entity_access.h"
#include "kernel/tendrildb/mutable_db.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tendrildb {

using ChangeScopeKey = quill::openmap::KeyBase<ChangeScope>;
// The change's own novelty builder sits in its meta map under this key while its function runs.
const quill::openmap::Key<std::shared_ptr<MutableNovelty>, ChangeScope>& MutableNoveltyKey();

struct Change {
  std::shared_ptr<const DB> dbBefore;
  std::shared_ptr<const DB> dbAfter;
  NoveltyPtr novelty;
  quill::openmap::PersistentBoundedOpenMap<ChangeScope> meta;

  // Databases by their index, the novelty by identity, the meta map by its entries.
  bool operator==(const Change& other) const;
  std::string toString() const;
};

// The writable scope of one change, over its pipeline.
class ChangeScope {
 public:
  static ChangeScope fromContext(DbContext& context);

  DbContext& context() const { return *context_; }
  std::shared_ptr<const DB> dbBefore() const { return MutOf(*context_)->dbBefore(); }
  MetaMap& meta() const { return MutOf(*context_)->meta(); }

  void delete_(const Entity& entity) const;
  void register_(const EntityType& entityType) const;
  void registerMixin(const Mixin& mixin) const;
  template <class T>
  void set(const Entity& entity, const RequiredAttr<T>& attribute, const std::type_identity_t<T>& value) const;
  template <class R>
  R withDefaultPart(int32_t part, const std::function<R(const ChangeScope&)>& f) const;
  void withDefaultPart(int32_t part, const std::function<void(const ChangeScope&)>& f) const;

 private:
  ChangeScope(DbContext* context, std::shared_ptr<DbContext> owner) : context_(context), owner_(std::move(owner)) {}
  DbContext* context_;
  std::shared_ptr<DbContext> owner_;  // keeps a shared context alive for as long as the scope
};

using ChangeBody = std::function<void(const ChangeScope&)>;

struct ChangeFuncs {
  static Change change(const std::shared_ptr<const DB>& db, int32_t defaultPart, bool registerEntityTypeOnEntityCreation,
                       const ChangeBody& f);
};

struct ChangeScopeFuncs {
  // Runs f with a scope over `context`; binds nothing.
  static void withChangeScope(DbContext& context, const ChangeBody& f);
  // Runs f with a scope over the thread's context, which must hold a Mut.
  static void requireChangeScope(const ChangeBody& f);

  static EntityPtr new_(const ChangeScope& cs, const EntityType& entityType, const EntityBuilder& builder);
  static void register_(const ChangeScope& cs, const EntityType& entityType);
  static void registerMixin(const ChangeScope& cs, const Mixin& mixin);

  // Value-level writes; values are in their value form and converted to index form here.
  static void setRequired(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute, const Value& value);
  static void setOptional(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute,
                          const std::optional<Value>& value);
  static void setMany(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute,
                      const std::vector<Value>& values);
  static void add(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute, const Value& value);
  static void clear(const ChangeScope& cs, const Entity& entity, const EntityAttribute& attribute);
  static void delete_(const ChangeScope& cs, const Entity& entity);
  static void update(const ChangeScope& cs, const Entity& entity, const EntityBuilder& builder);
  // The entity that holds `value` for the unique attribute, updated by the builder; else a new one
  // with the key set before the builder runs.
  static EntityPtr upsert(const ChangeScope& cs, const EntityType& entityType, const EntityAttribute& attribute,
                          const Value& value, const EntityBuilder& builder);
  static void withDefaultPart(const ChangeScope& cs, int32_t part, const ChangeBody& f);

  // Typed forms.
  template <class T>
  static void set(const ChangeScope& cs, const Entity& e, const RequiredAttr<T>& a, const std::type_identity_t<T>& v) {
    setRequired(cs, e, a, ValueCodec<T>::to(v));
  }
  template <class T>
  static void set(const ChangeScope& cs, const Entity& e, const OptionalAttr<T>& a,
                  const std::optional<std::type_identity_t<T>>& v) {
    setOptional(cs, e, a, v ? std::optional<Value>(ValueCodec<T>::to(*v)) : std::nullopt);
  }
  template <class T>
  static void set(const ChangeScope& cs, const Entity& e, const ManyAttr<T>& a, const std::vector<std::type_identity_t<T>>& vs) {
    std::vector<Value> values;
    for (const auto& v : vs) values.push_back(ValueCodec<T>::to(v));
    setMany(cs, e, a, values);
  }
  template <class T>
  static void add(const ChangeScope& cs, const Entity& e, const ManyAttr<T>& a, const std::type_identity_t<T>& v) {
    add(cs, e, static_cast<const EntityAttribute&>(a), ValueCodec<T>::to(v));
  }
  template <class T>
  static EntityPtr upsert(const ChangeScope& cs, const EntityType& type, const RequiredAttr<T>& a,
                          const std::type_identity_t<T>& v, const EntityBuilder& builder) {
    return upsert(cs, type, static_cast<const EntityAttribute&>(a), ValueCodec<T>::to(v), builder);
  }
};

template <class T>
void ChangeScope::set(const Entity& entity, const RequiredAttr<T>& attribute, const std::type_identity_t<T>& value) const {
  ChangeScopeFuncs::set(*this, entity, attribute, value);
}

template <class R>
R ChangeScope::withDefaultPart(int32_t part, const std::function<R(const ChangeScope&)>& f) const {
  std::optional<R> result;
  ChangeScopeFuncs::withDefaultPart(*this, part, [&](const ChangeScope& s) { result.emplace(f(s)); });
  return std::move(*result);
}

}  // namespace tendrildb
