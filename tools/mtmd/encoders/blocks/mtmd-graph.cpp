/*
 * Builds the compute graph of a vision or audio encoder from the model's weights and one input's
 * size. The constructor derives the grid and head sizes and opens the context and graph that every
 * builder method adds nodes to. A typical path goes from raw input through patch embedding to the
 * transformer stack, which calls the norm, attention and feed-forward helpers for each layer; the
 * remaining helpers regroup tokens, append separators or resize position embeddings. Weights that
 * are null switch their step off in many places, so one code path serves several layer layouts.
 */
#include "mtmd-graph.h"

#include "base/mtmd-impl.h"
#include "mtmd-subcontext.h"

#include <cmath>

// An explicit head_dim wins over the division. With no head_dim, n_embd 1024 and 16 heads, d_head
// is 64 and kq_scale is 1/8. Zero heads give 0 for both instead of dividing by zero. attn_kv_f32
// holds only when the active backend is the CPU one, and it lets build_attn keep F32 keys and
// values.
mtmd_graph::mtmd_graph(mtmd_subctx & subctx, const mtmd_image_f32 & img) :
    model(*subctx.model), hparams(model.hparams), proj_type(model.proj_type), img(img), patch_size(hparams.patch_size),
    // a zero patch size (no grid) yields an empty grid rather than a division by zero
    n_patches_x(patch_size > 0 ? img.nx() / patch_size : 0), n_patches_y(patch_size > 0 ? img.ny() / patch_size : 0),
    n_patches(n_patches_x * n_patches_y), n_embd(hparams.n_embd), n_head(hparams.n_head), n_head_kv(hparams.n_head_kv),
    d_head(hparams.head_dim > 0 ? hparams.head_dim
           : hparams.n_head > 0 ? hparams.n_embd / hparams.n_head
                                : 0),
    n_layer(hparams.n_layer), n_mmproj_embd(mtmd_model_n_mmproj_embd(model)), eps(hparams.eps),
    kq_scale(d_head > 0 ? 1.0f / std::sqrt((float) d_head) : 0.0f), flash_attn_type(subctx.flash_attn_type),
    attn_kv_f32(subctx.backends != nullptr && subctx.backends->backend == subctx.backends->backend_cpu) {
    // The context works in the metadata buffer owned by subctx, so that buffer must stay alive and
    // unresized while the builder or its graph is in use.
    nabla_init_params params = {subctx.buf_compute_meta.size(), subctx.buf_compute_meta.data(), true};
    ctx0_owned.reset(nabla_init(params));
    ctx0 = ctx0_owned.get();
    gf = nabla_new_graph_custom(ctx0, (size_t) subctx.max_nodes, false);
}

// A child builder adds its nodes to the parent's context and graph. It copies only the raw ctx0
// and leaves ctx0_owned empty, so the parent alone releases the context and must outlive the
// child.
mtmd_graph::mtmd_graph(const mtmd_graph & parent) :
    model(parent.model), hparams(parent.hparams), proj_type(parent.proj_type), img(parent.img),
    patch_size(parent.patch_size), n_patches_x(parent.n_patches_x), n_patches_y(parent.n_patches_y),
    n_patches(parent.n_patches), n_embd(parent.n_embd), n_head(parent.n_head), n_head_kv(parent.n_head_kv),
    d_head(parent.d_head), n_layer(parent.n_layer), n_mmproj_embd(parent.n_mmproj_embd), eps(parent.eps),
    kq_scale(parent.kq_scale), flash_attn_type(parent.flash_attn_type), attn_kv_f32(parent.attn_kv_f32),
    mimi_rope_base(parent.mimi_rope_base), mimi_rope_mode(parent.mimi_rope_mode), mimi_ffn_op(parent.mimi_ffn_op),
    ctx0(parent.ctx0), gf(parent.gf) {}

mtmd_graph::~mtmd_graph() = default;

// A negative il means the tensor belongs to no layer and takes the bare name; otherwise layer 3
// gives a name such as "ffn_up-3".
void mtmd_graph::set_tensor_name_il(nabla_tensor * t, const char * name, int il) const {
    if (il < 0) {
        nabla_set_name(t, name);
    } else {
        nabla_format_name(t, "%s-%d", name, il);
    }
}

nabla_tensor * mtmd_graph::build_mm(nabla_tensor * w, nabla_tensor * x) const { return nabla_mul_mat(ctx0, w, x); }

// Normalises first, then applies the optional scale and shift in that order. With neither weight
// nor bias the result is returned unnamed, so a caller that needs a name must set it.
nabla_tensor * mtmd_graph::build_norm(nabla_tensor * cur, nabla_tensor * weight, nabla_tensor * bias, norm_type kind,
                                      float norm_eps, int il) const {
    cur = kind == NORM_TYPE_RMS ? nabla_rms_norm(ctx0, cur, norm_eps) : nabla_norm(ctx0, cur, norm_eps);
    if (weight) {
        cur = nabla_mul(ctx0, cur, weight);
        set_tensor_name_il(cur, "norm_w", il);
    }
    if (bias) {
        cur = nabla_add(ctx0, cur, bias);
        set_tensor_name_il(cur, "norm_b", il);
    }
    return cur;
}

// Takes q, k and v as [d_head, heads, positions, batch] and returns one row per position with all
// heads joined, batches laid end to end. Both branches compute scaled dot-product attention; the
// fused operation and the explicit softmax path differ in the layouts and types they need. The
// output projection and its bias are each optional.
nabla_tensor * mtmd_graph::build_attn(nabla_tensor * o_w, nabla_tensor * o_b, nabla_tensor * q, nabla_tensor * k,
                                      nabla_tensor * v, nabla_tensor * kq_mask, float scale, int il,
                                      nabla_tensor * sinks) const {
    // the projections come before the attention nodes in the graph's order
    nabla_graph_expand_no_compute(gf, q);
    nabla_graph_expand_no_compute(gf, k);
    nabla_graph_expand_no_compute(gf, v);

    // Swaps heads and positions to give [d_head, positions, heads, batch], so the products below
    // run separately for each head.
    q = nabla_permute(ctx0, q, 0, 2, 1, 3);
    k = nabla_permute(ctx0, k, 0, 2, 1, 3);

    nabla_tensor * cur;
    if (flash_attn_type == 1) {
        v = nabla_permute(ctx0, v, 0, 2, 1, 3);
        // Keys and values stay F32 only on the CPU backend and only when both already are;
        // otherwise both are cast, so the two always share a type.
        if (!attn_kv_f32 || k->type != NABLA_TYPE_F32 || v->type != NABLA_TYPE_F32) {
            k = nabla_cast(ctx0, k, NABLA_TYPE_F16);
            v = nabla_cast(ctx0, v, NABLA_TYPE_F16);
        }
        // build_inp_mask picks F16 under the same flash setting; an F32 mask made elsewhere would
        // stop the build here.
        NABLA_ASSERT(!kq_mask || kq_mask->type == NABLA_TYPE_F16);
        cur = nabla_flash_attn_ext(ctx0, q, k, v, kq_mask, scale, 0.0f, 0.0f);
        nabla_set_op_prec(cur, 10);
        if (sinks) {
            nabla_flash_attn_ext_add_sinks(cur, sinks);
        }
        // The fused result already has the heads next to d_head, so a reshape joins them without
        // the permute and copy the other branch needs.
        cur = nabla_reshape_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    } else {
        // Puts positions first, giving [positions, d_head, heads, batch], because the later
        // product with the attention weights sums over dim 0. The copy makes the permuted data
        // contiguous.
        v = nabla_cont(ctx0, nabla_permute(ctx0, v, 1, 2, 0, 3));
        nabla_tensor * kq = nabla_mul_mat(ctx0, k, q);
        kq = nabla_soft_max_ext(ctx0, kq, kq_mask, scale, 0.0f);
        if (sinks) {
            nabla_soft_max_add_sinks(kq, sinks);
        }
        nabla_tensor * kqv = nabla_mul_mat(ctx0, v, kq);
        // Brings the heads back beside d_head. The permuted tensor is no longer contiguous, so it
        // is copied while being flattened: 64 values, 16 heads and 256 positions become [1024,
        // 256] for one batch.
        cur = nabla_permute(ctx0, kqv, 0, 2, 1, 3);
        cur = nabla_cont_2d(ctx0, cur, cur->ne[0] * cur->ne[1], cur->ne[2] * cur->ne[3]);
    }
    set_tensor_name_il(cur, "kqv_out", il);

    if (o_w) {
        cur = build_mm(o_w, cur);
    }
    if (o_b) {
        cur = nabla_add(ctx0, cur, o_b);
    }
    return cur;
}

// Runs the up projection, the activation and the down projection, with each weight optional. tmp
// carries the up branch and g the gate branch; without a gate g is the up branch itself, and
// without an up weight the activation reads the block's input directly.
nabla_tensor * mtmd_graph::build_ffn(nabla_tensor * cur, nabla_tensor * up, nabla_tensor * up_b, nabla_tensor * gate,
                                     nabla_tensor * gate_b, nabla_tensor * down, nabla_tensor * down_b,
                                     ffn_op_type type_op, int il) const {
    // only the block's own tensors are named: renaming its input could hide a graph input
    nabla_tensor * tmp = cur;
    if (up) {
        tmp = build_mm(up, cur);
        set_tensor_name_il(tmp, "ffn_up", il);
    }
    if (up_b) {
        tmp = nabla_add(ctx0, tmp, up_b);
        set_tensor_name_il(tmp, "ffn_up_b", il);
    }

    nabla_tensor * g = tmp;
    if (gate) {
        // the gate reads the block's input, not the up projection
        g = build_mm(gate, cur);
        set_tensor_name_il(g, "ffn_gate", il);
        if (gate_b) {
            g = nabla_add(ctx0, g, gate_b);
            set_tensor_name_il(g, "ffn_gate_b", il);
        }
    }

    const bool gated = gate != nullptr;
    // In the gated forms g goes through the activation and tmp is what it multiplies, so the
    // argument order matters. A type with no case of its own passes g on without an activation.
    switch (type_op) {
        case FFN_GELU:
            cur = gated ? nabla_geglu_split(ctx0, g, tmp) : nabla_gelu(ctx0, g);
            set_tensor_name_il(cur, gated ? "ffn_geglu" : "ffn_gelu", il);
            break;
        case FFN_GELU_ERF:
            cur = gated ? nabla_geglu_erf_split(ctx0, g, tmp) : nabla_gelu_erf(ctx0, g);
            set_tensor_name_il(cur, gated ? "ffn_geglu_erf" : "ffn_gelu_erf", il);
            break;
        case FFN_SILU:
            if (gated) {
                // Only a positive swiglu_limit selects the clamped variant; zero or less means no
                // limit.
                cur = hparams.swiglu_limit > 0.0f ? nabla_swiglu_clamp_split(ctx0, g, tmp, hparams.swiglu_limit)
                                                  : nabla_swiglu_split(ctx0, g, tmp);
                set_tensor_name_il(cur, "ffn_swiglu", il);
            } else {
                cur = nabla_silu(ctx0, g);
                set_tensor_name_il(cur, "ffn_silu", il);
            }
            break;
        case FFN_GELU_QUICK:
            cur = gated ? nabla_geglu_quick_split(ctx0, g, tmp) : nabla_gelu_quick(ctx0, g);
            set_tensor_name_il(cur, gated ? "ffn_geglu_quick" : "ffn_gelu_quick", il);
            break;
        case FFN_RELU_SQR:
            // The gate branch is rectified and squared before it multiplies the up branch; the up
            // branch itself stays linear.
            cur = nabla_sqr(ctx0, nabla_relu(ctx0, g));
            if (gated) {
                cur = nabla_mul(ctx0, cur, tmp);
            }
            set_tensor_name_il(cur, "ffn_relu_sqr", il);
            break;
        default: cur = g; break;
    }

    if (down) {
        cur = build_mm(down, cur);
    }
    if (down_b) {
        // The product gets this name only when a bias follows; otherwise it is returned as it is
        // and build_vit names it "ffn_out".
        set_tensor_name_il(cur, "ffn_down", il);
        cur = nabla_add(ctx0, cur, down_b);
    }
    return cur;
}

// Mixture-of-experts replacement for build_ffn. Each token of [n_embd, n_tokens] is scored against
// all experts, runs through the best few and gets their weighted sum. The expert weights are
// stacked along dim 2, which is where the expert count comes from.
nabla_tensor * mtmd_graph::build_moe(nabla_tensor * cur, const mtmd_layer & layer, ffn_op_type type_op, int il) const {
    const int64_t n_tokens = cur->ne[1];
    const int64_t n_expert = layer.ff_gate_exps->ne[2];
    // Caps the count at the experts present: a setting of 10 with 8 experts uses 8. A setting of
    // zero fails the check below.
    const int64_t n_expert_used = std::min<int64_t>(n_expert, hparams.expert_used_count);
    NABLA_ASSERT(n_expert_used > 0);
    // The activation between the projections is fixed to SiLU below, so another type is refused
    // here rather than silently ignored.
    NABLA_ASSERT(type_op == FFN_SILU);

    nabla_tensor * probs = nabla_sigmoid(ctx0, build_mm(layer.ff_gate_inp, cur));
    set_tensor_name_il(probs, "ffn_moe_probs", il);
    nabla_tensor * scores = layer.ff_exp_probs_b ? nabla_add(ctx0, probs, layer.ff_exp_probs_b) : probs;
    // Holds n_expert_used expert indices per token. The next step views the scores as rows of a
    // single value, so that looking up rows by these indices picks one score per chosen expert.
    nabla_tensor * selected = nabla_top_k(ctx0, scores, (int) n_expert_used);

    // the weights come from the unbiased probabilities, normalised over the chosen experts
    nabla_tensor * weights = nabla_get_rows(ctx0, nabla_reshape_3d(ctx0, probs, 1, n_expert, n_tokens), selected);
    weights = nabla_reshape_2d(ctx0, weights, n_expert_used, n_tokens);
    // Sigmoid scores are independent and need not sum to one, so they are divided by their sum:
    // 0.6 and 0.2 become 0.75 and 0.25.
    weights = nabla_div(ctx0, weights, nabla_sum_rows(ctx0, weights));
    weights = nabla_reshape_3d(ctx0, weights, 1, n_expert_used, n_tokens);
    set_tensor_name_il(weights, "ffn_moe_weights", il);

    // The extra dimension of size 1 gives each token a single vector that all its chosen experts
    // read. The down projection then gets a separate vector per expert, since h already differs
    // between them.
    nabla_tensor * x = nabla_reshape_3d(ctx0, cur, cur->ne[0], 1, n_tokens);
    nabla_tensor * gate = nabla_mul_mat_id(ctx0, layer.ff_gate_exps, x, selected);
    nabla_tensor * up = nabla_mul_mat_id(ctx0, layer.ff_up_exps, x, selected);
    nabla_tensor * h = nabla_mul(ctx0, nabla_silu(ctx0, gate), up);
    nabla_tensor * experts = nabla_mul_mat_id(ctx0, layer.ff_down_exps, h, selected);
    // weights is [1, n_expert_used, n_tokens], so one factor scales the whole output vector of an
    // expert for a token.
    experts = nabla_mul(ctx0, experts, weights);

    nabla_tensor * out = nullptr;
    // Slice i takes the i-th chosen expert of every token by stepping nb[2] from token to token,
    // so adding the slices sums over the experts and leaves [n_embd, n_tokens].
    for (int64_t i = 0; i < n_expert_used; ++i) {
        nabla_tensor * slice =
            nabla_view_2d(ctx0, experts, experts->ne[0], n_tokens, experts->nb[2], (size_t) i * experts->nb[1]);
        out = out ? nabla_add(ctx0, out, slice) : slice;
    }
    // With a single expert no addition happens and out is still a view into experts; the copy
    // gives it a tensor of its own, as the sum would have.
    if (n_expert_used == 1) {
        out = nabla_cont(ctx0, out);
    }
    set_tensor_name_il(out, "ffn_moe_out", il);
    return out;
}

// Runs the transformer stack over [n_embd, n_pos, B] and returns the same layout, with fewer
// positions for the projectors that pool. Each layer normalises its input, attends, adds the
// residual, normalises again, runs the feed-forward block and adds the second residual. The caller
// supplies position handling, masks and hooks through add_pos and opts.
nabla_tensor * mtmd_graph::build_vit(nabla_tensor * inp, int64_t n_pos, norm_type norm_t, ffn_op_type ffn_t,
                                     nabla_tensor * learned_pos_embd, const mtmd_add_pos_fn & add_pos,
                                     const build_vit_opts & opts) const {
    const int64_t B = inp->ne[2];
    if (learned_pos_embd) {
        inp = nabla_add(ctx0, inp, learned_pos_embd);
        set_tensor_name_il(inp, "pos_embed", -1);
    }
    // Lays the batches end to end as rows so norms and projections treat them alike. The 4D
    // reshapes and views below split B off again, which keeps attention within one batch element.
    nabla_tensor * inpL = nabla_reshape_2d(ctx0, inp, n_embd, n_pos * B);

    if (model.pre_ln_w) {
        inpL = build_norm(inpL, model.pre_ln_w, model.pre_ln_b, norm_t, eps, -1);
        set_tensor_name_il(inpL, "pre_ln", -1);
    }

    for (int il = 0; il < n_layer; ++il) {
        const mtmd_layer & layer = model.layers[(size_t) il];
        // An entry in layer_kq_masks wins even when it is null, which leaves that layer unmasked;
        // layers past the end of the list use the shared mask.
        nabla_tensor * mask =
            (size_t) il < opts.layer_kq_masks.size() ? opts.layer_kq_masks[(size_t) il] : opts.kq_mask;

        nabla_tensor * cur = build_norm(inpL, layer.ln_1_w, layer.ln_1_b, norm_t, eps, il);
        set_tensor_name_il(cur, "layer_inp_normed", il);

        nabla_tensor * Qcur;
        nabla_tensor * Kcur;
        nabla_tensor * Vcur;
        if (!layer.qkv_w) {
            Qcur = build_mm(layer.q_w, cur);
            if (layer.q_b) {
                Qcur = nabla_add(ctx0, Qcur, layer.q_b);
            }
            Kcur = build_mm(layer.k_w, cur);
            if (layer.k_b) {
                Kcur = nabla_add(ctx0, Kcur, layer.k_b);
            }
            Vcur = build_mm(layer.v_w, cur);
            if (layer.v_b) {
                Vcur = nabla_add(ctx0, Vcur, layer.v_b);
            }
            // The width of q_norm alone decides for both norms. With d_head 64 and 16 heads, a
            // width of 64 normalises each head after the split, while any other width, or no
            // q_norm, applies the norms to the whole projection before it.
            const bool per_head = layer.q_norm && layer.q_norm->ne[0] == d_head;
            if (!per_head) {
                if (layer.q_norm) {
                    Qcur = build_norm(Qcur, layer.q_norm, layer.q_norm_b, norm_t, eps, il);
                    set_tensor_name_il(Qcur, "Qcur_norm", il);
                }
                if (layer.k_norm) {
                    Kcur = build_norm(Kcur, layer.k_norm, layer.k_norm_b, norm_t, eps, il);
                    set_tensor_name_il(Kcur, "Kcur_norm", il);
                }
            }
            Qcur = nabla_reshape_4d(ctx0, Qcur, d_head, n_head, n_pos, B);
            // Keys and values may have fewer heads than the queries, so they are split by
            // n_head_kv.
            Kcur = nabla_reshape_4d(ctx0, Kcur, d_head, n_head_kv, n_pos, B);
            Vcur = nabla_reshape_4d(ctx0, Vcur, d_head, n_head_kv, n_pos, B);
            if (per_head) {
                Qcur = build_norm(Qcur, layer.q_norm, layer.q_norm_b, norm_t, eps, il);
                set_tensor_name_il(Qcur, "Qcur_norm_per_head", il);
                if (layer.k_norm) {
                    Kcur = build_norm(Kcur, layer.k_norm, layer.k_norm_b, norm_t, eps, il);
                    set_tensor_name_il(Kcur, "Kcur_norm_per_head", il);
                }
            }
        } else {
            nabla_tensor * qkv = build_mm(layer.qkv_w, cur);
            if (layer.qkv_b) {
                qkv = nabla_add(ctx0, qkv, layer.qkv_b);
            }
            // Each row of the fused product holds q, k and v side by side, each n_width wide. For
            // F32 with d_head 64 and 16 heads a part takes 4096 bytes, so k starts at byte 4096
            // and v at 8192. All three parts are cut by n_head here.
            const int64_t n_width = (int64_t) d_head * n_head;
            const size_t row = nabla_row_size(qkv->type, d_head);
            const size_t width = nabla_row_size(qkv->type, n_width);
            // Cuts one part into heads without copying: d_head values from head to head, a full
            // fused row from position to position and n_pos rows from batch to batch.
            const auto heads = [&](size_t offset) {
                return nabla_view_4d(ctx0, qkv, d_head, n_head, n_pos, B, row, qkv->nb[1], qkv->nb[1] * n_pos, offset);
            };
            // a norm as wide as the whole projection applies to it before it is cut into heads
            const auto whole = [&](const nabla_tensor * norm) {
                return norm && norm->ne[0] != d_head && norm->ne[0] == n_width;
            };
            // Views one part across all its heads, so the norm sees the full width, and splits it
            // into heads only afterwards.
            const auto normed_rows = [&](size_t offset, nabla_tensor * w, nabla_tensor * b, const char * name) {
                nabla_tensor * rows = nabla_view_2d(ctx0, qkv, n_width, qkv->ne[1], qkv->nb[1], offset);
                rows = build_norm(rows, w, b, norm_t, eps, il);
                set_tensor_name_il(rows, name, il);
                return nabla_reshape_4d(ctx0, rows, d_head, n_head, n_pos, B);
            };
            Qcur = whole(layer.q_norm) ? normed_rows(0, layer.q_norm, layer.q_norm_b, "Qcur_norm") : heads(0);
            Kcur = whole(layer.k_norm) ? normed_rows(width, layer.k_norm, layer.k_norm_b, "Kcur_norm") : heads(width);
            Vcur = heads(2 * width);
            if (layer.q_norm && !whole(layer.q_norm)) {
                // A norm reaching this point must be as wide as one head; a width that fits
                // neither one head nor the whole projection stops the build.
                NABLA_ASSERT(layer.q_norm->ne[0] == Qcur->ne[0]);
                Qcur = build_norm(Qcur, layer.q_norm, layer.q_norm_b, norm_t, eps, il);
                set_tensor_name_il(Qcur, "Qcur_norm", il);
            }
            if (layer.k_norm && !whole(layer.k_norm)) {
                NABLA_ASSERT(layer.k_norm->ne[0] == Kcur->ne[0]);
                Kcur = build_norm(Kcur, layer.k_norm, layer.k_norm_b, norm_t, eps, il);
                set_tensor_name_il(Kcur, "Kcur_norm", il);
            }
        }
        set_tensor_name_il(Qcur, "Qcur", il);
        set_tensor_name_il(Kcur, "Kcur", il);
        set_tensor_name_il(Vcur, "Vcur", il);

        // Runs after the split into heads, so the callback sees d_head in dim 0 and positions in
        // dim 2. Only queries and keys carry position; the values are left alone.
        if (add_pos) {
            Qcur = add_pos(Qcur, layer);
            Kcur = add_pos(Kcur, layer);
            set_tensor_name_il(Qcur, "Qcur_pos", il);
            set_tensor_name_il(Kcur, "Kcur_pos", il);
        }
        // This projector also normalises the values, with no learned weight.
        if (proj_type == PROJECTOR_TYPE_GEMMA4V) {
            Vcur = nabla_rms_norm(ctx0, Vcur, eps);
            set_tensor_name_il(Vcur, "Vcur_normed", il);
        }

        nabla_tensor * attn = build_attn(layer.o_w, layer.o_b, Qcur, Kcur, Vcur, mask, kq_scale, il);
        set_tensor_name_il(attn, "attn_out", il);
        if (layer.ls_1) {
            attn = nabla_mul(ctx0, attn, layer.ls_1);
            set_tensor_name_il(attn, "attn_out_scaled", il);
        }
        // The attention branch is scaled by ls_1 before its post norm, while the feed-forward
        // branch below does the reverse; exchanging the steps would change the output.
        if (layer.attn_post_norm) {
            attn = build_norm(attn, layer.attn_post_norm, nullptr, norm_t, eps, il);
            set_tensor_name_il(attn, "attn_post_normed", il);
        }

        nabla_tensor * ffn_inp = nabla_add(ctx0, attn, inpL);
        // The hook runs before ffn_inp is named, so a name it gives that tensor is overwritten by
        // the next step.
        if (opts.on_attn_residual) {
            opts.on_attn_residual(ffn_inp, il);
        }
        set_tensor_name_il(ffn_inp, "ffn_inp", il);

        cur = build_norm(ffn_inp, layer.ln_2_w, layer.ln_2_b, norm_t, eps, il);
        set_tensor_name_il(cur, "ffn_inp_normed", il);

        // The presence of stacked gate weights marks a mixture-of-experts layer, which must then
        // bring its router, up and down weights too.
        if (layer.ff_gate_exps) {
            cur = build_moe(cur, layer, ffn_t, il);
        } else {
            cur = build_ffn(cur, layer.ff_up_w, layer.ff_up_b, layer.ff_gate_w, layer.ff_gate_b, layer.ff_down_w,
                            layer.ff_down_b, ffn_t, il);
        }
        set_tensor_name_il(cur, "ffn_out", il);

        if (layer.ff_post_norm) {
            cur = build_norm(cur, layer.ff_post_norm, nullptr, norm_t, eps, il);
            set_tensor_name_il(cur, "ffn_post_normed", il);
        }
        if (layer.ls_2) {
            cur = nabla_mul(ctx0, cur, layer.ls_2);
            set_tensor_name_il(cur, "ffn_out_scaled", il);
        }

        inpL = nabla_add(ctx0, ffn_inp, cur);
        set_tensor_name_il(inpL, "layer_out", il);
        // Scales the whole sum, residual included, unlike ls_1 and ls_2, which scale only their
        // own branch.
        if (layer.out_scale) {
            inpL = nabla_mul(ctx0, inpL, layer.out_scale);
            set_tensor_name_il(inpL, "layer_out_scaled", il);
        }
    }

    // Pooling works along dim 0, so frames are transposed there and back. Window and stride of 2
    // turn 1500 frames into 750, and this happens before the final norm.
    if (proj_type == PROJECTOR_TYPE_QWEN2A || proj_type == PROJECTOR_TYPE_HIGGS_AUDIO ||
        proj_type == PROJECTOR_TYPE_VOXTRAL || proj_type == PROJECTOR_TYPE_MUSICFLAMINGO) {
        // averages consecutive frame pairs
        inpL = nabla_cont(ctx0, nabla_transpose(ctx0, inpL));
        inpL = nabla_pool_1d(ctx0, inpL, NABLA_OP_POOL_AVG, 2, 2, 0);
        inpL = nabla_cont(ctx0, nabla_transpose(ctx0, inpL));
    }

    if (model.post_ln_w && !opts.skip_post_ln) {
        inpL = build_norm(inpL, model.post_ln_w, model.post_ln_b, norm_t, eps, -1);
    }

    // Pooling may have changed the row count, so the positions per batch are worked out from the
    // rows rather than taken from n_pos.
    NABLA_ASSERT(inpL->ne[1] % B == 0);
    return nabla_reshape_3d(ctx0, inpL, n_embd, inpL->ne[1] / B, B);
}

nabla_tensor * mtmd_graph::build_inp_raw(int channels) const {
    nabla_tensor * inp = nabla_new_tensor_4d(ctx0, NABLA_TYPE_F32, img.nx(), img.ny(), channels, n_batch);
    nabla_set_name(inp, "inp_raw");
    nabla_set_input(inp);
    return inp;
}

// Turns the image into one embedding per patch. The kernel moves by its patch size with no
// padding, so a 224 by 224 image with patch size 14 gives 16 by 16 cells, or 256 patches.
nabla_tensor * mtmd_graph::build_patch_embd() const {
    nabla_tensor * inp = build_inp_raw(3);
    nabla_tensor * cur = nabla_conv_2d(ctx0, model.patch_embeddings_0, inp, patch_size, patch_size, 0, 0, 1, 1);
    // Flattens the grid with x running fastest; the transpose then puts the embedding first,
    // giving [n_embd, n_patches, n_batch] as build_vit expects.
    cur = nabla_reshape_3d(ctx0, cur, n_patches, n_embd, n_batch);
    cur = nabla_cont(ctx0, nabla_transpose(ctx0, cur));
    if (model.patch_bias) {
        cur = nabla_add(ctx0, cur, model.patch_bias);
        set_tensor_name_il(cur, "patch_bias", -1);
    }
    return cur;
}

// Embeds a pair of frames with one kernel for each and adds the results. A single image goes
// through both kernels, as if the frame were repeated. The result keeps its 2D grid and is not
// flattened.
nabla_tensor * mtmd_graph::build_inp_raw_merged() const {
    nabla_tensor * inp = build_inp_raw(3);
    // Both sides must hold an even number of patches: with patch size 14 they must be multiples of
    // 28.
    NABLA_ASSERT(img.nx() % (patch_size * 2) == 0);
    NABLA_ASSERT(img.ny() % (patch_size * 2) == 0);
    const auto conv = [&](nabla_tensor * kernel, nabla_tensor * x) {
        return nabla_conv_2d(ctx0, kernel, x, patch_size, patch_size, 0, 0, 1, 1);
    };
    if (n_batch == 1) {
        return nabla_add(ctx0, conv(model.patch_embeddings_0, inp), conv(model.patch_embeddings_1, inp));
    }
    if (n_batch == 2) {
        // The frames are the two batch elements. Each has three channel planes, so the second
        // starts 3 * nb[2] bytes in.
        nabla_tensor * frame0 = nabla_view_3d(ctx0, inp, inp->ne[0], inp->ne[1], inp->ne[2], inp->nb[1], inp->nb[2], 0);
        nabla_tensor * frame1 =
            nabla_view_3d(ctx0, inp, inp->ne[0], inp->ne[1], inp->ne[2], inp->nb[1], inp->nb[2], 3 * inp->nb[2]);
        return nabla_add(ctx0, conv(model.patch_embeddings_0, frame0), conv(model.patch_embeddings_1, frame1));
    }
    NABLA_ASSERT(false && "n_batch > 2 is not supported");
    return nullptr;
}

// The mask type follows the attention path, F16 for the fused operation and F32 for the explicit
// softmax. A nonzero index goes into the name, as in "attn_mask_2", so several masks in one graph
// stay distinct.
nabla_tensor * mtmd_graph::build_inp_mask(int64_t ne0, int64_t ne1, int index) const {
    nabla_tensor * mask = nabla_new_tensor_2d(ctx0, flash_attn_type == 1 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, ne0, ne1);
    if (index == 0) {
        nabla_set_name(mask, "attn_mask");
    } else {
        nabla_format_name(mask, "attn_mask_%d", index);
    }
    nabla_set_input(mask);
    return mask;
}

// Merges each s by s block of patches into one token with s * s times the channels: a 16 by 16
// grid of 1024 channels with factor 2 becomes 64 tokens of 4096.
nabla_tensor * mtmd_graph::build_pixel_shuffle(nabla_tensor * cur, int scale_factor) const {
    NABLA_ASSERT(scale_factor > 1);
    const int64_t C = cur->ne[0];
    int64_t W = patch_size > 0 ? img.nx() / patch_size : 0;
    int64_t H = patch_size > 0 ? img.ny() / patch_size : 0;
    const int64_t s = scale_factor;
    cur = nabla_reshape_3d(ctx0, cur, C, W, H);
    // The outer modulo keeps the padding at 0 when the side already divides: a width of 15 with
    // factor 2 needs 1, a width of 16 needs 0.
    const int64_t pad_w = (s - W % s) % s;
    const int64_t pad_h = (s - H % s) % s;
    if (pad_w != 0 || pad_h != 0) {
        cur = nabla_pad(ctx0, cur, 0, (int) pad_w, (int) pad_h, 0);
        W += pad_w;
        H += pad_h;
    }
    // Folds s horizontal neighbours into the channels. This works because they are adjacent in
    // memory; vertical neighbours become adjacent only after the swap of W and H that follows.
    cur = nabla_reshape_3d(ctx0, cur, C * s, W / s, H);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    // Now that H follows the channels, the same regrouping folds s vertical neighbours. The last
    // permute puts W back before H, so tokens run row by row.
    cur = nabla_cont_3d(ctx0, cur, C * s * s, H / s, W / s);
    cur = nabla_permute(ctx0, cur, 0, 2, 1, 3);
    cur = nabla_cont_2d(ctx0, cur, C * s * s, (W / s) * (H / s));
    set_tensor_name_il(cur, "pixel_shuffle", -1);
    return cur;
}

// Joins stack_factor consecutive rows into one longer row, padding the last if needed. A factor of
// 1 or less returns the input as it is.
nabla_tensor * mtmd_graph::build_stack(nabla_tensor * cur, int stack_factor, int64_t embd) const {
    if (stack_factor <= 1) {
        return cur;
    }
    // the rows are regrouped through flat views, which read a strided tensor wrongly
    if (!nabla_is_contiguous(cur)) {
        cur = nabla_cont(ctx0, cur);
    }
    const int64_t n = nabla_nelements(cur);
    const int64_t stride = (int64_t) stack_factor * embd;
    // Rounds up to whole stacked rows. With embd 1024 and factor 8, 100 rows hold 102400 values
    // and a stacked row 8192, so 4096 values are added and 13 rows result.
    const int64_t padded = (n + stride - 1) / stride * stride;
    if (padded > n) {
        cur = nabla_view_1d(ctx0, cur, n, 0);
        cur = nabla_pad(ctx0, cur, (int) (padded - n), 0, 0, 0);
    }
    return nabla_view_2d(ctx0, cur, stride, padded / stride, nabla_row_size(cur->type, stride), 0);
}

// Appends one separator embedding after the tokens for each suffix id, in list order. With no ids
// the input comes back unchanged and tok_embd_sep may be null.
nabla_tensor * mtmd_graph::build_sep_embd(nabla_tensor * cur) const {
    for (const int32_t idx : mtmd_suffix_ids(img.suffix_kind)) {
        NABLA_ASSERT(model.tok_embd_sep && idx < model.tok_embd_sep->ne[1]);
        nabla_tensor * row = nabla_view_2d(ctx0, model.tok_embd_sep, model.tok_embd_sep->ne[0], 1,
                                           model.tok_embd_sep->nb[1], (size_t) idx * model.tok_embd_sep->nb[1]);
        // The row is cast to the type of cur so that both sides of the concatenation match.
        cur = nabla_concat(ctx0, cur, nabla_cast(ctx0, row, cur->type), 1);
    }
    return cur;
}

// Fits position embeddings stored for a square grid to the grid of this image. When the sizes
// agree the weight itself is returned, not a copy.
nabla_tensor * mtmd_graph::resize_position_embeddings(uint32_t interpolation_mode) const {
    nabla_tensor * pos = model.position_embeddings;
    const int64_t n = (int64_t) std::sqrt((double) pos->ne[1]);
    // The stored count must be a perfect square: 256 gives a side of 16, while 257 also truncates
    // to 16 and fails.
    NABLA_ASSERT(n * n == pos->ne[1]);
    const int64_t W = patch_size > 0 ? img.nx() / patch_size : 0;
    const int64_t H = patch_size > 0 ? img.ny() / patch_size : 0;
    if (W == n && H == n) {
        return pos;
    }
    nabla_tensor * cur = nabla_reshape_3d(ctx0, pos, pos->ne[0], n, n);
    // Moves the embedding last, giving [n, n, n_embd], because the resize acts on the first two
    // dimensions. The second permute restores the embedding to dim 0 before the grid is flattened.
    cur = nabla_permute(ctx0, cur, 2, 0, 1, 3);
    cur = nabla_interpolate(ctx0, cur, W, H, pos->ne[0], 1, interpolation_mode);
    cur = nabla_permute(ctx0, cur, 1, 2, 0, 3);
    return nabla_cont_2d(ctx0, cur, pos->ne[0], W * H);
}

// Applies rotary position encoding on two axes: the first half of dim 0 turns by pos_a and the
// second half by pos_b.
nabla_tensor * build_rope_2d(nabla_context * ctx0, nabla_tensor * cur, nabla_tensor * pos_a, nabla_tensor * pos_b,
                             float freq_base, bool interleave_freq) {
    const int64_t n_dim = cur->ne[0];
    const int half = (int) (n_dim / 2);
    // Within a half, neighbouring frequencies differ by freq_base^(-4 / n_dim), so this factor
    // shifts the second axis by half a step and its frequencies fall between those of the first.
    // With base 10000 and n_dim 64 it is about 0.75.
    const float freq_scale_odd = interleave_freq ? std::pow(freq_base, -2.0f / (float) n_dim) : 1.0f;
    nabla_tensor * first =
        nabla_rope_ext(ctx0, cur, pos_a, nullptr, half, 0, 0, freq_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    nabla_tensor * second =
        nabla_rope_ext(ctx0, first, pos_b, nullptr, half, 0, 0, freq_base, freq_scale_odd, 0.0f, 1.0f, 0.0f, 0.0f);
    // Both rotations cover half the values; this offset moves the second onto the upper half,
    // without which both would turn the lower one.
    return nabla_rope_set_n_offs(second, half);
}
