// Another process that holds the working directory's claim (the
// directory_claim_tool), for the tests of the claim and of a start beside
// it. Killed, as a crash would end it, when the holder goes away.
#pragma once

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/sleep.h"
#include "support/test_paths.h"

namespace korvel1::test {

class ClaimHolder {
  public:
    explicit ClaimHolder(const std::string &lock_file)
        : child_(tool_path("directory_claim_tool"), {lock_file}, {kOutPath, "", true}) {}

    // What the tool said: "claimed", "held by PID", or nothing yet.
    std::string said() const {
        std::ifstream file(kOutPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    // Waits until the tool holds the claim or said it could not (60 s at most).
    bool claimed() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string text = said();
            if (text.find("claimed") != std::string::npos) return true;
            if (text.find("held by") != std::string::npos) return false;
            sleep_ms(10);
        }
        return false;
    }

    long process_id() const { return child_.process_id(); }
    void kill() { child_.kill(); }

  private:
    static constexpr const char *kOutPath = "claim-holder.txt";
    ChildProcess child_;
};

} // namespace korvel1::test
