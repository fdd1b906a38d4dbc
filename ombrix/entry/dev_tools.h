#pragma once
// The developer tools: echo servers and a proxy for trying sockets and standard streams by hand.

#include "ombrix/entry/command_line.h"

#include <boost/asio/awaitable.hpp>

namespace ombrix::entry {

void RunUnixSocketEcho(const UnixSocketEcho& options);
void RunUnixSocketProxy(const UnixSocketProxy& options);
void RunTcpSocketEchoServer(const TcpSocketEchoServer& options);
void RunVsockEchoServer();
void RunStreamsEchoServer(bool use_std_err);
// "Y: <cols>x<rows>" for the controlling terminal, or "N: No terminal", on standard output.
void QueryTerminalSize();
// exec-example: the environment, then "sh -c 'ls -lh'" with its output and exit code.
void ListEnvironment();
boost::asio::awaitable<void> RunExecExample();

}  // namespace ombrix::entry
