#include "daemon/os/uri/routing_request.h"

#include "applib/json/json_fields.h"

#include <charconv>

namespace app::daemon::uri::handler {

using app::libraries::ex::serialization::json::NumberFormatException;
using quill::util::IllegalArgumentException;
using quill::util::IllegalStateException;
using Version = ProtocolRoutingRequest::Version;
using NameAndVersion = ProtocolRoutingRequest::NameAndVersion;

namespace {

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign in the signed 32-bit range.
std::optional<int32_t> toInt(const std::string& text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
  }
  int64_t value = 0;
  for (char c : digits) {
    value = value * 10 + (c - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::string bound(const std::optional<std::vector<int32_t>>& components) {
  if (!components) return "null";
  std::string out;
  for (size_t i = 0; i < components->size(); ++i) out += (i ? ", " : "") + std::to_string((*components)[i]);
  return out;
}

template <class T>
std::string listText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i].Text();
  return out + "]";
}

}  // namespace

Version::Version(std::optional<std::vector<int32_t>> lower, std::optional<std::vector<int32_t>> upper, bool lowerInclusive,
                 bool upperInclusive)
    : lower_(std::move(lower)), upper_(std::move(upper)), lowerInclusive_(lowerInclusive), upperInclusive_(upperInclusive) {
  if (!lower_ && !upper_) throw IllegalArgumentException("At least one bound should be specified");
}

std::string Version::Text() const {
  return "Version(lower = " + bound(lower_) + ", upper = " + bound(upper_) +
         ", lowerInclusive = " + (lowerInclusive_ ? "true" : "false") +
         ", upperInclusive = " + (upperInclusive_ ? "true" : "false") + ")";
}

std::string NameAndVersion::Text() const {
  return "NameAndVersion(id=" + id + ", version=" + (version ? version->Text() : "null") + ")";
}

std::string ProtocolRoutingRequest::Text() const {
  return "ProtocolRoutingRequest(rawParameters=" + rawParameters.text() + ", tools=" + listText(tools) +
         ", version=" + (version ? version->Text() : "null") + ", plugins=" + listText(plugins) + ")";
}

ProtocolRoutingRequest ProtocolRoutingRequest::parse(const std::optional<std::string>& rawQuery) {
  ProtocolRoutingRequest request;
  request.rawParameters = QueryParameters::parse(rawQuery.value_or(""));
  const auto& params = request.rawParameters;
  if (const auto tool = params.get("tool")) request.tools = ProtocolRoutingRequestFuncs::parseNameAndVersionList(*tool);
  std::optional<std::vector<int32_t>> lower, upper;
  if (const auto min = params.get("tool_min_version")) lower = ProtocolRoutingRequestFuncs::parseSingleVersion(*min);
  if (const auto max = params.get("tool_max_version")) upper = ProtocolRoutingRequestFuncs::parseSingleVersion(*max);
  if (const auto plugin = params.get("tool_plugin")) request.plugins = ProtocolRoutingRequestFuncs::parseNameAndVersionList(*plugin);
  if (lower || upper) request.version = Version(std::move(lower), std::move(upper), true, false);
  return request;
}

std::vector<NameAndVersion> ProtocolRoutingRequestFuncs::parseNameAndVersionList(const std::string& text) {
  std::vector<NameAndVersion> out;
  for (const auto& item : split(text, ';')) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) {
      out.push_back({item, std::nullopt});
    } else {
      out.push_back({item.substr(0, colon), parseRoutingVersion(item.substr(colon + 1))});
    }
  }
  return out;
}

Version ProtocolRoutingRequestFuncs::parseRoutingVersion(const std::string& text) {
  std::optional<std::vector<int32_t>> lower, upper;
  bool lowerInclusive = true, upperInclusive = true;
  for (const auto& comparison : split(text, ',')) {
    size_t firstDigit = 0;
    while (firstDigit < comparison.size() && !isDigit(comparison[firstDigit])) ++firstDigit;
    const std::string op = comparison.substr(0, firstDigit);
    std::vector<int32_t> components;
    for (const auto& part : split(comparison.substr(firstDigit), '.')) {
      const auto value = toInt(part);
      if (!value) throw NumberFormatException("For input string: \"" + part + "\"");
      components.push_back(*value);
    }
    if (op == ">=" || op == ">") {
      if (lower) throw IllegalStateException("Duplicate lower bound in version '" + text + "'");
      lower = components;
      lowerInclusive = op == ">=";
    } else if (op == "<=" || op == "<") {
      if (upper) throw IllegalStateException("Duplicate upper bound in version '" + text + "'");
      upper = components;
      upperInclusive = op == "<=";
    } else if (op == "==") {
      if (lower || upper) throw IllegalStateException("Duplicate bounds in version '" + text + "'");
      lower = components;
      upper = components;
      lowerInclusive = upperInclusive = true;
    } else {
      throw IllegalStateException("Bad comparison symbol '" + op + "' in version specified '" + text + "'");
    }
  }
  return Version(std::move(lower), std::move(upper), lowerInclusive, upperInclusive);
}

std::vector<int32_t> ProtocolRoutingRequestFuncs::parseSingleVersion(const std::string& text) {
  std::vector<int32_t> out;
  for (const auto& part : split(text, '.')) {
    if (const auto value = toInt(part)) out.push_back(*value);
  }
  return out;
}

}  // namespace app::daemon::uri::handler
