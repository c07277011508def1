// "plamo2": attention layers and multi-head Mamba layers in one stack, a layer being a Mamba
// layer exactly when it has no KV heads. Every layer sits in the same sandwich of RMS norms and is
// followed by a fused SwiGLU block; the model runs on the hybrid memory.
#include "mamba.h"
#include "memory/tarn-memory-hybrid.h"
#include "memory/tarn-memory-recurrent.h"

#include <algorithm>
#include <cmath>

// Loads and runs a stack that mixes attention and multi-head Mamba layers. Layers without KV heads
// are marked recurrent when the hyperparameters load, and that mark later selects both the tensors
// created and the mixer built. The attention path reads the KV half of the hybrid memory; the
// Mamba path reads its convolution and scan states from the recurrent half and writes the new ones
// back. Both return one n_embd-wide row per token, so the code after them is shared. The dt width
// is computed by one function for loader and graph, since both split the same projection by it:
// 2048 gives 128, and 512 gives the floor of 64.
int64_t tarn_model_plamo2::dt_dim(int64_t n_embd) { return std::max<int64_t>(64, n_embd / 16); }

void tarn_model_plamo2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
    ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
    ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
    ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
    ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
    // the first layer may be a Mamba layer: the head sizes then come from these keys alone
    if (ml.get_key(LLM_KV_ATTENTION_KEY_LENGTH, hparams.n_embd_head_k_full, false)) {
        hparams.n_embd_head_k_swa = hparams.n_embd_head_k_full;
    }
    if (ml.get_key(LLM_KV_ATTENTION_VALUE_LENGTH, hparams.n_embd_head_v_full, false)) {
        hparams.n_embd_head_v_swa = hparams.n_embd_head_v_full;
    }
    for (uint32_t il = 0; il < hparams.n_layer(); il++) {
        // Loader and graph rely on this mark through is_recr, so it has to be set before either
        // runs.
        hparams.recurrent_layer_arr[il] = hparams.n_head_kv(il) == 0 ? 1 : 0;
    }
    const uint32_t n = hparams.n_layer();
    // Two models have 32 layers, so the embedding width tells them apart. Other shapes keep this
    // label.
    const char * label = "?B";
    if (n == 16) {
        label = "1B";
    } else if (n == 32 && hparams.n_embd == 2048) {
        label = "2B";
    } else if (n == 32 && hparams.n_embd == 4096) {
        label = "8B";
    }
    type = tarn_model_type_code(label);
}

// Creates one mixer per layer, Mamba or attention, and then the norms and the feed-forward weights
// that both kinds share.
void tarn_model_plamo2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    // In this model the dt-rank key carries the number of Mamba heads. The width of the dt
    // projection is n_dt, from dt_dim, and is not read from the file.
    const int64_t n_ssm_head = hparams.ssm_dt_rank;
    const int64_t n_dt = dt_dim(n_embd);
    const int64_t hk = hparams.n_embd_head_k_full;
    const int64_t hv = hparams.n_embd_head_v_full;
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    tarn_create_tied_output(m, n_embd, n_vocab);
    ssm.assign(hparams.n_layer_all, tarn_ssm_layer());
    attn_post_norm.assign(hparams.n_layer_all, nullptr);
    ffn_post_norm.assign(hparams.n_layer_all, nullptr);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        const int64_t nh = hparams.n_head(il);
        const int64_t nkv = hparams.n_head_kv(il);
        const int64_t n_ff = hparams.n_ff(il);
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        if (hparams.is_recr(il)) {
            tarn_ssm_layer & w = ssm[il];
            // Wide enough for z and x, d_inner values each.
            layer.ssm_in = tarn_arch_tensor(m, LLM_TENSOR_SSM_IN, "weight", il, {n_embd, 2 * d_inner});
            w.conv1d = tarn_arch_tensor(m, LLM_TENSOR_SSM_CONV1D, "weight", il, {d_conv, d_inner});
            // One projection yields B, C and dt together, in that order: with d_state 64 and n_dt
            // 128 it is 128 + 2 * 64 = 256 wide. build_mamba_layer cuts it at these same places.
            w.x = tarn_arch_tensor(m, LLM_TENSOR_SSM_X, "weight", il, {d_inner, n_dt + 2 * d_state});
            // Widens dt from n_dt values to one per head. A and D below also hold one value per
            // head.
            w.dt = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "weight", il, {n_dt, n_ssm_head});
            w.dt_b = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT, "bias", il, {n_ssm_head});
            w.a = tarn_arch_tensor(m, LLM_TENSOR_SSM_A, nullptr, il, {n_ssm_head});
            w.d = tarn_arch_tensor(m, LLM_TENSOR_SSM_D, nullptr, il, {n_ssm_head});
            layer.ssm_out = tarn_arch_tensor(m, LLM_TENSOR_SSM_OUT, "weight", il, {d_inner, n_embd});
            w.dt_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_DT_NORM, nullptr, il, {n_dt});
            w.b_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_B_NORM, nullptr, il, {d_state});
            w.c_norm = tarn_arch_tensor(m, LLM_TENSOR_SSM_C_NORM, nullptr, il, {d_state});
        } else {
            // Query, key and value share one matrix. With 32 heads, 4 KV heads and both head sizes
            // 64 its output is 32 * 64 + 4 * 128 = 2560 wide.
            layer.wqkv = tarn_arch_tensor(m, LLM_TENSOR_ATTN_QKV, "weight", il, {n_embd, nh * hk + nkv * (hk + hv)});
            // The weights have a row per head, so the graph must split queries and keys into heads
            // before it applies these norms.
            layer.attn_q_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_Q_NORM, "weight", il, {hk, nh});
            layer.attn_k_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_K_NORM, "weight", il, {hk, nkv});
            layer.wo = tarn_arch_tensor(m, LLM_TENSOR_ATTN_OUTPUT, "weight", il, {nh * hv, n_embd});
        }
        attn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_ATTENTION_NORM, nullptr, il, {n_embd});
        layer.ffn_norm = tarn_arch_tensor(m, LLM_TENSOR_FFN_NORM, "weight", il, {n_embd});
        layer.ffn_down = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN, "weight", il, {n_ff, n_embd});
        // Twice n_ff because the gate and the value halves are fused in one matrix; ffn_down takes
        // n_ff, the width left once they are multiplied.
        layer.ffn_up = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP, "weight", il, {n_embd, 2 * n_ff});
        ffn_post_norm[il] = tarn_arch_tensor(m, LLM_TENSOR_POST_FFW_NORM, nullptr, il, {n_embd});
    }
}

std::unique_ptr<llm_graph_context> tarn_model_plamo2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

// Builds the whole stack, with inpL carrying the stream from layer to layer, and leaves the
// normalised state and the logits in res.
tarn_model_plamo2::graph::graph(const llm_graph_params & params) : llm_build_mamba_base(params) {
    const auto * self = static_cast<const tarn_model_plamo2 *>(model);
    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd, 1.0f);
    cb(inpL, "embedding_output", -1);
    // positions only feed the attention layers: an input no node reads would never be allocated
    bool any_attn = false;
    for (int il = 0; il < (int) n_layer; il++) {
        any_attn = any_attn || !hparams.is_recr((uint32_t) il);
    }
    struct nabla_tensor * inp_pos = any_attn ? build_inp_pos() : nullptr;
    llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    // Its own loop: Mamba layers among the attention ones, and a post-norm after each block besides the pre-norm.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_layer & layer = model->layers[il];
        struct nabla_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        if (hparams.is_recr((uint32_t) il)) {
            cur = build_mamba_layer(inp->get_recr(), cur, ubatch, il);
        } else {
            cur = build_attention_layer(inp->get_attn(), inp_pos, cur, il);
        }
        // Only the last layer may drop rows, and only after its mixer, because the memory needs
        // all tokens. Stream and residual are cut alike so that they still line up, and the last
        // feed-forward block then works on the output rows alone.
        if (il == (int) n_layer - 1 && out_ids != nullptr) {
            cur = nabla_get_rows(ctx0, cur, out_ids);
            inpL = nabla_get_rows(ctx0, inpL, out_ids);
        }
        inpL = tarn_build_plamo_sandwich_ffn(*this, layer, self->attn_post_norm[il], self->ffn_post_norm[il], cur, inpL,
                                             il, "ffn_pre_norm");
        cb(inpL, "ffn_residual", il);
    }
    struct nabla_tensor * cur = build_norm(inpL, model->output_norm, nullptr, LLM_NORM_RMS, -1);
    cb(cur, "result_norm", -1);
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    nabla_set_output(cur);
    res->t_logits = cur;
}

// Gets query, key and value from one multiplication and splits them with views, so nothing is
// copied. The views must follow the layout that load_arch_tensors gives wqkv.
struct nabla_tensor * tarn_model_plamo2::graph::build_attention_layer(llm_graph_input_attn_kv * inp,
                                                                      struct nabla_tensor * pos,
                                                                      struct nabla_tensor * cur, int il) const {
    const tarn_layer & layer = model->layers[il];
    const int64_t hk = hparams.n_embd_head_k(il);
    const int64_t hv = hparams.n_embd_head_v(il);
    const int64_t nh = hparams.n_head(il);
    const int64_t nkv = hparams.n_head_kv(il);
    struct nabla_tensor * qkv = build_lora_mm(layer.wqkv, cur);
    cb(qkv, "wqkv", il);
    // Offsets are in bytes. With 32 heads, 4 KV heads, head sizes of 64 and 4-byte elements, K
    // starts at 64 * 32 * 4 = 8192 and V at 64 * 36 * 4 = 9216; V takes 1024 bytes and so ends at
    // 10240, the full row.
    const size_t es = nabla_element_size(qkv);
    struct nabla_tensor * Q = nabla_view_3d(ctx0, qkv, hk, nh, n_tokens, hk * es, qkv->nb[1], 0);
    struct nabla_tensor * K = nabla_view_3d(ctx0, qkv, hk, nkv, n_tokens, hk * es, qkv->nb[1], hk * nh * es);
    struct nabla_tensor * V = nabla_view_3d(ctx0, qkv, hv, nkv, n_tokens, hv * es, qkv->nb[1], hk * (nh + nkv) * es);
    cb(Q, "Qcur", il);
    cb(K, "Kcur", il);
    cb(V, "Vcur", il);
    // The norm comes before the rotation: its weights scale single elements, and scaling after the
    // rotation would give a different result. Keys below follow the same order.
    Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
    cb(Q, "Qcur_normed", il);
    Q = build_rope(Q, pos, il);
    K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
    cb(K, "Kcur_normed", il);
    K = build_rope(K, pos, il);
    // the softmax scale follows the value head size
    cur = build_attn(inp, layer.wo, nullptr, layer.wo_s, Q, K, V, nullptr, nullptr, nullptr,
                     1.0f / std::sqrt((float) hv), il);
    cb(cur, "attn_out", il);
    return cur;
}

// Runs one Mamba layer over n_seqs sequences of equal length. Besides returning the output it adds
// two writes to the graph, the convolution tail and the scan state, from which the next batch goes
// on.
struct nabla_tensor * tarn_model_plamo2::graph::build_mamba_layer(llm_graph_input_rs * inp, struct nabla_tensor * cur,
                                                                  const tarn_ubatch & ub, int il) const {
    const auto * self = static_cast<const tarn_model_plamo2 *>(model);
    const tarn_memory_recurrent_context * rctx = inp->mctx;
    const tarn_layer & layer = model->layers[il];
    const tarn_ssm_layer & w = self->ssm[il];
    const int64_t d_conv = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t n_heads = hparams.ssm_dt_rank;
    const int64_t n_group = hparams.ssm_n_group;
    const int64_t n_dt = dt_dim(n_embd);
    const int64_t n_seqs = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;
    // The reshapes below lay the tokens out as a full grid of n_seq_tokens by n_seqs, for example
    // 12 tokens as 4 by 3, so uneven sequences would not fit. The heads must also divide d_inner
    // evenly: 4096 over 32 heads gives 128 per head.
    tarn_graph_require(n_seqs != 0, "n_seqs != 0");
    tarn_graph_require(ub.equal_seqs(), "ubatch.equal_seqs()");
    tarn_graph_require(ub.n_tokens == n_seq_tokens * n_seqs, "ubatch.n_tokens == n_seq_tokens * n_seqs");
    tarn_graph_require(n_heads != 0 && d_inner % n_heads == 0, "d_inner % n_heads == 0");
    tarn_graph_require(n_group == 0, "n_group == 0");
    const int64_t head_dim = d_inner / n_heads;
    const int64_t head = rctx->get_head();
    struct nabla_tensor * conv_all = rctx->get_r_l(il);
    struct nabla_tensor * ssm_all = rctx->get_s_l(il);

    // The convolution state is the last d_conv - 1 inputs of each channel, so a kernel of 4 keeps
    // 3 per channel and sequence.
    struct nabla_tensor * conv = build_rs(inp, conv_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    conv = nabla_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

    cur = nabla_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
    struct nabla_tensor * zx = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    cb(zx, "mamba_in_proj", il);
    // per head: head_dim values of z, then head_dim values of x
    zx = nabla_reshape_4d(ctx0, zx, 2 * head_dim, n_heads, n_seq_tokens, n_seqs);
    cb(zx, "mamba_in_proj_out", il);
    const size_t es = nabla_element_size(zx);
    // Starts head_dim elements in, past the z half of the head.
    struct nabla_tensor * x = nabla_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2],
                                            zx->nb[3], head_dim * es);
    // The view skips the z values between heads, so it has gaps; it is made contiguous first, as
    // the reshape joins the heads into one row of d_inner.
    x = nabla_reshape_3d(ctx0, nabla_cont(ctx0, x), d_inner, n_seq_tokens, n_seqs);
    cb(x, "mamba_x_split", il);
    struct nabla_tensor * z =
        nabla_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2], zx->nb[3], 0);
    cb(z, "mamba_z_split", il);

    // The transpose puts time first, as in the stored state, so the old inputs join in front of
    // the new ones along dimension 0. That gives d_conv - 1 + n_seq_tokens steps.
    struct nabla_tensor * xc = nabla_concat(ctx0, conv, nabla_transpose(ctx0, x), 0);
    cb(xc, "mamba_conv1d_input", il);
    const size_t cs = nabla_element_size(xc);
    // Skipping n_seq_tokens steps leaves exactly the last d_conv - 1. With a kernel of 4 and 5
    // tokens there are 8 steps, and steps 5 to 7 are kept; with 1 token there are 4, and two of
    // the three kept are old ones.
    struct nabla_tensor * last =
        nabla_view_3d(ctx0, xc, d_conv - 1, d_inner, n_seqs, xc->nb[1], xc->nb[2], n_seq_tokens * cs);
    // The sequences of this batch fill n_seqs cells in a row from head, each (d_conv - 1) *
    // d_inner elements long.
    struct nabla_tensor * conv_dst =
        nabla_view_1d(ctx0, conv_all, (d_conv - 1) * d_inner * n_seqs, (size_t) head * (d_conv - 1) * d_inner * cs);
    // No later node reads this copy, so it must be put in the graph by hand; otherwise the stored
    // inputs would stay as they were and the next batch would convolve over old ones.
    nabla_graph_expand(gf, nabla_cpy(ctx0, last, conv_dst));

    x = nabla_ssm_conv(ctx0, xc, w.conv1d);
    cb(x, "mamba_conv1d", il);
    x = nabla_silu(ctx0, x);
    cb(x, "mamba_conv1d_silu", il);

    struct nabla_tensor * bcdt = build_lora_mm(w.x, x);
    cb(bcdt, "mamba_bcdt_proj", il);
    // With d_state 64, n_dt 128 and 4-byte elements, B starts at 0, C at 256 and dt at 512 bytes,
    // and dt ends at 1024, the full row.
    const size_t bs = nabla_element_size(bcdt);
    struct nabla_tensor * B = nabla_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], 0);
    struct nabla_tensor * C =
        nabla_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], d_state * bs);
    struct nabla_tensor * dt =
        nabla_view_3d(ctx0, bcdt, n_dt, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], 2 * d_state * bs);
    cb(B, "mamba_B_raw", il);
    cb(C, "mamba_C_raw", il);
    cb(dt, "mamba_dt_raw", il);
    // The three parts have separate norms, so they are split first. Each view covers part of a row
    // and is copied to a contiguous tensor before its norm.
    B = build_norm(nabla_cont(ctx0, B), w.b_norm, nullptr, LLM_NORM_RMS, il);
    C = build_norm(nabla_cont(ctx0, C), w.c_norm, nullptr, LLM_NORM_RMS, il);
    dt = build_norm(nabla_cont(ctx0, dt), w.dt_norm, nullptr, LLM_NORM_RMS, il);
    cb(B, "mamba_B_normed", il);
    cb(C, "mamba_C_normed", il);
    cb(dt, "mamba_dt_normed", il);
    // After this dt has one value per head, to go with the single A value per head.
    dt = nabla_add(ctx0, build_lora_mm(w.dt, dt), w.dt_b);
    cb(dt, "mamba_dt_proj", il);
    struct nabla_tensor * A = nabla_reshape_2d(ctx0, w.a, 1, n_heads);
    cb(A, "mamba_A", il);

    struct nabla_tensor * x4 = nabla_reshape_4d(ctx0, x, head_dim, n_heads, n_seq_tokens, n_seqs);
    // B and C have size 1 where x4 has its heads, so all heads share them.
    struct nabla_tensor * B4 = nabla_reshape_4d(ctx0, B, d_state, 1, n_seq_tokens, n_seqs);
    struct nabla_tensor * C4 = nabla_reshape_4d(ctx0, C, d_state, 1, n_seq_tokens, n_seqs);
    // Given to build_rs, which calls it with the state tensor and the row ids, so the scan takes
    // the ids itself. The last dimension is read from states, as it need not equal n_seqs.
    auto scan = [&](struct nabla_context * ctx, struct nabla_tensor * states, struct nabla_tensor * ids) {
        states = nabla_reshape_4d(ctx, states, d_state, head_dim, n_heads, states->ne[1]);
        return nabla_ssm_scan(ctx, states, x4, dt, A, B4, C4, ids, 1);
    };
    struct nabla_tensor * y_ssm = build_rs(inp, ssm_all, (int32_t) hparams.n_embd_s(), (int32_t) n_seqs, scan);
    cb(y_ssm, "mamba_ssm_scan", il);
    const size_t ys = nabla_element_size(y_ssm);
    // The scan result is one flat tensor: first the outputs, as many as x4 has elements, then the
    // new states. With d_inner 4096, 5 tokens, one sequence and 4-byte elements the states start
    // at byte 5 * 4096 * 4 = 81920.
    const int64_t n_state = d_state * d_inner * n_seqs;
    // As with the convolution tail, the write has to be added by hand. The target starts at cell
    // head, with d_state * d_inner elements per cell.
    nabla_graph_expand(gf, nabla_cpy(ctx0, nabla_view_1d(ctx0, y_ssm, n_state, nabla_nelements(x4) * ys),
                                     nabla_view_1d(ctx0, ssm_all, n_state, (size_t) head * d_state * d_inner * ys)));

    // Takes the output part from the front of the scan result and gives it the shape of x4, which
    // the add below needs.
    struct nabla_tensor * y = nabla_view_4d(ctx0, y_ssm, head_dim, n_heads, n_seq_tokens, n_seqs, head_dim * ys,
                                            head_dim * n_heads * ys, head_dim * n_heads * n_seq_tokens * ys, 0);
    cb(y, "mamba_y_view", il);
    // The skip path: D is shaped {1, n_heads}, so one value per head spreads over that head's
    // head_dim elements.
    y = nabla_add(ctx0, y, nabla_mul(ctx0, x4, nabla_reshape_2d(ctx0, w.d, 1, n_heads)));
    cb(y, "mamba_y_add_d", il);
    // z is still a view with gaps between heads, hence the copy. It has kept the per-head shape,
    // so it matches y until the heads are joined below.
    y = nabla_swiglu_split(ctx0, nabla_cont(ctx0, z), y);
    cb(y, "mamba_y_swiglu_z", il);
    y = nabla_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    cb(cur, "mamba_out_proj", il);
    // Folds the sequences back into a flat list of tokens, the layout that the row selection by
    // out_ids and the residual expect.
    cur = nabla_reshape_2d(ctx0, cur, n_embd, n_seq_tokens * n_seqs);
    cb(cur, "mamba_out", il);
    return cur;
}

extern const tarn_arch_record tarn_arch_record_plamo2 = {{LLM_ARCH_PLAMO2}, tarn_arch_make<tarn_model_plamo2>};
