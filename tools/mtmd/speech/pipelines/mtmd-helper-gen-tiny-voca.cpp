// Tiny-voca: the prompt is a line of phoneme symbols. The backbone encodes them without generating
// (one utterance segment per prompt pass), and the projector's source-filter synthesiser renders
// every segment's hidden states to sound once the request finishes.
#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

namespace {

// The white space of the C locale, so the split does not change with the program's locale.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// True when text is not empty and occurs inside set.
bool occurs_in(const char * text, const char * set) {
    // The empty string is ruled out because strstr finds it in every set. The match is by bytes,
    // so a multi-byte mark must appear as one unbroken run.
    return text != nullptr && text[0] != '\0' && std::strstr(set, text) != nullptr;
}

// Both marks are two bytes long in UTF-8, and parse relies on that when it compares and erases the
// first two bytes of a word.
const char * const PRIMARY_MARK = "\xcb\x88";     // U+02C8
const char * const SECONDARY_MARK = "\xcb\x8c";   // U+02CC
const char * const SENTENCE_END = "!.?\xe2\x80\xa6";
const char * const CLOSING_MARKS = "!.?\xe2\x80\xa6,;:";

// prepare turns the text into symbols and the symbols into segments with ready-made input rows.
// Each decode_prompt call encodes one segment, and render needs all of them encoded. The sampling
// step has nothing to do and ends at once.
class tiny_voca_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    bool supports_speed() override { return true; }

    // The token map, its ids and the two embedding tables are kept, since they depend on the
    // models and not on the request.
    void reset() override {
        segments.clear();
        samples.clear();
        wav_buf.clear();
        n_decoded = 0;
        rendered = false;
        handed_out = false;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * params) override {
        reset();
        if (!check_voice_request(params, "tiny-voca")) {
            return 1;
        }
        seq_id = params->seq_id;
        wav = params->wav;
        stream = params->stream;
        speed = params->speed;
        // Must come before parse and build_segment, which use the token map and the tables it
        // loads.
        if (!check_pair()) {
            return 1;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        // A speaker is used here by its id, which names a stored voice; its content is not read in
        // this method. Without a speaker the first voice of the projector is taken.
        const char * name = params->speaker != nullptr ? mtmd_bitmap_get_id(params->speaker) : svc.voice_name(mctx, 0);
        const std::string voice_name = name == nullptr ? "" : name;
        // A voice is two rows of n_embd floats. The first is added to every input row, and both
        // are placed in front of the hidden rows for the synthesiser.
        std::vector<float> voice(2 * (size_t) n_embd);
        // The tensor must have exactly the expected number of values, so a voice of another size
        // is refused like an unknown name.
        if (voice_name.empty() ||
            svc.read_tensor(mctx, ("voice." + voice_name).c_str(), voice.data(), voice.size()) != voice.size()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "unknown voice \"%s\"\n", voice_name.c_str());
            return 1;
        }
        parse(params->text, params->text_len);

        // A segment is encoded in one pass, so it must fit the sequence context, the micro-batch
        // and the length the model was trained for. The smallest of the three decides.
        const int64_t g = std::min<int64_t>(
            {(int64_t) tarn_n_ctx_seq(lctx), (int64_t) tarn_n_ubatch(lctx), (int64_t) tarn_model_n_ctx_train(model)});
        if (g < 8) {
            symbols.clear();
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the context is too small\n");
            return 1;
        }
        size_t d = 0;
        while (d < symbols.size()) {
            // Skipping spaces and end marks here means every segment starts with a real symbol.
            // That keeps the length from chunk_length at 1 or more, so the loop always moves on,
            // and it steps over the <eos> that closed the previous segment.
            if (symbols[d].id == id_sp || symbols[d].id == id_eos) {
                d++;
                continue;
            }
            // Three places are held back for <bos>, an added "." and <eos>. With a limit of 512, a
            // segment takes at most 509 symbols.
            const size_t n = chunk_length(d, (size_t) g - 3);
            build_segment(d, n, voice);
            d += n;
        }
        symbols.clear();
        // Reached when the text holds nothing but white space, <sp> and the <bos>, <pad> or <eos>
        // markers.
        if (segments.empty()) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt has no phoneme\n");
            return 1;
        }
        if (!make_gen_state(params->seed)) {
            segments.clear();
            return 1;
        }
        return 0;
    }

    // The batch size is ignored because a segment is not split. The result is the number of
    // segments left, so three segments return 2, 1 and 0.
    int32_t decode_prompt(int32_t /*n_batch*/) override {
        if (segments.empty()) {
            return -1;
        }
        if (n_decoded == segments.size()) {
            return 0;
        }
        segment & s = segments[n_decoded];
        const int32_t n = (int32_t) s.tokens.size();
        // every segment starts again at position 0: what an earlier one left in the sequence goes
        tarn_memory_t mem = tarn_get_memory(lctx);
        if (mem != nullptr && !tarn_memory_seq_rm(mem, seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tiny-voca encoder failed\n");
            return -1;
        }
        {
            mtmd_helper_embd_batch b(s.embd.data(), n, 1, n_embd);
            b.seq_id = seq_id;
            for (int32_t i = 0; i < n; i++) {
                b.pos[(size_t) i] = i;
                // Every row is marked for output, because the synthesiser needs one hidden row per
                // token and not just the last.
                b.output[(size_t) i] = 1;
            }
            if (tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(b, lctx, 0, n)) != 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "tiny-voca encoder failed\n");
                return -1;
            }
        }
        // On a missing row the features are cut back to the voice rows. n_decoded has not moved
        // and the input rows are still there, so a repeated call encodes the same segment without
        // doubling its features.
        const size_t at = s.feats.size();
        for (int32_t i = 0; i < n; i++) {
            const float * row = tarn_get_embeddings_ith(lctx, i);
            if (row == nullptr) {
                s.feats.resize(at);
                return -1;
            }
            s.feats.insert(s.feats.end(), row, row + n_embd);
        }
        // Swapping with an empty vector releases the memory, which clear() would keep reserved.
        // The input rows are not needed after encoding.
        std::vector<float>().swap(s.embd);
        n_decoded++;
        return (int32_t) (segments.size() - n_decoded);
    }

    // Nothing is sampled, so the end is reported right away. The return value is an error while
    // any segment is still waiting to be encoded.
    int32_t step(tarn_token /*token*/, const float * /*hidden*/, const float ** next, bool * end) override {
        *next = nullptr;
        *end = true;
        return segments.empty() || n_decoded < segments.size() ? 1 : 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        return hand_out_clip(
            stream, rendered, handed_out, [this] { return render(); }, samples, wav_buf, wav, sample_rate, data,
            n_bytes, n_samples);
    }

    int32_t finish() override { return render() ? 0 : 1; }

private:
    struct symbol {
        tarn_token id;
        // Also the row number in stress_table.
        int32_t stress;   // 0 none, 1 primary, 2 secondary
    };

    struct segment {
        std::vector<tarn_token> tokens;   // <bos>, the symbols, an optional ".", <eos>
        std::vector<float> embd;          // tokens x n_embd input rows until encoded
        std::vector<float> feats;         // the voice's two rows, then one hidden row per token
    };

    // Builds the token map and reads the two tables once; false (map cleared) when the backbone
    // and the projector do not belong together.
    bool check_pair() {
        // A filled map marks the tables as loaded. The failure path below empties it again so that
        // the next request repeats the check.
        if (!token_map.empty()) {
            return true;
        }
        const int32_t n_vocab = tarn_vocab_n_tokens(vocab);
        for (tarn_token id = 0; id < n_vocab; id++) {
            const char * t = tarn_vocab_get_text(vocab, id);
            if (t != nullptr) {
                // When two ids share a text, the higher id wins.
                token_map[t] = id;
            }
        }
        id_bos = lookup("<bos>");
        id_eos = lookup("<eos>");
        id_sp = lookup("<sp>");
        id_unk = lookup("<unk>");
        id_dot = lookup(".");
        // One row of n_embd floats per vocabulary entry, indexed by token id in build_segment.
        tok_table.assign((size_t) n_vocab * (size_t) n_embd, 0.0f);
        // Three rows, one for each stress value 0, 1 and 2.
        stress_table.assign(3 * (size_t) n_embd, 0.0f);
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        const bool ok =
            id_bos >= 0 && id_eos >= 0 && id_sp >= 0 && id_unk >= 0 && id_dot >= 0 && n_vocab > 0 &&
            svc.read_tensor(mctx, "a.gen.tok_embd.weight", tok_table.data(), tok_table.size()) == tok_table.size() &&
            svc.read_tensor(mctx, "a.gen.stress_embd.weight", stress_table.data(), stress_table.size()) ==
                stress_table.size();
        if (!ok) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the backbone and the mmproj are not a tiny-voca pair\n");
            token_map.clear();
            return false;
        }
        return true;
    }

    // Gives -1 for an unknown text, which check_pair treats as a mismatch and parse turns into
    // <unk>.
    tarn_token lookup(const std::string & text) const {
        const auto it = token_map.find(text);
        return it == token_map.end() ? -1 : it->second;
    }

    const char * text_of(tarn_token id) const { return tarn_vocab_get_text(vocab, id); }

    // Splits the text at white space and maps each word to one symbol. A leading stress mark is
    // removed and remembered, so a primary mark followed by "a" becomes the id of "a" with stress
    // 1, provided that "a" is in the vocabulary.
    void parse(const char * text, size_t len) {
        symbols.clear();
        explicit_end = false;
        size_t unknown = 0;
        size_t i = 0;
        while (i < len) {
            if (is_c_space(text[i])) {
                i++;
                continue;
            }
            size_t j = i;
            while (j < len && !is_c_space(text[j])) {
                j++;
            }
            std::string word(text + i, j - i);
            i = j;
            int32_t stress = 0;
            if (word.size() >= 2 && word.compare(0, 2, PRIMARY_MARK) == 0) {
                stress = 1;
                word.erase(0, 2);
            } else if (word.size() >= 2 && word.compare(0, 2, SECONDARY_MARK) == 0) {
                stress = 2;
                word.erase(0, 2);
            }
            if (word == "<eos>") {
                // One <eos> anywhere changes the whole request: chunk_length then cuts at <eos>
                // instead of at sentence ends, and build_segment adds no ".".
                explicit_end = true;
                symbols.push_back({id_eos, 0});
            } else if (word == "<bos>" || word == "<pad>") {
                continue;
            } else {
                const tarn_token id = lookup(word);
                if (id >= 0) {
                    symbols.push_back({id, stress});
                } else {
                    // An unknown word still takes a place in the sequence, but its stress is
                    // dropped.
                    symbols.push_back({id_unk, 0});
                    unknown++;
                }
            }
        }
        if (unknown > 0) {
            MTMD_LOG_WARN(MTMD_GEN_TAG
                          "%zu symbols of the prompt are not phonemes of the model, they are read as <unk>\n",
                          unknown);
        }
    }

    // How many symbols from start make the next segment, at most max_len unless no cut is found.
    size_t chunk_length(size_t start, size_t max_len) const {
        // The first choice is a natural end: the next <eos> when the text has any, otherwise the
        // first sentence mark within max_len. If that gives more than max_len symbols, weaker cut
        // points are tried below, ending with a hard cut at max_len.
        const size_t rest = symbols.size() - start;
        size_t n = rest;
        if (explicit_end) {
            for (size_t k = start; k < symbols.size(); k++) {
                if (symbols[k].id == id_eos) {
                    // The <eos> is left out of the count, since build_segment appends its own.
                    n = k - start;
                    break;
                }
            }
        } else {
            const size_t lim = std::min(max_len, rest);
            for (size_t k = 1; k <= lim; k++) {
                if (occurs_in(text_of(symbols[start + k - 1].id), SENTENCE_END)) {
                    // The sentence mark stays with the segment it closes.
                    n = k;
                    break;
                }
            }
        }
        if (n <= max_len) {
            return n;
        }
        // The order is by strength, not by nearness: a colon or semicolon anywhere in range is
        // preferred to a later comma or dash. Each search runs backwards from max_len to get the
        // longest piece, and stops at 2 so that no cut leaves a single symbol.
        for (const char * marks : {":;", ",\xe2\x80\x94"}) {
            for (size_t k = max_len; k >= 2; k--) {
                if (occurs_in(text_of(symbols[start + k - 1].id), marks)) {
                    return k;
                }
            }
        }
        for (size_t k = max_len; k >= 2; k--) {
            if (symbols[start + k - 1].id == id_sp) {
                return k;
            }
        }
        // With no mark and no space in range, the cut falls between two symbols wherever the limit
        // is.
        return max_len;
    }

    void build_segment(size_t start, size_t n, const std::vector<float> & voice) {
        // Trailing spaces are dropped from the segment only; prepare still advances by the full
        // length, so they are not seen again.
        while (n > 0 && symbols[start + n - 1].id == id_sp) {
            n--;
        }
        std::vector<symbol> toks;
        toks.push_back({id_bos, 0});
        toks.insert(toks.end(), symbols.begin() + (std::ptrdiff_t) start,
                    symbols.begin() + (std::ptrdiff_t)(start + n));
        if (!explicit_end) {
            const char * last = text_of(toks.back().id);
            // Without explicit ends, a segment that was cut at a space or in mid-phrase gets a "."
            // so that it closes like a sentence. One that already ends in a closing mark is left
            // as it is.
            if (last == nullptr || last[0] == '\0' || std::strstr(CLOSING_MARKS, last) == nullptr) {
                toks.push_back({id_dot, 0});
            }
        }
        toks.push_back({id_eos, 0});

        segment s;
        const size_t e = (size_t) n_embd;
        s.tokens.reserve(toks.size());
        s.embd.resize(toks.size() * e);
        for (size_t j = 0; j < toks.size(); j++) {
            s.tokens.push_back(toks[j].id);
            // Each input row is the sum of a stress row, a token row and the first voice row.
            // <bos>, the added "." and <eos> carry stress 0, so they use the first stress row.
            const float * st = stress_table.data() + (size_t) toks[j].stress * e;
            const float * tk = tok_table.data() + (size_t) toks[j].id * e;
            float * row = s.embd.data() + j * e;
            for (size_t k = 0; k < e; k++) {
                row[k] = st[k] + tk[k] + voice[k];
            }
        }
        // Starts the features with both voice rows. decode_prompt appends one row per token, so a
        // segment of 10 tokens ends with 12 rows.
        s.feats = voice;
        segments.push_back(std::move(s));
    }

    bool render() {
        if (rendered) {
            return true;
        }
        // Every segment must be encoded first; otherwise a segment's features would hold the voice
        // rows alone.
        if (segments.empty() || n_decoded < segments.size()) {
            return false;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        // A failed earlier attempt may have left the sound of some segments behind, which would
        // otherwise be heard twice.
        samples.clear();
        for (const segment & s : segments) {
            mtmd_gen_audio_params gp = svc.defaults(mctx);
            gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
            gp.codes = s.tokens.data();
            // n_codes counts tokens while n_feats counts floats, including the two voice rows.
            gp.n_codes = (int32_t) s.tokens.size();
            gp.feats = s.feats.data();
            gp.n_feats = s.feats.size();
            gp.speed = speed;
            mtmd_gen_audio_output out;
            if (svc.process(mctx, gen_state, &gp, &out) != 0) {
                return false;
            }
            if (out.n_samples > 0 && out.samples == nullptr) {
                return false;
            }
            samples.insert(samples.end(), out.samples, out.samples + out.n_samples);
        }
        float peak = 0.0f;
        for (const float x : samples) {
            peak = std::max(peak, std::fabs(x));
        }
        // One gain is applied to the joined clip, so the loudness of the segments relative to each
        // other does not change. A peak of 1.98 gives a scale of 0.5, and a clip that peaks at
        // 0.99 or less is left alone.
        if (peak > 0.99f) {
            const float scale = 0.99f / peak;
            for (float & x : samples) {
                x *= scale;
            }
        }
        rendered = true;
        return true;
    }

    int32_t seq_id = 0;
    std::unordered_map<std::string, tarn_token> token_map;
    tarn_token id_bos = -1;
    tarn_token id_eos = -1;
    tarn_token id_sp = -1;
    tarn_token id_unk = -1;
    tarn_token id_dot = -1;
    bool explicit_end = false;
    std::vector<float> tok_table;
    std::vector<float> stress_table;
    std::vector<symbol> symbols;   // of the request being prepared
    std::vector<segment> segments;
    // Segments before this index are encoded; the one at this index is next.
    size_t n_decoded = 0;
    float speed = 1.0f;
    std::vector<float> samples;
    std::vector<uint8_t> wav_buf;
    int32_t wav = 1;
    bool stream = false;
    bool rendered = false;
    bool handed_out = false;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_tiny_voca_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<tiny_voca_gen_audio_pipeline>(lctx, mctx);
}
