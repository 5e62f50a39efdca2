// The interpreter behind the script thread. Two backends, chosen when the
// host is built: embedded CPython (python_engine_cpython.cpp) or none
// (python_engine_none.cpp, which answers every request with an empty text).
// All calls come from the script thread.
#pragma once

#include <memory>
#include <string>

namespace korvel1::host {

class PythonEngine {
  public:
    virtual ~PythonEngine() = default;
    // false when this build carries no interpreter.
    virtual bool available() const = 0;
    // Starts the interpreter and runs init_file (may be empty) in the one
    // namespace that every evaluation shares. false with error set.
    virtual bool start(const std::string &init_file, std::string &error) = 0;
    // Evaluates code as an expression and answers str() of its value; an
    // exception answers its one-line description ("ZeroDivisionError:
    // division by zero"). Never throws.
    virtual std::string evaluate(const std::string &code) = 0;
    virtual void finish() = 0;
};

std::unique_ptr<PythonEngine> make_python_engine();

} // namespace korvel1::host
