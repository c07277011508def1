// Tensor loading of a projector model: the common prelude and layer loop, the per-type branch,
// one weights buffer for all tensors and the data read with progress and cancellation.
#include "mtmd-load-tensors.h"

#include "base/mtmd-log.h"

#include "nabla-alloc.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <unistd.h>

namespace {

// Requests and reads report under this name, loading steps under "load_tensors".
const char * const REQUEST_FUNC = "operator ()";
const char * const LOAD_FUNC = "load_tensors";

// Callers count on this not returning: after a null or range test that ends here, the code goes
// straight on to use the checked value.
[[noreturn]] void refuse(const std::string & message) { throw std::runtime_error(message); }

// The result is the first part of file tensor names, so "v" with "%s.pre_ln.%s" and "weight" gives
// "v.pre_ln.weight". A modality not listed aborts the process instead of throwing.
const char * modality_prefix(mtmd_modality modality) {
    switch (modality) {
        case MTMD_MODALITY_VISION: return "v";
        case MTMD_MODALITY_AUDIO: return "a";
        case MTMD_MODALITY_GEN_AUDIO: return "a.gen.code";
    }
    NABLA_ABORT("unknown modality");
}

// One piece of the file to read into host memory.
struct read_span {
    // Must point to at least n writable bytes that stay valid until read_spans returns, since
    // worker threads write there directly.
    void * dst;
    size_t offset;
    size_t n;
};

struct read_result {
    // SIZE_MAX stands for no failure, because 0 is a valid span index. At most one of the two
    // fields is set by a run.
    size_t failed = SIZE_MAX;   // the first span that could not be read whole
    bool stopped = false;       // on_done asked to stop
};

// Reads n bytes at the offset; false when the file ends first or the read fails.
bool pread_exact(int fd, void * dst, size_t n, size_t offset) {
    char * p = (char *) dst;
    while (n > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, which is what
        // lets several threads read through the same fd at once.
        const ssize_t got = pread(fd, p, n, (off_t) offset);
        // A signal can interrupt the call before any byte arrives; that is no read error, so the
        // same request is made again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the end of the file was reached with bytes still missing, and it is treated
        // like an error. The test must come before the casts below, which would turn a negative
        // count into a huge one.
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= (size_t) got;
        offset += (size_t) got;
    }
    return true;
}

// Reads the spans with a few threads, the calling thread among them. Fresh weights memory costs a
// page fault per page on first touch, which one thread alone pays at a fraction of the read rate.
// on_done(i) runs on the calling thread for every span in order once it and all before it are read;
// false stops the reading. A failed span stops the reading, and neither it nor a later span is
// reported.
template <typename F> read_result read_spans(int fd, const std::vector<read_span> & spans, F && on_done) {
    // Spans are cut into pieces of 8 MiB so that one large tensor can be shared between threads. A
    // span of 20 MiB gives chunks of 8, 8 and 4 MiB beginning at 0, 8 and 16 MiB.
    const size_t chunk_bytes = (size_t) 8 << 20;
    struct chunk {
        size_t span;
        size_t begin;
        size_t n;
    };
    std::vector<chunk> chunks;
    size_t total = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        // A span of zero bytes gets no chunk, so its count of open chunks stays 0 and it is
        // reported as soon as the spans before it are done.
        for (size_t b = 0; b < spans[i].n; b += chunk_bytes) {
            chunks.push_back({i, b, std::min(chunk_bytes, spans[i].n - b)});
        }
        total += spans[i].n;
    }
    // Arrays rather than vectors, since atomics can be neither copied nor moved. left[i] is the
    // number of chunks of span i still to be finished; bad[i] records that one of them failed.
    std::unique_ptr<std::atomic<size_t>[]> left(new std::atomic<size_t>[spans.size()]);
    std::unique_ptr<std::atomic<bool>[]> bad(new std::atomic<bool>[spans.size()]);
    for (size_t i = 0; i < spans.size(); ++i) {
        left[i].store(0, std::memory_order_relaxed);
        bad[i].store(false, std::memory_order_relaxed);
    }
    for (const chunk & c : chunks) {
        // The counts must be complete before the first worker starts; otherwise a span could drop
        // to 0 and be reported with chunks outstanding. Relaxed order is enough because starting a
        // thread makes earlier writes visible to it.
        left[c.span].fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    const auto read_one = [&]() {
        if (stop.load(std::memory_order_relaxed)) {
            return false;
        }
        // The atomic increment gives a chunk index to exactly one thread. Chunks are claimed in
        // span order, so early spans tend to finish first and progress can be reported while later
        // ones are still being read.
        const size_t j = next.fetch_add(1, std::memory_order_relaxed);
        if (j >= chunks.size()) {
            return false;
        }
        const chunk & c = chunks[j];
        const read_span & s = spans[c.span];
        if (!pread_exact(fd, (char *) s.dst + c.begin, c.n, s.offset + c.begin)) {
            // Set before the count goes down below, so that whoever sees the count at 0 also sees
            // the failure.
            bad[c.span].store(true, std::memory_order_relaxed);
            stop.store(true, std::memory_order_relaxed);
        }
        // Counted down after a failure too, so the span can still reach 0 and be recognised as
        // bad. The release pairs with the acquire in report: a count of 0 seen there means the
        // bytes written by the other threads are visible as well.
        left[c.span].fetch_sub(1, std::memory_order_release);
        // True even when the read failed: the calling thread then still runs report, and the next
        // call returns false because stop is set.
        return true;
    };

    read_result result;
    // Index of the first span not yet reported. Only the calling thread uses it and result, so
    // neither needs to be atomic.
    size_t front = 0;
    // Reports the spans read so far, in order; false once reading has to end.
    const auto report = [&]() {
        // Stops at the first unfinished span even if later ones are complete, which keeps the
        // callbacks in order. If spans 0 and 2 are read but 1 is not, only 0 is reported; 2
        // follows once 1 is done.
        while (front < spans.size() && left[front].load(std::memory_order_acquire) == 0) {
            if (bad[front].load(std::memory_order_relaxed)) {
                result.failed = front;
                return false;
            }
            if (!on_done(front)) {
                result.stopped = true;
                return false;
            }
            ++front;
        }
        return true;
    };

    // hardware_concurrency may return 0 when the number is not known.
    const size_t hw = std::max(1u, std::thread::hardware_concurrency());
    // One thread, plus one for each full 16 MiB, up to the hardware count and at most 8. For 40
    // MiB that is 1 + 2 = 3 threads, and a load below 16 MiB starts no worker at all.
    const size_t n_threads = std::min<size_t>({8, hw, 1 + total / (chunk_bytes * 2)});
    std::vector<std::thread> workers;
    // Counts from 1 because the calling thread is the first reader; if no worker can be started it
    // reads all the chunks itself.
    for (size_t t = 1; t < n_threads; ++t) {
        try {
            workers.emplace_back([&]() {
                while (read_one()) {
                }
            });
        } catch (const std::system_error &) {
            break;   // fewer threads only make it slower
        }
    }
    bool go = true;
    // The calling thread alternates between reading one chunk and reporting, so progress and
    // cancellation are handled about once per chunk and the callback never runs on a worker.
    while (go && read_one()) {
        go = report();
    }
    if (!go) {
        // Needed before the join: without it the workers would go on to read the remaining chunks
        // after a cancel.
        stop.store(true, std::memory_order_relaxed);
    }
    // The workers hold references to the locals of this function and write into the callers'
    // buffers, so all of them must have ended before it returns.
    for (std::thread & w : workers) {
        w.join();
    }
    // Workers may have finished chunks after the last report above, so the spans completed in the
    // meantime are reported now. Skipped once reading has ended early, which keeps a cancelled
    // load from calling on_done again.
    if (go) {
        go = report();
    }
    if (go && front < spans.size()) {
        // a failed span stopped the reading before every span before it was read
        for (size_t i = front; i < spans.size(); ++i) {
            if (bad[i].load(std::memory_order_relaxed)) {
                result.failed = i;
                break;
            }
        }
    }
    return result;
}

}   // namespace

// The name must be longer than the suffix, so something always remains: "v.blk.0.ln1.weight"
// becomes "v.blk.0.ln1", while a name equal to the suffix is left alone and gives false.
bool strip_suffix(std::string & name, const std::string & suffix) {
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    name.resize(name.size() - suffix.size());
    return true;
}

// Keeps references to the loader and the model, so both must outlive this object. The offsets of
// all file tensors are collected here once, and the later reads look them up by name.
mtmd_tensor_loader::mtmd_tensor_loader(mtmd_model_loader & loader, mtmd_model & model,
                                       nabla_backend_buffer_type_t buft) :
    loader_(loader),
    model_(model), buft_(buft) {
    file_ = std::fopen(loader.fname.c_str(), "rb");
    if (file_ == nullptr) {
        refuse(mtmd_string_format("%s: failed to open %s\n", LOAD_FUNC, loader.fname.c_str()));
    }
    if (fseeko(file_, 0, SEEK_END) == 0) {
        const off_t end = ftello(file_);
        // If the size cannot be found it stays 0, and in_file then rejects any read of one or more
        // bytes.
        file_size_ = end > 0 ? (size_t) end : 0;
    }
    const nabf_context * ctx = loader.ctx_nabf.get();
    const size_t data_offset = nabf_get_data_offset(ctx);
    const int64_t n = nabf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n; ++i) {
        // The file stores offsets relative to its data section; the map holds absolute ones ready
        // for seek. With the data at 4096 and a tensor at 256 the entry is 4352.
        tensor_offsets_[nabf_get_tensor_name(ctx, i)] = data_offset + nabf_get_tensor_offset(ctx, i);
    }
}

mtmd_tensor_loader::~mtmd_tensor_loader() {
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

nabla_tensor * mtmd_tensor_loader::request_tensor(const std::string & name, bool required) {
    // Two model tensors of one name would make the lookup by name in load_data ambiguous. Absent
    // names are not recorded, so an optional tensor that is missing may be asked for again and
    // gives null again.
    if (requested_names_.count(name) != 0) {
        refuse(mtmd_string_format("%s: tensor already loaded: %s\n", REQUEST_FUNC, name.c_str()));
    }
    nabla_tensor * meta = nabla_get_tensor(loader_.ctx_meta.get(), name.c_str());
    if (meta == nullptr) {
        if (required) {
            refuse(mtmd_string_format("%s: unable to find tensor %s\n", REQUEST_FUNC, name.c_str()));
        }
        return nullptr;
    }
    // The list holds the file's metadata tensors, not the twins created next. load_data finds each
    // twin again by the name copied below.
    load_list_.push_back(meta);
    nabla_tensor * cur = nabla_dup_tensor(model_.ctx_data.get(), meta);
    nabla_set_name(cur, meta->name);
    requested_names_.insert(name);
    // Counted when the tensor is requested, before any memory is allocated, so the totals per
    // device are also filled for a load with no_alloc.
    model_.device_weight_bytes[nabla_backend_buft_get_device(buft_)] += nabla_nbytes(meta);
    return cur;
}

// A false cond does not skip the tensor: if the file has it, it is still created and queued. It
// only turns absence into a null result instead of an error.
nabla_tensor * mtmd_tensor_loader::request_tensor_if(bool cond, const std::string & name, bool required) {
    return request_tensor(name, cond && required);
}

bool mtmd_tensor_loader::has_tensor(const std::string & name) const {
    return nabf_find_tensor(loader_.ctx_nabf.get(), name.c_str()) >= 0;
}

bool mtmd_tensor_loader::seek(size_t offset) {
    // off_t is signed, so an offset above INT64_MAX would turn negative in the cast; it is refused
    // first.
    return offset <= (size_t) INT64_MAX && fseeko(file_, (off_t) offset, SEEK_SET) == 0;
}

bool mtmd_tensor_loader::in_file(size_t offset, size_t n) const {
    // Written as a subtraction because offset + n could wrap around for a damaged file. With a
    // file of 100 bytes, offset 90 and n 20 the test is 20 <= 10, so it fails. The first
    // comparison keeps the subtraction from going below zero.
    return offset <= file_size_ && n <= file_size_ - offset;
}

bool mtmd_tensor_loader::read_exact(void * dst, size_t n) { return n == 0 || std::fread(dst, 1, n, file_) == n; }

// An empty result means one thing, that the file has no such tensor: a tensor that is present but
// holds no bytes is refused below. read_f32_scalar relies on this to choose its default.
std::vector<float> mtmd_tensor_loader::read_f32_vector(const std::string & name) {
    const auto it = tensor_offsets_.find(name);
    if (it == tensor_offsets_.end()) {
        return {};
    }
    const nabla_tensor * meta = nabla_get_tensor(loader_.ctx_meta.get(), name.c_str());
    if (meta == nullptr) {
        refuse(mtmd_string_format("%s: failed to find tensor %s\n", REQUEST_FUNC, name.c_str()));
    }
    if (meta->type != NABLA_TYPE_F32) {
        refuse(mtmd_string_format("%s: %s must be %s, was %s\n", REQUEST_FUNC, name.c_str(), "f32",
                                  nabla_type_name(meta->type)));
    }
    const size_t nbytes = nabla_nbytes(meta);
    if (nbytes == 0) {
        refuse(mtmd_string_format("%s: tensor %s is empty\n", REQUEST_FUNC, name.c_str()));
    }
    // Checked before the vector is sized, so that a damaged shape cannot cause a huge allocation.
    if (!in_file(it->second, nbytes)) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
    std::vector<float> out(nbytes / sizeof(float));
    if (!seek(it->second) || !read_exact(out.data(), out.size() * sizeof(float))) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
    return out;
}

float mtmd_tensor_loader::read_f32_scalar(const std::string & name, float def) {
    const std::vector<float> v = read_f32_vector(name);
    if (v.empty()) {
        return def;
    }
    // A present tensor must hold exactly one value; the default replaces an absent tensor, not one
    // of the wrong size.
    if (v.size() != 1) {
        refuse(mtmd_string_format("%s: expected scalar tensor '%s' but got %d elements\n", REQUEST_FUNC, name.c_str(),
                                  (int) v.size()));
    }
    return v[0];
}

// Unlike read_f32_vector this has no optional case: absence, another type or another shape all
// throw. The shape check makes ne0 * ne1 floats match the byte size tested against the file.
void mtmd_tensor_loader::read_f32_matrix(const std::string & name, std::vector<float> & out, int64_t ne0, int64_t ne1) {
    const nabla_tensor * meta = nabla_get_tensor(loader_.ctx_meta.get(), name.c_str());
    const auto it = tensor_offsets_.find(name);
    if (meta == nullptr || it == tensor_offsets_.end() || meta->type != NABLA_TYPE_F32 || meta->ne[0] != ne0 ||
        meta->ne[1] != ne1 || nabla_n_dims(meta) > 2) {
        refuse(mtmd_string_format("%s: invalid or missing tensor %s\n", REQUEST_FUNC, name.c_str()));
    }
    if (!in_file(it->second, nabla_nbytes(meta))) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
    out.resize((size_t) (ne0 * ne1));
    if (!seek(it->second) || !read_exact(out.data(), out.size() * sizeof(float))) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
}

// For callers that do not know the shape beforehand: they take it from the returned metadata
// tensor. That tensor belongs to the loader's metadata context, so the pointer must not be used
// after the context is freed.
const nabla_tensor * mtmd_tensor_loader::read_f32_2d(const std::string & name, std::vector<float> & out) {
    const nabla_tensor * meta = nabla_get_tensor(loader_.ctx_meta.get(), name.c_str());
    const auto it = tensor_offsets_.find(name);
    if (meta == nullptr || it == tensor_offsets_.end() || meta->type != NABLA_TYPE_F32 || nabla_n_dims(meta) != 2) {
        refuse(mtmd_string_format("%s: invalid or missing tensor %s\n", REQUEST_FUNC, name.c_str()));
    }
    if (!in_file(it->second, nabla_nbytes(meta))) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
    out.resize((size_t) (meta->ne[0] * meta->ne[1]));
    if (!seek(it->second) || !read_exact(out.data(), out.size() * sizeof(float))) {
        refuse(mtmd_string_format("%s: failed to read %s\n", REQUEST_FUNC, name.c_str()));
    }
    return meta;
}

// Call after the last request_tensor, because one allocation covers all tensors present in the
// data context at that moment. A failure or a cancel throws, leaving the weights buffer already
// allocated in the model.
void mtmd_tensor_loader::load_data(bool no_alloc) {
    // Clearing alone would keep the capacity; the second call asks for the memory to be given back
    // before the weights are allocated.
    read_buf_.clear();
    read_buf_.shrink_to_fit();
    if (loader_.progress_callback) {
        // the answer is not used: nothing has been read yet
        (void) loader_.progress_callback(0.0f, loader_.progress_callback_user_data);
    }
    size_t total_size = 0;
    for (const nabla_tensor * t : load_list_) {
        total_size += nabla_nbytes(t);
    }

    // A tensor the file cannot hold is refused before its buffer is allocated.
    if (!no_alloc) {
        for (const nabla_tensor * t : load_list_) {
            const size_t offset = tensor_offsets_.at(t->name);
            if (!in_file(offset, nabla_nbytes(t))) {
                refuse(mtmd_string_format("%s: failed to read %s\n", LOAD_FUNC, t->name));
            }
        }
    }

    // Releases an earlier buffer before the new one is allocated, so the two do not take up memory
    // together. With no tensor requested the model is left without a buffer.
    model_.weights_buffer.reset();
    if (!load_list_.empty()) {
        nabla_backend_buffer_t buf = nabla_backend_alloc_ctx_tensors_from_buft(model_.ctx_data.get(), buft_);
        if (buf == nullptr) {
            refuse(mtmd_string_format("%s: failed to allocate %zu bytes of weights on %s\n", LOAD_FUNC, total_size,
                                      nabla_backend_buft_name(buft_)));
        }
        // The model takes ownership at once, so a later throw in this function does not leak the
        // buffer.
        model_.weights_buffer.reset(buf);
        nabla_backend_buffer_set_usage(buf, NABLA_BACKEND_BUFFER_USAGE_WEIGHTS);
    }

    if (no_alloc) {
        MTMD_LOG_DEBUG("%s: no_alloc is set, skipping tensor data loading (%zu tensors)\n", LOAD_FUNC,
                       load_list_.size());
        return;
    }
    // Two lists with matching indexes: tensors[i] is the model's twin to fill and offsets[i] its
    // place in the file.
    std::vector<nabla_tensor *> tensors;
    std::vector<size_t> offsets;
    for (const nabla_tensor * meta : load_list_) {
        nabla_tensor * cur = nabla_get_tensor(model_.ctx_data.get(), meta->name);
        NABLA_ASSERT(cur != nullptr && "tensor not found in ctx_data");
        const auto it = tensor_offsets_.find(meta->name);
        NABLA_ASSERT(it != tensor_offsets_.end() && "no offset for tensor");
        tensors.push_back(cur);
        offsets.push_back(it->second);
    }
    size_t done = 0;
    const auto report = [&](size_t i) {
        done += nabla_nbytes(tensors[i]);
        // The total of 0 is tested before the division. After 30 of 120 bytes the callback
        // receives 0.25, and a false answer from it cancels the load in both branches below.
        return !loader_.progress_callback || total_size == 0 ||
               loader_.progress_callback((float) ((double) done / (double) total_size),
                                         loader_.progress_callback_user_data);
    };
    const auto cancelled = [] {
        refuse(mtmd_string_format("%s: model loading cancelled by progress_callback\n", LOAD_FUNC));
    };
    // A short read means the file ends inside the tensor: its data would be garbage.
    const auto failed = [&](size_t i) {
        refuse(mtmd_string_format("%s: failed to read %s\n", LOAD_FUNC, tensors[i]->name));
    };

    // Host memory can be written by the process itself, so the file is read straight into the
    // tensors by several threads, without a copy in between.
    if (nabla_backend_buft_is_host(buft_)) {
        std::vector<read_span> spans;
        for (size_t i = 0; i < tensors.size(); ++i) {
            spans.push_back({tensors[i]->data, offsets[i], nabla_nbytes(tensors[i])});
        }
        const read_result r = read_spans(fileno(file_), spans, report);
        if (r.failed != SIZE_MAX) {
            // This call and the one for a stop both throw, so the log line at the end is reached
            // only after a complete read.
            failed(r.failed);
        }
        if (r.stopped) {
            cancelled();
        }
    } else {
        for (size_t i = 0; i < tensors.size(); ++i) {
            if (!seek(offsets[i])) {
                refuse(mtmd_string_format("%s: failed to seek for tensor %s\n", LOAD_FUNC, tensors[i]->name));
            }
            const size_t n = nabla_nbytes(tensors[i]);
            // One buffer serves all tensors in turn and grows to the largest of them. Data passes
            // through it because this memory cannot be assumed to be addressable from the host.
            read_buf_.resize(n);
            if (!read_exact(read_buf_.data(), n)) {
                failed(i);
            }
            nabla_backend_tensor_set(tensors[i], read_buf_.data(), 0, n);
            if (!report(i)) {
                cancelled();
            }
        }
    }
    MTMD_LOG_DEBUG("%s: loaded %zu tensors from %s\n", LOAD_FUNC, load_list_.size(), loader_.fname.c_str());
}

namespace {

// The projector types whose files may store a layer's feed-forward up and down matrices swapped.
bool may_swap_up_down(projector_type type) {
    switch (type) {
        case PROJECTOR_TYPE_MLP:
        case PROJECTOR_TYPE_MLP_NORM:
        case PROJECTOR_TYPE_LDP:
        case PROJECTOR_TYPE_LDPV2:
        case PROJECTOR_TYPE_RESAMPLER:
        case PROJECTOR_TYPE_ADAPTER:
        case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_GEMMA3:
        case PROJECTOR_TYPE_IDEFICS3:
        case PROJECTOR_TYPE_EXAONE4_5:
        case PROJECTOR_TYPE_MINICPMV4_6:
        case PROJECTOR_TYPE_MINICPMV4_7:
        case PROJECTOR_TYPE_MINICPM_OCR_1_0: return true;
        default: return false;
    }
}

// Types whose branch loads its own layers instead of the common loop.
bool has_own_layers(projector_type type) {
    switch (type) {
        case PROJECTOR_TYPE_INKLING:
        case PROJECTOR_TYPE_GEMMA3NV:
        case PROJECTOR_TYPE_VIBEVOICE_ASR:
        case PROJECTOR_TYPE_QWEN3TTS_SPKENC:
        case PROJECTOR_TYPE_POCKETTTS_GEN:
        case PROJECTOR_TYPE_SOPRANO:
        case PROJECTOR_TYPE_KOKORO:
        case PROJECTOR_TYPE_TINY_VOCA:
        case PROJECTOR_TYPE_ZONOS3_SPKENC:
        case PROJECTOR_TYPE_YUE2_GEN:
        case PROJECTOR_TYPE_MUSE_SPARK_AUDIO:
        case PROJECTOR_TYPE_CHATTERBOX:
        case PROJECTOR_TYPE_CHATTERBOX_SPKENC: return true;
        default: return false;
    }
}

void load_layers(mtmd_tensor_loader & tl, mtmd_model & model, const char * prefix) {
    const projector_type type = model.proj_type;
    // A type with its own layers gets 0 here, which leaves the layer table empty for its branch to
    // deal with and skips the loops below.
    const int32_t n_layer = has_own_layers(type) ? 0 : model.hparams.n_layer;
    // Every layer needs a tensor of its own (its dense or expert up matrix), so a count beyond the
    // file's tensors cannot load; refusing it first spares a huge layer table and name walk.
    const int64_t n_tensors = nabf_get_n_tensors(tl.file());
    if (n_layer > n_tensors) {
        refuse(mtmd_string_format("%s: n_layer (%d) exceeds the number of tensors in the file (%lld)\n", LOAD_FUNC,
                                  n_layer, (long long) n_tensors));
    }
    model.layers.resize((size_t) n_layer);
    // These two types may lack the attention output matrix; for the others its absence fails the
    // load.
    const bool out_required = type != PROJECTOR_TYPE_LFM3VL && type != PROJECTOR_TYPE_LFM3A;
    for (int32_t il = 0; il < n_layer; ++il) {
        mtmd_layer & layer = model.layers[(size_t) il];
        // Builds names such as "v.blk.3.attn_k.weight" from prefix "v", layer 3, part "attn_k" and
        // suffix "weight".
        const auto name = [&](const char * part, const char * suffix) {
            return mtmd_string_format("%s.blk.%d.%s.%s", prefix, il, part, suffix);
        };
        // Separate k, q and v matrices and the fused attn_qkv are both optional, as files carry
        // one form or the other. A slot whose tensor is absent is null, and users of the layer
        // must test for that.
        layer.k_w = tl.request_tensor(name("attn_k", "weight"));
        layer.q_w = tl.request_tensor(name("attn_q", "weight"));
        layer.v_w = tl.request_tensor(name("attn_v", "weight"));
        layer.o_w = tl.request_tensor(name("attn_out", "weight"), out_required);
        layer.qkv_w = tl.request_tensor(name("attn_qkv", "weight"));
        layer.k_norm = tl.request_tensor(name("attn_k_norm", "weight"));
        layer.q_norm = tl.request_tensor(name("attn_q_norm", "weight"));
        layer.ln_1_w = tl.request_tensor(name("ln1", "weight"));
        layer.ln_2_w = tl.request_tensor(name("ln2", "weight"));
        layer.ls_1 = tl.request_tensor(name("ls1", "weight"));
        layer.ls_2 = tl.request_tensor(name("ls2", "weight"));
        layer.out_scale = tl.request_tensor(name("out_scale", "weight"));
        layer.attn_post_norm = tl.request_tensor(name("attn_post_norm", "weight"));
        layer.ff_post_norm = tl.request_tensor(name("ffn_post_norm", "weight"));

        layer.k_b = tl.request_tensor(name("attn_k", "bias"));
        layer.q_b = tl.request_tensor(name("attn_q", "bias"));
        layer.v_b = tl.request_tensor(name("attn_v", "bias"));
        layer.o_b = tl.request_tensor(name("attn_out", "bias"));
        layer.qkv_b = tl.request_tensor(name("attn_qkv", "bias"));
        layer.ln_1_b = tl.request_tensor(name("ln1", "bias"));
        layer.ln_2_b = tl.request_tensor(name("ln2", "bias"));

        layer.ff_gate_inp = tl.request_tensor(name("ffn_gate_inp", "weight"));
        layer.ff_gate_exps = tl.request_tensor(name("ffn_gate_exps", "weight"));
        layer.ff_up_exps = tl.request_tensor(name("ffn_up_exps", "weight"));
        layer.ff_down_exps = tl.request_tensor(name("ffn_down_exps", "weight"));
        layer.ff_exp_probs_b = tl.request_tensor(name("exp_probs_b", "weight"));

        // The expert gate tensor decides the kind of layer, so it has to be requested first.
        // Without it the plain up and down matrices are required; with it they may be absent.
        const bool dense = layer.ff_gate_exps == nullptr;
        layer.ff_up_w = tl.request_tensor(name("ffn_up", "weight"), dense);
        layer.ff_up_b = tl.request_tensor(name("ffn_up", "bias"));
        layer.ff_gate_w = tl.request_tensor(name("ffn_gate", "weight"));
        layer.ff_gate_b = tl.request_tensor(name("ffn_gate", "bias"));
        layer.ff_down_w = tl.request_tensor(name("ffn_down", "weight"), dense);
        layer.ff_down_b = tl.request_tensor(name("ffn_down", "bias"));

        layer.attn_sinks = tl.request_tensor(mtmd_string_format("%s.blk.%d.attn_sinks", prefix, il));

        // These names start with "v" whatever prefix was passed in, and they carry the layer
        // index, so a layer without such tensors simply gets nulls.
        const auto deepstack = [&](const char * part, const char * suffix) {
            return mtmd_string_format("v.deepstack.%d.%s.%s", il, part, suffix);
        };
        layer.deepstack_norm_w = tl.request_tensor(deepstack("norm", "weight"));
        layer.deepstack_norm_b = tl.request_tensor(deepstack("norm", "bias"));
        layer.deepstack_fc1_w = tl.request_tensor(deepstack("fc1", "weight"));
        layer.deepstack_fc1_b = tl.request_tensor(deepstack("fc1", "bias"));
        layer.deepstack_fc2_w = tl.request_tensor(deepstack("fc2", "weight"));
        layer.deepstack_fc2_b = tl.request_tensor(deepstack("fc2", "bias"));
        // Counts the layers that have the first matrix, which need not be consecutive. The count
        // is added to the value already in the model.
        if (layer.deepstack_fc1_w != nullptr) {
            model.n_deepstack++;
        }

        layer.conv2d_in_proj = tl.request_tensor(name("conv2d_in_proj", "weight"));
        layer.conv2d_spatial = tl.request_tensor(name("conv2d_spatial", "weight"));
        layer.conv2d_out_proj = tl.request_tensor(name("conv2d_out_proj", "weight"));
    }

    if (!may_swap_up_down(type)) {
        return;
    }
    for (size_t il = 0; il < model.layers.size(); ++il) {
        mtmd_layer & layer = model.layers[il];
        // ne[0] is the input width, and a true down matrix takes the feed-forward width, not
        // n_embd. With n_embd 1152 and a feed-forward width of 4304, a "down" matrix with ne[0] =
        // 1152 is really the up matrix.
        if (layer.ff_up_w && layer.ff_down_w && layer.ff_down_w->ne[0] == model.hparams.n_embd) {
            // Logged for the first layer alone, to avoid repeating the message for a whole model.
            if (il == 0) {
                MTMD_LOG_WARN("%s: ffn up/down are swapped\n", LOAD_FUNC);
            }
            std::swap(layer.ff_up_w, layer.ff_down_w);
            // The biases have to move with their matrices, as their lengths follow the output
            // widths. Null biases swap harmlessly.
            std::swap(layer.ff_up_b, layer.ff_down_b);
        }
    }
}

// The tensors of each projector type beyond the prelude and the layers.
void load_type_tensors(mtmd_tensor_loader & tl, mtmd_model & model) {
    // The first loader that covers the type returns true and the others are not tried. The switch
    // below handles types that none of them claims, and a type unknown there as well fails the
    // load.
    if (mtmd_load_vision_tensors(tl, model) || mtmd_load_audio_tensors(tl, model) || mtmd_load_gen_tensors(tl, model)) {
        return;
    }
    switch (model.proj_type) {
        case PROJECTOR_TYPE_GEMMA3:
            model.mm_input_proj_w = tl.request_tensor("mm.input_projection.weight", true);
            model.mm_soft_emb_norm_w = tl.request_tensor("mm.soft_emb_norm.weight", true);
            return;
        case PROJECTOR_TYPE_QWEN2A:
            model.conv1d_1_w = tl.request_tensor("a.conv1d.1.weight", true);
            model.conv1d_1_b = tl.request_tensor("a.conv1d.1.bias", true);
            model.conv1d_2_w = tl.request_tensor("a.conv1d.2.weight", true);
            model.conv1d_2_b = tl.request_tensor("a.conv1d.2.bias", true);
            model.mm_fc_w = tl.request_tensor("mm.a.fc.weight", true);
            model.mm_fc_b = tl.request_tensor("mm.a.fc.bias", true);
            return;
        default:
            refuse(mtmd_string_format("%s: projector type %s has no tensor branch yet\n", LOAD_FUNC,
                                      mtmd_projector_type_name(model.proj_type).c_str()));
    }
}

// Activation clamps of every loaded weight, from four optional scalar tensors beside it.
void load_clamp_info(mtmd_tensor_loader & tl, mtmd_model & model) {
    const std::vector<nabla_tensor *> weights = tl.load_list();
    for (const nabla_tensor * t : weights) {
        std::string base = t->name;
        // Tensors with other endings have no clamps: biases are passed over, and so is
        // "v.patch_embd.weight.1", which contains ".weight" but does not end with it.
        if (!strip_suffix(base, ".weight")) {
            continue;
        }
        const auto with = [&](const char * suffix) {
            std::string name = t->name;
            // Replaces each ".weight" in the name, so "a.blk.0.ffn_up.weight" gives
            // "a.blk.0.ffn_up.input_max". The position moves past the inserted text, so the search
            // goes on behind it.
            for (size_t pos = 0; (pos = name.find(".weight", pos)) != std::string::npos; pos += strlen(suffix)) {
                name.replace(pos, strlen(".weight"), suffix);
            }
            return name;
        };
        mtmd_clamp_info info;
        // The field's initial value is passed as the default, so a limit missing from the file
        // keeps it. The scalars are read straight into host memory and do not join the load list.
        info.inp_max = tl.read_f32_scalar(with(".input_max"), info.inp_max);
        info.inp_min = tl.read_f32_scalar(with(".input_min"), info.inp_min);
        info.out_max = tl.read_f32_scalar(with(".output_max"), info.out_max);
        info.out_min = tl.read_f32_scalar(with(".output_min"), info.out_min);
        model.clamp_info[t->name] = info;
    }
}

}   // namespace

// The order matters: the prelude, layer and type requests build up the load list, the clamps are
// looked up for what is on it, and load_data then allocates and reads everything together.
void mtmd_model_loader::load_tensors(mtmd_model & model, nabla_backend_buffer_type_t buft, bool no_alloc) {
    mtmd_tensor_loader tl(*this, model, buft);

    const int64_t n_tensors = nabf_get_n_tensors(ctx_nabf.get());
    // Room for one tensor header per file tensor and one spare. That suffices for the requests
    // because a name is handed out once; the weights themselves go into the buffer made by
    // load_data.
    nabla_init_params params = {(size_t) (n_tensors + 1) * nabla_tensor_overhead(), nullptr, true};
    // The old buffer goes before the context whose tensors point into it, and both before the new
    // load begins.
    model.weights_buffer.reset();
    model.ctx_data.reset(nabla_init(params));
    if (!model.ctx_data) {
        refuse(mtmd_string_format("%s: failed to init nabla context\n", LOAD_FUNC));
    }

    const char * prefix = modality_prefix(model.modality);
    const auto pre = [&](const char * fmt, const char * suffix) { return mtmd_string_format(fmt, prefix, suffix); };
    const projector_type type = model.proj_type;
    // Applies to the patch matrix alone. Other modalities may lack it, as may three vision types;
    // elsewhere its absence stops the load here.
    const bool patch_required = model.modality == MTMD_MODALITY_VISION && type != PROJECTOR_TYPE_GEMMA3NV &&
                                type != PROJECTOR_TYPE_DEEPSEEKOCR && type != PROJECTOR_TYPE_DEEPSEEKOCR2;
    // Names written with a literal "v." are requested for audio models too; they are optional
    // there and give null when absent.
    model.class_embedding = tl.request_tensor("v.class_embd");
    model.pre_ln_w = tl.request_tensor(pre("%s.pre_ln.%s", "weight"));
    model.pre_ln_b = tl.request_tensor(pre("%s.pre_ln.%s", "bias"));
    model.post_ln_w = tl.request_tensor(pre("%s.post_ln.%s", "weight"));
    model.post_ln_b = tl.request_tensor(pre("%s.post_ln.%s", "bias"));
    model.patch_bias = tl.request_tensor("v.patch_embd.bias");
    model.patch_embeddings_0 = tl.request_tensor("v.patch_embd.weight", patch_required);
    model.patch_embeddings_1 = tl.request_tensor("v.patch_embd.weight.1");
    model.norm_embd_w = tl.request_tensor("v.norm_embd.weight");
    model.norm_embd_b = tl.request_tensor("v.norm_embd.bias");
    model.position_embeddings = tl.request_tensor(pre("%s.position_embd.%s", "weight"));
    // lfm3vl's encoder cannot run without it: a file lacking it is refused here, not at its first graph
    model.embedding_norm_w = tl.request_tensor(pre("%s.embedding_norm.%s", "weight"), type == PROJECTOR_TYPE_LFM3VL);

    load_layers(tl, model, prefix);
    load_type_tensors(tl, model);
    // Must follow all requests, since it walks the load list: a weight requested later would get
    // no clamp entry.
    if (type == PROJECTOR_TYPE_GEMMA4V || type == PROJECTOR_TYPE_GEMMA4A) {
        load_clamp_info(tl, model);
    }
    tl.load_data(no_alloc);
    // With no_alloc the tensors have memory but no contents, so the step that works on loaded
    // weights is left out.
    if (!no_alloc) {
        mtmd_model_lay_out_weights(model);
    }
}
