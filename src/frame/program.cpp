// The splitmaker program: an interpreter that initializes the module as its
// "__main__", so that the module's direct-run entry reads the command line
// and performs one split run. Exits as the interpreter would: 0 on success,
// the code of a SystemExit (argparse's 0 for -h, 2 for a bad command line),
// 1 with the traceback on standard error for any other exception.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "functions.h"
#include "interpreter_bridge.h"

#ifndef SPLITMAKER_INTERPRETER
#error "SPLITMAKER_INTERPRETER must name the interpreter the program embeds"
#endif

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  // Kept for the life of the interpreter, which may keep the name.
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
