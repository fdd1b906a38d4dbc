#pragma once
// One WebSocket data frame as the routes and clients see it.

#include <string>

namespace app::daemon::endpoints::runtime::shared {

enum class FrameType { TEXT, BINARY };

struct Frame {
  FrameType frameType = FrameType::TEXT;
  bool fin = true;
  std::string data;

  static Frame text(std::string payload) { return Frame{FrameType::TEXT, true, std::move(payload)}; }
  bool operator==(const Frame&) const = default;
};

inline const char* FrameTypeName(FrameType type) { return type == FrameType::TEXT ? "TEXT" : "BINARY"; }

// "Frame BINARY (fin=true, buffer len = 3)"
inline std::string FrameText(const Frame& frame) {
  return std::string("Frame ") + FrameTypeName(frame.frameType) + " (fin=" + (frame.fin ? "true" : "false") +
         ", buffer len = " + std::to_string(frame.data.size()) + ")";
}

}  // namespace app::daemon::endpoints::runtime::shared
