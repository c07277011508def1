// Placing all tensors of a tensor context into one buffer of a buffer type.
#include "tarn-alloc.h"

#include <stdexcept>
#include <string>

nabla_backend_buffer_holder & tarn_alloc_ctx_buffer(nabla_backend_buffer_holder & holder, nabla_context * ctx,
                                                    nabla_backend_buffer_type_t buft, bool no_alloc,
                                                    const char * name) {
    // The old buffer goes before the new one is requested, so the two never exist together and a
    // throw below leaves the holder empty.
    holder.reset();
    if (no_alloc) {
        holder.reset(nabla_backend_buft_alloc_buffer(buft, 0));
        if (holder) {
            // A zero-sized buffer gives the tensors no storage, so each one is pointed at it by
            // hand.
            for (nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
                t->buffer = holder.get();
            }
        }
    } else {
        holder.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx, buft));
    }
    if (!holder) {
        throw std::runtime_error(std::string("failed to allocate buffer for ") + name);
    }
    return holder;
}
