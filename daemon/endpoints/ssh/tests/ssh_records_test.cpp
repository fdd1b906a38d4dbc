// The JSON forms of the /ssh records: REST families tagged last with an Unknown fallback, WebSocket
// families tagged first with none, null versus absent, and the masked auth answer.

#include "daemon/endpoints/ssh/builders.h"
#include "daemon/endpoints/ssh/model.h"
#include "daemon/endpoints/ssh/ws_model.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::ssh {
namespace {

using app::daemon::endpoints::runtime::shared::JsonFuncs;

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

template <class E>
std::string failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const E& failure) {
    return failure.what();
  }
  ADD_FAILURE() << "no failure of the expected kind";
  return {};
}

TEST(SshRecords, RestFamiliesReadEveryUnmatchedTagAsTheirOwnUnknown) {
  for (const char* text : {R"({"type":"Success","connectionHandle":"h"})", R"({"type":null})", R"({"type":7})", R"({"type":[]})",
                           R"({"type":{"x":1}})", R"({"connectionHandle":"h"})", R"({})"}) {
    EXPECT_EQ(api().decode<model::ConnectResponse>(text), model::ConnectResponse(model::ConnectResponseUnknown{})) << text;
  }
  // Read the same with the tag first or last; the tag is no field of the member.
  for (const char* text : {R"({"connectionHandle":"h","type":"success"})", R"({"type":"success","connectionHandle":"h"})"}) {
    EXPECT_EQ(api().decode<model::ConnectResponse>(text), model::ConnectResponse(model::ConnectSuccess{"h"})) << text;
  }
  EXPECT_EQ(api().decode<model::SshError>(R"({"errorType":"generic","message":"m"})"), model::SshError(model::GenericSshError{"m"}));
  EXPECT_EQ(api().decode<model::SshError>(R"({"type":"generic","message":"m"})"), model::SshError(model::SshErrorUnknown{}));
  EXPECT_EQ(api().decode<model::ExecuteCommandResponse>(R"({"type":true})"),
            model::ExecuteCommandResponse(model::ExecuteCommandResponseUnknown{}));
  // Two Unknowns read from different objects are one value; a known tag with a missing field is a failure.
  EXPECT_EQ(api().decode<model::SshError>(R"({"errorType":"x","a":1})"), api().decode<model::SshError>(R"({"b":[2]})"));
  EXPECT_THROW(api().decode<model::ConnectResponse>(R"({"type":"success"})"), runtime::shared::JsonDecodingException);
  EXPECT_THROW(api().decode<model::SshError>(R"({"errorType":"executable_missing","message":null})"),
               runtime::shared::JsonDecodingException);

  const std::pair<const char*, std::string> notObjects[] = {
      {"[]", "ConnectResponse"}, {R"("success")", "ConnectResponse"}, {"null", "ConnectResponse"}};
  for (const auto& [text, family] : notObjects) {
    EXPECT_EQ(failureOf<quill::util::IllegalStateException>([&] { api().decode<model::ConnectResponse>(text); }),
              family + " can be deserialized only from a JSON object")
        << text;
  }
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([] { api().decode<model::ExecuteCommandResponse>("1"); }),
            "ExecuteCommandResponse can be deserialized only from a JSON object");
  EXPECT_EQ(failureOf<quill::util::IllegalStateException>([] { api().decode<model::SshError>("[]"); }),
            "SshError can be deserialized only from a JSON object");
}

TEST(SshRecords, AnUnknownIsNeverWrittenAtAnyLevel) {
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[] { api().encode(model::ConnectResponse(model::ConnectResponseUnknown{})); }, "ConnectResponse.Unknown"},
      {[] { api().encode(model::ExecuteCommandResponse(model::ExecuteCommandResponseUnknown{})); }, "ExecuteCommandResponse.Unknown"},
      {[] { api().encode(model::SshError(model::SshErrorUnknown{})); }, "SshError.Unknown"},
      {[] { api().encode(model::ConnectResponse(model::ConnectError{model::SshErrorUnknown{}})); }, "SshError.Unknown"},
  };
  for (const auto& [write, type] : cases) {
    EXPECT_EQ(failureOf<quill::util::IllegalArgumentException>(write), type + " should not be sent over API");
  }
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

// The factories build from their block; the first unset required property fails with its kind's text.
TEST(SshRecords, FactoriesNameTheFirstUnsetPropertyByItsKind) {
  using namespace model;
  const auto unset = [](const std::function<void()>& build) -> std::string {
    try {
      build();
    } catch (const UnsetPropertyException& e) {
      return std::string("reference: ") + e.what();
    } catch (const quill::util::IllegalStateException& e) {
      return std::string("primitive: ") + e.what();
    }
    return "built";
  };
  EXPECT_EQ(unset([] { GenericSshErrorFuncs::GenericSshError([](GenericSshError::Builder&) {}); }),
            "reference: lateinit property message has not been initialized");
  EXPECT_EQ(unset([] { PortRangeFuncs::PortRange([](PortRange::Builder& b) { b.end = 9; }); }),
            "primitive: Property start should be initialized before get.");
  EXPECT_EQ(unset([] { CloseInputResponseFuncs::CloseInputResponse([](CloseInputResponse::Builder&) {}); }),
            "primitive: Property success should be initialized before get.");
  EXPECT_EQ(unset([] {
              ExecuteCommandSuccessFuncs::ExecuteCommandSuccess([](ExecuteCommandSuccess::Builder& b) { b.processId = "p"; });
            }),
            "reference: lateinit property stdinStdoutSocketPath has not been initialized");
  EXPECT_EQ(unset([] {
              SshDynamicPortForwardingErrorFuncs::SshDynamicPortForwardingError(
                  [](SshDynamicPortForwardingError::Builder& b) { b.message = "m"; });
            }),
            "reference: lateinit property portRange has not been initialized");

  const auto success = ExecuteCommandSuccessFuncs::ExecuteCommandSuccess([](ExecuteCommandSuccess::Builder& b) {
    b.processId = "p";
    b.stdinStdoutSocketPath = "/io";
    b.stderrSocketPath = "/err";
  });
  EXPECT_EQ(success, (ExecuteCommandSuccess{"p", "/io", "/err", std::nullopt}));
  const auto error = ConnectErrorFuncs::ConnectError([](ConnectError::Builder& b) {
    b.error = SshExecutableErrorFuncs::SshExecutableError([](SshExecutableError::Builder& e) {
      e.message = "";
      e.path = "/bin/ssh";
    });
  });
  EXPECT_EQ(error, (ConnectError{SshExecutableError{"", "/bin/ssh"}}));
  EXPECT_EQ(api().encode(ConnectResponse(error)), R"({"error":{"message":"","path":"/bin/ssh","errorType":"executable"},"type":"error"})");
  EXPECT_EQ(SetCommandKeepAliveResponseFuncs::SetCommandKeepAliveResponse([](SetCommandKeepAliveResponse::Builder& b) { b.success = false; }),
            SetCommandKeepAliveResponse{false});
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
