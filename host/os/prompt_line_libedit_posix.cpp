// The module korvel1-host-prompt: libedit's readline interface in callback
// mode, loaded only when a prompt line is made (see prompt_line_posix.cpp).
// It takes the host's terminal mutex from its caller, so that the view and
// the editor share one. The the input thread waits for
// a key with poll (so it can be stopped) and hands each one to the editor
// under the terminal mutex, so its echo never cuts into a repaint. The
// editor reads its keys through next_key, which waits without that mutex:
// an editor that wants a further key (an escape sequence, a terminal that
// signalled input it then did not give) never keeps the view from painting.
// Tab asks the owner's completion, on the input thread under that mutex.
// PgUp and PgDn never reach the editor: the input thread takes their
// escape sequences out of what is typed and tells the owner.
#include <editline/readline.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

#include "os/prompt_line.h"

namespace korvel1::host {

namespace {

// The editor's callback has no context argument: the one open prompt.
class EditedPrompt;
std::atomic<EditedPrompt *> open_prompt{nullptr};

class EditedPrompt : public PromptLine {
  public:
    EditedPrompt(std::string prompt, Completion complete, PageKeys page_keys, std::mutex &terminal)
        : prompt_(std::move(prompt)), complete_(std::move(complete)),
          page_keys_(std::move(page_keys)), terminal_(terminal) {
        open_prompt.store(this, std::memory_order_release);
        rl_getc_function = next_key;
        rl_attempted_completion_function = attempt_completion;
        {
            std::lock_guard<std::mutex> lock(terminal_);
            install();
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~EditedPrompt() override {
        quit_.store(true, std::memory_order_release);
        thread_.join();
        std::lock_guard<std::mutex> lock(terminal_);
        rl_callback_handler_remove();
        rl_attempted_completion_function = nullptr;
        open_prompt.store(nullptr, std::memory_order_release);
    }

  private:
    static void on_line(char *line) {
        EditedPrompt *self = open_prompt.load(std::memory_order_acquire);
        if (!self) return free(line);
        if (!line) {
            self->lines_->end_of_input();
            self->quit_.store(true, std::memory_order_release);
            return;
        }
        if (*line) add_history(line);
        self->lines_->deliver(line);
        self->line_done_ = true;
        free(line);
    }

    // The editor's completion: the owner's words for the one being typed,
    // never file names. A name offered as NAME= takes no blank after it.
    static char **attempt_completion(const char *word, int start, int) {
        rl_attempted_completion_over = 1;
        EditedPrompt *self = open_prompt.load(std::memory_order_acquire);
        if (!self || !self->complete_ || !rl_line_buffer) return nullptr;
        const std::string_view line(rl_line_buffer);
        offers() = self->complete_(line.substr(0, std::min<size_t>(start, line.size())), word);
        if (offers().empty()) return nullptr;
        bool all_assignments = true;
        for (const std::string &offer : offers())
            all_assignments &= !offer.empty() && offer.back() == '=';
        rl_completion_append_character = static_cast<unsigned char>(all_assignments ? '\0' : ' ');
        return rl_completion_matches(word, next_offer);
    }

    // The editor takes the offers one by one, state 0 first.
    static char *next_offer(const char *, int state) {
        static size_t next = 0;
        if (state == 0) next = 0;
        return next < offers().size() ? strdup(offers()[next++].c_str()) : nullptr;
    }

    static std::vector<std::string> &offers() {
        static std::vector<std::string> words; // input thread only
        return words;
    }

    static int next_key(FILE *) {
        EditedPrompt *self = open_prompt.load(std::memory_order_acquire);
        return self ? self->wait_key() : EOF;
    }

    // Called by the editor under the terminal mutex (hold_): waits for the
    // key without it. EOF at the end of input or when the prompt closes.
    int wait_key() {
        if (!pending_.empty()) {
            const int key = pending_.front();
            pending_.pop_front();
            return key;
        }
        hold_.unlock();
        int key = EOF;
        while (!quit_.load(std::memory_order_acquire)) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, 100) <= 0) continue;
            unsigned char c = 0;
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n == 1) {
                key = c;
                break;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) break;
        }
        hold_.lock();
        return key;
    }

    // On the last row, cleared: the newline of the last command may have scrolled.
    void install() {
        winsize ws{};
        const int rows =
            ioctl(fileno(stdout), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 24;
        const std::string to_last_row = "\x1b[" + std::to_string(rows) + ";1H\x1b[K";
        std::fwrite(to_last_row.data(), 1, to_last_row.size(), stdout);
        std::fflush(stdout);
        rl_callback_handler_install(prompt_.c_str(), on_line);
    }

    void serve() {
        while (!quit_.load(std::memory_order_acquire)) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            const int ready = poll(&input, 1, 100);
            if (ready <= 0) continue;
            if ((input.revents & (POLLHUP | POLLERR)) && !(input.revents & POLLIN)) {
                lines_->end_of_input();
                return;
            }
            take_keys();
            while (!pending_.empty() && !quit_.load(std::memory_order_acquire)) {
                hold_.lock();
                rl_callback_read_char();
                // libedit leaves callback mode after each line: set it up again.
                if (line_done_ && !quit_.load(std::memory_order_acquire)) {
                    line_done_ = false;
                    rl_callback_handler_remove();
                    install();
                }
                hold_.unlock();
            }
        }
    }

    // What was typed, into pending_ for the editor, the page keys taken out.
    void take_keys() {
        char buffer[64];
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) {
            lines_->end_of_input();
            quit_.store(true, std::memory_order_release);
        }
        if (n <= 0) return;
        std::string keys(buffer, static_cast<size_t>(n));
        // A sequence cut between two reads: the rest follows at once.
        if (page_keys_ && cut_short(keys)) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, 50) > 0) {
                const ssize_t more = read(STDIN_FILENO, buffer, sizeof buffer);
                if (more > 0) keys.append(buffer, static_cast<size_t>(more));
            }
        }
        for (size_t i = 0; i < keys.size();) {
            if (page_keys_ &&
                (keys.compare(i, 4, kPageUp) == 0 || keys.compare(i, 4, kPageDown) == 0)) {
                page_keys_(keys[i + 2] == '5' ? -1 : 1);
                i += 4;
                continue;
            }
            pending_.push_back(static_cast<unsigned char>(keys[i++]));
        }
    }

    static bool cut_short(const std::string &keys) {
        for (size_t n = 1; n <= 3 && n <= keys.size(); ++n) {
            const std::string tail = keys.substr(keys.size() - n);
            if (std::string_view(kPageUp).starts_with(tail) ||
                std::string_view(kPageDown).starts_with(tail))
                return true;
        }
        return false;
    }

    static constexpr const char *kPageUp = "\x1b[5~";
    static constexpr const char *kPageDown = "\x1b[6~";

    const std::string prompt_;
    const Completion complete_;
    const PageKeys page_keys_;
    std::mutex &terminal_;              // the host's: the view paints under it
    std::deque<unsigned char> pending_; // typed, for the editor; input thread only
    std::atomic<bool> quit_{false};
    bool line_done_ = false; // input thread only
    // Input thread only: its hold of the terminal while the editor works.
    std::unique_lock<std::mutex> hold_{terminal_, std::defer_lock};
    std::thread thread_;
};

} // namespace

} // namespace korvel1::host

// The module's one entry: prompt_line_posix.cpp resolves it by name. Null
// while a prompt is open (the editor has one callback, so one prompt).
extern "C" __attribute__((visibility("default"))) korvel1::host::PromptLine *
korvel1_host_prompt_line(const std::string &prompt,
                         const korvel1::host::PromptLine::Completion &complete,
                         const korvel1::host::PromptLine::PageKeys &page_keys,
                         std::mutex &terminal) {
    using korvel1::host::open_prompt;
    if (open_prompt.load(std::memory_order_acquire)) return nullptr;
    return new korvel1::host::EditedPrompt(prompt, complete, page_keys, terminal);
}
