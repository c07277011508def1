#pragma once
// Waiting in tests for a condition that another thread makes true.
#include <chrono>
#include <functional>
#include <thread>

namespace tarn_test {

// True once cond holds (checked every millisecond); false when ms pass first. The default waits for
// something that must come, with room for a loaded machine under a sanitizer: a fault that never
// brings it still fails, and a passing wait ends as soon as it comes.
inline bool poll_until(const std::function<bool()> & cond, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= end) {
            return cond();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}   // namespace tarn_test
