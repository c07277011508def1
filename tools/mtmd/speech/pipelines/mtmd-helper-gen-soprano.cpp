// Soprano: the backbone is the acoustic model. It reads the text framed by control tokens, then
// generates audio tokens that the caller samples; the hidden state of every generated step is kept
// and the vocoder renders the whole list once generation has ended.
#include "mtmd-gen-pipeline-base.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

namespace {

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// One request runs in a fixed order: prepare, decode_prompt until it returns 0, one step per
// sampled token, then finish or get_output. The prompt and the generated tokens share one sequence
// and one position counter, n_pos.
class soprano_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    // Clears what belongs to one request. seq_id, wav and stream keep their old values here
    // because prepare overwrites them right after its checks.
    void reset() override {
        prompt.clear();
        hidden_list.clear();
        next_hidden.clear();
        samples.clear();
        wav_buf.clear();
        n_pos = 0;
        n_prompt_done = 0;
        rendered = false;
        handed_out = false;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * params) override {
        reset();
        // The text length is bounded because the tokenizer takes it as int32_t, and the sequence
        // id must be one the context was set up for.
        if (params->speaker != nullptr || params->text == nullptr || params->text_len == 0 ||
            params->text_len > (size_t) INT32_MAX || params->seq_id < 0 ||
            (uint32_t) params->seq_id >= tarn_n_seq_max(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "soprano requires text, without a speaker reference\n");
            return 1;
        }
        seq_id = params->seq_id;
        wav = params->wav;
        stream = params->stream;
        const tarn_token tok_text = find_token(vocab, "[TEXT]", 6);
        const tarn_token tok_start = find_token(vocab, "[START]", 7);
        const tarn_token tok_stop = find_token(vocab, "[STOP]", 6);
        if (tok_text < 0 || tok_start < 0 || tok_stop < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "incompatible soprano vocabulary\n");
            return 1;
        }
        const int32_t len = (int32_t) params->text_len;
        int32_t counted = 0;
        try {
            // With no output buffer the call reports the needed size as a negative number, so -12
            // means twelve tokens. The second call below then fills a buffer of exactly that size.
            counted = tarn_tokenize(vocab, params->text, len, nullptr, 0, false, false);
        } catch (const std::exception & e) {
            // a vocabulary without a token its tokenizer needs: refused here rather than thrown
            // through the helper's C entries
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the soprano text: %s\n", e.what());
            return 1;
        }
        // a count that does not fit INT32 comes back as INT32_MIN
        const int64_t count = counted < 0 && counted != INT32_MIN ? -(int64_t) counted : 0;
        // Three control tokens are added, and at least one position must stay free for generation.
        // Twelve text tokens make 15 prompt rows, so a context of 15 is refused and one of 16 is
        // accepted.
        if (count == 0 || 3 + count >= (int64_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "soprano prompt does not fit in the context\n");
            return 1;
        }
        // The layout is [STOP] [TEXT] text [START]; the text lands between index 2 and the last
        // slot.
        prompt.resize((size_t) count + 3);
        prompt[0] = tok_stop;
        prompt[1] = tok_text;
        const int32_t got = tarn_tokenize(vocab, params->text, len, prompt.data() + 2, (int32_t) count, false, false);
        // A different count on the second pass would leave unset slots before [START]. The prompt
        // is emptied here and on the later failures so that decode_prompt and step refuse to run.
        if (got != count) {
            prompt.clear();
            return 1;
        }
        prompt.back() = tok_start;
        // Positions restart at 0, so whatever an earlier request left in this sequence has to go
        // first.
        if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
            prompt.clear();
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset soprano sequence\n");
            return 1;
        }
        if (!make_gen_state(params->seed)) {
            prompt.clear();
            return 1;
        }
        return 0;
    }

    int32_t decode_prompt(int32_t n_batch) override {
        if (n_batch <= 0 || prompt.empty()) {
            return -1;
        }
        // Takes the next slice of at most n_batch tokens and returns how many remain. A 15 token
        // prompt with n_batch 8 returns 7, then 0.
        const int32_t n = std::min(n_batch, (int32_t) prompt.size() - n_prompt_done);
        if (n == 0) {
            return 0;
        }
        if (!decode_tokens(prompt.data() + n_prompt_done, n)) {
            return -1;
        }
        n_prompt_done += n;
        return (int32_t) prompt.size() - n_prompt_done;
    }

    int32_t step(tarn_token token, const float * hidden, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        // A step is valid only after the whole prompt is decoded, and it needs the hidden row that
        // goes with the token.
        if (token < 0 || token >= tarn_vocab_n_tokens(vocab) || hidden == nullptr || prompt.empty() ||
            n_prompt_done < (int32_t) prompt.size()) {
            return 1;
        }
        // An end token or a full context ends generation before anything is stored, so the hidden
        // row passed with that token does not reach the vocoder.
        if (tarn_vocab_is_eog(vocab, token) || (int64_t) n_pos >= (int64_t) tarn_n_ctx_seq(lctx)) {
            *end = true;
            return 0;
        }
        const size_t at = hidden_list.size();
        // The row is copied before the decode and before next_hidden is overwritten, so the caller
        // may pass back the pointer it got from the previous step. A failed decode takes the row
        // out again.
        hidden_list.insert(hidden_list.end(), hidden, hidden + n_embd);
        if (!decode_tokens(&token, 1)) {
            hidden_list.resize(at);
            return 1;
        }
        const float * embd = tarn_get_embeddings_ith(lctx, -1);
        if (embd == nullptr) {
            return 1;
        }
        // The caller gets a pointer into this object's own copy, which stays valid until the next
        // step or reset changes it.
        next_hidden.assign(embd, embd + n_embd);
        *next = next_hidden.data();
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        return hand_out_clip(
            stream, rendered, handed_out, [this] { return render(); }, samples, wav_buf, wav, sample_rate, data,
            n_bytes, n_samples);
    }

    // Renders ahead of get_output; a later render call sees the rendered flag and returns at once.
    int32_t finish() override { return render() ? 0 : 1; }

private:
    // Appends n tokens at n_pos, with n at least 1. The counter moves only after a successful
    // decode, so it always names the next position to fill.
    bool decode_tokens(const tarn_token * tokens, int32_t n) {
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), tokens, n, n_pos, seq_id)) {
            return false;
        }
        // Only the last token of the batch is marked for output, which is why step reads its
        // embedding at index -1.
        tarn_batch_ext_set_output(batch.get(), n - 1, true);
        if (tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "soprano backbone decode failed\n");
            return false;
        }
        n_pos += n;
        return true;
    }

    bool render() {
        if (rendered) {
            return true;
        }
        // The list is measured in floats, so two frames are 2 * n_embd values.
        if (hidden_list.size() < 2 * (size_t) n_embd) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "soprano needs at least two generated frames\n");
            return false;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        gp.feats = hidden_list.data();
        // Counts floats, not rows.
        gp.n_feats = hidden_list.size();
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0) {
            return false;
        }
        // A null pointer with a positive count would make the assign below read from null.
        if (out.n_samples > 0 && out.samples == nullptr) {
            return false;
        }
        samples.assign(out.samples, out.samples + out.n_samples);
        rendered = true;
        return true;
    }

    int32_t seq_id = 0;
    int32_t n_pos = 0;
    int32_t n_prompt_done = 0;
    std::vector<tarn_token> prompt;
    // One row of n_embd floats per accepted token, in order of generation.
    std::vector<float> hidden_list;
    std::vector<float> next_hidden;
    std::vector<float> samples;
    std::vector<uint8_t> wav_buf;
    int32_t wav = 1;
    bool stream = false;
    bool rendered = false;
    bool handed_out = false;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_soprano_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<soprano_gen_audio_pipeline>(lctx, mctx);
}
