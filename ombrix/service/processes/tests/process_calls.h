#pragma once
// Tests: the process calls of a gRPC C++ client to a real agent.

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ombrix.grpc.pb.h"
#include "session_calls.h"

namespace testing_support {

using Stub = ombrix_grpc::OmbrixGrpc::Stub;
using ProcessStream = grpc::ClientReaderWriter<ombrix_grpc::MessageToProcess, ombrix_grpc::MessageFromProcess>;

struct PtySize {
  std::uint32_t rows = 24;
  std::uint32_t columns = 80;
  bool echo = false;
};

struct Launch {
  Launch(std::vector<std::string> words, std::optional<PtySize> terminal = std::nullopt)
      : argv(std::move(words)), pty(terminal) {}
  Launch In(std::string directory) const {
    Launch launch = *this;
    launch.working_directory = std::move(directory);
    return launch;
  }
  std::vector<std::string> argv;
  std::optional<PtySize> pty;
  std::optional<bool> redirect_stderr;
  std::map<std::string, std::string> env;
  std::optional<std::string> working_directory;
};

// One StartProcess call: its stream and, once started, the pid.
class RunningProcess {
 public:
  RunningProcess(Stub& stub, const Launch& launch) {
    Prepare(context_, std::nullopt);
    stream_ = stub.StartProcess(&context_);
    ombrix_grpc::MessageToProcess start;
    auto* request = start.mutable_startprocess();
    for (const auto& word : launch.argv) request->add_argv(word);
    for (const auto& [name, value] : launch.env) (*request->mutable_env())[name] = value;
    if (launch.working_directory) request->mutable_working_directory()->set_path(*launch.working_directory);
    if (launch.pty) {
      request->mutable_pty()->set_rows(launch.pty->rows);
      request->mutable_pty()->set_columns(launch.pty->columns);
      request->mutable_pty()->set_echo(launch.pty->echo);
    } else if (launch.redirect_stderr) {
      request->set_redirectstderr(*launch.redirect_stderr);
    }
    EXPECT_TRUE(stream_->Write(start));
    ombrix_grpc::MessageFromProcess first;
    EXPECT_TRUE(stream_->Read(&first));
    if (first.has_startsuccess()) {
      pid_ = first.startsuccess().pid();
    } else {
      failure_ = first.startfailure();
    }
  }
  std::int64_t pid() const { return pid_; }
  const std::optional<ombrix_grpc::ErrnoMessage>& failure() const { return failure_; }

  void Send(const std::string& data) {
    ombrix_grpc::MessageToProcess message;
    message.set_stdin(data);
    EXPECT_TRUE(stream_->Write(message));
  }
  void SendEof() {
    ombrix_grpc::MessageToProcess message;
    message.mutable_stdineof();
    EXPECT_TRUE(stream_->Write(message));
  }
  // The exit status, the stream's last message.
  ombrix_grpc::ExitStatus Exit() {
    ombrix_grpc::MessageFromProcess message;
    while (stream_->Read(&message))
      if (message.has_exitstatus()) return message.exitstatus();
    ADD_FAILURE() << "no exit status";
    return {};
  }
  // Ends the input and waits for the call's status.
  grpc::Status Finish() {
    stream_->WritesDone();
    return stream_->Finish();
  }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<ProcessStream> stream_;
  std::int64_t pid_ = -1;
  std::optional<ombrix_grpc::ErrnoMessage> failure_;
};

// An attached output, read chunk by chunk.
class AttachedOutput {
 public:
  AttachedOutput(Stub& stub, std::int64_t pid, bool error_output, std::optional<std::uint64_t> id = std::nullopt) {
    Prepare(context_, id);
    ombrix_grpc::Pid request;
    request.set_pid(pid);
    reader_ = error_output ? stub.AttachProcessStderr(&context_, request) : stub.AttachProcessStdout(&context_, request);
  }
  // The next data chunk; nothing at the end (eof or the stream's end).
  std::optional<std::string> Next() {
    ombrix_grpc::ProcessOutput chunk;
    if (eof_ || !reader_->Read(&chunk)) return std::nullopt;
    if (chunk.has_eof()) {
      eof_ = true;
      return std::nullopt;
    }
    sizes_.push_back(chunk.data().size());
    return chunk.data();
  }
  // Reads until `text` has appeared; what was read.
  std::string ReadUntil(const std::string& text) {
    while (received_.find(text) == std::string::npos) {
      auto chunk = Next();
      if (!chunk) break;
      received_ += *chunk;
    }
    return std::exchange(received_, {});
  }
  std::string ReadAll() {
    while (auto chunk = Next()) received_ += *chunk;
    return std::exchange(received_, {});
  }
  grpc::Status Finish() { return reader_->Finish(); }
  bool saw_eof() const { return eof_; }
  const std::vector<std::size_t>& sizes() const { return sizes_; }

 private:
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<ombrix_grpc::ProcessOutput>> reader_;
  std::string received_;
  std::vector<std::size_t> sizes_;
  bool eof_ = false;
};

// One unary call with the tests' usual context: its status, the answer in `response`.
template <class Request, class Response>
grpc::Status Unary(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*),
                   const Request& request, Response& response, std::optional<std::uint64_t> id = std::nullopt) {
  grpc::ClientContext context;
  Prepare(context, id);
  return (stub.*method)(&context, request, &response);
}

inline ombrix_grpc::Pid PidMessage(std::int64_t pid) {
  ombrix_grpc::Pid request;
  request.set_pid(pid);
  return request;
}

inline grpc::Status KillProcess(Stub& stub, std::int64_t pid, std::optional<std::uint64_t> id = std::nullopt) {
  ombrix_grpc::Nothing nothing;
  return Unary(stub, &Stub::KillProcess, PidMessage(pid), nothing, id);
}

inline grpc::Status InterruptProcess(Stub& stub, std::int64_t pid) {
  ombrix_grpc::Nothing nothing;
  return Unary(stub, &Stub::InterruptProcess, PidMessage(pid), nothing);
}

inline grpc::Status SendSignal(Stub& stub, std::int64_t pid, std::int32_t signal) {
  ombrix_grpc::UnixSignalRequest request;
  request.set_pid(pid);
  request.set_signal(signal);
  ombrix_grpc::Nothing nothing;
  return Unary(stub, &Stub::SendUnixSignal, request, nothing);
}

}  // namespace testing_support
