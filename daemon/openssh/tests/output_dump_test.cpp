// SSH output dumps: file names, contents through the filter, owner-only files, discarding and the
// clean-up that keeps the newest 60 entries.

#include "applib/logger/recording_logger.h"
#include "daemon/openssh/impl/output_dump.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include <fstream>
#include <sstream>

// Every change of the process's umask made in this program, counted: the umask is shared by all its
// threads, so the dump must never touch it.
std::atomic<int> umaskCalls{0};

extern "C" mode_t umask(mode_t mask) {
  ++umaskCalls;
  using Real = mode_t (*)(mode_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "umask"));
  return real(mask);
}

namespace app::daemon::openssh::impl {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
using app::daemon::openssh::testing::TempDirectory;

class MaskingFilter final : public SshOutputDumpFilter {
 public:
  std::string process(const std::string& line) const override {
    std::string out = line;
    if (auto at = out.find("token="); at != std::string::npos) out = out.substr(0, at) + "token=***";
    return out;
  }
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t modeOf(const fs::path& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

template <class F>
void inScope(F body) {
  auto all = [body]() -> rt::Task<void> {
    auto scoped = [body](rt::Scope scope) -> rt::Task<void> { co_await body(scope); };
    co_await rt::CoroutineScope(scoped);
  };
  rt::RunBlocking(all, rt::Context(rt::dispatchers::Default()));
}

std::shared_ptr<OpenSshProcess> startShell(const rt::Scope& scope, const std::string& script) {
  const ProcessDescription description{{"sh", "-c", script}, {}, false};
  return std::make_shared<OpenSshProcess>("id", description.command, nullptr, std::nullopt, description, std::nullopt, scope,
                                          std::vector<std::string>{});
}

TEST(SshOutputDump, WritesBothStreamsThroughTheFilterIntoOwnerOnlyFiles) {
  TempDirectory logs("vdump");
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    const auto fixed = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(7);
    auto dump = std::make_shared<SshOutputDumpImpl>(logs.path(), [fixed] { return fixed; }, scope);
    EXPECT_EQ(modeOf(dump->outputsDirectory()), 0700u);
    auto process = startShell(scope, "echo token=abc; echo plain; echo oops >&2");
    auto handle = dump->dumpOutput(SshConnectionId{"dev@box:22#0a1b2c3d"}, process, std::make_shared<MaskingFilter>());
    co_await process->awaitFinished();
    co_await rt::Join(handle->job());
    const auto& files = handle->files();
    EXPECT_NE(files[0].filename().string().find("_dev_box_22_0a1b2c3d.err"), std::string::npos);
    EXPECT_EQ(files[1].filename().string().substr(files[1].filename().string().size() - 4), ".out");
    EXPECT_EQ(files[1].filename().string().substr(19, 4), "_007");
    const std::string header = "Command: sh, -c, echo token=abc; echo plain; echo oops >&2\n";
    EXPECT_EQ(readFile(files[1]), header + "token=***\nplain\n");
    EXPECT_EQ(readFile(files[0]), header + "oops\n");
    EXPECT_EQ(modeOf(files[0]), 0600u);
    EXPECT_EQ(modeOf(files[1]), 0600u);

    auto quiet = startShell(scope, "true");
    auto quietHandle = dump->dumpOutput(SshConnectionId{"q"}, quiet, SshOutputDumpFilter::NoOp());
    co_await rt::Join(quietHandle->job());
    EXPECT_EQ(readFile(quietHandle->files()[1]), "Command: sh, -c, true\n");
  });
}

TEST(SshOutputDump, DiscardDeletesTheFiles) {
  TempDirectory logs("vdump");
  fs::path directory;
  // The deletion is a task of the dump's scope: it has run once the scope has ended.
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    auto dump = std::make_shared<SshOutputDumpImpl>(logs.path(), [] { return std::chrono::system_clock::now(); }, scope);
    auto process = startShell(scope, "echo a; exec sleep 600");
    auto handle = dump->dumpOutput(SshConnectionId{"x"}, process, SshOutputDumpFilter::NoOp());
    co_await process->getOutput().First();
    handle->discard();
    co_await rt::Join(handle->job());
    process->close(true);
    co_await process->awaitFinished();
    handle->discard();  // again: harmless
    directory = dump->outputsDirectory();
  });
  EXPECT_TRUE(fs::is_empty(directory));
}

TEST(SshOutputDump, CleanupKeepsTheNewestSixty) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  for (const int count : {60, 61, 63}) {
    TempDirectory logs("vdump");
    inScope([&](rt::Scope scope) -> rt::Task<void> {
      auto dump = std::make_shared<SshOutputDumpImpl>(logs.path(), [] { return std::chrono::system_clock::now(); }, scope);
      const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
      for (int i = 0; i < count; ++i) {
        const fs::path file = dump->outputsDirectory() / ("f" + std::to_string(i));
        std::ofstream(file) << i;
        fs::last_write_time(file, base + std::chrono::seconds(i));
      }
      co_await dump->cleanup();
      const size_t left = std::distance(fs::directory_iterator(dump->outputsDirectory()), fs::directory_iterator());
      EXPECT_EQ(left, 60u) << count;
      for (int i = 0; i < count - 60; ++i) EXPECT_FALSE(fs::exists(dump->outputsDirectory() / ("f" + std::to_string(i))));
      EXPECT_TRUE(fs::exists(dump->outputsDirectory() / ("f" + std::to_string(count - 60))));
    });
  }
  const auto debug = recording->messages(app::logger::Level::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "SSH process outputs cleanup finished"), debug.end());
  EXPECT_NE(std::find_if(debug.begin(), debug.end(), [](const std::string& m) { return m.rfind("Will need to delete 3 files from ", 0) == 0; }),
            debug.end());
  EXPECT_EQ(std::count_if(debug.begin(), debug.end(), [](const std::string& m) { return m.rfind("Will need to delete", 0) == 0; }), 2);
}

TEST(SshOutputDump, CleanupWarnsForWhatItCannotDeleteAndSurvivesAMissingDirectory) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto delegate = app::logger::Companion::instance()->setGlobalDelegate(recording);
  TempDirectory logs("vdump");
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    auto dump = std::make_shared<SshOutputDumpImpl>(logs.path(), [] { return std::chrono::system_clock::now(); }, scope);
    const fs::path busy = dump->outputsDirectory() / "busy";
    fs::create_directories(busy / "inside");
    fs::last_write_time(busy, fs::file_time_type::clock::now() - std::chrono::hours(2));
    for (int i = 0; i < 60; ++i) std::ofstream(dump->outputsDirectory() / ("f" + std::to_string(i))) << i;
    co_await dump->cleanup();
    EXPECT_TRUE(fs::exists(busy));
    const auto warnings = recording->messages(app::logger::Level::WARN);
    EXPECT_EQ(warnings, std::vector<std::string>{"Failed to delete SSH output log: " + busy.string()});
    fs::remove_all(dump->outputsDirectory());
    co_await dump->cleanup();
    EXPECT_EQ(recording->messages(app::logger::Level::DEBUG).back(), "SSH process outputs cleanup finished");
  });
}

TEST(SshOutputDump, FileNamesKeepOnlySafeCharacters) {
  EXPECT_EQ(SshOutputDumpImpl::normalizeForFileName("a@b:22#c d.e-f"), "a_b_22_c_d.e-f");
}

TEST(SshOutputDump, DirectoriesAreOwnerOnlyWithoutTouchingTheUmask) {
  TempDirectory logs("vmode");
  const int before = umaskCalls.load();
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    auto dump = std::make_shared<SshOutputDumpImpl>(logs.path() / "a" / "b", [] { return std::chrono::system_clock::now(); }, scope);
    EXPECT_EQ(modeOf(logs.path() / "a"), 0700u);
    EXPECT_EQ(modeOf(dump->outputsDirectory()), 0700u);
    // Removed meanwhile: the next dump makes it again.
    fs::remove_all(logs.path() / "a");
    auto process = startShell(scope, "echo again");
    auto handle = dump->dumpOutput(SshConnectionId{"m"}, process, SshOutputDumpFilter::NoOp());
    co_await process->awaitFinished();
    co_await rt::Join(handle->job());
    EXPECT_EQ(modeOf(dump->outputsDirectory()), 0700u);
    EXPECT_NE(readFile(handle->files()[1]).find("again\n"), std::string::npos);
  });
  EXPECT_EQ(umaskCalls.load(), before);
}

}  // namespace
}  // namespace app::daemon::openssh::impl
