// The Linux desktop entry with the real xdg-mime, update-desktop-database and xdg-open, in temporary
// XDG directories (they win over the account's home) with a dummy display; the quoting of Exec and of
// the snapshot script; the application manager's entry and its locator.

#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/linux/linux_desktop.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <signal.h>

namespace app::daemon::os::linux_ {
namespace {

namespace rt = quill::runtime;
using app::entities::testing::CapturedLog;
using app::entities::testing::TempDir;
using app::logger::Level;
using rt::Task;
using Funcs = ProtocolHandlerDesktopEntryFuncs;

// A file that cannot be opened reads as an empty string, with no exception. A comparison against
// expected text then fails plainly, and XdgOpen::TearDown relies on it to tell that no browser
// script ran.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes missing parent directories and replaces what the file held. The stream is a temporary, so
// it is closed at the end of its statement; a script therefore isn't still open for writing when a
// test runs it, which Linux would refuse.
void write(const fs::path& file, const std::string& text, bool executable = false) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
  if (executable) fs::permissions(file, fs::perms::owner_all);
}

// Runs a coroutine to its end on the default dispatcher and hands back its value; an exception
// from the body reaches the caller, which XdgOpen::open depends on. T has to be named at the call,
// since it can't be deduced from a lambda.
template <class T>
T blocking(std::function<Task<T>()> body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// Changes environment variables for one test and puts the earlier values back on destruction. The
// environment belongs to the whole process, so without this a test's XDG directories would leak
// into the tests that run after it.
class Variables {
 public:
  void set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  void unset(const char* name) {
    remember(name);
    ::unsetenv(name);
  }
  ~Variables() {
    // An entry without a value was unset before the test and is unset again. Setting it to an
    // empty string instead would leave a variable that getenv finds.
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    // The first call for a name keeps the value from before the test; later calls change nothing.
    // In the snapshot test VELMORA_DAEMON_SNAPSHOT_BASE_PATH is unset once and set twice, and
    // saving again would restore one of the test's own values.
    for (const auto& entry : saved_) {
      if (entry.first == name) return;
    }
    // The value is copied into a string at once, because the setenv or unsetenv that follows may
    // invalidate the pointer from getenv.
    const char* value = std::getenv(name);
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Gives each test its own data, config and home directories under temp, and the DesktopDirectories
// read from them. The member order matters: vars is declared after temp and so is destroyed first,
// which restores the environment before temp goes.
class LinuxDesktop : public ::testing::Test {
 protected:
  void SetUp() override { useDataHome(temp.path() / "data"); }
  // The variables have to be set before fromEnvironment reads them, so dirs is filled last. A test
  // may call this again to move the data directory. The snapshot variable is unset so that a value
  // from the developer's shell can't turn the plain Exec line into the one for the snapshot
  // script.
  void useDataHome(const fs::path& data) {
    vars.set("XDG_DATA_HOME", data.string());
    vars.set("XDG_CONFIG_HOME", (temp.path() / "config").string());
    vars.set("HOME", (temp.path() / "home").string());
    vars.set("DISPLAY", ":99");
    vars.unset("VELMORA_DAEMON_SNAPSHOT_BASE_PATH");
    dirs = DesktopDirectories::fromEnvironment();
  }
  // One registration with the current dirs and exe, as at a daemon start. The bool exists just to
  // give blocking a value to return.
  void registerOnce() {
    blocking<bool>([&]() -> Task<bool> {
      co_await Funcs::registerUrlHandlerToDaemon(dirs, exe);
      co_return true;
    });
  }
  // Counts the commands by the debug line logged with their output. The rfind with position 0 is a
  // prefix test, and its true or false adds 1 or 0.
  static int commandsRun(CapturedLog& log) {
    int n = 0;
    for (const auto& line : log.messages(Level::DEBUG)) n += line.rfind("/usr/bin/env output: ", 0) == 0;
    return n;
  }

  TempDir temp;
  Variables vars;
  DesktopDirectories dirs;
  fs::path exe = "/opt/velmora/bin/velmorad";
};

TEST_F(LinuxDesktop, AFirstStartRegistersTheEntryAndASecondRunsNoCommand) {
  {
    // The inner block ends this capture before the second one starts, so the two counts stay
    // apart.
    CapturedLog log;
    registerOnce();
    EXPECT_EQ(commandsRun(log), 2);
  }
  EXPECT_EQ(read(dirs.daemonDesktopFilePath()),
            "[Desktop Entry]\nVersion=1.5\nName=Velmora\nType=Application\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/velmora;\nExec=/opt/velmora/bin/velmorad handleUri %u\n");
  // mimeapps.list is where xdg-mime records the default, and mimeinfo.cache is what
  // update-desktop-database builds from the entries. Finding the daemon in both shows that the two
  // commands worked on the temporary directories.
  EXPECT_NE(read(dirs.configDir / "mimeapps.list").find("x-scheme-handler/velmora=velmorad.desktop"), std::string::npos);
  EXPECT_NE(read(dirs.desktopEntriesDir / "mimeinfo.cache").find("x-scheme-handler/velmora=velmorad.desktop"), std::string::npos);
  EXPECT_TRUE(Funcs::isDaemonDefaultHandler(dirs));
  CapturedLog second;
  registerOnce();
  // The second run finds both files already naming the daemon, so it logs the skip and starts no
  // process.
  EXPECT_EQ(commandsRun(second), 0);
  const auto debug = second.messages(Level::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "velmorad is already the handler for velmora:// protocol. Skipping re-registering"),
            debug.end());
  EXPECT_FALSE(fs::exists(dirs.daemonDesktopFilePath().string() + ".tmp"));
}

TEST_F(LinuxDesktop, ADirectoryNameIsNeverShellCode) {
  const fs::path marker = temp.path() / "x";
  // The name holds both forms of command substitution and both kinds of quote, so a shell that
  // expanded it anywhere would create the marker file. The slashes in the marker's path split it
  // into several nested directories, which registration has to create as well.
  useDataHome(temp.path() / ("$(touch " + marker.string() + ")`touch " + marker.string() + "`'\""));
  CapturedLog log;
  registerOnce();
  EXPECT_FALSE(fs::exists(marker));
  // The missing marker alone would also fit a registration that did nothing, so the test checks
  // too that both commands ran and that the daemon became the default.
  EXPECT_EQ(commandsRun(log), 2);
  EXPECT_TRUE(Funcs::isDaemonDefaultHandler(dirs));
}

TEST_F(LinuxDesktop, TheManagersSchemeClaimIsTakenAway) {
  struct Case {
    const char* entry;
    const char* after;
  };
  // The key concerned is MimeTypes, with an s. When one such line claims velmora, the MimeTypes
  // lines all go, the one for "other" included. A MimeType line stays even with the velmora
  // scheme, and so does a MimeTypes line that claims just another scheme.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/s/velmora-satchel %u\nMimeTypes=x-scheme-handler/velmora;\nMimeTypes=other;\nName=S\n",
       "[Desktop Entry]\nExec=/opt/s/velmora-satchel %u\nName=S\n"},
      {"[Desktop Entry]\nMimeType=x-scheme-handler/velmora;\n", "[Desktop Entry]\nMimeType=x-scheme-handler/velmora;\n"},
      {"[Desktop Entry]\nMimeTypes=x-scheme-handler/other;\n", "[Desktop Entry]\nMimeTypes=x-scheme-handler/other;\n"},
  };
  for (const auto& c : cases) {
    write(dirs.satchelDesktopFilePath(), c.entry);
    Funcs::breakSatchelMimeAssociation(dirs);
    EXPECT_EQ(read(dirs.satchelDesktopFilePath()), c.after);
  }
}

TEST_F(LinuxDesktop, ASnapshotBaseReachesTheDaemonUnchangedThroughTheScript) {
  // The directory has a space, a single quote and a dollar sign, so the script's own path needs
  // quoting in the Exec line, and the daemon's path needs it inside the script.
  const fs::path bin = temp.path() / "snap shot's $dir";
  const fs::path stub = bin / "velmorad";
  const fs::path record = temp.path() / "record";
  write(stub, "#!/bin/sh\nprintf '%s\\n' \"$VELMORA_DAEMON_SNAPSHOT_BASE_PATH\" \"$@\" > '" + record.string() + "'\n", true);
  // Each character that stays special inside double quotes occurs here. The backslash at the end
  // matters most: left single, it would escape the closing quote of the assignment.
  const std::string base = "/snap/it's \"quoted\" $HOME `id` \\back\\";
  vars.set("VELMORA_DAEMON_SNAPSHOT_BASE_PATH", base);
  Funcs::writeDesktopFileForDaemon(dirs.daemonDesktopFilePath(), {"velmora"}, stub, {"handleUri"});
  const fs::path script = bin / "snapshot_url_handler.sh";
  // With a snapshot base set, Exec names the script beside the executable instead of the daemon.
  // The handleUri argument is absent from this line because the script adds it.
  EXPECT_NE(read(dirs.daemonDesktopFilePath()).find("Exec=" + Funcs::quoteExecutablePathIfNeeded(script.string()) + " %u\n"),
            std::string::npos);
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms(0755));
  // The script gets the link as its first argument, as a desktop would pass it for %u. The $b and
  // the backticks in the link must come back literally, which the quoted "$1" in the script
  // ensures.
  const auto result = blocking<app::daemon::os::process::CommandRunner::CommandResult>([&] {
    return app::daemon::os::process::CommandRunner::runCapturingOutput({"/bin/sh", script.string(), "velmora://tool?a=$b&c=`d`"});
  });
  EXPECT_EQ(result.exitCode, 0) << result.Text();
  EXPECT_EQ(read(record), base + "\nhandleUri\nvelmora://tool?a=$b&c=`d`\n");

  // An ordinary snapshot installation's script reads as before.
  vars.set("VELMORA_DAEMON_SNAPSHOT_BASE_PATH", "/snap/base");
  // Just the directory is created: the script is written into it and compared as text, and no
  // program is run.
  const fs::path plain = temp.path() / "bin" / "velmorad";
  fs::create_directories(plain.parent_path());
  Funcs::writeDesktopFileForDaemon(dirs.daemonDesktopFilePath(), {"velmora"}, plain, {"handleUri"});
  EXPECT_EQ(read(plain.parent_path() / "snapshot_url_handler.sh"),
            "VELMORA_DAEMON_SNAPSHOT_BASE_PATH=\"/snap/base\" " + plain.string() + " handleUri \"$1\"\n");
}

TEST(DesktopEntryQuoting, ExecQuotesOnlyWhatNeedsIt) {
  // The two paths with a space are quoted. Inside the quotes a dollar sign, backtick, double quote
  // and backslash each get a backslash, so a$b becomes a\$b and d\e becomes d\\e. A single quote
  // or a backslash in a path without a space leaves it as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/v/velmorad", "/opt/v/velmorad"},
      {"/opt/my app/velmorad", "\"/opt/my app/velmorad\""},
      {"/opt/a$b`c\"d\\e f", "\"/opt/a\\$b\\`c\\\"d\\\\e f\""},
      {"/opt/it's/velmorad", "/opt/it's/velmorad"},
      {"/opt/back\\slash", "/opt/back\\slash"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(Funcs::quoteExecutablePathIfNeeded(path), quoted);
  // The same path stays bare in Exec but is quoted for the shell, where a lone single quote would
  // open a string that runs on to the next one.
  EXPECT_EQ(Funcs::shellWord("/opt/it's/velmorad"), "\"/opt/it's/velmorad\"");
  EXPECT_EQ(Funcs::shellWord("/opt/v/velmorad"), "/opt/v/velmorad");
}

TEST(IniLikeFiles, TheSectionAndTheKeyMatchExactly) {
  TempDir temp;
  const fs::path file = temp.path() / "mimeapps.list";
  // Near misses surround the line that should match: the header with inner spaces is another
  // section, the # line is a comment, and "k = spaced" has a space between its key and the equals
  // sign.
  write(file,
        "k=before-any-section\n[ Default Applications ]\nk=spaced-header\n[Default Applications]\n# k=comment\nk = spaced\n"
        "  k=first=value \nk=second\n");
  // The indented line is the first match and wins over "k=second". The value starts after the
  // first equals sign, so the second one belongs to it, and the space at the end is trimmed.
  EXPECT_EQ(Funcs::getLineFromIniLikeFile(file, "Default Applications", "k"), "first=value");
  // An empty section name stands for the lines before the first header.
  EXPECT_EQ(Funcs::getLineFromIniLikeFile(file, "", "k"), "before-any-section");
  EXPECT_EQ(Funcs::getLineFromIniLikeFile(file, "Other", "k"), std::nullopt);
  EXPECT_EQ(Funcs::getLineFromIniLikeFile(temp.path() / "missing", "x", "k"), std::nullopt);
}

TEST_F(LinuxDesktop, TheDaemonIsDefaultOnlyWhenBothFilesNameIt) {
  const fs::path cache = dirs.desktopEntriesDir / "mimeinfo.cache";
  const fs::path list = dirs.configDir / "mimeapps.list";
  // Neither file exists yet, and a missing file counts as not naming the daemon. The steps below
  // then add the cache alone, a list that names another entry, and at last a list that names the
  // daemon.
  EXPECT_FALSE(Funcs::isDaemonDefaultHandler(dirs));
  write(cache, "[MIME Cache]\nx-scheme-handler/velmora=velmorad.desktop;\n");
  EXPECT_FALSE(Funcs::isDaemonDefaultHandler(dirs));
  write(list, "[Default Applications]\nx-scheme-handler/velmora=velmora-satchel.desktop\n");
  EXPECT_FALSE(Funcs::isDaemonDefaultHandler(dirs));
  write(list, "[Default Applications]\nx-scheme-handler/velmora=velmorad.desktop\n");
  EXPECT_TRUE(Funcs::isDaemonDefaultHandler(dirs));
}

TEST_F(LinuxDesktop, TheLocatorReadsTheManagersExecLine) {
  struct Case {
    const char* entry;
    std::optional<fs::path> found;
  };
  // The answer is the directory part of the program in Exec, with the field code %u or %U left
  // off. A bare program name has no directory and gives none, and an indented Exec line isn't
  // recognised.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/satchel/bin/velmora-satchel %u\n", fs::path("/opt/satchel/bin")},
      {"[Desktop Entry]\nExec=\"/opt/my satchel/velmora-satchel\" %u\n", fs::path("\"/opt/my satchel")},
      {"[Desktop Entry]\nExec=velmora-satchel %u\n", std::nullopt},
      {"[Desktop Entry]\nExec=/opt/s/velmora-satchel %U\n", fs::path("/opt/s")},
      {"[Desktop Entry]\n Exec=/indented/x\nName=S\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write(dirs.satchelDesktopFilePath(), c.entry);
    EXPECT_EQ(LinuxSatchelAppLocator(dirs).findSatchelApp(), c.found) << c.entry;
  }
  fs::remove(dirs.satchelDesktopFilePath());
  EXPECT_EQ(LinuxSatchelAppLocator(dirs).findSatchelApp(), std::nullopt);
  // The command is built from the directory by adding the fixed program name, so it needs no
  // desktop entry; the one used above is already removed.
  EXPECT_EQ(LinuxUriSchemeHandler(dirs).appUriHandlerCommand("/opt/s", "velmora://x/y"),
            (std::vector<std::string>{"/opt/s/velmora-satchel", "velmora://x/y"}));
}

// A browser entry for https whose program records its arguments (and, when told, then blocks).
class XdgOpen : public LinuxDesktop {
 protected:
  // The base SetUp has to come first, since dirs and the XDG variables are used below.
  void SetUp() override {
    LinuxDesktop::SetUp();
    browser = temp.path() / "browser";
    // The script records its process id first and the link next, and blocks last. Because exec
    // replaces the shell with sleep, the recorded id is also that of the sleeping process, which
    // lets TearDown end it. The block file is looked for at each run, so a test can switch
    // blocking on after SetUp.
    write(browser, "#!/bin/sh\necho $$ > '" + (temp.path() / "pid").string() + "'\nprintf '%s\\n' \"$@\" > '" +
                       (temp.path() / "opened").string() + "'\nif [ -e '" + (temp.path() / "block").string() +
                       "' ]; then exec sleep 1000; fi\n",
          true);
    write(dirs.desktopEntriesDir / "fake-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Fake\nExec=" + browser.string() + " %u\nMimeType=x-scheme-handler/https;\n");
    write(dirs.configDir / "mimeapps.list", "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n");
    // A second program that leaves a marker if it is run. BROWSER points to it, so the marker
    // would show that xdg-open fell back to that variable.
    recorder = temp.path() / "env-browser";
    write(recorder, "#!/bin/sh\ntouch '" + (temp.path() / "env-browser-ran").string() + "'\n", true);
    vars.set("BROWSER", recorder.string());
  }
  // Ends a browser script that may still be sleeping. The empty check is needed because std::stoi
  // throws on an empty string, which is what read gives when no browser was started.
  void TearDown() override {
    const auto pid = read(temp.path() / "pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }
  // Returns the failure instead of throwing it; a null pointer means that openUri succeeded, so
  // EXPECT_FALSE(open(...)) reads as "the link was opened".
  std::exception_ptr open(const std::string& link) {
    try {
      blocking<bool>([&]() -> Task<bool> {
        co_await LinuxUriLauncher().openUri(app::uri::Uri::parse(link));
        co_return true;
      });
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }
  fs::path browser, recorder;
};

TEST_F(XdgOpen, TheBrowserGetsTheLinkPercentEncoded) {
  EXPECT_FALSE(open("https://example.test/caf\xc3\xa9?q=\xe2\x82\xac#top"));
  // The UTF-8 bytes outside ASCII are encoded one by one: C3 A9 becomes %C3%A9 and E2 82 AC
  // becomes %E2%82%AC. The separators and the fragment stay as they are.
  EXPECT_EQ(read(temp.path() / "opened"), "https://example.test/caf%C3%A9?q=%E2%82%AC#top\n");
  EXPECT_FALSE(fs::exists(temp.path() / "env-browser-ran"));
}

TEST_F(XdgOpen, BrowserFromTheEnvironmentIsIgnored) {
  // No entry handles this scheme, the case in which xdg-open would otherwise try BROWSER. The
  // message must stop after the path, since a query or fragment can carry private data that
  // doesn't belong in a log.
  const auto failure = open("nohandler://host/p?secret=1#f");
  ASSERT_TRUE(failure);
  const std::string message = quill::util::MessageOf(failure);
  EXPECT_EQ(message.rfind("Failed to open URI nohandler://host/p. Exit code: ", 0), 0u) << message;
  EXPECT_EQ(message.find("secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp.path() / "env-browser-ran"));
}

TEST_F(XdgOpen, ABlockingHandlerCountsAsOpenedAfterTwoSeconds) {
  // The file has to exist before the link is opened, because the script looks for it once, right
  // after recording the link.
  write(temp.path() / "block", "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(open("https://example.test/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the launcher waited for an early failure. The upper one, far below
  // the 1000 seconds of the sleep, shows that it didn't wait for the handler to end.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(read(temp.path() / "opened"), "https://example.test/slow\n");
}

}  // namespace
}  // namespace app::daemon::os::linux_
