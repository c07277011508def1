// hy_v4_flash against a scalar double-precision reference: windowed and full layers over two
// hyper-connection streams, the pooled indexer (pools of two, tail on and off), one engram layer,
// latent-width and full-width experts, one-shot and token by token, fused switches on and off;
// the engram hashes, the input's reuse rule, the refused MTP request and the load refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "hy-v4-flash-fixtures.h"
#include "models/hunyuan/hunyuan.h"
#include "context/tarn-context.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// token 5 has no engram token (every ninth id from 5 maps to -1)
const std::vector<int32_t> TOKENS = {4, 22, 5, 31, 0, 57, 13};
// Each split sums to 7, the length of TOKENS. With pools of two, {3, 4} cuts between positions 2
// and 3, so one pool is started in the first micro-batch and finished in the second, and the
// all-ones split does this for every pool.
const std::vector<std::vector<size_t>> SPLITS = {{7}, {3, 4}, {1, 1, 1, 1, 1, 1, 1}};

// One flag for each group of fused operators: hc drives both the pre and the post step of the
// hyper-connections, so those two are never mixed here.
struct switches {
    bool hc = true;
    bool topk = true;
};

// Decodes TOKENS in micro-batches of the given sizes and returns one row of n_vocab logits per
// token. Each call makes its own context, so no cache content carries over from one split or
// switch setting to the next. The result is empty if the context cannot be made.
std::vector<std::vector<float>> run(tarn_model * m, const std::vector<size_t> & sizes, const switches & sw,
                                    uint32_t n_vocab) {
    arch_context_ptr ctx = make_arch_context(m);
    if (!ctx) {
        return {};
    }
    // The switches are written into the finished context, so they have to be set before the decode
    // below.
    ctx->cparams.fused_hc_pre = sw.hc;
    ctx->cparams.fused_hc_post = sw.hc;
    ctx->cparams.fused_topk_mask = sw.topk;
    return decode_rows(ctx.get(), TOKENS, {}, sizes, n_vocab);
}

// Loads the fixture and compares every split and switch setting with a single reference run. An
// ASSERT in here only returns from this helper; the calling test goes on with its next statement.
void expect_matches_reference(const hy_v4_flash_spec & s, const char * name) {
    model_dir dir;
    // The same fixture feeds the model file and the reference, so both compute with identical
    // weights and any difference comes from the arithmetic.
    const arch_fixture f = make_hy_v4_flash_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, name, &log);
    ASSERT_NE(m, nullptr) << log;
    hy_v4_flash_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    // The gap is only meaningful after run(). If two pool scores nearly tied, float and double
    // arithmetic could choose different pools, and the logits would then differ by far more than
    // rounding.
    ASSERT_GT(ref.min_gap, 1e-4) << "near-tie in the reference's pool choice";
    // Three switch settings times three splits give nine decodes per spec, all held against the
    // same rows in `want`.
    for (const switches sw : {switches{true, true}, switches{false, false}, switches{true, false}}) {
        SCOPED_TRACE(std::string("hc ") + (sw.hc ? "fused" : "explicit") + ", top-k " +
                     (sw.topk ? "fused" : "explicit"));
        for (const auto & sizes : SPLITS) {
            SCOPED_TRACE(sizes.size());
            // The bound is absolute and leaves room for float rounding against the
            // double-precision reference.
            EXPECT_LT(max_abs_diff(run(m.get(), sizes, sw, s.n_vocab), want), 2e-4);
        }
    }
}

}   // namespace

TEST(ArchHyV4Flash, MatchesReference) {
    // The tail setting changes which cells a token may attend to, so each value needs its own
    // fixture and its own reference run.
    for (bool tail : {true, false}) {
        SCOPED_TRACE(tail ? "tail" : "no tail");
        hy_v4_flash_spec s;
        s.select_tail = tail;
        expect_matches_reference(s, "flash");
    }
}

// Without `ffn_routed_down` the experts route and run on the full width.
TEST(ArchHyV4Flash, FullWidthExperts) {
    hy_v4_flash_spec s;
    s.n_expert_latent = 0;
    expect_matches_reference(s, "flash-full-width");
}

TEST(ArchHyV4Flash, WithoutEngramLayers) {
    hy_v4_flash_spec s;
    // The reference is built from the same edited spec, so both sides leave the engram step out.
    s.ple_layers.clear();
    expect_matches_reference(s, "flash-no-engram");
}

// N = 3, two heads per order: heads 0 and 1 hash the bigram, heads 2 and 3 the trigram.
TEST(ArchHyV4Flash, EngramIds) {
    model_dir dir;
    hy_v4_flash_spec s;
    // Two engram layers make compute() return two lists, ids[0] for layer 0 and ids[1] for layer
    // 2.
    s.ple_layers = {0, 2};
    // The defaults are filled into this copy because the checks below read its token map,
    // multipliers, sizes and offsets directly.
    s.fill_engram_defaults();
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-ids", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * fm = dynamic_cast<const tarn_model_hy_v4_flash *>(m.get());
    ASSERT_NE(fm, nullptr);
    // The index arithmetic below relies on four heads: entry i * 4 + j is head j of token i.
    ASSERT_EQ(fm->hparams.ple_n_heads, 4u);
    // The input object is used on its own: compute() is called directly, with no context and no
    // graph behind it.
    llm_graph_input_hy_v4_flash inp(*fm, nullptr);

    // a micro-batch of tokens 2..6 of TOKENS, history as the cache records it (two slots per token)
    std::vector<int32_t> tok(TOKENS.begin() + 2, TOKENS.end());
    std::vector<tarn_pos> pos = {2, 3, 4, 5, 6};
    // The micro-batch only points into `tok` and `pos`, so both vectors must stay alive and
    // unchanged until compute() returns.
    tarn_ubatch ub;
    ub.n_tokens = (uint32_t) tok.size();
    ub.token = tok.data();
    ub.pos = pos.data();
    std::vector<int32_t> hist;
    // The older token comes first in each pair. The token at position 2 gets 4, 22, the one at
    // position 3 gets 22, 5, and so on, ten entries for five tokens.
    for (size_t i = 0; i < tok.size(); i++) {
        hist.push_back(TOKENS[i]);       // two positions back
        hist.push_back(TOKENS[i + 1]);   // one position back
    }
    std::vector<std::vector<int32_t>> ids;
    std::vector<std::vector<float>> valid;
    inp.compute(ub, hist, ids, valid);
    ASSERT_EQ(ids.size(), 2u);
    for (size_t i = 0; i < tok.size(); i++) {
        // The reference looks up its history in the full token list, hence the absolute index i +
        // 2, while compute() sees only the micro-batch and `hist`.
        const engram_ref_ids r = ref_engram_ids(s, TOKENS, i + 2);
        for (size_t a = 0; a < 2; a++) {
            for (size_t j = 0; j < 4; j++) {
                EXPECT_EQ((uint32_t) ids[a][i * 4 + j], r.ids[a][j]) << "token " << i << " head " << j;
                EXPECT_EQ(valid[a][i * 4 + j], (float) r.valid);
            }
        }
    }
    // by hand for the first token (id 5: no engram token, so the pad's; flags 0)
    const int64_t pad = s.token_map[(size_t) s.pad];
    // e0 is the token itself, e1 the token one position back and e2 the one two back, each after
    // mapping. Swapping e1 and e2 would pair them with the wrong multipliers.
    const uint64_t e0 = (uint64_t) pad, e1 = (uint64_t) s.token_map[22], e2 = (uint64_t) s.token_map[4];
    // The products are unsigned 64-bit, so an overflow wraps modulo 2^64 and is well defined. The
    // trigram extends the bigram by one more XOR term.
    const uint64_t bi = (s.multipliers[0] * e0) ^ (s.multipliers[1] * e1);
    const uint64_t tri = bi ^ (s.multipliers[2] * e2);
    // Each head reduces the hash by its own bucket count and then adds its own offset, so heads 0
    // and 1 get different rows from the same bigram.
    EXPECT_EQ((uint32_t) ids[0][0], (uint32_t) (bi % s.sizes[0] + s.offsets[0]));
    EXPECT_EQ((uint32_t) ids[0][1], (uint32_t) (bi % s.sizes[1] + s.offsets[1]));
    EXPECT_EQ((uint32_t) ids[0][2], (uint32_t) (tri % s.sizes[2] + s.offsets[2]));
    EXPECT_EQ((uint32_t) ids[0][3], (uint32_t) (tri % s.sizes[3] + s.offsets[3]));
    // Id 5 has no engram token, so its flags are 0 even though its ids are still computed. Entry 4
    // belongs to head 0 of the next token, id 31, which has one.
    EXPECT_EQ(valid[0][0], 0.0f);
    EXPECT_EQ(valid[1][4], 1.0f);

    // position 0: every earlier slot hashes the pad, and the token's own rows stay valid
    std::vector<int32_t> first = {TOKENS[0]};
    std::vector<tarn_pos> p0 = {0};
    ub.n_tokens = 1;
    ub.token = first.data();
    ub.pos = p0.data();
    // A history of -1 marks slots with no earlier token; they hash as the pad.
    inp.compute(ub, {-1, -1}, ids, valid);
    const uint64_t f0 = (uint64_t) s.token_map[4], fp = (uint64_t) pad;
    const uint64_t fb = (s.multipliers[0] * f0) ^ (s.multipliers[1] * fp);
    const uint64_t ft = fb ^ (s.multipliers[2] * fp);
    // One bigram head and one trigram head are enough here, since the heads of an order share
    // their hash. The pad enters the trigram twice, under two different multipliers.
    EXPECT_EQ((uint32_t) ids[0][1], (uint32_t) (fb % s.sizes[1] + s.offsets[1]));
    EXPECT_EQ((uint32_t) ids[0][3], (uint32_t) (ft % s.sizes[3] + s.offsets[3]));
    // Validity follows the current token alone: a missing history changes the hash but not the
    // flag.
    for (float v : valid[0]) {
        EXPECT_EQ(v, 1.0f);
    }
}

// A graph built for 8 tokens does not take 9; without engram tensors any count is taken.
TEST(ArchHyV4Flash, EngramInputReuse) {
    model_dir dir;
    hy_v4_flash_spec s;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-reuse", &log);
    ASSERT_NE(m, nullptr) << log;
    const auto * fm = dynamic_cast<const tarn_model_hy_v4_flash *>(m.get());
    ASSERT_NE(fm, nullptr);
    nabla_init_params ip = {1 << 16, nullptr, true};
    struct nabla_context * ctx = nabla_init(ip);
    llm_graph_input_hy_v4_flash inp(*fm, nullptr);
    llm_graph_params params;
    params.ubatch.n_tokens = 9;
    // Both tensor lists are still empty, so there is no size to compare and 9 tokens are accepted.
    EXPECT_TRUE(inp.can_reuse(params));
    // Four heads for 8 tokens make 32 entries. Only the tensors' size matters here, no data is
    // written to them.
    inp.ids.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 4 * 8));
    inp.valid.push_back(nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, 4 * 8));
    // Nine tokens would need 36 entries, but the tensors hold 32.
    EXPECT_FALSE(inp.can_reuse(params));
    params.ubatch.n_tokens = 8;
    EXPECT_TRUE(inp.can_reuse(params));
    // The lists hold pointers into `ctx`, and `inp` lives until the end of the test, so they are
    // emptied before the context is freed.
    inp.ids.clear();
    inp.valid.clear();
    nabla_free(ctx);
}

// Any MTP request fails when the context is made, before a graph is built: with next-n layers in
// the file the graph refuses it, without them the context creation already does.
TEST(ArchHyV4Flash, MtpRequestRefused) {
    model_dir dir;
    for (uint32_t n_nextn : {1u, 0u}) {
        SCOPED_TRACE(n_nextn);
        hy_v4_flash_spec s;
        s.n_nextn = n_nextn;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-mtp", &log, true);
        ASSERT_NE(m, nullptr) << log;
        arch_ctx_options o;
        o.ctx_type = TARN_CONTEXT_TYPE_MTP;
        // The capture starts after the load, so `cap` holds only what making the context logs.
        tarn_log_capture cap;
        arch_context_ptr ctx = make_arch_context(m.get(), o);
        EXPECT_EQ(ctx, nullptr);
        std::string all;
        for (const std::string & l : cap.lines()) {
            all += l;
        }
        // The message is checked only for the file with a next-n layer. For the other file the
        // test asks no more than that no context comes back.
        if (n_nextn != 0) {
            EXPECT_NE(all.find("hy_v4_flash: the MTP block is not supported yet"), std::string::npos) << all;
            // the trunk of the same file runs
            EXPECT_NE(make_arch_context(m.get()), nullptr);
        }
    }
}

// Several sequences share one cache stream: the context is made and decodes.
TEST(ArchHyV4Flash, SeveralSequencesShareOneStream) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(hy_v4_flash_spec()), dir, "flash-seqs", &log);
    ASSERT_NE(m, nullptr) << log;
    arch_ctx_options o;
    // Separate streams are requested on purpose; the check on cparams below shows that the context
    // switches to the unified cache by itself.
    o.n_seq_max = 2;
    o.kv_unified = false;
    tarn_log_capture cap;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->cparams.kv_unified);
    // The rows come back grouped by sequence: 0 to 6 belong to sequence 0 and 7 to 13 to sequence
    // 1, which is why the loop compares t with TOKENS.size() + t.
    const auto rows = feed_seqs(ctx.get(), {TOKENS, TOKENS}, 0, TOKENS.size(), 64);
    ASSERT_EQ(rows.size(), 2 * TOKENS.size());
    // the same tokens give the same logits in both sequences
    for (size_t t = 0; t < TOKENS.size(); t++) {
        for (size_t i = 0; i < 64; i++) {
            EXPECT_NEAR(rows[t][i], rows[TOKENS.size() + t][i], 1e-4);
        }
    }
}

// Every row changes a default spec, which loads on its own, and expects the load to give no model
// and to log the row's message. The message is matched as a substring, so rewording it in the
// loader means changing it here too.
TEST(ArchHyV4Flash, LoadRefusals) {
    model_dir dir;
    struct row {
        const char * what;
        hy_v4_flash_spec s;
        const char * message;
    };
    std::vector<row> rows;
    // Each edit starts from a fresh default spec, so the rows do not affect one another and their
    // order does not matter.
    auto add = [&](const char * what, const std::function<void(hy_v4_flash_spec &)> & edit, const char * message) {
        hy_v4_flash_spec s;
        edit(s);
        rows.push_back({what, s, message});
    };
    add(
        "indexer on a windowed layer",
        [](hy_v4_flash_spec & s) {
            s.types = {1, 1, 0};
        },
        "hy_v4_flash: layer 0 is a sliding-window layer and cannot own an indexer");
    add(
        "no indexer",
        [](hy_v4_flash_spec & s) {
            s.types = {0, 0, 0};
        },
        "hy_v4_flash: no layer owns an indexer");
    // 60 is 3 * 16 + 12, so the last pool would be cut.
    add(
        "top-k 60, pools of 16",
        [](hy_v4_flash_spec & s) {
            s.top_k = 60;
            s.kpool = 16;
        },
        "hy_v4_flash: indexer top_k 60 must be a multiple of the pool size 16");
    // 4 is a multiple of 1, so this row is about the pool size itself: pools of one token are
    // refused, with the same message.
    add(
        "pools of 1",
        [](hy_v4_flash_spec & s) {
            s.top_k = 4;
            s.kpool = 1;
        },
        "hy_v4_flash: indexer top_k 4 must be a multiple of the pool size 1");
    // 16 / 16 leaves a single pool. The tail takes it, and nothing remains for the history.
    add(
        "top-k of one pool with the tail",
        [](hy_v4_flash_spec & s) {
            s.top_k = 16;
            s.kpool = 16;
        },
        "hy_v4_flash: indexer top_k must reserve at least one history group and one tail group");
    // The sections sum to 8, while a rope dimension of 8 asks for 4.
    add(
        "rope sections",
        [](hy_v4_flash_spec & s) {
            s.rope_sections = {2, 2, 2, 2};
        },
        "hy_v4_flash: rope sections must sum to n_rot / 2");
    // Equality is the edge case: the indexer key must be strictly longer than its rotated part.
    add(
        "key length not above the rope", [](hy_v4_flash_spec & s) { s.idx_head = 8; },
        "hy_v4_flash: layer 1 indexer key length 8 must be larger than the rope dimension 8");
    add(
        "no windowed layer",
        [](hy_v4_flash_spec & s) {
            s.swa = {false, false, false};
        },
        "hy_v4_flash: no sliding-window layer, expected a hybrid stack");
    // Only the key length of the windowed layers is set, so their value length shows as 0 in the
    // message.
    add(
        "windowed geometry", [](hy_v4_flash_spec & s) { s.key_length_mla_swa = 20; },
        "hy_v4_flash: needs one MLA geometry for both layer types, but the sliding-window layers declare key/value "
        "20/0 against 16/12");
    add(
        "key heads",
        [](hy_v4_flash_spec & s) {
            s.n_head_kv = {1, 2, 1};
        },
        "hy_v4_flash: layer 1 has n_head_kv 2, expected 1 for MLA");
    // The expected text here and in the next row is the failed condition itself rather than a
    // sentence, so renaming anything in that condition breaks the match.
    add(
        "not latent attention", [](hy_v4_flash_spec & s) { s.mla = false; }, "hparams.is_mla()");
    add(
        "no unrotated key part", [](hy_v4_flash_spec & s) { s.key_length_mla = 8; }, "n_embd_head_qk_nope >= 1");
    add(
        "engram pad outside the token map", [](hy_v4_flash_spec & s) { s.pad = 1000; },
        "hy_v4_flash engram metadata is inconsistent");
    // The stack grows to six layers so that index 3 is in range. What is refused is the
    // repetition: engram layers must strictly increase.
    add(
        "engram layers 3, 3",
        [](hy_v4_flash_spec & s) {
            s.swa = {true, false, true, true, true, true};
            s.types = {0, 1, 0, 0, 0, 0};
            s.n_head_kv = {1, 1, 1, 1, 1, 1};
            s.ple_layers = {3, 3};
        },
        "hy_v4_flash engram layer 3 is out of range or out of order");
    // Both indices are in range for six layers. The message names 2, the entry that falls below
    // its predecessor.
    add(
        "engram layers 5, 2",
        [](hy_v4_flash_spec & s) {
            s.swa = {true, false, true, true, true, true};
            s.types = {0, 1, 0, 0, 0, 0};
            s.n_head_kv = {1, 1, 1, 1, 1, 1};
            s.ple_layers = {5, 2};
        },
        "hy_v4_flash engram layer 2 is out of range or out of order");
    add(
        "engram bucket range",
        [](hy_v4_flash_spec & s) {
            // The defaults come first so that the edit changes one bucket count in an otherwise
            // complete table.
            s.fill_engram_defaults();
            s.sizes[2] = 1;
        },
        "hy_v4_flash engram head 2: bucket range out of range");
    // The checks are EXPECT, so one failing row does not hide the results of those after it.
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(r.s), dir, "flash-bad", &log);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
    // the same pool sizes pass without the tail
    hy_v4_flash_spec ok;
    // The budget is again exactly one pool, as in the refused row, but with no tail to reserve
    // for, the history can use it.
    ok.top_k = 4;
    ok.kpool = 4;
    ok.select_tail = false;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(ok), dir, "flash-ok", &log);
    EXPECT_NE(m, nullptr) << log;
}

// Pools of 16, top-k 64: a token at rank 15 sees no pool, at rank 16 pool 0; with the tail a token
// keeps at most 3 pools plus its own unfinished pool, without it at most 4 pools.
TEST(ArchHyV4Flash, PoolSelectionCounts) {
    model_dir dir;
    std::vector<int32_t> tokens;
    // 72 tokens make four full pools and 8 tokens of a fifth, so the last ranks reach the limit
    // with and without the tail. All ids stay below 64, the vocabulary size.
    for (int32_t i = 0; i < 72; i++) {
        tokens.push_back((i * 37 + 11) % 64);
    }
    for (bool tail : {true, false}) {
        hy_v4_flash_spec s;
        s.kpool = 16;
        s.top_k = 64;
        s.select_tail = tail;
        std::string log;
        arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-pools", &log);
        ASSERT_NE(m, nullptr) << log;
        for (bool fused : {true, false}) {
            SCOPED_TRACE(std::string(tail ? "tail" : "no tail") + (fused ? ", fused" : ", explicit"));
            arch_name_log names;
            names.watch = {"indexer_sel-1"};
            arch_context_ptr ctx = make_arch_context(m.get(), names.options(128));
            ASSERT_NE(ctx, nullptr);
            ctx->cparams.fused_topk_mask = fused;
            // All tokens go in one micro-batch, so the watched mask is a single tensor with one
            // row per token.
            ASSERT_EQ(decode_rows(ctx.get(), tokens, {}, {tokens.size()}, 0).size(), tokens.size());
            ASSERT_EQ(names.values.count("indexer_sel-1"), 1u);
            const std::vector<float> & mask = names.values["indexer_sel-1"];
            // The row width is derived from the data, because the mask covers the cache cells in
            // use for the graph, which need not equal the token count.
            const size_t n_kv = mask.size() / tokens.size();
            for (size_t r = 0; r < tokens.size(); r++) {
                size_t open = 0;
                for (size_t c = 0; c < n_kv; c++) {
                    // A finite entry is an open cell; a closed one holds an infinity.
                    open += std::isfinite(mask[r * n_kv + c]) ? 1 : 0;
                }
                // r / 16 counts the pools finished before the token. At rank 40 that is 2 pools:
                // 32 cells, or 32 + 9 = 41 with the tail. At rank 70 four are finished: 64 cells
                // without the tail, but with it the limit of 3 gives 48 + 7 = 55.
                const size_t pools = std::min<size_t>(r / 16, tail ? 3 : 4);
                EXPECT_EQ(open, pools * 16 + (tail ? r % 16 + 1 : 0)) << "rank " << r;
            }
        }
    }
}

// Multi-section rope with every position plane of a token equal (text) rotates as the plain rope:
// the pair reordering before it keeps every query-key product.
TEST(ArchHyV4Flash, SectionedRopeOnTextPositions) {
    hy_v4_flash_spec s;
    // The sections sum to 4, half the rope dimension of 8, as the loader requires.
    s.rope_sections = {2, 2, 0, 0};
    expect_matches_reference(s, "flash-sections");
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-sections-type", &log);
    ASSERT_NE(m, nullptr) << log;
    EXPECT_EQ(m->hparams.rope_type, 40);
    // Passing the comparison alone would not show that the sectioned rope was used, so the loaded
    // type and the four positions per embedding are checked as well.
    EXPECT_EQ(m->hparams.n_pos_per_embd(), 4u);
}

// A micro-batch of embeddings has no engram input: the engram layer adds nothing.
TEST(ArchHyV4Flash, EmbeddingsBatchSkipsEngram) {
    model_dir dir;
    hy_v4_flash_spec s;
    const arch_fixture f = make_hy_v4_flash_fixture(s);
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(f, dir, "flash-embd", &log);
    ASSERT_NE(m, nullptr) << log;
    // The model keeps its engram layer, while the reference drops it but reads the same weights.
    // They agree only if the model skips that layer for embeddings.
    hy_v4_flash_spec plain = s;
    plain.ple_layers.clear();
    hy_v4_flash_reference ref(plain, f);
    const auto want = ref.run(TOKENS);
    arch_name_log names;
    arch_context_ptr ctx = make_arch_context(m.get(), names.options());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    std::vector<std::vector<float>> rows;
    for (int32_t t : TOKENS) {
        const std::vector<float> & table = f.at("token_embd.weight");
        // Row t of the embedding table is what token t would look up, so feeding these rows makes
        // the output comparable with a reference run on TOKENS.
        rows.emplace_back(table.begin() + (long) t * s.n_embd, table.begin() + (long) (t + 1) * s.n_embd);
    }
    for (size_t i = 0; i < rows.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {rows[i].data(), 1, rows[i].size()});
        ASSERT_GE(idx, 0);
        const tarn_pos p = (tarn_pos) i;
        ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &p));
        // Every entry is marked as an output, because the loop below reads logits for each index.
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    ASSERT_EQ(tarn_process(ctx.get(), 1, b.get()), 0);
    std::vector<std::vector<float>> got;
    for (size_t i = 0; i < rows.size(); i++) {
        const float * r = tarn_get_logits_ith(ctx.get(), (int32_t) i);
        ASSERT_NE(r, nullptr);
        got.emplace_back(r, r + s.n_vocab);
    }
    EXPECT_LT(max_abs_diff(got, want), 2e-4);
    // A tiny engram contribution could pass the numeric bound, so the test also checks that these
    // tensors never appeared in the graph.
    EXPECT_FALSE(names.saw("engram_rows-1"));
    EXPECT_FALSE(names.saw("engram_out-1"));
}

// Two sequences sharing their cached prefix share its pools: continuing both in one micro-batch
// gives each the logits a context holding only that sequence gives.
TEST(ArchHyV4Flash, SharedPrefixPools) {
    model_dir dir;
    hy_v4_flash_spec s;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_hy_v4_flash_fixture(s), dir, "flash-prefix", &log);
    ASSERT_NE(m, nullptr) << log;
    std::vector<int32_t> prefix;
    // the 20 pools of the prefix belong to both sequences
    for (int32_t i = 0; i < 40; i++) {
        prefix.push_back((i * 29 + 3) % 64);
    }
    const std::vector<std::vector<int32_t>> next = {{7, 40, 19, 2}, {33, 8, 61, 27}};

    arch_ctx_options o;
    o.n_seq_max = 2;
    arch_context_ptr ctx = make_arch_context(m.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_FALSE(decode_last_row(ctx.get(), prefix, s.n_vocab).empty());
    // The copy has to follow the prefix decode: it gives sequence 1 the cells that sequence 0 has
    // just filled, and the prefix is not decoded a second time.
    tarn_memory_seq_cp(tarn_get_memory(ctx.get()), 0, 1, -1, -1);
    std::vector<std::vector<int32_t>> both(2, prefix);
    for (size_t q = 0; q < 2; q++) {
        both[q].insert(both[q].end(), next[q].begin(), next[q].end());
    }
    // Only positions 40 to 43 of each sequence are fed, giving 2 * 4 = 8 rows, with sequence q
    // starting at row q * 4.
    const auto got = feed_seqs(ctx.get(), both, prefix.size(), both[0].size(), s.n_vocab);
    ASSERT_EQ(got.size(), 8u);
    for (size_t q = 0; q < 2; q++) {
        SCOPED_TRACE(q);
        arch_context_ptr one = make_arch_context(m.get());
        ASSERT_NE(one, nullptr);
        // This context decodes the prefix itself, so its rows start at position 0 and the
        // continuation begins at row 40. The two continuations differ, so a pool leaking from one
        // sequence into the other would shift the logits.
        const auto want = decode_rows(one.get(), both[q], {}, {prefix.size(), next[q].size()}, s.n_vocab);
        ASSERT_EQ(want.size(), both[q].size());
        for (size_t i = 0; i < next[q].size(); i++) {
            for (size_t v = 0; v < s.n_vocab; v++) {
                EXPECT_NEAR(got[q * 4 + i][v], want[prefix.size() + i][v], 1e-4);
            }
        }
    }
}
