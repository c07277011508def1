// The KQ mask of a micro-batch over a KV cache: per token row and visible cell, 0 (or the ALiBi
// distance) where the token may attend to the cell, minus infinity elsewhere. Each combination of
// output type, causality, window, 2-D positions and ALiBi is its own routine; the first row of a
// sequence in a stream is computed in full (vectorised), its later rows copy it and recompute only
// the cells near the micro-batch's positions. Large masks are split over short-lived threads.
#include "base/tarn-impl.h"
#include "tarn-kv-cache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>

#if defined(__AVX2__) && defined(__F16C__)
#include <immintrin.h>
// F16C is required along with AVX2 because ALiBi rows for half-float masks are converted with
// _mm256_cvtps_ph. Without the macro the scalar loops do the whole row and apply the same rule.
#define TARN_MASK_AVX2 1
#endif

namespace {

// Raw half-precision bits: sign and all exponent bits set, mantissa zero. Masks store this pattern
// directly, so hidden entries need no float conversion.
constexpr nabla_fp16_t FP16_NEG_INF = 0xFC00;

// Read-only description of one fill, shared by all worker threads. The pointers borrow from the
// cache and the micro-batch, which must both outlive the fill. Rows are grouped by stream, so row
// i belongs to mask stream i / n_tps.
struct mask_args {
    const tarn_hparams * hparams = nullptr;
    const tarn_ubatch * ubatch = nullptr;
    const std::vector<tarn_kv_cells> * v_cells = nullptr;
    const std::vector<uint32_t> * seq_to_stream = nullptr;
    uint32_t n_swa = 0;
    tarn_swa_type swa_type = TARN_SWA_TYPE_NONE;
    int64_t n_kv = 0;
    int64_t n_stream = 1;
    int64_t n_tps = 0;
    const int32_t * rows = nullptr;   // row-list form: n_kv entries per mask stream
    bool seq_first_pos = false;
};

// What one row sees: the cells of its sequence with positions in [lo, hi], or at/after skip_lo when
// has_skip (older cells only are windowed); 2-D ties at p1 are decided by (y, x).
struct row_rule {
    const tarn_kv_cells * cells = nullptr;
    tarn_seq_id seq = 0;
    int32_t p1 = 0;
    int32_t y1 = 0;
    int32_t x1 = 0;
    // The defaults leave both ends open, so a rule with neither causality nor a window admits
    // every position the sequence holds.
    int32_t lo = std::numeric_limits<int32_t>::min();
    int32_t hi = std::numeric_limits<int32_t>::max();
    bool has_skip = false;
    int32_t skip_lo = 0;
};

// Bounds are computed in 64 bits, so subtracting a window from a small position cannot wrap, and
// are then saturated here to fit the 32-bit lane comparisons.
int32_t clamp32(int64_t v) {
    return (int32_t) std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

// Turns a token into the position range its row may see. The template flags remove the branches a
// given mask does not need; the window kind and non-causal type are still read at run time, once
// per row.
template <bool causal, bool swa, bool is_2d>
row_rule make_rule(const mask_args & a, int64_t i, const uint32_t * seq_first_token, const int32_t * ubatch_pos_min,
                   int32_t non_causal_type) {
    const tarn_ubatch & ub = *a.ubatch;
    row_rule R;
    R.seq = ub.seq_id[i][0];
    R.cells = &(*a.v_cells)[(*a.seq_to_stream)[R.seq]];
    // With seq_first_pos every row of a sequence is judged from that sequence's first token in the
    // micro-batch, so all its rows get the same position and the same window. Otherwise each row
    // uses its own token.
    const int64_t r = a.seq_first_pos ? (int64_t) seq_first_token[R.seq] : i;
    R.p1 = ub.pos[r];
    if constexpr (is_2d) {
        // Positions are stored as planes of n_tokens values: first the main position of every
        // token, then every y, then every x.
        R.y1 = ub.pos[r + ub.n_tokens];
        R.x1 = ub.pos[r + 2 * (int64_t) ub.n_tokens];
    }
    int64_t lo = std::numeric_limits<int32_t>::min();
    int64_t hi = std::numeric_limits<int32_t>::max();
    if constexpr (causal) {
        hi = R.p1;
    }
    if constexpr (swa) {
        switch (a.swa_type) {
            // With n_swa = 4 and p1 = 10 this gives lo = 7, so positions 7 to 10 pass. With p1 = 2
            // it gives -1, which is harmless because visible() rejects empty cells, marked -1,
            // before it tests the range.
            case TARN_SWA_TYPE_STANDARD: lo = std::max<int64_t>(lo, (int64_t) R.p1 - (int32_t) a.n_swa + 1); break;
            case TARN_SWA_TYPE_CHUNKED:
                if (a.n_swa != 0) {
                    // The window starts at the chunk that holds p1: with n_swa = 4 and p1 = 10, lo
                    // = 8. The n_swa test above keeps the division from dividing by zero.
                    lo = std::max<int64_t>(lo, (int64_t) (((uint32_t) R.p1 / a.n_swa) * a.n_swa));
                }
                break;
            case TARN_SWA_TYPE_SYMMETRIC: {
                // Half the window on each side: n_swa = 4 and p1 = 10 give 8 to 12. In a causal
                // mask hi is already p1 and the minimum keeps it there, so only the lower half
                // applies.
                const int32_t h = (int32_t) a.n_swa / 2;
                lo = std::max<int64_t>(lo, (int64_t) R.p1 - h);
                hi = std::min<int64_t>(hi, (int64_t) R.p1 + h);
                break;
            }
            default: break;
        }
        if constexpr (!causal) {
            // For this type, cells at or above the sequence's lowest position in the micro-batch
            // are visible whatever lo and hi say, so the tokens of one micro-batch see each other
            // in full. Only older cells are held to the window.
            if (non_causal_type == 2) {
                R.has_skip = true;
                R.skip_lo = ubatch_pos_min[R.seq];
            }
        }
    }
    (void) non_causal_type;
    (void) ubatch_pos_min;
    R.lo = clamp32(lo);
    R.hi = clamp32(hi);
    return R;
}

// The reference rule for one cell. The vector code in compute_row_dense must agree with it, since
// heads, tails and list rows go through this function while full blocks do not.
template <bool is_2d> bool visible(const row_rule & R, int32_t c) {
    const tarn_kv_cells & cells = *R.cells;
    // Row lists pad with -1, so the index is checked before any cell array is read.
    if (c < 0 || (uint32_t) c >= cells.size()) {
        return false;
    }
    const int32_t p0 = cells.pos[c];
    if (p0 == -1 || !cells.seq[c].test((size_t) R.seq)) {
        return false;
    }
    if (!(p0 >= R.lo && p0 <= R.hi) && !(R.has_skip && p0 >= R.skip_lo)) {
        return false;
    }
    if constexpr (is_2d) {
        // Several cells can share one main position in 2-D input. Among them the token sees those
        // before or at its own (y, x) in row-major order: from (2, 3) it sees (1, 9) and (2, 3)
        // but not (2, 4).
        if (p0 == R.p1) {
            const tarn_kv_cell_ext & e = cells.ext[c];
            if (e.y > R.y1 || (e.y == R.y1 && e.x > R.x1)) {
                return false;
            }
        }
    }
    return true;
}

template <typename T> T neg_inf() {
    if constexpr (std::is_same_v<T, float>) {
        return -INFINITY;
    } else {
        return FP16_NEG_INF;
    }
}

// With ALiBi a visible entry is the negated distance, so p0 = 3 and p1 = 10 give -7. Without it
// the positions are ignored, and callers may pass zeros for them.
template <typename T, bool alibi> T value_of(bool vis, int32_t p0, int32_t p1) {
    if (!vis) {
        return neg_inf<T>();
    }
    const float v = alibi ? (float) -std::abs(p0 - p1) : 0.0f;
    if constexpr (std::is_same_v<T, float>) {
        return v;
    } else {
        return nabla_fp32_to_fp16(v);
    }
}

template <typename T> void fill_neg_inf(T * out, int64_t n) {
    int64_t j = 0;
#ifdef TARN_MASK_AVX2
    if constexpr (std::is_same_v<T, float>) {
        const __m256 v = _mm256_set1_ps(-INFINITY);
        for (; j + 8 <= n; j += 8) {
            _mm256_storeu_ps(out + j, v);
        }
    } else {
        const __m256i v = _mm256_set1_epi16((short) FP16_NEG_INF);
        for (; j + 16 <= n; j += 16) {
            _mm256_storeu_si256((__m256i *) (out + j), v);
        }
    }
#endif
    for (; j < n; j++) {
        out[j] = neg_inf<T>();
    }
}

// Dense row entries [j0, j1): column j is cell j. Blocks of 8 cells without the sequence's bit are
// masked at once.
template <typename T, bool is_2d, bool alibi>
void compute_row_dense(const row_rule & R, T * out, int64_t j0, int64_t j1) {
    const tarn_kv_cells & cells = *R.cells;
    const std::vector<uint64_t> & words = cells.seq_cells[R.seq];
    // Cells past the end of the sequence's bitset cannot belong to it, so evaluation stops at
    // whichever of the cell count and the bitset ends first. Clamping to [j0, j1) keeps partial
    // recomputes inside their span; the rest is filled with minus infinity below.
    const int64_t n_bits =
        std::clamp<int64_t>(std::min<int64_t>((int64_t) cells.size(), (int64_t) words.size() * 64), j0, j1);
    const int32_t * pos = cells.pos.data();

    int64_t j = j0;
#ifdef TARN_MASK_AVX2
    // Advances to a multiple of 8, because the block loop takes whole bytes from the bitset. A
    // recompute may start at any column, so j0 need not be aligned.
    for (; j < n_bits && j % 8 != 0; j++) {
        out[j] = value_of<T, alibi>(visible<false>(R, (int32_t) j), pos[j], R.p1);
    }
    const __m256i vlo = _mm256_set1_epi32(R.lo);
    const __m256i vhi = _mm256_set1_epi32(R.hi);
    const __m256i vskip = _mm256_set1_epi32(R.skip_lo);
    const __m256i vskip_on = _mm256_set1_epi32(R.has_skip ? -1 : 0);
    const __m256i vm1 = _mm256_set1_epi32(-1);
    const __m256i vp1 = _mm256_set1_epi32(R.p1);
    const __m256i bitsel = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256 vninf = _mm256_set1_ps(-INFINITY);
    const __m128i vninf16 = _mm_set1_epi16((short) FP16_NEG_INF);
    for (; j + 8 <= n_bits; j += 8) {
        // As j is a multiple of 8, the byte never straddles two words: j = 72 reads word 1 shifted
        // by 8.
        const uint32_t byte = (uint32_t) (words[j / 64] >> (j % 64)) & 0xFF;
        if (byte == 0) {
            if constexpr (std::is_same_v<T, float>) {
                _mm256_storeu_ps((float *) out + j, vninf);
            } else {
                _mm_storeu_si128((__m128i *) (out + j), vninf16);
            }
            continue;
        }
        const __m256i p = _mm256_loadu_si256((const __m256i *) (pos + j));
        const __m256i bsel = _mm256_and_si256(_mm256_set1_epi32((int) byte), bitsel);
        // Spreads the byte to one full-width mask per lane: byte 5 has bits 0 and 2 set, so lanes
        // 0 and 2 become all ones.
        const __m256i bm = _mm256_cmpeq_epi32(bsel, bitsel);
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(vlo, p), _mm256_cmpgt_epi32(p, vhi));
        // Lanes with a position at or above skip_lo, or none at all when the rule has no skip.
        // AVX2 offers only a signed greater-than, so "at or above" is written as the negation of
        // "below".
        const __m256i skip = _mm256_andnot_si256(_mm256_cmpgt_epi32(vskip, p), vskip_on);
        const __m256i keep = _mm256_or_si256(_mm256_andnot_si256(outside, vm1), skip);
        // A lane is visible when its sequence bit is set, its position is not -1 and the range or
        // the skip admits it, the same three tests as in visible().
        const __m256i vis = _mm256_and_si256(_mm256_andnot_si256(_mm256_cmpeq_epi32(p, vm1), bm), keep);
        if constexpr (alibi) {
            const __m256i d = _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_abs_epi32(_mm256_sub_epi32(p, vp1)));
            const __m256 val = _mm256_blendv_ps(vninf, _mm256_cvtepi32_ps(d), _mm256_castsi256_ps(vis));
            if constexpr (std::is_same_v<T, float>) {
                _mm256_storeu_ps((float *) out + j, val);
            } else {
                _mm_storeu_si128((__m128i *) (out + j), _mm256_cvtps_ph(val, _MM_FROUND_TO_NEAREST_INT));
            }
        } else {
            if constexpr (std::is_same_v<T, float>) {
                // Clearing the bits of minus infinity in visible lanes leaves exactly 0.0, so no
                // blend is needed.
                _mm256_storeu_ps((float *) out + j, _mm256_andnot_ps(_mm256_castsi256_ps(vis), vninf));
            } else {
                // The lane masks are 0 or -1, which signed saturation keeps intact while narrowing
                // to 16 bits.
                const __m128i vis16 = _mm_packs_epi32(_mm256_castsi256_si128(vis), _mm256_extracti128_si256(vis, 1));
                _mm_storeu_si128((__m128i *) (out + j), _mm_andnot_si128(vis16, vninf16));
            }
        }
    }
#endif
    for (; j < n_bits; j++) {
        out[j] = value_of<T, alibi>(visible<false>(R, (int32_t) j), pos[j], R.p1);
    }
    fill_neg_inf(out + n_bits, j1 - n_bits);

    if constexpr (is_2d) {
        // Only cells at the token's own position depend on (y, x).
        const auto & set = cells.seq_pos[R.seq];
        // The loops above ignore (y, x), so the tied cells are visited again here. The set is
        // ordered by position and then cell, so the walk starts at the first cell at p1 and ends
        // at the next position.
        for (auto it = set.lower_bound({R.p1, 0}); it != set.end() && it->first == R.p1; ++it) {
            const int64_t c = it->second;
            // The set covers the whole cache, whereas this call owns only the columns in [j0, j1).
            if (c >= j0 && c < j1) {
                out[c] = value_of<T, alibi>(visible<true>(R, (int32_t) c), R.p1, R.p1);
            }
        }
    }
}

// Row-list row: column j is cell rows[j] (-1 padding).
template <typename T, bool is_2d, bool alibi>
void compute_row_list(const row_rule & R, const int32_t * rows, T * out, int64_t n_kv) {
    const tarn_kv_cells & cells = *R.cells;
    for (int64_t j = 0; j < n_kv; j++) {
        const int32_t c = rows[j];
        const bool vis = visible<is_2d>(R, c);
        // The position is read only for visible cells, because a padding entry of -1 is no valid
        // index.
        out[j] = value_of<T, alibi>(vis, vis ? cells.pos[c] : 0, R.p1);
    }
}

// Columns whose entry may differ between rows of one sequence: cells of the sequence not far
// below the micro-batch's lowest position of it.
void list_columns(const mask_args & a, const row_rule & R, int64_t s, int32_t pos_min, std::vector<int32_t> & cols) {
    const tarn_kv_cells & cells = *R.cells;
    // Below this threshold all rows of the sequence agree: with a window every row hides the cell,
    // and without one every row sees it. For pos_min = 100 and n_swa = 16 it is 52, while the
    // lowest bound any row can have is 85. The extra 32 is slack; lowering the threshold further
    // costs time but not correctness.
    const int64_t thr = (int64_t) pos_min - (int64_t) a.n_swa - 32;
    cols.clear();
    cols.reserve((size_t) a.ubatch->n_tokens + a.n_swa + 32);
    if (a.rows == nullptr) {
        const auto & set = cells.seq_pos[R.seq];
        for (auto it = set.lower_bound({clamp32(thr), 0}); it != set.end(); ++it) {
            // The mask may be narrower than the cache, so cells past its last column are dropped.
            if ((int64_t) it->second < a.n_kv) {
                cols.push_back((int32_t) it->second);
            }
        }
        // The set yields position order. The caller joins neighbouring columns into runs and needs
        // them by ascending cell index.
        std::sort(cols.begin(), cols.end());
        return;
    }
    const int32_t * rows = a.rows + s * a.n_kv;
    for (int64_t j = 0; j < a.n_kv; j++) {
        const int32_t c = rows[j];
        if (c < 0 || (uint32_t) c >= cells.size() || cells.pos[c] == -1 || !cells.seq[c].test((size_t) R.seq)) {
            continue;
        }
        if ((int64_t) cells.pos[c] >= thr) {
            // In list form the column number is kept, not the cell, since the row list decides
            // which cell a column shows. The scan already yields ascending order.
            cols.push_back((int32_t) j);
        }
    }
}

// Runs fn(i) for i in [0, n) on up to n_threads threads (the caller's included).
template <typename F> void run_parallel(int n_threads, int64_t n, const F & fn) {
    if (n_threads <= 1 || n <= 1) {
        for (int64_t i = 0; i < n; i++) {
            fn(i);
        }
        return;
    }
    n_threads = (int) std::min<int64_t>(n_threads, n);
    std::atomic<int64_t> next{0};
    // About four chunks per thread, so a slow thread leaves work for the others: n = 100 on 4
    // threads gives chunks of 6.
    const int64_t chunk = std::max<int64_t>(1, n / (n_threads * 4));
    auto work = [&]() {
        while (true) {
            const int64_t i0 = next.fetch_add(chunk);
            // The counter runs past n, once for each thread that finds no work left, so the start
            // is checked before the end is clamped.
            if (i0 >= n) {
                break;
            }
            const int64_t i1 = std::min(n, i0 + chunk);
            for (int64_t i = i0; i < i1; i++) {
                fn(i);
            }
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(n_threads - 1);
    for (int t = 1; t < n_threads; t++) {
        workers.emplace_back(work);
    }
    work();
    // The workers hold references to next, chunk and fn in this frame, so they must finish before
    // it is left.
    for (auto & w : workers) {
        w.join();
    }
}

// Threads for a mask of that many bytes: one per 8 MiB (smaller masks stay in cache and gain
// less than a thread start costs), at most 8 and the hardware's count.
int mask_threads(size_t bytes) {
    static const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    // The quotient rounds down, so a second thread starts at 16 MiB. A float mask of 512 tokens by
    // 32768 cells is 64 MiB and asks for 8 threads.
    return (int) std::clamp<size_t>(bytes / (8u << 20), 1, std::min(8u, hw));
}

template <typename T, bool causal, bool swa, bool is_2d, bool alibi>
void fill_kq_mask(const mask_args & a, T * data, int32_t non_causal_type) {
    const tarn_ubatch & ub = *a.ubatch;
    const int64_t n_tokens = ub.n_tokens;

    uint32_t seq_first_token[TARN_MAX_SEQ];
    int32_t ubatch_pos_min[TARN_MAX_SEQ];
    // Sequences absent from the micro-batch keep these sentinels. make_rule() looks up only the
    // sequences of the micro-batch's own tokens, so it does not meet them.
    std::fill(std::begin(seq_first_token), std::end(seq_first_token), (uint32_t) n_tokens);
    std::fill(std::begin(ubatch_pos_min), std::end(ubatch_pos_min), std::numeric_limits<int32_t>::max());
    for (int64_t i = 0; i < n_tokens; i++) {
        const tarn_seq_id s = ub.seq_id[i][0];
        // An id past the table fails below with the membership lookup's out-of-range error.
        if (s >= 0 && s < TARN_MAX_SEQ) {
            seq_first_token[s] = std::min(seq_first_token[s], (uint32_t) i);
            ubatch_pos_min[s] = std::min(ubatch_pos_min[s], ub.pos[i]);
        }
        // Both lookups are checked here, on the calling thread and before any row is written,
        // because the row code indexes the same tables unchecked and an exception leaving a worker
        // thread would terminate the process.
        const uint32_t strm = a.seq_to_stream->at((size_t) s);
        (void) a.v_cells->at(strm);
    }

    // Row sharing: per mask stream, the first row of each sequence is its source.
    std::vector<int64_t> sources;
    // -1 marks a row that is computed in full. For one stream with sequences 0, 0, 1, 0 the
    // sources are rows 0 and 2, and rows 1 and 3 both copy row 0.
    std::vector<int64_t> source_of(n_tokens, -1);
    if constexpr (!alibi) {
        std::vector<int64_t> first(TARN_MAX_SEQ);
        for (int64_t s = 0; s < a.n_stream; s++) {
            // Sharing restarts for each stream because in list form each stream has its own
            // columns, so a row copied across streams could describe other cells.
            std::fill(first.begin(), first.end(), -1);
            for (int64_t ii = 0; ii < a.n_tps; ii++) {
                const int64_t i = s * a.n_tps + ii;
                const tarn_seq_id seq = ub.seq_id[i][0];
                if (first[seq] < 0) {
                    first[seq] = i;
                    sources.push_back(i);
                } else {
                    source_of[i] = first[seq];
                }
            }
        }
    } else {
        // With ALiBi each visible entry depends on the row's own position, so rows have no common
        // part to copy and each one is a source.
        sources.resize(n_tokens);
        for (int64_t i = 0; i < n_tokens; i++) {
            sources[i] = i;
        }
    }

    const int64_t n_kv = a.n_kv;
    const int n_threads = mask_threads((size_t) n_tokens * n_kv * sizeof(T));
    std::vector<std::vector<int32_t>> cols(alibi ? 0 : (size_t) n_tokens);

    // Sources are few without ALiBi (one per sequence and stream): they run on this thread, and
    // the copies after them on the workers.
    run_parallel(alibi ? n_threads : 1, (int64_t) sources.size(), [&](int64_t k) {
        const int64_t i = sources[k];
        const int64_t s = i / a.n_tps;
        const row_rule R = make_rule<causal, swa, is_2d>(a, i, seq_first_token, ubatch_pos_min, non_causal_type);
        T * out = data + i * n_kv;
        if (a.rows == nullptr) {
            compute_row_dense<T, is_2d, alibi>(R, out, 0, n_kv);
        } else {
            compute_row_list<T, is_2d, alibi>(R, a.rows + s * n_kv, out, n_kv);
        }
        if constexpr (!alibi) {
            // Each source stores its column list under its own row index, where the copies find it
            // through source_of. The lists are complete before the copy pass starts.
            list_columns(a, R, s, ubatch_pos_min[R.seq], cols[i]);
        }
    });

    if constexpr (!alibi) {
        run_parallel(n_threads, n_tokens, [&](int64_t i) {
            const int64_t src = source_of[i];
            if (src < 0) {
                return;
            }
            const int64_t s = i / a.n_tps;
            const row_rule R = make_rule<causal, swa, is_2d>(a, i, seq_first_token, ubatch_pos_min, non_causal_type);
            T * out = data + i * n_kv;
            // The source row is no longer modified by now and each copy writes only its own row,
            // so the pass needs no locks.
            memcpy(out, data + src * n_kv, n_kv * sizeof(T));
            const std::vector<int32_t> & list = cols[src];
            if (list.empty()) {
                return;
            }
            if (a.rows == nullptr) {
                // The listed cells are sorted; recomputing runs of nearby ones whole with the full
                // rule is exact and runs vectorised.
                size_t k = 0;
                while (k < list.size()) {
                    size_t e = k;
                    // Gaps of up to 16 columns are recomputed along with the listed ones: columns
                    // 3, 5, 20 and 60 become the spans [3, 21) and [60, 61). Unlisted cells inside
                    // a span get the value they already had.
                    while (e + 1 < list.size() && list[e + 1] - list[e] <= 16) {
                        e++;
                    }
                    compute_row_dense<T, is_2d, false>(R, out, list[k], (int64_t) list[e] + 1);
                    k = e + 1;
                }
                return;
            }
            const int32_t * rows = a.rows + s * n_kv;
            for (int32_t j : list) {
                out[j] = value_of<T, false>(visible<is_2d>(R, rows[j]), 0, 0);
            }
        });
    }
}

// The 2-D form exists only for causal masks: without causality, cells at the token's own position
// need no ordering by (y, x). That leaves 12 instantiations per output type instead of 16.
template <typename T, bool causal, bool swa>
void fill_dispatch_2d_alibi(const mask_args & a, T * data, bool is_2d, bool alibi, int32_t nct) {
    if constexpr (causal) {
        if (is_2d) {
            alibi ? fill_kq_mask<T, causal, swa, true, true>(a, data, nct)
                  : fill_kq_mask<T, causal, swa, true, false>(a, data, nct);
            return;
        }
    }
    (void) is_2d;
    alibi ? fill_kq_mask<T, causal, swa, false, true>(a, data, nct)
          : fill_kq_mask<T, causal, swa, false, false>(a, data, nct);
}

template <typename T>
void fill_dispatch(const mask_args & a, T * data, bool causal, bool swa, bool is_2d, bool alibi, int32_t nct) {
    if (causal) {
        swa ? fill_dispatch_2d_alibi<T, true, true>(a, data, is_2d, alibi, nct)
            : fill_dispatch_2d_alibi<T, true, false>(a, data, is_2d, alibi, nct);
    } else {
        swa ? fill_dispatch_2d_alibi<T, false, true>(a, data, is_2d, alibi, nct)
            : fill_dispatch_2d_alibi<T, false, false>(a, data, is_2d, alibi, nct);
    }
}

}   // namespace

void tarn_kv_cache::set_input_kq_mask(const kq_mask_input & attn_mask, const tarn_ubatch * ubatch,
                                      bool causal_attn) const {
    const tarn_ubatch & ub = *ubatch;
    const uint32_t n_tokens = ub.n_tokens;

    // The row list is filled before the mask because its entries decide which cell each mask
    // column stands for. It is written even when the mask itself has no buffer and the function
    // returns early below.
    if (attn_mask.rows != nullptr && attn_mask.rows->buffer != nullptr) {
        NABLA_ASSERT(nabla_backend_buffer_is_host(attn_mask.rows->buffer));
        NABLA_ASSERT(n_stream == 1);
        const uint32_t n_groups = (uint32_t) attn_mask.rows->ne[1];
        const std::vector<row_group> groups = get_row_groups(ub, n_groups, n_swa, swa_type);
        (*v_cells)[0].get_rows(groups, (int32_t *) attn_mask.rows->data, (uint32_t) attn_mask.rows->ne[0]);
    }

    struct nabla_tensor * dst = attn_mask.raw;
    if (dst == nullptr || dst->buffer == nullptr) {
        return;
    }
    NABLA_ASSERT(nabla_backend_buffer_is_host(dst->buffer));
    const int64_t n_kv = dst->ne[0];
    // From here n_stream is the stream count of the mask, hiding the cache's own count that the
    // assertion above tested.
    const int64_t n_stream = dst->ne[3];
    if (attn_mask.rows != nullptr) {
        // Stream s reads its list at rows + s * n_kv, so both extents have to match the mask
        // exactly.
        NABLA_ASSERT(attn_mask.rows->ne[0] == n_kv && attn_mask.rows->ne[1] == n_stream);
    }
    // clang-format off
    NABLA_ASSERT(n_tokens%n_stream == 0);
    // clang-format on

    bool causal = causal_attn;
    // A non-causal request can still leave one kind of cache causal: type 1 keeps the cache
    // without a window causal, type 3 the windowed one. Type 2 is non-causal here and gets its
    // extra rule in make_rule().
    if (!causal_attn) {
        if (hparams.non_causal_type == 1) {
            causal = swa_type == TARN_SWA_TYPE_NONE;
        } else if (hparams.non_causal_type == 3) {
            causal = swa_type != TARN_SWA_TYPE_NONE;
        }
    }

    mask_args a;
    a.hparams = &hparams;
    a.ubatch = &ub;
    a.v_cells = v_cells.get();
    a.seq_to_stream = &seq_to_stream;
    a.n_swa = n_swa;
    a.swa_type = swa_type;
    a.n_kv = n_kv;
    a.n_stream = n_stream;
    a.n_tps = n_tokens / n_stream;
    a.rows = attn_mask.rows != nullptr ? (const int32_t *) attn_mask.rows->data : nullptr;
    a.seq_first_pos = attn_mask.seq_first_pos;
    if (attn_mask.rows != nullptr && attn_mask.rows->data == nullptr) {
        a.rows = nullptr;
    }

    const bool swa = swa_type != TARN_SWA_TYPE_NONE;
    const bool is_2d = ub.n_pos >= 3;
    const bool alibi = hparams.use_alibi;
    // Anything other than F16 is written as 32-bit float, so the mask tensor must be one of these
    // two types.
    if (dst->type == NABLA_TYPE_F16) {
        fill_dispatch(a, (nabla_fp16_t *) dst->data, causal, swa, is_2d, alibi, hparams.non_causal_type);
    } else {
        fill_dispatch(a, (float *) dst->data, causal, swa, is_2d, alibi, hparams.non_causal_type);
    }
}
