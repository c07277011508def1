// Graph inputs over plain micro-batch data: each is filled into CPU tensors and read back, and
// each reuse rule is shown to accept a micro-batch that fits and refuse one that does not.
#include "host-tensors.h"
#include "kv-cache-fixtures.h"
#include "graph/tarn-graph-inputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tarn_test;

namespace {

// Checks graph inputs against literal values worked out by hand. A typical test creates an input
// object, hangs host tensors on its fields, allocates them, builds a micro-batch, calls set_input
// and reads the tensors back. Allocation has to come after the last tensor is added and before
// set_input, which writes through their data. params_for wraps a micro-batch for can_reuse, which
// is then asked about the tensors already attached. The tests are independent of each other; the
// one piece of shared state is a call counter that its test resets.
const float NEG_INF = -INFINITY;

// Counts every token as an output; the output id test overrides that number.
llm_graph_params params_for(const tarn_ubatch & ub) {
    llm_graph_params p;
    p.ubatch = ub;
    p.n_outputs = ub.n_tokens;
    return p;
}

// Takes a flat index, so the caller adds the row offset. Any type other than F16 is read as 32-bit
// float, so only these two types may be passed.
float mask_at(const struct nabla_tensor * t, int64_t i) {
    return t->type == NABLA_TYPE_F16 ? nabla_fp16_to_fp32(((const nabla_fp16_t *) t->data)[i])
                                     : ((const float *) t->data)[i];
}

// Visible columns (value 0) of row i among the first n columns.
std::vector<int> visible(const struct nabla_tensor * t, int64_t i, int64_t n) {
    std::vector<int> v;
    for (int64_t j = 0; j < n; j++) {
        // Rows are ne[0] wide even when fewer columns carry tokens: in a 256-wide mask, row 10
        // starts at 2560, not at 150 for a batch of 15.
        if (mask_at(t, i * t->ne[0] + j) == 0.0f) {
            v.push_back((int) j);
        }
    }
    return v;
}

}   // namespace

TEST(GraphInputs, NoCacheMaskIsLowerTriangularAndPadded) {
    tarn_hparams hp;
    tarn_cparams cp;
    cp.causal_attn = true;
    for (bool f16 : {false, true}) {
        llm_graph_input_attn_no_cache inp(hp, cp);
        host_tensors h;
        inp.self_attn_mask.raw = h.add(f16 ? NABLA_TYPE_F16 : NABLA_TYPE_F32, 256, 4);
        h.alloc();
        tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 4));
        inp.set_input(&ub);
        for (int i = 0; i < 4; i++) {
            for (int j = 0; j < 256; j++) {
                // One test covers both properties: columns 4 to 255 are padding, and as they
                // exceed every row index they must be hidden just like later tokens.
                const float want = j <= i ? 0.0f : NEG_INF;
                // ASSERT ends the test at the first wrong cell instead of reporting up to 1024 of
                // them.
                ASSERT_EQ(mask_at(inp.self_attn_mask.raw, i * 256 + j), want) << i << " " << j << " f16 " << f16;
            }
        }
        EXPECT_FALSE(inp.can_reuse(params_for(ub)));   // rebuilt every time
    }
}

TEST(GraphInputs, NoCacheMaskDecisionGroups) {
    tarn_hparams hp;
    tarn_cparams cp;
    // With causal masking off, position hides nothing, so the groups alone explain what each token
    // sees.
    cp.causal_attn = false;
    llm_graph_input_attn_no_cache inp(hp, cp);
    host_tensors h;
    inp.self_attn_mask.raw = h.add(NABLA_TYPE_F32, 256, 3);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 3));
    ub.data->decision_group = {1, 2, 0};
    // The micro-batch reads through a raw pointer, which has to be set after the assignment
    // because the vector may have moved its buffer.
    ub.decision_group = ub.data->decision_group.data();
    inp.set_input(&ub);
    // Groups 1 and 2 hide each other, while group 0 sees and is seen by all. Token 0 (group 1)
    // therefore sees itself and token 2, token 1 (group 2) sees itself and token 2, and token 2
    // sees all three.
    EXPECT_EQ(visible(inp.self_attn_mask.raw, 0, 3), (std::vector<int>{0, 2}));
    EXPECT_EQ(visible(inp.self_attn_mask.raw, 1, 3), (std::vector<int>{1, 2}));
    EXPECT_EQ(visible(inp.self_attn_mask.raw, 2, 3), (std::vector<int>{0, 1, 2}));
}

TEST(GraphInputs, NoCacheSymmetricWindow) {
    struct window_case {
        bool causal_attn;
        int32_t non_causal_type;
        std::vector<int> want;   // positions seen by the token at 10
    };
    // A symmetric window of 4 reaches 2 positions to each side, so position 10 sees 8 to 12.
    // Causal attention removes 11 and 12, and non_causal_type 3 has the same effect while causal
    // attention is off.
    const window_case cases[] = {
        {false, 0, {8, 9, 10, 11, 12}},
        {true, 0, {8, 9, 10}},
        {false, 3, {8, 9, 10}},
    };
    for (const auto & c : cases) {
        tarn_hparams hp;
        hp.swa_type = TARN_SWA_TYPE_SYMMETRIC;
        hp.n_swa = 4;
        hp.non_causal_type = c.non_causal_type;
        tarn_cparams cp;
        cp.causal_attn = c.causal_attn;
        llm_graph_input_attn_no_cache inp(hp, cp);
        host_tensors h;
        inp.self_attn_mask.raw = h.add(NABLA_TYPE_F32, 256, 15);
        inp.self_attn_mask_swa.raw = h.add(NABLA_TYPE_F32, 256, 15);
        h.alloc();
        tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 15));
        inp.set_input(&ub);
        // Positions run from 0 with one token each, so a column number is also a position and row
        // 10 is the token at position 10.
        EXPECT_EQ(visible(inp.self_attn_mask_swa.raw, 10, 15), c.want) << c.causal_attn << " " << c.non_causal_type;
    }
}

TEST(GraphInputs, AttentionTemperature) {
    llm_graph_input_attn_temp log_form(8192, 0.1f, 1.0f, false);
    llm_graph_input_attn_temp pow_form(8192, 0.5f, 1.0f, true);
    host_tensors h;
    log_form.attn_scale = h.add(NABLA_TYPE_F32, 1, 1, 3);
    pow_form.attn_scale = h.add(NABLA_TYPE_F32, 1, 1, 3);
    h.alloc();
    // The last two positions lie on either side of a step in the logarithmic form: 8190 + 1 is
    // still below 8192, 8191 + 1 reaches it.
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {8190, {0}}, {8191, {0}}});
    log_form.set_input(&ub);
    pow_form.set_input(&ub);
    const auto lg = read_tensor<float>(log_form.attn_scale);
    EXPECT_EQ(lg[0], 1.0f);
    EXPECT_EQ(lg[1], 1.0f);
    // The scale jumps from exactly 1 to about 1.069 here, so the logarithmic form works on whole
    // multiples of 8192 and not on the plain ratio.
    EXPECT_FLOAT_EQ(lg[2], (float) (1.0 + 0.1 * std::log(2.0)));
    const auto pw = read_tensor<float>(pow_form.attn_scale);
    for (int i = 0; i < 3; i++) {
        // The power form has no step: position 0 already gives slightly more than 1, and position
        // 8191 gives the square root of 2, about 1.414.
        EXPECT_FLOAT_EQ(pw[i], (float) std::pow(1.0 + (ub.pos[i] + 1.0) / 8192.0, 0.5)) << i;
    }
    // Starts at position 5 instead of 0, so the power form's acceptance shows that it does not
    // compare positions. The logarithmic form refuses even though the size fits.
    tarn_ubatch same = make_kv_ubatch(kv_run(0, 5, 3));
    tarn_ubatch other = make_kv_ubatch(kv_run(0, 5, 4));
    EXPECT_FALSE(log_form.can_reuse(params_for(same)));
    EXPECT_TRUE(pow_form.can_reuse(params_for(same)));
    EXPECT_FALSE(pow_form.can_reuse(params_for(other)));
}

TEST(GraphInputs, EncoderBuckets) {
    struct bucket_case {
        tarn_pos rel;
        int32_t want;
    };
    // The 32 buckets are split by direction: a positive offset adds 16, so 3 gives 19 while -3
    // gives 3. Small distances have a bucket each, as -7 and -8 show, and far ones share the last
    // bucket of their half, so -128 and -1000 both give 15.
    const bucket_case cases[] = {{3, 19}, {-3, 3}, {0, 0}, {-128, 15}, {-1000, 15}, {-7, 7}, {-8, 8}};
    for (const auto & c : cases) {
        EXPECT_EQ(tarn_encoder_pos_bucket(0, c.rel, 32), c.want) << c.rel;
    }
    tarn_hparams hp;
    hp.n_rel_attn_bkts = 32;
    llm_graph_input_pos_bucket inp(hp);
    host_tensors h;
    inp.pos_bucket = h.add(NABLA_TYPE_I32, 2, 2);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {3, {0}}});
    inp.set_input(&ub);
    // Positions 0 and 3 are paired in both orders, giving the 19 and 3 of offsets 3 and -3 above,
    // and a token paired with itself gives 0. Swapped values in the middle would mean a transposed
    // matrix.
    EXPECT_EQ(read_tensor<int32_t>(inp.pos_bucket), (std::vector<int32_t>{0, 19, 3, 0}));
    EXPECT_FALSE(inp.can_reuse(params_for(ub)));
}

TEST(GraphInputs, OutputIds) {
    tarn_hparams hp;
    tarn_cparams cp;
    // The 2 has to agree with the number of set output flags below and with the length of out_ids.
    llm_graph_input_out_ids inp(hp, cp, 2);
    host_tensors h;
    inp.out_ids = h.add(NABLA_TYPE_I32, 2);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 6));
    ub.data->output = {0, 0, 1, 0, 0, 1};
    ub.output = ub.data->output.data();
    inp.set_input(&ub);
    EXPECT_EQ(read_tensor<int32_t>(inp.out_ids), (std::vector<int32_t>{2, 5}));
    llm_graph_params p = params_for(ub);
    // Replaces the 6 that params_for filled in. The token count stays the same for both questions,
    // so the output count alone changes the answer.
    p.n_outputs = 2;
    EXPECT_TRUE(inp.can_reuse(p));
    p.n_outputs = 3;
    EXPECT_FALSE(inp.can_reuse(p));
}

TEST(GraphInputs, MeanPoolingWeights) {
    tarn_cparams cp;
    cp.embeddings = true;
    cp.pooling_type = TARN_GRAPH_POOLING_MEAN;
    llm_graph_input_mean inp(cp);
    host_tensors h;
    inp.mean = h.add(NABLA_TYPE_F32, 6, 2);
    h.alloc();
    std::vector<kv_tok> toks = kv_run(0, 0, 3);
    for (const auto & t : kv_run(1, 0, 3)) {
        toks.push_back(t);
    }
    tarn_ubatch ub = make_kv_ubatch(toks, {true, 1, true, 2});
    // The expected weights assume that the batch holds three tokens for each sequence, so any
    // other layout stops the test here.
    ASSERT_EQ(ub.n_seq_tokens, 3u);
    inp.set_input(&ub);
    const float t = 1.0f / 3.0f;
    // One row of 6 token weights per sequence: row 0 averages tokens 0 to 2 and row 1 tokens 3 to
    // 5. The comparison is exact, so the fill must produce the same float as 1.0f / 3.0f.
    EXPECT_EQ(read_tensor<float>(inp.mean), (std::vector<float>{t, t, t, 0, 0, 0, 0, 0, 0, t, t, t}));
}

TEST(GraphInputs, ClsAndLastSelection) {
    // positions with a tie: sequence 0 at 0, 5, 5; sequence 1 at 2, 1, 1
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {5, {0}}, {5, {0}}, {2, {1}}, {1, {1}}, {1, {1}}});
    struct sel_case {
        int32_t pooling;
        bool causal;
        std::vector<int32_t> want;
    };
    // The expected values are token indices, not positions. Sequence 1 holds tokens 3 to 5 with
    // its largest position first, so its last token is 3 and its first is 4, against batch order.
    // Rank pooling takes the last token with causal attention and the first without.
    const sel_case cases[] = {
        {TARN_GRAPH_POOLING_LAST, true, {2, 3}},   // largest position, later token on a tie
        {TARN_GRAPH_POOLING_CLS, true, {0, 4}},    // smallest position, earlier token on a tie
        {TARN_GRAPH_POOLING_RANK, true, {2, 3}},
        {TARN_GRAPH_POOLING_RANK, false, {0, 4}},
    };
    for (const auto & c : cases) {
        tarn_cparams cp;
        cp.embeddings = true;
        cp.pooling_type = c.pooling;
        cp.causal_attn = c.causal;
        llm_graph_input_cls inp(cp, 0);
        host_tensors h;
        inp.cls = h.add(NABLA_TYPE_I32, 2);
        h.alloc();
        inp.set_input(&ub);
        EXPECT_EQ(read_tensor<int32_t>(inp.cls), c.want) << c.pooling << " " << c.causal;
    }
}

TEST(GraphInputs, MropeSectionOrderOnMixedBatch) {
    llm_graph_input_pos inp(4, 1);
    host_tensors h;
    // Two entries with 4 position components each.
    inp.pos = h.add(NABLA_TYPE_I32, 8);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 2));
    ub.data->pos = {10, 11, 20, 21, 30, 31, 40, 41};   // component-major, 4 components
    ub.pos = ub.data->pos.data();
    ub.n_pos = 4;
    ub.data->type = {0, 1};   // a token entry, then an embedding entry
    ub.type = ub.data->type.data();
    inp.set_input(&ub);
    // Component c of entry i sits at c * 2 + i. The token entry keeps 10, 20, 30, 40, whereas the
    // embedding entry reads 41, 21, 31, 11: its first and last components trade places and the
    // middle two stay.
    EXPECT_EQ(read_tensor<int32_t>(inp.pos), (std::vector<int32_t>{10, 41, 20, 21, 30, 31, 40, 11}));
    EXPECT_TRUE(inp.can_reuse(params_for(ub)));
    EXPECT_FALSE(inp.can_reuse(params_for(make_kv_ubatch(kv_run(0, 0, 3)))));
}

TEST(GraphInputs, RandomExpertIdsRepeatForEqualBatches) {
    llm_graph_input_moe_ids a(8), b(8);
    host_tensors h;
    a.ids = h.add(NABLA_TYPE_I32, 3, 4);
    b.ids = h.add(NABLA_TYPE_I32, 3, 4);
    h.alloc();
    tarn_ubatch ua = make_kv_ubatch(kv_run(0, 7, 4));
    // Same positions but another sequence, so equal ids show that the sequence plays no part in
    // the draw.
    tarn_ubatch ub = make_kv_ubatch(kv_run(1, 7, 4));
    a.set_input(&ua);
    b.set_input(&ub);
    const auto ids = read_tensor<int32_t>(a.ids);
    EXPECT_EQ(ids, read_tensor<int32_t>(b.ids));
    for (int t = 0; t < 4; t++) {
        // Each token owns 3 consecutive ids; a set of size 3 means that no expert was drawn twice
        // for it.
        std::set<int32_t> distinct(ids.begin() + t * 3, ids.begin() + t * 3 + 3);
        EXPECT_EQ(distinct.size(), 3u);
        // A set is sorted, so its last element is the largest id, and that must stay below the 8
        // given to the constructor.
        EXPECT_LT(*distinct.rbegin(), 8);
    }
    tarn_ubatch later = make_kv_ubatch(kv_run(0, 8, 4));
    b.set_input(&later);
    EXPECT_NE(ids, read_tensor<int32_t>(b.ids));
    // The later batch gets other ids, but its 4 tokens fit the tensor and set_input rewrites the
    // contents, so the graph can stay.
    EXPECT_TRUE(a.can_reuse(params_for(later)));
    EXPECT_FALSE(a.can_reuse(params_for(make_kv_ubatch(kv_run(0, 8, 5)))));
}

TEST(GraphInputs, EmbeddingInputsAndReuse) {
    llm_graph_input_embd inp(2);
    inp.scale = 4.0f;
    host_tensors h;
    inp.tokens = h.add(NABLA_TYPE_I32, 3);
    inp.scale_rows = h.add(NABLA_TYPE_F32, 1, 3);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 3));
    inp.set_input(&ub);
    EXPECT_EQ(read_tensor<int32_t>(inp.tokens), (std::vector<int32_t>{1000, 1001, 1002}));
    // One factor per entry, and all three entries are tokens, so each gets the input's scale.
    EXPECT_EQ(read_tensor<float>(inp.scale_rows), (std::vector<float>{4, 4, 4}));
    EXPECT_TRUE(inp.can_reuse(params_for(ub)));
    EXPECT_FALSE(inp.can_reuse(params_for(make_kv_ubatch(kv_run(0, 0, 4)))));
    // an embedding micro-batch needs the embedding tensor
    tarn_ubatch eb = make_kv_ubatch(kv_run(0, 0, 3), {false});
    // Two values for each of three entries. The token count still fits, which leaves the
    // unattached embd tensor as the reason for the refusal.
    eb.data->embd.assign(6, 0.5f);
    eb.embd = eb.data->embd.data();
    EXPECT_FALSE(inp.can_reuse(params_for(eb)));
}

TEST(GraphInputs, SamplerReuseComparesObjects) {
    // Both samplers have identical contents, so a comparison by value would wrongly accept s2 in
    // place of s1.
    tarn_sampler s1{nullptr, nullptr}, s2{nullptr, nullptr};
    llm_graph_input_sampling inp({{0, &s1}});
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 1));
    llm_graph_params p = params_for(ub);
    p.samplers = {{0, &s1}};
    EXPECT_TRUE(inp.can_reuse(p));
    p.samplers = {{0, &s2}};
    EXPECT_FALSE(inp.can_reuse(p));
    p.samplers = {{0, &s1}, {1, &s2}};
    EXPECT_FALSE(inp.can_reuse(p));
}

namespace {
// The callback is a plain function pointer and cannot capture anything, so the count has to live
// outside the test.
int g_set_input_calls = 0;
void count_set_input(struct tarn_sampler *) { g_set_input_calls++; }
}   // namespace

TEST(GraphInputs, SamplerInputServesEachSequenceOnce) {
    tarn_sampler_i with{};
    with.backend_set_input = count_set_input;
    // Zero-initialised, so its backend_set_input is null and set_input has to skip it.
    tarn_sampler_i without{};
    tarn_sampler s0{&with, nullptr}, s1{&without, nullptr};
    llm_graph_input_sampling inp({{0, &s0}, {1, &s1}});
    // three outputs of sequence 0, one of sequence 1, one of sequence 2 (no sampler)
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {1, {0}}, {2, {0}}, {0, {1}}, {0, {2}}});
    g_set_input_calls = 0;
    inp.set_input(&ub);
    // Five entries lead to one call: the repeats of sequence 0 are dropped, sequence 1's sampler
    // has no callback and sequence 2 has no sampler entry.
    EXPECT_EQ(g_set_input_calls, 1);
}

TEST(GraphInputs, CrossAttentionMaskAndEncoderRows) {
    tarn_cross cross;
    cross.n_embd = 2;
    cross.n_enc = 3;
    cross.v_embd = {1, 2, 3, 4, 5, 6};
    // The third encoder row belongs to both sequences, so it must be visible to both tokens.
    cross.seq_ids_enc = {{0}, {1}, {0, 1}};
    llm_graph_input_attn_cross mask(&cross);
    llm_graph_input_cross_embd rows(&cross);
    host_tensors h;
    mask.cross_attn_mask.raw = h.add(NABLA_TYPE_F32, 3, 2);
    rows.cross_embd = h.add(NABLA_TYPE_F32, 2, 3);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch({{0, {0}}, {0, {1}}});
    mask.set_input(&ub);
    rows.set_input(&ub);
    // One row of 3 encoder columns per token: the token of sequence 0 is barred from column 1 and
    // the token of sequence 1 from column 0.
    EXPECT_EQ(read_tensor<float>(mask.cross_attn_mask.raw), (std::vector<float>{0, NEG_INF, 0, NEG_INF, 0, 0}));
    EXPECT_EQ(read_tensor<float>(rows.cross_embd), cross.v_embd);
    EXPECT_FALSE(mask.can_reuse(params_for(ub)));
    EXPECT_FALSE(rows.can_reuse(params_for(ub)));
}

TEST(GraphInputs, StateInputOfNextTokenHeads) {
    // state rows given: only the row indices are written
    llm_graph_input_embd_h with_rows(2, 3);
    llm_graph_input_embd_h with_state(2, 3);
    host_tensors h;
    with_rows.tokens = h.add(NABLA_TYPE_I32, 2);
    with_rows.h_rows = h.add(NABLA_TYPE_I32, 2);
    with_state.tokens = h.add(NABLA_TYPE_I32, 2);
    with_state.h = h.add(NABLA_TYPE_F32, 3, 2);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 2));
    // Three state values for each of two tokens, matching the 3 by 2 tensor h.
    ub.data->embd_state = {1, 2, 3, 4, 5, 6};
    ub.embd_state = ub.data->embd_state.data();
    with_state.set_input(&ub);
    EXPECT_EQ(read_tensor<float>(with_state.h), ub.data->embd_state);
    EXPECT_EQ(read_tensor<int32_t>(with_state.tokens), (std::vector<int32_t>{1000, 1001}));
    EXPECT_TRUE(with_state.can_reuse(params_for(ub)));
    EXPECT_FALSE(with_rows.can_reuse(params_for(ub)));   // no state rows in the batch

    ub.data->embd_state_row = {7, 4};
    // With the state pointer cleared the batch carries row indices alone, which turns both reuse
    // answers around.
    ub.embd_state = nullptr;
    with_rows.set_input(&ub);
    // The indices are copied as given and in order, although both exceed the batch's token count.
    EXPECT_EQ(read_tensor<int32_t>(with_rows.h_rows), (std::vector<int32_t>{7, 4}));
    EXPECT_TRUE(with_rows.can_reuse(params_for(ub)));
    EXPECT_FALSE(with_state.can_reuse(params_for(ub)));   // state rows need the row tensor
}

TEST(GraphInputs, BatchIndicesWidened) {
    llm_graph_input_batch_idxs inp;
    host_tensors h;
    inp.idxs = h.add(NABLA_TYPE_I64, 3);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 3));
    // Unsorted and with gaps, so a fill that wrote 0, 1, 2 or sorted the values would be noticed.
    ub.data->batch_idxs = {4, 0, 9};
    inp.set_input(&ub);
    EXPECT_EQ(read_tensor<int64_t>(inp.idxs), (std::vector<int64_t>{4, 0, 9}));
    EXPECT_TRUE(inp.can_reuse(params_for(ub)));
    EXPECT_FALSE(inp.can_reuse(params_for(make_kv_ubatch(kv_run(0, 0, 2)))));
}

TEST(GraphInputs, MixedEntriesSplitIntoTokensAndSlots) {
    llm_graph_input_embd inp(2);
    host_tensors h;
    inp.tokens = h.add(NABLA_TYPE_I32, 3);
    inp.embd = h.add(NABLA_TYPE_F32, 2, 3);
    inp.mixed_tokens = h.add(NABLA_TYPE_I32, 2);
    inp.mixed_slots = h.add(NABLA_TYPE_I64, 2);
    inp.mixed_embd = h.add(NABLA_TYPE_F32, 2, 3);
    h.alloc();
    tarn_ubatch ub = make_kv_ubatch(kv_run(0, 0, 3));
    ub.data->type = {0, 1, 0};
    ub.type = ub.data->type.data();
    // There is a row for every entry, zeros for the two tokens; mixed_embd takes all rows over,
    // while the token ids are packed and need mixed_slots to tell where they belong.
    ub.data->embd = {0, 0, 7, 8, 0, 0};
    ub.embd = ub.data->embd.data();
    inp.set_input(&ub);
    EXPECT_EQ(read_tensor<int32_t>(inp.mixed_tokens), (std::vector<int32_t>{1000, 1002}));
    EXPECT_EQ(read_tensor<int64_t>(inp.mixed_slots), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(read_tensor<float>(inp.mixed_embd), ub.data->embd);
    EXPECT_TRUE(inp.can_reuse(params_for(ub)));
    // The total is still 3, but mixed_tokens and mixed_slots hold exactly 2 token entries, so the
    // total alone cannot decide reuse.
    ub.data->type = {0, 1, 1};   // one token entry fewer
    EXPECT_FALSE(inp.can_reuse(params_for(ub)));
}
