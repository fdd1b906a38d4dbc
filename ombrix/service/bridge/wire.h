#pragma once
// The protocol between the agent and a command run through an external-command launcher: frames of a
// 4-byte big-endian length and one compact JSON text, each an object with one member naming the
// message. The command sends its launch data first, then its standard input; the agent sends the
// command's standard output, standard error and exit code. Both sides use these codecs.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::bridge {

inline constexpr std::uint32_t kMaxFrame = 8 * 1024 * 1024;

class BridgeProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Launch {
  std::int64_t pid = 0;
  std::string exe_name;
  std::string workdir;
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  bool operator==(const Launch&) const = default;
};
struct Stdin {
  std::string data;
  bool operator==(const Stdin&) const = default;
};
struct StdinEof {
  bool operator==(const StdinEof&) const = default;
};
using SubsequentMessage = std::variant<Stdin, StdinEof>;
using MessageFromCommand = std::variant<Launch, SubsequentMessage>;

struct Stdout {
  std::string data;
  bool operator==(const Stdout&) const = default;
};
struct Stderr {
  std::string data;
  bool operator==(const Stderr&) const = default;
};
struct ExitCode {
  std::int32_t code = 0;
  bool operator==(const ExitCode&) const = default;
};
using MessageToCommand = std::variant<Stdout, Stderr, ExitCode>;

// Payloads. Decoding throws BridgeProtocolError for malformed JSON, trailing characters, nesting
// deeper than 128, a missing, duplicated or unknown member, or a byte outside 0 to 255. Encoding a
// path that is not valid UTF-8 throws "path contains invalid UTF-8 characters".
std::string Encode(const MessageFromCommand& message);
std::string Encode(const MessageToCommand& message);
MessageFromCommand DecodeFromCommand(std::string_view payload);
MessageToCommand DecodeToCommand(std::string_view payload);

// The frame of a payload; throws "frame size too big" above 8 MiB.
std::string Frame(const std::string& payload);
// The payload length of a frame header; throws "frame size too big" above 8 MiB.
std::uint32_t FrameLength(const unsigned char header[4]);

// "Stdout { data: [104, 105] }", "ExitCode(3)"
std::string DebugText(const MessageToCommand& message);

// The launcher's socket: its path with the file name's extension replaced by "sock" (".sock" added
// when the name has none; a name whose only dot leads has none).
std::string SocketPathOf(const std::string& launcher);

}  // namespace ombrix::bridge
