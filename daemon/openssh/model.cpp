#include "daemon/openssh/model.h"

#include "kernel/runtime/task.h"

namespace app::daemon::openssh {

void QuillText(std::string& out, const EnvironmentVariables& variables) {
  out += '{';
  bool first = true;
  for (const auto& entry : variables) {
    if (!first) out += ", ";
    first = false;
    out += entry.first;
    out += "=***";
  }
  out += '}';
}

int32_t QuillHash(const EnvironmentVariables& variables) {
  return quill::records::ValueHash(static_cast<const std::map<std::string, std::string>&>(variables));
}

namespace {
class NoOpFilter final : public SshOutputDumpFilter {
 public:
  std::string process(const std::string& line) const override { return line; }
};
}  // namespace

const std::shared_ptr<SshOutputDumpFilter>& SshOutputDumpFilter::NoOp() {
  static const std::shared_ptr<SshOutputDumpFilter> filter = std::make_shared<NoOpFilter>();
  return filter;
}

}  // namespace app::daemon::openssh

namespace app::ssh {

std::string toString(const SshError& error) { return quill::records::ValueText(error); }

std::vector<SshError> normalizeForValidation(const std::vector<SshError>& errors) {
  if (errors.size() == 1 && std::holds_alternative<ssh_error::SshAgentConflict>(errors.front())) return {};
  return errors;
}

quill::runtime::Task<std::vector<SshError>> SshProcess::awaitErrors() { co_return std::vector<SshError>{}; }

}  // namespace app::ssh
