#pragma once
// Named parameters of a call (path and query), and query texts for log lines.

#include "daemon/endpoints/runtime/server/call.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::endpoints::runtime::server {

struct RequiredParameterFuncs {
  static std::optional<std::string> optionalParameter(const Call& call, std::string_view name);
  // Invalid-argument error "Parameter 'name' is required" when absent.
  static std::string requiredParameter(const Call& call, std::string_view name);
  // A decimal signed 64-bit integer, optional sign, nothing else.
  static int64_t requiredLongParameter(const Call& call, std::string_view name);
  static std::optional<bool> optionalBooleanParameter(const Call& call, std::string_view name);
  // "true" or "false" in any letter case; an invalid-state error otherwise.
  static bool parseBoolean(std::string_view name, std::string_view value);
};

struct QueryPair {
  std::optional<std::string> name;
  std::optional<std::string> value;

  QueryPair(std::optional<std::string> n, std::nullopt_t) : name(std::move(n)) {}
  // Any value that records can print; an empty optional counts as no value.
  template <class T>
  QueryPair(std::optional<std::string> n, const T& v) : name(std::move(n)) {
    if constexpr (quill::records::IsOptional<T>::value) {
      if (v) value = quill::records::ValueText(*v);
    } else {
      value = quill::records::ValueText(v);
    }
  }
};

struct QueriesFuncs {
  // "" or "?" + name=value pairs joined with "&", pairs without a value dropped, nothing escaped.
  static std::string queryString(const std::vector<QueryPair>& pairs);
};

}  // namespace app::daemon::endpoints::runtime::server
