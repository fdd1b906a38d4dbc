/*
 * Defines the entity type that announces a running rete, and the equality of the two values it
 * stores. announce wraps the handle and the transactor in those values and creates the entity
 * inside the caller's change.
 */
#include "kernel/rete/service/rete_entity.h"

#include "kernel/rete/matches/node_id.h"

namespace quill::kernel::rete {

bool ReteValue::Equals(const tendrildb::ValueObject& other) const {
  const auto* o = dynamic_cast<const ReteValue*>(&other);
  // The same handle object is the quick case; otherwise the handles are compared by their parts.
  return o != nullptr && (o->rete_ == rete_ || *o->rete_ == *rete_);
}

bool KernelValue::Equals(const tendrildb::ValueObject& other) const {
  const auto* o = dynamic_cast<const KernelValue*>(&other);
  // Compares the stored addresses without locking the weak reference, so the answer and the hash
  // stay the same after the transactor has gone.
  return o != nullptr && o->identity_ == identity_;
}

int32_t KernelValue::Hash() const { return impl::IdentityHash(identity_); }

ReteEntityType::ReteEntityType()
    : EntityType("quill.kernel.rete.ReteEntity", "quill.kernel.rete", tendrildb::ReifyAs<ReteEntity>()),
      rete(requiredTransient<std::shared_ptr<const ReteValue>>("rete")),
      kernel(requiredTransient<std::shared_ptr<const KernelValue>>("kernel", tendrildb::Indexing::UNIQUE)) {}

const ReteEntityType& ReteEntityType::get() {
  // Created at first use and not destroyed, so references to the type and its attributes hold
  // until the process ends.
  static const auto* type = new ReteEntityType();
  return *type;
}

tendrildb::EntityPtr ReteEntityType::announce(const tendrildb::ChangeScope& scope, const RetePtr& handle,
                                                           const TransactorPtr& transactor) const {
  // The type is registered before an entity of it is created in the same change.
  scope.register_(*this);
  return new_(scope, [&](tendrildb::EntityBuilder::Target& t) {
    t.set(rete, std::make_shared<const ReteValue>(handle));
    t.set(kernel, std::make_shared<const KernelValue>(transactor));
  });
}

}  // namespace quill::kernel::rete
