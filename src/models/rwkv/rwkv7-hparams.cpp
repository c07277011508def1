// The RWKV-7 hyper-parameter reader and time-mix weights, shared by the rwkv7 and arwkv7 classes.
#include "rwkv.h"

#include <stdexcept>
#include <utility>

// Fills the RWKV-7 fields of the hyper-parameter struct from the file, picks a size code from
// layer count and width, and creates one layer's time-mix weights per call. The reader has to run
// first, because the LoRA ranks it stores in hparams set the inner dimensions of the weight pairs
// that the second function requests. Keys read with a trailing false may be absent, among them the
// gate rank, which fits the gate weights being optional for callers that pass gate_optional.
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
    // The type stays 0 for an unlisted shape. Both numbers are needed to tell sizes apart: 28
    // layers at width 1536 give the 1.5B code, while 28 at 3584 give the 7B code.
    model.type = 0;
    for (const auto & s : sizes) {
        if (s.n_layer == hp.n_layer() && s.n_embd == hp.n_embd) {
            model.type = tarn_model_type_code(s.label);
        }
    }
}

void tarn_create_rwkv7_time_mix(tarn_model_base * m, tarn_rwkv_layer & w, int il, bool gate_optional) {
    const tarn_hparams & hp = m->hparams;
    const int64_t n_embd = hp.n_embd;
    const int64_t n_decay = hp.n_lora_decay;
    const int64_t n_iclr = hp.n_lora_iclr;
    const int64_t n_gate = hp.n_lora_gate;
    // With gate_optional, the gate pair and the norm's weight and bias may come back null; the
    // time-mix graph tests these pointers before it uses them.
    const int opt = gate_optional ? m->TENSOR_NOT_REQUIRED : 0;
    // layer 0 defines the first values; its mixing weights have the iclr rank (and go unused)
    const int64_t n_vres = il == 0 ? n_iclr : (int64_t) hp.n_lora_value_res_mix;
    w.time_mix_w0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W0, "weight", il, {n_embd});
    // Each numbered pair narrows to a rank and widens again: at width 768 and decay rank 64, w1
    // maps 768 to 64 and w2 maps 64 back to 768.
    w.time_mix_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W1, "weight", il, {n_embd, n_decay});
    w.time_mix_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W2, "weight", il, {n_decay, n_embd});
    w.time_mix_a0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A0, "weight", il, {n_embd});
    w.time_mix_a1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A1, "weight", il, {n_embd, n_iclr});
    w.time_mix_a2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_A2, "weight", il, {n_iclr, n_embd});
    w.time_mix_v0 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V0, "weight", il, {n_embd});
    w.time_mix_v1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V1, "weight", il, {n_embd, n_vres});
    w.time_mix_v2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_V2, "weight", il, {n_vres, n_embd});
    w.time_mix_g1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_G1, "weight", il, {n_embd, n_gate}, opt);
    w.time_mix_g2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_G2, "weight", il, {n_gate, n_embd}, opt);
    if (gate_optional) {
        // The six-row shape is tried first, and a runtime_error from that request selects the
        // five-row shape. The graph reads the rows in the order r, w, k, v, a, g, so a five-row
        // file lacks just the last one.
        try {
            w.time_mix_lerp_fused =
                tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 6});
        } catch (const std::runtime_error &) {
            // files without the gate hold five mixing rows
            w.time_mix_lerp_fused =
                tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 5});
        }
    } else {
        w.time_mix_lerp_fused = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 6});
    }
    w.time_mix_k_k = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_K_K, "weight", il, {n_embd});
    w.time_mix_k_a = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_K_A, "weight", il, {n_embd});
    w.time_mix_r_k = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_R_K, "weight", il, {n_embd});
    w.time_mix_key = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "weight", il, {n_embd, n_embd});
    w.time_mix_value = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "weight", il, {n_embd, n_embd});
    w.time_mix_receptance = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
    w.time_mix_ln = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "weight", il, {n_embd}, opt);
    w.time_mix_ln_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "bias", il, {n_embd}, opt);
    w.time_mix_output = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il, {n_embd, n_embd});
}
