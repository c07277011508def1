// The console progress bar: labels, the exact escape sequences of concurrent bars on a
// pseudo-terminal, and silence when standard output is a file.
#include "hub/download-progress.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace {

std::string rep(const std::string & s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

const std::string FULL = "\xE2\x94\x80";   // U+2500
const std::string HALF = "\xE2\x95\xB4";   // U+2574
const std::string ELLIPSIS = "\xE2\x80\xA6";

// Runs `body` in a child whose standard output is a raw pseudo-terminal; returns what it wrote.
std::string run_on_pty(const std::function<void()> & body) {
    termios raw{};
    cfmakeraw(&raw);
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
    if (pid == 0) {
        body();
        std::fflush(stdout);
        _exit(0);
    }
    std::string out;
    char buf[4096];
    while (true) {
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0) {
            break;   // EIO once the child has closed the terminal
        }
        out.append(buf, (size_t) n);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return out;
}

common_download_progress at(const std::string & url, uint64_t downloaded, uint64_t total) {
    common_download_progress p;
    p.url = url;
    p.downloaded = downloaded;
    p.total = total;
    return p;
}

TEST(ProgressBar, Labels) {
    struct row {
        std::string url;
        std::string label;
        uint64_t width;
    };
    const std::string name45 = rep("a", 45);
    const std::string name39 = rep("b", 39);
    const std::string wide45 = rep("\xC3\xA9", 45);   // é, two bytes each
    const row cases[] = {
        {"http://h/dir/model.nabf?download=true&x=y", "model.nabf", 10},
        {"http://h/dir/" + name45, rep("a", 39) + ELLIPSIS, 40},
        {"http://h/" + name39, name39, 39},
        {"http://h/" + rep("c", 40), rep("c", 39) + ELLIPSIS, 40},
        {"http://h/" + wide45, rep("\xC3\xA9", 39) + ELLIPSIS, 40},
        {"http://h/\xE6\x97\xA5\xE6\x9C\xAC.nabf", "\xE6\x97\xA5\xE6\x9C\xAC.nabf", 7},
        {"no-slash-name", "no-slash-name", 13},
    };
    for (const auto & c : cases) {
        ProgressBar bar;
        bar.on_start(at(c.url, 0, 0));
        EXPECT_EQ(bar.get_label(), c.label) << c.url;
        EXPECT_EQ(bar.get_label_width(), c.width) << c.url;
    }
    EXPECT_EQ(common_download_file_name("http://h/a/b.bin?x=1"), "b.bin");
    EXPECT_EQ(common_download_file_name("plain"), "plain");
}

TEST(ProgressBar, TwoConcurrentBarsOnATerminal) {
    const std::string name_a = rep("a", 45);   // label of 40 characters: 15 cells
    const std::string name_b = "b.nabf";       // 6 characters: 49 cells
    const std::string out = run_on_pty([&] {
        ProgressBar a;
        ProgressBar b;
        a.on_start(at("http://h/" + name_a, 0, 0));
        b.on_start(at("http://h/" + name_b, 0, 0));
        a.on_update(at("http://h/" + name_a, 50, 100));    // first line
        b.on_update(at("http://h/" + name_b, 1, 3));       // second line
        a.on_update(at("http://h/" + name_a, 100, 100));   // done: its line is released
        b.on_update(at("http://h/" + name_b, 3, 3));       // done: the map is empty again
        a.on_done(at("http://h/" + name_a, 100, 100), true);
        b.on_done(at("http://h/" + name_b, 3, 3), true);
        ProgressBar c;
        c.on_start(at("http://h/" + name_b, 0, 0));
        c.on_update(at("http://h/" + name_b, 0, 8));   // opens a new line below the cursor
        c.on_done(at("http://h/" + name_b, 0, 8), false);
    });
    const std::string label_a = rep("a", 39) + ELLIPSIS;
    std::string expected;
    // a at half: n = 50 * 30 / 100 = 15 half cells: 7 full cells, one half, 7 blanks
    expected += "\n\x1b[1A\rDownloading " + label_a + " " + rep(FULL, 7) + HALF + rep(" ", 7) + "  50%\x1b[K\x1b[1B\r";
    // b at a third: n = 98 / 3 = 32 half cells: 16 full cells, 33 blanks
    expected += "\n\x1b[1A\rDownloading b.nabf " + rep(FULL, 16) + rep(" ", 33) + "  33%\x1b[K\x1b[1B\r";
    // a, now two lines up, full
    expected += "\x1b[2A\rDownloading " + label_a + " " + rep(FULL, 15) + " 100%\x1b[K\x1b[2B\r";
    expected += "\x1b[1A\rDownloading b.nabf " + rep(FULL, 49) + " 100%\x1b[K\x1b[1B\r";
    expected += "\n\x1b[1A\rDownloading b.nabf " + rep(" ", 49) + "   0%\x1b[K\x1b[1B\r";
    EXPECT_EQ(out, expected);
}

TEST(ProgressBar, UnknownSizeDrawsNothing) {
    const std::string out = run_on_pty([] {
        ProgressBar a;
        a.on_start(at("http://h/x", 0, 0));
        a.on_update(at("http://h/x", 10, 0));
        a.on_done(at("http://h/x", 10, 0), true);
    });
    EXPECT_EQ(out, "");
}

TEST(ProgressBar, StandardOutputToAFilePrintsNothing) {
    char path[] = "/tmp/progress-out-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 1);
        ProgressBar a;
        a.on_start(at("http://h/x.bin", 0, 0));
        a.on_update(at("http://h/x.bin", 5, 10));
        a.on_update(at("http://h/x.bin", 10, 10));
        a.on_done(at("http://h/x.bin", 10, 10), true);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 0);
    close(fd);
    unlink(path);
}

}   // namespace
