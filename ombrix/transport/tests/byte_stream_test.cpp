// A connection's reads without waiting: what has arrived, would_block when nothing has, 0 at the
// end; the connection's waiting reads work on after them.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "ombrix/transport/byte_stream.h"

namespace {

namespace asio = boost::asio;
using ombrix::transport::AsioByteStream;
using Socket = asio::local::stream_protocol::socket;

TEST(ByteStreamTryRead, TakesWhatArrivedWithoutWaitingAndMeetsTheEnd) {
  asio::io_context io;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  AsioByteStream<Socket> stream("pair", io, asio::local::stream_protocol(), pair[0]);
  char buffer[16];
  boost::system::error_code ec;

  EXPECT_EQ(stream.TryRead(asio::buffer(buffer), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  ASSERT_EQ(::write(pair[1], "abc", 3), 3);
  ASSERT_EQ(stream.TryRead(asio::buffer(buffer), ec), 3u);
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  stream.TryRead(asio::buffer(buffer), ec);
  EXPECT_EQ(ec, asio::error::would_block);

  // A waiting read started after them still completes once bytes arrive.
  auto read = asio::co_spawn(io, stream.ReadSome(asio::buffer(buffer)), asio::use_future);
  io.poll();
  ASSERT_EQ(::write(pair[1], "later", 5), 5);
  io.run();
  ASSERT_EQ(read.get(), 5u);
  EXPECT_EQ(std::string(buffer, 5), "later");

  ::close(pair[1]);
  EXPECT_EQ(stream.TryRead(asio::buffer(buffer), ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
