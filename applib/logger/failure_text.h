#pragma once
// Text forms of failures as log lines and error pages show them.

#include <exception>
#include <optional>
#include <string>

namespace app::logger {

// The fully qualified (demangled) name of the failure's type, e.g. "quill::util::IllegalStateException".
std::string failureTypeName(const std::exception_ptr& failure);

// The failure's own message: absent for one of our failures made without a message.
std::optional<std::string> failureMessage(const std::exception_ptr& failure);

// Type name, then ": " and the message when there is one.
std::string failureText(const std::exception_ptr& failure);

// The full report: the failure's text on its first line, then one "Caused by: " line for every failure
// along its chain of causes. Every line ends with a line feed.
std::string failureReport(const std::exception_ptr& failure);

}  // namespace app::logger
