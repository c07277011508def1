// One gauge of a server's GET /metrics read over 127.0.0.1, and a wait for it to reach a value.
#pragma once

#include "poll-until.h"
#include "server-test-client.h"

#include <string>

namespace tarn_test {

// The value of "tarnkit:<name>"; -1 when the answer is not 200 or does not carry it.
inline double metric_value(int port, const std::string & name) {
    const test_client::reply r = test_client::request(port, "GET", "/metrics");
    const std::string key = "\ntarnkit:" + name + " ";
    const size_t at = r.body.find(key);
    return r.status == 200 && at != std::string::npos ? std::stod(r.body.substr(at + key.size())) : -1.0;
}

inline bool metric_becomes(int port, const std::string & name, double value, int ms) {
    return poll_until([&] { return metric_value(port, name) == value; }, ms);
}

}   // namespace tarn_test
