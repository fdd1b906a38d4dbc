// Whole deployments from a package repository on loopback (HTTPS with a CA made for the run) against
// the loopback sshd: the archive fetched by the host's script or, on a host without a download tool, by
// the daemon; the agent over TLS directly and through the connection's SOCKS port, its self-deletion,
// and the checksum problems that fail a first deployment.

#include "applib/logger/recording_logger.h"
#include "daemon/ombrix/tests/agent_calls.h"
#include "daemon/ombrix/tests/package_repository.h"
#include "daemon/ombrix/tests/road_fixture.h"
#include "daemon/ombrix/tests/socks_relay.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

namespace app::daemon::ombrix::testing {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace st = statuses::status;
using namespace app::daemon::openssh::testing;
using namespace road;

TEST(OmbrixDeployRoad, ArchiveFromTheRepositoryOverTlsAndItsSelfDeletion) {
  const auto pki = testing_support::TestPki::Create();
  PackageRepository repo(pki, "2.0");
  Road road;
  // The script's own download trusts the run's CA.
  const fs::path ca = road.dir() / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;
  road.writeOverride("CURL_CA_BUNDLE=" + shellQuoted(ca.string()) + "\nexport CURL_CA_BUNDLE\n");
  auto recordingLogger = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recordingLogger);
  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, repo.base(), pki.ca_pem);
    OmbrixDeploymentSettings settings{endpoint::RandomPort{"127.0.0.1"}};
    settings.selfDeleteOnExit = true;
    // TLS material, the CA's PEM without its final line feed.
    std::string caPem = pki.ca_pem;
    while (!caPem.empty() && caPem.back() == '\n') caPem.pop_back();
    settings.tlsServerData = std::make_shared<TlsServerData>(pki.server_pem, pki.server_key, caPem);
    auto started = co_await startFollowed(service, scope, connection, "2.0", settings);
    const auto deployed = co_await started.recorder->awaitKind<st::SuccessfullyDeployedOmbrix>();
    const auto download = co_await started.recorder->awaitKind<st::DownloadingNewOmbrix>();
    EXPECT_EQ(download.snapshotUrl, repo.base() + "/2.0/ombrix-2.0.tar.gz");
    const fs::path agentDir = road.cache() / "ombrix-2.0";
    EXPECT_TRUE(fs::exists(agentDir / ".extracted"));

    grpc::SslCredentialsOptions options;
    options.pem_root_certs = pki.ca_pem;
    options.pem_cert_chain = pki.client_pem;
    options.pem_private_key = pki.client_key;
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    {
      auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(deployed.remotePort), grpc::SslCredentials(options), args);
      grpc::Status status;
      const auto direct = callInfoPid(channel, &status);
      EXPECT_TRUE(status.ok()) << status.error_message();
      // While this client keeps the agent up: gRPC and curl over TLS through the SSH connection's
      // SOCKS port, checking the agent's certificate and showing the client's.
      SocksRelay relay(deployed.localProxyPort, "127.0.0.1", deployed.remotePort);
      grpc::Status viaSocks;
      const auto proxied = callInfoPid(grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(relay.port()), grpc::SslCredentials(options), args),
                                    &viaSocks);
      EXPECT_TRUE(viaSocks.ok()) << viaSocks.error_message();
      EXPECT_EQ(proxied, direct);
      const std::string pkiDir = pki.dir + "/";
      auto curl = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", "--http2", "--cacert", pkiDir + "ca.pem",
                              "--cert", pkiDir + "client.pem", "--key", pkiDir + "client.key", "--socks5-hostname",
                              "127.0.0.1:" + std::to_string(deployed.localProxyPort),
                              "https://127.0.0.1:" + std::to_string(deployed.remotePort) + "/"});
      EXPECT_EQ(curl.exitCode, 0) << curl.output;
      EXPECT_EQ(curl.output.substr(curl.output.find(' ') + 1), "2") << curl.output;
    }
    // The only client left: the agent shuts down and deletes its extracted directory.
    co_await started.recorder->awaitKind<st::OmbrixStopped>();
    EXPECT_FALSE(fs::exists(agentDir));

    // The private key reached the agent on its input and no log, command line or script variable.
    const std::string keyBody = pki.server_key.substr(pki.server_key.find('\n') + 1, 40);
    EXPECT_EQ(connection->commandText().find(keyBody), std::string::npos);
    std::lock_guard lock(recordingLogger->mutex);
    for (const auto& record : recordingLogger->records) {
      EXPECT_EQ(record.message.value_or("").find(keyBody), std::string::npos) << *record.message;
    }
  });
  handle.close();
  const auto targets = repo.targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/ombrix/2.0/ombrix-2.0.tar.gz.sha1"), targets.end());
}

TEST(OmbrixDeployRoad, DaemonDownloadsWhenTheHostHasNoDownloadTool) {
  const auto pki = testing_support::TestPki::Create();
  PackageRepository repo(pki, "3.0");
  Road road;
  const fs::path bin = road.dir() / "bin";
  makeToolDirectory(bin, {"curl", "wget"}, {});
  for (const char* more : {"sh", "dash", "bash", "touch", "stty", "grep", "cp", "date", "printf", "test", "[", "which", "basename", "dirname"}) {
    if (auto real = findProgram(more); real && !fs::exists(bin / more)) fs::create_symlink(*real, bin / more);
  }
  road.writeOverride("PATH=" + shellQuoted(bin.string()) + "\nexport PATH\n");
  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, repo.base(), pki.ca_pem);
    OmbrixDeploymentSettings settings{endpoint::RandomPort{"127.0.0.1"}};
    settings.noShutdownOnDisconnect = true;
    auto started = co_await startFollowed(service, scope, connection, "3.0", settings);
    co_await started.recorder->awaitKind<st::SuccessfullyDeployedOmbrix>();
    EXPECT_TRUE(fs::exists(road.cache() / "ombrix-3.0/.extracted"));
    const auto targets = repo.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ombrix/3.0/ombrix-3.0.tar.gz"), 1) << "fetched once, by the daemon";
    const bool stopped = co_await service.terminateSession(started.id);
    EXPECT_TRUE(stopped);
  });
}

TEST(OmbrixDeployRoad, ChecksumProblemsFailTheFirstDeployment) {
  const auto pki = testing_support::TestPki::Create();
  PackageRepository repo(pki, "4.0");
  Road road;
  const fs::path ca = road.dir() / "ca.pem";
  std::ofstream(ca) << pki.ca_pem;
  road.writeOverride("CURL_CA_BUNDLE=" + shellQuoted(ca.string()) + "\nexport CURL_CA_BUNDLE\n");
  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, repo.base(), pki.ca_pem);
    OmbrixDeploymentSettings settings{endpoint::RandomPort{"127.0.0.1"}};

    repo.answerSha1(200, std::string(40, '0'));
    auto wrong = co_await startFollowed(service, scope, connection, "4.0", settings);
    const auto failed = co_await wrong.recorder->awaitKind<st::FailedToDeployOmbrix>();
    EXPECT_EQ(failed.deployError().type(), errors::OmbrixDeployErrorType::DOWNLOAD_ERROR);
    EXPECT_EQ(failed.deployError().text(), "Failed to download Ombrix on the remote host");

    repo.answerSha1(404, "missing");
    const std::string before = connection->commandText();
    auto missing = co_await startFollowed(service, scope, connection, "4.0", settings);
    const auto notProvided = co_await missing.recorder->awaitKind<st::FailedToDeployOmbrix>();
    EXPECT_EQ(notProvided.deployError().text(),
              "Invalid inline Ombrix download setup: sha1 is not provided for " + repo.base() + "/4.0/ombrix-4.0.tar.gz (HTTP 404 Not Found)");
    EXPECT_EQ(connection->commandText(), before) << "nothing ran on the host";
  });
}

}  // namespace
}  // namespace app::daemon::ombrix::testing
