#pragma once
// The leader middleware: every instruction of a change that has a shared form is recorded, with the
// datoms it wrote in the shared partition and its effects of the shared side; references from shared
// to local data are refused; the recorded instructions of a change become one Transaction stamped
// with the workspace clock, published in the change's meta.

#include "kernel/rebase/instruction_coding.h"
#include "kernel/rebase/shared_instruction.h"
#include "kernel/transactor/middleware.h"
#include "kernel/util/uid.h"
#include "kernel/tendrildb/change.h"
#include "kernel/tendrildb/mutable_db.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quill::kernel::rebase {

// One recorded instruction: its shared form, the instruction as the change issued it, its effects of
// the shared side and the datoms it wrote in the shared partition (compared by identity).
struct InstructionsPair {
  std::optional<SharedInstruction> sharedInstruction;
  tendrildb::InstructionPtr localInstruction;
  std::vector<tendrildb::InstructionEffect> sharedEffects;
  tendrildb::NoveltyPtr sharedNovelty;
  bool operator==(const InstructionsPair& other) const;
};
int32_t QuillHash(const InstructionsPair& pair);
void QuillText(std::string& out, const InstructionsPair& pair);

// What the recording puts in an expansion's shared slot.
class SharedInstructionWithEffects final : public tendrildb::ValueObject {
 public:
  SharedInstructionWithEffects(std::optional<SharedInstruction> sharedInstruction,
                               std::vector<tendrildb::InstructionEffect> sharedEffects)
      : sharedInstruction_(std::move(sharedInstruction)), sharedEffects_(std::move(sharedEffects)) {}
  const std::optional<SharedInstruction>& sharedInstruction() const { return sharedInstruction_; }
  const std::vector<tendrildb::InstructionEffect>& sharedEffects() const { return sharedEffects_; }
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  std::string Text() const override;

 private:
  std::optional<SharedInstruction> sharedInstruction_;
  std::vector<tendrildb::InstructionEffect> sharedEffects_;
};

// A change scope of the shared side over the change's scope; every operation is the wrapped scope's.
class SharedChangeScope {
 public:
  explicit SharedChangeScope(tendrildb::ChangeScope scope) : scope_(std::move(scope)) {}
  const tendrildb::ChangeScope& scope() const { return scope_; }
  tendrildb::DbContext& context() const { return scope_.context(); }
  std::shared_ptr<const tendrildb::DB> dbBefore() const { return scope_.dbBefore(); }
  tendrildb::MetaMap& meta() const { return scope_.meta(); }
  void delete_(const tendrildb::Entity& entity) const { scope_.delete_(entity); }
  void register_(const tendrildb::EntityType& entityType) const { scope_.register_(entityType); }
  void registerMixin(const tendrildb::Mixin& mixin) const { scope_.registerMixin(mixin); }
  template <class T>
  void set(const tendrildb::Entity& entity, const tendrildb::RequiredAttr<T>& attribute, const std::type_identity_t<T>& value) const {
    scope_.set(entity, attribute, value);
  }
  void withDefaultPart(int32_t part, const std::function<void(const tendrildb::ChangeScope&)>& f) const {
    scope_.withDefaultPart(part, f);
  }

 private:
  tendrildb::ChangeScope scope_;
};

// The meta entry under SharedKey: the change's scope and the shared scope over it.
struct Shared {
  tendrildb::ChangeScope scope;
  SharedChangeScope sharedScope;
  bool operator==(const Shared& other) const { return &scope.context() == &other.scope.context(); }
};
inline void QuillText(std::string& out, const Shared&) { out += "Shared"; }
inline int32_t QuillHash(const Shared&) { return 0; }

struct Transaction {
  static constexpr std::string_view kSerialName = "quill.kernel.rebase.Transaction";
  util::UID id;
  std::vector<SharedInstruction> instructions;
  util::UID origin;
  int64_t index;
  bool operator==(const Transaction&) const = default;
};
QUILL_RECORD(Transaction, id, instructions, origin, index)

struct TransactionApplied {
  Transaction tx;
  bool operator==(const TransactionApplied&) const = default;
};
QUILL_RECORD(TransactionApplied, tx)
// Named by the family; nothing builds them.
struct TransactionRejected {
  bool operator==(const TransactionRejected&) const = default;
};
QUILL_RECORD(TransactionRejected)
struct TransactionFailed {
  bool operator==(const TransactionFailed&) const = default;
};
QUILL_RECORD(TransactionFailed)
using TransactionResult = std::variant<TransactionApplied, TransactionRejected, TransactionFailed>;

const openmap::Key<Shared, tendrildb::ChangeScope>& SharedKey();
const openmap::Key<TransactionResult, tendrildb::ChangeScope>& TransactionResultKey();

class LeaderTransactorMiddleware final : public TransactorMiddleware {
 public:
  // The encoder, usually an instruction set's, must outlive the middleware.
  explicit LeaderTransactorMiddleware(const InstructionEncoder& encoder) : encoder_(encoder) {}
  // Registers the rebase entity types.
  void initDb(const tendrildb::ChangeScope& scope) const override;
  void performChange(const tendrildb::ChangeScope& scope, const tendrildb::ChangeBody& next) const override;

 private:
  const InstructionEncoder& encoder_;
};

using InstructionsCallback = std::function<void(const InstructionsPair&)>;

struct InstructionsRecordingFuncs {
  // A view over mut that expands instructions with a shared form through read tracking, keeps their
  // shared effects back and hands each applied one to `callback`.
  static tendrildb::MutPtr instructionsRecording(tendrildb::MutPtr mut, InstructionEncodingContext context,
                                                 InstructionsCallback callback);
};

struct SafetyNetFuncs {
  // Fails with "trying to add a local reference to shared partition <datom>" on the first assertion
  // of a reference (other than the entity's type) from a shared entity to a local one.
  static void preventRefsFromShared(tendrildb::DbContext& context, const tendrildb::Novelty& novelty, tendrildb::TX tx);
};

}  // namespace quill::kernel::rebase
