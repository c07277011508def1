// "deepseek4": a mixture-of-experts decoder over four hyper-connection residual streams. Attention is
// one shared rotated key/value head over a raw sliding window plus, per layer, nothing, a 4:1
// compressed stream whose entries a lightning indexer ranks per query, or a 128:1 compressed stream.
// Values are the rotated keys, so the rotation is undone on the attention output before the grouped
// low-rank output projection. The first layers route experts by a fixed token-id table. The head is
// a plain product.
#include "deepseek.h"

#include "memory/tarn-kv-cache-dsv4-inputs.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A layer's entry in compress_ratios is compared with these two, and the loader rejects other
// values except 0, which stands for no compressed stream. They are also window sizes: an HCA block
// covers 128 rows, while a CSA block overlaps its neighbour and covers 2 * 4 = 8.
constexpr uint32_t RATIO_CSA = 4;
constexpr uint32_t RATIO_HCA = 128;
// epsilon on the pre weights and after the combination's softmax (no logit clamp); the
// combination's first dimension is the new stream
const tarn_hc_pre_form HC_FORM = {true, true};

// Entry il of a per-layer tensor list, null past its end.
struct nabla_tensor * layer_entry(const std::vector<struct nabla_tensor *> & v, int il) {
    return il >= 0 && (size_t) il < v.size() ? v[(size_t) il] : nullptr;
}

}   // namespace

// ---- loading ----

void tarn_model_deepseek4::load_arch_hparams(tarn_model_loader & ml) {
    tarn_hparams & hp = hparams;
    if (hp.n_layer_nextn != 0) {
        // a file written without its next-n block runs as a model without next-n layers
        const std::string probe = "blk." + std::to_string(hp.n_layer_all - hp.n_layer_nextn) + ".nextn.eh_proj.weight";
        // The first next-n block follows the trunk, so 62 layers of which one is next-n probe
        // blk.61. The count has to be settled before the loop at the end of this method walks from
        // n_layer() to n_layer_all.
        if (ml.weights_map.find(probe) == ml.weights_map.end()) {
            hp.n_layer_nextn = 0;
        }
    }
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hp.n_lora_q);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hp.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm);
    ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_EXP, hp.swiglu_clamp_exp, hp.n_layer_all, true);
    // Without limits of their own the shared experts take those of the routed experts, layer by
    // layer.
    if (!ml.get_key_or_arr(LLM_KV_SWIGLU_CLAMP_SHEXP, hp.swiglu_clamp_shexp, hp.n_layer_all, false)) {
        hp.swiglu_clamp_shexp = hp.swiglu_clamp_exp;
    }
    ml.get_key(LLM_KV_ATTENTION_INDEXER_HEAD_COUNT, hp.indexer_n_head);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_KEY_LENGTH, hp.indexer_head_size);
    ml.get_key(LLM_KV_ATTENTION_INDEXER_TOP_K, hp.indexer_top_k);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_GROUP_COUNT, hp.dsv4_o_group_count);
    ml.get_key(LLM_KV_ATTENTION_OUTPUT_LORA_RANK, hp.dsv4_o_lora_rank);
    ml.get_key(LLM_KV_ATTENTION_COMPRESS_ROPE_FREQ_BASE, hp.compress_rope_freq_base);
    ml.get_key(LLM_KV_HYPER_CONNECTION_COUNT, hp.dsv4_hc_mult);
    ml.get_key(LLM_KV_HYPER_CONNECTION_SINKHORN_ITERATIONS, hp.hc_sinkhorn_iters);
    ml.get_key(LLM_KV_HYPER_CONNECTION_EPSILON, hp.hc_eps);
    ml.get_key(LLM_KV_HASH_LAYER_COUNT, hp.n_hash_layer);
    // An output row carries all residual streams of a token: 4 streams of width 4096 make 16384
    // values. graph_mtp checks its hidden state against this width.
    hp.n_embd_out_fixed = hp.n_embd * hp.dsv4_hc_mult;

    // The length is fetched ahead of the array so that both bounds are known before anything is
    // copied: at least one ratio for each layer, next-n layers included, and at most what the
    // fixed array can hold.
    uint32_t n_ratios = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_COMPRESS_RATIOS, n_ratios);
    if (n_ratios < hp.n_layer_all) {
        throw std::runtime_error("DeepSeek-V4 compress_ratios is shorter than block_count");
    }
    // a file can hold any length: refused rather than ending the process
    tarn_graph_require(n_ratios <= TARN_MAX_LAYERS, "n_compress_ratios <= TARN_MAX_LAYERS");
    ml.get_arr(LLM_KV_ATTENTION_COMPRESS_RATIOS, hp.compress_ratios);

    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hp.expert_gating_func);
    if (hp.expert_gating_func != TARN_EXPERT_GATING_FUNC_SQRT_SOFTPLUS) {
        throw std::runtime_error("DeepSeek-V4 loader currently expects sqrtsoftplus MoE scoring");
    }
    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    hp.set_swa_pattern(0, false);
    hp.non_causal_type = 2;
    // Next-n blocks are marked as sliding-window layers after the general pattern is set, so these
    // entries stand. Their attention takes the raw window path.
    for (uint32_t il = hp.n_layer(); il < hp.n_layer_all; il++) {
        hp.swa_layers[il] = 1;
    }
}

// Creates the attention and hyper-connection weights that a layer has whatever its compression
// ratio. The lists layers and dl must already be sized. The mix width hc * (hc + 2) covers hc pre
// weights, hc post weights and an hc by hc combination: 4 + 4 + 16 = 24 for four streams, with one
// scale for each of the three groups.
void tarn_model_deepseek4::create_dsv4_attn_weights(int il, int flags) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t hc = hp.dsv4_hc_mult;
    const int64_t mix = hc * (hc + 2);
    const int64_t dk = hp.n_embd_head_k(0);
    const int64_t H = hp.n_head(0);
    const int64_t qr = hp.n_lora_q;
    const int64_t og = hp.dsv4_o_group_count;
    const int64_t olr = hp.dsv4_o_lora_rank;
    const int f = flags;
    tarn_layer & layer = layers[(size_t) il];
    dsv4_layer & d = dl[(size_t) il];
    layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {E}, f);
    d.attn_sinks = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINKS, "weight", il, {H}, f);
    d.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {E, qr}, f);
    d.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {qr}, f);
    d.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {qr, dk * H}, f);
    // The output is a single head wide, because one key row per token serves all H query heads and
    // doubles as the value.
    d.wkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV, "weight", il, {E, dk}, f);
    d.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {dk}, f);
    // Each group has its own slice taking dk * H / og inputs: heads of 128, 64 of them in 8
    // groups, give 1024 inputs per slice. The third dimension lets one product in build_attn_dsv4
    // handle all groups.
    d.wo_a =
        tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_A, "weight", il, {dk * H / og, olr, og}, f | TARN_TENSOR_RESHAPE);
    d.wo_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT_B, "weight", il, {olr * og, E}, f);
    d.hc_attn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_FN, "weight", il, {E * hc, mix}, f);
    d.hc_attn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_BASE, "weight", il, {mix}, f);
    d.hc_attn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_ATTN_SCALE, "weight", il, {3}, f);
    d.hc_ffn_fn = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_FN, "weight", il, {E * hc, mix}, f);
    d.hc_ffn_base = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_BASE, "weight", il, {mix}, f);
    d.hc_ffn_scale = tarn_arch_tensor(m, LLM_TENSOR_HC_FFN_SCALE, "weight", il, {3}, f);
}

// The expert width of layer 0 sizes the experts of every layer. The shared experts are stored as
// one block, n_expert_shared times as wide.
void tarn_model_deepseek4::create_dsv4_expert_weights(int il, int flags) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t E = hp.n_embd;
    const int64_t n_ff_exp = hp.n_ff_exp(0);
    const int64_t n_expert = hp.n_expert;
    const int64_t n_sh = n_ff_exp * hp.n_expert_shared;
    const int f = flags;
    tarn_layer & layer = layers[(size_t) il];
    layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {E}, f);
    layer.ffn_gate_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {E, n_ff_exp, n_expert}, f);
    layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, E, n_expert}, f);
    layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {E, n_ff_exp, n_expert}, f);
    layer.ffn_gate_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_SHEXP, "weight", il, {E, n_sh}, f);
    layer.ffn_down_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_SHEXP, "weight", il, {n_sh, E}, f);
    layer.ffn_up_shexp = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_SHEXP, "weight", il, {E, n_sh}, f);
}

void tarn_model_deepseek4::load_arch_tensors(tarn_model_loader & ml) {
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
    const int64_t n_used = hp.n_expert_used(0);
    const int64_t n_expert = hp.n_expert;
    // a zero group count would divide by zero in the expected shape
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {E, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {E});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {E, n_vocab});
    // These three turn the flattened streams of a token into hc weights, with one common scale;
    // build_hc_head uses them for the trunk and for the next-n block.
    output_hc_fn = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_FN, "weight", -1, {E * hc, hc});
    output_hc_base = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_BASE, "weight", -1, {hc});
    output_hc_scale = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_HC_SCALE, "weight", -1, {1});

    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    // Has to precede the loop, since create_dsv4_attn_weights writes into dl by index.
    dl.assign(hp.n_layer_all, dsv4_layer());
    for (int il = 0; il < (int) hp.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        dsv4_layer & d = dl[il];
        const bool nextn = il >= (int) hp.n_layer();
        const int f = nextn ? flags.second : flags.first;
        const int fo = f | TENSOR_NOT_REQUIRED;
        const uint32_t r = hp.compress_ratios[il];
        // CSA windows overlap, so the compressor gives each token two halves of width dk, one for
        // each of the two windows it takes part in. An HCA token belongs to one window and needs
        // one part.
        const int64_t c = r == RATIO_CSA ? 2 : 1;

        create_dsv4_attn_weights(il, f);
        if (r != 0 && r != RATIO_CSA && r != RATIO_HCA) {
            throw std::runtime_error("DeepSeek-V4 loader only supports compression ratios 0, 4, and 128");
        }
        if (r != 0) {
            d.comp_kv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_KV, "weight", il, {E, c * dk}, f);
            d.comp_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_GATE, "weight", il, {E, c * dk}, f);
            // One row for each position inside a block; the compressor picks rows by state_pos and
            // adds them to the scores.
            d.comp_ape = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_APE, "weight", il, {c * dk, (int64_t) r}, f);
            d.comp_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_COMPRESSOR_NORM, "weight", il, {dk}, f);
        }
        // The indexer has a compressor of its own with the same doubled layout, but with width ik
        // instead of dk. It exists on ratio 4 layers alone, where entries are ranked per query.
        if (r == RATIO_CSA) {
            d.idx_proj = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_PROJ, "weight", il, {E, ih}, f);
            d.idx_q_b = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_ATTN_Q_B, "weight", il, {qr, ik * ih}, f);
            d.idx_comp_kv = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_KV, "weight", il, {E, 2 * ik}, f);
            d.idx_comp_gate = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_GATE, "weight", il, {E, 2 * ik}, f);
            d.idx_comp_ape = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_APE, "weight", il, {2 * ik, 4}, f);
            d.idx_comp_norm = tarn_arch_tensor(m, LLM_TENSOR_INDEXER_COMPRESSOR_NORM, "weight", il, {ik}, f);
        }
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {E, n_expert}, f);
        // A token-routed layer stores n_used expert ids per vocabulary entry and has no selection
        // bias. The trunk graph repeats this test when it chooses between table and bias.
        if (il < (int) hp.n_hash_layer) {
            d.tid2eid = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_TID2EID, "weight", il, {n_used, n_vocab}, f);
        } else {
            d.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, f);
        }
        // Optional bias for batches that come as embeddings; the graph falls back on exp_probs_b
        // when it is null.
        d.exp_probs_b_vl = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B_VL, "bias", il, {n_expert}, fo);
        create_dsv4_expert_weights(il, f);
        if (nextn) {
            layer.nextn_eh_proj = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EH_PROJ, "weight", il, {2 * E, E}, f);
            d.nextn_enorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_ENORM, "weight", il, {E}, f);
            d.nextn_hnorm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_HNORM, "weight", il, {E}, f);
            // This table, the next-n head and its norm are optional. Where they are null,
            // graph_mtp uses the trunk's embedding table, output matrix and output norm.
            d.nextn_embed_tokens = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", il, {E, n_vocab}, fo);
            layer.nextn_shared_head_head =
                tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", il, {E, n_vocab}, fo);
            d.nextn_shared_head_norm = tarn_arch_tensor(m, LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", il, {E}, fo);
        }
    }
}

// The check needs the table's contents, so it runs after the base class has loaded the data, and a
// failed base load is passed on at once.
bool tarn_model_deepseek4::load_tensors(tarn_model_loader & ml) {
    if (!tarn_model_base::load_tensors(ml)) {
        return false;
    }
    // The table's values become expert indices of the routed products unchecked: one outside
    // [0, n_expert) would read past the expert weights.
    const int64_t n_expert = hparams.n_expert;
    for (size_t il = 0; il < dl.size(); il++) {
        const struct nabla_tensor * t = dl[il].tid2eid;
        // Layers routed by the gate have no table, and a tensor without a buffer has no data to
        // read yet.
        if (t == nullptr || t->buffer == nullptr) {
            continue;
        }
        // The type comes first because the copy below is sized at four bytes per element.
        if (t->type != NABLA_TYPE_I32) {
            throw std::runtime_error("DeepSeek-V4 ffn_gate_tid2eid of layer " + std::to_string(il) + " is not I32");
        }
        std::vector<int32_t> ids((size_t) nabla_nelements(t));
        // Copies the table into host memory, since the buffer may belong to a device that the CPU
        // cannot read directly.
        nabla_backend_tensor_get(t, ids.data(), 0, ids.size() * sizeof(int32_t));
        for (size_t i = 0; i < ids.size(); i++) {
            // Both ends are tested: with 256 experts, 255 passes while 256 and -1 throw, and the
            // message names the layer and the id.
            if (ids[i] < 0 || ids[i] >= n_expert) {
                throw std::runtime_error("DeepSeek-V4 ffn_gate_tid2eid of layer " + std::to_string(il) +
                                         " names expert " + std::to_string(ids[i]) + ", outside [0, " +
                                         std::to_string(n_expert) + ")");
            }
        }
    }
    return true;
}

void tarn_model_deepseek4::post_create_tensors() {
    bool head_scaled = false;
    // Heads of next-n blocks are looked at as well, because graph_mtp multiplies by them with a
    // plain product just as the trunk does with its output matrix.
    for (uint32_t il = hparams.n_layer(); il < hparams.n_layer_all; il++) {
        head_scaled = head_scaled || layers[il].nextn_shared_head_head_s != nullptr;
    }
    if (output_s != nullptr || output_in_s != nullptr || head_scaled) {
        TARN_LOG_WARN("%s: the file has per-weight scales for latent-attention or output weights; "
                      "this graph multiplies those weights without them\n",
                      tarn_arch_name(arch));
    }
}

std::unique_ptr<llm_graph_context> tarn_model_deepseek4::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// ---- rotary settings ----

float tarn_model_deepseek4::graph::dsv4_yarn_attn_factor(float freq_scale, float ext_factor) {
    // Shrinks the rotated values as the context is stretched: at freq_scale 1/16 the logarithm is
    // about 2.77 and the factor about 0.783. With ext_factor 0 the factor is 1.
    return ext_factor != 0.0f ? 1.0f / (1.0f + 0.1f * logf(1.0f / freq_scale)) : 1.0f;
}

// Layers with ratio 0 rotate with the ordinary base and no scaling. Compressed layers use the
// compression base and the context's scaling. Passing -1 asks for the second set directly, as the
// compressor and the indexer do, and the il >= 0 test keeps -1 from being used as an index.
tarn_model_deepseek4::graph::rope_set tarn_model_deepseek4::graph::layer_rope(int il) const {
    if (il >= 0 && hparams.compress_ratios[(size_t) il] == 0) {
        return {freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0};
    }
    return {hparams.compress_rope_freq_base,
            freq_scale,
            ext_factor,
            dsv4_yarn_attn_factor(freq_scale, ext_factor),
            beta_fast,
            beta_slow,
            n_ctx_orig};
}

// Rotates the last n_rot dimensions of x, or turns them back when back is set. The inverse must be
// given the same rope_set and positions as intended for the forward turn, because nothing is
// remembered between calls.
struct nabla_tensor * tarn_model_deepseek4::graph::dsv4_rope(struct nabla_tensor * x, struct nabla_tensor * pos,
                                                             const rope_set & r, bool back) const {
    const int nr = (int) n_rot;
    struct nabla_tensor * t = back ? nabla_rope_ext_back(ctx0, x, pos, nullptr, nr, rope_type, r.n_ctx_orig, r.base,
                                                         r.scale, r.ext, r.attn, r.beta_fast, r.beta_slow)
                                   : nabla_rope_ext(ctx0, x, pos, nullptr, nr, rope_type, r.n_ctx_orig, r.base, r.scale,
                                                    r.ext, r.attn, r.beta_fast, r.beta_slow);
    // The offset depends on the width of x, so attention heads and indexer heads can share this
    // method: 128 dimensions with 64 rotary ones give an offset of 64. The width must be at least
    // n_rot.
    return nabla_rope_set_n_offs(t, (int32_t) (x->ne[0] - n_rot));
}

// ---- hyper-connection head and mean ----

struct nabla_tensor * tarn_model_deepseek4::graph::build_hc_head(struct nabla_tensor * x) const {
    // Collapses the hc streams of each row into one vector. The streams are flattened and
    // normalised together, and one product gives a logit per stream, which becomes that stream's
    // weight.
    const tarn_model_deepseek4 & m = dm();
    const int64_t hc = hparams.dsv4_hc_mult;
    const int64_t T = x->ne[2];
    struct nabla_tensor * flat =
        nabla_reshape_2d(ctx0, nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x), hc * x->ne[0], T);
    struct nabla_tensor * mixes =
        nabla_mul_mat(ctx0, m.output_hc_fn, nabla_rms_norm(ctx0, flat, hparams.f_norm_rms_eps));
    cb(mixes, "hc_head_mixes", -1);
    struct nabla_tensor * w = nabla_add(ctx0, nabla_mul(ctx0, mixes, m.output_hc_scale), m.output_hc_base);
    // Sigmoid weights are independent of one another, so they need not sum to one; hc_eps is added
    // to each of them.
    w = nabla_scale_bias(ctx0, nabla_sigmoid(ctx0, w), 1.0f, hparams.hc_eps);
    cb(w, "hc_head_pre", -1);
    tarn_graph_require(x->ne[0] == n_embd, "x->ne[0] == n_embd");
    tarn_graph_require(x->ne[1] == hc, "x->ne[1] == hparams.dsv4_hc_mult");
    return tarn_hc_collapse(ctx0, x, w, false);
}

struct nabla_tensor * tarn_model_deepseek4::graph::build_hc_mean(struct nabla_tensor * x) const {
    const int64_t hc = hparams.dsv4_hc_mult;
    struct nabla_tensor * sum = nullptr;
    // Stream i is a view that starts i rows in and steps a whole token at a time. The sum starts
    // from the first view, so there has to be at least one stream.
    for (int64_t i = 0; i < hc; i++) {
        struct nabla_tensor * s = nabla_view_2d(ctx0, x, x->ne[0], x->ne[2], x->nb[2], (size_t) i * x->nb[1]);
        sum = sum == nullptr ? s : nabla_add(ctx0, sum, s);
    }
    return nabla_scale(ctx0, sum, 1.0f / (float) hc);
}

// Saves the stream average for layers the caller asked for; an index past either list is ignored.
// The trunk also calls it with il equal to n_layer, which records what the last layer put out.
void tarn_model_deepseek4::graph::capture_layer_inp(struct nabla_tensor * x, int il) const {
    if ((size_t) il < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[(size_t) il] &&
        (size_t) il < res->t_layer_inp.size()) {
        struct nabla_tensor * mean = build_hc_mean(x);
        cb(mean, "layer_inp", il);
        // No later node reads the mean, so it has to be added to the graph explicitly or it would
        // not be computed.
        nabla_graph_expand(gf, mean);
        res->t_layer_inp[(size_t) il] = mean;
    }
}

// ---- compressors ----

struct nabla_tensor * tarn_model_deepseek4::graph::build_dsv4_compress(
    struct nabla_tensor * kvc, struct nabla_tensor * scc, struct nabla_tensor * read, struct nabla_tensor * wpos,
    struct nabla_tensor * norm, int64_t d, bool overlap, const char * name, int il) const {
    // Turns each window of state rows into one cache entry: scores become weights, keys are
    // averaged with them channel by channel, and the sum is normalised and rotated to the block's
    // position. One position in wpos means one block, and an empty list is refused.
    tarn_graph_require(wpos != nullptr && wpos->ne[0] > 0, "n_blocks > 0");
    const int64_t n_blocks = wpos->ne[0];
    tarn_graph_require(read != nullptr, "state_read_idxs");
    tarn_graph_require(d >= n_rot, "n_embd_head >= n_embd_head_rope");
    struct nabla_tensor * kw = nullptr;
    struct nabla_tensor * sw = nullptr;
    int64_t win = 0;
    // Windows lie end to end here, so three blocks take 384 row indices, which are reshaped to d
    // by 128 by 3.
    if (!overlap) {
        tarn_graph_require(read->ne[0] == (int64_t) RATIO_HCA * n_blocks,
                           "state_read_idxs->ne[0] == DSV4_HCA_RATIO*n_blocks");
        win = RATIO_HCA;
        kw = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, kvc, read), d, win, n_blocks);
        sw = nabla_reshape_3d(ctx0, nabla_get_rows(ctx0, scc, read), d, win, n_blocks);
    } else {
        const int64_t ratio = RATIO_CSA;
        // The indices form two lists in a row, each of ratio * n_blocks entries. Three blocks need
        // 24: the first 12 fill the first halves of the windows and the last 12 the second halves.
        tarn_graph_require(read->ne[0] == 2 * ratio * n_blocks, "state_read_idxs->ne[0] == 2*ratio*n_blocks");
        tarn_graph_require(kvc->ne[0] == 2 * d, "kv_state->ne[0] == 2*n_embd_head");
        tarn_graph_require(scc->ne[0] == 2 * d, "score_state->ne[0] == 2*n_embd_head");
        win = 2 * ratio;
        // one padding row past the end: an index equal to the row count reads zero weight
        struct nabla_tensor * zero = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 2 * d, 1), 0.0f);
        // A score of minus infinity turns into weight 0 in the softmax, so a padded row adds
        // nothing, and its key is zero so that the product stays finite.
        struct nabla_tensor * ninf = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 2 * d, 1), -INFINITY);
        struct nabla_tensor * gk = nabla_get_rows(ctx0, nabla_concat(ctx0, kvc, zero, 1), read);
        struct nabla_tensor * gs = nabla_get_rows(ctx0, nabla_concat(ctx0, scc, ninf, 1), read);
        // The first part takes channels 0 to d - 1 of the first index list, the second takes
        // channels d to 2d - 1 of the second list. With three blocks the second view starts at row
        // 12, channel d. Joined along the rows they give a window of 8.
        auto window = [&](struct nabla_tensor * g) {
            const size_t es = nabla_element_size(g);
            struct nabla_tensor * a = nabla_view_3d(ctx0, g, d, ratio, n_blocks, g->nb[1], g->nb[1] * ratio, 0);
            struct nabla_tensor * b = nabla_view_3d(ctx0, g, d, ratio, n_blocks, g->nb[1], g->nb[1] * ratio,
                                                    (size_t) (ratio * n_blocks) * g->nb[1] + (size_t) d * es);
            return nabla_concat(ctx0, nabla_cont(ctx0, a), nabla_cont(ctx0, b), 1);
        };
        kw = window(gk);
        sw = window(gs);
    }
    cb(kw, name, il);
    cb(sw, name, il);
    // softmax over the window's rows, per channel and block
    struct nabla_tensor * w = nabla_soft_max(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, sw)));
    cb(w, name, il);
    // The keys are transposed like the scores so that weights line up; summing along the window
    // leaves one value per channel, which is then reshaped into a single key row per block.
    struct nabla_tensor * e = nabla_sum_rows(ctx0, nabla_mul(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, kw)), w));
    e = nabla_reshape_3d(ctx0, e, d, 1, n_blocks);
    cb(e, name, il);
    e = build_norm(e, norm, nullptr, LLM_NORM_RMS, il);
    cb(e, name, il);
    // The -1 selects the compression settings regardless of layer, and the indexer rotates its
    // queries with the same set, so both sides agree.
    e = dsv4_rope(e, wpos, layer_rope(-1));
    cb(e, name, il);
    return e;
}

// Handles one stream of one layer: kind 0 is the CSA keys, 1 the indexer keys, 2 the HCA keys. The
// order is restore, compress, snapshot, persist. Persisting overwrites state rows that the earlier
// steps still have to read, so it comes last.
void tarn_model_deepseek4::graph::build_dsv4_compressor(llm_graph_input_dsv4 * inp, struct nabla_tensor * x, int il,
                                                        int kind) const {
    const dsv4_layer & L = dm().dl[(size_t) il];
    const tarn_kv_cache_dsv4_context * mc = inp->mctx;
    static const char * const PFX[3] = {"csa", "lid", "hca"};
    const std::string p = PFX[kind];
    const dsv4_comp_inputs & part = kind == 0 ? inp->csa : kind == 1 ? inp->lid : inp->hca;
    const tarn_dsv4_comp_state * st = kind == 0   ? mc->get_csa_state()
                                      : kind == 1 ? mc->get_lid_state()
                                                  : mc->get_hca_state();
    const dsv4_comp_view * view = kind == 0 ? mc->get_csa() : kind == 1 ? mc->get_lid() : mc->get_hca();
    const std::vector<struct nabla_tensor *> & rots = kind == 0   ? inp->rot_k_csa
                                                      : kind == 1 ? inp->rot_k_lid
                                                                  : inp->rot_k_hca;
    struct nabla_tensor * wkv = kind == 1 ? L.idx_comp_kv : L.comp_kv;
    struct nabla_tensor * wgate = kind == 1 ? L.idx_comp_gate : L.comp_gate;
    struct nabla_tensor * ape = kind == 1 ? L.idx_comp_ape : L.comp_ape;
    struct nabla_tensor * norm = kind == 1 ? L.idx_comp_norm : L.comp_norm;
    const int64_t d = kind == 1 ? (int64_t) hparams.indexer_head_size : (int64_t) hparams.n_embd_head_k(0);

    struct nabla_tensor * kv_new = nullptr;
    struct nabla_tensor * sc_new = nullptr;
    // Without positions there are no new rows, and kv_new and sc_new stay null for the tests
    // below.
    if (part.state_pos != nullptr) {
        kv_new = build_lora_mm(wkv, x);
        cb(kv_new, (p + "_state_kv").c_str(), il);
        sc_new = build_lora_mm(wgate, x);
        cb(sc_new, (p + "_state_score").c_str(), il);
        sc_new = nabla_add(ctx0, sc_new, nabla_get_rows(ctx0, ape, part.state_pos));
        cb(sc_new, (p + "_state_score_ape").c_str(), il);
    }
    // Kinds 0 and 1 must come with write indices whenever they have new rows. Kind 2 may have new
    // rows without write indices, in which case the rows are stored and no block is compressed.
    // Write indices without new rows stop at the check on kv_new.
    if (kind != 2) {
        if (part.state_pos == nullptr) {
            return;
        }
        tarn_graph_require(part.state_write_idxs != nullptr, ("inp_dsv4->get_" + p + "().state_write_idxs").c_str());
    } else if (part.state_write_idxs != nullptr || part.state_pos != nullptr) {
        tarn_graph_require(kv_new != nullptr, "hca_state_kv");
        tarn_graph_require(sc_new != nullptr, "hca_state_score");
    } else {
        return;
    }

    // restore first: the rows a rollback took back come from their snapshot
    struct nabla_tensor * kvs = st->get_state_kv(ctx0, il);
    struct nabla_tensor * scs = st->get_state_score(ctx0, il);
    if (part.state_restore_src_idxs != nullptr && part.state_restore_dst_idxs != nullptr) {
        // kvs and scs are replaced by the results of the writes, so the reads further down depend
        // on the restore and see the rows it put back.
        kvs =
            st->write_kv(ctx0, nabla_get_rows(ctx0, kvs, part.state_restore_src_idxs), part.state_restore_dst_idxs, il);
        scs = st->write_score(ctx0, nabla_get_rows(ctx0, scs, part.state_restore_src_idxs), part.state_restore_dst_idxs,
                              il);
    }
    const int64_t n_live = st->get_n_rows();
    // State rows up to n_live come first and this batch's rows follow, which is the numbering
    // state_read_idxs uses. With 8 live rows and 5 new ones, new token 2 is row 10, and on
    // overlapping streams index 13 is the padding row.
    if (part.state_write_idxs != nullptr) {
        struct nabla_tensor * kvc =
            nabla_concat(ctx0, nabla_view_2d(ctx0, kvs, kvs->ne[0], n_live, kvs->nb[1], 0), kv_new, 1);
        struct nabla_tensor * scc =
            nabla_concat(ctx0, nabla_view_2d(ctx0, scs, scs->ne[0], n_live, scs->nb[1], 0), sc_new, 1);
        const std::string name = p + "_state_compress";
        struct nabla_tensor * e = build_dsv4_compress(kvc, scc, part.state_read_idxs, part.state_write_pos, norm, d,
                                                      kind != 2, name.c_str(), il);
        // A rotation matrix exists when the cache provides one for this layer; keys are then
        // stored rotated, and a null entry leaves them as they are.
        struct nabla_tensor * R = layer_entry(rots, il);
        if (R != nullptr) {
            e = apply_attn_rotation(e, R);
            cb(e, (p + "_state_compress_rot").c_str(), il);
        }
        // The write has no reader in this method, so it is added to the graph here. That also
        // places it ahead of the cache reads that build_attn_dsv4 makes afterwards.
        nabla_graph_expand(gf, view->cpy_k(ctx0, e, part.state_write_idxs, il));
    }
    if (part.state_pos == nullptr) {
        return;
    }
    // Snapshots are taken from the state as it stood plus the new rows, so they have to enter the
    // graph before the persist step changes the live rows. Source indices here count past all of
    // the state's rows, not just the n_live ones used for compression.
    if (part.state_snapshot_src_idxs != nullptr && part.state_snapshot_dst_idxs != nullptr) {
        struct nabla_tensor * ka = nabla_concat(ctx0, kvs, kv_new, 1);
        struct nabla_tensor * sa = nabla_concat(ctx0, scs, sc_new, 1);
        nabla_graph_expand(gf, st->write_kv(ctx0, nabla_get_rows(ctx0, ka, part.state_snapshot_src_idxs),
                                            part.state_snapshot_dst_idxs, il));
        nabla_graph_expand(gf, st->write_score(ctx0, nabla_get_rows(ctx0, sa, part.state_snapshot_src_idxs),
                                               part.state_snapshot_dst_idxs, il));
    }
    // Keeps the chosen new rows in the state so that a later batch can finish blocks this one left
    // open.
    if (part.state_persist_src_idxs != nullptr && part.state_persist_dst_idxs != nullptr) {
        nabla_graph_expand(gf, st->write_kv(ctx0, nabla_get_rows(ctx0, kv_new, part.state_persist_src_idxs),
                                            part.state_persist_dst_idxs, il));
        nabla_graph_expand(gf, st->write_score(ctx0, nabla_get_rows(ctx0, sc_new, part.state_persist_src_idxs),
                                               part.state_persist_dst_idxs, il));
    }
}

// ---- the lightning indexer ----

struct nabla_tensor * tarn_model_deepseek4::graph::build_dsv4_indexer_top_k(llm_graph_input_dsv4 * inp,
                                                                            struct nabla_tensor * qn,
                                                                            struct nabla_tensor * x,
                                                                            struct nabla_tensor * pos, int il) const {
    // Ranks the compressed entries for each token and returns the indices of the best ones. The
    // query comes from qn, the low-rank query the attention block has already normalised, while
    // the weights of the indexer heads come from the block input x.
    const dsv4_layer & L = dm().dl[(size_t) il];
    const int64_t ik = hparams.indexer_head_size;
    const int64_t ih = hparams.indexer_n_head;
    struct nabla_tensor * mask = inp->lid.kq_mask;
    struct nabla_tensor * R = layer_entry(inp->rot_k_lid, il);
    // Unlike the compressor, which accepts a layer without a rotation, the indexer insists on one;
    // build_attn_dsv4 tests for it before calling.
    tarn_graph_require(mask != nullptr, "inp_lid.kq_mask");
    tarn_graph_require(R != nullptr, "inp_lid.k_rot[il]");
    tarn_graph_require(ik >= n_rot, "n_embd_indexer_head >= n_embd_indexer_head_rope");

    struct nabla_tensor * iq = nabla_reshape_3d(ctx0, build_lora_mm(L.idx_q_b, qn), ik, ih, n_tokens);
    cb(iq, "lid_q", il);
    iq = dsv4_rope(iq, pos, layer_rope(-1));
    cb(iq, "lid_q_rope", il);
    // The cached indexer keys went through this same matrix, so the query must too, or the
    // products would compare vectors in different bases.
    iq = apply_attn_rotation(iq, R);
    cb(iq, "lid_q_rot", il);
    // The factor keeps the summed score from growing with the size of the indexer: 64 heads of 128
    // give 1 / sqrt(8192), about 0.011.
    struct nabla_tensor * w = nabla_scale(ctx0, build_lora_mm(L.idx_proj, x), 1.0f / std::sqrt((float) (ik * ih)));
    cb(w, "lid_weights", il);

    struct nabla_tensor * keys = inp->mctx->get_lid()->get_k(ctx0, il);
    const int64_t n_lid = mask->ne[0];
    tarn_graph_require(n_lid > 0, "n_lid > 0");
    tarn_graph_require(n_lid <= keys->ne[2], "n_lid <= indexer_k->ne[2]");
    // The cache tensor can be longer than the part in use, so it is cut to the mask's width to
    // make scores and mask line up.
    keys = nabla_view_4d(ctx0, keys, keys->ne[0], keys->ne[1], n_lid, keys->ne[3], keys->nb[1], keys->nb[2],
                         keys->nb[3], 0);
    cb(keys, "lid_k", il);
    const int64_t s = keys->ne[3];
    // The last dimension of the keys is the number of cache streams, and tokens are divided evenly
    // over them: 8 tokens in 2 streams become 4 per stream. The head weights are reshaped the same
    // way.
    iq = nabla_reshape_4d(ctx0, nabla_cont(ctx0, iq), ik, ih, n_tokens / s, s);
    w = nabla_reshape_4d(ctx0, w, ih, n_tokens / s, 1, s);
    struct nabla_tensor * score = nabla_lightning_indexer(ctx0, iq, keys, w, mask);
    cb(score, "lid_score_masked", il);
    // Early in a context there may be fewer entries than the limit: with 100 entries and a limit
    // of 512, all 100 are taken.
    const int64_t k = std::min<int64_t>(n_lid, (int64_t) hparams.indexer_top_k);
    struct nabla_tensor * top = nabla_cont(ctx0, nabla_top_k(ctx0, score, (int) k));
    cb(top, "lid_top_k", il);
    return top;
}

// ---- the attention block ----

struct nabla_tensor * tarn_model_deepseek4::graph::build_attn_dsv4(llm_graph_input_dsv4 * inp,
                                                                   llm_graph_input_attn_kv_iswa * inp_mtp,
                                                                   struct nabla_tensor * x, struct nabla_tensor * pos,
                                                                   int il) const {
    const dsv4_layer & L = dm().dl[(size_t) il];
    const int64_t dk = hparams.n_embd_head_k(0);
    const int64_t H = hparams.n_head(0);
    const int64_t og = hparams.dsv4_o_group_count;
    const int64_t olr = hparams.dsv4_o_lora_rank;
    const uint32_t ratio = hparams.compress_ratios[(size_t) il];
    // The trunk passes inp and the next-n block passes inp_mtp; giving both or neither is refused.
    // The pair input has no compressed streams, so together with the later check it demands ratio
    // 0.
    tarn_graph_require((inp == nullptr) != (inp_mtp == nullptr), "(inp_dsv4 == nullptr) != (inp_mtp == nullptr)");
    tarn_graph_require(dk == (int64_t) hparams.n_embd_head_v(0), "n_embd_head == n_embd_head_v");
    tarn_graph_require(og > 0 && H % og == 0, "n_head % n_groups == 0");
    tarn_graph_require(inp != nullptr || ratio == 0, "inp_dsv4 || ratio == 0");
    const rope_set rs = layer_rope(il);

    struct nabla_tensor * qa = build_lora_mm(L.wq_a, x);
    cb(qa, "qr", il);
    // Kept apart from q because the indexer builds its own queries from this normalised low-rank
    // form.
    struct nabla_tensor * qn = build_norm(qa, L.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(qn, "qr_norm", il);
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, build_lora_mm(L.wq_b, qn), dk, H, n_tokens);
    // Runs after the reshape so that each head is normalised on its own; no learned weight is
    // involved.
    q = nabla_rms_norm(ctx0, q, hparams.f_norm_rms_eps);
    cb(q, "q_norm", il);
    q = dsv4_rope(q, pos, rs);
    cb(q, "q", il);

    struct nabla_tensor * kv = build_lora_mm(L.wkv, x);
    kv = build_norm(kv, L.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    // The head dimension is 1, so all query heads read the same row, and that row is key and value
    // at once.
    kv = nabla_reshape_3d(ctx0, kv, dk, 1, n_tokens);
    cb(kv, "kv_norm", il);
    kv = dsv4_rope(kv, pos, rs);
    cb(kv, "kv", il);

    // The compressors go first so that blocks completed by this batch are written before the
    // indexer and the attention read the caches. A CSA layer fills two of them, one with keys to
    // attend to and one with keys to rank by.
    if (inp != nullptr && ratio == RATIO_CSA) {
        build_dsv4_compressor(inp, x, il, 0);
        build_dsv4_compressor(inp, x, il, 1);
    } else if (inp != nullptr && ratio == RATIO_HCA) {
        build_dsv4_compressor(inp, x, il, 2);
    }

    const float scale = 1.0f / std::sqrt((float) dk);
    struct nabla_tensor * a = nullptr;
    if (inp_mtp != nullptr) {
        // the window pair's value rows hold a copy of the keys: the library has no key-only pair input
        a = build_attn_iswa(inp_mtp, nullptr, nullptr, nullptr, q, kv, kv, nullptr, L.attn_sinks, nullptr, scale, il);
        cb(a, "attn_raw", il);
    } else {
        const tarn_kv_cache_dsv4_raw_context * raw = inp->mctx->get_raw();
        struct nabla_tensor * raw_mask = inp->inp_raw.self_attn_mask.raw;
        struct nabla_tensor * R = layer_entry(inp->inp_raw.rot_k, il);
        // The query has to enter the same rotated basis as the cached keys. The values are those
        // keys, so the output goes through R once more after attention.
        if (R != nullptr) {
            q = apply_attn_rotation(q, R);
            kv = apply_attn_rotation(kv, R);
        }
        // A stream takes part when its mask is present, and CSA also needs the indexer's mask and
        // rotation. A layer that misses this attends to the raw rows alone, which is accepted for
        // a sliding-window layer.
        const bool csa = ratio == RATIO_CSA && inp->csa.kq_mask != nullptr && inp->lid.kq_mask != nullptr &&
                         layer_entry(inp->rot_k_lid, il) != nullptr;
        const bool hca = ratio == RATIO_HCA && inp->hca.kq_mask != nullptr;
        struct nabla_tensor * top = nullptr;
        if (csa) {
            tarn_graph_require(inp->csa.kq_mask != nullptr, "inp_csa.kq_mask");
            top = build_dsv4_indexer_top_k(inp, qn, x, pos, il);
        } else if (!hca) {
            tarn_graph_require(hparams.is_swa((uint32_t) il), "hparams.is_swa(il)");
        }
        nabla_graph_expand(gf, q);
        nabla_graph_expand(gf, kv);
        // The copy is added to the graph before get_k is called, so this batch's own rows are in
        // the window when the attention reads it.
        nabla_graph_expand(gf, raw->cpy_k(ctx0, kv, inp->inp_raw.k_idxs, il));
        struct nabla_tensor * rk = raw->get_k(ctx0, il);
        if (csa || hca) {
            const char * pk = csa ? "csa" : "hca";
            cb(rk, (std::string(pk) + "_raw_k").c_str(), il);
            const dsv4_comp_inputs & part = csa ? inp->csa : inp->hca;
            struct nabla_tensor * ck = (csa ? inp->mctx->get_csa() : inp->mctx->get_hca())->get_k(ctx0, il);
            const int64_t n_comp = part.kq_mask->ne[0];
            tarn_graph_require(n_comp > 0, csa ? "n_csa > 0" : "n_hca > 0");
            tarn_graph_require(n_comp <= ck->ne[2], csa ? "n_csa <= csa_k->ne[2]" : "n_hca <= hca_k->ne[2]");
            ck = nabla_view_4d(ctx0, ck, ck->ne[0], ck->ne[1], n_comp, ck->ne[3], ck->nb[1], ck->nb[2], ck->nb[3], 0);
            cb(ck, (std::string(pk) + "_comp_k").c_str(), il);
            // Raw rows come first and compressed entries after them, and the two masks are joined
            // in the same order below. 256 raw rows and 100 entries give 356 key columns; swapping
            // one join without the other would mask the wrong rows.
            struct nabla_tensor * k = nabla_concat(ctx0, rk, ck, 2);
            cb(k, (std::string(pk) + "_k_all").c_str(), il);
            struct nabla_tensor * cm = part.kq_mask;
            if (csa) {
                // Narrows the mask per query to the entries the indexer picked; the others stay in
                // the key tensor but are masked out.
                cm = build_topk_mask(cm, top, il);
                cb(cm, "csa_top_k_mask", il);
            }
            struct nabla_tensor * mask = nabla_concat(ctx0, raw_mask, cm, 0);
            cb(mask, csa ? "csa_lid_kq_mask" : "hca_kq_mask", il);
            // Upper bound on the rows a query can use: a window of 128 in a raw cache of 256 rows
            // plus 100 picked entries gives 228. The HCA and raw paths pass 0 here.
            const int64_t n_kv_max = csa ? std::min<int64_t>(hparams.n_swa, raw_mask->ne[0]) + top->ne[0] : 0;
            a = build_attn_mha(q, k, k, nullptr, mask, nullptr, L.attn_sinks, nullptr, n_kv_max, scale, il);
        } else {
            a = build_attn_mha(q, rk, rk, nullptr, raw_mask, nullptr, L.attn_sinks, nullptr, 0, scale, il);
        }
        if (R != nullptr) {
            a = apply_attn_rotation(a, R);
        }
        cb(a, csa ? "attn_csa_lid" : hca ? "attn_hca" : "attn_raw", il);
    }

    // the values were rotated keys: undo the rotation on the output
    a = nabla_reshape_3d(ctx0, nabla_is_contiguous(a) ? a : nabla_cont(ctx0, a), dk, H, n_tokens);
    // The inverse uses the positions of the querying tokens. A value from position p read at
    // position t is therefore left turned by p - t, so the output depends on distance and not on
    // absolute place.
    a = dsv4_rope(a, pos, rs, true);
    cb(a, "attn_derope", il);
    a = nabla_reshape_3d(ctx0, a, dk * H / og, og, n_tokens);
    // Moves the groups to the third dimension, where the slices of wo_a are, so the product
    // applies a different matrix to each group. The permutation after it restores the order, and
    // the reshape joins the groups into olr * og values per token.
    a = nabla_permute(ctx0, a, 0, 2, 1, 3);
    struct nabla_tensor * o = nabla_mul_mat(ctx0, L.wo_a, a);
    cb(o, "attn_wo_a", il);
    o = nabla_cont(ctx0, nabla_permute(ctx0, o, 0, 2, 1, 3));
    o = nabla_reshape_2d(ctx0, o, olr * og, n_tokens);
    struct nabla_tensor * out = build_lora_mm(L.wo_b, o);
    cb(out, "attn_out", il);
    return out;
}

// ---- the graph ----

tarn_model_deepseek4::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const tarn_model_deepseek4 & m = dm();
    tarn_require_memory(*this);
    const int64_t hc = hparams.dsv4_hc_mult;

    struct nabla_tensor * cur = build_inp_embd(model->tok_embd, 1.0f, false);
    // Read after build_inp_embd, which is the call that works on the tokens; the ids serve as row
    // numbers into the expert table of token-routed layers.
    struct nabla_tensor * inp_tokens = res->t_tokens;
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_dsv4 * inp = build_attn_inp_dsv4();
    nabla_graph_expand(gf, inp->inp_raw.self_attn_mask.raw);

    // Every stream starts as a copy of the token embedding, giving x the shape n_embd by hc by
    // n_tokens that the hyper-connection helpers work on.
    struct nabla_tensor * x =
        nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, cur, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(x, "hc_init", -1);

    // Its own loop: hyper-connection streams around the blocks, and its attention reads compressed key streams.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const dsv4_layer & L = m.dl[(size_t) il];
        capture_layer_inp(x, il);

        struct nabla_tensor * post = nullptr;
        struct nabla_tensor * comb = nullptr;
        // Mixes the streams into one input for the block and also returns the post weights and the
        // combination. Both variables are reused for the FFN step, so the attention step's
        // build_hc_post must take them before the second call replaces them.
        struct nabla_tensor * h =
            build_hc_pre(*this, x, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &post, &comb, il, HC_FORM);
        cb(h, "hc_attn_pre", il);
        h = build_norm(h, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * a = build_attn_dsv4(inp, nullptr, h, inp_pos, il);
        struct nabla_tensor * xa = build_hc_post(*this, a, x, post, comb, il, true);
        cb(xa, "hc_attn_post", il);

        struct nabla_tensor * f =
            build_hc_pre(*this, xa, L.hc_ffn_fn, L.hc_ffn_scale, L.hc_ffn_base, &post, &comb, il, HC_FORM);
        cb(f, "hc_ffn_pre", il);
        // Adds the attention result and the FFN step's mixing weights to the graph before the
        // expert nodes are built.
        nabla_graph_expand(gf, xa);
        nabla_graph_expand(gf, post);
        nabla_graph_expand(gf, comb);
        f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(f, "ffn_norm", il);

        tarn_graph_require(!ubatch.is_mixed(),
                           "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
        struct nabla_tensor * bias = nullptr;
        struct nabla_tensor * chosen = nullptr;
        // A batch of embeddings has no token ids, so the table cannot be used even on a
        // token-routed layer. Such a layer has no exp_probs_b either, and without the optional
        // bias its experts are chosen by the gate alone.
        if (ubatch.token == nullptr) {
            bias = L.exp_probs_b_vl != nullptr ? L.exp_probs_b_vl : L.exp_probs_b;
        } else if (il < (int) hparams.n_hash_layer) {
            // Looks up one row per token, which holds the ids of the n_expert_used experts;
            // load_tensors has already checked their range.
            chosen = nabla_get_rows(ctx0, L.tid2eid, inp_tokens);
            cb(chosen, "ffn_tid2eid", il);
        } else {
            bias = L.exp_probs_b;
        }
        struct nabla_tensor * moe = build_moe_ffn(
            f, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, bias, n_expert,
            n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
            (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, chosen, nullptr, 0.0f);
        cb(moe, "ffn_moe_out", il);
        struct nabla_tensor * y = tarn_build_shared_expert_join(*this, f, moe, il);
        // Joins back onto xa and not x, because the weights in post and comb were computed from xa
        // and it already contains the attention result.
        x = build_cvec(build_hc_post(*this, y, xa, post, comb, il, true), il);
        cb(x, "l_last", il);
    }
    capture_layer_inp(x, (int) n_layer);

    // Flattening makes a token's streams a single row, so selecting output rows keeps the streams
    // of a token together; they are split again for the head.
    struct nabla_tensor * flat = nabla_reshape_2d(ctx0, x, n_embd * hc, n_tokens);
    flat = nabla_get_rows(ctx0, flat, inp_out_ids);
    // With the masked flag the next-n state holds the selected rows, otherwise the rows of every
    // token. Either way a token contributes n_embd * hc values, the width graph_mtp expects.
    struct nabla_tensor * hn = cparams.embeddings_nextn_masked ? flat : x;
    cb(hn, "h_nextn", -1);
    res->t_h_nextn = hn;
    x = nabla_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]);

    struct nabla_tensor * e = build_hc_head(x);
    cb(e, "hc_head", -1);
    e = build_norm(e, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(e, "result_norm", -1);
    res->t_embd = e;
    struct nabla_tensor * logits = nabla_mul_mat(ctx0, model->output, e);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

// ---- the next-n block ----

tarn_model_deepseek4::graph_mtp::graph_mtp(const llm_graph_params & params) : graph(params, base_only()) {
    // Derives from the trunk graph to reuse its attention, rope and head helpers, and passes
    // base_only() so that the trunk itself is not built. The block joins the next token's
    // embedding to each stream of the hidden state and then runs one layer like those of the
    // trunk.
    const tarn_model_deepseek4 & m = dm();
    const int64_t hc = hparams.dsv4_hc_mult;
    tarn_graph_require(hparams.n_layer_nextn > 0,
                       "hparams.n_layer_nextn > 0 && \"DEEPSEEK4 MTP requires n_layer_nextn > 0\"");
    tarn_graph_require(hparams.n_layer_nextn == 1,
                       "hparams.n_layer_nextn == 1 && \"DEEPSEEK4 MTP currently only supports a single MTP block\"");
    tarn_graph_require(cparams.nextn_layer_offset >= 0 && cparams.nextn_layer_offset < (int) hparams.n_layer_nextn,
                       "cparams.nextn_layer_offset >= 0 && cparams.nextn_layer_offset < (int) hparams.n_layer_nextn "
                       "&& \"nextn_layer_offset out of range [0, n_layer_nextn)\"");
    tarn_graph_require(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    tarn_graph_require(hparams.n_embd_out() == (uint32_t) (n_embd * hc),
                       "hparams.n_embd_out() == (uint32_t) (n_embd*hc) && \"DEEPSEEK4 MTP hidden width mismatch\"");
    // Since exactly one next-n layer is allowed, the offset checked above can only be 0 and il
    // equals n_layer.
    const int il = (int) n_layer + cparams.nextn_layer_offset;
    const tarn_layer & layer = model->layers[(size_t) il];
    const dsv4_layer & L = m.dl[(size_t) il];
    tarn_graph_require(layer.nextn_eh_proj != nullptr, "layer.nextn.eh_proj && \"MTP block missing nextn.eh_proj\"");
    tarn_graph_require(L.nextn_enorm != nullptr, "layer.nextn.enorm && \"MTP block missing nextn.enorm\"");
    tarn_graph_require(L.nextn_hnorm != nullptr, "layer.nextn.hnorm && \"MTP block missing nextn.hnorm\"");
    tarn_require_memory(*this);

    // the hidden state is the trunk's hc streams of each position, flattened
    struct nabla_tensor * t = nullptr;
    struct nabla_tensor * table = L.nextn_embed_tokens != nullptr ? L.nextn_embed_tokens : model->tok_embd;
    // Returns the hidden state and hands the token embedding back through t, which is therefore
    // null until this call.
    struct nabla_tensor * h = tarn_build_mtp_input(*this, table, il, t, n_embd * hc);
    struct nabla_tensor * hs = nabla_reshape_3d(ctx0, h, n_embd, hc, n_tokens);
    cb(hs, "mtp_h_state", il);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();

    // The state has been split into streams already, so the norm works on n_embd values at a time
    // and not on the flattened row.
    struct nabla_tensor * hn = build_norm(hs, L.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
    cb(hn, "mtp_hnorm", il);
    struct nabla_tensor * en = build_norm(t, L.nextn_enorm, nullptr, LLM_NORM_RMS, il);
    en = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, en, n_embd, 1, n_tokens), n_embd, hc, n_tokens, 1);
    cb(en, "mtp_enorm", il);
    // The embedding goes first and the hidden state second. eh_proj takes inputs of width 2 *
    // n_embd and its weights are tied to that order.
    struct nabla_tensor * c = nabla_concat(ctx0, en, hn, 0);
    cb(c, "mtp_concat", il);
    struct nabla_tensor * x = build_lora_mm(layer.nextn_eh_proj, c, layer.nextn_eh_proj_s);
    cb(x, "mtp_eh_proj", il);

    struct nabla_tensor * post = nullptr;
    struct nabla_tensor * comb = nullptr;
    struct nabla_tensor * a =
        build_hc_pre(*this, x, L.hc_attn_fn, L.hc_attn_scale, L.hc_attn_base, &post, &comb, il, HC_FORM);
    cb(a, "mtp_hc_attn_pre", il);
    a = build_norm(a, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(a, "mtp_attn_norm", il);
    // Here the window pair input is used in place of the trunk's cache, so build_attn_dsv4 skips
    // the compressors and the indexer.
    a = build_attn_dsv4(nullptr, inp_attn, a, inp_pos, il);
    struct nabla_tensor * xa = build_hc_post(*this, a, x, post, comb, il, true);
    cb(xa, "mtp_hc_attn_post", il);

    struct nabla_tensor * f =
        build_hc_pre(*this, xa, L.hc_ffn_fn, L.hc_ffn_scale, L.hc_ffn_base, &post, &comb, il, HC_FORM);
    cb(f, "mtp_hc_ffn_pre", il);
    nabla_graph_expand(gf, xa);
    nabla_graph_expand(gf, post);
    nabla_graph_expand(gf, comb);
    f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(f, "mtp_ffn_norm", il);
    // a token-routed block has no selection bias and would need the token ids of the trunk
    tarn_graph_require((uint32_t) il >= hparams.n_hash_layer,
                       "(uint32_t) il >= hparams.dsv4_hash_layer_count && \"DEEPSEEK4 MTP does not support "
                       "hash-routed MTP blocks\"");
    struct nabla_tensor * moe =
        build_moe_ffn(f, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, L.exp_probs_b,
                      n_expert, n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
                      (int32_t) hparams.expert_gating_func, il, nullptr, nullptr, nullptr, nullptr, 0.0f);
    cb(moe, "mtp_ffn_moe_out", il);
    struct nabla_tensor * y = tarn_build_shared_expert_join(*this, f, moe, il, "mtp_");
    x = build_cvec(build_hc_post(*this, y, xa, post, comb, il, true), il);
    cb(x, "mtp_l_out", il);

    // the selected rows whatever the masked flag: a further next-n step chains on them
    struct nabla_tensor * flat = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, x, n_embd * hc, n_tokens), inp_out_ids);
    cb(flat, "h_nextn", -1);
    res->t_h_nextn = flat;

    // The streams are merged with the trunk's output_hc weights, as a next-n block has none of its
    // own; the norm and output matrix that follow may be its own.
    struct nabla_tensor * e = build_hc_head(nabla_reshape_3d(ctx0, flat, n_embd, hc, flat->ne[1]));
    cb(e, "mtp_hc_head", il);
    struct nabla_tensor * head_norm_w =
        L.nextn_shared_head_norm != nullptr ? L.nextn_shared_head_norm : model->output_norm;
    tarn_graph_require(head_norm_w != nullptr, "head_norm_w && \"DEEPSEEK4 MTP missing shared head norm\"");
    e = build_norm(e, head_norm_w, nullptr, LLM_NORM_RMS, il);
    cb(e, "mtp_shared_head_norm", il);
    res->t_embd = e;
    // A block without a head of its own shares the trunk's output matrix. The product is plain in
    // both cases, which is why post_create_tensors warns about scales on either one.
    struct nabla_tensor * head_w =
        layer.nextn_shared_head_head != nullptr ? layer.nextn_shared_head_head : model->output;
    tarn_graph_require(head_w != nullptr, "head_w && \"DEEPSEEK4 MTP missing LM head\"");
    struct nabla_tensor * logits = nabla_mul_mat(ctx0, head_w, e);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
}

extern const tarn_arch_record tarn_arch_record_deepseek4 = {{LLM_ARCH_DEEPSEEK4}, tarn_arch_make<tarn_model_deepseek4>};
