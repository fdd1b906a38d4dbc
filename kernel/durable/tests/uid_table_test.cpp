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

// A text asked for again right after is answered from the slot found last, but only when it is that very
// text: a shorter view of the same characters, or the same characters elsewhere, is a text of its own.
TEST(UidTable, ATextAskedAgainIsAnsweredByItsOwnSlotOnly) {
  const std::string text = "abcdef";
  const std::string copy = text;
  const std::string_view whole(text), prefix = whole.substr(0, 3);
  std::vector<std::string> more;  // outlives the table, which views it
  UidTable table;
  EXPECT_EQ(table.insert(whole, 1), std::pair(1u, true));
  EXPECT_EQ(table.find(whole), 1u);
  EXPECT_FALSE(table.find(prefix));
  EXPECT_EQ(table.find(whole), 1u);
  EXPECT_EQ(table.insert(prefix, 2), std::pair(2u, true));
  EXPECT_EQ(table.find(whole), 1u);
  table.numberOf(whole, 0) = 3;
  EXPECT_EQ(table.find(copy), 3u);
  EXPECT_EQ(table.find(prefix), 2u);
  // Growth moves the slots: the one found last is looked up again, not assumed.
  for (uint32_t i = 0; i < 100; ++i) more.push_back(copy + std::to_string(i));
  for (uint32_t i = 0; i < more.size(); ++i) table.insert(more[i], 10 + i);
  EXPECT_EQ(table.numberOf(copy + "7", 0), 17u);
  EXPECT_EQ(table.find(whole), 3u);
  EXPECT_EQ(table.find(prefix), 2u);
}

// Texts short enough for a slot and longer ones kept where they lie, around the boundary between the
// two: through growth each keeps its number, and texts that differ only in their last character or are
// prefixes of one another are told apart; a long text is found through another copy of it.
TEST(UidTable, TextsOfEveryLengthKeepTheirNumbersThroughGrowth) {
  std::vector<std::string> texts;
  for (const size_t length : {0, 1, 20, 22, 23, 24, 25, 64, 300}) {
    for (const char last : {'a', 'b'}) texts.push_back(std::string(length, 'x') + last);
  }
  texts.push_back("");
  UidTable table(2);
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(table.insert(texts[i], i), std::pair(i, true)) << texts[i].size();
  for (uint32_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(table.find(texts[i]), i) << texts[i].size();
    EXPECT_EQ(table.find(std::string(texts[i])), i) << texts[i].size();
    EXPECT_EQ(table.numberOf(texts[i], 99), i) << texts[i].size();
  }
  EXPECT_EQ(table.size(), texts.size());
  for (const size_t length : {2, 21, 26, 301}) EXPECT_FALSE(table.find(std::string(length, 'x'))) << length;
}

// A table made for its texts keeps each number where place put it while those texts go in, so a
// number placed first can still be changed once the last is in; a repeat is placed at its first slot.
TEST(UidTable, NumbersStayWhereTheyWerePlacedWithinTheExpectedTexts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) texts.push_back("uid-" + std::to_string(i * 104729 % 1000003));
  UidTable table(texts.size());
  std::vector<uint32_t*> placed;
  for (const std::string& text : texts) {
    auto [number, added] = table.place(text, 0);
    EXPECT_TRUE(added) << text;
    placed.push_back(&number);
  }
  auto [again, added] = table.place(texts.front(), 7);
  EXPECT_FALSE(added);
  EXPECT_EQ(&again, placed.front());
  for (uint32_t i = 0; i < placed.size(); ++i) *placed[i] = i + 1;
  for (uint32_t i = 0; i < texts.size(); ++i) EXPECT_EQ(table.find(texts[i]), i + 1) << texts[i];
}

}  // namespace
}  // namespace quill::kernel
