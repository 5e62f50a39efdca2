// The embedded CPython backend as the host sees it: the interpreter lives
// in a module of its own (korvel1-host-python, python_engine_cpython.cpp),
// loaded at the engine's start, so that only a run that evaluates Python
// maps libpython and its pages.
#include "driver/library_loader.h"
#include "driver/python_engine.h"

namespace korvel1::host {

namespace {

constexpr const char *kModuleFile = "korvel1-host-python.so";
constexpr const char *kFactory = "korvel1_host_python_engine";

class ModulePython : public PythonEngine {
  public:
    bool available() const override { return true; }

    bool start(const std::string &init_file, std::string &error) override {
        void *module = open_host_module(kModuleFile, error);
        if (!module) {
            error = "python: " + error;
            return false;
        }
        using Factory = PythonEngine *(*)();
        const auto factory = reinterpret_cast<Factory>(host_module_symbol(module, kFactory));
        if (!factory) {
            error = std::string("python: the module ") + kModuleFile + " has no " + kFactory;
            return false;
        }
        engine_.reset(factory());
        return engine_->start(init_file, error);
    }

    std::string evaluate(const std::string &code) override {
        return engine_ ? engine_->evaluate(code) : std::string();
    }

    void finish() override {
        if (engine_) engine_->finish();
    }

  private:
    std::unique_ptr<PythonEngine> engine_;
};

} // namespace

std::unique_ptr<PythonEngine> make_python_engine() { return std::make_unique<ModulePython>(); }

} // namespace korvel1::host
