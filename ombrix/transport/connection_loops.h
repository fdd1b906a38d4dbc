#pragma once
// Single-thread event loops for served connections. A connection and its calls live on one loop, so
// their completions never hop between threads and need no strand. One loop per available CPU,
// started on first use and kept for the life of the process; accepted connections are handed out
// round-robin.

#include <boost/asio/io_context.hpp>
#include <cstddef>

namespace ombrix::transport {

// The loop the next connection goes to.
boost::asio::io_context& NextConnectionLoop();
std::size_t ConnectionLoopCount();

// Returns once every loop has finished what it was running when called (it blocks the caller). A
// server whose connections have ended calls it before it returns, so that no loop still touches
// the server's own executor when its owner tears that down.
void PassEveryConnectionLoop();

// Hands the memory the allocator holds unused back to the system; for the moments the agent goes
// idle (its last connection closed).
void ReleaseIdleMemory();

}  // namespace ombrix::transport
