// The expert sort's entries: the path choice on the current device, then the instances.
#include "base/nabla-impl.h"
#include "core/cuda-device-info.h"
#include "core/cuda-fastdiv.h"
#include "cuda-mm-ids-kernels.h"

namespace {

// Turns a run-time instance number into a template argument. Naming F<n>::fn in a case makes the
// program refer to that launch function, which the header only declares, so each case needs an
// instantiation to link against. F<0>::fn can give the return type because all instances share one
// pointer type.
template <template <int> class F> auto instance_of(int instance) -> decltype(F<0>::fn) {
    switch (instance) {
        case 0: return F<0>::fn;
        case 2: return F<2>::fn;
        case 4: return F<4>::fn;
        case 6: return F<6>::fn;
        case 8: return F<8>::fn;
        case 10: return F<10>::fn;
        case 16: return F<16>::fn;
        case 32: return F<32>::fn;
        default: return nullptr;
    }
}

// A function template cannot be passed as a template template argument, so these structs wrap the
// launch functions for instance_of.
template <int n> struct helper_fn { static constexpr nabla_cuda_mm_ids_helper_fn fn = launch_mm_ids_helper<n>; };
template <int n> struct counting_fn {
    static constexpr nabla_cuda_mm_ids_counting_fn fn = launch_mm_ids_counting_sort<n>;
};

// The entry follows the device that is current at the call, so the caller must have selected the
// stream's device beforehand.
const nabla_cuda_device_entry & current_device() { return nabla_cuda_info().devices[nabla_cuda_get_device()]; }

bool mm_ids_counting_sort_possible(int64_t n_experts) {
    return nabla_cuda_mm_ids_counting_sort_possible(n_experts, current_device().smpb);
}

}   // namespace

nabla_cuda_mm_ids_helper_fn nabla_cuda_mm_ids_helper_instance(int instance) { return instance_of<helper_fn>(instance); }

nabla_cuda_mm_ids_counting_fn nabla_cuda_mm_ids_counting_instance(int instance) {
    return instance_of<counting_fn>(instance);
}

bool nabla_cuda_mm_ids_use_counting_sort(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used) {
    // Answers for an empty batch before the device or the environment is looked at.
    if (n_tokens == 0) {
        return false;
    }
    return nabla_cuda_mm_ids_use_counting_sort_on(n_experts, n_tokens, n_expert_used, current_device().smpb,
                                                  nabla_cuda_mm_ids_sort_env());
}

void nabla_cuda_mm_ids_counting_sort(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                     int32_t * bounds, int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                     int64_t ne11, int64_t si1, int64_t sis1, bool broadcast, cudaStream_t stream) {
    const nabla_cuda_device_entry & dev = current_device();
    // An empty batch is fatal here, so callers filter it out first, as both choosers do.
    NABLA_ASSERT(n_tokens > 0 && mm_ids_counting_sort_possible(n_experts));
    nabla_cuda_mm_ids_counting_instance(nabla_cuda_mm_ids_instance(n_expert_used))(
        pool, ids, ids_src1, ids_dst, bounds, n_experts, n_tokens, n_expert_used, ne11, si1, sis1, broadcast, dev.nsm,
        dev.warp_size, stream);
}

void nabla_cuda_launch_mm_ids_helper(nabla_cuda_pool & pool, const int32_t * ids, int32_t * ids_src1, int32_t * ids_dst,
                                     nabla_cuda_mm_id_tile_spec * tile_specs, int64_t n_experts, int64_t n_tokens,
                                     int64_t n_expert_used, int64_t ne11, int64_t t_w, int64_t si1, int64_t sis1,
                                     bool broadcast, cudaStream_t stream) {
    const nabla_cuda_device_entry & dev = current_device();
    // The triple also carries t_w itself in z, which the tile cutting reads back.
    const uint3 t_w_fd = nabla_cuda_fastdiv_init((uint64_t) t_w);
    if (nabla_cuda_mm_ids_choose_counting_sort(n_experts, n_tokens, n_expert_used, dev.smpb, dev.smpbo,
                                               nabla_cuda_mm_ids_sort_env())) {
        // The sort writes bounds and the tile launch reads them, so both go to the same stream in
        // this order. The allocation is held until both have been issued.
        nabla_cuda_pool_alloc<int32_t> bounds(pool, (size_t) n_experts + 1);
        nabla_cuda_mm_ids_counting_sort(pool, ids, ids_src1, ids_dst, bounds.get(), n_experts, n_tokens, n_expert_used,
                                        ne11, si1, sis1, broadcast, stream);
        nabla_cuda_mm_ids_tile_spec_launch(bounds.get(), tile_specs, n_experts, n_tokens * n_expert_used, t_w_fd,
                                           stream);
        // Picks up a failure of the tile launch; the sort's own launches are already checked one
        // by one.
        CUDA_CHECK(cudaGetLastError());
        return;
    }
    // Reached also when the counting sort was wanted but its counts do not fit shared memory; the
    // planner's asserts then stop a batch too large for the packed word.
    const nabla_cuda_mm_ids_helper_plan p =
        nabla_cuda_plan_mm_ids_helper(n_experts, n_tokens, n_expert_used, dev.smpbo, dev.warp_size);
    // The whole smpbo goes along beside the plan because the launcher sets it as the instance's
    // limit once per device, while p.nbytes_shared is the amount for this one launch.
    nabla_cuda_mm_ids_helper_instance(p.instance)(p, ids, ids_src1, ids_dst, tile_specs, n_tokens, n_expert_used, ne11,
                                                  t_w_fd, si1, sis1, broadcast, dev.smpbo, stream);
}

// in must be a permutation of 0 to len - 1, otherwise some entries of out stay unwritten or are
// written twice. For in = {2, 0, 1} the result is {1, 2, 0}.
void nabla_cuda_mm_ids_invert(const int32_t * in, int32_t * out, int64_t len, cudaStream_t stream) {
    if (len <= 0) {
        return;
    }
    nabla_cuda_mm_ids_invert_launch(in, out, len, stream);
}
