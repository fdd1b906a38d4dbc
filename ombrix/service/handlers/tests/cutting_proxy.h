#pragma once
// A loopback TCP proxy in front of the agent that can cut every connection passing through it, as a
// broken network does: the client's calls on them fail, and its next calls open new connections.

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_support {

class CuttingProxy {
 public:
  explicit CuttingProxy(int target_port);
  ~CuttingProxy();
  CuttingProxy(const CuttingProxy&) = delete;
  CuttingProxy& operator=(const CuttingProxy&) = delete;

  int port() const { return port_; }
  // Cuts the connections open now; later connections pass again.
  void CutAll();
  int connections_accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void Relay(int client, int server);

  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace testing_support
