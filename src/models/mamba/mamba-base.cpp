// The Mamba mixer layers every state-space architecture builds on: Mamba-2 (scalar decay per
// head, grouped B/C and norm, state snapshots for rollback) and Mamba-1 (diagonal decay).
#include "mamba.h"
#include "memory/tarn-memory-recurrent.h"

#include <algorithm>
#include <stdexcept>

// Builds the graph nodes of both Mamba mixers, which follow one path: project the input, put the
// stored convolution columns in front of it, convolve, scan from the stored state, gate the result
// and project it back. The recurrent memory supplies two tensors per layer, r for convolution
// columns and s for scan states, and both are rewritten for the next batch. The state copies are
// expanded into the graph explicitly, as the returned tensor does not depend on them. Weights come
// from the model's tarn_ssm_weights side, and a model without it raises an error.
const tarn_ssm_layer & llm_build_mamba_base::ssm_layer(int il) const {
    const auto * w = dynamic_cast<const tarn_ssm_weights *>(model);
    if (w == nullptr || (size_t) il >= w->ssm.size()) {
        throw std::runtime_error("the model holds no state-space weights for this layer");
    }
    return w->ssm[il];
}

// The mixers reshape tokens to a grid of sequence length by sequence count, which only works if
// the sequences are equally long. Two sequences of 4 tokens make 8 and pass; a total of 9 could
// not fill the grid and throws.
void llm_build_mamba_base::require_equal_seqs(const tarn_ubatch & ub) const {
    if (ub.n_seqs == 0 || !ub.equal_seqs() || ub.n_tokens != ub.n_seq_tokens * ub.n_seqs) {
        throw std::runtime_error("state-space layers need a micro-batch of equal sequences");
    }
}

// Expects one row per token, grouped by sequence, and returns the same layout. Here ssm_dt_rank is
// the head count. Besides the output, it stores up to K state planes, so that memory can step back
// by some tokens.
struct nabla_tensor * llm_build_mamba_base::build_mamba2_layer(llm_graph_input_rs * inp, struct nabla_tensor * cur,
                                                               const tarn_ubatch & ub, int il) const {
    const tarn_memory_recurrent_context * rctx = inp->mctx;
    const tarn_layer & layer = model->layers[il];
    const tarn_ssm_layer & w = ssm_layer(il);
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_head = hparams.ssm_dt_rank;
    const int64_t n_group = hparams.ssm_n_group;
    const int64_t n_seqs = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;
    // One plane for the current state plus one per rollback step; with n_rs_seq at 0 a single
    // plane remains.
    const int64_t K = (int64_t) cparams.n_rs_seq + 1;
    require_equal_seqs(ub);
    // The zero tests come first so that the remainders never divide by zero.
    if (n_head == 0 || n_group == 0 || d_inner % n_head != 0 || d_inner % n_group != 0) {
        throw std::runtime_error("the inner size must divide into the heads and the groups");
    }
    const int64_t head_dim = d_inner / n_head;
    const int64_t c_conv = d_inner + 2 * n_group * d_state;
    const int64_t d_in_proj = 2 * d_inner + 2 * n_group * d_state + n_head;
    const int64_t head = rctx->get_head();
    const int64_t size = rctx->get_size();
    struct nabla_tensor * r = rctx->get_r_l(il);
    struct nabla_tensor * s = rctx->get_s_l(il);

    struct nabla_tensor * conv = build_rs(inp, r, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    // A kernel of d_conv needs the d_conv - 1 columns before the first new token, so a kernel of 4
    // keeps 3. x, B and C channels are all kept, as all of them are convolved.
    conv = nabla_reshape_3d(ctx0, conv, d_conv - 1, c_conv, n_seqs);

    struct nabla_tensor * zxBCdt = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    zxBCdt = nabla_reshape_3d(ctx0, zxBCdt, d_in_proj, n_seq_tokens, n_seqs);
    const size_t es = nabla_element_size(zxBCdt);
    // Each row is laid out as gate, x, B, C, time step. With d_inner 8, d_state 4, 1 group and 2
    // heads, z is 0-7, x 8-15, B 16-19, C 20-23 and dt 24-25. The offsets below depend on this
    // order, which differs from Mamba-1, where the gate comes second.
    struct nabla_tensor * z = nabla_view_4d(ctx0, zxBCdt, head_dim, n_head, n_seq_tokens, n_seqs, head_dim * es,
                                            zxBCdt->nb[1], zxBCdt->nb[2], 0);
    struct nabla_tensor * xBC =
        nabla_view_3d(ctx0, zxBCdt, c_conv, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2], d_inner * es);
    struct nabla_tensor * dt = nabla_view_3d(ctx0, zxBCdt, n_head, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2],
                                             (2 * d_inner + 2 * n_group * d_state) * es);

    // the stored columns of each channel followed by the new tokens
    struct nabla_tensor * conv_x = nabla_concat(ctx0, conv, nabla_transpose(ctx0, xBC), 0);
    build_rs_impl(inp, r, conv_x, d_conv - 1, 0);

    // The d_conv - 1 leading columns make up for what the kernel consumes, so one output per new
    // token remains.
    xBC = nabla_ssm_conv(ctx0, conv_x, w.conv1d);
    // The bias may be missing, since falcon-h1 loads it as optional.
    if (w.conv1d_b != nullptr) {
        xBC = nabla_add(ctx0, xBC, w.conv1d_b);
    }
    xBC = nabla_silu(ctx0, xBC);
    const size_t xs = nabla_element_size(xBC);
    struct nabla_tensor * x =
        nabla_view_4d(ctx0, xBC, head_dim, n_head, n_seq_tokens, n_seqs, head_dim * xs, xBC->nb[1], xBC->nb[2], 0);
    struct nabla_tensor * B = nabla_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, d_state * xs, xBC->nb[1],
                                            xBC->nb[2], d_inner * xs);
    struct nabla_tensor * C = nabla_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, d_state * xs, xBC->nb[1],
                                            xBC->nb[2], (d_inner + n_group * d_state) * xs);
    // dt is a strided view into the projection, so it is packed before the per-head bias is added.
    dt = nabla_add(ctx0, nabla_cont(ctx0, dt), w.dt_b);

    // the scan reads each sequence's starting state in place, snapshot planes included
    struct nabla_tensor * a = w.a;
    // build_rs supplies the state tensor and the row ids of the starting states. The row count is
    // taken from states->ne[1] because s holds the snapshot planes too, beyond the plain cell
    // count. Locals are captured by reference, so the lambda must not outlive this call.
    auto scan = [&](struct nabla_context * ctx, struct nabla_tensor * states, struct nabla_tensor * ids) {
        states = nabla_reshape_4d(ctx, states, d_state, head_dim, n_head, states->ne[1]);
        return nabla_ssm_scan(ctx, states, x, dt, a, B, C, ids, K);
    };
    struct nabla_tensor * y_ssm = build_rs(inp, s, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs, scan);

    // A batch cannot yield more snapshots than it has tokens: with K at 4 and 2 tokens, 2 planes
    // are written.
    const int64_t R = std::min(K, n_seq_tokens);
    const size_t ys = nabla_element_size(y_ssm);
    const int64_t n_state = d_state * d_inner;
    // The scan result holds the token outputs first and the states after them, so the planes begin
    // nabla_nelements(x) elements in.
    struct nabla_tensor * planes =
        nabla_view_3d(ctx0, y_ssm, n_state, n_seqs, R, n_state * ys, n_seqs * n_state * ys, nabla_nelements(x) * ys);
    // Planes lie size rows apart in s, each starting at row head. With size 8, head 2, 2 sequences
    // and R at 3, the rows written are 2-3, 10-11 and 18-19.
    struct nabla_tensor * dst = nabla_view_3d(ctx0, s, n_state, n_seqs, R, s->nb[1], size * s->nb[1], head * s->nb[1]);
    nabla_graph_expand(gf, nabla_cpy(ctx0, planes, dst));

    struct nabla_tensor * y = nabla_view_4d(ctx0, y_ssm, head_dim, n_head, n_seq_tokens, n_seqs, head_dim * ys,
                                            head_dim * n_head * ys, head_dim * n_head * n_seq_tokens * ys, 0);
    // Direct path from x around the scan, scaled by one weight per head, which is broadcast over
    // the head's channels.
    y = nabla_add(ctx0, y, nabla_mul(ctx0, x, w.d));
    cb(y, "mamba2_y_add_d", il);
    y = nabla_swiglu_split(ctx0, nabla_cont(ctx0, z), y);
    // Normalises each group separately: an inner size of 2048 in 8 groups gives runs of 256. A
    // positive f_ssm_norm_eps replaces the epsilon that build_norm would use.
    if (w.norm != nullptr) {
        y = nabla_reshape_4d(ctx0, y, d_inner / n_group, n_group, n_seq_tokens, n_seqs);
        if (hparams.f_ssm_norm_eps > 0.0f) {
            y = nabla_mul(ctx0, nabla_rms_norm(ctx0, y, hparams.f_ssm_norm_eps), w.norm);
        } else {
            y = build_norm(y, w.norm, nullptr, LLM_NORM_RMS, il);
        }
    }
    // Folds sequences back into one token dimension so the caller can add the residual.
    y = nabla_reshape_2d(ctx0, y, d_inner, n_seq_tokens * n_seqs);
    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    cb(cur, "mamba_out", il);
    return cur;
}

// The diagonal variant: one decay per state and channel, B and C computed after the convolution,
// and a single stored state per sequence without snapshots.
struct nabla_tensor * llm_build_mamba_base::build_mamba_layer(llm_graph_input_rs * inp, struct nabla_tensor * cur,
                                                              const tarn_ubatch & ub, int il) const {
    const tarn_memory_recurrent_context * rctx = inp->mctx;
    const tarn_layer & layer = model->layers[il];
    const tarn_ssm_layer & w = ssm_layer(il);
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    const int64_t n_seqs = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;
    require_equal_seqs(ub);
    const int64_t head = rctx->get_head();
    const int64_t size = rctx->get_size();
    struct nabla_tensor * r = rctx->get_r_l(il);
    struct nabla_tensor * s = rctx->get_s_l(il);

    struct nabla_tensor * conv = build_rs(inp, r, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    // Only the d_inner signal channels are convolved here, so the stored columns are narrower than
    // in Mamba-2.
    conv = nabla_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

    cur = nabla_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
    struct nabla_tensor * xz = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    const size_t es = nabla_element_size(xz);
    struct nabla_tensor * x = nabla_view_3d(ctx0, xz, d_inner, n_seq_tokens, n_seqs, xz->nb[1], xz->nb[2], 0);
    struct nabla_tensor * z =
        nabla_view_3d(ctx0, xz, d_inner, n_seq_tokens, n_seqs, xz->nb[1], xz->nb[2], d_inner * es);

    struct nabla_tensor * conv_x = nabla_concat(ctx0, conv, nabla_transpose(ctx0, x), 0);
    // Skipping n_seq_tokens columns leaves exactly the last d_conv - 1. With a kernel of 4 and 5
    // tokens, columns 5-7 of 8 are kept; with 1 token, columns 1-3 of 4, two old and one new.
    struct nabla_tensor * last = nabla_view_3d(ctx0, conv_x, d_conv - 1, d_inner, n_seqs, conv_x->nb[1], conv_x->nb[2],
                                               n_seq_tokens * nabla_element_size(conv_x));
    // The sequences occupy consecutive rows from head, so one flat view covers them.
    struct nabla_tensor * r_dst = nabla_view_1d(ctx0, r, (d_conv - 1) * d_inner * n_seqs, (size_t) head * r->nb[1]);
    nabla_graph_expand(gf, nabla_cpy(ctx0, last, r_dst));

    x = nabla_silu(ctx0, nabla_add(ctx0, nabla_ssm_conv(ctx0, conv_x, w.conv1d), w.conv1d_b));

    struct nabla_tensor * x_db = build_lora_mm(w.x, x);
    const size_t ds = nabla_element_size(x_db);
    struct nabla_tensor * dt = nabla_view_3d(ctx0, x_db, dt_rank, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2], 0);
    struct nabla_tensor * B = nabla_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, d_state * ds, x_db->nb[1],
                                            x_db->nb[2], dt_rank * ds);
    struct nabla_tensor * C = nabla_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, d_state * ds, x_db->nb[1],
                                            x_db->nb[2], (dt_rank + d_state) * ds);
    // Normalisation has two triggers: the setting read by the plain Mamba loader, which creates no
    // norm weights, or the presence of all three weights, as in Jamba.
    const bool all_norms = w.dt_norm != nullptr && w.b_norm != nullptr && w.c_norm != nullptr;
    if (hparams.ssm_dt_b_c_rms || all_norms) {
        dt = build_norm(nabla_cont(ctx0, dt), w.dt_norm, nullptr, LLM_NORM_RMS, il);
        B = build_norm(nabla_cont(ctx0, B), w.b_norm, nullptr, LLM_NORM_RMS, il);
        C = build_norm(nabla_cont(ctx0, C), w.c_norm, nullptr, LLM_NORM_RMS, il);
    } else {
        dt = nabla_cont(ctx0, dt);
    }
    // Expands the time step from dt_rank to one value per inner channel, then adds the bias.
    dt = nabla_add(ctx0, build_lora_mm(w.dt, dt), w.dt_b);
    // Gives the scan d_inner heads of one channel each, which is how the shared operator covers
    // the diagonal case.
    struct nabla_tensor * x4 = nabla_reshape_4d(ctx0, x, 1, d_inner, n_seq_tokens, n_seqs);

    struct nabla_tensor * a = w.a;
    auto scan = [&](struct nabla_context * ctx, struct nabla_tensor * states, struct nabla_tensor * ids) {
        // The reshape needs exactly size rows, so s must hold no extra snapshot planes for this
        // layer type.
        states = nabla_reshape_4d(ctx, states, d_state, 1, d_inner, size);
        return nabla_ssm_scan(ctx, states, x4, dt, a, B, C, ids, 1);
    };
    struct nabla_tensor * y_ssm = build_rs(inp, s, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs, scan);
    const size_t ys = nabla_element_size(y_ssm);
    // This count already includes the sequences, unlike the variable of the same name in
    // build_mamba2_layer.
    const int64_t n_state = d_state * d_inner * n_seqs;
    // Final states follow the token outputs in the scan result and go back to the rows starting at
    // head.
    nabla_graph_expand(gf, nabla_cpy(ctx0, nabla_view_1d(ctx0, y_ssm, n_state, nabla_nelements(x) * ys),
                                     nabla_view_1d(ctx0, s, n_state, (size_t) head * s->nb[1])));

    struct nabla_tensor * y =
        nabla_view_3d(ctx0, y_ssm, d_inner, n_seq_tokens, n_seqs, d_inner * ys, d_inner * n_seq_tokens * ys, 0);
    y = nabla_add(ctx0, y, nabla_mul(ctx0, x, w.d));
    y = nabla_swiglu_split(ctx0, nabla_cont(ctx0, z), y);
    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    return nabla_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
}
