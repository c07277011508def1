// The loader's data stage: file mappings, the mapped ranges each weight context may wrap, and the
// transfer of every weight's bytes (placed in the mapping, copied from it, read into host memory,
// uploaded through pinned slots, or copied through a staging buffer), with progress, cancellation
// and validation of the data.
#include "base/tarn-impl.h"
#include "tarn-model-loader.h"

#include "nabla-backend-reg.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

// Checks one row span of a type for values that cannot be right (inf/NaN scales and the like).
extern "C" bool nabla_validate_row_data(enum nabla_type type, const void * data, size_t nbytes);

namespace {

constexpr int N_UPLOAD_SLOTS = 4;
constexpr size_t UPLOAD_BUFFER_PLAIN = 1024 * 1024;
constexpr size_t UPLOAD_BUFFER_EXTRA = 64u * 1024 * 1024;

// Rounds p up to a multiple of a and leaves an aligned p unchanged: with a = 4096, address 10000
// becomes 12288. The result can lie up to a - 1 bytes past p, so the caller's buffer needs that
// much spare room.
uint8_t * align_up(void * p, size_t a) {
    const uintptr_t v = (uintptr_t) p;
    return (uint8_t *) ((v + a - 1) / a * a);
}

using validation_result = std::pair<struct nabla_tensor *, bool>;

// What one load_all_data call sets up; released on every way out of the call.
struct load_call_state {
    std::vector<nabla_backend_buffer_t> host_buffers;
    std::vector<uint8_t *> host_ptrs;
    std::vector<nabla_backend_event_t> events;
    // Set as the last step of init_async_uploads, so a non-null value means that slots and events
    // are ready too. load_all_data chooses the upload path by it.
    nabla_backend_t upload_backend = nullptr;
    // The next slot to fill. It carries over from tensor to tensor, so slots are reused in the
    // order in which their uploads were queued.
    int slot = 0;

    nabla_backend_buffer_t staging = nullptr;

    std::vector<std::future<validation_result>> validations;
    // How many entries at the front of validations have been waited on. Their futures stay in the
    // list because load_all_data still reads the results.
    size_t n_validations_waited = 0;

    load_call_state() = default;
    load_call_state(const load_call_state &) = delete;
    load_call_state & operator=(const load_call_state &) = delete;
    // Covers the early return on cancellation and the exceptions thrown during loading.
    ~load_call_state() { release(); }

    // Queued uploads finish before their host memory goes away.
    void release_uploads() {
        // The lists are emptied and the backend is set to null, so a second call does nothing.
        // load_all_data relies on this, as it calls the function before the destructor does.
        for (nabla_backend_event_t ev : events) {
            nabla_backend_event_synchronize(ev);
            nabla_backend_event_free(ev);
        }
        events.clear();
        for (nabla_backend_buffer_t b : host_buffers) {
            nabla_backend_buffer_free(b);
        }
        host_buffers.clear();
        host_ptrs.clear();
        if (upload_backend != nullptr) {
            nabla_backend_free(upload_backend);
            upload_backend = nullptr;
        }
    }

    void release() {
        release_uploads();
        if (staging != nullptr) {
            nabla_backend_buffer_free(staging);
            staging = nullptr;
        }
        // Running tasks read tensor or mapped memory through plain pointers, so they must end
        // before the call does. Futures already consumed by get() are no longer valid and are
        // skipped.
        for (auto & f : validations) {
            if (f.valid()) {
                f.wait();
            }
        }
        validations.clear();
    }

    // One task per tensor; at most as many running as there are cores.
    void validate(struct nabla_tensor * t, const void * data, size_t n) {
        // hardware_concurrency() may return 0 when the count is unknown. A limit of 0 would make
        // the loop below index past the end of the list, so the limit is at least one.
        const size_t max_running = std::max<size_t>(1, std::thread::hardware_concurrency());
        // Waits for the oldest task not yet waited on. With a limit of 8, 10 tasks started and 2
        // waited on, 10 - 2 reaches the limit, so entry 2 must end before the eleventh task
        // starts.
        while (validations.size() - n_validations_waited >= max_running) {
            validations[n_validations_waited++].wait();
        }
        // The task captures a pointer, not the bytes, so the data must stay in place and unchanged
        // until the task ends.
        validations.push_back(std::async(std::launch::async, [t, data, n]() {
            return validation_result(t, nabla_validate_row_data(t->type, data, n));
        }));
    }
};

// The query function is looked up by name in the CPU backend's registry. A missing device,
// registry or function counts as not NUMA.
bool cpu_is_numa() {
    nabla_backend_dev_t dev = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (dev == nullptr) {
        return false;
    }
    nabla_backend_reg_t reg = nabla_backend_dev_backend_reg(dev);
    if (reg == nullptr) {
        return false;
    }
    auto is_numa = (bool (*)(void)) nabla_backend_reg_get_proc_address(reg, "nabla_backend_cpu_is_numa");
    return is_numa != nullptr && is_numa();
}

// Sorted and joined ranges.
tarn_ranges merge_ranges(tarn_ranges r) {
    // After sorting, a range can only meet the last one written. Touching ranges are joined too:
    // (0,10), (10,20), (30,40) become (0,20), (30,40). The max below keeps a nested range from
    // shortening the one around it.
    std::sort(r.begin(), r.end());
    tarn_ranges out;
    for (const auto & e : r) {
        if (!out.empty() && e.first <= out.back().second) {
            out.back().second = std::max(out.back().second, e.second);
        } else {
            out.push_back(e);
        }
    }
    return out;
}

// The pinned slots, their events and the upload backend; nothing when any step fails.
void init_async_uploads(const tarn_model_loader & ml, const std::vector<nabla_backend_buffer_t> & bufs,
                        size_t buffer_size, load_call_state & st) {
    const char * tag = "load_all_data";
    // Mapped files are not read through slots. Validation takes a tensor's bytes in one piece,
    // while a slot may hold just a part of them, so check_tensors rules out this path as well.
    if (ml.use_mmap || ml.check_tensors) {
        return;
    }
    if (bufs.empty() || bufs[0] == nullptr) {
        TARN_LOG_DEBUG("%s: no buffer found for async uploads\n", tag);
        return;
    }
    nabla_backend_buffer_type_t buft = nabla_backend_buffer_get_type(bufs[0]);
    nabla_backend_dev_t dev = nabla_backend_buft_get_device(buft);
    if (dev == nullptr) {
        TARN_LOG_DEBUG("%s: no device found for buffer type %s for async uploads\n", tag,
                       nabla_backend_buft_name(buft));
        return;
    }
    if (buft != nabla_backend_dev_buffer_type(dev)) {
        TARN_LOG_DEBUG("%s: buffer type %s is not the default buffer type for device %s for async uploads\n", tag,
                       nabla_backend_buft_name(buft), nabla_backend_dev_name(dev));
        return;
    }
    struct nabla_backend_dev_props props = {};
    nabla_backend_dev_get_props(dev, &props);
    if (!props.caps.async || !props.caps.host_buffer || !props.caps.events) {
        TARN_LOG_DEBUG("%s: device %s does not support async, host buffers or events\n", tag,
                       nabla_backend_dev_name(dev));
        return;
    }
    nabla_backend_buffer_type_t host_buft = nabla_backend_dev_host_buffer_type(dev);
    if (host_buft == nullptr) {
        TARN_LOG_DEBUG("%s: no host buffer type found for device %s\n", tag, nabla_backend_dev_name(dev));
        return;
    }
    // A failure in this loop leaves the earlier slots in st with upload_backend still null.
    // Loading then goes through the staging buffer, and release_uploads frees the leftovers.
    for (int i = 0; i < N_UPLOAD_SLOTS; i++) {
        nabla_backend_buffer_t buf = nabla_backend_buft_alloc_buffer(host_buft, buffer_size);
        if (buf == nullptr) {
            TARN_LOG_DEBUG("%s: failed to allocate host buffer for async uploads for device %s\n", tag,
                           nabla_backend_dev_name(dev));
            return;
        }
        st.host_buffers.push_back(buf);
        st.host_ptrs.push_back((uint8_t *) nabla_backend_buffer_get_base(buf));
        nabla_backend_event_t ev = nabla_backend_event_new(dev);
        if (ev == nullptr) {
            TARN_LOG_DEBUG("%s: failed to create event for async uploads for device %s\n", tag,
                           nabla_backend_dev_name(dev));
            return;
        }
        st.events.push_back(ev);
    }
    st.upload_backend = nabla_backend_dev_init(dev, nullptr);
    if (st.upload_backend == nullptr) {
        TARN_LOG_DEBUG("%s: failed to initialize backend for device %s for async uploads\n", tag,
                       nabla_backend_dev_name(dev));
        return;
    }
    TARN_LOG_DEBUG("%s: using async uploads for device %s, buffer type %s, backend %s\n", tag,
                   nabla_backend_dev_name(dev), nabla_backend_buft_name(buft), nabla_backend_name(st.upload_backend));
}

// n bytes at `offset` of the file, read through the slots and queued for the device in order.
void upload_chunked(tarn_file & file, size_t offset, size_t n, struct nabla_tensor * cur, size_t buffer_size,
                    load_call_state & st) {
    // Reads run from an aligned start to an aligned end around the wanted bytes. With a = 4096,
    // offset 10000 and n = 5000, the read starts at 8192 and ends at 16384, which is 8192 bytes.
    const size_t a = file.alignment();
    const size_t aligned_offset = offset / a * a;
    const size_t read_end = (offset + n + a - 1) / a * a;
    const size_t read_size = read_end - aligned_offset;
    file.seek(aligned_offset, SEEK_SET);
    size_t done = 0;
    size_t tensor_pos = 0;
    while (done < read_size) {
        // The slot's previous upload must be over before its memory is overwritten.
        nabla_backend_event_synchronize(st.events[st.slot]);
        uint8_t * base = st.host_ptrs[st.slot];
        uint8_t * dest = align_up(base, a);
        // The rounded-up start leaves less than buffer_size bytes of the slot: read no further.
        const size_t room = (buffer_size - (size_t) (dest - base)) / a * a;
        const size_t chunk = std::min({buffer_size, read_size - done, room});
        file.read_raw_unsafe(dest, chunk);
        const uint8_t * src = dest;
        size_t copy = chunk;
        // The first chunk starts with bytes that lie before the tensor, 10000 - 8192 = 1808 in the
        // example above; they are skipped.
        if (done == 0) {
            src += offset - aligned_offset;
            copy -= offset - aligned_offset;
        }
        done += chunk;
        // Only the last chunk can pass the tensor's end, since the rounded tail is shorter than a
        // and chunks are multiples of a. In the example 16384 - 15000 = 1384 bytes are dropped,
        // leaving 8192 - 1808 - 1384 = 5000.
        if (offset + n < aligned_offset + done) {
            copy -= read_end - (offset + n);
        }
        nabla_backend_tensor_set_async(st.upload_backend, cur, src, tensor_pos, copy);
        nabla_backend_event_record(st.events[st.slot], st.upload_backend);
        tensor_pos += copy;
        st.slot = (st.slot + 1) % N_UPLOAD_SLOTS;
    }
}

// Reads the whole tensor into one CPU buffer and copies it from there. This is the path for
// tensors outside host buffers when the upload slots are not ready.
void upload_staged(tarn_file & file, size_t offset, size_t n, struct nabla_tensor * cur, bool check,
                   load_call_state & st) {
    const size_t a = file.alignment();
    const size_t aligned_offset = offset / a * a;
    const size_t head = offset - aligned_offset;
    const size_t read_size = (head + n + a - 1) / a * a;
    const size_t need = read_size + a - 1;
    if (st.staging != nullptr) {
        const size_t have = nabla_backend_buffer_get_size(st.staging);
        // The buffer is reused while it is large enough and at most twice the need: 100 MiB serves
        // a need of 60 MiB but is freed for 40 MiB, as 100 > 80. Freeing before allocating avoids
        // holding both.
        if (have < need || have > 2 * need) {
            nabla_backend_buffer_free(st.staging);
            st.staging = nullptr;
        }
    }
    if (st.staging == nullptr) {
        st.staging = nabla_backend_buft_alloc_buffer(nabla_backend_cpu_buffer_type(), need);
        if (st.staging == nullptr) {
            throw std::runtime_error(tarn_format("failed to allocate a %zu-byte staging buffer", need));
        }
    }
    file.seek(aligned_offset, SEEK_SET);
    uint8_t * dest = align_up(nabla_backend_buffer_get_base(st.staging), a);
    file.read_raw_unsafe(dest, read_size);
    nabla_backend_tensor_set(cur, dest + head, 0, n);
    // Checked here and not in a background task, because the next tensor may overwrite the staging
    // buffer while such a task is still reading it.
    if (check && !nabla_validate_row_data(cur->type, dest + head, n)) {
        throw std::runtime_error(tarn_format("tensor '%s' has invalid data", nabla_get_name(cur)));
    }
}

}   // namespace

// Maps the files and sums the bytes to load. Every file gets a mapping even if only one has lazy
// tensors, so mappings and mmaps_used can be indexed by file. Lazy tensors must be registered by
// create_tensor before this runs, since their ranges are read here.
void tarn_model_loader::init_mappings(bool prefetch, tarn_mlocks * mlock_mmaps) {
    if (use_mmap || !lazy_reads.ranges.empty()) {
        mappings.reserve(files.size());
        mmaps_used.reserve(files.size());
        for (size_t idx = 0; idx < files.size(); idx++) {
            const bool is_numa = cpu_is_numa();
            auto lazy_it = lazy_reads.ranges.find((uint16_t) idx);
            const tarn_ranges excluded = lazy_it != lazy_reads.ranges.end() ? lazy_it->second : tarn_ranges{};
            auto mapping = std::make_unique<tarn_mmap>(files[idx].get(), prefetch && use_mmap ? (size_t) -1 : 0,
                                                       is_numa, excluded);
            // An empty used range, with its start at the file's end and its end at 0, which
            // load_all_data widens with min and max.
            mmaps_used.emplace_back(mapping->size(), 0);
            if (mlock_mmaps != nullptr) {
                auto lock = std::make_unique<tarn_mlock>();
                lock->init(mapping->addr());
                mlock_mmaps->push_back(std::move(lock));
            }
            mappings.push_back(std::move(mapping));
        }
    }
    for (const auto & it : weights_map) {
        // Added, not assigned, so that the corrections made for skipped and duplicated tensors
        // survive.
        size_data += nabla_nbytes(it.second.tensor);
    }
}

// Collects the byte ranges of file idx that back the tensors of ctx, matching tensors to weights
// by name. Tensors with no weight in this file are passed over.
tarn_ranges tarn_model_loader::get_mapping_ranges(uint32_t idx, struct nabla_context * ctx) const {
    NABLA_ASSERT(idx < mappings.size());
    tarn_ranges own;
    std::set<const tarn_loader_weight *> own_weights;
    for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        const tarn_loader_weight * w = get_weight(nabla_get_name(t));
        if (w == nullptr || w->file_index != idx) {
            continue;
        }
        own.emplace_back(w->offset, w->offset + nabla_nbytes(t));
        // One weight can have tensors in two contexts, as a duplicated token embedding may.
        // Remembering it here keeps it from being cut out as foreign below.
        own_weights.insert(w);
    }
    tarn_ranges foreign;
    for (const auto & entry : ctx_map) {
        struct nabla_context * other = entry.second.get();
        if (other == nullptr || other == ctx) {
            continue;
        }
        for (struct nabla_tensor * t = nabla_get_first_tensor(other); t != nullptr;
             t = nabla_get_next_tensor(other, t)) {
            const tarn_loader_weight * w = get_weight(nabla_get_name(t));
            if (w == nullptr || w->file_index != idx || own_weights.count(w) != 0) {
                continue;
            }
            foreign.emplace_back(w->offset, w->offset + nabla_nbytes(t));
        }
    }
    own = merge_ranges(own);
    foreign = merge_ranges(foreign);

    // Own ranges less the foreign ones; both lists are sorted and disjoint.
    tarn_ranges out;
    size_t j = 0;
    for (const auto & r : own) {
        uint64_t start = r.first;
        const uint64_t end = r.second;
        while (j < foreign.size() && foreign[j].second <= start) {
            j++;
        }
        // Own (0,100) with foreign (20,30) and (90,120) gives (0,20) and (30,90). start is then
        // 120, past the end, so no tail is added.
        for (size_t k = j; k < foreign.size() && foreign[k].first < end && start < end; k++) {
            if (foreign[k].first > start) {
                out.emplace_back(start, foreign[k].first);
            }
            start = std::max(start, foreign[k].second);
        }
        if (start < end) {
            out.emplace_back(start, end);
        }
    }
    return out;
}

// Loads the tensors of one context. size_done carries over between calls, so progress runs across
// contexts. Returns false when the progress callback cancels and throws on invalid data.
bool tarn_model_loader::load_all_data(struct nabla_context * ctx, const std::vector<nabla_backend_buffer_t> & bufs,
                                      tarn_mlocks * lmlocks, tarn_progress_callback progress_callback,
                                      void * progress_callback_user_data) {
    if (files.empty()) {
        for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
            tensor_data_callback(t, tensor_data_user_data);
        }
        return true;
    }
    NABLA_ASSERT(size_data != 0 && "call init_mappings() first");

    bool all_plain = true;
    size_t max_alignment = 1;
    for (const auto & f : files) {
        all_plain = all_plain && f->alignment() == 1;
        max_alignment = std::max(max_alignment, f->alignment());
    }
    // Twice the largest alignment makes up for what upload_chunked loses by rounding. With 4096 a
    // slot has 67117056 bytes, and a start moved by 4095 still leaves 67112960, more than 64 MiB.
    const size_t buffer_size = all_plain ? UPLOAD_BUFFER_PLAIN : 2 * max_alignment + UPLOAD_BUFFER_EXTRA;

    load_call_state st;
    init_async_uploads(*this, bufs, buffer_size, st);

    std::vector<struct nabla_tensor *> tensors;
    for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        tensors.push_back(t);
    }
    if (!use_mmap) {
        // Device tensors first, largest first.
        auto on_device = [](const struct nabla_tensor * t) {
            return t->buffer != nullptr && !nabla_backend_buffer_is_host(t->buffer);
        };
        std::stable_sort(tensors.begin(), tensors.end(),
                         [&](const struct nabla_tensor * a, const struct nabla_tensor * b) {
                             const bool da = on_device(a);
                             const bool db = on_device(b);
                             if (da != db) {
                                 return da;
                             }
                             return da && nabla_nbytes(a) > nabla_nbytes(b);
                         });
    }

    for (struct nabla_tensor * cur : tensors) {
        const tarn_loader_weight * w = get_weight(nabla_get_name(cur));
        if (w == nullptr) {
            continue;
        }
        if (progress_callback != nullptr &&
            !progress_callback((float) size_done / (float) size_data, progress_callback_user_data)) {
            return false;   // the state releases what was set up
        }
        const size_t n = nabla_nbytes(cur);
        const bool lazy = lazy_reads.contains(cur);

        // Lazy tensors go through the mapping even with use_mmap off; init_mappings maps the files
        // for that case.
        if (!use_mmap && !lazy) {
            tarn_file & file = *files.at(w->file_index);
            if (cur->buffer != nullptr && nabla_backend_buffer_is_host(cur->buffer)) {
                file.seek(w->offset, SEEK_SET);
                file.read_raw(cur->data, n);
                if (check_tensors) {
                    st.validate(cur, cur->data, n);
                }
            } else if (st.upload_backend != nullptr) {
                upload_chunked(file, w->offset, n, cur, buffer_size, st);
            } else {
                upload_staged(file, w->offset, n, cur, check_tensors, st);
            }
            size_done += n;
            continue;
        }

        tarn_mmap & mapping = *mappings.at(w->file_index);
        uint8_t * addr = (uint8_t *) mapping.addr() + w->offset;
        nabla_backend_buffer_t buf_mmap = nullptr;
        // Looks for a buffer that spans the tensor's whole place in the mapping. Without one, the
        // tensor must already have memory of its own and the bytes are copied into it.
        for (nabla_backend_buffer_t b : bufs) {
            uint8_t * base = (uint8_t *) nabla_backend_buffer_get_base(b);
            if (base != nullptr && base <= addr && base + nabla_backend_buffer_get_size(b) >= addr + n) {
                buf_mmap = b;
                break;
            }
        }
        if (check_tensors) {
            st.validate(cur, addr, n);
        }
        NABLA_ASSERT(buf_mmap || cur->data);
        if (buf_mmap != nullptr && cur->data == nullptr) {
            nabla_backend_tensor_alloc(buf_mmap, cur, addr);
            // Locking a lazy tensor would bring its pages into RAM and defeat reading on demand.
            if (lmlocks != nullptr && !lazy) {
                lmlocks->at(w->file_index)->grow_to(w->offset + n);
            }
            // Only tensors placed in the mapping widen the used range; a copied tensor no longer
            // needs the mapped bytes after loading.
            auto & used = mmaps_used.at(w->file_index);
            used.first = std::min<size_t>(used.first, w->offset);
            used.second = std::max<size_t>(used.second, w->offset + n);
        } else {
            nabla_backend_tensor_set(cur, addr, 0, n);
        }
        size_done += n;
    }

    st.release_uploads();

    bool invalid = false;
    // The results are all read before throwing, so the log names each bad tensor.
    for (auto & f : st.validations) {
        const validation_result r = f.get();
        if (!r.second) {
            TARN_LOG_ERROR("%s: tensor '%s' has invalid data\n", "load_all_data", nabla_get_name(r.first));
            invalid = true;
        }
    }
    st.validations.clear();
    if (invalid) {
        throw std::runtime_error("found tensors with invalid data");
    }

    // Reached once the last bytes are loaded. A used range of (4096, 9000) in a 10000-byte file
    // drops 0 to 4096 and 9000 to 10000. An untouched file still has (size, 0): the first call
    // drops it whole, and the zero test avoids a second unmapping.
    if (size_done >= size_data) {
        if (use_mmap) {
            for (size_t idx = 0; idx < mappings.size(); idx++) {
                const auto & used = mmaps_used[idx];
                tarn_mmap & mapping = *mappings[idx];
                mapping.unmap_fragment(0, used.first);
                if (used.second != 0) {
                    mapping.unmap_fragment(used.second, mapping.size());
                }
            }
        }
        if (progress_callback != nullptr) {
            // Resources are freed before the last callback. Its result is returned, so it can
            // still report a cancellation at 100%.
            st.release();
            return progress_callback(1.0f, progress_callback_user_data);
        }
    }
    return true;
}
