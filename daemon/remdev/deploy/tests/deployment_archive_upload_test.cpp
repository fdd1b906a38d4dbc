// The backend archive upload against a loopback sshd: through the real `sftp`, and through the remote
// shell when no `sftp` lies beside the `ssh` executable; the private upload directory (mode 0700), the
// states stored on the way, reuse across attempts, and the remote guards of the directory command.

#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/openssh/impl/listener.h"
#include "daemon/remdev/deploy/archive_upload.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
namespace st = app::daemon::openssh::testing;
using app::daemon::toolagent::records::HostOs;

// An unreadable path gives an empty string rather than an exception, so a comparison needs at
// least one side known to exist. Binary mode keeps the bytes as they are.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The login user's home, which the remote commands of the loopback sshd see.
fs::path loginHome() {
  // The home comes from the password entry of the effective user, not from HOME, so an altered
  // environment does not move it. Without an entry, the fallback is a path under which nothing can
  // be created.
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? fs::path(entry->pw_dir) : fs::path("/nonexistent");
}

// An upload directory of its own for a test, under the login home; removed at the end.
struct UploadDirectory {
  // Only the name is made here: a test decides whether a real directory or a symbolic link goes
  // there. The random part keeps parallel or repeated runs apart.
  fs::path path = loginHome() / (".rd-archive-" + app::daemon::openssh::impl::randomUuid());
  ~UploadDirectory() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor. A symbolic
    // link is removed as a link, so its target keeps its content.
    fs::remove_all(path, ignored);
  }
};

// A loopback sshd and an archive to send; the upload directories it made are removed at the end.
struct UploadRoad {
  fs::path remoteHome = loginHome();
  st::LoopbackSshd sshd;
  st::TempDirectory local{"vlocal"};
  // Must stay below `local`, since members are initialised in the order of their declaration and
  // this one reads its path.
  fs::path archive = local.path() / "backend.tar.gz";
  // States in the order in which the uploader stored them. Tests may clear this list between runs,
  // which is why the clean-up relies on `made` instead.
  std::vector<BackendArchiveUploadState> stored;
  std::vector<std::string> made;  // every path stored, for the clean-up
  // One entry for each time the uploader asked for a connection, so its size shows whether an
  // upload touched the network at all.
  std::vector<std::string> requestedHandles;

  // The archive has 300003 bytes, and the different tail makes a cut-off copy visible. The stream
  // is a temporary, closed and flushed at the end of the statement, before an upload can read the
  // file.
  UploadRoad() { std::ofstream(archive, std::ios::binary) << std::string(300000, 'b') << "end"; }
  ~UploadRoad() {
    std::error_code ignored;
    for (const auto& path : made) {
      // Only a path exactly two levels below the home is removed, with its directory:
      // home/x/backend.tar.gz deletes home/x, while a path directly in the home or elsewhere is
      // left alone. A path stored twice does no harm, as the second removal finds nothing.
      if (fs::path(path).parent_path().parent_path() == remoteHome) fs::remove_all(fs::path(path).parent_path(), ignored);
    }
  }

  // The returned closure is a coroutine lambda that reaches `this` through the closure object, so
  // the object must outlive each call. The tests therefore keep it in a named local until the
  // upload has been awaited.
  BackendArchiveUploader::StoreState store() {
    return [this](BackendArchiveUploadState state) -> Task<void> {
      // The path is copied first because the next statement moves the whole state away.
      made.push_back(state.path);
      stored.push_back(std::move(state));
      co_return;
    };
  }
  // Runs body(uploader) with connections to the sshd; `sshExecutable` replaces the system's `ssh`.
  void run(std::function<Task<void>(BackendArchiveUploader&)> body, std::optional<std::string> sshExecutable = std::nullopt) {
    const auto config = sshd.writeClientConfig("upload", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
    st::SshStack stack;
    // Each run has its own stack, while the sshd and the recorded lists belong to the road. Two
    // runs of one road thus add to the same records.
    stack.run([&](st::SshStack& s) -> Task<void> {
      auto info = s.connectionTo(sshd, config);
      info.sshExecutablePath = sshExecutable;
      // `info` is captured by value with the executable already set; the rest is captured by
      // reference and lives until the body has been awaited.
      BackendArchiveUploader uploader([&, info](std::string handle) -> Task<std::shared_ptr<BackendArchiveUploader::Connection>> {
        // Recorded before connecting, so an attempt that fails to connect counts too.
        requestedHandles.push_back(handle);
        auto handler = std::make_shared<st::ScriptedPromptHandler>();
        co_return co_await s.components().sshConnectionService->connect(std::make_shared<st::TestOpenSshConfig>(handler), info);
      });
      co_await body(uploader);
    });
  }
};

// lstat looks at the entry itself, so a link would show its own mode and not that of its target.
// The mask drops the file type and keeps the permission, set-id and sticky bits.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void expectUploaded(UploadRoad& road, const std::string& remote) {
  const fs::path file(remote);
  EXPECT_EQ(file.parent_path().parent_path(), road.remoteHome);
  EXPECT_EQ(file.filename(), "backend.tar.gz");
  EXPECT_EQ(readFile(file), readFile(road.archive));
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  // Guards the two index accesses below. A failed ASSERT leaves only this helper, and the calling
  // test goes on.
  ASSERT_EQ(road.stored.size(), 2u);
  // The path is stored as incomplete first and as complete afterwards, so an interruption in
  // between leaves a record of where the remote file lies.
  EXPECT_EQ(road.stored[0], (BackendArchiveUploadState{remote, false, false, std::nullopt}));
  EXPECT_EQ(road.stored[1], (BackendArchiveUploadState{remote, true, false, std::nullopt}));
  // There is no result to compare: an exception from this call would fail the test.
  TemporaryBackendArchiveCleaner::validatePath(remote);
}

TEST(ArchiveUploadTest, TheArchiveTravelsThroughSftpIntoAPrivateDirectoryAndIsReusedLater) {
  UploadRoad road;
  std::string remote;
  road.run([&](BackendArchiveUploader& uploader) -> Task<void> {
    const auto store = road.store();
    remote = co_await uploader.upload("h1", road.archive.string(), HostOs::Linux, std::nullopt, store);
  });
  expectUploaded(road, remote);
  EXPECT_EQ(road.requestedHandles, std::vector<std::string>{"h1"});

  // A finished upload is returned as it is, even without an OS or a local file.
  road.stored.clear();
  // With the local file gone, the second call can succeed only if the completed state is honoured
  // before the archive is looked at.
  fs::remove(road.archive);
  road.run([&](BackendArchiveUploader& uploader) -> Task<void> {
    const auto store = road.store();
    const auto finished = std::optional<BackendArchiveUploadState>(BackendArchiveUploadState{remote, true, false, std::nullopt});
    const auto again = co_await uploader.upload("h1", road.archive.string(), std::nullopt, finished, store);
    EXPECT_EQ(again, remote);
  });
  EXPECT_TRUE(road.stored.empty());
  // The single handle is the one from the first run; the list was not cleared.
  EXPECT_EQ(road.requestedHandles.size(), 1u) << "no connection for a finished upload";
}

TEST(ArchiveUploadTest, AnUnfinishedUploadGoesAgainToTheSamePath) {
  UploadRoad road;
  UploadDirectory directory;
  const std::string remote = (directory.path / "backend.tar.gz").string();
  fs::create_directories(directory.path);
  // Seven bytes of older content, which must be replaced and not appended to or taken as finished.
  std::ofstream(remote) << "partial";
  road.run([&](BackendArchiveUploader& uploader) -> Task<void> {
    const auto store = road.store();
    const auto previous = std::optional<BackendArchiveUploadState>(BackendArchiveUploadState{remote, false, false, std::nullopt});
    const std::string again = co_await uploader.upload("h1", road.archive.string(), HostOs::Mac, previous, store);
    EXPECT_EQ(again, remote);
  });
  ASSERT_EQ(road.stored.size(), 2u);
  // The resumed upload stores its state again with the same path, before the completed one,
  // instead of choosing a new directory.
  EXPECT_EQ(road.stored[0], (BackendArchiveUploadState{remote, false, false, std::nullopt}));
  EXPECT_EQ(readFile(remote), readFile(road.archive));
}

// PATH for the length of a block, set while no other thread of the test runs.
struct ScopedPath {
  // Initialised before the constructor body runs, so it holds the value from before the change.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit ScopedPath(const std::string& path) { ::setenv("PATH", path.c_str(), 1); }
  ~ScopedPath() { ::setenv("PATH", saved.c_str(), 1); }
};

TEST(ArchiveUploadTest, WithoutALocalSftpClientTheShellCarriesTheArchive) {
  UploadRoad road;
  st::TempDirectory tools{"vtools"};
  // Declared after the road, whose sshd is thus set up under the normal PATH, and after `tools`,
  // so PATH is restored before that directory goes away.
  const ScopedPath noSftp(tools.path().string());
  const auto ssh = tools.path() / "ssh";
  // The directory receives `ssh` and nothing else, so neither a look beside the executable nor one
  // through PATH finds an `sftp`.
  fs::copy_file("/usr/bin/ssh", ssh);
  fs::permissions(ssh, fs::perms::owner_all);
  std::string remote;
  road.run(
      [&](BackendArchiveUploader& uploader) -> Task<void> {
        const auto store = road.store();
        remote = co_await uploader.upload("h1", road.archive.string(), HostOs::Linux, std::nullopt, store);
      },
      ssh.string());
  expectUploaded(road, remote);
  // The mask selects the group and other bits: 0600 gives 0, whereas 0644 would give 0044.
  EXPECT_EQ(modeOf(remote) & 0077, 0u) << "the shell writes the file under umask 077";
}

TEST(ArchiveUploadTest, RefusalsBeforeAnythingIsStored) {
  UploadRoad road;
  // Gives the message of the exception, or an empty string when the upload went through. Every
  // call uses the same road, so the checks at the end cover all of them together.
  const auto failureOf = [&](std::string local, std::optional<HostOs> os, std::optional<BackendArchiveUploadState> previous) {
    std::string failure;
    road.run([&](BackendArchiveUploader& uploader) -> Task<void> {
    const auto store = road.store();
      try {
        co_await uploader.upload("h1", local, os, previous, store);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    });
    return failure;
  };
  EXPECT_EQ(failureOf(road.archive.string(), HostOs::unknown_default_open_api, std::nullopt), "The remote host did not report a supported OS");
  EXPECT_EQ(failureOf(road.archive.string(), std::nullopt, std::nullopt), "The remote host did not report a supported OS");
  EXPECT_EQ(failureOf("relative/backend.tar.gz", HostOs::Linux, std::nullopt),
            "The local backend archive must be an absolute path to a readable file");
  // An absolute path that exists, but as a directory, is refused like a relative one.
  EXPECT_EQ(failureOf(road.local.path().string(), HostOs::Linux, std::nullopt),
            "The local backend archive must be an absolute path to a readable file");
  // The file really exists, so the check for a readable file passes and the one for line breaks is
  // reached. An SFTP batch holds one command per line, and a break in a name would split it.
  const auto broken = road.local.path() / "line\nbreak.tar.gz";
  std::ofstream(broken) << "x";
  EXPECT_EQ(failureOf(broken.string(), HostOs::Linux, std::nullopt), "An SFTP batch path must not contain a null character or a line break");
  // The parent here is /tmp itself and not an upload directory, so a stored state is not taken on
  // trust.
  EXPECT_EQ(failureOf(road.archive.string(), HostOs::Linux, BackendArchiveUploadState{"/tmp/elsewhere.tar.gz", false, false, std::nullopt}),
            "The archive must be in a temporary upload directory");
  EXPECT_TRUE(road.stored.empty());
  EXPECT_EQ(road.requestedHandles.size(), 1u) << "only the stored path outside an upload directory needed a connection";
}

TEST(ArchiveUploadTest, AnUploadDirectoryThatIsALinkIsRefused) {
  UploadRoad road;
  st::TempDirectory elsewhere{"velse"};
  UploadDirectory directory;
  // The name has the form of an upload directory, so the path alone gives no reason for refusal;
  // only the remote side can see that it is a link.
  const fs::path link = directory.path;
  fs::create_directory_symlink(elsewhere.path(), link);
  const std::string remote = (link / "backend.tar.gz").string();
  std::string failure;
  road.run([&](BackendArchiveUploader& uploader) -> Task<void> {
    const auto store = road.store();
    try {
      const std::optional<BackendArchiveUploadState> previous = BackendArchiveUploadState{remote, false, false, std::nullopt};
      co_await uploader.upload("h1", road.archive.string(), HostOs::Linux, previous, store);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  // A search limited to position 0 is a prefix test; the text after the exit code is left open.
  EXPECT_EQ(failure.rfind("Failed to create the remote upload directory (exit code 1).", 0), 0u) << failure;
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  // The state was stored before the directory command ran, so the refused upload leaves exactly
  // one incomplete record.
  EXPECT_EQ(road.stored, (std::vector<BackendArchiveUploadState>{{remote, false, false, std::nullopt}}));
}

TEST(ArchiveUploadTest, TheDirectoryCommandIsOneWellFormedShellCommandForAwkwardNames) {
  st::TempDirectory root{"vdir"};
  // A quote, blanks and a command substitution in one name: each would break or run something if
  // the path were not quoted for the shell.
  const fs::path directory = root.path() / "o'neil $(touch pwned) x" / ".rd-archive-g";
  // As the remote login shell receives it: the words joined by blanks.
  const auto words = BackendArchiveUploader::directoryCommand((directory / "b.zip").string(), false);
  // The inner shell parses the joined text anew, so the quoting must survive one more round than a
  // plain argument list would need.
  const std::vector<std::string> asRemote = {"/bin/sh", "-c", words[0] + " " + words[1] + " " + words[2]};
  const auto result = st::runCommand(asRemote);
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_TRUE(fs::is_directory(directory));
  EXPECT_EQ(modeOf(directory), 0700u);
  // The missing parent is created by the same command and must be just as private as the directory
  // itself.
  EXPECT_EQ(modeOf(directory.parent_path()), 0700u);
  // An expanded substitution would have run `touch` and left this file behind.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_EQ(st::runCommand(asRemote).exitCode, 0) << "an existing directory is accepted";
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
