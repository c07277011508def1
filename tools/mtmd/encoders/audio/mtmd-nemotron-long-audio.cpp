/*
 * Encodes a recording window by window, each with some context around it, and copies just the core
 * rows of each to the output. Mean and spread per mel bin are taken over the whole recording
 * first, and every window then gets both raw and normalised frames. The speaker state ties the
 * windows together: cache and buffer rows go into an encode as earlier speaker context, and
 * afterwards the update moves core rows through the buffer into the cache, which the compression
 * cuts back to a fixed size. Windows must therefore run in order, each update following its own
 * encode.
 */
#include "mtmd-nemotron-long-audio.h"

#include "mtmd-graph-nemotron-transcribe.h"
#include "base/mtmd-log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

namespace {

// Window geometry in encoder rows: a core of 500 rows with 50 rows of context on each side.
constexpr int64_t k_core_rows = 500;
constexpr int64_t k_ctx_rows = 50;

// Rounds up for a not negative and b positive: 2000 over 8 is 250, 2001 over 8 is 251, and 0 stays
// 0.
int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Appends rows [first, first + n) of rows of `width` values.
void append_rows(std::vector<float> & dst, const std::vector<float> & src, int64_t width, int64_t first, int64_t n) {
    // src must be another vector than dst, since inserting a vector's own range into itself is
    // undefined.
    dst.insert(dst.end(), src.begin() + first * width, src.begin() + (first + n) * width);
}

// Marks the k highest of scores[idx] (k at most idx.size()) by multiplying them by factor.
void boost_top(std::vector<float> & scores, std::vector<int64_t> & idx, int64_t k, float factor) {
    if (k <= 0) {
        return;
    }
    k = std::min<int64_t>(k, (int64_t) idx.size());
    // A partition is enough: the k highest end up in front in no particular order. idx still holds
    // the same indices, so the caller can pass it again for a second boost.
    std::nth_element(idx.begin(), idx.begin() + (k - 1), idx.end(),
                     [&](int64_t a, int64_t b) { return scores[(size_t) a] > scores[(size_t) b]; });
    for (int64_t i = 0; i < k; ++i) {
        scores[(size_t) idx[(size_t) i]] *= factor;
    }
}

}   // namespace

void nemotron_spk_cache_compress(std::vector<float> & embs, std::vector<float> & preds, int64_t n_spk,
                                 const std::vector<float> & sil_emb) {
    const int64_t K = NEMOTRON_SPK_CACHE_ROWS;
    const int64_t S = (int64_t) sil_emb.size();
    NABLA_ASSERT(n_spk >= 1 && S >= 1 && embs.size() % (size_t) S == 0);
    const int64_t C = (int64_t) (embs.size() / (size_t) S);
    NABLA_ASSERT((int64_t) preds.size() == C * n_spk);
    // Each speaker's even share of the K places, less one for its silence slot. With K 100 and 4
    // speakers q is 24, giving 18 strong boosts, 36 weak ones and a minimum of 12 clear rows. A
    // share below 2 gives q 0: nothing is boosted, and the minimum of 0 is always met.
    const int64_t q = K / n_spk < 2 ? 0 : K / n_spk - 1;
    const int64_t n_strong = (int64_t) std::floor(0.75 * (double) q);
    const int64_t n_weak = (int64_t) std::floor(1.5 * (double) q);
    const int64_t n_min_pos = (int64_t) std::floor(0.5 * (double) q);

    // one row per speaker over the cache rows and a last, infinite silence slot always chosen
    const int64_t cols = C + 1;
    std::vector<float> scores((size_t) (n_spk * cols), std::numeric_limits<float>::infinity());
    const float newest = std::exp(0.05f);
    for (int64_t s = 0; s < n_spk; ++s) {
        float * row = scores.data() + s * cols;
        int64_t n_pos = 0;
        for (int64_t r = 0; r < C; ++r) {
            const float * p = preds.data() + r * n_spk;
            float v = 0.0f;
            // A row counts for speaker s above 0.5 and loses score with every other speaker active
            // in it. 0.9 against 0.1 scores 1.8 * 0.9 = 1.62, while 0.9 against 0.9 scores 1.8 *
            // 0.25 = 0.45.
            if (p[s] > 0.5f) {
                v = 2.0f * std::max(0.25f, p[s]);
                for (int64_t t = 0; t < n_spk; ++t) {
                    if (t != s) {
                        v *= std::max(0.25f, 1.0f - p[t]);
                    }
                }
            }
            row[r] = v;
            n_pos += v > 1.0f ? 1 : 0;
        }
        for (int64_t r = 0; r < C; ++r) {
            // This needs the final n_pos, hence the second loop. Once a speaker has enough clear
            // rows its overlapped ones drop to zero; with fewer, they stay as candidates.
            if (n_pos >= n_min_pos && row[r] <= 1.0f) {
                row[r] = 0.0f;
            }
            // From the second update on, the first K rows are the previous compression's result
            // and the rows from K on have just arrived; those gain about 5 percent.
            if (r >= K) {
                row[r] *= newest;
            }
        }
        std::vector<int64_t> idx((size_t) C);
        std::iota(idx.begin(), idx.end(), s * cols);
        // The strongly boosted rows stay on top and are boosted again by the weak pass, so they
        // end at 8 times their score and the next n_weak - n_strong rows at 2 times. Zeros stay
        // zero.
        boost_top(scores, idx, n_strong, 4.0f);
        boost_top(scores, idx, n_weak, 2.0f);
    }

    // the best K over every speaker; a chosen zero, or a slot beyond the scores, is a silence row
    const int64_t n_all = n_spk * cols;
    std::vector<int64_t> order((size_t) n_all);
    std::iota(order.begin(), order.end(), (int64_t) 0);
    // The picks are pairs of speaker and row, so a row that scores for several speakers can be
    // kept more than once.
    const int64_t n_pick = std::min(K, n_all);
    std::nth_element(order.begin(), order.begin() + (n_pick - 1), order.end(),
                     [&](int64_t a, int64_t b) { return scores[(size_t) a] > scores[(size_t) b]; });
    std::vector<int64_t> chosen(order.begin(), order.begin() + n_pick);
    for (int64_t & i : chosen) {
        if (scores[(size_t) i] == 0.0f) {
            i = n_all;
        }
    }
    chosen.resize((size_t) K, n_all);
    // Index order groups the picks by speaker, in row order within each, with that speaker's
    // silence slot last and the n_all entries at the very end.
    std::sort(chosen.begin(), chosen.end());

    std::vector<float> new_embs;
    std::vector<float> new_preds;
    new_embs.reserve((size_t) (K * S));
    new_preds.reserve((size_t) (K * n_spk));
    for (const int64_t i : chosen) {
        // i is s * cols + r: with 10 rows cols is 11, so 14 is speaker 1's row 3, while 21 gives
        // 10, the silence slot. n_all is a multiple of cols and would wrap to row 0, hence its
        // separate case.
        const int64_t r = i < n_all ? i % cols : C;
        if (r < C) {
            append_rows(new_embs, embs, S, r, 1);
            append_rows(new_preds, preds, n_spk, r, 1);
        } else {
            // With zero predictions these rows score 0 in the next compression, so they give way
            // to rows that score.
            new_embs.insert(new_embs.end(), sil_emb.begin(), sil_emb.end());
            new_preds.insert(new_preds.end(), (size_t) n_spk, 0.0f);
        }
    }
    embs = std::move(new_embs);
    preds = std::move(new_preds);
}

void nemotron_spk_cache_update(nemotron_spk_state & st, const mtmd_model & model, int64_t core_begin, int64_t n_core) {
    const int64_t S = model.hparams.n_spk_embd;
    NABLA_ASSERT(S > 0 && model.spk_head_fc2_w != nullptr);
    const int64_t n_spk = model.spk_head_fc2_w->ne[1];
    NABLA_ASSERT(st.cache_embs.size() % (size_t) S == 0 && st.fifo_embs.size() % (size_t) S == 0 &&
                 st.enc.spk_chunk.size() % (size_t) S == 0);
    const int64_t n_cache = (int64_t) (st.cache_embs.size() / (size_t) S);
    const int64_t n_fifo = (int64_t) (st.fifo_embs.size() / (size_t) S);
    const int64_t n_rows = (int64_t) (st.enc.spk_chunk.size() / (size_t) S);
    // The predictions must cover every row the window saw, in the order cache, buffer, chunk; the
    // offsets below rest on that.
    NABLA_ASSERT((n_cache + n_fifo + n_rows) * n_spk == (int64_t) st.enc.spk_preds.size() &&
                 core_begin + n_core <= n_rows);
    NABLA_ASSERT(core_begin >= 0 && n_core >= 0 && (int64_t) st.cache_preds.size() == n_cache * n_spk);

    // the buffer's predictions are this window's: its own rows, then the core's
    append_rows(st.fifo_embs, st.enc.spk_chunk, S, core_begin, n_core);
    std::vector<float> fifo_preds;
    // The cache rows are skipped because they keep the predictions they were stored with. n_fifo
    // is the count from before the core was appended, so embeddings and predictions line up row
    // for row.
    append_rows(fifo_preds, st.enc.spk_preds, n_spk, n_cache, n_fifo);
    append_rows(fifo_preds, st.enc.spk_preds, n_spk, n_cache + n_fifo + core_begin, n_core);

    // With a limit of 40, 30 buffered and 25 core rows would move the oldest 15; up to the limit
    // nothing moves.
    const int64_t n_move = std::max<int64_t>(0, n_fifo + n_core - NEMOTRON_SPK_FIFO_ROWS);
    append_rows(st.cache_embs, st.fifo_embs, S, 0, n_move);
    append_rows(st.cache_preds, fifo_preds, n_spk, 0, n_move);
    st.fifo_embs.erase(st.fifo_embs.begin(), st.fifo_embs.begin() + n_move * S);
    nemotron_spk_cache_compress(st.cache_embs, st.cache_preds, n_spk, model.spk_sil_emb);
}

bool nemotron_transcribe_encode_long(mtmd_subctx & ctx, const mtmd_model & model, const mtmd_encode_params * params) {
    const char * func = "nemotron_transcribe_encode_long";
    NABLA_ASSERT(params->imgs->entries.size() == 1 && params->out_embd != nullptr);
    const mtmd_image_f32 & rec = params->imgs->entries[0];
    const std::vector<float> & buf = rec.data();
    const int64_t n_frames = rec.nx();
    const int64_t n_rows = rec.ny();
    NABLA_ASSERT((int64_t) buf.size() == n_frames * n_rows);
    std::vector<float> & out = *params->out_embd;
    const int64_t n_embd = mtmd_model_n_mmproj_embd(model);
    NABLA_ASSERT(out.size() == (size_t) n_embd * (size_t) mtmd_model_n_output_tokens(model, rec));
    const int64_t b = model.hparams.subsampling_factor;
    NABLA_ASSERT(b > 0);

    // per mel bin over the whole recording; one frame has no spread and keeps the floor alone
    std::vector<float> mean((size_t) n_rows);
    std::vector<float> stdev((size_t) n_rows);
    // All windows share these figures, so a frame lying in two windows is normalised to the same
    // value in both.
    for (int64_t m = 0; m < n_rows; ++m) {
        const float * x = buf.data() + m * n_frames;
        double sum = 0.0;
        for (int64_t t = 0; t < n_frames; ++t) {
            sum += x[t];
        }
        const double mu = sum / (double) n_frames;
        double sq = 0.0;
        for (int64_t t = 0; t < n_frames; ++t) {
            sq += (x[t] - mu) * (x[t] - mu);
        }
        mean[(size_t) m] = (float) mu;
        // The added 1e-5 keeps the later division finite for a bin that never changes.
        stdev[(size_t) m] = (float) (std::sqrt(sq / (double) std::max<int64_t>(1, n_frames - 1)) + 1e-5);
    }

    // Positions are in frames from here on, b to a row. With b 8, C is 4000 and X 400, so 10000
    // frames make 3 windows, the second covering frames 3600 to 8400.
    const int64_t C = k_core_rows * b;
    const int64_t X = k_ctx_rows * b;
    const int64_t n_win = std::max<int64_t>(1, ceil_div(n_frames, C));
    nemotron_spk_state st;
    int64_t n_out = 0;
    for (int64_t k = 0; k < n_win; ++k) {
        const int64_t c0 = k * C;
        const int64_t c1 = std::min(n_frames, c0 + C);
        const int64_t w0 = std::max<int64_t>(0, c0 - X);
        const int64_t w1 = std::min(n_frames, c1 + X);
        const int64_t T = w1 - w0;

        mtmd_image_f32_batch batch;
        batch.is_audio = true;
        mtmd_image_f32 win;
        win.size_x = (int32_t) T;
        win.size_y = (int32_t) n_rows;
        win.buf.resize((size_t) (T * n_rows));
        st.enc.norm_stats.resize(win.buf.size());
        // Values lie bin after bin, so a window is a slice out of every bin's row, and the row
        // length changes from n_frames to T.
        for (int64_t m = 0; m < n_rows; ++m) {
            const float * src = buf.data() + m * n_frames + w0;
            float * raw = win.buf.data() + m * T;
            float * norm = st.enc.norm_stats.data() + m * T;
            std::memcpy(raw, src, (size_t) T * sizeof(float));
            for (int64_t t = 0; t < T; ++t) {
                norm[t] = (src[t] - mean[(size_t) m]) / stdev[(size_t) m];
            }
        }
        batch.entries.push_back(std::move(win));
        // Cache first, then buffer: the update reads the predictions back in this order. Both are
        // empty for the first window.
        st.enc.spk_prev = st.cache_embs;
        st.enc.spk_prev.insert(st.enc.spk_prev.end(), st.fifo_embs.begin(), st.fifo_embs.end());

        // Sized for the whole window, context included. win has been moved from, so the batch
        // entry is measured instead.
        std::vector<float> win_out((size_t) n_embd * (size_t) mtmd_model_n_output_tokens(model, batch.entries[0]));
        mtmd_encode_params p = *params;
        p.imgs = &batch;
        p.out_embd = &win_out;
        p.enc_state = &st.enc;
        if (!ctx.encode(p)) {
            MTMD_LOG_ERROR("%s: window %d of %d failed to encode\n", func, (int) k + 1, (int) n_win);
            // The output keeps the rows of the windows before this one.
            return false;
        }

        // Rows of leading context: 0 for the first window, 50 for later ones. The division is
        // exact because c0 and w0 are multiples of b. The last core may be short: 2000 frames at b
        // 8 make 250 rows.
        const int64_t first = (c0 - w0) / b;
        const int64_t n_core = ceil_div(c1 - c0, b);
        NABLA_ASSERT((n_out + n_core) * n_embd <= (int64_t) out.size());
        NABLA_ASSERT((first + n_core) * n_embd <= (int64_t) win_out.size());
        std::copy(win_out.begin() + first * n_embd, win_out.begin() + (first + n_core) * n_embd,
                  out.begin() + n_out * n_embd);
        n_out += n_core;
        // No window follows the last one, so its speaker context is not needed.
        if (k + 1 < n_win) {
            nemotron_spk_cache_update(st, model, first, n_core);
        }
    }
    // Every core but the last is a whole number of rows, so the cores add up to n_frames / b
    // rounded up.
    NABLA_ASSERT(n_out * n_embd == (int64_t) out.size());
    return true;
}
