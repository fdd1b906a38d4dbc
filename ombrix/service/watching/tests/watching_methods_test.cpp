// AddWatchRoots, WatchChanges and Unwatch of the `ombrix` program over loopback TCP with a gRPC C++
// client: creates, modifies, renames and deletes below a watched directory, new subdirectories of a
// recursive root, and the end of events after Unwatch.

#include <sys/stat.h>

#include <cstdio>

#include "file_calls.h"

namespace {

using namespace testing_support;

class WatchingMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    Prepare(context_, std::nullopt);
    changes_ = stub_->WatchChanges(&context_, google::protobuf::Empty{});
    changes_->WaitForInitialMetadata();  // the subscription is made
  }
  void TearDown() override {
    context_.TryCancel();
    ombrix_grpc::WatchEvent event;
    while (changes_->Read(&event)) {
    }
    changes_->Finish();
    if (HasFailure()) ADD_FAILURE() << "agent log:\n" << agent_.Log();
  }

  bool Add(const std::string& path, bool recursive) {
    ombrix_grpc::WatchRequest request;
    auto* root = request.add_requests();
    root->mutable_path()->set_path(path);
    root->set_recursive(recursive);
    return Call(&OmbrixGrpc::Stub::AddWatchRoots, *stub_, request).success();
  }
  bool Unwatch(const std::string& path) {
    ombrix_grpc::UnwatchRequest request;
    request.mutable_path()->set_path(path);
    return Call(&OmbrixGrpc::Stub::Unwatch, *stub_, request).success();
  }
  // The next change as "KIND path", waiting for it.
  std::string Next() {
    ombrix_grpc::WatchEvent event;
    if (!changes_->Read(&event)) return "end";
    if (event.has_error()) return "error " + event.error();
    static const char* kinds[] = {"CREATED", "REMOVED", "MODIFIED"};
    return std::string(kinds[event.change().kind()]) + " " + event.change().path().path();
  }

  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<ombrix_grpc::WatchEvent>> changes_;
};

// "/" removes every root and answers true when every removal succeeded, and also when there is none.
TEST_F(WatchingMethods, UnwatchOfTheRootRemovesEveryRoot) {
  {
    ombrix_grpc::LogLevelRequest levels;
    levels.set_file_watcher_log(ombrix_grpc::Trace);
    EXPECT_TRUE(Call(&OmbrixGrpc::Stub::LogLevel, *stub_, levels).IsInitialized());
  }
  EXPECT_TRUE(Unwatch("/"));  // no root yet
  const std::string first = dir_ / "first", second = dir_ / "second";
  ::mkdir(first.c_str(), 0755);
  ::mkdir(second.c_str(), 0755);
  ASSERT_TRUE(Add(first, true));
  ASSERT_TRUE(Add(second, false));
  EXPECT_TRUE(Unwatch("/"));
  EXPECT_FALSE(Unwatch(first));  // gone from the table
  EXPECT_TRUE(Unwatch("/"));
  // Nothing below the former roots is reported any more; a new root is.
  ::mkdir((first + "/quiet").c_str(), 0755);
  const std::string third = dir_ / "third";
  ::mkdir(third.c_str(), 0755);
  ASSERT_TRUE(Add(third, false));
  ::mkdir((third + "/heard").c_str(), 0755);
  EXPECT_EQ(Next(), "CREATED " + third + "/heard");
  // The watcher's operations in their spans, with their results.
  for (const std::string& line : {std::string("ombrix::-file_watcher::unwatch_root{path=\"/\"}: return=true"),
                                  "ombrix::-file_watcher::unwatch_root{path=\"" + first + "\"}: return=false",
                                  std::string("ombrix::-file_watcher::add_roots: return=1")})
    EXPECT_TRUE(agent_.process().AwaitLog(line)) << line;
}

TEST_F(WatchingMethods, ChangesBelowARecursiveRoot) {
  ::mkdir((dir_ / "w").c_str(), 0755);
  ASSERT_TRUE(Add(dir_ / "w", true));
  std::string w = dir_ / "w";
  WriteFile(w + "/f", "1");  // a create, and a modify for the write
  EXPECT_EQ(Next(), "CREATED " + w + "/f");
  EXPECT_EQ(Next(), "MODIFIED " + w + "/f");
  { std::FILE* file = std::fopen((w + "/f").c_str(), "a"); std::fputs("more", file); std::fclose(file); }
  EXPECT_EQ(Next(), "MODIFIED " + w + "/f");
  ASSERT_EQ(::rename((w + "/f").c_str(), (w + "/g").c_str()), 0);
  EXPECT_EQ(Next(), "REMOVED " + w + "/f");
  EXPECT_EQ(Next(), "CREATED " + w + "/g");
  ASSERT_EQ(::unlink((w + "/g").c_str()), 0);
  EXPECT_EQ(Next(), "REMOVED " + w + "/g");
  // A new subdirectory is watched as well.
  ASSERT_EQ(::mkdir((w + "/sub").c_str(), 0755), 0);
  EXPECT_EQ(Next(), "CREATED " + w + "/sub");
  // Opening and reading make no events: the next one is the chmod.
  WriteFile(w + "/sub/inner", "1");
  EXPECT_EQ(Next(), "CREATED " + w + "/sub/inner");
  EXPECT_EQ(Next(), "MODIFIED " + w + "/sub/inner");
  ReadWhole(w + "/sub/inner");
  ::chmod((w + "/sub/inner").c_str(), 0600);
  EXPECT_EQ(Next(), "MODIFIED " + w + "/sub/inner");
}

TEST_F(WatchingMethods, UnwatchEndsTheEventsOfItsRoot) {
  std::string first = dir_ / "first", second = dir_ / "second";
  ::mkdir(first.c_str(), 0755);
  ::mkdir(second.c_str(), 0755);
  ASSERT_TRUE(Add(first, false));
  ASSERT_TRUE(Add(second, false));
  ::mkdir((first + "/x").c_str(), 0755);
  EXPECT_EQ(Next(), "CREATED " + first + "/x");
  EXPECT_TRUE(Unwatch(first));
  EXPECT_FALSE(Unwatch(first));
  EXPECT_FALSE(Unwatch(dir_ / "never"));
  // The change below the removed root would come first, as both roots share one kernel queue.
  ::mkdir((first + "/y").c_str(), 0755);
  ::mkdir((second + "/z").c_str(), 0755);
  EXPECT_EQ(Next(), "CREATED " + second + "/z");
  // Non-recursive: a change inside a subdirectory is not reported.
  ::mkdir((second + "/z/deeper").c_str(), 0755);
  ::rmdir((second + "/z/deeper").c_str());
  ::rmdir((second + "/z").c_str());
  EXPECT_EQ(Next(), "REMOVED " + second + "/z");
  // All roots: "first" is still remembered and fails again, so not every removal succeeds.
  EXPECT_FALSE(Unwatch("/"));
  EXPECT_TRUE(Unwatch("/"));

  ombrix_grpc::UnwatchRequest no_path;
  EXPECT_FALSE(Call(&OmbrixGrpc::Stub::Unwatch, *stub_, no_path).success());
  EXPECT_TRUE(Add(dir_ / "missing", false));  // a refused root is left out, not an error of the call
}

// Like every path text the agent answers, invalid UTF-8 is replaced by U+FFFD.
TEST_F(WatchingMethods, ANameThatIsNotUtf8ArrivesWithReplacementCharacters) {
  ASSERT_TRUE(Add(dir_.path(), false));
  ::mkdir((dir_ / std::string("odd\xff", 4)).c_str(), 0755);
  ::mkdir((dir_ / "plain").c_str(), 0755);
  EXPECT_EQ(Next(), "CREATED " + dir_ / "odd\xef\xbf\xbd");
  EXPECT_EQ(Next(), "CREATED " + dir_ / "plain");
}

TEST_F(WatchingMethods, AClientThatGoesAwayWhileNothingChangesEndsItsPump) {
  grpc::ClientContext level_context;
  Prepare(level_context, std::nullopt);
  ombrix_grpc::LogLevelRequest levels;
  levels.set_global(ombrix_grpc::Trace);
  levels.set_grpc_log(ombrix_grpc::Trace);
  levels.set_file_watcher_log(ombrix_grpc::Trace);
  ombrix_grpc::Nothing nothing;
  ASSERT_TRUE(stub_->LogLevel(&level_context, levels, &nothing).ok());
  {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto changes = stub_->WatchChanges(&context, google::protobuf::Empty{});
    changes->WaitForInitialMetadata();
    context.TryCancel();
    ombrix_grpc::WatchEvent event;
    EXPECT_FALSE(changes->Read(&event));
    changes->Finish();
  }
  // No change happens: the pump notices the client's going by itself.
  EXPECT_TRUE(agent_.process().AwaitLog(":file_watcher: Subscriber gone")) << agent_.Log();
}

}  // namespace
