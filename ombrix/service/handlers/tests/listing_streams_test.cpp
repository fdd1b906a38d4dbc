// The listing streams in process: batches by encoded size, names that are not UTF-8, the error
// message, and a client that has gone.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ombrix/service/handlers/listing_streams.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix::service::handlers;
using ombrix::protocol::DirectoryListing;

// Every message the stream of `names` carries.
std::vector<DirectoryListing> Listed(ListingOutcome<std::string> outcome) {
  asio::io_context io;
  auto channel = MakeResponseChannel<DirectoryListing>(kListingChannelCapacity);
  asio::co_spawn(io, StreamDirectoryNames(std::move(outcome), std::move(channel.sender)), asio::detached);
  std::vector<DirectoryListing> messages;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto item = co_await channel.stream.Next()) messages.push_back(std::get<0>(std::move(*item)));
      },
      asio::detached);
  io.run();
  return messages;
}

TEST(ListingStreams, BatchesBelowTheSizeThreshold) {
  EXPECT_TRUE(Listed(std::vector<std::string>{}).empty());
  auto few = Listed(std::vector<std::string>{"a", "b", "c"});
  ASSERT_EQ(few.size(), 1u);
  EXPECT_EQ(few[0].names, (std::vector<std::string>{"a", "b", "c"}));
  // Entries of 1 MiB take 1 MiB + 3 + 1 bytes each: the fourth passes 3.5 MiB and ends the batch.
  std::vector<std::string> big(5, std::string(1 << 20, 'x'));
  big[3][0] = 'y';
  auto batches = Listed(big);
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].names.size(), 4u);
  EXPECT_EQ(batches[0].names.back()[0], 'y');
  EXPECT_EQ(batches[1].names.size(), 1u);
}

// A name of n bytes (n below 2^21) takes n + 3 + 1 encoded bytes. Two names adding up to exactly
// 3,670,015 bytes stay in the batch; one byte more sends it.
TEST(ListingStreams, TheBatchIsSentOnceItsSizeReachesThreeAndAHalfMebibytes) {
  struct Case {
    std::size_t second;
    std::vector<std::size_t> batch_sizes;
  } cases[] = {
      {1670007, {3}},     // 2,000,004 + 1,670,011 = 3,670,015
      {1670008, {2, 1}},  // 3,670,016
  };
  for (const auto& c : cases) {
    auto batches = Listed(std::vector<std::string>{std::string(2000000, 'a'), std::string(c.second, 'b'), "c"});
    std::vector<std::size_t> sizes;
    for (const auto& batch : batches) sizes.push_back(batch.names.size());
    EXPECT_EQ(sizes, c.batch_sizes) << c.second;
  }
}

TEST(ListingStreams, NamesThatAreNotUtf8AreLeftOut) {
  auto listed = Listed(std::vector<std::string>{"ok", "bad\xff", "fine"});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].names, (std::vector<std::string>{"ok", "fine"}));
}

TEST(ListingStreams, AnErrorIsOneMessage) {
  struct Case {
    ListingError error;
    std::string text;
    std::size_t outcome;
  };
  for (const Case& c : std::vector<Case>{
           {{"/d", "gone", ListingError::Kind::kFirst, ""}, "gone", 1},
           {{"/d", std::nullopt, ListingError::Kind::kThird, ""}, "", 3},
           {{"/d", "failed", ListingError::Kind::kWithDetail, "detail"}, "failed: detail", 0},
           {{"/d\xff", std::nullopt, ListingError::Kind::kWithDetail, "detail"}, "detail", 0},
       }) {
    auto listed = Listed(c.error);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].names.empty() && listed[0].entries.empty());
    EXPECT_EQ(listed[0].text, c.text);
    EXPECT_EQ(listed[0].outcome.index(), c.outcome);
    EXPECT_EQ(listed[0].path->path, c.error.path == "/d" ? "/d" : "/d\xef\xbf\xbd");
  }
}

TEST(ListingStreams, AClientThatHasGoneEndsTheStream) {
  asio::io_context io;
  auto channel = MakeResponseChannel<DirectoryListing>(kListingChannelCapacity);
  bool ended = false;
  asio::co_spawn(io, StreamDirectoryNames(std::vector<std::string>(16, std::string(1 << 20, 'x')), channel.sender),
                 [&](std::exception_ptr) { ended = true; });
  io.poll();
  EXPECT_FALSE(ended);  // two batches fill the channel; the third waits for room
  channel.stream = {};
  io.restart();
  io.poll();
  EXPECT_TRUE(ended);
}

}  // namespace
