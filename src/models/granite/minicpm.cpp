// "minicpm": the tarn weight set run by Granite's graph. Only its multipliers differ: fixed
// defaults from the layer count and width, each of which the file may override.
#include "granite.h"

#include <cmath>

void tarn_model_minicpm::load_arch_hparams(tarn_model_loader & ml) {
    hparams.f_embedding_scale = 12.0f;
    hparams.f_residual_scale = 1.4f / std::sqrt((float) hparams.n_layer());
    hparams.f_logit_scale = hparams.n_embd != 0 ? 256.0f / (float) hparams.n_embd : 1.0f;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
    ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
    ml.get_key(LLM_KV_RESIDUAL_SCALE, hparams.f_residual_scale, false);
    ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
    hparams.rope_finetuned = true;
    type = tarn_size_label(hparams.n_layer(), {{40, "2B"}, {52, "1B"}});
}

extern const tarn_arch_record tarn_arch_record_minicpm = {{LLM_ARCH_MINICPM}, tarn_arch_make<tarn_model_minicpm>};
