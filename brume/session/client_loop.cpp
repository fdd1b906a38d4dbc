#include "brume/session/client_loop.h"

#include <variant>
#include <vector>

#include "brume/session/session_frames.h"

namespace brume::session {
CommandStatus check_session_info(const std::string& id, const Result<Info, std::string>& info) {
  if (!info) return command_error("session " + id + ": " + info.error(), "protocol");
  if (info.value().protocol_version != PROTOCOL_VERSION)
    return command_error("the supervisor of " + id + " speaks protocol " + std::to_string(info.value().protocol_version) +
                    ", and this brume-session speaks 1",
                "incompatible_protocol", 4);
  return Done{};
}

CommandResult<uint32_t> receive_session(const std::string& id, ClientLink& link) {
  Bytes buffer;
  std::vector<uint8_t> chunk(kClientReadChunk);
  for (;;) {
    auto n = link.receive(chunk.data(), chunk.size());
    if (!n) {
      if (link.closing()) return uint32_t(0);
      return command_error("the connection to session " + id + " failed: " + n.error().text, "socket");
    }
    if (n.value() == 0) {
      if (link.closing()) return uint32_t(0);
      if (!buffer.empty()) return command_error("the connection to session " + id + " ended inside a frame", "protocol");
      return command_error("the supervisor of " + id + " closed the connection without the exit of the agent", "session_closed");
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + long(n.value()));
    for (;;) {
      auto taken = frame_take_from_buffer(buffer);
      if (!taken) return command_error("session " + id + ": " + taken.error().text, "protocol");
      if (std::holds_alternative<NothingYet>(taken.value())) break;
      auto& frame = std::get<SessionFrame>(taken.value());
      if (auto* output = std::get_if<frame::Output>(&frame)) {
        if (output->bytes.empty()) continue;
        if (auto written = link.write_output(output->bytes.data(), output->bytes.size()); !written)
          return command_error("cannot write the output: " + written.error().text, "output");
      } else if (auto* exit = std::get_if<frame::Exit>(&frame)) {
        return exit->code < 256 ? exit->code : uint32_t(1);
      }
    }
  }
}

}  // namespace brume::session
