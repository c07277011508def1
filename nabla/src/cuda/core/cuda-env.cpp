/*
 * Turns environment variables into switches and one number. Each cached reader passes getenv's
 * result to a parse function and keeps the answer in a function-local static, so a change to the
 * variable after the first call has no effect. The parse functions keep no state and can be called
 * with different values.
 */
#include "cuda-env.h"

#include <cstdlib>

bool nabla_cuda_env_is_set(const char * value) { return value != nullptr; }

bool nabla_cuda_env_is_nonzero(const char * value) { return value != nullptr && atoi(value) != 0; }

// The default applies only to an unset variable: "abc" gives 0, not 32.
int nabla_cuda_parse_offload_min_batch(const char * value) { return value != nullptr ? atoi(value) : 32; }

// Unset means on, but an empty or non-numeric value parses as 0 and means off.
bool nabla_cuda_parse_pdl(const char * value) { return value == nullptr || atoi(value) != 0; }

bool nabla_cuda_env_p2p() {
    static const bool on = nabla_cuda_env_is_set(getenv("NABLA_CUDA_P2P"));
    return on;
}

bool nabla_cuda_env_no_pinned() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_NO_PINNED"));
    return on;
}

bool nabla_cuda_env_pool_debug() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_POOL_DEBUG"));
    return on;
}

bool nabla_cuda_env_register_host() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_REGISTER_HOST"));
    return on;
}

bool nabla_cuda_env_unified_memory() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_ENABLE_UNIFIED_MEMORY"));
    return on;
}

bool nabla_cuda_env_pdl() {
    static const bool on = nabla_cuda_parse_pdl(getenv("NABLA_CUDA_PDL"));
    return on;
}

int nabla_cuda_env_offload_min_batch() {
    static const int n = nabla_cuda_parse_offload_min_batch(getenv("NABLA_OP_OFFLOAD_MIN_BATCH"));
    return n;
}

bool nabla_cuda_env_disable_banded_mma() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_DISABLE_BANDED_MMA"));
    return on;
}

bool nabla_cuda_env_banded_no_quant_tiles() {
    static const bool on = nabla_cuda_env_is_nonzero(getenv("NABLA_CUDA_BANDED_NO_QUANT_TILES"));
    return on;
}
