// Fitting the compute team to the cores other processes leave free. A team member that shares a
// core with a busy process loses whole scheduler slices, and the barrier after every node makes
// the whole team wait for it: a 16-thread decode on 16 cores next to two busy processes measured
// over 100x slower than with 14 threads. Waking sleeping threads costs too much on a virtual
// machine (a few hundred microseconds each) for sleeping at barriers to be the cure, so the team is
// made to fit instead: results are the same for every team size.
#include "nabla-cpu-impl.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

int nabla_cpu_fit_team(int n_req, int n_cpus, double others_busy) {
    if (n_req <= 1 || n_cpus <= 0 || !(others_busy > 0.0)) {
        return n_req;
    }
    // A quarter core of noise (kernel threads, short-lived tools) does not take a core away.
    const int taken = (int) std::floor(std::min(others_busy, (double) n_cpus) + 0.25);
    const int free_cores = std::max(1, n_cpus - taken);
    return std::min(n_req, free_cores);
}

namespace {

struct cpu_times {
    unsigned long long busy = 0;   // every state but idle, iowait and steal
    unsigned long long total = 0;
};

// The machine-wide line of /proc/stat: user nice system idle iowait irq softirq steal guest
// guest_nice; guest time is already part of user and nice.
bool read_cpu_times(cpu_times & out) {
    FILE * f = fopen("/proc/stat", "re");
    if (f == nullptr) {
        return false;
    }
    unsigned long long v[8] = {};
    const int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                         &v[6], &v[7]);
    fclose(f);
    if (n < 4) {
        return false;
    }
    out.total = 0;
    for (int i = 0; i < n; ++i) {
        out.total += v[i];
    }
    // Steal (a hypervisor running something else on a virtual CPU) is left out: it hits any
    // virtual CPU alike, so a smaller team does not avoid it, it only computes with fewer threads.
    out.busy = out.total - v[3] - (n > 4 ? v[4] : 0) - (n > 7 ? v[7] : 0);
    return true;
}

int64_t now_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t self_cpu_ns() {
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Samples at most every 20 ms (the kernel's counters move in 10 ms ticks); between samples every
// caller reads the last estimate. A rise is taken at once (a preempted team member is costly), a
// fall is smoothed so one quiet window does not grow the team back into busy cores.
class others_load {
public:
    double get() {
        const int64_t t = now_ns();
        if (t - last_ns_.load(std::memory_order_relaxed) >= k_period_ns && m_.try_lock()) {
            sample(t);
            m_.unlock();
        }
        return estimate_.load(std::memory_order_relaxed);
    }

private:
    static constexpr int64_t k_period_ns = 20 * 1000 * 1000;

    void sample(int64_t t) {
        cpu_times ct;
        if (!read_cpu_times(ct)) {
            last_ns_.store(t, std::memory_order_relaxed);
            return;
        }
        const int64_t self = self_cpu_ns();
        const int64_t t0 = last_ns_.load(std::memory_order_relaxed);
        if (have_ && ct.total > prev_.total && t > t0) {
            const long n_cpus = sysconf(_SC_NPROCESSORS_ONLN);
            const double busy = (double) n_cpus * (double) (ct.busy - prev_.busy) / (double) (ct.total - prev_.total);
            const double ours = (double) (self - prev_self_) / (double) (t - t0);
            const double others = std::max(0.0, busy - ours);
            const double old = estimate_.load(std::memory_order_relaxed);
            estimate_.store(!have_estimate_ || others >= old ? others : 0.5 * old + 0.5 * others,
                            std::memory_order_relaxed);
            have_estimate_ = true;
        }
        prev_ = ct;
        prev_self_ = self;
        have_ = true;
        last_ns_.store(t, std::memory_order_relaxed);
    }

    std::mutex m_;
    std::atomic<int64_t> last_ns_{0};
    std::atomic<double> estimate_{0.0};
    cpu_times prev_;
    int64_t prev_self_ = 0;
    bool have_ = false;
    bool have_estimate_ = false;
};

}   // namespace

double nabla_cpu_others_busy_cores(void) {
    static others_load load;
    return load.get();
}

int nabla_cpu_team_size(int n_req) {
    if (n_req <= 1) {
        return n_req;
    }
    // Read on every computation, like the barrier switch, so one process can compare both ways.
    const char * env = getenv("NABLA_CPU_FIT_TEAM");
    if (env != nullptr && atoi(env) == 0) {
        return n_req;
    }
    static const int n_cpus = (int) sysconf(_SC_NPROCESSORS_ONLN);
    return nabla_cpu_fit_team(n_req, n_cpus, nabla_cpu_others_busy_cores());
}
