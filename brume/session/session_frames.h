#pragma once
// Length-prefixed frames of the session socket: kind byte, 4-byte big-endian length, payload.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brume/session/errors.h"
#include "brume/session/session_records.h"

namespace brume::session {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t PROTOCOL_VERSION = 1;
inline constexpr uint32_t FRAME_PAYLOAD_LIMIT = 16777216;
inline constexpr size_t kFrameHeaderSize = 5;

enum class FrameKind : uint8_t {
  Hello = 1, Info = 2, Input = 3, Resize = 4, Output = 5, Exit = 6, Hook = 7, HookAnswer = 8, Stop = 9,
};
const char* frame_kind_name(uint8_t kind);  // "Hello" ... "Stop"; nullptr for kinds without meaning

namespace frame {
struct Hello { uint32_t version = PROTOCOL_VERSION; uint16_t cols = 0; uint16_t rows = 0; };
struct InfoFrame { Info info; };
struct Input { Bytes bytes; };
struct Resize { uint16_t cols = 0; uint16_t rows = 0; };
struct Output { Bytes bytes; };
struct Exit { uint32_t code = 0; };
struct Hook { HookTarget target; Bytes body; };
enum class AnswerStatus : uint8_t { Delivered = 0, Pending = 1, Dropped = 2 };
struct HookAnswer { AnswerStatus status = AnswerStatus::Dropped; Bytes body; };
struct Stop {};
}  // namespace frame

using SessionFrame = std::variant<frame::Hello, frame::InfoFrame, frame::Input, frame::Resize, frame::Output,
                                  frame::Exit, frame::Hook, frame::HookAnswer, frame::Stop>;

struct RawFrame {
  uint8_t kind = 0;
  Bytes payload;
};

struct FramePass {};  // a kind without meaning, passed over
struct NothingYet {};
struct StreamEnd {};

IoResult<Bytes> frame_encode(const SessionFrame& frame);
IoResult<uint32_t> frame_payload_length(const uint8_t* header);
IoResult<std::variant<SessionFrame, FramePass>> frame_decode(uint8_t kind, const uint8_t* payload, size_t n);
IoResult<std::variant<SessionFrame, NothingYet>> frame_take_from_buffer(Bytes& buffer);

// One blocking read of at most `size` bytes from a socket; 0 at the end of the stream.
using ReceiveFn = std::function<IoResult<size_t>(uint8_t* buffer, size_t size)>;
// The socket's receive limit; none is no limit.
using ReadLimitFn = std::function<IoStatus(std::optional<std::chrono::nanoseconds>)>;
IoResult<std::variant<RawFrame, StreamEnd>> frame_read_raw_from(const ReceiveFn& receive);
// The next frame for this side, passing over the frames it skips; none at the stream's end or on an error.
std::optional<SessionFrame> next_session_frame(const ReceiveFn& receive);
// Reads exactly n bytes; gives how many came before the end of the stream, or an error.
IoResult<size_t> read_exact(const ReceiveFn& receive, uint8_t* out, size_t n);
// The first frame a supervisor sends unasked, read within 1 second and given as its Info record,
// or the reason it is not there; the receive limit is cleared on every way out.
Result<Info, std::string> query_info_from(const ReceiveFn& receive, const ReadLimitFn& set_read_limit);

// Blocking readers and the writer over a connected socket descriptor (POSIX, session_socket.cpp).
IoStatus frame_write(int fd, const SessionFrame& frame);
IoResult<std::variant<RawFrame, StreamEnd>> frame_read_raw(int fd);
std::optional<SessionFrame> frame_read_before(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace brume::session
