// "mistral3": RMS-normed rotary decoder with SiLU-gated or expert blocks, an optional per-token
// attention temperature on the queries and an optional time conditioning: a fixed sinusoidal
// embedding of the realtime delay that modulates the normed input of every dense block.
#include "mistral.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

// Loads the settings and weights of a rotary decoder and describes its graph as a recipe that the
// shared tarn_decoder runs. The recipe's feed-forward callback chooses for each layer between
// routed experts and a gated dense block. If layer 0 has modulation weights, the graph also gets
// an input holding a sinusoidal vector of the delay, computed once when the input is made, and
// dense layers scale their normed input by a small network of it. Loading must come first, since
// the graph reads the modulation vectors it fills.
std::vector<float> tarn_model_mistral3::t_cond_values(int64_t n_embd, uint32_t delay) {
    // odd widths leave the last element at zero
    std::vector<float> v((size_t) n_embd, 0.0f);
    // For n_embd = 4 and delay 3, h is 2 and the frequencies are 1 and 0.01, giving cos 3, cos
    // 0.03, sin 3, sin 0.03. A width of 1 gives h = 0, so the loop with its division does not run.
    const int64_t h = n_embd / 2;
    for (int64_t i = 0; i < h; i++) {
        const double f = std::exp(-std::log(10000.0) * (double) i / (double) h);
        v[(size_t) i] = (float) std::cos(f * (double) delay);
        v[(size_t) (h + i)] = (float) std::sin(f * (double) delay);
    }
    return v;
}

// The values depend on the width and the delay alone, so they are computed here and set_input
// merely copies them.
tarn_model_mistral3::input_t_cond::input_t_cond(int64_t n_embd, uint32_t delay) :
    values(t_cond_values(n_embd, delay)) {}

void tarn_model_mistral3::input_t_cond::set_input(const tarn_ubatch * ubatch) {
    (void) ubatch;
    // expert layers take no modulation: a graph of only those leaves the input unallocated
    if (t_cond->buffer == nullptr) {
        return;
    }
    // The byte count comes from the tensor, so t_cond must be F32 with no more than the n_embd
    // elements held in values.
    nabla_backend_tensor_set(t_cond, values.data(), 0, nabla_nbytes(t_cond));
}

void tarn_model_mistral3::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_TEMPERATURE_SCALE, hparams.f_attn_temp_scale, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hparams.yarn_beta_fast, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hparams.yarn_beta_slow, false);
    ml.get_key(LLM_KV_ROPE_SCALING_YARN_LOG_MULTIPLIER, hparams.rope_yarn_log_mul, false);
    ml.get_key(LLM_KV_REALTIME_DELAY_TOKENS, hparams.realtime_delay_tokens, false);
    // the shared reader leaves these to the architectures; without the width a file's shared-expert
    // weights would stay unconsumed and fail the load
    ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hparams.n_ff_shexp, false);
    ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hparams.expert_weights_scale, false);
    // The offset is cleared whether or not the temperature is in use.
    hparams.f_attn_temp_offset = 0.0f;
    // a NaN scale counts as switched on
    if (!(hparams.f_attn_temp_scale == 0.0f)) {
        hparams.n_attn_temp_length = hparams.n_ctx_orig_yarn;
        // The training context length serves as the length of the temperature curve, so a file
        // that turns the scale on must also give that length.
        if (hparams.n_attn_temp_length == 0) {
            throw std::runtime_error("invalid n_ctx_orig_yarn for attention temperature scaling");
        }
    }
    // A layer count outside the table gives code 0, the unknown size; 34 layers give the code of
    // "8B".
    type = tarn_size_label(hparams.n_layer(), {{26, "3B"}, {34, "8B"}, {40, "14B"}});
}

// Takes head sizes and widths from layer 0 for all layers. Missing optional tensors stay null, and
// the graph reads null as "not present".
void tarn_model_mistral3::load_arch_tensors(tarn_model_loader & ml) {
    tarn_model_base * m = this;
    const tarn_hparams & hp = hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_head = hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0);
    const int64_t n_rot = hp.n_rot(0);
    const int64_t n_expert = hp.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);

    // One slot per layer; null marks a layer without modulation.
    ffn_norm_ada_down.assign(hp.n_layer(), nullptr);
    ffn_norm_ada_up.assign(hp.n_layer(), nullptr);
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_embd_head_k * n_head, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_embd_head_k * n_head, n_embd});
        layer.bo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "bias", il, {n_embd}, NR);
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // The name is spelled out because the file's metadata is asked for before the tensor is
        // created: the inner width A is no setting and can be read just from the second dimension
        // of the stored weight. Once the down weight exists, the up weight is requested as well.
        const std::string ada = "blk." + std::to_string(il) + ".ffn_norm_ada_down.weight";
        if (const struct nabla_tensor * meta = ml.get_tensor_meta(ada)) {
            const int64_t A = meta->ne[1];
            ffn_norm_ada_down[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM_ADA_DOWN, "weight", il, {n_embd, A});
            ffn_norm_ada_up[il] = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM_ADA_UP, "weight", il, {A, n_embd});
        }
        tarn_create_rope_factors(m, layer, il, n_rot);
        if (n_expert > 0) {
            // the shared expert is loaded so the file's weights are consumed; the graph applies none
            tarn_create_routed_experts(m, layer, il, n_ff, hp.n_ff_shexp);
        } else {
            tarn_create_dense_ffn_opt_bias(m, layer, il, n_ff);
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_mistral3::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_mistral3::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_mistral3 *>(model);
    struct nabla_tensor * t_cond = nullptr;
    // Layer 0 decides for the whole graph: if it has no modulation, later layers get none either.
    // The empty test protects the index in a model with no layers.
    if (!self->ffn_norm_ada_down.empty() && self->ffn_norm_ada_down[0] != nullptr) {
        auto inp = std::make_unique<input_t_cond>(n_embd, hparams.realtime_delay_tokens);
        inp->t_cond = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_embd);
        nabla_set_input(inp->t_cond);
        cb(inp->t_cond, "inp_t_cond", -1);
        // The pointer is kept before the input is moved into the result, which leaves inp empty.
        t_cond = inp->t_cond;
        res->add_input(std::move(inp));
    }
    tarn_decoder_recipe r;
    r.allow_host_rows = false;
    // A NaN scale compares unequal to zero, so it is on here just as it is at load time.
    if (hparams.f_attn_temp_scale != 0.0f) {
        r.temperature = tarn_decoder_temperature::all;
    }
    r.kq_scale = hparams.f_attention_scale;
    r.attn_out_bias = true;
    r.name_attn_out = true;
    r.ffn_biases = true;
    // The callback holds r by reference although it is stored in r, so it is valid only while this
    // local recipe lives; tarn_decoder runs below within that time.
    r.ffn = [this, self, t_cond, &r](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = model->layers[il];
        // A router weight marks an expert layer, which returns early and so skips the modulation.
        if (layer.ffn_gate_inp != nullptr) {
            cur = build_moe_ffn(cur, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps, layer.ffn_down_exps,
                                nullptr, n_expert, n_expert_used, LLM_FFN_SILU, true, hparams.expert_weights_scale,
                                TARN_EXPERT_GATING_FUNC_SOFTMAX, il);
            cb(cur, "ffn_moe_out", il);
            return cur;
        }
        if (t_cond != nullptr && self->ffn_norm_ada_down[il] != nullptr) {
            // The modulation runs the delay vector through the down weight, a GELU and the up
            // weight. It has one value per embedding entry, the same for all tokens.
            struct nabla_tensor * mod =
                build_ffn(t_cond, self->ffn_norm_ada_down[il], nullptr, nullptr, nullptr, nullptr, nullptr,
                          self->ffn_norm_ada_up[il], nullptr, nullptr, nullptr, LLM_FFN_GELU_ERF, LLM_FFN_SEQ, il);
            // Amounts to cur * (1 + mod): a modulation of 0 leaves the entry alone, and 0.25 turns
            // 2 into 2.5.
            cur = nabla_add(ctx0, cur, nabla_mul(ctx0, cur, mod));
            cb(cur, "ffn_norm_ada", il);
        }
        return tarn_decoder_swiglu(*this, r, cur, il);
    };
    r.ffn_sum_name = "ffn_out";
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_mistral3 = {{LLM_ARCH_MISTRAL3}, tarn_arch_make<tarn_model_mistral3>};
