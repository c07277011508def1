// Level tools on mono float PCM: integrated loudness with K-weighting and two gates, the biquad and
// gated mean it is built from, the span of a recording that is not silence, and the gain that
// brings running level statistics to a speech level without clipping.
#pragma once

#include <cstdint>
#include <vector>

// Integrated loudness in LUFS; minus infinity for a signal shorter than one 400 ms block or one
// that the gates remove entirely.
float loudness_lufs(const float * samples, int64_t count, int32_t sample_rate);

// Filters signal in place, direct form I from a zero state.
void biquad_filter(std::vector<double> & signal, double b0, double b1, double b2, double a1, double a2);

// The mean of the block powers whose loudness lies strictly above threshold; 0 when none does.
double gated_mean(const std::vector<double> & block_powers, double threshold);

// The sample range [start, end) whose frame level lies within top_db of the loudest frame;
// start = end = 0 when no frame does.
void trim_silence(const float * samples, int64_t count, float top_db, int64_t & start, int64_t & end);

// The gain for a signal of n samples with the given sum of squares and peak.
double normalize_gain(double sum_sq, int64_t n, double peak);
