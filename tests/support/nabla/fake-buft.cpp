/*
 * Provides a buffer type over ordinary heap memory that counts the calls made to it and can be
 * told to fail at a chosen point. The constructor fills the type's slots, and fbt_alloc_buffer
 * fills those of each new buffer, leaving optional ones null when the config does not ask for
 * them. Buffer functions reach the counters through the owner pointer in the buffer's context, so
 * all buffers of one fake_buft add to the same totals. The fake_buft must therefore outlive its
 * buffers.
 */
#include "fake-buft.h"

#include <cstdlib>
#include <cstring>

namespace tarn_test {

namespace {

// One sequence for all fake_buft objects, shared by batched sets and gets, so the numbers in seq_n
// show the order of batches even across different buffer types.
long g_seq = 0;

// base is raw plus the configured offset. Tensors are placed from base, but raw is the pointer
// that has to be freed.
struct fake_buffer_ctx {
    fake_buft * owner;
    void *      raw;
    char *      base;
};

fake_buft * owner_of(nabla_backend_buffer_type_t buft) {
    return (fake_buft *) buft->context;
}

fake_buffer_ctx * ctx_of(nabla_backend_buffer_t buffer) {
    return (fake_buffer_ctx *) buffer->context;
}

void fb_free_buffer(nabla_backend_buffer_t buffer) {
    fake_buffer_ctx * ctx = ctx_of(buffer);
    ctx->owner->counts.free++;
    ctx->owner->live_buffers--;
    free(ctx->raw);
    delete ctx;
}

void * fb_get_base(nabla_backend_buffer_t buffer) {
    return ctx_of(buffer)->base;
}

// The count before the increment is the zero-based index of this call among all buffers of the
// owner. With init_fail_at 2 the third call fails, and later calls succeed again.
nabla_status fb_init_tensor(nabla_backend_buffer_t buffer, nabla_tensor *) {
    fake_buft * owner = ctx_of(buffer)->owner;
    const int index = owner->counts.init_tensor++;
    return index == owner->config().init_fail_at ? NABLA_STATUS_FAILED : NABLA_STATUS_SUCCESS;
}

void fb_memset_tensor(nabla_backend_buffer_t buffer, nabla_tensor * tensor, uint8_t value, size_t offset, size_t size) {
    ctx_of(buffer)->owner->counts.memset++;
    memset((char *) tensor->data + offset, value, size);
}

void fb_set_tensor(nabla_backend_buffer_t buffer, nabla_tensor * tensor, const void * data, size_t offset, size_t size) {
    ctx_of(buffer)->owner->counts.set++;
    memcpy((char *) tensor->data + offset, data, size);
}

void fb_get_tensor(nabla_backend_buffer_t buffer, const nabla_tensor * tensor, void * data, size_t offset, size_t size) {
    ctx_of(buffer)->owner->counts.get++;
    memcpy(data, (const char *) tensor->data + offset, size);
}

// Copies n_copies pieces of size bytes, stepping each side by its own stride. With offset 16, size
// 4, 3 copies, stride_tensor 32 and stride_data 4, data bytes 0, 4 and 8 go to tensor bytes 16, 48
// and 80. Gets append to calls_2d too, so only the set_2d and get_2d counters tell the directions
// apart.
void fb_set_tensor_2d(nabla_backend_buffer_t buffer, nabla_tensor * tensor, const void * data, size_t offset, size_t size,
                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    fake_counts & c = ctx_of(buffer)->owner->counts;
    c.set_2d++;
    c.calls_2d.push_back({offset, size, n_copies, stride_tensor, stride_data});
    for (size_t k = 0; k < n_copies; k++) {
        memcpy((char *) tensor->data + offset + k*stride_tensor, (const char *) data + k*stride_data, size);
    }
}

void fb_get_tensor_2d(nabla_backend_buffer_t buffer, const nabla_tensor * tensor, void * data, size_t offset, size_t size,
                      size_t n_copies, size_t stride_tensor, size_t stride_data) {
    fake_counts & c = ctx_of(buffer)->owner->counts;
    c.get_2d++;
    c.calls_2d.push_back({offset, size, n_copies, stride_tensor, stride_data});
    for (size_t k = 0; k < n_copies; k++) {
        memcpy((char *) data + k*stride_data, (const char *) tensor->data + offset + k*stride_tensor, size);
    }
}

void fb_set_tensor_n(nabla_backend_buffer_t buffer, nabla_tensor * const * tensors, const void * const * data,
                     const size_t * offsets, const size_t * sizes, size_t n) {
    fake_counts & c = ctx_of(buffer)->owner->counts;
    c.set_n++;
    // The pointer and offset arrays are copied because they belong to the caller. calls_n,
    // calls_n_offsets and seq_n gain one entry per batch, so the same index in all three describes
    // one call.
    c.calls_n.emplace_back(tensors, tensors + n);
    c.calls_n_offsets.emplace_back(offsets, offsets + n);
    c.seq_n.push_back(g_seq++);
    for (size_t i = 0; i < n; i++) {
        memcpy((char *) tensors[i]->data + offsets[i], data[i], sizes[i]);
    }
}

void fb_get_tensor_n(nabla_backend_buffer_t buffer, nabla_tensor * const * tensors, void * const * data,
                     const size_t * offsets, const size_t * sizes, size_t n) {
    fake_counts & c = ctx_of(buffer)->owner->counts;
    c.get_n++;
    c.calls_n.emplace_back(tensors, tensors + n);
    c.calls_n_offsets.emplace_back(offsets, offsets + n);
    c.seq_n.push_back(g_seq++);
    for (size_t i = 0; i < n; i++) {
        memcpy(data[i], (const char *) tensors[i]->data + offsets[i], sizes[i]);
    }
}

void fb_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    ctx_of(buffer)->owner->counts.clear++;
    // Only the requested size is cleared; the offset before base and the padding after the end
    // keep their bytes.
    memset(ctx_of(buffer)->base, value, buffer->size);
}

void fb_reset(nabla_backend_buffer_t buffer) {
    ctx_of(buffer)->owner->counts.reset++;
}

const char * fbt_get_name(nabla_backend_buffer_type_t buft) {
    return owner_of(buft)->config().name;
}

nabla_backend_buffer_t fbt_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    fake_buft * owner = owner_of(buft);
    const fake_buft_config & cfg = owner->config();
    // A negative fail_after never fails. With 2, the first two allocations succeed and all later
    // ones fail, because a failed attempt does not raise alloc. Freeing buffers does not bring
    // allocations back, since alloc is never lowered here.
    if (cfg.fail_after >= 0 && owner->counts.alloc >= cfg.fail_after) {
        owner->counts.alloc_failed++;
        return nullptr;
    }
    owner->counts.alloc++;
    owner->live_buffers++;

    auto * ctx = new fake_buffer_ctx;
    ctx->owner = owner;
    // Adding 64 keeps at least that much spare room after the end, and adding 63 before the
    // division rounds up to the multiple of 64 that aligned_alloc expects. For size 100 and offset
    // 0, 227 / 64 * 64 gives 192. A size of 0 still gets a real block.
    ctx->raw = aligned_alloc(64, (size + cfg.base_offset + 64 + 63) / 64 * 64);
    ctx->base = (char *) ctx->raw + cfg.base_offset;

    nabla_backend_buffer_i iface = {};
    iface.free_buffer   = fb_free_buffer;
    iface.get_base      = fb_get_base;
    // The slot exists only when a failure is planned, so counts.init_tensor stays 0 in other
    // configurations.
    iface.init_tensor   = cfg.init_fail_at >= 0 ? fb_init_tensor : nullptr;
    iface.memset_tensor = cfg.has_memset ? fb_memset_tensor : nullptr;
    iface.set_tensor    = fb_set_tensor;
    iface.get_tensor    = fb_get_tensor;
    iface.set_tensor_2d = cfg.has_2d ? fb_set_tensor_2d : nullptr;
    iface.get_tensor_2d = cfg.has_2d ? fb_get_tensor_2d : nullptr;
    iface.clear         = fb_clear;
    iface.reset         = cfg.has_reset ? fb_reset : nullptr;
    iface.set_tensor_n  = cfg.has_n ? fb_set_tensor_n : nullptr;
    iface.get_tensor_n  = cfg.has_n ? fb_get_tensor_n : nullptr;
    return nabla_backend_buffer_init(buft, iface, ctx, size);
}

size_t fbt_get_alignment(nabla_backend_buffer_type_t buft) {
    return owner_of(buft)->config().alignment;
}

size_t fbt_get_max_size(nabla_backend_buffer_type_t buft) {
    return owner_of(buft)->config().max_size;
}

// With extra_alloc 32, a 96-byte tensor asks for 128 bytes, so an allocator that uses nabla_nbytes
// alone reserves too little.
size_t fbt_get_alloc_size(nabla_backend_buffer_type_t buft, const nabla_tensor * tensor) {
    return nabla_nbytes(tensor) + owner_of(buft)->config().extra_alloc;
}

bool fbt_is_host(nabla_backend_buffer_type_t buft) {
    return owner_of(buft)->config().is_host;
}

} // namespace

fake_buft::fake_buft(const fake_buft_config & config) : config_(config) {
    buft_.iface = {};
    buft_.iface.get_name       = fbt_get_name;
    buft_.iface.alloc_buffer   = fbt_alloc_buffer;
    buft_.iface.get_alignment  = fbt_get_alignment;
    // A max_size or extra_alloc of zero leaves the slot null, which stands for a type that does
    // not provide the query at all. The choice is made once, at construction.
    buft_.iface.get_max_size   = config.max_size ? fbt_get_max_size : nullptr;
    buft_.iface.get_alloc_size = config.extra_alloc ? fbt_get_alloc_size : nullptr;
    buft_.iface.is_host        = fbt_is_host;
    buft_.device  = nullptr;
    // The slots find the fake through this address, so the object must not move while its buffer
    // type is in use.
    buft_.context = this;
}

} // namespace tarn_test
