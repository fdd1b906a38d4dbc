#pragma once
// An in-memory advapi32/kernel32 that answers as Windows does: a size query fails with
// ERROR_INSUFFICIENT_BUFFER and the needed length; variable answers put their SIDs behind a leading
// SID_AND_ATTRIBUTES in the caller's buffer; SIDs are in their binary form (revision, count, 6-byte
// authority, 32-bit sub-authorities); every failed call leaves its error code; handles are counted so
// that a test sees what was left open.

#include "daemon/os/platform/windows_deelevation.h"
#include "daemon/os/platform/windows_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace app::daemon::os::platform {

inline std::vector<unsigned char> sid(uint8_t authority, std::vector<uint32_t> subAuthorities) {
  std::vector<unsigned char> bytes = {1, static_cast<unsigned char>(subAuthorities.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t value : subAuthorities) {
    unsigned char raw[4];
    std::memcpy(raw, &value, 4);
    bytes.insert(bytes.end(), raw, raw + 4);
  }
  return bytes;
}

inline std::string sidText(const void* raw) {
  const auto* bytes = static_cast<const unsigned char*>(raw);
  std::string text = "S-" + std::to_string(bytes[0]) + "-" + std::to_string(bytes[7]);
  for (int i = 0; i < bytes[1]; ++i) {
    uint32_t value;
    std::memcpy(&value, bytes + 8 + 4 * i, 4);
    text += "-" + std::to_string(value);
  }
  return text;
}

struct TokenData {
  std::map<int, int32_t> ints;                            // fixed-size classes
  std::map<int, std::vector<unsigned char>> sidAnswers;   // TokenUser, TokenIntegrityLevel: the SID
  std::optional<std::vector<unsigned char>> statistics;   // TokenStatistics bytes
  std::shared_ptr<TokenData> linked;                      // TokenLinkedToken
  uint32_t linkedError = 0;                               // a failing TokenLinkedToken query
  std::optional<std::string> owner;                       // set through TokenOwner
  std::vector<std::string> defaultDacl;                   // the SIDs of the default access list, in order
  std::string madeBy = "self";

  std::optional<uint32_t> rid() const {
    const auto found = sidAnswers.find(TokenConstants::kTokenIntegrityLevelInfoClass);
    if (found == sidAnswers.end()) return std::nullopt;
    uint32_t value;
    std::memcpy(&value, found->second.data() + 4 + 4 * found->second[1], 4);
    return value;
  }
  static std::shared_ptr<TokenData> at(uint32_t integrityRid) {
    auto token = std::make_shared<TokenData>();
    token->sidAnswers[TokenConstants::kTokenIntegrityLevelInfoClass] = sid(16, {integrityRid});
    token->sidAnswers[TokenConstants::kTokenUserInfoClass] = sid(5, {21, 1, 2, 3, 1001});
    return token;
  }
};

class InMemoryAdvapi32 final : public DeElevationAdvapi32, public DeElevatedLaunchApi {
 public:
  static constexpr uint32_t kErrorAccessDenied = 5;
  static constexpr uint32_t kErrorInvalidParameter = 87;
  static constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
  static constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
  static constexpr Handle kToken = 0x44;  // a handle of `self` that the test holds

  std::shared_ptr<TokenData> self = std::make_shared<TokenData>();
  bool openFails = false;
  bool administrators = false;
  bool membershipFails = false;
  bool restrictedFails = false;
  bool integrityChangeIgnored = false;
  std::set<std::string> failingDuplicates;  // by "access/type"
  std::set<int> failingSetInformation;
  std::set<std::string> unopenable;
  bool createProcessFails = false;
  bool createPipeFails = false;
  bool waitFails = false;
  uint32_t childExitCode = 0;

  int openHandles = 0;
  int liveSids = 0;
  bool impersonating = false;
  std::vector<std::string> events;  // impersonation, file opens, process creation
  std::optional<std::string> restrictedDisabledSid;
  struct Created {
    uint32_t logonFlags;
    std::string application, commandLine;
    uint32_t creationFlags;
    std::string environment;
    std::optional<std::string> directory;
    StartupInfo startup;
    std::shared_ptr<TokenData> token;
  };
  std::optional<Created> created;

  InMemoryAdvapi32() { handles_[kToken] = self; }

  std::shared_ptr<TokenData> token(Handle handle) { return handles_.count(handle) ? handles_[handle] : nullptr; }

  Handle getCurrentProcess() override { return static_cast<Handle>(-1); }
  bool openProcessToken(Handle, uint32_t, Handle* out) override {
    if (openFails) return fail(kErrorAccessDenied);
    *out = add(self);
    return true;
  }
  bool getTokenInformation(Handle handle, int infoClass, void* buffer, uint32_t length, uint32_t* returned) override {
    const auto data = token(handle);
    if (!data) return fail(6);
    if (infoClass == TokenConstants::kTokenLinkedTokenInfoClass) {
      if (data->linkedError) return fail(data->linkedError);
      *returned = sizeof(Handle);
      if (length < sizeof(Handle)) return fail(24);
      const Handle linked = data->linked ? add(data->linked) : 0;
      std::memcpy(buffer, &linked, sizeof linked);
      return true;
    }
    if (const auto found = data->ints.find(infoClass); found != data->ints.end()) {
      *returned = 4;
      if (length < 4) return fail(24);
      std::memcpy(buffer, &found->second, 4);
      return true;
    }
    std::vector<unsigned char> answer;
    const bool withSid = data->sidAnswers.count(infoClass) > 0;
    if (withSid) {
      const auto& bytes = data->sidAnswers.at(infoClass);
      answer.assign(16 + bytes.size(), 0);  // SID_AND_ATTRIBUTES {PSID; DWORD;} padded to 16, the SID behind it
      std::memcpy(answer.data() + 16, bytes.data(), bytes.size());
    } else if (infoClass == TokenConstants::kTokenStatisticsInfoClass && data->statistics) {
      answer = *data->statistics;
    } else {
      return fail(kErrorInvalidParameter);
    }
    *returned = static_cast<uint32_t>(answer.size());
    if (!buffer || length < answer.size()) return fail(TokenConstants::kErrorInsufficientBuffer);
    std::memcpy(buffer, answer.data(), answer.size());
    if (withSid) {
      void* inside = static_cast<unsigned char*>(buffer) + 16;  // Windows points into the caller's buffer
      std::memcpy(buffer, &inside, sizeof inside);
    }
    return true;
  }
  std::optional<std::string> convertSidToStringSid(const void* raw) override { return sidText(raw); }
  void* convertStringSidToSid(const std::string& sddl) override {
    std::istringstream parts(sddl);
    std::vector<std::string> fields;
    for (std::string field; std::getline(parts, field, '-');) fields.push_back(field);
    if (fields.size() < 3 || fields[0] != "S") {
      fail(1337);
      return nullptr;
    }
    std::vector<uint32_t> subs;
    for (size_t i = 3; i < fields.size(); ++i) subs.push_back(static_cast<uint32_t>(std::stoul(fields[i])));
    ++liveSids;
    return keep(new std::vector<unsigned char>(sid(static_cast<uint8_t>(std::stoi(fields[2])), subs)));
  }
  bool checkTokenMembership(Handle, const void*, int32_t* member) override {
    if (membershipFails) return fail(kErrorInvalidParameter);
    *member = administrators ? 1 : 0;
    return true;
  }
  // A SID from convertStringSidToSid is the data of a vector; localFree gets that data pointer back.
  void localFree(void* memory) override {
    for (auto it = sids_.begin(); it != sids_.end(); ++it) {
      if ((*it)->data() == memory) {
        sids_.erase(it);
        --liveSids;
        return;
      }
    }
    ADD_FAILURE() << "LocalFree of memory that Windows did not allocate";
  }
  bool closeHandle(Handle handle) override {
    if (handle == kToken) return true;
    if (!handles_.erase(handle)) {
      ADD_FAILURE() << "CloseHandle of an unknown handle " << handle;
      return fail(6);
    }
    --openHandles;
    return true;
  }
  uint32_t lastError() override { return error_; }
  bool duplicateTokenEx(Handle handle, uint32_t access, int, int type, Handle* out) override {
    const auto data = token(handle);
    if (!data || failingDuplicates.count(std::to_string(access) + "/" + std::to_string(type))) return fail(kErrorAccessDenied);
    auto copy = std::make_shared<TokenData>(*data);
    copy->ints[TokenConstants::kTokenTypeInfoClass] = type;
    copy->madeBy = data->madeBy + ">dup";
    *out = add(copy);
    return true;
  }
  bool createRestrictedToken(Handle handle, uint32_t flags, const void* disabled, uint32_t attributes, Handle* out) override {
    if (restrictedFails) return fail(kErrorAccessDenied);
    EXPECT_EQ(flags, TokenConstants::kDisableMaxPrivilege);
    EXPECT_EQ(attributes, 0u);
    restrictedDisabledSid = sidText(disabled);
    auto copy = std::make_shared<TokenData>(*token(handle));
    copy->madeBy = "restricted";
    *out = add(copy);
    return true;
  }
  uint32_t getLengthSid(const void* raw) override { return 8 + 4 * static_cast<const unsigned char*>(raw)[1]; }
  bool setTokenInformation(Handle handle, int infoClass, const void* buffer, uint32_t length) override {
    const auto data = token(handle);
    if (!data || failingSetInformation.count(infoClass)) return fail(kErrorAccessDenied);
    const void* pointer;
    std::memcpy(&pointer, buffer, sizeof pointer);
    if (infoClass == TokenConstants::kTokenIntegrityLevelInfoClass) {
      uint32_t attributes;
      std::memcpy(&attributes, static_cast<const unsigned char*>(buffer) + sizeof(void*), 4);
      EXPECT_EQ(attributes, TokenConstants::kSeGroupIntegrity);
      EXPECT_EQ(length, getLengthSid(pointer) + TokenConstants::kSidAndAttributesSize);
      const auto* bytes = static_cast<const unsigned char*>(pointer);
      if (!integrityChangeIgnored) data->sidAnswers[infoClass].assign(bytes, bytes + getLengthSid(pointer));
    } else if (infoClass == TokenConstants::kTokenOwnerInfoClass) {
      data->owner = sidText(pointer);
    } else if (infoClass == TokenConstants::kTokenDefaultDaclInfoClass) {
      data->defaultDacl = acls_.at(pointer);
    }
    return true;
  }
  bool initializeAcl(void* acl, uint32_t length, uint32_t revision) override {
    EXPECT_EQ(revision, TokenConstants::kAclRevision);
    aclLengths_[acl] = length;
    acls_[acl] = {};
    return true;
  }
  bool addAccessAllowedAce(void* acl, uint32_t, uint32_t mask, const void* raw) override {
    EXPECT_EQ(mask, TokenConstants::kGenericAll);
    acls_[acl].push_back(sidText(raw));
    return true;
  }
  bool impersonateLoggedOnUser(Handle handle) override {
    impersonating = true;
    events.push_back("impersonate " + token(handle)->madeBy);
    return true;
  }
  bool revertToSelf() override {
    impersonating = false;
    events.push_back("revert");
    return true;
  }

  Handle createFile(const std::string& path, uint32_t access, uint32_t share, uint32_t disposition, uint32_t) override {
    events.push_back("open " + path + " access=" + std::to_string(access) + " share=" + std::to_string(share) +
                     " disposition=" + std::to_string(disposition) + (impersonating ? " impersonated" : ""));
    if (unopenable.count(path)) {
      fail(kErrorAccessDenied);
      return kInvalidHandleValue;
    }
    return add(nullptr);
  }
  bool createProcessWithToken(Handle handle, uint32_t logonFlags, const std::string& application, const std::string& commandLine,
                              uint32_t creationFlags, const std::string& environment, const std::optional<std::string>& directory,
                              const StartupInfo& startup, ProcessInformation* information) override {
    created = Created{logonFlags, application, commandLine, creationFlags, environment, directory, startup, token(handle)};
    if (createProcessFails) return fail(kErrorAccessDenied);
    *information = ProcessInformation{add(nullptr), add(nullptr), 4242};
    return true;
  }
  bool createProcess(const std::string& application, const std::string& commandLine, uint32_t creationFlags,
                     const std::string& environment, const std::optional<std::string>& directory, const StartupInfo& startup,
                     ProcessInformation* information) override {
    events.push_back("create " + application);
    created = Created{0, application, commandLine, creationFlags, environment, directory, startup, nullptr};
    if (createProcessFails) return fail(ERROR_FILE_NOT_FOUND);
    *information = ProcessInformation{add(nullptr), add(nullptr), 4343};
    return true;
  }
  bool createPipe(Handle* readEnd, Handle* writeEnd) override {
    events.push_back("pipe");
    if (createPipeFails) return fail(ERROR_NOT_ENOUGH_MEMORY);
    *readEnd = add(nullptr);
    *writeEnd = add(nullptr);
    return true;
  }
  uint32_t waitForSingleObject(Handle handle, uint32_t) override {
    if (waitFails) fail(kErrorInvalidParameter);
    return handles_.count(handle) && !waitFails ? 0 : kWaitFailed;
  }
  bool getExitCodeProcess(Handle, uint32_t* code) override {
    *code = childExitCode;
    return true;
  }

 private:
  Handle add(std::shared_ptr<TokenData> data) {
    const Handle handle = next_++;
    handles_[handle] = std::move(data);
    ++openHandles;
    return handle;
  }
  bool fail(uint32_t code) {
    error_ = code;
    return false;
  }
  std::map<Handle, std::shared_ptr<TokenData>> handles_;
  std::vector<std::unique_ptr<std::vector<unsigned char>>> sids_;
  std::map<const void*, std::vector<std::string>> acls_;
  std::map<const void*, uint32_t> aclLengths_;
  Handle next_ = 0x100;
  uint32_t error_ = 0;

 public:
  // Keeps the SIDs it hands out, so that localFree can find them.
  void* keep(std::vector<unsigned char>* bytes) {
    sids_.emplace_back(bytes);
    return bytes->data();
  }
};

}  // namespace app::daemon::os::platform
