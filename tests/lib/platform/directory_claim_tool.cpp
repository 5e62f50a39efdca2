// A process that claims the working directory on the lock file named by its
// argument and holds the claim until its input ends or it is killed: the
// other process a claim test needs. Prints "claimed" once it holds it, or
// "held by PID" and exits 1 when another process does.
#include <cstdio>

#include "platform/platform.h"

namespace plat = korvel1::platform;

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    long holder = 0;
    if (!plat::directory_claim(argv[1], &holder)) {
        std::printf("held by %ld\n", holder);
        return 1;
    }
    std::printf("claimed\n");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    return 0;
}
