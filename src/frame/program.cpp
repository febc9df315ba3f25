// The splitmaker program: an interpreter that loads the module and runs one
// split from the command line, telling its user plainly what happened.
//
// Its command line is the direct-run entry's, with help for every option,
// the values checked (a percent from 0 to 1, --duplicates exact or near,
// --jobs of 1 or more, --max-distance from 0 to 32, a data directory that is
// there), and --version, --quiet, --traceback and --dry-run. Exit codes:
//   0  the split was written (or, with --dry-run, would be)
//   1  the run failed: one line "PROG: error: Type: message" (the whole
//      traceback with --traceback or SPLITMAKER_TRACEBACK=1)
//   2  a bad command line: the usage and "PROG: error: ...", from argparse
//   130  interrupted (Ctrl-C): one line that says whether the previous split
//      was left or the new one written whole
// The module's own direct-run entry (python -m, or the module run as
// "__main__") stays as it is.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "functions.h"
#include "interpreter_bridge.h"
#include "run_warnings.h"
#include "watched_work.h"

#ifndef SPLITMAKER_INTERPRETER
#error "SPLITMAKER_INTERPRETER must name the interpreter the program embeds"
#endif
#ifndef SPLITMAKER_PROGRAM_VERSION
#error "SPLITMAKER_PROGRAM_VERSION must give the project's version"
#endif

namespace {

using splitmaker::Ref;

bool is_file(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The interpreter the program stands for. Installed into a virtual
// environment (a pyvenv.cfg beside its directory or in it), it is that
// environment's interpreter, so that the environment's packages are the
// program's, wherever the program was built; anywhere else it is the
// interpreter it was built for.
std::string interpreter_for_program() {
  char self[4096];
  const ssize_t size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (size > 0) {
    const std::string path(self, static_cast<std::size_t>(size));
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    const std::string parent = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
    if (is_file(dir + "pyvenv.cfg") || is_file(parent + "pyvenv.cfg")) {
      const std::string version = std::to_string(PY_MAJOR_VERSION);
      for (const std::string& name : {"python" + version + "." + std::to_string(PY_MINOR_VERSION),
                                      "python" + version, std::string("python")}) {
        if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
      }
    }
  }
  return SPLITMAKER_INTERPRETER;
}

#ifndef SPLITMAKER_DIRECT_RUN
// The program's options beyond the direct-run entry's.
constexpr const char* kQuiet = "print nothing but warnings and errors";
constexpr const char* kTraceback = "on a failure, print the whole traceback, not one line";
constexpr const char* kSplitStr =
    "group the images by the part of their names before this text, so that a group never "
    "crosses splits (default: every image on its own)";

Ref text(const char* value) {
  return Ref(
      splitmaker::compat::text_from_size(value, static_cast<Py_ssize_t>(std::strlen(value))));
}

// The program's options, in the order --help lists them: the direct-run
// entry's, then the program's own.
enum class Takes { kText, kShare, kInteger, kChoice, kFlag, kVersion };
struct OptionRow {
  const char* flag;
  Takes takes;
  const char* help;
  const char* text_default;
  double share_default;
};
const OptionRow kOptions[] = {
    {"--data_dir", Takes::kText,
     "rcnn dataset dir: its images sit in dataset/JPEGImages (default ./data)", "./data", 0},
    {"--train_percent", Takes::kShare,
     "percent for train images (train+val = all * train_percent), a share from 0 to 1 (default "
     "0.9)",
     nullptr, 0.9},
    {"--val_percent", Takes::kShare,
     "percent for val images (val = (train+val) * val_percent), a share from 0 to 1 (default "
     "0.1)",
     nullptr, 0.1},
    {"--split_str", Takes::kText, kSplitStr, nullptr, 0},
    {"--seed", Takes::kInteger, "seed the random generator with this integer first", nullptr, 0},
    {"--sort", Takes::kFlag, "take the images in sorted order, not in listing order", nullptr, 0},
    {"--extend", Takes::kFlag, "keep the existing split and split only the new images", nullptr, 0},
    {"--duplicates", Takes::kChoice,
     "keep duplicate images together: exact (byte-identical files) or near (also re-encoded, "
     "resized, toned, mirrored, turned or cropped copies)",
     nullptr, 0},
    {"--jobs", Takes::kInteger,
     "threads that look for duplicates, 1 or more (default: the usable CPUs)", nullptr, 0},
    {"--max-distance", Takes::kInteger,
     "bits in which the hashes of near duplicates may differ, 0 to 32 (default 12)", nullptr, 0},
    {"--stratify", Takes::kFlag, "spread every class of the annotations over train, val and test",
     nullptr, 0},
    {"--class-lists", Takes::kFlag,
     "also write VOC's per-class lists (<class>_train.txt ...) and classes.txt", nullptr, 0},
    {"--images-only", Takes::kFlag,
     "list only regular files, not hidden, of a picture's extension (jpg, jpeg, png, bmp, gif, "
     "tif, tiff, webp); two of one stem fail the run",
     nullptr, 0},
    {"--dry-run", Takes::kFlag,
     "print the report and the summaries of a run, and write nothing: no list, no cache, not "
     "even ImageSets/Main",
     nullptr, 0},
    {"--quiet", Takes::kFlag, kQuiet, nullptr, 0},
    {"--traceback", Takes::kFlag, kTraceback, nullptr, 0},
    {"--version", Takes::kVersion, "print the program's version and exit", nullptr, 0},
};

// parser.add_argument(row.flag, help=..., and what the row takes).
bool add_option(PyObject* parser, const OptionRow& row) {
  Ref add_argument(PyObject_GetAttrString(parser, "add_argument"));
  Ref flag = text(row.flag);
  Ref help = text(row.help);
  Ref given(PyDict_New());
  if (!add_argument || !flag || !help || !given) return false;
  // Each keyword's value, made here; a null one fails the call.
  auto set = [&](const char* keyword, Ref value) {
    return value && PyDict_SetItemString(given.get(), keyword, value.get()) == 0;
  };
  auto borrowed = [](PyObject* o) { return Ref::borrow(o); };
  bool made = set("help", std::move(help));
  switch (row.takes) {
    case Takes::kText:
      made = made && set("type", borrowed(splitmaker::compat::text_type())) &&
             (!row.text_default || set("default", text(row.text_default)));
      break;
    case Takes::kShare:
      made = made && set("type", borrowed(reinterpret_cast<PyObject*>(&PyFloat_Type))) &&
             set("default", Ref(PyFloat_FromDouble(row.share_default)));
      break;
    case Takes::kInteger:
      made = made && set("type", borrowed(splitmaker::compat::int_type()));
      break;
    case Takes::kChoice:
      made = made && set("type", borrowed(splitmaker::compat::text_type())) &&
             set("choices", Ref(Py_BuildValue("(ss)", "exact", "near")));
      break;
    case Takes::kFlag:
      made = made && set("action", text("store_true"));
      break;
    case Takes::kVersion:
      made = made && set("action", text("version")) &&
             set("version", text((std::string("%(prog)s ") + SPLITMAKER_PROGRAM_VERSION).c_str()));
      break;
  }
  if (!made) return false;
  Ref args(PyTuple_Pack(1, flag.get()));
  return args && Ref(PyObject_Call(add_argument.get(), args.get(), given.get()));
}

// The parser, for the program named `prog`.
Ref make_parser(const char* prog) {
  Ref argparse(PyImport_ImportModule("argparse"));
  if (!argparse) return Ref();
  Ref parser_type(PyObject_GetAttrString(argparse.get(), "ArgumentParser"));
  Ref keywords(PyDict_New());
  Ref name = text(prog);
  Ref description = text(
      "Split the images of DATA_DIR/dataset/JPEGImages into train, val and test, and write "
      "DATA_DIR/ImageSets/Main/train.txt, val.txt, trainval.txt, test.txt and info.txt.");
  if (!parser_type || !keywords || !name || !description ||
      PyDict_SetItemString(keywords.get(), "prog", name.get()) < 0 ||
      PyDict_SetItemString(keywords.get(), "description", description.get()) < 0)
    return Ref();
  Ref no_args(PyTuple_New(0));
  if (!no_args) return Ref();
  Ref parser(PyObject_Call(parser_type.get(), no_args.get(), keywords.get()));
  if (!parser) return Ref();
  for (const OptionRow& row : kOptions)
    if (!add_option(parser.get(), row)) return Ref();
  return parser;
}

// parser.error(message): prints the usage and "PROG: error: message",
// raises SystemExit(2).
void parser_error(PyObject* parser, const std::string& message) {
  Ref error(PyObject_GetAttrString(parser, "error"));
  Ref line = text(message.c_str());
  if (error && line) Ref(PyObject_CallFunctionObjArgs(error.get(), line.get(), nullptr));
}

// The option's value, None where absent.
Ref option(PyObject* options, const char* name) {
  return Ref(PyObject_GetAttrString(options, name));
}

// The text of an object, for a message.
std::string shown(PyObject* o) {
  Ref s(PyObject_Str(o));
  if (!s) {
    PyErr_Clear();
    return "?";
  }
  const char* chars = splitmaker::compat::text_chars(s.get());
  if (!chars) {
    PyErr_Clear();
    return "?";
  }
  return chars;
}

// Checks the values argparse took: false with the parser's error raised.
bool check_values(PyObject* parser, PyObject* options) {
  for (const char* name : {"train_percent", "val_percent"}) {
    Ref value = option(options, name);
    if (!value) return false;
    const double v = PyFloat_AsDouble(value.get());
    if (v == -1.0 && PyErr_Occurred()) return false;
    if (!(v >= 0.0 && v <= 1.0)) {
      parser_error(parser, std::string("argument --") + name + ": a share from 0 to 1, not " +
                               shown(value.get()));
      return false;
    }
  }
  struct {
    const char* name;
    const char* flag;
    long low, high;
    const char* what;
  } const ranges[] = {{"jobs", "--jobs", 1, 4096, "1 to 4096 threads"},
                      {"max_distance", "--max-distance", 0, 32, "0 to 32 bits"}};
  for (const auto& range : ranges) {
    Ref value = option(options, range.name);
    if (!value) return false;
    if (value.get() == Py_None) continue;
    const long v = PyLong_AsLong(value.get());
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < range.low || v > range.high) {
      parser_error(parser, std::string("argument ") + range.flag + ": " + range.what + ", not " +
                               shown(value.get()));
      return false;
    }
  }
  Ref distance = option(options, "max_distance");
  Ref duplicates = option(options, "duplicates");
  if (!distance || !duplicates) return false;
  if (distance.get() != Py_None && shown(duplicates.get()) != "near") {
    parser_error(parser, "argument --max-distance: only with --duplicates near");
    return false;
  }
  Ref data_dir = option(options, "data_dir");
  if (!data_dir) return false;
  Ref bytes(splitmaker::compat::path_to_fs_bytes(data_dir.get()));
  if (!bytes) return false;
  struct stat st;
  if (stat(PyBytes_AS_STRING(bytes.get()), &st) != 0 || !S_ISDIR(st.st_mode)) {
    parser_error(parser, shown(data_dir.get()) + ": no such directory");
    return false;
  }
  return true;
}

// The state of the split's lists, to tell after an interruption whether the
// run replaced them.
std::string lists_state(PyObject* options) {
  Ref data_dir = option(options, "data_dir");
  if (!data_dir) {
    PyErr_Clear();
    return "";
  }
  Ref bytes(splitmaker::compat::path_to_fs_bytes(data_dir.get()));
  if (!bytes) {
    PyErr_Clear();
    return "";
  }
  std::string state;
  for (const char* list : {"train", "val", "trainval", "test", "info"}) {
    const std::string path =
        std::string(PyBytes_AS_STRING(bytes.get())) + "/ImageSets/Main/" + list + ".txt";
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
      state += std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec) + ";";
    else
      state += "-;";
  }
  return state;
}

// Calls make_data_files with the options: the four, and each further one
// given (a flag where set).
bool run_split(PyObject* module, PyObject* options) {
  Ref make_data_files(PyObject_GetAttrString(module, "make_data_files"));
  if (!make_data_files) return false;
  Ref positional(PyTuple_New(4));
  if (!positional) return false;
  const char* const four[] = {"data_dir", "train_percent", "val_percent", "split_str"};
  for (int i = 0; i < 4; ++i) {
    Ref value = option(options, four[i]);
    if (!value) return false;
    PyTuple_SET_ITEM(positional.get(), i, value.release());
  }
  Ref keywords(PyDict_New());
  if (!keywords) return false;
  for (const char* name : {"seed", "sort", "extend", "duplicates", "jobs", "max_distance",
                           "stratify", "class_lists", "images_only", "dry_run"}) {
    Ref value = option(options, name);
    if (!value) return false;
    if (value.get() == Py_False || value.get() == Py_None) continue;
    if (PyDict_SetItemString(keywords.get(), name, value.get()) < 0) return false;
  }
  return static_cast<bool>(
      Ref(PyObject_Call(make_data_files.get(), positional.get(),
                        PyDict_Size(keywords.get()) ? keywords.get() : nullptr)));
}

// The warnings of a run, after its report, on standard error.
void print_warnings(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::fprintf(stderr, "warning: %s\n", line.c_str());
}

// Sends sys.stdout to the null device for a quiet run: the report's lines
// go, warnings and errors (on standard error) stay.
bool quiet_stdout() {
  Ref os(PyImport_ImportModule("os"));
  Ref devnull = os ? Ref(PyObject_GetAttrString(os.get(), "devnull")) : Ref();
  Ref builtins(PyImport_ImportModule(splitmaker::compat::kBuiltinsName));
  Ref open = builtins ? Ref(PyObject_GetAttrString(builtins.get(), "open")) : Ref();
  Ref mode = text("w");
  if (!devnull || !open || !mode) return false;
  Ref null_file(PyObject_CallFunctionObjArgs(open.get(), devnull.get(), mode.get(), nullptr));
  return null_file && PySys_SetObject(const_cast<char*>("stdout"), null_file.get()) == 0;
}

// The program's run; its exit code.
int run_program(PyObject* module, const char* prog) {
  Ref parser = make_parser(prog);
  if (!parser) return -1;
  Ref options(PyObject_CallMethod(parser.get(), const_cast<char*>("parse_args"), nullptr));
  if (!options || !check_values(parser.get(), options.get())) return -1;
  Ref quiet = option(options.get(), "quiet");
  Ref traceback = option(options.get(), "traceback");
  if (!quiet || !traceback) return -1;
  if (PyObject_IsTrue(quiet.get()) == 1) {
    if (!quiet_stdout()) return -1;
    splitmaker::progress_lines_off = true;
  }
  const char* wanted = getenv("SPLITMAKER_TRACEBACK");
  const bool whole_traceback =
      PyObject_IsTrue(traceback.get()) == 1 || (wanted && std::strcmp(wanted, "1") == 0);
  const std::string before = lists_state(options.get());
  std::vector<std::string> warnings;
  splitmaker::program_warnings = &warnings;
  // A Ctrl-C among the commit's moves does not stop them, and no Python
  // code runs after them to raise it: it is asked for here, so that the run
  // ends interrupted, with the new split whole.
  const bool ran = run_split(module, options.get()) && PyErr_CheckSignals() == 0;
  splitmaker::program_warnings = nullptr;
  if (ran) {
    // The report first, then the warnings.
    Ref out(PySys_GetObject(const_cast<char*>("stdout"))
                ? Ref::borrow(PySys_GetObject(const_cast<char*>("stdout")))
                : Ref());
    if (out && !Ref(PyObject_CallMethod(out.get(), const_cast<char*>("flush"), nullptr)))
      PyErr_Clear();
    std::fflush(stdout);
    print_warnings(warnings);
    return 0;
  }
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) return -1;
  if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    PyErr_Clear();
    const bool replaced = lists_state(options.get()) != before;
    std::fprintf(
        stderr, "%s: interrupted: %s\n", prog,
        replaced ? "the new split was written whole" : "the previous split is left as it was");
    return 130;
  }
  if (whole_traceback) {
    PyErr_Print();
    return 1;
  }
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Ref owned_type(type), owned_value(value), owned_trace(trace);
  Ref name(type ? PyObject_GetAttrString(type, "__name__") : nullptr);
  const std::string type_name = name ? shown(name.get()) : "Error";
  std::string message = value ? shown(value) : "";
  for (char& c : message)
    if (c == '\n') c = ' ';
  std::fprintf(stderr, "%s: error: %s%s%s\n", prog, type_name.c_str(), message.empty() ? "" : ": ",
               message.c_str());
  return 1;
}
#endif

}  // namespace

#ifdef SPLITMAKER_DIRECT_RUN
// Built for the tests as well: the interpreter initializing the module as
// its "__main__", so that the module's direct-run entry reads the command
// line and performs one split run, exiting as the interpreter would.
int main(int argc, char** argv) {
  static const std::string interpreter = interpreter_for_program();
  if (!splitmaker::compat::start_interpreter(interpreter.c_str(), argc, argv)) return 1;
  int status = 0;
  if (!splitmaker::init_module(true)) {
    // Prints the traceback; a SystemExit ends the process with its code here.
    PyErr_Print();
    status = 1;
  }
  return splitmaker::compat::finish_interpreter(status);
}
#else
int main(int argc, char** argv) {
  // Kept for the life of the interpreter, which may keep the name.
  static const std::string interpreter = interpreter_for_program();
  if (!splitmaker::compat::start_interpreter(interpreter.c_str(), argc, argv)) return 1;
  const char* slash = std::strrchr(argv[0], '/');
  const std::string prog = slash ? slash + 1 : argv[0];
  int status = 0;
  PyObject* module = splitmaker::init_module(false);
  if (!module) {
    PyErr_Print();
    status = 1;
  } else {
    status = run_program(module, prog.c_str());
    if (status < 0) {
      // A SystemExit (argparse's 0 for -h or --version, 2 for a bad command
      // line) ends the process with its code here.
      PyErr_Print();
      status = 1;
    }
  }
  std::fflush(stdout);
  return splitmaker::compat::finish_interpreter(status);
}
#endif
