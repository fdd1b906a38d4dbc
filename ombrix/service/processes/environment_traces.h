#pragma once
// The traced frame of the environment methods, the same on every platform: each runs the platform's
// body inside the method's DEBUG span and logs what it answers as the `return` event.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <vector>

#include "ombrix/service/processes/process_service.h"

namespace ombrix::service::processes {

boost::asio::awaitable<std::string> TracedLoginShell(boost::asio::awaitable<std::string> lookup);
boost::asio::awaitable<EnvOutcome> TracedEnvironment(EnvMode mode, boost::asio::awaitable<EnvOutcome> body);
boost::asio::awaitable<std::vector<std::string>> TracedExeSearch(
    std::string binary_name, boost::asio::awaitable<std::vector<std::string>> search);

}  // namespace ombrix::service::processes
