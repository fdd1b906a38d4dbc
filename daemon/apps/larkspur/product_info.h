#pragma once
// The product information file that every IDE installation carries: the record it maps to, where in an
// installation directory it is looked for, and its strict reader (unknown keys skipped at every level).

#include "applib/json/json_fields.h"
#include "applib/os/os.h"
#include "kernel/base/record.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::applications::larkspur {

using app::libraries::ex::serialization::json::SerializationException;
// A required key is absent; the message names every absent key.
QUILL_DECLARE_ERROR(MissingFieldException, SerializationException);

struct LaunchMethod {
  std::string launcherPath;  // as a rule relative to the installation directory
  std::optional<std::string> javaExecutablePath;
  std::optional<std::string> startupWmClass;
  bool operator==(const LaunchMethod&) const = default;
};
QUILL_RECORD(LaunchMethod, launcherPath, javaExecutablePath, startupWmClass)

struct ProductInfo {
  std::string name;
  std::string versionPrefix;  // the file's key "version"
  std::string buildNumber;
  std::string productCode;
  std::optional<std::string> dataDirectoryName;
  std::vector<LaunchMethod> launch;
  std::optional<std::string> versionSuffix;
  std::optional<std::string> productVendor;
  std::optional<std::string> majorVersionReleaseDate;
  bool operator==(const ProductInfo&) const = default;
};
QUILL_RECORD(ProductInfo, name, versionPrefix, buildNumber, productCode, dataDirectoryName, launch, versionSuffix,
             productVendor, majorVersionReleaseDate)

// A product code as a value of its own; JSON {"value": "<code>"}.
struct ProductCode {
  std::string value;
  bool operator==(const ProductCode&) const = default;
};
QUILL_RECORD(ProductCode, value)

struct ProductInfoFuncs {
  // Exactly one JSON object (white space around it only). Fails with MissingFieldException for absent
  // required keys and with SerializationException for malformed JSON, a wrong JSON type or a null where
  // only text is allowed ("launch": null included).
  static ProductInfo decode(const std::string& text);
  // Reads the whole file, then decodes it; errors of opening or reading are IOException.
  static ProductInfo readFile(const std::filesystem::path& file);

  static ProductCode decodeProductCode(const nlohmann::json& value);
  static nlohmann::json encode(const ProductCode& code);
};

struct LarkspurIdeFuncs {
  // Where the file of an installation is to be read: "product-info.json" at the top (on macOS
  // "Contents/Resources/product-info.json") when it exists, links followed; else "bin/product-info.json",
  // whether it exists or not.
  static std::filesystem::path findProductInfoInInstallDir(const std::filesystem::path& installDir,
                                                           app::os::Os os = app::os::currentOs());
  // The text form: the text taken as a path, neither resolved nor checked.
  static std::filesystem::path findProductInfoInInstallDir(const std::string& installDir);
};

}  // namespace app::daemon::applications::larkspur
