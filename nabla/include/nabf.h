#pragma once
// NABF model files: typed key/value metadata, tensor infos and an aligned data section.
//
// A nabf_context is the in-memory form of one file (or of metadata built in memory with the
// setters below). Files are only read; there is no writer. Every fault of a file is reported
// through the nabla log sink and gives a null context; a wrong use of the API (index out of
// range, wrong value type) is a programming error and aborts through NABLA_ASSERT.
//
// This header is C++ only: the context exposes its fields (callers read `version` and
// `alignment` directly) and those hold standard containers.

#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define NABF_MAGIC                 "NABF"
#define NABF_VERSION               3
#define NABF_DEFAULT_ALIGNMENT     32
#define NABF_KEY_GENERAL_ALIGNMENT "general.alignment"
#define NABF_KEY_GENERAL_FILE_TYPE "general.file_type"

// Longest string or array a file may hold (elements or bytes).
#define NABF_MAX_ARRAY_LENGTH      (UINT64_C(1) << 30)

// Value types of metadata; the codes are part of the file format.
enum nabf_type {
    NABF_TYPE_UINT8   = 0,
    NABF_TYPE_INT8    = 1,
    NABF_TYPE_UINT16  = 2,
    NABF_TYPE_INT16   = 3,
    NABF_TYPE_UINT32  = 4,
    NABF_TYPE_INT32   = 5,
    NABF_TYPE_FLOAT32 = 6,
    NABF_TYPE_BOOL    = 7,
    NABF_TYPE_STRING  = 8,
    NABF_TYPE_ARRAY   = 9,
    NABF_TYPE_UINT64  = 10,
    NABF_TYPE_INT64   = 11,
    NABF_TYPE_FLOAT64 = 12,
    NABF_TYPE_COUNT,
};

// Name of a value type ("u8", "str", "arr", ...), null outside 0..12.
const char * nabf_type_name(enum nabf_type type);
// Bytes per element; 0 for str and arr and for codes outside 0..12.
size_t nabf_type_size(enum nabf_type type);

// Value-type code of a C++ element type.
template <typename T> struct type_to_nabf_type;
template <> struct type_to_nabf_type<uint8_t>     { static constexpr nabf_type value = NABF_TYPE_UINT8;   };
template <> struct type_to_nabf_type<int8_t>      { static constexpr nabf_type value = NABF_TYPE_INT8;    };
template <> struct type_to_nabf_type<uint16_t>    { static constexpr nabf_type value = NABF_TYPE_UINT16;  };
template <> struct type_to_nabf_type<int16_t>     { static constexpr nabf_type value = NABF_TYPE_INT16;   };
template <> struct type_to_nabf_type<uint32_t>    { static constexpr nabf_type value = NABF_TYPE_UINT32;  };
template <> struct type_to_nabf_type<int32_t>     { static constexpr nabf_type value = NABF_TYPE_INT32;   };
template <> struct type_to_nabf_type<float>       { static constexpr nabf_type value = NABF_TYPE_FLOAT32; };
template <> struct type_to_nabf_type<bool>        { static constexpr nabf_type value = NABF_TYPE_BOOL;    };
template <> struct type_to_nabf_type<std::string> { static constexpr nabf_type value = NABF_TYPE_STRING;  };
template <> struct type_to_nabf_type<uint64_t>    { static constexpr nabf_type value = NABF_TYPE_UINT64;  };
template <> struct type_to_nabf_type<int64_t>     { static constexpr nabf_type value = NABF_TYPE_INT64;   };
template <> struct type_to_nabf_type<double>      { static constexpr nabf_type value = NABF_TYPE_FLOAT64; };

// One key/value pair: a single value or an array of one element type (arrays never nest).
struct nabf_kv {
    std::string key;

    bool      is_array = false;
    nabf_type type     = NABF_TYPE_UINT8;   // value type, or element type of an array; never ARRAY

    std::vector<int8_t>      data;          // non-string values back to back; a bool is one byte 0/1
    std::vector<std::string> data_string;   // string values; data stays empty

    template <typename T>
    nabf_kv(const std::string & key, const T value) : key(key), is_array(false), type(type_to_nabf_type<T>::value) {
        NABLA_ASSERT(!key.empty());
        data.resize(sizeof(T));
        memcpy(data.data(), &value, sizeof(T));
    }

    template <typename T>
    nabf_kv(const std::string & key, const std::vector<T> & value) : key(key), is_array(true), type(type_to_nabf_type<T>::value) {
        NABLA_ASSERT(!key.empty());
        data.resize(value.size() * sizeof(T));
        if (!value.empty()) {
            memcpy(data.data(), value.data(), data.size());
        }
    }

    nabf_kv(const std::string & key, bool value);
    nabf_kv(const std::string & key, const std::vector<bool> & value);   // one byte per element
    nabf_kv(const std::string & key, const std::string & value);
    nabf_kv(const std::string & key, const std::vector<std::string> & value);

    // zero-terminated keys (the setters' form)
    template <typename T>
    nabf_kv(const char * key, const T & value) : nabf_kv(std::string(key), value) {}
    nabf_kv(const std::string & key, const char * value);
    nabf_kv(const char * key, const char * value);

    nabf_type get_type() const;
    size_t    get_ne() const;

    template <typename T>
    const T & get_val(size_t i = 0) const {
        NABLA_ASSERT(type_to_nabf_type<T>::value == type);
        const size_t type_size = nabf_type_size(type);
        NABLA_ASSERT(data.size() % type_size == 0);
        NABLA_ASSERT(data.size() >= (i+1)*type_size);
        return reinterpret_cast<const T *>(data.data())[i];
    }
};

template <>
inline const std::string & nabf_kv::get_val<std::string>(size_t i) const {
    NABLA_ASSERT(type_to_nabf_type<std::string>::value == type);
    NABLA_ASSERT(data_string.size() >= i+1);
    return data_string[i];
}

// Builds a pair from a key and a value (or a vector of values); same as the constructors.
template <typename K, typename V>
inline nabf_kv nabf_kv_new(const K & key, const V & value) {
    return nabf_kv(key, value);
}

struct nabf_tensor_info {
    struct nabla_tensor tensor;   // type, ne, nb and name are meaningful (all of it after nabf_add_tensor)
    uint64_t            offset;   // from the start of the data section
};

struct nabf_context {
    uint32_t version = NABF_VERSION;

    std::vector<nabf_kv>          kv;
    std::vector<nabf_tensor_info> info;

    size_t alignment = NABF_DEFAULT_ALIGNMENT;
    size_t offset    = 0;         // absolute position of the data section in the source read
    size_t size      = 0;         // bytes of the data section (tensor sizes padded to alignment)
    void * data      = nullptr;   // loaded data section inside a nabla context's blob; not owned
};

struct nabf_init_params {
    bool                    no_alloc;   // with ctx: create tensors without data (true) or load the data (false)
    struct nabla_context ** ctx;        // null: metadata only; else receives a new nabla context
};

// A bounded read source. The callback delivers at most n bytes at an absolute offset and returns
// how many it delivered; fewer means end of data or an error.
typedef size_t (*nabf_read_callback)(void * user_data, void * dst, uint64_t offset, size_t n);

struct nabf_reader {
    nabf_read_callback read;
    void *             user_data;
    size_t             max_chunk;       // largest count per callback call, above zero
    uint64_t           start_offset;    // absolute position of the first magic byte
    uint64_t           offset;          // absolute position of the next byte to read
    uint64_t           nbytes_remain;   // bytes left between offset and the end of the source
};

// User data of the file-backed reader.
struct nabf_file_source {
    FILE *  file;
    int64_t pos;   // the handle's current position, so that sequential reads need no seek
};

size_t nabf_file_read(void * source, void * dst, uint64_t offset, size_t n);

// Reads a file given by a UTF-8 path.
struct nabf_context * nabf_init_from_file(const char * fname, struct nabf_init_params params);
// Reads from an open binary stream, starting at its current position; the stream stays open.
struct nabf_context * nabf_init_from_file_impl(FILE * file, struct nabf_init_params params);
// The parser over any bounded source; advances the reader.
struct nabf_context * nabf_init_from_reader(struct nabf_reader * reader, struct nabf_init_params params);

struct nabf_context * nabf_init_empty(void);
void                  nabf_free(struct nabf_context * ctx);

int64_t nabf_get_n_kv     (const struct nabf_context * ctx);
int64_t nabf_get_n_tensors(const struct nabf_context * ctx);

int64_t nabf_find_key   (const struct nabf_context * ctx, const char * key);
int64_t nabf_find_tensor(const struct nabf_context * ctx, const char * name);

const char *   nabf_get_key     (const struct nabf_context * ctx, int64_t key_id);
enum nabf_type nabf_get_kv_type (const struct nabf_context * ctx, int64_t key_id);
enum nabf_type nabf_get_arr_type(const struct nabf_context * ctx, int64_t key_id);
size_t         nabf_get_arr_n   (const struct nabf_context * ctx, int64_t key_id);
const void *   nabf_get_arr_data(const struct nabf_context * ctx, int64_t key_id);
const char *   nabf_get_arr_str (const struct nabf_context * ctx, int64_t key_id, size_t i);

bool         nabf_get_val_bool(const struct nabf_context * ctx, int64_t key_id);
uint16_t     nabf_get_val_u16 (const struct nabf_context * ctx, int64_t key_id);
uint32_t     nabf_get_val_u32 (const struct nabf_context * ctx, int64_t key_id);
int32_t      nabf_get_val_i32 (const struct nabf_context * ctx, int64_t key_id);
float        nabf_get_val_f32 (const struct nabf_context * ctx, int64_t key_id);
const char * nabf_get_val_str (const struct nabf_context * ctx, int64_t key_id);
const void * nabf_get_val_data(const struct nabf_context * ctx, int64_t key_id);

size_t          nabf_get_data_offset  (const struct nabf_context * ctx);
const char *    nabf_get_tensor_name  (const struct nabf_context * ctx, int64_t tensor_id);
size_t          nabf_get_tensor_offset(const struct nabf_context * ctx, int64_t tensor_id);
enum nabla_type nabf_get_tensor_type  (const struct nabf_context * ctx, int64_t tensor_id);
size_t          nabf_get_tensor_size  (const struct nabf_context * ctx, int64_t tensor_id);

// Removes the first pair with that key; returns its former index, or -1 when absent.
int64_t nabf_remove_key(struct nabf_context * ctx, const char * key);

// Setters replace any pair of that key and append the new one at the end.
void nabf_set_val_bool(struct nabf_context * ctx, const char * key, bool val);
void nabf_set_val_f32 (struct nabf_context * ctx, const char * key, float val);
void nabf_set_val_str (struct nabf_context * ctx, const char * key, const char * val);
void nabf_set_val_u32 (struct nabf_context * ctx, const char * key, uint32_t val);

// Appends a copy of the tensor record; its offset follows the previous info, padded to alignment.
void nabf_add_tensor(struct nabf_context * ctx, const struct nabla_tensor * tensor);
