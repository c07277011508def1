#pragma once
// The server program as a child process of a test: its three standard streams as pipes, the
// output gathered while waiting for a line or its exit, its port read from the "listening on"
// line, killed when the object goes. Header-only (POSIX).
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarn_test {

struct server_process {
    pid_t pid = -1;
    int in = -1;    // its standard input
    int out = -1;   // its standard output
    int err = -1;   // its standard error
    std::string out_text;
    std::string err_text;

    server_process(const std::string & program, const std::vector<std::string> & args, bool router_child) {
        int pin[2], pout[2], perr[2];
        EXPECT_EQ(::pipe(pin), 0);
        EXPECT_EQ(::pipe(pout), 0);
        EXPECT_EQ(::pipe(perr), 0);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pin[0], 0);
            ::dup2(pout[1], 1);
            ::dup2(perr[1], 2);
            for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) {
                ::close(fd);
            }
            if (router_child) {
                ::setenv("TARN_SERVER_ROUTER_PORT", "1", 1);
            }
            std::vector<char *> argv = {const_cast<char *>(program.c_str())};
            for (auto & a : args) {
                argv.push_back(const_cast<char *>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pin[0]);
        ::close(pout[1]);
        ::close(perr[1]);
        in = pin[1];
        out = pout[0];
        err = perr[0];
    }

    ~server_process() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(in);
        ::close(out);
        ::close(err);
    }

    // Reads output until `pattern` appears in standard error (true) or the time runs out.
    bool wait_for(const std::string & pattern, int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (err_text.find(pattern) == std::string::npos) {
            const int left =
                (int) std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || !pump(left)) {
                return err_text.find(pattern) != std::string::npos;
            }
        }
        return true;
    }

    bool pump(int ms) {
        pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
        if (::poll(p, 2, std::min(ms, 100)) < 0) {
            return false;
        }
        char buf[4096];
        bool open = false;
        for (int i = 0; i < 2; i++) {
            if (p[i].revents & (POLLIN | POLLHUP)) {
                const ssize_t n = ::read(p[i].fd, buf, sizeof(buf));
                if (n > 0) {
                    (i == 0 ? out_text : err_text).append(buf, (size_t) n);
                    open = true;
                }
            } else {
                open = true;
            }
        }
        return open;
    }

    // Exit code, or -1 when it did not end within `ms`.
    int wait_exit(int ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                while (pump(10)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            }
            pump(20);
        }
        return -1;
    }

    int port() const {
        std::smatch m;
        static const std::regex re("listening on http://127\\.0\\.0\\.1:([0-9]+)");
        return std::regex_search(err_text, m, re) ? std::stoi(m[1]) : -1;
    }
};

}   // namespace tarn_test
