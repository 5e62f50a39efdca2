// The console's commands carried out on the main thread, one line of stdin
// at a time, while the main loop keeps polling.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/commission_console.h"
#include "cli/console_commands.h"
#include "driver/plc_driver.h"

namespace korvel1::host {

// Lines from stdin, read on a thread of their own so that the main loop
// keeps polling. The thread may still sit in a read when the program ends;
// it is detached for that reason and owns nothing.
// Bounded: the reader waits while kMostQueuedLines lines are not yet taken
// (a writer faster than the commands then waits on the pipe), and a line
// keeps at most kLongestLine bytes; the rest of a longer one is skipped.
class StdinLines {
  public:
    static constexpr size_t kMostQueuedLines = 256;
    static constexpr size_t kLongestLine = 4096;

    StdinLines();
    // false when input has ended and every line was taken. too_long: the
    // line was longer than kLongestLine and is not to be carried out.
    bool next(std::string &line, bool &have, bool &too_long);

  private:
    struct Line {
        std::string text;
        bool too_long = false;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable taken; // a line was taken from the queue
        std::deque<Line> lines;
        bool ended = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The console's answers for stdout, written by a thread of their own: a
// reader that stops reading (a full pipe) then holds up that thread, never
// the main loop, which goes on noticing Ctrl-C and the end of the run.
// Bounded: while more than kMostWaitingBytes wait, the console takes no
// new command, so a reader that is slow only slows the commands down.
class StdoutAnswers {
  public:
    static constexpr size_t kMostWaitingBytes = size_t{1} << 20;

    StdoutAnswers();
    // Text as it is to appear: lines with their ends, or the prompt.
    void put(const std::string &text);
    bool backed_up() const;
    // Returns once everything put so far is written.
    void drain() const;

  private:
    struct State {
        mutable std::mutex mutex;
        mutable std::condition_variable changed;
        std::string waiting;
        bool writing = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Where the console's commands come from and its answers go: stdin and
// stdout, or the live view's prompt line and its notes.
struct ConsoleIo {
    // The next line when one came (have; too_long: it was cut and is to be
    // refused); false once input has ended and every line was taken. Null:
    // lines of stdin.
    std::function<bool(std::string &line, bool &have, bool &too_long)> next_line;
    // One answer, possibly of several lines. Null: stdout.
    std::function<void(const std::string &text)> say;
    // Instead of say: one answer with the command line it answers (empty
    // for an answer to no command), for answers as JSON objects.
    std::function<void(const std::string &command, const std::string &text)> answer;
    bool prompt = false;  // "korvel1> " on stdout before each command (stdin is a terminal)
    bool compact = false; // values shown in one line: the live view has few rows for answers
    // 'page N' / 'page auto' (0): the live view's answer. Null: no pages here.
    std::function<std::string(int page)> page;
};

class ConsoleLoop {
  public:
    // The cycle figures for 'stats', asked on the main thread.
    using StatsText = std::function<std::string()>;

    ConsoleLoop(PlcDriver &driver, ConsoleIo io, StatsText stats);

    // Main thread: carries out the next command if one has arrived. false
    // once the user asked to stop or input ended.
    bool step();
    // The commissioning commands, for the run to attach what they need.
    CommissionConsole &commission() { return commission_; }
    // True once step() said false because input ended (not for 'stop').
    bool input_ended() const { return input_ended_; }
    // After the final cycle: the answers on their way to stdout are written.
    void drain_answers() const {
        if (answers_) answers_->drain();
    }

  private:
    void show_prompt();
    bool execute(const ConsoleCommand &command);
    void show(const std::vector<uint32_t> &wanted);
    void release(const ConsoleCommand &command, std::vector<Change> &changes);

    void say(const std::string &text) const;

    PlcDriver &driver_;
    ConsoleIo io_;
    std::unique_ptr<StdoutAnswers> answers_; // when the answers go to stdout
    const StatsText stats_;
    int64_t waiting_until_ns_ = 0;
    CommissionConsole commission_{driver_, [this](const std::string &text) { say(text); }};
    bool input_ended_ = false;
    std::string command_line_; // the line being carried out, for io_.answer
};

} // namespace korvel1::host
