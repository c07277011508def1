// The q2_K, q3_K and q6_K quantized tile units without a GPU: the width dispatch with and without
// a gate (q6_K alone has gate-fused instances), shared memory and stream-k plans; each unit's
// weight-tile words on the host against the CPU dequantizers; the float steps of the dots
// (q2_K over layout-2 activations, q3_K and q6_K over layout 0, records of the front's host
// quantizer) against a double-precision dot; the bounds-checked loaders' row clamp; the fused
// row map of q6_K; the link-time tables; and the PTX of the instance files: the kernels, which
// of them have bodies and the tensor-core products they run.
#include "mmq-test-kernels.h"
#include "mmq-test-records.h"
#include "cuda-test-ptx.h"
#include "cuda-test-support.h"
#include "mmq/cuda-mmq-config.h"
#include "mmq/cuda-mmq-entry.h"
#include "mmq/cuda-mmq-front.h"
#include "mmq/cuda-mmq-gated.h"
#include "mmq/cuda-mmq-k16.h"
#include "mmq/cuda-mmq-plan.h"
#include "mmq/cuda-mmq-q2_K.h"
#include "mmq/cuda-mmq-q3_K.h"
#include "mmq/cuda-mmq-q6_K.h"
#include "mmq/cuda-mmq-tile.h"
#include "ops/convert/cuda-quantize-threads.h"

#include "base/nabla-impl.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::mmq_device;
using tarn_test::mmq_plain_args;

// Runs the per-lane loaders and the float steps of the dots as plain host functions and checks
// what they leave behind. A packed block goes through a loader into a tile row of 32-bit words,
// while floats go through the host quantizer into 144-byte records. The decoded helpers turn a row
// back into weights, and the model helpers multiply a row with its records group by group, so both
// depend on the same word places. Random input comes from fixed seeds. Other tests compare plans,
// configurations and link-time tables, and the last one runs nvcc and counts instructions in the
// PTX text.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
// The count has to follow the length of all_archs, since the list holds only a pointer and a
// number. Tests pass this list explicitly so that their results rest on these seven architectures.
const nabla_cuda_arch_list seven = {all_archs, 7};

const nabla_type unit_types[] = {NABLA_TYPE_Q2_K, NABLA_TYPE_Q3_K, NABLA_TYPE_Q6_K};

bool same(dim3 a, unsigned x, unsigned y, unsigned z) { return a.x == x && a.y == y && a.z == z; }

// Rounds to the nearest f16, as the loaders' pair words are expected to be rounded, and returns
// the raw bits because the block fields and the tile words store f16 as integers.
uint16_t f16_bits(float v) {
    const half h = __float2half_rn(v);
    uint16_t b;
    memcpy(&b, &h, sizeof(b));
    return b;
}

float f16_value(uint16_t b) { return nabla_cuda_h2f(b); }

// Tile words are ints, but some carry an f32 bit pattern. The copy reinterprets the bits, where a
// cast would convert the integer's value.
float word_float(int w) {
    float f;
    memcpy(&f, &w, sizeof(f));
    return f;
}

// A finite normal f16 scale of magnitude in [2^-8, 2^2).
uint16_t normal_scale(std::mt19937 & rng) {
    std::uniform_real_distribution<float> m(1.0f, 2.0f);
    std::uniform_int_distribution<int> e(-8, 1);
    return f16_bits(std::ldexp(m(rng), e(rng)) * (rng() % 2 ? 1.0f : -1.0f));
}

// Fills a block with random bytes, so every quant and scale pattern can occur, then overwrites the
// f16 fields. Random bits there could be an infinity or a NaN, and the equality checks against the
// dequantizers would then fail even for right words.
template <typename B> std::vector<B> seeded_blocks(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<B> v(n);
    for (B & b : v) {
        uint8_t * p = (uint8_t *) &b;
        for (size_t i = 0; i < sizeof(B); ++i) {
            p[i] = (uint8_t) rng();
        }
        b.d = normal_scale(rng);
        // The branch is discarded at compile time for the other block types, so dmin need not
        // exist in them.
        if constexpr (std::is_same_v<B, block_q2_K>) {
            b.dmin = normal_scale(rng);
        }
    }
    return v;
}

// The weight tile of one k-step as every thread of a block writes it: words of unwritten places
// keep `fill`.
template <bool fallback, typename Load>
std::vector<int> host_tile(Load load, int pitch, const void * x, int64_t first_block, int stride_row_x, int i_max,
                           int fill = 0x7F7F7F7F) {
    // The default fill reads as byte value 127, which no weight of these types can take: q2_K
    // bytes are 0 to 3 and q3_K bytes -4 to 3. A place that no lane wrote therefore shows up as a
    // wrong value.
    std::vector<int> tile((size_t) MMQ_TILE_ROWS * pitch, fill);
    for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
        // The lanes run one after another here. With clamped rows several lanes write the same
        // words, but they also read the same source row, so the order does not change the tile.
        for (int lane = 0; lane < 32; ++lane) {
            load((const uint8_t *) x, first_block, stride_row_x, i_max, tile.data(), warp, lane);
        }
    }
    return tile;
}

// The defaults describe a whole tile, 127 being its last row. The row stride counts blocks: 1
// gives each tile row its own block and needs 128 of them, while 0 makes all 128 rows read one
// block. The tests that pass the address of a single block must use 0, or the loader would read
// past it.
std::vector<int> q2_K_tile(const void * x, int64_t first_block, int stride_row_x, int i_max = 127,
                           bool fallback = false) {
    // The row check is a template parameter of the loader, so the run-time flag has to pick
    // between two instances.
    return fallback
               ? host_tile<true>(mmq_q2_K_load_lane<true>, MMQ_Q2_K_ROW_WORDS, x, first_block, stride_row_x, i_max)
               : host_tile<false>(mmq_q2_K_load_lane<false>, MMQ_Q2_K_ROW_WORDS, x, first_block, stride_row_x, i_max);
}

// Same conventions as q2_K_tile; the rows differ in their pitch and in the contents of the words
// after the first 64.
std::vector<int> q3_K_tile(const void * x, int64_t first_block, int stride_row_x, int i_max = 127,
                           bool fallback = false) {
    return fallback
               ? host_tile<true>(mmq_q3_K_load_lane<true>, MMQ_Q3_K_ROW_WORDS, x, first_block, stride_row_x, i_max)
               : host_tile<false>(mmq_q3_K_load_lane<false>, MMQ_Q3_K_ROW_WORDS, x, first_block, stride_row_x, i_max);
}

// A q6_K tile row as the traits rows of the kernel fill it: sub-block b (lanes 4b .. 4b + 3 of a
// row's warp) gives words 8b + k and 8b + 4 + k, scale word b goes to word 64 + b.
std::vector<int> q6_K_row(const block_q6_K & blk) {
    std::vector<int> row(MMQ_ROW_WORDS, 0x7F7F7F7F);
    const uint8_t * p = (const uint8_t *) &blk;
    // A sub-block covers 32 weights: four lo words hold its first 16 and four hi words the next
    // 16. For b 3 and k 2 the words are 26 and 30, which are weights 104 to 107 and 120 to 123.
    // The scale loop part fills words 64 to 71.
    for (int b = 0; b < 8; ++b) {
        for (int k = 0; k < 4; ++k) {
            uint32_t lo, hi;
            mmq_q6_K_unpack(p, b, k, lo, hi);
            row[8 * b + k] = (int) lo;
            row[8 * b + 4 + k] = (int) hi;
        }
        row[64 + b] = (int) mmq_q6_K_scale_word(p, b);
    }
    return row;
}

// Weight 130 is byte 2 of word 32. The shift is done unsigned, and the narrowing to 8 bits before
// the sign extension drops the neighbouring weights, so byte 0xFC comes back as -4.
int tile_byte(const int * row, int n) { return (int) (int8_t) (uint8_t) ((uint32_t) row[n / 4] >> (8 * (n % 4))); }

// q2_K tile row n: quant times the f16 scale, minus the f16 minimum, in f32.
float q2_K_decoded(const int * row, int n) {
    // One word serves 16 weights, with the scale in its low half and the minimum in its high half:
    // weight 37 belongs to group 2 and uses word 66. Both halves were already rounded to f16, so
    // the result can differ slightly from the CPU value.
    const uint32_t pw = (uint32_t) row[64 + n / 16];
    return (float) tile_byte(row, n) * f16_value((uint16_t) (pw & 0xFFFF)) - f16_value((uint16_t) (pw >> 16));
}

// q3_K tile row n: the value times its f32 group scale (the CPU's (float) q * dl).
float q3_K_decoded(const int * row, int n) { return (float) tile_byte(row, n) * word_float(row[64 + n / 16]); }

// q6_K tile row n: the CPU's ((float) sc d) (float) (q - 32).
float q6_K_decoded(const int * row, int n) {
    // Word 64 holds d and the 16 signed scales follow four to a word. Weight 200 is in group 12,
    // so its scale is byte 0 of word 68.
    const float d = word_float(row[64]);
    const int sc = mmq_signed_byte((uint32_t) row[65 + n / 64], (n / 16) % 4);
    // The grouping matters: scale times d is rounded first and then multiplied by the quant.
    // Another order could round differently and break the exact comparison with the dequantizer.
    return ((float) sc * d) * (float) tile_byte(row, n);
}

// The activation records of one column of 256 values in layout `layout`: two 144-byte blocks.
template <int layout> std::vector<uint8_t> records(const std::vector<float> & v) {
    // A record is a 16-byte header followed by 128 codes, so 256 values need two, each quantized
    // on its own.
    std::vector<uint8_t> r(2 * 144);
    nabla_cuda_mmq_q8_1_chunk<layout>(v.data(), r.data());
    nabla_cuda_mmq_q8_1_chunk<layout>(v.data() + 128, r.data() + 144);
    return r;
}

// Skips whole records and then the header: value 200 is code 72 of the second record, at byte 144
// + 16 + 72 = 232.
int code(const std::vector<uint8_t> & rec, int n) { return (int) (int8_t) rec[144 * (n / 128) + 16 + n % 128]; }

// The dequantized activation value n of the records: its code times the scale of its group.
double activation(const std::vector<uint8_t> & rec, int n, int layout) {
    // The header layout decides how many values share a scale. Layout 2 has two f16 scales for 64
    // values each, layout 0 four f32 scales for 32 each. Value 200 has m 72, so it takes the f16
    // at header byte 2 in the first case and the f32 at byte 8 in the second. Using the wrong
    // layout would read sums or halves of floats as scales.
    const uint8_t * b = rec.data() + 144 * (n / 128);
    const int m = n % 128;
    if (layout == MMQ_Q8_1_DS_LAYOUT_D2S6) {
        uint16_t d;
        memcpy(&d, b + 2 * (m / 64), sizeof(d));
        return (double) code(rec, n) * f16_value(d);
    }
    float d;
    memcpy(&d, b + 4 * (m / 32), sizeof(d));
    return (double) code(rec, n) * d;
}

std::vector<float> random_activations(std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(256);
    for (float & f : v) {
        f = nd(rng);
    }
    return v;
}

// The q2_K dot of one tile row with one column's records, in the kernel's order.
float q2_K_model(const int * row, const std::vector<uint8_t> & rec) {
    // Each half is one record of 128 values and eight groups of 16. The integer dots P are formed
    // first, then mmq_q2_K_half combines them with the scales, the minima and the activation sums;
    // acc carries the result of the first half into the second.
    float acc = 0.0f;
    for (int h = 0; h < 2; ++h) {
        float ds[8], ms[8], s[6];
        int32_t P[8] = {};
        for (int g = 0; g < 8; ++g) {
            const uint32_t pw = (uint32_t) row[64 + 8 * h + g];
            ds[g] = f16_value((uint16_t) (pw & 0xFFFF));
            ms[g] = f16_value((uint16_t) (pw >> 16));
            for (int v = 0; v < 16; ++v) {
                P[g] += tile_byte(row, 128 * h + 16 * g + v) * code(rec, 128 * h + 16 * g + v);
            }
        }
        // The minimum term needs the activation sum of each group, but the header has room for
        // only six beside the two scales. Groups 6 and 7, at values 96 and 112 of the half, are
        // therefore summed from the codes, as plain integers without a scale.
        int32_t q6 = 0, q7 = 0;
        for (int v = 0; v < 16; ++v) {
            q6 += code(rec, 128 * h + 96 + v);
            q7 += code(rec, 128 * h + 112 + v);
        }
        const uint8_t * b = rec.data() + 144 * h;
        uint16_t w[8];
        memcpy(w, b, sizeof(w));
        // Words 0 and 1 of the header are the scales, so the stored sum of group j is word 2 + j.
        for (int j = 0; j < 6; ++j) {
            s[j] = f16_value(w[2 + j]);
        }
        acc = mmq_q2_K_half(acc, ds, ms, P, q6, q7, f16_value(w[0]), f16_value(w[1]), s);
    }
    return acc;
}

// The q3_K / q6_K dot of one tile row with one column's layout-0 records, in the kernel's order.
template <typename HalfScales> float k16_model(const int * row, const std::vector<uint8_t> & rec) {
    float acc = 0.0f;
    for (int h = 0; h < 2; ++h) {
        HalfScales sx;
        // The calls have a fixed order for each half: load the scales of the row, begin, four
        // groups, end. Both begin and end receive acc, so the scale type decides whether the half
        // starts from it or adds to it last.
        sx.load(row, h);
        float tmp = sx.begin(acc);
        for (int g = 0; g < 4; ++g) {
            // One activation scale covers 32 values but a weight scale only 16, so a step forms
            // two integer dots that share dy. For h 1 and g 2 these are weights 192 to 207 and 208
            // to 223, with dy at byte 144 + 8 of the records.
            int32_t p0 = 0, p1 = 0;
            for (int v = 0; v < 16; ++v) {
                p0 += tile_byte(row, 128 * h + 32 * g + v) * code(rec, 128 * h + 32 * g + v);
                p1 += tile_byte(row, 128 * h + 32 * g + 16 + v) * code(rec, 128 * h + 32 * g + 16 + v);
            }
            float dy;
            memcpy(&dy, rec.data() + 144 * h + 4 * g, sizeof(dy));
            tmp = sx.group(tmp, p0, p1, g, dy);
        }
        acc = sx.end(acc, tmp);
    }
    return acc;
}

// ---------------------------------------------------------------------------------------------
// selection, shared memory and plans
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKUnits, EntriesAndLayouts) {
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q2_K, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q2_K>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q3_K, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q3_K>);
    EXPECT_EQ(nabla_cuda_mmq_entry_of(NABLA_TYPE_Q6_K, NABLA_PREC_Q8), &mmq_type_entry<NABLA_TYPE_Q6_K>);
    // q2_K has a minimum per group and so needs activation sums in the records. The other two
    // types have only scales, which leaves the whole header for four f32 scales.
    EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(NABLA_TYPE_Q2_K), MMQ_Q8_1_DS_LAYOUT_D2S6);
    EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(NABLA_TYPE_Q3_K), MMQ_Q8_1_DS_LAYOUT_D4);
    EXPECT_EQ(nabla_cuda_mmq_q8_1_layout(NABLA_TYPE_Q6_K), MMQ_Q8_1_DS_LAYOUT_D4);
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q2_K));
    EXPECT_FALSE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q3_K));
    EXPECT_TRUE(nabla_cuda_mmq_fuses_gate(NABLA_TYPE_Q6_K));
}

// Each row names the launcher that must be chosen or the message the call must stop with. Rows
// that break two rules fix the order of the checks: a refused gate with width 136 reports the
// gate, and only an acceptable gate, q6_K with whole tiles, gets as far as the width error.
TEST(CudaMmqKUnits, SelectionByRowsWidthAndGate) {
    const std::string gate_refused = assert_text("!args.fusion.gate");
    using row = tarn_test::mmq_selection_row;
    // Whether rows are checked follows from the row count modulo 128. 4096 and 11008 are whole
    // tiles, 32 and 86 of them; 4100, 11072 and 100 leave a partial tile and need the checked
    // instance.
    const row rows[] = {
        {"q2_K whole tiles", NABLA_TYPE_Q2_K, 4096, false, 64, &launch_mul_mat_q<NABLA_TYPE_Q2_K, 64, false>},
        {"q2_K checked rows", NABLA_TYPE_Q2_K, 4100, false, 8, &launch_mul_mat_q<NABLA_TYPE_Q2_K, 8, true>},
        {"q3_K whole tiles", NABLA_TYPE_Q3_K, 128, false, 128, &launch_mul_mat_q<NABLA_TYPE_Q3_K, 128, false>},
        {"q3_K checked rows", NABLA_TYPE_Q3_K, 11072, false, 32, &launch_mul_mat_q<NABLA_TYPE_Q3_K, 32, true>},
        {"q6_K 4096 rows, J 64, no gate", NABLA_TYPE_Q6_K, 4096, false, 64,
         &launch_mul_mat_q<NABLA_TYPE_Q6_K, 64, false>},
        {"q6_K checked rows", NABLA_TYPE_Q6_K, 100, false, 16, &launch_mul_mat_q<NABLA_TYPE_Q6_K, 16, true>},
        {"q6_K gate, 4096 rows", NABLA_TYPE_Q6_K, 4096, true, 48, &launch_mul_mat_q_gated<NABLA_TYPE_Q6_K, 48>},
        {"q6_K gate, J 128", NABLA_TYPE_Q6_K, 11008, true, 128, &launch_mul_mat_q_gated<NABLA_TYPE_Q6_K, 128>},
        {"q2_K gate", NABLA_TYPE_Q2_K, 4096, true, 64, nullptr, gate_refused.c_str()},
        {"q2_K gate, J 136", NABLA_TYPE_Q2_K, 4096, true, 136, nullptr, gate_refused.c_str()},
        {"q2_K gate, checked rows", NABLA_TYPE_Q2_K, 4100, true, 8, nullptr, gate_refused.c_str()},
        {"q3_K gate", NABLA_TYPE_Q3_K, 4096, true, 8, nullptr, gate_refused.c_str()},
        {"q3_K gate, J 0", NABLA_TYPE_Q3_K, 4096, true, 0, nullptr, gate_refused.c_str()},
        {"q3_K gate, checked rows", NABLA_TYPE_Q3_K, 100, true, 64, nullptr, gate_refused.c_str()},
        {"q6_K gate, 4100 rows", NABLA_TYPE_Q6_K, 4100, true, 64, nullptr, gate_refused.c_str()},
        {"q6_K gate, 4100 rows, J 136", NABLA_TYPE_Q6_K, 4100, true, 136, nullptr, gate_refused.c_str()},
        {"q6_K gate, J 136", NABLA_TYPE_Q6_K, 4096, true, 136, nullptr, "fatal error", true},
        {"q2_K width 12", NABLA_TYPE_Q2_K, 4096, false, 12, nullptr, "fatal error", true},
        {"q3_K width -8", NABLA_TYPE_Q3_K, 4100, false, -8, nullptr, "fatal error", true},
        {"q6_K width 132", NABLA_TYPE_Q6_K, 4096, false, 132, nullptr, "fatal error", true},
    };
    tarn_test::expect_mmq_selection(rows, 256);
}

// 4 J + the activation tile in whole 256-word passes + 128 weight rows of 100 (q2_K), 84 (q3_K)
// or 76 (q6_K) words.
TEST(CudaMmqKUnits, SharedMemoryOfTheThreeTiles) {
    struct row {
        nabla_type type;
        size_t j8, j64, j128;
    };
    // For q2_K at J 8: 8 records of 36 words make 288 words, rounded up to 512, so the sum is 32 +
    // 2048 + 51200 = 53280 bytes. At J 64 the 2304 words are already nine whole passes, and 256 +
    // 9216 gives the 9472 written in the table.
    const row rows[] = {
        {NABLA_TYPE_Q2_K, 53280, 9472 + 51200, 70144},
        {NABLA_TYPE_Q3_K, 45088, 9472 + 43008, 61952},
        {NABLA_TYPE_Q6_K, 40992, 48384, 57856},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(nabla_type_name(r.type));
        for (bool fallback : {false, true}) {
            for (int J : {8, 16, 32, 64, 128}) {
                const nabla_cuda_mmq_config c = mmq_get_config_in(r.type, J, fallback, 890, NABLA_PREC_Q8, seven);
                ASSERT_NE(c.type, NABLA_TYPE_COUNT);
                // Zero marks the widths 16 and 32, for which no literal size is listed and only
                // the formula is checked.
                const size_t want = J == 8 ? r.j8 : J == 64 ? r.j64 : J == 128 ? r.j128 : 0;
                const size_t n = mmq_get_nbytes_shared_in(c, 890, seven);
                const size_t words = r.type == NABLA_TYPE_Q2_K ? 100 : r.type == NABLA_TYPE_Q3_K ? 84 : 76;
                EXPECT_EQ(n, 4 * (size_t) J + 4 * (size_t) mmq_y_tile_words(J) + 4 * 128 * words) << J;
                if (want != 0) {
                    EXPECT_EQ(n, want) << J;
                }
                // The plan has to request the same size as the configuration, since the kernel
                // lays out its tiles in the memory the launch asks for. The row count of 4100 goes
                // with the checked variant because it is no multiple of 128.
                const mmq_launch_args a = mmq_plain_args(r.type, fallback ? 4100 : 4096, 4096, 1, J);
                EXPECT_EQ(nabla_cuda_mmq_plan_launch(r.type, 256, J, fallback, a, mmq_device(890), seven).nbytes_shared,
                          n);
            }
        }
    }
}

// Stream-k over one 256-value block per k-step: 80 SMs.
TEST(CudaMmqKUnits, StreamKPlansOfOneBlockPerStep) {
    struct row {
        const char * name;
        int64_t nrows;
        int nblocks;
        size_t scratch_bytes;
        unsigned remainder;
    };
    // The tile count is rows / 128 for the single 64-wide column tile. 4096 rows give 32 tiles for
    // 80 blocks, so blocks share tiles and a fix-up is needed; 20480 rows give 160 tiles for 160
    // blocks with nothing left over and no scratch. The scratch holds one partial tile per block:
    // 80 x 64 x 128 floats are 2621440 bytes.
    const row rows[] = {
        {"4096 x 4096, J 64", 4096, 80, 2621440, 32},
        {"20480 rows", 20480, 160, 0, 0},
        {"81 tiles", 81 * 128, 80, 2621440, 1},
    };
    for (nabla_type t : unit_types) {
        for (const row & r : rows) {
            SCOPED_TRACE(std::string(nabla_type_name(t)) + ": " + r.name);
            const mmq_launch_args a = mmq_plain_args(t, r.nrows, 4096, 1, 64);
            const nabla_cuda_mmq_launch_plan p =
                nabla_cuda_mmq_plan_launch(t, 256, 64, false, a, mmq_device(890, 80), seven);
            EXPECT_TRUE(p.stream_k);
            // The inner dimension of 4096 is split into k-steps of 256 values, which makes 16.
            EXPECT_EQ(p.blocks_per_ne00_fd.z, 16u);
            EXPECT_EQ(p.nblocks, r.nblocks);
            EXPECT_TRUE(same(p.grid, (unsigned) r.nblocks, 1, 1));
            EXPECT_EQ(p.fixup_floats * sizeof(float), r.scratch_bytes);
            EXPECT_EQ(p.fixup, r.scratch_bytes != 0);
            EXPECT_EQ((unsigned) (p.ntiles_dst % p.nblocks), r.remainder);
            if (p.fixup) {
                EXPECT_TRUE(same(p.fixup_grid, 80, 4, 1));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// q2_K tile words
// ---------------------------------------------------------------------------------------------

// Weight n sits in byte n of the row: the quant bits the block format gives it.
TEST(CudaMmqKUnits, Q2KQuantPlaces) {
    struct row {
        const char * name;
        int weight, qs_byte, shift;
    };
    // The places follow one rule: weight n is in byte 32 (n / 128) + n % 32, at shift 2 ((n % 128)
    // / 32). Weight 255 gives byte 32 + 31 = 63 and shift 6. The rows touch both halves of the
    // block and the first, second and last bit pairs.
    const row rows[] = {
        {"weight 32: bits 2-3 of byte 0", 32, 0, 2},
        {"weight 128: bits 0-1 of byte 32", 128, 32, 0},
        {"weight 255: bits 6-7 of byte 63", 255, 63, 6},
        {"weight 0: bits 0-1 of byte 0", 0, 0, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        for (int q = 0; q < 4; ++q) {
            block_q2_K b{};
            b.d = f16_bits(1.0f);
            b.qs[r.qs_byte] = (uint8_t) (q << r.shift);
            const std::vector<int> tile = q2_K_tile(&b, 0, 0);
            for (int n = 0; n < 256; ++n) {
                // All 256 places are compared, so a value that lands in a second place fails as
                // well as one that goes missing.
                ASSERT_EQ(tile_byte(tile.data(), n), n == r.weight ? q : 0) << n;
            }
        }
    }
}

TEST(CudaMmqKUnits, Q2KPairWordsAndDecodedRows) {
    const std::vector<block_q2_K> blocks = seeded_blocks<block_q2_K>(128, 225);
    const std::vector<int> tile = q2_K_tile(blocks.data(), 0, 1);
    std::vector<float> deq(256);
    for (int i = 0; i < 128; ++i) {
        const block_q2_K & b = blocks[i];
        const int * row = tile.data() + i * MMQ_Q2_K_ROW_WORDS;
        for (int s = 0; s < 16; ++s) {
            // The expected pair word rounds each product to f16, the scale from the low nibble in
            // bits 0 to 15 and the minimum from the high nibble above it. A nibble is at most 15
            // and the seeded scales are about 4 at most, so products stay near 60 and far from f16
            // overflow.
            const uint32_t want = (uint32_t) f16_bits(f16_value(b.d) * (float) (b.scales[s] & 15)) |
                                  (uint32_t) f16_bits(f16_value(b.dmin) * (float) (b.scales[s] >> 4)) << 16;
            ASSERT_EQ((uint32_t) row[64 + s], want) << "row " << i << " group " << s;
        }
        nabla_dequantize_row_q2_K(&b, deq.data(), 256);
        for (int n = 0; n < 256; ++n) {
            const float dl = std::fabs(f16_value(b.d) * (float) (b.scales[n / 16] & 15));
            const float ml = std::fabs(f16_value(b.dmin) * (float) (b.scales[n / 16] >> 4));
            // Rounding to f16 costs a relative error of up to 2^-11. The scale's error is
            // multiplied by the quant, at most 3, and the minimum's counts once. The last term
            // keeps the tolerance above zero when both nibbles are 0.
            const float tol = (3.0f * dl + ml) * std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24);
            ASSERT_NEAR(q2_K_decoded(row, n), deq[n], tol) << "row " << i << " weight " << n;
        }
    }
}

// The scale byte of a group: 0x00 no contribution, 0xF0 the min term only, 0x0F the scale term only.
TEST(CudaMmqKUnits, Q2KScaleBytes) {
    std::mt19937 rng(7);
    const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D2S6>(random_activations(rng));
    struct row {
        const char * name;
        uint8_t scale;
        bool scale_term, min_term;
    };
    const row rows[] = {{"0x00", 0x00, false, false},
                        {"0xF0", 0xF0, false, true},
                        {"0x0F", 0x0F, true, false},
                        {"0xFF", 0xFF, true, true}};
    for (const row & r : rows) {
        // The groups sit at the edges of the code paths: 5 is the last with a stored sum, 6 and 7
        // are summed from codes, and 8 and 15 are the first and last of the second half.
        for (int group : {0, 5, 6, 7, 8, 15}) {
            SCOPED_TRACE(std::string(r.name) + " group " + std::to_string(group));
            block_q2_K b{};
            b.d = f16_bits(0.5f);
            b.dmin = f16_bits(0.25f);
            memset(b.qs, 0xFF, sizeof(b.qs));   // quant 3 everywhere
            // Only this group has a nonzero scale byte. The other 15 keep zero scale and minimum,
            // so whatever the dot returns comes from the group under test.
            b.scales[group] = r.scale;
            const std::vector<int> tile = q2_K_tile(&b, 0, 0);
            const float got = q2_K_model(tile.data(), rec);
            double a_sum = 0.0, a_dot = 0.0;
            for (int v = 0; v < 16; ++v) {
                const double a = activation(rec, 16 * group + v, MMQ_Q8_1_DS_LAYOUT_D2S6);
                a_sum += a;
                a_dot += 3.0 * a;
            }
            // With nibbles of 15 the group scale is 7.5 and the minimum 3.75. For 0xFF and an
            // activation sum S this expects 7.5 x 3 S - 3.75 S = 18.75 S, so a wrong sign or
            // swapped nibbles would be visible.
            const double want = (r.scale_term ? 0.5 * 15 * a_dot : 0.0) - (r.min_term ? 0.25 * 15 * a_sum : 0.0);
            if (!r.scale_term && !r.min_term) {
                EXPECT_EQ(got, 0.0f);
            } else {
                // the stored sums of groups 0..5 are f16
                EXPECT_NEAR(got, want, 1e-3 * (std::fabs(want) + 1.0));
            }
        }
    }
}

// The dot uses the quantized activations, not the floats they came from. The error of quantizing
// the activations is thus the same on both sides and does not enter the comparison.
double q2_K_reference(const block_q2_K & b, const std::vector<uint8_t> & rec) {
    std::vector<float> w(256);
    nabla_dequantize_row_q2_K(&b, w.data(), 256);
    double s = 0.0;
    for (int n = 0; n < 256; ++n) {
        s += (double) w[n] * activation(rec, n, MMQ_Q8_1_DS_LAYOUT_D2S6);
    }
    return s;
}

// Bound of the difference to the double dot: the f16 pairs and stored sums (2^-11 each) and the
// f32 steps, over the magnitudes involved.
double q2_K_bound(const block_q2_K & b, const std::vector<uint8_t> & rec) {
    double m = 0.0;
    for (int n = 0; n < 256; ++n) {
        const double dl = std::fabs(f16_value(b.d) * (b.scales[n / 16] & 15));
        const double ml = std::fabs(f16_value(b.dmin) * (b.scales[n / 16] >> 4));
        m += (3.0 * dl + ml) * std::fabs(activation(rec, n, MMQ_Q8_1_DS_LAYOUT_D2S6));
    }
    // The factor 2^-9 is four times the f16 rounding unit, leaving room for the scale, the
    // minimum, the stored sums and the f32 steps together. It is applied to a sum of magnitudes
    // because terms of opposite sign may cancel in the dot while their errors do not.
    return m * std::ldexp(1.0, -9) + 1e-6;
}

TEST(CudaMmqKUnits, Q2KModelAgainstTheDoubleDot) {
    std::mt19937 rng(52105);
    const std::vector<block_q2_K> blocks = seeded_blocks<block_q2_K>(128, 105);
    const std::vector<int> tile = q2_K_tile(blocks.data(), 0, 1);
    for (int c = 0; c < 8; ++c) {
        const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D2S6>(random_activations(rng));
        for (int i = 0; i < 128; ++i) {
            const float got = q2_K_model(tile.data() + i * MMQ_Q2_K_ROW_WORDS, rec);
            ASSERT_NEAR(got, q2_K_reference(blocks[i], rec), q2_K_bound(blocks[i], rec)) << "row " << i;
        }
    }
    // All quants 0: only the min terms; dmin 0 as well: nothing.
    const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D2S6>(random_activations(rng));
    block_q2_K b = blocks[3];
    memset(b.qs, 0, sizeof(b.qs));
    // The temporary tile lives until the end of the full expression, so its pointer is valid
    // during the model call.
    const float mins_only = q2_K_model(q2_K_tile(&b, 0, 0).data(), rec);
    EXPECT_NEAR(mins_only, q2_K_reference(b, rec), q2_K_bound(b, rec));
    // Rules out that the comparison above passed with zero on both sides.
    EXPECT_NE(mins_only, 0.0f);
    b.dmin = f16_bits(0.0f);
    EXPECT_EQ(q2_K_model(q2_K_tile(&b, 0, 0).data(), rec), 0.0f);
    // dmin 0 with the quants back: the scale terms alone, no min term.
    b = blocks[3];
    b.dmin = f16_bits(0.0f);
    EXPECT_NEAR(q2_K_model(q2_K_tile(&b, 0, 0).data(), rec), q2_K_reference(b, rec), q2_K_bound(b, rec));
}

// ---------------------------------------------------------------------------------------------
// q3_K tile words
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKUnits, BorrowFreeSubtractOverAllBytes) {
    // The same value is put in all four bytes and the subtraction must act on each alone. For v 1
    // and 4 the result is 0xFDFDFDFD, -3 in every byte, while an ordinary 32-bit subtraction would
    // give 0xFCFCFCFD. Each constant is tested over the value range it serves: 3-bit values with
    // 4, 6-bit values with 32.
    for (int v = 0; v < 256; ++v) {
        const uint32_t w = (uint32_t) v * 0x01010101u;
        if (v < 8) {
            EXPECT_EQ(mmq_bytes_minus(w, 0x04040404u), (uint32_t) (uint8_t) (int8_t) (v - 4) * 0x01010101u) << v;
        }
        if (v < 64) {
            EXPECT_EQ(mmq_bytes_minus(w, 0x20202020u), (uint32_t) (uint8_t) (int8_t) (v - 32) * 0x01010101u) << v;
        }
    }
    // neighbouring bytes never borrow from each other
    for (uint32_t w : {0x00070003u, 0x07000700u, 0x3F00003Fu, 0x001F2000u}) {
        for (uint32_t sub : {0x04040404u, 0x20202020u}) {
            const uint32_t r = mmq_bytes_minus(w, sub);
            for (int b = 0; b < 4; ++b) {
                EXPECT_EQ(mmq_signed_byte(r, b), (int) ((w >> (8 * b)) & 0xFF) - (int) (sub & 0xFF));
            }
        }
    }
}

TEST(CudaMmqKUnits, Q3KValuePlaces) {
    struct row {
        const char * name;
        uint8_t hbits;
        int lo, hi;   // the lane range of every weight with all low bits set and clear
    };
    const row rows[] = {{"hbits 0xFF: 0..3", 0xFF, 0, 3}, {"hbits 0x00: -4..-1", 0x00, -4, -1}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // 0xE4 holds the bit pairs 0, 1, 2, 3 from the low end, so each run of 32 weights gets a
        // different low part and swapped runs are noticed. The other two patterns cannot show
        // that.
        for (uint8_t qs : {(uint8_t) 0x00, (uint8_t) 0xFF, (uint8_t) 0xE4}) {
            block_q3_K b{};
            b.d = f16_bits(1.0f);
            memset(b.hmask, r.hbits, sizeof(b.hmask));
            memset(b.qs, qs, sizeof(b.qs));
            const std::vector<int> tile = q3_K_tile(&b, 0, 0);
            for (int n = 0; n < 256; ++n) {
                // For weight 70 the run is 2 and 0xE4 yields 2. The expected value is then 2 with
                // the high bit set and -2 with it clear.
                const int low = (qs >> (2 * ((n % 128) / 32))) & 3;
                ASSERT_EQ(tile_byte(tile.data(), n), r.lo + low) << n;
            }
        }
    }
    struct place {
        const char * name;
        int weight, qs_byte, shift, h_byte, h_bit;
    };
    // The low two bits lie where q2_K keeps its quants; the high bit of weight n is bit n / 32 of
    // hmask byte n % 32. Weight 97 therefore has its low bits in byte 1 at shift 6 and its high
    // bit in hmask byte 1, bit 3.
    const place places[] = {
        {"weight 255", 255, 63, 6, 31, 7},
        {"weight 128", 128, 32, 0, 0, 4},
        {"weight 0", 0, 0, 0, 0, 0},
        {"weight 97", 97, 1, 6, 1, 3},
    };
    for (const place & p : places) {
        SCOPED_TRACE(p.name);
        for (int q = 0; q < 8; ++q) {
            block_q3_K b{};
            b.d = f16_bits(1.0f);
            b.qs[p.qs_byte] = (uint8_t) ((q & 3) << p.shift);
            b.hmask[p.h_byte] = (uint8_t) ((q >> 2) << p.h_bit);
            const std::vector<int> tile = q3_K_tile(&b, 0, 0);
            for (int n = 0; n < 256; ++n) {
                // A stored 3-bit code of 0 means -4, so the untouched weights read -4 rather than
                // 0. Code 6 splits into low bits 2 and high bit 1 and decodes to 2.
                ASSERT_EQ(tile_byte(tile.data(), n), n == p.weight ? q - 4 : -4) << n;
            }
        }
    }
}

TEST(CudaMmqKUnits, Q3KScalePlaces) {
    struct row {
        const char * name;
        int group;
        int low_byte, low_shift, high_byte, high_shift;
    };
    // A 6-bit scale is split: its low nibble is in byte s % 8 at shift 4 (s / 8), its top two bits
    // in byte 8 + s % 4 at shift 2 (s / 4). Group 9 gives byte 1 at shift 4 and byte 9 at shift 4.
    const row rows[] = {
        {"group 15", 15, 7, 4, 11, 6},
        {"group 0", 0, 0, 0, 8, 0},
        {"group 9", 9, 1, 4, 9, 4},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // 31 and 32 lie on both sides of the split between nibble and top bits, and around the
        // point where the signed scale passes zero.
        for (int sc : {0, 1, 31, 32, 33, 63}) {
            block_q3_K b{};
            b.d = f16_bits(0.75f);
            b.scales[r.low_byte] = (uint8_t) ((sc & 15) << r.low_shift);
            b.scales[r.high_byte] |= (uint8_t) ((sc >> 4) << r.high_shift);
            const std::vector<int> tile = q3_K_tile(&b, 0, 0);
            for (int s = 0; s < 16; ++s) {
                // Scales are stored with an offset of 32. The untouched groups hold 0 and so
                // expect 0.75 x -32 = -24, while a stored 33 expects 0.75. These products are
                // exact in f32, hence the equality.
                ASSERT_EQ(word_float(tile[64 + s]), 0.75f * (float) ((s == r.group ? sc : 0) - 32)) << s;
            }
        }
    }
}

// Unlike q2_K, the group scales stay in f32 and are never rounded to f16, so the decoded weights
// must equal the dequantizer's output exactly.
TEST(CudaMmqKUnits, Q3KRowsDecodeLikeTheDequantizer) {
    const std::vector<block_q3_K> blocks = seeded_blocks<block_q3_K>(128, 52106);
    const std::vector<int> tile = q3_K_tile(blocks.data(), 0, 1);
    std::vector<float> deq(256);
    for (int i = 0; i < 128; ++i) {
        nabla_dequantize_row_q3_K(&blocks[i], deq.data(), 256);
        const int * row = tile.data() + i * MMQ_Q3_K_ROW_WORDS;
        for (int s = 0; s < 16; ++s) {
            const int sc = (int) (((blocks[i].scales[s % 8] >> (4 * (s / 8))) & 15) |
                                  (((blocks[i].scales[8 + s % 4] >> (2 * (s / 4))) & 3) << 4));
            ASSERT_EQ(word_float(row[64 + s]), f16_value(blocks[i].d) * (float) (sc - 32)) << i << " " << s;
        }
        for (int n = 0; n < 256; ++n) {
            ASSERT_EQ(q3_K_decoded(row, n), deq[n]) << "row " << i << " weight " << n;
        }
    }
}

// Also returns the sum of the absolute terms. Callers scale their tolerance with it, because the
// dot itself can be close to zero through cancellation while its rounding error is not.
double k16_reference(const float * w, const std::vector<uint8_t> & rec, double * magnitude) {
    double s = 0.0, m = 0.0;
    for (int n = 0; n < 256; ++n) {
        const double t = (double) w[n] * activation(rec, n, MMQ_Q8_1_DS_LAYOUT_D4);
        s += t;
        m += std::fabs(t);
    }
    *magnitude = m;
    return s;
}

TEST(CudaMmqKUnits, Q3KModelAgainstTheDoubleDot) {
    std::mt19937 rng(11);
    const std::vector<block_q3_K> blocks = seeded_blocks<block_q3_K>(128, 3);
    const std::vector<int> tile = q3_K_tile(blocks.data(), 0, 1);
    std::vector<float> w(256);
    for (int c = 0; c < 8; ++c) {
        const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D4>(random_activations(rng));
        for (int i = 0; i < 128; ++i) {
            nabla_dequantize_row_q3_K(&blocks[i], w.data(), 256);
            double m;
            const double want = k16_reference(w.data(), rec, &m);
            // The tolerance is 16 f32 rounding units of 2^-24 relative to the magnitude, much
            // tighter than for q2_K as no f16 rounding takes part. The tiny constant covers a
            // magnitude of zero.
            ASSERT_NEAR(k16_model<mmq_q3_K_half_scales>(tile.data() + i * MMQ_Q3_K_ROW_WORDS, rec), want,
                        m * std::ldexp(1.0, -20) + 1e-30)
                << "row " << i;
        }
    }
    // A scale of 32 silences its group; d 0 the whole block.
    const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D4>(random_activations(rng));
    block_q3_K b{};
    b.d = f16_bits(1.5f);
    // With hmask clear these bits decode to -1, -2, -3 and -4. No weight is zero, so a zero dot
    // can only come from the scales.
    memset(b.qs, 0x1B, sizeof(b.qs));
    for (int s = 0; s < 16; ++s) {   // every stored scale 32: low nibbles 0, top bits 2
        // 0xAA puts 2 into each of the four 2-bit fields, which makes a stored scale of 2 x 16 + 0
        // = 32 and an effective scale of 0.
        b.scales[8 + s % 4] = 0xAA;
    }
    EXPECT_EQ(k16_model<mmq_q3_K_half_scales>(q3_K_tile(&b, 0, 0).data(), rec), 0.0f);
    b = blocks[5];
    b.d = f16_bits(0.0f);
    EXPECT_EQ(k16_model<mmq_q3_K_half_scales>(q3_K_tile(&b, 0, 0).data(), rec), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// the bounds-checked loaders' clamp
// ---------------------------------------------------------------------------------------------

// 130 rows: the second row tile (rows 128, 129) has i_max 1. Every thread of a tile row past 1
// reads row 129 and writes tile row 1; tile rows 2..127 are not written, and the write-back
// keeps rows i <= i_max only (rows 128 and 129).
TEST(CudaMmqKUnits, CheckedLoadersClampTo130Rows) {
    // i_max is the last valid row relative to the start of the tile: 130 - 1 - 128 = 1.
    const int nrows = 130, i_max = nrows - 1 - 128;
    for (int warp = 0; warp < MMQ_NWARPS; ++warp) {
        for (int lane = 0; lane < 32; ++lane) {
            for (int p = 0; p < 8; ++p) {
                const int q2 = mmq_q2_K_load_row(warp, lane, p, true, i_max);
                const int q3 = mmq_q3_K_value_row(warp, lane, p, true, i_max);
                // Sixteen lanes share a value row and a warp covers two rows per pass. Warp 3,
                // lane 20, pass 2 would take row 32 + 6 + 1 = 39, which the checked loader must
                // turn into row 1.
                const int plain = 16 * p + 2 * warp + lane / 16;
                EXPECT_EQ(q2, plain <= 1 ? plain : 1);
                EXPECT_EQ(q3, plain <= 1 ? plain : 1);
                // Without the check i_max is ignored and the row stays as computed, even past the
                // end of the matrix.
                EXPECT_EQ(mmq_q2_K_load_row(warp, lane, p, false, i_max), plain);
            }
            for (int p = 0; p < 2; ++p) {
                // The scale words use another split, four lanes to a row and two passes of 64
                // rows. They need a clamp of their own: warp 2, lane 9, pass 1 gives row 64 + 16 +
                // 2 = 82 and again has to become 1.
                const int plain = 64 * p + 8 * warp + lane / 4;
                EXPECT_EQ(mmq_q3_K_scale_row(warp, lane, p, true, i_max), plain <= 1 ? plain : 1);
            }
        }
    }
    // Only 130 blocks exist, so a checked load that starts at block 128 may read two rows. An
    // unclamped row would lie outside the vector.
    const std::vector<block_q2_K> x2 = seeded_blocks<block_q2_K>(nrows, 1);
    const std::vector<block_q3_K> x3 = seeded_blocks<block_q3_K>(nrows, 2);
    const int fill = 0x7F7F7F7F;
    const std::vector<int> t2 = q2_K_tile(x2.data(), 128, 1, i_max, true);
    const std::vector<int> t3 = q3_K_tile(x3.data(), 128, 1, i_max, true);
    const std::vector<int> r2 = q2_K_tile(x2.data(), 0, 1);
    const std::vector<int> r3 = q3_K_tile(x3.data(), 0, 1);
    // rows 128 and 129 fill tile rows 0 and 1 as in a plain load starting at those rows
    const std::vector<block_q2_K> y2(x2.begin() + 128, x2.end());
    const std::vector<block_q3_K> y3(x3.begin() + 128, x3.end());
    // The last two blocks are copied to the front and loaded with first_block 0. Agreement with
    // the load at block 128 shows that the block offset moves the source rows and not the tile
    // rows.
    const std::vector<int> p2 = q2_K_tile(y2.data(), 0, 1, 1, true);
    const std::vector<int> p3 = q3_K_tile(y3.data(), 0, 1, 1, true);
    for (int i = 0; i < 128; ++i) {
        // The 80 words are the 64 words of weights and the 16 scale words. The row pitch is larger
        // for both types, so the index must use the pitch and not 80.
        for (int w = 0; w < 80; ++w) {
            if (i <= i_max) {
                ASSERT_EQ(t2[i * MMQ_Q2_K_ROW_WORDS + w], p2[i * MMQ_Q2_K_ROW_WORDS + w]);
                ASSERT_EQ(t3[i * MMQ_Q3_K_ROW_WORDS + w], p3[i * MMQ_Q3_K_ROW_WORDS + w]);
            } else {
                ASSERT_EQ(t2[i * MMQ_Q2_K_ROW_WORDS + w], fill) << i;
                ASSERT_EQ(t3[i * MMQ_Q3_K_ROW_WORDS + w], fill) << i;
            }
        }
    }
    (void) r2, (void) r3;
    // the plain loaders write every row's 80 words and never the padding
    for (int i = 0; i < 128; ++i) {
        for (int w = 0; w < MMQ_Q2_K_ROW_WORDS; ++w) {
            ASSERT_EQ(r2[i * MMQ_Q2_K_ROW_WORDS + w] == fill, w >= 80 && r2[i * MMQ_Q2_K_ROW_WORDS + w] == fill);
        }
        // The last four words of a q3_K row belong to the pitch alone and must still hold the
        // fill.
        for (int w = 80; w < MMQ_Q3_K_ROW_WORDS; ++w) {
            ASSERT_EQ(r3[i * MMQ_Q3_K_ROW_WORDS + w], fill);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// q6_K tile words (the traits rows)
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKUnits, Q6KWordsAndDecodedRows) {
    // 6-bit value 0 -> -32, 63 -> 31
    for (int v : {0, 63, 32, 1}) {
        block_q6_K b{};
        b.d = f16_bits(1.0f);
        // ql holds the low four bits of two weights per byte and qh the top two bits of four, so
        // the factors repeat the value in every field. For 32 this gives ql 0x00 and qh 0xAA,
        // which decodes to 0; for 63 both are 0xFF and decode to 31.
        memset(b.ql, (v & 15) * 0x11, sizeof(b.ql));
        memset(b.qh, (v >> 4) * 0x55, sizeof(b.qh));
        const std::vector<int> row = q6_K_row(b);
        for (int n = 0; n < 256; ++n) {
            ASSERT_EQ(tile_byte(row.data(), n), v - 32) << v << " " << n;
        }
    }
    const std::vector<block_q6_K> blocks = seeded_blocks<block_q6_K>(64, 53106);
    std::vector<float> deq(256);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const std::vector<int> row = q6_K_row(blocks[i]);
        EXPECT_EQ(word_float(row[64]), f16_value(blocks[i].d));
        for (int s = 0; s < 16; ++s) {
            // The scales are signed bytes kept in block order, unlike the packed scales of q3_K,
            // and need no offset.
            EXPECT_EQ(mmq_signed_byte((uint32_t) row[65 + s / 4], s % 4), blocks[i].scales[s]);
        }
        // Words 65 to 68 hold the last of the 16 scales, so the scale word after them is written
        // as zero and does not keep the fill.
        EXPECT_EQ(row[69], 0);
        nabla_dequantize_row_q6_K(&blocks[i], deq.data(), 256);
        for (int n = 0; n < 256; ++n) {
            ASSERT_EQ(q6_K_decoded(row.data(), n), deq[n]) << "block " << i << " weight " << n;
        }
    }
}

TEST(CudaMmqKUnits, Q6KModelAgainstTheDoubleDot) {
    std::mt19937 rng(14);
    const std::vector<block_q6_K> blocks = seeded_blocks<block_q6_K>(64, 6);
    std::vector<float> w(256);
    for (int c = 0; c < 8; ++c) {
        const std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D4>(random_activations(rng));
        for (const block_q6_K & b : blocks) {
            nabla_dequantize_row_q6_K(&b, w.data(), 256);
            double m;
            const double want = k16_reference(w.data(), rec, &m);
            ASSERT_NEAR(k16_model<mmq_q6_K_half_scales>(q6_K_row(b).data(), rec), want,
                        m * std::ldexp(1.0, -20) + 1e-30);
        }
    }
    // q -32, scale -128 and activations -127 everywhere: isum = 2 x 16 x 32 x 127 x 128 < 2^24, so
    // with a power-of-two d and activation scale every step is exact.
    block_q6_K b{};
    // The zeroed quant bits already mean -32, and 0x80 is a scale of -128, so every product is at
    // its largest magnitude.
    b.d = f16_bits(0.125f);
    memset(b.scales, 0x80, sizeof(b.scales));
    const std::vector<float> v(256, -1.0f);   // codes -127, scale 1 / 127
    std::vector<uint8_t> rec = records<MMQ_Q8_1_DS_LAYOUT_D4>(v);
    for (int h = 0; h < 2; ++h) {
        for (int g = 0; g < 4; ++g) {
            // This is 2^-7, close to the true 1 / 127 but exact in binary. The header is changed
            // only after quantizing, so the codes stay at -127.
            const float dy = 0.0078125f;   // replace the scale by a power of two: the sums stay exact
            memcpy(rec.data() + 144 * h + 4 * g, &dy, sizeof(dy));
        }
    }
    ASSERT_EQ(code(rec, 0), -127);
    // The sum for one group of 32 values is -16646144. Its magnitude is below 16777216, the limit
    // up to which f32 holds every integer, so converting it loses nothing.
    const double isum = 2.0 * 16 * (-32) * (-127) * (-128);
    ASSERT_LT(std::fabs(isum), 16777216.0);
    // Two halves of four groups each add isum x 2^-7 x 2^-3 = -16256, which makes -130048.
    // Equality is asked for since no step rounds.
    EXPECT_EQ((double) k16_model<mmq_q6_K_half_scales>(q6_K_row(b).data(), rec), 2 * 4 * isum * 0.0078125 * 0.125);
}

// The fused tile: tile row r of every 16-row slice reads the up matrix (bit 3 clear) or the gate
// (bit 3 set) at the same weight row; the d and scale words come from the row of the quants.
TEST(CudaMmqKUnits, Q6KFusedRowsTakeScalesWithTheirQuants) {
    // The two matrices use different seeds, so taking the quants or the scales from the wrong one
    // changes the result. Each supplies half of the 128 tile rows, hence 64 blocks.
    const std::vector<block_q6_K> up = seeded_blocks<block_q6_K>(64, 100);
    const std::vector<block_q6_K> gate = seeded_blocks<block_q6_K>(64, 200);
    std::vector<float> deq(256);
    for (int r = 0; r < MMQ_TILE_ROWS; ++r) {
        const bool is_gate = mmq_gated_row_is_gate(r);
        const int src = mmq_gated_source_row(r);
        ASSERT_EQ(is_gate, (r & 8) != 0);
        // Tile rows 19 and 27 both map to source row 8 + 3 = 11, the first in the up matrix and
        // the second in the gate. The largest source row is 56 + 7 = 63, the last block.
        ASSERT_EQ(src, 8 * (r / 16) + r % 8);
        const block_q6_K & b = (is_gate ? gate : up)[src];
        // the traits row of this tile row: quants and scale words of one block pointer
        const std::vector<int> row = q6_K_row(b);
        nabla_dequantize_row_q6_K(&b, deq.data(), 256);
        for (int n = 0; n < 256; ++n) {
            ASSERT_EQ(q6_K_decoded(row.data(), n), deq[n]) << r << " " << n;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// instance tables and kernel bodies
// ---------------------------------------------------------------------------------------------

TEST(CudaMmqKUnits, InstanceTablesNameEveryKey) {
    for (nabla_type t : unit_types) {
        tarn_test::expect_mmq_instance_tables(t, t == NABLA_TYPE_Q6_K);
    }
    // The outer parentheses keep the comma between the template arguments from being taken as a
    // separator of macro arguments.
    EXPECT_EQ(nabla_cuda_mmq_gated_launcher(NABLA_TYPE_Q6_K, 64), (&launch_mul_mat_q_gated<NABLA_TYPE_Q6_K, 64>) );
}

// The configured widths are the widths with a body, on every architecture; the configurations
// carry the three tile layouts.
TEST(CudaMmqKUnits, BodiesAreTheConfiguredWidths) {
    for (nabla_type t : unit_types) {
        const int layout = t == NABLA_TYPE_Q2_K ? 2 : t == NABLA_TYPE_Q3_K ? 3 : 4;
        const int words = t == NABLA_TYPE_Q2_K ? MMQ_Q2_K_ROW_WORDS : t == NABLA_TYPE_Q3_K ? MMQ_Q3_K_ROW_WORDS : 76;
        for (int cc : all_archs) {
            for (bool fallback : {false, true}) {
                for (int J = 8; J <= 128; J += 8) {
                    const nabla_cuda_mmq_config k = mmq_get_config_in(t, J, fallback, cc, NABLA_PREC_Q8, seven);
                    // Checks both directions. A configured width without a body would launch a
                    // kernel that only traps, and a body without a configuration could never be
                    // selected.
                    EXPECT_EQ(k.type != NABLA_TYPE_COUNT, mmq_has_device_code(J, fallback))
                        << nabla_type_name(t) << " cc " << cc << " J " << J << " fallback " << fallback;
                    if (k.type != NABLA_TYPE_COUNT) {
                        EXPECT_EQ(k.mmq_y, 128);
                        EXPECT_EQ(k.k_tile, 256);
                        EXPECT_EQ(k.x_layout, layout);
                        EXPECT_EQ(mmq_x_layout_row_words(k.x_layout), words);
                    }
                }
            }
        }
    }
}

// The PTX of each unit's instance files for the two portable targets: 32 plain kernels (16 with a
// body: every width with device code), q6_K also 16 fused ones (11 with a body), 32 fix-ups
// (all with bodies); the bodies' 8-bit products are 16-value ones (m16n8k16 from 8.0, two
// m8n8k16 at 7.5), at J 64 without bounds checks 288 (q2_K) and 256 (q3_K, q6_K) per kernel.
TEST(CudaMmqKUnits, KernelsBodiesAndTensorCoreProducts) {
    // Without the compiler there is nothing to examine, so a missing nvcc fails the test at once.
    ASSERT_EQ(::access(NABLA_TEST_NVCC, X_OK), 0) << "nvcc is not installed at " << NABLA_TEST_NVCC;
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/test-cuda-mmq-k-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    struct unit {
        const char * name;
        int type;
        bool fused;
        int mma_j64;
        // Index 0 holds the PTX for architecture 750 and index 1 that for 800.
        std::string ptx[2];
    };
    unit units[] = {{"q2_K", NABLA_TYPE_Q2_K, false, 288, {}},
                    {"q3_K", NABLA_TYPE_Q3_K, false, 256, {}},
                    {"q6_K", NABLA_TYPE_Q6_K, true, 256, {}}};
    std::vector<std::thread> jobs;
    for (unit & u : units) {
        std::vector<std::string> files;
        for (const char * part : {"checked", "unchecked-8-48", "unchecked-56-96", "unchecked-104-128"}) {
            files.push_back(std::string("template-instances/mmq-") + u.name + "-" + part + ".cu");
        }
        if (u.fused) {
            files.push_back(std::string("template-instances/mmq-") + u.name + "-gated-8-48.cu");
            files.push_back(std::string("template-instances/mmq-") + u.name + "-gated-56-128.cu");
        }
        for (int a = 0; a < 2; ++a) {
            // Each job writes its own string, so no lock is needed. The unit is captured by
            // reference, which is valid because the array outlives the joins; the file list
            // belongs to one loop pass and has to be copied.
            jobs.emplace_back([&u, files, a, dir] {
                u.ptx[a] = tarn_test::ptx_of_instance_files(files, a ? 800 : 750, dir, std::string("mmq-") + u.name);
            });
        }
    }
    for (std::thread & j : jobs) {
        j.join();
    }
    // The directory can go only after the joins, when no compiler job uses it. Removing it before
    // the checks also cleans up when one of them fails.
    std::system(("rm -rf " + dir).c_str());
    for (unit & u : units) {
        for (int a = 0; a < 2; ++a) {
            SCOPED_TRACE(std::string(u.name) + (a ? " 800" : " 750"));
            const std::string & ptx = u.ptx[a];
            ASSERT_FALSE(ptx.empty()) << "nvcc made no PTX";
            // one pattern for both kernels, so each kernel's lines end at the next kernel
            const std::regex entry(R"(^(?:\.visible )?\.entry _Z(9mul_mat_q|24mul_mat_q_stream_k_fixup)ILi)" +
                                   std::to_string(u.type) + R"(ELi(\d+)ELb([01])ELi30E(?:Lb([01])E)?)");
            // Accepts an entry of whatever name, so a kernel that the first pattern does not
            // recognise is counted in others instead of being passed over.
            const std::regex any(R"(^(?:\.visible )?\.entry )");
            int others = 0;
            const auto kernels = tarn_test::ptx_kernels(ptx, entry,
                                                        {tarn_test::ptx_mma_m8n8k16_s8, tarn_test::ptx_mma_m16n8k16_s8,
                                                         tarn_test::ptx_mma_m16n8k32_s8, "trap;"},
                                                        &any, &others);
            EXPECT_EQ(others, 0);
            int plain = 0, plain_bodies = 0, fused = 0, fused_bodies = 0, nfix = 0;
            for (const tarn_test::ptx_kernel & k : kernels) {
                const int J = std::stoi(k.entry[2]);
                const bool fallback = k.entry[3] == "1", has_fusion = k.entry[4] == "1";
                // An instance for a width without device code still exists as a kernel but
                // consists of a trap, so the absence of a trap marks a real body.
                const bool body = k.of("trap;") == 0;
                if (k.entry[1] != "9mul_mat_q") {
                    EXPECT_TRUE(body) << "fix-up " << J;
                    ++nfix;
                    continue;
                }
                EXPECT_EQ(body, mmq_has_device_code(J, fallback)) << J << " " << fallback << " " << has_fusion;
                (has_fusion ? fused : plain)++;
                (has_fusion ? fused_bodies : plain_bodies) += body;
                EXPECT_EQ(k.of(tarn_test::ptx_mma_m16n8k32_s8), 0);
                if (!body) {
                    continue;
                }
                // An m8n8k16 product covers 8 rows, and two of them do the work of one m16n8k16.
                // Halving the count at 7.5 lets both targets be compared with the same number.
                const int k16 = a ? k.of(tarn_test::ptx_mma_m16n8k16_s8) : k.of(tarn_test::ptx_mma_m8n8k16_s8) / 2;
                EXPECT_GT(k16, 0);
                // The shape that belongs to the other target must not occur, or the halved count
                // would miss part of the products.
                EXPECT_EQ(a ? k.of(tarn_test::ptx_mma_m8n8k16_s8) : k.of(tarn_test::ptx_mma_m16n8k16_s8), 0);
                if (J == 64 && !fallback && !has_fusion) {
                    EXPECT_EQ(k16, u.mma_j64);
                }
            }
            // 16 widths, with and without row checks, make 32 plain kernels. Fused kernels exist
            // for whole tiles only, hence 16. Their 11 bodies are the unchecked widths with device
            // code, so 5 of the 16 plain bodies are checked ones.
            EXPECT_EQ(plain, 32);
            EXPECT_EQ(plain_bodies, 16);
            EXPECT_EQ(fused, u.fused ? 16 : 0);
            EXPECT_EQ(fused_bodies, u.fused ? 11 : 0);
            EXPECT_EQ(nfix, 32);
        }
    }
}

}   // namespace
