// The deployment's own values: error kinds, types and messages, the SSH error mapping, status lines and
// the tracker's delivery, launch variables and the TLS text, version names, the repository's URLs and
// checksum texts, the platform table and the local build search.

#include "daemon/ombrix/distribution.h"
#include "daemon/ombrix/deployer.h"
#include "daemon/ombrix/errors.h"
#include "daemon/ombrix/provisioning.h"
#include "daemon/ombrix/session.h"
#include "daemon/ombrix/settings.h"
#include "daemon/ombrix/statuses.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <fstream>

namespace app::daemon::ombrix {
namespace {

namespace rt = quill::runtime;
namespace se = app::ssh::ssh_error;
using namespace errors;
using statuses::OmbrixDeploymentStatus;
namespace st = statuses::status;

std::string typeAndMessage(const std::exception_ptr& failure) {
  const auto* error = asDeployError(failure);
  if (!error) return "not a deploy error";
  return OmbrixDeployErrorTypes::wireName(error->type()) + " | " + error->text();
}

TEST(OmbrixDeployErrors, ExitCodesOfTheDeployScript) {
  const std::vector<std::pair<std::optional<int32_t>, std::string>> table = {
      {82, "no_disk_space | Not enough free disk space to download Ombrix"},
      {83, "download_error | Failed to download Ombrix on the remote host"},
      {84, "launch_error | Can't launch ombrix"},
      {85, "self_check_error | Ombrix failed self-check after downloading"},
      {86, "ssh_generic_error | Failed to deploy Ombrix to remote machine: Exit Code: 86"},
      {87, "unsupported_os_error | Unsupported OS"},
      {88, "untar_error | Failed to extract distribution archive"},
      {89, "tar_missing | 'tar' command is missing"},
      {90, "download_error | Failed to download Ombrix on the remote host"},
      {0, "ssh_generic_error | Failed to deploy Ombrix to remote machine: Exit Code: 0"},
      {std::nullopt, "ssh_generic_error | Failed to deploy Ombrix to remote machine: Exit Code: null"},
  };
  for (const auto& [code, expected] : table) {
    EXPECT_EQ(typeAndMessage(deploy::OmbrixDeploymentSession::errorFromExitCode(code)), expected) << code.value_or(-1);
  }
}

TEST(OmbrixDeployErrors, WireNamesAreTheLowerCaseConstantsInOrdinalOrder) {
  const auto& values = OmbrixDeployErrorTypes::values();
  ASSERT_EQ(values.size(), 26u);
  std::vector<std::string> wire;
  for (auto value : values) wire.push_back(OmbrixDeployErrorTypes::wireName(value));
  EXPECT_EQ(wire, (std::vector<std::string>{
                      "upload_error", "download_error", "no_disk_space", "launch_error", "self_check_error", "unsupported_os_error",
                      "tar_missing", "untar_error", "deploy_timeout", "powershell_core_not_supported", "invalid_local_snapshot",
                      "local_path_not_specified", "local_binary_not_found", "ssh_generic_error", "host_unreachable",
                      "unresolved_hostname", "connection_timeout", "connection_refused", "authentication_error",
                      "too_wide_permissions", "inaccessible_file", "host_key_verification_failed", "ssh_agent_conflict",
                      "forwarding_prohibited", "multiple_ssh_errors", "unexpected_error"}));
}

TEST(OmbrixDeployErrors, SshErrorsMapToTypesAndMessages) {
  const std::vector<std::tuple<app::ssh::SshError, std::string>> table = {
      {se::HostUnreachable{}, "host_unreachable | Failed to initialize access to the remote host"},
      {se::NoRouteToHost{}, "host_unreachable | No route to host"},
      {se::UnresolvedHostname{"h", "no such name"}, "unresolved_hostname | The hostname 'h' could not be resolved: no such name"},
      {se::ConnectionTimeout{}, "connection_timeout | Connection timeout"},
      {se::ConnectionRefused{}, "connection_refused | Connection refused"},
      {se::AuthenticationError{}, "authentication_error | Failed to authenticate to remote host"},
      {se::TooWidePermissions{"/k"}, "too_wide_permissions | The public key '/k' is ignored because permissions are too open"},
      {se::KeyPermissionDenied{"/k"}, "authentication_error | The OS privacy protection denies the read of the private key '/k'"},
      {se::InaccessibleFile{"key", "/p", "denied"}, "inaccessible_file | Inaccessible key file at /p: denied"},
      {se::HostKeyVerificationFailed{"h"}, "host_key_verification_failed | Host key verification failed for host 'h'"},
      {se::ForwardingProhibited{}, "forwarding_prohibited | The TCP port forwarding is administratively prohibited on SSH server"},
      {se::ProxyCommandFailed{"cmd", {"a", "b"}}, "connection_refused | The SSH proxy command failed: a b"},
      {se::ProxyCommandFailed{"cmd", {}}, "connection_refused | The SSH proxy command failed: "},
  };
  for (const auto& [error, expected] : table) {
    auto mapped = SshDeployErrorMapperFuncs::toDeployError({error});
    ASSERT_TRUE(mapped.has_value()) << expected;
    EXPECT_EQ(typeAndMessage(*mapped), expected);
  }
}

TEST(OmbrixDeployErrors, ListsOfSshErrors) {
  const se::SshAgentConflict conflict{"/agent", "/sock"};
  EXPECT_FALSE(SshDeployErrorMapperFuncs::toDeployError({}).has_value());
  EXPECT_FALSE(SshDeployErrorMapperFuncs::toDeployError({conflict}).has_value());
  auto composite = SshDeployErrorMapperFuncs::toDeployError({conflict, se::ConnectionRefused{}});
  ASSERT_TRUE(composite.has_value());
  EXPECT_EQ(typeAndMessage(*composite),
            "multiple_ssh_errors | Detected a conflict in ssh-agent configuration: IdentityAgent=/agent, SSH_AUTH_SOCK=/sock; Connection refused");
  EXPECT_THROW(CompositeSshValidationError({se::ConnectionRefused{}}), quill::util::IllegalArgumentException);
}

TEST(OmbrixDeployErrors, CausesInMessages) {
  EXPECT_EQ(UploadError(nullptr).text(), "Can't upload Ombrix");
  EXPECT_EQ(UploadError(std::make_exception_ptr(quill::util::IOException("   "))).text(), "Can't upload Ombrix (IOException)");
  EXPECT_EQ(UploadError(std::make_exception_ptr(quill::util::IOException("pipe closed"))).text(),
            "Can't upload Ombrix (IOException: pipe closed)");
  EXPECT_EQ(LaunchError("ombrix", nullptr).cause(), nullptr);
  EXPECT_EQ(Unexpected(std::make_exception_ptr(quill::util::IllegalStateException(""))).text(), "Unexpected Ombrix deployment error: ");
  EXPECT_EQ(Unexpected(std::make_exception_ptr(quill::util::Error(std::nullopt, nullptr))).text(),
            "Unexpected Ombrix deployment error: Error");
  EXPECT_EQ(ShaVerificationFailed("aa", "bb").text(), "Failed to verify downloaded Ombrix archive SHA1 (expected aa, got bb)");
  EXPECT_EQ(LocalBinaryNotFound("/root", app::os::CpuArch::X86_64, app::os::Os::Linux).text(),
            "Local binary not found for architecture 'X86_64' and OS 'Linux' at path '/root'");
  // The four download kinds are caught as one.
  for (auto failure : {std::make_exception_ptr(DownloadError()), std::make_exception_ptr(InvalidInlineDownloadSetup("x")),
                       std::make_exception_ptr(UnsuccessfulInlineDownloadStatus(404)), std::make_exception_ptr(ShaVerificationFailed("a", "b"))}) {
    try {
      std::rethrow_exception(failure);
    } catch (const DownloadError& error) {
      EXPECT_EQ(error.type(), OmbrixDeployErrorType::DOWNLOAD_ERROR);
    }
  }
}

TEST(OmbrixStatuses, StatusLines) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"using-local-ombrix:::/c/ombrix-1", "FoundLocalInstallation(installationPath=/c/ombrix-1)"},
      {"using-local-ombrix", "FoundLocalInstallation(installationPath=)"},
      {"download-remote-ombrix:::https://h/a:::b", "DownloadingNewOmbrix(snapshotUrl=https://h/a:::b)"},
  };
  for (const auto& [payload, text] : table) {
    EXPECT_EQ(statuses::toString(statuses::OmbrixDeploymentStatusFuncs::createFromStatusLine(payload)), text);
  }
  for (const auto& [payload, name] : std::vector<std::pair<std::string, std::string>>{{":::x", ""}, {"Using-Local-Ombrix:::x", "Using-Local-Ombrix"}}) {
    try {
      statuses::OmbrixDeploymentStatusFuncs::createFromStatusLine(payload);
      ADD_FAILURE() << payload;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_EQ(std::string(e.what()), "Unknown status name: " + name);
    }
  }
}

TEST(OmbrixStatuses, TrackerReplaysTheLatestAndWaitsForSlowFollowers) {
  rt::RunBlocking([]() -> rt::Task<void> {
    auto tracker = co_await statuses::OmbrixDeploymentProcessTracker::create();
    EXPECT_EQ(tracker->getCurrentStatus(), OmbrixDeploymentStatus(st::NotStarted{}));
    for (int i = 1; i <= 3; ++i) {
      const OmbrixDeploymentStatus stopped = st::OmbrixStopped{i};
      co_await tracker->updateStatus(stopped);
    }
    auto late = co_await tracker->statusFlow().First();
    EXPECT_EQ(late, OmbrixDeploymentStatus(st::OmbrixStopped{3}));

    // A follower that takes one status at a time holds the publisher up; nothing is dropped, equal
    // statuses included.
    rt::Channel<OmbrixDeploymentStatus> taken(rt::kRendezvous);
    co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
      auto follower = scope.Launch([&]() -> rt::Task<void> {
        co_await tracker->statusFlow().Take(4).Collect([&](OmbrixDeploymentStatus s) -> rt::Task<void> { co_await taken.Send(s); });
      });
      { auto got1 = co_await taken.Receive(); EXPECT_EQ(got1, OmbrixDeploymentStatus(st::OmbrixStopped{3})); }
      const st::DownloadingLocalSnapshot same{"p", 0.5f};
      auto publisher = scope.Launch([&]() -> rt::Task<void> {
        co_await tracker->updateStatus(same);
        co_await tracker->updateStatus(same);
        const OmbrixDeploymentStatus stopped = st::OmbrixStopped{9};
        co_await tracker->updateStatus(stopped);
      });
      { auto got2 = co_await taken.Receive(); EXPECT_EQ(got2, OmbrixDeploymentStatus(same)); }
      { auto got3 = co_await taken.Receive(); EXPECT_EQ(got3, OmbrixDeploymentStatus(same)); }
      { auto got4 = co_await taken.Receive(); EXPECT_EQ(got4, OmbrixDeploymentStatus(st::OmbrixStopped{9})); }
      co_await rt::Join(publisher);
      co_await rt::Join(follower);
    });
    EXPECT_EQ(tracker->getCurrentStatus(), OmbrixDeploymentStatus(st::OmbrixStopped{9}));
  });
}

TEST(OmbrixStatuses, RegistryKeepsTheFirstTrackerOfAnId) {
  rt::RunBlocking([]() -> rt::Task<void> {
    auto& registry = statuses::OmbrixDeploymentTrackerRegistry::instance();
    const std::string id = randomUuidText();
    auto first = co_await registry.create(id);
    const OmbrixDeploymentStatus stopped = st::OmbrixStopped{4};
    co_await first->updateStatus(stopped);
    bool refused = false;
    try {
      co_await registry.create(id);
    } catch (const quill::util::IllegalStateException& e) {
      refused = std::string(e.what()) == "Ombrix deployment tracker already exists for session: " + id;
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(registry.getStatusFlow(id), first);
    EXPECT_EQ(first->getCurrentStatus(), OmbrixDeploymentStatus(st::OmbrixStopped{4}));
    EXPECT_EQ(registry.getStatusFlowOrNull("no-such-session"), nullptr);
    EXPECT_THROW(registry.getStatusFlow("no-such-session"), quill::util::IllegalStateException);
  });
}

TEST(OmbrixSettings, LaunchVariables) {
  OmbrixDeploymentSettings random{endpoint::RandomPort{"127.0.0.1"}};
  random.localSnapshotPath = "/tree";
  EXPECT_EQ(random.asEnv(), (std::vector<std::pair<std::string, std::string>>{{"OMBRIX_ADDRESS", "127.0.0.1"},
                                                                              {"OMBRIX_PORT", ""},
                                                                              {"OMBRIX_USE_TLS", "false"},
                                                                              {"OMBRIX_NO_SHUTDOWN_ON_DISCONNECT", "false"},
                                                                              {"OMBRIX_SELF_DELETE_ON_EXIT", "false"},
                                                                              {"use_local_snapshot", "true"}}));
  OmbrixDeploymentSettings fixed{endpoint::FixedPort{"0.0.0.0", -5}, true, true, true};
  fixed.tlsServerData = std::make_shared<TlsServerData>("c", "k", "a");
  const auto env = fixed.asEnv();
  EXPECT_EQ(env[1].second, "-5");
  EXPECT_EQ(env[2].second, "true");
  EXPECT_EQ(env[3].second, "true");
  EXPECT_EQ(env[4].second, "true");
  EXPECT_EQ(env[5].second, "false");
  EXPECT_EQ((OmbrixDeploymentSettings{endpoint::FixedPort{"h", 0}}.asEnv()[1].second), "0");
  EXPECT_EQ(toString(fixed).find('k' + std::string(",")), std::string::npos);
}

TEST(OmbrixSettings, TlsTextAlwaysEndsWithTheMarkerOnItsOwnLine) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> table = {
      {"C\n", "K\n", "A\n", "C\nK\nA\n~END TLS DATA\n"},
      {"C", "K\n", "A", "C\nK\nA\n~END TLS DATA\n"},
      {"C\n", "K\n", "", "C\nK\n\n~END TLS DATA\n"},
      {"C\r\n", "K\n", "\xc3\xa9\n", "C\r\nK\n\xc3\xa9\n~END TLS DATA\n"},
  };
  for (const auto& [cert, key, ca, text] : table) EXPECT_EQ(TlsServerData(cert, key, ca).serializeTlsText(), text);
  try {
    TlsServerData("c", std::nullopt, "a");
    ADD_FAILURE();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_NE(std::string(e.what()).find("serverPrivateKeyPem"), std::string::npos);
  }
}

TEST(OmbrixSettings, VersionNames) {
  for (const std::string& good : std::vector<std::string>{"1", "1.2.3", "2024.1-eap_7", std::string(128, 'a'), "..."}) EXPECT_TRUE(isValidOmbrixVersion(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "1/2", "../x", "a b", "1;rm", "$(x)", "x\n", std::string(129, 'a'), "é"}) {
    EXPECT_FALSE(isValidOmbrixVersion(bad)) << bad;
  }
}

TEST(OmbrixDistribution, UrlsAndChecksumTexts) {
  using F = download::OmbrixResourceProviderFuncs;
  download::PackagesOmbrixResourceProvider provider("https://repo.example/ombrix//");
  EXPECT_EQ(provider.getArchiveLinkForVersion("1.2.3"), "https://repo.example/ombrix/1.2.3/ombrix-1.2.3.tar.gz");
  EXPECT_EQ(provider.getSha1LinkForVersion("1.2.3"), "https://repo.example/ombrix/1.2.3/ombrix-1.2.3.tar.gz.sha1");
  EXPECT_EQ(F::trimTrailingSlash("a///"), "a");
  EXPECT_EQ(F::trimTrailingSlash("///"), "");
  EXPECT_EQ(F::trimTrailingSlash(""), "");
  EXPECT_EQ(F::trimTrailingSlash("a/b"), "a/b");
  const std::string sha(40, 'a');
  EXPECT_TRUE(F::isSha1("0123456789abcdef0123456789abcdef01234567"));
  EXPECT_FALSE(F::isSha1("0123456789ABCDEF0123456789ABCDEF01234567"));
  EXPECT_FALSE(F::isSha1(sha + "\n"));
  EXPECT_FALSE(F::isSha1(sha.substr(1)));
}

TEST(OmbrixDistribution, LocalBuildSearchOrder) {
  using app::os::CpuArch;
  using app::os::Os;
  using E = download::OmbrixLocalBinaryEyeballer;
  EXPECT_EQ(E::candidatePaths(CpuArch::X86_64, Os::Linux, Os::Linux, CpuArch::X86_64),
            (std::vector<std::string>{"x86_64-unknown-linux-musl/debug/ombrix", "x86_64-unknown-linux-gnu/debug/ombrix", "debug/ombrix",
                                      "x86_64-unknown-linux-musl/release/ombrix", "x86_64-unknown-linux-gnu/release/ombrix",
                                      "release/ombrix"}));
  EXPECT_EQ(E::candidatePaths(CpuArch::ARM64, Os::Linux, Os::Windows, CpuArch::X86_64),
            (std::vector<std::string>{"aarch64-unknown-linux-musl/debug/ombrix", "aarch64-unknown-linux-gnu/debug/ombrix",
                                      "aarch64-unknown-linux-musl/release/ombrix", "aarch64-unknown-linux-gnu/release/ombrix"}));
  EXPECT_EQ(E::candidatePaths(CpuArch::X86_64, Os::Windows, Os::Windows, CpuArch::X86_64),
            (std::vector<std::string>{"x86_64-pc-windows-gnu/debug/ombrix.exe", "debug/ombrix.exe", "x86_64-pc-windows-gnu/release/ombrix.exe",
                                      "release/ombrix.exe"}));

  // A debug build wins over a release build.
  const auto root = std::filesystem::temp_directory_path() / ("eyeballer-" + randomUuidText());
  for (const char* relative : {"quill/native/target/x86_64-unknown-linux-musl/release/ombrix", "quill/native/target/x86_64-unknown-linux-gnu/debug/ombrix"}) {
    std::filesystem::create_directories((root / relative).parent_path());
    std::ofstream(root / relative) << "x";
  }
  EXPECT_EQ(E::tryGetLocalBinary(root, CpuArch::X86_64, Os::Linux), root / "quill/native/target/x86_64-unknown-linux-gnu/debug/ombrix");
  EXPECT_EQ(E::tryGetLocalBinary(root, CpuArch::ARM64, Os::Linux), std::nullopt);
  std::filesystem::remove_all(root);
}

TEST(OmbrixPlatforms, TableAndVariables) {
  const auto& consts = deploy::OmbrixOsConsts::instance();
  std::vector<std::string> keys;
  for (const auto& p : consts.platforms()) {
    keys.push_back(p.unameKey + "=" + p.executableName);
    EXPECT_EQ(consts.pairOfUname(p.unameKey), p.pair);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"Linux_x86_64=ombrix-x86_64-unknown-linux-musl-release",
                                            "Linux_aarch64=ombrix-aarch64-unknown-linux-musl-release",
                                            "Windows_AMD64=ombrix-x86_64-pc-windows-gnu-release.exe", "Windows_ARM64=unsupported",
                                            "Darwin_x86_64=unsupported", "Darwin_arm64=ombrix-aarch64-apple-darwin-release"}));
  EXPECT_EQ(consts.pairOfUname("linux_x86_64"), std::nullopt);
  EXPECT_EQ(deploy::isoDuration(std::chrono::milliseconds(2500)), "PT2.5S");
  EXPECT_EQ(deploy::isoDuration(std::chrono::milliseconds(0)), "PT0S");
  EXPECT_EQ(deploy::isoDuration(std::chrono::milliseconds(61000)), "PT1M1S");
}

TEST(OmbrixSessions, ReconnectDelays) {
  using S = OmbrixConnectionService;
  const std::vector<std::tuple<int32_t, int64_t>> table = {{-3, 1000}, {0, 1000}, {1, 1000}, {2, 2000}, {3, 4000}, {10, 512000},
                                                           {31, int64_t(1) << 30 << 0}, {1000, int64_t(1) << 30}};
  for (const auto& [attempt, baseMillis] : table) {
    const int64_t base = attempt >= 31 ? (int64_t(1) << 30) * 1000 : baseMillis;
    EXPECT_EQ(S::reconnectDelayWith(attempt, 0.0).count(), base) << attempt;
    EXPECT_LT(S::reconnectDelayWith(attempt, 0.2499999).count(), base * 5 / 4) << attempt;
    const auto drawn = S::defaultReconnectDelay(attempt).count();
    EXPECT_GE(drawn, base);
    EXPECT_LT(drawn, base * 5 / 4);
  }
  const std::string id = randomUuidText();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
}

TEST(OmbrixDeployLines, SelfCheckAndOutputLines) {
  rt::RunBlocking([]() -> rt::Task<void> {
    auto tracker = co_await statuses::OmbrixDeploymentProcessTracker::create();
    deploy::OmbrixDeploymentOutputCallbacks callbacks(tracker, deploy::deployerLogger());
    co_await callbacks.handleCustomStdoutLine("~STATUS:   using-local-ombrix:::/c/d  ");
    EXPECT_EQ(tracker->getCurrentStatus(), OmbrixDeploymentStatus(st::FoundLocalInstallation{"/c/d"}));
    co_await callbacks.handleCustomStdoutLine("~SELF-CHECK: {\"ombrix_version\":\"1.0\",\"pid\":77,\"architecture\":\"x86_64\"}");
    EXPECT_EQ(tracker->getCurrentStatus(), OmbrixDeploymentStatus(st::SelfCheckCompleted{"1.0", "x86_64", 77}));
    EXPECT_EQ(callbacks.agentPid(), 77);
    for (const std::string& bad : std::vector<std::string>{"~SELF-CHECK:{\"ombrix_version\":\"1\",\"pid\":1,\"architecture\":\"a\",\"x\":1}",
                                  "~SELF-CHECK:{\"ombrix_version\":\"1\",\"architecture\":\"a\"}"}) {
      bool failed = false;
      try {
        co_await callbacks.handleCustomStdoutLine(bad);
      } catch (const quill::util::IllegalArgumentException&) {
        failed = true;
      }
      EXPECT_TRUE(failed) << bad;
    }
    EXPECT_EQ(callbacks.tryParseResult("~OUTPUT: {\"remote_port\":4242}"), deploy::OmbrixDeployResult{4242});
    EXPECT_EQ(callbacks.tryParseResult("~OUTPUT:{\"remote_port\":4242}"), std::nullopt);
    EXPECT_EQ(callbacks.tryParseResult("~OUTPUT: port 4242"), std::nullopt);
    deploy::OmbrixDeploymentLoggingCallbacks logging;
    EXPECT_EQ(logging.getLogMessagePrefix("id-1", "anything") + " STDOUT: x", "id-1 deploy_script REMOTE-LOG:  STDOUT: x");
  });
}

}  // namespace
}  // namespace app::daemon::ombrix
