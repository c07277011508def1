// KQ mask fill of a micro-batch over a KV cache (F16 and F32; causal, no window) against a plain
// memset of the same bytes. Caches of 4k, 32k and 128k cells are filled with 1 or 32 sequences;
// micro-batches of 1 and 512 tokens (512 spread evenly over the sequences).
#include "kv-cache-fixtures.h"
#include "nabla-alloc.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <tuple>

using namespace tarn_test;

namespace {

// Compares the throughput of the mask fill with that of memset on the same tensor. A mask_setup
// fills a cache with history, places the micro-batch in the cells left over and allocates the
// mask; setup_for keeps one per argument tuple and both benchmarks reuse it. The constructor's
// order matters: the batch's positions continue the per-sequence counters of the history, and
// find_slot has to see the history already applied.
struct mask_setup {
    kv_test_model tm{1, 1, 8, 8};
    std::unique_ptr<tarn_kv_cache> kv;
    tarn_ubatch ub;
    tarn_nabla_context_ptr ctx;
    nabla_backend_buffer_holder buf;
    kq_mask_input in;
    size_t bytes = 0;

    mask_setup(uint32_t n_kv, uint32_t n_tokens, uint32_t n_seqs, bool f16) {
        kv_cache_opts o;
        o.kv_size = n_kv;
        o.n_seq_max = n_seqs;
        o.no_alloc = true;   // only the cells matter here
        kv = make_kv_cache(tm, o);
        // History: every cell but the micro-batch's, in blocks of 64 cells per sequence in turn.
        const uint32_t n_hist = n_kv - n_tokens;
        std::vector<kv_tok> hist;
        std::vector<tarn_pos> next(n_seqs, 0);
        std::vector<uint32_t> cells;
        for (uint32_t c = 0; c < n_hist; c++) {
            // With 32 sequences, cell 130 is in block 2 and goes to sequence 2; cell 2048 starts
            // block 32 and wraps around to sequence 0.
            const tarn_seq_id s = (tarn_seq_id) ((c / 64) % n_seqs);
            hist.push_back({next[s]++, {s}});
            cells.push_back(c);
        }
        slot_info si;
        si.strm = {0};
        si.idxs = {cells};
        if (!cells.empty()) {
            kv->apply_ubatch(si, make_kv_ubatch(hist));
        }
        std::vector<kv_tok> toks;
        // 512 tokens over 32 sequences give 16 each, so token 17 goes to sequence 1. One token
        // over 32 would give 0, and the lower bound of 1 avoids dividing by it below.
        const uint32_t per = std::max<uint32_t>(1, n_tokens / n_seqs);
        for (uint32_t i = 0; i < n_tokens; i++) {
            const tarn_seq_id s = (tarn_seq_id) std::min<uint32_t>(i / per, n_seqs - 1);
            toks.push_back({next[s]++, {s}});
        }
        ub = make_kv_ubatch(toks);
        si = kv->find_slot(ub, false);
        kv->apply_ubatch(si, ub);

        // The context holds only tensor metadata; the mask's data comes from the CPU buffer
        // allocated below.
        struct nabla_init_params p = {4 * nabla_tensor_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
        in.raw = nabla_new_tensor_4d(ctx.get(), f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, n_kv, n_tokens, 1, 1);
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
        bytes = nabla_nbytes(in.raw);
    }
};

mask_setup & setup_for(const benchmark::State & st) {
    // Setups live until the process exits. The 24 tuples of mask_args together hold about 1 GB of
    // mask data.
    static std::map<std::tuple<int64_t, int64_t, int64_t, int64_t>, std::unique_ptr<mask_setup>> cache;
    const auto key = std::make_tuple(st.range(0), st.range(1), st.range(2), st.range(3));
    auto & slot = cache[key];
    if (!slot) {
        slot = std::make_unique<mask_setup>((uint32_t) st.range(0), (uint32_t) st.range(1), (uint32_t) st.range(2),
                                            st.range(3) != 0);
    }
    return *slot;
}

void BM_kq_mask_fill(benchmark::State & st) {
    mask_setup & m = setup_for(st);
    for (auto _ : st) {
        // Overwrites the whole setup's mask in place, so iterations need no reset between them.
        m.kv->set_input_kq_mask(m.in, &m.ub, true);
        benchmark::DoNotOptimize(m.in.raw->data);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) m.bytes);
}

void BM_memset_same_bytes(benchmark::State & st) {
    mask_setup & m = setup_for(st);
    for (auto _ : st) {
        memset(m.in.raw->data, 0xFC, m.bytes);
        benchmark::DoNotOptimize(m.in.raw->data);
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t) st.iterations() * (int64_t) m.bytes);
}

// The argument order must match the range(0) to range(3) reads in setup_for.
void mask_args(benchmark::internal::Benchmark * b) {
    b->ArgNames({"n_kv", "tokens", "seqs", "f16"});
    for (int64_t f16 : {1, 0}) {
        for (int64_t n_kv : {4096, 32768, 131072}) {
            for (int64_t tokens : {1, 512}) {
                for (int64_t seqs : {1, 32}) {
                    b->Args({n_kv, tokens, seqs, f16});
                }
            }
        }
    }
    b->UseRealTime();
}

}   // namespace

BENCHMARK(BM_kq_mask_fill)->Apply(mask_args);
BENCHMARK(BM_memset_same_bytes)->Apply(mask_args);

BENCHMARK_MAIN();
