// libFuzzer target for the NABF reader: any input must be refused or read without a crash, and
// what is read must be self-consistent.

#include "nabf.h"
#include "nabla.h"

// The library is built without coverage instrumentation; compiling the reader into this target
// lets libFuzzer see which branches of it an input reaches. The library's own copy of these
// symbols is then never pulled from the archive.
#include "../../nabla/src/core/nabf.cpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct memory_source {
    const uint8_t * data;
    size_t          size;
};

size_t memory_read(void * user_data, void * dst, uint64_t offset, size_t n) {
    const memory_source * src = (const memory_source *) user_data;
    if (offset >= src->size) {
        return 0;
    }
    const size_t len = (size_t) (src->size - offset) < n ? (size_t) (src->size - offset) : n;
    memcpy(dst, src->data + offset, len);
    return len;
}

void quiet(nabla_log_level, const char *, void *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    nabla_log_set(quiet, nullptr);

    // The first byte picks how the file is read; the rest is the file.
    if (size == 0) {
        return 0;
    }
    const uint8_t how = data[0];
    memory_source src = {data + 1, size - 1};

    nabf_reader reader;
    reader.read          = memory_read;
    reader.user_data     = &src;
    reader.max_chunk     = (how & 4) ? 7 : SIZE_MAX;
    reader.start_offset  = 0;
    reader.offset        = 0;
    reader.nbytes_remain = src.size;

    nabla_context * ctx_data = nullptr;
    nabf_init_params params = {(how & 1) != 0, (how & 2) ? &ctx_data : nullptr};
    nabf_context * ctx = nabf_init_from_reader(&reader, params);
    if (ctx != nullptr) {
        for (int64_t i = 0; i < nabf_get_n_kv(ctx); ++i) {
            const nabf_type type = nabf_get_kv_type(ctx, i);
            if (type == NABF_TYPE_ARRAY) {
                const size_t n = nabf_get_arr_n(ctx, i);
                if (nabf_get_arr_type(ctx, i) == NABF_TYPE_STRING && n > 0) {
                    (void) strlen(nabf_get_arr_str(ctx, i, n - 1));
                }
            } else if (type == NABF_TYPE_STRING) {
                (void) strlen(nabf_get_val_str(ctx, i));
            } else {
                (void) nabf_get_val_data(ctx, i);
            }
        }
        for (int64_t i = 0; i < nabf_get_n_tensors(ctx); ++i) {
            if (nabf_get_tensor_offset(ctx, i) + nabf_get_tensor_size(ctx, i) > ctx->size) {
                abort();
            }
        }
        if (ctx_data != nullptr && !params.no_alloc) {
            // touch the last byte of every tensor: it must lie inside the loaded blob
            volatile uint8_t sink = 0;
            for (nabla_tensor * t = nabla_get_first_tensor(ctx_data); t; t = nabla_get_next_tensor(ctx_data, t)) {
                const size_t nb = nabla_nbytes(t);
                if (nb > 0) {
                    sink ^= ((const uint8_t *) t->data)[nb - 1];
                }
            }
            (void) sink;
        }
    }
    nabla_free(ctx_data);
    nabf_free(ctx);
    return 0;
}
