#pragma once
// Reading and writing handshake messages as lines, and the rule that decides whether the user is
// asked before a second connection to an agent that serves one already.

#include "daemon/toolagent/handshake/handshake_messages.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::agent::handshake {

// A line longer than its limit; the line's bytes up to the terminator are consumed.
QUILL_DECLARE_ERROR(HandshakeLineTooLongException, quill::util::IOException);

// The agent's output, as lines ended by LF, CR or CR LF; blocking.
class HandshakeLineReader {
 public:
  virtual ~HandshakeLineReader() = default;
  // The next line without its terminator, or nothing at the end of the stream. Invalid UTF-8 becomes
  // U+FFFD. A line over `limit` bytes fails with HandshakeLineTooLongException.
  virtual std::optional<std::string> readLine(std::size_t limit) = 0;
};

// The agent's input; blocking.
class HandshakeLineWriter {
 public:
  virtual ~HandshakeLineWriter() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

struct AgentHandshakeUtils {
  // Longer lines fail as invalid messages: an old agent has nothing to say that takes more.
  static constexpr std::size_t kMaxLineBytes = 1 << 20;

  // Keys that no message declares are skipped, unquoted keys and strings and quoted booleans are
  // accepted, and an absent optional field reads as absent.
  static AgentHandshakeMessage decodeLenient(std::string_view line);
  // Compact, "type" first, optional fields left out while absent.
  static std::string encode(const AgentHandshakeMessage& message);

  static AgentHandshakeMessage readAgentHandshakeMessage(HandshakeLineReader& reader);
  static void sendAgentHandshakeMessage(HandshakeLineWriter& writer, const AgentHandshakeMessage& message);

  // Yes without asking when the agent serves nobody else or can serve several; otherwise the answer
  // of `userDecision` about the first listed connection.
  static bool askUserIfNeeded(const AgentHandshakeConcurrentConnectionsCapability& capability,
                              const std::function<bool(const std::string& identity)>& userDecision);
};

// Reads a lenient JSON text (unquoted keys and strings, no comments, no trailing commas) as a tree.
app::daemon::endpoints::runtime::shared::JsonTree ParseLenientJson(std::string_view text);

}  // namespace app::daemon::agent::handshake
