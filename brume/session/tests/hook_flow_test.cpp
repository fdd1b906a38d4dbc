// The portable hook flow over scripted steps, the way the Windows back end drives it: its environment,
// standard input and supervisor socket come from the steps; the callback server is a real one on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "brume/session/hook_command.h"
#include "fake_callback.h"
#include "harness.h"

namespace brume::session {
namespace {

using testing::FakeCallbackServer;
using testing::TempDir;

// An id of lower-case letters and digits that the flow accepts;
// AnInvalidSessionIdIsNotAskedForASupervisor uses its upper-case form as one that is refused.
constexpr const char* kId = "abcdefgh2345";

// Stands in for the platform side of the hook flow: the fields above the overrides script the
// answers, and connects, deadlines, sent and output record what the flow did. It holds plain
// values, so a test can copy it and give each case its own script and record.
class ScriptedHookSteps : public HookSteps {
 public:
  std::map<std::string, std::string> env;
  std::optional<std::string> dir;
  std::optional<std::string> input = std::string(R"({"event":1})");  // none: the read fails
  bool supervisor_listens = false;
  std::deque<SessionFrame> frames;  // what the supervisor sends
  std::vector<Bytes> sent;
  std::vector<std::pair<std::string, std::string>> connects;
  Bytes output;

  std::optional<std::string> environment(const std::string& name) override {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  }
  std::optional<std::string> existing_dir(const std::optional<std::string>&) override { return dir; }
  // The reader owns a copy of input behind a shared pointer, so reading leaves the field alone and
  // copies of the returned function go on from the same place. No value means a failed read, while
  // 0 means the end of the text.
  InputRead input_reader() override {
    auto text = std::make_shared<std::optional<std::string>>(input);
    return [text](uint8_t* buffer, size_t size) -> std::optional<size_t> {
      if (!*text) return std::nullopt;
      // With the default event of 11 bytes and a larger buffer, the first read gives 11 and the
      // next gives 0.
      size_t n = std::min(size, (*text)->size());
      std::copy_n((*text)->data(), n, buffer);
      (*text)->erase(0, n);
      return n;
    };
  }
  std::vector<Deadline> deadlines;  // of each connect
  // Notes the attempt before answering, so a refused connect is counted as well.
  bool connect_supervisor(const std::string& at, const std::string& id, Deadline deadline) override {
    connects.emplace_back(at, id);
    deadlines.push_back(deadline);
    return supervisor_listens;
  }
  // An empty queue answers at once with no frame, so a script with too few frames cannot hang the
  // test.
  std::optional<SessionFrame> read_frame(Deadline) override {
    if (frames.empty()) return std::nullopt;
    SessionFrame next = std::move(frames.front());
    frames.pop_front();
    return next;
  }
  bool send_frame(const Bytes& bytes, Deadline) override {
    sent.push_back(bytes);
    return true;
  }
  void write_output(const Bytes& bytes) override { output.insert(output.end(), bytes.begin(), bytes.end()); }
};

// Starts with a token, a port file and a real server but no session id, so a test must add
// BRUME_SESSION_ID to bring the supervisor into play.
struct HookFlow : ::testing::Test {
  FakeCallbackServer server{21500};
  TempDir tmp;
  HookArgs args;
  ScriptedHookSteps steps;
  void SetUp() override {
    server.write_port_file(tmp / "port");
    args = HookArgs{"HOOK_TOKEN", tmp / "port", "/hook", 2000};
    // The variable holds the whole value of the Authorization header, scheme included, and is
    // passed on unchanged.
    steps.env["HOOK_TOKEN"] = "Bearer t0k";
  }
  std::string output() const { return std::string(steps.output.begin(), steps.output.end()); }
  // The hooks flag decides whether the flow hands the event to the supervisor or turns to the
  // callback server.
  Info info(bool hooks) {
    Info i;
    i.id = kId;
    i.hooks = hooks;
    return i;
  }
};

TEST_F(HookFlow, WithoutASessionTheEventGoesStraightToTheCallbackServer) {
  EXPECT_EQ(run_hook_flow(std::nullopt, args, steps), 0u);
  EXPECT_TRUE(steps.connects.empty()) << "no BRUME_SESSION_ID: no supervisor is asked";
  std::string request = server.wait_request(0);
  EXPECT_NE(request.find("Authorization: Bearer t0k\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\n\r\n{\"event\":1}"), std::string::npos) << request;
  EXPECT_EQ(output(), "ok");
}

TEST_F(HookFlow, ASupervisorThatTakesHooksAnswersInsteadOfTheServer) {
  steps.env["BRUME_SESSION_ID"] = kId;
  steps.dir = tmp.path;
  steps.supervisor_listens = true;
  // The Output frame between the Info and the answer must be passed over: the flow has to keep
  // reading until the HookAnswer comes.
  steps.frames = {frame::InfoFrame{info(true)}, frame::Output{{'x'}},
                  frame::HookAnswer{frame::AnswerStatus::Delivered, {'y', 'e', 's'}}};
  EXPECT_EQ(run_hook_flow(std::nullopt, args, steps), 0u);
  ASSERT_EQ(steps.connects.size(), 1u);
  EXPECT_EQ(steps.connects[0], std::make_pair(tmp.path, std::string(kId)));
  ASSERT_EQ(steps.sent.size(), 1u);
  Bytes sent = steps.sent[0];
  auto decoded = frame_take_from_buffer(sent);
  ASSERT_TRUE(decoded.ok());
  const auto* hook = std::get_if<frame::Hook>(&std::get<SessionFrame>(decoded.value()));
  ASSERT_NE(hook, nullptr);
  EXPECT_EQ(hook->target.authorization, "Bearer t0k");
  EXPECT_EQ(std::string(hook->body.begin(), hook->body.end()), R"({"event":1})");
  EXPECT_EQ(output(), "yes");
  // The event takes one road only; a request here would mean that it was delivered twice.
  EXPECT_EQ(server.request_count(), 0u);
}

// A --wait-ms beyond what the clock can add waits as long as it can, instead of wrapping into the past.
TEST_F(HookFlow, AWaitTooLongForTheClockIsClampedNotWrapped) {
  steps.env["BRUME_SESSION_ID"] = kId;
  steps.dir = tmp.path;
  steps.supervisor_listens = true;
  // Each value breaks a different step: the first two do not fit a signed 64-bit count, and the
  // last two fit as milliseconds but not once turned into nanoseconds. 2^54 ms, for instance, is
  // about 1.8e22 ns, where a signed 64-bit count ends near 9.2e18.
  for (uint64_t wait_ms : {UINT64_MAX, uint64_t(1) << 63, uint64_t(INT64_MAX), uint64_t(1) << 54}) {
    // Frames are used up and deadlines pile up during a run, so each value needs its own copy.
    ScriptedHookSteps steps_of_case = steps;
    steps_of_case.frames = {frame::InfoFrame{info(true)}, frame::HookAnswer{frame::AnswerStatus::Delivered, {'y'}}};
    HookArgs long_wait = args;
    long_wait.wait_ms = wait_ms;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(run_hook_flow(std::nullopt, long_wait, steps_of_case), 0u);
    ASSERT_EQ(steps_of_case.deadlines.size(), 1u) << wait_ms;
    // Fifty years are about 1.6e18 ns, which still fits the clock, so this sum cannot overflow
    // itself; a wrapped deadline would lie before it.
    EXPECT_GT(steps_of_case.deadlines[0], before + std::chrono::hours(24 * 365 * 50)) << wait_ms;
    EXPECT_EQ(std::string(steps_of_case.output.begin(), steps_of_case.output.end()), "y") << wait_ms;
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HookFlow, ASupervisorWithoutHooksLeavesTheEventToTheServer) {
  steps.env["BRUME_SESSION_ID"] = kId;
  steps.dir = tmp.path;
  steps.supervisor_listens = true;
  // The Info alone settles the matter: no Hook frame is sent, and the server gets the event as if
  // there were no session.
  steps.frames = {frame::InfoFrame{info(false)}};
  EXPECT_EQ(run_hook_flow(std::nullopt, args, steps), 0u);
  EXPECT_EQ(steps.connects.size(), 1u);
  EXPECT_TRUE(steps.sent.empty());
  EXPECT_EQ(output(), "ok");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HookFlow, NothingIsDeliveredWithoutAnEventOrAToken) {
  struct Case {
    const char* name;
    // Applied to a fresh copy of the steps, so each case differs from a working delivery in one
    // point.
    std::function<void(ScriptedHookSteps&)> change;
  } cases[] = {
      {"the input fails", [](ScriptedHookSteps& s) { s.input.reset(); }},
      {"no token", [](ScriptedHookSteps& s) { s.env.erase("HOOK_TOKEN"); }},
      {"an empty token", [](ScriptedHookSteps& s) { s.env["HOOK_TOKEN"] = ""; }},
      {"a token of invalid UTF-8", [](ScriptedHookSteps& s) { s.env["HOOK_TOKEN"] = "\xff"; }},
  };
  for (const auto& c : cases) {
    ScriptedHookSteps steps_of_case = steps;
    c.change(steps_of_case);
    // The status is 0 even though nothing was delivered, so the caller cannot tell these cases
    // from the status.
    EXPECT_EQ(run_hook_flow(std::nullopt, args, steps_of_case), 0u) << c.name;
    EXPECT_TRUE(steps_of_case.output.empty()) << c.name;
  }
  // The cases share one server, so a single count at the end covers them all.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HookFlow, AnInvalidSessionIdIsNotAskedForASupervisor) {
  // The directory and the listening supervisor are in place, so only the id can keep the flow from
  // connecting.
  steps.env["BRUME_SESSION_ID"] = "ABCDEFGH2345";
  steps.dir = tmp.path;
  steps.supervisor_listens = true;
  EXPECT_EQ(run_hook_flow(std::nullopt, args, steps), 0u);
  EXPECT_TRUE(steps.connects.empty());
  EXPECT_EQ(output(), "ok");
}

}  // namespace
}  // namespace brume::session
