// StreamingRead and StreamingWrite of the `ombrix` program with a gRPC C++ client: chunking and the
// failures answered on the stream, and 64 MiB transfers through a loopback proxy that cuts the
// connection in the middle, resumed under the same request id with the content unchanged.

#include <sys/mount.h>

#include "cutting_proxy.h"
#include "file_calls.h"

namespace {

using namespace testing_support;
using ombrix_grpc::StreamingReadResponse;

constexpr std::size_t kBig = 64u << 20;

class Streaming : public ::testing::Test {
 protected:
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<OmbrixGrpc::Stub> stub_ = StubTo(agent_.port());
  TempDir dir_;
};

// Reads the stream of `path` into `messages`; with `cut_after`, calls `cut` after that many.
grpc::Status ReadStream(OmbrixGrpc::Stub& stub, const std::string& path, std::optional<std::uint64_t> id,
                        std::optional<std::size_t> resume_from, std::vector<StreamingReadResponse>& messages,
                        std::size_t cut_after = 0, const std::function<void()>& cut = {}) {
  grpc::ClientContext context;
  std::vector<std::pair<std::string, std::string>> headers;
  if (resume_from) headers.emplace_back("x-stream-resume-from", std::to_string(*resume_from));
  Prepare(context, id, headers);
  ombrix_grpc::StreamingReadRequest request;
  request.mutable_path()->set_path(path);
  auto reader = stub.StreamingRead(&context, request);
  StreamingReadResponse message;
  std::size_t read = 0;
  while (reader->Read(&message)) {
    messages.push_back(message);
    // The agent keeps what is not acknowledged for a resumption, and pauses at 8 MiB of it.
    if (id && messages.size() % 16 == 0) Acknowledge(stub, *id, messages.size());
    if (++read == cut_after) cut();
  }
  return reader->Finish();
}

std::string Joined(const std::vector<StreamingReadResponse>& messages) {
  std::string content;
  for (const auto& message : messages) {
    EXPECT_TRUE(message.has_data());
    EXPECT_EQ(message.chunk_length(), message.data().size());
    content += message.data();
  }
  return content;
}

TEST_F(Streaming, ReadChunksAndFailures) {
  WriteFile(dir_ / "empty", "");
  WriteFile(dir_ / "odd", Pattern(1048577));
  std::vector<StreamingReadResponse> messages;
  ASSERT_TRUE(ReadStream(*stub_, dir_ / "empty", std::nullopt, std::nullopt, messages).ok());
  EXPECT_TRUE(messages.empty());

  ASSERT_TRUE(ReadStream(*stub_, dir_ / "odd", std::nullopt, std::nullopt, messages).ok());
  std::vector<std::uint64_t> sizes;
  for (const auto& message : messages) sizes.push_back(message.chunk_length());
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{262144, 262144, 262144, 262144, 1}));
  EXPECT_EQ(Joined(messages), Pattern(1048577));

  struct Case {
    std::string path;
    StreamingReadResponse::ResultCase result;
    std::string text;
  } cases[] = {
      {dir_ / "missing", StreamingReadResponse::kErrorDoesNotExist, ""},
      {dir_.path(), StreamingReadResponse::kOther, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    messages.clear();
    ASSERT_TRUE(ReadStream(*stub_, c.path, std::nullopt, std::nullopt, messages).ok());
    ASSERT_EQ(messages.size(), 1u) << c.path;
    EXPECT_EQ(messages[0].result_case(), c.result);
    EXPECT_EQ(messages[0].chunk_length(), 0u);
    EXPECT_EQ(messages[0].other(), c.text);
  }

  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  auto reader = stub_->StreamingRead(&context, {});
  StreamingReadResponse none;
  EXPECT_FALSE(reader->Read(&none));
  auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "Required argument: path");
}

TEST_F(Streaming, ACutReadResumesWithTheSameContent) {
  std::string path = dir_ / "big";
  auto content = Pattern(kBig);
  WriteFile(path, content);
  CuttingProxy proxy(agent_.port());
  auto stub = StubTo(proxy.port());
  std::vector<StreamingReadResponse> messages;
  auto cut = ReadStream(*stub, path, 501, std::nullopt, messages, 60, [&] { proxy.CutAll(); });
  EXPECT_FALSE(cut.ok());
  ASSERT_GE(messages.size(), 60u);
  ASSERT_LT(messages.size(), 256u);
  auto resumed = ReadStream(*stub, path, 501, messages.size(), messages);
  ASSERT_TRUE(resumed.ok()) << resumed.error_message();
  ::unlink(path.c_str());
  EXPECT_EQ(Hash(Joined(messages)), Hash(content));
}

using WriteStream = grpc::ClientReaderWriter<ombrix_grpc::StreamingWriteMessage, ombrix_grpc::StreamingWriteResponse>;

ombrix_grpc::StreamingWriteMessage WriteMessage(const std::string& content, std::size_t index, const std::string& path) {
  constexpr std::size_t kChunk = 256 * 1024;
  ombrix_grpc::StreamingWriteMessage message;
  if (index == 0) {
    message.mutable_metadata()->mutable_path()->set_path(path);
    message.mutable_metadata()->set_truncate(true);
  } else {
    message.set_chunk(content.substr((index - 1) * kChunk, kChunk));
  }
  return message;
}

TEST_F(Streaming, ACutWriteResumesWithTheSameContent) {
  std::string path = dir_ / "written";
  auto content = Pattern(kBig, 11);
  const std::size_t total = 1 + kBig / (256 * 1024);
  CuttingProxy proxy(agent_.port());
  auto stub = StubTo(proxy.port());
  {
    grpc::ClientContext context;
    Prepare(context, 602);
    auto stream = stub->StreamingWrite(&context);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_TRUE(stream->Write(WriteMessage(content, i, path)));
    proxy.CutAll();
    ombrix_grpc::StreamingWriteResponse none;
    while (stream->Read(&none)) {
    }
    EXPECT_FALSE(stream->Finish().ok());
  }
  grpc::ClientContext context;
  Prepare(context, 602, {{"x-stream-resume-from", "0"}});
  auto stream = stub->StreamingWrite(&context);
  stream->WaitForInitialMetadata();
  auto header = context.GetServerInitialMetadata().find("x-client-stream-resume-from");
  ASSERT_NE(header, context.GetServerInitialMetadata().end());
  auto delivered = std::stoul(std::string(header->second.data(), header->second.size()));
  ASSERT_LE(delivered, 100u);
  for (std::size_t i = delivered; i < total; ++i) ASSERT_TRUE(stream->Write(WriteMessage(content, i, path)));
  EXPECT_TRUE(CloseClientStream(*stub, 1602, 602, total).ok());
  ombrix_grpc::StreamingWriteResponse answer;
  ASSERT_TRUE(stream->Read(&answer));
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(answer.byteswritten(), kBig);
  EXPECT_EQ(Hash(ReadWhole(path)), Hash(content));
  ::unlink(path.c_str());
}

ombrix_grpc::StreamingWriteResponse WriteWhole(OmbrixGrpc::Stub& stub, const std::string& path, int policy,
                                               const std::string& content) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  auto stream = stub.StreamingWrite(&context);
  ombrix_grpc::StreamingWriteMessage meta;
  meta.mutable_metadata()->mutable_path()->set_path(path);
  meta.mutable_metadata()->set_creation_policy(policy);
  meta.mutable_metadata()->set_create_parents(true);
  stream->Write(meta);
  for (std::size_t at = 0; at < content.size(); at += 65536) {
    ombrix_grpc::StreamingWriteMessage chunk;
    chunk.set_chunk(content.substr(at, 65536));
    if (!stream->Write(chunk)) break;
  }
  stream->WritesDone();
  ombrix_grpc::StreamingWriteResponse answer;
  EXPECT_TRUE(stream->Read(&answer));
  EXPECT_TRUE(stream->Finish().ok());
  return answer;
}

TEST_F(Streaming, WriteOutcomes) {
  EXPECT_EQ(WriteWhole(*stub_, dir_ / "a/b/c", 1, "abc").byteswritten(), 3u);
  EXPECT_EQ(ReadWhole(dir_ / "a/b/c"), "abc");
  // The answer's alternatives by field number: 2 does not exist, 3 already exists.
  EXPECT_TRUE(WriteWhole(*stub_, dir_ / "a/b/c", 1, "x").has_diskquotaexceeded());
  EXPECT_TRUE(WriteWhole(*stub_, dir_ / "a/none", 2, "x").has_filenotopened());
  if (::geteuid() != 0) return;
  std::string mount_point = dir_ / "small-fs";
  ::mkdir(mount_point.c_str(), 0755);
  ASSERT_EQ(::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  // Field 6: no space left.
  auto full = WriteWhole(*stub_, mount_point + "/big", 0, Pattern(1 << 20));
  ::umount2(mount_point.c_str(), MNT_DETACH);
  EXPECT_TRUE(full.has_invalidvalue());
}

}  // namespace
