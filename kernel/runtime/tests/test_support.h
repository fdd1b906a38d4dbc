#pragma once
// Helpers for runtime tests: run a body on a fresh TestDispatcher, and a log of events.

#include "kernel/runtime/scope.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace quill::runtime::testing {

template <class F>
auto RunTest(F&& body, Context extra = {}) {
  return RunBlocking(std::forward<F>(body), Context(TestDispatcher::Create()) + extra);
}

class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// "Kind: message" of a failure (the unqualified type name), "ok" for none.
inline std::string Describe(const std::exception_ptr& failure) {
  if (!failure) return "ok";
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    int status = 0;
    char* name = abi::__cxa_demangle(abi::__cxa_current_exception_type()->name(), nullptr, nullptr, &status);
    std::string type = name ? name : "?";
    std::free(name);
    if (auto colon = type.rfind("::"); colon != std::string::npos) type = type.substr(colon + 2);
    return type + ": " + quill::util::MessageOf(failure);
  }
}

// Runs `body` and describes how it ended.
template <class F>
std::string Outcome(F&& body) {
  try {
    body();
    return "ok";
  } catch (...) {
    return Describe(std::current_exception());
  }
}

}  // namespace quill::runtime::testing
