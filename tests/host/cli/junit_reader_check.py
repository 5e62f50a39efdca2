"""korvel1-host test's JUnit file as a reader nobody here wrote sees it.

Plays the shipped sequence (every expect holds) and a file whose second
expect fails and third is never reached, then reads the report with
junitparser, the library CI tools use: a suite per file with its counts and
virtual time, a case per expect named by line and text, the failure with
what was seen, the case not reached as skipped.
usage: junit_reader_check.py KORVEL1_HOST SOURCE_DIR [RUNNER]
"""
import os
import subprocess
import sys
import tempfile

from junitparser import Failure, JUnitXml, Skipped

FAILING = ("at 0: force IN09=TRUE\n"
           "at 200 ms: expect OUT04=TRUE within 1 s\n"
           "at 400 ms: expect OUT07=FALSE OUT04=TRUE within 200 ms\n"
           "at 900 ms: expect OUT04=TRUE\n")


def check(condition, what):
    if not condition:
        print("junit_reader_check: FAILED: " + what)
        sys.exit(1)


def main():
    host, source = sys.argv[1], sys.argv[2]
    runner = sys.argv[3:4]
    sequence = os.path.join(source, "examples", "sequence.scn")
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "fails.scn"), "w") as f:
            f.write(FAILING)
        result = subprocess.run(runner + [host, "test", sequence, "fails.scn", "--plc-id", "4B31",
                                          "--junit", "results.xml"],
                                cwd=work, capture_output=True, text=True, timeout=120)
        check(result.returncode == 1, "exit status %d, not 1\n%s%s" %
              (result.returncode, result.stdout, result.stderr))
        report = JUnitXml.fromfile(os.path.join(work, "results.xml"))

    suites = list(report)
    check(len(suites) == 2, "%d suites, not 2" % len(suites))
    passed, failed = suites
    check(passed.name == sequence, "suite name %r" % passed.name)
    check((passed.tests, passed.failures, passed.skipped) == (15, 0, 0),
          "sequence counts %r" % ((passed.tests, passed.failures, passed.skipped),))
    check(abs(passed.time - 6.6) < 1e-9, "sequence time %r: the virtual 6.6 s" % passed.time)
    cases = list(passed)
    check(all(case.is_passed for case in cases), "a sequence case did not pass")
    check(cases[1].name == "line 17: at 500 ms: expect CYCLE_ON=TRUE OUT08=TRUE within 500 ms",
          "case name %r" % cases[1].name)
    check(cases[1].classname == "sequence", "class name %r" % cases[1].classname)

    check(failed.name == "fails.scn", "suite name %r" % failed.name)
    check((failed.tests, failed.failures, failed.skipped) == (3, 1, 1),
          "failing counts %r" % ((failed.tests, failed.failures, failed.skipped),))
    first, second, third = list(failed)
    check(first.is_passed, "line 2 held")
    failures = [r for r in second.result if isinstance(r, Failure)]
    check(len(failures) == 1, "one failure on line 3")
    check(failures[0].message == "expect OUT07=FALSE OUT04=TRUE failed",
          "failure message %r" % failures[0].message)
    check("OUT07 was TRUE (tick " in (failures[0].text or ""),
          "failure text %r" % failures[0].text)
    check(abs(second.time - 0.2) < 0.05, "line 3 settled 200 ms after its start: %r" % second.time)
    check(any(isinstance(r, Skipped) for r in third.result), "line 4 skipped")
    print("junit_reader_check: ok")


if __name__ == "__main__":
    main()
