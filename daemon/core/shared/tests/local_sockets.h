#pragma once
// Whether this system opens AF_UNIX stream sockets at all: Wine does not, so the tests that listen or
// connect on one skip there.

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace app::daemon::testing {

inline bool localSocketsOpen() {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket probe(io);
  boost::system::error_code error;
  probe.open(boost::asio::local::stream_protocol(), error);
  return !error;
}

}  // namespace app::daemon::testing
