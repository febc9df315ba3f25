// An image's annotation in VOC's form: the objects of
// annotation/object/name (stripped of surrounding white space), each
// difficult where object/difficult is 1. Read with expat, streaming, and
// bounded against hostile files: no entity is ever declared or read, no
// DTD outside the file is named (let alone fetched), a file is at most kMaxAnnotationBytes,
// elements nest at most kMaxAnnotationDepth deep, and bytes invalid in the file's encoding (UTF-8
// where none is declared) fail it.
#ifndef SPLITMAKER_ANNOTATION_H
#define SPLITMAKER_ANNOTATION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace splitmaker {

constexpr std::size_t kMaxAnnotationBytes = std::size_t{16} << 20;
constexpr int kMaxAnnotationDepth = 64;
constexpr std::size_t kMaxClassName = 100;

struct AnnotatedObject {
  std::string name;
  bool difficult = false;
};

struct Annotation {
  std::vector<AnnotatedObject> objects;
};

// Why a file is no annotation: a message, and the line it names (0 where
// no line does).
struct AnnotationError {
  std::string message;
  unsigned long line = 0;
};

// Parses the bytes of one annotation; false with `error` set where they are
// not one.
bool parse_annotation(const char* data, std::size_t size, Annotation* out, AnnotationError* error);

// Whether a class name can be part of a file name: not empty, at most
// kMaxClassName bytes, no '/', no NUL, no leading '.'.
bool usable_class_name(const std::string& name);
// Whether a class name can stand in a line of a list or a field of
// classes.txt: no control character (a tab or a line break would cut it).
bool listable_class_name(const std::string& name);

// Reads `name` of the directory `dir_fd` (never through a link) and parses
// it. 1: read; 0: there is none; -1: `error` says why it is no annotation
// (a link, a pipe or a device in its place, too large, unreadable, not
// well formed).
int read_annotation(int dir_fd, const std::string& name, Annotation* out, AnnotationError* error);

// The two above, with one parser and one buffer kept from file to file: for
// a thread that reads many. Throws std::bad_alloc where memory runs out.
class AnnotationReader {
 public:
  AnnotationReader();
  ~AnnotationReader();
  AnnotationReader(const AnnotationReader&) = delete;
  AnnotationReader& operator=(const AnnotationReader&) = delete;
  bool parse(const char* data, std::size_t size, Annotation* out, AnnotationError* error);
  int read(int dir_fd, const std::string& name, Annotation* out, AnnotationError* error);

 private:
  void* parser_;  // an XML_Parser
  unsigned long salt_;
  std::string bytes_;
};

}  // namespace splitmaker

#endif
