// The run's table of distinct strings, on hashes chosen to collide.
#include "compact_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace splitmaker {
namespace {

// Strings numbered in order of first appearance survive every rebuild of the
// index, and strings whose hashes agree in every bit stay apart by their
// text.
TEST(CompactTable, NumbersStringsInOrderOfFirstAppearance) {
  struct Case {
    const char* what;
    std::uint64_t (*hash)(std::size_t);
  } const cases[] = {
      {"distinct hashes", [](std::size_t i) { return std::uint64_t{i * 0x9e3779b97f4a7c15ull}; }},
      {"one hash for all", [](std::size_t) { return std::uint64_t{42}; }},
      {"one index slot, distinct tags", [](std::size_t i) { return std::uint64_t{i} << 20; }},
  };
  for (const Case& c : cases) {
    CompactTable<> table;
    std::vector<std::string> strings;
    const std::size_t n = c.hash(1) == c.hash(2) ? 3000 : 50000;
    for (std::size_t i = 0; i < n; ++i) strings.push_back("key" + std::to_string(i));
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& s = strings[i];
      ASSERT_EQ(table.find(s.data(), s.size(), c.hash(i)), table.kNone) << c.what << " " << s;
      ASSERT_EQ(table.find_or_add(s.data(), s.size(), c.hash(i)), i) << c.what << " " << s;
    }
    ASSERT_EQ(table.size(), n) << c.what;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& s = strings[i];
      ASSERT_EQ(table.find_or_add(s.data(), s.size(), c.hash(i)), i) << c.what << " " << s;
      ASSERT_EQ(std::string(table.text(table[i]), table[i].size), s) << c.what;
    }
    // A prefix of a string is another string.
    EXPECT_EQ(table.find("key1", 3, c.hash(1)), table.kNone) << c.what;
    EXPECT_EQ(table.size(), n) << c.what;
  }
}

TEST(CompactTable, CarriesAValueAndTheEmptyString) {
  struct Count {
    int seen;
  };
  CompactTable<Count> table;
  table.reserve(4, 16, 4);
  const char* words[] = {"a", "", "b", "a", "", "a"};
  for (const char* w : words) ++table[table.find_or_add(w, std::strlen(w), w[0])].seen;
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].seen, 3);
  EXPECT_EQ(table[1].seen, 2);
  EXPECT_EQ(table[2].seen, 1);
}

}  // namespace
}  // namespace splitmaker
