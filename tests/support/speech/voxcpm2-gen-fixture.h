/*
 * Turns one set of sizes into matching transformer, decoder and encoder weights, held both as
 * tensors in a gen_graph_model and as plain float vectors under the same names. voxcpm2_gen_add
 * and voxcpm2_enc_add each wrap a fresh voxcpm2_host in a voxcpm2_fixture_builder and send every
 * tensor through the builder's add, which draws the values, records them with their shape and
 * passes them to the model. The tensor count functions are for creating the model beforehand, and
 * its upload comes after the adds. The builder's seed moves on with each tensor, so the order of
 * the calls decides the values.
 */
#pragma once
// A hand-made voxcpm2 generator and AudioVAE encoder for graph tests and benchmarks: seeded F32
// weights under their file names added to a generation model, the model's layer and block slots
// pointed at them, and the values kept on the host for references.
#include "gen-graph-model.h"
#include "kokoro-generator-fixture.h"
#include "loader/mtmd-model.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

struct voxcpm2_dims {
    int64_t H = 16;       // backbone rows
    int64_t D = 16;       // generator width
    int32_t n_head = 1;   // heads of 128
    int32_t n_head_kv = 1;
    int32_t n_layer = 1;   // of each transformer
    int64_t n_ff = 24;
    int64_t fsq = 4;                           // quantizer width
    bool generator = true;                     // the transformers and projections
    int64_t k_in_dw = 3;                       // the decoder's input depthwise kernel
    // Needs one entry more than strides, because block i maps widths[i] to widths[i + 1]. With {8,
    // 6, 4} and {2, 3} the channels go 8 to 6 to 4 while the length grows 2 x 3 = 6 times.
    std::vector<int64_t> widths = {8, 6, 4};   // conv_in's output channels, then each block's
    std::vector<int64_t> strides = {2, 3};     // one decoder block per stride, kernel 2s
    int64_t k_res = 3;                         // the residual units' depthwise kernel
    int64_t k_out = 3;
    // encoder: conv_in's channels, then each down block's (kernel 2s)
    std::vector<int64_t> enc_widths = {4, 6, 8};
    // Block i goes from enc_widths[i] to enc_widths[i + 1], so enc_widths needs one entry more
    // than this list.
    std::vector<int64_t> enc_strides = {2, 3};
    int64_t k_enc_in = 3;
    int64_t k_mu = 3;
};

// The weights by file name; shapes size 0 first.
struct voxcpm2_host {
    // Shares its keys with ne: add writes both, and voxcpm2_projector_file looks up a shape for
    // every name found here.
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
};

class voxcpm2_fixture_builder {
public:
    // Keeps references to m and h, so both must outlive the builder.
    voxcpm2_fixture_builder(gen_graph_model & m, voxcpm2_host & h, uint32_t seed) : m_(m), h_(h), seed_(seed) {}

    nabla_tensor * add(const std::string & name, const std::vector<int64_t> & ne, float scale, float offset = 0.0f) {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        // Each tensor takes the next seed, so adding one in the middle shifts the values of all
        // tensors added after it. A repeated name would replace the values recorded here.
        h_.v[name] = seeded(n, seed_++, scale, offset);
        h_.ne[name] = ne;
        m_.add(name, ne, h_.v[name]);
        return m_.model.named_tensors.at(name);
    }
    // A matrix mapping `in` to `out` at the fan-in scale, and its bias when asked.
    nabla_tensor * linear(const std::string & p, int64_t in, int64_t out, bool bias = true) {
        nabla_tensor * w = add(p + ".weight", {in, out}, 1.0f / std::sqrt((float) in));
        if (bias) {
            add(p + ".bias", {out}, 0.1f);
        }
        // Only the weight is returned; the bias is reached through its name.
        return w;
    }
    mtmd_snake snake(const std::string & p, int64_t c) {
        mtmd_snake s;
        s.alpha = add(p + ".alpha", {c}, 0.5f, 1.0f);
        s.beta = add(p + ".beta", {c}, 0.4f, 0.6f);
        return s;
    }
    mtmd_snake_res_unit res_unit(const std::string & q, int64_t c, int64_t k) {
        mtmd_snake_res_unit u;
        u.snake1 = snake(q + ".snake1", c);
        // Depthwise: each output channel reads k values of its own input channel, so the fan-in is
        // k and not k * c.
        u.conv1_w = add(q + ".conv1.weight", {k, 1, c}, 1.0f / std::sqrt((float) k));
        u.conv1_b = add(q + ".conv1.bias", {c}, 0.1f);
        u.snake2 = snake(q + ".snake2", c);
        // A kernel of 1 mixes the channels and keeps their number at c, so the unit's output has
        // as many channels as its input.
        u.conv2_w = add(q + ".conv2.weight", {1, c, c}, 1.0f / std::sqrt((float) c));
        u.conv2_b = add(q + ".conv2.bias", {c}, 0.1f);
        return u;
    }
    std::vector<mtmd_layer> layers(const std::string & p, const voxcpm2_dims & d) {
        std::vector<mtmd_layer> out;
        // Heads are 128 wide whatever D is: with D = 16 and one head, attn_q maps 16 to 128 and
        // attn_out maps 128 back to 16.
        const int64_t q = 128 * d.n_head;
        const int64_t kv = 128 * d.n_head_kv;
        for (int32_t il = 0; il < d.n_layer; ++il) {
            const std::string b = p + ".blk." + std::to_string(il) + ".";
            mtmd_layer l;
            l.ln_1_w = add(b + "ln1.weight", {d.D}, 0.2f, 1.0f);
            l.q_w = linear(b + "attn_q", d.D, q, false);
            l.k_w = linear(b + "attn_k", d.D, kv, false);
            l.v_w = linear(b + "attn_v", d.D, kv, false);
            l.o_w = linear(b + "attn_out", q, d.D, false);
            l.ln_2_w = add(b + "ln2.weight", {d.D}, 0.2f, 1.0f);
            l.ff_gate_w = linear(b + "ffn_gate", d.D, d.n_ff, false);
            l.ff_up_w = linear(b + "ffn_up", d.D, d.n_ff, false);
            l.ff_down_w = linear(b + "ffn_down", d.n_ff, d.D, false);
            out.push_back(l);
        }
        return out;
    }

private:
    gen_graph_model & m_;
    voxcpm2_host & h_;
    uint32_t seed_;
};

// How many tensors d's generator and decoder add.
inline size_t voxcpm2_gen_tensor_count(const voxcpm2_dims & d) {
    // Gives room rather than an exact count: the default sizes yield 40 + 18 + 4 + 56 + 8 = 126,
    // while voxcpm2_gen_add adds 117. The 18 per layer is nine tensors in each of the two
    // transformers. Recheck the sum when adding tensors or blocks.
    return 40 + 18 * (size_t) d.n_layer + 4 + d.strides.size() * 28 + 8;
}

// Adds d's generator (when d.generator) and AudioVAE decoder to m (before m.upload()), sets the
// model's slots and hyper-parameters; returns the values.
inline voxcpm2_host voxcpm2_gen_add(gen_graph_model & m, const voxcpm2_dims & d, uint32_t seed = 21) {
    voxcpm2_host h;
    voxcpm2_fixture_builder b(m, h, seed);
    mtmd_model & mm = m.model;
    mtmd_hparams & hp = mm.hparams;
    hp.n_embd = (int32_t) d.D;
    hp.n_head = d.n_head;
    hp.n_head_kv = d.n_head_kv;
    hp.n_layer = d.n_layer;
    hp.eps = 1e-5f;
    // Must agree with the 128 in layers(), since n_embd / n_head would give 16 for the default
    // sizes.
    hp.head_dim = 128;
    mm.max_graph_nodes = 65536;
    if (d.generator) {
        // One factor per rotary pair, half of the 128-wide head.
        b.add("a.gen.rope_factors", {64}, 0.5f, 1.5f);
        mm.layers = b.layers("a.gen.code", d);
        mm.post_ln_w = b.add("a.gen.code.post_ln.weight", {d.D}, 0.2f, 1.0f);
        b.linear("a.gen.lm_to_dit", d.H, d.D);
        b.linear("a.gen.res_to_dit", d.H, d.D);
        b.linear("a.gen.dit.time_mlp.0", d.D, d.D);
        b.linear("a.gen.dit.time_mlp.1", d.D, d.D);
        b.linear("a.gen.dit.cond_proj", 64, d.D);
        b.linear("a.gen.dit.in_proj", 64, d.D);
        b.linear("a.gen.dit.out_proj", d.D, 64);
        mm.voxcpm2_enc_layers = b.layers("a.gen.enc", d);
        // No slot is set for this norm, unlike post_ln_w above; it is reached by name, as are the
        // projections around it.
        b.add("a.gen.enc.post_ln.weight", {d.D}, 0.2f, 1.0f);
        b.linear("a.gen.enc.in_proj", 64, d.D);
        b.add("a.gen.enc.special_token", {d.D}, 1.0f);
        b.linear("a.gen.enc_to_lm", d.D, d.H);
        b.linear("a.gen.fsq.in", d.H, d.fsq);
        b.linear("a.gen.fsq.out", d.fsq, d.H);
        b.linear("a.gen.fusion", 2 * d.H, d.H);
        b.linear("a.gen.stop_proj", d.H, d.H);
        b.linear("a.gen.stop_head", d.H, 2, false);
    }
    const std::string v = "a.gen.vae";
    b.add(v + ".conv_in_dw.weight", {d.k_in_dw, 1, 64}, 1.0f / std::sqrt((float) d.k_in_dw));
    b.add(v + ".conv_in_dw.bias", {64}, 0.1f);
    // 1/8 is the fan-in scale for 64 input channels, 1 / sqrt(64).
    b.add(v + ".conv_in.weight", {1, 64, d.widths[0]}, 1.0f / 8.0f);
    b.add(v + ".conv_in.bias", {d.widths[0]}, 0.1f);
    int64_t c = d.widths[0];
    // The slots are filled by push_back, so blocks left from an earlier call would otherwise stay
    // in front.
    mm.voxcpm2_vae_blocks.clear();
    mm.voxcpm2_vae_sr_scale.clear();
    mm.voxcpm2_vae_sr_bias.clear();
    for (size_t i = 0; i < d.strides.size(); ++i) {
        const std::string p = v + ".blk." + std::to_string(i);
        const int64_t oc = d.widths[i + 1];
        mtmd_snake_vae_block blk;
        // Sized by the block's input channels c, not oc. The scale and bias lists grow in step
        // with the blocks, so one index serves all three.
        mm.voxcpm2_vae_sr_scale.push_back(b.add(p + ".sr_scale", {c}, 0.2f, 1.0f));
        mm.voxcpm2_vae_sr_bias.push_back(b.add(p + ".sr_bias", {c}, 0.1f));
        blk.snake = b.snake(p + ".snake", c);
        // Transposed convolution layout puts the output channels before the input channels, the
        // reverse of the encoder's down weight.
        blk.up_w = b.add(p + ".up.weight", {2 * d.strides[i], oc, c}, 1.0f / std::sqrt((float) c));
        blk.up_b = b.add(p + ".up.bias", {oc}, 0.1f);
        for (int r = 0; r < 3; ++r) {
            blk.res_units.push_back(b.res_unit(p + ".res." + std::to_string(r), oc, d.k_res));
        }
        mm.voxcpm2_vae_blocks.push_back(blk);
        // The next block's input, and after the loop the width that post_snake and conv_out take.
        c = oc;
    }
    b.snake(v + ".post_snake", c);
    b.add(v + ".conv_out.weight", {d.k_out, c, 1}, 1.0f / std::sqrt((float) (d.k_out * c)));
    b.add(v + ".conv_out.bias", {1}, 0.05f);
    return h;
}

// How many tensors d's encoder adds.
inline size_t voxcpm2_enc_tensor_count(const voxcpm2_dims & d) { return 4 + d.enc_strides.size() * 28; }

// Adds d's AudioVAE encoder to m (before m.upload()) and sets the model's encoder slots.
inline voxcpm2_host voxcpm2_enc_add(gen_graph_model & m, const voxcpm2_dims & d, uint32_t seed = 41) {
    voxcpm2_host h;
    voxcpm2_fixture_builder b(m, h, seed);
    mtmd_model & mm = m.model;
    const std::string e = "a.vae.enc";
    mm.vae_enc_conv_in_w = b.add(e + ".conv_in.weight", {d.k_enc_in, 1, d.enc_widths[0]}, 0.5f);
    mm.vae_enc_conv_in_b = b.add(e + ".conv_in.bias", {d.enc_widths[0]}, 0.1f);
    int64_t c = d.enc_widths[0];
    mm.vae_enc_blocks.clear();
    for (size_t i = 0; i < d.enc_strides.size(); ++i) {
        const std::string p = e + ".blk." + std::to_string(i);
        const int64_t oc = d.enc_widths[i + 1];
        mtmd_vae_enc_block blk;
        for (int r = 0; r < 3; ++r) {
            // The residual units run at the input width c, before the down convolution; the
            // decoder's run at oc, after its up convolution.
            blk.res_units.push_back(b.res_unit(p + ".res." + std::to_string(r), c, d.k_res));
        }
        // The encoder block holds alpha and beta as separate slots, so the pair is unpacked.
        const mtmd_snake s = b.snake(p + ".snake", c);
        blk.snake_alpha = s.alpha;
        blk.snake_beta = s.beta;
        const int64_t k = 2 * d.enc_strides[i];
        // An ordinary convolution reads k positions of all c channels: stride 2 and c = 4 give k =
        // 4 and a scale of 1 / sqrt(16) = 0.25.
        blk.down_w = b.add(p + ".down.weight", {k, c, oc}, 1.0f / std::sqrt((float) (k * c)));
        blk.down_b = b.add(p + ".down.bias", {oc}, 0.1f);
        mm.vae_enc_blocks.push_back(blk);
        c = oc;
    }
    // Ends in 64 channels, the number the decoder's conv_in_dw takes.
    mm.vae_enc_fc_mu_w = b.add(e + ".fc_mu.weight", {d.k_mu, c, 64}, 1.0f / std::sqrt((float) (d.k_mu * c)));
    mm.vae_enc_fc_mu_b = b.add(e + ".fc_mu.bias", {64}, 0.1f);
    return h;
}

}   // namespace tarn_test
