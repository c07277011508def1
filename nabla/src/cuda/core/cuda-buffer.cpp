/*
 * Provides CUDA device memory through two tables of function slots: one for a buffer type, which
 * allocates blocks on its device, and one for the buffers it returns. Allocation stores the device
 * and base pointer in a context that the buffer slots read back. The size query and tensor
 * initialisation form a pair: the first reserves padding behind a quantized tensor, the second
 * measures it again and zeroes it. Copies between buffers follow a plan that compares physical
 * GPUs and picks a device copy, a peer copy or a refusal. One slot address per table also marks
 * its objects as CUDA.
 */
#include "cuda-buffer.h"

#include "cuda-batch-copy.h"
#include "cuda-env.h"
#include "cuda-fattn-alloc-size.h"
#include "nabla-backend-reg.h"
#include "base/nabla-impl.h"

#include <mutex>
#include <vector>

// A special handle value, so there is no stream to create or destroy. It selects the calling host
// thread's own stream on the current device; synchronizing it does not wait for work queued by
// other threads.
#define NABLA_CUDA_PER_THREAD_STREAM ((cudaStream_t) 0x2)

namespace {

// The cast is unchecked, so the buffer must be one that nabla_backend_buffer_is_cuda accepts.
nabla_backend_cuda_buffer_context * ctx_of(nabla_backend_buffer_t buffer) {
    return (nabla_backend_cuda_buffer_context *) buffer->context;
}

//
// Buffer slots
//

void nabla_backend_cuda_buffer_free_buffer(nabla_backend_buffer_t buffer) {
    nabla_backend_cuda_buffer_context * ctx = ctx_of(buffer);
    if (ctx != nullptr) {
        // The context has no destructor of its own, so deleting it alone would leave the device
        // block allocated. The block goes first, while ctx still holds its address.
        const cudaError_t err = cudaFree(ctx->dev_ptr);
        if (err != cudaSuccess) {   // reported as the context's release
            nabla_cuda_error("cudaFree(dev_ptr)", "~nabla_backend_cuda_buffer_context", __FILE__, __LINE__,
                             cudaGetErrorString(err));
        }
        delete ctx;
    }
}

void * nabla_backend_cuda_buffer_get_base(nabla_backend_buffer_t buffer) { return ctx_of(buffer)->dev_ptr; }

// Zeroes the padding that the size query reserved behind a quantized tensor, because a fresh
// device block holds arbitrary bytes. A tensor whose row length is a multiple of 512 has no such
// tail, and nothing is written.
enum nabla_status nabla_backend_cuda_buffer_init_tensor(nabla_backend_buffer_t buffer, nabla_tensor * tensor) {
    // A view owns no memory: its source is initialised on its own. Tensors in compute buffers are
    // skipped too, so their padding keeps whatever the block held.
    if (tensor->view_src != nullptr || !nabla_is_quantized(tensor->type) ||
        buffer->usage == NABLA_BACKEND_BUFFER_USAGE_COMPUTE) {
        return NABLA_STATUS_SUCCESS;
    }
    const size_t original_size = nabla_nbytes(tensor);
    // Asks through the buffer type, which ends in nabla_cuda_tensor_alloc_size. The zeroed range
    // follows that function, so a change to the padding rule there needs no second change here.
    const size_t padded_size = nabla_backend_buft_get_alloc_size(buffer->buft, tensor);
    if (padded_size > original_size) {
        nabla_cuda_set_device(ctx_of(buffer)->device);
        CUDA_CHECK_AS(cudaMemsetAsync((char *) tensor->data + original_size, 0, padded_size - original_size,
                                      NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaMemsetAsync((char *)tensor->data + original_size, 0, padded_size - original_size, "
                      "((cudaStream_t)0x2))");
        CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaStreamSynchronize(((cudaStream_t)0x2))");
    }
    return NABLA_STATUS_SUCCESS;
}

// Offset and size are in bytes from the tensor's start; the caller keeps offset + size within the
// tensor's allocation.
void nabla_backend_cuda_buffer_memset_tensor(nabla_backend_buffer_t buffer, nabla_tensor * tensor, uint8_t value,
                                             size_t offset, size_t size) {
    // The per-thread stream belongs to the current device, so the buffer's device is selected
    // before anything is queued or synchronized.
    nabla_cuda_set_device(ctx_of(buffer)->device);
    CUDA_CHECK_AS(cudaMemsetAsync((char *) tensor->data + offset, value, size, NABLA_CUDA_PER_THREAD_STREAM),
                  "cudaMemsetAsync((char *) tensor->data + offset, value, size, ((cudaStream_t)0x2))");
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

void nabla_backend_cuda_buffer_set_tensor(nabla_backend_buffer_t buffer, nabla_tensor * tensor, const void * data,
                                          size_t offset, size_t size) {
    nabla_cuda_set_device(ctx_of(buffer)->device);
    CUDA_CHECK_AS(
        cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice,
                        NABLA_CUDA_PER_THREAD_STREAM),
        "cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, ((cudaStream_t)0x2))");
    // The host memory belongs to the caller, who may reuse or free it once this returns, so the
    // copy has to be finished by then.
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

void nabla_backend_cuda_buffer_get_tensor(nabla_backend_buffer_t buffer, const nabla_tensor * tensor, void * data,
                                          size_t offset, size_t size) {
    nabla_cuda_set_device(ctx_of(buffer)->device);
    CUDA_CHECK_AS(cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost,
                                  NABLA_CUDA_PER_THREAD_STREAM),
                  "cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost, "
                  "((cudaStream_t)0x2))");
    // Only after this wait does data hold the tensor's bytes; the call above may return while the
    // copy is still running.
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

// Writes n_copies pieces of size bytes each, stepping by stride_data in host memory and by
// stride_tensor in the tensor. With size 64, stride_data 64, stride_tensor 256 and n_copies 3,
// host bytes 0, 64 and 128 land at offset, offset + 256 and offset + 512. Neither stride may be
// smaller than size.
void nabla_backend_cuda_buffer_set_tensor_2d(nabla_backend_buffer_t buffer, nabla_tensor * tensor, const void * data,
                                             size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                             size_t stride_data) {
    nabla_cuda_set_device(ctx_of(buffer)->device);
    CUDA_CHECK_AS(cudaMemcpy2DAsync((char *) tensor->data + offset, stride_tensor, data, stride_data, size, n_copies,
                                    cudaMemcpyHostToDevice, NABLA_CUDA_PER_THREAD_STREAM),
                  "cudaMemcpy2DAsync( (char *) tensor->data + offset, stride_tensor, data, stride_data, size, "
                  "n_copies, cudaMemcpyHostToDevice, ((cudaStream_t)0x2))");
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

void nabla_backend_cuda_buffer_get_tensor_2d(nabla_backend_buffer_t buffer, const nabla_tensor * tensor, void * data,
                                             size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                             size_t stride_data) {
    nabla_cuda_set_device(ctx_of(buffer)->device);
    // The destination and its pitch come first in this call, so the two strides change places
    // compared with the upload.
    CUDA_CHECK_AS(cudaMemcpy2DAsync(data, stride_data, (const char *) tensor->data + offset, stride_tensor, size,
                                    n_copies, cudaMemcpyDeviceToHost, NABLA_CUDA_PER_THREAD_STREAM),
                  "cudaMemcpy2DAsync( data, stride_data, (const char *) tensor->data + offset, stride_tensor, size, "
                  "n_copies, cudaMemcpyDeviceToHost, ((cudaStream_t)0x2))");
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

// Returns false without copying when src does not lie in a CUDA buffer. The byte count is taken
// from src alone, so dst must have the same size and layout.
bool nabla_backend_cuda_buffer_cpy_tensor(nabla_backend_buffer_t buffer, const nabla_tensor * src, nabla_tensor * dst) {
    (void) buffer;
    const nabla_cuda_copy_plan plan = nabla_cuda_plan_buffer_copy(nabla_cuda_info(), src, dst);
    if (plan.kind == nabla_cuda_copy_kind::refused) {
        return false;
    }
    if (plan.kind == nabla_cuda_copy_kind::device) {
        CUDA_CHECK_AS(cudaMemcpyAsync(dst->data, src->data, nabla_nbytes(src), cudaMemcpyDeviceToDevice,
                                      NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaMemcpyAsync(dst->data, src->data, nabla_nbytes(src), cudaMemcpyDeviceToDevice, "
                      "((cudaStream_t)0x2))");
    } else {
        // The peer copy is given physical GPU ids from the plan, not the device numbers stored in
        // the buffers' contexts.
        CUDA_CHECK_AS(cudaMemcpyPeerAsync(dst->data, plan.dst_physical, src->data, plan.src_physical, nabla_nbytes(src),
                                          NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaMemcpyPeerAsync(dst->data, dst_physical, src->data, src_physical, nabla_nbytes(src), "
                      "((cudaStream_t)0x2))");
    }
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
    return true;
}

void nabla_backend_cuda_buffer_clear(nabla_backend_buffer_t buffer, uint8_t value) {
    nabla_backend_cuda_buffer_context * ctx = ctx_of(buffer);
    nabla_cuda_set_device(ctx->device);
    // The fill spans the whole block, padding included, so a nonzero value written after
    // init_tensor replaces the zeros behind quantized tensors.
    CUDA_CHECK_AS(cudaMemsetAsync(ctx->dev_ptr, value, buffer->size, NABLA_CUDA_PER_THREAD_STREAM),
                  "cudaMemsetAsync(ctx->dev_ptr, value, buffer->size, ((cudaStream_t)0x2))");
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

// Uploads n pieces, trying the batched path first and otherwise queuing one copy per piece with a
// single wait at the end. That shared wait spares a round trip to the device for each piece.
void nabla_backend_cuda_buffer_set_tensor_n(nabla_backend_buffer_t buffer, nabla_tensor * const * tensors,
                                            const void * const * data, const size_t * offsets, const size_t * sizes,
                                            size_t n) {
    const int device = ctx_of(buffer)->device;
    nabla_cuda_set_device(device);
    // The environment switch is tested first, so when it is set the batched path is not even
    // attempted. When the batched copy returns false, the loop below starts again from the first
    // piece and does not rely on anything that call may have done.
    if (!nabla_cuda_env_no_pinned() && nabla_cuda_batch_copy_to_device(device, tensors, data, offsets, sizes, n)) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // An empty piece is passed over before its tensor or data pointer is looked at.
        if (sizes[i] == 0) {
            continue;
        }
        CUDA_CHECK_AS(cudaMemcpyAsync((char *) tensors[i]->data + offsets[i], data[i], sizes[i], cudaMemcpyHostToDevice,
                                      NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaMemcpyAsync( (char *) tensors[i]->data + offsets[i], data[i], sizes[i], "
                      "cudaMemcpyHostToDevice, ((cudaStream_t)0x2))");
    }
    // Every data[i] has to stay alive and unchanged until this wait, since the copies queued above
    // may still be reading it.
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

// The download counterpart of nabla_backend_cuda_buffer_set_tensor_n, with the same choice of path
// and the same treatment of empty pieces.
void nabla_backend_cuda_buffer_get_tensor_n(nabla_backend_buffer_t buffer, nabla_tensor * const * tensors,
                                            void * const * data, const size_t * offsets, const size_t * sizes,
                                            size_t n) {
    const int device = ctx_of(buffer)->device;
    nabla_cuda_set_device(device);
    if (!nabla_cuda_env_no_pinned() && nabla_cuda_batch_copy_to_host(device, tensors, data, offsets, sizes, n)) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        if (sizes[i] == 0) {
            continue;
        }
        CUDA_CHECK_AS(cudaMemcpyAsync(data[i], (const char *) tensors[i]->data + offsets[i], sizes[i],
                                      cudaMemcpyDeviceToHost, NABLA_CUDA_PER_THREAD_STREAM),
                      "cudaMemcpyAsync( data[i], (const char *) tensors[i]->data + offsets[i], sizes[i], "
                      "cudaMemcpyDeviceToHost, ((cudaStream_t)0x2))");
    }
    // One wait covers all the queued downloads; until it returns, none of the host blocks can be
    // relied on.
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
}

// Copies all pairs or none. The sources are checked in a pass of their own, so a false return
// leaves each destination untouched and the caller can redo the whole batch another way. With n of
// 0 it returns true.
bool nabla_backend_cuda_buffer_cpy_tensor_n(nabla_backend_buffer_t buffer, nabla_tensor * const * srcs,
                                            nabla_tensor * const * dsts, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!nabla_backend_buffer_is_cuda(nabla_cuda_tensor_buffer(srcs[i]))) {
            return false;   // before anything is copied
        }
    }
    nabla_cuda_set_device(ctx_of(buffer)->device);
    for (size_t i = 0; i < n; ++i) {
        // The plan refuses only a source outside CUDA buffers, which the first pass has ruled out,
        // so a kind other than device means peer here.
        const nabla_cuda_copy_plan plan = nabla_cuda_plan_buffer_copy(nabla_cuda_info(), srcs[i], dsts[i]);
        if (plan.kind == nabla_cuda_copy_kind::device) {
            CUDA_CHECK_AS(cudaMemcpyAsync(dsts[i]->data, srcs[i]->data, nabla_nbytes(srcs[i]), cudaMemcpyDeviceToDevice,
                                          NABLA_CUDA_PER_THREAD_STREAM),
                          "cudaMemcpyAsync(dsts[i]->data, srcs[i]->data, nabla_nbytes(srcs[i]), "
                          "cudaMemcpyDeviceToDevice, ((cudaStream_t)0x2))");
        } else {
            CUDA_CHECK_AS(cudaMemcpyPeerAsync(dsts[i]->data, plan.dst_physical, srcs[i]->data, plan.src_physical,
                                              nabla_nbytes(srcs[i]), NABLA_CUDA_PER_THREAD_STREAM),
                          "cudaMemcpyPeerAsync(dsts[i]->data, dst_physical, srcs[i]->data, src_physical, "
                          "nabla_nbytes(srcs[i]), ((cudaStream_t)0x2))");
        }
    }
    CUDA_CHECK_AS(cudaStreamSynchronize(NABLA_CUDA_PER_THREAD_STREAM), "cudaStreamSynchronize(((cudaStream_t)0x2))");
    return true;
}

// The initialisers are positional: the names in the comments are labels, and the order has to
// follow the fields of nabla_backend_buffer_i.
const nabla_backend_buffer_i cuda_buffer_iface = {
    /* .free_buffer   = */ nabla_backend_cuda_buffer_free_buffer,
    /* .get_base      = */ nabla_backend_cuda_buffer_get_base,
    /* .init_tensor   = */ nabla_backend_cuda_buffer_init_tensor,
    /* .memset_tensor = */ nabla_backend_cuda_buffer_memset_tensor,
    /* .set_tensor    = */ nabla_backend_cuda_buffer_set_tensor,
    /* .get_tensor    = */ nabla_backend_cuda_buffer_get_tensor,
    /* .set_tensor_2d = */ nabla_backend_cuda_buffer_set_tensor_2d,
    /* .get_tensor_2d = */ nabla_backend_cuda_buffer_get_tensor_2d,
    /* .cpy_tensor    = */ nabla_backend_cuda_buffer_cpy_tensor,
    /* .clear         = */ nabla_backend_cuda_buffer_clear,
    /* .reset         = */ nullptr,
    /* .set_tensor_n  = */ nabla_backend_cuda_buffer_set_tensor_n,
    /* .get_tensor_n  = */ nabla_backend_cuda_buffer_get_tensor_n,
    /* .cpy_tensor_n  = */ nabla_backend_cuda_buffer_cpy_tensor_n,
};

//
// Buffer type slots
//

const char * nabla_backend_cuda_buffer_type_get_name(nabla_backend_buffer_type_t buft) {
    // The text belongs to the type's context, which is never freed, so the returned pointer stays
    // valid.
    return ((nabla_backend_cuda_buffer_type_context *) buft->context)->name.c_str();
}

nabla_backend_buffer_t nabla_backend_cuda_buffer_type_alloc_buffer(nabla_backend_buffer_type_t buft, size_t size) {
    const int device = ((nabla_backend_cuda_buffer_type_context *) buft->context)->device;
    // The device is made current before the allocation, which also receives the device number
    // explicitly.
    nabla_cuda_set_device(device);
    void * dev_ptr = nullptr;
    const cudaError_t err = nabla_cuda_device_malloc(&dev_ptr, size, device);
    if (err != cudaSuccess) {
        (void) cudaGetLastError();   // the failure must not surface at the next checked call
        NABLA_LOG_ERROR("%s: allocating %.2f MiB on device %d: cudaMalloc failed: %s\n",
                        "nabla_backend_cuda_buffer_type_alloc_buffer", (double) size / 1024.0 / 1024.0, device,
                        cudaGetErrorString(err));
        // No context exists yet at this point, so there is nothing to clean up; null tells the
        // caller that the allocation failed.
        return nullptr;
    }
    // The context takes over dev_ptr, and nabla_backend_cuda_buffer_free_buffer later releases
    // both. The requested size is handed to the buffer, whose size field is what clear fills.
    auto * ctx = new nabla_backend_cuda_buffer_context{device, dev_ptr, "CUDA" + std::to_string(device)};
    return nabla_backend_buffer_init(buft, cuda_buffer_iface, ctx, size);
}

size_t nabla_backend_cuda_buffer_type_get_alignment(nabla_backend_buffer_type_t buft) {
    (void) buft;
    // One alignment, in bytes, for the buffer types of all devices.
    return 128;
}

size_t nabla_backend_cuda_buffer_type_get_alloc_size(nabla_backend_buffer_type_t buft, const nabla_tensor * tensor) {
    return nabla_cuda_tensor_alloc_size(((nabla_backend_cuda_buffer_type_context *) buft->context)->device, tensor);
}

const nabla_backend_buffer_type_i cuda_buffer_type_iface = {
    /* .get_name         = */ nabla_backend_cuda_buffer_type_get_name,
    /* .alloc_buffer     = */ nabla_backend_cuda_buffer_type_alloc_buffer,
    /* .alloc_buffer_n   = */ nullptr,
    /* .get_alignment    = */ nabla_backend_cuda_buffer_type_get_alignment,
    /* .get_max_size     = */ nullptr,
    /* .get_alloc_size   = */ nabla_backend_cuda_buffer_type_get_alloc_size,
    /* .get_alloc_size_n = */ nullptr,
    /* .is_host          = */ nullptr,
};

// Checks the device number against the device table because callers use the result directly as an
// index into info.devices.
int buffer_device(const nabla_cuda_device_info & info, nabla_backend_buffer_t buffer) {
    const int device = ((const nabla_backend_cuda_buffer_context *) buffer->context)->device;
    NABLA_ASSERT(device >= 0 && device < info.device_count);
    return device;
}

}   // namespace

nabla_backend_buffer_type_t nabla_backend_cuda_buffer_type(int device) {
    static std::mutex mutex;
    static std::vector<nabla_backend_buffer_type> types;   // built once, never freed
    static bool built = false;
    // Held during the build as well, so two first callers cannot both fill the vector. The mutex
    // is not recursive: nothing called in the loop may come back into this function.
    std::lock_guard<std::mutex> lock(mutex);
    if (!built) {
        const int n = nabla_cuda_info().device_count;
        // Callers keep pointers into this vector. They stay valid because entries are added only
        // during the build, before the first pointer is handed out.
        types.reserve((size_t) n);
        for (int i = 0; i < n; ++i) {
            // The position in the vector and the device in the context are the same number, which
            // the lookup at the end relies on.
            auto * ctx = new nabla_backend_cuda_buffer_type_context{i, "CUDA" + std::to_string(i)};
            types.push_back(
                {cuda_buffer_type_iface, nabla_backend_reg_dev_get(nabla_backend_cuda_reg(), (size_t) i), ctx});
        }
        // A separate flag rather than a test for an empty vector: with no devices the vector stays
        // empty, yet the build is not repeated.
        built = true;
    }
    // With two devices, 0 and 1 give a type while -1 and 2 give null.
    if (device < 0 || device >= (int) types.size()) {
        return nullptr;
    }
    return &types[(size_t) device];
}

const nabla_backend_buffer_type_i & nabla_backend_cuda_buffer_type_interface() { return cuda_buffer_type_iface; }

const nabla_backend_buffer_i & nabla_backend_cuda_buffer_interface() { return cuda_buffer_iface; }

bool nabla_backend_buffer_is_cuda(nabla_backend_buffer_t buffer) {
    // Identity is the address of the free slot, so a buffer whose table has another function there
    // is not recognised, even if its memory is on a CUDA device.
    return buffer != nullptr && buffer->iface.free_buffer == nabla_backend_cuda_buffer_free_buffer;
}

bool nabla_backend_buft_is_cuda(nabla_backend_buffer_type_t buft) {
    return buft != nullptr && buft->iface.get_name == nabla_backend_cuda_buffer_type_get_name;
}

nabla_backend_buffer_t nabla_cuda_tensor_buffer(const nabla_tensor * tensor) {
    return tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
}

// Starts from the tensor's plain byte size, or from a separate calculation for the two flash
// attention operators, and adds padding when a quantized row length is not a multiple of 512.
size_t nabla_cuda_tensor_alloc_size(int device, const nabla_tensor * tensor) {
    size_t size = tensor->op == NABLA_OP_FLASH_ATTN_EXT || tensor->op == NABLA_OP_FLASH_ATTN_EXT_BANDED
                      ? nabla_cuda_flash_attn_ext_alloc_size(device, tensor)
                      : nabla_nbytes(tensor);
    const int64_t ne0 = tensor->ne[0];
    if (nabla_is_quantized(tensor->type) && ne0 % 512 != 0) {
        // The padding is computed as tightly packed elements, which only fits a tensor whose first
        // dimension is packed the same way.
        NABLA_ASSERT(tensor->nb[0] == nabla_element_size(tensor));
        // For a row of 4000 elements, 4000 % 512 is 416, so the bytes of 96 more elements are
        // added. This happens once per tensor, behind its last row, however many rows there are.
        size += nabla_row_size(tensor->type, 512 - ne0 % 512);
    }
    return size;
}

nabla_cuda_copy_plan nabla_cuda_plan_buffer_copy(const nabla_cuda_device_info & info, const nabla_tensor * src,
                                                 const nabla_tensor * dst) {
    nabla_cuda_copy_plan plan;
    nabla_backend_buffer_t src_buf = nabla_cuda_tensor_buffer(src);
    if (!nabla_backend_buffer_is_cuda(src_buf)) {
        // A default plan already means refused, with both physical ids at -1.
        return plan;
    }
    plan.src_physical = info.devices[buffer_device(info, src_buf)].physical_id;
    // Only src was tested above. The context of dst's buffer is cast without a check, so the
    // caller must ensure that it is a CUDA buffer.
    plan.dst_physical = info.devices[buffer_device(info, nabla_cuda_tensor_buffer(dst))].physical_id;
    // Physical ids are compared, not device numbers: two devices that map to one GPU still get the
    // plain device copy.
    plan.kind = plan.src_physical == plan.dst_physical ? nabla_cuda_copy_kind::device : nabla_cuda_copy_kind::peer;
    return plan;
}
