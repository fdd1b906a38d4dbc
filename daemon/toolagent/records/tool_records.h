#pragma once
// The bodies of the tool agent's REST API: its status, the installed tools, images and settings, and
// launching, installing, updating and stopping tools, with the agent's classified failure causes.
//
// Answer families (LaunchToolResponse, StartToolOperationResponse, StopToolResponse, ToolErrorCause) are
// variants whose last case is a fieldless catch-all that any missing or unmatched tag reads into and
// that is never sent. Requests that the daemon composes have a builder and a factory function:
//   auto request = ToolRequestFuncs::LaunchToolRequest([](auto& b) { b.channelId = "ch-1"; });

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::daemon::toolagent::records {

// A builder's `build` with a required property unset.
QUILL_DECLARE_ERROR(UninitializedPropertyException, quill::util::IllegalStateException);

namespace detail {
template <class V>
V required(const std::optional<V>& property, std::string_view record, std::string_view name) {
  if (!property) {
    throw UninitializedPropertyException("Property '" + std::string(name) + "' of " + std::string(record) + " has not been set");
  }
  return *property;
}
}  // namespace detail

// ---- Status and tool listing (GET "/status", GET "/tools") ----

enum class HostOs { Linux, Mac, Windows, unknown_default_open_api };
QUILL_RECORD_ENUM(HostOs, Linux, Mac, Windows, unknown_default_open_api)

struct StatusResponse {
  enum class Status { ok, unknown_default_open_api };
  BOOST_DESCRIBE_NESTED_ENUM(Status, ok, unknown_default_open_api)

  Status status;
  HostOs os;
  bool operator==(const StatusResponse&) const = default;
};
QUILL_RECORD(StatusResponse, status, os)

struct ToolInfo {
  std::string channelId;
  std::string toolId;
  std::string buildNumber;
  bool isRunning = false;
  std::optional<std::string> toolName;
  std::optional<std::string> versionName;
  bool operator==(const ToolInfo&) const = default;
};
QUILL_RECORD(ToolInfo, channelId, toolId, buildNumber, isRunning, toolName, versionName)
QUILL_RECORD_DEFAULTS(ToolInfo, toolName, versionName)

struct InstalledToolsResponse {
  std::vector<ToolInfo> tools;
  bool operator==(const InstalledToolsResponse&) const = default;
};
QUILL_RECORD(InstalledToolsResponse, tools)

// ---- Images and settings (POST "/data/images/query", POST "/updateSettings") ----

struct ImagesRequest {
  std::vector<std::string> ids;
  bool operator==(const ImagesRequest&) const = default;
};
QUILL_RECORD(ImagesRequest, ids)
struct ImagesRequestBuilder {
  std::optional<std::vector<std::string>> ids;
  ImagesRequest build() const { return {detail::required(ids, "ImagesRequest", "ids")}; }
};

struct Image {
  enum class Type { SVG, PNG, unknown_default_open_api };
  BOOST_DESCRIBE_NESTED_ENUM(Type, SVG, PNG, unknown_default_open_api)

  std::string id;
  std::string data;  // the image file in standard Base64
  Type type;
  bool operator==(const Image&) const = default;
};
QUILL_RECORD(Image, id, data, type)

struct ImagesResponse {
  std::vector<Image> images;
  bool operator==(const ImagesResponse&) const = default;
};
QUILL_RECORD(ImagesResponse, images)

struct UpdateSettingsRequest {
  std::optional<bool> submitExceptionsAutomatically;
  bool operator==(const UpdateSettingsRequest&) const = default;
};
QUILL_RECORD(UpdateSettingsRequest, submitExceptionsAutomatically)
QUILL_RECORD_DEFAULTS(UpdateSettingsRequest, submitExceptionsAutomatically)
struct UpdateSettingsRequestBuilder {
  std::optional<bool> submitExceptionsAutomatically;
  UpdateSettingsRequest build() const { return {submitExceptionsAutomatically}; }
};

// ---- Failure causes, tagged by "code" ----

struct ToolErrorNotEnoughDiskSpace {
  static constexpr std::string_view kTag = "not_enough_disk_space";
  int64_t requiredBytes = 0;
  int64_t availableBytes = 0;
  std::optional<std::string> path;
  bool operator==(const ToolErrorNotEnoughDiskSpace&) const = default;
};
QUILL_RECORD(ToolErrorNotEnoughDiskSpace, requiredBytes, availableBytes, path)
QUILL_RECORD_DEFAULTS(ToolErrorNotEnoughDiskSpace, path)

struct ToolErrorDownloadFailed {
  static constexpr std::string_view kTag = "download_failed";
  std::string url;
  std::optional<std::string> reason;
  bool operator==(const ToolErrorDownloadFailed&) const = default;
};
QUILL_RECORD(ToolErrorDownloadFailed, url, reason)
QUILL_RECORD_DEFAULTS(ToolErrorDownloadFailed, reason)

#define TOOLAGENT_FIELDLESS_RECORD(Name, tag)            \
  struct Name {                                         \
    static constexpr std::string_view kTag = tag;       \
    bool operator==(const Name&) const = default;       \
  };                                                    \
  QUILL_RECORD(Name)

TOOLAGENT_FIELDLESS_RECORD(ToolErrorVerificationFailed, "verification_failed")
TOOLAGENT_FIELDLESS_RECORD(ToolErrorNoInstallationDirectory, "no_installation_directory")

struct ToolErrorCannotWriteFiles {
  static constexpr std::string_view kTag = "cannot_write_files";
  std::string path;
  bool operator==(const ToolErrorCannotWriteFiles&) const = default;
};
QUILL_RECORD(ToolErrorCannotWriteFiles, path)

struct ToolErrorCannotRemoveFiles {
  static constexpr std::string_view kTag = "cannot_remove_files";
  std::string path;
  bool operator==(const ToolErrorCannotRemoveFiles&) const = default;
};
QUILL_RECORD(ToolErrorCannotRemoveFiles, path)

TOOLAGENT_FIELDLESS_RECORD(ToolErrorExtractionFailed, "extraction_failed")

struct ToolErrorTemporaryDirectoryFailed {
  static constexpr std::string_view kTag = "temporary_directory_failed";
  std::optional<std::string> reason;
  bool operator==(const ToolErrorTemporaryDirectoryFailed&) const = default;
};
QUILL_RECORD(ToolErrorTemporaryDirectoryFailed, reason)
QUILL_RECORD_DEFAULTS(ToolErrorTemporaryDirectoryFailed, reason)

struct ToolErrorBuildNotFound {
  static constexpr std::string_view kTag = "build_not_found";
  std::string toolId;
  std::string buildNumber;
  std::optional<std::string> reason;
  bool operator==(const ToolErrorBuildNotFound&) const = default;
};
QUILL_RECORD(ToolErrorBuildNotFound, toolId, buildNumber, reason)
QUILL_RECORD_DEFAULTS(ToolErrorBuildNotFound, reason)

struct ToolErrorToolNotFound {
  static constexpr std::string_view kTag = "tool_not_found";
  std::string channelId;
  bool operator==(const ToolErrorToolNotFound&) const = default;
};
QUILL_RECORD(ToolErrorToolNotFound, channelId)

struct ToolErrorChannelBusy {
  static constexpr std::string_view kTag = "channel_busy";
  std::string status;
  bool operator==(const ToolErrorChannelBusy&) const = default;
};
QUILL_RECORD(ToolErrorChannelBusy, status)

TOOLAGENT_FIELDLESS_RECORD(ToolErrorManagedByHostProvisioning, "managed_by_host_provisioning")
TOOLAGENT_FIELDLESS_RECORD(ToolErrorCancelled, "cancelled")
TOOLAGENT_FIELDLESS_RECORD(ToolErrorLaunchTimeout, "launch_timeout")
TOOLAGENT_FIELDLESS_RECORD(ToolErrorProcessExited, "process_exited")

struct ToolErrorProcessFailed {
  static constexpr std::string_view kTag = "process_failed";
  std::optional<std::string> reason;
  bool operator==(const ToolErrorProcessFailed&) const = default;
};
QUILL_RECORD(ToolErrorProcessFailed, reason)
QUILL_RECORD_DEFAULTS(ToolErrorProcessFailed, reason)

TOOLAGENT_FIELDLESS_RECORD(ToolErrorStopTimeout, "stop_timeout")

struct ToolErrorUnclassified {
  static constexpr std::string_view kTag = "unclassified";
  std::optional<std::string> reason;
  bool operator==(const ToolErrorUnclassified&) const = default;
};
QUILL_RECORD(ToolErrorUnclassified, reason)
QUILL_RECORD_DEFAULTS(ToolErrorUnclassified, reason)

// The catch-all of each answer family: a cause or answer whose tag the daemon does not know.
QUILL_SEALED_UNKNOWN(ToolErrorCauseUnknown, "ToolErrorCause")
QUILL_SEALED_UNKNOWN(LaunchToolResponseUnknown, "LaunchToolResponse")
QUILL_SEALED_UNKNOWN(StartToolOperationResponseUnknown, "StartToolOperationResponse")
QUILL_SEALED_UNKNOWN(StopToolResponseUnknown, "StopToolResponse")
TOOLAGENT_FIELDLESS_RECORD(StopToolSuccess, "success")

#undef TOOLAGENT_FIELDLESS_RECORD

using ToolErrorCause =
    std::variant<ToolErrorNotEnoughDiskSpace, ToolErrorDownloadFailed, ToolErrorVerificationFailed, ToolErrorNoInstallationDirectory,
                 ToolErrorCannotWriteFiles, ToolErrorCannotRemoveFiles, ToolErrorExtractionFailed, ToolErrorTemporaryDirectoryFailed,
                 ToolErrorBuildNotFound, ToolErrorToolNotFound, ToolErrorChannelBusy, ToolErrorManagedByHostProvisioning,
                 ToolErrorCancelled, ToolErrorLaunchTimeout, ToolErrorProcessExited, ToolErrorProcessFailed, ToolErrorStopTimeout,
                 ToolErrorUnclassified, ToolErrorCauseUnknown>;

// ---- Launching (POST "/tools/launch") ----

enum class RunAsMode { RunAsUser, RunAsAdministrator, unknown_default_open_api };
QUILL_RECORD_ENUM(RunAsMode, RunAsUser, RunAsAdministrator, unknown_default_open_api)

struct LaunchToolRequest {
  std::string channelId;
  std::optional<std::string> toolId;
  std::optional<std::string> projectPath;
  std::optional<std::vector<std::string>> launchArguments;
  std::optional<RunAsMode> runAs;
  bool operator==(const LaunchToolRequest&) const = default;
};
QUILL_RECORD(LaunchToolRequest, channelId, toolId, projectPath, launchArguments, runAs)
QUILL_RECORD_DEFAULTS(LaunchToolRequest, toolId, projectPath, launchArguments, runAs)
struct LaunchToolRequestBuilder {
  std::optional<std::string> channelId;
  std::optional<std::string> toolId;
  std::optional<std::string> projectPath;
  std::optional<std::vector<std::string>> launchArguments;
  std::optional<RunAsMode> runAs;
  LaunchToolRequest build() const {
    return {detail::required(channelId, "LaunchToolRequest", "channelId"), toolId, projectPath, launchArguments, runAs};
  }
};

struct LaunchToolSuccess {
  static constexpr std::string_view kTag = "success";
  std::string buildNumber;
  bool operator==(const LaunchToolSuccess&) const = default;
};
QUILL_RECORD(LaunchToolSuccess, buildNumber)

struct LaunchToolError {
  static constexpr std::string_view kTag = "error";
  std::string message;
  std::optional<std::string> stacktrace;
  std::optional<ToolErrorCause> cause;
  bool operator==(const LaunchToolError&) const = default;
};
QUILL_RECORD(LaunchToolError, message, stacktrace, cause)
QUILL_RECORD_DEFAULTS(LaunchToolError, stacktrace, cause)

using LaunchToolResponse = std::variant<LaunchToolSuccess, LaunchToolError, LaunchToolResponseUnknown>;

// ---- Installing and updating (POST "/tools/install", "/tools/archive/install", "/tools/update") ----

struct StartToolInstallRequest {
  std::string toolId;
  std::string buildNumber;
  bool operator==(const StartToolInstallRequest&) const = default;
};
QUILL_RECORD(StartToolInstallRequest, toolId, buildNumber)
struct StartToolInstallRequestBuilder {
  std::optional<std::string> toolId;
  std::optional<std::string> buildNumber;
  StartToolInstallRequest build() const {
    return {detail::required(toolId, "StartToolInstallRequest", "toolId"),
            detail::required(buildNumber, "StartToolInstallRequest", "buildNumber")};
  }
};

struct StartToolInstallFromArchiveRequest {
  std::string toolId;
  std::string archivePath;
  bool operator==(const StartToolInstallFromArchiveRequest&) const = default;
};
QUILL_RECORD(StartToolInstallFromArchiveRequest, toolId, archivePath)
struct StartToolInstallFromArchiveRequestBuilder {
  std::optional<std::string> toolId;
  std::optional<std::string> archivePath;
  StartToolInstallFromArchiveRequest build() const {
    return {detail::required(toolId, "StartToolInstallFromArchiveRequest", "toolId"),
            detail::required(archivePath, "StartToolInstallFromArchiveRequest", "archivePath")};
  }
};

struct StartToolUpdateRequest {
  std::string channelId;
  std::string buildNumber;
  bool operator==(const StartToolUpdateRequest&) const = default;
};
QUILL_RECORD(StartToolUpdateRequest, channelId, buildNumber)
struct StartToolUpdateRequestBuilder {
  std::optional<std::string> channelId;
  std::optional<std::string> buildNumber;
  StartToolUpdateRequest build() const {
    return {detail::required(channelId, "StartToolUpdateRequest", "channelId"),
            detail::required(buildNumber, "StartToolUpdateRequest", "buildNumber")};
  }
};

struct StartToolOperationSuccess {
  static constexpr std::string_view kTag = "success";
  std::string channelId;
  bool operator==(const StartToolOperationSuccess&) const = default;
};
QUILL_RECORD(StartToolOperationSuccess, channelId)

struct StartToolOperationError {
  static constexpr std::string_view kTag = "error";
  std::string message;
  std::optional<std::string> stacktrace;
  std::optional<ToolErrorCause> cause;
  bool operator==(const StartToolOperationError&) const = default;
};
QUILL_RECORD(StartToolOperationError, message, stacktrace, cause)
QUILL_RECORD_DEFAULTS(StartToolOperationError, stacktrace, cause)

using StartToolOperationResponse = std::variant<StartToolOperationSuccess, StartToolOperationError, StartToolOperationResponseUnknown>;

// ---- Stopping and archive clean-up (POST "/tools/stop", POST "/tools/archive/cleanup") ----

struct StopToolRequest {
  std::string channelId;
  std::optional<bool> force;
  std::optional<int64_t> timeoutSeconds;
  bool operator==(const StopToolRequest&) const = default;
};
QUILL_RECORD(StopToolRequest, channelId, force, timeoutSeconds)
QUILL_RECORD_DEFAULTS(StopToolRequest, force, timeoutSeconds)
struct StopToolRequestBuilder {
  std::optional<std::string> channelId;
  std::optional<bool> force;
  std::optional<int64_t> timeoutSeconds;
  StopToolRequest build() const { return {detail::required(channelId, "StopToolRequest", "channelId"), force, timeoutSeconds}; }
};

struct StopToolError {
  static constexpr std::string_view kTag = "error";
  std::string message;
  std::optional<std::string> stacktrace;
  std::optional<ToolErrorCause> cause;
  bool operator==(const StopToolError&) const = default;
};
QUILL_RECORD(StopToolError, message, stacktrace, cause)
QUILL_RECORD_DEFAULTS(StopToolError, stacktrace, cause)

using StopToolResponse = std::variant<StopToolSuccess, StopToolError, StopToolResponseUnknown>;

struct DeleteTemporaryToolArchiveRequest {
  std::string archivePath;
  bool operator==(const DeleteTemporaryToolArchiveRequest&) const = default;
};
QUILL_RECORD(DeleteTemporaryToolArchiveRequest, archivePath)
struct DeleteTemporaryToolArchiveRequestBuilder {
  std::optional<std::string> archivePath;
  DeleteTemporaryToolArchiveRequest build() const {
    return {detail::required(archivePath, "DeleteTemporaryToolArchiveRequest", "archivePath")};
  }
};

struct DeleteTemporaryToolArchiveResponse {
  bool deleted = false;
  bool operator==(const DeleteTemporaryToolArchiveResponse&) const = default;
};
QUILL_RECORD(DeleteTemporaryToolArchiveResponse, deleted)

// ---- Factory functions: a fresh builder, filled by the caller's block, then built ----

struct ToolRequestFuncs {
  static records::ImagesRequest ImagesRequest(const std::function<void(ImagesRequestBuilder&)>& block);
  static records::UpdateSettingsRequest UpdateSettingsRequest(const std::function<void(UpdateSettingsRequestBuilder&)>& block);
  static records::LaunchToolRequest LaunchToolRequest(const std::function<void(LaunchToolRequestBuilder&)>& block);
  static records::StartToolInstallRequest StartToolInstallRequest(const std::function<void(StartToolInstallRequestBuilder&)>& block);
  static records::StartToolInstallFromArchiveRequest StartToolInstallFromArchiveRequest(
      const std::function<void(StartToolInstallFromArchiveRequestBuilder&)>& block);
  static records::StartToolUpdateRequest StartToolUpdateRequest(const std::function<void(StartToolUpdateRequestBuilder&)>& block);
  static records::StopToolRequest StopToolRequest(const std::function<void(StopToolRequestBuilder&)>& block);
  static records::DeleteTemporaryToolArchiveRequest DeleteTemporaryToolArchiveRequest(
      const std::function<void(DeleteTemporaryToolArchiveRequestBuilder&)>& block);
};

}  // namespace app::daemon::toolagent::records

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr std::string_view kTagMember<app::daemon::toolagent::records::ToolErrorCause> = "code";
}  // namespace app::daemon::endpoints::runtime::shared
