/*
 * Converts between gRPC messages and their framed bytes, and builds the statuses for lengths that
 * are refused. On the receiving side, NextView reads at consumed_ and moves it past each frame it
 * hands out, while Reclaim later drops those bytes. Finish looks only at whether unread bytes
 * remain, so call it after NextView has returned nullopt. On the sending side, CheckResponseLength
 * must come before AppendFrame, which writes the length as 32 bits without checking it.
 */
#include "ombrix/transport/grpc_frame.h"

namespace ombrix::transport {

Status MessageTooLarge(std::uint64_t length, std::uint64_t limit) {
  return {StatusCode::kOutOfRange, "Error, message length too large: found " + std::to_string(length) +
                                       " bytes, the limit is: " + std::to_string(limit) + " bytes"};
}

void FrameDecoder::Reclaim() {
  if (consumed_ == 0) return;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    // Erasing shifts the unread tail, so it waits until the tail is shorter than the dropped part:
    // 70000 taken of 100000 moves 30000 bytes, while 70000 of 200000 stays.
    consumed_ = 0;
  } else if (consumed_ > 65536 && consumed_ * 2 > buffer_.size()) {
    buffer_.erase(0, consumed_);
    consumed_ = 0;
  }
}

std::optional<FrameView> FrameDecoder::NextView() {
  if (failed_) return std::nullopt;
  std::size_t available = buffer_.size() - consumed_;
  if (available < kFrameHeaderSize) return std::nullopt;
  const auto* head = reinterpret_cast<const unsigned char*>(buffer_.data() + consumed_);
  unsigned flag = head[0];
  // The bytes are read as unsigned so that values from 0x80 up are not sign-extended; 00 00 01 02
  // gives 258.
  std::uint64_t length = (std::uint64_t{head[1]} << 24) | (std::uint64_t{head[2]} << 16) |
                         (std::uint64_t{head[3]} << 8) | std::uint64_t{head[4]};
  if (flag == 1) {
    failed_ = true;
    return Status{StatusCode::kInternal,
                  "protocol error: received message with compressed-flag but no grpc-encoding was specified"};
  }
  if (flag != 0) {
    failed_ = true;
    return Status{StatusCode::kInternal, "protocol error: received message with invalid compression flag: " +
                                             std::to_string(flag) + " (valid flags are 0 and 1), while sending request"};
  }
  if (length > max_message_) {
    failed_ = true;
    return MessageTooLarge(length, max_message_);
  }
  // Nothing is consumed here, so the next call parses the same header again.
  if (available < kFrameHeaderSize + length) return std::nullopt;
  std::string_view payload(buffer_.data() + consumed_ + kFrameHeaderSize, length);
  consumed_ += kFrameHeaderSize + length;
  return FrameView{payload};
}

std::optional<Status> FrameDecoder::Finish() const {
  // After a failure HasPartialFrame is false, so the error NextView gave is not followed by a
  // second one.
  if (HasPartialFrame()) return Status{StatusCode::kInternal, "Unexpected EOF decoding stream."};
  return std::nullopt;
}

void AppendFrame(std::string& out, std::string_view payload) {
  auto length = static_cast<std::uint32_t>(payload.size());
  out += '\0';
  out += static_cast<char>((length >> 24) & 0xFF);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out.append(payload);
}

std::string EncodeFrame(std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  AppendFrame(out, payload);
  return out;
}

std::optional<Status> CheckResponseLength(std::size_t length, std::optional<std::size_t> limit) {
  // The configured limit is tested first, so it decides the status code when both limits are
  // exceeded; a length equal to it passes.
  if (limit && length > *limit) return MessageTooLarge(length, *limit);
  if (length > kMaxFrameLength)
    return Status{StatusCode::kResourceExhausted,
                  "Cannot return body with more than 4GB of data but got " + std::to_string(length) + " bytes"};
  return std::nullopt;
}

}  // namespace ombrix::transport
