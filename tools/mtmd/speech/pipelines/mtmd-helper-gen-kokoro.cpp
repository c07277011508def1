// Kokoro: a non-autoregressive speaker. The prompt is written in phonemes, one normal backbone
// token per phoneme; it is cut into segments that fit the backbone, each segment is decoded with
// an output at every position, and the generator turns each segment's tokens, hidden rows and voice
// row into audio. Nothing is sampled; the whole utterance is handed out once at the end.
#include "mtmd-gen-pipeline-base.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Floats of one voice row: the decoder style, then the predictor style.
constexpr size_t k_voice_width = 256;

const char * const k_break_classes[] = {"!.?\xe2\x80\xa6", ":;", ",\xe2\x80\x94", " "};

// Bytes of the UTF-8 code point led by `lead`, cut at the end of the text.
size_t code_point_len(unsigned char lead, size_t left) {
    const size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    return std::min(n, left);
}

// The phoneme ids of the text, code point by code point; unknown code points are dropped.
std::vector<int32_t> kokoro_phonemize(const std::unordered_map<std::string, int32_t> & phoneme_ids, const char * text,
                                      size_t len) {
    std::vector<int32_t> ids;
    for (size_t at = 0; at < len;) {
        const size_t n = code_point_len((unsigned char) text[at], len - at);
        const auto it = phoneme_ids.find(std::string(text + at, n));
        if (it != phoneme_ids.end()) {
            ids.push_back(it->second);
        }
        at += n;
    }
    return ids;
}

// A segment of the phoneme ids: `n` ids from `first`.
struct kokoro_cut {
    size_t first;
    size_t n;
};

// Cuts the ids into segments of at most max_len: the longest window ending on a mark of the first
// break class that has one, else exactly max_len; spaces after a cut are skipped.
std::vector<kokoro_cut> kokoro_segment_ids(const tarn_vocab * vocab, const std::vector<int32_t> & ids, size_t max_len) {
    // a token whose text is non-empty and found in the class text
    const auto in_class = [vocab](int32_t id, const char * cls) {
        const char * t = tarn_vocab_get_text(vocab, id);
        return t != nullptr && t[0] != '\0' && std::string(cls).find(t) != std::string::npos;
    };
    std::vector<kokoro_cut> cuts;
    const size_t n = ids.size();
    for (size_t u = 0; u < n;) {
        size_t k = n - u;
        if (k > max_len) {
            k = 0;
            for (const char * cls : k_break_classes) {
                for (size_t c = max_len; c >= 2 && k == 0; c--) {
                    if (in_class(ids[u + c - 1], cls)) {
                        k = c;
                    }
                }
                if (k != 0) {
                    break;
                }
            }
            if (k == 0) {
                k = max_len;
            }
        }
        cuts.push_back({u, k});
        u += k;
        while (u < n && in_class(ids[u], " ")) {
            u++;
        }
    }
    return cuts;
}

// Row r of a voice is the style of a segment of r + 1 phonemes; longer segments take the last.
size_t kokoro_voice_row(size_t n_rows, size_t n_phonemes) { return std::min(n_rows, n_phonemes) - 1; }

class kokoro_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    void reset() override {
        segments.clear();
        audio.clear();
        wav_bytes.clear();
        n_decoded = 0;
        synthesized = false;
        output_taken = false;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * params) override {
        reset();
        if (!check_voice_request(params, "kokoro")) {
            return 1;
        }
        seq_id = params->seq_id;
        wav = params->wav;
        stream = params->stream;
        speed = params->speed;
        if (phoneme_ids.empty()) {
            const int32_t n_tokens = tarn_vocab_n_tokens(vocab);
            for (tarn_token id = 0; id < n_tokens; id++) {
                const char * t = tarn_vocab_get_text(vocab, id);
                if (t != nullptr && (tarn_vocab_get_attr(vocab, id) & TARN_TOKEN_ATTR_NORMAL) != 0) {
                    phoneme_ids[t] = id;
                }
            }
        }
        const std::vector<int32_t> ids = kokoro_phonemize(phoneme_ids, params->text, params->text_len);
        if (ids.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt has no phoneme the model knows\n");
            return 1;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        const char * name = params->speaker != nullptr ? mtmd_bitmap_get_id(params->speaker) : svc.voice_name(mctx, 0);
        if (name == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the model has no voice\n");
            return 1;
        }
        const std::string tensor = std::string("voice.") + name;
        const size_t count = svc.read_tensor(mctx, tensor.c_str(), nullptr, 0);
        std::vector<float> voice;
        if (count >= k_voice_width && count % k_voice_width == 0) {
            voice.resize(count);
            if (svc.read_tensor(mctx, tensor.c_str(), voice.data(), count) != count) {
                voice.clear();
            }
        }
        if (voice.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "unknown voice \"%s\"\n", name);
            return 1;
        }
        const uint64_t limit = std::min({(uint64_t) tarn_n_ctx_seq(lctx), (uint64_t) tarn_n_ubatch(lctx),
                                         (uint64_t) tarn_model_n_ctx_train(model)});
        if (limit < 3) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the context is too small\n");
            return 1;
        }
        const tarn_token bos = tarn_vocab_bos(vocab);
        if (bos < 0) {
            // the generator reads the segment framed by this token
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the kokoro vocabulary has no beginning-of-sequence token\n");
            return 1;
        }
        const size_t n_rows = count / k_voice_width;
        for (const kokoro_cut & cut : kokoro_segment_ids(vocab, ids, (size_t) (limit - 2))) {
            kokoro_segment seg;
            seg.tokens.reserve(cut.n + 2);
            seg.tokens.push_back(bos);
            seg.tokens.insert(seg.tokens.end(), ids.begin() + (std::ptrdiff_t) cut.first,
                              ids.begin() + (std::ptrdiff_t)(cut.first + cut.n));
            seg.tokens.push_back(bos);
            const float * row = voice.data() + (kokoro_voice_row(n_rows, cut.n) * k_voice_width);
            seg.feats.assign(row, row + k_voice_width);
            segments.push_back(std::move(seg));
        }
        if (!make_gen_state(params->seed)) {
            return 1;
        }
        return 0;
    }

    int32_t decode_prompt(int32_t /*n_batch*/) override {
        if (segments.empty()) {
            return -1;
        }
        if (n_decoded == segments.size()) {
            return 0;
        }
        kokoro_segment & seg = segments[n_decoded];
        const int32_t n = (int32_t) seg.tokens.size();
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), seg.tokens.data(), n, 0, seq_id)) {
            return -1;
        }
        for (int32_t i = 0; i < n; i++) {
            tarn_batch_ext_set_output(batch.get(), i, true);
        }
        // every segment starts at position 0: what an earlier one left in the sequence must go
        if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1) || tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "kokoro backbone failed\n");
            return -1;
        }
        seg.feats.resize(k_voice_width);
        for (int32_t i = 0; i < n; i++) {
            const float * row = tarn_get_embeddings_ith(lctx, i);
            if (row == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "the kokoro backbone gave no hidden row for position %d\n", i);
                seg.feats.resize(k_voice_width);
                return -1;
            }
            seg.feats.insert(seg.feats.end(), row, row + n_embd);
        }
        n_decoded++;
        return (int32_t) (segments.size() - n_decoded);
    }

    int32_t step(tarn_token /*token*/, const float * /*hidden*/, const float ** next, bool * end) override {
        *next = nullptr;
        *end = true;
        return !segments.empty() && n_decoded == segments.size() ? 0 : 1;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        return hand_out_clip(
            stream, synthesized, output_taken, [this] { return synthesize(); }, audio, wav_bytes, wav, sample_rate,
            data, n_bytes, n_samples);
    }

    int32_t finish() override { return synthesize() ? 0 : 1; }

    bool supports_speed() override { return true; }

private:
    struct kokoro_segment {
        std::vector<tarn_token> tokens;   // bos, the phonemes, bos
        std::vector<float> feats;         // the voice row, then n_embd floats per token once decoded
    };

    bool synthesize() {
        if (synthesized) {
            return true;
        }
        if (segments.empty() || n_decoded != segments.size()) {
            return false;
        }
        // a retry after a failed segment starts over instead of repeating the audio before it
        audio.clear();
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        for (const kokoro_segment & seg : segments) {
            mtmd_gen_audio_params gp = svc.defaults(mctx);
            gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
            gp.codes = seg.tokens.data();
            gp.n_codes = (int32_t) seg.tokens.size();
            gp.feats = seg.feats.data();
            gp.n_feats = seg.feats.size();
            gp.speed = speed;
            mtmd_gen_audio_output out;
            if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
                return false;
            }
            audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
        }
        synthesized = true;
        return true;
    }

    int32_t seq_id = 0;
    std::unordered_map<std::string, int32_t> phoneme_ids;
    std::vector<kokoro_segment> segments;
    size_t n_decoded = 0;
    float speed = 1.0f;
    int32_t wav = 1;
    bool stream = false;
    bool synthesized = false;
    bool output_taken = false;
    std::vector<float> audio;
    std::vector<uint8_t> wav_bytes;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_kokoro_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<kokoro_gen_audio_pipeline>(lctx, mctx);
}
