// The DSpark Markov head of block drafts: the draft's block logits are chained position by
// position with a transition term of the token chosen at the previous position, so the positions
// of a block stop being predicted independently; an optional head gives a confidence per position.
#include "draft.h"

#include <string>
#include <vector>

namespace {

// Position i of every block of a {w, T} tensor of blocks of length L, as {w, n_blocks}.
struct nabla_tensor * block_rows(const llm_graph_context & g, struct nabla_tensor * x, int64_t L, int64_t nb,
                                 int64_t i) {
    // The stride of L rows steps from one block to the next and the offset picks the position:
    // with L = 4, nb = 2 and i = 1 this takes rows 1 and 5.
    return nabla_cont(g.ctx0, nabla_view_2d(g.ctx0, x, x->ne[0], nb, x->nb[1] * L, (size_t) i * x->nb[1]));
}

// Chunks {w, n_blocks} per position (position-major) back in token order {w, n_blocks * L}.
struct nabla_tensor * to_token_order(const llm_graph_context & g, struct nabla_tensor * chunks, int64_t L, int64_t nb) {
    const int64_t w = chunks->ne[0];
    // The incoming rows hold position 0 of the blocks, then position 1, and so on. With nb = 2 and
    // L = 3, row 3 is position 1 of block 1, and the permute to {w, L, nb} moves it to row 4.
    struct nabla_tensor * t = nabla_reshape_3d(g.ctx0, chunks, w, nb, L);
    t = nabla_cont(g.ctx0, nabla_permute(g.ctx0, t, 0, 2, 1, 3));
    return nabla_reshape_2d(g.ctx0, t, w, nb * L);
}

}   // namespace

// A gated recurrent step: one projection of [state; e; x] is cut into gate, candidate and output,
// each as wide as e. It replaces *state, so a caller must pass the same variable to successive
// steps. The returned output comes from the projection of the old state, not from the updated one.
// The state must be as wide as e, because it is mixed with the candidate element by element.
struct nabla_tensor * tarn_dspark_joint_step(llm_graph_context & g, struct nabla_tensor ** state,
                                             struct nabla_tensor * e, struct nabla_tensor * x) {
    const auto & d = *static_cast<const tarn_model_dflash *>(g.model);
    struct nabla_context * ctx0 = g.ctx0;
    const int64_t r = e->ne[0];
    struct nabla_tensor * in = nabla_concat(ctx0, nabla_concat(ctx0, *state, e, 0), x, 0);
    struct nabla_tensor * z = nabla_add(ctx0, nabla_mul_mat(ctx0, d.joint_proj, in), d.joint_proj_b);
    auto part = [&](int64_t k) { return nabla_view_2d(ctx0, z, r, z->ne[1], z->nb[1], (size_t) (k * r) * z->nb[0]); };
    // A gate near 1 keeps the old state and one near 0 takes the candidate: state 0.8, candidate
    // 0.2 and gate 0.25 give 0.2 + 0.25 * 0.6 = 0.35.
    struct nabla_tensor * gate = nabla_sigmoid(ctx0, part(0));
    struct nabla_tensor * c = nabla_tanh(ctx0, part(1));
    *state = nabla_add(ctx0, c, nabla_mul(ctx0, gate, nabla_sub(ctx0, *state, c)));
    return nabla_tanh(ctx0, part(2));
}

// The chain runs inside the graph, for the blocks in parallel: the argmax at position i is the
// previous token at position i + 1. res->t_logits must already hold one row per token, with the
// rows of a block adjacent, and is replaced at the end. With conf_proj, res->t_embd is read too.
void tarn_build_dspark_markov_head(llm_graph_context & g, struct nabla_tensor * ids, struct nabla_tensor * hidden) {
    const auto & d = *static_cast<const tarn_model_dflash *>(g.model);
    struct nabla_context * ctx0 = g.ctx0;
    llm_graph_result * res = g.res;
    // 1.
    tarn_graph_require(d.markov_w1 != nullptr && d.markov_w2 != nullptr,
                       "w1 && w2 && \"DSpark markov weights not loaded\"");
    const bool is_rnn = d.joint_proj != nullptr;
    tarn_graph_require(!is_rnn || hidden != nullptr, "!is_rnn || hidden != nullptr");
    // 2.
    auto it = d.nabf_kv.find("dflash.block_size");
    tarn_graph_require(it != d.nabf_kv.end(),
                       "it != model.nabf_kv.end() && \"DSpark draft requires 'dflash.block_size' in NABF metadata\"");
    const int block_size = std::stoi(it->second);
    tarn_graph_require(block_size > 0, "block_size > 0");
    auto anchor_it = d.nabf_kv.find("dflash.sample_from_anchor");
    // A missing key counts as true, and a value other than exactly "true" counts as false.
    const bool from_anchor = anchor_it == d.nabf_kv.end() || anchor_it->second == "true";
    // 3.
    const int64_t nb = g.ubatch.n_seqs_unq;
    const int64_t n_tok = g.n_tokens;
    tarn_graph_require(nb > 0 && n_tok % nb == 0,
                       "n_blocks > 0 && n_tok % n_blocks == 0 && \"DSpark markov head requires equal-size blocks\"");
    const int64_t L = n_tok / nb;
    // 4.
    if (L > block_size) {
        // For a block longer than the metadata allows, res->t_logits stays as it was and no
        // confidence is produced.
        return;
    }
    struct nabla_tensor * logits = res->t_logits;
    const int64_t V = logits->ne[0];
    // 5. the anchors
    struct nabla_tensor * prev =
        nabla_reshape_1d(ctx0, block_rows(g, nabla_reshape_2d(ctx0, ids, 1, n_tok), L, nb, 0), nb);

    struct nabla_tensor * chunks = nullptr;
    struct nabla_tensor * confs = nullptr;
    auto append = [&](struct nabla_tensor *& list, struct nabla_tensor * x) {
        list = list == nullptr ? x : nabla_concat(ctx0, list, x, 1);
    };
    int64_t i0 = 0;
    // 6.
    if (!from_anchor) {
        // Position 0 keeps its plain logits here. prev still holds the anchors when the loop
        // starts at position 1, so the first transition term comes from the anchor in both modes.
        struct nabla_tensor * m0 = block_rows(g, logits, L, nb, 0);
        append(chunks, m0);
        if (d.conf_proj != nullptr) {
            append(confs, nabla_sigmoid(ctx0, nabla_cont(ctx0, nabla_view_2d(ctx0, m0, 1, nb, m0->nb[1], 0))));
        }
        i0 = 1;
    }
    struct nabla_tensor * state = nullptr;
    if (is_rnn) {
        state = nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, d.markov_w1->ne[0], nb), 0.0f);
    }
    // 7.
    for (int64_t i = i0; i < L; i++) {
        struct nabla_tensor * e = nabla_get_rows(ctx0, d.markov_w1, prev);
        struct nabla_tensor * f = is_rnn ? tarn_dspark_joint_step(g, &state, e, block_rows(g, hidden, L, nb, i)) : e;
        struct nabla_tensor * t = g.build_lora_mm(d.markov_w2, f, d.markov_w2_s);
        if (d.d2t != nullptr) {
            const int64_t n_out = t->ne[0];
            tarn_graph_require(d.d2t->ne[0] == n_out, "model.d2t->ne[0] == n_draft_vocab");
            // Filling with zero leaves tokens outside the draft vocabulary at their block logit,
            // while token d2t[k] receives term k. Rows one value wide let set_rows scatter single
            // values.
            struct nabla_tensor * full = nabla_fill(ctx0, nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, 1, V, nb), 0.0f);
            full = nabla_set_rows(ctx0, full, nabla_reshape_3d(ctx0, t, 1, n_out, nb),
                                  nabla_reshape_3d(ctx0, d.d2t, n_out, 1, 1));
            t = nabla_reshape_2d(ctx0, full, V, nb);
        }
        struct nabla_tensor * m = nabla_add(ctx0, block_rows(g, logits, L, nb, i), t);
        append(chunks, m);
        if (d.conf_proj != nullptr) {
            struct nabla_tensor * x = nabla_concat(ctx0, block_rows(g, res->t_embd, L, nb, i), f, 0);
            struct nabla_tensor * c = nabla_mul_mat(ctx0, d.conf_proj, x);
            if (d.conf_proj_b != nullptr) {
                c = nabla_add(ctx0, c, d.conf_proj_b);
            }
            append(confs, nabla_sigmoid(ctx0, c));
        }
        // The last position has no successor, so its argmax would go unread.
        if (i + 1 < L) {
            prev = nabla_argmax(ctx0, m);
        }
    }
    // 8.
    struct nabla_tensor * out = to_token_order(g, chunks, L, nb);
    g.cb(out, "result_output", -1);
    res->t_logits = out;
    nabla_graph_expand(g.gf, out);
    // 9.
    if (confs != nullptr) {
        struct nabla_tensor * c = to_token_order(g, confs, L, nb);
        // The single confidence per token is repeated to the width of t_embd, so each element of a
        // token's row in t_h_nextn holds the same value.
        c = nabla_repeat_4d(ctx0, c, res->t_embd->ne[0], n_tok, 1, 1);
        g.cb(c, "dspark_confidence", -1);
        res->t_h_nextn = c;
        nabla_graph_expand(g.gf, c);
    }
}

tarn_model_dflash::graph_dspark::graph_dspark(const llm_graph_params & params) : graph_base(params) {
    tarn_graph_require(!ubatch.is_mixed(), "!(ubatch).is_mixed() && \"mixed token/embd ubatch is not supported here\"");
    if (is_feature_pass()) {
        build_inp_target_embd();
        return;
    }
    struct nabla_tensor * ids = build_inp_embd();
    if (dm().dspark_fuse != nullptr) {
        // an Inkling2 head: its Markov steps run in the sampling loop, or later in the head graph
        struct nabla_tensor * h = build_denoise_layers(ids);
        if (ubatch.embd_state != nullptr) {
            build_inkling2_block_sampler(ids, h);
        } else {
            res->t_h_nextn = h;
            nabla_graph_expand(gf, h);
        }
        return;
    }
    // The order matters: the Markov head reads res->t_logits, so the plain output has to exist
    // first.
    build_output(build_denoise_layers(ids));
    tarn_build_dspark_markov_head(*this, ids, nullptr);
    // This comes last because the head strides over the rows of all n_tokens; dropping rows
    // earlier would break its block arithmetic.
    keep_output_rows();
}
