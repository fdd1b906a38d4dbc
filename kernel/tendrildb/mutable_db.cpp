/*
 * Runs instructions against a mutable database: the Mut found in the context expands an
 * instruction into operations, and the same Mut then applies them. MutableDb::mutate is where
 * operations reach the index; it replaces index_, adds the changed datoms to the change's novelty
 * and marks the query cache stale. Wrappers around a Mut put a step before or after that call or
 * replace the default partition, so the outermost wrapper held by the context is the one asked
 * first. The DBUtilFuncs helpers build an instruction with a random seed, which becomes the tx of
 * its plain assertions.
 */
#include "kernel/tendrildb/mutable_db.h"

#include "kernel/base/errors.h"
#include "kernel/util/random.h"
#include "kernel/tendrildb/db_util.h"
#include "kernel/tendrildb/errors.h"
#include "kernel/tendrildb/impl/eid_gen.h"
#include "kernel/tendrildb/impl/unique_holders.h"


namespace tendrildb {

namespace {

// The processor runs after the wrapped mutate has returned, so an expansion that throws there
// never reaches it.
class ProcessingNovelty final : public MutWrapper {
 public:
  ProcessingNovelty(MutPtr wrapped, NoveltyProcessor process) : MutWrapper(std::move(wrapped)), process_(std::move(process)) {}
  ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const override {
    ExpansionNovelty novelty = wrapped()->mutate(pipeline, expansion);
    // The tx handed over is the expansion's; facts from AssertWithTX carry their own, which can
    // differ.
    process_(pipeline, *novelty, expansion.tx);
    return novelty;
  }

 private:
  NoveltyProcessor process_;
};

class DefaultPart final : public MutWrapper {
 public:
  DefaultPart(MutPtr wrapped, int32_t part) : MutWrapper(std::move(wrapped)), part_(part) {}
  int32_t defaultPart() const override { return part_; }

 private:
  int32_t part_;
};

// Checks the whole expansion before handing it on, so a duplicate throws while the index is still
// untouched.
class UniquenessEnforcing final : public MutWrapper {
 public:
  UniquenessEnforcing(MutPtr wrapped, PartitionList partitions)
      : MutWrapper(std::move(wrapped)), partitions_(std::move(partitions)) {}

  ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const override {
    Check(expansion);
    return wrapped()->mutate(pipeline, expansion);
  }

 private:
  void Check(const Expansion& expansion) const {
    const auto db = mutableDb();
    if (SurelyFree(db->index(), expansion)) return;
    // Starts from the index as it is before the expansion and follows the operations in their
    // order, so a value can pass between entities: retracting "x" from entity 1 and then asserting
    // it on entity 2 is judged with the retraction already counted.
    impl::UniqueHolders unique(db->index(), partitions_);
    for (const Op& op : expansion.ops) {
      std::visit(
          [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if (!o.attribute.schema().unique()) return;
            if constexpr (std::is_same_v<T, op::Retract>) {
              unique.retract(o.eid, o.attribute, o.value);
            } else if (!unique.assign(o.eid, o.attribute, o.value)) {
              throw TxValidationException("Cannot insert duplicate value " + o.value.Text() + " for attribute " +
                                          DBUtilFuncs::attributeIdent(*this, o.attribute).value_or("null") +
                                          " which is marked as unique");
            }
          },
          op);
    }
  }

  // The common case, checked without the ordered pass: assertions only, no unique value given twice or
  // held by another entity.
  bool SurelyFree(const impl::Index& index, const Expansion& expansion) const {
    std::vector<impl::UniqueHolders::Assignment> assignments;
    for (const Op& op : expansion.ops) {
      const bool free = std::visit(
          [&](const auto& o) {
            if (!o.attribute.schema().unique()) return true;
            // One retraction of a unique attribute is enough to need the ordered pass, since it
            // may free a value asserted later. Retractions of other attributes have already been
            // skipped above.
            if constexpr (std::is_same_v<std::decay_t<decltype(o)>, op::Retract>) return false;
            // Points into the expansion, which outlives this list.
            assignments.push_back({o.eid, o.attribute, &o.value});
            return true;
          },
          op);
      if (!free) return false;
    }
    // False does not mean a conflict, only that the ordered pass has to decide. With no unique
    // attribute among the operations the index is not consulted.
    return assignments.empty() || impl::UniqueHolders::surelyFree(index, partitions_, assignments);
  }

  PartitionList partitions_;
};

}  // namespace

// Throws both for a context without an impl and for one whose impl is not mutable. The result
// points at the Mut but shares ownership of the impl, so it stays valid while the caller holds it.
MutPtr MutOf(const DbContext& pipeline) {
  QPtr q = pipeline.impl();
  const Mut* mut = q ? q->asMut() : nullptr;
  if (!mut) throw quill::util::TypeErrorException("the database context holds no mutable database");
  return MutPtr(std::move(q), mut);
}

EID Mut::createEntity(DbContext& pipeline, EID entityTypeEid, std::vector<AttrValue> attributes) const {
  // Asks the context's Mut rather than this object, so that a DefaultPart wrapped around it takes
  // effect.
  const int32_t part = MutOf(pipeline)->defaultPart();
  const EID eid = impl::EidGen::freshEID(part);  // refuses a partition outside 0 to 4 before counting
  DBUtilFuncs::mutate(pipeline, std::make_shared<const CreateEntity>(eid, entityTypeEid, std::move(attributes),
                                                                     quill::util::DefaultRandom::nextLong()));
  return eid;
}

// The instruction's seed becomes the expansion's tx: an Add with seed 7 has its fact stored with
// tx 7.
Expansion Mut::expand(DbContext& pipeline, const InstructionPtr& instruction) const {
  InstructionExpansion ie = instruction->expand(pipeline);
  return Expansion{std::move(ie.ops), instruction->getSeed(), instruction, nullptr, std::move(ie.effects)};
}

MutableDb::MutableDb(std::shared_ptr<const DB> dbBefore, int32_t defaultPart, bool registerEntityTypeOnEntityCreation,
                     impl::Index index, std::shared_ptr<QueryCache> queryCache,
                     std::shared_ptr<MutableNovelty> changeNovelty)
    : dbBefore_(std::move(dbBefore)),
      index_(std::move(index)),
      queryCache_(std::move(queryCache)),
      changeNovelty_(std::move(changeNovelty)),
      defaultPart_(defaultPart),
      registerEntityTypeOnEntityCreation_(registerEntityTypeOnEntityCreation) {}

// The two attributes serve only the error; the check itself depends on eid alone.
void MutableDb::assertEntityExists(EID eid, std::optional<Attribute> attribute,
                                   std::optional<Attribute> referenceAttribute) const {
  if (!index_.entityExists(eid)) throwEntityDoesNotExist(*this, eid, attribute, referenceAttribute);
}

namespace {

// From this many operations on, an expansion of assertions only is applied in one pass.
constexpr size_t kBulkOperations = 512;

// Returns nothing when the expansion doesn't qualify, and does so before either sink is called, so
// the caller can fall back without reporting a datom twice. 511 assertions are left to
// ApplyOneByOne and 512 are taken here, but a single Retract among them sends the whole expansion
// back.
std::optional<impl::Index> AddAllAtOnce(const impl::Index& index, const Editor& editor, const Expansion& expansion,
                                        const impl::DatomSink& sink, const impl::StoredDatomsSink& storedSink) {
  if (expansion.ops.size() < kBulkOperations) return std::nullopt;
  std::vector<impl::Assertion> assertions;
  assertions.reserve(expansion.ops.size());
  for (const Op& op : expansion.ops) {
    if (const auto* a = std::get_if<op::Assert>(&op)) {
      assertions.push_back({a->eid, a->attribute, &a->value, expansion.tx});
    } else if (const auto* t = std::get_if<op::AssertWithTX>(&op)) {
      assertions.push_back({t->eid, t->attribute, &t->value, t->tx});
    } else {
      return std::nullopt;
    }
  }
  return index.addAll(editor, std::move(assertions), sink, &storedSink);
}

// Each operation works on the index left by the one before, so order matters: asserting and then
// retracting a value ends without it, the reverse ends with it.
impl::Index ApplyOneByOne(impl::Index idx, const Editor& editor, const Expansion& expansion, const impl::DatomSink& sink) {
  for (const Op& op : expansion.ops) {
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, op::Assert>) {
            idx = idx.add(editor, o.eid, o.attribute, o.value, expansion.tx, sink);
          } else if constexpr (std::is_same_v<T, op::Retract>) {
            idx = idx.remove(editor, o.eid, o.attribute, o.value, sink);
          } else {
            idx = idx.add(editor, o.eid, o.attribute, o.value, o.tx, sink);
          }
        },
        op);
  }
  return idx;
}

// The datoms an expansion changed, in the order the index reported them: runs of datoms of their own,
// and the index's fresh entries of a bulk assertion, kept as they are stored instead of copied.
class ChangedDatoms {
 public:
  explicit ChangedDatoms(size_t expected) : expected_(expected) {}
  void add(Datom d) {
    // Reserved at the first single datom, so a bulk assertion that reports only stored entries
    // allocates nothing here.
    if (datoms_.capacity() == 0) datoms_.reserve(expected_);
    datoms_.push_back(std::move(d));
  }
  void add(std::shared_ptr<const StoredDatoms> stored) {
    // Closes the pending datoms first to keep the reported order: d1, d2, stored S, d3 become the
    // runs [d1, d2], [S], [d3].
    CloseDatoms();
    runs_.push_back(std::make_shared<const NoveltyRun>(std::move(stored)));
  }
  std::vector<NoveltyRunPtr> take() {
    // With no closed run this yields exactly one run, even an empty one when nothing changed.
    if (runs_.empty()) return {std::make_shared<const NoveltyRun>(std::make_shared<const std::vector<Datom>>(std::move(datoms_)))};
    CloseDatoms();
    return std::move(runs_);
  }

 private:
  void CloseDatoms() {
    if (datoms_.empty()) return;
    // The run lives on in the novelty, so room reserved for expected_ datoms but not used is given
    // back.
    datoms_.shrink_to_fit();
    runs_.push_back(std::make_shared<const NoveltyRun>(std::make_shared<const std::vector<Datom>>(std::move(datoms_))));
    datoms_ = {};
  }

  size_t expected_;
  std::vector<Datom> datoms_;
  std::vector<NoveltyRunPtr> runs_;
};

}  // namespace

ExpansionNovelty MutableDb::mutate(DbContext&, const Expansion& expansion) const {
  if (closed_) throw quill::util::Error("change closed");
  ChangedDatoms changed(expansion.ops.size());
  const impl::DatomSink sink = [&changed](Datom d) { changed.add(std::move(d)); };
  const impl::StoredDatomsSink storedSink = [&changed](std::shared_ptr<const StoredDatoms> s) { changed.add(std::move(s)); };
  std::optional<impl::Index> bulk = AddAllAtOnce(index_, editor_, expansion, sink, storedSink);
  // index_ is assigned only once all operations have gone through; a throw before that skips the
  // novelty and the stale mark as well.
  index_ = bulk ? std::move(*bulk) : ApplyOneByOne(index_, editor_, expansion, sink);
  // Only a whole expansion reaches the change's novelty: one that failed part-way left the index as it was.
  // The change's novelty and the expansion's share the datoms.
  std::vector<NoveltyRunPtr> runs = changed.take();
  for (const NoveltyRunPtr& run : runs) changeNovelty_->addRun(run);
  // Only marks the cache; queryCache() does the work, so several mutations in a row cost one
  // invalidation.
  cacheStale_ = true;
  return ExpansionNovelty(std::move(runs));
}

// Invalidates against the novelty gathered over the change, not just the last expansion, which
// covers every mutation since the previous call. The reference is to the member itself, so a call
// after a later mutation changes what it refers to; copy the pointer to keep this cache.
const std::shared_ptr<QueryCache>& MutableDb::queryCache() const {
  if (cacheStale_) {
    queryCache_ = queryCache_->invalidate(*changeNovelty_);
    cacheStale_ = false;
  }
  return queryCache_;
}

MutPtr MutableDbFuncs::processingNovelty(const MutPtr& mut, NoveltyProcessor process) {
  return std::make_shared<ProcessingNovelty>(mut, std::move(process));
}

// The collector is called once per datom of each expansion, after it is applied.
MutPtr MutableDbFuncs::collectingNovelty(const MutPtr& mut, std::function<void(const Datom&)> collector) {
  return processingNovelty(mut, [collector = std::move(collector)](DbContext&, const Novelty& novelty, TX) {
    novelty.forEach([&collector](const Datom& d) { collector(d); });
  });
}

MutPtr MutableDbFuncs::withDefaultPart(const MutPtr& mut, int32_t part) { return std::make_shared<DefaultPart>(mut, part); }

MutPtr MutableDbFuncs::enforcingUniquenessConstraints(const MutPtr& mut, PartitionList partitions) {
  return std::make_shared<UniquenessEnforcing>(mut, std::move(partitions));
}

ExpansionNovelty DBUtilFuncs::mutate(DbContext& pipeline, const InstructionPtr& instruction) {
  const MutPtr m = MutOf(pipeline);
  // Expansion finishes before anything is applied, so the instruction reads the state without its
  // own operations.
  const Expansion expansion = m->expand(pipeline, instruction);
  return m->mutate(pipeline, expansion);
}

ExpansionNovelty DBUtilFuncs::add(DbContext& pipeline, EID eid, Attribute attribute, const Value& value) {
  return mutate(pipeline, std::make_shared<const Add>(eid, attribute, value, quill::util::DefaultRandom::nextLong()));
}

// The entities to retract are worked out first, then retracted by one composite, so all are
// expanded against the same state and applied in a single mutate. They share one seed, which is
// also the composite's tx.
ExpansionNovelty DBUtilFuncs::retractEntity(DbContext& pipeline, EID eid) {
  const int64_t seed = quill::util::DefaultRandom::nextLong();
  const auto db = MutOf(pipeline)->mutableDb();
  std::vector<InstructionPtr> instructions;
  for (const int32_t target : entitiesToRetract(*db, eid)) {
    instructions.push_back(std::make_shared<const RetractEntityInPartition>(target, seed));
  }
  return mutate(pipeline, std::make_shared<const AtomicComposite>(std::move(instructions), seed));
}

}  // namespace tendrildb
