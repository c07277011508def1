#pragma once
// A small NABF writer for tests: builds model files in memory (or on disk) from typed key/value
// pairs and tensors. The program itself only reads NABF files; this is how tests make them.
//
//   tarn_test::nabf_writer w;
//   w.add_str("general.architecture", "tarn");
//   w.add_u32("tarn.block_count", 2);
//   w.add_arr("tokenizer.nabla.tokens", std::vector<std::string>{"a", "b"});
//   w.add_tensor_f32("token_embd.weight", {4, 2}, values);
//   std::string path = w.write_temp("tiny-tarn");
//
// Besides well-formed files it can write files that break the format on purpose (raw key/value
// payloads, any stored type code or dimension list, a stored tensor offset that differs from the
// layout), and it records where every field lies so tests can truncate or patch the bytes.

#include "nabf.h"
#include "nabla.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarn_test {

// Where one field of a written file lies: bytes [begin, end).
// Names: "magic", "version", "n_tensors", "n_kv", "kv[i].key", "kv[i].type", "kv[i].arr_type",
// "kv[i].arr_n", "kv[i].value", "tensor[i].name", "tensor[i].n_dims", "tensor[i].ne",
// "tensor[i].type", "tensor[i].offset", "padding" (before the data section), "tensor[i].data", "tensor[i].padding".
struct nabf_field {
    std::string name;
    size_t      begin;
    size_t      end;
};

// A written file with its layout.
struct nabf_image {
    std::vector<uint8_t>    bytes;
    std::vector<nabf_field> fields;           // in file order
    size_t                  data_offset = 0;  // start of the data section
    size_t                  data_size   = 0;  // sum of the tensors' padded data sizes
    std::vector<uint64_t>   tensor_offsets;   // offsets written in the infos

    // The field of that name; aborts the test program when absent.
    const nabf_field & field(const std::string & name) const;
    // The first `n` bytes of the file.
    std::vector<uint8_t> truncated(size_t n) const;
};

// A tensor as it is stored; every field is written as given.
struct nabf_tensor_spec {
    std::string             name;
    int32_t                 type = NABLA_TYPE_F32;   // nabla_type code (any value may be stored)
    std::vector<int64_t>    ne;                      // stored dimensions; n_dims = ne.size()
    std::vector<uint8_t>    data;                    // bytes placed in the data section
    std::optional<uint64_t> offset;                  // stored offset; default: where the data lies
};

class nabf_writer {
public:
    nabf_writer() = default;

    // header
    nabf_writer & set_magic(const std::string & magic4);   // default "NABF"
    nabf_writer & set_version(uint32_t version);           // default 3

    // Single values. The key is written as given (empty keys and duplicates included).
    nabf_writer & add_u8  (const std::string & key, uint8_t v);
    nabf_writer & add_i8  (const std::string & key, int8_t v);
    nabf_writer & add_u16 (const std::string & key, uint16_t v);
    nabf_writer & add_i16 (const std::string & key, int16_t v);
    nabf_writer & add_u32 (const std::string & key, uint32_t v);
    nabf_writer & add_i32 (const std::string & key, int32_t v);
    nabf_writer & add_f32 (const std::string & key, float v);
    nabf_writer & add_bool(const std::string & key, bool v);
    nabf_writer & add_str (const std::string & key, const std::string & v);
    nabf_writer & add_u64 (const std::string & key, uint64_t v);
    nabf_writer & add_i64 (const std::string & key, int64_t v);
    nabf_writer & add_f64 (const std::string & key, double v);

    // Arrays of any of the twelve element types (the element type follows from T).
    template <typename T>
    nabf_writer & add_arr(const std::string & key, const std::vector<T> & v) {
        std::vector<uint8_t> payload(v.size() * sizeof(T));
        if (!v.empty()) {
            memcpy(payload.data(), v.data(), payload.size());
        }
        return add_arr_raw(key, type_to_nabf_type<T>::value, v.size(), payload);
    }
    nabf_writer & add_arr(const std::string & key, const std::vector<bool> & v);
    nabf_writer & add_arr(const std::string & key, const std::vector<std::string> & v);

    // Raw pairs: the key, the stored type code and the payload bytes exactly as given.
    nabf_writer & add_kv_raw(const std::string & key, int32_t type, const std::vector<uint8_t> & payload);
    nabf_writer & add_arr_raw(const std::string & key, int32_t elem_type, uint64_t n, const std::vector<uint8_t> & payload);

    // Sets (or replaces) the u32 "general.alignment" pair and lays the data out with it.
    nabf_writer & set_alignment(uint32_t alignment);
    // Lays the data out with this alignment without touching the pairs (for inconsistent files).
    nabf_writer & set_layout_alignment(size_t alignment);
    size_t layout_alignment() const { return alignment_; }

    // Padding bytes are free in the format; tests can fill them with something other than 0.
    nabf_writer & set_padding_byte(uint8_t b);

    // A tensor of a real type; `data` holds its full byte size (nabla_row_size x rows) or is
    // null for zeros. ne lists the stored dimensions (1 to 4, or none for a scalar).
    nabf_writer & add_tensor(const std::string & name, nabla_type type, const std::vector<int64_t> & ne,
                             const void * data = nullptr);
    nabf_writer & add_tensor_f32(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values);
    // Converts the values to `type` with the type's reference conversion (f32 is copied; types
    // without a reference conversion throw std::invalid_argument).
    nabf_writer & add_tensor_from_f32(const std::string & name, nabla_type type, const std::vector<int64_t> & ne,
                                      const std::vector<float> & values);
    nabf_writer & add_tensor_raw(const nabf_tensor_spec & spec);

    size_t n_kv() const { return kvs_.size(); }
    size_t n_tensors() const { return tensors_.size(); }

    nabf_image           build() const;
    std::vector<uint8_t> bytes() const { return build().bytes; }

    // Writes the file; false when it cannot be written.
    bool write(const std::string & path) const;
    // Writes into a fresh file in the temporary directory and returns its path.
    std::string write_temp(const std::string & stem) const;

private:
    struct kv_entry {
        std::string          key;
        bool                 is_array = false;
        int32_t              type     = 0;   // value type, or element type of an array
        uint64_t             n        = 0;   // element count of an array
        std::vector<uint8_t> payload;
    };

    std::string                   magic_     = "NABF";
    uint32_t                      version_   = 3;
    size_t                        alignment_ = NABF_DEFAULT_ALIGNMENT;
    uint8_t                       padding_   = 0;
    std::vector<kv_entry>         kvs_;
    std::vector<nabf_tensor_spec> tensors_;
};

// Byte helpers for patching a written file.
void nabf_put_u32(std::vector<uint8_t> & bytes, size_t offset, uint32_t v);
void nabf_put_u64(std::vector<uint8_t> & bytes, size_t offset, uint64_t v);

bool        write_file(const std::string & path, const std::vector<uint8_t> & bytes);
std::string temp_file_path(const std::string & stem);   // unique per process and call

// A read source over memory for nabf_init_from_reader. `start` is the absolute position of the
// first byte of the file inside the buffer (the data section is aligned relative to it).
struct nabf_memory_source {
    const uint8_t * data;
    size_t          size;
};
nabf_reader nabf_memory_reader(nabf_memory_source * source, uint64_t start = 0, size_t max_chunk = SIZE_MAX);

// Parses a whole file held in memory.
nabf_context * nabf_read_bytes(const std::vector<uint8_t> & bytes, nabf_init_params params);

// Collects every line the tensor library logs while it lives, and restores the previous
// callback afterwards.
class nabla_log_capture {
public:
    nabla_log_capture();
    ~nabla_log_capture();
    nabla_log_capture(const nabla_log_capture &) = delete;
    nabla_log_capture & operator=(const nabla_log_capture &) = delete;

    const std::vector<std::string> & lines() const { return lines_; }
    // Lines logged at the error level.
    std::vector<std::string> errors() const;
    void clear() { lines_.clear(); levels_.clear(); }

private:
    static void callback(nabla_log_level level, const char * text, void * user_data);

    std::vector<std::string>     lines_;
    std::vector<nabla_log_level> levels_;
    nabla_log_callback           prev_cb_ = nullptr;
    void *                       prev_ud_ = nullptr;
};

} // namespace tarn_test
