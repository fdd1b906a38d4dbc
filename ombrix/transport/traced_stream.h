#pragma once
// A connection that describes every read, write, flush and shutdown it forwards in a trace event of
// the connection-manager category. With trace events off it costs one level check per call.

#include "ombrix/transport/byte_stream.h"

namespace ombrix::transport {

class TracedStream : public ByteStream {
 public:
  explicit TracedStream(ByteStreamPtr inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buffer) override;
  boost::asio::awaitable<std::size_t> WriteSome(boost::asio::const_buffer buffer) override;
  boost::asio::awaitable<void> Flush() override;
  boost::asio::awaitable<void> ShutdownWrite() override;
  std::string DebugName() const override { return inner_->DebugName(); }

 private:
  ByteStreamPtr inner_;
};

}  // namespace ombrix::transport
