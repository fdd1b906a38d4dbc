// protoc plugin that writes the agent's message records, codecs, text forms and method table from
// ombrix.proto:
//   ombrix_messages.h / ombrix_messages.cpp: records, EncodedLength, EncodeRaw, MergeFrom, WriteText,
//                                            enums with NameOf, the codec registry
//   ombrix_message_codecs_<k>.cpp:           the registry's decode-and-encode-again operation for
//                                            every kCodecParts-th message, so that its many template
//                                            instances are compiled in several units, not one
//   ombrix_service.h:                        one handler concept per method and the binder of a
//                                            handler class to the service's method dispatch

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ombrix/protocol/method_names.h"

namespace {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

constexpr const char* kNamespace = "ombrix::protocol";

class GenerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Names that cannot be C++ members as they are: keywords and the macros of the standard library.
const std::set<std::string>& CppReserved() {
  static const std::set<std::string> names = {
      "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
      "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit",
      "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
      "mutable", "namespace", "new", "not", "operator", "or", "private", "protected", "public",
      "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template",
      "this", "throw", "true", "try", "typedef", "typename", "union", "unsigned", "using", "virtual",
      "void", "volatile", "while", "xor", "errno", "stdin", "stdout", "stderr", "assert", "EOF"};
  return names;
}

// Field names that the log text form writes as raw identifiers (r#type).
const std::set<std::string>& RawIdentifiers() {
  static const std::set<std::string> names = {
      "as", "break", "const", "continue", "crate", "else", "enum", "extern", "false", "fn", "for",
      "if", "impl", "in", "let", "loop", "match", "mod", "move", "mut", "pub", "ref", "return",
      "static", "struct", "trait", "true", "type", "unsafe", "use", "where", "while", "async",
      "await", "dyn", "abstract", "become", "box", "do", "final", "macro", "override", "priv",
      "typeof", "unsized", "virtual", "yield", "try"};
  return names;
}

std::string MemberName(const std::string& name) { return CppReserved().count(name) ? name + "_" : name; }

std::string TextName(const std::string& name) { return RawIdentifiers().count(name) ? "r#" + name : name; }

// too_large -> TooLarge; names already in upper camel case stay as they are.
std::string UpperCamel(const std::string& name) {
  std::string out;
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

bool IsEmptyWellKnown(const pb::Descriptor* d) { return d->full_name() == "google.protobuf.Empty"; }

// The registry's operations are spread over this many generated units (the build lists them).
constexpr int kCodecParts = 4;
constexpr const char* kReencodeSignature =
    "std::optional<DecodeError> Reencode(std::span<const std::uint8_t> body, std::string& out, std::string* text)";
// The registry's unit names every instance; the codec parts define them.
const std::string kReencodeDeclaration = std::string("namespace codecs {\n\ntemplate <class M>\n") + kReencodeSignature +
                                         ";\n\n}  // namespace codecs\n\n";

class FileGenerator {
 public:
  explicit FileGenerator(const pb::FileDescriptor* file) : file_(file) {}

  std::string Header();
  std::string Source();
  std::string CodecPart(int part);
  std::string Service();
  std::string ServiceTesting();

 private:
  std::string TypeOf(const pb::Descriptor* d) const {
    if (IsEmptyWellKnown(d)) return "::ombrix::protocol::Empty";
    if (d->file() != file_ || d->containing_type() != nullptr) {
      throw GenerationError("unsupported message type " + d->full_name());
    }
    return "::ombrix::protocol::" + d->name();
  }
  std::string EnumTypeOf(const pb::EnumDescriptor* e) const { return "::ombrix::protocol::" + e->name(); }

  std::string ValueType(const FD* f) const {
    switch (f->type()) {
      case FD::TYPE_UINT64: return "std::uint64_t";
      case FD::TYPE_UINT32: return "std::uint32_t";
      case FD::TYPE_INT64: return "std::int64_t";
      case FD::TYPE_INT32: return "std::int32_t";
      case FD::TYPE_ENUM: return "std::int32_t";
      case FD::TYPE_BOOL: return "bool";
      case FD::TYPE_STRING: return "std::string";
      case FD::TYPE_BYTES: return "::ombrix::protocol::Bytes";
      case FD::TYPE_MESSAGE: return TypeOf(f->message_type());
      default: throw GenerationError("unsupported field type of " + f->full_name());
    }
  }

  static bool IsMap(const FD* f) { return f->is_map(); }
  // Whether encoding the message writes a length prefix it takes from the cache.
  static bool HasNestedMessage(const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (f->type() == FD::TYPE_MESSAGE && !f->is_map() && !IsEmptyWellKnown(f->message_type())) return true;
    }
    return false;
  }
  // A string or bytes field outside a map: its encoding may leave a long value out.
  static bool HasDelimitedValue(const pb::Descriptor* d) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if ((f->type() == FD::TYPE_STRING || f->type() == FD::TYPE_BYTES) && !f->is_map()) return true;
    }
    return false;
  }
  static bool InOneof(const FD* f) { return f->real_containing_oneof() != nullptr; }
  static bool IsMessage(const FD* f) { return f->type() == FD::TYPE_MESSAGE; }
  static bool IsOptionalScalar(const FD* f) {
    return !IsMessage(f) && !f->is_repeated() && !InOneof(f) && f->has_presence();
  }

  static int WireTypeOf(const FD* f) {
    switch (f->type()) {
      case FD::TYPE_STRING:
      case FD::TYPE_BYTES:
      case FD::TYPE_MESSAGE: return 2;
      default: return 0;
    }
  }
  static std::uint64_t KeyOf(const FD* f) {
    return (static_cast<std::uint64_t>(f->number()) << 3) | static_cast<std::uint64_t>(WireTypeOf(f));
  }
  static std::size_t VarintLength(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  }

  std::string MemberType(const FD* f) const {
    if (IsMap(f)) {
      const pb::Descriptor* entry = f->message_type();
      if (entry->field(0)->type() != FD::TYPE_STRING || entry->field(1)->type() != FD::TYPE_STRING) {
        throw GenerationError("only maps from string to string are supported: " + f->full_name());
      }
      return "std::unordered_map<std::string, std::string>";
    }
    if (f->is_repeated()) {
      if (!IsMessage(f) && f->type() != FD::TYPE_STRING && f->type() != FD::TYPE_BYTES) {
        throw GenerationError("repeated scalars are not supported: " + f->full_name());
      }
      return "std::vector<" + ValueType(f) + ">";
    }
    if (IsMessage(f) || IsOptionalScalar(f)) return "std::optional<" + ValueType(f) + ">";
    return ValueType(f);
  }

  // The members of a record in text-form order: plain fields as declared, then the oneofs.
  static std::vector<const FD*> PlainFields(const pb::Descriptor* d) {
    std::vector<const FD*> fields;
    for (int i = 0; i < d->field_count(); ++i) {
      if (!InOneof(d->field(i))) fields.push_back(d->field(i));
    }
    return fields;
  }
  static std::vector<const pb::OneofDescriptor*> Oneofs(const pb::Descriptor* d) {
    std::vector<const pb::OneofDescriptor*> oneofs;
    for (int i = 0; i < d->real_oneof_decl_count(); ++i) oneofs.push_back(d->oneof_decl(i));
    return oneofs;
  }
  static std::string CaseName(const FD* f) { return UpperCamel(f->name()); }
  static std::string OneofAlias(const pb::OneofDescriptor* o) { return UpperCamel(o->name()); }
  std::string OneofType(const pb::OneofDescriptor* o) const {
    return TypeOf(o->containing_type()) + "::" + OneofAlias(o);
  }

  std::vector<const pb::Descriptor*> OrderedMessages() const;

  // Encoding order: ascending field numbers. A oneof is written where its set case's number stands:
  // its cases between two plain fields form one item (cases 2 and 4 around a field 3 are two items).
  struct EncodeItem {
    int number;
    const FD* field;                   // a plain field, or nullptr
    const pb::OneofDescriptor* oneof;  // a oneof, or nullptr
    std::vector<int> cases;            // the oneof's cases of this item, by index in the oneof
  };
  static std::vector<EncodeItem> EncodeOrder(const pb::Descriptor* d);

  void EmitStruct(std::string& out, const pb::Descriptor* d) const;
  void EmitLength(std::string& out, const pb::Descriptor* d) const;
  void EmitEncode(std::string& out, const pb::Descriptor* d) const;
  void EmitMerge(std::string& out, const pb::Descriptor* d) const;
  void EmitText(std::string& out, const pb::Descriptor* d) const;

  std::string LengthOfValue(const FD* f, const std::string& v) const;
  std::string WriteValue(const FD* f, const std::string& v, const std::string& indent) const;
  std::string TextOfValue(const FD* f, const std::string& v) const;
  std::string MergeField(const pb::Descriptor* d, const FD* f) const;

  const pb::FileDescriptor* file_;
};

std::vector<const pb::Descriptor*> FileGenerator::OrderedMessages() const {
  std::vector<const pb::Descriptor*> ordered;
  std::map<const pb::Descriptor*, int> state;  // 1 visiting, 2 done
  std::function<void(const pb::Descriptor*)> visit = [&](const pb::Descriptor* d) {
    if (state[d] == 2) return;
    if (state[d] == 1) throw GenerationError("messages that contain themselves are not supported: " + d->full_name());
    state[d] = 1;
    for (int i = 0; i < d->field_count(); ++i) {
      const FD* f = d->field(i);
      if (IsMessage(f) && !IsMap(f) && !IsEmptyWellKnown(f->message_type())) visit(f->message_type());
    }
    state[d] = 2;
    ordered.push_back(d);
  };
  for (int i = 0; i < file_->message_type_count(); ++i) {
    const pb::Descriptor* d = file_->message_type(i);
    for (int j = 0; j < d->nested_type_count(); ++j) {
      if (!d->nested_type(j)->options().map_entry()) {
        throw GenerationError("nested messages are not supported: " + d->nested_type(j)->full_name());
      }
    }
    if (d->enum_type_count() > 0) throw GenerationError("nested enums are not supported: " + d->full_name());
    visit(d);
  }
  return ordered;
}

std::vector<FileGenerator::EncodeItem> FileGenerator::EncodeOrder(const pb::Descriptor* d) {
  std::vector<EncodeItem> atoms;
  for (const FD* f : PlainFields(d)) atoms.push_back({f->number(), f, nullptr, {}});
  for (const auto* o : Oneofs(d)) {
    for (int i = 0; i < o->field_count(); ++i) atoms.push_back({o->field(i)->number(), nullptr, o, {i}});
  }
  std::sort(atoms.begin(), atoms.end(), [](const EncodeItem& a, const EncodeItem& b) { return a.number < b.number; });
  std::vector<EncodeItem> items;
  for (EncodeItem& atom : atoms) {
    if (atom.oneof != nullptr && !items.empty() && items.back().oneof == atom.oneof) {
      items.back().cases.push_back(atom.cases[0]);
    } else {
      items.push_back(std::move(atom));
    }
  }
  return items;
}

void FileGenerator::EmitStruct(std::string& out, const pb::Descriptor* d) const {
  std::set<std::string> nested;
  out += "struct " + d->name() + " {\n";
  for (const auto* o : Oneofs(d)) {
    std::string alias = OneofAlias(o);
    std::string variant = "std::variant<std::monostate";
    for (int i = 0; i < o->field_count(); ++i) {
      const FD* f = o->field(i);
      std::string name = CaseName(f);
      if (name == d->name() || !nested.insert(name).second) {
        throw GenerationError("oneof case name collides: " + f->full_name());
      }
      out += "  struct " + name + " {\n";
      out += "    " + ValueType(f) + " value{};\n";
      out += "    bool operator==(const " + name + "&) const = default;\n";
      out += "  };\n";
      variant += ", " + name;
    }
    if (alias == d->name() || !nested.insert(alias).second) {
      throw GenerationError("oneof name collides: " + o->full_name());
    }
    out += "  using " + alias + " = " + variant + ">;\n";
  }
  if (!Oneofs(d).empty()) out += "\n";
  for (const FD* f : PlainFields(d)) {
    std::string member = MemberName(f->name());
    if (nested.count(member)) throw GenerationError("member collides with a case: " + f->full_name());
    out += "  " + MemberType(f) + " " + member + "{};\n";
  }
  for (const auto* o : Oneofs(d)) out += "  " + OneofAlias(o) + " " + MemberName(o->name()) + ";\n";
  out += "\n  bool operator==(const " + d->name() + "&) const = default;\n";
  out += "};\n\n";
}

std::string FileGenerator::LengthOfValue(const FD* f, const std::string& v) const {
  std::string key_length = std::to_string(VarintLength(KeyOf(f)));
  switch (f->type()) {
    case FD::TYPE_UINT64:
    case FD::TYPE_UINT32:
    case FD::TYPE_BOOL: return key_length + " + wire::VarintLength(" + v + ")";
    case FD::TYPE_INT64: return key_length + " + wire::VarintLength(static_cast<std::uint64_t>(" + v + "))";
    case FD::TYPE_INT32:
    case FD::TYPE_ENUM: return key_length + " + wire::VarintLength(wire::SignExtended(" + v + "))";
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "wire::DelimitedLength(" + key_length + ", " + v + ".size())";
    case FD::TYPE_MESSAGE: {
      if (IsEmptyWellKnown(f->message_type())) return key_length + " + 1";
      return "[&] { std::size_t slot = c.Reserve(); std::size_t len = EncodedLength(" + v +
             ", c); c.Set(slot, len); return wire::DelimitedLength(" + key_length + ", len); }()";
    }
    default: throw GenerationError("unsupported type");
  }
}

std::string FileGenerator::WriteValue(const FD* f, const std::string& v, const std::string& indent) const {
  std::uint64_t key = KeyOf(f);
  std::string out;
  if (key < 0x80) {
    out += indent + "*p++ = " + std::to_string(key) + ";\n";
  } else {
    out += indent + "p = wire::WriteVarint(" + std::to_string(key) + "u, p);\n";
  }
  switch (f->type()) {
    case FD::TYPE_UINT64:
    case FD::TYPE_UINT32: out += indent + "p = wire::WriteVarint(" + v + ", p);\n"; break;
    case FD::TYPE_BOOL: out += indent + "*p++ = " + v + " ? 1 : 0;\n"; break;
    case FD::TYPE_INT64: out += indent + "p = wire::WriteVarint(static_cast<std::uint64_t>(" + v + "), p);\n"; break;
    case FD::TYPE_INT32:
    case FD::TYPE_ENUM: out += indent + "p = wire::WriteVarint(wire::SignExtended(" + v + "), p);\n"; break;
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: out += indent + "p = wire::WriteBytes(" + v + ".data(), " + v + ".size(), p, c);\n"; break;
    case FD::TYPE_MESSAGE:
      if (IsEmptyWellKnown(f->message_type())) {
        out += indent + "*p++ = 0;\n";
      } else {
        out += indent + "p = wire::WriteVarint(c.Next(), p);\n";
        out += indent + "p = EncodeRaw(" + v + ", p, c);\n";
      }
      break;
    default: throw GenerationError("unsupported type");
  }
  return out;
}

std::string PlainPresent(const FD* f, const std::string& v) {
  switch (f->type()) {
    case FD::TYPE_STRING:
    case FD::TYPE_BYTES: return "!" + v + ".empty()";
    case FD::TYPE_BOOL: return v;
    default: return v + " != 0";
  }
}

void FileGenerator::EmitLength(std::string& out, const pb::Descriptor* d) const {
  std::string record = d->field_count() == 0 ? "const " + TypeOf(d) + "&" : "const " + TypeOf(d) + "& m";
  std::string cache = HasNestedMessage(d) ? "wire::LengthCache& c" : "wire::LengthCache&";
  out += "std::size_t EncodedLength(const " + TypeOf(d) + "& m) {\n";
  out += "  wire::LengthCache c;\n  return EncodedLength(m, c);\n}\n\n";
  out += "std::size_t EncodedLength(" + record + ", " + cache + ") {\n";
  out += "  std::size_t n = 0;\n";
  for (const EncodeItem& item : EncodeOrder(d)) {
    if (const FD* f = item.field) {
      std::string m = "m." + MemberName(f->name());
      if (IsMap(f)) {
        out += "  for (const auto& [key, value] : " + m + ") {\n";
        out += "    std::size_t len = wire::StringMapEntryLength(key, value);\n";
        out += "    n += wire::DelimitedLength(" + std::to_string(VarintLength(KeyOf(f))) + ", len);\n";
        out += "  }\n";
      } else if (f->is_repeated()) {
        out += "  for (const auto& e : " + m + ") n += " + LengthOfValue(f, "e") + ";\n";
      } else if (IsMessage(f) || IsOptionalScalar(f)) {
        out += "  if (" + m + ") n += " + LengthOfValue(f, "(*" + m + ")") + ";\n";
      } else {
        out += "  if (" + PlainPresent(f, m) + ") n += " + LengthOfValue(f, m) + ";\n";
      }
    } else {
      const auto* o = item.oneof;
      std::string m = "m." + MemberName(o->name());
      out += "  switch (" + m + ".index()) {\n";
      for (int i : item.cases) {
        const FD* f = o->field(i);
        std::string v = "std::get<" + std::to_string(i + 1) + ">(" + m + ").value";
        out += "    case " + std::to_string(i + 1) + ": n += " + LengthOfValue(f, v) + "; break;\n";
      }
      out += "    default: break;\n  }\n";
    }
  }
  out += "  return n;\n}\n\n";
}

void FileGenerator::EmitEncode(std::string& out, const pb::Descriptor* d) const {
  std::string record = d->field_count() == 0 ? "const " + TypeOf(d) + "&" : "const " + TypeOf(d) + "& m";
  std::string cache = HasNestedMessage(d) || HasDelimitedValue(d) ? "wire::LengthCache& c" : "wire::LengthCache&";
  out += "std::uint8_t* EncodeRaw(const " + TypeOf(d) + "& m, std::uint8_t* p) {\n";
  out += "  wire::LengthCache c;\n  EncodedLength(m, c);\n  return EncodeRaw(m, p, c);\n}\n\n";
  out += "std::uint8_t* EncodeRaw(" + record + ", std::uint8_t* p, " + cache + ") {\n";
  for (const EncodeItem& item : EncodeOrder(d)) {
    if (const FD* f = item.field) {
      std::string m = "m." + MemberName(f->name());
      if (IsMap(f)) {
        out += "  for (const auto& [key, value] : " + m + ") p = wire::WriteStringMapEntry(" +
               std::to_string(KeyOf(f)) + "u, key, value, p);\n";
      } else if (f->is_repeated()) {
        out += "  for (const auto& e : " + m + ") {\n" + WriteValue(f, "e", "    ") + "  }\n";
      } else if (IsMessage(f) || IsOptionalScalar(f)) {
        out += "  if (" + m + ") {\n" + WriteValue(f, "(*" + m + ")", "    ") + "  }\n";
      } else {
        out += "  if (" + PlainPresent(f, m) + ") {\n" + WriteValue(f, m, "    ") + "  }\n";
      }
    } else {
      const auto* o = item.oneof;
      std::string m = "m." + MemberName(o->name());
      out += "  switch (" + m + ".index()) {\n";
      for (int i : item.cases) {
        const FD* f = o->field(i);
        std::string v = "std::get<" + std::to_string(i + 1) + ">(" + m + ").value";
        out += "    case " + std::to_string(i + 1) + ": {\n" + WriteValue(f, v, "      ") + "      break;\n    }\n";
      }
      out += "    default: break;\n  }\n";
    }
  }
  out += "  return p;\n}\n\n";
}

std::string FileGenerator::MergeField(const pb::Descriptor* d, const FD* f) const {
  if (const auto* o = f->real_containing_oneof()) {
    // The same case merges into what it holds; another case is replaced by a fresh default first.
    std::string m = "m." + MemberName(o->name());
    std::string c = TypeOf(d) + "::" + CaseName(f);
    if (IsMessage(f)) {
      return "wire::MergeMessage(r, type, (std::holds_alternative<" + c + ">(" + m + ") ? std::get<" + c + ">(" + m +
             ") : " + m + ".emplace<" + c + ">()).value, budget)";
    }
    return "wire::Merge(r, type, " + m + ".emplace<" + c + ">().value)";
  }
  std::string m = "m." + MemberName(f->name());
  if (IsMap(f)) return "wire::MergeStringMapEntry(r, type, " + m + ", budget)";
  if (f->is_repeated()) {
    return IsMessage(f) ? "wire::MergeMessage(r, type, " + m + ".emplace_back(), budget)"
                        : "wire::Merge(r, type, " + m + ".emplace_back())";
  }
  if (IsMessage(f)) return "wire::MergeMessage(r, type, " + m + " ? *" + m + " : " + m + ".emplace(), budget)";
  if (IsOptionalScalar(f)) return "wire::Merge(r, type, " + m + ".emplace())";
  return "wire::Merge(r, type, " + m + ")";
}

void FileGenerator::EmitMerge(std::string& out, const pb::Descriptor* d) const {
  std::string record = d->field_count() == 0 ? TypeOf(d) + "&" : TypeOf(d) + "& m";
  out += "bool MergeFrom(wire::Reader& r, " + record + ", const std::uint8_t* stop, int budget) {\n";
  out += "  while (r.position() < stop) {\n";
  out += "    std::uint32_t field;\n    WireType type;\n";
  out += "    if (!r.ReadKey(field, type)) return false;\n";
  out += "    switch (field) {\n";
  std::vector<const FD*> by_number;
  for (int i = 0; i < d->field_count(); ++i) by_number.push_back(d->field(i));
  std::sort(by_number.begin(), by_number.end(), [](const FD* a, const FD* b) { return a->number() < b->number(); });
  for (const FD* f : by_number) {
    std::string pushed = f->real_containing_oneof() ? f->real_containing_oneof()->name() : f->name();
    out += "      case " + std::to_string(f->number()) + ":\n";
    out += "        if (!" + MergeField(d, f) + ") return r.Push(" + Quote(d->name()) + ", " + Quote(pushed) + ");\n";
    out += "        break;\n";
  }
  out += "      default:\n        if (!r.SkipField(field, type, budget)) return false;\n";
  out += "    }\n  }\n  return true;\n}\n\n";
}

std::string FileGenerator::TextOfValue(const FD* f, const std::string& v) const {
  switch (f->type()) {
    case FD::TYPE_UINT64:
    case FD::TYPE_UINT32: return "w.Unsigned(" + v + ");";
    case FD::TYPE_INT64:
    case FD::TYPE_INT32: return "w.Signed(" + v + ");";
    case FD::TYPE_BOOL: return "w.Bool(" + v + ");";
    case FD::TYPE_STRING: return "w.Quoted(" + v + ");";
    case FD::TYPE_BYTES: return "w.ByteList(" + v + ");";
    case FD::TYPE_ENUM:
      return "w.EnumValue(" + v + ", NameOf(static_cast<" + EnumTypeOf(f->enum_type()) + ">(" + v + ")));";
    case FD::TYPE_MESSAGE: return "WriteText(w, " + v + ");";
    default: throw GenerationError("unsupported type");
  }
}

void FileGenerator::EmitText(std::string& out, const pb::Descriptor* d) const {
  for (const auto* o : Oneofs(d)) {
    out += "void WriteOneofText(TextWriter& w, const " + OneofType(o) + "& o) {\n";
    out += "  switch (o.index()) {\n";
    out += "    case 0: w.None(); break;\n";
    for (int i = 0; i < o->field_count(); ++i) {
      const FD* f = o->field(i);
      out += "    case " + std::to_string(i + 1) + ":\n";
      out += "      w.BeginTuple(\"Some\");\n";
      out += "      w.BeginTuple(" + Quote(CaseName(f)) + ");\n";
      out += "      " + TextOfValue(f, "std::get<" + std::to_string(i + 1) + ">(o).value") + "\n";
      out += "      w.EndTuple();\n      w.EndTuple();\n      break;\n";
    }
    out += "    default: break;\n  }\n}\n\n";
  }
  std::string record = d->field_count() == 0 ? "const " + TypeOf(d) + "&" : "const " + TypeOf(d) + "& m";
  out += "void WriteText(TextWriter& w, " + record + ") {\n";
  out += "  w.BeginStruct(" + Quote(d->name()) + ");\n";
  for (const FD* f : PlainFields(d)) {
    std::string m = "m." + MemberName(f->name());
    out += "  w.Field(" + Quote(TextName(f->name())) + ");\n";
    if (IsMap(f)) {
      out += "  w.BeginMap();\n";
      out += "  for (const auto& [key, value] : " + m + ") {\n";
      out += "    w.MapKey();\n    w.Quoted(key);\n    w.MapValue();\n    w.Quoted(value);\n  }\n";
      out += "  w.EndMap();\n";
    } else if (f->is_repeated()) {
      out += "  w.BeginList();\n";
      out += "  for (const auto& e : " + m + ") {\n    w.Element();\n    " + TextOfValue(f, "e") + "\n  }\n";
      out += "  w.EndList();\n";
    } else if (IsMessage(f) || IsOptionalScalar(f)) {
      out += "  if (" + m + ") {\n    w.BeginTuple(\"Some\");\n    " + TextOfValue(f, "*" + m) +
             "\n    w.EndTuple();\n  } else {\n    w.None();\n  }\n";
    } else {
      out += "  " + TextOfValue(f, m) + "\n";
    }
  }
  for (const auto* o : Oneofs(d)) {
    out += "  w.Field(" + Quote(TextName(o->name())) + ");\n";
    out += "  WriteOneofText(w, m." + MemberName(o->name()) + ");\n";
  }
  out += "  w.EndStruct();\n}\n\n";
}

std::string FileGenerator::Header() {
  std::string out;
  out += "// Generated from " + file_->name() + " by ombrix_protoc_plugin. Do not edit.\n";
  out += "#pragma once\n\n";
  out += "#include <cstdint>\n#include <optional>\n#include <string>\n#include <string_view>\n";
  out += "#include <unordered_map>\n#include <variant>\n#include <vector>\n\n";
  out += "#include \"ombrix/protocol/codec.h\"\n#include \"ombrix/protocol/wire.h\"\n\n";
  out += std::string("namespace ") + kNamespace + " {\n\n";

  for (int i = 0; i < file_->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file_->enum_type(i);
    out += "enum class " + e->name() + " : std::int32_t {\n";
    for (int j = 0; j < e->value_count(); ++j) {
      out += "  " + MemberName(e->value(j)->name()) + " = " + std::to_string(e->value(j)->number()) + ",\n";
    }
    out += "};\n";
    out += "// The value's name, or nullptr for a number the enum does not name.\n";
    out += "const char* NameOf(" + e->name() + " value);\n";
    out += "template <>\nstruct EnumTraits<" + e->name() + "> {\n";
    out += "  static constexpr std::string_view kName = " + Quote(e->name()) + ";\n};\n\n";
  }

  std::vector<const pb::Descriptor*> messages = OrderedMessages();
  // GCC 12 takes the inactive alternatives of a moved oneof for uninitialised vectors; the implicit
  // copy and move members of the records are defined here, where the false alarm is silenced.
  out += "#if defined(__GNUC__) && !defined(__clang__)\n#pragma GCC diagnostic push\n";
  out += "#pragma GCC diagnostic ignored \"-Wmaybe-uninitialized\"\n#endif\n\n";
  for (const auto* d : messages) EmitStruct(out, d);
  out += "#if defined(__GNUC__) && !defined(__clang__)\n#pragma GCC diagnostic pop\n#endif\n\n";

  for (const auto* d : messages) {
    std::string name = d->name();
    out += "template <>\nstruct MessageTraits<" + name + "> {\n";
    out += "  static constexpr std::string_view kName = " + Quote(name) + ";\n";
    out += "  static constexpr std::string_view kFullName = " + Quote(d->full_name()) + ";\n};\n";
    out += "std::size_t EncodedLength(const " + name + "& m);\n";
    out += "std::size_t EncodedLength(const " + name + "& m, wire::LengthCache& c);\n";
    out += "std::uint8_t* EncodeRaw(const " + name + "& m, std::uint8_t* p);\n";
    out += "std::uint8_t* EncodeRaw(const " + name + "& m, std::uint8_t* p, wire::LengthCache& c);\n";
    out += "bool MergeFrom(wire::Reader& r, " + name + "& m, const std::uint8_t* stop, int budget);\n";
    out += "void WriteText(TextWriter& w, const " + name + "& m);\n";
    for (const auto* o : Oneofs(d)) {
      out += "void WriteOneofText(TextWriter& w, const " + name + "::" + OneofAlias(o) + "& o);\n";
    }
    out += "\n";
  }
  out += std::string("}  // namespace ") + kNamespace + "\n";
  return out;
}

std::string FileGenerator::Source() {
  std::string out;
  out += "// Generated from " + file_->name() + " by ombrix_protoc_plugin. Do not edit.\n";
  out += "#include \"ombrix/protocol/ombrix_messages.h\"\n\n";
  out += "#include <array>\n\n#include \"ombrix/protocol/registry.h\"\n\n";
  out += std::string("namespace ") + kNamespace + " {\n\n";

  for (int i = 0; i < file_->enum_type_count(); ++i) {
    const pb::EnumDescriptor* e = file_->enum_type(i);
    out += "const char* NameOf(" + e->name() + " value) {\n  switch (static_cast<std::int32_t>(value)) {\n";
    for (int j = 0; j < e->value_count(); ++j) {
      out += "    case " + std::to_string(e->value(j)->number()) + ": return " + Quote(e->value(j)->name()) + ";\n";
    }
    out += "    default: return nullptr;\n  }\n}\n\n";
  }

  std::vector<const pb::Descriptor*> messages = OrderedMessages();
  for (const auto* d : messages) {
    EmitLength(out, d);
    EmitEncode(out, d);
    EmitMerge(out, d);
    EmitText(out, d);
  }

  out += kReencodeDeclaration;
  out += "namespace {\n\n";
  out += "const std::array<MessageCodec, " + std::to_string(messages.size() + 1) + "> kCodecs = {{\n";
  out += "    {\"google.protobuf.Empty\", &codecs::Reencode<Empty>},\n";
  std::vector<const pb::Descriptor*> by_name = messages;
  std::sort(by_name.begin(), by_name.end(),
            [](const pb::Descriptor* a, const pb::Descriptor* b) { return a->full_name() < b->full_name(); });
  for (const auto* d : by_name) {
    out += "    {" + Quote(d->full_name()) + ", &codecs::Reencode<" + d->name() + ">},\n";
  }
  out += "}};\n\n}  // namespace\n\n";
  out += "std::span<const MessageCodec> AllMessageCodecs() { return kCodecs; }\n\n";
  out += "const MessageCodec* FindMessageCodec(std::string_view full_name) {\n";
  out += "  for (const auto& codec : kCodecs) {\n    if (codec.full_name == full_name) return &codec;\n  }\n";
  out += "  return nullptr;\n}\n\n";
  out += std::string("}  // namespace ") + kNamespace + "\n";
  return out;
}

std::string FileGenerator::CodecPart(int part) {
  std::string out;
  out += "// Generated from " + file_->name() + " by ombrix_protoc_plugin. Do not edit.\n";
  out += "#include \"ombrix/protocol/codec.h\"\n#include \"ombrix/protocol/ombrix_messages.h\"\n\n";
  out += std::string("namespace ") + kNamespace + "::codecs {\n\n";
  out += "template <class M>\n";
  out += kReencodeSignature;
  out += " {\n";
  out += "  auto decoded = Decode<M>(body);\n";
  out += "  if (!decoded) return decoded.error();\n";
  out += "  AppendEncoded(*decoded, out);\n";
  out += "  if (text != nullptr) *text = TextOf(*decoded);\n";
  out += "  return std::nullopt;\n}\n\n";
  std::vector<std::string> names{"Empty"};
  for (const auto* d : OrderedMessages()) names.push_back(d->name());
  for (std::size_t i = static_cast<std::size_t>(part); i < names.size(); i += kCodecParts) {
    out += "template std::optional<DecodeError> Reencode<" + names[i] +
           ">(std::span<const std::uint8_t>, std::string&, std::string*);\n";
  }
  out += std::string("\n}  // namespace ") + kNamespace + "::codecs\n";
  return out;
}

using ombrix::protocol::SnakeCase;

std::string FileGenerator::Service() {
  std::string out;
  out += "// Generated from " + file_->name() + " by ombrix_protoc_plugin. Do not edit.\n";
  out += "#pragma once\n\n#include <concepts>\n#include <cstddef>\n#include <memory>\n#include <utility>\n\n";
  out += "#include \"ombrix/protocol/handlers.h\"\n#include \"ombrix/protocol/ombrix_messages.h\"\n\n";
  out += std::string("namespace ") + kNamespace + " {\n\n";
  for (int s = 0; s < file_->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file_->service(s);
    std::string binds;
    out += "// The handler operations of " + service->full_name() + ", one concept each: a handler class serves a\n";
    out += "// method when it has the operation with exactly this signature.\n";
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      std::string op = MemberName(SnakeCase(m->name()));  // `delete` is delete_
      std::string in = TypeOf(m->input_type());
      std::string res = TypeOf(m->output_type());
      std::string kind, result, request, adapter;
      if (m->client_streaming() && !m->server_streaming()) {
        kind = "client streaming";
        request = "RequestStream<" + in + ">";
        result = "UnaryResult<" + res + ">";
        adapter = "ClientStreamingMethod<" + in + ", " + res + ">";
      } else if (m->client_streaming()) {
        kind = "bidirectional";
        request = "RequestStream<" + in + ">";
        result = "StreamResult<" + res + ">";
        adapter = "transport::BidiMethod<" + in + ", " + res + ">";
      } else if (m->server_streaming()) {
        kind = "server streaming";
        request = "transport::Request<" + in + ">";
        result = "StreamResult<" + res + ">";
        adapter = "transport::ServerStreamingMethod<" + in + ", " + res + ">";
      } else {
        kind = "unary";
        request = "transport::Request<" + in + ">";
        result = "UnaryResult<" + res + ">";
        adapter = "transport::UnaryMethod<" + in + ", " + res + ">";
      }
      std::string concept_name = "Handles" + m->name();
      out += "\n// " + m->name() + " (" + kind + "): " + result + " " + op + "(" + request + ")\n";
      out += "template <class H>\nconcept " + concept_name + " = requires(H& h, " + request + " request) {\n";
      out += "  { h." + op + "(std::move(request)) } -> std::same_as<" + result + ">;\n};\n";
      binds += "  if constexpr (" + concept_name + "<H> && " + std::to_string(i) + " % Parts == Part) {\n";
      binds += "    server.Bind(" + Quote(m->name()) + ", " + adapter + "{\n";
      binds += "        &ReadMessage<" + in + ">, &EncodePayload<" + res + ">,\n";
      binds += "        [handlers](" + request + " request) {\n";
      binds += "          return InvokeOperation<" + result + ">(handlers, std::move(request), [](H& h, " + request +
               " r) { return h." + op + "(std::move(r)); });\n";
      binds += "        }});\n";
      binds += "    ++bound;\n  }\n";
    }
    out += "\n// Binds every method that `handlers` serves to `server` (an object with a Bind overload per method\n";
    out += "// kind of the file, as ombrix::service::OmbrixGrpcServer has; a client-streaming method binds a\n";
    out += "// ClientStreamingMethod) and returns how many were bound. A method whose operation the\n";
    out += "// handler class lacks stays unbound, so the server answers it as a path of no method.\n";
    out += "//\n// The part Part of Parts binds only the methods whose place in the file is Part modulo Parts, so that\n";
    out += "// the wrappers of a large handler class can be instantiated in several units.\n";
    out += "template <std::size_t Part, std::size_t Parts, class Server, class H>\n";
    out += "  requires(Part < Parts)\n";
    out += "std::size_t Bind" + service->name() + "HandlersPart(Server& server, std::shared_ptr<H> handlers) {\n";
    out += "  std::size_t bound = 0;\n" + binds + "  return bound;\n}\n\n";
    out += "template <class Server, class H>\n";
    out += "std::size_t Bind" + service->name() + "Handlers(Server& server, std::shared_ptr<H> handlers) {\n";
    out += "  return Bind" + service->name() + "HandlersPart<0, 1>(server, std::move(handlers));\n}\n\n";
    out += "inline constexpr std::size_t k" + service->name() + "MethodCount = " + std::to_string(service->method_count()) + ";\n\n";
  }
  out += std::string("}  // namespace ") + kNamespace + "\n";
  return out;
}

std::string FileGenerator::ServiceTesting() {
  std::string out;
  out += "// Generated from " + file_->name() + " by ombrix_protoc_plugin. Do not edit.\n";
  out += "// Test support: a handler class with every operation, each answering UNIMPLEMENTED.\n";
  out += "#pragma once\n\n#include \"ombrix/protocol/ombrix_service.h\"\n\n";
  out += std::string("namespace ") + kNamespace + " {\n\n";
  for (int s = 0; s < file_->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file_->service(s);
    out += "struct Every" + service->name() + "Operation {\n";
    for (int i = 0; i < service->method_count(); ++i) {
      const pb::MethodDescriptor* m = service->method(i);
      std::string in = TypeOf(m->input_type());
      std::string res = TypeOf(m->output_type());
      std::string request = m->client_streaming() ? "RequestStream<" + in + ">" : "transport::Request<" + in + ">";
      std::string result = m->server_streaming() ? "StreamResult<" + res + ">" : "UnaryResult<" + res + ">";
      out += "  " + result + " " + MemberName(SnakeCase(m->name())) + "(" + request + ") {\n";
      out += "    co_return transport::Status(transport::StatusCode::kUnimplemented, " + Quote(m->name()) + ");\n";
      out += "  }\n";
    }
    out += "};\n\n";
  }
  out += std::string("}  // namespace ") + kNamespace + "\n";
  return out;
}

class Generator : public pb::compiler::CodeGenerator {
 public:
  std::uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }

  bool Generate(const pb::FileDescriptor* file, const std::string&, pb::compiler::GeneratorContext* context,
                std::string* error) const override {
    try {
      FileGenerator generator(file);
      Write(context, "ombrix_messages.h", generator.Header());
      Write(context, "ombrix_messages.cpp", generator.Source());
      for (int part = 0; part < kCodecParts; ++part) {
        Write(context, "ombrix_message_codecs_" + std::to_string(part) + ".cpp", generator.CodecPart(part));
      }
      Write(context, "ombrix_service.h", generator.Service());
      Write(context, "ombrix_service_testing.h", generator.ServiceTesting());
      return true;
    } catch (const GenerationError& failure) {
      *error = failure.what();
      return false;
    }
  }

 private:
  static void Write(pb::compiler::GeneratorContext* context, const std::string& name, const std::string& text) {
    std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context->Open(name));
    void* data;
    int size;
    std::size_t written = 0;
    while (written < text.size() && stream->Next(&data, &size)) {
      std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), text.size() - written);
      std::memcpy(data, text.data() + written, n);
      written += n;
      if (n < static_cast<std::size_t>(size)) stream->BackUp(size - static_cast<int>(n));
    }
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  Generator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
