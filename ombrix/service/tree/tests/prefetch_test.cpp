// PrefetchDirectories of the `ombrix` program over loopback TCP with a gRPC C++ client, in trees made
// in a temporary directory: breadth-first order, attributes, failures as messages, batches by
// encoded size, requested paths taken once, case sensitivity by file system.

#include <sys/mount.h>
#include <sys/stat.h>

#include <map>

#include "file_calls.h"

namespace {

using namespace testing_support;
using ombrix_grpc::WalkDirectoryEvent;

class Prefetch : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

struct Prefetched {
  std::vector<WalkDirectoryEvent> events;
  grpc::Status status;

  // The directory of each message in order, an error marked with "!".
  std::vector<std::string> Directories(const std::string& prefix) const {
    std::vector<std::string> directories;
    for (const auto& event : events) {
      std::string path = event.has_batch() ? event.batch().directory().path() : "!" + event.error().path().path();
      auto at = path.find(prefix);
      directories.push_back(at == std::string::npos ? path : path.erase(at, prefix.size()));
    }
    return directories;
  }
  std::map<std::string, ombrix_grpc::WalkDirectoryEntry> EntriesOf(const std::string& directory) const {
    std::map<std::string, ombrix_grpc::WalkDirectoryEntry> entries;
    for (const auto& event : events)
      if (event.has_batch() && event.batch().directory().path() == directory)
        for (const auto& entry : event.batch().entries()) entries[entry.name()] = entry;
    return entries;
  }
};

// Without a deadline: the call ends with the walk, however long that takes on a loaded machine.
Prefetched Fetch(OmbrixGrpc::Stub& stub, const std::vector<std::string>& roots) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  ombrix_grpc::PrefetchDirectoriesRequest request;
  for (const auto& root : roots) request.add_roots()->set_path(root);
  auto reader = stub.PrefetchDirectories(&context, request);
  Prefetched fetched;
  WalkDirectoryEvent event;
  while (reader->Read(&event)) fetched.events.push_back(event);
  fetched.status = reader->Finish();
  return fetched;
}

TEST_F(Prefetch, BreadthFirstWithAttributes) {
  std::string root = dir_ / "r";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/a").c_str(), 0755);
  ::mkdir((root + "/a/deep").c_str(), 0755);
  ::mkdir((root + "/empty").c_str(), 0700);
  WriteFile(root + "/a/file", "12345");
  ::symlink("a", (root + "/to-a").c_str());
  ::symlink("nowhere", (root + "/dangling").c_str());
  WriteFile(root + std::string("/bad\xff", 5), "");

  // The root asked twice (once with a trailing separator, once with an inner ".") is read once.
  auto fetched = Fetch(*stub_, {root + "/", root, dir_.path() + "/./r"});
  ASSERT_TRUE(fetched.status.ok()) << fetched.status.error_message();
  auto directories = fetched.Directories(root);
  ASSERT_EQ(directories.size(), 4u);
  // Level by level; the link to a directory is not descended into.
  EXPECT_TRUE(directories[0] == "" || directories[0] == "/");
  std::multiset<std::string> second_level(directories.begin() + 1, directories.begin() + 3);
  EXPECT_EQ(second_level, (std::multiset<std::string>{"/a", "/empty"}));
  EXPECT_EQ(directories[3], "/a/deep");

  auto top = fetched.EntriesOf(fetched.events[0].batch().directory().path());
  ASSERT_EQ(top.size(), 5u);
  EXPECT_EQ(top.at("to-a").metadata().kind(), ombrix_grpc::Symlink);
  EXPECT_EQ(top.at("to-a").metadata().link().path(), "a");
  EXPECT_FALSE(top.at("to-a").metadata().has_value8());
  EXPECT_EQ(top.at("dangling").metadata().link().path(), "nowhere");
  // A name that is not UTF-8 arrives with a replacement character.
  EXPECT_EQ(top.count("bad\xEF\xBF\xBD"), 1u);
  const auto& empty = top.at("empty").metadata();
  struct stat info {};
  ASSERT_EQ(::lstat((root + "/empty").c_str(), &info), 0);
  EXPECT_EQ(empty.kind(), ombrix_grpc::Directory);
  EXPECT_FALSE(empty.has_value8());
  EXPECT_EQ(empty.value9(), info.st_dev);
  EXPECT_EQ(empty.value10(), info.st_ino);
  EXPECT_EQ(empty.posixpermissions().mask(), info.st_mode);
  ASSERT_TRUE(empty.has_value12());
  EXPECT_EQ(empty.value12(), ombrix_grpc::Sensitive);

  auto in_a = fetched.EntriesOf(root + "/a");
  ASSERT_EQ(in_a.size(), 2u);
  EXPECT_EQ(in_a.at("file").metadata().kind(), ombrix_grpc::Regular);
  EXPECT_EQ(in_a.at("file").metadata().value8(), 5u);
  EXPECT_FALSE(in_a.at("file").metadata().has_value12());
  // An empty directory is one batch without entries.
  EXPECT_TRUE(fetched.EntriesOf(root + "/empty").empty());
}

TEST_F(Prefetch, FailuresAreMessagesAndTheWalkGoesOn) {
  ::mkdir((dir_ / "ok").c_str(), 0755);
  WriteFile(dir_ / "file", "");
  auto fetched = Fetch(*stub_, {dir_ / "missing", dir_ / "file", dir_ / "ok"});
  ASSERT_TRUE(fetched.status.ok());
  // Sorted by path: file, missing, ok.
  EXPECT_EQ(fetched.Directories(dir_.path()), (std::vector<std::string>{"!/file", "!/missing", "/ok"}));
  EXPECT_EQ(fetched.events[0].error().other(), "Not a directory (os error 20)");
  EXPECT_TRUE(fetched.events[1].error().has_case2());  // not found

  // Nothing asked, nothing sent.
  auto nothing = Fetch(*stub_, {});
  EXPECT_TRUE(nothing.status.ok());
  EXPECT_TRUE(nothing.events.empty());
}

TEST_F(Prefetch, ADirectoryBelowAnotherRequestedOneIsReadTwice) {
  ::mkdir((dir_ / "sub").c_str(), 0755);
  WriteFile(dir_ / "sub/x", "");
  auto fetched = Fetch(*stub_, {dir_ / "sub", dir_.path()});
  ASSERT_TRUE(fetched.status.ok());
  EXPECT_EQ(fetched.Directories(dir_.path()), (std::vector<std::string>{"", "/sub", "/sub"}));
}

// Like every path text the agent answers, invalid UTF-8 is replaced by U+FFFD.
TEST_F(Prefetch, ADirectoryPathThatIsNotUtf8ArrivesWithReplacementCharacters) {
  // Found below a requested directory: a client cannot send such a path as text.
  std::string odd = dir_ / std::string("odd\xfe", 4);
  ::mkdir(odd.c_str(), 0755);
  WriteFile(odd + "/inside", "");
  auto fetched = Fetch(*stub_, {dir_.path()});
  ASSERT_EQ(fetched.events.size(), 2u);
  EXPECT_EQ(fetched.events[0].batch().entries(0).name(), "odd\xEF\xBF\xBD");
  EXPECT_EQ(fetched.events[1].batch().directory().path(), dir_ / "odd\xEF\xBF\xBD");
  ASSERT_EQ(fetched.events[1].batch().entries_size(), 1);
  EXPECT_EQ(fetched.events[1].batch().entries(0).name(), "inside");
}

TEST_F(Prefetch, BatchesAreBoundedByTheirEncodedSize) {
  // Links with long targets make large entries, so a few hundred exceed one batch.
  std::string root = dir_ / "links";
  ::mkdir(root.c_str(), 0755);
  const std::string target(4000, 't');
  constexpr int kLinks = 1000;
  for (int i = 0; i < kLinks; ++i) ::symlink(target.c_str(), (root + "/" + std::string(200, 'n') + std::to_string(i)).c_str());
  auto fetched = Fetch(*stub_, {root});
  ASSERT_TRUE(fetched.status.ok());
  ASSERT_EQ(fetched.events.size(), 2u);
  std::size_t first_size = 0, count = 0;
  for (const auto& event : fetched.events) {
    EXPECT_EQ(event.batch().directory().path(), root);
    count += event.batch().entries_size();
  }
  for (const auto& entry : fetched.events[0].batch().entries()) {
    EXPECT_EQ(entry.metadata().link().path(), target);
    auto length = entry.ByteSizeLong();
    first_size += length + (length < 128 ? 1 : length < 16384 ? 2 : 3) + 1;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(kLinks));
  // The first batch is over the threshold by its last entry only.
  EXPECT_GT(first_size, 3670015u);
  auto last = fetched.events[0].batch().entries(fetched.events[0].batch().entries_size() - 1).ByteSizeLong();
  EXPECT_LE(first_size - last - 3, 3670015u);
}

TEST_F(Prefetch, CaseSensitivityByFileSystem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  std::string root = dir_ / "r";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/ram").c_str(), 0755);
  ::mkdir((root + "/plain").c_str(), 0755);
  ASSERT_EQ(::mount("ramfs", (root + "/ram").c_str(), "ramfs", 0, nullptr), 0);
  ::mkdir((root + "/ram/inner").c_str(), 0755);
  auto fetched = Fetch(*stub_, {root});
  ::umount2((root + "/ram").c_str(), MNT_DETACH);
  ASSERT_TRUE(fetched.status.ok());
  // ext4 or tmpfs is case-sensitive; ramfs is of a type the agent does not classify.
  auto top = fetched.EntriesOf(root);
  EXPECT_EQ(top.at("plain").metadata().value12(), ombrix_grpc::Sensitive);
  EXPECT_FALSE(top.at("ram").metadata().has_value12());
  EXPECT_FALSE(fetched.EntriesOf(root + "/ram").at("inner").metadata().has_value12());
}

TEST_F(Prefetch, AClientThatGoesAwayLeavesTheAgentServing) {
  std::string root = dir_ / "wide";
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < 200; ++d) ::mkdir((root + "/" + std::to_string(d)).c_str(), 0755);
  {
    grpc::ClientContext context;
    ombrix_grpc::PrefetchDirectoriesRequest request;
    request.add_roots()->set_path(root);
    auto reader = stub_->PrefetchDirectories(&context, request);
    WalkDirectoryEvent event;
    ASSERT_TRUE(reader->Read(&event));
    context.TryCancel();
    while (reader->Read(&event)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  EXPECT_EQ(Fetch(*stub_, {root + "/0"}).events.size(), 1u);
}

}  // namespace
