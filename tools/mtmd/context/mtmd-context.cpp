/*
 * Builds the multimodal context from a projector file and answers questions about it.
 * mtmd_context_build does the work in a fixed order: settings, models, shared backends, one
 * sub-context per model, width checks, then the vision and audio setup. It reports failure by
 * throwing, and the entry points that call it catch this, log it and return an empty result. The
 * memory query runs the same build in estimate mode, so its figures follow the real construction.
 * The later functions mostly read what the build left in the context, where a null model pointer
 * means that the file lacks that part.
 */
#include "mtmd-context.h"
#include "audio/mtmd-audio-preproc-select.h"
#include "image/mtmd-image-preproc.h"

#include "mtmd-chunks.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"

#include <algorithm>
#include <stdexcept>

int32_t mtmd_rope_type_use_mrope(int32_t rope_type) {
    switch (rope_type) {
        case -1:
        case 0:
        case 2: return 0;
        case 8:
        case 40: return 1;
        default: throw std::runtime_error(mtmd_string_format("unsupported decoder rope type: %d\n", rope_type));
    }
}

// Also used for the memory estimate, where no context survives, hence the plain type and width
// instead of a context.
bool mtmd_projector_non_causal(int32_t proj_type, int32_t n_mmproj_embd) {
    switch (proj_type) {
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_GEMMA4UV:
        case PROJECTOR_TYPE_DEEPSEEK4V:
        case PROJECTOR_TYPE_SENSENOVA_U1: return true;
        // This type alone depends on the output width: 1536 and 2560 give false, any other width
        // true.
        case PROJECTOR_TYPE_GEMMA4V: return n_mmproj_embd != 1536 && n_mmproj_embd != 2560;
        default: return false;
    }
}

namespace {

// The text models of the generators that keep them in the projector file, on the context's device.
void load_generator_text_models(mtmd_context & c, const char * path, nabla_backend_dev_t device) {
    const mtmd_hparams & hp = c.model_gen->hparams;
    // A generator type not listed here leaves all four text model pointers empty.
    switch (c.model_gen->proj_type) {
        case PROJECTOR_TYPE_YUE2_GEN: c.nar_lm = mtmd_gen_lm_load_nar(path, device, hp); return;
        case PROJECTOR_TYPE_VOXCPM2_GEN: c.res_lm = mtmd_gen_lm_load_res(path, device, hp); return;
        case PROJECTOR_TYPE_TINY_VOCA:
            // Both models come from the same file and are told apart by the prefix and number
            // passed.
            c.prosody_lm = mtmd_gen_lm_load_tiny_voca(path, device, hp, "a.gen.prosody.", 2);
            c.acoustic_lm = mtmd_gen_lm_load_tiny_voca(path, device, hp, "a.gen.acoustic.", 5);
            return;
        default: return;
    }
}

}   // namespace

// The context is held by a unique_ptr throughout, so a throw at any step releases what was built
// so far. The text model is only borrowed and has to outlive the context.
std::unique_ptr<mtmd_context> mtmd_context_build(const char * path, const tarn_model * text_model,
                                                 const mtmd_context_params & params, bool estimate_only) {
    auto ctx = std::make_unique<mtmd_context>();
    mtmd_context & c = *ctx;
    c.print_timings = params.print_timings;
    c.n_threads = params.n_threads;
    c.media_marker = params.media_marker != nullptr ? params.media_marker : "";
    // Without a text model n_embd_text stays -1, which switches off the width checks against it
    // further down.
    if (text_model != nullptr) {
        c.n_embd_text = (int32_t) tarn_model_n_embd_inp(text_model);
        c.vocab = tarn_model_get_vocab(text_model);
    }
    c.text_model = text_model;
    c.batch_max_tokens = params.batch_max_tokens;
    if (params.image_marker != nullptr) {
        throw std::runtime_error("custom image_marker is not supported anymore, use media_marker instead");
    }
    if (c.media_marker.empty()) {
        throw std::runtime_error("media_marker must not be empty");
    }
    // Runs before the projector file is loaded, so an unsupported text model fails without the
    // cost of reading weights.
    if (text_model != nullptr) {
        c.use_mrope = mtmd_rope_type_use_mrope(tarn_model_rope_type(text_model));
    }

    // A null device means no GPU is used. It is passed on as null to the backends, while the
    // weights still need a real device and fall back to the CPU.
    nabla_backend_dev_t device = mtmd_pick_gpu_device(params.use_gpu, params.device);
    nabla_backend_dev_t weights_dev =
        device != nullptr ? device : nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (weights_dev == nullptr) {
        throw std::runtime_error("no CPU device for the projector weights");
    }
    mtmd_model_load_params lp;
    lp.image_min_tokens = params.image_min_tokens;
    lp.image_max_tokens = params.image_max_tokens;
    lp.no_alloc = estimate_only;
    lp.progress_callback = params.progress_callback;
    lp.progress_callback_user_data = params.progress_callback_user_data;
    mtmd_models models = mtmd_model_load_all(path, lp, nabla_backend_dev_buffer_type(weights_dev));
    c.model_v = std::move(models.vision);
    c.model_a = std::move(models.audio);
    c.model_gen = std::move(models.gen);
    // Any one of the three models is enough, so a file with only a generator is accepted.
    if (!c.model_v && !c.model_a && !c.model_gen) {
        throw std::runtime_error(mtmd_string_format("Failed to load mmproj model from %s\n", path));
    }

    // The preprocessor settings are checked while only the models exist, before backends and
    // sub-contexts are created.
    if (c.model_v) {
        mtmd_check_image_preprocessor_file(c.model_v->proj_type, c.model_v->hparams);
    }
    if (c.model_a) {
        mtmd_check_audio_preprocessor_file(c.model_a->proj_type, c.model_a->hparams);
    }

    // The sub-contexts share one set of backends, so its graph capacity has to fit the largest
    // model: limits of 2000, 5000 and 3000 nodes give 5000.
    int32_t graph_size = 0;
    for (const mtmd_model * m : {c.model_v.get(), c.model_a.get(), c.model_gen.get()}) {
        if (m != nullptr) {
            graph_size = std::max(graph_size, m->max_graph_nodes);
        }
    }
    c.backends = std::make_unique<mtmd_backends>(device, estimate_only ? 1 : params.n_threads, (size_t) graph_size,
                                                 params.cb_eval, params.cb_eval_user_data);

    mtmd_subctx_params sp;
    // Values outside -1 to 1 are replaced by -1, so 7 is treated like the default setting.
    sp.flash_attn_type = params.flash_attn_type >= -1 && params.flash_attn_type <= 1 ? params.flash_attn_type : -1;
    sp.warmup = params.warmup;
    if (c.model_v) {
        c.ctx_v = std::make_unique<mtmd_subctx>(*c.model_v, *c.backends, sp);
    }
    if (c.model_a) {
        c.ctx_a = std::make_unique<mtmd_subctx>(*c.model_a, *c.backends, sp);
    }
    // Besides its own sub-context, the generator keeps the settings, device and callback from
    // which streams make theirs later. Warmup is cleared only in that kept copy, so this
    // sub-context still follows the caller's choice.
    if (c.model_gen) {
        c.ctx_gen = std::make_unique<mtmd_subctx>(*c.model_gen, *c.backends, sp);
        c.gen_params = sp;
        c.gen_params.warmup = false;
        c.gen_device = device;
        c.gen_eval_cb = params.cb_eval;
        c.gen_eval_cb_data = params.cb_eval_user_data;
    }
    // Left out of an estimate, so the reported memory does not include these text models.
    if (c.model_gen && !estimate_only) {
        load_generator_text_models(c, path, device);
        c.voca_lm_flash_attn = sp.flash_attn_type;
    }

    // Comes after the sub-contexts are made, since the sizes are read from the scheduler they
    // share. Backends with no real buffer are not listed.
    for (size_t i = 0; i < c.backends->backend_ptrs.size(); i++) {
        nabla_backend_t b = c.backends->backend_ptrs[i];
        const size_t bytes = nabla_backend_sched_get_buffer_size(c.backends->sched, b);
        if (bytes > 1) {
            MTMD_LOG_INFO("%s: %10s compute buffer size = %8.2f MiB\n", "mtmd_context",
                          nabla_backend_buft_name(c.backends->backend_buft[i]), bytes / 1024.0 / 1024.0);
        }
    }

    const int32_t n_embd_v = c.model_v ? mtmd_model_n_mmproj_embd(*c.model_v) : -1;
    const int32_t n_embd_a = c.model_a ? mtmd_model_n_mmproj_embd(*c.model_a) : -1;
    // Vision and audio embeddings go to the same text model, so their widths must match even when
    // no text model is given to compare with.
    if (c.ctx_v && c.ctx_a && n_embd_v != n_embd_a) {
        throw std::runtime_error(mtmd_string_format(
            "mismatch between vision and audio mmproj (n_embd_v = %d, n_embd_a = %d)\n", n_embd_v, n_embd_a));
    }
    // With only a generator the text width is compared with itself and passes; the generator's own
    // width is checked separately below. With vision or audio present, their common width is the
    // one tested.
    const int32_t n_embd_proj = c.model_v ? n_embd_v : c.model_a ? n_embd_a : c.n_embd_text;
    if (c.n_embd_text >= 1 && c.n_embd_text != n_embd_proj) {
        throw std::runtime_error(mtmd_string_format("mismatch between text model (n_embd = %d) and mmproj (n_embd = "
                                                    "%d)\nhint: you may be using wrong mmproj\n",
                                                    c.n_embd_text, n_embd_proj));
    }
    if (c.ctx_gen && c.n_embd_text >= 1) {
        const int32_t n_embd_gen = mtmd_model_n_mmproj_embd(*c.model_gen);
        if (n_embd_gen != c.n_embd_text) {
            throw std::runtime_error(mtmd_string_format("mismatch between text model (n_embd = %d) and gen-audio "
                                                        "mmproj (n_embd = %d)\nhint: you may be using wrong mmproj\n",
                                                        c.n_embd_text, n_embd_gen));
        }
    }
    // Vision comes before audio, and both run only after every width check has passed, on a
    // context whose vocabulary and markers are already set.
    if (c.ctx_v) {
        mtmd_init_vision(c);
    }
    if (c.ctx_a) {
        mtmd_init_audio(c);
    }
    return ctx;
}

// The marker is a string literal, and the build copies it into the context. image_marker has to
// stay null, because the build throws for any other value.
mtmd_context_params mtmd_context_params_default(void) {
    mtmd_context_params p;
    p.use_gpu = true;
    p.device = nullptr;
    p.print_timings = true;
    p.n_threads = 4;
    p.image_marker = nullptr;
    p.media_marker = "<__media__>";
    p.flash_attn_type = -1;
    p.warmup = true;
    p.image_min_tokens = -1;
    p.image_max_tokens = -1;
    p.cb_eval = nullptr;
    p.cb_eval_user_data = nullptr;
    p.batch_max_tokens = 1024;
    p.progress_callback = nullptr;
    p.progress_callback_user_data = nullptr;
    return p;
}

// Ownership passes to the caller, who ends it with mtmd_free. Exceptions derived from
// std::exception are logged and become a null result instead of leaving this function.
mtmd_context * mtmd_init_from_file(const char * mmproj_fname, const tarn_model * text_model,
                                   mtmd_context_params ctx_params) {
    try {
        return mtmd_context_build(mmproj_fname, text_model, ctx_params, false).release();
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: error: %s\n", "mtmd_init_from_file", e.what());
        return nullptr;
    }
}

// Frees the models, backends and sub-contexts, but not the text model, which the context holds as
// a plain pointer.
void mtmd_free(mtmd_context * ctx) { delete ctx; }

// A file that cannot be read gives the same three false values as one without capabilities; only
// the log tells them apart.
mtmd_caps mtmd_get_cap_from_file(const char * mmproj_fname) {
    try {
        const mtmd_model_caps caps = mtmd_model_read_caps(mmproj_fname);
        return {caps.has_vision, caps.has_audio, caps.has_gen_audio};
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR("%s: failed to get capabilities from file '%s': %s\n", "mtmd_get_cap_from_file",
                       mmproj_fname != nullptr ? mmproj_fname : "(null)", e.what());
        return {false, false, false};
    }
}

namespace {

void discard_log(enum nabla_log_level, const char *, void *) {}

}   // namespace

// Estimates by building a context without weight data or a text model, adding up its buffers and
// dropping it again.
mtmd_memory_usage mtmd_get_memory_usage(const char * mmproj_fname, mtmd_context_params ctx_params) {
    nabla_log_callback saved_cb = nullptr;
    void * saved_ud = nullptr;
    // The caller's log callback is saved first, because the trial build would otherwise print its
    // messages as if a model were being loaded.
    mtmd_log_get(&saved_cb, &saved_ud);
    mtmd_log_set(discard_log, nullptr);
    // ctx_params is a copy, so the caller keeps its progress callback; the trial build just does
    // not report to it.
    ctx_params.progress_callback = nullptr;
    std::unique_ptr<mtmd_context> ctx;
    std::string error;
    try {
        ctx = mtmd_context_build(mmproj_fname, nullptr, ctx_params, true);
    } catch (const std::exception & e) {
        // Only the text is kept here, as a message logged now would go to discard_log. It is
        // logged once the callback is restored.
        error = e.what();
    }
    mtmd_log_set(saved_cb, saved_ud);
    mtmd_memory_usage usage;
    if (!ctx) {
        MTMD_LOG_ERROR("%s: error: %s\n", "mtmd_get_memory_usage", error.c_str());
        return usage;
    }
    // Compute buffers and weights can share a device, so both are added under its key: 300 MiB of
    // buffers and 800 MiB of weights on one device make 1100 MiB.
    for (const auto & kv : mtmd_backends_memory_by_device(*ctx->backends)) {
        usage.bytes_per_device[kv.first] += kv.second;
    }
    for (const mtmd_model * m : {ctx->model_v.get(), ctx->model_a.get(), ctx->model_gen.get()}) {
        if (m != nullptr) {
            for (const auto & kv : m->device_weight_bytes) {
                usage.bytes_per_device[kv.first] += kv.second;
            }
        }
    }
    if (ctx->model_v) {
        usage.image_tokens = mtmd_model_max_image_tokens(*ctx->model_v);
        usage.non_causal = mtmd_projector_non_causal(ctx->model_v->proj_type, mtmd_model_n_mmproj_embd(*ctx->model_v));
    }
    return usage;
}

bool mtmd_support_vision(mtmd_context * ctx) { return ctx->ctx_v != nullptr; }

bool mtmd_support_audio(mtmd_context * ctx) { return ctx->ctx_a != nullptr; }

// Needs both an audio model and a text model, and then one of the listed projector types.
bool mtmd_support_audio_stream(mtmd_context * ctx) {
    if (!ctx->ctx_a || ctx->text_model == nullptr) {
        return false;
    }
    switch (ctx->model_a->proj_type) {
        case PROJECTOR_TYPE_GEMMA4A:
        case PROJECTOR_TYPE_HIGGS_AUDIO:
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
        case PROJECTOR_TYPE_VOXTRAL_RT:
        case PROJECTOR_TYPE_LFM3A:
        case PROJECTOR_TYPE_MOSHI: return true;
        default: return false;
    }
}

bool mtmd_decode_use_mrope(mtmd_context * ctx) { return ctx->use_mrope == 1; }

// Only an audio chunk selects the audio model. A null chunk, like a text or image chunk, is
// answered from the vision model, and a missing model gives false.
bool mtmd_decode_use_non_causal(mtmd_context * ctx, const mtmd_input_chunk * chunk) {
    const mtmd_model * m = ctx->model_v.get();
    if (chunk != nullptr && chunk->type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        m = ctx->model_a.get();
    }
    if (m == nullptr) {
        return false;
    }
    return mtmd_projector_non_causal(m->proj_type, mtmd_model_n_mmproj_embd(*m));
}

int32_t mtmd_get_audio_sample_rate(mtmd_context * ctx) {
    return ctx->model_a ? ctx->model_a->hparams.audio_sample_rate : -1;
}

const char * mtmd_get_media_marker(mtmd_context * ctx) { return ctx->media_marker.c_str(); }

// Points into the context's own vector, so it holds only until that vector is resized or the
// context is freed.
float * mtmd_get_output_embd(mtmd_context * ctx) { return ctx->output_embd.data(); }

mtmd_gen_audio_info mtmd_get_gen_audio_info(mtmd_context * ctx) {
    // Returned unchanged when there is no generator, so callers can test the family before using
    // the rest.
    mtmd_gen_audio_info info = {MTMD_GEN_FAMILY_NONE, 0, 1, 0, "", 0};
    if (!ctx->model_gen) {
        return info;
    }
    const mtmd_model & g = *ctx->model_gen;
    struct row {
        int32_t type, family, rate, channels;
    };
    static const row rows[] = {
        {PROJECTOR_TYPE_QWEN3TTS_GEN, MTMD_GEN_FAMILY_QWEN3TTS, 24000, 1},
        {PROJECTOR_TYPE_POCKETTTS_GEN, MTMD_GEN_FAMILY_POCKETTTS, 24000, 1},
        {PROJECTOR_TYPE_SOPRANO, MTMD_GEN_FAMILY_SOPRANO, 32000, 1},
        {PROJECTOR_TYPE_LFM3A_GEN, MTMD_GEN_FAMILY_LFM3A, 24000, 1},
        {PROJECTOR_TYPE_CHATTERBOX, MTMD_GEN_FAMILY_CHATTERBOX, 24000, 1},
        {PROJECTOR_TYPE_DRAMA3_GEN, MTMD_GEN_FAMILY_DRAMA3, 44100, 1},
        {PROJECTOR_TYPE_ZONOS3_GEN, MTMD_GEN_FAMILY_ZONOS3, 44100, 1},
        {PROJECTOR_TYPE_YUE2_GEN, MTMD_GEN_FAMILY_YUE2, 48000, 2},
        {PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN, MTMD_GEN_FAMILY_MINIMAX_MUSIC3, 44100, 2},
        {PROJECTOR_TYPE_FISH_S2_GEN, MTMD_GEN_FAMILY_FISH_S2, 44100, 1},
        {PROJECTOR_TYPE_MOSHI_GEN, MTMD_GEN_FAMILY_MOSHI, 24000, 1},
        {PROJECTOR_TYPE_KOKORO, MTMD_GEN_FAMILY_KOKORO, 24000, 1},
        {PROJECTOR_TYPE_TINY_VOCA, MTMD_GEN_FAMILY_TINY_VOCA, 24000, 1},
        {PROJECTOR_TYPE_VOXCPM2_GEN, MTMD_GEN_FAMILY_VOXCPM2, 48000, 1},
    };
    // Each type has one row, so the loop needs no early exit. A type without a row keeps the
    // family at none, yet still gets its variant and voice count below.
    for (const row & r : rows) {
        if (r.type == g.proj_type) {
            info.family = r.family;
            info.sample_rate = r.rate;
            info.n_channels = r.channels;
        }
    }
    // Borrowed from the model's parameters, so the string lives as long as the context.
    info.variant = g.hparams.gen_model_variant.c_str();
    info.n_voices = (int32_t) g.voices.size();
    return info;
}

size_t mtmd_gen_read_tensor(mtmd_context * mctx, const char * name, float * dst, size_t capacity) {
    if (mctx == nullptr || name == nullptr || !mctx->model_gen) {
        return 0;
    }
    // Takes the mutex that encoding, streaming and generation hold, so the read waits for them to
    // finish.
    std::lock_guard<std::mutex> lock(mctx->mutex);
    // A null dst forces the capacity to 0, whatever the caller passed, so no room is ever claimed
    // for a missing buffer.
    return mtmd_model_read_tensor_f32(*mctx->model_gen, name, dst, dst == nullptr ? 0 : capacity);
}

// Lists the default voice first and the others in container order. With voices a, b, c and default
// b, the indices 0, 1, 2 give b, a, c. The name belongs to the model and stays valid while the
// context and its voices do.
const char * mtmd_gen_get_voice_name(mtmd_context * ctx, int32_t index) {
    // the generation sub-context exists exactly when its model does
    if (!ctx->model_gen || index < 0 || (size_t) index >= ctx->model_gen->voices.size()) {
        return nullptr;
    }
    const auto & voices = ctx->model_gen->voices;
    const std::string & def = ctx->model_gen->hparams.gen_default_voice;
    // An empty or unknown default gives end(), which no voice matches, so the plain container
    // order is used.
    const auto def_it = def.empty() ? voices.end() : voices.find(def);
    if (def_it != voices.end()) {
        if (index == 0) {
            return def_it->first.c_str();
        }
        // Index 0 was the default voice, so the rest is counted from 0 again among the others.
        index--;
    }
    for (auto it = voices.begin(); it != voices.end(); ++it) {
        // Already listed at index 0; without the skip it would appear twice and push the last
        // voice out of range.
        if (it == def_it) {
            continue;
        }
        if (index-- == 0) {
            return it->first.c_str();
        }
    }
    return nullptr;
}
