// VoxCPM2: the backbone is not sampled; its last hidden state goes, per step, through the
// projector's residual language model and flow-matching generator, which return one patch of
// latents (4 frames of 64 values) and the backbone's next input row. Patches become 48000 Hz
// samples through the streaming AudioVAE decoder, in pieces that join without overlap. A speaker
// clip clones the voice: its latent patches, one backbone row each, go in front of the text.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

constexpr size_t k_patch = 256;          // floats of one latent patch
// Bounds the prompt and the generated patches together; see the budget in prepare_request.
constexpr int32_t k_res_rows = 8192;     // rows the residual model's context holds
constexpr int32_t k_max_run = 64;        // prompt rows decoded at once
constexpr int32_t k_render_batch = 16;   // patches rendered at once
constexpr int32_t k_min_patches = 4;     // the stop flag counts from this patch on
constexpr int32_t k_max_budget = 4096;

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Whether the bytes are two or more CJK unified ideographs (U+4E00 .. U+9FFF) and nothing else.
bool all_cjk(const std::string & s) {
    // One ideograph is three bytes, so the smallest accepted text is six bytes. A single ideograph
    // is refused because there is nothing to split.
    if (s.size() <= 5 || s.size() % 3 != 0) {
        return false;
    }
    for (size_t i = 0; i < s.size(); i += 3) {
        const unsigned char b0 = (unsigned char) s[i];
        const unsigned char b1 = (unsigned char) s[i + 1];
        const unsigned char b2 = (unsigned char) s[i + 2];
        if (b0 < 0xE0 || b0 > 0xEF || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) {
            return false;
        }
        // Joins the 4, 6 and 6 payload bits of a three-byte sequence. E4 B8 80 gives 0x4000 +
        // 0xE00 + 0, which is 0x4E00, the first value in range.
        const uint32_t cp = ((uint32_t) (b0 & 0x0F) << 12) | ((uint32_t) (b1 & 0x3F) << 6) | (uint32_t) (b2 & 0x3F);
        if (cp < 0x4E00 || cp > 0x9FFF) {
            return false;
        }
    }
    return true;
}

// The text without its U+2581 word marks.
std::string without_marks(const char * text) {
    std::string out;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n; ++i) {
        if (i + 2 < n && (unsigned char) text[i] == 0xE2 && (unsigned char) text[i + 1] == 0x96 &&
            (unsigned char) text[i + 2] == 0x81) {
            // Skips two bytes here and the third through the loop's own increment.
            i += 2;
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Two models advance together. The backbone turns an input row into a hidden row, and gen_code
// turns that hidden row into a patch and the next input row. Rows must reach both in the same
// order, so a failure between the two sets broken and step refuses to go on.
class voxcpm2_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    int32_t max_frames() override { return 0; }
    bool supports_cfg_scale() override { return true; }
    bool supports_flow_steps() override { return true; }

    // Also frees the generator state, which carries the residual model and decoder progress of the
    // old request. With gen_state null, step refuses until a new prepare succeeds. The vocabulary
    // tables are kept.
    void reset() override {
        prompt_rows.clear();
        voice_rows.clear();
        hidden.clear();
        next_input.clear();
        latents.clear();
        pcm.clear();
        out_bytes.clear();
        seq_id = 0;
        n_pos = 0;
        n_prompt_done = 0;
        n_frames = 0;
        frame_budget = 0;
        n_decoded = 0;
        hand_out.reset();
        broken = false;
        mtmd_gen_audio_services_current().state_free(gen_state);
        gen_state = nullptr;
    }

    // Any failure ends in a full reset, so a half-built prompt cannot be decoded by mistake.
    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        const int32_t rc = prepare_request(r);
        if (rc != 0) {
            reset();
        }
        return rc;
    }

    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        const int32_t n_rows = (int32_t) prompt_rows.size();
        if (n_prompt_done >= n_rows) {
            return 0;
        }
        // the longest run of one kind of row
        const bool voice = prompt_rows[(size_t) n_prompt_done].first < 0;
        const int32_t limit = std::min(n_batch, k_max_run);
        int32_t n = 0;
        while (n < limit && n_prompt_done + n < n_rows &&
               (prompt_rows[(size_t) (n_prompt_done + n)].first < 0) == voice) {
            ++n;
        }
        std::vector<float> run_voice;
        if (voice) {
            for (int32_t i = 0; i < n; ++i) {
                const size_t row = (size_t) prompt_rows[(size_t) (n_prompt_done + i)].second;
                // The second value of a prompt row is an index into voice_rows, in rows of n_embd
                // floats.
                run_voice.insert(run_voice.end(), voice_rows.begin() + (std::ptrdiff_t)(row * (size_t) n_embd),
                                 voice_rows.begin() + (std::ptrdiff_t)((row + 1) * (size_t) n_embd));
            }
            mtmd_helper_embd_batch b(run_voice.data(), n, 1, n_embd);
            b.seq_id = seq_id;
            for (int32_t i = 0; i < n; ++i) {
                b.pos[(size_t) i] = n_pos + i;
                // Every row is marked for output, here and in the token branch, because the
                // residual model is fed the hidden row of each prompt position.
                b.output[(size_t) i] = 1;
            }
            if (tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(b, lctx, 0, n)) != 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
        } else {
            std::vector<tarn_token> ids;
            for (int32_t i = 0; i < n; ++i) {
                ids.push_back(prompt_rows[(size_t) (n_prompt_done + i)].first);
            }
            std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
            if (!batch || !batch_add_tokens(batch.get(), ids.data(), n, n_pos, seq_id)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
            for (int32_t i = 0; i < n; ++i) {
                tarn_batch_ext_set_output(batch.get(), i, true);
            }
            if (tarn_process(lctx, 1, batch.get()) != 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
        }
        // The hidden row of the very last prompt position is held back from the residual model. It
        // becomes the input of the first step, and sending it here as well would feed it twice.
        const bool ends = n_prompt_done + n == n_rows;
        const int32_t h = ends ? n - 1 : n;
        std::vector<float> rows;
        for (int32_t i = 0; i < n; ++i) {
            const float * e = tarn_get_embeddings_ith(lctx, i);
            if (e == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
            if (i < h) {
                rows.insert(rows.end(), e, e + n_embd);
            } else {
                hidden.assign(e, e + n_embd);
            }
        }
        // A final run of one row has nothing to pass on, so the call is skipped.
        if (h >= 1) {
            // Voice rows are passed along with their hidden rows; text rows have no such input and
            // pass null.
            const float * inputs = voice ? run_voice.data() : nullptr;
            if (!gen_code(rows.data(), inputs, -1, nullptr, h)) {
                broken = true;   // the hidden row is set, but the residual model lacks these rows
                return -1;
            }
        }
        // Both counters move only once the backbone and the residual model have taken the run.
        n_pos += n;
        n_prompt_done += n;
        return n_rows - n_prompt_done;
    }

    // The token and hidden arguments are unused, because the state of the loop is held in hidden
    // and next_input.
    int32_t step(tarn_token, const float *, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        if (broken || gen_state == nullptr || hidden.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "voxcpm2 step without a prepared request\n");
            return 1;
        }
        // Ends without a new patch when the budget is spent or the backbone has no position left.
        if (n_frames >= frame_budget || (int64_t) n_pos >= (int64_t) tarn_n_ctx_seq(lctx)) {
            *end = true;
            return 0;
        }
        mtmd_gen_audio_output out;
        // On the first step next_input is still empty, so null is passed; later steps pass the row
        // that produced the current hidden state.
        if (!gen_code(hidden.data(), next_input.empty() ? nullptr : next_input.data(), 0, &out, 1)) {
            broken = true;
            return 1;
        }
        // gen_code has checked that feats holds exactly one patch. It is copied now, before
        // another process call can reuse the output.
        latents.insert(latents.end(), out.feats, out.feats + k_patch);
        n_frames += 1;
        *next = hidden.data();
        // The patch that carries the stop flag is kept. A flag on patches 1 to 3 is ignored, so a
        // request is not cut off before its fourth patch unless the budget or the context ends it.
        if ((out.stop && n_frames >= k_min_patches) || n_frames >= frame_budget) {
            *end = true;
            return 0;
        }
        // Copied into a member because the next step passes the same row to gen_code again.
        next_input.assign(out.next_embd, out.next_embd + n_embd);
        mtmd_helper_embd_batch one(next_input.data(), 1, 1, n_embd);
        one.seq_id = seq_id;
        one.pos[0] = n_pos;
        one.output[0] = 1;
        if (tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(one, lctx, 0, 1)) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            broken = true;
            return 1;
        }
        n_pos += 1;
        const float * e = tarn_get_embeddings_ith(lctx, -1);
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            broken = true;
            return 1;
        }
        hidden.assign(e, e + n_embd);
        *next = hidden.data();
        // When streaming, rendering waits until two patches are pending. A single leftover patch
        // is rendered by finish or get_output.
        if (stream && latents.size() / k_patch - (size_t) n_decoded >= 2 && !decode_vae()) {
            broken = true;
            return 1;
        }
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        // The callback renders what is still pending, and hand_out tracks progress through the
        // samples across calls.
        return wav_hand_out_incremental(
            hand_out, pcm, out_bytes, wav, stream, info.sample_rate, 1, [this] { return decode_vae(); }, data, n_bytes,
            n_samples);
    }

    int32_t finish() override { return decode_vae() ? 0 : 1; }

private:
    // The order matters: the tables come before tokenize, which splits tokens with them, and the
    // prompt must be complete before the budget can be fitted to it. A bad flow_steps value
    // returns 2, other failures return 1.
    int32_t prepare_request(const mtmd_helper_gen_audio_params * r) {
        reset();
        seq_id = r->seq_id;
        wav = r->wav;
        stream = r->stream;
        temperature = r->temperature;
        cfg_scale = r->cfg_scale;
        // Limited before the cast so that a huge unsigned value does not turn negative: 4294967295
        // becomes 2147483647 and fails the range check.
        flow_steps = (int32_t) std::min<uint32_t>(r->flow_steps, INT32_MAX);
        if (flow_steps != 0 && (flow_steps < 2 || flow_steps > 32)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "voxcpm2 needs flow_steps in [2, 32] (0 = model default)\n");
            return 2;
        }
        if (r->speaker_text != nullptr && r->speaker_text[0] != '\0') {
            MTMD_LOG_WARN(MTMD_GEN_TAG
                          "voxcpm2 clones the voice without its transcript, the speaker text is ignored\n");
        }
        if (!load_tables()) {
            return 1;
        }
        const std::vector<tarn_token> tokens = tokenize(r->text, r->text != nullptr ? r->text_len : 0);
        if (tokens.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "empty prompt\n");
            return 1;
        }
        // The budget grows with the text: 20 tokens allow 130 patches, and the cap of 4096 is
        // reached at 681 tokens.
        frame_budget = (int32_t) std::min<size_t>(6 * tokens.size() + 10, (size_t) k_max_budget);
        if (r->speaker != nullptr) {
            if (!encode_speaker(r->speaker, voice_rows)) {
                return 1;
            }
            // The voice rows stand between a start and an end token, ahead of the text.
            prompt_rows.emplace_back(tok_audio_prompt_start, -1);
            const size_t n_voice = voice_rows.size() / (size_t) n_embd;
            for (size_t i = 0; i < n_voice && i < (size_t) INT32_MAX; ++i) {
                prompt_rows.emplace_back(-1, (int32_t) i);
            }
            prompt_rows.emplace_back(tok_audio_prompt_end, -1);
        }
        for (const tarn_token t : tokens) {
            prompt_rows.emplace_back(t, -1);
        }
        // This token comes last, so its hidden row is the one that starts generation.
        prompt_rows.emplace_back(tok_audio_start, -1);
        // counted in 64 bits: a long prompt must not wrap the budget
        const int64_t rows = (int64_t) prompt_rows.size();
        // The prompt gives the residual model one row less than its length, and each patch adds
        // one, so rows - 1 + budget must not exceed 8192. A prompt of 8100 rows leaves 93 patches,
        // since 8099 + 93 = 8192.
        frame_budget = (int32_t) std::min<int64_t>(frame_budget, (int64_t) k_res_rows + 1 - rows);
        if (frame_budget <= 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt is too long for the residual LM (%d rows)\n", k_res_rows);
            return 1;
        }
        // Only a warning, because generation may stop earlier and step ends by itself when the
        // context is full.
        if (rows + frame_budget >= (int64_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "the context may be too small for the prompt and %d frames\n", frame_budget);
        }
        // Positions start again at 0, so older entries of the sequence are removed first.
        if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the sequence\n");
            return 1;
        }
        return make_gen_state(r->seed) ? 0 : 1;
    }

    bool load_tables() {
        // The tables depend on the vocabulary alone and are built once per pipeline. The flag is
        // set at the end, so a failed attempt is repeated by the next request.
        if (tables_ready) {
            return true;
        }
        const auto find = [&](const char * text) { return find_token(vocab, text, std::strlen(text)); };
        tok_audio_start = find("<|audio_start|>");
        tok_audio_prompt_start = find("<|audio_prompt_start|>");
        tok_audio_prompt_end = find("<|audio_prompt_end|>");
        if (tok_audio_start < 0 || tok_audio_prompt_start < 0 || tok_audio_prompt_end < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "missing voxcpm2 audio tokens in vocab\n");
            return false;
        }
        const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
        std::unordered_map<std::string, tarn_token> by_text;
        for (tarn_token id = 0; id < n_vocab; ++id) {
            const char * t = tarn_vocab_get_text(vocab, id);
            if (t != nullptr) {
                by_text.emplace(t, id);   // the lowest id keeps a text
            }
        }
        for (tarn_token id = 0; id < n_vocab; ++id) {
            const char * t = tarn_vocab_get_text(vocab, id);
            if (t == nullptr) {
                continue;
            }
            // Word marks are removed before the test, so a token counts as ideographs whether or
            // not it begins a word.
            const std::string s = without_marks(t);
            if (!all_cjk(s)) {
                continue;
            }
            std::vector<tarn_token> parts;
            for (size_t i = 0; i < s.size(); i += 3) {
                // The single ideograph is looked up by its plain text, without a word mark.
                const auto it = by_text.find(s.substr(i, 3));
                if (it == by_text.end()) {
                    break;
                }
                parts.push_back(it->second);
            }
            // A token is split only if each of its ideographs has a token of its own. A nine-byte
            // text with just two parts found gives 6, not 9, and the token stays whole.
            if (parts.size() * 3 == s.size()) {
                split_map.emplace(id, std::move(parts));
            }
        }
        tables_ready = true;
        return true;
    }

    // Returns an empty list on failure as well as for empty text; prepare_request refuses both.
    // The result is counted after splitting, so each split ideograph adds to the frame budget.
    std::vector<tarn_token> tokenize(const char * text, size_t len) const {
        std::string norm;
        norm.reserve(len);
        for (size_t i = 0; i < len; ++i) {
            if (is_c_space(text[i])) {
                // Looks at the original text, so a run of mixed white space gives one space: "a",
                // space, newline, "b" becomes "a b". A leading run also leaves one space.
                if (i > 0 && is_c_space(text[i - 1])) {
                    continue;
                }
                norm.push_back(' ');
            } else {
                norm.push_back(text[i]);
            }
        }
        // Keeps the buffer size below, which is 16 larger than the text, within int32_t.
        if (norm.size() > (size_t) INT32_MAX - 16) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return {};
        }
        std::vector<tarn_token> ids(norm.size() + 16);
        int32_t n = -1;
        try {
            n = tarn_tokenize(vocab, norm.data(), (int32_t) norm.size(), ids.data(), (int32_t) ids.size(), false,
                              false);
        } catch (const std::exception &) {
            // A throwing tokenizer is treated like a negative count, and so is a buffer that
            // proves too small.
            n = -1;
        }
        if (n < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return {};
        }
        ids.resize((size_t) n);
        std::vector<tarn_token> out;
        for (const tarn_token t : ids) {
            const auto it = split_map.find(t);
            if (it == split_map.end()) {
                out.push_back(t);
            } else {
                out.insert(out.end(), it->second.begin(), it->second.end());
            }
        }
        return out;
    }

    // One code-mode call: count hidden rows, the input rows or none, marker -1 for prompt rows and
    // 0 for a step. A step's result must hold a patch and the next input row.
    bool gen_code(const float * rows, const float * inputs, int32_t marker, mtmd_gen_audio_output * result,
                  int32_t count) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.code0 = marker;
        gp.hidden = rows;
        gp.n_hidden = count;
        gp.n_codes = count;   // the generation process counts prompt rows here
        gp.feats = inputs;
        gp.n_feats = inputs != nullptr ? (size_t) count * (size_t) n_embd : 0;
        // The settings replace the defaults only when given. Temperature 0 is a real value, so a
        // negative number stands for unset, while 0 means unset for the other two.
        if (temperature >= 0.0f) {
            gp.temperature = temperature;
        }
        if (flow_steps > 0) {
            gp.flow_steps = flow_steps;
        }
        if (cfg_scale > 0.0f) {
            gp.cfg_scale = cfg_scale;
        }
        mtmd_gen_audio_output out;
        const bool ok =
            svc.process(mctx, gen_state, &gp, &out) == 0 &&
            (result == nullptr || (out.feats != nullptr && out.n_feats == k_patch && out.next_embd != nullptr));
        if (!ok) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "voxcpm2 gen_code failed\n");
            return false;
        }
        // The copied struct still points at the same feature and embedding data, so the caller has
        // to copy those rows before the next process call.
        if (result != nullptr) {
            *result = out;
        }
        return true;
    }

    // Renders every patch not yet rendered, at most 16 per call.
    bool decode_vae() {
        const size_t n_patches = latents.size() / k_patch;
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        // Works through pending patches in order, so 40 patches take calls of 16, 16 and 8.
        // n_decoded advances after each good call, so a later attempt resumes at the first patch
        // not yet rendered. With nothing pending it succeeds at once.
        while ((size_t) n_decoded < n_patches) {
            const size_t b = std::min(n_patches - (size_t) n_decoded, (size_t) k_render_batch);
            mtmd_gen_audio_params gp = svc.defaults(mctx);
            gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
            gp.feats = latents.data() + (size_t) n_decoded * k_patch;
            gp.n_feats = b * k_patch;
            mtmd_gen_audio_output out;
            if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "AudioVAE decode failed\n");
                return false;
            }
            pcm.insert(pcm.end(), out.samples, out.samples + out.n_samples);
            n_decoded += (int32_t) b;
        }
        return true;
    }

    tarn_token tok_audio_start = -1;
    tarn_token tok_audio_prompt_start = -1;
    tarn_token tok_audio_prompt_end = -1;
    // Maps a token of several ideographs to the tokens of its single ideographs; tokens not in the
    // map are used unchanged.
    std::unordered_map<tarn_token, std::vector<tarn_token>> split_map =
        std::unordered_map<tarn_token, std::vector<tarn_token>>(8);
    bool tables_ready = false;
    float temperature = -1.0f;
    float cfg_scale = 0.0f;
    int32_t flow_steps = 0;
    int32_t seq_id = 0;
    // The next free backbone position, counted over prompt rows and generated rows together.
    int32_t n_pos = 0;
    std::vector<std::pair<tarn_token, int32_t>> prompt_rows;   // {token, -1} or {-1, voice row}
    std::vector<float> voice_rows;
    int32_t n_prompt_done = 0;
    int32_t n_frames = 0;
    int32_t frame_budget = 0;
    // The backbone's hidden row for the latest position, waiting to be turned into a patch.
    std::vector<float> hidden;
    std::vector<float> next_input;
    // All patches of the request, k_patch floats each; n_decoded marks how many of them have been
    // rendered into pcm.
    std::vector<float> latents;
    int32_t n_decoded = 0;
    std::vector<float> pcm;
    std::vector<uint8_t> out_bytes;
    wav_hand_out_progress hand_out;
    bool stream = false;
    int32_t wav = 1;
    bool broken = false;   // a step or a prompt run failed: nothing goes on until the next prepare
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_voxcpm2_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<voxcpm2_gen_audio_pipeline>(lctx, mctx);
}
