#pragma once
// The four scripts of one deployer: the bootstraps as one line each and the deploy scripts, loaded from
// the resource folder of the deployer ("agent" or "ombrix") that is built into the daemon.

#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::ssh::deploy {

class DeployScriptSet {
 public:
  virtual ~DeployScriptSet() = default;
  virtual std::string getDeployShellScriptContent() const = 0;
  virtual std::string getDeployPowershellScriptContent() const = 0;
  virtual std::string getPosixBootstrapScriptOneliner() const = 0;
  virtual std::string getPowershellBootstrapScriptOneliner() const = 0;
};

enum class ResourceCharset { Utf8, Utf16 };

// The bytes of a resource built into the daemon ("agent/ssh-deploy-script.sh"); none when there is none.
std::optional<std::string_view> findBuiltInResource(const std::string& path);

class ResourceDeployScripts : public DeployScriptSet {
 public:
  explicit ResourceDeployScripts(std::string folder) : folder_(std::move(folder)) {}

  std::string getResourcePath(const std::string& fileName) const { return folder_ + "/" + fileName; }
  // Fails with IllegalStateException for a resource that does not exist. UTF-16 is read with byte-order
  // detection (big-endian without a mark); malformed sequences become U+FFFD.
  virtual std::string getResourceAsString(const std::string& path, ResourceCharset charset) const;

  std::string getDeployShellScriptContent() const override;
  std::string getDeployPowershellScriptContent() const override;
  std::string getPosixBootstrapScriptOneliner() const override;
  std::string getPowershellBootstrapScriptOneliner() const override;

 private:
  std::string folder_;
};

}  // namespace app::daemon::ssh::deploy
