#pragma once
// gRPC over virtual sockets. The listener and its streams work over any stream-socket descriptor,
// so the same code serves AF_VSOCK in a virtual machine and Unix-domain socket pairs in tests.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <cstdint>
#include <functional>

#include "ombrix/transport/http2_server.h"
#include "ombrix/transport/shutdown.h"
#include "ombrix/transport/special_channel.h"

namespace ombrix::transport {

using GenericAcceptor = boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol>;

// Binds and listens on AF_VSOCK, any context id, a port the kernel chooses. Throws
// std::system_error when the kernel has no vsock support.
GenericAcceptor BindVsockListener(const boost::asio::any_io_executor& executor, std::uint32_t& port);

// The detailed form of an operating-system error in log texts: Os { code, kind, message }.
std::string OsErrorDebug(int error_number);

// "Port: <port>|": how the vsock port is reported on standard output.
std::string FormatVsockPortReport(std::uint32_t port);

// A connection of a vsock listener: shutting its write side marks the agent as shutting down and
// leaves the socket open; releasing it closes the socket.
ByteStreamPtr MakeVsockStream(boost::asio::generic::stream_protocol::socket socket, ShutdownSignal shutdown);

// The accepted connections of `listener`; ends when the agent is shutting down or accepting fails.
std::unique_ptr<ConnectionSource> MakeVsockSource(GenericAcceptor listener, ShutdownSignal shutdown);

using SpecialChannelPump = std::function<void(ByteStreamPtr)>;

// Takes the first connection of `incoming` as the special channel (handed to `pump`), then serves
// gRPC on every later one.
boost::asio::awaitable<void> ServeGrpcWithSpecialChannel(ConnectionSource& incoming, CallHandler service,
                                                         ShutdownSignal shutdown, SpecialChannelPump pump);

// Starts the detached task that moves bytes between the special-channel connection and the special
// channel's two block queues, in both directions at once, until the connection or either queue ends.
// It runs inside the span "ombrix::-conn_mgr::handle_special_channel" when TRACE is enabled.
void StartSpecialChannelPump(const boost::asio::any_io_executor& executor, ByteStreamPtr channel,
                             BlockSender to_agent, BlockReceiver to_client);

// The whole vsock transport: bind, report the port on `out`, take the special channel and pump it
// between the client and the queue ends given, serve gRPC on every later connection.
boost::asio::awaitable<void> ServeGrpcVsock(CallHandler service, ShutdownSignal shutdown, int out = 1,
                                            BlockSender to_agent = {}, BlockReceiver to_client = {});

}  // namespace ombrix::transport
