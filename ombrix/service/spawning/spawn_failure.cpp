#include "ombrix/service/spawning/spawn.h"

namespace ombrix::service::spawning {

std::string ChainText(const std::exception_ptr& failure) {
  std::string text;
  for (std::exception_ptr at = failure; at; at = quill::util::CauseOf(at)) {
    std::string message = quill::util::MessageOf(at);
    if (message.empty()) continue;
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

}  // namespace ombrix::service::spawning
