// The five output files of a split run, replaced all together or not at all.
//
// Each file is written to a temporary beside the file it replaces (beside the
// target when the path is a symbolic link, which stays a link) and is moved
// into place only when all five are complete and on disk; a device or a pipe
// in their place receives the content instead. The files replaced
// stay reachable under a second name until the run is finished. A run that
// fails at any step leaves the previous files exactly as they were and
// removes its temporaries.
#ifndef SPLITMAKER_OUTPUT_FILES_H
#define SPLITMAKER_OUTPUT_FILES_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "frame.h"

namespace splitmaker {

class OutputFiles {
 public:
  OutputFiles() = default;
  OutputFiles(const OutputFiles&) = delete;
  OutputFiles& operator=(const OutputFiles&) = delete;
  // Discards whatever was not committed; a pending exception is kept.
  ~OutputFiles();

  // Opens the temporary for `final_path` with the built-in open, mode "w".
  // Fails as opening `final_path` for writing would (a directory, no write
  // permission) without touching it. The file object is borrowed from here.
  PyObject* open(PyObject* final_path);

  // Flushes, syncs and closes every temporary, gives it the permission bits
  // of the file it replaces, and renames them all into place. Until finish()
  // the previous files come back if the run fails.
  bool commit();
  // The run has succeeded: lets go of the previous files.
  void finish();

 private:
  struct Entry {
    Ref final_path;      // the path as the run names it, for messages
    std::string target;  // the file that receives the content
    std::string temp;
    Ref file;
    bool had_old = false;
    bool special = false;  // a device or a pipe: written to, not replaced
    struct stat old {};
    bool closed = false;
    bool renamed = false;
    std::string backup;  // a second name of the replaced file, once renamed
  };
  void discard();
  void sync_directories() const;

  std::vector<Entry> entries_;
};

}  // namespace splitmaker

#endif
