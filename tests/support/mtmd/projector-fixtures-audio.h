/*
 * Builds the table of audio projector types for test model files. An entry holds the type's name,
 * an optional function that writes metadata keys of its own, and a function that turns a set of
 * dims into tensor descriptions. Those functions fill an audio_tensor_list through chained calls
 * and hand the result over with take, which comes last because it empties the list. Helpers cover
 * the stems and layer parts that several encoders share; the rest is spelled out type by type.
 * Several sizes appear both as a key and as a literal in a shape, so the two have to change
 * together.
 */
#pragma once
// The projector fixture descriptions of the audio encoders (speaker and reference encoders among
// them) and of the speech generators. projector-fixtures.h includes it once the file builder is
// complete; include that header instead.
//
// The speech generators and speaker encoders whose tensors are described in
// projector-fixtures-gen.h are not here; the others are described by their keys alone.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarn_test {

// The small sizes the audio-encoder and generator tensor tests write their files with.
inline projector_dims projector_audio_test_dims() {
    // Only the feed-forward and output widths are set here; the width, heads, layers and mel bins
    // keep the defaults of projector_dims.
    projector_dims d;
    d.n_ff = 48;
    d.projection_dim = 24;
    return d;
}

// The small audio encoder the graph tests write and model in double precision.
namespace small_audio_encoder {
// E has to stay H * DH, here 4 * 8 = 32, because the three are separate constants and nothing
// derives one from the others.
inline constexpr int64_t E = 32;   // encoder width
inline constexpr int64_t H = 4;    // heads of DH
inline constexpr int64_t DH = 8;
inline constexpr int64_t FF = 48;   // feed-forward width
inline constexpr int64_t M = 16;    // mel bins
// E, FF, M and P all differ (32, 48, 16, 24), so a matrix between two of them with its axes
// swapped has another shape and cannot pass for the right one.
inline constexpr int64_t P = 24;    // output width

// f32 matrices by default: they keep the products exact.
inline projector_dims dims(uint32_t n_layer = 2, nabla_type wtype = NABLA_TYPE_F32) {
    // The int64_t constants serve the tests' index arithmetic, while the dims hold uint32_t, hence
    // the casts. A caller varies just the layer count and the weight type; the other sizes have to
    // be the ones the double-precision model uses.
    projector_dims d;
    d.n_embd = (uint32_t) E;
    d.n_ff = (uint32_t) FF;
    d.n_head = (uint32_t) H;
    d.n_layer = n_layer;
    d.projection_dim = (uint32_t) P;
    d.n_mel_bins = (uint32_t) M;
    d.wtype = wtype;
    return d;
}

// An f32 vector and an f32 matrix [in, out] of seeded values.
inline void vec(projector_file & f, const std::string & name, int64_t n) { f.add_tensor(name, NABLA_TYPE_F32, {n}); }
// The input width comes first in the shape: mat(f, name, E, FF) adds a 32 x 48 tensor whose first
// dimension is 32.
inline void mat(projector_file & f, const std::string & name, int64_t in, int64_t out) {
    f.add_tensor(name, NABLA_TYPE_F32, {in, out});
}
}   // namespace small_audio_encoder

// Collects the tensor descriptions of one audio model: matrices (two or more dimensions) of the
// dims' weight type, everything else f32.
class audio_tensor_list {
public:
    explicit audio_tensor_list(const projector_dims & d) : d_(d) {}

    // Returns the list itself, as the other adding methods do, so calls can be chained. The shape
    // is taken by value and moved on into the entry.
    audio_tensor_list & req(const std::string & name, std::vector<int64_t> ne, const std::string & slot,
                            const std::string & absent_error = "") {
        return add(name, std::move(ne), true, slot, absent_error);
    }
    audio_tensor_list & opt(const std::string & name, std::vector<int64_t> ne, const std::string & slot) {
        return add(name, std::move(ne), false, slot, "");
    }
    // A tensor the loader requires in f32 whatever the dims' weight type.
    audio_tensor_list & req_f32(const std::string & name, std::vector<int64_t> ne, const std::string & slot) {
        // Pushed directly instead of through add, which would give a shape of two or more
        // dimensions the dims' weight type.
        t_.push_back({name, NABLA_TYPE_F32, std::move(ne), true, slot, ""});
        return *this;
    }
    // A table the loader reads straight into host memory: f32, no model tensor.
    audio_tensor_list & table(bool required, const std::string & name, std::vector<int64_t> ne,
                              const std::string & absent_error = "") {
        // Also bypasses add, so a two-dimensional table such as the mel filters stays f32 under
        // any weight type. The slot "host" is the same for every table and marks where the data
        // goes; it does not tell one table from another.
        t_.push_back({name, NABLA_TYPE_F32, std::move(ne), required, "host", absent_error});
        return *this;
    }
    // A tensor of one encoder layer: "<prefix>.blk.<il>.<part>" into "<seq>.<il>.<field>".
    audio_tensor_list & layer(bool required, uint32_t il, const std::string & part, std::vector<int64_t> ne,
                              const std::string & field, const char * prefix = "a", const char * seq = "layer",
                              const std::string & absent_error = "") {
        // With the default prefix and sequence, layer 1 and part "attn_q.weight" give the name
        // "a.blk.1.attn_q.weight", and field "q_w" gives the slot "layer.1.q_w". The part carries
        // its own ".weight" or ".bias" ending, if it has one, because nothing is appended here.
        const std::string n = std::to_string(il);
        return add(std::string(prefix) + ".blk." + n + "." + part, std::move(ne), required,
                   std::string(seq) + "." + n + "." + field, absent_error);
    }
    // The weight and bias of one layer part into "<field>_w" and "<field>_b".
    audio_tensor_list & layer_pair(bool required, uint32_t il, const std::string & part, const std::string & field,
                                   const char * prefix = "a", const char * seq = "layer") {
        // The weight is E x E whatever the part is, so a norm described through this method gets a
        // square matrix of the dims' weight type and not a vector. Parts that need another shape,
        // such as a convolution widening to 2 * E, go through layer directly.
        const int64_t E = d_.n_embd;
        layer(required, il, part + ".weight", {E, E}, field + "_w", prefix, seq);
        return layer(required, il, part + ".bias", {E}, field + "_b", prefix, seq);
    }
    // The layers of the common layer loop.
    audio_tensor_list & common_layers() {
        // The helper receives the vector itself, so these entries do not pass through add and its
        // choice of type does not apply to them.
        projector_layer_tensors(t_, "a", d_);
        return *this;
    }
    // The prelude's optional audio tensors: position table and the outer norms.
    audio_tensor_list & prelude() {
        // All three entries are optional. A type that needs one of them cannot call this and then
        // add the tensor again as required, since that would describe it twice; lfm3a lists them
        // itself for that reason.
        const int64_t E = d_.n_embd;
        opt("a.position_embd.weight", {E, 64}, "position_embeddings");
        opt("a.post_ln.weight", {E}, "post_ln_w");
        return opt("a.post_ln.bias", {E}, "post_ln_b");
    }
    // The two front-end convolutions of the whisper-style encoders.
    audio_tensor_list & conv1d_pair() {
        // The biases have the shape {1, E}. Those two dimensions make add give them the dims'
        // weight type, unlike the one-dimensional biases elsewhere, which are f32. The first
        // convolution goes from the mel bins to E, the second from E to E.
        const int64_t E = d_.n_embd;
        req("a.conv1d.1.weight", {3, (int64_t) d_.n_mel_bins, E}, "conv1d_1_w");
        req("a.conv1d.1.bias", {1, E}, "conv1d_1_b");
        req("a.conv1d.2.weight", {3, E, E}, "conv1d_2_w");
        return req("a.conv1d.2.bias", {1, E}, "conv1d_2_b");
    }
    // "mm.a.mlp.<i>" weight and bias into mm_<slot>_w, mm_<slot>_b.
    audio_tensor_list & mlp(int i, int slot, bool bias = true) {
        // The number in the file and the number of the slot are separate arguments because some
        // types shift them. The weight is E x E in every case, so a projector layer that changes
        // the width has to be described with req.
        const int64_t E = d_.n_embd;
        const std::string n = "mm.a.mlp." + std::to_string(i);
        const std::string s = "mm_" + std::to_string(slot);
        req(n + ".weight", {E, E}, s + "_w");
        return bias ? req(n + ".bias", {E}, s + "_b") : *this;
    }
    // A stem of three 3x3 convolutions numbered from 1, followed by an output matrix that has no
    // bias. All three have one input channel in their shape, so they differ by name and slot
    // alone.
    audio_tensor_list & conv2d_stem() {
        const int64_t E = d_.n_embd;
        for (int i = 1; i <= 3; ++i) {
            const std::string n = "a.conv2d." + std::to_string(i);
            const std::string s = "conv2d_" + std::to_string(i);
            req(n + ".weight", {3, 3, 1, E}, s + "_w");
            req(n + ".bias", {E}, s + "_b");
        }
        return req("a.conv_out.weight", {E, E}, "conv_out_w");
    }
    // The conformer subsampling stem: convolutions 0, 2, 3, 5, 6 and its output projection.
    audio_tensor_list & conformer_stem() {
        const int64_t E = d_.n_embd;
        // These are the numbers conformer_subsample reads: 0 first, then 2 and 5 for the depthwise
        // steps and 3 and 6 for the pointwise ones behind them. Numbers 1 and 4 hold no tensors.
        // One shape serves all five here.
        for (const int i : {0, 2, 3, 5, 6}) {
            const std::string n = "a.conv1d." + std::to_string(i);
            req(n + ".weight", {3, 3, 1, E}, "conv1d_w." + std::to_string(i));
            req(n + ".bias", {E}, "conv1d_b." + std::to_string(i));
        }
        req("a.pre_encode.out.weight", {E, E}, "pre_encode_out_w");
        return req("a.pre_encode.out.bias", {E}, "pre_encode_out_b");
    }

    // Moves the entries out, so the list must not be read afterwards. The result is a value of its
    // own, which lets the call end a chain that began on a temporary list.
    std::vector<projector_tensor_desc> take() { return std::move(t_); }

private:
    audio_tensor_list & add(const std::string & name, std::vector<int64_t> ne, bool required, const std::string & slot,
                            const std::string & absent_error) {
        // The type has to be chosen before the shape is moved into the entry: a moved-from vector
        // would report no dimensions, and matrices would come out as f32. The test counts
        // dimensions and ignores their sizes, so {1, E} counts as a matrix.
        const nabla_type type = ne.size() >= 2 ? d_.wtype : NABLA_TYPE_F32;
        t_.push_back({name, type, std::move(ne), required, slot, absent_error});
        return *this;
    }

    // Held by reference, so the dims must outlive the list. The describing functions meet this by
    // keeping the list local to the call that received the dims.
    const projector_dims & d_;
    std::vector<projector_tensor_desc> t_;
};

// The vibevoice_asr stage table of the fixture: kernel 7 and ratios 2, 4, 5 with depths summing to
// the dims' layer count.
inline std::vector<int32_t> vibevoice_fixture_depths(const projector_dims & d) {
    // The first stage takes the odd layer and the middle stage stays empty: 2 layers give {1, 0,
    // 1} and 5 give {3, 0, 2}. Casting before the subtraction keeps the arithmetic in the signed
    // type of the array.
    return {(int32_t) d.n_layer - (int32_t) d.n_layer / 2, 0, (int32_t) d.n_layer / 2};
}

// The nemotron_transcribe speaker branch: width 16 in two heads, head output width 8.
const int64_t NEMOTRON_FIXTURE_SPK_EMBD = 16;
// This width ties three places together: the output of the head's last layer, the speaker norm of
// the fusion and the first dimension of the fusion kernel.
const int64_t NEMOTRON_FIXTURE_SPK_FC = 8;

// The conformer encoders of lfm2a and, with its three extra projector layers, d1omni_a.
inline std::vector<projector_tensor_desc> lfm2a_fixture_tensors(const projector_dims & d, bool d1omni) {
    audio_tensor_list t(d);
    // Projector number 2 has no tensors, so the numbers jump from 1 to 3, and the slots follow the
    // file's numbers. The d1omni layers continue with 4, 5 and 6.
    t.prelude().conformer_stem().mlp(0, 0).mlp(1, 1).mlp(3, 3);
    if (d1omni) {
        t.mlp(4, 4).mlp(5, 5).mlp(6, 6);
    }
    t.common_layers();
    for (uint32_t il = 0; il < d.n_layer; ++il) {
        for (const char * part : {"ffn_norm", "ffn_norm_1", "ffn_up_1", "ffn_down_1"}) {
            t.layer_pair(true, il, part, part);
        }
        // The {8, 4} is a literal and does not follow the dims. It equals head width by head count
        // for a width of 32 with 4 heads, so dims with other heads need this shape changed as
        // well.
        t.layer(true, il, "pos_bias_u", {8, 4}, "pos_bias_u");
        t.layer(true, il, "pos_bias_v", {8, 4}, "pos_bias_v");
        // norm_conv and conv_norm are two different norms of the layer. Here each goes to the
        // field of its own name, whereas gemma4a crosses them.
        t.layer_pair(true, il, "norm_conv", "norm_conv");
        t.layer(true, il, "linear_pos.weight", {(int64_t) d.n_embd, (int64_t) d.n_embd}, "linear_pos_w");
        for (const char * part : {"conv_norm", "conv_dw", "conv_pw1", "conv_pw2"}) {
            t.layer_pair(true, il, part, part);
        }
    }
    return t.take();
}

// Nothing depends on dims at this point: the entries hold functions that receive the dims when
// they are called, so one table serves any size. A nullptr in the third place means the type has
// no keys of its own to write.
inline std::vector<projector_type_desc> projector_fixture_types_audio() {
    using list = audio_tensor_list;
    // Shared by the types that stack by 2. voxtral_rt needs 4 and a window size too, so it has its
    // own writer.
    const auto stack_factor = [](projector_file & f, const projector_dims &) {
        f.set_u32("clip.audio.projector.stack_factor", 2);
    };
    std::vector<projector_type_desc> types = {
        {"inkling", "audio", nullptr,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             // This type has no layers, so neither the prelude nor the common layers are added,
             // and the layer count of the dims has no effect on it.
             return list(d)
                 .req("a.dmel.embedding.weight", {E, 64}, "a_dmel_embd_w")
                 .req("a.dmel.final_norm.weight", {E}, "a_dmel_final_norm_w")
                 .take();
         }},
        {"gemma4a", "audio", nullptr,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude();
             // The two convolutions are numbered 0 and 1, unlike the whisper-style pair, which
             // starts at 1. Only the weights are required; a bias or a norm may be missing.
             for (int i = 0; i < 2; ++i) {
                 const std::string n = "a.conv1d." + std::to_string(i);
                 const std::string s = "." + std::to_string(i);
                 t.req(n + ".weight", {3, 3, 1, E}, "a_conv1d_w" + s);
                 t.opt(n + ".bias", {E}, "a_conv1d_b" + s);
                 t.opt(n + ".norm.weight", {E}, "a_conv1d_norm_w" + s);
             }
             t.req("a.input_projection.weight", {E, E}, "a_input_proj_w");
             t.opt("a.input_projection.bias", {E}, "a_input_proj_b");
             t.opt("a.pre_encode.out.weight", {E, E}, "a_pre_encode_out_w");
             t.opt("a.pre_encode.out.bias", {E}, "a_pre_encode_out_b");
             t.opt("mm.a.soft_emb_norm.weight", {E}, "mm_soft_emb_norm_w");
             // Optional here, although gemma4ua requires the tensor of the same name and shape.
             t.opt("mm.a.input_projection.weight", {E, (int64_t) d.projection_dim}, "mm_input_proj_w");
             t.common_layers();
             // These entries come on top of those from common_layers, so a part that the common
             // loop already describes must not be repeated here.
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 t.layer(true, il, "ffn_norm.weight", {E}, "ffn_norm_w");
                 t.layer(false, il, "attn_pre_norm.weight", {E}, "attn_pre_norm_w");
                 t.layer(false, il, "per_dim_scale.weight", {E}, "per_dim_scale_w");
                 t.layer(false, il, "per_dim_k_scale.weight", {E}, "per_dim_k_scale_w");
                 t.layer(false, il, "attn_k_rel.weight", {E, E}, "attn_k_rel_w");
                 // this family stores the two conformer norms under each other's names
                 t.layer(false, il, "conv_norm.weight", {E}, "norm_conv_w");
                 t.layer(false, il, "conv_norm.bias", {E}, "norm_conv_b");
                 // The first pointwise convolution doubles the width while the depthwise and the
                 // second pointwise one work on E, since a conformer's gated unit folds the
                 // doubled channels back in between: 32 becomes 64, then 32 again. Its optional
                 // bias therefore has 2 * E values.
                 t.layer(true, il, "conv_pw1.weight", {E, 2 * E}, "conv_pw1_w");
                 t.layer(false, il, "conv_pw1.bias", {2 * E}, "conv_pw1_b");
                 t.layer(true, il, "conv_dw.weight", {5, E}, "conv_dw_w");
                 t.layer(false, il, "conv_dw.bias", {E}, "conv_dw_b");
                 // The other half of the crossing. Both norms have the shape {E}, so mapping the
                 // names straight would put them in the wrong fields without any shape error to
                 // reveal it.
                 t.layer(false, il, "norm_conv.weight", {E}, "conv_norm_w");
                 t.layer(false, il, "norm_conv.bias", {E}, "conv_norm_b");
                 t.layer(true, il, "conv_pw2.weight", {E, E}, "conv_pw2_w");
                 t.layer(false, il, "conv_pw2.bias", {E}, "conv_pw2_b");
                 t.layer(true, il, "ffn_norm_1.weight", {E}, "ffn_norm_1_w");
                 t.layer(true, il, "ffn_up_1.weight", {E, E}, "ffn_up_1_w");
                 t.layer(false, il, "ffn_up_1.bias", {E}, "ffn_up_1_b");
                 t.layer(true, il, "ffn_down_1.weight", {E, E}, "ffn_down_1_w");
                 t.layer(false, il, "ffn_down_1.bias", {E}, "ffn_down_1_b");
                 t.layer(false, il, "ffn_post_norm_1.weight", {E}, "ffn_post_norm_1_w");
             }
             return t.take();
         }},
        {"gemma4ua", "audio", nullptr,
         [](const projector_dims & d) {
             list t(d);
             t.prelude().common_layers();
             t.req("mm.a.input_projection.weight", {(int64_t) d.n_embd, (int64_t) d.projection_dim}, "mm_input_proj_w");
             return t.take();
         }},
        {"ultravox", "audio", stack_factor,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             t.mlp(1, 1, false).mlp(2, 2, false);
             // Both norms are weights without a bias here; glma and meralion also require a bias
             // for norm_pre.
             t.req("mm.a.norm_pre.weight", {E}, "mm_norm_pre_w");
             t.req("mm.a.norm_mid.weight", {E}, "mm_norm_mid_w");
             return t.take();
         }},
        {"qwen3a", "audio", nullptr,
         [](const projector_dims & d) {
             list t(d);
             t.prelude().conv2d_stem().common_layers();
             return t.mlp(1, 1).mlp(2, 2).take();
         }},
        {"glma", "audio", stack_factor,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             t.mlp(1, 1).mlp(2, 2);
             t.req("mm.a.norm_pre.weight", {E}, "mm_norm_pre_w");
             t.req("mm.a.norm_pre.bias", {E}, "mm_norm_pre_b");
             // These two names start with "v." although the model is an audio one, so a search by
             // the audio prefixes "a." and "mm.a." does not find them.
             t.req("v.boi", {E}, "boi");
             t.req("v.eoi", {E}, "eoi");
             return t.take();
         }},
        {"higgs_audio", "audio", nullptr,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             t.req("a.downsample.conv.weight", {2, E, E}, "downsample_conv_w");
             // One-dimensional and therefore f32, unlike the {1, E} biases of the stem. mimo_audio
             // has a downsampling convolution of the same shape without a bias.
             t.req("a.downsample.conv.bias", {E}, "downsample_conv_b");
             return t.mlp(1, 1).mlp(2, 2).take();
         }},
        {"vibevoice_asr", "audio",
         [](projector_file & f, const projector_dims & d) {
             // Written as 1 whatever n_mel_bins the dims hold; none of the tensor shapes below
             // reads that field.
             f.set_u32("clip.audio.num_mel_bins", 1);
             f.set_u32("clip.audio.conv_kernel_size", 7);
             f.set_arr_i32("clip.audio.patch_sizes", {2, 4, 5});
             // The depths add up to n_layer, which matches the number of blocks the loop below
             // describes for each of the two encoders.
             f.set_arr_i32("clip.audio.depths", vibevoice_fixture_depths(d));
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             // Kernel widths by convolution number, the same for both encoders: number 0 gets {7,
             // 4, 4} and number 2 gets {10, 4, 4}. The channel widths are literals, so in these
             // convolutions and the blocks below the dims decide the number of blocks but not
             // their size.
             const int64_t kernels[] = {7, 8, 10, 7};
             list t(d);
             t.prelude();
             for (int e = 0; e < 2; ++e) {
                 const std::string cnx = "a.cnx." + std::to_string(e) + ".";
                 const std::string seq = "cnx." + std::to_string(e) + ".";
                 for (int j = 0; j < 4; ++j) {
                     const std::string n = cnx + "conv." + std::to_string(j);
                     t.req(n + ".weight", {kernels[j], 4, 4}, seq + "conv_w." + std::to_string(j));
                     t.req(n + ".bias", {4}, seq + "conv_b." + std::to_string(j));
                 }
                 // Blocks are numbered straight through the stages and do not restart in each.
                 // With 2 layers the depths are {1, 0, 1}, so block 0 belongs to the first stage
                 // and block 1 to the last.
                 for (uint32_t il = 0; il < d.n_layer; ++il) {
                     const std::string b = cnx + "blk." + std::to_string(il) + ".";
                     const std::string s = seq + "layer." + std::to_string(il) + ".";
                     t.req(b + "norm.weight", {4}, s + "ln_1_w");
                     t.req_f32(b + "dw.weight", {7, 4}, s + "dw_w");
                     t.req(b + "dw.bias", {4}, s + "dw_b");
                     t.req(b + "ls1.weight", {4}, s + "ls_1");
                     t.req(b + "ffn_norm.weight", {4}, s + "ln_2_w");
                     t.req(b + "ffn_up.weight", {4, 8}, s + "ff_up_w");
                     t.req(b + "ffn_up.bias", {8}, s + "ff_up_b");
                     t.req(b + "ffn_down.weight", {8, 4}, s + "ff_down_w");
                     t.req(b + "ffn_down.bias", {4}, s + "ff_down_b");
                     t.req(b + "ls2.weight", {4}, s + "ls_2");
                 }
             }
             t.mlp(0, 0);
             t.req("mm.a.mlp_norm.0.weight", {E}, "mm_norm_pre_w");
             t.mlp(1, 1).mlp(2, 2);
             // The file numbers its norms 0 and 2 after the projector layers they belong with, but
             // the slots are called pre and mid, so the number does not carry over.
             t.req("mm.a.mlp_norm.2.weight", {E}, "mm_norm_mid_w");
             return t.mlp(3, 3).take();
         }},
        {"voxtral", "audio", stack_factor,
         [](const projector_dims & d) {
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             return t.mlp(1, 1, false).mlp(2, 2, false).take();
         }},
        {"voxtral_rt", "audio",
         [](projector_file & f, const projector_dims &) {
             // The tensors are the same as voxtral's; the two types differ in these keys alone.
             f.set_u32("clip.audio.projector.stack_factor", 4);
             f.set_u32("clip.audio.window_size", 750);
         },
         [](const projector_dims & d) {
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             return t.mlp(1, 1, false).mlp(2, 2, false).take();
         }},
        {"meralion", "audio", stack_factor,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             t.mlp(0, 0).mlp(1, 1).mlp(2, 2).mlp(3, 3);
             t.req("mm.a.norm_pre.weight", {E}, "mm_norm_pre_w");
             return t.req("mm.a.norm_pre.bias", {E}, "mm_norm_pre_b").take();
         }},
        {"musicflamingo", "audio", nullptr,
         [](const projector_dims & d) {
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             return t.mlp(1, 1).mlp(2, 2).take();
         }},
        {"dots3note_a", "audio", nullptr,
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conv2d_stem().common_layers();
             t.req("mm.a.norm_pre.weight", {E}, "mm_norm_pre_w");
             t.req("mm.a.norm_pre.bias", {E}, "mm_norm_pre_b");
             // File number 3 goes into slot 2 here, so the slot numbers run without a gap although
             // the file's do not.
             return t.mlp(1, 1).mlp(3, 2).take();
         }},
        {"lfm2a", "audio", nullptr, [](const projector_dims & d) { return lfm2a_fixture_tensors(d, false); }},
        {"d1omni_a", "audio", nullptr, [](const projector_dims & d) { return lfm2a_fixture_tensors(d, true); }},
        {"lfm3a", "audio", [](projector_file & f, const projector_dims &) { f.set_u32("clip.audio.window_size", 64); },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             const int64_t F = d.n_ff;
             list t(d);
             // Written out instead of calling prelude because the post_ln weight is required here
             // and has its own error text.
             t.opt("a.position_embd.weight", {E, 64}, "position_embeddings");
             t.req("a.post_ln.weight", {E}, "post_ln_w", "load_tensors: missing tensor a.post_ln.weight");
             t.opt("a.post_ln.bias", {E}, "post_ln_b");
             t.conformer_stem().mlp(0, 0).mlp(1, 1).mlp(3, 3);
             // even layers are convolution blocks, odd layers attention blocks
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 // One text serves every part that decides a layer's kind, because losing any one
                 // of them leaves neither kind complete. The feed-forward tensors below belong to
                 // both kinds and do not carry it.
                 const std::string incomplete = "load_tensors: lfm3a layer " + std::to_string(il) +
                                                " is neither a complete conv nor a complete attention block";
                 // Two layers are the least that give both kinds, layer 0 a convolution block and
                 // layer 1 an attention block. common_layers is left out because it would add the
                 // same parts to every layer.
                 if (il % 2 == 0) {
                     t.layer(true, il, "conv_pw1.weight", {E, 2 * E}, "conv_pw1_w", "a", "layer", incomplete);
                     t.layer(true, il, "conv_dw.weight", {5, E}, "conv_dw_w", "a", "layer", incomplete);
                     t.layer(true, il, "conv_pw2.weight", {E, E}, "conv_pw2_w", "a", "layer", incomplete);
                 } else {
                     for (const char * part : {"attn_q", "attn_k", "attn_v", "attn_out"}) {
                         // Index 5 is the first character after "attn_", so "attn_q" gives "q_w"
                         // and "attn_out" gives "o_w". A part with a prefix of another length
                         // would need another index.
                         const std::string field = std::string(1, part[5]) + "_w";
                         t.layer(true, il, std::string(part) + ".weight", {E, E}, field, "a", "layer", incomplete);
                     }
                     t.layer(true, il, "attn_q_norm.weight", {E}, "q_norm", "a", "layer", incomplete);
                     t.layer(true, il, "attn_k_norm.weight", {E}, "k_norm", "a", "layer", incomplete);
                 }
                 t.layer(true, il, "ffn_up.weight", {E, F}, "ff_up_w");
                 t.layer(true, il, "ffn_down.weight", {F, E}, "ff_down_w");
             }
             return t.take();
         }},
        {"parakeet", "audio",
         [](projector_file & f, const projector_dims &) {
             // The stem's convolutions 0, 2 and 5 have stride 2 where conformer_subsample runs
             // them, which gives 2 * 2 * 2 = 8: 100 frames become 50, then 25, then 13. The kernel
             // size in the next key has to match the {9, E} of conv_dw below.
             f.set_u32("clip.audio.subsampling_factor", 8);
             f.set_u32("clip.audio.conv_kernel_size", 9);
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude().conformer_stem();
             // Both tables are optional for this type, while nemotron_transcribe requires them in
             // the same shapes.
             t.table(false, "a.mel_filters", {257, (int64_t) d.n_mel_bins});
             t.table(false, "a.window", {400});
             t.opt("mm.a.norm_pre.weight", {E}, "mm_norm_pre_w");
             // The slot is one lower than the file's number, and the tensors are optional and
             // without bias, so the mlp helper does not fit.
             t.opt("mm.a.mlp.1.weight", {E, E}, "mm_0_w");
             t.opt("mm.a.mlp.2.weight", {E, E}, "mm_1_w");
             t.common_layers();
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 t.layer(true, il, "linear_pos.weight", {E, E}, "linear_pos_w");
                 t.layer(true, il, "pos_bias_u", {8, 4}, "pos_bias_u");
                 t.layer(true, il, "pos_bias_v", {8, 4}, "pos_bias_v");
                 t.layer(true, il, "conv_pw1.weight", {E, 2 * E}, "conv_pw1_w");
                 t.layer(false, il, "conv_pw1.bias", {2 * E}, "conv_pw1_b");
                 t.layer(true, il, "conv_dw.weight", {9, E}, "conv_dw_w");
                 t.layer(false, il, "conv_dw.bias", {E}, "conv_dw_b");
                 t.layer_pair(true, il, "conv_norm", "conv_norm");
                 t.layer(true, il, "conv_norm_mean", {E}, "conv_norm_mean");
                 t.layer(true, il, "conv_norm_var", {E}, "conv_norm_var");
                 t.layer(true, il, "conv_pw2.weight", {E, E}, "conv_pw2_w");
                 t.layer(false, il, "conv_pw2.bias", {E}, "conv_pw2_b");
                 t.layer_pair(true, il, "ffn_norm", "ffn_norm");
                 t.layer_pair(true, il, "ffn_norm_1", "ffn_norm_1");
                 t.layer(true, il, "ffn_up_1.weight", {E, E}, "ffn_up_1_w");
                 t.layer(false, il, "ffn_up_1.bias", {E}, "ffn_up_1_b");
                 t.layer(true, il, "ffn_down_1.weight", {E, E}, "ffn_down_1_w");
                 t.layer(false, il, "ffn_down_1.bias", {E}, "ffn_down_1_b");
                 t.layer_pair(true, il, "norm_conv", "norm_conv");
             }
             // These three start with "mm.model" and not "mm.a", and file numbers 0, 1 and 3 go
             // into slots 1, 2 and 3. Only the last keeps its number.
             t.req("mm.model.mlp.0.weight", {E, E}, "mm_model_mlp_1_w");
             t.req("mm.model.mlp.1.weight", {E, E}, "mm_model_mlp_2_w");
             return t.req("mm.model.mlp.3.weight", {E, E}, "mm_model_mlp_3_w").take();
         }},
        {"granite_speech", "audio",
         [](projector_file & f, const projector_dims &) {
             f.set_u32("clip.audio.chunk_size", 200);
             // Has to agree with the first dimension of conv_dw.weight below, which repeats the 15
             // as a literal.
             f.set_u32("clip.audio.conv_kernel_size", 15);
             f.set_u32("clip.audio.max_pos_emb", 512);
             f.set_u32("clip.audio.projector.window_size", 15);
             f.set_u32("clip.audio.projector.downsample_rate", 5);
             f.set_u32("clip.audio.projector.head_count", 4);
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             t.prelude();
             t.req("a.input_projection.weight", {(int64_t) d.n_mel_bins, E}, "a_input_proj_w");
             t.req("a.input_projection.bias", {E}, "a_input_proj_b");
             // The two ctc matrices mirror each other: this one goes from E to 16 and the mid one
             // from 16 back to E, so both have to use the same 16.
             t.req("a.enc_ctc_out.weight", {E, 16}, "enc_ctc_out_w");
             t.req("a.enc_ctc_out.bias", {16}, "enc_ctc_out_b");
             t.req("a.enc_ctc_out_mid.weight", {16, E}, "enc_ctc_out_mid_w");
             t.req("a.enc_ctc_out_mid.bias", {E}, "enc_ctc_out_mid_b");
             t.common_layers();
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 t.layer(true, il, "attn_rel_pos_emb", {8, 64}, "attn_rel_pos_emb");
                 for (const char * part :
                      {"ffn_norm", "ffn_norm_1", "ffn_up_1", "ffn_down_1", "norm_conv", "conv_norm"}) {
                     t.layer_pair(true, il, part, part);
                 }
                 t.layer(true, il, "conv_dw.weight", {15, E}, "conv_dw_w");
                 // Square here, through layer_pair, whereas gemma4a and parakeet widen this
                 // convolution to 2 * E.
                 t.layer_pair(true, il, "conv_pw1", "conv_pw1");
                 t.layer_pair(true, il, "conv_pw2", "conv_pw2");
             }
             // The 3 equals the projector's window_size over its downsample_rate, 15 / 5, so a
             // change to either key calls for a look at this shape.
             t.req("a.proj_query", {E, 3}, "proj_block.0.query");
             t.req("a.proj_norm.weight", {E}, "proj_block.0.norm_w");
             t.req("a.proj_norm.bias", {E}, "proj_block.0.norm_b");
             t.req("a.proj_linear.weight", {E, (int64_t) d.projection_dim}, "proj_block.0.linear_w");
             t.req("a.proj_linear.bias", {(int64_t) d.projection_dim}, "proj_block.0.linear_b");
             // Maps the file's part name to the stem of the slot. For layer 1, "cross_attn_q"
             // gives "a.proj_blk.1.cross_attn_q.weight" in "proj_block.0.layer.1.cross_q_w". The
             // 13 parts, norms included, share one shape, which makes 52 entries over two layers
             // with weight and bias.
             const std::pair<const char *, const char *> parts[] = {
                 {"self_attn_q", "q"},          {"self_attn_k", "k"},
                 {"self_attn_v", "v"},          {"self_attn_out", "o"},
                 {"self_attn_norm", "ln_1"},    {"cross_attn_q", "cross_q"},
                 {"cross_attn_k", "cross_k"},   {"cross_attn_v", "cross_v"},
                 {"cross_attn_out", "cross_o"}, {"cross_attn_norm", "cross_norm"},
                 {"ffn_up", "ff_up"},           {"ffn_down", "ff_down"},
                 {"ffn_norm", "ln_2"}};
             for (int g = 0; g < 2; ++g) {
                 const std::string b = "a.proj_blk." + std::to_string(g) + ".";
                 const std::string s = "proj_block.0.layer." + std::to_string(g) + ".";
                 for (const auto & p : parts) {
                     t.req(b + p.first + ".weight", {E, E}, s + p.second + "_w");
                     t.req(b + p.first + ".bias", {E}, s + p.second + "_b");
                 }
             }
             return t.take();
         }},
        {"nemotron_transcribe", "audio",
         [](projector_file & f, const projector_dims & d) {
             f.set_u32("clip.audio.subsampling_factor", 8);
             // Integer division from left to right, so a width of 32 with 4 heads gives 8 and then
             // 4. The head count must not be zero.
             f.set_u32("clip.audio.rope_dims", d.n_embd / d.n_head / 2);
             // One block and two heads: the speaker layers below are therefore described for index
             // 0 alone, and a larger count would need a loop there.
             f.set_u32("clip.audio.spk.block_count", 1);
             f.set_u32("clip.audio.spk.head_count", 2);
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             const int64_t S = NEMOTRON_FIXTURE_SPK_EMBD;
             const int64_t F = NEMOTRON_FIXTURE_SPK_FC;
             // The text speaks of shapes, yet it is attached to tensors that are absent: the three
             // tables and the joint attention matrix report their absence this way and not as a
             // missing tensor.
             const std::string mismatch = "load_tensors: hparams do not match the tensor shapes";
             list t(d);
             t.prelude();
             t.table(true, "a.mel_filters", {257, (int64_t) d.n_mel_bins}, mismatch);
             t.table(true, "a.window", {400}, mismatch);
             t.req("a.input_projection.weight", {(int64_t) d.n_mel_bins, E}, "a_input_proj_w");
             t.common_layers();
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 // Query, key and value share one matrix, so its output is three times the width,
                 // 96 for a width of 32.
                 t.layer(true, il, "attn_qkv.weight", {E, 3 * E}, "qkv_w", "a", "layer", mismatch);
                 // The weights of these two norms may be missing, but their biases may not.
                 t.layer(false, il, "attn_q_norm.weight", {E}, "q_norm");
                 t.layer(false, il, "attn_k_norm.weight", {E}, "k_norm");
                 t.layer(true, il, "attn_q_norm.bias", {E}, "q_norm_b");
                 t.layer(true, il, "attn_k_norm.bias", {E}, "k_norm_b");
             }
             // The speaker branch takes the mel bins directly, as the main input projection does,
             // and not the encoder's output. From here on its width is S, independent of the dims.
             t.req("a.spk.input_projection.weight", {(int64_t) d.n_mel_bins, S}, "spk_input_proj_w");
             t.req("a.spk.pre_ln.weight", {S}, "spk_pre_ln_w");
             t.req("a.spk.pre_ln.bias", {S}, "spk_pre_ln_b");
             t.req("a.spk.post_ln.weight", {S}, "spk_post_ln_w");
             t.req("a.spk.post_ln.bias", {S}, "spk_post_ln_b");
             // The last two arguments replace the defaults, so this is "a.spk.blk.0.ln1.weight" in
             // "spk_layer.0.ln_1_w". Leaving them out would put the tensor into the main encoder's
             // layer 0.
             t.layer(true, 0, "ln1.weight", {S}, "ln_1_w", "a.spk", "spk_layer");
             t.layer(true, 0, "ln1.bias", {S}, "ln_1_b", "a.spk", "spk_layer");
             t.layer(true, 0, "attn_qkv.weight", {S, 3 * S}, "qkv_w", "a.spk", "spk_layer");
             t.layer(true, 0, "attn_out.weight", {S, S}, "o_w", "a.spk", "spk_layer");
             t.layer(true, 0, "attn_out.bias", {S}, "o_b", "a.spk", "spk_layer");
             t.layer(true, 0, "ln2.weight", {S}, "ln_2_w", "a.spk", "spk_layer");
             t.layer(true, 0, "ln2.bias", {S}, "ln_2_b", "a.spk", "spk_layer");
             t.layer(true, 0, "ffn_up.weight", {S, 2 * S}, "ff_up_w", "a.spk", "spk_layer");
             t.layer(true, 0, "ffn_up.bias", {2 * S}, "ff_up_b", "a.spk", "spk_layer");
             t.layer(true, 0, "ffn_down.weight", {2 * S, S}, "ff_down_w", "a.spk", "spk_layer");
             t.layer(true, 0, "ffn_down.bias", {S}, "ff_down_b", "a.spk", "spk_layer");
             for (const char * head : {"proj", "upsample", "fc1"}) {
                 t.req(std::string("a.spk.head.") + head + ".weight", {S, S}, std::string("spk_head_") + head + "_w");
                 t.req(std::string("a.spk.head.") + head + ".bias", {S}, std::string("spk_head_") + head + "_b");
             }
             // Kept out of the loop because it alone changes the width, from 16 to 8.
             t.req("a.spk.head.fc2.weight", {S, F}, "spk_head_fc2_w");
             t.req("a.spk.head.fc2.bias", {F}, "spk_head_fc2_b");
             // the speech features are normed over their width, the speaker activity over the speakers
             for (const auto & [norm, width] : {std::pair<const char *, int64_t>{"asr_norm", E}, {"spk_norm", F}}) {
                 t.req(std::string("a.fusion.") + norm + ".weight", {width}, std::string("fusion_") + norm + "_w");
                 t.req(std::string("a.fusion.") + norm + ".bias", {width}, std::string("fusion_") + norm + "_b");
             }
             // Leads from the speaker activity's width to the encoder's, {8, 32} for a width of
             // 32, and its name has no ".weight" ending.
             t.req("a.fusion.spk_kernel", {F, E}, "fusion_spk_kernel");
             t.table(true, "a.spk.head.sil_emb", {S}, mismatch);
             t.req("mm.a.fc.weight", {E, (int64_t) d.projection_dim}, "mm_fc_w");
             return t.req("mm.a.fc.bias", {(int64_t) d.projection_dim}, "mm_fc_b").take();
         }},
        {"mimo_audio", "audio",
         [](projector_file & f, const projector_dims & d) {
             f.set_u32("clip.audio.rvq.num_quantizers", 2);
             f.set_arr_i32("clip.audio.rvq.codebook_size", {8, 6});
             f.set_u32("clip.audio.window_size", 16);
             // The parentheses matter: they ask for n_layer copies of 1, so 3 layers give {1, 1,
             // 1}. Braces would ask for a list of the two values instead.
             f.set_arr_i32("clip.audio.wa_pattern_mode", std::vector<int32_t>(d.n_layer, 1));
             f.set_u32("clip.audio.local_block_count", 1);
             f.set_u32("clip.audio.local_group_size", 4);
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             // Nothing here formats this text, so both %s go into the entries as they stand, and
             // the two tensors share it.
             const std::string missing = "load_tensors: mimo_audio: missing a.rvq.codebook.%s or mm.a.code_embd.%s";
             list t(d);
             t.prelude().conv1d_pair().common_layers();
             t.req("a.downsample.conv.weight", {2, E, E}, "downsample_conv_w");
             t.req("a.downsample.norm.weight", {E}, "downsample_norm_w");
             t.req("a.downsample.norm.bias", {E}, "downsample_norm_b");
             // One tensor serves both quantizers. Its 8 is the larger of the two codebook sizes, 8
             // and 6, and the code embedding below has the same shape.
             t.req("a.rvq.codebook.weight", {E, 8}, "rvq_codebook_w", missing);
             t.req("mm.a.code_embd.weight", {E, 8}, "mm_code_embd_w", missing);
             const std::string b = "mm.a.local_blk.0.";
             for (const char * part : {"attn_q", "attn_k", "attn_v"}) {
                 // Index 5 again picks the letter after "attn_", so "attn_k" gives
                 // "local_layer.0.k". attn_out stays outside the loop because it has no bias.
                 const std::string field = std::string("local_layer.0.") + part[5];
                 t.req(b + part + ".weight", {E, E}, field + "_w");
                 t.req(b + part + ".bias", {E}, field + "_b");
             }
             t.req(b + "attn_out.weight", {E, E}, "local_layer.0.o_w");
             t.req(b + "ffn_gate.weight", {E, 2 * E}, "local_layer.0.ff_gate_w");
             t.req(b + "ffn_up.weight", {E, 2 * E}, "local_layer.0.ff_up_w");
             t.req(b + "ffn_down.weight", {2 * E, E}, "local_layer.0.ff_down_w");
             t.req(b + "ln1.weight", {E}, "local_layer.0.ln_1_w");
             t.req(b + "ln2.weight", {E}, "local_layer.0.ln_2_w");
             t.req("mm.a.local_norm.weight", {E}, "local_norm_w");
             return t.mlp(1, 1, false).mlp(2, 2, false).take();
         }},

        // speaker and reference encoders of the speech generators
        {"muse-spark-audio", "audio",
         [](projector_file & f, const projector_dims & d) {
             f.set_u32("clip.audio.num_mel_bins", 1);
             f.set_u32("clip.audio.conv_kernel_size", 3);
             // The hidden sizes and patch sizes are repeated below as widths and folds, and the
             // two pairs have to stay equal.
             f.set_arr_i32("clip.audio.hidden_sizes", {8, 16});
             f.set_arr_i32("clip.audio.patch_sizes", {4, 2});
             // Needs at least one layer, since the last stage always takes one: 3 layers give {2,
             // 1}.
             f.set_arr_i32("clip.audio.depths", {(int32_t) d.n_layer - 1, 1});
         },
         [](const projector_dims & d) {
             const int64_t E = d.n_embd;
             list t(d);
             const int64_t folds[] = {4, 2};
             const int64_t widths[] = {8, 16};
             int64_t in = 1;
             for (int j = 0; j < 2; ++j) {
                 const std::string n = "a.patch." + std::to_string(j);
                 const std::string s = "spark." + std::to_string(j) + ".";
                 // Each step folds several frames into one before it projects them, so the input
                 // is the fold times the previous width. It is {4 * 1, 8} for the first step and
                 // {2 * 8, 16} for the second, with the 1 being the single mel bin.
                 t.req(n + ".weight", {folds[j] * in, widths[j]}, s + "proj_w");
                 t.req(n + ".bias", {widths[j]}, s + "proj_b");
                 t.req(n + ".norm.weight", {widths[j]}, s + "norm_w");
                 in = widths[j];
             }
             for (uint32_t il = 0; il < d.n_layer; ++il) {
                 // Follows the depths written above: the last layer alone has the second width.
                 // With 3 layers, layers 0 and 1 have 8 channels and layer 2 has 16.
                 const int64_t C = il + 1 < d.n_layer ? widths[0] : widths[1];
                 const std::string n = "a.conv1d." + std::to_string(il);
                 const std::string s = "layer." + std::to_string(il) + ".";
                 t.req(n + ".weight", {3, 1, C}, s + "dw_w");
                 t.req(n + ".bias", {C}, s + "dw_b");
                 t.req(n + ".norm.weight", {C}, s + "conv_norm_w");
                 t.layer(true, il, "ffn_up.weight", {C, 2 * C}, "ff_up_w");
                 t.layer(true, il, "ffn_up.bias", {2 * C}, "ff_up_b");
                 t.layer(true, il, "ffn_down.weight", {2 * C, C}, "ff_down_w");
                 t.layer(true, il, "ffn_down.bias", {C}, "ff_down_b");
             }
             // Both norms carry the same text, so it does not tell which of them is absent. They
             // differ in width: pre_ln has the last stage's 16 and post_ln has E, because the fc
             // matrix between them changes the width.
             const std::string no_norm = "load_tensors: missing pre_ln or post_ln weight";
             t.req("a.pre_ln.weight", {widths[1]}, "pre_ln_w", no_norm);
             t.req("mm.a.fc.weight", {widths[1], E}, "mm_fc_w");
             t.req("mm.a.fc.bias", {E}, "mm_fc_b");
             return t.req("a.post_ln.weight", {E}, "post_ln_w", no_norm).take();
         }},

    };
    return types;
}

}   // namespace tarn_test
