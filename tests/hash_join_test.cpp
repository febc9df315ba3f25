// The join's sort and the parting of distinct strings of one hash, on
// hashes chosen to collide.
#include "hash_join.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace splitmaker {
namespace {

// The sort is stable and total on the whole hash, whatever bytes the
// radix passes see: ties in the high bits ordered by the low ones, records
// of one hash left in their order, a byte all keys share skipped.
TEST(HashJoin, SortsByTheWholeHashAndKeepsTheOrderOfEqualOnes) {
  struct Case {
    const char* what;
    std::uint64_t (*hash)(std::uint32_t);
  } const cases[] = {
      {"spread", [](std::uint32_t i) -> std::uint64_t { return i * 0x9e3779b97f4a7c15ull; }},
      {"high bits alike", [](std::uint32_t i) { return std::uint64_t{(i * 7919u) % 1000u}; }},
      {"a few hashes", [](std::uint32_t i) { return std::uint64_t{i % 3} << 60; }},
      {"one hash", [](std::uint32_t) { return std::uint64_t{5}; }},
  };
  for (const Case& c : cases) {
    std::vector<StemRecord> records, scratch;
    for (std::uint32_t i = 0; i < 5000; ++i) records.push_back({c.hash(i), i});
    radix_sort(
        &records, &scratch, 40, 3, [](const StemRecord& r) { return r.hash; },
        [](const StemRecord& a, const StemRecord& b) { return a.hash < b.hash; });
    for (std::size_t i = 1; i < records.size(); ++i) {
      const StemRecord &a = records[i - 1], &b = records[i];
      ASSERT_TRUE(a.hash < b.hash || (a.hash == b.hash && a.name < b.name)) << c.what << i;
    }
  }
}

// Records of one hash hold several strings: equal ones come together, in
// their order, each after the first marked as the same string.
TEST(HashJoin, PartsDistinctStringsOfOneHash) {
  const std::vector<std::string> strings = {"b", "a", "b", "c", "a", "ab", "b"};
  std::vector<StemRecord> records;
  for (std::uint32_t i = 0; i < strings.size(); ++i) records.push_back({7, i});
  records.push_back({9, 7});  // a record of its own hash stays as it is
  separate_stems(
      &records, [&](std::uint32_t a, std::uint32_t b) { return strings[a] < strings[b]; },
      [&](std::uint32_t a, std::uint32_t b) { return strings[a] == strings[b]; });
  const std::vector<std::uint32_t> want = {1, 4 | kSameStem, 5, 0, 2 | kSameStem, 6 | kSameStem, 3,
                                           7};
  std::vector<std::uint32_t> got;
  for (const StemRecord& r : records) got.push_back(r.name);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace splitmaker
