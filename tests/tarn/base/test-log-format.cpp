// The model library's logger and its text helpers: shapes, metadata values, file types, zeroing
// and prefetching tensor rows.
#include "base/tarn-impl.h"
#include "loader/tarn-mmap.h"

#include "abort-capture.h"
#include "fake-buft.h"
#include "nabf-writer.h"
#include "tarn-log-capture.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct nabf_ctx_deleter {
    void operator()(nabf_context * ctx) const { nabf_free(ctx); }
};
using nabf_ptr = std::unique_ptr<nabf_context, nabf_ctx_deleter>;

// A failed read is recorded here but still returned as null, so a caller has to assert on the
// result before using it.
nabf_ptr read_nabf(const nabf_writer & w) {
    nabf_init_params params = {};
    params.no_alloc = true;
    params.ctx = nullptr;
    nabf_ptr ctx(nabf_read_bytes(w.bytes(), params));
    EXPECT_NE(ctx, nullptr);
    return ctx;
}

struct nabla_ctx_deleter {
    void operator()(nabla_context * ctx) const { nabla_free(ctx); }
};
using nabla_ctx_ptr = std::unique_ptr<nabla_context, nabla_ctx_deleter>;

// Room for 16 tensor headers, plus 1 MiB for data when the context allocates it itself; tests that
// place tensors in a buffer, or read just their shape, pass true.
nabla_ctx_ptr make_ctx(bool no_alloc) {
    nabla_init_params params = {16 * nabla_tensor_overhead() + (no_alloc ? 0 : 1 << 20), nullptr, no_alloc};
    return nabla_ctx_ptr(nabla_init(params));
}

}   // namespace

TEST(TarnLog, MessagesOfAnyLengthArriveWholeWithTheirLevel) {
    tarn_log_capture capture;
    // With the terminator, 127 characters fill 128 bytes and 128 characters need 129, so the first
    // two texts sit on either side of that size; the third is far beyond it.
    const std::string short_text(127, 'a');
    const std::string long_text(128, 'b');
    const std::string huge_text(5000, 'c');
    tarn_log_internal(NABLA_LOG_LEVEL_INFO, "%s", short_text.c_str());
    tarn_log_internal(NABLA_LOG_LEVEL_WARN, "%s", long_text.c_str());
    TARN_LOG_ERROR("%s: %s", "func", huge_text.c_str());
    TARN_LOG_CONT("%d", 42);
    ASSERT_EQ(capture.lines().size(), 4u);
    EXPECT_EQ(capture.lines()[0], short_text);
    EXPECT_EQ(capture.lines()[1], long_text);
    EXPECT_EQ(capture.lines()[2], "func: " + huge_text);
    EXPECT_EQ(capture.lines()[3], "42");
    EXPECT_EQ(capture.levels(), (std::vector<int>{2, 3, 4, 5}));
}

TEST(TarnLog, SetAndGetKeepBothLibrariesInStep) {
    nabla_log_callback saved_cb = nullptr;
    void * saved_ud = nullptr;
    tarn_log_get(&saved_cb, &saved_ud);
    ASSERT_NE(saved_cb, nullptr);

    int marker = 0;
    tarn_log_set(nullptr, &marker);
    nabla_log_callback cb = nullptr;
    void * ud = nullptr;
    tarn_log_get(&cb, &ud);
    EXPECT_EQ(cb, &nabla_log_callback_default);
    EXPECT_EQ(ud, &marker);

    {
        // A callback installed in the tensor library alone is what the getter reports, while
        // the model library keeps logging to its own.
        tarn_log_capture capture;
        std::vector<std::string> nabla_lines;
        // A lambda without captures converts to a plain function pointer, so the vector has to
        // travel as user data.
        nabla_log_set([](nabla_log_level, const char * text,
                         void * user) { static_cast<std::vector<std::string> *>(user)->emplace_back(text); },
                      &nabla_lines);
        tarn_log_get(&cb, &ud);
        EXPECT_EQ(ud, &nabla_lines);
        TARN_LOG_INFO("model %d\n", 1);
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{"model 1\n"}));
        EXPECT_TRUE(nabla_lines.empty());
    }
    // Restoring after the inner scope has closed means the capture's destructor cannot undo it,
    // and no pointer to nabla_lines or marker stays installed.
    tarn_log_set(saved_cb, saved_ud);
    tarn_log_get(&cb, &ud);
    EXPECT_EQ(cb, saved_cb);
    EXPECT_EQ(ud, saved_ud);
}

TEST(TarnFormat, FormatsIntoAStringOfExactLength) {
    EXPECT_EQ(tarn_format("%s.%s", "qwen3", "context_length"), "qwen3.context_length");
    EXPECT_EQ(tarn_format("%s", ""), "");
    const std::string big(100000, 'x');
    EXPECT_EQ(tarn_format("<%s>", big.c_str()), "<" + big + ">");
}

// Each number is padded to six characters and joined with a comma and a space; seven digits widen
// the field instead of being cut. A hundred ones would take 100 * 6 + 99 * 2 = 798 characters,
// hence the cut checked at the end.
TEST(TarnFormat, ShapesOfListsAndTensors) {
    auto ctx = make_ctx(true);
    nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 4096, 32000);
    EXPECT_EQ(tarn_format_shape(t), "  4096,  32000,      1,      1");
    EXPECT_EQ(tarn_format_shape(std::vector<int64_t>{7}), "     7");
    EXPECT_EQ(tarn_format_shape(std::vector<int64_t>{-3, 1234567}), "    -3, 1234567");
    EXPECT_THROW(tarn_format_shape(std::vector<int64_t>{}), std::out_of_range);
    // Long lists are cut at 255 characters.
    EXPECT_EQ(tarn_format_shape(std::vector<int64_t>(100, 1)).size(), 255u);
}

// Adding 1024 to a type number yields the same name with "(guessed) " in front, so 1039 reads as a
// guessed 15. Numbers without a name, such as 5, 33, 43 and 67, get the unknown text.
TEST(TarnFormat, FileTypeNames) {
    struct {
        uint32_t ftype;
        const char * name;
    } cases[] = {
        {0, "all F32"},
        {15, "Q4_K - Medium"},
        {1024 + 15, "(guessed) Q4_K - Medium"},
        {5, "unknown, may not work"},
        {1024 + 5, "(guessed) unknown, may not work"},
        {32, "BF16"},
        {33, "unknown, may not work"},
        {38, "MXFP4 MoE"},
        {42, "F8_E4M3"},
        {43, "unknown, may not work"},
        {66, "IQ1_XXXS - 1.1875 bpw"},
        {67, "unknown, may not work"},
    };
    for (const auto & c : cases) {
        // EXPECT_STREQ compares characters, whereas EXPECT_EQ on two char pointers, as after the
        // loop, compares addresses: both calls there must return the same stored string.
        EXPECT_STREQ(tarn_model_ftype_name(c.ftype), c.name) << c.ftype;
    }
    // The guessed texts stay valid and the same for later calls.
    EXPECT_EQ(tarn_model_ftype_name(1024 + 15), tarn_model_ftype_name(1024 + 15));
}

TEST(TarnFormat, MetadataScalars) {
    const uint8_t u8 = 200;
    const int8_t i8 = -5;
    const int16_t i16 = -300;
    // This value lies below the 32-bit range and the next one above the signed 64-bit range, so a
    // conversion through a narrower or signed type would change the digits.
    const int64_t i64 = -9000000000LL;
    const uint64_t u64 = 18000000000000000000ULL;
    const float f32 = 0.5f;
    const double f64 = -2.25;
    const bool b[2] = {false, true};
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_UINT8, &u8, 0), "200");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_INT8, &i8, 0), "-5");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_INT16, &i16, 0), "-300");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_INT64, &i64, 0), "-9000000000");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_UINT64, &u64, 0), "18000000000000000000");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_FLOAT32, &f32, 0), "0.500000");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_FLOAT64, &f64, 0), "-2.250000");
    // The last argument is an element index: b[1] is true and b[0] false.
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_BOOL, b, 1), "true");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_BOOL, b, 0), "false");
    // Strings and arrays are no scalars, so the type number is reported and the value does not
    // appear in the text.
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_STRING, &u8, 0), "unknown type 8");
    EXPECT_EQ(tarn_metadata_scalar_str(NABF_TYPE_ARRAY, &u8, 0), "unknown type 9");
}

TEST(TarnFormat, MetadataValues) {
    std::vector<int32_t> hundred(100);
    for (int i = 0; i < 100; i++) {
        hundred[i] = i * 1000;
    }
    nabf_writer w;
    w.add_str("s", "plain \"text\"");
    w.add_arr("strs", std::vector<std::string>{"a", "b\"c", "d\\e"});
    w.add_arr("ints", hundred);
    w.add_arr("small", std::vector<int32_t>{1, -2});
    w.add_u32("u", 7);
    w.add_bool("b", true);
    w.add_arr("empty", std::vector<int32_t>{});
    auto ctx = read_nabf(w);
    ASSERT_NE(ctx, nullptr);
    auto value = [&](const char * key, uint64_t limit = UINT64_MAX) {
        return tarn_metadata_value_str(ctx.get(), nabf_find_key(ctx.get(), key), limit);
    };
    // A string on its own comes back raw, while inside an array strings are quoted and their
    // quotes and backslashes escaped.
    EXPECT_EQ(value("s"), "plain \"text\"");
    EXPECT_EQ(value("strs"), "[\"a\", \"b\\\"c\", \"d\\\\e\"]");
    EXPECT_EQ(value("small"), "[1, -2]");
    EXPECT_EQ(value("u"), "7");
    EXPECT_EQ(value("b"), "true");
    EXPECT_EQ(value("empty"), "[]");
    // The limit is checked before each element: the text stops after the element that first
    // passes it and has no closing bracket.
    const std::string cut = value("ints", 40);
    // "[0" has 2 characters and each further element adds 6, so the text has 38 after 6000, still
    // within 40; 7000 is appended and brings it to 44.
    EXPECT_EQ(cut, "[0, 1000, 2000, 3000, 4000, 5000, 6000, 7000");
    EXPECT_GT(cut.size(), 40u);
    // The bracket alone already exceeds a limit of 0, so no element follows.
    EXPECT_EQ(value("small", 0), "[");
}

TEST(TarnTensorHelpers, ZeroRangeWritesInPiecesOfOneMebibyte) {
    fake_buft_config cfg;
    cfg.is_host = true;
    fake_buft fb(cfg);
    auto ctx = make_ctx(true);
    const int64_t n = 3 * 1024 * 1024;
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_I8, n);
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), fb.get());
    ASSERT_NE(buf, nullptr);
    std::vector<uint8_t> ones((size_t) n, 0xff);
    nabla_backend_tensor_set(t, ones.data(), 0, ones.size());
    // Filling the tensor goes through the same counter, so the checks use the difference.
    const int sets_before = fb.counts.set;

    const uint64_t offset = 100;
    // 2.5 MiB is written as 1 + 1 + 0.5 MiB, hence three set calls. Starting at byte 100, the
    // range ends before byte 2621540, and the bytes on both sides must keep 0xff.
    const uint64_t size = 2 * 1024 * 1024 + 512 * 1024;
    tarn_tensor_zero_range(t, offset, size);
    EXPECT_EQ(fb.counts.set - sets_before, 3);
    std::vector<uint8_t> back((size_t) n);
    nabla_backend_tensor_get(t, back.data(), 0, back.size());
    for (size_t i = 0; i < back.size(); i++) {
        const bool zeroed = i >= offset && i < offset + size;
        ASSERT_EQ(back[i], zeroed ? 0 : 0xff) << i;
    }
    tarn_tensor_zero_range(t, 0, 0);
    EXPECT_EQ(fb.counts.set - sets_before, 3);
    nabla_backend_buffer_free(buf);
}

TEST(TarnTensorHelpers, PrefetchRowsHandsTheRowRangesOn) {
    std::vector<tarn_ranges> calls;
    tarn_io_seam & seam = tarn_io_seam_get();
    // The recorder refers to the local vector, and the seam outlives this test, so the seam has to
    // be reset before returning.
    seam.prefetch = [&](const tarn_ranges & r) {
        calls.push_back(r);
        return 0;
    };
    seam.page_size = 16;

    auto ctx = make_ctx(true);
    // 3 rows of 64 floats (256 bytes each) in a host buffer.
    nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 3);
    nabla_tensor * no_data = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, 64, 3);
    nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), 4096);
    ASSERT_NE(buf, nullptr);
    ASSERT_EQ(nabla_backend_tensor_alloc(buf, t, nabla_backend_buffer_get_base(buf)), NABLA_STATUS_SUCCESS);

    // Listed backwards so that the expected ranges show the output ordered by address: row 0 at
    // base, row 2 at base + 2 * 256 = base + 512.
    const int32_t rows[] = {2, 0};
    // No rows, no data (this second tensor is given no buffer) and no tensor each return before
    // the seam is called.
    tarn_tensor_prefetch_rows(t, rows, 0);
    tarn_tensor_prefetch_rows(no_data, rows, 2);
    tarn_tensor_prefetch_rows(nullptr, rows, 2);
    EXPECT_TRUE(calls.empty());

    tarn_tensor_prefetch_rows(t, rows, 2);
    ASSERT_EQ(calls.size(), 1u);
    const uint64_t base = (uint64_t) (uintptr_t) t->data;
    // base is aligned to the 16-byte page of this test: the two rows stay apart.
    EXPECT_EQ(calls[0], (tarn_ranges{{base, 256}, {base + 512, 256}}));

    // Rows run from 0 to 2, so 3 is the first index past the end.
    const int32_t bad[] = {3};
    const abort_result r = run_expect_abort([&] { tarn_tensor_prefetch_rows(t, bad, 1); });
    EXPECT_TRUE(r.aborted);
    EXPECT_TRUE(is_fatal_report(r.err, "NABLA_ASSERT(rows[i] >= 0 && rows[i] < tensor->ne[1]) failed")) << r.err;

    seam = tarn_io_seam();
    nabla_backend_buffer_free(buf);
}
