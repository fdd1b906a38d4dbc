// The deployment's download layer against a TLS host on loopback, and the file requests it answers.
#include "applib/logger/recording_logger.h"
#include "applib/uri/uri.h"
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/toolagent/deploy/download_requests.h"
#include "daemon/toolagent/deploy/tests/fake_vendor_host.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using testing::FakeVendorHost;
using Handler = DaemonAgentDeploymentDownloadRequestHandler;

std::string messageOf(const std::exception_ptr& error) { return quill::util::MessageOf(error); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string sha256Of(const std::string& bytes) { return app::network::toHashString(bytes); }

template <class F>
auto run(F body) {
  return rt::RunBlocking(std::move(body), rt::Context(rt::dispatchers::Default()));
}

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override { handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_)); }
  void TearDown() override { handle_.reset(); }

  DownloadResult<std::monostate> fetchFile(const std::string& url, const fs::path& target) {
    return run([&]() -> Task<DownloadResult<std::monostate>> { co_return co_await downloader_.downloadFile(url, target); });
  }
  std::exception_ptr verified(const std::string& url, const std::string& digest, const fs::path& target) {
    return run([&]() -> Task<std::exception_ptr> {
      try {
        co_await DaemonDownloadUtil::downloadFile(url, digest, target, downloader_);
      } catch (const quill::util::Error&) {
        co_return std::current_exception();
      }
      co_return nullptr;
    });
  }

  FakeVendorHost host_;
  DaemonFileDownloader downloader_ = host_.downloader();
  app::daemon::openssh::testing::TempDirectory dir_{"vdl"};
  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(DownloadsTest, FileLandsOwnerOnlyWithNoTemporaryLeftBehind) {
  host_.serve("/a.tar.gz", "archive bytes");
  const fs::path target = dir_.path() / "a.tar.gz";
  std::ofstream(target) << "old content";
  ASSERT_TRUE(fetchFile(host_.url("/a.tar.gz"), target).isSuccess());
  EXPECT_EQ(readFile(target), "archive bytes");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(DownloadsTest, UnsuccessfulAnswersAndRefusedRedirects) {
  app::daemon::network::testing::TestServer plain([](const auto&, size_t) { return app::daemon::network::testing::Reply{200, {}, "plain"}; });
  host_.serve("/error", app::daemon::network::testing::Reply{500, {}, "boom"});
  host_.serve("/teapot", app::daemon::network::testing::Reply{418, {}, "tea"});
  host_.serve("/down", app::daemon::network::testing::Reply{302, {{"Location", plain.url("/x")}}, ""});
  host_.serve("/moved", app::daemon::network::testing::Reply{302, {{"Location", host_.url("/a")}}, ""});
  host_.serve("/a", "moved here");
  const fs::path target = dir_.path() / "t";
  const struct {
    std::string path;
    std::string message;
  } cases[] = {{"/none", "File not found: " + host_.url("/none")},
               {"/error", "Request failed: HTTP 500 Internal Server Error"},
               {"/teapot", "Request failed: HTTP 418 "},
               {"/down", "Refusing to follow a redirect from https to " + plain.url("/x")}};
  for (const auto& c : cases) {
    const auto result = fetchFile(host_.url(c.path), target);
    ASSERT_FALSE(result.isSuccess()) << c.path;
    EXPECT_EQ(messageOf(result.error()), c.message);
  }
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_FALSE(fs::exists(target));
  ASSERT_TRUE(fetchFile(host_.url("/moved"), target).isSuccess());
  EXPECT_EQ(readFile(target), "moved here");
}

TEST_F(DownloadsTest, StringsUseTheCallersNotFoundErrorAndRefuseEmptyBodies) {
  host_.serve("/empty", "");
  host_.serve("/digest.sha256", "abc\n");
  const auto lookup = [&](const std::string& path) {
    return run([&]() -> Task<DownloadResult<std::string>> {
      co_return co_await downloader_.downloadString(host_.url(path), [] { return std::make_exception_ptr(AgentNotFoundException()); });
    });
  };
  EXPECT_TRUE(quill::util::FindCause<AgentNotFoundException>(lookup("/missing").error()));
  EXPECT_EQ(messageOf(lookup("/empty").error()), "Request succeeded but response body is empty");
  EXPECT_EQ(lookup("/digest.sha256").value(), "abc\n");
}

TEST_F(DownloadsTest, UntrustedHostFails) {
  host_.serve("/a", "x");
  DaemonFileDownloader untrusting(DaemonFileDownloader::curlClients(nullptr));
  const auto result = run([&]() -> Task<DownloadResult<std::monostate>> { co_return co_await untrusting.downloadFile(host_.url("/a"), dir_.path() / "a"); });
  EXPECT_FALSE(result.isSuccess());
  EXPECT_EQ(host_.requestCount(), 0u);
}

TEST_F(DownloadsTest, VerifiedDownloadReusesReplacesAndRefuses) {
  const std::string body = "the archive";
  host_.serve("/good", body);
  host_.serve("/empty", "");
  const fs::path target = dir_.path() / "cached";
  EXPECT_EQ(verified(host_.url("/good"), sha256Of(body), target), nullptr);
  EXPECT_EQ(host_.requestsFor("/good"), 1u);
  std::string upper = sha256Of(body);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(verified(host_.url("/good"), upper, target), nullptr);
  EXPECT_EQ(host_.requestsFor("/good"), 1u);  // reused: no request
  EXPECT_EQ(recorder_->messages(app::logger::Level::INFO),
            std::vector<std::string>{"File '" + target.string() + "' was already downloaded from '" + host_.url("/good") + "', sha256 '" +
                                     upper + "'"});
  std::ofstream(target) << "stale";
  EXPECT_EQ(verified(host_.url("/good"), sha256Of(body), target), nullptr);
  EXPECT_EQ(readFile(target), body);

  const auto wrong = verified(host_.url("/good"), sha256Of("other"), target);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(messageOf(wrong), "File '" + target.string() + "' was downloaded from '" + host_.url("/good") + "', but has an incorrect sha256 checksum");
  const fs::path empty = dir_.path() / "empty";
  EXPECT_NE(verified(host_.url("/empty"), sha256Of("x"), empty), nullptr);
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(messageOf(verified(host_.url("/absent"), sha256Of("x"), empty)), "File not found: " + host_.url("/absent"));
}

TEST(DownloadRequests, FileNamesDurationsAndQueries) {
  const std::string digest = "0123456789abcdef";
  EXPECT_EQ(Handler::cachedFileName("https://h/a/b.tar.gz?x=1", digest), "0123456789-b.tar.gz?x=1");
  EXPECT_EQ(Handler::cachedFileName("https://h/a/", digest), "0123456789-");
  EXPECT_EQ(Handler::cachedFileName("noslash", digest), "0123456789-noslash");
  using std::chrono::milliseconds;
  const std::pair<std::chrono::nanoseconds, std::string> durations[] = {
      {milliseconds(3250), "PT3.25S"}, {milliseconds(0), "PT0S"}, {milliseconds(65000), "PT1M5S"},
      {std::chrono::hours(1), "PT1H"}, {std::chrono::microseconds(1500), "PT0.0015S"}};
  for (const auto& [elapsed, text] : durations) EXPECT_EQ(Handler::durationText(elapsed), text);
  EXPECT_EQ(Handler::parseInlineUriQueryParams("os=linux&os=windows&=x&flag&arch=a=b"),
            (std::map<std::string, std::string>{{"os", "windows"}, {"arch", "a=b"}}));
  EXPECT_TRUE(Handler::parseInlineUriQueryParams(std::nullopt).empty());
  EXPECT_TRUE(Handler::parseInlineUriQueryParams("").empty());
}

// A provider with one local build for Linux x86-64 and one remote build for Mac ARM64.
class LocalBuildProvider final : public DaemonAgentDistributionProvider {
 public:
  const std::string& buildNumber() const override { return build_; }
  const LumenrtDistributionProvider& lumenrtDistributionProvider() const override { return runtimes_; }
  Task<std::optional<DaemonDistributionInfo>> getAgentDistribution(Os os, CpuArch arch) override {
    if (os == Os::Linux && arch == CpuArch::X86_64) co_return DaemonDistributionInfo{"file:///builds/cli.tar.gz", std::string(64, 'a')};
    if (os == Os::Mac && arch == CpuArch::ARM64) co_return DaemonDistributionInfo{"https://h/cli.tar.gz", std::string(64, 'b')};
    co_return std::nullopt;
  }

 private:
  std::string build_ = "1";
  LumenrtDistributionProvider runtimes_;
};

TEST(DownloadRequests, RefusedRequestsNameTheirReason) {
  app::daemon::openssh::testing::TempDirectory dir("vdr");
  auto handler = std::make_shared<Handler>(std::make_shared<LocalBuildProvider>(), PossibleUrls{{"https://h/known.tar.gz", std::string(64, 'c')}},
                                           app::logger::Companion::instance(), dir.path() / "download");
  const std::pair<std::string, std::string> cases[] = {
      {"inline://x.tar.gz?arch=x86_64", "inline:// URL is missing 'os' query parameter: inline://x.tar.gz?arch=x86_64"},
      {"inline://x.tar.gz", "inline:// URL is missing 'os' query parameter: inline://x.tar.gz"},
      {"inline://x.tar.gz?os=Linux&arch=x86_64", "inline:// URL is missing 'os' query parameter: inline://x.tar.gz?os=Linux&arch=x86_64"},
      {"inline://x.tar.gz?os=%6Cinux&arch=x86_64", "inline:// URL is missing 'os' query parameter: inline://x.tar.gz?os=%6Cinux&arch=x86_64"},
      {"inline://x.tar.gz?os=linux&arch=arm", "inline:// URL is missing 'arch' query parameter: inline://x.tar.gz?os=linux&arch=arm"},
      {"inline://x?os=linux&os=windows&arch=x86_64", "Requested inline download of Satchel Agent for Windows/X86_64, but no local snapshot found"},
      {"inline://x?os=macos&arch=aarch64", "Requested inline download of Satchel Agent, but no local snapshot found"},
      {"INLINE://x?os=linux&arch=x86_64", "Requested unknown URL: INLINE://x?os=linux&arch=x86_64"},
      {"https://h/known.tar.gz/", "Requested unknown URL: https://h/known.tar.gz/"},
  };
  for (const auto& [url, message] : cases) {
    const auto failure = run([&]() -> Task<std::exception_ptr> {
      try {
        co_await handler->handleDownloadRequest(url, "/remote/x", nullptr, nullptr, false);
      } catch (const quill::util::Error&) {
        co_return std::current_exception();
      }
      co_return nullptr;
    });
    ASSERT_NE(failure, nullptr) << url;
    EXPECT_EQ(messageOf(failure), message);
  }
  EXPECT_THROW(run([&]() -> Task<void> { co_await handler->handleDownloadRequest("http://a b", "/r", nullptr, nullptr, false); }),
               app::uri::UriSyntaxException);
}

}  // namespace
}  // namespace app::daemon::agent::deploy
