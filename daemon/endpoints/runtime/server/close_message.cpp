#include "daemon/endpoints/runtime/server/close_message.h"

#include "applib/logger/failure_text.h"
#include "daemon/endpoints/runtime/shared/failures.h"

namespace app::daemon::endpoints::runtime::server {

namespace {

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  uint32_t cp = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;  // overlong, surrogate
  return length;
}

}  // namespace

std::string CutUtf8(std::string_view text, size_t limit) {
  std::string out;
  while (!text.empty()) {
    const size_t length = SequenceLength(text);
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
