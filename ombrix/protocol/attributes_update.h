#pragma once
// The attribute update into which a ChangeAttributes request turns before the file-system service
// applies it. It never travels; its text form stands in the agent's log.

#include <cstdint>
#include <optional>

#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::protocol {

struct DurationSince19700101 {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const DurationSince19700101&) const = default;
};

struct FilePermissions {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mask = 0;
  bool operator==(const FilePermissions&) const = default;
};

struct AttributesUpdate {
  std::optional<DurationSince19700101> new_modification_time;
  std::optional<DurationSince19700101> new_access_time;
  std::optional<FilePermissions> new_permissions;
  bool operator==(const AttributesUpdate&) const = default;
};

// Absent request fields give absent members; the permissions come from `posix_permissions`.
AttributesUpdate AttributesUpdateOf(const ChangeAttributesRequest& request);

void WriteText(TextWriter& w, const DurationSince19700101& value);
void WriteText(TextWriter& w, const FilePermissions& value);
void WriteText(TextWriter& w, const AttributesUpdate& value);

}  // namespace ombrix::protocol
