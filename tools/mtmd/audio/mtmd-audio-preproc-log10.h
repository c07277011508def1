// The base-10 log-mel preprocessors that pad, normalise and shape their spectrograms themselves:
// qwen3a (800-frame chunks padded to a multiple of 100), dots3note (fixed time windows, each
// clamp-normalised over its valid frames), higgs_audio (dots3note's windows without a too short
// tail), granite_speech (frame pairs stacked into one column), lfm3a (offset scaling only) and
// inkling (values quantised to 16 levels); with the padding, normalisation and record helpers
// they share.
#pragma once

#include "mtmd-audio-preproc.h"

#include <cstdint>
#include <vector>

// x of n samples with p samples reflected on each side, the edge sample not repeated; a reflected
// index outside the clip gives 0.
std::vector<float> mtmd_audio_reflect_pad(const float * x, int64_t n, int64_t p);

// Every value v of the first n_cols columns of mel becomes (max(v, M - 8) + 4) / 4, M their maximum.
void mtmd_audio_clamp_normalise(mtmd_audio_mel & mel, int64_t n_cols);

class mtmd_audio_preprocessor_qwen3a : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_dots3note : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_higgs_audio : public mtmd_audio_preprocessor_dots3note {
public:
    using mtmd_audio_preprocessor_dots3note::mtmd_audio_preprocessor_dots3note;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};

class mtmd_audio_preprocessor_granite_speech : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_lfm3a : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_inkling : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};
