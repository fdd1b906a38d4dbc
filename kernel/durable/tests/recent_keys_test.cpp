#include "kernel/durable/recent_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quill::kernel {
namespace {

// A snapshot read in parts names each key by a copy of its ident per part: every copy finds the value
// the key was added with, again and again and however many copies there are, while the same ident with
// another schema, or another ident, is a key of its own.
TEST(RecentKeys, EveryCopyOfAnIdentFindsItsKeyAndOnlyItsKey) {
  const std::vector<std::string> idents{"name", "tags", "parent"};
  std::vector<std::vector<Attr>> parts;  // each part with its own copies of the idents
  for (int part = 0; part < 20; ++part) {
    std::vector<Attr> keys;
    for (const std::string& ident : idents) keys.push_back(Attr{SharedIdent(ident), 1});
    parts.push_back(std::move(keys));
  }
  const Attr otherSchema{parts[0][0].ident, 2};
  const Attr otherIdent{SharedIdent("names"), 1};
  RecentKeys<int> table;
  for (int i = 0; i < 3; ++i) table.add(parts[0][i], i);
  for (int round = 0; round < 3; ++round) {
    for (const auto& keys : parts) {
      for (int i = 0; i < 3; ++i) {
        const int* found = table.find(keys[i]);
        ASSERT_NE(found, nullptr) << idents[i];
        EXPECT_EQ(*found, i) << idents[i];
      }
    }
    EXPECT_EQ(table.find(otherSchema), nullptr);
    EXPECT_EQ(table.find(otherIdent), nullptr);
  }
  table.add(otherSchema, 10);
  EXPECT_EQ(*table.find(otherSchema), 10);
  EXPECT_EQ(*table.find(parts[3][0]), 0);
  EXPECT_EQ(*table.find(Attr{parts[5][0].ident, 2}), 10);
}

}  // namespace
}  // namespace quill::kernel
