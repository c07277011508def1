// The emulated tensor-core products, matrix loads and asynchronous copies (emu-mma.h).
#include "emu-device.h"
#include "mmq/cuda-mmq-mma.h"

#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace nabla_emu {

namespace {

constexpr unsigned full = 0xffffffffu;

// Register values of every lane: all[s] is lane s's.
template <int N> struct lanes { uint32_t v[32][N]; };

// Each lane leaves its registers in its warp's slot and reads every lane's once the whole warp has
// met there: two warp-wide collectives (each failing the launch as a full-mask shuffle would when a
// lane is missing) in place of a shuffle per lane and register, which made the products' fiber
// switches the emulated kernels' cost. Blocks never interleave between two collectives of a warp.
template <int N> lanes<N> gather(const uint32_t (&r)[N]) {
    static_assert(N <= 6, "at most six registers at once");
    static uint32_t slot[32][32][6];   // warps of a block, lanes, registers
    const unsigned linear = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    uint32_t(&warp)[32][6] = slot[linear / 32];
    for (int i = 0; i < N; ++i) {
        warp[linear % 32][i] = r[i];
    }
    __syncwarp(full);
    lanes<N> g;
    for (int s = 0; s < 32; ++s) {
        for (int i = 0; i < N; ++i) {
            g.v[s][i] = warp[s][i];
        }
    }
    // no lane writes its next operands before every lane has read these
    __syncwarp(full);
    return g;
}

// Both operands of a product in one gather.
template <int N, int M> void gather(const uint32_t (&a)[N], const uint32_t (&b)[M], lanes<N> & A, lanes<M> & B) {
    uint32_t r[N + M];
    for (int i = 0; i < N; ++i) {
        r[i] = a[i];
    }
    for (int i = 0; i < M; ++i) {
        r[N + i] = b[i];
    }
    const lanes<N + M> g = gather(r);
    for (int s = 0; s < 32; ++s) {
        for (int i = 0; i < N; ++i) {
            A.v[s][i] = g.v[s][i];
        }
        for (int i = 0; i < M; ++i) {
            B.v[s][i] = g.v[s][N + i];
        }
    }
}

int8_t byte_of(uint32_t w, int j) { return (int8_t) (w >> (8 * j)); }

uint16_t half_of(uint32_t w, int h) { return (uint16_t) (w >> (16 * h)); }

float f16(uint16_t b) {
    __half_raw r;
    r.x = b;
    return __half2float(__half(r));
}

float bf16(uint16_t b) {
    __nv_bfloat16_raw r;
    r.x = b;
    return __bfloat162float(__nv_bfloat16(r));
}

// tf32 keeps the top 19 bits of an f32 (the instruction ignores the low 13 bits of the mantissa).
float tf32(uint32_t w) {
    const uint32_t b = w & 0xffffe000u;
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// The 16x16 (or 16x8 for tf32) A and 16x8 B operands of the 16-bit forms: A registers 0..3 hold
// rows g, g + 8, g, g + 8 at k 2t, 2t + 1 (+8 in registers 2 and 3); B registers 0, 1 hold
// k 2t, 2t + 1 (+8 in register 1) of column g.
template <typename conv>
void halves_ab(const lanes<4> & A, const lanes<2> & B, conv cv, float (&a)[16][16], float (&b)[16][8]) {
    for (int l = 0; l < 32; ++l) {
        const int g = l / 4, t = l % 4;
        for (int i = 0; i < 4; ++i) {
            for (int h = 0; h < 2; ++h) {
                a[g + 8 * (i % 2)][2 * t + h + 8 * (i / 2)] = cv(half_of(A.v[l][i], h));
            }
        }
        for (int i = 0; i < 2; ++i) {
            for (int h = 0; h < 2; ++h) {
                b[2 * t + h + 8 * i][g] = cv(half_of(B.v[l][i], h));
            }
        }
    }
}

// This lane's four f32 results (rows g, g, g + 8, g + 8; columns 2t, 2t + 1) over k values.
void float_results(float (&d)[4], const float (*a)[16], const float (*b)[8], int k) {
    const int l = (int) threadIdx.x % 32;
    for (int e = 0; e < 4; ++e) {
        const int row = l / 4 + 8 * (e / 2), col = 2 * (l % 4) + e % 2;
        float acc = d[e];
        for (int q = 0; q < k; ++q) {
            acc += a[row][q] * b[q][col];
        }
        d[e] = acc;
    }
}

}   // namespace

void mma_m16n8k32_s8(int (&c)[4], const int (&a)[4], const int (&b)[2]) {
    lanes<4> A;
    lanes<2> B;
    gather(reinterpret_cast<const uint32_t(&)[4]>(a), reinterpret_cast<const uint32_t(&)[2]>(b), A, B);
    int8_t am[16][32], bm[32][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            for (int i = 0; i < 4; ++i) {
                am[mmq_frag_a_row(l, i)][mmq_frag_a_k(l, i, j)] = byte_of(A.v[l][i], j);
            }
            for (int i = 0; i < 2; ++i) {
                bm[mmq_frag_b_k(l, i, j)][mmq_frag_b_col(l)] = byte_of(B.v[l][i], j);
            }
        }
    }
    const int l = (int) threadIdx.x % 32;
    for (int i = 0; i < 4; ++i) {
        uint32_t s = (uint32_t) c[i];
        for (int k = 0; k < 32; ++k) {
            s += (uint32_t) ((int) am[mmq_frag_c_row(l, i)][k] * (int) bm[k][mmq_frag_c_col(l, i)]);
        }
        c[i] = (int) s;
    }
}

// m16n8k16 (8-bit): A register 0 rows 0-7, register 1 rows 8-15, values 4t + j; B values 4t + j.
void mma_m16n8k16_s8(int (&c)[4], int a0, int a1, int b) {
    const uint32_t ra[2] = {(uint32_t) a0, (uint32_t) a1};
    const uint32_t rb[1] = {(uint32_t) b};
    lanes<2> A;
    lanes<1> B;
    gather(ra, rb, A, B);
    int8_t am[16][16], bm[16][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            am[mmq_m8n8k16_a_row(l)][mmq_m8n8k16_a_k(l, j)] = byte_of(A.v[l][0], j);
            am[mmq_m8n8k16_a_row(l) + 8][mmq_m8n8k16_a_k(l, j)] = byte_of(A.v[l][1], j);
            bm[mmq_m8n8k16_b_k(l, j)][mmq_m8n8k16_b_col(l)] = byte_of(B.v[l][0], j);
        }
    }
    const int l = (int) threadIdx.x % 32;
    for (int i = 0; i < 4; ++i) {
        uint32_t s = (uint32_t) c[i];
        for (int k = 0; k < 16; ++k) {
            s += (uint32_t) ((int) am[mmq_frag_c_row(l, i)][k] * (int) bm[k][mmq_frag_c_col(l, i)]);
        }
        c[i] = (int) s;
    }
}

void mma_m8n8k16_s8(int (&c)[2], int a, int b) {
    const uint32_t ra[1] = {(uint32_t) a};
    const uint32_t rb[1] = {(uint32_t) b};
    lanes<1> A;
    lanes<1> B;
    gather(ra, rb, A, B);
    int8_t am[8][16], bm[16][8];
    for (int l = 0; l < 32; ++l) {
        for (int j = 0; j < 4; ++j) {
            am[mmq_m8n8k16_a_row(l)][mmq_m8n8k16_a_k(l, j)] = byte_of(A.v[l][0], j);
            bm[mmq_m8n8k16_b_k(l, j)][mmq_m8n8k16_b_col(l)] = byte_of(B.v[l][0], j);
        }
    }
    const int l = (int) threadIdx.x % 32;
    for (int i = 0; i < 2; ++i) {
        uint32_t s = (uint32_t) c[i];
        for (int k = 0; k < 16; ++k) {
            s += (uint32_t) ((int) am[mmq_m8n8k16_c_row(l)][k] * (int) bm[k][mmq_m8n8k16_c_col(l, i)]);
        }
        c[i] = (int) s;
    }
}

void mma_m16n8k16_f16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    const uint32_t rb[2] = {b0, b1};
    float am[16][16], bm[16][8];
    lanes<4> A;
    lanes<2> B;
    gather(a, rb, A, B);
    halves_ab(A, B, f16, am, bm);
    float_results(d, am, bm, 16);
}

void mma_m16n8k16_bf16_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    const uint32_t rb[2] = {b0, b1};
    float am[16][16], bm[16][8];
    lanes<4> A;
    lanes<2> B;
    gather(a, rb, A, B);
    halves_ab(A, B, bf16, am, bm);
    float_results(d, am, bm, 16);
}

// f16 accumulators: register 0 row g, register 1 row g + 8, columns 2t and 2t + 1; the f32 sum of
// each result is rounded to f16 once.
void mma_m16n8k16_f16_f16(uint32_t (&d)[2], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    const uint32_t rb[2] = {b0, b1};
    float am[16][16], bm[16][8];
    lanes<4> A;
    lanes<2> B;
    gather(a, rb, A, B);
    halves_ab(A, B, f16, am, bm);
    float f[4] = {f16(half_of(d[0], 0)), f16(half_of(d[0], 1)), f16(half_of(d[1], 0)), f16(half_of(d[1], 1))};
    float_results(f, am, bm, 16);
    for (int r = 0; r < 2; ++r) {
        const __half lo = __float2half_rn(f[2 * r]), hi = __float2half_rn(f[2 * r + 1]);
        uint16_t bl, bh;
        std::memcpy(&bl, &lo, 2);
        std::memcpy(&bh, &hi, 2);
        d[r] = (uint32_t) bl | (uint32_t) bh << 16;
    }
}

// tf32 m16n8k8: A registers 0..3 hold (g, t), (g + 8, t), (g, t + 4), (g + 8, t + 4); B registers
// 0, 1 hold k t and t + 4 of column g.
void mma_m16n8k8_tf32_f32(float (&d)[4], const uint32_t (&a)[4], uint32_t b0, uint32_t b1) {
    const uint32_t rb[2] = {b0, b1};
    lanes<4> A;
    lanes<2> B;
    gather(a, rb, A, B);
    float am[16][16] = {}, bm[16][8] = {};
    for (int l = 0; l < 32; ++l) {
        const int g = l / 4, t = l % 4;
        for (int i = 0; i < 4; ++i) {
            am[g + 8 * (i % 2)][t + 4 * (i / 2)] = tf32(A.v[l][i]);
        }
        for (int i = 0; i < 2; ++i) {
            bm[t + 4 * i][g] = tf32(B.v[l][i]);
        }
    }
    float_results(d, am, bm, 8);
}

// Matrix m's row r is at the address lane 8m + r gives; lane l receives word t of row g of each
// matrix, or with trans word t of column g (rows 2t and 2t + 1 at column g).
void ldmatrix(uint32_t * r, int nmat, const void * p, bool trans) {
    const void * rows[4][8];
    for (int m = 0; m < 4; ++m) {
        for (int i = 0; i < 8; ++i) {
            rows[m][i] = __shfl_sync(full, p, 8 * m + i);
        }
    }
    const int l = (int) threadIdx.x % 32;
    for (int m = 0; m < nmat; ++m) {
        if (!trans) {
            std::memcpy(&r[m],
                        (const uint32_t *) rows[m][mmq_ldmatrix_source_lane(l, m) - 8 * m] + mmq_ldmatrix_word(l), 4);
        } else {
            const int g = l / 4, t = l % 4;
            uint16_t lo, hi;
            std::memcpy(&lo, (const uint16_t *) rows[m][2 * t] + g, 2);
            std::memcpy(&hi, (const uint16_t *) rows[m][2 * t + 1] + g, 2);
            r[m] = (uint32_t) lo | (uint32_t) hi << 16;
        }
    }
}

// Lane l holds word t of row g (elements (g, 2t), (g, 2t + 1)); afterwards word t of column g.
uint32_t movmatrix_trans(uint32_t x) {
    uint32_t w[32];
    for (int s = 0; s < 32; ++s) {
        w[s] = __shfl_sync(full, x, s);
    }
    const int l = (int) threadIdx.x % 32, g = l / 4, t = l % 4;
    const uint16_t lo = half_of(w[4 * (2 * t) + g / 2], g % 2);
    const uint16_t hi = half_of(w[4 * (2 * t + 1) + g / 2], g % 2);
    return (uint32_t) lo | (uint32_t) hi << 16;
}

namespace {

struct copy_op {
    void * dst;
    const void * src;
    int bytes;
};

// Each thread's copies not yet waited for, in committed groups (the last group open), keyed by the
// thread of the running block.
struct pending_copies {
    uint3 block;
    std::vector<std::vector<copy_op>> groups;
};
std::map<const void *, pending_copies> pending;

pending_copies & mine() {
    pending_copies & p = pending[(const void *) current];
    const uint3 b = blockIdx;
    if (p.block.x != b.x || p.block.y != b.y || p.block.z != b.z) {
        p = {b, {}};   // the same fiber's state in an earlier block
    }
    if (p.groups.empty()) {
        p.groups.emplace_back();
    }
    return p;
}

void complete(std::vector<copy_op> & g) {
    for (const copy_op & c : g) {
        std::memcpy(c.dst, c.src, (size_t) c.bytes);
    }
    g.clear();
}

}   // namespace

void cp_async(void * smem, const void * gmem, int bytes) { mine().groups.back().push_back({smem, gmem, bytes}); }

void cp_async_commit() { mine().groups.emplace_back(); }

// Waits until at most n committed groups are pending (the open group is not committed).
void cp_async_wait_group(int n) {
    pending_copies & p = mine();
    const int committed = (int) p.groups.size() - 1;
    for (int i = 0; i < committed - n; ++i) {
        complete(p.groups[(size_t) i]);
    }
    p.groups.erase(p.groups.begin(), p.groups.begin() + std::max(0, committed - n));
}

void cp_async_wait_all() {
    pending_copies & p = mine();
    for (auto & g : p.groups) {
        complete(g);
    }
    p.groups.assign(1, {});
}

}   // namespace nabla_emu
