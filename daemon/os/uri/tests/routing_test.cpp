// Tool selection over a real kernel with test families: connected processes first, then any running
// process, then the latest report; the family parameter, the relaxed search and the log lines. Also
// the link holders and the wait for a connection's end with injected waits.

#include "daemon/os/uri/tests/uri_fixture.h"

namespace app::daemon::uri::handler::testing {
namespace {

using app::logger::Level;

TEST(ToolRouting, PrefersConnectedThenRunningThenLatestUsed) {
  struct Case {
    const char* name;
    std::vector<UriRoutingCandidatePtr> candidates;
    std::vector<int64_t> connected;
    const char* expected;
  };
  // Arguments of installed are the name, the process ids and the time of the last report. The
  // "idle" row has the only report and stands first, yet loses to a running candidate. A candidate
  // that never reported counts as older than any reported time, so even -5 beats it. On equal
  // times the earlier entry stays.
  const Case cases[] = {
      {"the second process's connection", {installed("ide", {11, 12})}, {12}, "conn 12"},
      {"running without connection: the first running", {installed("idle", {}, 99), installed("a", {5}), installed("b", {6})}, {},
       "a"},
      {"running beats recent", {installed("recent", {}, 1000), installed("running", {7}, 1)}, {}, "running"},
      {"latest report", {installed("x", {}, 10), installed("y", {}, 30), installed("z", {}, 20)}, {}, "y"},
      {"unreported loses", {installed("none"), installed("some", {}, -5)}, {}, "some"},
      {"equal times: first", {installed("first", {}, 3), installed("second", {}, 3)}, {}, "first"},
      {"connection of a process not in the list is ignored", {installed("ide", {21})}, {22}, "ide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
      // The link names neither a tool nor a range, so the test family answers the first request
      // from its relaxed list.
      larkspur().relaxedCandidates = c.candidates;
      for (int64_t pid : c.connected) co_await Connect(pid);
      const bool taken = co_await UriRoutingFuncs::routeUriToTool(Uri::parse("velmora://tool/x?p=1"));
      EXPECT_TRUE(taken);
      const auto links = handed().take();
      EXPECT_EQ(links.size(), 1u);
      // A plain return, as in the ASSERT macros, is not allowed in a coroutine, so the size is
      // checked again before indexing.
      if (links.size() != 1) co_return;
      // "conn 12" means the link went to the handler registered for that process; a bare name
      // means the candidate's own handle was called.
      EXPECT_EQ(links[0], std::string(c.expected) + " <- velmora://tool/x?p=1");
    });
  }
}

TEST(ToolRouting, FamilyParameterAndRelaxedSearch) {
  CapturedLog log;
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    // Only the relaxed lists are filled. A request with a tool or a range therefore finds nothing
    // at first and forces the second search.
    other().relaxedCandidates = {installed("other-ide")};
    larkspur().relaxedCandidates = {installed("lark-ide")};
    // The parameter's name in any case, its value exactly.
    EXPECT_TRUE(co_await UriRoutingFuncs::routeUriToTool(Uri::parse("velmora://tool?TOOL_FAMILY=other&tool=IU")));
    EXPECT_EQ(handed().take(), (std::vector<std::string>{"other-ide <- velmora://tool?TOOL_FAMILY=other&tool=IU"}));
    // The strict request went first, then the relaxed one without tools, range and plugins.
    EXPECT_EQ(other().requests.size(), 2u);
    if (other().requests.size() != 2) co_return;
    EXPECT_EQ(other().requests[0].tools.size(), 1u);
    EXPECT_TRUE(other().requests[1].tools.empty());
    EXPECT_FALSE(other().requests[1].version);
    // The relaxed request drops the restrictions but keeps the raw parameters, so a family can
    // still read the rest of the query.
    EXPECT_EQ(other().requests[1].rawParameters, other().requests[0].rawParameters);
    EXPECT_TRUE(larkspur().requests.empty());

    // The family name is compared by exact case, so "Other" matches no family and the link is
    // refused.
    EXPECT_FALSE(co_await UriRoutingFuncs::routeUriToTool(Uri::parse("velmora://tool?tool_family=Other")));
    larkspur().relaxedCandidates.clear();
    other().relaxedCandidates.clear();
    // The minimum version makes the first request strict, and with both relaxed lists now empty
    // the second search fails too.
    EXPECT_FALSE(co_await UriRoutingFuncs::routeUriToTool(Uri::parse("velmora://open/p?tool_min_version=1&attempt=x")));
    EXPECT_TRUE(handed().take().empty());
  });
  const auto debug = log.messages(Level::DEBUG);
  const auto has = [&](const std::string& line) { return std::find(debug.begin(), debug.end(), line) != debug.end(); };
  EXPECT_TRUE(has("Unknown family Other requested in URL, can't route"));
  EXPECT_TRUE(has("No candidates with strict matching, relaxing tool restrictions"));
  EXPECT_TRUE(has("No candidates found for velmora://open/p with relaxed restrictions, failing"));
  EXPECT_TRUE(has("Found 1 candidates for velmora://tool: /opt/other-ide (process null)"));
}

TEST(ToolRouting, DebugTextNamesPathOrNameAndProcess) {
  // Without an install path the display name is printed; with one, the path is. An absent process
  // id is printed as null.
  EXPECT_EQ(UriRoutingFuncs::getDebugText({installed("a", {}, std::nullopt, false), 42}), "a (process 42)");
  EXPECT_EQ(UriRoutingFuncs::getDebugText({installed("b"), std::nullopt}), "/opt/b (process null)");
  // A candidate with two running processes becomes two entries in the order of its ids, which is
  // how a connection of the second process can be found.
  const auto entries = ProcessRoutingCandidateFuncs::perProcess(installed("c", {3, 4}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].pid, 4);
  // A candidate without a report returns this fixed earliest time instead of an empty value, so
  // times can be compared directly.
  EXPECT_EQ(installed("d")->getLastUsedAt(), UriRoutingCandidate::DISTANT_PAST);
}

TEST(UriHandlers, ConnectionsAreUniqueByPidAndTheFallbackIsSingle) {
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    co_await Connect(1);
    co_await Connect(2);
    // The error is kept and examined after the try block. The calls that follow check that the
    // refused change left both earlier connections in place and that the first handler for process
    // 1 still answers.
    std::exception_ptr duplicate;
    try {
      co_await Connect(1);
    } catch (...) {
      duplicate = std::current_exception();
    }
    EXPECT_TRUE(duplicate);
    EXPECT_NE(quill::util::MessageOf(duplicate).find("which is marked as unique"), std::string::npos);
    EXPECT_TRUE(UriHandlerConnection::getOrNull(1));
    EXPECT_TRUE(UriHandlerConnection::getOrNull(2));
    EXPECT_FALSE(UriHandlerConnection::getOrNull(3));
    co_await UriHandlerConnection::getOrNull(1)->getHandler()(Uri::parse("velmora://tool/still-works"));
    EXPECT_EQ(handed().take(), (std::vector<std::string>{"conn 1 <- velmora://tool/still-works"}));
    co_await Disconnect(1);
    EXPECT_FALSE(UriHandlerConnection::getOrNull(1));

    // Unlike getOrNull for connections, a missing fallback is an error and not a null result.
    try {
      FallbackUriHandler::get();
      ADD_FAILURE() << "found";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), "Fallback URI handler registration not found");
    }
    auto registerFallback = [](const ChangeScope& scope) {
      FallbackUriHandler::register_(scope, [](std::string, std::string) -> Task<void> { co_return; });
    };
    co_await ChangeFuncs::change(registerFallback);
    EXPECT_TRUE(FallbackUriHandler::get());
    try {
      // The same change a second time is refused with the fallback's own message, not with the
      // kernel's text about unique attributes.
      co_await ChangeFuncs::change(registerFallback);
      ADD_FAILURE() << "registered twice";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), "Duplicate fallback URI handler registration");
    }
  });
}

// The wait with its one-second polls counted: `atPoll` runs changes before the poll of that number.
struct PollScript {
  // Keys are poll numbers starting at 1. Key 0 is special: its change runs before the wait begins
  // and sets the starting state.
  std::map<int, std::function<Task<void>()>> atPoll;
  int polls = 0;
};

// Keeps only the info lines about connections, so other messages at that level cannot disturb the
// comparison.
std::vector<std::string> connectionLines(CapturedLog& log) {
  std::vector<std::string> out;
  for (const auto& line : log.messages(Level::INFO)) {
    if (line.find("URI handler connection") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Returns the number of polls the wait needed. The count lives in the script and is not reset
// here, so a script that has already polled would carry its count into the next call.
int pollsUntilGone(int64_t pid, bool exitObserved, PollScript& script) {
  int result = -1;
  InKernel([&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    if (auto first = script.atPoll.find(0); first != script.atPoll.end()) co_await first->second();
    // Replaces the real sleep, so the polls take no time. The scripted change is completed inside
    // the sleep, which means the connection check after that poll already sees it.
    AwaitUriHandlerConnectionGoneFuncs::Sleep sleep = [&](std::chrono::seconds delay) -> Task<void> {
      EXPECT_EQ(delay, std::chrono::seconds(1));
      ++script.polls;
      if (auto step = script.atPoll.find(script.polls); step != script.atPoll.end()) co_await step->second();
    };
    // Looks the connection up anew on each call, so connections opened or closed by the script
    // during the wait are noticed.
    std::function<bool()> connected = [pid] { return UriHandlerConnection::getOrNull(pid) != nullptr; };
    co_await AwaitUriHandlerConnectionGoneFuncs::awaitUriHandlerConnectionGone(pid, exitObserved, sleep, connected);
    result = script.polls;
  });
  return result;
}

TEST(AwaitConnectionGone, GraceAndConnectionDecideTheWait) {
  {
    CapturedLog log;
    PollScript none;
    EXPECT_EQ(pollsUntilGone(5, true, none), 0);  // exit observed, no connection: at once
    // The same script can be used again because the first call did not poll and left the count at
    // 0.
    EXPECT_EQ(pollsUntilGone(5, false, none), 30);  // no handle: 30 absent polls
    EXPECT_TRUE(connectionLines(log).empty());
  }
  {
    CapturedLog log;
    PollScript held;
    held.atPoll[0] = [] { return Connect(5); };
    held.atPoll[3] = [] { return Disconnect(5); };
    // With the exit observed there is no grace period: the wait ends on poll 3, where the
    // connection closes. The message appears once, not once per poll.
    EXPECT_EQ(pollsUntilGone(5, true, held), 3);
    EXPECT_EQ(connectionLines(log),
              (std::vector<std::string>{"Process 5 still holds a URI handler connection, keeping it while that connection is open"}));
  }
  {
    PollScript late;  // registered after 10 polls, gone 20 later: the grace no longer counts
    late.atPoll[10] = [] { return Connect(6); };
    late.atPoll[30] = [] { return Disconnect(6); };
    // The connection is open from poll 10 to poll 30, and the wait ends as soon as it closes.
    // Starting 30 absent polls afresh at that point would give 60.
    EXPECT_EQ(pollsUntilGone(6, false, late), 30);
  }
  {
    PollScript longHeld;
    longHeld.atPoll[0] = [] { return Connect(7); };
    longHeld.atPoll[45] = [] { return Disconnect(7); };
    // An open connection holds the wait beyond the 30 polls of the grace period, and closing it at
    // poll 45 ends the wait on that same poll.
    EXPECT_EQ(pollsUntilGone(7, false, longHeld), 45);
  }
}

}  // namespace
}  // namespace app::daemon::uri::handler::testing
