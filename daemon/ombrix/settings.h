#pragma once
// How one remote agent is launched: where it listens, its lifetime flags, an optional local build to
// upload, and its TLS material. The settings become the deploy script's launch variables; the server's
// TLS material travels only as the text written on the remote shell's standard input.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::ombrix {

namespace endpoint {
struct FixedPort {
  std::string listeningAddress;
  int32_t listeningPort = 0;
  bool operator==(const FixedPort&) const = default;
};
struct RandomPort {
  std::string listeningAddress;
  bool operator==(const RandomPort&) const = default;
};
}  // namespace endpoint
using OmbrixEndpoint = std::variant<endpoint::FixedPort, endpoint::RandomPort>;
std::string getListeningAddress(const OmbrixEndpoint& endpoint);
std::string toString(const OmbrixEndpoint& endpoint);

// Compared by identity (hold it by pointer); its text form never shows the PEM texts.
class TlsServerData {
 public:
  // IllegalArgumentException naming the first missing text.
  TlsServerData(std::optional<std::string> serverCertificatePem, std::optional<std::string> serverPrivateKeyPem,
                std::optional<std::string> caCertificatePem);
  const std::string& serverCertificatePem() const { return serverCertificatePem_; }
  const std::string& serverPrivateKeyPem() const { return serverPrivateKeyPem_; }
  const std::string& caCertificatePem() const { return caCertificatePem_; }

  // The three PEM texts, each ended by a line feed (one is added to a text that lacks it, so that the
  // marker always begins a line), then "~END TLS DATA" and a line feed.
  std::string serializeTlsText() const;

 private:
  std::string serverCertificatePem_;
  std::string serverPrivateKeyPem_;
  std::string caCertificatePem_;
};

class TlsClientData {
 public:
  TlsClientData(std::optional<std::string> authority, std::optional<std::string> caCertificatePem,
                std::optional<std::string> clientCertificatePem, std::optional<std::string> clientPrivateKeyPem);
  const std::string& authority() const { return authority_; }
  const std::string& caCertificatePem() const { return caCertificatePem_; }
  const std::string& clientCertificatePem() const { return clientCertificatePem_; }
  const std::string& clientPrivateKeyPem() const { return clientPrivateKeyPem_; }

 private:
  std::string authority_;
  std::string caCertificatePem_;
  std::string clientCertificatePem_;
  std::string clientPrivateKeyPem_;
};

struct OmbrixDeploymentSettings {
  OmbrixEndpoint endpoint;
  bool autoReconnect = false;
  bool noShutdownOnDisconnect = false;
  bool selfDeleteOnExit = false;
  std::optional<std::filesystem::path> localSnapshotPath;
  std::shared_ptr<const TlsServerData> tlsServerData;
  std::shared_ptr<const TlsClientData> tlsClientData;
  bool operator==(const OmbrixDeploymentSettings&) const = default;

  // The six launch variables, in this order: OMBRIX_ADDRESS, OMBRIX_PORT, OMBRIX_USE_TLS,
  // OMBRIX_NO_SHUTDOWN_ON_DISCONNECT, OMBRIX_SELF_DELETE_ON_EXIT, use_local_snapshot.
  std::vector<std::pair<std::string, std::string>> asEnv() const;
};
std::string toString(const OmbrixDeploymentSettings& settings);

// An agent version names a remote directory and URL path segments: 1 to 128 characters of
// [A-Za-z0-9._-], neither "." nor "..".
bool isValidOmbrixVersion(const std::string& version);

}  // namespace app::daemon::ombrix
