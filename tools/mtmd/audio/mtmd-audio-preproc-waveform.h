// The waveform preprocessors, whose encoders read samples rather than a spectrogram: the clip
// padded to whole encoder steps (muse_spark_audio; the speaker references of spk_ref and pockettts,
// cut to a length limit first), framed into columns (gemma4ua), or level-normalised and cut into
// chunks that repeat the encoder's receptive field as left context (vibevoice_asr). None has
// tables, so none is ever asked for shapes only.
#pragma once

#include "mtmd-audio-preproc.h"

#include <cstdint>
#include <vector>

// One record of the clip followed by zeros up to a multiple of the product of audio_patch_sizes;
// an empty clip gives an empty record.
class mtmd_audio_preprocessor_muse_spark_audio : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};

// muse_spark_audio's record of at most the first limit_s seconds; a longer reference is cut with a
// warning.
class mtmd_audio_preprocessor_spk_ref : public mtmd_audio_preprocessor_muse_spark_audio {
public:
    mtmd_audio_preprocessor_spk_ref(const mtmd_hparams & hparams, int32_t limit_s) :
        mtmd_audio_preprocessor_muse_spark_audio(hparams), limit_s(limit_s) {}
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    int32_t limit_s;
};

// The first 30 seconds at most, padded to a multiple of 120 mimi_downsample samples.
class mtmd_audio_preprocessor_pockettts : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};

// Columns of n_mel_bins consecutive samples, the last one zero-filled.
class mtmd_audio_preprocessor_gemma4ua : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};

// The clip brought to -25 dBFS RMS (its peak kept below full scale), padded to whole encoder steps
// and cut into chunks of audio_chunk_len seconds, each after the first preceded by up to
// audio_receptive_field samples of the previous one (its audio_n_ctx).
class mtmd_audio_preprocessor_vibevoice_asr : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;
};
