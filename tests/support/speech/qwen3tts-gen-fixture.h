/*
 * Builds a small random model in memory for tests. The sizes in q3_dims drive everything:
 * q3_add_model fills the hyperparameters and creates the predictor's tensors, then hands its
 * running seed to q3_add_codec for the decoder's. Each tensor takes the next seed, so the order of
 * the add calls is part of the data: a tensor put in or left out changes the values of those after
 * it. The tensors go in before the upload, and q3_weights reads them back afterwards for a
 * reference computation that needs the same numbers.
 */
#pragma once
// A hand-made qwen3tts_gen model for the generator graph: the code predictor (optional input
// projection, layers with optional q/k norms) and the streaming codec decoder, every weight a
// seeded F32 tensor held under its file name and wired into the model's fields as the loader does.
#include "gen-graph-model.h"
#include "loader/mtmd-model.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tarn_test {

// One set of sizes and switches has to serve both the builder and the reference computation, since
// the reference takes its strides and offsets from here and not from the tensors. Head counts must
// divide evenly by their kv counts, and head sizes must be even for the rotary pairs.
struct q3_dims {
    // code predictor
    int64_t width = 8;   // backbone width (n_mmproj_embd)
    int64_t pred = 6;    // predictor width; equal to width without proj_in
    bool proj_in = true;
    bool qk_norm = true;
    int n_layer = 2;
    int n_head = 2;
    int n_head_kv = 1;
    // Set apart from the layer width on purpose of shape: 2 heads of 4 make 8 attention channels
    // while the predictor is 6 wide, so the q and output matrices are not square.
    int64_t d_head = 4;
    int64_t ffn = 10;
    int64_t vocab = 12;    // acoustic code vocabulary
    int64_t vocab0 = 16;   // rows of the code-0 table
    // Also the number of "rest" codebooks in the codec, so a frame holds n_acoustic + 1 codes,
    // code 0 included.
    int64_t n_acoustic = 3;
    float eps = 1e-6f;
    float rope_theta = 1000000.0f;
    // codec decoder
    bool codec = true;
    bool pre_conv = true;
    // When false, q3_add_codec stops after the upsampling blocks and adds none of the DAC tensors;
    // the reference decode looks these up by name and so needs it true.
    bool dac_entry = true;
    int64_t d_cb = 4;
    int64_t cb_size = 8;
    int64_t q_hidden = 6;   // quantizer output width
    int64_t latent = 8;     // pre-conv output, transformer input and output width
    int64_t k_pre = 3;
    int tfm_layers = 2;
    int tfm_heads = 2;
    int tfm_heads_kv = 1;
    int64_t tfm_d = 8;   // transformer width
    int64_t tfm_head_dim = 4;
    int64_t tfm_ffn = 12;
    // Counted in transformer steps with the current one included: 72 means the step itself and up
    // to 71 before it.
    int window = 72;
    float tfm_eps = 1e-5f;
    float tfm_theta = 10000.0f;
    int up_blocks = 2;
    int64_t k_dw = 7;
    int64_t up_ffn = 16;
    int64_t k_entry = 7;
    std::vector<int64_t> dac_out = {6, 4};      // output channels per DAC block
    // Read by the index of dac_out, so it needs at least as many entries. With kernels 4 and 6 the
    // strides are 2 and 3; together with two doubling blocks, one frame becomes 2 x 2 x 2 x 3 = 24
    // samples.
    std::vector<int64_t> dac_kernel = {4, 6};   // transposed-convolution kernels (stride K / 2)
    // At most 3 for the reference decode, whose table of dilations has three entries.
    int res_units = 3;
    int64_t k_res = 7;
    int64_t k_post = 7;
    float post_bias = 0.0f;   // added to the output convolution's bias, to push samples past 1
    // without projections (drama3 and fish_s2) the codebook rows, d_cb wide, enter the transformer
    // (tfm_d wide, so d_cb == tfm_d) and its output the upsampling; no pre-convolution then
    bool codec_proj = true;
    bool tanh_out = false;   // the samples squashed by tanh instead of clamped
};

// Draws n values evenly spread around offset, at most scale away from it; scale 0.2 with offset 1
// gives norm weights between 0.8 and 1.2. The generator is local and starts from seed, so a
// tensor's values depend on its own seed and size and not on what was drawn before.
inline std::vector<float> q3_seeded(size_t n, uint32_t seed, float scale, float offset = 0.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = offset + scale * d(rng);
    }
    return v;
}

// Adds the codec decoder's tensors of d to m, seeded from seed up, and points the model's fields at
// them; returns the next seed.
inline uint32_t q3_add_codec(gen_graph_model & m, const q3_dims & d, uint32_t seed);

// Adds the tensors of d to m (before m.upload()) and points the model's fields at them.
inline void q3_add_model(gen_graph_model & m, const q3_dims & d, uint32_t seed = 7) {
    // Counts up by one for each tensor added, which gives tensors of equal shape different values.
    uint32_t s = seed;
    std::map<std::string, nabla_tensor *> & t = m.model.named_tensors;
    // ne lists the fastest-varying dimension first. The pointer is fetched by name after m.add,
    // and at() throws if the name was not registered, so a null field cannot slip through here.
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        m.add(name, ne, q3_seeded(n, s++, scale, offset));
        return t.at(name);
    };
    // The 1 / sqrt(in) scale keeps the size of a product's outputs about the same whatever the
    // input width, so activations neither fade nor blow up through the layers.
    const auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        return add(name, {in, out}, 1.0f / std::sqrt((float) in));
    };
    mtmd_model & mm = m.model;
    mtmd_hparams & hp = mm.hparams;
    hp.n_head = d.n_head;
    hp.n_head_kv = d.n_head_kv;
    hp.eps = d.eps;
    hp.rope_theta = d.rope_theta;
    hp.n_layer = d.n_layer;
    // Takes pred even when there is no projection, which is why pred has to equal width in that
    // case.
    hp.n_embd = (int32_t) d.pred;

    // The width the layers, norms and heads work at: 6 with the default projection, or the
    // backbone's 8 without it.
    const int64_t p = d.proj_in ? d.pred : d.width;
    if (d.proj_in) {
        mm.code_proj_in_w = mat("a.gen.code.proj_in.weight", d.width, d.pred);
        mm.code_proj_in_b = add("a.gen.code.proj_in.bias", {d.pred}, 0.1f);
    }
    // Both embedding tables are backbone wide, not p wide: their rows pass through the projection
    // on the way into the layers, and are also summed unprojected into the next backbone input.
    mm.code_out_embd = add("a.gen.code.out_embd.weight", {d.width, d.vocab0}, 1.0f);
    mm.code_embd = add("a.gen.code.embd.weight", {d.width, d.vocab, d.n_acoustic}, 1.0f);
    // One p x vocab matrix per acoustic code, stacked in the third dimension. The factor 2 spreads
    // the logits more than mat would, so the sampled distribution is less flat.
    mm.code_head = add("a.gen.code.head.weight", {p, d.vocab, d.n_acoustic}, 2.0f / std::sqrt((float) p));
    mm.code_output_norm = add("a.gen.code.output_norm.weight", {p}, 0.2f, 1.0f);
    mm.layers.clear();
    for (int il = 0; il < d.n_layer; ++il) {
        const std::string b = "a.gen.code.blk." + std::to_string(il) + ".";
        mtmd_layer l;
        l.ln_1_w = add(b + "ln1.weight", {p}, 0.2f, 1.0f);
        l.q_w = mat(b + "attn_q.weight", p, d.d_head * d.n_head);
        l.k_w = mat(b + "attn_k.weight", p, d.d_head * d.n_head_kv);
        l.v_w = mat(b + "attn_v.weight", p, d.d_head * d.n_head_kv);
        // Sized for one head and shared by the heads. When left out, the fields keep what
        // mtmd_layer gives them, and the later tensors get other seeds.
        if (d.qk_norm) {
            l.q_norm = add(b + "attn_q_norm.weight", {d.d_head}, 0.2f, 1.0f);
            l.k_norm = add(b + "attn_k_norm.weight", {d.d_head}, 0.2f, 1.0f);
        }
        l.o_w = mat(b + "attn_out.weight", d.d_head * d.n_head, p);
        l.o_b = add(b + "attn_out.bias", {p}, 0.1f);
        l.ln_2_w = add(b + "ln2.weight", {p}, 0.2f, 1.0f);
        l.ff_gate_w = mat(b + "ffn_gate.weight", p, d.ffn);
        l.ff_up_w = mat(b + "ffn_up.weight", p, d.ffn);
        l.ff_down_w = mat(b + "ffn_down.weight", d.ffn, p);
        mm.layers.push_back(l);
    }
    if (d.codec) {
        // Continues from s so that the codec's tensors do not repeat the predictor's seeds.
        q3_add_codec(m, d, s);
    }
}

inline uint32_t q3_add_codec(gen_graph_model & m, const q3_dims & d, uint32_t seed) {
    uint32_t s = seed;
    std::map<std::string, nabla_tensor *> & t = m.model.named_tensors;
    const auto add = [&](const std::string & name, std::vector<int64_t> ne, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        m.add(name, ne, q3_seeded(n, s++, scale, offset));
        return t.at(name);
    };
    const auto mat = [&](const std::string & name, int64_t in, int64_t out) {
        return add(name, {in, out}, 1.0f / std::sqrt((float) in));
    };
    mtmd_model & mm = m.model;
    mtmd_hparams & hp = mm.hparams;
    hp.codec_tfm_n_layer = d.tfm_layers;
    hp.codec_tfm_n_embd = (int32_t) d.tfm_d;
    hp.codec_tfm_n_head = d.tfm_heads;
    hp.codec_tfm_n_head_kv = d.tfm_heads_kv;
    hp.codec_tfm_eps = d.tfm_eps;
    hp.codec_tfm_rope_theta = d.tfm_theta;
    hp.codec_tfm_context = d.window;
    hp.codec_n_up_blocks = d.up_blocks;
    // Set from dac_out even when dac_entry is false and no block tensors follow.
    hp.codec_n_dac_blocks = (int32_t) d.dac_out.size();
    hp.codec_n_res_units = d.res_units;

    const int64_t n_rest = d.n_acoustic;
    mm.rvq_first_codebook = add("a.gen.wav.quant.first.codebook.weight", {d.d_cb, d.cb_size}, 1.0f);
    if (d.codec_proj) {
        mm.rvq_first_out_proj_w = mat("a.gen.wav.quant.first.out_proj.weight", d.d_cb, d.q_hidden);
    }
    // The remaining codebooks share one tensor, one slice per acoustic code, and below they share
    // a single output projection too.
    mm.rvq_rest_codebook = add("a.gen.wav.quant.rest.codebook.weight", {d.d_cb, d.cb_size, n_rest}, 1.0f);
    if (d.codec_proj) {
        mm.rvq_rest_out_proj_w = mat("a.gen.wav.quant.rest.out_proj.weight", d.d_cb, d.q_hidden);
    }
    // From here on c is the channel count leaving the last stage built, and it sizes the next one.
    // By default it goes 6 (quantizer), 8 (pre-convolution and latent), then 6 and 4 through the
    // DAC blocks. decode in the reference tracks the same widths, so a change here has to be made
    // there as well.
    int64_t c = d.codec_proj ? d.q_hidden : d.d_cb;
    if (d.pre_conv) {
        mm.codec_pre_conv_w =
            add("a.gen.wav.pre_conv.weight", {d.k_pre, c, d.latent}, 1.0f / std::sqrt((float) (d.k_pre * c)));
        mm.codec_pre_conv_b = add("a.gen.wav.pre_conv.bias", {d.latent}, 0.1f);
        c = d.latent;
    }
    if (d.codec_proj) {
        mm.codec_tfm_in_proj_w = mat("a.gen.wav.tfm.in_proj.weight", c, d.tfm_d);
        mm.codec_tfm_in_proj_b = add("a.gen.wav.tfm.in_proj.bias", {d.tfm_d}, 0.1f);
    }
    mm.codec_tfm_layers.clear();
    for (int il = 0; il < d.tfm_layers; ++il) {
        const std::string b = "a.gen.wav.tfm.blk." + std::to_string(il) + ".";
        mtmd_layer l;
        l.ln_1_w = add(b + "ln1.weight", {d.tfm_d}, 0.2f, 1.0f);
        l.q_w = mat(b + "attn_q.weight", d.tfm_d, d.tfm_head_dim * d.tfm_heads);
        l.k_w = mat(b + "attn_k.weight", d.tfm_d, d.tfm_head_dim * d.tfm_heads_kv);
        l.v_w = mat(b + "attn_v.weight", d.tfm_d, d.tfm_head_dim * d.tfm_heads_kv);
        l.o_w = mat(b + "attn_out.weight", d.tfm_head_dim * d.tfm_heads, d.tfm_d);
        // The layer scales lie around 0.5, far enough from 1 that leaving them out of a graph
        // would show in the output.
        l.ls_1 = add(b + "ls1.weight", {d.tfm_d}, 0.2f, 0.5f);
        l.ln_2_w = add(b + "ln2.weight", {d.tfm_d}, 0.2f, 1.0f);
        l.ls_2 = add(b + "ls2.weight", {d.tfm_d}, 0.2f, 0.5f);
        l.ff_gate_w = mat(b + "ffn_gate.weight", d.tfm_d, d.tfm_ffn);
        l.ff_up_w = mat(b + "ffn_up.weight", d.tfm_d, d.tfm_ffn);
        l.ff_down_w = mat(b + "ffn_down.weight", d.tfm_ffn, d.tfm_d);
        mm.codec_tfm_layers.push_back(l);
    }
    mm.codec_tfm_output_norm = add("a.gen.wav.tfm.output_norm.weight", {d.tfm_d}, 0.2f, 1.0f);
    if (d.codec_proj) {
        mm.codec_tfm_out_proj_w = mat("a.gen.wav.tfm.out_proj.weight", d.tfm_d, d.latent);
        mm.codec_tfm_out_proj_b = add("a.gen.wav.tfm.out_proj.bias", {d.latent}, 0.1f);
    }
    // Starts again from the transformer's output, which is tfm_d wide unless the output projection
    // brings it to latent.
    c = d.codec_proj ? d.latent : d.tfm_d;
    mm.codec_convnext_blocks.clear();
    for (int j = 0; j < d.up_blocks; ++j) {
        const std::string b = "a.gen.wav.up.blk." + std::to_string(j) + ".";
        mtmd_codec_up_block u;
        // Kernel 2, used with stride 2 in the reference, so each block doubles the number of steps
        // without overlap.
        u.conv_w = add(b + "conv.weight", {2, c, c}, 1.0f / std::sqrt((float) c));
        u.conv_b = add(b + "conv.bias", {c}, 0.1f);
        // The middle dimension is 1 because the convolution is depthwise: each channel has its own
        // kernel and sees no other channel.
        u.dwconv_w = add(b + "dwconv.weight", {d.k_dw, 1, c}, 0.4f);
        u.dwconv_b = add(b + "dwconv.bias", {c}, 0.1f);
        u.norm_w = add(b + "norm.weight", {c}, 0.1f, 1.0f);
        u.norm_b = add(b + "norm.bias", {c}, 0.1f);
        u.pw1_w = mat(b + "pw1.weight", c, d.up_ffn);
        u.pw1_b = add(b + "pw1.bias", {d.up_ffn}, 0.1f);
        u.pw2_w = mat(b + "pw2.weight", d.up_ffn, c);
        u.pw2_b = add(b + "pw2.bias", {c}, 0.1f);
        u.gamma = add(b + "gamma", {c}, 0.2f, 0.3f);
        mm.codec_convnext_blocks.push_back(u);
    }
    if (!d.dac_entry) {
        return s;
    }
    mm.dac_entry_w = add("a.gen.wav.dac.entry.weight", {d.k_entry, c, c}, 1.0f / std::sqrt((float) (d.k_entry * c)));
    mm.dac_entry_b = add("a.gen.wav.dac.entry.bias", {c}, 0.1f);
    mm.dac_blocks.clear();
    for (size_t i = 0; i < d.dac_out.size(); ++i) {
        const std::string b = "a.gen.wav.dac.blk." + std::to_string(i) + ".";
        const int64_t co = d.dac_out[i];
        mtmd_dac_block blk;
        blk.snake.alpha = add(b + "snake.alpha", {c}, 0.3f, 1.0f);
        blk.snake.beta = add(b + "snake.beta", {c}, 0.2f, 0.5f);
        // Transposed convolutions are stored as kernel, output, input, whereas the plain
        // convolutions below are kernel, input, output. With c = 8 and co = 6, a swap would show
        // as a shape mismatch.
        blk.conv_w = add(b + "conv.weight", {d.dac_kernel[i], co, c}, 0.8f / std::sqrt((float) c));
        blk.conv_b = add(b + "conv.bias", {co}, 0.05f);
        for (int j = 0; j < d.res_units; ++j) {
            const std::string r = b + "res." + std::to_string(j) + ".";
            mtmd_dac_res_unit u;
            u.act1.alpha = add(r + "act1.alpha", {co}, 0.3f, 1.0f);
            u.act1.beta = add(r + "act1.beta", {co}, 0.2f, 0.5f);
            u.conv1_w = add(r + "conv1.weight", {d.k_res, co, co}, 0.5f / std::sqrt((float) (d.k_res * co)));
            u.conv1_b = add(r + "conv1.bias", {co}, 0.05f);
            u.act2.alpha = add(r + "act2.alpha", {co}, 0.3f, 1.0f);
            u.act2.beta = add(r + "act2.beta", {co}, 0.2f, 0.5f);
            u.conv2_w = add(r + "conv2.weight", {1, co, co}, 0.5f / std::sqrt((float) co));
            u.conv2_b = add(r + "conv2.bias", {co}, 0.05f);
            blk.res_units.push_back(u);
        }
        mm.dac_blocks.push_back(blk);
        // The next block, or the closing snake and convolution, takes this block's output
        // channels.
        c = co;
    }
    mm.dac_post_snake_alpha = add("a.gen.wav.dac.post_snake.alpha", {c}, 0.3f, 1.0f);
    mm.dac_post_snake_beta = add("a.gen.wav.dac.post_snake.beta", {c}, 0.2f, 0.5f);
    mm.dac_post_conv_w =
        add("a.gen.wav.dac.post_conv.weight", {d.k_post, c, 1}, 0.6f / std::sqrt((float) (d.k_post * c)));
    // A single bias near post_bias. A large value moves the whole signal beyond 1, which makes the
    // output limit take effect.
    mm.dac_post_conv_b = add("a.gen.wav.dac.post_conv.bias", {1}, 0.02f, d.post_bias);
    return s;
}

// Every tensor of the uploaded model as doubles, by name.
inline std::map<std::string, std::vector<double>> q3_weights(const mtmd_model & model) {
    // Needs the data to be in the backend already. It reads four bytes per element, so it holds
    // for F32 tensors only, and widening float to double is exact, so a reference starts from the
    // very same weights.
    std::map<std::string, std::vector<double>> w;
    for (const auto & kv : model.named_tensors) {
        std::vector<float> v((size_t) nabla_nelements(kv.second));
        nabla_backend_tensor_get(kv.second, v.data(), 0, v.size() * sizeof(float));
        w[kv.first] = std::vector<double>(v.begin(), v.end());
    }
    return w;
}

}   // namespace tarn_test
