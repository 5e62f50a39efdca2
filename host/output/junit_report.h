// The test command's results as JUnit XML, the format CI systems read: a
// testsuite per scenario file, a testcase per expect (named by its line and
// text), a failure element with what was seen. Times are the runs' own,
// virtual seconds in virtual time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korvel1::host {

enum class CaseOutcome { Held, Failed, NotReached };

struct CaseResult {
    std::string name; // "line 12: at 500 ms: expect CYCLE_ON=TRUE within 500 ms"
    int64_t ms = 0;   // from the expect's start until it settled
    CaseOutcome outcome = CaseOutcome::Held;
    std::string message; // Failed: the short form; NotReached: why
    std::string seen;    // Failed: the whole text, with what was seen
};

struct SuiteResult {
    std::string name; // the scenario file as given
    int64_t ms = 0;   // the run's time
    std::vector<CaseResult> cases;
};

std::string junit_xml(const std::vector<SuiteResult> &suites);

} // namespace korvel1::host
