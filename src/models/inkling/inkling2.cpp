// "inkling2": a decoder without rotary positions. Attention takes its position information from
// learned relative-position logits and has one sink logit per head and token; it runs as a fused
// banded flash-attention node, through a relative-bias mask for short micro-batches, or with a
// chunked gathered bias. Keys, values, the attention output and the expert output each pass a
// residual short causal convolution (full-attention keys and values add a per-head dynamic kernel)
// whose last inputs live in the recurrent part of a hybrid memory. Layers are grouped in blocks;
// every layer reads its inputs through a learned depth mix over the finished blocks.
#include "inkling.h"
#include "base/tarn-impl.h"
#include "memory/tarn-kv-cache-iswa.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"
#include "nabla-custom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr float INKLING2_MIX_EPS = 1e-6f;
// Added to a norm before dividing, so an all-zero head vector doesn't divide by zero.
constexpr float INKLING2_CLIP_EPS = 1e-6f;
constexpr int64_t INKLING2_BIAS_BUDGET = 536870912;   // elements of a materialised relative bias
// Up to this many tokens the relative bias may be built into the attention mask. The fused banded
// node is considered only above INKLING2_FUSED_TOKENS, so micro-batches of 17 to 32 tokens go
// through the gathered bias.
constexpr int64_t INKLING2_MASK_TOKENS = 16;
constexpr int64_t INKLING2_FUSED_TOKENS = 32;
// Limits of the fused depth-mix node, with cur counted apart from the blocks. Four queries cover
// the largest request in use, the q, k, v and ffn messages of a loop pass.
constexpr size_t INKLING2_FUSED_MIX_BLOCKS = 7;
constexpr int64_t INKLING2_FUSED_MIX_QUERIES = 4;

// The fused depth-mix node is on unless TARN_INKLING_DEPTH_MIX reads as 0; read on first use.
bool fused_depth_mix_enabled() {
    // The static is set once per process, so later changes of the variable have no effect. atoi
    // returns 0 for text without a leading number, which turns the node off as well.
    static const bool on = [] {
        const char * value = getenv("TARN_INKLING_DEPTH_MIX");
        return value == nullptr || atoi(value) != 0;
    }();
    return on;
}

bool finite_positive(float x) { return std::isfinite(x) && x > 0.0f; }

}   // namespace

// ---- loading ----

void tarn_model_inkling2::load_arch_hparams(tarn_model_loader & ml) {
    // Reads the hyperparameters, rejects values the graph can't work with, and sizes the
    // convolution state. The looped variant calls this first and then changes the layer count,
    // which leaves the state size valid because its extra slots copy existing layers.
    tarn_hparams & hp = hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_QK_CLIP, hp.f_qk_clip);
    ml.get_key(LLM_KV_ATTN_RES_BLOCK_SIZE, hp.attn_res_block_size);
    ml.get_key(LLM_KV_SHORTCONV_L_CACHE, hp.n_shortconv_l_cache);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_LENGTH, hp.n_rel_length);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_EXTENT, hp.n_rel_extent);
    ml.get_key(LLM_KV_ATTENTION_RELATIVE_CLIP, hp.f_rel_clip);
    ml.get_key(LLM_KV_ATTENTION_LOG_SCALE_FLOOR, hp.log_scale_floor);
    ml.get_key(LLM_KV_ATTENTION_LOG_SCALE_ALPHA, hp.log_scale_alpha);
    ml.get_key(LLM_KV_VOCAB_SIZE, hp.n_vocab);
    ml.get_key(LLM_KV_VOCAB_SIZE_UNPADDED, hp.n_vocab_unpadded);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp_arr, hp.n_layer_all, true);
    ml.get_key(LLM_KV_ACTIVATION_SITU_BETA, hp.situ_beta);
    ml.get_key(LLM_KV_ACTIVATION_SITU_LINEAR_BETA, hp.situ_linear_beta);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
    // Reset first because the key is optional: 0 means no capping, and build_inkling2_output tests
    // for exactly that.
    hp.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hp.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hp.n_swa);
    ml.get_arr(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, hp.swa_layers);
    uint32_t n_pattern = 0;
    ml.get_arr_n(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN, n_pattern);

    const uint32_t n_layer = hp.n_layer();
    const uint32_t int_max = (uint32_t) std::numeric_limits<int32_t>::max();
    // Several of these values are used without further checks later on: log_scale_floor is a
    // divisor, attn_res_block_size a modulus, and a convolution length below 2 would leave no
    // history to store. The unpadded vocabulary may not exceed the padded one, since the logits
    // are cut to it with a view.
    if (n_pattern != n_layer || hp.n_rel_length == 0 || hp.n_rel_extent == 0 || hp.n_swa == 0 ||
        hp.attn_res_block_size == 0 || hp.log_scale_floor == 0 || hp.n_shortconv_l_cache < 2 ||
        hp.n_shortconv_l_cache > 64 || hp.n_rel_extent > int_max || hp.n_swa > int_max || hp.n_vocab_unpadded == 0 ||
        hp.n_vocab_unpadded > hp.n_vocab) {
        throw std::runtime_error("inkling2: invalid dimensions, vocabulary, or layer pattern");
    }
    if (!finite_positive(hp.f_norm_rms_eps) || !finite_positive(hp.f_qk_clip) || !finite_positive(hp.f_rel_clip) ||
        !finite_positive(hp.situ_beta) || !finite_positive(hp.situ_linear_beta)) {
        throw std::runtime_error(
            "inkling2: normalization, clipping and scaling parameters must be finite and positive");
    }
    // An alpha of 0 is allowed and makes tau 1 at every position.
    if (!std::isfinite(hp.log_scale_alpha) || hp.log_scale_alpha < 0.0f) {
        throw std::runtime_error("inkling2: invalid logarithmic scale");
    }

    hp.swa_type = TARN_SWA_TYPE_STANDARD;
    router_f32 = true;
    hp.f_expert_weights_eps = 1e-20f;
    hp.rope_layers.fill(0);
    uint64_t channels = 0;
    for (uint32_t il = 0; il < n_layer; il++) {
        hp.recurrent_layer_arr[il] = 1;   // every layer keeps convolution states beside its KV cells
        // The zero test comes first so that the modulo after it never divides by zero. Equal key
        // and value head sizes matter too, because the state layout reserves the same number of
        // channels for the key and the value convolution.
        const uint32_t hkv = hp.n_head_kv(il);
        if (hkv == 0 || hp.n_head(il) % hkv != 0 || hp.n_embd_head_k(il) != hp.n_embd_head_v(il) ||
            hp.n_expert_used(il) == 0 || hp.n_expert_used(il) > hp.n_expert || hp.n_ff_exp(il) == 0) {
            throw std::runtime_error("inkling2: invalid attention or expert dimensions");
        }
        // A layer keeps history for four convolutions: keys and values with n_embd_k_gqa channels
        // each, then the attention and expert outputs with n_embd each. The widest layer sets the
        // size for all. With n_embd 4096 and 1024 key channels that is 2 * (4096 + 1024) = 10240
        // channels, or 30720 values per row when the convolution length is 4.
        channels = std::max<uint64_t>(channels, 2 * ((uint64_t) hp.n_embd + (uint64_t) hp.n_embd_k_gqa(il)));
    }
    const uint64_t row = (uint64_t) (hp.n_shortconv_l_cache - 1) * channels;
    // The row is computed in 64 bits and checked here, because it is narrowed to 32 bits below.
    if (row > 4294967295ull) {
        throw std::runtime_error("inkling2: convolution state is too large");
    }
    n_conv_state_channels = (uint32_t) channels;
    hp.n_embd_r_fixed = (uint32_t) row;
    type = 0;
}

void tarn_model_inkling2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    // The output head is cut to the unpadded size, so this equality gives every logit exactly one
    // token.
    if (vocab.n_tokens() != hp.n_vocab_unpadded) {
        throw std::runtime_error("inkling2: tokenizer size must equal the unpadded vocabulary size");
    }
    const int64_t n_embd = hp.n_embd;
    const int64_t V = hp.n_vocab;
    const int64_t R = hp.n_rel_length;
    const int64_t L = hp.n_shortconv_l_cache;
    const int64_t n_expert = hp.n_expert;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, V});
    tok_embd_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, V});
    weight_op_prec[output] = TARN_FLASH_ATTN_PREC;   // f32 products for the logits
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_res_query = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_RES_QUERY, "weight", -1, {n_embd});

    // One record for each layer counted in n_layer_all, although tensors are created only for the
    // first n_weight_layers() of them. The looped variant fills its extra records afterwards by
    // copying.
    ink2.assign(hp.n_layer_all, layer_weights());
    const int n_own = (int) n_weight_layers();
    for (int il = 0; il < n_own; il++) {
        tarn_layer & layer = layers[il];
        layer_weights & w = ink2[il];
        const bool full = !hp.is_swa((uint32_t) il);
        const int64_t hd = hp.n_embd_head_k(il);
        const int64_t H = hp.n_head(il);
        const int64_t Hkv = hp.n_head_kv(il);
        // The number of relative distances with a logit of their own: the learned extent on
        // full-attention layers, the window size on sliding-window layers.
        const int64_t E = full ? hp.n_rel_extent : hp.n_swa;
        const int64_t F = hp.n_ff_exp(il);
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, hd * H});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, hd * Hkv});
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, hd * Hkv});
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {hd * H, n_embd});
        w.attn_gate = tarn_arch_tensor(m, LLM_TENSOR_ATTN_GATE, "weight", il, {n_embd, hd * H});
        w.attn_q_clip = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_CLIP, "weight", il, {hd, H});
        w.attn_sink_proj = tarn_arch_tensor(m, LLM_TENSOR_ATTN_SINK_PROJ, "weight", il, {n_embd, H});
        // Gives R coefficients per head and token. attn_rel_bias, sized [R, E], later turns them
        // into one logit for each of the E distances, so no projection of size H * E is needed.
        w.attn_rel = tarn_arch_tensor(m, LLM_TENSOR_ATTN_REL, "weight", il, {n_embd, H * R});
        w.attn_rel_bias = tarn_arch_tensor(m, LLM_TENSOR_ATTN_REL_BIAS, "weight", il, {R, E});
        w.attn_rel_clip = tarn_arch_tensor(m, LLM_TENSOR_ATTN_REL_CLIP, "weight", il, {R, H});
        w.attn_k_conv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_CONV, "weight", il, {L, hd * Hkv});
        w.attn_v_conv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_CONV, "weight", il, {L, hd * Hkv});
        w.attn_post_conv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_POST_CONV, "weight", il, {L, n_embd});
        w.ffn_post_conv = tarn_arch_tensor(m, LLM_TENSOR_FFN_POST_CONV, "weight", il, {L, n_embd});
        // Sliding-window layers use one norm for q, k and v. Full-attention layers norm the three
        // inputs apart and also project a dynamic kernel of L taps for each key-value head.
        if (!full) {
            layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        } else {
            w.attn_q_inp_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_INP_NORM, "weight", il, {n_embd});
            w.attn_k_inp_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_INP_NORM, "weight", il, {n_embd});
            w.attn_v_inp_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_INP_NORM, "weight", il, {n_embd});
            w.attn_k_conv_proj = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_CONV_PROJ, "weight", il, {n_embd, L * Hkv});
            w.attn_v_conv_proj = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_CONV_PROJ, "weight", il, {n_embd, L * Hkv});
        }
        // Layer 0 has no finished block to mix, so its attention reads the embeddings directly;
        // the absent query is what tells build_inkling2_layer so. Full-attention layers have three
        // queries, one each for q, k and v.
        if (il > 0) {
            w.attn_res_query =
                tarn_arch_tensor(m, LLM_TENSOR_ATTN_RES_QUERY, "weight", il, {n_embd, full ? (int64_t) 3 : 1});
        }
        // Needed on layer 0 too: that layer starts a block, so its input is already in the block
        // list when the experts read their mix.
        w.ffn_res_query = tarn_arch_tensor(m, LLM_TENSOR_FFN_RES_QUERY, "weight", il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        w.exp_probs_b = tarn_arch_tensor(m, LLM_TENSOR_EXP_PROBS_B, "bias", il, {n_expert}, TENSOR_NOT_REQUIRED);
        // Gate and up weights share one tensor, which is why its middle dimension is 2 * F.
        layer.ffn_gate_up_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il, {n_embd, 2 * F, n_expert});
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {F, n_embd, n_expert});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_inkling2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- the graph ----

tarn_model_inkling2::graph::graph(const llm_graph_params & params) : graph(params, true) {}

tarn_model_inkling2::graph::graph(const llm_graph_params & params, bool with_layers) : llm_graph_context(params) {
    build_inkling2_inputs();
    // The looped variant stops here and runs the layers in its own order.
    if (!with_layers) {
        return;
    }
    struct nabla_tensor * cur = inp_embd;
    std::vector<struct nabla_tensor *> blocks;
    // Its own loop: a layer reads a depth mix of the finished blocks, and its convolutions keep state.
    for (int il = 0; il < (int) n_layer; il++) {
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = cur;
        }
        cur = build_inkling2_layer(il, il, cur, blocks, nullptr, nullptr);
    }
    build_inkling2_output(cur, blocks);
}

tarn_model_inkling2::graph::~graph() = default;

void tarn_model_inkling2::graph::build_inkling2_inputs() {
    // The attention cells and the convolution history live in the two halves of this one memory,
    // so the graph can't be built over another memory type.
    const auto * mc = dynamic_cast<const tarn_memory_hybrid_iswa_context *>(mctx);
    if (mc == nullptr) {
        throw std::runtime_error("inkling2 graph needs the interleaved hybrid memory");
    }
    kv_ctx = mc->get_attn();
    rctx = mc->get_recr();
    inp = build_inp_mem_hybrid_iswa_rel(hparams.n_rel_extent, hparams.n_swa);
    inp_attn = inp->get_attn();
    inp_rs = inp->get_recr();
    // The cell counts for the banded node are filled in only when it may be used;
    // inkling2_banded_fa_usable takes a count of 0 as a refusal.
    inp->check_flash = cparams.flash_attn && n_tokens > INKLING2_FUSED_TOKENS;
    if (inp->check_flash) {
        inp->n_kv_flash_base = (int32_t) kv_ctx->get_base()->get_n_kv_flash();
        inp->n_kv_flash_swa = (int32_t) kv_ctx->get_swa()->get_n_kv_flash();
    }

    struct nabla_tensor * pos = build_inp_pos();
    out_ids = build_inp_out_ids();
    // tau = 1 + slope ln(max(1, (pos + 1) / floor)), one factor per token
    struct nabla_tensor * t = nabla_cast(ctx0, pos, NABLA_TYPE_F32);
    // Positions start at 0, so one is added before dividing by the floor. With floor 1000 and
    // alpha 0.1, position 499 gives 0.5, which the clamp lifts to 1, so tau is 1. Position 9999
    // gives 10 and tau = 1 + 0.1 * ln 10, about 1.23. The clamp keeps the logarithm from going
    // below zero.
    t = nabla_scale_bias(ctx0, t, 1.0f, 1.0f);
    t = nabla_scale(ctx0, t, 1.0f / (float) hparams.log_scale_floor);
    t = nabla_clamp(ctx0, t, 1.0f, INFINITY);
    t = nabla_log(ctx0, t);
    t = nabla_scale_bias(ctx0, t, hparams.log_scale_alpha, 1.0f);
    // The two leading dimensions of 1 let tau broadcast over the [D, heads, n_tokens] queries and
    // relative coefficients.
    tau = nabla_reshape_3d(ctx0, t, 1, 1, n_tokens);

    const auto * m = static_cast<const tarn_model_inkling2 *>(model);
    inp_embd = build_inp_embd(model->tok_embd, 1.0f);
    // Only looked-up token embeddings are normed; embeddings handed in by the caller go in
    // unchanged.
    if (ubatch.token != nullptr) {
        inp_embd = build_norm(inp_embd, m->tok_embd_norm, nullptr, LLM_NORM_RMS, -1);
    }
}

struct nabla_tensor * tarn_model_inkling2::graph::constant(nabla_backend_dev_t dev, int64_t ne, float value,
                                                           int64_t n_rows) {
    // Returns a filled tensor that is reused within the graph. A negative ne asks for a vector of
    // -ne values, a positive one for [1, ne, n_rows]. n_rows isn't part of the key, so calls with
    // the same device, ne and value must agree on it; inkling2_clip_norm, which asks for the
    // second form, passes the token count each time.
    const auto key = std::make_tuple(dev, ne, value);
    auto it = const_cache.find(key);
    if (it != const_cache.end()) {
        return it->second;
    }
    struct nabla_tensor * shape = ne < 0 ? nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, -ne)
                                         : nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, ne, n_rows);
    struct nabla_tensor * c = nabla_fill(ctx0, shape, value);
    const_cache.emplace(key, c);
    return c;
}

tarn_model_inkling2::graph::stacks tarn_model_inkling2::graph::inkling2_block_stacks(
    const std::vector<struct nabla_tensor *> & list, nabla_backend_dev_t dev) {
    // Builds the stacked normed blocks recursively from the stack of the list without its last
    // entry. As blocks are only appended, a list of 5 reuses the cached stack of 4 and adds one
    // concat per layout. Loop passes that go back to the earlier list reuse its stacks in the same
    // way.
    if (list.empty()) {
        return {};
    }
    const stack_key key(dev, list);
    auto it = stack_cache.find(key);
    if (it != stack_cache.end()) {
        return it->second;
    }
    const std::vector<struct nabla_tensor *> head(list.begin(), list.end() - 1);
    const stacks prev = inkling2_block_stacks(head, dev);
    struct nabla_tensor * last = list.back();
    struct nabla_tensor * n =
        nabla_rms_norm(ctx0, nabla_reshape_3d(ctx0, last, last->ne[0], 1, last->ne[1]), INKLING2_MIX_EPS);
    // The same values laid out the other way round. A reshape is enough in place of a transpose
    // because the dimension being swapped has size 1.
    struct nabla_tensor * nt = nabla_reshape_3d(ctx0, n, 1, last->ne[0], last->ne[1]);
    stacks s;
    // k holds one source per column for scoring against the queries; vt has the sources along its
    // first dimension, the one nabla_mul_mat sums over when the weights are applied.
    s.k = prev.k != nullptr ? nabla_concat(ctx0, prev.k, n, 1) : n;
    s.vt = prev.vt != nullptr ? nabla_concat(ctx0, prev.vt, nt, 0) : nt;
    stack_cache.emplace(key, s);
    return s;
}

struct nabla_tensor * tarn_model_inkling2::graph::inkling2_depth_mix(const std::vector<struct nabla_tensor *> & blocks,
                                                                     struct nabla_tensor * cur,
                                                                     struct nabla_tensor * query, int layer) {
    // k is the number of query columns: 1, 3 for the q, k and v of a full-attention layer, or 4
    // for loop messages. The fused node takes the raw sources and the epsilon; the other path
    // norms, stacks and weighs them step by step.
    const int64_t k = query->ne[1];
    struct nabla_tensor * cur2 = nabla_reshape_2d(ctx0, cur, n_embd, n_tokens);
    if (fused_depth_mix_enabled() && blocks.size() <= INKLING2_FUSED_MIX_BLOCKS && k <= INKLING2_FUSED_MIX_QUERIES) {
        std::vector<struct nabla_tensor *> b2(blocks.begin(), blocks.end());
        return nabla_depth_mix(ctx0, query, cur2, b2.data(), (int) b2.size(), INKLING2_MIX_EPS);
    }
    nabla_backend_dev_t dev = layer >= 0 ? tarn_model_dev_layer(model, layer) : nullptr;
    // The key covers all sources including cur but not the query, so mixes of the same sources
    // under different queries share one stack, as the core layers of a loop pass do with their
    // messages.
    std::vector<struct nabla_tensor *> sources = blocks;
    sources.push_back(cur);
    const stack_key key(dev, sources);
    stacks mix;
    auto it = mix_cache.find(key);
    if (it != mix_cache.end()) {
        mix = it->second;
    } else {
        struct nabla_tensor * ncur =
            nabla_rms_norm(ctx0, nabla_reshape_3d(ctx0, cur2, n_embd, 1, n_tokens), INKLING2_MIX_EPS);
        struct nabla_tensor * ncur_t = nabla_reshape_3d(ctx0, ncur, 1, n_embd, n_tokens);
        const stacks st = inkling2_block_stacks(blocks, dev);
        mix.k = st.k != nullptr ? nabla_concat(ctx0, st.k, ncur, 1) : ncur;
        mix.vt = st.vt != nullptr ? nabla_concat(ctx0, st.vt, ncur_t, 0) : ncur_t;
        mix_cache.emplace(key, mix);
    }
    struct nabla_tensor * q = nabla_reshape_3d(ctx0, query, n_embd, k, 1);
    // The same queries serve every token, so they are repeated along the token dimension; with a
    // single token the shape already fits.
    if (n_tokens > 1) {
        q = nabla_repeat(ctx0, q, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, n_embd, k, n_tokens));
    }
    struct nabla_tensor * w =
        nabla_soft_max_ext(ctx0, nabla_mul_mat(ctx0, mix.k, q), nullptr, 1.0f / std::sqrt((float) n_embd), 0.0f);
    // The scores are [sources, k, n_tokens] and the softmax runs over the sources, so the weights
    // of one query add up to 1. They are scaled by 1 / sqrt(n_embd), for example 1/64 at 4096.
    return nabla_mul_mat(ctx0, mix.vt, w);
}

struct nabla_tensor * tarn_model_inkling2::graph::inkling2_shortconv(struct nabla_tensor * x,
                                                                     struct nabla_tensor * kernel,
                                                                     struct nabla_tensor * dyn,
                                                                     struct nabla_tensor * state,
                                                                     struct nabla_tensor * view, int64_t b) {
    // Works on T tokens for each of S sequences, where C is the channel count. b must be the first
    // channel of this convolution's own range in the state row, since the same offset is used for
    // reading the history and for writing it back.
    const int64_t C = x->ne[0];
    const int64_t L = hparams.n_shortconv_l_cache;
    const int64_t L1 = L - 1;
    const int64_t T = ubatch.n_seq_tokens;
    const int64_t S = ubatch.n_seqs;
    struct nabla_tensor * prev =
        nabla_view_3d(ctx0, view, L1, C, S, view->nb[1], view->nb[2], (size_t) b * view->nb[1]);
    struct nabla_tensor * xs = nabla_reshape_3d(ctx0, x, C, T, S);
    struct nabla_tensor * cat = nabla_concat(ctx0, prev, nabla_transpose(ctx0, xs), 0);   // [L1 + T, C, S]
    // Stores the newest L1 inputs for the next micro-batch. Short batches work as well: with L = 4
    // and one token, cat holds 4 steps and the last 3 are two old inputs plus the new one.
    build_rs_impl(inp_rs, state, cat, L1, (size_t) (b * L1) * nabla_element_size(state));
    struct nabla_tensor * y = nabla_reshape_2d(ctx0, nabla_ssm_conv(ctx0, cat, kernel), C, T * S);
    if (dyn != nullptr) {
        // dyn holds L taps per head, so its first dimension divided by L gives the head count, and
        // each head's kernel applies to all of its per channels.
        const int64_t Hd = dyn->ne[0] / L;
        const int64_t per = C / Hd;
        struct nabla_tensor * d3 = nabla_reshape_3d(ctx0, dyn, L, Hd, T * S);
        struct nabla_tensor * ct = nabla_cont(ctx0, nabla_transpose(ctx0, cat));   // [C, L1 + T, S]
        // Adds the dynamic kernel one tap at a time. Tap i meets the input i steps back: row L1 of
        // ct is the first new token, so the view starts at row L1 - i. With L = 4, tap 0 reads the
        // token itself and tap 3 starts at the oldest stored input.
        for (int64_t i = 0; i < L; i++) {
            // Picks value i out of every kernel with a strided view; it must be made contiguous
            // before it can be reshaped.
            struct nabla_tensor * tap = nabla_view_2d(ctx0, d3, 1, Hd * T * S, d3->nb[1], (size_t) i * d3->nb[0]);
            tap = nabla_reshape_4d(ctx0, nabla_cont(ctx0, tap), 1, Hd, T, S);
            struct nabla_tensor * xin = nabla_view_4d(ctx0, ct, per, Hd, T, S, (size_t) per * ct->nb[0], ct->nb[1],
                                                      ct->nb[2], (size_t) (L1 - i) * ct->nb[1]);
            y = nabla_add(ctx0, y, nabla_reshape_2d(ctx0, nabla_mul(ctx0, xin, tap), C, T * S));
        }
    }
    // Scales by the number of terms added up: x itself, L static taps and, where given, L dynamic
    // ones. For L = 4 that is 1 / sqrt(5) without the dynamic kernel and 1 / sqrt(9) = 1/3 with
    // it.
    const float k = dyn != nullptr ? 2.0f : 1.0f;
    return nabla_scale(ctx0, nabla_add(ctx0, x, y), 1.0f / std::sqrt(k * (float) L + 1.0f));
}

struct nabla_tensor * tarn_model_inkling2::graph::inkling2_clip_norm(struct nabla_tensor * x, struct nabla_tensor * w,
                                                                     float limit, int layer) {
    // Multiplies each head vector by min(1, limit / norm), so short vectors keep their length.
    // With limit 2, a norm of 5 gives about 0.4, while a norm of 1 gives 2, clamped to 1. A zero
    // vector stays zero.
    struct nabla_tensor * y = w != nullptr ? nabla_mul(ctx0, x, w) : x;
    struct nabla_tensor * n = nabla_sqrt(ctx0, nabla_sum_rows(ctx0, nabla_sqr(ctx0, y)));
    n = nabla_scale_bias(ctx0, n, 1.0f, INKLING2_CLIP_EPS);
    struct nabla_tensor * c = constant(tarn_model_dev_layer(model, layer), n->ne[1], limit, n->ne[2]);
    return nabla_mul(ctx0, y, nabla_clamp(ctx0, nabla_div(ctx0, c, n), 0.0f, 1.0f));
}

struct nabla_tensor * tarn_model_inkling2::graph::inkling2_loop_gate(struct nabla_tensor * x, struct nabla_tensor * nx,
                                                                     struct nabla_tensor * lj,
                                                                     struct nabla_tensor * nlj,
                                                                     const loop_controls & controls, int j) {
    // nx and nlj are joined along the channels, giving the 2 * n_embd values the down matrix
    // takes. j selects the input kind: 0 q, 1 k, 2 v, 3 ffn.
    struct nabla_tensor * h = build_lora_mm(controls[1 + j], nabla_concat(ctx0, nx, nlj, 0));
    struct nabla_tensor * a = nabla_tanh(ctx0, build_lora_mm(controls[5 + j], h));
    struct nabla_tensor * b = nabla_tanh(ctx0, build_lora_mm(controls[9 + j], h));
    // If both gates come out as 0, x passes through unchanged. The tanh keeps each gate between -1
    // and 1, so the input is scaled by a factor between 0 and 2.
    return nabla_add(ctx0, nabla_sub(ctx0, x, nabla_mul(ctx0, b, x)), nabla_mul(ctx0, a, lj));
}

bool tarn_model_inkling2::graph::inkling2_banded_fa_usable(int s, int kind) {
    // The conditions that can differ from slot to slot are tested first; only then is the device's
    // answer taken from the list or asked for.
    const int32_t n_kv_flash = kind == 0 ? inp->n_kv_flash_base : inp->n_kv_flash_swa;
    if (n_kv_flash == 0) {
        return false;
    }
    const int64_t hd = hparams.n_embd_head_k((uint32_t) s);
    if ((hd != 64 && hd != 128) || hd != (int64_t) hparams.n_embd_head_v((uint32_t) s)) {
        return false;
    }
    const tarn_kv_cache_context * part = kind == 0 ? kv_ctx->get_base() : kv_ctx->get_swa();
    const enum nabla_type tk = part->get_k(ctx0, s)->type;
    const enum nabla_type tv = part->get_v(ctx0, s)->type;
    auto usable_type = [](enum nabla_type t) {
        return t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16 || nabla_is_quantized(t);
    };
    if (!usable_type(tk) || !usable_type(tv)) {
        return false;
    }
    // The fused path hands the cache tensors straight to the attention node, with no place to
    // apply a scale, so caches with scales are turned down.
    if (part->get_k_scale(s) != nullptr || part->get_v_scale(s) != nullptr) {
        return false;
    }
    const kq_mask_input & mask = kind == 0 ? inp_attn->self_attn_mask : inp_attn->self_attn_mask_swa;
    // The fused path lays its inputs out for a single stream, so the mask's stream dimension must
    // be 1.
    if (mask.raw == nullptr || mask.raw->ne[3] != 1) {
        return false;
    }
    nabla_backend_dev_t dev = tarn_model_dev_layer(model, s);
    if (dev == nullptr) {
        return false;
    }
    // The device is asked once per attention kind and graph; other layers of that kind on the same
    // device share the answer.
    for (const probe_answer & a : fused_support) {
        if (a.kind == kind && a.dev == dev) {
            return a.supported;
        }
    }
    const int64_t H = hparams.n_head((uint32_t) s);
    const int64_t Hkv = hparams.n_head_kv((uint32_t) s);
    // A minimal node with one token, one cell and one distance, carrying the real head size, head
    // counts and cache types. It is never expanded into the graph and serves only as the question
    // to the device. Sinks and precision are set as on the real node, so the answer is about the
    // same operation.
    struct nabla_tensor * q = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, hd, 1, H, 1);
    struct nabla_tensor * k = nabla_new_tensor_4d(ctx0, tk, hd, 1, Hkv, 1);
    struct nabla_tensor * v = nabla_new_tensor_4d(ctx0, tv, hd, 1, Hkv, 1);
    struct nabla_tensor * pm = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F16, 1, 1, 1, 1);
    struct nabla_tensor * rel = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, 1, H, 1, 1);
    struct nabla_tensor * node = nabla_flash_attn_ext_banded(ctx0, q, k, v, pm, rel, 1.0f, 1);
    nabla_flash_attn_ext_add_sinks(node, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, H, 1, 1));
    nabla_set_op_prec(node, TARN_FLASH_ATTN_PREC);
    const bool answer = nabla_backend_dev_supports_op(dev, node);
    fused_support.push_back({kind, dev, answer});
    return answer;
}

struct nabla_tensor * tarn_model_inkling2::graph::build_inkling2_layer(int s, int p, struct nabla_tensor * cur,
                                                                       std::vector<struct nabla_tensor *> & blocks,
                                                                       struct nabla_tensor * loop,
                                                                       const loop_controls * messages) {
    // s selects the weights, the hyperparameters, the cache cells and the convolution state, while
    // p only decides whether a block starts. The two differ in the repeated passes of the looped
    // variant, where s is a slot beyond the stored layers.
    NABLA_ASSERT(!messages == !loop);
    const auto * m = static_cast<const tarn_model_inkling2 *>(model);
    const tarn_layer & layer = model->layers[s];
    const layer_weights & w = m->ink2[s];
    const uint32_t us = (uint32_t) s;
    const bool full = !hparams.is_swa(us);
    const int kind = full ? 0 : 1;
    const int64_t H = hparams.n_head(us);
    const int64_t Hkv = hparams.n_head_kv(us);
    const int64_t hd = hparams.n_embd_head_k(us);
    const int64_t kg = hd * Hkv;
    const int64_t R = hparams.n_rel_length;
    const int64_t E = full ? hparams.n_rel_extent : hparams.n_swa;
    const int64_t L1 = hparams.n_shortconv_l_cache - 1;
    const float kq_scale = 1.0f / std::sqrt((float) hd);

    struct nabla_tensor * ln = loop != nullptr ? nabla_rms_norm(ctx0, loop, INKLING2_MIX_EPS) : nullptr;
    // Copies message column j out of [n_embd, 4, n_tokens]. Neighbouring tokens are nb[2] apart in
    // that tensor, so the view isn't contiguous until it is copied.
    auto loop_col = [&](struct nabla_tensor * t, int j) {
        return nabla_cont(ctx0, nabla_view_2d(ctx0, t, n_embd, n_tokens, t->nb[2], (size_t) j * t->nb[1]));
    };

    struct nabla_tensor * state = rctx->get_r_l(s);
    struct nabla_tensor * gathered = build_rs(inp_rs, state, (int32_t) hparams.n_embd_r(), (int32_t) ubatch.n_seqs);
    const size_t es = nabla_element_size(gathered);
    // Splits each sequence's state row into channels of L1 steps. The four convolutions below take
    // the ranges starting at 0, kg, 2 * kg and 2 * kg + n_embd; these must not overlap and
    // together fill the 2 * (kg + n_embd) channels counted at load.
    struct nabla_tensor * view = nabla_view_3d(ctx0, gathered, L1, m->n_conv_state_channels, ubatch.n_seqs,
                                               (size_t) L1 * es, gathered->nb[1], 0);

    // attention inputs, through the depth mix from layer 1 on
    struct nabla_tensor * xq = cur;
    struct nabla_tensor * xk = cur;
    struct nabla_tensor * xv = cur;
    if (w.attn_res_query != nullptr) {
        struct nabla_tensor * mix = inkling2_depth_mix(blocks, cur, w.attn_res_query, s);
        if (full) {
            auto col = [&](int j) {
                return nabla_cont(ctx0,
                                  nabla_view_2d(ctx0, mix, n_embd, n_tokens, mix->nb[2], (size_t) j * mix->nb[1]));
            };
            xq = col(0);
            xk = col(1);
            xv = col(2);
        } else {
            // All three names point to one tensor here, and the pointer comparisons in the loop
            // branch use that to norm it just once.
            xq = xk = xv = nabla_reshape_2d(ctx0, mix, n_embd, n_tokens);
        }
    }
    // Each input is gated with its own message column, so after this step q, k and v differ even
    // on a sliding-window layer. That is why such a layer applies its single norm three times when
    // looping.
    if (loop != nullptr) {
        struct nabla_tensor * nq = nabla_rms_norm(ctx0, xq, INKLING2_MIX_EPS);
        struct nabla_tensor * nk = xk == xq ? nq : nabla_rms_norm(ctx0, xk, INKLING2_MIX_EPS);
        struct nabla_tensor * nv = xv == xq ? nq : nabla_rms_norm(ctx0, xv, INKLING2_MIX_EPS);
        struct nabla_tensor * gq = inkling2_loop_gate(xq, nq, loop_col(loop, 0), loop_col(ln, 0), *messages, 0);
        struct nabla_tensor * gk = inkling2_loop_gate(xk, nk, loop_col(loop, 1), loop_col(ln, 1), *messages, 1);
        struct nabla_tensor * gv = inkling2_loop_gate(xv, nv, loop_col(loop, 2), loop_col(ln, 2), *messages, 2);
        xq = gq;
        xk = gk;
        xv = gv;
    }
    struct nabla_tensor * aq = nullptr;
    struct nabla_tensor * ak = nullptr;
    struct nabla_tensor * av = nullptr;
    if (full) {
        aq = build_norm(xq, w.attn_q_inp_norm, nullptr, LLM_NORM_RMS, s);
        ak = build_norm(xk, w.attn_k_inp_norm, nullptr, LLM_NORM_RMS, s);
        av = build_norm(xv, w.attn_v_inp_norm, nullptr, LLM_NORM_RMS, s);
    } else if (loop != nullptr) {
        aq = build_norm(xq, layer.attn_norm, nullptr, LLM_NORM_RMS, s);
        ak = build_norm(xk, layer.attn_norm, nullptr, LLM_NORM_RMS, s);
        av = build_norm(xv, layer.attn_norm, nullptr, LLM_NORM_RMS, s);
    } else {
        aq = ak = av = build_norm(xq, layer.attn_norm, nullptr, LLM_NORM_RMS, s);
    }

    struct nabla_tensor * q = build_lora_mm(layer.wq, aq);
    struct nabla_tensor * k = build_lora_mm(layer.wk, ak);
    // The dynamic kernels are computed from the normed input of this same layer, not from the
    // projected keys.
    struct nabla_tensor * dk = full ? build_lora_mm(w.attn_k_conv_proj, ak) : nullptr;
    k = inkling2_shortconv(k, w.attn_k_conv, dk, state, view, 0);
    struct nabla_tensor * v = build_lora_mm(layer.wv, av);
    struct nabla_tensor * dv = full ? build_lora_mm(w.attn_v_conv_proj, av) : nullptr;
    v = inkling2_shortconv(v, w.attn_v_conv, dv, state, view, kg);
    struct nabla_tensor * rq = build_lora_mm(w.attn_rel, aq);

    // Queries are weighted per head and then clipped, keys are clipped without weights, and values
    // are brought to unit RMS. The reshape into heads comes first because the limits hold for each
    // head vector.
    q = inkling2_clip_norm(nabla_reshape_3d(ctx0, q, hd, H, n_tokens), w.attn_q_clip, hparams.f_qk_clip, s);
    k = inkling2_clip_norm(nabla_reshape_3d(ctx0, k, hd, Hkv, n_tokens), nullptr, hparams.f_qk_clip, s);
    v = nabla_rms_norm(ctx0, nabla_reshape_3d(ctx0, v, hd, Hkv, n_tokens), hparams.f_norm_rms_eps);
    struct nabla_tensor * r =
        inkling2_clip_norm(nabla_reshape_3d(ctx0, rq, R, H, n_tokens), w.attn_rel_clip, hparams.f_rel_clip, s);
    // tau has to come after the clipping, or the limit would undo it. Scaling q and r alike scales
    // both the content and the relative part of the score, while the sink logit stays unscaled.
    if (full) {
        q = nabla_mul(ctx0, q, tau);
        r = nabla_mul(ctx0, r, tau);
    }
    cb(q, "Qcur", s);
    cb(k, "Kcur", s);
    cb(v, "Vcur", s);
    cb(r, "Rcur", s);

    struct nabla_tensor * rel_pos = full ? inp->rel_pos : inp->rel_pos_swa;
    const int64_t n_kv = rel_pos->ne[0];
    const kq_mask_input & kq_mask = full ? inp_attn->self_attn_mask : inp_attn->self_attn_mask_swa;
    const int64_t n_stream = kq_mask.raw->ne[3];
    const tarn_kv_cache_context * part = full ? kv_ctx->get_base() : kv_ctx->get_swa();
    struct nabla_tensor * sink = build_lora_mm(w.attn_sink_proj, aq);   // [H, n_tokens]
    nabla_backend_dev_t dev = tarn_model_dev_layer(model, s);

    struct nabla_tensor * t = nullptr;
    // Uses the full cache size rather than the current n_kv, so the choice of path and the chunk
    // size don't change while the cache fills up.
    const int64_t cells = std::max<int64_t>(n_kv, (int64_t) part->get_size());
    if (inkling2_banded_fa_usable(s, kind)) {
        // This call also replaces q, k and v through its references, so q may only be reshaped for
        // the attention node afterwards.
        struct nabla_tensor * R_v = tarn_inkling_store_kv(*this, inp_attn, !full, q, k, v, s);
        const int64_t n_kv_b = full ? inp->n_kv_flash_base : inp->n_kv_flash_swa;
        struct nabla_tensor * k_all = part->get_k(ctx0, s);
        struct nabla_tensor * v_all = part->get_v(ctx0, s);
        // The cell count for the banded node is kept apart from n_kv and may differ from it, so it
        // is checked against the cache before the views are taken.
        NABLA_ASSERT(n_kv_b <= k_all->ne[2]);
        struct nabla_tensor * q4 = nabla_permute(ctx0, nabla_reshape_4d(ctx0, q, hd, H, n_tokens, 1), 0, 2, 1, 3);
        struct nabla_tensor * kc = nabla_view_4d(ctx0, k_all, k_all->ne[0], k_all->ne[1], n_kv_b, k_all->ne[3],
                                                 k_all->nb[1], k_all->nb[2], k_all->nb[3], 0);
        kc = nabla_permute(ctx0, kc, 0, 2, 1, 3);
        struct nabla_tensor * vc = nullptr;
        // Strides in this order mean the values are stored transposed, with the cells along the
        // first dimension. The cut to n_kv_b cells then applies there, and a transpose brings the
        // view into the same layout as the keys.
        if (v_all->nb[2] < v_all->nb[1]) {
            vc = nabla_view_4d(ctx0, v_all, n_kv_b, v_all->ne[1], v_all->ne[2], v_all->ne[3], v_all->nb[1],
                               v_all->nb[2], v_all->nb[3], 0);
            vc = nabla_transpose(ctx0, nabla_permute(ctx0, vc, 0, 2, 1, 3));
        } else {
            vc = nabla_view_4d(ctx0, v_all, v_all->ne[0], v_all->ne[1], n_kv_b, v_all->ne[3], v_all->nb[1],
                               v_all->nb[2], v_all->nb[3], 0);
            vc = nabla_permute(ctx0, vc, 0, 2, 1, 3);
        }
        // The mask is the same for all layers of a kind, so the cut copy is made by the first one
        // and reused by the rest.
        struct nabla_tensor *& mcut = mask_cut[kind];
        if (mcut == nullptr) {
            struct nabla_tensor * mr = kq_mask.raw;
            mcut = nabla_cont(ctx0, nabla_view_4d(ctx0, mr, n_kv_b, mr->ne[1], mr->ne[2], mr->ne[3], mr->nb[1],
                                                  mr->nb[2], mr->nb[3], 0));
        }
        // Combines the R coefficients of each head and token into one logit for each of the E
        // distances; E is also passed to the node as the width of the band.
        struct nabla_tensor * rel = nabla_mul_mat(ctx0, w.attn_rel_bias, r);   // [E, H, n_tokens]
        rel = nabla_reshape_4d(ctx0, rel, E, H, n_tokens, 1);
        struct nabla_tensor * o = nabla_flash_attn_ext_banded(ctx0, q4, kc, vc, mcut, rel, kq_scale, E);
        nabla_flash_attn_ext_add_sinks(o, nabla_reshape_3d(ctx0, sink, H, n_tokens, 1));
        nabla_set_op_prec(o, TARN_FLASH_ATTN_PREC);
        res->add_node_record({TARN_FUSED_FLASH_ATTN, o, (int32_t) s});
        t = nabla_reshape_2d(ctx0, o, hd * H, n_tokens);
        cb(t, "kqv_out", s);
        // The values were rotated before they were stored, so the output is turned back here.
        if (R_v != nullptr) {
            t = apply_attn_rotation(t, R_v);
        }
    } else if (tarn_inkling_rel_bias && cparams.flash_attn && n_tokens <= INKLING2_MASK_TOKENS &&
               kq_mask.rows == nullptr && n_tokens * cells * H <= INKLING2_BIAS_BUDGET) {
        struct nabla_tensor * bias_w = w.attn_rel_bias;
        if (bias_w->type != NABLA_TYPE_F32) {
            bias_w = nabla_cast(ctx0, bias_w, NABLA_TYPE_F32);
        }
        struct nabla_tensor * mask =
            nabla_kq_mask_rel_pos(ctx0, bias_w, r, nabla_reshape_2d(ctx0, sink, H, n_tokens), rel_pos, kq_mask.raw);
        cb(mask, "kq_mask_rel_pos", s);
        // The negative size asks constant() for a plain vector of H zeros, one per head.
        struct nabla_tensor * zeros = constant(dev, -H, 0.0f, 1);
        t = build_attn_hybrid_iswa_rel(inp, q, k, v, mask, zeros, kq_scale, s);
        t = nabla_reshape_2d(ctx0, t, hd * H, n_tokens);
    } else {
        // bucket e: relative logit e minus the sink; the last bucket (too far, ahead, empty) -sink
        struct nabla_tensor * table = nabla_mul_mat(ctx0, nabla_pad(ctx0, w.attn_rel_bias, 0, 1, 0, 0), r);
        // Taking the sink from every cell's bias leaves the softmax unchanged once the sink's own
        // logit becomes 0, hence the zero vector below. Logits 2 and 5 with a sink of 3 become -1
        // and 2 with a sink of 0. The padding added one row of zeros, so bucket E turns into
        // -sink.
        table = nabla_sub(ctx0, table, nabla_reshape_3d(ctx0, sink, 1, H, n_tokens));
        // Puts the buckets on the row dimension, so that one row lookup by distance fetches the
        // bias of all heads together.
        table = nabla_cont(ctx0, nabla_permute(ctx0, table, 1, 0, 2, 3));   // [H, E + 1, n_tokens]
        struct nabla_tensor * zeros = constant(dev, -H, 0.0f, 1);
        const int64_t u = n_tokens / n_stream;
        // Splits the batch to keep a gathered bias near the budget. One stream with 131072 cells
        // and 48 heads allows 85 tokens; 512 tokens then need 7 chunks of 74, and rounding up to a
        // multiple of 64 gives 128, so 4 chunks run. That rounding and the limit of 64 chunks make
        // the budget a target rather than a hard bound.
        int64_t c = std::max<int64_t>(1, INKLING2_BIAS_BUDGET / (n_stream * cells * H));
        c = std::max<int64_t>(c, (u + 63) / 64);
        if (c < u) {
            const int64_t n_chunks = (u + c - 1) / c;
            const int64_t per = (u + n_chunks - 1) / n_chunks;
            c = std::min<int64_t>(u, (per + 63) / 64 * 64);
        }
        const bool several = c < u;
        std::vector<struct nabla_tensor *> outs;
        for (int64_t D = 0; D < u; D += c) {
            const int64_t wn = std::min(c, u - D);
            struct nabla_tensor * kq_b = nullptr;
            struct nabla_tensor * qx = q;
            if (!several) {
                kq_b = nabla_get_rows(ctx0, table, rel_pos);
                kq_b = nabla_reshape_4d(ctx0, kq_b, H, n_kv, u, n_stream);
            } else {
                // Takes tokens D to D + wn of each stream. The tokens of a stream lie next to each
                // other, so the step from one stream to the next is u tokens.
                struct nabla_tensor * q4 = nabla_view_4d(ctx0, q, hd, H, wn, n_stream, q->nb[1], q->nb[2], q->nb[2] * u,
                                                         (size_t) D * q->nb[2]);
                qx = nabla_reshape_3d(ctx0, nabla_cont(ctx0, q4), hd, H, n_stream * wn);
                struct nabla_tensor * tc = nabla_view_4d(ctx0, table, H, E + 1, wn, n_stream, table->nb[1],
                                                         table->nb[2], table->nb[2] * u, (size_t) D * table->nb[2]);
                struct nabla_tensor *& rp = rel_pos_cont[kind];
                if (rp == nullptr) {
                    // Copied once per attention kind, then shared by the chunks and by later
                    // layers that split their batch.
                    rp = nabla_cont(ctx0, rel_pos);
                }
                struct nabla_tensor * rc =
                    nabla_view_3d(ctx0, rp, n_kv, wn, n_stream, rp->nb[1], rp->nb[1] * u, (size_t) D * rp->nb[1]);
                kq_b = nabla_get_rows(ctx0, tc, rc);
            }
            kq_b = nabla_cont(ctx0, nabla_permute(ctx0, kq_b, 2, 0, 1, 3));   // [n_kv, w, H, n_stream]
            cb(kq_b, "kq_b", s);
            // Only the queries are split. The keys and values of the whole batch go in with the
            // first chunk and later chunks pass null, so they are not handed over a second time.
            struct nabla_tensor * oc = build_attn_rel_pos(inp, nullptr, nullptr, nullptr, qx, D == 0 ? k : nullptr,
                                                          D == 0 ? v : nullptr, kq_b, zeros, kq_scale, s, D);
            if (several) {
                // Separates the streams again, so that joining along dimension 1 puts each
                // stream's chunks back in token order.
                oc = nabla_reshape_3d(ctx0, oc, oc->ne[0], wn, n_stream);
            }
            outs.push_back(oc);
        }
        // Joins neighbours in pairs, which keeps the order and copies each chunk fewer times than
        // appending one by one: 5 chunks become 3, then 2, then 1.
        while (outs.size() > 1) {
            std::vector<struct nabla_tensor *> joined;
            for (size_t i = 0; i + 1 < outs.size(); i += 2) {
                joined.push_back(nabla_concat(ctx0, outs[i], outs[i + 1], 1));
            }
            if (outs.size() % 2 == 1) {
                joined.push_back(outs.back());
            }
            outs.swap(joined);
        }
        t = outs[0];
        if (several) {
            t = nabla_reshape_2d(ctx0, t, t->ne[0], n_tokens);
        }
        t = nabla_reshape_2d(ctx0, t, hd * H, n_tokens);
    }

    // The gate is computed from the normed query input and scales each head channel by a factor
    // between 0 and 1 before the output projection.
    t = nabla_mul(ctx0, t, nabla_sigmoid(ctx0, build_lora_mm(w.attn_gate, aq)));
    struct nabla_tensor * o = build_lora_mm(layer.wo, t);
    o = inkling2_shortconv(o, w.attn_post_conv, nullptr, state, view, 2 * kg);
    cb(o, "attn_out", s);

    // a new block starts with the layer input; the attention output then begins the stream
    if (p % (int) hparams.attn_res_block_size != 0) {
        // Within a block the stream keeps adding up. At a block start cur isn't added but moved to
        // the block list, so later layers reach it only through the depth mix.
        o = nabla_add(ctx0, cur, o);
    } else {
        blocks.push_back(cur);
    }
    cb(o, "ffn_inp", s);

    // Must come after the push above: at a block start the mix then sees the layer input as a
    // finished block, next to the new stream o.
    struct nabla_tensor * f =
        nabla_reshape_2d(ctx0, inkling2_depth_mix(blocks, o, w.ffn_res_query, s), n_embd, n_tokens);
    if (loop != nullptr) {
        f = inkling2_loop_gate(f, nabla_rms_norm(ctx0, f, INKLING2_MIX_EPS), loop_col(loop, 3), loop_col(ln, 3),
                               *messages, 3);
    }
    f = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, s);
    struct nabla_tensor * e =
        build_moe_ffn(f, layer.ffn_gate_inp, nullptr, nullptr, layer.ffn_down_exps, w.exp_probs_b, n_expert,
                      hparams.n_expert_used(us), LLM_FFN_SITU, true, hparams.expert_weights_scale,
                      TARN_EXPERT_GATING_FUNC_SIGMOID, s, nullptr, layer.ffn_gate_up_exps, nullptr, nullptr, 1e-5f);
    e = inkling2_shortconv(e, w.ffn_post_conv, nullptr, state, view, 2 * kg + n_embd);
    cb(e, "ffn_out", s);
    // Unlike the attention output, the expert output is added to the stream on every layer, block
    // start or not.
    struct nabla_tensor * out = nabla_add(ctx0, o, e);
    cb(out, "l_out", s);
    return out;
}

void tarn_model_inkling2::graph::build_inkling2_output(struct nabla_tensor * cur,
                                                       const std::vector<struct nabla_tensor *> & blocks) {
    const auto * m = static_cast<const tarn_model_inkling2 *>(model);
    struct nabla_tensor * h = inkling2_depth_mix(blocks, cur, m->output_res_query, -1);
    h = nabla_reshape_2d(ctx0, h, n_embd, n_tokens);
    struct nabla_tensor * y = build_norm(h, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    // The entry after the last layer's input receives the normed final state for all tokens,
    // before the rows are cut down to the requested outputs.
    if ((size_t) n_layer < res->t_layer_inp.size()) {
        res->t_layer_inp[n_layer] = y;
    }
    if (out_ids != nullptr) {
        // The rows are picked only now because the depth mix reads blocks and cur for all
        // n_tokens.
        y = nabla_get_rows(ctx0, y, out_ids);
    }
    cb(y, "result_norm", -1);
    res->t_embd = y;
    struct nabla_tensor * z = build_lora_mm(model->output, y);
    const float cap = hparams.f_final_logit_softcapping;
    if (!(cap == 0.0f)) {
        // Bounds the logits smoothly to between -cap and cap. With a cap of 30, a logit of 60
        // becomes 30 * tanh(2), about 28.9, while small values hardly change.
        z = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, z, 1.0f / cap)), cap);
    }
    // Drops the padding at the end of each row. The view keeps the wide row stride, so a copy is
    // needed to make the logits contiguous.
    struct nabla_tensor * logits =
        nabla_cont(ctx0, nabla_view_2d(ctx0, z, hparams.n_vocab_unpadded, z->ne[1], z->nb[1], 0));
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    nabla_graph_expand(gf, logits);
}

extern const tarn_arch_record tarn_arch_record_inkling2 = {{LLM_ARCH_INKLING2}, tarn_arch_make<tarn_model_inkling2>};
