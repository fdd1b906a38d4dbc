#pragma once
// Hand-over from the command line to the serving code.
//
// The serving library implements the two functions below, in a CMake library target named
// `ombrix_serving` (defined anywhere in the build). The `ombrix` executable links that target when it
// exists and calls these functions for `grpc-server` and `grpc-multi-transport-server`; without it the
// two subcommands fail with "serving is not built into this executable" and status 1.
//
// Both run on the main task (the main thread's context, AgentRuntime::BlockOn) and return once serving
// has stopped and the clean-up is done: removal of the external-command bridge directory, then, with
// `self_delete_on_exit`, ombrix::lifecycle::SelfDeleteAndReport() (lifecycle/self_delete.h, target
// `ombrix_lifecycle`), which logs its own ERROR event on failure. Spawned work goes to AgentRuntime::Current().workers().
//
// The self-check line has been printed before RunProtocolExchange is called; the port/address
// combination has been checked (a port without an address never reaches it).

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace ombrix::entry {

// How the client reaches the agent.
struct ConnectionChoice {
  enum class Kind {
    Negotiated,      // neither --address nor --port: the transport offer on standard output
    AddressOnly,     // TCP on `address`, on a port the system picks
    AddressAndPort,  // TCP on `address` and `port`
  };
  Kind kind = Kind::Negotiated;
  std::string address;  // exactly as given
  uint16_t port = 0;
};

struct GrpcServerLaunch {
  ConnectionChoice connection;
  bool self_delete_on_exit = false;
  bool no_shutdown_on_disconnect = false;
  bool use_tls = false;
  bool json_output = false;
};

// `grpc-server`: serves the gRPC service over the chosen transport until the serving ends.
boost::asio::awaitable<void> RunProtocolExchange(GrpcServerLaunch launch);

// `grpc-multi-transport-server`: serves on the multi-transport server until the shutdown is published.
boost::asio::awaitable<void> RunMultiTransportServer(bool self_delete_on_exit);

}  // namespace ombrix::entry
