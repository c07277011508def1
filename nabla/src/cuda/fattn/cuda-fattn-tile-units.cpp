/*
 * Maps head sizes fixed at compile time, plus the node's tiling and soft cap known only at run
 * time, to the one template instance that serves them. The entry picks the soft-cap variant, then
 * run_case compares the node's ncols2 with the values the pair is built for and calls the matching
 * launcher. The kernel lookup selects in the same way, but takes its key from the caller and
 * returns a pointer without launching. Without NABLA_CUDA_TILE_FATTN the file answers only false
 * and null.
 */
#include "cuda-fattn-tile-units.h"

#include "base/nabla-impl.h"
#include "cuda-fattn-tile-config.h"
#include "cuda-fattn-tile-shape.h"

bool nabla_cuda_fattn_tile_family_built() {
#if defined(NABLA_CUDA_TILE_FATTN)
    return true;
#else
    return false;
#endif
}

#if defined(NABLA_CUDA_TILE_FATTN)
namespace {

// These are the nonzero ncols2 values the node tiling can return. One missing here could not be
// matched below, and its nodes would end in the abort.
constexpr int k_ncols2[] = {1, 2, 4, 8, 16};

template <int DKQ, int DV, bool use_logit_softcap> void run_case(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    const int ncols2 = nabla_cuda_fattn_tile_cols_of(dst).ncols2;
    bool launched = false;
    const auto one = [&](auto index) {
        // The index arrives as a type, not a value, which is what lets c2 be a constant and serve
        // as a template argument.
        constexpr int c2 = k_ncols2[decltype(index)::value];
        // An ncols2 without a first ncols1 is not built for this pair. The branch is then
        // discarded at compile time, so no launcher that lacks an instance is referenced at link.
        if constexpr (nabla_cuda_fattn_tile_built_ncols1(DKQ, DV, c2, 0) != 0) {
            if (ncols2 == c2) {
                nabla_cuda_fattn_tile_launch<DKQ, DV, c2, use_logit_softcap>(ctx, dst);
                launched = true;
            }
        }
    };
    one(std::integral_constant<int, 0>());
    one(std::integral_constant<int, 1>());
    one(std::integral_constant<int, 2>());
    one(std::integral_constant<int, 3>());
    one(std::integral_constant<int, 4>());
    // This also catches an ncols2 of 0, such as a 512/512 node with 3 heads per K/V head gets.
    // Without the abort the node would silently stay uncomputed.
    if (!launched) {
        NABLA_ABORT("fatal error");
    }
}

// An ncols2 the pair is not built for leaves k null; ncols1 is passed on as it is, for the unit's
// own lookup to judge.
template <int DKQ, int DV> nabla_cuda_fattn_kernel_t kernel_of(int ncols1, int ncols2, bool use_logit_softcap) {
    nabla_cuda_fattn_kernel_t k = nullptr;
    const auto one = [&](auto index) {
        constexpr int c2 = k_ncols2[decltype(index)::value];
        if constexpr (nabla_cuda_fattn_tile_built_ncols1(DKQ, DV, c2, 0) != 0) {
            if (ncols2 == c2) {
                k = nabla_cuda_fattn_tile_kernel<DKQ, DV, c2>(ncols1, use_logit_softcap);
            }
        }
    };
    one(std::integral_constant<int, 0>());
    one(std::integral_constant<int, 1>());
    one(std::integral_constant<int, 2>());
    one(std::integral_constant<int, 3>());
    one(std::integral_constant<int, 4>());
    return k;
}

}   // namespace

template <int DKQ, int DV> void nabla_cuda_fattn_tile_entry(nabla_backend_cuda_context & ctx, nabla_tensor * dst) {
    if (nabla_cuda_fattn_tile_softcap(dst)) {
        run_case<DKQ, DV, true>(ctx, dst);
    } else {
        run_case<DKQ, DV, false>(ctx, dst);
    }
}

// The template body is visible only in this source file, while the route table takes the entries'
// addresses from another. A pair added there needs a line here too, or the link fails.
template void nabla_cuda_fattn_tile_entry<40, 40>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<64, 64>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<72, 72>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<80, 80>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<96, 96>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<112, 112>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<128, 128>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<192, 128>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<256, 256>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<320, 256>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<512, 512>(nabla_backend_cuda_context &, nabla_tensor *);
template void nabla_cuda_fattn_tile_entry<576, 512>(nabla_backend_cuda_context &, nabla_tensor *);
#endif

nabla_cuda_fattn_kernel_t nabla_cuda_fattn_tile_kernel_of(int dkq, int dv, int ncols1, int ncols2,
                                                          bool use_logit_softcap) {
#if !defined(NABLA_CUDA_TILE_FATTN)
    (void) dkq, (void) dv, (void) ncols1, (void) ncols2, (void) use_logit_softcap;
    return nullptr;
#else
    struct row {
        int dkq, dv;
        nabla_cuda_fattn_kernel_t (*fn)(int, int, bool);
    };
    static const row rows[] = {
        {40, 40, kernel_of<40, 40>},     {64, 64, kernel_of<64, 64>},     {72, 72, kernel_of<72, 72>},
        {80, 80, kernel_of<80, 80>},     {96, 96, kernel_of<96, 96>},     {112, 112, kernel_of<112, 112>},
        {128, 128, kernel_of<128, 128>}, {192, 128, kernel_of<192, 128>}, {256, 256, kernel_of<256, 256>},
        {320, 256, kernel_of<320, 256>}, {512, 512, kernel_of<512, 512>}, {576, 512, kernel_of<576, 512>},
    };
    for (const row & r : rows) {
        // Both sizes must match, so 192/192 yields null although 192/128 has a row.
        if (r.dkq == dkq && r.dv == dv) {
            return r.fn(ncols1, ncols2, use_logit_softcap);
        }
    }
    return nullptr;
#endif
}
