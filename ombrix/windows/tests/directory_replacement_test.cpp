// The move onto an empty directory over a small namespace of stand-in calls, each of which can be made
// to fail: whatever step fails, the failure says so and where the directory is, and the namespace
// holds what the failure says.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "ombrix/windows/directory_replacement.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::windows {
namespace {

using Step = DirectoryReplacementFailure::Step;

// Entries by name: 'f' the file being moved, 'd' the empty directory. A call named in `failing` fails
// with its own code and changes nothing.
class Namespace final : public DirectoryReplacementCalls {
 public:
  std::map<std::u16string, char> entries{{u"S", 'f'}, {u"T", 'd'}};
  std::map<std::string, std::uint32_t> failing;

  std::optional<WindowsFailure> Move(const std::u16string& source, const std::u16string& target, bool replace) override {
    if (auto failure = Refused("move " + LossyUtf8Of(source) + " " + LossyUtf8Of(target))) return failure;
    auto from = entries.find(source);
    if (from == entries.end()) return WindowsFailure::System(2);
    auto to = entries.find(target);
    if (to != entries.end() && (!replace || to->second == 'd')) return WindowsFailure::System(183);
    const char kind = from->second;
    entries.erase(from);
    entries[target] = kind;
    return std::nullopt;
  }
  std::optional<WindowsFailure> RemoveEmptyDirectory(const std::u16string& path) override {
    if (auto failure = Refused("remove " + LossyUtf8Of(path))) return failure;
    auto found = entries.find(path);
    if (found == entries.end() || found->second != 'd') return WindowsFailure::System(267);
    entries.erase(found);
    return std::nullopt;
  }

 private:
  std::optional<WindowsFailure> Refused(const std::string& call) {
    auto found = failing.find(call);
    if (found == failing.end()) return std::nullopt;
    return WindowsFailure::System(found->second);
  }
};

TEST(DirectoryReplacement, EveryStepsOutcomeCountsAndTheFailureSaysWhereTheDirectoryIs) {
  struct Case {
    const char* name;
    std::map<std::string, std::uint32_t> failing;
    std::optional<Step> step;
    std::uint32_t code;
    std::u16string directory;
    std::map<std::u16string, char> after;
  };
  const Case cases[] = {
      {"every step works", {}, std::nullopt, 0, u"", {{u"T", 'f'}}},
      {"the directory cannot step aside", {{"move T A", 5}}, Step::kStepAside, 5, u"T", {{u"S", 'f'}, {u"T", 'd'}}},
      {"the entry cannot move: the directory goes back", {{"move S T", 17}}, Step::kMove, 17, u"T", {{u"S", 'f'}, {u"T", 'd'}}},
      {"nor can the directory go back: it is removed",
       {{"move S T", 17}, {"move A T", 183}},
       Step::kMove,
       17,
       u"",
       {{u"S", 'f'}}},
      {"nor can it be removed: it stays aside",
       {{"move S T", 17}, {"move A T", 183}, {"remove A", 145}},
       Step::kPutBack,
       17,
       u"A",
       {{u"S", 'f'}, {u"A", 'd'}}},
      {"the directory cannot be removed: the move is undone",
       {{"remove A", 145}},
       Step::kRemoval,
       145,
       u"T",
       {{u"S", 'f'}, {u"T", 'd'}}},
      {"nor can the entry go back: the move stands, the directory aside",
       {{"remove A", 145}, {"move T S", 32}},
       Step::kRemoval,
       145,
       u"A",
       {{u"T", 'f'}, {u"A", 'd'}}},
      {"the entry goes back, the directory cannot",
       {{"remove A", 145}, {"move A T", 32}},
       Step::kRemoval,
       145,
       u"A",
       {{u"S", 'f'}, {u"A", 'd'}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Namespace names;
    names.failing = c.failing;
    auto failure = ReplaceEmptyDirectory(names, u"S", u"T", u"A");
    EXPECT_EQ(names.entries, c.after);
    if (!c.step) {
      EXPECT_FALSE(failure) << TextOf(failure->failure);
      continue;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->step, *c.step);
    EXPECT_EQ(failure->failure, WindowsFailure::System(c.code));
    EXPECT_EQ(LossyUtf8Of(failure->directory), LossyUtf8Of(c.directory));
  }
}

}  // namespace
}  // namespace ombrix::windows
