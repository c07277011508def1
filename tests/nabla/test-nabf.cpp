// NABF files: value types, round trips through the test writer and the reader, data placement,
// file entries, and the in-memory context API.

#include "nabf-writer.h"
#include "nabf.h"
#include "nabla.h"
#include "test-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using tarn_test::nabf_field;
using tarn_test::nabf_image;
using tarn_test::nabf_writer;
using tarn_test::nabla_log_capture;

namespace {

// Escapes a literal text for the regular expressions of death tests.
std::string re_literal(const std::string & s) {
    std::string out;
    for (char c : s) {
        // Each character that a regular expression treats specially gets a backslash, so "kv[0]"
        // becomes "kv\[0\]" and matches only itself.
        if (strchr("\\^$.|?*+()[]{}", c)) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// The text has to match the asserted condition as the library spells it, spaces included, because
// EXPECT_DEATH searches for it in the output of the dying process. Rewording a condition there
// means rewording it here.
std::string assert_re(const std::string & expr) {
    return re_literal("NABLA_ASSERT(" + expr + ") failed");
}

// The bytes depend on n and seed alone, so check_tensors can produce the expected data again
// instead of keeping a copy. A shorter run with the same seed is a prefix of a longer one.
std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of a generator that wraps at 2^32 repeat
        // after very few steps.
        b[i] = uint8_t(x >> 24);
    }
    return b;
}

// ne holds only the dimensions written to the file. The ones left out, up to four, must read back
// as 1.
struct tensor_case {
    std::string          name;
    nabla_type           type;
    std::vector<int64_t> ne;   // stored dimensions
};

// Tensors of several sizes: most are not multiples of the alignment, two are empty or scalar.
const std::vector<tensor_case> & tensor_cases() {
    // The position in this list matters: the writer and the checker both walk it from the front
    // and count a data seed along with it, so a new case is picked up by both without further
    // changes.
    static const std::vector<tensor_case> cases = {
        {"tok.weight",  NABLA_TYPE_F32,  {3, 2}},        // 24 bytes
        {"half",        NABLA_TYPE_F16,  {5}},           // 10 bytes
        {"quant",       NABLA_TYPE_Q4_0, {64, 2, 1}},    // 72 bytes
        {"scalar",      NABLA_TYPE_F32,  {}},            // no stored dimension: 1x1x1x1
        {"empty",       NABLA_TYPE_F32,  {0, 4}},        // 0 bytes
        {"bytes",       NABLA_TYPE_I8,   {7, 1, 1, 1}},  // 7 bytes, four stored dimensions
        {"q8",          NABLA_TYPE_Q8_0, {32, 3, 2}},    // 204 bytes
    };
    return cases;
}

// Every value type once as a single value and once as an array (one of them empty).
void add_all_values(nabf_writer & w) {
    // The numbers are picked so that a wrong width or sign shows up. For example, 200 read as a
    // signed byte would be -56, and 4000000000 does not fit a signed 32-bit value.
    w.add_u8("v.u8", 200);
    w.add_i8("v.i8", -100);
    w.add_u16("v.u16", 65000);
    w.add_i16("v.i16", -32000);
    w.add_u32("v.u32", 4000000000u);
    w.add_i32("v.i32", -2000000000);
    w.add_f32("v.f32", 3.25f);
    w.add_bool("v.bool", true);
    w.add_str("v.str", "hello \xce\xb1");
    w.add_str("v.str_empty", "");
    // This is above INT64_MAX, about 9.22e18, so it survives only if it is kept unsigned all the
    // way.
    w.add_u64("v.u64", UINT64_C(18000000000000000000));
    w.add_i64("v.i64", INT64_C(-9000000000000000000));
    // One third has no exact binary form, so a detour through a 32-bit float would change the
    // value and break the exact comparison.
    w.add_f64("v.f64", -1.0 / 3.0);

    w.add_arr("a.u8", std::vector<uint8_t>{1, 2, 255});
    w.add_arr("a.i8", std::vector<int8_t>{-1, 0, 1});
    // An empty array still has to carry its element type, which check_all_values asks for together
    // with a count of 0.
    w.add_arr("a.u16", std::vector<uint16_t>{});
    w.add_arr("a.i16", std::vector<int16_t>{-5, 7});
    w.add_arr("a.u32", std::vector<uint32_t>{7});
    w.add_arr("a.i32", std::vector<int32_t>{-1, 2, -3, 4});
    // The negative zero compares equal to zero, so the check has to look at its sign bit
    // separately.
    w.add_arr("a.f32", std::vector<float>{0.5f, -0.0f, 1e30f});
    w.add_arr("a.bool", std::vector<bool>{true, false, true});
    w.add_arr("a.str", std::vector<std::string>{"x", "", "yz"});
    w.add_arr("a.str_empty", std::vector<std::string>{});
    w.add_arr("a.u64", std::vector<uint64_t>{UINT64_MAX, 0});
    w.add_arr("a.i64", std::vector<int64_t>{INT64_MIN});
    w.add_arr("a.f64", std::vector<double>{1e-300, 2.5});
}

// T must have the size of the stored element, since the byte count is worked out from sizeof(T).
// Bool arrays are read with uint8_t, because std::vector<bool> is packed and has no data() to copy
// into.
template <typename T>
std::vector<T> arr_of(const nabf_context * ctx, int64_t id) {
    const size_t n = nabf_get_arr_n(ctx, id);
    std::vector<T> v(n);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (n > 0) {
        memcpy(v.data(), nabf_get_arr_data(ctx, id), n * sizeof(T));
    }
    return v;
}

int64_t key(const nabf_context * ctx, const char * k) {
    const int64_t id = nabf_find_key(ctx, k);
    // ASSERT_GE cannot be used in a function that returns a value, so a missing key is recorded
    // here by name and -1 still goes back to the caller.
    EXPECT_GE(id, 0) << k;
    return id;
}

// This is the counterpart of add_all_values: a value changed there must be changed here too. The
// scalars compare exactly, without tolerance, because a round trip has to keep every bit.
void check_all_values(const nabf_context * ctx) {
    EXPECT_EQ(nabf_get_kv_type(ctx, key(ctx, "v.u8")), NABF_TYPE_UINT8);
    // The data pointer is untyped, so the cast has to name the stored type. Keys without a typed
    // getter call in this function are read this way, and the table of types below confirms each
    // cast.
    EXPECT_EQ(*(const uint8_t *) nabf_get_val_data(ctx, key(ctx, "v.u8")), 200);
    EXPECT_EQ(*(const int8_t *) nabf_get_val_data(ctx, key(ctx, "v.i8")), -100);
    EXPECT_EQ(nabf_get_val_u16(ctx, key(ctx, "v.u16")), 65000);
    EXPECT_EQ(*(const int16_t *) nabf_get_val_data(ctx, key(ctx, "v.i16")), -32000);
    EXPECT_EQ(nabf_get_val_u32(ctx, key(ctx, "v.u32")), 4000000000u);
    EXPECT_EQ(nabf_get_val_i32(ctx, key(ctx, "v.i32")), -2000000000);
    EXPECT_EQ(nabf_get_val_f32(ctx, key(ctx, "v.f32")), 3.25f);
    EXPECT_EQ(nabf_get_val_bool(ctx, key(ctx, "v.bool")), true);
    EXPECT_STREQ(nabf_get_val_str(ctx, key(ctx, "v.str")), "hello \xce\xb1");
    EXPECT_STREQ(nabf_get_val_str(ctx, key(ctx, "v.str_empty")), "");
    EXPECT_EQ(*(const uint64_t *) nabf_get_val_data(ctx, key(ctx, "v.u64")), UINT64_C(18000000000000000000));
    EXPECT_EQ(*(const int64_t *) nabf_get_val_data(ctx, key(ctx, "v.i64")), INT64_C(-9000000000000000000));
    EXPECT_EQ(*(const double *) nabf_get_val_data(ctx, key(ctx, "v.f64")), -1.0 / 3.0);

    const struct { const char * k; nabf_type t; } single_types[] = {
        {"v.u8", NABF_TYPE_UINT8}, {"v.i8", NABF_TYPE_INT8}, {"v.u16", NABF_TYPE_UINT16}, {"v.i16", NABF_TYPE_INT16},
        {"v.u32", NABF_TYPE_UINT32}, {"v.i32", NABF_TYPE_INT32}, {"v.f32", NABF_TYPE_FLOAT32}, {"v.bool", NABF_TYPE_BOOL},
        {"v.str", NABF_TYPE_STRING}, {"v.u64", NABF_TYPE_UINT64}, {"v.i64", NABF_TYPE_INT64}, {"v.f64", NABF_TYPE_FLOAT64},
    };
    for (const auto & c : single_types) {
        EXPECT_EQ(nabf_get_kv_type(ctx, key(ctx, c.k)), c.t) << c.k;
        // A single value counts as one element, so callers can ask for the count without first
        // checking whether the key holds an array.
        EXPECT_EQ(nabf_get_arr_n(ctx, key(ctx, c.k)), 1u) << c.k;
    }

    const struct { const char * k; nabf_type t; size_t n; } arr_types[] = {
        {"a.u8", NABF_TYPE_UINT8, 3}, {"a.i8", NABF_TYPE_INT8, 3}, {"a.u16", NABF_TYPE_UINT16, 0},
        {"a.i16", NABF_TYPE_INT16, 2}, {"a.u32", NABF_TYPE_UINT32, 1}, {"a.i32", NABF_TYPE_INT32, 4},
        {"a.f32", NABF_TYPE_FLOAT32, 3}, {"a.bool", NABF_TYPE_BOOL, 3}, {"a.str", NABF_TYPE_STRING, 3},
        {"a.str_empty", NABF_TYPE_STRING, 0}, {"a.u64", NABF_TYPE_UINT64, 2}, {"a.i64", NABF_TYPE_INT64, 1},
        {"a.f64", NABF_TYPE_FLOAT64, 2},
    };
    for (const auto & c : arr_types) {
        const int64_t id = key(ctx, c.k);
        // For an array the pair's own type is only ARRAY. The element type comes from
        // nabf_get_arr_type, which aborts on a single value, so the two tables cannot share one
        // loop.
        EXPECT_EQ(nabf_get_kv_type(ctx, id), NABF_TYPE_ARRAY) << c.k;
        EXPECT_EQ(nabf_get_arr_type(ctx, id), c.t) << c.k;
        EXPECT_EQ(nabf_get_arr_n(ctx, id), c.n) << c.k;
    }

    EXPECT_EQ(arr_of<uint8_t>(ctx, key(ctx, "a.u8")), (std::vector<uint8_t>{1, 2, 255}));
    EXPECT_EQ(arr_of<int8_t>(ctx, key(ctx, "a.i8")), (std::vector<int8_t>{-1, 0, 1}));
    EXPECT_EQ(arr_of<int16_t>(ctx, key(ctx, "a.i16")), (std::vector<int16_t>{-5, 7}));
    EXPECT_EQ(arr_of<uint32_t>(ctx, key(ctx, "a.u32")), (std::vector<uint32_t>{7}));
    EXPECT_EQ(arr_of<int32_t>(ctx, key(ctx, "a.i32")), (std::vector<int32_t>{-1, 2, -3, 4}));
    const std::vector<float> f32 = arr_of<float>(ctx, key(ctx, "a.f32"));
    // The size has to be settled before the elements are indexed. A failing ASSERT leaves only
    // this function, and the calling test goes on.
    ASSERT_EQ(f32.size(), 3u);
    EXPECT_EQ(f32[0], 0.5f);
    // Since -0.0f == 0.0f, equality alone would also accept a lost sign.
    EXPECT_TRUE(f32[1] == 0.0f && std::signbit(f32[1]));
    EXPECT_EQ(f32[2], 1e30f);
    // Bools take one byte per element, holding 0 or 1.
    EXPECT_EQ(arr_of<uint8_t>(ctx, key(ctx, "a.bool")), (std::vector<uint8_t>{1, 0, 1}));
    // Strings are fetched one at a time by index, because nabf_get_arr_data asserts that the
    // elements are not strings.
    EXPECT_STREQ(nabf_get_arr_str(ctx, key(ctx, "a.str"), 0), "x");
    EXPECT_STREQ(nabf_get_arr_str(ctx, key(ctx, "a.str"), 1), "");
    EXPECT_STREQ(nabf_get_arr_str(ctx, key(ctx, "a.str"), 2), "yz");
    EXPECT_EQ(arr_of<uint64_t>(ctx, key(ctx, "a.u64")), (std::vector<uint64_t>{UINT64_MAX, 0}));
    EXPECT_EQ(arr_of<int64_t>(ctx, key(ctx, "a.i64")), (std::vector<int64_t>{INT64_MIN}));
    EXPECT_EQ(arr_of<double>(ctx, key(ctx, "a.f64")), (std::vector<double>{1e-300, 2.5}));
}

// Builds the round-trip file: all values plus the tensor cases with patterned data.
nabf_writer round_trip_writer(uint32_t alignment) {
    nabf_writer w;
    add_all_values(w);
    // At 32 no alignment key is written, so that run also covers the reader's default. The other
    // alignments have to be stated in the file.
    if (alignment != 32) {
        w.set_alignment(alignment);
    }
    w.set_padding_byte(0xA5);   // padding carries no meaning
    uint32_t seed = 1;
    for (const tensor_case & c : tensor_cases()) {
        // The first dimension is measured by nabla_row_size and the others only multiply the
        // number of rows. For {32, 3, 2} that is 6 rows of 34 bytes, 204 in all.
        size_t rows = 1;
        for (size_t i = 1; i < c.ne.size(); ++i) {
            rows *= (size_t) c.ne[i];
        }
        // A tensor with no stored dimension has one element, so "scalar" takes 4 bytes rather than
        // none.
        const int64_t ne0 = c.ne.empty() ? 1 : c.ne[0];
        const size_t nbytes = ne0 == 0 ? 0 : nabla_row_size(c.type, ne0) * rows;
        // The seed moves on for the empty tensor too. check_tensors counts the same way, and
        // skipping a case on one side would shift the expected data of all later ones.
        const std::vector<uint8_t> data = pattern_bytes(nbytes, seed++);
        w.add_tensor(c.name, c.type, c.ne, data.data());
    }
    return w;
}

// Checks the tensor infos, the placement and (when loaded) the data bytes.
// `base` is where the file starts in the source it was read from.
void check_tensors(const nabf_context * ctx, const nabf_image & img, size_t alignment, nabla_context * ctx_data, bool loaded,
                   size_t base = 0) {
    // The function returns void because it uses ASSERT macros. When one fails, the remaining
    // checks here are skipped but the caller still runs on and frees its contexts.
    const auto & cases = tensor_cases();
    ASSERT_EQ(nabf_get_n_tensors(ctx), (int64_t) cases.size());
    EXPECT_EQ(ctx->alignment, alignment);
    // The reader reports positions in the source it reads, while the image counts from its own
    // first byte, hence the added base.
    EXPECT_EQ(nabf_get_data_offset(ctx), base + img.data_offset);
    EXPECT_EQ(img.data_offset % alignment, 0u);
    EXPECT_EQ(ctx->size, img.data_size);

    // The offsets are worked out here a second time from sizes and alignment, so an error shared
    // by the writer and the reader would still be noticed.
    uint64_t expected_offset = 0;
    uint32_t seed = 1;
    for (size_t i = 0; i < cases.size(); ++i) {
        const tensor_case & c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(nabf_get_tensor_name(ctx, i), c.name.c_str());
        EXPECT_EQ(nabf_find_tensor(ctx, c.name.c_str()), (int64_t) i);
        EXPECT_EQ(nabf_get_tensor_type(ctx, i), c.type);
        EXPECT_EQ(nabf_get_tensor_offset(ctx, i), img.tensor_offsets[i]);
        EXPECT_EQ(nabf_get_tensor_offset(ctx, i), expected_offset);

        const nabla_tensor & t = ctx->info[i].tensor;
        for (int d = 0; d < 4; ++d) {
            // The index is compared with the stored count first, so c.ne is not read past its end
            // for tensors with fewer than four dimensions.
            EXPECT_EQ(t.ne[d], d < (int) c.ne.size() ? c.ne[d] : 1);
        }
        const size_t nbytes = nabf_get_tensor_size(ctx, i);
        // This runs even when no data is loaded or compared, which keeps the seed in step with the
        // case index.
        const std::vector<uint8_t> expected = pattern_bytes(nbytes, seed++);
        // For the quantized types the first stride covers a whole block, not one element: 34 bytes
        // for the 32 elements of a Q8_0 block.
        EXPECT_EQ(t.nb[0], nabla_type_size(c.type));
        // The size is rounded up to the alignment to get the next start. At 32, 10 bytes advance
        // by 32 and 72 bytes by 96, giving offsets 0, 32, 64, 160, 192, 192 and 224. The empty
        // tensor advances by nothing and shares its offset with the one after it.
        expected_offset += (nbytes + alignment - 1) / alignment * alignment;

        // the bytes in the file are the tensor's bytes
        const nabf_field & f = img.field("tensor[" + std::to_string(i) + "].data");
        // Field positions are relative to the image, so base must not be added here.
        EXPECT_EQ(f.begin, img.data_offset + nabf_get_tensor_offset(ctx, i));
        EXPECT_EQ(f.end - f.begin, nbytes);

        if (ctx_data) {
            nabla_tensor * lt = nabla_get_tensor(ctx_data, c.name.c_str());
            ASSERT_NE(lt, nullptr);
            EXPECT_EQ(lt->type, c.type);
            EXPECT_EQ(nabla_nbytes(lt), nbytes);
            for (int d = 0; d < 4; ++d) {
                EXPECT_EQ(lt->ne[d], t.ne[d]);
                EXPECT_EQ(lt->nb[d], t.nb[d]);
            }
            if (loaded) {
                // Nothing is claimed about the data pointer of an empty tensor, as there are no
                // bytes to compare.
                if (nbytes > 0) {
                    ASSERT_NE(lt->data, nullptr);
                    EXPECT_EQ(memcmp(lt->data, expected.data(), nbytes), 0);
                    // A loaded tensor points into the data section that ctx->data refers to and
                    // has no copy of its own.
                    EXPECT_EQ((const char *) lt->data, (const char *) ctx->data + nabf_get_tensor_offset(ctx, i));
                }
            } else {
                // Without loading, shapes and strides are complete but no tensor may point at
                // data.
                EXPECT_EQ(lt->data, nullptr);
            }
        }
    }
}

// The parameter is the alignment of the data section in bytes.
class NabfRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(NabfRoundTrip, ValuesOffsetsAndDataSurviveAFileOnDisk) {
    const uint32_t alignment = GetParam();
    const nabf_writer w = round_trip_writer(alignment);
    const nabf_image img = w.build();
    const std::string path = tarn_test::temp_file_path("nabf-roundtrip");
    ASSERT_TRUE(tarn_test::write_file(path, img.bytes));

    // metadata only
    {
        // The first setting leaves the data unread. The second says where to put a context with
        // the tensors, and null means that none is wanted.
        nabf_context * ctx = nabf_init_from_file(path.c_str(), {true, nullptr});
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->version, 3u);
        check_all_values(ctx);
        check_tensors(ctx, img, alignment, nullptr, false);
        EXPECT_EQ(ctx->data, nullptr);
        nabf_free(ctx);
    }
    // tensors without data
    {
        nabla_context * ctx_data = nullptr;
        nabf_context * ctx = nabf_init_from_file(path.c_str(), {true, &ctx_data});
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx_data, nullptr);
        check_tensors(ctx, img, alignment, ctx_data, false);
        // The tensor context is a second object that the caller owns, so both need their own free.
        nabla_free(ctx_data);
        nabf_free(ctx);
    }
    // tensors with the data section loaded
    {
        nabla_context * ctx_data = nullptr;
        nabf_context * ctx = nabf_init_from_file(path.c_str(), {false, &ctx_data});
        ASSERT_NE(ctx, nullptr);
        ASSERT_NE(ctx_data, nullptr);
        check_all_values(ctx);
        check_tensors(ctx, img, alignment, ctx_data, true);
        // the first tensor of the context is the blob holding the whole data section
        nabla_tensor * blob = nabla_get_first_tensor(ctx_data);
        ASSERT_NE(blob, nullptr);
        EXPECT_STREQ(blob->name, "NABF tensor data binary blob");
        EXPECT_EQ(blob->type, NABLA_TYPE_I8);
        // I8 elements are one byte each, so ne[0] is the byte count of the section, padding after
        // the last tensor included: 448 at alignment 32 and 640 at 64.
        EXPECT_EQ((size_t) blob->ne[0], ctx->size);
        EXPECT_EQ(blob->data, ctx->data);
        // This compares the padding as well, so the section has to be loaded exactly as it lies in
        // the file. ctx->data is the blob's own pointer, which is why the comparison comes before
        // the tensor context is freed.
        EXPECT_EQ(memcmp(blob->data, img.bytes.data() + img.data_offset, ctx->size), 0);
        EXPECT_FALSE(nabla_get_no_alloc(ctx_data));
        nabla_free(ctx_data);
        nabf_free(ctx);
    }
    remove(path.c_str());
}

// 32 is the default and runs without the key; 64 and 256 can only pass if the reader takes the
// alignment from the file.
INSTANTIATE_TEST_SUITE_P(Alignments, NabfRoundTrip, ::testing::Values(32u, 64u, 256u));

// The data section is aligned relative to where the file starts in the stream, and reads of
// any chunk size give the same result.
TEST(NabfReader, FileStartingInsideAStreamAndSmallChunks) {
    const nabf_image img = round_trip_writer(64).build();

    // Neither prefix is a multiple of 64, so a reader that aligned by the absolute stream position
    // would look for the data in the wrong place.
    for (size_t prefix : {size_t(13), size_t(63)}) {
        SCOPED_TRACE(prefix);
        std::vector<uint8_t> bytes(prefix + img.bytes.size(), 0xEE);
        memcpy(bytes.data() + prefix, img.bytes.data(), img.bytes.size());

        // through a stream positioned at the file's first byte
        const std::string path = tarn_test::temp_file_path("nabf-prefixed");
        ASSERT_TRUE(tarn_test::write_file(path, bytes));
        FILE * f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Reading begins at the handle's current position, which is what makes the prefix
        // invisible to the reader.
        ASSERT_EQ(fseek(f, (long) prefix, SEEK_SET), 0);
        nabla_context * ctx_data = nullptr;
        nabf_context * ctx = nabf_init_from_file_impl(f, {false, &ctx_data});
        ASSERT_NE(ctx, nullptr);
        // No tensor context is passed, so only the infos and placement are checked here. The next
        // line covers the data in one comparison.
        check_tensors(ctx, img, 64, nullptr, false, prefix);
        EXPECT_EQ(memcmp(ctx->data, img.bytes.data() + img.data_offset, ctx->size), 0);
        // the handle stays open, positioned after what was read
        EXPECT_EQ((size_t) ftell(f), prefix + img.data_offset + ctx->size);
        fclose(f);
        nabla_free(ctx_data);
        nabf_free(ctx);
        remove(path.c_str());

        // through a memory source that hands out a few bytes per call
        for (size_t chunk : {size_t(1), size_t(3), size_t(1000)}) {
            // The reader is handed a pointer to src, so src has to stay alive until the read has
            // finished.
            tarn_test::nabf_memory_source src = {bytes.data(), bytes.size()};
            nabf_reader r = tarn_test::nabf_memory_reader(&src, prefix, chunk);
            // The previous context has been freed by now, and clearing the pointer keeps a stale
            // address from being used if the read fails.
            ctx_data = nullptr;
            ctx = nabf_init_from_reader(&r, {false, &ctx_data});
            ASSERT_NE(ctx, nullptr) << chunk;
            check_all_values(ctx);
            check_tensors(ctx, img, 64, ctx_data, true, prefix);
            nabla_free(ctx_data);
            nabf_free(ctx);
        }
    }
}

TEST(NabfReader, SmallestFileHasNoPadding) {
    const nabf_image img = nabf_writer().build();
    // This is the fixed header alone, with no keys and no tensors.
    ASSERT_EQ(img.bytes.size(), 24u);
    nabla_context * ctx_data = nullptr;
    nabf_context * ctx = tarn_test::nabf_read_bytes(img.bytes, {false, &ctx_data});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(nabf_get_n_kv(ctx), 0);
    EXPECT_EQ(nabf_get_n_tensors(ctx), 0);
    // With nothing after the header, the offset stays at 24 instead of being rounded up to 32.
    EXPECT_EQ(nabf_get_data_offset(ctx), 24u);
    EXPECT_EQ(ctx->size, 0u);
    EXPECT_EQ(ctx->alignment, 32u);
    // Asking for a tensor context yields one even when the file has no tensors, so it still has to
    // be freed.
    ASSERT_NE(ctx_data, nullptr);
    nabla_free(ctx_data);
    nabf_free(ctx);

    // version 2 reads the same way
    nabf_writer w2;
    w2.set_version(2);
    ctx = tarn_test::nabf_read_bytes(w2.bytes(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->version, 2u);
    nabf_free(ctx);
}

// Tensor infos that end at byte 100: the data section starts at the next multiple of the
// alignment counted from the file start.
TEST(NabfReader, DataSectionStartFollowsTheAlignment) {
    struct { int alignment; size_t name_len; size_t data_offset; } cases[] = {
        {0, 44, 128},    // no alignment key: 24 + (8+44) + 4 + 8 + 4 + 8 = 100
        {64, 11, 128},   // the u32 key takes 8+17+4+4 = 33 bytes
        {256, 11, 256},
    };
    for (const auto & c : cases) {
        nabf_writer w;
        // Zero in the table stands for a file without the alignment key.
        if (c.alignment) {
            w.set_alignment(c.alignment);
        }
        // The name lengths make up for the key. With it the sum is 24 + 33 + (8+11) + 4 + 8 + 4 +
        // 8 = 100, the same as with a name of 44 bytes and no key.
        w.add_tensor(std::string(c.name_len, 'n'), NABLA_TYPE_F32, {8});
        const nabf_image img = w.build();
        // This guards the arithmetic of the cases: if the infos ended elsewhere, the expected data
        // offsets would prove nothing.
        ASSERT_EQ(img.field("tensor[0].offset").end, 100u);
        nabf_context * ctx = tarn_test::nabf_read_bytes(img.bytes, {true, nullptr});
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(nabf_get_data_offset(ctx), c.data_offset) << c.alignment;
        nabf_free(ctx);
    }
}

TEST(NabfReader, OffsetsArePaddedRunningSums) {
    nabf_writer w;
    w.add_tensor("a", NABLA_TYPE_I8, {40});
    w.add_tensor("b", NABLA_TYPE_I8, {8});
    nabf_context * ctx = tarn_test::nabf_read_bytes(w.bytes(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 0), 0u);
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 1), 64u);
    // The last tensor is padded as well: 40 bytes become 64, and 8 more become 32, which makes 96.
    EXPECT_EQ(ctx->size, 96u);
    nabf_free(ctx);
}

TEST(NabfReader, AcceptedEdgeShapesAndAlignments) {
    // alignment 1; a name of 63 bytes; an empty tensor whose partial products stay 0
    nabf_writer w;
    // With alignment 1 there is no padding, so the second tensor starts right after the 12 bytes
    // of the first.
    w.set_alignment(1);
    w.add_tensor(std::string(63, 'x'), NABLA_TYPE_F32, {3});
    tarn_test::nabf_tensor_spec s;
    s.name = "huge_but_empty";
    s.type = NABLA_TYPE_F32;
    // Multiplied from the left, the product is 0 from the start and stays 0. The other dimensions
    // alone would give 2^62 * 4 = 2^64, which does not fit 64 bits, so an overflow check must not
    // reject this shape.
    s.ne   = {0, INT64_C(1) << 62, 4, 1};
    w.add_tensor_raw(s);
    nabla_context * ctx_data = nullptr;
    nabf_context * ctx = tarn_test::nabf_read_bytes(w.bytes(), {false, &ctx_data});
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->alignment, 1u);
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 1), 12u);
    EXPECT_EQ(nabf_get_tensor_size(ctx, 1), 0u);
    // The long name has to come back uncut.
    EXPECT_EQ(strlen(nabf_get_tensor_name(ctx, 0)), 63u);
    ASSERT_NE(ctx_data, nullptr);
    nabla_free(ctx_data);
    nabf_free(ctx);
}

// The writer's conversion from floats stores what the type's own row converter reads back.
TEST(NabfWriter, TensorsConvertedFromFloatsReadBack) {
    const std::vector<float> values = tarn_test::random_uniform(64 * 3, -2.0f, 2.0f, 7);
    // The tolerances follow the precision of each type. F32 must be exact, F16 rounds by at most
    // about 0.0005 of a value and BF16 by about 0.004, and Q8_0 is coarser for small values
    // because a block shares one scale.
    const struct { nabla_type type; double tol; } cases[] = {
        {NABLA_TYPE_F32, 0.0}, {NABLA_TYPE_F16, 1e-3}, {NABLA_TYPE_BF16, 1e-2}, {NABLA_TYPE_Q8_0, 2e-2},
    };
    nabf_writer w;
    for (const auto & c : cases) {
        // The type name doubles as the tensor name, so the second loop can find each tensor by its
        // type.
        w.add_tensor_from_f32(nabla_type_name(c.type), c.type, {64, 3}, values);
    }
    nabla_context * ctx_data = nullptr;
    nabf_context * ctx = tarn_test::nabf_read_bytes(w.bytes(), {false, &ctx_data});
    ASSERT_NE(ctx, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE(nabla_type_name(c.type));
        nabla_tensor * t = nabla_get_tensor(ctx_data, nabla_type_name(c.type));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->type, c.type);
        std::vector<float> back(values.size());
        if (c.type == NABLA_TYPE_F32) {
            memcpy(back.data(), t->data, back.size() * sizeof(float));
        } else {
            // One call converts all three rows. That works because the rows follow each other
            // without gaps and 64 elements fill whole blocks of 32.
            nabla_get_type_traits(c.type)->to_float(t->data, back.data(), (int64_t) back.size());
        }
        EXPECT_LE(tarn_test::rel_rms_error(back.data(), values.data(), values.size()), c.tol);
    }
    nabla_free(ctx_data);
    nabf_free(ctx);
}

TEST(NabfFile, MissingFileIsReportedWithTheSystemError) {
    nabla_log_capture log;
    const std::string path = tarn_test::temp_file_path("nabf-missing");
    EXPECT_EQ(nabf_init_from_file(path.c_str(), {true, nullptr}), nullptr);
    ASSERT_EQ(log.errors().size(), 1u);
    // The text in brackets comes from the system, so this line depends on the platform's wording
    // for a missing file.
    EXPECT_EQ(log.errors()[0], "nabf_init_from_file: failed to open NABF file '" + path + "' (No such file or directory)\n");

    // A null handle is refused with a null result, so a caller may pass on a failed fopen
    // unchecked.
    EXPECT_EQ(nabf_init_from_file_impl(nullptr, {true, nullptr}), nullptr);
}

TEST(NabfFile, NonAsciiPathOpens) {
    nabf_writer w;
    w.add_str("general.name", "ok");
    // The bytes are UTF-8 for one two-byte and one three-byte character. On Windows a plain fopen
    // would read them in the local code page, so both writing and opening need to treat the path
    // as UTF-8.
    const std::string path = tarn_test::temp_file_path("nabf-\xc3\xa4\xe6\x97\xa5");
    ASSERT_TRUE(w.write(path));
    nabf_context * ctx = nabf_init_from_file(path.c_str(), {true, nullptr});
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(nabf_get_val_str(ctx, 0), "ok");
    nabf_free(ctx);
    remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// value types and the in-memory context
// ---------------------------------------------------------------------------------------------

TEST(NabfTypes, NamesAndSizes) {
    // The index is the numeric value of the type, so the order of both lists is fixed. Strings and
    // arrays have size 0, as their length varies from value to value.
    const char * names[] = {"u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"};
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    for (int i = 0; i < 13; ++i) {
        EXPECT_STREQ(nabf_type_name((nabf_type) i), names[i]);
        EXPECT_EQ(nabf_type_size((nabf_type) i), sizes[i]);
    }
    // 13 is the first number after the known types and must give null and 0, not a read past a
    // table.
    EXPECT_EQ(nabf_type_name((nabf_type) 13), nullptr);
    EXPECT_EQ(nabf_type_size((nabf_type) 13), 0u);
}

TEST(NabfContext, EmptyContextAndLookups) {
    nabf_context * ctx = nabf_init_empty();
    EXPECT_EQ(ctx->version, 3u);
    EXPECT_EQ(ctx->alignment, 32u);
    EXPECT_EQ(nabf_get_data_offset(ctx), 0u);
    EXPECT_EQ(ctx->size, 0u);
    EXPECT_EQ(ctx->data, nullptr);
    EXPECT_EQ(nabf_find_key(ctx, "a"), -1);
    EXPECT_EQ(nabf_find_tensor(ctx, "a"), -1);
    // Removing an unknown key changes nothing and returns -1, the same answer as a failed lookup.
    EXPECT_EQ(nabf_remove_key(ctx, "a"), -1);
    EXPECT_EQ(nabf_get_n_kv(ctx), 0);
    nabf_free(ctx);
    nabf_free(nullptr);
}

TEST(NabfContext, SettersReplaceAndMoveKeysToTheEnd) {
    nabf_context * ctx = nabf_init_empty();
    nabf_set_val_u32(ctx, "a", 1);
    nabf_set_val_str(ctx, "b", "x");
    // Setting an existing key drops the old pair and appends the new one, so the order becomes b,
    // a. Key ids taken before a setter call can therefore be out of date after it.
    nabf_set_val_u32(ctx, "a", 2);
    ASSERT_EQ(nabf_get_n_kv(ctx), 2);
    EXPECT_STREQ(nabf_get_key(ctx, 0), "b");
    EXPECT_STREQ(nabf_get_key(ctx, 1), "a");
    EXPECT_EQ(nabf_get_val_u32(ctx, nabf_find_key(ctx, "a")), 2u);

    nabf_set_val_f32(ctx, "f", 1.5f);
    nabf_set_val_bool(ctx, "t", true);
    EXPECT_EQ(nabf_get_val_f32(ctx, nabf_find_key(ctx, "f")), 1.5f);
    EXPECT_TRUE(nabf_get_val_bool(ctx, nabf_find_key(ctx, "t")));
    EXPECT_EQ(nabf_get_kv_type(ctx, nabf_find_key(ctx, "t")), NABF_TYPE_BOOL);

    // The result is the index the pair had. The pairs behind it move down by one, which puts "a"
    // at 0, "f" at 1 and "t" at 2.
    EXPECT_EQ(nabf_remove_key(ctx, "b"), 0);
    EXPECT_EQ(nabf_find_key(ctx, "a"), 0);
    EXPECT_EQ(nabf_get_n_kv(ctx), 3);

    // the alignment key is stored, but the layout keeps its alignment
    nabf_set_val_u32(ctx, NABF_KEY_GENERAL_ALIGNMENT, 64);
    EXPECT_EQ(nabf_get_val_u32(ctx, nabf_find_key(ctx, NABF_KEY_GENERAL_ALIGNMENT)), 64u);
    EXPECT_EQ(ctx->alignment, 32u);
    nabf_free(ctx);
}

TEST(NabfContext, ArrayOfOneAndSingleValues) {
    nabf_context * ctx = nabf_init_empty();
    // Arrays are put straight into the list of pairs, and their ids below are simply the order of
    // insertion.
    ctx->kv.emplace_back("one", std::vector<uint32_t>{9});
    ctx->kv.emplace_back("two", std::vector<uint32_t>{1, 2});
    ctx->kv.emplace_back("single", uint32_t(5));
    // The single-value getter asks only for a count of one, so an array with one element is
    // accepted. The array "two" would abort.
    EXPECT_EQ(nabf_get_val_u32(ctx, 0), 9u);
    EXPECT_EQ(nabf_get_kv_type(ctx, 1), NABF_TYPE_ARRAY);
    EXPECT_EQ(nabf_get_arr_type(ctx, 1), NABF_TYPE_UINT32);
    // The count and the data pointer also work for a single value, unlike nabf_get_arr_type, which
    // insists on an array.
    EXPECT_EQ(nabf_get_arr_n(ctx, 2), 1u);
    EXPECT_EQ(*(const uint32_t *) nabf_get_arr_data(ctx, 2), 5u);

    // the construction helper gives the same pairs
    nabf_kv kv = nabf_kv_new(std::string("k"), std::vector<bool>{true, false});
    EXPECT_TRUE(kv.is_array);
    EXPECT_EQ(kv.get_type(), NABF_TYPE_BOOL);
    EXPECT_EQ(kv.get_ne(), 2u);
    // Bools are unpacked to one byte each, the same form in which they are read from a file.
    EXPECT_EQ(kv.data, (std::vector<int8_t>{1, 0}));
    // A string literal converts to bool more readily than to std::string, so the helper has to
    // treat it as text explicitly. This check would notice a pair of type bool.
    nabf_kv ks = nabf_kv_new("s", "text");
    EXPECT_EQ(ks.get_val<std::string>(), "text");
    nabf_free(ctx);
}

TEST(NabfContext, AddTensorPlacesByPaddedSize) {
    // The context only has to hold tensor headers, with room for one more than is used. The last
    // setting leaves out the data, since placement depends on sizes alone.
    nabla_context * tctx = nabla_init({4 * nabla_tensor_overhead(), nullptr, true});
    nabla_tensor * a = nabla_new_tensor_1d(tctx, NABLA_TYPE_F32, 10);   // 40 bytes
    nabla_tensor * b = nabla_new_tensor_1d(tctx, NABLA_TYPE_F16, 4);    // 8 bytes
    nabla_tensor * c = nabla_new_tensor_1d(tctx, NABLA_TYPE_I8, 3);
    nabla_set_name(a, "a");
    nabla_set_name(b, "b");
    nabla_set_name(c, "c");

    nabf_context * ctx = nabf_init_empty();
    nabf_add_tensor(ctx, a);
    nabf_add_tensor(ctx, b);
    nabf_add_tensor(ctx, c);
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 0), 0u);
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 1), 64u);
    // The 40 bytes of "a" take 64 and the 8 bytes of "b" take 32, so "c" starts at 96.
    EXPECT_EQ(nabf_get_tensor_offset(ctx, 2), 96u);
    EXPECT_EQ(nabf_get_tensor_size(ctx, 0), 40u);
    EXPECT_EQ(nabf_get_tensor_type(ctx, 1), NABLA_TYPE_F16);
    EXPECT_EQ(nabf_find_tensor(ctx, "c"), 2);
    // Adding a tensor assigns its offset but leaves the size of the data section at 0.
    EXPECT_EQ(ctx->size, 0u);

    // The aborting call runs in a child process, so the context here is unchanged and can be used
    // again on the next line.
    EXPECT_DEATH(nabf_add_tensor(ctx, a), re_literal("duplicate tensor name: a"));
    EXPECT_DEATH(nabf_add_tensor(ctx, nullptr), assert_re("tensor"));
    nabf_free(ctx);
    nabla_free(tctx);
}

TEST(NabfContextDeath, PreconditionsAbortWithTheirAssertion) {
    // In this style the test binary is started again for each death check and runs the test up to
    // that statement, so the setup below must be repeatable.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nabf_context * ctx = nabf_init_empty();
    // The checks refer to these pairs by position: 0 is an array of two, 1 a single i32 and 2 a
    // string.
    ctx->kv.emplace_back("two", std::vector<uint32_t>{1, 2});
    ctx->kv.emplace_back("i", int32_t(-1));
    ctx->kv.emplace_back("s", std::string("x"));

    // The count is tested before the type. Pair 0 has the right type but two values, and pair 1
    // passes the count and then fails on its type.
    EXPECT_DEATH(nabf_get_val_u32(ctx, 0), assert_re("ctx->kv[key_id].get_ne() == 1"));
    EXPECT_DEATH(nabf_get_val_u32(ctx, 1), assert_re("type_to_nabf_type<T>::value == type"));
    EXPECT_DEATH(nabf_get_arr_type(ctx, 1), assert_re("ctx->kv[key_id].is_array"));
    EXPECT_DEATH(nabf_get_key(ctx, -1), assert_re("key_id >= 0 && key_id < nabf_get_n_kv(ctx)"));
    // 3 is one past the last id, so this covers the upper bound as -1 covers the lower one.
    EXPECT_DEATH(nabf_get_key(ctx, 3), assert_re("key_id >= 0 && key_id < nabf_get_n_kv(ctx)"));
    EXPECT_DEATH(nabf_get_arr_data(ctx, 2), assert_re("ctx->kv[key_id].get_type() != NABF_TYPE_STRING"));
    EXPECT_DEATH(nabf_get_val_data(ctx, 2), assert_re("ctx->kv[key_id].get_type() != NABF_TYPE_STRING"));
    EXPECT_DEATH(nabf_get_arr_str(ctx, 0, 0), assert_re("ctx->kv[key_id].get_type() == NABF_TYPE_STRING"));
    EXPECT_DEATH(nabf_get_tensor_name(ctx, 0), assert_re("tensor_id >= 0 && tensor_id < nabf_get_n_tensors(ctx)"));

    // The assertion prints its condition as source text, so the macro name appears here instead of
    // its value, followed by the quoted message with its quotes.
    const std::string pow2 = assert_re("val > 0 && (val & (val - 1)) == 0 && NABF_KEY_GENERAL_ALIGNMENT \" must be power of 2\"");
    EXPECT_DEATH(nabf_set_val_u32(ctx, NABF_KEY_GENERAL_ALIGNMENT, 0), pow2);
    // 24 is positive but has two bits set: 24 & 23 is 16, so the power-of-two test fails. The 0
    // above is caught by the first part of the condition.
    EXPECT_DEATH(nabf_set_val_u32(ctx, NABF_KEY_GENERAL_ALIGNMENT, 24), pow2);
    // The other setters refuse this key whatever the value, even a 32 that would be valid as u32.
    EXPECT_DEATH(nabf_set_val_str(ctx, NABF_KEY_GENERAL_ALIGNMENT, "32"), "general.alignment must be type u32");
    EXPECT_DEATH(nabf_set_val_f32(ctx, NABF_KEY_GENERAL_ALIGNMENT, 32.0f), "general.alignment must be type u32");
    EXPECT_DEATH(nabf_set_val_bool(ctx, NABF_KEY_GENERAL_ALIGNMENT, true), "general.alignment must be type u32");
    // The rule sits in the constructor of the pair itself, so it also holds for pairs added to the
    // list directly, without a setter.
    EXPECT_DEATH(nabf_kv(std::string(), uint8_t(1)), assert_re("!key.empty()"));
    nabf_free(ctx);
}

} // namespace
