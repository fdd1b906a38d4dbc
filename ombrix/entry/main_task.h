#pragma once
// The main task of `ombrix`. It runs on the agent runtime (lifecycle/agent_runtime.h, whose head sets
// out the one runtime design of the agent): the entry blocks the main thread on it.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ombrix::entry {

// The agent's main task: installs the panic handler and the logging, parses `arguments` and runs the
// flow of the one subcommand given.
boost::asio::awaitable<void> RunMain(std::vector<std::string> arguments);

}  // namespace ombrix::entry
