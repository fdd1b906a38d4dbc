#include "daemon/ombrix/tests/package_repository.h"

#include "applib/http/tests/test_server.h"
#include "daemon/ombrix/provisioning.h"
#include "daemon/ombrix/tests/script_harness.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <mutex>

namespace app::daemon::ombrix::testing {

namespace fs = std::filesystem;
namespace net = app::daemon::network;

struct PackageRepository::State {
  explicit State(const testing_support::TestPki& pki) : tls(boost::asio::ssl::context::tls_server) {
    tls.use_certificate_chain(boost::asio::buffer(pki.server_pem));
    tls.use_private_key(boost::asio::buffer(pki.server_key), boost::asio::ssl::context::pem);
  }
  net::testing::Reply answer(const net::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex);
    targets.push_back(request.target);
    if (request.target == archivePath) return {200, {}, archive};
    if (request.target == archivePath + ".sha1") return sha1Reply;
    return {404, {}, "no"};
  }

  openssh::testing::TempDirectory dir{"orepo"};
  boost::asio::ssl::context tls;
  std::string archive;
  std::string archivePath;
  mutable std::mutex mutex;
  net::testing::Reply sha1Reply;
  std::vector<std::string> targets;
  std::unique_ptr<net::testing::TestServer> server;  // last: stopped before what it answers from
};

PackageRepository::PackageRepository(const testing_support::TestPki& pki, const std::string& version)
    : state_(std::make_unique<State>(pki)) {
  const fs::path staging = state_->dir.path() / "staging";
  fs::create_directories(staging);
  fs::copy_file(OMBRIX_BINARY, staging / "ombrix-x86_64-unknown-linux-musl-release");
  const fs::path archive = state_->dir.path() / "archive.tar.gz";
  openssh::testing::runCommand(
      {"tar", "-C", staging.string(), "-czf", archive.string(), "ombrix-x86_64-unknown-linux-musl-release"});
  state_->archive = readWhole(archive);
  state_->archivePath = "/ombrix/" + version + "/ombrix-" + version + ".tar.gz";
  state_->sha1Reply = {200, {}, deploy::DefaultOmbrixArchiveDownloader::sha1(state_->archive)};
  state_->server = std::make_unique<net::testing::TestServer>(
      [state = state_.get()](const net::testing::RecordedRequest& request, size_t) { return state->answer(request); },
      &state_->tls);
}

PackageRepository::~PackageRepository() = default;

std::string PackageRepository::base() const { return state_->server->url("/ombrix"); }

std::vector<std::string> PackageRepository::targets() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets;
}

void PackageRepository::answerSha1(int status, std::string body) {
  std::lock_guard lock(state_->mutex);
  state_->sha1Reply = {status, {}, std::move(body)};
}

}  // namespace app::daemon::ombrix::testing
