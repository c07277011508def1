// The flash-attention front's decisions without a GPU, on nodes built with the tensor library and
// never allocated: the kernel family on made-up devices (with the architecture list of a full
// build), the long-KV, banded and granularity predicates, the vector case table and its feature
// string, where the half-precision K/V copies go and the bytes the buffer type reserves, and a
// property over a generated grid of nodes: whatever the selection names has a kernel with a body,
// and the reserved size is exactly the room that family's copies take.
#include "core/cuda-arch.h"
#include "cuda-test-support.h"
#include "fattn-test-nodes.h"
#include "fattn/cuda-fattn-banded-support.h"
#include "fattn/cuda-fattn-layout.h"
#include "fattn/cuda-fattn-select.h"
#include "fattn/cuda-fattn-tile-shape.h"
#include "fattn/cuda-fattn-vec-cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using tarn_test::attn;
using tarn_test::build;
using tarn_test::device;
using tarn_test::k_full;
using tarn_test::mask_kind;
using tarn_test::with;

// NaN compares unequal to everything, so a check such as softcap != 0.0f takes it as set. The rows
// that use it pin down that a NaN softcap or max_bias is handled like a real one and not like an
// absent one.
const float k_nan = std::numeric_limits<float>::quiet_NaN();

// Each row describes a node by its differences from a default attn, which the rows and their names
// show to be an f16 pair with head size 128, 4096 KV cells, one query column, gqa 8 and no mask.
// Neighbouring rows mostly change one property or the device, so a failing row points at the rule
// that moved. The device is made up from its number and the architecture list is k_full, so the
// result depends on neither the machine nor the build.
TEST(CudaFattnSelect, FamilyByNodeAndDevice) {
    const struct {
        const char * name;
        attn node;
        int cc;
        // The kernel family as the selection encodes it: 400 for tensor cores, 200 for tile, 100
        // for vector, and 0 when no kernel takes the node.
        int expect;
    } rows[] = {
        {"f16, 128, one column, gqa 8 on 890: vector", attn{}, 890, 100},
        {"K 8192 with a mask: tensor cores", with([](attn & a) {
             // The same K length appears again two rows down without a mask and goes to the vector
             // kernels, so length alone does not move a one-column node to tensor cores on 890.
             a.n_kv = 8192;
             a.mask = mask_kind::shared;
         }),
         890, 400},
        {"K 8192 without a mask on 890: one column, vector", with([](attn & a) { a.n_kv = 8192; }), 890, 100},
        {"860 with a mask: tensor cores", with([](attn & a) { a.mask = mask_kind::shared; }), 860, 400},
        {"860 without a mask: vector", attn{}, 860, 100},
        {"q8_0, two columns on 890: vector", with([](attn & a) {
             // Setting k alone makes a q8_0 pair, because the values follow the key type unless v
             // is set too. The next row sends the same node to 860 and expects tensor cores, so
             // the choice for quantized two-column nodes depends on the device.
             a.k = NABLA_TYPE_Q8_0;
             a.ncols = 2;
         }),
         890, 100},
        {"q8_0, two columns on 860: tensor cores", with([](attn & a) {
             a.k = NABLA_TYPE_Q8_0;
             a.ncols = 2;
         }),
         860, 400},
        {"K 4000 on 750, one column: tensor cores", with([](attn & a) { a.n_kv = 4000; }), 750, 400},
        {"K 4000 on 750, two columns", with([](attn & a) {
             // The three K 4000 rows differ in query columns, 1, 2 and 300, and expect the same
             // family, so the column count must not change the answer at this length on 750.
             a.n_kv = 4000;
             a.ncols = 2;
         }),
         750, 400},
        {"K 4000 on 750, 300 columns", with([](attn & a) {
             a.n_kv = 4000;
             a.ncols = 300;
         }),
         750, 400},
        {"DKQ 40 on 750: tensor cores", with([](attn & a) { a.dkq = 40; }), 750, 400},
        {"DKQ 72 on 750: tensor cores", with([](attn & a) { a.dkq = 72; }), 750, 400},
        {"DKQ 40 on 610: tile", with([](attn & a) { a.dkq = 40; }), 610, 200},
        {"DKQ 72 on 610: tile", with([](attn & a) { a.dkq = 72; }), 610, 200},
        {"DKQ 80 on 610: tile", with([](attn & a) { a.dkq = 80; }), 610, 200},
        {"DKQ 128 on 610, one column, no mask: vector", attn{}, 610, 100},
        {"DKQ 128 on 610 with a mask and gqa 4 (packing): tile", with([](attn & a) {
             // The default one-column node goes to the vector kernels on 610. Adding a mask and a
             // gqa of 4 makes packing possible and moves it to the tile family.
             a.mask = mask_kind::shared;
             a.gqa = 4;
         }),
         610, 200},
        {"192/128, gqa 4: none", with([](attn & a) {
             // Pairs with different K and V head sizes depend on gqa: 192/128 finds no kernel at
             // 4, while the next row raises it to 8 and gets tensor cores.
             a.dkq = 192;
             a.dv = 128;
             a.gqa = 4;
             a.mask = mask_kind::shared;
         }),
         890, 0},
        {"192/128, gqa 8 with a mask: tensor cores", with([](attn & a) {
             a.dkq = 192;
             a.dv = 128;
             a.mask = mask_kind::shared;
         }),
         890, 400},
        {"192/128, gqa 8 on 610: tile", with([](attn & a) {
             a.dkq = 192;
             a.dv = 128;
             a.mask = mask_kind::shared;
         }),
         610, 200},
        {"192/128, gqa 8, a NaN max_bias: no packing, none", with([](attn & a) {
             a.dkq = 192;
             a.dv = 128;
             a.mask = mask_kind::shared;
             // This is the accepted 192/128 node with gqa 8 and one change. A NaN max_bias counts
             // as a bias, which rules packing out, and without packing this pair has no kernel.
             a.max_bias = k_nan;
         }),
         890, 0},
        {"576/512 without a mask: none", with([](attn & a) {
             // 576/512 needs the mask: without one the answer is 0, and adding it in the next row
             // brings tensor cores.
             a.dkq = 576;
             a.dv = 512;
         }),
         890, 0},
        {"576/512 with a mask: tensor cores", with([](attn & a) {
             a.dkq = 576;
             a.dv = 512;
             a.mask = mask_kind::shared;
         }),
         890, 400},
        {"576/512, K rows not 16-byte aligned: none", with([](attn & a) {
             a.dkq = 576;
             a.dv = 512;
             a.mask = mask_kind::shared;
             // Repeats the accepted 576/512 node with K strides that break the 16-byte row
             // alignment, so the alignment rule is the one thing that can turn 400 into 0.
             a.k_odd_strides = true;
         }),
         890, 0},
        {"320/256, gqa 32: tensor cores", with([](attn & a) {
             a.dkq = 320;
             a.dv = 256;
             // The 320/256 pair is taken at a gqa of 32 and refused at 16 in the next row. The
             // grid test further down uses 32 for this pair for the same reason.
             a.gqa = 32;
             a.mask = mask_kind::shared;
         }),
         890, 400},
        {"320/256, gqa 16: none", with([](attn & a) {
             a.dkq = 320;
             a.dv = 256;
             a.gqa = 16;
             a.mask = mask_kind::shared;
         }),
         890, 0},
        {"256/128: none", with([](attn & a) {
             a.dkq = 256;
             a.dv = 128;
         }),
         890, 0},
        {"DKQ 48: none", with([](attn & a) { a.dkq = 48; }), 890, 0},
        {"q4_K keys: none", with([](attn & a) {
             // Keys and values have different types here and the head size is 256, which the
             // vector family does serve for other types, so the refusal comes from the key type
             // and not from the size.
             a.dkq = 256;
             a.k = NABLA_TYPE_Q4_K;
             a.v = NABLA_TYPE_F16;
         }),
         890, 0},
        {"q8_0 keys, f16 values: vector", with([](attn & a) {
             a.k = NABLA_TYPE_Q8_0;
             a.v = NABLA_TYPE_F16;
         }),
         890, 100},
        {"per-head mask with a softcap, DKQ 128: vector", with([](attn & a) {
             // A per-head mask together with a softcap is accepted on the vector kernels at head
             // sizes 128 and 256 and refused at 64. Without the softcap, 64 is accepted as well,
             // so neither property alone causes the refusal.
             a.mask = mask_kind::per_head;
             a.softcap = 30.0f;
         }),
         890, 100},
        {"per-head mask with a softcap, DKQ 256: vector", with([](attn & a) {
             a.dkq = 256;
             a.mask = mask_kind::per_head;
             a.softcap = 30.0f;
         }),
         890, 100},
        {"per-head mask with a softcap, DKQ 64: none", with([](attn & a) {
             a.dkq = 64;
             a.mask = mask_kind::per_head;
             a.softcap = 30.0f;
         }),
         890, 0},
        {"per-head mask with a NaN softcap, DKQ 96: none", with([](attn & a) {
             a.dkq = 96;
             a.mask = mask_kind::per_head;
             a.softcap = k_nan;
         }),
         890, 0},
        {"per-head mask without a softcap, DKQ 64: vector", with([](attn & a) {
             a.dkq = 64;
             a.mask = mask_kind::per_head;
         }),
         890, 100},
        {"kv_rows with a mask on 750, DKQ 128: tensor cores", with([](attn & a) { a.kv_rows = true; }), 750, 400},
        {"kv_rows with a mask on 750, DKQ 72: none", with([](attn & a) {
             a.dkq = 72;
             a.kv_rows = true;
         }),
         750, 0},
        {"kv_rows without a mask on 750: none", with([](attn & a) {
             a.kv_rows = true;
             a.drop_mask = true;
         }),
         750, 0},
        {"kv_rows with a mask on 610: none", with([](attn & a) { a.kv_rows = true; }), 610, 0},
        {"kv_rows with a per-head mask: none", with([](attn & a) {
             a.kv_rows = true;
             a.mask = mask_kind::per_head;
         }),
         890, 0},
        // kernel variants without a body, or that could not start: the CPU computes these
        {"DKQ 80 on 890: tensor cores", with([](attn & a) { a.dkq = 80; }), 890, 400},
        {"DKQ 80, softcap 30 on 890: none", with([](attn & a) {
             // From here on the rows cover kernels that are named by the ordinary rules but cannot
             // run the node. Head size 80 goes to tensor cores without a softcap, yet with one
             // there is no kernel body, so the selection has to answer 0 and leave the node to the
             // CPU.
             a.dkq = 80;
             a.softcap = 30.0f;
         }),
         890, 0},
        {"192/128, softcap 30 on 890: none", with([](attn & a) {
             a.dkq = 192;
             a.dv = 128;
             a.mask = mask_kind::shared;
             a.softcap = 30.0f;
         }),
         890, 0},
        {"576/512, softcap 30 on 890: none", with([](attn & a) {
             a.dkq = 576;
             a.dv = 512;
             a.mask = mask_kind::shared;
             a.softcap = 30.0f;
         }),
         890, 0},
        {"DKQ 128 on tensor cores, softcap 30: still tensor cores", with([](attn & a) {
             // The counterpart of the refusals above: square head sizes 128 and 512 do have a
             // tensor-core body with a softcap, so a softcap must not switch the family off
             // altogether. The NaN row below goes through the same path.
             a.n_kv = 8192;
             a.mask = mask_kind::shared;
             a.softcap = 30.0f;
         }),
         890, 400},
        {"512/512 on tensor cores, a NaN softcap: still tensor cores", with([](attn & a) {
             a.dkq = 512;
             a.mask = mask_kind::shared;
             a.softcap = k_nan;
         }),
         890, 400},
        {"DKQ 128 vector, softcap 30: still vector", with([](attn & a) { a.softcap = 30.0f; }), 890, 100},
        {"DKQ 80 tile on 610, softcap 30: none", with([](attn & a) {
             a.dkq = 80;
             a.softcap = 30.0f;
         }),
         610, 0},
        {"192/128 tile on 610, softcap 30: tile", with([](attn & a) {
             // The tile family keeps 192/128 with a softcap, although the row above shows it
             // dropping 80/80 with the same one. The device matters too, since this node gets 0 on
             // 890.
             a.dkq = 192;
             a.dv = 128;
             a.mask = mask_kind::shared;
             a.softcap = 30.0f;
         }),
         610, 200},
        {"two-column DKQ 64 on 610: its block of 128 exceeds the built 64, none", with([](attn & a) {
             // The tile kernels are compiled for a fixed block size, and a dispatch that asks for
             // more threads than that cannot start. Here 128 threads would be wanted from a kernel
             // built for 64, so the selection must refuse the node instead of naming a kernel that
             // fails at launch.
             a.dkq = 64;
             a.ncols = 2;
         }),
         610, 0},
        {"two-column DKQ 96 on 610: blocks agree, tile", with([](attn & a) {
             a.dkq = 96;
             a.ncols = 2;
         }),
         610, 200},
        {"512/512, gqa 3 on 610: no tile configuration", with([](attn & a) {
             a.dkq = 512;
             // With 512/512 and a gqa of 3 the tile shape comes out as 0 x 0, which the tile-shape
             // test below checks directly. Here the same fact has to reach the selection as a 0,
             // while a gqa of 4 gives a usable tiling and 200.
             a.gqa = 3;
             a.mask = mask_kind::shared;
         }),
         610, 0},
        {"512/512, gqa 4 on 610: tile", with([](attn & a) {
             a.dkq = 512;
             a.gqa = 4;
             a.mask = mask_kind::shared;
         }),
         610, 200},
        {"576/512, gqa 6 on 610: no tile configuration", with([](attn & a) {
             a.dkq = 576;
             a.dv = 512;
             a.gqa = 6;
             a.mask = mask_kind::shared;
         }),
         610, 0},
        {"576/512, gqa 6 on 890: tensor cores", with([](attn & a) {
             // The same node as in the row above on a device that uses tensor cores. A missing
             // tile configuration must not count against the other families.
             a.dkq = 576;
             a.dv = 512;
             a.gqa = 6;
             a.mask = mask_kind::shared;
         }),
         890, 400},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build(c.get(), r.node);
        EXPECT_EQ(nabla_cuda_fattn_select_kernel_on(device(r.cc), k_full, dst), r.expect);
    }
}

// The number of query heads has to be a multiple of the number of KV heads, since each KV head
// serves a whole group of query heads. With 8 and 3 the remainder is 2, and the selection must
// stop with a fatal error and not round the group size.
TEST(CudaFattnSelect, HeadsNotAMultipleOfKvHeadsIsFatal) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    nabla_tensor * dst = build(c.get(), attn{});
    // The shape is changed on the finished node, so the check that meets the bad value is the one
    // in the selection and not one in the builder.
    dst->src[1]->ne[2] = 3;   // 8 query heads
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_select_kernel_on(device(890), k_full, dst); },
                            tarn_test::assert_text("Q->ne[2] % K->ne[2] == 0"));
}

// The forms that take a device index are compared with the form that takes a record entry, so the
// test states no expected code of its own. It uses the architectures this binary was compiled for
// where the other tests use k_full.
TEST(CudaFattnSelect, DeviceIndexFormsReadTheRecord) {
    // no GPU: every entry of the record is empty, and the answer is that of an empty entry
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    const nabla_cuda_device_entry & entry = nabla_cuda_info().devices[0];
    // The three nodes cover head sizes that the family test treats differently: 128 has vector
    // kernels, 80 goes to tensor cores on 890, and 48 has no kernel there.
    for (const attn & a : {attn{}, with([](attn & x) { x.dkq = 80; }), with([](attn & x) { x.dkq = 48; })}) {
        const nabla_tensor * dst = build(c.get(), a);
        const int code = nabla_cuda_fattn_select_linked_on(entry, nabla_cuda_compiled_archs(), dst);
        EXPECT_EQ(nabla_cuda_fattn_select_kernel(0, dst), code);
        // Support is defined as having a nonzero kernel code. If the two drifted apart, a node
        // could be accepted for the device and then find no kernel when it runs.
        EXPECT_EQ(nabla_cuda_flash_attn_ext_supported(0, dst), code != 0);
    }
}

// A banded node: contiguous F32 relative logits over 64 positions, F16 K and V.
struct banded {
    // Head size of Q, K and V alike. The tests fill this struct by position, as in banded{128,
    // NABLA_TYPE_Q8_0, NABLA_TYPE_F32, true}, so reordering the members or inserting one in the
    // middle changes what those nodes mean, in places without a compile error.
    int64_t d = 128;
    // One type for both K and V, so a banded node with mixed key and value types cannot be
    // described here.
    nabla_type kv = NABLA_TYPE_F16;
    nabla_type rel = NABLA_TYPE_F32;
    bool sinks = false;
    bool rel_view = false;   // the logits a non-contiguous view
};

// Builds a banded node with 8 query heads over 2 KV heads, 4 query columns and 512 KV cells. The
// logits hold 64 values for each head and column. The mask argument is null, so a test that wants
// a mask puts it into src[3] afterwards.
nabla_tensor * build_banded(nabla_context * c, const banded & b) {
    const int64_t heads = 8, ncols = 4, extent = 64;
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, b.d, ncols, heads, 1);
    nabla_tensor * k = nabla_new_tensor_4d(c, b.kv, b.d, 512, 2, 1);
    nabla_tensor * v = nabla_new_tensor_4d(c, b.kv, b.d, 512, 2, 1);
    nabla_tensor * rel = nabla_new_tensor_4d(c, b.rel, extent, heads, ncols, 1);
    if (b.rel_view) {
        // The parent has 65 values per row and the view takes the first 64 with the parent's
        // strides. For F32 this means 256 bytes of data every 260 bytes, so the rows have gaps and
        // the view is not contiguous, while its shape equals that of the plain tensor.
        nabla_tensor * wide = nabla_new_tensor_4d(c, b.rel, extent + 1, heads, ncols, 1);
        rel = nabla_view_4d(c, wide, extent, heads, ncols, 1, wide->nb[1], wide->nb[2], wide->nb[3], 0);
    }
    nabla_tensor * dst = nabla_flash_attn_ext_banded(c, q, k, v, nullptr, rel, 0.125f, extent);
    if (b.sinks) {
        // Sinks are attached to the finished node, one F32 value per query head.
        nabla_flash_attn_ext_add_sinks(dst, nabla_new_tensor_1d(c, NABLA_TYPE_F32, heads));
    }
    return dst;
}

// Both answers are checked because the family code alone cannot tell the paths apart: most of the
// rows refused by the banded predicate still expect 400 from the ordinary rules. A predicate that
// wrongly accepted a node with sinks, for instance, would go unnoticed if just the selection were
// compared.
TEST(CudaFattnSelect, BandedNodes) {
    const struct {
        const char * name;
        banded node;
        int cc;
        // Whether the ordinary tensor-core kernels can take this banded node. This is narrower
        // than being supported at all, which the next test covers.
        bool applies;
        int expect;   // the selection
    } rows[] = {
        {"f16 K/V, DKQ 128, F32 logits on 750: tensor cores first", banded{}, 750, true, 400},
        {"DKQ 64 on 1200", banded{64}, 1200, true, 400},
        {"q8_0 K/V", banded{128, NABLA_TYPE_Q8_0}, 890, true, 400},
        // otherwise the ordinary rules decide: four query columns go to tensor cores, or to the
        // tile kernels on 610
        {"with sinks", banded{128, NABLA_TYPE_F16, NABLA_TYPE_F32, true}, 750, false, 400},
        {"f16 logits", banded{128, NABLA_TYPE_F16, NABLA_TYPE_F16}, 750, false, 400},
        {"logits not contiguous", banded{128, NABLA_TYPE_F16, NABLA_TYPE_F32, false, true}, 750, false, 400},
        {"f32 K/V", banded{128, NABLA_TYPE_F32}, 750, false, 400},
        {"DKQ 256", banded{256}, 750, false, 400},
        {"on 610", banded{}, 610, false, 200},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build_banded(c.get(), r.node);
        EXPECT_EQ(nabla_cuda_fattn_banded_mma_applies_on(device(r.cc), k_full, dst), r.applies);
        EXPECT_EQ(nabla_cuda_fattn_select_kernel_on(device(r.cc), k_full, dst), r.expect);
    }
    // an ordinary node is never banded
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    EXPECT_FALSE(nabla_cuda_fattn_banded_mma_applies_on(device(890), k_full, build(c.get(), attn{})));
}

// Asks whether a banded node can run on the device in some way: on tensor cores, on the banded
// kernels directly, or on those after K and V are converted to F16. Several rows refused by the
// predicate above, such as f32 K/V or the node on 610, are therefore accepted here.
TEST(CudaFattnSelect, BandedSupport) {
    const auto q8_strided = [](nabla_context * c) {
        nabla_tensor * dst = build_banded(c, banded{128, NABLA_TYPE_Q8_0});
        // Doubling nb[0] leaves a gap after each quantized block of K. The type is convertible and
        // the shape is unchanged, so the strides are what must cause the refusal.
        dst->src[1]->nb[0] *= 2;
        return dst;
    };
    // The type has a converter, as the checks at the end of this test confirm, but a row of 64
    // values does not fill one block. Asking about the type alone would accept this node.
    const auto q1_short_rows = [](nabla_context * c) { return build_banded(c, banded{64, NABLA_TYPE_Q1_0}); };
    // Puts a mask into the node after building it, either packed or with gaps between the rows, so
    // that the two rows using it differ in contiguity alone.
    const auto with_mask = [](nabla_context * c, bool contiguous) {
        nabla_tensor * dst = build_banded(c, banded{});
        nabla_tensor * m = nabla_new_tensor_4d(c, NABLA_TYPE_F16, 512, 4, 1, 1);
        if (!contiguous) {
            // A row of 512 F16 values takes 1024 bytes, and the parent's rows of 520 values are
            // 1040 bytes apart, which leaves 16 bytes of padding per row. The outer strides are 4
            // * 1040 = 4160.
            m = nabla_view_4d(c, nabla_new_tensor_4d(c, NABLA_TYPE_F16, 520, 4, 1, 1), 512, 4, 1, 1, 1040, 4160, 4160,
                              0);
        }
        dst->src[3] = m;
        return dst;
    };
    const struct {
        const char * name;
        // The table holds functions and not nodes because each node must live in the context that
        // the loop below creates for its row.
        std::function<nabla_tensor *(nabla_context *)> node;
        int cc;
        bool expect;
    } rows[] = {
        {"f16 K/V on 610: the banded kernels", [](nabla_context * c) { return build_banded(c, banded{}); }, 610, true},
        {"f32 K/V",
         [](nabla_context * c) {
             // Unlike in the previous test, f32 K/V is accepted, since being refused by the
             // tensor-core path leaves the banded kernels.
             return build_banded(c, banded{128, NABLA_TYPE_F32});
         },
         750, true},
        {"bf16 logits with sinks",
         [](nabla_context * c) {
             return build_banded(c, banded{64, NABLA_TYPE_BF16, NABLA_TYPE_BF16, true});
         },
         890, true},
        {"q8_0 K/V, converted, on 610",
         [](nabla_context * c) {
             return build_banded(c, banded{128, NABLA_TYPE_Q8_0});
         },
         610, true},
        {"q8_0 K with its blocks apart: no copy can be made", q8_strided, 890, false},
        {"q1_0 rows of 64, under one block: no copy can be made", q1_short_rows, 890, false},
        {"q4_K K/V on tensor cores",
         [](nabla_context * c) {
             // q4_K has no F16 converter, so this node depends on the ordinary tensor-core path.
             // The next two rows take that path away, one by adding sinks and one by moving to
             // 610, and both must be refused.
             return build_banded(c, banded{128, NABLA_TYPE_Q4_K});
         },
         890, true},
        {"q4_K K/V with sinks: no tensor cores, no converter",
         [](nabla_context * c) {
             return build_banded(c, banded{128, NABLA_TYPE_Q4_K, NABLA_TYPE_F32, true});
         },
         890, false},
        {"q4_K K/V on 610",
         [](nabla_context * c) {
             return build_banded(c, banded{128, NABLA_TYPE_Q4_K});
         },
         610, false},
        {"f8_e4m3 K/V",
         [](nabla_context * c) {
             // The ordinary vector kernels have a case for this type, as the case table below
             // shows, but that does not carry over to banded nodes.
             return build_banded(c, banded{128, NABLA_TYPE_F8_E4M3});
         },
         890, false},
        {"head size 256", [](nabla_context * c) { return build_banded(c, banded{256}); }, 890, false},
        {"a contiguous mask", [&](nabla_context * c) { return with_mask(c, true); }, 890, true},
        {"a mask with padded rows", [&](nabla_context * c) { return with_mask(c, false); }, 890, false},
        {"an ordinary node", [](nabla_context * c) { return build(c, attn{}); }, 890, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        EXPECT_EQ(nabla_cuda_flash_attn_ext_banded_supported_on(device(r.cc), k_full, r.node(c.get())), r.expect);
    }
    // This predicate looks at the type alone. A true answer is not enough, as the short q1_0 rows
    // above show, and a false one does not mean unsupported: bf16 is accepted in the table without
    // being convertible.
    EXPECT_TRUE(nabla_cuda_fattn_banded_f16_convertible(NABLA_TYPE_Q5_1));
    EXPECT_TRUE(nabla_cuda_fattn_banded_f16_convertible(NABLA_TYPE_Q1_0));
    EXPECT_FALSE(nabla_cuda_fattn_banded_f16_convertible(NABLA_TYPE_Q4_K));
    EXPECT_FALSE(nabla_cuda_fattn_banded_f16_convertible(NABLA_TYPE_BF16));
}

// The rule compares the length of K with a threshold that grows with n_kv_max and does not drop
// below 4096 in these rows. For cols 2, n_kv_max 1024 gives 4 * 1024 = 4096, which a K of 4096
// just reaches, while 1025 gives 4100 and misses it. A value of 100 stays at the floor of 4096, so
// K 2048 is too short.
TEST(CudaFattnSelect, LongKvRule) {
    // 750, a mask over the whole of K
    const struct {
        const char * name;
        attn node;
        int cc;
        // The tiling is passed in by the caller and not derived from the node, so a row can reach
        // the same column count in different ways, as the second and third rows do with 2 x 1 and
        // 1 x 32.
        int ncols1, ncols2;
        bool expect;
    } rows[] = {
        {"n_kv_max 0", with([](attn & a) { a.mask = mask_kind::shared; }), 750, 2, 1, false},
        {"n_kv_max 1024, cols 2, K 4096: threshold 4096", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 1024;
         }),
         750, 2, 1, true},
        {"the same cols 2 from ncols1 1, ncols2 32 over two columns", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 1024;
             a.ncols = 2;
         }),
         750, 1, 32, true},
        {"n_kv_max 1025: threshold 4100", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 1025;
         }),
         750, 2, 1, false},
        {"n_kv_max 100, cols 1, K 2048: threshold 4096", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 100;
             a.n_kv = 2048;
         }),
         750, 1, 8, false},
        {"n_kv_max 100, cols 1, K 4096", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 100;
         }),
         750, 1, 8, true},
        {"on 610", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 100;
         }),
         610, 1, 8, false},
        {"a softcap", with([](attn & a) {
             // This row and the ones after it start from the accepted combination of n_kv_max 100,
             // K 4096 and a 1 x 8 tiling on 750, and add one property that must switch the rule
             // off.
             a.mask = mask_kind::shared;
             a.n_kv_max = 100;
             a.softcap = 30.0f;
         }),
         750, 1, 8, false},
        {"a NaN max_bias", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.n_kv_max = 100;
             a.max_bias = k_nan;
         }),
         750, 1, 8, false},
        {"a per-head mask", with([](attn & a) {
             a.mask = mask_kind::per_head;
             a.n_kv_max = 100;
         }),
         750, 1, 8, false},
        {"kv_rows", with([](attn & a) {
             a.kv_rows = true;
             a.n_kv_max = 100;
         }),
         750, 1, 8, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_tensor * dst = build(c.get(), r.node);
        EXPECT_EQ(nabla_cuda_fattn_long_kv_applies_in(r.cc, k_full, dst, r.ncols1, r.ncols2), r.expect);
    }
    // a mask that does not span K
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    nabla_tensor * dst = build(c.get(), with([](attn & a) {
                                   a.mask = mask_kind::shared;
                                   a.n_kv_max = 100;
                               }));
    // Apart from the mask width, this is the node accepted above with n_kv_max 100 and a 1 x 8
    // tiling. The mask now covers 2048 of the 4096 cells, and a rule that relies on a mask over
    // the whole of K must not apply.
    dst->src[3]->ne[0] = 2048;
    EXPECT_FALSE(nabla_cuda_fattn_long_kv_applies_in(750, k_full, dst, 1, 8));
}

// The column granularity is 16 from 750 upwards and 32 below, including 0, the value of an empty
// device. The Volta predicates are expected to be false for every number tried with the full
// architecture list and with the list of this build.
TEST(CudaFattnSelect, GranularityAndVolta) {
    for (int cc : {750, 800, 860, 890, 900, 1000, 1200, 1210}) {
        EXPECT_EQ(nabla_cuda_fattn_mma_cols_granularity_in(cc, k_full), 16) << cc;
    }
    for (int cc : {0, 610, 700, 720}) {
        EXPECT_EQ(nabla_cuda_fattn_mma_cols_granularity_in(cc, k_full), 32) << cc;
    }
    // The form without an architecture list uses the one compiled into the binary. A device of 610
    // is below the limit for tensor cores, so 32 is expected whatever that list holds.
    EXPECT_EQ(nabla_cuda_fattn_mma_cols_granularity(610), 32);
    for (int cc = 0; cc <= 1300; cc += 10) {
        EXPECT_FALSE(volta_mma_available(cc)) << cc;
        EXPECT_FALSE(volta_mma_available_in(cc, k_full)) << cc;
        // The same numbers shifted far out of the range of the loop must not be taken for a Volta
        // device either.
        EXPECT_FALSE(volta_mma_available(0x100000 + cc)) << cc;
    }
    // with Volta device code the mapping would decide, but only from 750 on
    const int volta[] = {700};
    // The list is a pointer with a count, here one architecture. With 700 as the sole choice a 750
    // device falls back to it and the predicate turns true, while a device of 700 itself stays
    // false because it is under the lower bound.
    EXPECT_TRUE(volta_mma_available_in(750, {volta, 1}));
    EXPECT_FALSE(volta_mma_available_in(700, {volta, 1}));
}

// Looks up the vector unit for a head size and a pair of types. F16 and F32 may be mixed and share
// the f16 unit, whereas the other accepted types need K and V to be equal. A pair that is not
// found can still run on the vector kernels after conversion, which the layout tests below cover.
TEST(CudaFattnVecCases, Table) {
    const struct {
        const char * name;
        int64_t d;
        nabla_type k, v;
        bool found;
        // The type the kernels of the unit read, which differs from the input type for f32. In
        // rows with found false, this field and the next are fillers that no check reads.
        nabla_type unit;
        // Whether the unit needs K and V as F16. It is true for the f16 unit even when the inputs
        // are F16 already, since the layout is what skips a tensor that needs no copy.
        bool converts;
    } rows[] = {
        {"f16 pair", 128, NABLA_TYPE_F16, NABLA_TYPE_F16, true, NABLA_TYPE_F16, true},
        {"f32 keys, f16 values: the f16 unit", 64, NABLA_TYPE_F32, NABLA_TYPE_F16, true, NABLA_TYPE_F16, true},
        {"f32 pair: the f16 unit", 256, NABLA_TYPE_F32, NABLA_TYPE_F32, true, NABLA_TYPE_F16, true},
        {"q4_0", 64, NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_0, true, NABLA_TYPE_Q4_0, false},
        {"q8_0", 256, NABLA_TYPE_Q8_0, NABLA_TYPE_Q8_0, true, NABLA_TYPE_Q8_0, false},
        {"bf16", 128, NABLA_TYPE_BF16, NABLA_TYPE_BF16, true, NABLA_TYPE_BF16, false},
        {"f8_e4m3", 128, NABLA_TYPE_F8_E4M3, NABLA_TYPE_F8_E4M3, true, NABLA_TYPE_F8_E4M3, false},
        {"q8_0 keys, f16 values", 128, NABLA_TYPE_Q8_0, NABLA_TYPE_F16, false, NABLA_TYPE_F16, false},
        {"head size 96", 96, NABLA_TYPE_F16, NABLA_TYPE_F16, false, NABLA_TYPE_F16, false},
        {"q4_1 pair", 128, NABLA_TYPE_Q4_1, NABLA_TYPE_Q4_1, false, NABLA_TYPE_F16, false},
        {"bf16 keys, f32 values", 128, NABLA_TYPE_BF16, NABLA_TYPE_F32, false, NABLA_TYPE_F16, false},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_fattn_vec_case * c = nabla_cuda_fattn_vec_get_case(r.d, r.k, r.v);
        // Ends the test at the first lookup that disagrees with the table. When a missing case is
        // expected, the lookup returns null and the block below is skipped.
        ASSERT_EQ(c != nullptr, r.found);
        if (c != nullptr) {
            EXPECT_EQ(c->head_size, r.d);
            EXPECT_EQ(c->type, r.unit);
            EXPECT_EQ(c->need_f16_K, r.converts);
            EXPECT_EQ(c->need_f16_V, r.converts);
        }
    }
    // The string is compared exactly, so the order of the cases counts as well. F32 does not
    // appear because it has no unit of its own.
    EXPECT_STREQ(nabla_cuda_fattn_vec_quants(), "q4_0-q4_0,q8_0-q8_0,f16-f16,bf16-bf16,f8_e4m3-f8_e4m3");
}

// An output of exactly 1000 bytes (the layout reads only its byte size) over K and V.
nabla_tensor * node_of_1000_bytes(nabla_context * c, nabla_tensor * k, nabla_tensor * v) {
    nabla_tensor * q = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k->ne[0], 1, k->ne[2], 1);
    nabla_tensor * dst = nabla_flash_attn_ext(c, q, k, v, nullptr, 1.0f, 0.0f, 0.0f);
    // 250 floats make 1000 bytes. This is not a multiple of 128, so the padding in front of the
    // first copy becomes visible: it starts at 1024 and not at 1000.
    dst->ne[0] = 250;
    dst->ne[1] = dst->ne[2] = dst->ne[3] = 1;
    dst->nb[1] = dst->nb[2] = dst->nb[3] = 1000;
    return dst;
}

// Copies are placed behind the output, each start rounded up to 128 bytes. A copy of 4096 values
// takes 8192 bytes as F16, so the first one runs from 1024 to 9216 and a second one from there to
// 17408. V shares K's copy when it reads the same memory in the same layout, even if it is a
// different tensor object.
TEST(CudaFattnLayout, CopiesBehindTheOutput) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    // q8_0 K of 4096 elements; a cache tensor of two such halves for views
    nabla_tensor * k = nabla_new_tensor_3d(c.get(), NABLA_TYPE_Q8_0, 128, 32, 1);
    nabla_tensor * other = nabla_new_tensor_3d(c.get(), NABLA_TYPE_Q8_0, 128, 32, 1);
    nabla_tensor * f16 = nabla_new_tensor_3d(c.get(), NABLA_TYPE_F16, 128, 32, 1);
    nabla_tensor * cache = nabla_new_tensor_3d(c.get(), NABLA_TYPE_Q8_0, 128, 64, 1);
    nabla_tensor * k_view = nabla_view_3d(c.get(), cache, 128, 32, 1, cache->nb[1], cache->nb[2], 0);
    nabla_tensor * v_same = nabla_view_3d(c.get(), cache, 128, 32, 1, cache->nb[1], cache->nb[2], 0);
    // Starts one row after k_view and overlaps it in all but one row. Overlap is not enough to
    // share a copy, because the values would be found at the wrong positions.
    nabla_tensor * v_later = nabla_view_3d(c.get(), cache, 128, 32, 1, cache->nb[1], cache->nb[2], cache->nb[1]);
    // the first 96 values of each K row (a narrower V over K's rows)
    nabla_tensor * v_head = nabla_view_3d(c.get(), k, 96, 32, 1, k->nb[1], k->nb[2], 0);
    // every second row of K
    nabla_tensor * v_rows = nabla_view_3d(c.get(), k, 128, 16, 1, 2 * k->nb[1], k->nb[2], 0);
    const struct {
        const char * name;
        nabla_tensor * k;
        nabla_tensor * v;
        // What the chosen kernel asks for. A set flag leads to a copy just when the tensor is not
        // F16 already, so the first row sets both and still expects none.
        bool need_k, need_v;
        uint64_t at_k, at_v, end;   // offsets from the output's start; 0 for no copy
    } rows[] = {
        {"f16 K and V: nothing to copy", f16, f16, true, true, 0, 0, 1000},
        {"flags off", k, other, false, false, 0, 0, 1000},
        {"V being K: one copy for both", k, k, true, true, 1024, 1024, 9216},
        {"V another tensor: its own copy", k, other, true, true, 1024, 9216, 17408},
        {"only K asked for", k, other, true, false, 1024, 0, 9216},
        {"only V asked for", k, other, false, true, 0, 1024, 9216},
        {"K and V views of one cache at one offset: one copy", k_view, v_same, true, true, 1024, 1024, 9216},
        {"V a view of the cache a row later: its own copy", k_view, v_later, true, true, 1024, 9216, 17408},
        {"V the first 96 values of K's rows: one copy", k, v_head, true, true, 1024, 1024, 9216},
        {"V every second row of K: its own copy", k, v_rows, true, true, 1024, 9216, 9216 + 4096},
        {"f16 V over q8_0 K", k, f16, true, true, 1024, 0, 9216},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        nabla_tensor * dst = node_of_1000_bytes(c.get(), r.k, r.v);
        // The layout works from dst->data, which is null for a node that has not been allocated.
        // From a null base the addresses equal the offsets, and from 0x100000, a multiple of 128,
        // they must be shifted by exactly that amount.
        for (uintptr_t at : {(uintptr_t) 0, (uintptr_t) 0x100000}) {
            dst->data = (void *) at;
            const fattn_f16_extra e = nabla_cuda_fattn_kv_conv_layout(dst, r.need_k, r.need_v);
            // A missing copy is reported as 0 and not as the base address, so the base must not be
            // added in that case. The end does not follow this rule: without copies it is the end
            // of the output.
            EXPECT_EQ(e.K, r.at_k != 0 ? at + r.at_k : 0) << at;
            EXPECT_EQ(e.V, r.at_v != 0 ? at + r.at_v : 0) << at;
            EXPECT_EQ(e.end, at + r.end) << at;
        }
    }
}

// The sources are taken away one at a time and put back before the next step, so each fatal error
// has a single cause. The check for V goes through the reserved-size function, which shows that
// the node is checked on that route too.
TEST(CudaFattnLayout, NodeChecksAreFatal) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
    nabla_tensor * dst = build(c.get(), attn{});
    nabla_tensor * k = dst->src[1];
    nabla_tensor * v = dst->src[2];
    dst->src[1] = nullptr;
    tarn_test::expect_fatal([&] { nabla_cuda_fattn_kv_conv_layout(dst, true, true); },
                            tarn_test::assert_text("K != nullptr"));
    dst->src[1] = k;
    dst->src[2] = nullptr;
    tarn_test::expect_fatal([&] { nabla_cuda_flash_attn_ext_alloc_size_on(device(890), k_full, dst); },
                            tarn_test::assert_text("V != nullptr"));
    dst->src[2] = v;
    // A valid tensor of another operation, built once the node has all its sources again. The
    // layout has to reject it by its op before it reads sources that a soft-max does not have.
    nabla_tensor * other = nabla_soft_max(c.get(), dst);
    tarn_test::expect_fatal(
        [&] { nabla_cuda_fattn_kv_conv_layout(other, true, true); },
        tarn_test::assert_text("dst->op == NABLA_OP_FLASH_ATTN_EXT || dst->op == NABLA_OP_FLASH_ATTN_EXT_BANDED"));
}

// Rounds up to a multiple of 128 with integer division: 1000 becomes 1127 / 128 * 128 = 1024, and
// 4096 stays as it is. It is written out here and not taken from the code under test, so that the
// expected sizes do not depend on it.
size_t padded(size_t n) { return (n + 127) / 128 * 128; }

// Ties the reserved bytes to the family chosen for the node: a copy is counted when that family's
// kernels want F16 and the tensor is something else. Too small a size would let the copies run
// past the buffer. Output and copies are multiples of 128 here, so the expected sizes are plain
// sums.
TEST(CudaFattnLayout, ReservedBytesFollowTheFamily) {
    tarn_test::ctx_ptr c = tarn_test::make_ctx(64, true);
    // dst of 128 x 8 floats (4096 bytes, already a multiple of 128); K and V of 128 x 4096 values
    const size_t out = 128 * 8 * 4;
    // 128 * 4096 values of 2 bytes are 1048576 bytes, for K and for V alike.
    const size_t copy = 128 * 4096 * 2;
    const struct {
        const char * name;
        nabla_tensor * node;
        int cc;
        size_t expect;
    } rows[] = {
        {"f16 K and V, vector", build(c.get(), attn{}), 890, out},
        {"q8_0 pair with a vector case: read in place", build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_Q8_0; })),
         890, out},
        {"q4_1 pair, vector without a case: both copies", build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_Q4_1; })),
         890, out + 2 * copy},
        {"q8_0 keys, f16 values, vector without a case: K's copy", build(c.get(), with([](attn & a) {
                                                                             a.k = NABLA_TYPE_Q8_0;
                                                                             a.v = NABLA_TYPE_F16;
                                                                         })),
         890, out + copy},
        {"f32 pair, the f16 vector unit: both copies", build(c.get(), with([](attn & a) { a.k = NABLA_TYPE_F32; })),
         890, out + 2 * copy},
        {"q8_0 on tensor cores, V being K: one copy", build(c.get(), with([](attn & a) {
                                                                a.k = NABLA_TYPE_Q8_0;
                                                                // With V and K the same tensor, one copy serves
                                                                // both. Four query columns make the output 16384
                                                                // bytes, four times that of the one-column rows.
                                                                a.v_is_k = true;
                                                                a.ncols = 4;
                                                                a.mask = mask_kind::shared;
                                                            })),
         890, 128 * 8 * 4 * 4 + copy},
        {"q8_0 tile on 610: both copies", build(c.get(), with([](attn & a) {
                                                    a.k = NABLA_TYPE_Q8_0;
                                                    a.ncols = 4;
                                                })),
         610, 128 * 8 * 4 * 4 + 2 * copy},
        {"unsupported node: its output", build(c.get(), with([](attn & a) {
                                                   a.dkq = 576;
                                                   a.dv = 512;
                                                   // The q8_0 type would ask for copies on tensor
                                                   // cores, but this node has no mask and so no kernel.
                                                   // Its size must be that of the output, 512 * 8 * 4 =
                                                   // 16384 bytes.
                                                   a.k = NABLA_TYPE_Q8_0;
                                               })),
         890, 512 * 8 * 4},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        for (uintptr_t at : {(uintptr_t) 0, (uintptr_t) 0x100000}) {
            // The result must be a byte count and not an end address, so it has to be the same for
            // a null base and for one at 0x100000.
            r.node->data = (void *) at;
            EXPECT_EQ(nabla_cuda_flash_attn_ext_alloc_size_on(device(r.cc), k_full, r.node), r.expect) << at;
        }
    }
    // banded nodes: copies only on the ordinary path with tensor cores
    const size_t banded_out = 128 * 8 * 4 * 4;
    // 128 values by 512 cells by 2 KV heads at 2 bytes each, 262144 bytes for one copy.
    const size_t banded_copy = 128 * 512 * 2 * 2;
    nabla_tensor * on_mma = build_banded(c.get(), banded{128, NABLA_TYPE_Q8_0});
    nabla_tensor * with_sinks = build_banded(c.get(), banded{128, NABLA_TYPE_Q8_0, NABLA_TYPE_F32, true});
    EXPECT_EQ(nabla_cuda_flash_attn_ext_alloc_size_on(device(890), k_full, on_mma), banded_out + 2 * banded_copy);
    // The selection gives 400 for a banded node with sinks as well, but the banded kernels are the
    // ones that run it and no copies are reserved for them. The size must therefore depend on the
    // banded predicate and not on the family code alone.
    EXPECT_EQ(nabla_cuda_flash_attn_ext_alloc_size_on(device(890), k_full, with_sinks), banded_out);
}

// The independent model the grid checks against: which vector units exist, what each family's
// kernels ask to convert, which kernel variants have a body, and the layout arithmetic.
bool model_has_vec_case(int64_t d, nabla_type k, nabla_type v) {
    const auto f16ish = [](nabla_type t) { return t == NABLA_TYPE_F16 || t == NABLA_TYPE_F32; };
    if (d != 64 && d != 128 && d != 256) {
        return false;
    }
    if (f16ish(k) && f16ish(v)) {
        return true;
    }
    return k == v && (k == NABLA_TYPE_Q4_0 || k == NABLA_TYPE_Q8_0 || k == NABLA_TYPE_BF16 || k == NABLA_TYPE_F8_E4M3);
}

// A NaN softcap would count as capped here, as in the selection. Vector kernels need equal head
// sizes of 64, 128 or 256. Tensor cores have bodies for what the selection gives them without a
// softcap, and with one just for the square sizes 128, 256 and 512.
bool model_has_body(int code, int64_t dkq, int64_t dv, float softcap) {
    const bool capped = softcap != 0.0f;
    switch (code) {
        case 100: return dkq == dv && (dkq == 64 || dkq == 128 || dkq == 256);
        case 400: return !capped || (dkq == dv && (dkq == 128 || dkq == 256 || dkq == 512));
        default: return false;   // the tile family serves no device of the grid
    }
}

// Computes the expected reservation for a node from its family. Its copies follow the output in
// the order K, then V, each start rounded up to 128 bytes.
size_t model_reserved(const nabla_tensor * dst, int code) {
    const nabla_tensor * K = dst->src[1];
    const nabla_tensor * V = dst->src[2];
    bool need = code == 200 || code == 400;
    if (code == 100) {
        const bool f16_unit = K->type == NABLA_TYPE_F16 || K->type == NABLA_TYPE_F32;
        // The vector family converts in two situations: when no unit exists for the pair, and when
        // the unit is the f16 one. A q8_0 pair at head size 128 has its own unit and is read in
        // place. Testing K's type is enough, because a pair that has a unit and F16 or F32 keys
        // also has F16 or F32 values.
        need = !model_has_vec_case(dst->src[0]->ne[0], K->type, V->type) || f16_unit;
    }
    size_t end = nabla_nbytes(dst);
    if (need && K->type != NABLA_TYPE_F16) {
        end = padded(end) + (size_t) nabla_nelements(K) * 2;
    }
    // Comparing pointers is enough in this grid, where V shares memory with K just when v_is_k
    // makes them one tensor. It would not recognise two equal views of one cache, which the layout
    // test covers.
    if (need && V->type != NABLA_TYPE_F16 && V != K) {
        end = padded(end) + (size_t) nabla_nelements(V) * 2;
    }
    return end;
}

// Runs the real selection over many combinations and holds each accepted node against the models
// above. Two things must be true: the named kernel has a body, and the reserved size equals the
// copies it makes to the byte. A refused node is counted but not judged.
TEST(CudaFattnSelect, GridNamesOnlyKernelsWithBodiesAndReservesTheirCopies) {
    const int64_t pairs[][2] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112}, {128, 128},
                                {256, 256}, {192, 128}, {320, 256}, {512, 512}, {576, 512}, {256, 128}};
    const nabla_type types[] = {NABLA_TYPE_F32,  NABLA_TYPE_F16,  NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_1,   NABLA_TYPE_Q5_0,
                                NABLA_TYPE_Q5_1, NABLA_TYPE_Q8_0, NABLA_TYPE_BF16, NABLA_TYPE_F8_E4M3};
    const int ccs[] = {750, 860, 890, 1210};
    int supported = 0, checked = 0, vec = 0;
    for (const auto & pair : pairs) {
        for (nabla_type kt : types) {
            for (nabla_type vt : types) {
                const int64_t blck = std::max(nabla_blck_size(kt), nabla_blck_size(vt));
                // Rows have to be made of whole blocks for both types. With a block of 32, for
                // example, head sizes 40, 72, 80 and 112 would drop out, since each leaves a
                // remainder.
                if (pair[0] % blck != 0 || pair[1] % blck != 0) {
                    continue;   // no such rows
                }
                // One context for all nodes of a type pair, 3 masks by 8 variants by 2 softcaps,
                // which is 48 nodes. A new one for the next pair keeps the memory from growing
                // with the whole grid.
                tarn_test::ctx_ptr c = tarn_test::make_ctx(4, true);
                for (mask_kind mask : {mask_kind::none, mask_kind::shared, mask_kind::per_head}) {
                    for (int variant = 0; variant < 8; ++variant) {
                        attn a;
                        a.dkq = pair[0];
                        a.dv = pair[1];
                        a.k = kt;
                        a.v = vt;
                        // The variant number is used as three bits. The lowest makes V and K one
                        // tensor, which is possible just when types and head sizes agree, and is
                        // ignored otherwise.
                        a.v_is_k = kt == vt && pair[0] == pair[1] && (variant & 1);
                        a.mask = mask;
                        a.kv_rows = (variant & 2) != 0 && mask != mask_kind::per_head;
                        // Odd K strides are not combined with a shared V. Variant 5 sets both
                        // bits, so it gives a shared tensor for equal types and sizes, and odd
                        // strides for the rest.
                        a.k_odd_strides = (variant & 4) != 0 && !a.v_is_k;
                        // Variants 0, 3 and 6 get one column, 1, 4 and 7 get two, and 2 and 5 get
                        // five. Since 3 does not divide into the bits above, the column count
                        // mixes with the other properties.
                        a.ncols = variant % 3 == 0 ? 1 : variant % 3 == 1 ? 2 : 5;
                        // With the usual 8 the 320/256 pair would add little, since the family
                        // test finds no kernel for it even at 16.
                        a.gqa = pair[0] == 320 ? 32 : 8;
                        a.n_kv = variant == 5 ? 1000 : 4096;
                        for (float softcap : {0.0f, 30.0f}) {
                            a.softcap = softcap;
                            nabla_tensor * dst = build(c.get(), a);
                            for (int cc : ccs) {
                                const int code = nabla_cuda_fattn_select_kernel_on(device(cc), k_full, dst);
                                ++checked;
                                if (code == 0) {
                                    continue;
                                }
                                ++supported;
                                vec += code == 100;
                                // Checked before the size, because the reservation model is
                                // meaningful just for a family that can serve the node. The
                                // assertion ends the whole test, so one wrong rule does not fill
                                // the log with thousands of messages.
                                ASSERT_TRUE(model_has_body(code, pair[0], pair[1], softcap))
                                    << code << " for " << pair[0] << "/" << pair[1] << " " << nabla_type_name(kt) << "/"
                                    << nabla_type_name(vt) << " softcap " << softcap << " cc " << cc;
                                ASSERT_EQ(nabla_cuda_flash_attn_ext_alloc_size_on(device(cc), k_full, dst),
                                          model_reserved(dst, code))
                                    << code << " for " << pair[0] << "/" << pair[1] << " " << nabla_type_name(kt) << "/"
                                    << nabla_type_name(vt) << " cc " << cc;
                            }
                        }
                    }
                }
            }
        }
    }
    // the grid reaches both answers often
    EXPECT_GT(supported, checked / 10);
    EXPECT_LT(supported, checked);
    EXPECT_GT(vec, supported / 10);
    EXPECT_LT(vec, supported - supported / 10);
}

// The tile kernels work on ncols1 query columns by ncols2 heads at a time. The first part checks
// the tiling chosen for single nodes, and the second walks a grid to show that each tiling found
// has an entry in both block-size tables, since a lookup that gives 0 has no block to launch with.
TEST(CudaFattnTileShape, ColumnsAndBlocks) {
    const struct {
        const char * name;
        attn node;
        // Their product is the number of queries in one block and the key for the block-size
        // tables. For a gqa of 4 it stays at 32 when a seventeenth column moves the tiling from 8
        // x 4 to 32 x 1.
        int ncols1, ncols2;
    } rows[] = {
        {"no mask, one column: 2 x 1", attn{}, 2, 1},
        {"mask, gqa 4, 16 columns: 8 x 4", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.gqa = 4;
             a.ncols = 16;
         }),
         8, 4},
        {"mask, gqa 4, 17 columns: 32 x 1", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.gqa = 4;
             a.ncols = 17;
         }),
         32, 1},
        {"mask, gqa 8, 1000 columns: 4 x 8", with([](attn & a) {
             a.mask = mask_kind::shared;
             a.ncols = 1000;
         }),
         4, 8},
        {"K 4000: 1 head per block", with([](attn & a) {
             a.mask = mask_kind::shared;
             // With K at 4000 the block takes one head at a time despite a gqa of 8. The row above
             // uses the default K length with the same gqa and takes 8 heads.
             a.n_kv = 4000;
             a.ncols = 3;
         }),
         4, 1},
        {"512/512, gqa 2, 100 columns: 8 x 2", with([](attn & a) {
             a.dkq = 512;
             a.gqa = 2;
             a.ncols = 100;
             a.mask = mask_kind::shared;
         }),
         8, 2},
        {"576/512, gqa 12, 3 columns: 4 x 4", with([](attn & a) {
             a.dkq = 576;
             a.dv = 512;
             a.gqa = 12;
             a.ncols = 3;
             a.mask = mask_kind::shared;
         }),
         4, 4},
        {"192/128, gqa 16, 5 columns: 2 x 16", with([](attn & a) {
             a.dkq = 192;
             a.dv = 128;
             a.gqa = 16;
             a.ncols = 5;
             a.mask = mask_kind::shared;
         }),
         2, 16},
        {"320/256: 1 x 16", with([](attn & a) {
             a.dkq = 320;
             a.dv = 256;
             a.gqa = 32;
             a.ncols = 9;
             a.mask = mask_kind::shared;
         }),
         1, 16},
        {"512/512, gqa 3: none", with([](attn & a) {
             // 0 x 0 means that no tiling exists. The selection turns this into a refusal on 610,
             // as the first test shows.
             a.dkq = 512;
             a.gqa = 3;
             a.mask = mask_kind::shared;
         }),
         0, 0},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr c = tarn_test::make_ctx(16, true);
        const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(build(c.get(), r.node));
        EXPECT_EQ(cols.ncols1, r.ncols1);
        EXPECT_EQ(cols.ncols2, r.ncols2);
    }
    // every tiling the dispatch can take for a pair the tile family serves has its block in both
    // tables
    const int64_t pairs[][2] = {{40, 40},   {64, 64},   {72, 72},   {80, 80},   {96, 96},   {112, 112},
                                {128, 128}, {256, 256}, {192, 128}, {320, 256}, {512, 512}, {576, 512}};
    int tilings = 0;
    for (const auto & pair : pairs) {
        tarn_test::ctx_ptr c = tarn_test::make_ctx(8, true);
        // A pair gives 10 gqa values by 10 column counts by 2 masks, 200 nodes. The values lie on
        // and next to the likely limits, such as 16 and 17 columns.
        for (int64_t gqa : {1, 2, 3, 4, 6, 8, 12, 16, 24, 32}) {
            for (int64_t ncols : {1, 2, 3, 5, 8, 9, 16, 17, 33, 100}) {
                for (mask_kind mask : {mask_kind::none, mask_kind::shared}) {
                    attn a;
                    a.dkq = pair[0];
                    a.dv = pair[1];
                    a.gqa = gqa;
                    a.ncols = ncols;
                    a.mask = mask;
                    const nabla_cuda_fattn_tile_cols cols = nabla_cuda_fattn_tile_cols_of(build(c.get(), a));
                    // A missing tiling is acceptable for the head sizes 512 and 576 alone. For
                    // another pair it fails the check, because the tile family is expected to
                    // serve that pair at any gqa in the list.
                    if (cols.ncols2 == 0) {
                        EXPECT_TRUE(pair[0] == 512 || pair[0] == 576) << pair[0] << " gqa " << gqa;
                        continue;
                    }
                    ++tilings;
                    const int n = cols.ncols1 * cols.ncols2;
                    // The last argument chooses between the two tables, so the lookup is made with
                    // false and with true. An entry in one of them does not imply one in the
                    // other.
                    EXPECT_GT(nabla_cuda_fattn_tile_block_threads((int) pair[0], (int) pair[1], n, false), 0)
                        << pair[0] << "/" << pair[1] << " ncols " << n;
                    EXPECT_GT(nabla_cuda_fattn_tile_block_threads((int) pair[0], (int) pair[1], n, true), 0)
                        << pair[0] << "/" << pair[1] << " ncols " << n;
                }
            }
        }
    }
    // Guards against a grid that skips nearly everything. Of its 2400 nodes, 2000 belong to pairs
    // that may not be skipped, so a healthy run is well above the limit.
    EXPECT_GT(tilings, 1000);
    // The tables may disagree: 40/40 at 2 queries has 128 threads in one and 64 in the other, and
    // head size 40 is still served by the tile family on 610. A difference alone is therefore no
    // reason to refuse a node.
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(40, 40, 2, false), 128);
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(40, 40, 2, true), 64);
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(64, 64, 2, true), 128);
    // A lookup without an entry gives 0. 128/64 is not a pair of the grid, and 320/256 uses 1 x 16
    // tiles above, so a block of 8 queries is not listed for it.
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(128, 64, 8, false), 0);
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(320, 256, 8, false), 0);
    EXPECT_EQ(nabla_cuda_fattn_tile_block_threads(576, 512, 2, true), 0);
}

}   // namespace
