#include "daemon/entities/backends/windows_credentials.h"

#if !defined(_WIN32)
#include "daemon/os/process/child_process.h"
#include "kernel/runtime/runtime.h"

#include <unistd.h>

#include <cerrno>
#endif

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

#include <zlib.h>

#include <cstring>

namespace app::keychain {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.WindowsKeychainBackend");
  return logger;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }
std::string textOf(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

CredentialRecord buildCred(const std::string& target, const std::string& userName, std::vector<uint8_t> blob, bool compressed) {
  CredentialRecord credential;
  credential.targetName = target;
  credential.userName = userName;
  credential.blob = std::move(blob);
  if (compressed) credential.comment = "gzip";
  return credential;
}

}  // namespace

std::vector<std::string> CredentialKeys::chunks(int64_t count, const std::string& base) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(chunk(static_cast<size_t>(i), base));
  return out;
}

std::vector<uint8_t> GzipFuncs::gzip(const std::vector<uint8_t>& bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw quill::util::IllegalStateException("Cannot start gzip");
  }
  std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())) + 32);
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw quill::util::IllegalStateException("gzip failed");
  return out;
}

std::optional<std::vector<uint8_t>> GzipFuncs::gunzip(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 2) throw quill::util::IOException("Unexpected end of ZLIB input stream");
  if (bytes[0] != 0x1f || bytes[1] != 0x8b) return std::nullopt;  // not a gzip header
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw quill::util::IllegalStateException("Cannot start gunzip");
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  std::vector<uint8_t> out;
  uint8_t buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (result == Z_STREAM_END) return out;
  if (result == Z_DATA_ERROR) return std::nullopt;  // a corrupt stream
  throw quill::util::IOException("Unexpected end of ZLIB input stream");
}

WindowsKeychainBackend::WindowsKeychainBackend(std::shared_ptr<CredAdvapi32> advapi, WhoAmI whoAmI, bool onWindows)
    : advapi_(std::move(advapi)), whoAmI_(std::move(whoAmI)), onWindows_(onWindows) {}

std::string WindowsKeychainBackend::failureText() {
  const std::optional<std::string> who = whoAmI_ ? whoAmI_() : std::nullopt;
  const uint32_t code = advapi_->lastError();
  return " => [whoami: " + who.value_or("null") + "] " + std::to_string(code) + ": " + advapi_->errorText(code);
}

bool WindowsKeychainBackend::isWithinAllowedKeystoreSpace(size_t size) {
  log()->debug("Credentials is of size " + std::to_string(size) + ". Allowed size " + std::to_string(kMaxCredentialBlobSize));
  return size <= kMaxCredentialBlobSize;
}

void WindowsKeychainBackend::writeToKeychain(const CredentialRecord& credential, const std::string& name) {
  try {
    if (advapi_->credWrite(credential)) {
      log()->debug("Credentials for " + name + " successfully set");
    } else {
      log()->debug("Failed to set credentials for " + name + failureText());
    }
  } catch (...) {
    log()->error("Failed to set credentials", std::current_exception());
  }
}

std::optional<CredentialRecord> WindowsKeychainBackend::readCredentials(const std::string& target) {
  try {
    auto credential = advapi_->credRead(target);
    if (!credential) log()->debug("Can't get credentials for " + target + ": " + advapi_->errorText(advapi_->lastError()));
    return credential;
  } catch (...) {
    log()->error("Failed to get credentials", std::current_exception());
    return std::nullopt;
  }
}

std::optional<std::string> WindowsKeychainBackend::readText(const std::string& target) {
  const auto credential = readCredentials(target);
  if (!credential || !credential->blob) return std::nullopt;
  if (credential->comment == "gzip") {
    const auto unpacked = GzipFuncs::gunzip(*credential->blob);
    if (!unpacked) return std::nullopt;
    return textOf(*unpacked);
  }
  return textOf(*credential->blob);
}

std::optional<std::vector<uint8_t>> WindowsKeychainBackend::readRaw(const std::string& target) {
  const auto credential = readCredentials(target);
  if (!credential || !credential->blob) return std::nullopt;
  return credential->blob;
}

void WindowsKeychainBackend::removePasswordBy(const std::string& target) {
  try {
    log()->debug("Provided password is empty. About to remove credentials for " + target + ".");
    if (advapi_->credDelete(target)) {
      log()->debug("Credentials removed");
    } else if (advapi_->lastError() == kErrorNotFound) {
      log()->debug("Failed to remove credentials for " + target + ". Entry is missing.");
    } else {
      log()->error("Failed to remove credentials for " + target + failureText());
    }
  } catch (...) {
    log()->error("Failed to remove credentials", std::current_exception());
  }
}

void WindowsKeychainBackend::removeChunkedCredentialsIfExistBy(const std::string& base) {
  if (const auto count = readText(CredentialKeys::chunksCount(base))) {
    for (const auto& key : CredentialKeys::chunks(std::stoll(*count), base)) removePasswordBy(key);
  }
  removePasswordBy(CredentialKeys::chunksCount(base));
}

void WindowsKeychainBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  const std::string base = CredentialKeys::base(service, account);
  if (password.empty()) {
    removePasswordBy(base);
    removeChunkedCredentialsIfExistBy(base);
    return;
  }
  std::vector<uint8_t> bytes = bytesOf(password);
  if (isWithinAllowedKeystoreSpace(bytes.size())) {
    writeToKeychain(buildCred(base, account, std::move(bytes), false), base);
    removeChunkedCredentialsIfExistBy(base);
    return;
  }
  log()->debug("Password size exceeds max credential bytes size: " + std::to_string(bytes.size()) + " vs " +
               std::to_string(kMaxCredentialBlobSize) + ", using gzip...");
  std::vector<uint8_t> packed = GzipFuncs::gzip(bytes);
  std::fill(bytes.begin(), bytes.end(), 0);
  log()->debug("Compressed password size: " + std::to_string(packed.size()) + " (max: " + std::to_string(kMaxCredentialBlobSize) + ")");
  if (isWithinAllowedKeystoreSpace(packed.size())) {
    writeToKeychain(buildCred(base, account, std::move(packed), true), base);
    removeChunkedCredentialsIfExistBy(base);
    return;
  }
  log()->debug("Compressed password still too big. Splitting compressed password to chunks");
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t offset = 0; offset < packed.size(); offset += kMaxCredentialBlobSize) {
    const size_t end = std::min(packed.size(), offset + kMaxCredentialBlobSize);
    chunks.emplace_back(packed.begin() + static_cast<std::ptrdiff_t>(offset), packed.begin() + static_cast<std::ptrdiff_t>(end));
  }
  writeToKeychain(buildCred(CredentialKeys::chunksCount(base), account, bytesOf(std::to_string(chunks.size())), false), base);
  for (size_t i = 0; i < chunks.size(); ++i) writeToKeychain(buildCred(CredentialKeys::chunk(i, base), account, chunks[i], true), base);
  removePasswordBy(base);
}

std::optional<std::string> WindowsKeychainBackend::getPassword(const std::string& service, const std::string& account) {
  const std::string base = CredentialKeys::base(service, account);
  const auto countText = readText(CredentialKeys::chunksCount(base));
  if (!countText) return readText(base);
  const int64_t count = std::stoll(*countText);
  std::vector<uint8_t> joined;
  std::vector<std::string> missing;
  for (const auto& key : CredentialKeys::chunks(count, base)) {
    if (auto bytes = readRaw(key)) {
      joined.insert(joined.end(), bytes->begin(), bytes->end());
    } else {
      missing.push_back(key);
    }
  }
  if (!missing.empty()) {
    std::string list;
    for (const auto& key : missing) list += (list.empty() ? "" : ", ") + key;
    log()->error("Fetching credentials failed. All password chunks must be present. Missing chunks [" + list + "]");
    return std::nullopt;
  }
  const auto unpacked = GzipFuncs::gunzip(joined);
  if (!unpacked) return std::nullopt;
  log()->debug("Credentials for " + base + " loaded from " + std::to_string(count) + " chunks");
  return textOf(*unpacked);
}

std::optional<std::string> WhoAmIFuncs::firstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() && output.empty()) return std::nullopt;
  return line;
}

#if !defined(_WIN32)
std::shared_ptr<CredAdvapi32> CredAdvapi32::native() { throw quill::util::IllegalStateException("Advapi32 exists on Windows only"); }

std::optional<std::string> WhoAmIFuncs::runWhoAmI() {
  namespace process = app::daemon::os::process;
  process::ProcessStart start;
  start.command = {"whoami"};
  start.input = process::Redirect::discard();
  const auto child = process::ChildProcess::start(start);
  const int output = child->takeOutput();
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(output, buffer, sizeof buffer)) != 0) {
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
    else if (errno != EINTR) break;
  }
  ::close(output);
  quill::runtime::RunBlocking([&]() -> quill::runtime::Task<void> { co_await child->awaitExit(); });
  return firstLine(text);
}
#endif

}  // namespace app::keychain
