#pragma once
// The value codecs of the session entity's stored attributes: a record stored as its JSON object under
// the API's JSON settings, the stored launch error (which reads what another daemon version wrote
// without failing) and the stored thin-client download failure.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "daemon/remdev/records/progress_messages.h"
#include "kernel/util/serialization.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::endpoints::remDev::server::session {

using app::daemon::endpoints::remDev::ws::FrontendDownloadErrorType;
using app::daemon::endpoints::remDev::ws::LaunchError;
using app::daemon::endpoints::remDev::ws::LaunchErrorCause;
using app::daemon::endpoints::runtime::shared::JsonTree;
using quill::util::serialization::SerialDescriptor;
using quill::util::serialization::Serializer;

// A value written as the API's JSON form of T (records, tagged families) and read back with unknown
// keys skipped.
template <class T>
class ApiJsonValueSerializer final : public Serializer<T> {
 public:
  explicit ApiJsonValueSerializer(SerialDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
  SerialDescriptor GetDescriptor() const override { return descriptor_; }
  void Serialize(nlohmann::json& encoder, const T& value) const override {
    encoder = nlohmann::json(runtime::shared::JsonFuncs::apiJson().toTree(value));
  }
  T Deserialize(const nlohmann::json& decoder) const override {
    return runtime::shared::JsonFuncs::apiJson().fromTree<T>(JsonTree(decoder));
  }

 private:
  SerialDescriptor descriptor_;
};

// The message of the generic launch error that stands for an error this daemon cannot read.
inline constexpr std::string_view STORED_ERROR_OF_ANOTHER_VERSION = "A daemon of another version stored the error of this deployment";

// The steps of reading a stored launch error.
struct StoredLaunchErrorSerializerFuncs {
  // The error with every unknown part (kind, backend cause, ssh problem) dropped or replaced.
  static LaunchError withoutUnknownParts(const LaunchError& error);
  // An absent or known cause unchanged; a cause of a newer daemon becomes none, with a warning.
  static std::optional<LaunchErrorCause> known(const std::optional<LaunchErrorCause>& cause);
  // The generic error of another version, with a warning that quotes `data`.
  static LaunchError ofAnotherVersion(const std::optional<JsonTree>& data);
};

// The codec of the stored `error`: writes the launch error as clients get it, reads anything.
class StoredLaunchErrorSerializer final : public Serializer<LaunchError> {
 public:
  static const std::shared_ptr<const StoredLaunchErrorSerializer>& instance();
  SerialDescriptor GetDescriptor() const override;
  void Serialize(nlohmann::json& encoder, const LaunchError& value) const override;
  LaunchError Deserialize(const nlohmann::json& decoder) const override;
};

// The codec of the stored `frontendDownloadError`. A kind that this daemon does not know reads as
// "unexpected-error" (with a warning), so that what is read can always be written again and sent.
class StoredFrontendDownloadErrorSerializer final : public Serializer<FrontendDownloadErrorType> {
 public:
  static const std::shared_ptr<const StoredFrontendDownloadErrorSerializer>& instance();
  SerialDescriptor GetDescriptor() const override;
  void Serialize(nlohmann::json& encoder, const FrontendDownloadErrorType& value) const override;
  FrontendDownloadErrorType Deserialize(const nlohmann::json& decoder) const override;
};

}  // namespace app::daemon::endpoints::remDev::server::session
