// The two additions of DFlash2 drafts: a dynamic convolution inside each block of the micro-batch
// (per-token kernels predicted from the token plus learned base kernels), and the selector lattice
// that hands the speculative decoder the top-k candidates of every block position with the
// transition scores between the candidates of consecutive positions.
#include "draft.h"

#include <algorithm>

struct nabla_tensor * tarn_model_dflash::graph_base::build_dynamic_conv(struct nabla_tensor * x,
                                                                        struct nabla_tensor * dyn,
                                                                        struct nabla_tensor * base, int side) {
    const int64_t nb = n_blocks();
    tarn_graph_require(nb > 0 && n_tokens % nb == 0, "n_blocks > 0 && n_tokens % n_blocks == 0");
    tarn_graph_require(dyn != nullptr && base != nullptr && side >= 0 && side < 2,
                       "dynamic && base && side >= 0 && side < 2");
    const int64_t D = x->ne[0];
    const int64_t K = hparams.conv_kernel_size;
    const int64_t G = hparams.conv_group_size;
    const int64_t f = D / G;
    const int64_t L = n_tokens / nb;
    if (!nabla_is_contiguous(x)) {
        x = nabla_cont(ctx0, x);
    }
    x = nabla_reshape_2d(ctx0, x, D, n_tokens);
    if (!nabla_is_contiguous(dyn)) {
        dyn = nabla_cont(ctx0, dyn);
    }
    // the side's dynamic kernels {f, K, T}, then each group's kernel spread over its G channels
    const size_t es = nabla_element_size(dyn);
    struct nabla_tensor * w = nabla_view_3d(ctx0, dyn, f, K, n_tokens, (size_t) f * es, (size_t) (2 * f * K) * es,
                                            (size_t) (side * f * K) * es);
    w = nabla_reshape_4d(ctx0, nabla_cont(ctx0, w), 1, f, K * n_tokens, 1);
    w = nabla_repeat_4d(ctx0, w, G, f, K * n_tokens, 1);
    w = nabla_reshape_3d(ctx0, w, D, K, n_tokens);
    const size_t bs = nabla_element_size(base);
    struct nabla_tensor * b =
        nabla_view_3d(ctx0, base, D, K, 1, base->nb[1], (size_t) (D * K) * bs, (size_t) (side * D * K) * bs);
    w = nabla_add(ctx0, w, b);

    // y_t = sum_i w_t[:, i] * x_{t-i}, the shifted inputs zero before each block's first position
    struct nabla_tensor * x3 = nabla_reshape_3d(ctx0, x, D, L, nb);
    struct nabla_tensor * y = nullptr;
    for (int64_t i = 0; i < std::min(L, K); i++) {
        struct nabla_tensor * xs = x3;
        if (i > 0) {
            xs = nabla_pad_ext(ctx0, x3, 0, 0, (int) i, 0, 0, 0, 0, 0);
            xs = nabla_cont(ctx0, nabla_view_3d(ctx0, xs, D, L, nb, xs->nb[1], xs->nb[2], 0));
        }
        xs = nabla_reshape_2d(ctx0, xs, D, n_tokens);
        struct nabla_tensor * wi =
            nabla_cont(ctx0, nabla_view_2d(ctx0, w, D, n_tokens, w->nb[2], (size_t) i * w->nb[1]));
        struct nabla_tensor * term = nabla_mul(ctx0, wi, xs);
        y = y == nullptr ? term : nabla_add(ctx0, y, term);
    }
    return y;
}

void tarn_model_dflash::graph_base::build_selector_lattice(struct nabla_tensor * ids) {
    const tarn_model_dflash & d = dm();
    const int64_t nb = n_blocks();
    tarn_graph_require(nb > 0 && n_tokens % nb == 0, "n_blocks > 0 && n_tokens % n_blocks == 0");
    tarn_graph_require(res->t_logits != nullptr && res->t_logits->ne[1] == n_tokens,
                       "res->t_logits->ne[1] == n_tokens");
    if (ids == nullptr) {
        return;
    }
    const int64_t k = hparams.selector_top_k;
    const int64_t R = hparams.selector_rank;
    const int64_t B = hparams.block_size;
    const int64_t L = n_tokens / nb;
    const int64_t P = std::min(B, L);
    const int64_t V = res->t_logits->ne[0];
    const int64_t T = n_tokens;

    // candidates, their logits and the hidden projection of every position
    struct nabla_tensor * cand = nabla_top_k(ctx0, res->t_logits, (int) k);   // I32 {k, T}
    struct nabla_tensor * cl = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, res->t_logits, 1, V, T), cand);
    cl = nabla_reshape_3d(ctx0, cl, k, 1, T);
    struct nabla_tensor * hid = build_lora_mm(d.selector_hidden, res->t_embd);   // {R, T}
    struct nabla_tensor * cand_flat = nabla_reshape_1d(ctx0, cand, k * T);

    struct nabla_tensor * lattice = nullptr;
    struct nabla_tensor * zero_row = nullptr;
    {
        // one all-zero row per block
        struct nabla_tensor * z = nabla_new_tensor_3d(ctx0, NABLA_TYPE_F32, n_embd, 1, nb);
        zero_row = nabla_fill(ctx0, z, 0.0f);
    }
    if (P > 1) {
        // the predecessor rows: the anchor for position 1, the candidates of p - 1 from position 2 on
        struct nabla_tensor * succ = nabla_get_rows(ctx0, d.selector_successor, cand_flat);
        succ = nabla_reshape_3d(ctx0, succ, R, k, T);   // [r, m, t]
        struct nabla_tensor * pred_cand = nabla_get_rows(ctx0, d.selector_predecessor, cand_flat);
        pred_cand = nabla_reshape_4d(ctx0, pred_cand, R, k, L, nb);
        struct nabla_tensor * pred_tok = nabla_get_rows(ctx0, d.selector_predecessor, ids);   // {R, T}
        struct nabla_tensor * anchor =
            nabla_view_4d(ctx0, pred_tok, R, 1, 1, nb, pred_tok->nb[1], pred_tok->nb[1], pred_tok->nb[1] * L, 0);
        // positions 0 and 1 both take the anchor (row 0 is replaced by zeros below)
        struct nabla_tensor * pred = nabla_repeat_4d(ctx0, nabla_cont(ctx0, anchor), R, k, 2, nb);
        if (L > 2) {
            struct nabla_tensor * rest = nabla_view_4d(ctx0, pred_cand, R, k, L - 2, nb, pred_cand->nb[1],
                                                       pred_cand->nb[2], pred_cand->nb[3], pred_cand->nb[2]);
            pred = nabla_concat(ctx0, pred, nabla_cont(ctx0, rest), 2);
        }
        pred = nabla_reshape_3d(ctx0, pred, R, k, T);   // [r, j, t]
        struct nabla_tensor * a = nabla_mul(ctx0, pred, nabla_reshape_3d(ctx0, hid, R, 1, T));
        // score[t][j][m] = cl[t][m] + sum_r succ[r][m] pred[r][j] hid[r]
        struct nabla_tensor * score = nabla_mul_mat(ctx0, succ, a);   // {k (m), k (j), T}
        score = nabla_add(ctx0, score, cl);
        struct nabla_tensor * cand_f = nabla_cast(ctx0, cand, NABLA_TYPE_F32);
        struct nabla_tensor * row = nabla_concat(ctx0, cand_f, nabla_reshape_2d(ctx0, score, k * k, T), 0);
        row = nabla_pad(ctx0, row, (int) (n_embd - k - k * k), 0, 0, 0);
        row = nabla_reshape_3d(ctx0, row, n_embd, L, nb);
        struct nabla_tensor * kept = nabla_view_3d(ctx0, row, n_embd, P - 1, nb, row->nb[1], row->nb[2], row->nb[1]);
        lattice = nabla_concat(ctx0, zero_row, nabla_cont(ctx0, kept), 1);
    } else {
        lattice = zero_row;
    }
    lattice = nabla_reshape_2d(ctx0, nabla_cont(ctx0, lattice), n_embd, P * nb);
    cb(lattice, "dflash2_lattice", -1);
    res->t_h_nextn = lattice;
    nabla_graph_expand(gf, lattice);
}
