// Media bytes into bitmaps: audio through libsndfile (mixed down to mono and converted to the
// audio encoder's rate), pictures through stb_image, WebP pictures and videos through the video
// decoder; the buffer's kind is told by its first bytes.
#include "image/mtmd-bitmap.h"
#include "mtmd-helper-audio.h"
#include "base/mtmd-helper-log.h"
#include "video/mtmd-helper-video.h"
#include "mtmd.h"

#include "hub/sha256.h"

#include <stb/stb_image.h>

#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// The length is tested first, so a buffer too short for the tag gives false and is not read past
// its end.
bool starts_with(const unsigned char * buf, size_t len, size_t at, const char * tag) {
    const size_t n = strlen(tag);
    return len >= at + n && memcmp(buf + at, tag, n) == 0;
}

// WAVE, an ID3 tag (MP3), an MPEG frame sync, FLAC.
bool looks_like_audio(const unsigned char * buf, size_t len) {
    // Twelve bytes cover the longest test, "RIFF", a 4-byte size and "WAVE", and also make buf[0]
    // and buf[1] readable.
    if (len < 12) {
        return false;
    }
    // An MPEG frame starts with eleven set bits. FF FB passes, since FB & E0 is E0, while a JPEG's
    // FF D8 does not, since D8 & E0 is C0.
    return (starts_with(buf, len, 0, "RIFF") && starts_with(buf, len, 8, "WAVE")) || starts_with(buf, len, 0, "ID3") ||
           (buf[0] == 0xFF && (buf[1] & 0xE0) == 0xE0) || starts_with(buf, len, 0, "fLaC");
}

bool looks_like_webp(const unsigned char * buf, size_t len) {
    return len >= 12 && starts_with(buf, len, 0, "RIFF") && starts_with(buf, len, 8, "WEBP");
}

mtmd_helper_bitmap_result decode_audio(mtmd_context * ctx, const unsigned char * buf, size_t len, bool sizes_only,
                                       const std::string & id) {
    mtmd_helper_bitmap_result out;
    // A missing context takes the same path as a model without audio input.
    const int32_t rate = ctx != nullptr ? mtmd_get_audio_sample_rate(ctx) : -1;
    if (rate < 0) {
        MTMD_HELPER_LOG_ERROR("This model does not support audio input\n");
        return out;
    }
    std::vector<float> samples;
    if (!mtmd_helper_decode_audio_mono(buf, len, rate, samples)) {
        MTMD_HELPER_LOG_ERROR("Unable to read WAV audio file from buffer\n");
        return out;
    }
    // With sizes_only the file is still decoded in full, as the sample count comes from the
    // decoded samples; only the samples themselves are left out.
    out.bitmap = mtmd_bitmap_init_from_audio(samples.size(), sizes_only ? nullptr : samples.data());
    mtmd_bitmap_set_id(out.bitmap, id.c_str());
    return out;
}

// Null when stb_image cannot read the bytes as a picture.
mtmd_bitmap * decode_image(const unsigned char * buf, size_t len, bool sizes_only, const std::string & id) {
    // stb_image takes the length as an int, so a larger buffer is turned away before the casts
    // below.
    if (len > (size_t) INT_MAX) {
        return nullptr;
    }
    int nx = 0;
    int ny = 0;
    int n_channels = 0;
    if (sizes_only) {
        // the size alone, without decoding the pixels
        if (stbi_info_from_memory(buf, (int) len, &nx, &ny, &n_channels) == 0) {
            return nullptr;
        }
        return mtmd_bitmap_init((uint32_t) nx, (uint32_t) ny, nullptr);
    }
    // The last argument makes stb_image deliver three channels whatever the picture has;
    // n_channels still reports the picture's own count.
    unsigned char * pixels = stbi_load_from_memory(buf, (int) len, &nx, &ny, &n_channels, 3);
    if (pixels == nullptr) {
        return nullptr;
    }
    mtmd_bitmap * bitmap = nullptr;
    // The pixels belong to this function until they are freed, so an exception from the bitmap's
    // creation must release them before it travels on.
    try {
        bitmap = mtmd_bitmap_init((uint32_t) nx, (uint32_t) ny, pixels);
    } catch (...) {
        stbi_image_free(pixels);
        throw;
    }
    stbi_image_free(pixels);
    mtmd_bitmap_set_id(bitmap, id.c_str());
    return bitmap;
}

// WebP always goes through the built-in decoder.
mtmd_helper_params webp_params(const mtmd_helper_params & params) {
    // Works on a copy, so the caller's decoder choice still holds for videos.
    mtmd_helper_params copy = params;
    copy.video_decoder = nullptr;
    return copy;
}

// The first frame of a WebP picture; null when it cannot be decoded.
mtmd_bitmap * decode_webp(const unsigned char * buf, size_t len, bool sizes_only, const std::string & id,
                          const mtmd_helper_params & params) {
    mtmd_helper_video_info info;
    std::unique_ptr<mtmd_helper_video> video(video_open(nullptr, buf, len, webp_params(params), info));
    if (video == nullptr) {
        return nullptr;
    }
    // Opening has already filled in the dimensions, so the decoder need not be started.
    if (sizes_only) {
        return mtmd_bitmap_init(info.width, info.height, nullptr);
    }
    // The order matters: the video is configured, started and marked alive before the first frame
    // is asked for.
    configure(*video, mtmd_helper_video_plan(), info, 0.0f);
    if (!start(*video, info, 0.0f)) {
        return nullptr;
    }
    video->alive = true;
    mtmd_bitmap * frame = read_next_frame(*video);
    if (frame == nullptr) {
        return nullptr;
    }
    // The frame comes from the video reader, so both marks are cleared to make it count as a still
    // picture.
    mtmd_bitmap_set_mergeable(frame, false);
    mtmd_bitmap_set_is_video(frame, false);
    mtmd_bitmap_set_id(frame, id.c_str());
    return frame;
}

mtmd_helper_bitmap_result decode_video(mtmd_context * ctx, const char * path, const unsigned char * buf, size_t len,
                                       const std::string & id, const mtmd_helper_params & params) {
    mtmd_helper_bitmap_result out;
    std::shared_ptr<mtmd_helper_video> video(mtmd_helper_video_init(ctx, path, buf, len, params, &out.error));
    if (video == nullptr) {
        MTMD_HELPER_LOG_ERROR("%s: failed to decode buffer as either image/audio/video\n",
                              "mtmd_helper_bitmap_init_impl");
        return out;
    }
    video->id = id;
    // The bitmap gets only a raw pointer to the video and pulls frames from it later. The shared
    // pointer moved into out.video is what keeps the video alive, so a caller must hold it for as
    // long as the bitmap may be read.
    out.bitmap = mtmd_bitmap_init_lazy(id.c_str(), video.get(), mtmd_helper_video_read_next);
    mtmd_bitmap_set_is_video(out.bitmap, true);
    out.video = std::move(video);
    return out;
}

}   // namespace

// These values also stand in wherever a caller passes null parameters.
mtmd_helper_params mtmd_helper_params_default(void) {
    mtmd_helper_params p;
    p.video_fps = 4.0f;
    p.video_ffmpeg_dir = nullptr;
    p.video_timestamp_interval = 5000;
    p.video_no_soundtrack = false;
    p.video_decoder = nullptr;
    p.video_max_audio_seconds = 600;
    p.video_max_audio_mib = 64;
    p.video_max_frames = 768;
    p.video_decode_timeout_ms = 120000;
    return p;
}

mtmd_helper_bitmap_result mtmd_helper_bitmap_init_from_buf(mtmd_context * ctx, const unsigned char * buf, size_t len,
                                                           bool sizes_only, const mtmd_helper_params * params) {
    const mtmd_helper_params copy = params != nullptr ? *params : mtmd_helper_params_default();
    return mtmd_helper_bitmap_init_impl(ctx, nullptr, buf, len, sizes_only, &copy);
}

// Tries the kinds in a fixed order: audio by its first bytes, then stb_image, then WebP, and video
// for whatever is left. A buffer taken for audio or WebP is not tried as anything else when its
// decoding fails. Standard exceptions are logged and become an empty result.
mtmd_helper_bitmap_result mtmd_helper_bitmap_init_impl(mtmd_context * ctx, const char * path, const unsigned char * buf,
                                                       size_t len, bool sizes_only, const mtmd_helper_params * params) {
    const mtmd_helper_params copy = params != nullptr ? *params : mtmd_helper_params_default();
    if (buf == nullptr && len > 0) {
        MTMD_HELPER_LOG_ERROR("%s: no buffer\n", "mtmd_helper_bitmap_init_impl");
        return mtmd_helper_bitmap_result();
    }
    static const unsigned char empty = 0;
    // Null with a length of zero is allowed; pointing at a real byte gives the hash and the format
    // checks a valid address, while len stays 0.
    if (buf == nullptr) {
        buf = &empty;
    }
    try {
        // The id is a hash of the contents, so equal bytes get equal ids. A request for sizes
        // alone skips the hashing and has an empty id.
        const std::string id = sizes_only ? std::string() : sha256_hex(buf, len);
        if (looks_like_audio(buf, len)) {
            return decode_audio(ctx, buf, len, sizes_only, id);
        }
        mtmd_helper_bitmap_result out;
        out.bitmap = decode_image(buf, len, sizes_only, id);
        if (out.bitmap != nullptr) {
            return out;
        }
        if (looks_like_webp(buf, len)) {
            out.bitmap = decode_webp(buf, len, sizes_only, id, copy);
            if (out.bitmap == nullptr) {
                MTMD_HELPER_LOG_ERROR("%s: failed to decode webp buffer\n", "mtmd_helper_bitmap_init_impl");
            }
            return out;
        }
        // An empty buffer goes on as null, so the placeholder byte is not taken for data and the
        // path is left as the source.
        return decode_video(ctx, path, len > 0 ? buf : nullptr, len, id, copy);
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: error: %s\n", "mtmd_helper_bitmap_init_impl", e.what());
        return mtmd_helper_bitmap_result();
    }
}

// Returns 0 when the kind was recognised and 1 otherwise. The kinds are 1 for a picture, 2 for
// audio and 3 for a video. The info is reset before anything is read, so fields that do not apply
// keep their defaults.
int32_t mtmd_helper_probe_media(const unsigned char * buf, size_t len, const mtmd_helper_params * params,
                                mtmd_helper_media_info * info) {
    (void) params;
    if (info == nullptr) {
        return 1;
    }
    *info = mtmd_helper_media_info();
    if (buf == nullptr) {
        return 1;
    }
    if (looks_like_audio(buf, len)) {
        mtmd_helper_audio_format f;
        if (!mtmd_helper_audio_probe(buf, len, f)) {
            return 1;
        }
        info->kind = 2;
        info->sample_rate = f.sample_rate;
        // With an unknown length the duration keeps its default; 48000 frames at 16000 Hz give 3
        // seconds.
        if (f.n_frames >= 0 && f.sample_rate != 0) {
            info->duration = (float) ((double) f.n_frames / (double) f.sample_rate);
        }
        return 0;
    }
    int nx = 0;
    int ny = 0;
    int n_channels = 0;
    if (len <= (size_t) INT_MAX && stbi_info_from_memory(buf, (int) len, &nx, &ny, &n_channels) != 0) {
        info->kind = 1;
        info->width = nx;
        info->height = ny;
        return 0;
    }
    const bool webp = looks_like_webp(buf, len);
    const mtmd_helper_params copy = params != nullptr ? *params : mtmd_helper_params_default();
    try {
        mtmd_helper_video_info v;
        std::unique_ptr<mtmd_helper_video> video(video_open(nullptr, buf, len, webp ? webp_params(copy) : copy, v));
        if (video == nullptr) {
            return 1;
        }
        // A WebP is opened by the video decoder but reported as a picture, so its duration and
        // frame count are left unset.
        info->kind = webp ? 1 : 3;
        info->width = (int32_t) v.width;
        info->height = (int32_t) v.height;
        if (!webp) {
            info->duration = v.duration;
            info->n_frames = v.n_frames;
        }
        return 0;
    } catch (const std::exception &) {
        return 1;
    }
}
