#pragma once
// The choices of the two-GPU all-reduce, made without a CUDA call: which communicator mode the
// environment asks for, the pipeline's sizes, and per call whether the tensors are taken, which
// path and transport carry them and in how many pieces.
#include "nabla.h"

#include <cstddef>
#include <cstdint>

#define NABLA_CUDA_AR_BUF_BYTES        ((size_t) 1 << 20)    // one kernel staging slot
#define NABLA_CUDA_AR_COPY_BYTES       ((size_t) 32 << 20)   // copy-engine staging per GPU
#define NABLA_CUDA_AR_COPY_MAX_CHUNKS  128
#define NABLA_CUDA_AR_COPY_MIN_CHUNK   ((size_t) 262144)
#define NABLA_CUDA_AR_RING_BYTES       2048   // four 512-byte arrival cells
#define NABLA_CUDA_AR_CELL_BYTES       512
#define NABLA_CUDA_AR_KERNEL_BLOCKS    8
#define NABLA_CUDA_AR_THREADS          256
#define NABLA_CUDA_AR_ADD_MAX_BLOCKS   1024
#define NABLA_CUDA_AR_CELL_WORD_STRIDE 16   // each block's word of a cell is 64 bytes from the next

enum class nabla_cuda_ar_mode {
    internal,
    none
};

// NABLA_CUDA_ALLREDUCE's value (null: unset), compared exactly; logs the warnings of "nccl" and of
// an unknown value.
nabla_cuda_ar_mode nabla_cuda_ar_mode_of(const char * value);

// A base-10 unsigned number from its leading digits; def when value is null, empty or starts
// with something else.
uint64_t nabla_cuda_ar_parse_size(const char * value, uint64_t def);
uint64_t nabla_cuda_ar_env_size(const char * name, uint64_t def);

struct nabla_cuda_ar_settings {
    uint64_t copy_threshold = (uint64_t) 1 << 20;   // 0: no copy-engine path
    uint64_t copy_chunk_bytes = 0;                  // 0: automatic
    uint64_t bf16_threshold = 1;                    // 0: no BF16 transport
};

// The three size variables, with the chunk minimum applied (and warned about).
nabla_cuda_ar_settings nabla_cuda_ar_settings_from_env();

// The element types on the wire, one per kernel and add-kernel instance.
enum class nabla_cuda_ar_transport {
    f32,
    f32_as_bf16,
    f16,
    bf16
};

struct nabla_cuda_ar_call_plan {
    bool use_bf16 = false;   // F32 data travels rounded to BF16
    bool use_copy = false;   // copy-engine path, else the chunked kernel path
    nabla_cuda_ar_transport transport = nabla_cuda_ar_transport::f32;
    nabla_type kernel_type = NABLA_TYPE_F32;
    size_t type_size = 0;    // of kernel_type
    size_t wire_bytes = 0;   // ne * type_size
    // kernel path
    int64_t chunk_elems = 0;
    int64_t n_chunks = 0;
    // copy-engine path
    int64_t outer_elems = 0;
    int64_t n_outer = 0;
};

// F32, F16 or BF16 tensors of ne > 0 elements and nbytes bytes.
nabla_cuda_ar_call_plan nabla_cuda_ar_plan_call(const nabla_cuda_ar_settings & s, nabla_type type, int64_t ne,
                                                size_t nbytes);

// The copy step's chunk: the configured size, or a quarter of the step within 512 KiB .. 2 MiB.
size_t nabla_cuda_ar_copy_chunk_bytes(uint64_t configured, size_t nbytes);

struct nabla_cuda_ar_slot {
    int slot = 0;
    int32_t sequence = 0;
    bool wait_previous = false;   // the slot was used before: wait for its last reduction
};

// Takes the next of the two alternating slots.
nabla_cuda_ar_slot nabla_cuda_ar_next_slot(uint64_t & counter);

// Blocks of the add kernel for ne elements (256 threads each).
int nabla_cuda_ar_add_blocks(int64_t ne);

enum class nabla_cuda_ar_verdict {
    reduce,
    done,
    decline
};

// The checks of a call's two tensors, with their log lines; asserts on a byte size that is not a
// multiple of 16 (the staging moves whole 16-byte groups).
nabla_cuda_ar_verdict nabla_cuda_ar_check_tensors(nabla_tensor * const * tensors);
