#include "kernel/durable/uid_table.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace quill::kernel {
namespace {

// Against a map as the model, from a table sized for four through many growths: each text keeps the
// number it was given first, a repeated insert gives that number back, and other texts are not found.
TEST(UidTable, EachTextKeepsItsFirstNumberThroughGrowth) {
  std::vector<std::string> texts{""};
  for (int i = 0; i < 5000; ++i) texts.push_back("u" + std::to_string(i * 7919 % 100003));
  UidTable table(4);
  std::unordered_map<std::string, uint32_t> model;
  for (uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(table.insert(texts[i], i), std::pair(i, true)) << texts[i];
    model.emplace(texts[i], i);
  }
  for (uint32_t i = 0; i < texts.size(); i += 3) EXPECT_EQ(table.insert(texts[i], 99999), std::pair(i, false)) << texts[i];
  EXPECT_EQ(table.size(), model.size());
  for (const auto& [text, number] : model) EXPECT_EQ(table.find(text), number) << text;
  for (const char* absent : {"u", "u100003", "x", "U0"}) EXPECT_FALSE(table.find(absent)) << absent;
}

}  // namespace
}  // namespace quill::kernel
