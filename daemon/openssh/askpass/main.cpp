// The askpass program OpenSSH runs (SSH_ASKPASS) with the question as its argument: posts the question
// and the run's session id to the daemon's /internal/sshAskpass and prints the answer for OpenSSH.
// Exit codes as the daemon's sshAskpass mode: 0 answered, 92 bad arguments or environment, 100 the daemon
// could not be reached or answered anything but 200 (OpenSSH then reports a failed prompt).

#include "kernel/base/native_text.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace http = boost::beast::http;

constexpr int kSuccess = 0;
constexpr int kInvalidArgs = 92;
constexpr int kFailure = 100;

// Diagnostics go to the file the daemon named, which it copies into its log after the run.
class Diagnostics {
 public:
  Diagnostics() {
    const auto path = quill::util::EnvironmentVariable("SATCHEL_ASKPASS_LOG");
    if (path && !path->empty()) out_.open(quill::util::PathOfUtf8(*path), std::ios::app);
  }
  void line(const std::string& level, const std::string& message) {
    if (!out_) return;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm utc = fmt::gmtime(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    out_ << stamp << "Z " << level << " askpass - " << message << '\n';
    out_.flush();
  }

 private:
  std::ofstream out_;
};

std::string environment(const char* name) { return quill::util::EnvironmentVariable(name).value_or(""); }

// `arguments`: the program's own, its name first.
int run(const std::vector<std::string>& arguments, Diagnostics& log) {
  if (arguments.size() < 2) {
    const size_t count = arguments.empty() ? 0 : arguments.size() - 1;
    log.line("ERROR", "Expecting the prompt as an argument, got " + std::to_string(count) + " arguments");
    return kInvalidArgs;
  }
  std::string prompt = arguments[1];
  for (size_t i = 2; i < arguments.size(); ++i) prompt += " " + arguments[i];
  const std::string sessionId = environment("SATCHEL_ASKPASS_SESSION_ID");
  const std::string socketPath = environment("SATCHEL_ASKPASS_SOCKET_PATH");
  if (sessionId.empty() || socketPath.empty()) {
    log.line("ERROR", "SATCHEL_ASKPASS_SESSION_ID and SATCHEL_ASKPASS_SOCKET_PATH must be set");
    return kInvalidArgs;
  }
  log.line("INFO", "Asking the daemon for session " + sessionId + " with the prompt '" + prompt + "'");

  // The request is made before the daemon is reached: text that is not UTF-8 fails here, and says so.
  http::request<http::string_body> request(http::verb::post, "/internal/sshAskpass", 11);
  request.set(http::field::host, "localhost");
  request.set(http::field::content_type, "application/json");
  nlohmann::ordered_json body;
  body["sessionId"] = sessionId;
  body["prompt"] = prompt;
  request.body() = body.dump();
  request.prepare_payload();
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(boost::asio::local::stream_protocol::endpoint(socketPath));
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(socket, buffer, response);
  if (response.result() != http::status::ok) {
    log.line("ERROR", "Call to askpass service failed: " + std::to_string(response.result_int()) + " " +
                          std::string(response.reason()));
    return kFailure;
  }
  std::cout << response.body() << '\n';
  std::cout.flush();
  log.line("INFO", "Answered");
  return std::cout ? kSuccess : kFailure;
}

int runLogged(int argc, char** argv) {
  Diagnostics log;
  try {
    return run(quill::util::CommandLineArguments(argc, argv), log);
  } catch (const std::exception& failure) {
    log.line("ERROR", std::string("Askpass failed: ") + failure.what());
    return kFailure;
  }
}

}  // namespace

// Windows hands main its arguments in the ANSI code page: the wide command line is read instead.
#if defined(_WIN32)
int main() { return runLogged(0, nullptr); }
#else
int main(int argc, char** argv) { return runLogged(argc, argv); }
#endif
