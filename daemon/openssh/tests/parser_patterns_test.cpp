// The parsers of OpenSSH's output and prompts have their patterns before main: a thread that parses
// makes no object of its own that outlasts it (its heap would keep the pages that hold them).

#include "daemon/openssh/impl/event_parser.h"
#include "daemon/openssh/impl/prompt_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <thread>

namespace {

thread_local long allocations = 0;

}  // namespace

// The replacements below pair malloc with free; GCC cannot see that the two are replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace app::daemon::openssh::impl {
namespace {

TEST(ParserPatterns, AThreadThatParsesFirstMakesNoObjectOfItsOwn) {
  SshEventParserState state;  // made here: its own members may allocate
  long made = -1;
  std::thread parser([&] {
    const long before = allocations;
    // Short texts that no pattern matches: the parsers keep nothing and copy nothing.
    const auto events = state.feed("quiet line");
    const auto prompt = SshPromptParser::parse("Continue?");
    made = allocations - before;
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(std::holds_alternative<ssh_prompt::Generic>(prompt));
  });
  parser.join();
  EXPECT_EQ(made, 0);
}

}  // namespace
}  // namespace app::daemon::openssh::impl
