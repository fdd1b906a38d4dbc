// A task's result decides an if, a while or a switch. GCC 12 lays out the coroutine frame wrongly when
// a co_await stands in such a condition and the body declares no variable: the condition's hidden
// temporary shares storage with the frame's own state, and the coroutine never completes (or traps)
// whether or not the awaited task suspends. Naming the result first declares a variable, which the
// fault needs to be absent; kernel.co_await_check reports the condition form. These bodies declare
// nothing but the named result, and run with a task that ends at once and with one that yields first.

#include "kernel/runtime/tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::runtime {
namespace {

using testing::RunTest;

Task<bool> Answer(bool value, bool suspends) {
  if (suspends) co_await Yield();
  co_return value;
}

Task<std::string> IfForm(bool value, bool suspends) {
  const bool answer = co_await Answer(value, suspends);
  if (answer) co_return "then";
  co_return "else";
}

int rounds = 0;

Task<std::string> WhileForm(bool value, bool suspends) {
  rounds = 0;
  for (bool more = true; more;) {
    more = rounds < 3 && co_await Answer(value, suspends);
    rounds += more;
  }
  co_return std::to_string(rounds);
}

Task<std::string> SwitchForm(bool value, bool suspends) {
  const bool answer = co_await Answer(value, suspends);
  switch (answer) {
    case true:
      co_return "on";
    default:
      co_return "off";
  }
}

Task<std::string> LogicalForms(bool value, bool suspends) {
  co_return std::string(co_await Answer(true, suspends) && co_await Answer(value, suspends) ? "and" : "-") +
      (co_await Answer(false, suspends) || co_await Answer(value, suspends) ? "or" : "-");
}

struct Case {
  const char* form;
  Task<std::string> (*run)(bool, bool);
  const char* if_true;
  const char* if_false;
};

TEST(AwaitConditionTest, EveryFormTakesTheAwaitedValueWhetherOrNotTheTaskSuspends) {
  const Case cases[] = {
      {"if", IfForm, "then", "else"},
      {"while", WhileForm, "3", "0"},
      {"switch", SwitchForm, "on", "off"},
      {"&& || ?:", LogicalForms, "andor", "--"},
  };
  for (const auto& c : cases) {
    for (const bool suspends : {false, true}) {
      for (const bool value : {true, false}) {
        const std::string got = RunTest([&]() -> Task<std::string> { co_return co_await c.run(value, suspends); });
        EXPECT_EQ(got, value ? c.if_true : c.if_false)
            << c.form << ", value " << value << (suspends ? ", suspending" : ", at once");
      }
    }
  }
}

}  // namespace
}  // namespace quill::runtime
