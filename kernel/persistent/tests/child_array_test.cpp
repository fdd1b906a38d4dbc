#include "kernel/persistent/child_array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quill::util {
namespace {

using Child = std::shared_ptr<int>;
using Children = ChildArray<Child>;

std::vector<int> Values(const Children& a) {
  std::vector<int> out;
  for (const Child& c : a) out.push_back(*c);
  return out;
}

// Edits of a copy that borrows its source's children, each against a vector model. Both arrays must read
// as their models whatever is released first, and once both are gone no child may be left: a child
// counted once too often stays alive, one counted too few is freed while an image still points to it.
TEST(ChildArrayTest, BorrowedCopiesCountWhatTheyKeepExactlyOnce) {
  struct Case {
    const char* name;
    std::function<void(Children&, std::vector<int>&, const std::function<Child(int)>&)> edit;
  };
  const std::vector<Case> cases = {
      {"nothing", [](Children&, std::vector<int>&, const auto&) {}},
      {"one replaced",
       [](Children& a, std::vector<int>& m, const auto& make) {
         a.replace(3, make(103));
         m[3] = 103;
       }},
      {"the same one replaced twice",
       [](Children& a, std::vector<int>& m, const auto& make) {
         a.replace(3, make(103));
         a.replace(3, make(203));
         m[3] = 203;
       }},
      {"more replaced than a borrowing array owns",
       [](Children& a, std::vector<int>& m, const auto& make) {
         for (int i = 0; i < 10; ++i) {
           a.replace(static_cast<size_t>(i), make(100 + i));
           m[static_cast<size_t>(i)] = 100 + i;
         }
       }},
      {"inserted after a replacement",
       [](Children& a, std::vector<int>& m, const auto& make) {
         a.replace(1, make(101));
         a.insert(2, make(102));
         m[1] = 101;
         m.insert(m.begin() + 2, 102);
       }},
      {"erased",
       [](Children& a, std::vector<int>& m, const auto&) {
         a.erase(0);
         m.erase(m.begin());
       }},
      {"appended",
       [](Children& a, std::vector<int>& m, const auto& make) {
         a.push_back(make(112));
         m.push_back(112);
       }},
  };
  for (const Case& c : cases) {
    for (const bool sourceFirst : {true, false}) {
      std::vector<std::weak_ptr<int>> made;
      const auto make = [&made](int v) {
        auto child = std::make_shared<int>(v);
        made.push_back(child);
        return child;
      };
      {
        auto source = std::make_shared<Children>();
        std::vector<int> sourceModel;
        for (int i = 0; i < 12; ++i) {
          source->push_back(make(i));
          sourceModel.push_back(i);
        }
        // A copy of a copy, so that the edited array borrows through an array that borrows too.
        auto middle = std::make_shared<Children>();
        middle->borrow(*source, source, 0);
        middle->replace(5, make(55));
        std::vector<int> model = sourceModel;
        model[5] = 55;
        auto edited = std::make_shared<Children>();
        edited->borrow(*middle, middle, 1);
        middle.reset();
        c.edit(*edited, model, make);
        EXPECT_TRUE(source->lent()) << c.name;
        EXPECT_EQ(Values(*edited), model) << c.name;
        EXPECT_EQ(Values(*source), sourceModel) << c.name;
        if (sourceFirst) {
          source.reset();
          EXPECT_EQ(Values(*edited), model) << c.name;
        } else {
          edited.reset();
          EXPECT_EQ(Values(*source), sourceModel) << c.name;
        }
      }
      EXPECT_TRUE(std::all_of(made.begin(), made.end(), [](const auto& w) { return w.expired(); }))
          << c.name << (sourceFirst ? ", source released first" : ", copy released first");
    }
  }
}

}  // namespace
}  // namespace quill::util
