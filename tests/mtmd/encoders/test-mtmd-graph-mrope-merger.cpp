// The windowed M-RoPE encoders with a 2x2 merger (qwen2vl, qwen2.5vl, exaone4_5, mimovl) encoded
// through a sub-context, which fills their position and window inputs, against a double-precision
// forward pass that keeps the patches in their own order and applies the windows as masks.
#include "encoders/vision/mtmd-graph-mrope-merger.h"

#include "encoders/vision/mtmd-vision-inputs.h"
#include "projector-encoder-reference.h"
#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// E must equal H * Dh (4 * 8 = 32), because the joined heads leave attention H * Dh wide and are
// then multiplied by the E x E attn_out weight.
const int64_t E = 32;   // encoder width
const int64_t H = 4;    // heads
const int64_t Dh = 8;   // head width
const int64_t F = 64;   // layer feed-forward width
const int64_t M = 40;   // merger hidden width
const int64_t D = 48;   // output width
// A merged block covers 2x2 patches, so 16 pixels a side. Image sides have to be multiples of 16,
// or block_tokens would drop the odd patch row or column.
const int64_t P = 8;    // patch size

// One configuration, used both to write the model file and to drive the reference. The type string
// selects the branches, and fields that a type does not use are left at 0 or empty.
struct encoder_case {
    const char * what;
    const char * type;
    int n_layer;
    int n_wa_pattern;         // qwen types and exaone4_5
    int window_size;          // pixels (merger types) or band half-width (mimovl)
    int n_head_kv;            // fused types; 0 is written as 0
    // One entry per layer, indexed by layer number: 0 is a banded layer in row order, 1 a banded
    // layer in column order, and -1 full attention in row order.
    std::vector<int> modes;   // mimovl
    float rope_theta;         // exaone4_5; 0 asks for the default base
    int nx, ny, n_frames;
};

// These types keep query, key and value in one attn_qkv tensor; the others have three separate
// projections.
bool fused(const encoder_case & c) { return std::string(c.type) == "exaone4_5" || std::string(c.type) == "mimovl"; }
bool is_mimovl(const encoder_case & c) { return std::string(c.type) == "mimovl"; }
// Only 0 or less falls back to H. A count that does not divide H, such as 3, passes through
// unchanged, and the refusal test depends on that.
int64_t kv_heads(const encoder_case & c) { return c.n_head_kv > 0 ? c.n_head_kv : H; }

projector_file encoder_file(const encoder_case & c, uint64_t seed) {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) H;
    d.n_layer = (uint32_t) c.n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), d);
    f.set_bool("clip.use_silu", true);
    // Two kernels of the same shape, one for each frame of a pair. A single image goes through
    // both, as patches() does in the reference.
    f.add_tensor("v.patch_embd.weight", NABLA_TYPE_F16, {P, P, 3, E});
    f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F16, {P, P, 3, E});
    // These encoders take positions from rotary embedding, so there is no position table. The
    // patch bias has to go as well: the graph refuses a model that has one.
    f.erase_tensor("v.patch_embd.bias").erase_tensor("v.position_embd.weight");
    // The merger's input is four encoder rows laid end to end, hence 4 * E = 128 columns.
    f.add_tensor("mm.0.weight", NABLA_TYPE_F32, {4 * E, M}).add_tensor("mm.0.bias", NABLA_TYPE_F32, {M});
    f.add_tensor("mm.2.weight", NABLA_TYPE_F32, {M, D}).add_tensor("mm.2.bias", NABLA_TYPE_F32, {D});
    f.add_tensor("v.post_ln.weight", NABLA_TYPE_F32, {E}).add_tensor("v.post_ln.bias", NABLA_TYPE_F32, {E});
    // mimovl chooses its attention per layer through wa_pattern_mode, written further down, so it
    // gets no repeat period.
    if (std::string(c.type) != "mimovl") {
        f.set_u32("clip.vision.n_wa_pattern", (uint32_t) c.n_wa_pattern);
    }
    f.set_u32("clip.vision.window_size", (uint32_t) c.window_size);
    if (fused(c)) {
        // The raw value is written, so 0 reaches the file as 0, while the tensor below is sized
        // with kv_heads(). The loaded model then has to treat 0 as n_head for the shapes to agree.
        f.set_u32("clip.vision.attention.head_count_kv", (uint32_t) c.n_head_kv);
        // The query takes H heads, and key and value take kv_heads each. With 2 kv heads that is
        // (4 + 4) * 8 = 64 rows; with 0, which means 4, it is 96.
        const int64_t rows = (H + 2 * kv_heads(c)) * Dh;
        for (int il = 0; il < c.n_layer; ++il) {
            const std::string b = "v.blk." + std::to_string(il) + ".";
            for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
                f.erase_tensor(b + n + ".weight").erase_tensor(b + n + ".bias");
            }
            f.add_tensor(b + "attn_qkv.weight", NABLA_TYPE_F32, {E, rows});
            f.add_tensor(b + "attn_qkv.bias", NABLA_TYPE_F32, {rows});
            if (is_mimovl(c)) {
                // One sink value per head. Every layer gets the tensor, though the reference reads
                // it only in banded layers.
                f.add_tensor(b + "attn_sinks", NABLA_TYPE_F32, {H});
            }
        }
    }
    if (is_mimovl(c)) {
        f.set_arr_i32("clip.vision.wa_pattern_mode", std::vector<int32_t>(c.modes.begin(), c.modes.end()));
    }
    return f;
}

// One token of the reference: its patch and, for the windowed types, its window.
struct token {
    int64_t y, x;
    // Only compared for equality; the number itself has no further meaning.
    int64_t window;
};

// Rows of E in the given token order (each token a patch of the row-major embedding).
vecd gather(const vecd & rows_by_patch, const std::vector<token> & order, int64_t gx, int64_t width) {
    vecd out;
    for (const token & t : order) {
        // The source is row-major by patch, so patch (y, x) starts at (y * gx + x) * width
        // whatever order the tokens are in.
        const auto at = rows_by_patch.begin() + (long) ((t.y * gx + t.x) * width);
        out.insert(out.end(), at, at + (long) width);
    }
    return out;
}

// The tokens of the 2x2 blocks in block order (blocks row-major, then the four patches), with the
// window of each block; `by_column` lists the blocks column by column instead.
std::vector<token> block_tokens(int64_t gx, int64_t gy, int64_t w, bool by_column) {
    std::vector<token> out;
    const int64_t mx = gx / 2;
    const int64_t my = gy / 2;
    // The outer loop runs over block rows, or over block columns with by_column. The four patches
    // inside a block keep the same order either way, so only whole blocks move.
    for (int64_t a = 0; a < (by_column ? mx : my); ++a) {
        for (int64_t b = 0; b < (by_column ? my : mx); ++b) {
            const int64_t r = by_column ? b : a;
            const int64_t c = by_column ? a : b;
            for (int64_t e = 0; e < 4; ++e) {
                // e = 0..3 gives the offsets (0,0), (0,1), (1,0), (1,1). The window side w is in
                // blocks: with w = 2, block row 2 and column 3 get id 1 * 1000 + 1 = 1001. Ids
                // stay distinct while there are fewer than 1000 windows across. With w = 0 all
                // tokens share window 0.
                out.push_back({2 * r + e / 2, 2 * c + e % 2, w > 0 ? (r / w) * 1000 + c / w : 0});
            }
        }
    }
    return out;
}

// The patch embedding of both kernels (one image, or one kernel per frame), rows by patch.
vecd patches(const projector_weights & W, const std::vector<float> & raw, int nx, int ny, int n_frames) {
    const size_t per = (size_t) nx * (size_t) ny * 3;
    const vecd f0(raw.begin(), raw.begin() + (long) per);
    // With one image the second kernel sees the same pixels as the first, so the sum below always
    // has two terms.
    const vecd f1 = n_frames == 2 ? vecd(raw.begin() + (long) per, raw.end()) : f0;
    return proj_ref::add(patch_reference(f0, nx, ny, 1, W.w("v.patch_embd.weight"), P, E),
                         patch_reference(f1, nx, ny, 1, W.w("v.patch_embd.weight.1"), P, E));
}

vecd encoder_reference(const projector_weights & W, const encoder_case & c, const std::vector<float> & raw) {
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    const bool mimovl = is_mimovl(c);
    const bool rms = std::string(c.type) != "qwen2vl_merger";
    const double eps = W.model().hparams.eps;
    // Normalizes, scales by the weight and adds the bias only if the model has that tensor, so one
    // helper serves layers with and without a bias.
    const auto norm = [&](const vecd & x, bool use_rms, double e, const std::string & w, const std::string & b) {
        vecd y = use_rms ? proj_ref::rms_norm(x, E, e) : proj_ref::layer_norm(x, E, e);
        y = proj_ref::mul_rows(y, W.w(w));
        return W.has(b) ? proj_ref::add_rows(y, W.w(b)) : y;
    };
    // Pixels to blocks: 32 / 8 / 2 = 2, and at least 1, so a small window size cannot cause a
    // division by zero in block_tokens. mimovl's window_size is a band half-width, not pixels, so
    // it must not be converted here.
    const int64_t w = mimovl || c.n_wa_pattern <= 0 ? 0 : std::max<int64_t>(c.window_size / P / 2, 1);
    const vecd by_patch = patches(W, raw, c.nx, c.ny, c.n_frames);
    // Rows of x and entries of order correspond one to one from here on. Any step that permutes
    // one has to permute the other, since positions and masks are derived from order.
    std::vector<token> order = block_tokens(gx, gy, w, false);
    vecd x = gather(by_patch, order, gx, E);
    const int64_t Hkv = fused(c) ? kv_heads(c) : H;
    // Only exaone4_5 reads the case's rope_theta; 0 there, and every other type, gives 10000.
    const double base = std::string(c.type) == "exaone4_5" && c.rope_theta > 0.0f ? c.rope_theta : 10000.0;
    const std::array<int, 4> sections = mimovl ? std::array<int, 4>{2, 2, 0, 0} : std::array<int, 4>{2, 2, 2, 2};

    // Tells whether x is currently in column order. It carries over between layers, so rows move
    // only when the order changes.
    bool col = false;
    for (int il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const int mode = mimovl ? c.modes[(size_t) il] : 0;
        // Modes 0 and -1 both want row order. For modes 0 1 1 -1 0 the rows move before layer 1
        // and back before layer 3, and at no other layer.
        if (mimovl && (mode == 1) != col) {
            // rows follow their tokens into the other order
            col = mode == 1;
            const std::vector<token> next = block_tokens(gx, gy, 0, col);
            vecd moved;
            for (const token & t : next) {
                // Finds where each token of the new order sits now. Both orders list the same
                // patches, so the search always succeeds and k is a valid row.
                const size_t k = (size_t) (std::find_if(order.begin(), order.end(),
                                                        [&](const token & o) { return o.y == t.y && o.x == t.x; }) -
                                           order.begin());
                moved.insert(moved.end(), x.begin() + (long) (k * E), x.begin() + (long) ((k + 1) * E));
            }
            order = next;
            x = moved;
        }
        // Four runs of n values: y, x, y, x. mimovl leaves the last two at zero, matching its
        // empty third and fourth sections. The array is rebuilt for each layer because order may
        // have changed.
        std::vector<int32_t> pos((size_t) (4 * n), 0);
        for (int64_t k = 0; k < n; ++k) {
            pos[(size_t) k] = (int32_t) order[(size_t) k].y;
            pos[(size_t) (n + k)] = (int32_t) order[(size_t) k].x;
            if (!mimovl) {
                pos[(size_t) (2 * n + k)] = (int32_t) order[(size_t) k].y;
                pos[(size_t) (3 * n + k)] = (int32_t) order[(size_t) k].x;
            }
        }
        const vecd h = norm(x, rms, eps, b + "ln1.weight", b + "ln1.bias");
        vecd Q, K, V;
        if (fused(c)) {
            const int64_t rows = (H + 2 * Hkv) * Dh;
            const vecd qkv =
                proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_qkv.weight"), E, rows, h), W.w(b + "attn_qkv.bias"));
            // Cuts each fused row into query, key and value. With 2 kv heads, columns 0-31 are the
            // query, 32-47 the key and 48-63 the value.
            for (int64_t t = 0; t < n; ++t) {
                const auto r = qkv.begin() + (long) (t * rows);
                Q.insert(Q.end(), r, r + (long) (H * Dh));
                K.insert(K.end(), r + (long) (H * Dh), r + (long) ((H + Hkv) * Dh));
                V.insert(V.end(), r + (long) ((H + Hkv) * Dh), r + (long) rows);
            }
        } else {
            const auto proj = [&](const char * nm) {
                return proj_ref::add_rows(proj_ref::mul_mat(W.w(b + nm + ".weight"), E, E, h), W.w(b + nm + ".bias"));
            };
            Q = proj("attn_q");
            K = proj("attn_k");
            V = proj("attn_v");
        }
        // Query and key are rotated with the same positions but their own head counts; the value
        // is not rotated.
        Q = proj_ref::rope(Q, Dh, H, n, pos, Dh / 2, proj_ref::ROPE_VISION, base, 1.0, sections);
        K = proj_ref::rope(K, Dh, Hkv, n, pos, Dh / 2, proj_ref::ROPE_VISION, base, 1.0, sections);
        vecd mask;
        vecd sinks;
        // For the pattern types every n_wa_pattern-th layer is full: with 8, layers 7, 15, 23 and
        // 31. Testing for a positive pattern first also avoids a modulo by zero. A layer that is
        // not windowed keeps an empty mask and no sinks.
        const bool windowed = mimovl ? mode != -1 : (c.n_wa_pattern > 0 && (il + 1) % c.n_wa_pattern != 0);
        if (windowed) {
            mask.assign((size_t) (n * n), 0.0);
            for (int64_t i = 0; i < n; ++i) {
                for (int64_t j = 0; j < n; ++j) {
                    // The band is measured in sequence positions, not image distance, so in column
                    // order it runs down the block columns. With window_size 3, token 10 sees
                    // tokens 7 to 13. The pattern types instead compare window ids, which needs no
                    // reordering of the rows.
                    const bool allowed = mimovl ? std::llabs(i - j) <= c.window_size
                                                : order[(size_t) i].window == order[(size_t) j].window;
                    // The mask is added to the scores before the soft-max, so -INFINITY gives a
                    // blocked pair a weight of exactly zero.
                    mask[(size_t) (i * n + j)] = allowed ? 0.0 : -INFINITY;
                }
            }
            if (mimovl) {
                sinks = W.w(b + "attn_sinks");
            }
        }
        vecd attn = proj_ref::attention(Q, K, V, Dh, H, Hkv, n, n, mask, 1.0 / std::sqrt((double) Dh), sinks);
        attn = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_out.weight"), E, E, attn), W.w(b + "attn_out.bias"));
        // The residual adds x from before the normalization; the feed-forward part below does the
        // same with ffn_inp.
        const vecd ffn_inp = proj_ref::add(attn, x);
        vecd y = norm(ffn_inp, rms, eps, b + "ln2.weight", b + "ln2.bias");
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, F, y), W.w(b + "ffn_up.bias"));
        y = proj_ref::map(y, proj_ref::silu);
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_down.weight"), F, E, y), W.w(b + "ffn_down.bias"));
        x = proj_ref::add(ffn_inp, y);
    }
    // True when the last layer ran in column order. Each block's four rows are still together
    // then, but without this step the merged rows would come out column by column instead of in
    // image order.
    if (col) {
        // back to the row order of the blocks
        const std::vector<token> rows_order = block_tokens(gx, gy, 0, false);
        // Goes through row-major patch order: rows are first scattered to their patch index and
        // then gathered in block order.
        vecd by_patch_rows((size_t) (n * E));
        for (size_t k = 0; k < order.size(); ++k) {
            const int64_t p = order[k].y * gx + order[k].x;
            std::copy(x.begin() + (long) (k * E), x.begin() + (long) ((k + 1) * E),
                      by_patch_rows.begin() + (long) (p * E));
        }
        x = gather(by_patch_rows, rows_order, gx, E);
    }
    // mimovl ends with a layer norm and a fixed epsilon of 1e-6, although its layers use RMS norm
    // with the model's epsilon.
    x = mimovl ? norm(x, false, 1e-6, "v.post_ln.weight", "v.post_ln.bias")
               : norm(x, rms, eps, "v.post_ln.weight", "v.post_ln.bias");
    // four consecutive rows are one block; the merged rows are in the image's block order
    vecd m = proj_ref::mul_mat(W.w("mm.0.weight"), 4 * E, M, x);
    // mimovl's merger applies no bias, although the file contains mm.0.bias and mm.2.bias for
    // every type.
    if (!mimovl) {
        m = proj_ref::add_rows(m, W.w("mm.0.bias"));
    }
    m = proj_ref::map(m, gelu_table);
    m = proj_ref::mul_mat(W.w("mm.2.weight"), M, D, m);
    return mimovl ? m : proj_ref::add_rows(m, W.w("mm.2.bias"));
}

std::vector<encoder_case> cases() {
    // WindowedLayersAndReordersFollowTheirPatterns picks entries by index (0, 2, 8 and 9), so new
    // cases belong at the end, or those indices have to change too.
    return {
        {"qwen2vl, full attention everywhere", "qwen2vl_merger", 2, 0, 0, 0, {}, 0.0f, 48, 32, 1},
        {"qwen2vl, two video frames", "qwen2vl_merger", 2, 0, 0, 0, {}, 0.0f, 32, 48, 2},
        {"qwen2.5vl, windows of 2 with every 8th of 32 layers full",
         "qwen2.5vl_merger",
         32,
         8,
         32,
         0,
         {},
         0.0f,
         64,
         48,
         1},
        {"qwen2.5vl, windows over two video frames", "qwen2.5vl_merger", 4, 2, 32, 0, {}, 0.0f, 64, 48, 2},
        {"qwen2vl asking for windows", "qwen2vl_merger", 3, 3, 32, 0, {}, 0.0f, 48, 48, 1},
        {"exaone4_5, n_head_kv 0 is n_head", "exaone4_5", 2, 2, 32, 0, {}, 0.0f, 64, 48, 1},
        {"exaone4_5, grouped heads and rope_theta", "exaone4_5", 3, 0, 0, 2, {}, 500.0f, 48, 32, 1},
        {"exaone4_5, rope_theta 0 is 10000", "exaone4_5", 2, 0, 0, 1, {}, 0.0f, 32, 32, 1},
        {"mimovl, modes 0 1 1 -1 0", "mimovl", 5, 0, 3, 2, {0, 1, 1, -1, 0}, 0.0f, 64, 48, 1},
        {"mimovl, last layer in the column order", "mimovl", 2, 0, 5, 1, {0, 1}, 0.0f, 48, 64, 1},
    };
}

mtmd_image_f32_batch make_batch(const encoder_case & c, const std::vector<float> & planes) {
    mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, planes, c.n_frames);
    // Marks the two entries as a frame pair, which the reference embeds as one set of patches with
    // one kernel per frame.
    batch.two_frames = c.n_frames == 2;
    return batch;
}

TEST(MropeMergerEncoders, EncodeAgreesWithTheReferenceInImageOrder) {
    for (const encoder_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 31));
        mtmd_model & model = W.model();
        model.hparams.warmup_image_size = 64;   // a small warm-up graph
        // The file writer does not store rope_theta, so it is set on the loaded model. A 0 is set
        // too, to exercise the default base.
        if (std::string(c.type) == "exaone4_5") {
            model.hparams.rope_theta = c.rope_theta;
        }
        std::vector<float> raw = random_uniform((size_t) (c.nx * c.ny * 3 * c.n_frames), -1.0f, 1.0f, 37);
        for (float & v : raw) {
            v = (float) half(v);   // the convolution reads half-precision columns
        }
        const vecd want = encoder_reference(W, c, raw);
        mtmd_image_f32_batch batch = make_batch(c, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        // Four patches make one output row: 48 x 32 pixels are 24 patches and 6 rows. Two frames
        // still give the count of one image, because they are summed at the patch embedding.
        ASSERT_EQ(n_rows, c.nx * c.ny / (int) (P * P) / 4);
        ASSERT_EQ(want.size(), (size_t) (n_rows * D));
        expect_encode_matches(model, batch, want, {{0, 1e-4}, {1, 1e-3}});
    }
}

// The inputs a sub-context would write, for running the graph alone.
std::map<std::string, std::vector<float>> inputs_for(const encoder_case & c, const std::vector<float> & raw) {
    const int32_t gx = c.nx / (int32_t) P;
    const int32_t gy = c.ny / (int32_t) P;
    const int64_t n = (int64_t) gx * gy;
    std::map<std::string, std::vector<float>> in = {{"inp_raw", raw}};
    // The input map holds floats, so integer positions and indices are converted element by
    // element.
    const auto f = [](const auto & v) { return std::vector<float>(v.begin(), v.end()); };
    if (is_mimovl(c)) {
        const mtmd_mimovl_layout L = mtmd_mimovl_inputs(gx, gy, 2, c.window_size);
        in["mimovl_positions_row"] = f(L.positions_row);
        in["mimovl_positions_col"] = f(L.positions_col);
        in["mimovl_idx_col"] = L.idx_col;
        in["attn_mask"] = mask_from_spans(L.mask, n);
        return in;
    }
    // Window inputs are supplied only when the pattern is on, since a graph without windows has no
    // such tensors and the run fails on an unknown input.
    const bool windowed = c.n_wa_pattern > 0;
    const mtmd_window_layout L =
        mtmd_merger_window_layout(gx, gy, n, mtmd_merger_window_side(c.window_size, (int32_t) P), windowed);
    in["positions"] = f(L.positions);
    if (windowed) {
        in["window_idx"] = f(L.window_idx);
        in["inv_window_idx"] = f(L.inv_window_idx);
        in["attn_mask"] = mask_from_spans(L.mask, n);
    }
    return in;
}

// Whether t reads `target` within `depth` steps through its sources.
bool reads(const nabla_tensor * t, const nabla_tensor * target, int depth) {
    // Comes before the null check, so a null target would match an empty source slot. The caller
    // therefore checks that the mask exists first.
    if (t == target) {
        return true;
    }
    if (t == nullptr || depth == 0) {
        return false;
    }
    // Unused source slots are null and end their branch at once; the depth limit keeps the walk
    // from passing through one layer into the layers before it.
    for (const nabla_tensor * s : t->src) {
        if (reads(s, target, depth - 1)) {
            return true;
        }
    }
    return false;
}

// The window inputs, the layers that attend through the mask and the reorders each graph makes;
// the graph is run alone with the inputs a sub-context would write.
TEST(MropeMergerEncoders, WindowedLayersAndReordersFollowTheirPatterns) {
    const std::vector<encoder_case> all = cases();
    // index refers to cases(). The masked_layers of entry 2 are left empty here, because its 28
    // layers are computed below as qwen_masked.
    const struct {
        size_t index;
        std::vector<int> masked_layers;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } expect[] = {
        {2, {}, {"inv_window_idx", "window_idx", "attn_mask"}, {}},
        {0, {}, {"positions"}, {"inv_window_idx", "window_idx", "attn_mask"}},
        {8,
         {0, 1, 2, 4},
         {"patch_embed", "reorder_to_col-1", "reorder_to_row-3", "post_ln", "vit_out"},
         {"reorder_to_col-0", "reorder_to_col-2", "reorder_to_row-2", "reorder_to_row-4", "reorder_to_row_final"}},
        {9, {0, 1}, {"reorder_to_col-1", "reorder_to_row_final"}, {"reorder_to_col-0"}},
    };
    std::vector<int> qwen_masked;
    for (int il = 0; il < 32; ++il) {
        if ((il + 1) % 8 != 0) {
            qwen_masked.push_back(il);
        }
    }
    for (const auto & e : expect) {
        const encoder_case & c = all[e.index];
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 5));
        projector_graph_env env(W.model(), 0);
        // Constant pixels are enough: this test looks at the output size and the graph's
        // structure, not at values.
        const std::vector<float> raw((size_t) (c.nx * c.ny * 3 * c.n_frames), 0.25f);
        const mtmd_image_f32_batch batch = make_batch(c, raw);
        // the run fails when an input the sub-context writes is not in the graph
        const std::vector<float> out = env.run_model(batch, inputs_for(c, raw));
        EXPECT_EQ(out.size(), (size_t) (c.nx * c.ny / (P * P) / 4 * D));

        // the type's class made directly: the environment answers the factory with its stub
        std::unique_ptr<mtmd_graph> g;
        if (is_mimovl(c)) {
            g.reset(new mtmd_graph_mimovl(env.subctx(), batch.entries[0]));
        } else {
            g.reset(new mtmd_graph_qwen2vl(env.subctx(), batch.entries[0]));
        }
        // Has to be set before build(), which makes the graph for that number of frames.
        g->n_batch = c.n_frames;
        nabla_cgraph * gf = g->build();
        for (const std::string & n : e.present) {
            EXPECT_NE(nabla_graph_get_tensor(gf, n.c_str()), nullptr) << n;
        }
        for (const std::string & n : e.absent) {
            EXPECT_EQ(nabla_graph_get_tensor(gf, n.c_str()), nullptr) << n;
        }
        // Null for a graph without windows; every layer is then expected to be unmasked.
        const nabla_tensor * mask = nabla_graph_get_tensor(gf, "attn_mask");
        const std::vector<int> & masked = e.index == 2 ? qwen_masked : e.masked_layers;
        for (int il = 0; il < c.n_layer; ++il) {
            const nabla_tensor * attn = nabla_graph_get_tensor(gf, ("kqv_out-" + std::to_string(il)).c_str());
            ASSERT_NE(attn, nullptr);
            const bool want = std::find(masked.begin(), masked.end(), il) != masked.end();
            // the mask reaches the attention through its soft-max, four steps up
            EXPECT_EQ(mask != nullptr && reads(attn, mask, 4), want) << "layer " << il;
        }
    }
}

TEST(MropeMergerEncoders, RefuseWhatTheyCannotEncode) {
    // The threadsafe style runs the death test in a freshly started process instead of continuing
    // from a bare fork, which matters if threads are already running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // edit changes the file before it is loaded, and a null edit leaves it alone. nx and ny
    // replace the case's image size, so 40 pixels gives 5 patches, an odd number that cannot be
    // paired. message is a regular expression, hence the escaped parentheses.
    const struct {
        const char * what;
        encoder_case c;
        std::function<void(projector_file &)> edit;
        int nx, ny;
        const char * message;
    } refusals[] = {
        {"exaone4_5 with 3 kv heads of 4",
         {"", "exaone4_5", 2, 0, 0, 3, {}, 0.0f, 32, 32, 1},
         nullptr,
         32,
         32,
         "n_head % n_kv_head == 0"},
        {"exaone4_5 with half a block",
         {"", "exaone4_5", 2, 0, 0, 2, {}, 0.0f, 32, 32, 1},
         nullptr,
         40,
         32,
         "img.nx\\(\\) % \\(patch_size \\* 2\\) == 0"},
        {"qwen2vl with a patch bias",
         {"", "qwen2vl_merger", 2, 0, 0, 0, {}, 0.0f, 32, 32, 1},
         [](projector_file & f) { f.add_tensor("v.patch_embd.bias", NABLA_TYPE_F32, {E}); },
         32,
         32,
         "model.patch_bias == nullptr"},
        {"mimovl without sinks in a banded layer",
         {"", "mimovl", 2, 0, 3, 2, {-1, 0}, 0.0f, 32, 32, 1},
         [](projector_file & f) { f.erase_tensor("v.blk.1.attn_sinks"); },
         32,
         32,
         "layer.attn_sinks != nullptr"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        projector_file f = encoder_file(r.c, 3);
        if (r.edit) {
            r.edit(f);
        }
        projector_weights W(std::move(f));
        projector_graph_env env(W.model(), 0);
        encoder_case c = r.c;
        c.nx = r.nx;
        c.ny = r.ny;
        mtmd_image_f32_batch batch = make_batch(c, std::vector<float>((size_t) (r.nx * r.ny * 3), 0.0f));
        // The pattern has to match the error output, so dying for another reason, such as the
        // empty input map, would not pass.
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
