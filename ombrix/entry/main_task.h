#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <vector>

namespace ombrix::entry {

// The agent's main task: installs the panic handler and the logging, parses `arguments` and runs the
// flow of the one subcommand given.
boost::asio::awaitable<void> RunMain(std::vector<std::string> arguments);

}  // namespace ombrix::entry
