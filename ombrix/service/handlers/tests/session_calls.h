#pragma once
// Tests: an agent program serving loopback TCP, and the session calls of a gRPC C++ client to it.

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "ombrix.grpc.pb.h"

namespace testing_support {

// `program` with `args`, its port read from its "~OUTPUT:" report.
class AgentOnPort {
 public:
  AgentOnPort(const std::string& program, const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    process_ = std::make_unique<AgentProcess>(args, in[0], out[1], program);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    for (int line = 0; line < 3 && port_ < 0; ++line) {
      std::string text = ReadLine(out[0]);
      if (text.rfind("~OUTPUT: ", 0) == 0) port_ = nlohmann::json::parse(text.substr(9)).at("remote_port").get<int>();
    }
    ::close(out[0]);
    EXPECT_GT(port_, 0) << process_->Log();
  }
  ~AgentOnPort() { ::close(stdin_); }
  int port() const { return port_; }
  std::string Log() const { return process_->Log(); }
  AgentProcess& process() { return *process_; }

 private:
  std::unique_ptr<AgentProcess> process_;
  int stdin_ = -1;
  int port_ = -1;
};

inline std::unique_ptr<ombrix_grpc::OmbrixGrpc::Stub> StubTo(int port) {
  return ombrix_grpc::OmbrixGrpc::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

inline void Prepare(grpc::ClientContext& context, std::optional<std::uint64_t> id,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  context.set_wait_for_ready(true);
  if (id) context.AddMetadata("x-request-id", std::to_string(*id));
  for (const auto& [name, value] : headers) context.AddMetadata(name, value);
}

inline ombrix_grpc::TestResponse CallTest(ombrix_grpc::OmbrixGrpc::Stub& stub, std::optional<std::uint64_t> id,
                                          const std::string& data, std::uint32_t delay_ms = 0) {
  grpc::ClientContext context;
  Prepare(context, id);
  ombrix_grpc::TestRequest request;
  request.set_request_data(data);
  request.set_delay_ms(delay_ms);
  ombrix_grpc::TestResponse response;
  auto status = stub.Test(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// Retried under its own request id while the connection is being replaced after a cut.
inline ombrix_grpc::AcknowledgeStreamResponse Acknowledge(ombrix_grpc::OmbrixGrpc::Stub& stub, std::uint64_t id,
                                                          std::uint64_t up_to, bool terminal = false) {
  static std::atomic<std::uint64_t> next_id{1u << 20};
  std::uint64_t own_id = next_id++;
  ombrix_grpc::AcknowledgeStreamRequest request;
  request.set_request_id(id);
  request.set_acknowledged_up_to(up_to);
  request.set_terminal(terminal);
  ombrix_grpc::AcknowledgeStreamResponse response;
  grpc::Status status;
  for (int attempt = 0; attempt < 5; ++attempt) {
    grpc::ClientContext context;
    Prepare(context, own_id);
    status = stub.AcknowledgeStream(&context, request, &response);
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE) break;
  }
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

inline grpc::Status CloseClientStream(ombrix_grpc::OmbrixGrpc::Stub& stub, std::optional<std::uint64_t> own_id,
                                      std::uint64_t id, std::uint64_t count) {
  grpc::ClientContext context;
  Prepare(context, own_id);
  ombrix_grpc::CloseClientStreamRequest close;
  close.set_request_id(id);
  close.set_messages_count(count);
  ombrix_grpc::Nothing nothing;
  return stub.CloseClientStream(&context, close, &nothing);
}

}  // namespace testing_support
