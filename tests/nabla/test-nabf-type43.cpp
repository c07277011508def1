// Element type 43 in NABF files: f8_e4m3 now, mxfp8 in older files. The reader decides from the
// room each tensor's data takes and from the rest of the file.

#include "nabf-writer.h"
#include "nabf.h"
#include "nabla.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarn_test::nabf_tensor_spec;
using tarn_test::nabf_writer;
using tarn_test::nabla_log_capture;

namespace {

// A tensor stored under `type` whose data takes `data_bytes` (before padding).
nabf_tensor_spec stored(const std::string & name, int32_t type, std::vector<int64_t> ne, size_t data_bytes) {
    nabf_tensor_spec s;
    s.name = name;
    s.type = type;
    s.ne   = std::move(ne);
    s.data.assign(data_bytes, 0x3C);
    return s;
}

const int32_t T43 = NABLA_TYPE_F8_E4M3;   // 43
const int32_t T63 = NABLA_TYPE_MXFP8;     // 63

// Reads with the data loaded, so the chosen type must also agree with the data layout.
struct read_result {
    nabf_context *           ctx      = nullptr;
    nabla_context *          ctx_data = nullptr;
    std::vector<std::string> errors;

    ~read_result() {
        nabla_free(ctx_data);
        nabf_free(ctx);
    }
};

void read(const nabf_writer & w, read_result & out) {
    nabla_log_capture log;
    out.ctx    = tarn_test::nabf_read_bytes(w.bytes(), {false, &out.ctx_data});
    out.errors = log.errors();
}

std::string fits_both(const char * name, size_t alignment) {
    return std::string("nabf_init_from_reader: tensor '") + name +
           "' has type 43 and its size fits both MXFP8 (type 43 in older files of this format, before MXFP8 moved to type 63) "
           "and F8_E4M3 at alignment " + std::to_string(alignment) +
           ", and nothing else in the file tells which one it is; convert the model again\n";
}

TEST(NabfType43, GapOfTheF8SizeMeansF8) {
    // 32 x 2 elements: 64 bytes as f8_e4m3, 66 (padded 96) as mxfp8; the next tensor starts at 64
    nabf_writer w;
    w.add_tensor_raw(stored("a", T43, {32, 2}, 64));
    w.add_tensor("b", NABLA_TYPE_F32, {4});
    read_result r;
    read(w, r);
    ASSERT_NE(r.ctx, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(nabf_get_tensor_type(r.ctx, 0), NABLA_TYPE_F8_E4M3);
    EXPECT_EQ(nabf_get_tensor_size(r.ctx, 0), 64u);
    EXPECT_EQ(nabf_get_tensor_offset(r.ctx, 1), 64u);
}

TEST(NabfType43, GapOfTheMxfp8SizeMeansMxfp8) {
    nabf_writer w;
    w.add_tensor_raw(stored("a", T43, {32, 2}, 66));
    w.add_tensor("b", NABLA_TYPE_F32, {4});
    read_result r;
    read(w, r);
    ASSERT_NE(r.ctx, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
    EXPECT_EQ(nabf_get_tensor_type(r.ctx, 0), NABLA_TYPE_MXFP8);
    const nabla_tensor & t = r.ctx->info[0].tensor;
    EXPECT_EQ(t.nb[0], 33u);
    EXPECT_EQ(t.nb[1], 33u);
    EXPECT_EQ(t.nb[2], 66u);
    EXPECT_EQ(t.nb[3], 66u);
    EXPECT_EQ(nabf_get_tensor_size(r.ctx, 0), 66u);
    EXPECT_EQ(nabf_get_tensor_offset(r.ctx, 1), 96u);
    // the tensor context gets the corrected type too
    nabla_tensor * lt = nabla_get_tensor(r.ctx_data, "a");
    ASSERT_NE(lt, nullptr);
    EXPECT_EQ(lt->type, NABLA_TYPE_MXFP8);
    EXPECT_EQ(nabla_nbytes(lt), 66u);
}

struct evidence_case {
    const char * name;
    void (*build)(nabf_writer &);   // adds other tensors and keys around the ambiguous one
    int          expected;          // resolved type of "amb", or -1 for the fits-both refusal
};

// One 32-element code-43 tensor at alignment 64: 32 bytes as f8, 33 as mxfp8, both in 64.
void add_ambiguous(nabf_writer & w) {
    w.add_tensor_raw(stored("amb", T43, {32, 1}, 64));
}

const evidence_case evidence_cases[] = {
    {"nothing else", [](nabf_writer & w) { add_ambiguous(w); }, -1},
    {"file type 42", [](nabf_writer & w) { w.add_u32(NABF_KEY_GENERAL_FILE_TYPE, 42); add_ambiguous(w); }, T43},
    {"file type 42 as an array is no evidence",
     [](nabf_writer & w) { w.add_arr(NABF_KEY_GENERAL_FILE_TYPE, std::vector<uint32_t>{42}); add_ambiguous(w); }, -1},
    {"file type 7", [](nabf_writer & w) { w.add_u32(NABF_KEY_GENERAL_FILE_TYPE, 7); add_ambiguous(w); }, -1},
    {"an old-numbered tensor",
     [](nabf_writer & w) { w.add_tensor_raw(stored("old", T43, {32, 2}, 66)); add_ambiguous(w); }, T63},
    {"a type-63 tensor",
     [](nabf_writer & w) { w.add_tensor_raw(stored("mx", T63, {32}, 33)); add_ambiguous(w); }, T43},
    {"a code-43 tensor whose rows are not mxfp8 blocks",
     [](nabf_writer & w) { w.add_tensor_raw(stored("f8", T43, {16}, 16)); add_ambiguous(w); }, T43},
    {"an f8-sized code-43 tensor",
     [](nabf_writer & w) { w.add_tensor_raw(stored("f8", T43, {64, 2}, 128)); w.add_tensor("b", NABLA_TYPE_F32, {1}); add_ambiguous(w); }, T43},
    {"evidence both ways",
     [](nabf_writer & w) { w.add_u32(NABF_KEY_GENERAL_FILE_TYPE, 42); w.add_tensor_raw(stored("old", T43, {32, 2}, 66)); add_ambiguous(w); }, -1},
};

TEST(NabfType43, AmbiguousRoomIsDecidedByTheRestOfTheFile) {
    for (const evidence_case & c : evidence_cases) {
        SCOPED_TRACE(c.name);
        nabf_writer w;
        w.set_alignment(64);
        c.build(w);
        read_result r;
        read(w, r);
        if (c.expected < 0) {
            EXPECT_EQ(r.ctx, nullptr);
            EXPECT_EQ(r.errors, std::vector<std::string>{fits_both("amb", 64)});
            continue;
        }
        ASSERT_NE(r.ctx, nullptr) << (r.errors.empty() ? "" : r.errors[0]);
        const int64_t id = nabf_find_tensor(r.ctx, "amb");
        EXPECT_EQ((int) nabf_get_tensor_type(r.ctx, id), c.expected);
        EXPECT_EQ(nabf_get_tensor_size(r.ctx, id), c.expected == T63 ? 33u : 32u);
    }
}

// Tensors whose room fits neither size keep code 43; the offsets then decide whether the file
// is consistent at all.
TEST(NabfType43, RoomThatFitsNeitherKeepsF8) {
    nabf_writer w;
    w.add_tensor_raw(stored("a", T43, {32, 1}, 32));
    nabf_context * ctx = nullptr;
    {
        nabla_log_capture quiet;
        std::vector<uint8_t> bytes = w.bytes();
        bytes.resize(bytes.size() - 8);   // 24 bytes of room: less than either size
        ctx = tarn_test::nabf_read_bytes(bytes, {true, nullptr});
    }
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(nabf_get_tensor_type(ctx, 0), NABLA_TYPE_F8_E4M3);
    nabf_free(ctx);
}

} // namespace
