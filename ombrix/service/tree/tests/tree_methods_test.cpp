// The path methods of the `ombrix` program over loopback TCP with a gRPC C++ client, in trees made
// in a temporary directory: listings and their errors, canonical paths, the same-file test, file
// stores, creating, deleting (never through a link) and moving entries, across file systems too.

#include <sys/mount.h>

#include <set>

#include "file_calls.h"

namespace {

using namespace testing_support;
using ombrix_grpc::DirectoryListing;

// GoogleTest builds a new fixture object for each test, so no test sees the entries another one
// made. Members are initialized in the order of their declaration: stub_ asks agent_ for its port,
// so agent_ has to stay above it. Destruction runs the other way round.
class TreeMethods : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

// Reads one listing stream to its end and returns the messages as they came, so callers can check
// the number of messages as well as their content. The policy is a plain number that is cast to
// the enum; 0 is the default.
std::vector<DirectoryListing> List(OmbrixGrpc::Stub& stub, const std::string& path, bool attributes, int policy = 0) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::ListDirectoryRequest request;
  request.mutable_path()->set_path(path);
  request.set_symlink_policy(static_cast<ombrix_grpc::SymlinkPolicy>(policy));
  // Both calls stream the same message type, so one reader variable serves either of them.
  auto reader = attributes ? stub.ListDirectoryWithAttrs(&context, request) : stub.ListDirectory(&context, request);
  std::vector<DirectoryListing> messages;
  DirectoryListing message;
  while (reader->Read(&message)) messages.push_back(message);
  // This holds for listings that fail too: the failure travels as a message and the call itself
  // still ends with OK. Finish comes after Read has returned false, when the stream has been
  // drained.
  EXPECT_TRUE(reader->Finish().ok());
  return messages;
}

TEST_F(TreeMethods, Listings) {
  WriteFile(dir_ / "file", "12345");
  ::mkdir((dir_ / "sub").c_str(), 0755);
  ::symlink("file", (dir_ / "link").c_str());
  ::symlink("nowhere", (dir_ / "dangling").c_str());
  // The explicit length counts "bad" and the one byte 0xff, which cannot occur in valid UTF-8.
  WriteFile(dir_ / std::string("bad\xff", 4), "");
  // A set, because a directory has no fixed order and the names may be spread over several
  // messages.
  std::set<std::string> names;
  for (const auto& message : List(*stub_, dir_.path(), false))
    for (const auto& name : message.names()) names.insert(name);
  // A name that is not UTF-8 is left out.
  EXPECT_EQ(names, (std::set<std::string>{"file", "sub", "link", "dangling"}));

  // Each policy number with the complete result expected for it. Under 0 a link is reported as a
  // link. Under 2 it takes the type of its target, so "link" becomes Regular, and "dangling",
  // which has no target, is missing from the list.
  struct Case {
    int policy;
    std::map<std::string, int> types;
  } cases[] = {
      {0, {{"file", ombrix_grpc::Regular}, {"sub", ombrix_grpc::Directory}, {"link", ombrix_grpc::Symlink}, {"dangling", ombrix_grpc::Symlink}}},
      {2, {{"file", ombrix_grpc::Regular}, {"sub", ombrix_grpc::Directory}, {"link", ombrix_grpc::Regular}}},
  };
  for (const auto& c : cases) {
    std::map<std::string, int> types;
    for (const auto& message : List(*stub_, dir_.path(), true, c.policy))
      for (const auto& entry : message.entries()) types[entry.name()] = entry.info().type();
    // Comparing whole maps also catches entries that should not be there, such as the name that is
    // not UTF-8 or, under policy 2, the dangling link.
    EXPECT_EQ(types, c.types) << c.policy;
  }
  ::mkdir((dir_ / "empty").c_str(), 0755);
  // An empty directory sends no message at all, only the OK status that List checks.
  EXPECT_TRUE(List(*stub_, dir_ / "empty", false).empty());

  // Each failing path gives one message that repeats the path. A missing path and a path that is a
  // file have an outcome of their own with a fixed text. The name of 300 characters exceeds the
  // 255 that Linux file systems commonly allow; that error has no outcome, so the system's words
  // are added to the text.
  struct ErrorCase {
    std::string path;
    DirectoryListing::OutcomeCase outcome;
    std::string text;
  } errors[] = {
      {dir_ / "missing", DirectoryListing::kCase5, "Failed to read directory"},
      {dir_ / "file", DirectoryListing::kCase7, "Failed to read directory"},
      {dir_ / std::string(300, 'n'), DirectoryListing::OUTCOME_NOT_SET,
       "Failed to read directory: File name too long (os error 36)"},
  };
  for (const auto& e : errors) {
    auto messages = List(*stub_, e.path, false);
    // Fatal, because the checks below index the first message.
    ASSERT_EQ(messages.size(), 1u) << e.path;
    EXPECT_EQ(messages[0].outcome_case(), e.outcome);
    EXPECT_EQ(messages[0].text(), e.text);
    EXPECT_EQ(messages[0].path().path(), e.path);
  }
}

TEST_F(TreeMethods, CanonicalPathsSameFilesAndStores) {
  WriteFile(dir_ / "file", "x");
  ::link((dir_ / "file").c_str(), (dir_ / "hard").c_str());
  ::symlink("file", (dir_ / "soft").c_str());
  WriteFile(dir_ / "other", "y");
  ::symlink("loop-b", (dir_ / "loop-a").c_str());
  ::symlink("loop-a", (dir_ / "loop-b").c_str());
  // The temporary directory may itself lie below a link, so expected canonical paths are built
  // from its resolved form and not from dir_.
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(dir_.path().c_str(), resolved), nullptr);

  // The inner lambda is called on the spot, which lets the request be filled in and passed as one
  // argument.
  auto canonical = [&](const std::string& path) {
    return Call(&OmbrixGrpc::Stub::Canonicalize, *stub_, [&] {
      ombrix_grpc::Path request;
      request.set_path(path);
      return request;
    }());
  };
  // Both steps are needed to get here: the "." is dropped and the link "soft" is replaced by its
  // target "file".
  EXPECT_EQ(canonical(dir_ / "./soft").canonicalpath().path(), std::string(resolved) + "/file");
  EXPECT_TRUE(canonical(dir_ / "missing").has_pathdoesnotexist());
  EXPECT_TRUE(canonical("").has_pathdoesnotexist());
  // Two links that point at each other get the same outcome as a path that goes on below a regular
  // file.
  EXPECT_TRUE(canonical(dir_ / "loop-a").has_partisnotdirectory());
  EXPECT_TRUE(canonical(dir_ / "file/x").has_partisnotdirectory());
  // A canonical path that is not UTF-8 travels with U+FFFD in place of each invalid sequence.
  WriteFile(dir_ / std::string("bad\xff", 4), "");
  ::symlink(std::string("bad\xff", 4).c_str(), (dir_ / "to-bad").c_str());
  EXPECT_EQ(canonical(dir_ / "to-bad").canonicalpath().path(), std::string(resolved) + "/bad\xef\xbf\xbd");

  auto same = [&](const std::string& a, const std::string& b) {
    ombrix_grpc::SameFileRequest request;
    request.mutable_path1()->set_path(a);
    request.mutable_path2()->set_path(b);
    return Call(&OmbrixGrpc::Stub::SameFile, *stub_, request);
  };
  // A hard link is the same file under a second name, and a symbolic link is followed before the
  // comparison. "other" differs although it lies in the same directory.
  EXPECT_TRUE(same(dir_ / "file", dir_ / "hard").aresame());
  EXPECT_TRUE(same(dir_ / "soft", dir_ / "file").aresame());
  EXPECT_FALSE(same(dir_ / "file", dir_ / "other").aresame());
  // A false aresame() could also mean that another outcome was set, so the presence of the field
  // is checked once by itself.
  EXPECT_TRUE(same(dir_ / "file", dir_ / "file").has_aresame());
  EXPECT_EQ(same(dir_ / "file", dir_ / "missing").pathdoesnotexist().path(), dir_ / "file");
  EXPECT_TRUE(same(dir_ / "loop-a", dir_ / "file").has_partisnotdirectory());

  auto store = [&](const std::string& path) {
    ombrix_grpc::FileStoreRequest request;
    request.mutable_path()->set_path(path);
    return Call(&OmbrixGrpc::Stub::FileStoreInfo, *stub_, request);
  };
  // The response is a temporary, so success() has to be copied; a reference to it would dangle
  // after this statement.
  auto space = store(dir_ / "file").success();
  // The numbers depend on the machine, so only relations that hold on any file system in use are
  // checked.
  EXPECT_GT(space.total_space(), 0u);
  EXPECT_LE(space.available_space(), space.total_space());
  EXPECT_TRUE(store(dir_ / "missing").has_doesnotexist());
  EXPECT_EQ(store(dir_ / "file/x").other(), "Not a directory (os error 20)");
  // The length of 3 keeps the NUL byte inside the path; without it the string would end after "a".
  EXPECT_EQ(store(std::string("a\0b", 3)).other(), "Invalid argument (os error 22)");

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::SameFileResponse answer;
  // The stub is called directly because the status is what is being checked. Both paths are unset,
  // and the message names the first.
  auto status = stub_->SameFile(&context, {}, &answer);
  EXPECT_EQ(status.error_message(), "Required argument: path1");
}

// One call whose result, refusals included, comes back inside the response for the test to
// inspect.
ombrix_grpc::DeleteResponse Delete(OmbrixGrpc::Stub& stub, const std::string& path, bool recursive) {
  ombrix_grpc::DeleteRequest request;
  request.mutable_path()->set_path(path);
  request.set_recursive(recursive);
  return Call(&OmbrixGrpc::Stub::Delete, stub, request);
}

TEST_F(TreeMethods, CreatingAndDeleting) {
  auto make_dir = [&](const std::string& path) {
    ombrix_grpc::CreateDirectoryRequest request;
    request.mutable_dir_path()->set_path(path);
    return Call(&OmbrixGrpc::Stub::CreateDirectory, *stub_, request);
  };
  EXPECT_TRUE(make_dir(dir_ / "tree").has_successful());
  EXPECT_TRUE(make_dir(dir_ / "tree").has_diralreadyexists());
  // Only the last component is created: "none" does not exist, so "none/deeper" is refused for its
  // parent.
  EXPECT_TRUE(make_dir(dir_ / "none/deeper").has_parentnotfound());
  auto link = [&](const std::string& target, const std::string& at) {
    ombrix_grpc::CreateSymbolicLinkRequest request;
    request.mutable_target()->set_path(target);
    request.mutable_link()->set_path(at);
    return Call(&OmbrixGrpc::Stub::CreateSymbolicLink, *stub_, request);
  };
  // The tree: a file, a nested directory, a link to a directory outside and a link to a file outside.
  ::mkdir((dir_ / "tree/nested").c_str(), 0755);
  WriteFile(dir_ / "tree/nested/file", "inner");
  ::mkdir((dir_ / "outside").c_str(), 0755);
  WriteFile(dir_ / "outside/kept", "kept");
  EXPECT_TRUE(link(dir_ / "outside", dir_ / "tree/to-dir").has_success());
  EXPECT_TRUE(link(dir_ / "outside/kept", dir_ / "tree/nested/to-file").has_success());
  // The target "x" does not matter in these two refusals; they depend on the place where the link
  // would go.
  EXPECT_TRUE(link("x", dir_ / "tree/to-dir").has_erroralreadyexists());
  EXPECT_TRUE(link("x", dir_ / "none/link").has_errordoesnotexist());

  // Refused without `recursive`, and the tree must survive the refusal since the steps below use
  // it again.
  EXPECT_TRUE(Delete(*stub_, dir_ / "tree", false).has_dirnotempty());
  // A link to a directory is removed as a link, also with `recursive`.
  EXPECT_TRUE(Delete(*stub_, dir_ / "tree/to-dir", true).has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "outside/kept"), "kept");
  // The link is put back so that the recursive delete meets both kinds at once: a link to a
  // directory here and a link to a file in "nested".
  EXPECT_TRUE(link(dir_ / "outside", dir_ / "tree/to-dir").has_success());
  EXPECT_TRUE(Delete(*stub_, dir_ / "tree", true).has_successful());
  EXPECT_NE(::access((dir_ / "tree").c_str(), F_OK), 0);
  EXPECT_EQ(ReadWhole(dir_ / "outside/kept"), "kept");

  EXPECT_TRUE(Delete(*stub_, dir_ / "missing", false).has_doesnotexist());
  // "kept" is a regular file, so nothing can lie below it and the system answers with error 20
  // instead of "not found".
  EXPECT_EQ(Delete(*stub_, dir_ / "outside/kept/x", false).other(), "Not a directory (os error 20)");
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  EXPECT_TRUE(Delete(*stub_, dir_ / "pipe", false).has_successful());
  // "outside" can go without `recursive` only after its last file is gone, so these two deletes
  // depend on their order.
  EXPECT_TRUE(Delete(*stub_, dir_ / "outside/kept", false).has_successful());
  EXPECT_TRUE(Delete(*stub_, dir_ / "outside", false).has_successful());
}

// A directory swapped for a link to another tree while a recursive delete runs is removed as a link:
// the other tree stays whole however the race falls.
TEST_F(TreeMethods, ARecursiveDeleteNeverFollowsALinkSwappedIn) {
  ::mkdir((dir_ / "victim").c_str(), 0755);
  for (int i = 0; i < 50; ++i) WriteFile(dir_ / ("victim/" + std::to_string(i)), "v");
  // How the two sides interleave is up to the scheduler, so the race is run 20 times, each time in
  // a new tree with 50 directories to swap.
  for (int round = 0; round < 20; ++round) {
    std::string tree = dir_ / ("tree" + std::to_string(round));
    ::mkdir(tree.c_str(), 0755);
    for (int i = 0; i < 50; ++i) {
      std::string sub = tree + "/d" + std::to_string(i);
      ::mkdir(sub.c_str(), 0755);
      WriteFile(sub + "/f", "f");
    }
    // Replaces each directory by a link to "victim" while the agent is deleting the same tree. The
    // thread uses `tree` by reference, so it must be joined before the round ends.
    std::thread swapper([&] {
      for (int i = 0; i < 50; ++i) {
        std::string sub = tree + "/d" + std::to_string(i);
        std::error_code racing_delete;  // the agent removes entries under our feet
        // The overload with an error code does not report file system errors by throwing; an
        // exception that left the thread would end the whole test program.
        std::filesystem::remove_all(sub, racing_delete);
        ::symlink((dir_ / "victim").c_str(), sub.c_str());
      }
    });
    auto answer = Delete(*stub_, tree, true);
    swapper.join();
    std::error_code ignored;
    // The delete may fail when links appear behind it, and either answer is accepted. What is left
    // is removed here; remove_all deletes a link itself and not its target, so this cleanup cannot
    // touch "victim".
    if (!answer.has_successful()) std::filesystem::remove_all(tree, ignored);
  }
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadWhole(dir_ / ("victim/" + std::to_string(i))), "v") << i;
}

// The policy picks one of three request fields: 0 replaces everything, 1 spares directories, 2
// replaces nothing. With any other number none is set, which the agent refuses as a missing
// argument.
ombrix_grpc::MoveResponse Move(OmbrixGrpc::Stub& stub, const std::string& from, const std::string& to, int policy) {
  ombrix_grpc::MoveRequest request;
  request.mutable_source()->set_path(from);
  request.mutable_target()->set_path(to);
  if (policy == 0) request.mutable_replaceeverything();
  if (policy == 1) request.mutable_donotreplacedirectories();
  if (policy == 2) request.mutable_donotreplace();
  return Call(&OmbrixGrpc::Stub::MoveEntry, stub, request);
}

TEST_F(TreeMethods, MovingEntries) {
  WriteFile(dir_ / "a", "a");
  WriteFile(dir_ / "b", "b");
  ::mkdir((dir_ / "d").c_str(), 0755);
  ::mkdir((dir_ / "e").c_str(), 0755);
  // The first two refusals leave "a" in place, so the third move can still use it. Policy 1
  // protects the directory "d" but lets the file "b" be replaced.
  EXPECT_TRUE(Move(*stub_, dir_ / "a", dir_ / "b", 2).has_targetexists());
  EXPECT_TRUE(Move(*stub_, dir_ / "a", dir_ / "d", 1).has_targetexists());
  EXPECT_TRUE(Move(*stub_, dir_ / "a", dir_ / "b", 1).has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "b"), "a");
  // "d" takes the place of the empty directory "e", so from here on "d" is gone and "e" is the
  // moved one.
  EXPECT_TRUE(Move(*stub_, dir_ / "d", dir_ / "e", 0).has_successful());
  // A directory onto a directory that is not empty: the removal is refused and both stay.
  ::mkdir((dir_ / "full").c_str(), 0755);
  WriteFile(dir_ / "full/inside", "i");
  EXPECT_EQ(Move(*stub_, dir_ / "e", dir_ / "full", 0).other(), "Directory not empty (os error 39)");
  EXPECT_EQ(ReadWhole(dir_ / "full/inside"), "i");
  EXPECT_EQ(::access((dir_ / "e").c_str(), F_OK), 0);
  EXPECT_TRUE(Move(*stub_, dir_ / "missing", dir_ / "x", 0).has_doesnotexit());
  // A missing source leaves the target in place.
  EXPECT_TRUE(Move(*stub_, dir_ / "missing", dir_ / "e", 0).has_doesnotexit());
  EXPECT_EQ(::access((dir_ / "e").c_str(), F_OK), 0);

  // Source and target are set but no policy, which Move cannot express for the values 0 to 2.
  ombrix_grpc::MoveRequest incomplete;
  incomplete.mutable_source()->set_path(dir_ / "b");
  incomplete.mutable_target()->set_path(dir_ / "c");
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::MoveResponse answer;
  EXPECT_EQ(stub_->MoveEntry(&context, incomplete, &answer).error_message(), "Required argument: replace_existing");

  // Mounting needs root. Without it the test ends here as passed, since the checks above have
  // already run.
  if (::geteuid() != 0) return;
  std::string mount_point = dir_ / "other-fs";
  ::mkdir(mount_point.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=1m"), 0);
  // rename(2) does not cross file systems; the system's answer is passed on.
  auto crossing = Move(*stub_, dir_ / "b", mount_point + "/b", 0);
  ::umount2(mount_point.c_str(), MNT_DETACH);
  // A new tmpfs is a file system of its own, so the move crosses a border even when the temporary
  // directory lies on a tmpfs too.
  EXPECT_EQ(crossing.other(), "Invalid cross-device link (os error 18)");
}

}  // namespace
