#pragma once
// Reading the environment that a login shell sets up: the shell runs the agent's own `print-env`
// after its start-up files; what the profiles print before print-env's random header is skipped,
// and the NUL-ended records after it are collected.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/service/spawning/spawn.h"
#include "ombrix/transport/shutdown.h"

namespace ombrix::service::processes {

// The records (NAME=VALUE byte strings, the empty record after the header first), or an error text.
using RecordsOrError = std::variant<std::vector<std::string>, std::string>;

// Pseudo-terminal of the auxiliary children (the login shell, getent).
inline constexpr spawning::PtyOptions kAuxiliaryPty{40, 80, false, false};

// Skips `reader` up to the end of `header` (at most `wait`), then collects the records to the end of
// the stream. On a failure before the header, the kept last 1024 bytes are logged.
boost::asio::awaitable<RecordsOrError> ReadEnvironmentRecords(spawning::AsyncReader& reader, const std::string& header,
                                                              std::chrono::milliseconds wait);

// Runs `shell` as a login shell (interactive or not) on a pseudo-terminal and reads the environment
// `executable print-env` reports inside it. An empty list when `running` announces the shutdown first.
boost::asio::awaitable<RecordsOrError> ReadShellEnvironment(const std::string& shell, bool interactive,
                                                            const std::string& executable,
                                                            transport::ShutdownSignal running);

// Starts `command` and reads the environment that it prints after `header`, as above: the child is
// ended when the reading fails, and its exit is awaited and logged. An empty list when `running`
// announces the shutdown first.
boost::asio::awaitable<RecordsOrError> ReadEnvironmentOfChild(spawning::Command command, spawning::StdioMode stdio,
                                                              std::string header, transport::ShutdownSignal running);

// Copies an auxiliary child's standard error into the log line by line; detached. Nothing without one.
void LogChildStderr(std::string name, std::unique_ptr<spawning::AsyncReader> reader, pid_t pid);

}  // namespace ombrix::service::processes
