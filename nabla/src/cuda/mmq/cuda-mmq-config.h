#pragma once
// The tile configurations of the quantized tile products: which (type, tile width, bounds-checked
// variant) exists on which GPU class, with its block size, tile height, weight-tile layout, k-step
// and whether the stream-k split applies; the dynamic shared memory a launch needs and the tile
// width a product takes. The product's entry and every instance launcher ask the same lookup, so
// both sides agree on one request.
#include "core/cuda-arch.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>

struct nabla_cuda_mmq_config {
    nabla_type type;   // NABLA_TYPE_COUNT: no configuration for the request (read nothing else)
    int32_t nthreads;
    int32_t blocks_per_sm;
    int32_t mmq_y;   // weight rows per tile
    int32_t mmq_x;   // destination columns per tile (the kernel width J)
    int32_t x_layout;
    int32_t k_tile;   // values of the shared dimension per main-loop iteration
    bool stream_k;
    bool fallback;   // the bounds-checked variant
};

using mmq_tile_config = nabla_cuda_mmq_config;

// Every decision below depends on the architectures device code exists for: the `_in` forms take
// that list, the plain forms use the compiled one.

// Devices of cc 1200 up to below 1300 whose compiled architecture is 12.x have the fp4 path.
bool fp4_mma_available_in(int cc, nabla_cuda_arch_list archs);
bool fp4_mma_available(int cc);

nabla_cuda_mmq_config mmq_get_config_in(nabla_type type, int mmq_x, bool fallback, int cc, int precision,
                                        nabla_cuda_arch_list archs);
nabla_cuda_mmq_config mmq_get_config(nabla_type type, int mmq_x, bool fallback, int cc, int precision);

struct nabla_cuda_mmq_tile_words {
    int32_t quants;
    int32_t scales;
    int32_t subscales;
};

// The weight tile in 32-bit words without tensor-core tiles (integer dot-product layout).
nabla_cuda_mmq_tile_words mmq_x_tile_words(nabla_type type, int mmq_y);
// Words per weight row in the tensor-core tile of a layout class; 0 outside 0..6.
int mmq_x_layout_row_words(int x_layout);

// Bytes of dynamic shared memory of one block: column ids, the activation tile (one 144-byte
// block per column, whole passes of 4-byte stores) and the weight tile.
size_t mmq_get_nbytes_shared_in(const nabla_cuda_mmq_config & config, int cc, nabla_cuda_arch_list archs);
size_t mmq_get_nbytes_shared(const nabla_cuda_mmq_config & config, int cc);

// The narrowest width that reaches the fewest column tiles within smpbo bytes; 0 when none fits.
// nthreads, when given, receives the chosen configuration's block size.
int nabla_cuda_mmq_get_j_best_in(nabla_type type, int64_t ncols, bool fallback, int cc, size_t smpbo, int precision,
                                 int * nthreads, nabla_cuda_arch_list archs);
int nabla_cuda_mmq_get_j_best(nabla_type type, int64_t ncols, bool fallback, int cc, size_t smpbo, int precision,
                              int * nthreads);
