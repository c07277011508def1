// "gemma4": a Gemma decoder whose windowed and full-attention layers have different head sizes.
// A per-layer input (a row of a per-token table plus a projection of the token's embedding) enters
// every layer through a gated side path; expert layers run a dense and an expert block side by side;
// the last layers keep no cache and read the caches of the last owning windowed and full layer.
// Because those tail layers store nothing, every row that is not an output is dropped before the
// first of them, so the tail costs as many rows as there are outputs. The graph exports the normed
// last hidden state ("h_nextn") and every layer's input for draft heads.
#include "gemma.h"

#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"
#include "memory/tarn-kv-cache-iswa.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

// Reads the window pattern first, then the size of the cache-sharing tail, because the cache
// source of a tail layer depends on both.
void tarn_model_gemma4::load_arch_hparams(tarn_model_loader & ml) {
    hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    ml.get_arr(ml.kv(LLM_KV_ATTENTION_SLIDING_WINDOW_PATTERN), hparams.swa_layers);
    uint32_t shared = 0;
    ml.get_key(LLM_KV_ATTENTION_SHARED_KV_LAYERS, shared, false);
    const uint32_t n_all = hparams.n_layer_all;
    // With 35 layers of which 20 share, the first 15 own caches. With no shared layers the value
    // equals n_all and there is no tail. A count of n_all or more gives 0, which the check below
    // refuses and which also avoids an unsigned wraparound.
    n_layer_kv_from_start = shared < n_all ? n_all - shared : 0;
    hparams.f_attention_scale = 1.0f;
    // refused at load: with fewer than two owning layers the tail has no cache of each kind to read
    if (n_layer_kv_from_start < 2) {
        throw std::runtime_error("gemma4: hparams.n_layer_kv_from_start >= 2 (at least two layers must own caches)");
    }
    for (uint32_t il = n_layer_kv_from_start; il < n_all; il++) {
        // With 15 owning layers a windowed tail layer reads layer 13 and a full one layer 14. So
        // the last two owning layers must be a windowed one followed by a full one.
        hparams.kv_source_arr[il] = n_layer_kv_from_start - (hparams.is_swa(il) ? 1 : 0) - 1;
    }
    ml.get_key(LLM_KV_ROPE_FREQ_BASE_SWA, hparams.freq_base_swa, false);
    ml.get_key_or_arr(ml.kv(LLM_KV_EXPERT_FEED_FORWARD_LENGTH), hparams.n_ff_exp_arr, n_all, false);
    ml.get_key(LLM_KV_ATTENTION_SLIDING_WINDOW, hparams.n_swa);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_LENGTH_PER_LAYER_INPUT, hparams.n_embd_per_layer);
    ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH_SWA, hparams.n_embd_head_k_swa);
    ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH_SWA, hparams.n_embd_head_v_swa);
    // The default is set before the optional read, so a file without the key keeps 30. A stored 0
    // turns the cap off in the graph.
    hparams.f_final_logit_softcapping = 30.0f;
    ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
    hparams.non_causal_type = 1;
    type = tarn_size_label(hparams.n_layer(), {{30, "26B.A4B"}, {35, "E2B"}, {42, "E4B"}, {60, "31B"}});
}

// Loads weights with sizes taken per layer, since windowed and full layers differ in head size.
// Optional tensors that are absent stay null, and the graph chooses its path by testing those
// pointers.
void tarn_model_gemma4::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    // The graph uses a single head size for keys and values, both to cut the fused projection and
    // to reshape its parts, so unequal sizes are refused before any tensor is created.
    if (hparams.n_embd_head_k_full != hparams.n_embd_head_v_full) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k == n_embd_head_v");
    }
    if (hparams.n_embd_head_k_swa != hparams.n_embd_head_v_swa) {
        throw std::runtime_error("Gemma 4 requires n_embd_head_k_swa == n_embd_head_v_swa");
    }
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t n_layer = hparams.n_layer();
    const int64_t E = hparams.n_embd_per_layer;
    const int opt = TENSOR_NOT_REQUIRED;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    tarn_create_tied_output(m, n_embd, n_vocab);
    // With a width of 0 all per-layer tensors stay null, and the graph leaves out the whole side
    // path.
    if (E > 0) {
        per_layer_token_embd =
            tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_TOKEN_EMBD, "weight", -1, {E * n_layer, n_vocab}, TENSOR_LAZY);
        per_layer_model_proj = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_MODEL_PROJ, "weight", 0, {n_embd, E * n_layer});
        per_layer_proj_norm = tarn_arch_tensor(m, LLM_TENSOR_PER_LAYER_PROJ_NORM, "weight", 0, {E});
    }
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});

    const int64_t n_expert = hparams.n_expert;
    const int64_t n_ff_exp = hparams.n_ff_exp(0);
    // Tracks whether the shared rotary frequencies have been loaded yet; only the first full layer
    // does so without the duplicate flag.
    bool first_full = true;
    extra.assign(hparams.n_layer_all, layer_extra());
    for (int il = 0; il < (int) n_layer; il++) {
        tarn_layer & layer = layers[il];
        layer_extra & e = extra[il];
        const int64_t H = hparams.n_head(il);
        const int64_t D = hparams.n_embd_head_k(il);
        const int64_t K = hparams.n_embd_k_gqa(il);
        const int64_t V = hparams.n_embd_v_gqa(il);
        const int64_t F = hparams.n_ff(il);
        // A layer that reads another layer's cache never uses its own key weights, so those are
        // optional for it.
        const bool shares = hparams.kv_source((uint32_t) il) != (uint32_t) il;
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        // One matrix may hold all three projections side by side, in the order query, key, value:
        // D * H + K + V outputs. The separate matrices are loaded only when it is absent.
        layer.wqkv =
            tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, D * H + K + V}, opt | TENSOR_FILES_ONLY);
        if (layer.wqkv == nullptr) {
            layer.wq = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q, "weight", il, {n_embd, D * H});
            layer.wk = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K, "weight", il, {n_embd, K}, shares ? opt : 0);
            // Optional on every layer: without it an owning layer takes its values from the key
            // projection.
            layer.wv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_V, "weight", il, {n_embd, V}, opt);
        }
        layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {D * H, n_embd});
        layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {D});
        layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {D}, shares ? opt : 0);
        e.attn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, "weight", il, {n_embd});
        e.out_scale = tarn_arch_tensor(m, LLM_TENSOR_LAYER_OUTPUT_SCALE, "weight", il, {1}, opt);
        // Only full layers get a frequency tensor, with one entry per rotated pair of head values,
        // hence D / 2. Windowed layers leave the pointer null.
        if (!hparams.is_swa((uint32_t) il)) {
            // one file tensor shared by every full-attention layer
            layer.rope_freqs =
                tarn_arch_tensor(m, LLM_TENSOR_ROPE_FREQS, "weight", il, {D / 2}, first_full ? 0 : TENSOR_DUPLICATED);
            first_full = false;
        }
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, F});
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, F});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {F, n_embd});
        e.ffn_post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, "weight", il, {n_embd});
        layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert}, opt);
        // The router's presence marks an expert layer. From then on its scale, the additional
        // norms and the expert weights are needed as well.
        if (layer.ffn_gate_inp != nullptr) {
            e.gate_inp_scale = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "scale", il, {n_embd});
            e.pre_ffw_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_PRE_FFW_NORM_2, "weight", il, {n_embd});
            e.post_ffw_norm_1 = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM_1, "weight", il, {n_embd});
            e.post_ffw_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM_2, "weight", il, {n_embd});
            // Gate and up weights may be stored as one tensor of twice the expert width; if it is
            // absent, the two separate tensors are required.
            layer.ffn_gate_up_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_UP_EXPS, "weight", il, {n_embd, 2 * n_ff_exp, n_expert}, opt);
            if (layer.ffn_gate_up_exps == nullptr) {
                layer.ffn_gate_exps =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
                layer.ffn_up_exps =
                    tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff_exp, n_expert});
            }
            layer.ffn_down_exps =
                tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff_exp, n_embd, n_expert});
        }
        if (E > 0) {
            e.inp_gate = tarn_arch_tensor(m, LLM_TENSOR_INP_GATE, "weight", il, {n_embd, E});
            e.proj = tarn_arch_tensor(m, LLM_TENSOR_PROJ, "weight", il, {E, n_embd});
            e.post_norm = tarn_arch_tensor(m, LLM_TENSOR_POST_NORM, "weight", il, {n_embd});
        }
    }
}

std::unique_ptr<llm_graph_context> tarn_model_gemma4::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// ---- graph inputs ----

void llm_graph_input_gemma4_ple::set_input(const tarn_ubatch * ubatch) {
    static const int32_t zero = 0;
    const bool with_tokens = ubatch->token != nullptr && tokens != nullptr;
    struct nabla_tensor * dst = with_tokens ? tokens : token0;
    const int32_t * ids = with_tokens ? ubatch->token : &zero;
    const uint64_t n = with_tokens ? ubatch->n_tokens : 1;
    if (dst == nullptr) {
        return;
    }
    const struct nabla_tensor * table = model->per_layer_token_embd;
    // The rows are requested before the graph runs, so that the lookup needs only the rows of
    // these ids from a table that may not be fully loaded.
    if (model->prefetch_set.count(table) != 0) {
        tarn_tensor_prefetch_rows(table, ids, n);
    }
    nabla_backend_tensor_set(dst, ids, 0, n * sizeof(int32_t));
}

// A token graph has its id count fixed and fits only batches of the same size. An embedding graph
// holds the one-element tensor, so the batch size does not matter here, but it cannot take tokens.
bool llm_graph_input_gemma4_ple::can_reuse(const llm_graph_params & params) {
    if (params.ubatch.token != nullptr) {
        return tokens != nullptr && tokens->ne[0] == (int64_t) params.ubatch.n_tokens;
    }
    return tokens == nullptr;
}

// Flags are stored stream after stream. With 3 rows per stream, the flags 0 1 1 and 0 0 1 give
// counts 2 and 1, so the result is 2. No flags at all give 0.
int64_t llm_graph_input_gemma4_prune::max_outputs_per_stream(const int8_t * output, int64_t n_stream, int64_t n_rows) {
    int64_t best = 0;
    for (int64_t s = 0; s < n_stream; s++) {
        int64_t k = 0;
        for (int64_t j = 0; j < n_rows; j++) {
            k += output[s * n_rows + j] != 0 ? 1 : 0;
        }
        best = std::max(best, k);
    }
    return best;
}

// For flags 0 1 1 and 0 0 1 with n_keep = 2, take becomes 1, 2, 5, 5 and out_ids becomes 0, 1, 2:
// the second 5 is padding and no output points at it. n_keep must be at least the largest count of
// any stream, or the positions would run into the next stream.
void llm_graph_input_gemma4_prune::plan(const int8_t * output, int64_t n_stream, int64_t n_rows, int64_t n_keep,
                                        std::vector<int32_t> & take, std::vector<int32_t> & out_ids) {
    take.clear();
    out_ids.clear();
    for (int64_t s = 0; s < n_stream; s++) {
        std::vector<int32_t> listed;
        for (int64_t j = 0; j < n_rows; j++) {
            if (output[s * n_rows + j] != 0) {
                listed.push_back((int32_t) (s * n_rows + j));
            }
        }
        // Every stream must keep the same number of rows, because the cut masks are rectangular.
        // Short streams repeat their last output row; a stream without outputs repeats its first
        // row, which keeps every index inside the stream.
        const int32_t pad = listed.empty() ? (int32_t) (s * n_rows) : listed.back();
        for (int64_t j = 0; j < n_keep; j++) {
            take.push_back(j < (int64_t) listed.size() ? listed[j] : pad);
        }
        for (int64_t j = 0; j < (int64_t) listed.size(); j++) {
            out_ids.push_back((int32_t) (s * n_keep + j));
        }
    }
}

namespace {

// Rows `take` of the host mask src (rows counted across its streams) written into dst at once.
void copy_kept_mask_rows(const struct nabla_tensor * src, struct nabla_tensor * dst,
                         const std::vector<int32_t> & take) {
    // A mask without a buffer has no storage to write to, so there is nothing to copy into it.
    if (take.empty() || dst->buffer == nullptr) {
        return;
    }
    // The source is read directly through its data pointer, which is possible only in host memory.
    // The destination may be on any backend and is written through the backend call.
    NABLA_ASSERT(src->buffer && nabla_backend_buffer_is_host(src->buffer));
    const size_t row = nabla_row_size(src->type, src->ne[0]);
    std::vector<uint8_t> buf(row * take.size());
    for (size_t i = 0; i < take.size(); i++) {
        const int64_t t = take[i];
        // The flat index is split into row and stream: with 3 rows per stream, index 5 is row 2 of
        // stream 1. The stream is the fourth mask dimension, hence the stride nb[3].
        const int64_t j = t % src->ne[1];
        const int64_t s = t / src->ne[1];
        std::memcpy(buf.data() + i * row, (const uint8_t *) src->data + j * src->nb[1] + s * src->nb[3], row);
    }
    nabla_backend_tensor_set(dst, buf.data(), 0, buf.size());
}

}   // namespace

// Recomputes the plan from the current output flags, so a reused graph follows outputs that have
// moved. The cut masks are copied from the full ones, so the attention input must already have
// filled those for this batch; the graph builds that input first.
void llm_graph_input_gemma4_prune::set_input(const tarn_ubatch * ubatch) {
    std::vector<int32_t> take, outs;
    plan(ubatch->output, n_stream, n_rows, n_keep, take, outs);
    NABLA_ASSERT(take.size() == size_t(inp_prune_ids->ne[0]));
    nabla_backend_tensor_set(inp_prune_ids, take.data(), 0, take.size() * sizeof(int32_t));
    copy_kept_mask_rows(full_mask, pruned_full_mask, take);
    copy_kept_mask_rows(swa_mask, pruned_swa_mask, take);
    if (!outs.empty()) {
        NABLA_ASSERT((int64_t) outs.size() == out_ids->ne[0]);
        nabla_backend_tensor_set(out_ids, outs.data(), 0, outs.size() * sizeof(int32_t));
    }
}

// The batch must have the same number of rows and the same largest output count per stream,
// because both are built into tensor shapes. Which rows are outputs may change, as set_input
// writes the indices anew.
bool llm_graph_input_gemma4_prune::can_reuse(const llm_graph_params & params) {
    const tarn_ubatch & ub = params.ubatch;
    return (int64_t) ub.n_tokens == n_stream * n_rows && ub.output != nullptr &&
           max_outputs_per_stream(ub.output, n_stream, n_rows) == n_keep;
}

// ---- graph ----

tarn_model_gemma4::graph::graph(const llm_graph_params & params) :
    llm_graph_context(params), n_embd_per_layer(hparams.n_embd_per_layer) {
    const auto * self = static_cast<const tarn_model_gemma4 *>(params.model);
    tarn_require_memory(*this);
    const int64_t E = n_embd_per_layer;
    const float eps = hparams.f_norm_rms_eps;
    auto norm = [&](struct nabla_tensor * x, struct nabla_tensor * w, int il) {
        return build_norm(x, w, nullptr, LLM_NORM_RMS, il);
    };

    // 1. the per-layer table rows of the micro-batch's tokens (token 0 for embedding rows)
    struct nabla_tensor * r = nullptr;
    if (self->per_layer_token_embd != nullptr) {
        auto inp = std::make_unique<llm_graph_input_gemma4_ple>();
        inp->model = self;
        if (ubatch.token != nullptr) {
            inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
            nabla_set_input(inp->tokens);
            res->t_tokens = inp->tokens;
            r = nabla_get_rows(ctx0, self->per_layer_token_embd, inp->tokens);
            cb(r, "inp_per_layer_selected", -1);
        } else {
            inp->token0 = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, 1);
            nabla_set_input(inp->token0);
            res->t_tokens = inp->token0;
            r = nabla_get_rows(ctx0, self->per_layer_token_embd, inp->token0);
            cb(r, "inp_per_layer_multimodal", -1);
        }
        res->add_input(std::move(inp));
        // Puts the table lookup into the graph ahead of the nodes that follow.
        nabla_graph_expand(gf, r);
    }

    // 2. embeddings, positions and attention; a private copy of the attention input takes the
    // pruned masks later without touching the registered one
    struct nabla_tensor * x = build_inp_embd(model->tok_embd, std::sqrt((float) n_embd));
    cb(x, "inp_scaled", -1);
    struct nabla_tensor * inp_pos = build_inp_pos();
    llm_graph_input_attn_kv_iswa * inp_attn = build_attn_inp_kv_iswa();
    llm_graph_input_attn_kv_iswa attn_local(*inp_attn);

    // 3. per-layer inputs [E, n_tokens, n_layer]
    struct nabla_tensor * P = nullptr;
    if (r != nullptr) {
        // Both summands carry the factor 1/sqrt(2) in advance, so their sum needs no further
        // scaling. For E = 256 the table rows are multiplied by 16 / 1.414 = 11.31.
        struct nabla_tensor * I = nabla_scale(ctx0, r, std::sqrt((float) E) / std::sqrt(2.0f));
        I = nabla_reshape_3d(ctx0, I, E, n_layer, r->ne[1]);
        // Scaling the E norm weights once replaces scaling the projection for every token and
        // layer.
        struct nabla_tensor * w = nabla_scale(ctx0, self->per_layer_proj_norm, 1.0f / std::sqrt(2.0f));
        nabla_graph_expand(gf, w);
        struct nabla_tensor * p = nabla_mul_mat(ctx0, self->per_layer_model_proj, x);
        p = nabla_reshape_3d(ctx0, p, E, n_layer, n_tokens);
        // the norm of the projection scaled by 1/sqrt(n_embd): the factor folds into the epsilon
        p = nabla_mul(ctx0, nabla_rms_norm(ctx0, p, eps * (float) n_embd), w);
        cb(p, "per_layer_proj", -1);
        P = nabla_add(ctx0, p, I);
        cb(P, "inp_per_layer", -1);
        // Left as a strided view; each layer copies out just its own slice later.
        P = nabla_permute(ctx0, P, 0, 2, 1, 3);
    }

    // 4. pruning before the cache-sharing tail
    const int64_t kv_start = self->n_layer_kv_from_start;
    // The caller wants the hidden state of every row, so nothing may be dropped before it is
    // exported.
    const bool keep_rows = cparams.embeddings_nextn && !cparams.embeddings_nextn_masked;
    // Pruning needs a real tail, at least one output and the output flags. It is ruled out
    // whenever all rows are still wanted, either as embeddings or as hidden states.
    bool prune = !keep_rows && kv_start > 0 && kv_start < n_layer && !cparams.embeddings && n_outputs > 0 &&
                 ubatch.output != nullptr;
    // An exported layer input from the tail would lack the dropped rows, so one such request turns
    // pruning off. The range includes n_layer, one past the last layer index.
    for (int64_t il = kv_start; prune && il <= n_layer; il++) {
        prune = !((size_t) il < cparams.embd_layer_inp.size() && cparams.embd_layer_inp[il]);
    }
    // the row-list mask form has no rows per token to cut
    prune = prune && attn_local.self_attn_mask.rows == nullptr && attn_local.self_attn_mask_swa.rows == nullptr;
    // With pruning the output positions count kept rows, not batch rows, so the pruning input
    // supplies its own indices.
    struct nabla_tensor * inp_out_ids = prune ? nullptr : build_inp_out_ids();
    llm_graph_input_gemma4_prune * pr = nullptr;
    // The number of rows in x. It shrinks at the pruning point, so reshapes inside the loop must
    // use T and not n_tokens.
    int64_t T = n_tokens;

    // Its own loop: the tail layers read earlier layers' caches, after the rows no output needs are dropped.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        const layer_extra & e = self->extra[il];

        // from the first layer that reads shared keys, only the rows some output needs go on
        if (prune && il == kv_start) {
            struct nabla_tensor * M = attn_local.self_attn_mask.raw;
            struct nabla_tensor * S = attn_local.self_attn_mask_swa.raw;
            auto inp = std::make_unique<llm_graph_input_gemma4_prune>();
            inp->n_stream = M->ne[3];
            inp->n_rows = M->ne[1];
            inp->n_keep =
                llm_graph_input_gemma4_prune::max_outputs_per_stream(ubatch.output, inp->n_stream, inp->n_rows);
            inp->full_mask = M;
            inp->swa_mask = S;
            inp->pruned_full_mask = nabla_new_tensor_4d(ctx0, M->type, M->ne[0], inp->n_keep, 1, inp->n_stream);
            inp->pruned_swa_mask = nabla_new_tensor_4d(ctx0, S->type, S->ne[0], inp->n_keep, 1, inp->n_stream);
            inp->inp_prune_ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, inp->n_stream * inp->n_keep);
            inp->out_ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_outputs);
            for (struct nabla_tensor * t :
                 {inp->pruned_full_mask, inp->pruned_swa_mask, inp->inp_prune_ids, inp->out_ids}) {
                nabla_set_input(t);
            }
            // With 2 streams of 3 rows and at most 2 outputs in a stream, 4 rows go on instead of
            // 6, padding included.
            T = inp->n_stream * inp->n_keep;
            x = nabla_get_rows(ctx0, x, inp->inp_prune_ids);
            // Gathering works on rows, so each position is first made a row of one element and the
            // result is flattened again.
            inp_pos = nabla_get_rows(ctx0, nabla_reshape_2d(ctx0, inp_pos, 1, n_tokens), inp->inp_prune_ids);
            inp_pos = nabla_reshape_1d(ctx0, inp_pos, T);
            // Only the local copy switches to the cut masks. The registered input keeps the full
            // ones, which are filled for each batch and serve as the source of the cut.
            attn_local.self_attn_mask.raw = inp->pruned_full_mask;
            attn_local.self_attn_mask_swa.raw = inp->pruned_swa_mask;
            // The result takes ownership; pr only borrows the input for the per-layer slices and
            // the final gather.
            pr = static_cast<llm_graph_input_gemma4_prune *>(res->add_input(std::move(inp)));
        }

        const int64_t n_embd_head = hparams.n_embd_head_k(il);
        NABLA_ASSERT(n_embd_head == hparams.n_embd_head_v(il));
        const int64_t H = hparams.n_head(il);
        const int64_t Hkv = hparams.n_head_kv(il);
        if ((size_t) il < res->t_layer_inp.size()) {
            res->t_layer_inp[il] = x;
        }
        // queries always; keys and values only on layers that own their cache
        struct nabla_tensor * h = norm(x, layer.attn_norm, il);
        cb(h, "attn_norm", il);
        struct nabla_tensor * Q = nullptr;
        struct nabla_tensor * fused = nullptr;
        // The fused product is kept, so that an owning layer can cut keys and values from it as
        // well without a second multiplication.
        if (layer.wqkv != nullptr) {
            fused = build_lora_mm(layer.wqkv, h, layer.wqkv_s);
            cb(fused, "wqkv", il);
            Q = nabla_cont(ctx0, nabla_view_2d(ctx0, fused, n_embd_head * H, T, fused->nb[1], 0));
        } else {
            Q = build_lora_mm(layer.wq, h, layer.wq_s);
        }
        cb(Q, "Qcur", il);
        Q = nabla_reshape_3d(ctx0, Q, n_embd_head, H, T);
        Q = norm(Q, layer.attn_q_norm, il);
        cb(Q, "Qcur_normed", il);
        Q = build_rope(Q, inp_pos, il);
        cb(Q, "Qcur_pos", il);

        struct nabla_tensor * K = nullptr;
        struct nabla_tensor * V = nullptr;
        // On tail layers K and V stay null, and attention uses the cache of the source layer.
        if (hparams.kv_source((uint32_t) il) == (uint32_t) il) {
            const int64_t w = n_embd_head * Hkv;
            if (fused != nullptr) {
                const size_t es = nabla_element_size(fused);
                // For a head size of 256 with 8 query heads and 2 key heads, the query takes
                // values 0 to 2047, the key starts at 2048 and the value at 2048 + 512 = 2560.
                K = nabla_cont(ctx0, nabla_view_2d(ctx0, fused, w, T, fused->nb[1], es * n_embd_head * H));
                V = nabla_cont(ctx0, nabla_view_2d(ctx0, fused, w, T, fused->nb[1], es * (n_embd_head * H + w)));
            } else {
                K = build_lora_mm(layer.wk, h, layer.wk_s);
                // Without value weights both start from the same projection and part afterwards:
                // the key gets a learned norm and rotation, the value a plain norm.
                V = layer.wv != nullptr ? build_lora_mm(layer.wv, h, layer.wv_s) : K;
            }
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            K = nabla_reshape_3d(ctx0, K, n_embd_head, Hkv, T);
            V = nabla_reshape_3d(ctx0, V, n_embd_head, Hkv, T);
            K = norm(K, layer.attn_k_norm, il);
            cb(K, "Kcur_normed", il);
            V = nabla_rms_norm(ctx0, V, eps);
            cb(V, "Vcur_normed", il);
            K = build_rope(K, inp_pos, il);
            cb(K, "Kcur_pos", il);
        }
        struct nabla_tensor * a = build_attn_iswa(&attn_local, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr,
                                                  nullptr, hparams.f_attention_scale, il);
        // the last layer keeps only the output rows (pruning already did so)
        const bool last_reduce = !prune && il == n_layer - 1 && inp_out_ids != nullptr && !keep_rows;
        // Done after attention, because a last layer that owns its cache must still store the keys
        // and values of all rows. The residual x is cut along with a so that the two can be added.
        if (last_reduce) {
            a = nabla_get_rows(ctx0, a, inp_out_ids);
            x = nabla_get_rows(ctx0, x, inp_out_ids);
        }
        a = norm(a, e.attn_post_norm, il);
        cb(a, "attn_post_norm", il);
        struct nabla_tensor * o = nabla_add(ctx0, a, x);
        cb(o, "attn_out", il);

        // feed-forward half and its post norm
        struct nabla_tensor * f = tarn_build_gemma4_ffn(*this, layer, e.post_ffw_norm_1, e.pre_ffw_norm_2,
                                                        e.gate_inp_scale, e.post_ffw_norm_2, e.ffn_post_norm, o, il);
        struct nabla_tensor * y = nabla_add(ctx0, f, o);

        // per-layer embedding, gated by the layer's own output
        if (P != nullptr) {
            cb(y, "pe_in", il);
            // The layer's result is reduced to E gate values that weight this layer's per-layer
            // input; the product is projected back and added as a further residual.
            struct nabla_tensor * q = nabla_gelu(ctx0, build_lora_mm(e.inp_gate, y));
            NABLA_ASSERT(il < (int) P->ne[2]);
            struct nabla_tensor * slice =
                nabla_cont(ctx0, nabla_view_2d(ctx0, P, E, n_tokens, P->nb[1], (size_t) il * P->nb[2]));
            // P still has a row for every token, so the slice must go through the same selection
            // as y: the kept rows after pruning, the output rows in a reduced last layer, or all
            // rows otherwise.
            if (pr != nullptr && il >= kv_start) {
                slice = nabla_get_rows(ctx0, slice, pr->inp_prune_ids);
            } else if (last_reduce) {
                slice = nabla_get_rows(ctx0, slice, inp_out_ids);
            }
            q = nabla_mul(ctx0, q, slice);
            q = norm(build_lora_mm(e.proj, q), e.post_norm, il);
            cb(q, "per_layer_embd_out", il);
            y = nabla_add(ctx0, y, q);
        }
        // Scales the whole layer result, residual included, and not just what the layer added.
        if (e.out_scale != nullptr) {
            y = nabla_mul(ctx0, y, e.out_scale);
            cb(y, "out_scaled", il);
        }
        x = build_cvec(y, il);
        cb(x, "l_out", il);
    }

    // 6.-7.
    if (pr != nullptr) {
        x = nabla_get_rows(ctx0, x, pr->out_ids);
    }
    struct nabla_tensor * hs = norm(x, model->output_norm, -1);
    cb(hs, "h_nextn", -1);
    // Exported before the last selection below, so with keep_rows it has a row for every token;
    // otherwise it has the output rows only.
    res->t_h_nextn = hs;
    // With keep_rows neither the pruning nor the last layer removed anything, so the output rows
    // are selected here, once, before the vocabulary projection.
    if (inp_out_ids != nullptr && keep_rows) {
        hs = nabla_get_rows(ctx0, hs, inp_out_ids);
    }
    cb(hs, "result_norm", -1);
    res->t_embd = hs;
    struct nabla_tensor * z = build_lora_mm(model->output, hs, model->output_s);
    const float cap = hparams.f_final_logit_softcapping;
    // A cap of 0 means no cap, and skipping it also avoids the division by zero in 1 / cap.
    if (cap != 0.0f) {   // a NaN cap counts as set
        z = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, z, 1.0f / cap)), cap);
    }
    cb(z, "result_output", -1);
    res->t_logits = z;
}

extern const tarn_arch_record tarn_arch_record_gemma4 = {{LLM_ARCH_GEMMA4}, tarn_arch_make<tarn_model_gemma4>};
