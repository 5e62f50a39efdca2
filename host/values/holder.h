// Who holds a variable: a front end, by the name people read ("console",
// "web", "Modbus"). A value rather than a list of kinds, so that a front end
// added later names itself (Holder("mqtt")) without touching anything here.
#pragma once

#include <cctype>
#include <string>
#include <utility>

namespace korvel1::host {

class Holder {
  public:
    Holder() = default;
    // mark: the letter the live table shows for a value it sets; its
    // initial by default, another where two front ends share one.
    explicit Holder(std::string name, char mark = 0)
        : mark_(mark != 0 ? mark : initial(name)), name_(std::move(name)) {}

    const std::string &name() const { return name_; }
    char mark() const { return mark_; }
    bool operator==(const Holder &) const = default;

    // The front ends of this program, as their holds are shown.
    static Holder command_line() { return Holder("command line"); }
    static Holder console() { return Holder("console"); }
    static Holder scenario() { return Holder("scenario"); }
    static Holder modbus() { return Holder("Modbus"); }
    static Holder web() { return Holder("web"); }
    static Holder mqtt() { return Holder("mqtt", 'Q'); } // M is Modbus's

  private:
    static char initial(const std::string &name) {
        return name.empty() ? ' '
                            : static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }

    char mark_ = ' ';
    std::string name_;
};

} // namespace korvel1::host
