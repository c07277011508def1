// "gemma", "gemma2" and "gemma3": pre-norm decoders with a GELU-gated feed-forward block and
// embeddings scaled by sqrt(n_embd). Gemma 2 and 3 add norms after each block, alternate
// sliding-window and dense layers and scale the queries before attention; Gemma 2 soft-caps the
// attention and output logits, Gemma 3 normalises Q and K per head and caps the output only when
// the file asks for it.
#include "gemma.h"

#include <cmath>

namespace {

// The head on the normed rows; the logits are soft-capped as c * tanh(z / c) when `cap`.
void gemma_head(llm_graph_context & g, struct nabla_tensor * cur, bool cap, float c) {
    const tarn_model & model = *g.model;
    cur = g.build_lora_mm(model.output, cur, model.output_s);
    // With c = 30, a logit of 60 becomes 30 * tanh(2), about 28.9, while 3 stays near 2.99: large
    // values are squeezed below c and the ranking is kept. Since c is a divisor, it must be
    // non-zero whenever cap is true; otherwise it is ignored.
    if (cap) {
        cur = nabla_scale(g.ctx0, cur, 1.0f / c);
        cur = nabla_tanh(g.ctx0, cur);
        cur = nabla_scale(g.ctx0, cur, c);
    }
    g.cb(cur, "result_output", -1);
    g.res->t_logits = cur;
}

// The input rows times sqrt(n_embd), every row, also rows handed in as embeddings ("inp_scaled").
void gemma_scale_every_row(llm_graph_context & g, tarn_decoder_recipe & r) {
    // Replaces the embd callback set by tarn_gemma_recipe, so it has to be called after the recipe
    // is made. The lambda holds g by reference, and the graph must outlive its use.
    r.embd = [&g](struct nabla_tensor * inp, struct nabla_tensor *) {
        inp = nabla_scale(g.ctx0, inp, std::sqrt((float) g.n_embd));
        g.cb(inp, "inp_scaled", -1);
        return inp;
    };
}

// The query scale of Gemma 2 and 3: the largest models use n_embd / n_head (integer division).
float gemma_query_scale(const tarn_hparams & hp, uint32_t type) {
    // Depends on the model type, so callers must have set it from the layer count first.
    if (type == tarn_model_type_code("27B")) {
        // For example, n_embd 4608 with 32 heads gives 144 and a scale of 1/12, whatever the
        // actual head size is.
        return 1.0f / std::sqrt((float) (hp.n_embd / hp.n_head(0)));
    }
    return 1.0f / std::sqrt((float) hp.n_embd_head_k(0));
}

// The per-layer weights of the three generations; `post` adds the post-block norms, `qk` the
// per-head Q and K norms.
void gemma_layer_tensors(tarn_model_base * m, std::vector<struct nabla_tensor *> * attn_post,
                         std::vector<struct nabla_tensor *> * ffn_post, bool qk) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    // Sizes come from layer 0 and are used for all layers, so these generations are loaded with
    // uniform heads and feed-forward widths.
    const int64_t n_embd_head_k = hp.n_embd_head_k(0);
    const int64_t n_q = n_embd_head_k * hp.n_head(0);
    const int64_t n_ff = hp.n_ff(0);
    // The two vectors go together: pass both or neither, since this one test guards the assignment
    // to both. They are sized by n_layer_all, and entries past n_layer stay null.
    if (attn_post != nullptr) {
        attn_post->assign(hp.n_layer_all, nullptr);
        ffn_post->assign(hp.n_layer_all, nullptr);
    }
    for (int il = 0; il < (int) hp.n_layer(); il++) {
        tarn_layer & layer = m->layers[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        create_tensor_qkv(m, layer, il, n_embd, n_q, hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), 0);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {n_q, n_embd});
        if (attn_post != nullptr) {
            (*attn_post)[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        }
        if (qk) {
            // As long as one head, not the full query width, because Q and K are normalised head
            // by head.
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {n_embd_head_k});
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {n_embd_head_k});
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        // Gate and up both widen the same input to n_ff; build_ffn combines them in parallel
        // before down returns to n_embd.
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        if (ffn_post != nullptr) {
            (*ffn_post)[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        }
    }
}

// Loads the tensors that belong to no layer. Gemma 3 passes optional_output as true; the first two
// generations pass false.
void gemma_globals(tarn_model_base * m, bool optional_output) {
    const int64_t n_embd = m->hparams.n_embd;
    const int64_t n_vocab = m->vocab.n_tokens();
    m->tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    m->output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    if (optional_output) {
        tarn_create_tied_output(m, n_embd, n_vocab);
    } else {
        // Requests the token embedding tensor a second time as the output matrix, with the flag
        // that marks it as a duplicate. Embedding and output projection therefore use the same
        // weights.
        m->output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, m->TENSOR_DUPLICATED);
    }
}

}   // namespace

// Common starting point for the Gemma graphs; callers override fields on the returned copy before
// running it. The callbacks hold g by reference, so the recipe must not outlive the graph, while
// q_scale and the naming flag are captured by value.
tarn_decoder_recipe tarn_gemma_recipe(llm_graph_context & g, float q_scale, bool name_q_scaled) {
    tarn_decoder_recipe r;
    r.check_heads = false;
    r.allow_host_rows = false;
    // Names the rows without scaling them. A caller supplies the sqrt(n_embd) factor either
    // through token_scale or by replacing this callback; doing both would apply it twice.
    r.embd = [&g](struct nabla_tensor * inp, struct nabla_tensor *) {
        g.cb(inp, "inp_scaled", -1);
        return inp;
    };
    // the queries carry the softmax scale, so attention runs with 1.0
    r.kq_scale = 1.0f;
    // Scaling Q by s scales each score by s as well, because (s * q) . k = s * (q . k), so the
    // softmax sees the same input as with a scale on the scores.
    r.q = [&g, q_scale, name_q_scaled](struct nabla_tensor * q, int il) {
        q = nabla_scale(g.ctx0, q, q_scale);
        if (name_q_scaled) {
            g.cb(q, "Qcur_scaled", il);
        }
        return q;
    };
    r.ffn_inp_name = "sa_out";
    r.ffn = [&g](struct nabla_tensor * cur, int il) {
        const tarn_layer & layer = g.model->layers[il];
        cur = g.build_ffn(cur, layer.ffn_up, nullptr, nullptr, layer.ffn_gate, nullptr, nullptr, layer.ffn_down,
                          nullptr, nullptr, nullptr, LLM_FFN_GELU, LLM_FFN_PAR, il);
        g.cb(cur, "ffn_out", il);
        return cur;
    };
    // Callers finish the graph themselves: the text decoders add gemma_head, the embedding model
    // adds no head.
    r.head = false;
    return r;
}

// ---- gemma ----

void tarn_model_gemma::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    type = tarn_size_label(hparams.n_layer(), {{18, "2B"}, {28, "7B"}});
}

void tarn_model_gemma::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, false);
    // No vectors and no qk flag: this generation has neither post-block norms nor per-head Q and K
    // norms.
    gemma_layer_tensors(this, nullptr, nullptr, false);
}

std::unique_ptr<llm_graph_context> tarn_model_gemma::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gemma::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    // This generation stores no f_attention_scale while loading, so the query scale is worked out
    // here from the head size; 256 gives 1/16. True also names the scaled queries.
    tarn_decoder_recipe r = tarn_gemma_recipe(*this, 1.0f / std::sqrt((float) hparams.n_embd_head_v(0)), true);
    gemma_scale_every_row(*this, r);
    // Reads from the inside out: layers, final norm, head. With cap false the 0.0f is never used
    // as a divisor.
    gemma_head(*this, tarn_decoder_norm(*this, tarn_decoder_layers(*this, r), r), false, 0.0f);
}

// ---- gemma2 ----

void tarn_model_gemma2::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    // A default that must come before the optional window key is read below; a file without the
    // key keeps 4096.
    hparams.n_swa = 4096;
    tarn_load_swa_layers(hparams, ml, 2, false);
    // Windowed layers start with the same rotary settings as the full ones. The copy has to
    // precede the optional key, which would otherwise be overwritten by it.
    hparams.freq_base_swa = hparams.freq_base_train;
    hparams.freq_scale_swa = hparams.freq_scale_train;
    hparams.attn_soft_cap = true;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping, false);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    type = tarn_size_label(hparams.n_layer(), {{26, "2B"}, {42, "9B"}, {46, "27B"}});
    // Must follow the type assignment, because 27B takes the other branch of gemma_query_scale.
    hparams.f_attention_scale = gemma_query_scale(hparams, type);
}

void tarn_model_gemma2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, false);
    gemma_layer_tensors(this, &attn_post_norm, &ffn_post_norm, false);
}

std::unique_ptr<llm_graph_context> tarn_model_gemma2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gemma2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_gemma2 *>(model);
    tarn_decoder_recipe r = tarn_gemma_recipe(*this, hparams.f_attention_scale, false);
    r.n_embd_head = hparams.n_embd_head_k(0);
    gemma_scale_every_row(*this, r);
    r.attn = tarn_decoder_attn::iswa;
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_post_norm = &self->ffn_post_norm;
    r.ffn_post_norm_indexed = false;
    // The cap is unconditional here, so f_final_logit_softcapping must be non-zero; Gemma 3 tests
    // the value instead.
    gemma_head(*this, tarn_decoder_norm(*this, tarn_decoder_layers(*this, r), r), true,
               hparams.f_final_logit_softcapping);
}

// ---- gemma3 ----

void tarn_model_gemma3::load_arch_hparams(tarn_model_loader & ml) {
    uint32_t n_swa = 0;
    // A missing key and a stored zero are treated alike: both turn the sliding window off, and the
    // layer pattern and windowed rotary base are then not read.
    if (ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, n_swa, false) && n_swa > 0) {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_STANDARD;
        tarn_load_swa_layers(hparams, ml, 6, false);
        ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    } else {
        hparams.n_swa = n_swa;
        hparams.swa_type = TARN_SWA_TYPE_NONE;
    }
    // Cleared first so that a file without the key ends with zero, which the graph takes to mean
    // no output cap.
    hparams.f_final_logit_softcapping = 0.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    // The layer count is a lookup key, not a measure of size: 34 layers map to 4B while 32 map to
    // 8B.
    type = tarn_size_label(hparams.n_layer(),
                           {{18, "270M"}, {26, "1B"}, {32, "8B"}, {34, "4B"}, {48, "12B"}, {62, "27B"}});
    hparams.f_attention_scale = gemma_query_scale(hparams, type);
}

void tarn_model_gemma3::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    gemma_globals(this, true);
    const int64_t n_embd = hparams.n_embd;
    // read only by the embedding output stage
    dense_2_out_layers = tarn_arch_tensor(this, LLM_TENSOR_DENSE_2, "weight", -1,
                                          {n_embd, (int64_t) hparams.dense_2_feat_out}, TENSOR_NOT_REQUIRED);
    dense_3_out_layers = tarn_arch_tensor(this, LLM_TENSOR_DENSE_3, "weight", -1,
                                          {(int64_t) hparams.dense_3_feat_in, n_embd}, TENSOR_NOT_REQUIRED);
    gemma_layer_tensors(this, &attn_post_norm, &ffn_post_norm, true);
}

// Picks the graph variant from the loaded window type, so the choice follows what
// load_arch_hparams found in the file.
std::unique_ptr<llm_graph_context> tarn_model_gemma3::build_graph(const llm_graph_params & params) const {
    if (hparams.swa_type == TARN_SWA_TYPE_STANDARD) {
        return std::make_unique<graph<1>>(params);
    }
    return std::make_unique<graph<0>>(params);
}

template <int kind> tarn_model_gemma3::graph<kind>::graph(const llm_graph_params & params) : llm_graph_context(params) {
    const auto * self = static_cast<const tarn_model_gemma3 *>(model);
    tarn_decoder_recipe r = tarn_gemma_recipe(*this, hparams.f_attention_scale, false);
    r.n_embd_head = hparams.n_embd_head_k(0);
    // the input scales token rows only: rows handed in as embeddings arrive at their own scale
    r.token_scale = std::sqrt((float) n_embd);
    // kind is fixed at compile time: 1 selects the attention for mixed windowed and full layers, 0
    // the plain cached one. It has to agree with the test in build_graph.
    r.attn = kind == 1 ? tarn_decoder_attn::iswa : tarn_decoder_attn::kv;
    r.qk_norm = tarn_decoder_qk_norm::head;
    r.attn_post_norm = &self->attn_post_norm;
    r.ffn_post_norm = &self->ffn_post_norm;
    const float c = hparams.f_final_logit_softcapping;
    // Zero switches the cap off, which also keeps gemma_head from dividing by zero.
    gemma_head(*this, tarn_decoder_norm(*this, tarn_decoder_layers(*this, r), r), c != 0.0f, c);
}

// The constructor template is defined in a source file, so both variants are instantiated
// explicitly here to give other translation units something to link against.
template struct tarn_model_gemma3::graph<0>;
template struct tarn_model_gemma3::graph<1>;

// extern gives these const records external linkage, which they would lack by default. Each ties
// an architecture id to the factory of its model class.
extern const tarn_arch_record tarn_arch_record_gemma = {{LLM_ARCH_GEMMA}, tarn_arch_make<tarn_model_gemma>};
extern const tarn_arch_record tarn_arch_record_gemma2 = {{LLM_ARCH_GEMMA2}, tarn_arch_make<tarn_model_gemma2>};
extern const tarn_arch_record tarn_arch_record_gemma3 = {{LLM_ARCH_GEMMA3}, tarn_arch_make<tarn_model_gemma3>};
