// Remote commands and uploads against a loopback sshd: captures, exit statuses, progress, file modes,
// awkward paths and the time limit.

#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/progress_input_stream.h"
#include "daemon/sshdeploy/tests/deploy_fixture.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/errors.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

namespace app::daemon::ssh::deploy::testing {
namespace {

using F = FileTransferFuncs;

class Reports final : public ProgressInputStream::Listener {
 public:
  void onProgress(int64_t bytesRead) override { seen.push_back(bytesRead); }
  std::vector<int64_t> seen;
};

TEST(ProgressInputStream, ReportsEachCrossedStepOnce) {
  std::istringstream source(std::string(512000, 'x'));
  Reports reports;
  ProgressInputStream stream(source, reports, F::kProgressStep);
  std::vector<char> buffer(16384);
  while (stream.read(buffer.data(), 0, static_cast<int64_t>(buffer.size())) > 0) {
  }
  EXPECT_EQ(reports.seen, (std::vector<int64_t>{262144, 512000}));
  EXPECT_EQ(stream.read(), -1);

  std::istringstream big(std::string(600000, 'y'));
  Reports once;
  ProgressInputStream jump(big, once, F::kProgressStep);
  std::vector<char> all(600000);
  EXPECT_EQ(jump.read(all.data(), 0, 600000), 600000);
  EXPECT_EQ(once.seen, std::vector<int64_t>{600000});  // two steps crossed, one report

  std::istringstream small("ab");
  Reports none;
  ProgressInputStream bytes(small, none, F::kProgressStep);
  EXPECT_EQ(bytes.read(), 'a');
  char c = 0;
  bytes.get(c);  // through the stream interface
  EXPECT_EQ(c, 'b');
  EXPECT_EQ(bytes.bytesRead(), 2);
  EXPECT_TRUE(none.seen.empty());
}

TEST(RemoteCommand, CapturesAndLimits) {
  LoopbackSshd sshd;
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    const std::vector<std::string> trueCommand{"true"};
    auto quiet = co_await connection->executeCommand(trueCommand, false, false, false);
    const auto empty = co_await F::runSshCommand(quiet, "quiet");
    // Standard error carries the client's own diagnostics (it runs with -vv); the command printed nothing.
    EXPECT_EQ(empty.standardOutput, CapturedSshOutput{});

    const std::vector<std::string> printfCommand{"printf", "'a\\nb\\n'"};
    auto lines = co_await connection->executeCommand(printfCommand, false, false, false);
    const auto printed = co_await F::runSshCommand(lines, "lines");
    EXPECT_EQ(printed.standardOutput.text, "ab");
    EXPECT_FALSE(printed.standardOutput.truncated);

    // 70,000 characters on standard error: the first 65,536 are kept and the command runs to its end.
    const std::vector<std::string> loudCommand{"sh", "-c", "'head -c 70000 /dev/zero | tr \"\\\\0\" x >&2; echo; echo finished'"};
    auto loud = co_await connection->executeCommand(loudCommand, false, false, false);
    const auto big = co_await F::runSshCommand(loud, "loud");
    EXPECT_EQ(big.standardError.text.size(), 65536u);
    EXPECT_TRUE(big.standardError.truncated);
    EXPECT_EQ(big.standardOutput.text, "finished");

    const std::vector<std::string> failingCommand{"sh", "-c", "'echo out; echo err >&2; exit 3'"};
    auto failing = co_await connection->executeCommand(failingCommand, false, false, false);
    try {
      co_await F::runSshCommand(failing, "Probe failed");
      ADD_FAILURE() << "a non-zero exit status fails";
    } catch (const quill::util::IllegalStateException& e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind("Probe failed (exit code 3).\nstdout:\nout\nstderr:\n", 0), 0u) << message;
      EXPECT_NE(message.find("err"), std::string::npos);
    }
  });
}

TEST(RemoteCommand, CaptureNeverKeepsHalfACharacter) {
  auto lines = rt::FlowOf<std::string>(std::vector<std::string>{std::string(65535, 'a'), "\U0001F600", "more", ""});
  const auto captured = rt::RunBlocking(F::captureOutput(lines));
  // The emoji does not fit in the one unit left and is dropped whole; the next line fills the unit.
  EXPECT_TRUE(captured.text == std::string(65535, 'a') + "m") << captured.text.size();
  EXPECT_TRUE(captured.truncated);
  auto exact = rt::FlowOf<std::string>(std::vector<std::string>{std::string(65534, 'a'), "\U0001F600", ""});
  const auto full = rt::RunBlocking(F::captureOutput(exact));
  EXPECT_TRUE(full.text == std::string(65534, 'a') + "\U0001F600") << full.text.size();
  EXPECT_FALSE(full.truncated);  // an exact fit, and an empty line never truncates
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

TEST(Upload, FilesArriveUnchanged) {
  LoopbackSshd sshd;
  TempDirectory local("vupl");
  TempDirectory remote("vupr");
  std::string random(1 << 20, '\0');
  ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(random.data()), static_cast<int>(random.size())), 1);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::vector<Case> cases{{"empty", ""}, {"half a megabyte", std::string(512000, 'z')}, {"it's \"random\" $x", random}};
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    for (const auto& c : cases) {
      const auto source = local.path() / "source";
      writeFile(source, c.bytes);
      const auto target = remote.path() / c.name;
      rt::StateVar<float> progress(0.25f);
      co_await F::uploadFile(source, target.string(), progress, connection, false, nullptr);
      EXPECT_EQ(progress.Get(), 1.0f);
      EXPECT_EQ(sha256(readFile(target)), sha256(c.bytes)) << c.name;
      EXPECT_EQ(readFile(target).size(), c.bytes.size()) << c.name;
      struct stat info {};
      CO_ASSERT(::stat(target.c_str(), &info) == 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u) << c.name;
    }
    // An existing file is truncated and keeps its mode.
    const auto existing = remote.path() / "existing";
    writeFile(existing, "old old old");
    ::chmod(existing.c_str(), 0640);
    writeFile(local.path() / "new", "new");
    rt::StateVar<float> progress(0.0f);
    co_await F::uploadFile(local.path() / "new", existing.string(), progress, connection, false, nullptr);
    EXPECT_EQ(readFile(existing), "new");
    struct stat info {};
    CO_ASSERT(::stat(existing.c_str(), &info) == 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
  });
}

TEST(Upload, FailuresAndTimeLimit) {
  LoopbackSshd sshd;
  TempDirectory local("vupf");
  writeFile(local.path() / "source", std::string(100000, 'q'));
  const auto fifo = local.path() / "nobody reads";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    rt::StateVar<float> progress(0.5f);
    const std::string missingDir = (local.path() / "no such dir" / "f").string();
    try {
      co_await F::uploadFile(local.path() / "source", missingDir, progress, connection, false, nullptr);
      ADD_FAILURE() << "uploading into a missing directory fails";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to upload file '" + missingDir + "' (exit code ", 0), 0u) << std::string(e.what()).substr(0, 300);
    }
    EXPECT_LT(progress.Get(), 1.0f);

    // The remote side blocks on opening the pipe: the time limit kills the client.
    bool timedOut = false;
    try {
      co_await F::uploadFile(local.path() / "source", fifo.string(), progress, connection, false, nullptr, std::chrono::milliseconds(1500));
    } catch (const rt::TimeoutCancellationException&) {
      timedOut = true;
    }
    EXPECT_TRUE(timedOut);
    const auto processes = connection->processes();
    CO_ASSERT(processes.size() == 2u);
    const int32_t status = co_await processes.back()->awaitFinished();
    EXPECT_NE(status, 0);
    int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // lets the remote `cat` end
    if (unblock >= 0) ::close(unblock);

    try {
      co_await F::uploadFile(local.path() / "missing source", (local.path() / "x").string(), progress, connection, false, nullptr);
      ADD_FAILURE() << "a missing local file fails";
    } catch (const std::exception&) {
    }
  });
}

// A writer stuck reading its local file (here a pipe that nobody writes) cannot be interrupted; the
// upload still ends by its time limit and leaves the writer behind.
TEST(Upload, TheTimeLimitDoesNotWaitForAWriterStuckOnItsLocalFile) {
  LoopbackSshd sshd;
  TempDirectory local("vups");
  const auto source = local.path() / "never written";
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  // Only against a regression: a stuck upload is let go after a minute, and the test fails.
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::atomic<bool> rescued{false};
  bool timedOut = false;
  std::thread guard([&] {
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::minutes(1), [&] { return done; })) return;
    rescued = true;
    const int fd = ::open(source.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  });
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    rt::StateVar<float> progress(0.0f);
    try {
      co_await F::uploadFile(source, (local.path() / "target").string(), progress, connection, false, nullptr, std::chrono::milliseconds(1500));
    } catch (const rt::TimeoutCancellationException&) {
      timedOut = true;
    }
    EXPECT_TRUE(timedOut);
  });
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  guard.join();
  EXPECT_FALSE(rescued.load()) << "the upload waited for its writer";
  // The writer left behind still waits to open the pipe (or is about to): a writing end lets it go on
  // and end.
  if (!rescued && timedOut) {
    const int fd = ::open(source.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace
}  // namespace app::daemon::ssh::deploy::testing
