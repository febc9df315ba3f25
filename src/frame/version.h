// The check of the interpreter version a module was built for against the
// one that loads it. Kept free of the C API so that it can be tested alone.
#ifndef SPLITMAKER_VERSION_H
#define SPLITMAKER_VERSION_H

#include <string>

namespace splitmaker {

// "major.minor" at the start of an interpreter version string such as
// "2.7.18 (default, ...)": everything before the second dot or the first blank.
inline std::string release_of(const char* version) {
  std::string out;
  int dots = 0;
  for (const char* p = version; *p && *p != ' '; ++p) {
    if (*p == '.' && ++dots == 2) break;
    out += *p;
  }
  return out;
}

// A module built for one release loads into another only with a warning.
inline bool versions_match(const std::string& build, const char* runtime) {
  return build == release_of(runtime);
}

}  // namespace splitmaker

#endif
