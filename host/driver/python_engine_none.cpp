// The backend for builds without an embedded interpreter.
#include "driver/python_engine.h"

namespace korvel1::host {

namespace {

class NoPython : public PythonEngine {
  public:
    bool available() const override { return false; }
    bool start(const std::string &init_file, std::string &error) override {
        // Without an init file there is nothing for an interpreter to run, so the start succeeds.
        // With one, returning true would leave the file silently unrun, so the start fails and
        // says why.
        if (init_file.empty()) return true;
        error =
            "--python-init needs a build with an embedded Python interpreter; this one has none";
        return false;
    }
    std::string evaluate(const std::string &) override { return std::string(); }
    void finish() override {}
};

} // namespace

std::unique_ptr<PythonEngine> make_python_engine() { return std::make_unique<NoPython>(); }

} // namespace korvel1::host
