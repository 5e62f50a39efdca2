// The prompt line on Linux. Its editor, libedit with the libraries it
// brings, is the module korvel1-host-prompt (prompt_line_libedit_posix.cpp),
// loaded at the first prompt: a run without one never maps them. Without
// the module the prompt reads plain lines, as the terminal's own line
// input gives them (no history, no completion).
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "os/host_module.h"
#include "os/prompt_line.h"
#include "os/screen.h"

namespace korvel1::host {

namespace {

constexpr const char *kModuleFile = "korvel1-host-prompt.so";
constexpr const char *kFactory = "korvel1_host_prompt_line";

using Factory = PromptLine *(*)(const std::string &, const PromptLine::Completion &,
                                const PromptLine::PageKeys &, std::mutex &);

// Loaded once and kept: the prompt's code lives there, and its lines may
// outlive it. Null with the reason when the module cannot be had.
Factory editor_factory(std::string &error) {
    static std::string reason;
    static const Factory factory = [] {
        void *module = open_host_module(kModuleFile, reason);
        if (!module) return Factory{};
        const auto found = reinterpret_cast<Factory>(host_module_symbol(module, kFactory));
        if (!found) reason = std::string("the module ") + kModuleFile + " has no " + kFactory;
        return found;
    }();
    if (!factory) error = reason;
    return factory;
}

// Lines as the terminal hands them over, split at each line break.
class PlainPrompt : public PromptLine {
  public:
    PlainPrompt() : thread_([this] { serve(); }) {}
    ~PlainPrompt() override {
        quit_.store(true, std::memory_order_release);
        thread_.join();
    }

  private:
    void serve() {
        std::string partial;
        while (!quit_.load(std::memory_order_acquire)) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (poll(&input, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            partial.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
                std::string line = partial.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines_->deliver(std::move(line));
                partial.erase(0, end + 1);
            }
        }
        lines_->end_of_input();
    }

    std::atomic<bool> quit_{false};
    std::thread thread_;
};

} // namespace

std::unique_ptr<PromptLine> PromptLine::open(const std::string &prompt, std::string &error,
                                             const Completion &complete,
                                             const PageKeys &page_keys) {
    if (!isatty(STDIN_FILENO)) return nullptr;
    if (const Factory factory = editor_factory(error))
        return std::unique_ptr<PromptLine>(factory(prompt, complete, page_keys, terminal_mutex()));
    return std::make_unique<PlainPrompt>();
}

} // namespace korvel1::host
