// Drama3 and fish_s2 generation: the prompt decode (drama3 primes the codebook tower with a row
// per prompt position), the two semantic samplers, the frame step through the code generator,
// rendering through the codec decoder and the audio hand-out.
#include "mtmd-helper-gen-drama3.h"

#include "speech/models/mtmd-gen-draws.h"
#include "context/mtmd-helper-embd-batch.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace {

// Turns a prepared request into audio in stages that share the pipeline's state. decode_prompt is
// called until it returns 0, and its last decode leaves the hidden state and semantic logits of
// the final prompt position. Each step samples a token from those logits, lets the code generator
// complete the frame, stores its codes and feeds the returned row back to the backbone, which
// refreshes both for the next step. The codec turns stored codes into samples, during step when
// streaming and otherwise from finish. n_past must match what the backbone has decoded throughout.
struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// Saturates instead of casting straight down: 4294967296 positions left would cast to 0, which a
// caller reads as a finished prompt.
int32_t clamp_left(uint64_t left) { return (int32_t) std::min<uint64_t>(left, std::numeric_limits<int32_t>::max()); }

// A NaN would break the orderings of the samplers; it can never be drawn.
float drawable(float v) { return v != v ? -std::numeric_limits<float>::infinity() : v; }

// Index into weights from one draw over their sum: the first whose running remainder reaches 0,
// else the last.
size_t draw_weighted(const std::vector<double> & w, double mass, std::mt19937 & rng) {
    // Scaling the draw by the mass means the weights need not sum to 1. With weights 1, 0.5, 0.25
    // (mass 1.75) and a draw of 0.8, u starts at 1.4, falls to 0.4, then to -0.1, so index 1 is
    // returned.
    double u = mtmd_gen_uniform_f64(rng, 0.0, 1.0) * mass;
    for (size_t j = 0; j < w.size(); j++) {
        u -= w[j];
        if (u <= 0.0) {
            return j;
        }
    }
    // Rounding in the subtractions can leave u just above 0 after the last weight. The list must
    // not be empty, or size() - 1 would wrap; both samplers keep at least one candidate.
    return w.size() - 1;
}

}   // namespace

bool drama3_gen_audio_pipeline::is_ref(int64_t q) const {
    // Without a reference clip ref_embd is empty, so n_ref is 0 and no position counts as a
    // reference. With ref_start 20 and 5 rows, positions 20 to 24 do.
    const int64_t n_ref = (int64_t) (ref_embd.size() / (size_t) n_embd);
    return q >= ref_start && q - ref_start < n_ref;
}

int32_t drama3_gen_audio_pipeline::decode_embd_rows(const float * rows, int32_t n) {
    return mtmd_helper_decode_embd_rows(lctx, rows, n, n_embd, n_past, seq_id, true);
}

bool drama3_gen_audio_pipeline::capture_semantic_logits(int32_t i) {
    const float * l = tarn_get_logits_ith(lctx, i);
    if (l == nullptr) {
        return false;
    }
    sem_logits.resize(DRAMA3_N_SEM_LOGITS);
    // Slot 0 holds the end token and slot k + 1 holds semantic index k; both samplers depend on
    // this layout.
    sem_logits[0] = l[im_end_token];
    // The copy stays inside the logits because prepare refuses a vocabulary with fewer than
    // semantic_base + DRAMA3_N_SEMANTIC tokens.
    std::copy(l + semantic_base, l + semantic_base + DRAMA3_N_SEMANTIC, sem_logits.begin() + 1);
    return true;
}

const float * drama3_gen_audio_pipeline::run_tower(int32_t code0, const float * h) {
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    mtmd_gen_audio_params gp = svc.defaults(mctx);
    gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
    gp.code0 = code0;
    gp.hidden = h;
    gp.n_hidden = 1;
    // During generation frame_codes still holds the previous frame, so each step passes that frame
    // as the known codes. It is empty at the first step, which passes null.
    gp.codes = frame_codes.empty() ? nullptr : frame_codes.data();
    gp.n_codes = (int32_t) frame_codes.size();
    mtmd_gen_audio_output out;
    // Codes are demanded only when a code 0 was given; a priming call with -1 needs nothing but
    // the next embedding.
    const bool ok = svc.process(mctx, gen_state, &gp, &out) == 0 && out.next_embd != nullptr &&
                    (code0 < 0 || (out.codes != nullptr && out.n_codes == (size_t) DRAMA3_N_CODEBOOKS));
    if (!ok) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "codebook tower failed\n");
        return nullptr;
    }
    if (code0 >= 0) {
        frame_codes.assign(out.codes, out.codes + DRAMA3_N_CODEBOOKS);
    }
    return out.next_embd;
}

// Chooses the codes by whether p and p + 1 are reference frames. With frames at 20 to 22: p = 19
// passes ten -1 and frame 20, p = 20 passes frames 20 and 21, p = 22 passes frame 22 alone with
// code 0 at -1, and p = 23 passes no codes. Calls must follow prompt order, since each one adds
// the tower's next row.
bool drama3_gen_audio_pipeline::prime_tower(int32_t p, const float * h) {
    const auto ref_frame = [this](int64_t q) {
        return ref_codes.begin() + (std::ptrdiff_t)((q - ref_start) * DRAMA3_N_CODEBOOKS);
    };
    int32_t code0 = -1;
    if (!is_ref(p + 1)) {
        if (is_ref(p)) {
            frame_codes.assign(ref_frame(p), ref_frame(p) + DRAMA3_N_CODEBOOKS);
        }
    } else {
        // the frame at p (unknown before the clip), then the frame the next position holds
        frame_codes.assign(DRAMA3_N_CODEBOOKS, -1);
        if (is_ref(p)) {
            std::copy(ref_frame(p), ref_frame(p) + DRAMA3_N_CODEBOOKS, frame_codes.begin());
        }
        frame_codes.insert(frame_codes.end(), ref_frame(p + 1), ref_frame(p + 1) + DRAMA3_N_CODEBOOKS);
        // Entry 10 is the first code of the second frame, which is the semantic index at p + 1.
        code0 = frame_codes[DRAMA3_N_CODEBOOKS];
    }
    const float * e = run_tower(code0, h);
    // run_tower may have written a frame here; left in place, it would be taken as known codes by
    // the next position or by the first step.
    frame_codes.clear();
    return e != nullptr;
}

// Decodes one run per call and returns the positions left, or -1 on failure. With 70 text
// positions, 30 reference rows, 20 text positions and a large n_batch, the calls take 64, 6, 30
// and 20 and return 56, 50, 20 and 0.
int32_t drama3_gen_audio_pipeline::decode_prompt(int32_t n_batch) {
    NABLA_ASSERT(n_batch > 0);
    const int64_t total = (int64_t) prompt_tokens.size();
    const int64_t p = n_prompt_done;
    if (p >= total) {
        return 0;
    }
    const int32_t n_max = (int32_t) std::min<int64_t>({(int64_t) n_batch, total - p, DRAMA3_PROMPT_RUN});
    const bool ref_run = is_ref(p);
    int32_t n = 1;
    // A run ends where text meets reference rows, because tokens and embedding rows go to the
    // backbone through different calls.
    while (n < n_max && is_ref(p + n) == ref_run) {
        n++;
    }
    int32_t status = 0;
    if (ref_run) {
        status = decode_embd_rows(ref_embd.data() + (size_t) (p - ref_start) * (size_t) n_embd, n);
    } else {
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), prompt_tokens.data() + p, n, n_past, seq_id)) {
            return -1;
        }
        for (int32_t i = 0; i < n; i++) {
            // Every position is an output because prime_tower needs the hidden state of each one,
            // not just the last.
            tarn_batch_ext_set_output(batch.get(), i, true);
        }
        status = tarn_process(lctx, 1, batch.get());
    }
    if (status != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
        return -1;
    }
    for (int32_t i = 0; i < n; i++) {
        const float * h = tarn_get_embeddings_ith(lctx, i);
        if (h == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        // The final position is not primed: its hidden state is kept for the first step, whose own
        // run_tower call adds that row.
        if (p + i == total - 1) {
            hidden.assign(h, h + n_embd);
            if (!capture_semantic_logits(i)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
                return -1;
            }
            break;
        }
        if (!prime_tower((int32_t) (p + i), h)) {
            return -1;
        }
    }
    // Both counters move only after the whole run is decoded and primed, so the next call starts
    // at the first position not yet done.
    n_past += n;
    n_prompt_done += n;
    return clamp_left((uint64_t) (total - n_prompt_done));
}

int32_t fish_s2_gen_audio_pipeline::decode_prompt(int32_t n_batch) {
    NABLA_ASSERT(n_batch > 0);
    // An empty segment would produce a batch with no tokens, so it is passed over.
    while (segment_index < segments.size() && seg_len(segments[segment_index]) == 0) {
        segment_index++;
    }
    if (segment_index >= segments.size()) {
        return 0;
    }
    const fish_s2_segment & s = segments[segment_index];
    const uint64_t len = seg_len(s);
    // A segment longer than n_batch is spread over calls: 100 positions with n_batch 64 go as 64,
    // then 36. A call never crosses into the next segment.
    const int32_t c = (int32_t) std::min<uint64_t>(len - (uint64_t) segment_offset, (uint64_t) n_batch);
    // True just for the chunk that completes the final segment. No tower is primed here, so this
    // is the one place where hidden state and logits are needed.
    const bool last = segment_index + 1 == segments.size() && (uint64_t) (segment_offset + c) == len;
    int32_t status = 0;
    if (s.embd.empty()) {
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), s.tokens.data() + segment_offset, c, n_past, seq_id)) {
            return -1;
        }
        if (last) {
            tarn_batch_ext_set_output(batch.get(), c - 1, true);
        }
        status = tarn_process(lctx, 1, batch.get());
    } else {
        // the rows' positions follow the backbone's rotary kind like every other embedding row
        status = mtmd_helper_decode_embd_rows(lctx, s.embd.data() + (size_t) segment_offset * (size_t) n_embd, c,
                                              n_embd, n_past, seq_id, false);
    }
    if (status != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
        return -1;
    }
    if (last) {
        const float * h = tarn_get_embeddings_ith(lctx, -1);
        if (h == nullptr || !capture_semantic_logits(-1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        hidden.assign(h, h + n_embd);
    }
    n_past += c;
    segment_offset += c;
    if ((uint64_t) segment_offset == len) {
        segment_index++;
        segment_offset = 0;
    }
    uint64_t left = 0;
    for (size_t i = segment_index; i < segments.size(); i++) {
        left += seg_len(segments[i]);
    }
    // The sum counts the current segment in full, so the part already decoded is taken off. After
    // the last segment both values are 0 and the subtraction cannot wrap.
    return clamp_left(left - (uint64_t) segment_offset);
}

int32_t drama3_gen_audio_pipeline::drama3_sample(const std::vector<float> & logits, float temperature, int32_t top_k,
                                                 float top_p) {
    const size_t n = logits.size();
    std::vector<std::pair<float, int32_t>> c(n);
    for (size_t i = 0; i < n; i++) {
        // The temperature must be above 0; sample_semantic passes 1.
        c[i] = {drawable(logits[i]) / temperature, (int32_t) i};
    }
    std::sort(c.begin(), c.end(), [](const auto & a, const auto & b) { return a.first > b.first; });
    std::vector<double> w(n);
    double sum = 0.0;
    for (size_t j = 0; j < n; j++) {
        // Measuring from the best logit makes the largest weight 1, so exp cannot overflow however
        // large the logits are.
        w[j] = std::exp((double) c[j].first - (double) c[0].first);
        sum += w[j];
    }
    const size_t m = top_k > 0 && (size_t) top_k < n ? (size_t) top_k : n;
    const double cut = (double) top_p * sum;
    size_t kept = 0;
    double mass = 0.0;
    // The candidate that takes the mass past the cut is still kept. Weights 1, 0.5, 0.25, 0.25
    // with top_p 0.7 give a cut of 1.4, so two are kept with mass 1.5. The cut uses the sum over
    // all candidates even when top_k limits how many may be kept.
    while (kept < m && !(mass > cut)) {
        mass += w[kept];
        kept++;
    }
    w.resize(kept);
    return c[draw_weighted(w, mass, rng)].second;
}

tarn_token drama3_gen_audio_pipeline::sample_semantic(const std::vector<float> & logits) {
    // "<|semantic:0|>" gives way to the end token: candidate k is semantic index k
    std::vector<float> cand(logits.begin() + 1, logits.begin() + 1 + DRAMA3_N_SEMANTIC);
    cand[0] = logits[0];
    const auto token_of = [this](int32_t k) { return k == 0 ? im_end_token : semantic_base + k; };
    const tarn_token tok = token_of(drama3_sample(cand, 1.0f, 0, 0.9f));
    // A token among the recent ones is drawn again from at most 30 candidates, and that second
    // result stands even if it repeats too. step never records the end token, so an end is
    // accepted at once.
    if (std::find(recent_semantic.begin(), recent_semantic.end(), tok) == recent_semantic.end()) {
        return tok;
    }
    return token_of(drama3_sample(cand, 1.0f, 30, 0.95f));
}

tarn_token fish_s2_gen_audio_pipeline::sample_semantic(const std::vector<float> & logits) {
    std::vector<std::pair<float, tarn_token>> c(DRAMA3_N_SEM_LOGITS);
    for (int32_t i = 0; i < DRAMA3_N_SEM_LOGITS; i++) {
        // Unlike the drama3 sampler, semantic index 0 stays a candidate here: slot 0 is the end
        // token and slot i is index i - 1.
        c[(size_t) i] = {drawable(logits[(size_t) i]), i == 0 ? im_end_token : semantic_base + i - 1};
    }
    for (auto & e : c) {
        if (std::find(recent_semantic.begin(), recent_semantic.end(), e.second) != recent_semantic.end()) {
            // Dividing a negative logit would raise it, so the sign picks the operation and both
            // cases fall: 2.2 becomes 2.0 and -2.0 becomes -2.2.
            e.first = e.first < 0.0f ? e.first * 1.1f : e.first / 1.1f;
        }
    }
    float temperature = 0.8f;
    float top_p = 0.8f;
    // A repeat within the last four tokens, such as 5, 9, 5, 7, loosens the sampling to get out of
    // a loop. With fewer than four, the iterator would start before the beginning.
    if (recent_semantic.size() >= 4) {
        const auto last4 = recent_semantic.end() - 4;
        for (auto a = last4; a != recent_semantic.end(); ++a) {
            if (std::find(a + 1, recent_semantic.end(), *a) != recent_semantic.end()) {
                temperature = 1.0f;
                top_p = 0.9f;
            }
        }
    }
    const size_t k = std::min<size_t>(30, c.size());
    std::partial_sort(c.begin(), c.begin() + (std::ptrdiff_t) k, c.end(),
                      [](const auto & a, const auto & b) { return a.first > b.first; });
    std::vector<double> w(k);
    double sum = 0.0;
    for (size_t j = 0; j < k; j++) {
        w[j] = std::exp((double) c[j].first - (double) c[0].first);
        sum += w[j];
    }
    size_t kept = k;
    double run = 0.0;
    for (size_t j = 0; j < k; j++) {
        run += w[j];
        // Here the candidate that crosses the cut is dropped, though the first is always kept.
        // Weights 1, 0.5, 0.25, 0.25 with top_p 0.8 give a cut of 1.6; the third reaches 1.75, so
        // two remain, where drama3_sample would keep three.
        if (j >= 1 && run > (double) top_p * sum) {
            kept = j;
            break;
        }
    }
    w.resize(kept);
    double mass = 0.0;
    for (size_t j = 0; j < kept; j++) {
        // Temperature is applied after the cut, so it changes the odds among the kept candidates
        // but not which ones are kept. At 0.8 a weight of 0.5 becomes about 0.42.
        w[j] = std::exp(((double) c[j].first - (double) c[0].first) / (double) temperature);
        mass += w[j];
    }
    return c[draw_weighted(w, mass, rng)].second;
}

bool drama3_gen_audio_pipeline::decode_pending_frames() {
    const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
    const uint64_t frames = codes.size() / DRAMA3_N_CODEBOOKS;
    while (n_frames_rendered < frames) {
        // 150 pending frames are rendered as 64, 64 and 22.
        const uint64_t n = std::min<uint64_t>(frames - n_frames_rendered, DRAMA3_RENDER_CHUNK);
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        gp.codes = codes.data() + n_frames_rendered * DRAMA3_N_CODEBOOKS;
        gp.n_codes = (int32_t) (n * DRAMA3_N_CODEBOOKS);
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codec decode failed\n");
            return false;
        }
        audio.insert(audio.end(), out.samples, out.samples + out.n_samples);
        // Counted per chunk, so a call after a failure resumes at the failed chunk without
        // repeating audio already appended.
        n_frames_rendered += n;
    }
    return true;
}

// Ignores the caller's token and hidden state and works from the members. On success, next points
// into hidden, which the following step overwrites.
int32_t drama3_gen_audio_pipeline::step(tarn_token, const float *, const float ** next, bool * end) {
    *next = nullptr;
    *end = false;
    // sampling needs the logits of a decoded prompt
    if (gen_state == nullptr || sem_logits.size() != (size_t) DRAMA3_N_SEM_LOGITS || hidden.size() != (size_t) n_embd) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "step without a decoded prompt\n");
        return 1;
    }
    const tarn_token tok = sample_semantic(sem_logits);
    const uint64_t frames = codes.size() / DRAMA3_N_CODEBOOKS;
    // The prompt takes size - 1 tower rows before the first step and each frame takes one more. A
    // prompt of 97 positions uses 96, so drama3 ends at 4000 frames when 4096 is reached. The
    // token sampled on an ending step is discarded.
    if (tok == im_end_token || (uint64_t) n_past >= (uint64_t) tarn_n_ctx_seq(lctx) ||
        (uint64_t) prompt_tokens.size() - 1 + frames >= max_positions()) {
        *end = true;
        return 0;
    }
    recent_semantic.push_back(tok);
    if (recent_semantic.size() > DRAMA3_RECENT) {
        recent_semantic.erase(recent_semantic.begin());
    }
    // Subtracting the base turns the token into the semantic index, which is code 0 of the frame.
    const float * e = run_tower(tok - semantic_base, hidden.data());
    if (e == nullptr) {
        return 1;
    }
    codes.insert(codes.end(), frame_codes.begin(), frame_codes.end());
    if (decode_embd_rows(e, 1) != 0) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
        return 1;
    }
    n_past += 1;
    const float * h = tarn_get_embeddings_ith(lctx, -1);
    if (h == nullptr || !capture_semantic_logits(-1)) {
        MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
        return 1;
    }
    hidden.assign(h, h + n_embd);
    *next = hidden.data();
    // Rendering waits for 7 pending frames, so the codec runs after frames 7, 14 and so on; finish
    // renders a shorter rest.
    if (stream && codes.size() / DRAMA3_N_CODEBOOKS - n_frames_rendered >= (uint64_t) DRAMA3_STREAM_FRAMES) {
        return decode_pending_frames() ? 0 : 1;
    }
    return 0;
}

int32_t drama3_gen_audio_pipeline::finish() { return decode_pending_frames() ? 0 : 1; }

int32_t drama3_gen_audio_pipeline::get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes,
                                              size_t * n_samples) {
    *sample_rate = info.sample_rate;
    // finish goes in as a callback so that the helper can have pending frames rendered, and
    // hand_out carries the progress between calls until reset.
    return wav_hand_out_incremental(
        hand_out, audio, wav_bytes, wav, stream, info.sample_rate, 1, [this] { return finish() == 0; }, data, n_bytes,
        n_samples);
}
