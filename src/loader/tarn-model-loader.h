// The model loader: the short-lived object through which one model is read. It opens the main
// file with its split files and extra shards (or a stream, or metadata built in memory), builds
// the table of weights, guesses the file type, and answers typed metadata reads with the caller's
// overrides applied.
#pragma once

#include "nabf.h"
#include "tarn-arch.h"
#include "base/tarn-impl.h"
#include "tarn-mmap.h"
#include "tarn.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct tarn_hparams;

// A metadata override given by the caller; a list ends with an entry whose key is empty.
using tarn_kv_override = tarn_model_kv_override;

// A buffer-type override {pattern, buffer type}, as the load parameters carry it.
using tarn_buft_override = tarn_model_tensor_buft_override;

struct tarn_nabla_context_deleter {
    void operator()(struct nabla_context * ctx) const { nabla_free(ctx); }
};
using tarn_nabla_context_ptr = std::unique_ptr<struct nabla_context, tarn_nabla_context_deleter>;

struct tarn_nabf_context_deleter {
    void operator()(struct nabf_context * ctx) const { nabf_free(ctx); }
};
using tarn_nabf_context_ptr = std::unique_ptr<struct nabf_context, tarn_nabf_context_deleter>;

// Where the data of one weight lies.
struct tarn_loader_weight {
    uint16_t file_index = 0;
    uint64_t offset = 0;   // absolute file offset of the data
    struct nabla_tensor * tensor = nullptr;

    // Throws when the tensor is not in the file or its data is not within the file's bounds.
    tarn_loader_weight(const tarn_file * file, uint16_t file_index, const struct nabf_context * nabf,
                       struct nabla_tensor * tensor);
};

// Weight order: layer number first ("blk.%d." prefix, -1 for other names), then byte order.
struct tarn_weight_name_less {
    bool operator()(const std::string & a, const std::string & b) const;
};
int tarn_weight_layer(const std::string & name);

using tarn_weights_map = std::map<std::string, tarn_loader_weight, tarn_weight_name_less>;

// Every path of the split set that `path` (split number `idx` of `count`) belongs to.
std::vector<std::string> tarn_list_split_files(const std::string & path, int idx, int count);

// Element kinds of the fixed-capacity destinations of the array getter.
enum tarn_arr_kind {
    TARN_ARR_I32,
    TARN_ARR_U32,
    TARN_ARR_F32,
    TARN_ARR_U64
};
template <typename T> struct tarn_arr_dest;
template <> struct tarn_arr_dest<int32_t> { static constexpr tarn_arr_kind kind = TARN_ARR_I32; };
template <> struct tarn_arr_dest<uint32_t> { static constexpr tarn_arr_kind kind = TARN_ARR_U32; };
template <> struct tarn_arr_dest<float> { static constexpr tarn_arr_kind kind = TARN_ARR_F32; };
template <> struct tarn_arr_dest<uint64_t> { static constexpr tarn_arr_kind kind = TARN_ARR_U64; };

// Flags of tensor creation.
enum tarn_tensor_flag : int {
    TARN_TENSOR_NOT_REQUIRED = 1,   // an absent weight gives null
    TARN_TENSOR_DUPLICATED = 2,     // a second tensor over an already used weight
    TARN_TENSOR_SKIP = 4,           // only counted as consumed
    TARN_TENSOR_FILES_ONLY = 8,     // nothing without model files
    TARN_TENSOR_RESHAPE = 16,       // any shape with the same element count
    TARN_TENSOR_LAZY = 32,          // may be read on demand
};

// Ordered (device, buffer type) pairs; earlier pairs are preferred.
using tarn_buft_list = std::vector<std::pair<nabla_backend_dev_t, nabla_backend_buffer_type_t>>;

// Tensors read on demand through the file mapping instead of being loaded whole.
struct tarn_lazy_reads {
    int32_t mode = 0;                         // 0 off, 1 auto (above 4 GiB), 2 on
    std::map<uint16_t, tarn_ranges> ranges;   // per file: [start, end) of each lazy tensor
    std::set<std::string> names;

    // Whether the tensor (the file's record) is read on demand; w is null without allocation.
    bool add(const std::string & name, const struct nabla_tensor * t, const tarn_loader_weight * w);
    bool contains(const struct nabla_tensor * t) const;
};

// Weight contexts by (lazy flag, buffer type): lazy last, then by buffer-type name, so two
// buffer types of one name share a context.
struct tarn_ctx_key_less {
    bool operator()(const std::pair<bool, nabla_backend_buffer_type_t> & a,
                    const std::pair<bool, nabla_backend_buffer_type_t> & b) const;
};
using tarn_ctx_map = std::map<std::pair<bool, nabla_backend_buffer_type_t>, tarn_nabla_context_ptr, tarn_ctx_key_less>;

// Whether the device runs the weight's consuming operation with the weight in that buffer type.
bool tarn_weight_buft_supported(const tarn_hparams & hparams, struct nabla_tensor * w, enum nabla_op op,
                                nabla_backend_buffer_type_t buft, nabla_backend_dev_t dev);
// The first buffer type of the list whose device supports the operation, or null.
nabla_backend_buffer_type_t tarn_pick_weight_buft(const tarn_hparams & hparams, struct nabla_tensor * w,
                                                  enum nabla_op op, const tarn_buft_list * buft_list);

struct tarn_model_loader {
    // Exactly one source is used: the path (with the further files in `splits`), else the open
    // stream, else the caller's metadata. Every failure throws std::runtime_error.
    tarn_model_loader(struct nabf_context * metadata, tarn_tensor_data_callback tensor_data_callback,
                      void * tensor_data_user_data, const std::string & fname, const std::vector<std::string> & splits,
                      FILE * file, int32_t load_mode, bool check_tensors, bool no_alloc, bool load_nextn,
                      const tarn_kv_override * kv_overrides_p, const tarn_buft_override * tensor_buft_overrides_p);
    ~tarn_model_loader();

    tarn_model_loader(const tarn_model_loader &) = delete;
    tarn_model_loader & operator=(const tarn_model_loader &) = delete;

    int n_kv = 0;
    int n_tensors = 0;
    int n_created = 0;

    int64_t n_elements = 0;
    uint64_t n_bytes = 0;

    bool use_mmap = false;
    bool use_direct_io = false;
    bool check_tensors = false;
    bool no_alloc = false;
    bool load_nextn = false;

    tarn_files files;
    uint32_t ftype = 0;   // bit 0x400: guessed from the weights
    uint32_t fver = 0;

    tarn_mmaps mappings;

    tarn_weights_map weights_map;
    std::unordered_map<std::string, tarn_kv_override> kv_overrides;
    const tarn_buft_override * tensor_buft_overrides = nullptr;

    struct nabf_context * meta = nullptr;   // owned through meta_owner unless it is the caller's

    tarn_tensor_data_callback tensor_data_callback = nullptr;
    void * tensor_data_user_data = nullptr;

    std::vector<tarn_nabla_context_ptr> contexts;   // tensor records of each file read

    std::string arch_name;
    llm_kv kv = llm_kv(LLM_ARCH_UNKNOWN);

    uint64_t size_done = 0;
    uint64_t size_data = 0;
    std::vector<std::pair<size_t, size_t>> mmaps_used;

    tarn_lazy_reads lazy_reads;
    tarn_ctx_map ctx_map;

    // Tensors that did not get their list's first buffer type: the count and the first one.
    size_t n_moved = 0;
    std::string moved_name;
    std::string moved_type;
    std::string moved_from;
    std::string moved_to;

    tarn_arch get_arch() const { return kv.arch; }
    std::string get_arch_name() const { return arch_name; }
    std::string ftype_name() const { return tarn_model_ftype_name(ftype); }

    void print_info() const;

    // ---- scalar getters: true when found; a miss that is not required leaves `out` untouched ----
    bool get_key(const std::string & key, uint16_t & out, bool required = true);
    bool get_key(const std::string & key, int32_t & out, bool required = true);
    bool get_key(const std::string & key, uint32_t & out, bool required = true);
    bool get_key(const std::string & key, float & out, bool required = true);
    bool get_key(const std::string & key, bool & out, bool required = true);
    bool get_key(const std::string & key, std::string & out, bool required = true);
    bool get_key(tarn_kv_key kid, int32_t & out, bool required = true) { return get_key(kv(kid), out, required); }
    bool get_key(tarn_kv_key kid, uint32_t & out, bool required = true) { return get_key(kv(kid), out, required); }
    bool get_key(tarn_kv_key kid, float & out, bool required = true) { return get_key(kv(kid), out, required); }
    bool get_key(tarn_kv_key kid, bool & out, bool required = true) { return get_key(kv(kid), out, required); }
    bool get_key(tarn_kv_key kid, std::string & out, bool required = true) { return get_key(kv(kid), out, required); }
    // An enumeration stored as u32 (the pooling types); `out` becomes -1 when not found.
    bool get_key_enum(tarn_kv_key kid, int32_t & out, bool required = true);

    // ---- array getters (overrides do not apply) ----
    template <typename T, size_t N_MAX>
    bool get_arr(const std::string & key, std::array<T, N_MAX> & out, bool required = true) {
        return get_arr_fixed(key, out.data(), N_MAX, tarn_arr_dest<T>::kind, required);
    }
    template <typename T, size_t N_MAX>
    bool get_arr(tarn_kv_key kid, std::array<T, N_MAX> & out, bool required = true) {
        return get_arr(kv(kid), out, required);
    }
    bool get_arr(const std::string & key, std::vector<int32_t> & out, bool required = true);
    bool get_arr(const std::string & key, std::vector<uint32_t> & out, bool required = true);
    bool get_arr(const std::string & key, std::vector<uint64_t> & out, bool required = true);
    bool get_arr(const std::string & key, std::vector<std::string> & out, bool required = true);
    template <typename T> bool get_arr(tarn_kv_key kid, std::vector<T> & out, bool required = true) {
        return get_arr(kv(kid), out, required);
    }

    // Element count of an array key.
    bool get_arr_n(tarn_kv_key kid, uint32_t & out, bool required = true);

    // A scalar copied into the first n entries, or an array of exactly n elements.
    template <typename T, size_t N_MAX>
    bool get_key_or_arr(const std::string & key, std::array<T, N_MAX> & out, uint32_t n, bool required = true) {
        if (!key_or_arr_check(key, n, N_MAX, required)) {
            return false;
        }
        if (nabf_get_kv_type(meta, nabf_find_key(meta, key.c_str())) == NABF_TYPE_ARRAY) {
            return get_arr(key, out, required);
        }
        T value;
        if (!get_key(key, value, required)) {
            return false;
        }
        for (uint32_t i = 0; i < n; i++) {
            out[i] = value;
        }
        return true;
    }
    template <typename T, size_t N_MAX>
    bool get_key_or_arr(tarn_kv_key kid, std::array<T, N_MAX> & out, uint32_t n, bool required = true) {
        return get_key_or_arr(kv(kid), out, n, required);
    }

    // ---- weights and their placement ----
    const tarn_loader_weight * get_weight(const std::string & name) const;
    struct nabla_tensor * get_tensor_meta(const std::string & name) const;
    struct nabla_tensor * require_tensor_meta(const std::string & name) const;
    // The file record when its shape fits the request (or only its element count, with reshape).
    const struct nabla_tensor * check_tensor_dims(const std::string & name, const std::vector<int64_t> & ne,
                                                  bool required, bool allow_reshape) const;
    // A model tensor for the weight in the buffer type the lists and overrides give; null for an
    // absent optional or an unused weight.
    struct nabla_tensor * create_tensor(const tarn_hparams & hparams, const tarn_buft_list * buft_list_cpu,
                                        const tarn_buft_list * buft_list_input, const tarn_buft_list * buft_list_output,
                                        const tarn_buft_list * buft_list_layer, const tarn_tn & tn,
                                        const std::vector<int64_t> & ne, int flags);
    void done_getting_tensors() const;
    struct nabla_context * context_for_buft(bool lazy, nabla_backend_buffer_type_t buft, const tarn_hparams & hparams);

    // ---- mappings and data ----
    void init_mappings(bool prefetch, tarn_mlocks * mlock_mmaps);
    // The byte ranges of file idx that only this context's tensors use, merged and ascending.
    tarn_ranges get_mapping_ranges(uint32_t idx, struct nabla_context * ctx) const;
    // Fills every tensor of ctx with its bytes; false when the progress callback cancelled.
    bool load_all_data(struct nabla_context * ctx, const std::vector<nabla_backend_buffer_t> & bufs,
                       tarn_mlocks * lmlocks, tarn_progress_callback progress_callback,
                       void * progress_callback_user_data);

    // Expected kinds: 0 int, 1 float, 2 bool, 3 str. False (with a warning) for another kind.
    static bool validate_override(int32_t expected_kind, const tarn_kv_override * ovrd);

private:
    tarn_nabf_context_ptr meta_owner;
    int trace = 0;

    void read_arch();
    void load_path(const std::string & fname, const std::vector<std::string> & splits);
    void load_stream(FILE * file);
    void add_weights(uint16_t file_index, const struct nabf_context * nabf, struct nabla_context * ctx,
                     bool per_layer_shard, size_t declared_limit, const std::string & path);
    void finish_construction(const std::string & fname);

    const tarn_kv_override * find_override(const std::string & key) const;
    nabla_backend_buffer_type_t choose_tensor_buft(const tarn_hparams & hparams, const struct nabla_tensor * t_meta,
                                                   const tarn_tn & tn, int flags, const tarn_buft_list * buft_list_cpu,
                                                   const tarn_buft_list * buft_list_input,
                                                   const tarn_buft_list * buft_list_output,
                                                   const tarn_buft_list * buft_list_layer, bool lazy);

    bool get_arr_fixed(const std::string & key, void * out, size_t n_max, tarn_arr_kind kind, bool required);
    bool key_or_arr_check(const std::string & key, uint32_t n, size_t n_max, bool required);
};

// "NABF V1 (support until nov 2023)", "NABF V2", "NABF V3 (latest)" or "unknown".
const char * tarn_file_version_name(uint32_t version);
