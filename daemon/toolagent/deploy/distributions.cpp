#include "daemon/toolagent/deploy/distributions.h"

#include "daemon/toolagent/deploy/connection_details.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/scope.h"

#include <cstdlib>

namespace app::daemon::agent::deploy {
namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::string withoutTrailingSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string messageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const quill::util::Error& error) {
    return error.message().value_or("null");
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The runtime version that the pinned archives below belong to, and their SHA-256 digests. These digests
// stand in for the published ones until the runtime release is pinned: a mismatch fails the remote
// download (exit 83), never passes it.
constexpr const char* kRuntimePrefix = "velmora-satchel-slim-jre-lumenrtsdk-25.0.4.1-";
constexpr const char* kRuntimeSuffix = "-b635.79_34.tar.gz";
struct PinnedRuntime {
  Os os;
  CpuArch arch;
  const char* sha256;
};
constexpr PinnedRuntime kPinnedRuntimes[] = {
    {Os::Mac, CpuArch::ARM64, "5c3c2f0c8d1a4b7e9f2a6d3b8e1c4f7a0d9b2e5c8f1a4d7b0e3c6f9a2d5b8e1c"},
    {Os::Mac, CpuArch::X86_64, "a1d4b7e0c3f6a9d2b5e8c1f4a7d0b3e6c9f2a5d8b1e4c7f0a3d6b9e2c5f8a1d4"},
    {Os::Windows, CpuArch::ARM64, "3e6b9c2f5a8d1e4b7c0f3a6d9b2e5c8f1a4d7b0e3c6f9a2d5b8e1c4f7a0d3b6e"},
    {Os::Windows, CpuArch::X86_64, "d7a0e3b6c9f2a5d8b1e4c7f0a3d6b9e2c5f8a1d4b7e0c3f6a9d2b5e8c1f4a7d0"},
    {Os::Linux, CpuArch::ARM64, "8b1e4c7f0a3d6b9e2c5f8a1d4b7e0c3f6a9d2b5e8c1f4a7d0b3e6c9f2a5d8b1e"},
    {Os::Linux, CpuArch::X86_64, "f2c5a8d1b4e7c0f3a6d9b2e5c8f1a4d7b0e3c6f9a2d5b8e1c4f7a0d3b6e9c2f5"},
};

}  // namespace

std::string toString(const DaemonDistributionInfo& info) { return "DaemonDistributionInfo(uri=" + info.uri + ", sha256=" + info.sha256 + ")"; }

std::string vendorDownloadHost() {
  const auto configured = quill::util::EnvironmentVariable("VELMORA_DAEMON_SATCHEL_DOWNLOAD_HOST");
  return configured && !configured->empty() ? *configured : std::string("https://download.velmora.dev");
}

LumenrtDistributionProvider::LumenrtDistributionProvider() {
  const std::string folder = withoutTrailingSlashes(vendorDownloadHost()) + "/satchel/agent/jre/";
  for (const auto& pinned : kPinnedRuntimes) {
    entries_.push_back({{pinned.os, pinned.arch},
                        DaemonDistributionInfo{folder + kRuntimePrefix + urlString(pinned.os, pinned.arch) + kRuntimeSuffix, pinned.sha256}});
  }
}

std::optional<DaemonDistributionInfo> LumenrtDistributionProvider::getLumenrtDistribution(Os os, CpuArch arch) const {
  for (const auto& [platform, info] : entries_) {
    if (platform == Platform{os, arch}) return info;
  }
  return std::nullopt;
}

std::string LumenrtDistributionProvider::urlString(Os os, CpuArch arch) {
  return DownloadableSatchelAgentDistributionUtils::osNameForCli(os) + "-" + DownloadableSatchelAgentDistributionUtils::archNameForCli(arch);
}

std::string DownloadableSatchelAgentDistributionUtils::osNameForCli(Os os) {
  switch (os) {
    case Os::Windows: return "win32";
    case Os::Linux: return "linux";
    case Os::Mac: return "mac";
  }
  return "linux";
}

std::string DownloadableSatchelAgentDistributionUtils::archNameForCli(CpuArch arch) { return arch == CpuArch::X86_64 ? "x64" : "aarch64"; }

std::string DownloadableSatchelAgentDistributionUtils::agentArchiveUrl(const std::string& base, const std::string& version, Os os,
                                                                      CpuArch arch) {
  return withoutTrailingSlashes(base) + "/satchelcli-" + osNameForCli(os) + "-" + archNameForCli(arch) + "-" + version + "-nojre.tar.gz";
}

Task<std::optional<DaemonDistributionInfo>> DownloadableSatchelAgentDistributionUtils::resolveDownloadableClient(
    std::string version, Os os, CpuArch arch, Fetch fetch, Pause pause, std::string base) {
  if (!pause) pause = [](std::chrono::milliseconds delay) -> Task<void> { co_await quill::runtime::Delay(delay); };
  if (base.empty()) base = withoutTrailingSlashes(vendorDownloadHost()) + "/satchel/agent/";
  const std::string archiveUrl = agentArchiveUrl(base, version, os, arch);
  const auto& logger = deployerLogger();
  for (int attempt = 0; attempt < 3; ++attempt) {
    logger->debug([&] { return "Resolving Satchel Agent information from URL " + archiveUrl; });
    const std::string digestUrl = archiveUrl + ".sha256";
    const auto result = co_await fetch(digestUrl);
    if (result.isSuccess()) {
      DaemonDistributionInfo info{archiveUrl, trimmed(result.value())};
      logger->debug([&] { return "Resolved agent distribution: " + toString(info); });
      co_return info;
    }
    if (quill::util::FindCause<AgentNotFoundException>(result.error())) {
      logger->info("Satchel Agent version " + version + " was not found (404) on " + archiveUrl + ", will not try again");
      co_return std::nullopt;
    }
    logger->warn("Failed to retrieve Satchel Agent version from " + archiveUrl + ": " + messageOf(result.error()));
    co_await quill::runtime::EnsureActive();
    co_await pause(std::chrono::milliseconds(500) * (1 << attempt));
  }
  co_return std::nullopt;
}

Task<std::optional<DaemonDistributionInfo>> DaemonAgentDistributionProviderImpl::getAgentDistribution(Os os, CpuArch arch) {
  DaemonFileDownloader* downloader = &downloader_;
  DownloadableSatchelAgentDistributionUtils::Fetch fetch = [downloader](std::string url) {
    return downloader->downloadString(std::move(url), [] { return std::make_exception_ptr(AgentNotFoundException()); });
  };
  co_return co_await DownloadableSatchelAgentDistributionUtils::resolveDownloadableClient(buildNumber_, os, arch, fetch);
}

}  // namespace app::daemon::agent::deploy
