#pragma once
// The client side of tests that run the server program as a child process: a request whose
// failure to connect or to get an answer reads as status 0, and waiting until /health answers 200
// (the request gate answers 503 while the model loads). Header-only.
#include "server-process.h"
#include "server-test-client.h"

#include <chrono>
#include <string>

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

}   // namespace tarn_test
