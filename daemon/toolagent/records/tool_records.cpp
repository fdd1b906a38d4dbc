#include "daemon/toolagent/records/tool_records.h"

#include "daemon/toolagent/records/tool_stream_messages.h"

#include <bit>
#include <cmath>

namespace app::daemon::toolagent::records {

namespace {
template <class Builder>
auto built(const std::function<void(Builder&)>& block) {
  Builder builder;
  block(builder);
  return builder.build();
}

uint64_t ProgressBits(double value) { return std::isnan(value) ? 0x7ff8000000000000ULL : std::bit_cast<uint64_t>(value); }
}  // namespace

bool SameProgress(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return !a && !b;
  return ProgressBits(*a) == ProgressBits(*b);
}

ImagesRequest ToolRequestFuncs::ImagesRequest(const std::function<void(ImagesRequestBuilder&)>& block) { return built(block); }
UpdateSettingsRequest ToolRequestFuncs::UpdateSettingsRequest(const std::function<void(UpdateSettingsRequestBuilder&)>& block) {
  return built(block);
}
LaunchToolRequest ToolRequestFuncs::LaunchToolRequest(const std::function<void(LaunchToolRequestBuilder&)>& block) {
  return built(block);
}
StartToolInstallRequest ToolRequestFuncs::StartToolInstallRequest(const std::function<void(StartToolInstallRequestBuilder&)>& block) {
  return built(block);
}
StartToolInstallFromArchiveRequest ToolRequestFuncs::StartToolInstallFromArchiveRequest(
    const std::function<void(StartToolInstallFromArchiveRequestBuilder&)>& block) {
  return built(block);
}
StartToolUpdateRequest ToolRequestFuncs::StartToolUpdateRequest(const std::function<void(StartToolUpdateRequestBuilder&)>& block) {
  return built(block);
}
StopToolRequest ToolRequestFuncs::StopToolRequest(const std::function<void(StopToolRequestBuilder&)>& block) { return built(block); }
DeleteTemporaryToolArchiveRequest ToolRequestFuncs::DeleteTemporaryToolArchiveRequest(
    const std::function<void(DeleteTemporaryToolArchiveRequestBuilder&)>& block) {
  return built(block);
}

}  // namespace app::daemon::toolagent::records
