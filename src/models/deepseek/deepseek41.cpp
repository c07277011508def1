// "deepseek41": deepseek4's four hyper-connection streams, latent attention and experts, with
// compressed keys produced only by chosen source layers (ratio 1 or 2) and reused by the later
// compressed layers that point at them, an optional candidate-block stage that restricts later
// indexers to the blocks one indexer chose, and hashed n-gram (Engram) embeddings mixed into the
// streams before chosen layers. Stream weights are computed once per block and read by the next
// one (single pass); no next-n layers, no token-routed experts, and a plain head.
#include "deepseek.h"

#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"
#include "memory/tarn-kv-cache-dsv4-inputs.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace {

// epsilon on the pre weights and after the combination's softmax, as in deepseek4
const tarn_hc_pre_form HC_FORM = {true, true};

// Score elements one unfused indexer chunk aims at.
constexpr int64_t IDX_CHUNK_SCORES = INT64_C(1) << 26;
// Tokens of a stream are split into at most this many unfused indexer chunks.
constexpr int64_t IDX_MAX_CHUNKS = 64;

// Messages longer than 511 characters are cut off, since vsnprintf writes no more than the buffer
// holds and ends it with a zero byte.
std::string fmt(const char * f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof(buf), f, ap);
    va_end(ap);
    return buf;
}

[[noreturn]] void fail(const std::string & msg) { throw std::runtime_error(msg); }

// Per-layer lists may be empty or shorter than the layer count. Such a layer, or a negative index,
// yields null, which callers read as "no entry for this layer".
struct nabla_tensor * layer_entry(const std::vector<struct nabla_tensor *> & v, int il) {
    return il >= 0 && (size_t) il < v.size() ? v[(size_t) il] : nullptr;
}

// Unset: on; otherwise on when the integer value is not 0.
bool env_switch(const char * name) {
    const char * v = std::getenv(name);
    return v == nullptr || std::atoi(v) != 0;
}

// True when the batch has no token ids at all, or when this row's type entry is nonzero. The hash
// then uses the pad id for the row, and the keep mask zeroes its Engram contribution.
bool is_embd_row(const tarn_ubatch & ub, uint32_t i) {
    return ub.token == nullptr || (ub.type != nullptr && ub.type[i] != 0);
}

}   // namespace

// The environment is read on the first call only, so changing the variable later in the process
// has no effect. The switch chooses the fused indexer and the gathered attention path where the
// mask types allow them.
bool dsv41_sparse_enabled() {
    static const bool on = env_switch("TARN_DSV41_SPARSE");
    return on;
}

// Also latched on the first call. When on, embedding rows are copied on the host and uploaded as
// floats, provided the table can be read there; otherwise the graph looks the rows up from ids.
bool dsv41_host_gather_enabled() {
    static const bool on = env_switch("TARN_DSV41_HOST_GATHER");
    return on;
}

// ---- loading ----

void tarn_model_deepseek41::load_arch_hparams(tarn_model_loader & ml) {
    // The base loader runs first because the checks below read values it fills in, such as the
    // layer count, the compress ratios and the indexer top-k.
    tarn_model_deepseek4::load_arch_hparams(ml);
    tarn_hparams & hp = hparams;
    hp.n_embd_out_fixed = hp.n_embd;
    if (hp.indexer_top_k == 0) {
        fail("DeepSeek-V4.1 indexer top_k must be > 0");
    }
    const uint32_t n_layer = hp.n_layer();

    // Two independent lists name the layers that produce compressed keys and the layers that rank
    // them. They become per-layer flags, so duplicates and order in the metadata do not matter.
    std::vector<int32_t> kv_list;
    std::vector<int32_t> idx_list;
    ml.get_arr(LLM_KV_ATTENTION_KV_SOURCE_LAYERS, kv_list, true);
    ml.get_arr(LLM_KV_ATTENTION_INDEXER_SOURCE_LAYERS, idx_list, true);
    std::vector<bool> is_kv(n_layer, false);
    std::vector<bool> is_idx(n_layer, false);
    for (const auto * list : {&kv_list, &idx_list}) {
        for (int32_t v : *list) {
            if (v < 0 || (uint32_t) v >= n_layer) {
                fail("DeepSeek-V4.1 kv/index source layer out of range");
            }
            (list == &kv_list ? is_kv : is_idx)[(size_t) v] = true;
        }
    }

    // -1 marks an uncompressed layer. Graph and tensor code compare these entries with the layer's
    // own index to decide whether it is a source.
    dsv41_kv_src.fill(-1);
    dsv41_idx_src.fill(-1);
    // The nearest source at or before a layer is carried forward. With ratios {0,2,2,2,1}, key
    // sources {1,4} and index sources {1,3,4}, the key sources become {-1,1,1,1,4} and the index
    // sources {-1,1,1,3,4}. An uncompressed layer in between does not reset the carried values.
    int32_t last_kv = -1;
    int32_t last_idx = -1;
    for (uint32_t l = 0; l < n_layer; l++) {
        const uint32_t r = hp.compress_ratios[l];
        // A source with ratio 0 would have nothing to compress, and would still be carried forward
        // to later layers, so it is rejected before it can be recorded.
        if ((is_kv[l] || is_idx[l]) && r == 0) {
            fail(fmt("DeepSeek-V4.1 source layer %u has compress ratio 0", l));
        }
        if (is_kv[l]) {
            last_kv = (int32_t) l;
        }
        if (is_idx[l]) {
            last_idx = (int32_t) l;
        }
        if (r == 0) {
            continue;
        }
        // Requiring last_idx >= last_kv means a layer that starts new keys must also be an index
        // source; otherwise its users would apply top-k positions ranked against an earlier
        // layer's keys. The tests run left to right, so the sign checks protect the array reads
        // after them. Both sources must share the layer's ratio because entry numbers only line up
        // at equal ratios.
        const bool ok = r <= 2 && last_kv >= 0 && last_idx >= last_kv && hp.compress_ratios[(size_t) last_kv] == r &&
                        hp.compress_ratios[(size_t) last_idx] == r;
        if (!ok) {
            fail(fmt("DeepSeek-V4.1 layer %u: ratio %u without a matching kv/index source", l, r));
        }
        dsv41_kv_src[l] = last_kv;
        dsv41_idx_src[l] = last_idx;
    }
    // the cache reads its compressed storage from the key source; uncompressed layers own theirs
    for (uint32_t l = 0; l < n_layer; l++) {
        hp.kv_source_arr[l] = dsv41_kv_src[l] >= 0 ? (uint32_t) dsv41_kv_src[l] : l;
    }

    // The candidate stage is optional: a missing or negative key leaves it off, and the block keys
    // are then not read at all.
    int32_t cand = -1;
    ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_SOURCE_LAYER, cand, false);
    hp.indexer_candidate_source_layer = -1;
    if (cand >= 0) {
        ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_TOP_K_BLOCKS, hp.indexer_candidate_top_k_blocks);
        ml.get_key(LLM_KV_ATTENTION_INDEXER_CANDIDATE_BLOCK_SIZE, hp.indexer_candidate_block_size);
        // The range test comes first because the next test indexes by cand. A layer that is not
        // its own index source has no indexer to choose blocks, and a block size of 0 would later
        // be a divisor.
        if ((uint32_t) cand >= n_layer || dsv41_idx_src[(size_t) cand] != cand ||
            hp.indexer_candidate_block_size == 0 || hp.indexer_candidate_top_k_blocks == 0) {
            fail("DeepSeek-V4.1 invalid candidate selection (source must be an index source, block size and top-k "
                 "blocks > 0)");
        }
        // Only later index sources consume the blocks. Block ids count entries of the source's
        // compressed sequence, so a different ratio would give the same id another token range;
        // build_indexer also insists on equal entry counts.
        for (uint32_t l = (uint32_t) cand + 1; l < n_layer; l++) {
            if (dsv41_idx_src[l] == (int32_t) l && hp.compress_ratios[l] != hp.compress_ratios[(size_t) cand]) {
                fail("DeepSeek-V4.1 candidate consumers must share the source's compress ratio");
            }
        }
        hp.indexer_candidate_source_layer = cand;
    }

    std::vector<uint32_t> ple_list;
    ml.get_arr(LLM_KV_PLE_LAYERS, ple_list, false);
    // Cleared before the early return, so a model without Engram layers has ple_n_heads at 0. The
    // tensor, graph and input code use that value as the on/off switch.
    hp.ple_n_heads = 0;
    hp.ple_layers.reset();
    if (ple_list.empty()) {
        return;
    }
    uint32_t N = 0;
    uint32_t H = 0;
    uint32_t dim = 0;
    uint32_t pad = 0;
    std::vector<uint64_t> mult;
    std::vector<uint64_t> offs;
    std::vector<uint64_t> sizes;
    std::vector<int32_t> tmap;
    ml.get_key(LLM_KV_PLE_NGRAM_SIZE, N);
    ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, H);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, dim);
    ml.get_arr(LLM_KV_PLE_LAYER_MULTIPLIERS, mult, true);
    ml.get_arr(LLM_KV_PLE_HEAD_OFFSETS, offs, true);
    ml.get_arr(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes, true);
    ml.get_key(LLM_KV_ENGRAM_PAD_TOKEN_ID, pad);
    ml.get_arr(LLM_KV_ENGRAM_TOKEN_MAP, tmap, true);
    const uint64_t L = ple_list.size();
    // There are H heads for each n-gram length from 2 to N, so N = 3 and H = 4 give e = 8 heads
    // per Engram layer. The N >= 2 guard keeps the unsigned N - 1 from wrapping when N is 0.
    const uint64_t e = N >= 2 ? (uint64_t) (N - 1) * H : 0;
    // Multipliers hold N values per Engram layer, offsets and sizes e values per layer. With N =
    // 3, H = 4 and two layers that is 6 multipliers and 16 offsets, within the caps of 8 and 64
    // that bound the indexed writes below. The pad id must lie inside the token map because the
    // hash looks it up unchecked.
    const bool ok = N >= 2 && e > 0 && dim > 0 && mult.size() == (uint64_t) N * L && mult.size() <= 8 &&
                    offs.size() == e * L && sizes.size() == e * L && offs.size() <= 64 && pad < tmap.size();
    if (!ok) {
        fail("DeepSeek-V4.1 engram metadata is inconsistent");
    }
    // Strictly ascending order is required because the graph creates Engram inputs by rising layer
    // index, and the a-th input takes the a-th slice of multipliers and heads. A duplicate would
    // set one bit for two slices and shift the slices after it. Starting at -1 lets layer 0 pass.
    int64_t prev = -1;
    for (uint32_t v : ple_list) {
        if (v >= n_layer || (int64_t) v <= prev) {
            fail(fmt("DeepSeek-V4.1 engram layer %u is out of range or out of order", v));
        }
        hp.ple_layers.set(v);
        prev = v;
    }
    // Row ids are handed to the graph as int32, so offset + size must stay within the int32 range.
    // The test is written as a subtraction so that a huge 64-bit offset cannot wrap, and the size
    // is bounded first so that the subtraction cannot wrap either.
    const uint64_t lim = (uint64_t) std::numeric_limits<int32_t>::max();
    for (size_t j = 0; j < sizes.size(); j++) {
        if (sizes[j] < 2 || sizes[j] > lim || offs[j] > lim - sizes[j]) {
            fail(fmt("DeepSeek-V4.1 engram head %zu: bucket range out of range", j));
        }
        hp.ple_head_offsets[j] = (uint32_t) offs[j];
        hp.ple_head_vocab_sizes[j] = (uint32_t) sizes[j];
    }
    for (size_t j = 0; j < mult.size(); j++) {
        hp.ple_layer_multipliers[j] = mult[j];
    }
    hp.ple_ngram_size = N;
    hp.ple_heads_per_ngram = H;
    hp.ple_head_dim = dim;
    hp.engram_pad_token_id = pad;
    // The map is read as signed and stored as unsigned; an entry of -1 is recovered by the cast
    // back to int32 in the hash.
    engram_token_map.assign(tmap.begin(), tmap.end());
    // Set after the checks above have passed, so a nonzero count implies that the tables, limits
    // and layer bits are filled in.
    hp.ple_n_heads = (uint32_t) e;
}

// Declares the weights each layer owns. Compressor and index-key weights exist only on key
// sources, query-side index weights only on index sources, and Engram weights only on flagged
// layers. The graph must therefore test the same source arrays before it touches these pointers,
// which stay null elsewhere.
void tarn_model_deepseek41::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hc = hp.dsv4_hc_mult;
    const int64_t dk = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int64_t qr = hp.n_lora_q;
    const int64_t og = hp.dsv4_o_group_count;
    const int64_t ik = hp.indexer_head_size;
    const int64_t ih = hp.indexer_n_head;
    const int64_t n_expert = hp.n_expert;
    const int64_t e = hp.ple_n_heads;
    const int64_t dim = hp.ple_head_dim;
    // The attention output is cut into og equal groups of whole heads before wo_a, so a remainder
    // would leave heads without a group.
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab});
    if (e > 0) {
        // R is the smallest row count that covers every head's range: offsets 0 and 100 with sizes
        // 100 and 50 need max(100, 150) = 150 rows. The loop spans the heads of all Engram layers,
        // which share one table.
        int64_t R = 0;
        for (int64_t j = 0; j < e * (int64_t) hp.ple_layers.count(); j++) {
            R = std::max<int64_t>(R, (int64_t) hp.ple_head_offsets[(size_t) j] + hp.ple_head_vocab_sizes[(size_t) j]);
        }
        const std::string name = "per_layer_token_embd.weight";
        // The file may hold more rows than the heads need. The declared shape must match the file,
        // so its row count is taken over; fewer rows would let a hashed id point past the end, and
        // fail here.
        const struct nabla_tensor * meta = ml.get_tensor_meta(name);
        if (meta != nullptr) {
            if (meta->ne[1] < R) {
                fail(fmt("%s has %lld rows, too few for the Engram heads (%lld)", name.c_str(), (long long) meta->ne[1],
                         (long long) R));
            }
            R = meta->ne[1];
        }
        per_layer_tok_embd =
            tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {dim, R}, TARN_TENSOR_LAZY);
        // Marks a table that stays lazily read, so that set_input prefetches the hashed rows
        // before they are used. A table read in full is not entered in the set.
        if (per_layer_tok_embd != nullptr && ml.lazy_reads.contains(per_layer_tok_embd)) {
            prefetch_set[per_layer_tok_embd] = true;
        }
    }

    // Sized for n_layer_all although the loop fills only the first n_layer() entries; any
    // remaining ones keep default values.
    dl.assign(hp.n_layer_all, dsv4_layer());
    dl41.assign(hp.n_layer_all, dsv41_layer());
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[(size_t) il];
        dsv4_layer & d = dl[(size_t) il];
        dsv41_layer & d1 = dl41[(size_t) il];
        const uint32_t r = hp.compress_ratios[(size_t) il];
        const bool kv_source = dsv41_kv_src[(size_t) il] == il;
        const bool idx_source = dsv41_idx_src[(size_t) il] == il;

        create_dsv4_attn_weights(il, 0);
        if (kv_source) {
            d.comp_kv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il, {E, dk});
            d.comp_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il, {dk});
            // With ratio 1 a block is a single row whose softmax weight is 1 whatever its score,
            // so no gate weight exists and build_compressor uses zero scores.
            if (r > 1) {
                d.comp_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il, {E, dk});
            }
            // The index key is projected where the latent is produced, because both are stored
            // side by side in one cache entry. Index sources that reuse another layer's keys
            // therefore need only the query weights below.
            d1.idx_attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {dk, ik});
            d1.idx_k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {ik});
        }
        if (idx_source) {
            d.idx_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {qr, ih * ik});
            d.idx_proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {E, ih});
        }
        if (e > 0 && hp.is_ple((uint32_t) il)) {
            // The projection yields hc + 1 vectors of width E from a token's e gathered rows: one
            // key for each stream, followed by one value shared by the streams. build_engram
            // splits them by that layout.
            d1.engram_kv = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_KV, "weight", il, {dim * e, E * (hc + 1)});
            d1.engram_gate = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_GATE, "weight", il, {E, hc});
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, n_expert});
        d.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert});
        // Optional; when absent, batches with embeddings use exp_probs_b like the others.
        d.exp_probs_b_vl =
            tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B_VL, "bias", il, {n_expert}, TARN_TENSOR_NOT_REQUIRED);
        create_dsv4_expert_weights(il, 0);
    }
}

// Every graph type other than MTP gets the same graph. MTP is refused with an explanation because
// this model has no next-n layers to build it from.
std::unique_ptr<llm_graph_context> tarn_model_deepseek41::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        throw std::runtime_error("DeepSeek-V4.1 has no MTP graph: its DSpark draft is a separate DFLASH NABF file, "
                                 "used with --spec-type draft-dspark");
    }
    return std::make_unique<graph>(params);
}

// ---- Engram hashing and the graph input ----

void dsv41_engram_hash(const tarn_hparams & hp, const std::vector<uint32_t> & token_map, const tarn_ubatch & ub,
                       const std::vector<int32_t> & hist, uint32_t a, int32_t * out) {
    // Writes e row ids per token for the a-th Engram layer, so out must hold n_tokens * e values.
    // hist holds the N - 1 preceding tokens of each batch token, oldest first: with N = 3 the
    // token one step back is in slot 1 and the token two steps back in slot 0.
    const int64_t N = hp.ple_ngram_size;
    const int64_t Hn = hp.ple_heads_per_ngram;
    const int64_t e = hp.ple_n_heads;
    const int64_t n_map = (int64_t) token_map.size();
    NABLA_ASSERT(N >= 2 && (int64_t) hist.size() >= (int64_t) ub.n_tokens * (N - 1));
    // a mapped id; false for a token outside the map or one that maps to -1
    auto mapped = [&](int64_t t, int64_t & v) {
        // Negative ids count as outside the map. On failure v is left as it was, so the callers
        // put in the pad value themselves.
        if (t < 0 || t >= n_map) {
            return false;
        }
        const int32_t mv = (int32_t) token_map[(size_t) t];
        if (mv == -1) {
            return false;
        }
        v = mv;
        return true;
    };
    // The pad goes through the token map as well, so the hash sees mapped ids throughout.
    const int64_t pad = (int32_t) token_map[hp.engram_pad_token_id];
    const uint64_t * mult = hp.ple_layer_multipliers.data() + (size_t) a * N;
    std::vector<int64_t> c((size_t) N);
    for (uint32_t i = 0; i < ub.n_tokens; i++) {
        if (is_embd_row(ub, i) || !mapped(ub.token[i], c[0])) {
            c[0] = pad;
        }
        bool gone = false;
        for (int64_t k = 1; k < N; k++) {
            int64_t v = 0;
            // Once one step back is missing, all older steps are padded too, even if they hold
            // tokens, so a context never has a hole in the middle. At position 1 with N = 3, step
            // 1 reads the history and step 2 lies before the start and becomes pad. The position
            // test comes first, so no history slot is consulted for such a step.
            gone = gone || ub.pos[i] - k < 0 || !mapped(hist[(size_t) (i * (N - 1) + (N - 1 - k))], v);
            c[(size_t) k] = gone ? pad : v;
        }
        // The hash grows by one token per round, so after round k it covers k + 1 tokens and feeds
        // the heads of that n-gram length. Products wrap modulo 2^64 by the rules of unsigned
        // arithmetic, and the hash depends on that width.
        uint64_t h = (uint64_t) c[0] * mult[0];
        for (int64_t k = 1; k < N; k++) {
            h ^= (uint64_t) c[(size_t) k] * mult[k];
            for (int64_t t = 0; t < Hn; t++) {
                // Heads of one length share h and differ only in bucket count and offset. Tokens
                // {5, 3} with multipliers {7, 100} give 35 xor 300 = 271; sizes {100, 90} and
                // offsets {0, 100} then give rows 71 and 101. The load-time limit on offset + size
                // keeps the sum within int32.
                const size_t j = (size_t) (a * e + (k - 1) * Hn + t);
                out[i * e + (k - 1) * Hn + t] =
                    (int32_t) (h % (uint64_t) hp.ple_head_vocab_sizes[j] + hp.ple_head_offsets[j]);
            }
        }
    }
}

// Fills the inputs this graph actually has: Engram ids or rows, the keep mask, and the pin of the
// latest visible block. Tensors without a buffer are skipped, as there is nothing to write to.
void llm_graph_input_dsv41::set_input(const tarn_ubatch * ubatch) {
    const tarn_hparams & hp = model.hparams;
    const int64_t T = ubatch->n_tokens;
    if (!engram_inputs.empty()) {
        const int64_t e = hp.ple_n_heads;
        const int64_t n = e * T;
        // The history comes from the raw cache because the preceding tokens may belong to earlier
        // batches. ids then holds one block of e * T ids per Engram layer, in layer order.
        mctx->get_raw()->get_ngram_history(*ubatch, hp.ple_ngram_size - 1, hist);
        ids.resize((size_t) n * engram_inputs.size());
        // All layers are hashed before the first upload, so one prefetch call covers every row of
        // the batch and the reads that follow find them requested.
        for (size_t a = 0; a < engram_inputs.size(); a++) {
            dsv41_engram_hash(hp, model.engram_token_map, *ubatch, hist, (uint32_t) a, ids.data() + a * n);
        }
        const struct nabla_tensor * table = model.per_layer_tok_embd;
        if (model.prefetch_set.count(table) != 0) {
            tarn_tensor_prefetch_rows(table, ids.data(), ids.size());
        }
        for (size_t a = 0; a < engram_inputs.size(); a++) {
            struct nabla_tensor * t = engram_inputs[a];
            if (t == nullptr || t->buffer == nullptr) {
                continue;
            }
            const int32_t * src = ids.data() + a * n;
            // host_tables runs parallel to engram_inputs. A non-null entry means the tensor
            // expects the float rows themselves: n ids times the table width, which equals the dim
            // * e by T shape built in the graph. Otherwise the tensor expects the ids and the
            // graph does the lookup.
            if (host_tables[a] != nullptr) {
                staging.resize((size_t) (n * host_tables[a]->ne[0]));
                host_gather_rows(host_tables[a], src, n, staging.data());
                nabla_backend_tensor_set(t, staging.data(), 0, staging.size() * sizeof(float));
            } else {
                nabla_backend_tensor_set(t, src, 0, (size_t) n * sizeof(int32_t));
            }
        }
    }
    // Exists only for batches that carry both tokens and embeddings. A 0 cancels the Engram gate
    // on an embedding row, so its streams pass through unchanged.
    if (engram_keep != nullptr && engram_keep->buffer != nullptr) {
        std::vector<float> keep((size_t) T);
        for (int64_t i = 0; i < T; i++) {
            keep[(size_t) i] = is_embd_row(*ubatch, (uint32_t) i) ? 0.0f : 1.0f;
        }
        nabla_backend_tensor_set(engram_keep, keep.data(), 0, keep.size() * sizeof(float));
    }
    // Adds a large bonus to the block holding a token's newest visible entry, so that block
    // outranks ordinary scores and recent context stays among the candidates. With blocks of 64
    // and 130 visible entries, the last entry is number 129, in block 129 / 64 = 2. A token that
    // sees no entry keeps a row of zeros, which also avoids the -1 index.
    if (cand_pin != nullptr && cand_pin->buffer != nullptr) {
        const dsv4_comp_plan & plan = cand_csa ? mctx->get_csa_plan(*ubatch) : mctx->get_hca_plan(*ubatch);
        NABLA_ASSERT((int64_t) plan.n_visible.size() == (int64_t) ubatch->n_tokens);
        const int64_t n_blk = cand_pin->ne[0];
        const int64_t bs = hp.indexer_candidate_block_size;
        std::vector<float> pin((size_t) (n_blk * T), 0.0f);
        for (int64_t i = 0; i < T; i++) {
            const int64_t nv = plan.n_visible[(size_t) i];
            if (nv > 0) {
                NABLA_ASSERT((nv - 1) / bs < n_blk);
                pin[(size_t) (i * n_blk + (nv - 1) / bs)] = 1e30f;
            }
        }
        nabla_backend_tensor_set(cand_pin, pin.data(), 0, pin.size() * sizeof(float));
    }
}

// Accepts a new batch only when the tensors built earlier have the presence and shape it needs.
// The cache context is replaced first, because set_input on a reused graph must read the plans and
// history of the current batch.
bool llm_graph_input_dsv41::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const tarn_kv_cache_dsv4_context *>(params.mctx);
    const tarn_hparams & hp = model.hparams;
    const tarn_ubatch & u = params.ubatch;
    const int64_t T = u.n_tokens;
    // a graph built for token ids mixes Engram rows in; one built for embeddings does not
    const bool want_engram = hp.ple_n_heads > 0 && u.token != nullptr;
    // Engram inputs must be present exactly when they are wanted; the second term lets a model
    // without Engram layers through.
    bool ok = engram_inputs.empty() != want_engram || hp.ple_layers.none();
    for (const struct nabla_tensor * t : engram_inputs) {
        // The two input kinds have different shapes: ids are one flat row of e * T integers, while
        // host rows are a matrix with one column per token.
        ok = ok && (t->type == NABLA_TYPE_I32 ? t->ne[0] == (int64_t) hp.ple_n_heads * T : t->ne[1] == T);
    }
    // Mirrors the condition in the graph constructor. A keep tensor left over for a pure token
    // batch, or missing for a mixed one, forces a rebuild.
    const bool want_keep = !engram_inputs.empty() && u.embd != nullptr;
    ok = ok && (engram_keep != nullptr) == want_keep;
    if (engram_keep != nullptr) {
        ok = ok && engram_keep->ne[2] == T;
    }
    if (cand_pin == nullptr) {
        return ok;
    }
    // The pin has one column per block and one row per token, with streams in its last dimension.
    // The block count is rounded up: 130 entries in blocks of 64 make 3. A batch whose plan shows
    // no entries cannot reuse a graph that has a pin.
    const dsv4_comp_plan & plan = cand_csa ? mctx->get_csa_plan(u) : mctx->get_hca_plan(u);
    const int64_t bs = hp.indexer_candidate_block_size;
    return ok && plan.n_kv > 0 && (plan.n_kv + bs - 1) / bs == cand_pin->ne[0] &&
           cand_pin->ne[1] * cand_pin->ne[3] == T;
}

// ---- attention ----

struct nabla_tensor * tarn_model_deepseek41::graph::build_attn_dsv4_raw(llm_graph_input_dsv4 * inp,
                                                                        struct nabla_tensor * q,
                                                                        struct nabla_tensor * kv,
                                                                        struct nabla_tensor * sinks, float kq_scale,
                                                                        int il) const {
    // Attention over the raw window only, used by uncompressed layers and by compressed ones while
    // no entry is visible. One vector per token serves as both key and value and is shared by the
    // heads.
    const tarn_kv_cache_dsv4_raw_context * raw = inp->mctx->get_raw();
    struct nabla_tensor * R = layer_entry(inp->inp_raw.rot_k, il);
    // With a rotation set, the cache stores rotated vectors, so the query has to be rotated alike.
    // The values are those same vectors, so R is applied once more to the output; this relies on R
    // being its own inverse.
    if (R != nullptr) {
        q = apply_attn_rotation(q, R);
        kv = apply_attn_rotation(kv, R);
    }
    // Order matters here: the cache write is placed in the graph before the read from get_k, so
    // the attention sees this batch's own tokens as well as the older ones.
    nabla_graph_expand(gf, q);
    nabla_graph_expand(gf, kv);
    nabla_graph_expand(gf, raw->cpy_k(ctx0, kv, inp->inp_raw.k_idxs, il));
    struct nabla_tensor * rk = raw->get_k(ctx0, il);
    struct nabla_tensor * a =
        build_attn_mha(q, rk, rk, nullptr, inp->inp_raw.self_attn_mask.raw, nullptr, sinks, nullptr, 0, kq_scale, il);
    if (R != nullptr) {
        a = apply_attn_rotation(a, R);
    }
    cb(a, "attn_raw", il);
    return a;
}

// Turns blocks of ratio tokens into one cache entry each. Rows left over from earlier batches are
// kept in a state and joined with the new ones, so a block may straddle two batches. The result is
// published in comp_of for layers that keep their own copy, and the state is updated last.
void tarn_model_deepseek41::graph::build_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * cur, int il) {
    const dsv4_layer & L = dm().dl[(size_t) il];
    const dsv41_layer & L1 = m41().dl41[(size_t) il];
    const int64_t dk = n_embd_head_k;
    const int64_t ratio = hparams.compress_ratios[(size_t) il];
    const bool csa = ratio == 2;
    const dsv4_comp_inputs & ci = csa ? inp->csa : inp->hca;
    const tarn_dsv4_comp_state * st = csa ? inp->mctx->get_csa_state() : inp->mctx->get_hca_state();
    const dsv4_comp_view * view = csa ? inp->mctx->get_csa() : inp->mctx->get_hca();
    const rope_set rs = layer_rope(il);

    struct nabla_tensor * kvc = build_lora_mm(L.comp_kv, cur);
    cb(kvc, "comp_state_kv", il);
    // Ratio 1 gets constant zero scores: the softmax over a single row gives 1, so the weighted
    // sum below returns the row itself and both ratios share one path.
    struct nabla_tensor * score = ratio == 2
                                      ? build_lora_mm(L.comp_gate, cur)
                                      : nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, dk, n_tokens), 0.0f);
    cb(score, "comp_state_score", il);

    struct nabla_tensor * sk = st->get_state_kv(ctx0, il);
    struct nabla_tensor * ss = st->get_state_score(ctx0, il);
    // sk and ss are replaced by the results of the writes, which makes later reads in this graph
    // depend on the restore and see the restored rows.
    if (ci.state_restore_src_idxs != nullptr && ci.state_restore_dst_idxs != nullptr) {
        sk = st->write_kv(ctx0, nabla_get_rows(ctx0, sk, ci.state_restore_src_idxs), ci.state_restore_dst_idxs, il);
        ss = st->write_score(ctx0, nabla_get_rows(ctx0, ss, ci.state_restore_src_idxs), ci.state_restore_dst_idxs, il);
    }
    // Without write indexes no entry is written for this batch: comp_of stays null and only the
    // state updates below apply.
    if (ci.state_write_idxs != nullptr) {
        const int64_t n_blocks = ci.state_write_pos->ne[0];
        tarn_graph_require(ci.state_read_idxs != nullptr && ci.state_read_idxs->ne[0] == ratio * n_blocks,
                           "ci.state_read_idxs->ne[0] == ratio*n_blocks");
        // Read indexes address the live state rows first and the batch after them. With 4 live
        // rows, index 2 is a stored row and index 7 is token 3 of this batch.
        const int64_t n_live = st->get_n_rows();
        struct nabla_tensor * rows =
            nabla_concat(ctx0, nabla_view_2d(ctx0, sk, sk->ne[0], n_live, sk->nb[1], 0), kvc, 1);
        struct nabla_tensor * scs =
            nabla_concat(ctx0, nabla_view_2d(ctx0, ss, ss->ne[0], n_live, ss->nb[1], 0), score, 1);
        // The index list names ratio rows per block, back to back, so the reshape alone forms the
        // blocks.
        rows = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, rows, ci.state_read_idxs), dk, ratio, n_blocks);
        scs = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, scs, ci.state_read_idxs), dk, ratio, n_blocks);
        // softmax over the ratio rows of every channel
        rows = nabla_cont(ctx0, nabla_permute(ctx0, rows, 1, 0, 2, 3));
        scs = nabla_soft_max(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, scs, 1, 0, 2, 3)));
        struct nabla_tensor * latent = nabla_sum_rows(ctx0, nabla_mul(ctx0, rows, scs));
        latent = nabla_reshape_3d(ctx0, latent, dk, 1, n_blocks);
        latent = build_norm(latent, L.comp_norm, nullptr, LLM_NORM_RMS, il);
        cb(latent, "comp_latent", il);
        // The index key is taken from the latent before its rotary step, then gets its own
        // rotation at the block's position. Projecting after the latent was rotated would mix the
        // position into the key twice.
        struct nabla_tensor * key = build_lora_mm(L1.idx_attn_k, latent);
        key = build_norm(key, L1.idx_k_norm, nullptr, LLM_NORM_RMS, il);
        key = dsv4_rope(key, ci.state_write_pos, rs);
        cb(key, "comp_index_key", il);
        latent = dsv4_rope(latent, ci.state_write_pos, rs);
        // An entry is the latent in channels 0 to dk - 1 followed by the index key. The attention
        // views it at offset 0 and the indexer at offset dk, so this order must match both.
        struct nabla_tensor * entries = nabla_concat(ctx0, latent, key, 0);
        cb(entries, "comp_entries", il);
        // Expanded here so that the new entries are in the cache before build_attn_dsv41 reads it
        // back; tokens in this batch may already see them.
        nabla_graph_expand(gf, view->cpy_k(ctx0, entries, ci.state_write_idxs, il));
        comp_of[(size_t) il] = entries;
    }
    // Snapshot sources index the whole state tensor followed by the batch, not just the live rows
    // as above, so batch rows start at sk->ne[1] here. These copies are queued before the persist
    // step, which may overwrite the rows they read.
    if (ci.state_snapshot_src_idxs != nullptr && ci.state_snapshot_dst_idxs != nullptr) {
        nabla_graph_expand(
            gf, st->write_kv(ctx0, nabla_get_rows(ctx0, nabla_concat(ctx0, sk, kvc, 1), ci.state_snapshot_src_idxs),
                             ci.state_snapshot_dst_idxs, il));
        nabla_graph_expand(
            gf,
            st->write_score(ctx0, nabla_get_rows(ctx0, nabla_concat(ctx0, ss, score, 1), ci.state_snapshot_src_idxs),
                            ci.state_snapshot_dst_idxs, il));
    }
    // Persist sources index the batch alone: index 0 is its first token. This is how tokens of an
    // unfinished block reach the next batch.
    if (ci.state_persist_src_idxs != nullptr && ci.state_persist_dst_idxs != nullptr) {
        nabla_graph_expand(gf, st->write_kv(ctx0, nabla_get_rows(ctx0, kvc, ci.state_persist_src_idxs),
                                            ci.state_persist_dst_idxs, il));
        nabla_graph_expand(gf, st->write_score(ctx0, nabla_get_rows(ctx0, score, ci.state_persist_src_idxs),
                                               ci.state_persist_dst_idxs, il));
    }
}

// Ranks the compressed entries for each token and returns the indexes of the best ones as {k,
// tokens per stream, 1, streams}. A score is the weighted sum over index heads of relu(query .
// key), plus the visibility mask. At the candidate source it also records the chosen blocks; later
// indexers then rank only entries inside them.
struct nabla_tensor * tarn_model_deepseek41::graph::build_indexer(const dsv4_comp_inputs & ci,
                                                                  struct nabla_tensor * comp_all,
                                                                  struct nabla_tensor * qn, struct nabla_tensor * cur,
                                                                  struct nabla_tensor * pos,
                                                                  struct nabla_tensor * cand_pin, int il) {
    const dsv4_layer & L = dm().dl[(size_t) il];
    const int64_t dk = n_embd_head_k;
    const int64_t ik = hparams.indexer_head_size;
    const int64_t ih = hparams.indexer_n_head;
    struct nabla_tensor * mask = ci.kq_mask;
    const int64_t n_comp = mask->ne[0];
    const int64_t S = comp_all->ne[3];
    const int64_t Ts = n_tokens / S;
    // The fused operator is used only with a half-precision mask; in other cases the score is
    // assembled from plain operations in chunks.
    const bool fused = sparse && mask->type == NABLA_TYPE_F16;

    // Skips the dk latent channels of an entry and views only the index key, keeping the entry's
    // own strides.
    struct nabla_tensor * K = nabla_view_4d(ctx0, comp_all, ik, 1, n_comp, S, comp_all->nb[1], comp_all->nb[2],
                                            comp_all->nb[3], (size_t) dk * nabla_element_size(comp_all));
    if (nabla_is_quantized(K->type)) {
        // The unfused path reshapes K, which needs contiguous data, so the view is copied there.
        // The fused operator takes the strided view directly, and quantized storage is expanded to
        // floats for both.
        K = nabla_cast(ctx0, K, NABLA_TYPE_F32);
    } else if (!fused) {
        K = nabla_cont(ctx0, K);
    }
    cb(K, "idx_k", il);

    struct nabla_tensor * iq = nabla_reshape_3d(ctx0, build_lora_mm(L.idx_q_b, qn), ik, ih, n_tokens);
    // Queries are rotated at the token's position with the same rope settings the compressor
    // applied to the keys, so their dot products depend on relative distance.
    iq = dsv4_rope(iq, pos, layer_rope(il));
    cb(iq, "idx_q", il);
    iq = nabla_reshape_4d(ctx0, nabla_cont(ctx0, iq), ik, ih, Ts, S);
    // Head weights come from the layer input rather than from the query. The scale offsets the
    // growth of the sum with key width and head count: 64 channels and 4 heads give 1 / sqrt(256)
    // = 1/16.
    struct nabla_tensor * w = nabla_scale(ctx0, build_lora_mm(L.idx_proj, cur), 1.0f / std::sqrt((float) (ik * ih)));
    w = nabla_reshape_4d(ctx0, w, ih, Ts, 1, S);
    cb(w, "idx_weights", il);
    tarn_graph_require(mask->ne[1] == Ts, "ci.kq_mask->ne[1] == n_tok");

    // The fused operator handles all tokens at once, so the loop below runs a single time and its
    // branch can ignore t0.
    int64_t chunk = Ts;
    if (!fused) {
        // A chunk aims at 2^26 scores but is enlarged where needed to stay within 64 chunks. With
        // 4096 tokens, 65536 entries, 4 heads and one stream the terms are 64 and 256, so 256
        // tokens go in each of 16 chunks. Long contexts can therefore exceed the target, which
        // bounds graph size at the cost of memory.
        chunk =
            std::max<int64_t>({(Ts + IDX_MAX_CHUNKS - 1) / IDX_MAX_CHUNKS, IDX_CHUNK_SCORES / (n_comp * S * ih), 1});
        chunk = std::min(chunk, Ts);
    }

    const int32_t cand_src = hparams.indexer_candidate_source_layer;
    // The source itself ranks without restriction, since it makes the choice; only index sources
    // after it are limited. Both flags stay false when the stage is off or no pin was created.
    const bool pick_blk = il == cand_src && cand_pin != nullptr;
    const bool use_blk = cand_src >= 0 && cand_src < il && cand_blocks != nullptr;
    const int64_t bs = hparams.indexer_candidate_block_size;
    // Rounded up so that a partial last block counts, matching the width of the pin built in the
    // constructor. Block size is 0 when the stage is off, hence the guard.
    const int64_t n_blk = bs > 0 ? (n_comp + bs - 1) / bs : 0;
    tarn_graph_require(!pick_blk || cand_pin->ne[0] == n_blk, "!pick_blk || cand_pin->ne[0] == n_blk");
    // Saved block ids are meaningful only over the same entry count as at the source.
    tarn_graph_require(!use_blk || cand_n_comp == n_comp, "!use_blk || cand_n_comp == n_comp");
    // Early in a sequence there are fewer entries than the configured top-k, and a selection
    // cannot be wider than its row.
    const int64_t k_top = std::min<int64_t>(hparams.indexer_top_k, n_comp);

    // rows t0 .. t0 + n of every stream of a {ne0, Ts, 1, S} tensor
    auto rows_of = [&](struct nabla_tensor * t, int64_t t0, int64_t n) {
        return nabla_view_4d(ctx0, t, t->ne[0], n, 1, S, t->nb[1], t->nb[2], t->nb[3], (size_t) t0 * t->nb[1]);
    };

    struct nabla_tensor * tops = nullptr;
    struct nabla_tensor * blocks = nullptr;
    for (int64_t t0 = 0; t0 < Ts; t0 += chunk) {
        const int64_t n = std::min(chunk, Ts - t0);
        struct nabla_tensor * score = nullptr;
        if (fused) {
            score = nabla_lightning_indexer(ctx0, iq, K, w, mask);
        } else {
            struct nabla_tensor * q = nabla_cont(
                ctx0, nabla_view_4d(ctx0, iq, ik, ih, n, S, iq->nb[1], iq->nb[2], iq->nb[3], (size_t) t0 * iq->nb[2]));
            // Heads and tokens are folded into one dimension, so a single matrix product per
            // stream yields every query-entry dot product of the chunk.
            q = nabla_reshape_3d(ctx0, q, ik, ih * n, S);
            struct nabla_tensor * k3 = nabla_reshape_3d(ctx0, K, ik, n_comp, S);
            // relu(q_h . k_c) per head and entry, then summed over the heads with the token's weights
            struct nabla_tensor * hs = nabla_relu(ctx0, nabla_mul_mat(ctx0, k3, q));   // {n_comp, ih * n, S}
            hs = nabla_reshape_3d(ctx0, hs, n_comp, ih, n * S);
            // Heads move to the front so that the product with the token's weights sums over them.
            // Dot products 2 and -3 become 2 and 0 after relu, and weights 0.5 and 4 give 1.0.
            hs = nabla_cont(ctx0, nabla_permute(ctx0, hs, 1, 0, 2, 3));   // {ih, n_comp, n * S}
            struct nabla_tensor * wc = nabla_reshape_3d(ctx0, nabla_cont(ctx0, rows_of(w, t0, n)), ih, 1, n * S);
            score = nabla_reshape_4d(ctx0, nabla_mul_mat(ctx0, hs, wc), n_comp, n, 1, S);
            struct nabla_tensor * mc = rows_of(mask, t0, n);
            // The scores are floats, so a mask of another type is widened before it is added.
            mc = mc->type == NABLA_TYPE_F32 ? mc : nabla_cast(ctx0, mc, NABLA_TYPE_F32);
            score = nabla_add(ctx0, score, mc);
        }
        cb(score, "idx_score", il);
        if (pick_blk) {
            struct nabla_tensor * s2 = nabla_reshape_2d(ctx0, score, n_comp, n * S);
            // Pooling drops an incomplete last window, so the row is filled up with -infinity,
            // which never wins a maximum. With 130 entries and blocks of 64, 62 values are added
            // and the third block survives.
            if (n_blk * bs > n_comp) {
                struct nabla_tensor * ninf =
                    nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_blk * bs - n_comp, n * S), -INFINITY);
                s2 = nabla_concat(ctx0, s2, ninf, 0);
            }
            // A block is worth as much as its best visible entry, because the mask is already part
            // of the score. Adding the pin then favours the newest block.
            struct nabla_tensor * bsc = nabla_pool_1d(ctx0, s2, NABLA_OP_POOL_MAX, (int) bs, (int) bs, 0);
            bsc = nabla_reshape_4d(ctx0, bsc, n_blk, n, 1, S);
            bsc = nabla_add(ctx0, bsc, rows_of(cand_pin, t0, n));
            cb(bsc, "cand_block_score", il);
            const int64_t kb = std::min<int64_t>(n_blk, hparams.indexer_candidate_top_k_blocks);
            struct nabla_tensor * b = nabla_top_k(ctx0, bsc, (int) kb);
            // Chunks are joined along the token dimension, so they have to be visited in ascending
            // order for row i to belong to token i.
            blocks = blocks == nullptr ? b : nabla_concat(ctx0, blocks, b, 1);
        }
        // Builds a mask of 0 inside the chosen blocks and -infinity outside. With blocks of 2,
        // choices {0, 2} and 5 entries, the three block values expand to 0, 0, -inf, -inf, 0, -inf
        // and the view cuts off the sixth, which has no entry behind it.
        if (use_blk) {
            const int64_t kb = cand_blocks->ne[0];
            struct nabla_tensor * cb_rows = nabla_cont(ctx0, rows_of(cand_blocks, t0, n));
            cb_rows = nabla_reshape_2d(ctx0, cb_rows, kb, n * S);
            struct nabla_tensor * base =
                nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, n_blk, n * S), -INFINITY);
            struct nabla_tensor * zeros =
                nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, kb, n * S), 0.0f);
            struct nabla_tensor * cm = nabla_set_rows(ctx0, base, zeros, cb_rows);
            cm = nabla_reshape_2d(ctx0, nabla_repeat_4d(ctx0, cm, bs, n_blk, n * S, 1), bs * n_blk, n * S);
            cm = nabla_view_2d(ctx0, cm, n_comp, n * S, cm->nb[1], 0);
            cm = nabla_reshape_4d(ctx0, nabla_cont(ctx0, cm), n_comp, n, 1, S);
            cb(cm, "cand_mask", il);
            score = nabla_add(ctx0, score, cm);
        }
        // A token that sees fewer than k_top entries also gets masked ones among its picks. That
        // is tolerated because the attention applies the visibility mask to the selection again.
        struct nabla_tensor * top = nabla_top_k(ctx0, score, (int) k_top);
        tops = tops == nullptr ? top : nabla_concat(ctx0, tops, top, 1);
    }
    // Kept in the graph object for later index sources, together with the entry count against
    // which they check. Layers are built in order, so the source has run before any consumer.
    if (pick_blk) {
        cand_blocks = nabla_cont(ctx0, blocks);
        cand_n_comp = n_comp;
    }
    struct nabla_tensor * top = nabla_cont(ctx0, tops);
    cb(top, "idx_top_k", il);
    return top;
}

// Builds one layer's attention: raw window keys plus, for compressed layers, the entries chosen by
// the layer's index source. The order inside is fixed: new entries are written first, then ranked,
// then attended to. A source must have been built before its users, which the rising layer loop
// guarantees.
struct nabla_tensor * tarn_model_deepseek41::graph::build_attn_dsv41(llm_graph_input_dsv4 * inp,
                                                                     struct nabla_tensor * cur,
                                                                     struct nabla_tensor * pos,
                                                                     struct nabla_tensor * cand_pin, int il) {
    const tarn_model_deepseek41 & m = m41();
    const dsv4_layer & L = m.dl[(size_t) il];
    const int64_t dk = n_embd_head_k;
    const int64_t H = n_head;
    const int64_t og = hparams.dsv4_o_group_count;
    const int64_t olr = hparams.dsv4_o_lora_rank;
    const int64_t ik = hparams.indexer_head_size;
    const uint32_t ratio = hparams.compress_ratios[(size_t) il];
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");
    const rope_set rs = layer_rope(il);
    const float kq_scale = 1.0f / std::sqrt((float) dk);

    // The normalized low-rank query is kept because the indexer derives its own query from it.
    struct nabla_tensor * qn = build_norm(build_lora_mm(L.wq_a, cur), L.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qn, "qr_norm", il);
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(L.wq_b, qn), dk, H, n_tokens);
    q = dsv4_rope(q, pos, rs);
    cb(q, "q", il);
    struct nabla_tensor * kv = build_norm(build_lora_mm(L.wkv, cur), L.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    // This one rotated vector is used as key and as value, which is why the output needs the
    // inverse rotation at the end.
    kv = dsv4_rope(nabla_reshape_3d(ctx0, kv, dk, 1, n_tokens), pos, rs);
    cb(kv, "kv", il);

    struct nabla_tensor * out = nullptr;
    if (ratio == 0) {
        out = build_attn_dsv4_raw(inp, q, kv, L.attn_sinks, kq_scale, il);
    } else {
        const bool csa = ratio == 2;
        const dsv4_comp_inputs & ci = csa ? inp->csa : inp->hca;
        const tarn_dsv4_comp_state * st = csa ? inp->mctx->get_csa_state() : inp->mctx->get_hca_state();
        const dsv4_comp_view * view = csa ? inp->mctx->get_csa() : inp->mctx->get_hca();
        // The layer whose storage is read; it can be this layer itself even when another layer
        // produces the keys, as handled just below.
        const int32_t s = inp->mctx->get_comp_layer(il);
        const int32_t kv_src = m.dsv41_kv_src[(size_t) il];
        const int32_t idx_src = m.dsv41_idx_src[(size_t) il];
        tarn_graph_require(kv_src >= 0 && (int64_t) st->get_ratio() == ratio,
                           "hparams.dsv41_kv_src[il] >= 0 && (int64_t) comp_state->get_ratio() == ratio");
        // The compressor runs even if no entry is visible yet; otherwise the tokens of a still
        // open block would be lost to the next batch.
        if (kv_src == il && ci.state_pos != nullptr) {
            build_compressor(inp, cur, il);
        }
        // a layer on another device than its source keeps a copy of the source's new entries
        if (s == il && kv_src != il && ci.state_write_idxs != nullptr && comp_of[(size_t) kv_src] != nullptr) {
            nabla_graph_expand(gf, view->cpy_k(ctx0, comp_of[(size_t) kv_src], ci.state_write_idxs, il));
        }
        // Without a mask there are no compressed entries to attend to in this batch, so the layer
        // behaves like an uncompressed one.
        if (ci.kq_mask == nullptr) {
            out = build_attn_dsv4_raw(inp, q, kv, L.attn_sinks, kq_scale, il);
        } else {
            const int64_t n_comp = ci.kq_mask->ne[0];
            struct nabla_tensor * comp_all = view->get_k(ctx0, s);
            tarn_graph_require(comp_all->ne[0] == dk + ik && n_comp <= comp_all->ne[2],
                               "comp_all->ne[0] == n_embd_head + n_idx_embd && n_comp <= comp_all->ne[2]");
            const int64_t S = comp_all->ne[3];
            // Only the index source ranks; the layers that point at it pick up its stored result
            // and skip the cost of scoring.
            if (idx_src == il) {
                top_k_of[(size_t) il] = build_indexer(ci, comp_all, qn, cur, pos, cand_pin, il);
            }
            struct nabla_tensor * top = idx_src >= 0 ? top_k_of[(size_t) idx_src] : nullptr;
            tarn_graph_require(top != nullptr, "top_k && \"DeepSeek-V4.1: top-k source layer produced no top-k\"");
            const int64_t k = top->ne[0];

            const tarn_kv_cache_dsv4_raw_context * raw = inp->mctx->get_raw();
            struct nabla_tensor * R = layer_entry(inp->inp_raw.rot_k, il);
            if (R != nullptr) {
                q = apply_attn_rotation(q, R);
                kv = apply_attn_rotation(kv, R);
            }
            // The raw write has to precede the read here as well, for the reason given in
            // build_attn_dsv4_raw.
            nabla_graph_expand(gf, q);
            nabla_graph_expand(gf, kv);
            nabla_graph_expand(gf, raw->cpy_k(ctx0, kv, inp->inp_raw.k_idxs, il));
            struct nabla_tensor * kraw = raw->get_k(ctx0, il);
            struct nabla_tensor * raw_mask = inp->inp_raw.self_attn_mask.raw;
            const int64_t nraw = kraw->ne[2];
            // the latent halves of the visible entries {dk, 1, n_comp, S}
            struct nabla_tensor * latent =
                nabla_view_4d(ctx0, comp_all, dk, 1, n_comp, S, comp_all->nb[1], comp_all->nb[2], comp_all->nb[3], 0);

            // Gathering gives each token its own short key list instead of one long list with a
            // mask. It copies raw keys per token, so with a single stream it is limited to 32
            // tokens; with one token per stream the keys are already separate.
            const bool gathered = sparse && cparams.flash_attn && raw_mask->type == NABLA_TYPE_F16 &&
                                  ci.kq_mask->type == NABLA_TYPE_F16 && ((S == 1 && n_tokens <= 32) || n_tokens == S);
            if (gathered) {
                // Cached per index source, so layers sharing an indexer sort once. The references
                // returned by these maps are assigned through, which is what fills the cache.
                struct nabla_tensor *& sorted = top_sorted_cache[idx_src];
                if (sorted == nullptr) {
                    // Sorting goes through a float cast, and 32-bit floats represent integers
                    // exactly only up to 2^24. Beyond that, neighbouring indexes could compare as
                    // equal.
                    tarn_graph_require(n_comp <= (INT64_C(1) << 24), "n_comp <= (INT64_C(1) << 24)");
                    struct nabla_tensor * t2 = nabla_reshape_2d(ctx0, top, k, n_tokens);
                    // Picks {7, 2, 5} give the order {1, 2, 0}, and looking the picks up in that
                    // order gives {2, 5, 7}. The keys and the mask are both gathered with this one
                    // list, so their columns agree.
                    struct nabla_tensor * order =
                        nabla_argsort(ctx0, nabla_cast(ctx0, t2, NABLA_TYPE_F32), NABLA_SORT_ORDER_ASC);
                    sorted = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, t2, 1, k, n_tokens), order);
                    sorted = nabla_reshape_2d(ctx0, sorted, k, n_tokens);
                    cb(sorted, "comp_top_k_sorted", il);
                }
                // Keyed by storage layer and index source, since the gathered latents depend on
                // both what is stored and what was picked.
                struct nabla_tensor *& ksel = k_sel_cache[{s, idx_src}];
                if (ksel == nullptr) {
                    struct nabla_tensor * lat3 =
                        nabla_view_3d(ctx0, comp_all, dk, n_comp, S, comp_all->nb[2], comp_all->nb[3], 0);
                    // With one stream, the picks of all tokens index the same storage and are
                    // looked up as one flat list. With several there is one token per stream, so
                    // the lookup pairs each row of picks with its own stream.
                    if (S == 1) {
                        struct nabla_tensor * flat = nabla_reshape_1d(ctx0, sorted, k * n_tokens);
                        ksel = nabla_get_rows(ctx0, lat3, flat);
                    } else {
                        ksel = nabla_get_rows(ctx0, lat3, sorted);
                    }
                    ksel = nabla_reshape_4d(ctx0, ksel, dk, 1, k, n_tokens);
                    if (R != nullptr) {
                        ksel = apply_attn_rotation(ksel, R);
                    }
                    // The picks are joined to the raw keys below, and a concatenation needs one
                    // common type.
                    if (ksel->type != kraw->type) {
                        ksel = nabla_cast(ctx0, ksel, kraw->type);
                    }
                    cb(ksel, "comp_k_sel", il);
                }
                struct nabla_tensor * kr = kraw;
                // The raw keys of a single stream are repeated per token because each token now
                // has its own key list in the fourth dimension.
                if (S == 1 && n_tokens > 1) {
                    if (nabla_is_quantized(kraw->type)) {
                        kr = kraw;
                        int64_t have = 1;
                        // Quantized keys are repeated by joining the tensor to itself, doubling
                        // until the count is reached. For 5 tokens the size goes 1, 2, 4, then a
                        // view of one copy brings it to 5: three joins instead of four.
                        while (have < n_tokens) {
                            const int64_t add = std::min(have, n_tokens - have);
                            struct nabla_tensor * part = add == have
                                                             ? kr
                                                             : nabla_view_4d(ctx0, kr, kr->ne[0], kr->ne[1], kr->ne[2],
                                                                             add, kr->nb[1], kr->nb[2], kr->nb[3], 0);
                            kr = nabla_concat(ctx0, kr, part, 3);
                            have += add;
                        }
                    } else {
                        kr = nabla_repeat_4d(ctx0, kraw, dk, 1, nraw, n_tokens);
                    }
                }
                struct nabla_tensor * K = nabla_concat(ctx0, kr, ksel, 2);
                // The picked columns of the visibility mask follow the raw columns, in the same
                // order as the keys in K. Joining is done in floats and the result returned to
                // half precision, the type this path was chosen for. Layers with the same index
                // source share it.
                struct nabla_tensor *& msel = mask_sel_cache[idx_src];
                if (msel == nullptr) {
                    struct nabla_tensor * m3 = nabla_reshape_3d(ctx0, ci.kq_mask, 1, n_comp, n_tokens);
                    struct nabla_tensor * cm =
                        nabla_reshape_4d(ctx0, nabla_get_rows(ctx0, m3, sorted), k, 1, 1, n_tokens);
                    struct nabla_tensor * rm = nabla_cast(
                        ctx0, nabla_reshape_4d(ctx0, raw_mask, raw_mask->ne[0], 1, 1, n_tokens), NABLA_TYPE_F32);
                    msel = nabla_cast(ctx0, nabla_concat(ctx0, rm, cm, 0), NABLA_TYPE_F16);
                    cb(msel, "comp_kq_mask_sel", il);
                }
                out = build_attn_mha(q, K, K, nullptr, msel, nullptr, L.attn_sinks, nullptr, 0, kq_scale, il);
            } else {
                struct nabla_tensor * ck = latent;
                if (R != nullptr) {
                    // The rotation works on float data, so the latents are copied or widened first
                    // and returned to the raw key type afterwards.
                    ck = ck->type == NABLA_TYPE_F32 ? nabla_cont(ctx0, ck) : nabla_cast(ctx0, ck, NABLA_TYPE_F32);
                    ck = apply_attn_rotation(ck, R);
                    if (ck->type != kraw->type) {
                        ck = nabla_cast(ctx0, ck, kraw->type);
                    }
                } else if (nabla_is_quantized(ck->type)) {
                    // Quantized latents are expanded to floats first and then converted to the
                    // type of the raw keys they are joined with.
                    ck = nabla_cast(ctx0, nabla_cast(ctx0, ck, NABLA_TYPE_F32), kraw->type);
                } else {
                    ck = ck->type == kraw->type ? nabla_cont(ctx0, ck) : nabla_cast(ctx0, ck, kraw->type);
                }
                cb(ck, "comp_k", il);
                struct nabla_tensor * K = nabla_concat(ctx0, kraw, ck, 2);
                // In this path all visible entries stay in K and the picks are expressed in the
                // mask instead. Its columns follow the raw ones, as the latents follow the raw
                // keys.
                struct nabla_tensor * tm = build_topk_mask(ci.kq_mask, top, il);
                cb(tm, "comp_top_k_mask", il);
                struct nabla_tensor * mask = nabla_concat(ctx0, raw_mask, tm, 0);
                cb(mask, "comp_kq_mask", il);
                // An upper bound on the keys one query can use: the raw window plus its picks. A
                // window of 128, a raw mask 256 wide and 512 picks give 640. With the sparse
                // switch off, 0 is passed, as in the raw path.
                const int64_t n_kv_max = sparse ? std::min<int64_t>(hparams.n_swa, raw_mask->ne[0]) + k : 0;
                out = build_attn_mha(q, K, K, nullptr, mask, nullptr, L.attn_sinks, nullptr, n_kv_max, kq_scale, il);
            }
            if (R != nullptr) {
                out = apply_attn_rotation(out, R);
            }
            cb(out, "attn_comp", il);
        }
    }

    // the values were rotated keys: undo the rotation on the output
    out = nabla_reshape_3d(ctx0, nabla_is_contiguous(out) ? out : nabla_cont(ctx0, out), dk, H, n_tokens);
    // Undoing the rotation at the query's position leaves each value rotated by its distance from
    // that token, so the output depends on relative and not absolute positions.
    out = dsv4_rope(out, pos, rs, true);
    cb(out, "attn_derope", il);
    // The heads are split into og groups and the groups moved to the last dimension, so one
    // product applies a separate wo_a matrix to each. With 32 heads of 64 channels and 8 groups, a
    // group is 256 wide. The second permute puts the groups back side by side before wo_b.
    out = nabla_permute(ctx0, nabla_reshape_3d(ctx0, out, dk * H / og, og, n_tokens), 0, 2, 1, 3);
    struct nabla_tensor * o = nabla_mul_mat(ctx0, L.wo_a, out);
    cb(o, "attn_wo_a", il);
    o = nabla_reshape_2d(ctx0, nabla_cont(ctx0, nabla_permute(ctx0, o, 0, 2, 1, 3)), olr * og, n_tokens);
    struct nabla_tensor * y = build_lora_mm(L.wo_b, o);
    cb(y, "attn_out", il);
    return y;
}

// ---- Engram block ----

struct nabla_tensor * tarn_model_deepseek41::graph::build_engram(struct nabla_tensor * x, struct nabla_tensor * rows,
                                                                 struct nabla_tensor * keep, int il) const {
    // Adds a gated n-gram value to each stream of x. The value is common to the streams, while the
    // gate is computed per stream and token from the match between the stream and its own key.
    const dsv41_layer & L1 = m41().dl41[(size_t) il];
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t nt = n_tokens;
    tarn_graph_require(rows->ne[0] == (int64_t) (hparams.ple_head_dim * hparams.ple_n_heads) && rows->ne[1] == nt,
                       "rows->ne[0] == (int64_t) (hparams.ple_head_dim*hparams.ple_n_heads) && rows->ne[1] == nt");
    struct nabla_tensor * kv = build_lora_mm(L1.engram_kv, rows);
    cb(kv, "engram_kv", il);
    const size_t es = nabla_element_size(kv);
    // The first hc * n_embd channels are the stream keys and the last n_embd the value, so the
    // value's offset equals the size of the key part.
    struct nabla_tensor * keys =
        nabla_cont(ctx0, nabla_view_3d(ctx0, kv, n_embd, hc, nt, (size_t) n_embd * es, kv->nb[1], 0));
    struct nabla_tensor * value = nabla_cont(
        ctx0, nabla_view_3d(ctx0, kv, n_embd, 1, nt, (size_t) n_embd * es, kv->nb[1], (size_t) (hc * n_embd) * es));
    struct nabla_tensor * gw = L1.engram_gate;
    if (gw->type != NABLA_TYPE_F32) {
        gw = nabla_cast(ctx0, gw, NABLA_TYPE_F32);
    }
    // Both sides are normalized first, so the match does not depend on their magnitude. The
    // learned gate weights each channel per stream before the sum.
    struct nabla_tensor * prod = nabla_mul(
        ctx0, nabla_mul(ctx0, nabla_rms_norm(ctx0, x, norm_rms_eps), nabla_rms_norm(ctx0, keys, norm_rms_eps)), gw);
    struct nabla_tensor * dot = nabla_scale(ctx0, nabla_sum_rows(ctx0, prod), 1.0f / std::sqrt((float) n_embd));
    cb(dot, "engram_dot", il);
    // sign(dot) * sqrt(max(|dot|, 1e-6)), the sign +1 at 0
    struct nabla_tensor * sign = nabla_scale_bias(ctx0, nabla_step(ctx0, nabla_neg(ctx0, dot)), -2.0f, 1.0f);
    struct nabla_tensor * mag = nabla_sqrt(ctx0, nabla_clamp(ctx0, nabla_abs(ctx0, dot), 1e-6f, INFINITY));
    // The root flattens large matches: a dot of -4 gives sigmoid(-2), about 0.12, and a dot of 0
    // gives sigmoid(0.001), just above one half.
    struct nabla_tensor * gate = nabla_sigmoid(ctx0, nabla_mul(ctx0, sign, mag));
    if (keep != nullptr) {
        // A keep value of 0 closes the gate entirely; the sigmoid alone would still let part of
        // the pad n-gram's value through.
        gate = nabla_mul(ctx0, gate, keep);
    }
    cb(gate, "engram_gate", il);
    struct nabla_tensor * add = nabla_mul(ctx0, nabla_repeat_4d(ctx0, value, n_embd, hc, nt, 1), gate);
    return nabla_add(ctx0, x, add);
}

// ---- the graph ----

tarn_model_deepseek41::graph::graph(const llm_graph_params & params) :
    tarn_model_deepseek4::graph(params, base_only()) {
    // Inputs are created first and handed to the result, then the layers are built in order, then
    // the output rows are selected. The per-layer tables below start empty because layers share
    // tensors through them within this graph only.
    const tarn_model_deepseek41 & m = m41();
    tarn_require_memory(*this);
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t e = hparams.ple_n_heads;
    sparse = dsv41_sparse_enabled();
    const bool host_gather = dsv41_host_gather_enabled();
    top_k_of.assign((size_t) n_layer, nullptr);
    comp_of.assign((size_t) n_layer, nullptr);

    struct nabla_tensor * cur = build_inp_embd(model->tok_embd, 1.0f, host_gather);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_dsv4 * inp = build_attn_inp_dsv4();
    nabla_graph_expand(gf, inp->inp_raw.self_attn_mask.raw);

    auto in41 = std::make_unique<llm_graph_input_dsv41>(m, inp->mctx);
    std::vector<struct nabla_tensor *> engram_rows;
    // A batch of embeddings alone has no tokens to hash, so its layers run without Engram input.
    // can_reuse tests the same condition.
    if (e > 0 && ubatch.token != nullptr) {
        struct nabla_tensor * table = m.per_layer_tok_embd;
        const int64_t dim = hparams.ple_head_dim;
        // The host path needs a table readable by the host with exactly dim columns, since its
        // rows are copied straight into an input of width dim * e.
        const bool host = host_gather && can_gather_rows_host(table) && table->ne[0] == dim;
        for (int il = 0; il < (int) n_layer; il++) {
            if (!hparams.is_ple((uint32_t) il)) {
                continue;
            }
            struct nabla_tensor * rows = nullptr;
            if (host) {
                rows = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, dim * e, n_tokens);
                nabla_set_input(rows);
                nabla_set_name(rows, ("engram_rows_in-" + std::to_string(il)).c_str());
                // Inputs are appended in rising layer order, which is the slice order
                // dsv41_engram_hash expects, and each push has its counterpart in host_tables.
                in41->engram_inputs.push_back(rows);
                in41->host_tables.push_back(table);
            } else {
                struct nabla_tensor * ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, e * n_tokens);
                nabla_set_input(ids);
                nabla_set_name(ids, ("engram_ids-" + std::to_string(il)).c_str());
                in41->engram_inputs.push_back(ids);
                in41->host_tables.push_back(nullptr);
                rows = nabla_reshape_2d(ctx0, nabla_get_rows(ctx0, table, ids), dim * e, n_tokens);
                cb(rows, "engram_rows", il);
                nabla_graph_expand(gf, rows);
            }
            engram_rows.push_back(rows);
        }
    }
    // Pure token batches need no mask, so the tensor is created only when some rows may be
    // embeddings.
    if (e > 0 && ubatch.token != nullptr && ubatch.embd != nullptr) {
        in41->engram_keep = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, 1, n_tokens);
        nabla_set_input(in41->engram_keep);
        nabla_set_name(in41->engram_keep, "engram_keep");
    }
    const int32_t cand_src = hparams.indexer_candidate_source_layer;
    if (cand_src >= 0) {
        in41->cand_csa = hparams.compress_ratios[(size_t) cand_src] == 2;
        // A null mask means no compressed entries in this graph, so nothing can be pinned and the
        // candidate stage is skipped.
        struct nabla_tensor * mask = in41->cand_csa ? inp->csa.kq_mask : inp->hca.kq_mask;
        if (mask != nullptr) {
            const int64_t bs = hparams.indexer_candidate_block_size;
            // Follows the mask's token and stream dimensions, so the indexer can slice both by the
            // same token range.
            in41->cand_pin =
                nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, (mask->ne[0] + bs - 1) / bs, mask->ne[1], 1, mask->ne[3]);
            nabla_set_input(in41->cand_pin);
            nabla_set_name(in41->cand_pin, "cand_pin");
        }
    }
    // The pointers are taken before the move, after which in41 is empty. The result owns the input
    // object from then on.
    struct nabla_tensor * keep = in41->engram_keep;
    struct nabla_tensor * cand_pin = in41->cand_pin;
    res->add_input(std::move(in41));

    // All hc streams start as identical copies of the token embedding and diverge through the
    // layers.
    struct nabla_tensor * x =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, cur, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(x, "hc_init", -1);

    // g carries the pre weights from one layer's feed-forward mix to the next layer's attention,
    // and is still null at layer 0. n_ple counts the Engram layers passed so far and so selects
    // the matching entry of engram_rows.
    struct nabla_tensor * g = nullptr;
    size_t n_ple = 0;
    // Its own loop: hyper-connection streams, engram rows mixed in and compressed keys shared between layers.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[(size_t) il];
        const dsv4_layer & L = m.dl[(size_t) il];
        if (e > 0 && hparams.is_ple((uint32_t) il)) {
            if (!engram_rows.empty()) {
                x = build_engram(x, engram_rows[n_ple], keep, il);
                cb(x, "engram_out", il);
            }
            n_ple++;
        }
        capture_layer_inp(x, il);

        struct nabla_tensor * a_pre = nullptr;
        struct nabla_tensor * a_post = nullptr;
        struct nabla_tensor * a_comb = nullptr;
        // The pre weights computed here are not used for this attention, which is collapsed with g
        // from the layer before; they serve the feed-forward part further down. The post weights
        // and the combination apply to the attention output at once.
        build_hc_mix(*this, x, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &a_pre, &a_post, &a_comb, il, HC_FORM);
        struct nabla_tensor * h = build_hc_collapse_prev(*this, x, g, il);
        cb(h, "hc_attn_pre", il);
        h = build_norm(h, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * a = build_attn_dsv41(inp, h, inp_pos, cand_pin, il);
        struct nabla_tensor * x1 = build_hc_post(*this, a, x, a_post, a_comb, il, true);
        cb(x1, "hc_attn_post", il);

        struct nabla_tensor * b_post = nullptr;
        struct nabla_tensor * b_comb = nullptr;
        // Overwrites g only after the attention above has used the previous value. What is
        // computed here is read by the next layer, or by the final collapse after the last one.
        build_hc_mix(*this, x1, L.hc_ffn_fn, L.hc_ffn_scale, L.hc_ffn_base, &g, &b_post, &b_comb, il, HC_FORM);
        struct nabla_tensor * f = build_hc_collapse(*this, x1, a_pre, il);
        cb(f, "hc_ffn_pre", il);
        // Queues the updated streams and the mix results ahead of the expert nodes, although they
        // are only needed once the experts are done.
        nabla_graph_expand(gf, x1);
        nabla_graph_expand(gf, b_post);
        nabla_graph_expand(gf, b_comb);
        f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);

        // Computed here and passed in, so that build_moe_ffn takes these router logits as given.
        struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, f);
        cb(logits, "ffn_moe_logits", il);
        // The choice is made for the whole batch: one that carries embeddings uses the alternative
        // bias for its token rows too, if that bias was loaded.
        struct nabla_tensor * bias =
            ubatch.embd != nullptr && L.exp_probs_b_vl != nullptr ? L.exp_probs_b_vl : L.exp_probs_b;
        struct nabla_tensor * moe = build_moe_ffn(
            f, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, bias, n_expert,
            n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm && n_expert_used > 1, hparams.expert_weights_scale,
            (int32_t) hparams.expert_gating_func, il, logits, nullptr, nullptr, nullptr, 1e-5f);
        cb(moe, "ffn_moe_out", il);
        struct nabla_tensor * y = tarn_build_shared_expert_join(*this, f, moe, il);
        x = build_cvec(build_hc_post(*this, y, x1, b_post, b_comb, il, true), il);
        cb(x, "l_out", il);
    }

    // The streams of a token are flattened into one row so that a single lookup keeps them
    // together. g must be reduced with the same ids, or the final collapse would apply weights of
    // other tokens.
    if (inp_out_ids != nullptr) {
        struct nabla_tensor * flat =
            nabla_reshape_2d(ctx0, nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x), n_embd * hc, n_tokens);
        flat = nabla_get_rows(ctx0, flat, inp_out_ids);
        x = nabla_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]);
        g = nabla_get_rows(ctx0, nabla_cont(ctx0, g), inp_out_ids);
    }
    // Merges the streams into one vector per token using the last layer's g. The embedding
    // published below is therefore n_embd wide, in line with n_embd_out_fixed set at load time.
    struct nabla_tensor * e_out = build_hc_collapse(*this, x, g, -1);
    cb(e_out, "hc_out", -1);
    e_out = build_norm(e_out, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(e_out, "result_norm", -1);
    res->t_embd = e_out;
    struct nabla_tensor * logits = build_lora_mm(model->output, e_out);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// Binds the architecture id to a factory for this model class; extern gives the const object
// external linkage so that other translation units can refer to it.
extern const tarn_arch_record tarn_arch_record_deepseek41 = {{LLM_ARCH_DEEPSEEK41},
                                                             tarn_arch_make<tarn_model_deepseek41>};
