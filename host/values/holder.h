// Who holds a variable: a front end, by the name people read ("console",
// "web", "Modbus"). A value rather than a list of kinds, so that a front end
// added later names itself (Holder("mqtt")) without touching anything here.
#pragma once

#include <string>
#include <utility>

namespace korvel1::host {

class Holder {
  public:
    Holder() = default;
    explicit Holder(std::string name) : name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    bool operator==(const Holder &) const = default;

    // The front ends of this program, as their holds are shown.
    static Holder command_line() { return Holder("command line"); }
    static Holder console() { return Holder("console"); }
    static Holder scenario() { return Holder("scenario"); }
    static Holder modbus() { return Holder("Modbus"); }
    static Holder web() { return Holder("web"); }

  private:
    std::string name_;
};

} // namespace korvel1::host
