#pragma once
// A duplex byte connection as the HTTP/2 server uses it. Every transport hands connections over in
// this form; releasing the object runs the transport's own clean-up.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <span>
#include <string>

#include "ombrix/transport/connection_loops.h"

namespace ombrix::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads some bytes; 0 means the end of the stream. Failures throw boost::system::system_error.
  virtual boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<std::size_t> WriteSome(boost::asio::const_buffer buffer) = 0;
  virtual boost::asio::awaitable<void> Flush() { co_return; }
  // Ends the write direction; the server calls it when it closes the connection.
  virtual boost::asio::awaitable<void> ShutdownWrite() = 0;
  virtual std::string DebugName() const = 0;

  // Writes what the stream takes now, without waiting; `ec` is would_block when it takes nothing.
  // Streams that cannot write without waiting always answer would_block: their bytes go through
  // WriteSome and Flush.
  virtual std::size_t TryWrite(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) {
    (void)buffers;
    ec = boost::asio::error::would_block;
    return 0;
  }
  // Reads what has arrived, without waiting; `ec` is would_block when nothing has. Streams that
  // cannot read without waiting always answer would_block. 0 without `ec` means the end.
  virtual std::size_t TryRead(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    (void)buffer;
    ec = boost::asio::error::would_block;
    return 0;
  }
  // The single-thread executor the stream's I/O completes on when it lives on a connection loop;
  // empty otherwise (the connection then gets a strand).
  virtual boost::asio::any_io_executor LoopExecutor() const { return {}; }
};

using ByteStreamPtr = std::unique_ptr<ByteStream>;

// Writes all of `bytes`.
boost::asio::awaitable<void> WriteAll(ByteStream& stream, boost::asio::const_buffer bytes);

// A ByteStream over any Asio stream (TCP, Unix-domain and TLS sockets, descriptors).
template <class Stream>
class AsioByteStream : public ByteStream {
 public:
  template <class... Args>
  explicit AsioByteStream(std::string name, Args&&... args) : stream_(std::forward<Args>(args)...), name_(std::move(name)) {}

  boost::asio::awaitable<std::size_t> ReadSome(boost::asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  boost::asio::awaitable<std::size_t> WriteSome(boost::asio::const_buffer buffer) override {
    co_return co_await stream_.async_write_some(buffer, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<void> ShutdownWrite() override {
    if constexpr (requires(Stream& s) { s.shutdown(Stream::shutdown_send); }) {
      boost::system::error_code ignored;
      stream_.shutdown(Stream::shutdown_send, ignored);
    }
    co_return;
  }
  std::string DebugName() const override { return name_; }
  std::size_t TryWrite(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) override {
    if constexpr (requires(Stream& s) { s.non_blocking(true, ec); s.write_some(buffers, ec); }) {
      if (!SetNonBlocking(ec)) return 0;
      return stream_.write_some(buffers, ec);
    } else {
      return ByteStream::TryWrite(buffers, ec);
    }
  }
  std::size_t TryRead(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    if constexpr (requires(Stream& s) { s.non_blocking(true, ec); s.read_some(buffer, ec); }) {
      if (!SetNonBlocking(ec)) return 0;
      const std::size_t n = stream_.read_some(buffer, ec);
      if (ec == boost::asio::error::eof) ec.clear();
      return n;
    } else {
      return ByteStream::TryRead(buffer, ec);
    }
  }
  boost::asio::any_io_executor LoopExecutor() const override {
    if (!loop_) return {};
    return const_cast<Stream&>(stream_).get_executor();
  }
  // Declares that the stream's executor is the connection loop `loop` holds; the hold ends with
  // the stream.
  void PinToLoop(ConnectionLoop loop) { loop_ = std::move(loop); }
  Stream& stream() { return stream_; }

 private:
  bool SetNonBlocking(boost::system::error_code& ec) {
    if (!non_blocking_) {
      stream_.non_blocking(true, ec);
      if (ec) return false;
      non_blocking_ = true;
    }
    return true;
  }

  ConnectionLoop loop_;  // released after the stream is closed
  Stream stream_;
  std::string name_;
  bool non_blocking_ = false;
};

}  // namespace ombrix::transport
