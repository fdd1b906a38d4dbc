#pragma once
// Task<T>, Flow<T>, Scope and StateVar<T> declared only, for headers that name them in declarations
// (a function that returns a task or takes a scope, a std::function that makes a task, a type alias)
// and need nothing of the coroutine machinery, so that their many includers do not compile it. A unit
// that awaits, returns, defines or uses one includes task.h, flow.h, scope.h or state.h.

namespace quill::runtime {

template <class T>
class Task;
template <class T>
class Flow;
class Scope;
template <class T>
class StateVar;

}  // namespace quill::runtime
