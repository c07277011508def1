#pragma once
// Tensor allocators: linear placement in one buffer, whole-context allocation, the dynamic
// planning allocator and the graph allocator.
#include "nabla-backend.h"

#include <cstddef>
#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

//
// Linear allocator: consecutive aligned addresses inside one existing buffer
//

struct nabla_tallocr {
    nabla_backend_buffer_t buffer;
    void * base;
    size_t alignment;
    size_t offset;
};

struct nabla_tallocr nabla_tallocr_new(nabla_backend_buffer_t buffer);
enum nabla_status    nabla_tallocr_alloc(struct nabla_tallocr * talloc, struct nabla_tensor * tensor);

//
// Whole-context allocation (the context must be no-alloc)
//

nabla_backend_buffer_t nabla_backend_alloc_ctx_tensors_from_buft(struct nabla_context * ctx, nabla_backend_buffer_type_t buft);
nabla_backend_buffer_t nabla_backend_alloc_ctx_tensors(struct nabla_context * ctx, nabla_backend_t backend);
size_t                 nabla_backend_alloc_ctx_tensors_from_buft_size(struct nabla_context * ctx, nabla_backend_buffer_type_t buft);

//
// Dynamic allocator: plans (chunk, offset) addresses in up to 16 virtual chunks, touches no memory
//

#define NABLA_VBUFFER_MAX_CHUNKS 16

struct nabla_buffer_address {
    int32_t chunk;
    size_t  offset;
};

struct nabla_dyn_tallocr;

struct nabla_dyn_tallocr *  nabla_dyn_tallocr_new(size_t alignment, size_t max_chunk_size);
void                        nabla_dyn_tallocr_free(struct nabla_dyn_tallocr * alloc);
void                        nabla_dyn_tallocr_reset(struct nabla_dyn_tallocr * alloc);
struct nabla_buffer_address nabla_dyn_tallocr_alloc(struct nabla_dyn_tallocr * alloc, size_t size, const struct nabla_tensor * tensor);
void                        nabla_dyn_tallocr_free_tensor(struct nabla_dyn_tallocr * alloc, struct nabla_buffer_address addr, size_t size);
// Inspection: number of chunks opened, a chunk's required size and its free blocks.
int                         nabla_dyn_tallocr_n_chunks(const struct nabla_dyn_tallocr * alloc);
size_t                      nabla_dyn_tallocr_chunk_max_size(const struct nabla_dyn_tallocr * alloc, int chunk);
int                         nabla_dyn_tallocr_chunk_n_free_blocks(const struct nabla_dyn_tallocr * alloc, int chunk);
void                        nabla_dyn_tallocr_chunk_free_block(const struct nabla_dyn_tallocr * alloc, int chunk, int block,
                                                               size_t * offset, size_t * size);

//
// Graph allocator
//

typedef struct nabla_gallocr * nabla_gallocr_t;

nabla_gallocr_t nabla_gallocr_new_n(nabla_backend_buffer_type_t * bufts, int n_bufs);
void            nabla_gallocr_free(nabla_gallocr_t galloc);

// Plans the graph and creates buffers large enough for it; false when a buffer cannot be created.
bool nabla_gallocr_reserve_n(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                             const int * node_buffer_ids, const int * leaf_buffer_ids);
// Plans without creating buffers; writes the bytes each buffer id needs into sizes[n_bufs].
void nabla_gallocr_reserve_n_size(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                                  const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes);

// Places every tensor of the graph at its planned address; with a single buffer id the graph is
// planned again when it no longer fits. False when a new reservation is needed and was not made.
bool   nabla_gallocr_alloc_graph(nabla_gallocr_t galloc, struct nabla_cgraph * graph);
size_t nabla_gallocr_get_buffer_size(nabla_gallocr_t galloc, int buffer_id);

#ifdef __cplusplus
}
#endif
