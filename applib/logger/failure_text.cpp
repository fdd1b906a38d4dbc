#include "applib/logger/failure_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "kernel/base/errors.h"

namespace app::logger {
namespace {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace

std::string failureTypeName(const std::exception_ptr& failure) {
  if (!failure) return "null";
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? demangle(type->name()) : "unknown";
  }
}

std::optional<std::string> failureMessage(const std::exception_ptr& failure) {
  if (!failure) return std::nullopt;
  try {
    std::rethrow_exception(failure);
  } catch (const quill::util::Error& error) {
    return error.message();
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string failureText(const std::exception_ptr& failure) {
  std::string text = failureTypeName(failure);
  if (auto message = failureMessage(failure)) {
    text += ": ";
    text += *message;
  }
  return text;
}

std::string failureReport(const std::exception_ptr& failure) {
  std::string report = failureText(failure) + "\n";
  for (auto cause = quill::util::CauseOf(failure); cause; cause = quill::util::CauseOf(cause)) {
    report += "Caused by: " + failureText(cause) + "\n";
  }
  return report;
}

}  // namespace app::logger
