// Zonos3: the backbone reads optional speaker rows, three conditioning tokens (loudness bucket,
// "<|fmax_unk|>", speaking-rate bucket), the text and three fixed prefix code frames, and returns
// a hidden state per position. Each step turns the last hidden state into 10 codebook rows of
// logits through the projector's heads, samples one code per codebook here on the CPU, and feeds
// the summed embedding of the frame's codes back. Codebook j of frame f holds time frame f - j;
// complete time frames go to the projector's streaming codec, in growing chunks while streaming
// or all at the end.
#include "mtmd-helper-gen-zonos3.h"

#include "context/mtmd-helper-embd-batch.h"
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <bitset>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

const int32_t zonos3_prefix_frame[ZONOS3_N_CODEBOOKS] = {1918, 746, 3544, 234, 1267, 2914, 3944, 2849, 326, 1337};

std::string zonos3_bucket_label(const std::vector<float> & bounds, float value) {
    return std::to_string(std::upper_bound(bounds.begin(), bounds.end(), value) - bounds.begin());
}

namespace {

// Buffers of the sampler, kept between calls: a frame samples ten codebooks in a row.
struct zonos3_sample_buffers {
    std::vector<float> l;
    std::vector<float> work;
    std::vector<int32_t> cand;
    std::vector<double> p;
    std::vector<uint32_t> order;
};

// The codes, in ascending order, whose value is at least the k-th largest of the n values (equal
// values counted separately; k < 1 or k >= n: every value), and that bound. The maxima of 2k groups
// give a first bound that k values (those maxima) reach, so one comparison drops most values before
// the selection.
float zonos3_top_k(const float * v, int32_t n, int32_t k, zonos3_sample_buffers & buf) {
    std::vector<int32_t> & idx = buf.cand;
    std::vector<float> & work = buf.work;
    idx.clear();
    float bound = -std::numeric_limits<float>::infinity();
    if (k >= 1 && k < n) {
        const int32_t groups = std::min(n, 2 * k);
        const int32_t size = (n + groups - 1) / groups;
        work.clear();
        for (int32_t g0 = 0; g0 < n; g0 += size) {
            const int32_t g1 = std::min(n, g0 + size);
            float m = v[g0];
            for (int32_t i = g0 + 1; i < g1; ++i) {
                m = std::max(m, v[i]);
            }
            work.push_back(m);
        }
        std::nth_element(work.begin(), work.begin() + (k - 1), work.end(), std::greater<float>());
        bound = work[(size_t) (k - 1)];
    }
    for (int32_t i = 0; i < n; ++i) {
        if (v[i] >= bound) {
            idx.push_back(i);
        }
    }
    if (k < 1 || k >= n) {
        return bound;
    }
    work.clear();
    for (const int32_t i : idx) {
        work.push_back(v[i]);
    }
    std::nth_element(work.begin(), work.begin() + (k - 1), work.end(), std::greater<float>());
    const float threshold = work[(size_t) (k - 1)];
    idx.erase(std::remove_if(idx.begin(), idx.end(), [&](int32_t i) { return v[i] < threshold; }), idx.end());
    return threshold;
}

}   // namespace

int32_t zonos3_sample_code(const float * logits, int32_t j, const zonos3_sampling & s,
                           const std::vector<int32_t> & codes, std::mt19937 & rng) {
    thread_local zonos3_sample_buffers buf;
    const float ninf = -std::numeric_limits<float>::infinity();
    const bool greedy = !(s.temperature > 0.0f);
    // greedy choices compare the logits as they are
    const float temperature = greedy ? 1.0f : s.temperature;
    // a NaN would break the orderings below; it cannot be drawn
    std::vector<float> & l = buf.l;
    l.resize(ZONOS3_N_LOGITS);
    for (int32_t i = 0; i < ZONOS3_N_LOGITS; ++i) {
        const float v = logits[i];
        l[(size_t) i] = (v != v ? ninf : v) / temperature;
    }
    l[zonos3_mask_code] = ninf;

    // each code repeated in the window is penalised once (before the temperature), the prefix
    // frames never
    if (s.rep_penalty != 1.0f && j >= 0 && j < 6) {
        const int64_t n_frames = (int64_t) (codes.size() / ZONOS3_N_CODEBOOKS);
        const int64_t w = std::min<int64_t>(std::max<int64_t>(s.rep_window, 0), n_frames - ZONOS3_N_PREFIX);
        std::bitset<ZONOS3_N_CODES> seen;
        for (int64_t f = n_frames - w; f < n_frames; ++f) {
            const int32_t c = codes[(size_t) (f * ZONOS3_N_CODEBOOKS + j)];
            if (c >= 0 && c < ZONOS3_N_CODES && !seen[(size_t) c]) {
                seen[(size_t) c] = true;
                float v = logits[c] != logits[c] ? ninf : logits[c];
                v = v > 0.0f ? v / s.rep_penalty : v * s.rep_penalty;
                l[(size_t) c] = v / temperature;
            }
        }
    }

    if (greedy) {
        int32_t best = 0;
        for (int32_t i = 1; i < ZONOS3_N_LOGITS; ++i) {
            if (l[(size_t) i] > l[(size_t) best]) {
                best = i;
            }
        }
        return best;
    }

    zonos3_top_k(l.data(), ZONOS3_N_LOGITS, s.top_k, buf);
    std::vector<int32_t> & cand = buf.cand;
    cand.erase(std::remove_if(cand.begin(), cand.end(), [&](int32_t i) { return !(l[(size_t) i] > ninf); }),
               cand.end());
    if (cand.empty()) {
        return 0;   // every logit was minus infinity or NaN: nothing to draw from
    }
    float m = ninf;
    for (const int32_t c : cand) {
        m = std::max(m, l[(size_t) c]);
    }
    std::vector<double> & p = buf.p;
    p.resize(cand.size());
    double sum = 0.0;
    for (size_t c = 0; c < cand.size(); ++c) {
        p[c] = std::exp((double) (l[(size_t) cand[c]] - m));
        sum += p[c];
    }
    // the probability order; equal values keep ascending codes so the cut is reproducible
    std::vector<uint32_t> & order = buf.order;
    order.resize(cand.size());
    for (size_t c = 0; c < order.size(); ++c) {
        order[c] = (uint32_t) c;
    }
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });

    if (s.top_p > 0.0f && s.top_p < 1.0f) {
        const double cut = (double) s.top_p * sum;
        double run = 0.0;
        for (const uint32_t c : order) {
            const double before = p[c];
            if (run > cut) {
                p[c] = 0.0;
            }
            run += before;
        }
    }
    double total = 0.0;
    for (const double v : p) {
        total += v;
    }
    const uint32_t a = rng();
    const uint32_t b = rng();
    double u = total * (((double) b * 2097152.0 + (double) (a >> 11)) * 0x1p-53);
    for (size_t c = 0; c < cand.size(); ++c) {
        u -= p[c];
        if (u <= 0.0 && p[c] > 0.0) {
            return cand[c];
        }
    }
    return cand[order[0]];
}

namespace {

struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// One stretch of the prompt: tokens, or (without tokens) embedding rows of n_embd floats.
struct zonos3_segment {
    std::vector<tarn_token> tokens;
    std::vector<float> embd;
};

class zonos3_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    zonos3_gen_audio_pipeline(tarn_context * lctx, mtmd_context * mctx) : mtmd_gen_audio_pipeline(lctx, mctx) {}

    bool supports_loudness() override { return true; }

    void reset() override {
        segments.clear();
        codes.clear();
        hidden.clear();
        pcm.clear();
        out_bytes.clear();
        seg_index = 0;
        seg_pos = 0;
        n_frames = 0;
        eos_countdown = 0;
        n_decoded = 0;
        n_codec_samples = 0;
        hand_out.reset();
        seq_id = 0;
        n_past = 0;
        eos_frame = -1;
        finished = false;
        flushed = false;
        mtmd_gen_audio_services_current().state_free(gen_state);
        gen_state = nullptr;
    }

    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        reset();
        // a sequence the context does not hold cannot be cleared or decoded into
        if (r->seq_id < 0 || (uint32_t) r->seq_id >= tarn_n_seq_max(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "sequence %d is not in the context\n", r->seq_id);
            return 1;
        }
        seq_id = r->seq_id;
        wav = r->wav;
        stream = r->stream;

        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        const mtmd_gen_audio_params defaults = svc.defaults(mctx);
        sampling.temperature = r->temperature >= 0.0f ? r->temperature : defaults.temperature;
        sampling.top_k = defaults.top_k;
        sampling.top_p = defaults.top_p;
        sampling.rep_penalty = defaults.rep_penalty;
        sampling.rep_window = defaults.rep_window;

        uint32_t seed = r->seed;
        if (seed == 0xFFFFFFFFu) {
            seed = std::random_device()();
        }
        rng.seed(seed);
        if (!make_gen_state(r->seed)) {
            return 1;
        }

        if (r->speaker != nullptr) {
            zonos3_segment spk;
            if (!encode_speaker(r->speaker, spk.embd)) {
                return 1;
            }
            // rows of another width would be read past their end
            if (spk.embd.empty() || spk.embd.size() % (size_t) n_embd != 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "speaker rows of %zu values do not match the backbone's width %d\n",
                               spk.embd.size(), n_embd);
                return 1;
            }
            segments.push_back(std::move(spk));
        }

        const std::string loud = r->loudness != 0.0f ? zonos3_bucket_label(loudness_bounds, r->loudness) : "unk";
        const std::string rate = r->speed != 1.0f ? zonos3_bucket_label(rate_bounds, r->speed * 15.0f) : "unk";
        zonos3_segment text;
        for (const std::string & t :
             {"<|loudness_" + loud + "|>", std::string("<|fmax_unk|>"), "<|speaking_rate_" + rate + "|>"}) {
            const tarn_token id = find_token(vocab, t.data(), t.size());
            if (id < 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "missing ZONOS3 token %s in vocab\n", t.c_str());
                return 1;
            }
            text.tokens.push_back(id);
        }

        const size_t len = r->text != nullptr ? r->text_len : 0;
        int32_t n = -1;
        std::vector<tarn_token> toks;
        if (len <= (size_t) INT32_MAX - 16) {
            toks.resize(len + 16);
            try {
                n = tarn_tokenize(vocab, r->text != nullptr ? r->text : "", (int32_t) len, toks.data(),
                                  (int32_t) toks.size(), true, false);
            } catch (const std::exception & e) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the text: %s\n", e.what());
                return 1;
            }
        }
        if (n <= 2) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "empty prompt or tokenization failed\n");
            return 1;
        }
        text.tokens.insert(text.tokens.end(), toks.begin(), toks.begin() + n);
        segments.push_back(std::move(text));

        zonos3_segment prefix;
        for (int32_t i = 0; i < ZONOS3_N_PREFIX; ++i) {
            int32_t frame[ZONOS3_N_CODEBOOKS];
            for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
                frame[j] = j <= i ? zonos3_prefix_frame[j] : zonos3_mask_code;
            }
            const float * e = embed_codes(frame);
            if (e == nullptr) {
                return 1;
            }
            prefix.embd.insert(prefix.embd.end(), e, e + n_embd);
            codes.insert(codes.end(), frame, frame + ZONOS3_N_CODEBOOKS);
        }
        segments.push_back(std::move(prefix));

        uint64_t total = 0;
        for (const zonos3_segment & s : segments) {
            total += seg_len(s);
        }
        if (total >= (uint64_t) tarn_n_ctx_seq(lctx)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt does not fit in the context\n");
            return 1;
        }
        if (!tarn_memory_seq_rm(tarn_get_memory(lctx), seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the sequence\n");
            return 1;
        }
        return 0;
    }

    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        if (seg_index >= segments.size()) {
            return 0;
        }
        const zonos3_segment & s = segments[seg_index];
        const int32_t n = (int32_t) std::min<uint64_t>((uint64_t) n_batch, seg_len(s) - (uint64_t) seg_pos);
        const bool last = seg_index + 1 == segments.size() && (uint64_t) (seg_pos + n) == seg_len(s);
        int32_t status = 0;
        if (s.tokens.empty()) {
            mtmd_helper_embd_batch b(s.embd.data() + (size_t) seg_pos * (size_t) n_embd, n, 1, n_embd);
            b.seq_id = seq_id;
            for (int32_t i = 0; i < n; ++i) {
                b.pos[(size_t) i] = n_past + i;
            }
            b.output[(size_t) (n - 1)] = last ? 1 : 0;
            status = tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(b, lctx, 0, n));
        } else {
            std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
            if (!batch || !batch_add_tokens(batch.get(), s.tokens.data() + seg_pos, n, n_past, seq_id)) {
                return -1;
            }
            if (last) {
                tarn_batch_ext_set_output(batch.get(), n - 1, true);
            }
            status = tarn_process(lctx, 1, batch.get());
        }
        if (status != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        n_past += n;
        seg_pos += n;
        if ((uint64_t) seg_pos == seg_len(s)) {
            seg_index += 1;
            seg_pos = 0;
        }
        uint64_t left = 0;
        for (size_t i = seg_index; i < segments.size(); ++i) {
            left += seg_len(segments[i]) - (i == seg_index ? (uint64_t) seg_pos : 0);
        }
        if (left > 0) {
            return (int32_t) std::min<uint64_t>(left, INT32_MAX);
        }
        const float * e = tarn_get_embeddings_ith(lctx, -1);
        if (e == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "prompt decode failed\n");
            return -1;
        }
        hidden.assign(e, e + n_embd);
        return 0;
    }

    int32_t step(tarn_token, const float *, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        if (finished) {
            *end = true;
            return 0;
        }
        // heads over a hidden state the prompt never produced would give noise, not speech
        if (gen_state == nullptr || hidden.size() != (size_t) n_embd) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "zonos3 step without a decoded prompt\n");
            return 1;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.hidden = hidden.data();
        gp.n_hidden = 1;
        gp.codes = nullptr;
        gp.n_codes = 0;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.feats == nullptr ||
            out.n_feats != (size_t) ZONOS3_N_CODEBOOKS * ZONOS3_N_LOGITS) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codebook heads failed\n");
            return 1;
        }
        int32_t c[ZONOS3_N_CODEBOOKS];
        for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
            c[j] = zonos3_sample_code(out.feats + (size_t) j * ZONOS3_N_LOGITS, j, sampling, codes, rng);
        }
        const int32_t k = n_frames;
        if (k < 6) {
            for (int32_t j = k + 4; j < ZONOS3_N_CODEBOOKS; ++j) {
                c[j] = zonos3_mask_code;
            }
        }
        codes.insert(codes.end(), c, c + ZONOS3_N_CODEBOOKS);
        n_frames += 1;
        if (eos_frame == -1) {
            for (int32_t j = ZONOS3_N_CODEBOOKS - 1; j >= 0; --j) {
                if (c[j] == zonos3_end_code) {
                    eos_frame = std::max(k + ZONOS3_N_PREFIX - j, 0);
                    eos_countdown = 11;
                    break;
                }
            }
        }
        bool ends = false;
        if (eos_countdown > 0) {
            eos_countdown -= 1;
            ends = eos_countdown == 0;
        }
        if (ends || n_frames >= ZONOS3_MAX_FRAMES || (int64_t) n_past >= (int64_t) tarn_n_ctx_seq(lctx)) {
            finished = true;
            *end = true;
            return 0;
        }
        const float * e = embed_codes(c);
        if (e == nullptr) {
            return 1;
        }
        mtmd_helper_embd_batch one(e, 1, 1, n_embd);
        one.seq_id = seq_id;
        one.pos[0] = n_past;
        one.output[0] = 1;
        if (tarn_process(lctx, 1, mtmd_helper_embd_batch_get_view(one, lctx, 0, 1)) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return 1;
        }
        const float * h = tarn_get_embeddings_ith(lctx, -1);
        if (h == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return 1;
        }
        n_past += 1;
        hidden.assign(h, h + n_embd);
        *next = hidden.data();
        if (stream && !stream_decode()) {
            return 1;
        }
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        return wav_hand_out_incremental(
            hand_out, pcm, out_bytes, wav, stream, info.sample_rate, 1, [this] { return finish() == 0; }, data, n_bytes,
            n_samples);
    }

    // Finishing ends the request, also at the caller's cap before the end of speech: the codec
    // must be flushed then too, or the band synthesis keeps the last samples.
    int32_t finish() override {
        finished = true;
        return decode_ready_frames(true) ? 0 : 1;
    }

private:
    uint64_t seg_len(const zonos3_segment & s) const {
        return s.tokens.empty() ? s.embd.size() / (size_t) n_embd : s.tokens.size();
    }

    // The summed embedding of one frame's codes; owned by the generation state until its next call.
    const float * embed_codes(const int32_t * frame) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        gp.codes = frame;
        gp.n_codes = ZONOS3_N_CODEBOOKS;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.next_embd == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codebook embedding failed\n");
            return nullptr;
        }
        return out.next_embd;
    }

    // Codec samples of count codes (whole time frames; null and 0 flush the codec): the first
    // ZONOS3_DROPPED_SAMPLES of the request are dropped, the rest lowered by 3 dB and softly
    // clipped above -1 dBFS.
    bool codec_decode(const int32_t * frame_codes, size_t count) {
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        gp.codes = frame_codes;
        gp.n_codes = (int32_t) count;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "codec decode failed\n");
            return false;
        }
        const float knee = std::pow(10.0f, -0.05f);
        const float gain = 0.70794576f;
        for (size_t i = 0; i < out.n_samples; ++i) {
            if (n_codec_samples >= ZONOS3_DROPPED_SAMPLES) {
                float y = out.samples[i] * gain;
                const float a = std::fabs(y);
                if (a > knee) {
                    y = std::copysign(knee + (1.0f - knee) * std::tanh((a - knee) / (1.0f - knee)), y);
                }
                pcm.push_back(y);
            }
            n_codec_samples += 1;
        }
        return true;
    }

    uint64_t complete_frames() const {
        const uint64_t f = codes.size() / ZONOS3_N_CODEBOOKS;
        return f >= ZONOS3_N_CODEBOOKS ? f - (ZONOS3_N_CODEBOOKS - 1) : 0;
    }

    uint64_t decode_limit() const {
        const uint64_t complete = complete_frames();
        return eos_frame >= 0 && (uint64_t) eos_frame < complete ? (uint64_t) eos_frame : complete;
    }

    // Undelays the complete time frames (up to the end of speech) not decoded yet and decodes them
    // in chunks of at most 64; final also flushes the codec once at the end of a finished request.
    bool decode_ready_frames(bool final) {
        const uint64_t limit = decode_limit();
        std::vector<int32_t> chunk;
        while (n_decoded < limit) {
            const uint64_t n = std::min<uint64_t>(limit - n_decoded, 64);
            chunk.clear();
            for (uint64_t t = n_decoded; t < n_decoded + n; ++t) {
                for (uint64_t j = 0; j < (uint64_t) ZONOS3_N_CODEBOOKS; ++j) {
                    const int32_t v = codes[(size_t) (ZONOS3_N_CODEBOOKS * (t + j) + j)];
                    chunk.push_back(std::min(std::max(v, 0), ZONOS3_N_CODES - 1));
                }
            }
            if (!codec_decode(chunk.data(), chunk.size())) {
                return false;
            }
            n_decoded += n;
        }
        if (final && finished && n_decoded > 0 && !flushed) {
            flushed = true;
            return codec_decode(nullptr, 0);
        }
        return true;
    }

    // After a streaming step: the first chunk as soon as codebook 0 of the first generated frame
    // is known (the prefix frames and that frame, its other codebooks absent), then chunks of 2,
    // 4 and then 8 complete time frames.
    bool stream_decode() {
        const uint64_t f = codes.size() / ZONOS3_N_CODEBOOKS;
        if (n_decoded == 0) {
            if (f < 4 || codes[ZONOS3_N_PREFIX * ZONOS3_N_CODEBOOKS] >= ZONOS3_N_CODES) {
                return true;
            }
            int32_t first[4 * ZONOS3_N_CODEBOOKS];
            for (int32_t i = 0; i < ZONOS3_N_PREFIX; ++i) {
                std::memcpy(first + i * ZONOS3_N_CODEBOOKS, zonos3_prefix_frame, sizeof(zonos3_prefix_frame));
            }
            for (int32_t j = 0; j < ZONOS3_N_CODEBOOKS; ++j) {
                const uint64_t fr = (uint64_t) (ZONOS3_N_PREFIX + j);
                const int32_t v = fr < f ? codes[(size_t) (ZONOS3_N_CODEBOOKS * fr + (uint64_t) j)] : -1;
                first[ZONOS3_N_PREFIX * ZONOS3_N_CODEBOOKS + j] = v >= ZONOS3_N_CODES ? -1 : v;
            }
            if (!codec_decode(first, 4 * ZONOS3_N_CODEBOOKS)) {
                return false;
            }
            n_decoded = 4;
            return true;
        }
        const int64_t need = (int64_t) n_decoded + std::min<int64_t>((int64_t) n_decoded - 2, 8);
        if ((int64_t) decode_limit() >= need) {
            return decode_ready_frames(false);
        }
        return true;
    }

    const std::vector<float> loudness_bounds = {-29.778f, -26.947f, -25.047f, -23.3f,  -21.743f,
                                                -20.386f, -19.186f, -17.851f, -15.967f};
    const std::vector<float> rate_bounds = {6.546f,  8.182f,  9.273f,  10.31f,  11.054f, 11.667f, 12.193f, 12.656f,
                                            13.083f, 13.476f, 13.846f, 14.196f, 14.53f,  14.887f, 15.193f, 15.517f,
                                            15.865f, 16.208f, 16.579f, 16.972f, 17.411f, 17.898f, 18.434f, 19.069f,
                                            19.818f, 20.816f, 22.286f, 24.722f, 29.25f};
    std::vector<zonos3_segment> segments;
    uint64_t seg_index = 0;
    int32_t seg_pos = 0;
    std::vector<int32_t> codes;   // 10 per frame, delayed layout, the prefix frames first
    int32_t n_frames = 0;
    int32_t eos_frame = -1;
    int32_t eos_countdown = 0;
    bool finished = false;
    uint64_t n_decoded = 0;
    uint64_t n_codec_samples = 0;
    bool flushed = false;
    zonos3_sampling sampling;
    std::mt19937 rng{5489u};
    int32_t seq_id = 0;
    int32_t n_past = 0;
    int32_t wav = 1;
    bool stream = false;
    std::vector<float> hidden;
    std::vector<float> pcm;
    std::vector<uint8_t> out_bytes;
    wav_hand_out_progress hand_out;   // samples handed out while streaming, header written
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_zonos3_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<zonos3_gen_audio_pipeline>(lctx, mctx);
}
