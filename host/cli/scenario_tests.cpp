/*
 * Parses all scenario files first, then plays them one after another through run_plc and turns
 * each run's record into a suite of cases. Unless retained values are kept, the working directory
 * of the whole process is switched for a run and switched back afterwards, so runs must stay
 * sequential and paths must be absolute before the switch. A run leaves its settled expects in a
 * RunRecord, and suite_of matches them to the scenario's steps by line number. The exit status is
 * the highest of all runs, and the JUnit file is filled once, after the last run.
 */
#include "cli/scenario_tests.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/plc_run.h"
#include "os/file_error.h"
#include "output/display.h"
#include "output/junit_report.h"
#include "values/scenario.h"

namespace korvel1::host {

namespace {

namespace fs = std::filesystem;

// One file to play: what it says and the lines it says it with.
struct ScenarioFile {
    std::string given; // as on the command line
    Scenario scenario;
    std::vector<std::string> lines;
};

// Binary mode leaves the '\r' of a CRLF file in place on every platform, so it is stripped here.
// Blank lines are kept, since dropping one would shift the numbers that case_name looks up. A file
// that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // For "  ab " first is 2 and the last kept position is 3, so the length is 3 - 2 + 1 = 2.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Every file must parse before any runs.
bool load_all(const std::vector<std::string> &paths, std::vector<ScenarioFile> &files) {
    for (const std::string &path : paths) {
        ParsedScenario parsed = load_scenario(path);
        if (!parsed.ok) {
            print_error(parsed.error);
            return false;
        }
        files.push_back({path, std::move(parsed.scenario), lines_of(path)});
    }
    return true;
}

// An empty path stays empty, so an output that was not asked for remains so. When the path cannot
// be resolved, it comes back as given.
std::string absolute(const std::string &path) {
    if (path.empty()) return path;
    std::error_code ignored;
    const fs::path full = fs::absolute(path, ignored);
    return full.empty() ? path : full.string();
}

// With several files each writes its own: out.vcd becomes out-sequence.vcd.
std::string output_for(const std::string &path, const ScenarioFile &file, bool several) {
    if (path.empty()) return path;
    const fs::path full(absolute(path));
    if (!several) return full.string();
    const std::string stem = fs::path(file.given).stem().string();
    return (full.parent_path() / (full.stem().string() + "-" + stem + full.extension().string()))
        .string();
}

// The run of one file: the command's options, in virtual time, with every
// path made absolute, since the run takes place in another directory.
Options options_for(const Options &test, const ScenarioFile &file, bool several) {
    Options o = test;
    o.command = Command::Run;
    o.virtual_time = true;
    o.scenario = absolute(file.given);
    o.scenario_name = file.given;
    // The list of files and the JUnit report belong to test_scenarios, which covers all runs; a
    // single run must see neither.
    o.scenario_files.clear();
    o.junit.clear();
    o.library = absolute(test.library);
    o.python_init = absolute(test.python_init);
    o.vcd = output_for(test.vcd, file, several);
    o.csv = output_for(test.csv, file, several);
    // The capture settings hold a VCD path of their own, which has to follow the rewritten one.
    o.capture_settings.vcd_path = o.vcd;
    std::error_code ignored;
    o.start_directory = fs::current_path(ignored).string();
    return o;
}

// A directory of its own under the system's temporary one.
bool make_fresh_directory(fs::path &made, std::string &error) {
    std::error_code failure;
    const fs::path base = fs::temp_directory_path(failure);
    if (failure) {
        error = "no temporary directory for the scenario runs: " + failure.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate = base / ("korvel1-test-" + std::to_string(random()));
        // When the name is already taken, create_directory returns false without an error and the
        // loop tries another number. A real error would recur with any name, so it ends the loop.
        if (fs::create_directory(candidate, failure)) {
            made = candidate;
            return true;
        }
        if (failure) break;
    }
    error = "cannot create a directory for the scenario runs in " + base.string() +
            (failure ? ": " + failure.message() : "");
    return false;
}

// Runs one file where its retained values are fresh (or kept) and returns
// the run's exit status.
int play(const Options &test, const ScenarioFile &file, bool several, RunRecord &record) {
    // Must come before the change of directory below, because relative paths and start_directory
    // are resolved against the current directory.
    const Options options = options_for(test, file, several);
    if (test.keep_retain) return run_plc(options, &record);
    fs::path directory;
    std::string error;
    if (!make_fresh_directory(directory, error)) {
        print_error(error);
        return kExitFailed;
    }
    std::error_code failure;
    const fs::path back = fs::current_path(failure);
    fs::current_path(directory, failure);
    const int status = failure ? kExitFailed : run_plc(options, &record);
    // Leaves the directory before deleting it, since some platforms refuse to remove a process's
    // current directory.
    fs::current_path(back, failure);
    fs::remove_all(directory, failure);
    return status;
}

// "line 12: at 500 ms: expect CYCLE_ON=TRUE within 500 ms"
std::string case_name(const ScenarioFile &file, const ScenarioStep &step) {
    const size_t index = static_cast<size_t>(step.line) - 1;
    const std::string text = index < file.lines.size() ? trimmed(file.lines[index]) : "expect";
    return "line " + std::to_string(step.line) + ": " + text;
}

// Each expect of the file with what became of it; a failed run without a
// failed expect is a case of its own, so that CI shows it failed.
SuiteResult suite_of(const ScenarioFile &file, const RunRecord &record, int status) {
    SuiteResult suite{file.given, record.elapsed_ms, {}};
    bool expect_failed = false;
    for (const ScenarioStep &step : file.scenario.steps) {
        if (step.kind != StepKind::Expect) continue;
        // Each expect starts as not reached and keeps that outcome unless the record holds a note
        // for its line.
        CaseResult c{case_name(file, step),
                     0,
                     CaseOutcome::NotReached,
                     "not reached: the run ended before this expect settled",
                     {}};
        for (const Note &note : record.expects) {
            if (note.line != step.line) continue;
            // Time from the step to its outcome: an expect at 500 ms that settles at 620 ms
            // reports 120. A note stamped earlier than the step counts as 0.
            c.ms = std::max<int64_t>(0, note.at_ms - step.at_ms);
            c.outcome = note.held ? CaseOutcome::Held : CaseOutcome::Failed;
            if (!note.held) {
                c.message = note.message + " failed";
                c.seen = note.text;
                expect_failed = true;
            }
            break;
        }
        suite.cases.push_back(std::move(c));
    }
    if (status != kExitOk && !expect_failed)
        suite.cases.push_back({"the run", record.elapsed_ms, CaseOutcome::Failed,
                               "the run failed (exit status " + std::to_string(status) + ")",
                               "the run of " + file.given + " failed with exit status " +
                                   std::to_string(status) + "; its output tells why"});
    return suite;
}

bool write_junit(const std::string &path, const std::vector<SuiteResult> &suites) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << junit_xml(suites);
    out.flush();
    // The stream keeps its failed state, so this one test after the flush covers opening, writing
    // and flushing.
    if (out) return true;
    print_error("cannot write the JUnit file '" + path + "': " + file_error_reason(path, errno));
    return false;
}

} // namespace

int test_scenarios(const Options &options) {
    std::vector<ScenarioFile> files;
    if (!load_all(options.scenario_files, files)) return kExitUsage;
    const std::string junit = absolute(options.junit);
    // Tried before any run, so that a bad path is reported at once and not after all the
    // scenarios. Append mode creates a missing file but leaves the contents of an existing one
    // alone until write_junit replaces them.
    if (!junit.empty() && !std::ofstream(junit, std::ios::binary | std::ios::app)) {
        print_error("cannot create the JUnit file '" + junit +
                    "': " + file_error_reason(junit, errno));
        return kExitUsage;
    }
    const bool several = files.size() > 1;
    std::vector<SuiteResult> suites;
    int worst = kExitOk;
    size_t passed = 0;
    for (const ScenarioFile &file : files) {
        if (!options.json) print_line("test " + file.given + ":");
        RunRecord record;
        const int status = play(options, file, several, record);
        suites.push_back(suite_of(file, record, status));
        passed += status == kExitOk ? 1 : 0;
        worst = std::max(worst, status);
    }
    if (!options.json)
        print_line("test: " + std::to_string(files.size()) + " scenario file" +
                   (several ? "s" : "") + ", " + std::to_string(passed) + " passed, " +
                   std::to_string(files.size() - passed) + " failed");
    // A report that cannot be written fails the command even if every run passed; a higher status
    // from a run is kept.
    if (!junit.empty() && !write_junit(junit, suites)) return std::max(worst, kExitFailed);
    return worst;
}

} // namespace korvel1::host
