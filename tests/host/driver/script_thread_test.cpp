// The host's script thread against the library's Python bridge: a test PLC
// thread runs PYTHON_EVAL through the exported block and hook functions, as
// the cycle would, and the script thread answers through PythonIterator.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/script_thread.h"
#include "korvel1.h"
#include "platform/platform.h"

namespace {

namespace plat = korvel1::platform;
using korvel1::host::LibraryApi;
using korvel1::host::ScriptThread;

// Clears the whole string first, so nothing of a longer earlier text stays behind the new one. The
// text has to fit the body, as its length is not checked here.
void set_string(IEC_STRING &s, const std::string &text) {
    std::memset(&s, 0, sizeof s);
    s.len = static_cast<uint8_t>(text.size());
    std::memcpy(s.body, text.data(), text.size());
}

// The length comes from len, not from a terminating zero.
std::string text_of(const IEC_STRING &s) {
    return std::string(reinterpret_cast<const char *>(s.body), s.len);
}

// The semaphores that startPLC would create, without the PLC thread.
class ScriptThreadTest : public ::testing::Test {
  protected:
    // The semaphores exist before the bridge is initialised and are closed only after it is
    // cleaned up and the thread has ended. Each pair has one that starts available, at 1, and one
    // that starts empty, at 0, to be waited on.
    void SetUp() override {
        debug_sem = plat::semaphore_create(1, 1);
        debug_wait_sem = plat::semaphore_create(0, 1);
        python_sem = plat::semaphore_create(1, 1);
        python_wait_sem = plat::semaphore_create(0, 1);
        __init_py_ext(0, nullptr);
        PYTHON_EVAL_init__(&block_, 0);
        // The one library entry this fixture fills in; the script thread gets its code texts and
        // hands back its answers through it.
        api_.PythonIterator = &::PythonIterator;
    }
    void TearDown() override {
        // Shutting the bridge down comes first because it lets the script thread out of
        // PythonIterator. Joining before that could wait the full time, and closing the semaphores
        // before the join could take them from a thread still using them.
        __cleanup_py_ext();
        if (thread_) {
            EXPECT_TRUE(thread_->join_for(10000))
                << "the script thread ends when the bridge shuts down";
        }
        // The loop goes over addresses so that the globals themselves are reset to null.
        for (korvel1_handle *handle :
             {&debug_sem, &debug_wait_sem, &python_sem, &python_wait_sem}) {
            plat::handle_close(*handle);
            *handle = nullptr;
        }
    }

    // Notes may arrive from the script thread, hence the lock around notes_. prepare() has to
    // succeed before serve() begins answering; if it fails, the ASSERT returns and serve() is not
    // called.
    void start(const std::string &init_file = std::string()) {
        thread_ = std::make_unique<ScriptThread>(api_, [this](const std::string &note) {
            std::lock_guard<std::mutex> lock(notes_mutex_);
            notes_.push_back(note);
        });
        std::string error;
        ASSERT_TRUE(thread_->prepare(init_file, error)) << error;
        thread_->serve();
    }

    // Cycles of a test PLC thread until the block is DONE; the answer.
    std::string evaluate(const std::string &code) {
        // Written before the PLC thread exists, so no cycle can see half a text.
        set_string(block_.SCRIPT.value, code);
        std::string answer = "(no answer within 10 s)";
        std::thread plc([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Each pass is one cycle: retrieve, run the block, publish. REQ stays TRUE until DONE;
            // the answer is then kept and one more cycle runs with REQ FALSE, without which the
            // next call would bring no rising edge. At the deadline the loop ends and the
            // placeholder answer remains.
            for (bool request = true; std::chrono::steady_clock::now() < deadline;) {
                __retrieve_py_ext();
                block_.REQ.value = request ? 1 : 0;
                PYTHON_EVAL_body__(&block_);
                __publish_py_ext();
                if (!request) break; // one cycle with REQ FALSE re-arms the edge
                if (block_.DONE.value) {
                    answer = text_of(block_.ANSWER.value);
                    request = false;
                }
                // Leaves the script thread time to answer between two cycles.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // answer is written by the other thread and is read only after this join.
        plc.join();
        return answer;
    }

    LibraryApi api_;
    PYTHON_EVAL block_{};
    std::unique_ptr<ScriptThread> thread_;
    std::mutex notes_mutex_;
    std::vector<std::string> notes_;
};

#if KORVEL1_HOST_HAS_PYTHON
// The order of the cases matters, since they share one namespace: bump() gives 1, then 2, and
// counter still reads 2 at the end. Errors, even the SystemExit of exit(3), come back as text and
// do not end the thread. An answer of 300 characters is cut to 126.
TEST_F(ScriptThreadTest, EvaluatesExpressionsInOnePersistentNamespace) {
    std::ofstream("init.py") << "counter = 0\n"
                                "def bump():\n"
                                "    global counter\n"
                                "    counter += 1\n"
                                "    return counter\n"
                                "base = 40\n";
    start("init.py");
    const struct {
        const char *code;
        std::string answer;
    } cases[] = {
        {"1 + 2", "3"},
        {"base + 2", "42"},
        {"bump()", "1"},
        {"bump()", "2"},
        {"'%.2f' % 3.14159", "3.14"},
        {"[1, 'a']", "[1, 'a']"},
        {"1 / 0", "ZeroDivisionError: division by zero"},
        {"no_such_name", "NameError: name 'no_such_name' is not defined"},
        {"int('x')", "ValueError: invalid literal for int() with base 10: 'x'"},
        {"exit(3)", "SystemExit: 3"},
        {"'z' * 300", std::string(126, 'z')},
        {"counter", "2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(evaluate(c.code), c.answer);
    }
    // A statement is no expression: its error is the answer, and the thread goes on.
    EXPECT_EQ(evaluate("x = 1").rfind("SyntaxError", 0), 0u);
    EXPECT_EQ(evaluate("2 ** 10"), "1024");
    // Twelve cases and the two evaluations after them make 14.
    EXPECT_GE(thread_->evaluations(), 14u);
}

// Whether this process has libpython mapped (the interpreter's module loads it).
bool python_mapped() {
    // On Linux this lists the files mapped into the process, one mapping to a line.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("libpython") != std::string::npos) return true;
    return false;
}

// Without an init file the interpreter is loaded and started at the first
// code text, so a run whose blocks ask nothing never maps it.
TEST_F(ScriptThreadTest, WithoutAnInitFileTheInterpreterStartsAtTheFirstCodeText) {
    // The first check needs a process in which libpython is not mapped yet at this point.
    start();
    EXPECT_FALSE(python_mapped()) << "loaded before any block asked";
    EXPECT_EQ(evaluate("6 * 7"), "42");
    EXPECT_TRUE(python_mapped());
    EXPECT_EQ(evaluate("[n for n in range(3)]"), "[0, 1, 2]");
}

// The first file exists but raises an error, the second is not there; both must make prepare()
// fail with the reason in error. A local ScriptThread is used, so thread_ stays empty and TearDown
// has nothing to join.
TEST_F(ScriptThreadTest, AFailingInitFileIsReportedBeforeAnythingRuns) {
    std::ofstream("broken.py") << "raise RuntimeError('no valve map')\n";
    for (const auto &[file, part] :
         {std::pair{"broken.py", "RuntimeError: no valve map"},
          std::pair{"missing.py", "cannot read the Python init file 'missing.py'"}}) {
        SCOPED_TRACE(file);
        ScriptThread thread(api_, [](const std::string &) {});
        std::string error;
        EXPECT_FALSE(thread.prepare(file, error));
        EXPECT_NE(error.find(part), std::string::npos) << error;
        // serve() was never called, yet the thread must count as ended after a failed prepare().
        EXPECT_TRUE(thread.join_for(10000));
    }
}
#else
// The empty answer still has to complete the request: evaluate() returns its placeholder text if
// DONE never comes. Two requests are counted, but the note about the interpreter comes once.
TEST_F(ScriptThreadTest, WithoutAnInterpreterEveryRequestGetsAnEmptyAnswerAndItSaysSoOnce) {
    start();
    EXPECT_EQ(evaluate("1 + 2"), "");
    EXPECT_EQ(evaluate("'abc'"), "");
    EXPECT_EQ(thread_->evaluations(), 2u);
    std::lock_guard<std::mutex> lock(notes_mutex_);
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("no Python interpreter"), std::string::npos) << notes_[0];
}

TEST_F(ScriptThreadTest, AnInitFileNeedsAnInterpreter) {
    // Kept in thread_ so that TearDown joins it after the bridge has shut down.
    thread_ = std::make_unique<ScriptThread>(api_, [](const std::string &) {});
    std::string error;
    EXPECT_FALSE(thread_->prepare("init.py", error));
    EXPECT_NE(error.find("no"), std::string::npos) << error;
}
#endif

} // namespace
