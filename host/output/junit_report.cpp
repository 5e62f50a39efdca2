/*
 * Builds a JUnit XML report in memory from the results of finished suites and returns it as one
 * string. junit_xml adds up the totals first, as the root element carries them ahead of the
 * suites, then writes each suite with its own counts and lets append_case write its cases. Text
 * that comes from the results passes through escaped before it enters the XML. Nothing is kept
 * between calls.
 */
#include "output/junit_report.h"

#include <cstdio>

namespace korvel1::host {

namespace {

// Text and attribute values alike; control characters other than tab and
// line breaks cannot appear in XML 1.0 at all and become '?'.
std::string escaped(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 there, count
            // as a control character and become '?'.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                out += '?';
            else
                out += c;
        }
    }
    return out;
}

std::string seconds(int64_t ms) {
    char text[32];
    // Three decimals keep every millisecond: 1240 gives "1.240".
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
    return text;
}

size_t count(const std::vector<CaseResult> &cases, CaseOutcome outcome) {
    size_t n = 0;
    for (const CaseResult &c : cases)
        n += c.outcome == outcome ? 1 : 0;
    return n;
}

// "examples/sequence.scn" -> "sequence": the class name CI systems group by.
std::string class_name(const std::string &file) {
    // Either separator ends the directory part, so paths of both styles work.
    const size_t slash = file.find_last_of("/\\");
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    // Only the last extension goes: "a.b.scn" gives "a.b". A dot in first place is kept, as ".scn"
    // would otherwise leave an empty name.
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

void append_case(std::string &xml, const std::string &suite, const CaseResult &c) {
    xml += "    <testcase classname=\"" + escaped(class_name(suite)) + "\" name=\"" +
           escaped(c.name) + "\" time=\"" + seconds(c.ms) + "\"";
    // Each outcome closes the start tag left open above in its own way: a held case has no content
    // and closes itself, the others need a child element and an end tag.
    switch (c.outcome) {
    case CaseOutcome::Held:
        xml += "/>\n";
        return;
    case CaseOutcome::Failed:
        xml += ">\n      <failure message=\"" + escaped(c.message) + "\" type=\"expect\">" +
               escaped(c.seen) + "</failure>\n    </testcase>\n";
        return;
    case CaseOutcome::NotReached:
        // A case that was not reached counts as skipped, not failed, which matches the totals in
        // junit_xml.
        xml += ">\n      <skipped message=\"" + escaped(c.message) + "\"/>\n    </testcase>\n";
        return;
    }
}

} // namespace

std::string junit_xml(const std::vector<SuiteResult> &suites) {
    size_t tests = 0, failures = 0, skipped = 0;
    int64_t ms = 0;
    for (const SuiteResult &s : suites) {
        tests += s.cases.size();
        // Held cases get no attribute of their own; they are what remains of tests after failures
        // and skipped, so 5 tests with 1 and 1 mean 3 held.
        failures += count(s.cases, CaseOutcome::Failed);
        skipped += count(s.cases, CaseOutcome::NotReached);
        ms += s.ms;
    }
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<testsuites name=\"korvel1-host test\" tests=\"" + std::to_string(tests) +
           "\" failures=\"" + std::to_string(failures) + "\" errors=\"0\" skipped=\"" +
           std::to_string(skipped) + "\" time=\"" + seconds(ms) + "\">\n";
    for (const SuiteResult &s : suites) {
        xml += "  <testsuite name=\"" + escaped(s.name) + "\" tests=\"" +
               std::to_string(s.cases.size()) + "\" failures=\"" +
               std::to_string(count(s.cases, CaseOutcome::Failed)) + "\" errors=\"0\" skipped=\"" +
               std::to_string(count(s.cases, CaseOutcome::NotReached)) + "\" time=\"" +
               seconds(s.ms) + "\">\n";
        for (const CaseResult &c : s.cases)
            append_case(xml, s.name, c);
        xml += "  </testsuite>\n";
    }
    xml += "</testsuites>\n";
    return xml;
}

} // namespace korvel1::host
