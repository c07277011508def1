/*
 * Sums one tensor across two CUDA GPUs through pinned host memory and leaves the result in both. A
 * communicator is built over the backends and holds either a declining callback or a pipeline of
 * streams, events and staging buffers. Each call is checked and planned, then goes either through
 * a kernel on both GPUs per chunk, or through copy-engine passes followed by an add kernel. Two
 * alternating slots separate work still running on the GPUs from newly queued work, and events
 * order the pipeline's own streams against the backends' compute streams. Runtime calls go through
 * a function table, which a pipeline keeps by pointer for its whole life.
 */
#include "cuda-allreduce.h"

#include "backend/nabla-backend-impl.h"
#include "base/nabla-impl.h"
#include "core/cuda-error.h"
#include "core/cuda-pool.h"
#include "ops/convert/cuda-convert.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// The initialisers are positional, so their order must match the struct's fields; the names are
// only comments. Neighbours such as stream_destroy and stream_synchronize have the same type, so a
// swap would compile silently. Host memory is allocated portable and mapped because both GPUs use
// the same staging buffers and the kernels address them directly.
const nabla_cuda_ar_runtime k_cuda_runtime = {
    /* .set_device          = */ [](int device) {
        nabla_cuda_set_device(device);
        // The callers in this file don't look at set_device's result, so a constant is enough to
        // fit the table's signature.
        return cudaSuccess;
    },
    /* .stream_create       = */ [](cudaStream_t * s) { return cudaStreamCreateWithFlags(s, cudaStreamNonBlocking); },
    /* .stream_destroy      = */ [](cudaStream_t s) { return cudaStreamDestroy(s); },
    /* .stream_synchronize  = */ [](cudaStream_t s) { return cudaStreamSynchronize(s); },
    /* .stream_wait_event   = */ [](cudaStream_t s, cudaEvent_t e) { return cudaStreamWaitEvent(s, e, 0); },
    /* .event_create        = */ [](cudaEvent_t * e) { return cudaEventCreateWithFlags(e, cudaEventDisableTiming); },
    /* .event_destroy       = */ [](cudaEvent_t e) { return cudaEventDestroy(e); },
    /* .event_record        = */ [](cudaEvent_t e, cudaStream_t s) { return cudaEventRecord(e, s); },
    /* .event_synchronize   = */ [](cudaEvent_t e) { return cudaEventSynchronize(e); },
    /* .host_alloc          = */
    [](void ** h, size_t size) { return cudaHostAlloc(h, size, cudaHostAllocPortable | cudaHostAllocMapped); },
    /* .host_device_pointer = */ [](void ** d, void * h) { return cudaHostGetDevicePointer(d, h, 0); },
    /* .free_host           = */ [](void * h) { return cudaFreeHost(h); },
    /* .malloc              = */ [](void ** p, size_t size) { return cudaMalloc(p, size); },
    /* .free                = */ [](void * p) { return cudaFree(p); },
    /* .memset              = */ [](void * p, int v, size_t size) { return cudaMemset(p, v, size); },
    /* .memset_async        = */
    [](void * p, int v, size_t size, cudaStream_t s) { return cudaMemsetAsync(p, v, size, s); },
    /* .memcpy_async        = */
    [](void * d, const void * src, size_t size, cudaMemcpyKind kind, cudaStream_t s) {
        return cudaMemcpyAsync(d, src, size, kind, s);
    },
    /* .get_last_error      = */ [] { return cudaGetLastError(); },
    /* .launch_kernel       = */ nabla_cuda_ar_launch_kernel,
    /* .launch_add          = */ nabla_cuda_ar_launch_add,
    /* .to_bf16             = */
    [](const float * x, nv_bfloat16 * y, int64_t k, cudaStream_t s) {
        // The conversion returns no status; the caller reads get_last_error right after it to
        // catch a failed launch.
        nabla_cuda_get_to_bf16(NABLA_TYPE_F32)(x, y, k, s);
    },
    /* .context_stream      = */ [](nabla_backend_cuda_context & ctx) { return ctx.stream(); },
};

// Log prefix of the set-up, so messages from pipeline_create also carry the name of the public
// entry.
const char * k_init = "nabla_cuda_ar_pipeline_init";

// Fills b only once both the allocation and its device address are there. If the mapping fails the
// host memory is released here, so b keeps its old null pointers and the later clean-up has
// nothing to free for it.
bool host_buffer_alloc(const nabla_cuda_ar_runtime & rt, nabla_cuda_ar_host_buffer & b, size_t size) {
    void * host = nullptr;
    if (rt.host_alloc(&host, size) != cudaSuccess) {
        return false;
    }
    void * dev = nullptr;
    if (rt.host_device_pointer(&dev, host) != cudaSuccess) {
        CUDA_CHECK_AS(rt.free_host(host), "cudaFreeHost(host)");
        return false;
    }
    b.host = (char *) host;
    b.dev = (char *) dev;
    return true;
}

void host_buffer_free(const nabla_cuda_ar_runtime & rt, nabla_cuda_ar_host_buffer & b) {
    if (b.host != nullptr) {
        CUDA_CHECK_AS(rt.free_host(b.host), "cudaFreeHost(host)");
    }
    // Clearing both pointers turns a repeated call into a no-op.
    b = {};
}

// Steps 4 to 7 of the set-up; false after logging the failure.
bool pipeline_create(nabla_cuda_ar_pipeline & p) {
    // Every false return leaves what was built so far in p. The caller then passes p to
    // nabla_cuda_ar_pipeline_free, which tells finished parts from missing ones by their null
    // handles.
    const nabla_cuda_ar_runtime & rt = *p.rt;
    for (int i = 0; i < 2; ++i) {
        // Streams and events belong to the device that is current when they are created, and an
        // event can only be recorded on a stream of its own device.
        rt.set_device(p.devices[i]);
        if (rt.stream_create(&p.streams[i]) != cudaSuccess) {
            // The clean-up synchronizes and destroys non-null streams, so a failed creation must
            // leave null behind.
            p.streams[i] = nullptr;
            NABLA_LOG_ERROR("%s: cudaStreamCreateWithFlags failed for device %d\n", k_init, p.devices[i]);
            return false;
        }
        for (int s = 0; s < 2; ++s) {
            nabla_cuda_ar_events & ev = p.ev_pool[i][s];
            bool ok = rt.event_create(&ev.app) == cudaSuccess && rt.event_create(&ev.h2d) == cudaSuccess &&
                      rt.event_create(&ev.ker) == cudaSuccess;
            // Stops at the first failure; the events not reached keep the null of their
            // initialisers. A full slot holds 128 chunk events and 3 others, 131 per GPU.
            for (int c = 0; ok && c < NABLA_CUDA_AR_COPY_MAX_CHUNKS; ++c) {
                ok = rt.event_create(&ev.cpy[c]) == cudaSuccess;
            }
            if (!ok) {
                NABLA_LOG_ERROR("%s: cudaEventCreate failed for device %d slot %d\n", k_init, p.devices[i], s);
                return false;
            }
        }
        // This event and the next are kept per GPU and not per slot, because host_large and
        // dev_tmp are single buffers that both slots share.
        if (rt.event_create(&p.host_large_read_done[i]) != cudaSuccess) {
            NABLA_LOG_ERROR("%s: cudaEventCreate for host_large_read_done failed for device %d\n", k_init,
                            p.devices[i]);
            return false;
        }
        if (rt.event_create(&p.dev_tmp_kernel_done[i]) != cudaSuccess) {
            NABLA_LOG_ERROR("%s: cudaEventCreate for dev_tmp_kernel_done failed for device %d\n", k_init, p.devices[i]);
            return false;
        }
    }
    // Room for one cell per slot and GPU: 2 * 2 * 512 = 2048 bytes.
    if (!host_buffer_alloc(rt, p.arrival, NABLA_CUDA_AR_RING_BYTES)) {
        NABLA_LOG_ERROR("%s: alloc for arrival ring failed (%zu bytes)\n", k_init, (size_t) NABLA_CUDA_AR_RING_BYTES);
        return false;
    }
    rt.set_device(p.devices[0]);
    // Fresh pinned memory has no defined content, so the cells are zeroed before a kernel can look
    // at them.
    if (rt.memset(p.arrival.dev, 0, NABLA_CUDA_AR_RING_BYTES) != cudaSuccess) {
        NABLA_LOG_ERROR("%s: cudaMemset for arrival ring failed (%zu bytes)\n", k_init,
                        (size_t) NABLA_CUDA_AR_RING_BYTES);
        return false;
    }
    p.buf_bytes = NABLA_CUDA_AR_BUF_BYTES;
    for (int i = 0; i < 2; ++i) {
        // One half per slot: slot 0 starts at byte 0, slot 1 at byte 1048576.
        if (!host_buffer_alloc(rt, p.host_stage[i], 2 * p.buf_bytes)) {
            NABLA_LOG_ERROR("%s: alloc for staging failed (%zu bytes)\n", k_init, 2 * p.buf_bytes);
            return false;
        }
    }
    for (int i = 0; i < 2; ++i) {
        // cudaMalloc allocates on the current device, and dev_tmp[i] has to live on GPU i, where
        // the add kernel reads the peer's data from it.
        rt.set_device(p.devices[i]);
        if (!host_buffer_alloc(rt, p.host_large[i], p.copy_bytes)) {
            NABLA_LOG_ERROR("%s: alloc for large staging failed (%zu bytes)\n", k_init, p.copy_bytes);
            return false;
        }
        void * tmp = nullptr;
        if (rt.malloc(&tmp, p.copy_bytes) != cudaSuccess) {
            NABLA_LOG_ERROR("%s: cudaMalloc for copy scratch failed (%zu bytes) on device %d\n", k_init, p.copy_bytes,
                            p.devices[i]);
            return false;
        }
        p.dev_tmp[i] = (char *) tmp;
    }
    return true;
}

// Hands out the next slot. When that slot has been used before, the calling thread blocks on the
// ker events of both GPUs, not just one, since each GPU also reads staging that the other one
// fills. The third call, for example, gets the slot of the first.
nabla_cuda_ar_slot acquire_slot(nabla_cuda_ar_pipeline & p) {
    const nabla_cuda_ar_slot s = nabla_cuda_ar_next_slot(p.slot_counter);
    if (s.wait_previous) {
        for (int i = 0; i < 2; ++i) {
            p.rt->set_device(p.devices[i]);
            CUDA_CHECK_AS(p.rt->event_synchronize(p.ev_pool[i][s.slot].ker),
                          "cudaEventSynchronize(p->ev_pool[i][slot].ker)");
        }
    }
    return s;
}

// Makes the pipeline's stream of this GPU wait for what is queued so far on the compute stream,
// without blocking the host. Without it the copies out could read a tensor, or its BF16 scratch,
// before the compute stream has written it. The way back is the h2d event in allreduce_copy_impl.
void wait_for_compute(nabla_cuda_ar_pipeline & p, nabla_backend_cuda_context & ctx, int rank, int slot) {
    const nabla_cuda_ar_events & ev = p.ev_pool[rank][slot];
    CUDA_CHECK_AS(p.rt->event_record(ev.app, p.rt->context_stream(ctx)), "cudaEventRecord(ev.app, cuda_ctx->stream())");
    CUDA_CHECK_AS(p.rt->stream_wait_event(p.streams[rank], ev.app), "cudaStreamWaitEvent(p->streams[rank], ev.app)");
}

// One pass of at most copy_bytes through the copy engines: each GPU's data goes out to its host
// staging chunk by chunk, the peer takes each chunk as soon as it is out and adds the whole.
bool allreduce_copy_impl(nabla_cuda_ar_pipeline & p, nabla_backend_cuda_context * const * ctx,
                         nabla_cuda_ar_transport t, char * const * src_buf, char * const * dst_buf,
                         const bool * computed, int64_t ne, size_t nbytes) {
    const nabla_cuda_ar_runtime & rt = *p.rt;
    NABLA_ASSERT(p.n_devices == 2);
    NABLA_ASSERT(nbytes <= p.copy_bytes);
    // The add kernel takes its element count as an int, so the cast further down must not lose
    // bits.
    NABLA_ASSERT(ne <= std::numeric_limits<int>::max());
    const size_t chunk_bytes = nabla_cuda_ar_copy_chunk_bytes(p.settings.copy_chunk_bytes, nbytes);
    NABLA_ASSERT(chunk_bytes > 0);
    // Only the slot index is used: this path orders the GPUs by events, so the sequence number for
    // the arrival cells is not needed. The counter still advances, as both paths share it.
    const int slot = acquire_slot(p).slot;
    // Rounds up. With the automatic size a pass of 9 MiB gets chunks of 2 MiB (a quarter would be
    // 2.25 MiB), so 5 chunks, the last of 1 MiB. The minimum chunk of 262144 bytes splits a full
    // 32 MiB pass into exactly 128, the number of events available.
    const size_t copy_chunks = (nbytes + chunk_bytes - 1) / chunk_bytes;
    NABLA_ASSERT(copy_chunks <= NABLA_CUDA_AR_COPY_MAX_CHUNKS);

    // The copies out of both GPUs are queued before either GPU's copies in. A stream's wait takes
    // the event's latest recording at the time of the call, so waiting on a peer chunk that is not
    // yet recorded would not wait for this pass at all.
    for (int i = 0; i < 2; ++i) {
        const int peer = 1 - i;
        rt.set_device(p.devices[i]);
        NABLA_ASSERT(ctx[i]->device == p.devices[i]);
        wait_for_compute(p, *ctx[i], i, slot);
        // host_large[i] is about to be overwritten, and the peer may still be reading the previous
        // pass from it. The peer's event marks the end of that read; the flag skips the wait until
        // a first pass has recorded it.
        if (p.host_large_read_done_valid) {
            CUDA_CHECK_AS(rt.stream_wait_event(p.streams[i], p.host_large_read_done[peer]),
                          "cudaStreamWaitEvent(p->streams[i], p->host_large_read_done[peer])");
        }
        // A GPU without a computed tensor contributes zeros. Where source and destination are the
        // same memory this also clears the destination, so the add leaves just the peer's values
        // there.
        if (!computed[i]) {
            CUDA_CHECK_AS(rt.memset_async(src_buf[i], 0, nbytes, p.streams[i]),
                          "cudaMemsetAsync(src_buf[i], 0, nbytes, p->streams[i])");
        }
        for (size_t c = 0; c < copy_chunks; ++c) {
            const size_t offset = c * chunk_bytes;
            const size_t this_bytes = std::min(chunk_bytes, nbytes - offset);
            CUDA_CHECK_AS(rt.memcpy_async(p.host_large[i].host + offset, src_buf[i] + offset, this_bytes,
                                          cudaMemcpyDeviceToHost, p.streams[i]),
                          "cudaMemcpyAsync( p->host_large[i].host + offset, reinterpret_cast<char *>(src_buf[i]) + "
                          "offset, this_bytes, cudaMemcpyDeviceToHost, p->streams[i])");
            // An event per chunk lets the peer start fetching chunk 0 while chunk 1 is still on
            // its way out, instead of waiting for the whole pass.
            CUDA_CHECK_AS(rt.event_record(p.ev_pool[i][slot].cpy[c], p.streams[i]),
                          "cudaEventRecord(p->ev_pool[i][slot].cpy[c], p->streams[i])");
        }
    }

    for (int i = 0; i < 2; ++i) {
        const int peer = 1 - i;
        rt.set_device(p.devices[i]);
        // The previous pass's add may still be reading dev_tmp[i] on the compute stream, so the
        // new data must not land there before it is done.
        if (p.dev_tmp_kernel_done_valid) {
            CUDA_CHECK_AS(rt.stream_wait_event(p.streams[i], p.dev_tmp_kernel_done[i]),
                          "cudaStreamWaitEvent(p->streams[i], p->dev_tmp_kernel_done[i])");
        }
        for (size_t c = 0; c < copy_chunks; ++c) {
            const size_t offset = c * chunk_bytes;
            const size_t this_bytes = std::min(chunk_bytes, nbytes - offset);
            CUDA_CHECK_AS(rt.stream_wait_event(p.streams[i], p.ev_pool[peer][slot].cpy[c]),
                          "cudaStreamWaitEvent(p->streams[i], p->ev_pool[peer][slot].cpy[c])");
            CUDA_CHECK_AS(rt.memcpy_async(p.dev_tmp[i] + offset, p.host_large[peer].host + offset, this_bytes,
                                          cudaMemcpyHostToDevice, p.streams[i]),
                          "cudaMemcpyAsync( p->dev_tmp[i] + offset, p->host_large[peer].host + offset, this_bytes, "
                          "cudaMemcpyHostToDevice, p->streams[i])");
        }
        // This event and the next mark the same point of the stream but serve different waiters:
        // the peer's next pass, which will overwrite its host_large, and this GPU's compute stream
        // below.
        CUDA_CHECK_AS(rt.event_record(p.host_large_read_done[i], p.streams[i]),
                      "cudaEventRecord(p->host_large_read_done[i], p->streams[i])");
        CUDA_CHECK_AS(rt.event_record(p.ev_pool[i][slot].h2d, p.streams[i]),
                      "cudaEventRecord(p->ev_pool[i][slot].h2d, p->streams[i])");
        // The add runs on the compute stream itself, so work queued there later sees the sum
        // without a wait on the host.
        const cudaStream_t compute = rt.context_stream(*ctx[i]);
        CUDA_CHECK_AS(rt.stream_wait_event(compute, p.ev_pool[i][slot].h2d),
                      "cudaStreamWaitEvent(cuda_ctx[i]->stream(), p->ev_pool[i][slot].h2d)");
        nabla_cuda_ar_add_args a;
        a.dst = dst_buf[i];
        a.src = p.dev_tmp[i];
        a.n = (int) ne;
        rt.launch_add(t, dim3(nabla_cuda_ar_add_blocks(ne), 1, 1), dim3(NABLA_CUDA_AR_THREADS, 1, 1), a, compute);
        // The launch returns nothing; a failure shows up only in the runtime's last error.
        CUDA_CHECK_AS(rt.get_last_error(), "cudaGetLastError()");
        // Both events follow the add. This one guards dev_tmp[i] for the next pass whatever its
        // slot; ker lets acquire_slot wait before the slot is used again.
        CUDA_CHECK_AS(rt.event_record(p.dev_tmp_kernel_done[i], compute),
                      "cudaEventRecord(p->dev_tmp_kernel_done[i], cuda_ctx[i]->stream())");
        CUDA_CHECK_AS(rt.event_record(p.ev_pool[i][slot].ker, compute),
                      "cudaEventRecord(p->ev_pool[i][slot].ker, cuda_ctx[i]->stream())");
    }
    // Set after both GPUs have recorded their events, so a later pass can wait on either of them.
    // That includes the next pass of the same call.
    p.host_large_read_done_valid = true;
    p.dev_tmp_kernel_done_valid = true;
    return true;
}

// Passes of at most copy_bytes of wire data; src elements are the wire type, dst the tensors'.
bool allreduce_copy_outer(nabla_cuda_ar_pipeline & p, nabla_backend_cuda_context * const * ctx,
                          nabla_cuda_ar_transport t, size_t size_w, size_t size_dst, char * const * src,
                          char * const * dst, const bool * computed, int64_t ne) {
    // Counted in wire elements, so BF16 fits twice as many as F32. 32 MiB holds 8388608 F32
    // values, and 20000000 of them take three passes: two full ones and one of 3222784.
    const int64_t outer_max_elems = (int64_t) (p.copy_bytes / size_w);
    NABLA_ASSERT(outer_max_elems > 0);
    for (int64_t c = 0; c < ne; c += outer_max_elems) {
        const int64_t m = std::min(outer_max_elems, ne - c);
        // Source and destination advance by their own element sizes. For F32 sent as BF16, element
        // 16777216 is at byte 33554432 of the scratch but at byte 67108864 of the tensor.
        char * s[2] = {src[0] + c * size_w, src[1] + c * size_w};
        char * d[2] = {dst[0] + c * size_dst, dst[1] + c * size_dst};
        if (!allreduce_copy_impl(p, ctx, t, s, d, computed, m, (size_t) m * size_w)) {
            return false;
        }
    }
    return true;
}

// Stands in when there is no pipeline, so the callback pointer can be called without a check;
// false tells the caller to reduce the tensors itself.
bool allreduce_declined(nabla_cuda_comm *, nabla_tensor **) { return false; }

// Runs the tensor checks before the pipeline, which asserts on types and sizes it cannot handle.
// False means nothing was queued and the caller must reduce; done reports success without any
// work.
bool allreduce_internal(nabla_cuda_comm * comm_ctx, nabla_tensor ** tensors) {
    const size_t n_backends = comm_ctx->backends.size();
    NABLA_ASSERT(comm_ctx->ar_pipeline != nullptr);
    NABLA_ASSERT(n_backends == 2);
    switch (nabla_cuda_ar_check_tensors(tensors)) {
        case nabla_cuda_ar_verdict::decline: return false;
        case nabla_cuda_ar_verdict::done: return true;
        case nabla_cuda_ar_verdict::reduce: break;
    }
    return nabla_cuda_ar_allreduce(comm_ctx->ar_pipeline, comm_ctx->backends.data(), tensors);
}

}   // namespace

const nabla_cuda_ar_runtime & nabla_cuda_ar_runtime_cuda() { return k_cuda_runtime; }

// Refuses unsuitable devices before allocating anything, then builds the pipeline. Null is an
// ordinary result that the communicator answers by declining calls.
nabla_cuda_ar_pipeline * nabla_cuda_ar_pipeline_init(const int * devices, size_t n, const nabla_cuda_device_info & info,
                                                     const nabla_cuda_ar_runtime & rt) {
    if (n != 2) {
        NABLA_LOG_DEBUG("%s: internal AllReduce only supports n_devices=2 (got %zu); falling back\n", k_init, n);
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) {
        // a device the discovery does not know counts as one without the capability
        const int cc = devices[i] >= 0 && devices[i] < info.device_count ? info.devices[devices[i]].cc : 0;
        if (cc < 700) {
            NABLA_LOG_DEBUG("%s: internal AllReduce requires compute capability >= %d (device %d has cc=%d); falling "
                            "back\n",
                            k_init, 700, devices[i], cc);
            return nullptr;
        }
    }
    auto * p = new nabla_cuda_ar_pipeline();
    // Only the address is kept, so rt must outlive the pipeline, including its release. The CUDA
    // table has static lifetime; a table passed in by a test has to last as long.
    p->rt = &rt;
    p->n_devices = 2;
    p->copy_bytes = NABLA_CUDA_AR_COPY_BYTES;
    p->settings = nabla_cuda_ar_settings_from_env();
    p->devices[0] = devices[0];
    p->devices[1] = devices[1];
    // A half-built pipeline goes through the same release as a complete one.
    if (!pipeline_create(*p)) {
        nabla_cuda_ar_pipeline_free(p);
        return nullptr;
    }
    NABLA_LOG_INFO("%s: initialized AllReduce pipeline: %zu GPUs, %zu KB chunked kernel staging + %zu MB copy-engine "
                   "staging per GPU\n",
                   k_init, (size_t) 2, p->buf_bytes / 1024, p->copy_bytes / 1048576);
    return p;
}

// Accepts null and pipelines whose set-up stopped midway, as each handle is released only if it is
// set. The pipeline's streams are drained before the first buffer goes, because queued copies
// still use the staging and scratch memory.
void nabla_cuda_ar_pipeline_free(nabla_cuda_ar_pipeline * p) {
    if (p == nullptr) {
        return;
    }
    const nabla_cuda_ar_runtime & rt = *p->rt;
    for (int i = 0; i < 2; ++i) {
        if (p->streams[i] != nullptr) {
            rt.set_device(p->devices[i]);
            CUDA_CHECK_AS(rt.stream_synchronize(p->streams[i]), "cudaStreamSynchronize(p->streams[i])");
        }
    }
    const auto destroy = [&](cudaEvent_t & e, const char * text) {
        if (e != nullptr) {
            CUDA_CHECK_AS(rt.event_destroy(e), text);
            e = nullptr;
        }
    };
    for (int i = 0; i < 2; ++i) {
        host_buffer_free(rt, p->host_stage[i]);
        host_buffer_free(rt, p->host_large[i]);
        if (p->dev_tmp[i] != nullptr) {
            rt.set_device(p->devices[i]);
            CUDA_CHECK_AS(rt.free(p->dev_tmp[i]), "cudaFree(p->dev_tmp[i])");
        }
        for (int s = 0; s < 2; ++s) {
            nabla_cuda_ar_events & ev = p->ev_pool[i][s];
            destroy(ev.app, "cudaEventDestroy(p->ev_pool[i][s].app)");
            for (cudaEvent_t & c : ev.cpy) {
                destroy(c, "cudaEventDestroy(p->ev_pool[i][s].cpy[c])");
            }
            destroy(ev.h2d, "cudaEventDestroy(p->ev_pool[i][s].h2d)");
            destroy(ev.ker, "cudaEventDestroy(p->ev_pool[i][s].ker)");
        }
        destroy(p->host_large_read_done[i], "cudaEventDestroy(p->host_large_read_done[i])");
        destroy(p->dev_tmp_kernel_done[i], "cudaEventDestroy(p->dev_tmp_kernel_done[i])");
        if (p->streams[i] != nullptr) {
            CUDA_CHECK_AS(rt.stream_destroy(p->streams[i]), "cudaStreamDestroy(p->streams[i])");
        }
    }
    host_buffer_free(rt, p->arrival);
    delete p;
}

// Plans once for the whole tensor, taking type and size from tensors[0] for both GPUs, then queues
// the work. Returning true means the reduction is queued on the backends' streams, not that it has
// finished; the host itself blocks only where a slot has to be waited for.
bool nabla_cuda_ar_allreduce(nabla_cuda_ar_pipeline * p, nabla_backend_t * backends, nabla_tensor ** tensors) {
    NABLA_ASSERT(p != nullptr);
    const int n = p->n_devices;
    NABLA_ASSERT(n == 2);
    const nabla_type input_type = tensors[0]->type;
    NABLA_ASSERT(input_type == NABLA_TYPE_F32 || input_type == NABLA_TYPE_F16 || input_type == NABLA_TYPE_BF16);
    const int64_t ne = nabla_nelements(tensors[0]);
    NABLA_ASSERT(ne > 0);
    const nabla_cuda_ar_runtime & rt = *p->rt;
    const nabla_cuda_ar_call_plan plan = nabla_cuda_ar_plan_call(p->settings, input_type, ne, nabla_nbytes(tensors[0]));
    nabla_backend_cuda_context * ctx[2];
    bool computed[2];
    char * data[2];
    for (int i = 0; i < 2; ++i) {
        ctx[i] = (nabla_backend_cuda_context *) backends[i]->context;
        // Without this flag the tensor's content doesn't count as a result of this GPU, and zeros
        // take its place in the sum.
        computed[i] = (tensors[i]->flags & NABLA_TENSOR_FLAG_COMPUTE) != 0;
        data[i] = (char *) tensors[i]->data;
    }
    // The sum is added into the F32 tensor while the BF16 data travels separately, so clearing the
    // scratch alone would leave old values in the result. Clearing the whole tensor here also
    // replaces the per-chunk clearing of the kernel path.
    if (plan.use_bf16) {
        for (int i = 0; i < 2; ++i) {
            if (!computed[i]) {
                NABLA_ASSERT(ctx[i]->device == p->devices[i]);
                rt.set_device(p->devices[i]);
                CUDA_CHECK_AS(rt.memset_async(data[i], 0, (size_t) ne * sizeof(float), rt.context_stream(*ctx[i])),
                              "cudaMemsetAsync(tensors[i]->data, 0, (size_t) ne * sizeof(float), cuda_ctx->stream())");
            }
        }
    }
    // Size in the tensor, not on the wire: 4 for F32 even when the data travels as BF16.
    const size_t input_size = nabla_type_size(input_type);
    if (plan.use_copy) {
        if (plan.use_bf16) {
            // The scratch goes back to the pool on return, while copies from it may still be
            // queued. The compute stream waits for h2d, recorded behind those copies, so work
            // queued later on that stream can't overwrite the scratch too early.
            nabla_cuda_pool_alloc<nv_bfloat16> bf16_tmp[2];
            for (int i = 0; i < 2; ++i) {
                NABLA_ASSERT(ctx[i]->device == p->devices[i]);
                rt.set_device(p->devices[i]);
                bf16_tmp[i].pool = &ctx[i]->pool();
                bf16_tmp[i].alloc((size_t) ne);
                const cudaStream_t stream = rt.context_stream(*ctx[i]);
                if (computed[i]) {
                    rt.to_bf16((const float *) data[i], bf16_tmp[i].get(), ne, stream);
                    CUDA_CHECK_AS(rt.get_last_error(), "cudaGetLastError()");
                } else {
                    // Zeros are written directly, as there is nothing to round.
                    CUDA_CHECK_AS(rt.memset_async(bf16_tmp[i].get(), 0, (size_t) ne * sizeof(nv_bfloat16), stream),
                                  "cudaMemsetAsync(bf16_tmp[i].get(), 0, nbytes, cuda_ctx->stream())");
                }
            }
            NABLA_ASSERT(plan.kernel_type == NABLA_TYPE_BF16);
            char * src[2] = {(char *) bf16_tmp[0].get(), (char *) bf16_tmp[1].get()};
            // Both scratch buffers now hold valid data, rounded or zero, so the passes must not
            // clear them again.
            const bool both[2] = {true, true};
            return allreduce_copy_outer(*p, ctx, plan.transport, sizeof(nv_bfloat16), sizeof(float), src, data, both,
                                        ne);
        }
        // The same pointers serve as source and destination: the tensor is sent as it is and the
        // peer's values are added in place.
        return allreduce_copy_outer(*p, ctx, plan.transport, input_size, input_size, data, data, computed, ne);
    }
    for (int64_t c = 0; c < ne; c += plan.chunk_elems) {
        const int64_t chunk_n = std::min(plan.chunk_elems, ne - c);
        // Each chunk takes a slot of its own, and with it one half of the staging buffers and one
        // pair of arrival cells.
        const nabla_cuda_ar_slot s = acquire_slot(*p);
        for (int i = 0; i < 2; ++i) {
            const int q = 1 - i;
            rt.set_device(p->devices[i]);
            NABLA_ASSERT(ctx[i]->device == p->devices[i]);
            // The kernel is launched on the compute stream, behind the work that produces the
            // tensor, so this path needs neither app nor h2d.
            const cudaStream_t stream = rt.context_stream(*ctx[i]);
            char * chunk = data[i] + c * (int64_t) input_size;
            if (!computed[i] && !plan.use_bf16) {
                const size_t chunk_dst_bytes = (size_t) chunk_n * input_size;
                CUDA_CHECK_AS(rt.memset_async(chunk, 0, chunk_dst_bytes, stream),
                              "cudaMemsetAsync(data, 0, chunk_dst_bytes, stream)");
            }
            int * ring = (int *) p->arrival.dev;
            const int cell = NABLA_CUDA_AR_CELL_BYTES / (int) sizeof(int);
            nabla_cuda_ar_kernel_args a;
            a.data = chunk;
            // The pair is crossed between the GPUs: what GPU 0 gets as its own staging is the peer
            // staging of GPU 1, and the cells below follow the same pattern.
            a.own_stage = p->host_stage[i].dev + s.slot * p->buf_bytes;
            a.peer_stage = p->host_stage[q].dev + s.slot * p->buf_bytes;
            a.n = (int) chunk_n;
            // A cell is 128 ints. For slot 1, GPU 0 gets int 256 (byte 1024) as its own cell and
            // int 384 (byte 1536) as the peer's; GPU 1 gets the two the other way round.
            a.own_cell = ring + (s.slot * 2 + i) * cell;
            a.peer_cell = ring + (s.slot * 2 + q) * cell;
            // Both GPUs get the same number for a chunk. The cells are not cleared between chunks
            // on the host side.
            a.sequence = s.sequence;
            rt.launch_kernel(plan.transport, dim3(NABLA_CUDA_AR_KERNEL_BLOCKS, 1, 1), dim3(NABLA_CUDA_AR_THREADS, 1, 1),
                             a, stream);
            CUDA_CHECK_AS(rt.get_last_error(), "cudaGetLastError()");
            if (c + chunk_n == ne) {
                CUDA_CHECK_AS(rt.event_record(p->ev_pool[i][s.slot].ker, stream),
                              "cudaEventRecord(p->ev_pool[i][slot].ker, stream)");
            }
        }
    }
    return true;
}

// Returns null if a backend is null, is not a CUDA one or sits on a device without code. Otherwise
// there is always a communicator, though one that declines if the environment says so or the
// pipeline can't be built, for instance with n other than 2.
nabla_cuda_comm * nabla_backend_cuda_comm_init_with(nabla_backend_t * backends, int n,
                                                    const nabla_cuda_device_info & info,
                                                    const nabla_cuda_ar_runtime & rt) {
    for (int i = 0; i < n; ++i) {
        // The GUID has to match before the context is cast below, since another backend's context
        // has a different type.
        if (backends[i] == nullptr || !nabla_guid_matches(backends[i]->guid, nabla_backend_cuda_guid())) {
            return nullptr;
        }
        // the reduction's kernels would be the first launch on a device without code
        const int device = ((nabla_backend_cuda_context *) backends[i]->context)->device;
        if (device >= 0 && device < NABLA_CUDA_MAX_DEVICES && info.devices[device].without_code) {
            return nullptr;
        }
    }
    auto * comm = new nabla_cuda_comm();
    for (int i = 0; i < n; ++i) {
        comm->backends.push_back(backends[i]);
        comm->devices.push_back(((nabla_backend_cuda_context *) backends[i]->context)->device);
    }
    // Installed first, so each way out of this function leaves a callable callback.
    comm->allreduce = allreduce_declined;
    if (nabla_cuda_ar_mode_of(getenv("NABLA_CUDA_ALLREDUCE")) == nabla_cuda_ar_mode::none) {
        return comm;
    }
    comm->ar_pipeline = nabla_cuda_ar_pipeline_init(comm->devices.data(), comm->devices.size(), info, rt);
    // If the set-up failed, the last error is read and dropped, as cudaGetLastError resets it;
    // otherwise a later, unrelated check would report it.
    if (comm->ar_pipeline != nullptr) {
        comm->allreduce = allreduce_internal;
    } else {
        (void) rt.get_last_error();
        NABLA_LOG_WARN("internal AllReduce init failed (n_devices != 2?); falling back to meta-backend butterfly\n");
    }
    return comm;
}

void * nabla_backend_cuda_comm_init(nabla_backend_t * backends, int n) {
    return nabla_backend_cuda_comm_init_with(backends, n, nabla_cuda_info(), nabla_cuda_ar_runtime_cuda());
}

// Frees the pipeline, which may be null, and the communicator. The backends are only borrowed and
// stay with their owner.
void nabla_backend_cuda_comm_free(void * comm) {
    auto * c = (nabla_cuda_comm *) comm;
    if (c == nullptr) {
        return;
    }
    nabla_cuda_ar_pipeline_free(c->ar_pipeline);
    delete c;
}

// A null communicator, which the init entry can return, counts as a declined call.
bool nabla_backend_cuda_comm_allreduce_tensor(void * comm, nabla_tensor ** tensors) {
    auto * c = (nabla_cuda_comm *) comm;
    return c != nullptr && c->allreduce(c, tensors);
}
