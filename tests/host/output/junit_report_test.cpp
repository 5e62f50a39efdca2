// The JUnit report: counts per suite and in all, one element per outcome,
// and every text escaped so that the file stays well-formed XML.
#include <gtest/gtest.h>

#include <string>

#include "output/junit_report.h"

namespace {

using korvel1::host::CaseOutcome;
using korvel1::host::junit_xml;
using korvel1::host::SuiteResult;

// Two suites, one with a case of each outcome and one with no cases, are made into XML and
// compared as one whole text. That pins attribute order, indentation and number format too, so any
// change of layout in junit_xml has to be made here as well.
TEST(JunitReport, CountsEachOutcomeAndEscapesEveryText) {
    // Times go in as milliseconds and come out as seconds with three decimals, 20 as 0.020. The
    // suite's 1500 is its own figure, not the sum of its cases, which is 1254.
    const SuiteResult suite{
        "dir/a&b.scn",
        1500,
        {{"line 3: expect X=\"1\"", 20, CaseOutcome::Held, {}, {}},
         {"line 4: expect <Y>", 1234, CaseOutcome::Failed, "expect Y failed", "Y was 'a' & \x01"},
         {"line 5: expect Z", 0, CaseOutcome::NotReached, "not reached", {}}}};
    const std::string xml = junit_xml({suite, SuiteResult{"empty.scn", 0, {}}});
    // The class name is the file name without directory and extension. NotReached counts as
    // skipped, not as a failure. The \x01 turns into a question mark because XML 1.0 has no way to
    // write that character, even escaped. The suite without cases keeps its element.
    EXPECT_EQ(xml, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<testsuites name=\"korvel1-host test\" tests=\"3\" failures=\"1\" errors=\"0\" "
                   "skipped=\"1\" time=\"1.500\">\n"
                   "  <testsuite name=\"dir/a&amp;b.scn\" tests=\"3\" failures=\"1\" errors=\"0\" "
                   "skipped=\"1\" time=\"1.500\">\n"
                   "    <testcase classname=\"a&amp;b\" name=\"line 3: expect X=&quot;1&quot;\" "
                   "time=\"0.020\"/>\n"
                   "    <testcase classname=\"a&amp;b\" name=\"line 4: expect &lt;Y&gt;\" "
                   "time=\"1.234\">\n"
                   "      <failure message=\"expect Y failed\" type=\"expect\">Y was &apos;a&apos; "
                   "&amp; ?</failure>\n"
                   "    </testcase>\n"
                   "    <testcase classname=\"a&amp;b\" name=\"line 5: expect Z\" time=\"0.000\">\n"
                   "      <skipped message=\"not reached\"/>\n"
                   "    </testcase>\n"
                   "  </testsuite>\n"
                   "  <testsuite name=\"empty.scn\" tests=\"0\" failures=\"0\" errors=\"0\" "
                   "skipped=\"0\" time=\"0.000\">\n"
                   "  </testsuite>\n"
                   "</testsuites>\n");
}

} // namespace
