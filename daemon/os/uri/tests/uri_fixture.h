#pragma once
// A real kernel with the link holders and two test routing families, whose candidates the tests set;
// candidates record every link they are handed.

#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/os/uri/routing.h"
#include "kernel/durable/durable.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gtest/gtest.h>

#include <mutex>

namespace app::daemon::uri::handler::testing {

namespace rt = quill::runtime;
using quill::kernel::ChangeFuncs;
using rt::Task;
using tendrildb::ChangeScope;
using app::entities::testing::CapturedLog;

// Every link handed to a candidate or a connection, as "<who> <- <link>".
struct Handed {
  std::mutex mutex;
  std::vector<std::string> links;
  void add(const std::string& who, const Uri& uri) {
    std::lock_guard lock(mutex);
    links.push_back(who + " <- " + uri.text());
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(links, {});
  }
};
inline Handed& handed() {
  static auto* h = new Handed();
  return *h;
}

class Installed final : public UriRoutingCandidate {
 public:
  explicit Installed(ApplicationInfo info) : info_(std::move(info)) {}
  ApplicationInfo getApplicationInfo() const override { return info_; }
  Task<void> handle(Uri uri) const override {
    handed().add(info_.displayName, uri);
    co_return;
  }

 private:
  ApplicationInfo info_;
};

inline UriRoutingCandidatePtr installed(const std::string& name, std::vector<int64_t> pids = {},
                                        std::optional<int64_t> reportedAt = std::nullopt, bool withPath = true) {
  ApplicationInfo info{"larkspur", name, "241.1", std::nullopt, std::nullopt, std::nullopt, std::move(pids), std::nullopt};
  if (withPath) info.installPath = "/opt/" + name;
  if (reportedAt) info.lastReportedAt = Instant{*reportedAt, 0};
  return std::make_shared<Installed>(std::move(info));
}

// A family that offers its strict candidates for requests with tools or a range, else its relaxed ones.
class TestRouting final : public UriRoutingEntityType {
 public:
  using UriRoutingEntityType::UriRoutingEntityType;
  Task<std::vector<UriRoutingCandidatePtr>> getProtocolRoutingCandidates(ProtocolRoutingRequest request) const override {
    std::lock_guard lock(mutex);
    requests.push_back(request);
    const bool strict = !request.tools.empty() || request.version.has_value();
    co_return strict ? strictCandidates : relaxedCandidates;
  }
  void reset() {
    std::lock_guard lock(mutex);
    strictCandidates.clear();
    relaxedCandidates.clear();
    requests.clear();
  }
  mutable std::mutex mutex;
  std::vector<UriRoutingCandidatePtr> strictCandidates;
  std::vector<UriRoutingCandidatePtr> relaxedCandidates;
  mutable std::vector<ProtocolRoutingRequest> requests;
};

inline TestRouting& larkspur() {
  static auto* t = new TestRouting("larkspur");
  return *t;
}
inline TestRouting& other() {
  static auto* t = new TestRouting("other");
  return *t;
}

// Runs body inside a kernel that enforces unique attributes, as the daemon's does.
template <class F>
void InKernel(F body) {
  larkspur().reset();
  other().reset();
  handed().take();
  auto registerTypes = [](const ChangeScope& scope) {
    registerUriHandlerTypes(scope);
    scope.register_(larkspur());
    scope.register_(other());
  };
  app::entities::testing::InKernelWith(registerTypes, body);
}

// A connection of `pid` whose handler records the link as "conn <pid>".
inline Task<void> Connect(int64_t pid) {
  const auto registerConnection = [pid](const ChangeScope& scope) {
    UriHandlerConnection::register_(scope, pid, [pid](Uri uri) -> Task<void> {
      handed().add("conn " + std::to_string(pid), uri);
      co_return;
    });
  };
  co_await ChangeFuncs::change(registerConnection);
}

inline Task<void> Disconnect(int64_t pid) {
  const auto deleteConnection = [pid](const ChangeScope& scope) {
    if (auto connection = UriHandlerConnection::getOrNull(pid)) scope.delete_(*connection);
  };
  co_await ChangeFuncs::change(deleteConnection);
}

}  // namespace app::daemon::uri::handler::testing
