#pragma once
// The daemon's task runtime: structured concurrency on C++20 coroutines, with Boost.Asio as the
// reactor, timers and thread pools.
//
// How the pieces fit:
//  - Task<T> (task.h) is a lazy coroutine. Awaiting a task runs it inline, in the awaiting task's
//    context, like a call. Every coroutine promise carries a pointer to its Context.
//  - Context (context.h) is an immutable set of typed elements: the Job, the Dispatcher, a TaskName,
//    an ExceptionHandler, and ThreadContextElements that re-bind thread-local state on every resume
//    and restore it when the task leaves the thread (ThreadContextScope does both around a resume).
//  - Job (job.h) is a task's place in the parent/child tree: cancellation with a first-wins cause,
//    failure propagation (failing or supervising parents), completion callbacks that run before
//    joiners resume. Callbacks must not throw; one that does goes to the job's exception handler and
//    the job completes as if it had not. A failure is classified once (cancellation or not, copyable)
//    and the kind kept beside the exception (Failure, errors.h), so cancelling many tasks throws
//    nothing on the cancelling thread.
//  - Scope (scope.h) launches tasks (Launch, Async; scheduled, undispatched or lazy starts) as
//    children of its job. Each launched task gets a LaunchDriver coroutine whose frame holds the body,
//    the task's context and the job; it runs the body, reports its end and lives until the job has
//    completed. Coroutine frames, jobs, contexts and waits come from per-thread recycled blocks
//    (recycling.h), so a warmed-up thread launches, waits and resumes without the allocator. CoroutineScope / SupervisorScope / WithContext / WithTimeout run a body in a
//    child job and resume the caller when the body and all its children are done.
//  - Every wait (channels, select, join, delay, mutex, state variables, Asio operations) is a
//    Suspension (suspension.h): exactly one party claims it (an event or the job's cancellation),
//    then resumes the task through its dispatcher with ResumeIn. A suspension is itself the listener
//    linked into the job for its cancellation (JobListener), and channels link their waiting clauses
//    in place, so a wait costs no allocation of its own. A hand-over between two waiting selects
//    reserves both suspensions in address order, so crossed selects cannot wait on each other.
//  - Failures cross from task to task as they are (the same exception object), except a
//    CopyableError (errors.h), which an awaiter of a Deferred receives as a copy caused by the original.
//  - Dispatchers (dispatcher.h): thread pools of their own, the blocking pool, a named
//    single thread with a priority, Unconfined, the deterministic TestDispatcher (virtual time) and
//    the event loop of RunBlocking. Timers go through the dispatcher (the reactor's steady_timer by
//    default), so the test dispatcher runs them in virtual time. No resumption is dropped: one that its
//    dispatcher no longer takes (shut down, joined, its RunBlocking over) cancels the task, which then
//    runs to its end on the resuming thread. The default and blocking pools are joined, in that
//    order, at process exit.
//  - Channels and biased Select (channel.h, select.h), cold flows (flow.h), state variables
//    (state.h), the async Mutex (mutex.h) and `use_task` for Asio operations (asio.h) build on these.
//
// GCC 12 destroys a lambda temporary twice when it captures by value and is written inside a
// co_await expression (`co_await WithContext(ctx, [ch] { ... })` double-frees `ch`). Lambdas that
// capture by reference are unaffected; name by-value lambdas first:
//   auto send = [ch]() -> Task<void> { co_await ch.Send(1); };
//   co_await WithContext(ctx, send);
// The same holds for aggregates with non-trivial members and for braced lists
// (`co_await F(std::vector<int>{1, 2})`) built inside a co_await expression. The kernel.co_await_check
// test (check/co_await_check.cpp) fails where either pattern appears in kernel/, applib/,
// daemon/ or ombrix/; it cannot see types, so it asks for every braced temporary to be named.
//
// Entry points: RunBlocking(body) from main, Scope::Launch / Async inside tasks, co_await on
// everything that waits. Cancellation is a CancellationException thrown at the next wait.

#include "kernel/runtime/asio.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/context.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/select.h"
#include "kernel/runtime/state.h"
#include "kernel/runtime/task.h"
