#pragma once
// Tests: the opened-file calls of a gRPC C++ client to an agent program, and small file fixtures.

#include <sys/stat.h>
#include <xxhash.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "runtime_fixture.h"
#include "session_calls.h"

namespace testing_support {

using ombrix_grpc::OmbrixGrpc;

inline std::string Pattern(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  std::mt19937 random(seed);
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Benchmarks: the deliverable of the same build (bin/ beside the bench/ folder), and elapsed time.
inline std::string BenchAgentProgram() {
  auto self = TestAgentPath();
  self = self.substr(0, self.rfind('/'));
  return self.substr(0, self.rfind('/')) + "/bin/ombrix-x86_64-unknown-linux-musl-release";
}
using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

inline std::uint64_t Hash(const std::string& bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

inline ombrix_grpc::OpenFileResponse Open(OmbrixGrpc::Stub& stub, const ombrix_grpc::OpenFileRequest& request,
                                          std::optional<std::uint64_t> id = std::nullopt) {
  grpc::ClientContext context;
  Prepare(context, id);
  ombrix_grpc::OpenFileResponse response;
  auto status = stub.OpenFile(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

inline ombrix_grpc::OpenFileRequest ReadOnly(const std::string& path) {
  ombrix_grpc::OpenFileRequest request;
  request.mutable_path()->set_path(path);
  request.set_read(true);
  return request;
}

inline ombrix_grpc::OpenFileRequest ForWriting(const std::string& path, int policy = 0) {
  ombrix_grpc::OpenFileRequest request;
  request.mutable_path()->set_path(path);
  request.set_read(true);
  request.set_write(true);
  request.set_creation_policy(policy);
  return request;
}

// One unary call without a request id; its status must be OK.
template <class Request, class Response>
Response Call(grpc::Status (OmbrixGrpc::Stub::*method)(grpc::ClientContext*, const Request&, Response*),
              OmbrixGrpc::Stub& stub, const Request& request) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  Response response;
  auto status = (stub.*method)(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

inline ombrix_grpc::ReadResponse Read(OmbrixGrpc::Stub& stub, std::uint64_t file, std::uint32_t size,
                                      std::optional<std::uint64_t> position = std::nullopt) {
  ombrix_grpc::ReadRequest request;
  request.set_opened_file_id(file);
  request.set_size(size);
  if (position) request.set_position(*position);
  return Call(&OmbrixGrpc::Stub::Read, stub, request);
}

inline ombrix_grpc::WriteResponse Write(OmbrixGrpc::Stub& stub, std::uint64_t file, const std::string& data,
                                        std::optional<std::uint64_t> position = std::nullopt) {
  ombrix_grpc::WriteRequest request;
  request.set_opened_file_id(file);
  request.set_data(data);
  if (position) request.set_position(*position);
  return Call(&OmbrixGrpc::Stub::Write, stub, request);
}

inline grpc::Status Seek(OmbrixGrpc::Stub& stub, std::uint64_t file, std::int64_t offset, int whence,
                         ombrix_grpc::SeekResponse& response) {
  grpc::ClientContext context;
  Prepare(context, std::nullopt);
  ombrix_grpc::SeekRequest request;
  request.set_opened_file_id(file);
  request.set_offset(offset);
  request.set_whence(whence);
  return stub.Seek(&context, request, &response);
}

inline ombrix_grpc::TruncateResponse Truncate(OmbrixGrpc::Stub& stub, std::uint64_t file, std::uint64_t size) {
  ombrix_grpc::TruncateRequest request;
  request.set_opened_file_id(file);
  request.set_offset(size);
  return Call(&OmbrixGrpc::Stub::Truncate, stub, request);
}

inline ombrix_grpc::CloseFileResponse Close(OmbrixGrpc::Stub& stub, std::uint64_t file) {
  ombrix_grpc::CloseFileRequest request;
  request.set_opened_file_id(file);
  return Call(&OmbrixGrpc::Stub::CloseFile, stub, request);
}

inline ombrix_grpc::StatResult StatPath(OmbrixGrpc::Stub& stub, const std::string& path, int policy = 0) {
  ombrix_grpc::StatRequest request;
  request.mutable_fileaspath()->mutable_path()->set_path(path);
  request.mutable_fileaspath()->set_symlink_policy(static_cast<ombrix_grpc::SymlinkPolicy>(policy));
  return Call(&OmbrixGrpc::Stub::Stat, stub, request);
}

inline ombrix_grpc::StatResult StatOpened(OmbrixGrpc::Stub& stub, std::uint64_t file) {
  ombrix_grpc::StatRequest request;
  request.set_openedfileid(file);
  return Call(&OmbrixGrpc::Stub::Stat, stub, request);
}

}  // namespace testing_support
