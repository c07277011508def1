// The "graniteswitch" decoder: adapters chosen per token by the router layer over the KV cache.
// Against a scalar reference (no rope), the router's ids across decodes and cache removals, the
// substitute tokens, a router gain of 0, split decodes with rope, and the load messages.
#include "arch-fixtures/arch-fixture-base.h"
#include "arch-split-check.h"
#include "models/tarn-arch-base.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

using vecd = std::vector<double>;

// NH * HD equals E, and the single KV head is shared by both query heads; sw_reference relies on
// NKV being 1. NV must exceed the activate ids 60 to 62, because prompts contain them as ordinary
// tokens.
constexpr uint32_t E = 16, NH = 2, NKV = 1, HD = 8, FF = 24, NV = 64, RANK = 4;
constexpr float EPS = 1e-5f, LOGIT_SCALE = 2.0f, RES_SCALE = 0.5f, EMBD_SCALE = 1.5f, ATTN_SCALE = 0.3f;

// Entry i of activate, entry i of substitute and adapter i + 1 belong together. Id 0 means that no
// adapter was activated, which is why the LoRA tensors have one slice more than n_adapters.
struct sw_spec {
    uint32_t n_layer = 2;
    uint32_t n_adapters = 3;
    std::vector<int32_t> activate = {60, 61, 62};   // adapters 1, 2, 3
    std::vector<int32_t> substitute = {5, 6, 7};
    bool roped = false;   // "rope.scaling.finetuned"
    // Negative marks the key as absent because 0 is a gain worth testing: it is written to the
    // file and turns the router into a plain average.
    float gain = -1.0f;   // < 0: key absent (15)
    // Sizes the tensors and the key, but delta always steps by RANK, so the reference holds just
    // for models that keep this default.
    uint32_t rank = RANK;
    // False suits models whose keys alone must get them refused: 512 blocks or 4097 adapters need
    // no weights written.
    bool tensors = true;   // false: keys only
};

// Writes keys and, unless told otherwise, seeded weights that sw_reference later reads back by
// name. The base weights come one set per block; the LoRA pairs stack the slices for the adapter
// ids along a third dimension.
arch_fixture sw_file(const sw_spec & c) {
    arch_fixture f;
    arch_spec keys;
    keys.arch = "graniteswitch";
    keys.n_embd = E;
    keys.n_layer = c.n_layer;
    keys.n_head = NH;
    keys.n_head_kv = NKV;
    keys.n_ff = FF;
    keys.n_vocab = NV;
    keys.eps = EPS;
    add_arch_keys(f.w, keys);
    const std::string a = "graniteswitch";
    f.w.add_f32(a + ".logit_scale", LOGIT_SCALE);
    f.w.add_f32(a + ".residual_scale", RES_SCALE);
    f.w.add_f32(a + ".embedding_scale", EMBD_SCALE);
    f.w.add_f32(a + ".attention.scale", ATTN_SCALE);
    f.w.add_bool(a + ".rope.scaling.finetuned", c.roped);
    f.w.add_u32(a + ".adapters.count", c.n_adapters);
    f.w.add_u32(a + ".adapters.lora_rank", c.rank);
    if (c.gain >= 0.0f) {
        f.w.add_f32(a + ".adapters.router_gain", c.gain);
    }
    f.w.add_arr(a + ".adapters.token_ids_activate", c.activate);
    f.w.add_arr(a + ".adapters.token_ids_substitute", c.substitute);
    if (!c.tensors) {
        return f;
    }
    // Slice 0 is part of the count and is filled with seeded values like the others, so rows
    // without an adapter also get a nonzero delta that the model has to apply.
    const int64_t A1 = (int64_t) c.n_adapters + 1, r = c.rank, nq = NH * HD, nkv = NKV * HD;
    seeded_weights sw(f, 5);
    sw.put("token_embd.weight", {E, NV}, 1.0f, 0.0f);
    sw.vec("output_norm.weight", E);
    sw.mat("output.weight", {E, NV});
    for (uint32_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        sw.vec(p + "attn_norm.weight", E);
        // Query, key and value share one fused matrix with 16 + 2 * 8 = 32 outputs, while their
        // LoRA pairs below are separate and sized for each part.
        sw.mat(p + "attn_qkv.weight", {E, nq + 2 * nkv});
        sw.mat(p + "attn_output.weight", {nq, E});
        sw.vec(p + "ffn_norm.weight", E);
        sw.mat(p + "ffn_gate.weight", {E, FF});
        sw.mat(p + "ffn_down.weight", {FF, E});
        sw.mat(p + "ffn_up.weight", {E, FF});
        // Input and output widths of the seven adapted projections. attn_output and ffn_down run
        // back to E, so their input is the wide side; attn_q and the rest start from E.
        const struct {
            const char * name;
            int64_t n_in, n_out;
        } pairs[] = {{"attn_q", E, nq},   {"attn_k", E, nkv}, {"attn_v", E, nkv}, {"attn_output", nq, E},
                     {"ffn_gate", E, FF}, {"ffn_up", E, FF},  {"ffn_down", FF, E}};
        for (const auto & pr : pairs) {
            // A maps n_in down to the rank and B maps the rank up to n_out. Dividing by the root
            // of the input count keeps the products at a similar size: 0.2 for 16 inputs, 0.4 for
            // rank 4.
            sw.put(p + pr.name + ".lora_a", {pr.n_in, r, A1}, 0.8f / std::sqrt((float) pr.n_in), 0.0f);
            sw.put(p + pr.name + ".lora_b", {r, pr.n_out, A1}, 0.8f / std::sqrt((float) r), 0.0f);
        }
    }
    return f;
}

// Matrix times vector in doubles. The row length is x.size(), so x must have exactly the matrix's
// input width; offset counts elements and picks a slice out of a stacked tensor.
vecd mv(const std::vector<float> & w, const vecd & x, size_t n_out, size_t offset = 0) {
    vecd y(n_out, 0.0);
    for (size_t o = 0; o < n_out; o++) {
        for (size_t i = 0; i < x.size(); i++) {
            y[o] += (double) w[offset + o * x.size() + i] * x[i];
        }
    }
    return y;
}

// B[a] (A[a] x), slices a of the [n_in, r, A1] and [r, n_out, A1] tensors.
vecd delta(const arch_fixture & f, const std::string & base, const vecd & x, size_t n_out, int a) {
    // Slice a of A starts after a * RANK rows of x.size() values: for a = 2 and 16 inputs, at
    // element 128. B is stepped in the same way by n_out * RANK, and no extra scale factor is
    // applied to the product.
    const vecd y = mv(f.at(base + ".lora_a"), x, RANK, (size_t) a * RANK * x.size());
    return mv(f.at(base + ".lora_b"), y, n_out, (size_t) a * n_out * RANK);
}

// Adds in place over the length of a; b must be at least that long.
void add_to(vecd & a, const vecd & b, double s = 1.0) {
    for (size_t i = 0; i < a.size(); i++) {
        a[i] += s * b[i];
    }
}

// The router over one sequence: softmax of +-gain over the visible tokens, the mean of their
// adapter values, clamped and rounded.
std::vector<int> ref_ids(const sw_spec & c, const std::vector<int32_t> & tokens) {
    const double gain = c.gain >= 0.0f ? c.gain : 15.0;
    std::vector<int> ids;
    for (size_t t = 0; t < tokens.size(); t++) {
        double mx = -1e300;
        std::vector<double> k(t + 1), v(t + 1);
        // Token t sees itself and what came before, so an activate token already changes its own
        // row.
        for (size_t j = 0; j <= t; j++) {
            auto it = std::find(c.activate.begin(), c.activate.end(), tokens[j]);
            // With a gain of 15 an ordinary token weighs exp(-30), about 1e-13, beside an activate
            // token, so the mean is in effect taken over the activate tokens. When none is
            // visible, the keys are equal and the values are 0, which gives id 0.
            k[j] = it != c.activate.end() ? gain : -gain;
            v[j] = it != c.activate.end() ? (double) (it - c.activate.begin() + 1) : 0.0;
            mx = std::max(mx, k[j]);
        }
        double sum = 0.0, acc = 0.0;
        for (size_t j = 0; j <= t; j++) {
            const double e = std::exp(k[j] - mx);
            sum += e;
            acc += e * v[j];
        }
        // lround takes halves away from zero: adapters 1 and 2 visible together average 1.5 and
        // give 2. The clamp keeps the result a valid slice index.
        ids.push_back((int) std::lround(std::min<double>(std::max(acc / sum, 0.0), c.n_adapters)));
    }
    return ids;
}

// Computes the logits with a full pass over the sequence and no cache. It applies no rotation, so
// it matches models with roped = false. The adapter ids come first and stay fixed through the
// layers: each token uses its own slice in every block.
std::vector<vecd> sw_reference(const sw_spec & c, const arch_fixture & f, const std::vector<int32_t> & tokens) {
    const size_t n = tokens.size();
    // Routing looks at the raw tokens, before the substitution below; after it the activate ids
    // would be gone.
    const std::vector<int> ids = ref_ids(c, tokens);
    const std::vector<float> & te = f.at("token_embd.weight");
    std::vector<vecd> x(n);
    for (size_t t = 0; t < n; t++) {
        int32_t fed = tokens[t];
        auto it = std::find(c.activate.begin(), c.activate.end(), fed);
        if (it != c.activate.end()) {
            // The activate token's own embedding row is never read: 61 is looked up as row 6.
            fed = c.substitute[(size_t) (it - c.activate.begin())];
        }
        x[t] = vecd(te.begin() + (size_t) fed * E, te.begin() + (size_t) (fed + 1) * E);
        for (double & v : x[t]) {
            v *= EMBD_SCALE;
        }
    }
    const size_t nq = NH * HD, nkv = NKV * HD;
    for (uint32_t il = 0; il < c.n_layer; il++) {
        const std::string p = "blk." + std::to_string(il) + ".";
        std::vector<vecd> h(n), q(n), k(n), v(n);
        for (size_t t = 0; t < n; t++) {
            h[t] = ref_rms_norm(x[t], f.at(p + "attn_norm.weight"), EPS);
            const vecd qkv = mv(f.at(p + "attn_qkv.weight"), h[t], nq + 2 * nkv);
            q[t] = vecd(qkv.begin(), qkv.begin() + nq);
            k[t] = vecd(qkv.begin() + nq, qkv.begin() + nq + nkv);
            v[t] = vecd(qkv.begin() + nq + nkv, qkv.end());
            // Keys and values take the adapter of the token that produced them, not that of the
            // token attending to them. This is what lets a cache keep them unchanged when a later
            // token switches adapters.
            add_to(q[t], delta(f, p + "attn_q", h[t], nq, ids[t]));
            add_to(k[t], delta(f, p + "attn_k", h[t], nkv, ids[t]));
            add_to(v[t], delta(f, p + "attn_v", h[t], nkv, ids[t]));
        }
        for (size_t t = 0; t < n; t++) {
            vecd o(nq, 0.0);
            for (size_t hh = 0; hh < NH; hh++) {
                std::vector<double> sc(t + 1);
                double mx = -1e300, sum = 0.0;
                for (size_t j = 0; j <= t; j++) {
                    double d = 0.0;
                    for (size_t i = 0; i < HD; i++) {
                        // The key has no head offset because there is one KV head: both query
                        // heads read the same 8 values.
                        d += q[t][hh * HD + i] * k[j][i];
                    }
                    sc[j] = d * ATTN_SCALE;
                    mx = std::max(mx, sc[j]);
                }
                // Turns the scores into unnormalised softmax weights in place and gathers their
                // sum; the division happens where the values are mixed.
                for (double & e : sc) {
                    e = std::exp(e - mx);
                    sum += e;
                }
                for (size_t j = 0; j <= t; j++) {
                    for (size_t i = 0; i < HD; i++) {
                        o[hh * HD + i] += sc[j] / sum * v[j][i];
                    }
                }
            }
            vecd attn = mv(f.at(p + "attn_output.weight"), o, E);
            // The delta takes the same input as the base matrix, here the joined head outputs, and
            // is added before the residual multiplier applies.
            add_to(attn, delta(f, p + "attn_output", o, E, ids[t]));
            vecd ffn_inp = x[t];
            add_to(ffn_inp, attn, RES_SCALE);
            const vecd cn = ref_rms_norm(ffn_inp, f.at(p + "ffn_norm.weight"), EPS);
            vecd g = mv(f.at(p + "ffn_gate.weight"), cn, FF);
            add_to(g, delta(f, p + "ffn_gate", cn, FF, ids[t]));
            vecd u = mv(f.at(p + "ffn_up.weight"), cn, FF);
            add_to(u, delta(f, p + "ffn_up", cn, FF, ids[t]));
            vecd m(FF);
            for (size_t i = 0; i < FF; i++) {
                // SiLU of the gate times the up projection. Both factors already contain their
                // adapter deltas.
                m[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
            }
            vecd d = mv(f.at(p + "ffn_down.weight"), m, E);
            add_to(d, delta(f, p + "ffn_down", m, E, ids[t]));
            add_to(ffn_inp, d, RES_SCALE);
            // Overwriting x inside the token loop does not disturb later tokens, since their
            // queries, keys and values were computed in the loop before.
            x[t] = ffn_inp;
        }
    }
    std::vector<vecd> logits;
    for (size_t t = 0; t < n; t++) {
        vecd l = mv(f.at("output.weight"), ref_rms_norm(x[t], f.at("output_norm.weight"), EPS), NV);
        for (double & e : l) {
            e /= LOGIT_SCALE;
        }
        logits.push_back(l);
    }
    return logits;
}

// Decodes tokens at positions from p0 in one micro-batch; returns the router's adapter ids (empty
// when the decode fails).
std::vector<int> decode_ids(tarn_context * ctx, arch_name_log & log, const std::vector<int32_t> & tokens, tarn_pos p0) {
    // Drops the ids of the previous call; otherwise a decode that records nothing would hand back
    // old values as if they were new.
    log.values.erase("adapter_ids");
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        // Positions are set by hand and run on from p0, so a caller continues a sequence by
        // passing the position after the last one it used.
        const tarn_pos pos = p0 + (tarn_pos) i;
        if (idx < 0 || !tarn_batch_ext_set_pos_multi(b.get(), idx, &pos)) {
            return {};
        }
        tarn_batch_ext_set_output(b.get(), idx, true);
    }
    if (tarn_process(ctx, 1, b.get()) != 0) {
        return {};
    }
    std::vector<int> ids;
    auto it = log.values.find("adapter_ids");
    if (it != log.values.end()) {
        for (float v : it->second) {
            // The log holds floats and the cast cuts off any fraction, so the comparison rests on
            // the router having rounded already.
            ids.push_back((int) v);
        }
    }
    return ids;
}

}   // namespace

// Without an activate token every row uses slice 0; an activate token of adapter 2 moves itself and
// the rest onto slice 2. Both equal the reference (f32 tolerances).
TEST(ArchGraniteSwitch, MatchesReference) {
    model_dir dir;
    const sw_spec c;
    const arch_fixture f = sw_file(c);
    arch_model_ptr model = load_arch_fixture_quiet(f, dir, "gsw");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->hparams.n_layer(), c.n_layer);
    // The router takes one extra layer behind the decoder blocks. It counts in n_layer_all but not
    // in n_layer, and its index is c.n_layer, 2 here, which is the layer the next check asks
    // about.
    EXPECT_EQ(model->hparams.n_layer_all, c.n_layer + 1);
    EXPECT_FALSE(model->hparams.has_rope(c.n_layer));
    // The prompts differ at index 2 alone, 22 against 61, so the activate token is what separates
    // the two results.
    const std::vector<std::vector<int32_t>> prompts = {{1, 9, 22, 3, 40, 11}, {1, 9, 61, 3, 40, 11}};
    for (const auto & tokens : prompts) {
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        const std::vector<std::vector<float>> rows = decode_rows(ctx.get(), tokens, {}, {tokens.size()}, NV);
        ASSERT_EQ(rows.size(), tokens.size());
        EXPECT_LT(max_abs_diff(rows, sw_reference(c, f, tokens)), 2e-4);
    }
    // Pins the reference router to ids worked out by hand: 61 belongs to adapter 2 and stands at
    // index 2, so the two rows before it stay at 0.
    EXPECT_EQ(ref_ids(c, prompts[1]), (std::vector<int>{0, 0, 2, 2, 2, 2}));
}

// The router's ids: carried into the next decode by the cached keys and values, gone with the
// activate token's cells; two visible activate tokens average; a gain of 0 takes the plain mean.
TEST(ArchGraniteSwitch, RouterIdsAcrossDecodesAndRemovals) {
    model_dir dir;
    const sw_spec c;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-ids");
    ASSERT_NE(model, nullptr);
    arch_name_log log;
    log.watch = {"adapter_ids"};
    arch_context_ptr ctx = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(decode_ids(ctx.get(), log, {1, 2, 61, 3}, 0), (std::vector<int>{0, 0, 2, 2}));
    // Neither 4 nor 5 activates anything; the 2 can come only from the entry that token 61 left in
    // the cache.
    EXPECT_EQ(decode_ids(ctx.get(), log, {4, 5}, 4), (std::vector<int>{2, 2}));
    // Takes out position 2, where 61 sits. The tokens after it ran under adapter 2, but to the
    // router they count as ordinary tokens with value 0, so the next decode falls back to 0.
    ASSERT_TRUE(tarn_memory_seq_rm(tarn_get_memory(ctx.get()), 0, 2, 3));
    EXPECT_EQ(decode_ids(ctx.get(), log, {7}, 6), (std::vector<int>{0}));

    arch_context_ptr ctx2 = make_arch_context(model.get(), log.options());
    ASSERT_NE(ctx2, nullptr);
    // Once 62 arrives, adapters 1 and 3 are both visible and average to 2, an adapter that neither
    // token asked for. Token 8 in between hardly weighs in.
    EXPECT_EQ(decode_ids(ctx2.get(), log, {60, 8, 62, 9}, 0), (std::vector<int>{1, 1, 2, 2}));

    sw_spec flat = c;
    flat.gain = 0.0f;
    arch_model_ptr model0 = load_arch_fixture_quiet(sw_file(flat), dir, "gsw-gain0");
    ASSERT_NE(model0, nullptr);
    arch_context_ptr ctx3 = make_arch_context(model0.get(), log.options());
    ASSERT_NE(ctx3, nullptr);
    // plain means 1, 2, 4/3, 1
    EXPECT_EQ(decode_ids(ctx3.get(), log, {60, 62, 1, 2}, 0), (std::vector<int>{1, 2, 1, 1}));
    // The same ids from the reference, which ties its handling of a zero gain to the model's.
    EXPECT_EQ(ref_ids(flat, {60, 62, 1, 2}), (std::vector<int>{1, 2, 1, 1}));
}

// The activate token is fed as its substitute: same logits as the substitute itself when the
// adapter in force is the same (adapter 2 before both).
TEST(ArchGraniteSwitch, ActivateTokenFedAsItsSubstitute) {
    model_dir dir;
    const sw_spec c;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-sub");
    ASSERT_NE(model, nullptr);
    // 6 is the substitute of 61, so the last tokens embed alike. The router sees two activate
    // tokens in a and one in b, yet both average to 2 and the adapter matches as well.
    const std::vector<int32_t> a = {61, 3, 61}, b = {61, 3, 6};
    arch_context_ptr ca = make_arch_context(model.get()), cb = make_arch_context(model.get());
    ASSERT_NE(ca, nullptr);
    ASSERT_NE(cb, nullptr);
    const auto ra = decode_rows(ca.get(), a, {}, {a.size()}, NV);
    const auto rb = decode_rows(cb.get(), b, {}, {b.size()}, NV);
    ASSERT_EQ(ra.size(), 3u);
    ASSERT_EQ(rb.size(), 3u);
    // Compares just the last row, where the inputs differ. Both sides come from the same model, so
    // the bound can be much tighter than the one against the reference.
    EXPECT_LT(max_abs_diff({ra[2]}, {rb[2]}), 1e-6);
}

// With rope: one micro-batch, 3 + 3 and token by token agree; a micro-batch of embeddings fails
// the decode instead of aborting.
TEST(ArchGraniteSwitch, SplitDecodesWithRopeAndEmbeddingsRefused) {
    model_dir dir;
    sw_spec c;
    // The reference has no rotation, so this model is checked against itself under different
    // splits.
    c.roped = true;
    arch_model_ptr model = load_arch_fixture_quiet(sw_file(c), dir, "gsw-rope");
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(model->hparams.has_rope(0));
    const std::vector<int32_t> tokens = {1, 9, 61, 3, 40, 11};
    ASSERT_EQ(expect_split_invariant(model.get(), tokens, NV).size(), tokens.size());

    arch_context_ptr ctx = make_arch_context(model.get());
    ASSERT_NE(ctx, nullptr);
    arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
    const std::vector<float> row(E, 0.1f);
    // Adding the row and setting its position succeed; the refusal is expected from tarn_process.
    // A row of embeddings has no token id that could be compared with the activate list.
    const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, E});
    ASSERT_GE(idx, 0);
    const tarn_pos pos = 0;
    ASSERT_TRUE(tarn_batch_ext_set_pos_multi(b.get(), idx, &pos));
    tarn_batch_ext_set_output(b.get(), idx, true);
    EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
}

// The five load messages; 4096 adapters and rank 4096 are accepted by the checks.
TEST(ArchGraniteSwitch, LoadTable) {
    struct row {
        const char * label;
        sw_spec c;
        const char * error;   // null: loads
    };
    sw_spec many;
    many.n_layer = 1;
    many.n_adapters = 4096;
    // Rank 1 and a single block keep the file small in spite of 4097 slices per LoRA tensor.
    many.rank = 1;
    many.activate.clear();
    many.substitute.clear();
    for (int32_t i = 0; i < 4096; i++) {
        // These ids run from 1000 to 5095, far past the vocabulary of 64, and the model is still
        // expected to load: the range message concerns substitutes, which the modulo keeps within
        // 0 to 63.
        many.activate.push_back(1000 + i);
        many.substitute.push_back(i % NV);
    }
    sw_spec too_many = many;
    // The arrays still hold 4096 entries and so disagree with the count too. The expected message
    // names the count, which means that check has to come before the array check.
    too_many.n_adapters = 4097;
    too_many.tensors = false;
    sw_spec rank = sw_spec();
    rank.rank = 4097;
    rank.tensors = false;
    sw_spec arrays = sw_spec();
    arrays.substitute = {5, 6};
    arrays.tensors = false;
    sw_spec blocks = sw_spec();
    blocks.n_layer = 512;
    blocks.tensors = false;
    sw_spec sub = sw_spec();
    // 64 is the first id past a vocabulary of 64. This model keeps its tensors, so the bad id is
    // its one departure from the default that loads.
    sub.substitute = {5, 6, 64};
    const row rows[] = {
        {"4096 adapters", many, nullptr},
        {"4097 adapters", too_many, "graniteswitch: invalid adapter count 4097"},
        {"rank 4097", rank, "graniteswitch: invalid lora rank 4097"},
        {"short substitute array", arrays,
         "graniteswitch: adapter token id arrays (3 activate, 2 substitute) do not match adapter count 3"},
        {"512 blocks", blocks, "graniteswitch: block count 512 exceeds TARN_MAX_LAYERS"},
        {"substitute past the vocabulary", sub, "graniteswitch: substitute token id 64 out of range [0, 64)"},
    };
    model_dir dir;
    for (const row & r : rows) {
        SCOPED_TRACE(r.label);
        std::string errors;
        arch_model_ptr m = load_arch_fixture_quiet(sw_file(r.c), dir, "gsw-load", &errors);
        // Checks both directions: a row without a message must load, and a row with one must yield
        // no model. The text is then searched for within the log, so other lines around it do no
        // harm.
        EXPECT_EQ(m != nullptr, r.error == nullptr) << errors;
        if (r.error != nullptr) {
            EXPECT_NE(errors.find(r.error), std::string::npos) << errors;
        }
    }
}
