// The content search in the Windows build over a small tree of real files: name and content matches,
// the directories leading to them with their Windows metadata, and the failures of a missing root.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <string>

#include "ombrix/service/search/search_engine.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/win32/tests/win32_test_support.h"  // after Asio's <winsock2.h>: it brings <windows.h>

namespace ombrix::service::search {
namespace {

using windows::testing::TemporaryFolder;
using windows::testing::Wide;
using windows::testing::WriteFile;


// Everything the search sends, in its order, read until its sending side closes.
std::vector<SearchItem> RunSearch(SearchOptions options) {
  auto compiled = CompileSearch(std::move(options));
  if (auto* reason = std::get_if<std::string>(&compiled)) {
    ADD_FAILURE() << *reason;
    return {};
  }
  auto results = std::make_shared<ResultQueue>(16);
  StartSearch(std::move(std::get<CompiledSearch>(compiled)), results);
  boost::asio::io_context context;
  auto drain = [results]() -> boost::asio::awaitable<std::vector<SearchItem>> {
    std::vector<SearchItem> all;
    for (;;) {
      auto batch = co_await results->Receive(8);
      if (batch.empty()) co_return all;
      for (auto& item : batch) all.push_back(std::move(item));
    }
  };
  auto future = boost::asio::co_spawn(context, drain(), boost::asio::use_future);
  context.run();
  return future.get();
}

template <class Item>
std::vector<Item> Only(const std::vector<SearchItem>& items) {
  std::vector<Item> chosen;
  for (const auto& item : items)
    if (auto* wanted = std::get_if<Item>(&item)) chosen.push_back(*wanted);
  return chosen;
}

struct SmallTree {
  TemporaryFolder folder;
  std::string root = windows::LossyUtf8Of(folder.path());
  SmallTree() {
    CreateDirectoryW(Wide(folder.Child(u"src")).c_str(), nullptr);
    CreateDirectoryW(Wide(folder.Child(u"src\\deep")).c_str(), nullptr);
    WriteFile(folder.Child(u"src\\deep\\parser.cpp"), "int parse();\nint value = 7;\n// parse again\n");
    WriteFile(folder.Child(u"src\\notes.txt"), "nothing here\n");
    WriteFile(folder.Child(u"binary.dat"), std::string("parse\0parse", 11));
  }
};

TEST(SearchWindows, NameMatchesCarryWindowsMetadata) {
  SmallTree tree;
  SearchOptions options;
  options.roots = {tree.root};
  options.name_filter = "prsr";
  auto items = RunSearch(options);
  auto hits = Only<SearchHit>(items);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, tree.root + "\\src\\deep\\parser.cpp");
  EXPECT_TRUE(hits[0].display_path.ends_with("/src/deep/parser.cpp")) << hits[0].display_path;
  ASSERT_TRUE(hits[0].status);
  EXPECT_EQ(hits[0].status->kind, windows::WinKind::kRegular);
  EXPECT_EQ(hits[0].status->size, 43u);

  // The directories leading to the hit, below the root, each once.
  std::vector<std::string> directories;
  for (const auto& directory : Only<SearchDirectory>(items)) directories.push_back(directory.path);
  std::sort(directories.begin(), directories.end());
  EXPECT_EQ(directories, (std::vector<std::string>{tree.root + "\\src", tree.root + "\\src\\deep"}));
}

TEST(SearchWindows, ContentMatchesCountLinesAndSkipBinaryFiles) {
  SmallTree tree;
  SearchOptions options;
  options.roots = {tree.root};
  options.content = ContentQuery{"parse", false, false, false};
  auto items = RunSearch(options);
  auto hits = Only<SearchHit>(items);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, tree.root + "\\src\\deep\\parser.cpp");
  EXPECT_EQ(hits[0].match_count, 2u);
  auto failures = Only<SearchFailure>(items);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, tree.root + "\\binary.dat");
  EXPECT_EQ(failures[0].reason, SearchFailure::Reason::kBinary);

  options.content = ContentQuery{"VALUE = \\d", true, false, false};
  auto expression = Only<SearchHit>(RunSearch(options));
  ASSERT_EQ(expression.size(), 1u);
  EXPECT_EQ(expression[0].match_count, 1u);
}

TEST(SearchWindows, AMissingRootIsAFailureOfItsOwn) {
  SmallTree tree;
  SearchOptions options;
  options.roots = {tree.root + "\\absent"};
  options.name_filter = "x";
  auto failures = Only<SearchFailure>(RunSearch(options));
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, tree.root + "\\absent");
  EXPECT_TRUE(failures[0].text.find("(os error 2)") != std::string::npos) << failures[0].text;
}

}  // namespace
}  // namespace ombrix::service::search
