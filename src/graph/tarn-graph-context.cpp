// The shared parts of every architecture's graph builder.
#include "tarn-graph-context.h"

#include "nabla-backend.h"
#include "loader/tarn-adapter.h"
#include "loader/tarn-arch.h"
#include "loader/tarn-model.h"
#include "memory/tarn-moe-cache.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Architectures whose micro-batches never mix token and embedding entries.
const char * const NO_MIXED_ARCHS[] = {
    "gemma4-assistant", "deepseek4", "graniteswitch", "cogvlm",   "eagle3",
    "dflash",           "inkling",   "limite",        "inkling2", "inkling2_loop",
};

// Null means that no weight is folded, which lets build_hadamard_input() leave after one test.
// Lookup tables stored rotated don't count here: they sit in the separate inverse map, which
// apply_input_rotation() reads from the model itself.
const tarn_hadamard * folded_record(const tarn_model * model) {
    return model != nullptr && !model->hadamard.folded.empty() ? &model->hadamard : nullptr;
}

}   // namespace

// Head counts, head widths, n_rot and n_expert_used are taken for layer 0, so a builder whose
// layers differ must ask hparams for the layer it is building. hparams, cparams, ubatch and
// cb_func are references, so what they refer to must outlive this context. The model must not be
// null, although folded_record() would accept that.
llm_graph_context::llm_graph_context(const llm_graph_params & params) :
    model(params.model), hparams(params.model->hparams), cparams(params.cparams), ubatch(params.ubatch),
    n_embd(hparams.n_embd), n_layer(hparams.n_layer()), n_layer_nextn(hparams.n_layer_nextn), n_rot(hparams.n_rot(0)),
    n_ctx(cparams.n_ctx), n_head(hparams.n_head(0)), n_head_kv(hparams.n_head_kv(0)),
    n_embd_head_k(hparams.n_embd_head_k(0)), n_embd_k_gqa(hparams.n_embd_k_gqa(0)),
    n_embd_head_v(hparams.n_embd_head_v(0)), n_embd_v_gqa(hparams.n_embd_v_gqa(0)), n_expert(hparams.n_expert),
    n_expert_used(hparams.n_expert_used(0)), freq_base(cparams.rope_freq_base), freq_scale(cparams.rope_freq_scale),
    ext_factor(cparams.yarn_ext_factor), attn_factor(cparams.yarn_attn_factor), beta_fast(cparams.yarn_beta_fast),
    beta_slow(cparams.yarn_beta_slow), norm_eps(hparams.f_norm_eps), norm_rms_eps(hparams.f_norm_rms_eps),
    n_tokens(params.ubatch.n_tokens), n_outputs(params.n_outputs), n_ctx_orig((int32_t) cparams.n_ctx_orig_yarn),
    pooling_type(cparams.pooling_type), rope_type(hparams.rope_type), sched(params.sched),
    backend_cpu(params.backend_cpu), cvec(params.cvec), loras(params.loras), mctx(params.mctx), cross(params.cross),
    moe_cache(params.moe_cache), hadamard(folded_record(params.model)), layer_inp_dev(params.layer_inp_dev),
    layer_inp_src(params.layer_inp_dev_other), h_nextn_dev(params.h_nextn_dev), h_nextn_src(params.h_nextn_dev_src),
    samplers(params.samplers), cb_func(params.cb), res(params.res), ctx0(params.res->get_ctx()),
    gf(params.res->get_gf()) {
    res->params = params;
}

// The callback is optional. An il of -1 marks a tensor that belongs to no layer, as the input
// builders below pass it.
void llm_graph_context::cb(struct nabla_tensor * cur, const char * name, int il) const {
    if (cb_func) {
        cb_func(ubatch, cur, name, il);
    }
}

struct nabla_tensor * llm_graph_context::build_cvec(struct nabla_tensor * cur, int il) const {
    // il_start and il_end are both inclusive, and the vector may still hold fewer entries than the
    // range names. With a range of 1 to 3 and three entries, layers 1 and 2 can be steered, while
    // layer 3 fails the size test and passes through unchanged. A null entry inside the range also
    // leaves cur as it is.
    if (cvec == nullptr || il < 0 || il < cvec->il_start || il > cvec->il_end ||
        (size_t) il >= cvec->layer_tensors.size()) {
        return cur;
    }
    struct nabla_tensor * layer_dir = cvec->layer_tensors[il];
    return layer_dir != nullptr ? nabla_add(ctx0, cur, layer_dir) : cur;
}

// ---- weight products ----

struct nabla_tensor * llm_graph_context::build_hadamard_input(struct nabla_tensor * x,
                                                              const struct nabla_tensor * w) const {
    if (hadamard == nullptr) {
        return x;
    }
    // A weight without an entry, or with an entry that has no rotation, takes its activations as
    // they are, so callers can pass any weight here.
    auto it = hadamard->folded.find(w);
    if (it == hadamard->folded.end() || it->second.rotation == nullptr) {
        return x;
    }
    const tarn_hadamard_entry & e = it->second;
    // The key is the node x and the rotation, not the weight: several projections fed from the
    // same tensor share one transform. This relies on entries with the same rotation also having
    // the same signs and group sizes. An equal-valued x in a different node gets a transform of
    // its own.
    const auto key = std::make_pair(x, e.rotation);
    auto memo = res->derived.find(key);
    if (memo != res->derived.end()) {
        return memo->second;
    }
    struct nabla_tensor * t = x;
    const int64_t g0 = e.head_dim;
    const int64_t g1 = e.n_groups;
    const int64_t g2 = e.v_per_group;
    // Reorders the heads within a row by swapping the group axis with the within-group axis. With
    // g0 = 4, g1 = 2 and g2 = 3, a row holds six heads of 4 values, and the order 0 1 2 3 4 5
    // becomes 0 2 4 1 3 5. With g2 below 2 the swap would change nothing, so it is left out.
    if (g2 >= 2) {
        struct nabla_tensor * xc = nabla_is_contiguous(x) ? x : nabla_cont(ctx0, x);
        const int64_t r = x->ne[1] * x->ne[2] * x->ne[3];
        t = nabla_reshape_4d(ctx0, xc, g0, g1, g2, r);
        // The permuted tensor is a strided view, and the reshape that follows needs contiguous
        // data, hence the copy.
        t = nabla_cont(ctx0, nabla_permute(ctx0, t, 0, 2, 1, 3));
        t = nabla_reshape_4d(ctx0, t, g1 * g2 * g0, x->ne[1], x->ne[2], x->ne[3]);
    }
    // Signs go on before the block transform here; apply_input_rotation() does the two steps in
    // the opposite order. Swapping them would give a different product with the folded weight.
    if (e.signs != nullptr) {
        t = nabla_mul(ctx0, t, e.signs);
    }
    t = build_block_transform(ctx0, t, e.rotation);
    res->derived[key] = t;
    return t;
}

// Builds w times cur, then the optional weight scale, then one low-rank term per adapter that has
// an entry for w. A w_s from the caller takes precedence over the scale the model records for w.
struct nabla_tensor * llm_graph_context::build_lora_mm(struct nabla_tensor * w, struct nabla_tensor * cur,
                                                       struct nabla_tensor * w_s, int32_t prec) const {
    if (w_s == nullptr) {
        w_s = tarn_model_get_weight_scale(model, w);
    }
    // The transformed activations go only into the product with w; the adapter terms further down
    // use cur.
    struct nabla_tensor * x = build_hadamard_input(cur, w);
    struct nabla_tensor * out = nabla_mul_mat(ctx0, w, x);
    if (w->type == NABLA_TYPE_NVFP4) {
        nabla_set_op_prec(out, TARN_NVFP4_PREC);
    }
    tarn_model_apply_weight_prec(model, out);
    // Set last, so a non-zero prec from the caller has the final word over the two settings above.
    // Zero means that the caller has no preference.
    if (prec != 0) {
        nabla_set_op_prec(out, prec);
    }
    if (w_s != nullptr) {
        out = nabla_mul(ctx0, out, w_s);
    }
    if (loras == nullptr) {
        return out;
    }
    // the adapters see the activations as given, and the weight scale does not apply to them
    for (const auto & [adapter, user_scale] : *loras) {
        tarn_adapter_lora_weight * lw = adapter->weight_for(w);
        if (lw == nullptr) {
            continue;
        }
        const float s = lw->get_scale(adapter->alpha, user_scale);
        // Multiplying by a first keeps the middle result as narrow as the adapter's rank: with
        // 4096-wide activations and rank 8, the rows shrink to 8 values before b widens them
        // again. The full-size product of b and a is never formed.
        struct nabla_tensor * ab = nabla_mul_mat(ctx0, lw->b, nabla_mul_mat(ctx0, lw->a, cur));
        out = nabla_add(ctx0, out, nabla_scale(ctx0, ab, s));
    }
    return out;
}

// The per-expert form of build_lora_mm(): ids picks, for each token, which expert matrices of w
// are applied. ids_remap replaces ids in the base product alone; the weight scale and the adapters
// are still indexed by the original expert ids.
struct nabla_tensor * llm_graph_context::build_lora_mm_id(struct nabla_tensor * w, struct nabla_tensor * cur,
                                                          struct nabla_tensor * ids, struct nabla_tensor * ids_remap,
                                                          bool use_cached) const {
    struct nabla_tensor * s = tarn_model_get_weight_scale(model, w);
    struct nabla_tensor * x = build_hadamard_input(cur, w);
    struct nabla_tensor * weight = w;
    struct nabla_tensor * id_tensor = ids;
    if (ids_remap != nullptr) {
        id_tensor = ids_remap;
        // The cache's view of w is used only together with remapped ids, so use_cached has no
        // effect when ids_remap is null. If the cache has no view for w, the product stays on w.
        if (use_cached && moe_cache != nullptr) {
            struct nabla_tensor * merged = moe_cache->cache_view(w);
            if (merged != nullptr) {
                weight = merged;
            }
        }
    }
    struct nabla_tensor * out = nabla_mul_mat_id(ctx0, weight, x, id_tensor);
    if (w->type == NABLA_TYPE_NVFP4) {
        nabla_set_op_prec(out, TARN_NVFP4_PREC);
    }
    tarn_model_apply_weight_prec(model, out);
    if (s != nullptr) {
        const int64_t E = s->ne[0];
        // Picks one scale per chosen expert and token. The E scales are repeated for each token
        // because the row gather pairs ids with its source token by token. With 8 experts, 2
        // chosen and 16 tokens, rows is [1, 8, 16], ids is [2, 16], and the gathered [1, 2, 16]
        // broadcasts over the output width.
        struct nabla_tensor * rows = nabla_repeat_4d(ctx0, nabla_reshape_3d(ctx0, s, 1, E, 1), 1, E, cur->ne[2], 1);
        out = nabla_mul(ctx0, out, nabla_get_rows(ctx0, rows, ids));
    }
    if (loras == nullptr) {
        return out;
    }
    for (const auto & [adapter, user_scale] : *loras) {
        tarn_adapter_lora_weight * lw = adapter->weight_for(w);
        if (lw == nullptr) {
            continue;
        }
        const float sa = lw->get_scale(adapter->alpha, user_scale);
        struct nabla_tensor * ab = nabla_mul_mat_id(ctx0, lw->b, nabla_mul_mat_id(ctx0, lw->a, cur, ids), ids);
        out = nabla_add(ctx0, out, nabla_scale(ctx0, ab, sa));
    }
    return out;
}

// Normalises by kind, then applies the optional weight mw and bias mb. A kind outside the listed
// ones skips the normalisation but still gets weight and bias.
struct nabla_tensor * llm_graph_context::build_norm(struct nabla_tensor * cur, struct nabla_tensor * mw,
                                                    struct nabla_tensor * mb, int32_t kind, int il) const {
    switch (kind) {
        case LLM_NORM_LAYER: cur = nabla_norm(ctx0, cur, hparams.f_norm_eps); break;
        case LLM_NORM_RMS: cur = nabla_rms_norm(ctx0, cur, hparams.f_norm_rms_eps); break;
        case LLM_NORM_GROUP: {
            // The group norm gets a 2-D [a, b] input as [a, 1, b], and the result is folded back
            // to [a, b]. An input with more than two used dimensions does not fit this reshape.
            cur = nabla_reshape_3d(ctx0, cur, cur->ne[0], 1, cur->ne[1]);
            cur = nabla_group_norm(ctx0, cur, (int) hparams.n_norm_groups, hparams.f_norm_group_eps);
            cur = nabla_reshape_2d(ctx0, cur, cur->ne[0], cur->ne[2]);
            break;
        }
        default: break;
    }
    // Only intermediate results are named here: "norm" if a weight or bias follows, "norm_w" if a
    // bias follows the weight. The final tensor is returned unnamed by this method, which leaves
    // its name to the caller.
    if (mw != nullptr || mb != nullptr) {
        cb(cur, "norm", il);
    }
    if (mw != nullptr) {
        cur = nabla_mul(ctx0, cur, mw);
        if (mb != nullptr) {
            cb(cur, "norm_w", il);
        }
    }
    if (mb != nullptr) {
        cur = nabla_add(ctx0, cur, mb);
    }
    return cur;
}

struct nabla_tensor * llm_graph_context::build_norm_l2(struct nabla_tensor * x, float eps) const {
    // rms_norm divides by sqrt(mean + eps/n); the extra 1/sqrt(n) turns the mean into the sum
    const float n = (float) x->ne[0];
    // For the row (3, 4) with eps 0, n is 2 and the mean square is 12.5, so the RMS norm gives
    // about (0.849, 1.131). The factor 1/sqrt(2) then yields (0.6, 0.8), a row of length 1.
    return nabla_scale(ctx0, nabla_rms_norm(ctx0, x, eps / n), 1.0f / std::sqrt(n));
}

// ---- input builders ----

bool llm_graph_context::mixed_rows_possible() const {
    // The answer depends on the context and the architecture, never on the current micro-batch, so
    // build_inp_embd() adds the same set of branches whichever kind of entries a batch brings.
    if (cparams.ctx_type != 0) {
        return false;
    }
    const char * name = tarn_arch_name(model->arch);
    // Matching is by architecture name, and an unlisted or unnamed architecture counts as able to
    // mix. A new architecture therefore gets the extra mixed branch until it is added to the list.
    for (const char * a : NO_MIXED_ARCHS) {
        if (name != nullptr && std::strcmp(name, a) == 0) {
            return false;
        }
    }
    return true;
}

// The host path bypasses the post-processing in build_inp_embd(), so a table that needs rotation,
// adapters or padding must be refused here. Any new step added to that post-processing needs a
// matching test in this method.
bool llm_graph_context::can_host_gather(const struct nabla_tensor * tok_embd, bool allow_host_rows,
                                        bool mixed_possible) const {
    if (!allow_host_rows || mixed_possible || hparams.n_embd != hparams.n_embd_inp()) {
        return false;
    }
    // The rows are read directly through the table's memory, which takes allocated data in a host
    // buffer. During a build where the table has no data yet, the answer is false.
    if (tok_embd->data == nullptr || tok_embd->buffer == nullptr || !nabla_backend_buffer_is_host(tok_embd->buffer) ||
        nabla_is_view(tok_embd)) {
        return false;
    }
    // Requires a plain 2-D table whose elements lie packed along a row.
    if (tok_embd->nb[0] != nabla_type_size(tok_embd->type) || tok_embd->ne[2] != 1 || tok_embd->ne[3] != 1) {
        return false;
    }
    // Rows end up as F32, so any other type needs a conversion routine.
    if (tok_embd->type != NABLA_TYPE_F32 && nabla_get_type_traits(tok_embd->type)->to_float == nullptr) {
        return false;
    }
    if (tok_embd->ne[0] != (int64_t) hparams.n_embd || model->hadamard.inverse.count(tok_embd) != 0) {
        return false;
    }
    if (loras != nullptr) {
        for (const auto & entry : *loras) {
            if (entry.first->weight_for(tok_embd) != nullptr) {
                return false;
            }
        }
    }
    return true;
}

struct nabla_tensor * llm_graph_context::apply_input_rotation(struct nabla_tensor * rows,
                                                              const struct nabla_tensor * table) const {
    // Looked up through the model rather than the hadamard member, because that member is null
    // when the model has rotated tables but no folded weights.
    auto inv = model->hadamard.inverse.find(table);
    if (inv == model->hadamard.inverse.end() || inv->second.rotation == nullptr) {
        return rows;
    }
    rows = build_block_transform(ctx0, rows, inv->second.rotation);
    if (inv->second.signs != nullptr) {
        rows = nabla_mul(ctx0, rows, inv->second.signs);
    }
    return rows;
}

// Builds one branch per kind of micro-batch (tokens, embeddings and, where possible, mixed),
// selects the one that fits the current batch, then trims and scales the rows. The tensors the
// caller must fill are owned by the input object, which is handed to the result at the end.
struct nabla_tensor * llm_graph_context::build_inp_embd(struct nabla_tensor * tok_embd, float scale,
                                                        bool allow_host_rows) const {
    const int64_t n_embd_inp = hparams.n_embd_inp();
    const int64_t n_embd_m = hparams.n_embd;
    auto inp = std::make_unique<llm_graph_input_embd>(n_embd_inp);

    const bool mixed = mixed_rows_possible();
    const int64_t n_mixed = mixed ? (int64_t) n_token_entries(ubatch) : 0;
    const bool host_rows = can_host_gather(tok_embd, allow_host_rows, mixed);

    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    cb(inp->tokens, "inp_tokens", -1);
    nabla_set_input(inp->tokens);
    res->t_tokens = inp->tokens;

    inp->embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd_inp, n_tokens);
    cb(inp->embd, "inp_embd", -1);
    nabla_set_input(inp->embd);

    if (mixed) {
        inp->mixed_tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_mixed);
        cb(inp->mixed_tokens, "inp_mixed_tokens", -1);
        nabla_set_input(inp->mixed_tokens);
    }

    // rows gathered in the graph: inverse rotation, adapters and padding to the input width
    auto post_process = [&](struct nabla_tensor * t, struct nabla_tensor * ids) {
        // The rotation is undone before the adapters are added, so the adapter rows are summed in
        // the model's own space and are not rotated themselves.
        t = apply_input_rotation(t, tok_embd);
        if (loras != nullptr) {
            for (const auto & [adapter, user_scale] : *loras) {
                tarn_adapter_lora_weight * lw = adapter->weight_for(tok_embd);
                if (lw == nullptr) {
                    continue;
                }
                const float s = lw->get_scale(adapter->alpha, user_scale);
                // Looking up a token is a product with a one-hot vector, so the rows of a are
                // gathered by id instead of multiplied; b then widens them as in build_lora_mm().
                struct nabla_tensor * ab = nabla_mul_mat(ctx0, lw->b, nabla_get_rows(ctx0, lw->a, ids));
                t = nabla_add(ctx0, t, nabla_scale(ctx0, ab, s));
            }
        }
        // Token rows are widened to the input width so that they match the embedding branch. With
        // n_embd 1024 and an input width of 4096, 3072 zeros follow the table's values.
        if (n_embd_inp != t->ne[0]) {
            t = nabla_pad(ctx0, t, (int) (n_embd_inp - t->ne[0]), 0, 0, 0);
        }
        return t;
    };

    struct nabla_tensor * tok_path = nullptr;
    // With host gathering, the token rows arrive through inp->embd, which makes the first two
    // candidates the same tensor. The input object gets the table so that the rows can be taken
    // from it.
    if (host_rows) {
        inp->tok_embd = tok_embd;
        tok_path = inp->embd;
    } else {
        struct nabla_tensor * rows = nabla_get_rows(ctx0, tok_embd, inp->tokens);
        nabla_graph_expand_no_compute(gf, rows);
        tok_path = post_process(rows, inp->tokens);
    }

    struct nabla_tensor * candidates[3] = {tok_path, inp->embd, nullptr};
    int n_candidates = 2;
    if (mixed) {
        struct nabla_tensor * mixed_rows = nabla_get_rows(ctx0, tok_embd, inp->mixed_tokens);
        nabla_graph_expand_no_compute(gf, mixed_rows);
        struct nabla_tensor * mixed_path = post_process(mixed_rows, inp->mixed_tokens);
        inp->mixed_slots = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, n_mixed);
        cb(inp->mixed_slots, "inp_mixed_slots", -1);
        nabla_set_input(inp->mixed_slots);
        inp->mixed_embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd_inp, n_tokens);
        cb(inp->mixed_embd, "inp_mixed_embd", -1);
        nabla_set_input(inp->mixed_embd);
        // Token rows are written over the embedding rows at the listed slots. With four entries
        // and tokens at 0 and 3, mixed_tokens holds two ids, mixed_slots holds 0 and 3, and rows 1
        // and 2 keep their embeddings. The duplicate is there because set_rows writes into its
        // destination, which would otherwise be the input tensor.
        candidates[2] = nabla_set_rows(ctx0, nabla_dup(ctx0, inp->mixed_embd), mixed_path, inp->mixed_slots);
        n_candidates = 3;
    }

    // Index 2 exists only when mixed is true, so a mixed micro-batch must not reach a context for
    // which mixed_rows_possible() is false.
    const int idx = ubatch.is_mixed() ? 2 : (ubatch.token == nullptr ? 1 : 0);
    struct nabla_tensor * cur = nabla_graph_expand_select(gf, candidates, n_candidates, idx);

    // Keeps the first n_embd values of each wider row. The view retains the old row stride and so
    // is not contiguous, which is why the scaling steps below may have to copy it first.
    if (n_embd_m != n_embd_inp) {
        cur = nabla_view_2d(ctx0, cur, n_embd_m, n_tokens, cur->nb[1], 0);
    }
    // Recorded before any scaling, so readers of t_inp_embd see the unscaled rows.
    res->t_inp_embd = cur;

    const float e = hparams.f_embedding_scale;
    const bool extra_streams = hparams.n_deepstack_layers > 0;
    float row_factor = scale;
    // A factor of 0 means that the model sets none. With e = 12 and scale = 1, a model without
    // deepstack layers multiplies the whole tensor by 12 and needs no scale_rows; with deepstack
    // layers the 12 moves into row_factor and is applied through scale_rows, which has one factor
    // per entry.
    if (e != 0.0f && !extra_streams) {
        cur = nabla_scale(ctx0, nabla_is_contiguous(cur) ? cur : nabla_cont(ctx0, cur), e);
    } else if (e != 0.0f) {
        row_factor = e * scale;
    }
    inp->scale = row_factor;
    if (row_factor != 1.0f) {
        inp->scale_rows = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, 1, n_tokens);
        cb(inp->scale_rows, "inp_scale_rows", -1);
        nabla_set_input(inp->scale_rows);
        cur = nabla_mul(ctx0, nabla_is_contiguous(cur) ? cur : nabla_cont(ctx0, cur), inp->scale_rows);
    }

    cb(cur, "embd", -1);
    // Ownership passes to the result and inp is null afterwards, so its fields, scale included,
    // have to be set before this line.
    res->add_input(std::move(inp));
    nabla_graph_expand(gf, cur);
    return cur;
}

// Holds n_pos_per_embd() values per token: with 4 per token and 32 tokens, the tensor has 128
// entries.
struct nabla_tensor * llm_graph_context::build_inp_pos() const {
    const uint32_t n_pos = hparams.n_pos_per_embd();
    auto inp = std::make_unique<llm_graph_input_pos>(n_pos, (int32_t) hparams.rope_section_order);
    inp->pos = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, (int64_t) n_pos * n_tokens);
    cb(inp->pos, "inp_pos", -1);
    nabla_set_input(inp->pos);
    // The tensor pointer is copied out first because the move on the next line empties inp. The
    // builders below follow the same pattern.
    struct nabla_tensor * cur = inp->pos;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_attn_scale() const {
    // the model records the floor scale, the multiplier and the position offset; the power form is not stored
    auto inp = std::make_unique<llm_graph_input_attn_temp>(hparams.n_attn_temp_length, hparams.f_attn_temp_scale,
                                                           hparams.f_attn_temp_offset, false);
    // The two leading dimensions of 1 let one factor per token broadcast over the head width and
    // head count of a [D, H, n_tokens] query.
    inp->attn_scale = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, 1, n_tokens);
    cb(inp->attn_scale, "inp_attn_scale", -1);
    nabla_set_input(inp->attn_scale);
    struct nabla_tensor * cur = inp->attn_scale;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_out_ids() const {
    auto inp = std::make_unique<llm_graph_input_out_ids>(hparams, cparams, (uint32_t) n_outputs);
    inp->out_ids = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_outputs);
    // Named directly instead of through cb(), so the graph callback does not run for this tensor.
    // The same holds for the inputs built below.
    nabla_set_name(inp->out_ids, "out_ids");
    nabla_set_input(inp->out_ids);
    struct nabla_tensor * cur = inp->out_ids;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_cls() const {
    auto inp = std::make_unique<llm_graph_input_cls>(cparams, (int32_t) model->arch);
    // One index per distinct sequence in the micro-batch, not per token.
    inp->cls = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, ubatch.n_seqs_unq);
    nabla_set_name(inp->cls, "cls");
    nabla_set_input(inp->cls);
    struct nabla_tensor * cur = inp->cls;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_mean() const {
    auto inp = std::make_unique<llm_graph_input_mean>(cparams);
    // One row of n_tokens weights per distinct sequence: 5 tokens from 2 sequences give a [5, 2]
    // tensor.
    inp->mean = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_tokens, ubatch.n_seqs_unq);
    nabla_set_name(inp->mean, "mean");
    nabla_set_input(inp->mean);
    struct nabla_tensor * cur = inp->mean;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_cross_embd() const {
    auto inp = std::make_unique<llm_graph_input_cross_embd>(cross);
    // Without encoder output, the tensor falls back to the model's input width and training
    // context length, so the graph can still be built and sized before an encoder has run.
    const bool has_output = cross != nullptr && !cross->v_embd.empty();
    const int64_t e = has_output ? cross->n_embd : (int64_t) hparams.n_embd_inp();
    const int64_t n = has_output ? cross->n_enc : (int64_t) hparams.n_ctx_train;
    inp->cross_embd = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, e, n);
    nabla_set_name(inp->cross_embd, "cross_embd");
    nabla_set_input(inp->cross_embd);
    struct nabla_tensor * cur = inp->cross_embd;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_pos_bucket_enc() const {
    auto inp = std::make_unique<llm_graph_input_pos_bucket>(hparams);
    // Square, because the tokens of the micro-batch are related to one another and no cache is
    // involved.
    inp->pos_bucket = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, n_tokens, n_tokens);
    nabla_set_name(inp->pos_bucket, "pos_bucket_enc");
    nabla_set_input(inp->pos_bucket);
    struct nabla_tensor * cur = inp->pos_bucket;
    res->add_input(std::move(inp));
    return cur;
}

struct nabla_tensor * llm_graph_context::build_inp_pos_bucket_dec() const {
    // The cast is unchecked and the pointer is used right away, so this builder may only be called
    // when mctx is a non-null KV cache context.
    const auto * kv_ctx = static_cast<const tarn_kv_cache_context *>(mctx);
    auto inp = std::make_unique<llm_graph_input_pos_bucket_kv>(hparams, kv_ctx);
    // Cache cells run along the first dimension and tokens along the second: 256 cells and 8
    // tokens give [256, 8]. The width comes from the cache context, so it follows that context's
    // current n_kv rather than n_ctx.
    inp->pos_bucket = nabla_new_tensor_2d(ctx0, NABLA_TYPE_I32, kv_ctx->get_n_kv(), n_tokens);
    nabla_set_name(inp->pos_bucket, "pos_bucket_dec");
    nabla_set_input(inp->pos_bucket);
    struct nabla_tensor * cur = inp->pos_bucket;
    res->add_input(std::move(inp));
    return cur;
}
