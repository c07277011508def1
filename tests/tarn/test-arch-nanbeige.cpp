// The "nanbeige" looped decoder: logical layers reuse the physical layers' weights but keep their
// own cache entries, with the final norm's weights between passes; against a scalar reference
// driven layer by layer, split decodes, names and the load checks.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tarn_test;

namespace {

struct loop_case {
    const char * label;
    uint32_t phys;
    uint32_t loops;   // 0: no "num_loops" key
    bool skip_norm;
};

arch_spec nb_spec(uint32_t phys) {
    arch_spec s;
    s.arch = "nanbeige";
    s.n_embd = 16;
    s.n_head = 2;
    s.n_head_kv = 1;
    s.n_ff = 24;
    s.n_layer = phys;
    return s;
}

arch_fixture nb_file(const arch_spec & s, const loop_case & c) {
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
std::vector<std::vector<double>> nb_reference(const arch_spec & s, const arch_fixture & f, const loop_case & c,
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
        const arch_spec s = nb_spec(c.phys);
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
        const arch_spec s = nb_spec(10);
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
        arch_spec s = nb_spec(r.phys);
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
