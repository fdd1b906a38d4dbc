#pragma once
// The daemon's one optional configuration file, static_config.json in the data directory, read once
// at start-up. Components declare each setting as a typed key with a default; asking for a key always
// yields a value. A missing or broken file, or a bad value for one key, never stops the daemon.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace app::daemon::config {

class DaemonConfigKeyBase {
 public:
  explicit DaemonConfigKeyBase(std::string key) : key_(std::move(key)) {}
  virtual ~DaemonConfigKeyBase() = default;
  const std::string& key() const { return key_; }
  virtual std::string defaultText() const = 0;
  // "DaemonConfigKey(key='<key>', defaultValue='<default>')"
  std::string text() const { return "DaemonConfigKey(key='" + key_ + "', defaultValue='" + defaultText() + "')"; }

 private:
  std::string key_;
};

// Keys compare by identity: each is one process-wide object.
template <class T>
class DaemonConfigKey final : public DaemonConfigKeyBase {
 public:
  using Reader = std::function<T(const nlohmann::json&)>;
  DaemonConfigKey(std::string key, Reader reader, T defaultValue, std::function<std::string(const T&)> show)
      : DaemonConfigKeyBase(std::move(key)), reader_(std::move(reader)), default_(std::move(defaultValue)), show_(std::move(show)) {}
  const Reader& serializer() const { return reader_; }
  const T& defaultValue() const { return default_; }
  std::string defaultText() const override { return show_(default_); }

 private:
  Reader reader_;
  T default_;
  std::function<std::string(const T&)> show_;
};

class DaemonConfig {
 public:
  // The configuration without a file: every key gives its default.
  static std::shared_ptr<const DaemonConfig> empty();
  explicit DaemonConfig(std::optional<nlohmann::json> json) : json_(std::move(json)) {}
  bool fromFile() const { return json_.has_value(); }

  // The member named by the key, decoded once per key and process; the default when the member is
  // absent, and (with one warning) when it does not decode.
  template <class T>
  T get(const DaemonConfigKey<T>& key) const {
    if (!json_ || !json_->contains(key.key())) return key.defaultValue();
    std::lock_guard lock(mutex_);
    auto found = cache_.find(&key);
    if (found == cache_.end()) found = cache_.emplace(&key, std::make_shared<T>(decode(key))).first;
    return *std::static_pointer_cast<T>(found->second);
  }

 private:
  template <class T>
  T decode(const DaemonConfigKey<T>& key) const {
    try {
      return key.serializer()(json_->at(key.key()));
    } catch (...) {
      warnBadValue(key, std::current_exception());
      return key.defaultValue();
    }
  }
  static void warnBadValue(const DaemonConfigKeyBase& key, std::exception_ptr failure);

  std::optional<nlohmann::json> json_;
  mutable std::mutex mutex_;
  mutable std::map<const DaemonConfigKeyBase*, std::shared_ptr<void>> cache_;
};

struct ConfigFuncs {
  // A key read with the JSON library's strict conversion to T.
  template <class T>
  static std::unique_ptr<DaemonConfigKey<T>> configKey(std::string key, T defaultValue,
                                                       std::function<std::string(const T&)> show = defaultShow<T>) {
    return std::make_unique<DaemonConfigKey<T>>(std::move(key), [](const nlohmann::json& value) { return value.get<T>(); },
                                                std::move(defaultValue), std::move(show));
  }
  template <class T>
  static std::unique_ptr<DaemonConfigKey<T>> configKey(std::string key, typename DaemonConfigKey<T>::Reader reader,
                                                       T defaultValue, std::function<std::string(const T&)> show) {
    return std::make_unique<DaemonConfigKey<T>>(std::move(key), std::move(reader), std::move(defaultValue), std::move(show));
  }

  // Never raises: a missing file gives the empty configuration with a debug line, any other failure
  // (unreadable, not strict JSON, not an object) the empty one with a warning.
  static std::shared_ptr<const DaemonConfig> loadJsonConfig(const std::filesystem::path& path);

 private:
  template <class T>
  static std::string defaultShow(const T& value) {
    if constexpr (std::is_convertible_v<T, std::string>) {
      return std::string(value);
    } else {
      return nlohmann::json(value).dump();
    }
  }
};

}  // namespace app::daemon::config
