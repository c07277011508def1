#pragma once
// Blocked GEMM of the CPU matrix product: register-blocked AVX2/FMA tiles for float weights
// (f32, f16, bf16) and for 32-value block weights (q4_0, q5_0, q8_0, iq4_nl) against q8_0
// activations. C(i, j) = sum_l A(i, l) * B(j, l), stored at C + j*ldc + i.
#include <cstdint>

struct nabla_compute_params;

// Computes the whole product on this thread's share and returns true, or declines (false) without
// writing C and without synchronising. Every thread of the team calls it with the same arguments.
// For float types k, lda, ldb count elements; for block types k, lda, ldb count 32-value blocks;
// ldc always counts floats.
bool quarrow_sgemm(const struct nabla_compute_params * params, int64_t m, int64_t n, int64_t k,
                   const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                   int Atype, int Btype, int Ctype);
