/*
 * Picks the graph builder for a loaded projector model and hands it the request's sizes and
 * settings. The model's projector type gives a class name, the class name finds a maker in a
 * constant table, and a maker registered for the type by a test takes precedence over that table.
 * Before the maker runs, the request, the model's weights and the first image are turned into one
 * argument struct, with fixed defaults where there is no request. The builder then receives the
 * batch pointer and batch size, so these are set after its constructor and before the caller asks
 * it to build. Requests whose sizes do not fit the model stop at an assertion here, ahead of any
 * graph node that depends on them.
 */
#include "mtmd-graph-factory.h"

#include "encoders/vision/mtmd-graph-cogvlm.h"
#include "encoders/audio/mtmd-graph-conformer.h"
#include "encoders/audio/mtmd-graph-conv2d-audio.h"
#include "encoders/vision/mtmd-graph-deepseekocr.h"
#include "encoders/vision/mtmd-graph-gemma4.h"
#include "encoders/audio/mtmd-graph-gemma4a.h"
#include "encoders/audio/mtmd-graph-granite-speech.h"
#include "encoders/vision/mtmd-graph-granite4-vision.h"
#include "encoders/vision/mtmd-graph-hunyuanvl.h"
#include "encoders/vision/mtmd-graph-hw-rope.h"
#include "encoders/vision/mtmd-graph-inkling.h"
#include "speech/models/mtmd-graph-lfm3a-gen.h"
#include "encoders/audio/mtmd-graph-lfm3a.h"
#include "encoders/vision/mtmd-graph-lfm3vl.h"
#include "encoders/vision/mtmd-graph-llava.h"
#include "encoders/audio/mtmd-graph-mimo-audio.h"
#include "encoders/vision/mtmd-graph-minicpmv.h"
#include "encoders/vision/mtmd-graph-mobilenetv5.h"
#include "encoders/vision/mtmd-graph-mrope-merger.h"
#include "encoders/vision/mtmd-graph-mrope-vit.h"
#include "encoders/audio/mtmd-graph-muse-spark.h"
#include "encoders/audio/mtmd-graph-nemotron-transcribe.h"
#include "encoders/audio/mtmd-graph-parakeet.h"
#include "encoders/audio/mtmd-graph-vibevoice.h"
#include "encoders/vision/mtmd-graph-vit-mlp.h"
#include "encoders/vision/mtmd-graph-vit-ordered.h"
#include "encoders/vision/mtmd-graph-vit-rope2d.h"
#include "encoders/audio/mtmd-graph-whisper.h"
#include "encoders/vision/mtmd-graph-yasa2.h"
#include "encoders/blocks/mtmd-graph.h"
#include "speech/models/models.h"
#include "encoders/blocks/mtmd-subcontext.h"

#include <cstring>
#include <map>
#include <string>

namespace {

// Frame geometry of the voxcpm2 generator: a latent of 64 values per patch, 4 patches per frame.
namespace g {
constexpr size_t n_latent = 64;
constexpr size_t n_patch = 4;
}   // namespace g

// The makers of the builder classes the library implements, by class name; a class listed above
// without a maker here has no graph yet.
template <typename T> mtmd_graph_maker maker_of() {
    // For classes whose constructor needs nothing beyond the sub-context and the image; the
    // argument struct is accepted and ignored so that every maker has the same signature. The
    // builder is later deleted through the base pointer, which works because mtmd_graph has a
    // virtual destructor.
    return [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args &) {
        return std::unique_ptr<mtmd_graph>(new T(ctx, img));
    };
}

// The keys must match the strings mtmd_graph_class_name returns, character for character, since
// the lookup in mtmd_build_graph compares text and a misspelt key shows up as an abort at run
// time, not as a compile error. The table is built on the first call and never changes afterwards.
// A second entry with the same key would be dropped silently, as a map built from a list keeps the
// first.
const std::map<std::string, mtmd_graph_maker> & class_makers() {
    static const std::map<std::string, mtmd_graph_maker> makers = {
        {"mtmd_graph_siglip", maker_of<mtmd_graph_siglip>()},
        {"mtmd_graph_internvl", maker_of<mtmd_graph_internvl>()},
        {"mtmd_graph_nemotron_v2_vl", maker_of<mtmd_graph_nemotron_v2_vl>()},
        {"mtmd_graph_nemotron_omni", maker_of<mtmd_graph_nemotron_omni>()},
        {"mtmd_graph_soprano",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             // The makers written out by hand exist to pass extra members of the argument struct.
             // Each member read here has to be filled in make_args under the matching projector
             // type, otherwise the builder gets the struct's default.
             return std::make_unique<mtmd_graph_soprano>(ctx, img, a.n_frames);
         }},
        {"mtmd_graph_qwen3tts_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_qwen3tts_gen>(ctx, img, a.gen_process, a.top_k, a.top_p);
         }},
        {"mtmd_graph_qwen3tts_spkenc", maker_of<mtmd_graph_qwen3tts_spkenc>()},
        {"mtmd_graph_kokoro",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             // The four entries are positional and follow mtmd_kokoro_stage::sizes: the stage
             // first, then T, F and n_har. Reordering that array changes the graph without a
             // compile error.
             return std::make_unique<mtmd_graph_kokoro>(ctx, img, a.kokoro[0], a.kokoro[1], a.kokoro[2], a.kokoro[3]);
         }},
        {"mtmd_graph_tiny_voca",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_tiny_voca>(ctx, img, a.gen_process, a.n_frames);
         }},
        {"mtmd_graph_qwen2vl", maker_of<mtmd_graph_qwen2vl>()},
        {"mtmd_graph_exaone4_5", maker_of<mtmd_graph_exaone4_5>()},
        {"mtmd_graph_mimovl", maker_of<mtmd_graph_mimovl>()},
        {"mtmd_graph_ling3vl", maker_of<mtmd_graph_ling3vl>()},
        {"mtmd_graph_paddleocr", maker_of<mtmd_graph_paddleocr>()},
        {"mtmd_graph_dotsocr", maker_of<mtmd_graph_dotsocr>()},
        {"mtmd_graph_magevl", maker_of<mtmd_graph_magevl>()},
        {"mtmd_graph_glm4v", maker_of<mtmd_graph_glm4v>()},
        {"mtmd_graph_deepseek4v", maker_of<mtmd_graph_deepseek4v>()},
        {"mtmd_graph_whisper_enc", maker_of<mtmd_graph_whisper_enc>()},
        {"mtmd_graph_voxtral_rt",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             // The state is passed on as a plain pointer and is null when there is no request or
             // the request carries none. The caller of encode keeps ownership.
             return std::make_unique<mtmd_graph_voxtral_rt>(ctx, img, a.enc_state);
         }},
        {"mtmd_graph_nemotron_transcribe",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_nemotron_transcribe>(ctx, img, a.enc_state);
         }},
        {"mtmd_graph_mobilenetv5", maker_of<mtmd_graph_mobilenetv5>()},
        {"mtmd_graph_kimivl", maker_of<mtmd_graph_kimivl>()},
        {"mtmd_graph_kimik25", maker_of<mtmd_graph_kimik25>()},
        {"mtmd_graph_kimik3", maker_of<mtmd_graph_kimik3>()},
        {"mtmd_graph_tarn4", maker_of<mtmd_graph_tarn4>()},
        {"mtmd_graph_step3vl", maker_of<mtmd_graph_step3vl>()},
        {"mtmd_graph_inkling2v", maker_of<mtmd_graph_inkling2v>()},
        {"mtmd_graph_llava", maker_of<mtmd_graph_llava>()},
        {"mtmd_graph_youtuvl", maker_of<mtmd_graph_youtuvl>()},
        {"mtmd_graph_muse_glimmer", maker_of<mtmd_graph_muse_glimmer>()},
        {"mtmd_graph_hy_v4", maker_of<mtmd_graph_hy_v4>()},
        {"mtmd_graph_pixtral", maker_of<mtmd_graph_pixtral>()},
        {"mtmd_graph_minimax_m3", maker_of<mtmd_graph_minimax_m3>()},
        {"mtmd_graph_gemma4v", maker_of<mtmd_graph_gemma4v>()},
        {"mtmd_graph_gemma4uv", maker_of<mtmd_graph_gemma4uv>()},
        {"mtmd_graph_gemma4ua", maker_of<mtmd_graph_gemma4ua>()},
        {"mtmd_graph_gemma4a", maker_of<mtmd_graph_gemma4a>()},
        {"mtmd_graph_lfm3a", maker_of<mtmd_graph_lfm3a>()},
        {"mtmd_graph_lfm3a_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_lfm3a_gen>(ctx, img, a.gen_process, a.embd_only, a.n_frames);
         }},
        {"mtmd_graph_yasa2", maker_of<mtmd_graph_yasa2>()},
        {"mtmd_graph_lfm3vl", maker_of<mtmd_graph_lfm3vl>()},
        {"mtmd_graph_parakeet", maker_of<mtmd_graph_parakeet>()},
        {"mtmd_graph_deepseekocr", maker_of<mtmd_graph_deepseekocr>()},
        {"mtmd_graph_deepseekocr2", maker_of<mtmd_graph_deepseekocr2>()},
        {"mtmd_graph_vibevoice_asr", maker_of<mtmd_graph_vibevoice_asr>()},
        {"mtmd_graph_muse_spark_audio", maker_of<mtmd_graph_muse_spark_audio>()},
        {"mtmd_graph_inkling", maker_of<mtmd_graph_inkling>()},
        {"mtmd_graph_minicpmv", maker_of<mtmd_graph_minicpmv>()},
        {"mtmd_graph_minicpmv4_6", maker_of<mtmd_graph_minicpmv4_6>()},
        {"mtmd_graph_cogvlm", maker_of<mtmd_graph_cogvlm>()},
        {"mtmd_graph_hunyuanvl", maker_of<mtmd_graph_hunyuanvl>()},
        {"mtmd_graph_qwen3vl", maker_of<mtmd_graph_qwen3vl>()},
        {"mtmd_graph_sensenova_u1", maker_of<mtmd_graph_sensenova_u1>()},
        {"mtmd_graph_chatterbox",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             // n_tokens already includes the reference's tokens, while n_ref_frames counts the
             // reference's mel frames alone; make_args derives both from the same reference.
             return std::make_unique<mtmd_graph_chatterbox>(ctx, img, a.gen_process, a.n_tokens, a.n_ref_frames,
                                                            a.n_mel_frames, a.n_stft_frames);
         }},
        {"mtmd_graph_chatterbox_spkenc", maker_of<mtmd_graph_chatterbox_spkenc>()},
        {"mtmd_graph_voxcpm2_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_voxcpm2_gen>(ctx, img, a.gen_process, a.n_frames, a.features,
                                                             a.flow_steps, a.cfg_scale);
         }},
        {"mtmd_graph_voxcpm2_spkenc", maker_of<mtmd_graph_voxcpm2_spkenc>()},
        {"mtmd_graph_zonos3_spkenc", maker_of<mtmd_graph_zonos3_spkenc>()},
        {"mtmd_graph_pockettts_spkenc",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_pockettts_spkenc>(ctx, img, a.spk_n_head, a.spk_eps, a.spk_rope_theta);
         }},
        {"mtmd_graph_pockettts_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_pockettts_gen>(ctx, img, a.gen_process, a.n_step, a.n_frames);
         }},
        {"mtmd_graph_moshi", maker_of<mtmd_graph_moshi>()},
        {"mtmd_graph_moshi_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_moshi_gen>(ctx, img, a.gen_process, a.prefill, a.n_frames, a.top_k,
                                                           a.temperature);
         }},
        {"mtmd_graph_fish_s2_spkenc", maker_of<mtmd_graph_fish_s2_spkenc>()},
        {"mtmd_graph_drama3_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_drama3_gen>(ctx, img, a.gen_process, a.gen_state, a.n_frames, a.top_k,
                                                            a.top_p, a.temperature);
         }},
        {"mtmd_graph_fish_s2_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_fish_s2_gen>(ctx, img, a.gen_process, a.gen_state, a.n_frames, a.top_k,
                                                             a.top_p, a.temperature);
         }},
        {"mtmd_graph_music3_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_music3_gen>(ctx, img, a.gen_process, a.n_frames, a.n_frames_converted,
                                                            a.cfg_scale, a.temperature);
         }},
        {"mtmd_graph_zonos3_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_zonos3_gen>(ctx, img, a.gen_process, a.prefill, a.n_frames);
         }},
        {"mtmd_graph_yue2_gen",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_yue2_gen>(ctx, img, a.gen_process, a.n_frames);
         }},
        {"mtmd_graph_granite4_vision",
         [](mtmd_subctx & ctx, const mtmd_image_f32 & img, const mtmd_graph_args & a) -> std::unique_ptr<mtmd_graph> {
             return std::make_unique<mtmd_graph_granite4_vision>(ctx, img, a.tiling, a.ny_over_nx, a.nx_over_patch);
         }},
        {"mtmd_graph_qwen3a", maker_of<mtmd_graph_qwen3a>()},
        {"mtmd_graph_dots3note_a", maker_of<mtmd_graph_dots3note_a>()},
        {"mtmd_graph_mimo_audio", maker_of<mtmd_graph_mimo_audio>()},
        {"mtmd_graph_conformer", maker_of<mtmd_graph_conformer>()},
        {"mtmd_graph_granite_speech", maker_of<mtmd_graph_granite_speech>()},
    };
    return makers;
}

// Keyed by projector type, not by class name, so replacing the builder of one type leaves other
// types that share its class alone. The map is shared by the whole process and has no lock, so
// entries must not change while another thread builds a graph.
std::map<int32_t, mtmd_graph_maker> & test_makers() {
    static std::map<int32_t, mtmd_graph_maker> makers;
    return makers;
}

// ne[i] of a model tensor found by name, 0 when the model has none.
int64_t named_tensor_ne(const mtmd_model & model, const char * name, int i) {
    // A name that is absent and a name mapped to null both give 0. Callers that divide by the
    // result assert that it is positive first, which turns a missing weight into a clear stop
    // instead of a division by zero. The index i is not range-checked.
    const auto it = model.named_tensors.find(name);
    return it == model.named_tensors.end() || it->second == nullptr ? 0 : it->second->ne[i];
}

// Size i of a weight: the loader keeps it as the model member, a hand-made model only under its
// name.
int64_t weight_ne(const nabla_tensor * member, const mtmd_model & model, const char * name, int i) {
    // The member wins when it is set, so the name is looked up only for a model whose member is
    // null; the result is 0 when neither exists.
    return member != nullptr ? member->ne[i] : named_tensor_ne(model, name, i);
}

// The members the factory sets for the class of the model's type.
mtmd_graph_args make_args(const mtmd_model & model, const mtmd_image_f32 & img, const mtmd_encode_params * params) {
    // Each case fills just the members its class's maker reads; the rest keep the struct's
    // defaults. params may be null, so every read of it is guarded and has a fallback. Frame
    // counts come from dividing the length of a flat input vector by the width of one frame, which
    // is why a width taken from a weight is asserted positive before it is used as a divisor.
    const mtmd_hparams & hparams = model.hparams;
    mtmd_graph_args a;
    a.class_name = mtmd_graph_class_name(model.proj_type);
    // Without a request the process is 1, MTMD_SUBCTX_GEN_PROCESS_STEP. Types that need another
    // fallback choose their own in their case.
    const int32_t gen_process = params ? params->gen_process : 1;
    switch (model.proj_type) {
        case PROJECTOR_TYPE_VOXTRAL_RT:
        case PROJECTOR_TYPE_NEMOTRON_TRANSCRIBE: a.enc_state = params ? params->enc_state : nullptr; break;
        case PROJECTOR_TYPE_GRANITE4_VISION:
            a.tiling = {img.tile_grid_x, img.tile_grid_y, img.orig_nx, img.orig_ny};
            // Integer division: an image 384 wide and 1152 high gives 3, and a height that is not
            // a multiple of the width is rounded down. A width of 0 gives 0 instead of a division
            // by zero. The patch count below works the same way, so a width of 384 with patches of
            // 16 gives 24.
            a.ny_over_nx = img.nx() > 0 ? img.ny() / img.nx() : 0;
            a.nx_over_patch = hparams.patch_size > 0 ? img.nx() / hparams.patch_size : 0;
            break;
        case PROJECTOR_TYPE_QWEN3TTS_GEN:
            a.gen_process = gen_process;
            a.top_k = params ? params->top_k : 50;
            a.top_p = params ? params->top_p : 1.0f;
            break;
        case PROJECTOR_TYPE_POCKETTTS_SPKENC:
            // These three come from the model's hyper-parameters, so the request has no influence
            // on the speaker encoder's graph.
            a.spk_n_head = hparams.n_head;
            a.spk_eps = hparams.eps;
            a.spk_rope_theta = hparams.rope_theta;
            break;
        case PROJECTOR_TYPE_POCKETTTS_GEN: {
            a.gen_process = gen_process;
            const int32_t n_step = hparams.n_step;
            NABLA_ASSERT(n_step > 0);
            a.n_step = n_step;
            // Read and asserted even when the request has no features, so a model without this
            // weight stops here for every process.
            const int64_t n_latent = weight_ne(model.input_linear_w, model, "a.gen.input_linear.weight", 0);
            NABLA_ASSERT(n_latent > 0);
            if (params && params->feats) {
                NABLA_ASSERT(params->feats->size() % (size_t) n_latent == 0);
                // An empty vector passes the remainder test above, because 0 is a multiple of
                // everything; this line is what rejects it. With a latent width of 32, a vector of
                // 96 values gives 3 frames.
                NABLA_ASSERT(params->feats->size() >= (size_t) n_latent);
                a.n_frames = (int32_t) (params->feats->size() / (size_t) n_latent);
            }
            break;
        }
        case PROJECTOR_TYPE_MOSHI_GEN: {
            a.gen_process = gen_process;
            a.top_k = params ? params->top_k : 250;
            a.temperature = params ? params->temperature : 0.8f;
            // The number of codes per frame is the third dimension of the code head. With 8 of
            // them, 24 codes are 3 frames. It may be 0 as long as the request carries no codes.
            const int64_t n_q = weight_ne(model.code_head, model, "a.gen.code.head.weight", 2);
            if (params && params->codes) {
                // a model without the head cannot take codes; refusing it spares a division by zero
                NABLA_ASSERT(n_q > 0);
                NABLA_ASSERT(params->codes->size() % (size_t) n_q == 0);
                a.n_frames = (int32_t) (params->codes->size() / (size_t) n_q);
                // Codes given to a step mean a prefill; codes given to any other process are just
                // counted as frames.
                a.prefill = gen_process == MTMD_SUBCTX_GEN_PROCESS_STEP;
            }
            break;
        }
        case PROJECTOR_TYPE_SOPRANO:
            // Two frames stand in when there are no features or the projection width is not
            // positive. The test on the width also protects the division.
            a.n_frames = 2;
            if (params && params->feats && hparams.projection_dim > 0) {
                a.n_frames = (int32_t) (params->feats->size() / (size_t) hparams.projection_dim);
            }
            break;
        case PROJECTOR_TYPE_KOKORO:
            if (params && params->kokoro_stage) {
                // Copied whole, so a nested stage encode controls all four sizes; without a stage
                // the struct's own defaults apply.
                a.kokoro = params->kokoro_stage->sizes;
            }
            break;
        case PROJECTOR_TYPE_TINY_VOCA:
            // The fallback 7 is MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT, not the step used by most
            // other cases.
            a.gen_process = params ? params->gen_process : 7;
            if (params && params->feats) {
                const size_t n_embd = (size_t) hparams.n_embd;
                NABLA_ASSERT(n_embd > 0);
                NABLA_ASSERT(!params->feats->empty() && params->feats->size() % n_embd == 0);
                a.n_frames = (int32_t) (params->feats->size() / n_embd);
            }
            break;
        case PROJECTOR_TYPE_LFM3A_GEN: {
            a.gen_process = gen_process;
            const int64_t n_cb = weight_ne(model.code_embd, model, "a.gen.code.embd.weight", 2);
            const std::vector<int32_t> * codes = params ? params->codes : nullptr;
            // Checked before the branch on the process because both branches look at the codes,
            // and the waveform branch divides by n_cb.
            if (codes) {
                NABLA_ASSERT(n_cb > 0);
                NABLA_ASSERT(params->codes->size() % (size_t) n_cb == 0);
            }
            if (gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
                // Missing codes and an empty vector both come out as 0 frames and fail the
                // assertion below, so a waveform request must bring at least one full frame of
                // codes.
                const int32_t n_frames = codes ? (int32_t) (codes->size() / (size_t) n_cb) : 0;
                NABLA_ASSERT(n_frames > 0);
                a.n_frames = n_frames;
            } else {
                // A single negative code turns embedding-only mode off. Codes 5, 12, 7 keep it on,
                // while 5, -1, 7 clear it at the second value and end the scan. No codes, or an
                // empty vector, leave it on.
                a.embd_only = true;
                if (codes) {
                    for (const int32_t c : *codes) {
                        if (c < 0) {
                            a.embd_only = false;
                            break;
                        }
                    }
                }
            }
            break;
        }
        case PROJECTOR_TYPE_DRAMA3_GEN:
        case PROJECTOR_TYPE_FISH_S2_GEN: {
            a.gen_process = gen_process;
            a.gen_state = params ? params->gen_state : nullptr;
            a.top_k = params ? params->top_k : 30;
            a.top_p = params ? params->top_p : 0.9f;
            a.temperature = params ? params->temperature : 1.0f;
            const int64_t n_cb = weight_ne(model.code_embd, model, "a.gen.code.embd.weight", 2);
            if (params && params->codes) {
                // A model without the code embedding is refused only when codes arrive, since the
                // width serves no other purpose here.
                NABLA_ASSERT(n_cb > 0);
                a.n_frames = (int32_t) (params->codes->size() / (size_t) n_cb);
            }
            break;
        }
        case PROJECTOR_TYPE_ZONOS3_GEN:
            a.gen_process = gen_process;
            // The same codes vector means two things: for a step it marks a prefill and its length
            // is not used, for a waveform it is divided into frames of 10 codes, so 40 codes give
            // 4 frames.
            if (params && params->codes && gen_process == MTMD_SUBCTX_GEN_PROCESS_STEP) {
                a.prefill = true;
            } else if (params && params->codes && gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV) {
                a.n_frames = (int32_t) (params->codes->size() / 10);
            }
            break;
        case PROJECTOR_TYPE_YUE2_GEN: {
            // The fallback 6 is MTMD_SUBCTX_GEN_PROCESS_LATENT_IN, which takes the width of 64
            // below. The test on the next line reads a.gen_process, so this assignment has to come
            // first.
            a.gen_process = params ? params->gen_process : 6;
            // The width of one feature row depends on the process: the output weight's first
            // dimension for LATENT_OUT, 64 otherwise. A model without that weight gives 0, which
            // the assertion below catches once features are present.
            const size_t n_col = a.gen_process == MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT
                                     ? (size_t) named_tensor_ne(model, "a.gen.nar.out.weight", 0)
                                     : 64;
            if (params && params->feats) {
                NABLA_ASSERT(n_col > 0);
                NABLA_ASSERT(!params->feats->empty() && params->feats->size() % n_col == 0);
                a.n_frames = (int32_t) (params->feats->size() / n_col);
            }
            break;
        }
        case PROJECTOR_TYPE_VOXCPM2_GEN:
            a.gen_process = gen_process;
            // Zero or a negative count means unset, so a request left at its default of 0 runs 10
            // steps.
            a.flow_steps = params && params->flow_steps > 0 ? params->flow_steps : 10;
            // A request left at its default carries 1.0, which is positive and therefore used as
            // it is. The 2.0 applies when there is no request or its scale is zero or negative.
            a.cfg_scale = params && params->cfg_scale > 0.0f ? params->cfg_scale : 2.0f;
            if (gen_process == MTMD_SUBCTX_GEN_PROCESS_FEATS_IN) {
                // Here the frame count is the height of the image entry, not the length of the
                // features; the flag beside it merely tells the builder whether features were
                // given.
                a.n_frames = img.ny();
                a.features = params && params->feats;
            } else if (params && params->feats && gen_process != MTMD_SUBCTX_GEN_PROCESS_STEP) {
                // One frame is 64 * 4 = 256 values, so 768 values make 3 frames. A step is kept
                // out of this branch, so its features are not checked or counted and n_frames
                // stays at the default.
                NABLA_ASSERT(!params->feats->empty() && params->feats->size() % (g::n_latent * g::n_patch) == 0);
                a.n_frames = (int32_t) (params->feats->size() / (g::n_latent * g::n_patch));
            }
            break;
        case PROJECTOR_TYPE_MINIMAX_MUSIC3_GEN: {
            a.gen_process = gen_process;
            a.cfg_scale = params ? params->cfg_scale : 1.0f;
            a.temperature = params ? params->temperature : 1.0f;
            // The row width follows the process: twice the first dimension of the flow network's
            // input weight for FLOW_T, 128 for a waveform, the model's embedding width for the
            // rest. A change to what a process is fed must be matched here, or the remainder check
            // refuses valid input or the frame count is wrong.
            const size_t n_col = gen_process == MTMD_SUBCTX_GEN_PROCESS_FLOW_T
                                     ? 2 * (size_t) named_tensor_ne(model, "a.gen.flow.pre.weight", 0)
                                 : gen_process == MTMD_SUBCTX_GEN_PROCESS_GEN_WAV ? 128
                                                                                  : (size_t) hparams.n_embd;
            if (params && params->feats) {
                NABLA_ASSERT(n_col > 0);
                NABLA_ASSERT(!params->feats->empty() && params->feats->size() % n_col == 0);
                a.n_frames = (int32_t) (params->feats->size() / n_col);
            }
            if (gen_process == MTMD_SUBCTX_GEN_PROCESS_FRAME_INDEX) {
                // Has to follow the count above, since it converts a.n_frames; other processes
                // leave the converted count at its default.
                a.n_frames_converted = music3_vae_frames(a.n_frames);
            }
            break;
        }
        case PROJECTOR_TYPE_CHATTERBOX:
            a.gen_process = gen_process;
            a.n_mel_frames = params ? params->n_mel_frames : 0;
            a.n_stft_frames = params ? params->n_stft_frames : 0;
            if (params && params->codes && !params->codes->empty()) {
                // Speech tokens are always combined with a reference here, so codes without one
                // stop before the reference is read. With 50 codes and 100 reference tokens
                // n_tokens is 150, and 800 reference feature values at 80 per mel frame give 10
                // frames.
                NABLA_ASSERT(params->ref);
                a.n_tokens = (int32_t) (params->codes->size() + params->ref->tokens.size());
                a.n_ref_frames = (int32_t) (params->ref->prompt_feat.size() / 80);
            }
            break;
        // The remaining types need nothing beyond the class name, since their builders read the
        // model and the image themselves.
        default: break;
    }
    return a;
}

}   // namespace

// An empty maker removes the entry, which brings back the builder from the constant table;
// removing one that was never set does nothing. The setting lasts until it is changed again, so a
// test should clear it when done.
void mtmd_graph_set_test_maker(int32_t proj_type, mtmd_graph_maker maker) {
    if (maker) {
        test_makers()[proj_type] = std::move(maker);
    } else {
        test_makers().erase(proj_type);
    }
}

// The returned builder keeps references to the first image and a pointer to the batch, so imgs
// must stay alive and its entries in place until the builder is gone. Nothing is built yet: the
// caller invokes build() on the result.
std::unique_ptr<mtmd_graph> mtmd_build_graph(mtmd_subctx & ctx, const mtmd_image_f32_batch & imgs,
                                             const mtmd_encode_params * params) {
    const mtmd_model & model = *ctx.model;
    const char * class_name = mtmd_graph_class_name(model.proj_type);
    // Must come before the table lookup, which makes a std::string from the name and may not be
    // given null. It also comes before the test makers, so a type without a class name cannot be
    // served by one either.
    if (class_name == nullptr) {
        NABLA_ABORT("missing cgraph builder");
    }
    NABLA_ASSERT(!imgs.entries.empty());
    const mtmd_image_f32 & img = imgs.entries.front();

    const auto test = test_makers().find(model.proj_type);
    // Points into one of the two maps, so the chosen entry must not be erased or replaced until
    // the maker has returned.
    const mtmd_graph_maker * maker = nullptr;
    if (test != test_makers().end()) {
        maker = &test->second;
    } else {
        const auto it = class_makers().find(class_name);
        if (it == class_makers().end()) {
            NABLA_ABORT("missing cgraph builder");
        }
        maker = &it->second;
    }

    // The arguments are worked out for test makers too, so a stub builder's request has to satisfy
    // the same size assertions as the real one.
    std::unique_ptr<mtmd_graph> builder = (*maker)(ctx, img, make_args(model, img, params));
    // Set after construction, so a builder's constructor still sees the base defaults, a null
    // batch and a batch size of 1; code that depends on the whole batch belongs in build().
    builder->imgs = &imgs;
    builder->n_batch = (int) imgs.entries.size();
    return builder;
}
