#include "declaration.hpp"

#include <cctype>
#include <stdexcept>

namespace pictor_bindgen {

bool Declaration::is_object(const std::string& n) const {
  for (auto& o : objects)
    if (o.name == n) return true;
  return false;
}

bool Declaration::is_enum(const std::string& n) const { return find_enum(n) != nullptr; }

const Enum* Declaration::find_enum(const std::string& n) const {
  for (auto& e : enums)
    if (e.name == n) return &e;
  return nullptr;
}

namespace {

struct Token {
  std::string text;
  bool quoted = false;
  int line = 0;
};

std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') { ++line; ++i; continue; }
    if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
    if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    if (c == '"') {
      size_t end = s.find('"', i + 1);
      if (end == std::string::npos) throw std::runtime_error("line " + std::to_string(line) + ": open string");
      out.push_back({s.substr(i + 1, end - i - 1), true, line});
      i = end + 1;
      continue;
    }
    if (c == '-' && i + 1 < s.size() && s[i + 1] == '>') {
      out.push_back({"->", false, line});
      i += 2;
      continue;
    }
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      size_t start = i;
      while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '_')) ++i;
      out.push_back({s.substr(start, i - start), false, line});
      continue;
    }
    out.push_back({std::string(1, c), false, line});
    ++i;
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Declaration run() {
    Declaration d;
    while (!at_end()) {
      std::string word = next();
      if (word == "namespace") { d.ns = next(); expect(";"); }
      else if (word == "contract") { d.contract = static_cast<unsigned>(std::stoul(next())); expect(";"); }
      else if (word == "implementation") { d.impl_header = next(); d.impl_namespace = next(); expect(";"); }
      else if (word == "record") d.records.push_back(record(next()));
      else if (word == "enum") d.enums.push_back(enumeration());
      else if (word == "error") d.errors.push_back(error());
      else if (word == "object") d.objects.push_back(object());
      else if (word == "function") d.functions.push_back(operation(Operation::Kind::Function, ""));
      else fail("unexpected '" + word + "'");
    }
    return d;
  }

 private:
  bool at_end() const { return pos_ >= tokens_.size(); }
  const std::string& peek() const {
    static const std::string none;
    return at_end() ? none : tokens_[pos_].text;
  }
  std::string next() {
    if (at_end()) throw std::runtime_error("unexpected end of declaration");
    return tokens_[pos_++].text;
  }
  void expect(const std::string& t) {
    std::string got = next();
    if (got != t) fail("expected '" + t + "', got '" + got + "'");
  }
  [[noreturn]] void fail(const std::string& what) const {
    int line = tokens_.empty() ? 0 : tokens_[std::min(pos_, tokens_.size() - 1)].line;
    throw std::runtime_error("line " + std::to_string(line) + ": " + what);
  }

  TypeRef type() {
    TypeRef t;
    if (peek() == "[") {
      next();
      t.kind = TypeRef::Kind::Sequence;
      t.inner = std::make_shared<TypeRef>(type());
      expect("]");
    } else {
      std::string n = next();
      if (n == "u8") t.kind = TypeRef::Kind::U8;
      else if (n == "bool") t.kind = TypeRef::Kind::Bool;
      else if (n == "u32") t.kind = TypeRef::Kind::U32;
      else if (n == "f64") t.kind = TypeRef::Kind::F64;
      else if (n == "string") t.kind = TypeRef::Kind::String;
      else if (n == "bytes") t.kind = TypeRef::Kind::Bytes;
      else { t.kind = TypeRef::Kind::Named; t.name = n; }
    }
    if (peek() == "?") {
      next();
      TypeRef o;
      o.kind = TypeRef::Kind::Optional;
      o.inner = std::make_shared<TypeRef>(t);
      return o;
    }
    return t;
  }

  std::vector<Field> fields(const std::string& close) {
    std::vector<Field> out;
    while (peek() != close) {
      Field f;
      f.name = next();
      expect(":");
      f.type = type();
      out.push_back(std::move(f));
      if (peek() == ",") next();
    }
    next();
    return out;
  }

  Record record(std::string name) {
    expect("{");
    return Record{std::move(name), fields("}")};
  }

  Enum enumeration() {
    Enum e;
    e.name = next();
    expect("{");
    while (peek() != "}") {
      e.variants.push_back(next());
      if (peek() == ",") next();
    }
    next();
    return e;
  }

  ErrorType error() {
    ErrorType e;
    e.name = next();
    expect("{");
    while (peek() != "}") {
      e.variants.push_back(record(next()));
      if (peek() == ",") next();
    }
    next();
    return e;
  }

  Object object() {
    Object o;
    o.name = next();
    expect("{");
    while (peek() != "}") {
      std::string kind = next();
      if (kind == "constructor") o.operations.push_back(operation(Operation::Kind::Constructor, o.name));
      else if (kind == "method") o.operations.push_back(operation(Operation::Kind::Method, o.name));
      else fail("expected constructor or method");
    }
    next();
    return o;
  }

  Operation operation(Operation::Kind kind, const std::string& object) {
    Operation op;
    op.kind = kind;
    op.object = object;
    op.name = next();
    expect("(");
    op.args = fields(")");
    if (peek() == "->") { next(); op.result = type(); }
    if (kind == Operation::Kind::Constructor) {
      TypeRef self;
      self.kind = TypeRef::Kind::Named;
      self.name = object;
      op.result = self;
    }
    if (peek() == "throws") { next(); op.throws = next(); }
    expect(";");
    return op;
  }

  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace

Declaration read_declaration(const std::string& text) { return Parser(tokenize(text)).run(); }

}  // namespace pictor_bindgen
