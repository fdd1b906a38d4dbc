// GCC 12 takes the coroutine frames of the race below for a mismatched allocation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "ombrix/service/processes/shell_env_reader.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/processes/platform_service.h"
#include "ombrix/service/processes/shell_command.h"
#include "ombrix/service/spawning/executor.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kReader = "ombrix_service::processes::shell_env_reader";
constexpr std::string_view kDefinition = "ombrix_service::processes::definition";
constexpr std::size_t kHeaderLength = 59;
constexpr auto kHeaderWait = std::chrono::seconds(30);
constexpr const char* kEnvReaderName = "shell env variable reader";

// 30s, 250ms
std::string DurationText(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + "s";
  return std::to_string(wait.count()) + "ms";
}

// An I/O failure of the reading: its text is the result's error text.
struct ReadFailure {
  std::string text;
};

// The header's failure function (Knuth-Morris-Pratt): a mismatch falls back to the longest matched
// prefix that is also a suffix, so a header that begins like a part of itself is still found.
std::vector<std::size_t> Fallbacks(const std::string& header) {
  std::vector<std::size_t> fallback(header.size() + 1, 0);
  for (std::size_t i = 1, k = 0; i < header.size(); ++i) {
    while (k > 0 && header[i] != header[k]) k = fallback[k];
    if (header[i] == header[k]) ++k;
    fallback[i + 1] = k;
  }
  return fallback;
}

class BufferedReader {
 public:
  explicit BufferedReader(spawning::AsyncReader& reader) : reader_(reader) {}
  // The next byte; nothing at the end of the stream. Throws ReadFailure on a read error.
  asio::awaitable<std::optional<std::uint8_t>> Next() {
    if (at_ == size_) {
      auto outcome = co_await reader_.ReadSome(std::span(buffer_, sizeof buffer_));
      if (outcome.error) throw ReadFailure{SystemErrorText(outcome.error)};
      if (outcome.count == 0) co_return std::nullopt;
      at_ = 0;
      size_ = outcome.count;
    }
    co_return buffer_[at_++];
  }

 private:
  spawning::AsyncReader& reader_;
  std::uint8_t buffer_[8192];
  std::size_t at_ = 0;
  std::size_t size_ = 0;
};

// Consumes the output up to the header's last byte; keeps the last 1024 bytes before it. The
// failure's text, if any: it is returned, not thrown, because the race below waits for a success.
asio::awaitable<std::optional<std::string>> SeekHeader(BufferedReader& reader, const std::string& header,
                                                       std::deque<char>& read_part) {
  auto fallback = Fallbacks(header);
  std::size_t matched = 0;
  try {
    while (matched < header.size()) {
      auto byte = co_await reader.Next();
      if (!byte) co_return std::string("the stream terminated before the boundary appeared");
      read_part.push_back(static_cast<char>(*byte));
      if (read_part.size() > 1024) read_part.pop_front();
      while (matched > 0 && header[matched] != static_cast<char>(*byte)) matched = fallback[matched];
      if (header[matched] == static_cast<char>(*byte)) ++matched;
    }
  } catch (const ReadFailure& error) {
    co_return error.text;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<std::string>> CollectEntries(BufferedReader& reader) {
  std::vector<std::string> entries;
  std::string entry;
  while (auto byte = co_await reader.Next()) {
    if (*byte == 0) {
      entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(static_cast<char>(*byte));
    }
  }
  co_return entries;
}

}  // namespace

asio::awaitable<RecordsOrError> ReadEnvironmentRecords(spawning::AsyncReader& stream, const std::string& header,
                                                       std::chrono::milliseconds wait) {
  BufferedReader reader(stream);
  std::deque<char> read_part;
  std::optional<std::string> failure;
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  auto first = co_await (SeekHeader(reader, header, read_part) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    failure = "Shell profile executes longer than " + DurationText(wait);
  } else {
    failure = std::get<0>(first);
  }
  if (failure) {
    std::string kept(read_part.begin(), read_part.end());
    OMBRIX_WARN(kDefinition, "Failed to read environment variables",
                {logging::Str("err", *failure),
                 logging::Raw("read_part", logging::IsValidUtf8(kept) ? logging::DebugQuote(kept)
                                                                     : "Err(stream did not contain valid UTF-8)")});
    co_return *failure;
  }
  std::vector<std::string> entries;
  std::optional<std::string> read_error;
  try {
    entries = co_await CollectEntries(reader);
  } catch (const ReadFailure& error) {
    read_error = error.text;
  }
  if (read_error) co_return *read_error;
  co_return entries;
}

namespace {

// The reading itself, boxed: the race below would flatten a bare variant into its own.
struct Reading {
  RecordsOrError value;
};

asio::awaitable<Reading> ReadFromChild(spawning::SpawnedChild& child, const std::string& header) {
  child.stdin_writer.reset();
  LogChildStderr(kEnvReaderName, std::move(child.stderr_reader), child.pid);
  if (!child.stdout_reader) {
    std::string text = std::string("Internal error: no stdout in ") + kEnvReaderName;
    OMBRIX_ERROR(kReader, "", {logging::Str("msg", text)});
    co_return Reading{text};
  }
  auto records = co_await ReadEnvironmentRecords(*child.stdout_reader, header, kHeaderWait);
  co_return Reading{std::move(records)};
}

}  // namespace

asio::awaitable<RecordsOrError> ReadShellEnvironment(const std::string& shell, bool interactive,
                                                     const std::string& executable, transport::ShutdownSignal running) {
  const std::string header = lifecycle::RandomText(kHeaderLength);
  spawning::Command command;
  try {
    command = BuildShellCommand(shell, interactive, executable, {"print-env", "--print0", "--header", header});
  } catch (const quill::util::Error&) {
    co_return spawning::ChainText(std::current_exception());
  }
  co_return co_await ReadEnvironmentOfChild(std::move(command), kAuxiliaryPty, header, std::move(running));
}

asio::awaitable<RecordsOrError> ReadEnvironmentOfChild(spawning::Command command, spawning::StdioMode stdio,
                                                       std::string header, transport::ShutdownSignal running) {
  spawning::SpawnedChild child;
  try {
    child = co_await spawning::StartProcess(std::move(command), stdio);
  } catch (const spawning::SpawnError& error) {
    co_return "[errno " + std::to_string(error.error_number()) + "]: " + spawning::ChainText(std::current_exception());
  }
  child.pty.reset();
  auto first = co_await (ReadFromChild(child, header) || running.Wait());
  if (first.index() == 1) {
    child.process->Terminate();
    co_return std::vector<std::string>{};
  }
  auto reading = std::move(std::get<0>(first));
  // A failed reading leaves the shell behind: it is asked to end before it is awaited.
  if (reading.value.index() == 1 && !child.process->HasExited()) {
    if (int error = child.process->Terminate())
      OMBRIX_WARN(kDefinition, "Failed to terminate the environment reading process",
                  {logging::Str("terminate_err", spawning::ErrnoText(error))});
  }
  auto exit = co_await child.process->Wait();
  if (!exit.IsSuccess()) {
    auto level = running.IsRunning() ? logging::Level::Error : logging::Level::Info;
    OMBRIX_LOG(level, kReader, "Env reading process returned " + spawning::TextOf(exit));
  }
  co_return std::move(reading.value);
}

void LogChildStderr(std::string name, std::unique_ptr<spawning::AsyncReader> reader, pid_t pid) {
  if (!reader) return;
  lifecycle::Spawn([](std::string name, std::unique_ptr<spawning::AsyncReader> reader, pid_t pid) -> asio::awaitable<void> {
    std::string pending;
    std::uint8_t chunk[8192];
    auto prefix = name + " PID " + std::to_string(pid) + ": ";
    for (;;) {
      auto outcome = co_await reader->ReadSome(chunk);
      if (outcome.error) {
        OMBRIX_INFO(kReader, "Got error during reading stderr of " + prefix + SystemErrorText(outcome.error));
        co_return;
      }
      if (outcome.count == 0) {
        if (!pending.empty()) OMBRIX_INFO(kReader, "Stderr of " + prefix + pending);
        co_return;
      }
      pending.append(reinterpret_cast<const char*>(chunk), outcome.count);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        OMBRIX_INFO(kReader, "Stderr of " + prefix + pending.substr(0, end + 1));
        pending.erase(0, end + 1);
      }
    }
  }(std::move(name), std::move(reader), pid));
}

}  // namespace ombrix::service::processes
