// The Inkling2 DSpark head: a recurrent Markov step whose state is d wide and whose contribution
// goes through the target's output projection, and the in-graph sampler that draws a token by
// inverse-CDF sampling from a distribution quantised to 24 bits (so a block of draft tokens and
// their probabilities comes out of one graph computation). The one-step head graph runs the step
// for rows the speculative decoder supplies.
#include "draft.h"
#include "models/inkling/inkling.h"

#include "context/tarn-context.h"
#include "memory/tarn-kv-cache-iswa.h"

#include <cmath>
#include <memory>

namespace {

constexpr float TWO_23 = 8388608.0f;
constexpr float TWO_24 = 16777216.0f;

// The product with F32 accumulation (the mul_mat node under any adapter or scale).
struct nabla_tensor * mm_f32(llm_graph_context & g, struct nabla_tensor * w, struct nabla_tensor * x,
                             struct nabla_tensor * s) {
    struct nabla_tensor * t = g.build_lora_mm(w, x, s);
    for (struct nabla_tensor * n = t; n != nullptr; n = n->src[0]) {
        if (n->op == NABLA_OP_MUL_MAT) {
            nabla_set_op_prec(n, 10);
            break;
        }
    }
    return t;
}

// The element of x {n} at the I32 index idx {1}, as {1}.
struct nabla_tensor * element_at(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * idx) {
    return nabla_reshape_1d(ctx, nabla_get_rows(ctx, nabla_reshape_2d(ctx, x, 1, x->ne[0]), idx), 1);
}

// n - i for i = 0 .. n-1: added to a 0/1 mask scaled by n, the largest value is the first set entry.
struct nabla_tensor * countdown(struct nabla_context * ctx, int64_t n) {
    return nabla_scale_bias(ctx, nabla_arange(ctx, 0.0f, (float) n, 1.0f), -1.0f, (float) n);
}

// The block sampler's input, from the micro-batch's per-token float data read from its start:
// [x0: n_embd][T][u_1 .. u_n]. x0 joins every step's hidden row; with T > 0 at creation the random
// input holds T and the uniform numbers, otherwise the steps choose greedily.
class inkling2_block_input : public llm_graph_input_i {
public:
    explicit inkling2_block_input(int64_t n_embd) : n_embd(n_embd) {}

    void set_input(const tarn_ubatch * ubatch) override {
        const float * extra = ubatch->embd_state;
        if (extra == nullptr) {
            return;
        }
        nabla_backend_tensor_set(x0, extra, 0, nabla_nbytes(x0));
        if (random != nullptr) {
            nabla_backend_tensor_set(random, extra + n_embd, 0, nabla_nbytes(random));
        }
    }

    // a greedy graph cannot serve a sampling micro-batch, nor the other way round
    bool can_reuse(const llm_graph_params & params) override {
        const float * extra = params.ubatch.embd_state;
        return extra != nullptr && (extra[n_embd] > 0.0f) == (random != nullptr);
    }

    struct nabla_tensor * x0 = nullptr;       // F32 {n_embd}
    struct nabla_tensor * random = nullptr;   // F32 {n_outputs + 1}: T, then u_1 .. u_n
    int64_t n_embd = 0;
};

}   // namespace

int64_t tarn_inkling2_cdf_factor(int64_t n) {
    int64_t a = 1;
    while (a < 256 && 2 * a * n <= (int64_t) TWO_24) {
        a *= 2;
    }
    return a;
}

tarn_inkling2_draw tarn_inkling2_sample(struct nabla_context * ctx, struct nabla_tensor * l, struct nabla_tensor * T,
                                        struct nabla_tensor * u) {
    const int64_t n = l->ne[0];
    tarn_graph_require(n > 1 && n <= (1 << 23), "n > 1 && n <= (1 << 23)");
    // all logits finite, else a uniform distribution (the rows are selected, never multiplied,
    // so an infinite or NaN logit cannot leak into it)
    struct nabla_tensor * fin = nabla_step(ctx, nabla_scale_bias(ctx, nabla_abs(ctx, l), -1.0f, 3.4028235e38f));
    struct nabla_tensor * ok = nabla_step(ctx, nabla_scale_bias(ctx, nabla_sum(ctx, fin), 1.0f, 0.5f - (float) n));
    struct nabla_tensor * pick = nabla_argmax(
        ctx, nabla_reshape_2d(ctx, nabla_concat(ctx, nabla_scale_bias(ctx, ok, -1.0f, 1.0f), ok, 0), 2, 1));
    struct nabla_tensor * zero = nabla_fill(ctx, nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, n, 1), 0.0f);
    struct nabla_tensor * both = nabla_concat(ctx, zero, nabla_reshape_2d(ctx, l, n, 1), 1);
    struct nabla_tensor * r = nabla_reshape_1d(ctx, nabla_get_rows(ctx, both, pick), n);

    struct nabla_tensor * m = element_at(ctx, r, nabla_argmax(ctx, nabla_reshape_2d(ctx, r, n, 1)));
    struct nabla_tensor * P = nabla_soft_max(ctx, nabla_div(ctx, nabla_sub(ctx, r, m), T));

    // the CDF in fixed point: whole 2^-23 units, then two further base-a digits of each remainder
    const float a = (float) tarn_inkling2_cdf_factor(n);
    struct nabla_tensor * X = nabla_scale(ctx, P, TWO_23);
    struct nabla_tensor * F0 = nabla_floor(ctx, X);
    struct nabla_tensor * Y = nabla_scale(ctx, nabla_sub(ctx, X, F0), a);
    struct nabla_tensor * F1 = nabla_floor(ctx, Y);
    struct nabla_tensor * R2 = nabla_round(ctx, nabla_scale(ctx, nabla_sub(ctx, Y, F1), a));
    struct nabla_tensor * C = nabla_add(
        ctx, nabla_cumsum(ctx, F0),
        nabla_scale(ctx, nabla_add(ctx, nabla_cumsum(ctx, F1), nabla_scale(ctx, nabla_cumsum(ctx, R2), 1.0f / a)),
                    1.0f / a));
    struct nabla_tensor * last = nabla_view_1d(ctx, C, 1, (size_t) (n - 1) * C->nb[0]);
    struct nabla_tensor * Q =
        nabla_clamp(ctx, nabla_round(ctx, nabla_scale(ctx, nabla_div(ctx, C, last), TWO_24)), 0.0f, TWO_24);
    // the last entry is exactly 2^24, so the probabilities sum to one
    struct nabla_tensor * top = nabla_fill(ctx, nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1), TWO_24);
    Q = nabla_concat(ctx, nabla_cont(ctx, nabla_view_1d(ctx, Q, n - 1, 0)), top, 0);
    struct nabla_tensor * prev = nabla_concat(ctx, nabla_fill(ctx, nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1), 0.0f),
                                              nabla_cont(ctx, nabla_view_1d(ctx, Q, n - 1, 0)), 0);
    struct nabla_tensor * q = nabla_scale(ctx, nabla_sub(ctx, Q, prev), 1.0f / TWO_24);

    // the first i with u < Q_i (Q_{n-1} = 2^24 > u always qualifies)
    struct nabla_tensor * above = nabla_step(ctx, nabla_sub(ctx, Q, u));
    struct nabla_tensor * key = nabla_add(ctx, nabla_scale(ctx, above, (float) n), countdown(ctx, n));
    struct nabla_tensor * token = nabla_argmax(ctx, nabla_reshape_2d(ctx, key, n, 1));
    return {token, q};
}

struct nabla_tensor * tarn_inkling2_greedy(struct nabla_context * ctx, struct nabla_tensor * z) {
    const int64_t n = z->ne[0];
    struct nabla_tensor * m = element_at(ctx, z, nabla_argmax(ctx, nabla_reshape_2d(ctx, z, n, 1)));
    // (n - i) - n [z_i < m]: the lowest index among the maxima wins
    struct nabla_tensor * below = nabla_step(ctx, nabla_scale(ctx, nabla_sub(ctx, z, m), -1.0f));
    struct nabla_tensor * key = nabla_sub(ctx, countdown(ctx, n), nabla_scale(ctx, below, (float) n));
    return nabla_argmax(ctx, nabla_reshape_2d(ctx, key, n, 1));
}

struct nabla_tensor * tarn_inkling2_step_logits(llm_graph_context & g, struct nabla_tensor ** state,
                                                struct nabla_tensor * prev, struct nabla_tensor * o,
                                                struct nabla_tensor * h) {
    const auto & d = *static_cast<const tarn_model_dflash *>(g.model);
    struct nabla_context * ctx0 = g.ctx0;
    struct nabla_tensor * e = nabla_get_rows(ctx0, d.markov_w1, prev);
    nabla_set_name(e, "dspark_prev_embd");
    struct nabla_tensor * f = tarn_dspark_joint_step(g, state, e, o);
    struct nabla_tensor * y = nabla_add(ctx0, g.build_lora_mm(d.dspark_hidden_out, f), d.dspark_hidden_out_b);
    const auto wo = tarn_dflash_target_output(g);
    struct nabla_tensor * z = nabla_add(ctx0, mm_f32(g, wo.first, h, wo.second), mm_f32(g, wo.first, y, wo.second));
    const int64_t vu = g.hparams.n_vocab_unpadded;
    tarn_graph_require(vu > 0 && vu <= z->ne[0], "n_vocab_unpadded <= logits->ne[0]");
    z = nabla_cont(ctx0, nabla_view_2d(ctx0, z, vu, z->ne[1], z->nb[1], 0));
    const float c = g.hparams.f_final_logit_softcapping;
    return nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, z, 1.0f / c)), c);
}

tarn_model_dflash::graph_inkling2_head::graph_inkling2_head(const llm_graph_params & params) :
    llm_graph_context(params) {
    const tarn_model_dflash & d = *static_cast<const tarn_model_dflash *>(model);
    const int64_t w = d.inkling2_dspark_width;
    auto inp = std::make_unique<llm_graph_input_embd_h>(n_embd, 3 * n_embd);
    inp->tokens = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, n_tokens);
    nabla_set_input(inp->tokens);
    nabla_set_name(inp->tokens, "inp_tokens");
    struct nabla_tensor * rows = build_inp_mtp_h(inp.get(), 3 * n_embd);
    if (inp->h_rows == nullptr) {
        inp->h = rows;
    }
    // a row is [state (w values, padded to n_embd) ; hidden ; x]
    const size_t es = nabla_element_size(rows);
    struct nabla_tensor * state = nabla_cont(ctx0, nabla_view_2d(ctx0, rows, w, n_tokens, rows->nb[1], 0));
    struct nabla_tensor * h =
        nabla_cont(ctx0, nabla_view_2d(ctx0, rows, n_embd, n_tokens, rows->nb[1], (size_t) n_embd * es));
    struct nabla_tensor * o =
        nabla_cont(ctx0, nabla_view_2d(ctx0, rows, 2 * n_embd, n_tokens, rows->nb[1], (size_t) n_embd * es));
    struct nabla_tensor * logits = tarn_inkling2_step_logits(*this, &state, inp->tokens, o, h);
    cb(logits, "result_output", -1);
    res->t_logits = logits;
    nabla_graph_expand(gf, logits);
    struct nabla_tensor * next = nabla_pad(ctx0, state, (int) (n_embd - w), 0, 0, 0);
    cb(next, "dspark_state", -1);
    res->t_h_nextn = next;
    nabla_graph_expand(gf, next);
    res->add_input(std::move(inp));
}

// ---- the token pass of an Inkling2 head ----

struct nabla_tensor * tarn_model_dflash::graph_base::dspark_fuse_features(struct nabla_tensor * x, int64_t row,
                                                                          struct nabla_tensor * w) {
    const tarn_model_dflash & d = dm();
    const int64_t nt = d.dspark_fuse->ne[0];
    struct nabla_tensor * s = nabla_view_1d(ctx0, d.dspark_fuse, nt, (size_t) row * d.dspark_fuse->nb[1]);
    s = nabla_soft_max(ctx0, nabla_cont(ctx0, s));
    // target layer j holds values j n_embd .. (j + 1) n_embd - 1 of a row
    struct nabla_tensor * t = nabla_reshape_3d(ctx0, x, n_embd, nt, x->ne[1]);
    t = nabla_cont(ctx0, nabla_permute(ctx0, t, 1, 0, 2, 3));   // {nt, n_embd, T}
    t = nabla_sum_rows(ctx0, nabla_mul(ctx0, t, s));
    t = nabla_reshape_2d(ctx0, t, n_embd, x->ne[1]);
    return build_norm(t, w, nullptr, LLM_NORM_RMS, -1);
}

struct nabla_tensor * tarn_model_dflash::graph_base::build_inkling2_block_embd(struct nabla_tensor * ids) {
    const tarn_model_dflash & d = dm();
    tarn_graph_require(cparams.ctx_other != nullptr, "g.cparams.ctx_other != nullptr");
    const tarn_model & t = *cparams.ctx_other->model;
    const auto * ink = dynamic_cast<const tarn_model_inkling2 *>(&t);
    if (ink == nullptr || !tarn_arch_named(t.arch, {"inkling2", "inkling2_loop"}) ||
        t.hparams.n_embd != hparams.n_embd || ink->tok_embd_norm == nullptr || t.tok_embd == nullptr ||
        t.output == nullptr || t.output->ne[1] != (int64_t) hparams.n_vocab) {
        throw std::runtime_error("Inkling2 DSpark requires a matching Inkling2 target");
    }
    const int64_t nb = n_blocks();
    tarn_graph_require(nb > 0 && n_tokens % nb == 0, "n_blocks > 0 && n_tokens % n_blocks == 0");
    const int64_t L = n_tokens / nb;
    struct nabla_tensor * anchors = nabla_view_2d(ctx0, ids, 1, nb, ids->nb[0] * L, 0);
    anchors = nabla_reshape_1d(ctx0, nabla_cont(ctx0, anchors), nb);
    struct nabla_tensor * a = nabla_rms_norm(ctx0, nabla_get_rows(ctx0, t.tok_embd, anchors), t.hparams.f_norm_rms_eps);
    a = nabla_reshape_3d(ctx0, nabla_mul(ctx0, a, ink->tok_embd_norm), n_embd, 1, nb);
    if (L > 1) {
        struct nabla_tensor * m = nabla_reshape_3d(ctx0, d.mask_embd, n_embd, 1, 1);
        a = nabla_concat(ctx0, a, nabla_repeat_4d(ctx0, m, n_embd, L - 1, nb, 1), 1);
    }
    if (inp_attn_iswa != nullptr) {
        inp_attn_iswa->self_attn_mask_swa.seq_first_pos = true;
    }
    return nabla_reshape_2d(ctx0, nabla_cont(ctx0, a), n_embd, n_tokens);
}

void tarn_model_dflash::graph_base::build_inkling2_block_sampler(struct nabla_tensor * ids, struct nabla_tensor * H) {
    tarn_graph_require(ubatch.n_seqs_unq == 1 && n_tokens == (int64_t) hparams.block_size && n_outputs < n_tokens,
                       "ubatch.n_seqs_unq == 1 && n_tokens == hparams.dflash_block_size && n_outputs < n_tokens");
    const tarn_model_dflash & d = dm();
    auto inp = std::make_unique<inkling2_block_input>(n_embd);
    inp->x0 = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_embd);
    nabla_set_input(inp->x0);
    nabla_set_name(inp->x0, "dspark_x0");
    if (ubatch.embd_state[n_embd] > 0.0f) {
        inp->random = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, n_outputs + 1);
        nabla_set_input(inp->random);
        nabla_set_name(inp->random, "dspark_random");
    }
    // the steps run where the output projection lives
    nabla_backend_t pin = nullptr;
    const nabla_backend_dev_t out_dev = model->pimpl->dev_output.dev;
    for (int i = 0; sched != nullptr && out_dev != nullptr && i < nabla_backend_sched_get_n_backends(sched); i++) {
        nabla_backend_t be = nabla_backend_sched_get_backend(sched, i);
        if (nabla_backend_get_device(be) == out_dev) {
            pin = be;
            break;
        }
    }
    struct nabla_tensor * prev = nabla_view_1d(ctx0, ids, 1, 0);
    struct nabla_tensor * state =
        nabla_fill(ctx0, nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, d.inkling2_dspark_width, 1), 0.0f);
    struct nabla_tensor * x0 = nabla_reshape_2d(ctx0, inp->x0, n_embd, 1);
    for (int64_t a = 0; a < n_outputs; a++) {
        const int n0 = nabla_graph_n_nodes(gf);
        struct nabla_tensor * h = nabla_view_2d(ctx0, H, n_embd, 1, H->nb[1], (size_t) (a + 1) * H->nb[1]);
        h = nabla_cont(ctx0, h);
        struct nabla_tensor * z = tarn_inkling2_step_logits(*this, &state, prev, nabla_concat(ctx0, h, x0, 0), h);
        nabla_graph_expand(gf, z);
        z = nabla_reshape_1d(ctx0, z, z->ne[0]);
        struct nabla_tensor * token = nullptr;
        if (inp->random != nullptr) {
            const tarn_inkling2_draw dr =
                tarn_inkling2_sample(ctx0, z, nabla_view_1d(ctx0, inp->random, 1, 0),
                                     nabla_view_1d(ctx0, inp->random, 1, (size_t) (a + 1) * 4));
            cb(dr.q, "dspark_q", (int) a);
            res->t_sampled_probs.push_back(dr.q);
            res->t_outputs_extra.push_back(dr.q);
            nabla_graph_expand(gf, dr.q);
            token = dr.token;
        } else {
            token = tarn_inkling2_greedy(ctx0, z);
        }
        cb(token, "dspark_token", (int) a);
        res->t_sampled.push_back(token);
        res->t_outputs_extra.push_back(token);
        nabla_graph_expand(gf, token);
        if (pin != nullptr) {
            for (int i = n0; i < nabla_graph_n_nodes(gf); i++) {
                struct nabla_tensor * node = nabla_graph_node(gf, i);
                if (node->view_src == nullptr && nabla_backend_supports_op(pin, node)) {
                    nabla_backend_sched_set_tensor_backend(sched, node, pin);
                }
            }
        }
        prev = token;
    }
    res->add_input(std::move(inp));
}
