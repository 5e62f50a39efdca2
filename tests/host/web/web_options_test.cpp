// The web monitor's options of run and console, checked before anything
// starts, and the refusals that end a run before the PLC has run.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/options.h"
#include "host/host_process.h"
#include "host/option_checks.h"
#include "web/web_server.h"

namespace {

using korvel1::host::parse_options;

// The first command line gives a port alone and pins the defaults, among them an address reachable
// from this machine only. The second sets every option and also covers the joined form,
// --http=VALUE.
TEST(WebOptions, AddressPortTokenFileAndLimitsAreRead) {
    const auto plain = parse_options({"run", "--http", "8080"});
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_TRUE(plain.options.http);
    EXPECT_EQ(plain.options.http_settings.address, "127.0.0.1");
    EXPECT_EQ(plain.options.http_settings.port, 8080);
    EXPECT_FALSE(plain.options.http_settings.read_only);
    EXPECT_TRUE(plain.options.http_settings.token_file.empty());
    EXPECT_EQ(plain.options.http_settings.max_clients, 8u);
    EXPECT_EQ(plain.options.http_settings.idle_timeout_ms, 5000);

    const auto wide =
        parse_options({"console", "--http=0.0.0.0:80", "--http-read-only", "--http-token-file",
                       "token.txt", "--http-clients", "3", "--http-idle-timeout", "2s"});
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.options.http_settings.address, "0.0.0.0");
    EXPECT_EQ(wide.options.http_settings.port, 80);
    EXPECT_TRUE(wide.options.http_settings.read_only);
    EXPECT_EQ(wide.options.http_settings.token_file, "token.txt");
    EXPECT_EQ(wide.options.http_settings.max_clients, 3u);
    EXPECT_EQ(wide.options.http_settings.idle_timeout_ms, 2000);
}

// Each entry pairs a command line with a text expected in its refusal. 70000 is above the highest
// port, 65535; localhost is a name where a numeric address is wanted; 65 is one past the limit of
// clients. The last two are valid options that mean nothing without --http.
TEST(WebOptions, BadValuesAreExplained) {
    korvel1::test::expect_refused({
        {{"run", "--http", "70000"}, "--http '70000': expected [ADDRESS:]PORT"},
        {{"run", "--http", "localhost:8080"}, "expected [ADDRESS:]PORT"},
        {{"run", "--http"}, "--http needs a value"},
        {{"run", "--http", "8080", "--http-clients", "65"}, "expected a whole number 1..64"},
        {{"run", "--http", "8080", "--http-idle-timeout", "0"}, "--http-idle-timeout '0'"},
        {{"run", "--http-read-only"}, "go with --http"},
        {{"run", "--http-token-file", "t.txt"}, "go with --http"},
    });
}

TEST(WebOptions, AnUnreadableTokenFileIsBadInputAndEndsTheRunBeforeThePlcRuns) {
    if (!korvel1::host::WebServer::available()) GTEST_SKIP() << "this build has no web monitor";
    std::filesystem::create_directory("token-directory");
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // run reads it. Its token has 5 characters, below the minimum of 16.
    std::ofstream("short-token.txt") << "short\n";
    const struct {
        const char *path;
        const char *message;
    } cases[] = {
        {"missing-token.txt", "--http-token-file missing-token.txt: cannot be read: "},
        {"token-directory", "--http-token-file token-directory: cannot be read: "},
        {"short-token.txt", "expected one token of at least 16 printable characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        // Port 0 names no fixed port, so a server already running cannot disturb the test, and the
        // duration bounds a run that is accepted by mistake.
        const auto result = korvel1::test::run_host(
            {"run", "--http", "0", "--http-token-file", c.path, "--duration", "5"});
        korvel1::test::expect_ended_before_the_plc_ran(result, c.message);
    }
    // The loop checks the message only up to "cannot be read: ". This run checks the reason after
    // it, taken from the standard library so that the wording matches the platform's. On Linux a
    // directory can be opened for reading and only the read itself fails.
    const auto directory = korvel1::test::run_host(
        {"run", "--http", "0", "--http-token-file", "token-directory", "--duration", "5"});
    EXPECT_NE(directory.err.find(std::make_error_code(std::errc::is_a_directory).message()),
              std::string::npos)
        << directory.err;
}

// The skip conditions are opposite, so a build runs either this test or the one above.
TEST(WebOptions, ABuildWithoutAServerSaysSoAndStartsNothing) {
    if (korvel1::host::WebServer::available()) GTEST_SKIP() << "this build has a web monitor";
    const auto result = korvel1::test::run_host({"run", "--http", "8080", "--duration", "5"});
    EXPECT_EQ(result.exit_code, 2) << result.out << result.err;
    EXPECT_NE(result.err.find(korvel1::host::kNoWebMessage), std::string::npos) << result.err;
}

} // namespace
