// The connection model's equality, hash and text form, and the error family's values.

#include "daemon/openssh/model.h"

#include <gtest/gtest.h>

namespace app::daemon::openssh {
namespace {

namespace se = app::ssh::ssh_error;

ConnectionInfo bare() { return ConnectionInfo{.host = "box"}; }

TEST(ConnectionInfo, EnvironmentOrderDoesNotMatterButKeyOrderDoes) {
  ConnectionInfo a = bare(), b = bare();
  a.environment = {{"A", "1"}, {"B", "2"}};
  b.environment.emplace("B", "2");
  b.environment.emplace("A", "1");
  EXPECT_EQ(a, b);
  EXPECT_EQ(quill::records::RecordHash(a), quill::records::RecordHash(b));
  a.privateKeyPaths = {{"k1", "k2"}};
  b.privateKeyPaths = {{"k2", "k1"}};
  EXPECT_NE(a, b);
}

TEST(ConnectionInfo, TextFormWritesNullsAndMasksEnvironmentValues) {
  EXPECT_EQ(quill::records::RecordText(bare()),
            "ConnectionInfo(host=box, userName=null, port=null, privateKeyPaths=null, sshConfigPath=null, "
            "shouldUseSystemConfiguration=false, shouldUseSystemSshAgent=false, shouldAskForPassword=false, "
            "sshExecutablePath=null, sshAddExecutablePath=null, askpassExecutablePath=null, environment={}, "
            "connectionTimeoutMillis=null)");
  ConnectionInfo secret = bare();
  secret.environment = {{"TOKEN", "s3cr3t"}, {"SSH_AUTH_SOCK", "/run/agent"}};
  const std::string text = quill::records::RecordText(secret);
  EXPECT_NE(text.find("environment={SSH_AUTH_SOCK=***, TOKEN=***}"), std::string::npos) << text;
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(text.find("/run/agent"), std::string::npos);
}

TEST(ConnectionInfo, HashFollowsTheFieldRules) {
  ConnectionInfo info = bare();
  info.port = 22;
  info.connectionTimeoutMillis = (int64_t{1} << 32) + 5;
  info.environment = {{"A", "b"}};
  // host, then 31*h + field for each further field in order.
  uint32_t h = static_cast<uint32_t>(quill::records::TextHash("box"));
  const uint32_t fields[] = {0, 22, 0, 0, 1237, 1237, 1237, 0, 0, 0,
                             static_cast<uint32_t>(quill::records::TextHash("A") ^ quill::records::TextHash("b")),
                             static_cast<uint32_t>(1 ^ 5)};
  for (uint32_t f : fields) h = 31 * h + f;
  EXPECT_EQ(static_cast<uint32_t>(quill::records::RecordHash(info)), h);
}

TEST(SshError, ValuesAndTextForms) {
  EXPECT_EQ(app::ssh::toString(se::ConnectionRefused{}), "ConnectionRefused");
  EXPECT_EQ(app::ssh::toString(se::ProxyCommandFailed{"nc relay 22", {"a", "b"}}),
            "ProxyCommandFailed(command=nc relay 22, output=[a, b])");
  EXPECT_EQ(app::ssh::SshError(se::InaccessibleFile{"key", "/k", "r"}), app::ssh::SshError(se::InaccessibleFile{"key", "/k", "r"}));
  EXPECT_NE(app::ssh::SshError(se::InaccessibleFile{"key", "/k", "r"}), app::ssh::SshError(se::InaccessibleFile{"key", "/k", "s"}));
  EXPECT_NE(app::ssh::SshError(se::ConnectionRefused{}), app::ssh::SshError(se::ConnectionTimeout{}));
}

TEST(SshError, NormalizeForValidationDropsOnlyALoneAgentConflict) {
  using app::ssh::normalizeForValidation;
  const app::ssh::SshError conflict = se::SshAgentConflict{"/a", "/b"};
  EXPECT_TRUE(normalizeForValidation({}).empty());
  EXPECT_TRUE(normalizeForValidation({conflict}).empty());
  const std::vector<app::ssh::SshError> two{conflict, se::AuthenticationError{}};
  EXPECT_EQ(normalizeForValidation(two), two);
  EXPECT_EQ(normalizeForValidation({se::AuthenticationError{}}).size(), 1u);
}

TEST(PromptAnswer, TextFormNeverShowsTheTypedValue) {
  EXPECT_EQ(quill::records::ValueText(AuthAnswer(auth_answer::Answer{"hunter2"})), "Answer(value=***)");
  EXPECT_EQ(quill::records::ValueText(AuthAnswer(auth_answer::Cancel{})), "Cancel");
  EXPECT_EQ(answerText(FingerprintAnswer::YES), "yes");
  EXPECT_EQ(SshOutputDumpFilter::NoOp()->process(""), "");
}

}  // namespace
}  // namespace app::daemon::openssh
