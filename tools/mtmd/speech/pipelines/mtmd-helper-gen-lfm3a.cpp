// LFM3-Audio: a conversational backbone that writes text tokens and audio frames into one
// sequence. The caller samples the text tokens; for an audio frame the backbone's hidden state goes
// to the projector's depth network, which predicts the frame's 12 codebooks in three masked passes
// while the pipeline samples the codes itself in a shuffled codebook order. The frame's embedding
// is fed back to the backbone and its codes stream through the projector's codec frame by frame.
// Control tokens switch between text, audio and interleaved turns of 6 text tokens and 12 frames.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int32_t k_n_codebooks = 12;
constexpr int32_t k_text_turn = 6;     // text tokens per interleaved text turn
constexpr int32_t k_audio_turn = 12;   // frames per interleaved audio turn
// Must divide k_n_codebooks evenly: 12 / 4 gives three passes, and a remainder would leave
// codebooks at -1 in the finished frame.
constexpr int32_t k_codes_per_pass = 4;

enum lfm3a_mode : int32_t {
    LFM3A_MODE_TEXT = 0,
    LFM3A_MODE_AUDIO = 1,
    LFM3A_MODE_INTERLEAVED = 2,
};

// normal means the frame's codes were appended to codes. end_of_audio leaves codes untouched, and
// sets frame_embd only for a continuing request.
enum class frame_result {
    failed,
    normal,
    end_of_audio
};

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Uniform in [0, n) from the generator's 32-bit outputs: the largest whole multiple of n below the
// generator's range is kept and anything above it drawn again, so no value is favoured.
uint32_t lfm3a_uniform_below(std::mt19937 & rng, uint32_t n) {
    // For n = 12 scaling is 357913941 and past is 4294967292, so the four outputs from 4294967292
    // up are drawn again and the rest divide down to 0 .. 11. n must not be 0.
    const uint32_t scaling = 0xFFFFFFFFu / n;
    const uint32_t past = n * scaling;
    uint32_t x = 0;
    do {
        x = (uint32_t) rng();
    } while (x >= past);
    return x / scaling;
}

// A double uniform in [0, 1) with 53 random bits from two 32-bit outputs.
double lfm3a_uniform_53(std::mt19937 & rng) {
    // The shifts keep the top 27 and 26 bits. a * 2^26 + b is at most 2^53 - 1, so dividing by
    // 2^53 stays below 1.
    const uint32_t a = (uint32_t) rng() >> 5;
    const uint32_t b = (uint32_t) rng() >> 6;
    return ((double) a * 67108864.0 + (double) b) / 9007199254740992.0;
}

// A request runs as prepare(), then decode_prompt() until it returns 0, then one step() per token
// or frame. Before a step the caller asks needs_token(): if true it samples a token, otherwise it
// passes the hidden state that the last step returned or the prompt produced. Frames collect in
// codes, their samples in pcm, and get_output() hands those out. n_pos links the steps, since
// token rows and frame rows share one run of positions in seq_id.
class lfm3a_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    void reset() override {
        mode = LFM3A_MODE_AUDIO;
        turn_left = 0;
        seq_id = 0;
        n_pos = 0;
        continuing = false;
        audio_turn = false;
        text_done = false;
        prompt_tokens.clear();
        n_prompt_done = 0;
        codes.clear();
        codec_pending = false;
        pcm.clear();
        hidden.clear();
        out_bytes.clear();
        hand_out.reset();
        // The state holds the codec stream as well as the depth network's side, so it goes
        // together with codes and pcm. The null pointer makes an audio step fail until prepare()
        // has built a new one.
        mtmd_gen_audio_services_current().state_free(gen_state);
        gen_state = nullptr;
    }

    // Returns 0 on success and 1 on failure. The generation state is made last, so after an early
    // failure gen_state is still null from reset().
    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        reset();
        seq_id = r->seq_id;
        // the frame rows go to the backbone as embedding rows, which take only a sequence it has
        if (seq_id < 0 || (uint32_t) seq_id >= tarn_n_seq_max(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "sequence %d is not a sequence of the context\n", seq_id);
            return 1;
        }
        if (r->speaker != nullptr && !mtmd_bitmap_is_precomputed(r->speaker)) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "the model has no voice conditioning, the speaker file is ignored\n");
        }
        // With a positive n_past the prompt is appended to what the sequence already holds and
        // takes positions from n_past on. It also changes how audio ends: a continuing request
        // returns to text, a fresh one stops.
        continuing = r->n_past > 0;
        n_pos = continuing ? r->n_past : 0;
        if (!tokenize(r)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return 1;
        }
        // The number is the length of the literal and has to change with it.
        tok_audio_start = find_token(vocab, "<|audio_start|>", 15);
        tok_mixed_start = find_token(vocab, "<|mixed_start|>", 15);
        tok_text_end = find_token(vocab, "<|text_end|>", 12);
        tok_im_end = find_token(vocab, "<|im_end|>", 10);
        if (tok_audio_start < 0 || tok_mixed_start < 0 || tok_text_end < 0 || tok_im_end < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "missing LFM3-Audio control tokens in vocab\n");
            return 1;
        }
        if (continuing) {
            switch (r->continue_mode) {
                case 1:
                    // the continuation stays text
                    logit_bias.push_back({tok_audio_start, -std::numeric_limits<float>::infinity()});
                    logit_bias.push_back({tok_mixed_start, -std::numeric_limits<float>::infinity()});
                    break;
                // The start token becomes the last prompt token, so it is decoded with the prompt
                // and also selects the mode below.
                case 2: prompt_tokens.push_back(tok_audio_start); break;
                case 3: prompt_tokens.push_back(tok_mixed_start); break;
                default: break;
            }
        }
        // tokenize() fails on zero tokens, so there is a last token here. It alone decides the
        // starting mode: whatever is not one of the two start tokens means text.
        const tarn_token last = prompt_tokens.back();
        mode = last == tok_audio_start   ? LFM3A_MODE_AUDIO
               : last == tok_mixed_start ? LFM3A_MODE_INTERLEAVED
                                         : LFM3A_MODE_TEXT;
        turn_left = k_text_turn;
        if (!continuing && mode != LFM3A_MODE_AUDIO) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt must come from the \"tts\" chat template of the model\n");
            return 1;
        }
        const mtmd_gen_audio_params defaults = mtmd_gen_audio_services_current().defaults(mctx);
        // A negative temperature asks for the model's default, while 0 is kept and makes
        // sample_code() take the largest logit.
        temperature = r->temperature >= 0.0f ? r->temperature : defaults.temperature;
        top_k = defaults.top_k;
        penalty_repeat = defaults.rep_penalty;
        penalty_last_n = defaults.rep_window;
        wav = r->wav;
        stream = r->stream;
        // The all-ones seed asks for a random one. With another seed the codebook orders and the
        // code draws repeat, as both come from this generator.
        rng.seed(r->seed == 0xFFFFFFFFu ? (uint32_t) std::random_device{}() : r->seed);
        return make_gen_state(r->seed) ? 0 : 1;
    }

    // Decodes up to n_batch prompt tokens and returns how many remain, 0 when done or -1 on
    // failure. With 1000 tokens and n_batch 512 the calls return 488 and then 0. Only the batch
    // that reaches the end of the prompt asks for an output, which is what generation starts from.
    // The counters move after a successful decode.
    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        const int32_t n_prompt = (int32_t) prompt_tokens.size();
        if (n_prompt_done >= n_prompt) {
            return 0;
        }
        const int32_t m = std::min(n_batch, n_prompt - n_prompt_done);
        if (!decode_tokens(prompt_tokens.data() + n_prompt_done, m, n_prompt_done + m == n_prompt)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        n_pos += m;
        n_prompt_done += m;
        return n_prompt - n_prompt_done;
    }

    // Advances by one token or one frame, depending on needs_token(); h is not read for a token,
    // nor token for a frame. On success without *end, *next points into hidden and stays valid
    // until the next step or reset.
    int32_t step(tarn_token token, const float * h, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        // Taken before the token can change the mode, so the token that opens an interleaved
        // stretch is not counted against its first six text tokens.
        const bool began_interleaved = mode == LFM3A_MODE_INTERLEAVED;
        if (needs_token()) {
            // An ending token is not decoded, so n_pos stays where it was and the sequence does
            // not contain it.
            if (token == tok_im_end) {
                *end = true;
                return 0;
            }
            if (!began_interleaved) {
                if (token == tok_text_end) {
                    *end = true;
                    return 0;
                }
                if (token == tok_audio_start) {
                    mode = LFM3A_MODE_AUDIO;
                } else if (token == tok_mixed_start) {
                    mode = LFM3A_MODE_INTERLEAVED;
                    // An earlier interleaved stretch may have stopped in the middle of a turn, so
                    // the turn state starts afresh with text.
                    turn_left = k_text_turn;
                    audio_turn = false;
                    text_done = false;
                }
            } else if (token == tok_text_end) {
                // Inside an interleaved stretch the end of text does not end the request. The
                // remaining turns are audio, and text_done stops the countdown that would switch
                // back. The token itself is still decoded.
                audio_turn = true;
                text_done = true;
            }
            if (!decode_tokens(&token, 1, true)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
                return 1;
            }
            n_pos += 1;
        } else {
            if (gen_state == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "lfm3a step without a prepared request\n");
                return 1;
            }
            if (h == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "an audio step needs the backbone's hidden state\n");
                return 1;
            }
            const frame_result f = produce_frame(h);
            if (f == frame_result::failed) {
                return 1;
            }
            if (f == frame_result::normal) {
                // produce_frame() has just appended twelve codes, so the new frame is the last
                // twelve entries.
                const size_t at = codes.size() - (size_t) k_n_codebooks;
                if (!run_codec(codes.data() + at, k_n_codebooks)) {
                    return 1;
                }
            } else if (!continuing) {
                *end = true;
                // The codec's tail is not flushed here: codec_pending stays set and finish() does
                // it.
                return 0;
            } else {
                // a stream that took no frame has no tail: flushing it would hand out silence
                if (codec_pending && !run_codec(nullptr, 0)) {
                    return 1;
                }
                // The audio is over but the conversation goes on. The end-of-audio frame's
                // embedding is still fed below, so the backbone sees the end before the next text
                // token.
                mode = LFM3A_MODE_TEXT;
            }
            if (!feed_frame()) {
                return 1;
            }
        }
        // With turn_left at 6, the sixth text token brings it to 0 and twelve frames follow, then
        // six text tokens again. Once text_done is set the counter is no longer touched.
        if (began_interleaved && !text_done && --turn_left == 0) {
            audio_turn = !audio_turn;
            turn_left = audio_turn ? k_audio_turn : k_text_turn;
        }
        const float * e = tarn_get_embeddings_ith(lctx, -1);
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return 1;
        }
        // Copied so that *next does not depend on the context's own output buffer.
        hidden.assign(e, e + n_embd);
        *next = hidden.data();
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        return wav_hand_out_incremental(
            hand_out, pcm, out_bytes, wav, stream, info.sample_rate, 1, [this] { return finish() == 0; }, data, n_bytes,
            n_samples);
    }

    int32_t finish() override {
        // A successful flush clears codec_pending, so calling this again does nothing.
        if (codec_pending && !run_codec(nullptr, 0)) {
            return 1;
        }
        return 0;
    }

    bool can_continue() override { return true; }

    bool needs_token() override { return mode == LFM3A_MODE_TEXT || (mode == LFM3A_MODE_INTERLEAVED && !audio_turn); }

private:
    // The request's text as tokens into prompt_tokens, special tokens parsed and none added.
    bool tokenize(const mtmd_helper_gen_audio_params * r) {
        // The upper limit keeps text_len + 16 within int32_t, which the tokenizer call needs for
        // both sizes.
        if (r->text == nullptr || r->text_len == 0 || r->text_len > (size_t) INT32_MAX - 16) {
            return false;
        }
        // Room for one token per input byte plus 16. A result of 0 or less counts as failure and
        // leaves the list empty.
        prompt_tokens.assign(r->text_len + 16, 0);
        int32_t n = 0;
        try {
            n = tarn_tokenize(vocab, r->text, (int32_t) r->text_len, prompt_tokens.data(),
                              (int32_t) prompt_tokens.size(), false, true);
        } catch (const std::exception & e) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the text: %s\n", e.what());
            n = 0;
        }
        prompt_tokens.resize(n > 0 ? (size_t) n : 0);
        return n > 0;
    }

    // Tokens at n_pos, n_pos + 1, ... of seq_id; the last one gives an output when asked.
    bool decode_tokens(const tarn_token * tokens, int32_t n, bool output_last) {
        // n_pos is only read here; the callers advance it once the decode has succeeded. The smart
        // pointer frees the batch on the early returns too.
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), tokens, n, n_pos, seq_id)) {
            return false;
        }
        if (output_last) {
            tarn_batch_ext_set_output(batch.get(), n - 1, true);
        }
        return tarn_process(lctx, 1, batch.get()) == 0;
    }

    // The codebook order of one frame: 0 .. 11 shuffled from the front.
    std::array<int32_t, k_n_codebooks> codebook_order() {
        std::array<int32_t, k_n_codebooks> order;
        for (int32_t i = 0; i < k_n_codebooks; ++i) {
            order[(size_t) i] = i;
        }
        // At step i the entry is swapped with one of positions 0 .. i, itself included, which
        // makes the possible orders equally likely. These draws come before the frame's code
        // draws, so moving them changes the output for a given seed.
        for (uint32_t i = 1; i < (uint32_t) k_n_codebooks; ++i) {
            const uint32_t j = lfm3a_uniform_below(rng, i + 1);
            std::swap(order[i], order[j]);
        }
        return order;
    }

    // One code of codebook c from its row of logits (modified in place).
    int32_t sample_code(int32_t c, std::vector<float> & l) {
        const size_t v = l.size();
        if (penalty_repeat > 1.0f && penalty_last_n > 0) {
            // The frame being built is not in codes yet, so the window covers finished frames.
            // With 100 frames and a window of 64 it looks at frames 36 .. 99.
            const size_t n_frames = codes.size() / (size_t) k_n_codebooks;
            const size_t back = std::min((size_t) penalty_last_n, n_frames);
            std::vector<bool> seen(v, false);
            for (size_t f = n_frames - back; f < n_frames; ++f) {
                const int32_t u = codes[f * (size_t) k_n_codebooks + (size_t) c];
                // A value is penalised once, however often it occurs in the window.
                if (u < 0 || (size_t) u >= v || seen[(size_t) u]) {
                    continue;
                }
                seen[(size_t) u] = true;
                float & x = l[(size_t) u];
                // Both branches lower the logit: with a penalty of 1.2, 2.4 becomes 2.0 and -1.0
                // becomes -1.2. Dividing a negative one would raise it.
                x = x > 0.0f ? x / penalty_repeat : x * penalty_repeat;
            }
        }
        if (temperature <= 0.0f) {
            // Takes the first of equal maxima and draws nothing from the generator.
            return (int32_t) (std::max_element(l.begin(), l.end()) - l.begin());
        }
        float theta = -std::numeric_limits<float>::infinity();
        if (top_k > 0 && (size_t) top_k < v) {
            std::vector<float> sorted = l;
            // Places the top_k-th largest logit at index top_k - 1 without a full sort. Values
            // equal to it pass the test below, so ties can keep more than top_k candidates.
            std::nth_element(sorted.begin(), sorted.begin() + (top_k - 1), sorted.end(), std::greater<float>());
            theta = sorted[(size_t) (top_k - 1)];
        }
        const float m = *std::max_element(l.begin(), l.end());
        std::vector<double> w(v, 0.0);
        double sum = 0.0;
        for (size_t j = 0; j < v; ++j) {
            if (l[j] >= theta) {
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // the best value has weight 1.
                w[j] = std::exp(((double) l[j] - (double) m) / (double) temperature);
                sum += w[j];
            }
        }
        const double r = lfm3a_uniform_53(rng) * sum;
        double run = 0.0;
        for (size_t j = 0; j < v; ++j) {
            run += w[j];
            // a value outside the top-k has no weight and is never taken, even for a draw of 0
            if (w[j] > 0.0 && run >= r) {
                return (int32_t) j;
            }
        }
        // run repeats the additions of sum in the same order, so finite logits return inside the
        // loop. The last value returned here is also the one produce_frame() reads as end of
        // audio.
        return (int32_t) v - 1;
    }

    // One depth pass over the frame's known codes; its logits into last_logits.
    bool depth_pass(const float * h, const std::vector<int32_t> & frame) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.hidden = h;
        gp.n_hidden = 1;
        gp.codes = frame.data();
        gp.n_codes = k_n_codebooks;
        mtmd_gen_audio_output out;
        // The logits are one row per codebook, all equally long, so a count that 12 does not
        // divide cannot be split into rows.
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.logits == nullptr || out.n_logits == 0 ||
            out.n_logits % (size_t) k_n_codebooks != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "depthformer pass failed\n");
            return false;
        }
        last_logits.assign(out.logits, out.logits + out.n_logits);
        return true;
    }

    // The next frame from the backbone's hidden state h: three passes each fixing four codebooks in
    // the shuffled order, then the frame's embedding when it is to be fed.
    frame_result produce_frame(const float * h) {
        const std::array<int32_t, k_n_codebooks> order = codebook_order();
        std::vector<int32_t> frame((size_t) k_n_codebooks, -1);
        size_t v = 0;
        for (int32_t pass = 0; pass < k_n_codebooks / k_codes_per_pass; ++pass) {
            // The first pass sees twelve codes of -1, the second four known codes and the third
            // eight. The four codes fixed in one pass do not influence one another's logits,
            // because the frame is handed over again only at the next pass.
            if (!depth_pass(h, frame)) {
                return frame_result::failed;
            }
            v = last_logits.size() / (size_t) k_n_codebooks;
            for (int32_t k = pass * k_codes_per_pass; k < (pass + 1) * k_codes_per_pass; ++k) {
                const int32_t c = order[(size_t) k];
                // Row c of the logits, copied because sample_code() changes it in place.
                std::vector<float> row(last_logits.begin() + (ptrdiff_t) ((size_t) c * v),
                                       last_logits.begin() + (ptrdiff_t) ((size_t) (c + 1) * v));
                frame[(size_t) c] = sample_code(c, row);
            }
        }
        // The last value of a codebook marks the end of audio. One codebook drawing it is enough
        // to end the audio, and the whole frame is then set to it.
        const int32_t eoa = (int32_t) v - 1;
        const bool end_of_audio = std::find(frame.begin(), frame.end(), eoa) != frame.end();
        if (end_of_audio) {
            std::fill(frame.begin(), frame.end(), eoa);
            if (!continuing) {
                return frame_result::end_of_audio;
            }
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.hidden = h;
        gp.n_hidden = 1;
        gp.codes = frame.data();
        gp.n_codes = k_n_codebooks;
        mtmd_gen_audio_output out;
        // A further call, now with the complete frame, is made for its embedding. A fresh request
        // that reached the end has already returned, as it feeds nothing more.
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.next_embd == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codebook embedding failed\n");
            return frame_result::failed;
        }
        frame_embd.assign(out.next_embd, out.next_embd + n_embd);
        // The end frame stays out of codes, so neither the codec nor the repetition penalty meets
        // its values.
        if (end_of_audio) {
            return frame_result::end_of_audio;
        }
        codes.insert(codes.end(), frame.begin(), frame.end());
        return frame_result::normal;
    }

    // One frame's codes through the codec, or a flush of its tail without codes.
    bool run_codec(const int32_t * frame, int32_t n) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        gp.codes = frame;
        gp.n_codes = n;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codec decode failed\n");
            return false;
        }
        pcm.insert(pcm.end(), out.samples, out.samples + out.n_samples);
        // A frame leaves a tail to flush, and a flush, which passes no codes, clears it.
        codec_pending = n > 0;
        return true;
    }

    // The last frame's embedding as one backbone row at n_pos.
    bool feed_frame() {
        mtmd_helper_embd_batch one(frame_embd.data(), 1, 1, n_embd);
        one.seq_id = seq_id;
        one.pos[0] = n_pos;
        // step() reads the hidden state of this row afterwards, so it has to be marked as an
        // output.
        one.output[0] = 1;
        tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(one, lctx, 0, 1);
        if (view == nullptr || tarn_process(lctx, 1, view) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        n_pos += 1;
        return true;
    }

    int32_t seq_id = 0;
    // Next free position in the sequence, shared by token rows and frame rows.
    int32_t n_pos = 0;
    bool continuing = false;
    int32_t mode = LFM3A_MODE_AUDIO;
    // Tokens or frames left in the current interleaved turn; it has no effect in the other modes.
    int32_t turn_left = 0;
    bool audio_turn = false;
    bool text_done = false;
    std::vector<tarn_token> prompt_tokens;
    int32_t n_prompt_done = 0;
    tarn_token tok_audio_start = -1;
    tarn_token tok_mixed_start = -1;
    tarn_token tok_text_end = -1;
    tarn_token tok_im_end = -1;
    float temperature = 0.4f;
    int32_t top_k = 0;
    float penalty_repeat = 1.2f;
    int32_t penalty_last_n = 64;
    std::mt19937 rng{5489u};
    std::vector<float> last_logits;
    std::vector<float> frame_embd;
    // Finished frames one after another, twelve codes each: codebook c of frame f is at f * 12 +
    // c.
    std::vector<int32_t> codes;
    bool codec_pending = false;
    std::vector<float> pcm;
    std::vector<float> hidden;
    int32_t wav = 1;
    bool stream = false;
    std::vector<uint8_t> out_bytes;
    // Progress of handing out pcm, so reset() clears it together with pcm and out_bytes.
    wav_hand_out_progress hand_out;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_lfm3a_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<lfm3a_gen_audio_pipeline>(lctx, mctx);
}
