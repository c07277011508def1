/*
 * Reads audio held in memory through libsndfile and turns it into mono floats at a requested rate.
 * The memory_file callbacks give libsndfile a seekable view of the buffer, and both the probe and
 * the decoder open it through open_memory. The decoder then reads blocks of interleaved frames,
 * pushes them through the converter, which mixes and resamples, and calls finish once to collect
 * the tail.
 */
#include "mtmd-helper-audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// libsndfile's virtual file over a buffer in memory.
struct memory_file {
    // Borrowed bytes, which must stay valid while the handle is open. The callbacks keep pos
    // between 0 and size.
    const unsigned char * data;
    sf_count_t size;
    sf_count_t pos;
};

sf_count_t memory_file_length(void * user) { return static_cast<memory_file *>(user)->size; }

sf_count_t memory_file_seek(sf_count_t offset, int whence, void * user) {
    auto * f = static_cast<memory_file *>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR) {
        base = f->pos;
    } else if (whence == SEEK_END) {
        base = f->size;
    }
    // Compares the offset with the room on either side, so pos never leaves the buffer. With size
    // 100 and pos 90, SEEK_CUR by 10 lands on the end and is accepted, while 11 returns -1 and
    // leaves pos alone.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > f->size - base)) {
        return -1;
    }
    f->pos = base + offset;
    return f->pos;
}

sf_count_t memory_file_read(void * ptr, sf_count_t count, void * user) {
    auto * f = static_cast<memory_file *>(user);
    // Reads are cut at the end of the buffer: with 10 bytes left, a request for 32 gives 10 and
    // the next one 0.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->size - f->pos));
    if (n > 0) {
        memcpy(ptr, f->data + f->pos, (size_t) n);
        f->pos += n;
    }
    return n;
}

// The handle is opened with SFM_READ only, so this just fills the table's write slot.
sf_count_t memory_file_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t memory_file_tell(void * user) { return static_cast<memory_file *>(user)->pos; }

struct sndfile_closer {
    void operator()(SNDFILE * f) const { sf_close(f); }
};
using sndfile_ptr = std::unique_ptr<SNDFILE, sndfile_closer>;

// Null when the bytes are no audio file libsndfile reads; `file` must outlive the handle.
sndfile_ptr open_memory(memory_file & file, SF_INFO & info) {
    static SF_VIRTUAL_IO io = {memory_file_length, memory_file_seek, memory_file_read, memory_file_write,
                               memory_file_tell};
    // libsndfile expects a cleared format field when it opens a file for reading.
    memset(&info, 0, sizeof(info));
    sndfile_ptr f(sf_open_virtual(&io, SFM_READ, &info, &file));
    // Callers divide by the sample rate and size buffers by the channel count, so a handle is
    // given out only when both are at least 1.
    if (f && (info.channels < 1 || info.samplerate < 1)) {
        f.reset();
    }
    return f;
}

}   // namespace

bool mtmd_helper_audio_probe(const unsigned char * buf, size_t len, mtmd_helper_audio_format & format) {
    if (len > (size_t) std::numeric_limits<sf_count_t>::max()) {
        return false;
    }
    memory_file file = {buf, (sf_count_t) len, 0};
    SF_INFO info;
    sndfile_ptr f = open_memory(file, info);
    if (!f) {
        return false;
    }
    format.sample_rate = info.samplerate;
    format.n_channels = info.channels;
    // SF_COUNT_MAX is how libsndfile reports an unknown length; it becomes -1, like a negative
    // count.
    format.n_frames = info.frames >= 0 && info.frames != SF_COUNT_MAX ? (int64_t) info.frames : -1;
    return true;
}

bool mtmd_audio_mono_converter::init(int32_t rate_in, int32_t rate_out, int32_t n_channels) {
    if (rate_in < 1 || rate_out < 1 || n_channels < 1) {
        return false;
    }
    n_channels_ = n_channels;
    convert_ = rate_in != rate_out;
    return !convert_ || conv_.init(rate_in, rate_out, 4);
}

// Appends to out. Mono input is used in place, while other input is mixed into mono_, a scratch
// buffer kept between calls.
void mtmd_audio_mono_converter::push(const float * frames, size_t n_frames, std::vector<float> & out) {
    const float * mono = frames;
    if (n_channels_ > 1) {
        mono_.resize(n_frames);
        const size_t nc = (size_t) n_channels_;
        const float scale = 1.0f / (float) n_channels_;
        if (nc == 2) {
            for (size_t i = 0; i < n_frames; ++i) {
                mono_[i] = (frames[2 * i] + frames[2 * i + 1]) * scale;
            }
        } else {
            for (size_t i = 0; i < n_frames; ++i) {
                float sum = 0.0f;
                for (size_t c = 0; c < nc; ++c) {
                    sum += frames[i * nc + c];
                }
                mono_[i] = sum * scale;
            }
        }
        mono = mono_.data();
    }
    if (convert_) {
        conv_.process(mono, n_frames, out);
    } else {
        out.insert(out.end(), mono, mono + n_frames);
    }
}

void mtmd_audio_mono_converter::finish(std::vector<float> & out) {
    if (convert_) {
        conv_.finish(out);
    }
}

bool mtmd_helper_decode_audio_mono(const unsigned char * buf, size_t len, int32_t rate, std::vector<float> & out) {
    out.clear();
    if (len > (size_t) std::numeric_limits<sf_count_t>::max()) {
        return false;
    }
    memory_file file = {buf, (sf_count_t) len, 0};
    SF_INFO info;
    sndfile_ptr f = open_memory(file, info);
    mtmd_audio_mono_converter conv;
    if (!f || info.frames < 0 || info.frames == SF_COUNT_MAX || !conv.init(info.samplerate, rate, info.channels)) {
        return false;
    }
    // the count the file states, at the output rate
    const uint64_t want =
        ((uint64_t) info.frames * (uint64_t) rate + (uint64_t) info.samplerate - 1) / (uint64_t) info.samplerate;
    // The count is rounded up: 1000 frames at 44100 Hz become 363 samples at 16000 Hz. conv.init
    // has already turned down rates below 1, so the division is by a positive number.
    if (want > std::numeric_limits<uint32_t>::max()) {
        return false;   // more samples than a bitmap counts
    }
    out.reserve((size_t) want + 16);
    const sf_count_t block = 16384;
    std::vector<float> frames((size_t) block * (size_t) info.channels);
    sf_count_t n_read = 0;
    while (n_read < info.frames) {
        const sf_count_t got = sf_readf_float(f.get(), frames.data(), std::min(block, info.frames - n_read));
        // A file that ends before its stated length stops the loop, and the samples read so far
        // are kept.
        if (got <= 0) {
            break;
        }
        conv.push(frames.data(), (size_t) got, out);
        n_read += got;
    }
    // Stated frames of which none could be read are a failure, while a file that states zero
    // frames succeeds with no samples.
    if (n_read == 0 && info.frames > 0) {
        return false;
    }
    conv.finish(out);
    if (out.size() < want) {
        out.resize((size_t) want, 0.0f);
    }
    // Checked again because output longer than the stated count is not trimmed.
    return out.size() <= std::numeric_limits<uint32_t>::max();
}
