// RIFF/WAVE output of the speech pipelines: a 44-byte header and signed 16-bit little-endian PCM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

// Data size of a streamed WAVE whose length is not known yet.
constexpr uint32_t MTMD_WAV_SIZE_UNKNOWN = 0xFFFFFFFFu;
// Largest sample count whose RIFF size (2 x count + 36) stays below 0xFFFFFFFF.
constexpr size_t MTMD_WAV_MAX_SAMPLES = 0x7FFFFFEDu;

// One sample as PCM16: clamped to [-1, 1] (NaN as 1), times 32767, rounded half away from zero.
int16_t wav_pcm16_sample(float x);
// Appends the 44 header bytes; data_size MTMD_WAV_SIZE_UNKNOWN also marks the RIFF size unknown.
void wav_write_header(std::vector<uint8_t> & buf, uint32_t data_size, int32_t sample_rate, uint16_t channels);
void wav_append_pcm16(std::vector<uint8_t> & buf, const float * samples, size_t count);
// Header with the data size and the samples; false (buffer untouched) above MTMD_WAV_MAX_SAMPLES.
bool wav_write_pcm16(std::vector<uint8_t> & buf, const float * samples, size_t count, int32_t sample_rate,
                     uint16_t channels);
bool wav_write_pcm16(std::vector<uint8_t> & buf, const std::vector<float> & samples, int32_t sample_rate,
                     uint16_t channels);
// The whole mono audio of a once-at-end pipeline: float32 bytes of samples (wav 0) or a WAVE of
// them in wav_buf; n_samples (when given) gets the count. 1, with nothing handed out, when the
// WAVE would be too large.
int32_t wav_hand_out_all(const float * samples, size_t count, std::vector<uint8_t> & wav_buf, int32_t wav,
                         int32_t sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples);
int32_t wav_hand_out_all(const std::vector<float> & samples, std::vector<uint8_t> & wav_buf, int32_t wav,
                         int32_t sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples);

// What one request of an incremental pipeline has handed out; the pipeline's reset clears it.
struct wav_hand_out_progress {
    size_t handed_out = 0;         // samples, all channels
    bool header_written = false;   // the streamed WAVE's header went out with an earlier hand-out

    void reset() {
        handed_out = 0;
        header_written = false;
    }
};

// The hand-out of a pipeline that produces audio as it goes. With stream, the samples produced
// since the last hand-out: float32 bytes (wav 0), or PCM16 in wav_buf behind a header of unknown
// size on the first hand-out only, so the chunks join to one WAVE stream. Without stream, finish
// runs first (1 when it fails) and the whole buffer goes out, as a WAVE when wav is set (1, logged,
// when too large). n_samples (when given) counts frames; the byte count covers every channel.
int32_t wav_hand_out_incremental(wav_hand_out_progress & progress, const std::vector<float> & samples,
                                 std::vector<uint8_t> & wav_buf, int32_t wav, bool stream, int32_t sample_rate,
                                 uint16_t channels, const std::function<bool()> & finish, const void ** data,
                                 size_t * n_bytes, size_t * n_samples);
