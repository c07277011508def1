#pragma once
// The client side of tests that run the server program as a child process: a request whose
// failure to connect or to get an answer reads as status 0, waiting until /health answers 200
// (the request gate answers 503 while the model loads), and a program served for a test and
// stopped after it. Header-only.
#include "server-process.h"
#include "server-test-client.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

namespace tarn_test {

// One JSON request; status 0, with the reason as body, when no answer comes.
inline test_client::reply ask_program(int port, const std::string & method, const std::string & target,
                                      const std::string & body = "") {
    try {
        return test_client::request(port, method, target, body, {{"Content-Type", "application/json"}});
    } catch (const std::exception & e) {
        test_client::reply r;
        r.body = e.what();
        return r;
    }
}

// Polls /health until it answers 200, reading the program's output meanwhile.
inline bool wait_healthy(server_process & p, int port, int ms = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ask_program(port, "GET", "/health").status == 200) {
            return true;
        }
        p.pump(50);
    }
    return false;
}

// The program started with args: start() waits until it listens and /health answers 200, and the
// port is known from then on; when the object goes, SIGINT stops the program and a clean exit is
// expected.
struct served_program {
    served_program(const std::string & program, const std::vector<std::string> & args) : p(program, args, false) {}
    served_program(const served_program &) = delete;
    served_program & operator=(const served_program &) = delete;
    ~served_program() {
        if (p.pid > 0) {
            ::kill(p.pid, SIGINT);
            EXPECT_EQ(p.wait_exit(20000), 0) << p.err_text;
        }
    }

    bool start() {
        if (!p.wait_for("listening on", 20000)) {
            return false;
        }
        port = p.port();
        return wait_healthy(p, port);
    }

    test_client::reply post(const std::string & target, const std::string & body) {
        return ask_program(port, "POST", target, body);
    }

    server_process p;
    int port = 0;
};

}   // namespace tarn_test
