// The six exported functions: a process-wide table of connections on the root host.
#include "brume/ide/brume_ide.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "brume/ide/host/host.h"
#include "brume/ide/root/root_host.h"

#ifdef _WIN32
#define BRUME_IDE_EXPORT extern "C"  // the export table comes from brume_ide.def
#else
#define BRUME_IDE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

using brume::host::Connection;
using brume::host::Host;

// A call that found its handle keeps a copy of the pointer, so a disconnect on another thread
// removes the table entry without freeing the connection or the host under that call.
struct ConnectionHandle {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Host> host;
};

// Every send and receive looks its handle up, so the table is split by handle number: connections
// opened one after the other land in different shards, and their threads share no lock.
struct alignas(64) ConnectionTable {
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<ConnectionHandle>> handles;
};
constexpr size_t kShards = 64;

// Handles start at 1 and rise by one; a failed connect uses its number up.
std::atomic<uint64_t> next_connection_id{1};

// Handles 1 and 65 both map to shard 1, handle 2 to shard 2. The array is never deleted, so a call
// made while statics are being destroyed still finds its mutex.
ConnectionTable& table(uint64_t id) {
  static auto* shards = new ConnectionTable[kShards];  // lives until the process ends
  return shards[id % kShards];
}

std::shared_ptr<ConnectionHandle> find(uint64_t id) {
  auto& t = table(id);
  std::lock_guard lock(t.mutex);
  auto it = t.handles.find(id);
  return it == t.handles.end() ? nullptr : it->second;
}

// Of two disconnects for one handle, the one that erases the entry goes on to the release and the
// other returns early.
void disconnect(uint64_t id) {
  std::shared_ptr<ConnectionHandle> handle;
  {
    auto& t = table(id);
    std::lock_guard lock(t.mutex);
    auto it = t.handles.find(id);
    if (it == t.handles.end()) return;
    handle = std::move(it->second);
    t.handles.erase(it);
  }
  // Runs after the shard lock is dropped, as the release waits for the host's state mutex and
  // would hold up other handles of this shard.
  brume::host::host_connection_release(handle->host, handle->connection);
}

}  // namespace

BRUME_IDE_EXPORT const char* brume_ide_version(void) { return "2"; }

BRUME_IDE_EXPORT int32_t brume_ide_connect(uint64_t* out_connection) {
  if (!out_connection) return BRUME_IDE_NULL_ARGUMENT;
  try {
    const uint64_t id = next_connection_id.fetch_add(1);
    auto& t = table(id);
    // Held across connection_open, which takes the host's state mutex: code that holds the state
    // mutex must not take a shard lock.
    std::lock_guard lock(t.mutex);
    auto host = brume::root::root_host();
    auto handle = std::make_shared<ConnectionHandle>(ConnectionHandle{brume::host::connection_open(host), host});
    t.handles.emplace(id, std::move(handle));
    *out_connection = id;
    return BRUME_IDE_OK;
  } catch (...) {
    // No exception may cross the C boundary; *out_connection stays unwritten here.
    return BRUME_IDE_NO_CONNECTION;
  }
}

BRUME_IDE_EXPORT int32_t brume_ide_send(uint64_t connection, const uint8_t* data, uint64_t length) {
  if (!data) return BRUME_IDE_NULL_ARGUMENT;
  try {
    auto handle = find(connection);
    if (!handle) return BRUME_IDE_NO_CONNECTION;
    using O = brume::host::HandInOutcome;
    switch (brume::host::connection_hand_in(handle->connection, handle->host,
                                            std::string_view(reinterpret_cast<const char*>(data), length))) {
      case O::Accepted: return BRUME_IDE_OK;
      case O::NotUtf8: return BRUME_IDE_NOT_UTF8;
      case O::LineTooLong: return BRUME_IDE_LINE_TOO_LONG;
      case O::InputBudgetExceeded: return BRUME_IDE_INPUT_FULL;
      case O::Closed: return BRUME_IDE_NO_CONNECTION;
    }
  } catch (...) {
    // A throw may have left some of the lines queued and others not, so the connection is ended
    // and later calls with this handle find nothing. The inner try keeps a second throw from
    // leaving the function.
    try {
      disconnect(connection);
    } catch (...) {
    }
  }
  return BRUME_IDE_NO_CONNECTION;
}

BRUME_IDE_EXPORT int32_t brume_ide_receive(uint64_t connection, int64_t timeout_ms, uint8_t** out_buffer,
                                           uint64_t* out_length) {
  if (!out_buffer || !out_length) return BRUME_IDE_NULL_ARGUMENT;
  *out_buffer = nullptr;
  *out_length = 0;
  try {
    auto handle = find(connection);
    if (!handle) return BRUME_IDE_NO_CONNECTION;
    using O = brume::host::ReceiveOutcome;
    auto received = brume::host::connection_receive(handle->connection, handle->host, timeout_ms);
    switch (received.outcome) {
      case O::Messages: {
        auto* buffer = static_cast<uint8_t*>(std::malloc(received.buffer.size()));
        // A Messages outcome holds at least one message and its newline, so the size is not zero
        // and null can only mean that memory ran out.
        if (!buffer) std::abort();
        std::memcpy(buffer, received.buffer.data(), received.buffer.size());
        *out_buffer = buffer;
        *out_length = received.buffer.size();
        return BRUME_IDE_OK;
      }
      case O::Closed: return BRUME_IDE_NO_CONNECTION;
      case O::Busy: return BRUME_IDE_RECEIVE_BUSY;
      case O::TimedOut: return BRUME_IDE_TIMEOUT;
    }
  } catch (...) {
    try {
      disconnect(connection);
    } catch (...) {
    }
  }
  return BRUME_IDE_NO_CONNECTION;
}

BRUME_IDE_EXPORT void brume_ide_free(uint8_t* buffer, uint64_t length) {
  // The buffer came from malloc in brume_ide_receive and must go back to the same runtime's free.
  if (buffer && length) std::free(buffer);
}

BRUME_IDE_EXPORT void brume_ide_disconnect(uint64_t connection) {
  try {
    disconnect(connection);
  } catch (...) {
  }
}
