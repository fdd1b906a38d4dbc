#pragma once
// The Windows client of the external command bridge: it opens the bridge's named pipe (named after
// the launcher), sends its launch data, relays standard input through a pump of its own (chunks of at
// most 512 bytes, then the end mark) and writes what the agent sends until the exit code arrives.

#include <string>
#include <thread>

#include "ombrix/service/bridge/wire.h"
#include "ombrix/windows/bridge_client_host.h"

namespace ombrix::windows {

inline constexpr int kClientIoError = 74;
inline constexpr int kClientProtocolError = 76;

struct BridgeClientEnd {
  int status = 0;  // the agent's exit code (its low byte), or 74 / 76
  // The input pump, still reading when the agent's exit code came first: the process ends with
  // it running. The host must outlive it: a caller that ends before the process does joins it once
  // the input has ended.
  std::thread pump;
};

// `entry` is the launcher's path; `launch` the command's launch data.
BridgeClientEnd RunBridgeClient(BridgeClientHost& host, const std::string& entry, const bridge::Launch& launch);

}  // namespace ombrix::windows
