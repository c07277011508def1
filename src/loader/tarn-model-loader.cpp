/*
 * Opens a NABF model from a path (alone, as a split set or with extra shards), from an open
 * stream, or from ready-made metadata, and offers typed access to its keys. The constructor stores
 * overrides and load flags first, then takes one source, which sets meta and calls read_arch to
 * build the key namer. For paths and streams, add_weights then records where each tensor's data
 * lies. finish_construction derives the counts, the file type and the log output from that shared
 * index. The getters read meta afterwards, with overrides applied to scalars but not to arrays.
 * Bad input is reported by throwing std::runtime_error.
 */
#include "tarn-model-loader.h"

#include "nabla-backend.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

const char * const TAG = "tarn_model_loader";
const char * const PER_LAYER_EMBD = "per_layer_token_embd.weight";

const char * override_kind_name(int32_t kind) {
    switch (kind) {
        case TARN_KV_OVERRIDE_TYPE_INT: return "int";
        case TARN_KV_OVERRIDE_TYPE_FLOAT: return "float";
        case TARN_KV_OVERRIDE_TYPE_BOOL: return "bool";
        case TARN_KV_OVERRIDE_TYPE_STR: return "str";
        default: return "unknown";
    }
}

// The fixed-size text fields of an override need not be terminated.
std::string override_text(const char * text) { return std::string(text, strnlen(text, 128)); }

// A shard that holds only the separately given per-layer embedding table.
bool is_per_layer_shard(const struct nabf_context * ctx) {
    // The count is tested first, so the name of tensor 0 is not requested from a shard without
    // tensors. A shard that holds the table together with other tensors does not qualify.
    return nabf_get_n_tensors(ctx) == 1 && strcmp(nabf_get_tensor_name(ctx, 0), PER_LAYER_EMBD) == 0;
}

// Strips the directory so that shards can be matched by name wherever they are stored. Both slash
// styles count as separators: "a/b\\c.nabf" gives "c.nabf", and a path without a separator is
// returned whole.
std::string file_name_part(const std::string & path) {
    const size_t pos = path.find_last_of("/\\");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Scalar getter traits: the file value type, the override kind and how each is read.
template <typename T> struct scalar_traits;

// Each specialization ties a C++ type to the one file type get_key_impl accepts for it. There is
// no widening between them: a key stored as uint32 cannot be read through the uint16 getter,
// although an int override serves all three integer types.
template <> struct scalar_traits<uint16_t> {
    static constexpr nabf_type type = NABF_TYPE_UINT16;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_INT;
    static uint16_t read(const nabf_context * ctx, int64_t k) { return nabf_get_val_u16(ctx, k); }
    // Integer overrides are held in 64 bits and cut to the width of the target, so an override of
    // 65540 arrives here as 4.
    static uint16_t from(const tarn_kv_override & o) { return (uint16_t) o.val_i64; }
};
template <> struct scalar_traits<int32_t> {
    static constexpr nabf_type type = NABF_TYPE_INT32;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_INT;
    static int32_t read(const nabf_context * ctx, int64_t k) { return nabf_get_val_i32(ctx, k); }
    static int32_t from(const tarn_kv_override & o) { return (int32_t) o.val_i64; }
};
template <> struct scalar_traits<uint32_t> {
    static constexpr nabf_type type = NABF_TYPE_UINT32;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_INT;
    static uint32_t read(const nabf_context * ctx, int64_t k) { return nabf_get_val_u32(ctx, k); }
    static uint32_t from(const tarn_kv_override & o) { return (uint32_t) o.val_i64; }
};
template <> struct scalar_traits<float> {
    static constexpr nabf_type type = NABF_TYPE_FLOAT32;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_FLOAT;
    static float read(const nabf_context * ctx, int64_t k) { return nabf_get_val_f32(ctx, k); }
    static float from(const tarn_kv_override & o) { return (float) o.val_f64; }
};
template <> struct scalar_traits<bool> {
    static constexpr nabf_type type = NABF_TYPE_BOOL;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_BOOL;
    static bool read(const nabf_context * ctx, int64_t k) { return nabf_get_val_bool(ctx, k); }
    static bool from(const tarn_kv_override & o) { return o.val_bool; }
};
template <> struct scalar_traits<std::string> {
    static constexpr nabf_type type = NABF_TYPE_STRING;
    static constexpr int32_t kind = TARN_KV_OVERRIDE_TYPE_STR;
    static std::string read(const nabf_context * ctx, int64_t k) { return nabf_get_val_str(ctx, k); }
    // Goes through override_text because the text field may fill all its 128 bytes without a
    // terminator.
    static std::string from(const tarn_kv_override & o) { return override_text(o.val_str); }
};

// The element types the array getter knows by name; others get the "is not a" message.
bool is_named_arr_type(nabf_type t, bool bool_named) {
    switch (t) {
        case NABF_TYPE_UINT32:
        case NABF_TYPE_INT32:
        case NABF_TYPE_FLOAT32:
        case NABF_TYPE_STRING:
        case NABF_TYPE_UINT64: return true;
        case NABF_TYPE_BOOL: return bool_named;
        default: return false;
    }
}

// Picks between two messages. The flag bool_named is true for get_arr_fixed, which can read bool
// arrays for its integer kinds, and false for the vector getters, which cannot. A bool array read
// as floats through get_arr_fixed is thus reported as wrong type "bool", while a vector getter
// reports "is not a ... array".
[[noreturn]] void throw_arr_type(const std::string & key, nabf_type t, bool bool_named) {
    if (is_named_arr_type(t, bool_named)) {
        throw std::runtime_error(tarn_format("%s has wrong array element type %s", key.c_str(), nabf_type_name(t)));
    }
    throw std::runtime_error(tarn_format("%s is not a string/float32/uint32/int32/uint64 array", key.c_str()));
}

// Element j of an array of u32, i32 or bool (one byte) as a 32-bit value.
uint32_t arr_int_elem(nabf_type t, const void * data, size_t j) {
    switch (t) {
        case NABF_TYPE_UINT32: return ((const uint32_t *) data)[j];
        case NABF_TYPE_INT32: return (uint32_t) ((const int32_t *) data)[j];
        case NABF_TYPE_BOOL: return ((const uint8_t *) data)[j] != 0 ? 1u : 0u;
        default: return 0;
    }
}

}   // namespace

// ---- weights ----

int tarn_weight_layer(const std::string & name) {
    int layer = -1;
    // sscanf counts conversions only, so the dot after the number is not enforced: "blk.7" also
    // gives 7.
    if (sscanf(name.c_str(), "blk.%d.", &layer) != 1) {
        return -1;
    }
    return layer;
}

// Orders by layer number first and by plain text within a layer. Text order alone would put
// "blk.10." before "blk.2."; here layer 2 comes first. The final text comparison keeps different
// names of one layer distinct, which an ordered map needs so as not to treat them as the same key.
bool tarn_weight_name_less::operator()(const std::string & a, const std::string & b) const {
    const int la = tarn_weight_layer(a);
    const int lb = tarn_weight_layer(b);
    if (la != lb) {
        return la < lb;
    }
    return a < b;
}

// Finds the absolute position of the tensor's data and proves that it fits in the file. The nabf
// context is used only during construction, so the caller may free it afterwards. The tensor
// pointer is stored as is, so the nabla context that owns the tensor must outlive this object.
tarn_loader_weight::tarn_loader_weight(const tarn_file * file, uint16_t file_index, const struct nabf_context * nabf,
                                       struct nabla_tensor * tensor) :
    file_index(file_index),
    tensor(tensor) {
    const char * name = nabla_get_name(tensor);
    const int64_t tensor_idx = nabf_find_tensor(nabf, name);
    if (tensor_idx < 0) {
        throw std::runtime_error(tarn_format("tensor '%s' not found in the model", name));
    }
    const uint64_t data_offs = nabf_get_data_offset(nabf);
    const uint64_t tensor_offs = nabf_get_tensor_offset(nabf, tensor_idx);
    uint64_t end = 0;
    // Both sums are checked for overflow, since a wrapped sum could look like a small, valid end.
    // For example, data at 4096 plus tensor offset 512 gives offset 4608; with 1000 bytes the end
    // is 5608, which a file of exactly 5608 bytes still satisfies.
    if (__builtin_add_overflow(data_offs, tensor_offs, &offset) ||
        __builtin_add_overflow(offset, (uint64_t) nabla_nbytes(tensor), &end) || end > file->size()) {
        throw std::runtime_error(
            tarn_format("tensor '%s' data is not within the file bounds, model is corrupted or incomplete", name));
    }
}

// ---- split sets ----

std::vector<std::string> tarn_list_split_files(const std::string & path, int idx, int count) {
    std::vector<char> prefix(path.size() + 1, 0);
    if (tarn_split_prefix(prefix.data(), prefix.size(), path.c_str(), idx, count) == 0) {
        throw std::runtime_error(tarn_format("invalid split file name: %s", path.c_str()));
    }
    std::vector<std::string> paths;
    // The extra 64 bytes leave room for the split suffix, whose numbers can be longer than those
    // in the given path.
    std::vector<char> buf(path.size() + 64, 0);
    for (int i = 0; i < count; i++) {
        tarn_split_path(buf.data(), buf.size(), prefix.data(), i, count);
        paths.emplace_back(buf.data());
    }
    return paths;
}

const char * tarn_file_version_name(uint32_t version) {
    switch (version) {
        case 1: return "NABF V1 (support until nov 2023)";
        case 2: return "NABF V2";
        case 3: return "NABF V3 (latest)";
        default: return "unknown";
    }
}

// ---- construction ----

tarn_model_loader::tarn_model_loader(struct nabf_context * metadata, tarn_tensor_data_callback tensor_data_callback,
                                     void * tensor_data_user_data, const std::string & fname,
                                     const std::vector<std::string> & splits, FILE * file, int32_t load_mode,
                                     bool check_tensors, bool no_alloc, bool load_nextn,
                                     const tarn_kv_override * kv_overrides_p,
                                     const tarn_buft_override * tensor_buft_overrides_p) :
    load_nextn(load_nextn),
    tensor_data_callback(tensor_data_callback), tensor_data_user_data(tensor_data_user_data) {
    // atoi turns text that is not a number into 0, so such a value leaves tracing off. A value
    // above 0 makes finish_construction log every tensor.
    const char * trace_env = getenv("TARN_TRACE");
    trace = trace_env != nullptr ? atoi(trace_env) : 0;

    // Overrides must be in place before a source is loaded, because read_arch and the split
    // handling already call get_key. The list ends at the first entry with an empty key, so an
    // array without such an entry would be read past its end.
    if (kv_overrides_p != nullptr) {
        for (const tarn_kv_override * p = kv_overrides_p; p->key[0] != 0; p++) {
            kv_overrides.emplace(override_text(p->key), *p);   // the first entry of a key wins
        }
    }

    tensor_buft_overrides = tensor_buft_overrides_p;
    // These flags must also be set before loading: load_path passes use_direct_io to each file it
    // opens, and load_stream checks alignment only when use_mmap is set. Modes other than -1, 1, 3
    // and 4 leave both flags off.
    use_mmap = load_mode == -1 || load_mode == 1 || load_mode == 3;
    use_direct_io = load_mode == 4;

    // The first source present wins: a path beats a stream, and a stream beats metadata. The
    // splits list is used only along with a path.
    if (!fname.empty()) {
        load_path(fname, splits);
    } else if (file != nullptr) {
        load_stream(file);
    } else if (metadata != nullptr) {
        // The metadata is borrowed here: meta_owner is not set, so the caller keeps ownership and
        // must keep the context alive while the getters are in use. No files or weights are
        // registered on this route.
        meta = metadata;
        read_arch();
    } else {
        throw std::runtime_error(tarn_format("%s: no model file, stream or metadata given", TAG));
    }

    finish_construction(fname);
    // The parameters hide the members of the same name, hence the explicit this.
    this->check_tensors = check_tensors;
    this->no_alloc = no_alloc;
}

tarn_model_loader::~tarn_model_loader() = default;

// Must run once meta is set and before kv() is used to name keys, since it replaces the namer. The
// architecture key is optional; without it arch_name keeps its earlier value and is looked up as
// it stands.
void tarn_model_loader::read_arch() {
    get_key(LLM_KV_GENERAL_ARCHITECTURE, arch_name, false);
    // The namer keeps a pointer to the text; arch_name does not change after this.
    kv = llm_kv(tarn_arch_from_string(arch_name), nullptr, arch_name.c_str());
}

// Registers every tensor of ctx under its name and keeps the element and byte totals in step. The
// file must already be the last entry of files, because the bounds check reads its size through
// files.back(). The context must stay alive for as long as weights_map holds pointers into it.
void tarn_model_loader::add_weights(uint16_t file_index, const struct nabf_context * nabf, struct nabla_context * ctx,
                                    bool per_layer_shard, size_t declared_limit, const std::string & path) {
    for (nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        const std::string name = nabla_get_name(t);
        auto it = weights_map.find(name);
        if (it != weights_map.end()) {
            // A repeated name is accepted in just one case: a shard holding only the per-layer
            // table replaces a tensor from a declared file. With two declared files loaded,
            // declared_limit is 2, so an entry from file 0 or 1 may be replaced, but one from file
            // 2, itself an extra shard, may not.
            if (!per_layer_shard || it->second.file_index >= declared_limit) {
                throw std::runtime_error(tarn_format("invalid model: tensor '%s' is duplicated", name.c_str()));
            }
            TARN_LOG_INFO("%s: tensor '%s' overridden by %s\n", TAG, name.c_str(), path.c_str());
            // The replaced tensor is taken out of the totals before the new one is added;
            // otherwise print_info would count the table twice. The entry is erased because
            // emplace does not overwrite an existing key.
            n_elements -= nabla_nelements(it->second.tensor);
            n_bytes -= nabla_nbytes(it->second.tensor);
            weights_map.erase(it);
        }
        n_elements += nabla_nelements(t);
        n_bytes += nabla_nbytes(t);
        weights_map.emplace(name, tarn_loader_weight(files.back().get(), file_index, nabf, t));
    }
}

// Loads the first file, works out the list of further files, then registers each in turn. In
// paths, index 0 stands for fname, entries below n_declared are the splits the model itself
// declares, and the entries from n_declared on are extra shards given by the caller.
void tarn_model_loader::load_path(const std::string & fname, const std::vector<std::string> & splits) {
    struct nabla_context * ctx_raw = nullptr;
    meta_owner.reset(nabf_init_from_file(fname.c_str(), {/*no_alloc =*/true, /*ctx =*/&ctx_raw}));
    // Ownership is taken before the result is checked, so the context is also released when the
    // next check throws.
    tarn_nabla_context_ptr ctx(ctx_raw);
    if (!meta_owner) {
        throw std::runtime_error(tarn_format("%s: failed to load model from %s", TAG, fname.c_str()));
    }
    meta = meta_owner.get();
    // Needed before the split keys below are read, as their names come from kv.
    read_arch();

    files.emplace_back(new tarn_file(fname.c_str(), "rb", use_direct_io));
    // The contexts are kept as members because the weights point to tensors inside them. Unlike
    // the main metadata, the metadata of later shards is dropped at the end of each loop pass.
    contexts.emplace_back(std::move(ctx));
    add_weights(0, meta, contexts.back().get(), false, 0, fname);

    std::vector<std::string> paths = splits;
    uint16_t n_split = 0;
    get_key(kv(LLM_KV_SPLIT_COUNT), n_split, false);

    size_t n_declared = 1;
    // A missing split count leaves n_split at 0 and is treated like 1. A list passed by the caller
    // is then kept as it is: its first entry is taken to be fname and the rest become extra
    // shards.
    if (n_split < 2) {
        if (paths.empty()) {
            paths.push_back(fname);
        }
    } else {
        uint16_t idx = 0;
        get_key(kv(LLM_KV_SPLIT_NO), idx);
        if (idx != 0) {
            throw std::runtime_error(
                tarn_format("illegal split file idx: %d (file: %s), model must be loaded with the first split", idx,
                            fname.c_str()));
        }
        // The prefix is a leading part of the file name, so a buffer of the name's length plus the
        // terminator is enough.
        std::vector<char> prefix(fname.size() + 1, 0);
        const bool split_named = tarn_split_prefix(prefix.data(), prefix.size(), fname.c_str(), 0, n_split) != 0;
        // When the first file does not follow the split naming, the other names cannot be derived
        // from it. The caller's list is then used as given, in order, and must match the declared
        // count exactly.
        if (!paths.empty() && !split_named) {
            if (paths.size() != n_split) {
                throw std::runtime_error(
                    tarn_format("invalid split count, given: %zu splits, but expected %d", paths.size(), n_split));
            }
        } else {
            // Starts from the derived names and lets each given path replace the one with the same
            // file name, so splits can lie in different directories. Given paths that match none
            // are appended after the set. For a set of 3 with 4 given paths, of which 3 match,
            // paths ends up with 4 entries and the last is an extra shard.
            std::vector<std::string> generated = tarn_list_split_files(fname, 0, n_split);
            std::vector<std::string> extra;
            for (const std::string & given : paths) {
                const std::string given_name = file_name_part(given);
                bool matched = false;
                for (std::string & g : generated) {
                    if (file_name_part(g) == given_name) {
                        g = given;
                        matched = true;
                        break;
                    }
                }
                if (!matched) {
                    extra.push_back(given);
                }
            }
            paths = generated;
            paths.insert(paths.end(), extra.begin(), extra.end());
        }
        n_declared = n_split;
    }

    // File indices are stored as uint16_t, so a longer list could not be numbered without
    // wrapping.
    if (paths.size() > 65535) {
        throw std::runtime_error("too many model files");
    }

    // The extra shards are looked at ahead of the main loop, because the declared splits come
    // first there and may only be skipped if the table is known to be supplied later. A shard that
    // cannot be read is ignored here and makes the main loop throw.
    bool per_layer_given = false;
    for (size_t i = n_declared; i < paths.size(); i++) {
        tarn_nabf_context_ptr shard(nabf_init_from_file(paths[i].c_str(), {true, nullptr}));
        if (shard && is_per_layer_shard(shard.get())) {
            per_layer_given = true;
        }
    }

    size_t n_skipped = 0;
    // Counts the tensors of the declared files only, starting with the first file; it is compared
    // with the declared total when a split has been skipped.
    int64_t n_found = nabf_get_n_tensors(meta);
    // Number of loaded files that belong to the declared set. It can be smaller than n_declared,
    // since skipped splits get no entry in files.
    size_t declared_limit = 1;
    for (size_t i = 1; i < paths.size(); i++) {
        const std::string & path = paths[i];
        const bool declared = i < n_declared;
        // Only with a separate per-layer table may a declared split be absent. Without one, the
        // attempt to read the missing file throws. The assumption about its content is checked
        // after the loop by counting tensors.
        if (declared && per_layer_given) {
            FILE * probe = nabla_fopen(path.c_str(), "rb");
            if (probe == nullptr) {
                TARN_LOG_INFO("%s: NABF split %s not found, assuming it only holds the per-layer embedding table\n",
                              TAG, path.c_str());
                n_skipped++;
                continue;
            }
            fclose(probe);
        }

        struct nabla_context * split_ctx_raw = nullptr;
        tarn_nabf_context_ptr split_meta(nabf_init_from_file(path.c_str(), {true, &split_ctx_raw}));
        tarn_nabla_context_ptr split_ctx(split_ctx_raw);
        if (!split_meta) {
            throw std::runtime_error(tarn_format("%s: failed to load NABF split from %s", TAG, path.c_str()));
        }

        bool per_layer_shard = false;
        // Each declared split must carry its own position, and it must equal the position in the
        // list. This catches files that were renamed, swapped or passed in the wrong order.
        if (declared) {
            const std::string key = kv(LLM_KV_SPLIT_NO);
            const int64_t kid = nabf_find_key(split_meta.get(), key.c_str());
            if (kid < 0) {
                throw std::runtime_error(tarn_format("missing key %s in NABF split %s", key.c_str(), path.c_str()));
            }
            if (nabf_get_kv_type(split_meta.get(), kid) != NABF_TYPE_UINT16) {
                throw std::runtime_error(
                    tarn_format("invalid type for %s in NABF split %s", key.c_str(), path.c_str()));
            }
            const int idx = nabf_get_val_u16(split_meta.get(), kid);
            if ((size_t) idx != i) {
                throw std::runtime_error(
                    tarn_format("invalid split file idx: %d (file: %s), expected %zu", idx, path.c_str(), i));
            }
            // The split with the original table is left out before it is counted in n_found, so a
            // split that is present but skipped and one that is absent lead to the same sum below.
            if (per_layer_given && is_per_layer_shard(split_meta.get())) {
                TARN_LOG_INFO("%s: skipping NABF split %s, per-layer embedding table given separately\n", TAG,
                              path.c_str());
                n_skipped++;
                continue;
            }
            n_found += nabf_get_n_tensors(split_meta.get());
        } else {
            per_layer_shard = is_per_layer_shard(split_meta.get());
            // Split keys in an extra shard have no effect on its handling; they only change the
            // log text.
            const bool has_split_key = nabf_find_key(split_meta.get(), kv(LLM_KV_SPLIT_NO).c_str()) >= 0 ||
                                       nabf_find_key(split_meta.get(), kv(LLM_KV_SPLIT_COUNT).c_str()) >= 0 ||
                                       nabf_find_key(split_meta.get(), kv(LLM_KV_SPLIT_TENSORS_COUNT).c_str()) >= 0;
            TARN_LOG_INFO("%s: appended extra NABF shard %s%s\n", TAG, path.c_str(),
                          has_split_key ? " (declared split numbering ignored)" : "");
        }

        // The file and context go in before add_weights, which relies on files.back() being this
        // file. The index is taken from files and not from i, as the two differ once a split has
        // been skipped: with split 1 of 3 skipped, split 2 gets file index 1.
        files.emplace_back(new tarn_file(path.c_str(), "rb", use_direct_io));
        contexts.emplace_back(std::move(split_ctx));
        const uint16_t file_index = (uint16_t) (files.size() - 1);
        if (declared) {
            declared_limit = files.size();
        }
        add_weights(file_index, split_meta.get(), contexts.back().get(), per_layer_shard, declared_limit, path);
    }

    // Just one split may be skipped, and it must account for exactly one tensor. With 100 declared
    // tensors, 99 must have been found in the loaded declared files; 98 means that the absent
    // split held more than the table.
    if (n_skipped > 0) {
        int32_t n_declared_tensors = 0;
        get_key(kv(LLM_KV_SPLIT_TENSORS_COUNT), n_declared_tensors);
        if (n_skipped != 1 || (int64_t) n_declared_tensors != n_found + 1) {
            throw std::runtime_error(
                tarn_format("incomplete model: %zu split(s) skipped, %d of %d tensors found in the split files",
                            n_skipped, (int) n_found, n_declared_tensors));
        }
    }

    const bool has_extra = paths.size() > n_declared;
    // For a plain split set the number of registered tensors must equal the declared total, or the
    // model is rejected. Extra shards can add tensors legitimately, so with them the total is
    // optional and a difference is merely logged. A single file without extras is not checked
    // here.
    if (n_split > 1 || has_extra) {
        int32_t n_declared_tensors = (int32_t) nabf_get_n_tensors(meta);
        get_key(kv(LLM_KV_SPLIT_TENSORS_COUNT), n_declared_tensors, n_split > 1 && !has_extra);
        if (n_declared_tensors < 0 || (size_t) n_declared_tensors != weights_map.size()) {
            if (n_split > 1 && !has_extra) {
                throw std::runtime_error(tarn_format("corrupted model: %d tensors expected but %zu found",
                                                     n_declared_tensors, weights_map.size()));
            }
            TARN_LOG_INFO("%s: using %zu registered tensors instead of %d declared tensors\n", TAG, weights_map.size(),
                          n_declared_tensors);
        }
    }

    if (files.size() >= 2) {
        TARN_LOG_INFO("%s: additional %zu NABFs metadata loaded.\n", TAG, files.size() - 1);
    }
}

// Stream counterpart of load_path for a single file. It does not look at the split keys, so all
// tensors must be in this stream.
void tarn_model_loader::load_stream(FILE * file) {
    struct nabla_context * ctx_raw = nullptr;
    meta_owner.reset(nabf_init_from_file_impl(file, {true, &ctx_raw}));
    tarn_nabla_context_ptr ctx(ctx_raw);
    if (!meta_owner) {
        throw std::runtime_error(tarn_format("%s: failed to load model from file pointer", TAG));
    }
    meta = meta_owner.get();
    if (use_mmap) {
        const size_t alignment = nabla_backend_buft_get_alignment(nabla_backend_cpu_buffer_type());
        const size_t data_offset = nabf_get_data_offset(meta);
        // A mapped file is used in place, so the data section must start on a multiple of the CPU
        // buffer alignment. With an alignment of 32, offset 4096 passes and 4100 is rejected, as
        // it leaves a remainder of 4.
        if (data_offset % alignment != 0) {
            throw std::runtime_error(
                tarn_format("%s: NABF data section at file offset %zu is not %zu byte aligned, cannot mmap", TAG,
                            data_offset, alignment));
        }
    }
    read_arch();
    files.emplace_back(new tarn_file(file));
    contexts.emplace_back(std::move(ctx));
    add_weights(0, meta, contexts.back().get(), false, 0, "(file*)");
}

// Runs after a source has been loaded, since it reads meta and the finished weights_map. The
// tensor count comes from the map, so it includes extra shards and leaves out replaced tensors,
// whereas the key count covers the main metadata only.
void tarn_model_loader::finish_construction(const std::string & fname) {
    n_kv = (int) nabf_get_n_kv(meta);
    n_tensors = (int) weights_map.size();
    fver = meta->version;

    TARN_LOG_INFO("%s: loaded meta data with %d key-value pairs and %d tensors from %s (version %s)\n", TAG, n_kv,
                  n_tensors, fname.empty() ? "(file*)" : fname.c_str(), tarn_file_version_name(fver));

    // Type census; on a tie the type that reached the count first stays dominant.
    std::map<enum nabla_type, int> n_type;
    int n_type_max = 0;
    enum nabla_type type_max = NABLA_TYPE_F32;
    for (const auto & it : weights_map) {
        const nabla_tensor * t = it.second.tensor;
        const int n = ++n_type[t->type];
        // The running maximum gives the dominant type in the same pass as the census.
        if (n > n_type_max) {
            n_type_max = n;
            type_max = t->type;
        }
        if (trace > 0) {
            TARN_LOG_INFO("%s: - tensor split %2d: %32s %-8s [ %s ] %8.2f MiB\n", TAG, it.second.file_index,
                          nabla_get_name(t), nabla_type_name(t->type), tarn_format_tensor_shape(t).c_str(),
                          nabla_nbytes(t) / 1024.0 / 1024.0);
        }
    }

    ftype = 0;
    // With metadata alone there are no tensors and so no dominant type; the guess then stays at 0.
    if (n_type_max > 0) {
        switch (type_max) {
            case NABLA_TYPE_F32: ftype = 0; break;
            case NABLA_TYPE_F16: ftype = 1; break;
            case NABLA_TYPE_BF16: ftype = 32; break;
            case NABLA_TYPE_Q4_0: ftype = 2; break;
            case NABLA_TYPE_Q4_1: ftype = 3; break;
            case NABLA_TYPE_Q5_0: ftype = 8; break;
            case NABLA_TYPE_Q5_1: ftype = 9; break;
            case NABLA_TYPE_Q8_0: ftype = 7; break;
            case NABLA_TYPE_Q2_K: ftype = 10; break;
            case NABLA_TYPE_Q3_K: ftype = 12; break;
            case NABLA_TYPE_Q4_K: ftype = 15; break;
            case NABLA_TYPE_Q5_K: ftype = 17; break;
            case NABLA_TYPE_Q6_K: ftype = 18; break;
            case NABLA_TYPE_IQ2_XXS: ftype = 19; break;
            case NABLA_TYPE_IQ2_XS: ftype = 20; break;
            case NABLA_TYPE_IQ2_S: ftype = 28; break;
            case NABLA_TYPE_IQ3_XXS: ftype = 23; break;
            case NABLA_TYPE_IQ3_S: ftype = 26; break;
            case NABLA_TYPE_IQ1_S: ftype = 24; break;
            case NABLA_TYPE_IQ1_M: ftype = 31; break;
            case NABLA_TYPE_IQ1_XS: ftype = 64; break;
            case NABLA_TYPE_IQ1_XXS: ftype = 65; break;
            case NABLA_TYPE_IQ1_XXXS: ftype = 66; break;
            case NABLA_TYPE_IQ4_NL: ftype = 25; break;
            case NABLA_TYPE_IQ4_XS: ftype = 30; break;
            case NABLA_TYPE_TQ1_0: ftype = 36; break;
            case NABLA_TYPE_TQ2_0: ftype = 37; break;
            case NABLA_TYPE_NVFP4: ftype = 39; break;
            case NABLA_TYPE_Q1_0: ftype = 40; break;
            case NABLA_TYPE_Q2_0: ftype = 41; break;
            case NABLA_TYPE_F8_E4M3: ftype = 42; break;
            default: {
                const char * name = nabla_type_name(type_max);
                TARN_LOG_WARN("%s: unknown type %s\n", TAG, name != nullptr ? name : "?");
                ftype = 0;
            } break;
        }
    }
    // Marks the value as derived from the tensors. A stored file type, or an override of it, then
    // replaces the whole value including this bit, so the bit stays only if neither exists. Mostly
    // Q8_0 tensors without the key give 7 | 0x400 = 1031.
    ftype |= 0x400;
    get_key(kv(LLM_KV_GENERAL_FILE_TYPE), ftype, false);

    TARN_LOG_INFO("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", TAG);
    for (int i = 0; i < n_kv; i++) {
        const char * name = nabf_get_key(meta, i);
        const enum nabf_type type = nabf_get_kv_type(meta, i);
        // Arrays also show their element type and length, because the value column may be cut
        // short.
        const std::string type_name =
            type == NABF_TYPE_ARRAY ? tarn_format("%s[%s,%zu]", nabf_type_name(type),
                                                  nabf_type_name(nabf_get_arr_type(meta, i)), nabf_get_arr_n(meta, i))
                                    : std::string(nabf_type_name(type));
        std::string value = tarn_metadata_value_str(meta, i, 40);
        const size_t max_len = 40;
        if (value.size() > max_len) {
            // Keeps 37 characters and adds three dots, which makes 40 in total.
            value = tarn_format("%s...", value.substr(0, max_len - 3).c_str());
        }
        // Line breaks are replaced so that each key stays on one log line. This happens after
        // shortening, so an escape is not cut in half, but the text may grow past 40 characters.
        std::string escaped;
        for (char c : value) {
            if (c == '\n') {
                escaped += "\\n";
            } else {
                escaped += c;
            }
        }
        TARN_LOG_INFO("%s: - kv %3d: %42s %-16s = %s\n", TAG, i, name, type_name.c_str(), escaped.c_str());
    }

    for (const auto & kv_type : n_type) {
        TARN_LOG_INFO("%s: - type %4s: %4d tensors\n", TAG, nabla_type_name(kv_type.first), kv_type.second);
    }
}

void tarn_model_loader::print_info() const {
    TARN_LOG_INFO("%s: file format = %s\n", "print_info", tarn_file_version_name(fver));
    TARN_LOG_INFO("%s: file type   = %s\n", "print_info", tarn_model_ftype_name(ftype));
    // Without weights there are no bits per weight to tell; 0 rather than a division by zero.
    const double bpw = n_elements > 0 ? (double) n_bytes * 8.0 / (double) n_elements : 0.0;
    if (n_bytes >= (UINT64_C(1) << 30)) {
        TARN_LOG_INFO("%s: file size   = %.2f GiB (%.2f BPW) \n", "print_info", n_bytes / 1024.0 / 1024.0 / 1024.0,
                      bpw);
    } else {
        TARN_LOG_INFO("%s: file size   = %.2f MiB (%.2f BPW) \n", "print_info", n_bytes / 1024.0 / 1024.0, bpw);
    }
}

// ---- metadata getters ----

const tarn_kv_override * tarn_model_loader::find_override(const std::string & key) const {
    auto it = kv_overrides.find(key);
    return it == kv_overrides.end() ? nullptr : &it->second;
}

// Tells whether an override may be used for a value of the expected kind, and logs the decision. A
// wrong kind is not fatal: it gives a warning and false, after which get_key_impl falls back to
// the value in the file.
bool tarn_model_loader::validate_override(int32_t expected_kind, const tarn_kv_override * ovrd) {
    if (ovrd == nullptr) {
        return false;
    }
    const std::string key = override_text(ovrd->key);
    if (ovrd->tag != expected_kind) {
        TARN_LOG_WARN("%s: Warning: Bad metadata override type for key '%s', expected %s but got %s\n",
                      "validate_override", key.c_str(), override_kind_name(expected_kind),
                      override_kind_name(ovrd->tag));
        return false;
    }
    // The line is left open here; the switch completes it with the value in the format of its
    // kind.
    TARN_LOG_INFO("%s: Using metadata override (%5s) '%s' = ", "validate_override", override_kind_name(ovrd->tag),
                  key.c_str());
    switch (ovrd->tag) {
        case TARN_KV_OVERRIDE_TYPE_INT: TARN_LOG_INFO("%lld\n", (long long) ovrd->val_i64); break;
        case TARN_KV_OVERRIDE_TYPE_FLOAT: TARN_LOG_INFO("%.6f\n", ovrd->val_f64); break;
        case TARN_KV_OVERRIDE_TYPE_BOOL: TARN_LOG_INFO("%s\n", ovrd->val_bool ? "true" : "false"); break;
        case TARN_KV_OVERRIDE_TYPE_STR: TARN_LOG_INFO("%s\n", override_text(ovrd->val_str).c_str()); break;
        default: break;
    }
    return true;
}

template <typename T>
static bool get_key_impl(tarn_model_loader & ml, const tarn_kv_override * ovrd, const std::string & key, T & out,
                         bool required) {
    using traits = scalar_traits<T>;
    const int64_t kid = nabf_find_key(ml.meta, key.c_str());
    // The override is tried before the file's value, so it also works for a key the file lacks and
    // hides a stored value of the wrong type.
    if (ovrd != nullptr && tarn_model_loader::validate_override(traits::kind, ovrd)) {
        out = traits::from(*ovrd);
        return true;
    }
    if (kid >= 0) {
        const enum nabf_type type = nabf_get_kv_type(ml.meta, kid);
        // A stored value of another type throws even if the key is optional, as required covers
        // only absence.
        if (type != traits::type) {
            throw std::runtime_error(tarn_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                                 nabf_type_name(type), nabf_type_name(traits::type)));
        }
        out = traits::read(ml.meta, kid);
        return true;
    }
    if (required) {
        throw std::runtime_error(tarn_format("key not found in model: %s", key.c_str()));
    }
    // On this path out is untouched, so callers can set a default beforehand; load_path does so
    // with n_split = 0.
    return false;
}

bool tarn_model_loader::get_key(const std::string & key, uint16_t & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}
bool tarn_model_loader::get_key(const std::string & key, int32_t & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}
bool tarn_model_loader::get_key(const std::string & key, uint32_t & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}
bool tarn_model_loader::get_key(const std::string & key, float & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}
bool tarn_model_loader::get_key(const std::string & key, bool & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}
bool tarn_model_loader::get_key(const std::string & key, std::string & out, bool required) {
    return get_key_impl(*this, find_override(key), key, out, required);
}

// Unlike get_key, this overwrites out when the key is absent, so -1 marks a missing value and an
// earlier default is lost. The stored value must be a uint32.
bool tarn_model_loader::get_key_enum(tarn_kv_key kid, int32_t & out, bool required) {
    uint32_t value = 0;
    const bool found = get_key(kv(kid), value, required);
    out = found ? (int32_t) value : -1;
    return found;
}

// The array key, or -1 after the not-found handling.
static int64_t find_arr_key(const struct nabf_context * meta, const std::string & key, bool required) {
    const int64_t kid = nabf_find_key(meta, key.c_str());
    if (kid < 0 || nabf_get_kv_type(meta, kid) != NABF_TYPE_ARRAY) {
        if (required) {
            throw std::runtime_error(tarn_format("array key not found in model: %s", key.c_str()));
        }
        return -1;
    }
    return kid;
}

// Copies an array into caller memory, which must hold n_max elements of the type named by kind.
// Type and length are checked before anything is written, so a failed call leaves out unchanged. A
// shorter array fills only the first n elements and leaves the rest as they were.
bool tarn_model_loader::get_arr_fixed(const std::string & key, void * out, size_t n_max, tarn_arr_kind kind,
                                      bool required) {
    const int64_t kid = find_arr_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const enum nabf_type arr_type = nabf_get_arr_type(meta, kid);
    const size_t n = nabf_get_arr_n(meta, kid);
    bool accepted = false;
    switch (kind) {
        case TARN_ARR_I32:
        case TARN_ARR_U32:
            accepted = arr_type == NABF_TYPE_UINT32 || arr_type == NABF_TYPE_INT32 || arr_type == NABF_TYPE_BOOL;
            break;
        case TARN_ARR_F32: accepted = arr_type == NABF_TYPE_FLOAT32; break;
        case TARN_ARR_U64: accepted = arr_type == NABF_TYPE_UINT64; break;
    }
    if (!accepted) {
        throw_arr_type(key, arr_type, true);
    }
    if (n > n_max) {
        throw std::runtime_error(
            tarn_format("array length %u for key %s exceeds max %u", (unsigned) n, key.c_str(), (unsigned) n_max));
    }
    // An empty array counts as found, with nothing written; its data pointer is not requested.
    if (n == 0) {
        return true;
    }
    const void * data = nabf_get_arr_data(meta, kid);
    switch (kind) {
        case TARN_ARR_I32:
        case TARN_ARR_U32:
            // Integers go one by one because the source may be bool with one byte per element;
            // float and uint64 arrays have matching layouts and are copied as a block.
            for (size_t j = 0; j < n; j++) {
                ((uint32_t *) out)[j] = arr_int_elem(arr_type, data, j);
            }
            break;
        case TARN_ARR_F32: memcpy(out, data, n * sizeof(float)); break;
        case TARN_ARR_U64: memcpy(out, data, n * sizeof(uint64_t)); break;
    }
    return true;
}

template <typename T>
static bool get_arr_growable_int(const struct nabf_context * meta, const std::string & key, std::vector<T> & out,
                                 bool required) {
    const int64_t kid = find_arr_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const enum nabf_type arr_type = nabf_get_arr_type(meta, kid);
    // Bool arrays are rejected here, although get_arr_fixed accepts them for its integer kinds.
    if (arr_type != NABF_TYPE_UINT32 && arr_type != NABF_TYPE_INT32) {
        throw_arr_type(key, arr_type, false);
    }
    const size_t n = nabf_get_arr_n(meta, kid);
    // The vector takes exactly the length of the array, so earlier content is replaced and an
    // empty array empties it. If the key is absent, the function has already returned and out is
    // unchanged.
    out.resize(n);
    const void * data = n > 0 ? nabf_get_arr_data(meta, kid) : nullptr;
    for (size_t j = 0; j < n; j++) {
        out[j] = (T) arr_int_elem(arr_type, data, j);
    }
    return true;
}

bool tarn_model_loader::get_arr(const std::string & key, std::vector<int32_t> & out, bool required) {
    return get_arr_growable_int(meta, key, out, required);
}

bool tarn_model_loader::get_arr(const std::string & key, std::vector<uint32_t> & out, bool required) {
    return get_arr_growable_int(meta, key, out, required);
}

bool tarn_model_loader::get_arr(const std::string & key, std::vector<uint64_t> & out, bool required) {
    const int64_t kid = find_arr_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const enum nabf_type arr_type = nabf_get_arr_type(meta, kid);
    if (arr_type != NABF_TYPE_UINT64) {
        throw_arr_type(key, arr_type, false);
    }
    const size_t n = nabf_get_arr_n(meta, kid);
    out.resize(n);
    // The copy is skipped for an empty array, where there may be no valid pointer on either side.
    if (n > 0) {
        memcpy(out.data(), nabf_get_arr_data(meta, kid), n * sizeof(uint64_t));
    }
    return true;
}

bool tarn_model_loader::get_arr(const std::string & key, std::vector<std::string> & out, bool required) {
    const int64_t kid = find_arr_key(meta, key, required);
    if (kid < 0) {
        return false;
    }
    const enum nabf_type arr_type = nabf_get_arr_type(meta, kid);
    if (arr_type != NABF_TYPE_STRING) {
        throw_arr_type(key, arr_type, false);
    }
    const size_t n = nabf_get_arr_n(meta, kid);
    // Strings are appended one at a time, so old entries have to go first. Clearing only after the
    // type check keeps the caller's vector intact if that check throws.
    out.clear();
    for (size_t j = 0; j < n; j++) {
        out.emplace_back(nabf_get_arr_str(meta, kid, j));
    }
    return true;
}

// Reads only the length and accepts any element type. It is stricter than find_arr_key: a key that
// holds a scalar throws here even when it is not required.
bool tarn_model_loader::get_arr_n(tarn_kv_key kid, uint32_t & out, bool required) {
    const std::string key = kv(kid);
    const int64_t k = nabf_find_key(meta, key.c_str());
    if (k < 0) {
        if (required) {
            throw std::runtime_error(tarn_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    const enum nabf_type type = nabf_get_kv_type(meta, k);
    if (type != NABF_TYPE_ARRAY) {
        throw std::runtime_error(tarn_format("key %s has wrong type %s but expected type %s", key.c_str(),
                                             nabf_type_name(type), nabf_type_name(NABF_TYPE_ARRAY)));
    }
    out = (uint32_t) nabf_get_arr_n(meta, k);
    return true;
}

// Checks a key that may hold either one value for all or one value per entry, without reading the
// values. With n = 32 and n_max = 512, a scalar or an array of 32 passes, while an array of 31
// throws.
bool tarn_model_loader::key_or_arr_check(const std::string & key, uint32_t n, size_t n_max, bool required) {
    const int64_t k = nabf_find_key(meta, key.c_str());
    if (k < 0) {
        if (required) {
            throw std::runtime_error(tarn_format("key not found in model: %s", key.c_str()));
        }
        return false;
    }
    // Applies to scalars too, since n has to fit the caller's limit in both forms. An absent
    // optional key returns before this check, so a too large n goes unreported then.
    if (n > n_max) {
        throw std::runtime_error(tarn_format("n > N_MAX: %u > %u for key %s", n, (unsigned) n_max, key.c_str()));
    }
    if (nabf_get_kv_type(meta, k) == NABF_TYPE_ARRAY) {
        const size_t arr_n = nabf_get_arr_n(meta, k);
        if (arr_n != n) {
            throw std::runtime_error(
                tarn_format("key %s has wrong array length; expected %u, got %u", key.c_str(), n, (unsigned) arr_n));
        }
    }
    return true;
}
