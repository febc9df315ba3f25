// The splitmaker program: an interpreter that initializes the module as its
// "__main__", so that the module's direct-run entry reads the command line
// and performs one split run. Exits as the interpreter would: 0 on success,
// the code of a SystemExit (argparse's 0 for -h, 2 for a bad command line),
// 1 with the traceback on standard error for any other exception.
#include "functions.h"

#ifndef SPLITMAKER_INTERPRETER
#error "SPLITMAKER_INTERPRETER must name the interpreter the program embeds"
#endif

int main(int argc, char** argv) {
  if (!splitmaker::compat::start_interpreter(SPLITMAKER_INTERPRETER, argc, argv)) return 1;
  int status = 0;
  if (!splitmaker::init_module(true)) {
    // Prints the traceback; a SystemExit ends the process with its code here.
    PyErr_Print();
    status = 1;
  }
  return splitmaker::compat::finish_interpreter(status);
}
