// The multimodal context: the projector models of one file, their sub-contexts and shared
// backends, the media markers and preprocessors, beside a borrowed text model.
#pragma once

#include "audio/mtmd-audio-preproc-select.h"
#include "base/mtmd-backends.h"
#include "speech/models/mtmd-gen-lm.h"
#include "image/mtmd-image-preproc.h"
#include "loader/mtmd-model.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "mtmd.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Members are destroyed in reverse order: preprocessors and markers first, then the sub-contexts,
// the backends, and the models whose buffers the backends use last.
struct mtmd_context {
    mtmd_model_ptr model_v;
    mtmd_model_ptr model_a;
    mtmd_model_ptr model_gen;
    // the text models the generator keeps in the projector file
    mtmd_gen_lm_ptr nar_lm;
    mtmd_gen_lm_ptr res_lm;
    mtmd_gen_lm_ptr prosody_lm;
    mtmd_gen_lm_ptr acoustic_lm;
    std::unique_ptr<mtmd_backends> backends;
    std::mutex mutex;   // held by encoding, streaming and generation
    std::unique_ptr<mtmd_subctx> ctx_v;
    std::unique_ptr<mtmd_subctx> ctx_a;
    std::vector<float> output_embd;
    std::unique_ptr<mtmd_subctx> ctx_gen;
    // what a generation stream's own sub-context is made with (see mtmd_gen_state::lane): the
    // generation sub-context's settings as given, the device and the evaluation callback
    mtmd_subctx_params gen_params;
    nabla_backend_dev_t gen_device = nullptr;
    nabla_backend_sched_eval_callback gen_eval_cb = nullptr;
    void * gen_eval_cb_data = nullptr;
    std::mutex lane_mutex;   // held while a stream makes its own sub-context, never across a compute
    // the raw flash-attention choice, kept for generator text models
    int32_t nar_lm_flash_attn = -1;
    int32_t res_lm_flash_attn = -1;
    int32_t voca_lm_flash_attn = -1;
    mtmd_gen_ref ref_data;

    bool print_timings = true;
    int32_t n_threads = 4;
    std::string media_marker;
    int32_t n_embd_text = -1;
    const tarn_vocab * vocab = nullptr;
    const tarn_model * text_model = nullptr;
    int32_t use_mrope = 0;

    std::string img_beg, img_end;
    std::string aud_beg, aud_end;
    std::string vid_beg, vid_end;
    std::vector<tarn_token> ov_img_first, ov_img_last;
    std::vector<tarn_token> slices_start, slices_end;
    std::vector<tarn_token> sli_img_start, sli_img_end;
    std::vector<tarn_token> row_end;
    bool ov_first = false;
    bool emit_image_id = false;
    bool emit_image_size = false;
    std::string sli_img_template;
    std::unique_ptr<mtmd_audio_preprocessor> audio_preproc;
    std::unique_ptr<mtmd_image_preprocessor> image_preproc;
    int32_t batch_max_tokens = 1024;

    // The lowest id whose rendered text (special tokens shown) is exactly text; -1 when none or
    // without a vocabulary.
    tarn_token lookup_token(const std::string & text) const;
};

// Construction; throws std::runtime_error. With estimate_only there is no text model, one thread,
// no weight data read and no generator text models.
std::unique_ptr<mtmd_context> mtmd_context_build(const char * path, const tarn_model * text_model,
                                                 const mtmd_context_params & params, bool estimate_only);

// 0 for rope types -1, 0 and 2; 1 for the M-RoPE types 8 and 40; throws for any other.
int32_t mtmd_rope_type_use_mrope(int32_t rope_type);
// The non-causal rule of a projector type and its model's output width.
bool mtmd_projector_non_causal(int32_t proj_type, int32_t n_mmproj_embd);

// The marker texts, token arrays, flags, slice template and preprocessor of the vision, then the
// audio model; throw std::runtime_error for a type without a row.
void mtmd_init_vision(mtmd_context & ctx);
void mtmd_init_audio(mtmd_context & ctx);
