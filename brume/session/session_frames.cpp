#include "brume/session/session_frames.h"

#include <cstring>

#include "brume/session/session_socket.h"

namespace brume::session {
namespace {

void put_u16(Bytes& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void put_u32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}
uint16_t get_u16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get_u32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

IoError invalid_data(std::string text) { return {IoKind::InvalidData, std::move(text)}; }

IoError too_short(const char* kind, size_t n) {
  return invalid_data(std::string("a ") + kind + " frame of " + std::to_string(n) + " bytes is too short");
}

struct Payload {
  uint8_t kind;
  Bytes bytes;
};

IoResult<Payload> build_payload(const SessionFrame& frame) {
  Payload p{0, {}};
  if (auto* hello = std::get_if<frame::Hello>(&frame)) {
    p.kind = 1;
    put_u32(p.bytes, hello->version);
    put_u16(p.bytes, hello->cols);
    put_u16(p.bytes, hello->rows);
  } else if (auto* info = std::get_if<frame::InfoFrame>(&frame)) {
    p.kind = 2;
    p.bytes.reserve(128);
    std::string text = info_to_json(info->info);
    p.bytes.assign(text.begin(), text.end());
  } else if (auto* input = std::get_if<frame::Input>(&frame)) {
    p.kind = 3;
    p.bytes = input->bytes;
  } else if (auto* resize = std::get_if<frame::Resize>(&frame)) {
    p.kind = 4;
    put_u16(p.bytes, resize->cols);
    put_u16(p.bytes, resize->rows);
  } else if (auto* output = std::get_if<frame::Output>(&frame)) {
    p.kind = 5;
    p.bytes = output->bytes;
  } else if (auto* exit = std::get_if<frame::Exit>(&frame)) {
    p.kind = 6;
    put_u32(p.bytes, exit->code);
  } else if (auto* hook = std::get_if<frame::Hook>(&frame)) {
    p.kind = 7;
    auto json = hook_target_to_json(hook->target);
    if (!json) return IoError{IoKind::Other, json.error().text};
    if (json->size() > 0xFFFFFFFFull) return IoError{IoKind::InvalidInput, "a Hook target too long"};
    p.bytes.reserve(4 + json->size() + hook->body.size());
    put_u32(p.bytes, uint32_t(json->size()));
    p.bytes.insert(p.bytes.end(), json->begin(), json->end());
    p.bytes.insert(p.bytes.end(), hook->body.begin(), hook->body.end());
  } else if (auto* answer = std::get_if<frame::HookAnswer>(&frame)) {
    p.kind = 8;
    p.bytes.push_back(uint8_t(answer->status));
    if (answer->status == frame::AnswerStatus::Delivered)
      p.bytes.insert(p.bytes.end(), answer->body.begin(), answer->body.end());
  } else {
    p.kind = 9;
  }
  return p;
}

}  // namespace

const char* frame_kind_name(uint8_t kind) {
  static const char* names[] = {nullptr, "Hello", "Info", "Input", "Resize", "Output",
                                "Exit", "Hook", "HookAnswer", "Stop"};
  return kind >= 1 && kind <= 9 ? names[kind] : nullptr;
}

IoResult<Bytes> frame_encode(const SessionFrame& frame) {
  auto payload = build_payload(frame);
  if (!payload) return payload.error();
  size_t n = payload->bytes.size();
  if (n > FRAME_PAYLOAD_LIMIT)
    return IoError{IoKind::InvalidInput, "a frame payload of " + std::to_string(n) + " bytes"};
  Bytes out;
  out.reserve(n + kFrameHeaderSize);
  out.push_back(payload->kind);
  put_u32(out, uint32_t(n));
  out.insert(out.end(), payload->bytes.begin(), payload->bytes.end());
  return out;
}

IoResult<uint32_t> frame_payload_length(const uint8_t* header) {
  uint32_t n = get_u32(header + 1);
  if (n > FRAME_PAYLOAD_LIMIT)
    return invalid_data("a frame payload of " + std::to_string(n) + " bytes, over the limit of " +
                        std::to_string(FRAME_PAYLOAD_LIMIT));
  return n;
}

IoResult<std::variant<SessionFrame, FramePass>> frame_decode(uint8_t kind, const uint8_t* p, size_t n) {
  using Out = std::variant<SessionFrame, FramePass>;
  switch (kind) {
    case 1:
      if (n < 8) return too_short("Hello", n);
      return Out(SessionFrame(frame::Hello{get_u32(p), get_u16(p + 4), get_u16(p + 6)}));
    case 2: {
      auto info = info_from_json(std::string(reinterpret_cast<const char*>(p), n));
      if (!info) return invalid_data("an Info that is not readable: " + info.error());
      return Out(SessionFrame(frame::InfoFrame{std::move(info.value())}));
    }
    case 3: return Out(SessionFrame(frame::Input{Bytes(p, p + n)}));
    case 4:
      if (n < 4) return too_short("Resize", n);
      return Out(SessionFrame(frame::Resize{get_u16(p), get_u16(p + 2)}));
    case 5: return Out(SessionFrame(frame::Output{Bytes(p, p + n)}));
    case 6:
      if (n < 4) return too_short("Exit", n);
      return Out(SessionFrame(frame::Exit{get_u32(p)}));
    case 7: {
      if (n < 4) return too_short("Hook", n);
      uint32_t m = get_u32(p);
      if (m > n - 4) return too_short("Hook", n);
      auto target = hook_target_from_json(std::string(reinterpret_cast<const char*>(p + 4), m));
      if (!target) return invalid_data("a Hook target that is not readable: " + target.error());
      return Out(SessionFrame(frame::Hook{std::move(target.value()), Bytes(p + 4 + m, p + n)}));
    }
    case 8: {
      if (n == 0) return too_short("HookAnswer", n);
      uint8_t s = p[0];
      if (s > 2) return invalid_data("a HookAnswer of the status " + std::to_string(s));
      frame::HookAnswer answer{frame::AnswerStatus(s), {}};
      if (s == 0) answer.body.assign(p + 1, p + n);
      return Out(SessionFrame(std::move(answer)));
    }
    case 9: return Out(SessionFrame(frame::Stop{}));
    default: return Out(FramePass{});
  }
}

IoResult<std::variant<SessionFrame, NothingYet>> frame_take_from_buffer(Bytes& buffer) {
  using Out = std::variant<SessionFrame, NothingYet>;
  for (;;) {
    if (buffer.size() < kFrameHeaderSize) return Out(NothingYet{});
    auto n = frame_payload_length(buffer.data());
    if (!n) return n.error();
    size_t total = kFrameHeaderSize + n.value();
    if (buffer.size() < total) return Out(NothingYet{});
    auto decoded = frame_decode(buffer[0], buffer.data() + kFrameHeaderSize, n.value());
    buffer.erase(buffer.begin(), buffer.begin() + total);
    if (!decoded) return decoded.error();
    if (auto* frame = std::get_if<SessionFrame>(&decoded.value())) return Out(std::move(*frame));
  }
}

// Reads exactly n bytes; returns how many came before the end of the stream, or an error.
IoResult<size_t> read_exact(const ReceiveFn& receive, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto count = receive(out + got, n - got);
    if (!count) return count.error();
    if (count.value() == 0) break;
    got += count.value();
  }
  return got;
}

IoResult<std::variant<RawFrame, StreamEnd>> frame_read_raw_from(const ReceiveFn& receive) {
  using Out = std::variant<RawFrame, StreamEnd>;
  uint8_t header[kFrameHeaderSize];
  auto got = read_exact(receive, header, kFrameHeaderSize);
  if (!got) return got.error();
  if (got.value() == 0) return Out(StreamEnd{});
  if (got.value() < kFrameHeaderSize) return invalid_data("the stream ends inside a frame header");
  auto n = frame_payload_length(header);
  if (!n) return n.error();
  RawFrame raw{header[0], Bytes(n.value(), 0)};
  auto body = read_exact(receive, raw.payload.data(), n.value());
  if (!body) return body.error();
  if (body.value() < n.value()) return invalid_data("the stream ends inside a frame payload");
  return Out(std::move(raw));
}

std::optional<SessionFrame> next_session_frame(const ReceiveFn& receive) {
  for (;;) {
    auto raw = frame_read_raw_from(receive);
    if (!raw) return std::nullopt;
    auto* frame = std::get_if<RawFrame>(&raw.value());
    if (!frame) return std::nullopt;
    auto decoded = frame_decode(frame->kind, frame->payload.data(), frame->payload.size());
    if (!decoded) return std::nullopt;
    if (auto* session_frame = std::get_if<SessionFrame>(&decoded.value())) return std::move(*session_frame);
  }
}

Result<Info, std::string> query_info_from(const ReceiveFn& receive, const ReadLimitFn& set_read_limit) {
  if (auto set = set_read_limit(std::chrono::seconds(1)); !set) return set.error().text;
  std::optional<std::string> reason;
  Bytes payload;
  for (;;) {
    auto raw = frame_read_raw_from(receive);
    if (!raw) {
      auto kind = raw.error().kind;
      reason = (kind == IoKind::WouldBlock || kind == IoKind::TimedOut) ? "no Info within 1000 ms" : raw.error().text;
      break;
    }
    if (std::holds_alternative<StreamEnd>(raw.value())) {
      reason = "the supervisor closed the socket before Info";
      break;
    }
    auto& frame = std::get<RawFrame>(raw.value());
    if (frame.kind == uint8_t(FrameKind::Info)) {
      payload = std::move(frame.payload);
      break;
    }
    if (const char* name = frame_kind_name(frame.kind)) {
      reason = std::string("the first frame is ") + name + ", not Info";
      break;
    }
  }
  auto cleared = set_read_limit(std::nullopt);
  if (reason) return *reason;
  if (!cleared) return cleared.error().text;
  auto info = info_from_json_limited(std::string(payload.begin(), payload.end()));
  if (!info) return "an Info that is not readable: " + info.error();
  return info;
}


}  // namespace brume::session
