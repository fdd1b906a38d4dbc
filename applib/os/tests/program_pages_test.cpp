#include "applib/os/program_pages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// Pointers the loader relocates in a read-only segment, and a variable the test writes: both must
// keep their values when the unwritten pages go.
const char* const kWords[] = {"alpha", "beta", "gamma"};
int counter = 0;
volatile int wordIndex = 1;

__attribute__((noinline)) std::string wordAt(int index) { return kWords[index]; }

TEST(ProgramPages, ReleasedPagesComeBackAndWrittenPagesKeepWhatWasWritten) {
  counter = 41;
  const std::function<int(int)> addOne = [](int value) { return value + 1; };
  EXPECT_EQ(wordAt(wordIndex), "beta");

  const std::size_t released = app::os::releaseUnwrittenProgramPages();
#if defined(__linux__)
  EXPECT_GT(released, 0u);  // at least the test program's start-up code
#endif
  EXPECT_EQ(wordAt(wordIndex + 1), "gamma");
  EXPECT_EQ(addOne(counter), 42);
  EXPECT_EQ(++counter, 42);
  app::os::releaseUnwrittenProgramPages();  // again, once the code it runs has been mapped back
  EXPECT_EQ(wordAt(0), "alpha");
}

}  // namespace
