// The matrix-product front without a GPU: the path order of MUL_MAT and MUL_MAT_ID over fake
// family tests and fake device entries, when an indexed product needs the host-synchronising
// fallback, the device answers for fast f16 and bf16, and the fallback's host side: the sort of the
// expert ids (against a sort of the (token, slot) pairs by expert), the per-expert product records,
// and the gather, products and scatter run on the host through the fallback's own plans, compared
// with the CPU backend's MUL_MAT_ID.
#include "core/cuda-arch.h"
#include "cuda-test-support.h"
#include "fake-buft.h"
#include "mmv/cuda-mm-paths.h"
#include "nabla-backend.h"
#include "backend/cuda-mul-mat.h"
#include "ops/rows/cuda-getrows-kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Compute capability is written as major times 100 plus minor times 10, so 890 is 8.9. Fields not
// set here stay zero through the braces.
nabla_cuda_device_entry device(int cc) {
    nabla_cuda_device_entry d{};
    d.cc = cc;
    d.warp_size = 32;
    return d;
}

// Which fake families take a product.
struct families {
    bool mmvf = false;   // up to 8 columns
    bool mmf = false;
    bool mmq_few = false;
    bool mmvq = false;
    int mmvq_max_batch = 8;
    bool mmq = false;
};
// The family tests are plain function pointers and cannot capture, so the fakes read their answers
// from this global. Each test sets it before asking for a path, since a value left by an earlier
// row or test would otherwise decide.
families fam;

// The limit of 8 columns lets a row with 8 and a row with 9 columns land on different paths under
// the same flags.
bool fake_mmvf(const nabla_tensor *, int, int, int64_t ncols) { return fam.mmvf && ncols <= 8; }
bool fake_mmf(nabla_type, int, int, const int64_t *, const size_t *, const size_t *, int64_t, bool) { return fam.mmf; }
bool fake_mmq_few(const nabla_tensor *, const nabla_tensor *, const nabla_tensor *, int) { return fam.mmq_few; }
bool fake_mmvq(nabla_type, int, int64_t) { return fam.mmvq; }
int fake_max_batch(nabla_type, int) { return fam.mmvq_max_batch; }
bool fake_mmq(nabla_type, int, int64_t, int64_t) { return fam.mmq; }
// Filled by position: the order must follow the members of the table, as in this_build below.
const nabla_cuda_mm_family_tests fakes = {fake_mmvf, fake_mmf, fake_mmq_few, fake_mmvq, fake_max_batch, fake_mmq};

// The families this build has answer through their own tests, the others decline (fam cleared):
// the default table must answer as this one. Extend it as a family lands.
const nabla_cuda_mm_family_tests this_build = {nabla_cuda_should_use_mmvf,    nabla_cuda_should_use_mmf,
                                               nabla_cuda_should_use_mmq_few, nabla_cuda_should_use_mmvq,
                                               get_mmvq_mmid_max_batch,       nabla_cuda_should_use_mmq};

families all_families() {
    families f;
    f.mmvf = f.mmf = f.mmq_few = f.mmvq = f.mmq = true;
    return f;
}

struct graph {
    tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16, true);

    // Weights [k, m] times activations [k, n] give a result [m, n], so n is the column count the
    // family tests see. The precision is a plain integer so that rows can ask for values such as 5
    // or 10.
    nabla_tensor * product(nabla_type wtype, int64_t k, int64_t m, nabla_type atype, int64_t n, int32_t prec = 0) {
        nabla_tensor * d = nabla_mul_mat(ctx.get(), nabla_new_tensor_2d(ctx.get(), wtype, k, m),
                                         nabla_new_tensor_2d(ctx.get(), atype, k, n));
        nabla_set_op_prec(d, prec);
        return d;
    }
    // n_expert_used 2 of 4 experts [64, 16] over n_tokens
    nabla_tensor * experts(nabla_type wtype, int64_t n_tokens, int32_t prec = 0) {
        nabla_tensor * as = nabla_new_tensor_3d(ctx.get(), wtype, 64, 16, 4);
        nabla_tensor * b = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, 64, 2, n_tokens);
        nabla_tensor * ids = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, 2, n_tokens);
        nabla_tensor * d = nabla_mul_mat_id(ctx.get(), as, b, ids);
        nabla_set_op_prec(d, prec);
        return d;
    }
};

// A buffer of the fake type whose room for a tensor is 64 bytes more than its size.
struct padded_buffer {
    // Declared before the buffer because members are initialised in order and the buffer is
    // allocated from this type. The destructor body frees the buffer while the type still exists.
    tarn_test::fake_buft buft{[] {
        tarn_test::fake_buft_config c;
        c.extra_alloc = 64;
        return c;
    }()};
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer(buft.get(), 4096);
    ~padded_buffer() { nabla_backend_buffer_free(buffer); }
};

// The f16 answer is no simple threshold: 530 says no, 600 yes, 610 no and 700 yes. The bf16 answer
// changes between 750 and 800.
TEST(CudaMulMat, DeviceAnswers) {
    EXPECT_FALSE(nabla_cuda_fast_fp16_available(610));
    EXPECT_TRUE(nabla_cuda_fast_fp16_available(600));
    EXPECT_TRUE(nabla_cuda_fast_fp16_available(700));
    EXPECT_FALSE(nabla_cuda_fast_fp16_available(530));
    EXPECT_FALSE(nabla_cuda_bf16_available(750));
    EXPECT_TRUE(nabla_cuda_bf16_available(800));
    EXPECT_TRUE(nabla_cuda_bf16_available(1210));
}

TEST(CudaMulMat, PathOrderOfAProduct) {
    padded_buffer compute;
    padded_buffer weights;
    nabla_backend_buffer_set_usage(compute.buffer, NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
    nabla_backend_buffer_set_usage(weights.buffer, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    graph g;
    // a view of q4_0 weights, placed in buffer b
    auto view_in = [&](nabla_backend_buffer_t b, bool view) {
        // The view takes the first 4 of 8 rows. The buffer is set by hand on both tensors, so the
        // same shape can be tried under compute and weights usage.
        nabla_tensor * w = nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_Q4_0, 256, 8);
        nabla_tensor * v = view ? nabla_view_2d(g.ctx.get(), w, 256, 4, w->nb[1], 0) : w;
        w->buffer = b;
        v->buffer = b;
        return nabla_mul_mat(g.ctx.get(), v, nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 256, 4));
    };
    // Transposing [9, 64] gives [64, 9] with elements 36 bytes apart and columns 4 bytes apart. It
    // has the shape of the 9-column row that may be swapped, but its columns are not contiguous.
    nabla_tensor * transposed_cols =
        nabla_mul_mat(g.ctx.get(), nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 64, 1),
                      nabla_transpose(g.ctx.get(), nabla_new_tensor_2d(g.ctx.get(), NABLA_TYPE_F32, 9, 64)));
    // Sets with few families on show where a product falls once the earlier choices decline; with
    // all on, the first path in the order would hide the later ones.
    families mmvf_only;
    mmvf_only.mmvf = true;
    families mmf_only;
    mmf_only.mmf = true;
    families quantized;
    quantized.mmq_few = quantized.mmvq = quantized.mmq = true;
    families vq_and_tiles;
    vq_and_tiles.mmvq = vq_and_tiles.mmq = true;
    families tiles;
    tiles.mmq = true;
    struct row {
        const char * name;
        nabla_tensor * dst;
        families f;
        nabla_cuda_mm_path expect;
    };
    // Rows 1 and 2 are used again by index after the loop, so new rows belong behind them. The
    // single-row cases turn on the fake limit: 8 columns fit mmvf directly, 9 do not, and the
    // swapped form is expected just for the contiguous f32 case, while f16 weights or strided
    // columns go to cuBLAS.
    const row rows[] = {
        {"f16 activations go to cuBLAS", g.product(NABLA_TYPE_F16, 64, 16, NABLA_TYPE_F16, 4), all_families(),
         nabla_cuda_mm_path::cublas},
        {"padded view in a compute buffer", view_in(compute.buffer, true), all_families(), nabla_cuda_mm_path::cublas},
        {"the view in a weights buffer", view_in(weights.buffer, true), all_families(), nabla_cuda_mm_path::mmvf},
        {"a whole tensor in a compute buffer", view_in(compute.buffer, false), all_families(),
         nabla_cuda_mm_path::mmvf},
        {"one weight row, 9 columns", g.product(NABLA_TYPE_F32, 64, 1, NABLA_TYPE_F32, 9), mmvf_only,
         nabla_cuda_mm_path::mmvf_swapped},
        {"one weight row, 8 columns", g.product(NABLA_TYPE_F32, 64, 1, NABLA_TYPE_F32, 8), mmvf_only,
         nabla_cuda_mm_path::mmvf},
        {"one f16 weight row, 9 columns", g.product(NABLA_TYPE_F16, 64, 1, NABLA_TYPE_F32, 9), mmvf_only,
         nabla_cuda_mm_path::cublas},
        {"one weight row, 9 strided columns", transposed_cols, mmvf_only, nabla_cuda_mm_path::cublas},
        {"two weight rows, 9 columns", g.product(NABLA_TYPE_F32, 64, 2, NABLA_TYPE_F32, 9), mmvf_only,
         nabla_cuda_mm_path::cublas},
        {"f32 precision 5 skips tensor cores", g.product(NABLA_TYPE_F32, 64, 16, NABLA_TYPE_F32, 16, 5), mmf_only,
         nabla_cuda_mm_path::cublas},
        {"f32 takes tensor cores", g.product(NABLA_TYPE_F32, 64, 16, NABLA_TYPE_F32, 16), mmf_only,
         nabla_cuda_mm_path::mmf},
        {"f16 precision 5 takes tensor cores", g.product(NABLA_TYPE_F16, 64, 16, NABLA_TYPE_F32, 16, 5), mmf_only,
         nabla_cuda_mm_path::mmf},
        {"q4_0: few columns first", g.product(NABLA_TYPE_Q4_0, 256, 16, NABLA_TYPE_F32, 4), quantized,
         nabla_cuda_mm_path::mmq_few},
        {"q4_0: matrix-vector before tiles", g.product(NABLA_TYPE_Q4_0, 256, 16, NABLA_TYPE_F32, 4), vq_and_tiles,
         nabla_cuda_mm_path::mmvq},
        {"q4_0: tiles", g.product(NABLA_TYPE_Q4_0, 256, 16, NABLA_TYPE_F32, 64), tiles, nabla_cuda_mm_path::mmq},
        {"fp8 weights no kernel takes", g.product(NABLA_TYPE_F8_E4M3, 64, 16, NABLA_TYPE_F32, 4), families(),
         nabla_cuda_mm_path::fp8},
        {"q4_0 no kernel takes", g.product(NABLA_TYPE_Q4_0, 256, 16, NABLA_TYPE_F32, 4), families(),
         nabla_cuda_mm_path::cublas},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // Must come before the call, since the fakes look at fam when they are asked and not when
        // the table is built.
        fam = r.f;
        EXPECT_EQ(nabla_cuda_mul_mat_path(r.dst->src[0], r.dst->src[1], r.dst, device(890), fakes), r.expect);
    }
    // Both rows hold the same q4_0 view with the same padding; the usage of the buffer alone
    // changes the answer.
    EXPECT_TRUE(nabla_cuda_mm_src0_padded_view(rows[1].dst->src[0]));
    EXPECT_FALSE(nabla_cuda_mm_src0_padded_view(rows[2].dst->src[0]));
    fam = families{};
    fam.mmvq_max_batch = 0;
    // No fixed path is expected here. The default table and this_build have to agree on every row,
    // whichever families accept it.
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_mul_mat_path(r.dst->src[0], r.dst->src[1], r.dst, device(890)),
                  nabla_cuda_mul_mat_path(r.dst->src[0], r.dst->src[1], r.dst, device(890), this_build));
    }
}

TEST(CudaMulMat, PathOrderOfAnIndexedProduct) {
    graph g;
    families vector_paths;
    vector_paths.mmvf = vector_paths.mmvq = true;
    families with_mmf = vector_paths;
    with_mmf.mmf = true;
    families mmf_only;
    mmf_only.mmf = true;
    // A batch limit of 5 makes 6 tokens too many for matrix-vector, though they are under the
    // usual 8.
    families batch_5 = all_families();
    batch_5.mmvq_max_batch = 5;
    families mmvq_only;
    mmvq_only.mmvq = true;
    families mmvf_only;
    mmvf_only.mmvf = true;
    nabla_tensor * f16_acts = g.experts(NABLA_TYPE_BF16, 4);
    // The tensor record is copied and only its type changed, so shape and strides stay those of
    // the f32 activations. The node then points at this local, which has to outlive both loops
    // below.
    nabla_tensor f16_src1 = *f16_acts->src[1];
    f16_src1.type = NABLA_TYPE_F16;
    f16_acts->src[1] = &f16_src1;
    struct row {
        const char * name;
        nabla_tensor * dst;
        families f;
        int cc;
        nabla_cuda_mm_id_path expect;
        bool needs_sync;
    };
    // Path and synchronisation are separate answers: gather rows expect true, but the last row
    // expects true as well although its path is mmf. The token counts sit on both sides of the
    // limits, such as fp8 experts with 4 tokens on mmvf and with 9 on gather.
    const row rows[] = {
        {"bf16 experts, 4 tokens skip matrix-vector", g.experts(NABLA_TYPE_BF16, 4), vector_paths, 890,
         nabla_cuda_mm_id_path::gather, true},
        {"bf16 experts on tensor cores", g.experts(NABLA_TYPE_BF16, 4), with_mmf, 890, nabla_cuda_mm_id_path::mmf,
         false},
        {"f32 experts at precision 5 skip tensor cores", g.experts(NABLA_TYPE_F32, 4, 5), mmf_only, 890,
         nabla_cuda_mm_id_path::gather, true},
        {"f32 experts on tensor cores", g.experts(NABLA_TYPE_F32, 4), mmf_only, 890, nabla_cuda_mm_id_path::mmf, false},
        {"few columns first", g.experts(NABLA_TYPE_Q4_0, 4), all_families(), 890, nabla_cuda_mm_id_path::mmq_few,
         false},
        {"q4_0, 4 tokens: matrix-vector", g.experts(NABLA_TYPE_Q4_0, 4), mmvq_only, 890, nabla_cuda_mm_id_path::mmvq,
         false},
        {"q4_0, 6 tokens over a batch of 5: tiles", g.experts(NABLA_TYPE_Q4_0, 6),
         [&] {
             // With the few-columns family left on, it would take the product before the batch
             // limit of 5 could matter.
             families f = batch_5;
             f.mmq_few = false;
             return f;
         }(),
         890, nabla_cuda_mm_id_path::mmq, false},
        {"q4_0, 9 tokens: no matrix-vector", g.experts(NABLA_TYPE_Q4_0, 9), mmvq_only, 890,
         nabla_cuda_mm_id_path::gather, true},
        {"fp8, 4 tokens: matrix-vector", g.experts(NABLA_TYPE_F8_E4M3, 4), mmvf_only, 890, nabla_cuda_mm_id_path::mmvf,
         false},
        {"fp8, 9 tokens", g.experts(NABLA_TYPE_F8_E4M3, 9), mmvf_only, 890, nabla_cuda_mm_id_path::gather, true},
        {"f16 activations", f16_acts, with_mmf, 890, nabla_cuda_mm_id_path::mmf, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        fam = r.f;
        EXPECT_EQ(nabla_cuda_mul_mat_id_path(r.dst, device(r.cc), fakes), r.expect);
        EXPECT_EQ(nabla_cuda_mul_mat_id_needs_sync_on(r.dst, device(r.cc), fakes), r.needs_sync);
    }
    fam = families{};
    fam.mmvq_max_batch = 0;
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nabla_cuda_mul_mat_id_path(r.dst, device(r.cc)),
                  nabla_cuda_mul_mat_id_path(r.dst, device(r.cc), this_build));
        EXPECT_EQ(nabla_cuda_mul_mat_id_needs_sync_on(r.dst, device(r.cc)),
                  nabla_cuda_mul_mat_id_needs_sync_on(r.dst, device(r.cc), this_build));
    }
}

// Quantized and fp8 weights gather activations as f32. f16 weights keep f16 at 860 but widen to
// f32 at 610, where fast f16 is denied, while bf16 weights keep bf16 even at 750.
TEST(CudaMulMat, GatherType) {
    struct row {
        nabla_type weights;
        int cc;
        nabla_type expect;
    };
    const row rows[] = {
        {NABLA_TYPE_Q4_0, 890, NABLA_TYPE_F32},    {NABLA_TYPE_F8_E4M3, 890, NABLA_TYPE_F32},
        {NABLA_TYPE_F16, 610, NABLA_TYPE_F32},     {NABLA_TYPE_F16, 860, NABLA_TYPE_F16},
        {NABLA_TYPE_BF16, 750, NABLA_TYPE_BF16},   {NABLA_TYPE_F32, 890, NABLA_TYPE_F32},
        {NABLA_TYPE_IQ4_NL, 1210, NABLA_TYPE_F32},
    };
    for (const row & r : rows) {
        EXPECT_EQ(nabla_cuda_mm_id_gather_type(r.weights, r.cc), r.expect) << nabla_type_name(r.weights) << r.cc;
    }
}

// The reference order: the (token, slot) pairs sorted by expert, stable in token-major order.
struct pair_ref {
    // The slot is the position in a token's list of experts, not an expert number; two slots of
    // one token may name the same expert.
    int64_t token, slot;
    int32_t expert;
};

// Expects ids packed without gaps, n_used per token. ne11 is the number of activation rows per
// token, and sis1 is the distance in rows from one token's activations to the next, which exceeds
// ne11 when tokens are padded.
void expect_sorted_like_reference(const std::vector<int32_t> & ids, int64_t n_experts, int64_t n_tokens, int64_t n_used,
                                  int64_t ne11, int64_t sis1) {
    std::vector<pair_ref> pairs;
    for (int64_t t = 0; t < n_tokens; ++t) {
        for (int64_t s = 0; s < n_used; ++s) {
            pairs.push_back({t, s, ids[(size_t) (t * n_used + s)]});
        }
    }
    // Stability matters because the checks below compare exact positions: pairs of one expert have
    // to stay in token order, then slot order, which std::sort would not promise.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [](const pair_ref & a, const pair_ref & b) { return a.expert < b.expert; });
    const nabla_cuda_mm_ids_sorted got = nabla_cuda_mm_ids_sort_host(
        ids.data(), sizeof(int32_t), sizeof(int32_t) * (size_t) n_used, n_experts, n_tokens, n_used, ne11, sis1);
    // The sizes are asserted before the loop indexes both arrays. A failed ASSERT leaves this
    // helper, not the test that called it.
    ASSERT_EQ(got.ids_to_sorted.size(), pairs.size());
    ASSERT_EQ(got.ids_from_sorted.size(), pairs.size());
    std::vector<int32_t> counts((size_t) n_experts, 0);
    for (size_t pos = 0; pos < pairs.size(); ++pos) {
        const pair_ref & p = pairs[pos];
        // the activation row of slot s of token t: row s (or row 0 when broadcast) of matrix t
        EXPECT_EQ(got.ids_to_sorted[pos], p.token * sis1 + (ne11 == 1 ? 0 : p.slot)) << pos;
        // This array is the inverse of the other: it is indexed by the original pair, token *
        // n_used + slot, and holds the pair's place after sorting. The scatter relies on it to put
        // results back.
        EXPECT_EQ(got.ids_from_sorted[(size_t) (p.token * n_used + p.slot)], (int32_t) pos);
        counts[(size_t) p.expert] += 1;
    }
    EXPECT_EQ(got.tokens_per_expert, counts);
}

TEST(CudaMulMat, HostSortOfTheExpertIds) {
    // tokens: {0, 2}, {2, 2}, {1, 0}; expert 3 unused, token 1 lists expert 2 twice
    const std::vector<int32_t> ids = {0, 2, 2, 2, 1, 0};
    // Numbering the activation rows 0 to 5 in token order, expert 0 is named by rows 0 and 5,
    // expert 1 by row 4 and expert 2 by rows 1, 2 and 3. That gives the counts 2, 1, 3, 0 and the
    // order 0, 5, 4, 1, 2, 3 expected below.
    const nabla_cuda_mm_ids_sorted s =
        nabla_cuda_mm_ids_sort_host(ids.data(), sizeof(int32_t), 2 * sizeof(int32_t), 4, 3, 2, 2, 2);
    EXPECT_EQ(s.tokens_per_expert, (std::vector<int32_t>{2, 1, 3, 0}));
    EXPECT_EQ(s.ids_to_sorted, (std::vector<int32_t>{0, 5, 4, 1, 2, 3}));
    expect_sorted_like_reference(ids, 4, 3, 2, 2, 2);
    expect_sorted_like_reference(ids, 4, 3, 2, 1, 1);   // one activation row per token
    // Token t now starts at row 3t, so the sorted rows become 0, 7, 6, 1, 3, 4; rows 2, 5 and 8
    // are padding and must not appear.
    expect_sorted_like_reference(ids, 4, 3, 2, 2, 3);   // a padding row after each token's rows
    expect_sorted_like_reference(ids, 5, 3, 2, 1, 4);
    // ids through strides: slot stride 8 bytes, token stride 24
    std::vector<int32_t> strided(18, -7);
    for (int t = 0; t < 3; ++t) {
        for (int e = 0; e < 2; ++e) {
            // Strides of 8 and 24 bytes are 2 and 6 elements, so token 2, slot 1 lands at element
            // 14. The gaps keep -7, an id out of range, so reading one by mistake would be
            // rejected and not pass unnoticed.
            strided[(size_t) (t * 6 + e * 2)] = ids[(size_t) (t * 2 + e)];
        }
    }
    const nabla_cuda_mm_ids_sorted st = nabla_cuda_mm_ids_sort_host(strided.data(), 8, 24, 4, 3, 2, 2, 2);
    EXPECT_EQ(st.ids_to_sorted, s.ids_to_sorted);
    EXPECT_EQ(st.ids_from_sorted, s.ids_from_sorted);
}

TEST(CudaMulMat, HostSortRejectsIdsOutOfRange) {
    // With 4 experts the valid ids are 0 to 3, so 4 is the first one too high and -1 the first one
    // too low.
    for (int32_t bad : {4, -1}) {
        const std::vector<int32_t> ids = {0, 2, bad, 1};
        // The expected text is the assertion's own expression; renaming a variable in that check
        // also means changing it here.
        tarn_test::expect_fatal(
            [&] { nabla_cuda_mm_ids_sort_host(ids.data(), sizeof(int32_t), 2 * sizeof(int32_t), 4, 2, 2, 2, 2); },
            tarn_test::assert_text("expert_to_use >= 0 && expert_to_use < ne02"));
    }
}

TEST(CudaMulMat, PerExpertProductRecords) {
    graph g;
    // 3 tokens with 2 slots make 6 pairs, which is also the sum of the counts 2, 0, 3 and 1 below.
    nabla_tensor * d = g.experts(NABLA_TYPE_BF16, 3, 10);
    // The addresses are made up and serve for pointer arithmetic in the comparisons; no memory
    // stands behind them.
    tarn_test::fake_data(d->src[0], 0x10000000);
    char * src1_sorted = (char *) 0x20000000;
    char * dst_sorted = (char *) 0x30000000;
    const std::vector<int32_t> tokens = {2, 0, 3, 1};
    const std::vector<nabla_cuda_mm_id_slice> slices =
        nabla_cuda_mm_id_slices(d, NABLA_TYPE_BF16, tokens, src1_sorted, dst_sorted);
    ASSERT_EQ(slices.size(), 3u);   // expert 1 has no pair and no product
    const int64_t experts[] = {0, 2, 3};
    // Sorted rows in front of each remaining expert: none before expert 0, 2 before expert 2, and
    // 2 + 0 + 3 = 5 before expert 3. The empty expert 1 moves nothing.
    const int64_t before[] = {0, 2, 5};
    fam = all_families();
    fam.mmf = false;
    for (size_t i = 0; i < slices.size(); ++i) {
        SCOPED_TRACE(i);
        const nabla_cuda_mm_id_slice & s = slices[i];
        const int64_t n = tokens[(size_t) experts[i]];
        EXPECT_EQ(s.expert, experts[i]);
        EXPECT_EQ(s.src0.data, (char *) d->src[0]->data + experts[i] * (int64_t) d->src[0]->nb[2]);
        EXPECT_EQ(s.src0.ne[2], 1);
        // A slice is one matrix, so the stride of the next dimension up equals the size of that
        // matrix.
        EXPECT_EQ(s.src0.nb[3], d->src[0]->nb[2]);
        EXPECT_EQ(s.src0.op, NABLA_OP_VIEW);
        EXPECT_EQ(s.src0.view_src, d->src[0]);
        EXPECT_EQ(s.src1.type, NABLA_TYPE_BF16);
        EXPECT_EQ(s.src1.ne[0], 64);
        EXPECT_EQ(s.src1.ne[1], n);
        EXPECT_EQ(s.src1.nb[1], 64u * 2);
        EXPECT_EQ(s.src1.nb[2], 64u * 2 * (size_t) n);
        // A bf16 row of 64 values takes 128 bytes, so the activations of experts 0, 2 and 3 start
        // at bytes 0, 256 and 640.
        EXPECT_EQ(s.src1.data, src1_sorted + before[i] * 64 * 2);
        EXPECT_TRUE(nabla_is_contiguous(&s.src1));
        EXPECT_EQ(s.dst.op, NABLA_OP_MUL_MAT);
        // Precision is carried over from the indexed node, because path selection reads it from
        // each product's own destination.
        EXPECT_EQ(nabla_get_op_prec(&s.dst), 10);
        EXPECT_EQ(s.dst.type, NABLA_TYPE_F32);
        EXPECT_EQ(s.dst.ne[0], 16);
        EXPECT_EQ(s.dst.ne[1], n);
        // Result rows are 16 floats, or 64 bytes, whatever the activation type; the slices start
        // at bytes 0, 128 and 320.
        EXPECT_EQ(s.dst.data, dst_sorted + before[i] * 16 * 4);
        EXPECT_TRUE(nabla_is_contiguous(&s.dst));
        // bf16 activations go to cuBLAS, whatever the kernels would take
        EXPECT_EQ(nabla_cuda_mul_mat_path(&s.src0, &s.src1, &s.dst, device(890), fakes), nabla_cuda_mm_path::cublas);
    }
    // f32 activations go through the whole order
    const std::vector<nabla_cuda_mm_id_slice> f32 =
        nabla_cuda_mm_id_slices(d, NABLA_TYPE_F32, tokens, src1_sorted, dst_sorted);
    // Slice 1 belongs to expert 2. With f32 activations its two preceding rows take 512 bytes,
    // twice the bf16 offset.
    EXPECT_EQ(f32[1].src1.data, src1_sorted + 2 * 64 * 4);
    EXPECT_EQ(nabla_cuda_mul_mat_path(&f32[0].src0, &f32[0].src1, &f32[0].dst, device(890), fakes),
              nabla_cuda_mm_path::mmvf);
}

// The row gather as get_rows_cuda does it: destination row (i10, i11, i12) gets the table row named
// by the index at (i10, i11, i12), from table matrix (i11, i12). f32 rows only.
void host_get_rows(const nabla_cuda_get_rows_call & c) {
    // A failed type check returns from this function before any copy, since the copy below assumes
    // rows of floats.
    ASSERT_EQ(c.src0_type, NABLA_TYPE_F32);
    ASSERT_EQ(c.dst_type, NABLA_TYPE_F32);
    for (int64_t i12 = 0; i12 < c.ne12; ++i12) {
        for (int64_t i11 = 0; i11 < c.ne11; ++i11) {
            for (int64_t i10 = 0; i10 < c.ne10; ++i10) {
                const int32_t r =
                    *(const int32_t *) ((const char *) c.src1 + i10 * c.nb10 + i11 * c.nb11 + i12 * c.nb12);
                // The index selects a row by byte stride, so an index counted through padding rows
                // still lands right. The cast keeps the product in signed 64 bits.
                const char * from = (const char *) c.src0 + r * (int64_t) c.nb01 + i11 * c.nb02 + i12 * c.nb03;
                char * to = (char *) c.dst + i10 * c.nb1 + i11 * c.nb2 + i12 * c.nb3;
                std::memcpy(to, from, sizeof(float) * (size_t) c.ne00);
            }
        }
    }
}

// Follows the fallback's steps in order: sort the ids, gather the activations by expert, multiply
// per expert, scatter the results back. The device kernels are replaced by host loops, while the
// calls, strides and slices come from the code under test.
TEST(CudaMulMat, FallbackOnTheHostMatchesTheCpuBackend) {
    struct row {
        const char * name;
        int64_t ne11;       // activation rows per token: 1 (shared) or n_expert_used
        int64_t pad_rows;   // rows between one token's activations and the next's
    };
    const row rows[] = {
        {"a row per slot", 3, 0},
        {"a row per slot, padded tokens", 3, 2},
        {"one shared row", 1, 0},
        {"one shared row, padded tokens", 1, 3},
    };
    // The sizes differ from one another, so a swapped dimension is likely to show. 3 slots times 4
    // tokens give 12 pairs, and the ids below split them 3, 3, 2, 2, 0 and 2 over the six experts.
    const int64_t k = 32, m = 5, n_experts = 6, n_used = 3, n_tokens = 4;
    // expert 4 unused; token 2 lists expert 1 twice
    const int32_t ids_values[] = {0, 1, 2, 5, 3, 0, 1, 1, 3, 2, 5, 0};
    std::mt19937 rng(203);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        tarn_test::ctx_ptr ctx = tarn_test::make_ctx(16);
        nabla_tensor * as = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, k, m, n_experts);
        nabla_tensor * b_full = nabla_new_tensor_3d(ctx.get(), NABLA_TYPE_F32, k, r.ne11 + r.pad_rows, n_tokens);
        // The view leaves out the padding rows but keeps the full tensor's matrix stride, which is
        // what makes tokens non-contiguous.
        nabla_tensor * b = nabla_view_3d(ctx.get(), b_full, k, r.ne11, n_tokens, b_full->nb[1], b_full->nb[2], 0);
        nabla_tensor * ids = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_I32, n_used, n_tokens);
        tarn_test::fill_uniform(as, rng);
        tarn_test::fill_uniform(b_full, rng);
        std::memcpy(ids->data, ids_values, sizeof(ids_values));
        nabla_tensor * dst = nabla_mul_mat_id(ctx.get(), as, b, ids);
        // The CPU result stays in dst as the reference. After this dst is used for its shape and
        // strides, and must not be written again before the final comparison.
        tarn_test::cpu_compute(ctx.get(), dst);
        // Guards the test data itself: rows with padding must really have a gap between tokens,
        // and the others none.
        ASSERT_EQ(r.pad_rows != 0, b->nb[2] != (size_t) r.ne11 * b->nb[1]);

        const int64_t ne_get_rows = n_used * n_tokens;
        const nabla_type t = nabla_cuda_mm_id_gather_type(as->type, 890);
        // Distance between tokens in rows: 3 slots with 2 padding rows give 5, and one shared row
        // with 3 padding rows gives 4.
        const int64_t sis1 = (int64_t) (b->nb[2] / b->nb[1]);
        const nabla_cuda_mm_ids_sorted sorted =
            nabla_cuda_mm_ids_sort_host(ids->data, ids->nb[0], ids->nb[1], n_experts, n_tokens, n_used, r.ne11, sis1);
        EXPECT_EQ(sorted.tokens_per_expert[4], 0);

        // The fill of -1 makes a row that gather or product skipped differ from the reference
        // instead of passing as zero.
        std::vector<float> src1_sorted((size_t) (k * ne_get_rows), -1.0f);
        std::vector<float> dst_sorted((size_t) (m * ne_get_rows), -1.0f);
        const nabla_cuda_get_rows_call gather =
            nabla_cuda_mm_id_gather_call(b, sorted.ids_to_sorted.data(), src1_sorted.data(), t, ne_get_rows);
        nabla_cuda_plan_get_rows(gather);   // the device gather takes this call
        host_get_rows(gather);

        const std::vector<nabla_cuda_mm_id_slice> slices =
            nabla_cuda_mm_id_slices(dst, t, sorted.tokens_per_expert, src1_sorted.data(), dst_sorted.data());
        // Five products for six experts, since expert 4 has no pair.
        EXPECT_EQ(slices.size(), 5u);
        // Plain dot products, one per weight row i and activation row j, read through the slice's
        // own pointers and strides so that a wrong offset changes the result. The sum runs in
        // double and is rounded once at the end.
        for (const nabla_cuda_mm_id_slice & s : slices) {
            for (int64_t j = 0; j < s.dst.ne[1]; ++j) {
                for (int64_t i = 0; i < s.dst.ne[0]; ++i) {
                    const float * w = (const float *) ((const char *) s.src0.data + i * s.src0.nb[1]);
                    const float * x = (const float *) ((const char *) s.src1.data + j * s.src1.nb[1]);
                    double sum = 0.0;
                    for (int64_t c = 0; c < k; ++c) {
                        sum += (double) w[c] * x[c];
                    }
                    *(float *) ((char *) s.dst.data + j * s.dst.nb[1] + i * s.dst.nb[0]) = (float) sum;
                }
            }
        }

        std::vector<float> out((size_t) nabla_nelements(dst), 0.0f);
        nabla_cuda_get_rows_call scatter =
            nabla_cuda_mm_id_scatter_call(dst, dst_sorted.data(), sorted.ids_from_sorted.data());
        // The call is built with the node's own data as destination, which holds the reference. It
        // is redirected before the copy, or the comparison would test the output against itself.
        scatter.dst = out.data();
        nabla_cuda_plan_get_rows(scatter);
        host_get_rows(scatter);
        // A small tolerance is needed because the CPU backend may add the terms in another order
        // and precision than the double sum above.
        tarn_test::expect_close(NABLA_TYPE_F32, dst->data, out.data(), nabla_nelements(dst), 1e-5f);
    }
}

}   // namespace

namespace {

// The device gather takes every activation type the fallback converts to, and the scatter its
// results, on activations with padded tokens.
TEST(CudaMulMat, GatherAndScatterCallsHaveLaunchers) {
    graph g;
    nabla_tensor * whole = nabla_new_tensor_3d(g.ctx.get(), NABLA_TYPE_F32, 64, 3, 5);
    nabla_tensor * b = nabla_view_3d(g.ctx.get(), whole, 64, 2, 5, whole->nb[1], whole->nb[2], 0);
    tarn_test::fake_data(whole, 0x10000000);
    // The view was made before the parent got its address, so it has to be given the same one by
    // hand.
    b->data = whole->data;
    // Ten indices for 2 slots times 5 tokens. Zeros will do, because the calls are planned and not
    // run.
    std::vector<int32_t> rows(10, 0);
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        SCOPED_TRACE(nabla_type_name(t));
        const nabla_cuda_get_rows_call c =
            nabla_cuda_mm_id_gather_call(b, rows.data(), (void *) 0x20000000, t, (int64_t) rows.size());
        EXPECT_EQ(c.nb01, b->nb[1]);   // row indices count rows of src1 through its matrix stride
        // Destination rows are packed in the converted type: 256 bytes for f32, 128 for f16 and
        // bf16, while the source stride above stays that of the f32 view.
        EXPECT_EQ(c.nb1, 64 * nabla_type_size(t));
        nabla_cuda_plan_get_rows(c);
        EXPECT_NE(nabla_cuda_get_rows_launcher(c.src0_type, c.dst_type), nullptr);
    }
    nabla_tensor * d = g.experts(NABLA_TYPE_Q4_0, 5);
    tarn_test::fake_data(d, 0x30000000);
    const nabla_cuda_get_rows_call s = nabla_cuda_mm_id_scatter_call(d, (const float *) 0x40000000, rows.data());
    // The scatter keeps the id tensor's shape, 2 slots by 5 tokens, so each result row returns to
    // its own token matrix through the destination's stride.
    EXPECT_EQ(s.ne10, 2);
    EXPECT_EQ(s.ne11, 5);
    EXPECT_EQ(s.nb2, d->nb[2]);
    nabla_cuda_plan_get_rows(s);
    EXPECT_NE(nabla_cuda_get_rows_launcher(s.src0_type, s.dst_type), nullptr);
}

}   // namespace
