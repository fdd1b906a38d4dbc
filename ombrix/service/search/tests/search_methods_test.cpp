// The Search method of the `ombrix` program over loopback TCP with a gRPC C++ client, in trees made
// in a temporary directory: name and content searches, binary and oversize files, link loops, hit
// limits, case and whole-word options, include and exclude globs, names that are not UTF-8.

#include <sys/stat.h>

#include <map>
#include <set>

#include "file_calls.h"

namespace {

using namespace testing_support;

struct Found {
  std::map<std::string, ombrix_grpc::SearchMatch> matches;  // by path
  std::vector<std::string> match_order;
  std::vector<ombrix_grpc::SearchError> errors;
  std::vector<std::string> directories;
  int limits = 0;
  bool limit_last = false;
  std::size_t largest_message = 0;
  grpc::Status status;

  std::set<std::string> Paths(const std::string& prefix) const {
    std::set<std::string> paths;
    for (const auto& [path, match] : matches) paths.insert(path.substr(prefix.size()));
    return paths;
  }
  std::map<std::string, std::string> Errors(const std::string& prefix) const {
    std::map<std::string, std::string> reasons;
    for (const auto& error : errors) {
      std::string reason = error.has_too_large() ? "too large" : error.has_binary() ? "binary" : error.other();
      reasons[error.path().path().substr(prefix.size())] = reason + (error.is_directory() ? " (directory)" : "");
    }
    return reasons;
  }
};

class SearchMethod : public ::testing::Test {
 protected:
  Found Search(const ombrix_grpc::SearchRequest& request) {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto reader = stub_->Search(&context, request);
    Found found;
    ombrix_grpc::SearchResult message;
    while (reader->Read(&message)) {
      found.limit_last = false;
      std::size_t entries = message.matches_size() + message.errors_size() + message.directories_size();
      found.largest_message = std::max(found.largest_message, entries);
      for (const auto& match : message.matches()) {
        found.matches[match.path().path()] = match;
        found.match_order.push_back(match.path().path());
      }
      for (const auto& error : message.errors()) found.errors.push_back(error);
      for (const auto& directory : message.directories()) found.directories.push_back(directory.path().path());
      if (message.has_limit()) {
        ++found.limits;
        found.limit_last = entries == 0 && message.limit().reached();
      }
    }
    found.status = reader->Finish();
    return found;
  }

  ombrix_grpc::SearchRequest Request(const std::string& root) {
    ombrix_grpc::SearchRequest request;
    request.add_roots()->set_path(root);
    return request;
  }

  ombrix_grpc::SearchRequest ContentRequest(const std::string& root, const std::string& query, bool regex = false,
                                            bool case_sensitive = true, bool whole = false) {
    auto request = Request(root);
    request.mutable_content()->set_query(query);
    request.mutable_content()->set_regex(regex);
    request.mutable_content()->set_case_sensitive(case_sensitive);
    request.mutable_content()->set_whole_words(whole);
    return request;
  }

  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

// proj/ src/main.rs, src/lib.rs, docs/a.log, docs/deep/b.log, .git/config, bin.dat (NUL), big.txt
std::string MakeProject(const TempDir& dir) {
  std::string root = dir / "proj";
  for (const char* sub : {"", "/src", "/docs", "/docs/deep", "/.git"}) ::mkdir((root + sub).c_str(), 0755);
  WriteFile(root + "/src/main.rs", "fn main() {\n    println!(\"Hello\");\n}\n// hello again\n");
  WriteFile(root + "/src/lib.rs", "pub fn helper() {}\nhelpers\n");
  WriteFile(root + "/docs/a.log", "hello log\n");
  WriteFile(root + "/docs/deep/b.log", "hello deep log\n");
  WriteFile(root + "/.git/config", "hello hidden\n");
  WriteFile(root + "/bin.dat", std::string("hello\n\0binary", 13));
  WriteFile(root + "/big.txt", std::string(200000, 'x') + "\nhello\n");
  return root;
}

TEST_F(SearchMethod, ContentSearchesAndTheirOptions) {
  auto root = MakeProject(dir_);
  auto found = Search(ContentRequest(root, "hello", false, false));
  ASSERT_TRUE(found.status.ok()) << found.status.error_message();
  EXPECT_EQ(found.Paths(root), (std::set<std::string>{"/src/main.rs", "/docs/a.log", "/docs/deep/b.log", "/.git/config",
                                                      "/big.txt"}));
  EXPECT_EQ(found.matches[root + "/src/main.rs"].match_count(), 2u);
  EXPECT_EQ(found.matches[root + "/src/main.rs"].kind(), ombrix_grpc::Regular);
  EXPECT_EQ(found.matches[root + "/src/main.rs"].display_path(), "proj/src/main.rs");
  struct stat info {};
  ::stat((root + "/src/main.rs").c_str(), &info);
  EXPECT_EQ(found.matches[root + "/src/main.rs"].info().value8(), static_cast<std::uint64_t>(info.st_size));
  EXPECT_EQ(found.Errors(root), (std::map<std::string, std::string>{{"/bin.dat", "binary"}}));
  // The directories on the way to hits, each once, the root never.
  std::multiset<std::string> directories(found.directories.begin(), found.directories.end());
  EXPECT_EQ(directories, (std::multiset<std::string>{root + "/src", root + "/docs", root + "/docs/deep", root + "/.git"}));

  struct Case {
    std::string query;
    bool regex, case_sensitive, whole;
    std::set<std::string> paths;
  } cases[] = {
      {"Hello", false, true, false, {"/src/main.rs"}},
      {"helper", false, true, true, {"/src/lib.rs"}},
      {"helper", false, true, false, {"/src/lib.rs"}},
      {"fn \\w+\\(", true, true, false, {"/src/main.rs", "/src/lib.rs"}},
      {"println!(", false, true, false, {"/src/main.rs"}},  // literal: the parenthesis is no group
  };
  for (const auto& c : cases)
    EXPECT_EQ(Search(ContentRequest(root, c.query, c.regex, c.case_sensitive, c.whole)).Paths(root), c.paths) << c.query;
  EXPECT_EQ(Search(ContentRequest(root, "helper", false, true, true)).matches[root + "/src/lib.rs"].match_count(), 1u);

  // Globs: include by name (case ignored), exclude relative to the root.
  auto include = ContentRequest(root, "hello", false, false);
  include.add_include_name_globs("*.RS");
  EXPECT_EQ(Search(include).Paths(root), std::set<std::string>{"/src/main.rs"});
  auto shallow = ContentRequest(root, "hello", false, false);
  shallow.add_exclude_globs("*/*.log");
  EXPECT_EQ(Search(shallow).Paths(root), (std::set<std::string>{"/src/main.rs", "/docs/deep/b.log", "/.git/config", "/big.txt"}));
  auto deep = ContentRequest(root, "hello", false, false);
  deep.add_exclude_globs("**/*.log");
  deep.add_exclude_paths()->set_path(root + "/.git");
  EXPECT_EQ(Search(deep).Paths(root), (std::set<std::string>{"/src/main.rs", "/big.txt"}));

  // The size limit: a file of exactly the limit passes, one byte more does not.
  auto limited = ContentRequest(root, "hello", false, false);
  limited.set_max_file_size(10);
  auto small = Search(limited);
  EXPECT_EQ(small.Paths(root), std::set<std::string>{"/docs/a.log"});
  EXPECT_EQ(small.Errors(root).at("/big.txt"), "too large");
  EXPECT_EQ(small.Errors(root).at("/src/main.rs"), "too large");
}

// Files read in several pieces: lines cut by a piece's end, a line longer than a piece, and a NUL
// byte that only a later piece holds.
TEST_F(SearchMethod, LargeFilesCountEveryLineOnceAcrossTheirReads) {
  std::string root = dir_ / "large";
  ::mkdir(root.c_str(), 0755);
  std::string lines;
  std::uint64_t expected = 0;
  for (int i = 0; lines.size() < 900000; ++i) {
    const bool hit = i % 7 == 0;
    lines += "row " + std::to_string(i) + (hit ? " needle" : " straw") + " and some filler text\n";
    expected += hit ? 1 : 0;
  }
  WriteFile(root + "/rows.txt", lines);
  WriteFile(root + "/long.txt", "first\n" + std::string(700000, 'x') + "needle" + std::string(300000, 'y') + "\nneedle\n");
  WriteFile(root + "/late-nul.txt", std::string(600000, 'z') + "\nneedle\n" + std::string("\0", 1));
  auto found = Search(ContentRequest(root, "needle", false, true, true));
  ASSERT_TRUE(found.status.ok()) << found.status.error_message();
  EXPECT_EQ(found.Paths(root), (std::set<std::string>{"/rows.txt", "/long.txt"}));
  EXPECT_EQ(found.matches[root + "/rows.txt"].match_count(), expected);
  EXPECT_EQ(found.matches[root + "/long.txt"].match_count(), 1u);  // "xx..needle..yy" is no whole word
  EXPECT_EQ(found.Errors(root), (std::map<std::string, std::string>{{"/late-nul.txt", "binary"}}));
  auto anywhere = Search(ContentRequest(root, "needle"));
  EXPECT_EQ(anywhere.matches[root + "/long.txt"].match_count(), 2u);
  // Alternatives without a common start, looked for by their strings first, then confirmed.
  auto either = Search(ContentRequest(root, "(needle|pin) and", true));
  EXPECT_EQ(either.Paths(root), std::set<std::string>{"/rows.txt"});
  EXPECT_EQ(either.matches[root + "/rows.txt"].match_count(), expected);
  auto any_case = Search(ContentRequest(root, "(NEEDLE|pin)$", true, false));
  EXPECT_EQ(any_case.Paths(root), std::set<std::string>{"/long.txt"});
  EXPECT_EQ(any_case.matches[root + "/long.txt"].match_count(), 1u);
}

TEST_F(SearchMethod, NameSearches) {
  auto root = MakeProject(dir_);
  auto request = Request(root);
  request.set_name_filter("MRS");
  auto found = Search(request);
  EXPECT_EQ(found.Paths(root), std::set<std::string>{"/src/main.rs"});
  EXPECT_EQ(found.matches[root + "/src/main.rs"].match_count(), 0u);

  // Everything, directories too (the root's name is part of every display path).
  request.set_name_filter("proj");
  request.set_yield_directories(true);
  auto all = Search(request);
  EXPECT_EQ(all.Paths(root), (std::set<std::string>{"/src", "/docs", "/docs/deep", "/.git", "/src/main.rs", "/src/lib.rs",
                                                    "/docs/a.log", "/docs/deep/b.log", "/.git/config", "/bin.dat", "/big.txt"}));
  EXPECT_EQ(all.matches[root + "/src"].kind(), ombrix_grpc::Directory);
  request.set_yield_directories(false);
  EXPECT_EQ(Search(request).Paths(root).count("/src"), 0u);
}

TEST_F(SearchMethod, HitLimitLinksAndUnusualNames) {
  std::string root = dir_ / "r";
  ::mkdir(root.c_str(), 0755);
  for (int i = 0; i < 5; ++i) WriteFile(root + "/f" + std::to_string(i), "needle\n");
  auto request = ContentRequest(root, "needle");
  request.set_max_hits(2);
  auto found = Search(request);
  EXPECT_EQ(found.matches.size(), 2u);
  EXPECT_EQ(found.limits, 1);
  EXPECT_TRUE(found.limit_last);
  request.set_max_hits(5);
  auto exact = Search(request);
  EXPECT_EQ(exact.matches.size(), 5u);
  EXPECT_EQ(exact.limits, 0);  // the limit is reported only when a further hit was found

  // A link back to an ancestor: walked once with follow_symlinks, a loop failure, and the search ends.
  std::string linked = dir_ / "l";
  ::mkdir(linked.c_str(), 0755);
  ::mkdir((linked + "/d").c_str(), 0755);
  WriteFile(linked + "/d/x", "needle\n");
  ::symlink("..", (linked + "/d/up").c_str());
  auto follow = ContentRequest(linked, "needle");
  follow.set_follow_symlinks(true);
  auto looped = Search(follow);
  EXPECT_EQ(looped.Paths(linked), std::set<std::string>{"/d/x"});
  EXPECT_EQ(looped.Errors(linked), (std::map<std::string, std::string>{{"/d/up", "symlink loop"}}));
  // Not followed: a link is a name hit with its own kind, and no content candidate.
  auto names = Request(linked);
  names.set_name_filter("up");
  EXPECT_EQ(Search(names).matches[linked + "/d/up"].kind(), ombrix_grpc::Symlink);
  EXPECT_TRUE(Search(ContentRequest(linked, "needle")).errors.empty());

  // A name that is not UTF-8 is reported as such, not as a hit.
  std::string odd = dir_ / "odd";
  ::mkdir(odd.c_str(), 0755);
  WriteFile(odd + "/bad\xff", "needle\n");
  auto odd_found = Search(ContentRequest(odd, "needle"));
  ASSERT_EQ(odd_found.errors.size(), 1u);
  EXPECT_EQ(odd_found.errors[0].other(), "file name is not valid UTF-8");
  EXPECT_EQ(odd_found.errors[0].path().path(), odd + "/bad\xEF\xBF\xBD");
  EXPECT_TRUE(odd_found.errors[0].is_directory());  // a content search's hit

  // Roots: missing, a file, twice the same, one inside another: every entry once.
  auto roots = ContentRequest(root, "needle");
  roots.add_roots()->set_path(root);
  roots.add_roots()->set_path(root + "/f0");
  roots.add_roots()->set_path(dir_ / "missing");
  auto rooted = Search(roots);
  EXPECT_EQ(rooted.match_order.size(), 5u);
  EXPECT_EQ(rooted.Errors(dir_.path()), (std::map<std::string, std::string>{{"/missing", "No such file or directory (os error 2) (directory)"}}));
}

TEST_F(SearchMethod, ManyResultsAndRefusals) {
  std::string root = dir_ / "many";
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < 10; ++d) {
    std::string sub = root + "/d" + std::to_string(d);
    ::mkdir(sub.c_str(), 0755);
    for (int f = 0; f < 150; ++f) WriteFile(sub + "/" + std::to_string(f), "needle\n");
  }
  auto found = Search(ContentRequest(root, "needle"));
  EXPECT_EQ(found.matches.size(), 1500u);
  EXPECT_LE(found.largest_message, 256u);
  EXPECT_EQ(found.directories.size(), 10u);

  // A client that goes away mid-stream; the agent serves on.
  {
    grpc::ClientContext context;
    Prepare(context, std::nullopt);
    auto reader = stub_->Search(&context, ContentRequest(root, "needle"));
    ombrix_grpc::SearchResult message;
    ASSERT_TRUE(reader->Read(&message));
    context.TryCancel();
    while (reader->Read(&message)) {
    }
    reader->Finish();
  }
  EXPECT_EQ(Search(ContentRequest(root + "/d0", "needle")).matches.size(), 150u);

  auto bad_regex = Search(ContentRequest(root, "f(x", true));
  EXPECT_EQ(bad_regex.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_TRUE(bad_regex.status.error_message().starts_with("invalid search request: bad content query: "))
      << bad_regex.status.error_message();
  auto bad_glob = Request(root);
  bad_glob.add_exclude_globs("[x");
  EXPECT_EQ(Search(bad_glob).status.error_message(),
            "invalid search request: bad glob '[x': error parsing glob '[x': unclosed character class; missing ']'");
  EXPECT_TRUE(Search(ombrix_grpc::SearchRequest{}).status.ok());
}

}  // namespace
