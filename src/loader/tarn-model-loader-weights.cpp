// The loader's weight stage: model tensors for the weights of the files, each in the buffer type
// that its layer's list, the caller's overrides and the devices' operation support give, kept in
// one tensor context per (lazy flag, buffer type); weights read on demand are registered here.
#include "tarn-hparams.h"
#include "base/tarn-impl.h"
#include "tarn-model-loader.h"

#include "nabla-backend-reg.h"

#include <cstring>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace {

constexpr uint64_t LAZY_AUTO_MIN = UINT64_C(4294967296);   // 4 GiB: not lazy at exactly this size
// Number of tokens assumed for the scratch inputs of the support tests. It affects shapes only, as
// no test is computed.
constexpr int64_t TEST_BATCH = 512;

// Formats a shape for error messages, each number padded to six places: 4096 and 32000 are both
// padded and joined by a comma. An empty shape gives an empty text.
std::string dims_text(const int64_t * ne, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; i++) {
        text += tarn_format("%6lld", (long long) ne[i]);
        if (i + 1 < n) {
            text += ", ";
        }
    }
    return text;
}

// The default buffer type of the CPU device, used for lazy tensors and in place of pinned host
// memory when files are mapped. Throws when no CPU device is registered.
nabla_backend_buffer_type_t cpu_default_buft() {
    nabla_backend_dev_t cpu = nabla_backend_dev_by_type(NABLA_BACKEND_DEVICE_TYPE_CPU);
    if (cpu == nullptr) {
        throw std::runtime_error("no CPU backend found");
    }
    return nabla_backend_dev_buffer_type(cpu);
}

// Lets a unique_ptr free the scratch context on each way out of a support test, exceptions
// included.
struct scratch_ctx_deleter {
    void operator()(struct nabla_context * ctx) const { nabla_free(ctx); }
};

// The operation that consumes the weight, built over scratch inputs of a 512-token batch.
struct nabla_tensor * build_support_test(struct nabla_context * ctx, const tarn_hparams & hp, struct nabla_tensor * w,
                                         enum nabla_op op) {
    // The scratch inputs take their sizes from the weight's own shape where the operation ties
    // them together, so the node has the form it would have in a real graph.
    const int64_t * ne = w->ne;
    const int64_t B = TEST_BATCH;
    switch (op) {
        case NABLA_OP_ADD:
        case NABLA_OP_MUL: {
            struct nabla_tensor * x = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
            return op == NABLA_OP_ADD ? nabla_add(ctx, x, w) : nabla_mul(ctx, x, w);
        }
        case NABLA_OP_ADD_ID: {
            // The weight is picked from by expert index, so the input has k rows per token and ids
            // names k entries per token. A k of 0 would give empty inputs, hence the assertion.
            const int64_t k = hp.n_expert_used_max();
            NABLA_ASSERT(k > 0 && "n_expert_used > 0");
            struct nabla_tensor * x = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, ne[0], k, B);
            struct nabla_tensor * ids = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, k, B);
            return nabla_add_id(ctx, x, w, ids);
        }
        case NABLA_OP_DIV: {
            struct nabla_tensor * x = nabla_new_tensor_1d(ctx, NABLA_TYPE_F32, ne[0]);
            return nabla_div(ctx, x, w);
        }
        case NABLA_OP_MUL_MAT: {
            struct nabla_tensor * x = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, ne[0], B, ne[2], ne[3]);
            return nabla_mul_mat(ctx, w, x);
        }
        case NABLA_OP_MUL_MAT_ID: {
            // With no_rope_layer set (0 or more), one id per token is used and the expert count is
            // not consulted. choose_tensor_buft sends lora_a and lora_b weights here under the
            // same condition, so the two tests must stay in step.
            const int64_t k = hp.no_rope_layer >= 0 ? 1 : (int64_t) hp.n_expert_used_max();
            NABLA_ASSERT(k > 0 && "n_ids_used > 0");
            struct nabla_tensor * x = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, ne[0], k, B);
            struct nabla_tensor * ids = nabla_new_tensor_2d(ctx, NABLA_TYPE_I32, k, B);
            return nabla_mul_mat_id(ctx, w, x, ids);
        }
        case NABLA_OP_SCALE: return nabla_scale(ctx, w, 1.0f);
        case NABLA_OP_GET_ROWS: {
            struct nabla_tensor * ids = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, B);
            return nabla_get_rows(ctx, w, ids);
        }
        case NABLA_OP_SET_ROWS: {
            struct nabla_tensor * a = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 1, ne[0]);
            struct nabla_tensor * b = nabla_new_tensor_2d(ctx, NABLA_TYPE_F32, 1, ne[0]);
            return nabla_set_rows(ctx, a, b, w);
        }
        case NABLA_OP_ROPE: {
            struct nabla_tensor * x = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, hp.n_embd_head_v(0), hp.n_head(0), B);
            struct nabla_tensor * pos = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, B);
            return nabla_rope_ext(ctx, x, pos, w, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        }
        case NABLA_OP_IM2COL: {
            struct nabla_tensor * x = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, hp.n_embd_inp(), ne[1], 1, 1);
            return nabla_im2col(ctx, w, x, 1, 0, 0, 0, 1, 0, false, NABLA_TYPE_F16);
        }
        case NABLA_OP_SSM_CONV: {
            // A convolution of width ne[0] needs ne[0] - 1 extra input columns to give B results:
            // a width of 4 takes 515 columns for 512 tokens.
            struct nabla_tensor * x = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, ne[0] + B - 1, ne[1], 3);
            return nabla_ssm_conv(ctx, x, w);
        }
        case NABLA_OP_SSM_SCAN: {
            // A first dimension of 1 does not tell the state size, so it is taken from the
            // hyperparameters in that case.
            const int64_t d = ne[0] == 1 ? (int64_t) hp.ssm_d_state : ne[0];
            const int64_t h = ne[1];
            // The inner size is split evenly over the weight's second dimension: ssm_d_inner =
            // 4096 with ne[1] = 64 gives p = 64.
            const int64_t p = (int64_t) hp.ssm_d_inner / h;
            const int64_t g = hp.ssm_n_group == 0 ? 1 : (int64_t) hp.ssm_n_group;
            struct nabla_tensor * s = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, d, p, h, 3);
            struct nabla_tensor * x = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, p, h, B, 3);
            struct nabla_tensor * dt = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, h, B, 3);
            struct nabla_tensor * b = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, d, g, B, 3);
            struct nabla_tensor * c = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, d, g, B, 3);
            struct nabla_tensor * ids = nabla_new_tensor_1d(ctx, NABLA_TYPE_I32, 3);
            return nabla_ssm_scan(ctx, s, x, dt, w, b, c, ids, 1);
        }
        case NABLA_OP_RWKV_WKV6: {
            struct nabla_tensor * k = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 123, 123, 123);
            struct nabla_tensor * v = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 123, 123, 123);
            struct nabla_tensor * r = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 123, 123, 123);
            struct nabla_tensor * td = nabla_new_tensor_3d(ctx, NABLA_TYPE_F32, 123, 123, 123);
            struct nabla_tensor * state = nabla_new_tensor_4d(ctx, NABLA_TYPE_F32, 123, 123, 123, 123);
            return nabla_rwkv_wkv6(ctx, k, v, r, w, td, state);
        }
        default:
            // A new operation in tarn_tensor_infos needs a case above, or loading a weight that
            // uses it aborts here.
            NABLA_ABORT("%s: missing test for op %s for tensor %s", "weight_buft_supported", nabla_op_name(op),
                        nabla_get_name(w));
    }
}

}   // namespace

// ---- lazy reads ----

bool tarn_lazy_reads::add(const std::string & name, const struct nabla_tensor * t, const tarn_loader_weight * w) {
    // Decides whether a tensor is read on demand and records its byte range. Mode 0 turns this
    // off, mode 1 accepts tensors above the size limit, and other modes accept them whatever their
    // size.
    if (mode == 0) {
        return false;
    }
    const size_t n_bytes = nabla_nbytes(t);
    if (mode == 1 && (uint64_t) n_bytes <= LAZY_AUTO_MIN) {
        return false;
    }
    if (!tarn_mmap::SUPPORTED) {
        TARN_LOG_WARN("%s: mmap is not available, so tensor %s (size = %zu MiB) is loaded into RAM in full\n", "add",
                      name.c_str(), n_bytes >> 20);
        return false;
    }
    // create_tensor passes no weight when no_alloc is set. The tensor still counts as lazy for its
    // placement, but no range is recorded and contains() stays false for it.
    if (w == nullptr) {
        return true;
    }
    // init_mappings reads these ranges by file index, and load_all_data finds the tensor again
    // through its name.
    ranges[w->file_index].emplace_back(w->offset, w->offset + n_bytes);
    names.insert(name);
    TARN_LOG_INFO("%s: tensor %s (size = %zu MiB) lazy read enabled\n", "add", name.c_str(), n_bytes >> 20);
    return true;
}

// Matched by name because the model's tensor is a duplicate of the file's record, not the same
// object.
bool tarn_lazy_reads::contains(const struct nabla_tensor * t) const { return names.count(nabla_get_name(t)) != 0; }

// Non-lazy keys sort first, then keys go by buffer type name. Comparing names and not pointers
// means that two types with equal names share one context.
bool tarn_ctx_key_less::operator()(const std::pair<bool, nabla_backend_buffer_type_t> & a,
                                   const std::pair<bool, nabla_backend_buffer_type_t> & b) const {
    if (a.first != b.first) {
        return !a.first;
    }
    return strcmp(nabla_backend_buft_name(a.second), nabla_backend_buft_name(b.second)) < 0;
}

// ---- support tests ----

bool tarn_weight_buft_supported(const tarn_hparams & hparams, struct nabla_tensor * w, enum nabla_op op,
                                nabla_backend_buffer_type_t buft, nabla_backend_dev_t dev) {
    NABLA_ASSERT(w != nullptr);
    if (op == NABLA_OP_NONE) {
        return true;
    }
    // Room for eight tensor records and no data. The largest case, NABLA_OP_SSM_SCAN, makes six
    // scratch inputs plus its result; a test with more tensors needs a larger context.
    struct nabla_init_params params = {8 * nabla_tensor_overhead(), nullptr, true};
    std::unique_ptr<struct nabla_context, scratch_ctx_deleter> ctx(nabla_init(params));
    if (!ctx) {
        throw std::runtime_error("failed to create nabla context");
    }
    struct nabla_tensor * node = build_support_test(ctx.get(), hparams, w, op);
    // The field is borrowed for the query below and set back to null afterwards, so a buffer
    // already there would be lost.
    NABLA_ASSERT(w->buffer == nullptr);
    // A zero-size buffer tells the device where the weight would live.
    w->buffer = nabla_backend_buft_alloc_buffer(buft, 0);
    const bool ok = nabla_backend_dev_supports_op(dev, node);
    nabla_backend_buffer_free(w->buffer);
    w->buffer = nullptr;
    return ok;
}

// Takes the first entry whose device supports the operation, so the order of the list is the order
// of preference. Returns null when no entry fits, and the caller decides what follows.
nabla_backend_buffer_type_t tarn_pick_weight_buft(const tarn_hparams & hparams, struct nabla_tensor * w,
                                                  enum nabla_op op, const tarn_buft_list * buft_list) {
    NABLA_ASSERT(!buft_list->empty());
    for (const auto & entry : *buft_list) {
        if (tarn_weight_buft_supported(hparams, w, op, entry.second, entry.first)) {
            return entry.second;
        }
    }
    return nullptr;
}

// ---- lookups ----

const tarn_loader_weight * tarn_model_loader::get_weight(const std::string & name) const {
    auto it = weights_map.find(name);
    return it == weights_map.end() ? nullptr : &it->second;
}

struct nabla_tensor * tarn_model_loader::get_tensor_meta(const std::string & name) const {
    const tarn_loader_weight * w = get_weight(name);
    return w != nullptr ? w->tensor : nullptr;
}

struct nabla_tensor * tarn_model_loader::require_tensor_meta(const std::string & name) const {
    struct nabla_tensor * t = get_tensor_meta(name);
    if (t == nullptr) {
        throw std::runtime_error(tarn_format("%s: tensor '%s' not found", "require_tensor_meta", name.c_str()));
    }
    return t;
}

// Looks up the tensor in the files and compares its shape with the request. A missing tensor gives
// null if it is optional and throws otherwise; a wrong shape throws in both cases.
const struct nabla_tensor * tarn_model_loader::check_tensor_dims(const std::string & name,
                                                                 const std::vector<int64_t> & ne, bool required,
                                                                 bool allow_reshape) const {
    const struct nabla_tensor * cur = get_tensor_meta(name);
    if (cur == nullptr) {
        if (required) {
            throw std::runtime_error(tarn_format("%s: tensor '%s' not found", "check_tensor_dims", name.c_str()));
        }
        return nullptr;
    }
    bool ok = true;
    // For a reshape only the number of elements has to agree: a request of {64, 64} accepts a
    // stored {4096}.
    if (allow_reshape) {
        int64_t n = 1;
        for (int64_t d : ne) {
            n *= d;
        }
        ok = n == nabla_nelements(cur);
    } else {
        // Dimensions absent on either side count as 1, so a request of {4096} matches a stored
        // {4096, 1, 1, 1}. Extra requested dimensions beyond NABLA_MAX_DIMS pass only if they are
        // 1.
        for (size_t i = 0; i < std::max<size_t>(ne.size(), NABLA_MAX_DIMS); i++) {
            const int64_t want = i < ne.size() ? ne[i] : 1;
            const int64_t have = i < NABLA_MAX_DIMS ? cur->ne[i] : 1;
            ok = ok && want == have;
        }
    }
    if (!ok) {
        throw std::runtime_error(tarn_format("%s: tensor '%s' has wrong shape; expected %s, got %s",
                                             "check_tensor_dims", name.c_str(), dims_text(ne.data(), ne.size()).c_str(),
                                             dims_text(cur->ne, NABLA_MAX_DIMS).c_str()));
    }
    return cur;
}

// ---- creation ----

struct nabla_context * tarn_model_loader::context_for_buft(bool lazy, nabla_backend_buffer_type_t buft,
                                                           const tarn_hparams & hparams) {
    // One context per key is made on first use and kept in ctx_map, which owns it. Later tensors
    // of the same kind join it.
    auto it = ctx_map.find({lazy, buft});
    if (it != ctx_map.end()) {
        return it->second.get();
    }
    const size_t n_layer = hparams.n_layer();
    // Each context has room for the whole model, as the split over buffer types is not known yet.
    // The extra records leave space for duplicates: 291 tensors and 32 layers give 291 + 64 + 1 =
    // 356.
    size_t n_records = (size_t) n_tensors + 2 * n_layer + 1;
    size_t mem = nabla_tensor_overhead() * n_records;
    if (files.empty()) {
        // Without files another 256 records per layer are added, which is 8192 for 32 layers.
        mem += nabla_tensor_overhead() * 256 * n_layer;
    }
    struct nabla_init_params params = {mem, nullptr, true};
    struct nabla_context * ctx = nabla_init(params);
    if (ctx == nullptr) {
        throw std::runtime_error("failed to create nabla context");
    }
    ctx_map.emplace(std::make_pair(lazy, buft), tarn_nabla_context_ptr(ctx));
    return ctx;
}

// Picks the buffer type for one tensor. Lazy tensors go to the CPU, then the first matching
// override counts, then the layer's list. Returns null for a tensor that is not to be created, and
// throws when no type fits.
nabla_backend_buffer_type_t tarn_model_loader::choose_tensor_buft(
    const tarn_hparams & hparams, const struct nabla_tensor * t_meta, const tarn_tn & tn, int flags,
    const tarn_buft_list * buft_list_cpu, const tarn_buft_list * buft_list_input,
    const tarn_buft_list * buft_list_output, const tarn_buft_list * buft_list_layer, bool lazy) {
    const std::string name = nabla_get_name(t_meta);

    // The output weight made from the token embedding is placed as the output.
    tarn_tensor_id id = tn.tensor;
    if (id == LLM_TENSOR_TOKEN_EMBD && (flags & TARN_TENSOR_DUPLICATED)) {
        id = LLM_TENSOR_OUTPUT;
    }
    auto info_it = tarn_tensor_infos.find(id);
    if (info_it == tarn_tensor_infos.end()) {
        throw std::runtime_error(tarn_format("missing tensor info mapping for %s", tarn_tn_str(tn).c_str()));
    }
    const tarn_tensor_info info = info_it->second;

    if (info.op == NABLA_OP_NONE || (flags & TARN_TENSOR_SKIP)) {
        TARN_LOG_WARN("model has unused tensor %s (size = %zu bytes) -- ignoring\n", name.c_str(),
                      nabla_nbytes(t_meta));
        // The skipped bytes will not be loaded, so they leave the progress total. The tensor still
        // counts as created, or done_getting_tensors would find too few.
        size_data -= nabla_nbytes(t_meta);
        n_created++;
        return nullptr;
    }

    enum nabla_op op = info.op;
    const std::string suffix = tn.suffix != nullptr ? tn.suffix : "";
    // A bias is added, not multiplied, so the support test must ask about addition. The bias of an
    // indexed multiplication is itself picked by index.
    if (suffix == "bias") {
        op = info.op == NABLA_OP_MUL_MAT_ID ? NABLA_OP_ADD_ID : NABLA_OP_ADD;
    } else if ((suffix == "lora_a" || suffix == "lora_b") && hparams.no_rope_layer >= 0) {
        op = NABLA_OP_MUL_MAT_ID;
    }

    // The table says whether a tensor belongs to a numbered layer. A mismatch with tn is a
    // programming error in the model's tensor list, so it aborts instead of throwing.
    if (info.layer == TARN_TENSOR_LAYER_REPEATING && tn.bid < 0) {
        NABLA_ABORT("repeating layer tensor %s used without a layer number", name.c_str());
    }
    if (info.layer != TARN_TENSOR_LAYER_REPEATING && tn.bid >= 0) {
        NABLA_ABORT("input/output layer tensor %s used with a layer number", name.c_str());
    }

    // Lazy weights stay in the file mapping, which is host memory, so neither the lists nor the
    // overrides apply.
    if (lazy) {
        return cpu_default_buft();
    }

    const tarn_buft_list * buft_list = nullptr;
    switch (info.layer) {
        case TARN_TENSOR_LAYER_INPUT: buft_list = buft_list_input; break;
        case TARN_TENSOR_LAYER_REPEATING:
            NABLA_ASSERT(buft_list_layer != nullptr);
            buft_list = buft_list_layer;
            break;
        case TARN_TENSOR_LAYER_OUTPUT: buft_list = buft_list_output; break;
        default: NABLA_ABORT("invalid layer %d for tensor %s", (int) info.layer, name.c_str());
    }

    // The support tests hang a scratch buffer on the record: they get a copy of their own.
    struct nabla_tensor w = *t_meta;
    w.buffer = nullptr;

    nabla_backend_buffer_type_t buft = nullptr;
    if (tensor_buft_overrides != nullptr) {
        for (const tarn_buft_override * o = tensor_buft_overrides; o->pattern != nullptr; o++) {
            // The pattern may match anywhere in the name, and the search stops at the first hit,
            // so specific patterns must stand before general ones. A malformed pattern makes
            // std::regex throw.
            if (!std::regex_search(name, std::regex(o->pattern))) {
                continue;
            }
            // An override to the CPU still goes through the CPU list, which may offer a better
            // type for this operation. If nothing there fits, buft stays null and the layer's list
            // is tried below.
            if (o->buft == nabla_backend_cpu_buffer_type()) {
                buft = tarn_pick_weight_buft(hparams, &w, op, buft_list_cpu);
                if (use_mmap) {
                    static std::once_flag warned;
                    std::call_once(warned, [] {
                        TARN_LOG_WARN("tarn_model_loader: tensor overrides to CPU are used with mmap enabled - "
                                      "consider using --load-mode none for better performance\n");
                    });
                }
            } else {
                // Taken as given, without a support test.
                buft = o->buft;
            }
            TARN_LOG_DEBUG("tensor %s (%zu MiB %s) buffer type overridden to %s\n", name.c_str(),
                           nabla_nbytes(t_meta) >> 20, nabla_type_name(t_meta->type),
                           buft != nullptr ? nabla_backend_buft_name(buft) : "(none)");
            break;
        }
    }
    if (buft == nullptr) {
        buft = tarn_pick_weight_buft(hparams, &w, op, buft_list);
        if (buft == nullptr) {
            throw std::runtime_error(
                tarn_format("failed to find a compatible buffer type for tensor %s", name.c_str()));
        }
    }

    // Placed after the overrides and the list, so it has the last word over both for this tensor.
    if (get_arch() == LLM_ARCH_DEEPSEEK41 && tn.tensor == LLM_TENSOR_PER_LAYER_TOKEN_EMBD &&
        !nabla_backend_buft_is_host(buft)) {
        nabla_backend_buffer_type_t cpu = nabla_backend_cpu_buffer_type();
        TARN_LOG_WARN("tarn_model_loader: %s (%zu MiB %s) must stay in host memory; ignoring placement on %s, using "
                      "%s\n",
                      name.c_str(), nabla_nbytes(t_meta) >> 20, nabla_type_name(t_meta->type),
                      nabla_backend_buft_name(buft), nabla_backend_buft_name(cpu));
        buft = cpu;
    }

    // Mapped files need no pinned host memory: the mapping is host memory already.
    if (use_mmap) {
        nabla_backend_dev_t dev = nabla_backend_buft_get_device(buft);
        if (dev != nullptr && buft == nabla_backend_dev_host_buffer_type(dev)) {
            buft = cpu_default_buft();
        }
    }

    // Counts tensors that did not get the first choice of their list, whether through an override
    // or for lack of support. Only the first is kept by name, for the summary in
    // done_getting_tensors.
    if (buft != buft_list->front().second) {
        if (n_moved == 0) {
            moved_name = name;
            moved_type = nabla_type_name(t_meta->type);
            moved_from = nabla_backend_buft_name(buft_list->front().second);
            moved_to = nabla_backend_buft_name(buft);
        }
        n_moved++;
    }
    return buft;
}

// Makes the model's tensor for one weight: check the shape, decide on lazy reading, choose a
// buffer type, then add a record to the matching context. No data is read here; load_all_data does
// that later. Null means the tensor is absent or skipped.
struct nabla_tensor * tarn_model_loader::create_tensor(const tarn_hparams & hparams,
                                                       const tarn_buft_list * buft_list_cpu,
                                                       const tarn_buft_list * buft_list_input,
                                                       const tarn_buft_list * buft_list_output,
                                                       const tarn_buft_list * buft_list_layer, const tarn_tn & tn,
                                                       const std::vector<int64_t> & ne, int flags) {
    const std::string name = tarn_tn_str(tn);

    if (files.empty()) {
        // Built from metadata alone: the shape is the request, the type the metadata's.
        if (flags & TARN_TENSOR_FILES_ONLY) {
            return nullptr;
        }
        enum nabla_type type = NABLA_TYPE_F32;
        const int64_t tid = nabf_find_tensor(meta, name.c_str());
        if (tid >= 0) {
            type = nabf_get_tensor_type(meta, tid);
        }
        // An optional tensor with an empty dimension counts as absent. For a required one the
        // assertion below stops the load.
        if (flags & TARN_TENSOR_NOT_REQUIRED) {
            for (int64_t d : ne) {
                if (d < 1) {
                    return nullptr;
                }
            }
        }
        struct nabla_tensor t_meta = {};
        t_meta.type = type;
        for (size_t dim = 0; dim < NABLA_MAX_DIMS; dim++) {
            t_meta.ne[dim] = dim < ne.size() ? ne[dim] : 1;
            NABLA_ASSERT(t_meta.ne[dim] >= 1);
        }
        // Strides are in bytes. An F32 tensor of {4096, 32000} gets nb[0] = 4, nb[1] = 16384 and
        // nb[2] = nb[3] = 524288000. nabla_row_size is used for nb[1] because block types do not
        // store single elements.
        t_meta.nb[0] = nabla_type_size(type);
        t_meta.nb[1] = nabla_row_size(type, t_meta.ne[0]);
        for (size_t dim = 2; dim < NABLA_MAX_DIMS; dim++) {
            t_meta.nb[dim] = t_meta.nb[dim - 1] * t_meta.ne[dim - 1];
        }
        for (size_t dim = 0; dim < NABLA_MAX_DIMS; dim++) {
            NABLA_ASSERT(t_meta.nb[dim] >= 1);
        }
        nabla_set_name(&t_meta, name.c_str());
        nabla_backend_buffer_type_t buft = choose_tensor_buft(
            hparams, &t_meta, tn, flags, buft_list_cpu, buft_list_input, buft_list_output, buft_list_layer, false);
        NABLA_ASSERT(buft != nullptr);
        struct nabla_tensor * tensor = nabla_dup_tensor(context_for_buft(false, buft, hparams), &t_meta);
        nabla_set_name(tensor, name.c_str());
        return tensor;
    }

    TARN_LOG_DEBUG("%s: loading tensor %s\n", "create_tensor", name.c_str());
    const struct nabla_tensor * cur =
        check_tensor_dims(name, ne, !(flags & TARN_TENSOR_NOT_REQUIRED), (flags & TARN_TENSOR_RESHAPE) != 0);
    if (cur == nullptr) {
        return nullptr;
    }

    bool lazy = false;
    if (flags & TARN_TENSOR_LAZY) {
        const tarn_loader_weight * w = nullptr;
        if (!no_alloc) {
            w = get_weight(name);
            if (w == nullptr) {
                throw std::runtime_error(tarn_format("%s: tensor '%s' not found", "require_weight", name.c_str()));
            }
        }
        // Must come before the buffer type is chosen, as the flag decides both the placement and
        // the context.
        lazy = lazy_reads.add(name, cur, w);
    }

    // A copy, so that a reshape leaves the file's record in weights_map unchanged.
    struct nabla_tensor t_meta = *cur;
    if (flags & TARN_TENSOR_RESHAPE) {
        for (size_t dim = 0; dim < NABLA_MAX_DIMS; dim++) {
            t_meta.ne[dim] = dim < ne.size() ? ne[dim] : 1;
        }
        t_meta.nb[0] = nabla_type_size(t_meta.type);
        t_meta.nb[1] = nabla_row_size(t_meta.type, t_meta.ne[0]);
        for (size_t dim = 2; dim < NABLA_MAX_DIMS; dim++) {
            t_meta.nb[dim] = t_meta.nb[dim - 1] * t_meta.ne[dim - 1];
        }
        // check_tensor_dims compared element counts only. For block types the byte size also
        // depends on the row length, and load_all_data reads as many bytes as the new tensor has.
        NABLA_ASSERT(nabla_nbytes(&t_meta) == nabla_nbytes(cur));
    }

    nabla_backend_buffer_type_t buft = choose_tensor_buft(hparams, &t_meta, tn, flags, buft_list_cpu, buft_list_input,
                                                          buft_list_output, buft_list_layer, lazy);
    if (buft == nullptr) {
        return nullptr;
    }
    struct nabla_context * ctx = context_for_buft(lazy, buft, hparams);

    if (flags & TARN_TENSOR_DUPLICATED) {
        // If the duplicate lands in the same context as the first tensor, that tensor is shared
        // and no bytes are added. Otherwise a second one is made in the other context.
        struct nabla_tensor * existing = nabla_get_tensor(ctx, name.c_str());
        if (existing != nullptr) {
            return existing;
        }
    }

    struct nabla_tensor * tensor = nabla_dup_tensor(ctx, &t_meta);
    // The name is the link back to the file: load_all_data and get_mapping_ranges find the weight
    // through it.
    nabla_set_name(tensor, name.c_str());
    if (flags & TARN_TENSOR_DUPLICATED) {
        size_data += nabla_nbytes(tensor);   // the same bytes are loaded a second time
    } else {
        // Duplicates are not counted, since the file holds their weight once and n_tensors is
        // compared with this count.
        n_created++;
    }
    return tensor;
}

// To be called after the last create_tensor. Created and skipped tensors together must equal
// n_tensors, so a weight in the files that the model did not ask for is reported as an error.
void tarn_model_loader::done_getting_tensors() const {
    const char * tag = "done_getting_tensors";
    if (n_created > n_tensors) {
        throw std::runtime_error(
            tarn_format("%s: too many tensors created; expected %d, got %d", tag, n_tensors, n_created));
    }
    if (n_created < n_tensors) {
        throw std::runtime_error(
            tarn_format("%s: wrong number of tensors; expected %d, got %d", tag, n_tensors, n_created));
    }
    if (n_moved > 0) {
        // The first moved tensor is named and the rest are counted: n_moved = 5 prints one name
        // and 4 others.
        TARN_LOG_DEBUG("%s: tensor '%s' (%s) (and %zu others) cannot be used with preferred buffer type %s, using %s "
                       "instead\n",
                       tag, moved_name.c_str(), moved_type.c_str(), n_moved - 1, moved_from.c_str(), moved_to.c_str());
    }
}
