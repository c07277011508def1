// A program with one data race on purpose: a served-requests counter that the slot loop and an
// HTTP thread both bump without a lock or an atomic, as a forgotten guard would leave it. Built
// only in the ThreadSanitizer build, where the race must be reported (test-tsan-live).
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

long n_served = 0;   // the unguarded counter
std::atomic<int> started{0};

void bump(int n) {
    // both threads run their loops at the same time, so the accesses overlap in any schedule;
    // the relaxed start flag orders nothing for the race detector
    started.fetch_add(1, std::memory_order_relaxed);
    while (started.load(std::memory_order_relaxed) < 2) {
    }
    for (int i = 0; i < n; ++i) {
        n_served = n_served + 1;
    }
}

}   // namespace

int main() {
    std::thread slot_loop(bump, 10000);
    bump(10000);   // the HTTP thread
    slot_loop.join();
    std::printf("served %ld\n", n_served);
    return 0;
}
