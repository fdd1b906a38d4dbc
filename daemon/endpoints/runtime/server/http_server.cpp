#include "daemon/endpoints/runtime/server/http_server.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/server/platform/socket_files.h"
#include "daemon/endpoints/runtime/server/status_pages.h"
#include "daemon/endpoints/runtime/shared/await_on.h"
#include "daemon/endpoints/runtime/shared/reactors.h"
#include "kernel/runtime/asio.h"
#include "daemon/endpoints/runtime/shared/ws_connection.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/eager.h"
#include "kernel/runtime/foreign_post.h"
#include "kernel/runtime/scope.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <memory_resource>

namespace app::daemon::endpoints::runtime::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = asio::local::stream_protocol::socket;
using quill::runtime::CancellationException;
using quill::runtime::use_task;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& ServerLog() {
  static const auto log = app::logger::taggedLogger("daemon-server");
  return log;
}

const std::shared_ptr<app::logger::TaggedLogger>& StatusPagesLog() {
  static const auto log = app::logger::taggedLogger("server");
  return log;
}

// The status pages' log line: debug for a cancellation, warning for any other failure.
void LogFailure(const std::string& path, const std::exception_ptr& failure) {
  if (quill::runtime::IsCancellation(failure)) {
    StatusPagesLog()->debug(path + " failed", failure);
  } else {
    StatusPagesLog()->warn(path + " failed", failure);
  }
}

// The socket's connection on a socket of another reactor; none when it cannot move (it is then
// closed).
std::optional<Socket> MoveToReactor(Socket& socket, asio::io_context& reactor) {
  boost::system::error_code error;
  const auto descriptor = socket.release(error);
  if (error) return std::nullopt;
  Socket moved(reactor);
  moved.assign(asio::local::stream_protocol(), descriptor, error);
  if (error) {
    platform::closeSocketHandle(descriptor);
    return std::nullopt;
  }
  return moved;
}

// Reads one request into `parser`, from what is buffered first and then from the socket, as Beast's
// read does (the same errors: end_of_stream for a connection closed between requests), with one wait
// per read of the socket. Each read first tries the socket at once, even after a short read seemed to
// empty it: a read that waited for the socket's readiness instead would miss an end of stream that came
// with the request's last bytes (the reactor reports the two as one event, and the end of stream does
// not come again), and a client that stops sending after a request would wait for the end forever.
using Parser = http::request_parser<http::string_body, FieldsAllocator>;

Task<void> ReadRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser) {
  parser.eager(true);
  boost::system::error_code error;
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), error));
      if (error == http::error::need_more) {
        error = {};
      } else if (error) {
        throw boost::system::system_error(error);
      } else {
        continue;
      }
    }
    const size_t room = beast::read_size(buffer, 65536);
    if (room == 0) throw boost::system::system_error(http::error::buffer_overflow);
    size_t n = 0;
    try {
      n = co_await socket.async_read_some(buffer.prepare(room), use_task);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::eof) throw;
      if (!parser.got_some()) throw boost::system::system_error(http::error::end_of_stream);
      parser.put_eof(error);
      if (error) throw boost::system::system_error(error);
      co_return;
    }
    buffer.commit(n);
  }
}

using Serializer = http::response_serializer<http::string_body, Fields>;

// Writes what the serializer gives while the socket takes it without waiting; false once the socket
// is full. The socket is non-blocking.
bool WriteWhileRoom(Socket& socket, Serializer& serializer) {
  boost::container::small_vector<asio::const_buffer, 8> pieces;
  boost::system::error_code error;
  while (!serializer.is_done()) {
    pieces.clear();
    serializer.next(error, [&pieces](boost::system::error_code&, const auto& buffers) {
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) pieces.push_back(*it);
    });
    if (error) throw boost::system::system_error(error);
    const size_t n = socket.write_some(pieces, error);
    if (error == asio::error::would_block || error == asio::error::try_again) return false;
    if (error) throw boost::system::system_error(error);
    serializer.consume(n);
  }
  return true;
}

// The status line and the header fields of an answer whose body goes as it is (a Content-Length, no
// chunks), as the serializer would write them.
void AppendHead(std::string& out, const Response& response) {
  const unsigned version = response.version();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10 % 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  char code[16];
  out.append(code, std::to_chars(code, code + sizeof code, response.result_int()).ptr);
  out += ' ';
  out.append(response.reason());
  out += "\r\n";
  for (const auto& field : response) {
    out.append(field.name_string());
    out += ": ";
    out.append(field.value());
    out += "\r\n";
  }
  out += "\r\n";
}

// A small body is copied behind its head, so that the answer goes in one plain send (no gathered
// write, whose vector the kernel copies in first); a larger one goes beside it.
constexpr size_t kBodyCopiedBehindHead = 4096;

// The bytes of an answer still to go. A chunked body goes through Beast's serializer; any other goes
// as its head (built into the connection's buffer `head`, kept across its answers) and its body.
class AnswerWriter {
 public:
  AnswerWriter(Response& response, std::string& head) {
    if (response.chunked()) {
      serializer_.emplace(response);
      return;
    }
    head.clear();
    AppendHead(head, response);
    const auto& body = response.body();
    if (body.size() <= kBodyCopiedBehindHead) {
      head += body;
      pieces_ = {asio::buffer(head), asio::const_buffer()};
    } else {
      pieces_ = {asio::buffer(head), asio::buffer(body)};
    }
  }

  // Writes while the socket takes it without waiting (it is non-blocking); true once all went.
  bool writeWhileRoom(Socket& socket) {
    if (serializer_) return WriteWhileRoom(socket, *serializer_);
    while (pieces_[0].size() + pieces_[1].size() > 0) {
      boost::system::error_code error;
      size_t n = pieces_[1].size() == 0 ? socket.write_some(pieces_[0], error) : socket.write_some(pieces_, error);
      if (error == asio::error::would_block || error == asio::error::try_again) return false;
      if (error) throw boost::system::system_error(error);
      for (auto& piece : pieces_) {
        const size_t taken = std::min(n, piece.size());
        piece += taken;
        n -= taken;
      }
    }
    return true;
  }

 private:
  std::optional<Serializer> serializer_;
  std::array<asio::const_buffer, 2> pieces_;
};

// The rest of an answer the socket could not take at once: waits for room, then writes on. An answer
// goes straight away while the socket has room (no wait, no second turn of the reactor, no
// coroutine); only a full socket comes here.
Task<void> WriteRestOfAnswer(Socket& socket, AnswerWriter& writer) {
  do {
    co_await socket.async_wait(Socket::wait_write, use_task);
  } while (!writer.writeWhileRoom(socket));
}

}  // namespace

// ---- routing

namespace {

// The path's non-empty segments, as views into it.
using Segments = boost::container::small_vector<std::string_view, 16>;

Segments SplitPath(std::string_view path) {
  Segments segments;
  while (!path.empty()) {
    const auto slash = path.find('/');
    if (slash != 0) segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

bool IsParameter(std::string_view pattern) { return pattern.size() > 2 && pattern.front() == '{' && pattern.back() == '}'; }

// The number of parameters the pattern binds for these segments, or none when it does not match.
std::optional<std::size_t> ParametersBound(const std::vector<std::string>& pattern, const Segments& segments) {
  if (pattern.size() != segments.size()) return std::nullopt;
  std::size_t bound = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (IsParameter(pattern[i])) {
      ++bound;
    } else if (pattern[i] != segments[i]) {
      return std::nullopt;
    }
  }
  return bound;
}

}  // namespace

void Routing::add(Entry entry) {
  for (const auto& other : entries_) {
    if (other.method == entry.method && other.segments == entry.segments) return;
  }
  const auto index = entries_.size();
  if (entry.segments.empty() || IsParameter(entry.segments.front())) {
    openFirst_.push_back(index);
  } else {
    byFirstSegment_[entry.segments.front()].push_back(index);
  }
  entries_.push_back(std::move(entry));
}

void Routing::route(http::verb method, std::string_view path, RestHandler handler) {
  const auto segments = SplitPath(path);
  add(Entry{method, {segments.begin(), segments.end()}, std::move(handler), {}});
}

void Routing::webSocket(std::string_view path, WebSocketHandler handler) {
  const auto segments = SplitPath(path);
  add(Entry{std::nullopt, {segments.begin(), segments.end()}, {}, std::move(handler)});
}

std::optional<Routing::Match> Routing::find(http::verb method, std::string_view path, bool upgrade) const {
  const auto segments = SplitPath(path);
  std::size_t best = entries_.size();
  std::size_t bestBound = 0;
  const auto consider = [&](const std::vector<std::size_t>& candidates) {
    for (const auto index : candidates) {
      const auto& entry = entries_[index];
      const bool kindFits = upgrade ? !entry.method : entry.method == method;
      if (!kindFits) continue;
      const auto bound = ParametersBound(entry.segments, segments);
      if (!bound) continue;
      if (best == entries_.size() || *bound < bestBound || (*bound == bestBound && index < best)) {
        best = index;
        bestBound = *bound;
      }
    }
  };
  if (!segments.empty()) {
    if (const auto literal = byFirstSegment_.find(segments.front()); literal != byFirstSegment_.end()) consider(literal->second);
  }
  consider(openFirst_);
  if (best == entries_.size()) return std::nullopt;

  const auto& entry = entries_[best];
  Match match;
  if (entry.method) {
    match.rest = &entry.rest;
  } else {
    match.webSocket = &entry.webSocket;
  }
  match.parameters.reserve(bestBound);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& pattern = entry.segments[i];
    if (IsParameter(pattern)) match.parameters.emplace_back(pattern.substr(1, pattern.size() - 2), DecodeComponent(segments[i], false));
  }
  return match;
}

// ---- server

namespace {

// The memory of one request's header fields and its answer's, all given back when the next request
// starts: once the buffer is large enough, a request's fields cost no allocation. Under
// AddressSanitizer each block comes from the heap, so that a use after the request stays visible.
class FieldsArena {
 public:
  FieldsAllocator allocator() {
#if defined(__SANITIZE_ADDRESS__)
    return FieldsAllocator(std::pmr::new_delete_resource());
#else
    return FieldsAllocator(&resource_);
#endif
  }
  // Only once nothing allocated from the arena is alive.
  void release() { resource_.release(); }

 private:
  alignas(std::max_align_t) std::array<std::byte, 2048> initial_;
  std::pmr::monotonic_buffer_resource resource_{initial_.data(), initial_.size()};
};

}  // namespace

// A connection's state, kept across its requests.
struct HttpServer::Connection {
  Connection(shared::ConnectionReactor r, Socket s) : reactor(std::move(r)), socket(std::move(s)) {}
  shared::ConnectionReactor reactor;
  Socket socket;
  beast::flat_buffer buffer;
  std::string head;  // the head of the answer being written
  FieldsArena fields;  // for the request being served; the arena outlives its Call
  // The connection task's context, and the one routes run in: the same job (a client that goes away
  // cancels it, and with it the connection, which then ends), resumed on the default pool.
  const quill::runtime::Context* own = nullptr;
  quill::runtime::Context routes;
  // The read that watches the socket while a route is suspended; it lives on the reactor thread.
  bool watching = false;
  bool clientGone = false;
  std::coroutine_handle<> awaitingWatch;
};

HttpServer::HttpServer(std::filesystem::path socketPath, const Routing& routing, WebSocketSettings settings)
    : socketPath_(std::move(socketPath)), routing_(routing), settings_(settings) {}

std::size_t HttpServer::ReactorThreads() { return shared::ConnectionReactorCount(); }

Task<void> HttpServer::run(std::function<void()> started) {
  // The acceptor and the sockets are only touched on the reactor thread.
  auto onReactor = quill::runtime::WithContext(quill::runtime::Context(shared::ReactorDispatcher()),
                                               [&]() -> Task<void> { co_await listen(std::move(started)); });
  co_await onReactor;
}

Task<void> HttpServer::listen(std::function<void()> started) {
  auto& reactor = quill::runtime::Reactor();
  asio::local::stream_protocol::acceptor acceptor(reactor);
  const asio::local::stream_protocol::endpoint endpoint(socketPath_.string());
  std::error_code ignored;
  boost::system::error_code ignoredIo;
  std::filesystem::remove(socketPath_, ignored);  // a stale socket of an earlier run
  acceptor.open(endpoint.protocol());
  const mode_t previous = ::umask(0077);  // owner-only from the start
  boost::system::error_code bindError;
  acceptor.bind(endpoint, bindError);
  ::umask(previous);
  if (bindError) throw boost::system::system_error(bindError, "Cannot bind " + socketPath_.string());
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Only the file this server bound is removed at the end: a server stopped late must not remove the
  // file of the one that replaced it.
  const auto bound = platform::fileIdentityOf(socketPath_);
  accepting_->acceptor = &acceptor;
  if (started) started();

  std::exception_ptr failure;
  try {
    co_await quill::runtime::SupervisorScope([&](quill::runtime::Scope scope) -> Task<void> {
      while (!accepting_->stopping) {
        Socket accepted(reactor);
        try {
          co_await acceptor.async_accept(accepted, use_task);
        } catch (const boost::system::system_error&) {
          if (accepting_->stopping) break;  // stopAccepting closed the acceptor
          throw;
        }
        // Each connection lives on one of the connection reactors, chosen once it is accepted (by the
        // connections they serve then), and its task resumes there.
        auto next = shared::NextConnectionReactor();
        auto socket = MoveToReactor(accepted, next.context());
        if (!socket) continue;
        const quill::runtime::Context onReactor(next.dispatcher());
        scope.Launch(serve(std::make_shared<Connection>(std::move(next), std::move(*socket))),
                     quill::runtime::LaunchOptions(onReactor));
      }
    });
  } catch (...) {
    // Kept to close the acceptor first; rethrown below, a cancellation included.
    failure = std::current_exception();
  }
  accepting_->acceptor = nullptr;
  acceptor.close(ignoredIo);
  if (bound && platform::fileIdentityOf(socketPath_) == bound) std::filesystem::remove(socketPath_, ignored);
  if (failure) std::rethrow_exception(failure);
}

void HttpServer::stopAccepting() {
  quill::runtime::PostFromAnyThread(quill::runtime::Reactor(), [accepting = accepting_] {
    accepting->stopping = true;
    boost::system::error_code ignored;
    if (accepting->acceptor) accepting->acceptor->close(ignored);
  });
}

Task<void> HttpServer::serve(std::shared_ptr<Connection> connection) {
  auto& socket = connection->socket;
  boost::system::error_code modeError;
  socket.non_blocking(true, modeError);  // answers are written at once while the socket has room
  if (modeError) co_return;
  connection->own = &co_await quill::runtime::ContextOfTask();
  connection->routes = *connection->own + quill::runtime::Context(quill::runtime::dispatchers::Default());
  for (;;) {
    // The last request's Call has gone: its fields' memory serves this one.
    connection->fields.release();
    Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(connection->fields.allocator()));
    parser.body_limit(boost::none);
    std::optional<boost::system::error_code> readError;
    try {
      co_await ReadRequest(socket, connection->buffer, parser);
    } catch (const boost::system::system_error& e) {
      readError = e.code();
    }
    if (readError) {
      if (readError->category() == make_error_code(http::error::bad_method).category() && *readError != http::error::end_of_stream) {
        // A request that does not parse gets a 400 before the connection ends.
        Response bad(http::status::bad_request, 11);
        bad.set(http::field::content_type, "text/plain; charset=UTF-8");
        bad.body() = "Bad request: " + readError->message();
        bad.keep_alive(false);
        bad.prepare_payload();
        try {
          AnswerWriter writer(bad, connection->head);
          if (!writer.writeWhileRoom(socket)) co_await WriteRestOfAnswer(socket, writer);
        } catch (const boost::system::system_error&) {
        }
      }
      break;
    }
    const bool upgrade = beast::websocket::is_upgrade(parser.get());
    Call call(parser.release(), {});
    std::optional<Routing::Match> match;
    try {
      for (const auto& plugin : routing_.plugins()) plugin(call);
      match = routing_.find(call.request().method(), call.path(), upgrade);
      if (!match) throw NotFoundException("No route for " + std::string(call.request().method_string()) + " " + call.path());
      call.setPathParameters(std::move(match->parameters));
    } catch (...) {
      quill::runtime::RethrowCancellation();
      const auto failure = std::current_exception();
      LogFailure(call.path(), failure);
      RespondWithFailure(call, failure);
      match.reset();
    }
    if (match && match->webSocket) {
      // The WebSocket layer runs its streams on the process's reactor.
      auto onReactor = MoveToReactor(socket, quill::runtime::Reactor());
      if (!onReactor) break;
      connection->reactor.release();
      co_await serveWebSocket(std::move(*onReactor), call, *match->webSocket);
      co_return;
    }
    const bool answered = !match || co_await handleRest(*connection, call, *match);
    if (!answered) break;  // the client went away
    if (!call.responded()) RespondWithFailure(call, std::make_exception_ptr(NotFoundException("No answer for " + call.path())));
    const bool keepAlive = call.response().keep_alive();
    try {
      AnswerWriter writer(call.response(), connection->head);
      if (!writer.writeWhileRoom(socket)) co_await WriteRestOfAnswer(socket, writer);
    } catch (const boost::system::system_error&) {
      break;
    }
    if (!keepAlive) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(Socket::shutdown_both, ignored);
  socket.close(ignored);
}

Task<void> HttpServer::serveWebSocket(Socket socket, Call& call, const WebSocketHandler& handler) {
  shared::WsConnection connection(std::move(socket), shared::WsTimings{settings_.pingPeriod, settings_.pongTimeout});
  try {
    auto& stream = connection.stream();
    co_await shared::AwaitOn<void(boost::system::error_code)>(stream, [&](auto handler) { stream.async_accept(call.request(), std::move(handler)); });
  } catch (const boost::system::system_error& e) {
    ServerLog()->debug(call.path() + " WebSocket handshake failed", std::current_exception());
    co_return;
  }
  try {
    std::function<Task<void>()> body = [&]() -> Task<void> { co_await handler(call, connection); };
    const shared::CloseReason normal{1000, ""};
    co_await connection.run(std::move(body), normal);
  } catch (const CancellationException&) {
    throw;
  } catch (...) {
    ServerLog()->warn(call.path() + " failed", std::current_exception());
  }
}

namespace {

// Resumes the connection task once the watching read has ended; both run on the reactor thread.
struct WatchEnded {
  bool& watching;
  std::coroutine_handle<>& awaiting;
  bool await_ready() const noexcept { return !watching; }
  void await_suspend(std::coroutine_handle<> handle) noexcept { awaiting = handle; }
  void await_resume() const noexcept {}
};

}  // namespace

// Runs the route's handler on this thread until it first suspends; one that answers at once costs
// nothing more. One that suspends goes on on the default pool while a read watches the socket: a
// client that goes away cancels the call (and the connection). False when it did.
Task<bool> HttpServer::handleRest(Connection& connection, Call& call, const Routing::Match& match) {
  std::exception_ptr failure;
  {
    Task<void> route;
    try {
      route = (*match.rest)(call);
    } catch (...) {
      failure = std::current_exception();
    }
    if (route.valid()) {
      quill::runtime::EagerTask<void> handler(std::move(route), connection.routes);
      if (!handler.done()) startWatching(connection, call.path());
      try {
        co_await handler;
      } catch (...) {
        failure = std::current_exception();
      }
      if (connection.watching) {
        boost::system::error_code ignored;
        connection.socket.cancel(ignored);
        co_await WatchEnded{connection.watching, connection.awaitingWatch};
      }
    }
  }
  if (connection.clientGone) co_return false;
  if (failure) {
    // A cancellation of the connection itself (server stop) ends the connection.
    if (auto own = quill::runtime::PendingCancellation(connection.own)) std::rethrow_exception(own);
    LogFailure(call.path(), failure);
    RespondWithFailure(call, failure);
  }
  co_return true;
}

// A read of the start of the next request: data is kept for it (a pipelined request), an error other
// than the read's own cancellation means the client has gone. The call, and with it `path`, outlives
// the read: handleRest waits for its end.
void HttpServer::startWatching(Connection& connection, const std::string& path) noexcept {
  try {
    connection.watching = true;
    connection.socket.async_read_some(
        connection.buffer.prepare(4096), [&connection, &path](const boost::system::error_code& error, size_t n) {
          connection.watching = false;
          if (!error) {
            connection.buffer.commit(n);
          } else if (error != asio::error::operation_aborted) {
            connection.clientGone = true;
            connection.own->job()->Cancel(path + " client disconnected");
          }
          if (auto awaiting = std::exchange(connection.awaitingWatch, {})) {
            quill::runtime::ResumeHere(*connection.own, awaiting);
          }
        });
  } catch (...) {
    connection.watching = false;  // out of memory: the call goes on unwatched
  }
}

}  // namespace app::daemon::endpoints::runtime::server
