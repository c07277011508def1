// The CUDA row gather and scatter without a GPU: the planners' kernel choices and launch shapes,
// their fatal checks in order, the launcher tables (every pair a planner can name links), and the
// planned kernels' threads run on host memory against the CPU backend's GET_ROWS and SET_ROWS.
#include "cuda-test-support.h"
#include "ops/rows/cuda-getrows-kernels.h"
#include "ops/rows/cuda-getrows-plan.h"
#include "ops/rows/cuda-setrows-plan.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::ctx_ptr;
using tarn_test::expect_fatal;
using tarn_test::make_ctx;

using kernel = nabla_cuda_get_rows_kernel;

// A gather of packed rows and a packed destination at 16-byte aligned addresses (never touched).
nabla_cuda_get_rows_call gather(nabla_type src, nabla_type dst, int64_t ne00, int64_t ne10, int64_t ne11 = 1,
                                int64_t ne12 = 1) {
    // The strides describe a packed table of four rows per matrix, with as many matrices per batch
    // as the index has columns (ne11). For f32 with ne00 260 a row is 1040 bytes, so nb02 is 4160.
    // drow multiplies by the element size and so holds only for destination types that are not
    // block-quantized.
    const size_t row = nabla_row_size(src, ne00), drow = (size_t) ne00 * nabla_type_size(dst);
    // The initializer is positional and has to follow the field order of nabla_cuda_get_rows_call.
    // The three pointers are distinct multiples of 16, so in these tests the strides alone decide
    // whether a 16-byte kernel fits.
    return {(const void *) 0x100000,
            src,
            (const void *) 0x200000,
            (void *) 0x300000,
            dst,
            ne00,
            row,
            row * 4,
            row * 4 * (size_t) ne11,
            ne10,
            ne11,
            ne12,
            4,
            4 * (size_t) ne10,
            4 * (size_t) (ne10 * ne11),
            drow,
            drow * (size_t) ne10,
            drow * (size_t) (ne10 * ne11)};
}

// ---------------------------------------------------------------------------------------------
// gather planner
// ---------------------------------------------------------------------------------------------

TEST(CudaGetRowsPlan, KernelAndLaunchShape) {
    // 260 f32 columns take 1040 bytes, a multiple of 16, and 200 indices exceed the 128 at which a
    // packed destination gets vector rows. Adding 4 bytes of padding makes nb1 1044, and 1044 % 16
    // = 4, so the stride is the one reason left for the element kernel.
    nabla_cuda_get_rows_call unaligned_dst = gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 260, 200);
    unaligned_dst.nb1 = 260 * 4 + 4;
    unaligned_dst.nb2 = unaligned_dst.nb1 * 200;
    unaligned_dst.nb3 = unaligned_dst.nb2;
    // Same padding on rows of 256 columns: the stride becomes 1028 bytes, which rules out the flat
    // 16-byte copy that the first table entry gets for the same shape.
    nabla_cuda_get_rows_call short_unaligned = gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 256, 3);
    short_unaligned.nb1 = 256 * 4 + 4;
    struct row {
        const char * name;
        nabla_cuda_get_rows_call call;
        kernel k;
        nabla_cuda_grid grid;
        uint32_t block;
        // The unit is whatever one thread handles as a column: 260 f32 are 65 vectors of 16 bytes
        // for the vec kernel but 260 for the element kernel, and 4096 columns converted four at a
        // time are 1024.
        int64_t units;   // row length in the kernel's units
    };
    // Flat kernels spread all elements over blocks of 256 threads: 64 x 5 = 320 elements need 2
    // blocks. Row kernels put the index in x, the row split in y and ne11 x ne12 in z: 260
    // elements need y = 2, 4096 quantized columns are 2048 pairs and y = 8, and super-blocks of
    // 256 give y = 16. The neighbouring 127 and 128 index entries, and 31 and 32, pin both sides
    // of a threshold of 128 blocks for the vector kernels.
    const row rows[] = {
        {"f32 256 aligned: flat 16-byte",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 256, 3),
         kernel::flat_vec,
         {1, 1, 1},
         256,
         64},
        {"f32 260, 128 indices: vector rows",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 260, 128),
         kernel::vec,
         {128, 1, 1},
         256,
         65},
        {"f32 260, 127 indices: element rows",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 260, 127),
         kernel::element,
         {127, 2, 1},
         256,
         260},
        {"f32 260, 64 x 2 indices: vector rows",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 260, 64, 2),
         kernel::vec,
         {64, 1, 2},
         256,
         65},
        {"f32 260, destination nb1 % 16 = 4: element rows", unaligned_dst, kernel::element, {200, 2, 1}, 256, 260},
        {"f32 256, destination nb1 % 16 = 4: flat elements", short_unaligned, kernel::element, {3, 1, 1}, 256, 256},
        {"f32 to f16, 64 columns: flat",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F16, 64, 5),
         kernel::flat,
         {2, 1, 1},
         256,
         64},
        {"f32 to f16, 4096 columns, 32 indices: N 4",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F16, 4096, 32),
         kernel::convert_vec,
         {32, 4, 1},
         256,
         1024},
        {"f32 to f16, 4096 columns, 31 indices: element",
         gather(NABLA_TYPE_F32, NABLA_TYPE_F16, 4096, 31),
         kernel::element,
         {31, 16, 1},
         256,
         4096},
        {"f16 to bf16, 4096 columns, 64 indices: N 8",
         gather(NABLA_TYPE_F16, NABLA_TYPE_BF16, 4096, 64),
         kernel::convert_vec,
         {64, 2, 1},
         256,
         512},
        {"f16 4096 aligned: vector rows of 8",
         gather(NABLA_TYPE_F16, NABLA_TYPE_F16, 4096, 64),
         kernel::vec,
         {64, 2, 1},
         256,
         512},
        {"q8_0 4096: pairs", gather(NABLA_TYPE_Q8_0, NABLA_TYPE_F32, 4096, 7), kernel::quant, {7, 8, 1}, 256, 4096},
        {"q4_K 4096: 16 super-blocks, 32 threads",
         gather(NABLA_TYPE_Q4_K, NABLA_TYPE_F32, 4096, 7),
         kernel::kq,
         {7, 16, 1},
         32,
         4096},
        {"q6_K: 64 threads", gather(NABLA_TYPE_Q6_K, NABLA_TYPE_F16, 512, 2), kernel::kq, {2, 2, 1}, 64, 512},
        {"iq4_nl 512: eight blocks per super-block",
         gather(NABLA_TYPE_IQ4_NL, NABLA_TYPE_F32, 512, 2),
         kernel::kq,
         {2, 2, 1},
         32,
         512},
        {"70000 batches: grid z clamped",
         gather(NABLA_TYPE_Q8_0, NABLA_TYPE_F32, 64, 1, 7, 10000),
         kernel::quant,
         {1, 1, 65535},
         256,
         64},
    };
    // Adding an entry means working out its grid by hand from the kernel it should get, since
    // nothing here derives one from the other. The trace names the failing entry, and the EXPECT
    // checks let the remaining entries still run.
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        const nabla_cuda_get_rows_plan p = nabla_cuda_plan_get_rows(r.call);
        EXPECT_TRUE(p.launch);
        EXPECT_EQ(p.kernel, r.k);
        EXPECT_EQ(p.grid.x, r.grid.x);
        EXPECT_EQ(p.grid.y, r.grid.y);
        EXPECT_EQ(p.grid.z, r.grid.z);
        EXPECT_EQ(p.block, r.block);
        EXPECT_EQ(p.args.row, r.units);
        // Both convert_vec entries sit exactly on the threshold, 32 x 4 x 1 and 64 x 2 x 1 blocks,
        // so that a shifted limit changes their kernel. A new convert_vec entry of another size
        // would fail here.
        if (r.k == kernel::convert_vec) {
            EXPECT_EQ((int64_t) p.grid.x * p.grid.y * p.grid.z, 128);
        }
    }
    // the 16-byte flat kernel counts destination strides in vectors
    const nabla_cuda_get_rows_plan v = nabla_cuda_plan_get_rows(gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 256, 3));
    // A row of 256 f32 is 1024 bytes, thus 64 vectors, and three such rows give 192 work items.
    // Strides left in bytes or elements would show up as 1024 or 256.
    EXPECT_EQ(v.args.s1, 64);
    EXPECT_EQ(v.args.n, 192u);
    // an empty scalar gather launches nothing
    EXPECT_FALSE(nabla_cuda_plan_get_rows(gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 256, 0)).launch);
}

// Where a call breaks two rules at once, the expected text shows which check fires first; the
// other calls break one rule, so their text proves that the check exists. Reordering checks in the
// planner can therefore fail this test even if all of them remain.
TEST(CudaGetRowsPlan, FatalChecksInOrder) {
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_Q4_K, NABLA_TYPE_F32, 4000, 2)); },
                 assert_text("ne00 % QK_K == 0"));
    // 96 columns are three whole blocks of 32 for iq4_nl, yet not a whole super-block of 256. The
    // kernel decodes by super-block, so whole small blocks are not enough.
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_IQ4_NL, NABLA_TYPE_F32, 96, 2)); },
                 assert_text("ne00 % QK_K == 0"));
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_MXFP4, NABLA_TYPE_F32, 96, 2)); },
                 assert_text("ne00 % QK_K == 0"));
    // The call is built with a legal width and then narrowed to 63, so the strides stay consistent
    // with 64 columns. An odd width matters because one thread of the pair kernel produces two
    // values.
    nabla_cuda_get_rows_call odd = gather(NABLA_TYPE_Q8_0, NABLA_TYPE_F32, 64, 2);
    odd.ne00 = 63;
    expect_fatal([&] { (void) nabla_cuda_plan_get_rows(odd); }, assert_text("ne00 % 2 == 0"));
    nabla_cuda_get_rows_call no_batch = gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 2);
    // A zero batch count has to be caught before the overflow check, which divides by ne12.
    no_batch.ne12 = 0;
    expect_fatal([&] { (void) nabla_cuda_plan_get_rows(no_batch); }, assert_text("ne12 > 0"));
    // 65537 x 65537 is 4295098369, just above 2^32, and would wrap to 131073 in 32 bits. The check
    // divides instead of multiplying: 4294967295 / 65537 = 65535, which is less than 65537, so it
    // fails without overflowing itself.
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 1, 65537, 65537)); },
                 assert_text("ne11 <= std::numeric_limits<uint32_t>::max() / ne12"));
    // the destination type is checked before the table type
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_Q8_1, NABLA_TYPE_F8_E4M3, 64, 2)); },
                 "get_rows_cuda: unsupported dst type: f8_e4m3\n");
    expect_fatal([] { (void) nabla_cuda_plan_get_rows(gather(NABLA_TYPE_Q8_1, NABLA_TYPE_F32, 64, 2)); },
                 "nabla_cuda_get_rows_switch_src0_type: unsupported src0 type: q8_1\n");

    // the node's checks come first, in their order
    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * table = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 4);
    nabla_tensor * idx = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 3);
    nabla_tensor * node = nabla_get_rows(c, table, idx);
    // The tensors below are struct copies, each changed in a field or two, so that one broken case
    // does not leak into the next. They share the data and sources of the originals and must stay
    // in scope while the node pointing at them is checked.
    nabla_tensor idx64 = *idx;
    idx64.type = NABLA_TYPE_I64;
    // This index has both a wrong type and a fourth dimension of 2. Seeing the type message proves
    // that the type is checked before ne13; the next case breaks ne13 alone.
    idx64.ne[3] = 2;
    nabla_tensor node_i64 = *node;
    node_i64.src[1] = &idx64;
    expect_fatal([&] { (void) nabla_cuda_get_rows_node_call(&node_i64); }, assert_text("src1->type == NABLA_TYPE_I32"));
    nabla_tensor idx_4d = *idx;
    idx_4d.ne[3] = 2;
    nabla_tensor node_4d = *node;
    node_4d.src[1] = &idx_4d;
    expect_fatal([&] { (void) nabla_cuda_get_rows_node_call(&node_4d); }, assert_text("ne13 == 1"));
    nabla_tensor table_strided = *table;
    // An f32 element is 4 bytes, so a first stride of 8 describes a table with gaps between
    // columns. The kernels address columns as contiguous, hence the check.
    table_strided.nb[0] = 8;
    nabla_tensor node_s0 = *node;
    node_s0.src[0] = &table_strided;
    expect_fatal([&] { (void) nabla_cuda_get_rows_node_call(&node_s0); },
                 assert_text("src0->nb[0] == nabla_type_size(src0->type)"));
    nabla_tensor node_d0 = *node;
    // The source is left contiguous here, which lets the node get past the src0 check and reach
    // the one for the destination.
    node_d0.nb[0] = 8;
    expect_fatal([&] { (void) nabla_cuda_get_rows_node_call(&node_d0); },
                 assert_text("dst->nb[0] == nabla_type_size(dst->type)"));
}

// Walks all type numbers against the four destination types and requires a launcher exactly when
// the source is reported as supported. The support predicate and the launcher table are thus held
// together: extending one without the other fails here.
TEST(CudaGetRowsPlan, EveryPairHasItsLauncher) {
    std::set<nabla_cuda_get_rows_launch_fn> launchers;
    int tables = 0;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        const nabla_type type = (nabla_type) t;
        const bool supported = nabla_cuda_get_rows_src_supported(type);
        tables += supported;
        for (nabla_type d : {NABLA_TYPE_I32, NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            nabla_cuda_get_rows_launch_fn fn = nabla_cuda_get_rows_launcher(type, d);
            EXPECT_EQ(fn != nullptr, supported) << t;
            if (fn != nullptr) {
                launchers.insert(fn);
            }
        }
        // f8_e4m3 can be a source but not a destination of a gather, so the lookup must return
        // null for it whatever the source type is.
        EXPECT_EQ(nabla_cuda_get_rows_launcher(type, NABLA_TYPE_F8_E4M3), nullptr);
    }
    EXPECT_EQ(tables, 28);
    // 28 source types times 4 destination types make 112. Collecting the pointers in a set also
    // catches an entry pasted under two pairs, since the set would then hold fewer than 112.
    EXPECT_EQ(launchers.size(), 112u);
}

// ---------------------------------------------------------------------------------------------
// gather threads on the host against the CPU
// ---------------------------------------------------------------------------------------------

template <typename Thread> void run_grid(const nabla_cuda_get_rows_plan & p, Thread && thread) {
    // Blocks and threads run one after another, each to its end, so this suits only kernels whose
    // threads do not wait for one another. Threads beyond the row are called too: 260 columns in
    // blocks of 256 give y = 2 and 512 calls per row, and the thread function itself has to skip
    // the surplus 252.
    const uint3 grid = {p.grid.x, p.grid.y, p.grid.z}, dim = {p.block, 1, 1};
    for (uint32_t bz = 0; bz < grid.z; ++bz)
        for (uint32_t by = 0; by < grid.y; ++by)
            for (uint32_t bx = 0; bx < grid.x; ++bx)
                for (uint32_t tx = 0; tx < dim.x; ++tx)
                    thread(nabla_cuda_pos{{bx, by, bz}, {tx, 0, 0}, grid, dim});
}

// Runs the thread function that belongs to the planned kernel for one pair of scalar types. S and
// D must agree with the types the plan was made from, because the plan's pointers are untyped and
// a mismatch would go unnoticed until the results differ.
template <int S, int D> void host_scalar(const nabla_cuda_get_rows_plan & p) {
    using src_t = typename nabla_cuda_elem<S>::storage;
    using dst_t = typename nabla_cuda_elem<D>::storage;
    // N is how many elements of the wider type fit in 16 bytes: 16 / 4 = 4 for f32 to bf16, and 16
    // / 2 = 8 for f16 to bf16. It has to be a compile-time constant because it is a template
    // argument of the thread function.
    constexpr int N = 16 / (sizeof(src_t) > sizeof(dst_t) ? sizeof(src_t) : sizeof(dst_t));
    run_grid(p, [&](const nabla_cuda_pos & pos) {
        switch (p.kernel) {
            case kernel::flat:
                nabla_cuda_get_rows_flat_thread<src_t, dst_t>(pos, p.args,
                                                              [](src_t v) { return nabla_cuda_cpy_convert<S, D>(v); });
                break;
            case kernel::flat_vec:
                // With equal types a row is moved as opaque 16-byte vectors, so the conversion
                // passes the value through and the element types S and D play no part.
                nabla_cuda_get_rows_flat_thread<nabla_cuda_vec16, nabla_cuda_vec16>(
                    pos, p.args, [](nabla_cuda_vec16 v) { return v; });
                break;
            case kernel::vec: nabla_cuda_get_rows_vec_thread(pos, p.args, (int) sizeof(dst_t)); break;
            case kernel::convert_vec:
                // Groups are only meaningful when a conversion takes place, so for S equal to D
                // the thread is not instantiated at all.
                if constexpr (S != D) {
                    // The planner's group size is compared with the compiled one, since p.args
                    // counts in groups of p.N. A failed ASSERT returns from this lambda only, so
                    // the other threads still run and may repeat the failure.
                    ASSERT_EQ(p.N, N);
                    nabla_cuda_get_rows_convert_vec_thread<S, D, N>(pos, p.args);
                }
                break;
            default: nabla_cuda_get_rows_element_thread<S, D>(pos, p.args); break;
        }
    });
}

// The quantized runners do not look at p.kernel; the caller has to assert it first. A pair plan
// passed to the super-block thread, or the reverse, would have its row and grid read in the wrong
// units.
template <int T, int D> void host_quant(const nabla_cuda_get_rows_plan & p) {
    run_grid(p, [&](const nabla_cuda_pos & pos) { nabla_cuda_get_rows_quant_thread<T, D>(pos, p.args); });
}

template <int T, int D> void host_kq(const nabla_cuda_get_rows_plan & p) {
    run_grid(p, [&](const nabla_cuda_pos & pos) { nabla_cuda_get_rows_kq_thread<T, D>(pos, p.args); });
}

using host_gather = void (*)(const nabla_cuda_get_rows_plan &);

// Fills the tensor's bytes according to its type, treating the data as contiguous. Values go in by
// memcpy, which avoids writing through a pointer of another type than the buffer's.
void fill_random(nabla_tensor * t, std::mt19937 & rng) {
    // The narrow range keeps floats finite in f16 and bf16 and well inside i32, so the truncating
    // conversion stays defined.
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    uint8_t * p = (uint8_t *) t->data;
    const size_t n = nabla_nbytes(t);
    if (t->type == NABLA_TYPE_F32) {
        for (size_t i = 0; i + 4 <= n; i += 4) {
            const float v = u(rng);
            std::memcpy(p + i, &v, 4);
        }
    } else if (t->type == NABLA_TYPE_F16) {
        for (size_t i = 0; i + 2 <= n; i += 2) {
            const nabla_fp16_t h = nabla_fp32_to_fp16(u(rng));
            std::memcpy(p + i, &h, 2);
        }
    } else if (t->type == NABLA_TYPE_BF16) {
        for (size_t i = 0; i + 2 <= n; i += 2) {
            const nabla_bf16_t h = nabla_fp32_to_bf16(u(rng));
            std::memcpy(p + i, &h, 2);
        }
    } else if (t->type == NABLA_TYPE_I32) {
        for (size_t i = 0; i + 4 <= n; i += 4) {
            // The remainder lies in 0 to 2000000 and is cast to signed before the subtraction,
            // giving -1000000 to 1000000. Subtracting in unsigned arithmetic would wrap instead.
            // Integers of this size are also exact in f32.
            const int32_t v = (int32_t) (rng() % 2000001) - 1000000;
            std::memcpy(p + i, &v, 4);
        }
    } else {
        // any bytes: every block decoder takes them (scales may decode to NaN or infinity)
        for (size_t i = 0; i < n; ++i)
            p[i] = (uint8_t) rng();
        if (nabla_blck_size(t->type) > 1) {
            // keep f16 scales finite where a block starts with one, so most values are numbers
            const size_t bs = nabla_type_size(t->type);
            // On a little-endian host byte 1 is the high byte of a leading f16. The mask 0x3B
            // clears the sign and two exponent bits, leaving an exponent of at most 14: bytes FF
            // FF become 0x3BFF, just under 1. In a block that starts with something else this
            // merely alters one random byte.
            for (size_t b = 0; b + bs <= n; b += bs)
                p[b + 1] &= 0x3B;
        }
    }
}

// The reference value of a CPU f32 (or i32) result element in destination type D, as bits.
uint32_t expected_bits(const nabla_tensor * ref, int64_t i, nabla_type dst) {
    // The CPU gather yields i32 for an i32 table and f32 for the other tables used here, so the
    // reference is converted to the kernel's destination type afterwards. 16-bit results are
    // widened with zeros to compare with got_bits.
    if (ref->type == NABLA_TYPE_I32) {
        const int32_t v = ((const int32_t *) ref->data)[i];
        switch (dst) {
            case NABLA_TYPE_I32: return (uint32_t) v;
            case NABLA_TYPE_F32: return nabla_fp32_to_bits((float) v);
            case NABLA_TYPE_F16: return nabla_fp32_to_fp16((float) v);
            default: return nabla_fp32_to_bf16((float) v).bits;
        }
    }
    const float v = ((const float *) ref->data)[i];
    switch (dst) {
        case NABLA_TYPE_I32: return (uint32_t) (int32_t) v;   // toward zero (values are small)
        case NABLA_TYPE_F32: return nabla_fp32_to_bits(v);
        case NABLA_TYPE_F16: return nabla_fp32_to_fp16(v);
        default: return nabla_fp32_to_bf16(v).bits;
    }
}

uint32_t got_bits(const uint8_t * dst, int64_t i, nabla_type type) {
    // Starting from zero matters for 2-byte types: memcpy fills only the low half on a
    // little-endian host, and the upper half must match the zero-extended reference.
    uint32_t v = 0;
    const size_t ts = nabla_type_size(type);
    std::memcpy(&v, dst + i * ts, ts);
    return v;
}

bool is_nan_bits(uint32_t v, nabla_type type) {
    switch (type) {
        // With the sign masked off, a NaN is a pattern above infinity: 0x7F800001 counts and
        // 0x7F800000 does not. Infinities are therefore still compared bit for bit.
        case NABLA_TYPE_F32: return (v & 0x7FFFFFFFu) > 0x7F800000u;
        case NABLA_TYPE_F16: return (v & 0x7FFFu) > 0x7C00u;
        case NABLA_TYPE_BF16: return (v & 0x7FFFu) > 0x7F80u;
        default: return false;
    }
}

// For each entry, builds a random table, lets the CPU backend gather it, plans the same gather for
// CUDA, runs the planned threads on the host and compares all elements as bits. It covers the
// kernel choice and the thread arithmetic together, including batches, because the table and the
// index are both 2 x 3 matrices.
TEST(CudaGetRowsRun, PlannedThreadsGatherAsTheCpu) {
    struct row {
        const char * name;
        nabla_type src, dst;
        int64_t ne00;
        std::vector<int32_t> idx;   // ne10 x 2 x 3 indices into a table of 4 rows, 2 x 3 matrices
        kernel expect;
        host_gather run;
    };
    // Twelve indices give ne10 = 12 / 6 = 2. The six index rows differ, so a mix-up of ne11 and
    // ne12 shows in the output, and the pair 3, 3 gathers one row twice.
    const std::vector<int32_t> idx6 = {2, 0, 2, 1, 3, 3, 0, 1, 2, 3, 3, 0};   // ne10 2
    // 128 indices in each of the 6 matrices make 768 blocks, far over the 128 that the vector
    // kernels need, whereas idx6 stays at 12 for the same row length. The formula cycles through
    // 0, 3, 2, 1 and so stays within the table's four rows.
    std::vector<int32_t> idx128(128 * 6);
    for (size_t i = 0; i < idx128.size(); ++i)
        idx128[i] = (int32_t) ((i * 7) % 4);
    // The types in the template arguments have to repeat the src and dst of the same entry, since
    // the runner cannot check them. Widths for the super-block formats must be multiples of 256,
    // and the others whole blocks of their type.
    const row rows[] = {
        {"f32 256: 16-byte flat", NABLA_TYPE_F32, NABLA_TYPE_F32, 256, idx6, kernel::flat_vec,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_F32>},
        {"f32 260: element rows", NABLA_TYPE_F32, NABLA_TYPE_F32, 260, idx6, kernel::element,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_F32>},
        {"f32 260, many indices: vector rows", NABLA_TYPE_F32, NABLA_TYPE_F32, 260, idx128, kernel::vec,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_F32>},
        {"f32 to f16 64: flat", NABLA_TYPE_F32, NABLA_TYPE_F16, 64, idx6, kernel::flat,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_F16>},
        {"f32 to bf16 1024: groups of 4", NABLA_TYPE_F32, NABLA_TYPE_BF16, 1024, idx128, kernel::convert_vec,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_BF16>},
        {"f32 to i32 260: truncation", NABLA_TYPE_F32, NABLA_TYPE_I32, 260, idx6, kernel::element,
         &host_scalar<NABLA_TYPE_F32, NABLA_TYPE_I32>},
        {"f16 to f32 300", NABLA_TYPE_F16, NABLA_TYPE_F32, 300, idx6, kernel::element,
         &host_scalar<NABLA_TYPE_F16, NABLA_TYPE_F32>},
        {"bf16 to f32 48: flat", NABLA_TYPE_BF16, NABLA_TYPE_F32, 48, idx6, kernel::flat,
         &host_scalar<NABLA_TYPE_BF16, NABLA_TYPE_F32>},
        {"i32 to i32 40: 16-byte flat", NABLA_TYPE_I32, NABLA_TYPE_I32, 40, idx6, kernel::flat_vec,
         &host_scalar<NABLA_TYPE_I32, NABLA_TYPE_I32>},
        {"f8_e4m3 to f32 100", NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32, 100, idx6, kernel::element,
         &host_scalar<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>},
        {"q4_0 to f32", NABLA_TYPE_Q4_0, NABLA_TYPE_F32, 96, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q4_0, NABLA_TYPE_F32>},
        {"q4_1 to f16", NABLA_TYPE_Q4_1, NABLA_TYPE_F16, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q4_1, NABLA_TYPE_F16>},
        {"q5_0 to f32", NABLA_TYPE_Q5_0, NABLA_TYPE_F32, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q5_0, NABLA_TYPE_F32>},
        {"q5_1 to bf16", NABLA_TYPE_Q5_1, NABLA_TYPE_BF16, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q5_1, NABLA_TYPE_BF16>},
        {"q8_0 to f32", NABLA_TYPE_Q8_0, NABLA_TYPE_F32, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q8_0, NABLA_TYPE_F32>},
        {"q8_0 to i32", NABLA_TYPE_Q8_0, NABLA_TYPE_I32, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q8_0, NABLA_TYPE_I32>},
        {"mxfp8 to f32", NABLA_TYPE_MXFP8, NABLA_TYPE_F32, 64, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_MXFP8, NABLA_TYPE_F32>},
        {"q2_0 to f32", NABLA_TYPE_Q2_0, NABLA_TYPE_F32, 128, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q2_0, NABLA_TYPE_F32>},
        {"q1_0 to f32", NABLA_TYPE_Q1_0, NABLA_TYPE_F32, 256, idx6, kernel::quant,
         &host_quant<NABLA_TYPE_Q1_0, NABLA_TYPE_F32>},
        {"q2_K to f32", NABLA_TYPE_Q2_K, NABLA_TYPE_F32, 512, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_Q2_K, NABLA_TYPE_F32>},
        {"q3_K to f32", NABLA_TYPE_Q3_K, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_Q3_K, NABLA_TYPE_F32>},
        {"q4_K to f16", NABLA_TYPE_Q4_K, NABLA_TYPE_F16, 512, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_Q4_K, NABLA_TYPE_F16>},
        {"q5_K to f32", NABLA_TYPE_Q5_K, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_Q5_K, NABLA_TYPE_F32>},
        {"q6_K to f32", NABLA_TYPE_Q6_K, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_Q6_K, NABLA_TYPE_F32>},
        {"iq2_xxs to f32", NABLA_TYPE_IQ2_XXS, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ2_XXS, NABLA_TYPE_F32>},
        {"iq2_xs to f32", NABLA_TYPE_IQ2_XS, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ2_XS, NABLA_TYPE_F32>},
        {"iq2_s to f32", NABLA_TYPE_IQ2_S, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ2_S, NABLA_TYPE_F32>},
        {"iq3_xxs to f32", NABLA_TYPE_IQ3_XXS, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ3_XXS, NABLA_TYPE_F32>},
        {"iq3_s to f32", NABLA_TYPE_IQ3_S, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ3_S, NABLA_TYPE_F32>},
        {"iq1_s to f32", NABLA_TYPE_IQ1_S, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ1_S, NABLA_TYPE_F32>},
        {"iq1_m to f32", NABLA_TYPE_IQ1_M, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ1_M, NABLA_TYPE_F32>},
        {"iq4_xs to f32", NABLA_TYPE_IQ4_XS, NABLA_TYPE_F32, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ4_XS, NABLA_TYPE_F32>},
        {"iq4_nl to f32", NABLA_TYPE_IQ4_NL, NABLA_TYPE_F32, 512, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_IQ4_NL, NABLA_TYPE_F32>},
        {"mxfp4 to bf16", NABLA_TYPE_MXFP4, NABLA_TYPE_BF16, 256, idx6, kernel::kq,
         &host_kq<NABLA_TYPE_MXFP4, NABLA_TYPE_BF16>},
    };
    // The fixed seed makes runs repeatable. The generator is shared by all entries, so inserting
    // one changes the random tables of those after it.
    std::mt19937 rng(200);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        const int64_t ne10 = (int64_t) r.idx.size() / 6;
        nabla_tensor * table = nabla_new_tensor_4d(c, r.src, r.ne00, 4, 2, 3);
        nabla_tensor * idx = nabla_new_tensor_3d(c, NABLA_TYPE_I32, ne10, 2, 3);
        fill_random(table, rng);
        std::memcpy(idx->data, r.idx.data(), r.idx.size() * 4);
        nabla_tensor * ref = nabla_get_rows(c, table, idx);
        cpu_compute(c, ref);
        const int64_t n = nabla_nelements(ref);
        // The 16 spare bytes leave room for rounding the start up to a multiple of 16 on the next
        // line, which moves it by at most 15. The expected 16-byte kernels depend on that
        // alignment, and it should not hang on what the allocator returns.
        std::vector<uint8_t> out((size_t) n * nabla_type_size(r.dst) + 16);
        uint8_t * dst = (uint8_t *) (((uintptr_t) out.data() + 15) & ~(uintptr_t) 15);
        const size_t drow = (size_t) r.ne00 * nabla_type_size(r.dst);
        const nabla_cuda_get_rows_call call = {table->data,
                                               r.src,
                                               idx->data,
                                               dst,
                                               r.dst,
                                               r.ne00,
                                               table->nb[1],
                                               table->nb[2],
                                               table->nb[3],
                                               ne10,
                                               2,
                                               3,
                                               idx->nb[0],
                                               idx->nb[1],
                                               idx->nb[2],
                                               drow,
                                               drow * (size_t) ne10,
                                               drow * (size_t) ne10 * 2};
        const nabla_cuda_get_rows_plan p = nabla_cuda_plan_get_rows(call);
        // This has to stop the test, because running the entry's thread function on a plan for
        // another kernel could read or write outside the buffers.
        ASSERT_EQ(p.kernel, r.expect);
        r.run(p);
        int64_t bad = 0;
        for (int64_t i = 0; i < n; ++i) {
            const uint32_t want = expected_bits(ref, i, r.dst), got = got_bits(dst, i, r.dst);
            // NaN results match whatever their sign and payload, as random scales and f8_e4m3
            // bytes can produce them and the two conversions need not agree on the bits.
            // Everything else, signed zeros included, must be identical.
            if (want != got && !(is_nan_bits(want, r.dst) && is_nan_bits(got, r.dst))) {
                // Only the first three mismatches of an entry are printed, while bad goes on
                // counting so that the check after the loop reports the total.
                if (bad++ < 3)
                    ADD_FAILURE() << "element " << i << ": want " << std::hex << want << " got " << got;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

// Compares the pair decoder with the CPU's row decoder over a block's 32 values, for shared
// exponents at both ends of the byte and around the bias of 127. The bytes are random apart from
// the first.
TEST(CudaGetRowsElem, Mxfp8Decoder) {
    using dec = nabla_cuda_pair_decoder<NABLA_TYPE_MXFP8>;
    block_mxfp8 b;
    std::mt19937 rng(8);
    for (int e : {127, 128, 0, 1, 200, 254, 255}) {
        SCOPED_TRACE(e);
        b.e = (uint8_t) e;
        // Value 0 is fixed at 0x38, which is 1.0 in f8_e4m3, so after decoding it equals the
        // block's scale itself. The explicit checks at the end of the loop rely on this.
        for (int j = 0; j < 32; ++j)
            b.qs[j] = j == 0 ? 0x38 : (uint8_t) rng();
        float ref[32];
        nabla_dequantize_row_mxfp8(&b, ref, 32);
        for (int p = 0; p < 32; p += 2) {
            float w0, w1;
            dec::decode(&b, 0, p, w0, w1);
            // NaN compares unequal to itself, so it gets its own branch; numbers are compared as
            // bits, which also tells 0 from -0.
            for (auto [got, want] : {std::pair{w0, ref[p]}, std::pair{w1, ref[p + 1]}}) {
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(got)) << p;
                } else {
                    EXPECT_EQ(nabla_fp32_to_bits(got), nabla_fp32_to_bits(want)) << p;
                }
            }
        }
        float w0, w1;
        dec::decode(&b, 0, 0, w0, w1);
        if (e == 127) {
            EXPECT_EQ(w0, 1.0f);
        }
        if (e == 128) {
            EXPECT_EQ(w0, 2.0f);
        }
        if (e == 255) {
            EXPECT_TRUE(std::isnan(w0) && std::isnan(w1));
        }
        if (e == 0) {
            // An exponent byte of 0 means 2^-127, below the smallest normal f32 of 2^-126. The
            // decoder has to produce a subnormal here; simply placing the byte in the exponent
            // field would give zero.
            EXPECT_EQ(w0, std::ldexp(1.0f, -127));
        }
    }
}

TEST(CudaGetRowsElem, ScalarConversions) {
    // f32 into i32 truncates toward zero; i32 into f16 goes through f32
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_F32, NABLA_TYPE_I32>(-1.7f)), -1);
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_F32, NABLA_TYPE_I32>(2.9f)), 2);
    const half h = nabla_cuda_cpy_convert<NABLA_TYPE_I32, NABLA_TYPE_F16>(2049);
    EXPECT_EQ(__half2float(h), 2048.0f);   // 2049 is a tie between 2048 and 2050: to even
    // f8_e4m3 tables: 0x38 is 1, 0x01 is 2^-9, 0x7F is NaN
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(0x38)), 1.0f);
    EXPECT_EQ((nabla_cuda_cpy_convert<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(0x01)), std::ldexp(1.0f, -9));
    EXPECT_TRUE(std::isnan(nabla_cuda_cpy_convert<NABLA_TYPE_F8_E4M3, NABLA_TYPE_F32>(0x7F)));
    // the row kernels' pairs: a q4_0 pair position 0 writes columns 0 and 16
    block_q4_0 b = {};
    // A scale of 1 makes the decoded values equal to the nibbles less 8: 10 becomes 2 in column 0
    // and 9 becomes 1 in column 16.
    b.d = nabla_fp32_to_fp16(1.0f);
    b.qs[0] = 0x9A;   // low nibble 10, high nibble 9
    float row[32] = {};
    // Strides stay zero because this single thread of block 0 works on index 0 of batch 0, where
    // they would be multiplied by zero. Only the pointers, the row length and the batch split need
    // values.
    nabla_cuda_get_rows_args a = {};
    a.src0 = (const char *) &b;
    const int32_t zero = 0;
    a.src1 = &zero;
    a.dst = (char *) row;
    a.row = 32;
    a.ne11 = 1;
    a.ne12_fd = nabla_cuda_fastdiv_init(1);
    nabla_cuda_get_rows_quant_thread<NABLA_TYPE_Q4_0, NABLA_TYPE_F32>(
        nabla_cuda_pos{{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {256, 1, 1}}, a);
    EXPECT_EQ(row[0], 2.0f);
    EXPECT_EQ(row[16], 1.0f);
    // Column 1 belongs to the next thread. Its nibble is 0 and would decode to -8, so a value
    // still at 0 shows that this thread did not touch it.
    EXPECT_EQ(row[1], 0.0f);
}

// ---------------------------------------------------------------------------------------------
// scatter
// ---------------------------------------------------------------------------------------------

TEST(CudaSetRowsPlan, DispatchAndChecks) {
    // Tries all source and destination types with three index types. f32 is among them as an index
    // type that must find no launcher, and equal totals in the counter and the set mean that no
    // two combinations share one.
    int launchers = 0;
    std::set<nabla_cuda_set_rows_launch_fn> distinct;
    for (int s = 0; s < NABLA_TYPE_COUNT; ++s)
        for (nabla_type i : {NABLA_TYPE_I32, NABLA_TYPE_I64, NABLA_TYPE_F32})
            for (int d = 0; d < NABLA_TYPE_COUNT; ++d) {
                nabla_cuda_set_rows_launch_fn fn = nabla_cuda_set_rows_launcher((nabla_type) s, i, (nabla_type) d);
                if (fn != nullptr) {
                    ++launchers;
                    distinct.insert(fn);
                    EXPECT_NE(i, NABLA_TYPE_F32);
                }
            }
    EXPECT_EQ(launchers, 42);
    EXPECT_EQ(distinct.size(), 42u);
    EXPECT_NE(nabla_cuda_set_rows_launcher(NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16), nullptr);
    EXPECT_EQ(nabla_cuda_set_rows_launcher(NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F32), nullptr);
    EXPECT_NE(nabla_cuda_set_rows_launcher(NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_IQ4_NL), nullptr);

    ctx_ptr ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    auto node = [&](nabla_type dst_t, nabla_type src_t, nabla_type idx_t, int64_t ne00, int64_t rows) {
        nabla_tensor * dst = nabla_new_tensor_2d(c, dst_t, ne00, 8);
        nabla_tensor * src = nabla_new_tensor_2d(c, src_t, ne00, rows);
        nabla_tensor * idx = nabla_new_tensor_1d(c, NABLA_TYPE_I64, rows);
        nabla_tensor * n = nabla_set_rows(c, dst, src, idx);
        // The node is built with an i64 index and gets the requested type only afterwards, so an
        // unsupported one reaches the planner instead of being judged while the node is built. The
        // index strides remain those of i64, which is fine for nodes that are planned but not run.
        idx->type = idx_t;
        return n;
    };
    nabla_tensor * f16_f32 = node(NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_I64, 64, 2);
    // f16 is accepted only into an f16 destination. Changing the source type after the node exists
    // turns a legal f32 copy into the forbidden f16 to f32 pair.
    f16_f32->src[0]->type = NABLA_TYPE_F16;
    expect_fatal([&] { (void) nabla_cuda_plan_set_rows(f16_f32); },
                 assert_text("src0->type == NABLA_TYPE_F32 || src0->type == NABLA_TYPE_BF16 || (src0->type == "
                             "NABLA_TYPE_F16 && dst->type == NABLA_TYPE_F16)"));
    nabla_tensor * f32_idx = node(NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32, 64, 2);
    expect_fatal([&] { (void) nabla_cuda_plan_set_rows(f32_idx); },
                 assert_text("src1->type == NABLA_TYPE_I64 || src1->type == NABLA_TYPE_I32"));
    nabla_tensor * q4_k = node(NABLA_TYPE_Q4_K, NABLA_TYPE_F32, NABLA_TYPE_I64, 256, 2);
    expect_fatal([&] { (void) nabla_cuda_plan_set_rows(q4_k); }, "unsupported type q4_K");
    nabla_tensor * q8_48 = node(NABLA_TYPE_Q8_0, NABLA_TYPE_F32, NABLA_TYPE_I64, 64, 2);
    // 48 columns are one and a half q8_0 blocks of 32, and a thread writes a whole block. The
    // width is patched in afterwards because the tensors are created with 64.
    q8_48->src[0]->ne[0] = 48;
    expect_fatal([&] { (void) nabla_cuda_plan_set_rows(q8_48); }, assert_text("ne00 % qk == 0"));
    // positions are split in 32 bits: a source of 2^31 elements would misplace rows
    nabla_tensor * huge = node(NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_I64, 64, 2);
    // 64 x 2^25 is exactly 2^31, one more than INT32_MAX, so the test sits right on the limit.
    // Nothing of that size is allocated; only the dimension is changed.
    huge->src[0]->ne[1] = (int64_t) 1 << 25;
    expect_fatal([&] { (void) nabla_cuda_plan_set_rows(huge); }, assert_text("ne <= INT32_MAX"));

    nabla_tensor * empty = node(NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_I32, 64, 2);
    // A source without rows is a valid request with nothing to do: the planner must decline the
    // launch rather than abort.
    empty->src[0]->ne[1] = 0;
    EXPECT_FALSE(nabla_cuda_plan_set_rows(empty).launch);
    const nabla_cuda_set_rows_plan q8 =
        nabla_cuda_plan_set_rows(node(NABLA_TYPE_Q8_0, NABLA_TYPE_F32, NABLA_TYPE_I32, 64, 3));
    EXPECT_TRUE(q8.launch);
    EXPECT_TRUE(q8.quant);
    EXPECT_EQ(q8.args.n, 6);   // two blocks per row, one thread each
    EXPECT_EQ(q8.blocks, 1u);
    const nabla_cuda_set_rows_plan f =
        nabla_cuda_plan_set_rows(node(NABLA_TYPE_F16, NABLA_TYPE_F32, NABLA_TYPE_I32, 200, 3));
    EXPECT_FALSE(f.quant);
    EXPECT_EQ(f.args.n, 600);
    // 600 elements in blocks of 256 threads round up to 3 blocks, that is 768 threads of which 168
    // have no element.
    EXPECT_EQ(f.blocks, 3u);
}

template <int S, int I, int D> void host_set_rows(const nabla_cuda_set_rows_plan & p) {
    // Walks whole blocks and so passes positions at or beyond p.args.n, such as 600 to 767 in the
    // plan checked above. The thread functions have to ignore those.
    for (int64_t i = 0; i < (int64_t) p.blocks * 256; ++i) {
        // Scalar destinations take one thread per element and quantized ones take one per block,
        // so p.args.n counts different things in the two branches. A new scalar destination type
        // has to be added to this list or it would be compiled as a quantized one.
        if constexpr (D == NABLA_TYPE_F32 || D == NABLA_TYPE_F16 || D == NABLA_TYPE_BF16 || D == NABLA_TYPE_F8_E4M3)
            nabla_cuda_set_rows_thread<S, I, D>(i, p.args);
        else
            nabla_cuda_set_rows_quant_thread<S, I, D>(i, p.args);
    }
}

// Scatters the same source through the CPU backend and through the planned threads into two
// buffers that start out equal, then compares the full buffers. Rows that no index names are
// thereby checked to be left alone.
TEST(CudaSetRowsRun, PlannedThreadsScatterAsTheCpu) {
    struct row {
        const char * name;
        nabla_type src, idx, dst;
        void (*run)(const nabla_cuda_set_rows_plan &);
    };
    const row rows[] = {
        {"f32 to f32, i64", NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_F32,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_F32>},
        {"f32 to f16, i32", NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F16,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F16>},
        {"f32 to bf16, i64", NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_BF16,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_BF16>},
        {"f32 to q8_0, i64", NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_Q8_0,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_Q8_0>},
        {"f32 to q4_0, i32", NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_Q4_0,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_Q4_0>},
        {"f32 to q5_1, i64", NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_Q5_1,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I64, NABLA_TYPE_Q5_1>},
        {"f32 to f8_e4m3, i32", NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F8_E4M3,
         &host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_F8_E4M3>},
        {"bf16 to f32, i64", NABLA_TYPE_BF16, NABLA_TYPE_I64, NABLA_TYPE_F32,
         &host_set_rows<NABLA_TYPE_BF16, NABLA_TYPE_I64, NABLA_TYPE_F32>},
        {"f16 to f16, i64", NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16,
         &host_set_rows<NABLA_TYPE_F16, NABLA_TYPE_I64, NABLA_TYPE_F16>},
    };
    std::mt19937 rng(104);
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        ctx_ptr ctx = make_ctx(16);
        nabla_context * c = ctx.get();
        // ne02 4 over an index of ne11 2: slices 0 and 2 use index column 0, 1 and 3 column 1
        nabla_tensor * src = nabla_new_tensor_4d(c, r.src, 64, 3, 4, 2);
        nabla_tensor * idx = nabla_new_tensor_3d(c, r.idx, 3, 2, 1);
        nabla_tensor * dst_cpu = nabla_new_tensor_4d(c, r.dst, 64, 6, 4, 2);
        fill_random(src, rng);
        // Within a column the three target rows are distinct, so the result does not depend on the
        // order of the threads. Each column leaves three of the six rows unnamed, and together the
        // two cover all rows, so using the wrong column changes the result.
        const int64_t cols[2][3] = {{5, 0, 2}, {1, 4, 3}};
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < 3; ++j) {
                if (r.idx == NABLA_TYPE_I64)
                    ((int64_t *) idx->data)[k * 3 + j] = cols[k][j];
                else
                    ((int32_t *) idx->data)[k * 3 + j] = (int32_t) cols[k][j];
            }
        // The nonzero pattern makes an unwanted write of zeros to an unnamed row visible.
        std::memset(dst_cpu->data, 0x11, nabla_nbytes(dst_cpu));
        std::vector<uint8_t> dst_host(nabla_nbytes(dst_cpu));
        // The copy has to be taken before the CPU run, because the scatter writes into dst_cpu
        // itself.
        std::memcpy(dst_host.data(), dst_cpu->data, dst_host.size());
        nabla_tensor * node = nabla_set_rows(c, dst_cpu, src, idx);
        cpu_compute(c, node);
        // A struct copy of the node keeps its sources and shape, and only its data pointer is
        // turned to the host buffer. Planning from the original would send the threads into the
        // reference.
        nabla_tensor host_node = *node;
        host_node.data = dst_host.data();
        const nabla_cuda_set_rows_plan p = nabla_cuda_plan_set_rows(&host_node);
        ASSERT_TRUE(p.launch);
        r.run(p);
        EXPECT_EQ(std::memcmp(dst_host.data(), dst_cpu->data, dst_host.size()), 0);
    }
}

// A bf16 source quantizes as the f32 source holding its widened values (the copy's block rules).
TEST(CudaSetRowsRun, Bf16SourceQuantizesAsItsWidenedValues) {
    ctx_ptr ctx = make_ctx(4);
    nabla_context * c = ctx.get();
    std::mt19937 rng(4);
    nabla_tensor * src16 = nabla_new_tensor_2d(c, NABLA_TYPE_BF16, 64, 3);
    nabla_tensor * src32 = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 64, 3);
    fill_random(src16, rng);
    // 64 x 3 = 192 elements. Widening bf16 to f32 is exact, so both sources hold the same numbers
    // and any difference in the blocks must come from how the kernel treats its source type.
    for (int64_t i = 0; i < 192; ++i)
        ((float *) src32->data)[i] = nabla_bf16_to_fp32(((const nabla_bf16_t *) src16->data)[i]);
    nabla_tensor * idx = nabla_new_tensor_1d(c, NABLA_TYPE_I32, 3);
    const int32_t rows[3] = {3, 0, 1};
    std::memcpy(idx->data, rows, sizeof(rows));
    std::vector<std::vector<uint8_t>> out;
    for (nabla_tensor * src : {src16, src32}) {
        // Each source gets its own zeroed destination of four rows. The indices are 3, 0 and 1, so
        // row 2 stays zero in both.
        nabla_tensor * cache = nabla_new_tensor_2d(c, NABLA_TYPE_Q4_0, 64, 4);
        std::memset(cache->data, 0, nabla_nbytes(cache));
        // The node serves only to describe the scatter to the planner. It is not computed, so the
        // bytes compared come from the host threads.
        const nabla_cuda_set_rows_plan p = nabla_cuda_plan_set_rows(nabla_set_rows(c, cache, src, idx));
        if (src == src16)
            host_set_rows<NABLA_TYPE_BF16, NABLA_TYPE_I32, NABLA_TYPE_Q4_0>(p);
        else
            host_set_rows<NABLA_TYPE_F32, NABLA_TYPE_I32, NABLA_TYPE_Q4_0>(p);
        out.emplace_back((uint8_t *) cache->data, (uint8_t *) cache->data + nabla_nbytes(cache));
    }
    EXPECT_EQ(out[0], out[1]);
    // Two untouched destinations would also be equal; this makes sure that something was written.
    EXPECT_NE(out[0], std::vector<uint8_t>(out[0].size(), 0));
}

}   // namespace
