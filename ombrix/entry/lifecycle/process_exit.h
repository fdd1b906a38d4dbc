#pragma once
// The one way the agent ends its process early, and the rule that an internal failure on any thread
// ends it with status 101.

#include <mutex>
#include <source_location>
#include <string_view>

namespace ombrix::lifecycle {

inline constexpr int kPanicStatus = 101;

// Flushes standard output (skipped while another thread is writing to it), then ends the process at
// once with `status`: no destructors run, other threads are neither stopped nor awaited. Only the first
// caller ends the process; any later caller waits until it is gone.
[[noreturn]] void ExitProcess(int status);

// Reports an internal failure ("thread '<name>' panicked at <file>:<line>:\n<message>") on standard
// error and ends the process with status 101.
[[noreturn]] void Panic(std::string_view message, std::source_location where = std::source_location::current());

// Makes an exception that leaves a thread (std::terminate) a panic: its report, then status 101.
void InstallExitOnPanicHook();

// The lock every writer of standard output holds while it writes and flushes, so that pieces of one
// output never interleave with another thread's and ExitProcess knows when not to flush.
std::recursive_mutex& StdoutMutex();

// Writes all of `bytes` to standard output's stdio stream under StdoutMutex; false when it fails.
bool WriteStdout(std::string_view bytes, bool flush = true);

}  // namespace ombrix::lifecycle
