// /brume/local-tools on a real server with real IDE installations on a real kernel and its rete,
// read by a Beast WebSocket client: the first frame, one frame per change of the set that changes the
// list, none for a re-report or a list that comes out the same, one stream per client, and the close
// for a frame that a client sends.

#include "daemon/endpoints/brume/brume_ws_api.h"
#include "daemon/endpoints/navigation/tests/ide_fixture.h"
#include "daemon/endpoints/runtime/tests/ws_peer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace ide_testing;
using app::daemon::endpoints::brume::server::DaemonBrumeWsApiServerImpl;
using app::daemon::endpoints::brume::server::installDaemonBrumeWsApi;
using app::ids::Instant;
using endpoints_test::WsPeer;
using Json = nlohmann::json;

Json Tool(const std::string& name, const std::string& build, const Json& displayVersion = "2024.3") {
  return {{"family", "larkspur"}, {"displayName", name}, {"version", build}, {"productCode", "LK"}, {"displayVersion", displayVersion}};
}

using PeerPtr = std::shared_ptr<WsPeer>;

// The client's blocking calls, on the pool for blocking I/O.
Task<PeerPtr> Connect(fs::path socket) {
  auto connect = [&]() -> Task<PeerPtr> { co_return std::make_shared<WsPeer>(socket, "/brume/local-tools"); };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), connect);
}

// The next frame as JSON, or the reason the stream ended.
Task<Json> NextFrame(PeerPtr peer) {
  auto read = [&]() -> Task<Json> {
    const auto frame = peer->read();
    if (!frame) co_return Json("closed: " + peer->error().message());
    co_return Json::parse(*frame);
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), read);
}

// Sends a text frame and reads until the daemon ends the stream; the frames read meanwhile.
Task<std::vector<std::string>> SendAndReadAll(PeerPtr peer, std::string text) {
  auto exchange = [&]() -> Task<std::vector<std::string>> {
    peer->sendText(text);
    co_return peer->readAll();
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), exchange);
}

Task<void> Close(PeerPtr peer) {
  auto close = [&]() -> Task<void> {
    peer->close(1000);
    co_return;
  };
  co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), close);
}

Task<larkspur::LarkspurIdePtr> Report(fs::path directory, int64_t seconds) {
  const Instant at{seconds, 0};
  co_return co_await larkspur::LarkspurIde::createOrUpdate(directory.string(), at);
}

class LocalTools : public ::testing::Test {
 protected:
  // body(socket) with the route served in the kernel's context.
  void Serve(std::function<Task<void>(fs::path)> body) {
    InIdeKernel([&](rt::Scope) -> Task<void> {
      const rt::Context root = co_await rt::CurrentContext();
      auto install = [root](Routing& routing) { installDaemonBrumeWsApi(routing, std::make_shared<DaemonBrumeWsApiServerImpl>(root)); };
      co_await Serving(temp.path(), install, body);
    });
  }
  endpoints_test::TempDir temp;
};

TEST_F(LocalTools, AFrameForEachChangeOfTheListAndNoneOtherwise) {
  const fs::path one = Install(temp.path(), "one", "243.1");
  const fs::path two = Install(temp.path(), "two", "241.7", "LK", "");
  Serve([&](fs::path socket) -> Task<void> {
    const PeerPtr peer = co_await Connect(socket);
    const Json initial = co_await NextFrame(peer);
    EXPECT_EQ(initial, Json::array());

    const auto first = co_await Report(one, 100);
    const Json added = co_await NextFrame(peer);
    EXPECT_EQ(added, Json::array({Tool("one", "243.1")}));

    // Neither a re-report nor the entity replaced by another for the same directory sends a frame:
    // the next frame is the one for the second installation, whose empty marketing version goes out
    // as null.
    co_await Report(one, 300);
    auto replace = [&](const tendrildb::ChangeScope& scope) {
      const auto& t = larkspur::LarkspurIde::type();
      scope.delete_(*first);
      t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
        b.set(t.installDirectory, one.string());
        b.set(t.lastReportedAt, app::ids::InstantValue::of(Instant{400, 0}));
      });
    };
    co_await quill::kernel::ChangeFuncs::change(replace);
    const auto second = co_await Report(two, 200);
    const Json both = co_await NextFrame(peer);
    EXPECT_EQ(both, Json::array({Tool("one", "243.1"), Tool("two", "241.7", nullptr)}));

    auto remove = [&](const tendrildb::ChangeScope& scope) { scope.delete_(*second); };
    co_await quill::kernel::ChangeFuncs::change(remove);
    const Json removed = co_await NextFrame(peer);
    EXPECT_EQ(removed, Json::array({Tool("one", "243.1")}));
    co_await Close(peer);
  });
}

TEST_F(LocalTools, EachClientHasItsOwnStreamAndAClientFrameClosesIt) {
  const fs::path one = Install(temp.path(), "one", "243.1");
  Serve([&](fs::path socket) -> Task<void> {
    const PeerPtr a = co_await Connect(socket);
    const Json empty = co_await NextFrame(a);
    EXPECT_EQ(empty, Json::array());
    co_await Report(one, 100);
    const PeerPtr b = co_await Connect(socket);
    const Json firstOfB = co_await NextFrame(b);
    const Json laterOfA = co_await NextFrame(a);
    EXPECT_EQ(firstOfB, Json::array({Tool("one", "243.1")}));
    EXPECT_EQ(laterOfA, Json::array({Tool("one", "243.1")}));

    const std::string clientFrame = "[]";
    const auto afterClientFrame = co_await SendAndReadAll(a, clientFrame);
    EXPECT_TRUE(afterClientFrame.empty());
    EXPECT_TRUE(a->closedByPeer());
    EXPECT_EQ(a->closeReason().code, 1003);
    EXPECT_EQ(std::string(a->closeReason().reason.data(), a->closeReason().reason.size()), "Unexpected incoming frame TEXT");
    co_await Close(b);
  });
}

}  // namespace
