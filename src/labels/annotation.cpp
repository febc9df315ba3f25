// VOC annotations read with expat (see annotation.h).
#include "annotation.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <memory>

namespace splitmaker {

namespace {

// The parse of one file: where it is in the tree, and the text of the
// element being read.
struct Reading {
  XML_Parser parser = nullptr;
  Annotation* out = nullptr;
  AnnotationError* error = nullptr;
  // Set once and never cleared within a parse. Each handler that changes the result tests it
  // first, since expat can still deliver some callbacks after XML_StopParser.
  bool failed = false;
  // The number of open elements: 1 inside the root, 2 inside one of its children, 3 inside a child
  // of an object.
  int depth = 0;
  bool in_object = false;
  bool object_named = false;
  unsigned long object_line = 0;
  // Which child of the current object has its text gathered. It stays kNone inside all other
  // elements, whose text on_text drops.
  enum { kNone, kName, kDifficult } collecting = kNone;
  std::string text;

  // Keeps the first failure only: later calls return at once, so the message and line name the
  // earliest cause. XML_FALSE makes the stop final, and XML_Parse then returns an error.
  void fail(const std::string& message) {
    if (failed) return;
    failed = true;
    error->message = message;
    error->line = XML_GetCurrentLineNumber(parser);
    XML_StopParser(parser, XML_FALSE);
  }
};

// Cuts the four white space characters of XML from both ends. For "  dog \n" the first other
// character is at 2 and the last at 4, so 3 characters are taken from 2. Text of blanks alone
// gives an empty string.
std::string stripped(const std::string& s) {
  const char* blanks = " \t\r\n";
  const std::size_t first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

void XMLCALL on_start(void* data, const XML_Char* element, const XML_Char**) {
  auto* r = static_cast<Reading*>(data);
  if (r->failed) return;
  // The depth is counted before the tests, so they all see the depth of the element just opened.
  // The root has depth 1.
  if (++r->depth > kMaxAnnotationDepth) return r->fail("elements nest too deep");
  if (r->depth == 1 && std::strcmp(element, "annotation") != 0)
    return r->fail(std::string("the root element is <") + element + ">, not <annotation>");
  // The object is added when its element opens, so on_end can fill objects.back(). Its line is
  // kept for an error that only shows when the element closes.
  if (r->depth == 2 && std::strcmp(element, "object") == 0) {
    r->in_object = true;
    r->object_named = false;
    r->object_line = XML_GetCurrentLineNumber(r->parser);
    r->out->objects.emplace_back();
  } else if (r->depth == 3 && r->in_object) {
    // Only direct children of an object count. A name inside object/part has depth 4 and is passed
    // over, so it can't replace the object's own.
    if (std::strcmp(element, "name") == 0)
      r->collecting = Reading::kName;
    else if (std::strcmp(element, "difficult") == 0)
      r->collecting = Reading::kDifficult;
    r->text.clear();
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  auto* r = static_cast<Reading*>(data);
  if (r->failed) return;
  // Tested at depth 3, so the end of an element nested inside the name does not finish the name
  // early.
  if (r->depth == 3 && r->collecting != Reading::kNone) {
    AnnotatedObject& object = r->out->objects.back();
    if (r->collecting == Reading::kName) {
      object.name = stripped(r->text);
      r->object_named = true;
    } else {
      // Only the exact text "1" after stripping marks the object; "true" or "01" leaves it false.
      object.difficult = stripped(r->text) == "1";
    }
    r->collecting = Reading::kNone;
  } else if (r->depth == 2 && r->in_object) {
    r->in_object = false;
    // Checked when the object closes, because its name may stand after any other child. A name of
    // blanks alone is stripped to nothing and fails like an absent one.
    if (!r->object_named || r->out->objects.back().name.empty()) {
      r->fail("an object without a name");
      // Replaces the line fail() has just set, that of the closing tag, with the line where the
      // object opens.
      r->error->line = r->object_line;
    }
  }
  --r->depth;
}

// Expat may hand over one run of text in several pieces, at line breaks or references for
// instance, so the pieces are appended and only used in on_end.
void XMLCALL on_text(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<Reading*>(data);
  if (!r->failed && r->collecting != Reading::kNone)
    r->text.append(s, static_cast<std::size_t>(len));
}

// No entity is ever declared: a declaration is where entity expansion, and
// its bombs, begin.
void XMLCALL on_entity_declaration(void* data, const XML_Char* name, int, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*,
                                   const XML_Char*) {
  // Predefined references such as &amp; need no declaration and still work.
  static_cast<Reading*>(data)->fail(std::string("the document declares the entity ") + name);
}

// Nothing outside the file is ever read.
int XMLCALL on_external_entity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*,
                               const XML_Char*) {
  // This handler gets the parser rather than the user data, so the Reading is fetched from it.
  auto* r = static_cast<Reading*>(XML_GetUserData(parser));
  r->fail("the document refers to an external entity");
  return XML_STATUS_ERROR;
}

// Nor is a DTD outside it named: one could declare what the document then
// uses, and it is never fetched.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char* system_id,
                        const XML_Char* public_id, int) {
  // A DOCTYPE with neither identifier passes; entities declared in its internal subset still fail
  // in on_entity_declaration.
  if (system_id || public_id)
    static_cast<Reading*>(data)->fail("the document refers to an external DTD");
}

// An entity that nothing declares, which a document with an external DTD
// would leave unexpanded, is refused rather than passed over.
void XMLCALL on_skipped_entity(void* data, const XML_Char* name, int) {
  static_cast<Reading*>(data)->fail(std::string("the document uses the undeclared entity ") + name);
}

}  // namespace

AnnotationReader::AnnotationReader() : parser_(XML_ParserCreate(nullptr)) {
  if (!parser_) throw std::bad_alloc();
  // The salt of expat's hash tables, drawn once for the reader rather than
  // at every document, from the system's randomness.
  unsigned long salt = 0;
  // With GRND_NONBLOCK the call fails instead of waiting while the system's random pool is not
  // ready. The salt then comes from the reader's address and the clock.
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt))
    salt = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)) ^
           static_cast<unsigned long>(time(nullptr));
  // Never 0, which expat takes as no salt set and replaces with one it generates itself.
  salt_ = salt | 1;
}

AnnotationReader::~AnnotationReader() {
  XML_ParserFree(static_cast<XML_Parser>(parser_));
}

bool AnnotationReader::parse(const char* data, std::size_t size, Annotation* out,
                             AnnotationError* error) {
  // Cleared here and again on each failure below, so a caller never sees the objects of an earlier
  // file or half of this one.
  out->objects.clear();
  // The limit also keeps the cast of size to int at XML_Parse within range.
  if (size > kMaxAnnotationBytes) {
    error->message = "the document is larger than 16 MiB";
    error->line = 0;
    return false;
  }
  const XML_Parser parser = static_cast<XML_Parser>(parser_);
  // A reset drops the handlers and the user data, which is why all of them are set again for every
  // document. The salt has to be set before parsing starts.
  if (!XML_ParserReset(parser, nullptr)) throw std::bad_alloc();
  XML_SetHashSalt(parser, salt_);
  Reading reading;
  reading.parser = parser;
  reading.out = out;
  reading.error = error;
  XML_SetUserData(parser, &reading);
  XML_SetElementHandler(parser, on_start, on_end);
  XML_SetCharacterDataHandler(parser, on_text);
  XML_SetEntityDeclHandler(parser, on_entity_declaration);
  XML_SetExternalEntityRefHandler(parser, on_external_entity);
  XML_SetStartDoctypeDeclHandler(parser, on_doctype);
  XML_SetSkippedEntityHandler(parser, on_skipped_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole document goes in one call marked final, so elements left open at its end are an
  // error.
  const XML_Status status = XML_Parse(parser, data, static_cast<int>(size), XML_TRUE);
  // Tested before the status: after a stop expat's own code says only that parsing was aborted,
  // and would hide the message that fail() stored.
  if (reading.failed) {
    out->objects.clear();
    return false;
  }
  if (status != XML_STATUS_OK) {
    const XML_Error code = XML_GetErrorCode(parser);
    if (code == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
    error->message = XML_ErrorString(code);
    error->line = XML_GetCurrentLineNumber(parser);
    out->objects.clear();
    return false;
  }
  return true;
}

bool parse_annotation(const char* data, std::size_t size, Annotation* out, AnnotationError* error) {
  AnnotationReader reader;
  return reader.parse(data, size, out, error);
}

bool listable_class_name(const std::string& name) {
  // The unsigned type matters: as signed chars the bytes of UTF-8 text from 0x80 up would be
  // negative, and so refused as below 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

bool usable_class_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxClassName && name[0] != '.' &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

int AnnotationReader::read(int dir_fd, const std::string& name, Annotation* out,
                           AnnotationError* error) {
  // The error may be reused from file to file; the failures below that come before parsing name no
  // line.
  error->line = 0;
  const int fd =
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // Here, as on every return before parse(), `out` keeps what it held; only a result of 1 makes
    // it this file's.
    if (errno == ENOENT) return 0;
    error->message = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return -1;
  }
  // Closes the descriptor on every return below, and when parse() throws.
  struct Closing {
    int fd;
    ~Closing() { close(fd); }
  } closing{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    error->message = std::strerror(errno);
    return -1;
  }
  // O_NONBLOCK let the open return at once even on a pipe without a writer; this test then turns
  // such files away before anything is read.
  if (!S_ISREG(st.st_mode)) {
    error->message = "it is no regular file";
    return -1;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAnnotationBytes) {
    error->message = "the file is larger than 16 MiB";
    return -1;
  }
  // One byte more than the stat said: a file that grew since is seen. The
  // buffer is the reader's, kept from file to file.
  std::string& bytes = bytes_;
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, &bytes[got], bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error->message = std::strerror(errno);
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // With 500 bytes in the stat the buffer holds 501. An unchanged file gives 500 and then end of
  // file, a grown one fills all 501, and a shortened one stops below 500; the last two fail here.
  if (got != static_cast<std::size_t>(st.st_size)) {
    error->message = "the file changed while it was read";
    return -1;
  }
  const bool parsed = parse(bytes.data(), got, out, error);
  // A large file's buffer is not kept.
  if (bytes.capacity() > (std::size_t{1} << 20)) std::string().swap(bytes);
  return parsed ? 1 : -1;
}

// Makes a parser and a buffer for this one call; a loop over many files should keep an
// AnnotationReader instead.
int read_annotation(int dir_fd, const std::string& name, Annotation* out, AnnotationError* error) {
  AnnotationReader reader;
  return reader.read(dir_fd, name, out, error);
}

}  // namespace splitmaker
