// GLM-4 (sandwich norms, fused SwiGLU up projection) and GLM-4 MoE (per-head Q/K norms, sigmoid
// routing with a selection bias, shared experts, one next-n layer and its MTP graph) against the
// scalar reference, with batch splits, precision marks, load rules and refusals.
#include "arch-fixtures/arch-fixture-base.h"
#include "models/tarn-arch-base.h"
#include "tarn-log-capture.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Eight ids, id 0 among them. The splits {8}, {3, 5} and eight ones in expect_reference_and_splits
// each add up to this length, so a change here must change them too.
const std::vector<int32_t> TOKENS = {4, 22, 9, 31, 0, 57, 13, 40};

// Leaves the sizes and the rest at arch_spec's defaults. The tests copy the returned spec and
// adjust single fields, such as tied_output.
arch_spec glm4_spec() {
    arch_spec s;
    s.arch = "glm4";
    s.post_norms = true;
    s.fused_up = true;
    return s;
}

// One dense lead layer, then experts (4, 2 used) with one shared expert.
arch_spec glm4moe_spec(int gating) {
    // These fields drive both the fixture's tensors and the scalar reference, while some of the
    // file's metadata is written separately by add_moe_keys; the two have to describe the same
    // model.
    arch_spec s;
    s.arch = "glm4moe";
    s.n_layer = 2;
    s.neox = true;
    s.qk_norm = arch_spec::QK_NORM_HEAD_PRE;
    s.ffn_norm_name = "post_attention_norm";
    // With n_layer 2 this makes layer 0 dense and layer 1 an expert layer, which is why the tests
    // look for router and shared-expert tensors in layers[1].
    s.n_dense_lead = 1;
    s.n_expert = 4;
    s.n_expert_used = 2;
    s.n_ff_exp = 16;
    s.n_ff_shexp = 16;
    s.shexp_plain = true;
    s.sel_bias = true;
    // The routing function the reference computes, 1 for softmax or 2 for sigmoid. Unlike
    // add_moe_keys, it has no 0 for "not stated", so a file without the key is paired with 2 here.
    s.moe_gating = gating;
    s.moe_norm_w = true;
    return s;
}

// The glm4moe keys beyond the common ones; gating 0 leaves its key out.
void add_moe_keys(arch_fixture & f, int gating, uint32_t n_nextn = 0) {
    // The values repeat n_dense_lead, the shared expert and moe_norm_w of glm4moe_spec; changing
    // one side alone makes the loaded model and the reference disagree.
    f.w.add_u32("glm4moe.leading_dense_block_count", 1);
    f.w.add_u32("glm4moe.expert_shared_count", 1);
    f.w.add_bool("glm4moe.expert_weights_norm", true);
    if (gating != 0) {
        f.w.add_u32("glm4moe.expert_gating_func", (uint32_t) gating);
    }
    // A file without next-n layers omits the key altogether instead of storing zero, so the
    // loader's default is exercised.
    if (n_nextn != 0) {
        f.w.add_u32("glm4moe.nextn_predict_layers", n_nextn);
    }
}

// Writes the fixture into dir and loads it again through the public loader. The result is null
// when the load is refused. Captured lines are appended to *log, not assigned, so a caller that
// reuses its string has to clear it first.
arch_model_ptr load_with(const arch_fixture & f, const model_dir & dir, const std::string & name, bool nextn,
                         std::string * log = nullptr) {
    // Must exist before the load call, since the refusal messages that tests search for are
    // emitted during it.
    tarn_log_capture quiet;
    const std::string path = dir.write(f.w, name + ".nabf");
    tarn_model_params p = tarn_model_default_params();
    p.load_nextn = nextn;
    arch_model_ptr m(tarn_model_load_from_file(path.c_str(), p));
    for (const std::string & l : quiet.lines()) {
        if (log != nullptr) {
            *log += l;
        }
    }
    return m;
}

// Logits of TOKENS decoded as one batch, as 3 + 5 and one at a time, against the reference.
void expect_reference_and_splits(const arch_spec & s, const arch_fixture & f, tarn_model * model, double tol) {
    // The ASSERTs below return from this helper alone; the calling test goes on with its next
    // statement after a fatal failure here.
    std::vector<std::vector<float>> runs[3];
    const std::vector<size_t> splits[3] = {{8}, {3, 5}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (int k = 0; k < 3; k++) {
        // Each split gets a new context, so cells cached by the previous run cannot take part in
        // this one.
        arch_context_ptr ctx = make_arch_context(model);
        ASSERT_NE(ctx, nullptr);
        runs[k] = decode_rows(ctx.get(), TOKENS, {}, splits[k], s.n_vocab);
        ASSERT_EQ(runs[k].size(), TOKENS.size()) << k;
    }
    // The split runs are held to the single-batch run and only that run to the reference, which
    // separates a batching error from an arithmetic one. A split run may therefore differ from the
    // reference by almost 1e-4 + tol.
    EXPECT_LT(max_abs_diff(runs[1], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[2], runs[0]), 1e-4);
    EXPECT_LT(max_abs_diff(runs[0], arch_reference(s, f).run(TOKENS, positions_from(0, TOKENS.size())).logits), tol);
}

// A glm4moe file with a trunk of `trunk` layers and n_nextn next-n layers (experts, with the
// next-n weights; embed_tokens, shared_head_head and shared_head_norm only when `own_head`).
struct mtp_file {
    // Describes the two trunk layers alone, although the fixture beside it also contains blk.2 and
    // onwards.
    arch_spec trunk_spec;   // the reference of the trunk
    arch_fixture f;
};

// Draws the trunk and the next-n layers as one longer decoder, then adds the next-n tensors on
// top. With n_nextn 1 the file has three blocks: 0 dense, 1 experts, 2 the next-n layer, itself an
// expert layer.
mtp_file make_mtp_file(uint32_t n_nextn, bool own_head) {
    mtp_file m;
    arch_spec all = glm4moe_spec(2);
    all.n_layer = 2 + n_nextn;   // next-n layers drawn as expert layers
    m.f = make_arch_fixture(all);
    // Gating 0 leaves the routing key out, so the loader has to arrive at sigmoid by itself to
    // match the glm4moe_spec(2) used by the reference.
    add_moe_keys(m.f, 0, n_nextn);
    m.trunk_spec = glm4moe_spec(2);
    // The fixed seed gives the same weights on each run, so a failure can be repeated.
    std::mt19937 rng(77);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t E = all.n_embd;
    // Stores each tensor twice: in the file the model loads and in the weights map the reference
    // reads. Values lie in offset ± scale, so 0.25 and 1.0 give norm weights between 0.75 and
    // 1.25, clear of zero.
    auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        std::vector<float> v((size_t) n);
        for (float & x : v) {
            x = offset + scale * dist(rng);
        }
        m.f.w.add_tensor_from_f32(name, NABLA_TYPE_F32, ne, v);
        m.f.weights[name] = v;
    };
    for (uint32_t k = 0; k < n_nextn; k++) {
        const std::string p = "blk." + std::to_string(2 + k) + ".nextn.";
        // The first extent is the input width: each of the E output rows holds 2E weights, the
        // layout mtp_reference indexes as o * 2E + i. Dividing by sqrt(2E) keeps a sum over 2E
        // terms from growing with the width.
        add(p + "eh_proj.weight", {2 * E, E}, 1.0f / std::sqrt(2.0f * (float) E), 0.0f);
        add(p + "enorm.weight", {E}, 0.25f, 1.0f);
        add(p + "hnorm.weight", {E}, 0.25f, 1.0f);
        // Without these three tensors the layer has to fall back to the trunk's embeddings, output
        // norm and head; mtp_reference makes the same substitution.
        if (own_head) {
            add(p + "embed_tokens.weight", {E, all.n_vocab}, 1.0f, 0.0f);
            add(p + "shared_head_head.weight", {E, all.n_vocab}, 1.0f / std::sqrt((float) E), 0.0f);
            add(p + "shared_head_norm.weight", {E}, 0.25f, 1.0f);
        }
    }
    return m;
}

// The next-n layer in double precision: rows x = eh_proj [enorm(e); hnorm(h)], then the layer as a
// one-layer expert decoder whose output norm and head are the next-n head's.
arch_ref_out mtp_reference(const mtp_file & m, const std::vector<int32_t> & tokens,
                           const std::vector<std::vector<float>> & h) {
    // The first block after the two trunk layers. The function handles this one block, so it fits
    // files made with a single next-n layer.
    const uint32_t il = 2;
    const size_t E = m.trunk_spec.n_embd;
    const std::string p = "blk." + std::to_string(il) + ".";
    arch_spec one = m.trunk_spec;
    one.n_layer = 1;
    // The copied spec has one dense lead layer; left at 1, the single remaining layer would be
    // computed as dense although its weights are those of an expert layer.
    one.n_dense_lead = 0;
    arch_fixture lf;
    for (const auto & [name, v] : m.f.weights) {
        // Renames the layer's ordinary tensors to block 0, for example blk.2.attn_output.weight to
        // blk.0.attn_output.weight. The dot ending the prefix keeps blk.20 from matching blk.2,
        // and the .nextn. tensors are left out because they are applied by hand below.
        if (name.rfind(p, 0) == 0 && name.find(".nextn.") == std::string::npos) {
            lf.weights["blk.0." + name.substr(p.size())] = v;
        }
    }
    const std::vector<float> * own_norm = m.f.find(p + "nextn.shared_head_norm.weight");
    const std::vector<float> * own_head = m.f.find(p + "nextn.shared_head_head.weight");
    const std::vector<float> * own_embd = m.f.find(p + "nextn.embed_tokens.weight");
    // Each of the three tensors falls back on its own, so a file that has just some of them is
    // still handled.
    lf.weights["output_norm.weight"] = own_norm != nullptr ? *own_norm : m.f.at("output_norm.weight");
    lf.weights["output.weight"] = own_head != nullptr ? *own_head : m.f.at("output.weight");
    const std::vector<float> & table = own_embd != nullptr ? *own_embd : m.f.at("token_embd.weight");
    lf.weights["token_embd.weight"] = table;
    // Root-mean-square norm: x / sqrt(mean(x^2) + eps) * w. For x = {3, 4} the mean square is
    // 12.5, so with unit weights and a negligible eps the result is about {0.849, 1.131}.
    auto rms = [&](const std::vector<double> & x, const std::vector<float> & w) {
        double ss = 0.0;
        for (double v : x) {
            ss += v * v;
        }
        const double r = 1.0 / std::sqrt(ss / (double) x.size() + (double) one.eps);
        std::vector<double> y(x.size());
        for (size_t i = 0; i < x.size(); i++) {
            y[i] = x[i] * r * w[i];
        }
        return y;
    };
    // Built once lf is filled, and lf stays alive until run has returned.
    arch_reference ref(one, lf);
    const std::vector<float> & eh = m.f.at(p + "nextn.eh_proj.weight");
    for (size_t t = 0; t < tokens.size(); t++) {
        // Copies row tokens[t] of the embedding table: token 9 takes elements 9E up to but not
        // including 10E.
        std::vector<double> e(table.begin() + (long) (tokens[t] * E), table.begin() + (long) ((tokens[t] + 1) * E));
        std::vector<double> hv(h[t].begin(), h[t].end());
        // The embedding half goes first and the hidden-state half second. The order is part of the
        // result, because the first E columns of eh_proj belong to the embedding; swapping the
        // halves gives another x.
        std::vector<double> cat = rms(e, m.f.at(p + "nextn.enorm.weight"));
        const std::vector<double> hn = rms(hv, m.f.at(p + "nextn.hnorm.weight"));
        cat.insert(cat.end(), hn.begin(), hn.end());
        std::vector<float> x(E);
        for (size_t o = 0; o < E; o++) {
            // Summed in double and narrowed once at the end, so rounding does not build up over
            // the 2E terms.
            double acc = 0.0;
            for (size_t i = 0; i < 2 * E; i++) {
                acc += (double) eh[o * 2 * E + i] * cat[i];
            }
            x[o] = (float) acc;
        }
        // Filed under the token's place in the list, not its id, so a repeated token can still
        // carry a different hidden state.
        ref.embd_rows[t] = x;
    }
    return ref.run(tokens, positions_from(0, tokens.size()));
}

// Builds a context of the requested type and returns null if it is refused, which MtpRefusals
// relies on.
arch_context_ptr make_ctx(tarn_model * model, int32_t ctx_type, arch_name_log * log = nullptr) {
    tarn_context_params p = tarn_context_default_params();
    p.n_ctx = 64;
    p.n_batch = 64;
    // Larger than any token list decoded here, so a call to decode fits into one micro-batch and
    // the row counts read from a graph cover all its tokens.
    p.n_ubatch = 64;
    p.n_seq_max = 1;
    p.n_threads = 4;
    p.n_threads_batch = 4;
    // Full-precision keys and values keep the cache from adding rounding of its own to comparisons
    // made at 1e-4.
    p.type_k = NABLA_TYPE_F32;
    p.type_v = NABLA_TYPE_F32;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_type = ctx_type;
    if (log != nullptr) {
        p.cb_eval = arch_name_log::eval;
        // The context is given the raw address, so the log has to be declared before the context
        // and outlive it.
        p.cb_eval_user_data = log;
    }
    return arch_context_ptr(tarn_init_from_model(model, p));
}

// Decodes the tokens as one batch; the outputs are the tokens whose flag is set. With states, every
// token carries its row of `states` (the MTP input).
int32_t decode(tarn_context * ctx, const std::vector<int32_t> & tokens, const std::vector<bool> & out,
               const std::vector<std::vector<float>> * states = nullptr) {
    // Returns the status of tarn_process, 0 on success. Positions start at 0 in each call, so
    // callers use a fresh context per call; a second call on the same one would repeat positions.
    // out, and states when given, need an entry for each token.
    arch_batch_ptr b(tarn_batch_ext_init(ctx));
    for (size_t i = 0; i < tokens.size(); i++) {
        const int32_t idx = tarn_batch_ext_add_token(b.get(), 0, tokens[i]);
        const tarn_pos p = (tarn_pos) i;
        tarn_batch_ext_set_pos_multi(b.get(), idx, &p);
        tarn_batch_ext_set_output(b.get(), idx, out[i]);
        if (states != nullptr) {
            const std::vector<float> & row = (*states)[i];
            // Passes a view of one row of row.size() floats into the caller's vectors, which stay
            // alive until the batch has been processed.
            tarn_batch_ext_set_embd_state(b.get(), idx, {row.data(), 1, row.size()});
        }
    }
    return tarn_process(ctx, 1, b.get());
}

}   // namespace

// glm4 and glm4moe (sigmoid routing by default, softmax when the file says 1) equal the reference
// however the tokens are split into batches.
TEST(ArchGlm4, ReferenceAndBatchSplits) {
    // Declared ahead of the models and contexts, so it is destroyed after them.
    real_kv_cache_class kv;
    model_dir dir;
    {
        SCOPED_TRACE("glm4");
        const arch_spec s = glm4_spec();
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_with(f, dir, "glm4", false);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
    {
        SCOPED_TRACE("glm4 tied head");
        arch_spec s = glm4_spec();
        s.tied_output = true;
        const arch_fixture f = make_arch_fixture(s);
        arch_model_ptr model = load_with(f, dir, "glm4-tied", false);
        ASSERT_NE(model, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
    for (int gating : {0, 1}) {
        SCOPED_TRACE("glm4moe gating " + std::to_string(gating));
        // The spec gets the effective function and add_moe_keys the raw choice: for 0 the file is
        // silent and the reference uses 2, for 1 both say 1. The hparams check below confirms that
        // the loader filled in the 2.
        const arch_spec s = glm4moe_spec(gating == 0 ? 2 : 1);
        arch_fixture f = make_arch_fixture(s);
        add_moe_keys(f, gating);
        arch_model_ptr model = load_with(f, dir, "glm4moe-" + std::to_string(gating), false);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->hparams.expert_gating_func, gating == 0 ? 2u : 1u);
        EXPECT_EQ(model->layers[0].ffn_gate_inp, nullptr);   // the dense lead layer
        EXPECT_NE(model->layers[1].ffn_gate_shexp, nullptr);
        expect_reference_and_splits(s, f, model.get(), 1e-4);
    }
}

// 40 trunk layers are "9B" with or without a next-n layer, whose weights stay unloaded; the output
// products carry precision 15.
TEST(ArchGlm4, SizeLabelSkippedNextnLayerAndPrecisionMarks) {
    // The next-n case asks for next-n loading explicitly, so the null tensors checked below come
    // from the architecture and not from the load flag.
    real_kv_cache_class kv;
    model_dir dir;
    for (uint32_t n_nextn : {0u, 1u}) {
        SCOPED_TRACE(n_nextn);
        arch_spec s = glm4_spec();
        // The narrow width keeps a file of 40 or 41 layers small; the size label checked here does
        // not need a realistic width.
        s.n_embd = 16;
        s.n_ff = 16;
        // The file's layer count includes the next-n layer: 41 layers with one next-n layer are
        // reported as 40 by n_layer(), and index 40 is the skipped one.
        s.n_layer = 40 + n_nextn;
        arch_fixture f = make_arch_fixture(s);
        if (n_nextn != 0) {
            f.w.add_u32("glm4.nextn_predict_layers", n_nextn);
            // 32 is twice the width of 16, for the joined embedding and hidden state. Constant
            // data will do because nothing is decoded with this model.
            f.w.add_tensor_from_f32("blk.40.nextn.eh_proj.weight", NABLA_TYPE_F32, {32, 16},
                                    std::vector<float>(32 * 16, 0.0f));
            for (const char * n : {"enorm", "hnorm", "shared_head_norm"}) {
                f.w.add_tensor_from_f32(std::string("blk.40.nextn.") + n + ".weight", NABLA_TYPE_F32, {16},
                                        std::vector<float>(16, 1.0f));
            }
            for (const char * n : {"embed_tokens", "shared_head_head"}) {
                f.w.add_tensor_from_f32(std::string("blk.40.nextn.") + n + ".weight", NABLA_TYPE_F32,
                                        {16, (int64_t) s.n_vocab}, std::vector<float>(16 * s.n_vocab, 0.0f));
            }
        }
        std::string log;
        arch_model_ptr model = load_with(f, dir, "glm4-40-" + std::to_string(n_nextn), true, &log);
        ASSERT_NE(model, nullptr) << log;
        EXPECT_EQ(model->type_name(), "9B");
        EXPECT_EQ(model->hparams.n_layer(), 40u);
        if (n_nextn != 0) {
            EXPECT_EQ(model->layers[40].attn_norm, nullptr);
            EXPECT_EQ(model->layers[40].nextn_eh_proj, nullptr);
        }
        const tarn_layer & l0 = model->layers[0];
        // at() throws when the weight has no entry, which the test framework reports as a failure,
        // so a missing mark cannot pass as a match.
        EXPECT_EQ(model->weight_op_prec.at(l0.wo), 15);
        EXPECT_EQ(model->weight_op_prec.at(l0.ffn_down), 15);
        EXPECT_EQ(model->weight_op_prec.count(l0.ffn_up), 0u);
    }
    // glm4moe marks its shared-expert down projection too, and the product nodes carry the mark
    const arch_spec s = glm4moe_spec(2);
    arch_fixture f = make_arch_fixture(s);
    add_moe_keys(f, 0);
    arch_model_ptr model = load_with(f, dir, "glm4moe-prec", false);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->weight_op_prec.at(model->layers[1].ffn_down_shexp), 15);
    EXPECT_EQ(model->weight_op_prec.at(model->layers[0].ffn_down), 15);
    // The mark goes to the shared expert's down projection but not to the routed experts' one,
    // which is why the set expected below has no ffn_down_exps.
    EXPECT_EQ(model->weight_op_prec.count(model->layers[1].ffn_down_exps), 0u);
    // Evaluation callback that collects the names of weights whose matrix product carries
    // precision 15. It reads just the node's operation, mark and first source, so the ask call is
    // enough and it returns false each time.
    struct prec_seen {
        std::set<std::string> marked;
        static bool eval(struct nabla_tensor * t, bool ask, void * ud) {
            auto * self = static_cast<prec_seen *>(ud);
            // products of a weight (attention products carry their own precision)
            if (ask && t->op == NABLA_OP_MUL_MAT && nabla_get_op_prec(t) == 15 &&
                std::string(nabla_get_name(t->src[0])).rfind("blk.", 0) == 0) {
                // A set, so a weight seen in several graphs or nodes is recorded once and the
                // comparison does not depend on evaluation order.
                self->marked.insert(nabla_get_name(t->src[0]));
            }
            return false;
        }
    } seen;
    arch_ctx_options o;
    o.cb_eval = prec_seen::eval;
    o.cb_eval_user_data = &seen;
    arch_context_ptr ctx = make_arch_context(model.get(), o);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    std::string names;
    for (const std::string & n : seen.marked) {
        names += n + " ";
    }
    // One attention output per layer, the dense down projection of layer 0 and the shared-expert
    // one of layer 1. Comparing whole sets also catches an unexpected extra mark.
    const std::set<std::string> want = {"blk.0.attn_output.weight", "blk.1.attn_output.weight", "blk.0.ffn_down.weight",
                                        "blk.1.ffn_down_shexp.weight"};
    EXPECT_EQ(seen.marked, want) << names;
}

// A micro-batch of embeddings without rope sections is refused as a decode failure and nothing of
// it is placed; the context still decodes tokens afterwards.
TEST(ArchGlm4, EmbeddingsWithoutRopeSectionsAreRefused) {
    real_kv_cache_class kv;
    model_dir dir;
    for (const char * arch : {"glm4", "glm4moe"}) {
        SCOPED_TRACE(arch);
        const bool moe = std::string(arch) == "glm4moe";
        const arch_spec s = moe ? glm4moe_spec(2) : glm4_spec();
        arch_fixture f = make_arch_fixture(s);
        if (moe) {
            add_moe_keys(f, 0);
        }
        arch_model_ptr model = load_with(f, dir, std::string(arch) + "-mm", false);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_arch_context(model.get());
        ASSERT_NE(ctx, nullptr);
        std::vector<float> row(s.n_embd, 0.5f);
        arch_batch_ptr b(tarn_batch_ext_init(ctx.get()));
        for (int i = 0; i < 2; i++) {
            // The entries get an output flag but no position call, unlike those in decode, so the
            // batch carries plain embeddings without rope sections.
            const int32_t idx = tarn_batch_ext_add_embd(b.get(), 0, {row.data(), 1, row.size()});
            ASSERT_GE(idx, 0);
            tarn_batch_ext_set_output(b.get(), idx, true);
        }
        std::string log;
        {
            // The inner block ends the capture before the checks and the later decode, so their
            // own log lines are not swallowed.
            tarn_log_capture cap;
            EXPECT_NE(tarn_process(ctx.get(), 1, b.get()), 0);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("This NABF does not support multimodal. Please reconvert it."), std::string::npos) << log;
        // A maximum position of -1 means sequence 0 holds no cells, so the refused batch left
        // nothing behind.
        EXPECT_EQ(tarn_memory_seq_pos_max(tarn_get_memory(ctx.get()), 0), -1);
        // Uses the same context on purpose: the refusal must not leave it unable to decode.
        EXPECT_EQ(decode_rows(ctx.get(), TOKENS, {}, {TOKENS.size()}, s.n_vocab).size(), TOKENS.size());
    }
}

// glm4moe files: MoE layers without shared experts and models without experts are refused at load.
TEST(ArchGlm4, MoeLoadRefusals) {
    real_kv_cache_class kv;
    model_dir dir;
    struct row {
        const char * name;
        uint32_t shared;
        uint32_t experts;
        uint32_t used;
        const char * message;
    };
    const row rows[] = {
        {"no shared experts", 0, 4, 2, "need shared experts"},
        {"no experts", 1, 0, 0, "n_expert must be > 0 for GLM4_MOE MoE layers"},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_spec s = glm4moe_spec(2);
        // Keeps the fixture from writing its own expert keys, so each one can be set by hand
        // below, including the values to be refused.
        s.write_moe_keys = false;
        arch_fixture f = make_arch_fixture(s);
        // One dense layer out of two leaves layer 1 as an expert layer, so the checks on expert
        // layers are reached.
        f.w.add_u32("glm4moe.leading_dense_block_count", 1);
        f.w.add_u32("glm4moe.expert_shared_count", r.shared);
        f.w.add_u32("glm4moe.expert_count", r.experts);
        f.w.add_u32("glm4moe.expert_used_count", r.used);
        f.w.add_u32("glm4moe.expert_feed_forward_length", 16);
        std::string log;
        EXPECT_EQ(load_with(f, dir, "glm4moe-bad", false, &log), nullptr);
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}

// Row counts of the next-n state and the logits for 5 tokens of which the last 2 are outputs.
TEST(ArchGlm4, NextnRowCounts) {
    real_kv_cache_class kv;
    model_dir dir;
    const mtp_file m = make_mtp_file(1, true);
    arch_model_ptr model = load_with(m.f, dir, "glm4moe-rows", true);
    ASSERT_NE(model, nullptr);
    const std::vector<int32_t> toks = {3, 9, 27, 5, 11};
    const std::vector<bool> out = {false, false, false, true, true};
    // h_rows is the expected row count of the next-n state and logit_rows that of the logits. For
    // 5 tokens with 2 outputs, the state keeps all 5 rows when unmasked or in the MTP graph, and
    // drops to the 2 output rows when masked or off; the logits have 2 rows throughout.
    struct row {
        const char * name;
        int32_t ctx_type;
        bool nextn;
        bool masked;
        int64_t h_rows;
        int64_t logit_rows;
    };
    const row rows[] = {
        {"on, unmasked", TARN_CONTEXT_TYPE_DEFAULT, true, false, 5, 2},
        {"on, masked", TARN_CONTEXT_TYPE_DEFAULT, true, true, 2, 2},
        {"off", TARN_CONTEXT_TYPE_DEFAULT, false, false, 2, 2},
        {"MTP graph", TARN_CONTEXT_TYPE_MTP, false, false, 5, 2},
    };
    // Constant rows are enough, because this test looks at tensor shapes and not at values.
    const std::vector<std::vector<float>> states(toks.size(), std::vector<float>(m.trunk_spec.n_embd, 0.25f));
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        arch_name_log log;
        tarn_log_capture quiet;
        arch_context_ptr ctx = make_ctx(model.get(), r.ctx_type, &log);
        ASSERT_NE(ctx, nullptr);
        tarn_set_embeddings_nextn(ctx.get(), r.nextn, r.masked);
        const bool mtp = r.ctx_type == TARN_CONTEXT_TYPE_MTP;
        ASSERT_EQ(decode(ctx.get(), toks, out, mtp ? &states : nullptr), 0);
        // without a row reduction between them, the state is the tensor named "result_norm" too
        const char * h_name = mtp                                ? "h_nextn-2"   // named with the next-n layer
                              : log.shapes.count("h_nextn") != 0 ? "h_nextn"
                                                                 : "result_norm";
        // Checked before the lookup because operator[] on a missing name would insert an empty
        // entry and report a misleading count.
        ASSERT_EQ(log.shapes.count(h_name), 1u);
        // Extent 0 is the row width, extent 1 the number of rows.
        EXPECT_EQ(log.shapes[h_name][1], r.h_rows);
        EXPECT_EQ(log.shapes["result_output"][1], r.logit_rows);
    }
}

// The MTP graph fed the trunk's "h_nextn" rows equals the scalar next-n head, with the layer's own
// embeddings and head or, without them, token_embd and output.
TEST(ArchGlm4, MtpGraphEqualsScalarHead) {
    real_kv_cache_class kv;
    model_dir dir;
    for (bool own_head : {true, false}) {
        SCOPED_TRACE(own_head ? "own embeddings and head" : "token_embd and output");
        const mtp_file m = make_mtp_file(1, own_head);
        arch_model_ptr model = load_with(m.f, dir, own_head ? "glm4moe-mtp" : "glm4moe-mtp-shared", true);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(model->layers[2].nextn_shared_head_head != nullptr, own_head);
        const size_t E = m.trunk_spec.n_embd;
        const std::vector<bool> all(TOKENS.size(), true);

        arch_context_ptr trunk = make_ctx(model.get(), TARN_CONTEXT_TYPE_DEFAULT);
        ASSERT_NE(trunk, nullptr);
        // Unmasked, so there is one state row per token, which the loop over TOKENS below depends
        // on.
        tarn_set_embeddings_nextn(trunk.get(), true, false);
        ASSERT_EQ(decode(trunk.get(), TOKENS, all), 0);
        const float * hs = tarn_get_embeddings_nextn(trunk.get());
        ASSERT_NE(hs, nullptr);
        std::vector<std::vector<float>> h;
        for (size_t t = 0; t < TOKENS.size(); t++) {
            // Copies the rows out of the context's buffer, so h can be passed to a different
            // context and to the reference.
            h.emplace_back(hs + t * E, hs + (t + 1) * E);
        }
        // the trunk's state is its output-normed final hidden state
        const arch_ref_out tref = arch_reference(m.trunk_spec, m.f).run(TOKENS, positions_from(0, TOKENS.size()));
        EXPECT_LT(max_abs_diff(h, tref.embd), 1e-4);

        // the draft's tokens are the next ones
        std::vector<int32_t> next(TOKENS.begin() + 1, TOKENS.end());
        next.push_back(7);
        arch_context_ptr mtp = make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(mtp, nullptr);
        tarn_set_embeddings_nextn(mtp.get(), true, false);
        ASSERT_EQ(decode(mtp.get(), next, all, &h), 0);
        // Fed the trunk's computed rows and not tref.embd, so the trunk's own rounding does not
        // count against the MTP graph.
        const arch_ref_out ref = mtp_reference(m, next, h);
        std::vector<std::vector<float>> logits;
        std::vector<std::vector<float>> hn;
        const float * hm = tarn_get_embeddings_nextn(mtp.get());
        ASSERT_NE(hm, nullptr);
        for (size_t t = 0; t < next.size(); t++) {
            const float * l = tarn_get_logits_ith(mtp.get(), (int32_t) t);
            ASSERT_NE(l, nullptr);
            logits.emplace_back(l, l + m.trunk_spec.n_vocab);
            hn.emplace_back(hm + t * E, hm + (t + 1) * E);
        }
        EXPECT_LT(max_abs_diff(logits, ref.logits), 1e-4);
        // The MTP graph's state is compared as well as its logits, so an error before the head
        // shows up separately from one in the head.
        EXPECT_LT(max_abs_diff(hn, ref.embd), 1e-4);
    }
}

// The MTP graph's refusals: a next-n offset out of range fails the decode; a file with two next-n
// layers cannot make an MTP context, nor can a file without any.
TEST(ArchGlm4, MtpRefusals) {
    real_kv_cache_class kv;
    model_dir dir;
    {
        const mtp_file m = make_mtp_file(1, true);
        arch_model_ptr model = load_with(m.f, dir, "glm4moe-offset", true);
        ASSERT_NE(model, nullptr);
        arch_context_ptr ctx = make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP);
        ASSERT_NE(ctx, nullptr);
        // With one next-n layer the valid range is [0, 1), so 1 is the smallest offset that has to
        // be refused. Setting it raises no error here; the decode is what fails.
        tarn_set_nextn_layer_offset(ctx.get(), 1);
        const std::vector<int32_t> toks = {3, 9};
        const std::vector<std::vector<float>> states(2, std::vector<float>(m.trunk_spec.n_embd, 0.25f));
        std::string log;
        {
            tarn_log_capture cap;
            EXPECT_NE(decode(ctx.get(), toks, {true, true}, &states), 0);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("nextn_layer_offset out of range [0, n_layer_nextn)"), std::string::npos) << log;
    }
    {
        const mtp_file m = make_mtp_file(2, true);
        std::string log;
        arch_model_ptr model = load_with(m.f, dir, "glm4moe-two", true, &log);
        ASSERT_NE(model, nullptr) << log;
        // load_with has appended the load's messages, and without clearing them the search below
        // could match text that did not come from creating the context.
        log.clear();
        {
            tarn_log_capture cap;
            EXPECT_EQ(make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP), nullptr);
            for (const std::string & l : cap.lines()) {
                log += l;
            }
        }
        EXPECT_NE(log.find("GLM4_MOE MTP currently only supports a single MTP block"), std::string::npos) << log;
        // The refusal concerns the MTP graph alone: the same model with two next-n layers still
        // makes an ordinary context.
        EXPECT_NE(make_ctx(model.get(), TARN_CONTEXT_TYPE_DEFAULT), nullptr);
    }
    {
        const arch_spec s = glm4moe_spec(2);
        arch_fixture f = make_arch_fixture(s);
        add_moe_keys(f, 0);
        arch_model_ptr model = load_with(f, dir, "glm4moe-none", true);
        ASSERT_NE(model, nullptr);
        // Keeps the expected refusal out of the test output; its wording is not checked in this
        // case.
        tarn_log_capture quiet;
        EXPECT_EQ(make_ctx(model.get(), TARN_CONTEXT_TYPE_MTP), nullptr);
    }
}
