/*
 * Converts a stream of mono float audio between two rates by linear interpolation, with a cascade
 * of second-order filter sections on the higher-rate side. The converter carries the filter
 * states, the newest input sample and an integer phase from one call to the next, so a stream may
 * be cut into blocks anywhere. init comes first, then process for each block, and finish once to
 * bring out what follows the last sample. The handle functions below wrap it, pass equal rates
 * straight through and turn exceptions into a return of -1.
 */
#include "mtmd-helper-resampler.h"

#include "base/mtmd-helper-log.h"
#include "mtmd.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>

bool mtmd_linear_resampler::init(int32_t rate_in, int32_t rate_out, int32_t lpf_order) {
    if (rate_in < 1 || rate_out < 1 || rate_in == rate_out || lpf_order < 2 || lpf_order % 2 != 0) {
        return false;
    }
    // Clears the history as well as setting the rates, and the sections are rebuilt with zero
    // state, so a second init starts a new stream.
    rate_in_ = (uint64_t) rate_in;
    rate_out_ = (uint64_t) rate_out;
    inv_out_ = 1.0 / (double) rate_out;
    have_prev_ = false;
    prev_ = 0.0;
    phase_ = 0;
    // Butterworth sections by the bilinear transform, each pole pair with its own Q
    const double w0 = M_PI * (double) std::min(rate_in, rate_out) / (double) std::max(rate_in, rate_out);
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    sections_.clear();
    for (int32_t k = 0; k < lpf_order / 2; ++k) {
        // For order 8 the four sections get Q values from about 0.51 (k = 0) to 2.56 (k = 3).
        const double q = 1.0 / (2.0 * std::cos(M_PI * (2.0 * k + 1.0) / (2.0 * lpf_order)));
        const double alpha = sw / (2.0 * q);
        const double a0 = 1.0 + alpha;
        biquad s;
        // Dividing by a0 normalises the section, and b0 + b1 + b2 equals 1 + a1 + a2, so a
        // constant signal passes at unchanged level.
        s.b0 = (1.0 - cw) / 2.0 / a0;
        s.b1 = (1.0 - cw) / a0;
        s.b2 = (1.0 - cw) / 2.0 / a0;
        s.a1 = -2.0 * cw / a0;
        s.a2 = (1.0 - alpha) / a0;
        sections_.push_back(s);
    }
    return true;
}

size_t mtmd_linear_resampler::max_output(size_t n) const {
    // Rounded generously upwards: 480 samples from 48000 to 16000 with phase 0 give a bound of
    // 162, where at most 160 come out.
    return (size_t) (((uint64_t) n * rate_out_ + phase_) / rate_in_) + 2;
}

template <bool filter_input> void mtmd_linear_resampler::run(const float * in, size_t n, std::vector<float> & out) {
    size_t i = 0;
    // The first sample of a stream has no predecessor to interpolate from, so it only becomes
    // prev_ and produces nothing yet.
    if (!have_prev_ && n > 0) {
        prev_ = filter_input ? filter((double) in[0]) : (double) in[0];
        have_prev_ = true;
        i = 1;
    }
    double prev = prev_;
    uint64_t phase = phase_;
    const uint64_t step = rate_in_;
    const uint64_t span = rate_out_;
    for (; i < n; ++i) {
        const double cur = filter_input ? filter((double) in[i]) : (double) in[i];
        const double diff = cur - prev;
        // Makes the outputs between prev and cur. From 16000 to 48000 the phases 0, 16000 and
        // 32000 give the fractions 0, 1/3 and 2/3; from 48000 to 16000 one interval in three has
        // an output. The phase is an integer, so long streams do not drift.
        while (phase < span) {
            const double v = prev + diff * ((double) phase * inv_out_);
            out.push_back((float) (filter_input ? v : filter(v)));
            phase += step;
        }
        // The loop ends with phase >= span, so this unsigned subtraction cannot wrap.
        phase -= span;
        prev = cur;
    }
    prev_ = prev;
    phase_ = phase;
}

void mtmd_linear_resampler::process(const float * in, size_t n, std::vector<float> & out) {
    if (rate_in_ > rate_out_) {
        run<true>(in, n, out);
    } else {
        run<false>(in, n, out);
    }
}

void mtmd_linear_resampler::finish(std::vector<float> & out) {
    if (!have_prev_) {
        return;
    }
    const bool filter_input = rate_in_ > rate_out_;
    // From 48000 to 16000, four input samples make one output in process and a second one here,
    // which is ceil(4 / 3).
    while (phase_ < rate_out_) {
        out.push_back((float) (filter_input ? prev_ : filter(prev_)));
        phase_ += rate_in_;
    }
    phase_ -= rate_out_;
}

// ---- the public converter ----

struct mtmd_helper_resampler {
    bool passthrough = false;
    mtmd_linear_resampler conv;
    std::vector<float> out;   // reused by every conversion
};

// The caller owns the handle and releases it with mtmd_helper_resampler_free. Equal rates are
// handled here because the converter's own init refuses them.
mtmd_helper_resampler * mtmd_helper_resampler_init(int32_t rate_in, int32_t rate_out) {
    if (rate_in < 1 || rate_out < 1) {
        MTMD_HELPER_LOG_ERROR("%s: invalid sample rate %d -> %d\n", "mtmd_helper_resampler_init", rate_in, rate_out);
        return nullptr;
    }
    auto * r = new (std::nothrow) mtmd_helper_resampler;
    if (r == nullptr) {
        MTMD_HELPER_LOG_ERROR("%s: failed to initialize the resampler %d -> %d\n", "mtmd_helper_resampler_init",
                              rate_in, rate_out);
        return nullptr;
    }
    if (rate_in == rate_out) {
        r->passthrough = true;
    } else if (!r->conv.init(rate_in, rate_out, 8)) {
        delete r;
        MTMD_HELPER_LOG_ERROR("%s: failed to initialize the resampler %d -> %d\n", "mtmd_helper_resampler_init",
                              rate_in, rate_out);
        return nullptr;
    }
    return r;
}

// Returns the number of samples, or -1. The result belongs to the handle and holds until its next
// process call or its release, except for equal rates, where *out is the caller's own input.
// Successive calls continue one stream.
int64_t mtmd_helper_resampler_process(mtmd_helper_resampler * resampler, const float * in, size_t n_in,
                                      const float ** out) {
    if (resampler == nullptr || out == nullptr || (in == nullptr && n_in > 0)) {
        return -1;
    }
    if (resampler->passthrough) {
        *out = in;
        return (int64_t) n_in;
    }
    try {
        resampler->out.clear();
        resampler->out.reserve(resampler->conv.max_output(n_in) + 16);
        resampler->conv.process(in, n_in, resampler->out);
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: %s\n", "mtmd_helper_resampler_process", e.what());
        return -1;
    }
    *out = resampler->out.data();
    return (int64_t) resampler->out.size();
}

void mtmd_helper_resampler_free(mtmd_helper_resampler * resampler) { delete resampler; }
