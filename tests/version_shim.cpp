// Stands in for the interpreter's version string, for the test of the
// warning a module gives when it loads into another release than the one it
// was built for. Preloaded, it answers the module's own call; the
// interpreter's calls inside its executable are not affected.
extern "C" const char* Py_GetVersion() {
  return "2.6.9 (stand-in)";
}
