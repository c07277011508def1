// The shared-expert decoders (deepseek, dots1, bailingmoe, bailingmoe2, exaone-moe) against the
// scalar reference, their load rules and graph details, the "clip" stub and the RWKV-7 reader.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/diffusion/diffusion.h"
#include "models/encoders/encoders.h"
#include "models/rwkv/rwkv.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model-loader.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13};

// One dense lead layer, then 8 experts with 2 used and 32 shared-expert rows.
arch_spec shexp_spec(const std::string & arch) {
    arch_spec s;
    s.arch = arch;
    s.n_layer = 3;
    // bailingmoe has experts in every layer whatever its lead key says, so its spec starts at 0;
    // DenseLeadRules covers the other value.
    s.n_dense_lead = arch == "bailingmoe" ? 0 : 1;
    s.n_expert = 8;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 32;
    s.shexp_plain = true;
    s.moe_norm_w = false;
    if (arch == "dots1" || arch == "bailingmoe2" || arch == "exaone-moe") {
        s.neox = true;
        s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    }
    if (arch == "dots1") {
        s.n_head_kv = s.n_head;   // its K and V widths are those of Q
    }
    if (arch == "bailingmoe2") {
        s.n_head_kv = s.n_head;
        s.fused_qkv = true;
        s.fused_qkv_bias = false;
    }
    return s;
}

// The architecture's own keys; a negative gating kind leaves its key out.
void add_shexp_keys(arch_fixture & f, const arch_spec & s, int gating = 1) {
    const std::string & a = s.arch;
    f.w.add_u32(a + ".leading_dense_block_count", s.n_dense_lead);
    if (a == "bailingmoe2" || a == "exaone-moe") {
        // the shared width key is the whole shared block here
        f.w.add_u32(a + ".expert_shared_count", 1);
    } else {
        // Integer division: the key holds the shared block as a multiple of one expert's rows, so
        // n_ff_shexp has to be a whole multiple of ff_exp() for the key to describe it.
        f.w.add_u32(a + ".expert_shared_count", s.n_ff_shexp / s.ff_exp());
    }
    // Only these three get the gating key. LoadTable passes -1 to leave it out and 5 to have it
    // refused.
    if ((a == "dots1" || a == "bailingmoe2" || a == "exaone-moe") && gating >= 0) {
        f.w.add_u32(a + ".expert_gating_func", (uint32_t) gating);
    }
    if (a == "exaone-moe") {
        // A window of 128 is wider than the 7 tokens decoded here, so it hides none of them and
        // the reference needs no window of its own; only the rope rule tells the layer kinds
        // apart.
        f.w.add_u32(a + ".attention.sliding_window", 128);
    }
}

arch_fixture shexp_fixture(const arch_spec & s) {
    arch_fixture f = make_arch_fixture(s);
    add_shexp_keys(f, s);
    return f;
}

// Largest |a - b| relative to the largest |b|.
double rel_diff(const std::vector<std::vector<float>> & a, const std::vector<std::vector<double>> & b) {
    double mx = 0.0;
    for (const auto & r : b) {
        for (double v : r) {
            mx = std::max(mx, std::fabs(v));
        }
    }
    // An empty or all-zero reference would divide by zero, so the divisor is at least 1e-30. With
    // a largest reference value of 20, a difference of 0.001 gives 0.00005 and passes the 1e-4
    // limit.
    return max_abs_diff(a, b) / std::max(mx, 1e-30);
}

// Decodes TOKENS in batches of the given sizes, for example {7} or {3, 4}, in a context made anew
// for each call, so no cache is carried over from an earlier decode. The result is empty if no
// context could be made.
std::vector<std::vector<float>> decode_all(tarn_model * m, size_t width, const std::vector<size_t> & sizes,
                                           const arch_ctx_options & o = {}) {
    arch_context_ptr ctx = make_arch_context(m, o);
    if (!ctx) {
        return {};
    }
    return decode_rows(ctx.get(), TOKENS, {}, sizes, width);
}

struct name_log {
    std::set<std::string> names;
};

// The name is taken on the asking call and the answer is false each time, so tensor names are all
// it takes from the graph. The set keeps a name once, so a count is 0 or 1.
bool record_names(struct nabla_tensor * t, bool ask, void * user_data) {
    if (ask) {
        static_cast<name_log *>(user_data)->names.insert(nabla_get_name(t));
    }
    return false;
}

// The rows are dropped, so a width of 0 is passed. The log lives here and outlasts the context,
// which decode_all destroys before it returns; the callback writes to it through a plain pointer.
std::set<std::string> graph_names(tarn_model * m) {
    name_log log;
    arch_ctx_options o;
    o.cb_eval = record_names;
    o.cb_eval_user_data = &log;
    decode_all(m, 0, {TOKENS.size()}, o);
    return log.names;
}

}   // namespace

// Every member equals the scalar reference over 7 tokens, and split decodes agree.
TEST(ArchSharedExperts, MatchReference) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"deepseek", "dots1", "bailingmoe", "bailingmoe2", "exaone-moe"}) {
        SCOPED_TRACE(arch);
        const arch_spec s = shexp_spec(arch);
        const arch_fixture f = shexp_fixture(s);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, arch, &errors);
        ASSERT_NE(m, nullptr) << errors;
        const auto whole = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        ASSERT_EQ(whole.size(), TOKENS.size());
        const arch_ref_out ref = arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LE(rel_diff(whole, ref.logits), 1e-4);
        // The second batch of four tokens must use what the first three left in the cache, so an
        // error in the cached state shows here even when the whole decode is right.
        const auto split = decode_all(m.get(), s.n_vocab, {3, 4});
        EXPECT_LT(max_abs_diff(split, whole), 1e-4);
    }
}

// Without "output" deepseek uses the token embedding: equal to a copy holding it as "output".
TEST(ArchSharedExperts, DeepseekTiedOutput) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_spec s = shexp_spec("deepseek");
    s.tied_output = true;
    arch_fixture tied = shexp_fixture(s);
    arch_model_ptr a = load_arch_fixture_quiet(tied, dir, "tied");
    ASSERT_NE(a, nullptr);
    // Added after the first load, so model a has no output tensor and model b has one with the
    // embedding's values.
    tied.w.add_tensor_from_f32("output.weight", NABLA_TYPE_F32, {s.n_embd, s.n_vocab}, tied.at("token_embd.weight"));
    arch_model_ptr b = load_arch_fixture_quiet(tied, dir, "copy");
    ASSERT_NE(b, nullptr);
    const auto ra = decode_all(a.get(), s.n_vocab, {TOKENS.size()});
    const auto rb = decode_all(b.get(), s.n_vocab, {TOKENS.size()});
    ASSERT_EQ(ra.size(), TOKENS.size());
    // Both models multiply by the same numbers, so the results must be identical, not merely
    // close.
    EXPECT_EQ(max_abs_diff(ra, rb), 0.0);
    EXPECT_LE(rel_diff(ra, arch_reference(s, tied).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// The load rules of the group in one table: labels, refusals and their order, dense-only files.
TEST(ArchSharedExperts, LoadTable) {
    model_dir dir;
    // One load attempt. spec edits the arch_spec before the fixture is made, keys adds to the
    // writer afterwards, and an empty function changes nothing. Either label or error is set, and
    // label decides which outcome is expected.
    struct row {
        const char * what;
        std::string arch;
        std::function<void(arch_spec &)> spec;
        std::function<void(nabf_writer &)> keys;
        int gating;
        const char * label;   // null: the load fails with `error`
        const char * error;
    };
    // the expert keys written by hand
    auto expert_keys = [](const std::string & a, uint32_t n_expert, std::vector<uint32_t> used) {
        // The returned function runs after expert_keys has ended, so it captures its arguments by
        // value. With n_expert 0 it writes the expert width alone, which leaves the count and
        // used-count keys absent.
        return [a, n_expert, used](nabf_writer & k) {
            k.add_u32(a + ".expert_feed_forward_length", 16);
            if (n_expert != 0) {
                k.add_u32(a + ".expert_count", n_expert);
                k.add_arr(a + ".expert_used_count", used);
            }
        };
    };
    auto width = [](uint32_t w) {
        return [w](nabf_writer & k) { k.add_u32("deepseek.expert_feed_forward_length", w); };
    };
    auto dense = [](arch_spec & s) {
        s.n_dense_lead = s.n_layer;
        s.n_expert = 0;
    };
    // Stops the fixture from writing the expert keys that the row writes by hand or leaves out on
    // purpose.
    auto no_keys = [](arch_spec & s) { s.write_moe_keys = false; };
    // An array {2, 2, 1} for the three layers is refused because the used counts differ. A failing
    // row is matched by the logged message or by the name of the key concerned.
    const row rows[] = {
        {"deepseek 1408", "deepseek", dense, width(1408), 1, "16B", nullptr},
        {"deepseek 1792", "deepseek", dense, width(1792), 1, "20B", nullptr},
        {"deepseek other", "deepseek", dense, width(1000), 1, "?B", nullptr},
        {"no experts at all", "deepseek", no_keys, expert_keys("deepseek", 0, {}), 1, nullptr, "n_expert must be > 0"},
        {"bailingmoe2 pair first", "bailingmoe2",
         [](arch_spec & s) {
             s.n_dense_lead = s.n_layer;
             s.write_moe_keys = false;
         },
         expert_keys("bailingmoe2", 0, {}), 1, nullptr, "n_expert must be > 0 for bailingmoe2"},
        {"dots1 without gating", "dots1", nullptr, nullptr, -1, nullptr, "dots1.expert_gating_func"},
        {"bailingmoe2 gating 5", "bailingmoe2", nullptr, nullptr, 5, nullptr, "bailingmoe2.expert_gating_func"},
        {"differing used counts", "deepseek", no_keys, expert_keys("deepseek", 8, {2, 2, 1}), 1, nullptr,
         "deepseek.expert_used_count"},
        {"dots1 62 layers", "dots1", [](arch_spec & s) { s.n_layer = 62; }, nullptr, 1, "142B", nullptr},
        {"bailingmoe 28 layers", "bailingmoe", [](arch_spec & s) { s.n_layer = 28; }, nullptr, 1, "16B", nullptr},
        {"bailingmoe2 20 layers", "bailingmoe2", [](arch_spec & s) { s.n_layer = 20; }, nullptr, 1, "16B.A1B", nullptr},
        {"exaone-moe 32 layers", "exaone-moe", [](arch_spec & s) { s.n_layer = 32; }, nullptr, 1, "30B.A3B", nullptr},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        arch_spec s = shexp_spec(r.arch);
        if (r.spec) {
            r.spec(s);
        }
        arch_fixture f = make_arch_fixture(s);
        if (r.keys) {
            r.keys(f.w);
        }
        add_shexp_keys(f, s, r.gating);
        std::string errors;
        // &r - rows is the row's index, which gives each attempt its own name, load-0, load-1 and
        // so on; the loop must bind by reference for this to hold.
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, std::string("load-") + std::to_string(&r - rows), &errors);
        if (r.label != nullptr) {
            ASSERT_NE(m, nullptr) << errors;
            EXPECT_STREQ(tarn_model_type_name(m->type), r.label);
        } else {
            EXPECT_EQ(m, nullptr);
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
            // With both the expert count and the used count absent, only the complaint about the
            // first may appear, which fixes the order of the two checks. The bailingmoe2 row
            // expects a longer text and skips this.
            if (std::string(r.error) == "n_expert must be > 0") {
                EXPECT_EQ(errors.find("n_expert_used must be > 0"), std::string::npos);
            }
        }
    }
}

// All-dense deepseek loads without experts; bailingmoe ignores its dense-lead key.
TEST(ArchSharedExperts, DenseLeadRules) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        arch_spec s = shexp_spec("deepseek");
        s.n_dense_lead = s.n_layer;
        s.n_expert = 0;
        arch_fixture f = shexp_fixture(s);
        f.w.add_u32("deepseek.expert_feed_forward_length", 16);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "dense");
        ASSERT_NE(m, nullptr);
        const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        EXPECT_LE(rel_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
    {
        arch_spec s = shexp_spec("bailingmoe");
        s.n_dense_lead = 1;   // written to the file, yet every layer has experts
        // Two specs: s, with a lead of 1, supplies the key, while file, with 0, shapes the tensors
        // and drives the reference. Layer 0 therefore holds expert tensors although the key calls
        // it dense.
        arch_spec file = s;
        file.n_dense_lead = 0;
        arch_fixture f = make_arch_fixture(file);
        add_shexp_keys(f, s);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "bailing-lead");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hparams.n_layer_dense_lead, 1u);
        EXPECT_NE(m->layers[0].ffn_gate_inp, nullptr);
        const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
        EXPECT_LE(rel_diff(got, arch_reference(file, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
    }
}

// exaone-moe with 8 layers: 3 and 7 are full-attention layers without rope, the rest windowed
// with rope; it equals the reference that leaves those two unroped.
TEST(ArchSharedExperts, ExaoneMoeFullLayersHaveNoRope) {
    real_kv_cache_class kv;
    model_dir dir;
    arch_spec s = shexp_spec("exaone-moe");
    s.n_layer = 8;
    s.rope_off = {false, false, false, true, false, false, false, true};
    const arch_fixture f = shexp_fixture(s);
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "exaone8");
    ASSERT_NE(m, nullptr);
    for (uint32_t il = 0; il < 8; il++) {
        // Here il + 1 is a multiple of 4. rope_off above marks the same two layers for the
        // reference, so the logits agree only if the loader picked them too.
        const bool full = il == 3 || il == 7;
        EXPECT_EQ(m->hparams.is_swa(il), !full) << il;
        EXPECT_EQ(m->hparams.has_rope(il), !full) << il;
    }
    EXPECT_EQ(m->layers[0].ffn_gate_inp, nullptr);   // the dense lead layer has no router
    const auto got = decode_all(m.get(), s.n_vocab, {TOKENS.size()});
    EXPECT_LE(rel_diff(got, arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), 1e-4);
}

// expert_weights_scale 0 and 1 add no scaling node, another value does; dots1 without a
// selection bias selects on the plain probabilities.
TEST(ArchSharedExperts, GraphDetails) {
    real_kv_cache_class kv;
    model_dir dir;
    // Zero counts as no scaling, not as weights of zero. Names are looked up for layer 1, since
    // layer 0 is the dense lead and has no expert nodes.
    for (float scale : {0.0f, 1.0f, 2.5f}) {
        SCOPED_TRACE(scale);
        const arch_spec s = shexp_spec("deepseek");
        arch_fixture f = shexp_fixture(s);
        f.w.add_f32("deepseek.expert_weights_scale", scale);
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "scale");
        ASSERT_NE(m, nullptr);
        const std::set<std::string> names = graph_names(m.get());
        EXPECT_TRUE(names.count("ffn_moe_out-1"));
        EXPECT_TRUE(names.count("ffn_shexp-1"));
        EXPECT_EQ(names.count("ffn_moe_weights_scaled-1"), scale == 2.5f ? 1u : 0u);
    }
    const arch_spec s = shexp_spec("dots1");
    arch_model_ptr m = load_arch_fixture_quiet(shexp_fixture(s), dir, "dots1-nobias");
    ASSERT_NE(m, nullptr);
    const std::set<std::string> names = graph_names(m.get());
    EXPECT_TRUE(names.count("ffn_moe_topk-1"));
    EXPECT_EQ(names.count("ffn_moe_probs_biased-1"), 0u);
}

// The "clip" stub ends the program in each slot.
TEST(ArchFrameDeathTest, ClipSlots) {
    // The threadsafe style runs the test binary anew for each death check instead of carrying on
    // from a bare fork, which is unreliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tarn_model_clip clip(tarn_model_default_params());
    nabf_context * meta = nabf_init_empty();
    nabf_set_val_str(meta, "general.architecture", "clip");
    tarn_model_loader ml(meta, nullptr, nullptr, "", {}, nullptr, 0, true, true, false, nullptr, nullptr);
    // Each statement dies in a child process, so this one carries on to the next slot.
    EXPECT_DEATH(clip.load_arch_hparams(ml), "CLIP is a quant-only stub; load_arch_hparams should not be called");
    EXPECT_DEATH(clip.load_arch_tensors(ml), "CLIP is a quant-only stub; load_arch_tensors should not be called");
    llm_graph_params params;
    EXPECT_DEATH(clip.build_graph(params),
                 "CLIP has no inference graph via tarn_model dispatch; runtime lives in tools/mtmd");
    nabf_free(meta);
}

// The RWKV-7 reader: size labels by (layers, width), an unlabelled pair, the token-shift default.
TEST(ArchRwkv7Reader, LabelsAndDefaults) {
    model_dir dir;
    struct row {
        uint32_t n_layer, n_embd;
        const char * label;
        int shift;   // -1: key absent
    };
    // Layers and width decide together: 24 layers give 1.5B at width 2048 but ?B at 4096. Only the
    // second row writes the shift, with 1, which differs from the default of 2 and so shows that
    // the key is read.
    const row rows[] = {{12, 768, "190M", -1},
                        {24, 2048, "1.5B", 1},
                        {32, 4096, "7B", -1},
                        {61, 4096, "14B", -1},
                        {24, 4096, "?B", -1}};
    for (const row & r : rows) {
        SCOPED_TRACE(std::to_string(r.n_layer) + "x" + std::to_string(r.n_embd));
        nabf_writer w;
        w.add_str("general.architecture", "rwkv7");
        w.add_u32("rwkv7.wkv.head_size", 64);
        w.add_u32("rwkv7.attention.decay_lora_rank", 8);
        w.add_u32("rwkv7.attention.iclr_lora_rank", 8);
        w.add_u32("rwkv7.attention.value_residual_mix_lora_rank", 8);
        if (r.shift >= 0) {
            w.add_u32("rwkv7.token_shift_count", (uint32_t) r.shift);
        }
        const std::string path = dir.write(w, "rwkv7.nabf");
        tarn_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, 0, false, true, false, nullptr, nullptr);
        tarn_model_dream holder(tarn_model_default_params());
        // The test writes neither value to the file, and the label depends on both, so they are
        // set before the reader is called.
        holder.hparams.n_layer_all = r.n_layer;
        holder.hparams.n_embd = r.n_embd;
        tarn_load_rwkv7_hparams(holder, ml);
        EXPECT_STREQ(tarn_model_type_name(holder.type), r.label);
        EXPECT_EQ(holder.hparams.token_shift_count, r.shift >= 0 ? (uint32_t) r.shift : 2u);
        EXPECT_EQ(holder.hparams.wkv_head_size, 64u);
        // No gate rank is in the file, so it must come out as 0 rather than fail the load as a
        // required rank does.
        EXPECT_EQ(holder.hparams.n_lora_gate, 0u);
    }
    // a required rank missing fails with the reader's text
    nabf_writer w;
    w.add_str("general.architecture", "rwkv7");
    w.add_u32("rwkv7.wkv.head_size", 64);
    const std::string path = dir.write(w, "rwkv7-short.nabf");
    tarn_model_loader ml(nullptr, nullptr, nullptr, path, {}, nullptr, 0, false, true, false, nullptr, nullptr);
    tarn_model_dream holder(tarn_model_default_params());
    // All three ranks are absent here, and the error must name the decay rank. FAIL is reached
    // only if the reader returns without throwing.
    try {
        tarn_load_rwkv7_hparams(holder, ml);
        FAIL() << "no error";
    } catch (const std::runtime_error & e) {
        EXPECT_NE(std::string(e.what()).find("rwkv7.attention.decay_lora_rank"), std::string::npos) << e.what();
    }
}
