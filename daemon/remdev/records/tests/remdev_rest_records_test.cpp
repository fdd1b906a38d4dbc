/*
 * Pins the REST records of remote deployment: their exact JSON, the failures for bad input, their
 * builders, hashes and printed forms. The table of restFamilies() first drives eight families
 * through their common rules: an object whose tag matches nothing reads as the catch-all, the
 * catch-all is never written, and failures name the family. The later tests take the families and
 * plain records one by one, mostly as pairs of value and text that are encoded and read back.
 * Reading goes through read or decode and messages through failureOf, so a change of wording, key
 * order or field order shows up here.
 */
#include "daemon/remdev/records/rest_model.h"

#include "daemon/remdev/records/problem_conversions.h"

#include "daemon/remdev/records/tests/records_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>
#include <string>
#include <vector>

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
using namespace remdev_records_test;  // NOLINT: the shared test helpers
using namespace app::daemon::endpoints::remDev::shared::model;  // NOLINT: the records under test
using shared::FamilyFuncs;
using shared::Json;
using shared::JsonFuncs;
using shared::SecretText;





// An encoder of some other format than JSON.
struct TextEncoder {};

// ---- the family codec, for every REST family ----

// Objects whose tag cannot choose a member: every REST family reads them as its catch-all.
std::vector<std::string> unmatchedTagObjects(const std::string& key, const std::string& tag, const std::string& fields) {
  // Makes a near miss by case, ssh becoming SSH. It works only for a tag with a lower-case letter;
  // otherwise the text would hold the real tag.
  std::string upper = tag;
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast before the call.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comma is tied to the fields, so that empty fields leave no dangling comma before the
  // closing brace.
  const std::string rest = fields.empty() ? "" : "," + fields;
  // Gives nine texts: no tag, five tags that are not strings, and three strings that match no
  // member exactly. For the key type and the tag ssh, the last one is {"type":"
  // ssh","connectionHandle":"h"}. "Success" is also a near miss for the families whose tag is
  // success. Unlike in the progress messages, a tag that is an object or an array leads to the
  // catch-all and not to a failure.
  return {"{" + fields + "}",
          R"({")" + key + R"(":null)" + rest + "}",
          R"({")" + key + R"(":1)" + rest + "}",
          R"({")" + key + R"(":true)" + rest + "}",
          R"({")" + key + R"(":{})" + rest + "}",
          R"({")" + key + R"(":[])" + rest + "}",
          R"({")" + key + R"(":"Success")" + rest + "}",
          R"({")" + key + R"(":")" + upper + R"(")" + rest + "}",
          R"({")" + key + R"(":" )" + tag + R"(")" + rest + "}"};
}

// One row of the table, with the family's type hidden behind functions. The unnamed namespace
// keeps this struct apart from the different FamilyCase in the progress message tests.
struct FamilyCase {
  std::string family;
  // The name of the member that holds the tag: code for StartDeploymentFailure and
  // PrepareEnvironmentFailure, type for the other six.
  std::string key;
  // Pasted into JSON text without escaping, so it must not contain quotes or backslashes.
  std::string tag;
  // Written as JSON members without braces or a leading comma. It must not be empty, because the
  // check of the right tag puts a comma before it.
  std::string fields;  // the member's fields, so that only the tag decides
  // True for the catch-all and false for a known member. A failed read throws through it, which
  // FailuresNameTheFamily makes use of.
  std::function<bool(std::string_view)> readsAsUnknown;
  // Returns the failure's message, or "no failure" if the write went through, so one comparison
  // covers both outcomes.
  std::function<std::string()> writeUnknown;
  // The same attempt with TextEncoder, to reach the check of the output format.
  std::function<std::string()> writeThroughOtherEncoder;
};

// Sealed is the family's catch-all alternative. Neither template argument can be deduced from the
// strings, so each row names both.
template <class Family, class Sealed>
FamilyCase familyCase(std::string family, std::string key, std::string tag, std::string fields) {
  // The catch-all is wrapped in Family before writing, so that the family's codec is the one that
  // runs. The lambdas capture nothing, so moving the strings out of the parameters does not affect
  // them.
  return {std::move(family), std::move(key), std::move(tag), std::move(fields),
          [](std::string_view text) { return std::holds_alternative<Sealed>(read<Family>(text)); },
          [] { return failureOf([] { api().encode(Family(Sealed{})); }); },
          [] { return failureOf([] { FamilyFuncs::encodeWith(TextEncoder{}, Family(Sealed{})); }); }};
}

// Each row picks a member with a required field and gives enough fields to read it.
// StartDeploymentResponse, for example, needs a whole failure, and {"code":"unclassified"} will do
// because its message is optional. With incomplete fields the final check in the catch-all test
// would throw.
std::vector<FamilyCase> restFamilies() {
  return {
      familyCase<DeploymentCommandResponse, DeploymentCommandResponseUnknown>("DeploymentCommandResponse", "type", "rejected",
                                                                             R"("reason":"r")"),
      familyCase<StartDeploymentFailure, StartDeploymentFailureUnknown>("StartDeploymentFailure", "code",
                                                                       "connection_not_found", R"("connectionHandle":"h")"),
      familyCase<StartDeploymentResponse, StartDeploymentResponseUnknown>("StartDeploymentResponse", "type", "error",
                                                                         R"("failure":{"code":"unclassified"})"),
      familyCase<DeploymentTarget, DeploymentTargetUnknown>("DeploymentTarget", "type", "ssh", R"("connectionHandle":"h")"),
      familyCase<ListInstalledBackendsResponse, ListInstalledBackendsResponseUnknown>("ListInstalledBackendsResponse", "type",
                                                                                     "success", R"("backends":[])"),
      familyCase<SshExecutableProblem, SshExecutableProblemUnknown>("SshExecutableProblem", "type", "failureExitCode",
                                                                   R"("exitCode":1)"),
      familyCase<PrepareEnvironmentFailure, PrepareEnvironmentFailureUnknown>("PrepareEnvironmentFailure", "code",
                                                                             "host_key_verification_failed", R"("host":"h")"),
      familyCase<PrepareEnvironmentResponse, PrepareEnvironmentResponseUnknown>(
          "PrepareEnvironmentResponse", "type", "success", R"("listenOn":"l","authToken":"t","hostOs":"Linux")"),
  };
}

TEST(RestFamilies, ATagThatChoosesNoMemberReadsAsTheCatchAll) {
  for (const auto& family : restFamilies()) {
    // The fields would fit the member in each of the nine texts, so a reader that guessed from the
    // fields would be caught here.
    for (const auto& text : unmatchedTagObjects(family.key, family.tag, family.fields)) {
      EXPECT_TRUE(family.readsAsUnknown(text)) << family.family << " " << text;
    }
    // The same fields under the right tag choose the member.
    EXPECT_FALSE(family.readsAsUnknown(R"({")" + family.key + R"(":")" + family.tag + R"(",)" + family.fields + "}"))
        << family.family;
  }
}

TEST(RestFamilies, FailuresNameTheFamily) {
  for (const auto& family : restFamilies()) {
    // One text for each kind of JSON value that is not an object; boolean is represented by true.
    for (const char* notAnObject : {"[]", R"("x")", "null", "5", "true"}) {
      // The read throws before there is a result, so the bool is simply dropped. The message
      // starts with the family's name, whereas the progress messages start with the offending
      // value.
      EXPECT_EQ(failureOf([&] { family.readsAsUnknown(notAnObject); }),
                family.family + " can be deserialized only from a JSON object")
          << notAnObject;
    }
    // A catch-all means that the content was not understood, and writing one would send an answer
    // without meaning.
    EXPECT_EQ(family.writeUnknown(), family.family + ".Unknown should not be sent over API");
    // The value is again the catch-all, yet the message is about the format: the encoder is
    // checked before the value is looked at.
    EXPECT_EQ(family.writeThroughOtherEncoder(), family.family + ".Serializer can be used only with JSON format");
  }
}

TEST(RestFamilies, FailureKindsTellInternalErrorsFromBadInput) {
  // A value that is not an object is an internal failure (answered 500), a missing field a decoding one (400).
  EXPECT_THROW(read<DeploymentTarget>("null"), quill::util::IllegalStateException);
  // The tag is right and the value is an object, so this gets past the shape check and fails on
  // the missing connectionHandle.
  EXPECT_THROW(read<DeploymentTarget>(R"({"type":"ssh"})"), shared::JsonDecodingException);
  // The same value fails in two ways: as a bad argument when the encoder is JSON, and as a bad
  // state when the encoder itself is of the wrong kind.
  EXPECT_THROW(api().encode(DeploymentTarget(DeploymentTargetUnknown{})), quill::util::IllegalArgumentException);
  EXPECT_THROW(FamilyFuncs::encodeWith(TextEncoder{}, DeploymentTarget(DeploymentTargetUnknown{})),
               quill::util::IllegalStateException);
}

// ---- deployment command answers ----

TEST(DeploymentCommandResponse, WritesTheTagLast) {
  // A record without fields is written as its tag alone, with no null placeholders.
  EXPECT_EQ(api().encode(DeploymentCommandResponse(DeploymentCommandAccepted{})), R"({"type":"accepted"})");
  EXPECT_EQ(api().encode(DeploymentCommandResponse(DeploymentNotFound{})), R"({"type":"not_found"})");
  // The field comes before the tag, the same order that nested families keep inside their holders.
  EXPECT_EQ(api().encode(DeploymentCommandResponse(DeploymentCommandRejected{"busy"})), R"({"reason":"busy","type":"rejected"})");
}

TEST(DeploymentCommandResponse, ReadsMembersWhereverTheTagStands) {
  // The tag is looked up by key, so it may stand before, between or after other members. A known
  // key in the wrong member, such as reason under not_found, is ignored like an unknown one. The
  // plain records on the right convert to the family when the pairs are built.
  const std::pair<const char*, DeploymentCommandResponse> cases[] = {
      {R"({"type":"accepted"})", DeploymentCommandAccepted{}},
      {R"({"other":[1],"type":"accepted"})", DeploymentCommandAccepted{}},
      {R"({"type":"not_found","reason":"ignored"})", DeploymentNotFound{}},
      {R"({"reason":"r","type":"rejected"})", DeploymentCommandRejected{"r"}},
      {R"({"type":"rejected","reason":"r"})", DeploymentCommandRejected{"r"}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read<DeploymentCommandResponse>(text), expected) << text;
}

TEST(DeploymentCommandResponse, MemberFieldsAreChecked) {
  // Once the tag has chosen a member, a bad field is a failure and no longer a reason to fall back
  // to the catch-all.
  EXPECT_EQ(readFailure<DeploymentCommandResponse>(R"({"type":"rejected"})"),
            "Field 'reason' is required for type with serial name 'rejected', but it was missing");
  // A required text refuses null, so an explicit null is no way round the missing-field check.
  EXPECT_THROW(read<DeploymentCommandResponse>(R"({"type":"rejected","reason":null})"), shared::JsonDecodingException);
  // A number is not turned into text: 3 does not become "3".
  EXPECT_THROW(read<DeploymentCommandResponse>(R"({"type":"rejected","reason":3})"), shared::JsonDecodingException);
  // A read catch-all cannot be passed on.
  const auto unknown = read<DeploymentCommandResponse>(R"({"type":"postponed"})");
  // postponed is none of the tags used here, so the read succeeds and the failure comes only on
  // writing. Code that forwards an answer has to deal with the catch-all first.
  EXPECT_THROW(api().encode(unknown), quill::util::IllegalArgumentException);
}

TEST(DeploymentCommandResponse, FieldlessRecordsHashTheirNamesAndPrintEmptyParentheses) {
  using quill::records::ValueHash;
  using quill::records::ValueText;
  // The constants are above 0x7FFFFFFF, so the cast turns them into the negative 32-bit values
  // that the hash is compared with. The builders are called with an empty lambda because there is
  // nothing to set.
  EXPECT_EQ(ValueHash(DeploymentCommandAcceptedFuncs::DeploymentCommandAccepted([](auto&) {})), static_cast<int32_t>(0xC86F426D));
  EXPECT_EQ(ValueHash(DeploymentNotFoundFuncs::DeploymentNotFound([](auto&) {})), static_cast<int32_t>(0xD91E0E74));
  EXPECT_EQ(ValueHash(DeploymentWorkspaceNotFound{}), static_cast<int32_t>(0xF48663BF));
  // These records print empty parentheses, while the progress variants without members print the
  // bare name.
  EXPECT_EQ(ValueText(DeploymentCommandAccepted{}), "DeploymentCommandAccepted()");
  EXPECT_EQ(ValueText(DeploymentNotFound{}), "DeploymentNotFound()");
  EXPECT_EQ(ValueText(DeploymentCommandRejected{"no"}), "DeploymentCommandRejected(reason=no)");
  // Neither record has a field to compare, so the alternative held by the family is what sets them
  // apart.
  EXPECT_NE(DeploymentCommandResponse(DeploymentCommandAccepted{}), DeploymentCommandResponse(DeploymentNotFound{}));
  // With a single field the record's hash is that field's hash, with nothing mixed in for the
  // type.
  EXPECT_EQ(ValueHash(DeploymentCommandRejected{"no"}), quill::records::TextHash("no"));
}

// The builders check at the end of the call, and the first required property without a value, in
// field order, is the one reported. Reading JSON differs: it lists the missing fields together.
TEST(Builders, RequiredPropertiesMustBeSetInFieldOrder) {
  struct Case {
    // Only labels a failed check; it plays no part in the build.
    const char* name;
    std::function<void()> build;
    // Two wordings occur. Texts, records, lists and enumerations report a lateinit property, while
    // the bool isRunning and the integer exitCode report "should be initialized before get."
    std::string failure;
  };
  // Each configuring lambda takes auto&, so the builder's type need not be named. An empty lambda
  // makes the first required field fail, and the fuller rows move the gap further along the field
  // order.
  const Case cases[] = {
      {"rejected", [] { DeploymentCommandRejectedFuncs::DeploymentCommandRejected([](auto&) {}); },
       "lateinit property reason has not been initialized"},
      {"connection", [] { DeploymentConnectionNotFoundFuncs::DeploymentConnectionNotFound([](auto&) {}); },
       "lateinit property connectionHandle has not been initialized"},
      {"success", [] { StartDeploymentSuccessFuncs::StartDeploymentSuccess([](auto&) {}); },
       "lateinit property deploymentId has not been initialized"},
      {"success without environment",
       [] {
         // set returns something that set can be called on again, so calls chain. With the first
         // two fields given, environment is the first gap.
         StartDeploymentSuccessFuncs::StartDeploymentSuccess([](auto& b) {
           b.set(&StartDeploymentSuccess::deploymentId, "d").set(&StartDeploymentSuccess::connectionHandle, "h");
         });
       },
       "lateinit property environment has not been initialized"},
      {"backend", [] { InstalledBackendFuncs::InstalledBackend([](auto& b) { b.set(&InstalledBackend::isRunning, true); }); },
       "lateinit property channelId has not been initialized"},
      {"backend without flag",
       [] {
         // toolName and versionName are unset as well, but they are optional, so isRunning is the
         // one reported.
         InstalledBackendFuncs::InstalledBackend([](auto& b) {
           b.set(&InstalledBackend::channelId, "c").set(&InstalledBackend::buildNumber, "b");
         });
       },
       "Property isRunning should be initialized before get."},
      {"file",
       [] {
         // path and reason are both missing; path comes first in the record, so reason is not
         // mentioned.
         PrepareEnvironmentInaccessibleFileFuncs::PrepareEnvironmentInaccessibleFile(
             [](auto& b) { b.set(&PrepareEnvironmentInaccessibleFile::fileType, "key"); });
       },
       "lateinit property path has not been initialized"},
      {"agent conflict",
       [] {
         // The counterpart of the reading test further down, where sshAuthSock is given and
         // identityAgentPath is the missing one.
         PrepareEnvironmentSshAgentConflictFuncs::PrepareEnvironmentSshAgentConflict(
             [](auto& b) { b.set(&PrepareEnvironmentSshAgentConflict::identityAgentPath, "/a"); });
       },
       "lateinit property sshAuthSock has not been initialized"},
      {"exit code", [] { SshExecutableFailureExitCodeFuncs::SshExecutableFailureExitCode([](auto&) {}); },
       "Property exitCode should be initialized before get."},
      {"environment", [] { SshDeploymentEnvironmentFuncs::SshDeploymentEnvironment([](auto&) {}); },
       "lateinit property hostName has not been initialized"},
      {"prepared",
       [] {
         // The gap lies in the middle: the fields on both sides of authToken are set. The order of
         // the set calls has no bearing on which property is named.
         PrepareEnvironmentSuccessFuncs::PrepareEnvironmentSuccess([](auto& b) {
           b.set(&PrepareEnvironmentSuccess::listenOn, "h:1").set(&PrepareEnvironmentSuccess::hostOs, HostOs::Linux);
         });
       },
       "lateinit property authToken has not been initialized"},
      {"error list", [] { PrepareEnvironmentErrorFuncs::PrepareEnvironmentError([](auto&) {}); },
       "lateinit property failures has not been initialized"},
  };
  for (const auto& c : cases) {
    // Runs the build once for its message and once more for its type. The lambdas keep no state,
    // so both runs fail alike.
    EXPECT_EQ(failureOf(c.build), c.failure) << c.name;
    EXPECT_THROW(c.build(), UninitializedPropertyException) << c.name;
  }
}

TEST(Builders, OptionalPropertiesStayNullAndTheLastValueCounts) {
  const auto backend = InstalledBackendFuncs::InstalledBackend([](auto& b) {
    // Setting a property twice is no error; "c" replaces "first".
    b.set(&InstalledBackend::channelId, "first").set(&InstalledBackend::channelId, "c");
    b.set(&InstalledBackend::buildNumber, "b").set(&InstalledBackend::isRunning, false);
  });
  // The outer parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the initialiser at its commas.
  EXPECT_EQ(backend, (InstalledBackend{"c", "b", false, std::nullopt, std::nullopt}));
  // The sole field of this record is optional, so an empty lambda gives the same value as default
  // construction.
  EXPECT_EQ(DeploymentStartUnclassifiedFuncs::DeploymentStartUnclassified([](auto&) {}), DeploymentStartUnclassified{});
  EXPECT_EQ(SshExecutableGenericProblemFuncs::SshExecutableGenericProblem([](auto&) {}), SshExecutableGenericProblem{});
  // The tagged form of this record, checked further down, is {"code":"unclassified"}: unlike the
  // two above, it has no message to leave null.
  EXPECT_EQ(PrepareEnvironmentUnclassifiedFuncs::PrepareEnvironmentUnclassified([](auto&) {}), PrepareEnvironmentUnclassified{});
  // An empty list still has to be set. Leaving failures out throws, as the "error list" row above
  // shows, although the result equals a default-constructed record.
  EXPECT_EQ(PrepareEnvironmentErrorFuncs::PrepareEnvironmentError(
                [](auto& b) { b.set(&PrepareEnvironmentError::failures, std::vector<PrepareEnvironmentFailure>{}); }),
            PrepareEnvironmentError{});
}

// ---- start-deployment failures and answers ----

TEST(StartDeploymentResponse, WritesFailuresInsideErrorsWithBothTagsLast) {
  // Only hostName is set, so the first row below must show userName and port as null.
  const auto environment = SshDeploymentEnvironmentFuncs::SshDeploymentEnvironment(
      [](auto& b) { b.set(&SshDeploymentEnvironment::hostName, "host"); });
  // Two families are nested here, each closing with its own tag: the failure ends with code, then
  // the error around it ends with type. The environment is a plain record and has no tag at all.
  const std::pair<StartDeploymentResponse, const char*> cases[] = {
      {StartDeploymentSuccess{"0123456789abcdef0123456789abcdef", "h1", environment},
       R"({"deploymentId":"0123456789abcdef0123456789abcdef","connectionHandle":"h1","environment":{"hostName":"host","userName":null,"port":null},"type":"success"})"},
      {StartDeploymentSuccess{"d", "h", {"host", "me", 2222}},
       R"({"deploymentId":"d","connectionHandle":"h","environment":{"hostName":"host","userName":"me","port":2222},"type":"success"})"},
      {StartDeploymentError{DeploymentConnectionNotFound{"h9"}},
       R"({"failure":{"connectionHandle":"h9","code":"connection_not_found"},"type":"error"})"},
      {StartDeploymentError{DeploymentWorkspaceNotFound{}}, R"({"failure":{"code":"workspace_not_found"},"type":"error"})"},
      {StartDeploymentError{DeploymentStartUnclassified{"Unknown deployment target"}},
       R"({"failure":{"message":"Unknown deployment target","code":"unclassified"},"type":"error"})"},
      {StartDeploymentError{DeploymentStartUnclassified{}}, R"({"failure":{"message":null,"code":"unclassified"},"type":"error"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(api().encode(value), text);
    // decode takes the text itself, where read parses it first and starts from the tree; this runs
    // the whole way from text to value.
    EXPECT_EQ(api().decode<StartDeploymentResponse>(text), value) << text;
  }
}

TEST(StartDeploymentResponse, ReadingFallsBackPerLevel) {
  // Each level falls back by itself. An unknown code makes only the failure a catch-all and the
  // answer stays an error, but a wrong outer tag, such as Success, makes the whole answer a
  // catch-all. In the fourth row the failure's own type is ignored, because that family looks for
  // code.
  const std::pair<const char*, StartDeploymentResponse> cases[] = {
      {R"({"type":"error","failure":{}})", StartDeploymentError{StartDeploymentFailureUnknown{}}},
      {R"({"type":"error","failure":{"code":"gone","connectionHandle":"h"}})", StartDeploymentError{StartDeploymentFailureUnknown{}}},
      {R"({"failure":{"code":"CONNECTION_NOT_FOUND"},"type":"error"})", StartDeploymentError{StartDeploymentFailureUnknown{}}},
      {R"({"failure":{"code":"unclassified","type":"x"},"type":"error"})", StartDeploymentError{DeploymentStartUnclassified{}}},
      {R"({"type":"Success","deploymentId":"d"})", StartDeploymentResponseUnknown{}},
      {R"({"deploymentId":"d","connectionHandle":"h","environment":{"hostName":"x","port":1},"extra":true,"type":"success"})",
       StartDeploymentSuccess{"d", "h", {"x", std::nullopt, 1}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read<StartDeploymentResponse>(text), expected) << text;

  // A null failure is not taken as unknown. The inner family raises it, so the message names
  // StartDeploymentFailure and not the response.
  EXPECT_EQ(readFailure<StartDeploymentResponse>(R"({"type":"error","failure":null})"),
            "StartDeploymentFailure can be deserialized only from a JSON object");
  // Success belongs to the outer family, so the serial name in the message is that member's tag.
  EXPECT_EQ(readFailure<StartDeploymentResponse>(R"({"type":"success","deploymentId":"d","connectionHandle":"h"})"),
            "Field 'environment' is required for type with serial name 'success', but it was missing");
  // Here the failure is read on its own, not inside an error, and its tag again serves as the
  // serial name.
  EXPECT_EQ(readFailure<StartDeploymentFailure>(R"({"code":"connection_not_found"})"),
            "Field 'connectionHandle' is required for type with serial name 'connection_not_found', but it was missing");
  // An explicit null for a required text fails as decoding, which is a different exception type
  // from that of a null family value.
  EXPECT_THROW(read<StartDeploymentFailure>(R"({"code":"connection_not_found","connectionHandle":null})"),
               shared::JsonDecodingException);
  // message may be absent or null, but a value of the wrong kind is still refused.
  EXPECT_THROW(read<StartDeploymentFailure>(R"({"code":"unclassified","message":5})"), shared::JsonDecodingException);
  // One unknown value inside is enough to stop the whole answer, and the message names the inner
  // family.
  EXPECT_EQ(failureOf([] { api().encode(StartDeploymentResponse(StartDeploymentError{StartDeploymentFailureUnknown{}})); }),
            "StartDeploymentFailure.Unknown should not be sent over API");
}

TEST(StartDeploymentFailure, TextFormsAndHashes) {
  using quill::records::ValueHash;
  using quill::records::ValueText;
  // Texts are printed without quotes, so the spaces in the message appear as they are.
  EXPECT_EQ(ValueText(DeploymentStartUnclassified{"Unknown deployment target"}),
            "DeploymentStartUnclassified(message=Unknown deployment target)");
  // An empty optional prints as null, the same word that its JSON uses.
  EXPECT_EQ(ValueText(DeploymentStartUnclassified{}), "DeploymentStartUnclassified(message=null)");
  EXPECT_EQ(ValueText(DeploymentConnectionNotFound{"h"}), "DeploymentConnectionNotFound(connectionHandle=h)");
  EXPECT_EQ(ValueText(DeploymentWorkspaceNotFound{}), "DeploymentWorkspaceNotFound()");
  // A null field counts as 0, and as it is the sole field, the whole hash is 0.
  EXPECT_EQ(ValueHash(DeploymentStartUnclassified{}), 0);
  EXPECT_EQ(ValueHash(DeploymentConnectionNotFound{"h"}), quill::records::TextHash("h"));
}

// ---- deployment targets, enumerations, environment, retry ----

TEST(DeploymentTarget, WritesMembersWithNullsAndTheTagLast) {
  // 5000000000 milliseconds is beyond 32 bits, so the timeout needs a wider integer. Absent
  // optionals are still written, as null.
  const std::pair<DeploymentTarget, const char*> cases[] = {
      {SshDeploymentTarget{"h", std::nullopt}, R"({"connectionHandle":"h","projectPath":null,"type":"ssh"})"},
      {SshDeploymentTarget{"h", "/p"}, R"({"connectionHandle":"h","projectPath":"/p","type":"ssh"})"},
      {WorkspaceDeploymentTarget{"w", std::nullopt, std::nullopt},
       R"({"workspaceId":"w","connectionTimeoutMillis":null,"customSshExecutable":null,"type":"workspace"})"},
      {WorkspaceDeploymentTarget{"w", 5000000000, "/bin/ssh"},
       R"({"workspaceId":"w","connectionTimeoutMillis":5000000000,"customSshExecutable":"/bin/ssh","type":"workspace"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(api().encode(value), text);
    EXPECT_EQ(read<DeploymentTarget>(text), value) << text;
  }
}

TEST(DeploymentTarget, ReadsOptionalsAsNullAndNeverInfersTheMember) {
  // An absent projectPath reads as empty. The progress messages are stricter there: a nullable
  // member has to be present.
  EXPECT_EQ(read<DeploymentTarget>(R"({"type":"ssh","connectionHandle":"h"})"), DeploymentTarget(SshDeploymentTarget{"h", {}}));
  EXPECT_EQ(read<DeploymentTarget>(R"({"connectionHandle":"h","type":"ssh"})"), DeploymentTarget(SshDeploymentTarget{"h", {}}));
  EXPECT_EQ(read<DeploymentTarget>(R"({"workspaceId":"w","type":"workspace"})"),
            DeploymentTarget(WorkspaceDeploymentTarget{"w", {}, {}}));
  // connectionHandle appears only in the ssh member, yet without a tag the reader does not draw
  // that conclusion.
  EXPECT_EQ(read<DeploymentTarget>(R"({"connectionHandle":"h"})"), DeploymentTarget(DeploymentTargetUnknown{}));
  // Without the optional projectPath and the required connectionHandle, only the latter is
  // reported.
  EXPECT_EQ(readFailure<DeploymentTarget>(R"({"type":"ssh"})"),
            "Field 'connectionHandle' is required for type with serial name 'ssh', but it was missing");
  // The optional timeout is present and valid, but it does not make up for the missing
  // workspaceId.
  EXPECT_EQ(readFailure<DeploymentTarget>(R"({"type":"workspace","connectionTimeoutMillis":1})"),
            "Field 'workspaceId' is required for type with serial name 'workspace', but it was missing");
}

TEST(Enumerations, UnknownTextsReadAsTheOpenValue) {
  // Names are matched with their case, so linux is not Linux. An empty text also reads as the open
  // value, and the open value's own name reads as itself.
  const std::pair<const char*, HostOs> hosts[] = {
      {R"("Linux")", HostOs::Linux},
      {R"("Mac")", HostOs::Mac},
      {R"("Windows")", HostOs::Windows},
      {R"("linux")", HostOs::unknown_default_open_api},
      {R"("")", HostOs::unknown_default_open_api},
      {R"("unknown_default_open_api")", HostOs::unknown_default_open_api},
  };
  for (const auto& [text, expected] : hosts) EXPECT_EQ(read<HostOs>(text), expected) << text;
  // forceLaunch, with a small first letter, falls to the open value too, so a misspelt mode does
  // not fail the read.
  const std::pair<const char*, LarkLightMode> modes[] = {
      {R"("ForceLaunch")", LarkLightMode::ForceLaunch},
      {R"("ForceSkip")", LarkLightMode::ForceSkip},
      {R"("Undecided")", LarkLightMode::Undecided},
      {R"("forceLaunch")", LarkLightMode::unknown_default_open_api},
  };
  for (const auto& [text, expected] : modes) EXPECT_EQ(read<LarkLightMode>(text), expected) << text;
  // Unlike a family's catch-all, the open value can be written. The text it was read from is lost,
  // though: forceLaunch would go out as unknown_default_open_api.
  EXPECT_EQ(api().encode(LarkLightMode::unknown_default_open_api), R"("unknown_default_open_api")");
  EXPECT_EQ(api().encode(HostOs::Mac), R"("Mac")");
  // Only texts fall back to the open value; a number in this place is a decoding failure.
  EXPECT_THROW(read<LarkLightMode>("1"), shared::JsonDecodingException);
}

TEST(PlainRecords, EnvironmentAndRetryRequest) {
  // A plain record has no tag, so its text ends with its last field.
  EXPECT_EQ(api().encode(SshDeploymentEnvironment{"h", std::nullopt, std::nullopt}), R"({"hostName":"h","userName":null,"port":null})");
  EXPECT_EQ(read<SshDeploymentEnvironment>(R"({"hostName":"h"})"), (SshDeploymentEnvironment{"h", {}, {}}));
  // An unknown key such as more is ignored here as well, not only in the tagged families.
  EXPECT_EQ(read<RetryDeploymentRequest>(R"({"deploymentId":"d","more":1})"), RetryDeploymentRequest{"d"});
  // A record outside a family has no tag to serve as its serial name, so the message shows a
  // qualified name instead.
  EXPECT_EQ(readFailure<RetryDeploymentRequest>("{}"),
            "Field 'deploymentId' is required for type with serial name "
            "'com.velmora.app.daemon.endpoints.remDev.shared.model.RetryDeploymentRequest', but it was missing");
}

// ---- start-deployment requests ----

TEST(StartDeploymentRequests, OptionalsReadAsAbsentAndReduceToTheStoredLightMode) {
  const auto request = read<StartDeploymentRequest>(
      R"({"toolId":"IU","buildNumber":"243.1","target":{"type":"ssh","connectionHandle":"h"}})");
  // The three empty braces are frontendEelRoot, larkLightMode and forceRequestedBuild, none of
  // which is in the text.
  EXPECT_EQ(request, (StartDeploymentRequest{"IU", "243.1", SshDeploymentTarget{"h", {}}, {}, {}, {}}));
  // An absent mode is stored as ForceSkip, not as an empty value.
  EXPECT_EQ(StoredLightMode(request.larkLightMode), "ForceSkip");
  EXPECT_FALSE(request.forceRequestedBuild.value_or(false));

  // Each row adds one member to a complete request. FORCELAUNCH first reads as the open value, and
  // StoredLightMode then reduces it to ForceSkip, just as it does null. Undecided and ForceLaunch
  // keep their own names. The last row leaves the mode out and gives a null forceRequestedBuild.
  const std::pair<const char*, std::string_view> modes[] = {
      {R"("larkLightMode":null)", "ForceSkip"},     {R"("larkLightMode":"FORCELAUNCH")", "ForceSkip"},
      {R"("larkLightMode":"ForceSkip")", "ForceSkip"}, {R"("larkLightMode":"Undecided")", "Undecided"},
      {R"("larkLightMode":"ForceLaunch")", "ForceLaunch"}, {R"("forceRequestedBuild":null)", "ForceSkip"},
  };
  for (const auto& [member, stored] : modes) {
    // The fixed part ends with a comma, ready for the member. It is made a std::string because two
    // character pointers cannot be added.
    const auto read_ = read<StartDeploymentRequest>(
        std::string(R"({"toolId":"IU","buildNumber":"1","target":{"type":"ssh","connectionHandle":"h"},)") + member + "}");
    EXPECT_EQ(StoredLightMode(read_.larkLightMode), stored) << member;
    // Null and absent both count as no forced build.
    EXPECT_FALSE(read_.forceRequestedBuild.value_or(false)) << member;
  }
  // A number is not reduced to ForceSkip as an unknown text is; the whole request fails.
  EXPECT_THROW(read<StartDeploymentRequest>(
                   R"({"toolId":"IU","buildNumber":"1","target":{"type":"ssh","connectionHandle":"h"},"larkLightMode":2})"),
               shared::JsonDecodingException);

  const auto archive = read<StartDeploymentFromArchiveRequest>(
      R"({"toolId":"IU","buildNumber":"9","forceRequestedBuild":true,"backendArchivePath":"/a.tar.gz","target":{"type":"workspace","workspaceId":"w"}})");
  // The archive request has toolId, target, the archive path and two optionals. buildNumber and
  // forceRequestedBuild in the text are not among its fields and are passed over.
  EXPECT_EQ(archive, (StartDeploymentFromArchiveRequest{"IU", WorkspaceDeploymentTarget{"w", {}, {}}, "/a.tar.gz", {}, {}}));
}

TEST(StartDeploymentRequests, MissingFieldsAndTargetsThatAreNoObjects) {
  EXPECT_EQ(readFailure<StartDeploymentRequest>(R"({"buildNumber":"1","target":{"type":"ssh","connectionHandle":"h"}})"),
            "Field 'toolId' is required for type with serial name "
            "'com.velmora.app.daemon.endpoints.remDev.shared.model.StartDeploymentRequest', but it was missing");
  // With several gaps the message switches to the plural and lists the fields in record order,
  // even though target, which lies between them, is present.
  EXPECT_EQ(readFailure<StartDeploymentWithInstalledBackendRequest>(R"({"buildNumber":"1","target":{"type":"ssh","connectionHandle":"h"}})"),
            "Fields [toolId, installedChannelId] are required for type with serial name "
            "'com.velmora.app.daemon.endpoints.remDev.shared.model.StartDeploymentWithInstalledBackendRequest', but they were missing");
  // An unknown target kind reads, to be answered with "Unknown deployment target"; a target that is no
  // object fails as an internal error, which the local API answers with 500.
  EXPECT_EQ(read<StartDeploymentRequest>(R"({"toolId":"IU","buildNumber":"1","target":{"type":"SSH","connectionHandle":"h"}})").target,
            DeploymentTarget(DeploymentTargetUnknown{}));
  // Goes through decode to show that a null target inside a request keeps its exception type and
  // is not turned into a decoding failure.
  EXPECT_THROW(api().decode<StartDeploymentRequest>(R"({"toolId":"IU","buildNumber":"1","target":null})"),
               quill::util::IllegalStateException);
  // A bare kind name is no substitute for the tagged object; the target's family names itself in
  // the message.
  EXPECT_EQ(readFailure<StartDeploymentRequest>(R"({"toolId":"IU","buildNumber":"1","target":"ssh"})"),
            "DeploymentTarget can be deserialized only from a JSON object");
}

TEST(StartDeploymentRequests, WriteEveryKeyWithNulls) {
  // The three absent optionals still appear as null, in field order after the target, whose own
  // tag stays last within its braces.
  EXPECT_EQ(api().encode(StartDeploymentRequest{"IU", "1", SshDeploymentTarget{"h", {}}, {}, {}, {}}),
            R"({"toolId":"IU","buildNumber":"1","target":{"connectionHandle":"h","projectPath":null,"type":"ssh"},"frontendEelRoot":null,"larkLightMode":null,"forceRequestedBuild":null})");
  // This request puts installedChannelId right after the target and has no forceRequestedBuild
  // key.
  EXPECT_EQ(api().encode(StartDeploymentWithInstalledBackendRequest{"IU", "1", SshDeploymentTarget{"h", "/p"}, "ch", "/r",
                                                                      LarkLightMode::Undecided}),
            R"({"toolId":"IU","buildNumber":"1","target":{"connectionHandle":"h","projectPath":"/p","type":"ssh"},"installedChannelId":"ch","frontendEelRoot":"/r","larkLightMode":"Undecided"})");
}

// ---- installed backend listing ----

TEST(ListInstalledBackends, WritesBackendsInOrderWithNulls) {
  // c2 stands before c1, so a writer that sorted the list by channel or build would fail.
  const ListInstalledBackendsResponse success = ListInstalledBackendsSuccess{
      {InstalledBackend{"c2", "243.2", true, std::nullopt, std::nullopt}, InstalledBackend{"c1", "243.1", false, "IDE", "2024.3"}}};
  // Neighbouring literals are joined by the compiler; the split falls between the two list
  // elements and adds no character.
  const std::string text =
      R"({"backends":[{"channelId":"c2","buildNumber":"243.2","isRunning":true,"toolName":null,"versionName":null},)"
      R"({"channelId":"c1","buildNumber":"243.1","isRunning":false,"toolName":"IDE","versionName":"2024.3"}],"type":"success"})";
  EXPECT_EQ(api().encode(success), text);
  EXPECT_EQ(read<ListInstalledBackendsResponse>(text), success);
  // An empty list is written as [], not as null, and the key is not left out.
  EXPECT_EQ(api().encode(ListInstalledBackendsResponse(ListInstalledBackendsSuccess{})), R"({"backends":[],"type":"success"})");
  EXPECT_EQ(api().encode(ListInstalledBackendsResponse(ListInstalledBackendsError{"m"})), R"({"message":"m","type":"error"})");
}

TEST(ListInstalledBackends, ReadingChecksRequiredFields) {
  // toolName and versionName are absent from the element and read as empty, though the writer
  // would put null for both.
  EXPECT_EQ(read<ListInstalledBackendsResponse>(R"({"type":"success","backends":[{"channelId":"c","buildNumber":"b","isRunning":true}]})"),
            ListInstalledBackendsResponse(ListInstalledBackendsSuccess{{InstalledBackend{"c", "b", true, {}, {}}}}));
  EXPECT_EQ(readFailure<ListInstalledBackendsResponse>(R"({"type":"error"})"),
            "Field 'message' is required for type with serial name 'error', but it was missing");
  // A missing list is not taken for an empty one.
  EXPECT_EQ(readFailure<ListInstalledBackendsResponse>(R"({"type":"success"})"),
            "Field 'backends' is required for type with serial name 'success', but it was missing");
  // The gap lies inside a list element, so the message gains a path with the element's index,
  // $.backends[0]. The element is a plain record, hence the qualified name.
  EXPECT_EQ(readFailure<ListInstalledBackendsResponse>(R"({"type":"success","backends":[{"channelId":"c","buildNumber":"b"}]})"),
            "Field 'isRunning' is required for type with serial name "
            "'app.daemon.endpoints.remDev.shared.model.InstalledBackend', but it was missing at path: $.backends[0]");
  // Both fields are listed in record order, connectionHandle first.
  EXPECT_EQ(readFailure<ListInstalledBackendsRequest>(R"({"other":1})"),
            "Fields [connectionHandle, toolId] are required for type with serial name "
            "'app.daemon.endpoints.remDev.shared.model.ListInstalledBackendsRequest', but they were missing");
  // The record order is connectionHandle, toolId, so the braces hold h first although the text
  // gives toolId first.
  EXPECT_EQ(read<ListInstalledBackendsRequest>(R"({"toolId":"IU","x":[],"connectionHandle":"h"})"),
            (ListInstalledBackendsRequest{"h", "IU"}));
  // A bool prints as true, the empty toolName as null, and the given versionName without quotes.
  EXPECT_EQ(quill::records::ValueText(InstalledBackend{"c", "b", true, {}, "v"}),
            "InstalledBackend(channelId=c, buildNumber=b, isRunning=true, toolName=null, versionName=v)");
}

// ---- SSH executable problems ----

TEST(SshExecutableProblem, WritesAndReadsItsFourMembers) {
  // The exit code is signed and goes through unchanged. Both forms of the generic problem are
  // tried, because its message is the one nullable field in this family's table.
  const std::pair<SshExecutableProblem, const char*> cases[] = {
      {SshExecutableFailureExitCode{255}, R"({"exitCode":255,"type":"failureExitCode"})"},
      {SshExecutableFailureExitCode{-1}, R"({"exitCode":-1,"type":"failureExitCode"})"},
      {SshExecutableGenericProblem{}, R"({"message":null,"type":"generic"})"},
      {SshExecutableGenericProblem{"timed out"}, R"({"message":"timed out","type":"generic"})"},
      {SshExecutableFileNotFound{}, R"({"type":"fileNotFound"})"},
      {SshExecutableUnexpectedOutput{}, R"({"type":"unexpectedOutput"})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(api().encode(value), text);
    EXPECT_EQ(read<SshExecutableProblem>(text), value) << text;
  }
  // An absent message reads as null here, whereas SshExecutableProblemWS refuses the very same
  // text.
  EXPECT_EQ(read<SshExecutableProblem>(R"({"type":"generic"})"), SshExecutableProblem(SshExecutableGenericProblem{}));
  // exitCode alone does not suggest failureExitCode; the tag is missing, so the catch-all is the
  // result.
  EXPECT_EQ(read<SshExecutableProblem>(R"({"exitCode":3})"), SshExecutableProblem(SshExecutableProblemUnknown{}));
  // The trailing space is not trimmed before the tag is compared.
  EXPECT_EQ(read<SshExecutableProblem>(R"({"type":"generic "})"), SshExecutableProblem(SshExecutableProblemUnknown{}));
  EXPECT_EQ(read<SshExecutableProblem>(R"({"type":"FileNotFound"})"), SshExecutableProblem(SshExecutableProblemUnknown{}));
  // The required exitCode has no default; a missing one is not read as 0.
  EXPECT_EQ(readFailure<SshExecutableProblem>(R"({"type":"failureExitCode"})"),
            "Field 'exitCode' is required for type with serial name 'failureExitCode', but it was missing");
  // Neither member has fields, so their equality rests on which alternative is held.
  EXPECT_NE(SshExecutableProblem(SshExecutableFileNotFound{}), SshExecutableProblem(SshExecutableUnexpectedOutput{}));
}

TEST(SshExecutableProblem, MadeOneToOneFromTheOpenSshProblem) {
  namespace internal = app::daemon::openssh::executable_problem;
  using app::daemon::endpoints::remDev::ExecutableProblemFuncs;
  // The left side is the OpenSSH layer's own problem type, and the right side is the JSON expected
  // after conversion. Generic appears with and without a message, since the empty optional has to
  // arrive as null and not as an empty text.
  const std::tuple<app::daemon::openssh::SshExecutableProblem, std::string> cases[] = {
      {internal::FailureExitCode{255}, R"({"exitCode":255,"type":"failureExitCode"})"},
      {internal::FileNotFound{}, R"({"type":"fileNotFound"})"},
      {internal::Generic{std::nullopt}, R"({"message":null,"type":"generic"})"},
      {internal::Generic{"No such device"}, R"({"message":"No such device","type":"generic"})"},
      {internal::UnexpectedOutput{}, R"({"type":"unexpectedOutput"})"},
  };
  // Both families write the same JSON for the same problem.
  for (const auto& [problem, text] : cases) {
    // Converts to the REST record, whose codec is the family checked in the test above.
    EXPECT_EQ(api().encode(ExecutableProblemFuncs::toRestRecord(problem)), text);
    // Converts to the progress message. One expected text serves both because each family writes
    // its fields, then the tag, and null for an absent message.
    EXPECT_EQ(api().encode(ExecutableProblemFuncs::toMessage(problem)), text);
  }
}

// ---- prepare-environment failures ----

TEST(PrepareEnvironmentFailure, EveryMemberWritesItsFieldsThenTheCode) {
  // The initialisers show the field order that the JSON has to follow: {"/home", 2048, 512} is
  // path, requiredMb, freeMb. Swapping the two numbers would still compile, so this row guards
  // their order. ProxyCommandFailed appears twice, as an empty output must be written as [] and a
  // filled one in its order.
  const std::pair<PrepareEnvironmentFailure, const char*> cases[] = {
      {PrepareEnvironmentSshExecutableError{"/usr/bin/ssh", SshExecutableFailureExitCode{255}},
       R"({"path":"/usr/bin/ssh","problem":{"exitCode":255,"type":"failureExitCode"},"code":"ssh_executable_error"})"},
      {PrepareEnvironmentHostUnreachable{}, R"({"code":"host_unreachable"})"},
      {PrepareEnvironmentNoRouteToHost{}, R"({"code":"no_route_to_host"})"},
      {PrepareEnvironmentUnresolvedHostname{"nohost", "Name or service not known"},
       R"({"hostname":"nohost","reason":"Name or service not known","code":"unresolved_hostname"})"},
      {PrepareEnvironmentConnectionTimeout{}, R"({"code":"connection_timeout"})"},
      {PrepareEnvironmentConnectionRefused{}, R"({"code":"connection_refused"})"},
      {PrepareEnvironmentAuthenticationError{}, R"({"code":"authentication_error"})"},
      {PrepareEnvironmentBadCredentials{}, R"({"code":"bad_credentials"})"},
      {PrepareEnvironmentTooWidePermissions{"/k"}, R"({"keyPath":"/k","code":"too_wide_permissions"})"},
      {PrepareEnvironmentKeyPermissionDenied{"/k"}, R"({"keyPath":"/k","code":"key_permission_denied"})"},
      {PrepareEnvironmentInaccessibleFile{"key", "/k", "Operation not permitted"},
       R"({"fileType":"key","path":"/k","reason":"Operation not permitted","code":"inaccessible_file"})"},
      {PrepareEnvironmentHostKeyVerificationFailed{"example.org"}, R"({"host":"example.org","code":"host_key_verification_failed"})"},
      {PrepareEnvironmentSshAgentConflict{"/agent", "/sock"},
       R"({"identityAgentPath":"/agent","sshAuthSock":"/sock","code":"ssh_agent_conflict"})"},
      {PrepareEnvironmentForwardingProhibited{}, R"({"code":"forwarding_prohibited"})"},
      {PrepareEnvironmentNonZeroExitCode{-1}, R"({"exitCode":-1,"code":"non_zero_exit_code"})"},
      {PrepareEnvironmentInsufficientDiskSpace{"/home", 2048, 512},
       R"({"path":"/home","requiredMb":2048,"freeMb":512,"code":"insufficient_disk_space"})"},
      {PrepareEnvironmentProxyCommandFailed{"nc %h %p", {}}, R"({"command":"nc %h %p","output":[],"code":"proxy_command_failed"})"},
      {PrepareEnvironmentProxyCommandFailed{"nc", {"a", "b"}}, R"({"command":"nc","output":["a","b"],"code":"proxy_command_failed"})"},
      {PrepareEnvironmentUnclassified{}, R"({"code":"unclassified"})"},
  };
  for (const auto& [value, text] : cases) {
    // The pair holds the family type, so encoding adds the code; the bare record further down is
    // written without it.
    EXPECT_EQ(api().encode(value), text);
    EXPECT_EQ(read<PrepareEnvironmentFailure>(text), value) << text;
  }
  // The member's own form has no code.
  EXPECT_EQ(api().encode(PrepareEnvironmentInsufficientDiskSpace{"/home", 2048, 512}), R"({"path":"/home","requiredMb":2048,"freeMb":512})");
  // Read on its own, the record needs no code. Keys are matched by name, so path 2 1 comes out as
  // {"p", 2, 1} whatever their order in the text.
  EXPECT_EQ(read<PrepareEnvironmentInsufficientDiskSpace>(R"({"freeMb":1,"x":0,"path":"p","requiredMb":2})"),
            (PrepareEnvironmentInsufficientDiskSpace{"p", 2, 1}));
}

TEST(PrepareEnvironmentFailure, ReadingChecksFieldsAndNumbers) {
  // The surplus key is ignored, and the three fields are still bound by name.
  EXPECT_EQ(read<PrepareEnvironmentFailure>(R"({"code":"inaccessible_file","fileType":"key","path":"/k","reason":"r","extra":1})"),
            PrepareEnvironmentFailure(PrepareEnvironmentInaccessibleFile{"key", "/k", "r"}));
  // Both texts go through read, so this compares the values and shows that the place of the code
  // makes no difference.
  EXPECT_EQ(read<PrepareEnvironmentFailure>(R"({"host":"h","code":"host_key_verification_failed"})"),
            read<PrepareEnvironmentFailure>(R"({"code":"host_key_verification_failed","host":"h"})"));
  // path is a field of other members; under bad_credentials it has no use and does no harm.
  EXPECT_EQ(read<PrepareEnvironmentFailure>(R"({"code":"bad_credentials","path":"x"})"),
            PrepareEnvironmentFailure(PrepareEnvironmentBadCredentials{}));
  // One missing field gives the singular wording and several give the plural with a list. In the
  // third row sshAuthSock is present, so only identityAgentPath is named.
  const std::pair<const char*, std::string> failures[] = {
      {R"({"code":"host_key_verification_failed"})",
       "Field 'host' is required for type with serial name 'host_key_verification_failed', but it was missing"},
      {R"({"code":"inaccessible_file"})",
       "Fields [fileType, path, reason] are required for type with serial name 'inaccessible_file', but they were missing"},
      {R"({"code":"ssh_agent_conflict","sshAuthSock":"/s"})",
       "Field 'identityAgentPath' is required for type with serial name 'ssh_agent_conflict', but it was missing"},
      {R"({"code":"non_zero_exit_code"})",
       "Field 'exitCode' is required for type with serial name 'non_zero_exit_code', but it was missing"},
  };
  for (const auto& [text, failure] : failures) EXPECT_EQ(readFailure<PrepareEnvironmentFailure>(text), failure) << text;
  // Four values of the wrong kind: null for a number, 2147483648, which is one above the signed
  // 32-bit limit, a number written as text, and a number inside a list of texts. None of them is
  // converted.
  for (const char* text : {R"({"code":"non_zero_exit_code","exitCode":null})", R"({"code":"non_zero_exit_code","exitCode":2147483648})",
                           R"({"code":"non_zero_exit_code","exitCode":"1"})", R"({"code":"proxy_command_failed","command":"c","output":[1]})"}) {
    EXPECT_THROW(read<PrepareEnvironmentFailure>(text), shared::JsonDecodingException) << text;
  }
  // The nested problem's family raises this, so the message names SshExecutableProblem and not the
  // failure that holds it.
  EXPECT_EQ(readFailure<PrepareEnvironmentFailure>(R"({"code":"ssh_executable_error","path":"p","problem":null})"),
            "SshExecutableProblem can be deserialized only from a JSON object");
}

TEST(PrepareEnvironmentFailure, EqualityHashAndTextForms) {
  using quill::records::ValueHash;
  using quill::records::ValueText;
  EXPECT_EQ(PrepareEnvironmentConnectionTimeout{}, PrepareEnvironmentConnectionTimeout{});
  // A record without fields hashes its type name, so renaming the type changes its hash.
  EXPECT_EQ(ValueHash(PrepareEnvironmentConnectionTimeout{}), quill::records::TextHash("PrepareEnvironmentConnectionTimeout"));
  // Two members without fields are unequal as family values, because the alternatives differ.
  EXPECT_NE(PrepareEnvironmentFailure(PrepareEnvironmentConnectionTimeout{}), PrepareEnvironmentFailure(PrepareEnvironmentConnectionRefused{}));
  // Differs only in the last field, so a comparison that stopped early would fail. The parentheses
  // keep the commas away from the macro.
  EXPECT_NE((PrepareEnvironmentInaccessibleFile{"key", "/k", "r"}), (PrepareEnvironmentInaccessibleFile{"key", "/k", "s"}));
  // Folds the fields from left to right with the factor 31. Field hashes of 1, 2 and 3 would give
  // 31 * (31 * 1 + 2) + 3 = 1026. The sum is unsigned because it may pass 32 bits: unsigned
  // arithmetic wraps, while signed overflow is undefined.
  const uint32_t folded = 31u * (31u * static_cast<uint32_t>(quill::records::TextHash("key")) +
                                 static_cast<uint32_t>(quill::records::TextHash("/k"))) +
                          static_cast<uint32_t>(quill::records::TextHash("r"));
  // Brings the wrapped sum back to the signed type before comparing it with the record's hash.
  EXPECT_EQ(ValueHash(PrepareEnvironmentInaccessibleFile{"key", "/k", "r"}), static_cast<int32_t>(folded));
  EXPECT_EQ(ValueText(PrepareEnvironmentForwardingProhibited{}), "PrepareEnvironmentForwardingProhibited()");
  EXPECT_EQ(ValueText(PrepareEnvironmentInaccessibleFile{"key", "/k", "r"}), "PrepareEnvironmentInaccessibleFile(fileType=key, path=/k, reason=r)");
  // A list prints in square brackets with a comma and a space between elements, and each element
  // prints as it would alone.
  EXPECT_EQ(ValueText(PrepareEnvironmentError{{PrepareEnvironmentHostKeyVerificationFailed{"h"}, PrepareEnvironmentNoRouteToHost{}}}),
            "PrepareEnvironmentError(failures=[PrepareEnvironmentHostKeyVerificationFailed(host=h), PrepareEnvironmentNoRouteToHost()])");
  // A nested family value prints as its member, without the family's name.
  EXPECT_EQ(ValueText(PrepareEnvironmentSshExecutableError{"/ssh", SshExecutableGenericProblem{}}),
            "PrepareEnvironmentSshExecutableError(path=/ssh, problem=SshExecutableGenericProblem(message=null))");
}

// ---- prepare-environment answers ----

TEST(PrepareEnvironmentResponse, WritesBothAnswersAndMasksTheToken) {
  // The token is wrapped in SecretText, whose printed form is what this test is about.
  const auto success = PrepareEnvironmentSuccessFuncs::PrepareEnvironmentSuccess([](auto& b) {
    b.set(&PrepareEnvironmentSuccess::listenOn, "127.0.0.1:4242")
        .set(&PrepareEnvironmentSuccess::authToken, SecretText{"s3cr3t-token"})
        .set(&PrepareEnvironmentSuccess::hostOs, HostOs::Linux);
  });
  // JSON carries the token in clear. Masking belongs to the printed form only, so this text must
  // not be used for logging.
  EXPECT_EQ(api().encode(PrepareEnvironmentResponse(success)),
            R"({"listenOn":"127.0.0.1:4242","authToken":"s3cr3t-token","hostOs":"Linux","type":"success"})");
  const std::string text = quill::records::ValueText(PrepareEnvironmentResponse(success));
  // The mask is four asterisks, although the token has twelve characters, so the length does not
  // show either.
  EXPECT_EQ(text, "PrepareEnvironmentSuccess(listenOn=127.0.0.1:4242, authToken=****, hostOs=Linux)");
  // RecordText is another way to print the record, so it is checked as well. Searching for the
  // first part of the token also finds a partly masked one.
  EXPECT_EQ(quill::records::RecordText(success).find("s3cr3t"), std::string::npos);

  // The inner braces are the empty list of failures, which is written as [].
  const PrepareEnvironmentResponse error = PrepareEnvironmentError{{}};
  EXPECT_EQ(api().encode(error), R"({"failures":[],"type":"error"})");
  // The failure in the list has its own tag, code, before the list closes and the answer's type
  // follows.
  EXPECT_EQ(api().encode(PrepareEnvironmentResponse(PrepareEnvironmentError{{PrepareEnvironmentConnectionRefused{}}})),
            R"({"failures":[{"code":"connection_refused"}],"type":"error"})");
}

TEST(PrepareEnvironmentResponse, ReadingKeepsKnownFailuresBesideUnknownOnes) {
  // The second of the three codes is unknown. It must not spoil its neighbours or the answer as a
  // whole.
  const auto answer = read<PrepareEnvironmentResponse>(
      R"({"type":"error","failures":[{"code":"no_route_to_host"},{"code":"added_later","x":1},{"keyPath":"/k","code":"too_wide_permissions"}]})");
  // The catch-all keeps its place, so the list still has three elements in the order of the text.
  // The extra x is not kept.
  EXPECT_EQ(answer, PrepareEnvironmentResponse(PrepareEnvironmentError{
                        {PrepareEnvironmentNoRouteToHost{}, PrepareEnvironmentFailureUnknown{}, PrepareEnvironmentTooWidePermissions{"/k"}}}));
  // Reading is lenient but writing is not: the single unknown element stops the whole answer.
  EXPECT_EQ(failureOf([&] { api().encode(answer); }), "PrepareEnvironmentFailure.Unknown should not be sent over API");
  // A bare code in quotes is no failure object, even when the code itself is known.
  for (const char* element : {"null", R"("no_route_to_host")", "[]"}) {
    // The message is exactly the family's own and has no path, unlike the missing isRunning in the
    // backend list.
    EXPECT_EQ(readFailure<PrepareEnvironmentResponse>(std::string(R"({"type":"error","failures":[)") + element + "]}"),
              "PrepareEnvironmentFailure can be deserialized only from a JSON object")
        << element;
  }
  // An error answer without its list is refused; the list may be empty but not absent.
  EXPECT_EQ(readFailure<PrepareEnvironmentResponse>(R"({"type":"error"})"),
            "Field 'failures' is required for type with serial name 'error', but it was missing");
  EXPECT_EQ(readFailure<PrepareEnvironmentResponse>(R"({"type":"success","listenOn":"l","authToken":"t"})"),
            "Field 'hostOs' is required for type with serial name 'success', but it was missing");
  // An operating system outside the known names becomes the open value, and the answer still reads
  // as a success.
  EXPECT_EQ(read<PrepareEnvironmentResponse>(R"({"type":"success","listenOn":"l","authToken":"t","hostOs":"BeOS"})"),
            PrepareEnvironmentResponse(PrepareEnvironmentSuccess{"l", SecretText{"t"}, HostOs::unknown_default_open_api}));
  EXPECT_EQ(read<PrepareEnvironmentRequest>(R"({"connectionHandle":"h","extra":"x"})"), PrepareEnvironmentRequest{"h"});
  // rfind with position 0 matches only at the very start, so this is a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(readFailure<PrepareEnvironmentRequest>(R"({"connectionHandle":null})").rfind("Expected a string", 0), 0u);
  // Missing and null give different messages: the null above is a value of the wrong kind, this
  // one a field that is not there.
  EXPECT_EQ(readFailure<PrepareEnvironmentRequest>("{}"),
            "Field 'connectionHandle' is required for type with serial name "
            "'com.velmora.app.daemon.endpoints.remDev.shared.model.PrepareEnvironmentRequest', but it was missing");
}

}  // namespace
