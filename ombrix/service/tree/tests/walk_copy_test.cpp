// WalkDirectory, Copy, ChangeAttributes, temporary entries and the path answers of the `ombrix`
// program over loopback TCP with a gRPC C++ client, in trees made in a temporary directory.

#include <grpcpp/create_channel_posix.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <set>

#include "file_calls.h"

namespace {

using namespace testing_support;
using ombrix_grpc::WalkDirectoryEntry;
using ombrix_grpc::WalkDirectoryEvent;

// Every test gets its own agent and directory. The stub is made from the agent's port, so the
// order of these members matters.
class WalkAndCopy : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

// One walk's stream in flat form. Entries keep the order in which they arrived, across batches,
// which is what the order tests compare. Error events are kept apart, and the number of batches is
// kept because the flat list no longer shows it.
struct Walked {
  std::vector<std::pair<std::string, WalkDirectoryEntry>> entries;  // directory "/" name
  std::vector<ombrix_grpc::WalkDirectoryError> errors;
  std::size_t batches = 0;
  grpc::Status status;

  // Cuts the prefix so that expectations can be written relative to the tree. With the prefix
  // "/w/t", the entry "/w/t/a/x" becomes "/a/x" and the root itself becomes "". Paths that do not
  // start with the prefix stay whole, so a stray one shows up in a comparison.
  std::vector<std::string> Paths(const std::string& prefix) const {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : entries) paths.push_back(path.substr(0, prefix.size()) == prefix ? path.substr(prefix.size()) : path);
    return paths;
  }
  // Finds an entry by its full path. The reference points into `entries`, so the Walked object
  // must outlive it.
  const WalkDirectoryEntry& At(const std::string& path) const {
    for (const auto& [walked, entry] : entries)
      if (walked == path) return entry;
    ADD_FAILURE() << "not walked: " << path;
    // A path that was not walked is recorded as a failure, but the caller still gets a valid,
    // empty entry and its later checks can run without a crash.
    static WalkDirectoryEntry none;
    return none;
  }
};

// Options that let every kind of entry through at any depth; tests then narrow what they need.
// Traversal 0 is depth first and 1 breadth first; order 1 is ascending by name. Plain integers
// allow values the agent does not support, which the refusal test needs. Metadata and hashes stay
// off.
ombrix_grpc::WalkDirectoryOptions Everything(int traversal = 0, int order = 1) {
  ombrix_grpc::WalkDirectoryOptions options;
  options.set_traversal_order(static_cast<ombrix_grpc::TraversalOrder>(traversal));
  options.set_entry_order(static_cast<ombrix_grpc::EntryOrder>(order));
  options.set_yield_regular_files(true);
  options.set_yield_symlinks(true);
  options.set_yield_directories(true);
  options.set_yield_other_file_types(true);
  // -1 sets no limit, while 0 gives the root alone and 1 adds its direct children.
  options.set_max_depth(-1);
  return options;
}

// Without a deadline: the call ends with the walk, however long a large one takes on a loaded machine.
Walked Walk(OmbrixGrpc::Stub& stub, const std::string& root, std::optional<ombrix_grpc::WalkDirectoryOptions> options) {
  grpc::ClientContext context;
  context.set_wait_for_ready(true);
  ombrix_grpc::WalkDirectoryRequest request;
  request.mutable_path()->set_path(root);
  // Leaving the field unset is not the same as sending an empty message: the first is refused as a
  // missing argument, the second is a valid request that yields no types.
  if (options) *request.mutable_options() = *options;
  auto reader = stub.WalkDirectory(&context, request);
  Walked walked;
  WalkDirectoryEvent event;
  while (reader->Read(&event)) {
    if (event.has_error()) {
      walked.errors.push_back(event.error());
      // An error event carries no batch, so it must not be counted as one.
      continue;
    }
    ++walked.batches;
    for (const auto& entry : event.batch().entries()) {
      const auto& directory = event.batch().directory().path();
      // A batch names its directory once and each entry only by its own name, so the full path is
      // put together here. The separator is added only when missing: "/" and "tmp" give "/tmp",
      // not "//tmp".
      walked.entries.emplace_back(directory + (directory.ends_with('/') ? "" : "/") + entry.name(), entry);
    }
  }
  // Finish is called once Read has returned false; the status tells whether the stream ended
  // normally.
  walked.status = reader->Finish();
  return walked;
}

// a/ (x, y), b, .hidden/, B, ab
void MakeOrderTree(const std::string& root) {
  ::mkdir((root + "/a").c_str(), 0755);
  WriteFile(root + "/a/x", "x");
  WriteFile(root + "/a/y", "y");
  WriteFile(root + "/b", "b");
  WriteFile(root + "/B", "B");
  WriteFile(root + "/ab", "ab");
  ::mkdir((root + "/.hidden").c_str(), 0755);
  WriteFile(root + "/.hidden/h", "h");
}

TEST_F(WalkAndCopy, WalkOrdersAndDepths) {
  std::string root = dir_ / "t";
  ::mkdir(root.c_str(), 0755);
  MakeOrderTree(root);
  std::string name = "/t";
  // One combination of traversal, order and depth with the exact sequence it has to give. The
  // first element "" is the root, which is an entry of the walk like the others.
  struct Case {
    int traversal, order;
    std::int64_t depth;
    std::vector<std::string> expected;
  } cases[] = {
      // Depth first, ascending names (bytes: "." < "B" < "a" < "ab" < "b").
      {0, 1, -1, {"", "/.hidden", "/.hidden/h", "/B", "/a", "/a/x", "/a/y", "/ab", "/b"}},
      // Depth first in the listing's order: descending.
      {0, 0, -1, {"", "/b", "/ab", "/a", "/a/y", "/a/x", "/B", "/.hidden", "/.hidden/h"}},
      // Breadth first: level by level, ascending whichever the entry order.
      {1, 0, -1, {"", "/.hidden", "/B", "/a", "/ab", "/b", "/.hidden/h", "/a/x", "/a/y"}},
      {1, 1, -1, {"", "/.hidden", "/B", "/a", "/ab", "/b", "/.hidden/h", "/a/x", "/a/y"}},
      {1, 1, 0, {""}},
      {1, 1, 1, {"", "/.hidden", "/B", "/a", "/ab", "/b"}},
  };
  for (const auto& c : cases) {
    auto options = Everything(c.traversal, c.order);
    options.set_max_depth(c.depth);
    auto walked = Walk(*stub_, root, options);
    // Fatal, so that a failed call shows its own message and not a long list of differing paths.
    ASSERT_TRUE(walked.status.ok()) << walked.status.error_message();
    // Vectors are compared, so the order counts and not only the set of paths. The prefix is the
    // path of the root.
    EXPECT_EQ(walked.Paths(dir_.path() + name), c.expected) << c.traversal << c.order << " depth " << c.depth;
  }
}

TEST_F(WalkAndCopy, WalkFiltersLinksAndLoops) {
  std::string root = dir_ / "t";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/d").c_str(), 0755);
  WriteFile(root + "/d/f", "f");
  ::symlink("..", (root + "/d/up").c_str());  // a loop back to the root
  ::symlink("d", (root + "/to-d").c_str());
  ::mkfifo((root + "/pipe").c_str(), 0644);

  // The link "up" leads back to the root, so a walk that followed links would not end. It is
  // listed and not entered, and the same goes for "to-d".
  auto walked = Walk(*stub_, root, Everything());
  EXPECT_EQ(walked.Paths(root), (std::vector<std::string>{"", "/d", "/d/f", "/d/up", "/pipe", "/to-d"}));
  const auto& up = walked.At(root + "/d/up").metadata();
  EXPECT_EQ(up.kind(), ombrix_grpc::Symlink);
  // The text stored in the link is sent as it is, not the path it resolves to.
  EXPECT_EQ(up.link().path(), "..");
  EXPECT_EQ(walked.At(root + "/pipe").metadata().kind(), ombrix_grpc::Other);
  EXPECT_EQ(walked.At(root + "/d").metadata().kind(), ombrix_grpc::Directory);

  // Filters decide what is sent, not where the walk goes: with directories switched off, "/d/f" is
  // still found below "/d". The root is filtered like any other directory, so it appears only in
  // the case that asks for directories.
  struct Filter {
    bool files, links, dirs, other;
    std::vector<std::string> expected;
  } filters[] = {
      {true, false, false, false, {"/d/f"}},
      {false, true, false, false, {"/d/up", "/to-d"}},
      {false, false, false, true, {"/pipe"}},
      {false, false, true, false, {"", "/d"}},
      {false, false, false, false, {}},
  };
  for (const auto& f : filters) {
    auto options = Everything();
    options.set_yield_regular_files(f.files);
    options.set_yield_symlinks(f.links);
    options.set_yield_directories(f.dirs);
    options.set_yield_other_file_types(f.other);
    EXPECT_EQ(Walk(*stub_, root, options).Paths(root), f.expected) << f.files << f.links << f.dirs << f.other;
  }

  // A root that is a link to a directory is walked as that directory, under the link's path.
  auto through_link = Walk(*stub_, root + "/to-d", Everything());
  EXPECT_EQ(through_link.Paths(root), (std::vector<std::string>{"/to-d", "/to-d/f", "/to-d/up"}));
  // The root is the one place where a link is followed; the same "to-d" was listed as a link when
  // the walk came to it from above.
  EXPECT_EQ(through_link.At(root + "/to-d").metadata().kind(), ombrix_grpc::Directory);
}

// Asks the xxhsum tool for the hash, as an independent reference. The path is put in single quotes
// for the shell, so it must not contain one itself. If the tool is missing, the result is empty
// and the comparison fails instead of passing unnoticed.
std::string Xxhsum(const std::string& path) {
  std::string output;
  // The deleter closes the pipe on return; unique_ptr does not call it when popen returned null.
  std::unique_ptr<FILE, decltype(&::pclose)> pipe(::popen(("xxhsum -H3 '" + path + "' 2>/dev/null").c_str(), "r"), &::pclose);
  char buffer[256];
  while (pipe && std::fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  // The hash follows the last "= " of the output; searching from the end keeps a path containing
  // the same two characters from being taken for it. The 16 characters after it are the 64-bit
  // hash in hexadecimal.
  auto equals = output.rfind("= ");
  return equals == std::string::npos ? output : output.substr(equals + 2, 16);
}

TEST_F(WalkAndCopy, WalkMetadataAndHashesMatchXxhsum) {
  std::string root = dir_ / "t";
  ::mkdir(root.c_str(), 0755);
  WriteFile(root + "/empty", "");
  WriteFile(root + "/small", "hello");
  // The size is 3145745 bytes, an odd number, so the content does not divide evenly into blocks of
  // any even size and the last piece is a short one.
  WriteFile(root + "/large", Pattern(3 * 1024 * 1024 + 17));
  ::chmod((root + "/small").c_str(), 0640);
  auto options = Everything();
  options.set_read_metadata(true);
  options.set_file_contents_hash(true);
  auto walked = Walk(*stub_, root, options);
  for (const char* name : {"empty", "small", "large"}) {
    std::string path = root + "/" + name;
    const auto& metadata = walked.At(path).metadata();
    char hex[17];
    // Padded to 16 digits, because a hash with leading zeros would otherwise come out shorter than
    // the tool's text. The buffer has one more byte for the final NUL.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(metadata.value11()));
    EXPECT_EQ(hex, Xxhsum(path)) << name;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    // The file's own lstat gives the expected values, so the test does not depend on the inode
    // numbers, times or creation mask of the machine.
    EXPECT_EQ(metadata.value8(), static_cast<std::uint64_t>(info.st_size)) << name;
    EXPECT_EQ(metadata.value10(), info.st_ino);
    EXPECT_EQ(metadata.posixpermissions().mask(), info.st_mode);
    EXPECT_EQ(metadata.time2().seconds(), static_cast<std::uint64_t>(info.st_mtim.tv_sec));
    EXPECT_FALSE(metadata.has_time3());  // no creation time from stat
  }
  // The mask is the whole st_mode with the file type in it; 07777 cuts that off, so 0100640
  // becomes 0640.
  EXPECT_EQ(walked.At(root + "/small").metadata().posixpermissions().mask() & 07777, 0640u);
  // A root that is a link to a file is walked as that file: size, identity and hash are all the file's.
  const std::string link = dir_ / "to-large";
  ASSERT_EQ(::symlink((root + "/large").c_str(), link.c_str()), 0);
  auto through_link = Walk(*stub_, link, options);
  ASSERT_EQ(through_link.entries.size(), 1u);
  const auto& linked = through_link.entries[0].second.metadata();
  struct stat target {};
  // stat follows the link where lstat would describe the link itself, whose size is only the
  // length of its text.
  ASSERT_EQ(::stat(link.c_str(), &target), 0);
  EXPECT_EQ(linked.value8(), static_cast<std::uint64_t>(target.st_size));
  EXPECT_EQ(linked.value10(), target.st_ino);
  EXPECT_EQ(linked.posixpermissions().mask(), target.st_mode);
  // The same file reached by two paths must give the same hash, which was checked against xxhsum
  // above.
  EXPECT_EQ(linked.value11(), walked.At(root + "/large").metadata().value11());
  // Without metadata only the kind (and the hash, when asked) travel.
  auto plain = Walk(*stub_, root, Everything());
  // The walk is repeated without the two switches, and the fields must be absent rather than zero.
  EXPECT_FALSE(plain.At(root + "/small").metadata().has_value8());
  EXPECT_FALSE(plain.At(root + "/small").metadata().has_value11());
  EXPECT_FALSE(plain.At(root + "/small").metadata().has_posixpermissions());
}

TEST_F(WalkAndCopy, WalkRefusalsAndRootFailures) {
  WriteFile(dir_ / "file", "f");
  auto missing = Walk(*stub_, dir_ / "missing", Everything());
  // A root that cannot be walked is reported as a single entry with a failure inside, not as an
  // error event and not through the status.
  ASSERT_EQ(missing.entries.size(), 1u);
  EXPECT_EQ(missing.entries[0].second.failure().other(), "provided path does not exist");
  // An empty path gets the same answer as a missing one. at(0) throws when there is no entry, so
  // the test fails cleanly instead of reading past the end.
  EXPECT_EQ(Walk(*stub_, "", Everything()).entries.at(0).second.failure().other(), "provided path does not exist");

  auto through_file = Walk(*stub_, dir_ / "file/below", Everything());
  EXPECT_EQ(through_file.entries.at(0).second.failure().other(), "Not a directory (os error 20)");

  // A root filtered out by its type is one failure.
  auto options = Everything();
  options.set_yield_regular_files(false);
  EXPECT_EQ(Walk(*stub_, dir_ / "file", options).entries.at(0).second.failure().other(), "error getting directory entry");
  // With its type allowed again, the same file is a walk of one entry, namely the root itself.
  EXPECT_EQ(Walk(*stub_, dir_ / "file", Everything()).Paths(dir_.path()), std::vector<std::string>{"/file"});
  // An empty options message: nothing for a directory root.
  EXPECT_TRUE(Walk(*stub_, dir_.path(), ombrix_grpc::WalkDirectoryOptions{}).entries.empty());

  // Values outside the supported ones, with the sentence expected for each. In the second case
  // both numbers are unsupported and the traversal is named, so that one is checked first.
  struct Refusal {
    int traversal, order;
    std::string sentence;
  } refusals[] = {
      {2, 0, "Walk directory request has unsupported manner of traversal"},
      {5, 7, "Walk directory request has unsupported manner of traversal"},
      {0, 3, "Walk directory request has unsupported entry order"},
  };
  for (const auto& r : refusals) {
    auto walked = Walk(*stub_, dir_.path(), Everything(r.traversal, r.order));
    // These refusals come as one error event in a stream that ends with OK and has no entries,
    // unlike a missing options message, which fails the call.
    EXPECT_TRUE(walked.status.ok());
    ASSERT_EQ(walked.errors.size(), 1u);
    EXPECT_EQ(walked.errors[0].other(), r.sentence);
    EXPECT_EQ(walked.errors[0].path().path(), dir_.path());
    EXPECT_TRUE(walked.entries.empty());
  }
  EXPECT_EQ(Walk(*stub_, dir_.path(), std::nullopt).status.error_message(), "Required argument: options");
}

TEST_F(WalkAndCopy, WalkBatchesFollowTheParentDirectory) {
  // Names long enough that one directory's entries exceed one batch.
  std::string root = dir_ / "t";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/big").c_str(), 0755);
  ::mkdir((root + "/small").c_str(), 0755);
  WriteFile(root + "/small/one", "");
  // The names have 251 to 255 bytes, 255 being the usual limit on Linux. The repeated letters
  // alone add up to 4,000,000 bytes over the 16000 files.
  for (int i = 0; i < 16000; ++i) WriteFile(root + "/big/" + std::string(250, 'n') + std::to_string(i), "");
  auto options = Everything(1, 1);
  auto walked = Walk(*stub_, root, options);
  ASSERT_TRUE(walked.status.ok());
  // The four others are the root, "big", "small" and "small/one".
  EXPECT_EQ(walked.entries.size(), 16000u + 4u);
  // root's own batch, root's children, big's (at least two batches), small's
  EXPECT_GE(walked.batches, 5u);
}

// One directory of many files, hashed: its items gather into a single batch that would go out only at
// the walk's end, so nothing but the client's departure can end the walk early. The test watches the
// agent open the files, leaves once it has opened the first, and waits for the walk's end in the log.
TEST_F(WalkAndCopy, AClientThatGoesAwayEndsTheWalk) {
  constexpr int kFiles = 20000;
  std::string root = dir_ / "t";
  ::mkdir(root.c_str(), 0755);
  for (int f = 0; f < kFiles; ++f) WriteFile(root + "/" + std::to_string(f), "x");
  ombrix_grpc::LogLevelRequest levels;
  // The level is raised before the walk begins, because the test later waits for a line in the
  // agent's log.
  levels.set_fs_log(ombrix_grpc::Trace);
  Call(&OmbrixGrpc::Stub::LogLevel, *stub_, levels);
  int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is set after the files were written, so the test's own openings are not counted, and
  // before the walk, so none of the agent's is missed.
  ASSERT_GE(::inotify_add_watch(watch, root.c_str(), IN_OPEN), 0);
  std::size_t opened = 0;
  // Adds the openings seen so far to `opened`. With `wait` it blocks for up to 20 seconds and
  // reads once; without it, it reads until nothing is left and returns at once.
  auto count_opens = [&](bool wait) {
    // The bytes are read as inotify_event structures, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    do {
      pollfd ready{watch, POLLIN, 0};
      if (::poll(&ready, 1, wait ? 20000 : 0) <= 0) return;
      ssize_t n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<inotify_event*>(buffer + at);
        if (event->len > 0) ++opened;  // the directory's own opening has no name
        // Records differ in length: the name follows the header, and `len` counts it with its
        // padding. A header of 16 bytes with a name field of 16 puts the next record 32 bytes
        // further on.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    } while (!wait);
  };
  {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::WalkDirectoryRequest request;
    request.mutable_path()->set_path(root);
    auto options = Everything();
    options.set_file_contents_hash(true);
    *request.mutable_options() = options;
    auto reader = stub_->WalkDirectory(&context, request);
    while (opened == 0) count_opens(true);
    // Sent only after the first file was seen open, so the walk is certainly under way when the
    // client leaves.
    context.TryCancel();
    WalkDirectoryEvent event;
    // Messages that were already on their way are dropped; Read has to return false before the
    // status is fetched.
    while (reader->Read(&event)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The openings are final only when the walk has ended, so the count below has to wait for this
  // line.
  ASSERT_TRUE(agent_.process().AwaitLog("GRPC receiving side closed, cannot send")) << agent_.Log();
  count_opens(false);
  // A walk that had run on to its end would have opened every file to hash it.
  EXPECT_LT(opened, static_cast<std::size_t>(kFiles));
  ::close(watch);
  // The agent serves on.
  EXPECT_EQ(Walk(*stub_, root + "/0", Everything()).entries.size(), 1u);
}

// One copy with all three switches off unless the test names them, so that a call shows only what
// it is about.
ombrix_grpc::CopyResponse CopyCall(OmbrixGrpc::Stub& stub, const std::string& from, const std::string& to,
                                   bool replace = false, bool recursive = false, bool follow = false) {
  ombrix_grpc::CopyRequest request;
  request.mutable_source()->set_path(from);
  request.mutable_target()->set_path(to);
  request.set_replace_existing(replace);
  request.set_copy_directory_content_recursively(recursive);
  request.set_follow_links(follow);
  return Call(&OmbrixGrpc::Stub::Copy, stub, request);
}

// Returns the text of a link, or an empty string when the path is not a link or is missing.
// readlink does not end its result with a NUL, so the length it returned is used.
std::string LinkContent(const std::string& path) {
  char buffer[4096];
  auto n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

TEST_F(WalkAndCopy, CopyingEntries) {
  WriteFile(dir_ / "file", "content");
  ::chmod((dir_ / "file").c_str(), 0751);
  ::mkdir((dir_ / "tree").c_str(), 0755);
  ::mkdir((dir_ / "tree/sub").c_str(), 0755);
  WriteFile(dir_ / "tree/sub/inner", "inner");
  ::symlink("../file-nowhere", (dir_ / "tree/dangling").c_str());
  ::symlink("sub/inner", (dir_ / "tree/relative").c_str());
  // The length 9 covers "tree/bad" and the one byte after it. The same name below "tree2" is one
  // longer, hence 10 further down.
  WriteFile(dir_ / std::string("tree/bad\xff", 9), "bytes");
  ::symlink("file", (dir_ / "link").c_str());

  EXPECT_TRUE(CopyCall(*stub_, dir_ / "file", dir_ / "copy").has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "copy"), "content");
  struct stat info {};
  ::stat((dir_ / "copy").c_str(), &info);
  // 0751 is not a mode that files usually get at creation, so finding it on the copy shows that
  // the mode was carried over.
  EXPECT_EQ(info.st_mode & 07777, 0751u);

  // A whole tree: links recreated as links, names byte for byte.
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "tree", dir_ / "tree2", false, true).has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "tree2/sub/inner"), "inner");
  // The texts of links are copied unchanged: the relative one now leads to the file in the new
  // tree, and the dangling one needs no target to be copied.
  EXPECT_EQ(LinkContent(dir_ / "tree2/dangling"), "../file-nowhere");
  EXPECT_EQ(LinkContent(dir_ / "tree2/relative"), "sub/inner");
  EXPECT_EQ(ReadWhole(dir_ / std::string("tree2/bad\xff", 10)), "bytes");
  // Not recursive: an empty directory.
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "tree", dir_ / "tree3").has_successful());
  // rmdir succeeds only on an empty directory, so this shows that no content was copied.
  EXPECT_EQ(::rmdir((dir_ / "tree3").c_str()), 0);
  // Links: as a link, or what they point to.
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "link", dir_ / "link-copy").has_successful());
  EXPECT_EQ(LinkContent(dir_ / "link-copy"), "file");
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "link", dir_ / "followed", false, false, true).has_successful());
  // An empty text means that "followed" is not a link; the next check shows that it holds the
  // target's content.
  EXPECT_EQ(LinkContent(dir_ / "followed"), "");
  EXPECT_EQ(ReadWhole(dir_ / "followed"), "content");
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "tree/dangling", dir_ / "x", false, false, true).has_sourcedoesnotexist());
  // Following a loop of links ends.
  ::symlink("loop-b", (dir_ / "loop-a").c_str());
  ::symlink("loop-a", (dir_ / "loop-b").c_str());
  // The links point at each other, so the system gives up and its error is passed on instead of
  // the call running forever.
  EXPECT_EQ(CopyCall(*stub_, dir_ / "loop-a", dir_ / "y", false, false, true).other(),
            "Too many levels of symbolic links (os error 40)");

  // Copies that must be refused, each with its outcome. A dangling link at the target counts as
  // existing although it leads nowhere. `replace` does not clear a directory that has content, and
  // it does not permit a copy onto the source or into the source's own subtree.
  struct Refusal {
    std::string from, to;
    bool replace, recursive;
    ombrix_grpc::CopyResponse::ResultCase expected;
  } refusals[] = {
      {dir_ / "missing", dir_ / "t1", false, false, ombrix_grpc::CopyResponse::kSourceDoesNotExist},
      {"", dir_ / "t1", false, false, ombrix_grpc::CopyResponse::kSourceDoesNotExist},
      {dir_ / "file", dir_ / "none/t1", false, false, ombrix_grpc::CopyResponse::kSourceDoesNotExist},
      {dir_ / "file", dir_ / "copy", false, false, ombrix_grpc::CopyResponse::kTargetAlreadyExists},
      {dir_ / "file", dir_ / "tree2/dangling", false, false, ombrix_grpc::CopyResponse::kTargetAlreadyExists},
      {dir_ / "file", dir_ / "tree2", true, false, ombrix_grpc::CopyResponse::kTargetDirNotEmpty},
      // The source itself, or its own subtree, is never a target.
      {dir_ / "file", dir_ / "file", true, false, ombrix_grpc::CopyResponse::kTargetAlreadyExists},
      {dir_ / "tree", dir_ / "tree/sub/again", true, true, ombrix_grpc::CopyResponse::kOther},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(CopyCall(*stub_, r.from, r.to, r.replace, r.recursive).result_case(), r.expected) << r.from << " -> " << r.to;
  // Opening the target for writing before noticing that it is the source would have emptied the
  // file. The next check shows that the refused copy into the subtree created nothing there.
  EXPECT_EQ(ReadWhole(dir_ / "file"), "content");
  EXPECT_EQ(::access((dir_ / "tree/sub/again").c_str(), F_OK), -1);

  // Replacing: a file, and an empty directory even by a file.
  WriteFile(dir_ / "other", "other");
  // "copy" already exists with "content", so the new text shows that it was replaced and not
  // merely accepted.
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "other", dir_ / "copy", true).has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "copy"), "other");
  ::mkdir((dir_ / "empty").c_str(), 0755);
  EXPECT_TRUE(CopyCall(*stub_, dir_ / "other", dir_ / "empty", true).has_successful());
  EXPECT_EQ(ReadWhole(dir_ / "empty"), "other");

  // Neither a FIFO nor a device is copied as a file, and a FIFO does not stall the copy.
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  EXPECT_EQ(CopyCall(*stub_, dir_ / "pipe", dir_ / "p2").other(),
            "the source path is neither a regular file nor a symlink to a regular file");
  // A device gets the same sentence as the FIFO; reading it as a file would have given an empty
  // copy.
  EXPECT_EQ(CopyCall(*stub_, "/dev/null", dir_ / "n2").other(),
            "the source path is neither a regular file nor a symlink to a regular file");
  EXPECT_EQ(CopyCall(*stub_, dir_ / "file", dir_ / std::string("a\0b", 3)).other(), "file name contained an unexpected NUL byte");

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::CopyResponse answer;
  ombrix_grpc::CopyRequest incomplete;
  incomplete.mutable_source()->set_path("x");
  EXPECT_EQ(stub_->Copy(&context, incomplete, &answer).error_message(), "Required argument: target");
}

TEST_F(WalkAndCopy, CopyingAcrossFileSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mount_point = dir_ / "other-fs";
  ::mkdir(mount_point.c_str(), 0755);
  // The size is chosen for both outcomes below: the tree of a little over 5 MiB fits, the file of
  // 20 MiB does not.
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=16m"), 0);
  auto content = Pattern(5 * 1024 * 1024 + 3);
  ::mkdir((dir_ / "tree").c_str(), 0755);
  WriteFile(dir_ / "tree/big", content);
  // The tree goes over the border and comes back, so both directions are covered and the second
  // copy reads what the first one wrote.
  auto there = CopyCall(*stub_, dir_ / "tree", mount_point + "/tree", false, true);
  auto back = CopyCall(*stub_, mount_point + "/tree", dir_ / "back", false, true);
  WriteFile(dir_ / "huge", Pattern(20 * 1024 * 1024));
  auto full = CopyCall(*stub_, dir_ / "huge", mount_point + "/huge");
  // Read before the unmount, because the content of a tmpfs is gone with it. The results are
  // checked afterwards, when nothing is mounted any more.
  std::string copied = ReadWhole(mount_point + "/tree/big");
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_TRUE(there.has_successful());
  EXPECT_TRUE(back.has_successful());
  EXPECT_EQ(Hash(copied), Hash(content));
  EXPECT_EQ(Hash(ReadWhole(dir_ / "back/big")), Hash(content));
  // Running out of space has an outcome of its own and is not passed on as a system message.
  EXPECT_TRUE(full.has_notenoughspace());
}

// Sends only what is given: an empty optional leaves its field unset, which asks for no change of
// that attribute. Times are pairs of seconds and nanoseconds.
ombrix_grpc::ChangeAttributesResponse Change(OmbrixGrpc::Stub& stub, const std::string& path,
                                             std::optional<std::uint32_t> mode,
                                             std::optional<std::pair<std::uint64_t, std::uint32_t>> access,
                                             std::optional<std::pair<std::uint64_t, std::uint32_t>> modification) {
  ombrix_grpc::ChangeAttributesRequest request;
  request.mutable_path()->set_path(path);
  if (mode) {
    request.mutable_posix_permissions()->set_mask(*mode);
    // A foreign owner is sent along with every mode, so that the test can show it is not applied.
    request.mutable_posix_permissions()->set_uid(12345);
  }
  if (access) {
    request.mutable_access_time()->set_seconds(access->first);
    request.mutable_access_time()->set_nanos(access->second);
  }
  if (modification) {
    request.mutable_modification_time()->set_seconds(modification->first);
    request.mutable_modification_time()->set_nanos(modification->second);
  }
  return Call(&OmbrixGrpc::Stub::ChangeAttributes, stub, request);
}

TEST_F(WalkAndCopy, ChangingAttributes) {
  WriteFile(dir_ / "file", "f");
  ::symlink("file", (dir_ / "link").c_str());
  ::symlink("nowhere", (dir_ / "dangling").c_str());
  ::mkfifo((dir_ / "pipe").c_str(), 0644);
  struct stat before {};
  ::stat((dir_ / "file").c_str(), &before);

  // The change goes through the link to the file it points to; the mode includes the set-user-ID
  // bit to show that more than the nine permission bits arrive.
  EXPECT_TRUE(Change(*stub_, dir_ / "link", 04755, std::nullopt, std::nullopt).has_successful());
  struct stat info {};
  ::stat((dir_ / "file").c_str(), &info);
  EXPECT_EQ(info.st_mode & 07777, 04755u);
  EXPECT_EQ(info.st_uid, before.st_uid);  // owner untouched

  // Only the modification time: the access time is written back as it was.
  EXPECT_TRUE(Change(*stub_, dir_ / "file", std::nullopt, std::nullopt, std::pair{10ull, 1'500'000'000u}).has_successful());
  ::stat((dir_ / "file").c_str(), &info);
  // Nanoseconds beyond one second are carried over: 10 s and 1,500,000,000 ns become 11 s and
  // 500,000,000 ns.
  EXPECT_EQ(info.st_mtim.tv_sec, 11);
  EXPECT_EQ(info.st_mtim.tv_nsec, 500'000'000);
  EXPECT_EQ(info.st_atim.tv_sec, before.st_atim.tv_sec);
  EXPECT_TRUE(Change(*stub_, dir_.path(), std::nullopt, std::pair{20ull, 0u}, std::nullopt).has_successful());
  // A named pipe without a writer does not hold the call.
  EXPECT_TRUE(Change(*stub_, dir_ / "pipe", std::nullopt, std::pair{30ull, 0u}, std::nullopt).has_successful());

  // With nothing to change, even a missing path succeeds. Once a mode or a time is given, a path
  // that leads nowhere is reported, as the next two checks show.
  EXPECT_TRUE(Change(*stub_, dir_ / "missing", std::nullopt, std::nullopt, std::nullopt).has_successful());
  EXPECT_TRUE(Change(*stub_, dir_ / "dangling", 0644, std::nullopt, std::nullopt).has_doesnotexist());
  EXPECT_TRUE(Change(*stub_, dir_ / "missing", std::nullopt, std::pair{1ull, 0u}, std::nullopt).has_doesnotexist());
  EXPECT_TRUE(Change(*stub_, dir_ / std::string(300, 'n'), 0644, std::nullopt, std::nullopt).has_nametoolong());
  // The largest time passes the limit check; the file system keeps what it can of it.
  EXPECT_TRUE(Change(*stub_, dir_ / "file", std::nullopt, std::pair{9223372036854775807ull, 999'999'999u}, std::nullopt)
                  .has_successful());
  // The seconds are already the largest signed 64-bit value. With 999,999,999 ns the time still
  // passed; one nanosecond more is a full second, whose carry goes beyond the limit. The message
  // shows both numbers as they were sent.
  auto too_large = Change(*stub_, dir_ / "file", std::nullopt, std::pair{9223372036854775807ull, 1'000'000'000u}, std::nullopt);
  EXPECT_EQ(too_large.other(),
            "Too large timestamp for access time: DurationSince19700101 { seconds: 9223372036854775807, nanos: 1000000000 }");
  // One more than the largest signed 64-bit value, so the seconds alone are too many here.
  auto modification = Change(*stub_, dir_ / "file", std::nullopt, std::nullopt, std::pair{9223372036854775808ull, 0u});
  EXPECT_TRUE(modification.other().starts_with("Too large timestamp for modification time: "));
}

// Asks for a temporary file or directory. Without a parent the field stays unset, and deletion at
// exit is off unless asked for.
ombrix_grpc::CreateTemporaryEntryResponse Temporary(OmbrixGrpc::Stub& stub, std::optional<std::string> parent,
                                                    const std::string& prefix, const std::string& suffix, bool directory,
                                                    bool delete_on_exit = false) {
  ombrix_grpc::CreateTemporaryEntryRequest request;
  if (parent) request.mutable_parent_directory()->set_path(*parent);
  request.set_prefix(prefix);
  request.set_suffix(suffix);
  request.set_is_directory(directory);
  request.set_delete_on_exit(delete_on_exit);
  return Call(&OmbrixGrpc::Stub::CreateTemporaryEntry, stub, request);
}

TEST_F(WalkAndCopy, TemporaryEntriesAndPaths) {
  auto file = Temporary(*stub_, dir_.path(), "pre-", ".txt", false);
  // A reference into `file`, which must therefore stay a named variable and not a temporary.
  const auto& path = file.successpath().path();
  ASSERT_TRUE(path.starts_with(dir_.path() + "/pre-")) << path;
  ASSERT_TRUE(path.ends_with(".txt"));
  // Skips the directory and the five characters of "/pre-", then takes the six that the agent
  // chose.
  std::string random = path.substr(dir_.path().size() + 5, 6);
  EXPECT_EQ(random.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once. A child
  // process inherits the mask, so the test's own serves for the expected mode.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0600u & ~mask);
  auto directory = Temporary(*stub_, dir_.path(), "", "", true).successpath().path();
  // With neither prefix nor suffix the name is only the six chosen characters, and the separator
  // makes seven.
  EXPECT_EQ(directory.size(), dir_.path().size() + 7);
  ::stat(directory.c_str(), &info);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(Temporary(*stub_, dir_ / "missing", "", "", false).errornotdirectory().path(), dir_ / "missing");

  // MakeAbsolutePath is routed but answers no path: the call fails alone, the connection serves on.
  for (std::string text : {"/a/../b", "x/./y", ""}) {
    ombrix_grpc::Path request;
    request.set_path(text);
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    ombrix_grpc::Path answer;
    auto status = stub_->MakeAbsolutePath(&context, request, &answer);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << text;
    EXPECT_EQ(status.error_message(), "MakeAbsolutePath is not served by this agent");
  }
  // The agent is expected to give the home directory from the same environment variable that the
  // test sees.
  EXPECT_EQ(Call(&OmbrixGrpc::Stub::GetUserHome, *stub_, google::protobuf::Empty{}).path(), std::getenv("HOME"));
}

// Entries asked to be deleted at exit go when serving ends (at the last client's disconnect), also
// with content; the others stay.
TEST(TemporaryEntries, DeletedWhenServingEnds) {
  // Declared outside the block below, so the directory outlives the agent and the paths can still
  // be checked after it has ended.
  TempDir dir;
  std::string kept, file, directory;
  {
    // Over standard streams, so that the client's going away ends the serving.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // One end of the socket pair serves the agent as input and output. The test closes its own
    // copy of that end, so the agent's copies are the ones that keep it open.
    AgentProcess agent({"grpc-server"}, pair[1], pair[1], OmbrixProgramPath());
    ::close(pair[1]);
    char offer[16];
    // The exchange before gRPC: the agent sends 16 bytes and the client answers with one. It must
    // be complete before the channel takes over the descriptor.
    ASSERT_EQ(::read(pair[0], offer, sizeof offer), 16);
    // The literal is empty, but one byte of it is written: its closing NUL.
    ASSERT_EQ(::write(pair[0], "", 1), 1);  // 0: stdio
    {
      // The stub holds the only reference to the channel, so leaving this block closes the
      // connection, and that ends the serving.
      auto stub = OmbrixGrpc::NewStub(grpc::CreateInsecureChannelFromFd("stdio", pair[0]));
      kept = Temporary(*stub, dir.path(), "kept", "", false).successpath().path();
      file = Temporary(*stub, dir.path(), "file", "", false, true).successpath().path();
      directory = Temporary(*stub, dir.path(), "dir", "", true, true).successpath().path();
      // Filled after its creation, so the deletion at exit has to deal with content the agent did
      // not put there.
      WriteFile(directory + "/inside", "x");
      ::mkdir((directory + "/sub").c_str(), 0755);
    }
    // The clean exit is awaited first; checking the paths earlier would race with the deletion.
    EXPECT_EQ(agent.WaitFor(std::chrono::seconds(30)), 0) << agent.Log();
  }
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_NE(::access(directory.c_str(), F_OK), 0);
}

}  // namespace
