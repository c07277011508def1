// The few-column quantized products without a GPU: the path test on tensors of the tensor library
// (devices, column ranges, unit counts and stage sizes, alignment, expert batches), the tile-slot
// bound, the instance choice and launch geometry with the kernel's parameters and the entry's
// buffers, the unit decoders on the host against the CPU dequantizers (bit-exact) and a unit's
// integer dot with one quantized column against a scalar model of the same integers. The launcher
// table names all 38 instances, so a missing one fails the link.
#include "cuda-test-support.h"
#include "fake-buft.h"
#include "mmq/cuda-mmq-few-unit.h"
#include "mmq/cuda-mmq-few.h"
#include "mmv/cuda-mm-paths.h"
#include "mmv/cuda-mmvq-params.h"

#include "base/nabla-impl.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::expect_fatal;

// The count in seven must match the number of entries here, 7. The list goes straight into the
// path test and the batch limit, so an expectation can depend on which compute capabilities have
// device code: 1200 is listed and taken, while 1210 and 1300 are not and are declined.
const int all_archs[] = {750, 800, 860, 890, 900, 1000, 1200};
const nabla_cuda_arch_list seven = {all_archs, 7};

// Several tests loop over this list, and the total of 38 instances depends on its length. 8 types
// times 3 group counts give 24, one ids instance per type adds 8, and the remaining 6 match the
// types other than Q8_0 and Q6_K having a two-tile form at two groups.
const nabla_type few_types[] = {NABLA_TYPE_Q8_0, NABLA_TYPE_Q3_K,   NABLA_TYPE_Q4_K,  NABLA_TYPE_Q5_K,
                                NABLA_TYPE_Q6_K, NABLA_TYPE_IQ4_NL, NABLA_TYPE_IQ3_S, NABLA_TYPE_IQ4_XS};

// Sets the ordinary shared memory limit smpb as well as the opt-in smpbo, because ExpertBatches
// moves smpb to the exact byte at which a product is declined while smpbo stays at 99 KiB.
nabla_cuda_device_entry device(int cc, int nsm = 80, size_t smpb = 48 * 1024) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.nsm = nsm;
    d.warp_size = 32;
    d.smpb = smpb;
    d.smpbo = 99 * 1024;
    return d;
}

using graph = tarn_test::product_graph;

// Reads the operands back from the product tensor, so each case needs just its dst. The third
// source is passed as ids for an expert product alone; a plain product passes null, which is how
// the path test tells the two apart.
bool takes(const nabla_tensor * dst, const nabla_cuda_device_entry & dev) {
    const nabla_tensor * ids = dst->op == NABLA_OP_MUL_MAT_ID ? dst->src[2] : nullptr;
    return nabla_cuda_should_use_mmq_few_on(dst->src[0], dst->src[1], ids, dev, seven);
}

// ---------------------------------------------------------------------------------------------
// seeded units
// ---------------------------------------------------------------------------------------------

uint16_t random_half(std::mt19937 & rng) {
    const uint16_t sign = (uint16_t) ((rng() & 1) << 15);
    // The biased exponent runs from 8 to 19, so it is never 0 or 31: no zero, subnormal, infinity
    // or NaN can come out. Magnitudes run from 2^-7 to just below 32.
    const uint16_t exp = (uint16_t) (8 + rng() % 12);
    // Shifts bind tighter than |, so this joins sign, exponent and 10 mantissa bits. With sign 0,
    // exponent 15 and mantissa 0 it gives 0x3C00, which is 1.0.
    return (uint16_t) (sign | exp << 10 | (rng() & 0x3FF));
}

// byte offsets of the f16 fields of one block
std::vector<size_t> half_fields(nabla_type t) {
    // A type whose scale does not open the block, or which has a second f16 field, needs its own
    // case. The default treats the first two bytes of a block as its only f16 field.
    switch (t) {
        case NABLA_TYPE_Q3_K: return {offsetof(block_q3_K, d)};
        case NABLA_TYPE_Q4_K: return {offsetof(block_q4_K, d), offsetof(block_q4_K, dmin)};
        case NABLA_TYPE_Q5_K: return {offsetof(block_q5_K, d), offsetof(block_q5_K, dmin)};
        case NABLA_TYPE_Q6_K: return {offsetof(block_q6_K, d)};
        default: return {0};
    }
}

// One 256-value unit of random codes with finite scales.
std::vector<uint8_t> seeded_unit(nabla_type t, std::mt19937 & rng) {
    const size_t bs = nabla_type_size(t);
    // A type with 32-value blocks such as Q8_0 needs 8 blocks for one unit, while a type with
    // 256-value blocks needs one.
    const int blocks = 256 / (int) nabla_blck_size(t);
    std::vector<uint8_t> data(bs * blocks);
    for (auto & b : data) {
        b = (uint8_t) rng();
    }
    // The scales are written after the random fill because random bytes could form an infinite or
    // NaN f16, and then neither the bit comparison nor the tolerances of the dot tests would mean
    // much. The codes stay fully random, so extreme values occur too.
    for (int i = 0; i < blocks; ++i) {
        for (size_t off : half_fields(t)) {
            const uint16_t h = random_half(rng);
            // Copied as bytes, since the field's address inside a byte vector need not be aligned
            // for a uint16_t.
            std::memcpy(data.data() + i * bs + off, &h, 2);
        }
    }
    return data;
}

// Turns the run-time type into the template argument of the unit decoder. u points to a whole
// 256-value unit and g, from 0 to 7, picks 32 of its values, so value j of the result is value 32
// * g + j of the unit.
nabla_cuda_few_group decode(nabla_type t, const uint8_t * u, int g) {
    nabla_cuda_few_group o;
    switch (t) {
        case NABLA_TYPE_Q8_0: nabla_cuda_few_unit<NABLA_TYPE_Q8_0>::group(u, g, o); break;
        case NABLA_TYPE_Q3_K: nabla_cuda_few_unit<NABLA_TYPE_Q3_K>::group(u, g, o); break;
        case NABLA_TYPE_Q4_K: nabla_cuda_few_unit<NABLA_TYPE_Q4_K>::group(u, g, o); break;
        case NABLA_TYPE_Q5_K: nabla_cuda_few_unit<NABLA_TYPE_Q5_K>::group(u, g, o); break;
        case NABLA_TYPE_Q6_K: nabla_cuda_few_unit<NABLA_TYPE_Q6_K>::group(u, g, o); break;
        case NABLA_TYPE_IQ4_NL: nabla_cuda_few_unit<NABLA_TYPE_IQ4_NL>::group(u, g, o); break;
        case NABLA_TYPE_IQ3_S: nabla_cuda_few_unit<NABLA_TYPE_IQ3_S>::group(u, g, o); break;
        case NABLA_TYPE_IQ4_XS: nabla_cuda_few_unit<NABLA_TYPE_IQ4_XS>::group(u, g, o); break;
        default: ADD_FAILURE() << "no decoder";
    }
    return o;
}

// Packs the 32 codes of a decoded group into eight ints, four codes to an int, and takes their dot
// with group g of column c in the activation block. The layout comes from the weight type, so the
// block must have been filled by quantize_column for that same type.
float group_dot(nabla_type t, const nabla_cuda_few_group & o, const uint8_t * block, int c, int g) {
    int qw[8];
    nabla_cuda_few_pack(o, qw);
    return nabla_cuda_few_layout(t) == MMQ_Q8_1_DS_LAYOUT_DS4
               ? nabla_cuda_few_group_dot<MMQ_Q8_1_DS_LAYOUT_DS4>(o, qw, block, c, g)
               : nabla_cuda_few_group_dot<MMQ_Q8_1_DS_LAYOUT_D4>(o, qw, block, c, g);
}

// Writes column c, 0 to 7, of a 2304-byte activation block from 256 floats. Callers fill a block
// one column at a time, so the other columns must stay as they were. The layout has to be the one
// group_dot and the scale reads choose for t, or the scale words would be misread.
void quantize_column(nabla_type t, const float * v, int c, uint8_t * block) {
    if (nabla_cuda_few_layout(t) == MMQ_Q8_1_DS_LAYOUT_DS4) {
        nabla_cuda_few_column<MMQ_Q8_1_DS_LAYOUT_DS4>(v, c, block);
    } else {
        nabla_cuda_few_column<MMQ_Q8_1_DS_LAYOUT_D4>(v, c, block);
    }
}

}   // namespace

// Each table row pairs a product with a device and the expected answer. Most refusals sit next to
// an accepted case that differs in one property, which pins the limit from both sides.
TEST(CudaMmqFew, PathTest) {
    graph g;
    const nabla_cuda_device_entry ampere = device(860);
    // The dst pointers refer to tensors of the graph g, so g must outlive the table.
    struct row {
        const char * name;
        nabla_tensor * dst;
        nabla_cuda_device_entry dev;
        bool expect;
    };
    // Row lengths matter through their count of 256-value units: 1792 is 7 units, 2304 is 9 and
    // 4096 is 16. Nine units pass at stage 1 but fail at stage 2, as 9 % 2 is 1. The q3_K pair
    // with 12 columns turns on 32 * 80 = 2560 weight rows: there the two-tile form applies and
    // takes the 9 units, and 32 rows fewer bring the refusal back.
    std::vector<row> rows = {
        {"q4_K, 3 columns", g.product(NABLA_TYPE_Q4_K, 4096, 512, 3), ampere, false},
        {"q4_K, 25 columns", g.product(NABLA_TYPE_Q4_K, 4096, 512, 25), ampere, false},
        {"q4_K on Turing", g.product(NABLA_TYPE_Q4_K, 4096, 512, 8), device(750), false},
        {"q4_K at cc 1300", g.product(NABLA_TYPE_Q4_K, 4096, 512, 8), device(1300), false},
        {"q4_K at cc 1210 without its device code", g.product(NABLA_TYPE_Q4_K, 4096, 512, 8), device(1210), false},
        {"q4_K on Blackwell", g.product(NABLA_TYPE_Q4_K, 4096, 512, 8), device(1200), true},
        {"f16 weights", g.product(NABLA_TYPE_F16, 4096, 512, 8), ampere, false},
        {"q4_0 weights", g.product(NABLA_TYPE_Q4_0, 4096, 512, 8), ampere, false},
        {"rows of 1792 values", g.product(NABLA_TYPE_Q4_K, 1792, 512, 8), ampere, false},
        {"2304 values, q4_K, 4 columns: odd unit count at stage 2", g.product(NABLA_TYPE_Q4_K, 2304, 512, 4), ampere,
         false},
        {"2304 values, q6_K, 4 columns: stage 1", g.product(NABLA_TYPE_Q6_K, 2304, 512, 4), ampere, true},
        {"2304 values, 17 columns: three groups, stage 1", g.product(NABLA_TYPE_Q4_K, 2304, 512, 17), ampere, true},
        {"2304 values, 24 columns", g.product(NABLA_TYPE_Q4_K, 2304, 512, 24), ampere, true},
        {"q3_K, 12 columns, 2304, ne01 = 32 nsm: two tiles", g.product(NABLA_TYPE_Q3_K, 2304, 32 * 80, 12), ampere,
         true},
        {"q3_K, 12 columns, 2304, ne01 below 32 nsm", g.product(NABLA_TYPE_Q3_K, 2304, 32 * 80 - 32, 12), ampere,
         false},
        {"q3_K at an odd address", g.product(NABLA_TYPE_Q3_K, 4096, 512, 8, 0x100001), ampere, false},
        {"q3_K at an even address", g.product(NABLA_TYPE_Q3_K, 4096, 512, 8, 0x100002), ampere, true},
        {"iq3_s at an odd address", g.product(NABLA_TYPE_IQ3_S, 4096, 512, 8, 0x100001), ampere, false},
        {"iq4_xs aligned to 4, 17 columns", g.product(NABLA_TYPE_IQ4_XS, 4096, 512, 17, 0x100004), ampere, true},
        {"iq4_xs aligned to 4, 8 columns", g.product(NABLA_TYPE_IQ4_XS, 4096, 512, 8, 0x100004), ampere, false},
        {"q4_K aligned to 8", g.product(NABLA_TYPE_Q4_K, 4096, 512, 8, 0x100008), ampere, false},
    };
    // 4096 values are 16 units, an even count, so the stage never decides here and the column
    // range alone is tested. 24 is the most that three groups of 8 columns can hold.
    for (int n = 4; n <= 24; ++n) {
        rows.push_back({"q4_K, 4 to 24 columns", g.product(NABLA_TYPE_Q4_K, 4096, 512, n), ampere, true});
    }
    // Tests both sides of each type's own lower limit, so a change to that limit moves the two
    // cases with it.
    for (nabla_type t : few_types) {
        rows.push_back(
            {"each type at its fewest columns", g.product(t, 4096, 512, mmq_few_min_cols_plain(t)), ampere, true});
        rows.push_back({"each type below its fewest columns", g.product(t, 4096, 512, mmq_few_min_cols_plain(t) - 1),
                        ampere, false});
    }
    for (const row & r : rows) {
        // Many rows share a name, so the column count and type are needed to tell which one
        // failed.
        SCOPED_TRACE(std::string(r.name) + ", " + std::to_string(r.dst->src[1]->ne[1]) + " columns, " +
                     nabla_type_name(r.dst->src[0]->type));
        EXPECT_EQ(takes(r.dst, r.dev), r.expect);
    }

    // an activation row stride off 16 bytes
    nabla_tensor * dst = g.product(NABLA_TYPE_Q4_K, 4096, 512, 8);
    // Checks that the unchanged product is taken, so the refusal below can only come from the
    // stride.
    ASSERT_TRUE(takes(dst, ampere));
    // A copy of the tensor record, which leaves the graph's own activation tensor as it was.
    nabla_tensor acts = *dst->src[1];
    // The row stride goes from 4096 * 4 = 16384 to 16388 bytes, 4 past a multiple of 16. The
    // strides above it are recomputed for 8 columns and give 131104, still a multiple of 16, so
    // the row stride is the one thing out of line.
    acts.nb[1] += 4;
    acts.nb[2] = acts.nb[3] = acts.nb[1] * 8;
    EXPECT_FALSE(nabla_cuda_should_use_mmq_few_on(dst->src[0], &acts, nullptr, ampere, seven));
    // without a GPU there is no current device, and the test declines
    if (!tarn_test::cuda_driver_present()) {
        EXPECT_FALSE(nabla_cuda_should_use_mmq_few(dst->src[0], dst->src[1], nullptr, 860));
    }
}

// Expert products start where the vector path's batch limit ends: a batch of max_batch tokens is
// declined and one more is taken, up to 24. The limit is asked for with the same device capability
// and arch list, so the two paths can't drift apart unnoticed.
TEST(CudaMmqFew, ExpertBatches) {
    graph g;
    const nabla_cuda_device_entry ampere = device(860);
    for (nabla_type t : few_types) {
        SCOPED_TRACE(nabla_type_name(t));
        const int max_batch = nabla_cuda_mmvq_mmid_max_batch_in(t, 860, seven);
        ASSERT_GE(max_batch, 0);
        // Keeps max_batch + 1 within the 24-column ceiling; otherwise the accepted case below
        // would be declined for a different reason.
        ASSERT_LT(max_batch, 24);
        // no minimum row length with ids
        EXPECT_TRUE(takes(g.experts(t, 512, 64, 8, 2, max_batch + 1, 1), ampere));
        EXPECT_FALSE(takes(g.experts(t, 512, 64, 8, 2, max_batch, 1), ampere));
        EXPECT_FALSE(takes(g.experts(t, 512, 64, 8, 2, 25, 1), ampere));
        // one activation row per slot: a repeated slot's product is not its first slot's
        EXPECT_FALSE(takes(g.experts(t, 512, 64, 8, 2, max_batch + 1, 2), ampere));
    }
    // the grouping quantizer keeps 8 bytes per expert and 4 more in shared memory
    const int max_batch = nabla_cuda_mmvq_mmid_max_batch_in(NABLA_TYPE_Q4_K, 860, seven);
    nabla_tensor * many = g.experts(NABLA_TYPE_Q4_K, 512, 64, 128, 2, max_batch + 1, 1);
    // For 128 experts the need is 128 * 8 + 4 = 1028 bytes. A device with exactly that much takes
    // the product and one with 1027 does not.
    EXPECT_TRUE(takes(many, device(860, 80, 128 * 8 + 4)));
    EXPECT_FALSE(takes(many, device(860, 80, 128 * 8 + 3)));

    EXPECT_EQ(nabla_cuda_mmq_few_max_tiles(128, 16, 2), 32);
    // By hand: 24 tokens with 8 slots make 192 columns over 32 experts. Giving each expert one
    // column opens 32 tiles, and each further 8 of the remaining 160 columns can open one more, so
    // 32 + 20 = 52.
    EXPECT_EQ(nabla_cuda_mmq_few_max_tiles(32, 24, 8), 52);
    EXPECT_EQ(nabla_cuda_mmq_few_max_tiles(8, 1, 1), 1);
    // the bound holds for any routing in which no token names an expert twice
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        const int n_experts = 1 + (int) (rng() % 40), n_tokens = 1 + (int) (rng() % 24);
        // A token cannot use more experts than exist, since its experts are distinct in this
        // routing; at most 8 are used.
        const int n_used = 1 + (int) (rng() % (n_experts < 8 ? n_experts : 8));
        std::vector<int> per_expert(n_experts, 0);
        for (int t = 0; t < n_tokens; ++t) {
            std::vector<int> perm(n_experts);
            for (int e = 0; e < n_experts; ++e) {
                perm[e] = e;
            }
            // The first n_used entries of a shuffled permutation are distinct, which is the
            // condition the bound rests on.
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int k = 0; k < n_used; ++k) {
                per_expert[perm[k]] += 1;
            }
        }
        int tiles = 0;
        for (int c : per_expert) {
            // Rounds up to whole tiles of 8 columns: 9 columns need 2 tiles, and an expert no
            // token chose needs none.
            tiles += (c + 7) / 8;
        }
        EXPECT_LE(tiles, nabla_cuda_mmq_few_max_tiles(n_experts, n_tokens, n_used));
    }
}

// A token that names an expert in several slots forms one column of the expert's tile; the fill
// after the tiles gives every other such slot that column's product, so that over random routings
// with repeats every destination entry (token, slot) holds the product of its token and expert.
TEST(CudaMmqFew, RepeatedExpertSlotWritesEveryEntry) {
    std::mt19937 rng(11);
    int repeats = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // n_used may exceed n_experts here, unlike in the bound test, so some routings can't avoid
        // repeats.
        const uint32_t n_experts = 1 + rng() % 12, n_tokens = 1 + rng() % 24, n_used = 1 + rng() % 8;
        const int64_t nrows = 1 + rng() % 5, s_ids = n_used + rng() % 3;
        // Filled with -7, which is no valid expert, so that a read in the padding between n_used
        // and s_ids does not pass for a real id.
        std::vector<int32_t> ids((size_t) (n_tokens * s_ids), -7);
        for (uint32_t t = 0; t < n_tokens; ++t) {
            for (uint32_t k = 0; k < n_used; ++k) {
                // mostly a few experts, so that slots repeat
                ids[t * s_ids + k] = (int32_t) (rng() % (n_experts < 3 ? n_experts : 3));
            }
        }
        // Both strides leave gaps, one float after each column and two after each token, so code
        // that assumes tightly packed columns would land on the wrong entry.
        const int64_t stride_col = nrows + 1, stride_token = stride_col * n_used + 2;
        // NaN compares unequal to everything, itself included, so an entry that neither the tiles
        // nor the fill wrote fails the final check.
        std::vector<float> dst((size_t) (stride_token * n_tokens), NAN);
        // The value encodes its origin: token 2, expert 1, row 3 gives 2013. With experts below 3
        // and rows below 5 no two origins share a value, and all are exact in float.
        auto product = [](uint32_t t, int32_t e, int64_t row) { return 1000.0f * t + 10.0f * e + (float) row; };
        // the tiles: one column per token and expert
        for (uint32_t t = 0; t < n_tokens; ++t) {
            for (uint32_t k = 0; k < n_used; ++k) {
                // Stands in for the kernel's tiles: a slot that joins gets its column written, and
                // a slot that does not is left NaN for the fill. For a token with ids 1, 1, 2 one
                // slot of expert 1 joins and the other waits.
                if (nabla_cuda_few_id_joins(ids.data(), s_ids, t, k, n_experts)) {
                    for (int64_t row = 0; row < nrows; ++row) {
                        dst[t * stride_token + k * stride_col + row] = product(t, ids[t * s_ids + k], row);
                    }
                } else {
                    ++repeats;
                }
            }
        }
        // the fill, one thread per (token, slot, row), in any order
        for (int64_t row = nrows - 1; row >= 0; --row) {
            for (uint32_t k = 0; k < n_used; ++k) {
                for (uint32_t t = 0; t < n_tokens; ++t) {
                    // Called for joining slots as well, whose values must survive. The source of a
                    // copy is a column written before the fill began, so no call depends on
                    // another and the threads need no order.
                    nabla_cuda_few_id_fill_repeat(ids.data(), s_ids, dst.data(), stride_col, stride_token, t, k,
                                                  n_experts, row);
                }
            }
        }
        for (uint32_t t = 0; t < n_tokens; ++t) {
            for (uint32_t k = 0; k < n_used; ++k) {
                for (int64_t row = 0; row < nrows; ++row) {
                    ASSERT_EQ(dst[t * stride_token + k * stride_col + row], product(t, ids[t * s_ids + k], row))
                        << "trial " << trial << " token " << t << " slot " << k << " row " << row;
                }
            }
        }
    }
    EXPECT_GT(repeats, 1000);   // the routings did repeat experts
}

// Follows one product through the calls in the order they feed each other: the entry plan gives
// the group count, the choice turns it into an instance, and the launch plan turns that into
// block, grid and kernel arguments. The limits of each step and the expert form come after.
TEST(CudaMmqFew, InstanceAndGeometry) {
    graph g;
    tarn_test::fake_buft buft{tarn_test::fake_buft_config{}};
    // Serves only as the carrier of a usage flag. The tensors' data addresses are made-up numbers
    // outside it, as planning computes with addresses and does not read through them.
    nabla_backend_buffer_t weights = nabla_backend_buft_alloc_buffer(buft.get(), 1 << 20);
    nabla_backend_buffer_set_usage(weights, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);

    // 20 columns of q5_K over 2 channels: three groups
    nabla_tensor * w = tarn_test::fake_data(nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_Q5_K, 4096, 1000, 1), 0x100000);
    w->buffer = weights;
    nabla_tensor * a = tarn_test::fake_data(nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F32, 4096, 20, 2), 0x200000);
    nabla_tensor * dst = tarn_test::fake_data(nabla_mul_mat(g.ctx.get(), w, a), 0x300000);
    const nabla_cuda_mmq_few_entry_plan e = nabla_cuda_mmq_few_plan_entry(w, a, nullptr, dst);
    // 20 columns in groups of 8 round up to 3, and 4096 values are 16 units of 256.
    EXPECT_EQ(e.ncg, 3);
    EXPECT_EQ(e.nunits, 16);
    EXPECT_EQ(e.layout, MMQ_Q8_1_DS_LAYOUT_DS4);
    // One 2304-byte block holds 8 columns of 256 one-byte codes, 2048 bytes, plus 256 bytes for
    // scales. Three groups, 16 units and 2 channels make 96 blocks, 221184 bytes.
    EXPECT_EQ(e.y_bytes, (size_t) 3 * 16 * 1 * 2 * 2304);
    EXPECT_EQ(e.tiles_bytes, 0u);
    const nabla_cuda_mmq_few_instance inst = nabla_cuda_mmq_few_choose(NABLA_TYPE_Q5_K, e.ncg, false, 1000, 80);
    EXPECT_EQ(inst.ncg, 3);
    EXPECT_EQ(inst.nmt, 1);
    EXPECT_FALSE(inst.has_ids);
    const nabla_cuda_mmq_few_launch_plan p =
        nabla_cuda_mmq_few_plan_launch(inst, w, a, dst, (const void *) 0x500000, nullptr, 0, 32);
    EXPECT_EQ(p.rows_per_block, 16);
    EXPECT_EQ(p.block.x, 32u);
    EXPECT_EQ(p.block.y, 4u);
    EXPECT_EQ(p.block.z, 1u);
    // Rounds up so the last rows are covered: 1015 / 16 is 63 blocks, the last of them partly
    // filled.
    EXPECT_EQ(p.grid.x, (1000u + 15) / 16);
    EXPECT_EQ(p.grid.y, 2u);
    EXPECT_EQ(p.grid.z, 1u);
    EXPECT_EQ(p.nbytes_shared, 22528u);
    const nabla_cuda_mmq_few_kernel_args & k = p.args;
    EXPECT_EQ(k.x, (const char *) 0x100000);
    EXPECT_EQ(k.y, (const void *) 0x500000);
    EXPECT_EQ(k.dst, (float *) 0x300000);
    EXPECT_EQ(k.nunits, 16);
    EXPECT_EQ(k.nrows_x, 1000);
    EXPECT_EQ(k.ncols_dst, 20);
    // Weight strides are in bytes: a 256-value q5_K block takes 176, so a row of 16 units takes
    // 2816. The destination strides count floats instead, 1000 to a column.
    EXPECT_EQ(k.stride_row_x, 16 * 176);
    EXPECT_EQ(k.stride_col_dst, 1000);
    // The weights have one channel and the activations two, so one weight channel serves both.
    EXPECT_EQ(k.channel_ratio, 2);
    EXPECT_EQ(k.stride_channel_x, 16 * 176 * 1000);
    EXPECT_EQ(k.stride_channel_dst, 20 * 1000);
    EXPECT_EQ(k.sample_ratio, 1);
    EXPECT_TRUE(k.x_is_weights);
    EXPECT_EQ(k.tiles, nullptr);
    // a parameter tensor, or one outside a weight buffer, is not static weight data
    w->flags |= NABLA_TENSOR_FLAG_PARAM;
    EXPECT_FALSE(nabla_cuda_mmq_few_plan_launch(inst, w, a, dst, nullptr, nullptr, 0, 32).args.x_is_weights);
    // Clears the flag again so that the next refusal comes from the buffer's usage alone.
    w->flags &= ~NABLA_TENSOR_FLAG_PARAM;
    nabla_backend_buffer_set_usage(weights, NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    EXPECT_FALSE(nabla_cuda_mmq_few_plan_launch(inst, w, a, dst, nullptr, nullptr, 0, 32).args.x_is_weights);
    // a view reads its owner's buffer
    nabla_backend_buffer_set_usage(weights, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    nabla_tensor * v = nabla_view_3d(g.ctx.get(), w, 4096, 500, 1, w->nb[1], w->nb[2], 0);
    // With no buffer of its own, the view can count as weight data only through the tensor it was
    // made from.
    v->buffer = nullptr;
    EXPECT_TRUE(nabla_cuda_mmq_few_plan_launch(inst, v, a, dst, nullptr, nullptr, 0, 32).args.x_is_weights);

    // two groups: the two-tile instance from 32 rows per multiprocessor
    EXPECT_EQ(nabla_cuda_mmq_few_choose(NABLA_TYPE_Q4_K, 2, false, 2560, 80).nmt, 2);
    // The limit is 32 * 80 = 2560 rows; one row fewer falls back to a single tile.
    EXPECT_EQ(nabla_cuda_mmq_few_choose(NABLA_TYPE_Q4_K, 2, false, 2559, 80).nmt, 1);
    // Even a million rows leave Q8_0, and Q6_K below, at one tile, so the row count is not what
    // holds them back.
    EXPECT_EQ(nabla_cuda_mmq_few_choose(NABLA_TYPE_Q8_0, 2, false, 1 << 20, 80).nmt, 1);
    EXPECT_EQ(nabla_cuda_mmq_few_choose(NABLA_TYPE_Q6_K, 2, false, 1 << 20, 80).nmt, 1);
    EXPECT_EQ(mmq_few_get_nmt_on(NABLA_TYPE_Q3_K, 1, 1 << 20, 80), 1);
    expect_fatal([] { nabla_cuda_mmq_few_choose(NABLA_TYPE_Q4_K, 4, false, 512, 80); }, "fatal error");
    expect_fatal([] { nabla_cuda_mmq_few_choose(NABLA_TYPE_Q4_0, 1, false, 512, 80); },
                 "unsupported type for few-row MMQ");
    const nabla_cuda_mmq_few_instance two = {NABLA_TYPE_Q4_K, 2, 2, false};
    nabla_tensor * d2 = g.product(NABLA_TYPE_Q4_K, 4096, 2560, 12);
    const nabla_cuda_mmq_few_launch_plan p2 =
        nabla_cuda_mmq_few_plan_launch(two, d2->src[0], d2->src[1], d2, nullptr, nullptr, 0, 32);
    EXPECT_EQ(p2.rows_per_block, 32);
    // 2560 rows at 32 to a block make 80 blocks, one for each of the 80 multiprocessors the choice
    // assumes.
    EXPECT_EQ(p2.grid.x, 80u);
    // the stage check of the launcher
    nabla_tensor * odd = g.product(NABLA_TYPE_Q4_K, 2304, 512, 4);
    // Built by hand to get past the path test, which already declines these 9 units. The launcher
    // must stop on its own, since an odd count does not divide into stages of 2.
    const nabla_cuda_mmq_few_instance one = {NABLA_TYPE_Q4_K, 1, 1, false};
    expect_fatal([&] { nabla_cuda_mmq_few_plan_launch(one, odd->src[0], odd->src[1], odd, nullptr, nullptr, 0, 32); },
                 assert_text("nunits % mmq_few_nunits_stage(type, ncg, nmt) == 0"));

    // experts: 16 rows per block from 8 units, 64 below; one grid row per tile slot
    for (int64_t k0 : {2048, 1024}) {
        nabla_tensor * ex = g.experts(NABLA_TYPE_Q4_K, k0, 300, 32, 8, 20, 8);
        const nabla_cuda_mmq_few_entry_plan ep = nabla_cuda_mmq_few_plan_entry(ex->src[0], ex->src[1], ex->src[2], ex);
        EXPECT_EQ(ep.ncg, 1);
        EXPECT_EQ(ep.max_tiles, nabla_cuda_mmq_few_max_tiles(32, 20, 8));
        // The bound for 32 experts, 20 tokens and 8 slots is 32 + (160 - 32) / 8 = 48 tiles, so
        // the list takes 48 * 40 = 1920 bytes.
        EXPECT_EQ(ep.tiles_bytes, 40 * (size_t) ep.max_tiles);
        EXPECT_EQ(ep.y_bytes, (size_t) (k0 / 256) * ep.max_tiles * 2304);
        const nabla_cuda_mmq_few_instance ids_inst = nabla_cuda_mmq_few_choose(NABLA_TYPE_Q4_K, 1, true, 300, 80);
        EXPECT_TRUE(ids_inst.has_ids);
        const nabla_cuda_mmq_few_launch_plan ip = nabla_cuda_mmq_few_plan_launch(
            ids_inst, ex->src[0], ex->src[1], ex, nullptr, (const int32_t *) 0x600000, ep.max_tiles, 32);
        const int rows = k0 >= 2048 ? 16 : 64;
        EXPECT_EQ(ip.rows_per_block, rows);
        // 300 rows need 19 blocks of 16 rows or 5 blocks of 64.
        EXPECT_EQ(ip.grid.x, (uint32_t) ((300 + rows - 1) / rows));
        EXPECT_EQ(ip.grid.y, (uint32_t) ep.max_tiles);
        EXPECT_EQ(ip.grid.z, 1u);
        EXPECT_EQ(ip.nbytes_shared, 36864u);
        EXPECT_EQ(ip.args.tiles, (const int32_t *) 0x600000);
        EXPECT_EQ(ip.args.ncols_dst, 8);
    }
    // Freed last because w and its view are asked about this buffer's usage above.
    nabla_backend_buffer_free(weights);
}

// Each case breaks one precondition, on a copied tensor record or a fresh product, and expects the
// text of that very check, so a different check firing first also fails the test.
TEST(CudaMmqFew, EntryChecks) {
    graph g;
    nabla_tensor * dst = g.product(NABLA_TYPE_Q4_K, 4096, 512, 8);
    nabla_tensor f16_acts = *dst->src[1];
    f16_acts.type = NABLA_TYPE_F16;
    expect_fatal([&] { nabla_cuda_mmq_few_plan_entry(dst->src[0], &f16_acts, nullptr, dst); },
                 assert_text("src1->type == NABLA_TYPE_F32"));
    nabla_tensor * wide = g.product(NABLA_TYPE_Q4_K, 4096, 512, 25);
    expect_fatal([&] { nabla_cuda_mmq_few_plan_entry(wide->src[0], wide->src[1], nullptr, wide); },
                 assert_text("ne11 <= MMQ_FEW_MAX_NCG*MMQ_FEW_NCOLS"));
    nabla_tensor * e = g.experts(NABLA_TYPE_Q4_K, 512, 64, 8, 2, 12, 2);
    nabla_tensor ids = *e->src[2];
    ids.type = NABLA_TYPE_F32;
    expect_fatal([&] { nabla_cuda_mmq_few_plan_entry(e->src[0], e->src[1], &ids, e); },
                 assert_text("ids->type == NABLA_TYPE_I32"));
    nabla_tensor short_rows = *dst->src[0];
    // 4000 is 15 units of 256 with 160 values left over.
    short_rows.ne[0] = 4000;
    expect_fatal([&] { nabla_cuda_mmq_few_plan_entry(&short_rows, dst->src[1], nullptr, dst); },
                 assert_text("ne00 % QK_K == 0"));
    expect_fatal([] { nabla_cuda_tensor_is_aligned(nullptr, 16); }, assert_text("tensor != nullptr"));
}

TEST(CudaMmqFew, EveryChosenInstanceExists) {
    // A set, because several row counts lead to the same instance and each must count once.
    std::set<std::tuple<int, int, int, bool>> chosen;
    for (nabla_type t : few_types) {
        for (int ncg = 1; ncg <= MMQ_FEW_MAX_NCG; ++ncg) {
            // One row count below the two-tile limit of 2560 at 80 multiprocessors, one exactly on
            // it and one far above.
            for (int64_t ne01 : {512, 2560, 1 << 16}) {
                const nabla_cuda_mmq_few_instance inst = nabla_cuda_mmq_few_choose(t, ncg, false, ne01, 80);
                chosen.insert({inst.type, inst.ncg, inst.nmt, inst.has_ids});
            }
        }
        const nabla_cuda_mmq_few_instance ids = nabla_cuda_mmq_few_choose(t, 1, true, 512, 80);
        chosen.insert({ids.type, ids.ncg, ids.nmt, ids.has_ids});
    }
    EXPECT_EQ(chosen.size(), 38u);
    for (const auto & [t, ncg, nmt, has_ids] : chosen) {
        const nabla_cuda_mmq_few_instance inst = {(nabla_type) t, ncg, nmt, has_ids};
        SCOPED_TRACE(std::string(nabla_type_name((nabla_type) t)) + " " + std::to_string(ncg) + "," +
                     std::to_string(nmt) + (has_ids ? ",ids" : ""));
        EXPECT_NE(nabla_cuda_mmq_few_launcher(inst), nullptr);
        EXPECT_GT(mmq_few_nbytes_shared(inst), 0u);
    }
    // and nothing else exists
    int existing = 0;
    // Sweeps all 96 combinations of type, group count, tile count and ids. Together with the count
    // of 38 chosen ones this shows that the launcher table holds no instance the choice can't
    // reach.
    for (nabla_type t : few_types) {
        for (int ncg = 1; ncg <= 3; ++ncg) {
            for (int nmt = 1; nmt <= 2; ++nmt) {
                for (bool has_ids : {false, true}) {
                    const nabla_cuda_mmq_few_instance inst = {t, ncg, nmt, has_ids};
                    const bool exists = nabla_cuda_mmq_few_launcher(inst) != nullptr;
                    // The launcher table and the shared memory sizes are looked up separately and
                    // must agree: zero bytes means that there is no such instance.
                    EXPECT_EQ(exists, mmq_few_nbytes_shared(inst) > 0);
                    existing += exists ? 1 : 0;
                }
            }
        }
    }
    EXPECT_EQ(existing, 38);
    EXPECT_EQ(mmq_few_nbytes_shared({NABLA_TYPE_Q8_0, 2, 2, false}), 0u);
    EXPECT_EQ(mmq_few_nbytes_shared({NABLA_TYPE_Q6_K, 1, 1, true}), 46080u);
    EXPECT_EQ(mmq_few_nbytes_shared({NABLA_TYPE_IQ4_XS, 2, 2, false}), 45056u);
}

TEST(CudaMmqFew, UnitDecodersMatchTheCpuDequantizers) {
    for (nabla_type t : few_types) {
        SCOPED_TRACE(nabla_type_name(t));
        EXPECT_EQ((size_t) mmq_few_nbytes_unit(t), nabla_type_size(t) * 256 / nabla_blck_size(t));
        const auto * traits = nabla_get_type_traits(t);
        std::mt19937 rng(41 + (uint32_t) t);
        for (int trial = 0; trial < 64; ++trial) {
            const std::vector<uint8_t> unit = seeded_unit(t, rng);
            float ref[256];
            // The CPU decodes the whole unit at once, while the decoder below works in groups of
            // 32, so group g is compared with ref from 32 * g on.
            traits->to_float(unit.data(), ref, 256);
            for (int g = 0; g < 8; ++g) {
                const nabla_cuda_few_group o = decode(t, unit.data(), g);
                for (int j = 0; j < 32; ++j) {
                    const float v = nabla_cuda_few_value(o, j);
                    uint32_t a, b;
                    // Comparing the bits is stricter than comparing floats: it tells -0.0 from 0.0
                    // and allows no rounding difference.
                    std::memcpy(&a, &v, 4);
                    std::memcpy(&b, &ref[32 * g + j], 4);
                    ASSERT_EQ(a, b) << "group " << g << " value " << j << ": " << v << " vs " << ref[32 * g + j];
                }
            }
        }
    }
}

TEST(CudaMmqFew, UnitDotMatchesAScalarModel) {
    for (nabla_type t : few_types) {
        SCOPED_TRACE(nabla_type_name(t));
        std::mt19937 rng(77 + (uint32_t) t);
        std::uniform_real_distribution<float> u(-3.0f, 3.0f);
        for (int trial = 0; trial < 32; ++trial) {
            const std::vector<uint8_t> unit = seeded_unit(t, rng);
            std::vector<uint8_t> block(2304, 0);
            float v[256];
            for (float & x : v) {
                x = u(rng);
            }
            // 32 trials pass through each of the 8 column positions four times.
            const int c = trial % 8;
            quantize_column(t, v, c, block.data());
            double got = 0.0, model = 0.0, magnitude = 0.0;
            for (int g = 0; g < 8; ++g) {
                const nabla_cuda_few_group o = decode(t, unit.data(), g);
                got += group_dot(t, o, block.data(), c, g);
                // the same integers: codes from the block's bytes, scales from its scale word
                float d, ds;
                if (nabla_cuda_few_layout(t) == MMQ_Q8_1_DS_LAYOUT_DS4) {
                    nabla_cuda_few_act_scale<MMQ_Q8_1_DS_LAYOUT_DS4>(block.data(), c, g, &d, &ds);
                } else {
                    nabla_cuda_few_act_scale<MMQ_Q8_1_DS_LAYOUT_D4>(block.data(), c, g, &d, &ds);
                }
                // A group carries two weight scales, one for each 16 values, so the integer sum is
                // closed and scaled per half.
                for (int h = 0; h < 2; ++h) {
                    long sumi = 0;
                    for (int j = 16 * h; j < 16 * h + 16; ++j) {
                        const int8_t qa = (int8_t) block[nabla_cuda_few_value_byte(c, 32 * g + j)];
                        sumi += (long) o.q[j] * qa;
                        // The terms have both signs and may nearly cancel, which would make a
                        // tolerance relative to the result far too tight. Their absolute sum gives
                        // the scale at which rounding happens.
                        magnitude += std::fabs((double) o.dl[h] * o.q[j] * d * qa);
                    }
                    model += (double) d * o.dl[h] * (double) sumi;
                }
                if (o.has_min) {
                    // A weight with a minimum is dl * q - ml, so the minimum can be taken out of
                    // the sum and multiplied once by the activations' scaled sum. With dl 0.5, q
                    // 3, ml 1 and an activation of 2, the weight is 0.5 and the product 1, the
                    // same as 0.5 * 3 * 2 - 1 * 2.
                    model -= (double) o.ml * ds;
                    magnitude += std::fabs((double) o.ml * ds);
                }
            }
            // The small constant keeps the tolerance above zero should all terms vanish.
            EXPECT_NEAR(got, model, 1e-5 * magnitude + 1e-30);
        }
    }
}

namespace {

// The warp's sums of one row as the kernel forms them: every lane's share, added up.
template <int type, int ncg>
std::vector<double> row_sums(const uint8_t * xr, const uint8_t * act, int nunits, int ncols_used) {
    std::vector<double> out(8 * ncg, 0.0);
    for (int lane = 0; lane < 32; ++lane) {
        // Starts from zero for each lane, as a lane has its own share. The shares are then added
        // in double, so this step adds almost no rounding of its own.
        float acc[8 * ncg] = {};
        nabla_cuda_few_lane_sums<type, ncg>(xr, act, nunits, ncols_used, lane, 32, acc);
        for (int j = 0; j < 8 * ncg; ++j) {
            out[j] += acc[j];
        }
    }
    return out;
}

// Compares whole rows of several units, so it also covers the step from unit to unit and from
// group to group that the single-unit tests leave out. ncols must not exceed 8 * ncg.
template <int type, int ncg> void check_rows(int ncols) {
    const nabla_type t = (nabla_type) type;
    SCOPED_TRACE(std::string(nabla_type_name(t)) + ", " + std::to_string(ncols) + " columns");
    const int nunits = 3, nrows = 5;
    const size_t row_bytes = (size_t) mmq_few_nbytes_unit(t) * nunits;
    // The seed depends on type and column count, so each case has its own repeatable data.
    std::mt19937 rng(5 + (uint32_t) type + 97u * (uint32_t) ncols);
    std::vector<uint8_t> w;
    for (int r = 0; r < nrows * nunits; ++r) {
        const std::vector<uint8_t> unit = seeded_unit(t, rng);
        w.insert(w.end(), unit.begin(), unit.end());
    }
    // the columns quantized into the groups' blocks as the plain quantizer lays them out
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> a((size_t) ncols * 256 * nunits);
    for (float & x : a) {
        x = u(rng);
    }
    std::vector<uint8_t> act((size_t) 2304 * nunits * ncg, 0);
    for (int j = 0; j < ncols; ++j) {
        for (int un = 0; un < nunits; ++un) {
            // Column 11 goes to group 1, position 3. The index comes from the same function the
            // model uses below, with 0 as its first argument.
            uint8_t * block = act.data() + 2304 * nabla_cuda_few_block_index(0, un, j / 8, nunits, ncg);
            quantize_column(t, a.data() + (size_t) j * 256 * nunits + 256 * un, j % 8, block);
        }
    }
    const auto * traits = nabla_get_type_traits(t);
    for (int r = 0; r < nrows; ++r) {
        const uint8_t * xr = w.data() + r * row_bytes;
        std::vector<float> wf(256 * nunits);
        traits->to_float(xr, wf.data(), 256 * nunits);
        const std::vector<double> got = row_sums<type, ncg>(xr, act.data(), nunits, ncols);
        for (int j = 0; j < 8 * ncg; ++j) {
            // The accumulator always has 8 * ncg places. With 11 columns in two groups, places 11
            // to 15 must come out exactly zero.
            if (j >= ncols) {
                EXPECT_EQ(got[j], 0.0) << "column " << j << " is past the product";
                continue;
            }
            // the CPU's weights against the activations the blocks hold
            double model = 0.0, magnitude = 0.0;
            for (int un = 0; un < nunits; ++un) {
                const uint8_t * block = act.data() + 2304 * nabla_cuda_few_block_index(0, un, j / 8, nunits, ncg);
                for (int k = 0; k < 256; ++k) {
                    float d, ds;
                    if (nabla_cuda_few_layout(t) == MMQ_Q8_1_DS_LAYOUT_DS4) {
                        nabla_cuda_few_act_scale<MMQ_Q8_1_DS_LAYOUT_DS4>(block, j % 8, k / 32, &d, &ds);
                    } else {
                        nabla_cuda_few_act_scale<MMQ_Q8_1_DS_LAYOUT_D4>(block, j % 8, k / 32, &d, &ds);
                    }
                    const int8_t qa = (int8_t) block[nabla_cuda_few_value_byte(j % 8, k)];
                    // Here the minimum is already inside the dequantized weight, so the model
                    // multiplies value by value and never uses ds. That makes it independent of
                    // how the kernel splits off the minimum.
                    const double term = (double) wf[256 * un + k] * d * qa;
                    model += term;
                    magnitude += std::fabs(term);
                }
            }
            // the minimum's term uses the f16 sum of the activation codes
            const double tol = (nabla_cuda_few_layout(t) == MMQ_Q8_1_DS_LAYOUT_DS4 ? 2e-3 : 1e-5) * magnitude;
            EXPECT_NEAR(got[j], model, tol) << "row " << r << " column " << j;
        }
    }
}

}   // namespace

// Runs each of the eight types once. Q6_K with 8 columns and IQ4_NL with 24 fill their groups
// completely, and IQ4_XS with 9 leaves a single column in its second group.
TEST(CudaMmqFew, RowSumsMatchTheDequantizedProduct) {
    check_rows<NABLA_TYPE_Q8_0, 1>(5);
    check_rows<NABLA_TYPE_Q3_K, 2>(11);
    check_rows<NABLA_TYPE_Q4_K, 2>(12);
    check_rows<NABLA_TYPE_Q5_K, 3>(20);
    check_rows<NABLA_TYPE_Q6_K, 1>(8);
    check_rows<NABLA_TYPE_IQ4_NL, 3>(24);
    check_rows<NABLA_TYPE_IQ3_S, 1>(3);
    check_rows<NABLA_TYPE_IQ4_XS, 2>(9);
}
