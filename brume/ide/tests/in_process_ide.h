#pragma once
// The library's six functions over a root host of the test process whose timers run only when the
// test moves their time on (the built library keeps real timers). Tests of periodic work and time
// limits connect through `InProcessIde::library()` and drive `InProcessIde::timers()`.

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "brume/ide/host/host.h"
#include "brume/ide/root/root_host.h"
#include "brume/ide/tests/ide_library.h"

class InProcessIde {
 public:
  static IdeLibrary& library() {
    static IdeLibrary l{&version, &connect, &send, &receive, &release, &disconnect};
    return l;
  }
  static const std::shared_ptr<brume::host::Host>& host() {
    static auto* h = new std::shared_ptr<brume::host::Host>([] {
      auto config = brume::root::root_host_config();
      config.manual_timers = true;
      return brume::host::Host::create(std::move(config));
    }());
    return *h;
  }
  static brume::host::TimerService& timers() { return *host()->timers(); }
  // Once the last connection is gone the workers end when idle: waits for that, so that no worker
  // still holds per-thread library state when the test program exits.
  static void wait_for_workers_to_end() {
    while (host()->pool()->workers() > 0) std::this_thread::yield();
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<uint64_t, std::shared_ptr<brume::host::Connection>>& table() {
    static std::map<uint64_t, std::shared_ptr<brume::host::Connection>> t;
    return t;
  }
  static std::shared_ptr<brume::host::Connection> find(uint64_t id) {
    std::lock_guard lock(mutex());
    auto it = table().find(id);
    return it == table().end() ? nullptr : it->second;
  }
  static const char* version() { return "2"; }
  static int32_t connect(uint64_t* out) {
    static uint64_t next = 1;
    std::lock_guard lock(mutex());
    *out = next++;
    table()[*out] = brume::host::connection_open(host());
    return 0;
  }
  static int32_t send(uint64_t id, const uint8_t* data, uint64_t length) {
    auto c = find(id);
    if (!c) return 1;
    const auto outcome =
        brume::host::connection_hand_in(c, host(), std::string_view(reinterpret_cast<const char*>(data), length));
    return outcome == brume::host::HandInOutcome::Accepted ? 0 : 1;
  }
  static int32_t receive(uint64_t id, int64_t timeout_ms, uint8_t** out, uint64_t* length) {
    *out = nullptr;
    *length = 0;
    auto c = find(id);
    if (!c) return 1;
    auto received = brume::host::connection_receive(c, host(), timeout_ms);
    if (received.outcome != brume::host::ReceiveOutcome::Messages) return 1;
    *out = static_cast<uint8_t*>(std::malloc(received.buffer.size()));
    std::memcpy(*out, received.buffer.data(), received.buffer.size());
    *length = received.buffer.size();
    return 0;
  }
  static void release(uint8_t* buffer, uint64_t) { std::free(buffer); }
  static void disconnect(uint64_t id) {
    std::shared_ptr<brume::host::Connection> c;
    {
      std::lock_guard lock(mutex());
      auto it = table().find(id);
      if (it == table().end()) return;
      c = std::move(it->second);
      table().erase(it);
    }
    brume::host::host_connection_release(host(), c);
  }
};
