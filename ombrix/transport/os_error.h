#pragma once
// The operating-system error number behind an error code, whichever category carries it: Asio's own
// system category, the generic one, or a standard library code wrapped on its way in.

#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <system_error>

#include "ombrix/logging/text_forms.h"

namespace ombrix::transport {

// The errno the code stands for; none for a code of another kind (end of file, a resolver's error).
inline std::optional<int> OsErrorNumber(const boost::system::error_code& error) {
  if (!error) return std::nullopt;
  if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category())
    return error.value();
  const std::error_code standard = error;
  if (standard.category() == std::system_category() || standard.category() == std::generic_category())
    return standard.value();
  const std::error_condition condition = standard.default_error_condition();
  if (condition.category() == std::generic_category()) return condition.value();
  return std::nullopt;
}

// "<description> (os error N)" for an operating-system error; the code's own message otherwise.
inline std::string ErrorCodeText(const boost::system::error_code& error) {
  if (auto number = OsErrorNumber(error)) return logging::OsErrorText(*number);
  return error.message();
}

}  // namespace ombrix::transport
