// The retain guard's own rules: which file of another identity stops a
// start, where the library keeps it, and the command that goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/retain_guard.h"
#include "korvel1.h"
#include "retain/retain_harness.h"

namespace {

using korvel1::host::command_going_on;
using korvel1::host::find_foreign_retain_file;
using korvel1::host::identity_bytes;
using korvel1::test::generation_data;

TEST(RetainGuard, TheCommandGoingOnSetsTheIdentityOnceAndKeepsEverythingElse) {
    struct Case {
        std::vector<std::string> arguments;
        const char *plc_id;
        bool fresh;
        const char *command;
    };
    const Case cases[] = {
        {{"run"}, "4B31", false, "korvel1-host run --plc-id 4B31"},
        {{"run", "--duration", "1s"}, "", true, "korvel1-host run --duration 1s --fresh-retain"},
        {{"run", "--plc-id", "4B32", "--trace", "OUT07"},
         "4B31",
         false,
         "korvel1-host run --plc-id 4B31 --trace OUT07"},
        {{"console", "--plc-id=4B32", "--fresh-retain"}, "", false, "korvel1-host console"},
        {{"run", "--plc-id", "4B32"},
         "4B32",
         true,
         "korvel1-host run --plc-id 4B32 --fresh-retain"},
        {{"run", "--scenario", "my file.scn", "--capture", "rise STEP5"},
         "4B31",
         false,
         "korvel1-host run --plc-id 4B31 --scenario 'my file.scn' --capture 'rise STEP5'"},
        {{"--plc-id", "01", "run"}, "4B31", false, "korvel1-host run --plc-id 4B31"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(command_going_on(c.arguments, c.plc_id, c.fresh), c.command);
    }
}

class RetainGuardFiles : public korvel1::test::RetainStore {};

// A run stops only where another identity's values would be left behind;
// its own values anywhere (the aside file its identity has included) let it start.
TEST_F(RetainGuardFiles, AnotherIdentitysFileStopsAStartUnlessThisIdentityHasItsOwnToo) {
    start("4B32", 16);
    save(generation_data(1, 16));
    auto foreign = find_foreign_retain_file(identity_bytes("4B31"), GenerateCRC32Sum);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->file, "retain_buffer_file");
    EXPECT_EQ(foreign->identity, "4B32");
    EXPECT_EQ(foreign->aside, "retain_buffer_file.aside-4B32");
    EXPECT_FALSE(find_foreign_retain_file(identity_bytes("4B32"), GenerateCRC32Sum));

    // 4B31 runs, 4B32 runs again and sets 4B31's file aside.
    load("4B31", 16);
    save(generation_data(2, 16));
    start("4B32", 16);
    ASSERT_EQ(CheckRetainBuffer(), 1);
    save(generation_data(3, 16));
    CleanupRetain();
    ASSERT_TRUE(korvel1::test::file_exists(korvel1::test::aside_file("4B31")));
    EXPECT_FALSE(find_foreign_retain_file(identity_bytes("4B31"), GenerateCRC32Sum));
    foreign = find_foreign_retain_file(identity_bytes("C3"), GenerateCRC32Sum);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->identity, "4B32");
    foreign = find_foreign_retain_file(identity_bytes(""), GenerateCRC32Sum);
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(foreign->aside, "retain_buffer_file.aside-4B32");
}

} // namespace
