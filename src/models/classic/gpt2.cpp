// "gpt2": layer-normed decoder with a learned position table, a fused biased QKV projection and
// a biased GELU feed-forward block, residuals in sequence.
#include "classic.h"

// Loads a decoder with learned positions and adapts the shared GELU recipe to it. The position
// table is a field of this class, so the recipe cannot find it by itself; the graph constructor
// supplies a callback that adds the position rows to the token rows before the first layer. It
// also turns rotation off, so positions enter once and not again in each attention.
void tarn_model_gpt2::load_arch_hparams(tarn_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps);
    tarn_require_classic_heads(hparams, false);
    type = tarn_size_label(hparams.n_layer(), {{12, "0.1B"}, {24, "0.4B"}, {36, "0.8B"}, {48, "1.5B"}});
}

void tarn_model_gpt2::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    pos_embd = tarn_arch_tensor(m, LLM_TENSOR_POSITION_EMBD, "weight", -1, {n_embd, (int64_t) hparams.n_ctx_train});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab}, TENSOR_NOT_REQUIRED);
    output_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "bias", -1, {n_vocab}, TENSOR_NOT_REQUIRED);
    // Without a head of its own the model reuses the token table, requested a second time under
    // the duplicate flag. The bias above stays optional in either case.
    if (output == nullptr) {
        output = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab}, TENSOR_DUPLICATED);
    }
    tarn_create_classic_layers(m);
}

std::unique_ptr<llm_graph_context> tarn_model_gpt2::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_gpt2::graph::graph(const llm_graph_params & params) : llm_graph_context(params) {
    tarn_require_memory(*this);
    const auto * self = static_cast<const tarn_model_gpt2 *>(model);
    // The table has n_ctx_train rows, so the lookup below is valid for positions 0 to n_ctx_train
    // - 1; with 1024 rows the last is 1023.
    tarn_guard_pos_table(*this, hparams.n_ctx_train, "gpt2");
    tarn_decoder_recipe r = tarn_classic_gelu_recipe(*this);
    r.check_heads = false;
    r.allow_host_rows = false;
    r.rope = [](int) { return false; };   // learned positions instead
    r.embd = [this, self](struct nabla_tensor * inp, struct nabla_tensor * pos) {
        // Turns position indices into rows of width n_embd, the same shape as the token rows they
        // are added to.
        pos = nabla_get_rows(ctx0, self->pos_embd, pos);
        cb(pos, "pos_embd", -1);
        inp = nabla_add(ctx0, inp, pos);
        cb(inp, "inpL", -1);
        return inp;
    };
    r.output_bias = true;
    tarn_decoder(*this, r);
}

extern const tarn_arch_record tarn_arch_record_gpt2 = {{LLM_ARCH_GPT2}, tarn_arch_make<tarn_model_gpt2>};
