// Architecture tests of the dense family, one section per architecture (or group of them); each
// section says what it checks and keeps its helpers in a namespace of its own.
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"
#include "arch-fixtures/arch-fixture-base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace tarn_test;

// bitnet (sub-norms, one scale per weight matrix, logits from the token embedding) against a
// scalar reference.
namespace bitnet_tests {

namespace {

using vecd = std::vector<double>;

double silu(double v) { return v / (1.0 + std::exp(-v)); }

vecd table_row(const std::vector<float> & t, int32_t row, size_t width) {
    return vecd(t.begin() + (long) (row * width), t.begin() + (long) ((row + 1) * width));
}

// Counts the graph nodes of each name the scheduler reports.
struct name_counter {
    std::map<std::string, int> count;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        if (ask) {
            static_cast<name_counter *>(user_data)->count[nabla_get_name(t)]++;
        }
        return false;
    }
};

struct bitnet_spec {
    uint32_t n_embd = 16, n_head = 2, n_head_kv = 1, n_layer = 2, n_ff = 24, n_vocab = 32;
    bool scales = true;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

const char * const BITNET_MATS[] = {"attn_q", "attn_k", "attn_v", "attn_output", "ffn_gate", "ffn_down", "ffn_up"};

arch_fixture bitnet_file(const bitnet_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "bitnet";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, G = (int64_t) s.n_head_kv * s.hd(), F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E), iff = 1.0f / std::sqrt((float) F);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output_norm.weight", {E}, 0.2f, 1.0f, 2);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 10 + 30 * il;
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.2f, 1.0f, seed);
        add_arch_weight(f, p + "attn_sub_norm.weight", {E}, 0.2f, 1.0f, seed + 1);
        add_arch_weight(f, p + "attn_q.weight", {E, E}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_k.weight", {E, G}, ie, 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_v.weight", {E, G}, ie, 0.0f, seed + 4);
        add_arch_weight(f, p + "attn_output.weight", {E, E}, ie, 0.0f, seed + 5);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.2f, 1.0f, seed + 6);
        add_arch_weight(f, p + "ffn_sub_norm.weight", {F}, 0.2f, 1.0f, seed + 7);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 8);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, iff, 0.0f, seed + 9);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 10);
        if (s.scales) {
            for (size_t m = 0; m < std::size(BITNET_MATS); m++) {
                add_arch_weight(f, p + BITNET_MATS[m] + ".scale", {1}, 0.5f, 1.0f, seed + 11 + (uint32_t) m);
            }
        }
    }
    return f;
}

// The model over one sequence; cvec (n_embd values per layer from layer 1) is added to each
// layer's output when given.
std::vector<vecd> ref_bitnet(const bitnet_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                             const std::vector<float> & cvec = {}) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd();
    std::vector<int32_t> pos(n);
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        x[t] = table_row(f.at("token_embd.weight"), tokens[t], E);
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        auto mm = [&](const char * w, const vecd & v) {
            vecd r = ref_matvec(f.at(p + w + ".weight"), v);
            const double sc = s.scales ? (double) f.at(p + w + ".scale")[0] : 1.0;
            for (double & e : r) {
                e *= sc;
            }
            return r;
        };
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd h = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), s.eps);
            q[t] = mm("attn_q", h);
            k[t] = mm("attn_k", h);
            v[t] = mm("attn_v", h);
            for (size_t hh = 0; hh < s.n_head; hh++) {
                ref_rope(&q[t][hh * hd], hd, pos[t], 10000.0, true);
            }
            for (size_t hh = 0; hh < s.n_head_kv; hh++) {
                ref_rope(&k[t][hh * hd], hd, pos[t], 10000.0, true);
            }
        }
        for (size_t t = 0; t < n; t++) {
            const vecd att =
                ref_gqa_attention(q, k, v, pos, t, s.n_head, s.n_head_kv, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = mm("attn_output", ref_rms_norm(att, f.at(p + "attn_sub_norm.weight"), s.eps));
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), s.eps);
            const vecd g = mm("ffn_gate", h), u = mm("ffn_up", h);
            vecd m(g.size());
            for (size_t i = 0; i < m.size(); i++) {
                m[i] = silu(g[i]) * u[i];
            }
            const vecd d = mm("ffn_down", ref_rms_norm(m, f.at(p + "ffn_sub_norm.weight"), s.eps));
            for (size_t i = 0; i < E; i++) {
                x[t][i] = d[i] + ffn_inp[i] + (il >= 1 && !cvec.empty() ? (double) cvec[(il - 1) * E + i] : 0.0);
            }
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        // the token embedding is the output matrix
        logits.push_back(ref_matvec(f.at("token_embd.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), s.eps)));
    }
    return logits;
}

const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// With and without the per-matrix scales, grouped and full KV heads: logits equal the reference
// (which reads "token_embd" as the output matrix) and do not depend on the batch split; the
// scaled and unscaled files differ. The 26-layer label.
TEST(ArchBitnet, ReferenceWithAndWithoutScales) {
    model_dir dir;
    struct row {
        const char * name;
        bool scales;
        uint32_t n_head_kv;
    };
    const row rows[] = {{"scaled-gqa", true, 1}, {"scaled", true, 2}, {"plain", false, 2}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        bitnet_spec s;
        s.scales = r.scales;
        s.n_head_kv = r.n_head_kv;
        const arch_fixture f = bitnet_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("bitnet-") + r.name);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, nullptr);   // no output matrix of its own
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, ref_bitnet(s, f, TOKENS)), 1e-4);
        if (r.scales) {
            bitnet_spec plain = s;
            plain.scales = false;
            EXPECT_GT(max_abs_diff(got, ref_bitnet(plain, f, TOKENS)), 1e-2);
        }
    }
    bitnet_spec s;
    s.n_layer = 26;
    tarn_log_capture quiet;
    arch_model_ptr big = load_arch_fixture(bitnet_file(s), dir, "bitnet-26");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, tarn_model_type_code("3B"));
}

// A control vector on layers 1 and 2 of three: each such layer has two "l_out" nodes (the residual
// sum and the sum with the vector), layer 0 one; the logits follow the reference with the vector.
TEST(ArchBitnet, TwoLayerOutputsAndControlVector) {
    model_dir dir;
    bitnet_spec s;
    s.n_layer = 3;
    const arch_fixture f = bitnet_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "bitnet-cvec");
    ASSERT_NE(model, nullptr);
    name_counter names;
    arch_ctx_options o;
    o.cb_eval = name_counter::eval;
    o.cb_eval_user_data = &names;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> cvec(2 * s.n_embd);
    for (size_t i = 0; i < cvec.size(); i++) {
        cvec[i] = 0.05f * (float) ((int) (i % 7) - 3);
    }
    ASSERT_EQ(tarn_set_adapter_cvec(ctx.get(), cvec.data(), cvec.size(), (int32_t) s.n_embd, 1, 2), 0);
    const auto got = decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab);
    EXPECT_LT(max_abs_diff(got, ref_bitnet(s, f, TOKENS, cvec)), 1e-4);
    EXPECT_EQ(names.count["l_out-0"], 1);
    EXPECT_EQ(names.count["l_out-1"], 2);
    EXPECT_EQ(names.count["l_out-2"], 2);
    EXPECT_EQ(names.count["result_output"], 1);
}

}   // namespace bitnet_tests

// The "hrm_text" hierarchical model: a low-level and a high-level stack run in nested cycles over
// two states, each run in cache slots of its own while the stacks' weights are stored once; against
// a scalar reference, split decodes, the shared records and the load checks.
namespace hrm_text_tests {

namespace {

struct hrm_shape {
    uint32_t m, H, L;
    uint32_t slots() const { return m * (L + 1) * H; }
};

// The file's blocks are the two stacks' 2m weight layers; the block count is the slot count. No norm
// weights, a per-element sigmoid gate on the attention, NEOX rope.
arch_desc hrm_spec(const hrm_shape & h) {
    arch_desc s;
    s.arch = "hrm_text";
    s.n_embd = 16;
    s.n_head = 2;
    s.n_head_kv = 1;
    s.n_ff = 24;
    s.n_layer = 2 * h.m;
    s.n_decision = h.slots() - 2 * h.m;
    s.norm_weight = false;
    s.output_norm = false;
    s.head_gate = true;
    s.head_gate_elem = true;
    s.neox = true;
    return s;
}

constexpr float EMBD_SCALE = 1.5f;

arch_fixture hrm_file(const arch_desc & s, const hrm_shape & h, int64_t block_count_delta = 0) {
    arch_desc t = s;
    t.n_decision = (uint32_t) ((int64_t) s.n_decision + block_count_delta);
    arch_fixture f = make_arch_fixture(t);
    f.w.add_u32("hrm_text.hrm.layers_per_stack", h.m);
    f.w.add_u32("hrm_text.hrm.h_cycles", h.H);
    f.w.add_u32("hrm_text.hrm.l_cycles", h.L);
    f.w.add_f32("hrm_text.embedding_scale", EMBD_SCALE);
    std::vector<float> z(s.n_embd);
    for (size_t i = 0; i < z.size(); i++) {
        z[i] = 0.3f * std::sin(0.7f * (float) i + 0.2f);
    }
    f.w.add_tensor_from_f32("hrm.z_l_init", NABLA_TYPE_F32, {(int64_t) s.n_embd}, z);
    f.weights["hrm.z_l_init"] = z;
    return f;
}

// zH = scaled embeddings, zL = z_l_init; per high cycle L runs of the low stack on zH + zL, then one
// of the high stack; every run ends in a plain RMS norm; logits from the final zH.
std::vector<std::vector<double>> hrm_reference(const arch_desc & s, const arch_fixture & f, const hrm_shape & h,
                                               const std::vector<int32_t> & tokens) {
    const size_t E = s.n_embd;
    const std::vector<int32_t> pos = positions_from(0, tokens.size());
    const std::vector<float> & te = f.at("token_embd.weight");
    const std::vector<float> & z0 = f.at("hrm.z_l_init");
    std::vector<std::vector<double>> zH, zL;
    for (int32_t t : tokens) {
        std::vector<double> row(E), z(E);
        for (size_t i = 0; i < E; i++) {
            row[i] = (double) te[(size_t) t * E + i] * EMBD_SCALE;
            z[i] = z0[i];
        }
        zH.push_back(row);
        zL.push_back(z);
    }
    arch_reference ref(s, f);
    auto run_stack = [&](uint32_t first_block, std::vector<std::vector<double>> x) {
        for (uint32_t i = 0; i < h.m; i++) {
            x = ref.run_layer(first_block + i, x, pos);
        }
        for (auto & row : x) {
            row = ref_rms_norm(row, std::vector<float>(E, 1.0f), s.eps);
        }
        return x;
    };
    auto sum = [](const std::vector<std::vector<double>> & a, const std::vector<std::vector<double>> & b) {
        std::vector<std::vector<double>> c = a;
        for (size_t t = 0; t < c.size(); t++) {
            for (size_t i = 0; i < c[t].size(); i++) {
                c[t][i] += b[t][i];
            }
        }
        return c;
    };
    for (uint32_t t = 0; t < h.H; t++) {
        for (uint32_t j = 0; j < h.L; j++) {
            zL = run_stack(0, sum(zH, zL));
        }
        zH = run_stack(h.m, sum(zH, zL));
    }
    std::vector<std::vector<double>> logits;
    for (auto & row : zH) {
        logits.push_back(ref_matvec(f.at("output.weight"), row));
    }
    return logits;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Both shapes equal the reference in one micro-batch, 3 + 5 and token by token (runs sharing a
// cache slot would break the split decodes).
TEST(ArchHrmText, ReferenceAndBatchSplitInvariance) {
    const hrm_shape shapes[] = {{2, 2, 3}, {1, 1, 1}};
    model_dir dir;
    for (const hrm_shape & h : shapes) {
        SCOPED_TRACE(testing::Message() << "m " << h.m << " H " << h.H << " L " << h.L);
        const arch_desc s = hrm_spec(h);
        const arch_fixture f = hrm_file(s, h);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "hrm");
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, hrm_reference(s, f, h, TOKENS)), 1e-4);
    }
}

// m 2, H 2, L 3: 16 slots over four weight blocks; every run's records hold its stack's tensors,
// and the cache has all 16 layers.
TEST(ArchHrmText, SlotsShareTheStacksWeights) {
    const hrm_shape h{2, 2, 3};
    model_dir dir;
    const arch_desc s = hrm_spec(h);
    arch_model_ptr model = load_arch_fixture_quiet(hrm_file(s, h), dir, "hrm-slots");
    ASSERT_NE(model, nullptr);
    ASSERT_EQ(model->hparams.n_layer(), 16u);
    ASSERT_EQ(model->layers.size(), 16u);
    for (uint32_t t = 0; t < h.H; t++) {
        for (uint32_t k = 0; k <= h.L; k++) {
            for (uint32_t i = 0; i < h.m; i++) {
                const size_t slot = h.m * (t * (h.L + 1) + k) + i;
                const size_t owner = (k < h.L ? 0 : h.m * h.L) + i;
                EXPECT_EQ(model->layers[slot].wq->data, model->layers[owner].wq->data) << slot;
                EXPECT_EQ(model->layers[slot].ffn_down->data, model->layers[owner].ffn_down->data) << slot;
                EXPECT_EQ(model->layers[slot].wqkv_gate->data, model->layers[owner].wqkv_gate->data) << slot;
            }
        }
    }
    EXPECT_NE(model->layers[0].wq->data, model->layers[6].wq->data);   // the two stacks differ
    EXPECT_NE(model->layers[0].wq->data, model->layers[1].wq->data);
    EXPECT_EQ(std::string(nabla_get_name(model->layers[6].wq)), "blk.2.attn_q.weight");

    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    for (uint32_t il = 0; il < 16; il++) {
        EXPECT_TRUE(log.saw("cache_k_l" + std::to_string(il))) << il;
        EXPECT_TRUE(log.saw("attn_pregate-" + std::to_string(il))) << il;
    }
    EXPECT_FALSE(log.saw("cache_k_l16"));
}

// The cycle counts, stack size and block count are checked before anything is created.
TEST(ArchHrmText, LoadTable) {
    struct row {
        const char * label;
        hrm_shape h;
        int64_t block_delta;   // added to the matching block count (m (L + 1) H)
        const char * error;    // null: loads
    };
    const row rows[] = {
        {"matching", {1, 1, 1}, 0, nullptr},
        {"one slot short",
         {2, 2, 3},
         -1,
         "hrm: cache-slot count 16 (layers_per_stack 2, h_cycles 2, l_cycles 3) does not match block_count 15"},
        // a product that could match needs more blocks than a file may hold, so these name another count
        {"H 257",
         {1, 257, 1},
         4 - 514,
         "hrm: cache-slot count 514 (layers_per_stack 1, h_cycles 257, l_cycles 1) does not match block_count 4"},
        {"L 512",
         {1, 1, 512},
         4 - 513,
         "hrm: cache-slot count 513 (layers_per_stack 1, h_cycles 1, l_cycles 512) does not match block_count 4"},
        {"stack as large as the file",
         {2, 1, 1},
         -2,
         "hrm: cache-slot count 4 (layers_per_stack 2, h_cycles 1, l_cycles 1) does not match block_count 2"},
        {"zero stack", {0, 1, 1}, 0, "NABLA_ASSERT(hparams.n_hrm_layers_per_stack > 0) failed"},
        {"zero high cycles", {1, 0, 1}, 0, "NABLA_ASSERT(hparams.n_hrm_h_cycles > 0) failed"},
        {"zero low cycles", {1, 1, 0}, 0, "NABLA_ASSERT(hparams.n_hrm_l_cycles > 0) failed"},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        const bool zero = r.h.m == 0 || r.h.H == 0 || r.h.L == 0;
        arch_desc s = hrm_spec(zero ? hrm_shape{1, 1, 1} : r.h);
        s.n_embd = 8;
        s.n_ff = 8;
        s.n_vocab = 16;
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(hrm_file(s, r.h, r.block_delta), dir, "hrm-load", &errors);
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr) {
            EXPECT_EQ(m->type, tarn_model_type_code("?B"));
        }
    }
}

}   // namespace hrm_text_tests

// The "nanbeige" looped decoder: logical layers reuse the physical layers' weights but keep their
// own cache entries, with the final norm's weights between passes; against a scalar reference
// driven layer by layer, split decodes, names and the load checks.
namespace nanbeige_tests {

namespace {

struct loop_case {
    const char * label;
    uint32_t phys;
    uint32_t loops;   // 0: no "num_loops" key
    bool skip_norm;
};

arch_desc nb_spec(uint32_t phys) {
    arch_desc s;
    s.arch = "nanbeige";
    s.n_embd = 16;
    s.n_head = 2;
    s.n_head_kv = 1;
    s.n_ff = 24;
    s.n_layer = phys;
    return s;
}

arch_fixture nb_file(const arch_desc & s, const loop_case & c) {
    arch_fixture f = make_arch_fixture(s);
    if (c.loops != 0) {
        f.w.add_u32("nanbeige.num_loops", c.loops);
    }
    if (c.skip_norm) {
        f.w.add_bool("nanbeige.skip_loop_final_norm", true);
    }
    return f;
}

// The looped decoder in double precision: physical layer il % phys for logical layer il, the
// output norm's weights after every pass but the last.
std::vector<std::vector<double>> nb_reference(const arch_desc & s, const arch_fixture & f, const loop_case & c,
                                              const std::vector<int32_t> & tokens) {
    const size_t E = s.n_embd;
    const uint32_t loops = c.loops == 0 ? 1 : c.loops;
    const std::vector<int32_t> pos = positions_from(0, tokens.size());
    std::vector<std::vector<double>> x;
    for (int32_t t : tokens) {
        const std::vector<float> & te = f.at("token_embd.weight");
        x.emplace_back(te.begin() + (size_t) t * E, te.begin() + (size_t) (t + 1) * E);
    }
    arch_reference ref(s, f);
    const uint32_t n = c.phys * loops;
    const std::vector<float> & on = f.at("output_norm.weight");
    for (uint32_t il = 0; il < n; il++) {
        x = ref.run_layer(il % c.phys, x, pos);
        if (loops > 1 && (il + 1) % c.phys == 0 && il + 1 < n && !c.skip_norm) {
            for (auto & row : x) {
                row = ref_rms_norm(row, on, s.eps);
            }
        }
    }
    std::vector<std::vector<double>> logits;
    for (auto & row : x) {
        logits.push_back(ref_matvec(f.at("output.weight"), ref_rms_norm(row, on, s.eps)));
    }
    return logits;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

}   // namespace

// Every case equals the reference; one micro-batch, 3 + 5 and token by token agree (a cache shared
// between passes would break the split decodes).
TEST(ArchNanbeige, ReferenceAndBatchSplitInvariance) {
    const loop_case cases[] = {
        {"10 layers, 3 loops", 10, 3, false},
        {"3 layers, no loop key", 3, 0, false},
        {"3 layers, 2 loops without the loop norm", 3, 2, true},
    };
    model_dir dir;
    for (const loop_case & c : cases) {
        SCOPED_TRACE(c.label);
        const arch_desc s = nb_spec(c.phys);
        const arch_fixture f = nb_file(s, c);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "nanbeige");
        ASSERT_NE(model, nullptr);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, nb_reference(s, f, c, TOKENS)), 1e-4);
    }
}

// 10 physical layers and 3 loops: 30 layers, layer 17 holds layer 7's weights, "loop_norm" only
// after layers 9 and 19; with the skip flag there is none.
TEST(ArchNanbeige, LoopedLayersAndLoopNorms) {
    model_dir dir;
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        const loop_case c{"", 10, 3, skip};
        const arch_desc s = nb_spec(10);
        arch_model_ptr model = load_arch_fixture_quiet(nb_file(s, c), dir, "nanbeige-loops");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.n_layer(), 30u);
        ASSERT_EQ(model->layers.size(), 30u);
        EXPECT_EQ(model->layers[17].wq->data, model->layers[7].wq->data);
        EXPECT_EQ(model->layers[17].ffn_down->data, model->layers[7].ffn_down->data);
        EXPECT_NE(model->layers[17].wq->data, model->layers[8].wq->data);
        EXPECT_EQ(model->hparams.n_head_kv(27), model->hparams.n_head_kv(7));
        EXPECT_EQ(model->weight_layer(17), 7u);
        arch_name_log log;
        arch_context_ptr ctx = make_arch_context(model.get(), log.options());
        ASSERT_NE(ctx, nullptr);
        ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
        size_t n_loop_norms = 0;
        for (const std::string & name : log.names) {
            n_loop_norms += name.rfind("loop_norm-", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(n_loop_norms, skip ? 0u : 2u);
        EXPECT_EQ(log.names.count("loop_norm-9"), skip ? 0u : 1u);
        EXPECT_EQ(log.names.count("loop_norm-19"), skip ? 0u : 1u);
        EXPECT_EQ(log.names.count("l_out-29"), 1u);
    }
}

// The loop count must be at least 1 and the logical layers at most 512.
TEST(ArchNanbeige, LoadTable) {
    model_dir dir;
    struct row {
        const char * label;
        uint32_t phys;
        uint32_t loops;
        const char * error;   // null: loads
    };
    const row rows[] = {
        {"200 x 3 layers", 200, 3, "(size_t) n_layer_phys * (size_t) n_loops_u <= (size_t) TARN_MAX_LAYERS"},
        {"256 x 2 layers", 256, 2, nullptr},
        {"0 loops", 2, 0, "n_loops_u >= 1"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        arch_desc s = nb_spec(r.phys);
        s.n_embd = 8;
        s.n_ff = 8;
        s.n_vocab = 16;
        arch_fixture f = make_arch_fixture(s);
        f.w.add_u32("nanbeige.num_loops", r.loops);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(f, dir, "nanbeige-load", &errors);
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        } else if (m != nullptr) {
            EXPECT_EQ(m->hparams.n_layer(), r.phys * r.loops);
            EXPECT_EQ(m->type, tarn_model_type_code("?B"));
        }
    }
}

}   // namespace nanbeige_tests

// The "openelm" decoder with layers of different widths: each layer's fused projection split by its
// own head counts, per-head Q/K norms before rope, the embedding matrix as head; against the scalar
// reference layer by layer, with split decodes and the load table.
namespace openelm_tests {

namespace {

constexpr uint32_t E = 16, HK = 8, V = 48;

struct elm_layer {
    uint32_t nh, nkv, ff;
};

// One layer's shape as an arch_desc (the reference reads the layer's unfused weights).
arch_desc layer_spec(const elm_layer & l) {
    arch_desc s;
    s.arch = "openelm";
    s.n_embd = E;
    s.n_head = l.nh;
    s.n_head_kv = l.nkv;
    s.n_ff = l.ff;
    s.n_vocab = V;
    s.head_dim_all = HK;
    s.qk_norm = arch_desc::QK_NORM_HEAD_PRE;
    s.neox = true;
    s.tied_output = true;
    return s;
}

// A file of the given layers; with_output adds an "output" weight the model must not use.
arch_fixture elm_file(const std::vector<elm_layer> & layers, bool with_output) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const uint32_t n = (uint32_t) layers.size();
    w.add_str("general.architecture", "openelm");
    w.add_u32("openelm.context_length", 256);
    w.add_u32("openelm.embedding_length", E);
    w.add_u32("openelm.block_count", n);
    std::vector<int32_t> nh, nkv, ff;
    for (const elm_layer & l : layers) {
        nh.push_back((int32_t) l.nh);
        nkv.push_back((int32_t) l.nkv);
        ff.push_back((int32_t) l.ff);
    }
    w.add_arr("openelm.attention.head_count", nh);
    w.add_arr("openelm.attention.head_count_kv", nkv);
    w.add_arr("openelm.feed_forward_length", ff);
    w.add_u32("openelm.attention.key_length", HK);
    w.add_u32("openelm.attention.value_length", HK);
    w.add_f32("openelm.rope.freq_base", 10000.0f);
    w.add_f32("openelm.attention.layer_norm_rms_epsilon", 1e-5f);
    w.add_str("tokenizer.nabla.model", "tarn");
    std::vector<std::string> tokens;
    for (uint32_t i = 0; i < V; i++) {
        tokens.push_back("t" + std::to_string(i));
    }
    w.add_arr("tokenizer.nabla.tokens", tokens);

    uint32_t seed = 7;
    add_arch_weight(f, "token_embd.weight", {E, V}, 1.0f, 0.0f, seed++);
    add_arch_weight(f, "output_norm.weight", {E}, 0.25f, 1.0f, seed++);
    if (with_output) {
        add_arch_weight(f, "output.weight", {E, V}, 1.0f, 0.0f, seed++);
    }
    const float s_in = 1.0f / std::sqrt((float) E);
    for (uint32_t il = 0; il < n; il++) {
        const elm_layer & l = layers[il];
        const std::string p = "blk." + std::to_string(il) + ".";
        add_arch_weight(f, p + "attn_norm.weight", {E}, 0.25f, 1.0f, seed++);
        // the reference reads the parts; the file holds them fused, queries first
        std::vector<float> fused;
        const std::pair<const char *, uint32_t> parts[] = {{"attn_q", l.nh}, {"attn_k", l.nkv}, {"attn_v", l.nkv}};
        for (const auto & part : parts) {
            std::mt19937 rng(seed++);
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            std::vector<float> v((size_t) E * HK * part.second);
            for (float & x : v) {
                x = s_in * dist(rng);
            }
            fused.insert(fused.end(), v.begin(), v.end());
            f.weights[p + part.first + ".weight"] = v;
        }
        w.add_tensor_f32(p + "attn_qkv.weight", {E, (int64_t) (l.nh + 2 * l.nkv) * HK}, fused);
        add_arch_weight(f, p + "attn_q_norm.weight", {HK}, 0.25f, 1.0f, seed++);
        add_arch_weight(f, p + "attn_k_norm.weight", {HK}, 0.25f, 1.0f, seed++);
        add_arch_weight(f, p + "attn_output.weight", {(int64_t) l.nh * HK, E}, 1.0f / std::sqrt((float) (l.nh * HK)),
                        0.0f, seed++);
        add_arch_weight(f, p + "ffn_norm.weight", {E}, 0.25f, 1.0f, seed++);
        add_arch_weight(f, p + "ffn_gate.weight", {E, l.ff}, s_in, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_up.weight", {E, l.ff}, s_in, 0.0f, seed++);
        add_arch_weight(f, p + "ffn_down.weight", {l.ff, E}, 1.0f / std::sqrt((float) l.ff), 0.0f, seed++);
    }
    return f;
}

std::vector<std::vector<double>> elm_reference(const std::vector<elm_layer> & layers, const arch_fixture & f,
                                               const std::vector<int32_t> & tokens) {
    const std::vector<int32_t> pos = positions_from(0, tokens.size());
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<std::vector<double>> x;
    for (int32_t t : tokens) {
        x.emplace_back(te.begin() + (size_t) t * E, te.begin() + (size_t) (t + 1) * E);
    }
    for (uint32_t il = 0; il < layers.size(); il++) {
        const arch_desc s = layer_spec(layers[il]);
        x = arch_reference(s, f).run_layer(il, x, pos);
    }
    std::vector<std::vector<double>> logits;
    for (const auto & row : x) {
        logits.push_back(ref_matvec(te, ref_rms_norm(row, f.at("output_norm.weight"), 1e-5)));
    }
    return logits;
}

const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 47, 13, 40};
const std::vector<elm_layer> WIDTHS = {{2, 1, 16}, {4, 2, 24}, {3, 1, 20}};

}   // namespace

// Layers of different widths equal the reference (with or without a file "output", which is not
// used); one micro-batch, 3 + 5 and token by token agree.
TEST(ArchOpenelm, PerLayerWidthsAgainstReference) {
    model_dir dir;
    for (bool with_output : {false, true}) {
        SCOPED_TRACE(with_output);
        const arch_fixture f = elm_file(WIDTHS, with_output);
        arch_model_ptr model = load_arch_fixture_quiet(f, dir, "openelm");
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->output, model->tok_embd);
        const std::vector<std::vector<float>> rows = expect_split_invariant(model.get(), TOKENS, V);
        ASSERT_EQ(rows.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(rows, elm_reference(WIDTHS, f, TOKENS)), 1e-4);
    }
}

// Each layer's fused projection has (n_head + 2 n_head_kv) * head size rows and splits by its own counts.
TEST(ArchOpenelm, PerLayerHeadSplit) {
    model_dir dir;
    arch_model_ptr model = load_arch_fixture_quiet(elm_file(WIDTHS, false), dir, "openelm-split");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, V).size(), TOKENS.size());
    for (uint32_t il = 0; il < WIDTHS.size(); il++) {
        SCOPED_TRACE(il);
        const elm_layer & l = WIDTHS[il];
        EXPECT_EQ(model->layers[il].wqkv->ne[1], (int64_t) (l.nh + 2 * l.nkv) * HK);
        const std::string sfx = "-" + std::to_string(il);
        ASSERT_EQ(log.shapes.count("Vcur" + sfx), 1u);
        EXPECT_EQ(log.shapes["Vcur" + sfx][1], (int64_t) l.nkv);
        EXPECT_EQ(log.shapes["ffn_out" + sfx][0], (int64_t) E);
    }
}

// Size labels by layer count.
TEST(ArchOpenelm, LoadTable) {
    model_dir dir;
    const std::pair<uint32_t, const char *> rows[] = {{16, "270M"}, {20, "450M"}, {28, "1B"}, {36, "3B"}, {3, "?B"}};
    for (const auto & r : rows) {
        SCOPED_TRACE(r.first);
        std::vector<elm_layer> layers(r.first, elm_layer{2, 1, 8});
        arch_model_ptr m = load_arch_fixture_quiet(elm_file(layers, false), dir, "openelm-load");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->type, tarn_model_type_code(r.second));
    }
}

}   // namespace openelm_tests

// talkie: weightless RMS norms, a gain per query head after the rotation, the normed input
// embedding re-added by every layer and scaled logits, against a scalar reference; batch splits.
namespace talkie_tests {

namespace {

using vecd = std::vector<double>;

struct talkie_spec {
    uint32_t n_embd = 16;
    uint32_t n_head = 2;
    uint32_t n_head_kv = 1;
    uint32_t n_layer = 3;
    uint32_t n_ff = 24;
    uint32_t n_vocab = 32;
    float logit_scale = 0.5f;
    float layer_scale = 0.0f;   // every layer's skip scale when fixed, else seeded (fixed_scale false)
    bool fixed_scale = false;
    float eps = 1e-5f;
    uint32_t hd() const { return n_embd / n_head; }
};

arch_fixture talkie_file(const talkie_spec & s) {
    arch_fixture f;
    nabf_writer & w = f.w;
    const std::string a = "talkie";
    w.add_str("general.architecture", a);
    w.add_u32(a + ".context_length", 256);
    w.add_u32(a + ".embedding_length", s.n_embd);
    w.add_u32(a + ".block_count", s.n_layer);
    w.add_u32(a + ".feed_forward_length", s.n_ff);
    w.add_u32(a + ".attention.head_count", s.n_head);
    w.add_u32(a + ".attention.head_count_kv", s.n_head_kv);
    w.add_f32(a + ".attention.layer_norm_rms_epsilon", s.eps);
    w.add_f32(a + ".logit_scale", s.logit_scale);
    add_test_vocab(w, s.n_vocab);
    const int64_t E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv, F = s.n_ff;
    const float ie = 1.0f / std::sqrt((float) E);
    add_arch_weight(f, "token_embd.weight", {E, s.n_vocab}, 1.0f, 0.0f, 1);
    add_arch_weight(f, "output.weight", {E, s.n_vocab}, ie, 0.0f, 2);
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const uint32_t seed = 10 + 20 * il;
        add_arch_weight(f, p + "attn_q.weight", {E, nh * hd}, ie, 0.0f, seed);
        add_arch_weight(f, p + "attn_k.weight", {E, nkv * hd}, ie, 0.0f, seed + 1);
        add_arch_weight(f, p + "attn_v.weight", {E, nkv * hd}, ie, 0.0f, seed + 2);
        add_arch_weight(f, p + "attn_output.weight", {nh * hd, E}, 1.0f / std::sqrt((float) (nh * hd)), 0.0f, seed + 3);
        add_arch_weight(f, p + "attn_q_norm.weight", {1, nh}, 0.5f, 1.0f, seed + 4);
        add_arch_weight(f, p + "ffn_gate.weight", {E, F}, ie, 0.0f, seed + 5);
        add_arch_weight(f, p + "ffn_up.weight", {E, F}, ie, 0.0f, seed + 6);
        add_arch_weight(f, p + "ffn_down.weight", {F, E}, 1.0f / std::sqrt((float) F), 0.0f, seed + 7);
        if (s.fixed_scale) {
            add_arch_weight(f, p + "layer_output_scale.weight", {1}, 0.0f, s.layer_scale, seed + 8);
        } else {
            add_arch_weight(f, p + "layer_output_scale.weight", {1}, 0.5f, 0.5f, seed + 8);
        }
    }
    return f;
}

double silu(double v) { return v / (1.0 + std::exp(-v)); }

vecd rms(const vecd & x, double eps) { return ref_rms_norm(x, std::vector<float>(x.size(), 1.0f), eps); }

struct talkie_out {
    std::vector<vecd> logits, embd;
};

// The model over one sequence; `skip` false leaves out the embedding skip (a plain pre-norm block).
talkie_out ref_talkie(const talkie_spec & s, const arch_fixture & f, const std::vector<int32_t> & tokens,
                      bool skip = true) {
    const size_t n = tokens.size(), E = s.n_embd, hd = s.hd(), nh = s.n_head, nkv = s.n_head_kv;
    std::vector<int32_t> pos(n);
    std::vector<vecd> e0(n), x(n);
    for (size_t t = 0; t < n; t++) {
        pos[t] = (int32_t) t;
        const std::vector<float> & te = f.at("token_embd.weight");
        e0[t] = rms(vecd(te.begin() + (long) (tokens[t] * E), te.begin() + (long) ((tokens[t] + 1) * E)), s.eps);
        x[t] = e0[t];
    }
    for (uint32_t il = 0; il < s.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        const std::vector<float> & gain = f.at(p + "attn_q_norm.weight");
        std::vector<vecd> q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            const vecd u = rms(x[t], s.eps);
            q[t] = ref_matvec(f.at(p + "attn_q.weight"), u);
            k[t] = ref_matvec(f.at(p + "attn_k.weight"), u);
            v[t] = ref_matvec(f.at(p + "attn_v.weight"), u);
            for (size_t h = 0; h < nh; h++) {
                ref_rope(&q[t][h * hd], hd, pos[t], 10000.0, true);
                const vecd r = rms(vecd(q[t].begin() + (long) (h * hd), q[t].begin() + (long) ((h + 1) * hd)), s.eps);
                for (size_t i = 0; i < hd; i++) {
                    q[t][h * hd + i] = r[i] * gain[h];
                }
            }
            for (size_t h = 0; h < nkv; h++) {
                ref_rope(&k[t][h * hd], hd, pos[t], 10000.0, true);
                const vecd r = rms(vecd(k[t].begin() + (long) (h * hd), k[t].begin() + (long) ((h + 1) * hd)), s.eps);
                std::copy(r.begin(), r.end(), k[t].begin() + (long) (h * hd));
            }
        }
        const double scale_l = skip ? (double) f.at(p + "layer_output_scale.weight")[0] : 0.0;
        for (size_t t = 0; t < n; t++) {
            const vecd att = ref_gqa_attention(q, k, v, pos, t, nh, nkv, hd, hd, 1.0 / std::sqrt((double) hd));
            const vecd o = ref_matvec(f.at(p + "attn_output.weight"), att);
            vecd ffn_inp(E);
            for (size_t i = 0; i < E; i++) {
                ffn_inp[i] = o[i] + x[t][i];
            }
            const vecd h = rms(ffn_inp, s.eps);
            const vecd g = ref_matvec(f.at(p + "ffn_gate.weight"), h);
            const vecd u = ref_matvec(f.at(p + "ffn_up.weight"), h);
            vecd a(g.size());
            for (size_t i = 0; i < a.size(); i++) {
                a[i] = silu(g[i]) * u[i];
            }
            const vecd y = ref_matvec(f.at(p + "ffn_down.weight"), a);
            for (size_t i = 0; i < E; i++) {
                x[t][i] = y[i] + ffn_inp[i] + scale_l * e0[t][i];
            }
        }
    }
    talkie_out out;
    for (size_t t = 0; t < n; t++) {
        out.embd.push_back(rms(x[t], s.eps));
        vecd l = ref_matvec(f.at("output.weight"), out.embd.back());
        for (double & e : l) {
            e *= s.logit_scale;
        }
        out.logits.push_back(l);
    }
    return out;
}

const std::vector<int32_t> TOKENS = {3, 17, 8, 30, 1, 22};

}   // namespace

// Seeded skip scales with grouped and full KV heads, and skip scales of 0 (a plain pre-norm
// block): logits equal the reference and are split-invariant; the embeddings are the final norm's
// rows, never scaled by the logit scale.
TEST(ArchTalkie, ReferenceSkipScalesAndEmbeddings) {
    model_dir dir;
    struct row {
        const char * name;
        uint32_t n_head_kv;
        bool zero_skip;
        float logit_scale;
    };
    const row rows[] = {{"gqa", 1, false, 0.5f}, {"full-kv", 2, false, 2.0f}, {"no-skip", 2, true, 1.0f}};
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        talkie_spec s;
        s.n_head_kv = r.n_head_kv;
        s.fixed_scale = r.zero_skip;
        s.logit_scale = r.logit_scale;
        const arch_fixture f = talkie_file(s);
        tarn_log_capture quiet;
        arch_model_ptr model = load_arch_fixture(f, dir, std::string("talkie-") + r.name);
        ASSERT_NE(model, nullptr);
        const talkie_out want = ref_talkie(s, f, TOKENS);
        const auto got = expect_split_invariant(model.get(), TOKENS, s.n_vocab);
        EXPECT_LT(max_abs_diff(got, want.logits), 1e-4);
        const talkie_out plain = ref_talkie(s, f, TOKENS, false);
        if (r.zero_skip) {
            EXPECT_LT(max_abs_diff(got, plain.logits), 1e-4);
        } else {
            EXPECT_GT(max_abs_diff(got, plain.logits), 1e-2);
        }
        arch_ctx_options o;
        o.embeddings = true;
        arch_context_ptr ctx = make_arch_context(model.get(), o);
        ASSERT_NE(ctx, nullptr);
        EXPECT_LT(max_abs_diff(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_embd, true), want.embd), 1e-4);
    }
}

// A single output row (the last layer's gathered rows, skip included) equals the reference; the
// size label of 40 layers.
TEST(ArchTalkie, LastRowAndLabel) {
    model_dir dir;
    talkie_spec s;
    const arch_fixture f = talkie_file(s);
    tarn_log_capture quiet;
    arch_model_ptr model = load_arch_fixture(f, dir, "talkie-last");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type, tarn_model_type_code("?B"));
    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    const std::vector<float> row = decode_last_row(ctx.get(), TOKENS, s.n_vocab);
    ASSERT_EQ(row.size(), (size_t) s.n_vocab);
    const talkie_out want = ref_talkie(s, f, TOKENS);
    EXPECT_LT(max_abs_diff({row}, {want.logits.back()}), 1e-4);
    s.n_layer = 40;
    arch_model_ptr big = load_arch_fixture(talkie_file(s), dir, "talkie-40");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->type, tarn_model_type_code("13B"));
}

}   // namespace talkie_tests
