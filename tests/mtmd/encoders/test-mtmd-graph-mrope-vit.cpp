// The M-RoPE encoders (ling3vl, paddleocr, dots, magevl, glm4v, the deepseek4v pair and qwen3vl
// with its deepstack mergers) encoded through a sub-context, which fills their position and layout
// inputs, against a double-precision forward pass over the patches in the order each encoder keeps
// them.
#include "speech/models/models.h"
#include "encoders/vision/mtmd-graph-mrope-vit.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// These sizes are shared by encoder_file, which gives the tensors their shapes, and by the
// reference pass, which reads the same weights as flat arrays and needs the sizes to index them.
// Image sides in the cases are multiples of P, because the grid is computed as nx / P by ny / P
// with integer division.
const int64_t F = 64;    // layer feed-forward width
const int64_t M = 40;    // merger hidden width
const int64_t D = 48;    // output width
const int64_t P = 8;     // patch size
const int64_t C1 = 40;   // glm4v: merger convolution channels
const int64_t C2 = 36;   // glm4v: projection width
const int64_t F2 = 44;   // glm4v: gated feed-forward width

// One encoder configuration to build, run and compare. The entries in cases() fill it by position,
// so a field added anywhere but at the end shifts the values after it. The `what` text is also the
// key that case_named looks up.
struct encoder_case {
    const char * what;
    const char * type;
    int64_t E;   // encoder width
    int64_t H;   // heads
    int n_layer;
    int table_side;   // side of the stored position grid; 0 for no table
    bool norm_embd;   // glm4v: the input norm
    // Image size in pixels, so 48 x 32 with P = 8 gives a grid of 6 x 4 patches. With two frames
    // the input holds both, one after the other, but they still yield a single set of patch rows.
    int nx, ny, n_frames;
    // The number of fill rows that layout_4v puts before the start row. The reference reads it for
    // deepseek4v alone.
    int32_t n_added_tokens;   // deepseek4v
    bool half_patch_kernel;   // the patch kernel in half precision (the other matrices stay f32)
    int n_merge;              // qwen3vl: the merge factor of the hyper-parameters
    unsigned deepstack;       // qwen3vl: bit il set for a deepstack merger after layer il
    bool pre_norm;            // qwen3vl: the norm before the layers
};

// Returning a std::string makes the comparison in is_type go by content; comparing the two char
// pointers would not.
std::string type_of(const encoder_case & c) { return c.type; }
bool is_type(const encoder_case & c, const char * t) { return type_of(c) == t; }
bool dots(const encoder_case & c) { return is_type(c, "dots_ocr") || is_type(c, "dots3note_v"); }
bool glm(const encoder_case & c) { return is_type(c, "glm4v") || is_type(c, "glm5v"); }
bool deepseek(const encoder_case & c) { return is_type(c, "deepseek4v") || is_type(c, "deepseek41v"); }
bool qwen3vl(const encoder_case & c) { return is_type(c, "qwen3vl_merger"); }
// Encoders whose patch embedding is the sum of two convolutions. The second kernel reads the
// second frame, or the first frame again when there is just one.
bool two_kernels(const encoder_case & c) { return is_type(c, "ling3vl") || glm(c) || qwen3vl(c); }

// The patches one deepstack row holds: n_merge squared, 4 for a merge factor of 0.
int64_t deepstack_merge(const encoder_case & c) { return c.n_merge > 0 ? (int64_t) c.n_merge * c.n_merge : 4; }
// Counts the set bits among the first n_layer, so bits past the last layer add nothing. With two
// layers, a mask of 3 gives 2 mergers and an output width of 48 * 3 = 144; a mask of 2 gives 1
// merger and a width of 96.
int n_deepstack(const encoder_case & c) {
    int n = 0;
    for (int il = 0; il < c.n_layer; ++il) {
        n += (c.deepstack >> il) & 1u;
    }
    return n;
}
// The output width: the merger's, then one more for each deepstack merger.
int64_t out_width(const encoder_case & c) { return D * (1 + n_deepstack(c)); }
// Encoders that keep the four patches of a 2x2 block next to each other. Their merger can read
// four consecutive rows as one; the others stay row-major and collect their blocks after the
// layers.
bool block_order(const encoder_case & c) { return two_kernels(c) || is_type(c, "magevl"); }

// Starts from the tensors add_model writes for the type, then adds, replaces or erases until the
// set fits the case. The names and shapes chosen here have to agree with what encoder_reference
// looks up, since it reads the weights by the same names.
projector_file encoder_file(const encoder_case & c, uint64_t seed) {
    const int64_t E = c.E;
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) c.H;
    d.n_layer = (uint32_t) c.n_layer;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    // The max keeps the image size at one patch for a case with no table: side 3 gives 24 pixels
    // and side 0 gives 8. The unwanted table is then erased below.
    d.image_size = (uint32_t) (std::max(c.table_side, 1) * P);
    d.wtype = NABLA_TYPE_F32;
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), d);
    f.set_bool("clip.use_silu", true);
    if (c.table_side == 0) {
        f.erase_tensor("v.position_embd.weight");
    }
    // The reference has to follow this choice: for deepseek it rounds the block rows to half
    // precision when the patch kernel is stored that way.
    if (c.half_patch_kernel) {
        f.add_tensor("v.patch_embd.weight", NABLA_TYPE_F16, {P, P, 3, E});
    }
    if (two_kernels(c)) {
        f.add_tensor("v.patch_embd.weight.1", NABLA_TYPE_F32, {P, P, 3, E});
    }
    // Writes the two layers of a merger, in -> M -> D, under the indices the type uses for them (0
    // and 2, or 1 and 2). Callers pass 4 * E as the input width because one merger row joins four
    // patches.
    const auto mlp = [&](int first, int second, int64_t in) {
        const std::string a = "mm." + std::to_string(first) + ".";
        const std::string b = "mm." + std::to_string(second) + ".";
        f.add_tensor(a + "weight", NABLA_TYPE_F32, {in, M}).add_tensor(a + "bias", NABLA_TYPE_F32, {M});
        f.add_tensor(b + "weight", NABLA_TYPE_F32, {M, D}).add_tensor(b + "bias", NABLA_TYPE_F32, {D});
    };
    if (is_type(c, "ling3vl")) {
        mlp(0, 2, 4 * E);
    } else if (qwen3vl(c)) {
        mlp(0, 2, 4 * E);
        // The norm is written just for the case that asks for it; the graph test expects no pre_ln
        // node in a qwen3vl case without it.
        if (c.pre_norm) {
            f.add_tensor("v.pre_ln.weight", NABLA_TYPE_F32, {E}).add_tensor("v.pre_ln.bias", NABLA_TYPE_F32, {E});
        }
        // The width of one deepstack row. With E = 32, merge factors 0 and 2 both give 4 * 32 =
        // 128.
        const int64_t mE = deepstack_merge(c) * E;
        for (int il = 0; il < c.n_layer; ++il) {
            const std::string b = "v.blk." + std::to_string(il) + ".";
            // The separate query, key and value matrices give way to one fused matrix with an
            // output of 3 * E. The reference splits that output in the order query, key, value.
            for (const char * n : {"attn_q", "attn_k", "attn_v"}) {
                f.erase_tensor(b + n + ".weight").erase_tensor(b + n + ".bias");
            }
            f.add_tensor(b + "attn_qkv.weight", NABLA_TYPE_F32, {E, 3 * E});
            f.add_tensor(b + "attn_qkv.bias", NABLA_TYPE_F32, {3 * E});
            // A layer whose bit is clear gets no deepstack tensors, which is what lets the graph
            // test expect that its deepstack node is absent.
            if (((c.deepstack >> il) & 1u) == 0) {
                continue;
            }
            const std::string d = "v.deepstack." + std::to_string(il) + ".";
            f.add_tensor(d + "norm.weight", NABLA_TYPE_F32, {mE}).add_tensor(d + "norm.bias", NABLA_TYPE_F32, {mE});
            f.add_tensor(d + "fc1.weight", NABLA_TYPE_F32, {mE, M}).add_tensor(d + "fc1.bias", NABLA_TYPE_F32, {M});
            f.add_tensor(d + "fc2.weight", NABLA_TYPE_F32, {M, D}).add_tensor(d + "fc2.bias", NABLA_TYPE_F32, {D});
        }
    } else if (is_type(c, "magevl")) {
        // The reference leaves the bias out for magevl as well, so the patch rows are the bare
        // convolution.
        f.erase_tensor("v.patch_embd.bias");
        mlp(0, 2, 4 * E);
    } else if (is_type(c, "paddleocr")) {
        mlp(1, 2, 4 * E);
    } else if (dots(c)) {
        // Without these tensors the final norm comes from mm.post_norm.weight, which the reference
        // applies after the last layer for these types.
        f.erase_tensor("v.post_ln.weight").erase_tensor("v.post_ln.bias");
        mlp(0, 2, 4 * E);
    } else if (glm(c)) {
        if (c.norm_embd) {
            f.add_tensor("v.norm_embd.weight", NABLA_TYPE_F32, {E});
        }
        // The first dimension varies fastest, so the kernel is stored column, row, input channel,
        // output channel. The reference's flat index into it relies on this order.
        f.add_tensor("mm.patch_merger.weight", NABLA_TYPE_F32, {2, 2, E, C1});
        f.add_tensor("mm.patch_merger.bias", NABLA_TYPE_F32, {C1});
        f.add_tensor("mm.model.fc.weight", NABLA_TYPE_F32, {C1, C2});
        f.add_tensor("mm.post_norm.weight", NABLA_TYPE_F32, {C2}).add_tensor("mm.post_norm.bias", NABLA_TYPE_F32, {C2});
        // Both matrices have the same shape because their outputs are multiplied element by
        // element before mm.down brings them back to D.
        for (const char * n : {"up", "gate"}) {
            f.add_tensor(std::string("mm.") + n + ".weight", NABLA_TYPE_F32, {C2, F2});
            f.add_tensor(std::string("mm.") + n + ".bias", NABLA_TYPE_F32, {F2});
        }
        f.add_tensor("mm.down.weight", NABLA_TYPE_F32, {F2, D}).add_tensor("mm.down.bias", NABLA_TYPE_F32, {D});
    } else if (deepseek(c)) {
        mlp(1, 2, 4 * E);
        // Each marker is one row of the output width D, so the reference can append it behind the
        // merged image rows and pick it by index like any other row.
        for (const char * n : {"v.image_newline", "v.token_embd.img_start", "v.token_embd.img_end"}) {
            f.add_tensor(n, NABLA_TYPE_F32, {D});
        }
        // Only the deepseek4v layout contains fill entries, so only that type needs a row for
        // them.
        if (is_type(c, "deepseek4v")) {
            f.add_tensor("v.token_embd.img_pad", NABLA_TYPE_F32, {D});
        }
    }
    return f;
}

// magevl's frequency factors, kept away from zero so every angle stays small.
std::vector<float> magevl_factors(int64_t n) {
    std::vector<float> v((size_t) n);
    // For a head width of 64 the factors rise from 0.6 to about 2.49. No two are equal, so taking
    // a factor from the wrong half or the wrong pair changes the angle. prepare and the reference
    // both call this, which keeps the model's tensor and the expected values in step.
    for (int64_t k = 0; k < n; ++k) {
        v[(size_t) k] = 0.6f + 0.03f * (float) k;
    }
    return v;
}

// A patch's place in the grid, row first. The braces in patch_order fill it by position, so
// swapping the two members would transpose the grid.
struct patch {
    int64_t y, x;
};

// The patches in the encoder's order: row-major, or the four patches of each 2x2 block together.
std::vector<patch> patch_order(int64_t gx, int64_t gy, bool blocks) {
    std::vector<patch> out;
    if (!blocks) {
        for (int64_t y = 0; y < gy; ++y) {
            for (int64_t x = 0; x < gx; ++x) {
                out.push_back({y, x});
            }
        }
        return out;
    }
    // Needs an even grid in both directions; the halving would drop an odd last row or column. The
    // cases that use block order all have even grids.
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            for (int64_t e = 0; e < 4; ++e) {
                // Bit 1 of e picks the row within the block and bit 0 the column. Block (by 0, bx
                // 1) gives (0,2), (0,3), (1,2), (1,3) as (y, x).
                out.push_back({2 * by + e / 2, 2 * bx + e % 2});
            }
        }
    }
    return out;
}

// Takes rows stored at y * gx + x and returns them in the given order. For the row-major order the
// result equals the input. With gx = 6, the third entry of the block order is patch (1, 0), which
// is copied from row 6.
vecd gather_rows(const vecd & by_patch, const std::vector<patch> & order, int64_t gx, int64_t width) {
    vecd out;
    for (const patch & p : order) {
        const auto at = by_patch.begin() + (long) ((p.y * gx + p.x) * width);
        out.insert(out.end(), at, at + (long) width);
    }
    return out;
}

// A stored table [E, n*n] resampled to gx x gy rows (row y*gx + x).
vecd resized_table(const vecd & table, int64_t E, int64_t n, int64_t gx, int64_t gy, const std::string & type) {
    // The table keeps the E features of one position together, while the interpolation works on
    // one whole plane per feature. The values are therefore transposed to planes, resampled, and
    // transposed back at the end.
    vecd planes((size_t) (E * n * n));
    for (int64_t p = 0; p < n * n; ++p) {
        for (int64_t e = 0; e < E; ++e) {
            planes[(size_t) (e * n * n + p)] = table[(size_t) (p * E + e)];
        }
    }
    vecd out;
    // The filter depends on the type: antialiased for paddleocr, bilinear for ling3vl and qwen3vl,
    // and bicubic for the glm types, the only others that reach this function. The call is made
    // even if the grid already has the table's size.
    if (type == "paddleocr") {
        out = proj_ref::interpolate_antialias(planes, n, n, gx, gy);
    } else if (type == "ling3vl" || type == "qwen3vl_merger") {
        out = proj_ref::interpolate(planes, n, n, gx, gy, proj_ref::INTERP_BILINEAR, true);
    } else {
        out = proj_ref::interpolate(planes, n, n, gx, gy, proj_ref::INTERP_BICUBIC);
    }
    vecd rows((size_t) (E * gx * gy));
    for (int64_t p = 0; p < gx * gy; ++p) {
        for (int64_t e = 0; e < E; ++e) {
            rows[(size_t) (p * E + e)] = out[(size_t) (e * gx * gy + p)];
        }
    }
    return rows;
}

// magevl's rotation of x [Dh, H, n]: pair (k, k + Dh/2) turns by position / factor, the first
// element with the first half of the factors and the second with the second half; the position is
// the stream of k's section.
vecd rope_two_half(const vecd & x, int64_t Dh, int64_t H, int64_t n, const std::vector<int32_t> & pos,
                   const std::vector<float> & factors) {
    const int64_t half = Dh / 2;
    // The unit that splits the pairs into sections of 4, 6 and 6 units. A head width of 64 gives u
    // = 2 and ends at 8, 20 and 32, so the sections hold 8, 12 and 12 pairs. The last end equals
    // half, which leaves nothing for stream 3.
    const int64_t u = Dh / 32;
    const int64_t ends[3] = {4 * u, 10 * u, 16 * u};
    vecd y = x;
    for (int64_t t = 0; t < n; ++t) {
        for (int64_t h = 0; h < H; ++h) {
            // The offset of one head of one token: features vary fastest, then heads, then tokens.
            const size_t row = (size_t) ((t * H + h) * Dh);
            for (int64_t k = 0; k < half; ++k) {
                const int stream = k < ends[0] ? 0 : k < ends[1] ? 1 : k < ends[2] ? 2 : 3;
                const double p = pos[(size_t) (stream * n + t)];
                // The two elements of a pair turn by different angles, because each divides the
                // position by its own factor. Stream 0 is zero for magevl, so the first 8 pairs of
                // a head of 64 pass through unchanged.
                const double ta = p / factors[(size_t) k];
                const double tb = p / factors[(size_t) (half + k)];
                const double a = x[row + (size_t) k];
                const double b = x[row + (size_t) (k + half)];
                y[row + (size_t) k] = a * std::cos(ta) - b * std::sin(ta);
                y[row + (size_t) (k + half)] = a * std::sin(tb) + b * std::cos(tb);
            }
        }
    }
    return y;
}

// Rows of the 2x2 neighbourhoods of a row-major grid, feature index (dy*2 + dx)*E + c.
vecd pixel_shuffle(const vecd & x, int64_t gx, int64_t gy, int64_t E) {
    // Turns four rows of width E into one of width 4 * E, so n patches become n / 4 rows. Both
    // grid sides have to be even. It serves the encoders that keep their patches row-major up to
    // the projector.
    vecd out;
    for (int64_t by = 0; by < gy / 2; ++by) {
        for (int64_t bx = 0; bx < gx / 2; ++bx) {
            for (int64_t j = 0; j < 4; ++j) {
                // The row-major index of patch j of the block. With gx = 6, by = 0, bx = 1 and j =
                // 2 it is 1 * 6 + 2 + 0 = 8, the patch below the block's first.
                const int64_t p = (2 * by + j / 2) * gx + 2 * bx + j % 2;
                out.insert(out.end(), x.begin() + (long) (p * E), x.begin() + (long) ((p + 1) * E));
            }
        }
    }
    return out;
}

// FFN_GELU goes through gelu_table, while the other kinds, FFN_GELU_ERF among them, go through
// activate. The two GELU kinds are thus kept apart.
double act(ffn_op_type kind, double v) { return kind == FFN_GELU ? gelu_table(v) : activate(kind, v); }

// The reference for a two-layer merger: in -> M, activation, M -> D. The input is a flat array, so
// passing 4 * E as `in` makes four consecutive patch rows count as one input row without moving
// data.
vecd mlp(const projector_weights & W, const vecd & x, const std::string & a, const std::string & b, int64_t in,
         ffn_op_type kind) {
    vecd h = proj_ref::add_rows(proj_ref::mul_mat(W.w(a + ".weight"), in, M, x), W.w(a + ".bias"));
    h = proj_ref::map(h, [kind](double v) { return act(kind, v); });
    return proj_ref::add_rows(proj_ref::mul_mat(W.w(b + ".weight"), M, D, h), W.w(b + ".bias"));
}

// The token layout of deepseek41v: the start row, each row of cells closed by a row end, the end row.
std::vector<int32_t> layout_41v(int32_t w, int32_t h) {
    // The entries index a list of rows: 0 to A - 1 are the image cells, A is the start row, A + 1
    // the end row and A + 2 the row end. For w = 3 and h = 2 the result is 6, 0 1 2 8, 3 4 5 8, 7,
    // which is 10 entries.
    const int32_t A = w * h;
    std::vector<int32_t> out = {A};
    for (int32_t r = 0; r < h; ++r) {
        for (int32_t c = 0; c < w; ++c) {
            out.push_back(r * w + c);
        }
        out.push_back(A + 2);
    }
    out.push_back(A + 1);
    return out;
}

// The deepseek4v layout: `extra` fill rows, the start row, row pairs interleaved cell by cell with a
// row end after each row (rows past the grid filled), fill rows up to an even pair count, the end row.
std::vector<int32_t> layout_4v(int32_t w, int32_t h, int32_t extra) {
    // Uses the same indices as layout_41v, with one more at A + 3 for the fill row.
    const int32_t A = w * h;
    const int32_t fill = A + 3;
    // Rows are emitted in pairs, so an odd row count is rounded up and the added row is filled.
    const int32_t h2 = h + h % 2;
    std::vector<int32_t> out((size_t) extra, fill);
    out.push_back(A);
    for (int32_t pr = 0; pr < h2 / 2; ++pr) {
        for (int32_t c = 0; c <= w; ++c) {
            for (int32_t dr = 0; dr < 2; ++dr) {
                const int32_t r = 2 * pr + dr;
                // The test for a row past the grid comes first, so such a row gets fill in its
                // row-end column too. For w = 2 and h = 3 (A = 6, fill = 9) the first pair gives 0
                // 2 1 3 8 8 and the second 4 9 5 9 8 9.
                out.push_back(r >= h ? fill : c == w ? A + 2 : r * w + c);
            }
        }
    }
    // Each pair of rows yields w + 1 pairs of entries. A 14 x 14 grid yields 15 * 7 = 105, which
    // is odd, so two fill entries follow; with the start and end rows the total is 210 + 2 + 2 =
    // 214. For w = 2 and h = 3 the count is 6 and nothing is added.
    if (((w + 1) * (h2 / 2)) % 2 != 0) {
        out.push_back(fill);
        out.push_back(fill);
    }
    out.push_back(A + 1);
    return out;
}

// Computes the expected output from the loaded weights: patch embedding, position table,
// reordering, the layers, the last norm, then the projector of the type. It reads the rotation
// base, the clamp limit and other values from the model's hyper-parameters, so prepare has to run
// before it. Each type returns from its own projector branch, and the deepseek pair falls through
// to the end.
vecd encoder_reference(const projector_weights & W, const encoder_case & c, const std::vector<float> & raw) {
    const mtmd_model & model = W.model();
    const int64_t E = c.E;
    const int64_t H = c.H;
    const int64_t Dh = E / H;
    const int64_t gx = c.nx / P;
    const int64_t gy = c.ny / P;
    const int64_t n = gx * gy;
    // Taken from the loaded model, so the layers use whatever activation the model was given.
    // Several projectors below use a fixed kind instead.
    const ffn_op_type ffn = (ffn_op_type) model.hparams.ffn_op;
    const bool rms = dots(c) || glm(c) || deepseek(c);
    const double eps = model.hparams.eps;
    // Normalizes rows of width K, then scales by the weight w. The weight has to exist; the bias
    // is optional, and an empty or absent name skips it. This lets the RMS and the layer-norm
    // encoders share the same calls.
    const auto norm = [&](const vecd & x, int64_t K, bool use_rms, double e, const std::string & w,
                          const std::string & b) {
        vecd y = use_rms ? proj_ref::rms_norm(x, K, e) : proj_ref::layer_norm(x, K, e);
        y = proj_ref::mul_rows(y, W.w(w));
        return !b.empty() && W.has(b) ? proj_ref::add_rows(y, W.w(b)) : y;
    };

    // the patch embedding, rows by patch
    const size_t per = (size_t) (c.nx * c.ny * 3);
    // The input holds whole frames one after the other, so the first nx * ny * 3 values are frame
    // one.
    const vecd f0(raw.begin(), raw.begin() + (long) per);
    vecd by_patch = patch_reference(f0, c.nx, c.ny, 1, W.w("v.patch_embd.weight"), P, E);
    // The two convolutions are summed, so a batch of two frames still gives gx * gy rows. A single
    // frame goes through both kernels.
    if (two_kernels(c)) {
        const vecd f1 = c.n_frames == 2 ? vecd(raw.begin() + (long) per, raw.end()) : f0;
        by_patch = proj_ref::add(by_patch, patch_reference(f1, c.nx, c.ny, 1, W.w("v.patch_embd.weight.1"), P, E));
    }
    // Added once, after the kernels have been summed; adding it per kernel would count it twice.
    if (!is_type(c, "magevl") && W.has("v.patch_embd.bias")) {
        by_patch = proj_ref::add_rows(by_patch, W.w("v.patch_embd.bias"));
    }
    if (glm(c) && c.norm_embd) {
        by_patch = norm(by_patch, E, true, eps, "v.norm_embd.weight", "");
    }
    // The types named here take their positions from the rotation alone, so a table is not added
    // for them even if a case sets a table side.
    const bool table = c.table_side > 0 && !is_type(c, "magevl") && !dots(c) && !deepseek(c);
    if (table) {
        // This has to come before the reordering: the resized rows are indexed y * gx + x, the
        // same as by_patch. After gather_rows they would land on the wrong patches in block order.
        by_patch =
            proj_ref::add(by_patch, resized_table(W.w("v.position_embd.weight"), E, c.table_side, gx, gy, type_of(c)));
    }
    const std::vector<patch> order = patch_order(gx, gy, block_order(c));
    vecd x = gather_rows(by_patch, order, gx, E);
    // The norm works on each row separately and runs after the position table has been added, so
    // the table is normalized together with the patch.
    if (qwen3vl(c) && c.pre_norm) {
        x = norm(x, E, false, eps, "v.pre_ln.weight", "v.pre_ln.bias");
    }

    // positions per token: y, x, y, x; magevl 0, y, x, 0; deepseek y, x, 0, 0
    std::vector<int32_t> pos((size_t) (4 * n), 0);
    // Positions follow the order the rows are kept in, not the row-major index. In block order
    // with gx = 4, row 4 is patch (0, 2) and gets y = 0, x = 2. All n values of one stream are
    // stored before the next stream begins.
    for (int64_t k = 0; k < n; ++k) {
        const int32_t y = (int32_t) order[(size_t) k].y;
        const int32_t xx = (int32_t) order[(size_t) k].x;
        const std::array<int32_t, 4> v = is_type(c, "magevl") ? std::array<int32_t, 4>{0, y, xx, 0}
                                         : deepseek(c)        ? std::array<int32_t, 4>{y, xx, 0, 0}
                                                              : std::array<int32_t, 4>{y, xx, y, xx};
        for (int s = 0; s < 4; ++s) {
            pos[(size_t) (s * n + k)] = v[(size_t) s];
        }
    }
    // For glm and deepseek this is the value prepare sets, 1000; the others use 10000. An encoder
    // that ignored the model's base would therefore disagree with the reference.
    const double base = glm(c) || deepseek(c) ? model.hparams.rope_theta : 10000.0;
    // With a head width of 8 the sections are 2, 2, 2, 2, or 2, 2, 0, 0 for deepseek, whose last
    // two streams are zero and unused. magevl does not use these, as it has its own section ends
    // in rope_two_half.
    const std::array<int, 4> sections =
        deepseek(c) ? std::array<int, 4>{(int) Dh / 4, (int) Dh / 4, 0, 0}
                    : std::array<int, 4>{(int) Dh / 4, (int) Dh / 4, (int) Dh / 4, (int) Dh / 4};
    const std::vector<float> factors = magevl_factors(Dh);
    // The one place that chooses the rotation, applied to queries and keys in both the fused and
    // the separate form below.
    const auto turn = [&](const vecd & v) {
        return is_type(c, "magevl")
                   ? rope_two_half(v, Dh, H, n, pos, factors)
                   : proj_ref::rope(v, Dh, H, n, pos, Dh / 2, proj_ref::ROPE_VISION, base, 1.0, sections);
    };

    std::vector<vecd> deepstack;
    // Each layer normalizes before the attention and again before the feed-forward, and adds each
    // result to its unnormalized input.
    for (int il = 0; il < c.n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const vecd h = norm(x, E, rms, eps, b + "ln1.weight", b + "ln1.bias");
        const auto proj = [&](const char * nm) {
            return proj_ref::add_rows(proj_ref::mul_mat(W.w(b + nm + ".weight"), E, E, h), W.w(b + nm + ".bias"));
        };
        vecd Q, K, V;
        if (qwen3vl(c)) {
            // Each output row is 3 * E wide: the first E values are the query, the next E the key,
            // the last E the value. They are cut apart row by row so that each ends up as n rows
            // of E, the form the separate matrices give.
            const vecd qkv = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_qkv.weight"), E, 3 * E, h),
                                                W.w(b + "attn_qkv.bias"));
            for (int64_t t = 0; t < n; ++t) {
                const auto row = qkv.begin() + (long) (t * 3 * E);
                Q.insert(Q.end(), row, row + (long) E);
                K.insert(K.end(), row + (long) E, row + (long) (2 * E));
                V.insert(V.end(), row + (long) (2 * E), row + (long) (3 * E));
            }
            Q = turn(Q);
            K = turn(K);
        } else {
            // Only queries and keys are rotated. Values stay as projected, so position affects the
            // attention weights and not what is summed.
            Q = turn(proj("attn_q"));
            K = turn(proj("attn_k"));
            V = proj("attn_v");
        }
        // The scale uses the head width, not E: for E = 32 and 4 heads it is 1 / sqrt(8).
        vecd attn = proj_ref::attention(Q, K, V, Dh, H, H, n, n, {}, 1.0 / std::sqrt((double) Dh), {});
        attn = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "attn_out.weight"), E, E, attn), W.w(b + "attn_out.bias"));
        const vecd ffn_inp = proj_ref::add(attn, x);
        vecd y = norm(ffn_inp, E, rms, eps, b + "ln2.weight", b + "ln2.bias");
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_up.weight"), E, F, y), W.w(b + "ffn_up.bias"));
        y = proj_ref::map(y, [ffn](double v) { return act(ffn, v); });
        y = proj_ref::add_rows(proj_ref::mul_mat(W.w(b + "ffn_down.weight"), F, E, y), W.w(b + "ffn_down.bias"));
        x = proj_ref::add(ffn_inp, y);
        // Reads the layer's finished output, before the final norm, and leaves x untouched for the
        // next layer. With a merge of 4, 24 rows of 32 are regrouped into 6 rows of 128, and block
        // order makes each group one 2x2 block. The activation is FFN_GELU whatever the model's
        // own is.
        if (qwen3vl(c) && ((c.deepstack >> il) & 1u) != 0) {
            // rows of m consecutive patches, normed over their whole width
            const int64_t mE = deepstack_merge(c) * E;
            const std::string d = "v.deepstack." + std::to_string(il) + ".";
            deepstack.push_back(mlp(W, norm(x, mE, false, eps, d + "norm.weight", d + "norm.bias"), d + "fc1",
                                    d + "fc2", mE, FFN_GELU));
        }
    }
    if (dots(c)) {
        // the projector's norm is the encoder's last
        x = norm(x, E, true, eps, "mm.post_norm.weight", "");
    } else if (W.has("v.post_ln.weight")) {
        x = norm(x, E, rms, eps, "v.post_ln.weight", "v.post_ln.bias");
    }

    // A second norm follows the final one, still per patch of width E. The rows are already in
    // block order, so the merger reads four of them as one without a shuffle.
    if (is_type(c, "ling3vl")) {
        x = norm(x, E, false, eps, "mm.input_norm.weight", "mm.input_norm.bias");
        return mlp(W, x, "mm.0", "mm.2", 4 * E, FFN_GELU);
    }
    if (is_type(c, "magevl")) {
        return mlp(W, x, "mm.0", "mm.2", 4 * E, ffn);
    }
    if (qwen3vl(c)) {
        // each output row: the merger's, then every deepstack merger's in layer order
        const vecd merged = mlp(W, x, "mm.0", "mm.2", 4 * E, FFN_GELU);
        vecd out;
        // Every deepstack result needs the merger's n / 4 rows for this to line up, which holds
        // only for groups of four patches. With two deepstack mergers each row is 3 * 48 = 144
        // wide.
        for (int64_t t = 0; t < n / 4; ++t) {
            out.insert(out.end(), merged.begin() + (long) (t * D), merged.begin() + (long) ((t + 1) * D));
            for (const vecd & d : deepstack) {
                out.insert(out.end(), d.begin() + (long) (t * D), d.begin() + (long) ((t + 1) * D));
            }
        }
        return out;
    }
    // The rows are row-major here, so the blocks are collected after the norm, which works per
    // patch. The epsilon is a constant rather than the model's.
    if (is_type(c, "paddleocr")) {
        x = norm(x, E, false, 1e-5, "mm.input_norm.weight", "mm.input_norm.bias");
        return mlp(W, pixel_shuffle(x, gx, gy, E), "mm.1", "mm.2", 4 * E, ffn);
    }
    // Follows the same path as paddleocr, but with an epsilon of 1e-6 and the erf form of GELU
    // instead of the model's activation.
    if (dots(c)) {
        x = norm(x, E, false, 1e-6, "mm.input_norm.weight", "mm.input_norm.bias");
        return mlp(W, pixel_shuffle(x, gx, gy, E), "mm.0", "mm.2", 4 * E, FFN_GELU_ERF);
    }
    if (glm(c)) {
        // each block of four consecutive rows through the 2x2 kernel [kx, ky, E, C1], whose
        // convolution reads half-precision columns
        const vecd k = W.w("mm.patch_merger.weight");
        const vecd kb = W.w("mm.patch_merger.bias");
        vecd merged;
        for (int64_t blk = 0; blk < n / 4; ++blk) {
            for (int64_t oc = 0; oc < C1; ++oc) {
                double s = kb[(size_t) oc];
                for (int64_t j = 0; j < 4; ++j) {
                    const int64_t dy = j / 2;
                    const int64_t dx = j % 2;
                    for (int64_t e = 0; e < E; ++e) {
                        // Block order puts the patch at row dy, column dx at offset dy * 2 + dx,
                        // so j selects both the input row and the kernel cell. The input is
                        // rounded to half precision to match the convolution, while the kernel
                        // values are used as loaded.
                        s += k[(size_t) (((oc * E + e) * 2 + dy) * 2 + dx)] * half(x[(size_t) ((blk * 4 + j) * E + e)]);
                    }
                }
                merged.push_back(s);
            }
        }
        // This projection has no bias, and the activation after its norm is the erf form of GELU,
        // separate from the model's activation used for the gate.
        vecd y = proj_ref::mul_mat(W.w("mm.model.fc.weight"), C1, C2, merged);
        y = norm(y, C2, false, 1e-5, "mm.post_norm.weight", "mm.post_norm.bias");
        y = proj_ref::map(y, proj_ref::gelu_erf);
        const vecd up = proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.up.weight"), C2, F2, y), W.w("mm.up.bias"));
        vecd g = proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.gate.weight"), C2, F2, y), W.w("mm.gate.bias"));
        // A limit of zero turns the clamping off. Otherwise both clamps come before the product,
        // and the gate's comes before its activation: with 0.5, a gate of 0.8 becomes 0.5 but -2
        // stays, while an up value of -2 becomes -0.5.
        const double limit = model.hparams.swiglu_limit;
        for (size_t i = 0; i < g.size(); ++i) {
            // glm5v clamps the gate from above and the up projection on both sides
            g[i] = limit > 0.0 ? act(ffn, std::min(g[i], limit)) * std::max(-limit, std::min(up[i], limit))
                               : act(ffn, g[i]) * up[i];
        }
        return proj_ref::add_rows(proj_ref::mul_mat(W.w("mm.down.weight"), F2, D, g), W.w("mm.down.bias"));
    }

    // deepseek: each zero-padded 2x2 block one row, feature c*4 + dy*2 + dx
    const int64_t w = (gx + 1) / 2;
    const int64_t hh = (gy + 1) / 2;
    vecd cells;
    for (int64_t by = 0; by < hh; ++by) {
        for (int64_t bx = 0; bx < w; ++bx) {
            // The feature loop is outside the patch loop, so the four patches' values of one
            // feature sit together. pixel_shuffle keeps each patch's features together instead,
            // and the two are not interchangeable.
            for (int64_t e = 0; e < E; ++e) {
                for (int64_t j = 0; j < 4; ++j) {
                    const int64_t y = 2 * by + j / 2;
                    const int64_t xx = 2 * bx + j % 2;
                    // Patches past the grid's edge count as zero. The bounds test has to come
                    // before the read, which would otherwise take a value from the next row or
                    // past the end.
                    const double v = y < gy && xx < gx ? x[(size_t) ((y * gx + xx) * E + e)] : 0.0;
                    // the block rows take the patch kernel's type
                    cells.push_back(c.half_patch_kernel ? half(v) : v);
                }
            }
        }
    }
    vecd rows = mlp(W, cells, "mm.1", "mm.2", 4 * E, FFN_GELU_ERF);
    // The order of these rows is the meaning of the layout indices: after the A image rows come
    // start at A, end at A + 1, row end at A + 2, and the pad row at A + 3. Changing it means
    // changing both layout functions.
    for (const char * s : {"v.token_embd.img_start", "v.token_embd.img_end", "v.image_newline"}) {
        const vecd r = W.w(s);
        rows.insert(rows.end(), r.begin(), r.end());
    }
    const bool v4 = is_type(c, "deepseek4v");
    if (v4) {
        const vecd r = W.w("v.token_embd.img_pad");
        rows.insert(rows.end(), r.begin(), r.end());
    }
    const std::vector<int32_t> layout =
        v4 ? layout_4v((int32_t) w, (int32_t) hh, c.n_added_tokens) : layout_41v((int32_t) w, (int32_t) hh);
    vecd out;
    // Copies one row per layout entry. Marker rows may be copied many times, while each image row
    // appears once.
    for (const int32_t i : layout) {
        out.insert(out.end(), rows.begin() + (long) (i * D), rows.begin() + (long) ((i + 1) * D));
    }
    return out;
}

// The list is built anew on each call. The other two tests pick entries by their exact `what`
// text, so renaming one means updating those tables too.
std::vector<encoder_case> cases() {
    return {
        {"ling3vl, a resized table", "ling3vl", 32, 4, 2, 3, false, 48, 32, 1, 0, false, 0, 0u, false},
        {"ling3vl, a batch of two frames", "ling3vl", 32, 4, 2, 4, false, 32, 48, 2, 0, false, 0, 0u, false},
        {"paddleocr, a resized table", "paddleocr", 32, 4, 2, 3, false, 48, 32, 1, 0, false, 0, 0u, false},
        {"dots_ocr", "dots_ocr", 32, 4, 2, 0, false, 48, 32, 1, 0, false, 0, 0u, false},
        {"dots3note_v", "dots3note_v", 32, 4, 1, 0, false, 32, 48, 1, 0, false, 0, 0u, false},
        {"magevl, head 64: sections 8 12 12 0", "magevl", 64, 1, 2, 0, false, 32, 48, 1, 0, false, 0, 0u, false},
        {"glm4v with a resized table and the input norm", "glm4v", 32, 4, 2, 3, true, 48, 32, 1, 0, false, 0, 0u,
         false},
        {"glm4v without a table or input norm", "glm4v", 32, 4, 2, 0, false, 32, 48, 1, 0, false, 0, 0u, false},
        {"glm5v, a clamped gated feed-forward", "glm5v", 32, 4, 1, 3, false, 32, 32, 1, 0, false, 0, 0u, false},
        {"deepseek4v, 27x27 patches", "deepseek4v", 32, 4, 1, 0, false, 27 * 8, 27 * 8, 1, 0, false, 0, 0u, false},
        {"deepseek4v, an odd row count and fill tokens", "deepseek4v", 32, 4, 2, 0, false, 32, 40, 1, 2, false, 0, 0u,
         false},
        {"deepseek41v, a partial block column", "deepseek41v", 32, 4, 2, 0, false, 40, 24, 1, 0, false, 0, 0u, false},
        {"deepseek41v, block rows in half precision", "deepseek41v", 32, 4, 1, 0, false, 32, 32, 1, 0, true, 0, 0u,
         false},
        {"qwen3vl without deepstack, merge factor 3", "qwen3vl_merger", 32, 4, 2, 3, false, 48, 32, 1, 0, false, 3, 0u,
         false},
        {"qwen3vl, deepstack after both layers, merge factor 2", "qwen3vl_merger", 32, 4, 2, 4, false, 32, 32, 1, 0,
         false, 2, 3u, false},
        {"qwen3vl, deepstack after layer 1, merge factor 0, a pre-norm", "qwen3vl_merger", 32, 4, 2, 3, false, 32, 48,
         1, 0, false, 0, 2u, true},
        {"qwen3vl, deepstack, a batch of two frames", "qwen3vl_merger", 32, 4, 1, 4, false, 32, 48, 2, 0, false, 2, 1u,
         false},
    };
}

// Returns a copy, so callers may bind it to a const reference, which keeps the temporary alive. An
// unknown name throws, so a misspelt entry in a table fails its test rather than being skipped.
encoder_case case_named(const std::string & what) {
    for (const encoder_case & c : cases()) {
        if (what == c.what) {
            return c;
        }
    }
    throw std::invalid_argument("no case " + what);
}

// Expects n_frames planar images one after the other. The added tokens are set on every entry, and
// two_frames marks the pair as belonging together.
mtmd_image_f32_batch make_batch(const encoder_case & c, const std::vector<float> & planes) {
    mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, planes, c.n_frames);
    for (mtmd_image_f32 & img : batch.entries) {
        img.n_added_tokens = c.n_added_tokens;
    }
    batch.two_frames = c.n_frames == 2;
    return batch;
}

// The loaded model with the values the test fixes: magevl's factors and a rotation base that is
// not the default.
void prepare(mtmd_model & model, const encoder_case & c) {
    // Runs on the loaded model before the reference, the encode or the graph build, since these
    // read the values set here.
    model.hparams.warmup_image_size = 64;   // a small warm-up graph
    if (is_type(c, "magevl")) {
        // The count comes from the tensor itself, while the reference asks for one factor per head
        // feature, so the two have to be equal. A missing tensor makes `at` throw.
        nabla_tensor * t = model.named_tensors.at("v.rope_freqs.weight");
        const std::vector<float> v = magevl_factors(nabla_nelements(t));
        nabla_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
    if (glm(c) || deepseek(c)) {
        model.hparams.rope_theta = 1000.0f;
    }
    if (is_type(c, "glm5v")) {
        model.hparams.swiglu_limit = 0.5f;   // low enough that both clamps engage
    }
    // Set directly on the loaded model, so the case's merge factor, 0 included, is what the
    // encoder sees.
    if (qwen3vl(c)) {
        model.hparams.n_merge = c.n_merge;
    }
}

TEST(MropeVitEncoders, EncodeAgreesWithTheReference) {
    for (const encoder_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 41));
        mtmd_model & model = W.model();
        prepare(model, c);
        std::vector<float> raw = random_uniform((size_t) (c.nx * c.ny * 3 * c.n_frames), -1.0f, 1.0f, 43);
        // Rounded before both sides see it, so the reference and the encoder start from the same
        // pixels and the rounding adds no difference.
        for (float & v : raw) {
            v = (float) half(v);   // the convolution reads half-precision columns
        }
        const vecd want = encoder_reference(W, c, raw);
        mtmd_image_f32_batch batch = make_batch(c, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        // Stops the case if the model's row count and the reference disagree, before values are
        // compared. For the deepseek41v partial block case this is 10 rows of 48, or 480 values.
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) out_width(c));
        expect_encode_matches(model, batch, want, {{0, 1e-4}, {1, 1e-3}});
    }
}

// The output rows of each class and the named steps it leaves in its graph.
TEST(MropeVitEncoders, GraphsHaveTheirShapesAndNamedSteps) {
    // Each entry names a case, some nodes with their expected row counts, and nodes that must not
    // exist. The counts follow from the case's size: 48 x 32 pixels are 24 patches, which merge
    // into 6 rows.
    const struct {
        const char * what;
        std::vector<std::pair<std::string, int64_t>> rows;   // named node and its ne[1]
        std::vector<std::string> absent;
    } expect[] = {
        {"ling3vl, a resized table", {{"merger_norm", 24}, {"patch_bias", 24}}, {}},
        {"paddleocr, a resized table", {{"vit_out", 24}, {"mlp_out", 6}}, {}},
        {"dots_ocr", {{"vit_out", 24}, {"after_patch_merger", 6}, {"after_projector", 6}}, {}},
        {"glm4v with a resized table and the input norm",
         {{"patch_bias", 24}, {"learned_pos_embd", 24}, {"after_fc_proj", 6}, {"after_ffn_proj", 6}},
         {}},
        {"glm4v without a table or input norm", {{"vit_out", 24}, {"after_ffn_proj", 6}}, {"learned_pos_embd"}},
        // 27 x 27 patches pad to 28 x 28: 14 x 14 grid rows, then 15 x 14 + 2 + 2 layout rows
        {"deepseek4v, 27x27 patches", {{"aligner_out", 196}, {"layout_idx", 214}}, {}},
        {"deepseek41v, a partial block column", {{"aligner_out", 6}, {"layout_idx", 10}}, {}},
        {"qwen3vl without deepstack, merge factor 3",
         {{"patch_bias", 24}, {"inp_pos_emb", 24}, {"positions", 96}, {"merger_out", 6}},
         {"deepstack-0", "deepstack-1", "pre_ln"}},
        // merge factor 0 still gathers four patches into each deepstack row
        {"qwen3vl, deepstack after layer 1, merge factor 0, a pre-norm",
         {{"pre_ln", 24}, {"deepstack-1", 6}, {"merger_out", 6}},
         {"deepstack-0"}},
    };
    for (const auto & e : expect) {
        const encoder_case & c = case_named(e.what);
        SCOPED_TRACE(c.what);
        projector_weights W(encoder_file(c, 5));
        prepare(W.model(), c);
        projector_graph_env env(W.model(), 0);
        // A constant image is enough here, as this test builds the graphs and checks shapes
        // without computing values.
        const mtmd_image_f32_batch batch =
            make_batch(c, std::vector<float>((size_t) (c.nx * c.ny * 3 * c.n_frames), 0.25f));
        // The class is chosen by hand, and the last branch takes every remaining type as deepseek.
        // No magevl case is listed above; adding one needs its own branch.
        std::unique_ptr<mtmd_graph> g;
        if (is_type(c, "ling3vl")) {
            g.reset(new mtmd_graph_ling3vl(env.subctx(), batch.entries[0]));
        } else if (is_type(c, "paddleocr")) {
            g.reset(new mtmd_graph_paddleocr(env.subctx(), batch.entries[0]));
        } else if (dots(c)) {
            g.reset(new mtmd_graph_dotsocr(env.subctx(), batch.entries[0]));
        } else if (glm(c)) {
            g.reset(new mtmd_graph_glm4v(env.subctx(), batch.entries[0]));
        } else if (qwen3vl(c)) {
            g.reset(new mtmd_graph_qwen3vl(env.subctx(), batch.entries[0]));
        } else {
            g.reset(new mtmd_graph_deepseek4v(env.subctx(), batch.entries[0]));
        }
        // Has to be set before build, which is when the graph is laid out.
        g->n_batch = c.n_frames;
        nabla_cgraph * gf = g->build();
        for (const auto & r : e.rows) {
            const nabla_tensor * t = nabla_graph_get_tensor(gf, r.first.c_str());
            ASSERT_NE(t, nullptr) << r.first;
            // These two nodes are one-dimensional, so their length is in ne[0]. The positions hold
            // four streams of 24 patches, hence 96.
            const bool flat = r.first == "layout_idx" || r.first == "positions";
            EXPECT_EQ(flat ? t->ne[0] : t->ne[1], r.second) << r.first;
        }
        for (const std::string & n : e.absent) {
            EXPECT_EQ(nabla_graph_get_tensor(gf, n.c_str()), nullptr) << n;
        }
        // The last node is the encoder's output. Its width is checked against both the test's own
        // formula and the model's answer, and its row count against the count the model announces.
        const nabla_tensor * out = nabla_graph_node(gf, -1);
        EXPECT_EQ(out->ne[0], out_width(c));
        EXPECT_EQ(out->ne[0], mtmd_model_n_mmproj_embd(W.model()));
        EXPECT_EQ(out->ne[1], mtmd_model_n_output_tokens(W.model(), batch.entries[0]));
    }
}

TEST(MropeVitEncoders, RefuseWhatTheyCannotEncode) {
    // In this style the child process runs the test again from the start instead of just forking,
    // which suits code that may already have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char * what;
        const char * model;   // the case whose file is refused
        // Applied before the model is loaded, for tensors that should be missing from the file;
        // null leaves the file as the case makes it.
        std::function<void(projector_file &)> edit;
        // Applied after prepare, so it can override what prepare set. That order also lets the
        // frequency factors be removed after prepare has written to them.
        std::function<void(mtmd_model &)> hparams;
        // Replaces the case's image size, which is how the entries with part of a block get a
        // width or height of 40 pixels, five patches.
        int nx, ny;
        // A regular expression matched against what the dying process prints, so parentheses and
        // other special characters in the expected condition have to be escaped.
        const char * message;
    } refusals[] = {
        {"paddleocr, a width of one patch past a block", "paddleocr, a resized table", nullptr, nullptr, 40, 32,
         "img.nx\\(\\) % \\(patch_size \\* model.hparams.n_merge\\) == 0"},
        {"paddleocr, a height of one patch past a block", "paddleocr, a resized table", nullptr, nullptr, 32, 40,
         "img.ny\\(\\) % \\(patch_size \\* model.hparams.n_merge\\) == 0"},
        {"dots_ocr with no merge factor", "dots_ocr", nullptr, [](mtmd_model & m) { m.hparams.n_merge = 0; }, 32, 32,
         "hparams.n_merge > 0"},
        {"magevl merging 4x4 blocks", "magevl, head 64: sections 8 12 12 0", nullptr,
         [](mtmd_model & m) { m.hparams.n_merge = 4; }, 32, 32, "hparams.n_merge == 2"},
        {"glm4v without a patch bias", "glm4v without a table or input norm",
         [](projector_file & f) { f.erase_tensor("v.patch_embd.bias"); }, nullptr, 32, 32,
         "model.patch_bias != nullptr"},
        {"glm4v with half a block", "glm4v without a table or input norm", nullptr, nullptr, 40, 32,
         "img.nx\\(\\) % \\(patch_size \\* 2\\) == 0"},
        {"glm4v with no merge factor", "glm4v without a table or input norm", nullptr,
         [](mtmd_model & m) { m.hparams.n_merge = 0; }, 32, 32, "n_merge > 0"},
        {"glm4v merging 3x3 blocks", "glm4v without a table or input norm", nullptr,
         [](mtmd_model & m) { m.hparams.n_merge = 3; }, 48, 48, "n_merge == 2"},
        {"ling3vl with half a block", "ling3vl, a resized table", nullptr, nullptr, 32, 40,
         "img.ny\\(\\) % \\(patch_size \\* 2\\) == 0"},
        {"deepseek41v without its row-end row", "deepseek41v, a partial block column", nullptr,
         [](mtmd_model & m) { m.image_newline = nullptr; }, 40, 24, "n_marker_rows == \\(v4 \\? 4 : 3\\)"},
        {"qwen3vl without a patch bias", "qwen3vl without deepstack, merge factor 3",
         [](projector_file & f) { f.erase_tensor("v.patch_embd.bias"); }, nullptr, 32, 32,
         "model.patch_bias != nullptr"},
        {"qwen3vl without a position table", "qwen3vl without deepstack, merge factor 3",
         [](projector_file & f) { f.erase_tensor("v.position_embd.weight"); }, nullptr, 32, 32,
         "model.position_embeddings != nullptr"},
        {"qwen3vl with a class token", "qwen3vl without deepstack, merge factor 3", nullptr,
         [](mtmd_model & m) { m.class_embedding = m.patch_bias; }, 32, 32, "model.class_embedding == nullptr"},
        // deepstack rows of 3x3 patches cannot sit beside the merger's 2x2 rows
        {"qwen3vl with deepstack, merge factor 3", "qwen3vl, deepstack after both layers, merge factor 2", nullptr,
         [](mtmd_model & m) { m.hparams.n_merge = 3; }, 48, 48,
         "a deepstack merge of 9 patches does not match the 2x2 merger"},
        {"magevl without its frequency factors", "magevl, head 64: sections 8 12 12 0", nullptr,
         [](mtmd_model & m) { m.named_tensors.erase("v.rope_freqs.weight"); }, 32, 32, "freqs != nullptr"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        const encoder_case & c = case_named(r.model);
        projector_file f = encoder_file(c, 3);
        if (r.edit) {
            r.edit(f);
        }
        projector_weights W(std::move(f));
        prepare(W.model(), c);
        if (r.hparams) {
            r.hparams(W.model());
        }
        projector_graph_env env(W.model(), 0);
        // Only the image changes in this copy; the model was built from the case itself. One frame
        // is used whatever the case says, matching the pixel count passed below.
        encoder_case sized = c;
        sized.nx = r.nx;
        sized.ny = r.ny;
        sized.n_frames = 1;
        const mtmd_image_f32_batch batch = make_batch(sized, std::vector<float>((size_t) (r.nx * r.ny * 3), 0.0f));
        // Passes only if the run ends the process and prints the expected text. An encoder that
        // stops for a different reason fails the entry.
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
