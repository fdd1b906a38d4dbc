#include "ombrix/logging/categories.h"

namespace ombrix::logging {

std::string DebugForm(const OmbrixLogCategory& category) {
  return "OmbrixLogCategory(" + std::string(category.target) + ")";
}

const char* CategoryLevelName(CategoryLevel level) {
  switch (level) {
    case CategoryLevel::Info: return "Info";
    case CategoryLevel::Debug: return "Debug";
    case CategoryLevel::Trace: return "Trace";
  }
  return "Trace";
}

CategoryLevel CategoryLevelFromWire(int64_t value) {
  return value >= 0 && value <= 2 ? static_cast<CategoryLevel>(value) : CategoryLevel::Info;
}

std::optional<unsigned> CategoryOfTarget(std::string_view target) {
  constexpr std::string_view kPrefix = "ombrix::-";
  if (!target.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = target.substr(kPrefix.size());
  // Any text after these names still belongs to the category ("execute" is exec).
  for (const auto& c : {category::kEnvVar, category::kExec, category::kExtCli, category::kFileWatcher,
                        category::kGrpc, category::kConnMgr, category::kTunnels}) {
    if (rest.starts_with(c.target.substr(kPrefix.size()))) return c.index;
  }
  if (rest.starts_with("fs_file_content")) return category::kFsFileContent.index;
  if (rest == "fs" || rest.starts_with("fs:")) return category::kFs.index;
  return std::nullopt;
}

}  // namespace ombrix::logging
