// The interpreter version check of module initialization.
#include "version.h"

#include <gtest/gtest.h>

namespace splitmaker {
namespace {

// The expected release ends at the second dot, at a space or at the end of the string, so "2.7+
// (default)" keeps its plus sign.
TEST(VersionCheck, ReleaseIsMajorDotMinor) {
  struct Case {
    const char* version;
    const char* release;
  } const cases[] = {
      {"2.7.18 (default, Sep 19 2023, 07:10:59) \n[GCC 10.2.1]", "2.7"},
      {"2.6.9 (unknown)", "2.6"},
      {"3.11.2 (main, Mar 13 2023)", "3.11"},
      {"2.7", "2.7"},
      {"2.7+ (default)", "2.7+"},
  };
  // The streamed version string names the failing row, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(release_of(c.version), c.release) << c.version;
}

TEST(VersionCheck, MatchesOnlyTheSameRelease) {
  EXPECT_TRUE(versions_match("2.7", "2.7.18 (default)"));
  EXPECT_TRUE(versions_match("3.11", "3.11.2 (main)"));
  EXPECT_FALSE(versions_match("2.7", "2.6.9 (unknown)"));
  EXPECT_FALSE(versions_match("2.7", "3.7.1"));
  // "3.1" is a textual prefix of "3.11.2", so a bare prefix comparison would wrongly accept this
  // pair.
  EXPECT_FALSE(versions_match("3.1", "3.11.2"));
  EXPECT_FALSE(versions_match("2.7", ""));
}

}  // namespace
}  // namespace splitmaker
