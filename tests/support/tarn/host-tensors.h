#pragma once
// A few tensors of chosen shapes in one CPU (host) buffer, for tests that fill graph inputs and
// read them back.
#include "nabla-alloc.h"
#include "nabla-backend.h"
#include "nabla.h"

#include <memory>
#include <type_traits>
#include <vector>

namespace tarn_test {

struct host_tensors {
    struct ctx_free {
        void operator()(struct nabla_context * c) const { nabla_free(c); }
    };
    struct buf_free {
        void operator()(nabla_backend_buffer_t b) const { nabla_backend_buffer_free(b); }
    };
    std::unique_ptr<struct nabla_context, ctx_free> ctx;
    std::unique_ptr<std::remove_pointer_t<nabla_backend_buffer_t>, buf_free> buf;

    host_tensors() {
        struct nabla_init_params p = {32 * nabla_tensor_overhead(), nullptr, true};
        ctx.reset(nabla_init(p));
    }
    struct nabla_tensor * add(nabla_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        return nabla_new_tensor_4d(ctx.get(), type, ne0, ne1, ne2, ne3);
    }
    // Gives every tensor added so far its memory.
    void alloc() { buf.reset(nabla_backend_alloc_ctx_tensors_from_buft(ctx.get(), nabla_backend_cpu_buffer_type())); }
};

template <typename T> std::vector<T> read_tensor(const struct nabla_tensor * t) {
    const T * p = (const T *) t->data;
    return std::vector<T>(p, p + nabla_nelements(t));
}

}   // namespace tarn_test
