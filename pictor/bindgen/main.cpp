// bindgen <declaration> <output folder>: writes, from one interface declaration,
//   <ns>.h             the C header of every exported entry point and the C structures,
//   <ns>_types.hpp     the C++ records, enums and errors with their serialized form,
//   <ns>_glue.cpp      the library's entry points, description records, checksums, async stubs,
//   <ns>_client.hpp    the C++ caller binding.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "declaration.hpp"

namespace pictor_bindgen {
namespace {

using Kind = TypeRef::Kind;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// ---- description records and checksums -------------------------------------------------------

class DescriptionWriter {
 public:
  void u8(uint8_t v) { bytes.push_back(v); }
  void str(const std::string& s) {
    u8(static_cast<uint8_t>(s.size() >> 8));
    u8(static_cast<uint8_t>(s.size()));
    bytes.insert(bytes.end(), s.begin(), s.end());
  }
  void type(const TypeRef& t) {
    u8(static_cast<uint8_t>(t.kind));
    if (t.kind == Kind::Named) str(t.name);
    if (t.inner) type(*t.inner);
  }
  void fields(const std::vector<Field>& fs) {
    u8(static_cast<uint8_t>(fs.size()));
    for (auto& f : fs) { str(f.name); type(f.type); }
  }
  std::vector<uint8_t> bytes;
};

std::vector<uint8_t> describe(const Declaration& d, const Operation& op) {
  DescriptionWriter w;
  w.u8('O');
  w.u8(static_cast<uint8_t>(op.kind));
  w.str(d.ns);
  w.str(op.object);
  w.str(op.name);
  w.fields(op.args);
  w.u8(op.result ? 1 : 0);
  if (op.result) w.type(*op.result);
  w.str(op.throws);
  return w.bytes;
}

uint16_t checksum(const std::vector<uint8_t>& bytes) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint8_t b : bytes) { h ^= b; h *= 0x100000001b3ULL; }
  return static_cast<uint16_t>(h ^ (h >> 16) ^ (h >> 32) ^ (h >> 48));
}

struct Item {
  std::string name;
  std::vector<uint8_t> bytes;
};

std::vector<Item> descriptions(const Declaration& d) {
  std::vector<Item> items;
  { DescriptionWriter w; w.u8('N'); w.str(d.ns); items.push_back({"namespace", w.bytes}); }
  for (auto& o : d.objects) {
    DescriptionWriter w; w.u8('B'); w.str(d.ns); w.str(o.name);
    items.push_back({"object_" + lower(o.name), w.bytes});
    for (auto& op : o.operations) items.push_back({lower(o.name) + "_" + op.name, describe(d, op)});
  }
  for (auto& f : d.functions) items.push_back({"function_" + f.name, describe(d, f)});
  for (auto& r : d.records) {
    DescriptionWriter w; w.u8('R'); w.str(d.ns); w.str(r.name); w.fields(r.fields);
    items.push_back({"record_" + lower(r.name), w.bytes});
  }
  for (auto& e : d.enums) {
    DescriptionWriter w; w.u8('E'); w.str(d.ns); w.str(e.name);
    w.u8(static_cast<uint8_t>(e.variants.size()));
    for (auto& v : e.variants) w.str(v);
    items.push_back({"enum_" + lower(e.name), w.bytes});
  }
  for (auto& e : d.errors) {
    DescriptionWriter w; w.u8('X'); w.str(d.ns); w.str(e.name);
    w.u8(static_cast<uint8_t>(e.variants.size()));
    for (auto& v : e.variants) { w.str(v.name); w.fields(v.fields); }
    items.push_back({"error_" + lower(e.name), w.bytes});
  }
  return items;
}

// ---- names and types ---------------------------------------------------------------------------

std::vector<const Operation*> all_operations(const Declaration& d) {
  std::vector<const Operation*> ops;
  for (auto& o : d.objects)
    for (auto& op : o.operations) ops.push_back(&op);
  for (auto& f : d.functions) ops.push_back(&f);
  return ops;
}

std::string symbol(const Declaration& d, const Operation& op) {
  if (op.kind == Operation::Kind::Function) return d.ns + "_" + op.name;
  return d.ns + "_" + lower(op.object) + "_" + op.name;
}

std::string checksum_symbol(const Declaration& d, const Operation& op) {
  if (op.kind == Operation::Kind::Function) return d.ns + "_checksum_" + op.name;
  return d.ns + "_checksum_" + lower(op.object) + "_" + op.name;
}

// Value type in C++; objects appear as `object_form` (the implementation's shared pointer or the
// client's class).
std::string cpp_type(const Declaration& d, const TypeRef& t, const std::string& object_form) {
  switch (t.kind) {
    case Kind::U8: return "uint8_t";
    case Kind::Bool: return "bool";
    case Kind::U32: return "uint32_t";
    case Kind::F64: return "double";
    case Kind::String: return "std::string";
    case Kind::Bytes: return "std::vector<uint8_t>";
    case Kind::Optional: return "std::optional<" + cpp_type(d, *t.inner, object_form) + ">";
    case Kind::Sequence: return "std::vector<" + cpp_type(d, *t.inner, object_form) + ">";
    case Kind::Named:
      if (d.is_object(t.name)) {
        std::string s = object_form;
        return s.replace(s.find('@'), 1, t.name);
      }
      return t.name;
  }
  return "";
}

// How a value travels at the top level of a call.
enum class Top { Handle, Text, Plain, Serialized };

Top top_form(const Declaration& d, const TypeRef& t) {
  if (t.kind == Kind::Named && d.is_object(t.name)) return Top::Handle;
  if (t.kind == Kind::String) return Top::Text;
  if (t.kind == Kind::Bool || t.kind == Kind::U32 || t.kind == Kind::F64 || t.kind == Kind::U8) return Top::Plain;
  return Top::Serialized;
}

std::string c_type(const Declaration& d, const TypeRef& t) {
  switch (top_form(d, t)) {
    case Top::Handle: return "uint64_t";
    case Top::Text:
    case Top::Serialized: return "ByteBuffer";
    case Top::Plain:
      if (t.kind == Kind::Bool) return "int8_t";
      if (t.kind == Kind::U32) return "uint32_t";
      if (t.kind == Kind::U8) return "uint8_t";
      return "double";
  }
  return "";
}

std::string c_result(const Declaration& d, const Operation& op) {
  return op.result ? c_type(d, *op.result) : "void";
}

std::string c_params(const Declaration& d, const Operation& op) {
  std::string out;
  if (op.kind == Operation::Kind::Method) out += "uint64_t self, ";
  for (auto& a : op.args) out += c_type(d, a.type) + " " + a.name + ", ";
  return out + "CallStatus* status";
}

struct AsyncKind {
  const char* name;
  const char* c_type;
};
const AsyncKind kAsyncKinds[] = {{"u8", "uint8_t"},  {"i8", "int8_t"},   {"u16", "uint16_t"}, {"i16", "int16_t"},
                                 {"u32", "uint32_t"}, {"i32", "int32_t"}, {"u64", "uint64_t"}, {"i64", "int64_t"},
                                 {"f32", "float"},    {"f64", "double"},  {"buffer", "ByteBuffer"}, {"void", "void"}};

// ---- C header ---------------------------------------------------------------------------------

std::string c_header(const Declaration& d) {
  std::ostringstream o;
  std::string guard = upper(d.ns) + "_H";
  o << "/* Generated by pictor bindgen from the interface declaration; do not edit. */\n"
    << "#ifndef " << guard << "\n#define " << guard << "\n\n#include <stdint.h>\n\n"
    << "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n"
    << "typedef struct ByteBuffer { uint64_t capacity; uint64_t length; uint8_t* data; } ByteBuffer;\n"
    << "typedef struct ByteView { int32_t length; const uint8_t* data; } ByteView;\n"
    << "typedef struct CallStatus { int8_t code; ByteBuffer error_buf; } CallStatus;\n"
    << "typedef void (*" << d.ns << "_async_wake)(uint64_t data, int8_t poll_state);\n\n"
    << "uint32_t " << d.ns << "_contract_version(void);\n";
  for (auto* op : all_operations(d)) o << "uint16_t " << checksum_symbol(d, *op) << "(void);\n";
  o << "\n";
  for (auto& obj : d.objects) {
    std::string base = d.ns + "_" + lower(obj.name);
    o << "uint64_t " << base << "_clone(uint64_t handle, CallStatus* status);\n"
      << "void " << base << "_free(uint64_t handle, CallStatus* status);\n";
  }
  for (auto* op : all_operations(d)) o << c_result(d, *op) << " " << symbol(d, *op) << "(" << c_params(d, *op) << ");\n";
  o << "\nByteBuffer " << d.ns << "_buffer_allocate(uint64_t size, CallStatus* status);\n"
    << "ByteBuffer " << d.ns << "_buffer_from_bytes(ByteView bytes, CallStatus* status);\n"
    << "void " << d.ns << "_buffer_free(ByteBuffer buffer, CallStatus* status);\n"
    << "ByteBuffer " << d.ns << "_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status);\n\n";
  for (auto& k : kAsyncKinds) {
    std::string base = d.ns + "_async_";
    o << "void " << base << "poll_" << k.name << "(uint64_t handle, " << d.ns << "_async_wake wake, uint64_t data);\n"
      << "void " << base << "cancel_" << k.name << "(uint64_t handle);\n"
      << k.c_type << " " << base << "complete_" << k.name << "(uint64_t handle, CallStatus* status);\n"
      << "void " << base << "free_" << k.name << "(uint64_t handle);\n";
  }
  o << "\n";
  for (auto& item : descriptions(d))
    o << "extern const uint8_t " << d.ns << "_description_" << item.name << "[" << item.bytes.size() << "];\n";
  o << "\n#ifdef __cplusplus\n}\n#endif\n\n#endif\n";
  return o.str();
}

// ---- C++ value types ---------------------------------------------------------------------------

std::string lift_expr(const Declaration& d, const TypeRef& t) {
  if (t.kind == Kind::Named && d.is_enum(t.name)) return "";
  return "";
}

std::string types_header(const Declaration& d) {
  std::ostringstream o;
  o << "// Generated by pictor bindgen from the interface declaration; do not edit.\n#pragma once\n\n"
    << "#include <cstdint>\n#include <exception>\n#include <optional>\n#include <string>\n#include <variant>\n"
    << "#include <vector>\n\n#include \"pictor/ffi/wire.hpp\"\n\nnamespace " << d.ns << " {\n\n"
    << "using pictor_ffi::WireReader;\nusing pictor_ffi::WireWriter;\n\n";
  for (auto& e : d.enums) {
    o << "enum class " << e.name << " : int32_t {";
    for (size_t i = 0; i < e.variants.size(); ++i) o << (i ? ", " : " ") << e.variants[i] << " = " << i + 1;
    o << " };\n";
  }
  o << "\n";
  auto fields = [&](const std::vector<Field>& fs, const std::string& indent) {
    for (auto& f : fs) o << indent << cpp_type(d, f.type, "@") << " " << f.name << "{};\n";
  };
  for (auto& r : d.records) {
    o << "struct " << r.name << " {\n";
    fields(r.fields, "  ");
    o << "  bool operator==(const " << r.name << "&) const = default;\n};\n\n";
  }
  for (auto& e : d.errors) {
    o << "struct " << e.name << " : std::exception {\n";
    std::string alts;
    for (auto& v : e.variants) {
      o << "  struct " << v.name << " {\n";
      fields(v.fields, "    ");
      o << "    bool operator==(const " << v.name << "&) const = default;\n  };\n";
      alts += (alts.empty() ? "" : ", ") + v.name;
    }
    o << "  using Variant = std::variant<" << alts << ">;\n  Variant value;\n\n"
      << "  template <class V> " << e.name << "(V v) : value(std::move(v)) {}\n"
      << "  const char* what() const noexcept override { return \"" << e.name << "\"; }\n"
      << "  template <class V> const V* get_if() const { return std::get_if<V>(&value); }\n"
      << "  bool operator==(const " << e.name << "& other) const { return value == other.value; }\n};\n\n";
  }
  // Serialized form: primitives first, so that the templates below see them by ordinary lookup.
  o << "inline void lower(WireWriter& w, uint8_t v) { w.u8(v); }\n"
    << "inline void lower(WireWriter& w, bool v) { w.boolean(v); }\n"
    << "inline void lower(WireWriter& w, uint32_t v) { w.u32(v); }\n"
    << "inline void lower(WireWriter& w, double v) { w.f64(v); }\n"
    << "inline void lower(WireWriter& w, const std::string& v) { w.text(v); }\n"
    << "inline void lower(WireWriter& w, const std::vector<uint8_t>& v) { w.bytes(v); }\n"
    << "inline void lift(WireReader& r, uint8_t& v) { v = r.u8(); }\n"
    << "inline void lift(WireReader& r, bool& v) { v = r.boolean(); }\n"
    << "inline void lift(WireReader& r, uint32_t& v) { v = r.u32(); }\n"
    << "inline void lift(WireReader& r, double& v) { v = r.f64(); }\n"
    << "inline void lift(WireReader& r, std::string& v) { v = r.text(); }\n"
    << "inline void lift(WireReader& r, std::vector<uint8_t>& v) { v = r.bytes(); }\n";
  for (auto& e : d.enums) o << "inline void lower(WireWriter& w, " << e.name << " v);\ninline void lift(WireReader& r, " << e.name << "& v);\n";
  for (auto& r : d.records) o << "inline void lower(WireWriter& w, const " << r.name << "& v);\ninline void lift(WireReader& r, " << r.name << "& v);\n";
  o << "template <class T> void lower(WireWriter& w, const std::optional<T>& v) {\n"
    << "  w.option_tag(v.has_value());\n  if (v) lower(w, *v);\n}\n"
    << "template <class T> void lift(WireReader& r, std::optional<T>& v) {\n"
    << "  v.reset();\n  if (r.option_tag()) { T inner{}; lift(r, inner); v = std::move(inner); }\n}\n"
    << "template <class T> void lower(WireWriter& w, const std::vector<T>& v) {\n"
    << "  w.count(v.size());\n  for (auto& e : v) lower(w, e);\n}\n"
    << "template <class T> void lift(WireReader& r, std::vector<T>& v) {\n"
    << "  size_t n = r.count();\n  v.clear();\n  v.reserve(n < r.remaining() ? n : r.remaining());\n"
    << "  for (size_t i = 0; i < n; ++i) { T e{}; lift(r, e); v.push_back(std::move(e)); }\n}\n\n";
  for (auto& e : d.enums) {
    o << "inline void lower(WireWriter& w, " << e.name << " v) { w.enum_number(static_cast<int32_t>(v)); }\n"
      << "inline void lift(WireReader& r, " << e.name << "& v) { v = static_cast<" << e.name << ">(r.enum_number(\""
      << e.name << "\", " << e.variants.size() << ")); }\n";
  }
  for (auto& r : d.records) {
    o << "inline void lower(WireWriter& w, const " << r.name << "& v) {\n";
    for (auto& f : r.fields) o << "  lower(w, v." << f.name << ");\n";
    o << "}\ninline void lift(WireReader& r, " << r.name << "& v) {\n";
    for (auto& f : r.fields) o << "  lift(r, v." << f.name << ");\n";
    o << "}\n";
  }
  for (auto& e : d.errors) {
    o << "inline void lower(WireWriter& w, const " << e.name << "& e) {\n  w.enum_number(static_cast<int32_t>(e.value.index()) + 1);\n";
    for (size_t i = 0; i < e.variants.size(); ++i) {
      o << "  if (auto* v = std::get_if<" << i << ">(&e.value)) {\n";
      for (auto& f : e.variants[i].fields) o << "    lower(w, v->" << f.name << ");\n";
      o << "  }\n";
    }
    o << "}\ninline " << e.name << " lift_" << lower(e.name) << "(WireReader& r) {\n"
      << "  switch (r.enum_number(\"" << e.name << "\", " << e.variants.size() << ")) {\n";
    for (size_t i = 0; i < e.variants.size(); ++i) {
      auto& v = e.variants[i];
      o << "    case " << i + 1 << ": {\n      " << e.name << "::" << v.name << " v;\n";
      for (auto& f : v.fields) o << "      lift(r, v." << f.name << ");\n";
      o << "      return " << e.name << "(std::move(v));\n    }\n";
    }
    o << "  }\n  throw pictor_ffi::LiftError(\"unreachable\");\n}\n";
    o << "inline std::string to_string(const " << e.name << "& e) {\n";
    for (size_t i = 0; i < e.variants.size(); ++i) {
      auto& v = e.variants[i];
      o << "  if (auto* v = std::get_if<" << i << ">(&e.value)) {\n    std::string s = \"" << v.name << "(\";\n";
      for (size_t k = 0; k < v.fields.size(); ++k) {
        auto& f = v.fields[k];
        o << "    s += \"" << (k ? ", " : "") << f.name << "=\";\n";
        if (f.type.kind == Kind::String) o << "    s += v->" << f.name << ";\n";
        else o << "    s += std::to_string(v->" << f.name << ");\n";
      }
      o << "    (void)v;\n    return s + \")\";\n  }\n";
    }
    o << "  return \"" << e.name << "\";\n}\n";
  }
  o << "\n// A whole serialized value: nothing may be left over.\n"
    << "template <class T> T lift_value(const uint8_t* data, size_t size) {\n"
    << "  WireReader r(data, size);\n  T v{};\n  lift(r, v);\n  r.finish();\n  return v;\n}\n"
    << "template <class T> std::vector<uint8_t> lower_value(const T& v) {\n"
    << "  WireWriter w;\n  lower(w, v);\n  return std::move(w.data());\n}\n\n}  // namespace " << d.ns << "\n";
  (void)lift_expr;
  return o.str();
}

// ---- library glue -------------------------------------------------------------------------------

std::string glue(const Declaration& d) {
  std::ostringstream o;
  const std::string impl = d.impl_namespace;
  o << "// Generated by pictor bindgen from the interface declaration; do not edit.\n"
    << "#include <span>\n\n#include \"" << d.ns << ".h\"\n#include \"" << d.ns << "_types.hpp\"\n"
    << "#include \"pictor/ffi/runtime.hpp\"\n#include \"" << d.impl_header << "\"\n\n"
    << "#define EXPORTED extern \"C\" __attribute__((visibility(\"default\")))\n\n"
    << "using namespace " << d.ns << ";\n\nnamespace {\n\n"
    << "template <class R, bool Throws, class F>\nR guard(CallStatus* status, F&& body) {\n"
    << "  try {\n    return body();\n  }";
  // Serializing the error allocates: should that fail, the call fails with the allocation's fault
  // instead of letting it escape the C entry.
  for (auto& e : d.errors)
    o << " catch (const " << e.name << "& e) {\n    try {\n"
      << "      if (Throws) pictor_ffi::fail_with_value(status, lower_value(e));\n"
      << "      else pictor_ffi::fail_with_message(status, \"undeclared " << e.name << " raised\");\n"
      << "    } catch (...) {\n      pictor_ffi::fail_with_current(status);\n    }\n  }";
  o << " catch (...) {\n    pictor_ffi::fail_with_current(status);\n  }\n"
    << "  if constexpr (!std::is_void_v<R>) return R{};\n}\n\n"
    << "template <class T> T lift_argument(const char* name, pictor_ffi::OwnedBuffer& buffer) {\n"
    << "  try {\n    return lift_value<T>(buffer.data(), buffer.size());\n"
    << "  } catch (const pictor_ffi::LiftError& e) {\n"
    << "    throw pictor_ffi::InternalFault(std::string(\"Failed to convert arg '\") + name + \"':\\n\" + e.what());\n  }\n}\n\n"
    << "// A bytes argument is handed over where it lies, in the buffer that the call owns until it returns.\n"
    << "[[maybe_unused]] std::span<uint8_t> lift_bytes_argument(const char* name, pictor_ffi::OwnedBuffer& buffer) {\n"
    << "  try {\n    WireReader r(buffer.data(), buffer.size());\n    size_t n = r.count();\n"
    << "    size_t at = buffer.size() - r.remaining();\n    r.skip(n);\n    r.finish();\n"
    << "    return {buffer.mutable_data() + at, n};\n"
    << "  } catch (const pictor_ffi::LiftError& e) {\n"
    << "    throw pictor_ffi::InternalFault(std::string(\"Failed to convert arg '\") + name + \"':\\n\" + e.what());\n  }\n}\n\n"
    << "}  // namespace\n\n";
  // Description records and checksums.
  auto items = descriptions(d);
  for (auto& item : items) {
    o << "EXPORTED const uint8_t " << d.ns << "_description_" << item.name << "[" << item.bytes.size() << "] = {";
    for (size_t i = 0; i < item.bytes.size(); ++i) o << (i % 16 ? " " : "\n  ") << unsigned(item.bytes[i]) << ",";
    o << "\n};\n";
  }
  o << "\nEXPORTED uint32_t " << d.ns << "_contract_version(void) { return " << d.contract << "; }\n";
  for (auto* op : all_operations(d))
    o << "EXPORTED uint16_t " << checksum_symbol(d, *op) << "(void) { return " << checksum(describe(d, *op)) << "; }\n";
  o << "\n";
  // Objects: clone and free.
  for (auto& obj : d.objects) {
    std::string base = d.ns + "_" + lower(obj.name);
    std::string type = impl + "::" + obj.name;
    o << "EXPORTED uint64_t " << base << "_clone(uint64_t handle, CallStatus* status) {\n"
      << "  return guard<uint64_t, false>(status, [&] { return pictor_ffi::clone_handle<" << type << ">(handle); });\n}\n"
      << "EXPORTED void " << base << "_free(uint64_t handle, CallStatus* status) {\n"
      << "  guard<void, false>(status, [&] { pictor_ffi::release_handle<" << type << ">(handle); });\n}\n";
  }
  // Operations.
  for (auto* op : all_operations(d)) {
    std::string ret = c_result(d, *op);
    o << "EXPORTED " << ret << " " << symbol(d, *op) << "(" << c_params(d, *op) << ") {\n"
      << "  return guard<" << ret << ", " << (op->throws.empty() ? "false" : "true") << ">(status, [&]() -> " << ret << " {\n";
    if (op->kind == Operation::Kind::Method)
      o << "    pictor_ffi::Receiver<" << impl << "::" << op->object << "> receiver(self);\n";
    for (auto& a : op->args)
      if (c_type(d, a.type) == "ByteBuffer") o << "    pictor_ffi::OwnedBuffer " << a.name << "_buffer(" << a.name << ");\n";
    if (op->kind == Operation::Kind::Method) o << "    receiver.check();\n";
    for (auto& a : op->args)
      if (c_type(d, a.type) == "ByteBuffer") o << "    " << a.name << "_buffer.check();\n";
    std::string call_args;
    for (auto& a : op->args) {
      std::string value = a.name + "_value";
      switch (top_form(d, a.type)) {
        case Top::Text: o << "    std::string " << value << " = " << a.name << "_buffer.take_text();\n"; break;
        case Top::Serialized:
          if (a.type.kind == Kind::Bytes)
            o << "    auto " << value << " = lift_bytes_argument(\"" << a.name << "\", " << a.name << "_buffer);\n";
          else
            o << "    auto " << value << " = lift_argument<" << cpp_type(d, a.type, "@") << ">(\"" << a.name << "\", "
              << a.name << "_buffer);\n";
          break;
        case Top::Plain:
          o << "    auto " << value << " = " << (a.type.kind == Kind::Bool ? a.name + " != 0" : a.name) << ";\n";
          break;
        case Top::Handle: o << "    auto " << value << " = pictor_ffi::object_of<" << impl << "::" << a.type.name << ">(" << a.name << ");\n"; break;
      }
      call_args += (call_args.empty() ? "" : ", ") + std::string("std::move(") + value + ")";
    }
    std::string call;
    if (op->kind == Operation::Kind::Constructor) call = impl + "::" + op->object + "::create(" + call_args + ")";
    else if (op->kind == Operation::Kind::Method) call = "receiver->" + op->name + "(" + call_args + ")";
    else call = impl + "::" + op->name + "(" + call_args + ")";
    if (!op->result) {
      o << "    " << call << ";\n";
    } else {
      o << "    auto result = " << call << ";\n";
      switch (top_form(d, *op->result)) {
        case Top::Handle: o << "    return pictor_ffi::new_handle(std::move(result));\n"; break;
        case Top::Text: o << "    return pictor_ffi::buffer_of_text(std::move(result));\n"; break;
        case Top::Plain:
          o << (op->result->kind == Kind::Bool ? "    return result ? 1 : 0;\n" : "    return result;\n");
          break;
        case Top::Serialized: o << "    return pictor_ffi::buffer_of_bytes(lower_value(result));\n"; break;
      }
    }
    o << "  });\n}\n\n";
  }
  // Buffers.
  o << "EXPORTED ByteBuffer " << d.ns << "_buffer_allocate(uint64_t size, CallStatus* status) {\n"
    << "  return guard<ByteBuffer, false>(status, [&] { return pictor_ffi::buffer_allocate(size); });\n}\n"
    << "EXPORTED ByteBuffer " << d.ns << "_buffer_from_bytes(ByteView bytes, CallStatus* status) {\n"
    << "  return guard<ByteBuffer, false>(status, [&] { return pictor_ffi::buffer_from_view(bytes); });\n}\n"
    << "EXPORTED void " << d.ns << "_buffer_free(ByteBuffer buffer, CallStatus* status) {\n"
    << "  guard<void, false>(status, [&] { pictor_ffi::OwnedBuffer owned(buffer); owned.check(); });\n}\n"
    << "EXPORTED ByteBuffer " << d.ns << "_buffer_reserve(ByteBuffer buffer, uint64_t additional, CallStatus* status) {\n"
    << "  return guard<ByteBuffer, false>(status, [&] { return pictor_ffi::buffer_reserve(buffer, additional); });\n}\n\n";
  // Asynchronous entry points: part of the binding layer's fixed set; no operation here is asynchronous.
  o << "namespace {\nvoid async_cancel(uint64_t) {}\n}  // namespace\n\n";
  for (auto& k : kAsyncKinds) {
    std::string base = d.ns + "_async_";
    std::string t = k.c_type;
    o << "EXPORTED void " << base << "poll_" << k.name << "(uint64_t, " << d.ns << "_async_wake wake, uint64_t data) {\n"
      << "  if (wake) wake(data, 0);\n}\n"
      << "EXPORTED void " << base << "cancel_" << k.name << "(uint64_t handle) { async_cancel(handle); }\n"
      << "EXPORTED " << t << " " << base << "complete_" << k.name << "(uint64_t, CallStatus* status) {\n"
      << "  pictor_ffi::fail_with_message(status, \"no asynchronous call exists\");\n"
      << (t == "void" ? "" : "  return " + t + "{};\n") << "}\n"
      << "EXPORTED void " << base << "free_" << k.name << "(uint64_t) {}\n";
  }
  return o.str();
}

// ---- caller binding ------------------------------------------------------------------------------

std::string client(const Declaration& d) {
  std::ostringstream o;
  o << "// Generated by pictor bindgen from the interface declaration; do not edit.\n#pragma once\n\n"
    << "#include <cstring>\n#include <stdexcept>\n#include <utility>\n\n"
    << "#include \"" << d.ns << ".h\"\n#include \"" << d.ns << "_types.hpp\"\n\nnamespace " << d.ns << "::client {\n\n"
    << "// A call failed with status code 2: an unreadable argument or an internal fault.\n"
    << "class CallFault : public std::runtime_error {\n public:\n  using std::runtime_error::runtime_error;\n};\n\n"
    << "// The loaded library was built from another declaration.\n"
    << "class LibraryMismatch : public std::runtime_error {\n public:\n  using std::runtime_error::runtime_error;\n};\n\n"
    << "inline constexpr uint32_t kContractVersion = " << d.contract << ";\n\nnamespace detail {\n\n"
    << "inline std::vector<uint8_t> take(ByteBuffer b) {\n"
    << "  std::vector<uint8_t> out(b.data, b.data + b.length);\n  CallStatus s{};\n  " << d.ns << "_buffer_free(b, &s);\n  return out;\n}\n\n"
    << "inline void check(CallStatus& s) {\n  if (s.code == 0) return;\n  auto bytes = take(s.error_buf);\n";
  for (auto& e : d.errors)
    o << "  if (s.code == 1) {\n    WireReader r(bytes.data(), bytes.size());\n    throw lift_" << lower(e.name) << "(r);\n  }\n";
  o << "  throw CallFault(std::string(bytes.begin(), bytes.end()));\n}\n\n"
    << "inline std::string take_text(ByteBuffer b) {\n"
    << "  std::string out(reinterpret_cast<const char*>(b.data), b.length);\n  CallStatus s{};\n  " << d.ns << "_buffer_free(b, &s);\n  return out;\n}\n\n"
    << "// A buffer of `size` bytes, the first `prefix` (a few) from `head` and the rest from `data`, each\n"
    << "// written once: the room is reserved, not filled first.\n"
    << "inline ByteBuffer buffer_of(const uint8_t* head, size_t prefix, const void* data, size_t size) {\n"
    << "  CallStatus s{};\n  ByteBuffer b = " << d.ns << "_buffer_from_bytes(ByteView{static_cast<int32_t>(prefix), prefix ? head : nullptr}, &s);\n"
    << "  check(s);\n  b = " << d.ns << "_buffer_reserve(b, size - prefix, &s);\n  check(s);\n"
    << "  if (size > prefix) std::memcpy(b.data + prefix, data, size - prefix);\n  b.length = size;\n  return b;\n}\n"
    << "inline ByteBuffer buffer_of(const std::vector<uint8_t>& bytes) { return buffer_of(nullptr, 0, bytes.data(), bytes.size()); }\n"
    << "inline ByteBuffer buffer_of_text(const std::string& text) { return buffer_of(nullptr, 0, text.data(), text.size()); }\n"
    << "// The serialized form of a bytes value, written straight into the argument's buffer.\n"
    << "inline ByteBuffer buffer_of_bytes_value(const std::vector<uint8_t>& bytes) {\n"
    << "  WireWriter w;\n  w.count(bytes.size());\n"
    << "  return buffer_of(w.data().data(), w.data().size(), bytes.data(), w.data().size() + bytes.size());\n}\n\n"
    << "}  // namespace detail\n\n"
    << "// Refuses a library whose contract version or operation checksums differ from these bindings'.\n"
    << "inline void verify_library() {\n  if (" << d.ns << "_contract_version() != kContractVersion)\n"
    << "    throw LibraryMismatch(\"contract version \" + std::to_string(" << d.ns << "_contract_version()) + \", expected \" + std::to_string(kContractVersion));\n";
  for (auto* op : all_operations(d))
    o << "  if (" << checksum_symbol(d, *op) << "() != " << checksum(describe(d, *op)) << ")\n    throw LibraryMismatch(\"checksum of "
      << (op->object.empty() ? "" : op->object + ".") << op->name << "\");\n";
  o << "}\n\n";
  for (auto& obj : d.objects) o << "class " << obj.name << ";\n";
  for (auto& obj : d.objects) {
    std::string base = d.ns + "_" + lower(obj.name);
    const std::string& n = obj.name;
    o << "\nclass " << n << " {\n public:\n"
      << "  explicit " << n << "(uint64_t handle) noexcept : handle_(handle) {}\n"
      << "  " << n << "(const " << n << "& other) : handle_(other.clone_handle()) {}\n"
      << "  " << n << "(" << n << "&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}\n"
      << "  " << n << "& operator=(" << n << " other) noexcept { std::swap(handle_, other.handle_); return *this; }\n"
      << "  ~" << n << "() {\n    if (handle_) { CallStatus s{}; " << base << "_free(handle_, &s); if (s.code) detail::take(s.error_buf); }\n  }\n\n"
      << "  uint64_t handle() const { return handle_; }\n"
      << "  // A new reference to the object, as a method call takes one over.\n"
      << "  uint64_t clone_handle() const {\n    CallStatus s{};\n    uint64_t h = " << base << "_clone(handle_, &s);\n    detail::check(s);\n    return h;\n  }\n";
    for (auto& op : obj.operations) {
      std::string params;
      for (auto& a : op.args) params += (params.empty() ? "" : ", ") + std::string("const ") + cpp_type(d, a.type, "@") + "& " + a.name;
      std::string ret = op.result ? cpp_type(d, *op.result, "@") : "void";
      if (op.kind == Operation::Kind::Constructor) o << "  static " << ret << " create(" << params << ");\n";
      else o << "  " << ret << " " << op.name << "(" << params << ") const;\n";
    }
    o << "\n private:\n  uint64_t handle_ = 0;\n};\n";
  }
  auto body = [&](const Operation& op) {
    std::string args;
    for (auto& a : op.args) {
      switch (top_form(d, a.type)) {
        case Top::Text: o << "  ByteBuffer " << a.name << "_arg = detail::buffer_of_text(" << a.name << ");\n"; break;
        case Top::Serialized:
          if (a.type.kind == Kind::Bytes) o << "  ByteBuffer " << a.name << "_arg = detail::buffer_of_bytes_value(" << a.name << ");\n";
          else o << "  ByteBuffer " << a.name << "_arg = detail::buffer_of(lower_value(" << a.name << "));\n";
          break;
        case Top::Plain: o << "  auto " << a.name << "_arg = " << (a.type.kind == Kind::Bool ? a.name + " ? 1 : 0" : a.name) << ";\n"; break;
        case Top::Handle: o << "  uint64_t " << a.name << "_arg = " << a.name << ".clone_handle();\n"; break;
      }
      args += a.name + "_arg, ";
    }
    if (op.kind == Operation::Kind::Method) {
      o << "  uint64_t self_arg = clone_handle();\n";
      args = "self_arg, " + args;
    }
    o << "  CallStatus s{};\n  " << (op.result ? "auto result = " : "") << symbol(d, op) << "(" << args << "&s);\n  detail::check(s);\n";
    if (!op.result) return;
    switch (top_form(d, *op.result)) {
      case Top::Handle: o << "  return " << op.result->name << "(result);\n"; break;
      case Top::Text: o << "  return detail::take_text(result);\n"; break;
      case Top::Plain: o << (op.result->kind == Kind::Bool ? "  return result != 0;\n" : "  return result;\n"); break;
      case Top::Serialized:
        o << "  auto bytes = detail::take(result);\n  return lift_value<" << cpp_type(d, *op.result, "@") << ">(bytes.data(), bytes.size());\n";
        break;
    }
  };
  for (auto& obj : d.objects) {
    for (auto& op : obj.operations) {
      std::string params;
      for (auto& a : op.args) params += (params.empty() ? "" : ", ") + std::string("const ") + cpp_type(d, a.type, "@") + "& " + a.name;
      std::string ret = op.result ? cpp_type(d, *op.result, "@") : "void";
      if (op.kind == Operation::Kind::Constructor) o << "\ninline " << ret << " " << obj.name << "::create(" << params << ") {\n";
      else o << "\ninline " << ret << " " << obj.name << "::" << op.name << "(" << params << ") const {\n";
      body(op);
      o << "}\n";
    }
  }
  for (auto& f : d.functions) {
    std::string params;
    for (auto& a : f.args) params += (params.empty() ? "" : ", ") + std::string("const ") + cpp_type(d, a.type, "@") + "& " + a.name;
    o << "\ninline " << (f.result ? cpp_type(d, *f.result, "@") : "void") << " " << f.name << "(" << params << ") {\n";
    body(f);
    o << "}\n";
  }
  o << "\n}  // namespace " << d.ns << "::client\n";
  return o.str();
}

void write_if_changed(const std::filesystem::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream old;
  old << in.rdbuf();
  if (in && old.str() == text) return;
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace
}  // namespace pictor_bindgen

int main(int argc, char** argv) {
  using namespace pictor_bindgen;
  if (argc != 3) {
    std::cerr << "usage: bindgen <declaration> <output folder>\n";
    return 2;
  }
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    Declaration d = read_declaration(text.str());
    std::filesystem::path out = argv[2];
    std::filesystem::create_directories(out);
    write_if_changed(out / (d.ns + ".h"), c_header(d));
    write_if_changed(out / (d.ns + "_types.hpp"), types_header(d));
    write_if_changed(out / (d.ns + "_glue.cpp"), glue(d));
    write_if_changed(out / (d.ns + "_client.hpp"), client(d));
  } catch (const std::exception& e) {
    std::cerr << "bindgen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
