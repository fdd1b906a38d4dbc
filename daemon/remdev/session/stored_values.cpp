#include "daemon/remdev/session/stored_values.h"

#include "applib/logger/logger.h"

namespace app::daemon::endpoints::remDev::server::session {

namespace launch_error = app::daemon::endpoints::remDev::ws::launch_error;
namespace ssh_problem = app::daemon::endpoints::remDev::ws::ssh_executable_problem;
namespace download_error = app::daemon::endpoints::remDev::ws::frontend_download_error;
using app::daemon::endpoints::runtime::shared::Json;
using app::daemon::endpoints::runtime::shared::JsonConfiguration;
using app::daemon::endpoints::runtime::shared::JsonDecodingException;
using app::daemon::endpoints::runtime::shared::JsonFuncs;
using app::daemon::endpoints::runtime::shared::UnknownData;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& storedErrorLog() {
  static const auto logger = app::logger::taggedLogger("StoredLaunchError");
  return logger;
}

// Unknown keys skipped; a nullable field whose key is missing reads as absent.
const Json& storedReading() {
  static const Json json(JsonConfiguration{.encodeDefaults = true, .explicitNulls = false, .ignoreUnknownKeys = true});
  return json;
}

std::string compact(const std::optional<JsonTree>& data) { return data ? Json::dump(*data) : "null"; }

template <class Backend>
LaunchError withKnownCause(Backend error) {
  error.cause = StoredLaunchErrorSerializerFuncs::known(error.cause);
  return error;
}

}  // namespace

std::optional<LaunchErrorCause> StoredLaunchErrorSerializerFuncs::known(const std::optional<LaunchErrorCause>& cause) {
  if (!cause) return std::nullopt;
  if (const auto* unknown = std::get_if<UnknownData>(&*cause)) {
    storedErrorLog()->warn("A stored launch error has a cause of a newer daemon: " + Json::dump(unknown->data));
    return std::nullopt;
  }
  return cause;
}

LaunchError StoredLaunchErrorSerializerFuncs::ofAnotherVersion(const std::optional<JsonTree>& data) {
  storedErrorLog()->warn("A stored launch error is of a newer daemon: " + compact(data));
  return launch_error::GenericLaunchError{std::string(STORED_ERROR_OF_ANOTHER_VERSION)};
}

LaunchError StoredLaunchErrorSerializerFuncs::withoutUnknownParts(const LaunchError& error) {
  return std::visit(
      [](const auto& kind) -> LaunchError {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, launch_error::BackendInstallError> || std::is_same_v<K, launch_error::BackendUpdateError> ||
                      std::is_same_v<K, launch_error::BackendStopError> || std::is_same_v<K, launch_error::BackendLaunchError>) {
          return withKnownCause(kind);
        } else if constexpr (std::is_same_v<K, launch_error::SshExecutableError>) {
          if (const auto* unknown = std::get_if<UnknownData>(&kind.problem)) return ofAnotherVersion(unknown->data);
          return kind;
        } else if constexpr (std::is_same_v<K, UnknownData>) {
          return ofAnotherVersion(kind.data);
        } else {
          return kind;
        }
      },
      error);
}

const std::shared_ptr<const StoredLaunchErrorSerializer>& StoredLaunchErrorSerializer::instance() {
  static const auto codec = std::make_shared<const StoredLaunchErrorSerializer>();
  return codec;
}

SerialDescriptor StoredLaunchErrorSerializer::GetDescriptor() const {
  return SerialDescriptor{"app.daemon.endpoints.remDev.ws.LaunchError", "SEALED"};
}

void StoredLaunchErrorSerializer::Serialize(nlohmann::json& encoder, const LaunchError& value) const {
  encoder = nlohmann::json(JsonFuncs::apiJson().toTree(value));
}

LaunchError StoredLaunchErrorSerializer::Deserialize(const nlohmann::json& decoder) const {
  const JsonTree stored(decoder);
  LaunchError decoded;
  try {
    decoded = storedReading().fromTree<LaunchError>(stored);
  } catch (const JsonDecodingException&) {
    storedErrorLog()->warn("Cannot read a stored launch error: " + Json::dump(stored), std::current_exception());
    return launch_error::GenericLaunchError{std::string(STORED_ERROR_OF_ANOTHER_VERSION)};
  } catch (const quill::util::IllegalStateException&) {
    // Not an object at all: this codec never writes such a value, so another writer did.
    storedErrorLog()->warn("Cannot read a stored launch error: " + Json::dump(stored), std::current_exception());
    return launch_error::GenericLaunchError{std::string(STORED_ERROR_OF_ANOTHER_VERSION)};
  }
  return StoredLaunchErrorSerializerFuncs::withoutUnknownParts(decoded);
}

const std::shared_ptr<const StoredFrontendDownloadErrorSerializer>& StoredFrontendDownloadErrorSerializer::instance() {
  static const auto codec = std::make_shared<const StoredFrontendDownloadErrorSerializer>();
  return codec;
}

SerialDescriptor StoredFrontendDownloadErrorSerializer::GetDescriptor() const {
  return SerialDescriptor{"app.daemon.endpoints.remDev.ws.FrontendDownloadErrorType", "SEALED"};
}

void StoredFrontendDownloadErrorSerializer::Serialize(nlohmann::json& encoder, const FrontendDownloadErrorType& value) const {
  encoder = nlohmann::json(JsonFuncs::apiJson().toTree(value));
}

FrontendDownloadErrorType StoredFrontendDownloadErrorSerializer::Deserialize(const nlohmann::json& decoder) const {
  const JsonTree stored(decoder);
  FrontendDownloadErrorType decoded = download_error::UnexpectedError{};
  try {
    decoded = storedReading().fromTree<FrontendDownloadErrorType>(stored);
  } catch (const JsonDecodingException&) {
    storedErrorLog()->warn("Cannot read a stored frontend download error: " + Json::dump(stored), std::current_exception());
    return download_error::UnexpectedError{};
  } catch (const quill::util::IllegalStateException&) {
    storedErrorLog()->warn("Cannot read a stored frontend download error: " + Json::dump(stored), std::current_exception());
    return download_error::UnexpectedError{};
  }
  if (std::holds_alternative<UnknownData>(decoded)) {
    storedErrorLog()->warn("A stored frontend download error is of a newer daemon: " + Json::dump(stored));
    return download_error::UnexpectedError{};
  }
  return decoded;
}

}  // namespace app::daemon::endpoints::remDev::server::session
