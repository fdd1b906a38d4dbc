#pragma once
// Where the application manager is installed, as the operating system's registration of the scheme
// tells it; implemented per system.

#include <filesystem>
#include <optional>

namespace app::daemon::applications::satchel {

class SystemSatchelAppLocator {
 public:
  virtual ~SystemSatchelAppLocator() = default;
  virtual std::optional<std::filesystem::path> findSatchelApp() const = 0;
};

}  // namespace app::daemon::applications::satchel
