// The annotation reader on any bytes: it ends, refuses what it cannot read
// with a message and no objects, and reads only named objects.
#include <cstdint>
#include <cstdlib>

#include "annotation.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  splitmaker::Annotation annotation;
  splitmaker::AnnotationError error;
  const bool read =
      splitmaker::parse_annotation(reinterpret_cast<const char*>(data), size, &annotation, &error);
  if (!read && (error.message.empty() || !annotation.objects.empty())) std::abort();
  for (const auto& object : annotation.objects)
    if (object.name.empty()) std::abort();
  return 0;
}
