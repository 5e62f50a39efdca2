// The prompt line at the bottom of the live view: commands typed while the
// values update, with line editing and history where the platform has them
// (libedit on Linux, with Tab completion; the console's own on Windows). Its input thread is its
// own; the owner takes complete lines with next().
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvel1::host {

// Complete lines between the input thread and their taker. Shared, so an
// input thread that cannot be woken may outlive the prompt safely.
class TypedLines {
  public:
    void deliver(std::string line);
    void end_of_input();
    // false once input has ended and every line was taken.
    bool next(std::string &line, bool &have);

  private:
    std::mutex mutex_;
    std::deque<std::string> lines_;
    bool ended_ = false;
};

class PromptLine {
  public:
    // What Tab offers: the words that can stand where `word` is being typed
    // after `before`, the line up to it. Called on the input thread.
    using Completion =
        std::function<std::vector<std::string>(std::string_view before, std::string_view word)>;

    // PgUp (-1) and PgDn (+1), taken out of the typed keys; called on the
    // input thread.
    using PageKeys = std::function<void(int step)>;

    // A prompt on the terminal's last row; null when stdin is no terminal.
    // error: why the line editor could not be had (Linux: its module is
    // missing); the prompt then reads plain lines, without history.
    // complete: Tab's offers where the editor has completion (libedit; the
    // Windows console's own line input has none); empty for no completion.
    // page_keys: where PgUp and PgDn go (libedit; the Windows console's line
    // input keeps them).
    static std::unique_ptr<PromptLine> open(const std::string &prompt, std::string &error,
                                            const Completion &complete = {},
                                            const PageKeys &page_keys = {});
    virtual ~PromptLine() = default; // gives the terminal back as it was

    // Any thread: the next complete line, when one came (have). false once
    // input has ended (Ctrl-D) and every line was taken.
    bool next(std::string &line, bool &have) { return lines_->next(line, have); }

  protected:
    std::shared_ptr<TypedLines> lines_ = std::make_shared<TypedLines>();
};

} // namespace korvel1::host
