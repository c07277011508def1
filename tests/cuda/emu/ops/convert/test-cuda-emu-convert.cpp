// The converters (the backend's getters of contiguous and strided conversions into f32, f16 and
// bf16) on the emulator against the CPU's row dequantizer of each type: every type a getter
// names, the block dequantizers included, contiguous and over padded rows.
#include "base/nabla-impl.h"
#include "family-test.h"
#include "ops/convert/cuda-convert.h"
#include "quant/nabla-quants.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using tarn_test::ctx_ptr;
using tarn_test::make_ctx;

// A [ne00 + pad, nrows] table of type with random values (quantized through the library).
std::vector<uint8_t> table_of(nabla_type type, int64_t ne00, int64_t nrows, std::mt19937 & rng) {
    const nabla_type_traits * tr = nabla_get_type_traits(type);
    std::uniform_real_distribution<float> u(-2.0f, 2.0f);
    std::vector<float> v(ne00);
    // Rows are sized in whole blocks, so ne00 must be a multiple of the type's block size.
    std::vector<uint8_t> t(nabla_row_size(type, ne00) * nrows);
    for (int64_t r = 0; r < nrows; ++r) {
        for (float & x : v) {
            x = u(rng);
        }
        uint8_t * row = t.data() + r * nabla_row_size(type, ne00);
        // The reference converter is preferred; types without one go through the library's general
        // quantizer.
        if (tr->from_float_ref != nullptr) {
            tr->from_float_ref(v.data(), row, ne00);
        } else {
            // Weights of one make every column count the same. The row pointer has already been
            // advanced, so each call starts at 0 and converts a single row.
            std::vector<float> imatrix(ne00, 1.0f);
            nabla_quantize_chunk(type, v.data(), row, 0, 1, ne00, imatrix.data());
        }
    }
    return t;
}

// The CPU's value of every element of the rows (row stride `pitch` bytes), rounded to dst.
std::vector<float> cpu_values(nabla_type type, const uint8_t * t, int64_t ne00, int64_t nrows, size_t pitch,
                              nabla_type dst) {
    std::vector<float> out(ne00 * nrows);
    for (int64_t r = 0; r < nrows; ++r) {
        nabla_get_type_traits(type)->to_float(t + r * pitch, out.data() + r * ne00, ne00);
    }
    // The round trip through the destination type gives the expected value the same loss as the
    // kernel's output. For f16, 1.0004 becomes 1.0, since the steps just above 1 are about 0.00098
    // wide.
    for (float & x : out) {
        x = dst == NABLA_TYPE_F16    ? nabla_fp16_to_fp32(nabla_fp32_to_fp16(x))
            : dst == NABLA_TYPE_BF16 ? nabla_bf16_to_fp32(nabla_fp32_to_bf16(x))
                                     : x;
    }
    return out;
}

// Widens n packed elements of dst to float, so that one comparison serves all three destinations.
std::vector<float> as_floats(nabla_type dst, const std::vector<uint8_t> & bytes, int64_t n) {
    std::vector<float> out(n);
    for (int64_t i = 0; i < n; ++i) {
        out[i] = tarn_test::value_at(dst, bytes.data(), i);
    }
    return out;
}

// Ties an element type to its type id and its two getters, whose function types differ by
// destination. The primary template has no definition, so any other element type fails to compile.
template <typename T> struct getters;
template <> struct getters<float> {
    static constexpr nabla_type type = NABLA_TYPE_F32;
    static nabla_cuda_to_fp32_fn cont(nabla_type t) { return nabla_cuda_get_to_fp32(t); }
    static nabla_cuda_to_fp32_nc_fn nc(nabla_type t) { return nabla_cuda_get_to_fp32_nc(t); }
};
template <> struct getters<half> {
    static constexpr nabla_type type = NABLA_TYPE_F16;
    static nabla_cuda_to_fp16_fn cont(nabla_type t) { return nabla_cuda_get_to_fp16(t); }
    static nabla_cuda_to_fp16_nc_fn nc(nabla_type t) { return nabla_cuda_get_to_fp16_nc(t); }
};
template <> struct getters<nv_bfloat16> {
    static constexpr nabla_type type = NABLA_TYPE_BF16;
    static nabla_cuda_to_bf16_fn cont(nabla_type t) { return nabla_cuda_get_to_bf16(t); }
    static nabla_cuda_to_bf16_nc_fn nc(nabla_type t) { return nabla_cuda_get_to_bf16_nc(t); }
};

// Walks the whole type enum for one destination. A null getter means that the pair has no
// converter and is passed over silently; covered grows only for conversions that are launched, and
// adds up over the calls.
template <typename T> void run_every_type(int & covered) {
    const nabla_type dst = getters<T>::type;
    // The f16 and bf16 bounds are about one step of the format just above 1 (1/1024 and 1/128), so
    // a value rounded to the neighbouring step still passes.
    const float rel = dst == NABLA_TYPE_F32 ? 1e-6f : dst == NABLA_TYPE_F16 ? 1e-3f : 8e-3f;
    for (int ti = 0; ti < NABLA_TYPE_COUNT; ++ti) {
        const nabla_type type = (nabla_type) ti;
        // cpu_values calls to_float without a check, so types lacking it must be dropped here,
        // along with enum slots that have no size.
        if (nabla_type_size(type) == 0 || nabla_get_type_traits(type)->to_float == nullptr) {
            continue;
        }
        const auto cont = getters<T>::cont(type);
        const auto nc = getters<T>::nc(type);
        // 512 has to be a whole number of blocks for every type that gets this far.
        const int64_t ne00 = 512, nrows = 3;
        // Seeding by type keeps a type's data independent of which other types were run.
        std::mt19937 rng(111 + ti);
        if (cont != nullptr) {
            SCOPED_TRACE(std::string(nabla_type_name(type)) + " to " + nabla_type_name(dst) + ", contiguous");
            ++covered;
            const std::vector<uint8_t> t = table_of(type, ne00, nrows, rng);
            std::vector<uint8_t> out(ne00 * nrows * sizeof(T));
            const auto runs = emu_test::emulate(out.data(), out.size(),
                                                [&] { cont(t.data(), (T *) out.data(), ne00 * nrows, nullptr); });
            // The expected values are decoded from the same bytes the kernel read, so the loss
            // from quantizing the random input cancels out and only the two decoders are compared.
            const std::vector<float> want = cpu_values(type, t.data(), ne00, nrows, nabla_row_size(type, ne00), dst);
            for (const auto & r : runs) {
                const std::vector<float> got = as_floats(dst, r, ne00 * nrows);
                tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), ne00 * nrows, rel);
            }
        }
        if (nc != nullptr) {
            SCOPED_TRACE(std::string(nabla_type_name(type)) + " to " + nabla_type_name(dst) + ", padded rows");
            ++covered;
            // rows of 512 values one block apart, in two planes of nrows
            const int64_t bs = nabla_blck_size(type), pitch_values = ne00 + bs;
            // The extra block at the end of each row holds real encoded values, so a converter
            // that ignores the stride decodes plausible but wrong numbers.
            const std::vector<uint8_t> t = table_of(type, pitch_values, 2 * nrows, rng);
            std::vector<uint8_t> out(ne00 * 2 * nrows * sizeof(T));
            // The strides are passed in blocks, neither values nor bytes. With blocks of 32 values
            // the pitch is 544 values, so s01 is 17 and a plane of three rows is 51.
            const int64_t s01 = pitch_values / bs;
            const auto runs = emu_test::emulate(
                out.data(), out.size(),
                [&] { nc(t.data(), (T *) out.data(), ne00, nrows, 2, 1, s01, s01 * nrows, s01 * nrows * 2, nullptr); },
                {emu_test::all_schedules()[ti % 3]});
            // The planes follow each other without a gap, so the CPU can read them as six
            // consecutive rows, taking the first 512 values of each. The output has no padding.
            const std::vector<float> want =
                cpu_values(type, t.data(), ne00, 2 * nrows, nabla_row_size(type, pitch_values), dst);
            // Only one schedule was asked for, so the first run is the only one.
            const std::vector<float> got = as_floats(dst, runs[0], ne00 * 2 * nrows);
            tarn_test::expect_close(NABLA_TYPE_F32, want.data(), got.data(), ne00 * 2 * nrows, rel);
        }
    }
}

TEST(CudaEmuConvert, EveryGetterAndType) {
    int covered = 0;
    run_every_type<float>(covered);
    run_every_type<half>(covered);
    run_every_type<nv_bfloat16>(covered);
    // Missing getters are skipped without failing, so this floor keeps the test from passing when
    // few or no converters were found. Contiguous and padded launches count separately.
    EXPECT_GT(covered, 40);
}

}   // namespace
