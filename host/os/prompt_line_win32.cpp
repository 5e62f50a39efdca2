// The console's own line input (ReadConsole in its usual mode) edits the
// line and keeps a history. It cannot be woken, so the input thread is
// detached and owns only what it shares with the prompt.
#include <io.h>
#include <windows.h>

#include <iostream>
#include <thread>

#include "os/prompt_line.h"
#include "os/screen.h"

namespace korvel1::host {

namespace {

class ConsolePrompt : public PromptLine {
  public:
    explicit ConsolePrompt(const std::string &prompt) {
        std::thread([lines = lines_, prompt] { serve(*lines, prompt); }).detach();
    }

  private:
    static void serve(TypedLines &lines, const std::string &prompt) {
        for (;;) {
            show(prompt);
            std::string line;
            if (!std::getline(std::cin, line)) break;
            lines.deliver(line);
        }
        lines.end_of_input();
    }

    static void show(const std::string &prompt) {
        std::lock_guard<std::mutex> lock(terminal_mutex());
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (GetConsoleScreenBufferInfo(out, &info)) {
            const COORD bottom{0, info.srWindow.Bottom};
            DWORD written = 0;
            FillConsoleOutputCharacterA(out, ' ', static_cast<DWORD>(info.dwSize.X), bottom,
                                        &written);
            SetConsoleCursorPosition(out, bottom);
        }
        write_stdout(prompt);
    }
};

} // namespace

// The console's line input offers no hook for Tab: completion is left out.
std::unique_ptr<PromptLine> PromptLine::open(const std::string &prompt, std::string &,
                                             const Completion &, const PageKeys &) {
    if (!_isatty(_fileno(stdin))) return nullptr;
    return std::make_unique<ConsolePrompt>(prompt);
}

} // namespace korvel1::host
