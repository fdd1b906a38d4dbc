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
  EXPECT_EQ(error.errno_number(), 13);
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

}  // namespace
