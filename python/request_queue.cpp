// The Python request queue between the Python blocks and the host's script thread.
#include "korvel1.h"

extern "C" {
KORVEL1_API char *PythonIterator(char *, void **) { return nullptr; }
KORVEL1_API void __PythonEvalFB(int, PYTHON_EVAL *) {}
KORVEL1_API int __init_py_ext(int, char **) { return 0; }
KORVEL1_API int __retrieve_py_ext(void) { return 0; }
KORVEL1_API void __publish_py_ext(void) {}
KORVEL1_API void __cleanup_py_ext(void) {}
}
