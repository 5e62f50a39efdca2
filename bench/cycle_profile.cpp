// Runs a fixed number of cycles in one debug mode, for callgrind to count
// the instructions of __run, and of the whole cycle (PLC_timer_notify: the
// cycle's time stamp, then __run, as the PLC thread runs it), against those
// of KORVEL1_body__:
//
//   valgrind --tool=callgrind cycle_profile off|registered|one|traced CYCLES
//
// The calling thread plays the PLC thread (see cycle_fixture.h). With
// everything traced the host's hand-back (FreeDebugData) follows every
// cycle, as in cycle_bench; it is outside __run and not counted there.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cycle_fixture.h"

namespace {

bool parse_mode(const char *text, korvel1::bench::DebugMode *mode) {
    using korvel1::bench::DebugMode;
    if (std::strcmp(text, "off") == 0)
        *mode = DebugMode::Off;
    else if (std::strcmp(text, "registered") == 0)
        *mode = DebugMode::RegisteredOff;
    else if (std::strcmp(text, "traced") == 0)
        *mode = DebugMode::AllTraced;
    else if (std::strcmp(text, "one") == 0)
        *mode = DebugMode::OneTraced;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char **argv) {
    korvel1::bench::DebugMode mode{};
    if (argc != 3 || !parse_mode(argv[1], &mode)) {
        std::fprintf(stderr, "usage: cycle_profile off|registered|one|traced CYCLES\n");
        return 2;
    }
    const unsigned long cycles = std::strtoul(argv[2], nullptr, 10);
    korvel1::bench::Scratch scratch;
    korvel1::bench::start_without_thread();
    korvel1::bench::enter_mode(mode);
    for (unsigned long i = 0; i < cycles; ++i) {
        PLC_timer_notify();
        FreeDebugData();
    }
    korvel1::bench::leave_mode();
    korvel1::bench::stop_without_thread();
    std::printf("cycles=%lu\n", cycles);
    return 0;
}
