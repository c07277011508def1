// Context creation: default parameters, validation, resolution of the sizes and flags, the
// summary lines, backend samplers, and construction over a model with weights.
#include "context/tarn-context.h"

#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"
#include "sampling/tarn-sampler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct model_deleter {
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_holder = std::unique_ptr<tarn_model, model_deleter>;

// The tests declare a context after its model, so the context is freed first.
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using context_holder = std::unique_ptr<tarn_context, context_deleter>;

struct model_spec {
    std::string arch = "tarn";
    uint32_t n_ctx_train = 4096;
    uint32_t n_embd = 64;   // two heads of 32
    // Left unset, the key is not written and the loader has to do without it.
    std::optional<bool> causal;
    // A vocabulary-only load leaves the hyper-parameters unread, so most cases load the model with
    // its (empty) stand-in tensor stage.
    bool vocab_only = false;
};

// Loads a model described by `spec` through the stand-in class; the file is gone afterwards.
model_holder load_model(const model_spec & spec = {}) {
    nabf_writer w;
    const std::string & a = spec.arch;
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", spec.n_ctx_train);
    w.add_u32(a + ".embedding_length", spec.n_embd);
    w.add_u32(a + ".block_count", 2);
    w.add_u32(a + ".attention.head_count", 2);
    if (spec.causal.has_value()) {
        w.add_bool(a + ".attention.causal", *spec.causal);
    }
    w.add_str("tokenizer.nabla.model", "test");
    // Six tokens fix the second dimension of the embedding and output tensors below, and the token
    // numbers used with this model stay under 6.
    w.add_arr("tokenizer.nabla.tokens", std::vector<std::string>{"a", "b", "c", "d", "e", "f"});
    // Weights, so that the layers get devices and attention models their KV cache.
    const int64_t E = spec.n_embd;
    const int64_t F = 64;
    w.add_u32(a + ".feed_forward_length", (uint32_t) F);
    // The data size is the product of the dimensions: {E, 6} with E = 64 gives 384 floats, each
    // 0.01.
    auto add = [&](const std::string & name, std::vector<int64_t> ne) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, std::vector<float>((size_t) n, 0.01f));
    };
    add("token_embd.weight", {E, 6});
    add("output_norm.weight", {E});
    add("output.weight", {E, 6});
    // The layer count must match the block_count above, or the file would describe layers without
    // tensors.
    for (int il = 0; il < 2; il++) {
        const std::string b = "blk." + std::to_string(il) + ".";
        for (const char * t : {"attn_q", "attn_k", "attn_v", "attn_output"}) {
            add(b + t + ".weight", {E, E});
        }
        add(b + "attn_norm.weight", {E});
        add(b + "ffn_norm.weight", {E});
        add(b + "ffn_gate.weight", {E, F});
        add(b + "ffn_up.weight", {E, F});
        add(b + "ffn_down.weight", {F, E});
    }

    model_dir dir;
    const std::string path = dir.write(w, "m.nabf");
    tarn_model_params p = tarn_model_default_params();
    p.vocab_only = spec.vocab_only;
    tarn_log_capture quiet;   // the loader's report is not under test here
    return model_holder(tarn_model_load_from_file(path.c_str(), p));
}

// Sets an environment variable for its lifetime (unset when value is null).
class env_guard {
public:
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below. An empty optional records that the variable was unset, which differs from set
    // but empty.
    env_guard(const char * name, const char * value) : name_(name) {
        if (const char * old = getenv(name)) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~env_guard() {
        if (old_.has_value()) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Compares whole lines, so the expected text needs its trailing newline and exact column spacing.
bool has_line(const std::vector<std::string> & lines, const std::string & line) {
    for (const std::string & l : lines) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

// Checks the value only when the case names one.
template <typename T, typename U> void expect_if(const std::optional<T> & want, const U & got, const char * what) {
    if (want.has_value()) {
        EXPECT_EQ(got, *want) << what;
    }
}

// Lines carry their own newlines, so joining adds no separator; the result serves failure messages
// and searches for a fragment at any level.
std::string joined(const std::vector<std::string> & lines) {
    std::string all;
    for (const std::string & l : lines) {
        all += l;
    }
    return all;
}

class ContextParams : public ::testing::Test {
protected:
    // The registration is held for one test and covers tarn, qwen35 and grok, the architectures
    // the tests here load; a test with a further one has to add it here.
    void SetUp() override {
        classes_ = std::make_unique<stand_in_classes>(
            std::initializer_list<tarn_arch>{LLM_ARCH_TARN, LLM_ARCH_QWEN35, LLM_ARCH_GROK},
            &stand_in_weights_model::make);
    }
    void TearDown() override { classes_.reset(); }

private:
    std::unique_ptr<stand_in_classes> classes_;
};

// What a case expects of the resolved parameters; unset fields are not checked.
struct resolved {
    // The cases fill these by position, so the order of the ten fields is part of the table: a new
    // one belongs at the end. An empty {} skips the check, whereas false is a value that is
    // compared.
    std::optional<uint32_t> n_ctx, n_ctx_seq, n_batch, n_ubatch, n_seq_max, n_outputs_max, n_outputs_max_per_seq;
    std::optional<bool> flash_attn, graph_reuse_disable, auto_kv_rows;
};

// Also filled by position: name, setter, environment, causal, ok, want, lines, absent. With ok
// false the context must come back null, and want is then not looked at.
struct params_case {
    const char * name;
    // Receives the default record and changes what the case is about.
    std::function<void(tarn_context_params &)> set;
    std::vector<std::pair<const char *, const char *>> env;
    bool causal = true;
    bool ok = true;
    resolved want;
    // {level, exact line} that must be logged; and lines that must not be
    std::vector<std::pair<int, std::string>> lines;
    // Fragments searched for in the whole log, unlike the exact lines above.
    std::vector<std::string> absent;
};

}   // namespace

// Pins the record the other tests start from: the table changes a few fields and its expected
// numbers build on these, such as n_batch 2048 and n_ubatch 512.
TEST_F(ContextParams, DefaultParameterRecord) {
    const tarn_context_params p = tarn_context_default_params();
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 2048u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 1u);
    EXPECT_EQ(p.n_outputs_max_per_seq, 1u);
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.rope_scaling_type, -1);
    EXPECT_EQ(p.pooling_type, -1);
    EXPECT_EQ(p.attention_type, -1);
    EXPECT_EQ(p.flash_attn_type, TARN_FLASH_ATTN_TYPE_AUTO);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.type_k, NABLA_TYPE_F16);
    EXPECT_EQ(p.type_v, NABLA_TYPE_F16);
    EXPECT_TRUE(p.offload_kqv && p.no_perf && p.op_offload && p.swa_full);
    EXPECT_FALSE(p.embeddings || p.kv_unified);
    EXPECT_EQ(p.samplers, nullptr);
    EXPECT_EQ(p.ctx_other, nullptr);
}

TEST_F(ContextParams, ValidationAndResolutionTable) {
    const int W = NABLA_LOG_LEVEL_WARN;
    const int E = NABLA_LOG_LEVEL_ERROR;
    const int I = NABLA_LOG_LEVEL_INFO;
    // The first case takes n_ctx from the model's 4096. In the second, 1000 is rounded up to 1024
    // while n_batch is held to 1000, so the batch clamp goes by the request and not by the rounded
    // size. Where n_outputs_max is not set, it follows the resolved n_batch.
    const std::vector<params_case> cases = {
        {"defaults with n_ctx 0",
         [](tarn_context_params & p) { p.n_ctx = 0; },
         {},
         true,
         true,
         {4096, 4096, 2048, 512, 1, 2048, 1, {}, false, false},
         {},
         {}},
        {"n_ctx 1000 rounds up",
         [](tarn_context_params & p) { p.n_ctx = 1000; },
         {},
         true,
         true,
         {1024, 1024, 1000, 512, 1, {}, {}, {}, {}, {}},
         {},
         {"rounding down"}},
        {"three sequences",
         [](tarn_context_params & p) {
             // Each sequence's share of about 333 comes out as 512, and the total becomes 3 * 512
             // = 1536, above the 1000 requested.
             p.n_ctx = 1000;
             p.n_seq_max = 3;
         },
         {},
         true,
         true,
         {1536, 512, {}, {}, 3, {}, {}, {}, {}, {}},
         {{W, "tarn_context: n_ctx is not divisible by n_seq_max - rounding down to 1536\n"}},
         {}},
        {"n_seq_max 0 counts as 1",
         [](tarn_context_params & p) { p.n_seq_max = 0; },
         {},
         true,
         true,
         {512, 512, {}, {}, 1, {}, {}, {}, {}, {}},
         {},
         {}},
        {"n_seq_max 256 accepted",
         [](tarn_context_params & p) {
             // 256 is the highest accepted count, and 65536 / 256 leaves each sequence 256
             // positions; the next case is one above the limit.
             p.n_seq_max = 256;
             p.n_ctx = 65536;
         },
         {},
         true,
         true,
         {65536, 256, {}, {}, 256, {}, {}, {}, {}, {}},
         {},
         {}},
        {"n_seq_max 257 refused",
         [](tarn_context_params & p) { p.n_seq_max = 257; },
         {},
         true,
         false,
         {},
         {{E, "tarn_init_from_model: failed to initialize the context: n_seq_max must be <= 256\n"}},
         {}},
        {"causal clamps n_batch",
         [](tarn_context_params & p) { p.n_ctx = 512; },
         {},
         true,
         true,
         {512, {}, 512, 512, {}, 512, {}, {}, {}, {}},
         {},
         {}},
        {"non-causal request keeps n_batch",
         [](tarn_context_params & p) {
             // The previous case holds n_batch to the context of 512. A non-causal request lifts
             // that, so the default 2048 stays and n_outputs_max with it; a model that is
             // non-causal by its metadata does the same in the next case.
             p.n_ctx = 512;
             p.attention_type = 1;
         },
         {},
         true,
         true,
         {512, {}, 2048, 512, {}, 2048, {}, {}, {}, {}},
         {},
         {}},
        {"non-causal model keeps n_batch",
         [](tarn_context_params & p) { p.n_ctx = 512; },
         {},
         false,
         true,
         {512, {}, 2048, {}, {}, {}, {}, {}, {}, {}},
         {},
         {}},
        {"n_ubatch 0 takes n_batch",
         [](tarn_context_params & p) {
             // The context is 4096 so that the causal clamp leaves n_batch at 1024 and the result
             // shows the micro-batch rule alone.
             p.n_ctx = 4096;
             p.n_batch = 1024;
             p.n_ubatch = 0;
         },
         {},
         true,
         true,
         {{}, {}, 1024, 1024, {}, {}, {}, {}, {}, {}},
         {},
         {}},
        {"n_ubatch above n_batch",
         [](tarn_context_params & p) {
             // The micro-batch cannot exceed the batch: min(1024, 4096) = 1024.
             p.n_ctx = 4096;
             p.n_batch = 1024;
             p.n_ubatch = 4096;
         },
         {},
         true,
         true,
         {{}, {}, 1024, 1024, {}, {}, {}, {}, {}, {}},
         {},
         {}},
        {"outputs per sequence bounded",
         [](tarn_context_params & p) {
             // At most 8 outputs exist in total, so 20 for one sequence is cut to 8. In the next
             // case 0 takes the total, which is 512 after the n_batch clamp.
             p.n_outputs_max = 8;
             p.n_outputs_max_per_seq = 20;
         },
         {},
         true,
         true,
         {{}, {}, {}, {}, {}, 8, 8, {}, {}, {}},
         {},
         {}},
        {"outputs per sequence 0",
         [](tarn_context_params & p) { p.n_outputs_max_per_seq = 0; },
         {},
         true,
         true,
         {{}, {}, 512, {}, {}, 512, 512, {}, {}, {}},
         {},
         {}},
        {"both batch sizes zero",
         [](tarn_context_params & p) {
             // A zero n_ubatch borrows from n_batch, so with both zero there is no size left to
             // use.
             p.n_batch = 0;
             p.n_ubatch = 0;
         },
         {},
         true,
         false,
         {},
         {{E, "tarn_init_from_model: n_batch and n_ubatch cannot both be zero\n"}},
         {}},
        {"quantized V with flash attention off",
         [](tarn_context_params & p) {
             // Same V type as in the next case, where leaving the choice to the library turns
             // flash attention on instead of refusing.
             p.type_v = NABLA_TYPE_Q8_0;
             p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
         },
         {},
         true,
         false,
         {},
         {{E, "tarn_init_from_model: quantized V cache requires flash_attn to be enabled\n"}},
         {}},
        {"quantized V with flash attention auto",
         [](tarn_context_params & p) {
             p.type_v = NABLA_TYPE_Q8_0;
             p.flash_attn_type = TARN_FLASH_ATTN_TYPE_AUTO;
         },
         {},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, true, {}, {}},
         {{I, "tarn_init_from_model: enabling flash_attn since it is required for quantized V cache\n"},
          {I, "tarn_context: flash_attn            = enabled\n"}},
         {}},
        {"quantized K whose block does not divide the head",
         [](tarn_context_params & p) {
             // The model's head is n_embd / heads = 64 / 2 = 32 wide, which a block of 256 values
             // cannot divide.
             p.type_k = NABLA_TYPE_Q4_K;
             p.flash_attn_type = TARN_FLASH_ATTN_TYPE_ENABLED;
         },
         {},
         true,
         false,
         {},
         {{E, "tarn_init_from_model: K cache type q4_K with block size 256 does not divide n_embd_head_k=32\n"}},
         {}},
        {"flash attention off",
         [](tarn_context_params & p) { p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED; },
         {},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, false, {}, {}},
         {{I, "tarn_context: flash_attn            = disabled\n"}},
         {}},
        {"graph reuse env 0 keeps reuse",
         [](tarn_context_params &) {},
         {{"TARN_GRAPH_REUSE_DISABLE", "0"}},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, {}, false, {}},
         {},
         {"tarn_context: graph reuse disabled\n"}},
        {"graph reuse env 1 disables",
         [](tarn_context_params &) {},
         {{"TARN_GRAPH_REUSE_DISABLE", "1"}},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, {}, true, {}},
         {{W, "tarn_context: graph reuse disabled\n"}},
         {}},
        {"unified cache enables kv rows",
         [](tarn_context_params & p) { p.kv_unified = true; },
         {},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, {}, {}, true},
         {{I, "tarn_context: kv_unified            = true\n"}},
         {}},
        {"kv rows env 0 still disables",
         [](tarn_context_params & p) { p.kv_unified = true; },
         {{"TARN_KV_ROWS_DISABLE", "0"}},
         true,
         true,
         {{}, {}, {}, {}, {}, {}, {}, {}, {}, false},
         {{I, "tarn_context: TARN_KV_ROWS_DISABLE set, disabling kv_rows\n"}},
         {}},
        {"pooling differs from the model",
         [](tarn_context_params & p) { p.pooling_type = 2; },
         {},
         true,
         true,
         {},
         {{W, "tarn_init_from_model: model default pooling_type is [-1], but [2] was specified\n"}},
         {}},
        {"MTP without next-n layers",
         [](tarn_context_params & p) { p.ctx_type = TARN_CONTEXT_TYPE_MTP; },
         {},
         true,
         false,
         {},
         {{W, "tarn_init_from_model: context type MTP requested but model doesn't contain MTP layers\n"}},
         {}},
    };

    // Both models are loaded once and shared by the cases, which works while no case changes its
    // model; the YaRN test below does change it and loads its own.
    model_holder causal_model = load_model();
    ASSERT_NE(causal_model, nullptr);
    model_spec nc;
    nc.causal = false;
    model_holder non_causal_model = load_model(nc);
    ASSERT_NE(non_causal_model, nullptr);

    for (const params_case & c : cases) {
        SCOPED_TRACE(c.name);
        // Guards are held by pointer because they restore the environment in their destructor, and
        // copying them when the vector grows would trigger that early.
        std::vector<std::unique_ptr<env_guard>> env;
        // Both variables are first cleared so that the surrounding shell cannot steer a case.
        // Setting them to "0" would not do: for TARN_KV_ROWS_DISABLE presence alone counts,
        // whereas graph reuse goes by the value.
        env.push_back(std::make_unique<env_guard>("TARN_GRAPH_REUSE_DISABLE", nullptr));
        env.push_back(std::make_unique<env_guard>("TARN_KV_ROWS_DISABLE", nullptr));
        for (const auto & kv : c.env) {
            env.push_back(std::make_unique<env_guard>(kv.first, kv.second));
        }

        tarn_context_params p = tarn_context_default_params();
        c.set(p);
        // Started after the models are loaded, so the log holds what context creation prints.
        tarn_log_capture log;
        context_holder ctx(tarn_init_from_model(c.causal ? causal_model.get() : non_causal_model.get(), p));
        // A mismatch ends the whole test, so later cases do not run.
        ASSERT_EQ(ctx != nullptr, c.ok) << joined(log.lines());
        // Checked before the null test below, as a refused case shows its reason in these lines.
        for (const auto & l : c.lines) {
            EXPECT_TRUE(has_line(log.at_level(l.first), l.second)) << l.second << "\nlog:\n" << joined(log.lines());
        }
        for (const std::string & a : c.absent) {
            EXPECT_EQ(joined(log.lines()).find(a), std::string::npos) << a;
        }
        if (!ctx) {
            continue;
        }
        const tarn_cparams & cp = ctx->cparams;
        const resolved & w = c.want;
        expect_if(w.n_ctx, cp.n_ctx, "n_ctx");
        expect_if(w.n_ctx_seq, cp.n_ctx_seq, "n_ctx_seq");
        expect_if(w.n_batch, cp.n_batch, "n_batch");
        expect_if(w.n_ubatch, cp.n_ubatch, "n_ubatch");
        expect_if(w.n_seq_max, cp.n_seq_max, "n_seq_max");
        expect_if(w.n_outputs_max, cp.n_outputs_max, "n_outputs_max");
        expect_if(w.n_outputs_max_per_seq, cp.n_outputs_max_per_seq, "n_outputs_max_per_seq");
        expect_if(w.flash_attn, cp.flash_attn, "flash_attn");
        // This flag lives in the context itself, not in the resolved parameters.
        expect_if(w.graph_reuse_disable, ctx->graph_reuse_disable, "graph_reuse_disable");
        expect_if(w.auto_kv_rows, cp.auto_kv_rows, "auto_kv_rows");
    }
}

TEST_F(ContextParams, NullModel) {
    tarn_log_capture log;
    EXPECT_EQ(tarn_init_from_model(nullptr, tarn_context_default_params()), nullptr);
    // Compares the full list of errors, so a second error line would fail too.
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_ERROR),
              std::vector<std::string>{"tarn_init_from_model: model cannot be NULL\n"});
}

TEST_F(ContextParams, SummaryLines) {
    model_holder model = load_model();
    ASSERT_NE(model, nullptr);
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 1000;
    p.n_seq_max = 3;

    tarn_log_capture log;
    context_holder ctx(tarn_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);

    // Gathers the block from the n_seq_max line up to and including the first one that mentions
    // n_ctx_train.
    std::vector<std::string> summary;
    // Turns true at the line that begins with the n_seq_max label and then stays true. Matching at
    // position 0 keeps out the divisibility warning, which names n_seq_max further along its text.
    bool in = false;
    for (const std::string & l : log.lines()) {
        in = in || l.rfind("tarn_context: n_seq_max ", 0) == 0;
        if (in) {
            summary.push_back(l);
        }
        if (in && l.find("n_ctx_train") != std::string::npos) {
            break;
        }
    }
    // Same request as the three-sequence case of the table: 1536 in total, 512 each, with n_batch
    // at the requested 1000 and n_outputs_max equal to it. The closing line compares 512 with the
    // trained 4096.
    const std::vector<std::string> want = {
        "tarn_context: n_seq_max             = 3\n",
        "tarn_context: n_ctx                 = 1536\n",
        "tarn_context: n_ctx_seq             = 512\n",
        "tarn_context: n_batch               = 1000\n",
        "tarn_context: n_ubatch              = 512\n",
        "tarn_context: causal_attn           = 1\n",
        "tarn_context: flash_attn            = auto\n",
        "tarn_context: kv_unified            = false\n",
        "tarn_context: freq_base             = 10000.0\n",
        "tarn_context: freq_scale            = 1\n",
        "tarn_context: n_rs_seq              = 0\n",
        "tarn_context: n_outputs_max         = 1000\n",
        "tarn_context: n_outputs_max_per_seq = 1\n",
        "tarn_context: n_ctx_seq (512) < n_ctx_train (4096) -- the full capacity of the model will not be utilized\n",
    };
    EXPECT_EQ(summary, want) << joined(log.lines());
    EXPECT_EQ(log.lines().front(), "tarn_context: constructing tarn_context\n");
}

TEST_F(ContextParams, ContextAboveTrainingLengthWarns) {
    model_spec spec;
    spec.n_ctx_train = 256;
    model_holder model = load_model(spec);
    ASSERT_NE(model, nullptr);
    tarn_context_params p = tarn_context_default_params();
    // Unlike an n_seq_max above 256, a context of four times the trained length is allowed: it
    // brings a warning and the context is still made.
    p.n_ctx = 1024;
    tarn_log_capture log;
    context_holder ctx(tarn_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(has_line(log.warnings(),
                         "tarn_context: n_ctx_seq (1024) > n_ctx_train (256) -- possible training context overflow\n"));
}

TEST_F(ContextParams, CustomYarnScalingAdjustsTrainingLength) {
    model_holder model = load_model();
    ASSERT_NE(model, nullptr);
    tarn_context_params p = tarn_context_default_params();
    p.rope_scaling_type = 2;
    // A frequency scale of 0.5 stretches the trained length to 4096 / 0.5 = 8192, and the new
    // value is read back from the model, not from the context.
    p.rope_freq_scale = 0.5f;
    tarn_log_capture log;
    context_holder ctx(tarn_init_from_model(model.get(), p));
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(tarn_model_n_ctx_train(model.get()), 8192u);
    EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_INFO),
                         "tarn_init_from_model: custom YaRN scaling detected, re-adjusting n_ctx_train(4096)...\n"));
    EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_INFO), "tarn_init_from_model: n_ctx_train adjusted to 8192\n"));
    // YaRN: ext factor 1, attention factor from 1 / scale = 2
    EXPECT_EQ(ctx->cparams.yarn_ext_factor, 1.0f);
    // Numerator and denominator are both 1 + 0.1 * ln 2, about 1.069, so the expected factor is 1.
    const float mscale = 0.1f * logf(2.0f) + 1.0f;
    EXPECT_NEAR(ctx->cparams.yarn_attn_factor, mscale / (1.0f + 0.1f * logf(2.0f)), 1e-6f);
}

TEST_F(ContextParams, GrokForcesFlashAttentionOff) {
    model_spec spec;
    spec.arch = "grok";
    model_holder model = load_model(spec);
    ASSERT_NE(model, nullptr);
    tarn_log_capture log;
    // The defaults ask for auto, so forcing off has to clear both the flag and the auto mode that
    // could turn it on again.
    context_holder ctx(tarn_init_from_model(model.get(), tarn_context_default_params()));
    ASSERT_NE(ctx, nullptr) << joined(log.lines());
    EXPECT_TRUE(
        has_line(log.warnings(), "tarn_init_from_model: flash_attn is not compatible with Grok - forcing off\n"));
    EXPECT_FALSE(ctx->cparams.flash_attn);
    EXPECT_FALSE(ctx->cparams.auto_fa);
}

// Recurrent rollback snapshots: kept for architectures that support them, and clamped below the
// micro-batch size so that a split keeping n_rs_seq + 1 tokens back can still make progress.
TEST_F(ContextParams, RollbackSnapshotsClamp) {
    struct rs_case {
        const char * arch;
        uint32_t n_rs_seq, n_ubatch, want;
        const char * line;   // warning or debug line expected, or null
    };
    // The rule n_ubatch > n_rs_seq + 1 leaves n_ubatch - 2 as the highest count: for 16, 14 passes
    // as 16 > 15, while 15 fails as 16 > 16 is false. For 2 nothing but 0 remains. The tarn
    // architecture has no partial rollback, so its request drops to 0 even with a micro-batch of
    // 512.
    const std::vector<rs_case> cases = {
        {"qwen35", 4, 512, 4, nullptr},
        {"qwen35", 16, 16, 14,
         "tarn_context: n_rs_seq=16 needs n_ubatch > n_rs_seq + 1 (n_ubatch = 16); clamping to 14\n"},
        {"qwen35", 15, 16, 14,
         "tarn_context: n_rs_seq=15 needs n_ubatch > n_rs_seq + 1 (n_ubatch = 16); clamping to 14\n"},
        {"qwen35", 14, 16, 14, nullptr},
        {"qwen35", 3, 2, 0, "tarn_context: n_rs_seq=3 needs n_ubatch > n_rs_seq + 1 (n_ubatch = 2); clamping to 0\n"},
        {"tarn", 4, 512, 0,
         "tarn_context: n_rs_seq=4 requested but model does not support recurrent partial rollback; clamping to 0\n"},
    };
    for (const rs_case & c : cases) {
        SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.n_rs_seq) + "/" + std::to_string(c.n_ubatch));
        model_spec spec;
        spec.arch = c.arch;
        model_holder model = load_model(spec);
        ASSERT_NE(model, nullptr);
        tarn_context_params p = tarn_context_default_params();
        p.n_rs_seq = c.n_rs_seq;
        p.n_ubatch = c.n_ubatch;
        tarn_log_capture log;
        context_holder ctx(tarn_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->cparams.n_rs_seq, c.want);
        if (c.line != nullptr) {
            EXPECT_TRUE(has_line(log.lines(), c.line)) << joined(log.lines());
        } else {
            // No message may mention clamping when the request is kept as it is.
            EXPECT_EQ(joined(log.lines()).find("clamping"), std::string::npos);
        }
        if (ctx->cparams.n_rs_seq == 0) {
            continue;
        }
        // the recurrent split with the resolved values runs instead of stopping on its assertion
        tarn_batch_ext b;
        // Forty tokens of one sequence at positions 0 to 39; token numbers cycle through 0 to 5 to
        // stay inside the vocabulary of six.
        b.capacity = 40;
        b.n_seq_max = 1;
        b.n_vocab = 6;
        for (int i = 0; i < 40; i++) {
            tarn_batch_ext_entry e;
            e.token = i % 6;
            e.pos[0] = i;
            e.seq_ids = {0};
            b.entries.push_back(e);
        }
        ASSERT_TRUE(ctx->balloc->init(b, model->vocab, false));
        uint32_t n = 0;
        // The third argument is n_rs_seq + 1, which is 15 where the count was clamped to 14. Each
        // call takes further tokens from the batch and an empty result ends the loop; the sum of
        // 40 shows that the whole batch was split.
        for (tarn_ubatch u = ctx->balloc->split_equal(ctx->cparams.n_ubatch, true, ctx->cparams.n_rs_seq + 1);
             u.n_tokens > 0; u = ctx->balloc->split_equal(ctx->cparams.n_ubatch, true, ctx->cparams.n_rs_seq + 1)) {
            n += u.n_tokens;
        }
        EXPECT_EQ(n, 40u);
    }
}

TEST_F(ContextParams, BackendSamplersMustBeChains) {
    model_holder model = load_model();
    ASSERT_NE(model, nullptr);

    tarn_sampler * lone = tarn_sampler_init_greedy();
    tarn_sampler_seq_config bad = {0, lone};
    tarn_context_params p = tarn_context_default_params();
    p.samplers = &bad;
    p.n_samplers = 1;
    {
        tarn_log_capture log;
        EXPECT_EQ(tarn_init_from_model(model.get(), p), nullptr);
        EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_ERROR),
                             "tarn_init_from_model: failed to initialize the context: the backend samplers must be of "
                             "type tarn_sampler_chain\n"));
    }
    // The refused context did not take the sampler over, so the test still frees it.
    tarn_sampler_free(lone);

    tarn_sampler * chain = tarn_sampler_chain_init(tarn_sampler_chain_params{true});
    tarn_sampler_chain_add(chain, tarn_sampler_init_dist(7));
    tarn_sampler_seq_config good = {2, chain};
    p.samplers = &good;
    // Sequence 2 has to exist, so the count is raised from 1; n_samplers keeps its 1 from above.
    p.n_seq_max = 4;
    {
        tarn_log_capture log;
        context_holder ctx(tarn_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << joined(log.lines());
        EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_INFO),
                             "tarn_context: setting backend sampler for seq_id 2 (n = 1)\n"));
        ASSERT_EQ(ctx->samplers.size(), 1u);
        // The context keeps the caller's own pointer, not a copy, so the chain must outlive it:
        // the inner scope ends the context before the chain is freed.
        EXPECT_EQ(ctx->samplers.at(2), chain);
        EXPECT_FALSE(ctx->sched_need_reserve);   // the constructor reserves after attaching the samplers

        // removing it again, and removing what is not there
        EXPECT_TRUE(ctx->set_sampler(2, nullptr));
        EXPECT_TRUE(ctx->samplers.empty());
        // Removing from a sequence without a sampler counts as success.
        EXPECT_TRUE(ctx->set_sampler(3, nullptr));
    }
    tarn_sampler_free(chain);
}

TEST_F(ContextParams, VocabularyOnlyContextStopsBeforeBackends) {
    model_spec spec;
    spec.vocab_only = true;
    model_holder model = load_model(spec);
    ASSERT_NE(model, nullptr);
    context_holder ctx(tarn_init_from_model(model.get(), tarn_context_default_params()));
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->backends.empty());
    EXPECT_EQ(ctx->backend_cpu, nullptr);
    EXPECT_EQ(ctx->memory, nullptr);
    // Six tokens numbered from 0, so the last entry is 5.
    ASSERT_EQ(ctx->sampling_token_ids.size(), 6u);
    EXPECT_EQ(ctx->sampling_token_ids[5], 5);
    // no hyper-parameters were read: one layer input, the context as asked
    EXPECT_EQ(ctx->cparams.embd_layer_inp.size(), 1u);
    EXPECT_EQ(ctx->cparams.n_ctx, 512u);
}

TEST_F(ContextParams, ModelWithWeightsGetsBackends) {
    model_holder model = load_model();
    ASSERT_NE(model, nullptr);

    tarn_log_capture log;
    context_holder ctx(tarn_init_from_model(model.get(), tarn_context_default_params()));
    ASSERT_NE(ctx, nullptr) << joined(log.lines());
    ASSERT_NE(ctx->backend_cpu, nullptr);
    ASSERT_FALSE(ctx->backends.empty());
    // backend_cpu is a plain pointer to an entry that backends owns, and the CPU comes last in the
    // list.
    EXPECT_EQ(ctx->backends.back().get(), ctx->backend_cpu);
    // These lists run parallel to backends, one entry for each, and the expected sizes start at
    // zero.
    EXPECT_EQ(ctx->backend_ptrs.size(), ctx->backends.size());
    EXPECT_EQ(ctx->backend_buft.size(), ctx->backends.size());
    EXPECT_EQ(ctx->backend_buf_exp_size, std::vector<size_t>(ctx->backends.size(), 0));
    EXPECT_FALSE(ctx->set_n_threads_fns.empty());   // the CPU registry offers the setter
    EXPECT_FALSE(ctx->cparams.pipeline_parallel);
    EXPECT_NE(ctx->memory, nullptr);   // an attention model gets its KV cache
    // One more than the two layers of the model; the vocabulary-only context, with no layer count
    // read, gets 1.
    EXPECT_EQ(ctx->cparams.embd_layer_inp.size(), 3u);
    EXPECT_EQ(ctx->embd_layer_inp.size(), 3u);
    EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_DEBUG), "tarn_context: enumerating backends\n"));
    EXPECT_TRUE(has_line(log.at_level(NABLA_LOG_LEVEL_DEBUG), "set_abort_callback: call\n"));
}
