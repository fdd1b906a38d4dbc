#pragma once
// The answer to a command about an existing deployment (retry, cancel): carried out, nothing to apply
// it to, or refused with a sentence for the user.

#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <string>
#include <variant>

namespace app::daemon::endpoints::remDev::server::deploy {

namespace command_result {
QUILL_SINGLETON_KIND(Accepted)
QUILL_SINGLETON_KIND(NotFound)
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
QUILL_RECORD(Rejected, reason)
}  // namespace command_result

using CommandResult = std::variant<command_result::Accepted, command_result::NotFound, command_result::Rejected>;

}  // namespace app::daemon::endpoints::remDev::server::deploy
