/*
 * Turns queued key/value pairs and tensors into the bytes of a model file, and feeds such bytes
 * back to the reader under test. The add and set calls only store state; build() later serializes
 * it in one go as header, pairs, tensor infos, padding and data. Bytes are appended through
 * image_builder, which notes the range of each field so a test can find and patch it. The
 * remaining helpers put the bytes on disk, serve them to a reader from memory, or collect what the
 * tensor library logs meanwhile.
 */
#include "nabf-writer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <unistd.h>

namespace tarn_test {

namespace {

// Copies the object representation as it lies in memory, so numbers come out in the byte order of
// the host.
template <typename T>
std::vector<uint8_t> pod_bytes(const T & v) {
    std::vector<uint8_t> out(sizeof(T));
    memcpy(out.data(), &v, sizeof(T));
    return out;
}

// Rounds x up to a multiple of a, which must not be zero because it is the divisor. With a = 32,
// 40 becomes 64, while 32 and 0 stay as they are.
size_t pad_to(size_t x, size_t a) {
    return (x + a - 1) / a * a;
}

// Appends to an image and records each append as a field, which keeps bytes and fields in step. It
// holds only a reference, so the image must outlive the builder.
class image_builder {
public:
    explicit image_builder(nabf_image & img) : img_(img) {}

    // Source bytes must not lie inside the image itself, since the insert may reallocate that
    // buffer. An empty value still gets a field, with begin equal to end.
    void put(const std::string & field, const void * p, size_t n) {
        const size_t begin = img_.bytes.size();
        img_.bytes.insert(img_.bytes.end(), (const uint8_t *) p, (const uint8_t *) p + n);
        img_.fields.push_back({field, begin, img_.bytes.size()});
    }
    void put(const std::string & field, const std::vector<uint8_t> & b) { put(field, b.data(), b.size()); }
    template <typename T>
    void put_pod(const std::string & field, const T & v) { put(field, &v, sizeof(T)); }
    // Stores a 64-bit length and then the characters without a terminator, so "tarn" takes 8 + 4 =
    // 12 bytes. Both parts form one field, whose begin is therefore the place to patch the length.
    void put_string(const std::string & field, const std::string & s) {
        std::vector<uint8_t> b(sizeof(uint64_t) + s.size());
        const uint64_t n = s.size();
        memcpy(b.data(), &n, sizeof(n));
        if (!s.empty()) {
            memcpy(b.data() + sizeof(n), s.data(), s.size());
        }
        put(field, b);
    }
    // A count of zero still records an empty field, so tests can look up a padding name even when
    // no padding was needed.
    void fill(const std::string & field, size_t n, uint8_t byte) {
        const size_t begin = img_.bytes.size();
        img_.bytes.insert(img_.bytes.end(), n, byte);
        img_.fields.push_back({field, begin, img_.bytes.size()});
    }

private:
    nabf_image & img_;
};

// Builds the names that field() looks up: idx("kv", 2, "key") gives "kv[2].key".
std::string idx(const char * what, size_t i, const char * field) {
    return std::string(what) + "[" + std::to_string(i) + "]." + field;
}

} // namespace

// Linear search that returns the first match. The reference points into the fields vector, so it
// is valid only as long as the image lives and that vector is unchanged.
const nabf_field & nabf_image::field(const std::string & name) const {
    for (const nabf_field & f : fields) {
        if (f.name == name) {
            return f;
        }
    }
    fprintf(stderr, "nabf_image: no field named '%s'\n", name.c_str());
    abort();
}

// A count beyond the end is clamped, so asking for too much returns the whole file.
std::vector<uint8_t> nabf_image::truncated(size_t n) const {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + std::min(n, bytes.size()));
}

nabf_writer & nabf_writer::set_magic(const std::string & magic4) {
    magic_ = magic4;
    // build() copies exactly four bytes from here, so a shorter magic is filled up with zero bytes
    // and a longer one is cut.
    magic_.resize(4, '\0');
    return *this;
}

nabf_writer & nabf_writer::set_version(uint32_t version) {
    version_ = version;
    return *this;
}

nabf_writer & nabf_writer::add_u8  (const std::string & key, uint8_t v)  { return add_kv_raw(key, NABF_TYPE_UINT8,   pod_bytes(v)); }
nabf_writer & nabf_writer::add_i8  (const std::string & key, int8_t v)   { return add_kv_raw(key, NABF_TYPE_INT8,    pod_bytes(v)); }
nabf_writer & nabf_writer::add_u16 (const std::string & key, uint16_t v) { return add_kv_raw(key, NABF_TYPE_UINT16,  pod_bytes(v)); }
nabf_writer & nabf_writer::add_i16 (const std::string & key, int16_t v)  { return add_kv_raw(key, NABF_TYPE_INT16,   pod_bytes(v)); }
nabf_writer & nabf_writer::add_u32 (const std::string & key, uint32_t v) { return add_kv_raw(key, NABF_TYPE_UINT32,  pod_bytes(v)); }
nabf_writer & nabf_writer::add_i32 (const std::string & key, int32_t v)  { return add_kv_raw(key, NABF_TYPE_INT32,   pod_bytes(v)); }
nabf_writer & nabf_writer::add_f32 (const std::string & key, float v)    { return add_kv_raw(key, NABF_TYPE_FLOAT32, pod_bytes(v)); }
// Stored as a single byte of 0 or 1, whatever the size of bool on the host.
nabf_writer & nabf_writer::add_bool(const std::string & key, bool v)     { return add_kv_raw(key, NABF_TYPE_BOOL,    {uint8_t(v ? 1 : 0)}); }
nabf_writer & nabf_writer::add_u64 (const std::string & key, uint64_t v) { return add_kv_raw(key, NABF_TYPE_UINT64,  pod_bytes(v)); }
nabf_writer & nabf_writer::add_i64 (const std::string & key, int64_t v)  { return add_kv_raw(key, NABF_TYPE_INT64,   pod_bytes(v)); }
nabf_writer & nabf_writer::add_f64 (const std::string & key, double v)   { return add_kv_raw(key, NABF_TYPE_FLOAT64, pod_bytes(v)); }

nabf_writer & nabf_writer::add_str(const std::string & key, const std::string & v) {
    std::vector<uint8_t> payload = pod_bytes<uint64_t>(v.size());
    payload.insert(payload.end(), v.begin(), v.end());
    return add_kv_raw(key, NABF_TYPE_STRING, payload);
}

// std::vector<bool> has no plain array behind it that the template version could memcpy, so each
// element is expanded to one byte.
nabf_writer & nabf_writer::add_arr(const std::string & key, const std::vector<bool> & v) {
    std::vector<uint8_t> payload;
    for (bool b : v) {
        payload.push_back(b ? 1 : 0);
    }
    return add_arr_raw(key, NABF_TYPE_BOOL, v.size(), payload);
}

// Elements lie back to back, each with its own 64-bit length: {"a", "bc"} takes 9 + 10 = 19 bytes.
nabf_writer & nabf_writer::add_arr(const std::string & key, const std::vector<std::string> & v) {
    std::vector<uint8_t> payload;
    for (const std::string & s : v) {
        std::vector<uint8_t> len = pod_bytes<uint64_t>(s.size());
        payload.insert(payload.end(), len.begin(), len.end());
        payload.insert(payload.end(), s.begin(), s.end());
    }
    return add_arr_raw(key, NABF_TYPE_STRING, v.size(), payload);
}

// Pairs keep the order of the calls. The payload is not checked against the type code, which is
// what lets tests store mismatched pairs.
nabf_writer & nabf_writer::add_kv_raw(const std::string & key, int32_t type, const std::vector<uint8_t> & payload) {
    kv_entry e;
    e.key      = key;
    e.is_array = false;
    e.type     = type;
    e.payload  = payload;
    kvs_.push_back(std::move(e));
    return *this;
}

// The count n is stored apart from the payload, so the two may disagree on purpose.
nabf_writer & nabf_writer::add_arr_raw(const std::string & key, int32_t elem_type, uint64_t n, const std::vector<uint8_t> & payload) {
    kv_entry e;
    e.key      = key;
    e.is_array = true;
    e.type     = elem_type;
    e.n        = n;
    e.payload  = payload;
    kvs_.push_back(std::move(e));
    return *this;
}

// Drops the first existing alignment pair and appends the new one, so a replaced pair moves to the
// end of the list. An alignment of 0 is written into the pair, but the layout keeps its previous
// value because pad_to() divides by it.
nabf_writer & nabf_writer::set_alignment(uint32_t alignment) {
    for (auto it = kvs_.begin(); it != kvs_.end(); ++it) {
        if (it->key == NABF_KEY_GENERAL_ALIGNMENT) {
            kvs_.erase(it);
            break;
        }
    }
    add_u32(NABF_KEY_GENERAL_ALIGNMENT, alignment);
    if (alignment > 0) {
        alignment_ = alignment;
    }
    return *this;
}

nabf_writer & nabf_writer::set_layout_alignment(size_t alignment) {
    if (alignment == 0) {
        throw std::invalid_argument("nabf_writer: layout alignment must be above zero");
    }
    alignment_ = alignment;
    return *this;
}

nabf_writer & nabf_writer::set_padding_byte(uint8_t b) {
    padding_ = b;
    return *this;
}

// Works out the byte size from type and shape, copies the data into a spec and queues it. The
// caller's buffer is not needed after the call.
nabf_writer & nabf_writer::add_tensor(const std::string & name, nabla_type type, const std::vector<int64_t> & ne, const void * data) {
    if (ne.size() > NABLA_MAX_DIMS) {
        throw std::invalid_argument("nabf_writer: more than 4 dimensions");
    }
    // Product of the dimensions after the first. A scalar has none, so it counts as one row of one
    // element.
    int64_t rows = 1;
    for (size_t i = 1; i < ne.size(); ++i) {
        rows *= ne[i];
    }
    const int64_t ne0 = ne.empty() ? 1 : ne[0];
    // The order of the two tests matters: a block size of zero must be caught before it is used as
    // a divisor.
    if (nabla_blck_size(type) <= 0 || ne0 % nabla_blck_size(type) != 0) {
        throw std::invalid_argument("nabf_writer: row length is not a multiple of the block size");
    }
    // Any zero dimension makes the tensor empty. For f32 with shape {4, 2} this is 16 bytes per
    // row times 2 rows, so 32.
    const size_t nbytes = (ne0 == 0 || rows == 0) ? 0 : nabla_row_size(type, ne0) * (size_t) rows;

    nabf_tensor_spec spec;
    spec.name = name;
    spec.type = type;
    spec.ne   = ne;
    spec.data.assign(nbytes, 0);
    if (data != nullptr && nbytes > 0) {
        memcpy(spec.data.data(), data, nbytes);
    }
    return add_tensor_raw(spec);
}

// An empty shape is a scalar and needs exactly one value; a shape with a zero dimension needs
// none.
nabf_writer & nabf_writer::add_tensor_f32(const std::string & name, const std::vector<int64_t> & ne, const std::vector<float> & values) {
    size_t n = 1;
    for (int64_t d : ne) {
        n *= (size_t) d;
    }
    if (values.size() != n) {
        throw std::invalid_argument("nabf_writer: value count does not match the shape");
    }
    return add_tensor(name, NABLA_TYPE_F32, ne, values.data());
}

nabf_writer & nabf_writer::add_tensor_from_f32(const std::string & name, nabla_type type, const std::vector<int64_t> & ne,
                                               const std::vector<float> & values) {
    // Floats need no conversion; the f32 path makes its own check of the value count.
    if (type == NABLA_TYPE_F32) {
        return add_tensor_f32(name, ne, values);
    }
    size_t n = 1;
    for (int64_t d : ne) {
        n *= (size_t) d;
    }
    if (values.size() != n) {
        throw std::invalid_argument("nabf_writer: value count does not match the shape");
    }
    const nabla_type_traits * traits = nabla_get_type_traits(type);
    // Both conditions protect later steps: the function pointer is called and the block size is
    // used as a divisor below.
    if (traits->from_float_ref == nullptr || traits->blck_size <= 0) {
        throw std::invalid_argument("nabf_writer: the type has no reference conversion from f32");
    }
    const int64_t ne0 = ne.empty() ? 1 : ne[0];
    if (ne0 % traits->blck_size != 0) {
        throw std::invalid_argument("nabf_writer: row length is not a multiple of the block size");
    }
    // The division is exact because n is a multiple of the row length, itself a multiple of the
    // block size. With blocks of 32 and shape {64, 2}, n = 128 gives 4 blocks. add_tensor() will
    // read as many bytes as it computes from the same type and shape.
    std::vector<uint8_t> data(n / (size_t) traits->blck_size * traits->type_size);
    if (n > 0) {
        traits->from_float_ref(values.data(), data.data(), (int64_t) n);
    }
    return add_tensor(name, type, ne, data.data());
}

// Takes the spec unchecked, so type codes, dimensions and data size need not fit together.
nabf_writer & nabf_writer::add_tensor_raw(const nabf_tensor_spec & spec) {
    tensors_.push_back(spec);
    return *this;
}

// Leaves the writer unchanged, so it can be called again, also after more pairs or tensors were
// added.
nabf_image nabf_writer::build() const {
    nabf_image img;
    image_builder b(img);

    b.put("magic", magic_.data(), 4);
    b.put_pod("version", version_);
    b.put_pod("n_tensors", (uint64_t) tensors_.size());
    b.put_pod("n_kv", (uint64_t) kvs_.size());

    for (size_t i = 0; i < kvs_.size(); ++i) {
        const kv_entry & e = kvs_[i];
        b.put_string(idx("kv", i, "key"), e.key);
        // An array carries two extra fields between the key and the value: its element type and
        // its count follow the general array code.
        if (e.is_array) {
            b.put_pod(idx("kv", i, "type"), (int32_t) NABF_TYPE_ARRAY);
            b.put_pod(idx("kv", i, "arr_type"), e.type);
            b.put_pod(idx("kv", i, "arr_n"), e.n);
        } else {
            b.put_pod(idx("kv", i, "type"), e.type);
        }
        b.put(idx("kv", i, "value"), e.payload);
    }

    // where each tensor's data lies: in order, each padded to the alignment
    std::vector<uint64_t> placed(tensors_.size());
    // The infos come before the data in the file, so positions are worked out first. With
    // alignment 32, tensors of 40 and 8 bytes are placed at 0 and 64, and data_size becomes 64 +
    // 32 = 96.
    uint64_t running = 0;
    for (size_t i = 0; i < tensors_.size(); ++i) {
        placed[i] = running;
        running  += pad_to(tensors_[i].data.size(), alignment_);
    }
    img.data_size = running;

    for (size_t i = 0; i < tensors_.size(); ++i) {
        const nabf_tensor_spec & t = tensors_[i];
        b.put_string(idx("tensor", i, "name"), t.name);
        b.put_pod(idx("tensor", i, "n_dims"), (uint32_t) t.ne.size());
        b.put(idx("tensor", i, "ne"), t.ne.data(), t.ne.size() * sizeof(int64_t));
        b.put_pod(idx("tensor", i, "type"), t.type);
        // An explicit offset changes only the number in the info; the data still goes to its
        // computed place.
        const uint64_t off = t.offset ? *t.offset : placed[i];
        img.tensor_offsets.push_back(off);
        b.put_pod(idx("tensor", i, "offset"), off);
    }

    // Without tensors no padding is added, and the data section is empty and starts at the end of
    // the file.
    if (tensors_.empty()) {
        img.data_offset = img.bytes.size();
        return img;
    }

    // Tensor offsets count from the start of the data section, so that start is itself brought to
    // the alignment, measured from the first byte of the file.
    b.fill("padding", pad_to(img.bytes.size(), alignment_) - img.bytes.size(), padding_);
    img.data_offset = img.bytes.size();
    for (size_t i = 0; i < tensors_.size(); ++i) {
        const nabf_tensor_spec & t = tensors_[i];
        b.put(idx("tensor", i, "data"), t.data);
        // the last tensor is padded too: a loader reads the padded size of every tensor
        b.fill(idx("tensor", i, "padding"), pad_to(t.data.size(), alignment_) - t.data.size(), padding_);
    }
    return img;
}

bool nabf_writer::write(const std::string & path) const {
    return write_file(path, bytes());
}

// Nothing here deletes the file again; that is left to the caller.
std::string nabf_writer::write_temp(const std::string & stem) const {
    const std::string path = temp_file_path(stem);
    if (!write(path)) {
        throw std::runtime_error("nabf_writer: cannot write " + path);
    }
    return path;
}

// Overwrites in place and does not grow the buffer, so offset + 4 must not exceed its size. The
// begin of a recorded field is a suitable offset.
void nabf_put_u32(std::vector<uint8_t> & bytes, size_t offset, uint32_t v) {
    memcpy(bytes.data() + offset, &v, sizeof(v));
}

void nabf_put_u64(std::vector<uint8_t> & bytes, size_t offset, uint64_t v) {
    memcpy(bytes.data() + offset, &v, sizeof(v));
}

bool write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose() stands first so that the file is closed even after a short write. Its result counts
    // as well, since buffered data may fail to reach the disk only at this point.
    return fclose(f) == 0 && ok;
}

// Only composes a name and creates nothing. The process id separates parallel test programs and
// the atomic counter separates calls and threads within one. An empty TMPDIR is treated like an
// unset one.
std::string temp_file_path(const std::string & stem) {
    static std::atomic<unsigned> counter{0};
    const char * dir = getenv("TMPDIR");
    std::string base = dir && *dir ? dir : "/tmp";
    return base + "/" + stem + "-" + std::to_string((long) getpid()) + "-" + std::to_string(counter++) + ".nabf";
}

static size_t memory_read(void * user_data, void * dst, uint64_t offset, size_t n) {
    const nabf_memory_source * src = (const nabf_memory_source *) user_data;
    // Has to come before the subtraction below, which would wrap around for an offset past the
    // end. At the tail the read is shortened: with size 10, offset 8 and n = 4 it returns 2.
    if (offset >= src->size) {
        return 0;
    }
    const size_t len = std::min<uint64_t>(n, src->size - offset);
    memcpy(dst, src->data + offset, len);
    return len;
}

// The reader keeps a pointer to the source, so both the source and the bytes it points to must
// outlive the reader. A start at or past the end leaves zero bytes remaining instead of wrapping
// around.
nabf_reader nabf_memory_reader(nabf_memory_source * source, uint64_t start, size_t max_chunk) {
    nabf_reader r;
    r.read          = memory_read;
    r.user_data     = source;
    r.max_chunk     = max_chunk;
    r.start_offset  = start;
    r.offset        = start;
    r.nbytes_remain = start < source->size ? source->size - start : 0;
    return r;
}

// The source and the reader are locals that end with this call, and the source refers to the
// caller's bytes without copying them.
nabf_context * nabf_read_bytes(const std::vector<uint8_t> & bytes, nabf_init_params params) {
    nabf_memory_source src = {bytes.data(), bytes.size()};
    nabf_reader reader = nabf_memory_reader(&src);
    return nabf_init_from_reader(&reader, params);
}

nabla_log_capture::nabla_log_capture() {
    // The previous callback has to be fetched before ours is installed, or the destructor would
    // restore this object's own callback.
    nabla_log_get(&prev_cb_, &prev_ud_);
    nabla_log_set(callback, this);
}

// Captures may be nested if they end in reverse order of creation; each then hands back to the one
// around it.
nabla_log_capture::~nabla_log_capture() {
    nabla_log_set(prev_cb_, prev_ud_);
}

std::vector<std::string> nabla_log_capture::errors() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
        // lines_ and levels_ are parallel: index i in both belongs to the same message.
        if (levels_[i] == NABLA_LOG_LEVEL_ERROR) {
            out.push_back(lines_[i]);
        }
    }
    return out;
}

void nabla_log_capture::callback(nabla_log_level level, const char * text, void * user_data) {
    nabla_log_capture * self = (nabla_log_capture *) user_data;
    // A null text is kept as an empty line, so both vectors still grow together.
    self->lines_.push_back(text ? text : "");
    self->levels_.push_back(level);
}

} // namespace tarn_test
