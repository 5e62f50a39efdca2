// Files named by the user that are not regular files: refused at once,
// whatever waits at the other end, both by the reader and by the program.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "host/host_process.h"
#include "os/user_file.h"

namespace {

using namespace std::chrono_literals;
using korvel1::host::read_user_file;

TEST(UserFile, ARegularFileIsReadUpToTheBound) {
    std::ofstream("plain.txt") << "0123456789";
    std::string content, reason;
    ASSERT_TRUE(read_user_file("plain.txt", 4, content, reason)) << reason;
    EXPECT_EQ(content, "0123");
    ASSERT_TRUE(read_user_file("plain.txt", 100, content, reason)) << reason;
    EXPECT_EQ(content, "0123456789");
}

TEST(UserFile, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    std::filesystem::create_directory("folder");
    const struct {
        const char *path;
        const char *reason;
    } cases[] = {{"pipe", "not a regular file (a FIFO)"},
                 {"/dev/zero", "not a regular file (a character device)"},
                 {"folder", "Is a directory"},
                 {"missing", "No such file or directory"}};
    for (const auto &c : cases) {
        std::string content, reason;
        EXPECT_FALSE(read_user_file(c.path, 4096, content, reason)) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
}

TEST(UserFile, AFifoAsTokenScenarioOrInitFileEndsTheRunWithStatus2) {
    ASSERT_EQ(mkfifo("pipe", 0600), 0);
    const struct {
        std::vector<std::string> arguments;
        const char *message;
    } cases[] = {
        {{"run", "--http", "0", "--http-token-file", "pipe"},
         "--http-token-file pipe: cannot be read: not a regular file (a FIFO)"},
        {{"run", "--scenario", "pipe"},
         "cannot read the scenario file 'pipe': not a regular file (a FIFO)"},
        {{"run", "--python-init", "pipe"},
         "cannot read the Python init file 'pipe': not a regular file (a FIFO)"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.end(), {"--duration", "5"});
        const auto started = std::chrono::steady_clock::now();
        const auto result = korvel1::test::run_host(arguments, {}, 30s);
        EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 25s) << "it waited on the FIFO";
    }
}

} // namespace
