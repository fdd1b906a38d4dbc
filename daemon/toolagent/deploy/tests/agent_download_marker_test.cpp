// What the script's input receives after a file request: the upload through its own command, then the
// end marker with the URL as received and two line ends (CR LF on a Windows host), and nothing at all
// when the request fails.
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/toolagent/deploy/download_requests.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;

// A remote command that takes its input, says nothing and exits 0.
class QuietProcess final : public SshProcess {
 public:
  quill::runtime::Task<int32_t> awaitFinished() override { co_return 0; }
  void close(bool) override {}
  quill::runtime::Task<void> closeInput() override { co_return; }
  void consumeInput(std::istream& input) override {
    std::lock_guard lock(mutex_);
    input_.append(std::istreambuf_iterator<char>(input), {});
  }
  void consumeInput(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mutex_);
    input_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::optional<int32_t> getDynamicForwardingPort() const override { return std::nullopt; }
  rt::Flow<std::string> getErrorOutput() const override { return rt::FlowOf(std::vector<std::string>{}); }
  std::string getId() const override { return "quiet"; }
  rt::Flow<std::string> getOutput() const override { return rt::FlowOf(std::vector<std::string>{}); }
  std::string input() {
    std::lock_guard lock(mutex_);
    return input_;
  }

 private:
  std::mutex mutex_;
  std::string input_;
};

class QuietConnection final : public SshConnection {
 public:
  Task<std::shared_ptr<SshProcess>> executeCommand(std::vector<std::string> words, bool, bool, bool) override {
    std::lock_guard lock(mutex_);
    commands.push_back(words);
    uploads.push_back(std::make_shared<QuietProcess>());
    co_return uploads.back();
  }
  std::mutex mutex_;
  std::vector<std::vector<std::string>> commands;
  std::vector<std::shared_ptr<QuietProcess>> uploads;
};

class LocalSnapshotProvider final : public DaemonAgentDistributionProvider {
 public:
  explicit LocalSnapshotProvider(fs::path file) : file_(std::move(file)) {}
  const std::string& buildNumber() const override { return build_; }
  const LumenrtDistributionProvider& lumenrtDistributionProvider() const override { return runtimes_; }
  Task<std::optional<DaemonDistributionInfo>> getAgentDistribution(Os, CpuArch) override {
    co_return DaemonDistributionInfo{"file://" + file_.string(), std::string(64, 'a')};
  }

 private:
  fs::path file_;
  std::string build_ = "1";
  LumenrtDistributionProvider runtimes_;
};

TEST(DownloadMarker, UploadThenMarkerWithTheHostsLineEnds) {
  app::daemon::openssh::testing::TempDirectory dir("vmark");
  const fs::path snapshot = dir.path() / "snapshot.tar.gz";
  std::ofstream(snapshot, std::ios::binary) << "local build";
  const std::string cachedBody = "cached runtime";
  const std::string cachedUrl = "https://vendor.invalid/jre/rt.tar.gz";
  const std::string digest = app::network::toHashString(cachedBody);
  fs::create_directories(dir.path() / "download");
  std::ofstream(dir.path() / "download" / DaemonAgentDeploymentDownloadRequestHandler::cachedFileName(cachedUrl, digest), std::ios::binary)
      << cachedBody;
  auto handler = std::make_shared<DaemonAgentDeploymentDownloadRequestHandler>(std::make_shared<LocalSnapshotProvider>(snapshot),
                                                                               PossibleUrls{{cachedUrl, digest}}, app::logger::Companion::instance(),
                                                                               dir.path() / "download");
  const struct {
    std::string url;
    bool windows;
    std::string uploaded;
    std::string marker;
  } cases[] = {
      {"inline://satchelcli-x.tar.gz?os=linux&arch=x86_64", false, "local build",
       "~END DOWNLOAD FILE inline://satchelcli-x.tar.gz?os=linux&arch=x86_64\n\n"},
      {"inline://satchelcli-x.tar.gz?os=windows&arch=aarch64", true, "local build",
       "~END DOWNLOAD FILE inline://satchelcli-x.tar.gz?os=windows&arch=aarch64\r\n\r\n"},
      {cachedUrl, false, cachedBody, "~END DOWNLOAD FILE " + cachedUrl + "\n\n"},  // no network: the cached file has the digest
  };
  for (const auto& c : cases) {
    auto connection = std::make_shared<QuietConnection>();
    auto script = std::make_shared<QuietProcess>();
    rt::RunBlocking([&]() -> Task<void> { co_await handler->handleDownloadRequest(c.url, "/remote/agent.tmp", connection, script, c.windows); },
                    rt::Context(rt::dispatchers::Default()));
    ASSERT_EQ(connection->uploads.size(), 1u) << c.url;
    EXPECT_EQ(connection->uploads[0]->input(), c.uploaded);
    EXPECT_EQ(script->input(), c.marker);
  }
  auto connection = std::make_shared<QuietConnection>();
  auto script = std::make_shared<QuietProcess>();
  EXPECT_THROW(rt::RunBlocking([&]() -> Task<void> {
                 co_await handler->handleDownloadRequest("https://vendor.invalid/other", "/remote/x", connection, script, false);
               }),
               quill::util::IllegalStateException);
  EXPECT_TRUE(connection->commands.empty());
  EXPECT_EQ(script->input(), "") << "nothing reaches the script after a failed request";
}

}  // namespace
}  // namespace app::daemon::agent::deploy
