// "nomic-bert" and "nomic-bert-moe": hyper-parameters and tensors of post-norm BERT encoders with
// rope (the graph is the BERT family's). nomic-bert runs SiLU-gated blocks, nomic-bert-moe biased
// GELU blocks and, on every n-th layer from layer 1, GELU experts without a gate matrix.
#include "encoders.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Reads the settings and declares the weights of two related encoders, told apart by the arch
// value. The settings must come first, because the tensor step takes its layer count and shapes
// from them. Each layer gets an attention block and an output norm, and between them either expert
// tensors or a plain feed-forward block, as is_moe_layer decides.
void tarn_nomic_bert_base::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    const bool moe = arch == LLM_ARCH_NOMIC_BERT_MOE;
    if (moe) {
        // Optional: without the key, moe_every_n_layers keeps the value it already had.
        ml.get_key(LLM_KV_MOE_EVERY_N_LAYERS, hparams.moe_every_n_layers, false);
    }
    type = tarn_size_label(hparams.n_layer(), {{12, moe ? "475M" : "137M"}});
}

void tarn_nomic_bert_base::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    // Checked before any tensor is requested, so a file without token types stops with an error
    // that names the architecture.
    if (vocab.n_token_types() == 0) {
        throw std::runtime_error(std::string(tarn_arch_name(arch)) + " model needs to define token type count");
    }
    const bool moe = arch == LLM_ARCH_NOMIC_BERT_MOE;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_ff = hparams.n_ff(0);
    create_inputs(TENSOR_NOT_REQUIRED);
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        create_attention_block(il, TENSOR_NOT_REQUIRED);
        if (is_moe_layer((uint32_t) il)) {
            const int64_t n_expert = hparams.n_expert;
            layer.ffn_up_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_UP_EXPS, "weight", il, {n_embd, n_ff, n_expert});
            layer.ffn_down_exps = tarn_arch_tensor(m, LLM_TENSOR_FFN_DOWN_EXPS, "weight", il, {n_ff, n_embd, n_expert});
            // The router maps a token to one score per expert, hence the width n_expert; the
            // expert weights themselves are stacked along their third dimension.
            layer.ffn_gate_inp = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE_INP, "weight", il, {n_embd, n_expert});
        } else {
            create_gelu_ffn(il);
            if (!moe) {
                layer.ffn_gate = tarn_arch_tensor(m, LLM_TENSOR_FFN_GATE, "weight", il, {n_embd, n_ff});
            }
        }
        create_layer_out_norm(il);
    }
}

extern const tarn_arch_record tarn_arch_record_nomic_bert = {{LLM_ARCH_NOMIC_BERT},
                                                             tarn_arch_make<tarn_model_nomic_bert>};
extern const tarn_arch_record tarn_arch_record_nomic_bert_moe = {{LLM_ARCH_NOMIC_BERT_MOE},
                                                                 tarn_arch_make<tarn_model_nomic_bert_moe>};
