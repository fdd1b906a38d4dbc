#pragma once
// What a "tool" or "open" link asks for, read from its query: product codes with optional build
// ranges ("tool"), an overall range ("tool_min_version" included, "tool_max_version" excluded) and the
// plugins it needs ("tool_plugin").

#include "applib/uri/query.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::uri::handler {

using app::daemon::uri::handler::shared::QueryParameters;

struct ProtocolRoutingRequest {
  // A range of build versions; at least one bound ("At least one bound should be specified"). An
  // empty bound is present and compares equal to every build.
  class Version {
   public:
    Version(std::optional<std::vector<int32_t>> lower, std::optional<std::vector<int32_t>> upper, bool lowerInclusive,
            bool upperInclusive);
    const std::optional<std::vector<int32_t>>& lower() const { return lower_; }
    const std::optional<std::vector<int32_t>>& upper() const { return upper_; }
    bool lowerInclusive() const { return lowerInclusive_; }
    bool upperInclusive() const { return upperInclusive_; }
    bool operator==(const Version&) const = default;
    // "Version(lower = 241, 1, upper = null, lowerInclusive = true, upperInclusive = false)"
    std::string Text() const;

   private:
    std::optional<std::vector<int32_t>> lower_;
    std::optional<std::vector<int32_t>> upper_;
    bool lowerInclusive_;
    bool upperInclusive_;
  };

  struct NameAndVersion {
    std::string id;
    std::optional<Version> version;
    bool operator==(const NameAndVersion&) const = default;
    std::string Text() const;
  };

  QueryParameters rawParameters;
  std::vector<NameAndVersion> tools;
  std::optional<Version> version;
  std::vector<NameAndVersion> plugins;

  bool operator==(const ProtocolRoutingRequest&) const = default;
  std::string Text() const;

  // Fails with the failures of the range readers (NumberFormatException, IllegalStateException).
  static ProtocolRoutingRequest parse(const std::optional<std::string>& rawQuery);
};

struct ProtocolRoutingRequestFuncs {
  // "id" or "id:range" items separated by ";", nothing trimmed.
  static std::vector<ProtocolRoutingRequest::NameAndVersion> parseNameAndVersionList(const std::string& text);
  // Comparisons (">=", ">", "<=", "<", "==") separated by ",".
  static ProtocolRoutingRequest::Version parseRoutingVersion(const std::string& text);
  // The "."-separated components that read as signed 32-bit integers; the others are dropped.
  static std::vector<int32_t> parseSingleVersion(const std::string& text);
};

}  // namespace app::daemon::uri::handler
