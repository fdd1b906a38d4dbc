#pragma once
// Mirrors a remote host's projects, as its tool agent lists them, into workspace entities of the SSH
// environment, with the projects' icons cached as files on the local disk.

#include "applib/logger/logger.h"
#include "daemon/remdev/agentlink/connection_activity.h"
#include "daemon/toolagent/records/tool_records.h"
#include "daemon/toolagent/records/tool_stream_messages.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::environments {
class SshEnvironmentEntity;
}

namespace app::daemon::endpoints::remDev::server {

enum class ImageType { SVG, PNG };

// The images saved during one run, in insertion order.
class KnownImages {
 public:
  void put(const std::string& id, ImageType type);
  std::optional<ImageType> find(const std::string& id) const;
  bool contains(const std::string& id) const { return find(id).has_value(); }

 private:
  std::vector<std::pair<std::string, ImageType>> entries_;
};

class CollectProjectsActivity final : public AgentConnectionActivity {
 public:
  // `imagesDirectory`: the icon cache, "remDev/images" under the daemon's cache directory by default.
  explicit CollectProjectsActivity(std::optional<std::filesystem::path> imagesDirectory = std::nullopt,
                                   std::shared_ptr<app::logger::Logger> logger = nullptr);

  quill::runtime::Task<void> runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo connection) override;
  std::string simpleName() const override { return "CollectProjectsActivity"; }

  quill::runtime::Task<void> downloadProjectIcons(AgentClient& client, const std::vector<app::daemon::toolagent::records::Project>& projects,
                                                  KnownImages& known);
  quill::runtime::Task<void> updateProjects(const std::shared_ptr<const app::environments::SshEnvironmentEntity>& environment,
                                            const std::vector<app::daemon::toolagent::records::Project>& projects, const KnownImages& known);

  std::filesystem::path getImagePath(const std::string& id, ImageType type) const;
  std::optional<std::string> getImageUrl(const std::optional<std::string>& id, const KnownImages& known) const;
  ImageType fromApi(app::daemon::toolagent::records::Image::Type type) const;
  // The first call removes the temporary icon files that an earlier run left when it ended mid-write.
  const std::filesystem::path& imagesDirectory() const;

  // Exactly 64 characters of 0-9 and a-f.
  static bool isImageId(const std::string& id);
  // Standard Base64 with its "=" padding; none for any other text.
  static std::optional<std::string> decodeBase64(const std::string& text);

 private:
  void saveImage(const app::daemon::toolagent::records::Image& image, KnownImages& known);

  mutable std::optional<std::filesystem::path> imagesDirectory_;
  mutable bool swept_ = false;  // the temporaries a crashed run left are removed at the first use
  mutable std::mutex directoryMutex_;
  std::shared_ptr<app::logger::Logger> logger_;
};

}  // namespace app::daemon::endpoints::remDev::server
