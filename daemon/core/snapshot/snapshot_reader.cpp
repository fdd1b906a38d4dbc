#include "daemon/core/snapshot/snapshot_reader.h"

#include "daemon/core/snapshot/storage_log.h"
#include "kernel/base/errors.h"
#include "kernel/durable/snapshot.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>
#include <vector>

namespace app::daemon::tendril {

using nlohmann::json;
using quill::kernel::Attr;
using quill::kernel::Durable;
using quill::kernel::DurableEntity;
using quill::kernel::EntityRef;
using quill::kernel::EntityTypeRef;
using quill::kernel::Many;
using quill::kernel::One;
using quill::kernel::OneOrMany;
using quill::kernel::Scalar;
using quill::kernel::VersionedValue;
using quill::util::IllegalArgumentException;
using quill::util::UID;

namespace {

// The text of a JSON primitive: a string's content, a number's or literal's JSON text.
std::string primitiveText(const json& v) {
  return v.is_string() ? v.get<std::string>() : v.dump();
}

std::optional<int32_t> parseInt32(std::string_view text) {
  int32_t out = 0;
  const char* end = text.data() + text.size();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return out;
}

VersionedValue refValue(std::string_view uidText) {
  return VersionedValue{EntityRef{UID::fromString(uidText)}, 0};
}

// The element is moved into the value.
VersionedValue toVersionedValue(json&& element, bool isRef) {
  if (isRef) {
    if (element.is_structured())
      throw IllegalArgumentException("A reference must be a uid text, got " + element.dump());
    return refValue(primitiveText(element));
  }
  return VersionedValue{Scalar(std::move(element)), 0};
}

// A declared member of one type's entities; `rank` is its key's place in the key order.
struct Member {
  Attr attr;
  bool isRef = false;
  bool isMany = false;
  uint32_t rank = 0;
};

// The members of one type's entities by their key; undeclared idents are left out.
struct TypeTable {
  std::unordered_map<std::string, Member> members;
  One typeValue;
};

// A value being assembled from the parser's events, as the parsed document would hold it.
class JsonBuilder {
 public:
  void open(bool object) {
    json fresh = object ? json::object() : json::array();
    if (open_.empty()) {
      root_ = std::move(fresh);
      open_.push_back(&root_);
    } else {
      open_.push_back(&place(std::move(fresh)));
    }
  }
  void key(const std::string& k) { key_.assign(k); }
  void add(json&& v) { place(std::move(v)); }
  // True when the outermost container closed.
  bool close() {
    open_.pop_back();
    return open_.empty();
  }
  json take() { return std::move(root_); }

 private:
  // Ancestors are not touched while a child is open, so the pointers to them stay valid.
  json& place(json&& v) {
    json& parent = *open_.back();
    if (parent.is_array()) return parent.emplace_back(std::move(v));
    json& slot = parent[key_];
    slot = std::move(v);
    return slot;
  }
  json root_;
  std::vector<json*> open_;
  std::string key_;
};

}  // namespace

struct SnapshotReading::State {
  struct Entry {
    std::string invalidKey;               // the key when it is not a uid
    std::optional<DurableEntity> entity;  // present when the key is a uid
    std::exception_ptr shapeFailure;      // raised even when the uid is dropped as taken
    std::exception_ptr memberFailure;     // raised only when the entity is kept
    const std::string& key() const { return entity ? entity->uid.id() : invalidKey; }
  };
  struct Section {
    std::exception_ptr failure;
    std::vector<Entry> entries;             // in the order read
    std::vector<std::vector<Entry>> later;  // of the parts read after `entries`, in their order
    size_t size() const {
      size_t n = entries.size();
      for (const auto& part : later) n += part.size();
      return n;
    }
    // Every entry, in the order read.
    std::vector<Entry*> inOrder() {
      std::vector<Entry*> all;
      all.reserve(size());
      for (Entry& e : entries) all.push_back(&e);
      for (auto& part : later)
        for (Entry& e : part) all.push_back(&e);
      return all;
    }
  };
  bool isObject = true;
  std::optional<json> version;
  std::optional<json> schema;
  std::exception_ptr schemaFailure;
  std::map<std::string, Section> sections;  // by type ident
  size_t partsRead = 1;
};

// The parser's event handler. Texts are copied out of the parser's buffer, not taken: taking it
// would make the parser allocate a new one for the next token. Content read before the last "@schema" member
// is read again in a second pass that knows the schema from the start.
class SnapshotSax {
 public:
  SnapshotSax(const StorageKey& key, const json* knownSchema, size_t textBytes)
      : state_(std::make_unique<SnapshotReading::State>()),
        expectedEntities_(textBytes / kLeastEntityBytes),
        typeKey_(quill::kernel::DurableSnapshotFuncs::typeKey()),
        storageKeyAttr_{Durable().StorageKeyAttr.ident(), Durable().StorageKeyAttr.attr().schema().value},
        keyValue_(One{VersionedValue{Scalar::shared(key.toJson()), 0}}),
        schemaFixed_(knownSchema != nullptr) {
    if (knownSchema) takeSchema(json(*knownSchema));
  }

  bool null() { return primitive(json(nullptr)); }
  bool boolean(bool b) { return primitive(json(b)); }
  bool number_integer(json::number_integer_t n) { return primitive(json(n)); }
  bool number_unsigned(json::number_unsigned_t n) { return primitive(json(n)); }
  bool number_float(json::number_float_t n, const std::string&) { return primitive(json(n)); }
  bool binary(json::binary_t&) { return true; }
  bool string(std::string& s);
  bool key(std::string& k);
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  template <class Failure>
  bool parse_error(std::size_t, const std::string&, const Failure& failure) {
    throw failure;
  }

  bool needsSecondPass() const { return contentBeforeSchema_ && !schemaFixed_; }
  // Whether the reading holds the section of `typeIdent` as read from an empty object, in one pass.
  bool holdsEmptySection(const std::string& typeIdent) const {
    if (needsSecondPass() || !schemaUsable()) return false;
    const auto section = state_->sections.find(typeIdent);
    return section != state_->sections.end() && !section->second.failure && section->second.entries.empty();
  }
  // The entities that `parts` read of the section, in their order, as the section's.
  void takeParts(const std::string& typeIdent, const std::vector<std::unique_ptr<SnapshotSax>>& parts) {
    auto& section = state_->sections.at(typeIdent);
    section.entries = std::move(parts.front()->state_->sections.at(typeIdent).entries);
    for (size_t i = 1; i < parts.size(); ++i)
      section.later.push_back(std::move(parts[i]->state_->sections.at(typeIdent).entries));
    state_->partsRead = parts.size();
  }
  const json& schema() const { return *state_->schema; }
  std::unique_ptr<SnapshotReading::State> release() { return std::move(state_); }

 private:
  enum class At : uint8_t { Start, Document, Section, Entity, Many, Build, Skip };
  struct Slot {
    const Member* member;
    std::optional<OneOrMany> value;
    std::exception_ptr failure;
  };

  bool open(bool object);
  bool close();
  bool primitive(json&& v);
  void deliver(json&& v);
  void skip() {
    at_.push_back(At::Skip);
    skipDepth_ = 1;
  }
  void build(bool object) {
    at_.push_back(At::Build);
    builder_.open(object);
  }
  void openDocumentMember(bool object);
  void openEntity(bool object);
  void openMemberValue(bool object);
  void documentValue(json&& v);
  // The entry of the entity under `entityKey_`, with the failure of its key or shape.
  void addEntry(bool valueIsObject);
  void memberValue(json&& v);
  void manyElement(json&& v);
  void finishMany();
  void finishEntity();
  void takeSchema(json&& schema);
  const TypeTable* typeTable(const std::string& typeIdent);
  bool schemaUsable() const { return state_->schema && !state_->schemaFailure; }

  template <class F>
  void inSlot(F&& convert) {
    Slot& slot = slots_[slot_];
    if (slot.failure) return;
    try {
      convert(slot);
    } catch (...) {
      slot.value.reset();
      slot.failure = std::current_exception();
    }
  }

  // A saved entity takes more text than this: its uid and at least one member. Each section reserves
  // room for as many entities as the rest of the text could hold, so that its entries are not moved as
  // they grow (what is reserved and never used is never touched either).
  static constexpr size_t kLeastEntityBytes = 64;

  std::unique_ptr<SnapshotReading::State> state_;
  size_t expectedEntities_;
  size_t entitiesRead_ = 0;
  const Attr typeKey_;
  const Attr storageKeyAttr_;
  const OneOrMany keyValue_;
  const bool schemaFixed_;
  bool contentSeen_ = false;
  bool contentBeforeSchema_ = false;  // content came before the last "@schema"

  std::vector<At> at_{At::Start};
  size_t skipDepth_ = 0;
  JsonBuilder builder_;
  std::string documentKey_;
  std::string entityKey_;

  std::unordered_map<std::string, int32_t> identTable_;
  std::unordered_map<std::string, std::optional<TypeTable>> typeTables_;
  const TypeTable* type_ = nullptr;
  SnapshotReading::State::Section* section_ = nullptr;
  SnapshotReading::State::Entry* entry_ = nullptr;
  std::vector<Slot> slots_;                 // of the open entity, reused
  std::vector<VersionedValue> manyValues_;  // of the open array, reused; the value gets an exact-size copy
  size_t slot_ = 0;
  bool slotDeclared_ = false;
};

bool SnapshotSax::open(bool object) {
  switch (at_.back()) {
    case At::Skip:
      ++skipDepth_;
      break;
    case At::Build:
      builder_.open(object);
      break;
    case At::Start:
      if (object) {
        at_.back() = At::Document;
      } else {
        state_->isObject = false;
        skip();
      }
      break;
    case At::Document:
      openDocumentMember(object);
      break;
    case At::Section:
      openEntity(object);
      break;
    case At::Entity:
      openMemberValue(object);
      break;
    case At::Many:
      if (slots_[slot_].failure) {
        skip();
      } else {
        build(object);
      }
      break;
  }
  return true;
}

bool SnapshotSax::close() {
  switch (at_.back()) {
    case At::Skip:
      if (--skipDepth_ == 0) at_.pop_back();
      break;
    case At::Build:
      if (builder_.close()) {
        at_.pop_back();
        deliver(builder_.take());
      }
      break;
    case At::Entity:
      finishEntity();
      at_.pop_back();
      break;
    case At::Many:
      finishMany();
      at_.pop_back();
      break;
    default:
      at_.pop_back();
      break;
  }
  return true;
}

bool SnapshotSax::primitive(json&& v) {
  switch (at_.back()) {
    case At::Skip:
      break;
    case At::Build:
      builder_.add(std::move(v));
      break;
    case At::Start:
      state_->isObject = false;
      break;
    default:
      deliver(std::move(v));
      break;
  }
  return true;
}

bool SnapshotSax::string(std::string& s) {
  // A reference needs no JSON element: its uid is read from the text.
  const At at = at_.back();
  const Member* member =
      at == At::Many || (at == At::Entity && slotDeclared_) ? slots_[slot_].member : nullptr;
  if (!member || !member->isRef || (at == At::Entity && member->isMany)) return primitive(json(s));
  inSlot([&](Slot& slot) {
    if (at == At::Many) {
      manyValues_.push_back(refValue(s));
    } else {
      slot.value = One{refValue(s)};
    }
  });
  return true;
}

bool SnapshotSax::key(std::string& k) {
  switch (at_.back()) {
    case At::Build:
      builder_.key(k);
      break;
    case At::Document:
      documentKey_.assign(k);
      if (documentKey_ == "@schema") {
        contentBeforeSchema_ = contentBeforeSchema_ || contentSeen_;
      } else if (documentKey_ != "@schemaVersion") {
        contentSeen_ = true;
      }
      break;
    case At::Section:
      entityKey_.assign(k);
      break;
    case At::Entity: {
      const auto found = type_->members.find(k);
      slotDeclared_ = found != type_->members.end();
      if (!slotDeclared_) break;
      // A repeated key starts its value afresh, in the place of the first.
      const Member* member = &found->second;
      const auto same =
          std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.member == member; });
      slot_ = static_cast<size_t>(same - slots_.begin());
      if (same == slots_.end()) {
        slots_.push_back(Slot{member, std::nullopt, nullptr});
      } else {
        *same = Slot{member, std::nullopt, nullptr};
      }
      break;
    }
    default:
      break;
  }
  return true;
}

void SnapshotSax::openDocumentMember(bool object) {
  if (documentKey_ == "@schemaVersion" || (documentKey_ == "@schema" && !schemaFixed_)) return build(object);
  const TypeTable* type = documentKey_ == "@schema" || !schemaUsable() ? nullptr : typeTable(documentKey_);
  if (!type) return skip();
  auto& section = state_->sections[documentKey_];
  section = {};
  if (!object) {
    section.failure = std::make_exception_ptr(
        IllegalArgumentException("The content of " + documentKey_ + " is not an object"));
    return skip();
  }
  type_ = type;
  section_ = &section;
  if (expectedEntities_ > entitiesRead_) section.entries.reserve(expectedEntities_ - entitiesRead_);
  at_.push_back(At::Section);
}

void SnapshotSax::documentValue(json&& v) {
  if (documentKey_ == "@schemaVersion") {
    state_->version = std::move(v);
  } else if (documentKey_ == "@schema") {
    if (!schemaFixed_) takeSchema(std::move(v));
  } else if (schemaUsable() && typeTable(documentKey_)) {
    auto& section = state_->sections[documentKey_];
    section = {};
    section.failure = std::make_exception_ptr(
        IllegalArgumentException("The content of " + documentKey_ + " is not an object"));
  }
}

void SnapshotSax::addEntry(bool valueIsObject) {
  ++entitiesRead_;
  auto& entry = section_->entries.emplace_back();
  try {
    entry.entity.emplace(DurableEntity{UID::fromString(entityKey_), {}});
  } catch (...) {
    entry.invalidKey = entityKey_;
    entry.shapeFailure = std::current_exception();
  }
  if (!entry.shapeFailure && !valueIsObject) {
    entry.shapeFailure =
        std::make_exception_ptr(IllegalArgumentException("Entity " + entityKey_ + " is not an object"));
  }
  entry_ = &entry;
}

void SnapshotSax::openEntity(bool object) {
  addEntry(object);
  if (entry_->shapeFailure) return skip();
  slots_.clear();
  at_.push_back(At::Entity);
}

void SnapshotSax::openMemberValue(bool object) {
  if (!slotDeclared_) return skip();
  Slot& slot = slots_[slot_];
  if (!slot.member->isMany) return build(object);
  if (object) {
    slot.failure = std::make_exception_ptr(
        IllegalArgumentException(slot.member->attr.ident + " of " + entityKey_ + " is not an array"));
    return skip();
  }
  manyValues_.clear();
  at_.push_back(At::Many);
}

void SnapshotSax::deliver(json&& v) {
  switch (at_.back()) {
    case At::Document:
      documentValue(std::move(v));
      break;
    case At::Section:
      addEntry(false);
      break;
    case At::Entity:
      if (slotDeclared_) memberValue(std::move(v));
      break;
    case At::Many:
      manyElement(std::move(v));
      break;
    default:
      break;
  }
}

void SnapshotSax::memberValue(json&& v) {
  Slot& slot = slots_[slot_];
  if (slot.member->isMany) {
    slot.failure = std::make_exception_ptr(
        IllegalArgumentException(slot.member->attr.ident + " of " + entityKey_ + " is not an array"));
    return;
  }
  inSlot([&](Slot& s) { s.value = One{toVersionedValue(std::move(v), s.member->isRef)}; });
}

void SnapshotSax::manyElement(json&& v) {
  inSlot([&](Slot& s) { manyValues_.push_back(toVersionedValue(std::move(v), s.member->isRef)); });
}

void SnapshotSax::finishMany() {
  Slot& slot = slots_[slot_];
  if (slot.failure) return;
  slot.value = Many{std::vector<VersionedValue>(std::make_move_iterator(manyValues_.begin()),
                                                std::make_move_iterator(manyValues_.end()))};
}

void SnapshotSax::finishEntity() {
  const Slot* failed = nullptr;
  for (const Slot& slot : slots_) {
    if (slot.failure && (!failed || slot.member->rank < failed->member->rank)) failed = &slot;
  }
  if (failed) {
    entry_->memberFailure = failed->failure;
    return;
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const Slot& a, const Slot& b) { return a.member->rank < b.member->rank; });
  auto& attrs = entry_->entity->attrs;
  attrs.reserve(2 + slots_.size());
  attrs.put(typeKey_, type_->typeValue);
  attrs.put(storageKeyAttr_, keyValue_);
  for (Slot& slot : slots_) {
    if (slot.value) attrs.put(slot.member->attr, std::move(*slot.value));
  }
}

void SnapshotSax::takeSchema(json&& schema) {
  state_->schema = std::move(schema);
  state_->schemaFailure = nullptr;
  identTable_.clear();
  typeTables_.clear();
  try {
    if (!state_->schema->is_object()) throw IllegalArgumentException("\"@schema\" is not an object");
    for (const auto& [sectionKey, section] : state_->schema->items()) {
      if (!section.is_object())
        throw IllegalArgumentException("Schema section " + sectionKey + " is not an object");
      for (const auto& [name, value] : section.items()) {
        if (value.is_structured())
          throw IllegalArgumentException("Schema member " + sectionKey + "/" + name + " is not a primitive");
        if (auto flags = SnapshotReading::integerOf(value)) identTable_[sectionKey + "/" + name] = *flags;
      }
    }
  } catch (...) {
    state_->schemaFailure = std::current_exception();
  }
}

const TypeTable* SnapshotSax::typeTable(const std::string& typeIdent) {
  auto [it, fresh] = typeTables_.try_emplace(typeIdent);
  if (!fresh) return it->second ? &*it->second : nullptr;
  const auto section = state_->schema->find(typeIdent);
  if (section == state_->schema->end()) return nullptr;
  TypeTable& table = it->second.emplace(TypeTable{{}, One{VersionedValue{EntityTypeRef{typeIdent}, 0}}});
  uint32_t rank = 0;
  for (const auto& [memberKey, declared] : section->items()) {
    std::optional<Attr> attr;
    if (auto own = SnapshotReading::integerOf(declared)) {
      attr = Attr{typeIdent + "/" + memberKey, *own};
    } else if (auto known = identTable_.find(primitiveText(declared)); known != identTable_.end()) {
      attr = Attr{known->first, known->second};
    }
    if (attr) {
      const bool isRef = (attr->schema & tendrildb::Schema::kRef) != 0;
      const bool isMany = (attr->schema & tendrildb::Schema::kMany) != 0;
      table.members.emplace(memberKey, Member{std::move(*attr), isRef, isMany, rank});
    }
    ++rank;
  }
  return &table;
}

std::optional<int32_t> SnapshotReading::integerOf(const json& v) {
  if (!v.is_primitive() || v.is_null()) return std::nullopt;
  return parseInt32(primitiveText(v));
}

namespace {

// The largest object member of the document and where its members may be cut into up to `parts` runs:
// after the commas that end a run of about the text's size over `parts` bytes. Found by following
// strings and nesting only, which the parser then checks as it reads each part. None when the text
// does not open as an object, is cut short, or names a member key with an escape or more than once.
struct SectionCut {
  std::string_view key;  // as written, without its quotes
  size_t begin = 0;      // of the value, at its "{"
  size_t end = 0;        // past its "}"
  std::vector<size_t> commas;
};

// The quote that closes the text opened at `open`: the first one after it that an even run of
// backslashes (none, say) precedes.
std::optional<size_t> closingQuote(std::string_view text, size_t open) {
  for (size_t at = open + 1; at < text.size(); ++at) {
    const void* quote = std::memchr(text.data() + at, '"', text.size() - at);
    if (quote == nullptr) return std::nullopt;
    at = static_cast<size_t>(static_cast<const char*>(quote) - text.data());
    size_t escapes = 0;
    while (text[at - 1 - escapes] == '\\') ++escapes;  // stops at the opening quote at the latest
    if (escapes % 2 == 0) return at;
  }
  return std::nullopt;
}

std::optional<SectionCut> cutLargestSection(std::string_view text, size_t parts) {
  const size_t n = text.size();
  const size_t partBytes = std::max<size_t>(1, n / parts);
  size_t i = text.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos || text[i] != '{') return std::nullopt;
  std::vector<std::string_view> keys;
  std::optional<SectionCut> largest;
  SectionCut current;
  bool currentIsObject = false;
  bool expectKey = false;
  size_t depth = 0;
  for (; i < n; ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::optional<size_t> close = closingQuote(text, i);
      if (!close) return std::nullopt;
      if (depth == 1 && expectKey) {
        const std::string_view key = text.substr(i + 1, *close - i - 1);
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        keys.push_back(key);
        expectKey = false;
      }
      i = *close;
    } else if (c == '{' || c == '[') {
      if (depth == 0) {
        expectKey = true;
      } else if (depth == 1) {
        if (expectKey || keys.empty()) return std::nullopt;
        current = SectionCut{keys.back(), i, 0, {}};
        currentIsObject = c == '{';
      }
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return std::nullopt;
      if (--depth == 0) break;
      if (depth == 1 && currentIsObject) {
        current.end = i + 1;
        if (!largest || current.end - current.begin > largest->end - largest->begin) largest = std::move(current);
        currentIsObject = false;
      }
    } else if (c == ',') {
      if (depth == 1) {
        expectKey = true;
      } else if (depth == 2 && currentIsObject) {
        const size_t from = current.commas.empty() ? current.begin : current.commas.back();
        if (i - from >= partBytes && current.commas.size() + 1 < parts) current.commas.push_back(i);
      }
    }
  }
  if (depth != 0 || !largest || largest->commas.empty()) return std::nullopt;
  if (std::count(keys.begin(), keys.end(), largest->key) != 1) return std::nullopt;
  return largest;
}

// Below this many bytes of text a thread costs more to start than it saves.
constexpr size_t kLeastBytesPerThread = size_t{1} << 20;
constexpr size_t kMostThreads = 4;
constexpr size_t kPartsPerThread = 3;

size_t automaticThreads(size_t textBytes) {
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<size_t>(textBytes / kLeastBytesPerThread, 1, std::min(cores, kMostThreads));
}

// The members of the cut section between its commas; none when one is blank: a part of nothing would
// read as an empty object where the whole text has a stray comma.
std::optional<std::vector<std::string_view>> membersBetweenCommas(std::string_view text, const SectionCut& cut) {
  std::vector<std::string_view> members;
  size_t from = cut.begin + 1;
  for (const size_t comma : cut.commas) {
    members.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  members.push_back(text.substr(from, cut.end - 1 - from));
  const auto blank = [](std::string_view part) { return part.find_first_not_of(" \t\n\r") == std::string_view::npos; };
  if (std::any_of(members.begin(), members.end(), blank)) return std::nullopt;
  return members;
}

// Reads each run of members as the only ones of the section `typeIdent` in a document of its own, on
// up to `threads` threads (the calling one among them) that each take the next part not yet taken;
// false when one of them failed.
bool readEachPart(const std::string& typeIdent, const std::vector<std::string_view>& members,
                  const std::vector<std::unique_ptr<SnapshotSax>>& readers, size_t threads) {
  std::vector<std::exception_ptr> failures(members.size());
  std::atomic<size_t> next{0};
  const auto readParts = [&] {
    for (size_t i = next++; i < members.size(); i = next++) {
      try {
        std::string document;
        document.reserve(members[i].size() + typeIdent.size() + 8);
        document.append("{\"").append(typeIdent).append("\":{").append(members[i]).append("}}");
        json::sax_parse(document.begin(), document.end(), readers[i].get());
      } catch (...) {
        // Not a coroutine, so there is no cancellation to rethrow; the caller's one pass raises this failure.
        failures[i] = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> helpers;
  for (size_t t = 1; t < std::min(threads, members.size()); ++t) {
    try {
      helpers.emplace_back(readParts);
    } catch (const std::system_error&) {  // no more threads to be had: fewer read the parts
      break;
    }
  }
  readParts();
  helpers.clear();  // joins them
  return std::none_of(failures.begin(), failures.end(), [](const std::exception_ptr& f) { return f != nullptr; });
}

// The reading of the text with its largest section read in parts by `threads` threads, after the rest
// of the document, or none when one pass has to read it.
std::optional<SnapshotReading> readInParts(std::string_view text, const StorageKey& key, size_t threads) {
  const std::optional<SectionCut> cut = cutLargestSection(text, threads * kPartsPerThread);
  if (!cut) return std::nullopt;
  const std::optional<std::vector<std::string_view>> members = membersBetweenCommas(text, *cut);
  if (!members) return std::nullopt;
  const std::string typeIdent(cut->key);
  std::string rest;
  rest.reserve(text.size() - (cut->end - cut->begin) + 2);
  rest.append(text.substr(0, cut->begin)).append("{}").append(text.substr(cut->end));
  SnapshotSax whole(key, nullptr, rest.size());
  try {
    json::sax_parse(rest.begin(), rest.end(), &whole);
  } catch (...) {
    // Not a coroutine, so there is no cancellation to rethrow; the one-pass read raises the failure.
    return std::nullopt;
  }
  if (!whole.holdsEmptySection(typeIdent)) return std::nullopt;
  // Each part's reader has tables of its own: had they shared their idents, every entity's copies would
  // count in the same words from each thread.
  std::vector<std::unique_ptr<SnapshotSax>> readers;
  for (const std::string_view part : *members)
    readers.push_back(std::make_unique<SnapshotSax>(key, &whole.schema(), part.size()));
  if (!readEachPart(typeIdent, *members, readers, threads)) return std::nullopt;
  whole.takeParts(typeIdent, readers);
  return SnapshotReading(whole.release());
}

}  // namespace

SnapshotReading SnapshotReading::parse(std::string_view text, const StorageKey& key) {
  return parse(text, key, automaticThreads(text.size()));
}

SnapshotReading SnapshotReading::parse(std::string_view text, const StorageKey& key, size_t threads) {
  if (threads > 1) {
    if (auto read = readInParts(text, key, threads)) return std::move(*read);
  }
  SnapshotSax first(key, nullptr, text.size());
  json::sax_parse(text.begin(), text.end(), &first);
  if (!first.needsSecondPass()) return SnapshotReading(first.release());
  SnapshotSax second(key, &first.schema(), text.size());
  json::sax_parse(text.begin(), text.end(), &second);
  return SnapshotReading(second.release());
}

DurableSnapshot SnapshotReading::takeSnapshot() {
  if (!state_->schema) return DurableSnapshot::empty();
  if (state_->schemaFailure) std::rethrow_exception(state_->schemaFailure);
  size_t total = 0;
  for (const auto& [typeIdent, section] : state_->sections) total += section.size();
  DurableSnapshot snapshot;
  snapshot.entities.reserve(total);
  // The uids of the earlier sections' entities, sorted; views of the snapshot's entities, which the
  // reserved vector never moves.
  std::vector<std::string_view> taken;
  for (auto& [typeIdent, section] : state_->sections) {
    if (section.failure) std::rethrow_exception(section.failure);
    std::vector<State::Entry*> entries = section.inOrder();
    const auto byKey = [](const State::Entry* a, const State::Entry* b) { return a->key() < b->key(); };
    if (!std::is_sorted(entries.begin(), entries.end(), byKey))
      std::stable_sort(entries.begin(), entries.end(), byKey);
    const size_t sectionStart = snapshot.entities.size();
    for (size_t i = 0; i < entries.size(); ++i) {
      // Of a repeated key, the last entity.
      if (i + 1 < entries.size() && entries[i + 1]->key() == entries[i]->key()) continue;
      auto& entry = *entries[i];
      if (entry.shapeFailure) std::rethrow_exception(entry.shapeFailure);
      if (std::binary_search(taken.begin(), taken.end(), std::string_view(entry.key()))) {
        storageLog()->warn("Dropping entity " + entry.key() + " of " + typeIdent +
                           ": its uid was already read");
        continue;
      }
      if (entry.memberFailure) std::rethrow_exception(entry.memberFailure);
      snapshot.entities.push_back(std::move(*entry.entity));
    }
    const size_t before = taken.size();
    for (size_t i = sectionStart; i < snapshot.entities.size(); ++i)
      taken.push_back(snapshot.entities[i].uid.id());
    std::inplace_merge(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(before), taken.end());
  }
  return snapshot;
}

size_t SnapshotReading::partsRead() const {
  return state_->partsRead;
}
bool SnapshotReading::isObject() const {
  return state_->isObject;
}
const json* SnapshotReading::version() const {
  return state_->version ? &*state_->version : nullptr;
}
SnapshotReading::SnapshotReading(std::unique_ptr<State> state) : state_(std::move(state)) {}
SnapshotReading::SnapshotReading(SnapshotReading&&) noexcept = default;
SnapshotReading& SnapshotReading::operator=(SnapshotReading&&) noexcept = default;
SnapshotReading::~SnapshotReading() = default;

}  // namespace app::daemon::tendril
