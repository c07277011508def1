/*
 * Fills a gen_graph_model with a small chatterbox generator whose sizes come from
 * chatterbox_gen_dims. The tensor count is worked out first, to construct the model with;
 * chatterbox_gen_add then creates the parts from flow encoder to speech tokenizer. Its local
 * helpers all end in one lambda that draws values from a running seed, records them with their
 * shape in the returned host copy and registers the tensor by name. Tensors of block structures
 * also get their pointers stored in the model's slots, while the others are reached by name alone.
 */
#pragma once
// A hand-made chatterbox generator for graph tests and benchmarks: seeded F32 weights of the flow
// encoder, the U-Net estimator, the F0 predictor, the HiFT vocoder and the speech tokenizer added
// to a generation model under their file names, the model's chatterbox slots pointed at them, and
// the values kept on the host for references.
#include "gen-graph-model.h"
#include "kokoro-generator-fixture.h"
#include "loader/mtmd-model.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarn_test {

// The defaults satisfy rules that changed values must keep: D, d_attn and d_tokzr are multiples of
// 64, and the vocoder lists agree in length with up_kernels.
struct chatterbox_gen_dims {
    // flow encoder
    int64_t n_vocab = 12;   // speech tokens
    int64_t d_tok = 24;     // the token table's width
    int64_t D = 128;        // encoder width, heads of 64
    int64_t d_pos = 512;    // the relative-position rows the sub-context fills
    int64_t d_ff = 96;
    int n_enc = 1;
    int n_up_enc = 1;
    int64_t M = 80;   // mel channels
    int64_t d_spk = 192;
    // estimator
    int64_t t_in = 320;   // timestep embedding width
    int64_t d_time = 24;
    bool mixer = false;     // a time-embedding mixer: the 2-step schedule
    int64_t C = 32;         // channels
    int64_t d_attn = 128;   // heads x 64 of its attention
    int64_t d_ff_est = 48;
    int n_tf = 1;   // transformers per stage
    int n_mid = 1;
    int64_t k_causal = 3;
    // F0 predictor
    int n_condnet = 2;
    int64_t d_f0 = 16;
    // vocoder
    std::vector<int64_t> up_kernels = {4, 6};       // stride K / 2 each
    // Needs one entry more than up_kernels: stage i goes from entry i to entry i + 1, so the
    // defaults give 12 to 8, then 8 to 6.
    std::vector<int64_t> voc_widths = {12, 8, 6};   // conv_pre's output, then each stage's
    // Indexed by stage without a bounds check, so it needs at least as many entries as up_kernels.
    std::vector<int64_t> src_kernels = {6, 1};      // each stage's source convolution
    std::vector<int64_t> res_kernels = {3, 5, 3};   // the three residual stacks of a stage
    int64_t k_src_res = 5;                          // the source residual stack's kernel
    int n_units = 3;                                // units per residual stack
    int64_t n_src = 18;
    int64_t n_spec = 18;
    // tokenizer
    int64_t n_bins = 128;
    int64_t d_tokzr = 128;   // heads of 64
    int64_t d_ff_tokzr = 96;
    int n_tok_blocks = 1;
    int64_t k_fsmn = 5;
    int64_t n_fsq = 8;
};

// The weights by file name; shapes size 0 first.
struct chatterbox_gen_host {
    // Both maps are filled together under the same names, so a name found in one can be looked up
    // in the other. at() throws for a name that was not added.
    std::map<std::string, std::vector<float>> v;
    std::map<std::string, std::vector<int64_t>> ne;
    const std::vector<float> & at(const std::string & n) const { return v.at(n); }
    bool has(const std::string & n) const { return v.count(n) != 0; }
};

// Tensors d's generator adds, with room to spare.
inline size_t chatterbox_gen_tensor_count(const chatterbox_gen_dims & d) {
    // One down, n_mid middle and one up stage are added, so the 3 leaves a whole stage to spare.
    const size_t stages = 3 + (size_t) d.n_mid;
    // The factors are upper bounds per block: a conformer block adds 19 tensors against 20
    // counted, a transformer 13 against 14, a tokenizer block 16 against 20. A residual unit adds
    // 6, and the four stacks of a vocoder stage make exactly 24 per unit. With the default sizes
    // this gives 408 for 332 tensors added. A new tensor in a block must still fit its factor.
    return 64 + 2 * (size_t) d.n_condnet + 20 * (size_t) (d.n_enc + d.n_up_enc) + stages * (16 + 14 * (size_t) d.n_tf) +
           d.up_kernels.size() * (8 + 24 * (size_t) d.n_units) + 20 * (size_t) d.n_tok_blocks;
}

// Adds d's generator to m (before m.upload()) and sets the model's chatterbox slots; returns the values.
inline chatterbox_gen_host chatterbox_gen_add(gen_graph_model & m, const chatterbox_gen_dims & d, uint32_t seed = 5) {
    chatterbox_gen_host h;
    uint32_t s = seed;
    mtmd_model & mm = m.model;
    // 20 estimator passes and their blocks unrolled into one graph
    mm.max_graph_nodes = 65536;
    const auto add = [&](const std::string & name, const std::vector<int64_t> & ne, float scale,
                         float offset = 0.0f) -> nabla_tensor * {
        size_t n = 1;
        for (int64_t e : ne) {
            n *= (size_t) e;
        }
        // Each tensor takes the next seed: from 5, the token table gets 5, the speaker layer's
        // weight 6 and its bias 7. Inserting or reordering an add therefore changes the values of
        // every tensor after it.
        h.v[name] = seeded(n, s++, scale, offset);
        h.ne[name] = ne;
        m.add(name, ne, h.v[name]);
        // Relies on m.add having registered the tensor under this name; at() throws otherwise.
        return mm.named_tensors.at(name);
    };
    // weights at the fan-in scale keep the activations near 1 through the layers
    const auto lin = [&](const std::string & p, int64_t in, int64_t out, bool bias, nabla_tensor ** w,
                         nabla_tensor ** b) {
        // Input width first, as size 0. For in = 128 the scale is about 0.088. The out pointers
        // may be null when a tensor is only looked up by name.
        nabla_tensor * tw = add(p + ".weight", {in, out}, 1.0f / std::sqrt((float) in));
        nabla_tensor * tb = bias ? add(p + ".bias", {out}, 0.1f) : nullptr;
        if (w != nullptr) {
            *w = tw;
        }
        if (b != nullptr) {
            *b = tb;
        }
    };
    const auto conv = [&](const std::string & p, int64_t k, int64_t in, int64_t out, nabla_tensor ** w,
                          nabla_tensor ** b) {
        // The fan-in of a convolution counts its kernel too: k = 4 and in = 128 make 512 inputs, a
        // scale of about 0.044.
        nabla_tensor * tw = add(p + ".weight", {k, in, out}, 1.0f / std::sqrt((float) (k * in)));
        nabla_tensor * tb = add(p + ".bias", {out}, 0.1f);
        if (w != nullptr) {
            *w = tw;
        }
        if (b != nullptr) {
            *b = tb;
        }
    };
    const auto norm = [&](const std::string & p, int64_t c, nabla_tensor ** w, nabla_tensor ** b) {
        // Centred on 1 through the offset, so the normalised signal keeps roughly its size.
        nabla_tensor * tw = add(p + ".weight", {c}, 0.2f, 1.0f);
        nabla_tensor * tb = add(p + ".bias", {c}, 0.1f);
        if (w != nullptr) {
            *w = tw;
        }
        if (b != nullptr) {
            *b = tb;
        }
    };

    // flow encoder
    add("a.gen.flow.input_embedding.weight", {d.d_tok, d.n_vocab}, 1.0f);
    lin("a.gen.flow.spk_embed_affine_layer", d.d_spk, d.M, true, nullptr, nullptr);
    lin("a.gen.fenc.embed.out.0", d.d_tok, d.D, true, nullptr, nullptr);
    norm("a.gen.fenc.embed.out.1", d.D, nullptr, nullptr);
    conv("a.gen.fenc.pre_lookahead_layer.conv1", 4, d.D, d.D, nullptr, nullptr);
    conv("a.gen.fenc.pre_lookahead_layer.conv2", 3, d.D, d.D, nullptr, nullptr);
    const auto conformers = [&](const std::string & p, int n, std::vector<mtmd_conformer_block> & out) {
        out.clear();
        for (int i = 0; i < n; ++i) {
            const std::string q = p + "." + std::to_string(i);
            mtmd_conformer_block b;
            norm(q + ".norm_mha", d.D, &b.norm_mha_w, &b.norm_mha_b);
            lin(q + ".self_attn.linear_q", d.D, d.D, true, &b.q_w, &b.q_b);
            lin(q + ".self_attn.linear_k", d.D, d.D, true, &b.k_w, &b.k_b);
            lin(q + ".self_attn.linear_v", d.D, d.D, true, &b.v_w, &b.v_b);
            lin(q + ".self_attn.linear_pos", d.d_pos, d.D, false, &b.pos_w, nullptr);
            // One row of 64 per head, so D = 128 gives two rows. A D that is not a multiple of 64
            // would lose the remainder in this division.
            b.pos_bias_u = add(q + ".self_attn.pos_bias_u", {64, d.D / 64}, 0.3f);
            b.pos_bias_v = add(q + ".self_attn.pos_bias_v", {64, d.D / 64}, 0.3f);
            lin(q + ".self_attn.linear_out", d.D, d.D, true, &b.out_w, &b.out_b);
            norm(q + ".norm_ff", d.D, &b.norm_ff_w, &b.norm_ff_b);
            lin(q + ".feed_forward.w_1", d.D, d.d_ff, true, &b.ff1_w, &b.ff1_b);
            lin(q + ".feed_forward.w_2", d.d_ff, d.D, true, &b.ff2_w, &b.ff2_b);
            // The block is copied, so it is pushed only after all its pointers are set.
            out.push_back(b);
        }
    };
    conformers("a.gen.fenc.encoders", d.n_enc, mm.chatterbox_fenc_encoders);
    conv("a.gen.fenc.up_layer.conv", 5, d.D, d.D, nullptr, nullptr);
    lin("a.gen.fenc.up_embed.out.0", d.D, d.D, true, nullptr, nullptr);
    norm("a.gen.fenc.up_embed.out.1", d.D, nullptr, nullptr);
    conformers("a.gen.fenc.up_encoders", d.n_up_enc, mm.chatterbox_fenc_up_encoders);
    norm("a.gen.fenc.after_norm", d.D, nullptr, nullptr);
    lin("a.gen.flow.encoder_proj", d.D, d.M, true, nullptr, nullptr);

    // estimator
    lin("a.gen.est.time_mlp.linear_1", d.t_in, d.d_time, true, nullptr, nullptr);
    lin("a.gen.est.time_mlp.linear_2", d.d_time, d.d_time, true, nullptr, nullptr);
    if (d.mixer) {
        // Maps two joined time embeddings, 48 values by default, back to one of 24. It also uses
        // up a seed, so the tensors after it differ between models with and without the mixer.
        add("a.gen.est.time_embed_mixer.weight", {2 * d.d_time, d.d_time}, 1.0f / std::sqrt((float) (2 * d.d_time)));
    }
    const auto conv_block = [&](const std::string & p, int64_t in, int64_t out, mtmd_conv_block & b) {
        // The names go from .block.0 to .block.2; no tensor is added for index 1.
        conv(p + ".block.0", d.k_causal, in, out, &b.conv0_w, &b.conv0_b);
        norm(p + ".block.2", out, &b.conv2_w, &b.conv2_b);
    };
    // Takes `in` channels and puts out C. Only the first convolution and the shortcut see `in`;
    // the transformers and the sampler work at C.
    const auto stage = [&](const std::string & p, int64_t in, bool sampler, mtmd_unet_stage & st) {
        mtmd_resnet_block & r = st.resnet;
        conv_block(p + ".0.block1", in, d.C, r.block1);
        conv_block(p + ".0.block2", d.C, d.C, r.block2);
        lin(p + ".0.mlp.1", d.d_time, d.C, true, &r.mlp_w, &r.mlp_b);
        // A kernel of 1 brings the shortcut from `in` to C channels so that it can be added to the
        // blocks' output.
        conv(p + ".0.res_conv", 1, in, d.C, &r.res_conv_w, &r.res_conv_b);
        st.transformers.clear();
        for (int j = 0; j < d.n_tf; ++j) {
            const std::string q = p + ".1." + std::to_string(j);
            mtmd_basic_transformer_block t;
            norm(q + ".norm1", d.C, &t.norm1_w, &t.norm1_b);
            lin(q + ".attn1.to_q", d.C, d.d_attn, false, &t.to_q_w, nullptr);
            lin(q + ".attn1.to_k", d.C, d.d_attn, false, &t.to_k_w, nullptr);
            lin(q + ".attn1.to_v", d.C, d.d_attn, false, &t.to_v_w, nullptr);
            lin(q + ".attn1.to_out.0", d.d_attn, d.C, true, &t.to_out_w, &t.to_out_b);
            norm(q + ".norm3", d.C, &t.norm3_w, &t.norm3_b);
            lin(q + ".ff.net.0.proj", d.C, d.d_ff_est, true, &t.ff_proj_w, &t.ff_proj_b);
            lin(q + ".ff.net.2", d.d_ff_est, d.C, true, &t.ff_out_w, &t.ff_out_b);
            st.transformers.push_back(t);
        }
        // Cleared explicitly, so a stage without a sampler holds null rather than an unset or
        // earlier pointer.
        st.sampler_w = st.sampler_b = nullptr;
        if (sampler) {
            conv(p + ".2", d.k_causal, d.C, d.C, &st.sampler_w, &st.sampler_b);
        }
    };
    // The input is four mel widths stacked as channels, 4 * 80 = 320 by default.
    stage("a.gen.est.down_blocks.0", 4 * d.M, true, mm.chatterbox_est_down_block);
    // Sized before the loop because stage() fills the elements in place through references.
    mm.chatterbox_est_mid_blocks.assign((size_t) d.n_mid, mtmd_unet_stage());
    for (int i = 0; i < d.n_mid; ++i) {
        stage("a.gen.est.mid_blocks." + std::to_string(i), d.C, false, mm.chatterbox_est_mid_blocks[(size_t) i]);
    }
    // Twice C: the middle stages' output joined with the down stage's skip connection, 64 channels
    // by default.
    stage("a.gen.est.up_blocks.0", 2 * d.C, true, mm.chatterbox_est_up_block);
    conv_block("a.gen.est.final_block", d.C, d.C, mm.chatterbox_est_final_block);
    conv("a.gen.est.final_proj", 1, d.C, d.M, nullptr, nullptr);

    // F0 predictor
    mm.chatterbox_hift_f0_condnet.clear();
    // Tracks the width reached so far: 80 to 16, then 16 to 16. With no condnet layers the
    // classifier reads the mel channels directly.
    int64_t c = d.M;
    for (int i = 0; i < d.n_condnet; ++i) {
        nabla_tensor *w = nullptr, *b = nullptr;
        // Names advance by two, so the default layers are condnet.0 and condnet.2.
        conv("a.gen.hift.f0_predictor.condnet." + std::to_string(2 * i), 3, c, d.d_f0, &w, &b);
        mm.chatterbox_hift_f0_condnet.emplace_back(w, b);
        c = d.d_f0;
    }
    lin("a.gen.hift.f0_predictor.classifier", c, 1, true, nullptr, nullptr);

    // vocoder
    conv("a.gen.hift.conv_pre", 7, d.M, d.voc_widths[0], nullptr, nullptr);
    const auto stack = [&](const std::string & p, int64_t ch, int64_t k, std::vector<mtmd_snake_resblock_unit> & out) {
        out.clear();
        for (int j = 0; j < d.n_units; ++j) {
            const std::string n = std::to_string(j);
            mtmd_snake_resblock_unit u;
            conv(p + ".convs1." + n, k, ch, ch, &u.conv1_w, &u.conv1_b);
            conv(p + ".convs2." + n, k, ch, ch, &u.conv2_w, &u.conv2_b);
            // One alpha per channel, centred on 1 because the snake activation divides by it.
            u.act1_alpha = add(p + ".activations1." + n + ".alpha", {ch}, 0.5f, 1.0f);
            u.act2_alpha = add(p + ".activations2." + n + ".alpha", {ch}, 0.5f, 1.0f);
            out.push_back(u);
        }
    };
    mm.chatterbox_hift_stages.clear();
    for (size_t i = 0; i < d.up_kernels.size(); ++i) {
        const std::string n = std::to_string(i);
        const int64_t ic = d.voc_widths[i];
        const int64_t oc = d.voc_widths[i + 1];
        mtmd_hift_stage st;
        // A transposed convolution stores its output channels before its input channels, the
        // reverse of what conv() writes, so it is added by hand. The default shapes are {4, 8, 12}
        // and {6, 6, 8}.
        st.up_w = add("a.gen.hift.ups." + n + ".weight", {d.up_kernels[i], oc, ic}, 1.0f / std::sqrt((float) ic));
        st.up_b = add("a.gen.hift.ups." + n + ".bias", {oc}, 0.1f);
        conv("a.gen.hift.source_downs." + n, d.src_kernels[i], d.n_src, oc, &st.source_down_w, &st.source_down_b);
        stack("a.gen.hift.source_resblocks." + n, oc, d.k_src_res, st.source_resblock);
        st.resblocks.resize(3);
        for (size_t r = 0; r < 3; ++r) {
            // File names number the stacks across stages, three to a stage: stage 1 owns resblocks
            // 3, 4 and 5.
            stack("a.gen.hift.resblocks." + std::to_string(3 * i + r), oc, d.res_kernels[r], st.resblocks[r]);
        }
        mm.chatterbox_hift_stages.push_back(st);
    }
    conv("a.gen.hift.conv_post", 7, d.voc_widths.back(), d.n_spec, nullptr, nullptr);

    // speech tokenizer
    conv("a.s3tok.encoder.conv1", 3, d.n_bins, d.d_tokzr, nullptr, nullptr);
    conv("a.s3tok.encoder.conv2", 3, d.d_tokzr, d.d_tokzr, nullptr, nullptr);
    mm.chatterbox_s3tok_blocks.clear();
    for (int i = 0; i < d.n_tok_blocks; ++i) {
        const std::string p = "a.s3tok.encoder.blocks." + std::to_string(i);
        const int64_t w = d.d_tokzr;
        mtmd_s3tok_block b;
        norm(p + ".attn_ln", w, &b.attn_ln_w, &b.attn_ln_b);
        lin(p + ".attn.query", w, w, true, &b.attn_query_w, &b.attn_query_b);
        lin(p + ".attn.key", w, w, false, &b.attn_key_w, nullptr);
        lin(p + ".attn.value", w, w, true, &b.attn_value_w, &b.attn_value_b);
        // Depthwise: the middle size of 1 gives each of the w channels its own filter of k_fsmn
        // taps, so the scale follows a fan-in of 5, not of w.
        b.attn_fsmn_block_w = add(p + ".attn.fsmn_block.weight", {d.k_fsmn, 1, w}, 0.4f);
        lin(p + ".attn.out", w, w, true, &b.attn_out_w, &b.attn_out_b);
        norm(p + ".mlp_ln", w, &b.mlp_ln_w, &b.mlp_ln_b);
        lin(p + ".mlp.0", w, d.d_ff_tokzr, true, &b.mlp_0_w, &b.mlp_0_b);
        lin(p + ".mlp.2", d.d_ff_tokzr, w, true, &b.mlp_2_w, &b.mlp_2_b);
        mm.chatterbox_s3tok_blocks.push_back(b);
    }
    lin("a.s3tok.quantizer._codebook.project_down", d.d_tokzr, d.n_fsq, true, nullptr, nullptr);
    return h;
}

}   // namespace tarn_test
