// The RWKV-7 hyper-parameter reader, shared by the rwkv7 and arwkv7 classes.
#include "models.h"

#include <utility>

// Copies the RWKV-7 keys from the file into model.hparams and derives the model type from a table
// keyed on layer count and width. The head size and the ranks for decay, learning rate and value
// residual must be present; the gate rank, norm epsilons and shift count may be missing.
void tarn_load_rwkv7_hparams(tarn_model_base & model, tarn_model_loader & ml) {
    tarn_hparams & hp = model.hparams;
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hp.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps, false);
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hp.wkv_head_size);
    ml.get_key(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
    ml.get_key(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
    ml.get_key(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
    ml.get_key(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate, false);
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);

    static const struct {
        uint32_t n_layer;
        uint32_t n_embd;
        const char * label;
    } sizes[] = {
        {12, 768, "190M"}, {24, 1024, "450M"}, {24, 2048, "1.5B"}, {28, 1536, "1.5B"},
        {28, 3584, "7B"},  {32, 2560, "2.9B"}, {32, 4096, "7B"},   {61, 4096, "14B"},
    };
    model.type = 0;
    for (const auto & s : sizes) {
        // Layer count alone is ambiguous: 24 layers mean 450M at width 1024 and 1.5B at 2048.
        if (s.n_layer == hp.n_layer() && s.n_embd == hp.n_embd) {
            model.type = tarn_model_type_code(s.label);
        }
    }
}
