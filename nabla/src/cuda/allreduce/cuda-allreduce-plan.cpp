/*
 * Makes the decisions of a two-GPU all-reduce without moving any data. Environment values become
 * settings, the tensor pair is checked, and the type and size of a call then select the wire type,
 * the transport and either the copy-engine path or the chunked exchange. The check belongs before
 * the planning, since the plan asserts the supported type and non-zero count that a reduce verdict
 * establishes. The functions keep no state between calls; the staging slot counter belongs to the
 * caller.
 */
#include "cuda-allreduce-plan.h"

#include "base/nabla-impl.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

// An unset variable means internal, but an unrecognized word means none with a warning, so a
// misspelling switches the all-reduce off instead of picking the default.
nabla_cuda_ar_mode nabla_cuda_ar_mode_of(const char * value) {
    if (value == nullptr || strcmp(value, "internal") == 0) {
        return nabla_cuda_ar_mode::internal;
    }
    if (strcmp(value, "nccl") == 0) {
        NABLA_LOG_WARN(
            "NCCL not compiled in; falling back to internal AllReduce.  Recompile with -DNABLA_CUDA_NCCL=ON for "
            "best multi-GPU performance.\n");
        return nabla_cuda_ar_mode::internal;
    }
    if (strcmp(value, "none") != 0) {
        NABLA_LOG_WARN("unknown NABLA_CUDA_ALLREDUCE value: %s\n", value);
    }
    return nabla_cuda_ar_mode::none;
}

// Only a leading digit counts as a number: "-5", " 5" and an empty string yield def, while "12abc"
// yields 12. An explicit 0 is returned as 0, which the thresholds read as off.
uint64_t nabla_cuda_ar_parse_size(const char * value, uint64_t def) {
    if (value == nullptr || !isdigit((unsigned char) value[0])) {
        return def;
    }
    uint64_t v = 0;
    for (const char * p = value; isdigit((unsigned char) *p); ++p) {
        const uint64_t d = (uint64_t) (*p - '0');
        // a number past 2^64 - 1 stays at the largest value instead of wrapping to a small one
        v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    }
    return v;
}

uint64_t nabla_cuda_ar_env_size(const char * name, uint64_t def) { return nabla_cuda_ar_parse_size(getenv(name), def); }

// By default the copy path starts at 1 MiB on the wire, and a BF16 threshold of 1 byte sends any
// non-empty F32 tensor as BF16.
nabla_cuda_ar_settings nabla_cuda_ar_settings_from_env() {
    nabla_cuda_ar_settings s;
    s.copy_threshold = nabla_cuda_ar_env_size("NABLA_CUDA_AR_COPY_THRESHOLD", (uint64_t) 1 << 20);
    s.copy_chunk_bytes = nabla_cuda_ar_env_size("NABLA_CUDA_AR_COPY_CHUNK_BYTES", 0);
    // 0 is exempt from the minimum because it asks nabla_cuda_ar_copy_chunk_bytes to choose the
    // size per call.
    if (s.copy_chunk_bytes > 0 && s.copy_chunk_bytes < NABLA_CUDA_AR_COPY_MIN_CHUNK) {
        NABLA_LOG_WARN("%s: NABLA_CUDA_AR_COPY_CHUNK_BYTES=%zu below minimum %zu; clamping\n",
                       "nabla_cuda_ar_pipeline_init", (size_t) s.copy_chunk_bytes, NABLA_CUDA_AR_COPY_MIN_CHUNK);
        s.copy_chunk_bytes = NABLA_CUDA_AR_COPY_MIN_CHUNK;
    }
    s.bf16_threshold = nabla_cuda_ar_env_size("NABLA_CUDA_AR_BF16_THRESHOLD", 1);
    return s;
}

// The BF16 threshold is compared with the tensor's bytes, the copy threshold with the bytes on the
// wire. By default 400000 F32 elements are 1.6 MB in memory but 800 kB as BF16, so they stay on
// the chunked path.
nabla_cuda_ar_call_plan nabla_cuda_ar_plan_call(const nabla_cuda_ar_settings & s, nabla_type type, int64_t ne,
                                                size_t nbytes) {
    NABLA_ASSERT(type == NABLA_TYPE_F32 || type == NABLA_TYPE_F16 || type == NABLA_TYPE_BF16);
    NABLA_ASSERT(ne > 0);
    nabla_cuda_ar_call_plan p;
    p.use_bf16 = type == NABLA_TYPE_F32 && s.bf16_threshold != 0 && nbytes >= s.bf16_threshold;
    p.kernel_type = p.use_bf16 ? NABLA_TYPE_BF16 : type;
    p.transport = p.use_bf16               ? nabla_cuda_ar_transport::f32_as_bf16
                  : type == NABLA_TYPE_F32 ? nabla_cuda_ar_transport::f32
                  : type == NABLA_TYPE_F16 ? nabla_cuda_ar_transport::f16
                                           : nabla_cuda_ar_transport::bf16;
    p.type_size = nabla_type_size(p.kernel_type);
    // Guarantees at least one element per chunk; otherwise the division for n_chunks would be by
    // zero.
    NABLA_ASSERT(NABLA_CUDA_AR_BUF_BYTES >= p.type_size);
    p.wire_bytes = (size_t) ne * p.type_size;
    p.use_copy = s.copy_threshold != 0 && p.wire_bytes >= s.copy_threshold;
    if (p.use_copy) {
        p.outer_elems = (int64_t) (NABLA_CUDA_AR_COPY_BYTES / p.type_size);
        // Rounds up so that a partial last piece is counted: 10 elements in pieces of 4 make (10 +
        // 3) / 4 = 3.
        p.n_outer = (ne + p.outer_elems - 1) / p.outer_elems;
    } else {
        p.chunk_elems = (int64_t) (NABLA_CUDA_AR_BUF_BYTES / p.type_size);
        p.n_chunks = (ne + p.chunk_elems - 1) / p.chunk_elems;
    }
    return p;
}

size_t nabla_cuda_ar_copy_chunk_bytes(uint64_t configured, size_t nbytes) {
    if (configured != 0) {
        return (size_t) configured;
    }
    // A quarter of the transfer, held between 512 KiB and 2 MiB: 1 MiB gives 512 KiB, 4 MiB gives
    // 1 MiB and 16 MiB gives 2 MiB.
    return std::min<size_t>(std::max<size_t>(nbytes / 4, (size_t) 512 << 10), (size_t) 2 << 20);
}

// Calls alternate between two slots, so from the third on a slot has an earlier user to wait for.
// Counter values 0, 1, 2 give slots 0, 1, 0 with sequences 1, 2, 3, and only the last waits.
nabla_cuda_ar_slot nabla_cuda_ar_next_slot(uint64_t & counter) {
    nabla_cuda_ar_slot s;
    s.slot = (int) (counter % 2);
    s.wait_previous = counter >= 2;
    ++counter;
    s.sequence = (int32_t) counter;
    return s;
}

int nabla_cuda_ar_add_blocks(int64_t ne) {
    // The cap is applied in 64 bits, before the narrowing to int.
    return (int) std::min<int64_t>((ne + NABLA_CUDA_AR_THREADS - 1) / NABLA_CUDA_AR_THREADS,
                                   NABLA_CUDA_AR_ADD_MAX_BLOCKS);
}

// The order matters: an unsupported type is declined even when empty, and an empty first tensor is
// done before the second is looked at.
nabla_cuda_ar_verdict nabla_cuda_ar_check_tensors(nabla_tensor * const * tensors) {
    static const char * fn = "nabla_backend_cuda_comm_allreduce_internal";
    NABLA_ASSERT(tensors[0] != nullptr);
    const int64_t ne = nabla_nelements(tensors[0]);
    const nabla_type type = tensors[0]->type;
    if (type != NABLA_TYPE_F32 && type != NABLA_TYPE_F16 && type != NABLA_TYPE_BF16) {
        NABLA_LOG_DEBUG("%s: internal unsupported: type=%d\n", fn, (int) type);
        return nabla_cuda_ar_verdict::decline;
    }
    if (ne == 0) {
        return nabla_cuda_ar_verdict::done;
    }
    for (size_t i = 0; i < 2; ++i) {
        const nabla_tensor * t = tensors[i];
        if (t == nullptr) {
            NABLA_LOG_ERROR("%s: internal failed: tensor[%zu] is null\n", fn, i);
            return nabla_cuda_ar_verdict::decline;
        }
        if (nabla_nelements(t) != ne || t->type != type) {
            NABLA_LOG_ERROR("%s: internal failed: tensor[%zu] ne=%lld type=%d expected ne=%lld type=%d\n", fn, i,
                            (long long) nabla_nelements(t), (int) t->type, (long long) ne, (int) type);
            return nabla_cuda_ar_verdict::decline;
        }
        if (!nabla_is_contiguously_allocated(t)) {
            const size_t packed = (size_t) ne * nabla_type_size(type) / (size_t) nabla_blck_size(type);
            NABLA_LOG_DEBUG("%s: internal unsupported: tensor[%zu] is not contiguously allocated: ne=%lld nbytes=%zu "
                            "packed=%zu type=%d\n",
                            fn, i, (long long) ne, nabla_nbytes(t), packed, (int) type);
            return nabla_cuda_ar_verdict::decline;
        }
        // The kernels stage data in 16-byte groups, so the start address has to lie on such a
        // boundary.
        if (((uintptr_t) t->data & 0xF) != 0) {
            NABLA_LOG_DEBUG("%s: internal unsupported: tensor[%zu] data pointer is not 16-byte aligned: %p type=%d "
                            "ne=%lld\n",
                            fn, i, t->data, (int) type, (long long) ne);
            return nabla_cuda_ar_verdict::decline;
        }
        // The length must fill whole 16-byte groups too, such as 4 F32 or 8 F16 elements; this is
        // asserted, not declined.
        NABLA_ASSERT((nabla_nbytes(tensors[i]) & 0xF) == 0);
    }
    return nabla_cuda_ar_verdict::reduce;
}
