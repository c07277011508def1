// zonos3's generator graph: the codebook heads with the frame embedding, and the streaming codec
// decoder with its state layout.
#include "models.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-custom.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int64_t k_n_books = 10;
constexpr int64_t k_book_size = 4096;
constexpr int64_t k_head_dim = 64;
constexpr int k_n_stages = 5;
constexpr float k_logit_cap = 15.0f;
constexpr float k_conv_eps = 1e-6f;
constexpr float k_tfm_eps = 1e-5f;
constexpr float k_rope_base = 10000.0f;

// The loader checks the counts; widths that do not chain would stop the process inside the tensor
// operations, so the build refuses them and the process call fails with the reason.
void require_layout(bool ok, const std::string & what) {
    if (!ok) {
        throw std::runtime_error("zonos3: unexpected codec decoder layout: " + what);
    }
}

// Every vector of the list holds n values.
bool all_of_width(std::initializer_list<const nabla_tensor *> ts, int64_t n) {
    for (const nabla_tensor * t : ts) {
        if (nabla_nelements(t) != n) {
            return false;
        }
    }
    return true;
}

std::string stage_name(int s, int l, const char * prefix) {
    return prefix + std::to_string(s) + "_" + std::to_string(l);
}

// The stage's start position p (src[0], one f32 value), as an integer.
int64_t stage_start(const nabla_tensor * dst) {
    const float * p = (const float *) dst->src[0]->data;
    return (int64_t) p[0];
}

// I32 [T]: the positions p + t of the stage's T frames.
void stage_positions_rows(nabla_tensor * dst, int ith, int, void *) {
    if (ith != 0) {
        return;
    }
    const int64_t p = stage_start(dst);
    int32_t * out = (int32_t *) dst->data;
    for (int64_t t = 0; t < dst->ne[0]; ++t) {
        out[t] = (int32_t) (p + t);
    }
}

// [N, T] (f32 or f16), N = W - 1 + T keys: key i and query j (at key index W - 1 + j) are allowed
// (0) when 0 <= W - 1 + j - i <= W - 1 and i + p >= W - 1, the others -inf; query rows are shared
// among the threads.
void window_mask_rows(nabla_tensor * dst, int ith, int nth, void *) {
    const int64_t N = dst->ne[0];
    const int64_t T = dst->ne[1];
    const int64_t W = N - T + 1;
    const int64_t p = stage_start(dst);
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> row((size_t) N);
    for (int64_t j = ith; j < T; j += nth) {
        for (int64_t i = 0; i < N; ++i) {
            const int64_t d = W - 1 + j - i;
            row[(size_t) i] = d >= 0 && d <= W - 1 && i + p >= W - 1 ? 0.0f : -inf;
        }
        char * out = (char *) dst->data + (size_t) j * dst->nb[1];
        if (dst->type == NABLA_TYPE_F16) {
            nabla_fp32_to_fp16_row(row.data(), (nabla_fp16_t *) out, N);
        } else {
            std::copy(row.begin(), row.end(), (float *) out);
        }
    }
}

}   // namespace

std::vector<mtmd_state_slot> mtmd_state_layout_zonos3_gen(const mtmd_hparams &, const mtmd_model & model) {
    std::vector<mtmd_state_slot> slots;
    if (model.zonos3_stages.empty()) {
        return slots;   // no codec decoder, nothing to carry
    }
    mtmd_state_layout_add(slots, "pos", 1, 1);
    for (size_t i = 0; i < model.zonos3_sem_blocks.size(); ++i) {
        const nabla_tensor * dw = model.zonos3_sem_blocks[i].dw_w;
        mtmd_state_layout_add(slots, "sem_conv_" + std::to_string(i), dw->ne[0] - 1, dw->ne[1]);
    }
    for (size_t s = 0; s < model.zonos3_stages.size() && s < (size_t) k_n_stages; ++s) {
        const mtmd_zonos3_stage & st = model.zonos3_stages[s];
        if (st.blocks.empty()) {
            continue;
        }
        const int64_t width = st.blocks[0].wo_w->ne[1];
        const int64_t rows = zonos3_stage_windows[s] - 1;
        for (size_t l = 0; l < st.blocks.size(); ++l) {
            mtmd_state_layout_add(slots, stage_name((int) s, (int) l, "tfm_k_"), width, rows);
            mtmd_state_layout_add(slots, stage_name((int) s, (int) l, "tfm_v_"), width, rows);
        }
    }
    for (size_t i = 0; i < model.zonos3_head_blocks.size(); ++i) {
        const nabla_tensor * dw = model.zonos3_head_blocks[i].dw_w;
        mtmd_state_layout_add(slots, "head_conv_" + std::to_string(i), dw->ne[0] - 1, dw->ne[1]);
    }
    return slots;
}

void mtmd_graph_zonos3_gen::build_heads() {
    nabla_tensor * head = model.code_head;
    nabla_tensor * table = model.code_out_embd;
    NABLA_ASSERT(head != nullptr && table != nullptr);
    const int64_t n_back = table->ne[0];
    const int64_t vocab = table->ne[1] / k_n_books;

    if (!codes_only) {
        nabla_tensor * raw = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, head->ne[0]);
        nabla_set_name(raw, "inp_raw");
        nabla_set_input(raw);
        nabla_tensor * logits = build_mm(head, raw);
        // a soft cap: the logits stay inside +-15 however large the product grows
        logits = nabla_scale(ctx0, nabla_tanh(ctx0, nabla_scale(ctx0, logits, 1.0f / k_logit_cap)), k_logit_cap);
        logits = nabla_reshape_2d(ctx0, logits, head->ne[1] / k_n_books, k_n_books);
        nabla_set_name(logits, "out_feats");
        nabla_set_output(logits);
        nabla_graph_expand(gf, logits);
    }

    // entry k is codebook k's code offset by k x vocab, so one gather serves every codebook
    nabla_tensor * codes = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, k_n_books);
    nabla_set_name(codes, "inp_codes");
    nabla_set_input(codes);
    NABLA_ASSERT(vocab > 0);
    nabla_tensor * rows = nabla_get_rows(ctx0, table, codes);   // [n_back, 10]
    nabla_tensor * embd = nabla_sum_rows(ctx0, nabla_cont(ctx0, nabla_transpose(ctx0, rows)));
    embd = nabla_reshape_2d(ctx0, embd, n_back, 1);
    nabla_set_name(embd, "gen_embd");
    nabla_set_output(embd);
    nabla_graph_expand(gf, embd);
}

nabla_tensor * mtmd_graph_zonos3_gen::conv_block(nabla_tensor * x, const mtmd_dw_conv_block & b,
                                                 const std::string & slot) {
    const int64_t C = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t K = b.dw_w->ne[0];
    require_layout(K >= 2 && b.dw_w->ne[1] == C, slot + " kernel");
    require_layout(b.pw1_w->ne[0] == C && b.pw2_w->ne[0] == b.pw1_w->ne[1] && b.pw2_w->ne[1] == C,
                   slot + " pointwise widths");
    require_layout(all_of_width({b.dw_b, b.norm_w, b.norm_b, b.pw2_b}, C) && all_of_width({b.pw1_b}, b.pw1_w->ne[1]),
                   slot + " vectors");

    // the convolution runs time-first; the tail holds the K - 1 inputs before this call's first
    nabla_tensor * cat = nabla_concat(ctx0, states.in(slot), nabla_cont(ctx0, nabla_transpose(ctx0, x)), 0);
    states.put(slot, nabla_cont(ctx0, nabla_view_2d(ctx0, cat, K - 1, C, cat->nb[1], (size_t) T * cat->nb[0])));
    // the convolution reads f32 taps; a file may store them in half precision
    nabla_tensor * taps = b.dw_w->type == NABLA_TYPE_F32 ? b.dw_w : nabla_cast(ctx0, b.dw_w, NABLA_TYPE_F32);
    nabla_tensor * h = nabla_ssm_conv(ctx0, nabla_reshape_3d(ctx0, cat, K - 1 + T, C, 1), taps);   // [C, T, 1]
    h = nabla_add(ctx0, nabla_reshape_2d(ctx0, h, C, T), b.dw_b);
    h = build_norm(h, b.norm_w, b.norm_b, NORM_TYPE_NORMAL, k_conv_eps, -1);
    h = nabla_add(ctx0, build_mm(b.pw1_w, h), b.pw1_b);
    h = nabla_gelu_erf(ctx0, h);
    h = nabla_add(ctx0, build_mm(b.pw2_w, h), b.pw2_b);
    return nabla_add(ctx0, x, h);
}

nabla_tensor * mtmd_graph_zonos3_gen::tfm_layer(nabla_tensor * x, const mtmd_zonos3_block & layer, int s, int l,
                                                nabla_tensor * p) {
    const int64_t Ds = x->ne[0];
    const int64_t T = x->ne[1];
    const int64_t W = zonos3_stage_windows[s];
    const int64_t H = Ds / k_head_dim;
    const int64_t N = W - 1 + T;
    const std::string what = "stage " + std::to_string(s) + " layer " + std::to_string(l);
    require_layout(layer.qkv_w->ne[0] == Ds && layer.qkv_w->ne[1] == 3 * Ds, what + " qkv");
    require_layout(layer.wo_w->ne[0] == Ds && layer.wo_w->ne[1] == Ds, what + " output projection");
    require_layout(layer.ffn1_w->ne[0] == Ds && layer.ffn2_w->ne[0] == layer.ffn1_w->ne[1] && layer.ffn2_w->ne[1] == Ds,
                   what + " feed-forward");
    require_layout(
        all_of_width({layer.norm1_w, layer.norm1_b, layer.norm2_w, layer.norm2_b, layer.attn_scale, layer.ffn_scale},
                     Ds),
        what + " vectors");

    nabla_tensor * h = build_norm(x, layer.norm1_w, layer.norm1_b, NORM_TYPE_NORMAL, k_tfm_eps, l);
    nabla_tensor * qkv = build_mm(layer.qkv_w, h);   // [3 Ds, T]
    // q and k are read in place by the rotation (which writes its own rows) and v by the window's
    // concatenation, so no slice of qkv is copied on its own
    const auto part = [&](int64_t i) {
        return nabla_view_3d(ctx0, qkv, k_head_dim, H, T, (size_t) k_head_dim * qkv->nb[0], qkv->nb[1],
                             (size_t) (i * Ds) * qkv->nb[0]);
    };
    nabla_tensor * q = part(0);
    nabla_tensor * k = part(1);
    nabla_tensor * v = nabla_view_2d(ctx0, qkv, Ds, T, qkv->nb[1], (size_t) (2 * Ds) * qkv->nb[0]);

    // the positions and the window mask depend only on the stage's start and sizes: one node each,
    // shared by all layers of the stage
    std::pair<nabla_tensor *, nabla_tensor *> & shared = stage_pos_mask[p];
    if (shared.first == nullptr) {
        nabla_tensor * args[1] = {p};
        shared.first = nabla_custom_4d(ctx0, NABLA_TYPE_I32, T, 1, 1, 1, args, 1, stage_positions_rows, 1, nullptr);
        const nabla_type mask_type = flash_attn_type == 1 ? NABLA_TYPE_F16 : NABLA_TYPE_F32;
        shared.second = nabla_custom_4d(ctx0, mask_type, N, T, 1, 1, args, 1, window_mask_rows, -1, nullptr);
    }
    nabla_tensor * pos = shared.first;
    q = nabla_rope_ext(ctx0, q, pos, nullptr, (int) k_head_dim, 0, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    k = nabla_rope_ext(ctx0, k, pos, nullptr, (int) k_head_dim, 0, 0, k_rope_base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);

    const std::string kn = stage_name(s, l, "tfm_k_");
    const std::string vn = stage_name(s, l, "tfm_v_");
    // each window [Ds, N] is one tensor: its first W - 1 columns are the state input, so the history
    // is fed straight into it, and the T new columns are written behind it; the new history is
    // its last W - 1 columns, read by the state's write-back in place
    const auto window = [&](const std::string & name, nabla_tensor * rows) {
        nabla_tensor * all = nabla_new_tensor_2d(ctx0, NABLA_TYPE_F32, Ds, N);
        nabla_format_name(all, "window_%s", name.c_str());
        nabla_set_input(all);    // placed before any node, as the fed history is
        nabla_set_output(all);   // alive to the end of the graph, where the state is read from it
        nabla_tensor * hist = nabla_view_2d(ctx0, all, Ds, W - 1, all->nb[1], 0);
        states.replace_in(name, hist);
        nabla_graph_expand(gf, hist);
        // the graph runs its nodes in the order they are expanded: the new columns are in place
        // before the attention, expanded later, reads the whole window
        nabla_tensor * fresh = nabla_view_2d(ctx0, all, Ds, T, all->nb[1], (size_t) (W - 1) * all->nb[1]);
        nabla_graph_expand(gf, nabla_cpy(ctx0, rows, fresh));
        states.put(name, nabla_view_2d(ctx0, all, Ds, W - 1, all->nb[1], (size_t) T * all->nb[1]));
        return all;
    };
    nabla_tensor * k_all = window(kn, nabla_reshape_2d(ctx0, k, Ds, T));
    nabla_tensor * v_all = window(vn, v);

    nabla_tensor * mask = shared.second;

    nabla_tensor * a =
        build_attn(layer.wo_w, nullptr, q, nabla_reshape_3d(ctx0, k_all, k_head_dim, H, N),
                   nabla_reshape_3d(ctx0, v_all, k_head_dim, H, N), mask, 1.0f / std::sqrt((float) k_head_dim), l);
    x = nabla_add(ctx0, x, nabla_mul(ctx0, a, layer.attn_scale));
    h = build_norm(x, layer.norm2_w, layer.norm2_b, NORM_TYPE_NORMAL, k_tfm_eps, l);
    h = build_mm(layer.ffn2_w, nabla_gelu_erf(ctx0, build_mm(layer.ffn1_w, h)));
    return nabla_add(ctx0, x, nabla_mul(ctx0, h, layer.ffn_scale));
}

void mtmd_graph_zonos3_gen::build_codec() {
    if (n_frames < 1) {
        throw std::runtime_error("zonos3: the codec decoder needs a whole frame of codes");
    }
    require_layout(model.zonos3_stages.size() == (size_t) k_n_stages, "stage count");
    const int64_t T = n_frames;
    states.declare(ctx0, mtmd_state_layout_zonos3_gen(hparams, model));

    nabla_tensor * codes = nabla_new_tensor_1d(ctx0, NABLA_TYPE_I32, k_n_books * T);
    nabla_set_name(codes, "inp_codes");
    nabla_set_input(codes);
    nabla_tensor * keep = nabla_new_tensor_1d(ctx0, NABLA_TYPE_F32, (k_n_books - 1) * T);
    nabla_set_name(keep, "inp_keep");
    nabla_set_input(keep);

    // the semantic path over codebook 0
    const int64_t Cs = model.zonos3_sem_table->ne[0];
    // the sub-context passes codes below 4096; smaller tables would be read past their end
    require_layout(model.zonos3_sem_table->ne[1] >= k_book_size && all_of_width({model.zonos3_sem_bias}, Cs),
                   "semantic codebook");
    require_layout(model.zonos3_res_table->ne[1] >= (k_n_books - 1) * k_book_size, "residual codebook rows");
    nabla_tensor * x = nabla_get_rows(ctx0, model.zonos3_sem_table, nabla_view_1d(ctx0, codes, T, 0));
    x = nabla_add(ctx0, x, model.zonos3_sem_bias);
    for (size_t i = 0; i < model.zonos3_sem_blocks.size(); ++i) {
        x = conv_block(x, model.zonos3_sem_blocks[i], "sem_conv_" + std::to_string(i));
    }
    require_layout(model.zonos3_sem_out_w->ne[0] == Cs &&
                       all_of_width({model.zonos3_sem_out_b}, model.zonos3_sem_out_w->ne[1]),
                   "semantic output projection");
    nabla_tensor * y = nabla_add(ctx0, build_mm(model.zonos3_sem_out_w, x), model.zonos3_sem_out_b);
    const int64_t D = y->ne[0];

    // codebooks 1 .. 9 from their shared table, each dropped where its code is absent
    nabla_tensor * res_table = model.zonos3_res_table;
    nabla_tensor * res_bias = model.zonos3_res_bias;
    require_layout(res_table->ne[0] == D && res_bias->ne[0] == D && res_bias->ne[1] == k_n_books - 1,
                   "residual codebooks");
    const size_t es = nabla_element_size(codes);
    const size_t fs = nabla_element_size(keep);
    for (int64_t e = 0; e < k_n_books - 1; ++e) {
        nabla_tensor * idx = nabla_view_1d(ctx0, codes, T, (size_t) ((e + 1) * T) * es);
        nabla_tensor * bias = nabla_view_1d(ctx0, res_bias, D, (size_t) e * res_bias->nb[1]);
        nabla_tensor * r = nabla_add(ctx0, nabla_get_rows(ctx0, res_table, idx), bias);
        nabla_tensor * k = nabla_reshape_2d(ctx0, nabla_view_1d(ctx0, keep, T, (size_t) (e * T) * fs), 1, T);
        y = nabla_add(ctx0, y, nabla_mul(ctx0, r, k));
    }
    nabla_set_name(y, "zac_latent");

    nabla_tensor * p0 = nabla_view_1d(ctx0, states.in("pos"), 1, 0);
    for (int s = 0; s < k_n_stages; ++s) {
        const mtmd_zonos3_stage & st = model.zonos3_stages[(size_t) s];
        const std::string what = "stage " + std::to_string(s);
        require_layout(st.in_w->ne[0] == y->ne[0], what + " input width");
        require_layout(st.in_w->ne[1] % k_head_dim == 0, what + " width");
        x = build_mm(st.in_w, y);
        nabla_tensor * p = nabla_scale(ctx0, p0, (float) (1 << s));
        for (size_t l = 0; l < st.blocks.size(); ++l) {
            x = tfm_layer(x, st.blocks[l], s, (int) l, p);
        }
        if (st.out_w != nullptr) {
            require_layout(st.out_w->ne[0] == x->ne[0], what + " output projection");
            x = build_mm(st.out_w, x);
        }
        if (s < k_n_stages - 1) {
            // out[c, 2 t + r] = x[2 c + r, t]: twice the frames at half the width
            const int64_t C = x->ne[0];
            const int64_t B = x->ne[1];
            require_layout(C % 2 == 0, what + " shuffle width");
            x = nabla_cont(ctx0, nabla_permute(ctx0, nabla_reshape_3d(ctx0, x, 2, C / 2, B), 1, 0, 2, 3));
            x = nabla_reshape_2d(ctx0, x, C / 2, 2 * B);
        }
        set_tensor_name_il(x, "zac_stage_out", s);
        y = x;
    }
    states.put("pos", nabla_scale_bias(ctx0, states.in("pos"), 1.0f, (float) T));

    for (size_t i = 0; i < model.zonos3_head_blocks.size(); ++i) {
        y = conv_block(y, model.zonos3_head_blocks[i], "head_conv_" + std::to_string(i));
    }
    require_layout(model.zonos3_head_out_w->ne[0] == y->ne[0] &&
                       all_of_width({model.zonos3_head_norm_w, model.zonos3_head_norm_b}, y->ne[0]) &&
                       all_of_width({model.zonos3_head_out_b}, model.zonos3_head_out_w->ne[1]),
                   "head output projection");
    y = build_norm(y, model.zonos3_head_norm_w, model.zonos3_head_norm_b, NORM_TYPE_NORMAL, k_conv_eps, -1);
    nabla_tensor * out = nabla_add(ctx0, build_mm(model.zonos3_head_out_w, y), model.zonos3_head_out_b);
    nabla_set_name(out, "out_feats");
    nabla_set_output(out);
    nabla_graph_expand(gf, out);
    states.expand(gf);
}

nabla_cgraph * mtmd_graph_zonos3_gen::build() {
    if (process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
        build_codec();
    } else {
        build_heads();
    }
    return gf;
}
