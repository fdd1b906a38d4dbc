// Peer channels through the built library as the IDE calls it, with the test's threads as peers.
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>

#include "brume/ide/json/reader.h"
#include "brume/ide/peers/tests/peer_harness.h"
#include "brume/ide/tests/ide_connection.h"
#include "brume/ide/tests/ide_library.h"

namespace fs = std::filesystem;
using brume::json::Value;

namespace brume::peers::testing {
namespace {

IdeLibrary& ide() { return IdeLibrary::get(); }

using Ide = IdeConnection;

// Flattens an error to "reason: message", so that one comparison checks both. A value without
// data.reason, such as a successful result, comes back as its whole JSON, which a failed
// expectation then prints.
std::string reason(const Value& e) {
  const Value* data = e.find("data");
  return data && data->find("reason") ? data->find("reason")->as_string() + ": " + e.find("message")->as_string() : json::write(e);
}

// Holds one IDE connection and the URI of the channel opened last, which the tests pass to later
// calls.
struct PeerChannels : PeerServerFixture {
  Ide ide_side;
  std::string uri;

  std::string options_json(bool legacy) {
    return std::string(R"({"directoryPrefix":"brume-peer-","busyReply":"busy","noRequestReply":null,"noHandshakeReply":"nh","legacy":)") +
           (legacy ? "true" : "false") + R"(,"checkAncestry":true})";
  }
  // Opens a channel at the current value of path, so a test changes path first to open another.
  // The uri is replaced only when the result has a channel; after a failed open it still names the
  // previous one.
  Value open_channel(bool legacy) {
    Value r = ide_side.call("x-brume-ide/peerOpen", "bmhp-root://",
                            R"("path":)" + json::quoted(path) + R"(,"spec":)" + options_json(legacy));
    if (const Value* ch = r.find("channel")) uri = ch->as_string();
    return r;
  }
};

TEST_F(PeerChannels, ARequestRoundTripWithLinesInOrderAndTheFinalReplyLast) {
  Value opened = open_channel(false);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  ASSERT_EQ(uri.rfind("x-brume-ide:/peer/", 0), 0u) << json::write(opened);
  EXPECT_EQ(json::write(*opened.find("snapshot")->find("state")),
            R"({"checkAncestry":true,"closed":false,"legacy":false,"path":)" + json::quoted(path) + "}");
  EXPECT_EQ(opened.find("snapshot")->find("resource")->as_string(), uri);
  EXPECT_TRUE(fs::exists(path));

  PeerClient peer(path);
  const std::string nonce = peer.handshake();
  // The nonce from the handshake must come back in the request frame. Only the inner request
  // object reaches the IDE, as a string in "line", without the nonce.
  peer.write(R"({"nonce":")" + nonce + R"(","request":{"op":"hi"}})" "\n");
  Value request = ide_side.host_request("x-brume-ide/peerRequest");
  EXPECT_EQ(json::write(*request.find("params")), R"({"channel":")" + uri + R"(","conn":1,"line":"{\"op\":\"hi\"}","protocol":"v2"})");

  // Both lines are sent before the request is answered, because the answer ends the connection.
  // The peer must read them in call order, then the reply "done", then the end of the stream.
  EXPECT_EQ(ide_side.call("x-brume-ide/peerSend", uri, R"("conn":1,"line":"one")"), Value(true));
  EXPECT_EQ(ide_side.call("x-brume-ide/peerSend", uri, R"("conn":1,"line":"two")"), Value(true));
  EXPECT_EQ(ide_side.call("x-brume-ide/peerConnected", uri, R"("conn":1)"), Value(true));
  Value identity = ide_side.call("x-brume-ide/peerIdentity", uri, R"("conn":1)");
  // The peer is a thread of this test, so its pid is the test's own. The library runs in that same
  // process, and a process does not count as its own descendant, hence spawnedByIde is false.
  EXPECT_EQ(identity.find("pid")->as_unsigned(), static_cast<uint64_t>(::getpid())) << json::write(identity);
  EXPECT_EQ(identity.find("spawnedByIde")->as_bool(), false);
  ide_side.respond(request, R"({"reply":"done"})");
  EXPECT_EQ(peer.line(), "one");
  EXPECT_EQ(peer.line(), "two");
  EXPECT_EQ(peer.line(), "done");
  EXPECT_EQ(peer.line(), "<eof>");
  // Once answered, conn 1 is no longer waiting, so a send is an error here and not the false that
  // a departed peer gives.
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/peerSend", uri, R"("conn":1,"line":"late")")),
            "unknownConn: the channel has no conn 1 that waits for its response");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/peerSend", uri, R"("conn":"x")")),
            "badParams: invalid type: string \"x\", expected u64");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/peerNope", uri, "")), "unknownMethod: no request has the method x-brume-ide/peerNope");
}

TEST_F(PeerChannels, APeerThatLeftGetsFalseAndANullReplyWritesNothing) {
  open_channel(true);
  {
    // The scope ends the client while its request is still unanswered. Conn 1 therefore stays
    // known to the channel, and the calls below return false instead of failing with unknownConn.
    PeerClient first(path);
    first.write("legacy request\n");
    Value request = ide_side.host_request("x-brume-ide/peerRequest");
    EXPECT_EQ(json::write(*request.find("params")), R"({"channel":")" + uri + R"(","conn":1,"line":"legacy request","protocol":"legacy"})");
  }
  // The peer has closed its end.
  EXPECT_EQ(ide_side.call("x-brume-ide/peerSend", uri, R"("conn":1,"line":"x")"), Value(false));
  EXPECT_EQ(ide_side.call("x-brume-ide/peerConnected", uri, R"("conn":1)"), Value(false));

  PeerClient second(path);
  second.write("again\n");
  Value request = ide_side.host_request("x-brume-ide/peerRequest");
  // The second connection gets a new number although request 1 was never answered; numbers are not
  // reused.
  EXPECT_EQ(request.find("params")->find("conn")->as_unsigned(), 2u);
  // A null reply still finishes the request: the connection closes with no line written, so the
  // peer's first read is the end of the stream.
  ide_side.respond(request, R"({"reply":null})");
  EXPECT_EQ(second.line(), "<eof>");
}

TEST_F(PeerChannels, PeerCloseStopsTheSocketAndTellsTheSubscriber) {
  open_channel(false);
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/peerClose", "bmhp-root://", R"("socket":)" + json::quoted(uri))), "{}");
  EXPECT_FALSE(fs::exists(path));
  // Skips other messages until an action notification arrives, since the close is announced apart
  // from the call's own response.
  Value change = ide_side.await([](const Value& m) {
    return m.find("method") && m.find("method")->as_string() == "action";
  });
  EXPECT_EQ(json::write(*change.find("params")->find("action")), R"({"closed":true,"type":"x-brume-ide/peerClosedChanged"})");
  // Closed already: nothing to do.
  EXPECT_EQ(json::write(ide_side.call("x-brume-ide/peerClose", "bmhp-root://", R"("socket":)" + json::quoted(uri))), "{}");
  // Three ways to miss the URI form: no number, a number with a trailing letter, and another kind
  // of resource. They give notPeerChannel, whereas a well-formed URI of an already closed channel
  // is accepted above.
  for (const char* bad : {"x-brume-ide:/peer/", "x-brume-ide:/peer/1a", "x-brume-ide:/sessions/1"}) {
    EXPECT_EQ(reason(ide_side.call("x-brume-ide/peerClose", "bmhp-root://", R"("socket":")" + std::string(bad) + "\"")),
              "notPeerChannel: x-brume-ide/peerClose: " + std::string(bad) + " is no URI of a peer channel");
  }
}

TEST_F(PeerChannels, OtherConnectionsCannotCloseOrSeeTheChannel) {
  open_channel(false);
  Ide other;
  // The URI is well formed and its channel is open, but it belongs to ide_side. The other
  // connection gets the same answer as for a channel that does not exist, and the socket file must
  // survive the attempt.
  EXPECT_EQ(reason(other.call("x-brume-ide/peerClose", "bmhp-root://", R"("socket":)" + json::quoted(uri))),
            "unknownChannel: no channel is named " + uri);
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(PeerChannels, OpeningErrorsAndNumbering) {
  // The comma operator finishes the open, which sets uri, before uri is copied into the result.
  const std::string first = (open_channel(false), uri);
  path = (dir / "second.sock").string();
  const std::string second = (open_channel(false), uri);
  // Takes the digits after the last slash, so a URI ending in "/peer/7" gives 7. Only the
  // difference between the two numbers is checked, because the first need not be 1.
  const auto number = [](const std::string& u) { return std::stoull(u.substr(u.rfind('/') + 1)); };
  EXPECT_EQ(number(second), number(first) + 1);
  // A bare file name has no directory part, so opening fails with an io error that also carries
  // the path in its data.
  path = "bare.sock";
  Value e = open_channel(false);
  EXPECT_EQ(reason(e), "io: the socket path bare.sock has no directory");
  EXPECT_EQ(e.find("data")->find("path")->as_string(), "bare.sock");
  EXPECT_EQ(reason(ide_side.call("x-brume-ide/peerOpen", "bmhp-root://", R"("path":"/tmp/x.sock")")),
            "badParams: missing field `spec`");
}

TEST_F(PeerChannels, DisconnectStopsTheSockets) {
  // Declared outside the block so that the client outlives the owner and can still read what
  // happens to its connection.
  std::unique_ptr<PeerClient> peer;
  {
    // A separate connection, not the fixture's, so that leaving the block disconnects it in the
    // middle of the test.
    Ide owner;
    Value r = owner.call("x-brume-ide/peerOpen", "bmhp-root://",
                         R"("path":)" + json::quoted(path) + R"(,"spec":)" + options_json(false));
    ASSERT_TRUE(r.find("channel")) << json::write(r);
    ASSERT_TRUE(fs::exists(path));
    peer = std::make_unique<PeerClient>(path);
  }
  // The release of the connection closes its private channels, and each stops its socket server,
  // which ends the connections it serves.
  EXPECT_EQ(peer->line(), "<eof>");
}

TEST_F(PeerChannels, ActionsAreRefused) {
  open_channel(false);
  // The message has no id, so no response can carry the refusal. It comes back as an action
  // notification with a rejectionReason, which is awaited below.
  EXPECT_EQ(ide().send_text(ide_side.c, R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":")" + uri +
                                            R"(","clientSeq":1,"action":{"type":"t"}}})" "\n"),
            0);
  Value notice = ide_side.await([](const Value& m) { return m.find("method") && m.find("method")->as_string() == "action"; });
  EXPECT_EQ(notice.find("params")->find("rejectionReason")->as_string(), "unknownAction");
}

}  // namespace
}  // namespace brume::peers::testing
