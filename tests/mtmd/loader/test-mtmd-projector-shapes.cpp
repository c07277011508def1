// Projector files whose tensors do not fit their graphs: the real loader refuses each with an error
// naming the file's tensor and both shapes instead of aborting in the tensor library, whether the
// graph is first built at load (warm-up) or at the first encode.
#include "context/mtmd-context.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "encoders/mtmd-warmup.h"
#include "mtmd.h"

#include "mtmd-log-lines.h"
#include "projector-fixtures-stream.h"
#include "projector-fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace tarn_test;

namespace {

mtmd_context_params load_params(bool warmup) {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu = false;
    p.warmup = warmup;
    p.n_threads = 1;
    p.print_timings = false;
    return p;
}

// The tiny files of the families whose fixtures warm up as they are.
projector_dims small_dims() {
    projector_dims d;
    d.n_embd = 8;
    d.n_ff = 16;
    d.n_head = 2;
    d.projection_dim = 8;
    d.wtype = NABLA_TYPE_F32;
    return d;
}

void write_family(projector_file & f, const std::string & family) {
    if (family == "gemma3" || family == "lfm3vl") {
        f.add_model(projector_fixture_type(family), small_dims());
    } else if (family == "qwen2a") {
        projector_dims d = small_dims();
        d.n_embd = 32;
        d.n_ff = 64;
        d.n_head = 4;
        f.add_model(projector_fixture_type("qwen2a"), d);
        for (int il = 0; il < 2; ++il) {
            f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");   // whisper-style: no key bias
        }
        f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {32, 1500});
    } else if (family == "lfm3a") {
        stream_fixture::lfm3a(f);
    } else if (family == "gemma4a") {
        stream_fixture::gemma4a(f);
    } else if (family == "vibevoice_asr") {
        stream_fixture::vibevoice_asr(f);
    } else if (family == "voxtral_rt") {
        stream_fixture::voxtral_rt(f);
    } else if (family == "higgs_audio") {
        stream_fixture::higgs_audio(f);
    } else {
        FAIL() << "no tiny file of family " << family;
    }
}

std::string shape_text(const std::vector<int64_t> & ne) {
    size_t n = ne.size();
    while (n > 1 && ne[n - 1] == 1) {
        --n;
    }
    std::string s = "[";
    for (size_t i = 0; i < n; ++i) {
        s += (i ? ", " : "") + std::to_string((long long) ne[i]);
    }
    return s + "]";
}

// The last error line the library logged.
std::string last_error(const mtmd_log_lines & log) {
    for (size_t i = log.lines.size(); i-- > 0;) {
        if (log.levels[i] == NABLA_LOG_LEVEL_ERROR) {
            return log.lines[i];
        }
    }
    return "";
}

TEST(ProjectorShapes, UnchangedFilesLoad) {
    for (const char * family :
         {"gemma3", "lfm3vl", "qwen2a", "lfm3a", "gemma4a", "vibevoice_asr", "voxtral_rt", "higgs_audio"}) {
        projector_file f(3);
        write_family(f, family);
        const std::string path = f.write_temp("shapes-ok");
        mtmd_log_lines log;
        mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, load_params(true));
        EXPECT_NE(ctx, nullptr) << family << ": " << last_error(log);
        mtmd_free(ctx);
        std::remove(path.c_str());
    }
}

struct shape_row {
    const char * name;
    const char * family;
    const char * tensor;                                  // the tensor written with a wrong shape
    std::function<void(std::vector<int64_t> &)> change;   // of its fixture shape
    const char * met;   // the shape the error says the tensor met, as the graph holds it
};

const std::vector<shape_row> & shape_rows() {
    static const std::vector<shape_row> rows = {
        {"gemma3 feed-forward input width", "gemma3", "v.blk.0.ffn_up.weight", [](auto & ne) { ne[0] += 1; },
         "[8, 16]"},
        {"gemma3 patch kernel channels", "gemma3", "v.patch_embd.weight", [](auto & ne) { ne[2] = 4; }, nullptr},
        {"gemma3 output norm width", "gemma3", "mm.soft_emb_norm.weight", [](auto & ne) { ne[0] = 3; }, nullptr},
        {"lfm3vl merger input width", "lfm3vl", "v.blk.1.attn_q.weight", [](auto & ne) { ne[0] = 7; }, nullptr},
        {"qwen2a second convolution channels", "qwen2a", "a.conv1d.2.weight", [](auto & ne) { ne[1] += 1; }, nullptr},
        {"qwen2a attention output rows", "qwen2a", "a.blk.1.attn_out.weight", [](auto & ne) { ne[0] += 2; }, nullptr},
        {"qwen2a position table shorter than a window", "qwen2a", "a.position_embd.weight",
         [](auto & ne) { ne[1] = 64; }, "need of 1500 rows"},
        {"lfm3a pointwise channels", "lfm3a", "a.conv1d.3.weight", [](auto & ne) { ne[2] += 1; }, nullptr},
        {"lfm3a subsampler output width", "lfm3a", "a.pre_encode.out.weight", [](auto & ne) { ne[0] += 1; }, nullptr},
        {"lfm3a feed-forward gate width", "lfm3a", "a.blk.1.ffn_gate.weight", [](auto & ne) { ne[1] += 1; }, nullptr},
        {"gemma4a stem channels", "gemma4a", "a.conv1d.1.weight", [](auto & ne) { ne[2] += 1; }, nullptr},
        {"gemma4a projection width", "gemma4a", "mm.a.input_projection.weight", [](auto & ne) { ne[0] += 1; }, nullptr},
        {"vibevoice_asr feed-forward down", "vibevoice_asr", "a.cnx.0.blk.0.ffn_down.weight",
         [](auto & ne) { ne[0] += 1; }, nullptr},
        {"voxtral_rt stem channels", "voxtral_rt", "a.conv1d.2.weight", [](auto & ne) { ne[1] += 1; }, nullptr},
        {"higgs_audio query width", "higgs_audio", "a.blk.0.attn_q.weight", [](auto & ne) { ne[0] += 1; }, nullptr},
    };
    return rows;
}

// The wrong file of a row, and the shape its tensor was given.
std::string write_row(const shape_row & r, std::vector<int64_t> & ne) {
    projector_file f(3);
    write_family(f, r.family);
    ne = f.tensor_ne(r.tensor);
    r.change(ne);
    f.add_tensor(r.tensor, NABLA_TYPE_F32, ne);
    return f.write_temp("shapes-wrong");
}

// The error names the tensor with its written shape, and the shape it was to fit.
void expect_names_tensor(const shape_row & r, const std::vector<int64_t> & ne, const std::string & err) {
    const std::string named = std::string(r.tensor) + " has shape " + shape_text(ne);
    const bool direct = err.find("projector tensor " + named) != std::string::npos;
    const bool upstream = err.find("computed from " + named) != std::string::npos;
    EXPECT_TRUE(direct || upstream) << r.name << ": " << err;
    EXPECT_NE(err.find("which does not fit "), std::string::npos) << r.name << ": " << err;
    if (r.met != nullptr) {
        EXPECT_NE(err.find(std::string(" ") + r.met), std::string::npos) << r.name << ": " << err;
    }
}

TEST(ProjectorShapes, WarmUpRefusesTheFile) {
    for (const shape_row & r : shape_rows()) {
        std::vector<int64_t> ne;
        const std::string path = write_row(r, ne);
        mtmd_log_lines log;
        mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, load_params(true));
        EXPECT_EQ(ctx, nullptr) << r.name;
        mtmd_free(ctx);
        const std::string err = last_error(log);
        EXPECT_EQ(err.rfind("mtmd_init_from_file: error: ", 0), 0u) << r.name << ": " << err;
        expect_names_tensor(r, ne, err);
        std::remove(path.c_str());
    }
}

// Without a warm-up the graph is first built by an encode: that encode fails with the same error
// and the context stays usable for the next call.
TEST(ProjectorShapes, FirstEncodeRefusesWithoutWarmUp) {
    for (const shape_row & r : shape_rows()) {
        std::vector<int64_t> ne;
        const std::string path = write_row(r, ne);
        mtmd_log_lines log;
        mtmd_context * ctx = mtmd_init_from_file(path.c_str(), nullptr, load_params(false));
        ASSERT_NE(ctx, nullptr) << r.name << ": " << last_error(log);
        mtmd_subctx & enc = ctx->ctx_v ? *ctx->ctx_v : *ctx->ctx_a;
        for (int attempt = 0; attempt < 2; ++attempt) {
            mtmd_image_f32_batch batch = get_dummy_batch(enc);
            std::vector<float> out;
            EXPECT_FALSE(enc.encode_simple(1, batch, out)) << r.name << " attempt " << attempt;
            const std::string err = last_error(log);
            EXPECT_EQ(err.rfind("encode: ", 0), 0u) << r.name << ": " << err;
            expect_names_tensor(r, ne, err);
        }
        mtmd_free(ctx);
        std::remove(path.c_str());
    }
}

}   // namespace
