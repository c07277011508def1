// The document encoders on the windowed SAM backbone (deepseekocr and deepseekocr2) encoded through
// a sub-context, which fills their distance and mask inputs, against a double-precision forward
// pass: windows padded to whole windows, decomposed relative positions, the neck, then the CLIP-style
// encoder and the token layout, or the causal-query transformer.
#include "encoders/vision/mtmd-graph-deepseekocr.h"

#include "image/mtmd-image.h"

#include "projector-graph-env.h"
#include "projector-vit-reference.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;
using proj_ref::vecd;

namespace {

// A tile of S pixels gives S / P patches per side, and the two stride-2 convolutions behind the
// neck quarter that, so 640 pixels become 40 patches and then 10 tokens per side.
const int64_t P = 16;    // patch size of both types
const int64_t C = 16;    // backbone width
// C must divide by HS: each head gets C / HS = 8 values, which is also the row width of the
// relative distance tables.
const int64_t HS = 2;    // backbone heads
const int64_t FS = 24;   // backbone feed-forward width
const int64_t C1 = 12;   // neck width
const int64_t C2 = 20;   // first halving's width
const int64_t E = 32;    // second encoder's width, the last halving's
const int64_t H = 4;     // second encoder's heads
// Has to divide H, since the query heads share the key and value heads evenly: with H = 4 each of
// the two is read by two query heads of E / H = 8 values.
const int64_t HKV = 2;   // deepseekocr2: key and value heads
const int64_t F = 40;    // second encoder's feed-forward width
const int64_t D = 24;    // output width

// One request and the model that serves it. An overview has to be square, because the reference
// passes its planes on as a single tile. A deepseekocr strip is nx wide and a whole number of nx
// tall. The sides of the stored tables are free to differ from the grids the image gives, and that
// difference is what brings the resizing paths into play.
struct sam_case {
    const char * what;
    const char * type;
    int nx, ny, n_entries;
    bool overview;
    int n_sam_layers;     // 3 or more: layer 2 attends globally
    int window;           // backbone window side
    int sam_table_side;   // side of the stored backbone position grid
    int clip_side;        // deepseekocr: side of the stored position grid of the second encoder
    bool half_patch;      // the backbone's patch kernel in half precision
};

// Compares contents by way of std::string, since type is a plain C string and == on two of those
// would compare addresses.
bool ocr2(const sam_case & c) { return std::string(c.type) == "deepseekocr2"; }
// These layers attend over the whole grid instead of windows. It decides both the length of the
// distance tables in sam_file and the window side in sam_reference, so the two stay in step.
bool is_global(int il) { return il == 2 || il == 5 || il == 8 || il == 11; }

// The width is the tile side for every shape: an overview has nx equal to ny, and a strip stacks
// its tiles along ny.
int64_t tile_side(const sam_case & c) { return c.nx; }

// Describes the second encoder alone, with its single layer; the backbone's sizes go in as
// separate keys in sam_file. image_size is the same for all cases, whatever the size of the image
// encoded.
projector_dims dims_of() {
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) F;
    d.n_head = (uint32_t) H;
    d.n_layer = 1;
    d.projection_dim = (uint32_t) D;
    d.patch_size = (uint32_t) P;
    d.image_size = 64;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

// Builds the weights for a case from a seed. The image size is never read here, so one file can
// serve images of several sizes, which the mixed batch test relies on. Tensor shapes follow the
// case's table sides and window, and the type decides between a class token with a position table
// and the two query tables.
projector_file sam_file(const sam_case & c, uint64_t seed) {
    projector_file f(seed);
    f.add_model(projector_fixture_type(c.type), dims_of());
    f.set_u32("clip.vision.sam.block_count", (uint32_t) c.n_sam_layers);
    f.set_u32("clip.vision.sam.head_count", (uint32_t) HS);
    f.set_u32("clip.vision.sam.embedding_length", (uint32_t) C);
    f.set_u32("clip.vision.window_size", (uint32_t) c.window);
    if (ocr2(c)) {
        // grouped keys and values: two query heads read each
        f.set_u32("clip.vision.attention.head_count_kv", (uint32_t) HKV);
        // The projections for keys and values come out at HKV * (E / H) = 16 values instead of the
        // full 32, matching the two heads declared above.
        for (const char * n : {"attn_k", "attn_v"}) {
            f.add_tensor(std::string("v.blk.0.") + n + ".weight", NABLA_TYPE_F32, {E, HKV * (E / H)});
            f.add_tensor(std::string("v.blk.0.") + n + ".bias", NABLA_TYPE_F32, {HKV * (E / H)});
        }
    }
    // Side of the stored grid in patches. Both the position table and the distance tables of the
    // global layers are sized by it, so a tile whose patch grid differs has both resized.
    const int64_t S = c.sam_table_side;
    f.add_tensor("v.sam.patch_embd.weight", c.half_patch ? NABLA_TYPE_F16 : NABLA_TYPE_F32, {P, P, 3, C});
    f.add_tensor("v.sam.patch_embd.bias", NABLA_TYPE_F32, {C});
    f.add_tensor("v.sam.pos_embd.weight", NABLA_TYPE_F32, {C, S, S});
    // Clears at least layers 0 and 1 before adding any, so the tensors of a layer do not clash
    // with shapes set up earlier. The erasing runs before the layer count is checked, so a layer
    // beyond the count is cleared and then left without tensors.
    for (int il = 0; il < std::max(c.n_sam_layers, 2); ++il) {
        const std::string p = "v.sam.blk." + std::to_string(il) + ".";
        for (const char * kind :
             {"attn.qkv", "attn.out", "pre_ln", "post_ln", "mlp.lin1", "mlp.lin2", "attn.pos_h", "attn.pos_w"}) {
            f.erase_tensor(p + kind + ".weight").erase_tensor(p + kind + ".bias");
        }
        if (il >= c.n_sam_layers) {
            continue;
        }
        // A distance along one axis of a side t runs from -(t - 1) to t - 1, which takes 2t - 1
        // rows. A window of 14 stores 27 rows, while a global layer over a stored side of 64
        // stores 127.
        const int64_t L = is_global(il) ? 2 * S - 1 : 2 * (int64_t) c.window - 1;
        f.add_tensor(p + "attn.qkv.weight", NABLA_TYPE_F32, {C, 3 * C})
            .add_tensor(p + "attn.qkv.bias", NABLA_TYPE_F32, {3 * C});
        f.add_tensor(p + "attn.out.weight", NABLA_TYPE_F32, {C, C})
            .add_tensor(p + "attn.out.bias", NABLA_TYPE_F32, {C});
        for (const char * ln : {"pre_ln", "post_ln"}) {
            f.add_tensor(p + ln + ".weight", NABLA_TYPE_F32, {C}).add_tensor(p + ln + ".bias", NABLA_TYPE_F32, {C});
        }
        f.add_tensor(p + "mlp.lin1.weight", NABLA_TYPE_F32, {C, FS})
            .add_tensor(p + "mlp.lin1.bias", NABLA_TYPE_F32, {FS});
        f.add_tensor(p + "mlp.lin2.weight", NABLA_TYPE_F32, {FS, C})
            .add_tensor(p + "mlp.lin2.bias", NABLA_TYPE_F32, {C});
        f.add_tensor(p + "attn.pos_h.weight", NABLA_TYPE_F32, {C / HS, L});
        f.add_tensor(p + "attn.pos_w.weight", NABLA_TYPE_F32, {C / HS, L});
    }
    // The convolutions of the neck and of the two halvings have no bias tensors, and sam_reference
    // adds none; only the two norms in between carry one.
    f.add_tensor("v.sam.neck.0.weight", NABLA_TYPE_F32, {1, 1, C, C1});
    f.add_tensor("v.sam.neck.1.weight", NABLA_TYPE_F32, {C1}).add_tensor("v.sam.neck.1.bias", NABLA_TYPE_F32, {C1});
    f.add_tensor("v.sam.neck.2.weight", NABLA_TYPE_F32, {3, 3, C1, C1});
    f.add_tensor("v.sam.neck.3.weight", NABLA_TYPE_F32, {C1}).add_tensor("v.sam.neck.3.bias", NABLA_TYPE_F32, {C1});
    f.add_tensor("v.sam.net_2.weight", NABLA_TYPE_F32, {3, 3, C1, C2});
    f.add_tensor("v.sam.net_3.weight", NABLA_TYPE_F32, {3, 3, C2, E});
    f.add_tensor("v.image_newline", NABLA_TYPE_F32, {D}).add_tensor("v.view_seperator", NABLA_TYPE_F32, {D});
    // deepseekocr joins the second encoder's output to the backbone's token before projecting, so
    // its input is 2 * E = 64 wide. deepseekocr2 projects query rows of E alone.
    f.add_tensor("mm.model.fc.weight", NABLA_TYPE_F32, {ocr2(c) ? E : 2 * E, D});
    f.add_tensor("mm.model.fc.bias", NABLA_TYPE_F32, {D});
    if (ocr2(c)) {
        f.erase_tensor("v.position_embd.weight");
        // One query per image token: 144 = 12 x 12 for a 768 pixel side and 256 = 16 x 16 for a
        // 1024 pixel side.
        f.add_tensor("v.resample_query_768.weight", NABLA_TYPE_F32, {E, 144});
        f.add_tensor("v.resample_query_1024.weight", NABLA_TYPE_F32, {E, 256});
    } else {
        const int64_t m = c.clip_side;
        f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
        // Row 0 belongs to the class token and the remaining m * m rows form the grid. Only the
        // grid part is resized, so the extra row has to come first.
        f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, m * m + 1});
    }
    return f;
}

// rows [K, n] <-> planes [n, K]
vecd to_planes(const vecd & rows, int64_t K) {
    const int64_t n = (int64_t) rows.size() / K;
    vecd out(rows.size());
    for (int64_t p = 0; p < n; ++p) {
        for (int64_t k = 0; k < K; ++k) {
            out[(size_t) (k * n + p)] = rows[(size_t) (p * K + k)];
        }
    }
    return out;
}
// Exact inverse of to_planes for the same K.
vecd to_rows(const vecd & planes, int64_t K) {
    const int64_t n = (int64_t) planes.size() / K;
    vecd out(planes.size());
    for (int64_t p = 0; p < n; ++p) {
        for (int64_t k = 0; k < K; ++k) {
            out[(size_t) (p * K + k)] = planes[(size_t) (k * n + p)];
        }
    }
    return out;
}

// A grid table [K, m*m] resampled bicubically to [K, l*l].
vecd resize_grid(const vecd & rows, int64_t K, int64_t m, int64_t l) {
    // Equal sides skip the interpolation, so the stored values pass through untouched.
    if (m == l) {
        return rows;
    }
    return to_rows(proj_ref::interpolate(to_planes(rows, K), m, m, l, l, proj_ref::INTERP_BICUBIC), K);
}

// A distance table [d, L] resampled linearly along L to [d, L2].
vecd resize_distances(const vecd & table, int64_t d, int64_t L2) {
    // The stored row count comes from the table's own size, so the same call serves windowed and
    // global layers. Windowed tables already hold 2 * window - 1 rows and return as they are; a
    // global table of 127 rows is cut to 79 for a 40 patch grid.
    const int64_t L = (int64_t) table.size() / d;
    if (L == L2) {
        return table;
    }
    // each of the d columns is one plane of L x 1
    return to_rows(proj_ref::interpolate(to_planes(table, d), L, 1, L2, 1, proj_ref::INTERP_BILINEAR), d);
}

// Plain GELU goes through gelu_table so that the reference has the table's rounding too; the exact
// function would add a difference that has nothing to do with the graph. Other kinds use activate.
double act(ffn_op_type kind, double v) { return kind == FFN_GELU ? gelu_table(v) : activate(kind, v); }

// The scale and shift that follow a norm, one factor and one offset per column. The norm itself is
// left to the caller, since layer and RMS norms both end this way.
vecd affine(const projector_weights & W, vecd x, const std::string & w, const std::string & b) {
    x = proj_ref::mul_rows(x, W.w(w));
    return proj_ref::add_rows(x, W.w(b));
}

vecd linear(const projector_weights & W, const std::string & p, int64_t in, int64_t out, const vecd & x) {
    return proj_ref::add_rows(proj_ref::mul_mat(W.w(p + ".weight"), in, out, x), W.w(p + ".bias"));
}

// One square tile [S, S, 3] through the backbone: rows [E, l*l].
vecd sam_reference(const projector_weights & W, const sam_case & c, const vecd & tile) {
    // Taken from the loaded model, not from the case, so the reference follows whichever
    // activation the file selected.
    const ffn_op_type ffn = (ffn_op_type) W.model().hparams.ffn_op;
    const int64_t S = tile_side(c);
    const int64_t G = S / P;
    const int64_t n = G * G;
    const int64_t d = C / HS;
    vecd x = patch_reference(tile, S, S, 1, W.w("v.sam.patch_embd.weight"), P, C);
    x = proj_ref::add_rows(x, W.w("v.sam.patch_embd.bias"));
    // The table is resized to the tile's grid before the sum: a stored side of 64 shrinks to 40
    // for a 640 pixel tile, while in the 512 pixel case 32 equals 32 and nothing changes.
    x = proj_ref::add(x, resize_grid(W.w("v.sam.pos_embd.weight"), C, c.sam_table_side, G));

    for (int il = 0; il < c.n_sam_layers; ++il) {
        const std::string b = "v.sam.blk." + std::to_string(il) + ".";
        const vecd h = affine(W, proj_ref::layer_norm(x, C, 1e-6), b + "pre_ln.weight", b + "pre_ln.bias");
        // A global layer is handled as one window as large as the grid, so nw becomes 1 and no
        // cell is padding.
        const int64_t t = is_global(il) ? G : c.window;
        // Rounds up: 40 patches with windows of 14 give (40 + 13) / 14 = 3 windows, covering 42
        // cells per side. A grid of 32 with windows of 8 gives exactly 4, with no padding.
        const int64_t nw = (G + t - 1) / t;   // windows per side over the zero-padded grid
        const vecd Rh = resize_distances(W.w(b + "attn.pos_h.weight"), d, 2 * t - 1);
        const vecd Rw = resize_distances(W.w(b + "attn.pos_w.weight"), d, 2 * t - 1);
        vecd attn_rows((size_t) (n * C), 0.0);
        for (int64_t wy = 0; wy < nw; ++wy) {
            for (int64_t wx = 0; wx < nw; ++wx) {
                // j counts the cells of a window row by row, and a cell past the right or bottom
                // edge is padding. In the third window of a 40 wide grid, column 11 maps to 28 +
                // 11 = 39 and is real, while column 12 maps to 40 and is not. grid_index may be
                // used only where inside holds.
                const auto inside = [&](int64_t j) { return wx * t + j % t < G && wy * t + j / t < G; };
                const auto grid_index = [&](int64_t j) { return (wy * t + j / t) * G + wx * t + j % t; };
                // Padding cells stay zero, and they are filled in after the norm. They are not
                // masked out: the projection's bias still gives them keys and values, so they take
                // a share of every softmax in their window. Leaving them out would change the
                // result of the real cells.
                vecd feats((size_t) (t * t * C), 0.0);
                for (int64_t j = 0; j < t * t; ++j) {
                    if (inside(j)) {
                        std::copy(h.begin() + grid_index(j) * C, h.begin() + (grid_index(j) + 1) * C,
                                  feats.begin() + j * C);
                    }
                }
                const vecd qkv = linear(W, b + "attn.qkv", C, 3 * C, feats);
                vecd o((size_t) (t * t * C), 0.0);
                std::vector<double> s((size_t) (t * t));
                for (int64_t hh = 0; hh < HS; ++hh) {
                    for (int64_t i = 0; i < t * t; ++i) {
                        // A projected row holds the queries, then the keys, then the values, each
                        // C wide and split into heads of d. For head 1 the query starts at 8, the
                        // key at 16 + 8 = 24 and the value at 32 + 8 = 40.
                        const double * q = qkv.data() + i * 3 * C + hh * d;
                        double mx = -std::numeric_limits<double>::infinity();
                        for (int64_t j = 0; j < t * t; ++j) {
                            const double * k = qkv.data() + j * 3 * C + C + hh * d;
                            // Adding t - 1 shifts the signed distance to a row index from 0 to 2t
                            // - 2. With t = 14, a query in row 0 and a key in row 13 read row 0,
                            // and the opposite pair reads row 26, the last. The sign is query
                            // minus key; swapping it would mirror the table.
                            const double * rh = Rh.data() + ((t - 1) + i / t - j / t) * d;
                            const double * rw = Rw.data() + ((t - 1) + i % t - j % t) * d;
                            double qk = 0.0;
                            double bias = 0.0;
                            for (int64_t e = 0; e < d; ++e) {
                                qk += q[e] * k[e];
                                bias += q[e] * (rh[e] + rw[e]);
                            }
                            // Only the content product is divided by the root of the head width.
                            // The position term uses the raw query and is added unscaled.
                            s[(size_t) j] = qk / std::sqrt((double) d) + bias;
                            mx = std::max(mx, s[(size_t) j]);
                        }
                        double sum = 0.0;
                        for (double & v : s) {
                            // Taking off the largest score keeps exp at 1 or below, so it cannot
                            // overflow, and the common factor cancels in the division by sum.
                            v = std::exp(v - mx);
                            sum += v;
                        }
                        for (int64_t j = 0; j < t * t; ++j) {
                            const double * v = qkv.data() + j * 3 * C + 2 * C + hh * d;
                            for (int64_t e = 0; e < d; ++e) {
                                o[(size_t) (i * C + hh * d + e)] += s[(size_t) j] / sum * v[e];
                            }
                        }
                    }
                }
                const vecd out = linear(W, b + "attn.out", C, C, o);
                // Only real cells are copied back, each exactly once because the windows do not
                // overlap; the outputs of padding cells are dropped.
                for (int64_t j = 0; j < t * t; ++j) {
                    if (inside(j)) {
                        std::copy(out.begin() + j * C, out.begin() + (j + 1) * C,
                                  attn_rows.begin() + grid_index(j) * C);
                    }
                }
            }
        }
        x = proj_ref::add(x, attn_rows);
        vecd y = affine(W, proj_ref::layer_norm(x, C, 1e-6), b + "post_ln.weight", b + "post_ln.bias");
        y = proj_ref::map(linear(W, b + "mlp.lin1", C, FS, y), [ffn](double v) { return act(ffn, v); });
        x = proj_ref::add(x, linear(W, b + "mlp.lin2", FS, C, y));
    }

    // Normalizes over the channels of each grid position, which needs the values as rows;
    // normalizing the planes directly would mix positions instead.
    const auto channel_norm = [&](const vecd & planes, int64_t K, const char * w, const char * bias) {
        return to_planes(affine(W, proj_ref::layer_norm(to_rows(planes, K), K, 1e-6), w, bias), K);
    };
    vecd y = proj_ref::conv_2d(to_planes(x, C), G, G, C, 1, W.w("v.sam.neck.0.weight"), 1, 1, C1, 1, 1, 0, 0, 1, 1);
    y = channel_norm(y, C1, "v.sam.neck.1.weight", "v.sam.neck.1.bias");
    y = proj_ref::conv_2d(y, G, G, C1, 1, W.w("v.sam.neck.2.weight"), 3, 3, C1, 1, 1, 1, 1, 1, 1);
    y = channel_norm(y, C1, "v.sam.neck.3.weight", "v.sam.neck.3.bias");
    y = proj_ref::conv_2d(y, G, G, C1, 1, W.w("v.sam.net_2.weight"), 3, 3, C2, 2, 2, 1, 1, 1, 1);
    // The second halving has to be told the already halved side: 40 becomes (40 + 2 - 3) / 2 + 1 =
    // 20 here, and the last convolution brings it to 10.
    const int64_t G2 = proj_ref::conv_out_size(G, 3, 2, 1, 1);
    y = proj_ref::conv_2d(y, G2, G2, C2, 1, W.w("v.sam.net_3.weight"), 3, 3, E, 2, 2, 1, 1, 1, 1);
    return to_rows(y, E);
}

// deepseekocr's features of one tile: [D, l*l].
vecd ocr_tile_reference(const projector_weights & W, const sam_case & c, const vecd & tile) {
    const vecd tokens = sam_reference(W, c, tile);
    const int64_t cnt = (int64_t) tokens.size() / E;
    // The tile is square, so the side is the root of the count. Rounding keeps a root that lands
    // just under a whole number from being cut down by one.
    const int64_t l = (int64_t) std::lround(std::sqrt((double) cnt));
    const int64_t m = c.clip_side;
    const vecd table = W.w("v.position_embd.weight");
    // Taken out before the resize, since it has no place on the grid. For an 8 x 8 tile and a
    // stored side of 6, the 36 grid rows become 64 and this row makes 65, one for each row of seq.
    vecd pos(table.begin(), table.begin() + E);   // the class position
    const vecd grid = resize_grid(vecd(table.begin() + E, table.end()), E, m, l);
    pos.insert(pos.end(), grid.begin(), grid.end());
    // The class token goes in front, in line with its position row. The tokens behind it are the
    // backbone's output, so the second encoder has no patch embedding of its own.
    vecd seq = W.w("v.class_embd");
    seq.insert(seq.end(), tokens.begin(), tokens.end());
    seq = proj_ref::add(seq, pos);
    const vit_case vc = {"clip", c.type, false, (int) H, 0, false, NORM_TYPE_NORMAL, FFN_GELU_QUICK, false};
    const vecd clip = vit_reference(W, vc, dims_of(), seq, cnt + 1);
    vecd feats;
    for (int64_t p = 0; p < cnt; ++p) {
        // Skips the class row by reading from p + 1, then appends the backbone's token for the
        // same cell. The order inside the pair matters, because the projection has separate
        // columns for each half.
        feats.insert(feats.end(), clip.begin() + (p + 1) * E, clip.begin() + (p + 2) * E);
        feats.insert(feats.end(), tokens.begin() + p * E, tokens.begin() + (p + 1) * E);
    }
    return linear(W, "mm.model.fc", 2 * E, D, feats);
}

// deepseekocr2's rows for one image: the queries' rows after the causal-query transformer.
vecd ocr2_reference(const projector_weights & W, const sam_case & c, const vecd & image) {
    const vecd tokens = sam_reference(W, c, image);
    const int64_t g = (int64_t) tokens.size() / E;
    const int64_t n = 2 * g;
    const int64_t Dh = E / H;
    const double eps = W.model().hparams.eps;
    vecd x = tokens;
    // The token count picks the table. Any count but 144 takes the 256 row one, so the grid has to
    // be 12 x 12 or 16 x 16 for the rows to add up to 2 * g.
    const vecd queries = W.w(g == 144 ? "v.resample_query_768.weight" : "v.resample_query_1024.weight");
    x.insert(x.end(), queries.begin(), queries.end());
    std::vector<int32_t> pos((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        pos[(size_t) i] = (int32_t) i;
    }
    // image rows see the image rows; query rows also see the queries up to their own
    vecd mask((size_t) (n * n), -std::numeric_limits<double>::infinity());
    // With g = 144, row 0 sees columns 0 to 143, row 144 sees 0 to 144 and row 287 sees all 288.
    // Image rows never see a query, so their values do not depend on the queries.
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            if (j < g || (i >= g && j <= i)) {
                mask[(size_t) (i * n + j)] = 0.0;
            }
        }
    }
    // Rotates the full head width by the row index, with the queries numbered on from the image
    // rows: the first query is at position g, not 0.
    const auto turn = [&](const vecd & v) {
        return proj_ref::rope(v, Dh, H, n, pos, Dh, proj_ref::ROPE_NEOX, 1000000.0, 1.0);
    };
    const std::string b = "v.blk.0.";
    const vecd h = affine(W, proj_ref::rms_norm(x, E, eps), b + "ln1.weight", b + "ln1.bias");
    const vecd Q = turn(linear(W, b + "attn_q", E, E, h));
    // The same rotation for keys, which have only HKV heads; using the query head count would
    // split the rows wrongly. Values are not rotated.
    const auto kv_turn = [&](const vecd & v) {
        return proj_ref::rope(v, Dh, HKV, n, pos, Dh, proj_ref::ROPE_NEOX, 1000000.0, 1.0);
    };
    const vecd K = kv_turn(linear(W, b + "attn_k", E, HKV * Dh, h));
    const vecd V = linear(W, b + "attn_v", E, HKV * Dh, h);
    const vecd attn = proj_ref::attention(Q, K, V, Dh, H, HKV, n, n, mask, 1.0 / std::sqrt((double) Dh), {});
    x = proj_ref::add(x, linear(W, b + "attn_out", E, E, attn));
    vecd y = affine(W, proj_ref::rms_norm(x, E, eps), b + "ln2.weight", b + "ln2.bias");
    y = proj_ref::map(linear(W, b + "ffn_up", E, F, y), proj_ref::silu);
    x = proj_ref::add(x, linear(W, b + "ffn_down", F, E, y));
    x = affine(W, proj_ref::rms_norm(x, E, eps), "v.post_ln.weight", "v.post_ln.bias");
    // Only the query rows are projected. The image rows serve as context and are dropped, so a 12
    // x 12 grid yields 144 rows, or 145 with the separator of an overview.
    vecd out = linear(W, "mm.model.fc", E, D, vecd(x.begin() + g * E, x.end()));
    if (c.overview) {
        const vecd sep = W.w("v.view_seperator");
        out.insert(out.end(), sep.begin(), sep.end());
    }
    return out;
}

// One entry's planes [nx, ny, 3] cut into its square tiles [S, S, 3], top to bottom.
std::vector<vecd> tiles_of(const vecd & planes, int64_t nx, int64_t ny) {
    std::vector<vecd> out;
    for (int64_t k = 0; k < ny / nx; ++k) {
        vecd tile;
        for (int64_t ch = 0; ch < 3; ++ch) {
            // Planes are stored one channel after another, so each tile gathers three separate
            // runs. For 256 x 512, tile 1 starts 65536 values into each channel, and channel 2
            // itself starts at 2 * 131072. The height has to be a multiple of the width, since ny
            // / nx drops any rest.
            const auto at = planes.begin() + ch * nx * ny + k * nx * nx;
            tile.insert(tile.end(), at, at + nx * nx);
        }
        out.push_back(tile);
    }
    return out;
}

// The rows of one entry of the request.
vecd entry_reference(const projector_weights & W, const sam_case & c, const vecd & planes) {
    if (ocr2(c)) {
        return ocr2_reference(W, c, planes);
    }
    const vecd nl = W.w("v.image_newline");
    vecd out;
    if (c.overview) {
        const vecd f = ocr_tile_reference(W, c, planes);
        const int64_t l = (int64_t) std::lround(std::sqrt((double) (f.size() / D)));
        for (int64_t r = 0; r < l; ++r) {
            out.insert(out.end(), f.begin() + r * l * D, f.begin() + (r + 1) * l * D);
            out.insert(out.end(), nl.begin(), nl.end());
        }
        const vecd sep = W.w("v.view_seperator");
        out.insert(out.end(), sep.begin(), sep.end());
        return out;
    }
    std::vector<vecd> feats;
    for (const vecd & tile : tiles_of(planes, c.nx, c.ny)) {
        feats.push_back(ocr_tile_reference(W, c, tile));
    }
    const int64_t l = (int64_t) std::lround(std::sqrt((double) (feats[0].size() / D)));
    // Walks row by row across all tiles, so tiles stacked in the input come out side by side: row
    // r of every tile in turn, then one newline for the joined row.
    for (int64_t r = 0; r < l; ++r) {
        for (const vecd & f : feats) {
            out.insert(out.end(), f.begin() + r * l * D, f.begin() + (r + 1) * l * D);
        }
        out.insert(out.end(), nl.begin(), nl.end());
    }
    return out;
}

std::vector<sam_case> cases() {
    return {
        // 40 x 40 patches per tile: windows of 14 pad to 42; the global layer's tables resized
        {"a 640x1920 strip: three tiles side by side", "deepseekocr", 640, 1920, 1, false, 3, 14, 64, 10, false},
        {"an overview, the second encoder's table resized", "deepseekocr", 512, 512, 1, true, 3, 8, 32, 6, false},
        {"two strips of two tiles, a half-precision patch kernel", "deepseekocr", 256, 512, 2, false, 2, 5, 16, 4,
         true},
        {"deepseekocr2, a 12x12 grid overview", "deepseekocr2", 768, 768, 1, true, 3, 14, 64, 0, false},
        {"deepseekocr2, a 16x16 grid tile, a batch of two", "deepseekocr2", 1024, 1024, 2, false, 2, 14, 64, 0, false},
    };
}

mtmd_image_f32_batch make_batch(const sam_case & c, const std::vector<float> & planes) {
    mtmd_image_f32_batch batch = planar_batch(c.nx, c.ny, planes, c.n_entries);
    // The flag is what tells a square overview from a strip of a single tile, since both have the
    // same size.
    for (mtmd_image_f32 & img : batch.entries) {
        img.is_overview = c.overview ? 1 : 0;
    }
    return batch;
}

void prepare(mtmd_model & model, const sam_case & c) {
    // a small warm-up graph that still has a grid the type accepts
    model.hparams.warmup_image_size = ocr2(c) ? 768 : 256;
}

std::vector<float> random_planes(const sam_case & c, uint64_t seed) {
    std::vector<float> raw =
        random_uniform((size_t) c.nx * (size_t) c.ny * 3 * (size_t) c.n_entries, -1.0f, 1.0f, seed);
    for (float & v : raw) {
        // Rounded in every case, also with an f32 kernel, so the reference and the graph start
        // from identical pixels and rounding on input adds no difference.
        v = (float) half(v);   // a half-precision kernel reads half-precision columns
    }
    return raw;
}

TEST(DeepseekOcrEncoders, EncodeAgreesWithTheReference) {
    for (const sam_case & c : cases()) {
        SCOPED_TRACE(c.what);
        projector_weights W(sam_file(c, 17));
        mtmd_model & model = W.model();
        prepare(model, c);
        const std::vector<float> raw = random_planes(c, 29);
        const size_t per = (size_t) c.nx * (size_t) c.ny * 3;
        vecd want;
        for (int i = 0; i < c.n_entries; ++i) {
            // Each entry is computed alone and appended in batch order, so an encoder that let
            // entries of a batch influence each other, or swapped them, would not match.
            const vecd e =
                entry_reference(W, c, vecd(raw.begin() + (long) (i * per), raw.begin() + (long) ((i + 1) * per)));
            want.insert(want.end(), e.begin(), e.end());
        }
        mtmd_image_f32_batch batch = make_batch(c, raw);
        const int32_t n_rows = mtmd_model_n_output_tokens(model, batch.entries[0]);
        // Checks the announced token count against the reference's layout before encoding; one
        // count per entry is enough because the entries share a size and a flag.
        ASSERT_EQ(want.size(), (size_t) n_rows * (size_t) D * (size_t) c.n_entries);
        // two stacks of unscaled random layers and a convolutional neck in float
        expect_encode_matches(model, batch, want, {{0, 2e-3}, {1, 2e-3}}, 4);
    }
}

// A strip's rows: each row of the tiles side by side ends in the newline row itself.
TEST(DeepseekOcrEncoders, StripRowsEndInANewline) {
    // Depends on the first case staying a deepseekocr strip: 640 x 1920 gives l = 10 and b = 3, so
    // 10 * 31 = 310 rows are expected.
    const sam_case c = cases()[0];
    projector_weights W(sam_file(c, 3));
    prepare(W.model(), c);
    mtmd_image_f32_batch batch = make_batch(c, random_planes(c, 5));
    const int64_t l = c.nx / P / 4;
    const int64_t b = c.ny / c.nx;
    const int32_t n_rows = mtmd_model_n_output_tokens(W.model(), batch.entries[0]);
    ASSERT_EQ(n_rows, l * (b * l + 1));
    std::vector<float> got((size_t) n_rows * D, NAN);
    mtmd_backends backends(nullptr, 2, (size_t) W.model().max_graph_nodes);
    mtmd_subctx sc(W.model(), backends, mtmd_subctx_params());
    ASSERT_TRUE(sc.encode_simple(4, batch, got));
    const vecd nl = W.w("v.image_newline");
    for (int64_t r = 0; r < n_rows; ++r) {
        // Rows 30, 61, 92 and so on close a joined row of 30 tokens.
        const bool is_newline = (r + 1) % (b * l + 1) == 0;
        double diff = 0.0;
        for (int64_t k = 0; k < D; ++k) {
            diff = std::max(diff, std::fabs(got[(size_t) (r * D + k)] - nl[(size_t) k]));
        }
        // Exact equality is meant: the newline is copied from its weight, with no arithmetic on
        // it. The comparison works both ways, so a token row equal to the newline fails as well.
        EXPECT_EQ(diff == 0.0, is_newline) << "row " << r;
    }
}

// A batch that mixes overviews and strips, in either order, or strips of two sizes, is refused
// with its reason, and encode reports that request as failed and goes on.
TEST(DeepseekOcrEncoders, MixedBatchesFailTheEncode) {
    const sam_case strip = {"two tiles", "deepseekocr", 256, 512, 2, false, 2, 5, 16, 4, false};
    const sam_case square = {"one tile", "deepseekocr", 256, 256, 2, false, 2, 5, 16, 4, false};
    // One set of weights serves both shapes, as the two cases differ only in image height. Their
    // second halving gives a 4 x 4 grid per tile.
    projector_weights W(sam_file(strip, 7));
    prepare(W.model(), strip);
    // Takes a single entry out of a fresh batch and sets its flag anew, so the same square can
    // stand as an overview or as a strip of one tile.
    const auto entry = [](const sam_case & c, bool overview) {
        mtmd_image_f32 e = make_batch(c, random_planes(c, 9)).entries[0];
        e.is_overview = overview ? 1 : 0;
        return e;
    };
    const struct {
        const char * what;
        mtmd_image_f32 first, second;
        const char * message;
    } mixes[] = {
        {"an overview after a strip", entry(square, false), entry(square, true),
         "DeepSeek-OCR: mixed overview and non-overview images in batch"},
        {"a strip after an overview", entry(square, true), entry(square, false),
         "DeepSeek-OCR: mixed overview and non-overview images in batch"},
        {"strips of two sizes", entry(strip, false), entry(square, false), "DeepSeek-OCR: mixed image sizes in batch"},
    };
    mtmd_backends backends(nullptr, 2, (size_t) W.model().max_graph_nodes);
    mtmd_subctx sc(W.model(), backends, mtmd_subctx_params());
    for (const auto & m : mixes) {
        SCOPED_TRACE(m.what);
        mtmd_image_f32_batch batch;
        batch.entries = {m.first, m.second};
        // Builds the graph directly because encode_simple reports only success or failure, while
        // the exception carries the reason. The batch and its size have to be set before build,
        // which compares the entries with each other.
        mtmd_graph_deepseekocr g(sc, batch.entries[0]);
        g.imgs = &batch;
        g.n_batch = 2;
        try {
            g.build();
            ADD_FAILURE() << "the batch was accepted";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), m.message);
        }

        std::vector<float> out((size_t) mtmd_model_n_output_tokens(W.model(), batch.entries[0]) * D * 2, NAN);
        EXPECT_FALSE(sc.encode_simple(2, batch, out));
        // the sub-context still encodes a sound batch afterwards
        mtmd_image_f32_batch sound;
        // Repeats the first entry, so size and flag agree. The output is sized anew from that
        // entry: 36 rows for the two-tile strip, 21 for the overview and 20 for the single-tile
        // strip.
        sound.entries = {m.first, m.first};
        out.assign((size_t) mtmd_model_n_output_tokens(W.model(), sound.entries[0]) * D * 2, NAN);
        EXPECT_TRUE(sc.encode_simple(2, sound, out));
    }
}

TEST(DeepseekOcrEncoders, RefuseWhatTheyCannotEncode) {
    // The threadsafe style runs each death statement in a freshly started process, which matters
    // because the parent may already have worker threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char * what;
        sam_case c;
        // Matched as a regular expression against the error output, which is why the bars and
        // parentheses of the condition are escaped.
        const char * message;
    } refusals[] = {
        {"deepseekocr2 on a 10x10 grid",
         {"", "deepseekocr2", 640, 640, 1, true, 2, 14, 64, 0, false},
         "num_image_tokens == 144 \\|\\| num_image_tokens == 256"},
        {"deepseekocr2 on an 8x8 grid",
         {"", "deepseekocr2", 512, 512, 1, false, 2, 14, 64, 0, false},
         "num_image_tokens == 144 \\|\\| num_image_tokens == 256"},
        {"deepseekocr, a strip wider than tall",
         {"", "deepseekocr", 512, 256, 1, false, 2, 5, 16, 4, false},
         "img.ny\\(\\) >= img.nx\\(\\)"},
        {"deepseekocr, a strip of one and a half tiles",
         {"", "deepseekocr", 256, 384, 1, false, 2, 5, 16, 4, false},
         "img.ny\\(\\) % img.nx\\(\\) == 0"},
    };
    for (const auto & r : refusals) {
        SCOPED_TRACE(r.what);
        projector_weights W(sam_file(r.c, 3));
        // The warm-up size is one the type accepts, so a stop comes from the request itself. The
        // first two requests give 100 and 64 tokens, neither of which has a query table.
        prepare(W.model(), r.c);
        projector_graph_env env(W.model(), 0);
        // Zeros are enough, as each refusal depends on the image's sides and not on its pixels.
        const mtmd_image_f32_batch batch = make_batch(r.c, std::vector<float>((size_t) (r.c.nx * r.c.ny * 3), 0.0f));
        EXPECT_DEATH(env.run_model(batch, {}), r.message);
    }
}

}   // namespace
