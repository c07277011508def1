// The audio side of add_media: a built-in or cloned voice (its embeddings as a ready track), a
// piece of a video's soundtrack (a slice of one shared encoded track, sized by the time elapsed),
// or a clip through the context's audio preprocessor, with reference codes or a speaker embedding
// for the speaker encoders.
#include "audio/mtmd-audio-preproc.h"
#include "base/mtmd-log.h"
#include "loader/mtmd-projector-types.h"
#include "mtmd-tokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

// Sets the type and the token pointer together. add_text_tokens reads the type of the last chunk,
// so text that follows this one opens a new chunk.
mtmd_input_chunk mtmd_audio_chunk(std::unique_ptr<mtmd_audio_tokens> tokens) {
    mtmd_input_chunk chunk;
    chunk.type = MTMD_INPUT_CHUNK_TYPE_AUDIO;
    chunk.tokens_audio = std::move(tokens);
    return chunk;
}

// Nearest integer, halves to the even neighbour, whatever the floating-point rounding mode.
double mtmd_round_half_even(double x) {
    const double f = std::floor(x);
    const double frac = x - f;
    // The fraction of a floored value lies in [0, 1) for negative input too, so both comparisons
    // need no sign handling.
    if (frac > 0.5) {
        return f + 1.0;
    }
    if (frac < 0.5) {
        return f;
    }
    // On an exact half the even neighbour wins: 2.5 floors to 2 and stays there, while 3.5 floors
    // to 3 and goes up to 4.
    return std::fmod(f, 2.0) != 0.0 ? f + 1.0 : f;
}

// Appends the samples of an audio bitmap: its floats, or nx zeros when it carries none.
void mtmd_append_samples(const mtmd_bitmap & bitmap, std::vector<float> & out) {
    const size_t at = out.size();
    // Growing with zeros first means a bitmap with no data, or with fewer bytes than nx samples,
    // still takes up its full length as silence.
    out.resize(at + bitmap.nx, 0.0f);
    // Copies no more than nx samples, so surplus bytes in the bitmap cannot run past the space
    // just added.
    const size_t n_bytes = std::min(bitmap.data.size(), (size_t) bitmap.nx * sizeof(float));
    if (n_bytes > 0) {
        std::memcpy(out.data() + at, bitmap.data.data(), n_bytes);
    }
}

// Entries whose values are left for encode time keep the clip as their mel source.
bool mtmd_values_pending(const mtmd_audio_preproc_out & p) {
    // Only the first entry is looked at and it decides for the whole result. Both callers turn
    // away a result without entries before they ask.
    return !p.samples.empty() && (p.entries.empty() || p.entries[0].buf.empty());
}

}   // namespace

// Turns precomputed embeddings into one chunk without using the audio model. The floats are copied
// into the cache of a new track, and the chunk covers that track from offset 0 with one token for
// each of the bitmap's ny rows. Returns 2 when there are no rows.
int32_t mtmd_tokenizer::add_voice(const mtmd_bitmap * bitmap) {
    if (bitmap->ny == 0) {
        MTMD_LOG_ERROR("%s: error: voice \"%s\" holds no embeddings\n", "add_voice", bitmap->id.c_str());
        return 2;
    }
    auto track = std::make_shared<mtmd_audio_track>();
    track->n_tokens_total = (int32_t) bitmap->ny;
    // Counts whole floats, which keeps the copy below within the bitmap's bytes.
    track->embd_cache.resize(bitmap->data.size() / sizeof(float));
    if (!track->embd_cache.empty()) {
        std::memcpy(track->embd_cache.data(), bitmap->data.data(), track->embd_cache.size() * sizeof(float));
    }
    track->ref = bitmap->gen_ref;
    auto tokens = std::make_unique<mtmd_audio_tokens>();
    tokens->n_tokens = bitmap->ny;
    tokens->id = bitmap->id;
    tokens->audio_track = std::move(track);
    tokens->track_offset = 0;
    chunks.push_back(mtmd_audio_chunk(std::move(tokens)));
    return 0;
}

// Emits the tokens of one piece of a soundtrack. The first call joins all pieces of the group and
// preprocesses them as one clip; later calls reuse that track and only cut the next token range
// from it. The counters in the group add up from call to call, so the pieces must come in the
// order of group.pieces. The ranges then follow one another without gap or overlap and end at the
// track's total.
int32_t mtmd_tokenizer::add_soundtrack_piece(mtmd_soundtrack_group & group, const mtmd_bitmap * bitmap) {
    const mtmd_model & model_a = *ctx->model_a;
    if (!group.track) {
        std::vector<float> samples;
        for (const mtmd_bitmap * piece : group.pieces) {
            mtmd_append_samples(*piece, samples);
        }
        if (!ctx->audio_preproc) {
            MTMD_LOG_ERROR("%s: unable to preprocess the soundtrack\n", "add_soundtrack_piece");
            return 2;
        }
        auto p = std::make_shared<mtmd_audio_preproc_out>();
        mtmd_audio_preprocess(*ctx->audio_preproc, *p, samples.data(), (int64_t) samples.size());
        // The pieces address the track by a single token offset, so the joined clip has to give
        // exactly one entry.
        if (p->entries.size() != 1) {
            MTMD_LOG_ERROR("%s: unable to preprocess the soundtrack\n", "add_soundtrack_piece");
            return 2;
        }
        auto track = std::make_shared<mtmd_audio_track>();
        track->n_tokens_total = mtmd_model_n_output_tokens(model_a, p->entries[0]);
        track->batch_f32.is_audio = true;
        // With pending values the entry is copied, because the preprocessor's result lives on as
        // the mel source and keeps its own entry. Otherwise the entry can be moved out and the
        // result dropped.
        if (mtmd_values_pending(*p)) {
            track->batch_f32.entries.push_back(p->entries[0]);
            track->mel_source = std::move(p);
        } else {
            track->batch_f32.entries.push_back(std::move(p->entries[0]));
        }
        group.track = std::move(track);
    }
    // A negative count becomes 0 before the conversion to unsigned, which would otherwise make it
    // huge.
    const uint32_t total = (uint32_t) std::max<int32_t>(group.track->n_tokens_total, 0);
    const uint32_t emitted = group.n_tokens_emitted;
    // Counted even if this piece ends up with no token, so that later pieces are still placed by
    // the full time elapsed.
    group.n_samples_seen += bitmap->nx;

    uint32_t now = total;
    // The last piece takes whatever is left, so rounding in the earlier ones cannot lose tokens at
    // the end.
    if (bitmap != group.pieces.back()) {
        if (model_a.hparams.audio_hop_len <= 0) {
            throw std::runtime_error("add_soundtrack_piece: the audio model has no hop length");
        }
        // One token stands for eight hops. With a hop of 160 that is 1280 samples: after 16000
        // samples 12.5 rounds to 12, and after 32000 the result is 25, so the second piece gets 13
        // tokens at offset 12.
        const double n = mtmd_round_half_even((double) group.n_samples_seen / (8.0 * model_a.hparams.audio_hop_len));
        // The limits are applied while the value is still a double, so the cast sees only numbers
        // between emitted and total and the range cannot run backwards.
        now = n >= (double) total ? total : (n <= (double) emitted ? emitted : (uint32_t) n);
    }
    group.n_tokens_emitted = now;
    // A piece too short to reach the next token adds no chunk, and that is not an error.
    if (now == emitted) {
        return 0;
    }
    auto tokens = std::make_unique<mtmd_audio_tokens>();
    tokens->n_tokens = now - emitted;
    tokens->audio_track = group.track;
    tokens->track_offset = emitted;
    tokens->id = bitmap->id;
    chunks.push_back(mtmd_audio_chunk(std::move(tokens)));
    return 0;
}

int32_t mtmd_tokenizer::add_audio(const mtmd_bitmap * bitmap) {
    if (!ctx->model_a) {
        MTMD_LOG_ERROR("%s: error: model does not support audio input\n", "add_media");
        return 2;
    }
    // Soundtrack pieces leave here, before the length checks and the begin text, so they get no
    // begin or end text of their own and an empty piece is accepted.
    const auto st = soundtrack_of.find(bitmap);
    if (st != soundtrack_of.end()) {
        return add_soundtrack_piece(soundtracks[st->second], bitmap);
    }
    if (bitmap->nx == 0) {
        MTMD_LOG_ERROR("%s: error: empty audio data\n", "add_media");
        return 2;
    }
    // one sample (a one-frame WAV decodes to it) is no clip either
    if (bitmap->nx == 1) {
        MTMD_LOG_ERROR("%s: error: audio data of one sample is too short\n", "add_media");
        return 2;
    }
    // Missing data is allowed and stands for nx zero samples; data that is present must match nx
    // exactly.
    if (!bitmap->data.empty() && bitmap->data.size() != (size_t) bitmap->nx * sizeof(float)) {
        MTMD_LOG_ERROR("%s: error: audio data of %zu bytes does not hold %u samples\n", "add_media",
                       bitmap->data.size(), bitmap->nx);
        return 2;
    }
    // A later failure leaves this text in chunks, but tokenize passes chunks on only when every
    // part succeeded.
    if (!ctx->aud_beg.empty()) {
        add_text(ctx->aud_beg, true);
    }
    if (!ctx->audio_preproc) {
        MTMD_LOG_ERROR("%s: this model takes audio input only via mtmd_audio_stream\n", "add_media");
        return 2;
    }
    const mtmd_model & model_a = *ctx->model_a;
    // Reference codes need this speaker encoder, a generator model that has the codebook, and a
    // bitmap that carries text.
    bool want_ref = model_a.proj_type == PROJECTOR_TYPE_QWEN3TTS_SPKENC && ctx->model_gen &&
                    ctx->model_gen->ref_quant_rest_codebook != nullptr && !bitmap->text.empty();

    if (bitmap->data.empty()) {
        NABLA_ASSERT(bitmap->ny == 1);
    }
    std::vector<float> samples;
    mtmd_append_samples(*bitmap, samples);
    const size_t n_samples = samples.size();

    mtmd_image_f32 ref_entry;
    if (want_ref) {
        const int32_t rate = ctx->model_gen->hparams.audio_sample_rate;
        // The limit uses the generator's sample rate: at 24000 it is 720000 samples, and a clip of
        // exactly that length still passes. Beyond it only the reference codes are dropped; the
        // clip itself is still encoded.
        if ((double) n_samples > 30.0 * rate) {
            MTMD_LOG_WARN("%s: speaker reference is %.1f s, longer than %d s, the reference codes are skipped\n",
                          "add_media", (double) n_samples / rate, 30);
            want_ref = false;
        } else {
            ref_entry.size_x = (int32_t) n_samples;
            ref_entry.size_y = 1;
            // A copy, since the preprocessor below still reads the samples.
            ref_entry.buf = samples;
        }
    }

    // Shared, because several chunks may keep this result as their mel source.
    auto p = std::make_shared<mtmd_audio_preproc_out>();
    mtmd_audio_preprocess(*ctx->audio_preproc, *p, samples.data(), (int64_t) n_samples);
    if (p->entries.empty()) {
        MTMD_LOG_ERROR("Unable to preprocess audio\n");
        return 2;
    }
    const bool pending = mtmd_values_pending(*p);

    // Here the five entries go into one chunk, unlike the other projectors, which get one chunk
    // for each entry.
    if (model_a.proj_type == PROJECTOR_TYPE_CHATTERBOX_SPKENC) {
        NABLA_ASSERT(p->entries.size() == 5);
        const size_t n_query = mtmd_model_read_tensor_f32(model_a, "a.cenc.perceiver.pre_attention_query", nullptr, 0);
        const int32_t n_embd = mtmd_model_n_mmproj_embd(model_a);
        uint32_t n_tokens = 0;
        if (n_query > 0) {
            if (n_embd <= 0) {
                throw std::runtime_error("add_media: the speaker encoder has no output width");
            }
            // The tensor's value count divided by the width gives the number of queries, plus two
            // more tokens: 32768 values at width 1024 make 32 + 2 = 34.
            n_tokens = (uint32_t) (n_query / (size_t) n_embd) + 2;
        } else {
            // Without the query tensor's values the count follows the third entry's width: 500
            // gives 500 / 4 + 1 = 126.
            n_tokens = (uint32_t) (p->entries[2].nx() / 4 + 1);
        }
        auto tokens = std::make_unique<mtmd_audio_tokens>();
        tokens->n_tokens = n_tokens;
        tokens->batch_f32.entries = std::move(p->entries);
        tokens->batch_f32.is_audio = true;
        tokens->id = bitmap->id;
        chunks.push_back(mtmd_audio_chunk(std::move(tokens)));
    } else {
        for (size_t k = 0; k < p->entries.size(); k++) {
            // Must be counted before the entry is moved into the chunk below.
            uint32_t n = (uint32_t) mtmd_model_n_output_tokens(model_a, p->entries[k]);
            auto tokens = std::make_unique<mtmd_audio_tokens>();
            tokens->batch_f32.is_audio = true;
            // pending entries are shapes only and stay in the mel source too
            tokens->batch_f32.entries.push_back(pending ? p->entries[k] : std::move(p->entries[k]));
            // The reference samples ride along as a second entry of the first chunk only;
            // ref_entry is moved from there and cannot be used again.
            if (want_ref && k == 0) {
                const mtmd_hparams & hg = ctx->model_gen->hparams;
                int64_t per_code = hg.mimi_downsample;
                for (int32_t r : hg.seanet_ratios) {
                    per_code *= r;
                    // Leaving as soon as the product is out of range keeps the next multiplication
                    // from overflowing 64 bits; the check after the loop then reports it.
                    if (per_code <= 0 || per_code > INT32_MAX) {
                        break;
                    }
                }
                if (per_code <= 0 || per_code > INT32_MAX) {
                    throw std::runtime_error("add_media: the generator's samples per reference code are out of range");
                }
                tokens->batch_f32.entries.push_back(std::move(ref_entry));
                // Rounds up so that a partly filled code counts: at 1920 samples per code, 48000
                // samples give 25 codes and 48001 give 26.
                n += (uint32_t) ((n_samples + (size_t) per_code - 1) / (size_t) per_code);
            }
            tokens->n_tokens = n;
            tokens->id = bitmap->id;
            // The chunks of a pending clip share one mel source, and mel_index tells which of its
            // entries belongs to this chunk.
            if (pending) {
                tokens->mel_source = p;
                tokens->mel_index = (int32_t) k;
            }
            MTMD_LOG_DEBUG("audio_tokens->n_tokens = %d\n", (int) tokens->n_tokens);
            chunks.push_back(mtmd_audio_chunk(std::move(tokens)));
        }
    }
    if (!ctx->aud_end.empty()) {
        add_text(ctx->aud_end, true);
    }
    return 0;
}
