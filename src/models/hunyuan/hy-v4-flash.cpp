// "hy_v4_flash": the hy_v4 design (hyper-connection streams around latent attention with sinks and
// a sigmoid output gate, dense lead layers then shared experts) over a hybrid stack of windowed and
// full-attention layers. Full layers attend only to the positions a pooled indexer keeps: every
// `indexer_kpool` consecutive cached positions of a sequence form one pooled key (a learned
// per-channel softmax over the pool), each token keeps its best complete pools and, when asked, its
// own unfinished pool. Engram layers add, before their attention, a gated projection of rows looked
// up by hashing the current token with the tokens before it. Routed experts may work in a narrower
// latent width; post-attention and post-FFN norms; optional multi-section rope. Next-n layers are
// loaded but no graph runs them.
#include "hunyuan.h"

#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"
#include "memory/tarn-kv-cache-dsa.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// Epsilon of the engram norms: 2^-23.
constexpr float ENGRAM_EPS = 1.1920929e-7f;

// The cast gives null both for a null context and for another kind of cache. The two helpers below
// pass that null on, and their callers must expect it.
const tarn_kv_cache_dsa_iswa_context * as_dsa_iswa(const tarn_memory_context_i * m) {
    return dynamic_cast<const tarn_kv_cache_dsa_iswa_context *>(m);
}

// The cache whose cells record the tokens of every cached position.
const tarn_kv_cache_context * history_of(const tarn_memory_context_i * m) {
    // A null result is allowed here: the engram input then works with an empty history, and
    // compute fills the earlier tokens with the pad token.
    const auto * mc = as_dsa_iswa(m);
    return mc != nullptr && mc->get_dsa() != nullptr ? mc->get_dsa()->get_main() : nullptr;
}

// Unlike the history, this cache cannot be done without: the pool input refuses reuse when the
// result is null, since its set_input calls through the pointer unchecked.
const tarn_kv_cache_context * indexer_of(const tarn_memory_context_i * m) {
    const auto * mc = as_dsa_iswa(m);
    return mc != nullptr && mc->get_dsa() != nullptr ? mc->get_dsa()->get_idx() : nullptr;
}

// Each head's n_rot rotary values, stored as interleaved pairs, reordered to halves (all even-indexed
// values, then all odd-indexed ones), as the multi-section rope expects them.
struct nabla_tensor * pairs_to_halves(struct nabla_context * ctx, struct nabla_tensor * x) {
    // For n_rot 4, the values a0 a1 a2 a3 are viewed as two pairs and transposed, giving a0 a2 a1
    // a3. The first copy is needed because callers pass a view into wider rows, which cannot be
    // reshaped; the second because the permute changes only the strides.
    const int64_t n_rot = x->ne[0];
    struct nabla_tensor * t = nabla_reshape_4d(ctx, nabla_cont(ctx, x), 2, n_rot / 2, x->ne[1], x->ne[2]);
    t = nabla_cont(ctx, nabla_permute(ctx, t, 1, 0, 2, 3));
    return nabla_reshape_3d(ctx, t, n_rot, x->ne[1], x->ne[2]);
}

}   // namespace

// ---- hyper-parameters ----

namespace {

// Reads and checks the lookup tables of the engram layers, then copies them into the
// hyper-parameters and the model. An empty layer list returns before anything is set; the weight
// and graph code test ple_n_heads > 0 before they touch the engram table.
void load_engram_metadata(tarn_model_hy_v4_flash & m, tarn_model_loader & ml) {
    tarn_hparams & hp = m.hparams;
    std::vector<uint32_t> list;
    ml.get_arr(LLM_KV_PLE_LAYERS, list, false);
    if (list.empty()) {
        return;
    }
    ml.get_key(LLM_KV_PLE_NGRAM_SIZE, hp.ple_ngram_size);
    ml.get_key(LLM_KV_PLE_HEADS_PER_NGRAM, hp.ple_heads_per_ngram);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hp.ple_head_dim);
    std::vector<uint64_t> mult, offs, sizes;
    ml.get_arr(LLM_KV_PLE_LAYER_MULTIPLIERS, mult);
    ml.get_arr(LLM_KV_PLE_HEAD_OFFSETS, offs);
    ml.get_arr(LLM_KV_PLE_HEAD_VOCAB_SIZES, sizes);
    ml.get_key(LLM_KV_ENGRAM_PAD_TOKEN_ID, hp.engram_pad_token_id);
    std::vector<int32_t> map;
    ml.get_arr(LLM_KV_ENGRAM_TOKEN_MAP, map);

    const size_t n = list.size();
    const size_t N = hp.ple_ngram_size;
    // Each n-gram length from 2 to N has its own group of heads. With N = 3 and 8 heads per
    // n-gram, H is 2 * 8 = 16. An N of 0 is kept away from the subtraction, which would wrap in
    // unsigned arithmetic.
    const size_t H = N >= 1 ? (N - 1) * hp.ple_heads_per_ngram : 0;
    // The tables are flat, one block per engram layer: N multipliers and H offsets and sizes each.
    // With 2 layers, N = 3 and H = 16, that means 6 multipliers and 32 offsets and sizes. The pad
    // token must itself be an index into the token map.
    const bool ok = N >= 2 && H != 0 && hp.ple_head_dim != 0 && mult.size() == n * N && offs.size() == n * H &&
                    sizes.size() == n * H && sizes.size() <= hp.ple_head_vocab_sizes.size() &&
                    hp.engram_pad_token_id < map.size();
    if (!ok) {
        throw std::runtime_error("hy_v4_flash engram metadata is inconsistent");
    }
    for (size_t a = 0; a < n; a++) {
        const uint32_t il = list[a];
        // Strictly rising order also rules out duplicates, and more depends on it: the tables are
        // addressed by position in this list, while the graph creates its id tensors by walking
        // the layers upwards. Only with a sorted list does the a-th tensor belong to the a-th
        // table block.
        if (il >= hp.n_layer() || (a > 0 && il <= list[a - 1])) {
            throw std::runtime_error(tarn_format("hy_v4_flash engram layer %u is out of range or out of order", il));
        }
        hp.ple_layers.set(il);
    }
    const uint64_t lim = 2147483647ull;
    for (size_t j = 0; j < n * H; j++) {
        // The end of a bucket range may be at most 2^31 - 1, so the row ids that compute writes
        // fit in int32_t. Testing the offset first keeps the subtraction from wrapping: offset
        // 2147483000 allows a size of 647 but not 648.
        if (sizes[j] < 2 || offs[j] > lim || sizes[j] > lim - offs[j]) {
            throw std::runtime_error(tarn_format("hy_v4_flash engram head %zu: bucket range out of range", j));
        }
        hp.ple_head_offsets[j] = (uint32_t) offs[j];
        hp.ple_head_vocab_sizes[j] = (uint32_t) sizes[j];
    }
    m.engram_multipliers = mult;
    // A negative map entry turns into a large unsigned value here, -1 into 4294967295. compute
    // casts it back through int32_t, so it is negative again there and counts as having no engram
    // token.
    m.engram_token_map.assign(map.begin(), map.end());
    hp.ple_n_heads = (uint32_t) H;
}

}   // namespace

// Reads the hyper-parameters and refuses combinations that the graph could not run, so that later
// code can use them without checking again. The engram tables come last, as their layer numbers
// are checked against n_layer().
void tarn_model_hy_v4_flash::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    tarn_hy_load_common_hparams(hp, ml);
    ml.get_key(LLM_KV_EXPERT_LATENT_LENGTH, hp.n_expert_latent, false);

    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hp.freq_base_swa);
    // Windowed layers may have their own rope base but share the frequency scale of the full
    // layers.
    hp.freq_scale_swa = hp.freq_scale_train;
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    ml.get_arr(LLM_KV_ROPE_DIMENSION_SECTIONS, hp.rope_sections, false);
    if (hp.rope_sections[0] > 0 && hp.rope_sections[1] > 0) {
        int64_t sum = 0;
        bool ok = true;
        for (int k = 0; k < 4; k++) {
            ok &= hp.rope_sections[k] >= 0;
            sum += hp.rope_sections[k];
        }
        // Each section counts rotary pairs, and a pair takes two channels. With n_rot 64, the
        // sections must sum to 32, as 8 + 12 + 12 + 0 does.
        if (!ok || 2 * sum != (int64_t) hp.n_rot(0)) {
            throw std::runtime_error("hy_v4_flash: rope sections must sum to n_rot / 2");
        }
    }

    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL, hp.indexer_kpool);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KPOOL_SELECT_TAIL, hp.indexer_kpool_select_tail, false);
    ml.get_key_or_arr(LLM_KV_ATTENTION_INDEXER_TYPES, hp.indexer_types, hp.n_layer(), false);
    bool any = false;
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        any |= hp.is_indexer_full(il);
    }
    if (!any) {
        throw std::runtime_error("hy_v4_flash: no layer owns an indexer");
    }
    const uint32_t P = hp.indexer_kpool;
    // top_k counts positions while the selection works in whole pools, so it must divide evenly:
    // 2048 with pools of 4 is 512 pools. The test of P comes first and keeps a pool size of 0 away
    // from the remainder.
    if (P < 2 || hp.indexer_top_k % P != 0) {
        throw std::runtime_error(
            tarn_format("hy_v4_flash: indexer top_k %u must be a multiple of the pool size %u", hp.indexer_top_k, P));
    }
    // The tail takes one of the top_k / P groups. With just one group, select would be left with
    // zero history pools to choose.
    if (hp.indexer_kpool_select_tail && hp.indexer_top_k / P < 2) {
        throw std::runtime_error(
            "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group");
    }
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        if (!hp.is_indexer_full(il)) {
            continue;
        }
        if (hp.is_swa(il)) {
            throw std::runtime_error(
                tarn_format("hy_v4_flash: layer %u is a sliding-window layer and cannot own an indexer", il));
        }
        // indexer_rope leaves the first channels of a head unrotated and rotates the last n_rot,
        // so the head must be strictly wider than n_rot.
        if (hp.n_rot(il) >= hp.indexer_head_size) {
            throw std::runtime_error(
                tarn_format("hy_v4_flash: layer %u indexer key length %u must be larger than the rope dimension %u", il,
                            hp.indexer_head_size, hp.n_rot(il)));
        }
    }
    // refused at load rather than ending the process
    tarn_graph_require(hp.is_mla(), "hparams.is_mla()");
    if (!hp.is_swa_any()) {
        throw std::runtime_error("hy_v4_flash: no sliding-window layer, expected a hybrid stack");
    }
    uint32_t k_swa = 0, v_swa = 0;
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA_SWA, k_swa, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA_SWA, v_swa, false);
    // Zero means the file does not declare a separate size, which is accepted. The graph computes
    // its key width and attention scale once, outside the layer loop, and so relies on one
    // geometry for windowed and full layers.
    if ((k_swa != 0 && k_swa != hp.n_embd_head_k_mla()) || (v_swa != 0 && v_swa != hp.n_embd_head_v_mla())) {
        throw std::runtime_error(tarn_format("hy_v4_flash: needs one MLA geometry for both layer types, but the "
                                             "sliding-window layers declare key/value %u/%u against %u/%u",
                                             k_swa, v_swa, hp.n_embd_head_k_mla(), hp.n_embd_head_v_mla()));
    }
    for (uint32_t il = 0; il < hp.n_layer(); il++) {
        // The graph stores one latent key per token that all query heads share, with a head
        // dimension of 1, so any other count would not match the cached shape.
        if (hp.n_head_kv(il) != 1) {
            throw std::runtime_error(
                tarn_format("hy_v4_flash: layer %u has n_head_kv %u, expected 1 for MLA", il, hp.n_head_kv(il)));
        }
    }
    load_engram_metadata(*this, ml);
}

// ---- weights ----

void tarn_model_hy_v4_flash::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t hc = hp.dsv4_hc_mult;
    const int64_t n_rot = hp.n_rot(0);
    const int64_t k_mla = hp.n_embd_head_k_mla();
    const int64_t n_lora_q = hp.n_lora_q;
    const int64_t H_i = hp.indexer_n_head;
    const int64_t D = hp.indexer_head_size;
    const int64_t P = hp.indexer_kpool;
    const int64_t n_expert = hp.n_expert;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    // The shared experts are stored as one block of their summed width: 2 shared experts of width
    // 1024 give 2048.
    const int64_t n_shexp = hp.n_expert_shared * n_ff_exp;
    // This is the width the routed experts read and write. Without a latent length they work at
    // n_embd, and the two projections around them are not created, which the graph recognises by
    // their null pointers.
    const int64_t w = hp.n_expert_latent != 0 ? (int64_t) hp.n_expert_latent : n_embd;
    const int64_t E = hp.ple_head_dim;
    const int64_t H = hp.ple_n_heads;
    // refused at load rather than ending the process
    tarn_graph_require(n_rot < k_mla, "n_embd_head_qk_nope >= 1");

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});
    output_hc_fn = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_FN, "weight", -1, {n_embd * hc, hc});
    output_hc_base = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_BASE, "weight", -1, {hc});
    output_hc_scale = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_SCALE, "weight", -1, {1});
    if (H > 0) {
        int64_t R = 0;
        // The row count is the furthest end of any bucket range. The multipliers hold N values per
        // layer, so size / N * H visits every head of every engram layer. Ranges 0 + 1000 and 1000
        // + 500 give R = 1500, and no id from compute can reach that value.
        for (size_t j = 0; j < engram_multipliers.size() / hp.ple_ngram_size * (size_t) H; j++) {
            R = std::max<int64_t>(R, (int64_t) hp.ple_head_offsets[j] + hp.ple_head_vocab_sizes[j]);
        }
        per_layer_tok_embd = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {E, R}, TENSOR_LAZY);
    }

    // The side arrays run parallel to layers and are indexed with the same il, next-n layers
    // included.
    lx.assign(hp.n_layer_all, tarn_shexp_layer());
    fx.assign(hp.n_layer_all, flash_layer());
    hcw.assign(hp.n_layer_all, tarn_hy_hc_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        flash_layer & d = fx[il];
        const bool nextn = il >= (int) hp.n_layer();
        // Trunk tensors take no flag, whereas next-n tensors are marked as not required and
        // skipped. Nothing may count on the latter being present, and no graph asks for them,
        // since build_graph refuses the MTP type.
        const int f = nextn ? TENSOR_NOT_REQUIRED | TENSOR_SKIP : 0;
        const int64_t n_head = hp.n_head(il);
        tarn_hy_create_latent_attn(m, layer, x, il, n_head, d.attn_sinks, d.attn_gate, f);
        d.post_attn_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd}, f);
        if (!nextn) {
            tarn_hy_create_hc_layer(m, hcw[il], il, n_embd, hc);
        } else {
            x.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {n_embd}, f);
            x.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {n_embd}, f);
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * n_embd, n_embd}, f);
            x.nextn_shared_head_norm =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {n_embd}, f);
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        d.post_ffw_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd}, f);
        // In the trunk, only layers marked as owning an indexer get these weights. The query
        // weight starts from the n_lora_q residual of the attention instead of n_embd, which is
        // why select takes that residual as an argument. The ape tensor has one value per channel
        // and pool slot.
        if (nextn || hp.is_indexer_full((uint32_t) il)) {
            d.idx_attn_k = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_K, "weight", il, {n_embd, D}, f);
            d.idx_k_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_K_NORM, "weight", il, {D}, f);
            d.idx_value = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_VALUE, "weight", il, {D, D}, f);
            d.idx_gate = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il, {D, D}, f);
            d.idx_ape = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il, {D, P}, f);
            d.idx_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il, {D}, f);
            d.idx_attn_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {n_lora_q, D * H_i}, f);
            d.idx_proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {n_embd, H_i}, f);
        }
        if (!nextn && hp.is_ple((uint32_t) il)) {
            // The rows of all H heads are joined and projected once into hc keys and one value,
            // each n_embd wide. With 4 streams that makes 5 vectors, the value being the last; the
            // engram step cuts them apart in that order.
            d.engram_kv = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_KV, "weight", il, {E * H, n_embd * (hc + 1)});
            d.engram_kv_b = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_KV_B, "weight", il, {n_embd, hc + 1});
            d.engram_gate = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_GATE, "weight", il, {n_embd, hc});
            d.engram_lookup_norm = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_LOOKUP_NORM, "weight", il, {E, H});
            d.engram_pre_gamma = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_PRE_GAMMA, "weight", il, {n_embd});
            d.engram_hc_scale = tarn_arch_tensor(m, LLM_TENSOR_ENGRAM_HC_SCALE, "weight", il, {n_embd, hc});
        }
        // A dense lead layer ends here and keeps a null ffn_gate_inp, which is how the graph tells
        // the two kinds apart. Next-n layers always go on to the expert weights.
        if (!nextn && il < (int) hp.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hp.n_ff(il), f);
            continue;
        }
        if (n_expert == 0 || hp.n_expert_used(il) == 0) {
            throw std::runtime_error("hy_v4_flash: n_expert and n_expert_used must be > 0");
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, f);
        x.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, f | TENSOR_NOT_REQUIRED);
        // The router above is sized on n_embd, not on the latent width, so routing uses the full
        // input while the experts see the narrowed one.
        if (hp.n_expert_latent != 0) {
            d.ffn_routed_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTED_DOWN, "weight", il, {n_embd, w}, f);
            d.ffn_routed_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_ROUTED_UP, "weight", il, {w, n_embd}, f);
        }
        layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {w, n_ff_exp, n_expert}, f);
        layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {w, n_ff_exp, n_expert}, f);
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, w, n_expert}, f);
        layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {n_embd, n_shexp}, f);
        layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_shexp, n_embd}, f);
        layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {n_embd, n_shexp}, f);
    }
}

std::unique_ptr<llm_graph_context> tarn_model_hy_v4_flash::build_graph(const llm_graph_params & params) const {
    // Throwing here, before any graph object exists, matches the loader, which marks the next-n
    // tensors to be skipped.
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        throw std::runtime_error("hy_v4_flash: the MTP block is not supported yet");
    }
    return std::make_unique<graph>(params);
}

// ---- the engram input ----

llm_graph_input_hy_v4_flash::~llm_graph_input_hy_v4_flash() {
    // The vectors hold plain pointers to tensors created in the graph's context, so clearing them
    // releases no tensor.
    ids.clear();
    valid.clear();
}

// Turns a micro-batch and its token history into table rows, one vector per engram layer with H
// entries per token. Entry i * H + j is head j of token i, the order in which the graph reshapes
// the looked-up rows to [E, H, n_tokens]. It reads only the model and its arguments, never the
// tensors.
void llm_graph_input_hy_v4_flash::compute(const tarn_ubatch & ubatch, const std::vector<int32_t> & hist,
                                          std::vector<std::vector<int32_t>> & out_ids,
                                          std::vector<std::vector<float>> & out_valid) const {
    const tarn_hparams & hp = model.hparams;
    const uint32_t N = hp.ple_ngram_size;
    const uint32_t H = hp.ple_n_heads;
    const uint32_t per = hp.ple_heads_per_ngram;
    const size_t n_layers = model.engram_multipliers.size() / N;
    const uint32_t n_tokens = ubatch.n_tokens;
    const std::vector<uint32_t> & map = model.engram_token_map;

    // the engram token of a file token id, or -1 when it has none
    auto engram_token = [&](int64_t id) -> int64_t {
        // Ids outside the map, including negative ones, count as having no engram token, as do ids
        // whose entry is negative.
        if (id < 0 || (uint64_t) id >= map.size()) {
            return -1;
        }
        return (int64_t) (int32_t) map[(size_t) id];
    };
    const int64_t pad = engram_token(hp.engram_pad_token_id);

    // per token: e[0 .. N-1] and whether e[0] is the token's own
    std::vector<int64_t> e((size_t) n_tokens * N);
    std::vector<uint8_t> own(n_tokens, 0);
    for (uint32_t i = 0; i < n_tokens; i++) {
        int64_t cur = -1;
        // A row of type 1 is treated as carrying no token of its own, even though the batch has a
        // token array.
        const bool embd_row = ubatch.type != nullptr && ubatch.type[i] == 1;
        if (ubatch.token != nullptr && !embd_row) {
            cur = engram_token(ubatch.token[i]);
        }
        // A token without an engram id is hashed as the pad token but flagged as not its own, and
        // that flag later cancels the whole engram step for it.
        own[i] = cur >= 0 ? 1 : 0;
        e[(size_t) i * N] = cur >= 0 ? cur : pad;
        for (uint32_t k = 1; k < N; k++) {
            // the history lists positions pos - (N - 1) .. pos - 1
            const size_t at = (size_t) i * (N - 1) + (N - 1 - k);
            // For N = 3, token i owns the history slots 2i and 2i + 1. k = 1 reads 2i + 1, the
            // position just before, and k = 2 reads 2i, the one before that. An empty or short
            // history yields -1, which becomes the pad token.
            const int32_t t = at < hist.size() ? hist[at] : -1;
            const int64_t v = t >= 0 ? engram_token(t) : -1;
            e[(size_t) i * N + k] = v >= 0 ? v : pad;
        }
    }

    out_ids.assign(n_layers, std::vector<int32_t>((size_t) H * n_tokens));
    out_valid.assign(n_layers, std::vector<float>((size_t) H * n_tokens));
    for (size_t a = 0; a < n_layers; a++) {
        const uint64_t * mul = model.engram_multipliers.data() + a * N;
        const uint32_t * offs = hp.ple_head_offsets.data() + a * H;
        const uint32_t * sizes = hp.ple_head_vocab_sizes.data() + a * H;
        int32_t * dst = out_ids[a].data();
        float * val = out_valid[a].data();
        for (uint32_t i = 0; i < n_tokens; i++) {
            const int64_t * ei = e.data() + (size_t) i * N;
            // The hash is built up across the n-gram lengths, so each group of heads sees one
            // token more than the group before. With multipliers 3, 5, 7 and tokens 10, 4, 2, t
            // starts at 30, becomes 30 ^ 20 = 10 for the bigram heads and 10 ^ 14 = 4 for the
            // trigram heads.
            uint64_t t = mul[0] * (uint64_t) ei[0];
            const float flag = own[i] ? 1.0f : 0.0f;
            for (uint32_t k = 1; k < N; k++) {
                // The products wrap modulo 2^64, which is well defined for unsigned values and
                // part of the hash. A narrower or signed type would select different rows.
                t ^= mul[k] * (uint64_t) ei[k];
                for (uint32_t h = 0; h < per; h++) {
                    const uint32_t j = (k - 1) * per + h;
                    // The remainder picks a bucket within the head's own range: t = 10, size 7 and
                    // offset 100 give row 103. The limits checked at load keep the sum within
                    // int32_t.
                    dst[(size_t) i * H + j] = (int32_t) (uint32_t) (t % sizes[j] + offs[j]);
                    // The flag follows the current token alone. A missing earlier token is
                    // replaced by the pad and does not clear it.
                    val[(size_t) i * H + j] = flag;
                }
            }
        }
    }
}

void llm_graph_input_hy_v4_flash::set_input(const tarn_ubatch * ubatch) {
    // There are no ids when the model has no engram layers or the batch has no tokens. Returning
    // here also matters because compute divides by the n-gram size.
    if (ids.empty()) {
        return;
    }
    const uint32_t N = model.hparams.ple_ngram_size;
    std::vector<int32_t> hist;
    // Without a cache context the history stays empty, and every earlier token is hashed as the
    // pad.
    if (mctx != nullptr) {
        mctx->get_token_history(*ubatch, N - 1, hist);
    }
    std::vector<std::vector<int32_t>> host_ids;
    std::vector<std::vector<float>> host_valid;
    compute(*ubatch, hist, host_ids, host_valid);
    // The row ids are known before the graph runs, so the rows of a table in the prefetch set can
    // be requested ahead of the lookup.
    if (model.per_layer_tok_embd != nullptr && model.prefetch_set.count(model.per_layer_tok_embd) != 0) {
        for (const std::vector<int32_t> & v : host_ids) {
            tarn_tensor_prefetch_rows(model.per_layer_tok_embd, v.data(), v.size());
        }
    }
    for (size_t a = 0; a < ids.size() && a < host_ids.size(); a++) {
        // A tensor that received no buffer has no storage to write to, so it is passed over.
        if (ids[a]->buffer != nullptr) {
            nabla_backend_tensor_set(ids[a], host_ids[a].data(), 0, host_ids[a].size() * sizeof(int32_t));
        }
        if (valid[a]->buffer != nullptr) {
            nabla_backend_tensor_set(valid[a], host_valid[a].data(), 0, host_valid[a].size() * sizeof(float));
        }
    }
}

bool llm_graph_input_hy_v4_flash::can_reuse(const llm_graph_params & params) {
    // The context must be replaced before any early return: set_input reads the history through
    // it, and the one stored earlier belongs to a previous batch.
    mctx = history_of(params.mctx);
    if (ids.empty()) {
        return true;
    }
    // The id tensors are flat, so their length alone fixes the token count: 16 heads and 512
    // tokens need exactly 8192 entries.
    const int64_t want = (int64_t) model.hparams.ple_n_heads * params.ubatch.n_tokens;
    for (const struct nabla_tensor * t : ids) {
        if (t->ne[0] != want) {
            return false;
        }
    }
    return true;
}

// ---- the pool input ----

void tarn_model_hy_v4_flash::llm_graph_input_pool::set_input(const tarn_ubatch * ubatch) {
    // All four tensors are filled together from the cache, because the cells that make up a pool
    // can differ from one micro-batch to the next.
    mctx->set_input_pools(pool_idxs, pool_pos, pool_mask, tail_idxs, ubatch, kpool);
}

bool tarn_model_hy_v4_flash::llm_graph_input_pool::can_reuse(const llm_graph_params & params) {
    mctx = indexer_of(params.mctx);
    if (mctx == nullptr) {
        return false;
    }
    // The second test repeats the pool count formula of the graph constructor, and the two must
    // stay the same. With 4 sequences, 4096 cells and pools of 4, n_pool is 4 + 1024 = 1028; once
    // the cache reports more cells, the stored shapes no longer fit and the graph is built anew.
    return tail_idxs->ne[1] == (int64_t) params.ubatch.n_tokens &&
           n_seq_max + (int64_t) mctx->get_n_kv() / kpool == n_pool;
}

// ---- graph ----

namespace {

// Holds the longer steps of the graph constructor, which makes one as a local. It only borrows the
// graph, the model and the tensor context, and so must not outlive them.
struct flash_builder {
    const tarn_model_hy_v4_flash::graph & g;
    const tarn_model_hy_v4_flash & m;
    struct nabla_context * ctx;

    // Rope of indexer queries or pooled keys [D, heads, rows]: the last n_rot values of each head.
    struct nabla_tensor * indexer_rope(struct nabla_tensor * x, struct nabla_tensor * pos, int il) const {
        const int64_t D = x->ne[0];
        const int64_t rot = g.hparams.n_rot((uint32_t) il);
        tarn_graph_require(D - rot > 0, "n_nope > 0");
        struct nabla_tensor * keep = nabla_view_3d(ctx, x, D - rot, x->ne[1], x->ne[2], x->nb[1], x->nb[2], 0);
        struct nabla_tensor * pe =
            nabla_view_3d(ctx, x, rot, x->ne[1], x->ne[2], x->nb[1], x->nb[2], nabla_row_size(x->type, D - rot));
        // The rotated part stays in halves order afterwards. That is harmless for the scores,
        // because queries and pooled keys both pass through this function and a dot product does
        // not depend on a channel order they share. Reordering only one side would break the
        // match.
        if (g.hparams.use_mrope()) {
            pe = pairs_to_halves(ctx, pe);
        }
        pe = g.build_rope(pe, pos, il);
        g.cb(pe, "indexer_rope", il);
        return nabla_concat(ctx, nabla_cont(ctx, keep), pe, 0);
    }

    // The KQ mask of full layer il that keeps only the positions of the chosen pools (and the tail).
    struct nabla_tensor * select(struct nabla_tensor * cur, struct nabla_tensor * qr, struct nabla_tensor * pos,
                                 const tarn_kv_cache_context * idx, llm_graph_input_attn_k_dsa * dsa,
                                 tarn_model_hy_v4_flash::llm_graph_input_pool * pool, int il) const {
        // The path is: index queries and rows from the current tokens, store the rows, pool the
        // cached rows into keys, score each pool for each token, take the best ones and open their
        // cells in the mask. The tensors qr and cur are those the layer's attention has already
        // computed.
        const tarn_model_hy_v4_flash::flash_layer & w = m.fx[il];
        const tarn_hparams & hp = g.hparams;
        const int64_t D = hp.indexer_head_size;
        const int64_t Hi = hp.indexer_n_head;
        const int64_t P = hp.indexer_kpool;
        const int64_t n_tokens = g.n_tokens;
        const int64_t n_kv = idx->get_n_kv();
        const int64_t n_pool = pool->n_pool;
        const bool tail_on = hp.indexer_kpool_select_tail;

        struct nabla_tensor * iq = nabla_reshape_3d(ctx, g.build_lora_mm(w.idx_attn_q_b, qr), D, Hi, n_tokens);
        iq = indexer_rope(iq, pos, il);
        g.cb(iq, "indexer_q", il);
        struct nabla_tensor * k =
            g.build_norm(g.build_lora_mm(w.idx_attn_k, cur), w.idx_k_norm, nullptr, LLM_NORM_RMS, il);
        g.cb(k, "indexer_k", il);
        // Value and gate are cached unpooled, side by side in one row of width 2 * D. The members
        // of a pool may arrive in different micro-batches, so the pooling can only be done when
        // the cache is read.
        struct nabla_tensor * value = g.build_lora_mm(w.idx_value, k);
        struct nabla_tensor * gate = g.build_lora_mm(w.idx_gate, k);
        g.cb(gate, "indexer_gate", il);
        struct nabla_tensor * row = nabla_reshape_3d(ctx, nabla_concat(ctx, value, gate, 0), 2 * D, 1, n_tokens);
        // The write is put into the graph before the read below is created, so that the pools also
        // see the rows of the current micro-batch.
        nabla_graph_expand(g.gf, idx->cpy_k(ctx, row, dsa->k_idxs_idx, il));
        struct nabla_tensor * k_lid = idx->get_k(ctx, il);
        // The reshape that follows assumes one row of 2 * D per cell and a single stream; with
        // several streams, the cell numbers in pool_idxs would not address the flattened rows.
        tarn_graph_require(k_lid->ne[0] == 2 * D && k_lid->ne[1] == 1 && k_lid->ne[2] == n_kv && k_lid->ne[3] == 1,
                           "k_lid->ne[0] == 2*n_idx && k_lid->ne[1] == 1 && k_lid->ne[2] == n_kv && k_lid->ne[3] == 1");

        // the pooled key of every pool: per channel, a softmax over the pool's slots of gate + ape
        struct nabla_tensor * rows = nabla_get_rows(ctx, nabla_reshape_2d(ctx, k_lid, 2 * D, n_kv),
                                                    nabla_reshape_1d(ctx, pool->pool_idxs, P * n_pool));
        rows = nabla_reshape_3d(ctx, rows, 2 * D, P, n_pool);
        // The two views split the row in the order it was joined when stored: the first D channels
        // are the value, the last D the gate.
        struct nabla_tensor * vals = nabla_view_3d(ctx, rows, D, P, n_pool, rows->nb[1], rows->nb[2], 0);
        struct nabla_tensor * gates =
            nabla_view_3d(ctx, rows, D, P, n_pool, rows->nb[1], rows->nb[2], nabla_row_size(rows->type, D));
        struct nabla_tensor * logits = nabla_add(ctx, nabla_cont(ctx, gates), w.idx_ape);
        // The softmax works along the first dimension, so the pool slots are moved there and each
        // channel gets its own weights. For a pool of 2 with logits 0 and ln 3 the weights are
        // 0.25 and 0.75, and values 4 and 8 pool to 7.
        struct nabla_tensor * wts = nabla_soft_max(ctx, nabla_cont(ctx, nabla_transpose(ctx, logits)));
        struct nabla_tensor * vt = nabla_cont(ctx, nabla_transpose(ctx, nabla_cont(ctx, vals)));
        struct nabla_tensor * pk = nabla_reshape_2d(ctx, nabla_sum_rows(ctx, nabla_mul(ctx, wts, vt)), D, n_pool);
        pk = g.build_norm(pk, w.idx_norm, nullptr, LLM_NORM_RMS, il);
        // A pooled key is rotated once at the position given for its pool, not at those of its
        // members. It has a head dimension of 1, since all query heads are scored against the same
        // key.
        pk = indexer_rope(nabla_reshape_3d(ctx, pk, D, 1, n_pool), pool->pool_pos, il);
        g.cb(pk, "indexer_pool_k", il);

        // One weight per indexer head comes from the token itself. The scale accounts for heads
        // and channels together: 32 heads of 128 channels give 1 / sqrt(4096) = 1/64.
        struct nabla_tensor * wq =
            nabla_scale(ctx, g.build_lora_mm(w.idx_proj, cur), 1.0f / std::sqrt((float) (Hi * D)));
        g.cb(wq, "indexer_weights", il);
        struct nabla_tensor * score = nabla_lightning_indexer(ctx, iq, pk, wq, pool->pool_mask);
        g.cb(score, "indexer_score", il);

        // This is the number of history pools per token. With top_k 2048, pools of 4 and the tail
        // on, it is 512 - 1 = 511. A small cache lowers it to n_pool, as the top-k cannot return
        // more entries than there are scores.
        const int64_t Z = std::min<int64_t>(hp.indexer_top_k / P - (tail_on ? 1 : 0), n_pool);
        struct nabla_tensor * chosen = nabla_top_k(ctx, score, (int) Z);
        struct nabla_tensor * kq_mask = dsa->self_attn_mask.raw;
        struct nabla_tensor * tail = tail_on ? pool->tail_idxs : nullptr;
        // One operation takes the mask, the choice, the scores and the pool cells and replaces the
        // chain of steps below. A change to the selection rule has to be made on both paths.
        if (g.cparams.fused_topk_mask) {
            struct nabla_tensor * mask = nabla_top_k_mask(ctx, kq_mask, chosen, score, pool->pool_idxs, tail);
            g.res->add_fused_node({TARN_FUSED_TOPK_MASK, mask, il});
            g.cb(mask, "indexer_sel", il);
            return mask;
        }
        // the chosen pools' cells, then the tail; a pool chosen with a masked score (fewer visible
        // pools than chosen ones) opens nothing
        struct nabla_tensor * cells =
            nabla_get_rows(ctx, pool->pool_idxs, nabla_reshape_1d(ctx, nabla_cont(ctx, chosen), Z * n_tokens));
        cells = nabla_reshape_2d(ctx, cells, P * Z, n_tokens);
        // Fetches, for each token, the scores of the pools it chose, so that masked choices can be
        // told from real ones.
        struct nabla_tensor * picked = nabla_get_rows(ctx, nabla_reshape_3d(ctx, score, 1, n_pool, n_tokens), chosen);
        // Adding 1e30 makes an ordinary score positive, so the step gives 1, while minus infinity
        // stays minus infinity and gives 0.
        struct nabla_tensor * ok =
            nabla_step(ctx, nabla_scale_bias(ctx, nabla_reshape_3d(ctx, picked, 1, Z, n_tokens), 1.0f, 1e30f));
        // Each pool's flag is repeated for its P cells, in the order in which the cells were laid
        // out above.
        ok = nabla_reshape_2d(ctx, nabla_repeat_4d(ctx, ok, P, Z, n_tokens, 1), P * Z, n_tokens);
        if (tail != nullptr) {
            // Tail slots are flagged 1 without looking at any score, so tail_idxs must hold usable
            // cell numbers in all P slots of every token.
            cells = nabla_concat(ctx, cells, tail, 0);
            struct nabla_tensor * ones = nabla_fill(ctx, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, P, n_tokens), 1.0f);
            ok = nabla_concat(ctx, ok, ones, 0);
        }
        const int64_t n_sel = cells->ne[0];
        // invalid slots write into one spare row past the cache that is cut away
        struct nabla_tensor * spare = nabla_fill(ctx, nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1), (float) n_kv);
        // The choice between cell and spare is done in arithmetic. With n_kv 4096, cell 5 with
        // flag 1 gives (5 - 4096) * 1 + 4096 = 5, and with flag 0 it gives 4096. Float holds such
        // integers exactly up to 2^24, so the cast back returns the same cell.
        struct nabla_tensor * target = nabla_cast(ctx, cells, NABLA_TYPE_F32);
        target = nabla_add(ctx, nabla_mul(ctx, nabla_sub(ctx, target, spare), ok), spare);
        target = nabla_cast(ctx, target, NABLA_TYPE_I32);
        // The spare index was taken from the indexer cache, while the extra row is placed by the
        // main mask's width. Both caches must therefore report the same number of cells, or unused
        // slots would land on the wrong row.
        const int64_t n_kv_main = kq_mask->ne[0];
        struct nabla_tensor * full =
            nabla_fill(ctx, nabla_new_tensor_3d(ctx, kq_mask->type, 1, n_kv_main + 1, n_tokens), -INFINITY);
        struct nabla_tensor * open =
            nabla_fill(ctx, nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 1, n_sel, n_tokens), 0.0f);
        // Everything starts closed at minus infinity and the target rows are set to 0. Several
        // slots may name the same cell, notably the spare one, without harm, as they all write the
        // same value.
        full = nabla_set_rows(ctx, full, open, target);
        struct nabla_tensor * sel = nabla_view_2d(ctx, full, n_kv_main, n_tokens, full->nb[2], 0);
        // Adding the two masks leaves a cell open only if both have it open. A chosen pool can
        // therefore never expose a position that the ordinary attention mask hides.
        struct nabla_tensor * mask =
            nabla_add(ctx, nabla_cont(ctx, sel), nabla_reshape_2d(ctx, kq_mask, n_kv_main, n_tokens));
        mask = nabla_reshape_4d(ctx, mask, n_kv_main, n_tokens, 1, 1);
        g.cb(mask, "indexer_sel", il);
        return mask;
    }

    // The engram step of layer il on the streams X [n_embd, hc, n_tokens].
    struct nabla_tensor * engram(struct nabla_tensor * X, struct nabla_tensor * rows, struct nabla_tensor * valid,
                                 int il) const {
        // Each token's rows yield one key per stream and one value. The match between a stream and
        // its key sets a gate, and the gated value is added to that stream.
        const tarn_model_hy_v4_flash::flash_layer & w = m.fx[il];
        const int64_t n_embd = g.n_embd;
        const int64_t hc = g.hparams.dsv4_hc_mult;
        const int64_t E = g.hparams.ple_head_dim;
        const int64_t H = g.hparams.ple_n_heads;
        const int64_t nt = X->ne[2];
        tarn_graph_require(rows->ne[0] == E && rows->ne[1] == H && rows->ne[2] == nt,
                           "rows->ne[0] == head_dim && rows->ne[1] == n_cols && rows->ne[2] == nt");
        struct nabla_tensor * v3 = nabla_reshape_3d(ctx, valid, 1, H, nt);
        // Every head's row is normed by itself and then scaled by weights of its own. The flags
        // blank the rows of tokens without an engram id, so that the pad's rows do not enter the
        // projection.
        struct nabla_tensor * rn = nabla_mul(ctx, nabla_rms_norm(ctx, rows, ENGRAM_EPS), w.engram_lookup_norm);
        rn = nabla_reshape_2d(ctx, nabla_mul(ctx, rn, v3), E * H, nt);
        g.cb(rn, "engram_rows_normed", il);
        struct nabla_tensor * kv = nabla_reshape_3d(ctx, g.build_lora_mm(w.engram_kv, rn), n_embd, hc + 1, nt);
        // Because of this bias, a token with blanked rows still has nonzero keys and a nonzero
        // value. That is why the delta has to be cancelled once more at the end.
        kv = nabla_add(ctx, kv, w.engram_kv_b);
        g.cb(kv, "engram_kv", il);
        struct nabla_tensor * keys = nabla_cont(ctx, nabla_view_3d(ctx, kv, n_embd, hc, nt, kv->nb[1], kv->nb[2], 0));
        struct nabla_tensor * value = nabla_view_2d(ctx, kv, n_embd, nt, kv->nb[2], (size_t) hc * kv->nb[1]);

        struct nabla_tensor * gw = w.engram_gate;
        // The gate weight is used in an elementwise product below, not in a matrix product, so a
        // copy stored in another type is converted first.
        if (gw->type != NABLA_TYPE_F32) {
            gw = nabla_cast(ctx, gw, NABLA_TYPE_F32);
        }
        struct nabla_tensor * prod = nabla_mul(
            ctx, nabla_mul(ctx, nabla_rms_norm(ctx, X, ENGRAM_EPS), nabla_rms_norm(ctx, keys, ENGRAM_EPS)), gw);
        // Normed vectors have a length of about sqrt(n_embd), so with a gate weight of 1 the
        // scaled sum is the cosine times sqrt(n_embd). For n_embd 4096 it lies between about -64
        // and 64.
        struct nabla_tensor * dot = nabla_scale(ctx, nabla_sum_rows(ctx, prod), 1.0f / std::sqrt((float) n_embd));
        g.cb(dot, "engram_dot", il);
        // s = -1 below zero, +1 elsewhere
        struct nabla_tensor * s = nabla_scale_bias(ctx, nabla_step(ctx, nabla_scale(ctx, dot, -1.0f)), -2.0f, 1.0f);
        // A signed square root tames large matches before the sigmoid: 9 gives sigmoid(3) = 0.953
        // and -9 gives sigmoid(-3) = 0.047. The clamp keeps the magnitude at 0.001 or more, so a
        // match of exactly 0 lands just above 0.5.
        struct nabla_tensor * mag = nabla_sqrt(ctx, nabla_clamp(ctx, nabla_abs(ctx, dot), 1e-6f, FLT_MAX));
        struct nabla_tensor * gate = nabla_sigmoid(ctx, nabla_mul(ctx, s, mag));
        g.cb(gate, "engram_gate", il);

        struct nabla_tensor * v = nabla_mul(ctx, nabla_rms_norm(ctx, value, ENGRAM_EPS), w.engram_pre_gamma);
        // The gate has one value per stream and token, the learned scale one per channel and
        // stream. Neither shape contains the other, so the gate is expanded first and the scale
        // then broadcast over the tokens.
        struct nabla_tensor * scale = nabla_add(ctx, nabla_repeat_4d(ctx, gate, n_embd, hc, nt, 1), w.engram_hc_scale);
        g.cb(scale, "engram_scale", il);
        // a token whose flags are all zero adds nothing
        struct nabla_tensor * any =
            nabla_step(ctx, nabla_sum_rows(ctx, nabla_reshape_2d(ctx, valid, H, nt)));   // [1, nt]
        // All streams receive the same value vector; only the scale differs between them.
        struct nabla_tensor * delta =
            nabla_mul(ctx, nabla_repeat_4d(ctx, nabla_reshape_3d(ctx, v, n_embd, 1, nt), n_embd, hc, nt, 1), scale);
        delta = nabla_mul(ctx, delta, nabla_reshape_3d(ctx, any, 1, 1, nt));
        g.cb(delta, "engram_delta", il);
        return nabla_add(ctx, X, delta);
    }
};

}   // namespace

// Builds the trunk: inputs first, then for each layer the engram step, attention and feed-forward
// around the hyper-connection streams, and at the end the merge of the streams into one hidden
// state for the output. Windowed layers use the windowed cache, the others the main and indexer
// caches together.
tarn_model_hy_v4_flash::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_hy_v4_flash *>(model);
    const flash_builder fb{*this, *m, ctx0};
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t rot = hparams.n_rot(0);
    const int64_t nope = k_mla - rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    // The scale uses the full key width, unrotated and rotated parts together, although the
    // query's unrotated part is later replaced by its latent projection.
    const float kq_scale = 1.0f / std::sqrt((float) k_mla);
    const bool mrope = hparams.use_mrope();
    tarn_require_memory(*this);

    struct nabla_tensor * inp_pos = build_inp_pos();
    if (mrope) {
        // planes 0, 1, 2, then plane 0 again
        struct nabla_tensor * first3 = nabla_view_1d(ctx0, inp_pos, 3 * n_tokens, 0);
        struct nabla_tensor * first = nabla_view_1d(ctx0, inp_pos, n_tokens, 0);
        inp_pos = nabla_concat(ctx0, first3, first, 0);
    }
    llm_graph_input_attn_k_dsa_iswa * inp = build_attn_inp_k_dsa_iswa();
    llm_graph_input_attn_k_dsa * dsa = inp->get_dsa();
    const tarn_kv_cache_context * idx = dsa->mctx->get_idx();

    // the pool input
    tarn_model_hy_v4_flash::llm_graph_input_pool * pool = nullptr;
    {
        const int64_t P = hparams.indexer_kpool;
        // the pool fill reads one stream; a context with several is refused when its graphs are
        // reserved, at creation, rather than at its first decode
        if (dsa->self_attn_mask.raw->ne[3] != 1) {
            throw std::runtime_error("hy_v4_flash: the pooled indexer needs a single KV stream (a unified KV cache)");
        }
        auto p = std::make_unique<tarn_model_hy_v4_flash::llm_graph_input_pool>(idx, (uint32_t) P);
        // Both numbers are kept in the input because its can_reuse recomputes the pool count from
        // them. A change to the formula on the next line has to be repeated there.
        p->n_seq_max = cparams.n_seq_max;
        p->n_pool = (int64_t) cparams.n_seq_max + (int64_t) idx->get_n_kv() / P;
        const int64_t n_planes = hparams.n_pos_per_embd();
        p->pool_idxs = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P, p->n_pool);
        p->pool_pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, p->n_pool * n_planes);
        p->pool_mask = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F16, p->n_pool, n_tokens);
        p->tail_idxs = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, P, n_tokens);
        // Without the tail option nothing in the layers reads tail_idxs. Expanding it here still
        // makes it part of the graph, so that set_input finds storage for all four tensors.
        for (struct nabla_tensor * t : {p->pool_idxs, p->pool_pos, p->pool_mask, p->tail_idxs}) {
            nabla_set_input(t);
            nabla_graph_expand(gf, t);   // filled on every micro-batch, used or not
        }
        // Ownership passes to the result object; the plain pointer that comes back stays usable
        // for the layers below.
        pool = static_cast<tarn_model_hy_v4_flash::llm_graph_input_pool *>(res->add_input(std::move(p)));
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    // the engram input and the rows of every engram layer
    std::vector<struct nabla_tensor *> engram_rows(n_layer, nullptr);
    std::vector<struct nabla_tensor *> engram_valid(n_layer, nullptr);
    {
        auto e = std::make_unique<llm_graph_input_hy_v4_flash>(*m, history_of(mctx));
        const int64_t H = hparams.ple_n_heads;
        // A batch of embeddings has no tokens to hash, so both vectors keep their null entries and
        // the layer loop leaves out the engram step.
        if (ubatch.token != nullptr && H > 0) {
            const int64_t E = hparams.ple_head_dim;
            // The walk goes upwards through the layers, and ids are appended as they are met. That
            // order ties ids[a] to block a of the multiplier and head tables, whose layer list was
            // checked to be rising.
            for (int il = 0; il < (int) n_layer; il++) {
                if (!hparams.is_ple((uint32_t) il)) {
                    continue;
                }
                struct nabla_tensor * ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, H * n_tokens);
                struct nabla_tensor * val = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, H * n_tokens);
                nabla_set_input(ids);
                nabla_set_input(val);
                nabla_set_name(ids, ("engram_ids-" + std::to_string(il)).c_str());
                nabla_set_name(val, ("engram_valid-" + std::to_string(il)).c_str());
                struct nabla_tensor * rows = nabla_get_rows(ctx0, m->per_layer_tok_embd, ids);
                rows = nabla_reshape_3d(ctx0, rows, E, H, n_tokens);
                cb(rows, "engram_rows", il);
                nabla_graph_expand(gf, rows);
                e->ids.push_back(ids);
                e->valid.push_back(val);
                engram_rows[il] = rows;
                engram_valid[il] = val;
            }
        }
        // The input is added even when it has no ids; its set_input and can_reuse both handle that
        // case. After the move, e is empty and must not be used.
        res->add_input(std::move(e));
    }

    struct nabla_tensor * inp_embd = build_inp_embd(model->tok_embd, 1.0f);
    // Every stream starts as the same copy of the token embedding. They drift apart through the
    // per-stream updates of the layers.
    struct nabla_tensor * streams =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, inp_embd, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(streams, "hc_init", -1);

    // Its own loop: hyper-connection streams around the blocks, engram rows mixed in and a pooled-key indexer.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        const tarn_model_hy_v4_flash::flash_layer & d = m->fx[il];
        const tarn_hy_hc_layer & hw = m->hcw[il];
        const int64_t n_h = hparams.n_head(il);
        const bool swa = hparams.is_swa((uint32_t) il);

        if (engram_rows[il] != nullptr) {
            streams = fb.engram(streams, engram_rows[il], engram_valid[il], il);
            cb(streams, "engram_out", il);
        }

        // The pre step reduces the streams to one input for the block and sets post, which the
        // matching post step needs to spread the result back. The feed-forward half overwrites it,
        // so each pre must be followed by its own post before the next pre.
        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * cur =
            tarn_hy_hc_pre(*this, streams, hw.attn_fn, hw.attn_base, hw.attn_scale, &post, il, cparams.fused_hc_pre);
        cur = build_norm(cur, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        // The low-rank query residual is used twice: for the attention queries here and, in full
        // layers, for the indexer queries in select.
        struct nabla_tensor * qr = build_lora_mm(x.wq_a, cur);
        qr = build_norm(qr, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(qr, "q_resid", il);
        struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(x.wq_b, qr), k_mla, n_h, n_tokens);
        struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_h, n_tokens, q->nb[1], q->nb[2], 0);
        struct nabla_tensor * q_pe =
            nabla_view_3d(ctx0, q, rot, n_h, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
        // One projection yields the latent vector and, behind it, the rotary key of each token.
        // There is a single key head, which is why the view of k_pe uses the row stride for both
        // of its upper dimensions.
        struct nabla_tensor * kvpe = build_lora_mm(x.wkv_a_mqa, cur);
        struct nabla_tensor * kv = nabla_view_2d(ctx0, kvpe, n_lora_kv, n_tokens, kvpe->nb[1], 0);
        struct nabla_tensor * k_pe = nabla_view_3d(ctx0, kvpe, rot, 1, n_tokens, kvpe->nb[1], kvpe->nb[1],
                                                   nabla_row_size(kvpe->type, n_lora_kv));
        // Query and key are reordered alike, so their dot product stays the same apart from the
        // rotation.
        if (mrope) {
            q_pe = pairs_to_halves(ctx0, q_pe);
            k_pe = pairs_to_halves(ctx0, k_pe);
        }
        q_pe = build_rope(q_pe, inp_pos, il);
        cb(q_pe, "q_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        kv = build_norm(kv, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv, "kv_cmpr", il);

        // The key projection is applied to the query instead of the cached key. The permute makes
        // heads the batch dimension, so each head has its own matrix, and the result has the
        // latent width. The cache thus needs one latent key per token, not one expanded key per
        // head.
        struct nabla_tensor * t = build_lora_mm(x.wk_b, nabla_permute(ctx0, q_nope, 0, 2, 1, 3));
        t = nabla_permute(ctx0, t, 0, 2, 1, 3);
        struct nabla_tensor * Q = nabla_concat(ctx0, t, q_pe, 0);
        struct nabla_tensor * V = nabla_reshape_3d(ctx0, kv, n_lora_kv, 1, n_tokens);
        // The value is the leading part of the key, with n_lora_kv channels followed by rot rotary
        // ones. Full layers rely on this layout: they store K alone and later view V inside it.
        struct nabla_tensor * K = nabla_concat(ctx0, V, k_pe, 0);

        struct nabla_tensor * attn = nullptr;
        if (swa) {
            attn = build_attn_k(inp->get_swa(), nullptr, nullptr, nullptr, Q, K, V, nullptr, d.attn_sinks, x.wv_b,
                                kq_scale, il);
        } else {
            // Q, V and K are placed in the graph before the cache write and the selection, which
            // fixes their order relative to those steps.
            nabla_graph_expand(gf, Q);
            nabla_graph_expand(gf, V);
            nabla_graph_expand(gf, K);
            const tarn_kv_cache_context * main = dsa->mctx->get_main();
            // The current keys must be written before get_k below is added, or tokens of this
            // micro-batch could not attend to each other. The same rule holds for the indexer rows
            // inside select.
            nabla_graph_expand(gf, main->cpy_k(ctx0, K, dsa->k_idxs, il));
            struct nabla_tensor * mask = fb.select(cur, qr, inp_pos, idx, dsa, pool, il);
            struct nabla_tensor * kall = main->get_k(ctx0, il);
            struct nabla_tensor * vall = nabla_view_4d(ctx0, kall, n_lora_kv, kall->ne[1], kall->ne[2], kall->ne[3],
                                                       kall->nb[1], kall->nb[2], kall->nb[3], 0);
            // top_k is handed on as the limit on open cells per token, and the selection keeps to
            // it: 511 history pools of 4 plus a tail of 4 make 2048. wv_b turns the shared latent
            // values into per-head ones.
            attn = build_attn_mha(Q, kall, vall, nullptr, mask, nullptr, d.attn_sinks, x.wv_b,
                                  (int64_t) hparams.indexer_top_k, kq_scale, il);
        }
        cb(attn, "attn_kqv", il);
        // The gate is computed from the normed block input, not from the attention result, and
        // scales each channel by a factor between 0 and 1 before the output projection mixes them.
        attn = nabla_mul(ctx0, attn, nabla_sigmoid(ctx0, build_lora_mm(d.attn_gate, cur)));
        cb(attn, "attn_gated", il);
        attn = build_norm(build_lora_mm(layer.wo, attn), d.post_attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(attn, "attn_out", il);
        // There is no plain residual addition here: the update goes back into the streams through
        // post, after its own norm.
        streams = tarn_hy_hc_post(*this, attn, streams, post, il, cparams.fused_hc_post);
        cb(streams, "hc_attn_out", il);

        cur = tarn_hy_hc_pre(*this, streams, hw.ffn_fn, hw.ffn_base, hw.ffn_scale, &post, il, cparams.fused_hc_pre);
        cur = build_norm(cur, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        struct nabla_tensor * f = nullptr;
        if (layer.ffn_gate_inp == nullptr) {
            f = build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
        } else {
            // The logits are computed outside the expert block because the router reads the
            // full-width input, while the experts may read the narrowed one. With ready logits
            // passed in, the router weight argument is null.
            struct nabla_tensor * logits = build_lora_mm(layer.ffn_gate_inp, cur);
            cb(logits, "ffn_moe_logits", il);
            struct nabla_tensor * mi = d.ffn_routed_down != nullptr ? build_lora_mm(d.ffn_routed_down, cur) : cur;
            struct nabla_tensor * moe =
                build_moe_ffn(mi, nullptr, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, x.exp_probs_b,
                              n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm,
                              hparams.expert_weights_scale, (int32_t) hparams.expert_gating_func, il, logits);
            cb(moe, "ffn_moe_out", il);
            // The routed result must be back at n_embd before it can be added to the shared
            // expert, which works on the full width throughout.
            if (d.ffn_routed_up != nullptr) {
                moe = build_lora_mm(d.ffn_routed_up, moe);
                cb(moe, "ffn_moe_up", il);
            }
            struct nabla_tensor * sh =
                build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                          layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
            cb(sh, "ffn_shexp", il);
            f = nabla_add(ctx0, moe, sh);
        }
        f = build_norm(f, d.post_ffw_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_out", il);
        streams = tarn_hy_hc_post(*this, f, streams, post, il, cparams.fused_hc_post);
        cb(streams, "l_out", il);
    }

    const bool nextn_out = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    // The streams of a token are flattened into one row, so that picking rows by token index keeps
    // all of its streams together.
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, nabla_cont(ctx0, streams), n_embd * hc, n_tokens);
    // When hidden states are wanted for all tokens, the reduction waits until after the norm.
    // Otherwise it happens here, and the merge and the norm run only on the rows that are output.
    if (!nextn_out && inp_out_ids != nullptr) {
        flat = nabla_get_rows(ctx0, flat, inp_out_ids);
    }
    // The row count is read from the tensor, as it is smaller than n_tokens when rows were picked.
    streams = nabla_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]);
    struct nabla_tensor * h = tarn_hy_hc_head(*this, streams, m->output_hc_fn, m->output_hc_base, m->output_hc_scale);
    h = build_norm(h, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(h, "h_nextn", -1);
    // This is stored before the late row selection, so with nextn_out it covers every token, while
    // the embeddings and logits below cover only the output rows.
    res->t_h_nextn = h;
    if (nextn_out && inp_out_ids != nullptr) {
        h = nabla_get_rows(ctx0, h, inp_out_ids);
    }
    cb(h, "result_norm", -1);
    res->t_embd = h;
    struct nabla_tensor * logits = build_lora_mm(model->output, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// The record ties the architecture id to the factory for this model; extern gives the const object
// external linkage, which it would otherwise lack.
extern const tarn_arch_record tarn_arch_record_hy_v4_flash = {{LLM_ARCH_HY_V4_FLASH},
                                                              tarn_arch_make<tarn_model_hy_v4_flash>};
