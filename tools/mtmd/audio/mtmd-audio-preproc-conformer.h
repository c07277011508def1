// The natural-log mel preprocessors of conformer-style speech encoders, on a pre-emphasised,
// zero-padded signal: conformer and d1omni (a clip bounded to half a second … 30 seconds) normalise
// every band inside the log-mel routine; parakeet takes window and bank from the model file and
// normalises afterwards; nemotron_transcribe cuts parakeet's spectrogram to the clip instead.
#pragma once

#include "mtmd-audio-preproc.h"

#include <cstdint>
#include <vector>

class mtmd_audio_preprocessor_conformer : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    // False also for a clip of fewer than two hops, whose bands have no deviation.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_d1omni : public mtmd_audio_preprocessor_conformer {
public:
    using mtmd_audio_preprocessor_conformer::mtmd_audio_preprocessor_conformer;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};

class mtmd_audio_preprocessor_parakeet : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    // False also for a clip of fewer than two hops, whose bands have no deviation.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
    // The front end shared with nemotron_transcribe: pre-emphasis, half a frame of zeros on each
    // side, the natural-log mel of the model's window and bank; n_samples of mel = its frames.
    bool log_mel(const float * samples, int64_t n_samples, mtmd_audio_mel & mel, bool dims_only);

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_nemotron_transcribe : public mtmd_audio_preprocessor_parakeet {
public:
    using mtmd_audio_preprocessor_parakeet::mtmd_audio_preprocessor_parakeet;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};
