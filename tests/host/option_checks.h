// What the option tests of the servers check alike: command lines the
// options refuse, each with the part of the message that says why, and a run
// that bad input ends before the PLC has run.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "host/host_process.h"

namespace korvel1::test {

struct Refusal {
    std::vector<std::string> arguments;
    const char *message;
};

// Each command line is refused, its error naming the case's message.
inline void expect_refused(const std::vector<Refusal> &refusals) {
    for (const Refusal &r : refusals) {
        const auto parsed = korvel1::host::parse_options(r.arguments);
        EXPECT_FALSE(parsed.ok) << r.message;
        EXPECT_NE(parsed.error.find(r.message), std::string::npos) << parsed.error;
    }
}

// The run ended with the status of bad input, saying why, and the PLC never ran.
inline void expect_ended_before_the_plc_ran(const HostResult &result, const std::string &message) {
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    EXPECT_EQ(result.out.find("stopped"), std::string::npos) << "the PLC never ran: " << result.out;
}

} // namespace korvel1::test
