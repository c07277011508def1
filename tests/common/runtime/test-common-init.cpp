// One-call initialisation on tiny fixture models: warm-up, sequences and samplers for guidance,
// decision models, sampler defaults from metadata, failures read from the log, control vectors and
// the end-of-generation biases across reloads.
#include "arch-fixtures/encoders.h"
#include "runtime/common-init.h"
#include "common-log-file.h"
#include "base/common-batch.h"
#include "sampling/sampling.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Per graph evaluation: the token count of layer 0's output and the "l_out" rows by layer.
struct eval_record {
    std::vector<int64_t> n_tokens;             // one entry per computed graph
    std::map<int, std::vector<float>> l_out;   // last graph's rows by layer
    std::vector<std::vector<float>> l_out_0;   // layer 0's rows of every graph
};

bool record_eval(struct nabla_tensor * t, bool ask, void * user_data) {
    auto * rec = (eval_record *) user_data;
    const std::string name = t->name;
    if (name.rfind("l_out-", 0) != 0) {
        return false;
    }
    if (ask) {
        return true;
    }
    const int il = std::stoi(name.substr(6));
    std::vector<float> v((size_t) nabla_nelements(t));
    nabla_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    if (il == 0) {
        rec->n_tokens.push_back(t->ne[1]);
        rec->l_out_0.push_back(v);
    }
    rec->l_out[il] = v;
    return true;
}

struct fixture_model {
    real_kv_cache_class kv;
    model_dir dir;
    arch_desc spec;
    std::string path;

    // extra: keys added to the decoder file before it is written. The vocabulary's default
    // beginning- and end-of-sequence ids are 1 and 2; a smaller vocabulary disables them.
    explicit fixture_model(const std::function<void(nabf_writer &)> & extra = {}, uint32_t n_vocab = 64,
                           bool encoder_decoder = false) {
        spec.n_vocab = n_vocab;
        arch_fixture f = encoder_decoder ? t5_fixture::make_t5_fixture("t5", true) : make_arch_fixture(spec);
        if (extra) {
            extra(f.w);
        }
        path = dir.write(f.w, "model.nabf");
    }

    common_params params(eval_record * rec = nullptr) const {
        common_params p;
        p.model.path = path;
        p.fit = false;
        p.n_ctx = 64;
        p.n_batch = 64;
        p.n_ubatch = 64;
        p.cpu_params.n_threads = 2;
        p.cpu_params_batch.n_threads = 2;
        p.cache_type_k = NABLA_TYPE_F32;
        p.cache_type_v = NABLA_TYPE_F32;
        p.flash_attn = TARN_FLASH_ATTN_TYPE_DISABLED;
        if (rec != nullptr) {
            p.eval_callback = record_eval;
            p.eval_callback_user_data = rec;
        }
        return p;
    }
};

common_init_result_ptr init_quiet(common_params & p, bool model_only = false) {
    tarn_log_capture quiet;
    return common_init_from_params(p, model_only);
}

}   // namespace

// Warm-up tokens: [bos, eos], token 0 alone without either, the first token only at n_batch 1;
// an encoder-decoder model encodes [bos, eos], then decodes its decoder start token (3). The
// tokens are identified by running them again on the emptied context: layer 0's rows match.
// Afterwards the memory is empty and the sampler chains are reset: with backend sampling a warmed
// context draws the tokens of one initialised without the warm-up.
TEST(CommonInit, WarmUpTokens) {
    struct pass {
        int32_t mode;   // 0 encode, 1 decode
        std::vector<tarn_token> tokens;
    };
    struct case_ {
        const char * what;
        bool encoder_decoder;
        bool bos_eos;
        int32_t n_batch;
        std::vector<pass> expected;
    };
    const case_ cases[] = {
        {"decoder", false, true, 64, {{1, {1, 2}}}},
        {"decoder without bos and eos", false, false, 64, {{1, {0}}}},
        {"decoder at n_batch 1", false, true, 1, {{1, {1}}}},
        {"encoder-decoder", true, true, 64, {{0, {1, 2}}, {1, {3}}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        fixture_model m({}, c.bos_eos ? 64 : 1, c.encoder_decoder);
        eval_record rec;
        common_params p = m.params(&rec);
        p.n_batch = c.n_batch;
        p.n_ubatch = c.n_batch;
        auto res = init_quiet(p);
        ASSERT_NE(res->context(), nullptr);
        std::vector<int64_t> sizes;
        for (const pass & e : c.expected) {
            sizes.push_back((int64_t) e.tokens.size());
        }
        ASSERT_EQ(rec.n_tokens, sizes);
        const std::vector<std::vector<float>> warm = rec.l_out_0;

        tarn_memory_t mem = tarn_get_memory(res->context());
        EXPECT_EQ(tarn_memory_seq_pos_max(mem, 0), -1);   // memory empty after the warm-up
        for (const auto & cfg : res->sampler_seq_configs()) {
            EXPECT_NE(cfg.sampler, nullptr);
        }

        tarn_context * ctx = res->context();
        for (size_t i = 0; i < c.expected.size(); i++) {
            auto b = common_batch_from_tokens(ctx, c.expected[i].tokens);
            ASSERT_EQ(tarn_process(ctx, c.expected[i].mode, b->get_sub_batch(0, (int32_t) b->size())), 0);
            EXPECT_EQ(rec.l_out_0.back(), warm[i]) << i;
        }
    }
}

// The warm-up's own draws are forgotten: a backend-sampled chain (seeded, hot temperature) gives
// after a warm-up the tokens it gives without one.
TEST(CommonInit, WarmUpResetsSamplerChains) {
    fixture_model m;
    std::vector<tarn_token> drawn[2];
    for (int warm = 0; warm < 2; warm++) {
        common_params p = m.params();
        p.warmup = warm == 1;
        p.sampling.backend_sampling = true;
        p.sampling.seed = 1234;
        p.sampling.temp = 5.0f;
        p.sampling.top_k = 0;
        auto res = init_quiet(p);
        ASSERT_NE(res->context(), nullptr) << warm;
        tarn_context * ctx = res->context();
        for (tarn_pos i = 0; i < 8; i++) {
            common_batch b(ctx);
            b.add_token((tarn_token) (5 + i), i, 0, true);
            ASSERT_EQ(tarn_process(ctx, 1, b.get_sub_batch(0, 1)), 0);
            drawn[warm].push_back(tarn_get_sampled_token_ith(ctx, 0));
        }
    }
    EXPECT_EQ(drawn[0], drawn[1]);
    EXPECT_NE(std::count(drawn[0].begin(), drawn[0].end(), drawn[0][0]), 8);   // the draws do vary
}

// Guidance doubles the sequences: 8 sequences, samplers and configurations for n_parallel 4.
TEST(CommonInit, GuidanceDoublesSequences) {
    fixture_model m([](nabf_writer & w) { w.add_bool("tarn.classifier_free_guidance", true); });
    common_params p = m.params();
    p.n_parallel = 4;
    p.n_ctx = 256;
    p.sampling.backend_sampling = false;
    auto res = init_quiet(p);
    ASSERT_NE(res->context(), nullptr);
    EXPECT_TRUE(p.kv_unified);
    EXPECT_TRUE(res->context()->cparams.kv_unified);
    EXPECT_EQ(tarn_n_seq_max(res->context()), 8u);
    ASSERT_EQ(res->samplers().size(), 8u);
    ASSERT_EQ(res->sampler_seq_configs().size(), 8u);
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(res->sampler_seq_configs()[i].seq_id, (tarn_seq_id) i);
        EXPECT_EQ(res->sampler_seq_configs()[i].sampler, common_sampler_get_chain(res->samplers()[i]));
    }
}

TEST(CommonInit, DecisionTypes) {
    struct case_ {
        const char * name;
        int32_t n_outputs_max;
        bool embedding;
        int32_t pooling;
        uint32_t outputs_after;
    };
    const case_ cases[] = {
        {"openbmb-minicpm-ocr-jev", 0, true, -1, 64},   // type 14: pooling left to the model
        {"kev", 0, true, 0, 64},                        // type 3: no pooling
        {"lfm3-d1", 4, false, -1, 16},                  // type 15 raises a small output limit
        {"lfm3-d1", 0, false, -1, 0},                   // and leaves "no limit" alone
    };
    for (const auto & c : cases) {
        fixture_model m([&](nabf_writer & w) { w.add_str("tarn.decision.type", c.name); });
        common_params p = m.params();
        p.n_outputs_max = c.n_outputs_max;
        common_log_file log(LOG_LEVEL_INFO);
        auto res = init_quiet(p);
        ASSERT_NE(res->context(), nullptr) << c.name;
        EXPECT_EQ(p.embedding, c.embedding) << c.name;
        EXPECT_EQ(p.pooling, c.pooling) << c.name;
        EXPECT_EQ(res->context()->cparams.embeddings, c.embedding) << c.name;
        if (c.outputs_after != 0 || !c.embedding) {
            EXPECT_EQ(res->context()->cparams.n_outputs_max, c.outputs_after == 0 ? 64u : c.outputs_after) << c.name;
        }
        EXPECT_EQ(log.count("decision model reads the embeddings output, enabling embedding mode"),
                  c.embedding ? 1u : 0u);
    }
}

// Sampler defaults from the metadata apply only where the user did not set the option.
TEST(CommonInit, SamplerDefaultsFromMetadata) {
    struct case_ {
        const char * top_k;
        bool user_set;
        int32_t expected;
    };
    const case_ cases[] = {{"abc", false, 7}, {"40x", false, 40}, {"40", true, 7}};
    for (const auto & c : cases) {
        fixture_model m([&](nabf_writer & w) {
            w.add_str("general.sampling.top_k", c.top_k);
            w.add_str("general.sampling.temp", "0.25");
            w.add_str("general.sampling.sequence", "top_k;;temp");
        });
        common_params p = m.params();
        p.sampling.top_k = 7;
        if (c.user_set) {
            p.sampling.user_set_flags |= COMMON_SAMPLING_SET_TOP_K | COMMON_SAMPLING_SET_SAMPLERS;
        }
        auto res = init_quiet(p, true);
        ASSERT_NE(res->model(), nullptr);
        auto full = init_quiet(p);
        ASSERT_NE(full->context(), nullptr);
        EXPECT_EQ(p.sampling.top_k, c.expected) << c.top_k;
        EXPECT_FLOAT_EQ(p.sampling.temp, 0.25f);
        if (c.user_set) {
            EXPECT_EQ(p.sampling.samplers.size(), common_sampling_params().samplers.size());
        } else {
            EXPECT_EQ(p.sampling.samplers,
                      (std::vector<common_sampler_type>{COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE}));
        }
    }
}

namespace {

std::string write_lora(const model_dir & dir, const std::string & name) {
    nabf_writer w;
    w.add_str("general.type", "adapter");
    w.add_str("general.architecture", "tarn");
    w.add_str("adapter.type", "lora");
    w.add_str("adapter.lora.task_name", "classify");
    w.add_tensor_f32("blk.0.attn_q.weight.lora_a", {32, 2}, std::vector<float>(64, 0.01f));
    w.add_tensor_f32("blk.0.attn_q.weight.lora_b", {2, 32}, std::vector<float>(64, 0.01f));
    return dir.write(w, name);
}

}   // namespace

TEST(CommonInit, FailuresFromTheLog) {
    fixture_model m;
    {   // missing model
        common_params p = m.params();
        p.model.path = m.dir.path("missing.nabf");
        common_log_file log(LOG_LEVEL_ERROR);
        auto res = init_quiet(p);
        EXPECT_EQ(res->model(), nullptr);
        EXPECT_EQ(res->context(), nullptr);
        EXPECT_EQ(log.count("failed to load model '" + p.model.path + "'"), 1u);
    }
    {   // second adapter fails: the first stays owned, no context
        common_params p = m.params();
        p.lora_adapters.push_back({write_lora(m.dir, "good.nabf"), 1.0f, "", "", nullptr});
        p.lora_adapters.push_back({m.dir.path("bad.nabf"), 1.0f, "", "", nullptr});
        common_log_file log(LOG_LEVEL_ERROR);
        auto res = init_quiet(p);
        EXPECT_NE(res->model(), nullptr);
        EXPECT_EQ(res->context(), nullptr);
        ASSERT_EQ(res->lora_adapters().size(), 1u);
        EXPECT_EQ(p.lora_adapters[0].ptr, res->lora_adapters()[0]);
        EXPECT_EQ(p.lora_adapters[0].task_name, "classify");
        EXPECT_EQ(log.count("failed to load lora adapter '" + p.lora_adapters[1].path + "'"), 1u);
        EXPECT_EQ(log.count("failed to create context with model '" + p.model.path + "'"), 1u);
    }
    {   // refused context: reported by the constructor and by the init
        common_params p = m.params();
        p.n_parallel = 1000;
        common_log_file log(LOG_LEVEL_ERROR);
        auto res = init_quiet(p);
        EXPECT_NE(res->model(), nullptr);
        EXPECT_EQ(res->context(), nullptr);
        EXPECT_EQ(log.count("failed to create context with model '" + p.model.path + "'"), 2u);
    }
    {   // ignore_eos without an end-of-sequence token
        fixture_model no_eos({}, 2);
        common_params p = no_eos.params();
        p.sampling.ignore_eos = true;
        common_log_file log(LOG_LEVEL_WARN);
        auto res = init_quiet(p);
        EXPECT_NE(res->context(), nullptr);
        EXPECT_FALSE(p.sampling.ignore_eos);
        EXPECT_EQ(log.count("vocab does not have an EOS token, ignoring --ignore-eos"), 1u);
    }
}

// The adapters are applied and the whole set-up runs with two adapters loaded.
TEST(CommonInit, AdaptersLoadedAndApplied) {
    fixture_model m;
    common_params p = m.params();
    p.lora_adapters.push_back({write_lora(m.dir, "a.nabf"), 0.5f, "", "", nullptr});
    p.lora_adapters.push_back({write_lora(m.dir, "b.nabf"), 1.0f, "", "", nullptr});
    auto res = init_quiet(p);
    ASSERT_NE(res->context(), nullptr);
    EXPECT_EQ(res->lora_adapters().size(), 2u);
    EXPECT_EQ(res->context()->loras.size(), 2u);
}

// A control vector that cannot be loaded fails the init: no context is served without it.
TEST(CommonInit, BadControlVectorFailsInit) {
    fixture_model m;
    common_params p = m.params();
    p.control_vectors.push_back({1.0f, m.dir.path("missing-cvec.nabf")});
    common_log_file log(LOG_LEVEL_ERROR);
    auto res = init_quiet(p);
    EXPECT_NE(res->model(), nullptr);
    EXPECT_EQ(res->context(), nullptr);
    EXPECT_EQ(log.count("failed to load control vector file from " + p.control_vectors[0].fname), 1u);
    EXPECT_EQ(log.count("no valid control vector files passed"), 1u);
}

// Reloading one record (sleep and wake) rebuilds the end-of-generation biases without duplicates;
// with ignore_eos they follow the user's own biases once.
TEST(CommonInit, EogBiasesAcrossReloads) {
    fixture_model m;
    common_params p = m.params();
    p.sampling.ignore_eos = true;
    p.sampling.logit_bias.push_back({5, 1.5f});
    for (int round = 0; round < 2; round++) {
        auto res = init_quiet(p);
        ASSERT_NE(res->context(), nullptr);
        ASSERT_EQ(p.sampling.logit_bias_eog.size(), 1u) << round;
        EXPECT_EQ(p.sampling.logit_bias_eog[0].token, 2);
        EXPECT_TRUE(std::isinf(p.sampling.logit_bias_eog[0].bias) && p.sampling.logit_bias_eog[0].bias < 0);
        ASSERT_EQ(p.sampling.logit_bias.size(), 2u) << round;
        EXPECT_EQ(p.sampling.logit_bias[0].token, 5);
        EXPECT_EQ(p.sampling.logit_bias[1].token, 2);
    }
    p.sampling.ignore_eos = false;
    p.sampling.logit_bias.resize(1);
    auto res = init_quiet(p);
    EXPECT_EQ(p.sampling.logit_bias.size(), 1u);
    EXPECT_EQ(p.sampling.logit_bias_eog.size(), 1u);
}

TEST(CommonInit, ModelOnlyStopsAfterLoading) {
    fixture_model m;
    common_params p = m.params();
    auto res = init_quiet(p, true);
    EXPECT_NE(res->model(), nullptr);
    EXPECT_EQ(res->context(), nullptr);
    EXPECT_TRUE(res->samplers().empty());
}

// Rerank problems are warnings only: the adapters are still applied and the warm-up still runs.
TEST(CommonInit, RerankWarningsKeepSetUp) {
    fixture_model m({}, 1);   // no beginning-, end-of-sequence or separator token
    eval_record rec;
    common_params p = m.params(&rec);
    p.embedding = true;
    p.pooling = 4;   // rank
    p.lora_adapters.push_back({write_lora(m.dir, "a.nabf"), 1.0f, "", "", nullptr});
    common_log_file log(LOG_LEVEL_WARN);
    auto res = init_quiet(p);
    ASSERT_NE(res->context(), nullptr);
    ASSERT_EQ(tarn_pooling_type(res->context()), 4);
    EXPECT_EQ(log.count("vocab does not have a  BOS token, reranking will not work"), 1u);
    EXPECT_EQ(log.count("vocab does not have an EOS token, SEP token, or rerank prompt. Reranking will not work"), 1u);
    EXPECT_EQ(res->context()->loras.size(), 1u);
    EXPECT_EQ(rec.n_tokens.size(), 1u);
}

// After the process start, model-library messages reach the common logger.
TEST(CommonInit, ProcessInitRoutesLibraryLog) {
    common_process_init();
    common_log_file log(LOG_LEVEL_DEBUG);
    tarn_model * model = tarn_model_load_from_file("/nonexistent/model.nabf", tarn_model_default_params());
    EXPECT_EQ(model, nullptr);
    EXPECT_NE(log.text().find("/nonexistent/model.nabf"), std::string::npos);
    tarn_log_set(nullptr, nullptr);
}
