// The Credential Manager (Advapi32) and the data protection API (Crypt32) for the two Windows back
// ends, and the account's name for their failure messages; built on Windows only. Both libraries are loaded from the System32
// directory; every call keeps the thread's last error of its own system call.
#include "daemon/entities/backends/windows_credentials.h"
#include "daemon/entities/backends/windows_dpapi.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>
#include <wincred.h>
#include <dpapi.h>

#include "applib/os/platform/windows_calls.h"

#include <string>
#include <vector>

namespace app::keychain {

namespace {

using namespace app::os::windows_calls;

// "%SystemRoot%\System32\<name>.dll", or the name alone when SystemRoot is not set.
HMODULE loadSystemLibrary(const std::string& name) {
  const auto root = quill::util::EnvironmentVariable("SystemRoot");
  const std::string path = root ? *root + "\\System32\\" + name + ".dll" : name + ".dll";
  const std::wstring file = wide(path);
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, root ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (!module) throw quill::util::IllegalStateException("Cannot load " + path + ", error=" + std::to_string(GetLastError()));
  return module;
}

template <class F>
F bind(HMODULE module, const char* function) {
  auto* address = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, function)));
  if (!address) throw quill::util::IllegalStateException(std::string(function) + " not found");
  return address;
}

class NativeCredAdvapi32 final : public CredAdvapi32 {
 public:
  NativeCredAdvapi32() {
    HMODULE advapi32 = loadSystemLibrary("Advapi32");
    write_ = bind<decltype(&CredWriteW)>(advapi32, "CredWriteW");
    read_ = bind<decltype(&CredReadW)>(advapi32, "CredReadW");
    delete_ = bind<decltype(&CredDeleteW)>(advapi32, "CredDeleteW");
    free_ = bind<decltype(&CredFree)>(advapi32, "CredFree");
  }

  bool credWrite(const CredentialRecord& record) override {
    std::wstring target = wide(record.targetName);
    std::wstring user = wide(record.userName);
    std::wstring comment = record.comment ? wide(*record.comment) : std::wstring();
    std::vector<uint8_t> blob = record.blob.value_or(std::vector<uint8_t>());
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = record.type;
    credential.TargetName = target.data();
    credential.Comment = record.comment ? comment.data() : nullptr;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = record.blob ? blob.data() : nullptr;
    credential.Persist = record.persist;
    credential.UserName = user.data();
    return keepingLastError(write_(&credential, 0) != 0);
  }

  std::optional<CredentialRecord> credRead(const std::string& targetName) override {
    const std::wstring target = wide(targetName);
    PCREDENTIALW found = nullptr;
    if (!keepingLastError(read_(target.c_str(), CRED_TYPE_GENERIC, 0, &found) != 0)) {
      if (found) free_(found);
      return std::nullopt;
    }
    CredentialRecord record;
    record.targetName = narrow(found->TargetName);
    if (found->Comment) record.comment = narrow(found->Comment);
    if (found->CredentialBlob) {
      record.blob = std::vector<uint8_t>(found->CredentialBlob, found->CredentialBlob + found->CredentialBlobSize);
    }
    record.userName = narrow(found->UserName);
    record.type = found->Type;
    record.persist = found->Persist;
    free_(found);
    return record;
  }

  bool credDelete(const std::string& targetName) override {
    const std::wstring target = wide(targetName);
    return keepingLastError(delete_(target.c_str(), CRED_TYPE_GENERIC, 0) != 0);
  }

  uint32_t lastError() override { return lastCallError; }

  std::string errorText(uint32_t code) override {
    LPWSTR text = nullptr;
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length == 0 || !text) return "Unknown error " + std::to_string(code);
    std::string message = narrow(text);
    LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
  }

 private:
  decltype(&CredWriteW) write_ = nullptr;
  decltype(&CredReadW) read_ = nullptr;
  decltype(&CredDeleteW) delete_ = nullptr;
  decltype(&CredFree) free_ = nullptr;
};

class NativeDataProtection final : public DataProtection {
 public:
  NativeDataProtection() {
    HMODULE crypt32 = loadSystemLibrary("Crypt32");
    protect_ = bind<decltype(&CryptProtectData)>(crypt32, "CryptProtectData");
    unprotect_ = bind<decltype(&CryptUnprotectData)>(crypt32, "CryptUnprotectData");
  }

  std::vector<uint8_t> protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy) override {
    return call("CryptProtectData", data, entropy, [&](DATA_BLOB* in, DATA_BLOB* salt, DATA_BLOB* out) {
      return protect_(in, L"", salt, nullptr, nullptr, 0, out);
    });
  }

  std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy) override {
    return call("CryptUnprotectData", blob, entropy, [&](DATA_BLOB* in, DATA_BLOB* salt, DATA_BLOB* out) {
      return unprotect_(in, nullptr, salt, nullptr, nullptr, 0, out);
    });
  }

 private:
  template <class F>
  static std::vector<uint8_t> call(const char* name, const std::vector<uint8_t>& input, const std::vector<uint8_t>& entropy, F function) {
    std::vector<uint8_t> bytes = input;
    std::vector<uint8_t> salt = entropy;
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), bytes.data()};
    DATA_BLOB extra{static_cast<DWORD>(salt.size()), salt.data()};
    DATA_BLOB out{0, nullptr};
    if (!function(&in, salt.empty() ? nullptr : &extra, &out)) {
      throw quill::util::IllegalStateException(std::string(name) + " failed, error=" + std::to_string(GetLastError()));
    }
    std::vector<uint8_t> result(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return result;
  }

  decltype(&CryptProtectData) protect_ = nullptr;
  decltype(&CryptUnprotectData) unprotect_ = nullptr;
};

}  // namespace

std::shared_ptr<CredAdvapi32> CredAdvapi32::native() {
  static const std::shared_ptr<CredAdvapi32> binding = std::make_shared<NativeCredAdvapi32>();
  return binding;
}

std::shared_ptr<DataProtection> DataProtection::native() { return std::make_shared<NativeDataProtection>(); }

// The account of this process's token as whoami names it, "domain\name"; the name GetUserNameW
// reports where the token tells nothing. No program is started for it: a console one would open a
// window of its own on every failed credential call.
std::optional<std::string> WhoAmIFuncs::runWhoAmI() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    DWORD length = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &length);
    std::vector<unsigned char> user(length);
    const bool read = length != 0 && GetTokenInformation(token, TokenUser, user.data(), length, &length);
    CloseHandle(token);
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    if (read && LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, name, &nameLength, domain,
                                  &domainLength, &use)) {
      return domainLength == 0 ? narrow(name) : narrow(domain) + "\\" + narrow(name);
    }
  }
  wchar_t name[257];
  DWORD length = 257;
  if (GetUserNameW(name, &length) && length > 1) return narrow(name);
  return std::nullopt;
}

}  // namespace app::keychain
