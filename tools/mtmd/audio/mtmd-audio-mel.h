// Mel filter banks and the log-mel spectrogram of the audio front ends: the parameter record of
// one front end, the CPU routine that pads, pre-emphasises, has the spectral core computed on the
// backend and normalises, and a one-frame CPU variant for streaming input.
#pragma once

#include "mtmd-audio-fft.h"

#include "nabla-sched.h"

#include <cstdint>
#include <vector>

// Mel of a frequency in Hz and back: the HTK scale, or the Slaney scale (linear below 1000 Hz).
double mtmd_hz_to_mel(double f, bool htk);
double mtmd_mel_to_hz(double m, bool htk);

// Fills cache.filters with n_mel triangular bands over n_fft/2 + 1 bins; fmax <= 0 means half the
// sample rate. slaney_norm scales each band to an area of 1 in Hz. Fatal unless n_mel > 0 and
// n_fft > 1.
void mtmd_mel_filters_init(mtmd_audio_cache & cache, int64_t n_mel, int64_t n_fft, int32_t sample_rate, float fmin,
                           float fmax, bool slaney_norm, float scale, bool htk);

// The description of one log-mel front end; the frame size is 2 n_fft_bins - 2.
struct mtmd_log_mel_params {
    int64_t n_mel = 0;
    int64_t n_fft_bins = 0;
    int32_t window_len = 0;   // a shorter window is centred in a zero frame
    int32_t hop_length = 0;
    int32_t sample_rate = 0;   // only for the 30-second tail of reflect padding
    bool no_padding = false;   // also suppresses the clamp normalisation
    bool zero_padding = false;
    float preemph = 0.0f;       // non-zero: pre-emphasis with 0.97
    bool natural_log = false;   // else base 10
    bool per_feature_norm = false;
    bool magnitude = false;
    float log_floor = 5.9604645e-08f;   // 2^-24
    float spec_floor = 0.0f;            // > 0: lower clamp of the spectrum
    bool log_add_floor = false;         // add log_floor instead of clamping to it
    bool std_add_eps = false;           // divide by deviation + 1e-5 instead of sqrt(variance + 1e-5)
    int32_t n_threads = 1;
    const mtmd_audio_cache * cache = nullptr;   // set: the values are computed late
    nabla_backend_sched_t sched = nullptr;      // where the spectral core runs
};

// One feature matrix: n_mel rows of n_len values, element (m, t) at m n_len + t.
struct mtmd_audio_mel {
    int64_t n_len = 0;
    int64_t n_samples = 0;
    int64_t n_mel = 0;
    int32_t audio_n_ctx = 0;
    std::vector<float> data;
};

// The spectral core on params.sched: for every frame t < n_len, signal[t hop, t hop + F) times
// window (F floats) through the DFT, power (floored, or its square root), the mel bands and the
// floored logarithm, band m of frame t into out[m n_len + t]. signal must hold
// (n_len - 1) hop + F floats. False (logged) when a chunk's graph cannot be allocated or computed.
bool mtmd_audio_log_mel(const mtmd_log_mel_params & params, const float * signal, const float * window, int64_t n_len,
                        float * out);

// The log-mel spectrogram of n_samples samples into out. dims_only: shapes only, placeholder values
// (the core is not run). False for input it cannot handle (logged, except too few samples for
// reflect padding) or when the core fails.
bool log_mel_spectrogram(const float * samples, int64_t n_samples, const mtmd_log_mel_params & params, bool dims_only,
                         mtmd_audio_mel & out);

// The base-10 log-mel bands of one frame of n_fft samples on the CPU (floored at -10).
void log_mel_frame(const mtmd_audio_cache & cache, const float * frame, int n_fft, int64_t n_mel, float * out);
