#pragma once
// Questions the download road asks about a failure and about the calling task.

#include <exception>

#include "kernel/runtime/context.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/task.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader {

// `failure` itself as kind E, or nullptr; the pointer stays valid while `failure` is alive.
template <class E>
const E* asKind(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const E& match) {
    return &match;
  } catch (...) {
    return nullptr;
  }
}

// Whether `failure` itself is of kind E.
template <class E>
bool isKind(const std::exception_ptr& failure) {
  return asKind<E>(failure) != nullptr;
}

// Whether the calling task has been cancelled: its failures are then passed on, never reported.
inline quill::runtime::Task<bool> callerCancelled() {
  const quill::runtime::Context context = co_await quill::runtime::CurrentContext();
  co_return context.job() && context.job()->IsCancelled();
}

}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader
