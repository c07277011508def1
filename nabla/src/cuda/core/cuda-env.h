#pragma once
// The CUDA backend's environment switches. Each cached reader looks at its variable once per
// process; the parse functions behind them take the raw value (null when unset).

// Set at all, whatever the value (also empty or "0").
bool nabla_cuda_env_is_set(const char * value);
// Set and its leading decimal integer (as atoi) is not 0: "0" and non-numeric text are off.
bool nabla_cuda_env_is_nonzero(const char * value);
// NABLA_OP_OFFLOAD_MIN_BATCH: atoi of the value (zero and negative values kept); 32 when unset.
int nabla_cuda_parse_offload_min_batch(const char * value);
// NABLA_CUDA_PDL: on when unset, else when the value is non-zero.
bool nabla_cuda_parse_pdl(const char * value);

bool nabla_cuda_env_p2p();                // NABLA_CUDA_P2P
bool nabla_cuda_env_no_pinned();          // NABLA_CUDA_NO_PINNED
bool nabla_cuda_env_pool_debug();         // NABLA_CUDA_POOL_DEBUG
bool nabla_cuda_env_register_host();      // NABLA_CUDA_REGISTER_HOST
bool nabla_cuda_env_unified_memory();     // NABLA_CUDA_ENABLE_UNIFIED_MEMORY
bool nabla_cuda_env_pdl();                // NABLA_CUDA_PDL
int nabla_cuda_env_offload_min_batch();   // NABLA_OP_OFFLOAD_MIN_BATCH

// The banded attention switches: NABLA_CUDA_DISABLE_BANDED_MMA turns its tensor-core kernels off,
// NABLA_CUDA_BANDED_NO_QUANT_TILES has them read q4_0 and q8_0 K/V through half-precision copies.
bool nabla_cuda_env_disable_banded_mma();
bool nabla_cuda_env_banded_no_quant_tiles();
