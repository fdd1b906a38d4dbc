#pragma once
// The small steps that the session manager's sources share.

#include "kernel/runtime/context.h"
#include "kernel/runtime/task.h"

#include <exception>
#include <string>

namespace app::daemon::endpoints::remDev::server::session::manager_steps {

// A context that names the task.
quill::runtime::Context named(std::string name);
// "[<id>] ", the head of the manager's log lines about one session.
std::string prefix(const std::string& id);
// A failure met while the task is being cancelled belongs to the cancellation: it passes on.
quill::runtime::Task<void> rethrowWhenCancelled(const std::exception_ptr& failure);
// Awaits `work` and gives back what it failed with, or null. A cancellation, and a failure met while the
// task is being cancelled, pass on instead.
quill::runtime::Task<std::exception_ptr> failureOf(quill::runtime::Task<void> work);
// Deletes the stored session of this id, if there is one.
quill::runtime::Task<void> deleteEntity(const std::string& id);

}  // namespace app::daemon::endpoints::remDev::server::session::manager_steps
