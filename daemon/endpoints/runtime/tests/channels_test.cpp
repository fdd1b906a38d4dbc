/*
 * Exercises channelInOut, which joins raw frame channels to a typed Duplex while a handler runs.
 * Incoming frames are decoded before the handler receives them, and what it sends is encoded onto
 * the raw outgoing channel. The tests prepare the raw channels, run the exchange to its end inside
 * RunBlocking, and then look at the frames left behind or at the exception that came out. Nothing
 * reads the raw outgoing channel during an exchange, so what a handler sends has to fit its
 * capacity.
 */
#include "daemon/endpoints/runtime/shared/channels.h"

#include <gtest/gtest.h>

namespace wire {

struct Word {
  // The codec writes this after the record's own members, which is the order WordJson spells out.
  static constexpr std::string_view kTag = "word";
  std::string text;
  bool operator==(const Word&) const = default;
};
QUILL_RECORD(Word, text)

using Message = std::variant<Word, app::daemon::endpoints::runtime::shared::Unknown>;

}  // namespace wire

namespace {

namespace shared = app::daemon::endpoints::runtime::shared;
using quill::runtime::Channel;
using quill::runtime::RunBlocking;
using quill::runtime::Task;
using shared::ChannelsFuncs;
using shared::Frame;
using shared::RawDuplex;

using Bundle = shared::InOutSerializers<wire::Message, wire::Message>;

// Inserts the text without escaping, so callers must pass text that needs none.
std::string WordJson(const std::string& text) { return R"({"text":")" + text + R"(","type":"word"})"; }

// Takes out what is buffered and stops at the first receive that gives nothing, whether the
// channel is empty or closed. TryReceive does not suspend, so this works outside a coroutine and
// on a channel that is still open.
std::vector<std::string> Drain(Channel<Frame>& channel) {
  std::vector<std::string> texts;
  for (;;) {
    auto next = channel.TryReceive();
    if (!next.IsSuccess()) return texts;
    texts.push_back(next.Value().data);
  }
}

TEST(ChannelInOut, EverythingTheHandlerSentIsHandedOnBeforeItReturns) {
  Channel<Frame> rawIn(shared::kRawChannelCapacity);
  Channel<Frame> rawOut(shared::kRawChannelCapacity);
  // Capturing by reference works because RunBlocking returns only after the coroutine has
  // finished, while the channels are still in scope.
  RunBlocking([&]() -> Task<void> {
    co_await ChannelsFuncs::channelInOut(RawDuplex(rawIn, rawOut), shared::WsDuplexSerializers<Bundle>(),
                                         [](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                           const std::vector<std::string> texts{"1", "2", "3"};
                                           for (const auto& text : texts) {
                                             auto send = duplex.outgoing().Send(wire::Word{text});
                                             co_await send;
                                           }
                                         });
  });
  // Neither raw channel is closed by the exchange: that is the runner's.
  EXPECT_FALSE(rawOut.IsClosedForSend());
  EXPECT_FALSE(rawIn.IsClosedForSend());
  // The handler returned right after its third send, so a missing last frame would mean that the
  // exchange ended before handing everything on.
  EXPECT_EQ(Drain(rawOut), (std::vector<std::string>{WordJson("1"), WordJson("2"), WordJson("3")}));
}

TEST(ChannelInOut, MalformedTextAfterTwoGoodOnesEndsTheExchangeWithTheDecodingFailure) {
  Channel<Frame> rawIn(shared::kRawChannelCapacity);
  // The third text breaks off after its key. rawIn stays open, so the receive loop cannot end
  // through a normal close, only through the failure.
  for (const auto& text : {WordJson("a"), WordJson("b"), std::string(R"({"text":)")}) rawIn.TrySend(Frame::text(text));
  std::vector<std::string> taken;
  std::exception_ptr failure;
  RunBlocking([&]() -> Task<void> {
    try {
      co_await ChannelsFuncs::channelInOut(RawDuplex(rawIn, std::nullopt), shared::WsDuplexSerializers<Bundle>(),
                                           [&](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                             for (;;) {
                                               // Throws once the incoming side has failed; the loop
                                               // has no other way out.
                                               auto next = co_await duplex.incoming().Receive();
                                               taken.push_back(std::get<wire::Word>(next).text);
                                             }
                                           });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  // FindCause also looks behind an outer exception, so the decoding failure is found even when it
  // arrives wrapped.
  EXPECT_NE(quill::util::FindCause<shared::JsonDecodingException>(failure), nullptr);
}

TEST(ChannelInOut, ClosedRawIncomingEndsTheReceiveLoopNormally) {
  Channel<Frame> rawIn(shared::kRawChannelCapacity);
  rawIn.TrySend(Frame::text(WordJson("only")));
  // Closed with one frame still buffered: that frame has to be delivered before the handler sees
  // the close.
  rawIn.Close();
  std::vector<std::string> taken;
  RunBlocking([&]() -> Task<void> {
    co_await ChannelsFuncs::channelInOut(RawDuplex(rawIn, std::nullopt), shared::WsDuplexSerializers<Bundle>(),
                                         [&](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                           for (;;) {
                                             // Gives the close back as a value, where Receive
                                             // would throw.
                                             auto next = co_await duplex.incoming().ReceiveCatching();
                                             if (next.IsClosed()) {
                                               // A cause means that the exchange failed, no cause a
                                               // normal end. Without this line a decoding failure
                                               // would look like a clean finish.
                                               if (next.Cause()) std::rethrow_exception(next.Cause());
                                               co_return;
                                             }
                                             taken.push_back(std::get<wire::Word>(next.Value()).text);
                                           }
                                         });
  });
  EXPECT_EQ(taken, std::vector<std::string>{"only"});
}

TEST(ChannelInOut, HandlerFailureComesAfterWhatItSent) {
  Channel<Frame> rawOut(shared::kRawChannelCapacity);
  std::exception_ptr failure;
  RunBlocking([&]() -> Task<void> {
    try {
      co_await ChannelsFuncs::channelInOut(RawDuplex(std::nullopt, rawOut), shared::WsDuplexSerializers<Bundle>(),
                                           [](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                             auto send = duplex.outgoing().Send(wire::Word{"before"});
                                             co_await send;
                                             // Thrown after the send has completed, so the
                                             // exchange has to hand on "before" and only then pass
                                             // the failure to its caller.
                                             throw quill::util::IllegalStateException("handler broke");
                                           });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  EXPECT_EQ(Drain(rawOut), std::vector<std::string>{WordJson("before")});
  // ASSERT guards the next line, which dereferences the pointer.
  ASSERT_NE(quill::util::FindCause<quill::util::IllegalStateException>(failure), nullptr);
  EXPECT_STREQ(quill::util::FindCause<quill::util::IllegalStateException>(failure)->what(), "handler broke");
}

TEST(ChannelInOut, MessageThatCannotBeEncodedFailsTheExchange) {
  Channel<Frame> rawOut(shared::kRawChannelCapacity);
  std::exception_ptr failure;
  RunBlocking([&]() -> Task<void> {
    try {
      co_await ChannelsFuncs::channelInOut(RawDuplex(std::nullopt, rawOut), shared::WsDuplexSerializers<Bundle>(),
                                           [](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                             // Unknown can be received but not written, so handing
                                             // it to the outgoing side works and the failure comes
                                             // only at encoding.
                                             wire::Message unknown(shared::Unknown{});
                                             auto send = duplex.outgoing().Send(std::move(unknown));
                                             co_await send;
                                             // Keeps the handler busy when encoding fails, so the
                                             // failure has to reach the caller while the handler
                                             // is still suspended.
                                             co_await quill::runtime::Delay(std::chrono::seconds(30));
                                           });
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_NE(quill::util::FindCause<quill::util::IllegalStateException>(failure), nullptr);
  EXPECT_STREQ(quill::util::FindCause<quill::util::IllegalStateException>(failure)->what(), "Cannot serialize Unknown");
  EXPECT_TRUE(Drain(rawOut).empty());
}

TEST(ChannelInOut, AbsentSidesAreRefusedByName) {
  std::vector<std::string> refusals;
  Channel<Frame> rawOut(shared::kRawChannelCapacity);
  Channel<Frame> rawIn(shared::kRawChannelCapacity);
  // Closed in advance and empty, so the pass that reads from it has nothing to wait for.
  rawIn.Close();
  // Each pass opens one side and asks for the other: false gives only the outgoing channel and
  // calls incoming(), true the reverse.
  for (const bool incoming : {false, true}) {
    RunBlocking([&]() -> Task<void> {
      auto raw = incoming ? RawDuplex(rawIn, std::nullopt) : RawDuplex(std::nullopt, rawOut);
      co_await ChannelsFuncs::channelInOut(std::move(raw), shared::WsDuplexSerializers<Bundle>(),
                                           [&](const shared::Duplex<wire::Message, wire::Message>& duplex) -> Task<void> {
                                             // Opening an exchange with one side is allowed; the
                                             // refusal comes when the handler asks for the absent
                                             // one. It is caught inside the handler, so both
                                             // passes end normally.
                                             try {
                                               if (incoming) {
                                                 duplex.outgoing();
                                               } else {
                                                 duplex.incoming();
                                               }
                                             } catch (const quill::util::IllegalStateException& e) {
                                               refusals.push_back(e.what());
                                             }
                                             co_return;
                                           });
    });
  }
  // The order follows the loop: the false pass is refused its incoming channel first.
  EXPECT_EQ(refusals, (std::vector<std::string>{"Incoming channel was not requested", "Outgoing channel was not requested"}));
}

}  // namespace
