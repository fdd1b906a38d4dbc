#include "daemon/apps/larkspur/product_info.h"

#include "daemon/apps/applications.h"
#include "kernel/base/native_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace app::daemon::applications::larkspur {
namespace {

using nlohmann::json;

// The strict reading of one object's members: exact keys, strings only, null only where the field
// allows it, every absent required key named at the end.
class ObjectReader {
 public:
  ObjectReader(const json& object, std::string_view type) : object_(object), type_(type) {
    if (!object.is_object()) fail("Expected a JSON object for " + type_ + ", found " + object.type_name());
  }

  std::string text(const char* key) {
    const json* value = member(key);
    if (!value) {
      missing_.push_back(key);
      return {};
    }
    return stringOf(*value, key);
  }

  std::optional<std::string> textOrNull(const char* key) {
    const json* value = member(key);
    if (!value || value->is_null()) return std::nullopt;
    return stringOf(*value, key);
  }

  const json* array(const char* key) {
    const json* value = member(key);
    if (value && !value->is_array()) fail("Field '" + std::string(key) + "' of " + type_ + " must be an array, found " + value->type_name());
    return value;
  }

  // Throws MissingFieldException when a required key was absent.
  void finish() const {
    if (missing_.empty()) return;
    std::string names;
    for (const auto& name : missing_) names += (names.empty() ? "" : ", ") + name;
    const bool one = missing_.size() == 1;
    throw MissingFieldException(std::string(one ? "Field '" : "Fields [") + names + (one ? "' is" : "] are") +
                                " required for type " + type_ + ", but " + (one ? "it was" : "they were") + " missing");
  }

 private:
  const json* member(const char* key) const {
    const auto found = object_.find(key);
    return found == object_.end() ? nullptr : &*found;
  }
  std::string stringOf(const json& value, const char* key) const {
    if (!value.is_string()) fail("Field '" + std::string(key) + "' of " + type_ + " must be a string, found " + value.type_name());
    return value.get<std::string>();
  }
  [[noreturn]] static void fail(const std::string& message) { throw SerializationException(message); }

  const json& object_;
  std::string type_;
  std::vector<std::string> missing_;
};

LaunchMethod decodeLaunchMethod(const json& value) {
  ObjectReader reader(value, "LaunchMethod");
  LaunchMethod method;
  method.launcherPath = reader.text("launcherPath");
  method.javaExecutablePath = reader.textOrNull("javaExecutablePath");
  method.startupWmClass = reader.textOrNull("startupWmClass");
  reader.finish();
  return method;
}

ProductInfo decodeProductInfo(const json& value) {
  ObjectReader reader(value, "ProductInfo");
  ProductInfo info;
  info.name = reader.text("name");
  info.versionPrefix = reader.text("version");
  info.buildNumber = reader.text("buildNumber");
  info.productCode = reader.text("productCode");
  info.dataDirectoryName = reader.textOrNull("dataDirectoryName");
  if (const json* launch = reader.array("launch")) {
    for (const auto& entry : *launch) info.launch.push_back(decodeLaunchMethod(entry));
  }
  info.versionSuffix = reader.textOrNull("versionSuffix");
  info.productVendor = reader.textOrNull("productVendor");
  info.majorVersionReleaseDate = reader.textOrNull("majorVersionReleaseDate");
  reader.finish();
  return info;
}

json parseStrict(const std::string& text) {
  try {
    // nlohmann rejects comments, trailing commas and anything but white space after the value.
    return json::parse(text);
  } catch (const json::exception& error) {
    throw SerializationException(error.what(), std::current_exception());
  }
}

}  // namespace

ProductInfo ProductInfoFuncs::decode(const std::string& text) { return decodeProductInfo(parseStrict(text)); }

ProductInfo ProductInfoFuncs::readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw quill::util::IOException("Cannot open " + quill::util::Utf8OfPath(file) + ": " + std::strerror(errno));
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw quill::util::IOException("Cannot read " + quill::util::Utf8OfPath(file));
  return decode(content.str());
}

ProductCode ProductInfoFuncs::decodeProductCode(const nlohmann::json& value) {
  ObjectReader reader(value, "ProductCode");
  ProductCode code{reader.text("value")};
  reader.finish();
  return code;
}

nlohmann::json ProductInfoFuncs::encode(const ProductCode& code) { return {{"value", code.value}}; }

std::filesystem::path LarkspurIdeFuncs::findProductInfoInInstallDir(const std::filesystem::path& installDir, app::os::Os os) {
  const auto top = os == app::os::Os::Mac ? installDir / "Contents" / "Resources" / "product-info.json"
                                          : installDir / "product-info.json";
  if (existsFollowingLinks(top)) return top;
  return installDir / "bin" / "product-info.json";
}

std::filesystem::path LarkspurIdeFuncs::findProductInfoInInstallDir(const std::string& installDir) {
  return findProductInfoInInstallDir(quill::util::PathOfUtf8(installDir));
}

}  // namespace app::daemon::applications::larkspur
