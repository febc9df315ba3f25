// VOC annotations read with expat: the objects and their difficulty, and
// each hostile file refused with a message, never followed or expanded.
#include "annotation.h"
#include "labels.h"
#include "temp_directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

namespace splitmaker {
namespace {

// EXPECT_TRUE rather than ASSERT_TRUE, since gtest's ASSERT macros need a function returning void.
// A failed parse is reported with its message, and the caller goes on with whatever `out` then
// holds.
Annotation parsed(const std::string& xml) {
  Annotation out;
  AnnotationError error;
  EXPECT_TRUE(parse_annotation(xml.data(), xml.size(), &out, &error)) << error.message;
  return out;
}

// Besides the refusal, checks that no object read before the error is left in `out`. The error
// goes back to the caller, which compares its message and, in the table below, its line.
AnnotationError refused(const std::string& xml) {
  Annotation out;
  AnnotationError error;
  EXPECT_FALSE(parse_annotation(xml.data(), xml.size(), &out, &error)) << xml;
  EXPECT_TRUE(out.objects.empty());
  return error;
}

// The root counts as the first level, which is why both loops start at 1: nested(3) gives the root
// around two nested <a> elements, and nested(1) the root alone.
std::string nested(int depth) {
  std::string xml = "<annotation>";
  for (int i = 1; i < depth; ++i) xml += "<a>";
  for (int i = 1; i < depth; ++i) xml += "</a>";
  return xml + "</annotation>";
}

TEST(AnnotationTest, ObjectsTheirNamesAndDifficulty) {
  // The three objects differ in layout: blanks and a line end around the values, which must not
  // reach the name or upset the flag, a nested part with a name of its own, and a <difficult> that
  // comes before its <name>.
  const Annotation a = parsed(
      "<annotation><filename>000005.jpg</filename>\n"
      "<object><name>  chair\n</name><difficult>0</difficult></object>\n"
      "<object><name>person</name><difficult> 1 </difficult>"
      "<part><name>head</name></part></object>\n"
      "<object><difficult>1</difficult><name>sheep</name></object></annotation>");
  // ASSERT, because the lines below index the three objects.
  ASSERT_EQ(a.objects.size(), 3u);
  EXPECT_EQ(a.objects[0].name, "chair");
  EXPECT_FALSE(a.objects[0].difficult);
  EXPECT_EQ(a.objects[1].name, "person");  // a part's name is not the object's
  EXPECT_TRUE(a.objects[1].difficult);
  EXPECT_EQ(a.objects[2].name, "sheep");
  EXPECT_TRUE(a.objects[2].difficult);
  // A root without objects is a valid annotation with an empty list, not an error.
  EXPECT_TRUE(parsed("<annotation/>").objects.empty());
  // A DOCTYPE of its own declarations only, none of them an entity's, is
  // read; one that names a DTD elsewhere is refused, never fetched.
  EXPECT_EQ(parsed("<!DOCTYPE annotation [<!ELEMENT annotation ANY>]><annotation><object>"
                   "<name>cat</name></object></annotation>")
                .objects.size(),
            1u);
  // The message must name the reference itself; an attempt to open the missing DTD would fail in
  // another way.
  EXPECT_EQ(refused("<!DOCTYPE annotation SYSTEM '/no/such.dtd'><annotation/>").message,
            "the document refers to an external DTD");
  EXPECT_EQ(refused("<!DOCTYPE annotation PUBLIC '-//x//y' 'z.dtd'><annotation/>").message,
            "the document refers to an external DTD");
  // Names come out in UTF-8 whatever encoding the file declares: the single Latin-1 byte e9
  // becomes the two bytes c3 a9.
  EXPECT_EQ(parsed("<?xml version='1.0' encoding='ISO-8859-1'?><annotation><object><name>caf\xe9"
                   "</name></object></annotation>")
                .objects[0]
                .name,
            "caf\xc3\xa9");
}

TEST(AnnotationTest, HostileAndBrokenFilesAreRefused) {
  // Expanded, &b; would be just 4 x 8 = 32 characters, so no limit on size can account for the
  // refusal. The expected message names `a`, the first declaration, which shows that the parse
  // ends there, before &b; is used.
  const std::string bomb =
      "<?xml version='1.0'?><!DOCTYPE a [<!ENTITY a 'aaaaaaaa'><!ENTITY b '&a;&a;&a;&a;'>]>"
      "<annotation><object><name>&b;</name></object></annotation>";
  struct {
    const char* what;
    std::string xml;
    const char* says;
    unsigned long line;
  } const rows[] = {
      {"an entity declared", bomb, "declares the entity a", 1},
      {"an external entity",
       "<!DOCTYPE a [<!ENTITY e SYSTEM '/etc/passwd'>]><annotation>&e;</annotation>",
       "declares the entity e", 1},
      {"an undefined entity", "<annotation><object><name>&nbsp;</name></object></annotation>",
       "undefined entity", 1},
      {"another root", "<voc><object><name>a</name></object></voc>", "not <annotation>", 1},
      {"an object without a name",
       "<annotation>\n<object>\n<difficult>1</difficult></object>"
       "</annotation>",
       "an object without a name", 2},
      {"an object with an empty name", "<annotation><object><name> </name></object></annotation>",
       "an object without a name", 1},
      {"not well formed", "<annotation><object></annotation>", "mismatched tag", 1},
      {"bytes invalid in UTF-8", "<annotation><object><name>\xff</name></object></annotation>",
       "not well-formed", 1},
      {"an encoding expat does not know", "<?xml version='1.0' encoding='x-unknown'?><annotation/>",
       "unknown encoding", 1},
      {"nesting past the bound", nested(kMaxAnnotationDepth + 1), "nest too deep", 1},
      {"empty", "", "no element found", 1},
  };
  for (const auto& row : rows) {
    const AnnotationError error = refused(row.xml);
    // `says` is one part of the message, so the wording around it may change without breaking the
    // row.
    EXPECT_NE(error.message.find(row.says), std::string::npos) << row.what << ": " << error.message;
    EXPECT_EQ(error.line, row.line) << row.what;
  }
  // The bound itself is allowed.
  parsed(nested(kMaxAnnotationDepth));
}

TEST(AnnotationTest, ClassNamesThatServeAsFileNames) {
  // Exactly the longest name allowed; the row with one more "x" is the first length refused.
  const std::string longest(kMaxClassName, 'x');
  struct {
    // A std::string, not a char pointer, so that the row with a NUL keeps all its 3 bytes; read as
    // a C string it would end after "a".
    std::string name;
    bool usable;
  } const rows[] = {
      {"sheep", true},     {"pottedplant", true}, {longest, true}, {longest + "x", false},
      {"", false},         {".hidden", false},    {"a/b", false},  {std::string("a\0b", 3), false},
      {"tv monitor", true}};
  for (const auto& row : rows) EXPECT_EQ(usable_class_name(row.name), row.usable) << row.name;
}

class AnnotationFileTest : public TempDirectoryTest {
 protected:
  // Inside the tests of this fixture this member hides the write() of unistd.h.
  void write(const std::string& name, const std::string& text) { write_file(name, text); }
};

TEST_F(AnnotationFileTest, WhatStandsInAnAnnotationsPlace) {
  write("a.xml", "<annotation><object><name>dog</name></object></annotation>");
  // The link's target is a valid annotation, so following it would give outcome 1; the refusal is
  // for the link itself.
  ASSERT_EQ(symlinkat("a.xml", dir_fd_, "link.xml"), 0);
  // No process writes to this pipe, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(mkfifoat(dir_fd_, "pipe.xml", 0644), 0);
  ASSERT_EQ(mkdirat(dir_fd_, "dir.xml", 0755), 0);
  // A sparse file over the bound is refused by its size, never read (the
  // parse of what was read would say "the document").
  const int big = openat(dir_fd_, "big.xml", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(big, 0);
  // One byte past the bound. ftruncate extends the file without any data being written.
  ASSERT_EQ(ftruncate(big, static_cast<off_t>(kMaxAnnotationBytes) + 1), 0);
  close(big);
  struct {
    const char* name;
    // 1 for an annotation that was read, 0 for a missing file, which is no error, and -1 for one
    // that is refused with a message.
    int outcome;
    const char* says;
  } const rows[] = {{"a.xml", 1, ""},
                    {"missing.xml", 0, ""},
                    {"link.xml", -1, "symbolic link"},
                    {"pipe.xml", -1, "no regular file"},
                    {"dir.xml", -1, "no regular file"},
                    {"big.xml", -1, "the file is larger than 16 MiB"}};
  for (const auto& row : rows) {
    Annotation a;
    AnnotationError error;
    EXPECT_EQ(read_annotation(dir_fd_, row.name, &a, &error), row.outcome) << row.name;
    EXPECT_NE(error.message.find(row.says), std::string::npos) << row.name << ": " << error.message;
    if (row.outcome == 1) {
      ASSERT_EQ(a.objects.size(), 1u);
      EXPECT_EQ(a.objects[0].name, "dog");
    }
  }
}

TEST_F(AnnotationFileTest, TheLabelsOfAListing) {
  write("a.xml",
        "<annotation><object><name>dog</name></object><object><name>cat</name>"
        "<difficult>1</difficult></object><object><name>dog</name><difficult>1</difficult>"
        "</object></annotation>");
  write("b.xml",
        "<annotation><object><name>cat</name><difficult>1</difficult></object>"
        "</annotation>");
  write("c.xml", "<annotation/>");
  const std::vector<std::string> stems = {"a", "gone", "b", "c", "gone too"};
  const std::atomic<bool> go{false};
  // One thread, then more threads than the five stems: the result must be the same.
  for (unsigned jobs : {1u, 8u}) {
    Labels labels;
    LabelsFailure failure;
    ASSERT_EQ(read_labels(dir_fd_, stems, jobs, go, &labels, &failure), LabelsEnd::kDone);
    // Sorted by name, not in order of appearance: dog comes first in a.xml, yet cat gets index 0.
    EXPECT_EQ(labels.classes, (std::vector<std::string>{"cat", "dog"}));
    // a: cat 0, dog 1; b: cat 0; c and the missing ones: nothing.
    EXPECT_EQ(labels.starts, (std::vector<std::uint32_t>{0, 2, 2, 3, 3, 3}));
    // An entry is the class index times 2, plus 1 if the image has an object of that class that is
    // not difficult. The two dogs of `a` share one entry, 1 * 2 + 1 = 3, as one of them is not
    // difficult. Image i owns the entries from starts[i] up to starts[i + 1], hence six starts for
    // five stems.
    EXPECT_EQ(labels.entries, (std::vector<std::uint32_t>{0 * 2, 1 * 2 + 1, 0 * 2}));
    // Objects, not entries: three in `a`, the second dog included, and one in `b`.
    EXPECT_EQ(labels.objects, 4u);
    // "gone" and "gone too"; `c` has a file, though without objects, and does not count.
    EXPECT_EQ(labels.without_annotation, 2u);
    // The place in `stems` of "gone", counted from 0.
    EXPECT_EQ(labels.first_without, 1u);
    EXPECT_EQ(labels.only_difficult, 1u);
  }
}

// Fifteen good annotations, then `tail`.
std::vector<std::string> many_then(std::vector<std::string> tail) {
  // The same stem fifteen times puts the tail's first stem at index 15 and its second at 16.
  std::vector<std::string> stems(15, "good");
  stems.insert(stems.end(), tail.begin(), tail.end());
  return stems;
}

TEST_F(AnnotationFileTest, TheFirstFailingAnnotationInListingOrderIsNamed) {
  write("good.xml", "<annotation/>");
  write("broken.xml", "<annotation>\n<object>\n</annotation>");
  write("later.xml", "<voc/>");
  // Well-formed XML, refused for its class name alone. Such a failure has no line, so 0 is
  // expected, and carries the class name, which is empty for the parse errors.
  write("named.xml", "<annotation><object><name>.hidden</name></object></annotation>");
  const std::atomic<bool> go{false};
  struct {
    std::vector<std::string> stems;
    std::size_t image;
    const char* says;
    unsigned long line;
    const char* name;
  } const rows[] = {
      {{"good", "later", "broken"}, 1, "not <annotation>", 1, ""},
      {{"good", "good", "broken", "later"}, 2, "mismatched tag", 3, ""},
      {{"named", "good"}, 0, "cannot be part of a file name", 0, ".hidden"},
      // The last of the first thread's chunk against the first of the
      // second's, which that thread meets first.
      {many_then({"later", "broken"}), 15, "not <annotation>", 1, ""},
  };
  for (const auto& row : rows)
    for (unsigned jobs : {1u, 2u, 4u}) {
      // With several threads a later failure may be met first, yet the lowest index must win
      // whatever the number of jobs: in the first row "later" at 1, not "broken" at 2.
      Labels labels;
      LabelsFailure failure;
      EXPECT_EQ(read_labels(dir_fd_, row.stems, jobs, go, &labels, &failure), LabelsEnd::kFailed);
      EXPECT_EQ(failure.image, row.image);
      EXPECT_NE(failure.message.find(row.says), std::string::npos) << failure.message;
      EXPECT_EQ(failure.line, row.line);
      EXPECT_EQ(failure.name, row.name);
    }
  // Set before the call. Both annotations are good, so kStopped can come only from the flag.
  const std::atomic<bool> stop{true};
  Labels labels;
  LabelsFailure failure;
  EXPECT_EQ(read_labels(dir_fd_, {"good", "good"}, 2, stop, &labels, &failure),
            LabelsEnd::kStopped);
}

}  // namespace
}  // namespace splitmaker
