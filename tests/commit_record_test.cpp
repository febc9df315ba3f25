// The commit record's text: what the commit writes, the recovery reads back,
// and any other text is no record at all.
#include "commit_record.h"
#include "output_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace splitmaker {
namespace {

std::string work_dir() {
  return ".splitmaker-" + std::to_string(geteuid()) + "-0123456789abcdef";
}

TEST(CommitRecord, ReadsBackWhatItWrites) {
  RecordedMove move;
  move.name = "train.txt";
  move.work = work_dir();
  move.work_st.st_dev = 2049;
  move.work_st.st_ino = 17;
  move.temp_st.st_dev = 2049;
  move.temp_st.st_ino = 18446744073709551615ull;
  move.old_st.st_dev = 0;
  move.old_st.st_ino = 0;
  RecordedMove other = move;
  other.name = "test.txt";
  other.temp_st.st_ino = 5;
  const std::vector<RecordedMove> moves = parse_record(record_text({move, other}));
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0].name, "train.txt");
  EXPECT_EQ(moves[1].name, "test.txt");
  EXPECT_EQ(moves[0].work, work_dir());
  EXPECT_EQ(moves[0].work_st.st_ino, 17u);
  EXPECT_EQ(moves[0].temp_st.st_ino, 18446744073709551615ull);
  EXPECT_EQ(moves[1].temp_st.st_ino, 5u);
  EXPECT_EQ(moves[1].old_st.st_ino, 0u);
}

TEST(CommitRecord, RefusesEveryOtherText) {
  const std::string head = "splitmaker commit 2\n", name = "train.txt " + work_dir() + " ";
  const char* const numbers[] = {
      "1 2 3 4 5\n",                       // a number short
      "1 2 3 4 5 6 7\n",                   // one too many
      "1x2 3 4 5 6\n",                     // a number run into another character
      "1 2 3 4 5 6x\n",                    // the last one too
      "1 2 3 4 5 6",                       // no line end
      "18446744073709551616 2 3 4 5 6\n",  // past 64 bits
      "1  2 3 4 5 6\n",                    // two blanks
      "-1 2 3 4 5 6\n",                    // a sign
  };
  EXPECT_EQ(parse_record(head + name + "1 2 3 4 5 6\n").size(), 1u);
  for (const char* tail : numbers) EXPECT_TRUE(parse_record(head + name + tail).empty()) << tail;
  EXPECT_EQ(parse_record("splitmaker commit 3\n" + name + "1 2 3 4 5 6\n").size(), 1u);
  EXPECT_TRUE(parse_record("splitmaker commit 4\n" + name + "1 2 3 4 5 6\n").empty());
  EXPECT_TRUE(parse_record(head + "notes.txt " + work_dir() + " 1 2 3 4 5 6\n").empty());
  EXPECT_TRUE(
      parse_record(head + "train.txt .splitmaker-0-0123456789abcdef 1 2 3 4 5 6\n").empty() ||
      geteuid() == 0);
}

// A per-class list's name may hold blanks, controls and '%': the record
// writes them escaped and reads them back; a record whose names are no
// output names, or whose escapes are broken, is none.
TEST(CommitRecord, ClassListNamesGoEscaped) {
  RecordedMove move;
  move.work = work_dir();
  move.temp_st.st_dev = 1;
  move.temp_st.st_ino = 2;
  for (const std::string name :
       {"traffic light_train.txt", "a%b_val.txt", "x\ty_trainval.txt", "tab\n_test.txt"}) {
    move.name = name;
    const std::string text = record_text({move});
    EXPECT_EQ(text.find(' ', text.find('\n')), text.find(' ' + work_dir())) << name;
    const std::vector<RecordedMove> moves = parse_record(text);
    ASSERT_EQ(moves.size(), 1u) << name;
    EXPECT_EQ(moves[0].name, name);
  }
  const std::string tail = " " + work_dir() + " 1 2 3 4 5 6\n";
  const std::string head = "splitmaker commit 3\n";
  struct {
    const char* name;
    bool valid;
  } const rows[] = {
      {"dog_train.txt", true},   {"dog%20x_test.txt", true}, {"dog_tra.txt", false},
      {".dog_train.txt", false}, {"_train.txt", false},      {"dog%2_val.txt", false},
      {"dog%zz_val.txt", false}, {"a%2fb_val.txt", false},   {"notes.txt", false},
      {"dog%00_val.txt", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(parse_record(head + row.name + tail).size(), row.valid ? 1u : 0u) << row.name;
  EXPECT_TRUE(is_class_list_name(std::string(100, 'c') + "_train.txt"));
  EXPECT_FALSE(is_class_list_name(std::string(101, 'c') + "_train.txt"));
}

}  // namespace
}  // namespace splitmaker
