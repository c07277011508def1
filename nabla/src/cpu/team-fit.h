// The sampler of other processes' load that sizes the compute team (nabla_cpu_team_size). The
// process-wide sampler reads the system through nabla_cpu_system_load_probe; a test gives its own
// probe (a made-up /proc/stat, clocks and barrier waits) to drive the whole decision.
#pragma once

#include "cpu/vec/nabla-cpu-impl.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// What the sampler reads.
struct nabla_cpu_load_probe {
    // The CPU lines of /proc/stat: the machine-wide "cpu " line first, then "cpuN" lines.
    bool (*read_stat)(std::string & text) = nullptr;
    int64_t (*now_ns)() = nullptr;        // a monotonic clock
    int64_t (*self_cpu_ns)() = nullptr;   // this process's CPU time
    int64_t (*long_waits)() = nullptr;    // long barrier waits so far (nabla_cpu_long_barrier_waits)
    int n_cpus = 1;                       // CPUs online
};

// The system's /proc/stat, clocks and barrier counter.
nabla_cpu_load_probe nabla_cpu_system_load_probe(void);

// Samples at most every 20 ms. The kernel reports busy time in 10 ms units, so one 20 ms sample of
// a 16-core machine is off by up to half a core: the estimate is taken over the last 100 ms or more
// instead, and one short sample only counts when it shows a whole core more than that (a process
// that just started is seen at once, and held until the window has caught up). Either only counts
// when it stands out of its tick-sampling spread: this process's own team resting now and then
// (between computations, at barriers) reads on an idle machine as a core or two of others' load,
// which would cost the team its cores, while other processes that really hold cores keep them
// busy all the time and read nearly exactly. A reading shorter than the window (the short sample,
// and the first 100 ms) has a spread at least the one our own time alone could have
// (nabla_cpu_own_time_spread): two ticks a CPU often read a team busy 90% of the time as busy all
// of it. Steal is no one's busy time (nabla_cpu_times), and
// long barrier waits only add a margin while others are seen holding a core
// (nabla_cpu_team_margin_update). Between samples every caller reads the last estimate.
//
// A reading costs the caller's thread 60-120 us in a decode (the kernel builds /proc/stat from
// per-CPU counters the weights streamed out of the caches), the largest cost a step pays outside
// its graph when taken every 20 ms. So after k_quiet_readings readings in a row that saw nobody
// else and no long barrier wait, readings come every window (100 ms) instead, until one sees
// someone or a long wait: a member losing its core to a process that starts makes those within
// milliseconds, and the next call then reads at once.
class nabla_cpu_load_sampler {
public:
    explicit nabla_cpu_load_sampler(nabla_cpu_load_probe probe);

    // Others' busy cores as counted (nabla_cpu_others_counted), sampling first when due.
    double get();
    // Cores left free beyond the estimate, as of the last sample.
    int margin() const { return margin_out_.load(std::memory_order_relaxed); }
    // The team for n_req threads asked for: nabla_cpu_fit_team over the estimate plus the margin.
    int team_size(int n_req);

private:
    static constexpr int64_t k_period_ns = 20 * 1000 * 1000;
    static constexpr int64_t k_window_ns = 100 * 1000 * 1000;
    static constexpr int k_ring = 8;             // enough 20 ms samples to span the window
    static constexpr int k_quiet_readings = 5;   // a window of 20 ms readings

    struct snapshot {
        int64_t t = 0;
        int64_t self = 0;
        nabla_cpu_times ct;
        std::vector<nabla_cpu_times> per_cpu;
    };

    struct others_reading {
        double cores;    // negative when the readings say nothing
        double spread;   // of the sampling
    };

    // short_reading: fewer ticks a CPU than a window holds, whose per-CPU spread is floored by
    // nabla_cpu_own_time_spread
    static others_reading others_between(const snapshot & a, const snapshot & b, double n_cpus, bool short_reading);
    void sample(int64_t t);

    nabla_cpu_load_probe probe_;
    std::mutex m_;
    std::atomic<int64_t> last_ns_{INT64_MIN / 2};
    std::atomic<double> estimate_{0.0};
    std::atomic<int> margin_out_{0};
    nabla_cpu_team_margin margin_;
    // the long waits the last reading saw, and the quiet readings in a row (see the class
    // comment); written under the lock, read by get() outside it as well
    std::atomic<int64_t> prev_long_waits_{0};
    std::atomic<int> quiet_{0};
    double jump_ = 0.0;   // others' cores of the last short sample that jumped
    int64_t jump_until_ = 0;
    snapshot ring_[k_ring];
    snapshot cur_;   // the reading being taken (its per-CPU storage kept)
    std::string text_;
    int head_ = 0;   // next slot to write
    int n_ = 0;      // snapshots kept
};
