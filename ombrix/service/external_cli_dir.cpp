#include "ombrix/service/external_cli_dir.h"

#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/logging/log.h"

namespace ombrix::service {

void ExternalCliDirectory::Set(std::filesystem::path directory) {
  std::lock_guard lock(mutex_);
  directory_ = std::move(directory);
}

std::optional<std::filesystem::path> ExternalCliDirectory::Get() const {
  std::lock_guard lock(mutex_);
  return directory_;
}

std::error_code ExternalCliDirectory::Remove() {
  std::optional<std::filesystem::path> directory;
  {
    std::lock_guard lock(mutex_);
    directory.swap(directory_);
  }
  if (!directory) return {};
  OMBRIX_DEBUG("ombrix::-ext_cli", "Removing external CLI dir " + directory->string());
  std::error_code ec;
  std::filesystem::remove_all(*directory, ec);
  return ec;
}

void CleanUpAfterServing(ExternalCliDirectory& bridge, bool self_delete_on_exit) {
  if (auto ec = bridge.Remove()) {
    lifecycle::IoError error(ec.value(), "failed to remove external cli directory: " + ec.message());
    OMBRIX_ERROR("ombrix::grpc_stdio_server", "Failed to remove external cli directory",
                 {logging::Str("err", error.DebugForm())});
  }
  if (self_delete_on_exit) lifecycle::SelfDeleteAndReport();
}

}  // namespace ombrix::service
