#pragma once
// A secret text (a token, an Authorization header): its JSON form is the plain string, its text form a
// fixed placeholder, so that no record that holds one prints the secret in a log line or a message.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"

#include <string>

namespace app::daemon::toolagent::records {

inline constexpr std::string_view kMaskedTextPlaceholder = "<hidden>";

struct MaskedText {
  std::string value;
  bool operator==(const MaskedText&) const = default;
};
inline void QuillText(std::string& out, const MaskedText&) { out += kMaskedTextPlaceholder; }
inline int32_t QuillHash(const MaskedText& text) { return quill::records::TextHash(text.value); }

}  // namespace app::daemon::toolagent::records

namespace app::daemon::endpoints::runtime::shared {
template <>
struct JsonCodec<app::daemon::toolagent::records::MaskedText> {
  static JsonTree encode(const Json&, const app::daemon::toolagent::records::MaskedText& text) { return text.value; }
  static app::daemon::toolagent::records::MaskedText decode(const Json& json, const JsonTree& tree) {
    return {json.fromTree<std::string>(tree)};
  }
};
}  // namespace app::daemon::endpoints::runtime::shared
