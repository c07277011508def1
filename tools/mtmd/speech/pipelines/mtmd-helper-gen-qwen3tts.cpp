// Qwen3-TTS: the backbone reads a prompt of summed embedding rows (text token plus codec control
// token) and samples code 0 of each frame as a codec token; the projector's code predictor turns
// it and the backbone's hidden state into the frame's codes and the next backbone input, and its
// codec decoder renders the buffered codes in chunks of 72 frames. A speaker reference adds its
// embedding to the prompt and, with its transcript, clones the voice in context from the
// reference's codec frames.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

namespace {

// Maps two-letter codes to the language names used in the codec language tokens. A value not
// listed here passes through prepare unchanged, so full names work too, and an unknown one fails
// at the token lookup there.
const std::map<std::string, std::string> & qwen3tts_language_aliases() {
    static const std::map<std::string, std::string> aliases = {
        {"zh", "chinese"}, {"en", "english"},  {"de", "german"}, {"it", "italian"}, {"pt", "portuguese"},
        {"es", "spanish"}, {"ja", "japanese"}, {"ko", "korean"}, {"fr", "french"},  {"ru", "russian"},
    };
    return aliases;
}

// Text to tokens with special tokens parsed and none added; empty when the text does not tokenize.
std::vector<tarn_token> qwen3tts_tokenize(const tarn_vocab * vocab, const std::string & text) {
    // The limit keeps both narrowing casts below within int32_t, the buffer's 16 extra entries
    // included. A longer text counts as one that does not tokenize.
    if (text.size() > (size_t) INT32_MAX - 16) {
        return {};
    }
    std::vector<tarn_token> out(text.size() + 16);
    int32_t n = 0;
    try {
        n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(), false, true);
    } catch (const std::exception & e) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the text: %s\n", e.what());
        return {};
    }
    // A zero or negative result becomes an empty list, which callers catch through their minimum
    // token counts.
    out.resize(n > 0 ? (size_t) n : 0);
    return out;
}

struct embd_batch_free {
    void operator()(mtmd_helper_embd_batch * b) const { delete b; }
};

// Serves one request at a time. prepare builds the prompt rows, decode_prompt is called until it
// returns 0, then one step per sampled codec token fills codes, and flush_codes turns these into
// samples for get_output. reset drops the request's buffers but keeps the control token ids, the
// embedding table and codes_per_frame, which belong to the model.
class qwen3tts_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    void reset() override {
        seq_id = 0;
        n_pos = 0;
        codes.clear();
        samples.clear();
        tts_pad_row.clear();
        hidden.clear();
        next_in.clear();
        wav_bytes.clear();
        prompt_rows.clear();
        prompt_batch.reset();
        mtmd_gen_audio_services_current().state_free(gen_state);
        // With the pointer null, step_generate refuses to run until prepare has made a new state.
        gen_state = nullptr;
        // An in-context request may have lowered the threshold, so the next one must start from a
        // full chunk again.
        code2wav_threshold = decode_frames;
        n_prompt_rows = 0;
        n_prompt_done = 0;
        stream = false;
        hand_out.reset();
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        // Clears the previous request before any check, so a failure further down cannot leave its
        // codes or samples to be handed out.
        reset();
        if (r->text == nullptr || r->seq_id < 0 || (uint32_t) r->seq_id >= tarn_n_seq_max(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "qwen3tts requires text on a sequence of the context\n");
            return 1;
        }
        seq_id = r->seq_id;
        if (!qwen3tts_control_tokens()) {
            return 1;
        }
        // Null and empty both mean English. As an example, "de" becomes "german" and then the
        // token text <|codec_language_german|>.
        std::string lang = r->lang != nullptr && r->lang[0] != '\0' ? r->lang : "english";
        const auto alias = qwen3tts_language_aliases().find(lang);
        if (alias != qwen3tts_language_aliases().end()) {
            lang = alias->second;
        }
        const std::string lang_text = "<|codec_language_" + lang + "|>";
        const tarn_token tok_lang = find_token(vocab, lang_text.data(), lang_text.size());
        if (tok_lang < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "unknown language '%s'\n", lang.c_str());
            return 1;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        // row 0 the speaker embedding, rows 1 .. m the reference's codec frames
        std::vector<float> speaker_rows;
        size_t m = 0;
        if (r->speaker != nullptr) {
            if (!svc.encode_speaker(mctx, r->speaker, r->speaker_text, (int32_t) tarn_model_n_embd_inp(model),
                                    &speaker_rows)) {
                return 1;
            }
            // Whole, non-empty rows are required: the subtraction below would wrap for an empty
            // vector, and the prompt code reads n_embd floats per row. With a width of 1024, 3072
            // values are 3 rows, giving m = 2 reference frames.
            if (speaker_rows.empty() || speaker_rows.size() % (size_t) n_embd != 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker rows of %zu values do not match the backbone's width %d\n",
                               speaker_rows.size(), n_embd);
                return 1;
            }
            m = speaker_rows.size() / (size_t) n_embd - 1;
        }
        const bool has_transcript = r->speaker != nullptr && r->speaker_text != nullptr && r->speaker_text[0] != '\0';
        // Cloning in context needs both the transcript and the frames. With only one of them, just
        // row 0, the speaker embedding, enters the prompt.
        const bool in_context = has_transcript && m > 0;
        if (has_transcript && m == 0) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "no reference codes (mmproj without reference encoder, or clip too long), "
                                       "cloning from the speaker embedding only\n");
        }

        const std::vector<tarn_token> t =
            qwen3tts_tokenize(vocab, "<|im_start|>assistant\n" + std::string(r->text, r->text_len) +
                                         "<|im_end|>\n<|im_start|>assistant\n");
        const size_t n = t.size();
        // The wrapper accounts for 3 leading and 5 trailing tokens, so fewer than 8 in total means
        // the markers did not tokenize as expected.
        if (n <= 7) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return 1;
        }
        // embd_of does no bounds check, so each id must be known to have a row before the prompt
        // is built.
        if (!in_table(t)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return 1;
        }
        // the transcript's tokens without the role prefix and the closing marker and newline
        std::vector<tarn_token> ref_text;
        if (in_context) {
            const std::vector<tarn_token> rt =
                qwen3tts_tokenize(vocab, "<|im_start|>assistant\n" + std::string(r->speaker_text) + "<|im_end|>\n");
            // Three prefix tokens and two closing ones are cut off below, so 6 is the smallest
            // count that leaves a transcript token.
            if (rt.size() < 6 || !in_table(rt)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization of the reference text failed\n");
                return 1;
            }
            ref_text.assign(rt.begin() + 3, rt.end() - 2);
        }

        std::vector<float> & rows = prompt_rows;
        // The source pointers lead into embd_table, not into rows, so they stay valid when the
        // insert reallocates rows.
        const auto row = [&](tarn_token a) { rows.insert(rows.end(), embd_of(a), embd_of(a) + n_embd); };
        const auto row_sum = [&](tarn_token a, tarn_token b) { qwen3tts_embd_sum(rows, a, b); };
        // The row order is the prompt format. The role prefix stands alone; from there on each row
        // is a sum of a text side and a codec side, with a pad token on the side that has nothing
        // to say. For n = 20 without a speaker this makes 3 + 4 + 1 + 12 + 1 + 1 = 22 rows; a
        // speaker adds one, and cloning in context adds the transcript tokens and m frames.
        row(t[0]);
        row(t[1]);
        row(t[2]);
        row_sum(tok_tts_pad, tok_codec_think);
        row_sum(tok_tts_pad, tok_codec_think_bos);
        row_sum(tok_tts_pad, tok_lang);
        row_sum(tok_tts_pad, tok_codec_think_eos);
        if (r->speaker != nullptr) {
            qwen3tts_embd_plus(rows, tok_tts_pad, speaker_rows.data());
        }
        row_sum(tok_tts_text_bos, tok_codec_pad);
        // The transcript comes directly before the new text inside the same text block, so the
        // backbone reads both as one continuous passage.
        for (const tarn_token id : ref_text) {
            row_sum(id, tok_codec_pad);
        }
        // Skips the 3 role tokens and the 5 tokens that close the turn and open the next. For n =
        // 20, i runs from 3 to 14, which is 12 text tokens.
        for (size_t i = 3; i + 5 < n; ++i) {
            row_sum(t[i], tok_codec_pad);
        }
        row_sum(tok_tts_text_eod, tok_codec_pad);
        row_sum(tok_tts_pad, tok_codec_bos);
        // The reference frames follow the codec start as if they had just been generated, so
        // sampling continues after them. Counting starts at 1 because row 0 is the speaker
        // embedding already used above.
        if (in_context) {
            for (size_t i = 1; i <= m; ++i) {
                qwen3tts_embd_plus(rows, tok_tts_pad, speaker_rows.data() + i * (size_t) n_embd);
            }
        }
        // counted before narrowing: a long reference must not wrap the row count
        if (rows.size() / (size_t) n_embd >= (size_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "qwen3tts prompt does not fit in the context\n");
            prompt_rows.clear();
            n_prompt_rows = 0;
            return 1;
        }
        // The check above keeps this count below the context size, so the cast cannot overflow and
        // at least one position is left for a generated frame.
        n_prompt_rows = (int32_t) (rows.size() / (size_t) n_embd);

        const int32_t rope = tarn_model_rope_type(model);
        // These two rope types take four position values per row, all others one. step_generate
        // must follow the same choice as the prompt batch.
        mrope = rope == 8 || rope == 40;
        prompt_batch.reset(new mtmd_helper_embd_batch(rows.data(), n_prompt_rows, mrope ? 4 : 1, n_embd));
        set_positions(*prompt_batch, 0);
        n_prompt_done = 0;
        n_pos = 0;

        const mtmd_gen_audio_params defaults = svc.defaults(mctx);
        // Request values count only when positive; otherwise the defaults of the loaded model
        // context apply.
        top_k = r->top_k >= 1 ? r->top_k : defaults.top_k;
        top_p = r->top_p > 0.0f ? r->top_p : defaults.top_p;
        wav = r->wav;
        stream = r->stream;
        // The prompt's positions start at 0, so the sequence must hold nothing from an earlier
        // request.
        if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the qwen3tts sequence\n");
            return 1;
        }
        if (!make_gen_state(r->seed)) {
            return 1;
        }
        // Needs the state made just above. With 72 frames per chunk, m = 50 lowers the first
        // threshold to 72 - 50 = 22, and m = 100 is capped at 71, which leaves 1, so the threshold
        // never reaches zero.
        if (in_context) {
            if (svc.set_ref(mctx, gen_state) != 0) {
                return 1;
            }
            // the decoder puts reference frames in front of the first chunk, so it can come sooner
            code2wav_threshold = decode_frames - std::min(decode_frames - 1, m);
        }
        // Generated frames have no text of their own. step_generate adds this row to each of them,
        // just as the prompt adds the pad token to the reference frames.
        tts_pad_row.assign(embd_of(tok_tts_pad), embd_of(tok_tts_pad) + n_embd);
        return 0;
    }

    // Decodes at most n_batch prompt rows per call and returns how many are left, 0 when done and
    // -1 on failure. With 23 rows and n_batch = 10 the calls return 13, 3 and 0; further calls
    // return 0 and do nothing.
    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        if (n_prompt_done >= n_prompt_rows) {
            return 0;
        }
        const int32_t n = std::min(n_batch, n_prompt_rows - n_prompt_done);
        // Only the last prompt row asks for output, since the first codec token is sampled from
        // it.
        if (n_prompt_done + n == n_prompt_rows) {
            prompt_batch->output[(size_t) (n_prompt_rows - 1)] = 1;
        }
        tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(*prompt_batch, lctx, n_prompt_done, n);
        if (tarn_process(lctx, 1, view) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        // The counters move only after a successful decode.
        n_pos += n;
        n_prompt_done += n;
        if (n_prompt_done < n_prompt_rows) {
            return n_prompt_rows - n_prompt_done;
        }
        prompt_batch.reset();
        prompt_rows.clear();
        return 0;
    }

    int32_t step(tarn_token token, const float * h, const float ** next, bool * end) override {
        *next = nullptr;
        mtmd_gen_backbone_row row;
        // Success without a row means the end of speech: end is set, next stays null and the
        // backbone is not run.
        const int32_t rc = step_generate(token, h, &row, end);
        if (rc != 0 || row.embd == nullptr) {
            return rc;
        }
        if (decode_backbone_rows(lctx, &row, 1) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return 1;
        }
        *next = step_take(tarn_get_embeddings_ith(lctx, -1));
        return *next != nullptr ? 0 : 1;
    }

    // step is step_generate, a backbone decode and step_take in a row, so a caller can also run
    // the two parts itself with its own decode in between.
    bool splits_step() override { return true; }

    // The code predictor and, when a chunk is due, the codec decoder; the next backbone input is
    // left in row.
    int32_t step_generate(tarn_token token, const float * h, mtmd_gen_backbone_row * row, bool * end) override {
        *row = mtmd_gen_backbone_row();
        *end = false;
        if (token == -1) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "qwen3tts requires a token sampled from the backbone\n");
            return 1;
        }
        if (!tokens_ready || gen_state == nullptr || h == nullptr || token < 0 || token >= tarn_vocab_n_tokens(vocab)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "qwen3tts step without a prepared request\n");
            return 1;
        }
        // Tested before the generator runs, so the end token produces no frame. Codes still
        // buffered at this point are rendered later by get_output or finish.
        if (token == tok_codec_eos || tarn_vocab_is_eog(vocab, token)) {
            *end = true;
            return 0;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        // Codec tokens are numbered consecutively from <|codec_0|>. If that token had id 1000,
        // token 1007 would be code 7.
        gp.code0 = token - tok_codec_0;
        gp.hidden = h;
        gp.n_hidden = 1;
        gp.top_k = top_k;
        gp.top_p = top_p;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_codes > 0 && out.codes == nullptr) ||
            out.next_embd == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "gen_code process failed\n");
            return 1;
        }
        if (out.n_codes > 0) {
            // codes is one flat list, so its length gives a frame count only if each frame has the
            // same number of codes. With 16 codes per frame, 1152 entries are 72 frames.
            if (codes_per_frame != 0 && out.n_codes != codes_per_frame) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "gen_code process failed\n");
                return 1;
            }
            codes_per_frame = out.n_codes;
            codes.insert(codes.end(), out.codes, out.codes + out.n_codes);
            if (codes.size() / codes_per_frame >= code2wav_threshold && !flush_codes()) {
                return 1;
            }
        }
        // n_pos is the position the next row will take, so it has to lie below the context size.
        if ((int64_t) n_pos >= (int64_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return 1;
        }
        next_in.assign(out.next_embd, out.next_embd + n_embd);
        for (int32_t i = 0; i < n_embd; ++i) {
            next_in[(size_t) i] += tts_pad_row[(size_t) i];
        }
        // The row only points at next_in, so it is valid until the next step_generate or reset.
        row->embd = next_in.data();
        row->n_embd = n_embd;
        row->seq_id = seq_id;
        for (int32_t k = 0; k < (mrope ? 4 : 1); ++k) {
            row->pos[k] = n_pos;
        }
        return 0;
    }

    // Called once the row is in the backbone's memory, which it now holds at n_pos.
    const float * step_take(const float * e) override {
        // Advances even when the embedding is missing, because the row already occupies this
        // position in the backbone's memory.
        n_pos += 1;
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return nullptr;
        }
        // Copied because the context's own buffer is overwritten by later decodes. The returned
        // pointer holds until the next step_take or reset.
        hidden.assign(e, e + n_embd);
        return hidden.data();
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        // flush_codes goes along as a callback so that frames still short of a full chunk can be
        // rendered on request; hand_out carries the streaming progress from one call to the next.
        return wav_hand_out_incremental(
            hand_out, samples, wav_bytes, wav, stream, info.sample_rate, 1, [this] { return flush_codes(); }, data,
            n_bytes, n_samples);
    }

    // Renders the last, usually partial, chunk. With nothing buffered it succeeds without calling
    // the decoder.
    int32_t finish() override { return flush_codes() ? 0 : 1; }

private:
    // Runs its lookups once per pipeline. tokens_ready is set only at the very end, so after a
    // failure the next prepare tries everything again.
    bool qwen3tts_control_tokens() {
        if (tokens_ready) {
            return true;
        }
        const auto find = [&](const char * text) { return find_token(vocab, text, std::strlen(text)); };
        tok_codec_0 = find("<|codec_0|>");
        tok_codec_bos = find("<|codec_bos|>");
        tok_codec_eos = find("<|codec_eos_token|>");
        tok_codec_pad = find("<|codec_pad|>");
        tok_codec_think = find("<|codec_think|>");
        tok_codec_think_bos = find("<|codec_think_bos|>");
        tok_codec_think_eos = find("<|codec_think_eos|>");
        tok_tts_pad = find("<tts_pad>");
        tok_tts_text_bos = find("<tts_text_bos>");
        tok_tts_text_eod = find("<tts_text_eod>");
        for (const tarn_token id :
             {tok_codec_0, tok_codec_bos, tok_codec_eos, tok_codec_pad, tok_codec_think, tok_codec_think_bos,
              tok_codec_think_eos, tok_tts_pad, tok_tts_text_bos, tok_tts_text_eod}) {
            if (id < 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "missing a required special token in vocab\n");
                return false;
            }
        }
        // The first call, with null, only asks for the number of floats; the second one fills the
        // table.
        const uint32_t count = tarn_model_aux_embd_size(model, nullptr);
        if (count == 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "model has no token embeddings\n");
            return false;
        }
        embd_table.assign(count, 0.0f);
        // At least one row per vocabulary entry is required, which is why the control tokens can
        // go to embd_of without an in_table check.
        if (tarn_model_aux_embd_size(model, embd_table.data()) != count || count % (uint32_t) n_embd != 0 ||
            count / (uint32_t) n_embd < (uint32_t) tarn_vocab_n_tokens(vocab)) {
            embd_table.clear();
            MTMD_LOG_ERROR(MTMD_GEN_TAG "token embedding copy failed\n");
            return false;
        }
        tokens_ready = true;
        return true;
    }

    size_t n_table_rows() const { return embd_table.size() / (size_t) n_embd; }
    bool in_table(const std::vector<tarn_token> & ids) const {
        return std::all_of(ids.begin(), ids.end(),
                           [&](tarn_token id) { return id >= 0 && (size_t) id < n_table_rows(); });
    }
    // The id must have passed in_table or come from the vocabulary; a negative or too large one
    // would point outside the table.
    const float * embd_of(tarn_token id) const { return embd_table.data() + (size_t) id * (size_t) n_embd; }

    // Appends row a + row b of the table.
    void qwen3tts_embd_sum(std::vector<float> & rows, tarn_token a, tarn_token b) const {
        for (int32_t i = 0; i < n_embd; ++i) {
            rows.push_back(embd_of(a)[i] + embd_of(b)[i]);
        }
    }

    // Appends row a of the table + v (n_embd floats).
    void qwen3tts_embd_plus(std::vector<float> & rows, tarn_token a, const float * v) const {
        for (int32_t i = 0; i < n_embd; ++i) {
            rows.push_back(embd_of(a)[i] + v[i]);
        }
    }

    // Positions are stored component by component, not row by row. Three rows from 0 with four
    // components give 0 1 2 written four times, 12 entries in all.
    void set_positions(mtmd_helper_embd_batch & b, int32_t first) const {
        b.seq_id = seq_id;
        for (int32_t k = 0; k < b.n_pos_per_embd; ++k) {
            for (int32_t i = 0; i < b.n_tokens; ++i) {
                b.pos[(size_t) k * (size_t) b.n_tokens + (size_t) i] = first + i;
            }
        }
    }

    // Renders all buffered codes and appends the audio to samples. On failure the codes stay
    // buffered and samples is unchanged.
    bool flush_codes() {
        if (codes.empty()) {
            return true;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        gp.codes = codes.data();
        // Counts single codes over all frames, not frames.
        gp.n_codes = (int32_t) codes.size();
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "gen_wav process failed\n");
            return false;
        }
        samples.insert(samples.end(), out.samples, out.samples + out.n_samples);
        codes.clear();
        // A lowered threshold holds for the first chunk only, whichever caller triggered the
        // flush.
        code2wav_threshold = decode_frames;
        return true;
    }

    bool tokens_ready = false;
    tarn_token tok_codec_0 = -1;
    tarn_token tok_codec_bos = -1;
    tarn_token tok_codec_eos = -1;
    tarn_token tok_codec_pad = -1;
    tarn_token tok_codec_think = -1;
    tarn_token tok_codec_think_bos = -1;
    tarn_token tok_codec_think_eos = -1;
    tarn_token tok_tts_pad = -1;
    tarn_token tok_tts_text_bos = -1;
    tarn_token tok_tts_text_eod = -1;
    // One row of n_embd floats per token id, copied from the model once and kept across requests.
    std::vector<float> embd_table;
    size_t decode_frames = 72;
    int32_t seq_id = 0;
    bool mrope = false;
    // Next free position of the sequence in the backbone; equals n_prompt_rows once the prompt is
    // decoded.
    int32_t n_pos = 0;
    std::vector<float> prompt_rows;
    std::unique_ptr<mtmd_helper_embd_batch, embd_batch_free> prompt_batch;
    int32_t n_prompt_rows = 0;
    int32_t n_prompt_done = 0;
    int32_t top_k = 50;
    float top_p = 1.0f;
    std::vector<int32_t> codes;
    // Zero until the first frame arrives, then fixed for the life of the pipeline.
    size_t codes_per_frame = 0;
    // Number of buffered frames at which step_generate calls the codec decoder.
    size_t code2wav_threshold = 72;
    std::vector<float> samples;
    std::vector<float> tts_pad_row;
    std::vector<float> hidden;
    std::vector<float> next_in;   // the backbone input the generator part left
    std::vector<uint8_t> wav_bytes;
    int32_t wav = 1;
    bool stream = false;
    wav_hand_out_progress hand_out;
};

}   // namespace

// The class is local to this translation unit, so this is the way to obtain one. Missing tokens or
// embeddings show up at the first prepare, not here.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_qwen3tts_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<qwen3tts_gen_audio_pipeline>(lctx, mctx);
}
