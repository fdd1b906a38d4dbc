/*
 * Turns an optional JSON file into a configuration object that callers share by pointer.
 * loadJsonConfig separates three outcomes: no file gives the shared empty configuration, an object
 * from readObject gives a new one, and an exception on the way is logged and gives the empty one
 * again. Bad values are not looked for here, since a member is decoded when its key is first asked
 * for, and warnBadValue reports the failure then.
 */
#include "daemon/core/config/config.h"

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

#include <fstream>
#include <sstream>

namespace app::daemon::config {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("config");
  return logger;
}

nlohmann::json readObject(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw quill::util::IOException("Cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw quill::util::IOException("Cannot read " + path.string());
  // The default parse throws on empty text, a trailing comma, a comment or text after the value,
  // so these all end in the loader's catch.
  auto json = nlohmann::json::parse(text.str());
  if (!json.is_object()) throw quill::util::IllegalArgumentException("The configuration is not a JSON object");
  return json;
}

}  // namespace

std::shared_ptr<const DaemonConfig> DaemonConfig::empty() {
  static const auto config = std::make_shared<const DaemonConfig>(std::nullopt);
  return config;
}

void DaemonConfig::warnBadValue(const DaemonConfigKeyBase& key, std::exception_ptr failure) {
  log()->warn("Failed to read '" + key.key() + "' from the config, using the default value '" + key.defaultText() + "'",
              std::move(failure));
}

std::shared_ptr<const DaemonConfig> ConfigFuncs::loadJsonConfig(const std::filesystem::path& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // A status that cannot be determined has another type, so it goes on to readObject, where a
  // failure to open warns instead of passing quietly.
  if (status.type() == std::filesystem::file_type::not_found) {
    log()->debug("No config file found at " + path.string() + ", using default config");
    return DaemonConfig::empty();
  }
  try {
    auto json = readObject(path);
    log()->info("Loaded config from " + path.string());
    return std::make_shared<const DaemonConfig>(std::move(json));
  } catch (...) {
    log()->warn("Failed to load config from " + path.string() + ", using default config", std::current_exception());
    return DaemonConfig::empty();
  }
}

}  // namespace app::daemon::config
