// The natural-log mel preprocessors of the magnitude spectrum, floored and otherwise left as they
// are: gemma4a (30-second windows framed semi-causally), mimo_audio (the whole clip, centred frames)
// and the qwen3tts speaker encoder (the whole clip, padded by half of frame minus hop).
#pragma once

#include "mtmd-audio-preproc.h"

#include <cstdint>
#include <vector>

class mtmd_audio_preprocessor_gemma4a : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    // A last window too short for one frame is skipped; a clip of only such a window is refused.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_mimo_audio : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_qwen3tts_spk : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};
