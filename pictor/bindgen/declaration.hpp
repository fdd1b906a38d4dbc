// The model of an interface declaration file and its reader.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pictor_bindgen {

struct TypeRef {
  enum class Kind { U8, Bool, U32, F64, String, Bytes, Optional, Sequence, Named };
  Kind kind = Kind::U8;
  std::string name;                // Named: the record, enum or object name
  std::shared_ptr<TypeRef> inner;  // Optional, Sequence
};

struct Field {
  std::string name;
  TypeRef type;
};

struct Record {
  std::string name;
  std::vector<Field> fields;
};

struct Enum {
  std::string name;
  std::vector<std::string> variants;
};

struct ErrorType {
  std::string name;
  std::vector<Record> variants;  // each variant is a name with fields
};

struct Operation {
  enum class Kind { Constructor, Method, Function };
  Kind kind = Kind::Function;
  std::string object;  // empty for a function
  std::string name;
  std::vector<Field> args;
  std::optional<TypeRef> result;
  std::string throws;  // empty: none
};

struct Object {
  std::string name;
  std::vector<Operation> operations;
};

struct Declaration {
  std::string ns;
  unsigned contract = 0;
  std::string impl_header;
  std::string impl_namespace;
  std::vector<Record> records;
  std::vector<Enum> enums;
  std::vector<ErrorType> errors;
  std::vector<Object> objects;
  std::vector<Operation> functions;

  bool is_object(const std::string& n) const;
  bool is_enum(const std::string& n) const;
  const Enum* find_enum(const std::string& n) const;
};

// Throws std::runtime_error with a line number on a malformed declaration.
Declaration read_declaration(const std::string& text);

}  // namespace pictor_bindgen
