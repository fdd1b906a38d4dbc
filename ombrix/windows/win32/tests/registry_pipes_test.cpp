// The Win32 halves of the user's environment (the registry's environment keys) and of the external
// command bridge (its named pipe: owner-only instances, the first one exclusive, a client's launch
// message read with a limit, the cancellable accept).
#include "ombrix/windows/win32/windows_headers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "ombrix/windows/platform.h"
#include "ombrix/windows/win32/tests/win32_test_support.h"

namespace ombrix::windows {
namespace {

using testing::Ok;
using testing::Wide;

std::u16string Lower(std::u16string text) {
  for (auto& unit : text)
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  return text;
}

std::u16string Unique(const std::u16string& stem) {
  const std::wstring id = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  return stem + std::u16string(id.begin(), id.end());
}

TEST(Win32Registry, MachineKeyHoldsThePathAndUserKeyReadsBackAValue) {
  const auto machine = Ok(platform::ReadEnvironmentKey(EnvironmentKey::kMachine));
  EXPECT_TRUE(std::any_of(machine.begin(), machine.end(), [](const RegistryValue& value) {
    return Lower(value.name) == u"path" && (value.type == REG_SZ || value.type == REG_EXPAND_SZ);
  }));

  const std::u16string name = Unique(u"OMBRIX_WIN32_TEST_");
  const std::wstring data = L"%SystemRoot%\\ombrix";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Environment", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, Wide(name).c_str(), 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  const auto user = platform::ReadEnvironmentKey(EnvironmentKey::kUser);
  RegDeleteValueW(key, Wide(name).c_str());
  RegCloseKey(key);
  const auto& values = Ok(user);
  auto found = std::find_if(values.begin(), values.end(), [&](const RegistryValue& value) { return value.name == name; });
  ASSERT_NE(found, values.end());
  EXPECT_EQ(found->type, static_cast<std::uint32_t>(REG_EXPAND_SZ));
  EXPECT_EQ(std::u16string(found->data.c_str()), u"%SystemRoot%\\ombrix");
}

struct Pipe {
  platform::Handle handle = nullptr;
  ~Pipe() { platform::CloseOwnedHandle(handle); }
};

void WriteAsClient(platform::Handle client, const std::string& bytes) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD written = 0;
  if (!WriteFile(static_cast<HANDLE>(client), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  EXPECT_TRUE(GetOverlappedResult(static_cast<HANDLE>(client), &overlapped, &written, TRUE));
  EXPECT_EQ(written, bytes.size());
  CloseHandle(overlapped.hEvent);
}

// Refused also where the system ignores FILE_FLAG_FIRST_PIPE_INSTANCE (Wine).
TEST(Win32NamedPipes, FirstInstanceIsExclusiveAndLaterOnesJoin) {
  const std::u16string name = Unique(u"\\\\.\\pipe\\ombrix-win32-test-");
  Pipe first{Ok(platform::CreatePipeInstance(name, true))};
  auto again = platform::CreatePipeInstance(name, true);
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(again));
  EXPECT_EQ(std::get<WindowsFailure>(again).hresult, HresultFromWin32(ERROR_ACCESS_DENIED));
  Pipe second{Ok(platform::CreatePipeInstance(name, false))};
}

TEST(Win32NamedPipes, ClientConnectsAndItsLaunchMessageIsRead) {
  const std::u16string name = Unique(u"\\\\.\\pipe\\ombrix-win32-test-");
  Pipe server{Ok(platform::CreatePipeInstance(name, true))};
  Pipe cancel{std::get<platform::Handle>(platform::MakeCancelEvent())};
  Pipe client;
  std::thread connecting([&] {
    client.handle = Ok(platform::OpenPipeAsClient(name));
    WriteAsClient(client.handle, "{\"launch\":1}");
  });
  auto connected = platform::AwaitPipeClient(server.handle, cancel.handle);
  connecting.join();
  EXPECT_TRUE(Ok(connected));
  const auto message = Ok(platform::ReadPipe(server.handle, 64, INFINITE));
  EXPECT_EQ(message, std::optional<std::string>("{\"launch\":1}"));

  // Nothing more is written: the read's limit ends it without a message.
  EXPECT_EQ(Ok(platform::ReadPipe(server.handle, 64, 1)), std::nullopt);
  // The client gone, a read sees the end.
  platform::CloseOwnedHandle(client.handle);
  client.handle = nullptr;
  EXPECT_EQ(Ok(platform::ReadPipe(server.handle, 64, INFINITE)), std::optional<std::string>(""));
}

TEST(Win32NamedPipes, CancelEndsTheWaitForAClient) {
  const std::u16string name = Unique(u"\\\\.\\pipe\\ombrix-win32-test-");
  Pipe server{Ok(platform::CreatePipeInstance(name, true))};
  Pipe cancel{std::get<platform::Handle>(platform::MakeCancelEvent())};
  ASSERT_EQ(platform::SignalCancel(cancel.handle), std::nullopt);
  EXPECT_FALSE(Ok(platform::AwaitPipeClient(server.handle, cancel.handle)));
}

TEST(Win32NamedPipes, OpeningAPipeNobodyServesFails) {
  auto opened = platform::OpenPipeAsClient(Unique(u"\\\\.\\pipe\\ombrix-win32-absent-"));
  ASSERT_TRUE(std::holds_alternative<WindowsFailure>(opened));
  EXPECT_EQ(std::get<WindowsFailure>(opened).hresult, HresultFromWin32(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace ombrix::windows
