// The "hrm_text" hierarchical model: a low-level and a high-level stack run in nested cycles over
// two states, each run in cache slots of its own while the stacks' weights are stored once; against
// a scalar reference, split decodes, the shared records and the load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct hrm_shape {
    uint32_t m, H, L;
    uint32_t slots() const { return m * (L + 1) * H; }
};

// The file's blocks are the two stacks' 2m weight layers; the block count is the slot count. No norm
// weights, a per-element sigmoid gate on the attention, NEOX rope.
arch_spec hrm_spec(const hrm_shape & h) {
    arch_spec s;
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

arch_fixture hrm_file(const arch_spec & s, const hrm_shape & h, int64_t block_count_delta = 0) {
    arch_spec t = s;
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
std::vector<std::vector<double>> hrm_reference(const arch_spec & s, const arch_fixture & f, const hrm_shape & h,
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
        const arch_spec s = hrm_spec(h);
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
    const arch_spec s = hrm_spec(h);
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
        arch_spec s = hrm_spec(zero ? hrm_shape{1, 1, 1} : r.h);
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
