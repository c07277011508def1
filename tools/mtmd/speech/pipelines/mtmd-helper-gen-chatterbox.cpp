// Chatterbox: the backbone's vocabulary holds the text tokens and the speech tokens side by side
// ("<|speech_0|>" and the ids after it). The backbone reads embedding rows: the speaker
// conditioning the multimodal context computes from the reference, the text rows and a
// start-of-speech row. The caller samples one token per step; speech tokens are collected as codes
// and the projector's generation graphs turn them into a waveform at the end. The multilingual
// variant adds learned text and speech positions and guides the backbone with a second,
// unconditional sequence whose text rows are blanked.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// Valid codes are 0 to 6560; step collects no token whose distance from speech_token0 falls
// outside that range.
constexpr int32_t k_n_speech_codes = 6561;
constexpr int32_t k_tail_code = 4299;   // the plain variant's closing code
// render appends this many copies of k_tail_code, so 10 collected codes go out as 13.
constexpr int32_t k_n_tail_codes = 3;
constexpr tarn_token k_text_open = 255;   // multilingual markers around the text tokens
constexpr tarn_token k_text_close = 0;
constexpr float k_cfg_weight = 0.5f;

// One request runs as prepare, then decode_prompt until it returns 0, then step once per sampled
// token, then finish or get_output. prepare lays out prompt rows, decode_prompt feeds them to the
// backbone and sets prompt_ready, step gathers codes, and render turns those into pcm. In the
// multilingual variant seq_id and cfg_seq_id advance in lockstep and share n_pos.
class chatterbox_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    // Clears what belongs to one request. The embedding tables, multilingual and speech_token0
    // depend only on the model and stay loaded for the next request.
    void reset() override {
        seq_id = 0;
        cfg_seq_id = 0;
        n_pos = 0;
        speech_pos = 0;
        prompt.clear();
        prompt_uncond.clear();
        cond_logits.clear();
        codes.clear();
        pcm.clear();
        hidden.clear();
        out_bytes.clear();
        n_prompt = 0;
        n_prompt_done = 0;
        prompt_ready = false;
        rendered = false;
        stream = false;
        hand_out.reset();
        mtmd_gen_audio_services_current().state_free(gen_state);
        // Without this the next make_gen_state or the destructor would free the same state twice.
        gen_state = nullptr;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        reset();
        seq_id = r->seq_id;
        // Must run before the checks below, since it is what sets multilingual.
        if (!load_tables()) {
            return 1;
        }
        wav = r->wav;
        stream = r->stream;
        if (!make_gen_state(r->seed)) {
            return 1;
        }
        const int32_t n_seq = (int32_t) tarn_n_seq_max(lctx);
        // the prompt goes to the backbone as embedding rows, which take only a sequence it has
        if (seq_id < 0 || seq_id >= n_seq) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "sequence %d is not a sequence of the context\n", seq_id);
            return 1;
        }
        if (multilingual) {
            // The upper half of the sequences serves as unconditional partners: with n_seq = 8,
            // sequence 1 pairs with 5, and a request on sequence 4 or above is refused because its
            // partner would not exist.
            cfg_seq_id = n_seq / 2 + seq_id;
            if (!tarn_model_supports_cfg(model) || seq_id >= n_seq / 2) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG
                               "multilingual chatterbox needs a backbone with classifier_free_guidance and "
                               "a paired cfg sequence (n_seq_max = %d, seq_id = %d)\n",
                               n_seq, seq_id);
                return 1;
            }
        }
        tarn_memory_t mem = tarn_get_memory(lctx);
        // decode_prompt numbers its rows from position 0, so leftovers of an earlier request on
        // either sequence have to go first.
        if (!tarn_memory_seq_rm(mem, seq_id, 0, -1) || (multilingual && !tarn_memory_seq_rm(mem, cfg_seq_id, 0, -1))) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset chatterbox sequences\n");
            return 1;
        }
        if (r->speaker == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "chatterbox requires a speaker reference or a voice\n");
            return 1;
        }
        // The order inside the condition matters: set_ref runs only after the speaker has been
        // encoded on the same mctx. The remainder test guarantees whole rows, which the row
        // arithmetic below relies on.
        if (!encode_speaker(r->speaker, prompt) || prompt.size() % (size_t) n_embd != 0 ||
            mtmd_gen_audio_services_current().set_ref(mctx, gen_state) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker reference encoding failed\n");
            return 1;
        }
        std::vector<tarn_token> tokens;
        if (!tokenize(r, tokens)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return 1;
        }
        if (multilingual) {
            // The two markers take positions like the text tokens, so they count against the
            // table: 10 text tokens need 12 position rows.
            tokens.insert(tokens.begin(), k_text_open);
            tokens.push_back(k_text_close);
            if (tokens.size() > n_rows(text_pos_emb)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt too long (%zu tokens, max %zu)\n", tokens.size(),
                               n_rows(text_pos_emb));
                return 1;
            }
        }
        const tarn_token bos = tarn_vocab_bos(vocab);
        // append_row indexes the table without a bounds check, so each id, markers included, is
        // checked here, and the start token just after.
        for (const tarn_token t : tokens) {
            if (t < 0 || (size_t) t >= n_rows(tok_embd)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "token %d is outside the token embedding table\n", t);
                return 1;
            }
        }
        if (bos < 0 || (size_t) bos >= n_rows(tok_embd)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "token %d is outside the token embedding table\n", bos);
            return 1;
        }
        // s is the number of speaker rows, so token i sits at row s + i. With 30 speaker rows and
        // 12 tokens, the text fills rows 30 to 41, the start row is 42 and n_prompt is 43.
        const size_t s = n_rows(prompt);
        for (size_t i = 0; i < tokens.size(); ++i) {
            append_row(prompt, tok_embd, (size_t) tokens[i]);
            if (multilingual) {
                add_row(prompt, s + i, text_pos_emb, i);
            }
        }
        append_row(prompt, tok_embd, (size_t) bos);
        if (multilingual) {
            add_row(prompt, n_rows(prompt) - 1, speech_pos_emb, 0);
        }
        // The start row has used speech position 0, so the first sampled token takes position 1.
        speech_pos = 1;
        n_prompt = (int32_t) n_rows(prompt);
        if (multilingual) {
            // the unconditional prompt keeps the speaker and start rows and only the text positions
            prompt_uncond = prompt;
            for (size_t i = 0; i < tokens.size(); ++i) {
                // Copying overwrites the sum of token and position embedding; adding would leave
                // the token's content in the unconditional prompt.
                std::copy(row_of(text_pos_emb, i), row_of(text_pos_emb, i) + n_embd,
                          prompt_uncond.begin() + (ptrdiff_t) ((s + i) * (size_t) n_embd));
            }
        }
        n_prompt_done = 0;
        return 0;
    }

    // Decodes at most n_batch rows per call and returns how many remain, 0 when done or -1 on
    // failure. The conditional and unconditional prompts count as one run, but a call never mixes
    // them. With n_prompt = 43 and n_batch = 32 the multilingual calls decode 32, 11, 32 and 11
    // rows and return 54, 43, 11 and 0.
    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        const int32_t total = multilingual ? 2 * n_prompt : n_prompt;
        // Without a prepared prompt both counts are 0: the call returns 0 but prompt_ready stays
        // false, so step still refuses.
        if (n_prompt_done >= total) {
            return 0;
        }
        const bool cond = n_prompt_done < n_prompt;
        const int32_t offset = cond ? n_prompt_done : n_prompt_done - n_prompt;
        const int32_t m = std::min(n_batch, n_prompt - offset);
        mtmd_helper_embd_batch b(cond ? prompt.data() : prompt_uncond.data(), n_prompt, 1, n_embd);
        b.seq_id = cond ? seq_id : cfg_seq_id;
        for (int32_t i = 0; i < n_prompt; ++i) {
            // Positions and the output flag are set for the whole prompt on each call; the view
            // then picks rows offset to offset + m - 1, so a slice keeps its true positions.
            b.pos[(size_t) i] = i;
        }
        // Only the last row needs logits, because the first speech token is sampled from them.
        b.output[(size_t) (n_prompt - 1)] = 1;
        if (tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(b, lctx, offset, m)) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        n_prompt_done += m;
        // The conditional logits are saved when the first pass ends, before the second pass
        // produces its own. apply_cfg then blends the two at the end of the second pass.
        if (multilingual && offset + m == n_prompt) {
            if (cond ? !keep_cond_logits() : !apply_cfg()) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
        }
        if (total - n_prompt_done > 0) {
            return total - n_prompt_done;
        }
        // Both sequences now hold n_prompt rows, so this is the next free position in each.
        n_pos = n_prompt;
        prompt.clear();
        prompt_uncond.clear();
        prompt_ready = true;
        return 0;
    }

    int32_t step(tarn_token token, const float * /* hidden */, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        // The id is used as a row index into tok_embd, whose row count load_tables has matched to
        // the vocabulary size.
        if (token < 0 || token >= tarn_vocab_n_tokens(vocab)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "chatterbox requires a token sampled from the backbone\n");
            return 1;
        }
        if (!prompt_ready) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "chatterbox step without a decoded prompt\n");
            return 1;
        }
        // The clip also ends when the speech positions run out: a table of N rows serves positions
        // 1 to N - 1 here, so at most N - 1 tokens are fed back. The token that ends the clip is
        // not collected.
        if (tarn_vocab_is_eog(vocab, token) || (multilingual && (size_t) speech_pos >= n_rows(speech_pos_emb))) {
            *end = true;
            return 0;
        }
        // If speech_token0 is 1000, token 1005 gives code 5. A token outside the speech range adds
        // no code but is still fed to the backbone below.
        const int32_t code = token - speech_token0;
        if (code >= 0 && code < k_n_speech_codes) {
            codes.push_back(code);
        }
        std::vector<float> row;
        append_row(row, tok_embd, (size_t) token);
        if (multilingual) {
            add_row(row, 0, speech_pos_emb, (size_t) speech_pos);
            speech_pos += 1;
        }
        bool ok = decode_row(row, seq_id);
        if (ok && multilingual) {
            // The same row goes to both sequences at the same n_pos. The conditional logits must
            // be copied before the second decode, and apply_cfg must come last so that the caller
            // samples guided logits.
            ok = keep_cond_logits() && decode_row(row, cfg_seq_id) && apply_cfg();
        }
        if (!ok) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "step decode failed\n");
            return 1;
        }
        // Advanced only after both decodes, since decode_row reads it for each sequence.
        n_pos += 1;
        const float * e = tarn_get_embeddings_ith(lctx, -1);
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "step decode failed\n");
            return 1;
        }
        // The caller gets a pointer into this member, so it holds only until the next step or
        // reset.
        hidden.assign(e, e + n_embd);
        *next = hidden.data();
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        // Samples exist only after render has run, so it is passed as a callback. hand_out carries
        // the progress between calls and is cleared by reset.
        return wav_hand_out_incremental(
            hand_out, pcm, out_bytes, wav, stream, info.sample_rate, 1, [this] { return render(); }, data, n_bytes,
            n_samples);
    }

    // Succeeds with no samples when no code was collected, because render treats that as nothing
    // to do.
    int32_t finish() override { return render() ? 0 : 1; }

private:
    // The token table and, for the multilingual variant, the position tables; once per pipeline.
    // A failure leaves nothing loaded, so the next request searches again.
    bool load_tables() {
        // A filled tok_embd doubles as the loaded flag, which is why it is assigned only after the
        // last check has passed.
        if (!tok_embd.empty()) {
            return true;
        }
        speech_token0 = find_token(vocab, "<|speech_0|>", 12);
        if (speech_token0 < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "fused speech tokens not found in vocab\n");
            return false;
        }
        const uint64_t n_vocab = (uint64_t) tarn_vocab_n_tokens(vocab);
        const uint32_t count = tarn_model_aux_embd_size(model, nullptr);
        // The product is taken in 64 bits so that a large vocabulary times the width cannot wrap
        // and match by accident.
        if ((uint64_t) count != n_vocab * (uint64_t) n_embd) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "unexpected token embedding size\n");
            return false;
        }
        std::vector<float> table(count);
        tarn_model_aux_embd_size(model, table.data());
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        // The presence of this tensor selects the multilingual variant; a null buffer asks for the
        // element count only.
        const bool ml = svc.read_tensor(mctx, "a.gen.t3.text_pos_emb", nullptr, 0) != 0;
        std::vector<float> text_pos;
        std::vector<float> speech_pos_rows;
        if (ml &&
            (!read_rows("a.gen.t3.text_pos_emb", text_pos) || !read_rows("a.gen.t3.speech_pos_emb", speech_pos_rows))) {
            return false;
        }
        tok_embd = std::move(table);
        multilingual = ml;
        text_pos_emb = std::move(text_pos);
        speech_pos_emb = std::move(speech_pos_rows);
        return true;
    }

    // A generation tensor of whole backbone-width rows.
    bool read_rows(const char * name, std::vector<float> & out) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        const size_t n = svc.read_tensor(mctx, name, nullptr, 0);
        out.assign(n, 0.0f);
        // Rejects an absent tensor, a partial last row and a short read, so n_rows and row_of can
        // trust the table.
        if (n == 0 || n % (size_t) n_embd != 0 || svc.read_tensor(mctx, name, out.data(), n) != n) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "%s read failed\n", name);
            out.clear();
            return false;
        }
        return true;
    }

    // The request's text (with the multilingual language tag in front) as tokens, special tokens
    // parsed and none added.
    bool tokenize(const mtmd_helper_gen_audio_params * r, std::vector<tarn_token> & out) const {
        if (r->text == nullptr && r->text_len != 0) {
            return false;
        }
        std::string text;
        // A lang of "EN" with the text "hi" becomes "[en]hi". Only ASCII capitals are lowered.
        if (multilingual && r->lang != nullptr && r->lang[0] != '\0') {
            text += '[';
            for (const char * c = r->lang; *c != '\0'; ++c) {
                text += (*c >= 'A' && *c <= 'Z') ? (char) (*c - 'A' + 'a') : *c;
            }
            text += ']';
        }
        if (r->text_len > 0) {
            text.append(r->text, r->text_len);
        }
        // Leaves room for the 16 spare slots below, so both sizes passed to the tokenizer fit in
        // int32_t.
        if (text.size() > (size_t) INT32_MAX - 16) {
            return false;
        }
        out.assign(text.size() + 16, 0);
        int32_t n = 0;
        // An exception from the tokenizer becomes an ordinary failure here instead of leaving
        // prepare.
        try {
            n = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(), false, true);
        } catch (const std::exception & e) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the text: %s\n", e.what());
            n = 0;
        }
        // A zero or negative count empties out and makes the call fail, so an empty text without a
        // language tag is refused.
        out.resize(n > 0 ? (size_t) n : 0);
        return n > 0;
    }

    // Rows are n_embd floats stored end to end. None of these helpers checks i; the callers do so
    // beforehand.
    size_t n_rows(const std::vector<float> & rows) const { return rows.size() / (size_t) n_embd; }
    const float * row_of(const std::vector<float> & rows, size_t i) const { return rows.data() + i * (size_t) n_embd; }
    void append_row(std::vector<float> & dst, const std::vector<float> & table, size_t i) const {
        // table must not be dst itself, since the insert may move the storage it is reading from.
        dst.insert(dst.end(), row_of(table, i), row_of(table, i) + n_embd);
    }
    // Row i of table added to row at of dst.
    void add_row(std::vector<float> & dst, size_t at, const std::vector<float> & table, size_t i) const {
        const float * src = row_of(table, i);
        float * d = dst.data() + at * (size_t) n_embd;
        for (int32_t k = 0; k < n_embd; ++k) {
            d[k] += src[k];
        }
    }

    // One row at n_pos of seq with its output on.
    bool decode_row(const std::vector<float> & row, int32_t seq) {
        mtmd_helper_embd_batch one(row.data(), 1, 1, n_embd);
        one.seq_id = seq;
        // n_pos is left unchanged here so that step can decode the same position on the second
        // sequence.
        one.pos[0] = n_pos;
        one.output[0] = 1;
        return tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(one, lctx, 0, 1)) == 0;
    }

    bool keep_cond_logits() {
        const float * l = tarn_get_logits_ith(lctx, -1);
        if (l == nullptr) {
            return false;
        }
        // A copy is needed because the unconditional decode that follows replaces the context's
        // last output.
        cond_logits.assign(l, l + tarn_vocab_n_tokens(vocab));
        return true;
    }

    // The last output's logits, computed on the unconditional sequence, guided towards the kept
    // conditional ones.
    bool apply_cfg() {
        float * u = tarn_get_logits_ith(lctx, -1);
        // The size test catches a call with no conditional logits kept since reset.
        if (u == nullptr || cond_logits.size() != (size_t) tarn_vocab_n_tokens(vocab)) {
            return false;
        }
        for (size_t i = 0; i < cond_logits.size(); ++i) {
            const float c = cond_logits[i];
            // Moves away from the unconditional value by half the difference: c = 2 and u = 1 give
            // 2.5, c = 1 and u = 3 give 0. Writing in place makes the context's own logits the
            // guided ones.
            u[i] = c + (c - u[i]) * k_cfg_weight;
        }
        return true;
    }

    // The collected codes to samples, once.
    bool render() {
        // With no codes, rendered stays false, so a later call can still render. Once it is true,
        // codes added afterwards do not reach pcm until reset.
        if (rendered || codes.empty()) {
            return true;
        }
        // Working on a copy keeps the tail out of codes, so a retry after a failure does not
        // append it twice.
        std::vector<int32_t> all = codes;
        if (!multilingual) {
            all.insert(all.end(), k_n_tail_codes, k_tail_code);
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        // gp only points into all, which therefore has to live until process returns.
        gp.codes = all.data();
        gp.n_codes = (int32_t) all.size();
        mtmd_gen_audio_output out;
        // A null samples pointer is accepted only together with a count of zero.
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "gen_wav decode failed\n");
            return false;
        }
        pcm.assign(out.samples, out.samples + out.n_samples);
        rendered = true;
        return true;
    }

    // One row of n_embd floats per vocabulary id; empty until load_tables succeeds.
    std::vector<float> tok_embd;
    bool multilingual = false;
    // Both position tables stay empty in the plain variant, so they are read only behind
    // multilingual.
    std::vector<float> text_pos_emb;
    std::vector<float> speech_pos_emb;
    tarn_token speech_token0 = -1;
    int32_t seq_id = 0;
    int32_t cfg_seq_id = 0;
    // Next free backbone position, common to both sequences.
    int32_t n_pos = 0;
    // Row of speech_pos_emb for the next token. It counts from the start row, while n_pos also
    // counts speaker and text rows.
    int32_t speech_pos = 0;
    std::vector<float> prompt;
    std::vector<float> prompt_uncond;
    int32_t n_prompt = 0;
    // Runs up to 2 * n_prompt in the multilingual variant, across both passes.
    int32_t n_prompt_done = 0;
    bool prompt_ready = false;   // the whole prompt is in the backbone
    std::vector<float> cond_logits;
    std::vector<int32_t> codes;
    std::vector<float> pcm;
    std::vector<float> hidden;
    int32_t wav = 1;
    bool stream = false;
    std::vector<uint8_t> out_bytes;
    wav_hand_out_progress hand_out;
    bool rendered = false;
};

}   // namespace

// Loads no tables; the first prepare does that and reports a model that lacks them.
std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_chatterbox_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<chatterbox_gen_audio_pipeline>(lctx, mctx);
}
