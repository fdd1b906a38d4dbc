#include "ombrix/protocol/attributes_update.h"

namespace ombrix::protocol {
namespace {

std::optional<DurationSince19700101> DurationOf(const std::optional<TimeFromEpoch>& time) {
  if (!time) return std::nullopt;
  return DurationSince19700101{time->seconds, time->nanos};
}

template <class T>
void WriteOptional(TextWriter& w, const std::optional<T>& value) {
  if (!value) {
    w.None();
    return;
  }
  w.BeginTuple("Some");
  WriteText(w, *value);
  w.EndTuple();
}

}  // namespace

AttributesUpdate AttributesUpdateOf(const ChangeAttributesRequest& request) {
  AttributesUpdate update;
  update.new_modification_time = DurationOf(request.modification_time);
  update.new_access_time = DurationOf(request.access_time);
  if (const auto& posix = request.posix_permissions) {
    update.new_permissions = FilePermissions{posix->uid, posix->gid, posix->mask};
  }
  return update;
}

void WriteText(TextWriter& w, const DurationSince19700101& value) {
  w.BeginStruct("DurationSince19700101");
  w.Field("seconds");
  w.Unsigned(value.seconds);
  w.Field("nanos");
  w.Unsigned(value.nanos);
  w.EndStruct();
}

void WriteText(TextWriter& w, const FilePermissions& value) {
  w.BeginStruct("FilePermissions");
  w.Field("uid");
  w.Unsigned(value.uid);
  w.Field("gid");
  w.Unsigned(value.gid);
  w.Field("mask");
  w.Unsigned(value.mask);
  w.EndStruct();
}

void WriteText(TextWriter& w, const AttributesUpdate& value) {
  w.BeginStruct("AttributesUpdate");
  w.Field("new_modification_time");
  WriteOptional(w, value.new_modification_time);
  w.Field("new_access_time");
  WriteOptional(w, value.new_access_time);
  w.Field("new_permissions");
  WriteOptional(w, value.new_permissions);
  w.EndStruct();
}

}  // namespace ombrix::protocol
