#pragma once
// Contexts of tiny projectors beside the tiny "tarn" text model (rows of 8 floats), and media
// chunks built by hand from seeded pixels and mel frames, for the encode and decode tests.
#include "context/mtmd-chunks.h"
#include "context/mtmd-context.h"

#include "projector-fixtures.h"
#include "server-program-model.h"

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

inline constexpr int32_t k_mel = 16;

// Every node the encoders' scheduler evaluates is counted here.
inline std::atomic<int64_t> g_nodes{0};

inline bool count_nodes(nabla_tensor *, bool ask, void *) {
    if (ask) {
        g_nodes++;
    }
    return false;
}

// vision: "" for none, "gemma3" (one picture per encoder call) or "internvl" (any number);
// audio_pos: the audio encoder's positions when not 0 (whole recorded samples need 1500).
inline std::string projector_path(const std::string & vision, bool audio, const std::string & stem,
                                  int64_t audio_pos = 0) {
    projector_dims d;
    d.projection_dim = (uint32_t) k_width;
    d.n_mel_bins = (uint32_t) k_mel;
    d.wtype = NABLA_TYPE_F32;
    projector_file f(5);
    if (vision == "gemma3" || vision == "qwen2vl_merger") {
        // their rows are as wide as their encoder
        projector_dims v = d;
        v.n_embd = (uint32_t) k_width;
        v.n_ff = 2 * (uint32_t) k_width;
        v.n_head = 2;
        f.add_model(projector_fixture_type(vision), v);
    } else if (vision == "internvl") {
        // a class row, its own 2 x 2 merge, rows of k_width
        const int64_t E = d.n_embd;
        f.add_model(projector_fixture_type(vision), d);
        f.set_u32("clip.vision.projector.scale_factor", 2);
        f.add_tensor("v.class_embd", NABLA_TYPE_F32, {E});
        f.add_tensor("v.position_embd.weight", NABLA_TYPE_F32, {E, 17});
        f.add_tensor("mm.model.mlp.0.weight", NABLA_TYPE_F32, {4 * E});
        f.add_tensor("mm.model.mlp.0.bias", NABLA_TYPE_F32, {4 * E});
        f.add_tensor("mm.model.mlp.1.weight", NABLA_TYPE_F32, {4 * E, (int64_t) d.n_ff});
        f.add_tensor("mm.model.mlp.1.bias", NABLA_TYPE_F32, {(int64_t) d.n_ff});
        f.add_tensor("mm.model.mlp.3.weight", NABLA_TYPE_F32, {(int64_t) d.n_ff, k_width});
        f.add_tensor("mm.model.mlp.3.bias", NABLA_TYPE_F32, {k_width});
    }
    if (audio) {
        f.add_model(projector_fixture_type("qwen2a"), d);
        // whisper-style encoders have no key bias
        for (uint32_t il = 0; il < d.n_layer; ++il) {
            f.erase_tensor("a.blk." + std::to_string(il) + ".attn_k.bias");
        }
        if (audio_pos != 0) {
            f.add_tensor("a.position_embd.weight", NABLA_TYPE_F32, {(int64_t) d.n_embd, audio_pos});
        }
    }
    return f.write_temp(stem);
}

struct ctx_deleter {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
using ctx_ptr = std::unique_ptr<mtmd_context, ctx_deleter>;
struct chunk_deleter {
    void operator()(mtmd_input_chunk * c) const { mtmd_input_chunk_free(c); }
};
using chunk_ptr = std::unique_ptr<mtmd_input_chunk, chunk_deleter>;
struct batch_deleter {
    void operator()(mtmd_batch * b) const { mtmd_batch_free(b); }
};
using batch_ptr = std::unique_ptr<mtmd_batch, batch_deleter>;

// A context beside the tiny text model, with the eval counter installed.
struct media_env {
    tarn_test::model_dir dir;
    tarn_model * text = nullptr;
    ctx_ptr ctx;

    // qwen2vl: the text model takes four position components per token
    media_env(const std::string & vision, bool audio, bool qwen2vl = false, int64_t audio_pos = 0) {
        const std::string text_path = qwen2vl ? write_qwen2vl_program_model(dir) : write_server_program_model(dir);
        text = tarn_model_load_from_file(text_path.c_str(), tarn_model_default_params());
        mtmd_context_params p = mtmd_context_params_default();
        p.use_gpu = false;
        p.warmup = false;
        p.n_threads = 2;
        p.cb_eval = count_nodes;
        const std::string stem = "enc-" + vision + (audio ? "-a" : "");
        ctx.reset(mtmd_init_from_file(projector_path(vision, audio, stem, audio_pos).c_str(), text, p));
    }
    ~media_env() {
        ctx.reset();
        tarn_model_free(text);
    }
};

inline std::vector<float> random_values(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

// One 32 x 32 picture; the token grid is nx x ny with nx * ny the encoder's output count.
inline chunk_ptr image_chunk(mtmd_context & ctx, uint32_t seed, uint32_t pos_type = MTMD_POS_TYPE_NORMAL,
                             uint32_t ny = 1) {
    mtmd_image_f32 e;
    e.size_x = 32;
    e.size_y = 32;
    e.buf = random_values(32 * 32 * 3, seed);
    const uint32_t n = (uint32_t) mtmd_model_n_output_tokens(*ctx.model_v, e);
    chunk_ptr c(new mtmd_input_chunk);
    c->type = MTMD_INPUT_CHUNK_TYPE_IMAGE;
    c->tokens_image = std::make_unique<mtmd_image_tokens>();
    c->tokens_image->nx = n / ny;
    c->tokens_image->ny = ny;
    c->tokens_image->pos_type = pos_type;
    c->tokens_image->batch_f32.entries.push_back(e);
    return c;
}

inline mtmd_image_f32 mel_entry(int32_t n_frames, uint32_t seed) {
    mtmd_image_f32 e;
    e.size_x = n_frames;
    e.size_y = k_mel;
    e.buf = random_values((size_t) n_frames * k_mel, seed);
    return e;
}

inline chunk_ptr audio_chunk(mtmd_context & ctx, int32_t n_frames, uint32_t seed) {
    chunk_ptr c(new mtmd_input_chunk);
    c->type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    c->tokens_audio = std::make_unique<mtmd_audio_tokens>();
    c->tokens_audio->batch_f32.is_audio = true;
    c->tokens_audio->batch_f32.entries.push_back(mel_entry(n_frames, seed));
    c->tokens_audio->n_tokens =
        (uint32_t) mtmd_model_n_output_tokens(*ctx.model_a, c->tokens_audio->batch_f32.entries[0]);
    return c;
}

}   // namespace tarn_test
