// The requests of the tree operations: the text form of a copy, the change of a ChangeAttributes request.

#include "ombrix/service/tree/tree_operations.h"

#include "ombrix/logging/text_forms.h"

namespace ombrix::service::tree {

std::string CopyOptions::DebugForm() const {
  auto flag = [](bool value) { return value ? "true" : "false"; };
  return "CopyOptions { source: " + logging::DebugQuote(source) + ", target: " + logging::DebugQuote(target) +
         ", replace_existing: " + flag(replace_existing) + ", copy_content_recursively: " + flag(copy_content_recursively) +
         ", follow_links: " + flag(follow_links) + " }";
}

AttributeChange AttributeChangeOf(const protocol::ChangeAttributesRequest& request) {
  return {protocol::AttributesUpdateOf(request), request.windows_permissions};
}

}  // namespace ombrix::service::tree
