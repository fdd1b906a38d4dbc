#include "daemon/endpoints/runtime/server/parameters.h"

#include "kernel/base/errors.h"

#include <charconv>

namespace app::daemon::endpoints::runtime::server {

std::optional<std::string> RequiredParameterFuncs::optionalParameter(const Call& call, std::string_view name) {
  return call.parameter(name);
}

std::string RequiredParameterFuncs::requiredParameter(const Call& call, std::string_view name) {
  auto value = call.parameter(name);
  if (!value) throw quill::util::IllegalArgumentException("Parameter '" + std::string(name) + "' is required");
  return std::move(*value);
}

int64_t RequiredParameterFuncs::requiredLongParameter(const Call& call, std::string_view name) {
  const std::string value = requiredParameter(call, name);
  std::string_view digits = value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);  // from_chars takes "-" only
  int64_t result = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
  const bool signAlone = digits.empty() || digits == "-" || (value.front() == '+' && digits.front() == '-');
  if (signAlone || error != std::errc() || end != digits.data() + digits.size()) {
    throw quill::util::IllegalArgumentException("Parameter '" + std::string(name) + "' must be a number, but was '" + value + "'");
  }
  return result;
}

std::optional<bool> RequiredParameterFuncs::optionalBooleanParameter(const Call& call, std::string_view name) {
  const auto value = call.parameter(name);
  if (!value) return std::nullopt;
  return parseBoolean(name, *value);
}

bool RequiredParameterFuncs::parseBoolean(std::string_view name, std::string_view value) {
  std::string lower(value);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true") return true;
  if (lower == "false") return false;
  throw quill::util::IllegalStateException("Parameter '" + std::string(name) + "' must be a boolean, but was '" +
                                           std::string(value) + "'");
}

std::string QueriesFuncs::queryString(const std::vector<QueryPair>& pairs) {
  std::string joined;
  for (const auto& pair : pairs) {
    if (!pair.value) continue;
    if (!joined.empty()) joined += '&';
    joined += pair.name.value_or("null");
    joined += '=';
    joined += *pair.value;
  }
  return joined.empty() ? joined : "?" + joined;
}

}  // namespace app::daemon::endpoints::runtime::server
