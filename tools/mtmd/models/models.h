// The graph builders of the generation models.
#pragma once

#include "mtmd-graph.h"

#include <random>
#include <string>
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

// tiny_voca's CPU source-filter vocoder: per 256-sample frame an F0 (Hz) and a row of
// TINY_VOCA_N_VOC filter parameters; out gets 256 samples per frame at 24000 Hz.
constexpr int TINY_VOCA_N_VOC = 134;
void tiny_voca_vocode(const std::vector<float> & voc, const std::vector<float> & f0, std::mt19937 & rng,
                      std::vector<float> & out);
// The band-limited harmonic excitation of the F0 curve, 256 samples per frame.
std::vector<float> tiny_voca_pulse_train(const std::vector<float> & f0);
// Filters a signal frame by frame in the STFT domain (periodic Hann window, overlap-add normalised
// by the window power); filter(f, cep) fills the zeroed n_fft-value cepstrum of frame f.
using tiny_voca_frame_filter = void (*)(void * user, int frame, float * cepstrum);
void tiny_voca_stft_filter(const std::vector<float> & signal, int n_fft, int hop, tiny_voca_frame_filter filter,
                           void * user, std::vector<float> & out);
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
