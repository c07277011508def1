// deepseek41: (a) the Engram n-gram hash plus the host-side row gather for 512 tokens over every
// Engram layer, against a plain gather of the same rows in the same run; (b) decode time per token
// of a generated deepseek41 at 4k and 32k positions with TARN_DSV41_SPARSE on and off, each setting
// in a child process of its own (the switch is read once per process), with the largest unfused
// indexer score chunk seen while the prompt was read.
#include "bench-arch-decode.h"
#include "deepseek41-fixture.h"
#include "models/deepseek/deepseek.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "graph/tarn-graph.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bench_arch::wall_clock;

// ---- (a) Engram hash and gather ----

// at most 8 multipliers (NGRAM per layer) and 64 heads in all
constexpr uint32_t NGRAM = 3, HEADS = 8, DIM = 64, LAYERS = 2, BUCKETS = 4093;
constexpr int64_t N_TOK = 512;

// Holds every input of the hash and the gather. The ubatch and seq keep raw pointers into the
// vectors of the same object, so once the constructor has run the object has to stay where it is
// and those vectors must not grow.
struct engram_setup {
    tarn_hparams hp;
    std::vector<uint32_t> map;
    std::vector<int32_t> tok, pos, seq_one, n_seq;
    std::vector<tarn_seq_id *> seq;
    std::vector<int32_t> hist;
    tarn_ubatch ub;
    struct nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    struct nabla_tensor * table = nullptr;

    engram_setup() {
        // Heads of one layer: (3 - 1) * 8 = 16. The offset and vocabulary arrays hold 32 entries,
        // layer after layer.
        const uint32_t e = (NGRAM - 1) * HEADS;
        hp.ple_ngram_size = NGRAM;
        hp.ple_heads_per_ngram = HEADS;
        hp.ple_n_heads = e;
        hp.engram_pad_token_id = 0;
        // Head j owns rows j * 4093 to j * 4093 + 4092, so the heads never share a row and the
        // last of the 32 ends at row 130975, the final row of the table.
        for (uint32_t j = 0; j < e * LAYERS; j++) {
            hp.ple_head_offsets[j] = j * BUCKETS;
            hp.ple_head_vocab_sizes[j] = BUCKETS;
        }
        // The product wraps modulo 2^64, which is well defined for unsigned values.
        for (uint32_t j = 0; j < NGRAM * LAYERS; j++) {
            hp.ple_layer_multipliers[j] = UINT64_C(0x9E3779B97F4A7C15) * (j + 1) + 77;
        }
        // The multiplication wraps at 32 bits before the remainder is taken. With 32000 tokens and
        // only 30000 possible results, some tokens must share a mapped value.
        for (uint32_t t = 0; t < 32000; t++) {
            map.push_back((t * 2654435761u) % 30000);
        }
        for (int64_t i = 0; i < N_TOK; i++) {
            tok.push_back((int32_t) ((i * 7919) % 32000));
            pos.push_back((int32_t) (1000 + i));
            seq_one.push_back(0);
            n_seq.push_back(1);
            // Two history tokens per batch token, stored flat: token i has entries 2 * i and 2 * i
            // + 1.
            for (uint32_t k = 0; k < NGRAM - 1; k++) {
                hist.push_back((int32_t) (((i + k) * 104729) % 32000));
            }
        }
        // Pointers are taken only now that seq_one has its final size; taken in the loop above,
        // they would dangle as soon as push_back moved the storage.
        for (auto & s : seq_one) {
            seq.push_back(&s);
        }
        ub.n_tokens = (uint32_t) N_TOK;
        ub.token = tok.data();
        ub.pos = pos.data();
        ub.n_seq_id = n_seq.data();
        ub.seq_id = seq.data();
        // The context holds tensor descriptions only; the table's data lives in the backend buffer
        // allocated below, which is why the destructor frees two things.
        struct nabla_init_params p = {4 * nabla_tensor_overhead(), nullptr, true};
        ctx = nabla_init(p);
        table = nabla_new_tensor_2d(ctx, NABLA_TYPE_F16, DIM, (int64_t) e * LAYERS * BUCKETS);
        buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_cpu_buffer_type());
        std::vector<uint8_t> bytes = bench_arch::weight_bytes(NABLA_TYPE_F16, nabla_nelements(table), 5);
        nabla_backend_tensor_set(table, bytes.data(), 0, bytes.size());
    }
    ~engram_setup() {
        nabla_backend_buffer_free(buf);
        nabla_free(ctx);
    }
};

void BM_EngramHashAndGather(benchmark::State & state) {
    engram_setup s;
    const int64_t e = s.hp.ple_n_heads;
    // ids covers both layers (16 * 512 * 2 entries), while rows has room for one layer, so each
    // layer's gather overwrites the one before.
    std::vector<int32_t> ids((size_t) (e * N_TOK * LAYERS));
    std::vector<float> rows((size_t) (e * N_TOK * DIM));
    // Fills ids before any timing, so the plain loop has valid row numbers even if it runs before
    // the hashed one.
    for (uint32_t a = 0; a < LAYERS; a++) {
        dsv41_engram_hash(s.hp, s.map, s.ub, s.hist, a, ids.data() + a * e * N_TOK);
    }
    auto hashed = [&]() {
        const wall_clock::time_point t0 = wall_clock::now();
        for (uint32_t a = 0; a < LAYERS; a++) {
            int32_t * part = ids.data() + a * e * N_TOK;
            dsv41_engram_hash(s.hp, s.map, s.ub, s.hist, a, part);
            host_gather_rows(s.table, part, e * N_TOK, rows.data());
            benchmark::DoNotOptimize(rows.data());
        }
        return bench_arch::seconds_between(t0, wall_clock::now());
    };
    // the same rows, one plain conversion loop on the calling thread
    auto plain = [&]() {
        const wall_clock::time_point t0 = wall_clock::now();
        // Reading the data pointer directly works because the table was allocated in a CPU buffer.
        const auto * base = (const nabla_fp16_t *) s.table->data;
        for (uint32_t a = 0; a < LAYERS; a++) {
            const int32_t * part = ids.data() + a * e * N_TOK;
            for (int64_t r = 0; r < e * N_TOK; r++) {
                const nabla_fp16_t * src = base + (int64_t) part[r] * DIM;
                float * dst = rows.data() + r * DIM;
                for (uint32_t c = 0; c < DIM; c++) {
                    dst[c] = nabla_fp16_to_fp32(src[c]);
                }
            }
            benchmark::DoNotOptimize(rows.data());
        }
        return bench_arch::seconds_between(t0, wall_clock::now());
    };
    bench_arch::run_paired(state, hashed, plain, "hash_gather", "plain_gather");
}
BENCHMARK(BM_EngramHashAndGather)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- (b) decode with the sparse paths on and off ----

// The child's part: prompt of `depth` tokens, then timed single-token decodes. Prints
// "ms_per_token=<v> idx_chunk_scores=<n>".
int child_decode(const char * path, int64_t depth) {
    // Declared ahead of the context and the batch, so it is destroyed after both of them.
    bench_arch::model_ptr model;
    tarn_model * m = bench_arch::load_once(model, path);
    struct chunk_log {
        int64_t max_scores = 0;
        // Needs just the name and the shape, so it acts on the ask call and returns false every
        // time, never requesting a tensor's contents. The comparison covers nine characters, so
        // any name beginning with idx_score counts.
        static bool eval(struct nabla_tensor * t, bool ask, void * data) {
            if (ask && strncmp(t->name, "idx_score", 9) == 0) {
                auto * c = (chunk_log *) data;
                c->max_scores = std::max<int64_t>(c->max_scores, nabla_nelements(t));
            }
            return false;
        }
    } log;
    tarn_context_params p = tarn_context_default_params();
    // The 256 spare positions leave room for the 17 single-token decodes after the prompt.
    p.n_ctx = (uint32_t) (depth + 256);
    p.n_batch = 512;
    p.n_ubatch = 512;
    p.n_threads = bench_arch::N_THREADS;
    p.n_threads_batch = bench_arch::N_THREADS;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
    p.type_k = NABLA_TYPE_F16;
    p.type_v = NABLA_TYPE_F16;
    p.cb_eval = chunk_log::eval;
    // The log is a local declared before the context, so the pointer stays valid for as long as
    // the context can call back.
    p.cb_eval_user_data = &log;
    p.no_perf = true;
    bench_arch::context_ptr ctx(tarn_init_from_model(m, p));
    if (!ctx) {
        fprintf(stderr, "cannot make a context\n");
        return 1;
    }
    bench_arch::batch_ptr b(tarn_batch_ext_init(ctx.get()));
    for (int64_t at = 0; at < depth; at += 512) {
        bench_arch::decode_tokens(ctx.get(), b.get(), at, std::min<int64_t>(512, depth - at), d41_test::NV);
    }
    const int steps = 16;
    // An untimed decode at position depth takes the first-use cost of the single-token shape; the
    // timed ones run at depth + 1 to depth + 16.
    bench_arch::decode_one(ctx.get(), b.get(), depth, d41_test::NV);
    const wall_clock::time_point t0 = wall_clock::now();
    for (int i = 1; i <= steps; i++) {
        bench_arch::decode_one(ctx.get(), b.get(), depth + i, d41_test::NV);
    }
    const double ms = 1e3 * bench_arch::seconds_between(t0, wall_clock::now()) / steps;
    // run_setting scans for exactly this wording, so the two formats must change together.
    printf("ms_per_token=%f idx_chunk_scores=%" PRId64 "\n", ms, log.max_scores);
    return 0;
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    // readlink adds no terminating zero, so the string is built from the returned length; a
    // failure gives an empty string.
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// Runs this program in child mode with the switch set; parses its line.
bool run_setting(const std::string & model, int64_t depth, bool sparse, double & ms, double & scores) {
    // The assignments in front of the command reach the child only, leaving this process's
    // environment as it was.
    const std::string cmd = "TARN_DSV41_SPARSE=" + std::string(sparse ? "1" : "0") + " DS41_BENCH_CHILD_MODEL='" +
                            model + "' DS41_BENCH_CHILD_DEPTH=" + std::to_string(depth) + " '" + self_exe() + "'";
    FILE * f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        return false;
    }
    char line[256] = {0};
    bool ok = false;
    // Reads on to the end of the output after a match, so the child can finish writing; once ok is
    // set, later lines are no longer parsed and cannot overwrite the values.
    while (fgets(line, sizeof(line), f) != nullptr) {
        ok = ok || sscanf(line, "ms_per_token=%lf idx_chunk_scores=%lf", &ms, &scores) == 2;
    }
    // pclose waits for the child, and success takes both a parsed line and exit status 0.
    return pclose(f) == 0 && ok;
}

// Kept outside the function so that main can delete the file; it stays empty when the decode
// benchmark does not run.
std::string g_model_path;

const std::string & generated_model() {
    std::string & path = g_model_path;
    if (path.empty()) {
        d41_test::d41_spec s;
        s.n_swa = 128;
        s.top_k = 64;
        s.cand_block_size = 64;
        s.cand_top_k_blocks = 8;
        // The process id keeps simultaneous runs from writing to the same file.
        path = "/tmp/bench-deepseek41-" + std::to_string(getpid()) + ".nabf";
        bench_arch::write_or_exit(d41_test::d41_fixture(s).w, path);
    }
    return path;
}

void BM_DecodeSparseOnOff(benchmark::State & state) {
    const int64_t depth = state.range(0);
    double on = 0.0, off = 0.0, scores_on = 0.0, scores_off = 0.0;
    // The measured time spans both children, including model loading and the prompt, so the
    // per-token results are in the counters.
    for (auto _ : state) {
        if (!run_setting(generated_model(), depth, true, on, scores_on) ||
            !run_setting(generated_model(), depth, false, off, scores_off)) {
            state.SkipWithError("a child run failed");
            return;
        }
    }
    state.counters["sparse_on_ms"] = on;
    state.counters["sparse_off_ms"] = off;
    // Below 1 means the sparse setting decoded faster.
    state.counters["on_over_off"] = off > 0.0 ? on / off : 0.0;
    state.counters["unfused_idx_chunk_scores"] = scores_off;
}
BENCHMARK(BM_DecodeSparseOnOff)->Arg(4096)->Arg(32768)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}   // namespace

int main(int argc, char ** argv) {
    const char * model = getenv("DS41_BENCH_CHILD_MODEL");
    const char * depth = getenv("DS41_BENCH_CHILD_DEPTH");
    // Has to come before the benchmark setup: a child that went on would run the benchmarks itself
    // and start further children.
    if (model != nullptr && depth != nullptr) {
        return child_decode(model, atoll(depth));
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!g_model_path.empty()) {
        unlink(g_model_path.c_str());
    }
    return 0;
}
