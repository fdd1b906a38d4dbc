// The deploy-script variables for all six platforms and the agent archive lookup with its retries.
#include "applib/logger/recording_logger.h"
#include "daemon/toolagent/deploy/variables.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <regex>

namespace app::daemon::agent::deploy {
namespace {

namespace rt = quill::runtime;
using U = SatchelAgentDeployUtils;

std::string digestOf(char c) { return std::string(64, c); }

std::optional<std::string> valueOf(const DeployVariables& vars, const std::string& name) {
  for (const auto& [key, value] : vars) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> namesWithSuffix(const DeployVariables& vars, const std::string& suffix) {
  std::vector<std::string> names;
  for (const auto& [key, value] : vars) {
    if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) names.push_back(key);
  }
  return names;
}

PlatformMap<std::optional<DaemonDistributionInfo>> allBuilds() {
  PlatformMap<std::optional<DaemonDistributionInfo>> builds;
  char c = 'a';
  for (const auto& platform : U::agentPlatforms()) {
    builds.emplace_back(platform, DaemonDistributionInfo{"https://h/satchel/agent/cli-" + U::suffixOf(platform) + ".tar.gz", digestOf(c++)});
  }
  return builds;
}

PlatformMap<std::string> versions() {
  PlatformMap<std::string> out;
  for (const auto& platform : U::agentPlatforms()) out.emplace_back(platform, "1.2.3.4");
  return out;
}

PlatformMap<DaemonDistributionInfo> allRuntimes() {
  PlatformMap<DaemonDistributionInfo> runtimes;
  for (const auto& [platform, suffix] : U::platformSuffixes()) {
    runtimes.emplace_back(platform, DaemonDistributionInfo{"https://h/jre/rt-" + suffix + ".tar.gz", digestOf('0')});
  }
  return runtimes;
}

TEST(DeployVariables, AllPlatformsGiveFortyFiveVariablesInOrderAndTwelveUrls) {
  const auto prepared = U::prepareVariablesToSet(true, allBuilds(), versions(), "0123456789abcdef0123.bat", false, 200, allRuntimes());
  const auto& vars = prepared.variablesToSet;
  EXPECT_EQ(vars.size(), 45u);
  EXPECT_EQ(prepared.possibleUrlsToDownload.size(), 12u);
  EXPECT_EQ(vars[0], (std::pair<std::string, std::string>{"forceful_deploy", "true"}));
  EXPECT_EQ(vars[1], (std::pair<std::string, std::string>{"offline_mode", "false"}));
  EXPECT_EQ(vars[2].first, "cli_version_Linux_x86_64");
  EXPECT_EQ(vars[3].first, "cli_sha256_Linux_x86_64");
  EXPECT_EQ(vars[4].first, "cli_url_Linux_x86_64");
  EXPECT_EQ(vars[5].first, "cli_version_Linux_aarch64");
  EXPECT_EQ(vars[8].first, "cli_version_Windows_AMD64");
  EXPECT_EQ(vars[20].first, "lumenrt_url_Linux_x86_64");
  EXPECT_EQ(vars[21], (std::pair<std::string, std::string>{"lumenrt_name_Linux_x86_64", "rt-Linux_x86_64"}));
  std::vector<std::string> tail;
  for (size_t i = 38; i < vars.size(); ++i) tail.push_back(vars[i].first + "=" + vars[i].second);
  EXPECT_EQ(tail, (std::vector<std::string>{"cache_dir=", "cli_path=", "java_path=", "min_free_mb=200", "cli_debug_port=",
                                            "cli_debug_suspend=", "run_script_name=0123456789abcdef0123.bat"}));
  EXPECT_EQ(prepared.possibleUrlsToDownload[0].first, "https://h/satchel/agent/cli-Linux_x86_64.tar.gz");
  EXPECT_EQ(prepared.possibleUrlsToDownload[6].first, "https://h/jre/rt-Linux_x86_64.tar.gz");
}

TEST(DeployVariables, LocalBuildsMissingBuildsAndSchemes) {
  auto builds = allBuilds();
  builds[0].second = DaemonDistributionInfo{"file:///builds/satchelcli.tar.gz", digestOf('f')};  // Linux x86-64
  builds[1].second = DaemonDistributionInfo{"FILE:///builds/other.tar.gz", digestOf('e')};      // Linux ARM64
  builds[3].second = std::nullopt;                                                               // Windows ARM64
  auto runtimes = allRuntimes();
  runtimes.pop_back();  // no runtime for Mac ARM64
  runtimes[0].second.uri = "file:///opt/rt.tar.gz";
  const auto prepared = U::prepareVariablesToSet(false, builds, versions(), "x.bat", false, 200, runtimes);
  const auto& vars = prepared.variablesToSet;
  EXPECT_EQ(valueOf(vars, "cli_url_Linux_x86_64"), "inline://satchelcli-" + digestOf('f') + ".tar.gz?os=linux&arch=x86_64");
  EXPECT_EQ(valueOf(vars, "cli_sha256_Linux_x86_64"), digestOf('f'));
  EXPECT_EQ(valueOf(vars, "cli_url_Linux_aarch64"), "FILE:///builds/other.tar.gz");
  EXPECT_EQ(namesWithSuffix(vars, "_Windows_ARM64"), (std::vector<std::string>{"cli_version_Windows_ARM64", "lumenrt_url_Windows_ARM64",
                                                                               "lumenrt_name_Windows_ARM64", "lumenrt_sha256_Windows_ARM64"}));
  EXPECT_EQ(namesWithSuffix(vars, "_Darwin_arm64"),
            (std::vector<std::string>{"cli_version_Darwin_arm64", "cli_sha256_Darwin_arm64", "cli_url_Darwin_arm64"}));
  EXPECT_EQ(valueOf(vars, "lumenrt_url_Linux_x86_64"), "file:///opt/rt.tar.gz");
  std::vector<std::string> urls;
  for (const auto& [url, digest] : prepared.possibleUrlsToDownload) urls.push_back(url);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "file:///builds/satchelcli.tar.gz"), 0);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "FILE:///builds/other.tar.gz"), 1);
  EXPECT_EQ(std::count(urls.begin(), urls.end(), "file:///opt/rt.tar.gz"), 1);
  EXPECT_EQ(valueOf(vars, "forceful_deploy"), "false");
}

TEST(DeployVariables, RepeatedUrlKeepsItsFirstPlaceWithTheLaterDigest) {
  PlatformMap<std::optional<DaemonDistributionInfo>> builds = {{{Os::Linux, CpuArch::X86_64}, DaemonDistributionInfo{"https://h/same", digestOf('1')}},
                                                               {{Os::Mac, CpuArch::ARM64}, DaemonDistributionInfo{"https://h/other", digestOf('2')}},
                                                               {{Os::Linux, CpuArch::ARM64}, DaemonDistributionInfo{"https://h/same", digestOf('3')}}};
  const auto prepared = U::prepareVariablesToSet(false, builds, versions(), "x.bat", false, 200, {});
  EXPECT_EQ(prepared.possibleUrlsToDownload,
            (PossibleUrls{{"https://h/same", digestOf('3')}, {"https://h/other", digestOf('2')}}));
}

TEST(DeployVariables, RuntimeNamesAndRunScriptNames) {
  const std::pair<std::string, std::string> names[] = {{"https://h/x/a-b.tar.gz", "a-b"},
                                                       {"https://h/x/a-b.zip", "a-b.zip"},
                                                       {"https://h/x/a.tar.gz.tar.gz", "a.tar.gz"},
                                                       {"plain.tar.gz", "plain"}};
  for (const auto& [url, name] : names) EXPECT_EQ(U::runtimeName(url), name) << url;
  const std::string first = U::newRunScriptName();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{20}\\.bat"))) << first;
  EXPECT_NE(first, U::newRunScriptName());
}

TEST(Distributions, ArchiveNamesForEveryPlatform) {
  using D = DownloadableSatchelAgentDistributionUtils;
  EXPECT_EQ(D::agentArchiveUrl("https://h/satchel/agent///", "1.2.3.4", Os::Linux, CpuArch::X86_64),
            "https://h/satchel/agent/satchelcli-linux-x64-1.2.3.4-nojre.tar.gz");
  EXPECT_EQ(D::agentArchiveUrl("https://h/satchel/agent", "9", Os::Windows, CpuArch::ARM64),
            "https://h/satchel/agent/satchelcli-win32-aarch64-9-nojre.tar.gz");
  EXPECT_EQ(D::agentArchiveUrl("https://h/", "9", Os::Mac, CpuArch::X86_64), "https://h/satchelcli-mac-x64-9-nojre.tar.gz");
  const LumenrtDistributionProvider runtimes;
  ASSERT_EQ(runtimes.entries().size(), 6u);
  EXPECT_EQ(runtimes.entries()[0].first, (Platform{Os::Mac, CpuArch::ARM64}));
  const auto windowsArm = runtimes.getLumenrtDistribution(Os::Windows, CpuArch::ARM64);
  ASSERT_TRUE(windowsArm);
  EXPECT_TRUE(windowsArm->uri.ends_with("/satchel/agent/jre/velmora-satchel-slim-jre-lumenrtsdk-25.0.4.1-win32-aarch64-b635.79_34.tar.gz"))
      << windowsArm->uri;
  for (const auto& [platform, info] : runtimes.entries()) EXPECT_TRUE(std::regex_match(info.sha256, std::regex("[0-9a-f]{64}")));
}

// Answers digest requests from a script of outcomes and records the requests and pauses.
struct ScriptedHost {
  std::vector<DownloadResult<std::string>> outcomes;
  std::vector<std::string> requests;
  std::vector<std::chrono::milliseconds> pauses;
  DownloadableSatchelAgentDistributionUtils::Fetch fetch() {
    return [this](std::string url) -> Task<DownloadResult<std::string>> {
      requests.push_back(url);
      co_return outcomes.at(requests.size() - 1);
    };
  }
  DownloadableSatchelAgentDistributionUtils::Pause pause() {
    return [this](std::chrono::milliseconds delay) -> Task<void> {
      pauses.push_back(delay);
      co_return;
    };
  }
  std::optional<DaemonDistributionInfo> resolve() {
    return rt::RunBlocking([this]() -> Task<std::optional<DaemonDistributionInfo>> {
      co_return co_await DownloadableSatchelAgentDistributionUtils::resolveDownloadableClient("1.2", Os::Linux, CpuArch::X86_64, fetch(),
                                                                                              pause(), "https://h/satchel/agent/");
    });
  }
};

DownloadResult<std::string> failed(std::exception_ptr error) { return DownloadResult<std::string>::failure(std::move(error)); }

TEST(Distributions, DigestLookupRetriesAndStops) {
  const std::string archive = "https://h/satchel/agent/satchelcli-linux-x64-1.2-nojre.tar.gz";
  {
    ScriptedHost host{{failed(std::make_exception_ptr(AgentNotFoundException()))}};
    EXPECT_FALSE(host.resolve());
    EXPECT_EQ(host.requests, std::vector<std::string>{archive + ".sha256"});
    EXPECT_TRUE(host.pauses.empty());
  }
  {
    const auto refused = failed(std::make_exception_ptr(quill::util::Error("refused")));
    ScriptedHost host{{refused, refused, refused}};
    EXPECT_FALSE(host.resolve());
    EXPECT_EQ(host.requests.size(), 3u);
    EXPECT_EQ(host.pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::seconds(1), std::chrono::seconds(2)}));
  }
  {
    ScriptedHost host{{failed(std::make_exception_ptr(quill::util::Error("refused"))),
                       DownloadResult<std::string>::success("  abc123  file.tar.gz\n")}};
    EXPECT_EQ(host.resolve(), (std::optional<DaemonDistributionInfo>(DaemonDistributionInfo{archive, "abc123  file.tar.gz"})));
    EXPECT_EQ(host.pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  }
}

// A provider whose lookups answer from a table, one of them failing.
class TableProvider final : public DaemonAgentDistributionProvider {
 public:
  const std::string& buildNumber() const override { return build_; }
  const LumenrtDistributionProvider& lumenrtDistributionProvider() const override { return runtimes_; }
  Task<std::optional<DaemonDistributionInfo>> getAgentDistribution(Os os, CpuArch arch) override {
    if (failOn && *failOn == Platform{os, arch}) throw quill::util::IOException("lookup failed");
    if (os == Os::Windows && arch == CpuArch::ARM64) co_return std::nullopt;
    co_return DaemonDistributionInfo{"https://h/" + SatchelAgentDeployUtils::suffixOf({os, arch}), digestOf('9')};
  }
  std::optional<Platform> failOn;

 private:
  std::string build_ = "3.11.0.89454";
  LumenrtDistributionProvider runtimes_;
};

TEST(DeployVariables, WaitingFormAsksTheProviderForEveryPlatform) {
  TableProvider provider;
  const auto prepared = rt::RunBlocking([&]() -> Task<PreparedVariables> {
    co_return co_await SatchelAgentDeployUtils::prepareVariablesToSet(provider, false, false, 200);
  });
  EXPECT_EQ(prepared.variablesToSet.size(), 43u);  // Windows ARM64 has its version only
  EXPECT_EQ(valueOf(prepared.variablesToSet, "cli_version_Darwin_arm64"), "3.11.0.89454");
  EXPECT_EQ(valueOf(prepared.variablesToSet, "offline_mode"), "false");
  EXPECT_EQ(valueOf(prepared.variablesToSet, "min_free_mb"), "200");
  provider.failOn = Platform{Os::Mac, CpuArch::X86_64};
  EXPECT_THROW(rt::RunBlocking([&]() -> Task<PreparedVariables> {
                 co_return co_await SatchelAgentDeployUtils::prepareVariablesToSet(provider, false, false, 200);
               }),
               quill::util::IOException);
}

}  // namespace
}  // namespace app::daemon::agent::deploy
