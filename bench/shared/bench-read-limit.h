#pragma once
// The streaming-read limits of the CPU benchmarks: AVX2 reads of the bytes the kernels stream, in
// the order they stream them, so that a kernel's rate is compared with a read of the same pattern.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace bench_read {

// Reads n bytes at p with AVX2 loads into four independent accumulators (one load per 32 bytes,
// nothing else to wait for), the bytes past the last whole 32 one by one; with ahead > 0 each
// 128-byte step prefetches the two lines `ahead` bytes on, while they lie inside the n bytes.
inline uint64_t read_bytes(const uint8_t * p, size_t n, size_t ahead = 0) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        if (ahead > 0 && i + ahead + 128 <= n) {
            _mm_prefetch((const char *) (p + i + ahead), _MM_HINT_T0);
            _mm_prefetch((const char *) (p + i + ahead + 64), _MM_HINT_T0);
        }
        s0 = _mm256_xor_si256(s0, _mm256_loadu_si256((const __m256i *) (p + i)));
        s1 = _mm256_xor_si256(s1, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
        s2 = _mm256_xor_si256(s2, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
        s3 = _mm256_xor_si256(s3, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
    }
    const __m256i s = _mm256_xor_si256(_mm256_xor_si256(s0, s1), _mm256_xor_si256(s2, s3));
    uint64_t lanes[4];
    _mm256_storeu_si256((__m256i *) lanes, s);
    uint64_t r = lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
    for (; i < n; ++i) {
        r ^= p[i];
    }
    return r;
}

// Reads rows [0, nrows) of row_bytes each at p as the several-rows kernels do: four rows side by
// side, 128 bytes of each in turn, each row prefetched ahead; the rows left over one by one. Read
// one row at a time, the "limit" streams slower than those kernels on this kind of machine.
inline uint64_t read_rows(const uint8_t * p, int64_t nrows, size_t row_bytes) {
    uint64_t r = 0;
    int64_t row = 0;
    for (; row + 4 <= nrows; row += 4) {
        const uint8_t * q[4] = {p + (size_t) row * row_bytes, p + (size_t) (row + 1) * row_bytes,
                                p + (size_t) (row + 2) * row_bytes, p + (size_t) (row + 3) * row_bytes};
        __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
        size_t i = 0;
        for (; i + 128 <= row_bytes; i += 128) {
            // past a row's end the prefetch goes on in the same row of the next four
            const size_t ahead = i + 1024;
            for (int k = 0; k < 4; ++k) {
                const uint8_t * f = ahead < row_bytes ? q[k] + ahead : q[k] + 3 * row_bytes + ahead;
                _mm_prefetch((const char *) f, _MM_HINT_T0);
                _mm_prefetch((const char *) (f + 64), _MM_HINT_T0);
                const __m256i a = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (q[k] + i)),
                                                   _mm256_loadu_si256((const __m256i *) (q[k] + i + 32)));
                const __m256i b = _mm256_xor_si256(_mm256_loadu_si256((const __m256i *) (q[k] + i + 64)),
                                                   _mm256_loadu_si256((const __m256i *) (q[k] + i + 96)));
                s[k] = _mm256_xor_si256(s[k], _mm256_xor_si256(a, b));
            }
        }
        for (int k = 0; k < 4; ++k) {
            uint64_t lanes[4];
            _mm256_storeu_si256((__m256i *) lanes, s[k]);
            r ^= lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3] ^ read_bytes(q[k] + i, row_bytes - i);
        }
    }
    for (; row < nrows; ++row) {
        r ^= read_bytes(p + (size_t) row * row_bytes, row_bytes);
    }
    return r;
}

}   // namespace bench_read
