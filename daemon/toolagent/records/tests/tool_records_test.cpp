// The REST bodies of the tool agent: JSON texts written byte for byte, read back into records, and the
// failures of reading.
#include "daemon/toolagent/records/tool_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
using namespace app::daemon::toolagent::records;
using quill::records::ValueHash;
using quill::records::ValueText;

const shared::Json& api() { return shared::JsonFuncs::apiJson(); }

template <class T>
std::string FailureOf(std::string_view text) {
  try {
    api().decode<T>(text);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

TEST(ToolRecordsEnums, ReadExactWireStringsAndEverythingElseAsTheCatchAll) {
  struct Case {
    const char* text;
    HostOs expected;
  };
  for (const Case& c : {Case{R"("Linux")", HostOs::Linux}, Case{R"("Mac")", HostOs::Mac}, Case{R"("Windows")", HostOs::Windows},
                        Case{R"("linux")", HostOs::unknown_default_open_api}, Case{R"("Solaris")", HostOs::unknown_default_open_api},
                        Case{R"("unknown_default_open_api")", HostOs::unknown_default_open_api}}) {
    EXPECT_EQ(api().decode<HostOs>(c.text), c.expected) << c.text;
  }
  EXPECT_EQ(api().encode(HostOs::unknown_default_open_api), R"("unknown_default_open_api")");
  EXPECT_THROW(api().decode<HostOs>("1"), shared::JsonDecodingException);
  EXPECT_EQ(api().decode<Image::Type>(R"("svg")"), Image::Type::unknown_default_open_api);
  EXPECT_EQ(api().decode<LaunchToolRequest>(R"({"channelId":"c","runAs":"runAsAdministrator"})").runAs,
            RunAsMode::unknown_default_open_api);
  EXPECT_EQ(api().decode<LaunchToolRequest>(R"({"channelId":"c","runAs":"RunAsAdministrator"})").runAs,
            RunAsMode::RunAsAdministrator);
}

TEST(ToolRecordsStatus, KeysInAnyOrderExtraKeysSkippedRequiredKeysEnforced) {
  const StatusResponse plain{StatusResponse::Status::ok, HostOs::Linux};
  EXPECT_EQ(api().decode<StatusResponse>(R"({"status":"ok","os":"Linux"})"), plain);
  EXPECT_EQ(api().decode<StatusResponse>(R"({"extra":[1],"os":"Linux","status":"ok"})"), plain);
  EXPECT_THAT(FailureOf<StatusResponse>(R"({"status":"ok"})"), testing::HasSubstr("'os'"));
  EXPECT_THAT(FailureOf<StatusResponse>(R"({"status":"ok","os":null})"), testing::HasSubstr("os"));
  EXPECT_EQ(api().encode(plain), R"({"status":"ok","os":"Linux"})");
}

TEST(ToolRecordsListing, OptionalNamesAreNullAndEveryKeyIsWrittenInOrder) {
  const auto tools = api().decode<InstalledToolsResponse>(
      R"({"tools":[{"isRunning":true,"buildNumber":"241.1","toolId":"IU","channelId":"ch"}]})");
  ASSERT_EQ(tools.tools.size(), 1u);
  EXPECT_EQ(tools.tools[0], (ToolInfo{"ch", "IU", "241.1", true, std::nullopt, std::nullopt}));
  EXPECT_EQ(api().encode(tools.tools[0]),
            R"({"channelId":"ch","toolId":"IU","buildNumber":"241.1","isRunning":true,"toolName":null,"versionName":null})");
  EXPECT_EQ(api().decode<InstalledToolsResponse>(R"({"tools":[]})").tools.size(), 0u);

  EXPECT_THAT(FailureOf<ToolInfo>(R"({"channelId":"c","toolId":"t","buildNumber":"b"})"), testing::HasSubstr("isRunning"));
  const auto several = FailureOf<ToolInfo>(R"({"channelId":"c"})");
  EXPECT_THAT(several, testing::HasSubstr("toolId"));
  EXPECT_THAT(several, testing::HasSubstr("isRunning"));
  EXPECT_THAT(FailureOf<InstalledToolsResponse>(R"({"tools":[{"toolId":"t","buildNumber":"b","isRunning":false}]})"),
              testing::HasSubstr("channelId"));
}

TEST(ToolRecordsImages, RequestsAndAnswers) {
  EXPECT_EQ(api().encode(ToolRequestFuncs::ImagesRequest([](auto& b) { b.ids = std::vector<std::string>{}; })), R"({"ids":[]})");
  EXPECT_EQ(api().encode(ToolRequestFuncs::UpdateSettingsRequest([](auto&) {})), R"({"submitExceptionsAutomatically":null})");
  EXPECT_EQ(api().decode<UpdateSettingsRequest>("{}"), UpdateSettingsRequest{});
  EXPECT_EQ(api().decode<UpdateSettingsRequest>(R"({"submitExceptionsAutomatically":null})"), UpdateSettingsRequest{});
  const Image image{"ab", "PHN2Zy8+", Image::Type::PNG};
  EXPECT_EQ(api().encode(image), R"({"id":"ab","data":"PHN2Zy8+","type":"PNG"})");
  EXPECT_EQ(api().decode<ImagesResponse>(R"({"images":[]})").images.size(), 0u);
  EXPECT_THROW(api().decode<ImagesResponse>(R"({"images":[{"id":"a","type":"SVG"}]})"), shared::JsonDecodingException);
  EXPECT_THROW(api().decode<ImagesResponse>("{}"), shared::JsonDecodingException);
}

TEST(ToolRecordsBuilders, AnUnsetRequiredPropertyIsNamedTheFirstInDeclaredOrder) {
  struct Case {
    std::function<void()> build;
    const char* named;
  };
  const std::vector<Case> cases = {
      {[] { ToolRequestFuncs::ImagesRequest([](auto&) {}); }, "'ids'"},
      {[] { ToolRequestFuncs::LaunchToolRequest([](auto& b) { b.toolId = "t"; }); }, "'channelId'"},
      {[] { ToolRequestFuncs::StartToolInstallRequest([](auto&) {}); }, "'toolId'"},
      {[] { ToolRequestFuncs::StartToolInstallFromArchiveRequest([](auto& b) { b.toolId = "t"; }); }, "'archivePath'"},
      {[] { ToolRequestFuncs::StartToolUpdateRequest([](auto& b) { b.channelId = "c"; }); }, "'buildNumber'"},
      {[] { ToolRequestFuncs::StartToolUpdateRequest([](auto&) {}); }, "'channelId'"},
      {[] { ToolRequestFuncs::StopToolRequest([](auto& b) { b.force = true; }); }, "'channelId'"},
      {[] { ToolRequestFuncs::DeleteTemporaryToolArchiveRequest([](auto&) {}); }, "'archivePath'"},
  };
  for (const auto& c : cases) {
    try {
      c.build();
      ADD_FAILURE() << "built without " << c.named;
    } catch (const UninitializedPropertyException& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(c.named));
    }
  }
}

TEST(ToolRecordsRequests, WrittenWithEveryKeyInDeclaredOrder) {
  EXPECT_EQ(api().encode(ToolRequestFuncs::LaunchToolRequest([](auto& b) { b.channelId = "c"; })),
            R"({"channelId":"c","toolId":null,"projectPath":null,"launchArguments":null,"runAs":null})");
  EXPECT_EQ(api().encode(ToolRequestFuncs::StartToolUpdateRequest([](auto& b) {
              b.channelId = "c";
              b.buildNumber = "";
            })),
            R"({"channelId":"c","buildNumber":""})");
  EXPECT_EQ(api().encode(ToolRequestFuncs::StopToolRequest([](auto& b) { b.channelId = "c"; })),
            R"({"channelId":"c","force":null,"timeoutSeconds":null})");
  EXPECT_EQ(api().encode(ToolRequestFuncs::StopToolRequest([](auto& b) {
              b.channelId = "c";
              b.force = true;
              b.timeoutSeconds = 30;
            })),
            R"({"channelId":"c","force":true,"timeoutSeconds":30})");
  EXPECT_THROW(api().decode<LaunchToolRequest>(R"({"toolId":"t"})"), shared::JsonDecodingException);
  EXPECT_EQ(api().decode<DeleteTemporaryToolArchiveResponse>(R"({"deleted":false})").deleted, false);
  EXPECT_THAT(FailureOf<DeleteTemporaryToolArchiveResponse>("{}"), testing::HasSubstr("deleted"));
}

// One table for the three "type"-tagged answer families: what reads as which member, and what fails.
TEST(ToolRecordsAnswers, TagSelectsTheMemberAnythingElseIsTheCatchAll) {
  EXPECT_EQ(api().decode<LaunchToolResponse>(R"({"type":"success","buildNumber":"b","extra":1})"),
            LaunchToolResponse(LaunchToolSuccess{"b"}));
  EXPECT_EQ(api().decode<LaunchToolResponse>(R"({"message":"m","type":"error"})"),
            LaunchToolResponse(LaunchToolError{"m", std::nullopt, std::nullopt}));
  EXPECT_EQ(api().decode<StartToolOperationResponse>(R"({"channelId":"c","type":"success"})"),
            StartToolOperationResponse(StartToolOperationSuccess{"c"}));
  EXPECT_EQ(api().decode<StopToolResponse>(R"({"type":"success","extra":1})"), StopToolResponse(StopToolSuccess{}));
  for (const char* text : {R"({"buildNumber":"b"})", R"({"type":null})", R"({"type":"Success"})", R"({"type":"ERROR"})",
                           R"({"type":"unknown_api_sealed_value"})", R"({"type":1})", R"({"type":true})", "{}",
                           R"({"type":{}})", R"({"type":["success"]})"}) {
    EXPECT_TRUE(std::holds_alternative<LaunchToolResponseUnknown>(api().decode<LaunchToolResponse>(text))) << text;
    EXPECT_TRUE(std::holds_alternative<StartToolOperationResponseUnknown>(api().decode<StartToolOperationResponse>(text))) << text;
    EXPECT_TRUE(std::holds_alternative<StopToolResponseUnknown>(api().decode<StopToolResponse>(text))) << text;
  }
  // A selected member with a required key missing fails rather than falling back.
  EXPECT_THAT(FailureOf<LaunchToolResponse>(R"({"type":"success"})"), testing::HasSubstr("buildNumber"));
  EXPECT_THAT(FailureOf<LaunchToolResponse>(R"({"type":"error"})"), testing::HasSubstr("message"));
  EXPECT_THAT(FailureOf<StartToolOperationResponse>(R"({"type":"success","channelId":null})"), testing::HasSubstr("channelId"));
  EXPECT_THAT(FailureOf<StopToolResponse>(R"({"type":"error"})"), testing::HasSubstr("message"));
  for (const char* text : {"[]", R"("success")", "null"}) {
    EXPECT_EQ(FailureOf<LaunchToolResponse>(text), "LaunchToolResponse can be deserialized only from a JSON object") << text;
    EXPECT_EQ(FailureOf<StartToolOperationResponse>(text), "StartToolOperationResponse can be deserialized only from a JSON object");
    EXPECT_EQ(FailureOf<StopToolResponse>(text), "StopToolResponse can be deserialized only from a JSON object");
  }
}

TEST(ToolRecordsAnswers, TheCatchAllsAreNeverWritten) {
  struct Case {
    std::function<std::string()> write;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[] { return api().encode(LaunchToolResponse(LaunchToolResponseUnknown{})); }, "LaunchToolResponse.Unknown should not be sent over API"},
      {[] { return api().encode(StartToolOperationResponse(StartToolOperationResponseUnknown{})); },
       "StartToolOperationResponse.Unknown should not be sent over API"},
      {[] { return api().encode(StopToolResponse(StopToolResponseUnknown{})); }, "StopToolResponse.Unknown should not be sent over API"},
      {[] { return api().encode(ToolErrorCause(ToolErrorCauseUnknown{})); }, "ToolErrorCause.Unknown should not be sent over API"},
      // A member that holds the cause catch-all fails while its cause is written.
      {[] { return api().encode(LaunchToolResponse(LaunchToolError{"m", std::nullopt, ToolErrorCause(ToolErrorCauseUnknown{})})); },
       "ToolErrorCause.Unknown should not be sent over API"},
  };
  for (const auto& c : cases) {
    try {
      const std::string written = c.write();
      ADD_FAILURE() << "wrote " << written;
    } catch (const quill::util::IllegalArgumentException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ToolRecordsAnswers, WrittenWithTheTagAfterTheMembersKeys) {
  struct Case {
    std::string written;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {api().encode(LaunchToolResponse(LaunchToolSuccess{"b"})), R"({"buildNumber":"b","type":"success"})"},
      {api().encode(LaunchToolResponse(LaunchToolError{"m", std::nullopt, std::nullopt})),
       R"({"message":"m","stacktrace":null,"cause":null,"type":"error"})"},
      {api().encode(StartToolOperationResponse(StartToolOperationSuccess{"c"})), R"({"channelId":"c","type":"success"})"},
      {api().encode(StopToolResponse(StopToolSuccess{})), R"({"type":"success"})"},
      {api().encode(StopToolResponse(StopToolError{"m", "at x", ToolErrorCause(ToolErrorCancelled{})})),
       R"({"message":"m","stacktrace":"at x","cause":{"code":"cancelled"},"type":"error"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
  const StopToolResponse error(StopToolError{"m", "at x", ToolErrorCause(ToolErrorToolNotFound{"c"})});
  EXPECT_EQ(api().decode<StopToolResponse>(api().encode(error)), error);
  EXPECT_EQ(ValueHash(StopToolSuccess{}), ValueHash(StopToolSuccess{}));
}

TEST(ToolRecordsCauses, EveryCauseRoundTripsWithItsCodeLast) {
  const std::vector<ToolErrorCause> causes = {
      ToolErrorNotEnoughDiskSpace{5000000000, 0, std::nullopt},
      ToolErrorDownloadFailed{"https://x/y", "timeout"},
      ToolErrorVerificationFailed{},
      ToolErrorNoInstallationDirectory{},
      ToolErrorCannotWriteFiles{"/p"},
      ToolErrorCannotRemoveFiles{"/q"},
      ToolErrorExtractionFailed{},
      ToolErrorTemporaryDirectoryFailed{std::nullopt},
      ToolErrorBuildNotFound{"IU", "1", std::nullopt},
      ToolErrorToolNotFound{"c"},
      ToolErrorChannelBusy{"busy"},
      ToolErrorManagedByHostProvisioning{},
      ToolErrorCancelled{},
      ToolErrorLaunchTimeout{},
      ToolErrorProcessExited{},
      ToolErrorProcessFailed{std::nullopt},
      ToolErrorStopTimeout{},
      ToolErrorUnclassified{"why"},
  };
  for (const auto& cause : causes) {
    const std::string text = api().encode(cause);
    EXPECT_EQ(api().decode<ToolErrorCause>(text), cause) << text;
    const auto tree = shared::JsonTree::parse(text);
    EXPECT_EQ(std::prev(tree.end()).key(), "code") << text;
  }
  EXPECT_EQ(api().encode(ToolErrorCause(ToolErrorStopTimeout{})), R"({"code":"stop_timeout"})");
  EXPECT_EQ(api().encode(ToolErrorCause(ToolErrorCannotWriteFiles{"/p"})), R"({"path":"/p","code":"cannot_write_files"})");
  EXPECT_EQ(api().encode(ToolErrorCause(ToolErrorProcessFailed{})), R"({"reason":null,"code":"process_failed"})");
}

TEST(ToolRecordsCauses, ReadByExactCodeAnywhereInTheObject) {
  EXPECT_EQ(api().decode<ToolErrorCause>(R"({"code":"cancelled","x":1})"), ToolErrorCause(ToolErrorCancelled{}));
  for (const char* text : {R"({"code":"tool_not_found","channelId":"c"})", R"({"channelId":"c","code":"tool_not_found"})",
                           R"({"a":1,"code":"tool_not_found","channelId":"c"})"}) {
    EXPECT_EQ(api().decode<ToolErrorCause>(text), ToolErrorCause(ToolErrorToolNotFound{"c"})) << text;
  }
  for (const char* text : {"{}", R"({"code":null})", R"({"code":3})", R"({"code":false})", R"({"code":"Cancelled"})",
                           R"({"code":{}})", R"({"code":["cancelled"]})",
                           R"({"code":" cancelled"})", R"({"code":"cancelled "})", R"({"type":"cancelled"})"}) {
    EXPECT_TRUE(std::holds_alternative<ToolErrorCauseUnknown>(api().decode<ToolErrorCause>(text))) << text;
  }
  EXPECT_THROW(api().decode<ToolErrorCause>(R"({"code":"tool_not_found"})"), shared::JsonDecodingException);
  EXPECT_THROW(api().decode<ToolErrorCause>(R"({"code":"tool_not_found","channelId":null})"), shared::JsonDecodingException);
  EXPECT_THROW(api().decode<ToolErrorCause>(R"({"code":"not_enough_disk_space","requiredBytes":"1","availableBytes":0})"),
               shared::JsonDecodingException);
  const auto disk = std::get<ToolErrorNotEnoughDiskSpace>(
      api().decode<ToolErrorCause>(R"({"code":"not_enough_disk_space","requiredBytes":5000000000,"availableBytes":0})"));
  EXPECT_EQ(disk.requiredBytes, 5000000000LL);
  EXPECT_EQ(disk.path, std::nullopt);
  EXPECT_EQ(std::get<ToolErrorDownloadFailed>(api().decode<ToolErrorCause>(R"({"code":"download_failed","url":"u"})")).reason,
            std::nullopt);
  for (const char* text : {"[]", R"("cancelled")", "5"}) {
    EXPECT_EQ(FailureOf<ToolErrorCause>(text), "ToolErrorCause can be deserialized only from a JSON object") << text;
  }
  // An error answer whose cause is refused fails as a whole; an unknown code inside it does not.
  EXPECT_THROW(api().decode<LaunchToolResponse>(R"({"type":"error","message":"m","cause":[]})"), std::exception);
  EXPECT_EQ(api().decode<StartToolOperationResponse>(R"({"type":"error","message":"m","cause":{"code":"new"}})"),
            StartToolOperationResponse(StartToolOperationError{"m", std::nullopt, ToolErrorCause(ToolErrorCauseUnknown{})}));
}

TEST(ToolRecordsText, TextFormsAndHashes) {
  EXPECT_EQ(ValueText(ToolInfo{"c", "t", "b", false, std::nullopt, "2024.1"}),
            "ToolInfo(channelId=c, toolId=t, buildNumber=b, isRunning=false, toolName=null, versionName=2024.1)");
  EXPECT_EQ(ValueText(ToolErrorCancelled{}), "ToolErrorCancelled()");
  EXPECT_EQ(ValueHash(ToolErrorCancelled{}), ValueHash(ToolErrorCancelled{}));
  EXPECT_EQ(ValueText(LaunchToolRequest{"c", std::nullopt, std::nullopt, std::vector<std::string>{"serverMode", "x"},
                                        RunAsMode::RunAsUser}),
            "LaunchToolRequest(channelId=c, toolId=null, projectPath=null, launchArguments=[serverMode, x], runAs=RunAsUser)");
  // 31 * hash("c") + 1231 for (channelId="c", force=true, timeoutSeconds=null) then * 31 + 0.
  EXPECT_EQ(ValueHash(StopToolRequest{"c", true, std::nullopt}), (int32_t)((31u * 'c' + 1231u) * 31u));
}

}  // namespace
