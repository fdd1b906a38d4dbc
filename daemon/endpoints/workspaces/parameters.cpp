/*
 * Looks up route parameters by parsing the query of the request target afresh on each call. The
 * required lookup builds on the optional one and turns absence into an exception.
 */
#include "daemon/endpoints/workspaces/parameters.h"

#include "kernel/base/errors.h"

#include <boost/algorithm/string/predicate.hpp>

namespace app::daemon::endpoints::workspaces::server {

namespace {

// A target without '?' gives an empty list, so lookups fall through to the path.
runtime::server::Parameters queryOf(const runtime::server::Call& call) {
  const std::string_view target(call.request().target().data(), call.request().target().size());
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {};
  return runtime::server::ParseQuery(target.substr(question + 1));
}

}  // namespace

std::optional<std::string> ParametersFuncs::queryFirstOptional(const runtime::server::Call& call, std::string_view name) {
  // The first match returns at once: "?ID=b&id=c" gives "b", whatever the path holds.
  for (auto& [key, value] : queryOf(call)) {
    if (boost::algorithm::iequals(key, name)) return std::move(value);
  }
  return call.parameter(name);
}

std::string ParametersFuncs::queryFirst(const runtime::server::Call& call, std::string_view name) {
  auto value = queryFirstOptional(call, name);
  if (!value) throw quill::util::IllegalArgumentException("Parameter '" + std::string(name) + "' is required");
  return std::move(*value);
}

std::optional<std::vector<std::string>> ParametersFuncs::allValues(const runtime::server::Call& call, std::string_view name) {
  std::optional<std::vector<std::string>> values;
  for (auto& [key, value] : queryOf(call)) {
    if (!boost::algorithm::iequals(key, name)) continue;
    // Created only at the first match, so an absent name stays distinct from a name with an empty
    // value.
    if (!values) values.emplace();
    values->push_back(std::move(value));
  }
  return values;
}

}  // namespace app::daemon::endpoints::workspaces::server
