// LoRA adapter files: the checks that refuse a file (each with its message, no result and no
// registration), a good adapter's pairs, metadata and data, and the queries.
#include "nabf-writer.h"
#include "loader/tarn-adapter.h"
#include "tarn-log-capture.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// A model object with a few weights of given shapes (no data needed: the loader reads shapes).
struct adapter_base {
    std::unique_ptr<tarn_model> model;
    tarn_nabla_context_ptr ctx;

    adapter_base() {
        model = stand_in_arch_model::make(tarn_model_default_params());
        // Must agree with the "tarn" that adapter_writer puts into general.architecture, or each
        // file would be refused for its architecture first.
        model->arch = LLM_ARCH_TARN;
        // Room for 16 tensor headers with allocation switched off, so the 4096 x 1024 weight costs
        // no data memory.
        ctx.reset(nabla_init({16 * nabla_tensor_overhead(), nullptr, true}));
        // The order of these calls matters: the good-adapter test finds the weights by index, 0
        // for attn_q and 1 for ffn_up.
        add("blk.0.attn_q.weight", {4096, 1024});
        add("blk.0.ffn_up.weight", {8, 4});
        add("token_embd.weight", {8, 32});
    }
    void add(const std::string & name, std::vector<int64_t> ne) {
        struct nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne[0], ne[1]);
        nabla_set_name(t, name.c_str());
        model->tensors_by_name.emplace_back(name, t);
    }
};

// Consecutive values from start: iota(4, 1000) gives 1000, 1001, 1002, 1003.
std::vector<float> iota(size_t n, float start) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) {
        v[i] = start + (float) i;
    }
    return v;
}

// The smallest metadata the loader accepts. It sets no alpha, so a test that wants one adds the
// key itself.
nabf_writer adapter_writer() {
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "tarn");
    w.add_str("adapter.type", "lora");
    return w;
}

// The halves start at 1 and 1000, so reading one in place of the other would show up in the
// values.
void add_pair(nabf_writer & w, const std::string & name, std::vector<int64_t> a, std::vector<int64_t> b) {
    w.add_tensor_f32(name + ".lora_a", a, iota((size_t) (a[0] * a[1]), 1.0f));
    w.add_tensor_f32(name + ".lora_b", b, iota((size_t) (b[0] * b[1]), 1000.0f));
}

struct loaded {
    // Not owned here: a successful load registers the adapter with the model, which frees it
    // unless tarn_adapter_lora_free was called before.
    tarn_adapter_lora * adapter = nullptr;
    std::vector<std::string> lines;
};

// Passes the bytes through a temporary file, because the function under test takes a path. The
// capture starts after the file is written, so the lines come from the load alone.
loaded load_bytes(tarn_model * model, const std::vector<uint8_t> & bytes) {
    const std::string path = temp_file_path("adapter");
    EXPECT_TRUE(write_file(path, bytes));
    tarn_log_capture logs;
    loaded l;
    l.adapter = tarn_adapter_lora_init(model, path.c_str());
    l.lines = logs.lines();
    // The file is gone before the caller looks at the adapter, so later checks read from the
    // adapter's own tensors.
    std::remove(path.c_str());
    return l;
}

bool has_line(const std::vector<std::string> & lines, const std::string & text) {
    for (const auto & l : lines) {
        if (l.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}   // namespace

// Each row builds a file with one fault, loads it into a fresh model and expects three things: a
// null result, the row's message in the log, and no adapter registered.
TEST(Adapter, RefusedFilesGiveTheirMessageAndNoAdapter) {
    struct bad_case {
        const char * what;
        // A function, so a file is built when its row runs and not while the table is set up.
        std::function<std::vector<uint8_t>()> bytes;
        std::string message;
    };
    // The lambdas below capture this by reference, so it has to live as long as the table.
    const std::string q = "blk.0.attn_q.weight";
    const std::vector<bad_case> cases = {
        {"unexpected suffix",
         [&] {
             nabf_writer w = adapter_writer();
             // The plain weight name, without .lora_a or .lora_b. The missing-component row after
             // it writes the a half alone.
             w.add_tensor_f32(q, {2, 2}, iota(4, 0));
             return w.bytes();
         },
         "LoRA tensor 'blk.0.attn_q.weight' has unexpected suffix"},
        {"missing component",
         [&] {
             nabf_writer w = adapter_writer();
             w.add_tensor_f32(q + ".lora_a", {4096, 16}, iota(4096 * 16, 0));
             return w.bytes();
         },
         "LoRA tensor pair for 'blk.0.attn_q.weight' is missing one component"},
        {"a not matching the weight",
         [&] {
             nabf_writer w = adapter_writer();
             // The weight is {4096, 1024}, so a must start with 4096. Here it starts with 16,
             // while b, ending in 1024, fits.
             add_pair(w, q, {16, 4096}, {16, 1024});
             return w.bytes();
         },
         "tensor 'blk.0.attn_q.weight' has incorrect shape (hint: maybe wrong base model?)"},
        {"not transposed",
         [&] {
             nabf_writer w = adapter_writer();
             // The outer sizes 4096 and 1024 fit the weight, but the inner ones disagree: a has
             // rank 16 and b has rank 8.
             add_pair(w, q, {4096, 16}, {8, 1024});
             return w.bytes();
         },
         "lora_a tensor is not transposed (hint: adapter from \"finetune\" example is no longer supported)"},
        {"embedding ranks differ",
         [&] {
             nabf_writer w = adapter_writer();
             // For the {8, 32} embedding a ends in 32 and b in 8, which both fit. The ranks, 4 and
             // 2, are what differs.
             add_pair(w, "token_embd.weight", {4, 32}, {2, 8});
             return w.bytes();
         },
         "tensor 'token_embd.weight' has incorrect shape"},
        {"unknown weight",
         [&] {
             nabf_writer w = adapter_writer();
             // The pair is consistent in itself with rank 2, so the unknown name is the one thing
             // to refuse.
             add_pair(w, "blk.9.attn_q.weight", {8, 2}, {2, 8});
             return w.bytes();
         },
         "LoRA tensor 'blk.9.attn_q.weight' does not exist in base model"},
        {"wrong general.type",
         [&] {
             nabf_writer w;
             // Architecture and adapter type are missing too, but the expected message is about
             // general.type, so that key has to be checked first.
             w.add_str("general.type", "model");
             return w.bytes();
         },
         "expect general.type to be 'adapter', but got: model"},
        {"general.type of another type",
         [&] {
             nabf_writer w;
             w.add_u32("general.type", 3);
             return w.bytes();
         },
         "invalid nabf type for general.type"},
        {"alpha of another type",
         [&] {
             nabf_writer w = adapter_writer();
             // The text "16" must be refused as a wrong type and not converted to a number.
             w.add_str("adapter.lora.alpha", "16");
             return w.bytes();
         },
         "invalid nabf type for adapter.lora.alpha"},
        {"wrong architecture",
         [&] {
             nabf_writer w;
             w.add_str("general.type", "adapter");
             w.add_str("general.architecture", "llama");
             w.add_str("adapter.type", "lora");
             return w.bytes();
         },
         "model arch and LoRA arch mismatch"},
        {"wrong adapter type",
         [&] {
             nabf_writer w;
             w.add_str("general.type", "adapter");
             w.add_str("general.architecture", "tarn");
             w.add_str("adapter.type", "ia3");
             return w.bytes();
         },
         "expect adapter.type to be 'lora', but got: ia3"},
        {"i32 invocation tokens",
         [&] {
             nabf_writer w = adapter_writer();
             // Signed elements are refused even though 1 and 2 would fit; the good adapter below
             // stores the same key as uint32_t.
             w.add_arr("adapter.alora.invocation_tokens", std::vector<int32_t>{1, 2});
             return w.bytes();
         },
         "invalid nabf element type for adapter.alora.invocation_tokens"},
        {"scalar invocation tokens",
         [&] {
             nabf_writer w = adapter_writer();
             w.add_u32("adapter.alora.invocation_tokens", 1);
             return w.bytes();
         },
         "invalid nabf type for adapter.alora.invocation_tokens"},
        {"data past the end",
         [&] {
             nabf_writer w = adapter_writer();
             add_pair(w, q, {4096, 16}, {16, 1024});
             nabf_image img = w.build();
             // The b half is written last and holds 16 * 1024 floats, 65536 bytes, so cutting 100
             // bytes damages b and leaves a whole. The message must name b.
             return img.truncated(img.bytes.size() - 100);
         },
         "LoRA tensor 'blk.0.attn_q.weight.lora_b' data is not within the file bounds, file is corrupted or "
         "incomplete"},
        {"not a file of the format",
         [&] {
             return std::vector<uint8_t>{'x', 'y', 'z'};
         },
         "failed to load lora adapter from file"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        adapter_base base;
        loaded l = load_bytes(base.model.get(), c.bytes());
        EXPECT_EQ(l.adapter, nullptr);
        // The match is on part of a line, so the function prefix and the message must appear
        // together while text after them is ignored.
        EXPECT_TRUE(
            has_line(l.lines, "tarn_adapter_lora_init_from_file_ptr: failed to apply lora adapter: " + c.message))
            << (l.lines.empty() ? "" : l.lines.back());
        EXPECT_TRUE(base.model->loras.empty());
    }
}

TEST(Adapter, HadamardLookupTableIsRefused) {
    adapter_base base;
    // The pair added below has the shapes the good-adapter test loads without trouble, so this
    // entry alone causes the refusal.
    base.model->hadamard.inverse_weights["token_embd.weight"] = 8;
    nabf_writer w = adapter_writer();
    add_pair(w, "token_embd.weight", {4, 32}, {4, 8});
    loaded l = load_bytes(base.model.get(), w.bytes());
    EXPECT_EQ(l.adapter, nullptr);
    EXPECT_TRUE(has_line(l.lines, "LoRA tensor 'token_embd.weight' targets a quartz.hadamard latent lookup table, "
                                  "which is not supported"));
    EXPECT_TRUE(base.model->loras.empty());
}

TEST(Adapter, GoodAdapterRegistersAndReadsItsData) {
    adapter_base base;
    nabf_writer w = adapter_writer();
    // Long enough to be shortened in the log: the check below expects 37 characters and three
    // dots, 40 in all, while the stored value keeps its 50.
    w.add_str("adapter.lora.task_name", std::string(50, 'x'));
    w.add_arr("adapter.alora.invocation_tokens", std::vector<uint32_t>{7, 8, 9});
    // An array under a key the loader has no use for. It appears in the log as arr[u32,3] but is
    // not kept as metadata, as the lookup further down shows.
    w.add_arr("some.list", std::vector<uint32_t>{1, 2, 3});
    add_pair(w, "blk.0.ffn_up.weight", {8, 2}, {2, 4});
    // The embedding pair is laid out differently from ffn_up: a ends in the weight's second size,
    // 32, and b in its first, 8, with rank 4 in front of both.
    add_pair(w, "token_embd.weight", {4, 32}, {4, 8});
    // A norm tensor has no lora suffix and the model has no weight of that name, yet the file
    // still loads. It is left out of the results: two pairs give 4 loaded tensors and 2 weights.
    w.add_tensor_f32("blk.0.attn_norm.weight", {8}, iota(8, 0));
    loaded l = load_bytes(base.model.get(), w.bytes());
    ASSERT_NE(l.adapter, nullptr);
    tarn_adapter_lora * a = l.adapter;
    EXPECT_EQ(base.model->loras.count(a), 1u);
    // The file has no alpha key, and 0 is what the adapter then reports.
    EXPECT_EQ(a->alpha, 0.0f);
    EXPECT_EQ(a->weights.size(), 2u);
    EXPECT_TRUE(has_line(l.lines, "loaded 4 tensors from lora file"));
    EXPECT_TRUE(has_line(l.lines, "some.list") && has_line(l.lines, "arr[u32,3]"));
    EXPECT_TRUE(has_line(l.lines, std::string(37, 'x') + "...\n"));

    // pairs hold the file's values
    tarn_adapter_lora_weight * up = a->weight_for(base.model->tensors_by_name[1].second);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->get_rank(), 2);
    // An alpha of 0 leaves the adapter scale as it is, 0.5. Otherwise the scale is multiplied by
    // alpha over rank: 0.5 * 4 / 2 = 1.
    EXPECT_EQ(up->get_scale(0.0f, 0.5f), 0.5f);
    EXPECT_EQ(up->get_scale(4.0f, 0.5f), 1.0f);
    std::vector<float> got(8);
    // b is {2, 4}, so 8 floats or 32 bytes.
    nabla_backend_tensor_get(up->b, got.data(), 0, 32);
    EXPECT_EQ(got, iota(8, 1000.0f));
    EXPECT_STREQ(nabla_get_name(up->a), "blk.0.ffn_up.weight.lora_a");
    EXPECT_EQ(a->weight_for(base.model->tensors_by_name[0].second), nullptr);

    // metadata: scalars only, full length
    char buf[64];
    EXPECT_EQ(tarn_adapter_meta_val_str(a, "adapter.lora.task_name", buf, sizeof(buf)), 50);
    EXPECT_EQ(std::string(buf), std::string(50, 'x'));
    // A failed lookup returns -1 and, given room, leaves an empty string, so the previous value
    // does not linger in the buffer.
    EXPECT_EQ(tarn_adapter_meta_val_str(a, "some.list", buf, sizeof(buf)), -1);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'q';
    // With size 0 the call still returns the full length, 4 for "lora", and must not touch the
    // buffer; the 'q' placed before would reveal a write.
    EXPECT_EQ(tarn_adapter_meta_val_str(a, "adapter.type", buf, 0), 4);
    EXPECT_EQ(buf[0], 'q');
    EXPECT_EQ(tarn_adapter_meta_val_str(a, "nope", buf, 0), -1);
    EXPECT_EQ(buf[0], 'q');

    // ASSERT, because the next line reads element 2 and needs all three tokens to be there.
    ASSERT_EQ(tarn_adapter_get_alora_n_invocation_tokens(a), 3u);
    EXPECT_EQ(tarn_adapter_get_alora_invocation_tokens(a)[2], 9);
    EXPECT_EQ(tarn_adapter_get_alora_n_invocation_tokens(nullptr), 0u);

    // a second one, freed by hand; the first is left to the model
    loaded l2 = load_bytes(base.model.get(), w.bytes());
    ASSERT_NE(l2.adapter, nullptr);
    EXPECT_EQ(base.model->loras.size(), 2u);
    tarn_adapter_lora_free(l2.adapter);
    EXPECT_EQ(base.model->loras.size(), 1u);
    tarn_adapter_lora_free(nullptr);
    base.model.reset();   // frees the registered adapter (leak checkers see it)
}

TEST(Adapter, OpenFailuresAndNullStream) {
    adapter_base base;
    tarn_log_capture logs;
    EXPECT_EQ(tarn_adapter_lora_init(base.model.get(), "/nonexistent/adapter.nabf"), nullptr);
    // The expected text stops after the colon, since the reason that follows comes from the
    // system.
    EXPECT_TRUE(has_line(logs.lines(), "tarn_adapter_lora_init: failed to open '/nonexistent/adapter.nabf': "));
    EXPECT_EQ(tarn_adapter_lora_init_from_file_ptr(base.model.get(), nullptr), nullptr);
    EXPECT_TRUE(has_line(logs.lines(), "tarn_adapter_lora_init_from_file_ptr: file is NULL"));
}
