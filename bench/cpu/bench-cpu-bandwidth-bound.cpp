// How close the CPU backend comes to its limits, every figure a ratio to a limit measured in the
// same run, repetition by repetition (limit, case, limit, case, ...), on 16 threads asked for:
//  - matvec/<type>: one f32 column against 4096 x 11008 weights of the type, cycled over about
//    1.1 GB of distinct copies so nothing stays in cache, each product a one-node graph computed
//    by the CPU backend as a model's decode runs it (weights of the types the CPU_REPACK buffer
//    serves are held there, as the model loader does by default). The limit is the streaming
//    read of the same bytes with the same access pattern: AVX2 loads, one parallel region of the
//    same OpenMP team per matrix (as many threads as the backend would take at that moment),
//    each thread a contiguous share of the matrix's rows.
//    ratio = read time / product time of one pass over the copies.
//  - matvec_vs_f16/<type>: the same products of the type against f16's on the same shape and about
//    the same byte volume (each side cycled over its own 1.1 GB of copies), in turn: f16 pass,
//    type pass, f16 pass, ... ratio = the type's weight GB/s over f16's in the same round.
//  - decode/<type>: one-token decode steps of the generated 1B-shaped "tarn" model (every weight
//    of the type, loaded as a user loads it). The limit is bytes read per token (every weight but
//    the token embedding; the few cached keys and values of the short context are left out) over
//    the streaming-read rate of 1.1 GB of 4096 x 11008 f16-sized matrices, read as above.
//    ratio = tokens/s over that bound.
//  - matvec_cols/<type>/cols:<n>: the same products with n f32 columns against one column, in
//    turn (1 column pass, n columns pass, ...). ratio = one-column time / n-column time; GFLOP/s the
//    n-column product's arithmetic rate.
//  - few_cols/<type>_<layout>/cols:<n>: the product of n f32 columns against the same product
//    column by column (n one-column products), in turn, on the same copies, held in CPU_REPACK
//    (repacked) or the plain CPU buffer (plain). ratio = column-by-column time / n-column time;
//    GB/s the weight bytes, read once, over the n-column time.
//  - batch_decode/<type>/seqs:<n>: decode steps of n sequences (a token each, every one an output)
//    of the 1B-shaped model against steps of one sequence, in turn, each side on a context of its
//    own. ratio = n-sequence tokens/s over one-sequence tokens/s; GFLOP/s: twice the weight
//    multiply-adds of a step's tokens over its time (the step's arithmetic rate), beside it.
//  - gemm/<type>: 4096 x 4096 weights by 512 f32 columns, GFLOP/s (2 * 4096 * 4096 * 512 per
//    product). The peer is OpenBLAS's cblas_sgemm on the same shapes in f32, loaded at run time
//    from libopenblas.so.0 (the row says so and is skipped when it is missing); both compute in
//    turn with a pause between, so the other's spinning threads are asleep. ratio = ours / peer.
//    The peer keeps its 16 threads on a busy machine while our team shrinks to the free cores:
//    there, compare with NABLA_CPU_FIT_TEAM=0.
//  - decode_profile/<type>: the same decode steps with small nodes grouped (the node loop's way)
//    against a phase for every node, in turn. ratio = grouped tokens/s over ungrouped; per side
//    (node_: ungrouped) the phases a step and the shares of a step's time spent in phases of
//    products (with the small nodes a product phase computes as its tail), of attention, of small
//    nodes, and outside the graph's phases.
//  - decode_ops/<type>: the same decode steps, each phase's time given to the op kind of its nodes,
//    for a phase a node and for the node loop's phases, in turn; a table of time, share of the step
//    and phases a step per kind is printed after the row. ratio = the node loop's tokens/s over a
//    phase a node's; beside it the share of a step outside the phases of products and the step's
//    time (node_: a phase a node).
//  - batch_decode_ops/<type>/seqs:<n>: where a step of n sequences spends its time over a step of
//    one, op kind by op kind (the node loop's phases, kinds as in decode_ops), one sequence and n
//    in turn; a table per side is printed after the row. ratio = as batch_decode's.
//  - decode_loaded/<type>: the same decode steps with two busy processes beside them (forked for
//    each repetition, given 200 ms to be seen) against the same steps without, in turn.
//    ratio = loaded tokens/s over idle tokens/s.
// Counters: ratio (median of the repetitions), ratio_lo / ratio_hi (their minimum and maximum),
// goal (the ratio the row should reach on an idle machine), the median rates of the case and of
// its limit, team_lo / team_hi: the team size the CPU backend picked for 16 threads during the
// row (less than 16 only while other processes hold cores), and load1: the machine's one-minute
// load average when the row ended, and steal%: the share of the machine's CPU time the hypervisor
// took for other guests during the row (quote both with the figures). Build and run, on a quiet machine,
// in a few minutes:
//   cmake --build build --target bench-cpu-bandwidth-bound && build/bench/bench-cpu-bandwidth-bound
// (--benchmark_filter=matvec, =decode, =batch_decode or =gemm for one part.) On a shared machine the team shrinks
// to the cores others leave free; NABLA_CPU_FIT_TEAM=0 in front keeps all 16 threads.
#include "bench-arch-decode.h"
#include "bench-busy-children.h"
#include "bench-interleave.h"
#include "bench-openblas-peer.h"
#include "bench-read-limit.h"
#include "bench-tarn-1b-model.h"
#include "cpu/gemm/repack.h"
#include "cpu/phase-warm.h"
#include "cpu/team-fit.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla-cpu.h"
#include "nabla.h"
#include "tarn.h"

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kThreads = 16;
constexpr int64_t kK = 4096;
constexpr int64_t kRows = 11008;
constexpr size_t kSpreadBytes = (size_t) 1100 * 1000 * 1000;
constexpr int kReps = 15;

using clock_type = std::chrono::steady_clock;

using bench_interleave::seconds_since;

// The share of the machine's CPU time the hypervisor gave to other guests (steal) since
// construction: a virtual machine's vCPUs stop for it without the guest seeing any load, so a row
// measured under much steal was not measured on an idle machine. 0 where /proc/stat says nothing.
class steal_share {
public:
    steal_share() : t0_(read()) {}
    double percent() const {
        const nabla_cpu_times t1 = read();
        return t1.total > t0_.total ? 100.0 * (double) (t1.steal - t0_.steal) / (double) (t1.total - t0_.total) : 0.0;
    }

private:
    // the machine-wide line, first of the CPU lines the team size reads
    static nabla_cpu_times read() {
        nabla_cpu_times t;
        std::string text;
        if (!nabla_cpu_system_load_probe().read_stat(text) ||
            !nabla_cpu_parse_times(text.substr(0, text.find('\n')).c_str(), &t)) {
            t = nabla_cpu_times();
        }
        return t;
    }
    nabla_cpu_times t0_;
};

// The team sizes the backend picked during a row, and the hypervisor's steal over it.
struct team_seen {
    int lo = 1 << 30, hi = 0;
    steal_share steal;
    int note() {
        const int n = nabla_cpu_team_size(kThreads);
        lo = std::min(lo, n);
        hi = std::max(hi, n);
        return n;
    }
};

// The ratio each row should reach on an idle machine.
double goal_of(const std::string & part, nabla_type t) {
    if (part == "matvec") {
        const bool main_format =
            t == NABLA_TYPE_Q4_0 || t == NABLA_TYPE_Q4_K || t == NABLA_TYPE_Q8_0 || t == NABLA_TYPE_F16;
        return main_format ? 0.90 : 0.80;
    }
    if (part == "matvec_vs_f16") {
        return 0.95;
    }
    if (part == "decode") {
        // the 4-bit formats read a third of f16's bytes a token, so what is not a weight product
        // weighs more in their step
        return t == NABLA_TYPE_F16 || t == NABLA_TYPE_Q8_0 ? 0.95 : 0.90;
    }
    if (part == "matvec_cols") {
        return 0.90;
    }
    if (part == "few_cols") {
        // per column: the n-column product's time within a tenth of one column's
        return 0.90;
    }
    if (part == "gemm") {
        // integer dot products do more multiply-adds per instruction than f32 fused multiply-adds
        const bool integer = t == NABLA_TYPE_Q4_0 || t == NABLA_TYPE_Q4_K || t == NABLA_TYPE_Q8_0;
        return integer ? 1.10 : 0.95;
    }
    return 0.60;   // decode_loaded
}

void report(benchmark::State & state, std::vector<double> ratios, const team_seen & team, double goal) {
    std::sort(ratios.begin(), ratios.end());
    state.counters["ratio"] = bench_arch::median_of(ratios);
    state.counters["ratio_lo"] = ratios.front();
    state.counters["ratio_hi"] = ratios.back();
    state.counters["goal"] = goal;
    state.counters["team_lo"] = team.lo;
    state.counters["team_hi"] = team.hi;
    state.counters["load1"] = atof(bench_interleave::loadavg().c_str());
    state.counters["steal%"] = team.steal.percent();
}

//
// The streaming-read limit
//

// A matrix of rows of row_bytes each.
struct region {
    const uint8_t * data;
    int64_t rows;
    size_t row_bytes;
};

// One pass over the regions: a parallel region of the team per matrix, each thread reading a
// contiguous share of its rows. Returns the seconds taken.
double stream_read(const std::vector<region> & regions, team_seen & team) {
    const int nth = team.note();
    std::vector<uint64_t> sink((size_t) nth * 8);
    const clock_type::time_point t0 = clock_type::now();
    for (const region & r : regions) {
#pragma omp parallel num_threads(nth)
        {
            const int ith = omp_get_thread_num();
            const int n = omp_get_num_threads();
            const int64_t r0 = r.rows * ith / n, r1 = r.rows * (ith + 1) / n;
            sink[(size_t) ith * 8] ^= bench_read::read_rows(r.data + (size_t) r0 * r.row_bytes, r1 - r0, r.row_bytes);
        }
    }
    const double sec = seconds_since(t0);
    benchmark::DoNotOptimize(sink.data());
    return sec;
}

size_t bytes_of(const std::vector<region> & regions) {
    size_t n = 0;
    for (const region & r : regions) {
        n += (size_t) r.rows * r.row_bytes;
    }
    return n;
}

//
// Products through the CPU backend
//

struct ctx_free {
    void operator()(nabla_context * c) const { nabla_free(c); }
};
struct backend_free {
    void operator()(nabla_backend_t b) const { nabla_backend_free(b); }
};
struct buffer_free {
    void operator()(nabla_backend_buffer_t b) const { nabla_backend_buffer_free(b); }
};
using ctx_ptr = std::unique_ptr<nabla_context, ctx_free>;
using backend_ptr = std::unique_ptr<nabla_backend, backend_free>;
using buffer_ptr = std::unique_ptr<nabla_backend_buffer, buffer_free>;

// Only errors on the terminal (repacking says what it chose for every weight).
void errors_only(nabla_log_level level, const char * text, void *) {
    if (level == NABLA_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

backend_ptr cpu_backend() {
    nabla_log_set(errors_only, nullptr);
    nabla_cpu_init();
    backend_ptr be(nabla_backend_cpu_init());
    nabla_backend_set_n_threads(be.get(), kThreads);
    return be;
}

void compute(nabla_backend_t be, nabla_cgraph * gf) {
    if (nabla_backend_graph_compute_async(be, gf) != NABLA_STATUS_SUCCESS) {
        fprintf(stderr, "a product failed\n");
        exit(1);
    }
    nabla_backend_synchronize(be);
}

// Whether the CPU_REPACK buffer holds weights of this shape and type (what the loader asks).
bool repacked(nabla_type t, int64_t k, int64_t rows) {
    nabla_tensor probe = {};
    probe.type = t;
    probe.ne[0] = k;
    probe.ne[1] = rows;
    probe.ne[2] = probe.ne[3] = 1;
    return nabla_repack_select_traits(&probe) != nullptr;
}

// `copies` weights of rows x k of type t, each multiplied by one f32 activation of `cols`
// columns in its own graph; plain: in the CPU buffer even where CPU_REPACK would take them.
struct products {
    ctx_ptr wctx, actx;
    buffer_ptr buf;
    std::vector<nabla_tensor *> weights;
    std::vector<nabla_cgraph *> graphs;
    bool in_repack = false;

    products(nabla_type t, int64_t k, int64_t rows, int64_t cols, int copies, bool plain = false) {
        wctx.reset(nabla_init({(size_t) (copies + 1) * nabla_tensor_overhead(), nullptr, true}));
        for (int c = 0; c < copies; ++c) {
            weights.push_back(nabla_new_tensor_2d(wctx.get(), t, k, rows));
        }
        in_repack = !plain && repacked(t, k, rows);
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(wctx.get(), in_repack ? nabla_repack_buffer_type()
                                                                                  : nabla_backend_cpu_buffer_type()));
        if (!buf) {
            fprintf(stderr, "cannot allocate the weights\n");
            exit(1);
        }
        const std::vector<uint8_t> bytes = bench_arch::weight_bytes(t, k * rows, 42);
        for (nabla_tensor * w : weights) {
            nabla_backend_tensor_set(w, bytes.data(), 0, bytes.size());
        }
        const size_t act = (size_t) (k + rows) * cols * sizeof(float) + 1024;
        actx.reset(
            nabla_init({(size_t) copies * (act + 2 * nabla_graph_overhead() + 4 * nabla_tensor_overhead()) + (1u << 20),
                        nullptr, false}));
        nabla_tensor * x = nabla_new_tensor_2d(actx.get(), NABLA_TYPE_F32, k, cols);
        const std::vector<float> xs = bench_arch::uniform_values((size_t) (k * cols), -1.0f, 1.0f, 7);
        memcpy(x->data, xs.data(), xs.size() * sizeof(float));
        for (nabla_tensor * w : weights) {
            nabla_cgraph * gf = nabla_new_graph(actx.get());
            nabla_graph_expand(gf, nabla_mul_mat(actx.get(), w, x));
            graphs.push_back(gf);
        }
    }

    // The matrices as stored (repacked bytes are as many as plain ones).
    std::vector<region> regions() const {
        std::vector<region> out;
        for (const nabla_tensor * w : weights) {
            out.push_back({(const uint8_t *) w->data, w->ne[1], nabla_row_size(w->type, w->ne[0])});
        }
        return out;
    }
};

void matvec(benchmark::State & state, nabla_type t) {
    const size_t per_copy = nabla_row_size(t, kK) * kRows;
    const int copies = (int) std::max<size_t>(2, kSpreadBytes / per_copy);
    backend_ptr be = cpu_backend();
    products ps(t, kK, kRows, 1, copies);
    const std::vector<region> regions = ps.regions();
    team_seen team;
    for (nabla_cgraph * gf : ps.graphs) {   // warm-up: work buffer, team, pages
        compute(be.get(), gf);
    }
    stream_read(regions, team);
    std::vector<double> ratios, rates, limits;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            const double t_read = stream_read(regions, team);
            team.note();
            const clock_type::time_point t0 = clock_type::now();
            for (nabla_cgraph * gf : ps.graphs) {
                compute(be.get(), gf);
            }
            const double t_mv = seconds_since(t0);
            ratios.push_back(t_read / t_mv);
            rates.push_back((double) bytes_of(regions) / t_mv / 1e9);
            limits.push_back((double) bytes_of(regions) / t_read / 1e9);
        }
    }
    report(state, ratios, team, goal_of("matvec", t));
    state.counters["GB/s"] = bench_arch::median_of(rates);
    state.counters["limit_GB/s"] = bench_arch::median_of(limits);
    state.SetLabel(std::string(nabla_type_name(t)) + (ps.in_repack ? " CPU_REPACK" : "") + ", " +
                   std::to_string(copies) + " copies");
}

// One pass of the products of every copy; the seconds taken.
double product_pass(nabla_backend_t be, const products & ps) {
    const clock_type::time_point t0 = clock_type::now();
    for (nabla_cgraph * gf : ps.graphs) {
        compute(be, gf);
    }
    return seconds_since(t0);
}

void matvec_vs_f16(benchmark::State & state, nabla_type t) {
    const auto copies_of = [](nabla_type ty) {
        return (int) std::max<size_t>(2, kSpreadBytes / (nabla_row_size(ty, kK) * kRows));
    };
    backend_ptr be = cpu_backend();
    products base(NABLA_TYPE_F16, kK, kRows, 1, copies_of(NABLA_TYPE_F16));
    products ps(t, kK, kRows, 1, copies_of(t));
    const double base_bytes = (double) bytes_of(base.regions());
    const double bytes = (double) bytes_of(ps.regions());
    team_seen team;
    product_pass(be.get(), base);   // warm-up: work buffer, team, pages
    product_pass(be.get(), ps);
    std::vector<double> ratios, rates, base_rates;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            team.note();
            const double t_base = product_pass(be.get(), base);
            team.note();
            const double t_mv = product_pass(be.get(), ps);
            ratios.push_back((bytes / t_mv) / (base_bytes / t_base));
            rates.push_back(bytes / t_mv / 1e9);
            base_rates.push_back(base_bytes / t_base / 1e9);
        }
    }
    report(state, ratios, team, goal_of("matvec_vs_f16", t));
    state.counters["GB/s"] = bench_arch::median_of(rates);
    state.counters["f16_GB/s"] = bench_arch::median_of(base_rates);
    state.SetLabel(std::string(nabla_type_name(t)) + (ps.in_repack ? " CPU_REPACK" : "") + ", " +
                   std::to_string(ps.weights.size()) + " copies against f16's " + std::to_string(base.weights.size()));
}

// Products of n f32 columns against the one-column product over the same copies, in turn: 1
// column, n columns, 1 column, ... A step of n sequences multiplies every weight by n columns, so
// the n-column product should read the weights once, as the one-column product does.
// ratio = one-column time / n-column time (1: the extra columns cost nothing).
void matvec_cols(benchmark::State & state, nabla_type t) {
    const int cols = (int) state.range(0);
    const int copies = (int) std::max<size_t>(2, kSpreadBytes / (nabla_row_size(t, kK) * kRows));
    backend_ptr be = cpu_backend();
    products one(t, kK, kRows, 1, copies);
    products many(t, kK, kRows, cols, copies);
    const double bytes = (double) bytes_of(one.regions());
    team_seen team;
    product_pass(be.get(), one);   // warm-up: work buffer, team, pages
    product_pass(be.get(), many);
    std::vector<double> ratios, rates, one_rates, flops;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            team.note();
            const double t_one = product_pass(be.get(), one);
            team.note();
            const double t_many = product_pass(be.get(), many);
            ratios.push_back(t_one / t_many);
            rates.push_back(bytes / t_many / 1e9);
            one_rates.push_back(bytes / t_one / 1e9);
            flops.push_back(2.0 * (double) kK * (double) kRows * cols * (double) many.weights.size() / t_many / 1e9);
        }
    }
    report(state, ratios, team, goal_of("matvec_cols", t));
    state.counters["GB/s"] = bench_arch::median_of(rates);
    state.counters["one_col_GB/s"] = bench_arch::median_of(one_rates);
    state.counters["GFLOP/s"] = bench_arch::median_of(flops);
    state.SetLabel(std::string(nabla_type_name(t)) + (many.in_repack ? " CPU_REPACK" : "") + ", " +
                   std::to_string(cols) + " columns against one");
}

// A product of n f32 columns against the same product column by column (n one-column products,
// the weights read n times), in turn, both over the same copies: column by column, n columns, ...
// The n-column product should read the weights once. ratio = column-by-column time / n-column
// time (n: the extra columns cost nothing); GB/s: the weight bytes, read once, over the n-column
// time.
void few_cols(benchmark::State & state, nabla_type t, bool plain) {
    const int cols = (int) state.range(0);
    const int copies = (int) std::max<size_t>(2, kSpreadBytes / (nabla_row_size(t, kK) * kRows));
    backend_ptr be = cpu_backend();
    products one(t, kK, kRows, 1, copies, plain);
    products many(t, kK, kRows, cols, copies, plain);
    const double bytes = (double) bytes_of(one.regions());
    team_seen team;
    product_pass(be.get(), one);   // warm-up: work buffer, team, pages
    product_pass(be.get(), many);
    std::vector<double> ratios, rates, by_column_rates;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            team.note();
            double t_by_column = 0.0;
            for (int c = 0; c < cols; ++c) {
                t_by_column += product_pass(be.get(), one);
            }
            team.note();
            const double t_many = product_pass(be.get(), many);
            ratios.push_back(t_by_column / t_many);
            rates.push_back(bytes / t_many / 1e9);
            by_column_rates.push_back(bytes * cols / t_by_column / 1e9);
        }
    }
    report(state, ratios, team, goal_of("few_cols", t) * cols);
    state.counters["GB/s"] = bench_arch::median_of(rates);
    state.counters["by_column_GB/s"] = bench_arch::median_of(by_column_rates);
    state.SetLabel(std::string(nabla_type_name(t)) + (many.in_repack ? " CPU_REPACK" : " plain") + ", " +
                   std::to_string(cols) + " columns against each column alone");
}

//
// Decode of the 1B-shaped model
//

// 1.1 GB of f16-sized 4096 x 11008 matrices for the streaming-read limit.
const std::vector<region> & decode_limit_regions() {
    static std::vector<uint8_t> bytes;
    static std::vector<region> regions;
    if (regions.empty()) {
        const size_t row_bytes = (size_t) kK * 2;
        const int n = (int) (kSpreadBytes / (row_bytes * kRows));
        bytes.assign((size_t) n * kRows * row_bytes, 1);
        for (int i = 0; i < n; ++i) {
            regions.push_back({bytes.data() + (size_t) i * kRows * row_bytes, kRows, row_bytes});
        }
    }
    return regions;
}

// The 1B-shaped model of type t, written and loaded as a user loads it, with a context and a batch
// for one-token decode steps on the benchmark's 16 threads, warmed by two steps.
struct decode_fixture {
    double weight_bytes_per_token = 0.0;
    bench_arch::model_ptr model;
    bench_arch::context_ptr ctx;
    bench_arch::batch_ptr b;
    int64_t pos = 0;
    decode_fixture(nabla_type t, const std::string & stem) {
        const bench_tarn_1b::model_file mf = bench_tarn_1b::write_model(t, stem + nabla_type_name(t));
        weight_bytes_per_token = mf.weight_bytes_per_token;
        bench_arch::load_once(model, mf.path.c_str());
        std::remove(mf.path.c_str());
        remake();
        step();
        step();
    }
    // a fresh context, before the cache fills
    void remake() {
        b.reset();
        ctx = bench_arch::context_for(model.get(), true);
        b.reset(tarn_batch_ext_init(ctx.get()));
        pos = 0;
    }
    void step() { bench_arch::decode_one(ctx.get(), b.get(), pos++, bench_tarn_1b::N_VOCAB); }
};

void decode(benchmark::State & state, nabla_type t) {
    decode_fixture f(t, "bench-bandwidth-bound-");
    const std::vector<region> & limit = decode_limit_regions();
    const double limit_bytes = (double) bytes_of(limit);
    constexpr int kSteps = 8;
    team_seen team;
    stream_read(limit, team);
    std::vector<double> ratios, rates, bounds;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            const double t_read = stream_read(limit, team);
            team.note();
            const clock_type::time_point t0 = clock_type::now();
            for (int s = 0; s < kSteps; ++s) {
                f.step();
            }
            const double tok_s = kSteps / seconds_since(t0);
            const double bound = limit_bytes / t_read / f.weight_bytes_per_token;
            ratios.push_back(tok_s / bound);
            rates.push_back(tok_s);
            bounds.push_back(bound);
        }
    }
    report(state, ratios, team, goal_of("decode", t));
    state.counters["tok/s"] = bench_arch::median_of(rates);
    state.counters["bound_tok/s"] = bench_arch::median_of(bounds);
    state.counters["MB/tok"] = f.weight_bytes_per_token / 1e6;
    state.SetLabel(nabla_type_name(t));
}

// Where a decode step's time goes, phase by phase of the CPU node loop, with small nodes grouped
// (the node loop's way) against a phase for every node, in turn. Thread 0 stamps the end of every
// phase; a phase's time is from the end of the one before (the first phase's from the team's start),
// so it includes the phase end the team waits for.
struct phase_profile {
    enum kind {
        products,
        attention,
        small,
        n_kinds
    };
    double ns[n_kinds] = {};
    int64_t phases = 0;
    int64_t last_ns = 0;
    bool on = false;
};
phase_profile g_profile;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count();
}

void profile_phase(const nabla_cgraph * cgraph, int first, int last) {
    if (!g_profile.on) {
        return;
    }
    const int64_t t = now_ns();
    if (first < 0) {   // a team starts on the graph
        g_profile.last_ns = t;
        return;
    }
    phase_profile::kind k = phase_profile::small;
    for (int j = first; j <= last; j++) {
        const nabla_op op = nabla_graph_node(const_cast<nabla_cgraph *>(cgraph), j)->op;
        if (op == NABLA_OP_MUL_MAT || op == NABLA_OP_MUL_MAT_ID) {
            k = phase_profile::products;
        } else if (op == NABLA_OP_FLASH_ATTN_EXT && k != phase_profile::products) {
            k = phase_profile::attention;
        }
    }
    g_profile.ns[k] += (double) (t - g_profile.last_ns);
    g_profile.last_ns = t;
    g_profile.phases++;
}

void decode_profile(benchmark::State & state, nabla_type t) {
    decode_fixture f(t, "bench-bandwidth-profile-");
    constexpr int kSteps = 8;
    team_seen team;
    nabla_cpu_phase_clock.store(profile_phase);
    const bool saved = nabla_cpu_disable_small_groups;
    // side 0: a phase a node; side 1: small nodes grouped
    std::vector<double> ratios, rates[2], phases[2], share[2][phase_profile::n_kinds + 1];
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            double tok_s[2];
            for (int side = 0; side < 2; ++side) {
                nabla_cpu_disable_small_groups = side == 0;
                team.note();
                g_profile = phase_profile();
                g_profile.on = true;
                double step_ns = 0.0;
                for (int s = 0; s < kSteps; ++s) {
                    const int64_t t0 = now_ns();
                    f.step();
                    step_ns += (double) (now_ns() - t0);
                }
                g_profile.on = false;
                tok_s[side] = kSteps / (step_ns / 1e9);
                rates[side].push_back(tok_s[side]);
                phases[side].push_back((double) g_profile.phases / kSteps);
                double in_phases = 0.0;
                for (int k = 0; k < phase_profile::n_kinds; k++) {
                    share[side][k].push_back(g_profile.ns[k] / step_ns);
                    in_phases += g_profile.ns[k];
                }
                share[side][phase_profile::n_kinds].push_back(1.0 - in_phases / step_ns);
            }
            ratios.push_back(tok_s[1] / tok_s[0]);
        }
    }
    nabla_cpu_disable_small_groups = saved;
    nabla_cpu_phase_clock.store(nullptr);
    report(state, ratios, team, 1.0);
    const char * kinds[] = {"products", "attention", "small", "outside"};
    const char * sides[] = {"node_", ""};
    for (int side = 0; side < 2; ++side) {
        state.counters[std::string(sides[side]) + "tok/s"] = bench_arch::median_of(rates[side]);
        state.counters[std::string(sides[side]) + "phases"] = bench_arch::median_of(phases[side]);
        for (int k = 0; k <= phase_profile::n_kinds; k++) {
            state.counters[std::string(sides[side]) + kinds[k]] = bench_arch::median_of(share[side][k]);
        }
    }
    state.SetLabel(std::string(nabla_type_name(t)) + ", small nodes grouped against a phase a node");
}

// Where a decode step's time goes, op kind by op kind: thread 0's phase ends as above, each
// phase's time given to the kind of its nodes (its op names joined by '+', a phase of products
// "MUL_MAT" followed by the nodes it computes as its tail; "small group" for a group of more than
// three small nodes), for a phase a node and for the node loop's own phases, in turn. Printed as a table
// after the row (time a step, share of the step, phases a step).
struct op_profile {
    std::map<std::string, double> ns;
    std::map<std::string, int64_t> phases;
    int64_t last_ns = 0;
    bool on = false;
};
op_profile g_ops;

std::string phase_kind(const nabla_cgraph * cgraph, int first, int last) {
    nabla_cgraph * g = const_cast<nabla_cgraph *>(cgraph);
    std::string kind;
    int n = 0;
    bool product = false;
    for (int j = first; j <= last; j++) {
        const nabla_tensor * node = nabla_graph_node(g, j);
        if (nabla_node_skipped(node)) {
            continue;
        }
        if (node->op == NABLA_OP_MUL_MAT || node->op == NABLA_OP_MUL_MAT_ID) {
            product = true;
            continue;
        }
        const std::string name = nabla_op_name(node->op);
        if (kind.find(name) == std::string::npos) {
            kind += (kind.empty() ? "" : "+") + name;
        }
        n++;
    }
    if (product) {
        return kind.empty() ? "MUL_MAT" : "MUL_MAT+" + kind;
    }
    return n > 3 ? "small group" : kind;
}

void profile_op(const nabla_cgraph * cgraph, int first, int last) {
    if (!g_ops.on) {
        return;
    }
    const int64_t t = now_ns();
    if (first < 0) {
        g_ops.last_ns = t;
        return;
    }
    const std::string k = phase_kind(cgraph, first, last);
    g_ops.ns[k] += (double) (t - g_ops.last_ns);
    g_ops.phases[k]++;
    g_ops.last_ns = t;
}

// n steps with the op clock on, their op kinds' time and phases added into sum; their time in ns.
template <typename STEP> double profiled_steps(op_profile & sum, int n, STEP step) {
    g_ops = op_profile();
    g_ops.on = true;
    double ns = 0.0;
    for (int s = 0; s < n; ++s) {
        const int64_t t0 = now_ns();
        step();
        ns += (double) (now_ns() - t0);
    }
    g_ops.on = false;
    for (const auto & kv : g_ops.ns) {
        sum.ns[kv.first] += kv.second;
        sum.phases[kv.first] += g_ops.phases[kv.first];
    }
    return ns;
}

// The table of a side's op kinds: time a step, share of the step and phases a step per kind, and
// the time outside the graph's phases.
void print_op_table(op_profile & sum, double step_ns, int64_t steps) {
    std::printf("  %-28s %10s %8s %8s\n", "kind", "us/step", "share", "phases");
    double in = 0.0;
    for (const auto & kv : sum.ns) {
        in += kv.second;
        std::printf("  %-28s %10.1f %8.3f %8.1f\n", kv.first.c_str(), kv.second / steps / 1e3, kv.second / step_ns,
                    (double) sum.phases[kv.first] / steps);
    }
    std::printf("  %-28s %10.1f %8.3f\n", "outside the graph", (step_ns - in) / steps / 1e3, 1.0 - in / step_ns);
}

void decode_ops(benchmark::State & state, nabla_type t) {
    decode_fixture f(t, "bench-bandwidth-ops-");
    constexpr int kSteps = 8;
    team_seen team;
    nabla_cpu_phase_clock.store(profile_op);
    const bool saved = nabla_cpu_disable_small_groups;
    op_profile sum[2];
    double step_ns[2] = {0.0, 0.0};
    std::vector<double> ratios;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            double rep_ns[2];
            for (int side = 0; side < 2; ++side) {
                nabla_cpu_disable_small_groups = side == 0;
                team.note();
                const double ns = profiled_steps(sum[side], kSteps, [&] { f.step(); });
                step_ns[side] += ns;
                rep_ns[side] = ns;
            }
            ratios.push_back(rep_ns[0] / rep_ns[1]);
        }
    }
    nabla_cpu_disable_small_groups = saved;
    nabla_cpu_phase_clock.store(nullptr);
    report(state, ratios, team, 1.0);
    const int64_t steps = (int64_t) kReps * kSteps;
    const char * sides[] = {"a phase a node", "the node loop's phases"};
    for (int side = 0; side < 2; ++side) {
        std::printf("decode_ops/%s, %s: %.1f us a step\n", nabla_type_name(t), sides[side],
                    step_ns[side] / steps / 1e3);
        print_op_table(sum[side], step_ns[side], steps);
        double products = 0.0;
        for (const auto & kv : sum[side].ns) {
            products += kv.first.rfind("MUL_MAT", 0) == 0 ? kv.second : 0.0;
        }
        state.counters[std::string(side == 0 ? "node_" : "") + "not_products"] = 1.0 - products / step_ns[side];
        state.counters[std::string(side == 0 ? "node_" : "") + "us/step"] = step_ns[side] / steps / 1e3;
    }
    std::fflush(stdout);
    state.SetLabel(std::string(nabla_type_name(t)) + ", op kinds' time (table above)");
}

// Decode steps of the model with two busy processes beside them against the same steps without.
void decode_loaded(benchmark::State & state, nabla_type t) {
    decode_fixture f(t, "bench-bandwidth-loaded-");
    constexpr int kSteps = 8;
    team_seen idle_team, loaded_team;
    const auto steps = [&](team_seen & team) {
        team.note();
        const clock_type::time_point t0 = clock_type::now();
        for (int s = 0; s < kSteps; ++s) {
            f.step();
        }
        team.note();
        return kSteps / seconds_since(t0);
    };
    std::vector<double> ratios, idle_rates, loaded_rates;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            const double idle = steps(idle_team);
            double loaded;
            {
                bench_busy::children busy(2);
                // the team size follows the load over a few 20 ms samples: measure the steady state
                for (const clock_type::time_point settle = clock_type::now(); seconds_since(settle) < 0.2;) {
                    f.step();
                }
                loaded = steps(loaded_team);
            }
            if (f.pos > 400) {
                f.remake();
            }
            ratios.push_back(loaded / idle);
            idle_rates.push_back(idle);
            loaded_rates.push_back(loaded);
        }
    }
    report(state, ratios, loaded_team, goal_of("decode_loaded", t));
    state.counters["idle_team_lo"] = idle_team.lo;
    state.counters["tok/s"] = bench_arch::median_of(loaded_rates);
    state.counters["idle_tok/s"] = bench_arch::median_of(idle_rates);
    state.SetLabel(std::string(nabla_type_name(t)) + ", two busy processes");
}

// The batch decode's goal: how many times one sequence's tokens/s n sequences should reach. q4_K's
// step turns bound by arithmetic at fewer sequences than f16's.
double batch_goal(nabla_type t, int n) {
    const bool f16 = t == NABLA_TYPE_F16;
    switch (n) {
        case 2: return f16 ? 1.85 : 1.8;
        case 4: return f16 ? 3.4 : 2.8;
        default: return f16 ? 5.0 : 3.2;
    }
}

// A context of n sequences of 1024 cells each, on the benchmark's 16 threads.
bench_arch::context_ptr batch_context(tarn_model * m, int n) {
    setenv("TARN_GRAPH_REUSE_DISABLE", "0", 1);
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1024 * (uint32_t) n;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.n_seq_max = (uint32_t) n;
    p.n_threads = kThreads;
    p.n_threads_batch = kThreads;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        exit(1);
    }
    return ctx;
}

// One step of n sequences: a token each at position pos, every one an output, as a server's
// step of n streams asks for.
void batch_step(tarn_context * ctx, tarn_batch_ext * b, int n, int64_t pos) {
    tarn_batch_ext_clear(b);
    for (int s = 0; s < n; s++) {
        const int32_t idx =
            tarn_batch_ext_add_token(b, s, (tarn_token) ((pos * 7919 + s * 104729) % bench_tarn_1b::N_VOCAB));
        const tarn_pos p = (tarn_pos) pos;
        tarn_batch_ext_set_pos_multi(b, idx, &p);
        tarn_batch_ext_set_output(b, idx, true);
    }
    if (tarn_process(ctx, 1, b) != 0) {
        fprintf(stderr, "decode failed\n");
        exit(1);
    }
}

// Decode steps of n sequences against steps of one, on the same model, in turn: one sequence, n
// sequences, one, ... ratio = tokens/s of the n sequences over one sequence's tokens/s (n: the
// step costs what one sequence's costs). GFLOP/s: the weight products' multiply-adds of a step
// (two operations each) over its time, the arithmetic rate the step reaches.
void batch_decode(benchmark::State & state, nabla_type t) {
    const int n = (int) state.range(0);
    // written and loaded once per type for all its rows
    static std::map<nabla_type, bench_arch::model_ptr> models;
    bench_arch::model_ptr & model = models[t];
    if (!model) {
        const bench_tarn_1b::model_file mf =
            bench_tarn_1b::write_model(t, std::string("bench-bandwidth-batch-") + nabla_type_name(t));
        bench_arch::load_once(model, mf.path.c_str());
        std::remove(mf.path.c_str());
    }
    const double macs_per_token = bench_tarn_1b::layer_weight_elements() * (double) bench_tarn_1b::N_LAYER +
                                  (double) bench_tarn_1b::N_EMBD * (double) bench_tarn_1b::N_VOCAB;
    constexpr int kSteps = 8;
    struct side {
        bench_arch::context_ptr ctx;
        bench_arch::batch_ptr b;
        int64_t pos = 0;
    };
    side one, many;
    const auto remake = [&](side & sd, int seqs) {
        sd.b.reset();
        sd.ctx = batch_context(model.get(), seqs);
        sd.b.reset(tarn_batch_ext_init(sd.ctx.get()));
        sd.pos = 0;
    };
    remake(one, 1);
    remake(many, n);
    // the steps' seconds; the context is remade (untimed) before its cells fill
    const auto steps = [&](side & sd, int seqs) {
        if (sd.pos > 900) {
            remake(sd, seqs);
        }
        const clock_type::time_point t0 = clock_type::now();
        for (int s = 0; s < kSteps; ++s) {
            batch_step(sd.ctx.get(), sd.b.get(), seqs, sd.pos++);
        }
        return seconds_since(t0);
    };
    steps(one, 1);   // warm-up: graphs, work buffers, team
    steps(many, n);
    team_seen team;
    std::vector<double> ratios, rates, one_rates, flops, one_flops;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            team.note();
            const double t_one = steps(one, 1);
            team.note();
            const double t_many = steps(many, n);
            const double tok_one = kSteps / t_one, tok_many = (double) n * kSteps / t_many;
            ratios.push_back(tok_many / tok_one);
            rates.push_back(tok_many);
            one_rates.push_back(tok_one);
            flops.push_back(2.0 * macs_per_token * tok_many / 1e9);
            one_flops.push_back(2.0 * macs_per_token * tok_one / 1e9);
        }
    }
    report(state, ratios, team, batch_goal(t, n));
    state.counters["tok/s"] = bench_arch::median_of(rates);
    state.counters["one_seq_tok/s"] = bench_arch::median_of(one_rates);
    state.counters["GFLOP/s"] = bench_arch::median_of(flops);
    state.counters["one_seq_GFLOP/s"] = bench_arch::median_of(one_flops);
    state.SetLabel(std::string(nabla_type_name(t)) + ", " + std::to_string(n) + " sequences against one");
}

// Where the step of n sequences spends its time over the step of one, op kind by op kind (the
// node loop's phases, as decode_ops), one sequence and n in turn; a table per side after the row.
void batch_decode_ops(benchmark::State & state, nabla_type t) {
    const int n = (int) state.range(0);
    const bench_tarn_1b::model_file mf =
        bench_tarn_1b::write_model(t, std::string("bench-bandwidth-batch-ops-") + nabla_type_name(t));
    bench_arch::model_ptr model;
    bench_arch::load_once(model, mf.path.c_str());
    std::remove(mf.path.c_str());
    constexpr int kSteps = 8;
    bench_arch::context_ptr ctx[2] = {batch_context(model.get(), 1), batch_context(model.get(), n)};
    bench_arch::batch_ptr b[2];
    int64_t pos[2] = {0, 0};
    const int seqs[2] = {1, n};
    for (int side = 0; side < 2; ++side) {
        b[side].reset(tarn_batch_ext_init(ctx[side].get()));
        batch_step(ctx[side].get(), b[side].get(), seqs[side], pos[side]++);
    }
    team_seen team;
    nabla_cpu_phase_clock.store(profile_op);
    op_profile sum[2];
    double step_ns[2] = {0.0, 0.0};
    std::vector<double> ratios;
    int64_t steps = 0;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps; ++rep) {
            double rep_ns[2];
            for (int side = 0; side < 2; ++side) {
                team.note();
                const double ns = profiled_steps(
                    sum[side], kSteps, [&] { batch_step(ctx[side].get(), b[side].get(), seqs[side], pos[side]++); });
                step_ns[side] += ns;
                rep_ns[side] = ns;
            }
            ratios.push_back((double) n * rep_ns[0] / rep_ns[1]);
        }
        steps += (int64_t) kReps * kSteps;
    }
    nabla_cpu_phase_clock.store(nullptr);
    report(state, ratios, team, batch_goal(t, n));
    for (int side = 0; side < 2; ++side) {
        std::printf("batch_decode_ops/%s, %d sequence(s): %.1f us a step\n", nabla_type_name(t), seqs[side],
                    step_ns[side] / steps / 1e3);
        print_op_table(sum[side], step_ns[side], steps);
    }
    std::fflush(stdout);
    state.SetLabel(std::string(nabla_type_name(t)) + ", op kinds' time (tables above)");
}

//
// GEMM against OpenBLAS
//

void gemm(benchmark::State & state, nabla_type t) {
    constexpr int64_t M = 4096, K = 4096, N = 512;
    const bench_openblas::sgemm_fn sgemm = bench_openblas::sgemm();
    if (sgemm == nullptr) {
        state.SkipWithError("libopenblas.so.0 (cblas_sgemm) not found: no peer to compare with");
        return;
    }
    backend_ptr be = cpu_backend();
    products ps(t, K, M, N, 1);
    // the peer's f32 operands: out (N x M) = x (N x K) times w^T, w being M x K
    const std::vector<float> w = bench_arch::uniform_values((size_t) (M * K), -0.02f, 0.02f, 3);
    const std::vector<float> x = bench_arch::uniform_values((size_t) (N * K), -1.0f, 1.0f, 7);
    std::vector<float> out((size_t) (M * N));
    auto peer = [&] { bench_openblas::product(sgemm, (int) M, (int) N, (int) K, w.data(), x.data(), out.data()); };
    team_seen team;
    constexpr int kRuns = 2;   // per side and repetition
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    peer();
    pause();
    compute(be.get(), ps.graphs[0]);
    const double flop = 2.0 * M * N * K;
    std::vector<double> ratios, rates, peers;
    for (auto _ : state) {
        for (int rep = 0; rep < kReps / 2; ++rep) {
            pause();
            clock_type::time_point t0 = clock_type::now();
            for (int i = 0; i < kRuns; ++i) {
                peer();
            }
            const double t_peer = seconds_since(t0);
            pause();
            team.note();
            t0 = clock_type::now();
            for (int i = 0; i < kRuns; ++i) {
                compute(be.get(), ps.graphs[0]);
            }
            const double t_ours = seconds_since(t0);
            ratios.push_back(t_peer / t_ours);
            rates.push_back(kRuns * flop / t_ours / 1e9);
            peers.push_back(kRuns * flop / t_peer / 1e9);
        }
    }
    benchmark::DoNotOptimize(out.data());
    report(state, ratios, team, goal_of("gemm", t));
    state.counters["GFLOP/s"] = bench_arch::median_of(rates);
    state.counters["sgemm_GFLOP/s"] = bench_arch::median_of(peers);
    state.SetLabel(std::string(nabla_type_name(t)) + (ps.in_repack ? " CPU_REPACK" : ""));
}

}   // namespace

#define MATVEC(name, type) BENCHMARK_CAPTURE(matvec, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
MATVEC(f16, NABLA_TYPE_F16);
MATVEC(q8_0, NABLA_TYPE_Q8_0);
MATVEC(q4_0, NABLA_TYPE_Q4_0);
MATVEC(q4_1, NABLA_TYPE_Q4_1);
MATVEC(q5_0, NABLA_TYPE_Q5_0);
MATVEC(q4_K, NABLA_TYPE_Q4_K);
MATVEC(q5_K, NABLA_TYPE_Q5_K);
MATVEC(q6_K, NABLA_TYPE_Q6_K);
MATVEC(iq4_nl, NABLA_TYPE_IQ4_NL);
MATVEC(iq4_xs, NABLA_TYPE_IQ4_XS);

#define MATVEC_VS_F16(name, type) \
    BENCHMARK_CAPTURE(matvec_vs_f16, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
MATVEC_VS_F16(q4_0, NABLA_TYPE_Q4_0);
MATVEC_VS_F16(q4_K, NABLA_TYPE_Q4_K);
MATVEC_VS_F16(iq4_xs, NABLA_TYPE_IQ4_XS);
MATVEC_VS_F16(q8_0, NABLA_TYPE_Q8_0);

#define MATVEC_COLS(name, type)                \
    BENCHMARK_CAPTURE(matvec_cols, name, type) \
        ->ArgName("cols")                      \
        ->Arg(2)                               \
        ->Arg(3)                               \
        ->Arg(4)                               \
        ->Arg(8)                               \
        ->Arg(16)                              \
        ->Iterations(1)                        \
        ->Unit(benchmark::kMillisecond)
MATVEC_COLS(f16, NABLA_TYPE_F16);
MATVEC_COLS(q8_0, NABLA_TYPE_Q8_0);
MATVEC_COLS(q4_0, NABLA_TYPE_Q4_0);
MATVEC_COLS(q4_K, NABLA_TYPE_Q4_K);
MATVEC_COLS(iq4_xs, NABLA_TYPE_IQ4_XS);

#define FEW_COLS(name, type, plain)                \
    BENCHMARK_CAPTURE(few_cols, name, type, plain) \
        ->ArgName("cols")                          \
        ->Arg(2)                                   \
        ->Arg(4)                                   \
        ->Arg(8)                                   \
        ->Arg(16)                                  \
        ->Iterations(1)                            \
        ->Unit(benchmark::kMillisecond)
FEW_COLS(q8_0_repacked, NABLA_TYPE_Q8_0, false);
FEW_COLS(iq4_xs_repacked, NABLA_TYPE_IQ4_XS, false);
FEW_COLS(q8_0_plain, NABLA_TYPE_Q8_0, true);
FEW_COLS(q4_0_plain, NABLA_TYPE_Q4_0, true);
FEW_COLS(q4_K_plain, NABLA_TYPE_Q4_K, true);
FEW_COLS(iq4_xs_plain, NABLA_TYPE_IQ4_XS, true);

#define DECODE(name, type) BENCHMARK_CAPTURE(decode, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
DECODE(f16, NABLA_TYPE_F16);
DECODE(q8_0, NABLA_TYPE_Q8_0);
DECODE(q4_K, NABLA_TYPE_Q4_K);
DECODE(q4_0, NABLA_TYPE_Q4_0);
DECODE(iq4_xs, NABLA_TYPE_IQ4_XS);

#define DECODE_PROFILE(name, type) \
    BENCHMARK_CAPTURE(decode_profile, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
DECODE_PROFILE(f16, NABLA_TYPE_F16);
DECODE_PROFILE(q4_K, NABLA_TYPE_Q4_K);
DECODE_PROFILE(q4_0, NABLA_TYPE_Q4_0);

#define DECODE_OPS(name, type) BENCHMARK_CAPTURE(decode_ops, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
DECODE_OPS(q4_0, NABLA_TYPE_Q4_0);
DECODE_OPS(q4_K, NABLA_TYPE_Q4_K);
DECODE_OPS(f16, NABLA_TYPE_F16);

#define DECODE_LOADED(name, type) \
    BENCHMARK_CAPTURE(decode_loaded, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
DECODE_LOADED(f16, NABLA_TYPE_F16);
DECODE_LOADED(q8_0, NABLA_TYPE_Q8_0);
DECODE_LOADED(q4_K, NABLA_TYPE_Q4_K);

#define BATCH_DECODE(name, type)                \
    BENCHMARK_CAPTURE(batch_decode, name, type) \
        ->ArgName("seqs")                       \
        ->Arg(2)                                \
        ->Arg(4)                                \
        ->Arg(8)                                \
        ->Iterations(1)                         \
        ->Unit(benchmark::kMillisecond)
BATCH_DECODE(f16, NABLA_TYPE_F16);
BATCH_DECODE(q4_K, NABLA_TYPE_Q4_K);

#define BATCH_DECODE_OPS(name, type)                \
    BENCHMARK_CAPTURE(batch_decode_ops, name, type) \
        ->ArgName("seqs")                           \
        ->Arg(2)                                    \
        ->Iterations(1)                             \
        ->Unit(benchmark::kMillisecond)
BATCH_DECODE_OPS(q4_K, NABLA_TYPE_Q4_K);

#define GEMM(name, type) BENCHMARK_CAPTURE(gemm, name, type)->Iterations(1)->Unit(benchmark::kMillisecond)
GEMM(q4_0, NABLA_TYPE_Q4_0);
GEMM(q4_K, NABLA_TYPE_Q4_K);
GEMM(q8_0, NABLA_TYPE_Q8_0);
GEMM(f32, NABLA_TYPE_F32);
GEMM(f16, NABLA_TYPE_F16);

BENCHMARK_MAIN();
