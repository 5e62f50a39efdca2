// Loading the PLC library by path: every export the host uses resolves to
// the library's own, and a wrong path says what went wrong.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "driver/library_loader.h"
#include "support/test_paths.h"

namespace {

using namespace korvel1::host;

TEST(LibraryLoader, ResolvesEveryExportOfTheBuiltLibrary) {
    LoadedLibrary library;
    std::string error;
    ASSERT_TRUE(library.load(korvel1::test::library_path(), error)) << error;
    const LibraryApi &api = library.api();
    EXPECT_TRUE(api.startPLC && api.stopPLC && api.suspendDebug && api.resumeDebug &&
                api.RegisterDebugVariable && api.ResetDebugVariables && api.GetDebugData &&
                api.FreeDebugData && api.LogMessage && api.GetLogCount && api.GetLogMessage &&
                api.PythonIterator && api.align_tick);
    EXPECT_TRUE(api.get_cycle_stats && api.reset_cycle_stats) << "the optional ones this build has";
    ASSERT_TRUE(api.common_ticktime && api.tick && api.PLC_ID);
    EXPECT_EQ(*api.common_ticktime, 20000000u)
        << "the application's own tick before anything set it";
    EXPECT_EQ(*api.PLC_ID, nullptr) << "no built-in identity";
}

// What was read from one load (pointers into the library) is not taken
// for another: each load has a serial of its own.
TEST(LibraryLoader, EachLoadHasASerialOfItsOwn) {
    uint64_t first = 0;
    {
        LoadedLibrary library;
        std::string error;
        ASSERT_TRUE(library.load(korvel1::test::library_path(), error)) << error;
        first = library.api().load_serial;
    }
    LoadedLibrary again;
    std::string error;
    ASSERT_TRUE(again.load(korvel1::test::library_path(), error)) << error;
    EXPECT_NE(first, 0u);
    EXPECT_NE(again.api().load_serial, 0u);
    EXPECT_NE(again.api().load_serial, first);
}

TEST(LibraryLoader, AWrongPathNamesThePathAndTheReason) {
    LoadedLibrary missing;
    std::string error;
    EXPECT_FALSE(missing.load("no-such-library.so", error));
    EXPECT_NE(error.find("'no-such-library.so'"), std::string::npos) << error;

    std::ofstream("not-a-library.so") << "plain text";
    LoadedLibrary garbage;
    EXPECT_FALSE(garbage.load("not-a-library.so", error));
    EXPECT_NE(error.find("not-a-library.so"), std::string::npos) << error;
}

TEST(LibraryLoader, TheDefaultPathIsBesideTheExecutable) {
    // The file the build makes (libKorvel1.so.1.0.0, Korvel1.dll) starts with
    // the name looked for beside the program (libKorvel1.so, its link).
    const std::string built = korvel1::test::library_path();
    const std::string built_name = built.substr(built.find_last_of("/\\") + 1);
    const std::string path = default_library_path();
    const std::string name = path.substr(path.find_last_of('/') + 1);
    EXPECT_FALSE(name.empty()) << path;
    EXPECT_TRUE(built_name.starts_with(name)) << path;
}

} // namespace
