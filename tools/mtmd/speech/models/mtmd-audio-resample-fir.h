// Two-band spectral synthesis for vocoder heads that predict two spectra per frame at two
// resolutions: one streaming inverse STFT per band, a FIR crossover that adds the filtered bands,
// and a polyphase FIR resampler that turns every rs_orig samples into rs_new. Everything streams:
// each push appends the samples that became final, finish the rest, to exactly
// ceil(hop_length * frames * rs_new / rs_orig) samples in all.
#pragma once

#include "audio/mtmd-audio-fft.h"

#include <cstdint>
#include <vector>

// One band's overlap-add state. Indices are absolute sample positions of the band signal.
struct mtmd_istft_band {
    int32_t n_fft = 0;
    mtmd_audio_cache cache;       // tables of n_fft and a periodic Hann window; no filters
    std::vector<float> ola_buf;   // overlap-add accumulator; element 0 is sample `base`
    std::vector<float> win_sum;   // accumulated squared window, same indexing
    int64_t base = 0;             // samples already drained
    std::vector<float> out;       // drained signal awaiting the crossover, zero-prefixed at start
    int64_t n_out = 0;            // values ever appended to `out`, the leading zeros included
    std::vector<float> fft_in;    // 8 n_fft floats of transform input and scratch
    std::vector<float> fft_out;   // 8 n_fft floats of transform output and scratch
};

// The crossover's centred FIR over two zero-padded band signals: out[t] = sum over j < taps of
// band0[t + j] mixer[j] + band1[t + j] mixer[taps + j], for t < n.
void mtmd_fir_crossover(const float * mixer, int32_t taps, const float * band0, const float * band1, int64_t n,
                        float * out);

// The polyphase resampler's blocks: out[b n_rows + j] = sum over k < len of bank[j len + k]
// x[b stride + k], for blocks b < n_blocks and rows j < n_rows. Each output is the same whatever
// the number of blocks in the call.
void mtmd_fir_resample(const float * bank, int32_t n_rows, int32_t len, const float * x, int64_t stride,
                       int64_t n_blocks, float * out);

class mtmd_audio_resample_fir {
public:
    // mixer: two FIR kernels of an odd tap count, band 0's first; resample: rs_new rows of rs_len
    // taps, row j giving output phase j, rs_len >= rs_orig with an even difference. Fatal otherwise.
    mtmd_audio_resample_fir(const std::vector<float> & mixer, const std::vector<float> & resample, int32_t n_fft0,
                            int32_t n_fft1, int32_t hop_length, int32_t rs_orig, int32_t rs_new);

    // count rows of n_fft0 + n_fft1 + 4 floats: band 0's n_fft0/2 + 1 log-magnitudes, as many
    // phases, then band 1's. Appends every sample that became final.
    void push_frames(const float * rows, int64_t count, std::vector<float> & output);
    // Appends the rest; nothing when no frame was pushed or when called again.
    void finish(std::vector<float> & output);

    int32_t row_size() const { return bands[0].n_fft + bands[1].n_fft + 4; }

private:
    void drain_band(mtmd_istft_band & band, int64_t limit);
    void mix_bands(std::vector<float> & output);
    void resample_blocks(bool final, std::vector<float> & output);

    mtmd_istft_band bands[2];
    std::vector<float> mixer;
    int32_t fir_kernel = 0;
    int32_t hop_length = 0;
    int64_t n_frames = 0;
    int64_t mix_base = 0;   // absolute index of element 0 of both bands' `out`
    int64_t n_mixed = 0;
    bool finished = false;
    std::vector<float> resample;
    int32_t rs_orig = 0;
    int32_t rs_new = 0;
    int32_t rs_pad = 0;
    std::vector<float> mixed;   // crossover output awaiting resampling; element 0 is `mixed_base`
    int64_t mixed_base = 0;
    int64_t mixed_total = 0;
    int64_t n_blocks = 0;
    std::vector<float> window;   // the input of the blocks of one call, zero outside the signal, reused
};
