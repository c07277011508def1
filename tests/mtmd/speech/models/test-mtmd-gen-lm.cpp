// The text models that generators keep among their projector tensors: each group becomes a model
// whose embeddings for fixed input rows equal those of the same tensors written as an ordinary model
// file with the same keys; the tensor data callback's synthesis table; the families' refusals; and
// the context loading them only when it is not estimating memory.
#include "context/mtmd-context.h"
#include "speech/models/mtmd-gen-lm.h"

#include "gen-lm-fixtures.h"
#include "mtmd-quiet-log.h"
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace tarn_test;

namespace {

// The tests write small projector files with made-up weights, have the mtmd_gen_lm loaders turn
// the groups inside them into models, and compare results exactly. For a group that must load,
// ordinary_file writes the same tensors as a file of their own, embeddings_of runs both models
// over the same rows, and expect_same_model compares the two outputs. For input that must be
// refused, error_of turns the thrown exception into its text, which is matched in full. Two tests
// call the tensor data callback directly on a tensor in a CPU buffer, and the last one goes
// through mtmd_context_build.
const ::testing::Environment * const k_quiet_log = ::testing::AddGlobalTestEnvironment(new mtmd_quiet_log);

// The same values go to the group builders and to the loaders, so what the two sides derive from
// them agrees. Some tests build groups that differ from them on purpose, to show that the loader
// reads the file instead.
mtmd_hparams gen_hparams() {
    mtmd_hparams hp;
    hp.n_embd = 32;
    hp.n_ff = 48;
    hp.n_head = 4;
    hp.n_head_kv = 2;
    hp.n_layer = 2;
    hp.eps = 1e-5f;
    return hp;
}

// The group's tensors, with the bytes the projector file holds, as an ordinary model file with the
// same keys and a zero token table.
std::string ordinary_file(const projector_file & f, const lm_group & g, const std::string & stem) {
    nabf_writer w;
    w.add_str("general.architecture", g.arch);
    // No vocabulary is needed, because the models are fed embedding rows and never tokens.
    w.add_str("tokenizer.nabla.model", "none");
    for (const key_value & k : g.keys) {
        // The kind decides which field is read: u, f and b take num, converted to the type
        // written, and any other kind takes str. A new numeric kind needs its own branch here, or
        // it would be written as a string.
        if (k.kind == 'u') {
            w.add_u32(k.key, (uint32_t) k.num);
        } else if (k.kind == 'f') {
            w.add_f32(k.key, (float) k.num);
        } else if (k.kind == 'b') {
            w.add_bool(k.key, k.num != 0);
        } else {
            w.add_str(k.key, k.str);
        }
    }
    for (const auto & t : g.tensors) {
        // The bytes are looked up under the prefixed name and written under the short one. The
        // type is stated as F32 here, so a group whose tensors were stored in another type would
        // not fit this copy.
        w.add_tensor(t.first, NABLA_TYPE_F32, t.second, f.tensor_bytes(g.prefix + t.first).data());
    }
    // One row of zeros is what the data callback makes up for a missing F32 token_embd.weight, so
    // both models hold the same table.
    w.add_tensor_f32("token_embd.weight", {g.n_embd, 1}, std::vector<float>((size_t) g.n_embd, 0.0f));
    return w.write_temp(stem);
}

// Lets the unique_ptr in embeddings_of free the context on the early returns as well as at the
// end.
struct ctx_deleter {
    void operator()(tarn_context * c) const { tarn_free(c); }
};

// Each input row's output embedding, every row an output, one sequence.
std::vector<float> embeddings_of(tarn_model * model, const std::vector<float> & rows, int64_t width) {
    tarn_context_params p = tarn_context_default_params();
    // The context and both batch sizes hold 32 rows, well over the 5 that expect_same_model sends,
    // so a single tarn_process call takes them all.
    p.n_ctx = 32;
    p.n_batch = 32;
    p.n_ubatch = 32;
    p.n_seq_max = 1;
    p.n_threads = 2;
    p.n_threads_batch = 2;
    p.embeddings = true;
    p.pooling_type = 0;
    p.flash_attn_type = TARN_FLASH_ATTN_TYPE_DISABLED;
    std::unique_ptr<tarn_context, ctx_deleter> ctx(tarn_init_from_model(model, p));
    // Failures give an empty vector instead of an assertion, since gtest's ASSERT macros need a
    // function returning void. The caller has to check the size.
    if (!ctx) {
        return {};
    }
    // The size must be a multiple of width, as a remainder would be dropped silently: 160 values
    // of width 32 make 5 rows.
    const int64_t n = (int64_t) rows.size() / width;
    tarn_batch_ext * b = tarn_batch_ext_init(ctx.get());
    for (int64_t i = 0; i < n; ++i) {
        // Row i starts i * width floats into the input, so row 2 of width 32 starts at value 64.
        // The entry points into rows, which outlives the batch.
        const tarn_batch_ext_embd e = {rows.data() + i * width, 1, (uint64_t) width};
        const int32_t idx = tarn_batch_ext_add_embd(b, 0, e);
        // All four position components are the row number, so the rows are in plain sequence
        // whichever component a model reads.
        const tarn_pos pos[4] = {(tarn_pos) i, (tarn_pos) i, (tarn_pos) i, (tarn_pos) i};
        tarn_batch_ext_set_pos_multi(b, idx, pos);
        // Every row is marked as an output, which is why the loop after processing can ask for an
        // embedding at each index from 0 to n - 1.
        tarn_batch_ext_set_output(b, idx, true);
    }
    const int32_t r = tarn_process(ctx.get(), 1, b);
    // Freed before the result is looked at, so the failing path releases the batch too.
    tarn_batch_ext_free(b);
    if (r != 0) {
        return {};
    }
    std::vector<float> out;
    for (int64_t i = 0; i < n; ++i) {
        const float * e = tarn_get_embeddings_ith(ctx.get(), (int32_t) i);
        // One missing row makes the whole result empty, so a partial output cannot pass for a
        // shorter but valid one.
        if (e == nullptr) {
            return {};
        }
        out.insert(out.end(), e, e + width);
    }
    return out;
}

// A failed ASSERT in here leaves only this function, so the calling test still goes on to its next
// group. The trace names the prefix of the group that failed.
void expect_same_model(const projector_file & f, const lm_group & g, tarn_model * loaded) {
    SCOPED_TRACE(g.prefix);
    ASSERT_NE(loaded, nullptr);
    const std::string path = ordinary_file(f, g, "gen-lm-ordinary");
    mtmd_gen_lm_ptr ordinary(tarn_model_load_from_file(path.c_str(), tarn_model_default_params()));
    // Removed before the assertion below, so a failed load leaves no file behind.
    std::remove(path.c_str());
    ASSERT_NE(ordinary, nullptr);
    EXPECT_EQ(tarn_model_n_embd(loaded), (uint32_t) g.n_embd);
    const std::vector<float> rows = random_uniform((size_t) (5 * g.n_embd), -1.0f, 1.0f, 17);
    const std::vector<float> want = embeddings_of(ordinary.get(), rows, g.n_embd);
    // Needed before the comparison: if both runs failed, both vectors would be empty and would
    // compare equal.
    ASSERT_EQ(want.size(), rows.size());
    // There is no tolerance: the two models hold the same weight bytes and run with the same
    // settings and thread count, so any difference means that a tensor or a key was loaded
    // differently.
    EXPECT_EQ(embeddings_of(loaded, rows, g.n_embd), want);
}

// Gives an empty string when nothing is thrown, which matches none of the messages expected by the
// refusal tests. Exceptions not derived from std::runtime_error pass through and fail the test.
std::string error_of(const std::function<void()> & fn) {
    try {
        fn();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

// All four groups sit in one file, so each loader must pick out its own tensors by prefix and must
// not trip over those of the others.
TEST(GenLm, GroupsLoadAsTheirOrdinaryModels) {
    const mtmd_hparams hp = gen_hparams();
    projector_file f(11);
    const lm_group nar = nar_group(hp);
    mtmd_hparams res_hp = hp;
    // Query and key widths of 256 and 128 make 2 heads and 1 key/value head at the 128 values per
    // head that the residual loader requires.
    const lm_group res = res_group(res_hp, 32, 256, 128, 2);
    const lm_group prosody = voca_group(hp, "a.gen.prosody.", 2);
    const lm_group acoustic = voca_group(hp, "a.gen.acoustic.", 5);
    for (const lm_group * g : {&nar, &res, &prosody, &acoustic}) {
        add_group(f, *g);
    }
    // neither a block nor an output norm: never taken
    f.add_tensor("a.gen.nar.token_embd.weight", NABLA_TYPE_F16, {32, 4});
    f.add_tensor("a.gen.res.rope_freqs.weight", NABLA_TYPE_F16, {64});
    // a non-ASCII name opens like any other
    const std::string written = f.write_temp("gen-lm");
    const std::string path = written + "-\xc3\xa9t\xc3\xa9\xe2\x99\xaa.nabf";
    // Checked at once, because the four loads below all open the renamed path. The file is removed
    // only after the last of them.
    ASSERT_EQ(std::rename(written.c_str(), path.c_str()), 0);

    mtmd_gen_lm_ptr m_nar = mtmd_gen_lm_load_nar(path, nullptr, hp);
    expect_same_model(f, nar, m_nar.get());
    mtmd_gen_lm_ptr m_res = mtmd_gen_lm_load_res(path, nullptr, hp);
    expect_same_model(f, res, m_res.get());
    mtmd_gen_lm_ptr m_prosody = mtmd_gen_lm_load_tiny_voca(path, nullptr, hp, "a.gen.prosody.", 2);
    expect_same_model(f, prosody, m_prosody.get());
    mtmd_gen_lm_ptr m_acoustic = mtmd_gen_lm_load_tiny_voca(path, nullptr, hp, "a.gen.acoustic.", 5);
    expect_same_model(f, acoustic, m_acoustic.get());
    std::remove(path.c_str());
}

// At 128 values per head, a query width of 2048 gives 16 heads and a key width of 512 gives 4. The
// hparams say 4 and 2, so a loader that took the counts from there would fail both comparisons.
TEST(GenLm, ResidualHeadsFromTheProjectionWidths) {
    const mtmd_hparams hp = gen_hparams();
    projector_file f(5);
    add_group(f, res_group(hp, 64, 2048, 512, 1));
    const std::string path = f.write_temp("gen-lm-res");
    mtmd_gen_lm_ptr m = mtmd_gen_lm_load_res(path, nullptr, hp);
    std::remove(path.c_str());
    ASSERT_NE(m, nullptr);
    char buf[32];
    // The result is positive only when the key exists with a value, so buf is not compared before
    // it has been filled.
    ASSERT_GT(tarn_model_meta_val_str(m.get(), "granite.attention.head_count", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "16");
    ASSERT_GT(tarn_model_meta_val_str(m.get(), "granite.attention.head_count_kv", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "4");
    // The hparams say 2 layers and a width of 32, so the 1 and 64 expected here show that both
    // come from the file.
    EXPECT_EQ(tarn_model_n_layer(m.get()), 1u);
    EXPECT_EQ(tarn_model_n_embd(m.get()), 64u);
}

TEST(GenLm, FamiliesRefuseOtherGroups) {
    const mtmd_hparams hp = gen_hparams();
    // One row of the table: edit fills an empty projector file, load runs one family's loader on
    // it, and error is the complete message expected.
    struct refusal {
        const char * what;
        std::function<void(projector_file &)> edit;
        std::function<void(const std::string &)> load;
        std::string error;
    };
    const auto nar = [hp](const std::string & p) { mtmd_gen_lm_load_nar(p, nullptr, hp); };
    const auto res = [hp](const std::string & p) { mtmd_gen_lm_load_res(p, nullptr, hp); };
    const auto acoustic = [hp](const std::string & p) {
        mtmd_gen_lm_load_tiny_voca(p, nullptr, hp, "a.gen.acoustic.", 5);
    };
    // Returns an edit that keeps its own copy of the group, since the groups passed in are mostly
    // temporaries that are gone by the time the edit runs.
    const auto with = [](lm_group g) { return [g](projector_file & f) { add_group(f, g); }; };
    const lm_group acoustic_group = voca_group(hp, "a.gen.acoustic.", 5);
    const std::vector<refusal> cases = {
        {"an extra block tensor under the acoustic prefix",
         [with, acoustic_group](projector_file & f) {
             with(acoustic_group)(f);
             // The five blocks are complete and the new name lies inside one of them, so only a
             // check of the exact set of tensors can notice it.
             f.add_tensor("a.gen.acoustic.blk.0.extra.weight", NABLA_TYPE_F32, {4});
         },
         acoustic, "tiny_voca: unexpected tensors under a.gen.acoustic. in the mmproj"},
        {"four acoustic blocks", with(voca_group(hp, "a.gen.acoustic.", 4)), acoustic,
         "tiny_voca: unexpected tensors under a.gen.acoustic. in the mmproj"},
        {"a NAR block short of a tensor",
         [with, hp](projector_file & f) {
             with(nar_group(hp))(f);
             // Block 0 stays whole, so looking at the first block alone would not find the gap in
             // block 1.
             f.erase_tensor("a.gen.nar.blk.1.attn_k_norm.weight");
         },
         nar, "yue2: unexpected NAR tensors in the mmproj"},
        {"no residual query",
         [](projector_file & f) { f.add_tensor("a.gen.res.blk.0.attn_norm.weight", NABLA_TYPE_F32, {4}); }, res,
         "voxcpm2: missing tensor a.gen.res.blk.0.attn_q.weight"},
        {"residual heads of 100", [with, hp](projector_file & f) { with(res_group(hp, 32, 200, 100, 1))(f); }, res,
         "voxcpm2: the residual LM heads are not of size 128"},
        {"a residual block tensor too many",
         [with, hp](projector_file & f) {
             with(res_group(hp, 32, 256, 128, 1))(f);
             // Widths of 256 and 128 pass the head size check, so it is the extra bias that causes
             // the refusal.
             f.add_tensor("a.gen.res.blk.0.attn_q.bias", NABLA_TYPE_F32, {256});
         },
         res, "voxcpm2: unexpected residual LM tensors in the mmproj"},
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.what);
        projector_file f(3);
        c.edit(f);
        const std::string path = f.write_temp("gen-lm-refusal");
        // EXPECT rather than ASSERT, so the file is still removed and the remaining cases still
        // run after a mismatch.
        EXPECT_EQ(error_of([&] { c.load(path); }), c.error);
        std::remove(path.c_str());
    }
    EXPECT_EQ(error_of([&] { nar("/nonexistent/gen-lm.nabf"); }), "failed to read /nonexistent/gen-lm.nabf");
    // The byte 0xff occurs in no valid UTF-8 text, so the name is refused before any file is
    // opened. The fclose matters only if the open unexpectedly succeeds.
    EXPECT_EQ(error_of([] { std::fclose(mtmd_open_binary_utf8("bad-\xff-name")); }),
              "failed to convert filename to UTF-16: bad-\xff-name");
    EXPECT_EQ(error_of([] { std::fclose(mtmd_open_binary_utf8("/nonexistent/x")); }), "failed to open /nonexistent/x");
}

// A tensor of a new model that the group does not hold, filled by the data callback.
struct synth_case {
    const char * name;
    nabla_type type;
    std::vector<int64_t> ne;
    std::string error;                             // empty: filled
    std::function<float(int64_t, int64_t)> want;   // element (i0, i1) when filled
};

// A missing F32 tensor gets ones for output scales, layer scales and rope factors, the identity
// for dense_2.weight, and zeros for biases, cls.output.weight and the token and output tables. A
// name outside the table is refused, as dense_1.weight shows, and so is a known name in F16.
TEST(GenLm, DataCallbackSynthesisTable) {
    const auto one = [](int64_t, int64_t) { return 1.0f; };
    const auto zero = [](int64_t, int64_t) { return 0.0f; };
    const auto eye = [](int64_t i, int64_t j) { return i == j ? 1.0f : 0.0f; };
    const std::vector<synth_case> cases = {
        {"blk.0.attn_out_scale", NABLA_TYPE_F32, {4}, "", one},
        {"layer_scale", NABLA_TYPE_F32, {3, 2}, "", one},
        {"rope_freqs.weight", NABLA_TYPE_F32, {8}, "", one},
        {"dense_2.weight", NABLA_TYPE_F32, {5, 5}, "", eye},
        {"blk.1.ffn_up.bias", NABLA_TYPE_F32, {6}, "", zero},
        {"cls.output.weight", NABLA_TYPE_F32, {4, 3}, "", zero},
        {"token_embd.weight", NABLA_TYPE_F32, {4, 1}, "", zero},
        {"output.weight", NABLA_TYPE_F32, {4, 2}, "", zero},
        {"blk.0.attn_out_scale",
         NABLA_TYPE_F16,
         {4},
         "tensor blk.0.attn_out_scale is missing from the mmproj",
         nullptr},
        {"token_embd.weight", NABLA_TYPE_F16, {4, 1}, "tensor token_embd.weight is missing from the mmproj", nullptr},
        {"blk.0.attn_q.weight",
         NABLA_TYPE_F32,
         {4, 4},
         "tensor blk.0.attn_q.weight is missing from the mmproj",
         nullptr},
        {"dense_1.weight", NABLA_TYPE_F32, {4, 4}, "tensor dense_1.weight is missing from the mmproj", nullptr},
    };
    for (const synth_case & c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + nabla_type_name(c.type));
        // The context has room for tensor headers only and allocates no data. The values live in
        // the CPU buffer made below.
        nabla_init_params ip = {4 * nabla_tensor_overhead(), nullptr, true};
        std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx(nabla_init(ip));
        nabla_tensor * t = nabla_new_tensor(ctx.get(), c.type, (int) c.ne.size(), c.ne.data());
        nabla_set_name(t, c.name);
        nabla_backend_buffer_t buf =
            nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type());
        ASSERT_NE(buf, nullptr);
        // Filled with a non-zero pattern so that a tensor the callback never wrote cannot pass as
        // one it set to zeros.
        nabla_backend_buffer_clear(buf, 0x55);
        // The index is left empty, so every name counts as absent from the group and has to be
        // made up or refused.
        mtmd_gen_lm_source src;
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { mtmd_gen_lm_set_tensor_data(t, &src); }), c.error);
            // The message has to be left in the source as well as thrown.
            EXPECT_EQ(src.error, c.error);
        } else {
            ASSERT_NO_THROW(mtmd_gen_lm_set_tensor_data(t, &src));
            std::vector<float> got((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
            for (int64_t j = 0; j < t->ne[1]; ++j) {
                for (int64_t i = 0; i < t->ne[0]; ++i) {
                    // Rows of ne[0] values follow each other, so in the 3 by 2 case element (2, 1)
                    // is value 1 * 3 + 2 = 5. A tensor made with one dimension has ne[1] = 1 and
                    // runs the outer loop once.
                    EXPECT_EQ(got[(size_t) (j * t->ne[0] + i)], c.want(i, j)) << i << "," << j;
                }
            }
        }
        nabla_backend_buffer_free(buf);
    }
}

// A tensor the index holds with another size than the new model's is refused.
TEST(GenLm, DataCallbackRefusesAnotherSize) {
    nabla_init_params ip = {2 * nabla_tensor_overhead(), nullptr, true};
    std::unique_ptr<nabla_context, mtmd_nabla_context_deleter> ctx(nabla_init(ip));
    nabla_tensor * t = nabla_new_tensor_1d(ctx.get(), NABLA_TYPE_F32, 8);
    nabla_set_name(t, "blk.0.attn_norm.weight");
    nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type());
    mtmd_gen_lm_source src;
    // The tensor takes 8 * 4 = 32 bytes while the index claims 16. The source is given no file to
    // read here, so the refusal has to come first.
    src.index["blk.0.attn_norm.weight"] = {0, 16};
    EXPECT_EQ(error_of([&] { mtmd_gen_lm_set_tensor_data(t, &src); }), "unexpected size of blk.0.attn_norm.weight");
    nabla_backend_buffer_free(buf);
}

// The context loads a tiny_voca generator's two stacks, unless it only estimates memory.
TEST(GenLm, ContextLoadsThemUnlessEstimating) {
    projector_file f(9);
    f.add_model(projector_fixture_audio_type("tiny_voca"), projector_audio_test_dims());
    // Must equal the n_head of gen_hparams used for the two groups, because the context takes its
    // hparams from the file.
    f.set_u32("clip.gen.audio.attention.head_count", 4);
    mtmd_hparams hp = gen_hparams();
    hp.n_ff = 48;
    add_group(f, voca_group(hp, "a.gen.prosody.", 2));
    add_group(f, voca_group(hp, "a.gen.acoustic.", 5));
    const std::string path = f.write_temp("gen-lm-context");
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = false;
    p.print_timings = false;
    for (const bool estimate : {true, false}) {
        SCOPED_TRACE(estimate ? "estimate" : "load");
        std::unique_ptr<mtmd_context> c;
        ASSERT_NO_THROW(c = mtmd_context_build(path.c_str(), nullptr, p, estimate));
        EXPECT_EQ(c->prosody_lm != nullptr, !estimate);
        EXPECT_EQ(c->acoustic_lm != nullptr, !estimate);
        // The layer counts are read only after a real load, as both pointers are null when
        // estimating. Counts of 2 and 5 also tell the stacks apart if they were swapped.
        if (!estimate) {
            EXPECT_EQ(tarn_model_n_layer(c->prosody_lm.get()), 2u);
            EXPECT_EQ(tarn_model_n_layer(c->acoustic_lm.get()), 5u);
        }
        // These two belong to other generator families and stay null in both modes.
        EXPECT_EQ(c->nar_lm, nullptr);
        EXPECT_EQ(c->res_lm, nullptr);
    }
    // Block 4 is the last of the five, and a single missing bias there is enough for the refusal.
    // The message comes through mtmd_context_build unchanged.
    f.erase_tensor("a.gen.acoustic.blk.4.ffn_down.bias");
    const std::string short_path = f.write_temp("gen-lm-context-short");
    EXPECT_EQ(error_of([&] { mtmd_context_build(short_path.c_str(), nullptr, p, false); }),
              "tiny_voca: unexpected tensors under a.gen.acoustic. in the mmproj");
    // The same short file builds when estimating, so in that mode the groups are not even checked.
    EXPECT_NO_THROW(mtmd_context_build(short_path.c_str(), nullptr, p, true));
    std::remove(path.c_str());
    std::remove(short_path.c_str());
}

}   // namespace
