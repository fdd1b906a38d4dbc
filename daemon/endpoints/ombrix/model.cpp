#include "daemon/endpoints/ombrix/model.h"

#include <cmath>
#include <cstring>

namespace app::daemon::endpoints::ombrix::shared {

void model::QuillText(std::string& out, const OmbrixTlsConfig& value) {
  out += "OmbrixTlsConfig(serverCertificatePem=" + value.serverCertificatePem + ", serverPrivateKeyPem=<hidden>, caCertificatePem=" +
         value.caCertificatePem + ", clientCertificatePem=" + value.clientCertificatePem +
         ", clientPrivateKeyPem=<hidden>, authority=" + value.authority + ")";
}

// Doubles compare in their total order: every NaN equals every other, 0.0 and -0.0 differ.
bool ws::DownloadingLocalSnapshot::operator==(const DownloadingLocalSnapshot& other) const {
  if (snapshotPath != other.snapshotPath) return false;
  if (std::isnan(progress) || std::isnan(other.progress)) return std::isnan(progress) && std::isnan(other.progress);
  return std::memcmp(&progress, &other.progress, sizeof progress) == 0;
}

}  // namespace app::daemon::endpoints::ombrix::shared
