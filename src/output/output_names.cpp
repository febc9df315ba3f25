// The output directory's names: the five files and the tool's own.
#include "output_names.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace splitmaker {

// Makes and recognises the names used in the output directory. Hidden names share one layout:
// prefix, effective user id, a hyphen, 16 lowercase hex digits. The functions that build it and
// those that match it must change together, or the recovery no longer finds what a dead run left.
#define SPLITMAKER_OUTPUT_NAME_TEXT(member, text) text,
const char* const kOutputNames[kOutputFileCount] = {
    SPLITMAKER_OUTPUT_FILES(SPLITMAKER_OUTPUT_NAME_TEXT)};
#undef SPLITMAKER_OUTPUT_NAME_TEXT

const char kRecordName[] = "commit";
const char kRecordTemporaryName[] = "commit.new";

namespace {

constexpr char kHiddenPrefix[] = ".splitmaker-";
constexpr std::size_t kPrefixSize = sizeof kHiddenPrefix - 1;
constexpr std::size_t kHexDigits = 16;

bool is_hex(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!((p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f'))) return false;
  return true;
}

}  // namespace

bool is_output_name(const std::string& name) {
  for (const char* known : kOutputNames)
    if (name == known) return true;
  return is_class_list_name(name);
}

std::string class_list_name(const std::string& class_name, int split) {
  return class_name + "_" + kClassListSplits[split] + ".txt";
}

bool is_class_list_name(const std::string& name) {
  for (const char* split : kClassListSplits) {
    const std::string suffix = std::string("_") + split + ".txt";
    // At equal size the class part would be empty, so that is refused too.
    if (name.size() <= suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::size_t size = name.size() - suffix.size();
    if (size > 100 || name[0] == '.') return false;
    // Without a slash find gives npos, the largest value, which passes; a slash within the class
    // part fails.
    return name.find('/') >= size && name.find('\0') == std::string::npos;
  }
  return false;
}

std::string new_work_dir_name() {
  unsigned long long bits = 0;
  // GRND_NONBLOCK fails rather than waits when the kernel has no randomness ready yet; the counter
  // then keeps names made within one second by one process apart.
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    static unsigned long long counter = 0;
    bits = (static_cast<unsigned long long>(time(nullptr)) << 20) ^
           (static_cast<unsigned long long>(getpid()) << 44) ^ ++counter;
  }
  char name[64];
  std::snprintf(name, sizeof name, "%s%lu-%016llx", kHiddenPrefix,
                static_cast<unsigned long>(geteuid()), bits);
  return name;
}

std::string new_making_name() {
  return new_work_dir_name() + ".making-" + std::to_string(getpid());
}

bool is_own_making_name(const char* name, long* pid) {
  const char* dot = std::strrchr(name, '.');
  if (!dot || std::strncmp(dot, ".making-", 8) != 0) return false;
  const std::string work(name, static_cast<std::size_t>(dot - name));
  if (!is_own_work_dir_name(work.c_str())) return false;
  const char* digits = dot + 8;
  // Refuses an empty number, zero and leading zeros. Zero matters because is_gone hands the value
  // to kill, where it means the caller's process group. Nine digits fit any long.
  if (*digits < '1' || *digits > '9' || std::strlen(digits) > 9) return false;
  long value = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
  }
  *pid = value;
  return true;
}

bool is_own_work_dir_name(const char* name) {
  char uid[32];
  const int n = std::snprintf(uid, sizeof uid, "%lu-", static_cast<unsigned long>(geteuid()));
  // The order keeps reads inside the string: the exact length is known before is_hex looks at 16
  // characters. For user 1000 that is 12 + 5 + 16 = 33, so a longer making name does not match.
  return std::strncmp(name, kHiddenPrefix, kPrefixSize) == 0 &&
         std::strncmp(name + kPrefixSize, uid, n) == 0 &&
         std::strlen(name) == kPrefixSize + n + kHexDigits &&
         is_hex(name + kPrefixSize + n, kHexDigits);
}

}  // namespace splitmaker
