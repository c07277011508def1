/*
 * Turns float samples into RIFF/WAVE bytes and hands finished audio to a caller as a pointer and a
 * byte count. The writers append to a byte vector, header first and PCM16 behind it. The hand-out
 * functions pick between the caller's own floats, with no copy, and a WAVE built in wav_buf, so
 * the pointer they give holds only while that vector stays unchanged. The incremental one carries
 * its position between calls in a progress struct, which has to be reset before another sample
 * buffer is used.
 */
#include "mtmd-helper-gen-wav.h"

#include "mtmd-gen-pipeline-base.h"
#include "base/mtmd-log.h"

#include <cmath>

namespace {

// Lowest byte first, as RIFF wants, whatever the byte order of the host: 0x01020304 goes out as 04
// 03 02 01.
void put_u32(std::vector<uint8_t> & buf, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        buf.push_back((uint8_t) (v >> (8 * i)));
    }
}

void put_u16(std::vector<uint8_t> & buf, uint16_t v) {
    buf.push_back((uint8_t) v);
    buf.push_back((uint8_t) (v >> 8));
}

void put_tag(std::vector<uint8_t> & buf, const char * tag) { buf.insert(buf.end(), tag, tag + 4); }

}   // namespace

int16_t wav_pcm16_sample(float x) {
    // written so that NaN takes the upper branch
    float v = x < 1.0f ? x : 1.0f;
    v = v > -1.0f ? v : -1.0f;
    // The scale is 32767 on both sides, so -1 gives -32767 and -32768 does not occur; 0.5 gives
    // 16383.5, rounded to 16384.
    return (int16_t) std::lround((double) v * 32767.0);
}

void wav_write_header(std::vector<uint8_t> & buf, uint32_t data_size, int32_t sample_rate, uint16_t channels) {
    // The RIFF size leaves out its own tag and size field, hence 44 - 8 = 36. Adding 36 to the
    // unknown marker would wrap round to 35.
    const uint32_t riff = data_size == MTMD_WAV_SIZE_UNKNOWN ? MTMD_WAV_SIZE_UNKNOWN : data_size + 36;
    put_tag(buf, "RIFF");
    put_u32(buf, riff);
    put_tag(buf, "WAVE");
    put_tag(buf, "fmt ");
    put_u32(buf, 16);
    put_u16(buf, 1);
    put_u16(buf, channels);
    put_u32(buf, (uint32_t) sample_rate);
    // Bytes per second: 48000 Hz with 2 channels gives 192000.
    put_u32(buf, (uint32_t) sample_rate * channels * 2u);
    put_u16(buf, (uint16_t) (channels * 2u));
    put_u16(buf, 16);
    put_tag(buf, "data");
    put_u32(buf, data_size);
}

void wav_append_pcm16(std::vector<uint8_t> & buf, const float * samples, size_t count) {
    const size_t at = buf.size();
    buf.resize(at + 2 * count);
    uint8_t * p = buf.data() + at;
    for (size_t i = 0; i < count; i++) {
        const uint16_t v = (uint16_t) wav_pcm16_sample(samples[i]);
        p[2 * i] = (uint8_t) v;
        p[2 * i + 1] = (uint8_t) (v >> 8);
    }
}

bool wav_write_pcm16(std::vector<uint8_t> & buf, const float * samples, size_t count, int32_t sample_rate,
                     uint16_t channels) {
    // checked before anything is read, so the limit holds whatever the caller passes
    if (count > MTMD_WAV_MAX_SAMPLES) {
        return false;
    }
    buf.reserve(buf.size() + 44 + 2 * count);
    // The cast cannot lose bits: at the largest count the data size is 0xFFFFFFDA and the RIFF
    // size 0xFFFFFFFE, still distinct from the unknown marker.
    wav_write_header(buf, (uint32_t) (2 * count), sample_rate, channels);
    wav_append_pcm16(buf, samples, count);
    return true;
}

bool wav_write_pcm16(std::vector<uint8_t> & buf, const std::vector<float> & samples, int32_t sample_rate,
                     uint16_t channels) {
    return wav_write_pcm16(buf, samples.data(), samples.size(), sample_rate, channels);
}

int32_t wav_hand_out_all(const float * samples, size_t count, std::vector<uint8_t> & wav_buf, int32_t wav,
                         int32_t sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) {
    if (wav == 0) {
        *data = samples;
        *n_bytes = count * sizeof(float);
    } else {
        // The writers append, so bytes left from an earlier hand-out would end up in front of the
        // header.
        wav_buf.clear();
        if (!wav_write_pcm16(wav_buf, samples, count, sample_rate, 1)) {
            return 1;
        }
        *data = wav_buf.data();
        *n_bytes = wav_buf.size();
    }
    if (n_samples != nullptr) {
        *n_samples = count;
    }
    return 0;
}

int32_t wav_hand_out_all(const std::vector<float> & samples, std::vector<uint8_t> & wav_buf, int32_t wav,
                         int32_t sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) {
    return wav_hand_out_all(samples.data(), samples.size(), wav_buf, wav, sample_rate, data, n_bytes, n_samples);
}

int32_t wav_hand_out_incremental(wav_hand_out_progress & progress, const std::vector<float> & samples,
                                 std::vector<uint8_t> & wav_buf, int32_t wav, bool stream, int32_t sample_rate,
                                 uint16_t channels, const std::function<bool()> & finish, const void ** data,
                                 size_t * n_bytes, size_t * n_samples) {
    *data = nullptr;
    *n_bytes = 0;
    if (n_samples != nullptr) {
        *n_samples = 0;
    }
    // frames are counted by dividing by it
    if (channels == 0) {
        return 1;
    }
    if (stream) {
        // Needs samples to have only grown since the last hand-out; a shorter vector would make
        // this unsigned difference wrap.
        const size_t fresh = samples.size() - progress.handed_out;
        if (n_samples != nullptr) {
            *n_samples = fresh / channels;
        }
        if (wav == 0) {
            *data = samples.data() + progress.handed_out;
            *n_bytes = fresh * sizeof(float);
            progress.handed_out = samples.size();
            return 0;
        }
        wav_buf.clear();
        if (!progress.header_written) {
            wav_write_header(wav_buf, MTMD_WAV_SIZE_UNKNOWN, sample_rate, channels);
            progress.header_written = true;
        }
        wav_append_pcm16(wav_buf, samples.data() + progress.handed_out, fresh);
        progress.handed_out = samples.size();
        *data = wav_buf.data();
        *n_bytes = wav_buf.size();
        return 0;
    }
    // finish may still append to samples, which is a reference, so its pointer and size are read
    // only afterwards.
    if (!finish()) {
        return 1;
    }
    if (wav == 0) {
        *data = samples.data();
        *n_bytes = samples.size() * sizeof(float);
    } else {
        wav_buf.clear();
        if (!wav_write_pcm16(wav_buf, samples, sample_rate, channels)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "output too large for WAV\n");
            return 1;
        }
        *data = wav_buf.data();
        *n_bytes = wav_buf.size();
    }
    if (n_samples != nullptr) {
        *n_samples = samples.size() / channels;
    }
    return 0;
}
