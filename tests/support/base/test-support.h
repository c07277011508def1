#pragma once
// Shared helpers for the test programs: seeded random data, scalar references and tolerances.
#include <cstdint>
#include <random>
#include <vector>

namespace tarn_test {

// Seeded generator so that failing cases can be replayed.
std::mt19937_64 & rng(uint64_t seed = 0);

std::vector<float> random_uniform(size_t n, float lo, float hi, uint64_t seed);
std::vector<float> random_normal(size_t n, float mean, float stddev, uint64_t seed);

// Largest |a[i] - b[i]|.
double max_abs_diff(const float * a, const float * b, size_t n);
// sqrt(mean((a-b)^2)) / sqrt(mean(b^2)); 0 when both are zero.
double rel_rms_error(const float * a, const float * ref, size_t n);
// Distance in units in the last place between two finite floats.
int64_t ulp_distance(float a, float b);

} // namespace tarn_test
