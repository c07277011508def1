/*
 * Decides on the host how a broadcast is launched, reading shapes and strides but no tensor data.
 * The checked planner copies the three shapes, folds leading dimensions that src1 does not repeat,
 * turns byte strides into element strides, tests them against the kernels' 32-bit limits and then
 * picks block and grid. The launch planner and the support answer both call it and differ only in
 * how they treat a failed check, so they cannot drift apart. Repeat-back has a shorter planner of
 * its own, whose grid test is also open to callers.
 */
#include "cuda-binbcast-plan.h"

#include <algorithm>
#include <limits>

// A failed check names the condition as the kernels' argument names spell it; the planner stops on
// it, the support answer declines the node.
#define BCAST_CHECK(cond, what)   \
    do {                          \
        if (!(cond)) {            \
            fail.text = what;     \
            fail.line = __LINE__; \
            return false;         \
        }                         \
    } while (0)

namespace {

// Kept as a signed 64-bit value so that it compares directly with the extents; the unsigned
// strides need the cast seen in their checks.
constexpr int64_t U32_MAX = std::numeric_limits<uint32_t>::max();
// The most threads a regular block may have, and the exact size of an unravel block.
constexpr uint32_t BLOCK_SIZE = 128;

// A working copy of a tensor's extents and byte strides, because folding rewrites both and the
// tensors are const.
struct shape {
    int64_t ne[4];
    uint64_t nb[4];
};

shape shape_of(const nabla_tensor * t) {
    shape s;
    for (int k = 0; k < 4; ++k) {
        s.ne[k] = t->ne[k];
        s.nb[k] = t->nb[k];
    }
    return s;
}

// Folds dimension 1 into dimension 0: strides first, from the extents before the fold.
void fold(shape & s) {
    // In a packed layout nb[j] * ne[j] is the stride of dimension j + 1, which moves into place j.
    // Extents 4, 3, 2, 1 with strides 4, 16, 48, 96 become 12, 2, 1, 1 with strides 4, 48, 96, 96.
    // Changing the extents first would spoil these products.
    for (int j = 1; j < 4; ++j) {
        s.nb[j] *= (uint64_t) s.ne[j];
    }
    s.ne[0] *= s.ne[1];
    s.ne[1] = s.ne[2];
    s.ne[2] = s.ne[3];
    s.ne[3] = 1;
}

// Block extents are mostly powers of two: a shift then, a division otherwise.
uint64_t ceil_div(uint64_t a, uint32_t b) {
    // The power-of-two test is also true for 0, where the bit count is undefined, so b must be at
    // least 1. For 300 over 128 the result is 427 >> 7 = 3.
    if ((b & (b - 1)) == 0) {
        return (a + b - 1) >> __builtin_ctz(b);
    }
    return (a + b - 1) / b;
}

// Most extents here are 1 (broadcast or folded dimensions): their triple needs no call.
uint3 fastdiv_of(uint64_t d) { return d == 1 ? uint3{1, 0, 1} : nabla_cuda_fastdiv_init(d); }

// Rounds down, and needs a nonzero b as well: 128 over 10 gives 12.
uint32_t div_u32(uint32_t a, uint32_t b) { return (b & (b - 1)) == 0 ? a >> __builtin_ctz(b) : a / b; }

// Shift and mask that replace division by an element size. Four bytes give shift 2 and mask 3: a
// stride of 4096 becomes 1024 elements, and 4098 leaves 4098 & 3 = 2. The assertion stops the
// program even when only the support question is asked, so callers settle the types first.
struct elem {
    uint32_t shift;
    uint64_t mask;
    explicit elem(size_t size) : shift((uint32_t) __builtin_ctzll(size)), mask(size - 1) {
        NABLA_ASSERT(size != 0 && (size & (size - 1)) == 0);
    }
};

// Filled by the check macro with the condition and its own line, so that the abort points to the
// failed check and not to the shared call.
struct failure {
    const char * text = nullptr;
    int line = 0;
};

// The plan, or false with the first check it fails.
bool plan_checked(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst, size_t src0_size,
                  size_t src1_size, size_t dst_size, nabla_cuda_bcast_plan & p, failure & fail) {
    // Clearing the plan leaves the division triples of the form not chosen at zero.
    p = {};
    shape d = shape_of(dst);
    shape a = shape_of(src0);
    shape b = shape_of(src1);
    for (int k = 0; k < 4; ++k) {
        // (a quotient below 2 without a division: the usual broadcast and same-size cases)
        p.nr[k] = b.ne[k] < d.ne[k] ? 0 : b.ne[k] < 2 * d.ne[k] ? 1 : (int32_t) (b.ne[k] / d.ne[k]);
    }

    // Leading dimensions in which src1 is not broadcast become one long dimension 0 (the first
    // fold needs nr[0] and nr[1] at 1; the layout is asked only then).
    if (p.nr[0] == 1 && p.nr[1] == 1 && nabla_is_contiguous(src0) && nabla_is_contiguous(src1) &&
        !nabla_is_permuted(src0) && !nabla_is_permuted(src1)) {
        // Ends at the first repeated dimension. With dst 4, 3, 5, 2 and src1 4, 3, 1, 2, nr is 1,
        // 1, 0, 1, so one fold is made, leaving dst 12, 5, 2, 1 and src1 12, 1, 2, 1. The three
        // shapes are folded together to keep their dimensions aligned.
        for (int k = 0; k < 4 && p.nr[k] == 1; ++k) {
            if (k >= 1) {
                fold(d);
                fold(a);
                fold(b);
                p.n_merges++;
            }
        }
    }
    const int64_t ne0 = d.ne[0], ne1 = d.ne[1], ne2 = d.ne[2], ne3 = d.ne[3];
    const int64_t * cne1 = b.ne;
    const uint64_t nb0 = d.nb[0], nb1 = d.nb[1], nb2 = d.nb[2], nb3 = d.nb[3];
    const uint64_t nb00 = a.nb[0], nb01 = a.nb[1], nb02 = a.nb[2], nb03 = a.nb[3];
    const uint64_t nb10 = b.nb[0], nb11 = b.nb[1], nb12 = b.nb[2], nb13 = b.nb[3];
    // element sizes are powers of two: shifts and masks instead of 64-bit divisions
    const elem dt(dst_size), at(src0_size), bt(src1_size);
    // A shift silently drops a remainder; the mask checks below reject such strides, so no
    // truncated one reaches the plan.
    const uint64_t s1 = nb1 >> dt.shift, s2 = nb2 >> dt.shift, s3 = nb3 >> dt.shift;
    const uint64_t s00 = nb00 >> at.shift, s01 = nb01 >> at.shift, s02 = nb02 >> at.shift, s03 = nb03 >> at.shift;
    const uint64_t s10 = nb10 >> bt.shift, s11 = nb11 >> bt.shift, s12 = nb12 >> bt.shift, s13 = nb13 >> bt.shift;

    // The narrowing casts to uint32_t further down rely on these limits, as a larger extent or
    // stride would wrap. The first failing check in this order is the one reported.
    BCAST_CHECK(ne0 <= U32_MAX, "ne0 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(ne1 <= U32_MAX, "ne1 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(ne2 <= U32_MAX, "ne2 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(ne3 <= U32_MAX, "ne3 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s1 <= (uint64_t) U32_MAX, "s1 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s2 <= (uint64_t) U32_MAX, "s2 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s3 <= (uint64_t) U32_MAX, "s3 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s00 <= (uint64_t) U32_MAX, "s00 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s01 <= (uint64_t) U32_MAX, "s01 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s02 <= (uint64_t) U32_MAX, "s02 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s03 <= (uint64_t) U32_MAX, "s03 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s10 <= (uint64_t) U32_MAX, "s10 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s11 <= (uint64_t) U32_MAX, "s11 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s12 <= (uint64_t) U32_MAX, "s12 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(s13 <= (uint64_t) U32_MAX, "s13 <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(cne1[0] <= U32_MAX, "cne1[0] <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(cne1[1] <= U32_MAX, "cne1[1] <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(cne1[2] <= U32_MAX, "cne1[2] <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(cne1[3] <= U32_MAX, "cne1[3] <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK((nb0 & dt.mask) == 0, "nb0 % sizeof(dst_t) == 0");
    BCAST_CHECK((nb1 & dt.mask) == 0, "nb1 % sizeof(dst_t) == 0");
    BCAST_CHECK((nb2 & dt.mask) == 0, "nb2 % sizeof(dst_t) == 0");
    BCAST_CHECK((nb3 & dt.mask) == 0, "nb3 % sizeof(dst_t) == 0");
    BCAST_CHECK((nb00 & at.mask) == 0, "nb00 % sizeof(src0_t) == 0");
    BCAST_CHECK((nb01 & at.mask) == 0, "nb01 % sizeof(src0_t) == 0");
    BCAST_CHECK((nb02 & at.mask) == 0, "nb02 % sizeof(src0_t) == 0");
    BCAST_CHECK((nb03 & at.mask) == 0, "nb03 % sizeof(src0_t) == 0");
    BCAST_CHECK((nb10 & bt.mask) == 0, "nb10 % sizeof(src1_t) == 0");
    BCAST_CHECK((nb11 & bt.mask) == 0, "nb11 % sizeof(src1_t) == 0");
    BCAST_CHECK((nb12 & bt.mask) == 0, "nb12 % sizeof(src1_t) == 0");
    BCAST_CHECK((nb13 & bt.mask) == 0, "nb13 % sizeof(src1_t) == 0");
    // The two outer dimensions share the z axis, so their product has to fit as well.
    BCAST_CHECK(ne2 * ne3 <= U32_MAX, "ne2 * ne3 <= std::numeric_limits<unsigned int>::max()");

    for (int k = 0; k < 4; ++k) {
        p.ne[k] = d.ne[k];
        p.ne1[k] = cne1[k];
    }
    p.s.s1 = (uint32_t) s1;
    p.s.s2 = (uint32_t) s2;
    p.s.s3 = (uint32_t) s3;
    p.s.s00 = (uint32_t) s00;
    p.s.s01 = (uint32_t) s01;
    p.s.s02 = (uint32_t) s02;
    p.s.s03 = (uint32_t) s03;
    p.s.s10 = (uint32_t) s10;
    p.s.s11 = (uint32_t) s11;
    p.s.s12 = (uint32_t) s12;
    p.s.s13 = (uint32_t) s13;

    // About half a row of x threads (each takes two or three elements), then rows, then up to 64
    // (i2, i3) pairs, never more than 128 threads.
    const int64_t hne0 = std::max(ne0 / 2, (int64_t) 1);
    const uint32_t ne23 = (uint32_t) (ne2 * ne3);
    dim3 block_dims;
    // After the merge, extents 8, 10, 4, 1 give hne0 = 4, so x = 4, y = min(32, 10) = 10 and z =
    // min(3, 4) = 3, which is 120 threads. Since dst is not empty, each extent is at least 1 and
    // no later division meets a zero.
    block_dims.x = (uint32_t) std::min<int64_t>(hne0, BLOCK_SIZE);
    block_dims.y = (uint32_t) std::min<int64_t>(div_u32(BLOCK_SIZE, block_dims.x), ne1);
    block_dims.z = std::min(std::min(div_u32(div_u32(BLOCK_SIZE, block_dims.x), block_dims.y), ne23), 64u);
    dim3 block_nums;
    // Rounding up can cover more positions than dst has: 10 rows in blocks of 4 take 3 blocks, or
    // 12 rows.
    block_nums.x = (uint32_t) ceil_div((uint64_t) hne0, block_dims.x);
    block_nums.y = (uint32_t) ceil_div((uint64_t) ne1, block_dims.y);
    block_nums.z = (uint32_t) ceil_div(ne23, block_dims.z);

    // the fast division takes divisors up to 2^31
    constexpr int64_t DIV_MAX = (int64_t) 1 << 31;
    // Narrower than the earlier limit on the same extents: 3000000000 passes there and fails here.
    BCAST_CHECK(cne1[0] <= DIV_MAX && cne1[1] <= DIV_MAX && cne1[2] <= DIV_MAX && cne1[3] <= DIV_MAX,
                "cne1[k] <= 2^31 (fast division)");
    p.s.ne10 = fastdiv_of((uint32_t) cne1[0]);
    p.s.ne11 = fastdiv_of((uint32_t) cne1[1]);
    p.s.ne12 = fastdiv_of((uint32_t) cne1[2]);
    p.s.ne13 = fastdiv_of((uint32_t) cne1[3]);

    // CUDA allows 65535 blocks in y and z but far more in x, so a larger launch becomes one flat
    // row of blocks with at least a thread per element. Merged extents 256, 100000, 1, 1 give y =
    // 1 and 100000 blocks in y, so the flat form takes 25600000 / 128 = 200000 blocks in x.
    if (block_nums.z > 65535 || block_nums.y > 65535) {
        const int64_t block_num = (ne0 * ne1 * ne2 * ne3 + BLOCK_SIZE - 1) / BLOCK_SIZE;
        const int64_t block_size = BLOCK_SIZE;
        BCAST_CHECK(block_num <= U32_MAX, "block_num <= std::numeric_limits<uint32_t>::max()");
        // Tighter than the check before it: the thread count has to fit in 32 bits, which allows
        // at most 33554431 blocks.
        BCAST_CHECK(block_num * block_size <= U32_MAX,
                    "block_num * block_size <= std::numeric_limits<uint32_t>::max()");
        BCAST_CHECK(ne0 * ne1 <= U32_MAX, "ne0 * ne1 <= std::numeric_limits<uint32_t>::max()");
        BCAST_CHECK(ne0 * ne1 * ne2 <= U32_MAX, "ne0 * ne1 * ne2 <= std::numeric_limits<uint32_t>::max()");
        BCAST_CHECK(ne0 * ne1 * ne2 <= DIV_MAX, "ne0 * ne1 * ne2 <= 2^31 (fast division)");
        // Divisors for taking a flat element index apart. The largest product was just held to
        // 2^31, and with extents of at least 1 that bounds the other four.
        p.ne012_fd = fastdiv_of((uint64_t) (ne0 * ne1 * ne2));
        p.ne01_fd = fastdiv_of((uint64_t) (ne0 * ne1));
        p.ne0_fd = fastdiv_of((uint64_t) ne0);
        p.ne1_fd = fastdiv_of((uint64_t) ne1);
        p.ne2_fd = fastdiv_of((uint64_t) ne2);
        p.form = nabla_cuda_bcast_form::unravel;
        p.grid = dim3((uint32_t) block_num, 1, 1);
        p.block = dim3(BLOCK_SIZE, 1, 1);
        return true;
    }
    // Rounding up to whole blocks can pass the limit even where the extent itself does not, hence
    // a second round of checks.
    BCAST_CHECK(int64_t(block_nums.x) * block_dims.x <= U32_MAX,
                "int64_t(block_nums.x) * block_dims.x <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(int64_t(block_nums.y) * block_dims.y <= U32_MAX,
                "int64_t(block_nums.y) * block_dims.y <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(int64_t(block_nums.z) * block_dims.z <= U32_MAX,
                "int64_t(block_nums.z) * block_dims.z <= std::numeric_limits<uint32_t>::max()");
    BCAST_CHECK(ne3 <= DIV_MAX, "ne3 <= 2^31 (fast division)");
    // The one triple that only the regular form sets; the unravel form has returned by now.
    p.ne3_fd = fastdiv_of((uint64_t) ne3);
    p.form = nabla_cuda_bcast_form::regular;
    p.grid = block_nums;
    p.block = block_dims;
    return true;
}

}   // namespace

// The repeat-back planner stops on a failed check.
#define BCAST_STOP(cond, what)                                                \
    do {                                                                      \
        if (!(cond)) {                                                        \
            nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", what); \
        }                                                                     \
    } while (0)

nabla_cuda_bcast_plan nabla_cuda_plan_bin_bcast(const nabla_tensor * src0, const nabla_tensor * src1,
                                                const nabla_tensor * dst, size_t src0_size, size_t src1_size,
                                                size_t dst_size) {
    nabla_cuda_bcast_plan p;
    failure fail;
    if (!plan_checked(src0, src1, dst, src0_size, src1_size, dst_size, p, fail)) {
        nabla_abort(__FILE__, fail.line, "NABLA_ASSERT(%s) failed", fail.text);
    }
    return p;
}

// Builds the whole plan and drops it, so a check added to the planner counts here without further
// change.
bool nabla_cuda_bin_bcast_fits(const nabla_tensor * src0, const nabla_tensor * src1, const nabla_tensor * dst,
                               size_t src0_size, size_t src1_size, size_t dst_size) {
    nabla_cuda_bcast_plan p;
    failure fail;
    return plan_checked(src0, src1, dst, src0_size, src1_size, dst_size, p, fail);
}

bool nabla_cuda_repeat_back_grid_fits(const nabla_tensor * dst) {
    // Column blocks are rounded up: 100 columns take (100 + 31) / 32 = 4.
    return dst->ne[2] * dst->ne[3] <= (1 << 15) && dst->ne[1] <= 65535 && (dst->ne[0] + 31) / 32 <= INT32_MAX;
}

nabla_cuda_repeat_back_plan nabla_cuda_plan_repeat_back(const nabla_tensor * dst) {
    const nabla_tensor * src0 = dst->src[0];
    NABLA_ASSERT(src0->type == dst->type);
    NABLA_ASSERT(nabla_is_contiguous(dst));
    NABLA_ASSERT(nabla_can_repeat(dst, src0));
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // Tested apart from the grid check, whose message names only the row and column limits, so
    // that too many planes are reported as such.
    BCAST_STOP(ne2 * ne3 <= (1 << 15), "ne2*ne3 <= (1 << 15)");
    // the grid's y extent is the rows, its x the 32-value column blocks
    BCAST_STOP(nabla_cuda_repeat_back_grid_fits(dst), "ne1 <= 65535 && (ne0 + 31) / 32 <= INT32_MAX");
    const size_t ts = nabla_type_size(src0->type);
    // float is the only element type with a kernel
    BCAST_STOP(dst->type == NABLA_TYPE_F32, "false");
    nabla_cuda_repeat_back_plan p;
    // Source extents, source strides in elements, then dst extents. For f32, byte strides of 4 and
    // 400 become 1 and 100.
    p.args = {src0->ne[0],
              src0->ne[1],
              src0->ne[2],
              src0->ne[3],
              src0->nb[0] / ts,
              src0->nb[1] / ts,
              src0->nb[2] / ts,
              src0->nb[3] / ts,
              ne0,
              ne1,
              ne2,
              ne3};
    // A dst of 100, 8, 4, 2 gives a grid of 4, 8, 8, with planes and samples sharing z.
    p.grid = dim3((uint32_t) ((ne0 + 31) / 32), (uint32_t) ne1, (uint32_t) (ne2 * ne3));
    return p;
}
