#pragma once
// The two records that cross process boundaries as JSON text: Info and HookTarget.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"

namespace brume::session {

struct Info {
  std::string id;
  uint32_t protocol_version = 1;
  std::vector<std::string> cmd;
  std::string cwd;
  uint64_t created_at_ms = 0;
  std::optional<int32_t> child_pid;
  std::optional<std::string> owner;
  std::optional<std::string> launch_session;
  bool hooks = false;
  bool operator==(const Info&) const = default;
};

struct HookTarget {
  std::string authorization;
  std::string endpoint;
  std::string port_file;  // a path; on this platform any bytes
  uint64_t wait_ms = 0;
  bool operator==(const HookTarget&) const = default;
};

// Deepest nesting the Info query's parse takes, the outermost level counted.
inline constexpr int kInfoQueryDepthLimit = 127;

std::string info_to_json(const Info& info);
Result<Info, std::string> info_from_json(const std::string& text);
// Parses with the depth limit of the Info query, then reads the record.
Result<Info, std::string> info_from_json_limited(const std::string& text);
Result<std::string, Failure> hook_target_to_json(const HookTarget& target);
Result<HookTarget, std::string> hook_target_from_json(const std::string& text);

}  // namespace brume::session
