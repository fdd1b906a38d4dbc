#pragma once
// The submission of one error report: the form in its fixed order, gzip-compressed and posted to the
// configured endpoint, and the reading of the service's answer (the new report's id).

#include "applib/http/http_client.h"
#include "daemon/observability/error_report.h"
#include "kernel/runtime/runtime.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::observability::corvane {

using app::daemon::network::HttpClient;
using app::daemon::network::HttpClientProvider;
using quill::runtime::Task;

using Form = std::vector<std::pair<std::string, std::string>>;

// The anonymous account of the error-report service (settings, by default these values), and what a
// report says of the running daemon, by default this process's values: its version reduced to
// "major.minor.patch", whether it runs as a snapshot installation, and the host id, read when the first
// form is built.
struct ReportSettings {
  std::string login = "orrisa_anonymous";
  std::string password = "kvaro";
  std::function<std::string()> version = currentVersionText;
  std::function<bool()> snapshotEnvironment = currentSnapshotEnvironment;
  std::function<std::optional<std::string>()> hostId = currentHostId;

  static std::string currentVersionText();
  static bool currentSnapshotEnvironment();
  static std::optional<std::string> currentHostId();
};

struct ClientFuncs {
  // A client of `provider` whose requests without a URL of their own go to `endpoint`.
  static std::unique_ptr<HttpClient> corvaneHttpClient(HttpClientProvider& provider, std::string endpoint);
  static Form buildEaFormParameters(const ErrorReport& report, const ReportSettings& settings);
  // Adds the pair unless the value is none, empty or only white space.
  static void appendNonEmpty(Form& form, std::string name, const std::optional<std::string>& value);
  // application/x-www-form-urlencoded: pairs joined by "&", UTF-8 bytes percent-encoded, a space as "+".
  static std::string encodeForm(const Form& form);
  // One gzip member (RFC 1952) of the text's bytes, deflated at the default level.
  static std::string gzip(const std::string& text);
  // Posts one report and logs the outcome; transport failures propagate.
  static Task<void> submitReport(HttpClient& client, const ErrorReport& report, const ReportSettings& settings);
  // "500 Internal Server Error"; "null" for no status.
  static std::string statusText(int status);
};

// The stable id of this installation, kept in host_id of the data directory.
struct DaemonHostId {
  // Computed on first use under a lock; none when the file could neither be read nor written.
  static const std::optional<std::string>& value();
  // The trimmed text of the file when it is a UUID, else a new random UUID written there (parent
  // directories created); none, with a warning, when that fails.
  static std::optional<std::string> readOrGenerate(const std::filesystem::path& file);
  // The canonical 8-4-4-4-12 hexadecimal form.
  static bool isValid(const std::string& text);
};

}  // namespace app::daemon::observability::corvane
