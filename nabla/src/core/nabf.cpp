// NABF model files: value types, the file context and its API, and the reader.

#include "nabf.h"

#include "nabla.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <unordered_set>
#include <vector>

#if !defined(_WIN32)
#include <sys/types.h>
#endif

// Parses NABF model files into a context of key/value pairs and tensor infos, and lets callers
// query or edit that context. A FILE or a caller's callback is wrapped in a reader whose offset
// and remaining byte count are shared by the parsing steps and bound what they may consume. Those
// steps run in file order, because later ones rely on the alignment, types and sizes stored by
// earlier ones. If the caller asks for them, tensors are then created in a separate nabla context.
// Malformed input is logged and yields null, while misuse of the API trips an assertion or an
// abort.
#define NABF_LOG_ERROR(...) nabla_log_internal(NABLA_LOG_LEVEL_ERROR, __VA_ARGS__)

// ---------------------------------------------------------------------------------------------
// value types
// ---------------------------------------------------------------------------------------------

static const std::map<nabf_type, const char *> nabf_type_name_map = {
    {NABF_TYPE_UINT8,   "u8"},
    {NABF_TYPE_INT8,    "i8"},
    {NABF_TYPE_UINT16,  "u16"},
    {NABF_TYPE_INT16,   "i16"},
    {NABF_TYPE_UINT32,  "u32"},
    {NABF_TYPE_INT32,   "i32"},
    {NABF_TYPE_FLOAT32, "f32"},
    {NABF_TYPE_BOOL,    "bool"},
    {NABF_TYPE_STRING,  "str"},
    {NABF_TYPE_ARRAY,   "arr"},
    {NABF_TYPE_UINT64,  "u64"},
    {NABF_TYPE_INT64,   "i64"},
    {NABF_TYPE_FLOAT64, "f64"},
};

// nabf_type_size also answers 0 for an unknown type, so code that divides by a size must first
// rule out strings and arrays, as get_ne does for strings.
static const std::map<nabf_type, size_t> nabf_type_size_map = {
    {NABF_TYPE_UINT8,   sizeof(uint8_t)},
    {NABF_TYPE_INT8,    sizeof(int8_t)},
    {NABF_TYPE_UINT16,  sizeof(uint16_t)},
    {NABF_TYPE_INT16,   sizeof(int16_t)},
    {NABF_TYPE_UINT32,  sizeof(uint32_t)},
    {NABF_TYPE_INT32,   sizeof(int32_t)},
    {NABF_TYPE_FLOAT32, sizeof(float)},
    {NABF_TYPE_BOOL,    sizeof(int8_t)},
    {NABF_TYPE_STRING,  0},   // variable length
    {NABF_TYPE_ARRAY,   0},   // variable length
    {NABF_TYPE_UINT64,  sizeof(uint64_t)},
    {NABF_TYPE_INT64,   sizeof(int64_t)},
    {NABF_TYPE_FLOAT64, sizeof(double)},
};

// An unknown type gives null rather than a placeholder text, so a caller that prints the name of
// an unchecked value has to handle that.
const char * nabf_type_name(enum nabf_type type) {
    auto it = nabf_type_name_map.find(type);
    return it == nabf_type_name_map.end() ? nullptr : it->second;
}

size_t nabf_type_size(enum nabf_type type) {
    auto it = nabf_type_size_map.find(type);
    return it == nabf_type_size_map.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------------------------------
// key/value pairs
// ---------------------------------------------------------------------------------------------

nabf_kv::nabf_kv(const std::string & key, bool value) : key(key), is_array(false), type(NABF_TYPE_BOOL) {
    // An empty key counts as a programming error here. The parser rejects empty keys from a file
    // before it builds a pair, so bad input ends in an error return and not in this assertion.
    NABLA_ASSERT(!key.empty());
    // A bool takes one byte holding exactly 0 or 1, in line with the one-byte size that the type
    // table gives it.
    data.push_back(value ? 1 : 0);
}

// std::vector<bool> packs its elements as bits and has no byte array to copy from, so the values
// are spread out to one byte each.
nabf_kv::nabf_kv(const std::string & key, const std::vector<bool> & value) : key(key), is_array(true), type(NABF_TYPE_BOOL) {
    NABLA_ASSERT(!key.empty());
    data.resize(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        data[i] = value[i] ? 1 : 0;
    }
}

// Text goes to data_string and leaves data empty, which is why the accessors branch on
// NABF_TYPE_STRING before they touch data.
nabf_kv::nabf_kv(const std::string & key, const std::string & value) : key(key), is_array(false), type(NABF_TYPE_STRING) {
    NABLA_ASSERT(!key.empty());
    data_string.push_back(value);
}

nabf_kv::nabf_kv(const std::string & key, const std::vector<std::string> & value) : key(key), is_array(true), type(NABF_TYPE_STRING) {
    NABLA_ASSERT(!key.empty());
    data_string = value;
}

// Overload resolution ranks the built-in pointer-to-bool conversion above the conversion to
// std::string, so a C string needs its own overload to be stored as text. The value must not be
// null, since std::string is built from it.
nabf_kv::nabf_kv(const std::string & key, const char * value) : nabf_kv(key, std::string(value)) {}

nabf_kv::nabf_kv(const char * key, const char * value) : nabf_kv(std::string(key), std::string(value)) {}

nabf_type nabf_kv::get_type() const {
    return type;
}

// The count is derived from the stored bytes: 12 bytes of u32 give 12 / 4 = 3 elements. A pair
// that is not an array must come out as exactly 1, while an array may also be empty.
size_t nabf_kv::get_ne() const {
    if (type == NABF_TYPE_STRING) {
        const size_t ne = data_string.size();
        NABLA_ASSERT(is_array || ne == 1);
        return ne;
    }
    // Dividing is possible because type holds the element type even for arrays; strings, whose
    // size is 0, have returned above.
    const size_t type_size = nabf_type_size(type);
    NABLA_ASSERT(data.size() % type_size == 0);
    const size_t ne = data.size() / type_size;
    NABLA_ASSERT(is_array || ne == 1);
    return ne;
}

// ---------------------------------------------------------------------------------------------
// the bounded read source
// ---------------------------------------------------------------------------------------------

namespace {

// Reads up to n bytes in chunks of at most max_chunk; a short delivery exhausts the source so
// that every later read fails at once.
size_t reader_read(nabf_reader & r, void * dst, size_t n) {
    // Without a callback nothing can be delivered, so the caller sees 0 bytes and treats the read
    // as failed.
    if (r.read == nullptr || n == 0) {
        return 0;
    }
    size_t total = 0;
    bool   short_read = false;
    while (total < n) {
        // max_chunk must be at least 1, because a zero-length request would make no progress. With
        // n = 10 and max_chunk = 4 the callback is asked for 4, 4 and then 2 bytes.
        const size_t len = std::min(n - total, r.max_chunk);
        // Stops before offset + total could wrap around and send the callback back to the start of
        // the source.
        if (r.offset > UINT64_MAX - total) {
            break;
        }
        // The callback gets an absolute position on each call, so it need not remember where the
        // previous chunk ended.
        const size_t got = r.read(r.user_data, (char *) dst + total, r.offset + total, len);
        NABLA_ASSERT(got <= len);
        total += got;
        // Fewer bytes than requested means end of data or an error; the two are not told apart.
        if (got < len) {
            short_read = true;
            break;
        }
    }
    const uint64_t total_nread = total;
    const uint64_t nbytes_remain = r.nbytes_remain;
    // Callers compare their request with nbytes_remain before calling, so a file that is too short
    // fails there and does not reach this assertion.
    NABLA_ASSERT(total_nread <= nbytes_remain);
    r.offset        += total;
    r.nbytes_remain -= total;
    if (short_read) {
        r.nbytes_remain = 0;
    }
    return total;
}

// Copies the bytes in the host's byte order without swapping. The remaining size is tested first,
// so a value cut off by the end of the file is refused before the source is touched. If the source
// itself delivers too little, dst may be partly overwritten.
template <typename T>
bool reader_read_scalar(nabf_reader & r, T & dst) {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8, "scalar size");
    if (r.nbytes_remain < sizeof(T)) {
        return false;
    }
    return reader_read(r, &dst, sizeof(T)) == sizeof(T);
}

// Goes through a byte because storing a value other than 0 or 1 directly in a bool is undefined;
// here a nonzero byte, such as 2, simply reads as true.
bool reader_read_bool(nabf_reader & r, bool & dst) {
    if (r.nbytes_remain < 1) {
        return false;
    }
    uint8_t b = 0;
    if (reader_read(r, &b, 1) != 1) {
        return false;
    }
    dst = b != 0;
    return true;
}

// Length-checked before anything is allocated, so a corrupt length cannot ask for more memory
// than the file could hold.
bool reader_read_string(nabf_reader & r, std::string & dst) {
    if (r.nbytes_remain < sizeof(uint64_t) || r.read == nullptr) {
        return false;
    }
    uint64_t len = 0;
    if (reader_read(r, &len, sizeof(len)) != sizeof(len)) {
        return false;
    }
    // The fixed cap is tested as well as the remaining size, so a huge length is refused even when
    // the source claims to have that many bytes.
    if (len > NABF_MAX_ARRAY_LENGTH) {
        NABF_LOG_ERROR("%s: string length %llu exceeds maximum %llu\n", "read",
                       (unsigned long long) len, (unsigned long long) NABF_MAX_ARRAY_LENGTH);
        return false;
    }
    if (len > r.nbytes_remain) {
        NABF_LOG_ERROR("%s: string length %llu exceeds remaining file size %llu bytes\n", "read",
                       (unsigned long long) len, (unsigned long long) r.nbytes_remain);
        return false;
    }
    // The resize can still throw length_error or bad_alloc for a length that passed both checks;
    // the callers catch these and turn them into a failed read.
    dst.resize(len);
    if (len == 0) {
        return true;
    }
    return reader_read(r, &dst[0], len) == len;
}

// Gives the fewest bytes one element can take in the file. A string counts as 8, the size of its
// length field, because its text may be empty.
template <typename T> struct elem_size        { static constexpr size_t value = sizeof(T); };
template <>           struct elem_size<bool>        { static constexpr size_t value = 1; };
template <>           struct elem_size<std::string> { static constexpr size_t value = sizeof(uint64_t); };

// Overloads let the vector and single-value readers share one call. The plain functions win over
// the template for bool and std::string, so only the remaining types are copied as raw scalars.
bool reader_read_elem(nabf_reader & r, bool & dst)        { return reader_read_bool(r, dst); }
bool reader_read_elem(nabf_reader & r, std::string & dst) { return reader_read_string(r, dst); }
template <typename T>
bool reader_read_elem(nabf_reader & r, T & dst)           { return reader_read_scalar(r, dst); }

// Reads n elements after checking that the file could hold them at their smallest size. For
// example, 1000 strings need at least 8000 remaining bytes before the vector is resized.
template <typename T>
bool reader_read_vector(nabf_reader & r, std::vector<T> & dst, uint64_t n) {
    // The cap on n comes first, so the multiplication is evaluated only for a bounded count.
    if (n > NABF_MAX_ARRAY_LENGTH || r.nbytes_remain < n * elem_size<T>::value) {
        return false;
    }
    dst.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
        // An element of std::vector<bool> is a proxy object and cannot bind to a bool reference,
        // so the value passes through a local variable.
        if constexpr (std::is_same<T, bool>::value) {
            bool b = false;
            if (!reader_read_bool(r, b)) {
                return false;
            }
            dst[i] = b;
        } else {
            if (!reader_read_elem(r, dst[i])) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Reads one value, or an array of n values, of type T and appends the pair to kv.
template <typename T>
static bool nabf_read_emplace_helper(nabf_reader & r, std::vector<nabf_kv> & kv, const std::string & key, bool is_array, uint64_t n) {
    // Resizing to a length taken from the file can throw. Catching it here turns an oversized
    // value into a rejected file, and kv gains its new pair only after the whole value was read.
    try {
        if (is_array) {
            std::vector<T> value;
            if (!reader_read_vector(r, value, n)) {
                return false;
            }
            kv.emplace_back(key, value);
        } else {
            T value;
            if (!reader_read_elem(r, value)) {
                return false;
            }
            kv.emplace_back(key, value);
        }
    } catch (const std::length_error &) {
        NABF_LOG_ERROR("%s: encountered length_error while reading value for key '%s'\n", "nabf_read_emplace_helper", key.c_str());
        return false;
    } catch (const std::bad_alloc &) {
        NABF_LOG_ERROR("%s: encountered bad_alloc error while reading value for key '%s'\n", "nabf_read_emplace_helper", key.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// the parser
// ---------------------------------------------------------------------------------------------

namespace {

// x rounded up to a multiple of the power of two a; false when that does not fit in 64 bits.
bool align_up_checked(uint64_t x, uint64_t a, uint64_t & out) {
    // Adding a - 1 before masking is what could wrap, so that sum is checked first. With x = 100
    // and a = 32, 131 & ~31 gives 128; a value that is already a multiple stays unchanged.
    if (x > UINT64_MAX - (a - 1)) {
        return false;
    }
    out = (x + a - 1) & ~(a - 1);
    return true;
}

// Fills in the byte strides of a tensor without gaps. The division by the block size is exact only
// if ne[0] is a multiple of it, which the reader checks first. For blocks of 32 elements in 33
// bytes and a shape of 64 x 10, nb becomes 33, 66, 660, 660.
void set_contiguous_strides(nabla_tensor & t) {
    const int64_t bs = nabla_blck_size(t.type);
    t.nb[0] = nabla_type_size(t.type);
    t.nb[1] = t.nb[0] * (t.ne[0] / bs);
    t.nb[2] = t.nb[1] * t.ne[1];
    t.nb[3] = t.nb[2] * t.ne[2];
}

// Code 43 is f8_e4m3 now, but older files stored mxfp8 there. Decides per code-43 tensor from the
// room its data takes in the file, together with the rest of the file; false when the file
// does not say which one a tensor is.
bool resolve_type_43(nabf_context & ctx, uint64_t nbytes_remain) {
    // Must run after the seek to the data section, so that nbytes_remain counts from the same
    // point as the tensor offsets, and before the data size is computed, because that size depends
    // on the types chosen here.
    const size_t n = ctx.info.size();
    if (n == 0) {
        return true;
    }

    // A sorted copy gives the end of each tensor's room as the next larger offset, while ctx.info
    // keeps the order of the file.
    std::vector<uint64_t> offsets(n);
    for (size_t i = 0; i < n; ++i) {
        offsets[i] = ctx.info[i].offset;
    }
    std::sort(offsets.begin(), offsets.end());

    const uint64_t align = ctx.alignment;
    const uint64_t r     = nbytes_remain;

    // Evidence about the whole file, gathered from tensors whose type is certain. It decides the
    // tensors whose own size fits both readings.
    bool old_numbering     = false;
    bool current_numbering = false;
    // A bit set per tensor: 1 means the room fits f8_e4m3, 2 means it fits mxfp8, 3 means both.
    // Tensors of other types stay at 0, and so do those that fit neither.
    std::vector<int> verdict(n, 0);

    for (size_t i = 0; i < n; ++i) {
        const nabla_tensor & t = ctx.info[i].tensor;
        // MXFP8 has this code only under the current numbering, so one such tensor settles the
        // question for the file.
        if (t.type == NABLA_TYPE_MXFP8) {
            current_numbering = true;
            continue;
        }
        if (t.type != NABLA_TYPE_F8_E4M3) {
            continue;
        }
        // An mxfp8 row is made of blocks of 32 elements, so a row length such as 48 can only be
        // f8_e4m3.
        if (t.ne[0] % 32 != 0) {
            verdict[i] = 1;
            current_numbering = true;
            continue;
        }

        // Sizes were bounded when the info was read: the f8 size fits in 64 bits and the mxfp8
        // size (33/32 of it) does too.
        const uint64_t rows    = (uint64_t) t.ne[1] * (uint64_t) t.ne[2] * (uint64_t) t.ne[3];
        // One byte per element against 33 bytes per 32 elements: a 64 x 10 tensor takes 640 or 660
        // bytes, which pad to 640 or 672 at alignment 32, so its room tells the two apart.
        const uint64_t size_f8 = (uint64_t) t.ne[0] * rows;
        const uint64_t size_mx = ((uint64_t) t.ne[0] / 32) * 33 * rows;
        uint64_t pad_f8 = 0, pad_mx = 0;
        const bool ok_f8 = align_up_checked(size_f8, align, pad_f8);
        const bool ok_mx = align_up_checked(size_mx, align, pad_mx);

        const uint64_t off = ctx.info[i].offset;
        // Searches for a strictly larger offset, because a tensor without data shares its offset
        // with the tensor that follows it.
        auto next = std::upper_bound(offsets.begin(), offsets.end(), off);
        bool fits_f8 = false, fits_mx = false;
        // Between two tensors the room must equal the padded size exactly, as the data is packed
        // without further gaps.
        if (next != offsets.end()) {
            const uint64_t gap = *next - off;
            fits_f8 = ok_f8 && gap == pad_f8;
            fits_mx = ok_mx && gap == pad_mx;
        } else {
            // The last tensor is bounded by the end of the file, which may or may not include its
            // padding, so the unpadded size up to the padded size is accepted. With 660 bytes
            // left, the 64 x 10 example fits mxfp8 (660 to 672) but not f8 (640 exactly).
            const uint64_t avail = r > off ? r - off : 0;
            fits_f8 = size_f8 <= avail && (!ok_f8 || avail <= pad_f8);
            fits_mx = size_mx <= avail && (!ok_mx || avail <= pad_mx);
        }
        verdict[i] = (fits_f8 ? 1 : 0) + (fits_mx ? 2 : 0);
        // Only a tensor that fits a single reading counts as evidence; one that fits both says
        // nothing about the numbering.
        if (verdict[i] == 2) {
            old_numbering = true;
        } else if (verdict[i] == 1) {
            current_numbering = true;
        }
    }

    const int64_t key_id = nabf_find_key(&ctx, NABF_KEY_GENERAL_FILE_TYPE);
    // A file type stored as an array or as another value type is ignored here and does not fail
    // the load.
    if (key_id >= 0 && !ctx.kv[key_id].is_array && ctx.kv[key_id].get_type() == NABF_TYPE_UINT32) {
        NABLA_ASSERT(ctx.kv[key_id].get_ne() == 1);
        if (ctx.kv[key_id].get_val<uint32_t>() == 42) {   // the file type "F8_E4M3"
            current_numbering = true;
        }
    }

    // A second pass is needed because evidence from a late tensor may decide an early one.
    for (size_t i = 0; i < n; ++i) {
        nabla_tensor & t = ctx.info[i].tensor;
        // Both fit when padding hides the difference: a single row of 32 elements takes 32 or 33
        // bytes, and at alignment 64 both become 64.
        if (verdict[i] == 3) {
            // The flags are equal when there is no evidence or when it points both ways; guessing
            // would load wrong weights without notice, so the file is refused.
            if (old_numbering == current_numbering) {
                NABF_LOG_ERROR("%s: tensor '%s' has type 43 and its size fits both MXFP8 (type 43 in older files of this format, "
                               "before MXFP8 moved to type 63) and F8_E4M3 at alignment %zu, and nothing else in the file tells "
                               "which one it is; convert the model again\n",
                               "nabf_init_from_reader", t.name, ctx.alignment);
                return false;
            }
            verdict[i] = old_numbering ? 2 : 1;
        }
        // Switching to a block type changes the row size, so the strides computed when the info
        // was read have to be rebuilt. A tensor that fits neither reading keeps its type and is
        // left to the offset check that follows.
        if (verdict[i] == 2) {
            t.type = NABLA_TYPE_MXFP8;
            set_contiguous_strides(t);
        }
    }
    return true;
}

// Tensor creation treats shapes at the edge of the integer ranges as programming errors and
// aborts: an element count whose partial product reaches INT64_MAX exactly, or a first row
// whose ne[0] x type size overflows before the division by the block size. The shape checks of
// a file let a few such shapes through, so the reader refuses them before creating tensors.
bool tensor_creatable(nabla_type type, const int64_t * ne) {
    int64_t cur = ne[0];
    for (int j = 1; j < NABLA_MAX_DIMS; ++j) {
        // Dimensions of 0 are skipped and do not multiply cur by zero, so the later ones are still
        // bounded. A shape of (2^62, 0, 4, 1) passes the reader's own product check, which drops
        // to 0, but is refused here.
        if (ne[j] > 1) {
            // Uses <= where the check on the file uses <. For cur = 4611686018427387903 and ne[j]
            // = 2 the quotient equals cur, so the shape passed there and stops here.
            if (INT64_MAX / ne[j] <= cur) {
                return false;
            }
            cur *= ne[j];
        }
    }
    // A tensor with an empty first dimension has no bytes to overflow, so the size check below is
    // not needed.
    if (ne[0] <= 0) {
        return true;
    }
    size_t size = 0;
    // Multiplies before dividing by the block size on purpose, to catch an overflow in the
    // intermediate product even when the final row size would fit.
    if (__builtin_mul_overflow((size_t) ne[0], nabla_type_size(type), &size)) {
        return false;
    }
    size /= (size_t) nabla_blck_size(type);
    for (int j = 1; j < NABLA_MAX_DIMS; ++j) {
        if (__builtin_mul_overflow(size, (size_t) ne[j], &size)) {
            return false;
        }
    }
    return true;
}

} // namespace

// The four magic bytes "NABF".
static bool nabf_read_magic(nabf_reader & r, const char * func) {
    std::vector<char> magic;
    if (!reader_read_vector(r, magic, 4)) {
        NABF_LOG_ERROR("%s: failed to read magic\n", func);
        return false;
    }
    if (memcmp(magic.data(), NABF_MAGIC, 4) != 0) {
        char c[4];
        // Bytes that cannot be printed are shown as '?', so a binary file given by mistake does
        // not put control characters into the log.
        for (int i = 0; i < 4; ++i) {
            c[i] = isprint((unsigned char) magic[i]) ? magic[i] : '?';
        }
        NABF_LOG_ERROR("%s: invalid magic characters: '%c%c%c%c', expected 'NABF'\n", func, c[0], c[1], c[2], c[3]);
        return false;
    }
    return true;
}

// Version, tensor count and key/value count, each checked against what the reader can hold.
static bool nabf_read_header(nabf_reader & r, nabf_context * ctx, int64_t & n_tensors, int64_t & n_kv,
                             const char * func) {
    bool ok = reader_read_scalar(r, ctx->version);
    if (ok) {
        // Zero is tested before the byte order check, since its low 16 bits are zero too and it
        // would get the wrong message.
        if (ctx->version == 0) {
            NABF_LOG_ERROR("%s: bad NABF version: %u\n", func, ctx->version);
            // A failed check only clears ok, so the later fields are skipped and the general
            // header message still follows the specific one.
            ok = false;
        } else if ((ctx->version & 0xFFFF) == 0) {
            // A small version number read in the wrong byte order has its low half empty: 3 turns
            // into 0x03000000, which is 50331648.
            NABF_LOG_ERROR(
                "%s: failed to load model: this NABF file version %u is extremely large, is there a mismatch "
                "between the host and model endianness?\n",
                func, ctx->version);
            ok = false;
        } else if (ctx->version == 1) {
            NABF_LOG_ERROR("%s: NABFv1 is no longer supported, please use a more up-to-date version\n", func);
            ok = false;
        } else if (ctx->version > NABF_VERSION) {
            NABF_LOG_ERROR("%s: this NABF file is version %u but this software only supports up to version %d\n", func,
                           ctx->version, NABF_VERSION);
            ok = false;
        }
    }
    if (ok) {
        ok = reader_read_scalar(r, n_tensors);
        const size_t bound = SIZE_MAX / sizeof(nabf_tensor_info);
        // The cast turns a negative count into a huge one, so a single comparison covers both ends
        // of the range. The loops and size computations that follow can then rely on a count that
        // is not negative.
        if (ok && (uint64_t) n_tensors > bound) {
            NABF_LOG_ERROR("%s: number of tensors is %lli but must be in [0, %zu]\n", func, (long long) n_tensors,
                           bound);
            ok = false;
        }
    }
    if (ok) {
        ok = reader_read_scalar(r, n_kv);
        const size_t bound = SIZE_MAX / sizeof(nabf_kv);
        if (ok && (uint64_t) n_kv > bound) {
            NABF_LOG_ERROR("%s: number of key value pairs is %lli but must be in [0, %zu]\n", func, (long long) n_kv,
                           bound);
            ok = false;
        }
    }
    if (!ok) {
        NABF_LOG_ERROR("%s: failed to read header\n", func);
        return false;
    }
    return true;
}

// The key/value pairs: non-empty unique keys, known value types.
static bool nabf_read_kv_pairs(nabf_reader & r, nabf_context * ctx, int64_t n_kv, const char * func) {
    // Duplicates are refused because lookups return the first match, which would leave a second
    // pair with the same key unreachable by name.
    std::unordered_set<std::string> keys_seen;
    bool ok = true;
    for (int64_t i = 0; ok && i < n_kv; ++i) {
        std::string key;
        try {
            ok = reader_read_string(r, key);
        } catch (const std::length_error &) {
            NABF_LOG_ERROR("%s: encountered length_error while reading key %lli\n", func, (long long) i);
            ok = false;
        } catch (const std::bad_alloc &) {
            NABF_LOG_ERROR("%s: encountered bad_alloc error while reading key %lli\n", func, (long long) i);
            ok = false;
        }
        if (!ok) {
            break;
        }
        if (key.empty()) {
            NABF_LOG_ERROR("%s: key %lli is empty\n", func, (long long) i);
            ok = false;
            break;
        }
        if (!keys_seen.insert(key).second) {
            NABF_LOG_ERROR("%s: duplicate key '%s' for KV pair %lli\n", func, key.c_str(), (long long) i);
            ok = false;
            break;
        }

        // The type is read as a plain integer, so that a value outside the enum reaches the
        // default case below and is reported.
        int32_t type = -1;
        bool is_array = false;
        uint64_t n = 1;
        if (!reader_read_scalar(r, type)) {
            ok = false;
            break;
        }
        // An array stores its element type and then its length. The second read replaces type, so
        // the switch below sees the element type; an array of arrays would still say
        // NABF_TYPE_ARRAY there and is rejected as invalid.
        if (type == NABF_TYPE_ARRAY) {
            is_array = true;
            ok = reader_read_scalar(r, type) && reader_read_scalar(r, n);
            if (!ok) {
                break;
            }
        }

        switch (type) {
            case NABF_TYPE_UINT8: ok = nabf_read_emplace_helper<uint8_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_INT8: ok = nabf_read_emplace_helper<int8_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_UINT16: ok = nabf_read_emplace_helper<uint16_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_INT16: ok = nabf_read_emplace_helper<int16_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_UINT32: ok = nabf_read_emplace_helper<uint32_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_INT32: ok = nabf_read_emplace_helper<int32_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_FLOAT32: ok = nabf_read_emplace_helper<float>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_BOOL: ok = nabf_read_emplace_helper<bool>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_STRING: ok = nabf_read_emplace_helper<std::string>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_UINT64: ok = nabf_read_emplace_helper<uint64_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_INT64: ok = nabf_read_emplace_helper<int64_t>(r, ctx->kv, key, is_array, n); break;
            case NABF_TYPE_FLOAT64: ok = nabf_read_emplace_helper<double>(r, ctx->kv, key, is_array, n); break;
            default:
                NABF_LOG_ERROR("%s: key '%s' has invalid NABF type %d\n", func, key.c_str(), type);
                ok = false;
                break;
        }
    }
    if (!ok) {
        NABF_LOG_ERROR("%s: failed to read key-value pairs\n", func);
        return false;
    }
    // Holds because each completed round appends exactly one pair, so a pair's id equals its
    // position in the file.
    NABLA_ASSERT(int64_t(ctx->kv.size()) == n_kv);
    return true;
}

// The data alignment, when the file sets it: a u32 power of two.
static bool nabf_read_alignment(nabf_context * ctx, const char * func) {
    // Without the key the alignment keeps the value it got when the context was created. This has
    // to run before the tensor data is located, since offsets and padding depend on it.
    const int64_t key_id = nabf_find_key(ctx, NABF_KEY_GENERAL_ALIGNMENT);
    if (key_id >= 0) {
        // This reports NABF_TYPE_ARRAY for arrays, so an array holding one u32 is refused as well.
        const nabf_type kt = nabf_get_kv_type(ctx, key_id);
        if (kt != NABF_TYPE_UINT32) {
            NABF_LOG_ERROR("%s: key '%s' must be of type %s but is %s\n", func, NABF_KEY_GENERAL_ALIGNMENT,
                           nabf_type_name(NABF_TYPE_UINT32), nabf_type_name(kt));
            return false;
        }
        ctx->alignment = nabf_get_val_u32(ctx, key_id);
        // A power of two shares no bits with the number below it: 64 & 63 is 0, while 48 & 47 is
        // 32 and is refused. align_up_checked depends on this, as its mask works only for powers
        // of two.
        if (ctx->alignment == 0 || (ctx->alignment & (ctx->alignment - 1)) != 0) {
            NABF_LOG_ERROR("%s: alignment %zu is not a power of 2\n", func, ctx->alignment);
            return false;
        }
    }
    return true;
}

// The tensor infos: unique names, shapes, element types and data offsets.
static bool nabf_read_tensor_infos(nabf_reader & r, nabf_context * ctx, int64_t n_tensors, const char * func) {
    std::unordered_set<std::string> names_seen;
    bool ok = true;
    for (int64_t i = 0; ok && i < n_tensors; ++i) {
        nabf_tensor_info info;
        // Only the name, shape, type, strides and offset are filled in below; clearing the rest
        // keeps the data pointer and other fields from holding garbage.
        memset(&info, 0, sizeof(info));
        nabla_tensor & t = info.tensor;

        std::string name;
        try {
            ok = reader_read_string(r, name);
        } catch (const std::length_error &) {
            NABF_LOG_ERROR("%s: encountered length_error while reading tensor name %lli\n", func, (long long) i);
            ok = false;
        } catch (const std::bad_alloc &) {
            NABF_LOG_ERROR("%s: encountered bad_alloc error while reading tensor name %lli\n", func, (long long) i);
            ok = false;
        }
        if (!ok) {
            break;
        }
        // The limit itself is refused too, which leaves room for the terminating null character.
        if (name.length() >= NABLA_MAX_NAME) {
            NABF_LOG_ERROR("%s: tensor name %lli is too long: %zu >= %d\n", func, (long long) i, name.length(),
                           NABLA_MAX_NAME);
            ok = false;
            break;
        }
        nabla_set_name(&t, name.c_str());
        if (!names_seen.insert(name).second) {
            NABF_LOG_ERROR("%s: duplicate tensor name '%s' for tensor %lli\n", func, name.c_str(), (long long) i);
            ok = false;
            break;
        }

        uint32_t n_dims = 0;
        if (!reader_read_scalar(r, n_dims)) {
            ok = false;
            break;
        }
        if (n_dims > NABLA_MAX_DIMS) {
            NABF_LOG_ERROR("%s: tensor '%s' has invalid number of dimensions: %u > %u\n", func, t.name, n_dims,
                           (unsigned) NABLA_MAX_DIMS);
            ok = false;
            break;
        }

        // Unused dimensions count as 1, so products over all of them stay correct. A tensor with
        // n_dims = 0 becomes a single element.
        for (int j = 0; j < NABLA_MAX_DIMS; ++j) {
            t.ne[j] = 1;
        }
        for (uint32_t j = 0; ok && j < n_dims; ++j) {
            if (!reader_read_scalar(r, t.ne[j])) {
                ok = false;
                break;
            }
            // Zero is allowed and gives a tensor without data.
            if (t.ne[j] < 0) {
                NABF_LOG_ERROR("%s: tensor '%s' dimension %u has invalid number of elements: %lli < 0\n", func, t.name,
                               j, (long long) t.ne[j]);
                ok = false;
                break;
            }
        }
        if (!ok) {
            break;
        }

        {
            // Dividing instead of multiplying finds an overflow before it happens. For (2^62, 2)
            // the quotient is 2^62 - 1, which is less than p, so the shape is refused. Testing
            // ne[j] > 1 first also avoids a division by zero.
            int64_t p = t.ne[0];
            for (int j = 1; j < NABLA_MAX_DIMS; ++j) {
                if (t.ne[j] > 1 && INT64_MAX / t.ne[j] < p) {
                    NABF_LOG_ERROR("%s: incorrect shape for a tensor '%s' may cause overflow errors: (%lli, %lli, "
                                   "%lli, %lli) is >= INT64_MAX (%lli)\n",
                                   func, t.name, (long long) t.ne[0], (long long) t.ne[1], (long long) t.ne[2],
                                   (long long) t.ne[3], (long long) INT64_MAX);
                    ok = false;
                    break;
                }
                p *= t.ne[j];
            }
            if (!ok) {
                break;
            }
        }

        int32_t type = 0;
        if (!reader_read_scalar(r, type)) {
            ok = false;
            break;
        }
        t.type = (nabla_type) type;
        // As an unsigned number, -1 becomes 4294967295, so negative codes fail the same comparison
        // as those that are too large. The check must precede the lookups by type below.
        if ((uint32_t) type >= (uint32_t) NABLA_TYPE_COUNT) {
            NABF_LOG_ERROR("%s: tensor '%s' has invalid nabla type %d. should be in [0, %d)\n", func, t.name, type,
                           (int) NABLA_TYPE_COUNT);
            ok = false;
            break;
        }

        const int64_t bs = nabla_blck_size(t.type);
        const size_t ts = nabla_type_size(t.type);
        // A block size of 0 marks a type code that cannot be used, and testing it first keeps the
        // remainder from dividing by zero. Whole blocks per row are needed for the exact division
        // in set_contiguous_strides.
        if (bs == 0 || t.ne[0] % bs != 0) {
            const char * tname = nabla_type_name(t.type);
            NABF_LOG_ERROR(
                "%s: tensor '%s' of type %d (%s) has %lld elements per row, not a multiple of block size (%lld)\n",
                func, t.name, type, tname ? tname : "unknown", (long long) t.ne[0], (long long) bs);
            ok = false;
            break;
        }

        {
            const uint64_t nelements =
                (uint64_t) t.ne[0] * (uint64_t) t.ne[1] * (uint64_t) t.ne[2] * (uint64_t) t.ne[3];
            // Divides by the block size before comparing, so the test covers the byte size of the
            // whole tensor without computing a product that could wrap.
            if (nelements / (uint64_t) bs > UINT64_MAX / ts) {
                NABF_LOG_ERROR("%s: tensor '%s' with shape (%lli, %lli, %lli, %lli) has a size in bytes > %zu\n", func,
                               t.name, (long long) t.ne[0], (long long) t.ne[1], (long long) t.ne[2],
                               (long long) t.ne[3], (size_t) SIZE_MAX);
                ok = false;
                break;
            }
        }

        set_contiguous_strides(t);

        ok = reader_read_scalar(r, info.offset);
        // Appended even if the offset could not be read; the loop then ends and the caller
        // discards the whole context.
        ctx->info.push_back(info);
    }
    if (!ok) {
        NABF_LOG_ERROR("%s: failed to read tensor info\n", func);
        return false;
    }
    NABLA_ASSERT(int64_t(ctx->info.size()) == n_tensors);
    return true;
}

// Moves the reader to the aligned start of the data section.
static bool nabf_seek_data_section(nabf_reader & r, nabf_context * ctx, int64_t n_tensors, const char * func) {
    // A file without tensors needs no padding after its infos and may end right there.
    if (n_tensors > 0) {
        // Alignment is counted from where the NABF data begins, not from the start of the source.
        // With start_offset 10, offset 110 and alignment 32, the relative position 100 rises to
        // 128 and the data starts at 138.
        const uint64_t rel = r.offset - r.start_offset;
        const uint64_t end = r.offset + r.nbytes_remain;
        uint64_t rel_aligned = 0;
        if (!align_up_checked(rel, ctx->alignment, rel_aligned) || rel_aligned > UINT64_MAX - r.start_offset ||
            r.start_offset + rel_aligned > end) {
            NABF_LOG_ERROR("%s: failed to seek to beginning of data section\n", func);
            return false;
        }
        const uint64_t pos = r.start_offset + rel_aligned;
        // The padding is skipped by bookkeeping alone. Nothing is read, and the source learns the
        // new position with the next request.
        r.nbytes_remain -= pos - r.offset;
        r.offset = pos;
    }
    ctx->offset = r.offset;
    return true;
}

// The size of the data section: tensors packed in order, each padded to the alignment.
static bool nabf_compute_data_size(nabf_context * ctx, const char * func) {
    // s is the offset the next tensor must have, so gaps, overlaps and tensors out of order are
    // all refused. Sizes of 100 and 40 bytes at alignment 32 require offsets 0 and 128 and give a
    // total of 192.
    size_t s = 0;
    for (const nabf_tensor_info & info : ctx->info) {
        if (info.offset != s) {
            NABF_LOG_ERROR("%s: tensor '%s' has offset %llu, expected %zu\n", func, info.tensor.name,
                           (unsigned long long) info.offset, s);
            NABF_LOG_ERROR("%s: failed to read tensor data\n", func);
            return false;
        }
        const size_t n = nabla_nbytes(&info.tensor);
        // Padding can add up to alignment - 1 bytes, so this is checked before NABLA_PAD could
        // wrap.
        if (n > SIZE_MAX - ctx->alignment) {
            NABF_LOG_ERROR("%s: tensor '%s' size %zu overflows after padding (alignment %zu)\n", func, info.tensor.name,
                           n, ctx->alignment);
            return false;
        }
        const size_t padded = NABLA_PAD(n, ctx->alignment);
        if (s > SIZE_MAX - padded) {
            NABF_LOG_ERROR("%s: tensor '%s' size overflow, cannot accumulate size %zu + %zu\n", func, info.tensor.name,
                           s, padded);
            return false;
        }
        s += padded;
    }
    // The padding after the last tensor is included, so a call that loads the data needs those
    // bytes to be present in the file.
    ctx->size = s;
    return true;
}

// Bytes of the nabla context that will hold the tensors (and the data blob when it is loaded).
static bool nabf_context_mem_size(const nabf_context * ctx, int64_t n_tensors, bool no_alloc, size_t & mem_size,
                                  const char * func) {
    const size_t overhead = nabla_tensor_overhead();
    mem_size = 0;
    // Loading the data takes one more object for the blob: 3 tensors need 4 headers plus the data
    // size, but only 3 headers with no_alloc.
    const size_t n_objects = (size_t) n_tensors + (no_alloc ? 0 : 1);
    bool overflow = n_objects != 0 && overhead > SIZE_MAX / n_objects;
    if (!overflow) {
        mem_size = n_objects * overhead;
        if (!no_alloc) {
            // The sum on the next line may wrap, but then overflow is set and the caller does not
            // use the result.
            overflow = mem_size > SIZE_MAX - ctx->size;
            mem_size += ctx->size;
        }
    }
    if (overflow) {
        NABF_LOG_ERROR("%s: memory size overflow while allocating nabla context\n", func);
        return false;
    }
    return true;
}

// Creates the nabla context, reads the data blob into it unless no_alloc, and makes one tensor per
// info. On failure *params.ctx is null and nothing is left allocated.
static bool nabf_load_tensors(nabf_reader & r, nabf_context * ctx, const nabf_init_params & params, size_t mem_size,
                              const char * func) {
    // A data section that the file cannot hold is refused before its pool is allocated, so a
    // corrupt file cannot make the context ask for more memory than the file has bytes.
    if (!params.no_alloc && ctx->size > r.nbytes_remain) {
        NABF_LOG_ERROR("%s: failed to read tensor data binary blob\n", func);
        *params.ctx = nullptr;
        return false;
    }

    // the nabla context
    nabla_context * ctx_data = nabla_init({mem_size, nullptr, params.no_alloc});
    *params.ctx = ctx_data;
    if (ctx_data == nullptr) {
        NABF_LOG_ERROR("%s: failed to initialize nabla context for storing tensors\n", func);
        return false;
    }
    // Freeing the nabla context also drops the tensors created so far, and the null pointer keeps
    // the caller from using a half-built context.
    auto fail_data = [&]() {
        nabla_free(ctx_data);
        *params.ctx = nullptr;
        return false;
    };

    // one blob holding the whole data section
    nabla_tensor * blob = nullptr;
    if (!params.no_alloc) {
        // Elements of one byte make the element count equal to the number of bytes in the data
        // section.
        blob = nabla_new_tensor_1d(ctx_data, NABLA_TYPE_I8, (int64_t) ctx->size);
        bool ok = blob != nullptr && ctx->size <= r.nbytes_remain;
        if (ok) {
            nabla_set_name(blob, "NABF tensor data binary blob");
            ok = reader_read(r, blob->data, ctx->size) == ctx->size;
        }
        if (!ok) {
            NABF_LOG_ERROR("%s: failed to read tensor data binary blob\n", func);
            return fail_data();
        }
        // The memory belongs to the nabla context, so this pointer may be used only while that
        // context exists.
        ctx->data = blob->data;
    }

    // one tensor per info, pointing into the blob when the data was loaded
    nabla_set_no_alloc(ctx_data, true);
    // Allocation is switched off for this loop because the pool has room for the headers but not
    // for a second copy of the data.
    for (const nabf_tensor_info & info : ctx->info) {
        nabla_tensor * t = tensor_creatable(info.tensor.type, info.tensor.ne)
                         ? nabla_new_tensor(ctx_data, info.tensor.type, NABLA_MAX_DIMS, info.tensor.ne) : nullptr;
        if (t == nullptr) {
            NABF_LOG_ERROR("%s: failed to create tensors\n", func);
            return fail_data();
        }
        nabla_set_name(t, info.tensor.name);
        if (!params.no_alloc) {
            // The offsets were checked to be packed from 0 up to ctx->size, so each tensor lies
            // inside the blob. With no_alloc the data pointer is not set here.
            t->data = (char *) blob->data + info.offset;
        }
    }
    // Gives the context back in the mode the caller asked for, which affects tensors created in it
    // later.
    nabla_set_no_alloc(ctx_data, params.no_alloc);
    return true;
}

// Builds a context from a reader placed at the magic bytes. The caller owns the result and
// releases it with nabf_free; a nabla context returned through params.ctx is separate. A failure
// before the tensor load leaves *params.ctx as it was, so the returned pointer is what tells
// success.
struct nabf_context * nabf_init_from_reader(struct nabf_reader * reader, struct nabf_init_params params) {
    static const char * func = "nabf_init_from_reader";
    NABLA_ASSERT(reader);
    nabf_reader & r = *reader;

    nabf_context * ctx = nabf_init_empty();
    auto fail = [&]() -> nabf_context * {
        nabf_free(ctx);
        return nullptr;
    };

    int64_t n_tensors = 0;
    int64_t n_kv = 0;
    // The chain stops at the first step that fails, and its order is fixed: the alignment comes
    // from the pairs, the seek follows the infos, and the types must be settled before sizes are
    // summed.
    if (!nabf_read_magic(r, func) || !nabf_read_header(r, ctx, n_tensors, n_kv, func) ||
        !nabf_read_kv_pairs(r, ctx, n_kv, func) || !nabf_read_alignment(ctx, func) ||
        !nabf_read_tensor_infos(r, ctx, n_tensors, func) || !nabf_seek_data_section(r, ctx, n_tensors, func) ||
        !resolve_type_43(*ctx, r.nbytes_remain) || !nabf_compute_data_size(ctx, func)) {
        return fail();
    }
    if (params.ctx == nullptr) {
        return ctx;   // metadata only
    }
    size_t mem_size = 0;
    if (!nabf_context_mem_size(ctx, n_tensors, params.no_alloc, mem_size, func) ||
        !nabf_load_tensors(r, ctx, params, mem_size, func)) {
        return fail();
    }
    return ctx;
}

// ---------------------------------------------------------------------------------------------
// file entries
// ---------------------------------------------------------------------------------------------

#if defined(_WIN32)
#define nabf_ftell _ftelli64
#define nabf_fseek _fseeki64
#else
// These work with off_t, while plain ftell and fseek use long, which may have only 32 bits and
// could not address large model files.
#define nabf_ftell ftello
#define nabf_fseek fseeko
#endif

// The callback behind a FILE. It remembers the stream position and seeks only when a request does
// not continue the previous one, as after the padding before the data section. A return of 0 on
// failure counts as a short read, which ends the parse.
size_t nabf_file_read(void * source, void * dst, uint64_t offset, size_t len) {
    NABLA_ASSERT(len > 0);
    nabf_file_source * src = (nabf_file_source *) source;
    if (offset > (uint64_t) INT64_MAX) {
        return 0;
    }
    if ((int64_t) offset != src->pos) {
        if (nabf_fseek(src->file, (off_t) offset, SEEK_SET) != 0) {
            return 0;
        }
        src->pos = (int64_t) offset;
    }
    const size_t got = fread(dst, 1, len, src->file);
    // Advances by what was actually read, so the remembered position also matches the stream after
    // a short read.
    src->pos += (int64_t) got;
    return got;
}

// Parses from the stream's current position, so NABF data may begin in the middle of a larger
// file. The stream stays open and remains the caller's, with its position wherever the parse
// stopped.
struct nabf_context * nabf_init_from_file_impl(FILE * file, struct nabf_init_params params) {
    if (file == nullptr) {
        return nullptr;
    }
    const int64_t start = (int64_t) nabf_ftell(file);
    // A stream that cannot report its position, such as a pipe, cannot be measured or searched and
    // is refused.
    if (start < 0) {
        return nullptr;
    }

    // bytes from the current position to the end; 0 when unknown, so that the parse fails early
    uint64_t size = 0;
    if (nabf_fseek(file, 0, SEEK_END) == 0) {
        const int64_t end = (int64_t) nabf_ftell(file);
        // A failed ftell gives -1, which is below start, so the size then stays 0.
        if (end >= start) {
            size = (uint64_t) (end - start);
        }
    }
    // The measurement left the stream at its end. The source below records start as its position,
    // so the first read would skip its seek and find no data without this step.
    nabf_fseek(file, (off_t) start, SEEK_SET);

    // The reader points to this local object, so neither may outlive the call.
    nabf_file_source src = {file, start};
    nabf_reader reader;
    reader.read          = nabf_file_read;
    reader.user_data     = &src;
    // Imposes no limit of its own, so a request, including the whole data section, goes to fread
    // in one piece.
    reader.max_chunk     = SIZE_MAX;
    reader.start_offset  = (uint64_t) start;
    reader.offset        = (uint64_t) start;
    reader.nbytes_remain = size;
    return nabf_init_from_reader(&reader, params);
}

struct nabf_context * nabf_init_from_file(const char * fname, struct nabf_init_params params) {
    FILE * file = nabla_fopen(fname, "rb");
    if (file == nullptr) {
        NABF_LOG_ERROR("%s: failed to open NABF file '%s' (%s)\n", "nabf_init_from_file", fname, strerror(errno));
        return nullptr;
    }
    nabf_context * result = nabf_init_from_file_impl(file, params);
    // The handle can be closed on success too, because the context keeps no reference to it. After
    // loading with no_alloc, a caller must open the file again to get at the tensor data.
    fclose(file);
    return result;
}

// ---------------------------------------------------------------------------------------------
// context API
// ---------------------------------------------------------------------------------------------

struct nabf_context * nabf_init_empty(void) {
    return new nabf_context();
}

// Deleting null is harmless. The nabla context that holds the tensors is not released here and has
// to be freed separately.
void nabf_free(struct nabf_context * ctx) {
    delete ctx;
}

int64_t nabf_get_n_kv(const struct nabf_context * ctx) {
    return (int64_t) ctx->kv.size();
}

int64_t nabf_get_n_tensors(const struct nabf_context * ctx) {
    return (int64_t) ctx->info.size();
}

// A linear search that returns an index into kv, or -1. The id stays valid only until a pair is
// removed or set again, since both shift later entries.
int64_t nabf_find_key(const struct nabf_context * ctx, const char * key) {
    const int64_t n = nabf_get_n_kv(ctx);
    for (int64_t i = 0; i < n; ++i) {
        if (strcmp(key, ctx->kv[i].key.c_str()) == 0) {
            return i;
        }
    }
    return -1;
}

int64_t nabf_find_tensor(const struct nabf_context * ctx, const char * name) {
    const int64_t n = nabf_get_n_tensors(ctx);
    for (int64_t i = 0; i < n; ++i) {
        if (strcmp(name, ctx->info[i].tensor.name) == 0) {
            return i;
        }
    }
    return -1;
}

// The text belongs to the context, so the pointer should not be kept across a call that changes
// the pairs.
const char * nabf_get_key(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    return ctx->kv[key_id].key.c_str();
}

// Arrays answer NABF_TYPE_ARRAY whatever they contain; their element type comes from
// nabf_get_arr_type.
enum nabf_type nabf_get_kv_type(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    return ctx->kv[key_id].is_array ? NABF_TYPE_ARRAY : ctx->kv[key_id].get_type();
}

enum nabf_type nabf_get_arr_type(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].is_array);
    return ctx->kv[key_id].get_type();
}

// Reads the stored size directly and does not insist on an array, so a single value gives 1.
size_t nabf_get_arr_n(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    if (ctx->kv[key_id].type == NABF_TYPE_STRING) {
        return ctx->kv[key_id].data_string.size();
    }
    const size_t type_size = nabf_type_size(ctx->kv[key_id].type);
    NABLA_ASSERT(ctx->kv[key_id].data.size() % type_size == 0);
    return ctx->kv[key_id].data.size() / type_size;
}

// Returns raw bytes to be read according to nabf_get_arr_type. Strings are excluded because their
// text is not kept in this buffer.
const void * nabf_get_arr_data(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_type() != NABF_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

// i must be less than nabf_get_arr_n for the same key, as the index is used without a check.
const char * nabf_get_arr_str(const struct nabf_context * ctx, int64_t key_id, size_t i) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_type() == NABF_TYPE_STRING);
    return ctx->kv[key_id].data_string[i].c_str();
}

// Like the other single-value getters, it requires exactly one element, which an array of length 1
// also satisfies. Callers should look up the type first, as the alignment check in the parser
// does.
bool nabf_get_val_bool(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<bool>();
}

uint16_t nabf_get_val_u16(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint16_t>();
}

uint32_t nabf_get_val_u32(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<uint32_t>();
}

int32_t nabf_get_val_i32(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<int32_t>();
}

float nabf_get_val_f32(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<float>();
}

const char * nabf_get_val_str(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    return ctx->kv[key_id].get_val<std::string>().c_str();
}

// Gives access to a single value without naming its type at compile time; the caller picks the
// type from nabf_get_kv_type.
const void * nabf_get_val_data(const struct nabf_context * ctx, int64_t key_id) {
    NABLA_ASSERT(key_id >= 0 && key_id < nabf_get_n_kv(ctx));
    NABLA_ASSERT(ctx->kv[key_id].get_ne() == 1);
    NABLA_ASSERT(ctx->kv[key_id].get_type() != NABF_TYPE_STRING);
    return ctx->kv[key_id].data.data();
}

// Counted from the start of the source, not from the start of the NABF data, so it can be used
// directly to seek in the file.
size_t nabf_get_data_offset(const struct nabf_context * ctx) {
    return ctx->offset;
}

const char * nabf_get_tensor_name(const struct nabf_context * ctx, int64_t tensor_id) {
    NABLA_ASSERT(tensor_id >= 0 && tensor_id < nabf_get_n_tensors(ctx));
    return ctx->info[tensor_id].tensor.name;
}

// Relative to the data section: with a data offset of 138 and a tensor offset of 128, the bytes
// begin at position 266 of the file.
size_t nabf_get_tensor_offset(const struct nabf_context * ctx, int64_t tensor_id) {
    NABLA_ASSERT(tensor_id >= 0 && tensor_id < nabf_get_n_tensors(ctx));
    return ctx->info[tensor_id].offset;
}

// For a file with the older numbering this is the type after code 43 was resolved, so it can
// differ from the code stored in the file.
enum nabla_type nabf_get_tensor_type(const struct nabf_context * ctx, int64_t tensor_id) {
    NABLA_ASSERT(tensor_id >= 0 && tensor_id < nabf_get_n_tensors(ctx));
    return ctx->info[tensor_id].tensor.type;
}

// The size without padding, so the next tensor may begin later than offset plus size: 100 bytes at
// alignment 32 put it 128 bytes further on.
size_t nabf_get_tensor_size(const struct nabf_context * ctx, int64_t tensor_id) {
    NABLA_ASSERT(tensor_id >= 0 && tensor_id < nabf_get_n_tensors(ctx));
    return nabla_nbytes(&ctx->info[tensor_id].tensor);
}

// Returns the id the pair had, or -1 if there was none. Pairs after it move down by one, so ids
// obtained earlier must be looked up again.
int64_t nabf_remove_key(struct nabf_context * ctx, const char * key) {
    const int64_t key_id = nabf_find_key(ctx, key);
    if (key_id >= 0) {
        ctx->kv.erase(ctx->kv.begin() + key_id);
    }
    return key_id;
}

// The data alignment is a property of the layout: only a u32 power of two may be stored under
// its key.
static bool nabf_is_alignment_key(const char * key) {
    return strcmp(key, NABF_KEY_GENERAL_ALIGNMENT) == 0;
}

void nabf_set_val_bool(struct nabf_context * ctx, const char * key, bool val) {
    if (nabf_is_alignment_key(key)) {
        NABLA_ABORT("general.alignment must be type u32");
    }
    // Replacing is done by removing and appending, so an existing key moves to the end and keys
    // stay unique. The key argument must not point into the pair being removed, because its text
    // is destroyed before it is used again.
    nabf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, val);
}

void nabf_set_val_f32(struct nabf_context * ctx, const char * key, float val) {
    if (nabf_is_alignment_key(key)) {
        NABLA_ABORT("general.alignment must be type u32");
    }
    nabf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, val);
}

void nabf_set_val_str(struct nabf_context * ctx, const char * key, const char * val) {
    if (nabf_is_alignment_key(key)) {
        NABLA_ABORT("general.alignment must be type u32");
    }
    nabf_remove_key(ctx, key);
    // As with the key, val must not come from the pair that was just removed, since it is read
    // only at this point.
    ctx->kv.emplace_back(key, std::string(val));
}

void nabf_set_val_u32(struct nabf_context * ctx, const char * key, uint32_t val) {
    if (nabf_is_alignment_key(key)) {
        // Refuses 0 and values such as 48. The string literal is never null, so it does not affect
        // the condition and only adds a message to it.
        NABLA_ASSERT(val > 0 && (val & (val - 1)) == 0 && NABF_KEY_GENERAL_ALIGNMENT " must be power of 2");
    }
    nabf_remove_key(ctx, key);
    ctx->kv.emplace_back(key, val);
}

// Registers a copy of the tensor's description; the copied data pointer still refers to the
// caller's memory. Offsets follow the packing that nabf_compute_data_size demands: after a tensor
// of 40 bytes at offset 128 with alignment 32, the next one gets 192.
void nabf_add_tensor(struct nabf_context * ctx, const struct nabla_tensor * tensor) {
    NABLA_ASSERT(tensor);
    // A second tensor with the same name would be refused when the file is read back, so it stops
    // the program here.
    if (nabf_find_tensor(ctx, tensor->name) != -1) {
        NABLA_ABORT("duplicate tensor name: %s", tensor->name);
    }

    nabf_tensor_info info;
    info.tensor = *tensor;
    info.offset = 0;
    if (!ctx->info.empty()) {
        const nabf_tensor_info & last = ctx->info.back();
        info.offset = last.offset + NABLA_PAD(nabla_nbytes(&last.tensor), ctx->alignment);
    }
    // Appending may move the vector's storage, so the reference to the last entry is used only
    // before this point.
    ctx->info.push_back(info);
}
