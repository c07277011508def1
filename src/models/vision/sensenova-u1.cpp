// "sensenova_u1": the language model of a vision-language pair. Every token carries temporal,
// height and width positions: the first half of each Q/K head rotates with the temporal position
// and the context's base, the third and fourth quarters with the height and width positions and
// a spatial base. Each half of a head is RMS-normed on its own before the rotation.
#include "vision.h"

#include <stdexcept>
#include <vector>

void llm_graph_input_pos_sensenova_u1::set_input(const tarn_ubatch * ubatch) {
    if (ubatch->pos == nullptr || pos == nullptr) {
        return;
    }
    const size_t n_tok = ubatch->n_tokens;
    const size_t n = n_tok * n_pos_per_embd;
    std::vector<int32_t> values(n, 0);
    if (ubatch->token != nullptr) {
        // text: the spatial sections stay 0, so their rotations are identities
        for (size_t i = 0; i < n_tok; i++) {
            values[i] = ubatch->pos[i];
        }
    } else {
        for (size_t i = 0; i < n; i++) {
            values[i] = ubatch->pos[i];
        }
    }
    nabla_backend_tensor_set(pos, values.data(), 0, n * sizeof(int32_t));
}

void tarn_model_sensenova_u1::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SPATIAL, rope_freq_base_spatial);
    const uint32_t hk = hparams.n_embd_head_k_full;
    if (hk % 4 != 0 || hk != hparams.n_embd_head_v_full) {
        throw std::runtime_error("SenseNova U1 requires equal Q/K/V head sizes divisible by four");
    }
    // the rotary kernel needs even section widths: quarters of an odd width cannot rotate
    if (hk % 8 != 0) {
        throw std::runtime_error("SenseNova U1 requires a head size divisible by eight for its rotary sections");
    }
    type = tarn_size_label(hparams.n_layer(), {{42, "8B"}});
}

void tarn_model_sensenova_u1::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    create_qwen3_tensors();
}

std::unique_ptr<llm_graph_context> tarn_model_sensenova_u1::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

struct nabla_tensor * tarn_model_sensenova_u1::graph::norm_and_rope(struct nabla_tensor * x,
                                                                    struct nabla_tensor * w) const {
    const auto * self = static_cast<const tarn_model_sensenova_u1 *>(model);
    const int64_t n = x->ne[0];
    const int64_t heads = x->ne[1];
    if (!nabla_is_contiguous(x)) {
        x = nabla_cont(ctx0, x);
    }
    struct nabla_tensor * y = nabla_reshape_4d(ctx0, x, n / 2, 2, heads, n_tokens);
    y = nabla_rms_norm(ctx0, y, hparams.f_norm_rms_eps);
    y = nabla_mul(ctx0, y, nabla_reshape_2d(ctx0, w, n / 2, 2));
    y = nabla_reshape_3d(ctx0, y, n, heads, n_tokens);
    const float base_s = self->rope_freq_base_spatial;
    y = nabla_rope_ext(ctx0, y, pos_t, nullptr, (int) (n / 2), TARN_ROPE_TYPE_NEOX, n_ctx_orig, freq_base, 1.0f, 0.0f,
                       1.0f, 32.0f, 1.0f);
    y = nabla_rope_set_n_offs(y, 0);
    y = nabla_rope_ext(ctx0, y, pos_h, nullptr, (int) (n / 4), TARN_ROPE_TYPE_NEOX, n_ctx_orig, base_s, 1.0f, 0.0f,
                       1.0f, 32.0f, 1.0f);
    y = nabla_rope_set_n_offs(y, (int32_t) (n / 2));
    y = nabla_rope_ext(ctx0, y, pos_w, nullptr, (int) (n / 4), TARN_ROPE_TYPE_NEOX, n_ctx_orig, base_s, 1.0f, 0.0f,
                       1.0f, 32.0f, 1.0f);
    y = nabla_rope_set_n_offs(y, (int32_t) (n / 2 + n / 4));
    return y;
}

tarn_model_sensenova_u1::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_graph_require(hparams.n_embd_head_v(0) == hparams.n_embd_head_k(0), "n_embd_head == hparams.n_embd_head_k()");
    {
        auto inp = std::make_unique<llm_graph_input_pos_sensenova_u1>();
        inp->pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (int64_t) hparams.n_pos_per_embd() * n_tokens);
        nabla_set_input(inp->pos);
        const size_t es = nabla_element_size(inp->pos);
        pos_t = nabla_view_1d(ctx0, inp->pos, n_tokens, 0);
        pos_h = nabla_view_1d(ctx0, inp->pos, n_tokens, (size_t) n_tokens * es);
        pos_w = nabla_view_1d(ctx0, inp->pos, n_tokens, (size_t) (2 * n_tokens) * es);
        res->add_input(std::move(inp));
    }
    tarn_decoder_recipe r;
    r.check_heads = false;
    // the three position sections rotate in norm_and_rope, not through the position input
    r.positions = false;
    r.record_layer_inp = true;
    r.qk = [this](struct nabla_tensor *& Q, struct nabla_tensor *& K, int il) {
        Q = norm_and_rope(Q, model->layers[il].attn_q_norm);
        K = norm_and_rope(K, model->layers[il].attn_k_norm);
    };
    r.attn_out_bias = true;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_sensenova_u1 = {{LLM_ARCH_SENSENOVA_U1},
                                                               tarn_arch_make<tarn_model_sensenova_u1>};
