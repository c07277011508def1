// Tensor allocators: linear placement, whole-context allocation, address planning in virtual
// chunks, and the graph allocator that lets intermediate results share memory.
#include "nabla-alloc.h"
#include "nabla-backend-impl.h"
#include "base/nabla-impl.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// One cache line, the widest host vector load.
static constexpr size_t NABLA_HOST_COMPUTE_ALIGNMENT = 64;

// Rounds size up to the next multiple of alignment, which must be nonzero. For size 100 and
// alignment 32, (100 + 31) / 32 gives 4 and the result is 128. Exact multiples, zero included,
// come back unchanged.
static inline size_t nabla_align_up(size_t size, size_t alignment) {
    return (size + alignment - 1) / alignment * alignment;
}

//
// Linear allocator
//

struct nabla_tallocr nabla_tallocr_new(nabla_backend_buffer_t buffer) {
    void * base = nabla_backend_buffer_get_base(buffer);
    const size_t alignment = nabla_backend_buffer_get_alignment(buffer);
    // The mask test clears the lowest set bit: 32 & 31 is 0, while 48 & 47 is 32 and would abort.
    NABLA_ASSERT(alignment && !(alignment & (alignment - 1)));   // power of two
    // The starting offset skips bytes until base plus offset is aligned. A base ending in 0x10
    // with alignment 32 leaves a remainder of 16, so the offset is 16. The outer modulo turns a
    // full 32 into 0 when the base is already aligned.
    struct nabla_tallocr talloc = {
        /* .buffer    = */ buffer,
        /* .base      = */ base,
        /* .alignment = */ alignment,
        /* .offset    = */ (alignment - (uintptr_t) base % alignment) % alignment,
    };
    return talloc;
}

// Bump allocation: tensors go one after another and no space is ever given back. The caller must
// size the buffer for the padded sizes, because running out aborts instead of returning a status.
enum nabla_status nabla_tallocr_alloc(struct nabla_tallocr * talloc, struct nabla_tensor * tensor) {
    // Padding the size, not the address, keeps the offset aligned for the next tensor. It also
    // counts for the last one: with alignment 32, a 100-byte tensor needs 128 free bytes, so 120
    // remaining bytes are not enough.
    const size_t size = NABLA_PAD(nabla_backend_buffer_get_alloc_size(talloc->buffer, tensor), talloc->alignment);
    const size_t buffer_size = nabla_backend_buffer_get_size(talloc->buffer);
    if (talloc->offset + size > buffer_size) {
        NABLA_LOG_ERROR("%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                        "nabla_tallocr_alloc", tensor->name, size, buffer_size - talloc->offset);
        NABLA_ABORT("not enough space in the buffer");
    }
    void * addr = (char *) talloc->base + talloc->offset;
    // The offset moves before the backend call, so the range stays used even if that call returns
    // an error status.
    talloc->offset += size;
    return nabla_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

//
// Whole-context allocation
//

static struct nabla_tensor ** nabla_backend_alloc_ctx_tensors_from_buft_collect(struct nabla_context * ctx, size_t * n_out) {
    // Counts first and fills second so the array can be allocated once at its exact size. The
    // context must not gain tensors between the two walks, as the second has no bounds check. The
    // caller frees the returned array.
    size_t n = 0;
    for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != NULL; t = nabla_get_next_tensor(ctx, t)) {
        n++;
    }
    *n_out = n;
    // An empty context gives NULL with a count of 0, and a failed malloc gives NULL with the real
    // count. The callers test just the pointer and so treat both cases alike.
    if (n == 0) {
        return NULL;
    }
    const size_t nbytes = n * sizeof(struct nabla_tensor *);
    auto ** tensors = (struct nabla_tensor **) malloc(nbytes);
    if (tensors == NULL) {
        NABLA_LOG_ERROR("%s: failed to allocate %zu bytes\n", "nabla_backend_alloc_ctx_tensors_from_buft_collect", nbytes);
        return NULL;
    }
    size_t i = 0;
    for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != NULL; t = nabla_get_next_tensor(ctx, t)) {
        tensors[i++] = t;
    }
    return tensors;
}

// Allocates one buffer for the context's tensors. The context must have been created in no-alloc
// mode, so that tensor data does not already live in the context's own memory. NULL means either
// an empty context or a failure, and the caller can't tell them apart from the result.
nabla_backend_buffer_t nabla_backend_alloc_ctx_tensors_from_buft(struct nabla_context * ctx, nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(nabla_get_no_alloc(ctx) == true);
    size_t n = 0;
    struct nabla_tensor ** tensors = nabla_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    if (tensors == NULL) {
        return NULL;
    }
    nabla_backend_buffer_t buffer = nabla_backend_buft_alloc_buffer_n(buft, tensors, n);
    // Only the temporary pointer array goes away here; the tensors themselves still belong to the
    // context.
    free(tensors);
    return buffer;
}

nabla_backend_buffer_t nabla_backend_alloc_ctx_tensors(struct nabla_context * ctx, nabla_backend_t backend) {
    return nabla_backend_alloc_ctx_tensors_from_buft(ctx, nabla_backend_get_default_buffer_type(backend));
}

// Measures what the function above would request from the same buffer type, without allocating a
// buffer. An empty context yields 0, and so does a failure to build the tensor list.
size_t nabla_backend_alloc_ctx_tensors_from_buft_size(struct nabla_context * ctx, nabla_backend_buffer_type_t buft) {
    NABLA_ASSERT(nabla_get_no_alloc(ctx) == true);
    size_t n = 0;
    struct nabla_tensor ** tensors = nabla_backend_alloc_ctx_tensors_from_buft_collect(ctx, &n);
    if (tensors == NULL) {
        return 0;
    }
    const size_t size = nabla_backend_buft_get_alloc_size_n(buft, tensors, n);
    free(tensors);
    return size;
}

//
// Dynamic allocator
//

#define MAX_FREE_BLOCKS 256

// A free range inside one chunk, in bytes from the start of that chunk.
struct nabla_free_block {
    size_t offset;
    size_t size;
};

// One planned chunk. The first n_free_blocks entries are sorted by offset and neighbours are
// merged on release; both allocation and release depend on that order. A chunk that is used up
// exactly has no free blocks at all.
struct nabla_tallocr_chunk {
    struct nabla_free_block free_blocks[MAX_FREE_BLOCKS];
    int n_free_blocks;
    // High-water mark: the largest end offset ever handed out. It does not drop on release, since
    // the real buffer must hold the plan at its fullest moment.
    size_t max_size;
};

// Plans addresses without touching real memory. Chunks are created on demand and filled from index
// 0 upwards, so entries below n_chunks are set and the rest are NULL.
struct nabla_dyn_tallocr {
    size_t alignment;
    size_t max_chunk_size;
    struct nabla_tallocr_chunk * chunks[NABLA_VBUFFER_MAX_CHUNKS];
    int n_chunks;
};

struct nabla_dyn_tallocr * nabla_dyn_tallocr_new(size_t alignment, size_t max_chunk_size) {
    auto * alloc = (struct nabla_dyn_tallocr *) calloc(1, sizeof(struct nabla_dyn_tallocr));
    NABLA_ASSERT(alloc != NULL);
    alloc->alignment = alignment;
    // The tail search does signed 64-bit arithmetic on sizes and offsets, so a limit of SIZE_MAX
    // must be brought down to a value that fits int64_t.
    alloc->max_chunk_size = std::min(max_chunk_size, (size_t) INT64_MAX);
    alloc->n_chunks = 0;
    return alloc;
}

// Drops every chunk and with it the high-water marks. Addresses handed out earlier must not be
// released afterwards, because their chunk index no longer refers to anything.
void nabla_dyn_tallocr_reset(struct nabla_dyn_tallocr * alloc) {
    for (int i = 0; i < NABLA_VBUFFER_MAX_CHUNKS; i++) {
        free(alloc->chunks[i]);
        alloc->chunks[i] = NULL;
    }
    alloc->n_chunks = 0;
}

void nabla_dyn_tallocr_free(struct nabla_dyn_tallocr * alloc) {
    if (alloc == NULL) {
        return;
    }
    nabla_dyn_tallocr_reset(alloc);
    free(alloc);
}

// Closes the gap by shifting the later entries down, which preserves the offset order. Pointers to
// entries at or after idx refer to different blocks afterwards, so callers must be done with them.
static void nabla_chunk_remove_block(struct nabla_tallocr_chunk * chunk, int idx) {
    for (int j = idx; j < chunk->n_free_blocks - 1; j++) {
        chunk->free_blocks[j] = chunk->free_blocks[j + 1];
    }
    chunk->n_free_blocks--;
}

// Picks an address in three stages: a hole between used ranges, then the last free block of a
// chunk, then a new chunk. Holes come first because filling one does not raise the chunk's
// high-water mark. The size is rounded up, so offsets in a chunk stay multiples of the alignment.
struct nabla_buffer_address nabla_dyn_tallocr_alloc(struct nabla_dyn_tallocr * alloc, size_t size, const struct nabla_tensor * tensor) {
    NABLA_UNUSED(tensor);
    size = nabla_align_up(size, alloc->alignment);

    // Kept only for the error message when no stage finds a place.
    size_t max_avail = 0;
    int best_chunk = -1;
    int best_block = -1;

    // best fit among the free blocks inside the chunks (not their tails)
    for (int c = 0; c < alloc->n_chunks; c++) {
        struct nabla_tallocr_chunk * chunk = alloc->chunks[c];
        size_t best_size = SIZE_MAX;
        for (int b = 0; b < chunk->n_free_blocks - 1; b++) {
            const struct nabla_free_block * block = &chunk->free_blocks[b];
            max_avail = std::max(max_avail, block->size);
            if (block->size >= size && block->size <= best_size) {
                best_chunk = c;
                best_block = b;
                best_size = block->size;
            }
        }
    }

    // otherwise the chunk tail that wastes least of what the chunk already needs, or grows it least
    if (best_chunk == -1) {
        // Starting from INT64_MIN lets the first tail that fits win, even if it would make its
        // chunk grow.
        int64_t best_reuse = INT64_MIN;
        for (int c = 0; c < alloc->n_chunks; c++) {
            struct nabla_tallocr_chunk * chunk = alloc->chunks[c];
            if (chunk->n_free_blocks == 0) {
                continue;
            }
            const int b = chunk->n_free_blocks - 1;
            const struct nabla_free_block * block = &chunk->free_blocks[b];
            max_avail = std::max(max_avail, block->size);
            // Positive means the request fits below the high-water mark with that many bytes left
            // over; negative is the growth needed. With max_size 1024 and the tail at 768, a
            // 128-byte request gives 128 and a 512-byte request gives -256.
            const int64_t reuse = (int64_t) chunk->max_size - (int64_t) block->offset - (int64_t) size;
            // While the best candidate still grows its chunk, any higher value is better: -64
            // beats -256, and 128 beats both. Once a candidate fits without growth, only a smaller
            // non-negative value replaces it, so 64 beats 128 but -64 does not.
            if (block->size >= size && ((best_reuse < 0 && reuse > best_reuse) || (reuse >= 0 && reuse < best_reuse))) {
                best_chunk = c;
                best_block = b;
                best_reuse = reuse;
            }
        }
    }

    // otherwise a new chunk; the last possible chunk is unbounded so planning always succeeds there
    if (best_chunk == -1 && alloc->n_chunks < NABLA_VBUFFER_MAX_CHUNKS) {
        auto * chunk = (struct nabla_tallocr_chunk *) calloc(1, sizeof(struct nabla_tallocr_chunk));
        NABLA_ASSERT(chunk != NULL);
        chunk->n_free_blocks = 1;
        chunk->free_blocks[0].offset = 0;
        // A request above the chunk limit gets a chunk of exactly its own size. With a limit of
        // 1024, a 4096-byte tensor opens a 4096-byte chunk, which is then full after this one
        // allocation.
        chunk->free_blocks[0].size = alloc->n_chunks == NABLA_VBUFFER_MAX_CHUNKS - 1
            ? (size_t) INT64_MAX
            : std::max(alloc->max_chunk_size, size);
        chunk->max_size = 0;
        alloc->chunks[alloc->n_chunks] = chunk;
        best_chunk = alloc->n_chunks++;
        best_block = 0;
    }

    if (best_chunk == -1) {
        NABLA_LOG_ERROR("%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu bytes\n",
                        "nabla_dyn_tallocr_alloc", size, max_avail);
        NABLA_ABORT("graph allocation: failed to reserve memory");
    }

    struct nabla_tallocr_chunk * chunk = alloc->chunks[best_chunk];
    struct nabla_free_block * block = &chunk->free_blocks[best_block];
    // The address must be copied before the block is advanced, since the allocation takes the low
    // end of the block and the rest remains free.
    struct nabla_buffer_address addr = { best_chunk, block->offset };
    block->offset += size;
    block->size -= size;
    // An empty block must leave the list, or it would take up one of the limited slots and be seen
    // as a neighbour during merging.
    if (block->size == 0) {
        nabla_chunk_remove_block(chunk, best_block);
    }
    // For example, a 128-byte allocation at offset 0 sets the mark to 128; releasing it and
    // placing 64 bytes there leaves the mark at 128.
    chunk->max_size = std::max(chunk->max_size, addr.offset + size);
    return addr;
}

// Returns a range to its chunk. The size has to match what was allocated, before or after
// rounding, because nothing records the sizes of used ranges. The range is joined to an adjacent
// free block where there is one, otherwise inserted at its sorted place.
void nabla_dyn_tallocr_free_tensor(struct nabla_dyn_tallocr * alloc, struct nabla_buffer_address addr, size_t size) {
    size = nabla_align_up(size, alloc->alignment);
    NABLA_ASSERT(addr.chunk >= 0 && addr.chunk < alloc->n_chunks);
    struct nabla_tallocr_chunk * chunk = alloc->chunks[addr.chunk];

    for (int i = 0; i < chunk->n_free_blocks; i++) {
        struct nabla_free_block * block = &chunk->free_blocks[i];
        // The range starts where this block ends, so the block grows upwards and may now touch the
        // next one. With free blocks 0-64 and 128-256, releasing 64-128 first gives 0-128 and then
        // a single block 0-256.
        if (block->offset + block->size == addr.offset) {
            block->size += size;
            if (i < chunk->n_free_blocks - 1) {
                struct nabla_free_block * next = &chunk->free_blocks[i + 1];
                if (block->offset + block->size == next->offset) {
                    block->size += next->size;
                    nabla_chunk_remove_block(chunk, i + 1);
                }
            }
            return;
        }
        // The range ends where this block starts, so the block is extended downwards. This is also
        // how the most recently placed range at the end of a chunk flows back into the tail.
        if (addr.offset + size == block->offset) {
            block->offset = addr.offset;
            block->size += size;
            if (i > 0) {
                struct nabla_free_block * prev = &chunk->free_blocks[i - 1];
                if (prev->offset + prev->size == block->offset) {
                    prev->size += block->size;
                    nabla_chunk_remove_block(chunk, i);
                }
            }
            return;
        }
    }

    // Only an isolated range reaches this point and needs a new slot. The array has a fixed size,
    // so heavy fragmentation aborts here instead of writing past its end.
    NABLA_ASSERT(chunk->n_free_blocks < MAX_FREE_BLOCKS && "out of free blocks");
    int insert_pos = 0;
    while (insert_pos < chunk->n_free_blocks && chunk->free_blocks[insert_pos].offset < addr.offset) {
        insert_pos++;
    }
    // Moves entries from the end downwards so that none is overwritten before it has been copied.
    for (int j = chunk->n_free_blocks; j > insert_pos; j--) {
        chunk->free_blocks[j] = chunk->free_blocks[j - 1];
    }
    chunk->free_blocks[insert_pos].offset = addr.offset;
    chunk->free_blocks[insert_pos].size = size;
    chunk->n_free_blocks++;
}

int nabla_dyn_tallocr_n_chunks(const struct nabla_dyn_tallocr * alloc) {
    return alloc->n_chunks;
}

size_t nabla_dyn_tallocr_chunk_max_size(const struct nabla_dyn_tallocr * alloc, int chunk) {
    NABLA_ASSERT(chunk >= 0 && chunk < alloc->n_chunks);
    return alloc->chunks[chunk]->max_size;
}

int nabla_dyn_tallocr_chunk_n_free_blocks(const struct nabla_dyn_tallocr * alloc, int chunk) {
    NABLA_ASSERT(chunk >= 0 && chunk < alloc->n_chunks);
    return alloc->chunks[chunk]->n_free_blocks;
}

// Reads one free block for inspection. Block indices are positions in the sorted list, so any
// allocation or release may change what an index refers to.
void nabla_dyn_tallocr_chunk_free_block(const struct nabla_dyn_tallocr * alloc, int chunk, int block, size_t * offset, size_t * size) {
    NABLA_ASSERT(chunk >= 0 && chunk < alloc->n_chunks);
    NABLA_ASSERT(block >= 0 && block < alloc->chunks[chunk]->n_free_blocks);
    *offset = alloc->chunks[chunk]->free_blocks[block].offset;
    *size   = alloc->chunks[chunk]->free_blocks[block].size;
}

//
// Graph allocator
//

struct nabla_gallocr_hash_node {
    // Uses still to come, counted per source slot: a node that multiplies a tensor by itself adds
    // 2.
    int n_children;
    // View nodes into this tensor that still have uses pending. Uses of a view are counted on the
    // view itself, so both counters must reach zero before the memory can go.
    int n_views;
    int buffer_id;
    // Stays readable after the tensor's memory is released, which lets the plan be recorded once
    // the whole graph has been walked.
    struct nabla_buffer_address addr;
    // True while this tensor holds planned memory. It turns false on release and also when an
    // in-place result takes the memory over, which prevents a second release.
    bool allocated;
};

// The recorded placement of one tensor. A buffer_id of -1 marks a tensor that needed none, being
// absent, a view, or already backed by data.
struct nabla_tensor_alloc {
    int buffer_id;
    struct nabla_buffer_address addr;
    // Size the tensor had when planned. A later tensor in the same position can use the slot if it
    // needs no more than this.
    size_t size_max;
};

struct nabla_leaf_alloc {
    struct nabla_tensor_alloc leaf;
};

// Sources are recorded next to the result so that a graph can be placed from array positions
// alone, without looking tensors up in the hash table.
struct nabla_node_alloc {
    struct nabla_tensor_alloc dst;
    struct nabla_tensor_alloc src[NABLA_MAX_SRC];
};

// Keeps the address planners, the real buffers and the last recorded plan together. Ids with the
// same buffer type hold the same planner pointer and, once buffers exist, the same buffer array,
// so code that frees or adds up must handle each only once.
struct nabla_gallocr {
    nabla_backend_buffer_type_t * bufts;
    nabla_backend_buffer_t ** buffers;           // per id: NABLA_VBUFFER_MAX_CHUNKS buffers
    struct nabla_dyn_tallocr ** buf_tallocs;
    int n_buffers;

    struct nabla_hash_set hash_set;
    // Parallel to the hash set: entry i describes the tensor stored at key slot i, so both must be
    // resized together.
    struct nabla_gallocr_hash_node * hash_values;

    struct nabla_node_alloc * node_allocs;
    int n_nodes;

    struct nabla_leaf_alloc * leaf_allocs;
    int n_leafs;
};

// Sets up one planner per distinct buffer type. For types A, B, A, ids 0 and 2 share a planner and
// id 1 has its own. No real buffer is made here; that waits until a graph is reserved.
nabla_gallocr_t nabla_gallocr_new_n(nabla_backend_buffer_type_t * bufts, int n_bufs) {
    auto * galloc = (struct nabla_gallocr *) calloc(1, sizeof(struct nabla_gallocr));
    NABLA_ASSERT(galloc != NULL);

    galloc->bufts = (nabla_backend_buffer_type_t *) calloc(n_bufs, sizeof(nabla_backend_buffer_type_t));
    NABLA_ASSERT(galloc->bufts != NULL);

    galloc->buffers = (nabla_backend_buffer_t **) calloc(n_bufs, sizeof(nabla_backend_buffer_t *));
    NABLA_ASSERT(galloc->buffers != NULL);

    galloc->buf_tallocs = (struct nabla_dyn_tallocr **) calloc(n_bufs, sizeof(struct nabla_dyn_tallocr *));
    NABLA_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i] = bufts[i];
        galloc->buffers[i] = NULL;

        // ids of one buffer type plan in one address space
        for (int j = 0; j < i; j++) {
            if (bufts[i] == bufts[j]) {
                galloc->buf_tallocs[i] = galloc->buf_tallocs[j];
                break;
            }
        }
        if (galloc->buf_tallocs[i] == NULL) {
            // Host kernels read rows with 64-byte vector loads: an intermediate placed at 32 mod 64
            // splits every load across two cache lines (a decode step 25-40% slower, depending only
            // on where the layout happened to put the activations).
            size_t alignment = nabla_backend_buft_get_alignment(bufts[i]);
            if (nabla_backend_buft_is_host(bufts[i])) {
                alignment = std::max(alignment, NABLA_HOST_COMPUTE_ALIGNMENT);
            }
            const size_t max_size  = nabla_backend_buft_get_max_size(bufts[i]);
            galloc->buf_tallocs[i] = nabla_dyn_tallocr_new(alignment, max_size);
        }
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

// Releases a whole set of chunk buffers. It visits all slots, unused NULL ones included, so it
// also works on a set that was only partly filled when an allocation failed.
static void nabla_vbuffer_free(nabla_backend_buffer_t * buffers) {
    if (buffers == NULL) {
        return;
    }
    for (int c = 0; c < NABLA_VBUFFER_MAX_CHUNKS; c++) {
        nabla_backend_buffer_free(buffers[c]);
    }
    free(buffers);
}

void nabla_gallocr_free(nabla_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers != NULL) {
            bool shared = false;
            // Ids may share one buffer set, so it is released only at the first id that holds it.
            // The planners below need the same check, and releasing either twice would corrupt the
            // heap.
            for (int j = 0; j < i; j++) {
                if (galloc->buffers[j] == galloc->buffers[i]) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                nabla_vbuffer_free(galloc->buffers[i]);
            }
        }
        if (galloc->buf_tallocs != NULL) {
            bool shared = false;
            for (int j = 0; j < i; j++) {
                if (galloc->buf_tallocs[j] == galloc->buf_tallocs[i]) {
                    shared = true;
                    break;
                }
            }
            if (!shared) {
                nabla_dyn_tallocr_free(galloc->buf_tallocs[i]);
            }
        }
    }
    if (galloc->hash_set.keys != NULL || galloc->hash_set.used != NULL) {
        nabla_hash_set_free(&galloc->hash_set);
    }
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

// Finds the bookkeeping entry for a tensor, adding it on first sight. Since the values are zeroed
// before planning, a new entry starts with no uses and no memory. The table does not grow while
// planning, so returned pointers stay valid across further lookups.
static struct nabla_gallocr_hash_node * nabla_gallocr_hash_get(nabla_gallocr_t galloc, struct nabla_tensor * t) {
    const size_t i = nabla_hash_find(&galloc->hash_set, t);
    if (i == NABLA_HASHSET_FULL) {
        NABLA_ABORT("fatal error");
    }
    if (!nabla_bitset_get(galloc->hash_set.used, i)) {
        nabla_bitset_set(galloc->hash_set.used, i);
        galloc->hash_set.keys[i] = t;
    }
    return &galloc->hash_values[i];
}

// Lists the operations whose result may be written over one of their sources. Adding one requires
// that its kernels never read a source element after overwriting it in the shared memory.
static bool nabla_gallocr_is_inplace_op(enum nabla_op op) {
    switch (op) {
        case NABLA_OP_ADD:
        case NABLA_OP_ADD_ID:
        case NABLA_OP_SUB:
        case NABLA_OP_MUL:
        case NABLA_OP_DIV:
        case NABLA_OP_SQR:
        case NABLA_OP_SQRT:
        case NABLA_OP_LOG:
        case NABLA_OP_SILU_BACK:
        case NABLA_OP_RMS_NORM:
        case NABLA_OP_RMS_NORM_BACK:
        case NABLA_OP_SCALE:
        case NABLA_OP_SOFT_MAX:
        case NABLA_OP_SOFT_MAX_BACK:
        case NABLA_OP_ROPE:
        case NABLA_OP_ROPE_BACK:
        case NABLA_OP_CLAMP:
        case NABLA_OP_FILL:
        case NABLA_OP_UNARY:
            return true;
        default:
            return false;
    }
}

// Gives back the end of a block after a node took it over from a larger owner. The node's
// buffer_id must already be set, because its size is looked up through it.
static void nabla_gallocr_free_extra_space(nabla_gallocr_t galloc, struct nabla_tensor * node, struct nabla_tensor * parent) {
    struct nabla_gallocr_hash_node * hn = nabla_gallocr_hash_get(galloc, node);
    struct nabla_gallocr_hash_node * p_hn = nabla_gallocr_hash_get(galloc, parent);

    const size_t parent_size = nabla_backend_buft_get_alloc_size(galloc->bufts[p_hn->buffer_id], parent);
    const size_t node_size   = nabla_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    NABLA_ASSERT(parent_size >= node_size);

    struct nabla_dyn_tallocr * alloc = galloc->buf_tallocs[p_hn->buffer_id];
    const size_t parent_padded = nabla_align_up(parent_size, alloc->alignment);
    const size_t node_padded   = nabla_align_up(node_size, alloc->alignment);
    // With alignment 32, a parent of 1000 bytes occupies 1024 and a node of 600 occupies 608, so
    // 416 bytes at offset 608 are freed. Comparing padded sizes matters: the node's later release
    // covers only its own 608 bytes.
    if (node_padded < parent_padded) {
        struct nabla_buffer_address tail = { p_hn->addr.chunk, p_hn->addr.offset + node_padded };
        nabla_dyn_tallocr_free_tensor(alloc, tail, parent_padded - node_padded);
    }
}

// Gives a tensor its planned address, reusing a source's memory where possible. Calling it again
// for a tensor that holds memory does nothing, so the graph walk can call it freely for sources
// and inputs.
static void nabla_gallocr_allocate_node(nabla_gallocr_t galloc, struct nabla_tensor * node, int buffer_id) {
    NABLA_ASSERT(buffer_id >= 0);
    struct nabla_gallocr_hash_node * hn = nabla_gallocr_hash_get(galloc, node);

    // Tensors with memory of their own, or views into another tensor, get no range. Their
    // allocated flag stays false, which later keeps the walk from releasing memory the planner did
    // not hand out.
    if (node->data != NULL || node->buffer != NULL || hn->allocated || nabla_is_view(node)) {
        return;
    }
    hn->allocated = true;

    if (nabla_gallocr_is_inplace_op(node->op)) {
        for (int i = 0; i < NABLA_MAX_SRC; i++) {
            struct nabla_tensor * parent = node->src[i];
            if (parent == NULL) {
                continue;
            }
            // only memory this allocator handed out can be taken over; a view's memory is its source's
            struct nabla_tensor * owner = parent->view_src != NULL ? parent->view_src : parent;
            if (owner->data != NULL || owner->buffer != NULL || !nabla_gallocr_hash_get(galloc, owner)->allocated) {
                continue;
            }
            // An output must still hold its value when the graph has finished, so neither it nor a
            // view into it may be overwritten.
            if ((parent->flags & NABLA_TENSOR_FLAG_OUTPUT) ||
                (parent->view_src != NULL && (parent->view_src->flags & NABLA_TENSOR_FLAG_OUTPUT))) {
                continue;
            }
            if (!nabla_are_same_layout(node, parent)) {
                continue;
            }

            struct nabla_gallocr_hash_node * p_hn = nabla_gallocr_hash_get(galloc, parent);
            // This node's own use has not been subtracted yet, so a count of 1 means it is the
            // last user. Multiplying a tensor by itself counts 2 and therefore gets fresh memory.
            if (p_hn->n_children == 1 && p_hn->n_views == 0) {
                if (nabla_is_view(parent)) {
                    struct nabla_tensor * view_src = parent->view_src;
                    struct nabla_gallocr_hash_node * vs_hn = nabla_gallocr_hash_get(galloc, view_src);
                    // data pointers are not known yet while planning: a zero offset is what makes
                    // the view start where its source starts
                    if (vs_hn->n_views == 1 && vs_hn->n_children == 0 && parent->view_offs == 0) {
                        hn->buffer_id = vs_hn->buffer_id;
                        hn->addr = vs_hn->addr;
                        // Ownership moves to the node: with both flags cleared, the walk won't
                        // release the range when it finishes with the parent. The range is
                        // released later through the node.
                        p_hn->allocated = false;
                        vs_hn->allocated = false;
                        nabla_gallocr_free_extra_space(galloc, node, view_src);
                        return;
                    }
                } else {
                    hn->buffer_id = p_hn->buffer_id;
                    hn->addr = p_hn->addr;
                    p_hn->allocated = false;
                    nabla_gallocr_free_extra_space(galloc, node, parent);
                    return;
                }
            }
        }
    }

    const size_t size = nabla_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn->buffer_id = buffer_id;
    // No source could be reused, so the node gets a range while its sources still hold theirs. The
    // result therefore can't overlap an input that is being read.
    hn->addr = nabla_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size, node);
}

// Releases the range using the size of the tensor that now holds it. After a takeover that is the
// node's size, the excess having been freed already.
static void nabla_gallocr_free_node(nabla_gallocr_t galloc, struct nabla_tensor * node) {
    struct nabla_gallocr_hash_node * hn = nabla_gallocr_hash_get(galloc, node);
    const size_t size = nabla_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], node);
    nabla_dyn_tallocr_free_tensor(galloc->buf_tallocs[hn->buffer_id], hn->addr, size);
    hn->allocated = false;
}

// Without an id array everything goes to buffer 0, which is how a single-buffer allocator is used.
static int nabla_gallocr_id(const int * ids, int i) {
    return ids != NULL ? ids[i] : 0;
}

// Simulates running the graph in node order and assigns addresses as it goes. The first pass
// counts uses, the second allocates each node and releases sources after their last use. Counting
// must finish first, as a partial count would free memory too early.
static void nabla_gallocr_alloc_graph_impl(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                                           const int * node_buffer_ids, const int * leaf_buffer_ids) {
    // The set and its values must be cleared together, or counts from the previous graph would
    // carry over.
    nabla_hash_set_reset(&galloc->hash_set);
    memset(galloc->hash_values, 0, sizeof(struct nabla_gallocr_hash_node) * galloc->hash_set.size);

    // leafs first: their data is written before the graph runs
    for (int i = 0; i < graph->n_leafs; i++) {
        nabla_gallocr_allocate_node(galloc, graph->leafs[i], nabla_gallocr_id(leaf_buffer_ids, i));
    }

    // count uses, and place inputs before any node
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        const int id = nabla_gallocr_id(node_buffer_ids, i);

        if (nabla_is_view(node) && node->op != NABLA_OP_NONE) {
            // This holds the source's memory until the view's last use, even if nothing else reads
            // the source directly.
            nabla_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }
        // Placing inputs in this pass, before anything is released, gives each its own range, so
        // inputs can all be written before the graph runs without overwriting one another.
        if (node->flags & NABLA_TENSOR_FLAG_INPUT) {
            nabla_gallocr_allocate_node(galloc, node, id);
        }
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            struct nabla_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            nabla_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & NABLA_TENSOR_FLAG_INPUT) {
                nabla_gallocr_allocate_node(galloc, src, id);
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        const int id = nabla_gallocr_id(node_buffer_ids, i);

        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                nabla_gallocr_allocate_node(galloc, node->src[j], id);
            }
        }
        // Sources are still held at this point. For three chained nodes of 1024 bytes that can't
        // work in place, the first gets 0 and the second 1024; then the first is released and the
        // third gets 0 again. The chunk needs 2048 bytes rather than 3072.
        nabla_gallocr_allocate_node(galloc, node, id);

        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            struct nabla_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            struct nabla_gallocr_hash_node * p_hn = nabla_gallocr_hash_get(galloc, parent);
            // Releases happen only while visiting a source, so a node that nothing uses keeps its
            // range to the end and its result survives the run.
            p_hn->n_children -= 1;
            if (p_hn->n_children != 0 || p_hn->n_views != 0) {
                continue;
            }
            // A view owns no memory, so its last use only drops the source's view count. The
            // source is released here if that was the last thing holding it.
            if (nabla_is_view(parent)) {
                struct nabla_tensor * view_src = parent->view_src;
                struct nabla_gallocr_hash_node * vs_hn = nabla_gallocr_hash_get(galloc, view_src);
                vs_hn->n_views -= 1;
                if (vs_hn->n_views == 0 && vs_hn->n_children == 0 && vs_hn->allocated &&
                    !(view_src->flags & NABLA_TENSOR_FLAG_OUTPUT)) {
                    nabla_gallocr_free_node(galloc, view_src);
                }
            } else if (p_hn->allocated && !(parent->flags & NABLA_TENSOR_FLAG_OUTPUT)) {
                nabla_gallocr_free_node(galloc, parent);
            }
        }
    }
}

// Copies a tensor's placement out of the hash table, which the next planning run clears. Skipped
// tensors get impossible values, so that using the entry by mistake trips the checks in the
// placement code.
static void nabla_gallocr_plan_tensor(nabla_gallocr_t galloc, struct nabla_tensor * t, struct nabla_tensor_alloc * plan) {
    if (t == NULL || t->view_src != NULL || t->data != NULL) {
        plan->buffer_id = -1;
        plan->addr.chunk = -1;
        plan->addr.offset = SIZE_MAX;
        plan->size_max = 0;
        return;
    }
    struct nabla_gallocr_hash_node * hn = nabla_gallocr_hash_get(galloc, t);
    plan->buffer_id = hn->buffer_id;
    plan->addr = hn->addr;
    plan->size_max = nabla_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t);
}

// A chunk without a buffer counts as size 0, so any planned chunk with a nonzero size appears too
// small and triggers reallocation.
static size_t nabla_vbuffer_chunk_size(nabla_backend_buffer_t * buffers, int chunk) {
    if (buffers == NULL || buffers[chunk] == NULL) {
        return 0;
    }
    return nabla_backend_buffer_get_size(buffers[chunk]);
}

// Plans the graph, records the result and then makes the real buffers match. With no_alloc set,
// the plan is still recorded, but buffers that are too small are released and not replaced.
static bool nabla_gallocr_reserve_n_impl(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                                         const int * node_buffer_ids, const int * leaf_buffer_ids, bool no_alloc) {
    // a view's source is tracked as well and may lie outside the graph (weights a model hands out
    // as views made in its own context), so each view may bring one more key
    size_t n_keys = (size_t) graph->n_nodes + (size_t) graph->n_leafs;
    for (int i = 0; i < graph->n_nodes; i++) {
        n_keys += graph->nodes[i]->view_src != NULL;
    }
    for (int i = 0; i < graph->n_leafs; i++) {
        n_keys += graph->leafs[i]->view_src != NULL;
    }
    // A quarter more slots than keys leaves room in the table, since a full one aborts. With 100
    // nodes, 20 leafs and 10 views there are 130 keys, and 130 + 32 gives 162.
    const size_t min_hash_size = n_keys + n_keys / 4;
    if (galloc->hash_set.size < min_hash_size || galloc->hash_set.keys == NULL) {
        if (galloc->hash_set.keys != NULL || galloc->hash_set.used != NULL) {
            nabla_hash_set_free(&galloc->hash_set);
        }
        galloc->hash_set = nabla_hash_set_new(min_hash_size);
        NABLA_ASSERT(galloc->hash_set.keys != NULL);

        free(galloc->hash_values);
        // Sized from what the set really holds, not from the requested minimum, because slot
        // indices run up to hash_set.size.
        galloc->hash_values = (struct nabla_gallocr_hash_node *) malloc(sizeof(struct nabla_gallocr_hash_node) * galloc->hash_set.size);
        NABLA_ASSERT(galloc->hash_values != NULL);
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        nabla_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }

    nabla_gallocr_alloc_graph_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    // record the plan of every node and leaf so later graphs of the same shape skip planning
    if (galloc->n_nodes < graph->n_nodes || galloc->node_allocs == NULL) {
        free(galloc->node_allocs);
        // At least one element is requested because calloc of zero elements may return NULL, which
        // the assertion would take for a failure.
        galloc->node_allocs = (struct nabla_node_alloc *) calloc(std::max(graph->n_nodes, 1), sizeof(struct nabla_node_alloc));
        NABLA_ASSERT(galloc->node_allocs != NULL);
    }
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        struct nabla_node_alloc * node_alloc = &galloc->node_allocs[i];
        nabla_gallocr_plan_tensor(galloc, node, &node_alloc->dst);
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            nabla_gallocr_plan_tensor(galloc, node->src[j], &node_alloc->src[j]);
        }
    }

    if (galloc->n_leafs < graph->n_leafs || galloc->leaf_allocs == NULL) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (struct nabla_leaf_alloc *) calloc(std::max(graph->n_leafs, 1), sizeof(struct nabla_leaf_alloc));
        NABLA_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        nabla_gallocr_plan_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }

    // make real buffers as large as each planned chunk
    for (int i = 0; i < galloc->n_buffers; i++) {
        struct nabla_dyn_tallocr * alloc = galloc->buf_tallocs[i];

        bool shared = false;
        // An earlier id with the same planner has already been handled, so its buffers are simply
        // taken over, including NULL after a size-only run.
        for (int j = 0; j < i; j++) {
            if (galloc->buf_tallocs[j] == alloc) {
                galloc->buffers[i] = galloc->buffers[j];
                shared = true;
                break;
            }
        }
        if (shared) {
            continue;
        }

        // Buffers are kept when each planned chunk fits, so smaller graphs reuse them. If existing
        // chunks hold 1024 bytes and the plan needs 1536, the whole set is replaced, not just that
        // chunk.
        bool renew = galloc->buffers[i] == NULL;
        for (int c = 0; c < alloc->n_chunks && !renew; c++) {
            if (nabla_vbuffer_chunk_size(galloc->buffers[i], c) < alloc->chunks[c]->max_size) {
                renew = true;
            }
        }
        if (!renew) {
            continue;
        }

        // The old set is released before the new one is requested, so the two don't have to fit in
        // memory together. Tensors still placed in the old buffers lose their data.
        nabla_backend_buffer_t * old = galloc->buffers[i];
        if (old != NULL) {
            // no id may keep pointing at the buffers being released
            for (int j = 0; j < galloc->n_buffers; j++) {
                if (galloc->buffers[j] == old) {
                    galloc->buffers[j] = NULL;
                }
            }
            nabla_vbuffer_free(old);
        }
        if (no_alloc) {
            continue;
        }

        auto * buffers = (nabla_backend_buffer_t *) calloc(NABLA_VBUFFER_MAX_CHUNKS, sizeof(nabla_backend_buffer_t));
        NABLA_ASSERT(buffers != NULL);
        for (int c = 0; c < alloc->n_chunks; c++) {
            buffers[c] = nabla_backend_buft_alloc_buffer(galloc->bufts[i], alloc->chunks[c]->max_size);
            if (buffers[c] == NULL) {
                size_t total = 0;
                for (int k = 0; k < alloc->n_chunks; k++) {
                    total += alloc->chunks[k]->max_size;
                }
                nabla_vbuffer_free(buffers);
                NABLA_LOG_ERROR("%s: failed to allocate %s buffer of size %zu\n", "nabla_gallocr_reserve_n_impl",
                                nabla_backend_buft_name(galloc->bufts[i]), total);
                // The id is left with NULL buffers, although the plan is already recorded. The fit
                // check looks for this, so a later allocation attempt reserves again instead of
                // using missing memory.
                return false;
            }
            nabla_backend_buffer_set_usage(buffers[c], NABLA_BACKEND_BUFFER_USAGE_COMPUTE);
        }
        galloc->buffers[i] = buffers;
    }
    return true;
}

// Plans with a representative graph, usually the largest expected, so later graphs that fit need
// no new buffers. On false, the allocator can still be freed or reserved again.
bool nabla_gallocr_reserve_n(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                             const int * node_buffer_ids, const int * leaf_buffer_ids) {
    return nabla_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, false);
}

// Reports the planned bytes per id without creating buffers. Ids that share a planner each report
// its full total, so adding up the array counts that memory more than once. Existing buffers that
// are too small for this plan are released.
void nabla_gallocr_reserve_n_size(nabla_gallocr_t galloc, struct nabla_cgraph * graph,
                                  const int * node_buffer_ids, const int * leaf_buffer_ids, size_t * sizes) {
    NABLA_ASSERT(nabla_gallocr_reserve_n_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids, true));
    for (int i = 0; i < galloc->n_buffers; i++) {
        sizes[i] = 0;
        struct nabla_dyn_tallocr * alloc = galloc->buf_tallocs[i];
        for (int c = 0; c < alloc->n_chunks; c++) {
            sizes[i] += alloc->chunks[c]->max_size;
        }
    }
}

// Tells whether one tensor can use its recorded slot. Tensors with data and views always pass, as
// they need no slot. A tensor that does need one fails if it was planned without a slot, if its
// buffer is missing, or if it has outgrown the planned size.
static bool nabla_gallocr_plan_fits(nabla_gallocr_t galloc, const struct nabla_tensor * t, const struct nabla_tensor_alloc * plan) {
    if (t->data != NULL || t->view_src != NULL) {
        return true;
    }
    if (plan->buffer_id < 0) {
        return false;
    }
    // a failed reservation, or a size-only one, can leave the planned chunk without a buffer
    nabla_backend_buffer_t * buffers = galloc->buffers[plan->buffer_id];
    if (buffers == NULL || plan->addr.chunk < 0 || buffers[plan->addr.chunk] == NULL) {
        return false;
    }
    return plan->size_max >= nabla_backend_buft_get_alloc_size(galloc->bufts[plan->buffer_id], t);
}

// Compares tensor counts, sizes and the presence of buffers with the recorded plan. How the nodes
// are connected is not compared, so the plan is meant for graphs of the same structure.
static bool nabla_gallocr_needs_realloc(nabla_gallocr_t galloc, struct nabla_cgraph * graph) {
    // The counts must be checked first, since the loops below index the recorded arrays by the new
    // graph's positions.
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        const struct nabla_node_alloc * node_alloc = &galloc->node_allocs[i];
        if (!nabla_gallocr_plan_fits(galloc, node, &node_alloc->dst)) {
            return true;
        }
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            if (node->src[j] != NULL && !nabla_gallocr_plan_fits(galloc, node->src[j], &node_alloc->src[j])) {
                return true;
            }
        }
    }
    // a leaf that had data when the plan was made but lost it since has no place in the plan
    for (int i = 0; i < graph->n_leafs; i++) {
        if (!nabla_gallocr_plan_fits(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf)) {
            return true;
        }
    }
    return false;
}

// Turns a planned offset into a real address and binds the tensor to it. A tensor that occurs
// several times is bound once, because later visits find its data set.
static void nabla_gallocr_init_tensor(nabla_gallocr_t galloc, struct nabla_tensor * tensor, const struct nabla_tensor_alloc * plan) {
    if (tensor->view_src != NULL) {
        // A view takes its address from its source, so the source must be bound first. If the
        // source has no buffer yet, the view is left as it is.
        if (tensor->buffer == NULL && tensor->view_src->buffer != NULL) {
            const enum nabla_status status = nabla_backend_view_init(tensor);
            NABLA_ASSERT(status == NABLA_STATUS_SUCCESS);
        }
        return;
    }
    if (tensor->data != NULL) {
        return;
    }
    NABLA_ASSERT(plan->buffer_id >= 0 && plan->addr.chunk >= 0 && plan->addr.chunk < NABLA_VBUFFER_MAX_CHUNKS);
    nabla_backend_buffer_t * buffers = galloc->buffers[plan->buffer_id];
    NABLA_ASSERT(buffers != NULL && buffers[plan->addr.chunk] != NULL);
    nabla_backend_buffer_t buffer = buffers[plan->addr.chunk];
    void * addr = (char *) nabla_backend_buffer_get_base(buffer) + plan->addr.offset;
    const enum nabla_status status = nabla_backend_tensor_alloc(buffer, tensor, addr);
    NABLA_ASSERT(status == NABLA_STATUS_SUCCESS);
}

// Binds a graph to the reserved buffers, planning again only when the recorded plan doesn't fit.
bool nabla_gallocr_alloc_graph(nabla_gallocr_t galloc, struct nabla_cgraph * graph) {
    if (nabla_gallocr_needs_realloc(galloc, graph)) {
        // With several buffers the planner can't know which id each node belongs to. The caller
        // then has to call nabla_gallocr_reserve_n with the id arrays and try again.
        if (galloc->n_buffers != 1) {
            return false;
        }
        if (!nabla_gallocr_reserve_n_impl(galloc, graph, NULL, NULL, false)) {
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] == NULL) {
            continue;
        }
        for (int c = 0; c < NABLA_VBUFFER_MAX_CHUNKS; c++) {
            // Chunk buffers are filled from index 0 without gaps, so the first NULL ends the set.
            if (galloc->buffers[i][c] == NULL) {
                break;
            }
            nabla_backend_buffer_reset(galloc->buffers[i][c]);
        }
    }

    // Leafs are bound first, then each node's sources before the node itself, so that a view finds
    // its source already placed.
    for (int i = 0; i < graph->n_leafs; i++) {
        nabla_gallocr_init_tensor(galloc, graph->leafs[i], &galloc->leaf_allocs[i].leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct nabla_tensor * node = graph->nodes[i];
        const struct nabla_node_alloc * node_alloc = &galloc->node_allocs[i];
        for (int j = 0; j < NABLA_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                nabla_gallocr_init_tensor(galloc, node->src[j], &node_alloc->src[j]);
            }
        }
        nabla_gallocr_init_tensor(galloc, node, &node_alloc->dst);
    }
    return true;
}

// Returns the real buffer size for an id, not the planned size. If two ids share a 1024-byte set,
// the first reports 1024 and the second 0, so a sum over ids counts it once.
size_t nabla_gallocr_get_buffer_size(nabla_gallocr_t galloc, int buffer_id) {
    NABLA_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == NULL) {
        return 0;
    }
    for (int i = 0; i < buffer_id; i++) {
        if (galloc->buffers[i] == galloc->buffers[buffer_id]) {
            return 0;
        }
    }
    size_t size = 0;
    for (int c = 0; c < NABLA_VBUFFER_MAX_CHUNKS; c++) {
        if (galloc->buffers[buffer_id][c] == NULL) {
            break;
        }
        size += nabla_backend_buffer_get_size(galloc->buffers[buffer_id][c]);
    }
    return size;
}
