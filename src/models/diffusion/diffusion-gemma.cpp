// "diffusion-gemma": a Gemma-shaped expert decoder run as a canvas diffusion model. A micro-batch
// holds prompt rows (causal) and a canvas (bidirectional) that a driver refines step by step. To
// keep a step cheap the prompt's keys and values are written once to a per-context store (prefill
// chunks) and every decode step computes only the canvas rows over them. The canvas can be
// conditioned on the previous step's logits: their softmax turns into an expected embedding that
// a small gated block adds to the canvas rows. Those logits stay on the device when asked: every
// graph copies its canvas logits into the context's buffer as its last node.
#include "diffusion.h"

#include "nabla-alloc.h"
#include "loader/tarn-arch.h"
#include "context/tarn-context.h"
#include "loader/tarn-model-loader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// ---- per-context state ----

tarn_diffusion_state::~tarn_diffusion_state() {
    // Each store is a pair: a context with the tensor headers and a backend buffer with their
    // data. Both halves have to be released.
    nabla_backend_buffer_free(pkv_buf);
    if (pkv_ctx != nullptr) {
        nabla_free(pkv_ctx);
    }
    nabla_backend_buffer_free(sc_dev_buf);
    if (sc_dev_ctx != nullptr) {
        nabla_free(sc_dev_ctx);
    }
}

void tarn_diffusion_state_free::operator()(tarn_diffusion_state * st) const { delete st; }

namespace {

// The context's diffusion state, made on first use; null for a context of another model.
tarn_diffusion_state * diffusion_state_of(struct tarn_context * ctx) {
    // Callers rely on the architecture test: after a non-null result they may cast the model to
    // tarn_model_diffusion_gemma.
    if (ctx == nullptr || ctx->model == nullptr || ctx->model->arch != LLM_ARCH_DIFFUSION_GEMMA) {
        return nullptr;
    }
    if (!ctx->diffusion) {
        ctx->diffusion.reset(new tarn_diffusion_state());
    }
    return ctx->diffusion.get();
}

// Where the stores live: layer 0's device, else host memory.
nabla_backend_buffer_type_t store_buft(const tarn_model & model) {
    // One place for all stores, whichever layer uses them, so a store may sit on another device
    // than the layer that reads it.
    nabla_backend_dev_t dev = tarn_model_dev_layer(&model, 0);
    return dev != nullptr ? nabla_backend_dev_buffer_type(dev) : nabla_backend_cpu_buffer_type();
}

}   // namespace

bool tarn_set_diffusion_phase(struct tarn_context * ctx, int32_t phase, int64_t n_prompt, int64_t n_prefilled) {
    tarn_diffusion_state * st = diffusion_state_of(ctx);
    // A refused call leaves the earlier settings as they were. The phase value itself is not
    // checked: the graph treats anything but prefill and decode as a full pass.
    if (st == nullptr || n_prompt < 0 || n_prefilled < 0) {
        return false;
    }
    // These are only notes for the next graph build. For a prompt of 1000 rows in chunks of 512,
    // the driver sets n_prompt to 1000 both times and n_prefilled to 0, then 512.
    st->diffusion_phase = phase;
    st->n_prompt = n_prompt;
    st->n_prefilled = n_prefilled;
    return true;
}

bool tarn_set_diffusion_self_cond(struct tarn_context * ctx, bool enabled, bool on_device, float in_scale,
                                  float out_scale) {
    tarn_diffusion_state * st = diffusion_state_of(ctx);
    if (st == nullptr) {
        return false;
    }
    const auto & dm = static_cast<const tarn_model_diffusion_gemma &>(*ctx->model);
    // Tested before any field is written, so a refusal changes nothing. Switching the feature off
    // is allowed without the weights.
    if (enabled && !dm.has_self_cond()) {
        TARN_LOG_ERROR("%s: the model has no self-conditioning weights (self_cond_*)\n", __func__);
        return false;
    }
    st->sc_enabled = enabled;
    st->sc_on_device = on_device;
    st->sc_in_scale = in_scale;
    st->sc_out_scale = out_scale;
    return true;
}

bool tarn_set_diffusion_sc_logits(struct tarn_context * ctx, const float * logits, size_t n_floats) {
    tarn_diffusion_state * st = diffusion_state_of(ctx);
    if (st == nullptr) {
        return false;
    }
    // The pointer is kept and the floats are not copied here, so the caller must keep them alive
    // for the steps that use them. Null drops the earlier logits and sets the length to 0.
    st->sc_logits_host = logits;
    st->sc_logits_host_len = logits != nullptr ? n_floats : 0;
    return true;
}

// ---- loading ----

tarn_model_diffusion_gemma::~tarn_model_diffusion_gemma() {
    // The transposed embedding table belongs to the model and is shared by its contexts, so it is
    // released here and not with a context's state.
    nabla_backend_buffer_free(sc_embT_buf);
    if (sc_embT_ctx != nullptr) {
        nabla_free(sc_embT_ctx);
    }
}

void tarn_model_diffusion_gemma::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_arr(ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN), hparams.swa_layers);
    // Which rows see which is decided by the phase's own mask, built in the graph.
    hparams.causal_attn = false;
    hparams.f_attention_scale = 1.0f;
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key_or_arr(ml.kv(LLM_KV_EXPERT_FEED_FORWARD_LENGTH), hparams.n_ff_exp_arr, hparams.n_layer_all, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa);
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    ml.get_key(LLM_KV_DIFFUSION_CANVAS_LENGTH, canvas_length);
    // The canvas length is what separates prompt from canvas in a full pass, so a zero is refused
    // at load time.
    if (canvas_length == 0) {
        throw std::runtime_error("DiffusionGemma requires a positive diffusion.canvas_length");
    }
    type = tarn_size_label(hparams.n_layer(), {{30, "26B.A4B"}});
}

void tarn_model_diffusion_gemma::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // every full-attention layer, not only layer 0: layer 0 is usually windowed, and a full layer
    // with unequal sizes would stop the process when its graph is built
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        if (!hparams.is_swa(il) && hparams.n_embd_head_k(il) != hparams.n_embd_head_v(il)) {
            throw std::runtime_error("DiffusionGemma requires n_embd_head_k == n_embd_head_v");
        }
    }
    // The windowed layers share one pair of sizes, so a single test covers them. The graph uses
    // one head size D for Q, K and V alike.
    if (hparams.n_embd_head_k_swa != hparams.n_embd_head_v_swa) {
        throw std::runtime_error("DiffusionGemma requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    const int64_t n_expert = hparams.n_expert;
    const int NR = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(m, n_embd, n_vocab);
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    // The four self-conditioning weights may be absent; the model still loads, and only enabling
    // the feature then fails.
    sc_pre_norm = tarn_arch_tensor(m, LLM_TENSOR_SELF_COND_PRE_NORM, "weight", -1, {n_embd}, NR);
    sc_gate = tarn_arch_tensor(m, LLM_TENSOR_SELF_COND_GATE, "weight", -1, {n_embd, n_ff}, NR);
    sc_up = tarn_arch_tensor(m, LLM_TENSOR_SELF_COND_UP, "weight", -1, {n_embd, n_ff}, NR);
    sc_down = tarn_arch_tensor(m, LLM_TENSOR_SELF_COND_DOWN, "weight", -1, {n_ff, n_embd}, NR);

    bool first_full = true;
    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        const int64_t D = hparams.n_embd_head_k(il);
        const int64_t H = hparams.n_head(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, D * H});
        layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, hparams.n_embd_k_gqa(il)});
        // Where this is absent, the graph uses the key projection's output as the values too.
        layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, hparams.n_embd_v_gqa(il)}, NR);
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {D * H, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {D});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {D});
        e.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        e.out_scale = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1});
        e.enc_out_scale = tarn_arch_tensor(m, LLM_TENSOR_ENC_LAYER_OUTPUT_SCALE, "weight", il, {1});
        // Windowed layers get no factors. The tensor has one entry per rotated pair, so D = 64
        // gives 32; after the first full layer the others ask for it with the duplicate flag.
        if (!hparams.is_swa((uint32_t) il)) {
            // one file tensor shared by every full-attention layer
            layer.rope_freqs =
                tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {D / 2}, first_full ? 0 : TENSOR_DUPLICATED);
            first_full = false;
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        e.ffn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, n_ff});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        e.gate_inp_scale = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "scale", il, {n_embd});
        e.pre_ffw_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_PRE_FFW_NORM_2, "weight", il, {n_embd});
        e.post_ffw_norm_1 = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM_1, "weight", il, {n_embd});
        e.post_ffw_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM_2, "weight", il, {n_embd});
        layer.ffn_gate_up_exps =
            tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il, {n_embd, 2 * n_ff_exp, n_expert}, NR);
        // Experts come either with gate and up fused, hence 2 * n_ff_exp, or as two tensors. Once
        // the fused one is missing, both separate ones are required.
        if (layer.ffn_gate_up_exps == nullptr) {
            layer.ffn_gate_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
        }
        layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
    }
}

// ---- stores ----

void tarn_model_diffusion_gemma::ensure_pkv(tarn_diffusion_state & st, int64_t cap, bool f16) const {
    const nabla_type type = f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
    // The store grows but does not shrink: after 1000 rows a request for 600 keeps it, while 1001,
    // or a change between F16 and F32, rebuilds it. A rebuild loses the rows already written, so
    // the prompt must then be prefilled from row 0.
    if (st.pkv_buf != nullptr && st.pkv_cap >= cap && !st.pkv_k.empty() && st.pkv_k[0]->type == type) {
        return;
    }
    nabla_backend_buffer_free(st.pkv_buf);
    // Cleared right after the free, so that the destructor does not release the buffer a second
    // time if a later step fails.
    st.pkv_buf = nullptr;
    if (st.pkv_ctx != nullptr) {
        nabla_free(st.pkv_ctx);
        st.pkv_ctx = nullptr;
    }
    st.pkv_k.clear();
    st.pkv_v.clear();
    st.pkv_cap = 0;
    const uint32_t n_layer = hparams.n_layer();
    // Room for headers only, two per layer and four spare; the data comes from the backend buffer
    // allocated after the loop.
    nabla_init_params ip = {nabla_tensor_overhead() * (2 * (size_t) n_layer + 4), nullptr, true};
    st.pkv_ctx = nabla_init(ip);
    NABLA_ASSERT(st.pkv_ctx != nullptr);
    for (uint32_t il = 0; il < n_layer; il++) {
        const int64_t D = hparams.n_embd_head_k(il);
        const int64_t Hkv = hparams.n_head_kv(il);
        // Rows are the last dimension, so a chunk of the prompt is one contiguous block that a
        // view can address by its first row.
        struct nabla_tensor * k = nabla_new_tensor_3d(st.pkv_ctx, type, D, Hkv, cap);
        struct nabla_tensor * v = nabla_new_tensor_3d(st.pkv_ctx, type, D, Hkv, cap);
        nabla_format_name(k, "pkv_k_l%d", (int) il);
        nabla_format_name(v, "pkv_v_l%d", (int) il);
        st.pkv_k.push_back(k);
        st.pkv_v.push_back(v);
    }
    st.pkv_buf = nabla_backend_alloc_ctx_tensors_from_buft(st.pkv_ctx, store_buft(*this));
    NABLA_ASSERT(st.pkv_buf != nullptr);
    // Set last: until the allocation has succeeded, the capacity stays 0 and the graph's size
    // check fails.
    st.pkv_cap = cap;
}

void tarn_model_diffusion_gemma::ensure_sc_dev(tarn_diffusion_state & st, int64_t rows) const {
    // Within one graph build the second call asks for the same number of rows and returns here, so
    // the read at the start and the copy at the end use the same tensor. Growing the buffer drops
    // the previous step's logits.
    if (st.sc_dev != nullptr && st.sc_dev_cap >= rows) {
        return;
    }
    nabla_backend_buffer_free(st.sc_dev_buf);
    st.sc_dev_buf = nullptr;
    if (st.sc_dev_ctx != nullptr) {
        nabla_free(st.sc_dev_ctx);
        st.sc_dev_ctx = nullptr;
    }
    st.sc_dev = nullptr;
    st.sc_dev_cap = 0;
    nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
    st.sc_dev_ctx = nabla_init(ip);
    NABLA_ASSERT(st.sc_dev_ctx != nullptr);
    st.sc_dev = nabla_new_tensor_2d(st.sc_dev_ctx, NABLA_TYPE_F32, (int64_t) vocab.n_tokens(), rows);
    nabla_set_name(st.sc_dev, "sc_dev");
    st.sc_dev_buf = nabla_backend_alloc_ctx_tensors_from_buft(st.sc_dev_ctx, store_buft(*this));
    NABLA_ASSERT(st.sc_dev_buf != nullptr);
    // a first step reads uniform previous logits
    nabla_backend_buffer_clear(st.sc_dev_buf, 0);
    st.sc_dev_cap = rows;
}

struct nabla_tensor * tarn_model_diffusion_gemma::ensure_sc_embT() const {
    // Contexts share the model, so two of them may ask at once. The lock is held through the whole
    // conversion: the first caller builds the table and the others wait for it.
    std::lock_guard<std::mutex> lock(sc_embT_mutex);
    if (sc_embT != nullptr) {
        return sc_embT;
    }
    const struct nabla_tensor * src = tok_embd;
    NABLA_ASSERT(src != nullptr);
    const int64_t n_embd = src->ne[0];
    const int64_t n_vocab = src->ne[1];
    // The whole table is fetched into host memory, since the weights may be on a device and in a
    // type that must be decoded row by row.
    std::vector<uint8_t> raw(nabla_nbytes(src));
    nabla_backend_tensor_get(src, raw.data(), 0, raw.size());
    std::vector<nabla_fp16_t> out((size_t) (n_vocab * n_embd));
    const nabla_to_float_t to_float = nabla_get_type_traits(src->type)->to_float;
    // F32 rows are copied directly and need no converter; any other type without one stops the
    // process here.
    NABLA_ASSERT(src->type == NABLA_TYPE_F32 || to_float != nullptr);
    auto convert = [&](int64_t r0, int64_t r1) {
        std::vector<float> row((size_t) n_embd);
        for (int64_t r = r0; r < r1; r++) {
            // The byte stride locates a row in packed types too, where a row's size is not n_embd
            // times an element size.
            const uint8_t * p = raw.data() + (size_t) r * src->nb[1];
            if (src->type == NABLA_TYPE_F32) {
                std::memcpy(row.data(), p, (size_t) n_embd * sizeof(float));
            } else {
                to_float(p, row.data(), n_embd);
            }
            for (int64_t i = 0; i < n_embd; i++) {
                // Value i of token r goes to r + i * n_vocab: with n_vocab = 5, value 3 of token 2
                // lands at 17. The vocabulary thus becomes the first dimension, which lets a
                // matrix product take a row of probabilities directly.
                out[(size_t) (r + i * n_vocab)] = nabla_fp32_to_fp16(row[(size_t) i]);
            }
        }
    };
    // token rows split over the threads; each writes its own columns of the transposed table
    const unsigned hw = std::thread::hardware_concurrency();
    // The hardware count may be reported as 0, which has to become 1 because the next line divides
    // by it.
    const int64_t n_threads = std::min<int64_t>(hw == 0 ? 1 : (int64_t) hw, 32);
    // Rounded up so that no row is left over: 10 rows on 4 threads give 3 each, as 0-3, 3-6, 6-9
    // and 9-10, the last range cut by the min below.
    const int64_t per = (n_vocab + n_threads - 1) / n_threads;
    std::vector<std::thread> workers;
    try {
        for (int64_t r0 = 0; r0 < n_vocab; r0 += per) {
            workers.emplace_back(convert, r0, std::min(n_vocab, r0 + per));
        }
    } catch (...) {
        // the threads already started write into `out`: they finish before the error leaves
        for (std::thread & w : workers) {
            // Destroying a std::thread that is still joinable ends the process, so the join is
            // also what lets the exception reach the caller.
            w.join();
        }
        throw;
    }
    for (std::thread & w : workers) {
        w.join();
    }
    // the store is made once the table is ready, so a failed conversion leaves nothing behind
    nabla_init_params ip = {nabla_tensor_overhead() * 2, nullptr, true};
    sc_embT_ctx = nabla_init(ip);
    NABLA_ASSERT(sc_embT_ctx != nullptr);
    struct nabla_tensor * t = nabla_new_tensor_2d(sc_embT_ctx, NABLA_TYPE_F16, n_vocab, n_embd);
    nabla_set_name(t, "sc_embT");
    sc_embT_buf = nabla_backend_alloc_ctx_tensors_from_buft(sc_embT_ctx, store_buft(*this));
    NABLA_ASSERT(sc_embT_buf != nullptr);
    nabla_backend_buffer_set_usage(sc_embT_buf, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    nabla_backend_tensor_set(t, out.data(), 0, (out.size() * sizeof(nabla_fp16_t)) & ~(size_t) 1);
    // Assigned last, because a non-null sc_embT is what tells later callers that the table is
    // complete.
    sc_embT = t;
    return sc_embT;
}

// ---- graph ----

std::unique_ptr<llm_graph_context> tarn_model_diffusion_gemma::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(*this, params);
}

namespace {

// The first `rows` rows of a layer's store as F32 {D, Hkv, rows}.
struct nabla_tensor * stored_rows(struct nabla_context * ctx0, struct nabla_tensor * store, int64_t rows) {
    // A view costs no copy, and only an F16 store adds a cast; F32 makes the rows match the fresh
    // keys and values they are joined to. The caller ensures that rows is within the capacity.
    struct nabla_tensor * v =
        nabla_view_3d(ctx0, store, store->ne[0], store->ne[1], rows, store->nb[1], store->nb[2], 0);
    return v->type == NABLA_TYPE_F32 ? v : nabla_cast(ctx0, v, NABLA_TYPE_F32);
}

// Rows [r0, r0 + n) of a 2-d tensor.
struct nabla_tensor * row_range(struct nabla_context * ctx0, struct nabla_tensor * x, int64_t r0, int64_t n) {
    // The view shares x's memory and keeps its stride; r0 = 44 and n = 256 cover rows 44 to 299.
    return nabla_view_2d(ctx0, x, x->ne[0], n, x->nb[1], (size_t) r0 * x->nb[1]);
}

}   // namespace

struct nabla_tensor * tarn_model_diffusion_gemma::graph::self_cond(struct nabla_tensor * rows) {
    const float eps = hparams.f_norm_rms_eps;
    // Canvas rows are normed without weights even when conditioning is off, just as the
    // conditioned sum is at the end.
    if (!st.sc_enabled) {
        return nabla_rms_norm(ctx0, rows, eps);
    }
    if (!dmodel.has_self_cond()) {
        throw std::runtime_error("DiffusionGemma self-conditioning needs the self_cond_* weights");
    }
    // The rows may be a view into the full batch; this gives the sum below a contiguous copy.
    struct nabla_tensor * base = nabla_cont(ctx0, rows);
    const int64_t n_rows = rows->ne[1];
    const int64_t n_vocab = dmodel.vocab.n_tokens();
    struct nabla_tensor * L = nullptr;
    if (st.sc_on_device) {
        dmodel.ensure_sc_dev(st, n_rows);
        // The previous graph wrote its canvas logits to the same rows, so canvas row k is
        // conditioned on its own last prediction.
        L = row_range(ctx0, st.sc_dev, 0, n_rows);
    } else {
        // an unwritten input would condition on whatever its buffer held
        if (st.sc_logits_host == nullptr) {
            throw std::runtime_error("DiffusionGemma self-conditioning on the host needs the previous canvas logits");
        }
        // 1000 tokens and 256 canvas rows need 256000 floats. A longer array is accepted.
        if (st.sc_logits_host_len < (size_t) (n_vocab * n_rows)) {
            throw std::runtime_error("DiffusionGemma self-conditioning logits hold fewer than n_vocab x canvas rows");
        }
        L = tarn_build_sc_input(*this, st.sc_logits_host, n_vocab, n_rows)->sc_logits;
    }
    // The scale acts before the softmax: a larger factor sharpens the distribution, and 0 makes it
    // uniform. Each canvas row gets its own distribution over the vocabulary.
    struct nabla_tensor * p = nabla_soft_max(ctx0, nabla_scale(ctx0, L, st.sc_in_scale));
    // Averages the token embeddings by probability: 0.75 on token a and 0.25 on token b give 0.75
    // a + 0.25 b.
    struct nabla_tensor * e = nabla_mul_mat(ctx0, dmodel.ensure_sc_embT(), p);
    // The same factor as for the input embeddings, so both are on one scale; n_embd = 1024 gives
    // 32.
    e = nabla_scale(ctx0, e, std::sqrt((float) n_embd));
    struct nabla_tensor * h = build_norm(e, dmodel.sc_pre_norm, nullptr, LLM_NORM_RMS, -1);
    // The gate goes through gelu and multiplies the up projection value by value, both n_ff wide;
    // sc_down brings the product back to n_embd so it can be added to the rows.
    struct nabla_tensor * g = nabla_gelu(ctx0, nabla_mul_mat(ctx0, dmodel.sc_gate, h));
    struct nabla_tensor * m =
        nabla_mul_mat(ctx0, dmodel.sc_down, nabla_mul(ctx0, g, nabla_mul_mat(ctx0, dmodel.sc_up, h)));
    // An out scale of 0 leaves just the normed input rows, the same result as with conditioning
    // off.
    return nabla_rms_norm(ctx0, nabla_add(ctx0, base, nabla_scale(ctx0, m, st.sc_out_scale)), eps);
}

// Settles the phase and the row counts first, then lays out input rows, layers and logits. P
// counts prompt rows and C canvas rows. Without a context state the graph works on its own
// fallback; otherwise st refers to the live state, and building a graph may already allocate or
// grow its stores.
tarn_model_diffusion_gemma::graph::graph(const tarn_model_diffusion_gemma & dm, const llm_graph_params & params) :
    llm_graph_context(params), dmodel(dm), st(params.diffusion != nullptr ? *params.diffusion : fallback) {
    const float eps = hparams.f_norm_rms_eps;
    const int64_t n = n_tokens;
    int32_t phase = st.diffusion_phase;
    if (phase != DIFFUSION_PHASE_PREFILL && phase != DIFFUSION_PHASE_DECODE) {
        phase = DIFFUSION_PHASE_FULL;
    }
    const int64_t O = st.n_prefilled;
    int64_t need = 0;
    if (phase == DIFFUSION_PHASE_DECODE) {
        // The micro-batch holds canvas rows only; the P prompt rows exist just as stored keys and
        // values.
        P = st.n_prompt;
        C = n;
        need = P;
    } else if (phase == DIFFUSION_PHASE_PREFILL) {
        if (st.n_prompt > 0) {
            // Sized for the whole prompt and not for this chunk, so later chunks find the store
            // large enough and keep what earlier ones wrote. The flash attention setting picks
            // F16.
            dmodel.ensure_pkv(st, st.n_prompt, cparams.flash_attn);
        }
        // The chunk is written after the O rows already there, so with O = 512 and n = 488 the
        // store must hold 1000. P and C stay 0, which also skips the logit copy at the end.
        need = O + n;
        P = 0;
        C = 0;
    } else {
        const int64_t cl = dmodel.canvas_length;
        // With a canvas length of 256, n = 300 gives P = 44 and C = 256, while n = 200 gives P = 0
        // and a canvas of 200 rows.
        P = cl > 0 && cl < n ? n - cl : 0;
        C = n - P;
    }
    if (phase != DIFFUSION_PHASE_FULL && (st.pkv_k.empty() || st.pkv_v.empty() || st.pkv_cap < need)) {
        // a driver's ordering mistake: the decode fails instead of the process
        throw std::runtime_error("DiffusionGemma prompt-KV store not allocated/sized for this phase");
    }

    // input rows
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, 1.0f);
    x = nabla_scale(ctx0, x, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    // Prompt rows keep the scaled embedding without a norm, both here and in a prefill, which has
    // no branch below. Stored prompt keys thus start from the same inputs as in a full pass.
    if (phase == DIFFUSION_PHASE_DECODE) {
        x = self_cond(x);
    } else if (phase == DIFFUSION_PHASE_FULL && P > 0) {
        struct nabla_tensor * prompt = nabla_cont(ctx0, row_range(ctx0, x, 0, P));
        // Joined along the row dimension in the original order, so the rows still match their
        // positions and the mask.
        x = nabla_concat(ctx0, prompt, self_cond(row_range(ctx0, x, P, C)), 1);
    } else if (phase == DIFFUSION_PHASE_FULL) {
        x = nabla_rms_norm(ctx0, x, eps);
    }
    cb(x, "inp_region", -1);

    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_no_cache * inp_attn = nullptr;
    // The two counts depend on the mask kind: stored and new rows for decode and prefill, but
    // prompt rows and the total for a full pass.
    if (phase == DIFFUSION_PHASE_DECODE) {
        inp_attn = tarn_build_diffusion_attn_input(*this, TARN_DIFFUSION_MASK_DECODE, P, C);
    } else if (phase == DIFFUSION_PHASE_PREFILL) {
        inp_attn = tarn_build_diffusion_attn_input(*this, TARN_DIFFUSION_MASK_PREFILL, O, n);
    } else {
        inp_attn = tarn_build_diffusion_attn_input(*this, TARN_DIFFUSION_MASK_FULL, P, n);
    }
    struct nabla_tensor * inp_out_ids = build_inp_out_ids();

    auto norm = [&](struct nabla_tensor * t, struct nabla_tensor * w, int il) {
        return build_norm(t, w, nullptr, LLM_NORM_RMS, il);
    };

    // Its own loop: the prompt's keys and values are kept across steps, and layer outputs are scaled per region.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = dmodel.extra[il];
        const int64_t D = hparams.n_embd_head_k(il);
        NABLA_ASSERT(D == hparams.n_embd_head_v(il));
        const int64_t H = hparams.n_head(il);
        const int64_t Hkv = hparams.n_head_kv(il);

        struct nabla_tensor * cur = norm(x, layer.attn_norm, il);
        cb(cur, "attn_norm", il);

        struct nabla_tensor * Q = build_lora_mm(layer.wq, cur, layer.wq_s);
        cb(Q, "Qcur", il);
        Q = nabla_reshape_3d(ctx0, Q, D, H, n);
        Q = norm(Q, layer.attn_q_norm, il);
        cb(Q, "Qcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur_pos", il);

        struct nabla_tensor * K = build_lora_mm(layer.wk, cur, layer.wk_s);
        cb(K, "Kcur", il);
        // Taken from K before its norm and rotation; the lines below make new nodes for K, so V
        // still refers to the plain projection.
        struct nabla_tensor * V = layer.wv != nullptr ? build_lora_mm(layer.wv, cur, layer.wv_s) : K;
        cb(V, "Vcur", il);
        K = nabla_reshape_3d(ctx0, K, D, Hkv, n);
        V = nabla_reshape_3d(ctx0, V, D, Hkv, n);
        K = norm(K, layer.attn_k_norm, il);
        cb(K, "Kcur_normed", il);
        // Values get a norm without weights and no rotation, whichever projection they came from.
        V = nabla_rms_norm(ctx0, V, eps);
        cb(V, "Vcur_normed", il);
        K = build_rope(K, inp_pos, il);
        cb(K, "Kcur_pos", il);

        if (phase == DIFFUSION_PHASE_PREFILL) {
            struct nabla_tensor * sk = st.pkv_k[il];
            struct nabla_tensor * sv = st.pkv_v[il];
            // Rows O to O + n of the store. What is written is K after its norm and rotation and V
            // after its norm, so a decode step can use them as they are.
            struct nabla_tensor * dk = nabla_view_3d(ctx0, sk, D, Hkv, n, sk->nb[1], sk->nb[2], (size_t) O * sk->nb[2]);
            struct nabla_tensor * dv = nabla_view_3d(ctx0, sv, D, Hkv, n, sv->nb[1], sv->nb[2], (size_t) O * sv->nb[2]);
            // Nothing later in the graph reads the copies, so they must be added to it explicitly
            // or they would not run.
            nabla_graph_expand(gf, nabla_cpy(ctx0, K, dk));
            nabla_graph_expand(gf, nabla_cpy(ctx0, V, dv));
            // Earlier chunks go in front of this one. The rows read end where the rows written
            // begin, so the copies above do not touch them.
            if (O > 0) {
                K = nabla_concat(ctx0, stored_rows(ctx0, sk, O), K, 2);
                V = nabla_concat(ctx0, stored_rows(ctx0, sv, O), V, 2);
            }
        } else if (phase == DIFFUSION_PHASE_DECODE) {
            // Keys and values cover P + C rows while Q has only the C canvas rows. The prompt must
            // come first, the order of the counts given to the mask.
            K = nabla_concat(ctx0, stored_rows(ctx0, st.pkv_k[il], P), K, 2);
            V = nabla_concat(ctx0, stored_rows(ctx0, st.pkv_v[il], P), V, 2);
        }

        // The scale is 1 rather than 1 / sqrt(D), in line with f_attention_scale; Q and K have
        // already been normed per head.
        cur = build_attn_no_cache(inp_attn, layer.wo, nullptr, nullptr, Q, K, V, nullptr, nullptr, nullptr, 1.0f, il);
        cur = norm(cur, e.attn_post_norm, il);
        cb(cur, "attn_post_norm", il);
        // The residual uses x, the layer's input before attn_norm.
        struct nabla_tensor * attn_out = nabla_add(ctx0, cur, x);
        cb(attn_out, "attn_out", il);

        struct nabla_tensor * f =
            tarn_build_gemma4_ffn(*this, layer, e.post_ffw_norm_1, e.pre_ffw_norm_2, e.gate_inp_scale,
                                  e.post_ffw_norm_2, e.ffn_post_norm, attn_out, il);
        cur = nabla_add(ctx0, f, attn_out);

        // prompt rows carry the encoder-side scale, canvas rows the decoder-side one
        if (phase == DIFFUSION_PHASE_PREFILL) {
            cur = nabla_mul(ctx0, cur, e.enc_out_scale);
        } else if (phase == DIFFUSION_PHASE_FULL && P > 0) {
            struct nabla_tensor * a = nabla_mul(ctx0, row_range(ctx0, cur, 0, P), e.enc_out_scale);
            struct nabla_tensor * b = nabla_mul(ctx0, row_range(ctx0, cur, P, C), e.out_scale);
            cur = nabla_concat(ctx0, a, b, 1);
        } else {
            // Reached by a decode step and by a full pass without prompt rows, where all rows are
            // canvas.
            cur = nabla_mul(ctx0, cur, e.out_scale);
        }
        cb(cur, "out_scaled", il);
        x = build_cvec(cur, il);
        cb(x, "l_out", il);
    }

    struct nabla_tensor * cur = norm(x, model->output_norm, -1);
    // Output rows are picked only after the last layer, because the region scaling inside the loop
    // counts on all the P + C rows being present.
    if (inp_out_ids != nullptr) {
        cur = nabla_get_rows(ctx0, cur, inp_out_ids);
    }
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    struct nabla_tensor * logits = build_lora_mm(model->output, cur, model->output_s);
    const float cap = hparams.f_final_logit_softcapping;
    // Bounds the logits smoothly to between -cap and cap: with a cap of 30, a logit of 3 becomes
    // about 2.99 and one of 30 about 22.8. A cap of 0 turns this off and avoids the division.
    if (cap != 0.0f) {
        logits = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, logits, 1.0f / cap)), cap);
    }
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    // The logits enter the graph before the copy below, which keeps the copy last.
    nabla_graph_expand(gf, logits);

    // the next step reads this step's canvas logits: the copy is the graph's last node
    if (st.sc_enabled && st.sc_on_device && C > 0) {
        dmodel.ensure_sc_dev(st, C);
        const int64_t n_out = logits->ne[1];
        // Fewer output rows than canvas rows would make the start row n_out - C negative.
        if (n_out < C) {
            throw std::runtime_error("DiffusionGemma device self-conditioning needs every canvas row as an output");
        }
        // The canvas is the tail of the outputs: 300 output rows and C = 256 start the copy at row
        // 44. The copied values are the ones after the soft cap.
        struct nabla_tensor * src = row_range(ctx0, logits, n_out - C, C);
        nabla_graph_expand(gf, nabla_cpy(ctx0, src, row_range(ctx0, st.sc_dev, 0, C)));
    }
}

extern const tarn_arch_record tarn_arch_record_diffusion_gemma = {{LLM_ARCH_DIFFUSION_GEMMA},
                                                                  tarn_arch_make<tarn_model_diffusion_gemma>};
