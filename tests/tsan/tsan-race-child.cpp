// A program with one data race on purpose: a served-requests counter that the slot loop and an
// HTTP thread both bump without a lock or an atomic, as a forgotten guard would leave it. Built
// only in the ThreadSanitizer build, where the race must be reported (test-tsan-live).
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

long n_served = 0;   // the unguarded counter
std::atomic<int> slot_loop_bumped{0};

__attribute__((noinline)) void bump() { n_served = n_served + 1; }

}   // namespace

int main() {
    // The two bumps follow each other in time but nothing orders them: a relaxed flag is no
    // synchronisation for the race detector. Accesses at the very same instant could slip past
    // its shadow cells; these never do, so the report comes every run.
    std::thread slot_loop([] {
        bump();
        slot_loop_bumped.store(1, std::memory_order_relaxed);
    });
    while (slot_loop_bumped.load(std::memory_order_relaxed) == 0) {
    }
    bump();   // the HTTP thread
    slot_loop.join();
    std::printf("served %ld\n", n_served);
    return 0;
}
