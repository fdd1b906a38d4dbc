// The parts of the local API's JSON codec that do not depend on a record type. Kept here rather than
// inline, so that the units that read the header do not each compile the JSON library's parser and
// writer for the ordered tree.

#include "daemon/endpoints/runtime/json/api_json.h"

#include <cmath>

namespace app::daemon::endpoints::runtime::shared {

namespace {

// Whether a floating-point number of the tree is written in exponent form (below 0.001 or from
// 10,000,000 up), which the JSON library writes otherwise.
bool HasExponentNumber(const JsonTree& tree) {
  if (tree.is_number_float()) {
    const double magnitude = std::fabs(tree.get<double>());
    return magnitude != 0 && (magnitude < 1e-3 || magnitude >= 1e7);
  }
  if (!tree.is_structured()) return false;
  for (const auto& element : tree) {
    if (HasExponentNumber(element)) return true;
  }
  return false;
}

// The library's writer for everything but floating-point numbers, which take the text forms' form.
void WriteWithExponents(nlohmann::detail::serializer<JsonTree>& writer, std::string& text, const JsonTree& tree) {
  if (tree.is_number_float()) {
    quill::records::detail::AppendDouble(text, tree.get<double>());
  } else if (tree.is_object()) {
    text += '{';
    bool first = true;
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (!first) text += ',';
      first = false;
      writer.dump(JsonTree(it.key()), false, false, 0);
      text += ':';
      WriteWithExponents(writer, text, it.value());
    }
    text += '}';
  } else if (tree.is_array()) {
    text += '[';
    bool first = true;
    for (const auto& element : tree) {
      if (!first) text += ',';
      first = false;
      WriteWithExponents(writer, text, element);
    }
    text += ']';
  } else {
    writer.dump(tree, false, false, 0);
  }
}

}  // namespace

void QuillText(std::string& out, const Unknown& value) {
  out += "Unknown(json=";
  out += value.json.dump();
  out += ')';
}
int32_t QuillHash(const Unknown& value) { return quill::records::TextHash(value.json.dump()); }

bool UnknownData::operator==(const UnknownData& other) const { return nlohmann::json(data) == nlohmann::json(other.data); }
void QuillText(std::string& out, const UnknownData& value) {
  out += "Unknown(data=";
  out += value.data.dump();
  out += ')';
}
int32_t QuillHash(const UnknownData& value) { return quill::records::TextHash(nlohmann::json(value.data).dump()); }

JsonTree Json::parse(std::string_view text) {
  try {
    return JsonTree::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const nlohmann::json::exception& e) {
    throw JsonDecodingException(std::string("Invalid JSON: ") + e.what());
  }
}

std::string Json::dump(const JsonTree& tree) {
  // The text starts with room for a small document, so that writing one does not regrow it.
  std::string text;
  text.reserve(kTextRoom);
  try {
    nlohmann::detail::serializer<JsonTree> writer(nlohmann::detail::output_adapter<char>(text), ' ',
                                                  JsonTree::error_handler_t::strict);
    if (HasExponentNumber(tree)) {
      WriteWithExponents(writer, text, tree);
    } else {
      writer.dump(tree, false, false, 0);
    }
  } catch (const nlohmann::json::exception& e) {
    throw JsonEncodingException(std::string("Cannot encode JSON: ") + e.what());
  }
  return text;
}

namespace detail {

void Mismatch(std::string_view expected, const JsonTree& tree) {
  throw JsonDecodingException("Expected " + std::string(expected) + ", but found " + tree.dump());
}

void MissingFields(const std::vector<std::string>& names, std::string_view serialName) {
  if (names.size() == 1) {
    throw JsonDecodingException("Field '" + names.front() + "' is required for type with serial name '" + std::string(serialName) +
                                "', but it was missing");
  }
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ", ") + name;
  throw JsonDecodingException("Fields [" + list + "] are required for type with serial name '" + std::string(serialName) +
                              "', but they were missing");
}

}  // namespace detail

bool JsonCodec<bool>::decode(const Json&, const JsonTree& t) {
  if (!t.is_boolean()) detail::Mismatch("a boolean", t);
  return t.get<bool>();
}

std::string JsonCodec<std::string>::decode(const Json&, const JsonTree& t) {
  if (!t.is_string()) detail::Mismatch("a string", t);
  return t.get<std::string>();
}

JsonTree JsonCodec<Unknown>::encode(const Json&, const Unknown&) { throw quill::util::IllegalStateException("Cannot serialize Unknown"); }
Unknown JsonCodec<Unknown>::decode(const Json&, const JsonTree& t) {
  if (!t.is_object()) detail::Mismatch("an object", t);
  return Unknown{t};
}

JsonTree JsonCodec<UnknownData>::encode(const Json&, const UnknownData& v) { return v.data; }
UnknownData JsonCodec<UnknownData>::decode(const Json&, const JsonTree& t) {
  if (!t.is_object()) detail::Mismatch("an object", t);
  return UnknownData{t};
}

SecretText JsonCodec<SecretText>::decode(const Json& json, const JsonTree& t) { return SecretText{json.fromTree<std::string>(t)}; }

JsonTree JsonCodec<Nothing>::encode(const Json&, const Nothing&) { throw JsonEncodingException("Nothing has no values"); }
Nothing JsonCodec<Nothing>::decode(const Json&, const JsonTree& t) { detail::Mismatch("no value", t); }

std::optional<std::string> SerializationFuncs::tagOf(const JsonTree& tree, std::string_view tagMember) {
  if (!tree.is_object()) {
    throw quill::util::IllegalStateException(tree.dump() + " can be deserialized only from a JSON object");
  }
  const auto it = tree.find(tagMember);
  if (it == tree.end() || it->is_null()) return std::nullopt;
  if (!it->is_primitive()) {
    throw JsonDecodingException("Member '" + std::string(tagMember) + "' must be a JSON primitive, but was " + it->dump());
  }
  return app::libraries::ex::serialization::json::stringValue(*it);
}

}  // namespace app::daemon::endpoints::runtime::shared
