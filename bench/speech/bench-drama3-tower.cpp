// The drama3 codebook tower, one frame through the sub-context (build, inputs, compute, outputs) of
// a hand-made f32 model of 10 layers 1024 wide (16 heads of 64, 4 key/value heads, feed-forward
// 3072, 10 codebooks of 1024), at tower_pos 100 and 4000, against its read limit: the bytes of every
// weight matrix, the embedding-table rows it looks up and the history rows the frame reads, read with AVX2 loads by as many threads as the CPU
// backend's team has at that moment (fewer than asked while other processes hold cores; counters
// team_lo and team_hi). Frame and read run in turn in one process; the counter ratio is read time
// over frame time (goal: at least 0.5 at both positions, which a copy of the history per frame could
// not reach), with frame_ms and read_ms. The threads asked for are BENCH_DRAMA3_THREADS (default 4).
#include "bench-gen-graph.h"
#include "bench-interleave.h"
#include "bench-read-limit.h"
#include "cpu/vec/nabla-cpu-impl.h"
#include "drama3-gen-fixture.h"
#include "speech/models/models.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

const int N_THREADS = getenv("BENCH_DRAMA3_THREADS") ? atoi(getenv("BENCH_DRAMA3_THREADS")) : 4;

tarn_test::drama3_dims tower_dims() {
    tarn_test::drama3_dims d;
    d.width = 1024;
    d.vocab = 1024;
    d.n_cb = 10;
    d.n_layer = 10;
    d.n_heads = 9;
    d.n_head = 16;
    d.n_head_kv = 4;
    d.d_head = 64;
    d.ffn = 3072;
    d.codec = false;
    return d;
}

struct tower_env {
    tarn_test::drama3_dims d = tower_dims();
    tarn_test::gen_graph_model m{PROJECTOR_TYPE_DRAMA3_GEN, 512};
    std::unique_ptr<mtmd_backends> backends;
    std::unique_ptr<mtmd_subctx> sc;
    std::unique_ptr<mtmd_subctx_gen_state> st;
    std::vector<float> hidden;

    tower_env() {
        tarn_test::drama3_add_model(m, d);
        m.upload();
        backends = std::make_unique<mtmd_backends>(nullptr, N_THREADS, (size_t) m.model.max_graph_nodes);
        sc = std::make_unique<mtmd_subctx>(m.model, *backends, mtmd_subctx_params());
        st = sc->gen_state_init(1);
        hidden = tarn_test::q3_seeded((size_t) d.width, 5, 1.0f);
    }

    void frame(float pos) {
        nabla_backend_tensor_set(st->tensors[0], &pos, 0, sizeof(pos));
        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        batch.entries.emplace_back();
        batch.entries[0].size_x = 1;
        batch.entries[0].size_y = (int32_t) hidden.size();
        batch.entries[0].buf = hidden;
        std::vector<int32_t> codes;
        std::vector<float> embd((size_t) d.width);
        mtmd_encode_params p;
        p.n_threads = N_THREADS;
        p.imgs = &batch;
        p.gen_process = MTMD_SUBCTX_GEN_PROCESS_STEP;
        p.gen_state = st.get();
        p.code0 = 3;
        p.top_k = 30;
        p.top_p = 0.9f;
        p.temperature = 1.0f;
        p.out_codes = &codes;
        p.out_embd = &embd;
        if (!sc->encode(p)) {
            std::fprintf(stderr, "the tower frame failed\n");
            std::exit(1);
        }
    }

    // What a frame reads: every weight matrix and norm whole, of the embedding tables only the rows
    // it looks up (K - 1 of the codebook tables: the last frame's codebooks 2 .. K-1 and the next
    // embedding's codebook 1; one of each other table), and rows 0 .. pos of every layer's keys and
    // values.
    std::vector<std::pair<const uint8_t *, size_t>> read_set(int64_t pos) const {
        std::vector<std::pair<const uint8_t *, size_t>> r;
        const std::string table_suffix = "embd.weight";
        for (const auto & kv : m.model.named_tensors) {
            const std::string & name = kv.first;
            const bool table = name.size() >= table_suffix.size() &&
                               name.compare(name.size() - table_suffix.size(), table_suffix.size(), table_suffix) == 0;
            size_t bytes = nabla_nbytes(kv.second);
            if (table) {
                const size_t rows = name == "a.gen.code.embd.weight" ? (size_t) (d.n_cb - 1) : 1;
                bytes = rows * kv.second->nb[1];
            }
            r.emplace_back((const uint8_t *) kv.second->data, bytes);
        }
        for (size_t i = 1; i < st->tensors.size(); ++i) {
            const nabla_tensor * t = st->tensors[i];
            r.emplace_back((const uint8_t *) t->data, (size_t) (pos + 1) * t->nb[1]);
        }
        return r;
    }
};

// The team sizes the backend picked during a row.
struct team_seen {
    int lo = 1 << 30, hi = 0;
    int note() {
        const int n = nabla_cpu_team_size(N_THREADS);
        lo = std::min(lo, n);
        hi = std::max(hi, n);
        return n;
    }
};

// Each thread of the backend's current team reads its share of every region.
void read_all(const std::vector<std::pair<const uint8_t *, size_t>> & regions, team_seen & team, uint64_t & sink) {
    const int nth = team.note();
    std::vector<std::thread> th;
    std::vector<uint64_t> part((size_t) nth, 0);
    for (int i = 0; i < nth; ++i) {
        th.emplace_back([&, i]() {
            for (const auto & reg : regions) {
                const size_t per = (reg.second / (size_t) nth) & ~(size_t) 127;
                const size_t n = i == nth - 1 ? reg.second - per * (size_t) i : per;
                part[(size_t) i] ^= bench_read::read_bytes(reg.first + per * (size_t) i, n, 1024);
            }
        });
    }
    for (auto & t : th) {
        t.join();
    }
    for (const uint64_t p : part) {
        sink ^= p;
    }
}

void BM_drama3_tower_frame_vs_read(benchmark::State & state) {
    static tower_env env;
    const int64_t pos = state.range(0);
    const auto regions = env.read_set(pos);
    size_t bytes = 0;
    for (const auto & r : regions) {
        bytes += r.second;
    }
    uint64_t sink = 0;
    team_seen team;
    std::vector<double> frame_ms;
    std::vector<double> read_ms;
    bench_interleave::run(
        state, 15, [&]() { env.frame((float) pos); }, [&]() { read_all(regions, team, sink); },
        [&](double t_frame, double t_read) {
            frame_ms.push_back(1e3 * t_frame);
            read_ms.push_back(1e3 * t_read);
            return t_read / t_frame;
        });
    bench_interleave::report(state, frame_ms, "frame_ms");
    bench_interleave::report(state, read_ms, "read_ms");
    state.counters["read_MB"] = (double) bytes / 1e6;
    state.counters["threads"] = N_THREADS;
    state.counters["team_lo"] = team.lo;
    state.counters["team_hi"] = team.hi;
    benchmark::DoNotOptimize(sink);
}

BENCHMARK(BM_drama3_tower_frame_vs_read)->Arg(100)->Arg(4000)->Iterations(1)->Unit(benchmark::kMillisecond);

}   // namespace

int main(int argc, char ** argv) { return bench_gen_graph::run_main(argc, argv); }
