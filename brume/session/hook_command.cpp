#include "brume/session/hook_command.h"

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>

#include "brume/session/channel.h"
#include "brume/session/hook_delivery.h"
#include "brume/session/session_id.h"
#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kEventLimit = 1048576;

struct SupervisorAddress {
  std::string dir;
  std::string id;
};

std::optional<SupervisorAddress> supervisor_address(const std::optional<std::string>& option, HookSteps& steps) {
  auto id = steps.environment("BRUME_SESSION_ID");
  if (!id || !quill::util::IsValidUtf8(*id) || !parse_session_id(*id)) return std::nullopt;
  auto dir = steps.existing_dir(option);
  if (!dir) return std::nullopt;
  return SupervisorAddress{*dir, *id};
}

using EventChannel = Channel<std::optional<Bytes>>;

// Standard input to its end, on a thread of its own so that the deadline holds when it never ends.
std::optional<Bytes> read_event(const HookSteps::InputRead& read_input, Steady::time_point deadline) {
  auto [sender, receiver] = EventChannel::make(1);
  auto shared_sender = std::make_shared<EventChannel::Sender>(std::move(sender));
  try {
    std::thread([shared_sender, read_input] {
      Bytes event;
      std::vector<uint8_t> buffer(65536);
      std::optional<Bytes> result;
      for (;;) {
        auto n = read_input(buffer.data(), buffer.size());
        if (!n) break;
        if (*n == 0) {
          result = std::move(event);
          break;
        }
        event.insert(event.end(), buffer.begin(), buffer.begin() + std::ptrdiff_t(*n));
        if (event.size() > kEventLimit) break;
      }
      (void)shared_sender->send(std::move(result));
      shared_sender->reset();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::optional<Bytes> event;
  if (!receiver.try_receive(event) && receiver.receive(event, steady_clock(), deadline) != EventChannel::Receiver::Status::Item)
    return std::nullopt;
  return event;
}

// The longest wait the clock can add to now with room to spare (about 73 years): a longer
// --wait-ms waits this long.
constexpr uint64_t kLongestWaitMs =
    uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Steady::duration::max()).count() / 4);

enum class ViaSupervisor { Answered, NotTaken, GaveUp };

// Hands the event to the supervisor; NotTaken sends it directly instead.
ViaSupervisor through_supervisor(HookSteps& steps, const SupervisorAddress& address, const HookTarget& target,
                                 const Bytes& event, Steady::time_point deadline, std::optional<Bytes>& answer) {
  if (!steps.connect_supervisor(address.dir, address.id, deadline)) return ViaSupervisor::NotTaken;
  auto first = steps.read_frame(deadline);
  if (!first || !std::holds_alternative<frame::InfoFrame>(*first)) return ViaSupervisor::GaveUp;
  if (!std::get<frame::InfoFrame>(*first).info.hooks) return ViaSupervisor::NotTaken;
  if (deadline - Steady::now() <= Steady::duration::zero()) return ViaSupervisor::GaveUp;
  auto bytes = frame_encode(frame::Hook{target, event});
  if (!bytes || !steps.send_frame(*bytes, deadline)) return ViaSupervisor::GaveUp;
  while (auto frame = steps.read_frame(deadline)) {
    if (auto* reply = std::get_if<frame::HookAnswer>(&*frame)) {
      if (reply->status == frame::AnswerStatus::Delivered) answer = std::move(reply->body);
      break;
    }
  }
  return ViaSupervisor::Answered;
}

}  // namespace

uint32_t run_hook_flow(const std::optional<std::string>& session_dir, const HookArgs& args, HookSteps& steps) {
  auto address = supervisor_address(session_dir, steps);
  auto deadline = Steady::now() + std::chrono::milliseconds(std::min(args.wait_ms, kLongestWaitMs));
  auto event = read_event(steps.input_reader(), deadline);
  if (!event) return 0;
  auto token = steps.environment(args.token_env);
  if (!token || token->empty() || !quill::util::IsValidUtf8(*token)) return 0;
  HookTarget target{*token, args.endpoint, args.port_file, args.wait_ms};
  if (!hook_target_is_sendable(target)) return 0;
  std::optional<Bytes> answer;
  ViaSupervisor via = address ? through_supervisor(steps, *address, target, *event, deadline, answer) : ViaSupervisor::NotTaken;
  if (via == ViaSupervisor::NotTaken) {
    auto posted = post_hook_event(target, *event, {{"Brume-Hook-Fired-At", std::to_string(now_unix_ms())}}, deadline);
    if (posted && posted->status >= 200 && posted->status <= 299) answer = std::move(posted->body);
  }
  if (answer) steps.write_output(*answer);
  return 0;
}

}  // namespace brume::session
