// The account records of the local API: reading request bodies under the shared settings, the
// failure texts, writing answers with every key, the builders and the masked token text.

#include "daemon/endpoints/authn/authn_api.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::authn::model {
namespace {

const runtime::shared::Json& api() { return runtime::shared::JsonFuncs::apiJson(); }

std::string decodeFailure(const std::string& text) {
  try {
    api().decode<AuthNTokenRequest>(text);
  } catch (const runtime::shared::JsonDecodingException& e) {
    return e.what();
  }
  return "decoded";
}

TEST(AccountRecords, GlobalTokenRequestsTellAbsentNullAndEmptyScopesApart) {
  const std::pair<const char*, AuthNGlobalTokenRequest> cases[] = {
      {R"({"audience":"a"})", {"a", std::nullopt}},
      {R"({"audience":"a","scope":null})", {"a", std::nullopt}},
      {R"({"audience":"a","scope":[]})", {"a", std::vector<std::string>{}}},
      {R"({"audience":"a","scope":["x","y"],"other":1})", {"a", std::vector<std::string>{"x", "y"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(api().decode<AuthNGlobalTokenRequest>(text), expected) << text;
  EXPECT_NE(api().decode<AuthNGlobalTokenRequest>(cases[0].first), api().decode<AuthNGlobalTokenRequest>(cases[2].first));
}

TEST(AccountRecords, MissingKeysAreNamedWithTheSerialNameInTableOrder) {
  const std::string serial = "com.velmora.app.daemon.endpoints.authn.shared.model.AuthNTokenRequest";
  EXPECT_EQ(decodeFailure(R"({"organizationId":"o","audience":"a"})"),
            "Field 'workspaceId' is required for type with serial name '" + serial + "', but it was missing at path: $");
  EXPECT_EQ(decodeFailure(R"({"workspaceId":"w","extra":"x"})"),
            "Fields [organizationId, audience] are required for type with serial name '" + serial + "', but they were missing at path: $");
  for (const char* bad : {R"({"organizationId":null,"workspaceId":"w","audience":"a"})",
                          R"({"organizationId":"o","workspaceId":"w","audience":5})",
                          R"({"organizationId":"o","workspaceId":"w","audience":"a","scope":["x",null]})"}) {
    EXPECT_NE(decodeFailure(bad), "decoded") << bad;
  }
}

TEST(AccountRecords, AnswersAreWrittenWithEveryKey) {
  EXPECT_EQ(api().encode(AuthNAccount{"u", "Ada", "a@x", std::nullopt, std::nullopt}),
            R"({"id":"u","name":"Ada","email":"a@x","linkedEmails":null,"picture":null})");
  EXPECT_EQ(api().encode(AuthNOrganization{"o", "One", {}}), R"({"id":"o","name":"One","workspaces":[]})");
  EXPECT_EQ(api().encode(AuthNTokenResponse{{"secret-token"}, -5}), R"({"accessToken":"secret-token","expiresIn":-5})");
}

TEST(AccountRecords, BuildersRequireTheirRequiredFieldsInOrder) {
  const auto failure = [](const std::function<void()>& build) -> std::string {
    try {
      build();
    } catch (const UninitializedFieldException& e) {
      return e.what();
    }
    return "built";
  };
  EXPECT_EQ(failure([] { AuthNAccountFuncs::AuthNAccount([](AuthNAccountBuilder&) {}); }),
            "Field 'id' of AuthNAccount has not been set");
  EXPECT_EQ(failure([] { AuthNAccountFuncs::AuthNAccount([](AuthNAccountBuilder& b) { b.id = "u"; }); }),
            "Field 'name' of AuthNAccount has not been set");
  EXPECT_EQ(failure([] { AuthNOrganizationFuncs::AuthNOrganization([](AuthNOrganizationBuilder& b) { b.id = b.name = "o"; }); }),
            "Field 'workspaces' of AuthNOrganization has not been set");
  EXPECT_EQ(failure([] { AuthNTokenResponseFuncs::AuthNTokenResponse([](AuthNTokenResponseBuilder& b) { b.expiresIn = 1; }); }),
            "Field 'accessToken' of AuthNTokenResponse has not been set");

  const auto account = AuthNAccountFuncs::AuthNAccount([](AuthNAccountBuilder& b) {
    b.id = "u";
    b.name = "Ada";
    b.email = "a@x";
  });
  EXPECT_EQ(account, (AuthNAccount{"u", "Ada", "a@x", std::nullopt, std::nullopt}));
  const auto workspace = AuthNWorkspaceFuncs::AuthNWorkspace([](AuthNWorkspaceBuilder& b) { b.id = b.name = "w"; });
  EXPECT_EQ(workspace, (AuthNWorkspace{"w", "w"}));
}

TEST(AccountRecords, TheTokenResponseTextHidesTheToken) {
  const auto response = AuthNTokenResponseFuncs::AuthNTokenResponse([](AuthNTokenResponseBuilder& b) {
    b.accessToken = "eyJ-very-secret";
    b.expiresIn = 3420;
  });
  const std::string text = quill::records::ValueText(response);
  EXPECT_EQ(text.find("very-secret"), std::string::npos) << text;
  EXPECT_NE(text.find("expiresIn=3420"), std::string::npos) << text;
  EXPECT_EQ(quill::records::ValueText(AuthNAccount{"u", "Ada", "a@x", std::vector<std::string>{"b@x"}, std::nullopt}),
            "AuthNAccount(id=u, name=Ada, email=a@x, linkedEmails=[b@x], picture=null)");
}

// The organisation service's answer: all or nothing, failures naming the record by its serial name.
TEST(AccountRecords, OrganisationAnswersDecodeWholeOrFailNamingTheRecord) {
  const auto listed = server::decodeOrgList(R"({"items":[{"id":"o","name":"","extra":1},{"id":"p","name":"P","workspaces":null},)"
                                            R"({"id":"q","name":"Q","workspaces":[{"id":"w","name":"W","more":[]}]}],"next":null})");
  ASSERT_EQ(listed.items.size(), 3u);
  EXPECT_EQ(listed.items[0], (OrgItem{"o", "", std::nullopt}));
  EXPECT_EQ(listed.items[1].workspaces, std::nullopt);
  EXPECT_EQ(listed.items[2].workspaces, (std::vector<WorkspaceItem>{{"w", "W"}}));
  EXPECT_TRUE(server::decodeOrgList(R"({"items":[]})").items.empty());
  EXPECT_TRUE(server::toOrganization(listed.items[1]).workspaces.empty());

  const std::string prefix = "com.velmora.app.daemon.endpoints.authn.server.";
  const std::pair<const char*, std::string> failures[] = {
      {R"({"items":[{"id":"o","name":"O","workspaces":[{"id":"w"}]}]})", "Field 'name' is required for type with serial name '" + prefix + "WorkspaceItem'"},
      {R"({"items":[{"name":"O"}]})", "Field 'id' is required for type with serial name '" + prefix + "OrgItem'"},
      {R"({"other":[]})", "Field 'items' is required for type with serial name '" + prefix + "OrgListResponse'"},
      {R"({"items":[{"id":7,"name":"O"}]})", ""},
      {R"({"items":null})", ""},
      {R"({"items":[{"id":"o","name":"O"},{"id":"p","name":"P","workspaces":[{"name":"W"}]}]})", "Field 'id' is required for type with serial name '" + prefix + "WorkspaceItem'"},
  };
  for (const auto& [text, message] : failures) {
    try {
      server::decodeOrgList(text);
      ADD_FAILURE() << "decoded " << text;
    } catch (const runtime::shared::JsonDecodingException& e) {
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::authn::model
