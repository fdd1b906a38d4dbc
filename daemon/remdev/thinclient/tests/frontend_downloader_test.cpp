#include "daemon/remdev/thinclient/frontend_downloader.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <iostream>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/download_host.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using rt::Task;
using thinclient_test::CapturedLog;
using thinclient_test::DownloadHost;
using thinclient_test::RecordingProvider;
using thinclient_test::slurp;
using thinclient_test::spit;
using thinclient_test::TempDir;

const auto fixture = thinclient_test::pgpFixture;

constexpr const char* kArchivePath = "/builds/VelmoraClient-1.tar.gz";

// The downloader as the daemon builds it, against a host that serves build 1 signed by the test
// master's sub-key; its cache in a temporary directory of its own or in `at`.
struct Road {
  DownloadHost host;
  RecordingProvider provider;
  std::optional<TempDir> ownCache;
  fs::path cache;
  std::unique_ptr<FrontendDownloader> downloader;

  explicit Road(std::optional<fs::path> at = std::nullopt) {
    if (!at) ownCache.emplace();
    cache = at ? *at : ownCache->path;
    for (const std::string suffix : {"", ".sha256", ".sha256.asc"}) {
      host.serve(std::string(kArchivePath) + suffix, slurp(fixture(std::string("VelmoraClient-1.tar.gz") + suffix)));
    }
    host.serve("/KEYS", slurp(fixture("keys.asc")));
    FrontendDownloaderSettings settings{host.url("/builds/"), host.url("/KEYS"), slurp(fixture("master.asc"))};
    downloader = InitializeFrontendDownloaderFuncs::frontendDownloader(provider, cache, settings);
  }
  fs::path temp() const { return cache / "remDev" / "tmp"; }
  fs::path installations() const { return cache / "remDev" / "frontend-download"; }

  // One collection of `build` into `events`; a failure passes on, the events before it kept.
  Task<void> collectInto(std::vector<FrontendDownloadEvent>& events, std::string build = "1") const {
    auto record = [&events](FrontendDownloadEvent event) -> Task<void> {
      events.push_back(std::move(event));
      co_return;
    };
    co_await downloader->download(build).Collect(record);
  }
  std::vector<FrontendDownloadEvent> collect(const std::string& build = "1") const {
    std::vector<FrontendDownloadEvent> events;
    rt::RunBlocking([&]() -> Task<void> { co_await collectInto(events, build); });
    return events;
  }
};

Progress step(FrontendDownloadStep s, std::optional<double> value = std::nullopt) { return Progress{s, value}; }

TEST(FrontendDownloaderTest, InstallsOnceAndThenAnswersFromTheCache) {
  Road road;
  const auto events = road.collect();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[0], FrontendDownloadEvent(step(FrontendDownloadStep::CHECKING_EXISTING_INSTALLATION)));
  EXPECT_EQ(events[1], FrontendDownloadEvent(step(FrontendDownloadStep::DOWNLOADING_ARCHIVE)));
  EXPECT_EQ(events[2], FrontendDownloadEvent(step(FrontendDownloadStep::DOWNLOADING_ARCHIVE, 0.0)));
  EXPECT_EQ(events[events.size() - 4], FrontendDownloadEvent(step(FrontendDownloadStep::DOWNLOADING_ARCHIVE, 1.0)));
  EXPECT_EQ(events[events.size() - 3], FrontendDownloadEvent(step(FrontendDownloadStep::VERIFYING_ARCHIVE)));
  EXPECT_EQ(events[events.size() - 2], FrontendDownloadEvent(step(FrontendDownloadStep::EXTRACTING_ARCHIVE)));
  const auto* success = std::get_if<Success>(&events.back());
  ASSERT_TRUE(success);
  const fs::path installation = success->installation.installationPath;
  EXPECT_EQ(installation.parent_path(), road.installations());
  EXPECT_THAT(installation.filename().string(), ::testing::MatchesRegex("VelmoraClient-1\\.tar\\.gz-[0-9a-f]{10}\\.ide\\.d"));
  EXPECT_EQ(slurp(installation / "bin" / "velmora_client.sh"), "#!/bin/sh\necho client\n");
  EXPECT_TRUE(fs::exists(installation / ".manifest.txt"));
  EXPECT_TRUE(fs::is_empty(road.temp()));
  EXPECT_EQ(road.downloader->lockRegistry().size(), 0u);

  const size_t requests = road.host.total();
  const auto cached = road.collect();
  EXPECT_THAT(cached, ::testing::ElementsAre(FrontendDownloadEvent(step(FrontendDownloadStep::CHECKING_EXISTING_INSTALLATION)),
                                             FrontendDownloadEvent(Success{FrontendInstallation{installation}})));
  EXPECT_EQ(road.host.total(), requests);

  std::ofstream(installation / "bin" / "velmora_client.sh", std::ios::app) << "# changed\n";
  road.collect();
  EXPECT_EQ(road.host.count(kArchivePath), 2u);  // a changed installation is installed afresh
  EXPECT_EQ(slurp(installation / "bin" / "velmora_client.sh"), "#!/bin/sh\necho client\n");
}

TEST(FrontendDownloaderTest, TwoCollectionsOfOneBuildDownloadOnce) {
  Road road;
  std::vector<FrontendDownloadEvent> first, second;
  rt::RunBlocking([&](rt::Scope scope) -> Task<void> {
    auto a = [&]() -> Task<void> { co_await road.collectInto(first); };
    auto b = [&]() -> Task<void> { co_await road.collectInto(second); };
    auto one = scope.Launch(a);
    auto two = scope.Launch(b);
    co_await rt::Join(one);
    co_await rt::Join(two);
  });
  EXPECT_EQ(road.host.count(kArchivePath), 1u);
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(first.back(), second.back());
  EXPECT_TRUE(std::holds_alternative<Success>(first.back()));
}

TEST(FrontendDownloaderTest, ARefusedArchiveLeavesNeitherArchiveNorInstallation) {
  Road road;
  road.host.serve(std::string(kArchivePath) + ".sha256.asc", slurp(fixture("sig_stranger.asc")));
  CapturedLog log;
  EXPECT_THROW(road.collect(), ArchiveVerificationException);
  EXPECT_TRUE(fs::is_empty(road.temp()));
  EXPECT_TRUE(fs::is_empty(road.installations()));
  for (const auto& line : log.errors()) EXPECT_THAT(line, ::testing::Not(::testing::StartsWith("Unexpected error")));
}

// Root may delete anything a mode forbids, so the child run of this test may delete nothing at all.
TEST(FrontendDownloaderTest, AnOldArchiveThatCannotBeDeletedFailsBeforeTheDownload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const thinclient_test::SharedTestDirectory shared;
  auto child = [&] {
    if (!thinclient_test::denyRemovals()) std::_Exit(2);
    Road road(shared.path);
    const FrontendDownloaderConfiguration configuration{road.host.url("/builds/"), road.installations(), road.temp()};
    const fs::path archive = FrontendDownloadInfo::build("1", road.installations(), road.temp(), configuration).archivePath;
    spit(archive, "an old, partial archive");
    std::vector<FrontendDownloadEvent> events;
    std::string failedPath;
    try {
      rt::RunBlocking([&]() -> Task<void> { co_await road.collectInto(events); });
    } catch (const FileModificationException& failure) {
      failedPath = failure.path.string();
    }
    const bool downloaded = std::any_of(events.begin(), events.end(), [](const FrontendDownloadEvent& event) {
      const auto* progress = std::get_if<Progress>(&event);
      return progress && progress->step == FrontendDownloadStep::DOWNLOADING_ARCHIVE;
    });
    std::cerr << "failed path: " << failedPath << ", events: " << events.size() << ", requests: " << road.host.total() << "\n";
    std::_Exit(failedPath == archive.string() && !downloaded && road.host.total() == 0 && fs::exists(archive) ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST(FrontendDownloaderTest, CancellingMidBodyLeavesNothingAndLogsNoError) {
  Road road;
  road.host.reply(kArchivePath, {.status = 200,
                                 .body = slurp(fixture("VelmoraClient-1.tar.gz")),
                                 .partial = 100,
                                 .stallAfterPart = true});
  CapturedLog log;
  const bool cancelled = thinclient_test::cancelOnceStarted([&](rt::Channel<int> started) -> Task<void> {
    auto record = [started](FrontendDownloadEvent event) -> Task<void> {
      const auto* progress = std::get_if<Progress>(&event);
      if (progress && progress->progress && *progress->progress > 0) started.TrySend(1);
      co_return;
    };
    co_await road.downloader->download("1").Collect(record);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_TRUE(fs::is_empty(road.temp()));
  EXPECT_TRUE(fs::is_empty(road.installations()));
  EXPECT_EQ(road.downloader->lockRegistry().size(), 0u);
}

// Each chunk that the transfer hands over (at most 16 KiB from the HTTP library) is one event: a 4 MiB
// archive gives hundreds of them, each a little further, none merged with the next.
TEST(FrontendDownloaderTest, EveryChunkOfTheArchiveIsOneProgressEvent) {
  Road road;
  constexpr int64_t kSize = 4 << 20;
  road.host.serve(kArchivePath, std::string(kSize, 'a'));  // its signature check then fails
  CapturedLog log;
  std::vector<FrontendDownloadEvent> events;
  EXPECT_THROW(rt::RunBlocking([&]() -> Task<void> { co_await road.collectInto(events); }), ArchiveVerificationException);
  std::vector<double> fractions;
  for (const auto& event : events) {
    const auto* progress = std::get_if<Progress>(&event);
    if (progress && progress->step == FrontendDownloadStep::DOWNLOADING_ARCHIVE && progress->progress) fractions.push_back(*progress->progress);
  }
  ASSERT_GE(fractions.size(), static_cast<std::size_t>(kSize / (16 << 10)));
  EXPECT_EQ(fractions.front(), 0.0);
  EXPECT_EQ(fractions.back(), 1.0);
  for (std::size_t i = 1; i < fractions.size(); ++i) {
    EXPECT_GT(fractions[i], fractions[i - 1]) << i;
    EXPECT_LE((fractions[i] - fractions[i - 1]) * kSize, double(16 << 10) + 1) << i;
  }
}

TEST(FrontendDownloaderTest, AnInvalidBuildNumberFailsBeforeTheLock) {
  Road road;
  CapturedLog log;
  std::vector<FrontendDownloadEvent> events;
  EXPECT_THROW(rt::RunBlocking([&]() -> Task<void> { co_await road.collectInto(events, "1 2"); }),
               app::uri::UriSyntaxException);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_EQ(road.host.total(), 0u);
}

TEST(FrontendDownloaderTest, ProgressFractions) {
  EXPECT_EQ(toProgress(5, std::nullopt), std::nullopt);
  EXPECT_EQ(toProgress(0, 0), 1.0);
  EXPECT_EQ(toProgress(50, 200), 0.25);
  EXPECT_EQ(toProgress(300, 200), 1.0);
  EXPECT_EQ(toString(FrontendDownloadEvent(step(FrontendDownloadStep::VERIFYING_ARCHIVE))),
            "Progress(step=VERIFYING_ARCHIVE, progress=null)");
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
