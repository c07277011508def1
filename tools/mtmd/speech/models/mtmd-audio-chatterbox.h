// Chatterbox's host vocoding pieces: the harmonic-plus-noise excitation of an F0 track, its
// 16-point short-time spectrum (hop 4, 9 bins) and the inverse of the vocoder's log-magnitude and
// phase frames with overlap-add, clipping and a fade-in. Spectrum frames hold 18 floats: the 9
// real parts (log-magnitudes) of bins 0..8, then the 9 imaginary parts (phases).
#pragma once

#include <cstddef>
#include <random>
#include <vector>

constexpr int MTMD_CHATTERBOX_F0_HOP = 480;   // samples per F0 frame at 24000 Hz
constexpr int MTMD_CHATTERBOX_N_HARMONICS = 9;
constexpr int MTMD_CHATTERBOX_FRAME = 18;   // floats per spectrum frame

// 480 samples per F0 value: eight random phases (the fundamental's is 0), then per sample and
// harmonic one normal draw, mixed into one signal by weight (9 values) and bias through tanh.
void mtmd_chatterbox_source(const float * weight, float bias, const std::vector<float> & f0, std::mt19937 & rng,
                            std::vector<float> & out);

// The spectrum of s, mirrored at both ends: s.size() / 4 + 1 frames.
void mtmd_chatterbox_stft(const std::vector<float> & s, std::vector<float> & spectrum);

// The samples of the frames in spectrum (magnitudes capped at 100, phases through a sine first),
// at most n_max of them, clipped to +-0.99; the first 480 are silent and the next 480 rise.
void mtmd_chatterbox_istft(const std::vector<float> & spectrum, size_t n_max, std::vector<float> & out);
