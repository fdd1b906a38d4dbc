// The JSON forms of the /ssh records: REST families tagged last with an Unknown fallback, WebSocket
// families tagged first with none, null versus absent, and the masked auth answer.

#include "daemon/endpoints/ssh/model.h"
#include "daemon/endpoints/ssh/ws_model.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::ssh {
namespace {

using app::daemon::endpoints::runtime::shared::JsonFuncs;
using app::daemon::endpoints::runtime::shared::Unknown;

const auto& api() { return JsonFuncs::apiJson(); }

template <class T>
std::string roundTrip(const T& value) {
  const std::string text = api().encode(value);
  EXPECT_EQ(api().decode<T>(text), value) << text;
  return text;
}

TEST(SshRecords, WrittenFormsKeepFieldOrderAndTagPlacement) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  namespace m = model;
  namespace w = ws;
  const Case cases[] = {
      {"rest error tag last", roundTrip(m::SshError(m::SshExecutableError{"bad", "/x/ssh"})),
       R"({"message":"bad","path":"/x/ssh","errorType":"executable"})"},
      {"port range inside", roundTrip(m::SshError(m::SshDynamicPortForwardingError{"none", {2000, 2000}})),
       R"({"message":"none","portRange":{"start":2000,"end":2000},"errorType":"dynamic_port_forwarding"})"},
      {"connect error nests errorType", roundTrip(m::ConnectResponse(m::ConnectError{m::GenericSshError{""}})),
       R"({"error":{"message":"","errorType":"generic"},"type":"error"})"},
      {"success keeps a null port", roundTrip(m::ExecuteCommandResponse(m::ExecuteCommandSuccess{"0a1b2c3d", "/s/io", "/s/err", std::nullopt})),
       R"({"processId":"0a1b2c3d","stdinStdoutSocketPath":"/s/io","stderrSocketPath":"/s/err","dynamicProxyPort":null,"type":"success"})"},
      {"false success", roundTrip(m::CloseInputResponse{false}), R"({"success":false})"},
      {"ws kind without fields", roundTrip(w::SshError(w::ssh_error::AuthenticationError{})), R"({"type":"authentication_error"})"},
      {"ws explicit null", roundTrip(w::SshError(w::ssh_error::InaccessibleFile{"key", "/k", "Operation not permitted", std::nullopt})),
       R"({"type":"inaccessible_file","fileType":"key","path":"/k","reason":"Operation not permitted","deniedByPrivacyProtection":null})"},
      {"process event message", roundTrip(w::SshEventMessage(w::ssh_event_message::ProcessEventMessage{w::process_event::ProcessExited{"p", 0}})),
       R"({"type":"process_event","processEvent":{"type":"process_exited","processId":"p","exitCode":0}})"},
      {"auth error event", roundTrip(w::PromptEvent(w::prompt_event::PromptErrorEvent{w::prompt_error::AuthError{"Authentication failed", "s1"}})),
       R"({"type":"prompt_error","error":{"type":"auth_error","message":"Authentication failed","promptId":"s1"}})"},
      {"ssh-add error has no prompt id", roundTrip(w::PromptError(w::prompt_error::SshAddError{"/k", "boom"})),
       R"({"type":"ssh_add_error","keyPath":"/k","error":"boom"})"},
      {"passphrase order", roundTrip(w::PromptRequest(w::prompt_request::PassphrasePrompt{"s", std::nullopt, "Enter"})),
       R"({"type":"passphrase","promptId":"s","privateKeyPath":null,"originalPrompt":"Enter"})"},
      {"ssh-add order", roundTrip(w::PromptRequest(w::prompt_request::SshAddPrompt{"/k", "id"})), R"({"type":"ssh-add","keyPath":"/k","promptId":"id"})"},
      {"cancel event", roundTrip(w::PromptEvent(w::prompt_event::PromptCancelEvent{{"s"}})), R"({"type":"prompt_cancel","cancel":{"promptId":"s"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;
}

TEST(SshRecords, RestFamiliesReadUnknownTagsAsUnknownButNeverWriteIt) {
  for (const char* text : {R"({"errorType":"other","message":"x"})", R"({"message":"x"})", R"({"errorType":null})"}) {
    EXPECT_TRUE(std::holds_alternative<Unknown>(api().decode<model::SshError>(text))) << text;
  }
  EXPECT_TRUE(std::holds_alternative<Unknown>(api().decode<model::ConnectResponse>(R"({"type":"later"})")));
  EXPECT_THROW(api().encode(model::SshError(Unknown{})), std::exception);
  // A known tag with a missing field is a failure, not Unknown.
  EXPECT_THROW(api().decode<model::SshError>(R"({"errorType":"executable","message":"m"})"), std::exception);
  EXPECT_THROW(api().decode<model::SshError>(R"({"errorType":"executable_missing","message":null})"), std::exception);
  EXPECT_EQ(api().decode<model::SshError>(R"({"x":1,"errorType":"config_dump","message":"m"})"),
            model::SshError(model::SshConfigDumpError{"m"}));
}

TEST(SshRecords, WebSocketFamiliesRefuseMissingOrUnknownTagsAndMissingNullableKeys) {
  const char* refused[] = {
      R"({"type":"other"})",
      R"({"promptId":"p"})",
      R"({"type":"prompt_event","promptEvent":{"type":"prompt_cancel","cancel":{"promptId":"s"}}})",  // a message tag
  };
  for (const char* text : refused) EXPECT_THROW(api().decode<ws::PromptEvent>(text), std::exception) << text;
  EXPECT_THROW(api().decode<ws::SshError>(R"({"type":"inaccessible_file","fileType":"key","path":"/k","reason":"r"})"), std::exception);
  EXPECT_THROW(api().decode<ws::PromptEvent>(R"({"type":"prompt_cancel","error":{"type":"auth_error","message":"m","promptId":"p"}})"),
               std::exception);
  EXPECT_THROW(api().decode<ws::PromptResponse>(R"({"promptId":"p","answer":{"type":"auth","action":"answer"}})"), std::exception);
  EXPECT_THROW(api().decode<ws::PromptResponse>(R"({"promptId":"p","answer":{"type":"password","action":"answer","value":"v"}})"),
               std::exception);
  EXPECT_EQ(api().decode<ws::SshError>(R"({"extra":1,"type":"host_unreachable"})"), ws::SshError(ws::ssh_error::HostUnreachable{}));
  EXPECT_EQ(api().decode<ws::SshError>(R"({"message":"m","type":"unknown_error"})"), ws::SshError(ws::ssh_error::UnknownError{"m"}));
  const auto response = api().decode<ws::PromptResponse>(R"({"answer":{"value":null,"action":"answer","type":"auth","x":2},"promptId":"p"})");
  EXPECT_EQ(response, (ws::PromptResponse{"p", ws::prompt_answer::AuthAnswer{"answer", std::nullopt}}));
}

TEST(SshRecords, RequestsTellAbsentFromNull) {
  const auto minimal = api().decode<model::ConnectRequest>(R"({"connectionInfo":{"host":"h","environment":{}},"openSshConfig":{}})");
  EXPECT_EQ(minimal.connectionInfo.shouldUseSystemConfiguration, true);
  EXPECT_EQ(minimal.connectionInfo.shouldAskForPassword, true);
  EXPECT_EQ(minimal.connectionInfo.port, std::nullopt);
  EXPECT_EQ(minimal.openSshConfig.configEntries, std::nullopt);
  const auto nulled = api().decode<model::ConnectRequest>(
      R"({"connectionInfo":{"host":"h","environment":{},"shouldUseSystemSshAgent":null},"openSshConfig":{}})");
  EXPECT_EQ(nulled.connectionInfo.shouldUseSystemSshAgent, std::nullopt);
  EXPECT_NE(nulled, minimal);
  const char* refused[] = {
      R"({"connectionInfo":{"host":"h","environment":{}}})",
      R"({"connectionInfo":{"host":"h"},"openSshConfig":{}})",
      R"({"connectionInfo":{"host":"h","environment":null},"openSshConfig":{}})",
      R"({"connectionInfo":{"environment":{}},"openSshConfig":{}})",
  };
  for (const char* text : refused) EXPECT_THROW(api().decode<model::ConnectRequest>(text), std::exception) << text;

  const auto execute = api().decode<model::ExecuteCommandRequest>(R"({"connectionHandle":"c","command":["echo","hi"]})");
  EXPECT_EQ(execute.allocatePty, false);
  EXPECT_EQ(execute.dynamicProxyPortRange, std::nullopt);
  EXPECT_THROW(api().decode<model::ExecuteCommandRequest>(R"({"connectionHandle":"c","command":["a",null]})"), std::exception);
  EXPECT_THROW(api().decode<model::SetCommandKeepAliveRequest>(R"({"connectionHandle":"c","processId":"p"})"), std::exception);
  EXPECT_THROW(api().decode<model::SetCommandKeepAliveRequest>(R"({"connectionHandle":"c","processId":"p","keepAlive":null})"),
               std::exception);
}

TEST(SshRecords, TextFormsHideAnswerValuesAndNameBareKinds) {
  const ws::PromptResponse response{"p", ws::prompt_answer::AuthAnswer{"answer", "hunter2"}};
  const std::string text = quill::records::ValueText(response);
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("action=answer"), std::string::npos) << text;
  EXPECT_EQ(quill::records::ValueText(ws::prompt_answer::AuthAnswer{"cancel", std::nullopt}), "AuthAnswer(action=cancel, value=null)");
  EXPECT_EQ(quill::records::ValueText(ws::SshError(ws::ssh_error::ConnectionTimeout{})), "ConnectionTimeout");
  EXPECT_EQ(quill::records::ValueText(model::PortRange{1, 2}), "PortRange(start=1, end=2)");
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
