#pragma once
// Plays the IDE: loads the built libbrume_ide.so with dlopen and calls its six functions.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// The order of the pointers matters: `InProcessIde::library()` fills them by position, with its
// `release` in the place of `free`.
struct IdeLibrary {
  const char* (*version)();
  int32_t (*connect)(uint64_t*);
  int32_t (*send)(uint64_t, const uint8_t*, uint64_t);
  int32_t (*receive)(uint64_t, int64_t, uint8_t**, uint64_t*);
  void (*free)(uint8_t*, uint64_t);
  void (*disconnect)(uint64_t);

  static IdeLibrary& get() {
    static IdeLibrary library = load();
    return library;
  }

  int32_t send_text(uint64_t c, const std::string& text) {
    return send(c, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }

  // One receive; the status and the text of the batch.
  std::pair<int32_t, std::string> receive_text(uint64_t c, int64_t timeout_ms = -1) {
    uint8_t* buffer = nullptr;
    uint64_t length = 0;
    const int32_t status = receive(c, timeout_ms, &buffer, &length);
    std::string text(reinterpret_cast<const char*>(buffer), length);
    // The buffer was allocated on the library's side, so it goes back through the library's own
    // function, after the text has been copied.
    free(buffer, length);
    return {status, text};
  }

  // The next message line (without its line feed), keeping the rest of a batch for later.
  std::string next_line(uint64_t c, std::string& pending) {
    while (pending.find('\n') == std::string::npos) {
      auto [status, text] = receive_text(c);
      // The failure is returned as a line such as "status 1"; `IdeConnection::await` recognises it
      // by its prefix.
      if (status != 0) return "status " + std::to_string(status);
      pending += text;
    }
    const size_t end = pending.find('\n');
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    return line;
  }

 private:
  static IdeLibrary load() {
    const char* path = std::getenv("BRUME_IDE_LIBRARY");
    if (!path) path = "libbrume_ide.so";
    // RTLD_NOW resolves all functions here, so an unresolved one fails at the load and not in the
    // middle of a test.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      ADD_FAILURE() << dlerror();
      std::abort();
    }
    IdeLibrary l{};
    l.version = reinterpret_cast<decltype(l.version)>(dlsym(handle, "brume_ide_version"));
    l.connect = reinterpret_cast<decltype(l.connect)>(dlsym(handle, "brume_ide_connect"));
    l.send = reinterpret_cast<decltype(l.send)>(dlsym(handle, "brume_ide_send"));
    l.receive = reinterpret_cast<decltype(l.receive)>(dlsym(handle, "brume_ide_receive"));
    l.free = reinterpret_cast<decltype(l.free)>(dlsym(handle, "brume_ide_free"));
    l.disconnect = reinterpret_cast<decltype(l.disconnect)>(dlsym(handle, "brume_ide_disconnect"));
    if (!l.version || !l.connect || !l.send || !l.receive || !l.free || !l.disconnect) std::abort();
    return l;
  }
};

inline const char* kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":["1.0.0"],"clientId":"ide","_meta":{"x-brume-ide":{"version":"1.0.0"}}}})"
    "\n";
inline const char* kInitializeReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"x-brume-ide":{"version":"1.0.0"}},"protocolVersion":"1.0.0","serverInfo":{"name":"brume-ide"},"serverSeq":0,"snapshots":[]}})";
