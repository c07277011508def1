// Child program for the lock-file tests:
//   hold PATH   take the lock on PATH, print "locked", then keep it until standard input ends
//   spawn PATH  take the lock on PATH, start "wait" as a child process, print "locked", then wait
//               until standard input ends
//   try PATH    print the result of one attempt to take the lock on PATH
//   wait        print "ready", then wait until standard input ends
#include "hub/file-lock.h"

#include <unistd.h>

#include <cstdio>
#include <string>

static void wait_for_end_of_input() {
    while (std::getchar() != EOF) {
    }
}

int main(int argc, char ** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hold" && argc > 2) {
        common_file_lock lock(argv[2]);
        if (!lock.acquire()) {
            return 2;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    if (mode == "spawn" && argc > 2) {
        common_file_lock lock(argv[2]);
        if (!lock.acquire()) {
            return 2;
        }
        std::fflush(stdout);
        if (fork() == 0) {
            execl(argv[0], argv[0], "wait", (char *) nullptr);
            _exit(127);
        }
        std::printf("locked\n");
        std::fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    if (mode == "try" && argc > 2) {
        common_file_lock lock(argv[2]);
        std::printf("%d\n", lock.try_lock());
        return 0;
    }
    if (mode == "wait") {
        std::printf("ready\n");
        std::fflush(stdout);
        wait_for_end_of_input();
        return 0;
    }
    return 1;
}
