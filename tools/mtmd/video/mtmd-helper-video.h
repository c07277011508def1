// Videos as sequences of frames, time texts and soundtrack pieces, produced one item at a time
// for the tokenizer from a video decoder table (the caller's or the built-in ffmpeg one).
#pragma once

#include "mtmd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which frames to take and at which size; all 0 when no plan applies (mode 0).
struct mtmd_helper_video_plan {
    int32_t mode = 0;   // 1 lfm3vl, 2 lfm3vl with lfm3a (with the soundtrack), 3 qwen3vl_merger
    float fps = 0.0f;
    int32_t n_frames = 0;
    int32_t width = 0;   // frame size asked for by the image preprocessor, 0 when none
    int32_t height = 0;
};

// The sequence state, whatever the frames come from.
struct mtmd_helper_video_seq {
    float out_fps = 0.0f;
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0.0f;
    int32_t n_frames_out = -1;
    std::string id;
    bool alive = false;
    int32_t current_frame = 0;
    std::string prefix = "Video:";
    int32_t timestamp_interval = 5000;   // ms
    float next_timestamp = 0.0f;         // ms
    int32_t mode = 0;
    int32_t target_frames = 0;
    int32_t target_width = 0;
    int32_t target_height = 0;
    std::vector<int32_t> frame_indices;   // source frames to hand out; empty: every frame delivered
    size_t next_index = 0;
    int32_t frames_consumed = 0;
    double src_fps = 0.0;
    int32_t src_n_frames = 0;
    std::vector<uint8_t> frame_buffer;
    std::string pending_text;
    mtmd_bitmap * pending_frame = nullptr;
    mtmd_bitmap * pending_audio = nullptr;
    int32_t soundtrack_rate = 0;
    std::vector<float> soundtrack;
    bool start_emitted = false;
    int32_t max_frames = 0;   // frames handed out at most; 0: no bound
    std::string error;        // the bound gone over or the time-out that ended the video

    mtmd_helper_video_seq() = default;
    mtmd_helper_video_seq(const mtmd_helper_video_seq &) = delete;
    mtmd_helper_video_seq & operator=(const mtmd_helper_video_seq &) = delete;
    virtual ~mtmd_helper_video_seq();
    // The next frame into frame_buffer.
    virtual bool read_frame() = 0;
    virtual bool skip_frame() { return read_frame(); }
};

struct mtmd_helper_video : mtmd_helper_video_seq {
    mtmd_helper_video_decoder decoder{};
    void * handle = nullptr;
    bool builtin = false;   // the built-in decoder, which reports its bounds and time-outs

    ~mtmd_helper_video() override;
    bool read_frame() override;
    bool skip_frame() override;
};

// Selects the decoder, creates the video and opens the media; null on failure (one error logged,
// and error set when a bound or the time-out caused it).
mtmd_helper_video * video_open(const char * path, const unsigned char * buf, size_t len,
                               const mtmd_helper_params & params, mtmd_helper_video_info & info,
                               std::string * error = nullptr);
mtmd_helper_video_plan mtmd_helper_video_plan_get(mtmd_context * ctx, uint32_t width, uint32_t height, int32_t n_frames,
                                                  float fps);
void configure(mtmd_helper_video & video, const mtmd_helper_video_plan & plan, const mtmd_helper_video_info & info,
               float option_fps);
bool start(mtmd_helper_video & video, const mtmd_helper_video_info & info, float fps);
// A started video, or null (one error logged, and error set when a bound or the time-out caused it).
mtmd_helper_video * mtmd_helper_video_init(mtmd_context * ctx, const char * path, const unsigned char * buf, size_t len,
                                           const mtmd_helper_params & params, std::string * error = nullptr);
// 0 with one item (a bitmap or a malloc text, both taken over), -1 at the end, -2 on an error.
int32_t read_next(mtmd_helper_video_seq & video, mtmd_bitmap ** out_bitmap, char ** out_text);
mtmd_bitmap * read_next_frame(mtmd_helper_video_seq & video);
mtmd_bitmap * mtmd_helper_video_audio_piece(const mtmd_helper_video_seq & video, int32_t k);
// The lazy bitmap callback; user_data is the video.
int32_t mtmd_helper_video_read_next(int32_t index, void * user_data, mtmd_bitmap ** out_bitmap, char ** out_text);
