// inkling2 against a scalar double-precision reference: the three attention paths (fused banded,
// relative-bias mask, chunked bias) with their sink logits, the depth mix in its fused and
// explicit forms, block starts, clipped head norms, the output head cut to the real vocabulary,
// tau, and the load checks. Settings read from the environment once per process run in child
// processes of this program.
#include "child-run.h"
#include "inkling2-fixtures.h"
#include "tarn-model-files.h"
#include "loader/tarn-model.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

const std::vector<int32_t> TOKENS = {3,  17, 5,  29, 11, 2,  38, 7,  23, 14, 0,  31, 9,  26, 19, 4,  35, 12, 8,  21,
                                     33, 6,  15, 28, 1,  37, 10, 24, 18, 30, 13, 39, 22, 16, 27, 34, 20, 25, 32, 36};

// Names, operations and watched values of the nodes a context computes.
struct ink2_log {
    std::set<std::string> names;
    std::set<enum nabla_op> ops;
    std::set<std::string> watch;
    std::map<std::string, std::vector<float>> values;
    std::map<std::string, std::vector<int64_t>> shapes;
    static bool eval(struct nabla_tensor * t, bool ask, void * user_data) {
        auto * log = static_cast<ink2_log *>(user_data);
        const std::string name = nabla_get_name(t);
        if (ask) {
            log->names.insert(name);
            log->ops.insert(t->op);
            log->shapes[name] = {t->ne[0], t->ne[1], t->ne[2], t->ne[3]};
            return log->watch.count(name) != 0;
        }
        if (t->type == NABLA_TYPE_F32 && nabla_is_contiguous(t)) {
            std::vector<float> v((size_t) nabla_nelements(t));
            nabla_backend_tensor_get(t, v.data(), 0, nabla_nbytes(t));
            log->values[name] = v;
        }
        return true;
    }
    bool saw(const std::string & name) const { return names.count(name) != 0; }
};

arch_context_ptr make_ctx(tarn_model * m, bool flash, ink2_log * log = nullptr, uint32_t n_ctx = 64) {
    arch_ctx_options o;
    o.n_ctx = n_ctx;
    o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
    if (log != nullptr) {
        o.cb_eval = ink2_log::eval;
        o.cb_eval_user_data = log;
    }
    return make_arch_context(m, o);
}

// The tokens in consecutive batches of `batch` tokens (the last one shorter).
std::vector<std::vector<float>> decode_batches(tarn_context * ctx, const std::vector<int32_t> & tokens, size_t batch,
                                               size_t width) {
    std::vector<size_t> sizes;
    for (size_t at = 0; at < tokens.size(); at += batch) {
        sizes.push_back(std::min(batch, tokens.size() - at));
    }
    return decode_rows(ctx, tokens, {}, sizes, width);
}

enum class path {
    banded,
    mask,
    chunked
};

void expect_path(const ink2_log & log, path p) {
    const bool banded = log.ops.count(NABLA_OP_FLASH_ATTN_EXT_BANDED) != 0;
    const bool chunked = log.saw("kq_b-0");
    const bool mask = log.saw("kq_mask_rel_pos-0") && !chunked;
    EXPECT_EQ(banded, p == path::banded);
    EXPECT_EQ(mask, p == path::mask);
    EXPECT_EQ(chunked, p == path::chunked);
}

std::string self_exe() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t) n) : std::string();
}

// Runs the child case of this program on the model file with the environment; its output text.
std::string run_child_case(const std::string & model_path, const std::string & mode,
                           std::map<std::string, std::string> env) {
    char tmpl[] = "/tmp/tarn-ink2-child-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    if (fd < 0) {
        return {};
    }
    ::close(fd);
    env["TARN_INK2_CHILD_OUT"] = tmpl;
    env["TARN_INK2_CHILD_MODEL"] = model_path;
    env["TARN_INK2_CHILD_MODE"] = mode;
    const child_result r = run_child(self_exe(), {"--gtest_filter=Inkling2Child.Logits"}, env,
                                     {"TARN_INKLING_REL_BIAS", "TARN_INKLING_DEPTH_MIX"});
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ::unlink(tmpl);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return text;
}

// The child's output: a path line ("banded mask chunked" flags) then the logits rows.
struct child_out {
    int banded = -1, mask = -1, chunked = -1;
    std::vector<std::vector<float>> rows;
};

child_out parse_child(const std::string & text, size_t width) {
    child_out o;
    std::istringstream in(text);
    in >> o.banded >> o.mask >> o.chunked;
    std::vector<float> row;
    float v = 0.0f;
    while (in >> v) {
        row.push_back(v);
        if (row.size() == width) {
            o.rows.push_back(row);
            row.clear();
        }
    }
    return o;
}

std::string load_error(const ink2_spec & s) {
    model_dir dir;
    std::string log;
    arch_model_ptr m = load_arch_fixture_quiet(make_ink2_fixture(s), dir, "ink2-bad", &log);
    return m == nullptr ? log : std::string("loaded");
}

}   // namespace

// Every attention path against the reference, each detected by its nodes: the fused banded node
// for micro-batches of more than 32 tokens with flash attention, the relative-bias mask for up to
// 16 tokens, and the chunked bias without flash attention. Sinks take part in every softmax.
TEST(ArchInkling2, AttentionPathsMatchReference) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->hparams.n_layer(), s.n_stored());
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);
    struct run_case {
        bool flash;
        size_t batch;
        path expected;
        double tol;
    };
    const run_case cases[] = {
        {true, 40, path::banded, 2e-3},  {true, 8, path::mask, 5e-3},      {true, 1, path::mask, 5e-3},
        {false, 1, path::chunked, 1e-3}, {false, 40, path::chunked, 1e-3},
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE("flash " + std::to_string(c.flash) + " batch " + std::to_string(c.batch));
        ink2_log log;
        arch_context_ptr ctx = make_ctx(m.get(), c.flash, &log);
        ASSERT_NE(ctx, nullptr);
        const auto got = decode_batches(ctx.get(), TOKENS, c.batch, s.unpadded);
        ASSERT_EQ(got.size(), TOKENS.size());
        EXPECT_LT(max_abs_diff(got, want), c.tol);
        expect_path(log, c.flash && c.batch > 32 ? path::banded : c.expected);
        ASSERT_TRUE(log.shapes.count("result_output"));
        EXPECT_EQ(log.shapes["result_output"][0], (int64_t) s.unpadded);
    }
}

// TARN_INKLING_REL_BIAS=0 sends short micro-batches to the chunked path, TARN_INKLING_DEPTH_MIX=0
// builds the explicit depth mix: both read once per process, so each runs in a child.
TEST(ArchInkling2, EnvironmentSwitchesAgree) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    const std::string path_file = dir.write(f.w, "ink2-env.nabf");
    ink2_reference ref(s, f);
    const auto want = ref.run(TOKENS);

    const child_out plain = parse_child(run_child_case(path_file, "8", {}), s.unpadded);
    const child_out chunked = parse_child(run_child_case(path_file, "8", {{"TARN_INKLING_REL_BIAS", "0"}}), s.unpadded);
    const child_out explicit_mix =
        parse_child(run_child_case(path_file, "8", {{"TARN_INKLING_DEPTH_MIX", "0"}}), s.unpadded);
    const child_out banded_explicit =
        parse_child(run_child_case(path_file, "40", {{"TARN_INKLING_DEPTH_MIX", "0"}}), s.unpadded);
    ASSERT_EQ(plain.rows.size(), TOKENS.size());
    EXPECT_EQ(plain.mask, 1);
    EXPECT_EQ(chunked.mask, 0);
    EXPECT_EQ(chunked.chunked, 1);
    EXPECT_EQ(banded_explicit.banded, 1);
    // f16 masks round the relative logits: the paths and mix forms agree to that rounding
    EXPECT_LT(max_abs_diff(chunked.rows, want), 3e-3);
    EXPECT_LT(max_abs_diff(explicit_mix.rows, want), 5e-3);
    EXPECT_LT(max_abs_diff(explicit_mix.rows, plain.rows), 2e-3);
    EXPECT_LT(max_abs_diff(banded_explicit.rows, want), 2e-3);
    EXPECT_LT(max_abs_diff(plain.rows, chunked.rows), 5e-3);
}

// The body of the child runs: the model given by the parent, decoded with flash attention in
// batches of the mode's size; writes which paths ran and the logits.
TEST(Inkling2Child, Logits) {
    const char * out = std::getenv("TARN_INK2_CHILD_OUT");
    const char * path_file = std::getenv("TARN_INK2_CHILD_MODEL");
    const char * mode = std::getenv("TARN_INK2_CHILD_MODE");
    if (out == nullptr || path_file == nullptr || mode == nullptr) {
        GTEST_SKIP() << "started by a parent test only";
    }
    arch_model_ptr m(tarn_model_load_from_file(path_file, tarn_model_default_params()));
    ASSERT_NE(m, nullptr);
    ink2_log log;
    arch_context_ptr ctx = make_ctx(m.get(), true, &log);
    ASSERT_NE(ctx, nullptr);
    const size_t width = m->hparams.n_vocab_unpadded;
    const auto rows = decode_batches(ctx.get(), TOKENS, (size_t) std::atoi(mode), width);
    std::ofstream o(out);
    o << (log.ops.count(NABLA_OP_FLASH_ATTN_EXT_BANDED) != 0 ? 1 : 0) << " "
      << (log.saw("kq_mask_rel_pos-0") && !log.saw("kq_b-0") ? 1 : 0) << " " << (log.saw("kq_b-0") ? 1 : 0) << "\n";
    o.precision(9);
    for (const auto & r : rows) {
        for (float v : r) {
            o << v << " ";
        }
        o << "\n";
    }
}

// With one layer per block, eight and more blocks are kept: the depth mix is built explicitly
// there and fused before, with the same results as the reference.
TEST(ArchInkling2, ManyKeptBlocks) {
    model_dir dir;
    ink2_spec s;
    s.block = 1;
    s.swa = {false, true, true, false, true, true, false, true, true};
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-blocks");
    ASSERT_NE(m, nullptr);
    ink2_reference ref(s, f);
    const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + 12);
    const auto want = ref.run(tokens);
    for (bool flash : {false, true}) {
        arch_context_ptr ctx = make_ctx(m.get(), flash);
        const auto got = decode_batches(ctx.get(), tokens, 4, s.unpadded);
        EXPECT_LT(max_abs_diff(got, want), 5e-3) << "flash " << flash;
    }
}

// Blocks start at p = 0, B, 2B: there the attention output alone enters the feed-forward input
// and the layer input joins the kept blocks; elsewhere the residual is added.
TEST(ArchInkling2, BlocksStartEveryBLayers) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-starts");
    ASSERT_NE(m, nullptr);
    ink2_log log;
    for (size_t il = 0; il < s.n_stored(); il++) {
        for (const char * n : {"attn_out", "ffn_inp", "l_out", "Kcur", "Qcur"}) {
            log.watch.insert(std::string(n) + "-" + std::to_string(il));
        }
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    const std::vector<int32_t> tokens = {5, 9, 2};
    ink2_reference ref(s, f);
    ref.run(tokens);
    ASSERT_EQ(decode_batches(ctx.get(), tokens, 1, s.unpadded).size(), tokens.size());
    for (size_t il = 0; il < s.n_stored(); il++) {
        const std::string k = "-" + std::to_string(il);
        const auto & fi = log.values["ffn_inp" + k];
        ASSERT_EQ(fi.size(), (size_t) s.n_embd) << il;
        if (il % s.block == 0) {
            // the attention output itself is the feed-forward input (one node under the later name)
            EXPECT_FALSE(log.saw("attn_out" + k)) << il;
            const auto & a = ref.seen["attn_out" + k];
            for (size_t i = 0; i < fi.size(); i++) {
                EXPECT_NEAR(fi[i], a[i], 1e-4) << il;
            }
        } else {
            const auto & a = log.values["attn_out" + k];
            const auto & prev = log.values["l_out-" + std::to_string(il - 1)];
            ASSERT_EQ(a.size(), fi.size());
            ASSERT_EQ(prev.size(), fi.size());
            double d_res = 0.0;
            for (size_t i = 0; i < a.size(); i++) {
                d_res = std::max(d_res, (double) std::fabs(fi[i] - a[i] - prev[i]));
            }
            EXPECT_LT(d_res, 1e-5) << il;
        }
        for (const char * n : {"ffn_inp", "Qcur", "Kcur"}) {
            const auto & got = log.values[n + k];
            const auto & exp = ref.seen[n + k];
            ASSERT_EQ(got.size(), exp.size()) << n << il;
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_NEAR(got[i], exp[i], 1e-4) << n << il << " " << i;
            }
        }
    }
}

// The clipped head norm keeps a head vector shorter than the limit as it is and a zero vector at
// zero; longer ones are cut to the limit.
TEST(ArchInkling2, ClipNormKeepsShortAndZeroVectors) {
    model_dir dir;
    ink2_spec s;
    s.zero_k_layer = 1;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-clip");
    ASSERT_NE(m, nullptr);
    ink2_log log;
    for (size_t il = 0; il < s.n_stored(); il++) {
        log.watch.insert("Kcur-" + std::to_string(il));
    }
    arch_context_ptr ctx = make_ctx(m.get(), false, &log);
    const std::vector<int32_t> tokens = {5, 9, 2, 30};
    ink2_reference ref(s, f);
    const auto want = ref.run(tokens);
    const auto got = decode_batches(ctx.get(), tokens, 1, s.unpadded);
    EXPECT_LT(max_abs_diff(got, want), 1e-3);
    const size_t hd = (size_t) s.head;
    size_t n_short = 0, n_long = 0;
    for (size_t il = 0; il < s.n_stored(); il++) {
        const auto & k = log.values["Kcur-" + std::to_string(il)];
        const auto & raw = ref.seen["Kraw-" + std::to_string(il)];
        ASSERT_EQ(k.size(), raw.size());
        double norm = 0.0;
        for (size_t i = 0; i < hd; i++) {
            norm += raw[i] * raw[i];
        }
        norm = std::sqrt(norm);
        for (size_t i = 0; i < hd; i++) {
            if ((int) il == s.zero_k_layer) {
                EXPECT_EQ(k[i], 0.0f);
            } else if (norm < s.qk_clip) {
                EXPECT_NEAR(k[i], raw[i], 1e-5);
            } else {
                EXPECT_NEAR(k[i], raw[i] * s.qk_clip / (norm + 1e-6), 1e-5);
            }
        }
        if ((int) il != s.zero_k_layer) {
            (norm < s.qk_clip ? n_short : n_long)++;
        }
    }
    EXPECT_GT(n_short, 0u);
    EXPECT_GT(n_long, 0u);
}

// The output head: logits of exactly the unpadded vocabulary, with and without the soft cap, and
// tau 1 for every token when the floor is 1 and the slope 0.
TEST(ArchInkling2, OutputHeadAndTau) {
    struct head_case {
        float softcap;
        uint32_t floor;
        float slope;
    };
    for (const head_case & c : {head_case{0.0f, 2, 0.5f}, head_case{3.0f, 2, 0.5f}, head_case{0.0f, 1, 0.0f}}) {
        model_dir dir;
        ink2_spec s;
        s.softcap = c.softcap;
        s.floor = c.floor;
        s.slope = c.slope;
        const arch_fixture f = make_ink2_fixture(s);
        arch_model_ptr m = load_arch_fixture(f, dir, "ink2-head");
        ASSERT_NE(m, nullptr);
        ink2_log log;
        arch_context_ptr ctx = make_ctx(m.get(), false, &log);
        const std::vector<int32_t> tokens(TOKENS.begin(), TOKENS.begin() + 10);
        ink2_reference ref(s, f);
        const auto want = ref.run(tokens);
        const auto got = decode_batches(ctx.get(), tokens, 5, s.unpadded);
        EXPECT_LT(max_abs_diff(got, want), 1e-3) << c.softcap << " " << c.floor;
        EXPECT_EQ(log.shapes["result_output"], (std::vector<int64_t>{(int64_t) s.unpadded, 5, 1, 1}));
        if (c.softcap != 0.0f) {
            for (const auto & r : got) {
                for (float v : r) {
                    EXPECT_LE(std::fabs(v), c.softcap);
                }
            }
        }
    }
}

// The load checks, in their order, with their messages.
TEST(ArchInkling2, LoadChecks) {
    const std::string dims = "inkling2: invalid dimensions, vocabulary, or layer pattern";
    const std::string positive = "inkling2: normalization, clipping and scaling parameters must be finite and positive";
    const std::string scale = "inkling2: invalid logarithmic scale";
    const std::string heads = "inkling2: invalid attention or expert dimensions";
    const std::string tok = "inkling2: tokenizer size must equal the unpadded vocabulary size";
    // the common hyper-parameter stage refuses more used experts than experts before this model
    const std::string used_max = "n_expert_used_max <= hparams.n_expert";
    struct load_case {
        const char * what;
        void (*edit)(ink2_spec &);
        const std::string * message;
    };
    const load_case cases[] = {
        {"pattern one short", [](ink2_spec & s) { s.pattern_len = (int) s.swa.size() - 1; }, &dims},
        {"kernel 1", [](ink2_spec & s) { s.kernel = 1; }, &dims},
        {"kernel 65", [](ink2_spec & s) { s.kernel = 65; }, &dims},
        {"unpadded 0", [](ink2_spec & s) { s.unpadded = 0; }, &dims},
        {"unpadded above rows", [](ink2_spec & s) { s.unpadded = s.rows + 1; }, &dims},
        {"relative clip 0", [](ink2_spec & s) { s.rel_clip = 0.0f; }, &positive},
        {"situ beta NaN", [](ink2_spec & s) { s.situ_beta = NAN; }, &positive},
        {"slope -0.5", [](ink2_spec & s) { s.slope = -0.5f; }, &scale},
        {"used above experts", [](ink2_spec & s) { s.n_used_key = s.n_expert + 1; }, &used_max},
        {"layer without used experts",
         [](ink2_spec & s) {
             s.used_arr = {2, 0, 2, 2, 2};
         },
         &heads},
        {"value head differs", [](ink2_spec & s) { s.value_length = s.head / 2; }, &heads},
        {"tokenizer 1000 for 1024",
         [](ink2_spec & s) {
             s.n_vocab = 1000;
             s.unpadded = 1024;
             s.rows = 1024;
         },
         &tok},
    };
    for (const load_case & c : cases) {
        ink2_spec s;
        s.with_tensors = false;
        c.edit(s);
        const std::string log = load_error(s);
        EXPECT_NE(log.find(*c.message), std::string::npos) << c.what << ": " << log;
    }
    ink2_spec ok;
    ok.slope = 0.0f;
    EXPECT_EQ(load_error(ok), "loaded");
}

// Two sequences in one batch, each in its own stream: the rows of each equal the reference of that
// sequence alone, in batches of several tokens and token by token, with and without flash attention.
TEST(ArchInkling2, TwoSequencesInStreams) {
    model_dir dir;
    const ink2_spec s;
    const arch_fixture f = make_ink2_fixture(s);
    arch_model_ptr m = load_arch_fixture(f, dir, "ink2-seqs");
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<int32_t>> seqs = {{3, 17, 5, 29, 11, 2, 38, 7}, {23, 14, 0, 31, 9, 26, 19, 4}};
    std::vector<std::vector<std::vector<double>>> want;
    for (const auto & t : seqs) {
        ink2_reference ref(s, f);
        want.push_back(ref.run(t));
    }
    for (bool flash : {false, true}) {
        arch_ctx_options o;
        o.n_ctx = 64;
        o.n_seq_max = 2;
        o.flash_attn_type = flash ? TARN_FLASH_ATTN_TYPE_ENABLED : TARN_FLASH_ATTN_TYPE_DISABLED;
        arch_context_ptr ctx = make_arch_context(m.get(), o);
        ASSERT_NE(ctx, nullptr);
        std::vector<std::vector<std::vector<float>>> got(2);
        for (const auto & range : {std::make_pair(0, 5), std::make_pair(5, 6), std::make_pair(6, 8)}) {
            const auto rows = feed_seqs(ctx.get(), seqs, (size_t) range.first, (size_t) range.second, s.unpadded);
            const size_t n = (size_t) (range.second - range.first);
            ASSERT_EQ(rows.size(), 2 * n);
            for (size_t q = 0; q < 2; q++) {
                got[q].insert(got[q].end(), rows.begin() + (long) (q * n), rows.begin() + (long) ((q + 1) * n));
            }
        }
        for (size_t q = 0; q < 2; q++) {
            EXPECT_LT(max_abs_diff(got[q], want[q]), 5e-3) << "flash " << flash << " seq " << q;
        }
    }
}
