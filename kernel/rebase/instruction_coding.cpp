/*
 * Turns local database instructions into shared records, or reports that they are local. A set's
 * encoder picks the coder by the exact class of the instruction. Coders for a single entity check
 * its partition, find its UID and put idents in place of numeric attributes, and the record is
 * then wrapped under a coder's name. A composite sends its members back through the encoder in the
 * context, while bulk instructions are split into single ones for one fixed coder.
 */
#include "kernel/rebase/instruction_coding.h"

#include "kernel/tendrildb/create_entities.h"

#include "kernel/durable/durable.h"
#include "kernel/durable/durable_value.h"
#include "kernel/rebase/read_trace.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/db_util.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace quill::kernel::rebase {
namespace {

using tendrildb::Attribute;
using tendrildb::DBUtilFuncs;
using tendrildb::DbContext;
using tendrildb::EID;

// Partitions 0 (schema) and 2 (shared) go on to the coder; every other one is local.
bool onSharedSide(EID eid) {
  const int32_t part = tendrildb::PartitionOf(eid);
  return part == tendrildb::SchemaPart || part == kSharedPart;
}

std::string requireIdent(const tendrildb::Q& q, Attribute attribute) {
  auto ident = DBUtilFuncs::attributeIdent(q, attribute);
  if (!ident) throw util::MissingValueException();
  return std::move(*ident);
}

// Keeps what lies above the low 20 bits of the attribute number: 0x300005 gives 3.
int32_t schemaBits(Attribute attribute) { return attribute.attr >> 20; }

// The UID of an entity as the uid attribute holds it, its text.
util::UID uidOf(const tendrildb::Value& value) {
  const auto* text = value.Get<std::string>();
  if (text == nullptr) throw util::TypeErrorException(value.Text() + " cannot be cast to quill.util.UID");
  return util::UID::fromString(*text);
}

template <class Coder>
SharedInstructionData dataOf(const Coder& coder, typename Coder::Record record) {
  // Needs a coder that has a name, because sharedInstruction dereferences instructionName();
  // results of nameless coders have to go through CompositeCoder.
  return SharedInstructionData{InstructionCodingFuncs::sharedInstruction(coder, std::move(record))};
}

}  // namespace

void QuillText(std::string& out, const InstructionEncodingContext& context) {
  out += "InstructionEncodingContext(encoder=InstructionEncoder@" +
         std::to_string(reinterpret_cast<uintptr_t>(context.encoder)) + ", uidAttribute=" +
         records::RecordText(context.uidAttribute) + ")";
}

int32_t QuillHash(const InstructionEncodingContext& context) {
  const auto bits = reinterpret_cast<uintptr_t>(context.encoder);
  // Folds the upper half of the pointer into the lower one so that both count, and multiplies
  // unsigned so that overflow wraps. It uses the same two fields as the defaulted equality, so
  // equal contexts get equal hashes.
  return static_cast<int32_t>(static_cast<uint32_t>(bits ^ (bits >> 32)) * 31u + static_cast<uint32_t>(context.uidAttribute.attr));
}

void QuillText(std::string& out, const InstructionClass& c) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which is why free and not delete releases it. When
  // it fails the pointer is null, the raw type name is used and free does nothing.
  char* demangled = abi::__cxa_demangle(c.type.name(), nullptr, nullptr, &status);
  out += "class ";
  out += status == 0 && demangled != nullptr ? demangled : c.type.name();
  std::free(demangled);
}

// An entity without a shared id gives empty data before the ident and value are looked up, so it
// never reaches the failure for a missing ident.
EncodeResult AddCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                   const tendrildb::Add& add) const {
  if (!onSharedSide(add.eid)) return std::nullopt;
  const auto q = db.impl();
  const auto uid = DbSerializationFuncs::sharedId(*q, add.eid, context.uidAttribute);
  if (!uid) return SharedInstructionData{};
  std::string ident = requireIdent(*q, add.attribute);
  DurableDbValue value = DbSerializationFuncs::encodeDbValue(*q, context.uidAttribute, add.attribute, add.value);
  return dataOf(*this, SharedAdd{*uid, std::move(ident), schemaBits(add.attribute), std::move(value), add.seed});
}

EncodeResult RetractAttributeCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                                const tendrildb::RetractAttribute& retract) const {
  if (!onSharedSide(retract.eid)) return std::nullopt;
  const auto q = db.impl();
  const auto uid = DbSerializationFuncs::sharedId(*q, retract.eid, context.uidAttribute);
  if (!uid) return SharedInstructionData{};
  return dataOf(*this, SharedRetractAttribute{*uid, requireIdent(*q, retract.attribute), retract.seed});
}

EncodeResult RetractEntityCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                             const tendrildb::RetractEntityInPartition& retract) const {
  if (!onSharedSide(retract.eid)) return std::nullopt;
  // The uid is read from the database, so encoding must happen while the entity still has it;
  // afterwards the result would be empty data and nothing would be sent. InstructionsRecording
  // encodes before it expands or mutates.
  const auto uid = DBUtilFuncs::getOne(db, retract.eid, context.uidAttribute);
  if (!uid) return SharedInstructionData{};
  return dataOf(*this, SharedRetractEntity{uidOf(*uid), retract.seed});
}

std::optional<CreateEntityCoder::UidAndOthers> CreateEntityCoder::uidAndOtherAttributes(
    Attribute uid, const std::vector<tendrildb::AttrValue>& attributes) {
  const auto first = std::find_if(attributes.begin(), attributes.end(), [&](const auto& p) { return p.first == uid; });
  if (first == attributes.end()) return std::nullopt;
  UidAndOthers out{uidOf(first->second), {}};
  for (const auto& p : attributes) {
    // Drops later uid pairs too, not just the first: [uid=A, name=x, uid=B] gives UID A and others
    // [name=x].
    if (p.first != uid) out.others.push_back(p);
  }
  return out;
}

EncodeResult CreateEntityCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                            const tendrildb::CreateEntity& create) const {
  if (!onSharedSide(create.eid)) return std::nullopt;
  // The UID comes from the instruction's own attributes, because an entity still to be created
  // can't be looked up in the database. Without a uid pair the record could not name the entity,
  // so the data holds no instruction.
  auto split = uidAndOtherAttributes(Durable().Id.attr(), create.attributes);
  if (!split) return SharedInstructionData{};
  const auto q = db.impl();
  auto typeIdent = DBUtilFuncs::entityTypeIdent(*q, create.entityTypeEid);
  if (!typeIdent) throw util::MissingValueException();
  std::vector<AttrValue> entries;
  entries.reserve(split->others.size());
  for (const auto& [attribute, value] : split->others) {
    DurableDbValue v = DbSerializationFuncs::encodeDbValue(*q, context.uidAttribute, attribute, value);
    entries.push_back(AttrValue{requireIdent(*q, attribute), schemaBits(attribute), std::move(v)});
  }
  return dataOf(*this, SharedCreateEntity{split->uid, std::move(*typeIdent), std::move(entries), create.seed});
}

EncodeResult CompositeCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                         const tendrildb::AtomicComposite& composite) const {
  std::vector<SharedInstruction> instructions;
  bool any = false;
  for (const auto& member : composite.instructions) {
    auto data = context.encoder->encode(db, context, member);
    // Local members drop out of the shared record. For a local Add, an Add on an entity without a
    // shared id and an Add on one with it, `any` ends true and the list holds one instruction.
    if (!data) continue;
    any = true;
    if (data->sharedInstruction) instructions.push_back(std::move(*data->sharedInstruction));
  }
  // The composite is local only if every member was. Shared-side members with nothing to send
  // still produce a composite, with an empty list; a member with a LocalInstructionCoder, such as
  // MapAttribute, counts this way because that coder returns data.
  if (!any) return std::nullopt;
  return dataOf(*this, SharedAtomicComposite{std::move(instructions), composite.seed});
}

namespace {

// The composite of the members that `member` makes of each item, each encoded by `coder`.
template <class Coder, class Items, class Member>
EncodeResult EncodedAsComposite(DbContext& db, const InstructionEncodingContext& context, const Coder& coder,
                                const Items& items, int64_t seed, Member&& member) {
  std::vector<SharedInstruction> instructions;
  bool any = false;
  for (const auto& item : items) {
    auto data = coder.encode(db, context, member(item));
    if (!data) continue;
    any = true;
    if (data->sharedInstruction) instructions.push_back(std::move(*data->sharedInstruction));
  }
  if (!any) return std::nullopt;
  // Named by CompositeCoder, because the callers' own coders have no name for sharedInstruction to
  // dereference. The result reads as a plain Composite.
  return dataOf(*CompositeCoder::Instance(), SharedAtomicComposite{std::move(instructions), seed});
}

}  // namespace

EncodeResult AddAllCoder::encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                                      const tendrildb::AddAll& all) const {
  return EncodedAsComposite(db, context, *AddCoder::Instance(), all.values, all.seed, [&](const tendrildb::EAV& v) {
    return std::make_shared<const tendrildb::Add>(v.eid, v.attr, v.value, all.seed);
  });
}

namespace {

// Many entities created at once travel as the composite of their CreateEntity instructions.
class CreateEntitiesCoder final : public TypedInstructionCoder<tendrildb::CreateEntities, SharedAtomicComposite> {
 public:
  // Without a name, the set finds this coder by instruction class but leaves it out of byName().
  std::optional<std::string> instructionName() const override { return std::nullopt; }
  static const std::shared_ptr<const CreateEntitiesCoder>& Instance();

 protected:
  EncodeResult encodeTyped(DbContext& db, const InstructionEncodingContext& context,
                           const tendrildb::CreateEntities& all) const override {
    return EncodedAsComposite(db, context, *CreateEntityCoder::Instance(), all.entities, all.seed,
                              [&](const tendrildb::NewEntity& e) {
                                return std::make_shared<const tendrildb::CreateEntity>(e.eid, e.entityTypeEid,
                                                                                       e.attributes, all.seed);
                              });
  }
};

}  // namespace

// Nothing makes Remove or Validate instructions, and their classes have no fields to encode.
EncodeResult RemoveCoder::encodeTyped(DbContext&, const InstructionEncodingContext&, const tendrildb::Remove&) const {
  throw util::UnsupportedOperationException("Remove instructions have no shared form");
}

EncodeResult ValidateCoder::encodeTyped(DbContext&, const InstructionEncodingContext&, const Validate&) const {
  throw util::UnsupportedOperationException("Validate instructions have no shared form");
}

// A function-local static is built once, even when threads race for the first call. Having one
// shared pointer per coder also matters to InstructionSet's equality, which compares the pointers
// and not the classes.
#define QUILL_CODER_INSTANCE(Coder)                                \
  const std::shared_ptr<const Coder>& Coder::Instance() {          \
    static const auto instance = std::make_shared<const Coder>(); \
    return instance;                                               \
  }
QUILL_CODER_INSTANCE(AddCoder)
QUILL_CODER_INSTANCE(AddAllCoder)
QUILL_CODER_INSTANCE(CompositeCoder)
QUILL_CODER_INSTANCE(CreateEntityCoder)
QUILL_CODER_INSTANCE(CreateEntitiesCoder)
QUILL_CODER_INSTANCE(RemoveCoder)
QUILL_CODER_INSTANCE(RetractAttributeCoder)
QUILL_CODER_INSTANCE(RetractEntityCoder)
QUILL_CODER_INSTANCE(ValidateCoder)
#undef QUILL_CODER_INSTANCE

InstructionSet::InstructionSet(std::vector<CoderPtr> coders) : coders_(std::move(coders)) {
  std::vector<CoderPtr> named;
  for (const auto& c : coders_) {
    if (c->instructionName()) named.push_back(c);
  }
  byName_ = InstructionCodingFuncs::associateByUnique<std::string, CoderPtr, std::map<std::string, CoderPtr>>(
      named, [](const CoderPtr& c) { return *c->instructionName(); });
  // Keyed by InstructionClass rather than type_index so that the uniqueness error can print the
  // class name; the key converts to type_index as it enters the map. Nameless coders take part
  // too, so two coders of one class fail here.
  byInstruction_ = InstructionCodingFuncs::associateByUnique<InstructionClass, CoderPtr,
                                                             std::unordered_map<std::type_index, CoderPtr>>(
      coders_, [](const CoderPtr& c) { return c->instructionClass(); });
}

EncodeResult InstructionSet::Encoder::encode(DbContext& db, const InstructionEncodingContext& context,
                                             const tendrildb::InstructionPtr& instruction) const {
  if (!instruction) throw util::IllegalArgumentException("instruction");
  const auto& instr = *instruction;
  // typeid on the dereferenced object gives its dynamic class, and the match is exact: a subclass
  // of Add would not find AddCoder and would count as local.
  const auto coder = set_.byInstruction_.find(std::type_index(typeid(instr)));
  if (coder == set_.byInstruction_.end()) return std::nullopt;
  return coder->second->encode(db, context, instruction);
}

const InstructionSet& DefaultInstructionSet() {
  // Seven of these coders have names and are found through byName() as well; AddAll,
  // CreateEntities and the three local ones are found by class alone. The set can't be copied
  // because its encoder refers to it, so it is built in place and lives until exit.
  static const InstructionSet set({
      AddCoder::Instance(),
      AddAllCoder::Instance(),
      CompositeCoder::Instance(),
      RemoveCoder::Instance(),
      RetractAttributeCoder::Instance(),
      RetractEntityCoder::Instance(),
      LocalInstructionCoder::of<tendrildb::EffectInstruction>(),
      LocalInstructionCoder::of<tendrildb::MapAttribute>(),
      LocalInstructionCoder::of<tendrildb::ReifyEntities>(),
      ValidateCoder::Instance(),
      CreateEntityCoder::Instance(),
      CreateEntitiesCoder::Instance(),
  });
  return set;
}

}  // namespace quill::kernel::rebase
