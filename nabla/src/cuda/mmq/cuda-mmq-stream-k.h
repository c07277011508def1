#pragma once
// The stream-k split of a quantized tile product, the same arithmetic in the main kernel, the
// fix-up kernel and the host tests. Work unit u = tile * blocks_per_row + weight block; block b
// owns the units [start(b), start(b + 1)); shares inside a tile start on whole k-steps of s blocks.
#include "base/nabla-host-device.h"
#include "core/cuda-fastdiv.h"

#include <cstdint>

// units < 2^30 and b <= nblocks < 2^30 (the launcher's check), so the product fits 64 bits.
NABLA_HOST_DEVICE inline uint32_t mmq_stream_k_start(int64_t b, uint32_t units, int64_t nblocks,
                                                     const uint3 blocks_per_row_fd, uint32_t s) {
    const uint32_t v = (uint32_t) (((int64_t) units * b) / nblocks);
    return v - (nabla_cuda_fastmodulo(v, blocks_per_row_fd) & (s - 1));
}

// The walk of one block over its share: the tiles it finishes, then perhaps one it leaves unfinished.
struct mmq_stream_k_cursor {
    uint32_t u;          // the current unit
    uint32_t e;          // the end of the share
    uint32_t kb_start;   // the tile's first weight block in this share
    uint32_t kb_stop;    // the end of the tile's weight blocks in this share
};

NABLA_HOST_DEVICE inline mmq_stream_k_cursor mmq_stream_k_begin(uint32_t start, uint32_t stop,
                                                                const uint3 blocks_per_row_fd) {
    const uint32_t bpr = blocks_per_row_fd.z;
    const uint32_t kb_start = nabla_cuda_fastmodulo(start, blocks_per_row_fd);
    const uint32_t left = stop - start;
    return {start, stop, kb_start, kb_start + left < bpr ? kb_start + left : bpr};
}

// Whether the cursor stands in a tile its share reaches the end of.
NABLA_HOST_DEVICE inline bool mmq_stream_k_finishes(const mmq_stream_k_cursor & c, const uint3 blocks_per_row_fd) {
    return c.u < c.e && c.kb_stop == blocks_per_row_fd.z;
}

NABLA_HOST_DEVICE inline uint32_t mmq_stream_k_tile(const mmq_stream_k_cursor & c, const uint3 blocks_per_row_fd) {
    return nabla_cuda_fastdiv(c.u, blocks_per_row_fd);
}

// On to the first unit of the next tile.
NABLA_HOST_DEVICE inline void mmq_stream_k_next(mmq_stream_k_cursor & c, const uint3 blocks_per_row_fd) {
    const uint32_t bpr = blocks_per_row_fd.z;
    c.u = (mmq_stream_k_tile(c, blocks_per_row_fd) + 1) * bpr;
    c.kb_start = 0;
    const uint32_t left = c.u < c.e ? c.e - c.u : 0;
    c.kb_stop = left < bpr ? left : bpr;
}

// Whether block b (share [start, stop)) finished a tile it did not begin: the fix-up block of
// that tile, start / blocks_per_row.
NABLA_HOST_DEVICE inline bool mmq_fixup_completes(uint32_t start, uint32_t stop, const uint3 blocks_per_row_fd) {
    return start < stop && nabla_cuda_fastmodulo(start, blocks_per_row_fd) != 0 &&
           nabla_cuda_fastdiv(stop, blocks_per_row_fd) != nabla_cuda_fastdiv(start, blocks_per_row_fd);
}

// What the fix-up of tile does with predecessor block b (share [start, stop)), walking down.
enum mmq_fixup_step {
    MMQ_FIXUP_SKIP = 0,       // empty share: no entry, go on
    MMQ_FIXUP_ADD_MORE = 1,   // add its entry, go on (it also began inside the tile)
    MMQ_FIXUP_ADD_LAST = 2,   // add its entry, the tile's first contributor
};

NABLA_HOST_DEVICE inline mmq_fixup_step mmq_fixup_visit(uint32_t start, uint32_t stop, uint32_t tile,
                                                        const uint3 blocks_per_row_fd) {
    if (start == stop) {
        return MMQ_FIXUP_SKIP;
    }
    const bool inside =
        nabla_cuda_fastmodulo(start, blocks_per_row_fd) != 0 && nabla_cuda_fastdiv(start, blocks_per_row_fd) >= tile;
    return inside ? MMQ_FIXUP_ADD_MORE : MMQ_FIXUP_ADD_LAST;
}

// Index of element (tile row i, tile column c) of block b's entry in the fix-up buffer.
NABLA_HOST_DEVICE inline int64_t mmq_fixup_index(int64_t b, int J, int i, int c) {
    return b * J * 128 + (int64_t) c * 128 + i;
}
