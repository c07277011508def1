// YuE2: the backbone reads a prompt of the family's template and is sampled here, first (when the
// prompt ends with the tail token) writing text, then audio codes, one per step, with
// classifier-free guidance from a paired sequence of a reduced prompt in the codec phase. The
// codes become latent frames through the context's flow process, which conditions its
// non-autoregressive model on the backbone's serialized sequence state, and the frames become
// stereo samples through the VAE in overlapping tiles.
#include "mtmd-helper-gen-yue2.h"

#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

// Draws one token of the active phase from its penalized logits. A temperature that is not
// positive takes the best candidate; otherwise top-k, then temperature weights, then top-p narrow
// the choice before one random draw. Only ids of the phase are read from logits, so the caller
// needs to fill just those.
tarn_token yue2_sample(const float * logits, const yue2_sampler_settings & s, bool codec, bool short_tail,
                       const std::vector<tarn_token> & mode_tokens, std::mt19937 & rng) {
    struct cand {
        tarn_token id;
        float v;
    };
    // occurrences in the penalty window
    std::unordered_map<tarn_token, int32_t> seen;
    const size_t window = (size_t) std::max(0, s.penalty_window);
    // Only the newest tokens count: with 100 tokens and a window of 30, indices 70 to 99. A window
    // of 0 or less counts none and so turns the penalty off.
    const size_t from = mode_tokens.size() > window ? mode_tokens.size() - window : 0;
    for (size_t i = from; i < mode_tokens.size(); ++i) {
        seen[mode_tokens[i]] += 1;
    }
    const float ninf = -std::numeric_limits<float>::infinity();
    const auto value = [&](tarn_token id) {
        float v = logits[id];
        if (v != v) {
            v = ninf;   // a NaN would break the orderings below; it cannot be drawn
        }
        const auto it = seen.find(id);
        if (it != seen.end()) {
            // The penalty grows with each occurrence. With a base of 1.2 and two occurrences the
            // factor is 1.44, so a logit of 2.88 becomes 2 and one of -1 becomes -1.44. Dividing a
            // negative logit would raise it instead, hence the two cases.
            const float f = std::pow(s.penalty_base, (float) it->second);
            v = v >= 0.0f ? v / f : v * f;
        }
        return v;
    };
    const tarn_token first = codec ? YUE2_TOKEN_CODE0 : 0;
    // The range is inclusive and leaves out the phase's end token, which joins the candidates
    // separately below.
    const tarn_token last = codec ? YUE2_TOKEN_LAST_CODE : YUE2_TOKEN_BOS - 1;
    std::vector<cand> c;
    c.reserve((size_t) (last - first + 2));
    for (tarn_token id = first; id <= last; ++id) {
        c.push_back({id, value(id)});
    }
    // Until the phase has min_length tokens its end token is no candidate at all, so it cannot be
    // drawn, however high its logit.
    if (mode_tokens.size() >= (size_t) std::max(0, s.min_length)) {
        const tarn_token end = codec ? YUE2_TOKEN_CODEC_END : YUE2_TOKEN_TEXT_END;
        c.push_back({end, value(end)});
    }

    // Written as a negation so that a NaN temperature also lands here. Equal values go to the
    // higher id, while the sort below puts the lower id first.
    if (!(s.temperature > 0.0f)) {
        cand best = c[0];
        for (const cand & x : c) {
            if (x.v > best.v || (x.v == best.v && x.id > best.id)) {
                best = x;
            }
        }
        return best.id;
    }

    // At least one candidate stays even with top_k of 0 or less, so c[0] below exists.
    const size_t k = std::min((size_t) std::max(s.top_k, 1), c.size());
    // Ids are unique, so breaking ties by id gives one definite order and the same seed meets the
    // same candidate list.
    const auto before = [](const cand & a, const cand & b) { return a.v > b.v || (a.v == b.v && a.id < b.id); };
    std::partial_sort(c.begin(), c.begin() + (std::ptrdiff_t) k, c.end(), before);
    c.resize(k);
    std::vector<double> w(k);
    double W = 0.0;
    for (size_t j = 0; j < k; ++j) {
        // Weights are relative to the best logit, which gets 1, so exp cannot overflow on large
        // logits. At temperature 1, logits 3 and 2 give 1 and about 0.37.
        w[j] = std::exp(((double) c[j].v - (double) c[0].v) / (double) s.temperature);
        if (w[j] != w[j]) {
            w[j] = 0.0;   // minus infinity minus minus infinity: nothing to draw
        }
        W += w[j];
    }
    // This many leading candidates survive top-p whatever their weight.
    const size_t keep = codec && short_tail ? 3 : 1;
    double S = 0.0;
    double kept = 0.0;
    for (size_t j = 0; j < k; ++j) {
        const double original = w[j];
        // S is the weight of the candidates before j, counted before any was zeroed. With weights
        // 1, 0.6 and 0.4, top_p 0.7 and keep 1, the limit is 1.4 and S runs 0, 1, 1.6, so the
        // third is dropped and kept is 1.6.
        if (j >= keep && S > (double) s.top_p * W) {
            w[j] = 0.0;
        }
        S += original;
        kept += w[j];
    }
    // Two separate statements fix the order of the draws; swapping them would change the output
    // for a given seed.
    const uint32_t a = rng();
    const uint32_t b = rng();
    // Joins 32 bits of b and the upper 21 of a into a 53-bit fraction in [0, 1), then scales it to
    // the weight that is left, so no renormalizing is needed.
    double r = kept * (((double) b * 2097152.0 + (double) (a >> 11)) * 0x1p-53);
    for (size_t j = 0; j < k; ++j) {
        r -= w[j];
        // The second condition keeps a candidate zeroed by top-p from being returned when r has
        // reached 0.
        if (r <= 0.0 && w[j] > 0.0) {
            return c[j].id;
        }
    }
    // Reached when rounding leaves r just above 0 after the last candidate, or when no candidate
    // has any weight; the best one is returned.
    return c[0].id;
}

namespace {

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};
using batch_ptr = std::unique_ptr<tarn_batch_ext, batch_free>;

struct context_free {
    void operator()(tarn_context * c) const { tarn_free(c); }
};

// The tokens from first on, in batches of n_batch positions, into seq of ctx; an output on the
// last token of each batch. False after "decode failed" (or the batch's own message).
bool decode_batches(tarn_context * ctx, tarn_batch_ext * batch, const std::vector<tarn_token> & tokens, tarn_seq_id seq,
                    tarn_pos first, uint32_t n_batch) {
    // A step of 0 would never advance the loop. With n_batch 512, 1000 tokens go out as 512 and
    // 488.
    const size_t step = std::max<uint32_t>(n_batch, 1);
    for (size_t at = 0; at < tokens.size(); at += step) {
        const int32_t m = (int32_t) std::min(step, tokens.size() - at);
        if (!batch_add_tokens(batch, tokens.data() + at, m, first + (tarn_pos) at, seq)) {
            return false;
        }
        tarn_batch_ext_set_output(batch, m - 1, true);
        if (tarn_process(ctx, 1, batch) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
    }
    return true;
}

constexpr int64_t k_flow_window = 24573;   // positions of a flow window: prompt + 2 x frames + 3 < 24576

// Runs one request at a time: prepare, decode_prompt until it returns 0, step until it reports the
// end, then get_output. Each step samples from the logits the previous decode left and decodes its
// token at once. Data moves from codes to latents to pcm, one latent frame per code; n_flowed and
// n_decoded mark how far each stage has come, so streaming and finish continue the same work
// without repeating any.
class yue2_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    yue2_gen_audio_pipeline(tarn_context * lctx, mtmd_context * mctx) :
        mtmd_gen_audio_pipeline(lctx, mctx), n_vocab(tarn_vocab_n_tokens(vocab)) {}

    bool check_model() override {
        // Logits are indexed by token id up to the last code, so a smaller vocab would be read
        // past its end.
        if (n_vocab <= YUE2_TOKEN_LAST_CODE) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the vocab of the backbone has no yue2 codec tokens\n");
            return false;
        }
        const uint32_t need = tarn_model_n_ctx_train(model);
        const uint32_t got = tarn_n_ctx_seq(lctx);
        if (got < need) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG
                           "yue2 needs a context of %u positions per sequence, got %u (use the default context "
                           "size)\n",
                           need, got);
            return false;
        }
        return true;
    }

    int32_t max_frames() override { return 0; }

    // Drops everything that belongs to a request. The batches, the logits buffer, the samplers and
    // the generator stay; prepare_request sets the codec temperature and the seed anew, and step
    // refuses to draw while the prompt is empty.
    void reset() override {
        seq_id = 0;
        n_pos = 0;
        seq_id_cfg = 0;
        n_pos_cfg = 0;
        prompt.clear();
        n_prompt_done = 0;
        codec_mode = false;
        short_tail = false;
        cfg_scale = 1.0f;
        flow_steps = 0;
        prompt_cfg.clear();
        tail.clear();
        all_tokens.clear();
        mode_tokens.clear();
        codes.clear();
        latents.clear();
        n_flowed = 0;
        n_decoded = 0;
        chunk_ctx.reset();
        chunk_ctx_size = 0;
        ended = false;
        rendered = false;
        hidden.clear();
        pcm.clear();
        out_bytes.clear();
        hand_out.reset();
        stream = false;
        wav = 1;
        mtmd_gen_audio_services_current().state_free(gen_state);
        // Cleared right after the free, so nothing can use the released state later.
        gen_state = nullptr;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        const int32_t rc = prepare_request(r);
        // A request that failed halfway leaves nothing behind, and a following step finds an empty
        // prompt and fails.
        if (rc != 0) {
            reset();
        }
        return rc;
    }

    // Decodes at most n_batch prompt tokens per call and returns how many remain, or -1 on
    // failure. A prompt of 1000 tokens with n_batch 512 returns 488, then 0; further calls return
    // 0 without decoding.
    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        const size_t left = prompt.size() - n_prompt_done;
        if (left == 0) {
            return 0;
        }
        const int32_t m = (int32_t) std::min(left, (size_t) n_batch);
        if (!decode_tokens(prompt.data() + n_prompt_done, m, seq_id, n_pos)) {
            return -1;
        }
        n_prompt_done += (size_t) m;
        if (n_prompt_done == prompt.size()) {
            // Only the last piece leaves the logits the first step needs. A prompt that starts in
            // the codec phase needs its guidance prompt decoded here, since step does that only
            // when it switches phases itself.
            if (codec_mode ? !decode_cfg_prompt() : !prepare_logits(last_logits(), nullptr)) {
                return -1;
            }
        }
        return (int32_t) (left - (size_t) m);
    }

    // The token and the row passed in are ignored, because sampling happens here. On success next
    // points at the hidden row of the token just decoded, valid until the next step or reset; at
    // the end it stays null and end is set. Returns 1 on failure.
    int32_t step(tarn_token, const float *, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        if (ended) {
            *end = true;
            return 0;
        }
        // a draw from logits no decode wrote would read past them
        if (prompt.empty() || n_prompt_done < prompt.size() || logits.size() != (size_t) n_vocab) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "yue2 step without a decoded prompt\n");
            return 1;
        }
        const yue2_sampler_settings & s = codec_mode ? codec_sampler : text_sampler;
        const tarn_token t = yue2_sample(logits.data(), s, codec_mode, short_tail, mode_tokens, rng);
        bool paired = false;
        bool hidden_taken = false;
        if (!codec_mode) {
            // The text phase ends on its end token or at the length limit. At the limit the drawn
            // token is dropped and the two switch tokens take its place.
            if (t == YUE2_TOKEN_TEXT_END || mode_tokens.size() >= (size_t) max_text_tokens - 1) {
                const tarn_token sw[2] = {YUE2_TOKEN_TEXT_END, YUE2_TOKEN_CODEC_START};
                if (!decode_tokens(sw, 2, seq_id, n_pos)) {
                    return 1;
                }
                // Both lists need the switch: tail is repeated in the guidance prompt, and
                // all_tokens is the prefix replayed for separate flow chunks.
                tail.insert(tail.end(), sw, sw + 2);
                all_tokens.insert(all_tokens.end(), sw, sw + 2);
                // Set before decode_cfg_prompt, because prepare_logits chooses its token range by
                // this flag.
                codec_mode = true;
                // The penalty window and the minimum length count per phase, so codes start from
                // an empty list.
                mode_tokens.clear();
                // the request's row, before the guidance prompt's decode takes the last output
                if (!take_hidden(-1)) {
                    return 1;
                }
                hidden_taken = true;
                if (!decode_cfg_prompt()) {
                    return 1;
                }
            } else {
                mode_tokens.push_back(t);
                tail.push_back(t);
                all_tokens.push_back(t);
                if (!decode_tokens(&t, 1, seq_id, n_pos) || !prepare_logits(last_logits(), nullptr)) {
                    return 1;
                }
            }
        } else {
            // Also ends when the positions of both sequences together near the context size. With
            // 24576 positions, n_pos 14000 and n_pos_cfg 10574 stop here, since 24574 + 2 reaches
            // the limit. Without guidance n_pos_cfg stays 0. A token drawn at a limit is dropped.
            if (t == YUE2_TOKEN_CODEC_END || codes.size() >= (size_t) max_codes - 1 ||
                (int64_t) n_pos + n_pos_cfg + 2 >= (int64_t) tarn_n_ctx_seq(lctx)) {
                const tarn_token e = YUE2_TOKEN_CODEC_END;
                // The end token has to be in the request's sequence, since flow_chunk may read
                // that sequence's state as it stands.
                if (!decode_tokens(&e, 1, seq_id, n_pos)) {
                    return 1;
                }
                ended = true;
                *end = true;
                return 0;
            }
            mode_tokens.push_back(t);
            // Codes are kept counted from 0; flow_chunk adds the offset back when it replays them
            // as tokens.
            codes.push_back(t - YUE2_TOKEN_CODE0);
            if (cfg_scale != 1.0f) {
                if (!decode_pair(t)) {
                    return 1;
                }
                paired = true;
            } else if (!decode_tokens(&t, 1, seq_id, n_pos) || !prepare_logits(last_logits(), nullptr)) {
                return 1;
            }
        }
        // decode_pair puts the request first in its batch, so its row is output 0; output -1 would
        // be the guidance sequence's. After a single-sequence decode the last output is the right
        // one.
        if (!hidden_taken && !take_hidden(paired ? 0 : -1)) {
            return 1;
        }
        *next = hidden.data();
        if (stream && codec_mode) {
            // At most 750 codes, fewer when a long prompt leaves less of the window: with P() 1000
            // the chunk is 750, with 23573 it is (24573 - 23573) / 2 = 500.
            const int64_t chunk = std::min<int64_t>(750, std::max<int64_t>(1, (k_flow_window - P()) / 2));
            if ((int64_t) (codes.size() - n_flowed) >= chunk) {
                // Not the main sequence: it is still growing and has no end token yet, so the
                // chunk is replayed in a context of its own.
                if (!flow_chunk(n_flowed, n_flowed + (size_t) chunk, false) || !decode_vae(false)) {
                    return 1;
                }
            }
        }
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        // The finish callback runs only without streaming. A streaming caller gets what is
        // rendered so far and has to call finish itself before fetching the remainder.
        return wav_hand_out_incremental(
            hand_out, pcm, out_bytes, wav, stream, info.sample_rate, 2, [this] { return finish() == 0; }, data, n_bytes,
            n_samples);
    }

    // Renders whatever is still missing. Once it has succeeded, later calls return 0 at once.
    // After a failure a new call goes on from n_flowed and n_decoded, because those move only when
    // their results are stored.
    int32_t finish() override {
        if (rendered) {
            return 0;
        }
        if (codes.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "yue2 stopped before the first code\n");
            return 1;
        }
        // The caller may stop before an end token was drawn; the flow still needs one closing the
        // sequence.
        if (!ended) {
            const tarn_token e = YUE2_TOKEN_CODEC_END;
            if (!decode_tokens(&e, 1, seq_id, n_pos)) {
                return 1;
            }
            ended = true;
        }
        while (n_flowed < codes.size()) {
            // At least one code, so the loop advances even when the prompt alone fills the window.
            int64_t chunk = std::max<int64_t>(1, (k_flow_window - P()) / 2);
            if (stream) {
                chunk = std::min<int64_t>(chunk, 750);
            }
            const size_t end = std::min(codes.size(), n_flowed + (size_t) chunk);
            // The request's own sequence holds all the codes, so its state fits only when a single
            // chunk covers them all; any split goes through the chunk context.
            if (!flow_chunk(n_flowed, end, n_flowed == 0 && end == codes.size())) {
                return 1;
            }
        }
        if (!decode_vae(true)) {
            return 1;
        }
        // The extra context is needed only between chunks, so its memory is released as soon as
        // the last one is done.
        chunk_ctx.reset();
        chunk_ctx_size = 0;
        rendered = true;
        return 0;
    }

    bool supports_cfg_scale() override { return true; }
    bool supports_flow_steps() override { return true; }

private:
    // Positions ahead of the first code: the prompt plus any text written, with its switch tokens.
    // It stays constant through the codec phase, so chunk sizes do not shift between step and
    // finish.
    int64_t P() const { return (int64_t) all_tokens.size(); }

    // Checks the request and fills the per-request state without decoding anything. It returns at
    // the first problem with the state half filled, which is why prepare resets on failure.
    int32_t prepare_request(const mtmd_helper_gen_audio_params * r) {
        reset();
        seq_id = r->seq_id;
        wav = r->wav;
        stream = r->stream;
        flow_steps = (int32_t) r->flow_steps;
        // A negative temperature selects 1.0, while 0 is kept and makes the codec phase greedy.
        // The text phase keeps its default.
        codec_sampler.temperature = r->temperature >= 0.0f ? r->temperature : 1.0f;

        // The all-ones seed asks for a random one here; make_gen_state gets the value as it was
        // passed.
        rng.seed(r->seed == 0xFFFFFFFFu ? std::random_device()() : r->seed);
        if (!make_gen_state(r->seed)) {
            return 1;
        }

        const char * text = r->text != nullptr ? r->text : "";
        const size_t len = r->text != nullptr ? r->text_len : 0;
        if (!tokenize(text, len, true, prompt) || prompt.size() < 2 || prompt[0] != YUE2_TOKEN_BOS) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "yue2 expects the prompt of its tts template\n");
            return 1;
        }
        const auto p = std::find(prompt.begin(), prompt.end(), YUE2_TOKEN_TAIL);
        const tarn_token last = prompt.back();
        // Two endings are valid: the tail token, after which the model writes text first, or the
        // codec start with a tail token somewhere before it, which goes straight to codes.
        if ((last != YUE2_TOKEN_CODEC_START && last != YUE2_TOKEN_TAIL) ||
            (last == YUE2_TOKEN_CODEC_START && p == prompt.end())) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "yue2 prompt must end with <abc> or <|music_start|>\n");
            return 1;
        }
        if (last == YUE2_TOKEN_CODEC_START) {
            codec_mode = true;
            // True when exactly one token stands between the tail token and the codec start. It
            // changes the top-p minimum, the default guidance scale and the guidance prompt.
            short_tail = prompt.end() - p == 3;
        }
        // Starts at the first tail token; the text phase appends what it writes.
        tail.assign(p, prompt.end());
        all_tokens = prompt;

        const uint32_t n_ctx_seq = tarn_n_ctx_seq(lctx);
        if (prompt.size() >= (size_t) n_ctx_seq) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt does not fit in the context\n");
            return 1;
        }
        // a sequence outside the context cannot be decoded into, and -1 would clear them all
        const int32_t n_seq_max = (int32_t) tarn_n_seq_max(lctx);
        if (seq_id < 0 || seq_id >= n_seq_max || !tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the sequence\n");
            return 1;
        }

        // A positive request wins, otherwise a short tail gets 1.01 and everything else 1.0, which
        // means no guidance.
        cfg_scale = r->cfg_scale > 0.0f ? r->cfg_scale : short_tail ? 1.01f : 1.0f;
        if (cfg_scale != 1.0f) {
            const int32_t half = n_seq_max / 2;
            // The upper half of the sequences belongs to guidance: with 4 sequences, request 1
            // pairs with 3. A request in the upper half, or a context with one sequence, has no
            // partner.
            seq_id_cfg = seq_id + half;
            if (tarn_model_supports_cfg(model) && seq_id < half) {
                if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id_cfg, 0, -1)) {
                    MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the cfg sequence\n");
                    return 1;
                }
            } else if (r->cfg_scale > 0.0f) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG
                               "cfg_scale needs a paired sequence (n_seq_max = %d, seq_id = %d), reconvert the model\n",
                               n_seq_max, seq_id);
                return 1;
            } else {
                // Guidance that was only a default is switched off with a warning, whereas an
                // explicit scale fails above.
                MTMD_LOG_WARN(MTMD_GEN_TAG "no paired cfg sequence (n_seq_max = %d, seq_id = %d), cfg is disabled\n",
                              n_seq_max, seq_id);
                cfg_scale = 1.0f;
            }
        }

        if (cfg_scale != 1.0f) {
            const std::string t(text, len);
            const std::string tag = "<|endoftext|>";
            const size_t nl = t.find('\n');
            // The reduced prompt is cut from the text itself, so the leading tag and a first
            // newline must both be there.
            if (t.compare(0, tag.size(), tag) != 0 || nl == std::string::npos) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "yue2 expects the prompt of its tts template\n");
                return 1;
            }
            std::vector<tarn_token> head;
            // Only the part between the tag and the newline is kept: a text starting
            // "<|endoftext|>Song" and a newline leaves "Song". A newline right after the tag
            // leaves nothing, and the request is refused below.
            const std::string between = nl > tag.size() ? t.substr(tag.size(), nl - tag.size()) : std::string();
            if (!tokenize(between.data(), between.size(), false, head) || head.empty()) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
                return 1;
            }
            prompt_cfg.push_back(YUE2_TOKEN_BOS);
            prompt_cfg.insert(prompt_cfg.end(), head.begin(), head.end());
        }
        return 0;
    }

    // The tokens of len bytes of text (no special tokens added); false when they cannot be had.
    bool tokenize(const char * text, size_t len, bool parse_special, std::vector<tarn_token> & out) const {
        out.clear();
        // Both the length and the buffer size are passed on as int32_t, so len + 16 has to fit.
        if (len > (size_t) INT32_MAX - 16) {
            return false;
        }
        // Room for one token per byte and 16 more. A negative result or an exception leaves out
        // empty and returns false.
        out.resize(len + 16);
        int32_t n = -1;
        try {
            n = tarn_tokenize(vocab, text, (int32_t) len, out.data(), (int32_t) out.size(), false, parse_special);
        } catch (const std::exception &) {
            n = -1;
        }
        out.resize(n > 0 ? (size_t) n : 0);
        return n >= 0;
    }

    // count tokens at the counter's positions of seq, an output on the last; the counter grows.
    bool decode_tokens(const tarn_token * tokens, int32_t count, tarn_seq_id seq, int32_t & counter) {
        if (!batch) {
            batch.reset(tarn_batch_ext_init(lctx));
        }
        if (!batch || !batch_add_tokens(batch.get(), tokens, count, counter, seq)) {
            return false;
        }
        tarn_batch_ext_set_output(batch.get(), count - 1, true);
        if (tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        // Moves only after a successful decode, so the counter matches the positions decoded so
        // far.
        counter += count;
        return true;
    }

    // A guided code: t in both sequences in one batch, the request's row conditional.
    bool decode_pair(tarn_token t) {
        // The batch already exists here, because the prompt went through decode_tokens first.
        tarn_batch_ext_clear(batch.get());
        // This order decides the output indices: 0 is the request, 1 the guidance sequence, as
        // read below and by take_hidden.
        const tarn_seq_id seqs[2] = {seq_id, seq_id_cfg};
        const tarn_pos pos[2] = {n_pos, n_pos_cfg};
        for (int i = 0; i < 2; ++i) {
            const int32_t idx = tarn_batch_ext_add_token(batch.get(), seqs[i], t);
            if (idx < 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "failed to add token %d to batch (error %d)\n", t, idx);
                return false;
            }
            tarn_batch_ext_set_pos_multi(batch.get(), idx, &pos[i]);
            tarn_batch_ext_set_output(batch.get(), idx, true);
        }
        if (tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        n_pos += 1;
        n_pos_cfg += 1;
        return prepare_logits(tarn_get_logits_ith(lctx, 0), tarn_get_logits_ith(lctx, 1), true);
    }

    const float * last_logits() const { return tarn_get_logits_ith(lctx, -1); }

    // The hidden row of output i of the last decode into `hidden`; false when it has none.
    bool take_hidden(int32_t i) {
        const float * e = tarn_get_embeddings_ith(lctx, i);
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        // Copied, since another decode can follow before the row is handed to the caller.
        hidden.assign(e, e + n_embd);
        return true;
    }

    // The logits of the active phase's range: c guided by u with cfg_scale, or c alone (guided:
    // u must be there).
    bool prepare_logits(const float * c, const float * u, bool guided = false) {
        // The guided flag tells a row that went missing from a call that wants no guidance; both
        // pass a null u.
        if (c == nullptr || (guided && u == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        logits.resize((size_t) n_vocab);
        // Only the active phase's range is written and the other entries keep old values, so
        // codec_mode has to be right before the call.
        const tarn_token lo = codec_mode ? YUE2_TOKEN_CODEC_END : 0;
        const tarn_token hi = codec_mode ? YUE2_TOKEN_LAST_CODE : YUE2_TOKEN_TEXT_END;
        for (tarn_token i = lo; i <= hi; ++i) {
            // Moves from u past c as the scale grows: u 1, c 2 and scale 1.5 give 2.5, and a scale
            // of 1 gives c.
            logits[(size_t) i] = u != nullptr ? u[i] + (c[i] - u[i]) * cfg_scale : c[i];
        }
        return true;
    }

    // Decodes the guidance prompt once as the codec phase begins.
    bool decode_cfg_prompt() {
        const float * last = last_logits();
        if (cfg_scale == 1.0f) {
            return prepare_logits(last, nullptr);
        }
        if (last == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        // The decode of the guidance prompt replaces the context's outputs, so the request's
        // logits must be copied first.
        const std::vector<float> cond(last, last + n_vocab);
        std::vector<tarn_token> toks = prompt_cfg;
        // With a short tail only the codec start follows the reduced prompt; otherwise the whole
        // tail does, including any text the model wrote.
        if (short_tail) {
            toks.push_back(YUE2_TOKEN_CODEC_START);
        } else {
            toks.insert(toks.end(), tail.begin(), tail.end());
        }
        // Counts both sequences against the context, as the check in step does, so the codec phase
        // does not begin without room.
        if ((int64_t) n_pos + (int64_t) toks.size() + 2 >= (int64_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the cfg prompt does not fit in the context\n");
            return false;
        }
        if (!batch) {
            batch.reset(tarn_batch_ext_init(lctx));
        }
        if (!batch || !decode_batches(lctx, batch.get(), toks, seq_id_cfg, n_pos_cfg, tarn_n_batch(lctx))) {
            return false;
        }
        n_pos_cfg += (int32_t) toks.size();
        // c is the saved copy and u the fresh output, so the first code is already drawn with
        // guidance.
        return prepare_logits(cond.data(), last_logits(), true);
    }

    // Codes start .. end - 1 into latent frames, conditioned on a backbone state that holds the
    // request's tokens before the codes, those codes and the end token: the request's own sequence
    // (main), or the chunk context's.
    bool flow_chunk(size_t start, size_t end, bool main) {
        tarn_context * src = lctx;
        tarn_seq_id seq = seq_id;
        int64_t n_state_pos = n_pos;
        if (!main) {
            // The prefix, the chunk's codes and one end token: 1000 + 750 + 1 = 1751 positions.
            const size_t need = (end - start) + all_tokens.size() + 1;
            // The context is kept between chunks and the prefix is decoded just once. Later chunks
            // of a request are no longer than the first, so they fit.
            if (!chunk_ctx || chunk_ctx_size < need) {
                chunk_ctx.reset();
                chunk_ctx_size = 0;
                // The batch is made from the context, so both are replaced together.
                chunk_batch.reset();
                tarn_context_params cp = tarn_context_default_params();
                cp.n_ctx = (uint32_t) need;
                cp.n_seq_max = 1;
                cp.n_threads = tarn_n_threads(lctx);
                cp.n_threads_batch = tarn_n_threads_batch(lctx);
                chunk_ctx.reset(tarn_init_from_model(const_cast<tarn_model *>(model), cp));
                if (chunk_ctx) {
                    chunk_batch.reset(tarn_batch_ext_init(chunk_ctx.get()));
                }
                if (!chunk_ctx || !chunk_batch) {
                    chunk_ctx.reset();
                    MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot create the yue2 chunk context\n");
                    return false;
                }
                chunk_ctx_size = need;
                if (!decode_batches(chunk_ctx.get(), chunk_batch.get(), all_tokens, 0, 0,
                                    tarn_n_batch(chunk_ctx.get()))) {
                    // A context with only part of the prefix must not pass for a ready one on the
                    // next call.
                    chunk_ctx.reset();
                    chunk_ctx_size = 0;
                    return false;
                }
            }
            const tarn_pos p0 = (tarn_pos) all_tokens.size();
            // Removes the previous chunk's codes and end token from position p0 on, while the
            // prefix before them stays.
            if (!tarn_memory_seq_rm(tarn_get_memory(chunk_ctx.get()), 0, p0, -1)) {
                // the last chunk's codes would stay behind in the state the flow reads
                chunk_ctx.reset();
                chunk_ctx_size = 0;
                MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot clear the yue2 chunk context\n");
                return false;
            }
            std::vector<tarn_token> toks;
            for (size_t i = start; i < end; ++i) {
                // Every chunk starts right behind the prefix, whatever its place in the song. With
                // a prefix of 1000, codes 750 to 1499 take positions 1000 to 1749, the end token
                // 1750, and n_state_pos is 1751.
                toks.push_back(codes[i] + YUE2_TOKEN_CODE0);
            }
            toks.push_back(YUE2_TOKEN_CODEC_END);
            if (!decode_batches(chunk_ctx.get(), chunk_batch.get(), toks, 0, p0, tarn_n_batch(chunk_ctx.get()))) {
                return false;
            }
            src = chunk_ctx.get();
            seq = 0;
            n_state_pos = (int64_t) p0 + (int64_t) toks.size();
        }
        const size_t size = tarn_state_seq_get_size(src, seq);
        std::vector<uint8_t> state(size);
        // A state of another size than announced would condition the flow on incomplete data, so
        // it counts as a failure.
        if (size == 0 || tarn_state_seq_get_data(src, state.data(), size, seq) != size) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot read the backbone state\n");
            return false;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.n_codes = (int32_t) (end - start);
        // Only a pointer is passed, so state has to outlive the process call below.
        gp.state = state.data();
        gp.state_size = size;
        gp.n_pos = n_state_pos;
        gp.flow_steps = flow_steps;
        mtmd_gen_audio_output out;
        const size_t n_feats = (end - start) * (size_t) YUE2_LATENT;
        // The count is checked before the copy, since decode_vae relies on exactly YUE2_LATENT
        // values per frame.
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.feats == nullptr || out.n_feats != n_feats) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "flow matching failed\n");
            return false;
        }
        latents.insert(latents.end(), out.feats, out.feats + n_feats);
        // Moves together with latents, so a failed chunk can be run again without leaving a gap or
        // a duplicate.
        n_flowed = end;
        return true;
    }

    // Renders the frames in tiles of up to 128 with 16 frames of context on each side; until
    // final, a tile waits for its right context.
    bool decode_vae(bool final) {
        const size_t F = latents.size() / (size_t) YUE2_LATENT;
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        while (n_decoded < F) {
            const size_t c0 = n_decoded;
            const size_t c1 = std::min(F, c0 + 128);
            const size_t e = c1 + 16;
            // Before the final call a tile needs 144 frames from c0 on, so tiles rendered while
            // streaming always hold 128. With 300 frames, 0 to 127 and 128 to 255 are rendered and
            // the other 44 wait.
            if (!final && e > F) {
                break;
            }
            // The first tile has no left context. The tile starting at frame 128 reads frames 112
            // to 271, and a last one at 256 of 300 reads 240 to 299.
            const size_t l = c0 > 16 ? c0 - 16 : 0;
            const size_t r = std::min(F, e);
            mtmd_gen_audio_params gp = svc.defaults(mctx);
            gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
            gp.feats = latents.data() + l * (size_t) YUE2_LATENT;
            gp.n_feats = (r - l) * (size_t) YUE2_LATENT;
            mtmd_gen_audio_output out;
            if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "VAE decode failed\n");
                return false;
            }
            // Skips the samples of the left context, which the previous tile has already put out:
            // 16 frames for every tile but the first.
            const size_t from = (c0 - l) * (size_t) YUE2_HOP;
            // The closing tile takes 64 samples per channel less than its frames span, so the
            // whole audio has F * YUE2_HOP - 64 per channel.
            const size_t count = (c1 - c0) * (size_t) YUE2_HOP - (final && c1 == F ? 64 : 0);
            // n_samples counts both channels, while from and count are per channel; the copy below
            // doubles them for the interleaved data.
            if (out.n_samples / 2 < from + count) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "VAE tile is too short\n");
                return false;
            }
            pcm.insert(pcm.end(), out.samples + 2 * from, out.samples + 2 * (from + count));
            n_decoded = c1;
        }
        return true;
    }

    const int32_t n_vocab;
    yue2_sampler_settings text_sampler = yue2_text_sampler_defaults;
    int32_t max_text_tokens = YUE2_MAX_TEXT_TOKENS;
    yue2_sampler_settings codec_sampler = yue2_codec_sampler_defaults;
    int32_t max_codes = YUE2_MAX_CODES;
    int32_t seq_id = 0;
    // Next free position of the request's sequence, prompt, text and codes included.
    int32_t n_pos = 0;
    int32_t seq_id_cfg = 0;
    // Next free position of the guidance sequence; 0 until decode_cfg_prompt has run with guidance
    // on.
    int32_t n_pos_cfg = 0;
    std::vector<tarn_token> prompt;
    size_t n_prompt_done = 0;
    bool codec_mode = false;
    bool short_tail = false;
    float cfg_scale = 1.0f;
    int32_t flow_steps = 0;
    std::vector<tarn_token> prompt_cfg;
    std::vector<tarn_token> tail;
    std::vector<float> logits;
    // Prompt and written text, without codes.
    std::vector<tarn_token> all_tokens;
    // Tokens drawn in the current phase only, for the penalty and the length checks.
    std::vector<tarn_token> mode_tokens;
    std::vector<int32_t> codes;
    std::vector<float> latents;
    // Codes already turned into latents; never more than codes.size().
    size_t n_flowed = 0;
    // Latent frames already rendered into pcm.
    size_t n_decoded = 0;
    std::unique_ptr<tarn_context, context_free> chunk_ctx;
    // Positions chunk_ctx was made for, 0 when there is none with a complete prefix.
    size_t chunk_ctx_size = 0;
    batch_ptr chunk_batch;
    bool ended = false;
    bool rendered = false;
    std::mt19937 rng{5489u};
    std::vector<float> hidden;
    std::vector<float> pcm;   // interleaved stereo
    std::vector<uint8_t> out_bytes;
    wav_hand_out_progress hand_out;   // samples handed out while streaming, header written
    bool stream = false;
    int32_t wav = 1;
    // Made on the first decode and kept across requests.
    batch_ptr batch;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_yue2_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<yue2_gen_audio_pipeline>(lctx, mctx);
}
