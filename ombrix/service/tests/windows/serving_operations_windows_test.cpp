// The serving operations of the Windows build under Wine: what OmbrixInfo tells of the running
// program, and the external-command directory, always a new one in the temporary directory there.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <regex>

#include "kernel/base/native_text.h"
#include "ombrix/service/agent_info.h"
#include "ombrix/service/external_cli_dir.h"
#include "ombrix/windows/win32/windows_headers.h"

namespace {

namespace fs = std::filesystem;

std::wstring OwnModule() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

TEST(AgentInfoOnWindows, TellsTheProcessTheExecutableAndNoUser) {
  boost::asio::io_context context;
  ombrix::service::AgentInfoHandlers handlers("1.2, built at 2027-01-01T00:00:00.000000000+00:00");
  // Held in an optional: a future needs a default value.
  auto held = [&]() -> boost::asio::awaitable<std::optional<ombrix::transport::StatusOr<
                        ombrix::transport::Response<ombrix::protocol::OmbrixInfoResponse>>>> {
    ombrix::transport::Request<ombrix::protocol::Empty> request;
    co_return co_await handlers.ombrix_info(std::move(request));
  };
  auto future = boost::asio::co_spawn(context, held(), boost::asio::use_future);
  context.run();
  auto answer = *future.get();
  ASSERT_TRUE(answer.ok());
  const auto& info = answer.value().message;
  ASSERT_TRUE(info.pid.has_value());
  EXPECT_EQ(info.pid->pid, static_cast<std::int64_t>(GetCurrentProcessId()));
  EXPECT_EQ(info.architecture, "x86_64");
  EXPECT_EQ(info.unix_uid, 0u);
  EXPECT_EQ(info.unix_gid, 0u);
  ASSERT_TRUE(info.build_info.has_value());
  EXPECT_TRUE(std::regex_match(info.build_info->protocol_hash, std::regex("[0-9a-f]{64}")));
  ASSERT_TRUE(info.path_to_binary.has_value());
  EXPECT_EQ(quill::util::PathOfUtf8(info.path_to_binary->path), fs::path(OwnModule()));
  EXPECT_TRUE(info.path_to_binary->path.ends_with(".exe")) << info.path_to_binary->path;
}

TEST(ExternalCliDirectoryOnWindows, IsANewTemporaryDirectoryMadeOnceAndRemovedWithItsContent) {
  const fs::path beside = fs::path(OwnModule()).parent_path() / "external-cli";
  ASSERT_FALSE(fs::exists(beside)) << "left by an earlier run: " << beside;
  ombrix::service::ExternalCliDirectory bridge;
  auto made = bridge.GetOrCreate();
  ASSERT_TRUE(std::holds_alternative<fs::path>(made)) << std::get<ombrix::service::PathFailure>(made).error.what();
  const fs::path dir = std::get<fs::path>(made);
  EXPECT_FALSE(fs::exists(beside)) << "never beside the executable on Windows";
  EXPECT_EQ(fs::canonical(dir.parent_path()), fs::canonical(fs::temp_directory_path()));
  const std::string name = quill::util::Utf8OfPath(dir.filename());
  EXPECT_TRUE(std::regex_match(name, std::regex("ombrix-external-cli-[A-Za-z0-9]{6}"))) << name;
  EXPECT_TRUE(fs::is_directory(dir));
  auto again = bridge.GetOrCreate();
  ASSERT_TRUE(std::holds_alternative<fs::path>(again));
  EXPECT_EQ(std::get<fs::path>(again), dir);

  fs::create_directories(dir / "inner");
  FILE* launcher = _wfopen((dir / "inner" / "launch.cmd").c_str(), L"wb");
  ASSERT_NE(launcher, nullptr);
  fclose(launcher);
  EXPECT_FALSE(bridge.Remove());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(bridge.Get().has_value());
}

}  // namespace
