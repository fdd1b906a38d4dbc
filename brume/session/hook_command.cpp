#include "brume/session/hook_command.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "brume/session/channel.h"
#include "brume/session/hook_delivery.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_socket.h"
#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

using Steady = std::chrono::steady_clock;
constexpr size_t kEventLimit = 1048576;

struct SupervisorAddress {
  std::string dir;
  std::string id;
};

std::optional<SupervisorAddress> supervisor_address(const std::optional<std::string>& option) {
  const char* id_value = std::getenv("BRUME_SESSION_ID");
  if (!id_value || !quill::util::IsValidUtf8(id_value) || !parse_session_id(id_value)) return std::nullopt;
  auto configured = session_dir_option(option);
  if (!configured) return std::nullopt;
  auto dir = existing_session_dir(configured);
  if (!dir || !dir->has_value()) return std::nullopt;
  return SupervisorAddress{**dir, id_value};
}

using EventChannel = Channel<std::optional<Bytes>>;

std::optional<Bytes> read_event(Steady::time_point deadline) {
  auto [sender, receiver] = EventChannel::make(1);
  auto shared_sender = std::make_shared<EventChannel::Sender>(std::move(sender));
  try {
    std::thread([shared_sender] {
      pthread_setname_np(pthread_self(), "hook-stdin");
      Bytes event;
      std::vector<uint8_t> buffer(65536);
      std::optional<Bytes> result;
      for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) {
          result = std::move(event);
          break;
        }
        event.insert(event.end(), buffer.begin(), buffer.begin() + n);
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

enum class ViaSupervisor { Answered, NotTaken, GaveUp };

// Hands the event to the supervisor; NotTaken sends it directly instead.
ViaSupervisor through_supervisor(const SupervisorAddress& address, const HookTarget& target, const Bytes& event,
                                 Steady::time_point deadline, std::optional<Bytes>& answer) {
  auto sock = connect_with_deadline(session_socket_path(address.dir, address.id), deadline);
  if (!sock) return ViaSupervisor::NotTaken;
  auto first = frame_read_before(sock->fd(), deadline);
  if (!first || !std::holds_alternative<frame::InfoFrame>(*first)) return ViaSupervisor::GaveUp;
  if (!std::get<frame::InfoFrame>(*first).info.hooks) return ViaSupervisor::NotTaken;
  auto left = deadline - Steady::now();
  if (left <= Steady::duration::zero()) return ViaSupervisor::GaveUp;
  if (!set_write_timeout(sock->fd(), left)) return ViaSupervisor::GaveUp;
  auto bytes = frame_encode(frame::Hook{target, event});
  if (!bytes || !send_all(sock->fd(), bytes->data(), bytes->size())) return ViaSupervisor::GaveUp;
  while (auto frame = frame_read_before(sock->fd(), deadline)) {
    if (auto* reply = std::get_if<frame::HookAnswer>(&*frame)) {
      if (reply->status == frame::AnswerStatus::Delivered) answer = std::move(reply->body);
      break;
    }
  }
  return ViaSupervisor::Answered;
}

void write_answer(const Bytes& answer) {
  size_t done = 0;
  while (done < answer.size()) {
    ssize_t n = write(STDOUT_FILENO, answer.data() + done, answer.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

uint32_t run_hook_command(const std::optional<std::string>& session_dir, const HookArgs& args) {
  auto address = supervisor_address(session_dir);
  auto deadline = Steady::now() + std::chrono::milliseconds(args.wait_ms);
  auto event = read_event(deadline);
  if (!event) return 0;
  const char* token = std::getenv(args.token_env.c_str());
  if (!token || !*token || !quill::util::IsValidUtf8(token)) return 0;
  HookTarget target{token, args.endpoint, args.port_file, args.wait_ms};
  if (!hook_target_is_sendable(target)) return 0;
  std::optional<Bytes> answer;
  ViaSupervisor via = address ? through_supervisor(*address, target, *event, deadline, answer) : ViaSupervisor::NotTaken;
  if (via == ViaSupervisor::NotTaken) {
    auto posted = post_hook_event(target, *event, {{"Brume-Hook-Fired-At", std::to_string(now_unix_ms())}}, deadline);
    if (posted && posted->status >= 200 && posted->status <= 299) answer = std::move(posted->body);
  }
  if (answer) write_answer(*answer);
  return 0;
}

}  // namespace brume::session
