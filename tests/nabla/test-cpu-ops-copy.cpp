// DUP / CPY / CONT: every type pair on permuted, padded and strided layouts against a scalar
// reference, thread-count invariance, untouched gaps of strided destinations, the work size of
// the from-float path, 64-bit element counts, and the refusals.
#include "op-harness.h"

#include "base/nabla-quant-blocks.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/ops/ops.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <immintrin.h>
#include <cmath>
#include <cstring>

using namespace tarn_test;

namespace {

// Scalar reference of one element conversion, from the source bytes to the node's bytes.
void ref_convert(nabla_type ts, const uint8_t * x, nabla_type td, uint8_t * y) {
    float v = 0.0f;
    bool from_int = false;
    int32_t iv = 0;
    switch (ts) {
        case NABLA_TYPE_F32: memcpy(&v, x, 4); break;
        case NABLA_TYPE_F16: { uint16_t h; memcpy(&h, x, 2); v = nabla_fp16_to_fp32(h); } break;
        case NABLA_TYPE_BF16: { uint16_t h; memcpy(&h, x, 2); v = bits_f32((uint32_t) h << 16); } break;
        case NABLA_TYPE_I32: memcpy(&iv, x, 4); from_int = true; break;
        case NABLA_TYPE_F8_E4M3: v = nabla_fp8_e4m3_to_fp32(*x); break;
        default: FAIL();
    }
    switch (td) {
        case NABLA_TYPE_F32: { const float o = from_int ? (float) iv : v; memcpy(y, &o, 4); } break;
        case NABLA_TYPE_F16: { const uint16_t h = (uint16_t) _cvtss_sh(v, 0); memcpy(y, &h, 2); } break;
        case NABLA_TYPE_BF16: {
            const uint32_t u = f32_bits(v);
            const uint16_t h = (u & 0x7FFFFFFFu) > 0x7F800000u ? (uint16_t) ((u >> 16) | 0x40)
                                                                : (uint16_t) ((u + 0x7FFFu + ((u >> 16) & 1)) >> 16);
            memcpy(y, &h, 2);
        } break;
        case NABLA_TYPE_I32: {
            const int32_t o = (v >= -2147483648.0f && v < 2147483648.0f) ? (int32_t) truncf(v) : INT32_MIN;
            memcpy(y, &o, 4);
        } break;
        case NABLA_TYPE_F8_E4M3: *y = nabla_fp32_to_fp8_e4m3(v); break;
        default: FAIL();
    }
}

// Expected node contents in logical order for a copy of src into a node of type td.
std::vector<uint8_t> copy_reference(const nabla_tensor * src, const nabla_tensor * dst) {
    const nabla_type ts = src->type, td = dst->type;
    if (ts == td) {
        return read_bytes(src);
    }
    if (nabla_is_quantized(ts)) {
        // dequantized blocks
        const std::vector<float> v = read_f32(src);
        std::vector<uint8_t> out(v.size() * 4);
        memcpy(out.data(), v.data(), out.size());
        return out;
    }
    if (nabla_is_quantized(td) || (td == NABLA_TYPE_I32 && ts != NABLA_TYPE_F32)) {
        // rows of the source quantized one by one by the node type's converter
        const std::vector<float> v = read_f32(src);
        const int64_t ne00 = src->ne[0];
        const size_t rs = nabla_row_size(td, ne00);
        std::vector<uint8_t> out(v.size() / (size_t) ne00 * rs);
        for (size_t r = 0; r < v.size() / (size_t) ne00; ++r) {
            nabla_get_type_traits_cpu(td)->from_float(v.data() + r * ne00, out.data() + r * rs, ne00);
        }
        return out;
    }
    const std::vector<uint8_t> in = read_bytes(src);
    const size_t sz = nabla_type_size(ts), dz = nabla_type_size(td);
    std::vector<uint8_t> out(in.size() / sz * dz);
    for (size_t i = 0; i < in.size() / sz; ++i) {
        ref_convert(ts, in.data() + i * sz, td, out.data() + i * dz);
    }
    return out;
}

size_t dup_wsize(nabla_tensor * node, int n) {
    return nabla_cpu_dup_work_size(node, n) + 64 * (size_t) n;
}

struct pair_case {
    nabla_type s, d;
};

std::vector<pair_case> all_pairs() {
    const nabla_type plain[] = {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_F8_E4M3};
    std::vector<pair_case> out;
    for (nabla_type s : plain) {
        for (nabla_type d : plain) {
            const bool refused = (s == NABLA_TYPE_I32 && d != NABLA_TYPE_F32 && d != NABLA_TYPE_I32) ||
                                 (s == NABLA_TYPE_F8_E4M3 && d == NABLA_TYPE_I32);
            if (!refused) {
                out.push_back({s, d});
            }
        }
    }
    for (nabla_type s : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        out.push_back({s, NABLA_TYPE_Q8_0});
        out.push_back({s, NABLA_TYPE_Q4_K});
    }
    out.push_back({NABLA_TYPE_Q4_0, NABLA_TYPE_F32});
    out.push_back({NABLA_TYPE_Q6_K, NABLA_TYPE_F32});
    out.push_back({NABLA_TYPE_Q4_0, NABLA_TYPE_Q4_0});
    return out;
}

bool is_block(nabla_type t) {
    return nabla_blck_size(t) > 1;
}

// Pairs converted through the node type's from-float row converter: packed rows, contiguous node.
bool from_float_pair(const pair_case & pc) {
    return pc.s != pc.d && (is_block(pc.d) || (pc.d == NABLA_TYPE_I32 && (pc.s == NABLA_TYPE_F16 || pc.s == NABLA_TYPE_BF16)));
}

void fill_source(nabla_tensor * t, uint64_t seed) {
    if (t->type == NABLA_TYPE_I32) {
        fill_random(t, seed, -1000.0f, 1000.0f);
    } else {
        fill_random(t, seed, -300.0f, 300.0f);
    }
}

TEST(CpuOpsCopy, EveryPairFromPermutedSourceIntoAnotherShape) {
    for (const pair_case & pc : all_pairs()) {
        SCOPED_TRACE(std::string(nabla_type_name(pc.s)) + "->" + nabla_type_name(pc.d));
        op_ctx oc(1 << 20);
        // the from-float path reads packed source rows
        const bool blocks = is_block(pc.s) || is_block(pc.d) || from_float_pair(pc);
        nabla_tensor * src;
        nabla_tensor * dst;
        if (blocks) {
            // rows must stay whole blocks: padded source rows, contiguous node of another shape
            src = oc.padded(pc.s, {256, 3, 2, 1}, is_block(pc.s) ? 256 : 5);
            dst = oc.tensor(pc.d, {is_block(pc.d) ? 512 : 768, is_block(pc.d) ? 3 : 2, 1, 1});
        } else {
            nabla_tensor * base = oc.tensor(pc.s, {6, 5, 4, 3});
            src = nabla_permute(oc.ctx(), base, 2, 0, 3, 1);   // non-contiguous element order
            dst = oc.tensor(pc.d, {15, 24});
        }
        fill_source(src, 1);
        oc.node(dst, NABLA_OP_CPY, {src, dst});
        const std::vector<uint8_t> want = copy_reference(src, dst);
        expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_cpy, dst, n, dup_wsize(dst, n)); });
        EXPECT_EQ(read_bytes(dst), want);
    }
}

TEST(CpuOpsCopy, EveryPairIntoStridedViewKeepsGaps) {
    for (const pair_case & pc : all_pairs()) {
        if (from_float_pair(pc)) {
            continue;   // needs a contiguous node
        }
        SCOPED_TRACE(std::string(nabla_type_name(pc.s)) + "->" + nabla_type_name(pc.d));
        const int64_t ne0 = is_block(pc.s) ? 256 : 7;
        // dequantized blocks land on packed node rows: no spread variant for block sources
        for (int variant = 0; variant < (is_block(pc.s) && pc.s != pc.d ? 1 : 2); ++variant) {
            op_ctx oc(1 << 20);
            nabla_tensor * src = oc.padded(pc.s, {ne0, 4, 3, 1}, is_block(pc.s) ? 256 : 2);
            fill_source(src, 7 + variant);
            nabla_tensor * dst;
            const size_t dz = nabla_type_size(pc.d);
            if (variant == 0 || is_block(pc.d)) {
                // same shape, padded rows (row-by-row path)
                dst = oc.padded(pc.d, {ne0, 4, 3, 1}, is_block(pc.d) ? 256 : 3);
            } else {
                // another shape with spread elements (element walk)
                dst = oc.view(pc.d, {ne0 * 2, 3, 2, 1}, {2 * dz, 2 * dz * (size_t) ne0 * 2 + 8 * dz, 0, 0});
                dst->nb[2] = dst->nb[1] * 3 + 4 * dz;
                dst->nb[3] = dst->nb[2] * 2;
                // the view's base must reach the last element
                nabla_tensor * fresh = oc.view(pc.d, {ne0 * 2, 3, 2, 1}, {dst->nb[0], dst->nb[1], dst->nb[2], dst->nb[3]});
                dst = fresh;
            }
            oc.node(dst, NABLA_OP_CPY, {src, dst});
            const std::vector<uint8_t> want = copy_reference(src, dst);
            expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_cpy, dst, n, dup_wsize(dst, n)); });
            EXPECT_EQ(read_bytes(dst), want);
            EXPECT_TRUE(gaps_untouched(dst));
        }
    }
}

// Transposed matrices into packed nodes: 4-byte types go by tiles, whose edges fall inside rows
// and columns of every size here; a 2-byte type and a batched transpose take the element walk.
TEST(CpuOpsCopy, TransposedMatricesEqualTheElementOrder) {
    struct transpose_case {
        const char * what;
        nabla_type type;
        int64_t rows, cols, batch;
    };
    const transpose_case cases[] = {
        {"f32 square tiles", NABLA_TYPE_F32, 64, 96, 1}, {"f32 ragged edges", NABLA_TYPE_F32, 37, 70, 1},
        {"f32 one row", NABLA_TYPE_F32, 1, 45, 1},       {"f32 one column", NABLA_TYPE_F32, 45, 1, 1},
        {"i32 ragged edges", NABLA_TYPE_I32, 33, 65, 1}, {"f16 element walk", NABLA_TYPE_F16, 37, 70, 1},
        {"f32 batched", NABLA_TYPE_F32, 9, 11, 3},
    };
    for (const transpose_case & c : cases) {
        SCOPED_TRACE(c.what);
        op_ctx oc(1 << 20);
        nabla_tensor * base = oc.tensor(c.type, {c.rows, c.cols, c.batch, 1});
        nabla_tensor * src = nabla_transpose(oc.ctx(), base);   // (cols, rows): columns contiguous
        nabla_tensor * dst = oc.tensor(c.type, {c.cols, c.rows, c.batch, 1});
        fill_source(base, 7);
        oc.node(dst, NABLA_OP_CPY, {src, dst});
        // element (i, j) of the transpose is element (j, i) of the base
        const std::vector<uint8_t> in = read_bytes(base);
        const size_t ts = nabla_type_size(c.type);
        std::vector<uint8_t> want(in.size());
        for (int64_t b = 0; b < c.batch; ++b) {
            for (int64_t j = 0; j < c.rows; ++j) {
                for (int64_t i = 0; i < c.cols; ++i) {
                    memcpy(want.data() + ((b * c.rows + j) * c.cols + i) * ts,
                           in.data() + ((b * c.cols + i) * c.rows + j) * ts, ts);
                }
            }
        }
        expect_thread_invariant(oc, [&](int n) { run_direct(nabla_compute_forward_cpy, dst, n, dup_wsize(dst, n)); });
        EXPECT_EQ(read_bytes(dst), want);
    }
}

// Through the planner and the thread team: DUP, CONT and CPY nodes, including the from-float
// path of f16 and bf16 into i32 whose source rows are longer than the node's rows.
TEST(CpuOpsCopy, GraphPlanReservesTheFromFloatScratch) {
    struct graph_case {
        const char * what;
        nabla_type s, d;
        std::vector<int64_t> src_ne, dst_ne;
    };
    const graph_case cases[] = {
        {"f16 -> i32, long source rows", NABLA_TYPE_F16, NABLA_TYPE_I32, {96, 4}, {16, 24}},
        {"bf16 -> i32", NABLA_TYPE_BF16, NABLA_TYPE_I32, {40, 6}, {40, 6}},
        {"f16 -> q8_0, long source rows", NABLA_TYPE_F16, NABLA_TYPE_Q8_0, {128, 2}, {32, 8}},
        {"bf16 -> q4_0", NABLA_TYPE_BF16, NABLA_TYPE_Q4_0, {64, 3}, {64, 3}},
        {"f32 -> q8_0", NABLA_TYPE_F32, NABLA_TYPE_Q8_0, {64, 5}, {64, 5}},
        {"f32 -> f16", NABLA_TYPE_F32, NABLA_TYPE_F16, {33, 7}, {33, 7}},
    };
    for (const graph_case & gc : cases) {
        SCOPED_TRACE(gc.what);
        op_ctx oc(1 << 20);
        nabla_tensor * src = oc.tensor(gc.s, gc.src_ne);
        fill_source(src, 3);
        nabla_tensor * dst = oc.tensor(gc.d, gc.dst_ne);
        oc.node(dst, NABLA_OP_CPY, {src, dst});
        const std::vector<uint8_t> want = copy_reference(src, dst);
        bool planned = true;
        for (int n : {1, 3, 16}) {
            const size_t need = nabla_cpu_dup_work_size(dst, n);
            if (need > 0 && plan_work_size(dst, n) < need + 64 * (size_t) n) {
                ADD_FAILURE() << "the graph plan reserves " << plan_work_size(dst, n) << " bytes on " << n
                              << " threads, the copy needs " << need + 64 * (size_t) n;
                planned = false;
            }
        }
        if (!planned) {
            continue;   // running it would stop the program at the work-size check
        }
        expect_thread_invariant(oc, [&](int n) { run_graph(dst, n); });
        EXPECT_EQ(read_bytes(dst), want);
    }
    // DUP and CONT of a permuted view
    op_ctx oc(1 << 20);
    nabla_tensor * base = oc.tensor(NABLA_TYPE_F16, {5, 4, 3});
    fill_source(base, 9);
    nabla_tensor * cont = nabla_cont(oc.ctx(), nabla_permute(oc.ctx(), base, 1, 2, 0, 3));
    nabla_tensor * dup  = nabla_dup(oc.ctx(), base);
    const std::vector<uint8_t> want_cont = copy_reference(cont->src[0], cont);
    run_graph(cont, 3);
    run_graph(dup, 16);
    EXPECT_EQ(read_bytes(cont), want_cont);
    EXPECT_EQ(read_bytes(dup), read_bytes(base));
}

TEST(CpuOpsCopy, Refusals) {
    struct refusal {
        nabla_type s, d;
        const char * message;
    };
    const refusal cases[] = {
        {NABLA_TYPE_I32, NABLA_TYPE_F16, "not implemented"},
        {NABLA_TYPE_F8_E4M3, NABLA_TYPE_I32, "not implemented"},
        {NABLA_TYPE_F8_E4M3, NABLA_TYPE_Q8_0, "not implemented"},
        {NABLA_TYPE_Q4_0, NABLA_TYPE_F16, "fatal error"},
        {NABLA_TYPE_F32, NABLA_TYPE_IQ2_XXS, "not implemented"},
        {NABLA_TYPE_Q8_K, NABLA_TYPE_F32, "fatal error"},
        {NABLA_TYPE_I64, NABLA_TYPE_F32, "fatal error"},
    };
    for (const refusal & r : cases) {
        EXPECT_TRUE(aborts_with(
            [&] {
                op_ctx oc(1 << 20);
                nabla_tensor * s = oc.tensor(r.s, {256});
                nabla_tensor * d = oc.tensor(r.d, {256});
                oc.node(d, NABLA_OP_CPY, {s, d});
                run_direct(nabla_compute_forward_cpy, d, 1, 4096);
            },
            r.message))
            << nabla_type_name(r.s) << " -> " << nabla_type_name(r.d);
    }
    // from f32 into q8_0: a non-contiguous node, and a source with spread elements
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * s = oc.tensor(NABLA_TYPE_F32, {32, 2});
        nabla_tensor * d = oc.padded(NABLA_TYPE_Q8_0, {32, 2}, 32);
        oc.node(d, NABLA_OP_CPY, {s, d});
        run_direct(nabla_compute_forward_cpy, d, 1, 0);
    }, "not implemented"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * s = oc.view(NABLA_TYPE_F32, {32, 2}, {8, 256, 512, 512});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_Q8_0, {32, 2});
        oc.node(d, NABLA_OP_CPY, {s, d});
        run_direct(nabla_compute_forward_cpy, d, 1, 0);
    }, "not implemented"));
    // a from-float copy whose work buffer is too small stops instead of writing past it
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * s = oc.tensor(NABLA_TYPE_F16, {64, 2});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_Q8_0, {64, 2});
        oc.node(d, NABLA_OP_CPY, {s, d});
        run_direct(nabla_compute_forward_cpy, d, 2, 64 * 4);
    }, "NABLA_ASSERT(params->wdata != nullptr && params->wsize >= need) failed"));
    EXPECT_TRUE(aborts_with([] {
        op_ctx oc(1 << 20);
        nabla_tensor * s = oc.tensor(NABLA_TYPE_F32, {8});
        nabla_tensor * d = oc.tensor(NABLA_TYPE_F32, {9});
        oc.node(d, NABLA_OP_CPY, {s, d});
        run_direct(nabla_compute_forward_cpy, d, 1, 0);
    }, "NABLA_ASSERT(nabla_nelements(dst) == nabla_nelements(src0)) failed"));
}

// ---------------------------------------------------------------------------------------------
// element counts beyond 32 bits, on sparse memory: only the last thread's share is touched
// ---------------------------------------------------------------------------------------------

struct sparse_map {
    void * p = nullptr;
    size_t n = 0;
    explicit sparse_map(size_t bytes) : n(bytes) {
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            p = nullptr;
        }
    }
    ~sparse_map() {
        if (p) {
            munmap(p, n);
        }
    }
};

// Runs only thread ith of nth.
void run_one_thread(forward_fn fn, nabla_tensor * node, int ith, int nth) {
    nabla_compute_params p = {ith, nth, 0, nullptr, nullptr, false};
    fn(&p, node);
}

TEST(CpuOpsCopy, CountsBeyond32Bits) {
    nabla_init_params ip = {16 * nabla_tensor_overhead(), nullptr, true};
    nabla_context * ctx = nabla_init(ip);
    const int64_t n = (int64_t(1) << 32) + 96;

    {   // same-type contiguous copy: the block count must not wrap
        sparse_map ms((size_t) n), md((size_t) n);
        ASSERT_TRUE(ms.p && md.p);
        nabla_tensor * s = nabla_new_tensor_1d(ctx, NABLA_TYPE_I8, n);
        nabla_tensor * d = nabla_new_tensor_1d(ctx, NABLA_TYPE_I8, n);
        s->data = ms.p;
        d->data = md.p;
        memset((char *) ms.p + n - 100, 0x5A, 100);
        d->op = NABLA_OP_CPY;
        d->src[0] = s;
        d->src[1] = d;
        run_one_thread(nabla_compute_forward_cpy, d, 1023, 1024);
        EXPECT_EQ(((const uint8_t *) md.p)[n - 1], 0x5A);
        EXPECT_EQ(((const uint8_t *) md.p)[n - 100], 0x5A);
    }
    {   // dequantizing copy: the element position of a block must not wrap
        const int64_t nq = (int64_t(1) << 32) + 64;
        sparse_map ms((size_t) (nq / 32) * sizeof(block_q8_0)), md((size_t) nq * 4);
        ASSERT_TRUE(ms.p && md.p);
        nabla_tensor * s = nabla_new_tensor_1d(ctx, NABLA_TYPE_Q8_0, nq);
        nabla_tensor * d = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, nq);
        s->data = ms.p;
        d->data = md.p;
        block_q8_0 * last = (block_q8_0 *) ms.p + (nq / 32 - 1);
        last->d = nabla_fp32_to_fp16(0.5f);
        for (int i = 0; i < 32; ++i) {
            last->qs[i] = (int8_t) (i - 16);
        }
        d->op = NABLA_OP_CPY;
        d->src[0] = s;
        d->src[1] = d;
        run_one_thread(nabla_compute_forward_cpy, d, 4095, 4096);
        EXPECT_EQ(((const float *) md.p)[nq - 1], 7.5f);
        EXPECT_EQ(((const float *) md.p)[nq - 32], -8.0f);
    }
    {   // conversion copy into a node of another shape: the running destination index must not wrap
        const int64_t ne00 = int64_t(1) << 20, ne01 = 4097;
        sparse_map ms((size_t) (ne00 * ne01) * 4), md((size_t) (ne00 * ne01) * 2);
        ASSERT_TRUE(ms.p && md.p);
        nabla_tensor * s = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, ne00, ne01);
        nabla_tensor * d = nabla_new_tensor_1d(ctx, NABLA_TYPE_F16, ne00 * ne01);
        s->data = ms.p;
        d->data = md.p;
        float * last_row = (float *) ms.p + (ne01 - 1) * ne00;
        last_row[0] = 1.5f;
        last_row[ne00 - 1] = -2.0f;
        d->op = NABLA_OP_CPY;
        d->src[0] = s;
        d->src[1] = d;
        run_one_thread(nabla_compute_forward_cpy, d, 4096, 4097);
        const uint16_t * out = (const uint16_t *) md.p;
        EXPECT_EQ(out[(ne01 - 1) * ne00], 0x3E00);
        EXPECT_EQ(out[ne01 * ne00 - 1], 0xC000);
    }
    nabla_free(ctx);
}

} // namespace
