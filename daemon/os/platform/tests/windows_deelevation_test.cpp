// The de-elevated start over the in-memory advapi32: which source token is used or made, what the
// made token carries, how the child is created, and that every handle and SID is released.

#include "daemon/os/platform/windows_deelevation.h"

#include "applib/logger/recording_logger.h"
#include "daemon/os/platform/windows_launch.h"
#include "in_memory_windows.h"

#include <gtest/gtest.h>

namespace app::daemon::os::platform {
namespace {

using C = TokenConstants;
using L = DeElevatedLaunchApi;

class DeElevation : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(log_));
    api_.self = TokenData::at(0x3000);
  }
  void TearDown() override { handle_.reset(); }
  bool logged(const std::string& text) {
    for (const auto& record : log_->records) {
      if (record.message && record.message->find(text) != std::string::npos) return true;
    }
    return false;
  }
  DeElevatedLaunch description() {
    return {{"C:\\Program Files\\Velmora\\bin\\..\\bin\\velmorad.exe", "run"},
            std::filesystem::path("C:\\Users\\u\\data"),
            {{"PATH", "C:\\bin"}, {"__compat_layer", "RunAsAdmin"}},
            std::filesystem::path("C:\\logs\\stdout.log"),
            std::filesystem::path("C:\\logs\\stderr.log")};
  }
  InMemoryAdvapi32 api_;
  std::shared_ptr<app::logger::RecordingLogger> log_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(DeElevation, AMediumLinkedTokenIsTheSource) {
  api_.self->linked = TokenData::at(0x2000);
  api_.self->linked->madeBy = "linked";
  auto tokens = DeElevationTokenFuncs::openTokenHandles(api_);
  ASSERT_TRUE(tokens);
  EXPECT_EQ(api_.token(tokens->processCreationToken)->madeBy, "linked>dup>dup");
  EXPECT_EQ(api_.token(tokens->processCreationToken)->ints[C::kTokenTypeInfoClass], C::kTokenPrimary);
  EXPECT_EQ(api_.token(tokens->stdioToken)->ints[C::kTokenTypeInfoClass], C::kTokenImpersonation);
  EXPECT_EQ(tokens->ownedHandles.size(), 2u);  // the own token, then the source
  EXPECT_FALSE(api_.restrictedDisabledSid);
  EXPECT_TRUE(logged("De-elevation token diagnostics [OS-provided linked token]: type="));
  EXPECT_EQ(api_.openHandles, 4);
  tokens->close(api_);
  EXPECT_EQ(api_.openHandles, 0);
  EXPECT_EQ(api_.liveSids, 0);
}

TEST_F(DeElevation, WithoutAUsableLinkedTokenAMediumTokenIsMade) {
  struct Case {
    std::function<void(TokenData&)> linked;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {[](TokenData& self) { self.linkedError = C::kErrorNoSuchLogonSession; },
       "No OS-provided linked token (error 1312, ERROR_NO_SUCH_LOGON_SESSION)"},
      {[](TokenData& self) { self.linked = TokenData::at(0x3000); }, "Linked token is not below high integrity (High(0x3000))"},
      {[](TokenData&) {}, "Linked token is null (no UAC split token)"},
  };
  for (const auto& c : cases) {
    InMemoryAdvapi32 api;
    api.self = TokenData::at(0x3000);
    c.linked(*api.self);
    log_->records.clear();
    auto tokens = DeElevationTokenFuncs::openTokenHandles(api);
    ASSERT_TRUE(tokens) << c.reason;
    EXPECT_TRUE(logged(c.reason)) << c.reason;
    const auto made = api.token(tokens->processCreationToken);
    EXPECT_EQ(made->madeBy, "restricted>dup>dup");
    EXPECT_EQ(made->rid(), 0x2000u);
    EXPECT_EQ(api.restrictedDisabledSid, "S-1-5-32-544");
    EXPECT_EQ(made->owner, "S-1-5-21-1-2-3-1001");
    EXPECT_EQ(made->defaultDacl, std::vector<std::string>({"S-1-5-21-1-2-3-1001", "S-1-5-18"}));
    EXPECT_TRUE(logged("De-elevation: manufactured a medium-integrity token from the elevated token"));
    EXPECT_EQ(api.liveSids, 0) << "a SID was not released";
    tokens->close(api);
    EXPECT_EQ(api.openHandles, 0) << c.reason;
  }
}

TEST_F(DeElevation, EveryFailedStepReleasesWhatItMade) {
  struct Case {
    std::function<void(InMemoryAdvapi32&)> breakIt;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {[](InMemoryAdvapi32& api) { api.restrictedFails = true; }, "De-elevation failed: CreateRestrictedToken() failed, error=5"},
      {[](InMemoryAdvapi32& api) { api.failingDuplicates.insert("399/1"); }, "De-elevation failed: DuplicateTokenEx(restricted token) failed, error=5"},
      {[](InMemoryAdvapi32& api) { api.failingSetInformation.insert(C::kTokenIntegrityLevelInfoClass); },
       "De-elevation failed: SetTokenInformation(TokenIntegrityLevel=medium) failed, error=5"},
      {[](InMemoryAdvapi32& api) { api.failingSetInformation.insert(C::kTokenDefaultDaclInfoClass); },
       "De-elevation failed: SetTokenInformation(TokenDefaultDacl) failed, error=5"},
      {[](InMemoryAdvapi32& api) { api.integrityChangeIgnored = true; }, "De-elevation failed: token is still high integrity (High(0x3000))"},
      {[](InMemoryAdvapi32& api) { api.failingDuplicates.insert("12/2"); },
       "De-elevation failed: DuplicateTokenEx(source -> stdio impersonation token) failed, error=5"},
  };
  for (const auto& c : cases) {
    InMemoryAdvapi32 api;
    api.self = TokenData::at(0x3000);
    c.breakIt(api);
    log_->records.clear();
    EXPECT_FALSE(DeElevationTokenFuncs::openTokenHandles(api));
    EXPECT_TRUE(logged(c.logged)) << c.logged;
    EXPECT_EQ(api.openHandles, 0) << c.logged;
    EXPECT_EQ(api.liveSids, 0) << c.logged;
  }
}

TEST_F(DeElevation, AFailedOwnerChangeIsNotFatal) {
  api_.failingSetInformation.insert(C::kTokenOwnerInfoClass);
  auto tokens = DeElevationTokenFuncs::openTokenHandles(api_);
  ASSERT_TRUE(tokens);
  EXPECT_TRUE(logged("De-elevation: SetTokenInformation(TokenOwner) failed, error=5 (continuing)"));
  tokens->close(api_);
}

TEST_F(DeElevation, TheChildIsCreatedWithTheMediumTokenAndItsFilesOpenedWhileImpersonating) {
  api_.childExitCode = 81;
  const auto child = WindowsDeElevation::startDeElevated(api_, api_, description(), "C:\\Users\\u");
  ASSERT_TRUE(child);
  EXPECT_EQ(child->pid, 4242u);
  ASSERT_TRUE(api_.created);
  const auto& created = *api_.created;
  EXPECT_EQ(created.application, "C:\\Program Files\\Velmora\\bin\\velmorad.exe");
  EXPECT_EQ(created.commandLine, "\"C:\\Program Files\\Velmora\\bin\\..\\bin\\velmorad.exe\" run");
  EXPECT_EQ(created.logonFlags, L::kLogonWithProfile);
  EXPECT_EQ(created.creationFlags, L::kCreateUnicodeEnvironment);
  EXPECT_EQ(created.environment, WindowsLaunchFuncs::buildEnvironmentBlock({{"PATH", "C:\\bin"}}));
  EXPECT_EQ(created.directory, "C:\\Users\\u\\data");
  EXPECT_EQ(created.startup.flags, L::kStartfUsestdhandles);
  EXPECT_EQ(created.token->rid(), 0x2000u);
  const std::string share = std::to_string(L::kFileShareRead | L::kFileShareWrite);
  EXPECT_EQ(api_.events, std::vector<std::string>({
                             "impersonate restricted>dup>dup",
                             "open NUL access=" + std::to_string(L::kGenericRead) + " share=0 disposition=3 impersonated",
                             "open C:\\logs\\stdout.log access=4 share=" + share + " disposition=4 impersonated",
                             "open C:\\logs\\stderr.log access=4 share=" + share + " disposition=4 impersonated",
                             "revert",
                         }));
  EXPECT_TRUE(logged("Dropped inherited __COMPAT_LAYER=RunAsAdmin from the de-elevated child's environment"));
  EXPECT_EQ(api_.openHandles, 1) << "only the process handle stays, for the exit wait";
  EXPECT_EQ(WindowsDeElevation::awaitExit(api_, api_, child->process), 81);
  EXPECT_EQ(api_.openHandles, 0);
  EXPECT_EQ(api_.liveSids, 0);
}

TEST_F(DeElevation, OutputThatDoesNotGoToAFileIsRefusedAndTheTokensClosed) {
  auto pipe = description();
  pipe.standardOutput.reset();
  EXPECT_THROW(WindowsDeElevation::startDeElevated(api_, api_, pipe, "C:\\"), quill::util::IllegalStateException);
  EXPECT_EQ(api_.openHandles, 0);
  EXPECT_TRUE(api_.events.empty()) << "impersonated before the check";
}

TEST_F(DeElevation, ALogFileTheUserMayNotOpenEndsTheStartAfterReverting) {
  api_.unopenable = {"C:\\logs\\stderr.log"};
  auto noDirectory = description();
  noDirectory.workingDirectory.reset();
  EXPECT_FALSE(WindowsDeElevation::startDeElevated(api_, api_, noDirectory, "C:\\"));
  EXPECT_TRUE(logged("De-elevation failed: CreateFile failed for C:\\logs\\stderr.log, error=5"));
  EXPECT_TRUE(logged("De-elevation failed: failed to open stdio handles"));
  EXPECT_EQ(api_.events.back(), "revert");
  EXPECT_FALSE(api_.created);
  EXPECT_EQ(api_.openHandles, 0);

  InMemoryAdvapi32 failing;
  failing.self = TokenData::at(0x3000);
  failing.createProcessFails = true;
  log_->records.clear();
  EXPECT_FALSE(WindowsDeElevation::startDeElevated(failing, failing, noDirectory, "C:\\"));
  EXPECT_TRUE(logged(", currentDirectory=null)"));
  EXPECT_TRUE(logged("De-elevation failed: CreateProcessWithTokenW() failed, error=5"));
  EXPECT_EQ(failing.openHandles, 0);
}

TEST(DeElevationPaths, TheApplicationNameIsNormalisedAndAbsolute) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\a\\.\\b\\..\\c.exe", "C:\\a\\c.exe"},
      {"C:/a//b.exe", "C:\\a\\b.exe"},
      {"bin\\x.exe", "C:\\Users\\u\\bin\\x.exe"},
      {"..\\x.exe", "C:\\Users\\x.exe"},
      {"\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
  };
  for (const auto& [executable, expected] : cases) {
    EXPECT_EQ(WindowsDeElevation::applicationName(executable, "C:\\Users\\u"), expected) << executable;
  }
}

}  // namespace
}  // namespace app::daemon::os::platform
