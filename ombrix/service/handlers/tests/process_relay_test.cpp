// The StartProcess relay in process, with a stand-in process: its input queue and exit status are
// the test's, the client's stream is a list of messages.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ombrix/service/handlers/process_relay.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::service::handlers;
namespace pr = ombrix::protocol;
using ombrix::transport::MessageStream;

pr::MessageToProcess Stdin(const std::string& text) {
  pr::MessageToProcess message;
  message.message = pr::MessageToProcess::Stdin{pr::Bytes(text.begin(), text.end())};
  return message;
}
pr::MessageToProcess Eof() {
  pr::MessageToProcess message;
  message.message = pr::MessageToProcess::StdinEof{};
  return message;
}
pr::MessageToProcess Opener() {
  pr::MessageToProcess message;
  message.message = pr::MessageToProcess::StartProcess{};
  return message;
}

MessageStream<pr::MessageToProcess> Messages(std::vector<pr::MessageToProcess> messages) {
  auto rest = std::make_shared<std::vector<pr::MessageToProcess>>(std::move(messages));
  using Item = MessageStream<pr::MessageToProcess>::Item;
  return MessageStream<pr::MessageToProcess>([rest]() -> asio::awaitable<std::optional<Item>> {
    if (rest->empty()) co_return std::nullopt;
    auto next = std::move(rest->front());
    rest->erase(rest->begin());
    co_return Item(std::move(next));
  });
}

struct Relay {
  asio::io_context io;
  std::vector<pr::MessageFromProcess> answers;
  std::vector<std::string> inputs;  // "<data>" or "EOF"

  void Run(StartOutcome outcome, std::vector<pr::MessageToProcess> client,
           std::shared_ptr<ProcessInputQueue::Receiver> input = nullptr) {
    auto channel = MakeResponseChannel<pr::MessageFromProcess>(1);
    asio::co_spawn(io, SendMessagesToAndFromProcess(std::move(outcome), "/bin/tool", std::move(channel.sender),
                                                    Messages(std::move(client))),
                   asio::detached);
    asio::co_spawn(
        io,
        [this, stream = std::move(channel.stream)]() mutable -> asio::awaitable<void> {
          while (auto item = co_await stream.Next()) answers.push_back(std::get<0>(std::move(*item)));
        },
        asio::detached);
    if (input)
      asio::co_spawn(
          io,
          [this, input]() -> asio::awaitable<void> {
            while (auto item = co_await input->Receive()) {
              if (auto* data = std::get_if<std::shared_ptr<const pr::Bytes>>(&*item)) {
                inputs.emplace_back((*data)->begin(), (*data)->end());
              } else {
                inputs.push_back("EOF");
              }
            }
          },
          asio::detached);
    io.run();
  }
};

TEST(ProcessRelay, AFailedStartIsOneStartFailure) {
  Relay relay;
  relay.Run(FailedStart{2, "No such file or directory"}, {Stdin("never read")});
  ASSERT_EQ(relay.answers.size(), 1u);
  auto* failure = std::get_if<pr::MessageFromProcess::StartFailure>(&relay.answers[0].message);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->value.message, "Couldn't run /bin/tool: 2: No such file or directory");
  EXPECT_EQ(failure->value.errno_, 2);
  EXPECT_EQ(failure->value.kind, 0);
}

TEST(ProcessRelay, InputIsForwardedAndTheExitStatusEndsTheStream) {
  Relay relay;
  auto [input_sender, input_receiver] = ProcessInputQueue::Create(4);
  auto [exit_sender, exit_receiver] = ExitStatusQueue::Create(1);
  pr::ExitStatus status;
  status.status = pr::ExitStatus::Code{3};
  asio::co_spawn(relay.io, exit_sender->Send(status), asio::detached);
  exit_sender.reset();
  relay.Run(StartedProcess{std::move(input_sender), 42, std::move(exit_receiver)},
            {Stdin("a"), Opener(), Eof(), Stdin("b"), pr::MessageToProcess{}, Stdin("after the end")},
            std::move(input_receiver));
  ASSERT_EQ(relay.answers.size(), 2u);
  EXPECT_EQ(std::get<pr::MessageFromProcess::StartSuccess>(relay.answers[0].message).value.pid, 42);
  EXPECT_EQ(std::get<pr::MessageFromProcess::ExitStatus>(relay.answers[1].message).value, status);
  // A second StartProcess is ignored; an empty message ends the forwarding.
  EXPECT_EQ(relay.inputs, (std::vector<std::string>{"a", "EOF", "b"}));
}

TEST(ProcessRelay, ALostExitStatusEndsTheStreamAfterStartSuccess) {
  Relay relay;
  auto [input_sender, input_receiver] = ProcessInputQueue::Create(4);
  auto [exit_sender, exit_receiver] = ExitStatusQueue::Create(1);
  exit_sender.reset();
  relay.Run(StartedProcess{std::move(input_sender), 7, std::move(exit_receiver)}, {});
  ASSERT_EQ(relay.answers.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<pr::MessageFromProcess::StartSuccess>(relay.answers[0].message));
}

}  // namespace
