// Model tensors for the weights of a file: shape checks with reshaping, absent optional weights,
// skipped and unused weights, duplicates, the final count check and the lazy-read threshold.
#include "loader/tarn-model.h"

#include "fake-accel.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Exercises the creation of model tensors from a three-weight file, from metadata alone, and the
// separate decision to read a tensor lazily. The fixture writes and opens the file afresh for each
// of its tests, and a helper requests weights with CPU lists everywhere. Results show in the
// returned tensor, the captured warnings and two running totals in the loader, n_created and
// size_data. Those totals build up over the calls of a test, so the order of requests matters.
bool contains(const std::vector<std::string> & lines, const std::string & text) {
    for (const std::string & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A loader over a file of three weights, with a CPU-only list for every layer kind.
class WeightCreate : public ::testing::Test {
protected:
    void SetUp() override {
        nabf_writer w = tarn_model_writer("tarn", 2, 4);
        // 4096 x 32 floats are 131072 elements or 524288 bytes, the figures the shape and size
        // checks below rely on.
        w.add_tensor_f32("token_embd.weight", {4096, 32}, std::vector<float>(4096 * 32, 0.5f));
        w.add_tensor_f32("blk.0.attn_norm.weight", {8}, std::vector<float>(8, 1.0f));
        w.add_tensor_f32("dec.blk.0.cross_attn_rel_b.weight", {8}, std::vector<float>(8, 1.0f));
        path = dir.write(w, "create.nabf");
        ml = open_model(path);
        hp.n_layer_all = 2;
        hp.n_embd = 8;
        cpu = make_cpu_buft_list({}, false, true);
    }

    // Passes the same CPU list in all four places; a test that needs another placement calls
    // create_tensor itself. A bid of -1 stands for a weight outside the layers, and flags of 0
    // make the weight required with its exact shape.
    struct nabla_tensor * create(tarn_tensor_id id, int bid, const std::vector<int64_t> & ne, int flags = 0) {
        return ml->create_tensor(hp, &cpu, &cpu, &cpu, &cpu, {LLM_ARCH_TARN, id, "weight", bid, -1}, ne, flags);
    }

    // Declared before the loader, so it is destroyed after it: members go in reverse order.
    model_dir dir;
    std::string path;
    std::unique_ptr<tarn_model_loader> ml;
    tarn_hparams hp;
    tarn_buft_list cpu;
};

}   // namespace

TEST_F(WeightCreate, ShapeChecks) {
    struct row {
        std::vector<int64_t> ne;
        int flags;
        std::string error;   // empty: created
        int n_dims;
    };
    // A trailing dimension of 1 is accepted, but swapped dimensions are not, even though the
    // element count agrees. With the reshape flag only the count matters: 131072 equals 4096 x 32
    // and passes as one dimension, while 131073 is one too many.
    const std::vector<row> rows = {
        {{4096, 32, 1}, 0, "", 2},
        {{32, 4096},
         0,
         "check_tensor_dims: tensor 'token_embd.weight' has wrong shape; expected     32,   4096, got   4096,     32,"
         "      1,      1",
         0},
        {{131072}, TARN_TENSOR_RESHAPE, "", 1},
        {{131073}, TARN_TENSOR_RESHAPE, "has wrong shape; expected 131073, got", 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.ne.size());
        struct nabla_tensor * t = nullptr;
        const std::string err = error_of([&] { t = create(LLM_TENSOR_TOKEN_EMBD, -1, r.ne, r.flags); });
        if (r.error.empty()) {
            // Stops here on an error, since t would still be null for the checks that follow.
            ASSERT_EQ(err, "(no error)");
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(nabla_n_dims(t), r.n_dims);
            // Holds for both accepted rows, as reshaping leaves the byte size alone.
            EXPECT_EQ(nabla_nbytes(t), (size_t) 4096 * 32 * 4);
            EXPECT_STREQ(nabla_get_name(t), "token_embd.weight");
        } else {
            EXPECT_NE(err.find(r.error), std::string::npos) << err;
        }
    }
}

TEST_F(WeightCreate, AbsentSkippedUnusedAndDuplicatedWeights) {
    tarn_log_capture logs;
    const uint64_t size0 = ml->size_data;
    // An absent optional weight gives null and leaves the count at 0; without the flag the same
    // request throws.
    EXPECT_EQ(create(LLM_TENSOR_OUTPUT, -1, {4096, 32}, TARN_TENSOR_NOT_REQUIRED), nullptr);
    EXPECT_EQ(ml->n_created, 0);
    EXPECT_EQ(error_of([&] {
                  create(LLM_TENSOR_OUTPUT, -1, {4096, 32});
              }),
              "check_tensor_dims: tensor 'output.weight' not found");

    // A present weight asked to be skipped, and one no operation uses: warned, counted, not loaded.
    EXPECT_EQ(create(LLM_TENSOR_ATTN_NORM, 0, {8}, TARN_TENSOR_SKIP), nullptr);
    EXPECT_EQ(create(LLM_TENSOR_DEC_CROSS_ATTN_REL_B, 0, {8}), nullptr);
    EXPECT_TRUE(
        contains(logs.warnings(), "model has unused tensor blk.0.attn_norm.weight (size = 32 bytes) -- ignoring"));
    EXPECT_TRUE(contains(logs.warnings(),
                         "model has unused tensor dec.blk.0.cross_attn_rel_b.weight (size = 32 bytes) -- ignoring"));
    // Skipped weights must be counted, or the final check against the file's three weights could
    // not pass.
    EXPECT_EQ(ml->n_created, 2);
    // Each of the two weights has 8 floats of 4 bytes, so 2 x 32 = 64 bytes are taken off the
    // amount to load.
    EXPECT_EQ(ml->size_data, size0 - 64);

    // The embedding, then the output made from it on another device: placed as the output, its
    // bytes counted twice; a second request in the same buffer type gives the same record.
    fake_accel_config cfg;
    cfg.any_op = true;
    fake_accel gpu(cfg);
    const tarn_buft_list gpu_list = {{gpu.device(), gpu.buft()}};
    const tarn_tn embd_tn = {LLM_ARCH_TARN, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1};
    struct nabla_tensor * embd = create(LLM_TENSOR_TOKEN_EMBD, -1, {4096, 32});
    struct nabla_tensor * out =
        ml->create_tensor(hp, &cpu, &cpu, &gpu_list, nullptr, embd_tn, {4096, 32}, TARN_TENSOR_DUPLICATED);
    ASSERT_NE(out, nullptr);
    // Only the third list names the fake device, so a record other than embd shows that this list
    // decided the placement.
    EXPECT_NE(out, embd);
    // Two ignored weights and the embedding make 3; the duplicate adds bytes but no count, because
    // the file holds its weight only once.
    EXPECT_EQ(ml->n_created, 3);
    EXPECT_EQ(ml->size_data, size0 - 64 + 4096 * 32 * 4);
    EXPECT_EQ(ml->create_tensor(hp, &cpu, &cpu, &gpu_list, nullptr, embd_tn, {4096, 32}, TARN_TENSOR_DUPLICATED), out);
    // Finding the existing record must not add its bytes again.
    EXPECT_EQ(ml->size_data, size0 - 64 + 4096 * 32 * 4);
    EXPECT_NO_THROW(ml->done_getting_tensors());
}

TEST_F(WeightCreate, CountCheck) {
    // One of three weights is requested, so the check fails with a count that is too low.
    create(LLM_TENSOR_TOKEN_EMBD, -1, {4096, 32});
    EXPECT_EQ(error_of([&] { ml->done_getting_tensors(); }),
              "done_getting_tensors: wrong number of tensors; expected 3, got 1");
    // Set by hand to go past the file's three weights and reach the other error message.
    ml->n_created = 4;
    EXPECT_EQ(error_of([&] { ml->done_getting_tensors(); }),
              "done_getting_tensors: too many tensors created; expected 3, got 4");
}

TEST_F(WeightCreate, MetadataOnlyModelTakesTheRequestedShape) {
    nabf_writer w = tarn_model_writer("tarn", 2, 4);
    struct nabf_context * meta = nabf_read_bytes(w.bytes(), {true, nullptr});
    tarn_model_loader mem(meta, nullptr, nullptr, "", {}, nullptr, 0, false, false, false, nullptr, nullptr);
    // With no weight in a file to compare against, the shape comes from the request and the type
    // is F32. The count stays 0.
    struct nabla_tensor * t = mem.create_tensor(hp, &cpu, &cpu, &cpu, &cpu,
                                                {LLM_ARCH_TARN, LLM_TENSOR_TOKEN_EMBD, "weight", -1, -1}, {16, 4}, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, NABLA_TYPE_F32);
    EXPECT_EQ(t->ne[0], 16);
    EXPECT_EQ(t->ne[1], 4);
    EXPECT_EQ(mem.n_created, 0);
    // An optional tensor with a zero dimension gives null here, and so does the next request,
    // whose shape is valid but which is flagged as coming from files only.
    EXPECT_EQ(mem.create_tensor(hp, &cpu, &cpu, &cpu, &cpu, {LLM_ARCH_TARN, LLM_TENSOR_OUTPUT, "weight", -1, -1},
                                {0, 4}, TARN_TENSOR_NOT_REQUIRED),
              nullptr);
    EXPECT_EQ(mem.create_tensor(hp, &cpu, &cpu, &cpu, &cpu, {LLM_ARCH_TARN, LLM_TENSOR_OUTPUT, "weight", -1, -1},
                                {16, 4}, TARN_TENSOR_FILES_ONLY),
              nullptr);
    nabf_free(meta);
}

// Mode 1 reads lazily only above 4 GiB, so exactly 4294967296 bytes is still not lazy and one byte
// more is. Mode 0 refuses even that larger size, and mode 2 accepts as little as 16 bytes.
TEST(LazyReads, AutoThresholdAtFourGiB) {
    struct nabla_tensor t = {};
    // One byte per element and all other dimensions 1 make ne[0] the size in bytes. The tensor is
    // only a description, so no gigabytes are allocated.
    t.type = NABLA_TYPE_I8;
    t.ne[1] = t.ne[2] = t.ne[3] = 1;
    t.nb[0] = 1;
    struct row {
        int32_t mode;
        int64_t bytes;
        bool lazy;
    };
    const int64_t four_gib = INT64_C(4294967296);
    for (const row & r :
         {row{1, four_gib, false}, row{1, four_gib + 1, true}, row{0, four_gib + 1, false}, row{2, 16, true}}) {
        SCOPED_TRACE(r.bytes);
        // A new object for each row keeps names from carrying over between rows.
        tarn_lazy_reads lazy;
        lazy.mode = r.mode;
        t.ne[0] = r.bytes;
        t.nb[1] = t.nb[2] = t.nb[3] = (size_t) r.bytes;
        EXPECT_EQ(lazy.add("big", &t, nullptr), r.lazy);
        EXPECT_TRUE(lazy.names.empty());   // no weight: nothing recorded
    }
}
