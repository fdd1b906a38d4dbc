#pragma once
// Peer channels: each serves one peer socket, hands its requests to the owner as
// x-brume-ide/peerRequest, writes the lines of x-brume-ide/peerSend and the final reply, and answers
// peerConnected and peerIdentity. The root commands peerOpen and peerClose open and close them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brume/ide/host/host.h"
#include "brume/ide/peers/peer_server.h"

namespace brume::peers {

// One open peer channel as the registry sees it.
struct PeerRegistryEntry {
  std::string uri;
  uint64_t owner = 0;
  std::shared_ptr<PeerSocketServer> server;
  std::weak_ptr<host::Channel> channel;
  // Asks the channel to close on its own turn; false when it can take no event any more.
  std::function<bool(std::function<void()> done)> close_on_turn;
};

class PeerRegistry {
 public:
  static PeerRegistry& get();
  void add(const std::shared_ptr<PeerRegistryEntry>& entry);
  void remove(const PeerRegistryEntry* entry);
  std::shared_ptr<PeerRegistryEntry> find(const std::string& uri);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<PeerRegistryEntry>> entries_;
};

host::RootCommandOutcome peer_open(host::RootCommandContext& context);
host::RootCommandOutcome peer_close(host::RootCommandContext& context);

// The next "x-brume-ide:/<kind>/<n>" of the host (the first of a kind is 1).
std::string next_channel_uri(host::Host& host, const std::string& kind);
// {"channel":uri,"snapshot":{"fromSeq":..,"resource":uri,"state":state}}; none when the connection
// has closed. Subscribes the connection (its subscription record) under the host-state lock.
std::optional<json::Value> subscribe_opener(host::Host& host, const std::shared_ptr<host::Connection>& c,
                                            const std::string& uri, json::Value state);

}  // namespace brume::peers
