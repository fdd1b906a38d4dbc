#pragma once
// Instruction coders: for each class of local instruction, whether an instruction is on the shared
// side and, if so, its shared record in a SharedInstruction. An instruction set indexes its coders
// by instruction name and by exact instruction class and offers the encoder the leader calls.
//
// Encoding gives one of three outcomes: nothing (the instruction is local), data without a shared
// instruction (on the shared side, nothing of its own to send), or data with a shared instruction.

#include "kernel/rebase/rebase_json.h"
#include "kernel/rebase/shared_instruction.h"
#include "kernel/rebase/shared_records.h"
#include "kernel/tendrildb/instructions.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace tendrildb {
class DbContext;
}

namespace quill::kernel::rebase {

struct InstructionEncodingContext;
using EncodeResult = std::optional<SharedInstructionData>;

// A check of shared state as an instruction; the system names it but never makes one.
class Validate : public tendrildb::Instruction {};

class InstructionEncoder {
 public:
  virtual ~InstructionEncoder() = default;
  virtual EncodeResult encode(tendrildb::DbContext& db, const InstructionEncodingContext& context,
                              const tendrildb::InstructionPtr& instruction) const = 0;
};

struct InstructionEncodingContext {
  const InstructionEncoder* encoder;
  tendrildb::Attribute uidAttribute;
  bool operator==(const InstructionEncodingContext&) const = default;
};
// The encoder by identity.
void QuillText(std::string& out, const InstructionEncodingContext& context);
int32_t QuillHash(const InstructionEncodingContext& context);

// The exact class of an instruction, shown by its qualified name.
struct InstructionClass {
  std::type_index type;
  bool operator==(const InstructionClass&) const = default;
  operator std::type_index() const { return type; }  // NOLINT: a class is keyed by its type
  template <class I>
  static InstructionClass of() {
    return InstructionClass{std::type_index(typeid(I))};
  }
};
void QuillText(std::string& out, const InstructionClass& c);
inline int32_t QuillHash(const InstructionClass& c) { return static_cast<int32_t>(c.type.hash_code()); }

class InstructionCoder {
 public:
  virtual ~InstructionCoder() = default;
  // An instruction of another class is a type error.
  virtual EncodeResult encode(tendrildb::DbContext& db, const InstructionEncodingContext& context,
                              const tendrildb::InstructionPtr& instruction) const = 0;
  virtual InstructionClass instructionClass() const = 0;
  // None for coders of local-only instructions.
  virtual std::optional<std::string> instructionName() const = 0;
};
using CoderPtr = std::shared_ptr<const InstructionCoder>;

// A coder of instruction class I whose shared record is R; R's JSON form is its payload's serializer.
template <class I, class R>
class TypedInstructionCoder : public InstructionCoder {
 public:
  using Record = R;
  EncodeResult encode(tendrildb::DbContext& db, const InstructionEncodingContext& context,
                      const tendrildb::InstructionPtr& instruction) const final {
    const auto* typed = dynamic_cast<const I*>(instruction.get());
    if (typed == nullptr) {
      throw util::TypeErrorException(instruction->toString() + " cannot be cast to " + records::ValueText(instructionClass()));
    }
    return encodeTyped(db, context, *typed);
  }
  InstructionClass instructionClass() const final { return InstructionClass::of<I>(); }
  static OrderedJson serialize(const R& record) { return RebaseJson<R>::write(record); }

 protected:
  virtual EncodeResult encodeTyped(tendrildb::DbContext& db, const InstructionEncodingContext& context,
                                   const I& instruction) const = 0;
};

struct InstructionCodingFuncs {
  // The shared instruction of a record made by a coder; the record is encoded on first need.
  template <class Coder>
  static SharedInstruction sharedInstruction(const Coder& coder, typename Coder::Record record) {
    return SharedInstruction{*coder.instructionName(),
                             openmap::OrderedSerializedValue::fromDeserializedValue(std::move(record), &Coder::serialize)};
  }

  // A map from key to item, each key once; a repeated key fails with "key <key> is not unique".
  template <class Key, class Item, class Map, class KeyOf>
  static Map associateByUnique(const std::vector<Item>& items, KeyOf keyOf) {
    Map out;
    for (const auto& item : items) {
      Key key = keyOf(item);
      if (!out.emplace(key, item).second) {
        throw util::IllegalArgumentException("key " + records::ValueText(key) + " is not unique");
      }
    }
    return out;
  }
};

// Coders: each stateless and shared, except the local coder that holds its class.
class AddCoder final : public TypedInstructionCoder<tendrildb::Add, SharedAdd> {
 public:
  std::optional<std::string> instructionName() const override { return "Add"; }
  static const std::shared_ptr<const AddCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&, const tendrildb::Add&) const override;
};

class CompositeCoder final : public TypedInstructionCoder<tendrildb::AtomicComposite, SharedAtomicComposite> {
 public:
  std::optional<std::string> instructionName() const override { return "Composite"; }
  static const std::shared_ptr<const CompositeCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&,
                           const tendrildb::AtomicComposite&) const override;
};

// Many values asserted at once travel as the composite of their Adds (the values on the shared side).
class AddAllCoder final : public TypedInstructionCoder<tendrildb::AddAll, SharedAtomicComposite> {
 public:
  std::optional<std::string> instructionName() const override { return std::nullopt; }
  static const std::shared_ptr<const AddAllCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&, const tendrildb::AddAll&) const override;
};

class CreateEntityCoder final : public TypedInstructionCoder<tendrildb::CreateEntity, SharedCreateEntity> {
 public:
  std::optional<std::string> instructionName() const override { return "CreateEntity"; }
  static const std::shared_ptr<const CreateEntityCoder>& Instance();

  struct UidAndOthers {
    util::UID uid;
    std::vector<tendrildb::AttrValue> others;
  };
  // The UID of the first pair of `uid` and every pair of another attribute; none without a uid pair.
  static std::optional<UidAndOthers> uidAndOtherAttributes(tendrildb::Attribute uid,
                                                           const std::vector<tendrildb::AttrValue>& attributes);

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&,
                           const tendrildb::CreateEntity&) const override;
};

class RemoveCoder final : public TypedInstructionCoder<tendrildb::Remove, SharedRemove> {
 public:
  std::optional<std::string> instructionName() const override { return "Remove"; }
  static const std::shared_ptr<const RemoveCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&, const tendrildb::Remove&) const override;
};

class RetractAttributeCoder final : public TypedInstructionCoder<tendrildb::RetractAttribute, SharedRetractAttribute> {
 public:
  std::optional<std::string> instructionName() const override { return "RetractAttribute"; }
  static const std::shared_ptr<const RetractAttributeCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&,
                           const tendrildb::RetractAttribute&) const override;
};

class RetractEntityCoder final : public TypedInstructionCoder<tendrildb::RetractEntityInPartition, SharedRetractEntity> {
 public:
  std::optional<std::string> instructionName() const override { return "RetractEntity"; }
  static const std::shared_ptr<const RetractEntityCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&,
                           const tendrildb::RetractEntityInPartition&) const override;
};

class ValidateCoder final : public TypedInstructionCoder<Validate, SharedValidate> {
 public:
  std::optional<std::string> instructionName() const override { return "Validate"; }
  static const std::shared_ptr<const ValidateCoder>& Instance();

 protected:
  EncodeResult encodeTyped(tendrildb::DbContext&, const InstructionEncodingContext&, const Validate&) const override;
};

// An instruction class that is always local to its database: data without a shared instruction.
class LocalInstructionCoder final : public InstructionCoder {
 public:
  explicit LocalInstructionCoder(InstructionClass instructionClass) : class_(instructionClass) {}
  template <class I>
  static CoderPtr of() {
    return std::make_shared<const LocalInstructionCoder>(InstructionClass::of<I>());
  }
  EncodeResult encode(tendrildb::DbContext&, const InstructionEncodingContext&,
                      const tendrildb::InstructionPtr&) const override {
    return SharedInstructionData{};
  }
  InstructionClass instructionClass() const override { return class_; }
  std::optional<std::string> instructionName() const override { return std::nullopt; }

 private:
  InstructionClass class_;
};

class InstructionSet {
 public:
  // Fails with "key <name or class> is not unique"; a repeated name is found before a repeated class.
  explicit InstructionSet(std::vector<CoderPtr> coders);
  // The encoder refers to its set.
  InstructionSet(const InstructionSet&) = delete;
  InstructionSet& operator=(const InstructionSet&) = delete;

  const std::vector<CoderPtr>& coders() const { return coders_; }
  const std::map<std::string, CoderPtr>& byName() const { return byName_; }
  const std::unordered_map<std::type_index, CoderPtr>& byInstruction() const { return byInstruction_; }
  // Encodes an instruction with the coder of its exact class; nothing when there is none.
  const InstructionEncoder& encoder() const { return encoder_; }

  bool operator==(const InstructionSet& other) const { return coders_ == other.coders_; }

 private:
  class Encoder final : public InstructionEncoder {
   public:
    explicit Encoder(const InstructionSet& set) : set_(set) {}
    EncodeResult encode(tendrildb::DbContext& db, const InstructionEncodingContext& context,
                        const tendrildb::InstructionPtr& instruction) const override;

   private:
    const InstructionSet& set_;
  };

  std::vector<CoderPtr> coders_;
  std::map<std::string, CoderPtr> byName_;
  std::unordered_map<std::type_index, CoderPtr> byInstruction_;
  Encoder encoder_{*this};
};

// The daemon's set of ten coders, made on first use.
const InstructionSet& DefaultInstructionSet();

}  // namespace quill::kernel::rebase
