// "rwkv6": layer norm, RWKV-6 time-mix, residual, layer norm, channel-mix, residual; the embeddings
// are layer-normed first and the residual stream may be halved every few layers.
#include "rwkv.h"
#include "nabla-custom.h"

#include <stdexcept>

// Loads the rwkv6 weights and builds the decoder graph in the graph's constructor. The embeddings
// are normed once, then each layer runs the shared RWKV-6 time mix followed by a channel mix that
// it finishes here. Both blocks look one token back, so a layer keeps two shift vectors, which the
// shared input helpers load and store in a fixed order. Tensors must be loaded before a graph is
// built, because the graph looks its layer weights up in the running model. The record at the end
// ties the architecture id to the model class.
void tarn_model_rwkv6::load_arch_hparams(tarn_model_loader & ml) { tarn_load_rwkv6_hparams(*this, ml); }

void tarn_model_rwkv6::load_arch_tensors(tarn_model_loader & ml) {
    (void) ml;
    tarn_model_base * m = this;
    const int NR = TENSOR_NOT_REQUIRED;
    const int64_t n_embd = hparams.n_embd;
    const int64_t n_vocab = vocab.n_tokens();
    // The width of layer 0 is used for the channel mix of every layer.
    const int64_t n_ff = hparams.n_ff(0);
    const int64_t extra = hparams.time_mix_extra_dim;
    const int64_t decay_extra = hparams.time_decay_extra_dim;
    const int64_t S = hparams.wkv_head_size;
    // A head size of zero gives zero heads here instead of a division by zero.
    const int64_t H = S != 0 ? n_embd / S : 0;

    tok_embd = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD, "weight", -1, {n_embd, n_vocab});
    // the embedding norm is a repeating tensor: its block number only places it with layer 0
    tok_norm = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0, {n_embd});
    tok_norm_b = tarn_arch_tensor(m, LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0, {n_embd});
    output_norm = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "weight", -1, {n_embd});
    output_norm_b = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT_NORM, "bias", -1, {n_embd});
    output = tarn_arch_tensor(m, LLM_TENSOR_OUTPUT, "weight", -1, {n_embd, n_vocab});

    // Sized for n_layer_all, while the loop fills only the first n_layer() entries; the rest keep
    // null weights. assign also clears what an earlier load left behind.
    rwkv.assign(hparams.n_layer_all, tarn_rwkv_layer());
    for (int il = 0; il < (int) hparams.n_layer(); il++) {
        tarn_layer & layer = layers[il];
        tarn_rwkv_layer & w = rwkv[il];
        layer.attn_norm = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "weight", il, {n_embd});
        layer.attn_norm_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM, "bias", il, {n_embd});
        w.attn_norm_2 = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "weight", il, {n_embd});
        w.attn_norm_2_b = tarn_arch_tensor(m, LLM_TENSOR_ATTN_NORM_2, "bias", il, {n_embd});

        // Five slices of `extra` values each, so extra = 32 gives 160 outputs. The time mix
        // divides this dimension by 5 to get the slice width back, and w2 then holds one matrix
        // per slice.
        w.time_mix_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W1, "weight", il, {n_embd, 5 * extra});
        w.time_mix_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_W2, "weight", il, {extra, n_embd, 5});
        w.time_mix_lerp_x = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_X, "weight", il, {n_embd, 1, 1});
        w.time_mix_lerp_w = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_W, "weight", il, {n_embd, 1, 1}, NR);
        w.time_mix_lerp_k = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_K, "weight", il, {n_embd, 1, 1}, NR);
        w.time_mix_lerp_v = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_V, "weight", il, {n_embd, 1, 1}, NR);
        w.time_mix_lerp_r = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_R, "weight", il, {n_embd, 1, 1}, NR);
        w.time_mix_lerp_g = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_G, "weight", il, {n_embd, 1, 1}, NR);
        w.time_mix_lerp_fused =
            tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", il, {n_embd, 1, 1, 5}, NR);
        // The time mix uses the fused tensor when it is there and the separate ones otherwise, so
        // a layer with neither form is refused at load and not while a graph is being built.
        if (w.time_mix_lerp_fused == nullptr && w.time_mix_lerp_w == nullptr) {
            throw std::runtime_error("!(layer.time_mix_lerp_fused == NULL && layer.time_mix_lerp_w == NULL)");
        }

        // Required here, so rwkv6 takes the bonus branch of the shared time mix: the wkv6
        // recurrence, a SiLU gate, unscaled keys and a norm per head.
        w.time_mix_first = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_FIRST, "weight", il, {S, H});
        w.time_mix_decay = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY, "weight", il, {n_embd});
        w.time_mix_decay_w1 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", il, {n_embd, decay_extra});
        w.time_mix_decay_w2 = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", il, {decay_extra, n_embd});
        w.time_mix_key = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_KEY, "weight", il, {n_embd, n_embd});
        w.time_mix_value = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_VALUE, "weight", il, {n_embd, n_embd});
        w.time_mix_receptance = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
        w.time_mix_gate = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_GATE, "weight", il, {n_embd, n_embd});
        w.time_mix_ln = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "weight", il, {n_embd});
        w.time_mix_ln_b = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_LN, "bias", il, {n_embd});
        w.time_mix_output = tarn_arch_tensor(m, LLM_TENSOR_TIME_MIX_OUTPUT, "weight", il, {n_embd, n_embd});

        w.channel_mix_lerp_k = tarn_arch_tensor(m, LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", il, {n_embd, 1, 1});
        // Also required, which makes tarn_rwkv_channel_mix_inputs return two interpolations; the
        // receptance below can rely on xr not being null.
        w.channel_mix_lerp_r = tarn_arch_tensor(m, LLM_TENSOR_CHANNEL_MIX_LERP_R, "weight", il, {n_embd, 1, 1});
        // The key projection widens n_embd to n_ff and the value projection brings it back.
        w.channel_mix_key = tarn_arch_tensor(m, LLM_TENSOR_CHANNEL_MIX_KEY, "weight", il, {n_embd, n_ff});
        w.channel_mix_value = tarn_arch_tensor(m, LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", il, {n_ff, n_embd});
        w.channel_mix_receptance =
            tarn_arch_tensor(m, LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, "weight", il, {n_embd, n_embd});
    }
}

// The constructor of `graph` does all the building, so the returned object already holds the
// finished graph.
std::unique_ptr<llm_graph_context> tarn_model_rwkv6::build_graph(const llm_graph_params & params) const {
    return std::make_unique<graph>(params);
}

tarn_model_rwkv6::graph::graph(const llm_graph_params & params) : llm_build_rwkv6_base(params) {
    // One vector serves the time mix and one the channel mix. With another count the second row
    // read by the input helper would not be the channel-mix vector.
    if (hparams.token_shift_count != 2) {
        throw std::runtime_error("hparams.token_shift_count == 2");
    }
    const tarn_rwkv_weights & weights = tarn_rwkv_weights_of(*this);

    struct nabla_tensor * inpL = build_inp_embd(model->tok_embd);
    // Runs once, ahead of layer 0, and so lies outside the residual stream of the layers.
    inpL = nabla_norm_affine(ctx0, inpL, weights.tok_norm, weights.tok_norm_b, hparams.f_norm_eps);
    llm_graph_input_rs * rs_inp = build_rs_inp();
    struct nabla_tensor * out_ids = build_inp_out_ids();

    struct nabla_tensor * cur = inpL;
    // Its own loop: a recurrent time mix and a gated channel mix on token-shifted inputs replace attention and FFN.
    for (int il = 0; il < (int) n_layer; il++) {
        const tarn_rwkv_layer & w = tarn_rwkv_layer_of(*this, il);
        // The order within a layer matters: this call yields the normed input and both stored
        // vectors, the time mix uses the first pair, and the channel-mix helper needs the time-mix
        // result together with att_norm and ffn_shift to write the new vectors.
        const tarn_rwkv_time_mix_in a = tarn_rwkv_time_mix_inputs(*this, rs_inp, inpL, il);
        cur = build_rwkv6_time_mix(rs_inp, a.att_norm, a.x_prev, ubatch, il);

        const tarn_rwkv_channel_mix_in in =
            tarn_rwkv_channel_mix_inputs(*this, w, a.x, cur, a.att_norm, a.ffn_shift, out_ids, il);
        struct nabla_tensor * ffn_inp = in.ffn_inp;
        struct nabla_tensor * xk = in.xk;
        struct nabla_tensor * xr = in.xr;

        // channel-mix: a receptance-gated squared-ReLU block on interpolated inputs
        // (sigmoid(r) * value + ffn_inp), halved after every rescale_every_n_layers-th layer, is one node
        struct nabla_tensor * r = build_lora_mm(w.channel_mix_receptance, xr);
        struct nabla_tensor * k = nabla_rwkv_relu_sqr(ctx0, build_lora_mm(w.channel_mix_key, xk));
        // With a period of 6 the stream is halved after layers 5, 11, 17 and so on, counted from
        // zero. A period of 0 turns this off, and testing it first keeps the modulo from dividing
        // by zero.
        const bool halve = hparams.rescale_every_n_layers != 0 && (il + 1) % hparams.rescale_every_n_layers == 0;
        // On the last layer r, k and ffn_inp hold only the requested output rows, so all inputs of
        // this node agree in their row count.
        cur = nabla_rwkv6_channel_out(ctx0, r, build_lora_mm(w.channel_mix_value, k), ffn_inp, halve ? 0.5f : 1.0f);
        cur = build_cvec(cur, il);
        cb(cur, "l_out", il);
        inpL = cur;
    }

    cur = nabla_norm_affine(ctx0, cur, model->output_norm, model->output_norm_b, hparams.f_norm_eps);
    cb(cur, "result_norm", -1);
    // Kept before the output projection, so the embeddings are the normed hidden states and the
    // logits follow from them.
    res->t_embd = cur;
    cur = build_lora_mm(model->output, cur, model->output_s);
    cb(cur, "result_output", -1);
    res->t_logits = cur;
}

// A const object at namespace scope is local to its source file by default; `extern` gives the
// record external linkage so that other files can refer to it.
extern const tarn_arch_record tarn_arch_record_rwkv6 = {{LLM_ARCH_RWKV6}, tarn_arch_make<tarn_model_rwkv6>};
