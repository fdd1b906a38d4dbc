#include "daemon/entities/backends/insecure_backend.h"

#include "applib/logger/logger.h"
#include "daemon/core/snapshot/snapshot_file.h"
#include "daemon/entities/backends/private_files.h"
#include "kernel/base/errors.h"
#include "kernel/util/serialization.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace app::keychain {

using nlohmann::ordered_json;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.InsecureKeychainBackend");
  return logger;
}

constexpr int kIterations = 65536;

// Overwrites a buffer that held key material when it goes.
template <class Buffer>
struct Wiped {
  Buffer& buffer;
  ~Wiped() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

std::string runCipher(std::string_view input, const std::array<uint8_t, 32>& key, bool encrypting) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
  const std::array<uint8_t, 16> zeroIv{};
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), zeroIv.data(), encrypting ? 1 : 0) != 1) {
    throw quill::util::IllegalStateException("Cannot set up the cipher");
  }
  std::string output(input.size() + 16, '\0');
  int written = 0;
  int last = 0;
  auto* out = reinterpret_cast<unsigned char*>(output.data());
  if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(input.data()),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out + written, &last) != 1) {
    throw quill::util::IllegalStateException(encrypting ? "Encryption failed" : "Decryption failed (bad key or damaged data)");
  }
  output.resize(static_cast<size_t>(written + last));
  return output;
}

// The store's object from its plaintext: strict JSON, else the lenient reading (unquoted keys and
// values). The parser's own message is not passed on: it quotes the text it read.
ordered_json parseStore(const std::string& plaintext) {
  ordered_json store;
  try {
    store = ordered_json::parse(plaintext);
  } catch (const std::exception&) {
    try {
      const auto lenient = quill::util::serialization::SerializationFuncs::LenientJson().Parse(plaintext);
      store = ordered_json::parse(lenient.dump());
    } catch (const std::exception&) {
      throw quill::util::IllegalStateException("The secure settings are not JSON");
    }
  }
  if (!store.is_object()) throw quill::util::IllegalStateException("The secure settings are not a JSON object");
  return store;
}

}  // namespace

std::optional<std::string> InsecureStoreSettings::systemUserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (!entry || !entry->pw_name || !*entry->pw_name) return std::nullopt;
  return std::string(entry->pw_name);
}

InsecureKeychainBackend::InsecureKeychainBackend(const std::filesystem::path& dataDirectory, InsecureStoreSettings settings)
    : file_(dataDirectory / ".securestorage"), settings_(std::move(settings)) {}

std::string InsecureKeychainBackend::widenedPassphrase(std::string_view passphrase) {
  std::string out;
  for (const char c : passphrase) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else if (b < 0xC0) {  // U+FF80..U+FFBF
      out += {'\xEF', '\xBE', static_cast<char>(b)};
    } else {  // U+FFC0..U+FFFF
      out += {'\xEF', '\xBF', static_cast<char>(b - 0x40)};
    }
  }
  return out;
}

std::array<uint8_t, 32> InsecureKeychainBackend::deriveKey() const {
  std::string passphrase = settings_.userName ? settings_.userName().value_or(settings_.fallbackUserName) : settings_.fallbackUserName;
  std::string password = widenedPassphrase(passphrase);
  Wiped<std::string> wipePassphrase{passphrase}, wipePassword{password};
  std::array<uint8_t, 32> key{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), settings_.salt.data(),
                        static_cast<int>(settings_.salt.size()), kIterations, EVP_sha256(), static_cast<int>(key.size()),
                        key.data()) != 1) {
    throw quill::util::IllegalStateException("Cannot derive the key");
  }
  return key;
}

std::string InsecureKeychainBackend::encrypt(std::string_view plaintext, const std::array<uint8_t, 32>& key) {
  return runCipher(plaintext, key, true);
}

std::string InsecureKeychainBackend::decrypt(std::string_view ciphertext, const std::array<uint8_t, 32>& key) {
  return runCipher(ciphertext, key, false);
}

ordered_json InsecureKeychainBackend::load() const {
  const auto content = readFileIfExists(file_);
  if (!content || content->empty()) return ordered_json::object();  // a store never written
  try {
    auto key = deriveKey();
    Wiped<std::array<uint8_t, 32>> wipeKey{key};
    std::string plaintext = decrypt(*content, key);
    Wiped<std::string> wipePlaintext{plaintext};
    return parseStore(plaintext);
  } catch (...) {
    log()->error("Error while decrypting. Reset secure settings and general password", std::current_exception());
    if (const auto moved = app::daemon::tendril::SnapshotFileFuncs::moveAside(file_)) {
      log()->warn("The unreadable secure settings were moved to " + moved->string());
    } else {
      throw quill::util::IOException("Cannot move the unreadable secure settings aside: " + file_.string());
    }
    return ordered_json::object();
  }
}

void InsecureKeychainBackend::save(const ordered_json& store) const {
  std::string plaintext = store.dump();
  Wiped<std::string> wipePlaintext{plaintext};
  std::string ciphertext;
  try {
    auto key = deriveKey();
    Wiped<std::array<uint8_t, 32>> wipeKey{key};
    ciphertext = encrypt(plaintext, key);
  } catch (...) {
    log()->error("Error while encrypting", std::current_exception());
    throw;
  }
  writePrivateFile(file_, ciphertext);
}

std::optional<std::string> InsecureKeychainBackend::getPassword(const std::string& service, const std::string& account) {
  try {
    ordered_json store = load();
    std::optional<std::string> result;
    if (const auto s = store.find(service); s != store.end() && s->is_object()) {
      if (const auto a = s->find(account); a != s->end() && !a->is_null()) {
        if (a->is_structured()) throw quill::util::IllegalStateException("The entry is not a text");
        result = a->is_string() ? a->get<std::string>() : a->dump();
      }
    }
    save(store);
    return result;
  } catch (...) {
    log()->error("Failed read from secure settings", std::current_exception());
    return std::nullopt;
  }
}

void InsecureKeychainBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  try {
    ordered_json store = load();
    auto s = store.find(service);
    if (s != store.end() && !s->is_object()) throw quill::util::IllegalStateException("The service entry is not an object");
    ordered_json accounts = s == store.end() ? ordered_json::object() : *s;
    accounts[account] = password;
    store[service] = std::move(accounts);
    save(store);
  } catch (...) {
    log()->error("Failed to write secure settings", std::current_exception());
  }
}

}  // namespace app::keychain
