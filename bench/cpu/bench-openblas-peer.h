#pragma once
// OpenBLAS as a benchmark peer, loaded at run time from libopenblas.so.0 and never linked, so the
// programs build and run (without the peer's rows) where it is missing.
#include <dlfcn.h>

namespace bench_openblas {

// cblas_sgemm(order, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)
using sgemm_fn = void (*)(int, int, int, int, int, int, float, const float *, int, const float *, int, float, float *,
                          int);

inline void * library() {
    static void * lib = dlopen("libopenblas.so.0", RTLD_NOW | RTLD_LOCAL);
    return lib;
}

// The library's cblas_sgemm, or null when the library or the symbol is missing.
inline sgemm_fn sgemm() { return library() != nullptr ? (sgemm_fn) dlsym(library(), "cblas_sgemm") : nullptr; }

// Sets the library's thread count where it offers the setting.
inline void set_threads(int n) {
    using set_fn = void (*)(int);
    const set_fn set = library() != nullptr ? (set_fn) dlsym(library(), "openblas_set_num_threads") : nullptr;
    if (set != nullptr) {
        set(n);
    }
}

// out (n x m, row-major) = x (n x k) times w^T, w being m x k: the matrix product's output layout
// (codes row-major 101, no transpose 111, transpose 112).
inline void product(sgemm_fn f, int m, int n, int k, const float * w, const float * x, float * out) {
    f(101, 111, 112, n, m, k, 1.0f, x, k, w, k, 0.0f, out, m);
}

}   // namespace bench_openblas
