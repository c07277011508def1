// The random draws of the generation steps, written out over the raw 32-bit outputs of the
// generation state's MT19937 so that a seed gives the same values on every platform (the standard
// library's distributions are implementation-defined).
#pragma once

#include <random>

// a + (b - a) u with u from the top 24 bits of one output.
float mtmd_gen_uniform(std::mt19937 & rng, float a, float b);

// a + (b - a) u with u from 53 bits of two outputs (the second gives the high bits).
double mtmd_gen_uniform_f64(std::mt19937 & rng, double a, double b);

// Single-precision normals by the polar method; every pair of accepted outputs gives two values,
// the second kept for the next draw.
class mtmd_gen_normal {
public:
    mtmd_gen_normal(float mean, float sd) : mean_(mean), sd_(sd) {}
    float operator()(std::mt19937 & rng);

private:
    float mean_;
    float sd_;
    float cache_ = 0.0f;
    bool cached_ = false;
};
