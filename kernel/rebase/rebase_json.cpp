#include "kernel/rebase/rebase_json.h"

namespace quill::kernel::rebase {
namespace rebase_json_detail {

void fail(const std::string& message) { throw RebaseJsonException(message); }

void missingFields(std::string_view serialName, const std::vector<std::string_view>& names) {
  if (names.size() == 1) {
    fail("Field '" + std::string(names.front()) + "' is required for type with serial name '" + std::string(serialName) +
         "', but it was missing");
  }
  std::string list;
  for (const auto name : names) list += (list.empty() ? "" : ", ") + std::string(name);
  fail("Fields [" + list + "] are required for type with serial name '" + std::string(serialName) +
       "', but they were missing");
}

const OrderedJson& requireObject(const OrderedJson& json, std::string_view serialName) {
  if (!json.is_object()) fail("Expected an object for " + std::string(serialName) + ", got " + json.dump());
  return json;
}

OrderedJson tagged(std::string_view tag, const OrderedJson& members) {
  OrderedJson out = OrderedJson::object();
  out["type"] = std::string(tag);
  for (const auto& [key, value] : members.items()) {
    if (key != "type") out[key] = value;
  }
  return out;
}

}  // namespace rebase_json_detail

OrderedJson RebaseJson<DurableDbValue>::write(const DurableDbValue& value) {
  const nlohmann::json tree = EncodeDurableDbValue(value);
  return rebase_json_detail::tagged(tree.at("type").get_ref<const std::string&>(), OrderedJson(tree));
}

}  // namespace quill::kernel::rebase
