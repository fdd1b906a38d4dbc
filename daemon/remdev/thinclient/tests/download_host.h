#pragma once
// A fake vendor download host on 127.0.0.1: serves named files (archives, ".sha256", ".sha256.asc",
// KEYS), counts the requests per path, and answers a path with a chosen reply where one is set.

#include <map>
#include <mutex>

#include "applib/http/tests/test_server.h"

namespace thinclient_test {

class DownloadHost {
 public:
  using Reply = app::daemon::network::testing::Reply;

  DownloadHost()
      : server_([this](const app::daemon::network::testing::RecordedRequest& request, size_t) { return answer(request); }) {}

  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  void reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
  }
  // Called on the host's thread with the path of every request, before it is answered.
  void onRequest(std::function<void(const std::string&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  size_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  size_t total() { return server_.requests().size(); }
  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  Reply answer(const app::daemon::network::testing::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    const std::string path = request.target.substr(0, request.target.find('?'));
    ++counts_[path];
    if (hook_) hook_(path);
    if (auto it = replies_.find(path); it != replies_.end()) return it->second;
    if (auto it = files_.find(path); it != files_.end()) return Reply{200, {}, it->second};
    return Reply{404, {}, "not here"};
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, size_t> counts_;
  std::function<void(const std::string&)> hook_;
  app::daemon::network::testing::TestServer server_;  // last: stops before the maps go
};

}  // namespace thinclient_test
