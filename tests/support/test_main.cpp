// The test runner's main: gtest with one fresh temporary working directory
// per test case, because the retain store writes into the working directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;

// create_directory returns false without an error when the directory already exists, so the loop
// then draws another name. A real failure, such as a missing parent, throws instead of looping
// forever.
fs::path unique_directory() {
    std::random_device entropy;
    std::mt19937_64 generator((static_cast<uint64_t>(entropy()) << 32) ^ entropy());
    for (;;) {
        fs::path candidate =
            fs::temp_directory_path() / ("korvel1-test-" + std::to_string(generator()));
        std::error_code error;
        if (fs::create_directory(candidate, error)) return candidate;
        if (error) throw fs::filesystem_error("cannot create a test directory", candidate, error);
    }
}

class WorkingDirectoryPerTest : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo &) override {
        original_ = fs::current_path();
        directory_ = unique_directory();
        fs::current_path(directory_);
    }

    void OnTestEnd(const ::testing::TestInfo &) override {
        // Leave the directory before removing it, since Windows refuses to delete a process's
        // current directory.
        fs::current_path(original_);
        // Passing an error code keeps a failed removal from throwing out of the listener.
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

  private:
    fs::path original_;
    fs::path directory_;
};

} // namespace

// The listener list takes ownership of the appended object, so nothing here deletes it.
int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new WorkingDirectoryPerTest);
    return RUN_ALL_TESTS();
}
