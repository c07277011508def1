/*
 * Moves tensor data between host and CUDA devices, and between CUDA backends, by queueing work on
 * a backend's stream. Host transfers check that the tensor lives in a buffer of the backend's
 * device. A copy between backends is first planned without CUDA calls, then queued on the source
 * stream, and an event makes the destination stream wait for it when the two backends differ. The
 * transfers may return before the data has moved; nabla_backend_cuda_synchronize or an event tells
 * when it has.
 */
#include "cuda-transfer.h"

#include "base/nabla-impl.h"

namespace {

// The cast is unchecked, so the backend must already be known to be a CUDA one.
nabla_backend_cuda_context * ctx_of(nabla_backend_t backend) { return (nabla_backend_cuda_context *) backend->context; }

// A null backend counts as not CUDA, so callers need no separate null test.
bool is_cuda_backend(nabla_backend_t backend) {
    return backend != nullptr && nabla_guid_matches(backend->guid, nabla_backend_cuda_guid());
}

// Compares buffer type pointers for the backend's device, so a tensor held in another device's
// buffer type aborts here instead of being copied through the wrong stream.
void check_buffer_type(const nabla_backend_cuda_context * cuda_ctx, const nabla_tensor * tensor) {
    nabla_backend_buffer_t buf = nabla_cuda_tensor_buffer(tensor);
    NABLA_ASSERT(buf->buft == nabla_backend_cuda_buffer_type(cuda_ctx->device) && "unsupported buffer type");
}

}   // namespace

// Decides how a copy can be done without starting it. Each early return for an unsuitable case
// hands back the plan untouched. Backends are checked before ctx_of is used on them, and buffers
// before their contexts are cast.
nabla_cuda_copy_plan nabla_cuda_plan_async_copy(const nabla_cuda_device_info & info, nabla_backend_t backend_src,
                                                nabla_backend_t backend_dst, const nabla_tensor * src,
                                                const nabla_tensor * dst) {
    nabla_cuda_copy_plan plan;
    if (!is_cuda_backend(backend_src) || !is_cuda_backend(backend_dst)) {
        return plan;
    }
    nabla_backend_buffer_t buf_src = nabla_cuda_tensor_buffer(src);
    nabla_backend_buffer_t buf_dst = nabla_cuda_tensor_buffer(dst);
    if (!nabla_backend_buffer_is_cuda(buf_src) || !nabla_backend_buffer_is_cuda(buf_dst)) {
        return plan;
    }
    const nabla_backend_cuda_context * ctx_src = ctx_of(backend_src);
    const nabla_backend_cuda_context * ctx_dst = ctx_of(backend_dst);
    // Each buffer must sit on the device of its own backend, because the copy and its ordering
    // rely on the streams of these two contexts.
    if (((const nabla_backend_cuda_buffer_context *) buf_src->context)->device != ctx_src->device ||
        ((const nabla_backend_cuda_buffer_context *) buf_dst->context)->device != ctx_dst->device) {
        return plan;
    }
    // Within one backend the source stream is also the destination stream, so no event is needed
    // and the physical ids are not filled in.
    if (backend_src == backend_dst) {
        plan.kind = nabla_cuda_copy_kind::device;
        return plan;
    }
    NABLA_ASSERT(ctx_src->device >= 0 && ctx_src->device < info.device_count);
    NABLA_ASSERT(ctx_dst->device >= 0 && ctx_dst->device < info.device_count);
    plan.src_physical = info.devices[ctx_src->device].physical_id;
    plan.dst_physical = info.devices[ctx_dst->device].physical_id;
    // Logical devices can share a GPU. If devices 0 and 1 are both on GPU 0 and device 2 is on GPU
    // 1, a copy from 0 to 1 is a plain device copy and one from 0 to 2 is a peer copy.
    plan.kind = plan.src_physical == plan.dst_physical ? nabla_cuda_copy_kind::device : nabla_cuda_copy_kind::peer;
    // Two backends have separate contexts, so ordering is needed even when both run on the same
    // GPU.
    plan.order_by_event = true;
    return plan;
}

// Queues the upload behind earlier work of the backend. With page-locked host memory the copy may
// still be reading data after the return, so data has to stay valid and unchanged until the stream
// has passed it.
void nabla_backend_cuda_set_tensor_async(nabla_backend_t backend, nabla_tensor * tensor, const void * data,
                                         size_t offset, size_t size) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    check_buffer_type(cuda_ctx, tensor);
    CUDA_CHECK_AS(
        cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, cuda_ctx->stream()),
        "cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice, cuda_ctx->stream())");
}

// The bytes in data can be relied on only after the stream has been synchronized; until then the
// copy may still be pending.
void nabla_backend_cuda_get_tensor_async(nabla_backend_t backend, const nabla_tensor * tensor, void * data,
                                         size_t offset, size_t size) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    check_buffer_type(cuda_ctx, tensor);
    CUDA_CHECK_AS(
        cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost, cuda_ctx->stream()),
        "cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost, "
        "cuda_ctx->stream())");
}

// Uploads n_copies rows of size bytes, each side stepping by its own stride. With size 16,
// n_copies 3, stride_tensor 64 and stride_data 16, the rows are read at 0, 16 and 32 and written
// at offset, offset + 64 and offset + 128. Neither stride may be smaller than size.
void nabla_backend_cuda_set_tensor_2d_async(nabla_backend_t backend, nabla_tensor * tensor, const void * data,
                                            size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                            size_t stride_data) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    check_buffer_type(cuda_ctx, tensor);
    CUDA_CHECK_AS(cudaMemcpy2DAsync((char *) tensor->data + offset, stride_tensor, data, stride_data, size, n_copies,
                                    cudaMemcpyHostToDevice, cuda_ctx->stream()),
                  "cudaMemcpy2DAsync( (char *) tensor->data + offset, stride_tensor, data, stride_data, size, "
                  "n_copies, cudaMemcpyHostToDevice, cuda_ctx->stream())");
}

// The reverse of the 2D upload: the tensor is now the strided source, so the two pointer and
// stride pairs swap places, while size stays the row width and n_copies the number of rows.
void nabla_backend_cuda_get_tensor_2d_async(nabla_backend_t backend, const nabla_tensor * tensor, void * data,
                                            size_t offset, size_t size, size_t n_copies, size_t stride_tensor,
                                            size_t stride_data) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    check_buffer_type(cuda_ctx, tensor);
    CUDA_CHECK_AS(cudaMemcpy2DAsync(data, stride_data, (const char *) tensor->data + offset, stride_tensor, size,
                                    n_copies, cudaMemcpyDeviceToHost, cuda_ctx->stream()),
                  "cudaMemcpy2DAsync( data, stride_data, (const char *) tensor->data + offset, stride_tensor, size, "
                  "n_copies, cudaMemcpyDeviceToHost, cuda_ctx->stream())");
}

// Returns false when the plan refuses, with nothing queued, so the caller can copy some other way.
// Otherwise it returns true once the copy is queued, not once it is done.
bool nabla_backend_cuda_cpy_tensor_async(nabla_backend_t backend_src, nabla_backend_t backend_dst,
                                         const nabla_tensor * src, nabla_tensor * dst) {
    const nabla_cuda_copy_plan plan = nabla_cuda_plan_async_copy(nabla_cuda_info(), backend_src, backend_dst, src, dst);
    if (plan.kind == nabla_cuda_copy_kind::refused) {
        return false;
    }
    nabla_backend_cuda_context * cuda_ctx_src = ctx_of(backend_src);
    nabla_backend_cuda_context * cuda_ctx_dst = ctx_of(backend_dst);
    if (plan.kind == nabla_cuda_copy_kind::device) {
        // The copy goes on the source stream, so it runs after the work that produces src. Its
        // length is taken from dst.
        CUDA_CHECK_AS(
            cudaMemcpyAsync(dst->data, src->data, nabla_nbytes(dst), cudaMemcpyDeviceToDevice, cuda_ctx_src->stream()),
            "cudaMemcpyAsync(dst->data, src->data, nabla_nbytes(dst), cudaMemcpyDeviceToDevice, "
            "cuda_ctx_src->stream())");
    } else {
        // The runtime expects CUDA device numbers here, so the plan's physical ids are passed and
        // not the logical devices of the contexts.
        const int dst_physical = plan.dst_physical;
        const int src_physical = plan.src_physical;
        CUDA_CHECK_AS(cudaMemcpyPeerAsync(dst->data, dst_physical, src->data, src_physical, nabla_nbytes(dst),
                                          cuda_ctx_src->stream()),
                      "cudaMemcpyPeerAsync(dst->data, dst_physical, src->data, src_physical, nabla_nbytes(dst), "
                      "cuda_ctx_src->stream())");
    }
    if (!plan.order_by_event) {
        return true;   // one backend: its stream orders the copy already
    }
    // Created on the first copy that needs it and then reused for later copies from this context.
    // An event belongs to the device that is current when it is created, and it can only be
    // recorded on a stream of that device, hence the switch to the source device.
    if (cuda_ctx_src->copy_event == nullptr) {
        nabla_cuda_set_device(cuda_ctx_src->device);
        CUDA_CHECK_AS(cudaEventCreateWithFlags(&cuda_ctx_src->copy_event, 0x02),
                      "cudaEventCreateWithFlags(&cuda_ctx_src->copy_event, 0x02)");
    }
    // Recorded after the copy on the same stream, so the event completes only when the copy has.
    // Recording before the copy would let the destination go on too early.
    CUDA_CHECK_AS(cudaEventRecord(cuda_ctx_src->copy_event, cuda_ctx_src->stream()),
                  "cudaEventRecord(cuda_ctx_src->copy_event, cuda_ctx_src->stream())");
    // Work queued later on the destination stream waits on the device, without blocking the host.
    // The wait refers to the latest recording at the time of this call, so recording the event
    // again for another copy does not disturb it.
    CUDA_CHECK_AS(cudaStreamWaitEvent(cuda_ctx_dst->stream(), cuda_ctx_src->copy_event, 0),
                  "cudaStreamWaitEvent(cuda_ctx_dst->stream(), cuda_ctx_src->copy_event, 0)");
    return true;
}

// Blocks the host until the work queued so far on the backend's current stream is done.
void nabla_backend_cuda_synchronize(nabla_backend_t backend) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    CUDA_CHECK_AS(cudaStreamSynchronize(cuda_ctx->stream()), "cudaStreamSynchronize(cuda_ctx->stream())");
}

// Marks the present end of the backend's stream; the event completes when the work queued before
// it has finished.
void nabla_backend_cuda_event_record(nabla_backend_t backend, nabla_backend_event_t event) {
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    CUDA_CHECK_AS(cudaEventRecord((cudaEvent_t) event->context, cuda_ctx->stream()),
                  "cudaEventRecord((cudaEvent_t)event->context, cuda_ctx->stream())");
}

// Holds back later work on this backend's stream until the event completes; the host does not
// wait. Only CUDA backends have a stream to hold back, so another kind aborts.
void nabla_backend_cuda_event_wait(nabla_backend_t backend, nabla_backend_event_t event) {
    if (!is_cuda_backend(backend)) {
        NABLA_ABORT("fatal error");
    }
    nabla_backend_cuda_context * cuda_ctx = ctx_of(backend);
    CUDA_CHECK_AS(cudaStreamWaitEvent(cuda_ctx->stream(), (cudaEvent_t) event->context, 0),
                  "cudaStreamWaitEvent(cuda_ctx->stream(), (cudaEvent_t)event->context, 0)");
}

// The device is made current first because the new event is tied to it. The caller owns the result
// and gives it back through nabla_cuda_device_event_free.
nabla_backend_event_t nabla_cuda_device_event_new(nabla_backend_dev_t dev, int device) {
    nabla_cuda_set_device(device);
    cudaEvent_t event = nullptr;
    CUDA_CHECK_AS(cudaEventCreateWithFlags(&event, 0x02), "cudaEventCreateWithFlags(&event, 0x02)");
    return new nabla_backend_event{dev, event};
}

void nabla_cuda_device_event_free(nabla_backend_event_t event) {
    // The CUDA event goes first, since its handle is stored in the record deleted next.
    CUDA_CHECK_AS(cudaEventDestroy((cudaEvent_t) event->context), "cudaEventDestroy((cudaEvent_t)event->context)");
    delete event;
}

// Blocks the host until the event's latest recording completes; for an event that was never
// recorded it returns at once.
void nabla_cuda_device_event_synchronize(nabla_backend_event_t event) {
    CUDA_CHECK_AS(cudaEventSynchronize((cudaEvent_t) event->context),
                  "cudaEventSynchronize((cudaEvent_t)event->context)");
}
