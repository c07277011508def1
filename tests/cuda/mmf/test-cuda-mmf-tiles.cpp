// The float tensor-core kernels' host-device parts without a GPU: the lane layouts of the three
// tile roles and the matrix loads that fill them, the conversion of activation pairs into the
// weights' pair types against the CPU's converters, the split of compacted expert ids by
// fast-division triples on generated MUL_MAT_ID nodes, and a host model of one block (staging,
// loads, products, partial sums, warp order) built from the same layout functions against a
// double-precision product; and the PTX of three units for the two portable targets (tensor-core
// forms by type, matrix loads, stubs, launch bounds, kernel sets).
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmf/cuda-mmf-plan.h"
#include "mmf/cuda-mmf-tile.h"
#include "ops/routing/cuda-mm-ids-threads.h"

#include "base/nabla-impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace nabla_cuda_mma;

// Walks the 32 lanes and their slots and collects the (row, column) pairs the layout names. In the
// three calls below 32 times the slots equals the tile's element count (32 x 4 = 16 x 8 for A and
// the accumulator, 32 x 2 = 8 x 8 for B), so a full set means that no element is held twice and
// none is left out.
template <tile_role R> void expect_bijection(int rows, int cols, int slots, const char * name) {
    std::set<std::pair<int, int>> seen;
    for (int lane = 0; lane < 32; ++lane) {
        for (int l = 0; l < slots; ++l) {
            const int r = mma_tile_row<R>(lane, l), c = mma_tile_col<R>(lane, l);
            // The range check backs the size check at the end: a pair outside the tile could
            // otherwise make up the count for an element that no lane holds.
            EXPECT_TRUE(r >= 0 && r < rows && c >= 0 && c < cols) << name << " lane " << lane << " slot " << l;
            seen.insert({r, c});
        }
    }
    EXPECT_EQ(seen.size(), (size_t) (rows * cols)) << name;
}

// What slot m of lane L receives from a matrix load of role R at staging word base: the row segment
// addressed by the lane that supplies row L / 4 of matrix m, word L mod 4 of it.
template <tile_role R> uint32_t loaded(const std::vector<uint32_t> & smem, int base, int lane, int m) {
    const int src = mma_load_source_lane(lane, m);
    // The row address comes from the supplying lane, the word within the 4-word segment from the
    // receiving lane. base shifts both along k, so one layout serves the four parts of a staging
    // row.
    return smem[base + NABLA_CUDA_MMF_STAGE_ROW * mma_load_row<R>(src) + mma_load_col<R>(src) + mma_load_word(lane)];
}

// Copies the bits rather than converting the value, so the sums can pass through the 32-bit words
// of the modelled shared memory unchanged, and a NaN can be printed with its payload.
uint32_t bits_of(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

// T must be 4 bytes wide, as both pair types are. The first float lands in bits 0 to 15, which is
// what lets expect_pair pick half i with a shift of 16 i.
template <typename T> uint32_t pair_bits(float a, float b) {
    const T v = nabla_cuda_mmf_pair<T>(a, b);
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}

// A NaN has all exponent bits set and a non-zero mantissa: 0x7C00 is infinity and fails the second
// test, 0x7E00 passes both. The masks drop the sign bit, so 0xFE00 counts as well.
bool half_nan(uint16_t h) { return (h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0; }
bool bf16_nan(uint16_t h) { return (h & 0x7F80u) == 0x7F80u && (h & 0x007Fu) != 0; }

// The staged pair against the CPU converters, half by half: bit-exact, except that a NaN becomes
// the conversion instruction's canonical 0x7fff where the CPU keeps sign and payload.
void expect_pair(float a, float b, uint64_t & mismatches) {
    const uint32_t h = pair_bits<__half2>(a, b), bf = pair_bits<__nv_bfloat162>(a, b);
    const float in[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        const uint16_t got_h = (uint16_t) (h >> (16 * i)), got_b = (uint16_t) (bf >> (16 * i));
        const uint16_t want_h = nabla_compute_fp32_to_fp16(in[i]);
        const uint16_t want_b = nabla_compute_fp32_to_bf16(in[i]).bits;
        if (std::isnan(in[i])) {
            // The count goes up only when the comparison before it has failed, because && stops
            // early. The first four bad halves are printed and later ones are just counted, which
            // keeps a broken conversion from printing millions of lines; the caller checks the
            // total.
            if (!(got_h == 0x7FFFu && half_nan(want_h) && got_b == 0x7FFFu && bf16_nan(want_b)) && mismatches++ < 4) {
                ADD_FAILURE() << "NaN " << std::hex << bits_of(in[i]);
            }
        } else if ((got_h != want_h || got_b != want_b) && mismatches++ < 4) {
            ADD_FAILURE() << std::hex << "float " << bits_of(in[i]) << ": half " << got_h << " want " << want_h
                          << ", bf16 " << got_b << " want " << want_b;
        }
    }
}

}   // namespace

// The bijection shows that the layouts cover their tiles, the fixed pairs pin which slot holds
// which element, and the staged loads then tie the layouts to the load addressing. A swap of two
// slots within a lane would pass the first check and fail the second.
TEST(CudaMmfTiles, LaneLayoutsAndMatrixLoads) {
    expect_bijection<role_a>(16, 8, 4, "operand A");
    expect_bijection<role_b>(8, 8, 2, "operand B");
    expect_bijection<role_acc>(16, 8, 4, "accumulator");
    const std::pair<int, int> a0[4] = {{0, 0}, {8, 0}, {0, 4}, {8, 4}};
    // Lane 31 is row 31 / 4 = 7 and column 31 mod 4 = 3 of an 8x8 matrix. For A the odd slots add
    // 8 to the row and slots 2 and 3 add 4 to the column, giving (7, 3), (15, 3), (7, 7), (15, 7).
    const std::pair<int, int> a31[4] = {{7, 3}, {15, 3}, {7, 7}, {15, 7}};
    // The accumulator orders its slots differently from A: neighbouring columns come first, 2 x 3
    // = 6 and 7, and then the same columns 8 rows further down. Sums read back through A's order
    // would land in the wrong cells.
    const std::pair<int, int> c31[4] = {{7, 6}, {7, 7}, {15, 6}, {15, 7}};
    for (int l = 0; l < 4; ++l) {
        EXPECT_EQ(std::make_pair(mma_tile_row<role_a>(0, l), mma_tile_col<role_a>(0, l)), a0[l]);
        EXPECT_EQ(std::make_pair(mma_tile_row<role_a>(31, l), mma_tile_col<role_a>(31, l)), a31[l]);
        EXPECT_EQ(std::make_pair(mma_tile_row<role_acc>(31, l), mma_tile_col<role_acc>(31, l)), c31[l]);
    }
    // a load from a staging array whose every word names its (row, column) gives each lane the
    // elements its layout says, for all four k parts of a row
    std::vector<uint32_t> smem(NABLA_CUDA_MMF_STAGE_WORDS);
    for (int r = 0; r < 16; ++r) {
        for (int c = 0; c < NABLA_CUDA_MMF_STAGE_ROW; ++c) {
            // Row and column stay apart in the word because the columns compared below stop at 8 x
            // 3 + 7 = 31, well under 256. Row 9, column 5 becomes 0x905.
            smem[NABLA_CUDA_MMF_STAGE_ROW * r + c] = (uint32_t) (r << 8 | c);
        }
    }
    // kk picks one of the four 8-word parts of a 32-word row, the k extent of one tile. Tile
    // column 3 of part 2 is therefore staging word 8 x 2 + 3 = 19.
    for (int kk = 0; kk < 4; ++kk) {
        for (int lane = 0; lane < 32; ++lane) {
            for (int m = 0; m < 4; ++m) {
                const uint32_t want =
                    (uint32_t) (mma_tile_row<role_a>(lane, m) << 8 | (8 * kk + mma_tile_col<role_a>(lane, m)));
                EXPECT_EQ(loaded<role_a>(smem, 8 * kk, lane, m), want) << "A lane " << lane << " slot " << m;
            }
            // B is an 8x8 tile, so two matrices fill it and its rows end at 7; A takes four
            // matrices to reach row 15.
            for (int m = 0; m < 2; ++m) {
                const uint32_t want =
                    (uint32_t) (mma_tile_row<role_b>(lane, m) << 8 | (8 * kk + mma_tile_col<role_b>(lane, m)));
                EXPECT_EQ(loaded<role_b>(smem, 8 * kk, lane, m), want) << "B lane " << lane << " slot " << m;
            }
        }
    }
    // every row address is 16-byte aligned
    for (int lane = 0; lane < 32; ++lane) {
        // Addresses are counted in 4-byte words, so a multiple of 4 is a multiple of 16 bytes,
        // which the aligned matrix load requires. The part offset 8 kk is a multiple of 4 itself
        // and cannot spoil the result.
        EXPECT_EQ((NABLA_CUDA_MMF_STAGE_ROW * mma_load_row<role_a>(lane) + mma_load_col<role_a>(lane)) % 4, 0);
        EXPECT_EQ((NABLA_CUDA_MMF_STAGE_ROW * mma_load_row<role_b>(lane) + mma_load_col<role_b>(lane)) % 4, 0);
    }
}

TEST(CudaMmfTiles, ActivationPairsAgainstTheCpuConverters) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // rounding boundaries of both types, overflow, the subnormal ranges, signed zeros, NaN
    const uint32_t patterns[] = {0x477FEFFFu, 0x477FF000u, 0x477FF001u, 0x477FE000u, 0x47800000u, 0x7F7FFFFFu,
                                 0x7F7F8000u, 0x7F7F7FFFu, 0x33000000u, 0x33000001u, 0x337FFFFFu, 0x38800000u,
                                 0x387FC000u, 0x387FE000u, 0x00000001u, 0x007FFFFFu, 0x00800000u, 0x3F808000u,
                                 0x3F818000u, 0x3F80FFFFu, 0x80000000u, 0xFF800000u, 0x7FC00001u, 0xFFBFFFFFu};
    // 65504 is the largest finite half, and 65520 lies exactly midway between it and 65536, so it
    // decides whether a value stays finite or overflows. The bit patterns above add neighbours on
    // both sides of such points.
    std::vector<float> edge = {0.0f, 1.0f, -1.0f, 65504.0f, 65520.0f, -65520.0f, inf, -inf, nan, -nan};
    for (uint32_t p : patterns) {
        float f;
        memcpy(&f, &p, 4);
        edge.push_back(f);
    }
    uint64_t mismatches = 0;
    // Pairs every edge value with every other in both positions: 10 values and 24 patterns make 34
    // x 34 = 1156 pairs. A half that depended on its neighbour, such as a NaN or an overflow next
    // to an ordinary number, would show here.
    for (float a : edge) {
        for (float b : edge) {
            expect_pair(a, b, mismatches);
        }
    }
    // 10^7 seeded pairs of arbitrary bit patterns
    std::mt19937 rng(224);
    // Arbitrary bit patterns spread over all exponents, so subnormals, infinities and NaNs turn up
    // along with ordinary values. The fixed seed makes a reported pattern come back on the next
    // run.
    for (int i = 0; i < 10000000; ++i) {
        const uint32_t ua = rng(), ub = rng();
        float a, b;
        memcpy(&a, &ua, 4);
        memcpy(&b, &ub, 4);
        expect_pair(a, b, mismatches);
    }
    EXPECT_EQ(mismatches, 0u);
    // the first float in the low half; zero columns are the zero pattern
    EXPECT_EQ(pair_bits<__half2>(1.0f, 2.0f), 0x40003C00u);
    // As bf16, 1.0 is 0x3F80 and 2.0 is 0x4000. With the first float in the low half the word
    // reads 0x40003F80; swapped halves would give 0x3F804000.
    EXPECT_EQ(pair_bits<__nv_bfloat162>(1.0f, 2.0f), 0x40003F80u);
    const float two[2] = {3.0f, -0.5f};
    // One element of y takes as many floats as T has scalars: two neighbours for __half2, and for
    // float just the first, as the last check of this test shows.
    const __half2 staged = nabla_cuda_mmf_y_elem<__half2>(two);
    uint32_t u;
    memcpy(&u, &staged, 4);
    EXPECT_EQ(u, pair_bits<__half2>(3.0f, -0.5f));
    EXPECT_EQ(pair_bits<__half2>(0.0f, 0.0f), 0u);
    EXPECT_EQ(nabla_cuda_mmf_y_elem<float>(two), 3.0f);
}

namespace {

// The device sorter's output for ids [n_used, n_tokens]: pairs by expert, then token and slot.
struct sorted_ids {
    // Parallel arrays: src[i] and dst[i] belong to the same (token, slot) pair, one as a packed
    // position in the activations, the other as a packed position in the result.
    std::vector<int32_t> src, dst;
    // Half-open ranges [first, end) into src and dst, each for a single expert, so the columns of
    // one tile share one weight matrix.
    std::vector<nabla_cuda_mm_id_tile_spec> tiles;
};

sorted_ids sort_ids(const std::vector<int32_t> & ids, int64_t n_experts, int64_t n_tokens, int64_t n_used, int64_t ne11,
                    int64_t sis1) {
    const int64_t J = n_tokens * n_used;
    sorted_ids s;
    // An entry that was never stored stays -1. Read as unsigned it splits into a column far beyond
    // the token count and trips the assertion in the test.
    s.src.assign((size_t) J, -1);
    s.dst.assign((size_t) J, -1);
    // The array has the size of the tile bound, not of the tiles in use. A spec left at -1 and -1
    // has end - first = 0, so it reads as an empty tile.
    s.tiles.assign((size_t) nabla_cuda_mm_ids_n_tile_specs(J, NABLA_CUDA_MMF_MAX_COLS, n_experts), {-1, -1, -1, -1});
    const uint3 t_w_fd = nabla_cuda_fastdiv_init(NABLA_CUDA_MMF_MAX_COLS);
    int64_t pos = 0;
    for (int64_t e = 0; e < n_experts; ++e) {
        // The expert's pairs will occupy [b, pos). For an expert that no token chose, pos does not
        // move and the range is empty.
        const int64_t b = pos;
        for (int64_t t = 0; t < n_tokens; ++t) {
            for (int64_t k = 0; k < n_used; ++k) {
                if (ids[(size_t) (t * n_used + k)] == e) {
                    nabla_cuda_mm_ids_store(s.src.data(), s.dst.data(), pos++, t, k, n_used, ne11, sis1, false);
                }
            }
        }
        // Has to follow the two inner loops, since only then is pos the end of this expert's run.
        // The call cuts that run into tiles of at most NABLA_CUDA_MMF_MAX_COLS columns with the
        // division triple made above.
        nabla_cuda_mm_ids_expert_tiles(s.tiles.data(), (int32_t) e, (int32_t) b, (int32_t) pos, (uint32_t) J, t_w_fd);
    }
    return s;
}

}   // namespace

// Follows the ids along the kernel's route: random expert choices are sorted, the launch is
// planned from the node, and each tile's packed ids are split with the plan's triples. In the end
// each (token, slot) must have been reached exactly once.
TEST(CudaMmfTiles, ExpertIdsSplitByTriples) {
    struct row {
        const char * name;
        // rows counts the activation rows per token: 1 means that all slots share one row,
        // otherwise it equals n_used and each slot has its own.
        int64_t n_experts, n_used, n_tokens, rows;
    };
    const row rows[] = {
        {"1 token, 8 of 32 experts", 32, 8, 1, 1},
        {"512 tokens, 8 slots, one row per token", 64, 8, 512, 1},
        {"512 tokens, 8 slots, a row per slot", 64, 8, 512, 8},
        {"7 tokens, 3 slots", 5, 3, 7, 3},
    };
    std::mt19937 rng(7);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::product_graph g;
        nabla_tensor * node = g.experts(NABLA_TYPE_F16, 128, 64, r.n_experts, r.n_used, r.n_tokens, r.rows);
        const nabla_cuda_mmf_plan p =
            nabla_cuda_mmf_plan_product(node->src[0], node->src[1], node->src[2], node, nullptr);
        const nabla_cuda_mmf_args & a = p.args;
        std::vector<int32_t> ids((size_t) (r.n_tokens * r.n_used));
        std::vector<int32_t> experts((size_t) r.n_experts);
        for (int64_t t = 0; t < r.n_tokens; ++t) {
            for (int64_t e = 0; e < r.n_experts; ++e) {
                experts[(size_t) e] = (int32_t) e;
            }
            // Taking the first n_used entries of a shuffled list of all experts means that no
            // token names the same expert twice. Ids drawn independently could repeat, and the
            // tile count for the single token would no longer be fixed.
            std::shuffle(experts.begin(), experts.end(), rng);
            std::copy(experts.begin(), experts.begin() + r.n_used, ids.begin() + t * r.n_used);
        }
        const sorted_ids s = sort_ids(ids, r.n_experts, r.n_tokens, r.n_used, node->src[1]->ne[1], p.sis1);
        // The plan and the sorter compute the tile bound separately, and the launch grid takes the
        // plan's number. If they differed, blocks would read past the specs or leave some out.
        ASSERT_EQ((int64_t) s.tiles.size(), (int64_t) p.n_tiles_max);

        nabla_cuda_mmf_ids_data rec = {s.src.data(),          s.dst.data(),  s.tiles.data(),
                                       (int32_t) r.n_experts, p.n_tiles_max, p.sis1};
        const nabla_cuda_mmf_launch_plan lp =
            nabla_cuda_mmf_plan_launch(dim3(2, (unsigned) a.nchannels_dst, 1), (int) a.nchannels_dst, &rec);
        ASSERT_TRUE(lp.launch && lp.expert);
        EXPECT_EQ(lp.grid.y, (unsigned) p.n_tiles_max);

        std::vector<int> written((size_t) (a.ncols_dst * a.nchannels_dst), 0);
        int non_empty = 0;
        for (const nabla_cuda_mm_id_tile_spec & t : s.tiles) {
            const int count = t.end - t.first;
            ASSERT_TRUE(count >= 0 && count <= NABLA_CUDA_MMF_MAX_COLS);
            non_empty += count > 0;
            for (int j = 0; j < count; ++j) {
                const uint32_t sn = (uint32_t) s.src[(size_t) (t.first + j)];
                const uint32_t dn = (uint32_t) s.dst[(size_t) (t.first + j)];
                // A packed id is column times stride plus channel. With 8 slots, token 5 and slot
                // 3 are 5 x 8 + 3 = 43, which splits back into 5 and 3. With a shared row the
                // source stride is 1, so the source id is 5 and splits into column 5, channel 0.
                const nabla_cuda_mmf_id_parts si = nabla_cuda_mmf_split_id(sn, lp.sis1_fd);
                const nabla_cuda_mmf_id_parts di = nabla_cuda_mmf_split_id(dn, lp.nchannels_dst_fd);
                EXPECT_EQ(si.col, sn / (uint32_t) p.sis1);
                EXPECT_EQ(si.ch, sn % (uint32_t) p.sis1);
                EXPECT_EQ(di.col, dn / (uint32_t) a.nchannels_dst);
                EXPECT_EQ(di.ch, dn % (uint32_t) a.nchannels_dst);
                // Stops the test here because di.col indexes ids and written just below.
                ASSERT_LT(di.col, (uint32_t) a.ncols_dst);
                // the pair's own token and expert; its y row is the slot's, or row 0 when shared
                EXPECT_EQ(si.col, di.col);
                EXPECT_EQ(ids[(size_t) (di.col * r.n_used + di.ch)], t.expert);
                EXPECT_EQ(si.ch, r.rows == 1 ? 0u : di.ch);
                ++written[(size_t) (di.col * a.nchannels_dst + di.ch)];
            }
        }
        for (size_t i = 0; i < written.size(); ++i) {
            // A 0 would be a result column that no tile computes, a 2 one that two tiles write.
            ASSERT_EQ(written[i], 1) << "token " << i / (size_t) a.nchannels_dst << " slot "
                                     << i % (size_t) a.nchannels_dst;
        }
        if (r.n_tokens == 1) {
            EXPECT_EQ(non_empty, 8);   // one tile of one column per chosen expert
        }
    }
}

namespace {

// The scalars of one element of T.
void scalars(float v, float * out) { out[0] = v; }
// out needs room for two floats. The low half goes first, matching the order in which
// nabla_cuda_mmf_pair packs them, so scalar v of element k is scalar 2 k + v of the row.
void scalars(__half2 v, float * out) {
    out[0] = __low2float(v);
    out[1] = __high2float(v);
}

template <typename T> T from_bits(uint32_t u) {
    T v;
    memcpy((void *) &v, &u, 4);
    return v;
}

template <typename T> uint32_t to_bits(T v) {
    uint32_t u;
    memcpy(&u, &v, 4);
    return u;
}

// One block of 32 rows on the host, the warps one after another (they meet only at the two
// barriers around the partial sums): x rows of ncols_x elements of T, y columns of W ncols_x floats
// (column stride stride_col_y in units of W floats), dst [16 columns][32 rows].
template <typename T>
void block_model(int nwarps, int cols, int ncols_x, const std::vector<T> & x, const std::vector<float> & y,
                 int stride_col_y, std::vector<float> & dst, int smem_words) {
    constexpr int W = nabla_cuda_mmf_width<T>::value;
    const int ntc = nabla_cuda_mmf_col_tiles(cols);
    // The fill pattern is not zero, so a load from a word that was never staged disturbs the sums
    // instead of passing as an empty element.
    std::vector<uint32_t> smem((size_t) smem_words, 0xDEADBEEFu);
    auto at = [&](int word) -> uint32_t & {
        // The index is checked and then clamped: the failure is recorded, while the returned
        // reference stays inside the vector and the model can run on.
        EXPECT_TRUE(word >= 0 && word < smem_words) << word;
        return smem[(size_t) std::clamp(word, 0, smem_words - 1)];
    };
    // acc[warp][h][t][lane][slot]
    std::vector<float> acc((size_t) nwarps * 2 * 2 * 32 * 4, 0.0f);
    // Dimensions from the outside in: warp, row tile h (16 rows each), column tile t (8 columns
    // each), lane, slot. The storage starts at zero, so a warp that gets no part of the row
    // contributes 0.
    auto acc_at = [&](int w, int h, int t, int lane, int l) -> float & {
        return acc[(size_t) ((((w * 2 + h) * 2 + t) * 32 + lane) * 4 + l)];
    };
    for (int w = 0; w < nwarps; ++w) {
        const int base = nabla_cuda_mmf_stage_word(w, 0, 0);
        // Steps through the 32-element segments that belong to warp w; together the warps must
        // cover 0 to ncols_x once. Three segments for two warps (96 elements) are an uneven share,
        // and ncols_x = 0 skips the loop.
        for (int e0 = nabla_cuda_mmf_k_first(w, 0); e0 < ncols_x; e0 += nabla_cuda_mmf_k_step(nwarps)) {
            // Both row tiles of A are held in registers before any of y is staged, because y is
            // written over the same words of the warp's staging area.
            uint32_t A[2][4][32][4];
            for (int h = 0; h < 2; ++h) {
                for (int i = 0; i < 16; ++i) {
                    for (int lane = 0; lane < 32; ++lane) {
                        const int e = nabla_cuda_mmf_k_first(w, lane) - nabla_cuda_mmf_k_first(w, 0) + e0;
                        // Row tile h covers rows 16 h to 16 h + 15, so h = 1, i = 3 stages row 19
                        // of the block. Each lane stores the element at its own offset within the
                        // current segment.
                        at(nabla_cuda_mmf_stage_word(w, i, lane)) = to_bits(x[(size_t) (16 * h + i) * ncols_x + e]);
                    }
                }
                for (int kk = 0; kk < 4; ++kk) {
                    for (int lane = 0; lane < 32; ++lane) {
                        for (int m = 0; m < 4; ++m) {
                            const int src = mma_load_source_lane(lane, m);
                            A[h][kk][lane][m] =
                                at(base + 8 * kk + NABLA_CUDA_MMF_STAGE_ROW * mma_load_row<role_a>(src) +
                                   mma_load_col<role_a>(src) + mma_load_word(lane));
                        }
                    }
                }
            }
            for (int t = 0; t < ntc; ++t) {
                for (int q = 0; q < 8; ++q) {
                    const int j = 8 * t + q;
                    for (int lane = 0; lane < 32; ++lane) {
                        const int e = e0 + lane;
                        // The columns that fill up the last tile are staged as zeros and y is not
                        // read for them. With 9 columns, tile 1 holds column 8 and seven zero
                        // columns; without the test the model would run into y columns outside the
                        // product.
                        at(nabla_cuda_mmf_stage_word(w, q, lane)) =
                            j < cols ? to_bits(nabla_cuda_mmf_y_elem<T>(&y[(size_t) (W * (j * stride_col_y + e))]))
                                     : to_bits(nabla_cuda_mmf_zero<T>());
                    }
                }
                for (int kk = 0; kk < 4; ++kk) {
                    uint32_t B[32][2];
                    for (int lane = 0; lane < 32; ++lane) {
                        for (int m = 0; m < 2; ++m) {
                            const int src = mma_load_source_lane(lane, m);
                            B[lane][m] = at(base + 8 * kk + NABLA_CUDA_MMF_STAGE_ROW * mma_load_row<role_b>(src) +
                                            mma_load_col<role_b>(src) + mma_load_word(lane));
                        }
                    }
                    // the product C[i][j] += sum over k of A[i][k] B[j][k], on tiles gathered through
                    // the layouts
                    for (int h = 0; h < 2; ++h) {
                        // The second scalar stays 0 when T is float, because scalars writes one
                        // value there and the product loop stops at W.
                        float Af[16][8][2] = {}, Bf[8][8][2] = {};
                        for (int lane = 0; lane < 32; ++lane) {
                            for (int m = 0; m < 4; ++m) {
                                scalars(from_bits<T>(A[h][kk][lane][m]),
                                        Af[mma_tile_row<role_a>(lane, m)][mma_tile_col<role_a>(lane, m)]);
                            }
                            for (int m = 0; m < 2; ++m) {
                                scalars(from_bits<T>(B[lane][m]),
                                        Bf[mma_tile_row<role_b>(lane, m)][mma_tile_col<role_b>(lane, m)]);
                            }
                        }
                        for (int lane = 0; lane < 32; ++lane) {
                            for (int l = 0; l < 4; ++l) {
                                const int i = mma_tile_row<role_acc>(lane, l), jj = mma_tile_col<role_acc>(lane, l);
                                float s = 0.0f;
                                for (int k = 0; k < 8; ++k) {
                                    for (int v = 0; v < W; ++v) {
                                        s += Af[i][k][v] * Bf[jj][k][v];
                                    }
                                }
                                // Adds up over the four k parts and over the warp's segments.
                                // These are partial sums of one warp; the other warps' shares are
                                // added after the barriers.
                                acc_at(w, h, t, lane, l) += s;
                            }
                        }
                    }
                }
            }
        }
    }
    // barrier; every warp stores its partial sums; barrier; each thread sums its columns in warp order
    for (int w = 0; w < nwarps; ++w) {
        for (int h = 0; h < 2; ++h) {
            for (int t = 0; t < ntc; ++t) {
                for (int lane = 0; lane < 32; ++lane) {
                    for (int l = 0; l < 4; ++l) {
                        const int j = 8 * t + mma_tile_col<role_acc>(lane, l);
                        const int r = 16 * h + mma_tile_row<role_acc>(lane, l);
                        // The partial sums reuse the shared memory that held the staged tiles, so
                        // no warp may still be loading at this point. Filled-up columns are
                        // written too, and at() checks that even those fit the case's size.
                        at(nabla_cuda_mmf_combine_word(nwarps, j, w, r)) = bits_of(acc_at(w, h, t, lane, l));
                    }
                }
            }
        }
    }
    for (int w = 0; w < nwarps; ++w) {
        for (int lane = 0; lane < 32; ++lane) {
            // The columns are dealt out to the warps in turn and the lane is the row: with 3 warps
            // and 11 columns, warp 1 finishes columns 1, 4, 7 and 10. Stopping at cols leaves the
            // filled-up columns out of dst.
            for (int j = w; j < cols; j += nwarps) {
                float sum = 0.0f;
                for (int v = 0; v < nwarps; ++v) {
                    sum += from_bits<float>(at(nabla_cuda_mmf_combine_word(nwarps, j, v, lane)));
                }
                dst[(size_t) (j * 32 + lane)] = sum;
            }
        }
    }
}

template <typename T> T element_of(int a, int b);
template <> float element_of<float>(int a, int) { return (float) a; }
template <> __half2 element_of<__half2>(int a, int b) { return nabla_cuda_mmf_pair<__half2>((float) a, (float) b); }

// Uses whole numbers from -8 to 8 so that float, half and double agree exactly. The longest row
// has 256 pairs, or 512 scalars, so a sum is at most 512 x 64 = 32768 in size, far below the 2^24
// up to which float holds all integers.
template <typename T> void check_blocks() {
    constexpr int W = nabla_cuda_mmf_width<T>::value;
    struct shape {
        int ncols_x;   // elements of T
        int nwarps;
    };
    // The lengths include an empty row, a row of 32 shared by 4 warps so that some get nothing,
    // and 96 over 2 warps, which does not divide evenly.
    const shape shapes[] = {{0, 1}, {0, 4}, {32, 1}, {32, 4}, {96, 2}, {96, 3}, {256, 8}};
    std::mt19937 rng(49);
    std::uniform_int_distribution<int> small(-8, 8);
    for (const shape & sh : shapes) {
        for (int cols : {1, 3, 9, 11, 16}) {
            SCOPED_TRACE(testing::Message()
                         << "ncols_x " << sh.ncols_x << ", " << sh.nwarps << " warps, " << cols << " columns");
            // The gap of two elements between columns exposes an index that uses the row length
            // where the stride belongs.
            const int stride_col_y = sh.ncols_x + 2;   // columns apart, in elements of T
            std::vector<int> xs((size_t) 32 * sh.ncols_x * W), ys((size_t) 16 * stride_col_y * W);
            for (int & v : xs) {
                v = small(rng);
            }
            for (int & v : ys) {
                v = small(rng);
            }
            std::vector<T> x((size_t) 32 * sh.ncols_x);
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] = element_of<T>(xs[W * i], W == 2 ? xs[W * i + 1] : 0);
            }
            std::vector<float> y(ys.begin(), ys.end());
            // the case's shared memory for nwarps warps and any column count: 2304 bytes a warp
            const int nbytes = 2304 * sh.nwarps;
            // The preset value marks columns that were not stored; after the run, columns from
            // cols on must still hold it. With ncols_x = 0 the wanted result is 0, so the model
            // has to store there as well.
            std::vector<float> dst((size_t) 16 * 32, -12345.0f);
            block_model<T>(sh.nwarps, cols, sh.ncols_x, x, y, stride_col_y, dst, nbytes / 4);
            for (int j = 0; j < 16; ++j) {
                for (int r = 0; r < 32; ++r) {
                    double want = 0.0;
                    for (int k = 0; k < sh.ncols_x * W; ++k) {
                        want += (double) xs[(size_t) r * sh.ncols_x * W + k] * ys[(size_t) j * stride_col_y * W + k];
                    }
                    const float got = dst[(size_t) (j * 32 + r)];
                    if (j < cols) {
                        ASSERT_EQ((double) got, want) << "row " << r << " column " << j;
                    } else {
                        ASSERT_EQ(got, -12345.0f) << "column " << j << " stored";
                    }
                }
            }
        }
    }
}

}   // namespace

TEST(CudaMmfTiles, HostBlockEqualsADoubleProduct) {
    check_blocks<float>();
    check_blocks<__half2>();
}

TEST(CudaMmfKernels, PortableCodeUsesTheTensorCoreFormOfItsTypeAndTarget) {
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    char tmpl[] = "/tmp/test-cuda-mmf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // One column needs a single column tile and 9 need two. The unit of 16 also carries the
    // kernels with ids.
    const int units[] = {1, 9, 16};
    std::string ptx[3][2];
    std::vector<std::thread> jobs;
    for (int u = 0; u < 3; ++u) {
        for (int a = 0; a < 2; ++a) {
            // u and a are captured by value since the loops change them while the jobs run. Each
            // job assigns its own string, so no lock is needed, and the joins below come before
            // the strings are read and the directory is removed.
            jobs.emplace_back([&, u, a] {
                const std::string unit = "mmf-c" + std::to_string(units[u]);
                ptx[u][a] = tarn_test::ptx_of_instance_files({"template-instances/" + unit + ".cu"}, a == 0 ? 750 : 800,
                                                             dir, unit);
            });
        }
    }
    for (std::thread & j : jobs) {
        j.join();
    }
    std::system(("rm -rf " + dir).c_str());

    // Matches mangled template names at the start of an entry line; the digits before a name are
    // its length. _Z9mul_mat_fIfLi32ELi9ELi4EE gives function mul_mat_f, type float, 9 columns and
    // 4 warps, with 32 rows per block fixed in the pattern.
    const std::regex entry(
        R"(^(?:\.visible )?\.entry _Z(9mul_mat_f|13mul_mat_f_ids)I(f|7__half2|14__nv_bfloat162)Li32ELi(\d+)ELi(\d)EE)");
    const std::regex bound(R"(\.maxntid (\d+), 1, 1)");
    for (int u = 0; u < 3; ++u) {
        for (int a = 0; a < 2; ++a) {
            const int arch = a == 0 ? 750 : 800, cols = units[u];
            SCOPED_TRACE(testing::Message() << "unit " << cols << ", architecture " << arch);
            ASSERT_FALSE(ptx[u][a].empty()) << "nvcc made no PTX";
            struct kernel {
                bool ids;
                std::string type;
                int cols, nwarps;
                int maxntid = 0, min_blocks = 0, f16_k16 = 0, f16_k8 = 0, tf32 = 0, bf16 = 0, x4 = 0, x2 = 0, trap = 0;
            };
            std::vector<kernel> kernels;
            std::istringstream lines(ptx[u][a]);
            for (std::string line; std::getline(lines, line);) {
                std::smatch m;
                if (std::regex_search(line, m, entry)) {
                    // An entry line opens a new record, and the lines up to the next entry are
                    // counted for it. Text ahead of the first entry belongs to no kernel and is
                    // skipped.
                    kernels.push_back({m[1] == "13mul_mat_f_ids", m[2], std::stoi(m[3]), std::stoi(m[4])});
                } else if (!kernels.empty()) {
                    kernel & k = kernels.back();
                    if (std::regex_search(line, m, bound)) {
                        k.maxntid = std::stoi(m[1]);
                    }
                    k.min_blocks += line.find(".minnctapersm 1") != std::string::npos;
                    k.f16_k16 += line.find("mma.sync.aligned.m16n8k16.row.col.f32.f16.f16.f32") != std::string::npos;
                    k.f16_k8 += line.find("mma.sync.aligned.m16n8k8.row.col.f32.f16.f16.f32") != std::string::npos;
                    k.tf32 += line.find("mma.sync.aligned.m16n8k8.row.col.f32.tf32.tf32.f32") != std::string::npos;
                    k.bf16 += line.find("mma.sync.aligned.m16n8k16.row.col.f32.bf16.bf16.f32") != std::string::npos;
                    k.x4 += line.find("ldmatrix.sync.aligned.m8n8.x4.shared.b16") != std::string::npos;
                    k.x2 += line.find("ldmatrix.sync.aligned.m8n8.x2.shared.b16") != std::string::npos;
                    k.trap += line.find("trap;") != std::string::npos;
                }
            }
            std::set<std::string> names;
            for (const kernel & k : kernels) {
                SCOPED_TRACE(testing::Message() << (k.ids ? "mul_mat_f_ids<" : "mul_mat_f<") << k.type << ", " << k.cols
                                                << ", " << k.nwarps << ">");
                // The column count is not part of the key because the unit fixes it. Comparing the
                // size of this set with the number of kernels shows that no combination of
                // function, type and warp count appears twice.
                names.insert((k.ids ? "i" : "p") + k.type + std::to_string(k.nwarps));
                EXPECT_EQ(k.cols, cols);
                EXPECT_EQ(k.maxntid, 32 * k.nwarps);
                // These are instructions in the text, not executions, so the numbers hold as long
                // as the loop body appears once. With 9 columns there are 2 column tiles, hence 8
                // loads of A, 4 x 2 = 8 loads of B and 8 x 2 = 16 products.
                EXPECT_EQ(k.min_blocks, 1);
                // per iteration: 2 row tiles x 4 parts of A; per column tile 4 B loads and 8 products
                const int ntc = nabla_cuda_mmf_col_tiles(cols), products = 8 * ntc;
                EXPECT_EQ(k.x4, 8);
                EXPECT_EQ(k.x2, 4 * ntc);
                const bool f32 = k.type == "f", f16 = k.type == "7__half2", bf16 = !f32 && !f16;
                if (arch == 800) {
                    EXPECT_EQ(k.tf32, f32 ? products : 0);
                    EXPECT_EQ(k.f16_k16, f16 ? products : 0);
                    EXPECT_EQ(k.bf16, bf16 ? products : 0);
                    EXPECT_EQ(k.f16_k8 + k.trap, 0);
                } else {
                    // Turing: two 16x8x8 halves per f16 product; f32 and bf16 stop at each product
                    EXPECT_EQ(k.f16_k8, f16 ? 2 * products : 0);
                    EXPECT_EQ(k.tf32 + k.f16_k16 + k.bf16, 0);
                    EXPECT_EQ(k.trap, f16 ? 0 : products);
                }
            }
            // Three types times 8 warp counts make 24 kernels. The unit of the largest column
            // count has the plain and the ids form, so 48.
            const size_t want = cols == NABLA_CUDA_MMF_MAX_COLS ? 48u : 24u;
            EXPECT_EQ(kernels.size(), want);
            EXPECT_EQ(names.size(), want);
        }
    }
}
