// The annotation reader on any bytes: it ends, refuses what it cannot read
// with a message and no objects, and reads only named objects; and a reader
// kept from document to document, as each reading thread keeps one, reads
// every document as a fresh one does, whatever came before it.
#include <cstdint>
#include <cstdlib>

#include "annotation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static splitmaker::AnnotationReader* kept = new splitmaker::AnnotationReader();
  splitmaker::Annotation annotation, again;
  splitmaker::AnnotationError error, error_again;
  const char* text = reinterpret_cast<const char*>(data);
  const bool read = splitmaker::parse_annotation(text, size, &annotation, &error);
  if (!read && (error.message.empty() || !annotation.objects.empty())) std::abort();
  for (const auto& object : annotation.objects)
    if (object.name.empty()) std::abort();
  const bool read_again = kept->parse(text, size, &again, &error_again);
  if (read_again != read || again.objects.size() != annotation.objects.size()) std::abort();
  for (std::size_t i = 0; i < again.objects.size(); ++i)
    if (again.objects[i].name != annotation.objects[i].name ||
        again.objects[i].difficult != annotation.objects[i].difficult)
      std::abort();
  if (!read && (error_again.message != error.message || error_again.line != error.line))
    std::abort();
  return 0;
}
