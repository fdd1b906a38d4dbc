#pragma once
// The external command bridge on Windows: the named pipe's name from the launcher's file name, the
// ".cmd" launcher's name and content, the retries of a fresh name, and the client's input pump.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

// "\\.\pipe\ombrix-cli-" and the launcher's file stem; "default" without a file name or a stem
// that is not UTF-8.
std::string PipeNameOf(const std::string& launcher_path);

// The file prefix cut to 10 bytes (back to a character boundary) and a hyphen.
std::string NamePrefixOf(const std::string& file_prefix);

// "@echo off" and the line that starts the agent's `external-cli` with the launcher's path and the
// script's arguments; a leading \\?\ is removed from both paths, and each "%" in them is written
// "%%" so that the command interpreter reads it as itself.
std::string LauncherContent(const std::string& agent_path, const std::string& launcher_path);
// How writing the launcher's content in one call ended: the system's error when the call failed, a
// short write's own failure ("failed to write whole buffer") when it wrote less, never an error
// code 0.
std::optional<WindowsFailure> LauncherWriteFailure(bool wrote, std::size_t written, std::size_t size,
                                                   std::uint32_t last_error);

// Tries fresh names until one is created: `create` says created, taken (try again) or failed (stop
// at once). `reseed` runs once, before the fourth attempt. 65,536 attempts in all.
enum class CreateOutcome { kCreated, kTaken, kFailed };
struct FreshName {
  std::optional<std::string> name;  // the created name
  bool exhausted = false;           // every attempt found the name taken
};
FreshName CreateWithFreshName(const std::function<std::string()>& next_name,
                              const std::function<CreateOutcome(const std::string&)>& create,
                              const std::function<void()>& reseed);
inline constexpr std::size_t kNameAttempts = 65536;
inline constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";

// The client's standard input in chunks of at most 512 bytes, then the end mark. `read` fills the
// buffer and returns the count (0 at the end, negative on a failure); `send` returns false once
// nobody takes the items.
struct InputItem {
  std::optional<std::string> chunk;  // none: the end of input
};
inline constexpr std::size_t kInputChunk = 512;
void PumpInput(const std::function<long(char*, std::size_t)>& read, const std::function<bool(InputItem)>& send);

}  // namespace ombrix::windows
