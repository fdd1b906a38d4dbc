// A blocking task of a path method that fails (here: the failing-tasks agent, whose every such task
// throws) is answered as the I/O failure "background task failed" inside the method's own response,
// not as a failed call; the agent serves on.

#include <iostream>

#include "file_calls.h"

namespace {

using namespace testing_support;

constexpr const char* kFailed = "background task failed";

class FailedTasks : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << agent_.Log();
  }
  AgentOnPort agent_{FAILING_TASKS_AGENT, {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

TEST_F(FailedTasks, EachPathMethodAnswersOtherWithTheTaskFailure) {
  WriteFile(dir_ / "file", "content");
  {
    ombrix_grpc::Path request;
    request.set_path(dir_ / "file");
    auto response = Call(&OmbrixGrpc::Stub::Canonicalize, *stub_, request);
    EXPECT_EQ(response.other(), kFailed) << response.DebugString();
  }
  {
    ombrix_grpc::DeleteRequest request;
    request.mutable_path()->set_path(dir_ / "file");
    auto response = Call(&OmbrixGrpc::Stub::Delete, *stub_, request);
    EXPECT_EQ(response.other(), kFailed) << response.DebugString();
  }
  {
    ombrix_grpc::CreateDirectoryRequest request;
    request.mutable_dir_path()->set_path(dir_ / "made");
    auto response = Call(&OmbrixGrpc::Stub::CreateDirectory, *stub_, request);
    EXPECT_EQ(response.other(), kFailed) << response.DebugString();
  }
  {
    ombrix_grpc::CopyRequest request;
    request.mutable_source()->set_path(dir_ / "file");
    request.mutable_target()->set_path(dir_ / "copy");
    auto response = Call(&OmbrixGrpc::Stub::Copy, *stub_, request);
    EXPECT_EQ(response.other(), kFailed) << response.DebugString();
  }
  {
    ombrix_grpc::FileStoreRequest request;
    request.mutable_path()->set_path(dir_.path());
    auto response = Call(&OmbrixGrpc::Stub::FileStoreInfo, *stub_, request);
    EXPECT_EQ(response.other(), kFailed) << response.DebugString();
  }
  {
    ombrix_grpc::CreateTemporaryEntryRequest request;
    request.mutable_parent_directory()->set_path(dir_.path());
    request.set_prefix("t");
    auto response = Call(&OmbrixGrpc::Stub::CreateTemporaryEntry, *stub_, request);
    EXPECT_EQ(response.errorother().error(), kFailed) << response.DebugString();
    EXPECT_EQ(response.errorother().path().path(), dir_.path());
  }
  // Nothing was done, and the agent still serves calls that need no blocking task.
  EXPECT_EQ(ReadWhole(dir_ / "file"), "content");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "made"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "copy"));
  ombrix_grpc::StatRequest stat;
  stat.mutable_fileaspath()->mutable_path()->set_path(dir_ / "file");
  EXPECT_EQ(Call(&OmbrixGrpc::Stub::Stat, *stub_, stat).fileinfo().size(), 7u);
}

}  // namespace
