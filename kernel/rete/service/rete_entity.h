#pragma once
// The announcement of a running rete in the entity database: one ReteEntity per rete, holding the
// handle and the transactor it serves. The transactor attribute is unique, so a second rete of the
// same transactor cannot announce itself where unique attributes are enforced.

#include "kernel/rete/service/rete.h"
#include "kernel/tendrildb/attributes.h"

#include <memory>
#include <string>

namespace quill::kernel::rete {

struct ReteEntity final : tendrildb::Entity {
  explicit ReteEntity(tendrildb::EID e) : id(e) {}
  tendrildb::EID id;
  tendrildb::EID eid() const override { return id; }
  bool operator==(const ReteEntity& other) const { return id == other.id; }
  int32_t Hash() const { return id; }
  // "ReteEntity(eid=<eid>)"
  std::string Text() const override { return "ReteEntity(eid=" + std::to_string(id) + ")"; }
};

// The rete handle as a database value; equal when the handles are.
class ReteValue final : public tendrildb::ValueObject {
 public:
  explicit ReteValue(RetePtr rete) : rete_(std::move(rete)) {}
  const RetePtr& rete() const { return rete_; }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override { return rete_->Hash(); }
  std::string Text() const override { return rete_->Text(); }

 private:
  RetePtr rete_;
};

// A transactor as a database value, by identity. It does not keep the transactor: the transactor
// keeps its databases, so a strong reference from one of them would keep both for ever.
class KernelValue final : public tendrildb::ValueObject {
 public:
  explicit KernelValue(const TransactorPtr& kernel) : kernel_(kernel), identity_(kernel.get()), text_(kernel->Text()) {}
  // Null once the transactor has gone.
  TransactorPtr kernel() const { return kernel_.lock(); }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  std::string Text() const override { return text_; }

 private:
  std::weak_ptr<const Transactor> kernel_;
  const Transactor* identity_;
  std::string text_;
};

class ReteEntityType final : public tendrildb::EntityType {
 public:
  ReteEntityType();
  const tendrildb::RequiredAttr<std::shared_ptr<const ReteValue>>& rete;
  const tendrildb::RequiredAttr<std::shared_ptr<const KernelValue>>& kernel;
  static const ReteEntityType& get();

  // Inside a change: registers the type and creates the entity of a running rete.
  tendrildb::EntityPtr announce(const tendrildb::ChangeScope& scope, const RetePtr& handle,
                                             const TransactorPtr& transactor) const;
};

}  // namespace quill::kernel::rete
