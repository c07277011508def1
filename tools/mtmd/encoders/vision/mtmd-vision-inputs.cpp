/*
 * Computes the index, position and mask arrays that the vision graphs declare as inputs, and
 * writes them into the graph by name. set_vision_inputs is the entry point: it derives the patch
 * grid from the image size, switches on the projector type and calls the layout helpers, which are
 * plain functions of grid sizes and settings. Their arrays must agree with the graph on length,
 * token order and the place of a class token. Orders come as gather lists, where entry k names the
 * source row of output row k, and masks come as one half-open span of visible columns per row.
 */
#include "mtmd-vision-inputs.h"

#include "loader/mtmd-projector-types.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include "nabla-backend.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// A position input holds four sections one after another. For two patches at (y, x) = (0, 0) and
// (0, 1) this fill gives 0 0, 0 1, 0 0, 0 1.
constexpr mtmd_section_fill k_yxyx[4] = {MTMD_SECTION_Y, MTMD_SECTION_X, MTMD_SECTION_Y, MTMD_SECTION_X};
// Only the two middle sections carry coordinates; the outer ones stay zero.
constexpr mtmd_section_fill k_0yx0[4] = {MTMD_SECTION_ZERO, MTMD_SECTION_Y, MTMD_SECTION_X, MTMD_SECTION_ZERO};

// bucket(c, n) = floor(70 c / n) in double precision
int32_t resampler_bucket(int32_t c, int32_t n) { return (int32_t) std::floor(70.0 * (double) c / (double) n); }

// One entry per visited pixel coordinate of a resize axis: the two source cells and the weight.
struct resize_tap {
    int32_t i0;
    int32_t i1;
    float w;
};

// Maps the centre of output cell o back to the source axis. With scale 2 and g = 4, o = 1 gives f
// = 0.25, so cells 0 and 1 are blended with weight 0.25. At the low edge o = 0 gives f = -0.25,
// and clamping turns that into cell 0 with weight 0. At the high edge both cells clamp to g - 1,
// so the weight no longer matters.
resize_tap resize_axis(int32_t o, float scale, int32_t g) {
    const float f = ((float) o + 0.5f) / scale - 0.5f;
    const int32_t lo = (int32_t) std::floor(f);
    const int32_t i0 = std::min(std::max(lo, 0), g - 1);
    const int32_t i1 = std::min(std::max(lo + 1, 0), g - 1);
    const float w = std::min(std::max(f - (float) i0, 0.0f), 1.0f);
    return {i0, i1, w};
}

// "hunyuanvl_pos_embd": the learned g x g table resized to the patch grid.
void set_resized_pos_table(nabla_cgraph * gf, const mtmd_model & model, int32_t n_px, int32_t n_py) {
    NABLA_ASSERT(model.position_embeddings != nullptr);
    const nabla_tensor * src_t = model.position_embeddings;
    // The tensor's bytes are read straight into a float vector below, so another type would be
    // misread.
    NABLA_ASSERT(nabla_is_matrix(src_t) && src_t->type == NABLA_TYPE_F32);
    const int64_t n_pos = src_t->ne[1];
    // Rounding the root and squaring it again checks that the table is square: 256 rows give 16,
    // while 200 rows give 14, and 196 fails the assertion.
    const int32_t n_grid = (int32_t) std::lround(std::sqrt((double) n_pos));
    NABLA_ASSERT((int64_t) n_grid * n_grid == n_pos);
    std::vector<float> table((size_t) nabla_nelements(src_t));
    // The values are fetched through the backend because the weights may not lie in host memory.
    nabla_backend_tensor_get(src_t, table.data(), 0, table.size() * sizeof(float));
    set_input_f32(gf, "hunyuanvl_pos_embd", mtmd_resize_pos_table(table, src_t->ne[0], n_grid, n_px, n_py));
}

// The window orders, mask and window-ordered positions of the 2 x 2 merger encoders.
bool set_merger_window_inputs(nabla_cgraph * gf, int32_t n_px, int32_t n_py, int64_t n_pos, const mtmd_hparams & hp,
                              bool windowed) {
    // The window side is given in merge units of 2 x 2 patches, not in pixels or patches.
    const mtmd_window_layout L = mtmd_merger_window_layout(
        n_px, n_py, n_pos, mtmd_merger_window_side(hp.attn_window_size, hp.patch_size), windowed);
    // The graph declares these three inputs only when it uses windows, so `windowed` must follow
    // the same test as the encoder. The positions are needed in both cases and are in window order
    // when windows are on.
    if (windowed) {
        set_input_i32(gf, "window_idx", L.window_idx);
        set_input_i32(gf, "inv_window_idx", L.inv_window_idx);
        set_input_mask_spans(gf, L.mask, 0);
    }
    set_input_i32(gf, "positions", L.positions);
    return true;
}

// Counts up from start: n = 4 with start = 1 gives 1, 2, 3, 4.
std::vector<int32_t> arange(int64_t n, int32_t start) {
    std::vector<int32_t> v((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        v[(size_t) i] = (int32_t) i + start;
    }
    return v;
}

}   // namespace

// Lists patch coordinates in the order in which the encoder holds its tokens. An empty grid gives
// an empty list, and m has no effect on the plain row-major order.
std::vector<mtmd_patch_yx> mtmd_patch_coords(int32_t n_px, int32_t n_py, int32_t m, mtmd_patch_order order) {
    std::vector<mtmd_patch_yx> out;
    if (n_px <= 0 || n_py <= 0) {
        return out;
    }
    if (order == MTMD_PATCH_ROW_MAJOR) {
        out.reserve((size_t) n_px * (size_t) n_py);
        for (int32_t y = 0; y < n_py; ++y) {
            for (int32_t x = 0; x < n_px; ++x) {
                out.push_back({y, x});
            }
        }
        return out;
    }
    // a merge factor below 1 has no blocks to visit
    if (m < 1) {
        return out;
    }
    // Integer division drops the patches that do not fill a block: with n_px = 5 and m = 2, column
    // 4 is never visited. Both orders below share this crop.
    const int32_t bw = n_px / m;
    const int32_t bh = n_py / m;
    out.reserve((size_t) bw * (size_t) bh * (size_t) m * (size_t) m);
    if (order == MTMD_PATCH_ROW_MAJOR_CROPPED) {
        for (int32_t y = 0; y < bh * m; ++y) {
            for (int32_t x = 0; x < bw * m; ++x) {
                out.push_back({y, x});
            }
        }
        return out;
    }
    // Blocks run in row-major order, and so do the patches inside a block. A grid 4 wide with m =
    // 2 starts (0,0), (0,1), (1,0), (1,1), then (0,2), as (y, x).
    for (int32_t by = 0; by < bh; ++by) {
        for (int32_t bx = 0; bx < bw; ++bx) {
            for (int32_t dy = 0; dy < m; ++dy) {
                for (int32_t dx = 0; dx < m; ++dx) {
                    out.push_back({by * m + dy, bx * m + dx});
                }
            }
        }
    }
    return out;
}

std::vector<int32_t> mtmd_section_positions(const std::vector<mtmd_patch_yx> & coords, int64_t length, int64_t stride,
                                            const mtmd_section_fill (&fills)[4]) {
    // Starting from zeros matters: zero sections are skipped below, and entries past the listed
    // coordinates, such as those added for a class token or left by cropping, keep the value 0.
    std::vector<int32_t> pos((size_t) std::max<int64_t>(length, 0), 0);
    for (int s = 0; s < 4; ++s) {
        if (fills[s] == MTMD_SECTION_ZERO) {
            continue;
        }
        for (size_t k = 0; k < coords.size(); ++k) {
            // Sections start at multiples of stride, not at multiples of length / 4. When length
            // counts a class token and stride does not, the spare entries all gather at the end.
            const int64_t at = (int64_t) s * stride + (int64_t) k;
            // a section longer than its stride would spill into the next one
            NABLA_ASSERT(at < length && (int64_t) k < stride);
            pos[(size_t) at] = fills[s] == MTMD_SECTION_Y ? coords[k].y : coords[k].x;
        }
    }
    return pos;
}

std::vector<int32_t> mtmd_resampler_positions(int32_t n_px, int32_t n_py) {
    std::vector<int32_t> pos;
    if (n_px <= 0 || n_py <= 0) {
        return pos;
    }
    pos.reserve((size_t) n_px * (size_t) n_py);
    for (int32_t y = 0; y < n_py; ++y) {
        for (int32_t x = 0; x < n_px; ++x) {
            // The grid is mapped to a 70 x 70 table whatever its size. With n_px = 14 and n_py =
            // 10, patch y = 1, x = 3 falls into buckets 7 and 15, so the index is 7 * 70 + 15 =
            // 505. Since c < n, a bucket stays at or below 69.
            pos.push_back(resampler_bucket(y, n_py) * 70 + resampler_bucket(x, n_px));
        }
    }
    return pos;
}

std::vector<float> mtmd_resampler_omega(int32_t q) {
    std::vector<float> omega((size_t) std::max(q, 0));
    for (int32_t k = 0; k < q; ++k) {
        // Frequencies fall geometrically from 1 towards 1 / 10000 without reaching it: q = 4 gives
        // 1, 0.1, 0.01 and 0.001.
        omega[(size_t) k] = 1.0f / powf(10000.0f, (float) k / (float) q);
    }
    return omega;
}

// Bilinear resize of a g x g table with d values per cell into n_py * n_px rows, x running
// fastest. The size check comes first because the loops index the table without further tests.
std::vector<float> mtmd_resize_pos_table(const std::vector<float> & table, int64_t d, int32_t g, int32_t n_px,
                                         int32_t n_py) {
    NABLA_ASSERT(g > 0 && d > 0 && table.size() == (size_t) g * (size_t) g * (size_t) d);
    std::vector<float> out((size_t) std::max(n_px, 0) * (size_t) std::max(n_py, 0) * (size_t) d);
    // The added 0.1 makes the scale slightly larger than n / g, so even a grid of the table's own
    // size is blended and not copied. With g = n_px = 16, the last column reads position 14.90,
    // between cells 14 and 15.
    const float sx = ((float) n_px + 0.1f) / (float) g;
    const float sy = ((float) n_py + 0.1f) / (float) g;
    // The column taps are the same for each output row, so they are worked out once and reused.
    std::vector<resize_tap> cols((size_t) std::max(n_px, 0));
    for (int32_t ox = 0; ox < n_px; ++ox) {
        cols[(size_t) ox] = resize_axis(ox, sx, g);
    }
    for (int32_t oy = 0; oy < n_py; ++oy) {
        const resize_tap ry = resize_axis(oy, sy, g);
        for (int32_t ox = 0; ox < n_px; ++ox) {
            const resize_tap & rx = cols[(size_t) ox];
            const float * t00 = table.data() + ((size_t) ry.i0 * (size_t) g + (size_t) rx.i0) * (size_t) d;
            const float * t01 = table.data() + ((size_t) ry.i0 * (size_t) g + (size_t) rx.i1) * (size_t) d;
            const float * t10 = table.data() + ((size_t) ry.i1 * (size_t) g + (size_t) rx.i0) * (size_t) d;
            const float * t11 = table.data() + ((size_t) ry.i1 * (size_t) g + (size_t) rx.i1) * (size_t) d;
            // The four weights sum to 1, so a constant table stays constant up to rounding.
            const float w00 = (1.0f - ry.w) * (1.0f - rx.w);
            const float w01 = (1.0f - ry.w) * rx.w;
            const float w10 = ry.w * (1.0f - rx.w);
            const float w11 = ry.w * rx.w;
            float * o = out.data() + ((size_t) oy * (size_t) n_px + (size_t) ox) * (size_t) d;
            for (int64_t e = 0; e < d; ++e) {
                o[e] = w00 * t00[e] + w01 * t01[e] + w10 * t10[e] + w11 * t11[e];
            }
        }
    }
    return out;
}

// Converts a pixel window into a side in 2 x 2 merge units, with 112 pixels as the default. Patch
// size 14 gives 112 / 14 / 2 = 4; patch size 16 gives 7 / 2 = 3, as both divisions round down. The
// floor of 1 keeps the window loops advancing.
int32_t mtmd_merger_window_side(int32_t window_size, int32_t patch_size) {
    const int32_t span = window_size > 0 ? window_size : 112;
    // a patch wider than the window would leave windows of no tokens
    const int32_t w = patch_size > 0 ? span / patch_size / 2 : 0;
    return std::max(w, 1);
}

// window_idx maps a merge unit to its place in window order and inv_window_idx maps a place back
// to its unit. For 6 x 4 patches and w = 2 there are 3 x 2 units: the first window takes units 0,
// 1, 3, 4 and the second takes 2, 5. So inv_window_idx is 0 1 3 4 2 5 and window_idx is 0 1 4 2 3
// 5.
mtmd_window_layout mtmd_merger_window_layout(int32_t n_px, int32_t n_py, int64_t n_pos, int32_t w, bool windowed) {
    NABLA_ASSERT(w >= 1);
    mtmd_window_layout L;
    const int32_t mx = std::max(n_px, 0) / 2;
    const int32_t my = std::max(n_py, 0) / 2;
    const int64_t n_patches = (int64_t) std::max(n_px, 0) * std::max(n_py, 0);
    const size_t n_tok = (size_t) mx * (size_t) my;
    L.window_idx.resize(n_tok);
    // Without windows the order is the identity, so the position loop below works unchanged;
    // inv_window_idx and mask stay empty.
    if (!windowed) {
        for (size_t t = 0; t < n_tok; ++t) {
            L.window_idx[t] = (int32_t) t;
        }
    } else {
        L.inv_window_idx.resize(n_tok);
        L.mask.assign((size_t) n_patches, {0, 0});
        int32_t d = 0;
        for (int32_t r0 = 0; r0 < my; r0 += w) {
            for (int32_t c0 = 0; c0 < mx; c0 += w) {
                const int32_t d0 = d;
                // Windows on the right and bottom edges are cut at the grid, so they may hold
                // fewer than w * w units.
                for (int32_t r = r0; r < std::min(r0 + w, my); ++r) {
                    for (int32_t c = c0; c < std::min(c0 + w, mx); ++c) {
                        const int32_t t = r * mx + c;
                        NABLA_ASSERT(t < (int32_t) L.window_idx.size() && d < (int32_t) L.inv_window_idx.size());
                        L.window_idx[(size_t) t] = d;
                        L.inv_window_idx[(size_t) d] = t;
                        ++d;
                    }
                }
                // the patches of one window see each other, in window order
                for (int64_t row = 4 * (int64_t) d0; row < 4 * (int64_t) d; ++row) {
                    L.mask[(size_t) row] = {4 * (int64_t) d0, 4 * (int64_t) d};
                }
            }
        }
    }
    L.positions.assign((size_t) std::max<int64_t>(4 * n_pos, 0), 0);
    for (int32_t r = 0; r < my; ++r) {
        for (int32_t c = 0; c < mx; ++c) {
            const int32_t t = r * mx + c;
            for (int32_t dy = 0; dy < 2; ++dy) {
                for (int32_t dx = 0; dx < 2; ++dx) {
                    // The four patches of a unit take consecutive places after the unit's window
                    // place. In the example, unit 2 has place 4, so its patches go to 16 to 19
                    // with y = 0, 0, 1, 1 and x = 4, 5, 4, 5.
                    const int64_t p = (int64_t) L.window_idx[(size_t) t] * 4 + 2 * dy + dx;
                    const int32_t y = 2 * r + dy;
                    const int32_t x = 2 * c + dx;
                    // The sections are n_patches apart, so n_pos must be at least n_patches for
                    // the fourth one to fit.
                    NABLA_ASSERT(p < n_patches && 4 * n_patches <= (int64_t) L.positions.size());
                    L.positions[(size_t) p] = y;
                    L.positions[(size_t) (n_patches + p)] = x;
                    L.positions[(size_t) (2 * n_patches + p)] = y;
                    L.positions[(size_t) (3 * n_patches + p)] = x;
                }
            }
        }
    }
    return L;
}

mtmd_mimovl_layout mtmd_mimovl_inputs(int32_t n_px, int32_t n_py, int32_t m, int32_t window) {
    NABLA_ASSERT(m >= 1);
    mtmd_mimovl_layout L;
    const int32_t G = std::max(n_py, 0) / m;
    const int32_t X = std::max(n_px, 0) / m;
    const int64_t Y = (int64_t) G * X;
    const int64_t F = (int64_t) std::max(n_px, 0) * std::max(n_py, 0);
    const int64_t mm = (int64_t) m * m;
    const std::vector<mtmd_patch_yx> blocks = mtmd_patch_coords(n_px, n_py, m, MTMD_PATCH_MERGE_BLOCK);
    L.idx_col.resize((size_t) Y);
    for (int32_t r = 0; r < G; ++r) {
        for (int32_t c = 0; c < X; ++c) {
            // Walks the merge units column by column and stores their row-major number. G = 2 and
            // X = 3 give 0, 3, 1, 4, 2, 5. The values are floats because the graph input is filled
            // as F32; whole numbers up to 2^24 stay exact.
            L.idx_col[(size_t) r + (size_t) c * (size_t) G] = (float) (r * X + c);
        }
    }
    std::vector<mtmd_patch_yx> by_col;
    by_col.reserve(blocks.size());
    for (int64_t d = 0; d < Y; ++d) {
        // The column order is read back from idx_col, so the column positions cannot drift from
        // the gather that the graph performs. Whole units move, and the patches inside a unit keep
        // their order.
        const int64_t b = (int64_t) L.idx_col[(size_t) d];
        for (int64_t j = 0; j < mm; ++j) {
            by_col.push_back(blocks[(size_t) (b * mm + j)]);
        }
    }
    // Rows first, columns second, and the last two sections stay zero.
    const mtmd_section_fill yx00[4] = {MTMD_SECTION_Y, MTMD_SECTION_X, MTMD_SECTION_ZERO, MTMD_SECTION_ZERO};
    L.positions_row = mtmd_section_positions(blocks, 4 * F, F, yx00);
    L.positions_col = mtmd_section_positions(by_col, 4 * F, F, yx00);
    NABLA_ASSERT(window > 0);
    L.mask.resize((size_t) F);
    for (int64_t r = 0; r < F; ++r) {
        // Each patch sees up to `window` patches on either side, with an exclusive end. For F = 10
        // and window = 3, row 0 sees 0 to 4 and row 8 sees 5 to 10.
        L.mask[(size_t) r] = {std::max<int64_t>(0, r - window), std::min<int64_t>(r + window, F - 1) + 1};
    }
    return L;
}

std::vector<int32_t> mtmd_deepseek_layout(int32_t F, int32_t R, int32_t extra, bool v4) {
    // Indexes below A select image tokens; A to A + 3 select special rows placed after them. A
    // opens the image, A + 1 closes it, A + 2 ends a row, and A + 3 pads the v4 layout.
    const int32_t A = F * R;
    std::vector<int32_t> out;
    // The plain layout writes the grid row by row. F = 2 and R = 2 give 4, 0, 1, 6, 2, 3, 6, 5.
    if (!v4) {
        out.push_back(A);
        for (int32_t r = 0; r < R; ++r) {
            for (int32_t c = 0; c < F; ++c) {
                out.push_back(r * F + c);
            }
            out.push_back(A + 2);
        }
        out.push_back(A + 1);
        return out;
    }
    const mtmd_grid_layout g = grid_layout_size(F, R, extra);
    out.reserve((size_t) std::max(g.total, 0));
    out.insert(out.end(), (size_t) std::max(extra, 0), A + 3);
    out.push_back(A);
    for (int32_t v = 0; v < g.rows_even * g.cols_ext; ++v) {
        // The v4 layout walks two grid rows at once, going down a pair before moving right. With
        // cols_ext = 3, F = 2 and R = 2 the order is 0, 2, 1, 3, 6, 6.
        const int32_t q = v % (2 * g.cols_ext);
        const int32_t col = q / 2;
        const int32_t row = 2 * (v / (2 * g.cols_ext)) + q % 2;
        // The row test comes first, so a missing last row is padding over its full width,
        // including the place where a row end would stand. Swapping the tests would put a row end
        // into a row that does not exist.
        out.push_back(row >= R ? A + 3 : col == F ? A + 2 : col + F * row);
    }
    out.insert(out.end(), (size_t) g.pad, A + 3);
    out.push_back(A + 1);
    return out;
}

std::vector<std::pair<std::string, std::vector<int32_t>>> mtmd_granite4_indexes(int32_t a, int32_t window_side,
                                                                                int32_t query_side,
                                                                                const std::vector<int32_t> & offsets) {
    // a zero side would divide the grid by zero
    NABLA_ASSERT(window_side > 0 && query_side > 0);
    // Each window is answered by query_side * query_side queries, so the query grid has its own
    // side: a = 24, window_side = 8 and query_side = 4 give 12.
    const int32_t q = query_side * (a / window_side);
    std::vector<std::pair<std::string, std::vector<int32_t>>> out;
    for (size_t b = 0; b < offsets.size(); ++b) {
        const std::string prefix = "g4v_blk" + std::to_string(b) + "_";
        // The window indexes of the image grid use a, while those of the queries and their inverse
        // use q; mixing the two would give lists of the wrong length.
        out.emplace_back(prefix + "win_idx", window_partition_index(a, window_side));
        out.emplace_back(prefix + "qwin_idx", window_partition_index(q, query_side));
        out.emplace_back(prefix + "unwin_idx", window_partition_inverse(q, query_side));
        // A negative offset marks a block without spatial sampling, and then no such input is
        // produced.
        if (offsets[b] >= 0) {
            out.emplace_back(prefix + "spatial_idx", downsample_index_2x2(a, offsets[b]));
        }
    }
    return out;
}

// Lists the patches window by window. For n_px = 3, n_py = 2 and w = 2, sp_perm is 0 1 3 4 2 5 and
// inv_perm is 0 1 4 2 3 5. The mask spans are 0 to 4 for the first four rows and 4 to 6 for the
// last two.
mtmd_glimmer_layout mtmd_glimmer_inputs(int32_t n_px, int32_t n_py, int32_t w, int32_t m) {
    NABLA_ASSERT(w > 0 && n_px >= 0 && n_py >= 0);
    mtmd_glimmer_layout L;
    const int64_t n = (int64_t) n_px * n_py;
    L.mask.assign((size_t) n, {0, 0});
    // Rounding up keeps the partial windows at the right and bottom edges, so sp_perm covers the
    // whole grid.
    const int32_t wy = (n_py + w - 1) / w;
    const int32_t wx = (n_px + w - 1) / w;
    for (int32_t by = 0; by < wy; ++by) {
        for (int32_t bx = 0; bx < wx; ++bx) {
            const int64_t o = (int64_t) L.sp_perm.size();
            for (int32_t y = by * w; y < std::min((by + 1) * w, n_py); ++y) {
                for (int32_t x = bx * w; x < std::min((bx + 1) * w, n_px); ++x) {
                    L.sp_perm.push_back(y * n_px + x);
                }
            }
            const int64_t s = (int64_t) L.sp_perm.size() - o;
            if (s >= 1) {
                L.window_sizes.push_back((int32_t) s);
                for (int64_t r = o; r < o + s; ++r) {
                    L.mask[(size_t) r] = {o, o + s};
                }
            }
        }
    }
    L.inv_perm.resize(L.sp_perm.size());
    L.pos_w.resize(L.sp_perm.size());
    L.pos_h.resize(L.sp_perm.size());
    for (size_t k = 0; k < L.sp_perm.size(); ++k) {
        L.inv_perm[(size_t) L.sp_perm[k]] = (int32_t) k;
        // Positions are stored in window order, like the rows the encoder feeds to its layers, and
        // they count from 1. In the example pos_w is 1 2 1 2 3 3 and pos_h is 1 1 2 2 1 2.
        L.pos_w[k] = L.sp_perm[k] % n_px + 1;
        L.pos_h[k] = L.sp_perm[k] / n_px + 1;
    }
    // These are row-major patch numbers, so the encoder may apply them only after inv_perm.
    // Patches outside whole m x m blocks are left out.
    for (const mtmd_patch_yx & p : mtmd_patch_coords(n_px, n_py, m, MTMD_PATCH_MERGE_BLOCK)) {
        L.ds_perm.push_back(p.y * n_px + p.x);
    }
    return L;
}

mtmd_minicpm_merger_layout mtmd_minicpm_merger_inputs(int32_t n_px, int32_t n_py, int64_t n_pos, int32_t m) {
    mtmd_minicpm_merger_layout L;
    const int32_t My = std::max(n_py, 0) / 2;
    const int32_t Mx = std::max(n_px, 0) / 2;
    const int32_t phases[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    // Any merge factor other than 2 adds a merger inside the layers, which needs its own window
    // order, inverse, mask and sampling lists ahead of the final merger's.
    if (m != 2) {
        std::vector<int32_t> win((size_t) std::max<int64_t>(n_pos, 0), 0);
        size_t k = 0;
        for (int32_t r = 0; r < My; ++r) {
            for (int32_t c = 0; c < Mx; ++c) {
                for (const auto & ph : phases) {
                    NABLA_ASSERT(k < win.size());
                    // The four patches of a 2 x 2 block become neighbours. With n_px = 4 the list
                    // begins 0, 1, 4, 5, then 2, 3, 6, 7.
                    win[k++] = (2 * r + ph[0]) * n_px + 2 * c + ph[1];
                }
            }
        }
        // positions past the blocks keep their place, so the inverse stays a permutation
        std::vector<int32_t> inv(win.size());
        for (size_t i = 0; i < inv.size(); ++i) {
            inv[i] = (int32_t) i;
        }
        for (size_t i = k; i < win.size(); ++i) {
            win[i] = (int32_t) i;
        }
        for (size_t i = 0; i < win.size(); ++i) {
            NABLA_ASSERT((size_t) win[i] < inv.size());
            inv[(size_t) win[i]] = (int32_t) i;
        }
        L.indexes.emplace_back("vit_merger_window_idx", win);
        L.indexes.emplace_back("vit_merger_inv_window_idx", inv);
        L.has_mask = true;
        L.mask.assign(win.size(), {0, 0});
        // Each run of four rows sees only itself: row 6 gets the span 4 to 8. Rows past the last
        // full run keep an empty span.
        for (int64_t r = 0; r < (n_pos / 4) * 4; ++r) {
            L.mask[(size_t) r] = {r / 4 * 4, r / 4 * 4 + 4};
        }
        for (int i = 0; i < 4; ++i) {
            L.indexes.emplace_back("vit_merger_ds_idx_" + std::to_string(i),
                                   merger_ds_index(phases[i][0], phases[i][1], My, Mx, n_px));
        }
    }
    // The final merger works on the full patch grid when m is 2, and otherwise on the grid the
    // inner merger has already halved. For n_px = 32 that leaves 16 columns in the first case and
    // 8 in the second.
    const int32_t W = m == 2 ? n_px : Mx;
    const int32_t H = m == 2 ? n_py : My;
    for (int i = 0; i < 4; ++i) {
        L.indexes.emplace_back("merger_ds_idx_" + std::to_string(i),
                               merger_ds_index(phases[i][0], phases[i][1], H / 2, W / 2, W));
    }
    return L;
}

std::vector<int32_t> mtmd_rel_pos_indices(int32_t n) {
    std::vector<int32_t> out((size_t) std::max(n, 0) * (size_t) std::max(n, 0));
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j) {
            // Shifting by n - 1 keeps the index at or above 0, and the largest is 2 * n - 2. For n
            // = 3 the first row is 2, 1, 0 and the last is 4, 3, 2.
            out[(size_t) i * (size_t) n + (size_t) j] = (n - 1) + i - j;
        }
    }
    return out;
}

// Writes the inputs that the encoder of this projector type declares, and returns false for a type
// without a case. The names and lengths here must be kept in step with the build methods of the
// graphs.
bool set_vision_inputs(nabla_cgraph * gf, const mtmd_model & model, const mtmd_image_f32 & img) {
    const mtmd_hparams & hp = model.hparams;
    const int32_t ps = hp.patch_size;
    // The grid counts whole patches only, and a patch size of 0 gives an empty grid instead of a
    // division by zero.
    const int32_t n_px = ps > 0 ? img.nx() / ps : 0;
    const int32_t n_py = ps > 0 ? img.ny() / ps : 0;
    const int64_t n_patches = (int64_t) n_px * n_py;
    const int64_t n_pos = n_patches + (model.class_embedding != nullptr ? 1 : 0);
    const int32_t m = hp.n_merge;
    // Gives the column (col) or row of each token in row-major order, plus `add`. With n_px = 3,
    // token 4 has column 1 and row 1.
    const auto i_over = [&](int64_t n, bool col, int32_t add) {
        std::vector<int32_t> v((size_t) n);
        for (int64_t i = 0; i < n; ++i) {
            v[(size_t) i] = (int32_t) (n_px > 0 ? (col ? i % n_px : i / n_px) : 0) + add;
        }
        return v;
    };
    // The stride is n_patches even when the length is based on n_pos, so entries for a class token
    // end up as zeros at the very end.
    const auto sections = [&](mtmd_patch_order order, int64_t length, const mtmd_section_fill(&fills)[4]) {
        return mtmd_section_positions(mtmd_patch_coords(n_px, n_py, m, order), length, n_patches, fills);
    };

    switch (model.proj_type) {
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM:
        case PROJECTOR_TYPE_LDP:
        case PROJECTOR_TYPE_LDPV2:
            set_input_i32(gf, "positions", arange(n_pos, 0));
            // With a class token the list starts at 1, which skips row 0 and selects the patches
            // alone.
            set_input_i32(gf, "patches", arange(n_patches, model.class_embedding != nullptr ? 1 : 0));
            return true;
        case PROJECTOR_TYPE_ADAPTER: set_input_i32(gf, "positions", arange(n_pos, 0)); return true;
        case PROJECTOR_TYPE_RESAMPLER: {
            set_input_i32(gf, "positions", mtmd_resampler_positions(n_px, n_py));
            std::vector<float> h((size_t) n_pos);
            std::vector<float> w((size_t) n_pos);
            for (int64_t i = 0; i < n_pos; ++i) {
                h[(size_t) i] = (float) (n_px > 0 ? i / n_px : 0);
                w[(size_t) i] = (float) (n_px > 0 ? i % n_px : 0);
            }
            set_input_f32(gf, "pos_h", h);
            set_input_f32(gf, "pos_w", w);
            // A quarter of the projector width sets the number of frequencies: 4096 gives 1024.
            set_input_f32(gf, "omega", mtmd_resampler_omega(mtmd_model_n_mmproj_embd(model) / 4));
            return true;
        }
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
            // a qwen2vl file that asks for windows gets the windowed encoder's inputs
            if (hp.n_wa_pattern >= 1) {
                return set_merger_window_inputs(gf, n_px, n_py, n_pos, hp, true);
            }
            set_input_i32(gf, "positions", sections(MTMD_PATCH_MERGE_BLOCK, 4 * n_pos, k_yxyx));
            return true;
        case PROJECTOR_TYPE_QWEN3VL_MERGER:
            // the encoder keeps its patches in 2x2 blocks whatever the merge factor says
            set_input_i32(gf, "positions",
                          mtmd_section_positions(mtmd_patch_coords(n_px, n_py, 2, MTMD_PATCH_MERGE_BLOCK), 4 * n_pos,
                                                 n_patches, k_yxyx));
            return true;
        case PROJECTOR_TYPE_LING3VL:
        case PROJECTOR_TYPE_GLM4V:
        case PROJECTOR_TYPE_GLM5V:
            set_input_i32(gf, "positions", sections(MTMD_PATCH_MERGE_BLOCK, 4 * n_pos, k_yxyx));
            return true;
        case PROJECTOR_TYPE_LFM3VL:
            set_input_i32(gf, "positions", sections(MTMD_PATCH_ROW_MAJOR, 4 * n_pos, k_yxyx));
            return true;
        case PROJECTOR_TYPE_DOTS_OCR:
        case PROJECTOR_TYPE_DOTS3NOTE_V:
            // The length uses n_patches, not n_pos, so this layout has no room for a class token.
            set_input_i32(gf, "positions", sections(MTMD_PATCH_ROW_MAJOR, 4 * n_patches, k_yxyx));
            return true;
        case PROJECTOR_TYPE_PADDLEOCR:
            // Patches outside whole blocks are not listed. The coordinates are packed without
            // gaps, so the unused entries at the end of each section stay 0.
            set_input_i32(gf, "positions", sections(MTMD_PATCH_ROW_MAJOR_CROPPED, 4 * n_pos, k_yxyx));
            return true;
        case PROJECTOR_TYPE_MAGEVL:
            set_input_i32(gf, "positions", sections(MTMD_PATCH_MERGE_BLOCK, 4 * n_pos, k_0yx0));
            return true;
        case PROJECTOR_TYPE_STEP3VL:
        case PROJECTOR_TYPE_PIXTRAL:
        case PROJECTOR_TYPE_KIMIVL:
        case PROJECTOR_TYPE_LIGHTONOCR:
        case PROJECTOR_TYPE_KIMIK25:
        case PROJECTOR_TYPE_KIMIK3:
        case PROJECTOR_TYPE_KIMIK31:
            set_input_i32(gf, "pos_h", i_over(n_pos, false, 0));
            set_input_i32(gf, "pos_w", i_over(n_pos, true, 0));
            return true;
        case PROJECTOR_TYPE_SENSENOVA_U1:
            set_input_i32(gf, "pos_y", i_over(n_pos, false, 0));
            set_input_i32(gf, "pos_x", i_over(n_pos, true, 0));
            return true;
        case PROJECTOR_TYPE_GEMMA4V:
        case PROJECTOR_TYPE_GEMMA4UV:
            set_input_i32(gf, "pos_x", i_over(n_patches, true, 0));
            set_input_i32(gf, "pos_y", i_over(n_patches, false, 0));
            return true;
        case PROJECTOR_TYPE_MINIMAX_M3: {
            // The lists are as long as the number of patches in whole blocks, which is less than
            // n_patches when the grid does not divide by m.
            const std::vector<mtmd_patch_yx> c = mtmd_patch_coords(n_px, n_py, m, MTMD_PATCH_MERGE_BLOCK);
            std::vector<int32_t> h(c.size());
            std::vector<int32_t> w(c.size());
            for (size_t k = 0; k < c.size(); ++k) {
                h[k] = c[k].y;
                w[k] = c[k].x;
            }
            set_input_i32(gf, "minimax_pos_h", h);
            set_input_i32(gf, "minimax_pos_w", w);
            return true;
        }
        case PROJECTOR_TYPE_TARN4: {
            // Patches count from 1 so that position 0 is left for the class token, appended last
            // because the tarn4 graph joins its class row after the patches.
            std::vector<int32_t> h = i_over(n_patches, false, 1);
            std::vector<int32_t> w = i_over(n_patches, true, 1);
            h.push_back(0);
            w.push_back(0);
            set_input_i32(gf, "pos_h", h);
            set_input_i32(gf, "pos_w", w);
            return true;
        }
        case PROJECTOR_TYPE_INKLING2V: {
            std::vector<int32_t> w = i_over(n_patches, true, 1);
            std::vector<int32_t> h = i_over(n_patches, false, 1);
            // Here the 0 goes in front, because the inkling2v graph puts its class row first.
            w.insert(w.begin(), 0);
            h.insert(h.begin(), 0);
            set_input_i32(gf, "pos_w", w);
            set_input_i32(gf, "pos_h", h);
            return true;
        }
        case PROJECTOR_TYPE_HUNYUANVL:
        case PROJECTOR_TYPE_HY_V4_FLASH: {
            set_resized_pos_table(gf, model, n_px, n_py);
            return true;
        }
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_EXAONE4_5: return set_merger_window_inputs(gf, n_px, n_py, n_pos, hp, hp.n_wa_pattern >= 1);
        case PROJECTOR_TYPE_YOUTUVL:
            // This is the same test the youtuvl graph uses to declare its window inputs; if the
            // two differed, inputs would be missing or left unfilled.
            return set_merger_window_inputs(gf, n_px, n_py, n_pos, hp, !hp.wa_layer_indexes.empty());
        case PROJECTOR_TYPE_DEEPSEEK4V:
        case PROJECTOR_TYPE_DEEPSEEK41V: {
            // Only the first two of the four sections are written, rows and then columns. The
            // stride here is n_pos, unlike the section helper's use above.
            std::vector<int32_t> pos((size_t) (4 * n_pos), 0);
            for (int64_t i = 0; i < n_pos && n_px > 0; ++i) {
                pos[(size_t) i] = (int32_t) (i / n_px);
                pos[(size_t) (n_pos + i)] = (int32_t) (i % n_px);
            }
            set_input_i32(gf, "positions", pos);
            const int32_t mm = std::max(m, 1);
            // Rounding up counts a partly filled merge cell as a whole one: n_px = 10 with mm = 3
            // gives F = 4.
            const int32_t F = (n_px + mm - 1) / mm;
            const int32_t R = (n_py + mm - 1) / mm;
            set_input_i32(gf, "layout_idx",
                          mtmd_deepseek_layout(F, R, img.n_added_tokens, model.proj_type == PROJECTOR_TYPE_DEEPSEEK4V));
            return true;
        }
        case PROJECTOR_TYPE_DEEPSEEKOCR:
        case PROJECTOR_TYPE_DEEPSEEKOCR2: {
            const int32_t pos_w = n_px;
            const int32_t pos_h = n_py;
            // Accepts a square grid or a tall one whose height is a whole multiple of its width,
            // such as 16 x 48.
            NABLA_ASSERT((pos_w == pos_h) || (pos_h >= pos_w && pos_h % pos_w == 0));
            set_input_i32(gf, "rel_pos_indices_local", mtmd_rel_pos_indices(hp.attn_window_size));
            set_input_i32(gf, "rel_pos_indices_global", mtmd_rel_pos_indices(n_px));
            if (model.proj_type == PROJECTOR_TYPE_DEEPSEEKOCR2) {
                const int64_t g = n_patches / 16;
                mtmd_mask_spans rows((size_t) (2 * g));
                for (int64_t r = 0; r < 2 * g; ++r) {
                    // The first g rows see each other in full, and each later row sees those plus
                    // the later rows up to itself. With g = 4, row 2 gets the span 0 to 4 and row
                    // 5 gets 0 to 6.
                    rows[(size_t) r] = {0, r < g ? g : r + 1};
                }
                set_input_mask_spans(gf, rows, 0, -1e9f);
            }
            return true;
        }
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: {
            set_input_i32(gf, "positions", mtmd_resampler_positions(n_px, n_py));
            const mtmd_minicpm_merger_layout L = mtmd_minicpm_merger_inputs(n_px, n_py, n_pos, m);
            for (size_t i = 0; i < L.indexes.size(); ++i) {
                set_input_i32(gf, L.indexes[i].first, L.indexes[i].second);
                // the mask follows the two window orders
                if (i == 1 && L.has_mask) {
                    set_input_mask_spans(gf, L.mask, 0);
                }
            }
            return true;
        }
        case PROJECTOR_TYPE_GRANITE4_VISION: {
            // The side comes from the image width alone, so the index lists describe a square
            // grid.
            const int32_t a = ps > 0 ? img.nx() / ps : 0;
            // one block per feature layer; a missing offset counts as none
            std::vector<int32_t> offsets(hp.feature_layers.size(), -1);
            // The shorter list ends the copy: extra offsets are ignored, and layers without one
            // keep -1, which drops their spatial index.
            for (size_t b = 0; b < offsets.size() && b < hp.proj_spatial_offsets.size(); ++b) {
                offsets[b] = hp.proj_spatial_offsets[b];
            }
            for (const auto & in : mtmd_granite4_indexes(a, hp.proj_window_side, hp.proj_query_side, offsets)) {
                set_input_tiled(gf, in.first, in.second);
            }
            return true;
        }
        case PROJECTOR_TYPE_MUSE_GLIMMER: {
            NABLA_ASSERT(model.position_embeddings != nullptr);
            // The attention window has the side of the stored position grid: a table of 1024 rows
            // gives w = 32. The cast rounds down, so the row count is expected to be a perfect
            // square.
            const int32_t w = (int32_t) std::sqrt((double) model.position_embeddings->ne[1]);
            const mtmd_glimmer_layout L = mtmd_glimmer_inputs(n_px, n_py, w, std::max(m, 1));
            set_input_i32(gf, "muse_glimmer_sp_perm", L.sp_perm);
            set_input_i32(gf, "muse_glimmer_inv_perm", L.inv_perm);
            set_input_i32(gf, "muse_glimmer_pos_w", L.pos_w);
            set_input_i32(gf, "muse_glimmer_pos_h", L.pos_h);
            set_input_mask_spans(gf, L.mask, 0, -std::numeric_limits<float>::infinity());
            set_input_i32(gf, "muse_glimmer_ds_perm", L.ds_perm);
            return true;
        }
        case PROJECTOR_TYPE_MIMOVL: {
            // the encoder's own rule: merge units of 2 x 2 without a merge factor
            const mtmd_mimovl_layout L = mtmd_mimovl_inputs(n_px, n_py, m < 1 ? 2 : m, hp.attn_window_size);
            set_input_i32(gf, "mimovl_positions_row", L.positions_row);
            set_input_i32(gf, "mimovl_positions_col", L.positions_col);
            set_input_f32(gf, "mimovl_idx_col", L.idx_col);
            set_input_mask_spans(gf, L.mask, 0);
            return true;
        }
        default: return false;
    }
}
