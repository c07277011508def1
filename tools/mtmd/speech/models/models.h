// The graph builders of the generation models.
#pragma once

#include "encoders/blocks/mtmd-graph-stream-states.h"
#include "encoders/blocks/mtmd-graph.h"

#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

struct mtmd_model;

// The soprano vocoder: backbone hidden states stretched four times in time, ConvNeXt-like blocks
// and a head giving a complex spectrogram, "out_audio" (2 x bins x (4T - 3)), from "inp_feats"
// (C_in x T).
class mtmd_graph_soprano : public mtmd_graph {
public:
    mtmd_graph_soprano(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t n_frames) :
        mtmd_graph(subctx, img), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t n_frames;
};

// qwen3tts's speaker encoder: "inp_raw" [frames, mel bins] -> "spk_embedding", one speaker vector
// through the input convolution, three Res2 blocks with squeeze-and-excitation, the aggregation
// convolution, attentive statistics pooling and the output projection. A clip of no more frames
// than the largest reflection padding is refused by throwing.
class mtmd_graph_qwen3tts_spkenc : public mtmd_graph {
public:
    mtmd_graph_qwen3tts_spkenc(mtmd_subctx & subctx, const mtmd_image_f32 & img) : mtmd_graph(subctx, img) {}
    nabla_cgraph * build() override;

    // x [C_in, T], w [K, C_in, C_out], bias [C_out]: time reflect-padded by dilation (K - 1) / 2 on
    // each side, [C_out, T].
    nabla_tensor * conv1d_same(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int dilation);
    // x [C, T] -> [C, T]: the channels in `scale` groups, each group after the first convolved
    // (with the previous group's result added from the third on) by layer il's Res2 convolutions.
    nabla_tensor * se_res2_block(nabla_tensor * x, int il, int dilation, int scale);
    // x [C, T] -> [2C, 1]: the attention-weighted mean of every channel, then its attention-weighted
    // standard deviation; the attention over time sees each frame with the utterance's statistics.
    nabla_tensor * asp_pool(nabla_tensor * x);

private:
    // [C, T] -> [C, 1]
    nabla_tensor * mean_over_time(nabla_tensor * x);
};

// The weighted statistics of attentive pooling: softmax over time of logits [C, T], then per
// channel the weighted mean of x [C, T] and the weighted variance around it, each [C, 1].
struct mtmd_asp_moments {
    nabla_tensor * mean = nullptr;
    nabla_tensor * var = nullptr;
};
mtmd_asp_moments mtmd_asp_weighted_moments(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * logits);

// zonos3's speaker encoder: a 2-D convolutional front end over (time, mel bins) whose blocks each
// end in a small transformer over time added back to a full-rate stream, a weighted sum of the
// four stage outputs, attentive statistics pooling and two linear layers: one row from "inp_raw"
// [frames, mel bins]. A missing weight throws std::out_of_range.
constexpr int64_t zonos3_spkenc_width = 2560;
class mtmd_graph_zonos3_spkenc : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;

    // Names are without the "a.spk." prefix. Maps are [time, frequency, channels], sequences
    // [features, time].
    nabla_tensor * get_tensor(const std::string & name) const;
    bool has_tensor(const std::string & name) const;
    nabla_tensor * conv2d(nabla_tensor * x, const std::string & name, int ts, int fs, bool with_bias,
                          int padding) const;
    nabla_tensor * batch_norm(nabla_tensor * x, const std::string & name) const;
    // [W, H, C] -> [H x C, W], feature c + C x h.
    nabla_tensor * flatten(nabla_tensor * x) const;
    nabla_tensor * grouped_dwconv(nabla_tensor * x, const std::string & name, int ts, int fs) const;
    nabla_tensor * cnn_block(nabla_tensor * x, const std::string & prefix, int ts, int fs) const;
    nabla_tensor * linear(nabla_tensor * x, const std::string & name) const;
    nabla_tensor * layer_norm(nabla_tensor * x, const std::string & name) const;
    nabla_tensor * pos_conv(nabla_tensor * x, const std::string & prefix) const;
    nabla_tensor * self_attn(nabla_tensor * x, const std::string & prefix) const;
    nabla_tensor * moe_ffn(nabla_tensor * x, const std::string & prefix) const;
};

struct mtmd_dw_conv_block;
struct mtmd_zonos3_block;

// zonos3's generator: process 2 is the streaming codec decoder (T frames of ten codes to 16 T rows
// of 2948 band values, "out_feats" [2948, 16 T], its tails, key and value windows and position in
// the generation state), any other process the soft-capped codebook heads over the backbone's hidden
// state ("inp_raw" -> "out_feats" [4098, 10]) and the summed embedding of one frame of codes
// ("inp_codes" -> "gen_embd"); with codes_only just the embedding. A file whose widths do not chain
// throws std::runtime_error, a state the layout lacks std::out_of_range.
class mtmd_graph_zonos3_gen : public mtmd_graph {
public:
    mtmd_graph_zonos3_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t process, bool codes_only,
                          int32_t n_frames) :
        mtmd_graph(subctx, img),
        process(process), codes_only(codes_only), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    void build_heads();
    void build_codec();
    // A causal ConvNeXt block over x [C, T] after the tail in state `slot`: [C, T].
    nabla_tensor * conv_block(nabla_tensor * x, const mtmd_dw_conv_block & b, const std::string & slot);
    // A windowed causal attention layer of stage s over x [Ds, T] at stream position p (one F32, the
    // stage's own rate): [Ds, T].
    nabla_tensor * tfm_layer(nabla_tensor * x, const mtmd_zonos3_block & layer, int s, int l, nabla_tensor * p);

    const int32_t process;
    const bool codes_only;
    const int32_t n_frames;

private:
    mtmd_stream_states states;
    // what every layer of a stage shares, made by its first layer: the rotation positions and the
    // window mask, by stream position tensor
    std::map<const nabla_tensor *, std::pair<nabla_tensor *, nabla_tensor *>> stage_pos_mask;
};

// Attention windows of the codec's five stages, in frames of each stage's rate.
constexpr int32_t zonos3_stage_windows[5] = {150, 300, 480, 480, 480};

// The codec's streaming state: "pos", the semantic blocks' convolution tails, each stage layer's
// rotated keys and values, the head blocks' tails. Empty for a model without the decoder.
std::vector<mtmd_state_slot> mtmd_state_layout_zonos3_gen(const mtmd_hparams & hparams, const mtmd_model & model);

// The samples of soprano's spectrogram ("out_audio" values): an inverse STFT with the generator's
// hop, trimmed to hop x (frames - 1) samples.
void mtmd_soprano_istft(const mtmd_model & model, const std::vector<float> & spectrum, std::vector<float> & out);

// A pair of standard normals by the polar method from two consecutive 32-bit draws of rng (the
// top 24 bits of each give a uniform in [-1, 1)); pairs outside the unit disc or on an axis are
// drawn again. first comes from the first draw.
void mtmd_polar_normal_pair(std::mt19937 & rng, double & first, double & second);

// Kokoro's CPU stages. Weights are read as floats by name; a missing or mis-sized one throws
// std::runtime_error "kokoro: unexpected tensor <name>".
std::vector<float> kokoro_read_tensor(const mtmd_model & model, const std::string & name, size_t count);
// y[o] = sum over i of W[o * n_in + i] x[i], o < n_out.
void kokoro_matvec(const float * W, const float * x, int n_out, int n_in, float * y);
// A bidirectional LSTM of 256 hidden values per direction over T rows of n_in values; out gets T
// rows of 512: the forward state, then the backward one.
void kokoro_bilstm(const mtmd_model & model, const std::string & prefix, const float * in, int T, int n_in,
                   std::vector<float> & out);
// The frame count F of T tokens from their backbone rows (n_embd each) and text-encoder rows (512
// each) under the predictor style (128 values); out_x and out_asr get F rows of 512.
int kokoro_predict_durations(const mtmd_model & model, const float * bert, int n_embd, const float * text, int T,
                             const float * style, float speed, std::vector<float> & out_x,
                             std::vector<float> & out_asr);
// The harmonic-plus-noise excitation of the F0 curve (N values, 300 samples each) as its short-time
// spectrum: n_har = 60 N + 1 frames of 11 magnitudes and 11 phases; returns n_har.
int kokoro_harmonic_source(const mtmd_model & model, const std::vector<float> & f0, std::mt19937 & rng,
                           std::vector<float> & out_har);
// The samples of S frames of 11 log-magnitudes and 11 phases: 5 (S - 1) of them.
void kokoro_istft(const std::vector<float> & spec, std::vector<float> & out);

struct mtmd_gru_direction;

// tiny_voca's graphs over "inp_feats" [n_embd, n_frames]: with MTMD_SUBCTX_GEN_PROCESS_LATENT_IN the
// duration predictor (two convolutions with GELU and layer norm, then a linear output), with
// MTMD_SUBCTX_GEN_PROCESS_LATENT_OUT the vocoder's harmonic and noise heads, harmonic rows first;
// "out_feats" [rows, n_frames].
class mtmd_graph_tiny_voca : public mtmd_graph {
public:
    mtmd_graph_tiny_voca(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t n_frames) :
        mtmd_graph(subctx, img), gen_process(gen_process), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
    const int32_t n_frames;

private:
    // w [K, C_in, C_out] with bias b [C_out] over x [T, C_in], stride 1 and padding 1: [T, C_out].
    nabla_tensor * conv1d(nabla_tensor * w, nabla_tensor * b, nabla_tensor * x);
};

// tiny_voca's CPU source-filter vocoder: per 256-sample frame an F0 (Hz) and a row of
// TINY_VOCA_N_VOC filter parameters; out gets 256 samples per frame at 24000 Hz.
constexpr int TINY_VOCA_N_VOC = 134;
// The cepstra of the vocoder's two bands, built from its rows (n_frames x TINY_VOCA_N_VOC floats,
// frame-major, at least one row): two harmonic frames of 512 values per row and four noise frames
// of 256. Each call writes only its band's coefficients into a frame the caller has zeroed; an
// index past the last frame gives the last frame again.
struct tiny_voca_voc_frames {
    const float * voc = nullptr;
    int64_t n_frames = 1;
    int64_t offset = 96;   // where the per-sub-frame values begin, after the harmonic coefficients
    void voc_harmonic_frame(int64_t frame, float * out) const;
    void voc_noise_frame(int64_t frame, float * out) const;
};
void tiny_voca_vocode(const std::vector<float> & voc, const std::vector<float> & f0, std::mt19937 & rng,
                      std::vector<float> & out);
// The band-limited harmonic excitation of the F0 curve, 256 samples per frame.
std::vector<float> tiny_voca_pulse_train(const std::vector<float> & f0);
// Filters a signal frame by frame in the STFT domain (periodic Hann window, overlap-add normalised
// by the window power); filter(f, cep) fills the zeroed n_fft-value cepstrum of frame f.
using tiny_voca_frame_filter = void (*)(void * user, int frame, float * cepstrum);
void tiny_voca_stft_filter(const std::vector<float> & signal, int n_fft, int hop, tiny_voca_frame_filter filter,
                           void * user, std::vector<float> & out);
// tiny_voca's grapheme-to-phoneme converter: the letters and apostrophes of text (case folded,
// anything else skipped) as ARPAbet symbols separated by single spaces; "" when text has none of
// them or the model has no converter. Tables of the wrong size throw std::runtime_error.
struct mtmd_tiny_voca_tables;
std::string tiny_voca_g2p(const mtmd_tiny_voca_tables & tables, const std::string & text);
// One GRU direction (gates r, z, n) over T steps of I inputs with H hidden values; the state after
// consuming step t goes to out[offset + stride t ...], reverse runs t = T-1 .. 0.
void tiny_voca_gru_layer(const mtmd_gru_direction & w, const float * x, int T, int I, int H, bool reverse, float * out,
                         size_t offset, size_t stride);

// Kokoro's stage graphs: 0 the text encoder convolutions ("inp_tokens" -> "out_text" [512, T]),
// 1 the F0 and N predictor ("inp_x" [512, F], "inp_style" -> "out_f0", "out_n" [2F]), 2 the
// decoder and harmonic-plus-noise generator ("inp_asr", "inp_f0", "inp_n", "inp_har",
// "inp_style" -> "out_spec" [22, n_har]). Inside, sequences are time-major [T, C]. A missing
// weight throws std::runtime_error "kokoro: missing tensor <name>".
class mtmd_graph_kokoro : public mtmd_graph {
public:
    mtmd_graph_kokoro(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t stage, int32_t n_tokens,
                      int32_t n_frames, int32_t n_har) :
        mtmd_graph(subctx, img),
        stage(stage), n_tokens(n_tokens), n_frames(n_frames), n_har(n_har) {}
    nabla_cgraph * build() override;

    nabla_cgraph * build_text();
    nabla_cgraph * build_predictor();
    nabla_cgraph * build_decoder();

    // [T, C] and [T, C] -> [2T, C], rows of a and b alternating.
    nabla_tensor * interleave(nabla_tensor * a, nabla_tensor * b);
    nabla_tensor * build_adain(const std::string & prefix, nabla_tensor * x, nabla_tensor * style);
    nabla_tensor * build_adain_resblock(const std::string & prefix, nabla_tensor * x, nabla_tensor * style,
                                        bool upsample);
    nabla_tensor * build_snake_resblock(const std::string & prefix, nabla_tensor * x, nabla_tensor * style);

    const int32_t stage;
    const int32_t n_tokens;
    const int32_t n_frames;
    const int32_t n_har;

private:
    // prefix.weight [K, C_in, C_out] over x [T, C_in], plus prefix.bias when present: [T', C_out].
    nabla_tensor * kokoro_conv1d(const std::string & prefix, nabla_tensor * x, int stride, int padding, int dilation);
    nabla_tensor * snake(nabla_tensor * y, const std::string & alpha);
};

// The named weight, or std::runtime_error "kokoro: missing tensor <name>".
nabla_tensor * kokoro_tensor(const mtmd_model & model, const std::string & name);
bool kokoro_has_tensor(const mtmd_model & model, const std::string & name);

struct mtmd_hparams;
struct mtmd_layer;
struct mtmd_state_slot;
struct mtmd_codec_up_block;
struct mtmd_dac_res_unit;

// The streaming state of the codec decoder of qwen3tts_gen and fish_s2_gen: the transformer's
// position and key/value windows, then the input histories of its convolutions and the overlaps
// of its transposed convolutions, in the order decode produces them. Empty without a DAC entry.
std::vector<mtmd_state_slot> mtmd_state_layout_code2wav(const mtmd_hparams & hparams, const mtmd_model & model);
// lfm3a_gen's: "pos", then per wav-transformer layer its convolution tail or its key and value
// windows. Empty without wav-transformer layers.
std::vector<mtmd_state_slot> mtmd_state_layout_lfm3a_gen(const mtmd_hparams & hparams, const mtmd_model & model);
// The dilation of residual unit j of a DAC block (1, 3, 9); a block has at most three units.
int32_t mtmd_code2wav_dilation(size_t j);

// Qwen3-TTS's generator: process 1 predicts the acoustic codes of one frame from the backbone's
// hidden state and code 0 ("inp_raw", "inp_code0", "inp_rand_<k>" -> "out_codes",
// "gen_audio_out"); process 2 decodes a chunk of code frames into samples ("inp_codes" and the
// decoder state -> "out_audio"). One graph holds both branches; only the requested one runs.
// Process 5 is the reference-code encoder (build_ref_codes).
class mtmd_graph_qwen3tts_gen : public mtmd_graph {
public:
    mtmd_graph_qwen3tts_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t top_k,
                            float top_p) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), top_k(top_k), top_p(top_p) {}
    nabla_cgraph * build() override;
    // A reference waveform "inp_raw" (T samples) through the whole-clip mimi encoder (with the
    // "inp_pos" and mask inputs the caller fills) and the split quantizer: "out_ref_code_<g>"
    // (I32, one code a frame, codebook g) and "out_ref_rows" (backbone width, frames), the sums of
    // the frames' code embeddings. A model without the encoder throws std::runtime_error.
    nabla_cgraph * build_ref_codes();

    class code_gen;
    class code2wav;

    const int32_t gen_process;
    const int32_t top_k;
    const float top_p;
};

// An autoregressive step unrolled inside one graph: caches held by the graph, causal mask rows,
// constants and top-k / top-p sampling from a uniform graph input. A sub-builder of the graph
// that creates it; build() is never called.
class mtmd_graph_qwen3tts_gen::code_gen : public mtmd_graph {
public:
    explicit code_gen(const mtmd_graph & parent) : mtmd_graph(parent) { n_batch = 1; }
    nabla_cgraph * build() override { NABLA_ABORT("call prefill()/step() instead"); }

    // cache (w, n) with row row_idx replaced by x (w values); the cache's type.
    nabla_tensor * cache_set(nabla_tensor * cache, int64_t row_idx, nabla_tensor * x) const;
    // (n, 1, 1, 1): 0 at slots 0..r, minus infinity after; f16 under flash attention.
    nabla_tensor * causal_mask_row(int64_t n, int64_t r) const;
    // A one-element I32 tensor holding v, computed from t's first element.
    nabla_tensor * const_i32(nabla_tensor * t, float v) const;
    // The index drawn from softmax(logits) after the top-k and top-p filters, by the inverse CDF at
    // u (one F32 in [0, 1)); a vocabulary index, always inside the candidates.
    nabla_tensor * sample(nabla_tensor * logits, nabla_tensor * u) const;
    // One decoder layer at one position, writing its key and value at row row_idx of the caches
    // (the handles are replaced by the new caches).
    nabla_tensor * cached_layer(nabla_tensor * x, const mtmd_layer & layer, nabla_tensor * pos, nabla_tensor * mask,
                                nabla_tensor *& k_cache, nabla_tensor *& v_cache, int64_t n_cache, int64_t row_idx,
                                int il) const;
    // The optional input projection of the code predictor.
    nabla_tensor * project_in(nabla_tensor * x) const;
    // Rows 0 (hidden state) and 1 (code-0 embedding) through every layer, then code 1 sampled
    // into row 1 of the code list.
    void prefill(std::vector<nabla_tensor *> & k_cache, std::vector<nabla_tensor *> & v_cache, nabla_tensor *& codes,
                 nabla_tensor * hidden, nabla_tensor * code0_embd, nabla_tensor * u0) const;
    // Code step_idx's embedding at row step_idx + 1; returns the code list with code step_idx + 1.
    nabla_tensor * step(std::vector<nabla_tensor *> & k_cache, std::vector<nabla_tensor *> & v_cache,
                        nabla_tensor * codes, nabla_tensor * u, int step_idx) const;

    int32_t top_k = 50;
    float top_p = 1.0f;
};

// The streaming codec decoder: codebook sums, a causal input convolution, a windowed causal
// transformer, ConvNeXt upsampling and DAC blocks with snake activations. Sequences are
// time-major (T, C) inside the convolution stacks. A sub-builder; build() is never called.
class mtmd_graph_qwen3tts_gen::code2wav : public mtmd_graph {
public:
    explicit code2wav(const mtmd_graph & parent) : mtmd_graph(parent) { n_batch = 1; }
    nabla_cgraph * build() override { NABLA_ABORT("call decode() instead"); }

    nabla_tensor * conv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int dilation,
                                 const std::string & name);
    nabla_tensor * dwconv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, const std::string & name,
                                   int dilation);
    nabla_tensor * convtr1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int stride,
                                   const std::string & name);
    nabla_tensor * snake(nabla_tensor * x, nabla_tensor * alpha, nabla_tensor * beta) const;
    nabla_tensor * res_unit(nabla_tensor * x, const mtmd_dac_res_unit & unit, int dilation, const std::string & name);
    nabla_tensor * upsample_block(nabla_tensor * x, const mtmd_codec_up_block & block, const std::string & prefix);
    // x (D, T); window below 1 means the hyper-parameter.
    nabla_tensor * tfm_layer_stream(nabla_tensor * x, const mtmd_layer & layer, int il, int window);
    // codes (T, Q) I32, row g codebook g -> samples, named "wav_audio_out".
    nabla_tensor * decode(nabla_tensor * codes);

    std::map<std::string, nabla_tensor *> state_in;
    std::vector<std::pair<std::string, nabla_tensor *>> state_out;
    bool gelu_erf = false;
};

// voxcpm2's flow schedule: N + 1 times from t_0 = 1 down to t_N = 0, t_i = cos(x pi / 2) + 2x - 1
// at x = 1 - i / N (double precision, stored as float).
std::vector<float> voxcpm2_flow_schedule(int32_t n_steps);
// The sinusoidal time embedding of each of the N flow steps: N rows of `width` floats, row-major;
// the first width / 2 values are sines, the next width / 2 cosines, of 1000 t_i at the geometric
// frequencies 10000^(-c / (width / 2 - 1)).
std::vector<float> voxcpm2_time_embedding(int32_t n_steps, int32_t width);
// The first step the flow runs: the steps before it leave the noise as it is.
int32_t voxcpm2_first_flow_step(int32_t n_steps);

// voxcpm2's generator, one graph per process: 1 the flow (one patch of 4 x 64 latents from the
// backbone's hidden row and the residual model's row, with guidance; the patch's backbone input
// row as the last node), 2 the streaming AudioVAE decoder (patches to 48000 Hz samples), 6 the
// local encoder (patches to backbone rows), 8 the residual input (backbone rows to residual-model
// rows, the quantized rows and, for one row, the stop score). A missing weight throws
// std::out_of_range.
class mtmd_graph_voxcpm2_gen : public mtmd_graph {
public:
    mtmd_graph_voxcpm2_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t n,
                           bool has_inputs, int32_t flow_steps, float cfg_scale) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), n(n), has_inputs(has_inputs), flow_steps(flow_steps), cfg_scale(cfg_scale) {}
    nabla_cgraph * build() override;

    // x (D, T, B) through the layers (each batch element attends only to itself) and the final
    // RMS norm; positions (T) I32. Returns (D, T, B).
    nabla_tensor * build_transformer(nabla_tensor * x, const std::vector<mtmd_layer> & layers,
                                     nabla_tensor * final_norm, nabla_tensor * pos);
    // patches (64, 4n) -> backbone rows (H, n), each patch its own batch element behind the
    // special token.
    nabla_tensor * build_local_encoder(nabla_tensor * patches, int64_t n_patches);
    nabla_cgraph * build_flow();
    nabla_cgraph * build_res_input();
    nabla_cgraph * build_audio_vae();

    const int32_t gen_process;
    const int32_t n;   // patches (processes 2 and 6) or rows (process 8)
    const bool has_inputs;
    const int32_t flow_steps;
    const float cfg_scale;

private:
    nabla_cgraph * build_local_encoder_graph();
    nabla_tensor * weight(const std::string & name) const;
    nabla_tensor * linear(nabla_tensor * x, const std::string & prefix) const;
    nabla_tensor * input(const char * name, nabla_type type, int64_t ne0, int64_t ne1 = 1) const;
    // Block i's up weight (K, C_out, C_in) as the product takes it: (C_in, C_out x K), tap-major.
    nabla_tensor * up_weight(size_t i) const;
    // The decoder over time-major signals from the library's own operations, for weights held by a
    // device (the channel-major nodes are computed by the CPU); its state holds (steps, channels).
    nabla_cgraph * build_audio_vae_time_major();

    nabla_tensor * pos_enc = nullptr;   // the local encoder's positions, declared once per graph
};

// The AudioVAE decoder's streaming state: "in_dw", then per block "up<i>" and its units
// "up<i>_res<j>", then "out". Empty for a model without the decoder.
std::vector<mtmd_state_slot> mtmd_state_layout_voxcpm2_vae(const mtmd_hparams & hparams, const mtmd_model & model);

// voxcpm2's AudioVAE encoder: a speaker's samples ("inp_raw", one channel) through causal
// convolutions and strided snake blocks to latent patches, the last node (256, P).
class mtmd_graph_voxcpm2_spkenc : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;

    // x (T, C_in) zero-padded by lpad steps at the start, then convolved without padding by
    // weight (K, C_in, C_out), or per channel by a depthwise weight (K, 1, C): (T_out, C_out).
    nabla_tensor * conv1d_causal(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int stride, int dilation,
                                 int lpad, bool depthwise) const;
};
struct mtmd_seanet_block;

// The mimi codec's blocks: SEANet causal and transposed convolutions, residual blocks, encoder and
// decoder stacks, and the windowed streaming transformer. Convolution stacks are time-major
// (T, C), transformers channel-major (C, T). Each block runs whole-clip (causal zero or replicate
// padding) while `state_in` is empty, and else streams: its left context comes from its named
// slot of `state_in` and its new state goes to `state_out`, so chunks join without seams. A
// sub-builder of the graph that makes it; build() is never called.
class mtmd_graph_pockettts_seanet : public mtmd_graph {
public:
    explicit mtmd_graph_pockettts_seanet(const mtmd_graph & parent) : mtmd_graph(parent) {}
    nabla_cgraph * build() override { NABLA_ABORT("call encode()/decode() instead"); }

    // x (T, C_in), weight (K, C_in, C_out), bias (C_out) or null: (T', C_out). Whole-clip runs
    // round the frame count up, streaming runs (a name and a left context) down.
    nabla_tensor * conv1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int stride, int dilation,
                                 bool replicate, const std::string & name);
    // x (T, C_in), weight (K, C_out, C_in) or depthwise (K, 1, C): (T s, C_out); a stream carries the
    // overlap of K - s frames to the next chunk.
    nabla_tensor * convtr1d_stream(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int stride,
                                   const std::string & name);
    // x + conv2(ELU(conv1(ELU(x)))), conv1 of the given dilation streaming under `name`.
    nabla_tensor * res_block(nabla_tensor * x, const mtmd_seanet_block & stage, int dilation, const std::string & name);
    // samples (T, 1) -> (T / hop, C) over the model's SEANet weights, hop the product of the ratios
    nabla_tensor * encode(nabla_tensor * x);
    // (T, C) -> samples (T hop, 1)
    nabla_tensor * decode(nabla_tensor * x);
    // x (C, T) through the layers with a window of mimi_tfm_context frames, keys and values of the
    // last window - 1 frames and the position "pos" carried in the state: (C, T).
    nabla_tensor * tfm_stream(nabla_tensor * x, const std::vector<mtmd_layer> & layers, int n_heads, float norm_eps);
    // The streaming mimi decoder over x (C, T): depthwise upsampling by mimi_downsample, the
    // generator's transformer, the SEANet decoder: (T mimi_downsample hop, 1).
    nabla_tensor * build_mimi_decoder(nabla_tensor * x, int n_heads, float norm_eps);

    // One "state_in_" input per slot of the layout into `state_in`.
    void build_state_inputs(const std::vector<mtmd_state_slot> & layout);
    // The `state_out` tensors as "state_out_" outputs, in order, expanded into graph.
    void build_state_outputs(nabla_cgraph * graph) const;

    bool use_im2col = false;        // causal convolutions as an f32 im2col and a product
    bool replicate_right = false;   // replicate padding also repeats the last frame on the right
    std::map<std::string, nabla_tensor *> state_in;
    std::vector<std::pair<std::string, nabla_tensor *>> state_out;

private:
    // the slot's input; a name state_in lacks throws std::out_of_range
    nabla_tensor * slot(const std::string & name) const;
    bool streaming() const { return !state_in.empty(); }
};

// The streaming transformer's state as `tfm_stream` reads and writes it: "pos" [1, 1], then per
// layer "tfm_k_<i>" and "tfm_v_<i>" of context - 1 rows of the layers' query width.
void mtmd_state_layout_add_tfm_stream(std::vector<mtmd_state_slot> & layout, const std::vector<mtmd_layer> & layers,
                                      int32_t context);

// The nearest row of codebook (D, N) to each frame of x (D, T) by Euclidean distance: I32 (T).
nabla_tensor * build_vq_nearest(nabla_context * ctx0, nabla_tensor * x, nabla_tensor * codebook);
// The split residual quantizer: code 0 the nearest row of x_first (D1, T) in codebook_first
// (D1, N); codes 1 .. Q - 1 a residual search of x_rest (D2, T) through the Q - 1 slices of
// codebooks_rest (D2, N, Q - 1). Q I32 tensors (T), code 0 first.
std::vector<nabla_tensor *> build_rvq_encode(nabla_context * ctx0, nabla_tensor * x_first,
                                             nabla_tensor * codebook_first, nabla_tensor * x_rest,
                                             nabla_tensor * codebooks_rest);

// drama3's generator: process 2 the streaming codec decoder (build_codec_decoder: "inp_codes" and
// the code2wav state -> "out_audio"), any other the codebook tower (build_code_gen): one tower layer
// per codebook step, each attending over its own keys and values of every earlier backbone
// position, kept in place in the generation state ("inp_raw", "inp_code0", "inp_extra",
// "inp_scale", "inp_pos" and "inp_rand" or "inp_force" -> "out_codes", "gen_audio_out"). A file
// whose shapes the tower cannot take throws std::runtime_error.
class mtmd_graph_drama3_gen : public mtmd_graph {
public:
    mtmd_graph_drama3_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t process,
                          mtmd_subctx_gen_state * gen_state, int32_t n_frames, int32_t top_k, float top_p,
                          float temperature) :
        mtmd_graph(subctx, img),
        process(process), gen_state(gen_state), n_frames(n_frames), top_k(top_k), top_p(top_p),
        temperature(temperature) {}
    nabla_cgraph * build() override;

    nabla_cgraph * build_code_gen();
    nabla_cgraph * build_codec_decoder();
    // Tower layer il over the hidden state h [D_h, 1] and its input code (one I32) scaled by scale0
    // (one F32), plus extra [D, 1] when given; writes its key and value at row pos (pos_t holds the
    // same value) of k_slot and v_slot and attends over rows 0 .. pos. "tower_out-<il>" [D_h, 1].
    nabla_tensor * tower_layer(nabla_tensor * h, int il, nabla_tensor * code, nabla_tensor * scale0,
                               nabla_tensor * extra, nabla_tensor * pos_t, nabla_tensor * k_slot, nabla_tensor * v_slot,
                               int64_t pos);

    const int32_t process;
    mtmd_subctx_gen_state * const gen_state;   // null for a reservation or warm-up graph
    const int32_t n_frames;
    const int32_t top_k;
    const float top_p;
    const float temperature;
};

// The rows the codebook tower keeps per layer.
constexpr int32_t mtmd_drama3_tower_rows = 4096;

// drama3's generation state: "tower_pos" (the tower rows written so far, as a float), then per
// generator layer "tower_k_<i>" and "tower_v_<i>" of 4096 rows, all written in place by the tower;
// then the codec decoder's slots (mtmd_state_layout_code2wav).
std::vector<mtmd_state_slot> mtmd_state_layout_drama3_gen(const mtmd_hparams & hparams, const mtmd_model & model);

// fish_s2's generator: the codec decoder of drama3 for process 2, else a small decoder run over the
// codebooks of one frame with graph-held caches and argmax codes ("inp_raw", "inp_code0" ->
// "out_codes", "gen_audio_out"); nothing survives between frames.
class mtmd_graph_fish_s2_gen : public mtmd_graph_drama3_gen {
public:
    using mtmd_graph_drama3_gen::mtmd_graph_drama3_gen;
    nabla_cgraph * build() override;

    nabla_cgraph * build_code_gen();
};

// fish_s2's speaker and codec encoder: a clip at 44100 Hz ("inp_raw") through causal convolutions
// with snake activations, a transformer stack, downsampling ConvNeXt blocks, a second stack and a
// residual quantizer: "out_ref_code_<q>" (one I32 code per frame, q = 0 .. K-1) and "spk_rows" (one
// backbone input row per frame, the last node). Activations are channel-first [C, T]; the clip's
// length is a multiple of the product of the strides.
class mtmd_graph_fish_s2_spkenc : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;

    // x [C, T], w [s C, C_out, K] (s frames folded into the channels), bias [C_out]: padded at the
    // start so that output frame t sees input frames up to s t + s - 1 only; [C_out, T / s].
    nabla_tensor * conv1d_causal(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int stride, int dilation) const;
    // The ConvNeXt block after a downsampling convolution: causal depthwise convolution, layer norm,
    // GELU feed-forward scaled by gamma, plus its input.
    nabla_tensor * down_block(nabla_tensor * x, const mtmd_codec_up_block & block) const;
    // x + beta sin^2(alpha x) per channel of x [C, T].
    nabla_tensor * snake(nabla_tensor * x, const mtmd_snake & s) const;
};

// Layers [first, end) of the encoder's transformer over x [D, T] as streaming layers with windows of
// W frames from zero state (the new states are dropped), then the RMS norm with norm_w.
nabla_tensor * fish_s2_spkenc_tfm_stack(const mtmd_graph & g, nabla_tensor * x, int first, int end, int W,
                                        nabla_tensor * norm_w);
// One quantizer over the residual r [D, T]: the codes (I32 [T]) of the nearest normalized search
// codebook rows to the normalized projection; r loses the decoder's rows of those codes.
nabla_tensor * fish_s2_spkenc_rvq_first(const mtmd_graph & g, nabla_tensor * in_proj_w, nabla_tensor * in_proj_b,
                                        nabla_tensor * search, nabla_tensor * decoder, nabla_tensor *& r);

// The snake VAE decoder's weights from the model's slots.
mtmd_snake_vae_weights mtmd_snake_vae_weights_of(const mtmd_model & model);

// y = x + beta * sin^2(alpha * x) over x (T, C), alpha and beta over the C channels.
nabla_tensor * mtmd_build_snake(nabla_context * ctx0, nabla_cgraph * gf, nabla_tensor * x, nabla_tensor * alpha,
                                nabla_tensor * beta);

// A 1-D convolution of stride 1 and dilation 1 computed without unfolded columns: xc is the
// channel-major input (C_in, T_out + K - 1), its padding or history included, and w_cm the kernel
// (K, C_in, C_out) with its taps and input channels swapped, as (K C_in, C_out) from
// mtmd_conv1d_weight_cm. The product reads each output time's K input rows as one overlapping row of
// xc (row stride C_in), so nothing K times the input is written. Returns (T_out, C_out), time-first.
nabla_tensor * mtmd_conv1d_cm(nabla_context * ctx0, nabla_tensor * xc, nabla_tensor * w_cm, int64_t k);
// The same with dilation d > 1 over xc (C_in, N): the input split into its d phases (times of one
// remainder modulo d), each phase's windows overlapping rows again, the d products one 3-D product
// and the phases interleaved back. Returns (N - d (K - 1), C_out), time-first.
nabla_tensor * mtmd_conv1d_cm_dilated(nabla_context * ctx0, nabla_tensor * xc, nabla_tensor * w_cm, int64_t k,
                                      int dilation);
// The kernel w (K, C_in, C_out) as mtmd_conv1d_cm takes it: f32 (K C_in, C_out), input channel
// fastest within a tap.
nabla_tensor * mtmd_conv1d_weight_cm(nabla_context * ctx0, nabla_tensor * w);

// The convolutional VAE decoder with snake activations of the music generators (yue2_gen,
// minimax_music3_gen): latent frames to samples, "hop" samples a frame. Activations are time-first
// (T, C); the builders are stateless and decode the whole sequence they are given. Derived classes
// keep their own build() and call these.
class mtmd_graph_snake_vae : public mtmd_graph {
public:
    mtmd_graph_snake_vae(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t n_frames) :
        mtmd_graph(subctx, img), n_frames(n_frames) {}

    // x (T, C_in), weight (K, C_in, C_out) with odd K, bias (C_out) or null: (T, C_out), the time
    // zero-padded by dilation (K - 1) / 2 on each side.
    nabla_tensor * build_conv1d(nabla_tensor * x, nabla_tensor * weight, nabla_tensor * bias, int dilation);
    // x (T, C): x + beta sin^2(alpha x) per channel.
    nabla_tensor * build_snake(nabla_tensor * x, const mtmd_snake & params);
    // x (n, C_lat) latents -> (T_out, C_out) samples, without a final squashing; each block's
    // result is named "vae_block-<i>".
    nabla_tensor * build_decoder(nabla_tensor * x, const mtmd_snake_vae_weights & weights);
    // "inp_feats" (128, n_frames), two 64-wide latent halves decoded and squashed by tanh each,
    // -> "out_audio" (2, T): interleaved stereo, channel 0 from the first half.
    nabla_cgraph * build_stereo_wav();

    const int32_t n_frames;

private:
    // The contiguous transpose of an up-sampling weight, (IC, K OC); made once per graph, as
    // both stereo halves read it.
    nabla_tensor * up_weight_t(nabla_tensor * w);
    // w in the layout of mtmd_conv1d_cm, made once per graph
    nabla_tensor * conv_weight_cm(nabla_tensor * w);

    std::map<const nabla_tensor *, nabla_tensor *> up_weights_t;
    std::map<const nabla_tensor *, nabla_tensor *> conv_weights_cm;
};

// The VAE frames of a window of n_rows frames at 25 per second: the latent rate counted at the
// VAE's 512-sample hop, at least 1.
int32_t music3_vae_frames(int32_t n_rows);

// minimax_music3's generator, one graph per process: 1 the depth decoder ("inp_feats" [n_embd, 1
// or 2 hidden rows], "inp_code0", "inp_rand" -> "out_codes" [K + 1], "out_feats" [n_embd] and
// "gen_audio_out" [n_embd], the graph's last node); 9 the condition of a window ("inp_feats"
// [n_embd, n_rows], "inp_idx" -> "out_feats" [Cc, n_vae_frames]); 10 one guided velocity of the
// flow ("inp_feats" [Cc + 256, n_rows, 2], "inp_t" -> "out_feats" [128, n_rows]); 2 the stereo VAE.
// Any other process aborts.
class mtmd_graph_music3_gen : public mtmd_graph_snake_vae {
public:
    mtmd_graph_music3_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t process, int32_t n_rows,
                          int32_t n_vae_frames, float cfg_scale, float temperature) :
        mtmd_graph_snake_vae(subctx, img, n_rows),
        process(process), n_rows(n_rows), n_vae_frames(n_vae_frames), cfg_scale(cfg_scale), temperature(temperature) {}
    nabla_cgraph * build() override;

    void build_codes();
    void build_condition();
    void build_flow_step();

    const int32_t process;
    const int32_t n_rows;
    const int32_t n_vae_frames;   // process 9 only
    const float cfg_scale;
    const float temperature;

private:
    // proj_in x x, plus its bias when the file has one.
    nabla_tensor * project_in(nabla_tensor * x) const;
};

// yue2's generation graphs, one per gen process: 6 projects 64-wide latent frames "inp_feats"
// (64, n) to rows of the non-autoregressive flow model "out_feats" (E, n), 7 projects such rows
// back to latent frames, 2 decodes latent frames to "out_audio" (2, T), interleaved stereo
// without a final squashing. Any other process is fatal at build time.
class mtmd_graph_yue2_gen : public mtmd_graph_snake_vae {
public:
    mtmd_graph_yue2_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t n_frames) :
        mtmd_graph_snake_vae(subctx, img, n_frames), gen_process(gen_process) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
};

// The qwen3vl vision encoder: both patch kernels and the resized position table in the 2x2 block
// order, layers with a fused QKV projection and the multi-section vision rotation, a deepstack
// merger on the layers that have one, and a 2x2 merger; the deepstack rows follow the merger's
// along the first dimension.
class mtmd_graph_qwen3vl : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// The sensenova_u1 vision encoder: one patch kernel, GELU, a 2-D rotation of the whole width by the
// patch column and row, and a strided 2x2 merge convolution; no transformer layers.
class mtmd_graph_sensenova_u1 : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// What the chatterbox graphs share: convolutions over float columns on channel-major activations
// and the stored batch norms.
class mtmd_graph_chatterbox_base : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;

protected:
    // w [K, C_in, C_out] over x [C_in, T] -> [C_out, T'].
    nabla_tensor * conv_1d(nabla_tensor * w, nabla_tensor * x, int stride, int padding, int dilation) const;
    // w [KW, KH, C_in, C_out] over x [W, H, C_in] -> [W', H', C_out].
    nabla_tensor * conv_2d(nabla_tensor * w, nabla_tensor * x, int s0, int s1, int p0, int p1) const;
    // Per channel along axis 0 ([C, T]) or axis 2 ([W, H, C]); epsilon 1e-5. Without a scale the
    // values are only normalised and the shift is ignored.
    nabla_tensor * batch_norm(nabla_tensor * x, const mtmd_batch_norm & bn, int axis) const;
};

// The chatterbox generator's graphs, one per pass chosen by gen_process: the flow pass (3) from the
// reference's prompt tokens and the generated codes to mel frames and F0 ("out_mel", "out_f0"), its
// whole flow-matching loop unrolled; the vocoder (4) from mel frames and the harmonic source's
// spectrum to the output spectrum ("out_spec"); the speech tokenizer (5) from a reference's 128-bin
// log-mel frames to token vectors ("out_fsq"); any other pass a one-value copy ("out_stub"). Sizes
// the weights cannot hold (no output frames, a missing weight) throw std::runtime_error.
class mtmd_graph_chatterbox : public mtmd_graph_chatterbox_base {
public:
    mtmd_graph_chatterbox(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t n_tokens,
                          int32_t n_prompt_frames, int32_t n_mel_frames, int32_t n_stft_frames) :
        mtmd_graph_chatterbox_base(subctx, img),
        gen_process(gen_process), n_tokens(n_tokens), n_prompt_frames(n_prompt_frames), n_mel_frames(n_mel_frames),
        n_stft_frames(n_stft_frames) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
    const int32_t n_tokens;          // flow: prompt tokens + generated codes
    const int32_t n_prompt_frames;   // flow: mel frames of the reference's prompt features
    const int32_t n_mel_frames;      // vocoder: frames of "inp_mel"
    const int32_t n_stft_frames;     // vocoder: frames of "inp_sstft"

private:
    nabla_cgraph * build_flow();
    nabla_cgraph * build_vocoder();
    nabla_cgraph * build_tokenizer();
    nabla_cgraph * build_stub();

    // The flow pass's pieces, all over [channels, time].
    nabla_tensor * conformer_layer(nabla_tensor * x, const mtmd_conformer_block & l, nabla_tensor * pos);
    // x joined along channels with mu, the speaker vector and the prompt condition (or with
    // zeros for them); e the step's time embedding after its Mish.
    nabla_tensor * estimator(nabla_tensor * x, nabla_tensor * e);
    nabla_tensor * unet_stage(nabla_tensor * x, const mtmd_unet_stage & s, nabla_tensor * e);
    nabla_tensor * causal_block(nabla_tensor * x, const mtmd_conv_block & b);
    // The vocoder's residual stack of snake units.
    nabla_tensor * snake_stack(nabla_tensor * x, const std::vector<mtmd_snake_resblock_unit> & units);

    // A weight by file name; a model without it is refused.
    nabla_tensor * weight(const char * name) const;
    nabla_tensor * linear(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b) const;
    nabla_tensor * layer_norm(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b) const;
    // w [K, C_in, C_out] over x [C_in, T] zero-padded by lpad frames before and rpad after, plus
    // the bias when there is one.
    nabla_tensor * conv(nabla_tensor * x, nabla_tensor * w, nabla_tensor * b, int lpad, int rpad, int stride = 1,
                        int dilation = 1) const;
    // Softmax attention without a mask over q, k, v [64, heads, T] (F32 throughout), with added
    // scores [T_k, T_q, heads] when given -> [64 heads, T].
    nabla_tensor * attention(nabla_tensor * q, nabla_tensor * k, nabla_tensor * v, nabla_tensor * bias) const;
};

// The chatterbox x-vector speaker encoder: a residual 2-D convolution front end over time and
// frequency of the 80 filter-bank values per frame ("inp_raw", a frames), a time-delay layer,
// three densely connected blocks with context-aware masking, statistics pooling and a dense layer:
// "out_xvec". "inp_segfix" weights the last, shorter 100-frame segment of the context means. A
// reference of fewer than 3 frames has no finite vector: its build throws std::runtime_error.
class mtmd_graph_chatterbox_spkenc : public mtmd_graph_chatterbox_base {
public:
    using mtmd_graph_chatterbox_base::mtmd_graph_chatterbox_base;
    nabla_cgraph * build() override;
};

// The pockettts generator: gen_process 1 is one flow step from the backbone's hidden state
// ("inp_raw" [n_embd], "inp_noise" [n_latent, 1]) to "out_eos_score", the latent frame
// "out_feats" [n_latent, 1] and its backbone input "gen_embd" [n_embd, 1], in n_step Euler steps;
// any other process the streaming mimi decode of "inp_feats" [n_latent, n_frames] to "out_audio"
// (1920 samples per frame, within [-1, 1]) with the decoder's state in the generation state.
class mtmd_graph_pockettts_gen : public mtmd_graph {
public:
    mtmd_graph_pockettts_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, int32_t n_step,
                             int32_t n_frames) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), n_step(n_step), n_frames(n_frames) {}
    nabla_cgraph * build() override;

    const int32_t gen_process;
    const int32_t n_step;
    const int32_t n_frames;

private:
    void build_flow_step();
    void build_mimi_decode();
};

// pockettts's speaker encoder: the 24 kHz reference "inp_raw" (T samples) through the whole-clip
// mimi encoder (one row per 1920 samples) and the speaker projection: "spk_proj" [n_embd, rows].
// The sub-context fills the encoder's "inp_pos" and causal window mask.
class mtmd_graph_pockettts_spkenc : public mtmd_graph {
public:
    mtmd_graph_pockettts_spkenc(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t n_heads, float norm_eps,
                                float rope_base);
    nabla_cgraph * build() override;
};

// The mimi decoder's streaming state of pockettts_gen and moshi_gen: "pos", each decoder
// transformer layer's key and value windows, the upsampler's overlap, then the SEANet decoder's
// input histories and overlaps in the order the decoder reads them. Empty without the upsampler.
std::vector<mtmd_state_slot> mtmd_state_layout_pockettts_gen(const mtmd_hparams & hparams, const mtmd_model & model);

// moshi's audio side: one chunk of 24 kHz samples ("inp_raw", a multiple of 1920) through the
// streaming mimi encoder (its state in the layout mtmd_state_layout_moshi) to split-RVQ codes
// ("in_code-<i>"), then "moshi_in_embd" (n_embd, n_q x (frames + 1)): each frame's rows of the
// input code tables, then each table's last row as an extra frame. The downsampling's left
// context at the stream start is the first frame repeated.
class mtmd_graph_moshi : public mtmd_graph {
public:
    using mtmd_graph::mtmd_graph;
    nabla_cgraph * build() override;
};

// The streaming state of moshi's encoder: "pos", each transformer layer's key and value windows,
// the SEANet encoder's input histories, then the downsampling's ("down"). Empty for a model
// without the encoder.
std::vector<mtmd_state_slot> mtmd_state_layout_moshi(const mtmd_hparams & hparams, const mtmd_model & model);

// moshi's generation side. gen_process 2: the streaming mimi decode of "inp_codes" (n_frames, n_q)
// I32, one row per codebook, to "out_audio" (1920 samples per frame, not clamped), the decoder's
// state in the generation state. Otherwise with embed_only the code embedding of "inp_codes"
// (n_q) to "gen_audio_out" (n_embd), and else the depformer step: the backbone's hidden state
// "inp_raw", the text token "inp_code0" and n_q uniforms "inp_rand" to one code per codebook
// "out_codes" (argmax at temperature 0 or below) and their embedding "gen_audio_out".
class mtmd_graph_moshi_gen : public mtmd_graph {
public:
    mtmd_graph_moshi_gen(mtmd_subctx & subctx, const mtmd_image_f32 & img, int32_t gen_process, bool embed_only,
                         int32_t n_frames, int32_t top_k, float temperature) :
        mtmd_graph(subctx, img),
        gen_process(gen_process), embed_only(embed_only), n_frames(n_frames), top_k(top_k), temperature(temperature) {}
    nabla_cgraph * build() override;
    // The depformer's layers over x (d, 1) with the projections of step slice m; each layer's key
    // and value lists grow by this step's and the step attends to all of them.
    nabla_tensor * build_depformer(nabla_tensor * x, int64_t m, std::vector<nabla_tensor *> & k_list,
                                   std::vector<nabla_tensor *> & v_list) const;
    // The sum over codebooks i of the row of output table slice i picked by codes[i]: (n_embd, 1).
    nabla_tensor * embed_codes(const std::vector<nabla_tensor *> & codes) const;
    const int32_t gen_process;
    const bool embed_only;
    const int32_t n_frames;
    const int32_t top_k;
    const float temperature;

private:
    void build_step();
    void build_embed();
    void build_mimi_decode();
};
