// Audio files in memory read through libsndfile: their format, and their samples mixed down to
// mono at a chosen rate.
#pragma once

#include "audio/mtmd-helper-resampler.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct mtmd_helper_audio_format {
    int32_t sample_rate = 0;
    int32_t n_channels = 0;
    int64_t n_frames = -1;   // -1 when the file does not say
};

// False when libsndfile cannot open the bytes as audio.
bool mtmd_helper_audio_probe(const unsigned char * buf, size_t len, mtmd_helper_audio_format & format);

// Mixes interleaved frames down to mono (the channels' average) and converts them to the output
// rate with a fourth-order low-pass, block by block.
class mtmd_audio_mono_converter {
public:
    // False when a rate is below 1 or there is no channel.
    bool init(int32_t rate_in, int32_t rate_out, int32_t n_channels);
    void push(const float * frames, size_t n_frames, std::vector<float> & out);
    // The outputs after the last frame (none when the rates are equal).
    void finish(std::vector<float> & out);

private:
    int32_t n_channels_ = 0;
    bool convert_ = false;
    mtmd_linear_resampler conv_;
    std::vector<float> mono_;
};

// The whole file as mono samples at `rate`: ceil(frames * rate / file rate) of them, from the
// frame count the file states (zeros for what could not be read). False when the bytes cannot be
// opened or read as audio.
bool mtmd_helper_decode_audio_mono(const unsigned char * buf, size_t len, int32_t rate, std::vector<float> & out);
