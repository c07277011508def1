// Which memory module a context gets for its model: the decision over architecture, context type
// and hyper-parameters, the layer callbacks evaluated over every layer, the arguments handed on,
// and the refusals of broken preconditions.
#include "memory-module-recorder.h"
#include "context/tarn-context.h"
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// "1" per kept layer, "0" per filtered one; "-" for an empty callback.
std::string eval_filter(const tarn_memory_layer_filter_cb & f, uint32_t n) {
    // Calling an empty std::function throws, so emptiness is tested first. It also gets its own
    // text: "-" means no callback was passed, while "1111" means one was passed that keeps all
    // four layers.
    if (!f) {
        return "-";
    }
    std::string s;
    for (uint32_t il = 0; il < n; il++) {
        // One character per layer, so the position in the string is the layer index: "0100" keeps
        // layer 1 alone.
        s += f((int32_t) il) ? '1' : '0';
    }
    return s;
}

// The layer indices space-separated; "-" for an empty callback.
std::string eval_index(const std::function<int32_t(int32_t)> & f, uint32_t n) {
    if (!f) {
        return "-";
    }
    std::string s;
    for (uint32_t il = 0; il < n; il++) {
        // The blank goes in front of later entries, never the first, so the text compares exactly.
        // A callback that answers -1 for four layers gives "-1 -1 -1 -1", which is not the "-" of
        // an empty one.
        s += (il > 0 ? " " : "") + std::to_string(f((int32_t) il));
    }
    return s;
}

// The model shape the cases change: four layers unless the case says otherwise.
struct model_setup {
    // The first member has no default, so {"qwen35"} is a whole setup: it names the architecture
    // and leaves the rest at the values below.
    const char * arch;
    // make_model reads the per-layer strings up to this count. The defaults hold four characters,
    // so a larger count needs longer strings for all four of them.
    uint32_t n_layer_all = 4;
    uint32_t n_layer_nextn = 0;
    int32_t no_rope_layer = -1;
    uint32_t swa_type = TARN_SWA_TYPE_NONE;
    const char * swa = "0000";    // per layer
    const char * recr = "0000";   // per layer
    const char * ffn = "1111";    // per layer: 1 = has a feed-forward block
    const char * idx = "0000";    // per layer: full indexer
    bool causal = true;
    uint32_t n_decision_layer = 0;
    uint32_t indexer_top_k = 0;
    uint32_t indexer_head_size = 0;
    uint32_t n_hc = 0;
    uint32_t n_lora_kv = 0;
};

// Fills the hyper-parameters directly in memory, without a model file. Tests may still change
// m->hparams afterwards, as long as they do so before the memory is created from it.
std::unique_ptr<stand_in_arch_model> make_model(const model_setup & s) {
    auto m = std::make_unique<stand_in_arch_model>(tarn_model_default_params());
    m->arch = tarn_arch_from_string(s.arch);
    // A fatal ASSERT needs a function returning void, so an unknown name is recorded as a failure
    // here and the model is still returned.
    EXPECT_NE(m->arch, LLM_ARCH_UNKNOWN) << s.arch;
    tarn_hparams & hp = m->hparams;
    hp.n_layer_all = s.n_layer_all;
    hp.n_layer_nextn = s.n_layer_nextn;
    hp.no_rope_layer = s.no_rope_layer;
    hp.swa_type = s.swa_type;
    // Set even when the setup has no window type. Tests that check the window size overwrite it
    // with another number to show that it comes from the model.
    hp.n_swa = 128;
    hp.causal_attn = s.causal;
    hp.n_decision_layer = s.n_decision_layer;
    hp.indexer_top_k = s.indexer_top_k;
    hp.indexer_head_size = s.indexer_head_size;
    hp.n_hc = s.n_hc;
    hp.n_lora_kv = s.n_lora_kv;
    for (uint32_t il = 0; il < s.n_layer_all; il++) {
        hp.swa_layers[il] = s.swa[il] == '1';
        hp.recurrent_layer_arr[il] = s.recr[il] == '1';
        // The setup flag becomes a width: '1' gives 64 and '0' gives 0, a layer without a
        // feed-forward block.
        hp.n_ff_arr[il] = s.ffn[il] == '1' ? 64 : 0;
        hp.indexer_types[il] = s.idx[il] == '1';
    }
    return m;
}

// The four sizes differ from one another (4096, 512, 3, 2), so an argument passed in the wrong
// place shows up as a wrong number in ArgumentsAreHandedOn.
tarn_cparams default_cparams() {
    tarn_cparams cp;
    cp.n_ctx_seq = 4096;
    cp.n_ubatch = 512;
    cp.n_seq_max = 3;
    cp.n_rs_seq = 2;
    cp.offload_kqv = true;
    cp.flash_attn = false;
    cp.kv_unified = true;
    return cp;
}

// Keys and values get different types, so swapping the two on the way to the memory class would be
// noticed.
tarn_memory_params default_mparams(int32_t ctx_type) {
    tarn_memory_params mp;
    mp.type_k = NABLA_TYPE_Q8_0;
    mp.type_v = NABLA_TYPE_F16;
    mp.swa_full = false;
    mp.ctx_type = ctx_type;
    mp.no_alloc = true;
    return mp;
}

// Takes ownership of the raw pointer. A null result becomes an empty unique_ptr, which is how the
// tests recognise a context without memory.
std::unique_ptr<tarn_memory_i> create(const tarn_model & m, int32_t ctx_type) {
    return std::unique_ptr<tarn_memory_i>(tarn_model_create_memory(&m, default_mparams(ctx_type), default_cparams()));
}

const int32_t REG = TARN_CONTEXT_TYPE_DEFAULT;
const int32_t MTP = TARN_CONTEXT_TYPE_MTP;

// Rows may stop after the class name. A column left out is still checked: its default "-" demands
// that the callback be empty. To state a later column, a row must spell out those before it, as
// the mistral-large4 row does for reuse.
struct decision_case {
    const char * what;
    model_setup model;
    int32_t ctx_type;
    const char * cls;   // "" for no memory
    // The callbacks over all layers: main/attention filter, recurrent filter, indexer filter,
    // reuse, share.
    const char * filter = "-";
    const char * filter_recr = "-";
    const char * filter_idx = "-";
    const char * reuse = "-";
};

// The recorder is built before each test body and destroyed after it, so no test sees what another
// one recorded. Results are then read by casting them to recorded_memory.
class MemoryChoice : public ::testing::Test {
protected:
    memory_recorder recorder;
};

TEST_F(MemoryChoice, DecisionTable) {
    // With four layers and one next-n layer, layers 0 to 2 are the main ones and layer 3 is
    // next-n. Layers 0 and 2 are recurrent, so the regular context expects attention on "0100" and
    // recurrent state on "1010", while MTP expects "0001".
    model_setup gdn = {"qwen35"};
    gdn.n_layer_nextn = 1;
    gdn.recr = "1010";
    model_setup nem_moe = {"nemotron_h_moe"};
    nem_moe.n_layer_nextn = 1;
    nem_moe.recr = "1000";
    // Layer 0 is recurrent and layer 2 has a feed-forward block, which leaves layers 1 and 3: the
    // attention filter "0101" of the nemotron_h rows.
    nem_moe.ffn = "0010";
    // A copy that differs in the architecture alone, so the different MTP results of the two rows
    // come from the name: an attention cache for one, a hybrid for the other.
    model_setup nem = nem_moe;
    nem.arch = "nemotron_h";
    model_setup glm5 = {"glm5-next"};
    glm5.n_layer_nextn = 1;
    glm5.recr = "1000";
    // Layer 3 has no indexer flag, yet the MTP row expects the indexer filter "0001": there it
    // follows the next-n layer, not this string.
    glm5.idx = "0110";
    // No next-n layer is set, so the MTP row expects a filter that keeps nothing, "0000". The
    // cache is created all the same.
    model_setup ds4 = {"deepseek4"};
    ds4.swa_type = TARN_SWA_TYPE_STANDARD;
    ds4.swa = "1100";
    model_setup nextn = {"tarn"};
    nextn.n_layer_nextn = 1;
    model_setup nextn_norope = nextn;
    // The setup is otherwise that of nextn. This one value turns the expected filters "1110" and
    // "0001" into empty callbacks for both context types.
    nextn_norope.no_rope_layer = 2;
    model_setup lfm2_head = {"lfm2"};
    lfm2_head.causal = false;
    // Having no memory takes both conditions for lfm2: no causal attention and a decision layer.
    // lfm2_plain drops the second and gets the hybrid again, whereas lfm3 needs the first alone.
    lfm2_head.n_decision_layer = 1;
    model_setup lfm2_plain = lfm2_head;
    lfm2_plain.n_decision_layer = 0;
    model_setup lfm3_nc = {"lfm3"};
    lfm3_nc.causal = false;
    model_setup hyv4 = {"hy_v4"};
    hyv4.idx = "1010";
    model_setup hyv4_idx = hyv4;
    // The indexer flags are the same in both hy_v4 setups. It is the non-zero top-k that moves the
    // choice from the plain cache to the DSA one.
    hyv4_idx.indexer_top_k = 64;
    model_setup moshi = {"moshi"};
    model_setup dflash_hc = {"dflash"};
    dflash_hc.n_hc = 4;
    dflash_hc.swa_type = TARN_SWA_TYPE_STANDARD;
    dflash_hc.swa = "1010";
    model_setup dflash_plain = {"dflash"};
    model_setup dsa = {"deepseek32"};
    dsa.n_layer_nextn = 1;
    model_setup glm_dsa = dsa;
    glm_dsa.arch = "glm-dsa";
    // deepseek32 has no flag set and still expects the indexer on all main layers, "1110". glm-dsa
    // expects it on flagged layers, here layer 1, while its attention filter stays "1110".
    glm_dsa.idx = "0100";
    model_setup dots = {"dots3note"};
    dots.n_layer_nextn = 1;
    dots.swa_type = TARN_SWA_TYPE_STANDARD;
    // The window covers layer 0, which the MTP context does not keep. That row therefore expects a
    // plain cache over layer 3 although the model has a window type.
    dots.swa = "1000";
    dots.idx = "0110";
    model_setup ml4 = {"mistral-large4"};
    ml4.idx = "0101";
    model_setup mm3 = {"minimax-m3"};
    mm3.n_layer_nextn = 1;
    mm3.idx = "1100";
    model_setup q4 = {"qwen4exp"};
    q4.n_layer_nextn = 1;
    q4.recr = "1100";
    model_setup q4_idx = q4;
    // The class is the same with and without a head size; what changes is the indexer filter, from
    // empty to "0010", the one main layer that is not recurrent.
    q4_idx.indexer_head_size = 32;
    model_setup k31 = {"kimi-k31"};
    k31.n_layer_nextn = 1;
    k31.recr = "1000";
    k31.idx = "0010";
    model_setup falcon = {"falcon-h1"};
    // All layers are recurrent and all keep attention too, so both filters are "1111" instead of
    // excluding each other as in the qwen35 rows.
    falcon.recr = "1111";
    model_setup jamba = {"jamba"};
    // Despite the recurrent flags, jamba's rows expect empty callbacks, with and without a window.
    jamba.recr = "1010";
    model_setup jamba_swa = jamba;
    jamba_swa.swa_type = TARN_SWA_TYPE_STANDARD;
    jamba_swa.swa = "0100";
    model_setup q35_swa = gdn;
    // A window kind other than the standard one, to show that the ISWA classes are not tied to
    // TARN_SWA_TYPE_STANDARD.
    q35_swa.swa_type = TARN_SWA_TYPE_CHUNKED;
    q35_swa.swa = "0100";
    model_setup gemma = {"gemma3"};
    gemma.swa_type = TARN_SWA_TYPE_STANDARD;
    gemma.swa = "1101";

    // Columns are the description, the setup, the context type, the class and then the callbacks
    // in the order of decision_case. The setups are copied into the rows, so changing one below
    // this point has no effect.
    const decision_case cases[] = {
        {"lfm2 head without causal attention", lfm2_head, REG, ""},
        {"lfm2 without causal attention, no head", lfm2_plain, REG, "tarn_memory_hybrid"},
        {"lfm3 without causal attention", lfm3_nc, REG, ""},
        {"lfm3 causal", {"lfm3"}, REG, "tarn_memory_hybrid"},
        {"qwen35 MTP: attention cache over next-n", gdn, MTP, "tarn_kv_cache", "0001"},
        {"qwen35 regular: hybrid", gdn, REG, "tarn_memory_hybrid", "0100", "1010"},
        {"qwen35 with a window: hybrid ISWA", q35_swa, REG, "tarn_memory_hybrid_iswa", "0100", "1010"},
        {"qwen35 MTP with a window: ISWA over next-n", q35_swa, MTP, "tarn_kv_cache_iswa", "0001"},
        {"nemotron_h_moe MTP: attention cache", nem_moe, MTP, "tarn_kv_cache", "0001"},
        {"nemotron_h MTP: still hybrid", nem, MTP, "tarn_memory_hybrid", "0101", "1000"},
        {"nemotron_h regular", nem, REG, "tarn_memory_hybrid", "0101", "1000"},
        {"glm5-next regular", glm5, REG, "tarn_memory_hybrid_idx", "0110", "1000", "0110"},
        {"glm5-next MTP", glm5, MTP, "tarn_memory_hybrid_idx", "0001", "0000", "0001"},
        {"deepseek4 regular", ds4, REG, "tarn_kv_cache_dsv4"},
        {"deepseek4 MTP without next-n layers", ds4, MTP, "tarn_kv_cache_iswa", "0000"},
        {"hy_v4 without indexer", hyv4, REG, "tarn_kv_cache"},
        {"hy_v4 with indexer", hyv4_idx, MTP, "tarn_kv_cache_dsa", "-", "-", "1010"},
        {"moshi", moshi, REG, "tarn_kv_cache"},
        {"dflash with hyper-connections", dflash_hc, REG, "tarn_kv_cache_iswa"},
        {"dflash plain", dflash_plain, REG, "tarn_kv_cache"},
        {"deepseek32 regular", dsa, REG, "tarn_kv_cache_dsa", "1110", "-", "1110"},
        {"deepseek32 MTP", dsa, MTP, "tarn_kv_cache", "0001"},
        {"glm-dsa regular", glm_dsa, REG, "tarn_kv_cache_dsa", "1110", "-", "0100"},
        {"dots3note regular", dots, REG, "tarn_kv_cache_dsa_iswa", "1110", "-", "0110"},
        {"dots3note MTP", dots, MTP, "tarn_kv_cache", "0001"},
        {"mistral-large4", ml4, REG, "tarn_kv_cache_dsa", "-", "-", "0101", "-1 -1 -1 -1"},
        {"minimax-m3", mm3, REG, "tarn_kv_cache_msa", "-", "-", "1100"},
        {"qwen4exp regular without indexer", q4, REG, "tarn_memory_hybrid_idx", "0010", "1100", "-"},
        {"qwen4exp regular with indexer", q4_idx, REG, "tarn_memory_hybrid_idx", "0010", "1100", "0010"},
        {"qwen4exp MTP with indexer", q4_idx, MTP, "tarn_memory_hybrid_idx", "0001", "0000", "0001"},
        {"kimi-k31", k31, REG, "tarn_memory_hybrid_idx", "0110", "1000", "0010"},
        {"falcon-h1 keeps all", falcon, REG, "tarn_memory_hybrid", "1111", "1111"},
        {"jamba: empty filters", jamba, REG, "tarn_memory_hybrid"},
        {"jamba with a window", jamba_swa, REG, "tarn_memory_hybrid_iswa"},
        {"mamba", {"mamba"}, REG, "tarn_memory_recurrent"},
        {"mamba MTP", {"mamba"}, MTP, "tarn_memory_recurrent"},
        {"next-n regular", nextn, REG, "tarn_kv_cache", "1110"},
        {"next-n MTP", nextn, MTP, "tarn_kv_cache", "0001"},
        {"next-n with a no-rope layer", nextn_norope, REG, "tarn_kv_cache"},
        {"next-n with a no-rope layer, MTP", nextn_norope, MTP, "tarn_kv_cache"},
        {"plain decoder", {"tarn"}, REG, "tarn_kv_cache"},
        {"gemma3 window", gemma, REG, "tarn_kv_cache_iswa"},
    };
    for (const decision_case & c : cases) {
        SCOPED_TRACE(c.what);
        // Declared before mem, so the memory is destroyed first and its model pointer stays valid
        // for as long as it exists.
        auto m = make_model(c.model);
        std::unique_ptr<tarn_memory_i> mem = create(*m, c.ctx_type);
        // An empty class name expects a null memory, and there is nothing further to inspect, so
        // the row ends here.
        if (c.cls[0] == '\0') {
            EXPECT_EQ(mem, nullptr);
            continue;
        }
        auto * r = dynamic_cast<recorded_memory *>(mem.get());
        // The cast gives null for a missing memory as well as for a foreign class. A failure ends
        // the whole table, not just this row; the trace above names the row.
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cls, c.cls);
        EXPECT_EQ(r->model, m.get());
        // Counts the next-n layers too, so the last character of a filter shows whether layer 3 is
        // kept.
        const uint32_t n = m->hparams.n_layer_all;
        EXPECT_EQ(eval_filter(r->filter, n), c.filter);
        EXPECT_EQ(eval_filter(r->filter_recr, n), c.filter_recr);
        EXPECT_EQ(eval_filter(r->filter_idx, n), c.filter_idx);
        EXPECT_EQ(eval_index(r->reuse, n), c.reuse);
        // No row has another context to share with, so the share callback and the source must be
        // empty throughout.
        EXPECT_EQ(eval_index(r->share, n), "-");
        EXPECT_EQ(r->source, nullptr);
    }
}

TEST_F(MemoryChoice, ModelsWithoutStateGetNoMemory) {
    for (const char * arch :
         {"bert", "modern-bert", "nomic-bert", "nomic-bert-moe", "neo-bert", "jina-bert-v2", "jina-bert-v3", "eurobert",
          "clef", "diffusion-gemma", "gemma-embedding", "gemma-embedding2", "wavtokenizer-dec", "dream", "llada",
          "llada-moe", "rnd1", "kokoro", "tiny-voca"}) {
        // Both context types are tried, since asking for MTP must not give these architectures a
        // memory either.
        for (int32_t ctx_type : {REG, MTP}) {
            auto m = make_model({arch});
            EXPECT_EQ(create(*m, ctx_type), nullptr) << arch;
        }
    }
}

TEST_F(MemoryChoice, ArgumentsAreHandedOn) {
    // A plain cache: the context's sizes and flags, the model's window, no sharing, no infix.
    model_setup s = {"tarn"};
    auto m = make_model(s);
    m->hparams.n_swa = 77;
    tarn_cparams cp = default_cparams();
    // Both flags are the reverse of default_cparams, so a constant in place of the context's value
    // would be caught.
    cp.flash_attn = true;
    cp.offload_kqv = false;
    tarn_memory_params mp = default_mparams(REG);
    std::unique_ptr<tarn_memory_i> mem(tarn_model_create_memory(m.get(), mp, cp));
    auto * r = dynamic_cast<recorded_memory *>(mem.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->hparams, &m->hparams);
    EXPECT_TRUE(r->no_alloc);
    EXPECT_EQ(r->type_k, NABLA_TYPE_Q8_0);
    EXPECT_EQ(r->type_v, NABLA_TYPE_F16);
    // Values are stored transposed exactly when flash attention is off: it is on here, and off in
    // the jamba case further down, which expects true.
    EXPECT_FALSE(r->v_trans);
    EXPECT_FALSE(r->offload);
    EXPECT_TRUE(r->unified);
    EXPECT_EQ(r->kv_size, 4096u);
    EXPECT_EQ(r->n_seq_max, 3u);
    EXPECT_EQ(r->n_swa, 77u);
    EXPECT_EQ(r->swa_type, TARN_SWA_TYPE_NONE);
    EXPECT_EQ(r->infix, "");
    EXPECT_FALSE(r->final);

    // moshi's window is forced to the standard kind whatever the model says.
    auto moshi = make_model({"moshi"});
    moshi->hparams.n_swa = 33;
    // The assignment frees the previous memory, which leaves r dangling until the cast on the next
    // line renews it. The later cases follow the same order.
    mem = create(*moshi, REG);
    r = dynamic_cast<recorded_memory *>(mem.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->swa_type, TARN_SWA_TYPE_STANDARD);
    EXPECT_EQ(r->n_swa, 33u);

    // Recurrent state: f32 states, at least one cell, the rollback depth.
    auto mamba = make_model({"mamba"});
    cp = default_cparams();
    // With no sequences the state must still have one cell, so rs_size is expected to be 1. The
    // jamba case keeps n_seq_max at 3 and expects 3.
    cp.n_seq_max = 0;
    mem.reset(tarn_model_create_memory(mamba.get(), mp, cp));
    r = dynamic_cast<recorded_memory *>(mem.get());
    ASSERT_NE(r, nullptr);
    // mp still asks for Q8_0 keys and F16 values; the recurrent states do not take over those
    // types.
    EXPECT_EQ(r->type_r, NABLA_TYPE_F32);
    EXPECT_EQ(r->type_s, NABLA_TYPE_F32);
    EXPECT_EQ(r->rs_size, 1u);
    EXPECT_EQ(r->n_rs_seq, 2u);
    EXPECT_TRUE(r->offload);

    // Hybrid with a window: the micro-batch size and the full-window flag.
    model_setup js = {"jamba"};
    js.recr = "1010";
    js.swa_type = TARN_SWA_TYPE_STANDARD;
    js.swa = "0100";
    auto jamba = make_model(js);
    mp.swa_full = true;
    mem.reset(tarn_model_create_memory(jamba.get(), mp, default_cparams()));
    r = dynamic_cast<recorded_memory *>(mem.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cls, "tarn_memory_hybrid_iswa");
    EXPECT_TRUE(r->swa_full);
    EXPECT_EQ(r->n_ubatch, 512u);
    EXPECT_EQ(r->rs_size, 3u);
    EXPECT_TRUE(r->v_trans);

    // DSV4: the rollback depth and the micro-batch size.
    model_setup ds = {"deepseek41"};
    ds.swa_type = TARN_SWA_TYPE_STANDARD;
    ds.swa = "1000";
    auto ds4 = make_model(ds);
    mem = create(*ds4, REG);
    r = dynamic_cast<recorded_memory *>(mem.get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->cls, "tarn_kv_cache_dsv4");
    EXPECT_EQ(r->n_rs_seq, 2u);
    EXPECT_EQ(r->n_ubatch, 512u);
}

TEST_F(MemoryChoice, ReuseFollowsTheKvSourceForGemma) {
    for (const char * arch : {"gemma3n", "gemma4"}) {
        model_setup s = {arch};
        s.swa_type = TARN_SWA_TYPE_STANDARD;
        s.swa = "1010";
        auto m = make_model(s);
        // Each source has the same window kind as its reader under "1010": layer 2 reads window
        // layer 0, and layer 3 reads layer 1, which has no window. Layers 0 and 1 name no source
        // and must give -1.
        m->hparams.kv_source_arr[2] = 0;
        m->hparams.kv_source_arr[3] = 1;
        std::unique_ptr<tarn_memory_i> mem = create(*m, REG);
        auto * r = dynamic_cast<recorded_memory *>(mem.get());
        ASSERT_NE(r, nullptr) << arch;
        EXPECT_EQ(r->cls, "tarn_kv_cache_iswa");
        EXPECT_EQ(eval_index(r->reuse, 4), "-1 -1 0 1") << arch;
        // A plain cache is not given the reuse.
        m->hparams.swa_type = TARN_SWA_TYPE_NONE;
        // The flags have to be cleared along with the type, because window layers without a window
        // type are refused (see BrokenPreconditionsAreRefused).
        m->hparams.swa_layers.fill(0);
        mem = create(*m, REG);
        r = dynamic_cast<recorded_memory *>(mem.get());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->cls, "tarn_kv_cache");
        EXPECT_EQ(eval_index(r->reuse, 4), "-") << arch;
    }
}

TEST_F(MemoryChoice, BrokenPreconditionsAreRefused) {
    model_setup ds4_nowin = {"deepseek4"};
    model_setup dots_nowin = {"hy_v4_flash"};
    model_setup dflash_nowin = {"dflash"};
    // The non-zero value is what makes the window type mandatory: dflash without it and without a
    // window gets a plain cache in DecisionTable.
    dflash_nowin.n_lora_kv = 16;
    model_setup win_no_layer = {"tarn"};
    win_no_layer.swa_type = TARN_SWA_TYPE_STANDARD;
    model_setup layers_no_win = {"tarn"};
    layers_no_win.swa = "0100";
    // Has no next-n layer, which the MTP context of this architecture refuses, unlike deepseek4,
    // which accepts it with an empty selection.
    model_setup glm5 = {"glm5-next"};
    struct {
        const char * what;
        model_setup model;
        int32_t ctx_type;
        // Compared as a whole with what error_of returns. Most texts are the checked condition
        // itself, so rewriting a condition in the library changes the text expected here.
        const char * error;
    } cases[] = {
        {"DSV4 without a window type", ds4_nowin, REG, "hparams.swa_type != TARN_SWA_TYPE_NONE"},
        {"DSV4 MTP without a window type", ds4_nowin, MTP, "hparams.swa_type != TARN_SWA_TYPE_NONE"},
        {"DSA-ISWA without a window type", dots_nowin, REG, "hparams.swa_type != TARN_SWA_TYPE_NONE"},
        {"dflash MLA without a window type", dflash_nowin, REG, "hparams.swa_type != TARN_SWA_TYPE_NONE"},
        {"window type without a window layer", win_no_layer, REG, "hparams.is_swa_any()"},
        {"window layers without a window type", layers_no_win, REG, "!hparams.is_swa_any()"},
        {"glm5-next MTP without next-n layers", glm5, MTP, "GLM5-Next MTP requires the NextN block"},
    };
    for (const auto & c : cases) {
        auto m = make_model(c.model);
        EXPECT_EQ(error_of([&] { create(*m, c.ctx_type); }), c.error) << c.what;
    }
}

// Uses no fixture, as it works on the table of constructors itself. That table is shared state
// reached by reference, so it is copied first, replaced by an empty one and put back at the end.
TEST(MemoryChoiceWithoutClasses, MissingClassMeansNoMemory) {
    // With no class in the table the context runs without memory, and says so.
    tarn_memory_constructors saved = tarn_memory_constructors_table();
    tarn_memory_constructors_table() = tarn_memory_constructors();
    auto m = make_model({"tarn"});
    tarn_log_capture log;
    EXPECT_EQ(create(*m, REG), nullptr);
    // Checked fatally because the next statement indexes the first warning.
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0],
              "tarn_model_create_memory: the library holds no tarn_kv_cache class; the context runs without memory\n");
    tarn_memory_constructors_table() = saved;
}

// ---- the assistant shares its target's sliding-window cache ----

struct model_deleter {
    // The model comes from the library's load function and goes back through its free function,
    // not through delete. unique_ptr does not call the deleter on null, so a failed load needs no
    // special case.
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_holder = std::unique_ptr<tarn_model, model_deleter>;
struct context_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};
using context_holder = std::unique_ptr<tarn_context, context_deleter>;

// Writes a small model file and loads it through the public entry point. The result is null when
// loading fails, so callers assert on it before use.
model_holder load_model(const std::string & arch, uint32_t n_layer) {
    nabf_writer w = tarn_model_writer(arch, n_layer, 6, 64);
    model_dir dir;
    const std::string path = dir.write(w, "m.nabf");
    tarn_log_capture quiet;
    return model_holder(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
}

// Must run between loading the model and creating its context, because the memory is chosen when
// the context is created. The string's length decides how many layers are written, so it should
// match the layer count.
void set_window(tarn_model * m, const char * swa) {
    m->hparams.swa_type = TARN_SWA_TYPE_STANDARD;
    m->hparams.n_swa = 64;
    for (uint32_t il = 0; swa[il] != '\0'; il++) {
        m->hparams.swa_layers[il] = swa[il] == '1';
    }
}

TEST_F(MemoryChoice, AssistantSharesTheTargetsWindowCache) {
    // Declared first and so destroyed last, after the models and contexts below.
    stand_in_classes classes({LLM_ARCH_GEMMA4, LLM_ARCH_GEMMA4_ASSISTANT});
    model_holder target = load_model("gemma4", 6);
    model_holder assistant = load_model("gemma4-assistant", 3);
    ASSERT_NE(target, nullptr);
    ASSERT_NE(assistant, nullptr);
    // Of the last two target layers, 4 has a window and 5 has none. These are the ones the
    // assistant shares, one for each kind.
    set_window(target.get(), "110110");
    // Layers 0 and 2 have a window and layer 1 has none, which leads to the share result "4 5 4".
    set_window(assistant.get(), "101");

    tarn_log_capture log;
    context_holder tctx(tarn_init_from_model(target.get(), tarn_context_default_params()));
    ASSERT_NE(tctx, nullptr) << log.lines().size();
    auto * tmem = dynamic_cast<recorded_memory *>(tctx->memory.get());
    ASSERT_NE(tmem, nullptr);
    EXPECT_EQ(tmem->cls, "tarn_kv_cache_iswa");

    tarn_context_params ap = tarn_context_default_params();
    ap.ctx_other = tctx.get();
    context_holder actx(tarn_init_from_model(assistant.get(), ap));
    ASSERT_NE(actx, nullptr);
    auto * amem = dynamic_cast<recorded_memory *>(actx->memory.get());
    ASSERT_NE(amem, nullptr);
    EXPECT_EQ(amem->cls, "tarn_kv_cache_iswa");
    // Compares addresses: the assistant must have been given this very cache, not another one of
    // the same class.
    EXPECT_EQ(amem->source, static_cast<const void *>(tmem));
    // Window layers read the target's layer 4 (its n_layer - 2), the others its layer 5.
    EXPECT_EQ(eval_index(amem->share, 3), "4 5 4");
    EXPECT_EQ(eval_filter(amem->filter, 3), "-");

    // A target whose memory is a plain cache cannot be shared.
    model_holder plain = load_model("gemma4", 6);
    ASSERT_NE(plain, nullptr);
    context_holder pctx(tarn_init_from_model(plain.get(), tarn_context_default_params()));
    ASSERT_NE(pctx, nullptr);
    ASSERT_EQ(dynamic_cast<recorded_memory *>(pctx->memory.get())->cls, "tarn_kv_cache");
    // Everything else in the parameters stays as in the successful case, so the refusal is due to
    // the other context's memory.
    ap.ctx_other = pctx.get();
    tarn_log_capture refused;
    context_holder bad(tarn_init_from_model(assistant.get(), ap));
    EXPECT_EQ(bad, nullptr);
    bool named = false;
    // The failure surfaces as a null context and a log line. The reason is searched for inside the
    // lines, so a prefix or further messages do not matter.
    for (const std::string & line : refused.lines()) {
        named = named || line.find("the memory of ctx_other is a tarn_kv_cache_iswa") != std::string::npos;
    }
    EXPECT_TRUE(named);
}

}   // namespace
