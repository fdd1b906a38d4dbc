#pragma once
// Messages of the tool agent's receive-only streams: channel states, operation events and wait-for-idle
// states, a tool's run state, the known projects and the log archive's chunks.
//
// Open families (ChannelStateModel, ToolOperationEvent, Project) keep an object whose tag they do not
// know as `Unknown` and refuse to write it; closed ones (ToolStatus, LogArchiveChunk) fail on it.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/toolagent/records/bare_name.h"
#include "daemon/toolagent/records/tool_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::toolagent::records {

using app::daemon::endpoints::runtime::shared::UnknownData;

// ---- What the agent is doing with a tool channel ----

TOOLAGENT_BARE_NAME_RECORD(NoMessage, "NoMessage")
TOOLAGENT_BARE_NAME_RECORD(Downloading, "Downloading")
TOOLAGENT_BARE_NAME_RECORD(Installing, "Installing")
TOOLAGENT_BARE_NAME_RECORD(Restarting, "Restarting")
TOOLAGENT_BARE_NAME_RECORD(Configuring, "Configuring")
TOOLAGENT_BARE_NAME_RECORD(Verifying, "Verifying")
TOOLAGENT_BARE_NAME_RECORD(ApplyingPatches, "ApplyingPatches")
TOOLAGENT_BARE_NAME_RECORD(Uninstalling, "Uninstalling")
TOOLAGENT_BARE_NAME_RECORD(Unpacking, "Unpacking")
TOOLAGENT_BARE_NAME_RECORD(Cancelling, "Cancelling")
TOOLAGENT_BARE_NAME_RECORD(UpdateBlocked, "UpdateBlocked")

using ChannelStateModel = std::variant<NoMessage, Downloading, Installing, Restarting, Configuring, Verifying, ApplyingPatches,
                                       Uninstalling, Unpacking, Cancelling, UpdateBlocked, UnknownData>;

// ---- Operation events and wait-for-idle states ----

// Progress values are equal when their bit patterns are, every NaN counting as one pattern.
bool SameProgress(const std::optional<double>& a, const std::optional<double>& b);

// A channel's state with its progress, as both a state update and a wait-for-idle element carry it.
template <class T>
bool SameToolState(const T& a, const T& b) {
  return a.channelId == b.channelId && a.toolId == b.toolId && a.version == b.version && a.buildNumber == b.buildNumber &&
         a.state == b.state && SameProgress(a.progress, b.progress);
}

// Every key is required, the nullable ones included.
struct ToolOperationStateUpdate {
  static constexpr std::string_view kTag = "state";
  std::string channelId;
  std::optional<std::string> toolId;
  std::optional<std::string> version;
  std::optional<std::string> buildNumber;
  ChannelStateModel state;
  std::optional<double> progress;
  bool operator==(const ToolOperationStateUpdate& o) const { return SameToolState(*this, o); }
};
QUILL_RECORD(ToolOperationStateUpdate, channelId, toolId, version, buildNumber, state, progress)

struct ToolOperationFinished {
  static constexpr std::string_view kTag = "finished";
  std::string channelId;
  std::optional<std::string> toolId;
  std::optional<std::string> version;
  std::optional<std::string> buildNumber;
  bool operator==(const ToolOperationFinished&) const = default;
};
QUILL_RECORD(ToolOperationFinished, channelId, toolId, version, buildNumber)

struct ToolOperationError {
  static constexpr std::string_view kTag = "error";
  std::string error;
  std::optional<std::string> stacktrace;
  std::optional<ToolErrorCause> cause;
  bool operator==(const ToolOperationError&) const = default;
};
QUILL_RECORD(ToolOperationError, error, stacktrace, cause)

using ToolOperationEvent = std::variant<ToolOperationStateUpdate, ToolOperationFinished, ToolOperationError, UnknownData>;

struct ToolState {
  std::string channelId;
  std::optional<std::string> toolId;
  std::optional<std::string> version;
  std::optional<std::string> buildNumber;
  ChannelStateModel state;
  std::optional<double> progress;
  bool operator==(const ToolState& o) const { return SameToolState(*this, o); }
};
QUILL_RECORD(ToolState, channelId, toolId, version, buildNumber, state, progress)

// ---- A tool's run state ("/system/get-tool-status/<channel>") ----

namespace tool_status {
struct Running {
  static constexpr std::string_view kTag = "running";
  std::optional<std::string> link;  // required key, may be null
  std::vector<std::string> openProjects;
  bool operator==(const Running&) const = default;
};
QUILL_RECORD(Running, link, openProjects)

TOOLAGENT_BARE_NAME_RECORD(NotRunning, "notRunning")
}  // namespace tool_status

using ToolStatus = std::variant<tool_status::Running, tool_status::NotRunning>;

// ---- Known projects ("/system/projects", one JSON array per message) ----

struct ProjectIcon {
  std::optional<std::string> lightImageId;  // required keys, may be null
  std::optional<std::string> darkImageId;
  bool operator==(const ProjectIcon&) const = default;
};
QUILL_RECORD(ProjectIcon, lightImageId, darkImageId)

namespace project {
struct LarkspurProject {
  static constexpr std::string_view kTag = "larkspur";
  std::string name;
  ProjectIcon icon;
  std::string location;
  std::string path;
  std::vector<std::string> productCodes;
  int64_t lastModified = 0;  // milliseconds since the Unix epoch
  bool operator==(const LarkspurProject&) const = default;
};
QUILL_RECORD(LarkspurProject, name, icon, location, path, productCodes, lastModified)
}  // namespace project

using Project = std::variant<project::LarkspurProject, UnknownData>;

// ---- The log archive ("/system/logs") ----

namespace log_archive {
struct Begin {
  static constexpr std::string_view kTag = "begin";
  int64_t totalSize = 0;
  int64_t parts = 0;
  bool operator==(const Begin&) const = default;
};
QUILL_RECORD(Begin, totalSize, parts)

struct Part {
  static constexpr std::string_view kTag = "part";
  std::string base64Content;  // one slice, complete base64 on its own
  bool operator==(const Part&) const = default;
};
QUILL_RECORD(Part, base64Content)

TOOLAGENT_BARE_NAME_RECORD(End, "end")

struct Error {
  static constexpr std::string_view kTag = "error";
  std::string reason;
  bool operator==(const Error&) const = default;
};
QUILL_RECORD(Error, reason)
}  // namespace log_archive

using LogArchiveChunk = std::variant<log_archive::Begin, log_archive::Part, log_archive::End, log_archive::Error>;

}  // namespace app::daemon::toolagent::records

namespace app::daemon::endpoints::runtime::shared {
template <>
inline constexpr bool kTagFirst<app::daemon::toolagent::records::ToolStatus> = true;
template <>
inline constexpr bool kTagFirst<app::daemon::toolagent::records::LogArchiveChunk> = true;
}  // namespace app::daemon::endpoints::runtime::shared
