// The steps that finish every graph (pooling, logits, backend sampling, dense projections and the
// captures of layer inputs and next-n states), the hidden-state input of next-token heads, and
// the builders that read and write the states of the recurrent memory.
#include "loader/tarn-arch.h"
#include "tarn-graph-context.h"
#include "base/tarn-impl.h"
#include "memory/tarn-memory-recurrent.h"
#include "loader/tarn-model.h"
#include "sampling/tarn-sampler.h"

#include <map>
#include <memory>
#include <vector>

// ---- pooling and outputs ----

void llm_graph_context::build_pooling(struct nabla_tensor * cls, struct nabla_tensor * cls_b,
                                      struct nabla_tensor * cls_out, struct nabla_tensor * cls_out_b,
                                      struct nabla_tensor * cls_norm) const {
    // Without embeddings nothing is pooled and t_embd_pooled is left as it was.
    if (!cparams.embeddings) {
        // an architecture that built no logits still computes its hidden states
        if (res->t_logits == nullptr && res->t_embd != nullptr) {
            nabla_graph_expand(gf, res->t_embd);
        }
        return;
    }
    struct nabla_tensor * inp = res->t_embd;
    NABLA_ASSERT(inp != nullptr && "missing result_norm/result_embd tensor");

    // The transpose puts tokens on the first axis, so the product with the matrix from
    // build_inp_mean sums over tokens. nabla_cont first turns the transposed view into a
    // contiguous tensor.
    auto mean_rows = [&]() {
        return nabla_mul_mat(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, inp)), build_inp_mean());
    };
    // CLS and LAST share this path, so the two can differ only in the row indices that
    // build_inp_cls supplies.
    auto cls_rows = [&]() { return nabla_get_rows(ctx0, inp, build_inp_cls()); };

    struct nabla_tensor * cur = nullptr;
    switch (pooling_type) {
        case 0: cur = inp; break;
        case TARN_GRAPH_POOLING_MEAN: cur = mean_rows(); break;
        case TARN_GRAPH_POOLING_CLS:
        case TARN_GRAPH_POOLING_LAST: cur = cls_rows(); break;
        case TARN_GRAPH_POOLING_RANK: {
            // Ranking pools first, by mean or by picked rows as hparams.cls_pooling_type says,
            // then runs the classifier head. Each part of the head is optional: without cls the
            // pooled rows go straight to cls_out, and without either they are the scores
            // themselves.
            cur = hparams.cls_pooling_type == TARN_GRAPH_POOLING_MEAN ? mean_rows() : cls_rows();
            if (cls != nullptr) {
                cur = nabla_mul_mat(ctx0, cls, cur);
                if (cls_b != nullptr) {
                    cur = nabla_add(ctx0, cur, cls_b);
                }
                cur = nabla_unary(ctx0, cur, (enum nabla_unary_op) hparams.cls_act_type);
                // cls_norm is the scale that follows the normalization, so when it is null neither
                // step is built.
                if (cls_norm != nullptr) {
                    cur = nabla_norm(ctx0, cur, hparams.f_norm_eps);
                    cb(cur, "norm", -1);
                    cur = nabla_mul(ctx0, cur, cls_norm);
                }
            }
            if (cls_out != nullptr) {
                cur = nabla_mul_mat(ctx0, cls_out, cur);
                if (cls_out_b != nullptr) {
                    cur = nabla_add(ctx0, cur, cls_out_b);
                }
            }
            // These two architectures return probabilities; the others return the raw output of
            // the head.
            if (tarn_arch_named(model->arch, {"qwen3", "qwen3vl"})) {
                cur = nabla_soft_max(ctx0, cur);
            }
            break;
        }
        default: NABLA_ABORT("unknown pooling type");
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    nabla_graph_expand(gf, cur);
}

void llm_graph_context::build_logits_output() const {
    // Pooled embeddings replace the logits. Clearing the pointer also makes build_sampling return
    // early and keeps set_outputs from marking the logits, so this has to run before both. With
    // pooling type 0 the logits stay next to the embeddings.
    if (cparams.embeddings && pooling_type != 0) {
        res->t_logits = nullptr;
    }
    if (res->t_logits != nullptr) {
        nabla_graph_expand(gf, res->t_logits);
    }
}

void llm_graph_context::build_dense_out(struct nabla_tensor * dense_2, struct nabla_tensor * dense_2_b,
                                        struct nabla_tensor * dense_3) const {
    if (!cparams.embeddings || (dense_2 == nullptr && dense_2_b == nullptr && dense_3 == nullptr)) {
        return;
    }
    // This must run after build_pooling: it projects the pooled tensor when there is one and the
    // plain hidden states otherwise, then stores the result in t_embd_pooled. Run earlier, its
    // result would be overwritten by the pooling.
    struct nabla_tensor * cur = res->t_embd_pooled != nullptr ? res->t_embd_pooled : res->t_embd;
    NABLA_ASSERT(cur != nullptr && "missing t_embd_pooled/t_embd");
    if (dense_2 != nullptr) {
        cur = nabla_mul_mat(ctx0, dense_2, cur);
    }
    if (dense_2_b != nullptr) {
        cur = nabla_add(ctx0, cur, dense_2_b);
    }
    if (dense_3 != nullptr) {
        cur = nabla_mul_mat(ctx0, dense_3, cur);
    }
    cb(cur, "result_embd_pooled", -1);
    res->t_embd_pooled = cur;
    nabla_graph_expand(gf, cur);
}

// ---- backend sampling ----

void llm_graph_context::build_sampling() const {
    if (samplers.empty() || res->t_logits == nullptr) {
        return;
    }
    res->add_input(std::make_unique<llm_graph_input_sampling>(samplers));

    // output rows of each sequence, in micro-batch order
    std::map<tarn_seq_id, std::vector<uint32_t>> rows;
    // c numbers only the tokens that have an output, which is how the rows of t_logits are counted
    // here. Output flags 1,0,1,1 with first sequence ids 0,0,1,0 give rows[0] = {0, 2}, rows[1] =
    // {1} and c = 3.
    uint32_t c = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; i++) {
        if (ubatch.output != nullptr && ubatch.output[i] != 0) {
            rows[ubatch.seq_id[i][0]].push_back(c++);
        }
    }
    // The four lists are indexed by logits row, not by token. An entry stays null when the sampler
    // of that row's sequence yields no such tensor.
    res->t_sampled.assign(c, nullptr);
    res->t_sampled_probs.assign(c, nullptr);
    res->t_sampled_logits.assign(c, nullptr);
    res->t_candidates.assign(c, nullptr);

    NABLA_ASSERT(res->t_logits != nullptr && "missing t_logits tensor");
    // one extra row of zeros: a row view exists even without output rows
    struct nabla_tensor * padded = nabla_pad(ctx0, res->t_logits, 0, 1, 0, 0);

    // All samplers are cleared before the first backend_apply. The loop below applies one sampler
    // several times, so clearing there would drop the inputs of its earlier chains.
    for (const auto & entry : samplers) {
        tarn_sampler * smpl = entry.second;
        if (smpl != nullptr && smpl->iface != nullptr && smpl->iface->backend_clear_inputs != nullptr) {
            smpl->iface->backend_clear_inputs(smpl);
        }
    }

    for (const auto & [seq, smpl] : samplers) {
        // A sequence whose sampler cannot run in the graph gets no chain, and its entries in the
        // result lists stay null.
        if (smpl == nullptr || smpl->iface == nullptr || smpl->iface->backend_apply == nullptr) {
            continue;
        }
        const std::vector<uint32_t> & list = rows[seq];
        // The number of chains depends on the configured maximum and not on this batch. With a
        // maximum of 3 and list = {0, 2}, chains 0 and 1 read rows 0 and 2, and chain 2 is
        // inactive.
        for (uint32_t j = 0; j < cparams.n_outputs_max_per_seq; j++) {
            const bool active = j < list.size();
            // An inactive chain looks at row 0, which the padding guarantees even when t_logits
            // has no rows.
            const uint32_t r = active ? list[j] : 0;
            struct nabla_tensor * view = nabla_view_1d(ctx0, padded, padded->ne[0], (size_t) r * padded->nb[1]);
            nabla_format_name(view, "logits_seq_%d_%u", seq, j);
            tarn_sampler_graph_data data = {view, nullptr, nullptr, nullptr};
            smpl->iface->backend_apply(smpl, ctx0, gf, &data);
            for (struct nabla_tensor * t : {data.sampled, data.probs, data.logits, data.candidates}) {
                // A sampler may hand back its input view as a result. The view is not marked as an
                // output of its own, though it can still be entered in the lists below.
                if (t != nullptr && t != view) {
                    nabla_set_output(t);
                    res->t_outputs_extra.push_back(t);
                }
            }
            const std::pair<struct nabla_tensor *, std::vector<struct nabla_tensor *> *> slots[] = {
                {data.sampled, &res->t_sampled},
                {data.probs, &res->t_sampled_probs},
                {data.logits, &res->t_sampled_logits},
                {data.candidates, &res->t_candidates},
            };
            for (const auto & [t, list_out] : slots) {
                if (t == nullptr) {
                    continue;
                }
                // Only active chains fill the lists; an inactive one also has r = 0 and would
                // overwrite the entry of the real row 0.
                if (active) {
                    (*list_out)[r] = t;
                }
                // inactive chains stay in the graph (one shape for every set of active sequences)
                // but are not computed
                struct nabla_tensor * pair[2] = {res->t_logits, t};
                // Index 1 selects the sampler's tensor and index 0 selects t_logits, so both cases
                // pass the same pair and differ only in the choice.
                nabla_graph_expand_select(gf, pair, 2, active ? 1 : 0);
            }
        }
    }
}

// ---- captures ----

void llm_graph_context::build_layer_inp_capture() const {
    if (!cparams.embd_layer_inp_dev || layer_inp_dev == nullptr) {
        return;
    }
    auto inp = std::make_unique<llm_graph_input_batch_idxs>();
    inp->idxs = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, n_tokens);
    nabla_set_input(inp->idxs);
    const size_t esize = nabla_element_size(layer_inp_dev);
    int64_t col = 0;
    for (size_t il = 0; il < cparams.embd_layer_inp.size(); il++) {
        if (!cparams.embd_layer_inp[il]) {
            continue;
        }
        // The model builder must have stored a tensor for each layer whose capture is switched on.
        struct nabla_tensor * src = il < res->t_layer_inp.size() ? res->t_layer_inp[il] : nullptr;
        NABLA_ASSERT(src != nullptr && "layer input tensor is null");
        NABLA_ASSERT(src->ne[0] == n_embd);
        // Each row of layer_inp_dev holds the captured layers side by side, packed by col and not
        // by layer number. With n_embd = 4 and layers 1 and 3 captured, layer 1 takes values 0 to
        // 3 and layer 3 takes 4 to 7, so the row must be 8 long.
        struct nabla_tensor * dst = nabla_view_2d(ctx0, layer_inp_dev, n_embd, layer_inp_dev->ne[1],
                                                  layer_inp_dev->nb[1], (size_t) (col * n_embd) * esize);
        struct nabla_tensor * rows = nabla_view_2d(ctx0, src, n_embd, n_tokens, src->nb[1], 0);
        nabla_graph_expand(gf, nabla_set_rows(ctx0, dst, rows, inp->idxs));
        col++;
    }
    NABLA_ASSERT(col * n_embd == layer_inp_dev->ne[0]);
    // The input is handed over last because the loop still reads inp->idxs, and the move leaves
    // inp null. One index tensor serves all captured layers.
    res->add_input(std::move(inp));
}

void llm_graph_context::build_nextn_capture() const {
    if (h_nextn_dev == nullptr || res->t_h_nextn == nullptr) {
        return;
    }
    struct nabla_tensor * src = res->t_h_nextn;
    // One state per token of the micro-batch is needed, since idxs gives one target row for each
    // token.
    NABLA_ASSERT(src->ne[0] == h_nextn_dev->ne[0] && nabla_nrows(src) == n_tokens);
    auto inp = std::make_unique<llm_graph_input_batch_idxs>();
    inp->idxs = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I64, n_tokens);
    nabla_set_input(inp->idxs);
    struct nabla_tensor * rows = nabla_view_2d(ctx0, src, src->ne[0], n_tokens, src->nb[1], 0);
    nabla_graph_expand(gf, nabla_set_rows(ctx0, h_nextn_dev, rows, inp->idxs));
    res->add_input(std::move(inp));
}

struct nabla_tensor * llm_graph_context::build_inp_mtp_h(llm_graph_input_embd_h * inp, int64_t n_embd_state) const {
    // When the batch names rows of earlier states, they are gathered from h_nextn_src inside the
    // graph, and only the row indices are an input.
    if (ubatch.data != nullptr && !ubatch.data->embd_state_row.empty()) {
        NABLA_ASSERT(h_nextn_src != nullptr && h_nextn_src->ne[0] == n_embd_state);
        inp->h_rows = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
        nabla_set_input(inp->h_rows);
        nabla_set_name(inp->h_rows, "mtp_h_rows");
        return nabla_get_rows(ctx0, h_nextn_src, inp->h_rows);
    }
    // Otherwise the states themselves are the input. This tensor is returned but not recorded in
    // inp, so the caller has to keep it where it can be filled. The caller also registers inp with
    // the result.
    struct nabla_tensor * t = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, n_embd_state, n_tokens);
    nabla_set_input(t);
    nabla_set_name(t, "mtp_h_input");
    return t;
}

// ---- recurrent state ----

llm_graph_input_rs * llm_graph_context::build_rs_inp() const {
    const tarn_memory_recurrent_context * rctx = tarn_graph_recurrent_context(mctx);
    NABLA_ASSERT(rctx != nullptr && "the graph's memory has no recurrent part");
    auto inp = std::make_unique<llm_graph_input_rs>(rctx);
    tarn_graph_build_rs_tensors(ctx0, inp.get(), ubatch.n_seqs);
    // The result owns the input from here on. The returned pointer is valid until the result is
    // reset or destroyed.
    return static_cast<llm_graph_input_rs *>(res->add_input(std::move(inp)));
}

namespace {

// The gather of the micro-batch's states and the upkeep of the other visible cells.
struct nabla_tensor * rs_gather(struct nabla_context * ctx0, struct nabla_cgraph * gf, llm_graph_input_rs * inp,
                                struct nabla_tensor * s, int32_t state_size, int32_t n_seqs,
                                const llm_graph_context::get_state_rows_fn & get_state_rows) {
    const tarn_memory_recurrent_context * rctx = inp->mctx;
    const int64_t n_rs = rctx->get_n_rs();
    const int64_t head = inp->head;
    const int32_t rs_z = inp->rs_z;

    // One row per memory cell, so cell numbers can be used directly as row indices.
    struct nabla_tensor * states = nabla_reshape_2d(ctx0, s, state_size, nabla_nelements(s) / state_size);

    // A new sequence starts from zeros: the cell nobody continues is cleared before the gather.
    if (rs_z >= 0) {
        struct nabla_tensor * z = nabla_view_1d(ctx0, states, state_size, (size_t) rs_z * states->nb[1]);
        nabla_graph_expand(gf, nabla_fill_inplace(ctx0, z, 0.0f));
    }

    struct nabla_tensor * X = get_state_rows ? inp->s_copy_extra : inp->s_copy;
    struct nabla_tensor * all = nabla_get_rows(ctx0, states, X);

    // The states of the batch are added to the graph before the copy below, which overwrites
    // cells. A custom get_state_rows reads the cells directly and could otherwise see rows already
    // replaced.
    struct nabla_tensor * out = get_state_rows ? get_state_rows(ctx0, states, inp->s_copy_main)
                                               : nabla_view_2d(ctx0, all, state_size, n_seqs, all->nb[1], 0);
    nabla_graph_expand(gf, out);

    const int64_t n_rest = n_rs - n_seqs;
    if (n_rest > 0) {
        // first skips the batch's own entries when X contains them. With n_rs = 5 and n_seqs = 2,
        // an X of 5 entries gives 2, and an X holding just the 3 others gives 0.
        const int64_t first = n_seqs - (n_rs - X->ne[0]);
        struct nabla_tensor * src =
            nabla_view_2d(ctx0, all, state_size, n_rest, all->nb[1], (size_t) first * all->nb[1]);
        struct nabla_tensor * dst =
            nabla_view_2d(ctx0, states, state_size, n_rest, states->nb[1], (size_t) (head + n_seqs) * states->nb[1]);
        // These cells are only carried along. The n_seqs rows starting at head are not written
        // here; a later store, such as build_rwkv_token_shift_store, fills them.
        nabla_graph_expand(gf, nabla_cpy(ctx0, src, dst));
    }
    return out;
}

}   // namespace

struct nabla_tensor * llm_graph_context::build_rs(llm_graph_input_rs * inp, struct nabla_tensor * s, int32_t state_size,
                                                  int32_t n_seqs, const get_state_rows_fn & get_state_rows) const {
    return rs_gather(ctx0, gf, inp, s, state_size, n_seqs, get_state_rows);
}

void llm_graph_context::build_rs_impl(llm_graph_input_rs * inp, struct nabla_tensor * dst, struct nabla_tensor * x,
                                      int64_t k, size_t byte_offset) const {
    const int64_t c = x->ne[0];
    const int64_t channels = x->ne[1];
    const int64_t n_seqs = x->ne[2];
    const size_t base = (size_t) inp->head * dst->nb[1] + byte_offset;
    const int64_t g = cparams.n_rs_seq;
    // Without snapshots only the newest state is kept: the last k columns of x, written to the
    // rows of the batch's sequences.
    if (g == 0) {
        struct nabla_tensor * last =
            nabla_view_3d(ctx0, x, k, channels, n_seqs, x->nb[1], x->nb[2], (size_t) (c - k) * x->nb[0]);
        struct nabla_tensor * d = nabla_view_2d(ctx0, dst, k * channels, n_seqs, dst->nb[1], base);
        nabla_graph_expand(gf, nabla_cpy(ctx0, last, d));
        return;
    }
    // With snapshots, up to g + 1 windows of k columns are stored, each one column after the
    // previous. For g = 3, k = 3 and c = 5, m is 2, the windows start at columns 1 and 2, and idx
    // is {1, 0}. The newest window always lands in slot 0, and slots 2 and 3 are not written.
    const int64_t m = std::min<int64_t>(g + 1, c - k);
    // Builds g, g - 1, ..., 0 in floats and casts it to integers for use as row indices. Taking
    // the last m entries keeps the order right when fewer windows than slots exist.
    struct nabla_tensor * rev =
        nabla_scale_bias(ctx0, nabla_arange(ctx0, 0.0f, (float) (g + 1), 1.0f), -1.0f, (float) g);
    rev = nabla_cast(ctx0, rev, NABLA_TYPE_I32);
    cb(rev, "s_slot_rev", -1);
    struct nabla_tensor * idx = nabla_view_1d(ctx0, rev, m, (size_t) (g + 1 - m) * rev->nb[0]);
    struct nabla_tensor * windows = nabla_view_4d(ctx0, x, k, m, channels, n_seqs, x->nb[0], x->nb[1], x->nb[2],
                                                  (size_t) (c - k - m + 1) * x->nb[0]);
    const size_t size = inp->mctx->get_size();
    // Slot s of a sequence lies s * size rows further down in dst, so each snapshot has its own
    // full set of cells. The strides are reordered so that the slot becomes the row axis
    // nabla_set_rows writes to.
    struct nabla_tensor * slots = nabla_view_4d(ctx0, dst, k, g + 1, channels, n_seqs, size * dst->nb[1],
                                                nabla_row_size(dst->type, k), dst->nb[1], base);
    nabla_graph_expand(gf, nabla_set_rows(ctx0, slots, windows, idx));
}

struct nabla_tensor * llm_graph_context::build_rwkv_token_shift_load(llm_graph_input_rs * inp, const tarn_ubatch & ub,
                                                                     int il) const {
    const int64_t n_seqs = ub.n_seqs;
    struct nabla_tensor * r = inp->mctx->get_r_l(il);
    NABLA_ASSERT(r != nullptr);
    // The null callback selects the plain gather. The reshape needs n_embd_r to equal n_embd *
    // token_shift_count.
    struct nabla_tensor * t = rs_gather(ctx0, gf, inp, r, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs, nullptr);
    return nabla_reshape_3d(ctx0, t, n_embd, hparams.token_shift_count, n_seqs);
}

struct nabla_tensor * llm_graph_context::build_rwkv_token_shift_store(struct nabla_tensor * token_shift,
                                                                      const tarn_ubatch & ub, int il) const {
    const tarn_memory_recurrent_context * rctx = tarn_graph_recurrent_context(mctx);
    NABLA_ASSERT(rctx != nullptr);
    const int64_t n_seqs = ub.n_seqs;
    const int64_t n_embd_r = hparams.n_embd_r();
    struct nabla_tensor * r = rctx->get_r_l(il);
    NABLA_ASSERT(r != nullptr);
    struct nabla_tensor * src = nabla_view_1d(ctx0, token_shift, n_embd * n_seqs * hparams.token_shift_count, 0);
    struct nabla_tensor * dst =
        nabla_view_1d(ctx0, r, n_embd_r * n_seqs, (size_t) rctx->get_head() * n_embd_r * nabla_element_size(r));
    // The copy is returned without being added to the graph, so the caller must expand it or the
    // new state is never written.
    return nabla_cpy(ctx0, src, dst);
}
