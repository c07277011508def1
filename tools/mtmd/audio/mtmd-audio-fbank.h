// Fixed-geometry spectral features of reference voices, computed on the CPU: Kaldi-style log
// filter banks (25 ms frames every 10 ms, DC removal, pre-emphasis, Povey or Hamming window, a
// 512-point power spectrum, per-band mean removal), a 16 kHz log10-mel with the clamp
// normalisation and a 24 kHz natural-log mel of magnitudes, both framed with edge reflection.
#pragma once

#include "mtmd-audio-mel.h"

#include <cstdint>
#include <vector>

// Fills cache with tables of 512, the 400-sample window (in hann_window; Povey when povey, else
// Hamming) and n_mel bands between 20 Hz and half the sample rate on the 1127 ln(1 + f/700) scale.
void fbank_init(mtmd_audio_cache & cache, int32_t n_mel, double sample_rate, bool povey);

// One record of n_mel log filter-bank bands per 160-sample step of 400-sample frames, every sample
// multiplied by scale first. False for fewer than 400 samples.
bool fbank_compute(const mtmd_audio_cache & cache, const float * samples, int32_t n_samples, int32_t n_mel, float scale,
                   mtmd_audio_mel & out);

// The per-frame step shared by the fixed-geometry features: the real FFT of size filters.n_fft of
// frame (2N floats; its first N are the input) into spectrum (8N floats), the power (or, with
// magnitude, sqrt(power + 1e-9)) of the bins up to N/2, and the band energies in double.
void frame_mel_energies(const mtmd_audio_cache & cache, float * frame, float * spectrum, bool magnitude,
                        std::vector<double> & energies);

// Zeroes frame (2L floats, L = window.size()) and fills its first L with the samples from start on
// times window, indices reflected at both ends without repeating the edge sample.
void frame_reflect_window(const float * samples, int32_t n, int32_t start, const std::vector<float> & window,
                          float * frame);

// The band-major clamp-normalised log10-mel of n samples at 16 kHz, n/160 frames of the cache's
// window length. False when there is not one frame.
bool log_mel_whisper_16k(const mtmd_audio_cache & cache, const float * samples, int32_t n, std::vector<float> & out,
                         int32_t & frames);

// log_mel_whisper_16k of the first max_samples samples, zero-extended to a multiple of 640, appended
// to out as one record. False (nothing appended) when it fails.
bool log_mel_whisper_16k_chunk(const std::vector<float> & samples, const mtmd_audio_cache & cache,
                               std::vector<mtmd_audio_mel> & out, int64_t max_samples);

// The frame-major natural-log mel of magnitudes of n samples at 24 kHz: 80 bands of 1920-sample
// frames every 480 samples. False for fewer than 721 samples.
bool log_mel_magnitude_24k(const mtmd_audio_cache & cache, const float * samples, int32_t n, std::vector<float> & out,
                           int32_t & frames);
