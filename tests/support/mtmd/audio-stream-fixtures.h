#pragma once
// The tiny streaming audio encoders (audio-stream-projectors.h) loaded into a context beside a tiny
// text model: the "tarn" one of the server tests or, for the kinds that take the sampled token
// back, the same decoder as "mistral3" whose vocabulary holds their special tokens and whose
// realtime delay is chosen. moshi's encoder graph is a stub (moshi_stub_encoder).
#include "audio-stream-projectors.h"
#include "mtmd-log-lines.h"
#include "mtmd-media-env.h"
#include "loader/mtmd-projector-types.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "projector-fixtures.h"
#include "stub-graph.h"
#include "tarn-log-capture.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarn_test {

// The special tokens of the token-feedback kinds, ids 257 .. 260 of the feedback vocabulary.
inline const std::vector<std::string> & feedback_special_tokens() {
    static const std::vector<std::string> t = {"<|text_start|>", "[STREAMING_PAD]", "<|text_end|>", "<|mixed_end|>"};
    return t;
}

// The server tests' decoder as "mistral3" over the byte symbols, "<|endoftext|>" 256 (BOS and EOS)
// and the feedback specials, with "mistral3.realtime_delay_tokens" set to `delay`.
inline std::string write_feedback_text_model(const model_dir & dir, uint32_t delay) {
    std::vector<std::string> tokens = byte_symbol_texts();
    std::vector<int32_t> types(tokens.size(), 1);
    tokens.push_back("<|endoftext|>");
    for (const std::string & t : feedback_special_tokens()) {
        tokens.push_back(t);
    }
    types.resize(tokens.size(), 3);
    nabf_writer w = vocab_writer("gpt2", &tokens, "mistral3");
    w.add_arr("tokenizer.nabla.token_type", types);
    w.add_arr("tokenizer.nabla.scores", std::vector<float>(tokens.size(), 0.0f));
    w.add_arr("tokenizer.nabla.merges", std::vector<std::string>{});
    w.add_str("tokenizer.nabla.pre", "gpt-2");
    w.add_u32("tokenizer.nabla.bos_token_id", 256);
    w.add_u32("tokenizer.nabla.eos_token_id", 256);
    w.add_u32("mistral3.realtime_delay_tokens", delay);
    add_server_program_weights(w, (int64_t) tokens.size(), "mistral3");
    return dir.write(w, "tiny-feedback.nabf");
}

// moshi's encoder as a stub, for as long as it lives: a state of one slot "pos" (the frames
// encoded so far) and, for a chunk of b frames of 1920 samples, n_q rows per frame that depend on
// the frame's samples, its position and the codebook, then n_q start rows, as the real graph
// lays them out.
class moshi_stub_encoder {
public:
    moshi_stub_encoder() :
        stub_(PROJECTOR_TYPE_MOSHI, [](mtmd_graph & g) {
            nabla_context * c = g.ctx0;
            const nabla_tensor * tables = nabla_get_tensor(g.model.ctx_data.get(), "mm.a.code_embd.weight");
            const int64_t n_embd = tables->ne[0];
            const int64_t n_q = tables->ne[2];
            const int64_t b = g.img.nx() / 1920;
            nabla_tensor * raw = nabla_new_tensor_2d(c, NABLA_TYPE_F32, g.img.nx(), g.img.ny());
            nabla_set_name(raw, "inp_raw");
            nabla_set_input(raw);
            nabla_tensor * pos = nabla_new_tensor_2d(c, NABLA_TYPE_F32, 1, 1);
            nabla_set_name(pos, "state_in_pos");
            nabla_set_input(pos);
            nabla_tensor * pos_out = nabla_scale_bias(c, pos, 1.0f, (float) b);
            nabla_set_name(pos_out, "state_out_pos");
            nabla_set_output(pos_out);
            nabla_graph_expand(g.gf, pos_out);

            nabla_tensor * shape = nabla_new_tensor_3d(c, NABLA_TYPE_F32, n_embd, n_q, b);
            nabla_tensor * sums = nabla_reshape_3d(c, nabla_sum_rows(c, nabla_reshape_2d(c, raw, 1920, b)), 1, 1, b);
            nabla_tensor * lanes =
                nabla_reshape_3d(c, nabla_arange(c, 0.0f, (float) (n_embd * n_q), 1.0f), n_embd, n_q, 1);
            nabla_tensor * frame = nabla_add(c, nabla_reshape_3d(c, nabla_arange(c, 0.0f, (float) b, 1.0f), 1, 1, b),
                                             nabla_reshape_3d(c, pos, 1, 1, 1));
            nabla_tensor * x = nabla_scale(c, nabla_repeat(c, sums, shape), 0.05f);
            x = nabla_add(c, x, nabla_scale(c, nabla_repeat(c, lanes, shape), 0.37f));
            x = nabla_add(c, x, nabla_scale(c, nabla_repeat(c, frame, shape), 0.11f));
            nabla_tensor * rows = nabla_sin(c, x);
            nabla_tensor * start = nabla_cos(c, lanes);
            nabla_tensor * all = nabla_cont(c, nabla_concat(c, rows, start, 2));
            return nabla_reshape_2d(c, all, n_embd, n_q * (b + 1));
        }) {
        mtmd_enc_state_set_test_layout(PROJECTOR_TYPE_MOSHI, {{"pos", 1, 1, false}});
    }
    ~moshi_stub_encoder() { mtmd_enc_state_set_test_layout(PROJECTOR_TYPE_MOSHI, {}); }
    moshi_stub_encoder(const moshi_stub_encoder &) = delete;
    moshi_stub_encoder & operator=(const moshi_stub_encoder &) = delete;

private:
    stub_builder_for stub_;
};

// The text model of a stream context: the server tests' one, or the feedback one.
struct stream_text_model {
    bool feedback = false;         // the feedback vocabulary and "mistral3"
    uint32_t realtime_delay = 6;   // of the feedback model
};

// A context of one streaming kind beside a tiny text model (moshi's with its stub encoder).
struct stream_env {
    std::unique_ptr<moshi_stub_encoder> moshi_stub;
    model_dir dir;
    tarn_model * text = nullptr;
    ctx_ptr ctx;

    // The loads are quiet; a context that fails prints what the library said.
    explicit stream_env(const std::string & kind, const stream_text_model & tm = {}) {
        if (kind == "moshi") {
            moshi_stub = std::make_unique<moshi_stub_encoder>();
        }
        {
            tarn_log_capture quiet;
            const std::string path =
                tm.feedback ? write_feedback_text_model(dir, tm.realtime_delay) : write_server_program_model(dir);
            text = tarn_model_load_from_file(path.c_str(), tarn_model_default_params());
        }
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = false;
        p.n_threads = 2;
        mtmd_log_lines log;
        ctx.reset(mtmd_init_from_file(stream_projector_path(kind).c_str(), text, p));
        if (!ctx) {
            for (const std::string & l : log.lines) {
                fprintf(stderr, "%s", l.c_str());
            }
        }
    }
    ~stream_env() {
        ctx.reset();
        tarn_model_free(text);
    }
};

}   // namespace tarn_test
