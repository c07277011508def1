// Streaming audio input: the stream object every kind shares, the routines they have in common
// (marker and token rows, publishing between markers, encoding one entry, zero padding) and the
// factories of the kinds.
#pragma once

#include "context/mtmd-context.h"
#include "image/mtmd-image.h"
#include "encoders/blocks/mtmd-subcontext.h"
#include "mtmd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// One live audio input. init, flush and step are the kind's; the public entries in mtmd.h take
// the context mutex around flush and step.
struct mtmd_audio_stream {
    virtual ~mtmd_audio_stream() = default;
    virtual bool init(const mtmd_audio_stream_params & params) = 0;
    virtual int32_t flush(bool final) = 0;
    virtual int32_t step(int32_t token) = 0;

    mtmd_context * ctx = nullptr;
    mtmd_subctx * subctx = nullptr;
    int32_t n_mel = 0;
    int32_t hop = 0;
    int32_t n_embd = 0;
    int32_t frames_per_row = 0;
    int32_t samples_per_row = 0;
    int32_t frames_per_step = 0;

    std::vector<float> buf;   // samples received and not yet consumed
    int64_t buf_pos = 0;      // absolute index of buf[0]
    int64_t n_samples = 0;    // samples received, zero padding included

    int64_t n_mel_done = 0;   // mel frames computed (gemma4a: in the current window)
    std::vector<float> mel;   // computed, not yet encoded frames, n_mel values each

    std::vector<float> pending;   // encoded rows not yet published
    int64_t n_pending_used = 0;

    std::vector<float> out;   // the rows of the last step
    int64_t n_out = 0;
    int64_t n_consumed = 0;
    int64_t n_final = 0;

    bool flush_pending = false;
    bool final = false;
    bool new_segment = false;

    // Called after every successful encoder call with the entry it was given and the rows it
    // returned (tests watch the encoder through it).
    std::function<void(const mtmd_image_f32 & entry, const float * rows, int64_t n_rows)> on_encoded;
};

// The kinds that publish between the audio markers.
struct mtmd_audio_stream_marked : mtmd_audio_stream {
    std::vector<float> begin_rows;
    std::vector<float> end_rows;
    bool begin_published = false;
    bool end_published = false;
};

// The stream of the context's audio projector type with its fields set from the projector; null
// for a type without a streaming kind here.
std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_make(mtmd_context & ctx);
// The kinds that pair audio rows with the token the model sampled after the previous row.
std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_new_moshi();
std::unique_ptr<mtmd_audio_stream> mtmd_audio_stream_new_voxtral_rt();
// moshi's codebook count: size 2 of its input code tables "mm.a.code_embd.weight" (0 without).
int64_t mtmd_audio_stream_code_tables(const mtmd_model & model);

// The token-embedding rows of a marker text (none for an empty text); false after a logged error
// when the text gives no token or a row cannot be copied.
bool mtmd_audio_stream_marker_rows(const mtmd_context & ctx, const std::string & text, std::vector<float> & dst);
// The id of the one token a special text tokenizes to (no special tokens added, special tokens
// parsed, room for `room` tokens); -1 when it gives anything but exactly one token.
int32_t mtmd_audio_stream_single_token(const mtmd_context & ctx, const char * text, int32_t room);
// The token-embedding rows of n ids into dst (n rows of the text model's width); false when an id is
// outside the table.
bool mtmd_audio_stream_token_rows(const mtmd_context & ctx, const int32_t * ids, size_t n, float * dst);
// Both marker rows of the context's audio markers.
bool mtmd_audio_stream_init_markers(mtmd_audio_stream_marked & s);
// Moves the pending rows into out, the begin marker before the first audio rows and the end marker
// after the last once the input is closed: the row count, 0 when there is none yet, -1 when the
// input is closed and everything is out.
int32_t mtmd_audio_stream_publish(mtmd_audio_stream_marked & s);
// Encodes one entry (a mel spectrogram stored bin by bin, or a waveform with ny 1) and appends its
// rows to pending; false after a logged error naming func.
bool mtmd_audio_stream_encode(mtmd_audio_stream & s, mtmd_image_f32 entry, mtmd_subctx_enc_state * state,
                              const char * func);
// The same encode with the rows handed back in `rows` instead of appended to pending.
bool mtmd_audio_stream_encode_rows(mtmd_audio_stream & s, mtmd_image_f32 entry, mtmd_subctx_enc_state * state,
                                   const char * func, std::vector<float> & rows);
// Appends n zero samples.
void mtmd_audio_stream_pad(mtmd_audio_stream & s, int64_t n);
// Removes the samples before absolute index `to` from buf (nothing when they are already gone).
void mtmd_audio_stream_drop_before(mtmd_audio_stream & s, int64_t to);
// The first k frames of mel as one entry stored bin by bin.
mtmd_image_f32 mtmd_audio_stream_mel_entry(const mtmd_audio_stream & s, int64_t k);
// Removes the first k frames of mel.
void mtmd_audio_stream_drop_frames(mtmd_audio_stream & s, int64_t k);
