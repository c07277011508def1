// The video object behind a lazy bitmap: frame plans by model pairing, frame selection, time
// labels and, for lfm3vl with lfm3a, pieces of the soundtrack between frame pairs.
#include "mtmd-helper-video.h"

#include "image/mtmd-bitmap.h"
#include "context/mtmd-context.h"
#include "mtmd-helper-ffmpeg.h"
#include "base/mtmd-helper-log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// A malloc copy for the caller; null when out of memory.
char * malloc_copy(const std::string & s) {
    // The size + 1 bytes take in the terminating zero, so the copy is a complete C string.
    char * out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out != nullptr) {
        memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

// In the default rounding mode halves go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4,
// where std::lround would give 3 and 4. The frame indices picked in configure depend on this.
int32_t round_even(double v) { return (int32_t) std::nearbyint(v); }

}   // namespace

// Frees only what was queued and not yet handed out: read_next clears each pointer as it passes
// the bitmap on, and from then on the bitmap is the caller's.
mtmd_helper_video_seq::~mtmd_helper_video_seq() {
    mtmd_bitmap_free(pending_frame);
    mtmd_bitmap_free(pending_audio);
}

// The one place where the decoder is closed. The failure paths of video_open and
// mtmd_helper_video_init just drop their unique_ptr and rely on this; the handle is still null
// when open itself failed.
mtmd_helper_video::~mtmd_helper_video() {
    if (handle != nullptr && decoder.close != nullptr) {
        decoder.close(handle);
    }
}

namespace {

// The built-in decoder's reason for a failed read, kept as the video's error.
bool note_decoder_error(mtmd_helper_video & video, bool ok) {
    // The first error stays. At the plain end of the stream ffmpeg_error is empty, so error stays
    // empty too, and that is how read_next tells an end (-1) from a failure (-2). A caller's own
    // decoder is left out because its handle is not one ffmpeg_error can read.
    if (!ok && video.builtin && video.error.empty()) {
        video.error = ffmpeg_error(video.handle);
    }
    return ok;
}

}   // namespace

// Needs configure to have run: it sets width and height and sizes frame_buffer to match.
bool mtmd_helper_video::read_frame() {
    return note_decoder_error(*this, decoder.read_frame(handle, frame_buffer.data(), width, height));
}

// A null destination drops the frame but still moves the stream on by one. The size must be the
// same as in read_frame, since it tells the decoder how much makes up one frame.
bool mtmd_helper_video::skip_frame() {
    return note_decoder_error(*this, decoder.read_frame(handle, nullptr, width, height));
}

// The returned text belongs to the video: it must not be freed and must not be used after the
// video is gone.
const char * mtmd_helper_video_error(const mtmd_helper_video * video) {
    return video != nullptr ? video->error.c_str() : "";
}

// Fills info and gives back a video whose decoder is open but not started. The error string is
// written only for the built-in decoder; with a caller's decoder it keeps what it held.
mtmd_helper_video * video_open(const char * path, const unsigned char * buf, size_t len,
                               const mtmd_helper_params & params, mtmd_helper_video_info & info, std::string * error) {
    mtmd_helper_video_decoder table;
    const bool builtin = params.video_decoder == nullptr;
    if (!builtin) {
        table = *params.video_decoder;
    } else {
        table = ffmpeg_decoder_table();
        table.user_data = const_cast<char *>(params.video_ffmpeg_dir);
    }
    // start and get_soundtrack may be null and are tested where they are used; the other three are
    // called without a test.
    if (table.open == nullptr || table.read_frame == nullptr || table.close == nullptr) {
        MTMD_HELPER_LOG_ERROR("%s: the video decoder must have open, read_frame and close\n", "video_open");
        return nullptr;
    }
    // Owned from before the open, so each return below also closes a handle that was opened.
    std::unique_ptr<mtmd_helper_video> video(new mtmd_helper_video());
    video->decoder = table;
    video->builtin = builtin;
    video->max_frames = std::max(params.video_max_frames, 0);
    info = mtmd_helper_video_info();
    if (builtin) {
        // Negative settings become 0, which leaves the bound off.
        ffmpeg_limits limits;
        limits.timeout_ms = std::max(params.video_decode_timeout_ms, 0);
        limits.max_audio_seconds = std::max(params.video_max_audio_seconds, 0);
        limits.max_audio_mib = std::max(params.video_max_audio_mib, 0);
        std::string why;
        // Called directly rather than through table.open, which has no way to pass the limits or
        // to give back the reason.
        video->handle = ffmpeg_open_limited(params.video_ffmpeg_dir, limits, path, buf, len, &info, why);
        if (error != nullptr) {
            *error = why;
        }
    } else {
        video->handle = table.open(table.user_data, path, buf, len, &info);
    }
    // Written as a negation so that a NaN rate is refused as well. configure and the index
    // arithmetic divide by this rate, so it has to be above 0 from here on. A decoder that opened
    // but reported no usable size or rate is closed by the destructor.
    if (video->handle == nullptr || info.width == 0 || info.height == 0 || !(info.fps > 0.0f)) {
        MTMD_HELPER_LOG_ERROR("%s: the video decoder failed to open the video\n", "video_open");
        return nullptr;
    }
    return video.release();
}

// Picks the mode from the loaded projectors: 1 for LFM3VL alone, 2 for LFM3VL with LFM3A, 3 for
// QWEN3VL_MERGER. With other models the default plan goes back unchanged. When the frame count or
// rate is unknown, only the mode and the 2 fps rate are set, and configure then works from the
// rate instead of a fixed count.
mtmd_helper_video_plan mtmd_helper_video_plan_get(mtmd_context * ctx, uint32_t width, uint32_t height, int32_t n_frames,
                                                  float fps) {
    mtmd_helper_video_plan plan;
    if (ctx == nullptr || ctx->model_v == nullptr) {
        return plan;
    }
    const projector_type v = ctx->model_v->proj_type;
    const bool lfm3a = ctx->model_a != nullptr && ctx->model_a->proj_type == PROJECTOR_TYPE_LFM3A;
    if (v == PROJECTOR_TYPE_LFM3VL) {
        plan.mode = lfm3a ? 2 : 1;
    } else if (v == PROJECTOR_TYPE_QWEN3VL_MERGER) {
        plan.mode = 3;
    } else {
        return plan;
    }
    plan.fps = 2.0f;
    if (n_frames > 0 && fps > 0.0f) {
        // Two frames for each second of video, held between 4 and the cap. 300 frames at 30 fps
        // give 20; 18000 frames at 30 fps would give 1200 and are cut to 768, or to 384 in mode 2.
        const int32_t wanted = (int32_t) ((float) n_frames / fps * 2.0f);
        const int32_t cap = plan.mode == 2 ? 384 : 768;
        int32_t count = wanted > cap ? cap : std::max(wanted, 4);
        // Applied after the minimum of 4, so a 3-frame clip gives 3 and no source frame has to be
        // picked twice.
        count = std::min(count, n_frames);
        plan.n_frames = count;
        mtmd_image_size size;
        if (ctx->image_preproc != nullptr &&
            ctx->image_preproc->video_frame_size(count, (int32_t) width, (int32_t) height, size)) {
            plan.width = size.width;
            plan.height = size.height;
        }
    }
    return plan;
}

// Turns the plan into the output size, the rate and, when the source length is known, the list of
// source frames to keep. It must run before start, which takes the size and rate from here, and
// before a frame is read, because it allocates the buffer.
void configure(mtmd_helper_video & video, const mtmd_helper_video_plan & plan, const mtmd_helper_video_info & info,
               float option_fps) {
    video.mode = plan.mode;
    float duration = info.duration;
    // A negative duration means unknown; the frame count and rate then stand in for it.
    if (duration < 0.0f && info.n_frames > 0) {
        duration = (float) info.n_frames / info.fps;
    }
    // The model's rate comes before the user's option, and the source rate is the last resort.
    video.out_fps = plan.fps > 0.0f ? plan.fps : option_fps > 0.0f ? option_fps : info.fps;
    if (plan.n_frames > 0 && duration > 0.0f && info.n_frames > 0) {
        const int32_t count = plan.n_frames;
        video.target_frames = count;
        video.out_fps = (float) count / duration;
        // Spreads the picks so that the first and the last source frame are both kept: 20 out of
        // 300 gives a step of 299/19 = 15.74 and the indices 0, 16, 31, 47 up to 299. A single
        // pick uses step 0 and takes frame 0, which also avoids dividing by zero.
        const double step = count > 1 ? (double) (info.n_frames - 1) / (double) (count - 1) : 0.0;
        video.frame_indices.resize((size_t) count);
        for (int32_t i = 0; i < count; i++) {
            video.frame_indices[(size_t) i] = round_even((double) i * step);
        }
        video.src_fps = info.fps;
        video.src_n_frames = info.n_frames;
        if (plan.width > 0 && plan.height > 0 &&
            ((uint32_t) plan.width != info.width || (uint32_t) plan.height != info.height)) {
            video.target_width = plan.width;
            video.target_height = plan.height;
        }
    }
    video.width = info.width;
    video.height = info.height;
    if (video.target_width > 0 && video.target_height > 0) {
        video.width = (uint32_t) video.target_width;
        video.height = (uint32_t) video.target_height;
    }
    video.fps = video.out_fps;
    MTMD_HELPER_LOG_DEBUG("%s: %ux%u fps=%.2f duration=%.2fs n_frames=%d target_frames=%d\n", "configure", video.width,
                          video.height, (double) video.out_fps, (double) duration, info.n_frames, video.target_frames);
    // The number of frames to expect, where -1 means unknown; the frame limit can then only be
    // applied while reading, in read_next_frame. Otherwise the count is rounded to the nearest:
    // 10.3 s at 2 fps is 20.6 and gives 21.
    if (video.target_frames > 0) {
        video.n_frames_out = video.target_frames;
    } else if (duration > 0.0f) {
        video.n_frames_out = (int32_t) (duration * video.fps + 0.5f);
    } else {
        video.n_frames_out = -1;
    }
    // Three bytes per pixel. The cast comes first so that the whole product is computed in size_t
    // and not in 32 bits.
    video.frame_buffer.assign((size_t) video.width * video.height * 3, 0);
}

// Starts the decoder, where fps 0 asks for each source frame. If a rate was asked for but the
// decoder does not resample, the same rate is reached here by listing which source frames to keep.
bool start(mtmd_helper_video & video, const mtmd_helper_video_info & info, float fps) {
    bool resamples = false;
    if (video.decoder.start != nullptr &&
        !video.decoder.start(video.handle, video.width, video.height, fps, &resamples)) {
        MTMD_HELPER_LOG_ERROR("%s: the video decoder failed to start\n", "start");
        return false;
    }
    if (fps > 0.0f && !resamples && video.frame_indices.empty() && info.fps > 0.0f) {
        int32_t n_src = 0;
        if (info.n_frames > 0) {
            n_src = info.n_frames;
        } else if (info.duration > 0.0f) {
            n_src = round_even((double) info.fps * (double) info.duration);
        }
        if (video.n_frames_out > 0 && n_src > 0) {
            video.frame_indices.resize((size_t) video.n_frames_out);
            for (int32_t i = 0; i < video.n_frames_out; i++) {
                // Takes the source frame showing at each output time: 30 fps down to 2 fps gives
                // 0, 15, 30. When the rate goes up an index repeats, which read_next_frame
                // handles. The clamp matters when the duration promises more than the frame count:
                // 100 frames at 10 fps with a stated 12 s make output 23 ask for frame 115, and it
                // gets 99.
                const int32_t idx = (int32_t) ((double) i * (double) info.fps / (double) video.out_fps);
                video.frame_indices[(size_t) i] = std::min(idx, n_src - 1);
            }
            video.src_n_frames = n_src;
            video.src_fps = info.fps;
        } else {
            // Without a usable length nothing can be picked, so each source frame comes out and
            // the rate must follow the source, or the time labels would be wrong.
            video.out_fps = info.fps;
            video.fps = info.fps;
        }
    }
    return true;
}

namespace {

// False when the soundtrack went over a bound or ran out of time (the video's error says which).
bool set_soundtrack(mtmd_helper_video & video, mtmd_context * ctx, const mtmd_helper_params & params) {
    // The audio is cut at source frame positions, so it needs the index list as well as mode 2. A
    // missing condition is no failure: the video goes on without sound.
    if (params.video_no_soundtrack || video.mode != 2 || video.frame_indices.empty() || ctx == nullptr ||
        video.decoder.get_soundtrack == nullptr) {
        return true;
    }
    const int32_t rate = mtmd_get_audio_sample_rate(ctx);
    if (rate < 1) {
        return true;
    }
    size_t n = 0;
    const float * samples = video.decoder.get_soundtrack(video.handle, rate, &n);
    if (samples == nullptr || n == 0) {
        // Having no soundtrack is only worth a warning, but a bound or timeout hit in the built-in
        // decoder fails the whole open.
        if (video.builtin && !ffmpeg_error(video.handle).empty()) {
            video.error = ffmpeg_error(video.handle);
            MTMD_HELPER_LOG_ERROR("%s: %s\n", "set_soundtrack", video.error.c_str());
            return false;
        }
        MTMD_HELPER_LOG_WARN("%s: the video has no soundtrack\n", "set_soundtrack");
        return true;
    }
    // Drops sound that runs on after the last frame: 300 frames at 30 fps and 16000 Hz keep at
    // most 160000 samples.
    const double keep = std::nearbyint((double) video.src_n_frames / video.src_fps * (double) rate);
    const size_t count = keep <= 0.0 ? 0 : (size_t) std::min(keep, (double) n);
    video.soundtrack.assign(samples, samples + count);
    video.soundtrack_rate = rate;
    return true;
}

std::string too_many_frames(int32_t max_frames) {
    return "video needs more than the limit of " + std::to_string(max_frames) + " frames (--video-max-frames)";
}

}   // namespace

// Opens, plans, configures, starts and fetches the soundtrack, in that order, as each step uses
// what the one before it set. On any failure the result is null and the unique_ptr closes the
// decoder.
mtmd_helper_video * mtmd_helper_video_init(mtmd_context * ctx, const char * path, const unsigned char * buf, size_t len,
                                           const mtmd_helper_params & params, std::string * error) {
    try {
        mtmd_helper_video_info info;
        std::unique_ptr<mtmd_helper_video> video(video_open(path, buf, len, params, info, error));
        if (video == nullptr) {
            return nullptr;
        }
        video->timestamp_interval = (int32_t) (uint32_t) (uint64_t) params.video_timestamp_interval;
        const mtmd_helper_video_plan plan =
            mtmd_helper_video_plan_get(ctx, info.width, info.height, info.n_frames, info.fps);
        configure(*video, plan, info, params.video_fps);
        // a count known now is refused before anything is decoded
        if (video->max_frames > 0 && video->n_frames_out > video->max_frames) {
            video->error = too_many_frames(video->max_frames);
        }
        // With a list of indices the decoder has to deliver each source frame, because the indices
        // count source frames; a resampled stream would shift them.
        const float rate = video->frame_indices.empty() ? video->out_fps : 0.0f;
        if (video->error.empty() && !start(*video, info, rate)) {
            return nullptr;
        }
        // An error set by the frame limit above skipped start and arrives here too; it is tested
        // first so that no soundtrack is decoded for a refused video.
        if (!video->error.empty() || !set_soundtrack(*video, ctx, params)) {
            MTMD_HELPER_LOG_ERROR("%s: %s\n", "mtmd_helper_video_init", video->error.c_str());
            if (error != nullptr) {
                *error = video->error;
            }
            return nullptr;
        }
        // Set last: until then read_next_frame and read_next give out no frame.
        video->alive = true;
        return video.release();
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: error: %s\n", "mtmd_helper_video_init", e.what());
        return nullptr;
    }
}

mtmd_bitmap * read_next_frame(mtmd_helper_video_seq & video) {
    if (!video.alive) {
        return nullptr;
    }

    if (!video.frame_indices.empty()) {
        if (video.next_index >= video.frame_indices.size()) {
            return nullptr;
        }
        const int32_t target = video.frame_indices[video.next_index];
        // frames_consumed is the number of source frames taken so far. For the indices 0 and 16,
        // frame 0 is read, then 1 to 15 are skipped and 16 is read, leaving it at 17. For a
        // repeated index the loop does not run, and frame_buffer still holds the picture to give
        // out again. The indices must therefore never decrease, as the stream cannot go back.
        while (video.frames_consumed <= target) {
            const bool ok = video.frames_consumed < target ? video.skip_frame() : video.read_frame();
            video.frames_consumed++;
            if (!ok) {
                video.alive = false;
                return nullptr;
            }
        }
        video.next_index++;
    } else if (!video.read_frame()) {
        video.alive = false;
        return nullptr;
    }
    if (video.max_frames > 0 && video.current_frame >= video.max_frames) {
        // a count not known up front: the first frame past the bound ends the video with the error
        video.error = too_many_frames(video.max_frames);
        video.alive = false;
        return nullptr;
    }
    MTMD_HELPER_LOG_DEBUG("%s: frame %d read OK\n", "read_next_frame", video.current_frame);
    mtmd_bitmap * bitmap = mtmd_bitmap_init(video.width, video.height, video.frame_buffer.data());
    mtmd_bitmap_set_mergeable(bitmap, true);
    mtmd_bitmap_set_is_video(bitmap, true);
    // Frames are numbered from 0, giving ids such as "x+0" and "x+1" for the video id "x"; audio
    // pieces use "+audio" and so cannot clash with them.
    if (!video.id.empty()) {
        mtmd_bitmap_set_id(bitmap, (video.id + "+" + std::to_string(video.current_frame)).c_str());
    }
    video.current_frame++;
    return bitmap;
}

namespace {

// The sample of the soundtrack at source frame `frame`.
size_t sample_at(const mtmd_helper_video_seq & video, int32_t frame) {
    // Source frame 31 at 30 fps and 16000 Hz is sample 16533. The clamp covers a soundtrack that
    // ends before the picture does.
    const double s = std::nearbyint((double) frame / video.src_fps * (double) video.soundtrack_rate);
    return s <= 0.0 ? 0 : (size_t) std::min(s, (double) video.soundtrack.size());
}

}   // namespace

// Frames go in pairs, and either frame k of a pair names its piece. A piece runs from the first
// frame of its pair to the first frame of the next; the first piece starts at sample 0 and the
// last runs to the end. Neighbours compute their shared edge alike, so no sample is lost or
// repeated. With the indices 0, 16, 31, 47 at 30 fps and 16000 Hz the pieces are 0 to 16533 and
// 16533 to the end.
mtmd_bitmap * mtmd_helper_video_audio_piece(const mtmd_helper_video_seq & video, int32_t k) {
    if (k < 0 || video.frame_indices.empty() || !(video.src_fps > 0.0)) {
        return nullptr;
    }
    const size_t j = (size_t) k / 2;
    // Rounded up, so that an odd last frame makes a pair of its own.
    const size_t n_pairs = (video.frame_indices.size() + 1) / 2;
    if (j >= n_pairs) {
        return nullptr;
    }
    const size_t first = j == 0 ? 0 : sample_at(video, video.frame_indices[2 * j]);
    const size_t end = j + 1 >= n_pairs ? video.soundtrack.size() : sample_at(video, video.frame_indices[2 * j + 2]);
    // The sound ended before this pair began, so it has no piece.
    if (first >= end) {
        return nullptr;
    }
    mtmd_bitmap * piece = mtmd_bitmap_init_from_audio(end - first, video.soundtrack.data() + first);
    if (piece != nullptr && !video.id.empty()) {
        mtmd_bitmap_set_id(piece, (video.id + "+audio" + std::to_string(j)).c_str());
    }
    return piece;
}

// Gives out one item per call, a text or a bitmap, with 0; -1 is the end and -2 a failure. Items
// still queued go first, in the order text, frame, audio. In modes 1 to 3 a pair thus comes out as
// label, first frame, second frame, audio; in the other modes a time label follows its frame.
int32_t read_next(mtmd_helper_video_seq & video, mtmd_bitmap ** out_bitmap, char ** out_text) {
    *out_bitmap = nullptr;
    *out_text = nullptr;
    if (!video.pending_text.empty()) {
        *out_text = malloc_copy(video.pending_text);
        video.pending_text.clear();
        return *out_text != nullptr ? 0 : -2;
    }
    if (video.pending_frame != nullptr) {
        *out_bitmap = video.pending_frame;
        video.pending_frame = nullptr;
        return 0;
    }
    if (video.pending_audio != nullptr) {
        *out_bitmap = video.pending_audio;
        video.pending_audio = nullptr;
        return 0;
    }
    MTMD_HELPER_LOG_DEBUG("%s: proc_alive=%d start_emitted=%d current_frame=%d\n", "read_next", (int) video.alive,
                          (int) video.start_emitted, video.current_frame);
    if (!video.alive) {
        return video.current_frame > 0 ? -1 : -2;
    }
    if (!video.start_emitted) {
        video.start_emitted = true;
        if (video.mode == 0 && !video.prefix.empty()) {
            *out_text = malloc_copy(video.prefix);
            return *out_text != nullptr ? 0 : -2;
        }
    }
    mtmd_bitmap * frame = read_next_frame(video);
    if (frame == nullptr) {
        return video.error.empty() ? -1 : -2;
    }
    if (video.mode < 1 || video.mode > 3) {
        // The interval and t are in milliseconds, and current_frame is already one past this
        // frame. At 2 fps, frame 150 is at 75000 ms and is labelled "[1m15.00s]". A frame gets at
        // most one label, as next_timestamp moves on by a single interval.
        if (video.timestamp_interval > 0) {
            const float t = (float) (video.current_frame - 1) / video.fps * 1000.0f;
            if (t >= video.next_timestamp) {
                const int m = (int) (t / 1000.0f / 60.0f);
                char label[32];
                snprintf(label, sizeof(label), "[%dm%.2fs]", m, (double) (t / 1000.0f - 60.0f * (float) m));
                video.pending_text = label;
                video.next_timestamp += (float) video.timestamp_interval;
            }
        }
        *out_bitmap = frame;
        return 0;
    }
    const int32_t k = video.current_frame - 1;
    // The sound of a pair follows its second frame, or its only frame when the count is odd. In
    // that last case the frame is queued as well, and it still goes out before the audio.
    if (!video.soundtrack.empty() && !video.frame_indices.empty() &&
        (k % 2 == 1 || (size_t) video.current_frame == video.frame_indices.size())) {
        video.pending_audio = mtmd_helper_video_audio_piece(video, k);
    }
    if (k % 2 == 1) {
        *out_bitmap = frame;
        return 0;
    }
    // The label gives the middle of the pair. Frames 0 and 16 at 30 fps lie at 0 s and 0.53 s and
    // give "<0.3 seconds>"; without indices, k = 2 at 2 fps gives 1.25 s, halfway between 1.0 and
    // 1.5. A last frame without a partner is clamped onto itself and gets its own time.
    double t = 0.0;
    if (video.frame_indices.empty()) {
        t = ((double) k + 0.5) / (double) video.fps;
    } else {
        const size_t last = video.frame_indices.size() - 1;
        const size_t a = std::min((size_t) k, last);
        const size_t b = std::min((size_t) k + 1, last);
        t = ((double) video.frame_indices[a] / video.src_fps + (double) video.frame_indices[b] / video.src_fps) / 2.0;
    }
    char label[64];
    snprintf(label, sizeof(label), "<%.1f seconds>", t);
    // Queued before the label is copied, so that the video still owns the frame if that allocation
    // fails.
    video.pending_frame = frame;
    *out_text = malloc_copy(label);
    return *out_text != nullptr ? 0 : -2;
}

// The callback of the lazy bitmap. The index is ignored because the position lives in the video
// object, so items can only be taken in order. Exceptions are turned into -2 here and do not reach
// the caller.
int32_t mtmd_helper_video_read_next(int32_t index, void * user_data, mtmd_bitmap ** out_bitmap, char ** out_text) {
    (void) index;
    if (user_data == nullptr) {
        if (out_text != nullptr) {
            *out_text = nullptr;
        }
        return -2;
    }
    if (out_bitmap == nullptr || out_text == nullptr) {
        return -2;
    }
    try {
        return read_next(*static_cast<mtmd_helper_video_seq *>(user_data), out_bitmap, out_text);
    } catch (const std::exception & e) {
        MTMD_HELPER_LOG_ERROR("%s: error: %s\n", "read_next", e.what());
        return -2;
    }
}
