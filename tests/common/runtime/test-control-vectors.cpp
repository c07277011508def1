// Control-vector files read, checked, scaled and summed; their effect on each layer's output; and
// the LoRA adapter set of a context.
#include "arch-fixtures/arch-fixture-base.h"
#include "base/common-batch.h"
#include "runtime/common-init.h"
#include "common-log-file.h"
#include "runtime/control-vectors.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Values climb from `start` in steps of 0.25, so ramp(4, 1) is 1, 1.25, 1.5, 1.75. For the small
// starts used here these are exact in a float, which lets tests compare with ==. Element 0 equals
// `start` and serves as the mark that a row landed in the right place.
std::vector<float> ramp(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = start + 0.25f * (float) i;
    }
    return v;
}

// A file of direction tensors: (name, width) pairs with ramp values starting at `start`.
std::string write_cvec(const model_dir & dir, const std::string & file,
                       const std::vector<std::pair<std::string, int64_t>> & tensors, float start = 1.0f) {
    // The architecture key is written even when `tensors` is empty; such a file opens normally but
    // holds no directions. Every tensor restarts at `start`, so two tensors of equal width in one
    // file carry equal values.
    nabf_writer w;
    w.add_str("general.architecture", "controlvector");
    for (const auto & t : tensors) {
        w.add_tensor_f32(t.first, {t.second}, ramp((size_t) t.second, start));
    }
    return dir.write(w, file);
}

}   // namespace

// Two tensors naming layer 3 add up (the file format refuses two tensors of one name, so the
// second spells the index with a leading zero).
TEST(ControlVectors, SameLayerTwiceAddsScaled) {
    model_dir dir;
    nabf_writer w;
    w.add_str("general.architecture", "controlvector");
    w.add_tensor_f32("direction.3", {4}, {1, 2, 3, 4});
    w.add_tensor_f32("direction.03", {4}, {10, 20, 30, 40});
    const std::string path = dir.write(w, "twice.nabf");
    const common_control_vector v = common_control_vector_load_one({0.5f, path}, 8);
    ASSERT_EQ(v.n_embd, 4);
    // Rows run from layer 1 up to the highest layer named, here 3, whatever larger layer count is
    // passed: 3 rows of 4 values make 12.
    ASSERT_EQ(v.data.size(), 12u);
    // Layer 3 is row 2 and starts at 2 * 4 = 8. Both tensors are summed under the scale: (1 + 10)
    // * 0.5 = 5.5 up to (4 + 40) * 0.5 = 22.
    EXPECT_EQ(std::vector<float>(v.data.begin() + 8, v.data.end()), (std::vector<float>{5.5f, 11, 16.5f, 22}));
    // Layers 1 and 2 have no tensor in the file, and their rows are filled with zeros.
    EXPECT_EQ(std::vector<float>(v.data.begin(), v.data.begin() + 8), std::vector<float>(8, 0.0f));
}

TEST(ControlVectors, HighLayerOnly) {
    model_dir dir;
    const std::string path = write_cvec(dir, "high.nabf", {{"direction.5", 4096}});
    const common_control_vector v = common_control_vector_load_one({1.0f, path}, 32);
    ASSERT_EQ(v.n_embd, 4096);
    // The data end at layer 5, not at the 32 layers passed in, so a reader must take the row count
    // from data.size() / n_embd.
    ASSERT_EQ(v.data.size(), 5u * 4096u);
    // ASSERT stops at the first wrong value; EXPECT could print up to 16384 failures.
    for (size_t i = 0; i < 4u * 4096u; i++) {
        ASSERT_EQ(v.data[i], 0.0f) << i;
    }
    EXPECT_EQ(v.data[4 * 4096], 1.0f);
}

// Tensor names and layer bounds: accepted layers, and the message of each refusal.
TEST(ControlVectors, NameAndLayerTable) {
    struct case_ {
        std::string name;
        int32_t n_layer;
        int32_t layer;   // accepted: row layer - 1 holds the values; -1 refused
        std::string message;
    };
    // The index is read as a leading number: 07 and 7abc both give 7. A negative index and one too
    // large for 32 bits get the same message as text that is no number, while zero has its own,
    // because layers count from 1. The layer count itself is still allowed: with 8 layers, 8
    // passes and 9 is refused.
    const case_ cases[] = {
        {"dir.1", 8, -1, "invalid/unparsable direction tensor layer index in "},
        {"direction", 8, -1, "invalid/unparsable direction tensor layer index in "},
        {"direction.x", 8, -1, "invalid/unparsable direction tensor layer index in "},
        {"direction.-2", 8, -1, "invalid/unparsable direction tensor layer index in "},
        {"direction.99999999999", 8, -1, "invalid/unparsable direction tensor layer index in "},
        {"direction.0", 8, -1, "invalid (zero) direction tensor layer index in "},
        {"direction.07", 8, 7, ""},
        {"direction.7abc", 8, 7, ""},
        {"direction.8", 8, 8, ""},
        {"direction.9", 8, -1, "direction tensor layer index 9 exceeds the model layer count 8 in "},
    };
    for (const auto & c : cases) {
        model_dir dir;
        const std::string path = write_cvec(dir, "c.nabf", {{c.name, 4}});
        // Created before the load so that the warnings of this row are caught, and anew for each
        // row so that a count of 1 cannot include an earlier row.
        common_log_file log(LOG_LEVEL_WARN);
        const common_control_vector v = common_control_vector_load_one({1.0f, path}, c.n_layer);
        // A refusal leaves two warnings, the specific reason and the general skipping line, and a
        // result with width -1 and no data. Callers can tell it from a valid vector by the width
        // alone.
        if (c.layer < 0) {
            EXPECT_EQ(v.n_embd, -1) << c.name;
            EXPECT_TRUE(v.data.empty()) << c.name;
            EXPECT_EQ(log.count(c.message + path), 1u) << c.name << ": " << log.text();
            EXPECT_EQ(log.count("skipping " + path + " due to invalid direction tensors"), 1u) << c.name;
        } else {
            ASSERT_EQ(v.n_embd, 4) << c.name;
            // The size also shows which layer was parsed: for direction.07 it is 7 * 4 = 28
            // values, with the ramp's first value at index 24.
            ASSERT_EQ(v.data.size(), (size_t) c.layer * 4) << c.name;
            EXPECT_EQ(v.data[(size_t) (c.layer - 1) * 4], 1.0f) << c.name;
        }
    }
}

TEST(ControlVectors, TensorTypeShapeAndWidth) {
    struct case_ {
        const char * what;
        // Adds only the tensors; the loop has already written the architecture key.
        std::function<void(nabf_writer &)> fill;
        // May hold %s where the path belongs; without it the path is appended at the end.
        std::string message;
    };
    const case_ cases[] = {
        {"f16", [](nabf_writer & w) { w.add_tensor_from_f32("direction.1", NABLA_TYPE_F16, {4}, ramp(4, 1)); },
         "invalid (non-F32) direction tensor type in "},
        {"2-D",
         [](nabf_writer & w) {
             // Layer 1 and the F32 type are both acceptable, so the second dimension is the one
             // reason left for the refusal.
             w.add_tensor_f32("direction.1", {4, 2}, ramp(8, 1));
         },
         "invalid (non-1D) direction tensor shape in "},
        {"widths",
         [](nabf_writer & w) {
             w.add_tensor_f32("direction.1", {4}, ramp(4, 1));
             // Each tensor is valid by itself. The conflict appears when width 8 meets the width 4
             // of the tensor before it, and then the whole file is dropped, including the first
             // direction.
             w.add_tensor_f32("direction.2", {8}, ramp(8, 1));
         },
         "direction tensor in %s does not match previous dimensions"},
    };
    for (const auto & c : cases) {
        model_dir dir;
        nabf_writer w;
        w.add_str("general.architecture", "controlvector");
        c.fill(w);
        const std::string path = dir.write(w, "c.nabf");
        common_log_file log(LOG_LEVEL_WARN);
        const common_control_vector v = common_control_vector_load_one({1.0f, path}, 8);
        EXPECT_EQ(v.n_embd, -1) << c.what;
        EXPECT_TRUE(v.data.empty()) << c.what;
        std::string message = c.message;
        // Only the widths row has its path in the middle of the text, so that one replaces the two
        // characters of %s and the others append.
        const size_t at = message.find("%s");
        message = at == std::string::npos ? message + path : message.replace(at, 2, path);
        EXPECT_EQ(log.count(message), 1u) << c.what << ": " << log.text();
    }
}

TEST(ControlVectors, EmptyAndMissingFiles) {
    model_dir dir;
    const std::string empty = write_cvec(dir, "empty.nabf", {});
    {
        common_log_file log(LOG_LEVEL_WARN);
        EXPECT_EQ(common_control_vector_load_one({1.0f, empty}, 8).n_embd, -1);
        EXPECT_EQ(log.count("no direction tensors found in " + empty), 1u);
        EXPECT_EQ(log.count("skipping " + empty + " due to invalid direction tensors"), 1u);
    }
    {
        common_log_file log(LOG_LEVEL_WARN);
        tarn_log_capture quiet;
        const std::string missing = dir.path("missing.nabf");
        EXPECT_EQ(common_control_vector_load_one({1.0f, missing}, 8).n_embd, -1);
        EXPECT_EQ(log.count("failed to load control vector file from " + missing), 1u);
        // A file that cannot be opened fails before its tensors are looked at, so the skipping
        // line that the empty file gets is absent here.
        EXPECT_EQ(log.count("skipping"), 0u);
    }
    {
        common_log_file log(LOG_LEVEL_ERROR);
        // An empty list counts as a failure with an error in the log, not as a vector of zeros. A
        // caller without control vectors has to leave the call out.
        const common_control_vector v = common_control_vector_load({}, 8);
        EXPECT_EQ(v.n_embd, -1);
        EXPECT_TRUE(v.data.empty());
        EXPECT_EQ(log.count("no valid control vector files passed"), 1u);
    }
}

TEST(ControlVectors, ListsOfFiles) {
    model_dir dir;
    const std::string a = write_cvec(dir, "a.nabf", {{"direction.10", 4}}, 1.0f);
    const std::string b = write_cvec(dir, "b.nabf", {{"direction.10", 4}, {"direction.20", 4}}, 2.0f);
    const std::string wide = write_cvec(dir, "wide.nabf", {{"direction.1", 8}});
    {
        const common_control_vector v = common_control_vector_load({{1.0f, a}, {0.5f, b}}, 32);
        ASSERT_EQ(v.n_embd, 4);
        // The sum grows to the highest layer of any file: `a` ends at layer 10, `b` at layer 20,
        // so 20 rows of 4 remain.
        ASSERT_EQ(v.data.size(), 20u * 4u);
        // Layer 10 is in both files: 1.0 * 1 + 0.5 * 2 = 2. Layer 20 is in `b` alone, and its
        // second value is 2.25, scaled to 1.125.
        EXPECT_EQ(v.data[9 * 4], 1.0f + 0.5f * 2.0f);
        EXPECT_EQ(v.data[19 * 4 + 1], 0.5f * 2.25f);
    }
    {   // a width mismatch stops the list; later files are not read
        common_log_file log(LOG_LEVEL_ERROR);
        tarn_log_capture quiet;
        const common_control_vector v =
            common_control_vector_load({{1.0f, a}, {1.0f, wide}, {1.0f, dir.path("never-read.nabf")}}, 32);
        // The mismatch discards the sum so far as well, so the valid directions of `a` are not
        // returned.
        EXPECT_EQ(v.n_embd, -1);
        EXPECT_TRUE(v.data.empty());
        EXPECT_EQ(log.count("control vectors in " + wide + " does not match previous dimensions"), 1u);
        EXPECT_EQ(log.count("no valid control vector files passed"), 1u);
        EXPECT_EQ(log.count("never-read"), 0u);
    }
}

namespace {

struct l_out_record {
    // Keyed by the number after "l_out-", counted from 0. A row holds the tensor flat, token after
    // token, and a later batch overwrites the rows of an earlier one.
    std::map<int, std::vector<float>> rows;
};

// Called in two roles. With `ask` set it only answers whether the tensor is wanted, and nothing is
// read; with `ask` clear it copies the values out. The copy assumes 32-bit floats, since it reads
// sizeof(float) bytes per element.
bool record_l_out(struct nabla_tensor * t, bool ask, void * user_data) {
    const std::string name = t->name;
    // rfind with position 0 tests for a prefix, so a name with "l_out-" further inside does not
    // match.
    if (name.rfind("l_out-", 0) != 0) {
        return false;
    }
    if (!ask) {
        std::vector<float> v((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        ((l_out_record *) user_data)->rows[std::stoi(name.substr(6))] = v;
    }
    return true;
}

std::map<int, std::vector<float>> l_out_after_init(const std::string & model,
                                                   const std::vector<common_control_vector_spec> & cv, int32_t start,
                                                   int32_t end) {
    // Declared before `res` so that it is destroyed after the context, which keeps a pointer to it
    // through the callback's user data.
    l_out_record rec;
    common_params p;
    p.model.path = model;
    p.fit = false;
    p.n_ctx = 64;
    p.n_batch = 64;
    p.n_ubatch = 64;
    p.cpu_params.n_threads = 2;
    p.cpu_params_batch.n_threads = 2;
    p.warmup = false;
    p.control_vectors = cv;
    p.control_vector_layer_start = start;
    p.control_vector_layer_end = end;
    p.eval_callback = record_l_out;
    p.eval_callback_user_data = &rec;
    tarn_log_capture quiet;
    auto res = common_init_from_params(p);
    EXPECT_NE(res->context(), nullptr);
    // ASSERT needs a function returning void, so the null context is handled by hand. The empty
    // map then fails the size check in the caller.
    if (res->context() == nullptr) {
        return {};
    }
    // Three tokens fit in one micro-batch of 64. Split over several, each part would overwrite the
    // rows of the one before.
    auto batch = common_batch_from_tokens(res->context(), {3, 4, 5});
    EXPECT_EQ(tarn_process(res->context(), 1, batch->get_sub_batch(0, 3)), 0);
    return rec.rows;
}

}   // namespace

// Layers 2 and 3 of a four-layer model get their directions; the layer-1 direction of the file
// is outside the range, and the outputs of layers 0 and 1 do not move.
TEST(ControlVectors, MovesLayerOutputsInRange) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc spec;
    spec.n_layer = 4;
    const arch_fixture f = make_arch_fixture(spec);
    const std::string model = dir.write(f.w, "model.nabf");
    const std::string cvec =
        write_cvec(dir, "cv.nabf", {{"direction.1", 32}, {"direction.2", 32}, {"direction.3", 32}}, -2.0f);

    const auto base = l_out_after_init(model, {}, -1, -1);
    // The range includes both ends: 2 and 3 move, and direction.1 is ignored although the file has
    // it.
    const auto with = l_out_after_init(model, {{0.5f, cvec}}, 2, 3);
    ASSERT_EQ(base.size(), 4u);
    ASSERT_EQ(with.size(), 4u);
    EXPECT_EQ(with.at(0), base.at(0));
    EXPECT_EQ(with.at(1), base.at(1));
    // layer 2's input is unchanged, so its output moves by exactly the scaled direction
    const std::vector<float> dir2 = ramp(32, -2.0f);
    for (size_t t = 0; t < 3; t++) {
        for (size_t j = 0; j < 32; j++) {
            // The shift at j = 0 is 0.5 * -2 = -1. Adding and subtracting floats rounds, hence the
            // tolerance; the untouched layers above are compared exactly.
            EXPECT_NEAR(with.at(2)[t * 32 + j] - base.at(2)[t * 32 + j], 0.5f * dir2[j], 1e-5f) << t << " " << j;
        }
    }
    // Layer 3 gets a changed input as well as its own direction, so its shift is no plain multiple
    // of the ramp and only a difference can be checked.
    EXPECT_NE(with.at(3), base.at(3));
}

TEST(ControlVectors, ApplyLoraAdaptersSetsExactly) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc spec;
    const arch_fixture f = make_arch_fixture(spec);
    arch_model_ptr model;
    {
        tarn_log_capture quiet;
        model = load_arch_fixture(f, dir, "m");
    }
    ASSERT_TRUE(model);
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "tarn");
    w.add_str("adapter.type", "lora");
    // The 2 shared by both shapes is the rank of the pair; each tensor has 32 * 2 = 64 values.
    w.add_tensor_f32("blk.0.attn_q.weight.lora_a", {32, 2}, std::vector<float>(64, 0.01f));
    w.add_tensor_f32("blk.0.attn_q.weight.lora_b", {2, 32}, std::vector<float>(64, 0.01f));
    const std::string path = dir.write(w, "lora.nabf");
    // One file loaded twice gives two adapters, so the entries below share a path and differ in
    // pointer and scale.
    tarn_adapter_lora * a = tarn_adapter_lora_init(model.get(), path.c_str());
    tarn_adapter_lora * b = tarn_adapter_lora_init(model.get(), path.c_str());
    ASSERT_TRUE(a && b);
    tarn_log_capture quiet;
    arch_context_ptr ctx = make_arch_context(model.get());
    std::vector<common_lora_spec> entries = {{path, 0.5f, "", "", a}, {path, 2.0f, "", "", b}};
    common_apply_lora_adapters(ctx.get(), entries);
    ASSERT_EQ(ctx->loras.size(), 2u);
    // Each call replaces the set instead of adding to it: the first adapter has to go, and the
    // empty list after this removes the last one.
    common_apply_lora_adapters(ctx.get(), {entries[1]});
    EXPECT_EQ(ctx->loras.size(), 1u);
    common_apply_lora_adapters(ctx.get(), {});
    EXPECT_EQ(ctx->loras.size(), 0u);
    // The context goes before the adapters it may refer to, and the model they were made from
    // outlives both, until the end of the scope.
    ctx.reset();
    tarn_adapter_lora_free(a);
    tarn_adapter_lora_free(b);
}
