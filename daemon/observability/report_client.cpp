/*
 * Builds one error report as a gzipped, URL-encoded form, posts it and logs the outcome.
 * submitReport() runs the whole path: buildEaFormParameters() collects the fields from the report
 * and the settings, encodeForm() and gzip() turn them into the body, and the answer counts as
 * success only if it carries a report id. The request names no URL; EndpointClient adds the
 * endpoint and creates the real client at the first request. DaemonHostId supplies an id that is
 * kept in a file, so that it stays the same across restarts.
 */
#include "daemon/observability/report_client.h"

#include "applib/json/json_files.h"
#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "applib/os/os_info.h"
#include "applib/version/version.h"
#include "daemon/core/shared/info.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/observability/corvane_log.h"
#include "kernel/base/errors.h"

#include <boost/beast/http/status.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <zlib.h>

#include <cctype>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

namespace app::daemon::observability::corvane {

namespace fs = std::filesystem;
using app::daemon::network::HttpRequest;
using app::daemon::network::HttpResponse;

namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\f\v";

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

// The whole trimmed body must be one decimal int64_t: " 42\n" gives 42, while "42 ok", an empty
// body or a number too large gives nothing.
std::optional<int64_t> reportId(const std::string& body) {
  const std::string text = trimmed(body);
  int64_t id = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, id);
  if (text.empty() || error != std::errc() || at != end) return std::nullopt;
  return id;
}

// Fills in the endpoint for requests that name no URL of their own. The provider's client is made for
// the first request: it reads and parses every trusted certificate of the system, several MiB that a
// daemon which never reports an error should not hold.
class EndpointClient final : public HttpClient {
 public:
  EndpointClient(HttpClientProvider& provider, std::string endpoint) : provider_(provider), endpoint_(std::move(endpoint)) {}
  HttpResponse execute(const HttpRequest& request, std::stop_token stop) override {
    HttpClient& client = made();
    if (!request.url.empty()) return client.execute(request, stop);
    // The request is const, so the endpoint goes into a copy; a request with its own URL is passed
    // on untouched.
    HttpRequest directed = request;
    directed.url = endpoint_;
    return client.execute(directed, stop);
  }
  void close() override {
    std::lock_guard lock(mutex_);
    // Closing before any request has been made does nothing, and in particular does not create a
    // client just to close it.
    if (client_) client_->close();
  }

 private:
  HttpClient& made() {
    // The lock makes concurrent first requests share one client. The reference may be used after
    // the lock is released, because client_ is never replaced once set.
    std::lock_guard lock(mutex_);
    if (!client_) client_ = provider_.httpClient();
    return *client_;
  }

  HttpClientProvider& provider_;
  std::string endpoint_;
  std::mutex mutex_;
  std::unique_ptr<HttpClient> client_;
};

// Nothing is returned if the file cannot be opened or read; an empty file gives an empty string,
// which isValid() then refuses.
std::optional<std::string> readTrimmed(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return trimmed(text.str());
}

}  // namespace

std::string ReportSettings::currentVersionText() {
  const std::string& current = app::daemon::shared::DaemonVersion::CURRENT_STRING();
  const auto version = app::tool::version::Version::parseOrNull(current);
  if (!version) throw quill::util::IllegalStateException("Can't parse current version " + current);
  // Only major, minor and patch are kept; the fourth part is cleared, so builds that differ just
  // in that part report the same version.
  return app::tool::version::Version{version->major, version->minor, version->patch, std::nullopt}.asString();
}

bool ReportSettings::currentSnapshotEnvironment() { return app::daemon::shared::EnvFuncs::isSnapshotEnvironment(); }

std::optional<std::string> ReportSettings::currentHostId() { return DaemonHostId::value(); }

// `provider` must outlive the client returned, which makes the provider's own client for its first request.
std::unique_ptr<HttpClient> ClientFuncs::corvaneHttpClient(HttpClientProvider& provider, std::string endpoint) {
  return std::make_unique<EndpointClient>(provider, std::move(endpoint));
}

void ClientFuncs::appendNonEmpty(Form& form, std::string name, const std::optional<std::string>& value) {
  // A value that is missing or only white space leaves the field out altogether. Any other value
  // is added as it is, untrimmed.
  if (!value || value->find_first_not_of(kWhiteSpace) == std::string::npos) return;
  form.emplace_back(std::move(name), *value);
}

Form ClientFuncs::buildEaFormParameters(const ErrorReport& report, const ReportSettings& settings) {
  Form form;
  form.emplace_back("user.login", settings.login);
  form.emplace_back("user.password", settings.password);
  form.emplace_back("os.cpu.arch", std::string(app::os::displayName(app::os::currentCpuArch())));
  form.emplace_back("os.name", std::string(app::os::displayName(app::os::currentOs())));
  form.emplace_back("os.version", app::os::currentOsVersion());
  appendNonEmpty(form, "os.advanced", app::os::AdvancedOsInfo::currentString());
  appendNonEmpty(form, "host.id", settings.hostId());
  // Asked for once, so app.build and app.build.number cannot disagree within a report.
  const std::string version = settings.version();
  using app::daemon::shared::InfoFuncs;
  form.emplace_back("app.build", std::string(InfoFuncs::APP_CODE) + "-" + version);
  form.emplace_back("app.build.number", version);
  form.emplace_back("app.product.code", InfoFuncs::APP_CODE);
  form.emplace_back("app.name", InfoFuncs::APP_NAME);
  form.emplace_back("daemon.snapshot.env", settings.snapshotEnvironment() ? "true" : "false");
  appendNonEmpty(form, "error.message", report.exception.message());
  appendNonEmpty(form, "error.stacktrace", report.exception.stackTraceToString());
  // Present only when some message was changed; its absence means that none was.
  if (report.redacted) form.emplace_back("error.redacted", "true");
  form.emplace_back("report.automatic", "true");
  return form;
}

// Encodes as application/x-www-form-urlencoded, byte by byte: a space becomes '+', and bytes other
// than ASCII letters, digits and . - _ * become % with two hex digits. "a b/c" gives "a+b%2Fc",
// and a UTF-8 character of two bytes gives two such groups.
std::string ClientFuncs::encodeForm(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&out](const std::string& text) {
    for (const char c : text) {
      // A plain char may be negative, which would be undefined for isalnum and would index outside
      // kHex. The test against 0x80 keeps out letters that a locale adds beyond ASCII.
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) && byte < 0x80) {
        out += c;
      } else if (c == '.' || c == '-' || c == '_' || c == '*') {
        out += c;
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
      }
    }
  };
  for (const auto& [name, value] : form) {
    // Each pair writes at least '=', so out is empty only before the first one, even if a name and
    // value are both empty.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

std::string ClientFuncs::gzip(const std::string& text) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate data.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw quill::util::IllegalStateException("gzip: deflateInit2 failed");
  // deflateBound gives the largest size the output can reach with these settings, so one deflate
  // call with Z_FINISH can complete the stream. It needs the initialised stream, hence the order.
  std::string out(deflateBound(&stream, text.size()), '\0');
  // zlib's next_in is usually declared without const; deflate only reads from it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Read before deflateEnd releases the stream, which happens ahead of the result check so that a
  // failure does not leak it.
  const auto written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw quill::util::IllegalStateException("gzip: deflate did not finish");
  out.resize(written);
  return out;
}

std::string ClientFuncs::statusText(int status) {
  // Zero or less is no HTTP status and is shown as "null"; 404 gives "404 Not Found".
  if (status <= 0) return "null";
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::to_string(status) + " " + std::string(reason);
}

Task<void> ClientFuncs::submitReport(HttpClient& client, const ErrorReport& report, const ReportSettings& settings) {
  HttpRequest request;
  request.method = "POST";
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"},
                     {"Content-Encoding", "gzip"}};
  request.body = gzip(encodeForm(buildEaFormParameters(report, settings)));
  const HttpResponse response = co_await client.send(std::move(request));
  const auto id = reportId(response.body);
  // Both conditions are needed: a 200 whose body is not a number, such as an HTML page, is logged
  // as a failure. A refused report does not throw, so the reporter simply goes on to the next
  // record.
  if (response.status == 200 && id) {
    corvaneLog()->info("Error report submitted: " + std::to_string(*id));
  } else {
    corvaneLog()->warn("Error report submission failed: " + statusText(response.status) + " " + response.body);
  }
}

// Checks the 8-4-4-4-12 shape of a UUID: 36 characters, dashes at 8, 13, 18 and 23, hex digits of
// either case elsewhere.
bool DaemonHostId::isValid(const std::string& text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Catches both a missing dash and a dash in the wrong place.
    if (dash != (text[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

std::optional<std::string> DaemonHostId::readOrGenerate(const fs::path& file) {
  try {
    // A valid id is returned without touching the file. A file that is missing, unreadable or
    // malformed leads to a new id that is written in its place.
    if (auto existing = readTrimmed(file); existing && isValid(*existing)) return existing;
    const std::string id = boost::uuids::to_string(boost::uuids::random_generator()());
    // A bare file name has an empty parent path, for which there is no directory to create.
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    // Written whole or not at all: a half-written id would be replaced by another at the next start.
    app::libraries::ex::serialization::json::writeJsonSafely(file, [&](std::ostream& out) { out << id; });
    return id;
  } catch (...) {
    // A failure here costs only the id: buildEaFormParameters() leaves host.id out, and the report
    // is still sent.
    corvaneLog()->warn("Failed to obtain a stable host id for error reporting", std::current_exception());
    return std::nullopt;
  }
}

const std::optional<std::string>& DaemonHostId::value() {
  // Worked out once per process, at first use. A failure is remembered too, so after one the
  // daemon goes without an id until it restarts.
  static const std::optional<std::string> id =
      readOrGenerate(app::daemon::shared::DaemonPaths::dataDirectory() / "host_id");
  return id;
}

}  // namespace app::daemon::observability::corvane
