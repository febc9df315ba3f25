// The commit record's reader on any bytes: a record names only the tool's
// own files, and a record it reads is written back as the same text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "commit_record.h"
#include "output_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto moves = splitmaker::parse_record(text);
  for (const auto& move : moves)
    if (!splitmaker::is_output_name(move.name) ||
        !splitmaker::is_own_work_dir_name(move.work.c_str()))
      std::abort();
  if (!moves.empty()) {
    const auto again = splitmaker::parse_record(splitmaker::record_text(moves));
    if (again.size() != moves.size()) std::abort();
    for (std::size_t i = 0; i < moves.size(); ++i)
      if (again[i].name != moves[i].name || again[i].work != moves[i].work ||
          again[i].work_st.st_ino != moves[i].work_st.st_ino ||
          again[i].temp_st.st_dev != moves[i].temp_st.st_dev ||
          again[i].old_st.st_ino != moves[i].old_st.st_ino)
        std::abort();
  }
  // A record read is never one of an unknown format.
  if (!moves.empty() && splitmaker::is_unknown_record_format(text)) std::abort();
  return 0;
}
