#pragma once
// Calls into operating-system libraries that are not linked in: a library opened by path or name for
// the life of the process, its symbols bound by name to typed function pointers, and one failure rule
// for every bound call.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kernel/base/errors.h"

namespace app::nativecerts {

// Fatal failures pass the call layer unchanged: an unresolved symbol, a binding whose initialisation
// failed (and resource exhaustion, std::bad_alloc).
QUILL_DECLARE_ERROR(FatalNativeError, quill::util::Error);
QUILL_DECLARE_ERROR(UnresolvedSymbolError, FatalNativeError);
QUILL_DECLARE_ERROR(BindingUnavailableError, FatalNativeError);

// The block a capturing call fills with the thread's last-error code right after the function returns.
struct CapturedCallState {
  uint32_t GetLastError = 0;
};
inline constexpr size_t kGetLastErrorOffset = offsetof(CapturedCallState, GetLastError);

// The thread's last-error value: GetLastError on Windows, errno elsewhere.
uint32_t threadLastError();

template <class Signature>
class Downcall;
template <class R, class... A>
class Downcall<R(A...)> {
 public:
  using Pointer = R (*)(A...);
  Downcall() = default;
  explicit Downcall(void* address) : function_(reinterpret_cast<Pointer>(address)) {}
  R operator()(A... arguments) const { return function_(arguments...); }

 private:
  Pointer function_ = nullptr;
};

// A downcall bound with the last-error capture: takes the capture block in front of its own arguments.
template <class Signature>
class CapturingDowncall;
template <class R, class... A>
class CapturingDowncall<R(A...)> {
 public:
  using Pointer = R (*)(A...);
  CapturingDowncall() = default;
  explicit CapturingDowncall(void* address) : function_(reinterpret_cast<Pointer>(address)) {}
  R operator()(CapturedCallState& state, A... arguments) const {
    if constexpr (std::is_void_v<R>) {
      function_(arguments...);
      state.GetLastError = threadLastError();
    } else {
      R result = function_(arguments...);
      state.GetLastError = threadLastError();
      return result;
    }
  }

 private:
  Pointer function_ = nullptr;
};

class NativeLibrary {
 public:
  // Fails with IllegalArgumentException "Cannot open library: " + path or name. Never closed.
  explicit NativeLibrary(std::string pathOrName);

  const std::string& name() const { return name_; }
  // Fails with UnresolvedSymbolError "Native symbol '<name>' not found in <library>".
  void* symbol(const std::string& symbolName) const;
  template <class Signature>
  Downcall<Signature> downcall(const std::string& symbolName) const {
    return Downcall<Signature>(symbol(symbolName));
  }
  template <class Signature>
  CapturingDowncall<Signature> capturingDowncall(const std::string& symbolName) const {
    return CapturingDowncall<Signature>(symbol(symbolName));
  }
  // The pointer stored at the symbol: the value of an exported global pointer variable.
  void* pointerVariable(const std::string& symbolName) const;

  // What to raise for a failed call: a runtime failure unchanged; a fatal one is raised here; any
  // other becomes IllegalStateException "Native call <name> failed" with it as cause.
  static std::exception_ptr rethrow(std::string_view callName, std::exception_ptr failure);

 private:
  std::string name_;
  void* handle_;
};

// Runs a bound call under the layer's failure rule.
template <class Call>
auto callNative(std::string_view callName, Call&& call) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    std::rethrow_exception(NativeLibrary::rethrow(callName, std::current_exception()));
  }
}

// A binding class's one initialisation: run once on first use, never retried. The first user gets
// the failure itself, every later use BindingUnavailableError.
template <class T>
class OnceBinding {
 public:
  OnceBinding(std::string what, std::function<T()> make) : what_(std::move(what)), make_(std::move(make)) {}

  const T& get() {
    bool ranHere = false;
    std::call_once(once_, [&] {
      ranHere = true;
      try {
        value_.emplace(make_());
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
    if (value_) return *value_;
    if (ranHere) std::rethrow_exception(failure_);
    throw BindingUnavailableError("The " + what_ + " bindings are unavailable: their initialisation failed", failure_);
  }

 private:
  std::string what_;
  std::function<T()> make_;
  std::once_flag once_;
  std::optional<T> value_;
  std::exception_ptr failure_;
};

}  // namespace app::nativecerts
