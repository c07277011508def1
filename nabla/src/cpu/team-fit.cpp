// Fitting the compute team to the cores other processes leave free. A team member that shares a
// core with a busy process loses whole scheduler slices, and the barrier after every node makes
// the whole team wait for it: a 16-thread decode on 16 cores next to two busy processes measured
// over 100x slower than with 14 threads. Waking sleeping threads costs too much on a virtual
// machine (a few hundred microseconds each) for sleeping at barriers to be the cure, so the team is
// made to fit instead: results are the same for every team size.
#include "team-fit.h"

#include "cpu/vec/nabla-cpu-impl.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

int nabla_cpu_fit_team(int n_req, int n_cpus, double others_busy) {
    if (n_req <= 1 || n_cpus <= 0 || !(others_busy > 0.0)) {
        return n_req;
    }
    // A quarter core of noise (kernel threads, short-lived tools) does not take a core away.
    const int taken = (int) std::floor(std::min(others_busy, (double) n_cpus) + 0.25);
    const int free_cores = std::max(1, n_cpus - taken);
    return std::min(n_req, free_cores);
}

void nabla_cpu_team_margin_update(struct nabla_cpu_team_margin * m, int64_t now_ns, int64_t long_waits,
                                  double others_busy) {
    // Nobody else holds a core: long waits are the hypervisor's, and whatever crowded the team
    // has gone.
    if (!(others_busy >= NABLA_CPU_TEAM_MARGIN_MIN_OTHERS)) {
        if (m->margin != 0) {
            m->margin = 0;
            m->others_at_change = others_busy;
            m->changed_ns = now_ns;
        }
        return;
    }
    // Three long waits in one sample period are no hypervisor hiccup: some member keeps losing its
    // core although the others' load seemed to leave room for it. A core per three, as a crowded
    // computation can last a second before the next sample.
    if (long_waits >= 3) {
        m->margin = (int) std::min<int64_t>(m->margin + long_waits / 3, NABLA_CPU_TEAM_MAX_MARGIN);
        m->others_at_change = others_busy;
        m->changed_ns = now_ns;
        return;
    }
    if (m->margin == 0) {
        return;
    }
    // Given back whole when the others' load has fallen by most of a core since the margin last
    // changed (what crowded the team has gone), one core at a time after a long quiet time
    // (probing costs a slow computation or two if the crowding is still there).
    if (others_busy <= m->others_at_change - 0.75) {
        m->margin = 0;
    } else if (now_ns - m->changed_ns >= NABLA_CPU_TEAM_MARGIN_HOLD_NS) {
        m->margin -= 1;
    } else {
        return;
    }
    m->others_at_change = others_busy;
    m->changed_ns = now_ns;
}

// The fields after a line's name: user nice system idle iowait irq softirq steal guest guest_nice;
// guest time is already part of user and nice. Read by hand rather than by sscanf, which took
// most of a sample's own time; a line ends at its newline, so the fields can be read in place in
// the whole text.
static bool parse_time_fields(const char * fields, struct nabla_cpu_times * out) {
    uint64_t v[8] = {};
    int n = 0;
    const char * p = fields;
    while (n < 8) {
        while (*p == ' ' || *p == '\t') {
            ++p;
        }
        if (*p < '0' || *p > '9') {
            break;
        }
        uint64_t x = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            x = x * 10 + (uint64_t) (*p - '0');
        }
        v[n++] = x;
    }
    if (n < 4) {
        return false;
    }
    uint64_t total = 0;
    for (int i = 0; i < n; ++i) {
        total += v[i];
    }
    out->total = total;
    out->busy = total - v[3] - v[4] - v[7];
    out->steal = v[7];
    return true;
}

bool nabla_cpu_parse_times(const char * line, struct nabla_cpu_times * out) {
    if (strncmp(line, "cpu ", 4) != 0) {   // the per-CPU lines are "cpuN ..."
        return false;
    }
    return parse_time_fields(line + 4, out);
}

bool nabla_cpu_parse_one_cpu_times(const char * line, struct nabla_cpu_times * out) {
    if (strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') {
        return false;
    }
    const char * p = line + 3;
    while (*p >= '0' && *p <= '9') {
        ++p;
    }
    return *p == ' ' && parse_time_fields(p, out);
}

double nabla_cpu_others_counted(double others, double spread) {
    const double margin = NABLA_CPU_SPREAD_Z * spread;
    if (others < 0.0 || others - margin >= NABLA_CPU_TEAM_MARGIN_MIN_OTHERS) {
        return others;
    }
    return std::max(0.0, others - margin);
}

double nabla_cpu_sampling_spread(const struct nabla_cpu_times * a, const struct nabla_cpu_times * b, int n) {
    double var = 0.0, ticks = 0.0;
    for (int i = 0; i < n; ++i) {
        if (b[i].total <= a[i].total || b[i].busy < a[i].busy) {
            continue;
        }
        const double t = (double) (b[i].total - a[i].total);
        const double p = std::min(1.0, (double) (b[i].busy - a[i].busy) / t);
        var += t * p * (1.0 - p);
        ticks += t;
    }
    // busy cores = n * busy ticks / all ticks
    return ticks > 0.0 ? (double) n * std::sqrt(var) / ticks : 0.0;
}

double nabla_cpu_own_time_spread(const struct nabla_cpu_times & a, const struct nabla_cpu_times & b, int64_t own_cpu_ns,
                                 int64_t wall_ns, double n_cpus) {
    if (b.total <= a.total || wall_ns <= 0 || !(n_cpus > 0.0)) {
        return 0.0;
    }
    const double ticks = (double) (b.total - a.total);
    const double p = std::min(1.0, std::max(0.0, (double) own_cpu_ns / (double) wall_ns / n_cpus));
    return n_cpus * std::sqrt(ticks * p * (1.0 - p)) / ticks;
}

double nabla_cpu_others_between(const struct nabla_cpu_times & a, const struct nabla_cpu_times & b, int64_t own_cpu_ns,
                                int64_t wall_ns, double n_cpus) {
    if (b.total <= a.total || b.busy < a.busy || wall_ns <= 0) {
        return -1.0;
    }
    // Busy ticks over all ticks is the busy share of every CPU, steal or not; our own CPU time
    // leaves out steal where the kernel accounts it, so at worst our share reads larger than the
    // machine's and the difference is clamped.
    const double busy = n_cpus * (double) (b.busy - a.busy) / (double) (b.total - a.total);
    const double ours = (double) own_cpu_ns / (double) wall_ns;
    return std::max(0.0, busy - ours);
}

// The machine-wide line of /proc/stat's text and the per-CPU lines after it, read in place.
static bool parse_stat_text(const std::string & text, nabla_cpu_times & out, std::vector<nabla_cpu_times> & per_cpu) {
    per_cpu.clear();
    const char * line = text.c_str();
    const char * const end = line + text.size();
    if (!nabla_cpu_parse_times(line, &out)) {
        return false;
    }
    nabla_cpu_times one;
    for (;;) {
        line = static_cast<const char *>(memchr(line, '\n', (size_t) (end - line)));
        if (line == nullptr || ++line >= end || !nabla_cpu_parse_one_cpu_times(line, &one)) {
            break;
        }
        per_cpu.push_back(one);
    }
    return true;
}

namespace {

// The CPU lines of /proc/stat (they come first): read with plain reads into storage kept between
// samples, stopping at the first chunk that holds the start of another line.
bool read_proc_stat(std::string & text) {
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    constexpr size_t k_chunk = 4096;
    text.clear();
    for (;;) {
        const size_t at = text.size();
        text.resize(at + k_chunk);
        const ssize_t n = read(fd, &text[at], k_chunk);
        text.resize(at + (size_t) std::max<ssize_t>(n, 0));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        bool past_cpu_lines = false;
        const char * const end = text.data() + text.size();
        for (const char * p = text.data() + (at > 0 ? at - 1 : 0); !past_cpu_lines; ++p) {
            p = static_cast<const char *>(memchr(p, '\n', (size_t) (end - p)));
            if (p == nullptr || p + 1 >= end) {
                break;
            }
            past_cpu_lines = p[1] != 'c';
        }
        if (past_cpu_lines) {
            break;
        }
    }
    close(fd);
    return !text.empty();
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

}   // namespace

nabla_cpu_load_probe nabla_cpu_system_load_probe(void) {
    nabla_cpu_load_probe p;
    p.read_stat = read_proc_stat;
    p.now_ns = now_ns;
    p.self_cpu_ns = self_cpu_ns;
    p.long_waits = nabla_cpu_long_barrier_waits;
    p.n_cpus = (int) sysconf(_SC_NPROCESSORS_ONLN);
    return p;
}

nabla_cpu_load_sampler::nabla_cpu_load_sampler(nabla_cpu_load_probe probe) : probe_(std::move(probe)) {}

double nabla_cpu_load_sampler::get() {
    const int64_t t = probe_.now_ns();
    const int64_t since = t - last_ns_.load(std::memory_order_relaxed);
    bool due = since >= k_period_ns;
    if (due && since < k_window_ns && quiet_.load(std::memory_order_relaxed) >= k_quiet_readings) {
        due = probe_.long_waits() != prev_long_waits_.load(std::memory_order_relaxed);
    }
    if (due && m_.try_lock()) {
        sample(t);
        m_.unlock();
    }
    return estimate_.load(std::memory_order_relaxed);
}

int nabla_cpu_load_sampler::team_size(int n_req) {
    if (n_req <= 1) {
        return n_req;
    }
    const double others = get();
    return nabla_cpu_fit_team(n_req, probe_.n_cpus, others + (double) margin());
}

nabla_cpu_load_sampler::others_reading nabla_cpu_load_sampler::others_between(const snapshot & a, const snapshot & b,
                                                                              double n_cpus, bool short_reading) {
    const double others = nabla_cpu_others_between(a.ct, b.ct, b.self - a.self, b.t - a.t, n_cpus);
    const int n = (int) std::min(a.per_cpu.size(), b.per_cpu.size());
    double spread = nabla_cpu_sampling_spread(a.per_cpu.data(), b.per_cpu.data(), n);
    if (short_reading) {
        spread = std::max(spread, nabla_cpu_own_time_spread(a.ct, b.ct, b.self - a.self, b.t - a.t, n_cpus));
    }
    return {nabla_cpu_others_counted(others, spread), spread};
}

void nabla_cpu_load_sampler::sample(int64_t t) {
    snapshot & cur = cur_;
    cur.t = t;
    if (!probe_.read_stat(text_) || !parse_stat_text(text_, cur.ct, cur.per_cpu)) {
        last_ns_.store(t, std::memory_order_relaxed);
        return;
    }
    cur.self = probe_.self_cpu_ns();
    if (n_ > 0) {
        const double n_cpus = (double) probe_.n_cpus;
        const snapshot & prev = ring_[(head_ + k_ring - 1) % k_ring];
        // the newest snapshot at least a window old, else the oldest kept
        const snapshot * from = &ring_[(head_ + k_ring - n_) % k_ring];
        for (int k = 1; k <= n_; ++k) {
            const snapshot & s = ring_[(head_ + k_ring - k) % k_ring];
            if (t - s.t >= k_window_ns) {
                from = &s;
                break;
            }
        }
        const double longer = others_between(*from, cur, n_cpus, cur.t - from->t < k_window_ns).cores;
        const others_reading recent = others_between(prev, cur, n_cpus, true);
        if (longer >= 0.0) {
            // a jump is held until the window has filled with the new load
            if (recent.cores - NABLA_CPU_SPREAD_Z * recent.spread >= longer + 1.0) {
                jump_ = t < jump_until_ ? std::max(jump_, recent.cores) : recent.cores;
                jump_until_ = t + k_window_ns;
            }
            estimate_.store(t < jump_until_ ? std::max(longer, jump_) : longer, std::memory_order_relaxed);
        }
    }
    const int64_t long_waits = probe_.long_waits();
    const int64_t prev_long_waits = prev_long_waits_.load(std::memory_order_relaxed);
    if (n_ > 0) {
        nabla_cpu_team_margin_update(&margin_, t, long_waits - prev_long_waits,
                                     estimate_.load(std::memory_order_relaxed));
        margin_out_.store(margin_.margin, std::memory_order_relaxed);
        // nobody else, as the team fit counts a core (nabla_cpu_fit_team), nothing held
        const bool quiet = estimate_.load(std::memory_order_relaxed) < 0.25 && margin_.margin == 0 &&
                           t >= jump_until_ && long_waits == prev_long_waits;
        quiet_.store(quiet ? std::min(quiet_.load(std::memory_order_relaxed) + 1, k_quiet_readings) : 0,
                     std::memory_order_relaxed);
    }
    prev_long_waits_.store(long_waits, std::memory_order_relaxed);
    ring_[head_] = cur;
    head_ = (head_ + 1) % k_ring;
    n_ = std::min(n_ + 1, k_ring);
    last_ns_.store(t, std::memory_order_relaxed);
}

static nabla_cpu_load_sampler & nabla_cpu_others_load(void) {
    static nabla_cpu_load_sampler load(nabla_cpu_system_load_probe());
    return load;
}

double nabla_cpu_others_busy_cores(void) { return nabla_cpu_others_load().get(); }

// Read by benchmarks that compare the teams two callers of the same graph got.
static std::atomic<int64_t> g_team_sizings{0};
static std::atomic<int64_t> g_team_threads{0};

void nabla_cpu_team_totals(int64_t * n_sizings, int64_t * n_threads) {
    *n_sizings = g_team_sizings.load(std::memory_order_relaxed);
    *n_threads = g_team_threads.load(std::memory_order_relaxed);
}

// Read on every computation, like the barrier switch, so one process can compare both ways.
static bool nabla_cpu_fitting_off() {
    const char * env = getenv("NABLA_CPU_FIT_TEAM");
    return env != nullptr && atoi(env) == 0;
}

static int nabla_cpu_team_size_for(int n_req) {
    if (n_req <= 1 || nabla_cpu_fitting_off()) {
        return n_req;
    }
    return nabla_cpu_others_load().team_size(n_req);
}

static int nabla_cpu_count_team(int n) {
    g_team_sizings.fetch_add(1, std::memory_order_relaxed);
    g_team_threads.fetch_add(n, std::memory_order_relaxed);
    return n;
}

int nabla_cpu_team_size(int n_req) { return nabla_cpu_count_team(nabla_cpu_team_size_for(n_req)); }

int nabla_cpu_fit_team_to_work(int n_req, double work_ns, int n_phases) {
    if (n_req <= 1) {
        return n_req;
    }
    const double saved = work_ns * (1.0 - 1.0 / (double) n_req);
    return saved > (double) n_phases * NABLA_CPU_PHASE_MEET_NS ? n_req : 1;
}

int nabla_cpu_graph_team_size(int n_req, double work_ns, int n_phases) {
    if (n_req <= 1 || nabla_cpu_fitting_off()) {
        return nabla_cpu_count_team(n_req);
    }
    const int n = nabla_cpu_others_load().team_size(n_req);
    return nabla_cpu_count_team(nabla_cpu_fit_team_to_work(n, work_ns, n_phases));
}
