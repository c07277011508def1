// Sample-rate conversion of mono float audio: linear interpolation with a Butterworth low-pass at
// the lower rate's Nyquist frequency, run at the higher rate (before the interpolation when the
// rate falls, after it when it rises), so that neither aliases nor images pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class mtmd_linear_resampler {
public:
    // False when a rate is below 1 or the rates are equal (nothing to convert), or the order is
    // not a positive even number.
    bool init(int32_t rate_in, int32_t rate_out, int32_t lpf_order);
    // Appends the samples the input completes; the last input sample waits for the next call
    // (or finish) before the outputs between it and its successor are made.
    void process(const float * in, size_t n, std::vector<float> & out);
    // Appends the outputs that fall after the last input sample, holding its value, so that n
    // input samples give ceil(n * rate_out / rate_in) in all.
    void finish(std::vector<float> & out);
    // An upper bound of the samples process makes from n more input samples.
    size_t max_output(size_t n) const;

private:
    struct biquad {
        double b0, b1, b2, a1, a2;
        double z1 = 0.0, z2 = 0.0;

        double run(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    double filter(double x) {
        for (auto & s : sections_) {
            x = s.run(x);
        }
        return x;
    }

    template <bool filter_input> void run(const float * in, size_t n, std::vector<float> & out);

    uint64_t rate_in_ = 0;
    uint64_t rate_out_ = 0;
    std::vector<biquad> sections_;
    bool have_prev_ = false;
    double prev_ = 0.0;      // the newest input sample (filtered when the rate falls)
    uint64_t phase_ = 0;     // next output's place after prev_, in 1/rate_out of an input sample
    double inv_out_ = 0.0;   // 1 / rate_out
};
