/*
 * Runs SignatureVerifier against a local HTTP host that serves a key bundle, a checksum and the
 * checksum's signature for an archive already on disk. Verification sets up the passing situation,
 * and a test replaces single replies before running the verifier to reach one particular failure.
 * The outcomes kept apart are success, a refused archive, a failed download and cancellation.
 * After each of these the tests call expectNoArtifacts, so cleaning up is part of what the
 * verifier must do on all four ways out.
 */
#include "daemon/remdev/thinclient/signature_verifier.h"

#include <gmock/gmock.h>

#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/download_host.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature {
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

// The archive "archive.bin" downloaded into a directory, and a host with its signed checksum.
struct Verification {
  // Declaration order matters: the verifier's initializer uses the host's address, the provider
  // and the temp path, so these must be constructed before it.
  DownloadHost host;
  RecordingProvider provider;
  TempDir dir;
  fs::path archive = dir.path / "dl" / "archive.bin";
  fs::path temp = dir.path / "tmp";
  SignatureVerifier verifier{{app::uri::Uri::parse(host.url("/KEYS")), temp}, provider, slurp(fixture("master.asc"))};

  Verification() {
    // The verifier was given this path before the directory existed; it has to be there by the
    // time run is called.
    fs::create_directories(temp);
    spit(archive, slurp(fixture("archive.bin")));
    host.serve("/KEYS", slurp(fixture("keys.asc")));
    host.serve("/builds/archive.bin.sha256", slurp(fixture("checksum.txt")));
    host.serve("/builds/archive.bin.sha256.asc", slurp(fixture("checksum.txt.asc")));
  }
  // Blocks until the coroutine has finished, which keeps the captured references valid. Exceptions
  // from the verifier reach the calling test, which relies on that for the failure cases.
  void run(const std::string& query = "") {
    rt::RunBlocking([&]() -> Task<void> {
      co_await verifier.verifySignature(app::uri::Uri::parse(host.url("/builds/archive.bin" + query)), archive);
    });
  }
  void expectNoArtifacts() {
    EXPECT_TRUE(fs::is_empty(temp));
    // The one remaining entry is the archive itself, so a checksum or signature left beside it
    // would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(archive.parent_path()), fs::directory_iterator()), 1);
  }
};

TEST(SignatureVerifierTest, AVendorSignedArchivePassesAndLeavesNothingBehind) {
  Verification v;
  CapturedLog log;
  // The query belongs to the archive's address. The checksum must still be requested at
  // /builds/archive.bin.sha256, with the suffix on the path and not after the query.
  v.run("?channel=eap");
  v.expectNoArtifacts();
  EXPECT_EQ(v.host.count("/builds/archive.bin.sha256"), 1u);
  EXPECT_EQ(v.host.count("/KEYS"), 1u);
  EXPECT_TRUE(log.errors().empty());
  EXPECT_THAT(log.at(app::logger::Level::INFO), ::testing::Contains("Signature verified for " + v.archive.string()));
}

TEST(SignatureVerifierTest, RefusedArchivesCarryTheVerifiersReason) {
  struct Case {
    const char* what;
    const char* checksum;
    const char* signature;
    std::string reason;
  };
  // The cases fail for different reasons: the signing key, the file name inside the checksum, and
  // the digest. The outer message is the same for them, so it is the cause that tells them apart.
  const Case cases[] = {
      {"a key not in KEYS", "checksum.txt", "sig_stranger.asc", "No keys matched signature for "},
      {"a checksum for another file", "cs_other.txt", "cs_other.txt.asc", "Expected file name 'archive.bin', but got 'other.bin'"},
      {"a wrong digest", "cs_wrongsum.txt", "cs_wrongsum.txt.asc", "Failed to verify SHA-256 checksum for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Verification v;
    // These replies take the place of the good ones the constructor registered.
    v.host.serve("/builds/archive.bin.sha256", slurp(fixture(c.checksum)));
    v.host.serve("/builds/archive.bin.sha256.asc", slurp(fixture(c.signature)));
    CapturedLog log;
    try {
      v.run();
      ADD_FAILURE();
    } catch (const ArchiveVerificationException& failure) {
      EXPECT_EQ(std::string(failure.what()), "Unable to verify signature for " + v.archive.string());
      EXPECT_EQ(failure.archivePath, v.archive);
      EXPECT_THAT(quill::util::MessageOf(failure.cause()), ::testing::StartsWith(c.reason));
    }
    EXPECT_THAT(log.errors(), ::testing::ElementsAre("Failed to verify signature for " + v.archive.string()));
    v.expectNoArtifacts();
  }
}

// A 404 surfaces as NotFoundException and not as a verification failure. The zero count shows that
// the signature is not requested once the checksum is missing.
TEST(SignatureVerifierTest, AMissingChecksumIsADownloadFailure) {
  Verification v;
  v.host.reply("/builds/archive.bin.sha256", {404, {}, "gone"});
  EXPECT_THROW(v.run(), NotFoundException);
  EXPECT_EQ(v.host.count("/builds/archive.bin.sha256.asc"), 0u);
  v.expectNoArtifacts();
}

TEST(SignatureVerifierTest, CancellationDuringADownloadIsPassedOnAfterCleanUp) {
  Verification v;
  // The host sends 10 of 5000 bytes and then stalls, so the download cannot complete and
  // cancellation has to interrupt it.
  v.host.reply("/builds/archive.bin.sha256.asc",
               {.status = 200, .body = std::string(5000, 'x'), .partial = 10, .stallAfterPart = true});
  CapturedLog log;
  const bool cancelled = thinclient_test::cancelOnceStarted([&](rt::Channel<int> started) -> Task<void> {
    // The handler holds its own copy of the channel. It signals on the signature's request, so the
    // cancel arrives in mid-download and not before the work has begun.
    v.host.onRequest([started](const std::string& path) {
      if (path.ends_with(".asc")) started.TrySend(1);  // the signature's download is under way
    });
    co_await v.verifier.verifySignature(app::uri::Uri::parse(v.host.url("/builds/archive.bin")), v.archive);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(log.errors().empty());
  v.expectNoArtifacts();
}

// Port and query survive the suffix, which lands at the end of the path. A URL without a path has
// nothing to extend and is refused.
TEST(SignatureVerifierTest, PathSuffixesKeepTheRestOfTheUrl) {
  EXPECT_EQ(SignatureVerifier::addPathSuffix(app::uri::Uri::parse("https://h:8/d/x.tar.gz?q=1"), ".sha256").text(),
            "https://h:8/d/x.tar.gz.sha256?q=1");
  try {
    SignatureVerifier::addPathSuffix(app::uri::Uri::parse("https://h"), ".sha256");
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& failure) {
    EXPECT_EQ(std::string(failure.what()), "Expected URI path to be present: https://h");
  }
  EXPECT_EQ(SignatureVerifier::addSuffix("/d/x.zip", ".sha256.asc"), fs::path("/d/x.zip.sha256.asc"));
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::signature
