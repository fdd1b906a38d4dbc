// The gRPC framing pieces on their own: frame reassembly and its checks, status fields, header values.

#include <gtest/gtest.h>

#include <sstream>

#include "ombrix/transport/bytes_text.h"
#include "ombrix/transport/grpc_frame.h"
#include "ombrix/transport/grpc_status.h"
#include "ombrix/transport/tcp_server.h"
#include "ombrix/transport/tls.h"
#include "ombrix/transport/vsock.h"
#include "raw_h2_client.h"

namespace {

using namespace ombrix::transport;
using testing_support::Frame;
using testing_support::FrameHeader;

// The frames the decoder holds, each payload copied out of its buffer.
using Item = std::variant<std::string, Status>;
std::vector<Item> Drain(FrameDecoder& decoder) {
  std::vector<Item> items;
  while (auto item = decoder.NextView()) {
    if (item->index() == 1) {
      items.emplace_back(std::get<1>(std::move(*item)));
    } else {
      items.emplace_back(std::string(std::get<0>(*item)));
    }
  }
  return items;
}

TEST(FrameDecoder, ReassemblesFramesSplitAtEveryByte) {
  const std::string wire = Frame("first") + Frame("") + Frame(std::string(300, 'z'));
  FrameDecoder decoder;
  std::vector<std::string> payloads;
  for (char byte : wire) {
    decoder.Adopt(std::string(1, byte));
    for (auto& item : Drain(decoder)) payloads.push_back(std::get<std::string>(item));
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "", std::string(300, 'z')}));
  EXPECT_FALSE(decoder.Finish().has_value());
}

// Views of every frame in the buffer stay valid together until more bytes come, and an adopted
// chunk joins a partial frame whatever the split.
TEST(FrameDecoder, ViewsLastUntilTheNextChunkAndAdoptedChunksJoinPartialFrames) {
  const std::string wire = Frame("first") + Frame("") + Frame(std::string(70000, 'z')) + Frame("last");
  for (std::size_t split : {std::size_t{0}, std::size_t{3}, std::size_t{10}, std::size_t{12}, std::size_t{500},
                            wire.size() - 6, wire.size()}) {
    FrameDecoder decoder;
    decoder.Adopt(wire.substr(0, split));
    std::vector<std::string_view> views;
    while (auto item = decoder.NextView()) views.push_back(std::get<std::string_view>(*item));
    std::vector<std::string> payloads(views.begin(), views.end());
    decoder.Adopt(wire.substr(split));
    while (auto item = decoder.NextView()) payloads.emplace_back(std::get<std::string_view>(*item));
    EXPECT_EQ(payloads, (std::vector<std::string>{"first", "", std::string(70000, 'z'), "last"})) << split;
    EXPECT_FALSE(decoder.Finish().has_value()) << split;
  }
}

TEST(FrameDecoder, RefusesBadHeadersBeforeThePayloadArrives) {
  struct Case {
    std::string wire;
    StatusCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {FrameHeader(3, 1), StatusCode::kInternal,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {FrameHeader(3, 7), StatusCode::kInternal,
       "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and 1), while sending "
       "request"},
      {FrameHeader(0xFFFFFFFF), StatusCode::kOutOfRange,
       "Error, message length too large: found 4294967295 bytes, the limit is: 4194304 bytes"},
      {FrameHeader(101), StatusCode::kOutOfRange,
       "Error, message length too large: found 101 bytes, the limit is: 100 bytes"},
  };
  for (const auto& c : cases) {
    FrameDecoder decoder(c.wire == FrameHeader(101) ? 100 : kDefaultMaxRequestMessage);
    decoder.Adopt(c.wire);  // header only: no payload follows
    auto items = Drain(decoder);
    ASSERT_EQ(items.size(), 1u);
    const auto& status = std::get<Status>(items[0]);
    EXPECT_EQ(status.code, c.code);
    EXPECT_EQ(status.message, c.message);
    decoder.Adopt("more");
    EXPECT_FALSE(decoder.NextView().has_value()) << "a failed decoder stays failed";
  }
}

TEST(FrameDecoder, LengthEqualToTheLimitPassesAndEndInsideAFrameFails) {
  FrameDecoder decoder(4);
  decoder.Adopt(Frame("abcd"));
  auto items = Drain(decoder);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<std::string>(items[0]), "abcd");
  for (std::size_t cut : {1u, 4u, 6u}) {
    FrameDecoder partial;
    partial.Adopt(Frame("abcd").substr(0, cut));
    EXPECT_TRUE(Drain(partial).empty());
    ASSERT_TRUE(partial.Finish().has_value()) << cut;
    EXPECT_EQ(partial.Finish()->message, "Unexpected EOF decoding stream.");
  }
}

TEST(ResponseLength, LimitsOfTheEncoder) {
  EXPECT_FALSE(CheckResponseLength(10, std::nullopt).has_value());
  EXPECT_FALSE(CheckResponseLength(10, 10).has_value());
  EXPECT_EQ(CheckResponseLength(11, 10)->code, StatusCode::kOutOfRange);
  auto huge = CheckResponseLength(kMaxFrameLength + 1, std::nullopt);
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->code, StatusCode::kResourceExhausted);
  EXPECT_EQ(huge->message, "Cannot return body with more than 4GB of data but got 4294967296 bytes");
}

TEST(StatusFields, CarryCodeTextDetailsAndMetadataButNoReservedNames) {
  Status status(StatusCode::kNotFound, "no file 100%\n");
  status.details = "\x01\x02\x03\x04";
  status.metadata = {{"x-extra", "1"}, {"grpc-status", "0"}, {"content-type", "text/plain"}};
  Metadata expected = {{"grpc-status", "5"},
                       {"grpc-message", "no file 100%25%0A"},
                       {"grpc-status-details-bin", "AQIDBA"},
                       {"x-extra", "1"}};
  EXPECT_EQ(StatusFields(status), expected);
  EXPECT_EQ(StatusFields(Status::Ok()), (Metadata{{"grpc-status", "0"}}));
  EXPECT_EQ(PercentDecode(PercentEncode("ä 100%\t")), "ä 100%\t");
}

TEST(GrpcTimeout, ParsesEveryUnitAndIgnoresWhatItCannotParse) {
  using namespace std::chrono;
  EXPECT_EQ(ParseGrpcTimeout("1H"), hours(1));
  EXPECT_EQ(ParseGrpcTimeout("2M"), minutes(2));
  EXPECT_EQ(ParseGrpcTimeout("3S"), seconds(3));
  EXPECT_EQ(ParseGrpcTimeout("100m"), milliseconds(100));
  EXPECT_EQ(ParseGrpcTimeout("5u"), microseconds(5));
  EXPECT_EQ(ParseGrpcTimeout("99999999n"), nanoseconds(99999999));
  for (const char* bad : {"", "S", "10", "123456789S", "1x", "-1S", "1.5S"})
    EXPECT_FALSE(ParseGrpcTimeout(bad).has_value()) << bad;
}

TEST(PortReport, BothForms) {
  EXPECT_EQ(FormatPortReport(443, false), std::string("\x01\xBB", 2));
  EXPECT_EQ(FormatPortReport(8080, true), "~OUTPUT: {\"remote_port\":8080}\n");
  EXPECT_EQ(FormatPortReport(65535, true), "~OUTPUT: {\"remote_port\":65535}\n");
  EXPECT_EQ(FormatVsockPortReport(1234), "Port: 1234|");
}

TEST(LoopbackHosts, OnlyLoopbackNamesAndLiterals) {
  for (const char* host : {"127.0.0.1", "127.5.6.7", "::1", "localhost"}) EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"0.0.0.0", "::", "10.0.0.1", "example.com"}) EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

TEST(PemBlocks, EndAtTheFirstEndLineAndLeaveTheRestUnread) {
  std::istringstream in(
      "junk before\n-----BEGIN CERTIFICATE-----\nAAAA\n -----END CERTIFICATE-----\n-----END CERTIFICATE-----\n"
      "-----BEGIN X-----\r\n-----END \r\n-----END Y-----\nrest");
  EXPECT_EQ(ReadPemBlock(in),
            "junk before\n-----BEGIN CERTIFICATE-----\nAAAA\n -----END CERTIFICATE-----\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(ReadPemBlock(in), "-----BEGIN X-----\r\n-----END \r\n");
  EXPECT_EQ(ReadPemBlock(in), "-----END Y-----\n");
  std::string rest;
  std::getline(in, rest);
  EXPECT_EQ(rest, "rest");
}

TEST(PemBlocks, EndOfInputAndInvalidTextFail) {
  std::istringstream two("-----END A-----\n-----END B-----\n");
  ReadPemBlock(two);
  ReadPemBlock(two);
  try {
    ReadPemBlock(two);
    FAIL();
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("EOF while reading PEM block"), std::string::npos);
  }
  std::istringstream unterminated("-----BEGIN A-----\nAAAA");
  EXPECT_THROW(ReadPemBlock(unterminated), std::system_error);
  std::istringstream latin1("caf\xe9\n-----END A-----\n");
  EXPECT_THROW(ReadPemBlock(latin1), std::system_error);
}

TEST(BytesText, EscapesAndSummarisesLongPayloads) {
  EXPECT_EQ(FormatBytesForLog(""), "\"\"");
  EXPECT_EQ(FormatBytesForLog(std::string("a\"\\\0\b\t\n\r\x7f", 9)), "\"a\"\\\\0\\b\\t\\n\\r\\x7f\"");
  std::string short_tail(66, 'x');
  EXPECT_EQ(FormatBytesForLog(short_tail), "\"" + short_tail + "\"");
  std::string long_payload(1000, '\x01');
  EXPECT_EQ(FormatBytesForLog(long_payload), "\"" + [] {
    std::string head;
    for (int i = 0; i < 64; ++i) head += "\\x01";
    return head;
  }() + "[... 1000 bytes total]\"");
}

}  // namespace
