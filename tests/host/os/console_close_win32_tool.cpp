// Closes the console under a program the way Windows does when the
// console's window is closed: the system starts a thread in the program at
// the console's control routine with the close event, waits for it at most
// 5 s, and then ends the process whatever the handler did.
// The tool starts the program on its own console, and once the file named
// first exists it does the same to it.
// Usage: console_close_win32_tool TRIGGER_FILE PROGRAM [ARGUMENT...]
// Tells on stderr how the close went; exit status 0 when the handler returned within
// the 5 s, 1 when the process had to be ended without it, 3 on a failure of
// the tool itself.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// What the console's server gives a handler before it ends the process.
constexpr DWORD kSystemWaitMs = 5000;

std::string quoted(const char *argument) {
    const std::string text(argument);
    return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
}

int fail(const char *what) {
    std::fprintf(stderr, "console_close_win32_tool: %s failed (%lu)\n", what, GetLastError());
    return 3;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: console_close_win32_tool TRIGGER_FILE PROGRAM [ARGUMENT...]\n");
        return 3;
    }
    std::string command = quoted(argv[2]);
    for (int i = 3; i < argc; ++i)
        command += " " + quoted(argv[i]);

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &child))
        return fail("CreateProcess");

    while (GetFileAttributesA(argv[1]) == INVALID_FILE_ATTRIBUTES) {
        if (WaitForSingleObject(child.hProcess, 100) == WAIT_OBJECT_0) {
            std::fprintf(stderr, "console_close_win32_tool: the program ended before the close\n");
            return 3;
        }
    }

    // The routine sits at the same address in every process of a session.
    const FARPROC found = GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CtrlRoutine");
    const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(found));
    if (!routine) return fail("GetProcAddress(CtrlRoutine)");
    const DWORD started = GetTickCount();
    HANDLE thread = CreateRemoteThread(child.hProcess, nullptr, 0, routine,
                                       reinterpret_cast<LPVOID>(CTRL_CLOSE_EVENT), 0, nullptr);
    if (!thread) return fail("CreateRemoteThread");
    const bool returned = WaitForSingleObject(thread, kSystemWaitMs) == WAIT_OBJECT_0;
    const DWORD waited = GetTickCount() - started;
    TerminateProcess(child.hProcess, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
    WaitForSingleObject(child.hProcess, INFINITE);
    if (returned)
        std::fprintf(stderr, "close: the handler returned after %lu ms\n", waited);
    else
        std::fprintf(stderr, "close: the handler did not return within %lu ms\n", waited);
    return returned ? 0 : 1;
}
