#pragma once
// The agent's log categories and their run-time levels.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::logging {

struct OmbrixLogCategory {
  std::string_view target;
  unsigned index;
  bool operator==(const OmbrixLogCategory&) const = default;
};

// "OmbrixLogCategory(<target>)".
std::string DebugForm(const OmbrixLogCategory& category);

namespace category {
inline constexpr OmbrixLogCategory kEnvVar{"ombrix::-env_var", 0};
inline constexpr OmbrixLogCategory kExec{"ombrix::-exec", 1};
inline constexpr OmbrixLogCategory kExtCli{"ombrix::-ext_cli", 2};
inline constexpr OmbrixLogCategory kFileWatcher{"ombrix::-file_watcher", 3};
inline constexpr OmbrixLogCategory kFs{"ombrix::-fs", 4};
inline constexpr OmbrixLogCategory kFsFileContent{"ombrix::-fs_file_content", 5};
inline constexpr OmbrixLogCategory kGrpc{"ombrix::-grpc", 6};
inline constexpr OmbrixLogCategory kConnMgr{"ombrix::-conn_mgr", 7};
inline constexpr OmbrixLogCategory kTunnels{"ombrix::-tunnels", 8};
}  // namespace category

inline constexpr unsigned kCategoryCount = 9;

// Every category, ordered by target text.
inline constexpr std::array<OmbrixLogCategory, kCategoryCount> ALL_LOG_CATEGORIES{
    category::kConnMgr, category::kEnvVar,         category::kExec,
    category::kExtCli,  category::kFileWatcher,    category::kFs,
    category::kFsFileContent, category::kGrpc,     category::kTunnels};

// The level of one category or the global level; the two-bit value stored in the level words.
enum class CategoryLevel : uint8_t { Info = 0, Debug = 1, Trace = 2 };
const char* CategoryLevelName(CategoryLevel level);
// A request's enumeration value as a level: 0 to 2 as themselves, anything else as Info.
CategoryLevel CategoryLevelFromWire(int64_t value);

// The category index of a target or span name ("ombrix::-fs", "ombrix::-grpc::close_file"), if any.
std::optional<unsigned> CategoryOfTarget(std::string_view target);
// Targets and span names of the agent itself begin with "ombrix"; the libraries' are foreign.
inline bool IsOwnTarget(std::string_view target) { return target.starts_with("ombrix"); }

}  // namespace ombrix::logging
