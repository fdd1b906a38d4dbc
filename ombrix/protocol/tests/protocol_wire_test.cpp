// Byte-level behaviour of the generated codecs: what is written, what is read back, what is refused
// and with which words.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/protocol/registry.h"

namespace ombrix::protocol {
namespace {

std::string Hex(std::string_view spaced) {
  std::string out;
  for (std::size_t i = 0; i < spaced.size();) {
    if (spaced[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(spaced.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string ToHex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

Bytes B(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

const std::string kFf9 = "ff ff ff ff ff ff ff ff ff";

struct EncodeCase {
  const char* what;
  std::function<std::string()> encode;
  std::string expected_hex;
};

template <class M>
std::function<std::string()> Enc(M message) {
  return [message] {
    std::string bytes = Encode(message);
    EXPECT_EQ(bytes.size(), EncodedLength(message));
    return bytes;
  };
}

TEST(ProtocolEncodeTest, WritesTheBytesOfEveryEdgeCase) {
  ErrnoMessageWithPath error_only;
  error_only.error.emplace();
  ErrnoMessageWithPath error_and_empty_path = error_only;
  error_and_empty_path.path.emplace();

  AutoCloseFileInformation zero_identity;
  zero_identity.file_identity = AutoCloseFileInformation::WindowsFileIdentity{};

  ProcessInfo parent_zero;
  parent_zero.parent_pid = 0;

  ClientResponse localhost;
  {
    ResolvedAddress address;
    address.port = 8080;
    address.ip = ResolvedAddress::V4{V4Address{2130706433}};
    ConnectionEstablishmentResult result;
    result.conn_result = ConnectionEstablishmentResult::ForwardingSuccessful{address};
    localhost.msg = ClientResponse::ConnectionResult{result};
  }
  ClientResponse no_case_result;
  no_case_result.msg = ClientResponse::ConnectionResult{};
  ClientResponse no_descriptors;
  {
    ConnectionEstablishmentResult result;
    result.conn_result = ConnectionEstablishmentResult::NoAvailableDescriptors{};
    no_descriptors.msg = ClientResponse::ConnectionResult{result};
  }

  OpenFileResponse opened_zero;
  opened_zero.opened_file_id = 0;
  OpenFileErrorType bigger;
  bigger.error_type = OpenFileErrorType::ErrorBiggerThanRequestedSize{true};
  OpenFileResponse bigger_response;
  bigger_response.error_type = bigger;

  ReadResponse data_then_autoclose;
  data_then_autoclose.result = ReadResponse::Data{B({1, 2})};
  data_then_autoclose.auto_close_file_information = AutoCloseFileInformation{7, {}};

  FileInfo info;
  info.type = static_cast<std::int32_t>(FileType::Regular);
  info.last_modified_time = TimeFromEpoch{1, 0};
  info.permissions = FileInfo::PermissionsPosix{PosixPermissions{0, 0, 0644}};
  info.case_sensitivity = 0;
  info.file_identity = FileInfo::PosixIdentity{PosixFileIdentity{2, 7}};

  Paths one_empty_path;
  one_empty_path.path.emplace_back();

  AcknowledgeStreamResponse total_zero;
  total_zero.s2c_total_messages = 0;

  SearchResult limit_only;
  limit_only.limit = SearchLimit{true};

  ExternalCliEvent created_no_case;
  created_no_case.event = ExternalCliEvent::Created{};

  StartProcessRequest name_only_env;
  name_only_env.env["A"] = "";

  DirectoryListing listing;
  listing.names.emplace_back();
  listing.outcome = DirectoryListing::Case5{false};

  EntryMetadata value8_zero;
  value8_zero.value8 = 0;

  WriteRequest write_data;
  write_data.opened_file_id = 1;
  write_data.position = 3;
  write_data.maybe_special = WriteRequest::Data{B({9})};
  WriteRequest write_special = write_data;
  write_special.maybe_special = WriteRequest::SpecialId{5};

  const EncodeCase cases[] = {
      {"plain fields at default", Enc(ErrnoMessage{}), ""},
      {"errno 2, x, DoesNotExist", Enc(ErrnoMessage{2, "x", 1}), "08 02 12 01 78 18 01"},
      {"negative int32 takes ten bytes", Enc(ErrnoMessage{-1, "", 0}), "08 " + kFf9 + " 01"},
      {"unnamed enum number kept", Enc(ErrnoMessage{0, "", 42}), "18 2a"},
      {"absent path not written", Enc(error_only), "0a 00"},
      {"present empty path written", Enc(error_and_empty_path), "0a 00 12 00"},
      {"all-zero identity as oneof case", Enc(zero_identity), "12 00"},
      {"StartSuccess 4711", Enc(MessageFromProcess{MessageFromProcess::StartSuccess{Pid{4711}}}), "0a 03 08 e7 24"},
      {"StartSuccess 0", Enc(MessageFromProcess{MessageFromProcess::StartSuccess{Pid{0}}}), "0a 00"},
      {"no case", Enc(MessageFromProcess{}), ""},
      {"exit code 0", Enc(MessageFromProcess{MessageFromProcess::ExitStatus{ExitStatus{ExitStatus::Code{0}}}}),
       "1a 02 08 00"},
      {"exit code -1", Enc(MessageFromProcess{MessageFromProcess::ExitStatus{ExitStatus{ExitStatus::Code{-1}}}}),
       "1a 0b 08 " + kFf9 + " 01"},
      {"exit Other", Enc(MessageFromProcess{MessageFromProcess::ExitStatus{ExitStatus{ExitStatus::Other{}}}}),
       "1a 02 1a 00"},
      {"resize Ok", Enc(ResizePtyResponse{ResizePtyResponse::Ok{true}}), "08 01"},
      {"resize NoPty", Enc(ResizePtyResponse{ResizePtyResponse::NoPty{true}}), "18 01"},
      {"Delivered false is still written",
       Enc(TerminateProcessByPidResponse{TerminateProcessByPidResponse::Delivered{false}}), "08 00"},
      {"Unsupported", Enc(TerminateProcessByPidResponse{TerminateProcessByPidResponse::Unsupported{}}), "12 00"},
      {"delivered false", Enc(KillProcessByPidResponse{false}), ""},
      {"delivered true", Enc(KillProcessByPidResponse{true}), "08 01"},
      {"NoSuchProcess", Enc(GetProcessArgumentsResponse{GetProcessArgumentsResponse::NoSuchProcess{}}), "12 00"},
      {"empty Arguments", Enc(GetProcessArgumentsResponse{GetProcessArgumentsResponse::Arguments{}}), "0a 00"},
      {"empty Error text", Enc(GetEnvVariablesResponse{GetEnvVariablesResponse::Error{}}), "12 00"},
      {"empty Success", Enc(GetEnvVariablesResponse{GetEnvVariablesResponse::Success{}}), "0a 00"},
      {"optional parent pid 0", Enc(parent_zero), "10 00"},
      {"127.0.0.1:8080", Enc(localhost), "0a 0d 0a 0b 0a 06 08 81 80 80 f8 07 18 90 3f"},
      {"ClientResponse Stop", Enc(ClientResponse{ClientResponse::Stop{}}), "22 00"},
      {"ClientRequest Stop", Enc(ClientRequest{ClientRequest::Stop{}}), "1a 00"},
      {"ClientRequest CloseOutput", Enc(ClientRequest{ClientRequest::CloseOutput{}}), "22 00"},
      {"empty DataChunk", Enc(ClientRequest{ClientRequest::DataChunk{}}), "12 00"},
      {"result without case", Enc(no_case_result), "0a 00"},
      {"NoAvailableDescriptors", Enc(no_descriptors), "0a 02 12 00"},
      {"0.0.0.0", Enc(V4Address{0}), ""},
      {"port -1", Enc(RemoteAddress{"", -1, 0, 0}), "10 " + kFf9 + " 01"},
      {"ip_protocol 7", Enc(RemoteAddress{"h", 0, 7, 0}), "0a 01 68 18 07"},
      {"opened id 5", Enc(OpenFileResponse{5, {}, {}, {}, {}, {}}), "08 05"},
      {"opened id 0 is optional", Enc(opened_zero), "08 00"},
      {"bigger than requested", Enc(bigger), "30 01"},
      {"error type inside response", Enc(bigger_response), "22 02 30 01"},
      {"Data 1 2", Enc(ReadResponse{{}, ReadResponse::Data{B({1, 2})}}), "0a 02 01 02"},
      {"oneof before field 6", Enc(data_then_autoclose), "0a 02 01 02 32 02 08 07"},
      {"FileNotOpened", Enc(ReadResponse{{}, ReadResponse::FileNotOpened{}}), "12 00"},
      {"BytesWritten 300", Enc(WriteResponse{WriteResponse::BytesWritten{300}}), "08 ac 02"},
      {"oneof case 2 before field 3", Enc(write_data), "08 01 12 01 09 18 03"},
      {"oneof case 4 after field 3", Enc(write_special), "08 01 18 03 20 05"},
      {"Successful", Enc(TruncateResponse{TruncateResponse::Successful{}}), "0a 00"},
      {"AreSame false", Enc(SameFileResponse{SameFileResponse::AreSame{false}}), "08 00"},
      {"PathDoesNotExist", Enc(CanonicalizeResult{CanonicalizeResult::PathDoesNotExist{}}), "1a 00"},
      {"empty path element", Enc(one_empty_path), "0a 00"},
      {"FileInfo order 2 5 7 10 13", Enc(info), "10 02 2a 03 18 a4 03 3a 02 08 01 50 00 6a 04 08 02 10 07"},
      {"s2c total 0 present", Enc(total_zero), "10 00"},
      {"ack all default", Enc(AcknowledgeStreamResponse{}), ""},
      {"watch false", Enc(WatchResult{false}), ""},
      {"watch true", Enc(WatchResult{true}), "08 01"},
      {"search limit element", Enc(limit_only), "1a 02 08 01"},
      {"created without case", Enc(created_no_case), "0a 00"},
      {"does_not_exist", Enc(DeleteExternalCliResponse{DeleteExternalCliResponse::DoesNotExist{}}), "12 00"},
      {"inline chunk", Enc(StreamingReadResponse{2, StreamingReadResponse::Data{B({1, 2})}}), "08 02 12 02 01 02"},
      {"failure text", Enc(StreamingReadResponse{0, StreamingReadResponse::Other{"x"}}), "3a 01 78"},
      {"64-bit BytesWritten", Enc(StreamingWriteResponse{StreamingWriteResponse::BytesWritten{5000000000}}),
       "08 80 e4 97 d0 12"},
      {"map entry without value", Enc(name_only_env), "12 03 0a 01 41"},
      {"empty name and false case", Enc(listing), "0a 00 28 00"},
      {"optional value8 0", Enc(value8_zero), "40 00"},
      {"walk event without case", Enc(WalkDirectoryEvent{}), ""},
      {"InternalFileSystemError", Enc(CopyResponse{CopyResponse::InternalFileSystemError{}}), "32 00"},
      {"ErrorNotDirectory empty path",
       Enc(CreateTemporaryEntryResponse{CreateTemporaryEntryResponse::ErrorNotDirectory{}}), "12 00"},
      {"Other empty text", Enc(DeleteResponse{DeleteResponse::Other{}}), "32 00"},
      {"UnsupportedFormat", Enc(ExtractResponse{ExtractResponse::UnsupportedFormat{}}), "1a 00"},
      {"Nothing", Enc(Nothing{}), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToHex(c.encode()), c.expected_hex) << c.what;
  }
}

// The length pass and the writing pass share the nested lengths; a long list takes them past the
// cache's inline slots, and every element must still carry its own length prefix.
TEST(ProtocolEncodeTest, NestedLengthsOfLongListsStayWithTheirMessages) {
  DirectoryListing listing;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    DirectoryListingEntry entry;
    entry.name = std::string(static_cast<std::size_t>(i % 7), 'n');
    FileInfo info;
    info.size = static_cast<std::uint64_t>(i) * 1000;
    if (i % 2 == 0) info.last_modified_time = TimeFromEpoch{static_cast<std::uint64_t>(i), 1};
    if (i % 3 == 0) info.symlink_path = Path{std::string(static_cast<std::size_t>(i), 'p')};
    entry.info = info;
    std::string body = Encode(entry);
    expected += '\x12';
    expected += static_cast<char>(body.size());  // every entry stays below 128 bytes
    expected += body;
    listing.entries.push_back(entry);
  }
  EXPECT_EQ(ToHex(Encode(listing)), ToHex(expected));
  EXPECT_EQ(EncodedLength(listing), expected.size());
  std::string raw(expected.size(), '\0');
  EXPECT_EQ(EncodeRaw(listing, reinterpret_cast<std::uint8_t*>(raw.data())),
            reinterpret_cast<std::uint8_t*>(raw.data()) + raw.size());
  EXPECT_EQ(raw, expected);
}

struct DecodeFailureCase {
  const char* message;  // full name
  std::string body_hex;
  std::string text;  // the display text without its fixed prefix
};

TEST(ProtocolDecodeTest, RefusesMalformedInputWithItsText) {
  std::string deep_groups;
  for (int i = 0; i < 101; ++i) deep_groups += "0b ";
  const DecodeFailureCase cases[] = {
      {"ombrix_grpc.Pid", "00", "invalid tag value: 0"},
      {"ombrix_grpc.Pid", "0f", "invalid wire type value: 7"},
      {"ombrix_grpc.Pid", "0e", "invalid wire type value: 6"},
      {"ombrix_grpc.Pid", "80 80 80 80 10", "invalid key value: 4294967296"},
      {"ombrix_grpc.Pid", "80", "invalid varint"},
      {"ombrix_grpc.Pid", "08 80", "Pid.pid: invalid varint"},
      {"ombrix_grpc.Pid", "08 " + kFf9 + " 02", "Pid.pid: invalid varint"},
      {"ombrix_grpc.Pid", "08 " + kFf9 + " ff 01", "Pid.pid: invalid varint"},
      {"ombrix_grpc.Path", "08 01", "Path.path: invalid wire type: Varint (expected LengthDelimited)"},
      {"ombrix_grpc.Path", "0a 05 61", "Path.path: buffer underflow"},
      {"ombrix_grpc.Path", "0a ff ff ff ff 0f", "Path.path: buffer underflow"},
      {"ombrix_grpc.Path", "0a ff ff ff ff ff ff ff ff ff 01", "Path.path: buffer underflow"},
      {"ombrix_grpc.Path", "0a 01 ff", "Path.path: invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.Path", "0a 03 ed a0 80", "Path.path: invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.Path", "0a 02 c0 80", "Path.path: invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.TestRequest", "0a 02 41 fe",
       "TestRequest.request_data: invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.ResizePtyRequest", "0a 01 08 05", "ResizePtyRequest.pid: delimited length exceeded"},
      {"ombrix_grpc.MessageToProcess", "0a 04 22 02 0a 00",
       "Pty.columns: StartProcessRequest.pty_or_stderr_redirection: MessageToProcess.message: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"ombrix_grpc.MessageToProcess", "0a 06 1a 04 0a 02 c3 28",
       "Path.path: StartProcessRequest.working_directory: MessageToProcess.message: "
       "invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.StartProcessRequest", "12 03 0a 01 ff",
       "StartProcessRequest.env: invalid string value: data is not UTF-8 encoded"},
      {"ombrix_grpc.TimeFromEpoch", "0a 00", "TimeFromEpoch.seconds: invalid wire type: LengthDelimited (expected Varint)"},
      {"ombrix_grpc.ChangeAttributesRequest", "2a 02 0a 00",
       "PosixPermissions.uid: ChangeAttributesRequest.posix_permissions: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"ombrix_grpc.ChangeAttributesRequest", "32 02 12 00",
       "WindowsPermissions.access_rights: ChangeAttributesRequest.windows_permissions: "
       "invalid wire type: LengthDelimited (expected Varint)"},
      {"ombrix_grpc.V6Address", "09 00 00 00 00 00 00 00 00",
       "V6Address.high_bits: invalid wire type: SixtyFourBit (expected Varint)"},
      {"ombrix_grpc.PrefetchDirectoriesRequest", "08 01",
       "PrefetchDirectoriesRequest.roots: invalid wire type: Varint (expected LengthDelimited)"},
      {"ombrix_grpc.MoveRequest", "28 00", "MoveRequest.replace_existing: invalid wire type: Varint (expected LengthDelimited)"},
      {"ombrix_grpc.StatRequest", "10 80", "StatRequest.file_kind: invalid varint"},
      {"ombrix_grpc.ClientRequest", "0a 02 10 80", "RemoteAddress.port: ClientRequest.msg: invalid varint"},
      {"ombrix_grpc.ServerRequest", "12 0a 12 08 0a 06 0a 04 0a 02 08 80",
       "V4Address.address: ResolvedAddress.ip: ConnectionEstablishmentResult.conn_result: ClientResponse.msg: "
       "LabeledClientResponse.response: ServerRequest.msg: invalid varint"},
      {"ombrix_grpc.WalkDirectoryRequest", "12 02 48 80",
       "WalkDirectoryOptions.max_depth: WalkDirectoryRequest.options: invalid varint"},
      {"ombrix_grpc.WatchRequest", "0a 04 0a 02 08 00",
       "Path.path: WatchRootRequest.path: WatchRequest.requests: invalid wire type: Varint (expected LengthDelimited)"},
      {"ombrix_grpc.SearchRequest", "1a 02 0a 05", "SearchContentQuery.query: SearchRequest.content: buffer underflow"},
      {"ombrix_grpc.MessageToExternalCli", "28 80", "MessageToExternalCli.message: invalid varint"},
      {"ombrix_grpc.StreamingWriteMessage", "0a 02 20 80",
       "StreamingWriteMeta.creation_policy: StreamingWriteMessage.message: invalid varint"},
      {"ombrix_grpc.LazyOpenFileOperationRequest", "2a 04 0a 02 08 00",
       "FileAsPath.path: StatRequest.file_kind: LazyOpenFileOperationRequest.inner_request: "
       "invalid wire type: Varint (expected LengthDelimited)"},
      {"google.protobuf.Empty", "0c", "unexpected end group tag"},
      {"google.protobuf.Empty", "0b 14", "unexpected end group tag"},
      {"google.protobuf.Empty", "0b 08", "invalid varint"},
      {"google.protobuf.Empty", "09 01 02", "buffer underflow"},
      {"google.protobuf.Empty", "0d 01", "buffer underflow"},
      {"google.protobuf.Empty", "12 03 00", "buffer underflow"},
      {"google.protobuf.Empty", deep_groups, "recursion limit reached"},
      {"ombrix_grpc.OmbrixInfoResponse", "00", "invalid tag value: 0"},
  };
  for (const auto& c : cases) {
    const MessageCodec* codec = FindMessageCodec(c.message);
    ASSERT_NE(codec, nullptr) << c.message;
    std::string body = Hex(c.body_hex);
    std::string out;
    auto error = codec->reencode({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, out, nullptr);
    ASSERT_TRUE(error.has_value()) << c.message << " " << c.body_hex;
    EXPECT_EQ(error->DisplayText(), "failed to decode Protobuf message: " + c.text) << c.message << " " << c.body_hex;
  }
}

TEST(ProtocolDecodeTest, ContextStackHoldsTheInnermostPairFirst) {
  auto decoded = Decode<MessageToProcess>(Hex("0a 04 22 02 0a 00"));
  ASSERT_FALSE(decoded.ok());
  std::vector<DecodeError::Context> expected = {
      {"Pty", "columns"}, {"StartProcessRequest", "pty_or_stderr_redirection"}, {"MessageToProcess", "message"}};
  EXPECT_EQ(decoded.error().context(), expected);
  EXPECT_EQ(decoded.error().description(), "invalid wire type: LengthDelimited (expected Varint)");
}

TEST(ProtocolDecodeTest, GroupsNestedUpToTheBudgetAreSkipped) {
  std::string body;
  for (int i = 0; i < 99; ++i) body += Hex("13");
  for (int i = 0; i < 99; ++i) body += Hex("14");
  body += Hex("08 07");
  auto decoded = Decode<Pid>(body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().DisplayText();
  EXPECT_EQ(decoded->pid, 7);
}

TEST(ProtocolDecodeTest, UnrecognisedFieldsOfEveryWireTypeAreSkippedAndDropped) {
  // f2 varint, f3 fixed64, f4 length-delimited, f5 group holding a varint, f6 fixed32, then pid.
  std::string body = Hex("10 05 19 01 02 03 04 05 06 07 08 22 01 aa 2b 08 01 2c 35 01 02 03 04 08 07");
  auto decoded = Decode<Pid>(body);
  ASSERT_TRUE(decoded.ok()) << decoded.error().DisplayText();
  EXPECT_EQ(decoded->pid, 7);
  EXPECT_EQ(ToHex(Encode(*decoded)), "08 07");

  for (const char* hex : {"", "08 05", "12 00 1a 03 01 02 03"}) {
    EXPECT_TRUE(Decode<Empty>(Hex(hex)).ok()) << hex;
  }
  auto info = Decode<OmbrixInfoResponse>(Hex("12 02 08 01 20 05"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->unix_uid, 5u);
  EXPECT_EQ(ToHex(Encode(*info)), "20 05");
}

TEST(ProtocolDecodeTest, MergesRepeatedOccurrencesByKind) {
  // Scalars: the last occurrence wins; 32-bit members keep the low bits; any non-zero bool is true.
  EXPECT_EQ(Decode<Pid>(Hex("08 01 08 02"))->pid, 2);
  EXPECT_EQ(Decode<TestRequest>(Hex("10 85 80 80 80 10"))->delay_ms, 5u);
  EXPECT_EQ(Decode<TimeFromEpoch>(Hex("10 80 80 80 80 10"))->nanos, 0u);
  EXPECT_TRUE(Decode<OpenFileRequest>(Hex("10 07"))->write);
  EXPECT_EQ(Decode<WalkDirectoryOptions>(Hex("48 " + kFf9 + " 01"))->max_depth, -1);

  // Nested messages merge.
  auto attrs = Decode<ChangeAttributesRequest>(Hex("2a 02 08 01 2a 02 10 02"));
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->posix_permissions, (PosixPermissions{1, 2, 0}));
  EXPECT_FALSE(attrs->access_time.has_value());

  // Present but empty nested messages are present with defaults.
  auto zeros = Decode<ChangeAttributesRequest>(Hex("0a 00 2a 00 32 00"));
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros->posix_permissions, PosixPermissions{});
  EXPECT_EQ(zeros->windows_permissions, WindowsPermissions{});
  EXPECT_TRUE(Decode<WalkDirectoryRequest>(Hex("12 00"))->options.has_value());
  EXPECT_FALSE(Decode<WalkDirectoryRequest>(Hex(""))->options.has_value());
  EXPECT_FALSE(Decode<ResizePtyRequest>(Hex("10 50"))->pid.has_value());

  // A different oneof case replaces the one held.
  auto stdin_wins = Decode<MessageToProcess>(Hex("0a 02 0a 00 12 01 41"));
  ASSERT_TRUE(stdin_wins.ok());
  EXPECT_EQ(stdin_wins->message, MessageToProcess::Message(MessageToProcess::Stdin{B({0x41})}));
  EXPECT_EQ(Decode<StatRequest>(Hex("0a 00 10 05"))->file_kind, StatRequest::FileKind(StatRequest::OpenedFileId{5}));
  EXPECT_EQ(Decode<MoveRequest>(Hex("22 00 1a 01 00 32 00"))->replace_existing,
            MoveRequest::ReplaceExisting(MoveRequest::DoNotReplace{}));
  EXPECT_EQ(Decode<MessageToExternalCli>(Hex("08 01 1a 01 41 28 03"))->message,
            MessageToExternalCli::Message(MessageToExternalCli::ExitCode{3}));
  EXPECT_EQ(Decode<TcpExchangeError>(Hex("12 01 41"))->tcp_xchg_error, TcpExchangeError::TcpXchgError{});

  // Pty then RedirectStderr ends with RedirectStderr; the reverse keeps the Pty values.
  EXPECT_EQ(Decode<StartProcessRequest>(Hex("22 02 08 50 28 01"))->pty_or_stderr_redirection,
            StartProcessRequest::PtyOrStderrRedirection(StartProcessRequest::RedirectStderr{true}));
  EXPECT_EQ(Decode<StartProcessRequest>(Hex("28 01 22 02 08 50 22 02 10 18"))->pty_or_stderr_redirection,
            StartProcessRequest::PtyOrStderrRedirection(StartProcessRequest::Pty{Pty{80, 24, false}}));

  // Two StartProcess occurrences in one element merge: argv appended, env names replaced.
  std::string first = Hex("0a 01 61 12 06 0a 01 4b 12 01 31");   // argv a, env K=1
  std::string second = Hex("0a 01 62 12 06 0a 01 4b 12 01 32");  // argv b, env K=2
  std::string body = Hex("0a") + static_cast<char>(first.size()) + first + Hex("0a") +
                     static_cast<char>(second.size()) + second;
  auto merged = Decode<MessageToProcess>(body);
  ASSERT_TRUE(merged.ok()) << merged.error().DisplayText();
  const auto& start = std::get<MessageToProcess::StartProcess>(merged->message).value;
  EXPECT_EQ(start.argv, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(start.env, (std::unordered_map<std::string, std::string>{{"K", "2"}}));

  // Map entries with a missing half take the empty text for it.
  auto halves = Decode<StartProcessRequest>(Hex("12 03 0a 01 41 12 03 12 01 42"));
  ASSERT_TRUE(halves.ok());
  EXPECT_EQ(halves->env, (std::unordered_map<std::string, std::string>{{"A", ""}, {"", "B"}}));

  // Repeated fields append in order.
  auto roots = Decode<WatchRequest>(Hex("0a 04 0a 02 0a 00 0a 02 10 01"));
  ASSERT_TRUE(roots.ok());
  ASSERT_EQ(roots->requests.size(), 2u);
  EXPECT_EQ(roots->requests[0].path, Path{});
  EXPECT_FALSE(roots->requests[1].path.has_value());
  EXPECT_TRUE(roots->requests[1].recursive);
}

TEST(ProtocolDecodeTest, AnEmptyBodyIsAllDefaults) {
  EXPECT_EQ(*Decode<OpenFileRequest>(std::string_view()), OpenFileRequest{});
  EXPECT_EQ(*Decode<GetEnvVariablesRequest>(std::string_view()), GetEnvVariablesRequest{});
  EXPECT_EQ(*Decode<LogLevelRequest>(Hex("48 02 10 01")), (LogLevelRequest{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ProtocolEnumTest, OpenEnumsKeepUnnamedNumbersAndTheConversionRefusesThem) {
  auto decoded = Decode<ErrnoMessage>(Hex("18 63"));  // kind 99
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->kind, 99);
  EXPECT_EQ(ToHex(Encode(*decoded)), "18 63");
  EXPECT_EQ(TextOf(*decoded), "ErrnoMessage { errno: 0, message: \"\", kind: 99 }");

  auto refused = EnumFromInt<FsError>(decoded->kind);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().description(), "invalid enumeration value");
  EXPECT_EQ(refused.error().DisplayText(), "failed to decode Protobuf message: invalid enumeration value");
  EXPECT_FALSE(EnumFromInt<FsError>(-1).ok());
  EXPECT_FALSE(EnumFromInt<SymlinkPolicy>(7).ok());
  EXPECT_EQ(*EnumFromInt<FsError>(3), FsError::FsErrorNotDirectory);
  EXPECT_EQ(*EnumFromInt<WatchChangeKind>(2), WatchChangeKind::MODIFIED);
  EXPECT_EQ(*EnumFromInt<OmbrixLogLevel>(0), OmbrixLogLevel::Info);
}

TEST(ProtocolRegistryTest, KnowsEveryMessageOfTheService) {
  EXPECT_EQ(AllMessageCodecs().size(), 143u);  // 142 messages of the file and google.protobuf.Empty
  EXPECT_NE(FindMessageCodec("ombrix_grpc.FileInfo"), nullptr);
  EXPECT_EQ(FindMessageCodec("ombrix_grpc.Missing"), nullptr);
}

}  // namespace
}  // namespace ombrix::protocol
