#pragma once
// Detached threads that carry a name, as the supervisor's threads do.

#include <system_error>
#include <thread>
#include <utility>

namespace brume::session {

// Names the calling thread (the platform's short form of the name).
void name_this_thread(const char* name);

// False when the thread cannot be created.
template <class Body>
bool start_named_thread(const char* name, Body body) {
  try {
    std::thread([name, body = std::move(body)]() mutable {
      name_this_thread(name);
      body();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace brume::session
