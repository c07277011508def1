// The CUDA broadcast binary operations without a GPU: the launch plan (merge, strides, checks,
// geometry) on tensors built with the tensor library, the type dispatch and the support answer
// over f32, f16, bf16 and q8_0, the instance table, the repeat-back checks, and the kernels'
// thread bodies run on host memory over the plan's grid against the CPU backend's ADD, SUB, MUL,
// DIV, REPEAT, REPEAT_BACK and unfused chains.
#include "cuda-test-support.h"
#include "ops/elementwise/cuda-binbcast-plan.h"
#include "ops/elementwise/cuda-binbcast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using tarn_test::assert_text;
using tarn_test::cpu_compute;
using tarn_test::expect_fatal;
using tarn_test::make_ctx;

using namespace nabla_cuda_bcast;
using form = nabla_cuda_bcast_form;

// Missing trailing extents stay 1, so {4096} becomes (4096, 1, 1, 1). At most four values may be
// given, since a fifth would be written past the end of e.
nabla_tensor * tensor(nabla_context * c, nabla_type t, std::initializer_list<int64_t> ne) {
    int64_t e[4] = {1, 1, 1, 1};
    int i = 0;
    for (int64_t v : ne) {
        e[i++] = v;
    }
    return nabla_new_tensor(c, t, 4, e);
}

// A computed node of type td over a and b (or a alone), as the graph holds it.
nabla_tensor * node_of(nabla_context * c, nabla_op op, nabla_type td, nabla_tensor * a, nabla_tensor * b,
                       const int64_t * ne) {
    // The node gets its own dense tensor, and op and sources are set by hand. That keeps td
    // independent of the operand types, so the dispatch and support tests can form type triples
    // that no backend has to accept.
    nabla_tensor * t = nabla_new_tensor(c, td, 4, ne);
    t->op = op;
    t->src[0] = a;
    t->src[1] = b;
    return t;
}

// REPEAT_BACK of src into like's type and shape (the tensor library has no constructor for it).
nabla_tensor * repeat_back_node(nabla_context * c, nabla_tensor * src, nabla_tensor * like) {
    // Only the type and extents of like are used. The node is a new dense tensor, so strides
    // edited in like would not carry over.
    return node_of(c, NABLA_OP_REPEAT_BACK, like->type, src, nullptr, like->ne);
}

size_t type_size(nabla_type t) { return nabla_type_size(t); }

nabla_cuda_bcast_plan plan_of(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst) {
    // The element sizes come from the tensors' own types, since the planner turns byte strides
    // into element strides with them and stops when a stride is not a multiple.
    return nabla_cuda_plan_bin_bcast(src0, src1, dst, type_size(src0->type), type_size(src1->type),
                                     type_size(dst->type));
}

// The report ends with "<file>:<line>: <message>" and names the file.
void expect_fatal(const std::function<void()> & fn, const std::string & file, const std::string & message) {
    // This three-argument overload sits beside the imported tarn_test::expect_fatal. It also ties
    // the report to a source file, which matters where the same input could be stopped by a check
    // in another file.
    const auto res = tarn_test::run_expect_abort(fn);
    EXPECT_TRUE(res.aborted) << message;
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, message)) << res.err;
    EXPECT_NE(res.err.find(file + ":"), std::string::npos) << res.err;
}

// ---------------------------------------------------------------------------------------------
// plan
// ---------------------------------------------------------------------------------------------

TEST(CudaBinBcastPlan, MergeStridesAndGeometry) {
    // Tests that only plan, select or check pass true here, while the host tests, which read and
    // write tensor data, pass false. Some shapes below describe gigabytes: 256 * 10000 * 1000
    // halves are about 5 GB.
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    struct row {
        const char * name;
        nabla_tensor * src0;
        nabla_tensor * src1;
        // Counts the dimensions folded into dimension 0. (4096, 32, 1, 1) with both operands dense
        // folds three times into 131072 elements.
        int n_merges;
        std::vector<int64_t> ne;   // merged dst extents
        // Destination strides in elements, not bytes: for (4096, 32, 4) a row is 4096 apart, a
        // plane 4096 * 32 = 131072, and the next step 131072 * 4 = 524288.
        std::vector<uint32_t> s;   // s1, s2, s3
        form f;
        // Threads per block and blocks per launch. In the regular form x threads are about half
        // the row length: a row of 4096 gets 16 * 128 = 2048 threads, so a thread covers more than
        // one element. In the flat form there is one thread per element, so 18000000 elements need
        // 140625 blocks of 128.
        dim3 block, grid;
    };
    nabla_tensor * base = tensor(c, NABLA_TYPE_F32, {4096, 4, 32});
    // After the swap a step in dimension 1 crosses a plane of base and a step in dimension 2
    // crosses one of its rows. The operand is therefore not dense across dimensions and must keep
    // the planner from merging.
    nabla_tensor * permuted = nabla_permute(c, base, 0, 2, 1, 3);   // (4096, 32, 4), dimension 0 dense
    // The flat form is expected where the regular grid would not fit, as CUDA allows at most 65535
    // blocks in y and in z. Rows of 2 leave a single x thread, so 9000000 rows at 128 per block
    // would need 70313 blocks in y. The scalar case has 10000 * 1000 planes, too many for z. Small
    // shapes fill the block instead: (1, 5, 3, 2) takes 5 threads in y and 3 * 2 = 6 in z.
    const row rows[] = {
        {"same shape, all dense: one dimension",
         tensor(c, NABLA_TYPE_F32, {4096, 32}),
         tensor(c, NABLA_TYPE_F32, {4096, 32}),
         3,
         {131072, 1, 1, 1},
         {131072, 131072, 131072},
         form::regular,
         dim3(128, 1, 1),
         dim3(512, 1, 1)},
        {"bias over rows and planes: no merge",
         tensor(c, NABLA_TYPE_F32, {4096, 32, 4}),
         tensor(c, NABLA_TYPE_F32, {4096}),
         0,
         {4096, 32, 4, 1},
         {4096, 131072, 524288},
         form::regular,
         dim3(128, 1, 1),
         dim3(16, 32, 4)},
        {"tall rows of 2: the flat form",
         tensor(c, NABLA_TYPE_F32, {2, 9000000}),
         tensor(c, NABLA_TYPE_F32, {1, 9000000}),
         0,
         {2, 9000000, 1, 1},
         {2, 18000000, 18000000},
         form::unravel,
         dim3(128, 1, 1),
         dim3(140625, 1, 1)},
        {"broadcast along rows of 2: the flat form",
         tensor(c, NABLA_TYPE_F32, {2, 10000000}),
         tensor(c, NABLA_TYPE_F32, {2}),
         0,
         {2, 10000000, 1, 1},
         {2, 20000000, 20000000},
         form::unravel,
         dim3(128, 1, 1),
         dim3(156250, 1, 1)},
        {"rows of 3: one x thread per row",
         tensor(c, NABLA_TYPE_F32, {3, 7}),
         tensor(c, NABLA_TYPE_F32, {1, 7}),
         0,
         {3, 7, 1, 1},
         {3, 21, 21},
         form::regular,
         dim3(1, 7, 1),
         dim3(1, 1, 1)},
        {"z covers the (i2, i3) pairs",
         tensor(c, NABLA_TYPE_F32, {1, 5, 3, 2}),
         tensor(c, NABLA_TYPE_F32, {1, 1, 3, 2}),
         0,
         {1, 5, 3, 2},
         {1, 5, 15},
         form::regular,
         dim3(1, 5, 6),
         dim3(1, 1, 1)},
        {"a permuted first operand: no merge",
         permuted,
         tensor(c, NABLA_TYPE_F32, {4096, 32, 4}),
         0,
         {4096, 32, 4, 1},
         {4096, 131072, 524288},
         form::regular,
         dim3(128, 1, 1),
         dim3(16, 32, 4)},
        {"a scalar over a large plane count: the flat form",
         tensor(c, NABLA_TYPE_F16, {256, 1, 10000, 1000}),
         tensor(c, NABLA_TYPE_F32, {1}),
         0,
         {256, 1, 10000, 1000},
         {256, 256, 2560000},
         form::unravel,
         dim3(128, 1, 1),
         dim3(20000000, 1, 1)},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // the destination is the first operand's shape, dense
        nabla_tensor * dst = nabla_new_tensor(c, r.src0->type, 4, r.src0->ne);
        // The plan is a pure calculation on extents, strides and element sizes, so it can be
        // compared field by field with the expected row.
        const nabla_cuda_bcast_plan p = plan_of(r.src0, r.src1, dst);
        EXPECT_EQ(p.n_merges, r.n_merges);
        EXPECT_EQ(std::vector<int64_t>(p.ne, p.ne + 4), r.ne);
        EXPECT_EQ((std::vector<uint32_t>{p.s.s1, p.s.s2, p.s.s3}), r.s);
        EXPECT_EQ(p.form, r.f);
        EXPECT_EQ(std::make_tuple(p.block.x, p.block.y, p.block.z), std::make_tuple(r.block.x, r.block.y, r.block.z));
        EXPECT_EQ(std::make_tuple(p.grid.x, p.grid.y, p.grid.z), std::make_tuple(r.grid.x, r.grid.y, r.grid.z));
    }
    // nr is taken before the merge; a permuted first operand keeps its own strides
    nabla_tensor * dst = nabla_new_tensor(c, NABLA_TYPE_F32, 4, permuted->ne);
    const nabla_cuda_bcast_plan p = plan_of(permuted, tensor(c, NABLA_TYPE_F32, {4096}), dst);
    // An entry is 1 where both extents agree and 0 where the second operand is broadcast. Here
    // (4096, 1, 1, 1) stands against (4096, 32, 4, 1), which gives 1, 0, 0, 1.
    EXPECT_EQ(std::vector<int32_t>(p.nr, p.nr + 4), (std::vector<int32_t>{1, 0, 0, 1}));
    // Rows of the permuted operand lie one plane of base apart, 4096 * 4 = 16384 elements, and its
    // planes one row of base apart, 4096 elements.
    EXPECT_EQ((std::vector<uint32_t>{p.s.s00, p.s.s01, p.s.s02}), (std::vector<uint32_t>{1, 16384, 4096}));
}

TEST(CudaBinBcastPlan, ChecksStopWithTheirCondition) {
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const std::string plan_file = "cuda-binbcast-plan.cpp";
    {
        SCOPED_TRACE("merged extent past 32 bits");
        // Both operands are dense and of the same shape, so the rows merge into 65536 * 65536 =
        // 2^32 elements, one more than a 32-bit extent can hold.
        nabla_tensor * a = tensor(c, NABLA_TYPE_F32, {65536, 65536});
        nabla_tensor * b = tensor(c, NABLA_TYPE_F32, {65536, 65536});
        expect_fatal([&] { (void) plan_of(a, b, a); }, plan_file,
                     assert_text("ne0 <= std::numeric_limits<uint32_t>::max()"));
    }
    {
        SCOPED_TRACE("a float stride of 6 bytes");
        nabla_tensor * a = tensor(c, NABLA_TYPE_F32, {4, 3});
        // The tensor is copied by value so that its strides can be edited without changing the one
        // held by the context.
        nabla_tensor b = *tensor(c, NABLA_TYPE_F32, {1, 3});
        // Six bytes are one and a half floats, which no element stride can express. The higher
        // strides follow as 3 rows * 6 = 18, so the row stride is the only odd thing about the
        // tensor.
        b.nb[1] = 6;
        b.nb[2] = b.nb[3] = 18;
        expect_fatal([&] { (void) plan_of(a, &b, a); }, plan_file, assert_text("nb11 % sizeof(src1_t) == 0"));
    }
    {
        SCOPED_TRACE("an odd half row stride");
        // The same tensor serves as first operand and destination, so both have the 9-byte row
        // stride. The expected text shows that the destination's stride is the one reported.
        nabla_tensor d = *tensor(c, NABLA_TYPE_F16, {4, 3});
        d.nb[1] = 9;
        d.nb[2] = d.nb[3] = 27;
        nabla_tensor * b = tensor(c, NABLA_TYPE_F32, {4});
        expect_fatal([&] { (void) plan_of(&d, b, &d); }, plan_file, assert_text("nb1 % sizeof(dst_t) == 0"));
    }
    {
        SCOPED_TRACE("a second operand of size 0");
        nabla_tensor * a = tensor(c, NABLA_TYPE_F32, {4, 3});
        // An extent of 0 reaches the fast division as a divisor, so the report names that file
        // instead of the planner's.
        nabla_tensor * b = tensor(c, NABLA_TYPE_F32, {4, 0});
        expect_fatal([&] { (void) plan_of(a, b, a); }, "cuda-fastdiv.cpp", assert_text("d_64 != 0"));
    }
    {
        SCOPED_TRACE("flat form over more than 2^31 elements per plane");
        // A plane of 2 * 1100000000 = 2200000000 elements is above 2^31 = 2147483648 yet still
        // below 2^32, so the limit on the total number of threads does not stop it first.
        nabla_tensor * a = tensor(c, NABLA_TYPE_F16, {2, 1100000000});
        nabla_tensor * b = tensor(c, NABLA_TYPE_F16, {1, 1100000000});
        // the planner's own check, before the fast division would stop on the divisor
        expect_fatal([&] { (void) plan_of(a, b, a); }, plan_file,
                     assert_text("ne0 * ne1 * ne2 <= 2^31 (fast division)"));
    }
    {
        SCOPED_TRACE("flat form over more than 2^32 - 128 elements");
        // With a fourth extent of 2 the total is 4400000000, past 32 bits. The plane is again
        // above 2^31, so this case also fixes the order: the block count check comes before the
        // fast division check.
        nabla_tensor * a = tensor(c, NABLA_TYPE_F16, {2, 1100000000, 1, 2});
        nabla_tensor * b = tensor(c, NABLA_TYPE_F16, {1, 1100000000, 1, 2});
        expect_fatal([&] { (void) plan_of(a, b, a); }, plan_file,
                     assert_text("block_num * block_size <= std::numeric_limits<uint32_t>::max()"));
    }
}

// The flat index map at indices past 2^31 (a launch may hand up to 2^32 - 1): the shared quotient
// sums in 64 bits; a 32-bit sum would wrap there.
TEST(CudaBinBcastPlan, UnravelIndexPast2To31) {
    const struct {
        uint32_t ne0, ne1, ne2;
        // The count implies the fourth extent, which is not a divisor and so is not listed:
        // 4000000000 / 2000000000 is 2 for the first shape and 3221225475 / 1073741825 is 3 for
        // the second.
        uint64_t count;   // ne0 * ne1 * ne2 * ne3
    } shapes[] = {
        {1000, 1000, 2000, 4000000000ull},
        {1073741825, 1, 1, 3221225475ull},   // a plane of 2^30 + 1: its multiplier is almost 2^32
    };
    int wrapped = 0;
    for (const auto & sh : shapes) {
        SCOPED_TRACE(sh.ne0);
        // The products are formed in 64 bits, and each must stay within the 2^31 limit of the fast
        // division. The first shape gives planes of 1000000 and a volume of 2000000000.
        const uint64_t n01 = (uint64_t) sh.ne0 * sh.ne1, n012 = n01 * sh.ne2;
        const uint3 t0 = nabla_cuda_fastdiv_init(sh.ne0);
        const uint3 t01 = nabla_cuda_fastdiv_init(n01);
        const uint3 t012 = nabla_cuda_fastdiv_init(n012);
        // Sampling starts exactly at 2^31 and steps by 799819, which gives a few thousand indices
        // per shape instead of billions. The bound keeps i below 2^32, so the cast in the call
        // loses nothing.
        for (uint64_t i = 2147483648ull; i < sh.count; i += 7919 * 101) {
            const nabla_cuda_bcast_index p = nabla_cuda_bcast_unravel((uint32_t) i, t0, t01, t012);
            // The expected indices come from plain 64-bit division and remainder, which cannot
            // wrap here and do not share the multiply-and-shift method under test.
            ASSERT_EQ(p.i3, i / n012) << i;
            ASSERT_EQ(p.i2, i % n012 / n01) << i;
            ASSERT_EQ(p.i1, i % n01 / sh.ne0) << i;
            ASSERT_EQ(p.i0, i % sh.ne0) << i;
            // Redoes the quotient with a 32-bit sum: the high half of i times the multiplier, plus
            // i, then the shift. With a multiplier close to 2^32 and i = 3000000000 the high half
            // is also near 3000000000, so the sum of about 6000000000 loses its top bit.
            const uint32_t hi = (uint32_t) (((uint64_t) (uint32_t) i * t012.x) >> 32);
            wrapped += (uint32_t) (hi + (uint32_t) i) >> t012.y != i / n012;
        }
    }
    // At least one sample must go wrong with the 32-bit sum. Otherwise the samples would not reach
    // the range where the wider sum matters, and the assertions above would prove little.
    EXPECT_GT(wrapped, 0);
}

// ---------------------------------------------------------------------------------------------
// dispatch, support answer, instance table
// ---------------------------------------------------------------------------------------------

const nabla_type kinds[] = {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_BF16, NABLA_TYPE_Q8_0};

// The accepted triples are written out here on their own, so the dispatch, the support answer and
// the instance table are each compared with one list. A new instance type has to be added here, to
// the branches of host_run_types and to the expected table size.
bool in_six(nabla_type t0, nabla_type t1, nabla_type td) {
    const nabla_type f32 = NABLA_TYPE_F32, f16 = NABLA_TYPE_F16, bf16 = NABLA_TYPE_BF16;
    const std::set<std::tuple<nabla_type, nabla_type, nabla_type>> six = {
        {f32, f32, f32}, {f16, f16, f16}, {f16, f32, f16}, {f16, f32, f32}, {bf16, bf16, bf16}, {bf16, f32, bf16}};
    return six.count({t0, t1, td}) != 0;
}

// Walks all 4 * 4 * 4 = 64 type triples. 16 have q8_0 as second operand and stop at the operand
// check, 6 select an instance, and the other 42 stop with the line that names the types.
TEST(CudaBinBcastDispatch, SixTriplesPickTheirInstanceOthersStop) {
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    for (nabla_type t0 : kinds) {
        for (nabla_type t1 : kinds) {
            for (nabla_type td : kinds) {
                const std::string name =
                    std::string(nabla_type_name(t0)) + " " + nabla_type_name(t1) + " -> " + nabla_type_name(td);
                SCOPED_TRACE(name);
                nabla_tensor * a = tensor(c, t0, {64, 2});
                nabla_tensor * b = tensor(c, t1, {64, 1});
                nabla_tensor * d = tensor(c, td, {64, 2});
                // This branch comes first because the check of the second operand fires whatever
                // the other two types are, and it reports a different text from an unsupported
                // triple.
                if (t1 == NABLA_TYPE_Q8_0) {
                    expect_fatal([&] { (void) nabla_cuda_bin_bcast_select(op_code::add, a, b, d); },
                                 "cuda-binbcast-select.cpp",
                                 assert_text("src1->type == NABLA_TYPE_F32 || src1->type == NABLA_TYPE_F16 || "
                                             "src1->type == NABLA_TYPE_BF16"));
                } else if (in_six(t0, t1, td)) {
                    for (op_code op : {op_code::add, op_code::sub, op_code::mul, op_code::div}) {
                        // Equality alone would also hold if both calls returned null, so the next
                        // line asks for a real instance. The 1 is the number of second operands,
                        // while REPEAT is listed under 0.
                        EXPECT_EQ(nabla_cuda_bin_bcast_select(op, a, b, d), nabla_cuda_bcast_find(op, 1, t0, t1, td));
                        EXPECT_NE(nabla_cuda_bin_bcast_select(op, a, b, d), nullptr);
                    }
                    EXPECT_EQ(nabla_cuda_bin_bcast_select(op_code::repeat, a, b, d),
                              nabla_cuda_bcast_find(op_code::repeat, 0, t0, t1, td));
                } else {
                    const auto res =
                        tarn_test::run_expect_abort([&] { (void) nabla_cuda_bin_bcast_select(op_code::mul, a, b, d); });
                    EXPECT_TRUE(res.aborted);
                    // Two things must appear: the line naming the three types in the order dst,
                    // src0, src1, and then the fatal report itself with its generic text.
                    const std::string line =
                        "nabla_cuda_op_bin_bcast: unsupported types: dst: " + std::string(nabla_type_name(td)) +
                        ", src0: " + nabla_type_name(t0) + ", src1: " + nabla_type_name(t1) + "\n";
                    EXPECT_NE(res.err.find(line), std::string::npos) << res.err;
                    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
                }
            }
        }
    }
    // the fused twin: its own line, and no separate check of the second operand
    nabla_tensor * a = tensor(c, NABLA_TYPE_F32, {64, 2});
    nabla_tensor * b = tensor(c, NABLA_TYPE_F16, {64, 2});
    EXPECT_NE(nabla_cuda_fused_bin_bcast_select(op_code::mul, 8, a, tensor(c, NABLA_TYPE_F32, {64}), a), nullptr);
    // An f32 chain with an f16 second operand is not among the six triples. The fused selection
    // must report it with its own wording, even though f16 alone would pass the operand check of
    // the single form.
    const auto res =
        tarn_test::run_expect_abort([&] { (void) nabla_cuda_fused_bin_bcast_select(op_code::add, 3, a, b, a); });
    EXPECT_NE(res.err.find("nabla_cuda_op_fused_binbcast_impl: unsupported types for fusion: dst: f32, src0: f32, "
                           "src1: f16\n"),
              std::string::npos)
        << res.err;
    EXPECT_TRUE(tarn_test::is_fatal_report(res.err, "fatal error")) << res.err;
}

// The answer must be true exactly where selection finds an instance. A wrong true would let a node
// through that then aborts at dispatch. For q8_0 the answer must be a plain false, not an abort.
TEST(CudaBinBcastDispatch, SupportAnswerEqualsTheDispatch) {
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const int64_t ne[4] = {64, 2, 1, 1};
    for (nabla_type t0 : kinds) {
        for (nabla_type t1 : kinds) {
            for (nabla_type td : kinds) {
                SCOPED_TRACE(std::string(nabla_type_name(t0)) + " " + nabla_type_name(t1) + " -> " +
                             nabla_type_name(td));
                nabla_tensor * a = tensor(c, t0, {64, 2});
                nabla_tensor * b = tensor(c, t1, {64, 1});
                for (nabla_op op : {NABLA_OP_ADD, NABLA_OP_SUB, NABLA_OP_MUL, NABLA_OP_DIV}) {
                    EXPECT_EQ(nabla_cuda_bin_bcast_supported(node_of(c, op, td, a, b, ne)), in_six(t0, t1, td))
                        << nabla_op_name(op);
                }
                // REPEAT reads (node, source, node)
                if (t0 == NABLA_TYPE_F32) {
                    // The node has no t0 operand, so running this for one value of t0 covers each
                    // pair once. The triple to look up is (td, t1, td): f32 into f16 is (f16, f32,
                    // f16) and accepted, f16 into f32 is (f32, f16, f32) and declined.
                    EXPECT_EQ(nabla_cuda_bin_bcast_supported(node_of(c, NABLA_OP_REPEAT, td, b, nullptr, ne)),
                              in_six(td, t1, td));
                }
            }
        }
    }
    // the CPU computes bf16 with f32 into f32; this backend declines it
    EXPECT_FALSE(nabla_cuda_bin_bcast_supported(node_of(
        c, NABLA_OP_ADD, NABLA_TYPE_F32, tensor(c, NABLA_TYPE_BF16, {64, 2}), tensor(c, NABLA_TYPE_F32, {64}), ne)));
    // The types alone would be fine here, so this shows that the answer also depends on the
    // operation.
    EXPECT_FALSE(nabla_cuda_bin_bcast_supported(
        node_of(c, NABLA_OP_SCALE, NABLA_TYPE_F32, tensor(c, NABLA_TYPE_F32, {64, 2}), nullptr, ne)));
}

TEST(CudaBinBcastDispatch, TableHoldsEveryInstanceTheDispatchNames) {
    size_t n = 0;
    const nabla_cuda_bcast_instance * rows = nabla_cuda_bcast_instances(&n);
    // Each of the 6 triples has 4 single operations, 1 REPEAT, and ADD and MUL chains of 2 to 8
    // operands, which is 7 each: 6 * (4 + 1 + 7 + 7) = 114.
    ASSERT_EQ(n, 114u);
    std::set<nabla_cuda_bcast_launch_fn> fns;
    std::set<std::tuple<int, int, int, int, int>> keys;
    for (size_t i = 0; i < n; ++i) {
        EXPECT_NE(rows[i].launch, nullptr);
        fns.insert(rows[i].launch);
        keys.insert({(int) rows[i].op, rows[i].n, rows[i].src0, rows[i].src1, rows[i].dst});
    }
    // Both sets must keep their full size. A row wired to another row's launch function would
    // shrink the first, and a key listed twice would shrink the second.
    EXPECT_EQ(fns.size(), 114u);
    EXPECT_EQ(keys.size(), 114u);
    for (nabla_type t0 : kinds) {
        for (nabla_type t1 : kinds) {
            for (nabla_type td : kinds) {
                if (!in_six(t0, t1, td)) {
                    continue;
                }
                for (op_code op : {op_code::add, op_code::sub, op_code::mul, op_code::div}) {
                    EXPECT_NE(nabla_cuda_bcast_find(op, 1, t0, t1, td), nullptr);
                }
                EXPECT_NE(nabla_cuda_bcast_find(op_code::repeat, 0, t0, t1, td), nullptr);
                for (int k = 2; k <= 8; ++k) {
                    EXPECT_NE(nabla_cuda_bcast_find(op_code::add, k, t0, t1, td), nullptr) << k;
                    EXPECT_NE(nabla_cuda_bcast_find(op_code::mul, k, t0, t1, td), nullptr) << k;
                }
            }
        }
    }
    // Chains exist for ADD and MUL alone and end at 8 operands, so a lookup outside that range
    // must return null and not a neighbouring row.
    EXPECT_EQ(nabla_cuda_bcast_find(op_code::sub, 2, NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32), nullptr);
    EXPECT_EQ(nabla_cuda_bcast_find(op_code::add, 9, NABLA_TYPE_F32, NABLA_TYPE_F32, NABLA_TYPE_F32), nullptr);
}

TEST(CudaBinBcastDispatch, FusedEntryTakesTwoToEightNodes) {
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    nabla_tensor * a = tensor(c, NABLA_TYPE_F32, {64});
    nabla_tensor * node = nabla_add(c, a, a);
    nabla_backend_cuda_context cuda_ctx(0);
    // The two values lie just outside the accepted range of 2 to 8. One real node is enough,
    // because the range check has to stop the call before it follows the chain or needs a device.
    for (int n_fuse : {1, 9}) {
        SCOPED_TRACE(n_fuse);
        expect_fatal([&] { nabla_cuda_op_fused_binbcast<op_add>(cuda_ctx, node, n_fuse); }, "cuda-binbcast.cpp",
                     assert_text("2 <= n_fuse && n_fuse <= 8"));
        expect_fatal([&] { nabla_cuda_op_fused_binbcast<op_mul>(cuda_ctx, node, n_fuse); }, "cuda-binbcast.cpp",
                     assert_text("2 <= n_fuse && n_fuse <= 8"));
    }
}

TEST(CudaBinBcastRepeatBack, ChecksAndGrid) {
    auto ctx = make_ctx(1, true);
    nabla_context * c = ctx.get();
    const std::string file = "cuda-binbcast-plan.cpp";
    {
        nabla_tensor * src = tensor(c, NABLA_TYPE_F32, {64, 2, 128, 256});
        const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(repeat_back_node(c, src, src));
        // 64 elements make 2 blocks of 32 in x, and 128 * 256 = 32768 planes is exactly the limit
        // of 2^15, so this is the largest z that passes. The next case goes one over.
        EXPECT_EQ(std::make_tuple(p.grid.x, p.grid.y, p.grid.z), std::make_tuple(2u, 2u, 32768u));
    }
    {
        nabla_tensor * src = tensor(c, NABLA_TYPE_F32, {1, 1, 32769});
        expect_fatal([&] { (void) nabla_cuda_plan_repeat_back(repeat_back_node(c, src, src)); }, file,
                     assert_text("ne2*ne3 <= (1 << 15)"));
    }
    {
        // The shapes tile correctly, 8 over 4 and 4 over 2, so the f16 type is what leads to the
        // stop.
        nabla_tensor * src = tensor(c, NABLA_TYPE_F16, {8, 4});
        nabla_tensor * like = tensor(c, NABLA_TYPE_F16, {4, 2});
        expect_fatal([&] { (void) nabla_cuda_plan_repeat_back(repeat_back_node(c, src, like)); }, file,
                     assert_text("false"));
    }
    {
        nabla_tensor * src = tensor(c, NABLA_TYPE_F32, {33, 3});
        const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(repeat_back_node(c, src, src));
        // The x count rounds up: 33 elements need 2 blocks of 32, and the second block holds one
        // useful thread.
        EXPECT_EQ(std::make_tuple(p.grid.x, p.grid.y, p.grid.z), std::make_tuple(2u, 3u, 1u));
    }
    {
        nabla_tensor * src = tensor(c, NABLA_TYPE_F32, {8, 4});
        nabla_tensor * dst = repeat_back_node(c, src, tensor(c, NABLA_TYPE_F32, {4, 2}));
        // The type is changed after the node is built, while source and shapes stay valid, so that
        // the type check is the one to fire.
        dst->type = NABLA_TYPE_F16;
        expect_fatal([&] { (void) nabla_cuda_plan_repeat_back(dst); }, file, assert_text("src0->type == dst->type"));
        nabla_tensor * strided = repeat_back_node(c, src, tensor(c, NABLA_TYPE_F32, {4, 2}));
        strided->nb[1] *= 2;
        expect_fatal([&] { (void) nabla_cuda_plan_repeat_back(strided); }, file,
                     assert_text("nabla_is_contiguous(dst)"));
        nabla_tensor * untiled = repeat_back_node(c, src, tensor(c, NABLA_TYPE_F32, {4, 2}));
        untiled->ne[0] = 3;
        // The strides are rebuilt for rows of 3 floats, 3 * 4 = 12 and 2 * 12 = 24. The node thus
        // stays contiguous and passes that check, and the failure comes from 8 not being a
        // multiple of 3.
        untiled->nb[1] = 12;
        untiled->nb[2] = untiled->nb[3] = 24;
        expect_fatal([&] { (void) nabla_cuda_plan_repeat_back(untiled); }, file,
                     assert_text("nabla_can_repeat(dst, src0)"));
    }
}

// ---------------------------------------------------------------------------------------------
// thread bodies over the plan's grid against the CPU backend
// ---------------------------------------------------------------------------------------------

// Every thread of the planned launch on host memory; with force_unravel the flat form's threads
// cover the merged shape whatever form the plan chose.
template <typename op, typename s0, typename s1, typename d, int n>
void host_run(const nabla_cuda_bcast_plan & p, const nabla_tensor * dst, const void * src0_dd, const void * src1_dd,
              void * dst_dd, bool force_unravel) {
    // The second operands are taken from src[1] to src[n] of the destination, which is the layout
    // a single node and a fused record share. With n = 0, as for REPEAT, the list stays empty and
    // the body works from b.
    nabla_cuda_bcast_list<s1, n> list = {};
    for (int k = 0; k < n; ++k) {
        list.p[k] = (const s1 *) dst->src[k + 1]->data;
    }
    const s0 * a = (const s0 *) src0_dd;
    const s1 * b = (const s1 *) src1_dd;
    d * out = (d *) dst_dd;
    if (p.form == form::unravel || force_unravel) {
        // The first factor is widened so that the whole product is computed in 64 bits.
        const uint64_t count = (uint64_t) p.ne[0] * p.ne[1] * p.ne[2] * p.ne[3];
        const uint3 ne0 = nabla_cuda_fastdiv_init(p.ne[0]), ne1 = nabla_cuda_fastdiv_init(p.ne[1]);
        const uint3 ne2 = nabla_cuda_fastdiv_init(p.ne[2]);
        // The flat body needs divisors for the combined extents to split the index into four,
        // besides those for the single extents.
        const uint3 ne01 = nabla_cuda_fastdiv_init(p.ne[0] * p.ne[1]);
        const uint3 ne012 = nabla_cuda_fastdiv_init(p.ne[0] * p.ne[1] * p.ne[2]);
        // The range is rounded up to whole blocks of 128, as a launch would do. For (11, 5, 3, 2)
        // that is 384 threads for 330 elements, and the body itself has to turn away the last 54.
        for (uint64_t i = 0; i < (count + 127) / 128 * 128; ++i) {
            nabla_cuda_bcast_unravel_thread<op, s0, s1, d, n>((uint32_t) i, ne0, ne1, ne2, (uint32_t) p.ne[3], ne012,
                                                              ne01, p.s, a, b, out, list);
        }
        return;
    }
    const dim3 g = p.grid, bl = p.block;
    // x, y and z are global thread numbers, blocks times block size, so surplus threads of a
    // partly filled block are run here too.
    for (uint32_t z = 0; z < g.z * bl.z; ++z) {
        for (uint32_t y = 0; y < g.y * bl.y; ++y) {
            for (uint32_t x = 0; x < g.x * bl.x; ++x) {
                // The body is told the total number of x threads because a row holds more elements
                // than that. With it a thread can find the further elements of the row that belong
                // to it.
                nabla_cuda_bcast_thread<op, s0, s1, d, n>(x, y, z, g.x * bl.x, (uint32_t) p.ne[0], (uint32_t) p.ne[1],
                                                          (uint32_t) p.ne[2], p.ne3_fd, p.s, a, b, out, list);
            }
        }
    }
}

template <typename op, int n>
void host_run_types(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                    const void * src0_dd, bool force_unravel) {
    // The plan uses the strides of src0, while the data pointer for it is passed separately.
    // REPEAT depends on this, since it supplies a shape but no data.
    const nabla_cuda_bcast_plan p = plan_of(src0, src1, dst);
    const nabla_type t0 = src0->type, t1 = src1->type, td = dst->type;
    const void * b = src1->data;
    void * out = dst->data;
    const nabla_type f32 = NABLA_TYPE_F32, f16 = NABLA_TYPE_F16, bf16 = NABLA_TYPE_BF16;
    // The branches map tensor types to the element types of the templates and mirror the six
    // triples of in_six. A triple without a branch fails the test, as FAIL records the failure and
    // returns from this function.
    if (t0 == f32 && t1 == f32 && td == f32) {
        host_run<op, float, float, float, n>(p, dst, src0_dd, b, out, force_unravel);
    } else if (t0 == f16 && t1 == f32 && td == f32) {
        host_run<op, half, float, float, n>(p, dst, src0_dd, b, out, force_unravel);
    } else if (t0 == f16 && t1 == f32 && td == f16) {
        host_run<op, half, float, half, n>(p, dst, src0_dd, b, out, force_unravel);
    } else if (t0 == f16 && t1 == f16 && td == f16) {
        host_run<op, half, half, half, n>(p, dst, src0_dd, b, out, force_unravel);
    } else if (t0 == bf16 && t1 == f32 && td == bf16) {
        host_run<op, nv_bfloat16, float, nv_bfloat16, n>(p, dst, src0_dd, b, out, force_unravel);
    } else if (t0 == bf16 && t1 == bf16 && td == bf16) {
        host_run<op, nv_bfloat16, nv_bfloat16, nv_bfloat16, n>(p, dst, src0_dd, b, out, force_unravel);
    } else {
        FAIL() << "no instance";
    }
}

// A single node the way its entry hands it over (REPEAT: the node stands as the first operand).
void host_run_node(nabla_tensor * node, bool force_unravel) {
    // Turns the node's operation into a template argument. The arithmetic operations run with one
    // second operand, read from the node itself.
    switch (node->op) {
        case NABLA_OP_ADD:
            host_run_types<op_add, 1>(node->src[0], node->src[1], node, node->src[0]->data, force_unravel);
            break;
        case NABLA_OP_SUB:
            host_run_types<op_sub, 1>(node->src[0], node->src[1], node, node->src[0]->data, force_unravel);
            break;
        case NABLA_OP_MUL:
            host_run_types<op_mul, 1>(node->src[0], node->src[1], node, node->src[0]->data, force_unravel);
            break;
        case NABLA_OP_DIV:
            host_run_types<op_div, 1>(node->src[0], node->src[1], node, node->src[0]->data, force_unravel);
            break;
        // The node takes the place of the first operand only to lend its shape, and the source
        // becomes the broadcast second operand. The null data pointer would crash the test if the
        // body ever read the first operand.
        case NABLA_OP_REPEAT: host_run_types<op_repeat, 0>(node, node->src[0], node, nullptr, force_unravel); break;
        default: FAIL() << "not a broadcast node";
    }
}

// Random values of t's type over t's whole buffer (views read their base).
void fill(nabla_tensor * t, std::mt19937 & rng, float lo, float hi) {
    std::uniform_real_distribution<float> u(lo, hi);
    // The count comes from the byte size, so t should be a dense tensor or the base of a view.
    // Types other than f32 and f16 are written as bf16.
    const int64_t n = (int64_t) (nabla_nbytes(t) / nabla_type_size(t->type));
    for (int64_t i = 0; i < n; ++i) {
        const float v = u(rng);
        if (t->type == NABLA_TYPE_F32) {
            ((float *) t->data)[i] = v;
        } else if (t->type == NABLA_TYPE_F16) {
            ((nabla_fp16_t *) t->data)[i] = nabla_fp32_to_fp16(v);
        } else {
            ((nabla_bf16_t *) t->data)[i] = nabla_fp32_to_bf16(v);
        }
    }
}

float value_at(const nabla_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    // The address is built from byte strides, so permuted tensors and views are read in logical
    // order. Anything that is not f32 or f16 is taken as bf16.
    const char * p = (const char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
    if (t->type == NABLA_TYPE_F32) {
        return *(const float *) p;
    }
    if (t->type == NABLA_TYPE_F16) {
        return nabla_fp16_to_fp32(*(const nabla_fp16_t *) p);
    }
    return nabla_bf16_to_fp32(*(const nabla_bf16_t *) p);
}

std::vector<uint8_t> bytes_of(const nabla_tensor * t) {
    // Copies the raw memory, so comparisons made with it are bit for bit and even tell 0.0 from
    // -0.0. It also keeps the CPU result before the node is overwritten.
    return std::vector<uint8_t>((const uint8_t *) t->data, (const uint8_t *) t->data + nabla_nbytes(t));
}

enum class layout {
    dense,
    src0_permuted,   // src0's dimensions 1 and 2 swapped
    src0_row_view,   // src0 every other row of a larger tensor
    src1_row_view,   // src1 every other row of a larger tensor
};

struct single_case {
    const char * name;
    nabla_op op;
    nabla_type t0, t1, td;
    std::vector<int64_t> ne, ne1;
    layout lay;
    // Runs the flat form on shapes small enough for the regular one. The planner would choose it
    // by itself only for shapes far too large for this test.
    bool force_unravel;
};

// Gives a tensor whose extents are always ne but whose strides depend on the layout. A layout
// meant for the other operand has no effect, so at most one operand of a case is not dense.
nabla_tensor * operand(nabla_context * c, nabla_type t, const std::vector<int64_t> & ne, layout lay, bool first) {
    if (first && lay == layout::src0_permuted) {
        // For (16, 5, 3, 2) the base is (16, 3, 5, 2). After the swap the extents are as asked,
        // with rows 48 elements apart and planes 16.
        nabla_tensor * base = nabla_new_tensor_4d(c, t, ne[0], ne[2], ne[1], ne[3]);
        return nabla_permute(c, base, 0, 2, 1, 3);
    }
    if ((first && lay == layout::src0_row_view) || (!first && lay == layout::src1_row_view)) {
        // For (16, 5, 3, 1) the base is (16, 10, 3, 1). The view doubles the row stride to 32
        // elements and keeps the plane stride of 160, so it skips every second row.
        nabla_tensor * base = nabla_new_tensor_4d(c, t, ne[0], 2 * ne[1], ne[2], ne[3]);
        return nabla_view_4d(c, base, ne[0], ne[1], ne[2], ne[3], 2 * base->nb[1], base->nb[2], base->nb[3], 0);
    }
    return nabla_new_tensor_4d(c, t, ne[0], ne[1], ne[2], ne[3]);
}

TEST(CudaBinBcastHost, SingleOperationsEqualTheCpu) {
    const nabla_type f32 = NABLA_TYPE_F32, f16 = NABLA_TYPE_F16, bf16 = NABLA_TYPE_BF16;
    // The cases broadcast the second operand in each dimension in turn and in all at once. With
    // tiles (3, 2, 2, 1) under (6, 4, 4, 2), the element (4, 3, 2, 1) reads (1, 1, 0, 0). Strided
    // layouts, the flat form and the six type triples are spread over the list.
    const std::vector<single_case> cases = {
        {"add f32, bias over rows", NABLA_OP_ADD, f32, f32, f32, {67, 5, 3, 2}, {67, 1, 1, 1}, layout::dense, false},
        {"add f32, same shape (merged)",
         NABLA_OP_ADD,
         f32,
         f32,
         f32,
         {64, 4, 3, 2},
         {64, 4, 3, 2},
         layout::dense,
         false},
        {"sub f32, broadcast in dimension 0",
         NABLA_OP_SUB,
         f32,
         f32,
         f32,
         {9, 4, 3, 2},
         {1, 4, 3, 2},
         layout::dense,
         false},
        {"sub f32, broadcast in dimension 2",
         NABLA_OP_SUB,
         f32,
         f32,
         f32,
         {8, 4, 6, 2},
         {8, 4, 1, 2},
         layout::dense,
         false},
        {"mul f32, broadcast in dimension 3",
         NABLA_OP_MUL,
         f32,
         f32,
         f32,
         {8, 3, 2, 4},
         {8, 3, 2, 1},
         layout::dense,
         false},
        {"mul f32, tiles of 2 in every dimension",
         NABLA_OP_MUL,
         f32,
         f32,
         f32,
         {6, 4, 4, 2},
         {3, 2, 2, 1},
         layout::dense,
         false},
        {"add f32, permuted src0",
         NABLA_OP_ADD,
         f32,
         f32,
         f32,
         {16, 5, 3, 2},
         {16, 5, 3, 2},
         layout::src0_permuted,
         false},
        {"mul f32, src0 a row view",
         NABLA_OP_MUL,
         f32,
         f32,
         f32,
         {16, 5, 3, 1},
         {16, 1, 3, 1},
         layout::src0_row_view,
         false},
        {"sub f32, src1 a row view",
         NABLA_OP_SUB,
         f32,
         f32,
         f32,
         {16, 5, 3, 1},
         {16, 5, 1, 1},
         layout::src1_row_view,
         false},
        {"add f16", NABLA_OP_ADD, f16, f16, f16, {40, 6, 2, 1}, {40, 1, 2, 1}, layout::dense, false},
        {"mul f16 by f32 into f16", NABLA_OP_MUL, f16, f32, f16, {33, 4, 3, 1}, {33, 4, 1, 1}, layout::dense, false},
        {"sub f16 and f32 into f32", NABLA_OP_SUB, f16, f32, f32, {20, 7, 1, 2}, {1, 7, 1, 2}, layout::dense, false},
        {"add bf16", NABLA_OP_ADD, bf16, bf16, bf16, {48, 3, 2, 2}, {48, 3, 2, 2}, layout::dense, false},
        {"mul bf16 by f32", NABLA_OP_MUL, bf16, f32, bf16, {48, 3, 2, 2}, {48, 1, 1, 2}, layout::src0_permuted, false},
        {"add f32, flat form", NABLA_OP_ADD, f32, f32, f32, {11, 5, 3, 2}, {11, 1, 3, 1}, layout::dense, true},
        {"mul f16 by f32, flat form, permuted",
         NABLA_OP_MUL,
         f16,
         f32,
         f16,
         {12, 5, 3, 2},
         {1, 5, 3, 2},
         layout::src0_permuted,
         true},
        {"add bf16, flat form", NABLA_OP_ADD, bf16, bf16, bf16, {7, 9, 2, 1}, {7, 9, 1, 1}, layout::dense, true},
        {"div f32 by a scalar", NABLA_OP_DIV, f32, f32, f32, {30, 4, 2, 1}, {1, 1, 1, 1}, layout::dense, false},
        {"div f16 by f32 rows", NABLA_OP_DIV, f16, f32, f16, {30, 4, 2, 1}, {30, 1, 2, 1}, layout::dense, false},
        {"div bf16, flat form", NABLA_OP_DIV, bf16, bf16, bf16, {30, 4, 2, 1}, {30, 4, 1, 1}, layout::dense, true},
        {"repeat f32", NABLA_OP_REPEAT, f32, f32, f32, {12, 4, 3, 2}, {3, 2, 3, 1}, layout::dense, false},
        {"repeat f16, flat form", NABLA_OP_REPEAT, f16, f16, f16, {12, 4, 3, 2}, {4, 4, 1, 2}, layout::dense, true},
        {"repeat bf16 of a row view",
         NABLA_OP_REPEAT,
         bf16,
         bf16,
         bf16,
         {8, 6, 2, 1},
         {8, 3, 1, 1},
         layout::src1_row_view,
         false},
    };
    // The fixed seed repeats the same values on each run. The generator is shared by all cases, so
    // adding or moving one changes the values of those after it.
    std::mt19937 rng(201);
    for (const single_case & k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = make_ctx(8, false);
        nabla_context * c = ctx.get();
        nabla_tensor * b = operand(c, k.t1, k.ne1, k.lay, false);
        nabla_tensor * node;
        if (k.op == NABLA_OP_REPEAT) {
            // REPEAT takes its shape from a tensor made just for that, and the t0 of the case is
            // not used.
            node = nabla_repeat(c, b, nabla_new_tensor_4d(c, k.td, k.ne[0], k.ne[1], k.ne[2], k.ne[3]));
        } else {
            nabla_tensor * a = operand(c, k.t0, k.ne, k.lay, true);
            // A view is filled through its base, so the skipped rows hold random values as well. A
            // body with a wrong stride then reads visibly wrong numbers.
            fill(a->view_src ? a->view_src : a, rng, -4.0f, 4.0f);
            node = node_of(c, k.op, k.td, a, b, a->ne);
        }
        // divisors away from zero
        fill(b->view_src ? b->view_src : b, rng, k.op == NABLA_OP_DIV ? 0.5f : -4.0f, 4.0f);
        // The CPU result is computed into the node's own memory, so it must be saved before that
        // memory is reused for the host run.
        cpu_compute(c, node);
        const std::vector<uint8_t> cpu = bytes_of(node);
        // The pattern wipes the CPU result. Without it, an element that no thread writes would
        // still hold the right answer.
        std::memset(node->data, 0xA5, nabla_nbytes(node));
        host_run_node(node, k.force_unravel);
        // Addition, subtraction, multiplication and copying are exactly rounded, so both sides
        // must agree in every bit.
        if (k.op != NABLA_OP_DIV) {
            EXPECT_EQ(bytes_of(node), cpu);
            continue;
        }
        // the device divides approximately (2 ulp in float) before rounding to the node's type
        nabla_tensor ref = *node;
        // A copy of the node's header is pointed at the saved CPU bytes, so value_at can read both
        // results with the same strides. The copy is read only and must not outlive cpu.
        ref.data = (void *) cpu.data();
        for (int64_t i = 0; i < nabla_nelements(node); ++i) {
            // Splits the running number into four indices: in a (30, 4, 2, 1) node, 157 becomes
            // (7, 1, 1, 0).
            const int64_t i0 = i % node->ne[0], i1 = i / node->ne[0] % node->ne[1];
            const int64_t i2 = i / node->ne[0] / node->ne[1] % node->ne[2],
                          i3 = i / node->ne[0] / node->ne[1] / node->ne[2];
            const float want = value_at(&ref, i0, i1, i2, i3), got = value_at(node, i0, i1, i2, i3);
            // Relative steps, a little above 2^-22 for f32, 2^-10 for f16 and 2^-7 for bf16; the
            // last two match the 10 and 7 fraction bits of those formats. For an f16 quotient of 2
            // the tolerance is about 0.0039, two steps of the format. A NaN fails the comparison.
            const float ulp = k.td == f32 ? 2.4e-7f : k.td == f16 ? 9.8e-4f : 7.9e-3f;
            ASSERT_LE(std::fabs(got - want), 2.0f * ulp * std::fabs(want)) << i;
        }
    }
}

// REPEAT from f32 into f16 and bf16: the repeated values, each rounded to the node's type.
TEST(CudaBinBcastHost, RepeatConvertsToTheNodeType) {
    // The reference is the library's scalar conversion, not a CPU run of the node.
    for (nabla_type td : {NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
        SCOPED_TRACE(nabla_type_name(td));
        auto ctx = make_ctx(1, false);
        nabla_context * c = ctx.get();
        nabla_tensor * src = nabla_new_tensor_1d(c, NABLA_TYPE_F32, 2);
        ((float *) src->data)[0] = 1.0f / 3.0f;
        ((float *) src->data)[1] = -1234.567f;
        const int64_t ne[4] = {6, 2, 1, 1};
        nabla_tensor * node = node_of(c, NABLA_OP_REPEAT, td, src, nullptr, ne);
        host_run_node(node, false);
        for (int64_t i = 0; i < 12; ++i) {
            // Rows have 6 elements, a whole number of copies of the 2 source values, so the second
            // row starts with the first value again and i % 2 holds across rows.
            const float v = ((float *) src->data)[i % 2];
            // Neither source value fits the narrow types, so rounding is really tested: -1234.567
            // becomes -1235 in f16, where steps are 1 at that size, and -1232 in bf16, where they
            // are 8.
            const uint16_t want = td == NABLA_TYPE_F16 ? nabla_fp32_to_fp16(v) : nabla_fp32_to_bf16(v).bits;
            uint16_t got;
            std::memcpy(&got, (const char *) node->data + 2 * i, 2);
            EXPECT_EQ(got, want) << i;
        }
    }
}

TEST(CudaBinBcastHost, RepeatBackEqualsTheCpu) {
    // Each destination element is the sum of the tiles laid over it. (8, 4) onto (4, 2) adds 2 * 2
    // = 4 values, the fully tiled case 2 * 2 * 3 * 2 = 24, and the same shape just one.
    const struct {
        const char * name;
        std::vector<int64_t> src, dst;
        bool permuted;
    } cases[] = {
        {"tiles of (8, 4) onto (4, 2)", {8, 4, 1, 1}, {4, 2, 1, 1}, false},
        {"every dimension tiled", {6, 4, 6, 4}, {3, 2, 2, 2}, false},
        {"same shape copies", {33, 3, 2, 1}, {33, 3, 2, 1}, false},
        {"a permuted source", {10, 4, 6, 1}, {5, 2, 3, 1}, true},
    };
    std::mt19937 rng(7);
    for (const auto & k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = make_ctx(1, false);
        nabla_context * c = ctx.get();
        nabla_tensor * src;
        if (k.permuted) {
            // The base has dimensions 1 and 2 exchanged, so the permuted source gets the extents
            // of the case with strides that are not dense. It is filled before the permutation,
            // while its memory is still in plain order.
            nabla_tensor * base = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k.src[0], k.src[2], k.src[1], k.src[3]);
            fill(base, rng, -2.0f, 2.0f);
            src = nabla_permute(c, base, 0, 2, 1, 3);
        } else {
            src = nabla_new_tensor_4d(c, NABLA_TYPE_F32, k.src[0], k.src[1], k.src[2], k.src[3]);
            fill(src, rng, -2.0f, 2.0f);
        }
        nabla_tensor * node =
            repeat_back_node(c, src, nabla_new_tensor_4d(c, NABLA_TYPE_F32, k.dst[0], k.dst[1], k.dst[2], k.dst[3]));
        cpu_compute(c, node);
        const std::vector<uint8_t> cpu = bytes_of(node);
        std::memset(node->data, 0xA5, nabla_nbytes(node));
        const nabla_cuda_repeat_back_plan p = nabla_cuda_plan_repeat_back(node);
        for (int64_t z = 0; z < p.grid.z; ++z) {
            for (int64_t y = 0; y < p.grid.y; ++y) {
                // Blocks are 32 threads wide in x and one in y and z. A destination 33 wide runs
                // 64 threads per row, and the 31 beyond the row must write nothing.
                for (int64_t x = 0; x < (int64_t) p.grid.x * 32; ++x) {
                    nabla_cuda_repeat_back_thread(x, y, z, (const float *) src->data, (float *) node->data, p.args);
                }
            }
        }
        // Float sums depend on the order of the additions, so equal bytes also require that the
        // tiles are added in an order that gives the CPU's rounding.
        EXPECT_EQ(bytes_of(node), cpu);
    }
}

// A chain x1 = a op b1, ..., xn = x(n-1) op bn as its fused record: one launch over the record,
// written into xn's memory alone.
TEST(CudaBinBcastHost, FusedChainsWriteOnlyTheLastNode) {
    const struct {
        const char * name;
        nabla_op op;
        nabla_type type;
        int n;
        std::vector<int64_t> ne1;
        bool force_unravel;
    } cases[] = {
        {"add f32, 3 nodes, bias rows", NABLA_OP_ADD, NABLA_TYPE_F32, 3, {64, 1, 1, 1}, false},
        {"add f32, 8 nodes, same shape", NABLA_OP_ADD, NABLA_TYPE_F32, 8, {64, 6, 2, 1}, false},
        {"mul f32, 8 nodes, flat form", NABLA_OP_MUL, NABLA_TYPE_F32, 8, {1, 6, 2, 1}, true},
        {"add f16, 3 nodes", NABLA_OP_ADD, NABLA_TYPE_F16, 3, {64, 1, 2, 1}, false},
        {"mul f16, 8 nodes", NABLA_OP_MUL, NABLA_TYPE_F16, 8, {64, 6, 1, 1}, false},
        {"add bf16, 8 nodes", NABLA_OP_ADD, NABLA_TYPE_BF16, 8, {64, 6, 2, 1}, false},
    };
    std::mt19937 rng(42);
    for (const auto & k : cases) {
        SCOPED_TRACE(k.name);
        auto ctx = make_ctx(4, false);
        nabla_context * c = ctx.get();
        nabla_tensor * a = nabla_new_tensor_4d(c, k.type, 64, 6, 2, 1);
        const bool mul = k.op == NABLA_OP_MUL;
        // Factors for MUL stay between 0.5 and 1.5. The longest chain multiplies nine of them, so
        // results lie between about 0.002 and 38.5, well inside the normal range of f16.
        fill(a, rng, mul ? 0.5f : -4.0f, mul ? 1.5f : 4.0f);
        std::vector<nabla_tensor *> nodes;
        nabla_tensor * x = a;
        for (int i = 0; i < k.n; ++i) {
            nabla_tensor * b = nabla_new_tensor_4d(c, k.type, k.ne1[0], k.ne1[1], k.ne1[2], k.ne1[3]);
            fill(b, rng, mul ? 0.5f : -4.0f, mul ? 1.5f : 4.0f);
            // Each result becomes the first operand of the next node, and every node has memory of
            // its own. The later check for unwritten nodes relies on that.
            x = mul ? nabla_mul(c, x, b) : nabla_add(c, x, b);
            nodes.push_back(x);
        }
        cpu_compute(c, nodes.back());
        const std::vector<uint8_t> cpu = bytes_of(nodes.back());
        // the float chain over the same operands, rounded once
        std::vector<float> chain(nabla_nelements(a));
        // The chain is kept in float from start to end, with the operand index wrapped by each
        // extent of b for broadcasting. 384 is one plane, 64 * 6.
        for (int64_t i = 0; i < (int64_t) chain.size(); ++i) {
            const int64_t i0 = i % 64, i1 = i / 64 % 6, i2 = i / 384;
            float r = value_at(a, i0, i1, i2, 0);
            for (nabla_tensor * node : nodes) {
                const nabla_tensor * b = node->src[1];
                const float v = value_at(b, i0 % b->ne[0], i1 % b->ne[1], i2 % b->ne[2], 0);
                r = mul ? r * v : r + v;
            }
            chain[i] = r;
        }
        // All nodes are overwritten, the inner ones included. They then show whether the fused run
        // touched them, and the last one shows whether every element was written.
        for (nabla_tensor * node : nodes) {
            std::memset(node->data, 0xA5, nabla_nbytes(node));
        }
        // The record has the first operand in src[0], the second operands behind it, and the
        // memory of the last node as its data. It is a local copy, so the graph's nodes keep their
        // own sources.
        nabla_tensor rec = nabla_cuda_fused_binbcast_record(nodes.data(), k.n);
        EXPECT_EQ(rec.src[0], a);
        if (mul) {
            // The chain length is a template argument, so the runtime value can only choose
            // between the lengths spelled out here. Cases must have 3 or 8 nodes; a different
            // length needs its own branch.
            k.n == 3 ? host_run_types<op_mul, 3>(rec.src[0], rec.src[1], &rec, a->data, k.force_unravel)
                     : host_run_types<op_mul, 8>(rec.src[0], rec.src[1], &rec, a->data, k.force_unravel);
        } else {
            k.n == 3 ? host_run_types<op_add, 3>(rec.src[0], rec.src[1], &rec, a->data, k.force_unravel)
                     : host_run_types<op_add, 8>(rec.src[0], rec.src[1], &rec, a->data, k.force_unravel);
        }
        for (int i = 0; i + 1 < k.n; ++i) {
            // The pattern must survive in every node but the last, since the fused launch keeps
            // its intermediate values to itself.
            const std::vector<uint8_t> mem = bytes_of(nodes[i]);
            EXPECT_EQ(mem, std::vector<uint8_t>(mem.size(), 0xA5)) << "node " << i + 1 << " was written";
        }
        const nabla_tensor * last = nodes.back();
        if (k.type == NABLA_TYPE_F32) {
            EXPECT_EQ(bytes_of(last), cpu);   // the CPU's nodes round to float exactly as the chain does
            continue;
        }
        int differs = 0;
        for (int64_t i = 0; i < (int64_t) chain.size(); ++i) {
            uint16_t got, cpu_v;
            std::memcpy(&got, (const char *) last->data + 2 * i, 2);
            std::memcpy(&cpu_v, cpu.data() + 2 * i, 2);
            // The fused result must equal the float chain rounded a single time to the node's
            // type. The CPU bytes are not the reference for f16 and bf16.
            const uint16_t want =
                k.type == NABLA_TYPE_F16 ? nabla_fp32_to_fp16(chain[i]) : nabla_fp32_to_bf16(chain[i]).bits;
            ASSERT_EQ(got, want) << i;
            // Counts the elements where rounding once and rounding after every node give different
            // bits. A count of zero would mean that the data cannot tell the two apart.
            differs += got != cpu_v;
        }
        // the CPU rounds after every node, the fused chain once
        EXPECT_GT(differs, 0);
    }
}

}   // namespace
