#include "ombrix/windows/bridge_client.h"

#include <optional>

#include "ombrix/windows/command_bridge.h"

namespace ombrix::windows {

namespace {

bool ReceiveExactly(BridgeClientHost& host, char* data, std::size_t size) {
  while (size > 0) {
    const long count = host.Receive(data, size);
    if (count <= 0) return false;
    data += count;
    size -= static_cast<std::size_t>(count);
  }
  return true;
}

bool SendMessage(BridgeClientHost& host, const bridge::MessageFromCommand& message) {
  std::string frame;
  try {
    frame = bridge::Frame(bridge::Encode(message));
  } catch (const bridge::BridgeProtocolError&) {
    return false;
  }
  return host.Send(frame);
}

// The agent's next message; none at the end of the pipe or for a bad frame.
std::optional<bridge::MessageToCommand> ReceiveMessage(BridgeClientHost& host) {
  unsigned char header[4];
  if (!ReceiveExactly(host, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  try {
    std::string payload(bridge::FrameLength(header), '\0');
    if (!ReceiveExactly(host, payload.data(), payload.size())) return std::nullopt;
    return bridge::DecodeToCommand(payload);
  } catch (const bridge::BridgeProtocolError&) {
    return std::nullopt;
  }
}

}  // namespace

BridgeClientEnd RunBridgeClient(BridgeClientHost& host, const std::string& entry, const bridge::Launch& launch) {
  const std::string pipe_name = PipeNameOf(entry);
  if (!host.Connect(pipe_name)) {
    host.Write(2, "Could not connect to main ombrix instance through named pipe " + pipe_name + "\n");
    return {kClientProtocolError, {}};
  }
  if (!SendMessage(host, launch)) return {kClientProtocolError, {}};

  // The pump is the only sender after the launch data; a send that fails ends it (the agent's end
  // of the pipe then shows in the receiving loop below).
  BridgeClientEnd end;
  end.pump = std::thread([&host] {
    PumpInput([&host](char* buffer, std::size_t size) { return host.ReadInput(buffer, size); },
              [&host](InputItem item) {
                if (item.chunk) return SendMessage(host, bridge::SubsequentMessage{bridge::Stdin{std::move(*item.chunk)}});
                return SendMessage(host, bridge::SubsequentMessage{bridge::StdinEof{}});
              });
  });
  for (;;) {
    const auto message = ReceiveMessage(host);
    if (!message) {
      end.status = kClientProtocolError;
      return end;
    }
    if (const auto* out = std::get_if<bridge::Stdout>(&*message)) {
      if (!host.Write(1, out->data)) {
        end.status = kClientIoError;
        return end;
      }
    } else if (const auto* err = std::get_if<bridge::Stderr>(&*message)) {
      if (!host.Write(2, err->data)) {
        end.status = kClientIoError;
        return end;
      }
    } else {
      end.status = std::get<bridge::ExitCode>(*message).code & 0xFF;
      return end;
    }
  }
}

}  // namespace ombrix::windows
