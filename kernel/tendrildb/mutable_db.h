#pragma once
// Mut: the writable form of Q inside a change, and MutableDb, the database of one change. Writes are
// instructions expanded and applied through the change's pipeline (its DbContext), whose slot holds
// the outermost Mut; wrappers add behaviour by holding another Mut and changing one operation.
//
// A Mut belongs to the thread that runs its change. Its operations are const because it is reached
// through the pipeline's shared query API; MutableDb keeps its changing state in mutable members.

#include "kernel/openmap/open_map.h"
#include "kernel/tendrildb/db.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/instructions.h"
#include "kernel/tendrildb/novelty.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tendrildb {

class ChangeScope;
class MutableDb;
using MetaMap = quill::openmap::MutableBoundedOpenMapImpl<ChangeScope>;

class Mut : public Q {
 public:
  const Mut* asMut() const final { return this; }
  // A new entity of the pipeline's default partition, created with CreateEntity through the pipeline.
  virtual EID createEntity(DbContext& pipeline, EID entityTypeEid, std::vector<AttrValue> attributes) const;
  // The instruction's expansion against the pipeline, with the instruction's seed as tx.
  virtual Expansion expand(DbContext& pipeline, const InstructionPtr& instruction) const;
  virtual std::shared_ptr<const DB> dbBefore() const = 0;
  virtual int32_t defaultPart() const = 0;
  virtual MetaMap& meta() const = 0;
  // The innermost MutableDb under any wrappers.
  virtual std::shared_ptr<const MutableDb> mutableDb() const = 0;
  virtual bool registerEntityTypeOnEntityCreation() const = 0;
  virtual ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const = 0;
};

using MutPtr = std::shared_ptr<const Mut>;

class MutableDb final : public Mut {
 public:
  // Every applied expansion adds its datoms to `changeNovelty`, the novelty of the whole change.
  MutableDb(std::shared_ptr<const DB> dbBefore, int32_t defaultPart, bool registerEntityTypeOnEntityCreation,
            impl::Index index, std::shared_ptr<QueryCache> queryCache, std::shared_ptr<MutableNovelty> changeNovelty);

  void assertEntityExists(EID eid, std::optional<Attribute> attribute,
                          std::optional<Attribute> referenceAttribute) const override;
  bool entitiesExist(std::span<const EID> eids) const override { return index_.entitiesExist(eids); }
  QPtr original() const override { return shared_from_this(); }
  // Straight to the current index; reads inside a change do not use the cache.
  QueryResult queryIndex(const IndexQuery& query) const override { return index_.queryIndex(query); }

  std::shared_ptr<const DB> dbBefore() const override { return dbBefore_; }
  int32_t defaultPart() const override { return defaultPart_; }
  MetaMap& meta() const override { return meta_; }
  std::shared_ptr<const MutableDb> mutableDb() const override {
    return std::static_pointer_cast<const MutableDb>(shared_from_this());
  }
  bool registerEntityTypeOnEntityCreation() const override { return registerEntityTypeOnEntityCreation_; }
  // Applies the operations to the index under this change's editor, adds the datoms they changed to
  // the change's novelty and returns them.
  ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const override;

  const impl::Index& index() const { return index_; }
  // The cache without what the change's novelty can have changed. Reads inside a change do not use
  // the cache, so it is invalidated once, when asked for, rather than after every expansion.
  const std::shared_ptr<QueryCache>& queryCache() const;
  // Retires the editor, so nodes made so far are never edited in place again.
  void retireEditor() const { editor_ = Editor(); }
  // After its change ended (or failed) a MutableDb refuses writes with "change closed".
  void close() const { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<const DB> dbBefore_;
  mutable impl::Index index_;
  mutable std::shared_ptr<QueryCache> queryCache_;
  mutable bool cacheStale_ = false;
  std::shared_ptr<MutableNovelty> changeNovelty_;
  mutable Editor editor_;
  mutable MetaMap meta_;
  int32_t defaultPart_;
  bool registerEntityTypeOnEntityCreation_;
  mutable bool closed_ = false;
};

// Forwards every operation to the wrapped Mut.
class MutWrapper : public Mut {
 public:
  explicit MutWrapper(MutPtr wrapped) : wrapped_(std::move(wrapped)) {}

  void assertEntityExists(EID eid, std::optional<Attribute> attribute,
                          std::optional<Attribute> referenceAttribute) const override {
    wrapped_->assertEntityExists(eid, attribute, referenceAttribute);
  }
  bool entitiesExist(std::span<const EID> eids) const override { return wrapped_->entitiesExist(eids); }
  QPtr original() const override { return wrapped_->original(); }
  QueryResult queryIndex(const IndexQuery& query) const override { return wrapped_->queryIndex(query); }
  EID createEntity(DbContext& pipeline, EID entityTypeEid, std::vector<AttrValue> attributes) const override {
    return wrapped_->createEntity(pipeline, entityTypeEid, std::move(attributes));
  }
  Expansion expand(DbContext& pipeline, const InstructionPtr& instruction) const override {
    return wrapped_->expand(pipeline, instruction);
  }
  std::shared_ptr<const DB> dbBefore() const override { return wrapped_->dbBefore(); }
  int32_t defaultPart() const override { return wrapped_->defaultPart(); }
  MetaMap& meta() const override { return wrapped_->meta(); }
  std::shared_ptr<const MutableDb> mutableDb() const override { return wrapped_->mutableDb(); }
  bool registerEntityTypeOnEntityCreation() const override { return wrapped_->registerEntityTypeOnEntityCreation(); }
  ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const override {
    return wrapped_->mutate(pipeline, expansion);
  }

  const MutPtr& wrapped() const { return wrapped_; }

 private:
  MutPtr wrapped_;
};

using NoveltyProcessor = std::function<void(DbContext& pipeline, const Novelty& novelty, TX tx)>;

struct MutableDbFuncs {
  // Runs `process` on the novelty of every successful mutate.
  static MutPtr processingNovelty(const MutPtr& mut, NoveltyProcessor process);
  // Feeds every datom of every applied expansion to `collector`, retractions first.
  static MutPtr collectingNovelty(const MutPtr& mut, std::function<void(const Datom&)> collector);
  // Creates entities in `part`.
  static MutPtr withDefaultPart(const MutPtr& mut, int32_t part);
  // Refuses an expansion that would give a unique value to a second entity: against the index before
  // the expansion, and between the expansion's own operations.
  static MutPtr enforcingUniquenessConstraints(const MutPtr& mut, PartitionList partitions);
};

// The Mut of a pipeline; a read-only or closed pipeline is refused.
MutPtr MutOf(const DbContext& pipeline);

}  // namespace tendrildb
