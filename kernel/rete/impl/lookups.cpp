/*
 * Both directions of attribute lookup run through one template, with the key type, the
 * subscription pattern, the query and the output supplied by Forward or Backward. Input tokens are
 * grouped by key; the first input of a key subscribes to its datoms and reads them once, and later
 * inputs reuse what is remembered. Datoms of a change arrive through the key's port, which updates
 * the remembered set and emits for the inputs of that key. Outputs go to one broadcaster, and a
 * new collector first gets the present outputs replayed from memory.
 */
#include "kernel/rete/impl/lookups.h"

#include "kernel/fastutil/open_hash_map.h"
#include "kernel/rete/impl/adaptive.h"
#include "kernel/rete/impl/nodes.h"
#include "kernel/rete/values.h"
#include "kernel/tendrildb/db_util.h"

#include <unordered_set>

namespace quill::kernel::rete::impl {

namespace {

using tendrildb::Attribute;
using tendrildb::DatomList;

struct EavHash {
  // Goes through uint32_t so that a negative hash is not sign-extended: -1 becomes 4294967295
  // where size_t has 64 bits.
  size_t operator()(const tendrildb::EAV& eav) const { return static_cast<uint32_t>(quill::records::RecordHash(eav)); }
};
using Datoms = std::unordered_set<tendrildb::EAV, EavHash>;

// The input matches of one key, its subscription, and the key's datoms as the outputs show them: a
// retracted input retracts exactly the outputs it was given, whatever database is bound meanwhile.
struct KeyMatches {
  AdaptiveSet<MatchPtr, MatchHash, MatchEq> inputs;
  SubscriptionPtr sub;
  Datoms datoms;
};
using KeyMatchesPtr = std::shared_ptr<KeyMatches>;

// Reads whichever database is bound to the thread at the time of the call, so the caller's side of
// the change (before or after) decides the answer.
DatomList QueryThreadDb(const tendrildb::IndexQuery& query) {
  return std::get<DatomList>(tendrildb::DBUtilFuncs::queryIndex(*tendrildb::DbContext::threadBound(), query));
}

Datoms Eavs(const DatomList& list) {
  Datoms out;
  for (const auto& d : list) out.insert(tendrildb::DatomFuncs::eav(d));
  return out;
}

// Forward: keys are entity ids.
struct Forward {
  using Key = int32_t;
  // Offers the same operations as Backward's memory, which is what lets Lookup be written once. An
  // absent key gives null.
  struct Memory {
    fastutil::Int2ObjectOpenHashMap<KeyMatchesPtr> map{16, 0.75f};
    KeyMatchesPtr get(Key k) const {
      const KeyMatchesPtr* found = map.get(k);
      return found ? *found : nullptr;
    }
    void put(Key k, KeyMatchesPtr m) { map.put(k, std::move(m)); }
    void remove(Key k) { map.remove(k); }
    template <class F>
    void forEach(F&& f) const {
      for (auto it = map.entryIterator(); it.hasNext();) {
        auto e = it.next();
        f(e.key, e.value);
      }
    }
  };
  static Key keyOf(const MatchPtr& m) { return IntOf(m->value()); }
  // Entity and attribute are fixed and the value is left open, so a change to any value of this
  // attribute on the entity reaches the port.
  static void subscribe(const SubscriptionScopePtr& s, Attribute a, Key k, std::shared_ptr<DatomPort> port) {
    s->subscribe(k, a, std::nullopt, std::move(port));
  }
  static DatomList query(Attribute a, Key k) { return QueryThreadDb(tendrildb::query::GetMany{k, a}); }
  static MatchPtr output(const tendrildb::EAV& eav, const MatchPtr& m) { return LookupFuncs::valueMatch(eav, m); }
};

// Backward: keys are values.
struct Backward {
  using Key = AnyValue;
  struct Memory {
    AdaptiveMap<AnyValue, KeyMatchesPtr, AnyValueHash> map;
    KeyMatchesPtr get(const Key& k) const {
      const KeyMatchesPtr* found = map.get(k);
      return found ? *found : nullptr;
    }
    void put(const Key& k, KeyMatchesPtr m) { map.put(k, std::move(m)); }
    void remove(const Key& k) { map.remove(k); }
    template <class F>
    void forEach(F&& f) const {
      map.forEachEntry(f);
    }
  };
  static Key keyOf(const MatchPtr& m) { return m->value(); }
  static void subscribe(const SubscriptionScopePtr& s, Attribute a, const Key& k, std::shared_ptr<DatomPort> port) {
    // The mirror image of the forward pattern: attribute and value are fixed, the entity is open.
    s->subscribe(std::nullopt, a, DbValueOf(k), std::move(port));
  }
  static DatomList query(Attribute a, const Key& k) {
    return QueryThreadDb(tendrildb::query::LookupMany{a, DbValueOf(k), tendrildb::AllParts()});
  }
  static MatchPtr output(const tendrildb::EAV& eav, const MatchPtr& m) { return LookupFuncs::eidMatch(eav, m); }
};

template <class Kind>
class Lookup final : public Producer, public std::enable_shared_from_this<Lookup<Kind>> {
 public:
  using Key = typename Kind::Key;

  Lookup(SubscriptionScopePtr scope, Attribute attribute)
      : scope_(std::move(scope)), attribute_(attribute), out_(BroadcasterImpl::Create()) {}

  // Kept apart from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object; MakeLookup calls it right after make_shared.
  void start(const ProducerPtr& input) {
    // The input's collector keeps the lookup alive for as long as the input feeds it.
    scope_->collect(input, Collector::of([self = this->shared_from_this()](const Token& token) { self->onInput(token); }));
  }

  // Replays one output per pair of input and remembered datom to the new collector alone: a key
  // with 2 inputs and 3 datoms gives 6 tokens. No database is read, so the replay agrees with what
  // earlier collectors were told.
  void collectImpl(const SubscriptionScopePtr& scope, const CollectorPtr& collector) override {
    memory_.forEach([&](const Key&, const KeyMatchesPtr& km) {
      km->inputs.forEach([&](const MatchPtr& m) {
        for (const auto& eav : km->datoms) collector->invoke(Token{true, Kind::output(eav, m)});
      });
    });
    scope->collect(out_, collector);
  }

 private:
  void onInput(const Token& token) {
    const Key k = Kind::keyOf(token.match);
    KeyMatchesPtr km = memory_.get(k);
    Datoms datoms;
    if (token.added) {
      if (!km) {
        // Subscribed and read only for the first input of a key. A subscription made during a
        // propagation gets nothing from the change under way, whose tasks were matched beforehand,
        // so the query has to supply the full present state.
        km = subscribeKey(k);
        km->datoms = Eavs(Kind::query(attribute_, k));
        memory_.put(k, km);
      }
      km->inputs.add(token.match);
      // A known key answers from memory, not from a fresh query. Say key 5 holds {a} and one
      // change brings both datom b and a second input: the input is handled first and gets a, then
      // feedDatom gives b to both inputs. A query under the new database would have given b to the
      // second input twice.
      datoms = km->datoms;
    } else if (km) {
      // Copied before the key may be dropped below, since the outputs are retracted only after the
      // memory has been updated.
      datoms = km->datoms;
      km->inputs.remove(token.match);
      if (km->inputs.isEmpty()) {
        // The last input of the key is gone, so its subscription ends with it; the next input with
        // this key subscribes and reads again.
        km->sub->close();
        memory_.remove(k);
      }
    } else {
      // Retraction of an input whose key is not remembered: the outputs are worked out from the
      // database bound now, which nodeStep makes the one before the change.
      datoms = Eavs(Kind::query(attribute_, k));
    }
    for (const auto& eav : datoms) out_->invoke(Token{token.added, Kind::output(eav, token.match)});
  }

  KeyMatchesPtr subscribeKey(const Key& k) {
    auto km = std::make_shared<KeyMatches>();
    class Port final : public DatomPort {
     public:
      Port(std::shared_ptr<BroadcasterImpl> out, KeyMatchesPtr km) : out_(std::move(out)), km_(std::move(km)) {}
      // Updates the remembered datoms before emitting, so that inputs handled later start from the
      // new state. With no inputs left, nothing is emitted.
      void feedDatom(const tendrildb::EAVa& d) override {
        const tendrildb::EAV eav = tendrildb::DatomFuncs::eav(d);
        d.added ? (void)km_->datoms.insert(eav) : (void)km_->datoms.erase(eav);
        for (const MatchPtr& m : km_->inputs.toArray()) out_->invoke(Token{d.added, Kind::output(eav, m)});
      }

     private:
      std::shared_ptr<BroadcasterImpl> out_;
      KeyMatchesPtr km_;
    };
    // Each key gets a scope of its own, so that it can be closed without touching the
    // subscriptions of other keys.
    km->sub = scope_->scope([&](const SubscriptionScopePtr& s) { Kind::subscribe(s, attribute_, k, std::make_shared<Port>(out_, km)); });
    return km;
  }

  SubscriptionScopePtr scope_;
  Attribute attribute_;
  typename Kind::Memory memory_;
  std::shared_ptr<BroadcasterImpl> out_;
};

template <class Kind>
ProducerPtr MakeLookup(const SubscriptionScopePtr& scope, const ProducerPtr& input, Attribute attribute) {
  auto lookup = std::make_shared<Lookup<Kind>>(scope, attribute);
  lookup->start(input);
  return lookup;
}

}  // namespace

ProducerPtr LookupFuncs::getAttribute(const SubscriptionScopePtr& scope, const ProducerPtr& input, Attribute attribute) {
  return MakeLookup<Forward>(scope, input, attribute);
}

ProducerPtr LookupFuncs::lookupAttribute(const SubscriptionScopePtr& scope, const ProducerPtr& input, Attribute attribute) {
  return MakeLookup<Backward>(scope, input, attribute);
}

// The database is looked up when the validator runs, not when it is built, so one match can be
// checked against different databases. The whole triple must be present: if the entity now holds
// another value, the match is no longer valid.
Validator LookupFuncs::containsDatom(tendrildb::EID eid, Attribute attribute, tendrildb::Value value) {
  return [eid, attribute, value = std::move(value)] {
    const auto found = std::get<std::optional<tendrildb::TX>>(
        tendrildb::DBUtilFuncs::queryIndex(*tendrildb::DbContext::threadBound(), tendrildb::query::Contains{eid, attribute, value}));
    return MatchFuncs::asValidationResult(found.has_value());
  };
}

MatchPtr LookupFuncs::valueMatch(const tendrildb::EAV& eav, const MatchPtr& base) {
  return MatchFactory::validatable(AnyValueOf(eav.value), base, containsDatom(eav.eid, eav.attr, eav.value));
}

MatchPtr LookupFuncs::eidMatch(const tendrildb::EAV& eav, const MatchPtr& base) {
  return MatchFactory::validatable(AnyValue(eav.eid), base, containsDatom(eav.eid, eav.attr, eav.value));
}

}  // namespace quill::kernel::rete::impl
