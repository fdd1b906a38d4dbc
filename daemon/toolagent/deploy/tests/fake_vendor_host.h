#pragma once
// A stand-in for the vendor download host on 127.0.0.1 over TLS, with a certificate authority made at
// test start: files served by path, every request recorded, 404 for what it does not hold.

#include "applib/http/tests/test_server.h"
#include "applib/network/tests/test_certificates.h"
#include "daemon/toolagent/deploy/downloads.h"

#include <boost/asio/ssl.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace app::daemon::agent::deploy::testing {

namespace nt = app::daemon::network::testing;

class FakeVendorHost {
 public:
  FakeVendorHost()
      : root_(app::network::testing::makeCertificate("Vendor Test Root", nullptr, 21)),
        leaf_(app::network::testing::makeCertificate("localhost", &root_, 22)),
        tls_(makeContext(leaf_)),
        server_([this](const nt::RecordedRequest& request, size_t) { return answer(request); }, &tls_) {}

  void serve(const std::string& path, nt::Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  void serve(const std::string& path, std::string body) { serve(path, nt::Reply{200, {}, std::move(body)}); }

  std::string base() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
  std::string url(const std::string& path) const { return base() + path; }
  // How often `path` was asked for.
  size_t requestsFor(const std::string& path) const {
    const auto all = server_.requests();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const nt::RecordedRequest& r) { return r.target == path; }));
  }
  size_t requestCount() const { return server_.requests().size(); }

  // A downloader of this layer that trusts the host's authority.
  DaemonFileDownloader downloader() const {
    return DaemonFileDownloader(DaemonFileDownloader::curlClients(std::make_shared<app::network::TrustManager>(
        std::vector<app::network::X509Ptr>{root_.cert})));
  }
  void writeAuthority(const std::filesystem::path& file) const { std::ofstream(file) << root_.certPem(); }

 private:
  static boost::asio::ssl::context makeContext(const app::network::testing::KeyAndCert& leaf) {
    boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
    const std::string cert = leaf.certPem();
    const std::string key = leaf.keyPem();
    tls.use_certificate(boost::asio::buffer(cert), boost::asio::ssl::context::pem);
    tls.use_private_key(boost::asio::buffer(key), boost::asio::ssl::context::pem);
    return tls;
  }
  nt::Reply answer(const nt::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const auto found = replies_.find(request.target);
    if (found == replies_.end()) return nt::Reply{404, {}, "missing"};
    return found->second;
  }

  app::network::testing::KeyAndCert root_;
  app::network::testing::KeyAndCert leaf_;
  boost::asio::ssl::context tls_;
  std::mutex mutex_;
  std::map<std::string, nt::Reply> replies_;
  nt::TestServer server_;
};

}  // namespace app::daemon::agent::deploy::testing
