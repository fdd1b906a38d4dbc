/*
 * Runs a change while recording which of its instructions must be shared, and leaves them in the
 * change's metadata as one transaction. For each instruction, the recording wrapper's expand
 * encodes it and attaches a slot with the shared instruction and its effects; mutate then applies
 * it and passes the slot's content and the shared novelty to a callback, which runs the effects
 * and collects the instruction. After the body, the list is stamped from the workspace clock,
 * which is then ticked. A separate check rejects references from shared entities to local ones.
 */
#include "kernel/rebase/leader_middleware.h"

#include "kernel/durable/durable.h"
#include "kernel/rebase/read_trace.h"
#include "kernel/rebase/rebase_entities.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/db_util.h"

namespace quill::kernel::rebase {
namespace {

using tendrildb::DbContext;
using tendrildb::Expansion;
using tendrildb::InstructionEffect;
using tendrildb::InstructionPtr;
using tendrildb::MutPtr;
using tendrildb::NoveltyPtr;

// Runs f with the context's query API replaced by q, and puts the previous one back afterwards.
template <class F>
decltype(auto) withImpl(DbContext& context, tendrildb::QPtr q, F&& f) {
  // Saved before set() replaces it, and given back by a destructor so that a throwing f can't
  // leave the context on the temporary API. The result of f is computed before the restore.
  auto previous = context.privateValue();
  context.set(std::move(q));
  struct Restore {
    DbContext& context;
    DbContext::Slot previous;
    ~Restore() { context.restore(std::move(previous)); }
  } restore{context, std::move(previous)};
  return f();
}

class InstructionsRecording final : public tendrildb::MutWrapper {
 public:
  InstructionsRecording(MutPtr wrapped, InstructionEncodingContext context, InstructionsCallback callback)
      : MutWrapper(std::move(wrapped)), context_(context), callback_(std::move(callback)) {}

  Expansion expand(DbContext& pipeline, const InstructionPtr& instruction) const override {
    // The expansion reads the database without any wrapper.
    return withImpl(pipeline, pipeline.impl()->original(), [&] { return expandUnwrapped(pipeline, instruction); });
  }

  tendrildb::ExpansionNovelty mutate(DbContext& pipeline, const Expansion& expansion) const override {
    tendrildb::ExpansionNovelty novelty = wrapped()->mutate(pipeline, expansion);
    const auto* slot = dynamic_cast<const SharedInstructionWithEffects*>(expansion.sharedInstruction.get());
    // No slot means expandUnwrapped found the instruction local, so the callback is skipped. With
    // a slot the callback runs even when there is no shared instruction, because the slot may
    // still hold effects that were taken out of the expansion.
    if (slot == nullptr) return novelty;
    std::vector<tendrildb::Datom> shared;
    novelty->forEach([&](const tendrildb::Datom& d) {
      if (IsShared(d.eid)) shared.push_back(d);
    });
    callback_(InstructionsPair{slot->sharedInstruction(), expansion.instruction, slot->sharedEffects(),
                               tendrildb::NoveltyFuncs::toNovelty(shared)});
    return novelty;
  }

 private:
  Expansion expandUnwrapped(DbContext& pipeline, const InstructionPtr& instruction) const {
    const auto data = context_.encoder->encode(pipeline, context_, instruction);
    if (!data) return wrapped()->expand(pipeline, instruction);
    Expansion expansion = data->sharedInstruction
                              ? ReadTraceFuncs::expandInstructionWithReadTracking(pipeline, *wrapped(), instruction)
                              : wrapped()->expand(pipeline, instruction);
    std::vector<InstructionEffect> sharedEffects;
    std::vector<InstructionEffect> localEffects;
    for (auto& effect : expansion.effects) {
      // An effect is shared if this instruction is its origin or if its origin encodes to data,
      // even data without an instruction. For origins [this instruction, a local Add, a shared
      // Add], the first and third effects go to the slot and the second stays in the expansion.
      const bool shared = tendrildb::SameInstruction(effect.origin, instruction) ||
                          context_.encoder->encode(pipeline, context_, effect.origin).has_value();
      (shared ? sharedEffects : localEffects).push_back(std::move(effect));
    }
    expansion.sharedInstruction =
        std::make_shared<const SharedInstructionWithEffects>(data->sharedInstruction, std::move(sharedEffects));
    expansion.effects = std::move(localEffects);
    return expansion;
  }

  InstructionEncodingContext context_;
  InstructionsCallback callback_;
};

}  // namespace

// The novelty is compared by pointer: two pairs with the same datoms in separate novelty objects
// are unequal. QuillHash mixes in the same pointer to agree with this.
bool InstructionsPair::operator==(const InstructionsPair& other) const {
  return sharedInstruction == other.sharedInstruction && tendrildb::SameInstruction(localInstruction, other.localInstruction) &&
         sharedEffects == other.sharedEffects && sharedNovelty == other.sharedNovelty;
}

int32_t QuillHash(const InstructionsPair& pair) {
  const auto novelty = reinterpret_cast<uintptr_t>(pair.sharedNovelty.get());
  uint32_t h = static_cast<uint32_t>(records::ValueHash(pair.sharedInstruction));
  h = 31 * h + static_cast<uint32_t>(records::ValueHash(pair.localInstruction));
  h = 31 * h + static_cast<uint32_t>(records::ValueHash(pair.sharedEffects));
  h = 31 * h + static_cast<uint32_t>(novelty ^ (novelty >> 32));
  return static_cast<int32_t>(h);
}

void QuillText(std::string& out, const InstructionsPair& pair) {
  out += "InstructionsPair(sharedInstruction=";
  out += records::ValueText(pair.sharedInstruction);
  out += ", localInstruction=";
  out += records::ValueText(pair.localInstruction);
  out += ", sharedEffects=";
  out += records::ValueText(pair.sharedEffects);
  out += ", sharedNovelty=";
  if (pair.sharedNovelty) {
    out += records::ValueText(pair.sharedNovelty->toArray());
  } else {
    out += "null";
  }
  out += ")";
}

bool SharedInstructionWithEffects::Equals(const tendrildb::ValueObject& other) const {
  const auto* o = dynamic_cast<const SharedInstructionWithEffects*>(&other);
  return o != nullptr && o->sharedInstruction_ == sharedInstruction_ && o->sharedEffects_ == sharedEffects_;
}

int32_t SharedInstructionWithEffects::Hash() const {
  return static_cast<int32_t>(31u * static_cast<uint32_t>(records::ValueHash(sharedInstruction_)) +
                              static_cast<uint32_t>(records::ValueHash(sharedEffects_)));
}

std::string SharedInstructionWithEffects::Text() const {
  std::string out = "SharedInstructionWithEffects(sharedInstruction=";
  out += records::ValueText(sharedInstruction_);
  out += ", sharedEffects=";
  out += records::ValueText(sharedEffects_);
  return out + ")";
}

const openmap::Key<Shared, tendrildb::ChangeScope>& SharedKey() {
  // Allocated and never deleted, so the key stays usable while other statics are destroyed at
  // exit.
  static const auto* key = new openmap::Key<Shared, tendrildb::ChangeScope>("Shared");
  return *key;
}

const openmap::Key<TransactionResult, tendrildb::ChangeScope>& TransactionResultKey() {
  static const auto* key = new openmap::Key<TransactionResult, tendrildb::ChangeScope>("TransactionResultKey");
  return *key;
}

MutPtr InstructionsRecordingFuncs::instructionsRecording(MutPtr mut, InstructionEncodingContext context,
                                                         InstructionsCallback callback) {
  return std::make_shared<const InstructionsRecording>(std::move(mut), context, std::move(callback));
}

void SafetyNetFuncs::preventRefsFromShared(DbContext& context, const tendrildb::Novelty& novelty, tendrildb::TX) {
  const auto typeAttr = tendrildb::builtin::EntityTypeAttr();
  std::optional<tendrildb::Datom> offending;
  novelty.forEach([&](const tendrildb::Datom& d) {
    // Keeps the first offender only. Retractions and the entity type attribute are exempt, and a
    // local entity may refer to anything. The isRef() test has to come before Int() is read below,
    // because only a ref's value is an entity id.
    if (offending || !d.added || !d.attr.schema().isRef() || d.attr == typeAttr || !IsShared(d.eid)) return;
    if (!IsShared(d.value.Int())) offending = d;
  });
  if (offending) {
    throw util::IllegalStateException("trying to add a local reference to shared partition " +
                                      tendrildb::DBUtilFuncs::displayDatom(context, *offending));
  }
}

void LeaderTransactorMiddleware::initDb(const tendrildb::ChangeScope& scope) const {
  RebaseEntitiesFuncs::registerInternalEntities(scope);
}

void LeaderTransactorMiddleware::performChange(const tendrildb::ChangeScope& scope,
                                               const tendrildb::ChangeBody& next) const {
  scope.meta().set(SharedKey(), Shared{scope, SharedChangeScope(scope)});
  DbContext& context = scope.context();
  const MutPtr mut = tendrildb::MutOf(context);
  const InstructionEncodingContext encodingContext{&encoder_, Durable().Id.attr()};
  std::vector<SharedInstruction> instructions;
  InstructionsCallback record = [&instructions, &scope](const InstructionsPair& pair) {
    // Effects run for each reported pair, but an instruction that changed no shared datom isn't
    // collected, so a change made of such instructions alone yields no transaction.
    for (const auto& effect : pair.sharedEffects) effect.effect(scope.context());
    if (pair.sharedInstruction && !pair.sharedNovelty->isEmpty()) instructions.push_back(*pair.sharedInstruction);
  };
  const MutPtr recording = InstructionsRecordingFuncs::instructionsRecording(mut, encodingContext, record);
  // The recorder sits inside the novelty check. When next(scope) throws, the previous API comes
  // back and the steps below are skipped, so there is no tick and no result.
  withImpl(context, tendrildb::MutableDbFuncs::processingNovelty(recording, &SafetyNetFuncs::preventRefsFromShared),
           [&] { next(scope); });
  // A change with nothing to share leaves the clock alone and sets no TransactionResultKey here,
  // so readers must expect it to be absent.
  if (instructions.empty()) return;
  const auto& clocks = WorkspaceClockEntityType::get();
  // The index is read before the tick: if it reads 7, the transaction carries 7 whatever the tick
  // stores. The recorder is out of the context by now, so the tick itself isn't collected as an
  // instruction.
  const ClientClock clock = clocks.getClientClock();
  const util::UID origin = clock.clientId;
  const int64_t index = clock.index();
  clocks.tick(origin);
  scope.meta().set(TransactionResultKey(),
                   TransactionResult(TransactionApplied{Transaction{util::UID::random(), std::move(instructions), origin, index}}));
}

}  // namespace quill::kernel::rebase
