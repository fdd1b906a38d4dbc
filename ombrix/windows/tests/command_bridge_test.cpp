// The external command bridge's Windows rules: pipe names, the launcher's name and bytes, the
// retries of a fresh name and the client's input pump.

#include <gtest/gtest.h>

#include "ombrix/windows/command_bridge.h"

namespace {

using namespace ombrix::windows;

TEST(CommandBridge, PipeNames) {
  struct Case {
    std::string launcher, pipe;
  } cases[] = {
      {"C:\\b\\abc-XYZ12345.cmd", "\\\\.\\pipe\\ombrix-cli-abc-XYZ12345"},
      {"C:\\b\\x.tar.cmd", "\\\\.\\pipe\\ombrix-cli-x.tar"},
      {"C:\\b\\.cmd", "\\\\.\\pipe\\ombrix-cli-.cmd"},
      {"C:\\b\\ide-AbC12345\\code", "\\\\.\\pipe\\ombrix-cli-code"},
      {"C:\\b\\..", "\\\\.\\pipe\\ombrix-cli-default"},
      {"C:\\", "\\\\.\\pipe\\ombrix-cli-default"},
      {"", "\\\\.\\pipe\\ombrix-cli-default"},
  };
  for (const auto& c : cases) EXPECT_EQ(PipeNameOf(c.launcher), c.pipe) << c.launcher;
}

TEST(CommandBridge, LauncherNameAndContent) {
  EXPECT_EQ(NamePrefixOf("ide"), "ide-");
  EXPECT_EQ(NamePrefixOf("0123456789"), "0123456789-");
  EXPECT_EQ(NamePrefixOf("0123456789abc"), "0123456789-");
  EXPECT_EQ(NamePrefixOf(""), "-");
  EXPECT_EQ(NamePrefixOf("012345678\xC3\xA9"), "012345678-");  // not inside a character
  EXPECT_EQ(LauncherContent("\\\\?\\C:\\Program Files\\ombrix.exe", "\\\\?\\C:\\b\\abc-XYZ12345.cmd"),
            "@echo off\r\n\"C:\\Program Files\\ombrix.exe\" external-cli \"C:\\b\\abc-XYZ12345.cmd\" %*\r\n");
  // A "%" in a path would start a variable reference: it is written "%%".
  EXPECT_EQ(LauncherContent("C:\\50%\\ombrix.exe", "C:\\b\\x.cmd"),
            "@echo off\r\n\"C:\\50%%\\ombrix.exe\" external-cli \"C:\\b\\x.cmd\" %*\r\n");
}

TEST(CommandBridge, LauncherWriteFailures) {
  struct Case {
    bool wrote;
    std::size_t written;
    std::uint32_t last_error;
    std::optional<WindowsFailure> failure;
  } cases[] = {
      {true, 40, 0, std::nullopt},
      {false, 0, 112, WindowsFailure::System(112)},
      {true, 12, 0, WindowsFailure::Message("failed to write whole buffer")},
      {false, 0, 0, WindowsFailure::Message("failed to write whole buffer")},
  };
  for (const auto& c : cases) {
    const auto failure = LauncherWriteFailure(c.wrote, c.written, 40, c.last_error);
    EXPECT_EQ(failure, c.failure) << c.wrote << " " << c.written << " " << c.last_error;
    if (failure) {
      EXPECT_NE(failure->hresult, std::optional<std::int32_t>(0));
    }
  }
}

TEST(CommandBridge, FreshNamesAreRetriedAndReseededOnce) {
  int made = 0, reseeded = 0;
  std::vector<int> reseeded_before;
  auto next = [&] { return "n" + std::to_string(made++); };
  auto reseed = [&] {
    ++reseeded;
    reseeded_before.push_back(made);
  };
  auto taken_until = [](int free_at) {
    return [free_at](const std::string& name) {
      return name == "n" + std::to_string(free_at) ? CreateOutcome::kCreated : CreateOutcome::kTaken;
    };
  };
  EXPECT_EQ(CreateWithFreshName(next, taken_until(5), reseed).name, "n5");
  EXPECT_EQ(reseeded, 1);
  EXPECT_EQ(reseeded_before, std::vector<int>{3});  // before the fourth attempt

  made = 0;
  reseeded = 0;
  EXPECT_EQ(CreateWithFreshName(next, taken_until(0), reseed).name, "n0");
  EXPECT_EQ(reseeded, 0);

  made = 0;
  auto failed = CreateWithFreshName(next, [](const std::string&) { return CreateOutcome::kFailed; }, reseed);
  EXPECT_FALSE(failed.name);
  EXPECT_FALSE(failed.exhausted);
  EXPECT_EQ(made, 1);  // any other failure stops at once

  made = 0;
  auto exhausted = CreateWithFreshName(next, taken_until(-1), reseed);
  EXPECT_TRUE(exhausted.exhausted);
  EXPECT_EQ(made, static_cast<int>(kNameAttempts));
}

TEST(CommandBridge, InputPumpChunksOf512ThenTheEnd) {
  struct Case {
    std::vector<long> reads;  // counts the reader returns in turn
    std::vector<std::size_t> chunks;
  } cases[] = {
      {{512, 0}, {512}},
      {{0}, {}},
      {{512, 3, 0}, {512, 3}},
      {{7, -1}, {7}},  // a failed read ends the input too
  };
  for (const auto& c : cases) {
    std::size_t next = 0;
    std::vector<std::size_t> chunks;
    int ends = 0;
    PumpInput(
        [&](char* buffer, std::size_t size) -> long {
          EXPECT_EQ(size, kInputChunk);
          long count = c.reads.at(next++);
          for (long i = 0; i < count; ++i) buffer[i] = 'x';
          return count;
        },
        [&](InputItem item) {
          if (item.chunk) chunks.push_back(item.chunk->size());
          else ++ends;
          return true;
        });
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(next, c.reads.size());
  }
  // Once nobody takes the items, the pump reads no further.
  int reads = 0;
  PumpInput([&](char*, std::size_t) -> long { return ++reads, 10; }, [](InputItem) { return false; });
  EXPECT_EQ(reads, 1);
}

}  // namespace
