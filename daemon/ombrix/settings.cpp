#include "daemon/ombrix/settings.h"

#include "kernel/base/errors.h"

namespace app::daemon::ombrix {

namespace {
std::string required(std::optional<std::string> value, const char* name) {
  if (!value) throw quill::util::IllegalArgumentException(std::string("Parameter specified as non-null is null: ") + name);
  return std::move(*value);
}
const char* flag(bool value) { return value ? "true" : "false"; }
void appendLine(std::string& out, const std::string& pem) {
  out += pem;
  if (pem.empty() || pem.back() != '\n') out += '\n';
}
}  // namespace

std::string getListeningAddress(const OmbrixEndpoint& endpoint) {
  return std::visit([](const auto& e) { return e.listeningAddress; }, endpoint);
}

std::string toString(const OmbrixEndpoint& endpoint) {
  if (const auto* fixed = std::get_if<endpoint::FixedPort>(&endpoint)) {
    return "FixedPort(listeningAddress=" + fixed->listeningAddress + ", listeningPort=" + std::to_string(fixed->listeningPort) + ")";
  }
  return "RandomPort(listeningAddress=" + std::get<endpoint::RandomPort>(endpoint).listeningAddress + ")";
}

TlsServerData::TlsServerData(std::optional<std::string> serverCertificatePem, std::optional<std::string> serverPrivateKeyPem,
                             std::optional<std::string> caCertificatePem)
    : serverCertificatePem_(required(std::move(serverCertificatePem), "serverCertificatePem")),
      serverPrivateKeyPem_(required(std::move(serverPrivateKeyPem), "serverPrivateKeyPem")),
      caCertificatePem_(required(std::move(caCertificatePem), "caCertificatePem")) {}

std::string TlsServerData::serializeTlsText() const {
  std::string out;
  appendLine(out, serverCertificatePem_);
  appendLine(out, serverPrivateKeyPem_);
  appendLine(out, caCertificatePem_);
  out += "~END TLS DATA\n";
  return out;
}

TlsClientData::TlsClientData(std::optional<std::string> authority, std::optional<std::string> caCertificatePem,
                             std::optional<std::string> clientCertificatePem, std::optional<std::string> clientPrivateKeyPem)
    : authority_(required(std::move(authority), "authority")),
      caCertificatePem_(required(std::move(caCertificatePem), "caCertificatePem")),
      clientCertificatePem_(required(std::move(clientCertificatePem), "clientCertificatePem")),
      clientPrivateKeyPem_(required(std::move(clientPrivateKeyPem), "clientPrivateKeyPem")) {}

std::vector<std::pair<std::string, std::string>> OmbrixDeploymentSettings::asEnv() const {
  const auto* fixed = std::get_if<endpoint::FixedPort>(&endpoint);
  return {
      {"OMBRIX_ADDRESS", getListeningAddress(endpoint)},
      {"OMBRIX_PORT", fixed ? std::to_string(fixed->listeningPort) : ""},
      {"OMBRIX_USE_TLS", flag(tlsServerData != nullptr)},
      {"OMBRIX_NO_SHUTDOWN_ON_DISCONNECT", flag(noShutdownOnDisconnect)},
      {"OMBRIX_SELF_DELETE_ON_EXIT", flag(selfDeleteOnExit)},
      {"use_local_snapshot", flag(localSnapshotPath.has_value())},
  };
}

std::string toString(const OmbrixDeploymentSettings& s) {
  return "OmbrixDeploymentSettings(endpoint=" + toString(s.endpoint) + ", autoReconnect=" + flag(s.autoReconnect) +
         ", noShutdownOnDisconnect=" + flag(s.noShutdownOnDisconnect) + ", selfDeleteOnExit=" + flag(s.selfDeleteOnExit) +
         ", localSnapshotPath=" + (s.localSnapshotPath ? s.localSnapshotPath->string() : "null") +
         ", tlsServerData=" + (s.tlsServerData ? "TlsServerData" : "null") + ", tlsClientData=" + (s.tlsClientData ? "TlsClientData" : "null") +
         ")";
}

bool isValidOmbrixVersion(const std::string& version) {
  if (version.empty() || version.size() > 128 || version == "." || version == "..") return false;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace app::daemon::ombrix
