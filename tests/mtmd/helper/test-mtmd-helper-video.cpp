// Videos as item sequences, driven by a scripted decoder whose frames carry their source frame
// number in their pixels and whose soundtrack is a ramp of sample numbers: frame plans by model
// pairing, frame selection with skipped reads, time texts, ids and soundtrack pieces, each
// against the sequence written out from the rules (index lists computed in double precision).
#include "image/mtmd-bitmap.h"
#include "context/mtmd-context.h"
#include "base/mtmd-helper-log.h"
#include "video/mtmd-helper-video.h"
#include "image/mtmd-image-preproc.h"
#include "loader/mtmd-model.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd.h"

#include "mtmd-media-support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using tarn_test::helper_log;
using tarn_test::pairing_ctx;

// A stream of n_frames frames at fps; every frame's first two bytes are its source number.
struct scripted {
    // s_open hands this out as it stands, and s_read compares against its n_frames on each call,
    // so a test can end a running stream by changing the count.
    mtmd_helper_video_info info;
    std::vector<float> soundtrack;
    // Source number of the frame the next s_read delivers; a skip advances it just as a read does.
    int32_t next = 0;
    int32_t n_reads = 0;
    int32_t n_skips = 0;
    uint32_t start_width = 0;
    uint32_t start_height = 0;
    // Starts at -1 so that a start call with rate 0 can be told from no start call at all.
    float start_fps = -1.0f;
    // The answer s_start gives: true means the script's frames count as already being at the
    // requested rate.
    bool resample = false;
    bool closed = false;
};

// The handle is the script itself, so it has to outlive the video opened on it; the path and the
// bytes are ignored.
void * s_open(void * ud, const char *, const unsigned char *, size_t, mtmd_helper_video_info * info) {
    auto * s = static_cast<scripted *>(ud);
    *info = s->info;
    return s;
}
bool s_start(void * h, uint32_t w, uint32_t hh, float fps, bool * resamples) {
    auto * s = static_cast<scripted *>(h);
    s->start_width = w;
    s->start_height = hh;
    s->start_fps = fps;
    *resamples = s->resample;
    return true;
}
// A null dst skips a frame: it is consumed and counted, but no pixels are written.
bool s_read(void * h, unsigned char * dst, uint32_t w, uint32_t hh) {
    auto * s = static_cast<scripted *>(h);
    // A negative count switches this check off, so such a stream goes on until the test sets a
    // count.
    if (s->info.n_frames >= 0 && s->next >= s->info.n_frames) {
        return false;
    }
    if (dst == nullptr) {
        s->n_skips++;
    } else {
        s->n_reads++;
        memset(dst, 0, (size_t) w * hh * 3);
        // The low byte goes first: frame 299 is stored as 43 and 1, which drain puts together
        // again as 43 + 256. One pixel is enough to hold both bytes.
        dst[0] = (unsigned char) (s->next & 0xFF);
        dst[1] = (unsigned char) (s->next >> 8);
    }
    s->next++;
    return true;
}
// The integer argument is ignored and the track returned as stored, so a test has to build it at
// its context's rate. The samples remain the script's.
const float * s_sound(void * h, int32_t, size_t * n) {
    auto * s = static_cast<scripted *>(h);
    *n = s->soundtrack.size();
    return s->soundtrack.empty() ? nullptr : s->soundtrack.data();
}
void s_close(void * h) { static_cast<scripted *>(h)->closed = true; }

// The table keeps the address of s as its user pointer. Without a start function the script cannot
// offer to resample.
mtmd_helper_video_decoder table_of(scripted & s, bool with_start = true) {
    return {s_open, with_start ? s_start : nullptr, s_read, s_sound, s_close, &s};
}

// One item of the sequence: a text, a frame (its source number) or a soundtrack piece.
struct item {
    char kind;   // 't', 'f', 'a'
    std::string text;
    int32_t source = -1;
    std::vector<float> samples;
    std::string id;
};

// Reads items until -1 and takes over each bitmap and text it is handed. The loop has an upper
// limit so that a video that never ends fails a test instead of hanging it.
std::vector<item> drain(mtmd_helper_video & v) {
    std::vector<item> out;
    for (int guard = 0; guard < 100000; guard++) {
        mtmd_bitmap * b = nullptr;
        char * t = nullptr;
        const int32_t r = mtmd_helper_video_read_next(guard, &v, &b, &t);
        if (r == -1) {
            break;
        }
        EXPECT_EQ(r, 0);
        if (r != 0) {
            break;
        }
        // An item is either a bitmap or a text, never both and never neither.
        EXPECT_TRUE((b == nullptr) != (t == nullptr));
        item it;
        if (t != nullptr) {
            it.kind = 't';
            it.text = t;
            std::free(t);
        } else if (b->is_audio) {
            it.kind = 'a';
            // For audio, nx is the number of samples and data holds their raw bytes, hence the
            // copy by memcpy into a float vector.
            it.samples.resize(b->nx);
            memcpy(it.samples.data(), b->data.data(), b->nx * sizeof(float));
            it.id = b->id;
            mtmd_bitmap_free(b);
        } else {
            it.kind = 'f';
            EXPECT_TRUE(b->mergeable);
            EXPECT_TRUE(b->is_video);
            EXPECT_EQ(b->data.size(), (size_t) b->nx * b->ny * 3);
            it.source = b->data[0] | (b->data[1] << 8);
            it.id = b->id;
            mtmd_bitmap_free(b);
        }
        out.push_back(it);
    }
    return out;
}

// A null ctx asks for a video without a model and so without a frame plan. Releasing the returned
// pointer is what closes the decoder.
std::unique_ptr<mtmd_helper_video> init(mtmd_context * ctx, scripted & s, const mtmd_helper_params & p) {
    return std::unique_ptr<mtmd_helper_video>(mtmd_helper_video_init(ctx, nullptr, nullptr, 0, p));
}

// Only the table's address is stored, so callers keep the table in a named variable. The interval
// is in milliseconds; 0 turns the time texts off.
mtmd_helper_params params_with(const mtmd_helper_video_decoder * table, float fps = 4.0f, int64_t interval = 5000) {
    mtmd_helper_params p = mtmd_helper_params_default();
    p.video_decoder = table;
    p.video_fps = fps;
    p.video_timestamp_interval = interval;
    return p;
}

// Spreads count indices from 0 to n_src - 1 with both ends included. 5 out of 75 gives a step of
// 18.5 and 0, 18, 37, 56, 74, since nearbyint takes halves to the even neighbour by default. A
// count of 1 would divide by zero, so it gets step 0.
std::vector<int32_t> even_indices(int32_t n_src, int32_t count) {
    std::vector<int32_t> v;
    const double step = count > 1 ? (double) (n_src - 1) / (count - 1) : 0.0;
    for (int32_t i = 0; i < count; i++) {
        v.push_back((int32_t) std::nearbyint(i * step));
    }
    return v;
}

}   // namespace

TEST(MtmdHelperVideo, PlansByPairing) {
    struct row {
        const char * vision;
        const char * audio;
        int32_t n_frames;
        float fps;
        int32_t mode;
        int32_t planned;
    };
    // The planned counts are two frames per second, with a floor of 4 and a cap: 300 frames at 30
    // fps last 10 s and give 20, 30 frames would give 2 and are raised to 4, and 18000 would give
    // 1200 and are cut to 768, or to 384 where lfm3vl is paired with lfm3a.
    const std::vector<row> rows = {
        {"qwen3vl_merger", nullptr, 300, 30.0f, 3, 20},
        {"qwen3vl_merger", nullptr, 30, 30.0f, 3, 4},
        {"qwen3vl_merger", nullptr, 3, 30.0f, 3, 3},   // never more than the stream has
        {"qwen3vl_merger", nullptr, 18000, 30.0f, 3, 768},
        {"lfm3vl", "lfm3a", 18000, 30.0f, 2, 384},
        {"lfm3vl", "whisper", 18000, 30.0f, 1, 768},
        {"lfm3vl", nullptr, 75, 30.0f, 1, 5},
        {"qwen3vl_merger", nullptr, -1, 30.0f, 3, 0},   // unknown count: rate only
        {nullptr, "lfm3a", 300, 30.0f, 0, 0},
        {"mlp", nullptr, 300, 30.0f, 0, 0},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.vision ? r.vision : "-") + "/" + (r.audio ? r.audio : "-") + " " +
                     std::to_string(r.n_frames));
        pairing_ctx c(r.vision, r.audio);
        const mtmd_helper_video_plan p = mtmd_helper_video_plan_get(&c.ctx, 640, 360, r.n_frames, r.fps);
        EXPECT_EQ(p.mode, r.mode);
        EXPECT_EQ(p.n_frames, r.planned);
        // Mode 0 means no plan and leaves the rate at 0. An unknown frame count still has a mode
        // and a rate, only no count.
        EXPECT_EQ(p.fps, r.mode == 0 ? 0.0f : 2.0f);
        if (c.ctx.image_preproc && r.planned > 0) {
            mtmd_image_size want;
            // The expected size is asked of the context's own preprocessor for the planned count,
            // so the test fixes no pixel sizes of its own.
            ASSERT_TRUE(c.ctx.image_preproc->video_frame_size(r.planned, 640, 360, want));
            EXPECT_EQ(p.width, want.width);
            EXPECT_EQ(p.height, want.height);
        } else {
            EXPECT_EQ(p.width, 0);
            EXPECT_EQ(p.height, 0);
        }
    }
}

TEST(MtmdHelperVideo, QwenPairsWithLabelsAndSkippedFrames) {
    pairing_ctx c("qwen3vl_merger", nullptr);
    scripted s;
    s.info = {640, 360, 30.0f, 300, 10.0f};
    const mtmd_helper_video_decoder t = table_of(s);
    auto v = init(&c.ctx, s, params_with(&t));
    ASSERT_NE(v, nullptr);
    // The id is set after init and still shows up in the frame ids, so it has to be in place
    // before the first read.
    v->id = "vid";
    mtmd_image_size size;
    ASSERT_TRUE(c.ctx.image_preproc->video_frame_size(20, 640, 360, size));
    EXPECT_EQ(s.start_width, (uint32_t) size.width);
    EXPECT_EQ(s.start_height, (uint32_t) size.height);
    EXPECT_EQ(s.start_fps, 0.0f);   // a planned selection reads every frame
    const std::vector<int32_t> idx = even_indices(300, 20);
    // Worked by hand to check even_indices itself: the step is 299 / 19 = 15.74, so the multiples
    // 15.74, 31.47 and 47.21 round to 16, 31 and 47.
    EXPECT_EQ(idx[1], 16);
    EXPECT_EQ(idx[2], 31);
    EXPECT_EQ(idx[3], 47);
    EXPECT_EQ(idx[19], 299);
    const std::vector<item> items = drain(*v);
    // 20 frames make 10 pairs, and each pair is preceded by one label: 10 * 3 items.
    ASSERT_EQ(items.size(), 30u);
    for (size_t j = 0; j < 10; j++) {
        char label[64];
        // A label gives the mean time of its two frames: frames 0 and 16 lie at 0 s and 0.533 s,
        // the mean is 0.267 and the text says 0.3.
        snprintf(label, sizeof(label), "<%.1f seconds>", (idx[2 * j] / 30.0 + idx[2 * j + 1] / 30.0) / 2.0);
        EXPECT_EQ(items[3 * j].kind, 't');
        EXPECT_EQ(items[3 * j].text, label);
        for (size_t f = 0; f < 2; f++) {
            const item & it = items[3 * j + 1 + f];
            EXPECT_EQ(it.kind, 'f');
            EXPECT_EQ(it.source, idx[2 * j + f]);
            // Ids count the frames handed out, 0 to 19, not the source frames.
            EXPECT_EQ(it.id, "vid+" + std::to_string(2 * j + f));
        }
    }
    EXPECT_EQ(items[0].text, "<0.3 seconds>");
    EXPECT_EQ(s.n_reads, 20);
    // The last chosen frame is number 299, so the whole stream is passed through; the 280 frames
    // not chosen go by as skips without pixels.
    EXPECT_EQ(s.n_skips, 280);
    mtmd_bitmap * b = nullptr;
    char * text = nullptr;
    // The end is lasting: further calls keep returning -1 and leave both outputs null.
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(mtmd_helper_video_read_next(0, v.get(), &b, &text), -1);
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(text, nullptr);
    }
    v.reset();
    EXPECT_TRUE(s.closed);
}

TEST(MtmdHelperVideo, TimestampsWithoutAPlan) {
    struct row {
        int64_t interval;
        bool with_start;
        bool resample;
    };
    // 10 s at 25 fps, asked at 4 fps: either selected here (0, 6, 12, 18, 25 ...) or resampled by
    // the decoder
    for (const row & r : std::vector<row>{{5000, false, false}, {0, false, false}, {5000, true, true}}) {
        SCOPED_TRACE(std::to_string(r.interval) + (r.with_start ? " resampled" : " selected"));
        scripted s;
        // A resampling decoder delivers 10 s at the requested 4 fps, hence 40 frames; otherwise
        // the script delivers all 250 and the selection falls to the helper.
        s.info = {64, 48, 25.0f, r.resample ? 40 : 250, 10.0f};
        s.resample = r.resample;
        const mtmd_helper_video_decoder t = table_of(s, r.with_start);
        auto v = init(nullptr, s, params_with(&t, 4.0f, r.interval));
        ASSERT_NE(v, nullptr);
        const std::vector<item> items = drain(*v);
        std::vector<std::string> want;
        want.push_back("Video:");
        for (int32_t i = 0; i < 40; i++) {
            // Without resampling, output frame i is source frame i * 6.25 rounded down: 1 gives 6,
            // 3 gives 18, 4 gives 25. The largest, i = 39, gives 243 and stays below the limit of
            // 249.
            want.push_back("frame " + std::to_string(r.resample ? i : std::min((int32_t) (i * 25.0 / 4.0), 249)));
            // 5000 ms at 4 fps is 20 frames, so a time text comes after frames 0 and 20. It
            // follows its frame, unlike the labels of a planned video, which precede theirs.
            if (r.interval > 0 && i % 20 == 0) {
                char label[32];
                snprintf(label, sizeof(label), "[%dm%.2fs]", 0, i / 4.0);
                want.push_back(label);
            }
        }
        std::vector<std::string> got;
        for (const item & it : items) {
            got.push_back(it.kind == 'f' ? "frame " + std::to_string(it.source) : it.text);
            if (it.kind == 'f') {
                EXPECT_EQ(it.id, "");   // a video without an id
            }
        }
        EXPECT_EQ(got, want);
        if (r.interval > 0) {
            // Position 22 is output frame 20: the heading, frame 0 and its time text take 0 to 2,
            // and frames 1 to 19 take 3 to 21. Its source is 20 * 6.25 = 125.
            EXPECT_EQ(got[22], "frame " + std::to_string(r.resample ? 20 : 125));
            EXPECT_EQ(got[23], "[0m5.00s]");
        }
    }
}

TEST(MtmdHelperVideo, SoundtrackPiecesCoverTheTrackOnce) {
    // 75 frames at 30 fps plan 5 frames: an odd count ends with a label, one frame and the last piece
    struct row {
        int32_t n_frames;
        size_t extra_samples;   // the decoder's track runs past the video
    };
    for (const row & r : std::vector<row>{{75, 0}, {75, 3000}, {300, 0}}) {
        SCOPED_TRACE(std::to_string(r.n_frames) + " frames");
        pairing_ctx c("lfm3vl", "lfm3a", 16000);
        scripted s;
        s.info = {64, 48, 30.0f, r.n_frames, -1.0f};
        // The track is cut to the length of the video as given by frame count and rate: 75 frames
        // at 30 fps are 2.5 s, or 40000 samples. The 3000 extra samples must not appear in any
        // piece.
        const size_t kept = (size_t) std::nearbyint(r.n_frames / 30.0 * 16000);
        // Each sample's value is its own index, so a piece shows where in the track it was cut.
        for (size_t i = 0; i < kept + r.extra_samples; i++) {
            s.soundtrack.push_back((float) i);
        }
        const mtmd_helper_video_decoder t = table_of(s);
        auto v = init(&c.ctx, s, params_with(&t));
        ASSERT_NE(v, nullptr);
        v->id = "clip";
        const int32_t count = std::max(4, (int32_t) (r.n_frames / 30.0 * 2));
        const std::vector<int32_t> idx = even_indices(r.n_frames, count);
        const std::vector<item> items = drain(*v);
        std::string shape;
        std::vector<float> joined;
        size_t j = 0;
        for (const item & it : items) {
            shape += it.kind;
            if (it.kind == 'a') {
                EXPECT_EQ(it.id, "clip+audio" + std::to_string(j));
                // A piece starts at the time of its pair's first frame, and the first piece at 0.
                // With 75 frames the pairs start at frames 0, 37 and 74, so the pieces start at
                // samples 0, 19733 and 39467.
                const size_t first = j == 0 ? 0 : (size_t) std::nearbyint(idx[2 * j] / 30.0 * 16000);
                ASSERT_FALSE(it.samples.empty());
                EXPECT_EQ((size_t) it.samples[0], first);
                joined.insert(joined.end(), it.samples.begin(), it.samples.end());
                j++;
            }
        }
        std::string want;
        for (int32_t k = 0; k < count; k += 2) {
            // Each group is a label, its frames and its piece; with an odd count the last group
            // has a single frame. Five frames give tffatffatfa.
            want += k + 1 < count ? "tffa" : "tfa";
        }
        EXPECT_EQ(shape, want);
        // Together with the comparison below, this shows that the pieces neither overlap nor leave
        // a gap: joined, they are the ramp from 0 to kept - 1.
        ASSERT_EQ(joined.size(), kept);
        for (size_t i = 0; i < kept; i++) {
            ASSERT_EQ(joined[i], (float) i) << i;
        }
    }
    // without the option or the pairing there are no pieces
    for (int no_sound = 0; no_sound < 2; no_sound++) {
        // The first pass has a pairing that takes no pieces, the second has the right pairing but
        // the option switched off. Both scripts do offer a soundtrack.
        pairing_ctx c("lfm3vl", no_sound ? "lfm3a" : "whisper", 16000);
        scripted s;
        s.info = {64, 48, 30.0f, 75, -1.0f};
        s.soundtrack.assign(40000, 0.5f);
        const mtmd_helper_video_decoder t = table_of(s);
        mtmd_helper_params p = params_with(&t);
        p.video_no_soundtrack = no_sound != 0;
        auto v = init(&c.ctx, s, p);
        ASSERT_NE(v, nullptr);
        for (const item & it : drain(*v)) {
            EXPECT_NE(it.kind, 'a');
        }
    }
}

TEST(MtmdHelperVideo, OpenFailures) {
    scripted s;
    s.info = {64, 48, 25.0f, 10, -1.0f};
    struct row {
        const char * name;
        mtmd_helper_video_decoder table;
        mtmd_helper_video_info info;
        std::string message;
        bool closed;
    };
    // An incomplete table is refused before open is called, so those rows expect no close.
    const std::string bad_table = "video_open: the video decoder must have open, read_frame and close\n";
    const std::string bad_open = "video_open: the video decoder failed to open the video\n";
    const std::vector<row> rows = {
        {"no close", {s_open, s_start, s_read, s_sound, nullptr, &s}, s.info, bad_table, false},
        {"no read_frame", {s_open, s_start, nullptr, s_sound, s_close, &s}, s.info, bad_table, false},
        {"no open", {nullptr, s_start, s_read, s_sound, s_close, &s}, s.info, bad_table, false},
        {"width 0", table_of(s), {0, 48, 25.0f, 10, -1.0f}, bad_open, true},
        {"rate 0", table_of(s), {64, 48, 0.0f, 10, -1.0f}, bad_open, true},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        // The rows share one script, and s_open copies its info, so the row's description has to
        // be in place before init.
        s.info = r.info;
        s.closed = false;
        helper_log log;
        const mtmd_helper_params p = params_with(&r.table);
        EXPECT_EQ(mtmd_helper_video_init(nullptr, nullptr, nullptr, 0, p), nullptr);
        ASSERT_EQ(log.errors.size(), 1u);
        EXPECT_EQ(log.errors[0], r.message);
        EXPECT_EQ(s.closed, r.closed);   // a handle with an unusable description is closed
    }
    // A missing video is an error, -2, and not the end of one, -1.
    EXPECT_EQ(mtmd_helper_video_read_next(0, nullptr, nullptr, nullptr), -2);
}

// The frame bound: a count known up front is refused before any frame is read; one learnt while
// reading ends the items with an error after the last frame the bound allows.
TEST(MtmdHelperVideo, FrameBound) {
    struct row {
        const char * name;
        int32_t n_frames;   // the stream's count; -1 unknown
        float duration;     // -1 unknown
        int32_t bound;
        bool refused_at_init;
        int32_t frames_out;   // frames handed out before the end or the error
        bool error;
    };
    // The text names the limit, so each row that expects an error uses a bound of 6.
    const std::string too_many = "video needs more than the limit of 6 frames (--video-max-frames)";
    const row rows[] = {
        {"known count over the bound", 40, 10.0f, 6, true, 0, true},
        {"known count at the bound", 6, 1.5f, 6, false, 6, false},
        {"unknown count over the bound", -1, -1.0f, 6, false, 6, true},
        {"unknown count, no bound", -1, -1.0f, 0, false, 30, false},
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.name);
        scripted s;
        // four frames a second requested of a four-frame stream: every frame is handed out
        s.info = {16, 8, 4.0f, r.n_frames, r.duration};
        s.resample = true;
        const mtmd_helper_video_decoder t = table_of(s);
        // Interval 0 keeps time texts out of the sequence. Items without a bitmap can still occur,
        // so the loop below counts bitmaps only.
        mtmd_helper_params p = params_with(&t, 4.0f, 0);
        p.video_max_frames = r.bound;
        // the unknown-length stream ends after 30 frames
        if (r.n_frames < 0) {
            s.info.n_frames = -1;
        }
        helper_log log;
        std::string error;
        std::unique_ptr<mtmd_helper_video> v(mtmd_helper_video_init(nullptr, nullptr, nullptr, 0, p, &error));
        if (r.refused_at_init) {
            EXPECT_EQ(v, nullptr);
            EXPECT_EQ(error, too_many);
            // The refusal rests on the description from open alone: nothing is read or skipped,
            // and the opened handle is closed all the same.
            EXPECT_EQ(s.n_reads + s.n_skips, 0);
            EXPECT_TRUE(s.closed);
            continue;
        }
        ASSERT_NE(v, nullptr);
        int32_t frames = 0;
        int32_t last = 0;
        for (int guard = 0; guard < 1000; guard++) {
            mtmd_bitmap * b = nullptr;
            char * text = nullptr;
            if (r.n_frames < 0 && s.next >= 30) {
                // Set only once reading is under way, so that init sees an unknown length. It has
                // to come before the call below, or a 31st frame would be delivered. The bounded
                // row fails after 6 frames and never gets here.
                s.info.n_frames = 30;   // the stream ends here
            }
            last = mtmd_helper_video_read_next(guard, v.get(), &b, &text);
            if (last != 0) {
                break;
            }
            frames += b != nullptr;
            // One of the two is null for each item, and both calls accept that.
            mtmd_bitmap_free(b);
            std::free(text);
        }
        EXPECT_EQ(frames, r.frames_out);
        EXPECT_EQ(last, r.error ? -2 : -1);
        // After a normal end the error text is empty, not null.
        EXPECT_EQ(std::string(mtmd_helper_video_error(v.get())), r.error ? too_many : "");
    }
}
