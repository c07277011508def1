// The router child's end of the line protocol: state lines on the private stream (one line each,
// from any thread), everything else on standard error, the role from the environment, and the
// standard-input monitor (exit command, end of input). Process-level cases run in forked children
// whose standard streams are pipes held by the test.
#include "base/log.h"
#include "router/server-child-channel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string PREFIX = "cmd_child_to_router:state:";

struct env_var {
    std::string name;
    explicit env_var(const char * n, const char * value) : name(n) {
        if (value != nullptr) {
            ::setenv(n, value, 1);
        } else {
            ::unsetenv(n);
        }
    }
    ~env_var() { ::unsetenv(name.c_str()); }
};

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) {
            return out;
        }
        out.append(buf, (size_t) n);
    }
}

// A forked child running body with pipes for its standard input, output and error.
struct forked {
    pid_t pid = -1;
    int in = -1, out = -1, err = -1;

    template <typename F> explicit forked(F body) {
        int pi[2], po[2], pe[2];
        EXPECT_EQ(::pipe(pi), 0);
        EXPECT_EQ(::pipe(po), 0);
        EXPECT_EQ(::pipe(pe), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pi[0], STDIN_FILENO);
            ::dup2(po[1], STDOUT_FILENO);
            ::dup2(pe[1], STDERR_FILENO);
            for (int fd : {pi[0], pi[1], po[0], po[1], pe[0], pe[1]}) {
                ::close(fd);
            }
            body();
            std::fflush(nullptr);
            ::_exit(0);
        }
        ::close(pi[0]);
        ::close(po[1]);
        ::close(pe[1]);
        in = pi[1];
        out = po[0];
        err = pe[0];
    }
    void send(const std::string & text) const {
        ASSERT_EQ(::write(in, text.data(), text.size()), (ssize_t) text.size());
    }
    void close_input() {
        ::close(in);
        in = -1;
    }
    int wait_status() {
        int st = 0;
        ::waitpid(pid, &st, 0);
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~forked() {
        if (in >= 0) {
            ::close(in);
        }
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(out);
        ::close(err);
    }
};

TEST(ChildChannel, RoleComesFromTheEnvironmentExactly) {
    const struct {
        const char * value;
        int role;
    } cases[] = {{"download", 2}, {"measure", 3}, {"Download", 1}, {"MEASURE", 1}, {"", 1}, {nullptr, 1}, {"model", 1}};
    for (const auto & c : cases) {
        env_var role("TARN_SERVER_CHILD_ROLE", c.value);
        EXPECT_EQ(get_child_role(), c.role) << (c.value != nullptr ? c.value : "(unset)");
    }
    {
        env_var port("TARN_SERVER_ROUTER_PORT", "");
        EXPECT_TRUE(is_router_child());   // presence alone marks a child
    }
    env_var port("TARN_SERVER_ROUTER_PORT", nullptr);
    EXPECT_FALSE(is_router_child());
}

// Lines from several threads never interleave, and a payload with line breaks stays on its line.
TEST(ChildChannel, StateLinesAreWholeLinesFromAnyThread) {
    child_command_channel channel;
    channel.out = std::tmpfile();
    ASSERT_NE(channel.out, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&channel, t] {
            for (int i = 0; i < 100; ++i) {
                send_state_to_router(channel, "downloading",
                                     {{"text", "line one\nline two " + std::string(200, 'x')}, {"t", t}, {"i", i}});
            }
        });
    }
    for (auto & th : threads) {
        th.join();
    }
    std::fflush(channel.out);
    std::rewind(channel.out);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), channel.out)) > 0) {
        text.append(buf, n);
    }
    size_t n_lines = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t eol = text.find('\n', pos);
        ASSERT_NE(eol, std::string::npos);
        const std::string line = text.substr(pos, eol - pos);
        ASSERT_EQ(line.compare(0, PREFIX.size(), PREFIX), 0) << line;
        // compact, "state" before "payload"
        EXPECT_EQ(line.compare(PREFIX.size(), 24, "{\"state\":\"downloading\",\""), 0) << line;
        const common_json j = common_json::parse(line.substr(PREFIX.size()));
        EXPECT_EQ(j["payload"]["text"], "line one\nline two " + std::string(200, 'x'));
        pos = eol + 1;
        n_lines++;
    }
    EXPECT_EQ(n_lines, 400u);
}

TEST(ChildChannel, OutsideARouterChildNothingIsRedirected) {
    env_var port("TARN_SERVER_ROUTER_PORT", nullptr);
    forked c([] {
        child_command_channel channel;
        setup_command_channel(channel);
        std::printf("plain output\n");
        std::fflush(stdout);
        if (channel.out != nullptr) {
            ::_exit(3);
        }
        send_state_to_router(channel, "ready", common_json::object());   // no stream: nothing
    });
    c.close_input();
    EXPECT_EQ(read_all(c.out), "plain output\n");
    EXPECT_EQ(c.wait_status(), 0);
}

TEST(ChildChannel, InARouterChildOnlyStateLinesReachStandardOutput) {
    env_var port("TARN_SERVER_ROUTER_PORT", "8080");
    forked c([] {
        child_command_channel channel;
        setup_command_channel(channel);
        std::printf("printed\n");
        LOG_INF("a log line\n");
        send_state_to_router(channel, "ready", {{"port", 8080}});
        std::fprintf(stderr, "to stderr\n");
        common_logger_flush(common_logger_instance());
        // a process started from here does not inherit the private stream
        const int fd = ::fileno(channel.out);
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ::_exit(4);
        }
    });
    c.close_input();
    const std::string out = read_all(c.out);
    const std::string err = read_all(c.err);
    EXPECT_EQ(c.wait_status(), 0);
    EXPECT_EQ(out, PREFIX + "{\"state\":\"ready\",\"payload\":{\"port\":8080}}\n");
    EXPECT_NE(err.find("printed\n"), std::string::npos);
    EXPECT_NE(err.find("to stderr\n"), std::string::npos);
}

// The exit command anywhere on a line of more than 23 characters shuts down in order; other lines
// are ignored; the end of input ends the process with status 1.
TEST(ChildChannel, StdinMonitorTable) {
    const struct {
        const char * name;
        std::vector<std::string> lines;
        int status;   // 7: the shutdown callback ran with 0; 1: end of input
    } cases[] = {
        {"the command", {"cmd_router_to_child:exit\n"}, 7},
        {"the command after a prefix", {"hello cmd_router_to_child:exit\n"}, 7},
        {"other lines first", {"noise\n", "\n", "cmd_router_to_child:exit\n"}, 7},
        {"a shorter line never", {"cmd_router_to_child:exi\n", "router_to_child:exit\n"}, 1},
        {"nothing at all", {}, 1},
    };
    for (const auto & t : cases) {
        SCOPED_TRACE(t.name);
        forked c([] {
            std::thread monitor = start_stdin_monitor([](int code) {
                common_logger_flush(common_logger_instance());
                ::_exit(code == 0 ? 7 : 8);
            });
            monitor.join();
            ::_exit(9);   // the monitor returns only after calling the callback
        });
        for (const std::string & l : t.lines) {
            c.send(l);
        }
        c.close_input();
        EXPECT_EQ(c.wait_status(), t.status);
        const std::string err = read_all(c.err);
        EXPECT_NE(err.find("child server monitoring thread started, waiting for EOF on stdin..."), std::string::npos);
        EXPECT_NE(err.find(t.status == 7 ? "exit command received, exiting..."
                                         : "EOF on stdin detected, forcing shutdown..."),
                  std::string::npos)
            << err;
    }
}

}   // namespace
