#include "daemon/endpoints/runtime/server/close_message.h"

#include "applib/logger/failure_text.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "kernel/base/utf8.h"

namespace app::daemon::endpoints::runtime::server {

std::string CutUtf8(std::string_view text, size_t limit) {
  std::string out;
  while (!text.empty()) {
    const size_t length = quill::util::Utf8SequenceLength(text);
    const std::string_view piece = length ? text.substr(0, length) : std::string_view("?");
    if (out.size() + piece.size() > limit) break;
    out += piece;
    text.remove_prefix(length ? length : 1);
  }
  return out;
}

std::string CloseMessage(const std::exception_ptr& failure) {
  const auto message = app::logger::failureMessage(failure);
  return CutUtf8(shared::ShortTypeName(failure) + ": " + message.value_or("null"));
}

}  // namespace app::daemon::endpoints::runtime::server
