// Folded Hadamard rotations: the rotation matrix, the validation of the folding metadata, the
// rotation and sign tables built next to the weights, and loads of folded models.
#include "tarn-log-capture.h"
#include "tarn-model-files.h"
#include "loader/tarn-model-hadamard.h"
#include "tarn-model-stand-in.h"
#include "loader/tarn-model.h"

#include "nabla-alloc.h"
#include "nabla-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

// Orders 2 and 4 are pinned to exact float entries, and then each power of two up to 512 is
// checked for the two properties that let one table serve both directions, symmetry and being its
// own inverse.
TEST(Hadamard, RotationMatrix) {
    std::vector<float> r2(4);
    tarn_hadamard_matrix(2, r2.data());
    const float s2 = 1.0f / std::sqrt(2.0f);
    // Exact float equality holds because each entry is plus or minus one rounded 1/sqrt(2); an
    // entry built up by repeated scaling could differ in the last bit and fail here.
    EXPECT_EQ(r2, (std::vector<float>{s2, s2, s2, -s2}));

    std::vector<float> r4(16);
    tarn_hadamard_matrix(4, r4.data());
    // The last row tells the natural Sylvester order from one sorted by sign changes. Entry j has
    // the sign (-1)^popcount(3 & j): popcounts 0, 1, 1, 2 give +, -, -, +, scaled by 1/sqrt(4) =
    // 0.5. Sorted by sign changes, the last row would be +, -, +, -.
    EXPECT_EQ(std::vector<float>(r4.begin() + 12, r4.end()), (std::vector<float>{0.5f, -0.5f, -0.5f, 0.5f}));

    // Symmetric and its own inverse: R R = I, in double against the float entries.
    for (uint32_t b = 1; b <= 512; b *= 2) {
        std::vector<float> r((size_t) b * b);
        tarn_hadamard_matrix(b, r.data());
        double worst = 0.0;
        for (uint32_t i = 0; i < b; i++) {
            for (uint32_t j = 0; j < b; j++) {
                // Symmetry is compared exactly, since mirrored entries share one magnitude and
                // differ at most in sign. The fatal form stops at the first mismatch; order 512
                // alone has 262144 entries.
                ASSERT_EQ(r[(size_t) i * b + j], r[(size_t) j * b + i]);
                double acc = 0.0;
                for (uint32_t k = 0; k < b; k++) {
                    // The cast makes the product and the sum double, so what remains in acc is the
                    // rounding of the stored float entries and not of this loop.
                    acc += (double) r[(size_t) i * b + k] * r[(size_t) k * b + j];
                }
                worst = std::max(worst, std::fabs(acc - (i == j ? 1.0 : 0.0)));
            }
        }
        // When 1/sqrt(b) is a power of two (b = 4, 16, 64, 256) the product is exact. For the
        // other orders the diagonal is off by about twice the relative rounding error of one
        // entry, a few 1e-7 at most, which stays below the limit.
        EXPECT_LT(worst, 1e-6) << "order " << b;
    }
}

// A name passes as exactly "output.weight", or as "blk.", a decimal layer number, a known
// projection and ".weight". The rejected names each break one part: an empty or non-numeric layer,
// a bias, a tensor that is not on the list, or extra text before "blk.".
TEST(Hadamard, RotatableWeights) {
    for (const char * name :
         {"output.weight", "blk.0.attn_q.weight", "blk.12.attn_qkv.weight", "blk.3.ffn_gate_up_exps.weight",
          "blk.7.ssm_out.weight", "blk.1.ffn_down_shexp.weight", "blk.2.attn_gate.weight"}) {
        EXPECT_TRUE(tarn_is_rotatable_weight(name)) << name;
    }
    for (const char * name : {"token_embd.weight", "blk.0.attn_norm.weight", "blk..attn_q.weight", "blk.0.attn_q.bias",
                              "blk.x.attn_q.weight", "blk.0.ssm_in.weight", "output.bias", "xblk.0.attn_q.weight"}) {
        EXPECT_FALSE(tarn_is_rotatable_weight(name)) << name;
    }
}

// ---- validation ----

// The keys of a well-formed version-1 description over two weights.
struct folding {
    // Signed and wider than the stored u32, so that -1 can mean "absent" without taking a value
    // the key could hold.
    int64_t version = 1;   // < 0: no version key
    // Three states: -1 leaves the key out, 0 writes an explicit false, 1 writes true. Absent and
    // false must stay separate because a false key is also tested.
    int tied = -1;         // -1: no key
    uint32_t block = 128;
    std::string transform = "normalized-sylvester-walsh-hadamard";
    std::string axis = "input-last-dimension";
    std::string sign_mode = "identity";
    std::vector<std::string> names = {"blk.0.attn_q.weight", "blk.1.ffn_up.weight"};
    std::vector<std::string> inverse;   // empty: no key
    std::vector<int32_t> widths;        // written with explicit signs
    // The sign vectors laid end to end in the order of widths, so the length has to be the sum of
    // the widths: widths {256, 128} take 384 values.
    std::vector<int32_t> values;
    bool gdn = false;
    bool output_weight = true;   // the file has an "output.weight"
    bool omit_block = false;
};

// Turns a description into a model file, leaving out the keys whose field holds its "no key"
// value. Nothing is checked here, so inconsistent descriptions reach the validation unchanged.
nabf_writer folding_writer(const folding & f, const std::string & arch = "tarn") {
    nabf_writer w = tarn_model_writer(arch, 2, 4, 256);
    if (f.version >= 0) {
        w.add_u32("quartz.hadamard.version", (uint32_t) f.version);
    }
    if (f.tied >= 0) {
        w.add_bool("quartz.hadamard.tied_output", f.tied == 1);
    }
    if (!f.omit_block) {
        w.add_u32("quartz.hadamard.block_size", f.block);
    }
    w.add_str("quartz.hadamard.transform", f.transform);
    w.add_str("quartz.hadamard.axis", f.axis);
    w.add_str("quartz.hadamard.sign_mode", f.sign_mode);
    w.add_arr("quartz.hadamard.weight_names", f.names);
    if (!f.inverse.empty()) {
        w.add_arr("quartz.hadamard.inverse_weight_names", f.inverse);
    }
    // The sign arrays depend on the mode, not on being non-empty: an explicit mode with no widths
    // still writes both keys, and widths set under another mode are dropped.
    if (f.sign_mode == "explicit") {
        w.add_arr("quartz.hadamard.sign_widths", f.widths);
        w.add_arr("quartz.hadamard.sign_values", f.values);
    }
    if (f.gdn) {
        w.add_bool("quartz.hadamard.gdn_v_grouped", true);
    }
    w.add_tensor("token_embd.weight", NABLA_TYPE_F32, {256, 4});
    if (f.output_weight) {
        w.add_tensor("output.weight", NABLA_TYPE_F32, {256, 4});
    }
    return w;
}

// The second argument allows vectors of -1 as well, as the table test uses.
std::vector<int32_t> ones(size_t n, int32_t v = 1) { return std::vector<int32_t>(n, v); }

struct validated {
    std::string error;
    tarn_hadamard h;
};

// Runs the validation alone, without loading weights, and returns the error text with the
// resulting description. The arch given here goes onto the model, while the writer puts its own
// into the file; nothing ties the two together, so a test of another architecture has to set the
// one passed here.
validated validate(const nabf_writer & w, const std::string & arch = "tarn") {
    // Declared before the loader so that it is destroyed after it; the directory must outlive an
    // open model file.
    model_dir dir;
    const std::string path = dir.write(w, "m.nabf");
    auto ml = open_model(path);
    stand_in_arch_model model(tarn_model_default_params());
    model.arch = tarn_arch_from_string(arch);
    validated v;
    tarn_log_capture quiet;   // the loader's report is not under test here
    v.error = error_of([&] { validate_hadamard(model, *ml); });
    // The model is local, so its description is copied out. After a failure it may be partly
    // filled, and the tests read it only once the error is "(no error)".
    v.h = model.hadamard;
    return v;
}

// Each case starts from the valid default description and changes only what it needs, and the
// whole message is compared. A case must therefore keep the other rules satisfied, or an earlier
// check would report something else.
TEST(Hadamard, ValidationFailures) {
    auto with = [](std::function<void(folding &)> change) {
        folding f;
        change(f);
        return f;
    };
    struct {
        const char * what;
        folding f;
        const char * error;
    } cases[] = {
        {"version 3", with([](folding & f) { f.version = 3; }), "unsupported quartz.hadamard.version: 3"},
        {"version 1 with tied output", with([](folding & f) { f.tied = 1; }),
         "quartz.hadamard version 2 requires tied_output=true; version 1 forbids it"},
        {"version 2 without tied output", with([](folding & f) { f.version = 2; }),
         "quartz.hadamard version 2 requires tied_output=true; version 1 forbids it"},
        {"version 2, tied, with an output weight", with([](folding & f) {
             f.version = 2;
             f.tied = 1;
         }),
         "quartz.hadamard.tied_output requires output.weight to be absent"},
        {"no block size", with([](folding & f) { f.omit_block = true; }),
         "key not found in model: quartz.hadamard.block_size"},
        {"block size 0", with([](folding & f) { f.block = 0; }), "invalid quartz.hadamard.block_size: 0"},
        {"block size 96", with([](folding & f) { f.block = 96; }), "invalid quartz.hadamard.block_size: 96"},
        {"transform", with([](folding & f) { f.transform = "dct"; }), "unsupported quartz.hadamard.transform: dct"},
        {"axis", with([](folding & f) { f.axis = "output-first-dimension"; }),
         "unsupported quartz.hadamard.axis: output-first-dimension"},
        {"sign mode", with([](folding & f) { f.sign_mode = "random"; }),
         "unsupported quartz.hadamard.sign_mode: random"},
        {"no weights", with([](folding & f) { f.names.clear(); }), "quartz.hadamard.weight_names is empty"},
        {"explicit without widths", with([](folding & f) { f.sign_mode = "explicit"; }),
         "quartz.hadamard.sign_mode is explicit but sign_widths is empty"},
        {"duplicate width", with([](folding & f) {
             // 8192 values are enough for both vectors of 4096, which leaves the repeated width as
             // the only defect.
             f.sign_mode = "explicit";
             f.widths = {4096, 4096};
             f.values = ones(8192);
         }),
         "duplicate quartz.hadamard sign width: 4096"},
        {"too few values", with([](folding & f) {
             // One value short: the vector would run past the end of the values, and this is
             // reported against the width and not as a length mismatch.
             f.sign_mode = "explicit";
             f.widths = {4096};
             f.values = ones(4095);
         }),
         "invalid quartz.hadamard sign width: 4096"},
        {"too many values", with([](folding & f) {
             // The opposite case: width 2048 is served in full and 2048 values are left over,
             // which shows only after all widths have been taken.
             f.sign_mode = "explicit";
             f.widths = {2048};
             f.values = ones(4096);
         }),
         "quartz.hadamard.sign_values length mismatch"},
        {"negative width", with([](folding & f) {
             f.sign_mode = "explicit";
             f.widths = {-128};
             f.values = ones(128);
         }),
         "invalid quartz.hadamard sign width: -128"},
        {"width off the block", with([](folding & f) {
             // The width is positive and has all its values, but 192 = 1.5 * 128, and a sign
             // vector must cover whole blocks.
             f.sign_mode = "explicit";
             f.widths = {192};
             f.values = ones(192);
         }),
         "invalid quartz.hadamard sign width: 192"},
        {"sign value 0", with([](folding & f) {
             f.sign_mode = "explicit";
             f.widths = {128};
             f.values = ones(128);
             // A single zero within an otherwise valid vector is enough, so every value has to be
             // checked and not just the first.
             f.values[5] = 0;
         }),
         "quartz.hadamard sign values must be +/-1"},
        {"weight off the verified paths", with([](folding & f) { f.names.push_back("blk.0.attn_norm.weight"); }),
         "quartz.hadamard: weight 'blk.0.attn_norm.weight' is not on a verified Hadamard-aware matmul path"},
        {"repeated weight", with([](folding & f) { f.names.push_back("blk.1.ffn_up.weight"); }),
         "duplicate quartz.hadamard weight: blk.1.ffn_up.weight"},
        {"inverse output", with([](folding & f) { f.inverse = {"output.weight"}; }),
         "quartz.hadamard: weight 'output.weight' is not a verified inverse-after-lookup table"},
        {"inverse also folded", with([](folding & f) {
             // "output.weight" is an accepted folded name, so the repeated lookup table is what
             // gets reported.
             f.names.push_back("output.weight");
             f.inverse = {"token_embd.weight", "token_embd.weight"};
         }),
         "duplicate quartz.hadamard inverse weight: token_embd.weight"},
        {"latent embedding read by an absent output head", with([](folding & f) {
             // Without an output.weight the head reads the token embedding, which is stored
             // rotated here. Version 1 cannot describe that, so the load has to be refused.
             f.inverse = {"token_embd.weight"};
             f.output_weight = false;
         }),
         "a tied Hadamard output requires version 2 and tied_output=true"},
        {"tied output without a latent embedding", with([](folding & f) {
             // Version, flag and the absent output.weight all agree; only the inverse entry for
             // the token embedding is lacking.
             f.version = 2;
             f.tied = 1;
             f.output_weight = false;
         }),
         "quartz.hadamard.tied_output requires a latent token embedding"},
        {"tied output without a version", with([](folding & f) {
             // A missing version key normally means an ordinary model, but a true tied flag must
             // not be dropped silently along with it.
             f.version = -1;
             f.tied = 1;
         }),
         "quartz.hadamard.tied_output requires version 2"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(validate(folding_writer(c.f)).error, c.error) << c.what;
    }
    // An architecture whose graph is not known to apply the transform everywhere.
    EXPECT_EQ(validate(folding_writer(folding{}, "gemma3"), "gemma3").error,
              "quartz.hadamard: arch 'gemma3' is not verified to apply the activation transform to all folded "
              "weights");
}

TEST(Hadamard, ValidationFillsTheDescription) {
    // An ordinary model: nothing folded, even with a false tied-output key.
    folding plain;
    // The writer still emits the block size, transform and weight names. The missing version key
    // alone makes the validation ignore them and leave the description empty.
    plain.version = -1;
    plain.tied = 0;
    validated v = validate(folding_writer(plain));
    EXPECT_EQ(v.error, "(no error)");
    EXPECT_TRUE(v.h.weights.empty());
    EXPECT_FALSE(v.h.tied_output);

    // Explicit signs, grouped heads, a latent embedding with its own output head.
    folding f;
    f.sign_mode = "explicit";
    // Deliberately not in ascending order: the values must be split in the order listed, the first
    // 256 for width 256 and the next 128 for width 128.
    f.widths = {256, 128};
    f.values = ones(256);
    for (int i = 0; i < 128; i++) {
        // Starts with -1 at i = 0 and then 1, 1, so a vector for width 128 cut from the front of
        // the values, which are all 1, would fail the check of its first element.
        f.values.push_back(i % 3 == 0 ? -1 : 1);
    }
    f.gdn = true;
    f.inverse = {"token_embd.weight"};
    // The grouped-head flag is set for this model, so it is given the qwen35 arch; the file itself
    // still says "tarn".
    v = validate(folding_writer(f), "qwen35");
    ASSERT_EQ(v.error, "(no error)");
    EXPECT_EQ(v.h.weights,
              (std::unordered_map<std::string, uint32_t>{{"blk.0.attn_q.weight", 128}, {"blk.1.ffn_up.weight", 128}}));
    EXPECT_EQ(v.h.inverse_weights, (std::unordered_map<std::string, uint32_t>{{"token_embd.weight", 128}}));
    ASSERT_EQ(v.h.signs.size(), 2u);
    EXPECT_EQ(v.h.signs.at(256), ones(256));
    EXPECT_EQ(v.h.signs.at(128)[0], -1);
    EXPECT_EQ(v.h.signs.at(128)[1], 1);
    EXPECT_TRUE(v.h.gdn_v_grouped);
    EXPECT_FALSE(v.h.tied_output);

    // Version 2: the output head is the embedding, folded as well.
    folding tied;
    tied.version = 2;
    tied.tied = 1;
    tied.output_weight = false;
    tied.block = 64;
    // The embedding is listed only as an inverse table. The validation itself has to add it to the
    // folded weights, because the output head multiplies by the same tensor.
    tied.inverse = {"token_embd.weight"};
    v = validate(folding_writer(tied));
    ASSERT_EQ(v.error, "(no error)");
    EXPECT_TRUE(v.h.tied_output);
    EXPECT_EQ(v.h.weights.at("token_embd.weight"), 64u);
    EXPECT_EQ(v.h.inverse_weights.at("token_embd.weight"), 64u);
}

// ---- rotation and sign tables ----

struct ctx_deleter {
    void operator()(struct nabla_context * c) const { nabla_free(c); }
};

// A model whose weights live in one CPU buffer.
class folded_model {
public:
    // The context is created with no_alloc set and room for 32 tensor headers; tensors get their
    // data only in allocate().
    folded_model() : model(tarn_model_default_params()) {
        model.arch = LLM_ARCH_QWEN35;
        struct nabla_init_params ip = {32 * nabla_tensor_overhead(), nullptr, true};
        ctx.reset(nabla_init(ip));
    }
    // Registers the tensor under its name, which is how the table builder finds it. Add all
    // weights before allocate(); one added later is left without a buffer.
    struct nabla_tensor * add(const std::string & name, int64_t ne0, int64_t ne1) {
        struct nabla_tensor * t = nabla_new_tensor_2d(ctx.get(), NABLA_TYPE_F32, ne0, ne1);
        nabla_set_name(t, name.c_str());
        model.tensors_by_name.emplace_back(name, t);
        return t;
    }
    void allocate() {
        buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type()));
    }

    // Goes through the backend rather than the data pointer. Only for F32 tensors, as the size is
    // counted in floats.
    std::vector<float> read(const struct nabla_tensor * t) {
        std::vector<float> out((size_t) nabla_nelements(t));
        nabla_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
        return out;
    }

    // Members are destroyed in reverse order: the weight buffer first, then the context with its
    // tensors, and last the model, which holds plain pointers to them.
    stand_in_arch_model model;
    std::unique_ptr<struct nabla_context, ctx_deleter> ctx;
    nabla_backend_buffer_holder buf;
};

TEST(Hadamard, TablesAreSharedPerBlockSizeAndDevice) {
    folded_model fm;
    // The first size is the input dimension. It picks the sign vector by width and must be a
    // multiple of the block size.
    struct nabla_tensor * q = fm.add("blk.0.attn_q.weight", 256, 32);
    struct nabla_tensor * up = fm.add("blk.0.ffn_up.weight", 256, 64);
    struct nabla_tensor * out = fm.add("blk.0.ssm_out.weight", 512, 256);
    fm.allocate();
    tarn_hadamard & h = fm.model.hadamard;
    h.weights = {{"blk.0.attn_q.weight", 128}, {"blk.0.ffn_up.weight", 128}, {"blk.0.ssm_out.weight", 64}};
    h.signs[256] = ones(256, -1);
    h.signs[512] = ones(512);
    h.gdn_v_grouped = true;
    // With two groups and a rank of 8, the 512 inputs of ssm_out split into 512 / 8 = 64 per head
    // and 8 / 2 = 4 heads per group, and 64 * 2 * 4 gives 512 again.
    fm.model.hparams.ssm_n_group = 2;
    fm.model.hparams.ssm_dt_rank = 8;

    tarn_log_capture log;
    load_tensors_hadamard(fm.model);
    ASSERT_EQ(h.folded.size(), 3u);
    EXPECT_TRUE(h.inverse.empty());
    const tarn_hadamard_entry & eq = h.folded.at(q);
    const tarn_hadamard_entry & eu = h.folded.at(up);
    const tarn_hadamard_entry & eo = h.folded.at(out);
    // The two weights of block 128 on one device share one rotation and one sign vector.
    EXPECT_EQ(eq.rotation, eu.rotation);
    EXPECT_EQ(eq.signs, eu.signs);
    EXPECT_NE(eo.rotation, eq.rotation);
    EXPECT_STREQ(nabla_get_name(eq.rotation), "quartz.hadamard.128");
    EXPECT_STREQ(nabla_get_name(eo.rotation), "quartz.hadamard.64");
    EXPECT_STREQ(nabla_get_name(eq.signs), "quartz.hadamard.signs.256");
    EXPECT_STREQ(nabla_get_name(eo.signs), "quartz.hadamard.signs.512");
    // The table has the size of a block, not of the input: a 256-wide weight is rotated as two
    // runs of 128, while its sign vector spans all 256.
    EXPECT_EQ(eq.rotation->ne[0], 128);
    EXPECT_EQ(eq.rotation->ne[1], 128);
    std::vector<float> expect(128 * 128);
    tarn_hadamard_matrix(128, expect.data());
    EXPECT_EQ(fm.read(eq.rotation), expect);
    // The description keeps signs as int32, the table as float.
    EXPECT_EQ(fm.read(eq.signs), std::vector<float>(256, -1.0f));
    EXPECT_EQ(nabla_backend_buffer_get_usage(eq.rotation->buffer), NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    // Only the grouped projection carries the head geometry.
    EXPECT_EQ(eq.head_dim + eq.n_groups + eq.v_per_group, 0u);
    EXPECT_EQ(eo.head_dim, 64u);
    EXPECT_EQ(eo.n_groups, 2u);
    EXPECT_EQ(eo.v_per_group, 4u);
    // The tables are kept with the weights.
    EXPECT_EQ(fm.model.pimpl->ctxs_bufs.size(), 4u);
    const std::vector<std::string> info = log.at_level(NABLA_LOG_LEVEL_INFO);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0], "load_tensors_hadamard: loaded 3 Hadamard-folded weight(s) (0 inverse-lookup) using 2 "
                       "rotation(s) and 2 sign vector(s)\n");
}

TEST(Hadamard, TiedOutputIsFoldedAndInverted) {
    folded_model fm;
    struct nabla_tensor * embd = fm.add("token_embd.weight", 256, 10);
    struct nabla_tensor * q = fm.add("blk.0.attn_q.weight", 256, 32);
    fm.allocate();
    fm.model.tok_embd = embd;
    // Input and output are the same tensor, which is what the tied flag is checked against before
    // any table is used.
    fm.model.output = embd;
    tarn_hadamard & h = fm.model.hadamard;
    h.tied_output = true;
    h.weights = {{"token_embd.weight", 128}, {"blk.0.attn_q.weight", 128}};
    h.inverse_weights = {{"token_embd.weight", 128}};
    tarn_log_capture log;
    load_tensors_hadamard(fm.model);
    ASSERT_EQ(h.folded.size(), 2u);
    ASSERT_EQ(h.inverse.size(), 1u);
    // The matrix is its own inverse, so the lookup that undoes the rotation needs no second table.
    EXPECT_EQ(h.inverse.at(embd).rotation, h.folded.at(q).rotation);
    EXPECT_EQ(h.folded.at(embd).rotation, h.folded.at(q).rotation);
    // The count of 3 is two folded weights plus one inverse entry; the embedding counts once in
    // each role.
    EXPECT_EQ(log.at_level(NABLA_LOG_LEVEL_INFO)[0],
              "load_tensors_hadamard: loaded 3 Hadamard-folded weight(s) (1 inverse-lookup) using 1 rotation(s) and 0 "
              "sign vector(s)\n");

    // An output head that is not the embedding.
    folded_model other;
    other.add("token_embd.weight", 256, 10);
    struct nabla_tensor * head = other.add("output.weight", 256, 10);
    other.allocate();
    // The flag claims a tied head while the model's output is a separate tensor. Folding the
    // embedding would then say nothing about the head, so the mismatch is an error.
    other.model.output = head;
    other.model.hadamard.tied_output = true;
    other.model.hadamard.weights = {{"token_embd.weight", 128}};
    EXPECT_EQ(error_of([&] { load_tensors_hadamard(other.model); }),
              "quartz.hadamard.tied_output is not bound to the token embedding");
}

TEST(Hadamard, TableFailures) {
    struct {
        const char * what;
        std::function<void(folded_model &)> setup;
        const char * error;
    } cases[] = {
        {"input 4000 with block 128",
         [](folded_model & fm) {
             // 4000 / 128 = 31.25, so the last block would be incomplete.
             fm.add("blk.0.attn_k.weight", 4000, 2);
             fm.allocate();
             fm.model.hadamard.weights = {{"blk.0.attn_k.weight", 128}};
         },
         "quartz.hadamard block size 128 does not divide input dimension 4000 for blk.0.attn_k.weight"},
        {"missing weight",
         [](folded_model & fm) {
             fm.model.hadamard.weights = {{"blk.0.attn_v.weight", 128}};
         },
         "quartz.hadamard weight not found: blk.0.attn_v.weight"},
        {"weight without a buffer",
         [](folded_model & fm) {
             // allocate() is left out on purpose. The weight's buffer decides where its tables are
             // placed, so a weight without one cannot be served.
             fm.add("blk.0.attn_v.weight", 256, 2);
             fm.model.hadamard.weights = {{"blk.0.attn_v.weight", 128}};
         },
         "quartz.hadamard weight has no buffer: blk.0.attn_v.weight"},
        {"no sign vector of the width",
         [](folded_model & fm) {
             fm.add("blk.0.attn_v.weight", 256, 2);
             fm.allocate();
             fm.model.hadamard.weights = {{"blk.0.attn_v.weight", 128}};
             // Once there are sign vectors, each folded weight needs one of its own input width. A
             // model with none at all is fine, as the tied output test shows.
             fm.model.hadamard.signs[128] = ones(128);
         },
         "quartz.hadamard has no sign vector for width 256 (blk.0.attn_v.weight)"},
        {"grouped heads that do not divide",
         [](folded_model & fm) {
             fm.add("blk.0.ssm_out.weight", 256, 2);
             fm.allocate();
             fm.model.hadamard.weights = {{"blk.0.ssm_out.weight", 128}};
             fm.model.hadamard.gdn_v_grouped = true;
             // A rank of 4 does not split into 3 groups, although 256 / 4 = 64 is a whole head
             // size.
             fm.model.hparams.ssm_n_group = 3;
             fm.model.hparams.ssm_dt_rank = 4;
         },
         "quartz.hadamard: bad GDN head geometry for blk.0.ssm_out.weight"},
    };
    for (const auto & c : cases) {
        // A new model for each case, so that tables or entries left by a failed run cannot affect
        // the next one.
        folded_model fm;
        c.setup(fm);
        EXPECT_EQ(error_of([&] { load_tensors_hadamard(fm.model); }), c.error) << c.what;
    }
    // Nothing folded: nothing made, nothing said.
    folded_model none;
    tarn_log_capture log;
    load_tensors_hadamard(none.model);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(none.model.pimpl->ctxs_bufs.empty());
}

// ---- whole loads ----

struct model_deleter {
    // Lets the holder release a loaded model through the public API, also when a fatal assertion
    // leaves the test early.
    void operator()(tarn_model * m) const { tarn_model_free(m); }
};
using model_holder = std::unique_ptr<tarn_model, model_deleter>;

TEST(Hadamard, FoldedModelLoads) {
    stand_in_classes classes({LLM_ARCH_TARN}, &stand_in_weights_model::make);
    nabf_writer w = stand_in_weights_writer({});
    w.add_u32("quartz.hadamard.version", 1);
    w.add_u32("quartz.hadamard.block_size", 128);
    w.add_str("quartz.hadamard.transform", "normalized-sylvester-walsh-hadamard");
    w.add_str("quartz.hadamard.axis", "input-last-dimension");
    w.add_str("quartz.hadamard.sign_mode", "identity");
    // The two weights lie in different layers and have the same block size, so they should end up
    // with one rotation between them.
    w.add_arr("quartz.hadamard.weight_names", std::vector<std::string>{"blk.0.attn_q.weight", "blk.1.ffn_up.weight"});
    model_dir dir;
    const std::string path = dir.write(w, "folded.nabf");
    // The two modes place the weights differently, and the tables must be built next to them in
    // either case.
    for (int32_t load_mode : {TARN_LOAD_MODE_NONE, TARN_LOAD_MODE_MMAP}) {
        tarn_model_params p = tarn_model_default_params();
        p.load_mode = load_mode;
        tarn_log_capture log;
        model_holder m(tarn_model_load_from_file(path.c_str(), p));
        ASSERT_NE(m, nullptr) << load_mode;
        const tarn_hadamard & h = m->hadamard;
        // The graph meets the layers' slots: they carry the rotation.
        ASSERT_EQ(h.folded.count(m->layers[0].wq), 1u);
        ASSERT_EQ(h.folded.count(m->layers[1].ffn_up), 1u);
        EXPECT_EQ(h.folded.at(m->layers[0].wq).rotation, h.folded.at(m->layers[1].ffn_up).rotation);
        // A weight that is not listed has no entry, so a lookup by tensor is enough to tell
        // whether it is folded.
        EXPECT_EQ(h.folded.count(m->layers[0].wk), 0u);
        bool said = false;
        for (const std::string & line : log.at_level(NABLA_LOG_LEVEL_INFO)) {
            // A whole load writes other info lines too, so the expected one is searched for and
            // not taken by position.
            said = said || line == "load_tensors_hadamard: loaded 2 Hadamard-folded weight(s) (0 inverse-lookup) "
                                   "using 1 rotation(s) and 0 sign vector(s)\n";
        }
        EXPECT_TRUE(said) << load_mode;
    }
}

TEST(Hadamard, BadFoldingFailsTheLoad) {
    // Registers gemma3, so that the load gets as far as the folding check instead of stopping at
    // an architecture without a class.
    stand_in_classes classes({LLM_ARCH_GEMMA3});
    model_dir dir;
    const std::string path = dir.write(folding_writer(folding{}, "gemma3"), "bad.nabf");
    // The metadata is checked even when only the vocabulary is wanted, so a bad description fails
    // there as well.
    for (bool vocab_only : {false, true}) {
        tarn_model_params p = tarn_model_default_params();
        p.vocab_only = vocab_only;
        tarn_log_capture log;
        model_holder m(tarn_model_load_from_file(path.c_str(), p));
        EXPECT_EQ(m, nullptr);
        bool named = false;
        for (const std::string & line : log.lines()) {
            // The public API returns null and does not pass the exception on, so the reason can
            // only be found in the log. A part of the text is matched because the log line may
            // wrap the message.
            named = named || line.find("quartz.hadamard: arch 'gemma3' is not verified") != std::string::npos;
        }
        EXPECT_TRUE(named) << vocab_only;
    }
}

}   // namespace
