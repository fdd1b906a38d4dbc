#include "raw_h2_client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace testing_support {

struct RawH2Client::Pending {
  RawResponse response;
  std::string body;
  std::size_t offset = 0;
  bool end_stream = true;
  bool head_done = false;
};

const std::string* RawResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  return nullptr;
}
const std::string* RawResponse::Trailer(const std::string& name) const {
  for (const auto& [key, value] : trailers)
    if (key == name) return &value;
  return nullptr;
}
std::string RawResponse::GrpcStatus() const {
  if (auto* value = Trailer("grpc-status")) return *value;
  if (auto* value = Header("grpc-status")) return *value;
  return "";
}
std::string RawResponse::GrpcMessage() const {
  if (auto* value = Trailer("grpc-message")) return *value;
  if (auto* value = Header("grpc-message")) return *value;
  return "";
}

std::string FrameHeader(std::uint32_t length, unsigned char flag) {
  std::string out;
  out += static_cast<char>(flag);
  out += static_cast<char>(length >> 24);
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  return out;
}

std::string Frame(const std::string& payload, unsigned char flag) {
  return FrameHeader(static_cast<std::uint32_t>(payload.size()), flag) + payload;
}

struct Callbacks {
  static RawH2Client::Pending* Find(void* user, std::int32_t id) {
    auto* self = static_cast<RawH2Client*>(user);
    auto it = self->pending_.find(id);
    return it == self->pending_.end() ? nullptr : it->second;
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* pending = Find(user, frame->hd.stream_id);
    if (!pending) return 0;
    auto field = std::make_pair(std::string(reinterpret_cast<const char*>(name), namelen),
                                std::string(reinterpret_cast<const char*>(value), valuelen));
    if (!pending->head_done)
      pending->response.headers.push_back(std::move(field));
    else
      pending->response.trailers.push_back(std::move(field));
    return 0;
  }
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<RawH2Client*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      self->goaway_received_ = true;
      self->goaway_code_ = frame->goaway.error_code;
    }
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) {
      if (auto* pending = Find(user, frame->hd.stream_id)) {
        if (frame->hd.type == NGHTTP2_HEADERS) pending->head_done = true;
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) pending->response.remote_ended = true;
      }
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    if (auto* pending = Find(user, id)) pending->response.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    if (auto* pending = Find(user, id)) {
      pending->response.closed = true;
      pending->response.reset_code = code;
    }
    return 0;
  }
  static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void* user) {
    auto* pending = Find(user, id);
    if (!pending) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = std::min(length, pending->body.size() - pending->offset);
    std::memcpy(buf, pending->body.data() + pending->offset, n);
    pending->offset += n;
    if (pending->offset == pending->body.size()) {
      if (pending->end_stream) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
};

RawH2Client::RawH2Client(int fd) : fd_(fd) {
  nghttp2_session_callbacks* callbacks;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Callbacks::OnClose);
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_settings_entry window{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, (1u << 31) - 1};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, &window, 1);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, (1 << 30));
}

RawH2Client::~RawH2Client() {
  nghttp2_session_del(session_);
  ::close(fd_);
}

bool RawH2Client::SendPending() {
  std::string out;
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (sending_ended_) return true;
  for (std::size_t done = 0; done < out.size();) {
    // A server that has closed the connection is an answer, not a reason for SIGPIPE to end the test.
    ssize_t w = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (w <= 0) {
      connection_closed_ = true;
      return false;
    }
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool RawH2Client::Pump(std::chrono::milliseconds timeout) {
  if (!SendPending()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  uint8_t buffer[65536];
  ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got <= 0) {
    connection_closed_ = true;
    return false;
  }
  if (nghttp2_session_mem_recv(session_, buffer, static_cast<std::size_t>(got)) < 0) connection_closed_ = true;
  return true;
}

std::int32_t RawH2Client::Submit(const std::string& path, const Fields& extra, Pending& pending) {
  Fields fields{{":method", "POST"}, {":scheme", "http"}, {":path", path}, {":authority", "localhost"},
                {"content-type", "application/grpc"}, {"te", "trailers"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::vector<nghttp2_nv> nva;
  for (auto& [name, value] : fields)
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()), reinterpret_cast<uint8_t*>(value.data()), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  nghttp2_data_provider provider{};
  provider.read_callback = &Callbacks::Read;
  std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  if (id < 0) throw std::runtime_error("cannot submit request");
  pending_[id] = &pending;
  return id;
}

template <class Done>
void RawH2Client::PumpUntil(Pending& pending, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!pending.response.closed && !connection_closed_ && !done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    Pump(std::min(left, std::chrono::milliseconds(100)));
  }
}

RawResponse RawH2Client::Run(const std::string& path, const std::string& body, const Fields& extra, bool end_stream,
                             bool head_is_enough, std::chrono::milliseconds timeout) {
  Pending pending;
  pending.body = body;
  pending.end_stream = end_stream;
  const std::int32_t id = Submit(path, extra, pending);
  PumpUntil(pending, std::chrono::steady_clock::now() + timeout, [&] { return head_is_enough && pending.head_done; });
  pending_.erase(id);
  return pending.response;
}

RawResponse RawH2Client::CallInTwoParts(const std::string& path, const std::string& first, const std::string& rest,
                                        std::chrono::milliseconds timeout) {
  Pending pending;
  pending.body = first;
  pending.end_stream = false;
  const std::int32_t id = Submit(path, {}, pending);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto window = static_cast<std::int32_t>(
      nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
  PumpUntil(pending, deadline, [&] {
    return pending.offset == first.size() && nghttp2_session_get_stream_remote_window_size(session_, id) == window;
  });
  pending.body += rest;
  pending.end_stream = true;
  nghttp2_session_resume_data(session_, id);
  PumpUntil(pending, deadline, [] { return false; });
  pending_.erase(id);
  return pending.response;
}

std::vector<RawResponse> RawH2Client::CallTogether(const std::string& path, const std::vector<std::string>& bodies,
                                                   std::chrono::milliseconds timeout, const std::vector<Fields>& extras) {
  std::vector<Pending> pending(bodies.size());
  std::vector<std::int32_t> ids;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    pending[i].body = bodies[i];
    ids.push_back(Submit(path, i < extras.size() ? extras[i] : Fields{}, pending[i]));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto& one : pending) PumpUntil(one, deadline, [] { return false; });
  std::vector<RawResponse> responses;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    pending_.erase(ids[i]);
    responses.push_back(std::move(pending[i].response));
  }
  return responses;
}

RawResponse RawH2Client::CallThenEnd(const std::string& path, const std::string& body,
                                     std::chrono::milliseconds timeout) {
  Pending pending;
  pending.body = body;
  pending.end_stream = true;
  const std::int32_t id = Submit(path, {}, pending);
  // Corked, the request waits for the end: they leave in one segment and reach the server together.
  int cork = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  if (SendPending()) {
    ::shutdown(fd_, SHUT_WR);
    sending_ended_ = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PumpUntil(pending, deadline, [] { return false; });
  // Then the server's end of the connection.
  for (auto left = timeout; !connection_closed_ && left.count() > 0;) {
    Pump(std::min(left, std::chrono::milliseconds(100)));
    left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  }
  pending_.erase(id);
  return pending.response;
}

RawResponse RawH2Client::Call(const std::string& path, const std::string& body, const Fields& extra,
                              std::chrono::milliseconds timeout) {
  return Run(path, body, extra, true, false, timeout);
}

RawResponse RawH2Client::CallOpen(const std::string& path, const std::string& body, const Fields& extra,
                                  std::chrono::milliseconds timeout) {
  return Run(path, body, extra, false, true, timeout);
}

}  // namespace testing_support
