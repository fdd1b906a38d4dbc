#pragma once
// Where the remote host gets the tool agent's archive and its runtime: the agent archive of a build on
// the vendor download host, its digest read from the ".sha256" file beside it, and six pinned runtime
// archives with fixed digests.

#include "applib/os/os.h"
#include "daemon/toolagent/deploy/downloads.h"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::agent::deploy {

using app::os::CpuArch;
using app::os::Os;

struct DaemonDistributionInfo {
  std::string uri;  // absolute URL of the archive
  std::string sha256;
  bool operator==(const DaemonDistributionInfo&) const = default;
};
std::string toString(const DaemonDistributionInfo& info);  // "DaemonDistributionInfo(uri=..., sha256=...)"

using Platform = std::pair<Os, CpuArch>;

// The vendor download host: "https://download.velmora.dev" unless VELMORA_DAEMON_SATCHEL_DOWNLOAD_HOST
// names another base URL (read at each use).
std::string vendorDownloadHost();

class LumenrtDistributionProvider {
 public:
  LumenrtDistributionProvider();
  std::optional<DaemonDistributionInfo> getLumenrtDistribution(Os os, CpuArch arch) const;
  static std::string urlString(Os os, CpuArch arch);  // "linux-x64"
  const std::vector<std::pair<Platform, DaemonDistributionInfo>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Platform, DaemonDistributionInfo>> entries_;
};

class DaemonAgentDistributionProvider {
 public:
  virtual ~DaemonAgentDistributionProvider() = default;
  virtual const std::string& buildNumber() const = 0;
  virtual const LumenrtDistributionProvider& lumenrtDistributionProvider() const = 0;
  virtual Task<std::optional<DaemonDistributionInfo>> getAgentDistribution(Os os, CpuArch arch) = 0;
};

QUILL_DECLARE_ERROR(AgentNotFoundException, quill::util::Error);

struct DownloadableSatchelAgentDistributionUtils {
  using Fetch = std::function<Task<DownloadResult<std::string>>(std::string url)>;
  using Pause = std::function<Task<void>(std::chrono::milliseconds)>;
  static std::string osNameForCli(Os os);        // "win32", "linux", "mac"
  static std::string archNameForCli(CpuArch arch);  // "x64", "aarch64"
  // The archive URL under `base` (trailing slashes of the base dropped).
  static std::string agentArchiveUrl(const std::string& base, const std::string& version, Os os, CpuArch arch);
  // Up to three tries of the digest file, pausing 500 ms, 1 s, 2 s after failures; a 404 ends at once.
  static Task<std::optional<DaemonDistributionInfo>> resolveDownloadableClient(std::string version, Os os, CpuArch arch, Fetch fetch,
                                                                               Pause pause = {}, std::string base = {});
};

class DaemonAgentDistributionProviderImpl final : public DaemonAgentDistributionProvider {
 public:
  explicit DaemonAgentDistributionProviderImpl(std::string buildNumber, DaemonFileDownloader& downloader = DaemonFileDownloader::instance())
      : buildNumber_(std::move(buildNumber)), downloader_(downloader) {}
  const std::string& buildNumber() const override { return buildNumber_; }
  const LumenrtDistributionProvider& lumenrtDistributionProvider() const override { return lumenrt_; }
  Task<std::optional<DaemonDistributionInfo>> getAgentDistribution(Os os, CpuArch arch) override;

 private:
  std::string buildNumber_;
  DaemonFileDownloader& downloader_;
  LumenrtDistributionProvider lumenrt_;
};

}  // namespace app::daemon::agent::deploy
