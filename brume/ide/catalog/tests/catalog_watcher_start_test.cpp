// A process whose file watcher cannot start: every catalogue that watches logs it, keeps the slots
// failed and works on; a check of the files tries again and fails the same way. The shared watcher's
// outcome holds for the whole process, so the case needs a process in which no catalogue has watched
// yet (ctest runs each case in a process of its own); after other cases it is skipped.
#include <filesystem>
#include <fstream>
#include <memory>

#include "brume/ide/catalog/catalog_kind.h"
#include "brume/ide/catalog/tests/catalog_ide.h"
#include "brume/ide/tests/in_process_ide.h"

namespace brume::catalog::testing {
namespace {

namespace fs = std::filesystem;

std::variant<std::unique_ptr<core::Watcher>, core::IoError> refuse_to_start() {
  return core::io_error_from_string(core::IoKind::Other, "no thread for it");
}

TEST(CatalogWithoutWatcher, LogsLeavesTheSlotFailedAndStillOpens) {
  if (!internal::set_watcher_start(&refuse_to_start)) GTEST_SKIP() << "a catalogue of this process has started the watcher";
  const fs::path dir = fs::temp_directory_path() / ("catalog-no-watcher-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "acp.json") << R"({"agent_servers":{"one":{"command":"/bin/true"}}})";
  auto connection = std::make_unique<Ide>(InProcessIde::library());
  Ide& ide = *connection;
  Value opened = ide.call("x-brume-ide/acpCatalogOpen", "bmhp-root://",
                          R"("paths":{"installedFile":)" + json::quoted((dir / "f.json").string()) +
                              R"(,"acpJson":)" + json::quoted((dir / "acp.json").string()) + R"(},"watch":true)");
  const std::string uri = text_at(opened, {"channel"});
  ASSERT_EQ(uri.rfind("x-brume-ide:/acpCatalog/", 0), 0u) << json::write(opened);
  auto warning = [&] {
    Value log = ide.await([](const Value& m) { return text_at(m, {"method"}) == "x-brume-ide/log" && text_at(m, {"params", "category"}) == "acp"; });
    return text_at(log, {"params", "level"}) + " " + text_at(log, {"params", "message"});
  };
  const std::string expected = "warn The ACP catalog does not watch a file: the file watcher did not start: no thread for it";
  EXPECT_EQ(warning(), expected);
  // The channel works on: a check of the files reads acp.json, and retries the watch in vain.
  std::ofstream(dir / "acp.json") << R"({"agent_servers":{"two":{"command":"/bin/true"}}})";
  EXPECT_EQ(json::write(ide.call("x-brume-ide/acpCheckFiles", uri, "")), "{}");
  ide.change("x-brume-ide/acpLocalChanged", [](const Value& a) { return json::write(a).find(R"("two")") != std::string::npos; });
  EXPECT_EQ(warning(), expected);
  connection.reset();
  InProcessIde::wait_for_workers_to_end();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brume::catalog::testing
