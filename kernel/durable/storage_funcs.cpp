#include "kernel/durable/storage_funcs.h"

#include "kernel/base/errors.h"
#include "kernel/durable/held_uids.h"
#include "kernel/durable/recent_keys.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/tendrildb/index_query.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace quill::kernel {
namespace {

using tendrildb::DBUtilFuncs;
using tendrildb::Datom;
using Problems = std::vector<std::shared_ptr<const tendrildb::DeserializationProblem>>;

// The number of a uid in the restore's table before its id is asked for: no id (partition 15).
constexpr uint32_t kNotAsked = UINT32_MAX;
// How many entities ahead the numbers of kept entities are fetched.
constexpr size_t kNumbersAhead = 8;

// The distinct keys of the selected entities of the snapshot, in the order first met. Copies: they
// outlive a snapshot that the restore takes.
std::vector<Attr> distinctKeys(const DurableSnapshot& snapshot, const SnapshotSelection& selection) {
  RecentKeys<bool> seen;  // keys point into `snapshot`
  std::vector<Attr> keys;
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    if (!selection.keeps(i)) continue;
    for (const auto& [key, _] : snapshot.entities[i].attrs.entries()) {
      if (seen.find(key)) continue;
      seen.add(key, true);
      keys.push_back(key);
    }
  }
  return keys;
}

// The attributes that `keys` name in the database, in the order first named.
std::vector<Attribute> knownAttributes(tendrildb::DbContext& context, const std::vector<Attr>& keys) {
  std::vector<Attribute> attributes;
  for (const Attr& key : keys) {
    auto attribute = DBUtilFuncs::attributeByIdent(context, key.ident);
    if (attribute && std::find(attributes.begin(), attributes.end(), *attribute) == attributes.end()) {
      attributes.push_back(*attribute);
    }
  }
  return attributes;
}

// By attribute in the given order: the earlier problems still held, then those of the applied snapshot.
Problems problemsByAttribute(tendrildb::DbContext& context,
                                                         const std::vector<Attribute>& attributes,
                                                         const std::vector<std::pair<Attribute, Problems>>& earlier,
                                                         const Problems& applied) {
  Problems out;
  for (Attribute a : attributes) {
    for (const auto& [attribute, problems] : earlier) {
      if (attribute != a) continue;
      for (const auto& problem : problems) {
        // Still held: a problem has no other trace once its value went.
        const auto* exception = dynamic_cast<const tendrildb::DeserializationProblemException*>(problem.get());
        if (exception != nullptr &&
            !context.impl()->query(tendrildb::query::Contains{exception->datom().eid, a, Value(Value::Object(problem))})) {
          continue;
        }
        out.push_back(problem);
      }
    }
    for (const auto& problem : applied) {
      const auto* exception = dynamic_cast<const tendrildb::DeserializationProblemException*>(problem.get());
      if (exception != nullptr && exception->datom().attr == a) out.push_back(problem);
    }
  }
  return out;
}

// The required attributes that the applied entities (as applySnapshotNew gave them) lack.
std::vector<tendrildb::MissingRequiredAttribute> missingRequired(tendrildb::DbContext& context,
                                                                 const AppliedSnapshot& applied) {
  std::vector<tendrildb::MissingRequiredAttribute> missing;
  std::unordered_map<EID, std::vector<Attribute>> requiredOfType;
  const Attribute uidAttr = Durable().Id.attr();  // every applied entity was created with its uid
  for (const AppliedSnapshot::Entity& entity : applied.entities) {
    // Each entity of the snapshot was created with the type it names.
    auto [required, fresh] = requiredOfType.try_emplace(entity.entityTypeEid);
    if (fresh) {
      for (Attribute a : tendrildb::EntitiesImplFuncs::entityTypePossibleAttributes(*context.impl(), entity.entityTypeEid)) {
        if (a.schema().required() && a != uidAttr) required->second.push_back(a);
      }
    }
    const auto given = applied.attributes.begin();
    for (Attribute a : required->second) {
      // A value the snapshot gave is held: its assertion went in with all the others or none did.
      if (std::find(given + static_cast<std::ptrdiff_t>(entity.first), given + static_cast<std::ptrdiff_t>(entity.last), a) !=
          given + static_cast<std::ptrdiff_t>(entity.last)) {
        continue;
      }
      if (!context.impl()->query(tendrildb::query::GetOne{entity.eid, a, false})) missing.push_back({entity.eid, a});
    }
  }
  return missing;
}

// The entities of the snapshot to apply: those whose uid neither the database nor an earlier entity
// holds. Each entity left out is told of. `numbers` receives, in order, where each kept entity's number
// is in `present` (kNotAsked), until the next addition to it.
std::vector<bool> keptEntities(const DurableSnapshot& snapshot, const HeldUids& held, UidTable& present,
                               const SnapshotConflicts& conflicts, std::vector<uint32_t*>& numbers) {
  std::vector<bool> kept(snapshot.entities.size(), true);
  numbers.reserve(snapshot.entities.size());
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    const DurableEntity& entity = snapshot.entities[i];
    const std::string& uid = entity.uid.toString();
    if (held.find(uid)) {
      conflicts.heldUid(entity);
      kept[i] = false;
      continue;
    }
    auto [number, added] = present.place(uid, kNotAsked);
    if (!added) {
      conflicts.repeatedUid(entity);
      kept[i] = false;
      continue;
    }
    numbers.push_back(&number);
  }
  return kept;
}

// A reference of a kept entity with its target's number in the restore's table, when it holds the target.
struct FoundReference {
  const UID* target;  // in the snapshot
  bool found;
  uint32_t number;
};

// How many references ahead the table's slots are fetched.
constexpr size_t kReferencesAhead = 8;

// The references of the kept entities in the order the preparation asks for them, looked up in `ids`
// ahead of it: a target's slot lies anywhere in the table, so the slots of the next few are fetched
// while one is looked up.
std::vector<FoundReference> referencesFound(const DurableSnapshot& snapshot, const SnapshotSelection& selection,
                                            const UidTable& ids) {
  std::vector<const UID*> targets;
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    if (!selection.keeps(i)) continue;
    for (const auto& [key, held] : snapshot.entities[i].attrs.entries()) {
      const auto add = [&targets](const VersionedValue& v) {
        if (const auto* ref = std::get_if<EntityRef>(&v.value)) targets.push_back(&ref->entityId);
      };
      if (const auto* one = std::get_if<One>(&held)) {
        add(one->value);
      } else {
        for (const VersionedValue& v : std::get<Many>(held).values) add(v);
      }
    }
  }
  std::vector<FoundReference> found;
  found.reserve(targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    if (k + kReferencesAhead < targets.size()) ids.prefetch(targets[k + kReferencesAhead]->toString());
    const std::optional<uint32_t> number = ids.find(targets[k]->toString());
    found.push_back(FoundReference{targets[k], number.has_value(), number.value_or(kNotAsked)});
  }
  return found;
}

}  // namespace

const quill::util::logging::KLogger& StorageFuncs::logger() {
  static const quill::util::logging::KLogger log = quill::util::logging::KLoggers::Logger("Storage");
  return log;
}

namespace {

// Applies the snapshot; a `taken` one (the same) is emptied once translated.
void applyWithPartitions(tendrildb::DbContext& context, const DurableSnapshot& snapshot, DurableSnapshot* taken,
                         const std::function<int32_t(const UID&)>& partitionOf, bool matchExisting,
                         const SnapshotConflicts* conflicts) {
  const HeldUids held = matchExisting || conflicts ? HeldUids(*context.impl()) : HeldUids();
  // Keyed by views into `snapshot`: the preparation asks only for the uids of its entities and references.
  // A uid's number is its id once asked for, kNotAsked until then.
  UidTable ids(snapshot.entities.size());
  SnapshotSelection selection;
  std::vector<uint32_t*> keptNumbers;  // of the kept entities, in order, until an addition to `ids`
  // The references as looked up ahead, and the one asked for last (a check, then its id).
  std::vector<FoundReference> references;
  size_t nextReference = 0;
  std::optional<FoundReference> asked;
  const auto ask = [&](const UID& target) {
    asked.reset();
    if (nextReference == references.size() || references[nextReference].target != &target) return;
    asked = references[nextReference++];
    if (nextReference == references.size()) std::vector<FoundReference>().swap(references);  // all asked for
  };
  if (conflicts) {
    selection.entities = keptEntities(snapshot, held, ids, *conflicts, keptNumbers);
    selection.keepReference = [&](const DurableEntity& entity, const Attr& key, const UID& target) {
      ask(target);
      if ((asked ? asked->found : ids.find(target.toString()).has_value()) || held.find(target.toString())) return true;
      conflicts->danglingReference(entity, key, target);
      return false;
    };
  }
  // The id of `uid`, whose number in `ids` is `number`.
  const auto numberAt = [&](uint32_t& number, const UID& uid) -> EID {
    if (number != kNotAsked) return static_cast<EID>(number);
    const std::string& text = uid.toString();
    EID eid;
    if (auto found = held.find(text)) {
      eid = *found;
    } else {
      const int32_t partition = partitionOf(uid);
      if (partition < 0 || partition >= tendrildb::kPartitionCount) {
        throw quill::util::IndexOutOfBoundsException("Index " + std::to_string(partition) + " out of bounds for length " +
                                                     std::to_string(tendrildb::kPartitionCount));
      }
      eid = tendrildb::impl::EidGen::freshEID(partition);
    }
    number = static_cast<uint32_t>(eid);
    return eid;
  };
  const auto numberOf = [&](const UID& uid) { return numberAt(ids.numberOf(uid.toString(), kNotAsked), uid); };
  // The kept entities take their ids in snapshot order before any reference is followed, so that each
  // attribute's values, listed entity after entity, come with their ids ascending. The preparation asks
  // for each entity's own uid first, in the same order: those are answered without a look-up.
  struct OwnId {
    const UID* uid;
    EID eid;
  };
  std::vector<OwnId> ownIds;
  ownIds.reserve(snapshot.entities.size());
  for (size_t i = 0, kept = 0; i < snapshot.entities.size(); ++i) {
    if (!selection.keeps(i)) continue;
    const UID& uid = snapshot.entities[i].uid;
    // The kept entities' numbers were placed when their uids were checked: no second look-up, and the
    // numbers a few entities ahead are fetched meanwhile (they lie all over the table).
    if (!conflicts) {
      ownIds.push_back(OwnId{&uid, numberOf(uid)});
      continue;
    }
    if (kept + kNumbersAhead < keptNumbers.size()) __builtin_prefetch(keptNumbers[kept + kNumbersAhead], 1);
    ownIds.push_back(OwnId{&uid, numberAt(*keptNumbers[kept++], uid)});
  }
  std::vector<uint32_t*>().swap(keptNumbers);
  // Every uid of the snapshot has its number now: a reference found in the table is answered by it.
  references = referencesFound(snapshot, selection, ids);
  size_t nextOwn = 0;
  const EidOfUid allocate = [&](const UID& uid) -> EID {
    if (nextOwn < ownIds.size() && ownIds[nextOwn].uid == &uid) {
      const EID eid = ownIds[nextOwn++].eid;
      if (nextOwn == ownIds.size()) std::vector<OwnId>().swap(ownIds);  // all answered: not held through the apply
      return eid;
    }
    if (!selection.keepReference) ask(uid);  // else asked by the check
    const std::optional<FoundReference> reference = std::exchange(asked, std::nullopt);
    if (reference && reference->target == &uid && reference->found && reference->number != kNotAsked) {
      return static_cast<EID>(reference->number);
    }
    return numberOf(uid);
  };
  // A value the database holds under one of the snapshot's attributes may be a problem an earlier
  // mapping left; the snapshot's own problems come from applying it.
  const std::vector<Attr> keys = distinctKeys(snapshot, selection);
  std::vector<std::pair<Attribute, Problems>> earlier;
  for (Attribute a : knownAttributes(context, keys)) {
    earlier.emplace_back(a, tendrildb::MapAttributeFuncs::deserializationProblems(context, {a}));
  }
  const AppliedSnapshot applied = taken != nullptr
                                      ? DurableSnapshotFuncs::applySnapshotNew(context, std::move(*taken), allocate, selection)
                                      : DurableSnapshotFuncs::applySnapshotNew(context, snapshot, allocate, selection);
  const Problems problems = problemsByAttribute(context, knownAttributes(context, keys), earlier, applied.problems);
  const auto missing = missingRequired(context, applied);
  StorageFuncs::reportDeserializationProblems(context, problems, StorageFuncs::logger());
  StorageFuncs::reportSchemaProblems(context, missing, StorageFuncs::logger());
  for (const auto& problem : problems) {
    const auto* exception = dynamic_cast<const tendrildb::DeserializationProblemException*>(problem.get());
    if (exception != nullptr) DBUtilFuncs::retractEntity(context, exception->datom().eid);
  }
  for (const auto& m : missing) DBUtilFuncs::retractEntity(context, m.eid);
}

}  // namespace

void StorageFuncs::applyDurableSnapshotWithPartitions(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                                                      const std::function<int32_t(const UID&)>& partitionOf,
                                                      bool matchExisting, const SnapshotConflicts* conflicts) {
  applyWithPartitions(context, snapshot, nullptr, partitionOf, matchExisting, conflicts);
}

void StorageFuncs::applyDurableSnapshotWithPartitions(tendrildb::DbContext& context, DurableSnapshot&& snapshot,
                                                      const std::function<int32_t(const UID&)>& partitionOf,
                                                      bool matchExisting, const SnapshotConflicts* conflicts) {
  applyWithPartitions(context, snapshot, &snapshot, partitionOf, matchExisting, conflicts);
}

void StorageFuncs::reportDeserializationProblems(
    tendrildb::DbContext& context, const std::vector<std::shared_ptr<const tendrildb::DeserializationProblem>>& problems,
    const quill::util::logging::KLogger& kLogger) {
  for (const auto& problem : problems) {
    const auto* exception = dynamic_cast<const tendrildb::DeserializationProblemException*>(problem.get());
    if (exception == nullptr) continue;
    kLogger.Error([&] { return "Got serialization exception, datom: " + DBUtilFuncs::displayDatom(context, exception->datom()); },
                  exception->throwable());
  }
}

void StorageFuncs::reportSchemaProblems(tendrildb::DbContext& context,
                                        const std::vector<tendrildb::MissingRequiredAttribute>& problems,
                                        const quill::util::logging::KLogger& kLogger) {
  if (problems.empty()) return;
  kLogger.Error([&] {
    std::string text = "Retracting entities missing required attributes";
    for (const auto& p : problems) text += "\n" + DBUtilFuncs::message(context, p);
    return text;
  });
}

std::vector<EntityDatoms> StorageFuncs::selectEntityDatomsToStore(const tendrildb::Q& q, const StorageKey& storageKey) {
  const Attribute keyAttr = Durable().StorageKeyAttr.attr();
  const Attribute typeAttr = tendrildb::builtin::EntityTypeAttr();
  const Value key(Value::Object(StorageKey::of(storageKey.storage)));
  std::unordered_set<EID> rejected;
  std::unordered_map<EID, EntityDatoms> accepted;
  std::unordered_set<EID> visited;

  std::function<bool(EID)> visit = [&](EID e) -> bool {
    if (rejected.count(e)) return false;
    if (accepted.count(e)) return true;
    if (!visited.insert(e).second) return true;  // a cycle: the visit further up decides
    if (!q.query(tendrildb::query::Contains{e, keyAttr, key})) {
      rejected.insert(e);
      return false;
    }
    const auto datoms = q.query(tendrildb::query::Entity{e});
    bool well = true;
    for (const Datom& d : datoms) {
      if (!d.attr.schema().isRef() || d.attr == typeAttr) continue;
      const auto target = d.value.AsInt();
      if (!target) continue;
      if (!visit(*target) && d.attr.schema().required()) {
        well = false;
        break;
      }
    }
    if (well) {
      std::vector<Datom> kept;
      kept.reserve(datoms.size());
      for (const Datom& d : datoms) {
        if (d.attr.schema().isRef()) {
          const auto target = d.value.AsInt();
          if (target && rejected.count(*target)) continue;
        }
        kept.push_back(d);
      }
      accepted.emplace(e, EntityDatoms{e, std::move(kept)});
      return true;
    }
    logger().Warn([&] {
      const auto entity = tendrildb::EntitiesImplFuncs::entity(q, e);
      return "Entity " + (entity ? entity->Text() : std::string("null")) +
             " is skipped from durable serialization because it have required property that is not to be saved with the "
             "same storageKey";
    });
    rejected.insert(e);
    return false;
  };

  for (const Datom& d : q.query(tendrildb::query::LookupMany{keyAttr, key})) visit(d.eid);
  std::vector<EntityDatoms> out;
  out.reserve(accepted.size());
  for (auto& [_, entry] : accepted) out.push_back(std::move(entry));
  return out;
}

}  // namespace quill::kernel
