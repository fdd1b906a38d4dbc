#pragma once
// A blocking HTTP/2 client over nghttp2 that sends exactly the bytes a test asks for, so that
// malformed gRPC frames and headers can reach the agent.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RawResponse {
  Fields headers;  // :status included
  std::string body;
  Fields trailers;
  bool closed = false;          // the stream ended
  bool remote_ended = false;    // the server ended its side (END_STREAM)
  std::uint32_t reset_code = 0;  // RST_STREAM code, if the stream was reset
  const std::string* Header(const std::string& name) const;
  const std::string* Trailer(const std::string& name) const;
  // grpc-status from the trailers, or from the headers of a one-block answer.
  std::string GrpcStatus() const;
  std::string GrpcMessage() const;
};

// A gRPC message frame with the given flag byte.
std::string Frame(const std::string& payload, unsigned char flag = 0);
// A frame header announcing `length` bytes, without the payload.
std::string FrameHeader(std::uint32_t length, unsigned char flag = 0);

class RawH2Client {
 public:
  explicit RawH2Client(int fd);
  ~RawH2Client();
  RawH2Client(const RawH2Client&) = delete;
  RawH2Client& operator=(const RawH2Client&) = delete;

  // POSTs `body` to `path` with the gRPC headers and `extra`; waits for the stream to end.
  RawResponse Call(const std::string& path, const std::string& body, const Fields& extra = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Like Call, but leaves the request side open after `body`; returns as soon as the response head
  // (or the whole response) has arrived.
  RawResponse CallOpen(const std::string& path, const std::string& body, const Fields& extra = {},
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Like Call, with the body in two parts: `rest` (and the end of the stream) is sent once the
  // stream's send window is whole again. With `first` half the window, that is when the server has
  // taken all of it (an HTTP/2 server updates a window once half of it is used). Settings must have
  // been exchanged already (by an earlier call).
  RawResponse CallInTwoParts(const std::string& path, const std::string& first, const std::string& rest,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends one request with each of `bodies` to `path`, all in one write, then waits for every
  // stream to end; the answers come in the order of the bodies. extras[i], when given, adds header
  // fields to request i.
  std::vector<RawResponse> CallTogether(const std::string& path, const std::vector<std::string>& bodies,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                        const std::vector<Fields>& extras = {});

  // Sends one request and ends the connection's sending side with it, in one TCP segment, so that
  // the end reaches the server in the same read as the request; then waits for the answer and for
  // the server to close the connection (connection_closed()). For TCP connections.
  RawResponse CallThenEnd(const std::string& path, const std::string& body,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool connection_closed() const { return connection_closed_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  bool goaway_received() const { return goaway_received_; }

 private:
  struct Pending;
  RawResponse Run(const std::string& path, const std::string& body, const Fields& extra, bool end_stream,
                  bool head_is_enough, std::chrono::milliseconds timeout);
  std::int32_t Submit(const std::string& path, const Fields& extra, Pending& pending);
  // Pumps until `done` holds, the stream or the connection closes, or the deadline passes.
  template <class Done>
  void PumpUntil(Pending& pending, std::chrono::steady_clock::time_point deadline, Done done);
  bool Pump(std::chrono::milliseconds timeout);
  // Sends everything the session has to send in one write (discarded once the sending side ended).
  bool SendPending();

  int fd_;
  nghttp2_session* session_ = nullptr;
  bool connection_closed_ = false;
  bool sending_ended_ = false;
  bool goaway_received_ = false;
  std::uint32_t goaway_code_ = 0;
  std::map<std::int32_t, Pending*> pending_;
  friend struct Callbacks;
};

}  // namespace testing_support
