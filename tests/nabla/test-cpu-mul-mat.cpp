// CPU matrix products (MUL_MAT, MUL_MAT_ID) computed by the CPU graph planner and thread team:
// every weight type with a dot-product kernel, several column counts, broadcast weights,
// strided activations and 1, 4 and 16 threads. Results must be byte-identical whatever the
// thread count, and close to a scalar reference that dequantizes both operands (the activations
// after the same conversion the kernel sees) and sums in double.
#include "nabla.h"
#include "nabla-cpu.h"
#include "base/nabla-quant-blocks.h"
#include "quant/nabla-quants.h"
#include "abort-capture.h"
#include "cpu-test-util.h"
#include "test-support.h"

#include "cpu/ops/mul-mat.h"
#include "cpu/vec/nabla-cpu-tables.h"
#include "cpu/quant-dot/nabla-cpu-traits.h"
#include "cpu/ops/ops.h"
#include "cpu/gemm/repack.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using tarn_test::half_offsets;

struct CpuInit : ::testing::Environment {
    void SetUp() override { nabla_cpu_init(); }
};
const auto * g_env = ::testing::AddGlobalTestEnvironment(new CpuInit);

constexpr int64_t K = 256;   // row length: one super-block of the largest block types

// Weight types the CPU can multiply (those with a dot-product kernel).
std::vector<nabla_type> dot_types() {
    std::vector<nabla_type> r;
    for (int t = 0; t < NABLA_TYPE_COUNT; ++t) {
        if (nabla_type_name((nabla_type) t) == nullptr) continue;
        if (nabla_get_type_traits_cpu((nabla_type) t)->vec_dot != nullptr) r.push_back((nabla_type) t);
    }
    return r;
}

// Fills n elements of weights of type t (whole rows) with random data of sane magnitude.
void fill_weights(nabla_type t, void * dst, int64_t n, uint64_t seed) {
    if (t == NABLA_TYPE_F32 || t == NABLA_TYPE_F16 || t == NABLA_TYPE_BF16) {
        const auto v = tarn_test::random_uniform((size_t) n, -1.0f, 1.0f, seed);
        nabla_get_type_traits_cpu(t)->from_float(v.data(), dst, n);
        return;
    }
    std::mt19937_64 g(seed);
    uint8_t * p = (uint8_t *) dst;
    const size_t bytes = nabla_row_size(t, n);
    for (size_t i = 0; i < bytes; ++i) p[i] = (uint8_t) g();
    const size_t  bsz  = nabla_type_size(t);
    const int64_t nblk = n / nabla_blck_size(t);
    std::uniform_real_distribution<float> ud(0.002f, 0.05f);
    for (int64_t ib = 0; ib < nblk; ++ib) {
        uint8_t * blk = p + ib * bsz;
        for (int off : half_offsets(t)) {
            const nabla_fp16_t h = nabla_fp32_to_fp16((g() & 1) ? ud(g) : -ud(g));
            memcpy(blk + off, &h, 2);
        }
        if (t == NABLA_TYPE_MXFP4) blk[0] = (uint8_t) (118 + g() % 12);
        // scale bytes with the unused top bit set are read differently by the CPU table and the row
        // dequantizer; the driver is not what decides that, so keep them out
        if (t == NABLA_TYPE_NVFP4) for (int s = 0; s < 4; ++s) blk[s] &= 0x7F;
        if (t == NABLA_TYPE_IQ1_M) blk[48 + 7] = (uint8_t) ((blk[48 + 7] & 0x0F) | 0x20 | ((g() & 1) << 7));
    }
    if (t == NABLA_TYPE_F8_E4M3) {
        for (int64_t i = 0; i < n; ++i) if ((p[i] & 0x7F) == 0x7F) p[i] ^= 0x01;
    }
}

// Dequantizes one row of any type with a row dequantizer.
std::vector<double> row_to_double(nabla_type t, const void * x, int64_t n) {
    std::vector<float> f((size_t) n);
    const nabla_to_float_t to_float = nabla_get_type_traits(t)->to_float;
    if (t == NABLA_TYPE_F32) {
        memcpy(f.data(), x, n * sizeof(float));
    } else if (t == NABLA_TYPE_Q8_1) {
        const block_q8_1 * b = (const block_q8_1 *) x;
        for (int64_t i = 0; i < n; ++i) f[i] = nabla_fp16_to_fp32(b[i / 32].d) * b[i / 32].qs[i % 32];
    } else if (t == NABLA_TYPE_Q8_K) {
        const block_q8_K * b = (const block_q8_K *) x;
        for (int64_t i = 0; i < n; ++i) f[i] = b[i / 256].d * b[i / 256].qs[i % 256];
    } else {
        EXPECT_NE(to_float, nullptr) << nabla_type_name(t);
        if (to_float == nullptr) return std::vector<double>((size_t) n, 0.0);
        to_float(x, f.data(), n);
    }
    return std::vector<double>(f.begin(), f.end());
}

// The activation row as the kernel sees it: src1's row converted to the weight's vec_dot_type.
std::vector<double> activation_as_seen(nabla_type wtype, nabla_type atype, const void * row, int64_t n) {
    const nabla_type vt = nabla_get_type_traits_cpu(wtype)->vec_dot_type;
    if (atype == vt) return row_to_double(vt, row, n);
    const std::vector<double> wide = row_to_double(atype, row, n);
    if (vt == NABLA_TYPE_F32) return wide;
    std::vector<float> f(wide.begin(), wide.end());
    std::vector<uint8_t> conv(nabla_row_size(vt, n));
    nabla_get_type_traits_cpu(vt)->from_float(f.data(), conv.data(), n);
    return row_to_double(vt, conv.data(), n);
}

double tolerance(nabla_type t) {
    switch (t) {
        case NABLA_TYPE_Q2_K: case NABLA_TYPE_Q3_K: case NABLA_TYPE_Q4_K: case NABLA_TYPE_Q5_K:
        case NABLA_TYPE_Q6_K: case NABLA_TYPE_Q4_1: case NABLA_TYPE_Q5_1:
            return 1e-4;   // scales and mins subtract large terms
        case NABLA_TYPE_F32: case NABLA_TYPE_F16: case NABLA_TYPE_BF16:
            return 2e-6;
        default:
            return 1e-5;
    }
}

struct ctx_holder {
    nabla_context * ctx;
    explicit ctx_holder(size_t mem) { ctx = nabla_init({mem, nullptr, false}); }
    ~ctx_holder() { nabla_free(ctx); }
};

// The largest error of out (column-major: `rows` outputs a column of a's) relative to the double
// reference: each weight row (rows of the type's row size from wq) times each column of f32
// activations a as the kernel sees it, over the sum of the terms' magnitudes (non-finite: 1e9).
double worst_against_reference(nabla_type t, const void * wq, const nabla_tensor * a, int64_t rows, const float * out) {
    const int64_t k = a->ne[0];
    const size_t row_bytes = nabla_row_size(t, k);
    double worst = 0;
    for (int64_t c = 0; c < a->ne[1]; ++c) {
        const auto y = activation_as_seen(t, NABLA_TYPE_F32, (const char *) a->data + c * a->nb[1], k);
        for (int64_t r = 0; r < rows; ++r) {
            const auto x = row_to_double(t, (const uint8_t *) wq + r * row_bytes, k);
            double ref = 0, mag = 0;
            for (int64_t i = 0; i < k; ++i) {
                ref += x[i] * y[i];
                mag += std::fabs(x[i] * y[i]);
            }
            const float g = out[c * rows + r];
            worst = std::max(worst, std::isfinite(g) ? std::fabs(g - ref) / (mag + 1e-30) : 1e9);
        }
    }
    return worst;
}

// A k x rows weight of type t where the model loader puts it: the CPU_REPACK buffer where that
// buffer takes its shape, else the plain CPU buffer; wq keeps its bytes as written.
struct placed_weight {
    nabla_context * ctx = nullptr;
    nabla_backend_buffer_t buf = nullptr;
    nabla_tensor * w = nullptr;
    bool repacked = false;
    std::vector<uint8_t> wq;
    // plain: in the CPU buffer even where CPU_REPACK would take the shape
    placed_weight(nabla_type t, int64_t k, int64_t rows, uint32_t seed, bool plain = false) {
        ctx = nabla_init({nabla_tensor_overhead() * 2, nullptr, true});
        w = nabla_new_tensor_2d(ctx, t, k, rows);
        repacked = !plain && nabla_repack_select_traits(w) != nullptr;
        buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx, repacked ? nabla_repack_buffer_type()
                                                                      : nabla_backend_cpu_buffer_type());
        EXPECT_NE(buf, nullptr);
        wq.resize(nabla_row_size(t, k) * rows);
        fill_weights(t, wq.data(), k * rows, seed);
        if (buf != nullptr) {
            nabla_backend_tensor_set(w, wq.data(), 0, wq.size());
        }
    }
    ~placed_weight() {
        nabla_backend_buffer_free(buf);
        nabla_free(ctx);
    }
};

// Computes the graph of all `outs` through a CPU backend of n_threads threads; returns the threads
// the plan uses (a product must get all of them).
int compute(nabla_context * ctx, const std::vector<nabla_tensor *> & outs, int n_threads) {
    nabla_cgraph * gf = nabla_new_graph(ctx);
    for (nabla_tensor * o : outs) nabla_graph_expand(gf, o);
    nabla_backend_t be = nabla_backend_cpu_init();
    nabla_backend_set_n_threads(be, n_threads);
    EXPECT_EQ(nabla_backend_graph_compute_async(be, gf), NABLA_STATUS_SUCCESS);
    nabla_backend_synchronize(be);
    nabla_backend_free(be);
    return nabla_graph_plan(gf, n_threads, nullptr).n_threads;
}

int compute(nabla_context * ctx, nabla_tensor * out, int n_threads) {
    return compute(ctx, std::vector<nabla_tensor *>{out}, n_threads);
}

// Fills a tensor (possibly a strided view) with random activations of its type.
void fill_activations(nabla_tensor * t, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
    std::vector<float> row((size_t) t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                for (auto & v : row) v = ud(g);
                char * p = (char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                nabla_get_type_traits_cpu(t->type)->from_float(row.data(), p, t->ne[0]);
            }
}

const void * row_ptr(const nabla_tensor * t, int64_t i1, int64_t i2, int64_t i3) {
    return (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// ------------------------------------------------------------------------------------------------
// MUL_MAT
// ------------------------------------------------------------------------------------------------

struct mm_case {
    nabla_type wtype;
    nabla_type atype;   // type of src1
    int64_t    cols;    // src1 columns
    bool       strided; // src1 is a view with gaps between its rows
    int64_t    rows = 21;   // weight rows (odd: no blocked float kernel takes it)
};

std::string mm_name(const mm_case & c) {
    return std::string(nabla_type_name(c.wtype)) + "/" + nabla_type_name(c.atype) + " cols " +
           std::to_string(c.cols) + (c.strided ? " strided" : "");
}

constexpr int64_t MM_NE02 = 2, MM_NE03 = 2, MM_NE12 = 4, MM_NE13 = 4;   // r2 = r3 = 2

struct mm_built {
    nabla_tensor * w, * a, * out;
};

// The product of weights [K, M, 2, 2] broadcast over src1 [K, cols, 4, 4].
mm_built build_mul_mat(nabla_context * ctx, const mm_case & c) {
    mm_built r;
    r.w = nabla_new_tensor_4d(ctx, c.wtype, K, c.rows, MM_NE02, MM_NE03);
    fill_weights(c.wtype, r.w->data, K * c.rows * MM_NE02 * MM_NE03, 1234 + c.wtype);
    if (c.strided) {
        // every other row of a taller tensor
        nabla_tensor * big = nabla_new_tensor_4d(ctx, c.atype, K, 2 * c.cols, MM_NE12, MM_NE13);
        r.a = nabla_view_4d(ctx, big, K, c.cols, MM_NE12, MM_NE13, 2 * big->nb[1], big->nb[2], big->nb[3], 0);
    } else {
        r.a = nabla_new_tensor_4d(ctx, c.atype, K, c.cols, MM_NE12, MM_NE13);
    }
    fill_activations(r.a, 99 + c.cols);
    r.out = nabla_mul_mat(ctx, r.w, r.a);
    memset(r.out->data, 0xFF, nabla_nbytes(r.out));   // NaN: every element must be written
    return r;
}

// Largest error of the product against the dequantize-then-double reference, relative to the sum
// of |w_k * a_k| of each output.
double mul_mat_error(const mm_case & c, const mm_built & b) {
    double worst = 0;
    for (int64_t i13 = 0; i13 < MM_NE13; ++i13)
        for (int64_t i12 = 0; i12 < MM_NE12; ++i12)
            for (int64_t i11 = 0; i11 < c.cols; ++i11) {
                const auto y = activation_as_seen(c.wtype, c.atype, row_ptr(b.a, i11, i12, i13), K);
                for (int64_t i01 = 0; i01 < c.rows; ++i01) {
                    const auto x = row_to_double(c.wtype, row_ptr(b.w, i01, i12 / (MM_NE12 / MM_NE02), i13 / (MM_NE13 / MM_NE03)), K);
                    double ref = 0, mag = 0;
                    for (int64_t k = 0; k < K; ++k) {
                        ref += x[k] * y[k];
                        mag += std::fabs(x[k] * y[k]);
                    }
                    const float g = *(const float *) ((const char *) b.out->data + i01 * b.out->nb[0] +
                                                      i11 * b.out->nb[1] + i12 * b.out->nb[2] + i13 * b.out->nb[3]);
                    worst = std::max(worst, std::isfinite(g) ? std::fabs(g - ref) / (mag + 1e-30) : 1e9);
                }
            }
    return worst;
}

// Computes all cases in one graph on 1, 4 and 16 threads: the bytes of every thread count must
// equal those of the 1-thread run, which must be close to the reference.
void check_mul_mats(const std::vector<mm_case> & cases) {
    std::vector<std::vector<float>> first(cases.size());
    for (int nth : {1, 4, 16}) {
        ctx_holder h(cases.size() * (2u << 20));
        std::vector<mm_built> built;
        std::vector<nabla_tensor *> outs;
        for (const auto & c : cases) {
            built.push_back(build_mul_mat(h.ctx, c));
            outs.push_back(built.back().out);
        }
        ASSERT_EQ(compute(h.ctx, outs, nth), nth);
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(mm_name(cases[i]));
            const float * o = (const float *) built[i].out->data;
            std::vector<float> got(o, o + nabla_nelements(built[i].out));
            if (nth == 1) {
                first[i] = got;
                EXPECT_LE(mul_mat_error(cases[i], built[i]), tolerance(cases[i].wtype));
            } else {
                EXPECT_EQ(memcmp(got.data(), first[i].data(), got.size() * sizeof(float)), 0) << nth << " threads";
            }
        }
    }
}

TEST(CpuMulMat, EveryTypeColumnsAndThreads) {
    for (nabla_type t : dot_types()) {
        const nabla_type vt = nabla_get_type_traits_cpu(t)->vec_dot_type;
        std::vector<mm_case> cases;
        for (int64_t cols : {1, 7, 32}) {
            cases.push_back({t, NABLA_TYPE_F32, cols, false});
            cases.push_back({t, NABLA_TYPE_F32, cols, true});
        }
        // src1 already in the kernel's type: no conversion, its own strides address columns
        if (vt != NABLA_TYPE_F32) {
            cases.push_back({t, vt, 7, true});
            cases.push_back({t, vt, 32, false});
        }
        // a row count the blocked float kernels accept, so their path is covered once present
        cases.push_back({t, NABLA_TYPE_F32, 32, false, 64});
        check_mul_mats(cases);
        if (HasFatalFailure()) return;
    }
}

TEST(CpuMulMat, HalfActivationsAreWidened) {
    std::vector<mm_case> cases;
    for (nabla_type t : {NABLA_TYPE_F32, NABLA_TYPE_F16, NABLA_TYPE_F8_E4M3}) {
        for (nabla_type at : {NABLA_TYPE_F16, NABLA_TYPE_BF16}) {
            cases.push_back({t, at, 7, false});
            cases.push_back({t, at, 32, true});
        }
    }
    check_mul_mats(cases);
}

TEST(CpuMulMat, MatrixVectorRowsAreSharedInChunks) {
    // one column: the rows are taken in chunks from the shared counter; row counts with and
    // without a whole number of chunks, fewer rows than threads, every row checked
    for (nabla_type t : {NABLA_TYPE_Q4_0, NABLA_TYPE_F16}) {
        for (int64_t rows : {4096, 2048, 1000, 40, 3}) {
            std::vector<float> first;
            for (int nth : {1, 8, 16}) {
                SCOPED_TRACE(std::string(nabla_type_name(t)) + " rows " + std::to_string(rows) + ", " +
                             std::to_string(nth) + " threads");
                ctx_holder h(8u << 20);
                nabla_tensor * w = nabla_new_tensor_2d(h.ctx, t, K, rows);
                fill_weights(t, w->data, K * rows, 5);
                nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, K, 1);
                fill_activations(a, 6);
                nabla_tensor * out = nabla_mul_mat(h.ctx, w, a);
                memset(out->data, 0xFF, nabla_nbytes(out));
                compute(h.ctx, out, nth);
                const float * o = (const float *) out->data;
                const auto y = activation_as_seen(t, NABLA_TYPE_F32, a->data, K);
                for (int64_t r = 0; r < rows; ++r) {
                    const auto x = row_to_double(t, row_ptr(w, r, 0, 0), K);
                    double ref = 0, mag = 0;
                    for (int64_t k = 0; k < K; ++k) {
                        ref += x[k] * y[k];
                        mag += std::fabs(x[k] * y[k]);
                    }
                    ASSERT_NEAR(o[r], ref, 1e-5 * mag + 1e-30) << "row " << r;
                }
                if (nth == 1) {
                    first.assign(o, o + rows);
                } else {
                    EXPECT_EQ(memcmp(o, first.data(), rows * sizeof(float)), 0);
                }
            }
        }
    }
}

// The weight formats whose products stream several rows per pass against each activation block,
// on rows of odd block counts (a last block outside the block pairs) and of several super-blocks,
// row counts that are odd and not multiples of the rows per pass or per chunk, one column (decode)
// and 17: close to the double reference of the dequantized weights times the activations after the
// kernel's own conversion, and byte-identical at 1, 3 and 16 threads.
TEST(CpuMulMat, RowKernelsAgainstReferenceAtEveryThreadCount) {
    const nabla_type types[] = {NABLA_TYPE_Q4_0,   NABLA_TYPE_Q4_1,   NABLA_TYPE_Q5_0, NABLA_TYPE_Q8_0,
                                NABLA_TYPE_IQ4_NL, NABLA_TYPE_MXFP4,  NABLA_TYPE_Q4_K, NABLA_TYPE_Q5_K,
                                NABLA_TYPE_Q6_K,   NABLA_TYPE_IQ4_XS, NABLA_TYPE_F16};
    for (nabla_type t : types) {
        const int64_t blk = nabla_blck_size(t);
        std::vector<int64_t> lengths = {768};   // three super-blocks
        if (blk == 32) {
            lengths.push_back(32 * 25);   // 25 blocks
        }
        for (int64_t k : lengths) {
            for (int64_t rows : {1, 3, 21, 301}) {
                for (int64_t cols : {1, 17}) {
                    SCOPED_TRACE(std::string(nabla_type_name(t)) + " k " + std::to_string(k) + " rows " +
                                 std::to_string(rows) + " cols " + std::to_string(cols));
                    std::vector<float> first;
                    for (int nth : {1, 3, 16}) {
                        ctx_holder h(8u << 20);
                        nabla_tensor * w = nabla_new_tensor_2d(h.ctx, t, k, rows);
                        fill_weights(t, w->data, k * rows, 11 + rows);
                        nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, k, cols);
                        fill_activations(a, 12 + cols);
                        nabla_tensor * out = nabla_mul_mat(h.ctx, w, a);
                        memset(out->data, 0xFF, nabla_nbytes(out));   // NaN: every element must be written
                        ASSERT_EQ(compute(h.ctx, out, nth), nth);
                        const float * o = (const float *) out->data;
                        if (nth > 1) {
                            EXPECT_EQ(memcmp(o, first.data(), first.size() * sizeof(float)), 0) << nth << " threads";
                            continue;
                        }
                        first.assign(o, o + rows * cols);
                        EXPECT_LE(worst_against_reference(t, w->data, a, rows, o), tolerance(t));
                    }
                }
            }
        }
    }
}

// The quantized products of decode and prompt processing as a model runs them: the weight in the
// CPU_REPACK buffer where that buffer takes its shape (as the model loader places it), else in the
// plain CPU buffer, computed by the CPU backend at each of the row's thread counts. Every count
// gives the same bytes, and the result is close to the double reference of the dequantized
// weights times the activations after the kernel's own conversion (the type's tolerance).
struct quant_product_row {
    const char * name;
    nabla_type type;
    int64_t k, rows, cols;
};

const quant_product_row kQuantProductRows[] = {
    {"q4_0 decode, chunks of a large matrix", NABLA_TYPE_Q4_0, 4096, 1000, 1},
    {"q4_0 one block per row, rows off the record size", NABLA_TYPE_Q4_0, 32, 13, 1},
    {"q4_0 one block per row, prompt", NABLA_TYPE_Q4_0, 32, 24, 7},
    {"q4_0 prompt past the four-row groups", NABLA_TYPE_Q4_0, 256, 40, 37},
    {"q4_0 prompt, rows off the record size", NABLA_TYPE_Q4_0, 96, 29, 19},
    {"q8_0 decode, chunks of a large matrix", NABLA_TYPE_Q8_0, 4096, 1000, 1},
    {"q8_0 one block per row, rows off the record size", NABLA_TYPE_Q8_0, 32, 11, 1},
    {"q8_0 prompt past the four-row groups", NABLA_TYPE_Q8_0, 256, 40, 37},
    {"q8_0 prompt, rows off the record size", NABLA_TYPE_Q8_0, 64, 21, 18},
    {"q4_K decode", NABLA_TYPE_Q4_K, 4096, 520, 1},
    {"q4_K one super-block per row, one record", NABLA_TYPE_Q4_K, 256, 8, 1},
    {"q4_K one super-block per row, rows off the record size", NABLA_TYPE_Q4_K, 256, 19, 5},
    {"q4_K prompt past the four-row groups", NABLA_TYPE_Q4_K, 1024, 64, 33},
    {"iq4_xs decode", NABLA_TYPE_IQ4_XS, 4096, 301, 1},
    {"iq4_xs one super-block, one row", NABLA_TYPE_IQ4_XS, 256, 1, 1},
    {"iq4_xs rows off the four-row groups", NABLA_TYPE_IQ4_XS, 768, 23, 1},
    {"iq4_xs prompt", NABLA_TYPE_IQ4_XS, 512, 37, 17},
    {"iq4_xs decode, repacked records", NABLA_TYPE_IQ4_XS, 4096, 304, 1},
    {"iq4_xs one super-block per row, one record", NABLA_TYPE_IQ4_XS, 256, 8, 1},
    {"iq4_xs prompt past the four-row groups, repacked records", NABLA_TYPE_IQ4_XS, 1024, 40, 19},
};

TEST(CpuMulMat, QuantizedProductsAtEveryThreadCount) {
    for (const quant_product_row & row : kQuantProductRows) {
        SCOPED_TRACE(row.name);
        const nabla_type t = row.type;
        placed_weight pw(t, row.k, row.rows, 31 + row.rows);
        ASSERT_NE(pw.buf, nullptr);
        nabla_tensor * w = pw.w;

        ctx_holder h((size_t) (row.k + row.rows) * row.cols * sizeof(float) + (4u << 20));
        nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, row.k, row.cols);
        fill_activations(a, 32 + row.cols);
        nabla_tensor * out = nabla_mul_mat(h.ctx, w, a);

        std::vector<float> first;
        for (int nth : {1, 2, 3, 7, 16}) {
            memset(out->data, 0xFF, nabla_nbytes(out));   // NaN: every element must be written
            ASSERT_EQ(compute(h.ctx, out, nth), nth);
            const float * o = (const float *) out->data;
            if (nth > 1) {
                EXPECT_EQ(memcmp(o, first.data(), first.size() * sizeof(float)), 0) << nth << " threads";
                continue;
            }
            first.assign(o, o + row.rows * row.cols);
            EXPECT_LE(worst_against_reference(t, pw.wq.data(), a, row.rows, o), tolerance(t))
                << (pw.repacked ? "CPU_REPACK" : "CPU");
        }
    }
}

// Products of a few activation columns, as a step of several sequences runs them, against each
// column's product alone: every output has the one-column product's bits at every thread count.
// The weight sits where the model loader puts it (CPU_REPACK where that buffer takes its shape), or
// in the plain CPU buffer (plain rows). Rows of a length with a tail of 8 and one with a tail of
// single elements (f16), of 1000 weight rows (several chunks a thread; 1001 plain: a last chunk
// of one row) and of 40 (five repacked records, split unevenly). Rows of 512 values of 16 columns
// are converted by every thread for itself, longer ones once for the team. Plain q4_K and iq4_xs
// weights of 8 and 16 columns would otherwise go to the tiled kernels.
struct few_columns_row {
    const char * name;
    nabla_type type;
    int64_t k, rows;
    bool plain;
};

const few_columns_row kFewColumnRows[] = {
    {"f16, a tail of 8", NABLA_TYPE_F16, 1000, 301, true},
    {"f16, a tail of single elements", NABLA_TYPE_F16, 1003, 40, true},
    {"q4_K repacked, five records", NABLA_TYPE_Q4_K, 512, 40, false},
    {"q4_K repacked, chunks of a large matrix", NABLA_TYPE_Q4_K, 2304, 1000, false},
    {"q4_0 repacked, five records", NABLA_TYPE_Q4_0, 512, 40, false},
    {"q4_0 repacked, chunks of a large matrix", NABLA_TYPE_Q4_0, 4096, 1000, false},
    {"q8_0 repacked, five records", NABLA_TYPE_Q8_0, 512, 40, false},
    {"q8_0 repacked, chunks of a large matrix", NABLA_TYPE_Q8_0, 4096, 1000, false},
    {"iq4_xs repacked, five records", NABLA_TYPE_IQ4_XS, 512, 40, false},
    {"iq4_xs repacked, chunks of a large matrix", NABLA_TYPE_IQ4_XS, 2304, 1000, false},
    {"q4_0 plain, a short matrix", NABLA_TYPE_Q4_0, 512, 40, true},
    {"q4_0 plain, chunks of a large matrix", NABLA_TYPE_Q4_0, 4096, 1001, true},
    {"q8_0 plain, a short matrix", NABLA_TYPE_Q8_0, 512, 40, true},
    {"q8_0 plain, chunks of a large matrix", NABLA_TYPE_Q8_0, 4096, 1001, true},
    {"q4_K plain, a short matrix", NABLA_TYPE_Q4_K, 512, 40, true},
    {"q4_K plain, chunks of a large matrix", NABLA_TYPE_Q4_K, 2304, 1001, true},
    {"iq4_xs plain, a short matrix", NABLA_TYPE_IQ4_XS, 512, 40, true},
    {"iq4_xs plain, chunks of a large matrix", NABLA_TYPE_IQ4_XS, 2304, 1001, true},
};

TEST(CpuMulMat, FewColumnsMatchOneColumnBitForBit) {
    for (const few_columns_row & row : kFewColumnRows) {
        const nabla_type t = row.type;
        placed_weight pw(t, row.k, row.rows, 41 + row.rows, row.plain);
        ASSERT_NE(pw.buf, nullptr);
        nabla_tensor * w = pw.w;
        const bool repacked = pw.repacked;
        // the row tests the layout it names
        ASSERT_EQ(repacked, !row.plain) << row.name;
        for (int64_t cols : {1, 2, 3, 4, 5, 8, 16}) {
            SCOPED_TRACE(std::string(row.name) + (repacked ? " (CPU_REPACK)" : "") + ", " + std::to_string(cols) +
                         " columns");
            ctx_holder h((size_t) (row.k + row.rows) * (cols + 1) * 2 * sizeof(float) + (4u << 20));
            nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, row.k, cols);
            fill_activations(a, 42 + cols);
            nabla_tensor * out = nabla_mul_mat(h.ctx, w, a);
            // each column alone, as a step of one sequence computes it
            std::vector<float> alone;
            for (int64_t c = 0; c < cols; ++c) {
                nabla_tensor * ac = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, row.k, 1);
                memcpy(ac->data, row_ptr(a, c, 0, 0), (size_t) row.k * sizeof(float));
                nabla_tensor * oc = nabla_mul_mat(h.ctx, w, ac);
                ASSERT_EQ(compute(h.ctx, oc, 1), 1);
                alone.insert(alone.end(), (const float *) oc->data, (const float *) oc->data + row.rows);
            }
            EXPECT_LE(worst_against_reference(t, pw.wq.data(), a, row.rows, alone.data()), tolerance(t));
            for (int nth : {1, 2, 3, 7, 16}) {
                memset(out->data, 0xFF, nabla_nbytes(out));   // NaN: every element must be written
                ASSERT_EQ(compute(h.ctx, out, nth), nth);
                EXPECT_EQ(memcmp(out->data, alone.data(), alone.size() * sizeof(float)), 0) << nth << " threads";
            }
        }
    }
}

TEST(CpuMulMat, ReferenceModeComputesHadamardFlaggedProductPlainly) {
    // with use_ref the flagged product takes the plain chunked path, giving the plain product's bytes
    ctx_holder h(8u << 20);
    nabla_tensor * w = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, 64, 64);
    fill_weights(NABLA_TYPE_F32, w->data, 64 * 64, 3);
    nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, 64, 9);
    fill_activations(a, 4);
    nabla_tensor * plain   = nabla_mul_mat(h.ctx, w, a);
    nabla_tensor * flagged = nabla_mul_mat(h.ctx, w, a);
    nabla_mul_mat_set_flag(flagged, 1);

    nabla_cgraph * gf = nabla_new_graph(h.ctx);
    nabla_graph_expand(gf, plain);
    nabla_graph_expand(gf, flagged);
    nabla_backend_t be = nabla_backend_cpu_init();
    nabla_backend_set_n_threads(be, 4);
    nabla_backend_cpu_set_use_ref(be, true);
    EXPECT_EQ(nabla_backend_graph_compute_async(be, gf), NABLA_STATUS_SUCCESS);
    nabla_backend_synchronize(be);
    nabla_backend_free(be);
    EXPECT_EQ(memcmp(plain->data, flagged->data, nabla_nbytes(plain)), 0);
}

// ------------------------------------------------------------------------------------------------
// MUL_MAT_ID
// ------------------------------------------------------------------------------------------------

struct mmid_case {
    nabla_type wtype;
    int64_t    tokens;
    int64_t    ne11;      // 1 (one row fed to every slot) or n_used
    bool       strided;
};

// Expert of slot `id` of token `t`: expert 2 of 5 never appears, every 5th token has an unused
// slot (-1).
int32_t expert_of(int64_t id, int64_t t) {
    static const int32_t pick[4] = {0, 1, 3, 4};
    if (id == 1 && t % 5 == 2) return -1;
    return pick[(t * 3 + id * 2) % 4];
}

constexpr int64_t ID_M = 24, ID_N_AS = 5, ID_N_USED = 2;

struct mmid_built {
    nabla_tensor * w, * a, * out;
};

mmid_built build_mul_mat_id(nabla_context * ctx, const mmid_case & c) {
    mmid_built r;
    r.w = nabla_new_tensor_3d(ctx, c.wtype, K, ID_M, ID_N_AS);
    fill_weights(c.wtype, r.w->data, K * ID_M * ID_N_AS, 77 + c.wtype);
    if (c.strided) {
        nabla_tensor * big = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, K, 3 * c.ne11, c.tokens);
        r.a = nabla_view_3d(ctx, big, K, c.ne11, c.tokens, 3 * big->nb[1], big->nb[2], big->nb[1]);
    } else {
        r.a = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, K, c.ne11, c.tokens);
    }
    fill_activations(r.a, 31 + c.tokens);
    nabla_tensor * ids = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, ID_N_USED, c.tokens);
    for (int64_t t = 0; t < c.tokens; ++t)
        for (int64_t id = 0; id < ID_N_USED; ++id) ((int32_t *) ids->data)[t * ID_N_USED + id] = expert_of(id, t);
    r.out = nabla_mul_mat_id(ctx, r.w, r.a, ids);
    memset(r.out->data, 0xFF, nabla_nbytes(r.out));
    return r;
}

// Checks the zero rows of unused slots; returns the largest relative error of the others.
double mul_mat_id_error(const mmid_case & c, const mmid_built & b) {
    double worst = 0;
    for (int64_t t = 0; t < c.tokens; ++t)
        for (int64_t id = 0; id < ID_N_USED; ++id) {
            const float * orow = (const float *) ((const char *) b.out->data + id * b.out->nb[1] + t * b.out->nb[2]);
            const int32_t e = expert_of(id, t);
            if (e < 0) {
                for (int64_t r = 0; r < ID_M; ++r) EXPECT_EQ(orow[r], 0.0f) << "unused slot of token " << t;
                continue;
            }
            const auto y = activation_as_seen(c.wtype, NABLA_TYPE_F32, row_ptr(b.a, id % c.ne11, t, 0), K);
            for (int64_t r = 0; r < ID_M; ++r) {
                const auto x = row_to_double(c.wtype, row_ptr(b.w, r, e, 0), K);
                double ref = 0, mag = 0;
                for (int64_t k = 0; k < K; ++k) { ref += x[k] * y[k]; mag += std::fabs(x[k] * y[k]); }
                worst = std::max(worst, std::isfinite(orow[r]) ? std::fabs(orow[r] - ref) / (mag + 1e-30) : 1e9);
            }
        }
    return worst;
}

void check_mul_mat_ids(const std::vector<mmid_case> & cases) {
    std::vector<std::vector<float>> first(cases.size());
    for (int nth : {1, 4, 16}) {
        ctx_holder h(cases.size() * (2u << 20));
        std::vector<mmid_built> built;
        std::vector<nabla_tensor *> outs;
        for (const auto & c : cases) {
            built.push_back(build_mul_mat_id(h.ctx, c));
            outs.push_back(built.back().out);
        }
        ASSERT_EQ(compute(h.ctx, outs, nth), nth);
        for (size_t i = 0; i < cases.size(); ++i) {
            const auto & c = cases[i];
            SCOPED_TRACE(std::string(nabla_type_name(c.wtype)) + " tokens " + std::to_string(c.tokens) + " ne11 " +
                         std::to_string(c.ne11) + (c.strided ? " strided" : ""));
            const float * o = (const float *) built[i].out->data;
            std::vector<float> got(o, o + nabla_nelements(built[i].out));
            if (nth == 1) {
                first[i] = got;
                EXPECT_LE(mul_mat_id_error(c, built[i]), tolerance(c.wtype));
            } else {
                EXPECT_EQ(memcmp(got.data(), first[i].data(), got.size() * sizeof(float)), 0) << nth << " threads";
            }
        }
    }
}

TEST(CpuMulMatId, EveryTypeTokensAndThreads) {
    for (nabla_type t : dot_types()) {
        std::vector<mmid_case> cases;
        // up to 64 routed rows each thread lists itself; 40 tokens take the shared lists
        for (int64_t tokens : {1, 7, 32, 40}) {
            cases.push_back({t, tokens, 2, false});
            cases.push_back({t, tokens, 1, tokens == 7});
        }
        cases.push_back({t, 7, 2, true});
        check_mul_mat_ids(cases);
        if (HasFatalFailure()) return;
    }
}

// ------------------------------------------------------------------------------------------------
// fatal checks
// ------------------------------------------------------------------------------------------------

void run_mmid_with_ids(int32_t bad) {
    ctx_holder h(16u << 20);
    nabla_tensor * w = nabla_new_tensor_3d(h.ctx, NABLA_TYPE_Q8_0, K, 8, 4);
    fill_weights(NABLA_TYPE_Q8_0, w->data, K * 8 * 4, 1);
    nabla_tensor * a = nabla_new_tensor_3d(h.ctx, NABLA_TYPE_F32, K, 1, 3);
    fill_activations(a, 2);
    nabla_tensor * ids = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_I32, 2, 3);
    const int32_t v[6] = {0, 1, 2, bad, 3, -1};
    memcpy(ids->data, v, sizeof(v));
    nabla_tensor * out = nabla_mul_mat_id(h.ctx, w, a, ids);
    // one thread: a forked child must not start a thread team (the run time is not fork-safe)
    compute(h.ctx, out, 1);
}

TEST(CpuMulMatId, ExpertIdOutOfRangeIsFatal) {
    for (int32_t bad : {4, 1000, -2, INT32_MIN}) {
        const auto r = tarn_test::run_expect_abort([bad] { run_mmid_with_ids(bad); });
        EXPECT_TRUE(r.aborted) << bad;
        EXPECT_TRUE(tarn_test::is_fatal_report(r.err, "NABLA_ASSERT(i02 >= 0 && i02 < n_as) failed"))
            << bad << ": " << r.err;
    }
    // the valid extremes compute
    const auto ok = tarn_test::run_expect_abort([] { run_mmid_with_ids(3); });
    EXPECT_TRUE(ok.exited) << ok.err;
}

TEST(CpuMulMatId, SmallWorkBufferIsFatal) {
    const auto r = tarn_test::run_expect_abort([] {
        ctx_holder h(16u << 20);
        nabla_tensor * w = nabla_new_tensor_3d(h.ctx, NABLA_TYPE_Q4_0, K, 8, 4);
        nabla_tensor * a = nabla_new_tensor_3d(h.ctx, NABLA_TYPE_F32, K, 1, 3);
        nabla_tensor * ids = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_I32, 2, 3);
        nabla_tensor * out = nabla_mul_mat_id(h.ctx, w, a, ids);
        nabla_threadpool_params tpp = nabla_threadpool_params_default(1);
        nabla_threadpool * tp = nabla_threadpool_new(&tpp);
        tp->n_threads_cur = 1;
        alignas(64) static uint8_t small[256];
        nabla_compute_params p{0, 1, sizeof(small), small, tp, false};
        nabla_compute_forward_mul_mat_id(&p, out);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(
        r.err, "NABLA_ASSERT(params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata)) failed"))
        << r.err;
}

TEST(CpuMulMat, ShapeMismatchIsFatal) {
    const auto r = tarn_test::run_expect_abort([] {
        ctx_holder h(16u << 20);
        nabla_tensor * w = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, K, 8);
        nabla_tensor * a = nabla_new_tensor_2d(h.ctx, NABLA_TYPE_F32, K, 3);
        nabla_tensor * out = nabla_mul_mat(h.ctx, w, a);
        out->ne[1] = 2;   // a corrupted node
        nabla_threadpool_params tpp = nabla_threadpool_params_default(1);
        nabla_threadpool * tp = nabla_threadpool_new(&tpp);
        tp->n_threads_cur = 1;
        nabla_compute_params p{0, 1, 0, nullptr, tp, false};
        nabla_compute_forward_mul_mat(&p, out);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(tarn_test::is_fatal_report(r.err, "NABLA_ASSERT(ne1 == ne11) failed")) << r.err;
}

}  // namespace
