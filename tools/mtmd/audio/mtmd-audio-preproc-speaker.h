// The speaker-reference feature preprocessors of the voice-cloning generators, computed whole on
// the CPU: zonos3_spk's Kaldi filter bank of the first minute, and chatterbox_ref's five inputs
// of one reference (a filter bank, two 16 kHz log-mels of different lengths, a 24 kHz magnitude
// log-mel of the reference upsampled by 3/2, and the 40-band energies of the silence-trimmed
// reference in whole partial windows).
#pragma once

#include "mtmd-audio-preproc.h"

#include <cstdint>
#include <vector>

class mtmd_audio_preprocessor_zonos3_spk : public mtmd_audio_preprocessor {
public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override;
    // False for fewer than 400 samples.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    mtmd_audio_cache cache;
};

class mtmd_audio_preprocessor_chatterbox_ref : public mtmd_audio_preprocessor {
public:
    // has_perceiver: the projector has the perceiver tokenizer (a 6-second second spectrogram, no
    // loudness normalisation).
    mtmd_audio_preprocessor_chatterbox_ref(const mtmd_hparams & hparams, bool has_perceiver) :
        mtmd_audio_preprocessor(hparams), has_perceiver(has_perceiver) {}
    void initialize() override;
    // False when a feature cannot be made: fewer than 400 samples, or nothing left after trimming
    // silence; out may then hold the records made before.
    bool process(const float * samples, int64_t n_samples, std::vector<mtmd_audio_mel> & out, bool dims_only) override;

    bool has_perceiver;
    mtmd_audio_cache fbank_cache;
    mtmd_audio_cache tokenizer_cache;
    mtmd_audio_cache decoder_cache;
    mtmd_audio_cache voice_cache;
};

// The signal resampled to 3/2 of its rate with a Hann-tapered windowed sinc of 32 taps, in double:
// floor(3m/2) samples, output 3j on input 2j.
std::vector<float> mtmd_audio_upsample_3_2(const float * samples, int64_t m);

// The voice-encoder frame count for T frames: whole partial windows of 160 frames at a step of 77,
// a last window kept when at least 80 % of it is covered.
int64_t mtmd_voice_partial_frames(int64_t T);
