#include "ombrix/service/tree/temporary_entries.h"

#include <random>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/temporary_calls.h"
#include "ombrix/service/tree/tree_operations.h"

namespace ombrix::service::tree {

namespace {

using files::IoFailure;

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int kAttempts = 65536;
constexpr int kReseedAfter = 3;

// Each thread's generator seeds the generator of one call.
std::uint64_t NextCallSeed() {
  thread_local std::mt19937_64 generator(SystemSeed(std::random_device{}()));
  return generator();
}

std::string RandomName(std::mt19937_64& generator) {
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(6, ' ');
  for (auto& c : name) c = kAlphabet[pick(generator)];
  return name;
}

std::string ChosenDirectory(const TemporaryRequest& request) {
  if (request.parent_directory) return *request.parent_directory;
  return DefaultTemporaryDirectory();
}

}  // namespace

std::variant<std::string, TemporaryFailure> CreateTemporaryEntry(const TemporaryRequest& request) {
  std::string chosen = ChosenDirectory(request);
  auto absolute = AbsolutePath(chosen);
  if (auto* failure = std::get_if<IoFailure>(&absolute)) return TemporaryFailure{chosen, *failure, failure->Display()};
  const auto& directory = std::get<std::string>(absolute);
  std::mt19937_64 generator(NextCallSeed());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt == kReseedAfter) generator.seed(SystemSeed(generator()));
    std::string path = JoinedName(directory, request.prefix + RandomName(generator) + request.suffix);
    if (files::HasNul(path)) return TemporaryFailure{chosen, IoFailure::NulInName(), IoFailure::NulInName().Display()};
    auto cause = CreateExclusive(path, request.directory);
    if (!cause) return path;
    if (NameTaken(*cause)) continue;
    return TemporaryFailure{chosen, *cause, cause->Display() + " at path " + logging::DebugQuote(path)};
  }
  auto cause = IoFailure::Plain("too many temporary files exist");
  return TemporaryFailure{chosen, cause, cause.text + " at path " + logging::DebugQuote(directory)};
}

void TemporaryEntries::Add(std::string path, bool directory) {
  std::lock_guard lock(mutex_);
  entries_.insert({std::move(path), directory});
}

void TemporaryEntries::DeleteAll() {
  std::set<std::pair<std::string, bool>> entries;
  {
    std::lock_guard lock(mutex_);
    entries.swap(entries_);
  }
  for (const auto& [path, directory] : entries) {
    if (auto failure = Remove(path, directory))
      OMBRIX_INFO("ombrix_service::fs::definition", "Failed to delete temporary directory on exit",
                  {logging::Str("path", path), logging::Str("err", failure->cause.Display())});
  }
}

}  // namespace ombrix::service::tree
