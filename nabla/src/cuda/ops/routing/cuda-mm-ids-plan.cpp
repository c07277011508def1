// The expert sort's decisions: which path, which instance, chunking and the sorter's shared memory.
#include "base/nabla-impl.h"
#include "cuda-mm-ids.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

// A set value that is not a number parses to 0, so it acts as an explicit 0 and not as unset. A
// negative number acts like unset, because both choosers only test the sign.
int nabla_cuda_mm_ids_parse_sort_env(const char * value) { return value == nullptr ? -1 : atoi(value); }

// The environment is read at the first call, so a later change to the variable has no effect in
// this process. Concurrent first callers wait in call_once until the value is stored.
int nabla_cuda_mm_ids_sort_env() {
    static int value = 0;
    static std::once_flag once;
    std::call_once(once, [] { value = nabla_cuda_mm_ids_parse_sort_env(getenv("NABLA_CUDA_MM_IDS_SORT")); });
    return value;
}

// Each count returned here needs a matching case in instance_of, since the entries call through
// the looked-up pointer directly. 0 is itself an instance, the one that takes the slot count at
// run time.
int nabla_cuda_mm_ids_instance(int64_t n_expert_used) {
    switch (n_expert_used) {
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
        case 16:
        case 32: return (int) n_expert_used;
        default: return 0;
    }
}

bool nabla_cuda_mm_ids_counting_sort_possible(int64_t n_experts, size_t smpb) {
    return n_experts >= 0 && (size_t) n_experts * 4 <= smpb;
}

bool nabla_cuda_mm_ids_choose_counting_sort(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used, size_t smpb,
                                            size_t smpbo, int env) {
    if (n_tokens <= 0 || !nabla_cuda_mm_ids_counting_sort_possible(n_experts, smpb)) {
        return false;
    }
    // The first three tests hold even when the switch is 0. The token and slot limits keep inputs
    // away from the one-launch planner, whose asserts on its 22 and 10 bit fields would stop them.
    // Only then does the switch decide, or the 512 token threshold when it is negative.
    return (size_t) (4 * n_tokens) > smpbo || n_tokens >= (int64_t(1) << 22) || n_expert_used >= 1024 || env > 0 ||
           (env < 0 && n_tokens >= 512);
}

bool nabla_cuda_mm_ids_use_counting_sort_on(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used, size_t smpb,
                                            int env) {
    if (n_tokens == 0 || !nabla_cuda_mm_ids_counting_sort_possible(n_experts, smpb)) {
        return false;
    }
    // Here the switch has the last word: 0 refuses the device sort at every size, unlike in the
    // helper's choice above.
    if (env >= 0) {
        return env > 0;
    }
    // The work estimate is the product of all three sizes: 64 experts, 32 tokens and 8 slots give
    // exactly 16384 and pass.
    return n_experts * n_tokens * n_expert_used >= 16384;
}

nabla_cuda_mm_ids_chunks nabla_cuda_mm_ids_chunking(int64_t n_tokens, int nsm) {
    nabla_cuda_mm_ids_chunks c = {16, 0};
    c.n_chunks = (n_tokens + c.chunk - 1) / c.chunk;
    // With 20000 tokens and 100 multiprocessors the limit is 800 chunks: 16 tokens give 1250
    // chunks, 32 give 625, and the loop stops. nsm must be at least 1, because a positive token
    // count never yields fewer than one chunk.
    while (c.n_chunks > 8 * (int64_t) nsm) {
        c.chunk *= 2;
        c.n_chunks = (n_tokens + c.chunk - 1) / c.chunk;
    }
    return c;
}

nabla_cuda_mm_ids_helper_plan nabla_cuda_plan_mm_ids_helper(int64_t n_experts, int64_t n_tokens, int64_t n_expert_used,
                                                            size_t smpbo, int warp_size) {
    nabla_cuda_mm_ids_helper_plan p;
    p.instance = nabla_cuda_mm_ids_instance(n_expert_used);
    // the sorter's store packs a pair into one word: 22 bits of token, 10 of slot
    NABLA_ASSERT(n_tokens < (1 << 22) && "too few bits in mm_ids_helper_store");
    const int64_t n_expert_used_var = n_expert_used;
    // The compiled slot counts end at 32 and fit 10 bits anyway, so only the run-time instance
    // needs the check.
    if (p.instance == 0) {
        NABLA_ASSERT(n_expert_used_var < (1 << 10) && "too few bits in mm_ids_helper_store");
    }
    const size_t store =
        p.instance == 0 ? 4 * (size_t) std::max<int64_t>(n_expert_used, warp_size) : 16 * (size_t) warp_size;
    // The subtraction is unsigned, so store must not exceed smpbo; the sum then never passes
    // smpbo. With 8 slots, a warp size of 32 and 100 tokens, store is 512 and the total 912 bytes,
    // given enough smpbo.
    p.nbytes_shared = store + std::min<size_t>(4 * (size_t) n_tokens, smpbo - store);
    p.grid = dim3((uint32_t) n_experts, 1, 1);
    p.block = dim3((uint32_t) warp_size, 1, 1);
    return p;
}

// The main records come first, then one tail record per expert, as nabla_cuda_mm_ids_expert_tiles
// indexes them. 100 pairs in tiles of 32 with 8 experts need 4 + 8 = 12 records.
int64_t nabla_cuda_mm_ids_n_tile_specs(int64_t J, int64_t t_w, int64_t n_experts) {
    return (J + t_w - 1) / t_w + n_experts;
}
