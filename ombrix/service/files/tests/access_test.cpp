// Run as the unprivileged test user: a file the agent may not read is refused as permission denied
// by every path that opens or inspects it.

#include "file_calls.h"

namespace {

using namespace testing_support;

TEST(Access, PermissionDeniedForAnUnprivilegedAgent) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  AgentOnPort agent{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  auto stub = StubTo(agent.port());
  TempDir dir;
  std::string file = dir / "secret";
  WriteFile(file, "secret");
  ::chmod(file.c_str(), 0);
  ::mkdir((dir / "closed").c_str(), 0);

  EXPECT_TRUE(Open(*stub, ReadOnly(file)).error_type().errorpermissiondenied());
  auto error = StatPath(*stub, dir / "closed/x").error().error();
  EXPECT_EQ(error.errno_value(), 13);
  EXPECT_EQ(error.kind(), 2);

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::StreamingReadRequest request;
  request.mutable_path()->set_path(file);
  auto reader = stub->StreamingRead(&context, request);
  ombrix_grpc::StreamingReadResponse answer;
  ASSERT_TRUE(reader->Read(&answer));
  EXPECT_TRUE(answer.has_errorpermissiondenied());
  EXPECT_FALSE(reader->Read(&answer));
  EXPECT_TRUE(reader->Finish().ok());
  ::chmod((dir / "closed").c_str(), 0755);
}

// Removing a name needs write and search on its directory; read is not asked for.
TEST(Access, DeleteInADirectoryWithoutReadPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root passes every permission check";
  AgentOnPort agent{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  auto stub = StubTo(agent.port());
  TempDir dir;
  std::string box = dir / "box";
  ::mkdir(box.c_str(), 0755);
  WriteFile(box + "/file", "x");
  ::mkdir((box + "/sub").c_str(), 0755);
  WriteFile(box + "/sub/inner", "y");
  ::symlink("file", (box + "/link").c_str());
  ::chmod(box.c_str(), 0300);
  auto remove = [&](const std::string& name, bool recursive) {
    ombrix_grpc::DeleteRequest request;
    request.mutable_path()->set_path(box + "/" + name);
    request.set_recursive(recursive);
    return Call(&OmbrixGrpc::Stub::Delete, *stub, request);
  };
  EXPECT_TRUE(remove("file", false).has_successful());
  EXPECT_TRUE(remove("link", false).has_successful());
  EXPECT_TRUE(remove("sub", true).has_successful());
  EXPECT_TRUE(remove("missing", false).has_doesnotexist());
  ::chmod(box.c_str(), 0700);
  EXPECT_NE(::access((box + "/file").c_str(), F_OK), 0);
  EXPECT_NE(::access((box + "/sub").c_str(), F_OK), 0);
  // Without write permission the removal itself is refused.
  WriteFile(box + "/kept", "k");
  ::chmod(box.c_str(), 0500);
  EXPECT_TRUE(remove("kept", false).has_permissiondenied());
  ::chmod(box.c_str(), 0755);
  EXPECT_EQ(ReadWhole(box + "/kept"), "k");
}

}  // namespace
