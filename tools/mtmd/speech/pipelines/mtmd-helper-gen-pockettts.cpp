/*
 * Turns text, with an optional speaker voice, into mono speech, one chunk of text at a time.
 * prepare cleans and tokenizes the text, splits it into chunks and lays out the first prompt as
 * embedding rows, which decode_prompt feeds to the backbone in parts. Each step then makes a
 * latent frame from the backbone's hidden state and decodes the embedding that follows from it.
 * When a chunk ends, next_chunk rolls the sequence back to the voice prefix and decodes the next
 * chunk's prompt there. Latents gather across steps until flush_latents turns them into samples,
 * which get_output hands out.
 */
#include "mtmd-helper-gen-pockettts.h"

#include "base/mtmd-log.h"

#include <cctype>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

namespace {

// Each entry gives the frames to keep after the end of speech, then whether short texts are
// padded. A frame count of 0 leaves the choice to begin_chunk. The table is built on the first
// call and lives until the program ends, so references to it stay valid.
const std::unordered_map<std::string, pockettts_settings> & tuned_table() {
    static const std::unordered_map<std::string, pockettts_settings> table = {
        {"english", {0, false}},    {"english_2026-01", {0, true}}, {"english_2026-04", {0, false}},
        {"french_24l", {8, false}}, {"italian", {0, false}},
    };
    return table;
}

// At most this many marker tokens are taken from a marker text.
constexpr int32_t k_marker_room = 16;

}   // namespace

// A null variant is looked up as an empty name. A name without an entry is no error: it logs a
// warning and yields default settings.
pockettts_settings pockettts_tuned_settings(const char * variant) {
    const std::string name = variant != nullptr ? variant : "";
    const auto it = tuned_table().find(name);
    if (it == tuned_table().end()) {
        MTMD_LOG_WARN(MTMD_GEN_TAG "no tuned settings for pocket-tts variant \"%s\"\n", name.c_str());
        return pockettts_settings();
    }
    return it->second;
}

// Shapes the text before tokenizing: line breaks become spaces, semicolons become commas, outer
// spaces go, a leading ASCII lowercase letter is raised and a full stop follows a final letter or
// digit. " hello world\n" becomes "Hello world.", and with padding it also gets eight spaces in
// front. Text of nothing but spaces and line breaks comes back empty, which prepare refuses.
std::string pockettts_prepare_text(const std::string & text, bool pad_short_text) {
    std::string s;
    // Room for the most that can be added: eight spaces and a full stop.
    s.reserve(text.size() + 9);
    for (const char c : text) {
        s.push_back(c == '\n' || c == '\r' ? ' ' : c == ';' ? ',' : c);
    }
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) {
        return std::string();
    }
    s = s.substr(first, s.find_last_not_of(' ') - first + 1);
    if (s[0] >= 'a' && s[0] <= 'z') {
        s[0] = (char) (s[0] - 'a' + 'A');
    }
    // The cast matters because isalnum is undefined for negative values, which the bytes of
    // non-ASCII text can have as plain char.
    if (std::isalnum((unsigned char) s.back())) {
        s.push_back('.');
    }
    if (pad_short_text) {
        // Counts the changes from space to non-space, so repeated spaces do not add words.
        int words = 0;
        bool in_word = false;
        for (const char c : s) {
            if (c != ' ' && !in_word) {
                ++words;
            }
            in_word = c != ' ';
        }
        if (words <= 4) {
            s.insert(0, "        ");
        }
    }
    return s;
}

// Cuts in front of the first ordinary token after a run of markers, so the whole run stays with
// the text it closes: A . . B C gives [A . .] and [B C]. No token is lost or reordered. Without
// any cut the result is one piece, which is empty for empty input.
std::vector<std::vector<tarn_token>> split_after_tokens(const std::vector<tarn_token> & tokens,
                                                        const std::unordered_set<tarn_token> & markers) {
    std::vector<std::vector<tarn_token>> pieces;
    size_t start = 0;
    bool prev_marker = false;
    for (size_t i = 0; i < tokens.size(); ++i) {
        const bool marker = markers.count(tokens[i]) > 0;
        if (!marker && prev_marker) {
            pieces.emplace_back(tokens.begin() + (std::ptrdiff_t) start, tokens.begin() + (std::ptrdiff_t) i);
            start = i;
        }
        prev_marker = marker;
    }
    pieces.emplace_back(tokens.begin() + (std::ptrdiff_t) start, tokens.end());
    return pieces;
}

// Finds the tokens that the vocabulary uses for the given marks. A result of one token or fewer
// gives an empty set, and split_after_tokens then leaves its input whole.
std::unordered_set<tarn_token> pockettts_gen_audio_pipeline::marker_tokens(const char * text) const {
    std::vector<tarn_token> ids((size_t) k_marker_room);
    int32_t n = 0;
    try {
        n = tarn_tokenize(vocab, text, (int32_t) std::strlen(text), ids.data(), k_marker_room, false, false);
    } catch (const std::exception &) {
        n = 0;   // a vocabulary that cannot tokenize the marks has none
    }
    std::unordered_set<tarn_token> set;
    // the first token carries the text's start (a word prefix) and is no mark of its own
    for (int32_t i = 1; i < n; ++i) {
        set.insert(ids[(size_t) i]);
    }
    return set;
}

// Text within the budget stays whole. Longer text is cut after sentences, a sentence over the
// budget is cut again after clauses, and neighbouring pieces are then joined in order as long as
// they fit.
std::vector<std::vector<tarn_token>> pockettts_gen_audio_pipeline::split_chunks(
    const std::vector<tarn_token> & tokens) const {
    const size_t budget = (size_t) POCKETTTS_CHUNK_TOKENS;
    if (tokens.size() <= budget) {
        return {tokens};
    }
    const std::unordered_set<tarn_token> sentence = marker_tokens(".!...?");
    const std::unordered_set<tarn_token> clause = marker_tokens(",;:");

    std::vector<std::vector<tarn_token>> pieces;
    for (std::vector<tarn_token> & s : split_after_tokens(tokens, sentence)) {
        if (s.size() > budget) {
            std::vector<std::vector<tarn_token>> parts = split_after_tokens(s, clause);
            // A single part means that no clause mark helped, so the sentence is kept as it is and
            // may end up over the budget.
            if (parts.size() >= 2) {
                for (std::vector<tarn_token> & p : parts) {
                    pieces.push_back(std::move(p));
                }
                continue;
            }
        }
        pieces.push_back(std::move(s));
    }

    std::vector<std::vector<tarn_token>> out;
    for (const std::vector<tarn_token> & p : pieces) {
        if (p.empty()) {
            continue;
        }
        // Pieces are packed greedily: if the budget were 50, pieces of 20, 25 and 10 would give
        // chunks of 45 and 10. A piece over the budget takes in no neighbour and stands alone.
        if (!out.empty() && out.back().size() + p.size() <= budget) {
            out.back().insert(out.back().end(), p.begin(), p.end());
        } else {
            out.push_back(p);
        }
    }
    if (out.empty()) {
        out.push_back(tokens);
    }
    for (const std::vector<tarn_token> & c : out) {
        if (c.size() > budget) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "chunk of %zu tokens exceeds the %d token budget, generation may skip words\n",
                          c.size(), POCKETTTS_CHUNK_TOKENS);
        }
    }
    return out;
}

// Looks up the special tokens and copies the embedding table once per object; reset leaves both in
// place. After a failure tables_ready stays false, so the next prepare tries again.
bool pockettts_gen_audio_pipeline::load_tables() {
    if (tables_ready) {
        return true;
    }
    // May be absent: a negative id only makes prepare leave out the row in front of the voice. The
    // audio start token below is required.
    bos_before_voice_id = find_token(vocab, "<|bos_before_voice|>", std::strlen("<|bos_before_voice|>"));
    audio_bos_id = find_token(vocab, "<|audio_bos|>", std::strlen("<|audio_bos|>"));
    if (audio_bos_id < 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "missing <|audio_bos|> in vocab\n");
        return false;
    }
    const uint32_t n_tok_embd = tarn_model_aux_embd_size(model, nullptr);
    if (n_tok_embd == 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "model has no token embeddings\n");
        return false;
    }
    tok_embd_copy.assign(n_tok_embd, 0.0f);
    if (tarn_model_aux_embd_size(model, tok_embd_copy.data()) != n_tok_embd) {
        tok_embd_copy.clear();
        MTMD_LOG_ERROR(MTMD_GEN_TAG "token embedding copy failed\n");
        return false;
    }
    // The table must divide into whole rows of n_embd, as append_token_row finds a row by
    // multiplying.
    NABLA_ASSERT(n_embd > 0 && n_tok_embd % (uint32_t) n_embd == 0);
    tables_ready = true;
    return true;
}

// Adds the embedding of one token as a row, so that text and voice can share one prompt of
// embeddings. The token must lie inside the copied table.
void pockettts_gen_audio_pipeline::append_token_row(std::vector<float> & rows, tarn_token t) const {
    const size_t n_rows = tok_embd_copy.size() / (size_t) n_embd;
    NABLA_ASSERT(t >= 0 && (size_t) t < n_rows);
    const float * row = tok_embd_copy.data() + (size_t) t * (size_t) n_embd;
    rows.insert(rows.end(), row, row + n_embd);
}

// Sets the limits that step checks for chunk i and restarts its frame count.
void pockettts_gen_audio_pipeline::begin_chunk(size_t i) {
    const size_t n = chunks[i].size();
    // 30 tokens give (10 + 2) * 12.5 = 150 frames; 10 tokens give 66.7, rounded up to 67.
    frame_budget = (int32_t) std::ceil(((double) n / 3.0 + 2.0) * 12.5);
    // A tuned value above 0 wins; otherwise chunks of up to 6 tokens keep 5 frames after the end
    // of speech and longer ones 3.
    frames_after_eos = tuned.frames_after_eos > 0 ? tuned.frames_after_eos : n > 6 ? 3 : 5;
    n_chunk_frames = 0;
    eos_frame = -1;
}

void pockettts_gen_audio_pipeline::reset() {
    seq_id = 0;
    n_past = 0;
    latents.clear();
    audio.clear();
    hidden.clear();
    wav_bytes.clear();
    prompt_rows.clear();
    chunks.clear();
    mtmd_gen_audio_services_current().state_free(gen_state);
    gen_state = nullptr;
    embd_batch.reset();
    n_prompt_rows = 0;
    n_prompt_done = 0;
    n_chunk_frames = 0;
    chunk_idx = 0;
    prefix_rows = 0;
    frame_budget = 0;
    eos_frame = -1;
    stream = false;
    handed.reset();
}

// Builds the prompt of the first chunk only; the others wait in chunks for next_chunk. The tables
// must be loaded before any row is appended, because append_token_row copies from them.
int32_t pockettts_gen_audio_pipeline::prepare(const mtmd_helper_gen_audio_params * params) {
    reset();
    seq_id = params->seq_id;
    if (!load_tables()) {
        return 1;
    }
    std::vector<float> voice;
    if (params->speaker != nullptr && !encode_speaker(params->speaker, voice)) {
        return 1;
    }
    tuned = pockettts_tuned_settings(info.variant);
    const std::string text = pockettts_prepare_text(
        params->text != nullptr ? std::string(params->text, params->text_len) : std::string(), tuned.pad_short_text);
    if (text.empty()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "empty prompt\n");
        return 1;
    }
    std::vector<tarn_token> tokens(text.size() + 16);
    int32_t n_tokens = 0;
    try {
        n_tokens = tarn_tokenize(vocab, text.data(), (int32_t) text.size(), tokens.data(), (int32_t) tokens.size(),
                                 false, false);
    } catch (const std::exception &) {
        n_tokens = 0;
    }
    if (n_tokens <= 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
        return 1;
    }
    tokens.resize((size_t) n_tokens);
    chunks = split_chunks(tokens);
    chunk_idx = 0;
    if (chunks.size() > 1) {
        MTMD_LOG_INFO(MTMD_GEN_TAG "%d tokens split into %zu chunks\n", n_tokens, chunks.size());
    }

    if (!voice.empty()) {
        const size_t n_e = (size_t) n_embd;
        NABLA_ASSERT(voice.size() % (size_t) n_e == 0);
        if (bos_before_voice_id >= 0) {
            append_token_row(prompt_rows, bos_before_voice_id);
        }
        prompt_rows.insert(prompt_rows.end(), voice.begin(), voice.end());
    }
    // Rows that all chunks share. 125 voice rows plus the leading token give 126, and a first
    // chunk of 20 tokens plus the audio start makes 147 rows in all. Without a voice the prefix is
    // 0.
    prefix_rows = (int32_t) (prompt_rows.size() / (size_t) n_embd);
    for (const tarn_token t : chunks[0]) {
        append_token_row(prompt_rows, t);
    }
    append_token_row(prompt_rows, audio_bos_id);
    begin_chunk(0);

    n_prompt_rows = (int32_t) (prompt_rows.size() / (size_t) n_embd);
    embd_batch.reset(new mtmd_helper_embd_batch(prompt_rows.data(), n_prompt_rows, 1, n_embd));
    embd_batch->seq_id = seq_id;
    for (int32_t i = 0; i < n_prompt_rows; ++i) {
        embd_batch->pos[(size_t) i] = i;
    }
    n_prompt_done = 0;

    temperature = params->temperature;
    wav = params->wav;
    stream = params->stream;
    return make_gen_state(params->seed) ? 0 : 1;
}

// Decodes up to n_batch rows per call and returns how many are left; 0 means that the prompt is
// done, also when called again.
int32_t pockettts_gen_audio_pipeline::decode_prompt(int32_t n_batch) {
    NABLA_ASSERT(n_batch > 0);
    if (n_prompt_done >= n_prompt_rows || embd_batch == nullptr) {
        return 0;
    }
    const int32_t n = std::min(n_batch, n_prompt_rows - n_prompt_done);
    // Only the last row of the whole prompt needs an output, since its hidden state is what the
    // first step starts from.
    if (n_prompt_done + n == n_prompt_rows) {
        embd_batch->output[(size_t) (n_prompt_rows - 1)] = 1;
    }
    tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(*embd_batch, lctx, n_prompt_done, n);
    if (view == nullptr || tarn_process(lctx, 1, view) != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
        return -1;
    }
    n_past += n;
    n_prompt_done += n;
    if (n_prompt_done < n_prompt_rows) {
        return n_prompt_rows - n_prompt_done;
    }
    // The batch was built on the pointer to prompt_rows, so it goes before the rows are cleared.
    embd_batch.reset();
    prompt_rows.clear();
    return 0;
}

// Runs the generator on h, then either keeps the frame and decodes its follow-up embedding or
// drops it and moves to the next chunk. The token is ignored. On success next points into hidden,
// which the following step overwrites.
int32_t pockettts_gen_audio_pipeline::step(tarn_token /*token*/, const float * h, const float ** next, bool * end) {
    *next = nullptr;
    *end = false;
    if (gen_state == nullptr || chunks.empty() || h == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "flow decode failed\n");
        return 1;
    }
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    mtmd_gen_audio_params gp = svc.defaults(mctx);
    gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
    gp.hidden = h;
    gp.n_hidden = 1;
    // A negative temperature leaves the generator's default in place.
    if (temperature >= 0.0f) {
        gp.temperature = temperature;
    }
    mtmd_gen_audio_output out;
    if (svc.process(mctx, gen_state, &gp, &out) != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "flow decode failed\n");
        return 1;
    }
    // Only the first stop counts; later ones do not push the end back.
    if (out.stop && eos_frame < 0) {
        eos_frame = (int32_t) n_chunk_frames;
    }
    // With the stop at frame 40 and 3 frames to keep, frames 40, 41 and 42 are stored, and the
    // result of the following run is dropped.
    if (eos_frame < 0 || n_chunk_frames < (int64_t) eos_frame + frames_after_eos) {
        if (n_chunk_frames < frame_budget) {
            if (out.feats != nullptr && out.n_feats > 0) {
                n_latent = out.n_feats;
                latents.insert(latents.end(), out.feats, out.feats + out.n_feats);
            }
            ++n_chunk_frames;
            // Decoding to audio in batches of flush_frames keeps the latents from piling up and
            // makes samples available while speech goes on.
            if (out.n_feats > 0 && n_latent > 0 && (int64_t) (latents.size() / n_latent) >= flush_frames &&
                !flush_latents()) {
                return 1;
            }
            if (out.next_embd == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
                return 1;
            }
            std::vector<float> row(out.next_embd, out.next_embd + n_embd);
            mtmd_helper_embd_batch one(row.data(), 1, 1, n_embd);
            one.seq_id = seq_id;
            one.pos[0] = n_past;
            one.output[0] = 1;
            tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(one, lctx, 0, 1);
            const bool ok = view != nullptr && tarn_process(lctx, 1, view) == 0;
            n_past += 1;   // the position is spent also when the decode fails
            const float * e = ok ? tarn_get_embeddings_ith(lctx, -1) : nullptr;
            if (e == nullptr) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
                return 1;
            }
            hidden.assign(e, e + n_embd);
            *next = hidden.data();
            return 0;
        }
        if (eos_frame < 0) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "chunk %zu hit its budget without end-of-speech\n", chunk_idx);
        }
    }
    return next_chunk(next, end);
}

// Closes the current chunk and, if another follows, leaves the backbone ready for it, so the
// caller goes on stepping without noticing the change. After the last chunk it sets end and leaves
// next null.
int32_t pockettts_gen_audio_pipeline::next_chunk(const float ** next, bool * end) {
    // The remaining latents must be decoded before the generator state is reset, as both use the
    // same state.
    if (!flush_latents()) {
        return 1;
    }
    mtmd_gen_audio_services_current().state_reset(gen_state);
    if (chunk_idx + 1 >= chunks.size()) {
        *end = true;
        return 0;
    }
    ++chunk_idx;
    // Removes the old chunk's text and audio but keeps the voice prefix decoded, so the voice is
    // not run again.
    if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, prefix_rows, -1)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "chunk prompt decode failed\n");
        return 1;
    }
    n_past = prefix_rows;

    prompt_rows.clear();
    for (const tarn_token t : chunks[chunk_idx]) {
        append_token_row(prompt_rows, t);
    }
    append_token_row(prompt_rows, audio_bos_id);
    begin_chunk(chunk_idx);
    const int32_t n_rows = (int32_t) (prompt_rows.size() / (size_t) n_embd);
    NABLA_ASSERT(n_rows > 0);
    mtmd_helper_embd_batch b(prompt_rows.data(), n_rows, 1, n_embd);
    b.seq_id = seq_id;
    for (int32_t i = 0; i < n_rows; ++i) {
        // Positions go on right after the prefix: with 126 prefix rows, a prompt of 21 rows takes
        // 126 to 146, and n_past becomes 147.
        b.pos[(size_t) i] = n_past + i;
    }
    b.output[(size_t) (n_rows - 1)] = 1;
    tarn_batch_ext * view = mtmd_helper_embd_batch_get_view(b, lctx, 0, n_rows);
    if (view == nullptr || tarn_process(lctx, 1, view) != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "chunk prompt decode failed\n");
        return 1;
    }
    n_past += n_rows;
    prompt_rows.clear();
    const float * e = tarn_get_embeddings_ith(lctx, -1);
    if (e == nullptr) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "chunk prompt decode failed\n");
        return 1;
    }
    hidden.assign(e, e + n_embd);
    *next = hidden.data();
    return 0;
}

// Renders the gathered latents and appends the samples to audio. With nothing gathered it succeeds
// without a call. The latents are cleared only after success, so a failed decode keeps them.
bool pockettts_gen_audio_pipeline::flush_latents() {
    if (latents.empty()) {
        return true;
    }
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    mtmd_gen_audio_params gp = svc.defaults(mctx);
    gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
    gp.feats = latents.data();
    gp.n_feats = latents.size();
    mtmd_gen_audio_output out;
    if (svc.process(mctx, gen_state, &gp, &out) != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "mimi decode failed\n");
        return false;
    }
    if (out.samples != nullptr && out.n_samples > 0) {
        audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
    }
    latents.clear();
    return true;
}

int32_t pockettts_gen_audio_pipeline::finish() { return flush_latents() ? 0 : 1; }

int32_t pockettts_gen_audio_pipeline::get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes,
                                                 size_t * n_samples) {
    *sample_rate = info.sample_rate;
    // One channel. The callback renders the latents still waiting, which step has not flushed
    // because they are fewer than flush_frames.
    return wav_hand_out_incremental(
        handed, audio, wav_bytes, wav, stream, info.sample_rate, 1, [this]() { return flush_latents(); }, data, n_bytes,
        n_samples);
}

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_pockettts_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<pockettts_gen_audio_pipeline>(lctx, mctx);
}
