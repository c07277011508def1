// Multimodal library: the multimodal context beside a text model, its capability queries, and the
// media input chunks as the server's prompt tokens hold them.
#pragma once

#include "tarn.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Kind of a piece of a tokenised multimodal prompt.
enum mtmd_input_chunk_type {
    MTMD_INPUT_CHUNK_TYPE_TEXT = 0,
    MTMD_INPUT_CHUNK_TYPE_IMAGE = 1,
    MTMD_INPUT_CHUNK_TYPE_AUDIO = 2,
};

struct mtmd_input_chunk;

enum mtmd_input_chunk_type mtmd_input_chunk_get_type(const struct mtmd_input_chunk * chunk);
// Token ids of a text chunk and their count.
const tarn_token * mtmd_input_chunk_get_tokens_text(const struct mtmd_input_chunk * chunk, size_t * n_tokens_output);
// Number of token entries (placeholders for media).
size_t mtmd_input_chunk_get_n_tokens(const struct mtmd_input_chunk * chunk);
// Positions the chunk takes in the text model (may differ from the entry count for images).
tarn_pos mtmd_input_chunk_get_n_pos(const struct mtmd_input_chunk * chunk);
// Media id of an image or audio chunk (from the bitmap it was made from); null for text.
const char * mtmd_input_chunk_get_id(const struct mtmd_input_chunk * chunk);

// Independent deep copy.
struct mtmd_input_chunk * mtmd_input_chunk_copy(const struct mtmd_input_chunk * chunk);
// Copy made by serialising the chunk and loading it back; null on failure.
struct mtmd_input_chunk * mtmd_input_chunk_clone(const struct mtmd_input_chunk * chunk);
void mtmd_input_chunk_free(struct mtmd_input_chunk * chunk);
// Serialises a chunk: 0 on success; a null buffer only reports the size; -1 on failure or when
// the buffer is too small.
int32_t mtmd_input_chunk_save(const struct mtmd_input_chunk * chunk, uint8_t * buf, size_t buf_size, size_t * size_out);
// A new chunk from serialised bytes; null when they are not a valid serialised chunk.
struct mtmd_input_chunk * mtmd_input_chunk_load(const uint8_t * data, size_t length);

// Decoded media (an image, audio or a built-in voice); null is accepted by the free function.
struct mtmd_bitmap;
void mtmd_bitmap_free(struct mtmd_bitmap * bitmap);

// ---- the multimodal context ----

struct mtmd_context;

struct mtmd_context_params {
    bool use_gpu;                 // run the encoders on a GPU device
    nabla_backend_dev_t device;   // explicit encoder device, used only with use_gpu
    bool print_timings;
    int32_t n_threads;
    const char * image_marker;   // retired: must stay null
    const char * media_marker;   // marks where a media item goes in a prompt; not empty
    int32_t flash_attn_type;     // -1 auto, 0 disabled, 1 enabled
    bool warmup;                 // a warm-up encode when each sub-context is created
    int32_t image_min_tokens;    // -1: the projector file's value
    int32_t image_max_tokens;    // -1: the projector file's value
    nabla_backend_sched_eval_callback cb_eval;
    void * cb_eval_user_data;
    int32_t batch_max_tokens;   // most media tokens one media batch may hold
    bool (*progress_callback)(float progress, void * user_data);
    void * progress_callback_user_data;
};

struct mtmd_context_params mtmd_context_params_default(void);
// A context for the projector file beside the text model; null (one error line logged) on failure.
struct mtmd_context * mtmd_init_from_file(const char * mmproj_fname, const struct tarn_model * text_model,
                                          struct mtmd_context_params ctx_params);
void mtmd_free(struct mtmd_context * ctx);

struct mtmd_caps {
    bool has_vision;
    bool has_audio;
    bool has_gen_audio;
};
// The modalities a projector file holds, from its header alone; all false when it cannot be read.
struct mtmd_caps mtmd_get_cap_from_file(const char * mmproj_fname);

bool mtmd_support_vision(struct mtmd_context * ctx);
bool mtmd_support_audio(struct mtmd_context * ctx);
// Audio input through the streaming interface.
bool mtmd_support_audio_stream(struct mtmd_context * ctx);

// A live audio input turned into embedding rows of the text model while it arrives. The caller
// appends samples, steps at its own pace and decodes the rows each step publishes, in order.
struct mtmd_audio_stream;
struct mtmd_audio_stream_params {
    int32_t step_ms;                 // the step length that sizes the regular encoder calls
    const int32_t * prompt_tokens;   // text token ids (copied); only a live-mode kind takes them
    size_t n_prompt_tokens;
};
struct mtmd_audio_stream_params mtmd_audio_stream_params_default(void);
// Null (one error logged) when the context cannot stream audio or the kind refuses the parameters.
struct mtmd_audio_stream * mtmd_audio_stream_init(struct mtmd_context * ctx, struct mtmd_audio_stream_params params);
void mtmd_audio_stream_free(struct mtmd_audio_stream * stream);
// Mono samples at the audio encoder's rate: 0, or 1 without effect once a final flush closed the
// input. Takes no lock.
int32_t mtmd_audio_stream_add_samples(struct mtmd_audio_stream * stream, const float * samples, size_t n_samples);
// Marks the end of an utterance (final: of the input): 0, or 1 without effect once closed.
int32_t mtmd_audio_stream_flush(struct mtmd_audio_stream * stream, bool final);
// The rows now in the output (> 0), 0 when nothing is ready, -1 once the closed input is all
// published, -2 on failure (what failed is kept for the next step). token: the token sampled after
// the last published row, -1 for none.
int32_t mtmd_audio_stream_step(struct mtmd_audio_stream * stream, int32_t token);
// The rows of the last step (valid until the next step).
const float * mtmd_audio_stream_get_embd(const struct mtmd_audio_stream * stream);
// Audio rows delivered so far.
int64_t mtmd_audio_stream_get_n_consumed(const struct mtmd_audio_stream * stream);
// The audio-row count the latest flush promises.
int64_t mtmd_audio_stream_get_n_final(const struct mtmd_audio_stream * stream);
bool mtmd_audio_stream_is_new_segment(const struct mtmd_audio_stream * stream);
// Whether the chunk (null: an image) is decoded with non-causal attention.
bool mtmd_decode_use_non_causal(struct mtmd_context * ctx, const struct mtmd_input_chunk * chunk);
// Hz; -1 without an audio encoder.
int32_t mtmd_get_audio_sample_rate(struct mtmd_context * ctx);
const char * mtmd_get_media_marker(struct mtmd_context * ctx);
// The embeddings of the last encode.
float * mtmd_get_output_embd(struct mtmd_context * ctx);
// Floats per embedding row: the vision encoder's width, else the audio encoder's; throws
// std::runtime_error "no mmproj model loaded" without either.
int32_t mtmd_n_mmproj_embd(struct mtmd_context * ctx);

enum mtmd_gen_family {
    MTMD_GEN_FAMILY_NONE = 0,
    MTMD_GEN_FAMILY_QWEN3TTS = 1,
    MTMD_GEN_FAMILY_POCKETTTS = 2,
    MTMD_GEN_FAMILY_SOPRANO = 3,
    MTMD_GEN_FAMILY_LFM3A = 4,
    MTMD_GEN_FAMILY_CHATTERBOX = 5,
    MTMD_GEN_FAMILY_DRAMA3 = 6,
    MTMD_GEN_FAMILY_ZONOS3 = 7,
    MTMD_GEN_FAMILY_YUE2 = 8,
    MTMD_GEN_FAMILY_MINIMAX_MUSIC3 = 9,
    MTMD_GEN_FAMILY_FISH_S2 = 10,
    MTMD_GEN_FAMILY_MOSHI = 11,
    MTMD_GEN_FAMILY_KOKORO = 12,
    MTMD_GEN_FAMILY_TINY_VOCA = 13,
    MTMD_GEN_FAMILY_VOXCPM2 = 14,
};

// The speech generator's output format; family 0, rate 0 and one channel without one.
struct mtmd_gen_audio_info {
    int32_t family;
    int32_t sample_rate;
    int32_t n_channels;
    int32_t reserved;
    const char * variant;   // never null; owned by the context
    int32_t n_voices;
};
struct mtmd_gen_audio_info mtmd_get_gen_audio_info(struct mtmd_context * ctx);
// Built-in voice `index` (the default voice first), or null.
const char * mtmd_gen_get_voice_name(struct mtmd_context * ctx, int32_t index);
// Element count of the generation model's tensor `name` as float32, copied into dst when dst is
// given and capacity holds it; 0 without a generation model or such a tensor.
size_t mtmd_gen_read_tensor(struct mtmd_context * ctx, const char * name, float * dst, size_t capacity);

// ---- tokenising prompts with media ----
struct mtmd_input_chunks;

struct mtmd_input_text {
    const char * text;
    size_t length;
    bool add_special;
    bool parse_special;
};

struct mtmd_input_chunks * mtmd_input_chunks_init(void);
size_t mtmd_input_chunks_size(const struct mtmd_input_chunks * chunks);
const struct mtmd_input_chunk * mtmd_input_chunks_get(const struct mtmd_input_chunks * chunks, size_t idx);
void mtmd_input_chunks_free(struct mtmd_input_chunks * chunks);

// Splits the text at each media marker of the context, pairing markers with the bitmaps in order;
// 0 on success.
int32_t mtmd_tokenize(struct mtmd_context * ctx, struct mtmd_input_chunks * output, const struct mtmd_input_text * text,
                      const struct mtmd_bitmap ** bitmaps, size_t n_bitmaps);

// ---- encoding media for the text model ----

struct mtmd_batch;
struct mtmd_image_tokens;

// Encodes one image or audio chunk into the rows mtmd_get_output_embd returns; 0 on success, 1 on
// failure (chunks loaded from their serial form have nothing to encode and fail). A text chunk does
// nothing and gives 0.
int32_t mtmd_encode_chunk(struct mtmd_context * ctx, const struct mtmd_input_chunk * chunk);

// A group of media chunks encoded together by the projector of the context.
struct mtmd_batch * mtmd_batch_init(struct mtmd_context * ctx);
void mtmd_batch_free(struct mtmd_batch * batch);
// 0 added; 1 refused (text, or no encoder for it); 2 full or the encoder takes one input at a
// time; 3 not compatible with the chunks already added. The batch keeps only the pointer.
int32_t mtmd_batch_add_chunk(struct mtmd_batch * batch, const struct mtmd_input_chunk * chunk);
// 0 on success; every chunk of the batch is encoded under the context's lock.
int32_t mtmd_batch_encode(struct mtmd_batch * batch);
// The chunk's embedding rows (text-model input width floats per token), or null.
const float * mtmd_batch_get_output_embd(struct mtmd_batch * batch, const struct mtmd_input_chunk * chunk);

// Whether media positions use multi-axis rotary positions.
bool mtmd_decode_use_mrope(struct mtmd_context * ctx);
// The image-token object of an image chunk, else null.
const struct mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const struct mtmd_input_chunk * chunk);

// Position components of one image token: temporal, column or row, row or column, and depth.
struct mtmd_image_token_pos {
    tarn_pos t;
    tarn_pos x;
    tarn_pos y;
    tarn_pos z;
};
// Embeddings the encoder produces for the image.
size_t mtmd_image_tokens_get_n_tokens(const struct mtmd_image_tokens * image_tokens);
struct mtmd_image_token_pos mtmd_image_tokens_get_pos(const struct mtmd_image_tokens * image_tokens, tarn_pos base,
                                                      int32_t i);

// One sub-batch of a media chunk as the post-decode callback sees it; valid during the call only.
struct mtmd_helper_embd_view {
    int32_t n_tokens;
    const float * embd;      // the sub-batch's first row
    int32_t n_mmproj_embd;   // floats per row
    const tarn_pos * pos;    // n_pos_per_embd groups of n_tokens values, component by component
    int32_t n_pos_per_embd;
    tarn_seq_id seq_id;
};
// Run after each decoded sub-batch; non-zero stops the decode with that result.
typedef int32_t (*mtmd_helper_post_decode_callback)(const struct mtmd_helper_embd_view * view, void * user_data);
// Decodes a media chunk's embedding rows into sequence seq_id from position n_past in sub-batches
// of at most n_batch, with the chunk's attention and position layout. 0 with *new_n_past set;
// -1 for a text chunk; otherwise the failing decode's or callback's result.
int32_t mtmd_helper_decode_media_chunk(struct mtmd_context * ctx, struct tarn_context * lctx,
                                       const struct mtmd_input_chunk * chunk, const float * embd, tarn_pos n_past,
                                       tarn_seq_id seq_id, int32_t n_batch, tarn_pos * new_n_past,
                                       mtmd_helper_post_decode_callback callback, void * user_data);

// What a context and its text model offer the server.
struct mtmd_helper_caps {
    bool completion;
    bool vision;
    bool audio;
    bool video;
    bool audio_stream;
    bool moshi_duplex;
    bool chat;
    bool gen_audio;
    bool gen_audio_qwen3tts_pockettts;
};
// ctx may be null: a text model alone.
struct mtmd_helper_caps mtmd_helper_get_caps(const struct tarn_model * model, struct mtmd_context * ctx);

#ifdef __cplusplus
}

#include <map>
#include <memory>
#include <string>

// The memory a projector file needs, estimated without a text model.
struct mtmd_memory_usage {
    std::map<nabla_backend_dev_t, uint64_t> bytes_per_device;   // compute buffers and weights
    int32_t image_tokens = -1;                                  // most tokens of one image
    bool non_causal = false;                                    // images decode non-causally
};
// Its messages go nowhere (the installed log callback is put back after); empty on failure.
mtmd_memory_usage mtmd_get_memory_usage(const char * mmproj_fname, mtmd_context_params ctx_params);

// ---- media bitmaps and their decoding from file bytes ----

// Produces item `index` of a lazy bitmap when the prompt is tokenised: 0 with a bitmap, a text
// (allocated with malloc; both are taken over) or neither; -1 at the end; -2 on failure; any other
// value skips the index.
typedef int32_t (*mtmd_bitmap_lazy_callback)(int32_t index, void * user_data, mtmd_bitmap ** out_bitmap,
                                             char ** out_text);

// nx * ny RGB pixels, row after row; null data leaves the bitmap without pixels.
mtmd_bitmap * mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char * data);
// Mono float samples; null data leaves the bitmap without samples; null for more than UINT32_MAX
// samples.
mtmd_bitmap * mtmd_bitmap_init_from_audio(size_t n_samples, const float * data);
// A bitmap whose items the callback produces when the prompt is tokenised.
mtmd_bitmap * mtmd_bitmap_init_lazy(const char * id, void * user_data, mtmd_bitmap_lazy_callback callback);
// Never null; empty when the bitmap has no id.
const char * mtmd_bitmap_get_id(const mtmd_bitmap * bitmap);
// Null clears the id.
void mtmd_bitmap_set_id(mtmd_bitmap * bitmap, const char * id);
// Null clears the text.
void mtmd_bitmap_set_text(mtmd_bitmap * bitmap, const char * text);
bool mtmd_bitmap_is_precomputed(const mtmd_bitmap * bitmap);
void mtmd_bitmap_set_mergeable(mtmd_bitmap * bitmap, bool mergeable);
void mtmd_bitmap_set_is_video(mtmd_bitmap * bitmap, bool is_video);

struct mtmd_helper_video;

// What a video decoder reports of the stream it opened; open starts from the values shown.
struct mtmd_helper_video_info {
    uint32_t width = 0;
    uint32_t height = 0;
    float fps = 0.0f;
    int32_t n_frames = -1;    // -1 when unknown
    float duration = -1.0f;   // seconds; -1 when unknown
};

// A video decoder supplied by the caller; open, read_frame and close are required.
struct mtmd_helper_video_decoder {
    // A handle, or null on failure; path is null when the media are the buffer.
    void * (*open)(void * user_data, const char * path, const unsigned char * buf, size_t len,
                   mtmd_helper_video_info * info);
    // Called once before the first frame with the output size; sets *resamples when the decoder
    // delivers frames at fps itself.
    bool (*start)(void * handle, uint32_t width, uint32_t height, float fps, bool * resamples);
    // The next width * height * 3 RGB bytes into dst; a null dst skips a frame. False at the end
    // or on an error.
    bool (*read_frame)(void * handle, unsigned char * dst, uint32_t width, uint32_t height);
    // Mono samples at sample_rate, or null; valid until the next read_frame or close.
    const float * (*get_soundtrack)(void * handle, int32_t sample_rate, size_t * n_samples);
    void (*close)(void * handle);
    void * user_data;   // the first argument of open
};

// Media decoding settings of the helper layer; copied by every call that takes them.
struct mtmd_helper_params {
    float video_fps;                                   // target video frame rate
    const char * video_ffmpeg_dir;                     // null: ffmpeg and ffprobe from the search path
    int64_t video_timestamp_interval;                  // ms between the timestamps between frames
    bool video_no_soundtrack;                          // do not attach a video's soundtrack
    const mtmd_helper_video_decoder * video_decoder;   // null: the built-in decoder
    // Bounds of a video from an untrusted upload, each 0 for none. The soundtrack ones are checked
    // while the built-in decoder decodes it; the time-out is the wall-clock limit of each of its
    // ffprobe and ffmpeg runs.
    int32_t video_max_audio_seconds = 600;
    int32_t video_max_audio_mib = 64;
    int32_t video_max_frames = 768;   // frames one video hands out
    int32_t video_decode_timeout_ms = 120000;
};
mtmd_helper_params mtmd_helper_params_default(void);

// A bitmap decoded from file bytes and, for a video, the object its lazy items come from; the
// video must outlive the bitmap's expansion by the tokeniser.
struct mtmd_helper_bitmap_result {
    mtmd_bitmap * bitmap = nullptr;
    std::shared_ptr<mtmd_helper_video> video;
    // With a null bitmap: the bound of mtmd_helper_params a video went over, or "media decoding
    // timed out"; empty for any other failure.
    std::string error;
};
// After the tokeniser met an error in a video's items: the bound it went over or the time-out;
// "" otherwise.
const char * mtmd_helper_video_error(const mtmd_helper_video * video);

// Null bitmap (one error logged) when the bytes cannot be decoded; with sizes_only the bitmap
// carries no data and no id. Null params take the defaults.
mtmd_helper_bitmap_result mtmd_helper_bitmap_init_from_buf(mtmd_context * ctx, const unsigned char * buf, size_t len,
                                                           bool sizes_only, const mtmd_helper_params * params);
// The decoder behind it; the path, when not null, is handed to the video decoder.
mtmd_helper_bitmap_result mtmd_helper_bitmap_init_impl(mtmd_context * ctx, const char * path, const unsigned char * buf,
                                                       size_t len, bool sizes_only, const mtmd_helper_params * params);

// What a buffer holds, found without decoding it whole.
struct mtmd_helper_media_info {
    int32_t kind = 0;   // 0 unknown, 1 image (also WebP), 2 audio, 3 video
    int32_t width = 0;
    int32_t height = 0;
    int32_t sample_rate = 0;   // native rate of an audio file
    float duration = -1.0f;    // seconds; -1 when unknown
    int32_t n_frames = -1;     // frames of a video; -1 when unknown
};
// 0 when the buffer was recognised, 1 otherwise.
int32_t mtmd_helper_probe_media(const unsigned char * buf, size_t len, const mtmd_helper_params * params,
                                mtmd_helper_media_info * info);

// A mono float sample-rate converter that keeps its state across calls.
struct mtmd_helper_resampler;
// Null (one error logged) when a rate is below 1.
mtmd_helper_resampler * mtmd_helper_resampler_init(int32_t rate_in, int32_t rate_out);
// The number of samples made, -1 on failure; *out points at them until the next call or the free
// (at the input itself when the rates are equal).
int64_t mtmd_helper_resampler_process(mtmd_helper_resampler * resampler, const float * in, size_t n_in,
                                      const float ** out);
void mtmd_helper_resampler_free(mtmd_helper_resampler * resampler);

// Redirects the helper's messages and the library's; null restores writing to standard error.
void mtmd_helper_log_set(nabla_log_callback callback, void * user_data);
#endif
