// The embedded CPython backend, built as the module korvel1-host-python
// (python_engine_module.cpp loads it). The interpreter lives on the script
// thread from start() to finish(); nothing else calls into it, so the
// thread keeps the GIL throughout.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "driver/python_engine.h"
#include "os/file_error.h"

namespace korvel1::host {

namespace {

std::string utf8(PyObject *object) {
    if (!object) return std::string();
    Py_ssize_t size = 0;
    const char *text = PyUnicode_AsUTF8AndSize(object, &size);
    if (!text) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(text, static_cast<size_t>(size));
}

// The pending exception as "TypeName: message" on one line; clears it.
std::string take_exception() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = "Exception";
    if (type) {
        PyObject *name = PyObject_GetAttrString(type, "__name__");
        if (name) text = utf8(name);
        Py_XDECREF(name);
        PyErr_Clear();
    }
    if (value) {
        PyObject *message = PyObject_Str(value);
        const std::string detail = utf8(message);
        Py_XDECREF(message);
        PyErr_Clear();
        if (!detail.empty()) text += ": " + detail;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    for (char &c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

// Compiled from its bytes through the built-in compile(), so that a NUL byte
// is Python's own error instead of the silent end of the text.
PyObject *compile_file(const std::string &content, const std::string &name) {
    PyObject *source =
        PyBytes_FromStringAndSize(content.data(), static_cast<Py_ssize_t>(content.size()));
    PyObject *compile = source ? PyDict_GetItemString(PyEval_GetBuiltins(), "compile") : nullptr;
    PyObject *code =
        compile ? PyObject_CallFunction(compile, "Oss", source, name.c_str(), "exec") : nullptr;
    Py_XDECREF(source);
    return code;
}

class CPython : public PythonEngine {
  public:
    bool available() const override { return true; }

    bool start(const std::string &init_file, std::string &error) override {
        // No signal handlers: Ctrl-C belongs to the host.
        Py_InitializeEx(0);
        PyObject *main = PyImport_AddModule("__main__");
        if (!main) {
            error = "python: " + take_exception();
            return false;
        }
        namespace_ = PyModule_GetDict(main);
        if (init_file.empty()) return true;
        errno = 0;
        std::ifstream file(init_file, std::ios::binary);
        if (!file) {
            error = "cannot read the Python init file '" + init_file +
                    "': " + file_error_reason(init_file, errno);
            return false;
        }
        std::stringstream content;
        content << file.rdbuf();
        PyObject *code = compile_file(content.str(), init_file);
        PyObject *result = code ? PyEval_EvalCode(code, namespace_, namespace_) : nullptr;
        Py_XDECREF(code);
        if (!result) {
            error = "the Python init file '" + init_file + "' failed: " + take_exception();
            return false;
        }
        Py_DECREF(result);
        return true;
    }

    std::string evaluate(const std::string &code_text) override {
        PyObject *code = Py_CompileString(code_text.c_str(), "<plc>", Py_eval_input);
        PyObject *value = code ? PyEval_EvalCode(code, namespace_, namespace_) : nullptr;
        Py_XDECREF(code);
        if (!value) return take_exception();
        PyObject *text = PyObject_Str(value);
        Py_DECREF(value);
        if (!text) return take_exception();
        std::string result = utf8(text);
        Py_DECREF(text);
        return result;
    }

    void finish() override {
        if (Py_IsInitialized()) Py_FinalizeEx();
        namespace_ = nullptr;
    }

  private:
    PyObject *namespace_ = nullptr; // borrowed: __main__'s dictionary
};

} // namespace

} // namespace korvel1::host

// The module's one entry: python_engine_module.cpp resolves it by name.
extern "C" __attribute__((visibility("default"))) korvel1::host::PythonEngine *
korvel1_host_python_engine() {
    return new korvel1::host::CPython();
}
