// minimax_music3: the backbone reads the tts-template prompt, then gives one audio frame per step.
// The first code of a frame is sampled here from the backbone's audio-range logits (guided by a
// paired sequence that reads the prompt with its content masked), the depth decoder of the
// projector completes the frame's codes, its condition vector and the next backbone input, and the
// condition vectors are rendered to stereo audio in overlapping windows of 200 frames.
#include "mtmd-gen-pipeline-base.h"
#include "mtmd-helper-gen-wav.h"
#include "base/mtmd-log.h"

#include "nabla.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A prompt must open with this token and close with k_last_token; prepare_request refuses any
// other.
constexpr tarn_token k_first_token = 151644;
constexpr tarn_token k_last_token = 151669;
constexpr tarn_token k_mask_token = 151654;
constexpr tarn_token k_audio_begin = 151670;   // sampling it ends the song
constexpr tarn_token k_code0_token = 151675;
constexpr tarn_token k_audio_end = 168059;
// Width of the slice that capture copies out of the full logits: 168059 - 151670 = 16389. Index i
// of the slice stands for token k_audio_begin + i, so index 0 ends the song and index 5 is the
// first code token.
constexpr int32_t k_n_audio_logits = k_audio_end - k_audio_begin;
constexpr int32_t k_max_prompt = 5000;
constexpr size_t k_max_frames = 8999;
constexpr int32_t k_top_k = 50;
// Window w covers frames 100w up to 100w + 200, so neighbouring windows share half of their
// frames.
constexpr int32_t k_window = 200;   // frames per flow window
constexpr int32_t k_hop = 100;
// With k_hold_back, these are the trims render_window makes at the two ends of a window; a window
// in the middle must yield at least 44032 + 132096 = 176128 samples per channel.
constexpr size_t k_skip = 44032;         // samples per channel the window before already gave
constexpr size_t k_hold_back = 132096;   // samples per channel the next window gives again
constexpr uint16_t k_channels = 2;

// Lets a unique_ptr release the batch on each early return of decode_part and frame_step.
struct batch_free {
    void operator()(tarn_batch_ext * b) const { tarn_batch_ext_free(b); }
};

// A request runs prepare, then decode_prompt until it returns 0, then step until it sets end;
// finish renders the rest. Sampling works on the copies of logits and hidden rows that capture
// leaves behind, so each step starts from what the decode before it produced. Rendering erases
// frames from the same object, while total_frames goes on counting them.
class music3_gen_audio_pipeline : public mtmd_gen_audio_pipeline {
public:
    using mtmd_gen_audio_pipeline::mtmd_gen_audio_pipeline;

    // capture reads logits up to k_audio_end without a bound check of its own, so this vocabulary
    // size is its precondition.
    bool check_model() override {
        if (tarn_vocab_n_tokens(vocab) < k_audio_end) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the vocab of the backbone has no minimax_music3 audio codes\n");
            return false;
        }
        return true;
    }
    int32_t max_frames() override { return 0; }
    bool supports_cfg_scale() override { return true; }
    bool supports_flow_steps() override { return true; }

    // Puts the request's state back to its defaults and frees the generator state. The random
    // engine is left alone because prepare_request seeds it.
    void reset() override {
        seq_id = 0;
        seq_id_cfg = 0;
        cfg = false;
        cfg_scale = 1.0f;
        temperature = 1.0f;
        flow_steps = 0;
        prompt.clear();
        prompt_cfg.clear();
        n_done = 0;
        n_done_cfg = 0;
        n_pos = 0;
        logits.clear();
        logits_cfg.clear();
        hidden.clear();
        n_stepped = 0;
        frames.clear();
        n_dropped = 0;
        n_windows = 0;
        finished = false;
        flushed = false;
        audio.clear();
        wav_bytes.clear();
        hand_out.reset();
        wav = 1;
        stream = false;
        mtmd_gen_audio_services_current().state_free(gen_state);
        gen_state = nullptr;
    }

    // A request refused halfway is wiped, so a following step finds no logits and reports an error
    // instead of running on leftovers.
    int32_t prepare(const mtmd_helper_gen_audio_params * r) override {
        const int32_t rc = prepare_request(r);
        if (rc != 0) {
            reset();
        }
        return rc;
    }

    // Each call decodes at most n_batch tokens of one sequence, the request's first and the
    // guidance copy after it, and returns the tokens left in both. With 700 prompt tokens,
    // guidance and n_batch = 512, the calls return 888, 700, 188 and 0.
    int32_t decode_prompt(int32_t n_batch) override {
        NABLA_ASSERT(n_batch > 0);
        if (n_done < prompt.size()) {
            if (!decode_part(prompt, n_done, seq_id, n_batch, 0)) {
                return -1;
            }
        } else if (cfg && n_done_cfg < prompt_cfg.size()) {
            if (!decode_part(prompt_cfg, n_done_cfg, seq_id_cfg, n_batch, 1)) {
                return -1;
            }
        }
        // Both prompts have the same length, so one counter gives the next position for either
        // sequence.
        n_pos = (int32_t) prompt.size();
        const size_t left = (prompt.size() - n_done) + (cfg ? prompt_cfg.size() - n_done_cfg : 0);
        return (int32_t) left;
    }

    // Adds one frame per call unless the song ends. The arguments for token and hidden state are
    // ignored because the kept logits and hidden rows are used instead. The pointer handed back
    // leads into hidden, which the next step overwrites in place.
    int32_t step(tarn_token /* token */, const float * /* hidden */, const float ** next, bool * end) override {
        *next = nullptr;
        *end = false;
        const bool decoded =
            logits.size() == (size_t) k_n_audio_logits && (!cfg || logits_cfg.size() == (size_t) k_n_audio_logits);
        if (!finished && !decoded) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "minimax_music3 step without a decoded prompt\n");
            return 1;
        }
        const size_t before = total_frames();
        // The first depth-decoder run of a request stores no frame, so the first call goes round
        // twice.
        while (!finished && total_frames() == before) {
            if (!frame_step()) {
                return 1;
            }
        }
        // Finished without a new frame, so there is no input to hand back.
        if (total_frames() == before) {
            *end = true;
            return 0;
        }
        *next = hidden.data();
        *end = finished;
        // The strict comparison renders a window only when a frame beyond it exists, since only
        // then is it known not to be the last. At 200 frames nothing happens yet; the 201st frame
        // triggers window 0 over frames 0 to 199.
        while ((size_t) n_windows * k_hop + k_window < total_frames()) {
            if (!render_window(false)) {
                return 1;
            }
        }
        return 0;
    }

    int32_t get_output(int32_t * sample_rate, const void ** data, size_t * n_bytes, size_t * n_samples) override {
        *sample_rate = info.sample_rate;
        return wav_hand_out_incremental(
            hand_out, audio, wav_bytes, wav, stream, info.sample_rate, k_channels, [this] { return finish() == 0; },
            data, n_bytes, n_samples);
    }

    // Renders what step left over and closes with a window whose end is not held back. With 250
    // frames, step has already rendered window 0, and this call renders frames 100 to 249 as the
    // final window. After a success a second call returns at once, and a later step only reports
    // the end.
    int32_t finish() override {
        if (flushed) {
            return 0;
        }
        const size_t n = total_frames();
        if (n == 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "minimax_music3 stopped before the first frame\n");
            return 1;
        }
        finished = true;
        for (;;) {
            const size_t w = (size_t) n_windows;
            if (w > 0 && w * k_hop + k_hop >= n) {
                break;
            }
            const bool more = w * k_hop + k_window < n;
            if (!render_window(!more)) {
                return 1;
            }
            if (!more) {
                break;
            }
        }
        flushed = true;
        return 0;
    }

private:
    // The prompt and the sequence number are checked before any sequence memory is cleared, so a
    // request refused for either leaves the context's sequences as they were.
    int32_t prepare_request(const mtmd_helper_gen_audio_params * r) {
        reset();
        seq_id = r->seq_id;
        wav = r->wav;
        stream = r->stream;
        // Zero is kept because sample_first takes it as the greedy choice; a negative value
        // selects the default.
        temperature = r->temperature >= 0.0f ? r->temperature : 1.0f;
        flow_steps = (int32_t) r->flow_steps;
        // Zero or a negative scale becomes 1.5, so guidance is on unless the caller passes exactly
        // 1.
        cfg_scale = r->cfg_scale > 0.0f ? r->cfg_scale : 1.5f;
        rng.seed(r->seed == 0xFFFFFFFFu ? std::random_device{}() : r->seed);
        if (!make_gen_state(r->seed)) {
            return 1;
        }
        if (!tokenize(r, prompt) || prompt.size() < 3 || prompt.front() != k_first_token ||
            prompt.back() != k_last_token) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "minimax_music3 expects the prompt of its tts template\n");
            return 1;
        }
        const int32_t n = (int32_t) prompt.size();
        if (n > k_max_prompt) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt has %d tokens, the maximum is %d\n", n, k_max_prompt);
            return 1;
        }
        const int32_t n_seq = (int32_t) tarn_n_seq_max(lctx);
        // a negative sequence would clear every sequence of the context below
        if (seq_id < 0 || seq_id >= n_seq) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "sequence %d is not a sequence of the context\n", seq_id);
            return 1;
        }
        tarn_memory_t mem = tarn_get_memory(lctx);
        if (!tarn_memory_seq_rm(mem, seq_id, 0, -1)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the sequence\n");
            return 1;
        }
        if (cfg_scale != 1.0f) {
            cfg = true;
            // The upper half of the sequences is reserved for guidance: with 4 sequences, request
            // 1 is paired with 3, and requests 2 and 3 are refused. With a single sequence the
            // half is 0, so guidance cannot run at all.
            seq_id_cfg = n_seq / 2 + seq_id;
            if (!tarn_model_supports_cfg(model) || seq_id >= n_seq / 2) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "cfg needs a paired sequence (n_seq_max = %d, seq_id = %d), reconvert "
                                            "the model or use cfg_scale = 1\n",
                               n_seq, seq_id);
                return 1;
            }
            if (!tarn_memory_seq_rm(mem, seq_id_cfg, 0, -1)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot reset the cfg sequence\n");
                return 1;
            }
            prompt_cfg = prompt;
            // Only the first and last tokens survive, so 5 tokens become the first, three masks
            // and the last. The equal length keeps both sequences at the same positions.
            std::fill(prompt_cfg.begin() + 1, prompt_cfg.end() - 1, k_mask_token);
        }
        if (!fits(n)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "the prompt does not fit in the context\n");
            return 1;
        }
        // Sized before any decode, because capture copies to fixed row offsets and does not grow
        // the vector.
        hidden.assign((size_t) (cfg ? 2 : 1) * (size_t) n_embd, 0.0f);
        return 0;
    }

    // Whether position n_next - 1 is still inside every sequence's part of the context.
    bool fits(int32_t n_next) const {
        // The + 1 covers the row about to be written at position n_next. With guidance and n_next
        // = 1000, this asks for 2002 positions.
        const uint64_t need = (uint64_t) (n_next + 1) * (cfg ? 2u : 1u);
        return (uint64_t) tarn_n_ctx_seq(lctx) >= need;
    }

    // Counts from the start of the song: rendering moves frames out of the vector and into
    // n_dropped, so the sum stays the same.
    size_t total_frames() const { return frames.size() / (size_t) n_embd + n_dropped; }

    // The text as tokens, special tokens parsed and none added.
    bool tokenize(const mtmd_helper_gen_audio_params * r, std::vector<tarn_token> & out) const {
        // The upper limit leaves room for the 16 extra slots, so the buffer size passed below
        // still fits an int32.
        if (r->text == nullptr || r->text_len == 0 || r->text_len > (size_t) INT32_MAX - 16) {
            return false;
        }
        out.assign(r->text_len + 16, 0);
        int32_t n = 0;
        try {
            n = tarn_tokenize(vocab, r->text, (int32_t) r->text_len, out.data(), (int32_t) out.size(), false, true);
        } catch (const std::exception & e) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "cannot tokenize the text: %s\n", e.what());
            n = 0;
        }
        out.resize(n > 0 ? (size_t) n : 0);
        return n > 0;
    }

    // The next part of one sequence's prompt, capturing its last output when the part completes it.
    bool decode_part(const std::vector<tarn_token> & tokens, size_t & done, int32_t seq, int32_t n_batch, int row) {
        const int32_t m = (int32_t) std::min((size_t) n_batch, tokens.size() - done);
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch || !batch_add_tokens(batch.get(), tokens.data() + done, m, (tarn_pos) done, seq)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        // Each part requests output for its last token, though only the part that completes the
        // prompt has it captured.
        tarn_batch_ext_set_output(batch.get(), m - 1, true);
        if (tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        // Moved on only after a successful decode, so a failed part still counts as left.
        done += (size_t) m;
        if (done == tokens.size() && !capture(-1, row)) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        return true;
    }

    // The audio-range logits and the hidden row of output o into the sequence's row.
    bool capture(int32_t o, int row) {
        const float * l = tarn_get_logits_ith(lctx, o);
        const float * e = tarn_get_embeddings_ith(lctx, o);
        if (l == nullptr || e == nullptr) {
            return false;
        }
        std::vector<float> & dst = row == 0 ? logits : logits_cfg;
        dst.assign(l + k_audio_begin, l + k_audio_end);
        // Row 1 starts n_embd floats in, so the depth decoder can be given both rows as one block.
        std::copy(e, e + n_embd, hidden.begin() + (std::ptrdiff_t) row * n_embd);
        return true;
    }

    // The first code of the frame from the kept logits: top 50, guided, tempered.
    tarn_token sample_first() {
        std::vector<int32_t> cand;
        cand.reserve((size_t) k_n_audio_logits);
        // Indices 1 to 4 are the tokens between the end token and the first code; picking one
        // would give frame_step a negative code. Index 0 stays so that the song can end.
        for (int32_t i = 0; i < k_n_audio_logits; ++i) {
            if (i < 1 || i > 4) {
                cand.push_back(i);
            }
        }
        // The shortlist is drawn from the request's own logits, before guidance, which then only
        // reorders it. Values tied with the 50th stay, so more than 50 candidates may remain.
        if (cand.size() > (size_t) k_top_k) {
            std::vector<float> v;
            v.reserve(cand.size());
            for (const int32_t i : cand) {
                v.push_back(logits[(size_t) i]);
            }
            std::nth_element(v.begin(), v.begin() + (k_top_k - 1), v.end(), std::greater<float>());
            const float floor_v = v[(size_t) k_top_k - 1];
            cand.erase(
                std::remove_if(cand.begin(), cand.end(), [&](int32_t i) { return !(logits[(size_t) i] >= floor_v); }),
                cand.end());
        }
        std::vector<std::pair<float, int32_t>> g;
        g.reserve(cand.size());
        for (const int32_t i : cand) {
            const float c = logits[(size_t) i];
            float v = c;
            if (cfg) {
                const float u = logits_cfg[(size_t) i];
                // Pushes the value away from what the masked prompt predicts: c = 2, u = 1 and a
                // scale of 1.5 give 1 + 1 * 1.5 = 2.5.
                v = u + (c - u) * cfg_scale;
                // two minus-infinite logits give no value; they rank last instead of breaking the sort
                if (std::isnan(v)) {
                    v = -INFINITY;
                }
            }
            g.emplace_back(v, i);
        }
        // Equal values keep ascending index order, which makes the greedy choice below repeatable.
        std::stable_sort(
            g.begin(), g.end(),
            [](const std::pair<float, int32_t> & a, const std::pair<float, int32_t> & b) { return a.first > b.first; });
        if (temperature <= 0.0f) {
            return k_audio_begin + g.front().second;
        }
        // A second cut, now on the guided values. It matters only where ties left more than 50
        // candidates, and ties at this cut stay too.
        const float cut = g[std::min(g.size(), (size_t) k_top_k) - 1].first;
        size_t n = 0;
        while (n < g.size() && g[n].first >= cut) {
            ++n;
        }
        std::vector<double> w(n);
        double sum = 0.0;
        for (size_t k = 0; k < n; ++k) {
            // Subtracting the top value keeps the exponent at or below zero, so large logits
            // cannot overflow. Values 5 and 3 at temperature 1 weigh 1 and about 0.135.
            w[k] = std::exp(((double) g[k].first - (double) g[0].first) / (double) temperature);
            sum += w[k];
        }
        // The draw is used up weight by weight: with weights 1 and 0.135, a draw of 1.05 passes
        // the first candidate and ends in the second.
        double left = std::uniform_real_distribution<double>(0.0, sum)(rng);
        for (size_t k = 0; k < n; ++k) {
            left -= w[k];
            if (left <= 0.0) {
                return k_audio_begin + g[k].second;
            }
        }
        // Reached when rounding leaves a small rest after the last weight.
        return k_audio_begin + g[n - 1].second;
    }

    // One depth-decoder run and the feedback of its embedding; false after a message.
    bool frame_step() {
        // Must come before the decode further down, whose capture replaces the logits sampled
        // here.
        const tarn_token t = sample_first();
        if (t == k_audio_begin) {
            finished = true;
            return true;
        }
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_CODES;
        // Token 151675 becomes code 0, token 151677 code 2.
        gp.code0 = t - k_code0_token;
        // Holds both rows when guidance is on, the request's row first.
        gp.feats = hidden.data();
        gp.n_feats = hidden.size();
        gp.temperature = temperature;
        gp.cfg_scale = cfg ? cfg_scale : 1.0f;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || out.feats == nullptr || out.n_feats != (size_t) n_embd ||
            out.next_embd == nullptr) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "depth decoder failed\n");
            return false;
        }
        n_stepped += 1;
        // the first run's condition belongs to no frame
        if (n_stepped > 1) {
            frames.insert(frames.end(), out.feats, out.feats + n_embd);
            // The frame that passes the cap is already stored, so a song stopped here has 9000
            // frames.
            if (total_frames() > k_max_frames) {
                finished = true;
                return true;
            }
        }
        // Checked after the frame is stored, so a full context loses no completed frame; only the
        // decode of the next input is skipped.
        if (!fits(n_pos)) {
            MTMD_LOG_WARN(MTMD_GEN_TAG "the context is full, the song ends at %zu frames\n", total_frames());
            finished = true;
            return true;
        }
        // The same embedding goes to both sequences at the same position, so the two differ only
        // in their prompts.
        const std::vector<float> embd(out.next_embd, out.next_embd + n_embd);
        std::unique_ptr<tarn_batch_ext, batch_free> batch(tarn_batch_ext_init(lctx));
        if (!batch) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        const int32_t n_rows = cfg ? 2 : 1;
        for (int32_t k = 0; k < n_rows; ++k) {
            const tarn_batch_ext_embd row = {embd.data(), 1, (uint64_t) n_embd};
            const int32_t idx = tarn_batch_ext_add_embd(batch.get(), k == 0 ? seq_id : seq_id_cfg, row);
            if (idx < 0) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "failed to add a row to the batch (error %d)\n", idx);
                return false;
            }
            const tarn_pos pos = n_pos;
            tarn_batch_ext_set_pos_multi(batch.get(), idx, &pos);
            tarn_batch_ext_set_output(batch.get(), idx, true);
        }
        if (tarn_process(lctx, 1, batch.get()) != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
            return false;
        }
        n_pos += 1;
        for (int32_t k = 0; k < n_rows; ++k) {
            // The rows were added in this order and each requested output, so output k belongs to
            // row k.
            if (!capture(k, k)) {
                MTMD_LOG_ERROR(MTMD_GEN_TAG "decode failed\n");
                return false;
            }
        }
        return true;
    }

    // The next flow window over the frames held; false after a message.
    bool render_window(bool final) {
        const size_t n = total_frames();
        const size_t s = (size_t) n_windows * k_hop;
        const size_t e = std::min(n, s + k_window);
        NABLA_ASSERT(s >= n_dropped && e > s);
        const size_t E = (size_t) n_embd;
        const mtmd_gen_audio_services & svc = mtmd_gen_audio_services_current();
        mtmd_gen_audio_params gp = svc.defaults(mctx);
        gp.mode = MTMD_GEN_AUDIO_MODE_WAV;
        // The first vector held is frame n_dropped, so the window's absolute start is shifted back
        // by that much.
        gp.feats = frames.data() + (s - n_dropped) * E;
        gp.n_feats = (e - s) * E;
        gp.flow_steps = flow_steps;
        mtmd_gen_audio_output out;
        if (svc.process(mctx, gen_state, &gp, &out) != 0 || (out.n_samples > 0 && out.samples == nullptr) ||
            out.n_samples % k_channels != 0) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "flow matching failed\n");
            return false;
        }
        const size_t per_channel = out.n_samples / k_channels;
        // The first window has no predecessor whose samples it repeats, and the final one has no
        // successor to leave samples to.
        const size_t skip = n_windows > 0 ? k_skip : 0;
        const size_t hold = final ? 0 : k_hold_back;
        // Protects the copy below, whose start would otherwise lie behind its end.
        if (per_channel < skip + hold) {
            MTMD_LOG_ERROR(MTMD_GEN_TAG "window is too short\n");
            return false;
        }
        audio.insert(audio.end(), out.samples + skip * k_channels, out.samples + (per_channel - hold) * k_channels);
        // Frames before the next window's start are not read again. After window 0 at 201 frames,
        // 100 are dropped and 101 stay.
        const size_t keep_from = std::min(n, (size_t) (n_windows + 1) * k_hop);
        n_windows += 1;
        const size_t drop = keep_from - n_dropped;
        frames.erase(frames.begin(), frames.begin() + (std::ptrdiff_t)(drop * E));
        n_dropped += drop;
        return true;
    }

    int32_t seq_id = 0;
    int32_t seq_id_cfg = 0;
    bool cfg = false;
    float cfg_scale = 1.0f;
    float temperature = 1.0f;
    int32_t flow_steps = 0;
    std::vector<tarn_token> prompt;
    std::vector<tarn_token> prompt_cfg;
    // Prompt tokens already decoded for the request; n_done_cfg counts the same for the masked
    // copy.
    size_t n_done = 0;
    size_t n_done_cfg = 0;
    // Next free position, shared by both sequences.
    int32_t n_pos = 0;
    std::vector<float> logits;
    std::vector<float> logits_cfg;
    std::vector<float> hidden;   // the request's row, then the guidance row
    // Depth-decoder runs; after the first run this is one more than the frames stored.
    int32_t n_stepped = 0;
    std::vector<float> frames;   // condition vectors not yet behind every window
    size_t n_dropped = 0;
    // Windows rendered so far, which is also the index of the next one.
    int32_t n_windows = 0;
    bool finished = false;
    // Set once the final window is rendered, so that finish does not render it again.
    bool flushed = false;
    std::vector<float> audio;   // interleaved stereo
    std::vector<uint8_t> wav_bytes;
    wav_hand_out_progress hand_out;
    int32_t wav = 1;
    bool stream = false;
    std::mt19937 rng;
};

}   // namespace

std::unique_ptr<mtmd_gen_audio_pipeline> mtmd_gen_audio_music3_create(tarn_context * lctx, mtmd_context * mctx) {
    return std::make_unique<music3_gen_audio_pipeline>(lctx, mctx);
}
