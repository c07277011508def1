// Hyper-connections: hc parallel residual streams [n_embd, hc, n_tokens] in place of the single
// residual. Around every sub-block the streams themselves give token-dependent pre weights (collapse
// to the sub-block input), post weights (spread its output back) and a doubly stochastic
// stream-to-stream combination (Sinkhorn). Each step has a fused tensor operation and a decomposed
// graph that computes the same; the context's switches choose.
#include "deepseek.h"

#include <string>

namespace {

// The one-element view of element k of a vector.
struct nabla_tensor * elem(struct nabla_context * ctx, struct nabla_tensor * v, int64_t k) {
    // The view shares the vector's memory, and k counts elements, so it is turned into bytes: k =
    // 2 in a 32-bit float vector starts at byte 8.
    return nabla_view_1d(ctx, v, 1, (size_t) k * nabla_element_size(v));
}

// Elements [k, k + n) of a vector.
struct nabla_tensor * slice(struct nabla_context * ctx, struct nabla_tensor * v, int64_t n, int64_t k) {
    return nabla_view_1d(ctx, v, n, (size_t) k * nabla_element_size(v));
}

}   // namespace

// Takes ne0 values from each of ne1 rows, starting at column c, without copying. The parent's row
// stride is kept, so the result is not contiguous when ne0 is smaller than the parent's row.
// build_hc_mix cuts its three weight groups out of one row of mixes this way.
struct nabla_tensor * build_view_2d_rows(struct nabla_context * ctx, struct nabla_tensor * t, int64_t ne0, int64_t ne1,
                                         int64_t c) {
    return nabla_view_2d(ctx, t, ne0, ne1, t->nb[1], nabla_row_size(t->type, c));
}

// Divides each entry of m by b plus its sum over dimension 1, which leaves those sums at s / (s +
// b), just under one for a small positive b. The caller's pointer is replaced by the new node, so
// later steps must go on using m. The extra b also keeps the divisor above zero when a sum of
// non-negative entries vanishes.
void hc_apply_row_weights(const llm_graph_context & g, struct nabla_tensor *& m, struct nabla_tensor * b) {
    struct nabla_context * ctx = g.ctx0;
    // s[0, i, k] = sum over j of m[i, j, k]
    struct nabla_tensor * s = nabla_sum_rows(ctx, nabla_cont(ctx, nabla_permute(ctx, m, 1, 0, 2, 3)));
    s = nabla_add(ctx, s, b);
    // [1, a, n] back to [a, 1, n]: the same memory, so a reshape swaps the two dimensions
    struct nabla_tensor * d = nabla_reshape_3d(ctx, s, m->ne[0], 1, m->ne[2]);
    m = nabla_div(ctx, m, d);
}

// Computes, for each token t, the sum over streams i of w[i, t] * x[:, i, t], which turns [n_embd,
// hc, n_tokens] into [n_embd, n_tokens]. Both branches must keep giving the same result, since the
// caller picks one by a switch.
struct nabla_tensor * tarn_hc_collapse(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * w,
                                       bool fused) {
    if (fused) {
        return nabla_dsv4_hc_pre(ctx, x, nabla_is_contiguous(w) ? w : nabla_cont(ctx, w));
    }
    const int64_t hc = x->ne[1];
    const int64_t n_tok = x->ne[2];
    struct nabla_tensor * acc = nullptr;
    for (int64_t i = 0; i < hc; i++) {
        // Stream i of each token: the row stride is nb[2], a whole token's worth of streams, and
        // the offset i * nb[1] selects the stream. The matching weight view has one value per
        // token, which the product broadcasts over the embedding.
        struct nabla_tensor * xi = nabla_view_2d(ctx, x, x->ne[0], n_tok, x->nb[2], (size_t) i * x->nb[1]);
        struct nabla_tensor * wi = nabla_view_2d(ctx, w, 1, n_tok, w->nb[1], (size_t) i * w->nb[0]);
        struct nabla_tensor * p = nabla_mul(ctx, xi, wi);
        // The first product starts the sum, so no zero tensor is needed; with no streams the
        // result would stay null.
        acc = acc == nullptr ? p : nabla_add(ctx, acc, p);
    }
    return acc;
}

// Derives the three weight sets from the streams with one matrix product, then shapes each set its
// own way. Results come back through the pointers: pre and post as [hc, n_tokens], comb as [hc,
// hc, n_tokens]. The form argument selects where the epsilon enters, and it must fit the way the
// weights were trained, as it changes the numbers.
void build_hc_mix(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn, struct nabla_tensor * scale,
                  struct nabla_tensor * base, struct nabla_tensor ** pre_out, struct nabla_tensor ** post,
                  struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form) {
    struct nabla_context * ctx = g.ctx0;
    const tarn_hparams & hp = g.hparams;
    const int64_t hc = hp.dsv4_hc_mult;
    // Each token needs hc pre, hc post and hc * hc combination values. With hc = 4 that is 4 + 4 +
    // 16 = 24, laid out in this order at columns 0, 4 and 8; base uses the same offsets.
    const int64_t mix_dim = hc * (hc + 2);
    const int64_t n_tok = x->ne[2];
    tarn_graph_require(hc == 4, "hc == 4");
    tarn_graph_require(fn->ne[1] == mix_dim, "hc_fn->ne[1] == hc_mix_dim");
    // the stream checks come first here: a wrong shape would otherwise stop the reshape below
    tarn_graph_require(x->ne[0] == g.n_embd, "x->ne[0] == n_embd");
    tarn_graph_require(x->ne[1] == hc, "x->ne[1] == hparams.dsv4_hc_mult");

    // The reshape joins the hc streams of a token into one long row and needs contiguous memory,
    // so a strided view is copied first. The norm then runs over all streams together, which keeps
    // their relative sizes visible to the mix.
    struct nabla_tensor * flat = nabla_is_contiguous(x) ? x : nabla_cont(ctx, x);
    flat = nabla_reshape_2d(ctx, flat, hc * x->ne[0], n_tok);
    struct nabla_tensor * mixes = nabla_mul_mat(ctx, fn, nabla_rms_norm(ctx, flat, hp.f_norm_rms_eps));
    g.cb(mixes, "hc_mixes", il);

    // scale holds one factor per group, here element 0, and the one-element view broadcasts over
    // all streams and tokens. The sigmoid keeps each pre weight between 0 and 1; the weights are
    // not made to sum to one.
    struct nabla_tensor * pre = nabla_mul(ctx, build_view_2d_rows(ctx, mixes, hc, n_tok, 0), elem(ctx, scale, 0));
    pre = nabla_sigmoid(ctx, nabla_add(ctx, pre, slice(ctx, base, hc, 0)));
    if (form.pre_eps) {
        pre = nabla_scale_bias(ctx, pre, 1.0f, hp.hc_eps);
    }
    g.cb(pre, "hc_pre", il);

    struct nabla_tensor * po = nabla_mul(ctx, build_view_2d_rows(ctx, mixes, hc, n_tok, hc), elem(ctx, scale, 1));
    // Doubling the sigmoid gives a range of 0 to 2 centred on 1: an input of 0 gives 2 * 0.5 = 1,
    // so the sub-block output is added at full strength.
    po = nabla_scale(ctx, nabla_sigmoid(ctx, nabla_add(ctx, po, slice(ctx, base, hc, hc))), 2.0f);
    g.cb(po, "hc_post", il);
    *post = po;

    struct nabla_tensor * c = nullptr;
    // the fused combination needs at least one Sinkhorn pass; a file without any runs decomposed
    if (g.cparams.fused_hc_comb && hp.hc_sinkhorn_iters > 0) {
        c = nabla_dsv4_hc_comb(ctx, mixes, scale, base, hp.hc_eps, (int) hp.hc_sinkhorn_iters);
        g.res->add_fused_node({TARN_FUSED_DSV4_HC_COMB, c, il});
    } else {
        c = nabla_mul(ctx, build_view_2d_rows(ctx, mixes, hc * hc, n_tok, 2 * hc), elem(ctx, scale, 2));
        c = nabla_add(ctx, c, slice(ctx, base, hc * hc, 2 * hc));
        // The clamp limits the spread between two logits to 60, so with four streams the smallest
        // softmax entry stays near 3e-27, still above zero in 32-bit floats. The other form skips
        // the clamp and adds the epsilon after the softmax instead.
        if (!form.softmax_eps) {
            c = nabla_clamp(ctx, c, -30.0f, 30.0f);
        }
        c = nabla_reshape_3d(ctx, c, hc, hc, n_tok);
        // Softmax normalises along dimension 0, so it already serves as the first half of the
        // first Sinkhorn pass.
        c = nabla_soft_max(ctx, c);
        struct nabla_tensor * e = nabla_fill(ctx, nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 1), hp.hc_eps);
        if (form.softmax_eps) {
            c = nabla_add(ctx, c, e);
        }
        // Completes the first pass along dimension 1, which is why the loop starts at 1. With a
        // count of 3 the order is softmax, dimension 1, then twice dimension 0 followed by
        // dimension 1. Ending on dimension 1 leaves those sums closest to one, while the sums
        // along dimension 0 are approximate.
        hc_apply_row_weights(g, c, e);
        for (uint32_t it = 1; it < hp.hc_sinkhorn_iters; it++) {
            c = nabla_div(ctx, c, nabla_add(ctx, nabla_sum_rows(ctx, c), e));
            hc_apply_row_weights(g, c, e);
        }
    }
    g.cb(c, "hc_comb", il);
    *comb = c;
    *pre_out = pre;
}

// Mixes and collapses in one call. The returned tensor is the sub-block input; post and comb have
// to be held until the sub-block has run and then passed to build_hc_post.
struct nabla_tensor * build_hc_pre(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * fn,
                                   struct nabla_tensor * scale, struct nabla_tensor * base, struct nabla_tensor ** post,
                                   struct nabla_tensor ** comb, int il, const tarn_hc_pre_form & form) {
    struct nabla_tensor * pre = nullptr;
    build_hc_mix(g, x, fn, scale, base, &pre, post, comb, il, form);
    return build_hc_collapse(g, x, pre, il);
}

struct nabla_tensor * build_hc_collapse(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                        int il) {
    struct nabla_context * ctx = g.ctx0;
    // A negative il takes the decomposed path even with the switch on, so the fused nodes recorded
    // here carry a real layer index.
    const bool fused = g.cparams.fused_hc_pre && il >= 0;
    struct nabla_tensor * out = tarn_hc_collapse(ctx, x, pre, fused);
    if (fused) {
        g.res->add_fused_node({TARN_FUSED_DSV4_HC_PRE, out, il});
    }
    return out;
}

// Without pre weights the input is stream 0 alone, not an average. The view steps over a whole
// token of streams at a time, and the copy makes it contiguous.
struct nabla_tensor * build_hc_collapse_prev(llm_graph_context & g, struct nabla_tensor * x, struct nabla_tensor * pre,
                                             int il) {
    if (pre != nullptr) {
        return build_hc_collapse(g, x, pre, il);
    }
    return nabla_cont(g.ctx0, nabla_view_2d(g.ctx0, x, g.n_embd, g.n_tokens, x->nb[2], 0));
}

// Builds the next streams: for each target i, post[i] * y plus the sum over sources j of comb(j to
// i) * residual[j], per token. The result has the shape of residual again. target_first says which
// dimension of comb holds the target stream; a wrong value mixes with the transposed matrix and no
// shape check notices, since both sides are hc.
struct nabla_tensor * build_hc_post(llm_graph_context & g, struct nabla_tensor * y, struct nabla_tensor * residual,
                                    struct nabla_tensor * post, struct nabla_tensor * comb, int il, bool target_first) {
    struct nabla_context * ctx = g.ctx0;
    const int64_t hc = g.hparams.dsv4_hc_mult;
    tarn_graph_require(y->ne[0] == g.n_embd, "x->ne[0] == n_embd");
    tarn_graph_require(residual->ne[1] == hc, "residual->ne[1] == hparams.dsv4_hc_mult");
    if (g.cparams.fused_hc_post) {
        // the fused operation reads the combination with the target stream on dimension 0
        struct nabla_tensor * ct = target_first ? comb : nabla_cont(ctx, nabla_transpose(ctx, comb));
        struct nabla_tensor * out = nabla_dsv4_hc_post(ctx, y, residual, post, ct);
        g.res->add_fused_node({TARN_FUSED_DSV4_HC_POST, out, il});
        return out;
    }
    const int64_t n_tok = y->ne[1];
    struct nabla_tensor * out = nullptr;
    for (int64_t i = 0; i < hc; i++) {
        struct nabla_tensor * pi = nabla_view_2d(ctx, post, 1, n_tok, post->nb[1], (size_t) i * post->nb[0]);
        struct nabla_tensor * acc = nabla_mul(ctx, y, pi);
        for (int64_t j = 0; j < hc; j++) {
            struct nabla_tensor * rj =
                nabla_view_2d(ctx, residual, residual->ne[0], n_tok, residual->nb[2], (size_t) j * residual->nb[1]);
            // The two strides swap roles with the layout. For 32-bit floats and hc = 4, source 1
            // to target 2 lies at byte 1 * 16 + 2 * 4 = 24 with the target first, and at 1 * 4 + 2
            // * 16 = 36 otherwise.
            const size_t src = target_first ? comb->nb[1] : comb->nb[0];
            const size_t dst = target_first ? comb->nb[0] : comb->nb[1];
            struct nabla_tensor * cji =
                nabla_view_2d(ctx, comb, 1, n_tok, comb->nb[2], (size_t) j * src + (size_t) i * dst);
            acc = nabla_add(ctx, acc, nabla_mul(ctx, rj, cji));
        }
        // A stream dimension of size 1 is put between embedding and token, so that the
        // concatenation on dimension 1 stacks the targets in order into [n_embd, hc, n_tokens].
        acc = nabla_reshape_3d(ctx, acc, acc->ne[0], 1, n_tok);
        out = out == nullptr ? acc : nabla_concat(ctx, out, acc, 1);
    }
    return out;
}
