// The drama3 and fish_s2 requests: speaker tags, prompt pieces, the reference-voice prompt, the
// request preparation and the reset between requests.
#include "mtmd-helper-gen-drama3.h"

#include "base/mtmd-log.h"

#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Builds the token sequence of a request and puts the pipeline into a state where decoding can
// begin. prepare resets everything, encodes the reference voice if there is one, looks up the
// special tokens, assembles and tokenizes the prompt, checks its length and clears the backbone's
// sequence. drama3 keeps one prompt with placeholders where the clip's rows go, while fish_s2
// reuses that preparation for the plain text and then lists segments to decode in order. Calls to
// reset, build_prompt and max_positions inside the shared prepare are virtual, so fish_s2 gets its
// own versions there.
const char * const k_speaker_prefix = "<|speaker:";
// Must equal the length of k_speaker_prefix, since both comparisons use it as the byte count.
constexpr size_t k_speaker_prefix_len = 10;
const char * const k_default_speaker = "<|speaker:0|>";

// Looser than find_leading_speaker_tag: leading whitespace makes it fail, but neither digits nor
// the closing "|>" are checked.
bool starts_with_speaker_prefix(const std::string & s) {
    return s.size() >= k_speaker_prefix_len && s.compare(0, k_speaker_prefix_len, k_speaker_prefix) == 0;
}

}   // namespace

size_t find_leading_speaker_tag(const std::string & text) {
    const size_t at = text.find_first_not_of(" \t\n\r\f\v");
    if (at == std::string::npos || text.compare(at, k_speaker_prefix_len, k_speaker_prefix) != 0) {
        return std::string::npos;
    }
    size_t i = at + k_speaker_prefix_len;
    const size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        i++;
    }
    // Rejects a tag without digits or without its close. "  <|speaker:12|> hi" gives 2, while
    // "<|speaker:|>" gives npos.
    if (i == digits || text.compare(i, 2, "|>") != 0) {
        return std::string::npos;
    }
    return at;
}

void drama3_gen_audio_pipeline::reset() {
    seq_id = 0;
    n_past = 0;
    ref_start = 0;
    n_prompt_done = 0;
    n_frames_rendered = 0;
    hand_out.reset();
    prompt_tokens.clear();
    ref_codes.clear();
    ref_embd.clear();
    frame_codes.clear();
    sem_logits.clear();
    recent_semantic.clear();
    codes.clear();
    audio.clear();
    hidden.clear();
    wav_bytes.clear();
    mtmd_gen_audio_services_current().state_free(gen_state);
    // prepare creates a state only while this is null, and step refuses to run without one.
    gen_state = nullptr;
}

// The last piece leaves the assistant turn open after "<|voice|>", so the generated frames
// continue it directly.
std::vector<std::string> drama3_gen_audio_pipeline::build_prompt(const std::string & text) {
    const std::string t = find_leading_speaker_tag(text) == std::string::npos ? "<|speaker:0|> " + text : text;
    return {"<|im_start|>system\n", "convert the provided text to speech", "<|im_end|>\n", "<|im_start|>user\n", t,
            "<|im_end|>\n",         "<|im_start|>assistant\n<|voice|>"};
}

bool drama3_gen_audio_pipeline::tokenize_pieces(const std::vector<std::string> & pieces,
                                                std::vector<tarn_token> & out) {
    for (const std::string & piece : pieces) {
        int32_t n = -1;
        std::vector<tarn_token> buf;
        // Leaves room for the 16 spare entries, so the buffer size still fits an int32_t. A longer
        // piece keeps n at -1 and fails below.
        if (piece.size() <= (size_t) std::numeric_limits<int32_t>::max() - 16) {
            buf.resize(piece.size() + 16);
            try {
                n = tarn_tokenize(vocab, piece.data(), (int32_t) piece.size(), buf.data(), (int32_t) buf.size(), false,
                                  true);
            } catch (const std::exception &) {
                // An exception is turned into the same failure as a negative count, so it does not
                // leave the pipeline.
                n = -1;
            }
        }
        if (n < 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "tokenization failed\n");
            return false;
        }
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return true;
}

bool drama3_gen_audio_pipeline::build_reference_prompt(const std::string & text, const char * transcript,
                                                       const std::vector<float> & rows) {
    // The codes are read from the generator state, so prepare must have made the state and called
    // set_ref before this.
    const std::vector<int32_t> * clip_codes = mtmd_gen_audio_services_current().get_codes(gen_state);
    const size_t n_frames = rows.size() / (size_t) n_embd;
    // Each row needs exactly ten codes: 50 rows go with 500 codes. prime_tower indexes ref_codes
    // by row and would read past the end otherwise.
    if (clip_codes == nullptr || clip_codes->empty() || n_frames == 0 ||
        n_frames * DRAMA3_N_CODEBOOKS != clip_codes->size() || rows.size() % (size_t) n_embd != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "the speaker encoder gave no codes for the clip\n");
        return false;
    }

    std::string tag = k_default_speaker;
    std::string said = transcript != nullptr ? transcript : "";
    const size_t at = find_leading_speaker_tag(said);
    if (at != std::string::npos) {
        said.erase(0, at);
        // For a transcript "<|speaker:2|> hello" the tag is "<|speaker:2|>". Request text without
        // a tag of its own takes this one, so it is spoken as the same speaker as the clip.
        tag = said.substr(0, said.find("|>") + 2);
    } else {
        said = "<|speaker:0|> " + said;
    }
    const std::string t = find_leading_speaker_tag(text) == std::string::npos ? tag + " " + text : text;

    std::vector<tarn_token> part_a;
    std::vector<tarn_token> part_b;
    if (!tokenize_pieces({"<|im_start|>system\n", "convert the provided text to speech reference to the following:",
                          "\n\n[Reference 1]\nText: " + said + "\nSpeech: "},
                         part_a) ||
        !tokenize_pieces({"<|im_end|>\n", "<|im_start|>user\n", t, "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"},
                         part_b)) {
        return false;
    }
    prompt_tokens = part_a;
    // The -1 entries only reserve positions; decode_prompt takes the rows from ref_embd there.
    // With 40 tokens in part_a and 50 frames, they fill positions 40 to 89 and ref_start is 40.
    prompt_tokens.insert(prompt_tokens.end(), n_frames, -1);
    prompt_tokens.insert(prompt_tokens.end(), part_b.begin(), part_b.end());
    ref_codes = *clip_codes;
    ref_embd = rows;
    ref_start = (int32_t) part_a.size();
    return true;
}

int32_t drama3_gen_audio_pipeline::prepare(const mtmd_helper_gen_audio_params * r) {
    reset();
    seq_id = r->seq_id;
    wav = r->wav;
    stream = r->stream;

    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    std::vector<float> rows;
    bool with_rows = false;
    // A clip that still needs encoding is dropped with a warning when the model cannot encode it,
    // and the request goes on without a reference voice.
    if (r->speaker != nullptr && !mtmd_bitmap_is_precomputed(r->speaker) && !svc.support_audio(mctx)) {
        MTMD_LOG_WARN(MTMD_GEN_TAG "mmproj has no speaker encoder (re-convert it for voice cloning), the speaker "
                                   "file is ignored\n");
    } else if (r->speaker != nullptr) {
        // The order matters: set_ref works on the state just made, and build_reference_prompt
        // later reads the clip's codes from it.
        if (!encode_speaker(r->speaker, rows) || !make_gen_state(r->seed) || svc.set_ref(mctx, gen_state) != 0) {
            return 1;
        }
        with_rows = true;
    }

    semantic_base = find_token(vocab, "<|semantic:0|>", 14);
    im_end_token = find_token(vocab, "<|im_end|>", 10);
    // With semantic_base at 1000 the vocabulary needs at least 5096 tokens, because
    // capture_semantic_logits copies a solid block of 4096 logits.
    if (semantic_base < 0 || im_end_token < 0 ||
        (int64_t) tarn_vocab_n_tokens(vocab) < (int64_t) semantic_base + DRAMA3_N_SEMANTIC) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "missing semantic tokens in vocab\n");
        return 1;
    }

    const std::string text = r->text != nullptr ? std::string(r->text, r->text_len) : std::string();
    if (with_rows ? !build_reference_prompt(text, r->speaker_text, rows)
                  : !tokenize_pieces(build_prompt(text), prompt_tokens)) {
        return 1;
    }
    const uint64_t len = prompt_tokens.size();
    // A prompt that exactly fills the context is refused, as no position would be left for a
    // frame.
    if (len >= (uint64_t) tarn_n_ctx_seq(lctx) || len > max_positions()) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt does not fit in the context\n");
        return 1;
    }
    // n_past restarts at 0, so whatever an earlier request left in this sequence has to go first.
    if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the sequence\n");
        return 1;
    }
    // The all-ones seed asks for a random one; any other value makes the sampler's draws
    // repeatable.
    rng.seed(r->seed == 0xFFFFFFFFu ? std::random_device()() : r->seed);
    // A request with a reference already has its state, and making another would lose the
    // reference set on it.
    if (gen_state == nullptr && !make_gen_state(r->seed)) {
        return 1;
    }
    return 0;
}

// The shared prepare calls this through the virtual reset, so segments must be filled after that
// call, not before.
void fish_s2_gen_audio_pipeline::reset() {
    drama3_gen_audio_pipeline::reset();
    segments.clear();
    segment_index = 0;
    segment_offset = 0;
}

std::vector<std::string> fish_s2_gen_audio_pipeline::build_prompt(const std::string & text) {
    // The default tag is joined without a space here, unlike in the drama3 prompt.
    const std::string t = starts_with_speaker_prefix(text) ? text : k_default_speaker + text;
    return {"<|im_start|>user\n", t, "<|im_end|>\n", "<|im_start|>assistant\n<|voice|>"};
}

uint64_t fish_s2_gen_audio_pipeline::seg_len(const fish_s2_segment & s) const {
    return s.embd.empty() ? s.tokens.size() : s.embd.size() / (size_t) n_embd;
}

int32_t fish_s2_gen_audio_pipeline::prepare(const mtmd_helper_gen_audio_params * r) {
    std::vector<float> rows;
    if (r->speaker != nullptr && !encode_speaker(r->speaker, rows)) {
        return 1;
    }
    // rows of another width would be read past their end, and no rows would be an empty batch
    if (r->speaker != nullptr && (rows.empty() || rows.size() % (size_t) n_embd != 0)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker rows of %zu values do not match the backbone's width %d\n", rows.size(),
                       n_embd);
        return 1;
    }
    // the main prompt is always the plain one: the reference goes in segments of its own
    mtmd_helper_gen_audio_params plain = *r;
    // Without a speaker the shared prepare builds the prompt through build_prompt and leaves
    // ref_embd empty.
    plain.speaker = nullptr;
    if (drama3_gen_audio_pipeline::prepare(&plain) != 0) {
        return 1;
    }
    uint64_t total = prompt_tokens.size();
    if (r->speaker != nullptr) {
        std::string said = r->speaker_text != nullptr ? r->speaker_text : "";
        // An empty transcript gets no speaker tag at all.
        if (!said.empty() && !starts_with_speaker_prefix(said)) {
            said = k_default_speaker + said;
        }
        fish_s2_segment intro;
        fish_s2_segment clip;
        fish_s2_segment outro;
        if (!tokenize_pieces({"<|im_start|>system\n",
                              "convert the provided text to speech reference to the following:\n\nText:\n", said,
                              "\n\nSpeech:\n"},
                             intro.tokens) ||
            !tokenize_pieces({"<|im_end|>\n"}, outro.tokens)) {
            return 1;
        }
        clip.embd = std::move(rows);
        // This order is the decoding order: introduction and transcript, the clip's rows, the
        // closing token, then the main prompt added below.
        for (fish_s2_segment * s : {&intro, &clip, &outro}) {
            total += seg_len(*s);
            segments.push_back(std::move(*s));
        }
    }
    // The shared prepare measured only the main prompt, so the length is checked again with the
    // reference segments included.
    if (total >= (uint64_t) tarn_n_ctx_seq(lctx)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt does not fit in the context\n");
        return 1;
    }
    fish_s2_segment main;
    // Copied, not moved, because step still reads prompt_tokens.size(): from an empty list size -
    // 1 would wrap to UINT64_MAX and generation would end at once. This segment must come last,
    // since the first step samples from its final position.
    main.tokens = prompt_tokens;
    segments.push_back(std::move(main));
    return 0;
}

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_drama3_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<drama3_gen_audio_pipeline>(lctx, mctx);
}

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_fish_s2_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<fish_s2_gen_audio_pipeline>(lctx, mctx);
}
