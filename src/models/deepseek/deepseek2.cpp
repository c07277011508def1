// "deepseek2" (and "mistral4", which shares its loaders and graph): multi-head latent attention.
// Keys and values come from a small per-token latent; only the latent and a short rotary part are
// cached. With the MLA widths in the file the key projection is absorbed into the queries and the
// value projection applied after attention (one cached row serves every head); without them the
// latent is expanded to full keys and values. Leading dense layers, then experts with shared
// experts. The latent products and the head are plain products: per-weight scales do not apply.
// The next-n head runs one more latent-attention expert block over the next token's embedding
// and the trunk's normed state; its eh_proj and LM head products do take their scales.
#include "deepseek.h"

#include "base/tarn-impl.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

// A layer count of 26 or 27 is enough, but 48 also needs a vocabulary of 128256, because 48 layers
// with 154880 tokens is a different case that load_arch_hparams handles below. The result decides
// whether the query latent rank may be absent from the file.
bool is_lite(uint32_t n_layer, uint32_t n_vocab) {
    return n_layer == 27 || n_layer == 26 || (n_layer == 48 && n_vocab == 128256);
}

}   // namespace

void tarn_model_deepseek2::load_arch_hparams(tarn_model_loader & ml) {
    uint32_t n_vocab = 0;
    // The vocabulary size serves here to tell models with equal layer counts apart; the length of
    // the token list stands in when the size key is absent.
    if (!ml.get_key(LLM_KV_VOCAB_SIZE, n_vocab, false)) {
        ml.get_arr_n(LLM_KV_TOKENIZER_NABLA_TOKENS, n_vocab, false);
    }
    const uint32_t n_layer = hparams.n_layer();
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_LEADING_DENSE_BLOCK_COUNT, hparams.n_layer_dense_lead, false);
    // The last argument makes the rank mandatory unless is_lite holds. A rank of 0 makes
    // load_arch_tensors create one direct query matrix in place of the two-step latent pair.
    ml.get_key(LLM_KV_ATTENTION_Q_LORA_RANK, hparams.n_lora_q, !is_lite(n_layer, n_vocab));
    ml.get_key(LLM_KV_ATTENTION_KV_LORA_RANK, hparams.n_lora_kv);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_MLA, hparams.n_embd_head_k_mla_impl, false);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_MLA, hparams.n_embd_head_v_mla_impl, false);
    ml.get_key_or_arr(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp_arr, hparams.n_layer_all, true);
    ml.get_key(LLM_KV_EXPERT_SHARED_COUNT, hparams.n_expert_shared);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hparams.expert_weights_norm, false);
    ml.get_key(LLM_KV_EXPERT_GATING_FUNC, hparams.expert_gating_func, false);
    if (hparams.expert_gating_func == 0) {
        // This default applies when the file names no gating function: 48 layers with 154880
        // tokens give sigmoid, whereas 48 layers with 128256 tokens give softmax.
        const bool sigmoid = (n_layer == 47 || n_layer == 48) && n_vocab == 154880;
        hparams.expert_gating_func = sigmoid ? TARN_EXPERT_GATING_FUNC_SIGMOID : TARN_EXPERT_GATING_FUNC_SOFTMAX;
    }
    float log_mul = 0.0f;
    if (ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, log_mul, false)) {
        // kept as a tenth-based factor: the attention scale multiplies it by 0.1 again
        hparams.rope_yarn_log_mul = log_mul / 0.1f;
    }
    // A scale other than zero makes the trunk graph create an extra input that multiplies the
    // queries; graph_mtp refuses such a model.
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hparams.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_LENGTH, hparams.n_attn_temp_length, false);
    hparams.f_attn_temp_offset = 0.0f;
    tarn_check_expert_routing(hparams, ml, true);
    type = tarn_size_label(n_layer, {{27, "16B"}, {47, "30B.A3B"}, {60, "236B"}, {61, "671B"}});
}

void tarn_model_deepseek2::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    // Returns two sets of creation flags, the first for trunk layers and the second for next-n
    // layers; the loop below picks between them by layer index.
    const auto flags = create_tensor_nextn(ml, LLM_TENSOR_ATTN_NORM);
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_head = hparams.n_head(0);
    const int64_t n_rot = hparams.n_rot(0);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t n_lora_q = hparams.n_lora_q;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const bool is_mla = hparams.is_mla();
    // At least one dimension of a head must stay unrotated, since nope is the first dimension of
    // wk_b. A head of 192 with 64 rotary dimensions leaves 128.
    if (!(n_rot < k_mla)) {
        throw std::runtime_error("n_embd_head_qk_nope >= 1");
    }
    const int64_t nope = k_mla - n_rot;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    lx.assign(hparams.n_layer_all, tarn_shexp_layer());
    // The range is n_layer_all, so next-n blocks, which sit after the trunk at index n_layer() and
    // up, get the same attention weights as trunk layers.
    for (int il = 0; il < (int) hparams.n_layer_all; il++) {
        tarn_layer & layer = layers[il];
        tarn_shexp_layer & x = lx[il];
        const bool nextn = il >= (int) hparams.n_layer();
        const int f = nextn ? flags.second : flags.first;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd}, f);
        if (n_lora_q != 0) {
            x.attn_q_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A_NORM, "weight", il, {n_lora_q}, f);
        }
        x.attn_kv_a_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_NORM, "weight", il, {n_lora_kv}, f);
        // Either the pair wq_a and wq_b or the single wq is created. The trunk graph tells the two
        // layouts apart by testing layer.wq for null, so both must not be set on one layer.
        if (n_lora_q != 0) {
            x.wq_a = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_A, "weight", il, {n_embd, n_lora_q}, f);
            x.wq_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_B, "weight", il, {n_lora_q, n_head * k_mla}, f);
        } else {
            layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, n_head * k_mla}, f);
        }
        // One product yields the latent and the rotary key side by side: a latent of 512 and 64
        // rotary dimensions make 576 values per token, which the graph splits again with views.
        x.wkv_a_mqa = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_A_MQA, "weight", il, {n_embd, n_lora_kv + n_rot}, f);
        // With MLA widths, keys and values get separate matrices with one slice per head.
        // Otherwise a single matrix expands the latent for all heads at once: 16 heads of 128 +
        // 128 need 4096 outputs.
        if (is_mla) {
            x.wk_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_B, "weight", il, {nope, n_lora_kv, n_head}, f);
            x.wv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V_B, "weight", il, {n_lora_kv, v_mla, n_head}, f);
        } else {
            x.wkv_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_KV_B, "weight", il, {n_lora_kv, n_head * (nope + v_mla)}, f);
        }
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_head * v_mla, n_embd}, f);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd}, f);
        if (il < (int) hparams.n_layer_dense_lead) {
            tarn_create_dense_ffn(m, layer, il, hparams.n_ff(0), f);
        } else {
            tarn_create_shared_expert_layer(m, layer, il, n_ff_exp, n_ff_exp * hparams.n_expert_shared, &x.exp_probs_b,
                                            true, f);
        }
        if (nextn) {
            tarn_create_shexp_nextn_layer(m, layer, x, il, f);
        }
        // scales of the latent weights are accepted from the file but not applied (see the warning below)
        bool scaled = false;
        // The scale tensors are requested as optional, so weights of the layout not in use come
        // back null. The result is gathered in plain_scales with |=, so one scaled layer is enough
        // to trigger the warning in post_create_tensors.
        for (tarn_tensor_id id : {LLM_TENSOR_ATTN_Q_A, LLM_TENSOR_ATTN_Q_B, LLM_TENSOR_ATTN_KV_A_MQA,
                                  LLM_TENSOR_ATTN_K_B, LLM_TENSOR_ATTN_V_B, LLM_TENSOR_ATTN_KV_B}) {
            scaled |= tarn_arch_tensor(m, id, "scale", il, {1}, f | TENSOR_NOT_REQUIRED) != nullptr;
        }
        plain_scales |= scaled;
    }
}

// Adds the two kinds of scale that the loading loop does not look for, those of the output and of
// the direct query matrix, to what plain_scales recorded. It logs a single warning for the model
// and lets loading go on.
void tarn_model_deepseek2::post_create_tensors() {
    bool scaled = plain_scales || output_s != nullptr;
    for (const tarn_layer & layer : layers) {
        scaled |= layer.wq_s != nullptr;
    }
    if (scaled) {
        TARN_LOG_WARN("%s: the file has per-weight scales for latent-attention or output weights; "
                      "this graph multiplies those weights without them\n",
                      tarn_arch_name(arch));
    }
}

float tarn_model_deepseek2::mla_kq_scale(const tarn_hparams & hp, float freq_scale, float attn_factor) {
    const float L = std::log(1.0f / freq_scale);
    const float mscale = attn_factor * (1.0f + 0.1f * L) * (1.0f + 0.1f * hp.rope_yarn_log_mul * L);
    return mscale * mscale / std::sqrt((float) hp.n_embd_head_k_mla());
}

std::unique_ptr<llm_graph_context> tarn_model_deepseek2::build_graph(const llm_graph_params & params) const {
    if (params.gtype == LLM_GRAPH_TYPE_MTP) {
        return std::make_unique<graph_mtp>(params);
    }
    return std::make_unique<graph>(params);
}

// Ignores params.gtype and builds the trunk graph, so mistral4, which goes through here, does not
// get graph_mtp even for an MTP request.
std::unique_ptr<llm_graph_context> tarn_build_deepseek2_plain_graph(const llm_graph_params & params) {
    return std::make_unique<tarn_model_deepseek2::graph>(params);
}

std::unique_ptr<llm_graph_context> tarn_model_mistral4::build_graph(const llm_graph_params & params) const {
    return tarn_build_deepseek2_plain_graph(params);
}

// Each layer normalises its input, forms queries and the compressed key/value row, attends in one
// of two layouts, and passes the result with the layer input to the shared FFN helper. The layout
// is fixed for the whole model by is_mla, so one kind of cache input serves every layer.
tarn_model_deepseek2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * m = static_cast<const tarn_model_shexp_base *>(model);
    const bool is_mla = hparams.is_mla();
    // Written as a negated >= so that NaN is refused along with negative values.
    if (!(ext_factor >= 0.0f)) {
        throw std::runtime_error("ext_factor >= 0.0f");
    }
    tarn_require_memory(*this);
    const float kq_scale = mla_kq_scale(hparams, freq_scale, attn_factor);
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t v_mla = hparams.n_embd_head_v_mla();
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    struct nabla_tensor * inp_attn_scale = hparams.f_attn_temp_scale != 0.0f ? build_inp_attn_scale() : nullptr;
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_k * inp_k = nullptr;
    llm_graph_input_attn_kv * inp_kv = nullptr;
    // One of the two pointers stays null. The absorbed layout needs a cache of keys alone, because
    // its values are the latent part of the cached row; the expanded layout caches keys and values
    // separately.
    if (is_mla) {
        inp_k = build_attn_inp_k();
    } else {
        inp_kv = build_attn_inp_kv();
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    // unmasked next-n output: every row reaches the output norm, the head takes the selected ones
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;

    // Its own loop: its latent attention caches a compressed latent and a shared rotary key per token.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const tarn_shexp_layer & x = m->lx[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "attn_norm", il);

        struct nabla_tensor * q = nullptr;
        if (layer.wq != nullptr) {
            q = nabla_mul_mat(ctx0, layer.wq, cur);
        } else {
            q = nabla_mul_mat(ctx0, x.wq_a, cur);
            cb(q, "q", il);
            q = build_norm(q, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
            cb(q, "q", il);
            q = nabla_mul_mat(ctx0, x.wq_b, q);
        }
        cb(q, "q", il);
        // Within a head the first nope values are the unrotated part and the last n_rot the rotary
        // part; the views and the rope offset below rely on that order.
        q = nabla_reshape_3d(ctx0, q, k_mla, n_head, n_tokens);
        cb(q, "q", il);

        struct nabla_tensor * kv_cmpr_pe = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
        cb(kv_cmpr_pe, "kv_cmpr_pe", il);
        // The view covers the first n_lora_kv values of each token's column, and k_pe starts right
        // behind it. The norm is applied to this part after the split, so the rotary key does not
        // enter it.
        struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv_cmpr_pe, n_lora_kv, n_tokens, kv_cmpr_pe->nb[1], 0);
        cb(kv_cmpr, "kv_cmpr", il);
        // The middle dimension is 1, meaning a token has a single rotary key that all heads share;
        // nb[1] serves as both strides for that reason.
        struct nabla_tensor * k_pe = nabla_view_3d(ctx0, kv_cmpr_pe, n_rot, 1, n_tokens, kv_cmpr_pe->nb[1],
                                                   kv_cmpr_pe->nb[1], nabla_row_size(kv_cmpr_pe->type, n_lora_kv));
        cb(k_pe, "k_pe", il);
        k_pe = build_rope(k_pe, inp_pos, il);
        cb(k_pe, "k_pe", il);
        kv_cmpr = build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
        cb(kv_cmpr, "kv_cmpr", il);

        if (is_mla) {
            struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
            cb(q_nope, "q_nope", il);
            struct nabla_tensor * q_pe =
                nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
            cb(q_pe, "q_pe", il);
            q_pe = build_rope(q_pe, inp_pos, il);
            cb(q_pe, "q_pe", il);
            // For a head, the score of q_nope against wk_b times the latent equals the score of
            // the transposed wk_b times q_nope against the latent itself. Moving the matrix to the
            // query side therefore keeps the scores while the cached row stays free of a head
            // dimension.
            const tarn_mla_absorbed_qkv qkv =
                tarn_build_mla_absorbed_qkv(*this, x.wk_b, q_nope, q_pe, kv_cmpr, k_pe, il);
            struct nabla_tensor * Qcur = qkv.Q;
            struct nabla_tensor * Kcur = qkv.K;
            struct nabla_tensor * Vcur = qkv.V;
            if (inp_attn_scale != nullptr) {
                Qcur = nabla_mul(ctx0, Qcur, inp_attn_scale);
                cb(Qcur, "Qcur_attn_temp_scaled", il);
            }
            // What attention sums here is still latent, so wv_b is passed along to widen the
            // result to v_mla per head before layer.wo is applied.
            cur = build_attn_k(inp_k, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr, nullptr, x.wv_b,
                               kq_scale, il);
        } else {
            // Each head's stretch of kv holds nope key values followed by v_mla values. With 128
            // of each the stride is 256 elements, keys start at 0 and values at 128.
            struct nabla_tensor * kv = nabla_mul_mat(ctx0, x.wkv_b, kv_cmpr);
            cb(kv, "kv", il);
            const size_t head_stride = nabla_row_size(kv->type, nope + v_mla);
            struct nabla_tensor * k_nope =
                nabla_view_3d(ctx0, kv, nope, n_head, n_tokens, head_stride, head_stride * n_head, 0);
            cb(k_nope, "k_nope_view", il);
            struct nabla_tensor * Vcur = nabla_view_3d(ctx0, kv, v_mla, n_head, n_tokens, head_stride,
                                                       head_stride * n_head, nabla_row_size(kv->type, nope));
            cb(Vcur, "Vcur_view", il);
            // The value view skips over the key part of each head, so it is copied into packed
            // memory. The key view needs no such copy, since the concatenation below writes a new
            // tensor.
            Vcur = nabla_cont(ctx0, Vcur);
            cb(Vcur, "Vcur_cont", il);
            struct nabla_tensor * Qcur = build_rope(q, inp_pos, il);
            // The rope is built on the full query head and then shifted by nope, so it turns the
            // last n_rot dimensions. The key is assembled in the same order, with its rotary part
            // already rotated.
            Qcur = nabla_rope_set_n_offs(Qcur, (int32_t) nope);
            cb(Qcur, "Qcur", il);
            // The shared rotary key is repeated for each head so that its shape matches k_nope
            // before the two are joined along the head width.
            struct nabla_tensor * Kcur =
                nabla_concat(ctx0, k_nope, nabla_repeat_4d(ctx0, k_pe, n_rot, n_head, n_tokens, 1), 0);
            cb(Kcur, "Kcur", il);
            if (inp_attn_scale != nullptr) {
                Qcur = nabla_mul(ctx0, Qcur, inp_attn_scale);
                cb(Qcur, "Qcur_attn_temp_scaled", il);
            }
            cur = build_attn(inp_kv, layer.wo, nullptr, layer.wo_s, Qcur, Kcur, Vcur, nullptr, nullptr, nullptr,
                             kq_scale, il);
        }

        inpL = tarn_build_shexp_layer_ffn(*this, cur, inpL, inp_out_ids, x.exp_probs_b, keep_rows, il);
    }

    tarn_nextn_decoder_output(*this, inpL, inp_out_ids, keep_rows);
}

// Builds the one block at index n_layer, in the absorbed layout alone; deepseek32 uses this
// constructor for its own next-n graph too. The checks come before the nodes, so a model that does
// not fit is refused early.
tarn_model_deepseek2::graph_mtp::graph_mtp(const llm_graph_params & params) : llm_graph_context(params) {
    const tarn_shexp_layer & x = tarn_require_mla_nextn(*this, "GLM4");
    tarn_graph_require(
        hparams.f_attn_temp_scale == 0.0f,
        "hparams.f_attn_temp_scale == 0.0f && \"GLM4 MTP does not support attention temperature scaling\"");
    const int il = (int) n_layer;
    const tarn_layer & layer = model->layers[il];
    // The block below has no dense path, so a dense lead that reaches this index is refused.
    tarn_graph_require((uint32_t) il >= hparams.n_layer_dense_lead,
                       "(uint32_t) il >= hparams.n_layer_dense_lead && \"GLM4 MTP block expected to use MoE FFN\"");
    const int64_t k_mla = hparams.n_embd_head_k_mla();
    const int64_t nope = k_mla - n_rot;
    const int64_t n_lora_kv = hparams.n_lora_kv;
    tarn_graph_require(nope >= 1, "n_embd_head_qk_nope >= 1");
    tarn_graph_require(hparams.n_lora_q > 0, "hparams.n_lora_q > 0");
    // Next-n weights are created under their own flags and may be null, so the pointers used
    // directly below are tested by name first.
    tarn_graph_require(x.wq_a != nullptr, "layer.wq_a");
    tarn_graph_require(x.attn_q_a_norm != nullptr, "layer.attn_q_a_norm");
    tarn_graph_require(x.wq_b != nullptr, "layer.wq_b");
    tarn_graph_require(x.wkv_a_mqa != nullptr, "layer.wkv_a_mqa");
    tarn_graph_require(x.attn_kv_a_norm != nullptr, "layer.attn_kv_a_norm");
    tarn_graph_require(x.wk_b != nullptr, "layer.wk_b");
    // The up and gate weights of the experts may arrive as two tensors or as one fused tensor.
    // Either form passes, and all three pointers go to build_moe_ffn.
    const bool has_split_exps = layer.ffn_up_exps != nullptr && layer.ffn_gate_exps != nullptr;
    const bool has_fused_exps = layer.ffn_gate_up_exps != nullptr;
    tarn_graph_require(has_split_exps || has_fused_exps, "has_split_exps || has_fused_exps");
    tarn_graph_require(layer.ffn_norm != nullptr, "layer.ffn_norm");
    tarn_graph_require(layer.ffn_gate_inp != nullptr, "layer.ffn_gate_inp");
    tarn_graph_require(layer.ffn_down_exps != nullptr, "layer.ffn_down_exps");
    tarn_graph_require(layer.ffn_gate_shexp != nullptr, "layer.ffn_gate_shexp");
    tarn_graph_require(layer.ffn_down_shexp != nullptr, "layer.ffn_down_shexp");
    tarn_graph_require(layer.ffn_up_shexp != nullptr, "layer.ffn_up_shexp");
    tarn_require_memory(*this);

    struct nabla_tensor * inpL = tarn_build_shexp_nextn_join(*this, x, il);
    struct nabla_tensor * inp_pos = build_inp_pos();
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();
    llm_graph_input_attn_k * inp_k = build_attn_inp_k();

    // absorbed latent attention, as in the trunk
    struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_attn_norm", il);
    struct nabla_tensor * q = nabla_mul_mat(ctx0, x.wq_a, cur);
    cb(q, "mtp_q_a", il);
    q = build_norm(q, x.attn_q_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(q, "mtp_q_a_norm", il);
    q = nabla_mul_mat(ctx0, x.wq_b, q);
    cb(q, "mtp_q_b", il);
    q = nabla_reshape_3d(ctx0, q, k_mla, n_head, n_tokens);
    struct nabla_tensor * q_nope = nabla_view_3d(ctx0, q, nope, n_head, n_tokens, q->nb[1], q->nb[2], 0);
    cb(q_nope, "mtp_q_nope", il);
    struct nabla_tensor * q_pe =
        nabla_view_3d(ctx0, q, n_rot, n_head, n_tokens, q->nb[1], q->nb[2], nabla_row_size(q->type, nope));
    cb(q_pe, "mtp_q_pe", il);
    struct nabla_tensor * kv_cmpr_pe = nabla_mul_mat(ctx0, x.wkv_a_mqa, cur);
    cb(kv_cmpr_pe, "mtp_kv_cmpr_pe", il);
    struct nabla_tensor * kv_cmpr = nabla_view_2d(ctx0, kv_cmpr_pe, n_lora_kv, n_tokens, kv_cmpr_pe->nb[1], 0);
    cb(kv_cmpr, "mtp_kv_cmpr", il);
    struct nabla_tensor * k_pe = nabla_view_3d(ctx0, kv_cmpr_pe, n_rot, 1, n_tokens, kv_cmpr_pe->nb[1],
                                               kv_cmpr_pe->nb[1], nabla_row_size(kv_cmpr_pe->type, n_lora_kv));
    cb(k_pe, "mtp_k_pe", il);
    kv_cmpr = build_norm(kv_cmpr, x.attn_kv_a_norm, nullptr, LLM_NORM_RMS, il);
    cb(kv_cmpr, "mtp_kv_cmpr_norm", il);
    tarn_graph_require(ext_factor >= 0.0f, "ext_factor >= 0.0f");
    q_pe = build_rope(q_pe, inp_pos, il);
    cb(q_pe, "mtp_q_pe_rope", il);
    k_pe = build_rope(k_pe, inp_pos, il);
    cb(k_pe, "mtp_k_pe_rope", il);
    const tarn_mla_absorbed_qkv qkv =
        tarn_build_mla_absorbed_qkv(*this, x.wk_b, q_nope, q_pe, kv_cmpr, k_pe, il, "mtp_");
    const float kq_scale = mla_kq_scale(hparams, freq_scale, attn_factor);
    cur =
        build_attn_k(inp_k, layer.wo, nullptr, layer.wo_s, qkv.Q, qkv.K, qkv.V, nullptr, nullptr, x.wv_b, kq_scale, il);
    cb(cur, "mtp_attn_out", il);

    // The residual adds rows one to one, so nothing has been dropped yet: inp_out_ids is first
    // used by the head at the end, and attention and experts run over every token of the batch.
    struct nabla_tensor * ffn_inp = nabla_add(ctx0, cur, inpL);
    cb(ffn_inp, "mtp_ffn_inp", il);
    cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
    cb(cur, "mtp_ffn_norm", il);
    struct nabla_tensor * moe = build_moe_ffn(
        cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps, x.exp_probs_b, n_expert,
        n_expert_used, LLM_FFN_SILU, hparams.expert_weights_norm, hparams.expert_weights_scale,
        (int32_t) hparams.expert_gating_func, il, nullptr, layer.ffn_gate_up_exps);
    cb(moe, "mtp_ffn_moe_out", il);
    // The shared experts read the same normalised input as the routed ones; the two outputs are
    // added before the residual.
    struct nabla_tensor * sh =
        build_ffn(cur, layer.ffn_up_shexp, nullptr, nullptr, layer.ffn_gate_shexp, nullptr, nullptr,
                  layer.ffn_down_shexp, nullptr, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR, il);
    cb(sh, "mtp_ffn_shexp", il);
    cur = nabla_add(ctx0, moe, sh);
    cb(cur, "mtp_ffn_out", il);
    cur = nabla_add(ctx0, cur, ffn_inp);
    cb(cur, "mtp_post_ffn", il);

    tarn_nextn_head_output(*this, layer, x.nextn_shared_head_norm, cur, inp_out_ids, il, il, "GLM4");
}

extern const tarn_arch_record tarn_arch_record_deepseek2 = {{LLM_ARCH_DEEPSEEK2}, tarn_arch_make<tarn_model_deepseek2>};
extern const tarn_arch_record tarn_arch_record_mistral4 = {{LLM_ARCH_MISTRAL4}, tarn_arch_make<tarn_model_mistral4>};
