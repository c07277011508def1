/*
 * Provides logging, string formatting, readable texts for metadata and file types, and zero
 * filling of tensors. A log message is formatted first, then handed to a copy of the installed
 * callback pair taken under a mutex. Metadata values are rendered by type, with arrays passing
 * their elements one by one through the scalar formatter. The state that outlives a call is the
 * logger pair, a shared block of zeros and the table of guessed file type names. The logger pair
 * and the table are guarded by mutexes, and the zeros are only read once created.
 */
#include "tarn-impl.h"

#include "nabla-backend.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

// ---- logger ----

namespace {

// The installed callback and its user data form one pair that is replaced and read as a whole,
// so a message logged while another thread installs a callback never pairs the new callback
// with the old user data. The lock is held only to copy the pair, never during the callback.
struct tarn_logger_state {
    tarn_log_callback callback;
    void * user_data;
};

std::mutex g_logger_mutex;
// Starts with a working callback, and tarn_log_set never stores null, so the logging code can call
// it without a check.
tarn_logger_state g_logger_state = {nabla_log_callback_default, nullptr};

tarn_logger_state tarn_logger_current() {
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    // The copy is made before the lock is released, since the guard is destroyed only after the
    // return value has been built.
    return g_logger_state;
}

}

// Installs the callback in both libraries, so their messages reach the same place. The lower
// library receives the argument unchanged, null included, while the local pair replaces null with
// the default callback.
void tarn_log_set(tarn_log_callback log_callback, void * user_data) {
    nabla_log_set(log_callback, user_data);
    std::lock_guard<std::mutex> lock(g_logger_mutex);
    g_logger_state = {log_callback ? log_callback : nabla_log_callback_default, user_data};
}

// Reads the pair back from the lower library and not from g_logger_state, which works because
// tarn_log_set writes to both.
void tarn_log_get(tarn_log_callback * log_callback, void ** user_data) { nabla_log_get(log_callback, user_data); }

static void tarn_log_internal_v(enum nabla_log_level level, const char * format, va_list args) {
    va_list args_copy;
    // The first vsnprintf consumes args, so a second formatting pass needs its own copy, taken
    // beforehand.
    va_copy(args_copy, args);
    char buffer[128];
    // len is the full length without the terminator, even if the text was cut. A message of 127
    // characters fits the stack buffer; one of 128 takes the heap path with 129 bytes.
    int len = vsnprintf(buffer, sizeof(buffer), format, args);
    if (len < 0) {
        len = -1;
    }
    // Because the lock is already released when the callback runs, the callback may itself log or
    // install another callback without deadlock.
    const tarn_logger_state logger = tarn_logger_current();
    if (len < (int) sizeof(buffer)) {
        // A formatting error still reaches the callback, as an empty text with its level. In both
        // branches the text lives only for the duration of the call, so a callback that keeps it
        // must copy it.
        logger.callback(level, len < 0 ? "" : buffer, logger.user_data);
    } else {
        char * heap = (char *) calloc((size_t) len + 1, 1);
        // If the allocation fails, the message is dropped and the callback is not called.
        if (heap != nullptr) {
            vsnprintf(heap, (size_t) len + 1, format, args_copy);
            heap[len] = 0;
            logger.callback(level, heap, logger.user_data);
            free(heap);
        }
    }
    va_end(args_copy);
}

void tarn_log_internal(enum nabla_log_level level, const char * format, ...) {
    va_list args;
    va_start(args, format);
    tarn_log_internal_v(level, format, args);
    va_end(args);
}

// ---- formatting ----

std::string tarn_format(const char * fmt, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    // The first pass writes nothing and only measures; the second one fills a buffer of exactly
    // that size plus the terminator.
    int size = vsnprintf(NULL, 0, fmt, ap);
    if (size < 0) {
        size = -1;
    }
    NABLA_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1, 0);
    int size2 = vsnprintf(buf.data(), (size_t) size + 1, fmt, ap2);
    NABLA_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // Passing the length keeps any NUL character that a %c produced, where a plain C string would
    // end there.
    return std::string(buf.data(), (size_t) size);
}

std::string tarn_format_shape(const std::vector<int64_t> & ne) {
    char buf[256];
    snprintf(buf, sizeof(buf), "%6lld", (long long) ne.at(0));
    for (size_t i = 1; i < ne.size(); i++) {
        // Each size is appended at the current end. Once the buffer is full, the remaining space
        // is 1 and snprintf writes only a terminator, so a long shape is cut and cannot overflow.
        const size_t used = strlen(buf);
        snprintf(buf + used, sizeof(buf) - used, ", %6lld", (long long) ne[i]);
    }
    return buf;
}

std::string tarn_format_shape(const struct nabla_tensor * t) {
    // Passes all NABLA_MAX_DIMS sizes, so unused trailing dimensions are printed as well.
    return tarn_format_shape(std::vector<int64_t>(t->ne, t->ne + NABLA_MAX_DIMS));
}

// i counts elements, not bytes, and is not checked against the array length. Strings and arrays
// have no scalar form and end in the default text.
std::string tarn_metadata_scalar_str(enum nabf_type type, const void * data, int i) {
    switch (type) {
        case NABF_TYPE_UINT8: return std::to_string(((const uint8_t *) data)[i]);
        case NABF_TYPE_INT8: return std::to_string(((const int8_t *) data)[i]);
        case NABF_TYPE_UINT16: return std::to_string(((const uint16_t *) data)[i]);
        case NABF_TYPE_INT16: return std::to_string(((const int16_t *) data)[i]);
        case NABF_TYPE_UINT32: return std::to_string(((const uint32_t *) data)[i]);
        case NABF_TYPE_INT32: return std::to_string(((const int32_t *) data)[i]);
        case NABF_TYPE_UINT64: return std::to_string(((const uint64_t *) data)[i]);
        case NABF_TYPE_INT64: return std::to_string(((const int64_t *) data)[i]);
        case NABF_TYPE_FLOAT32: return tarn_format("%f", ((const float *) data)[i]);
        case NABF_TYPE_FLOAT64: return tarn_format("%f", ((const double *) data)[i]);
        case NABF_TYPE_BOOL: return ((const bool *) data)[i] ? "true" : "false";
        default: return tarn_format("unknown type %d", (int) type);
    }
}

std::string tarn_metadata_value_str(const struct nabf_context * ctx, int64_t key_id, uint64_t limit) {
    const enum nabf_type type = nabf_get_kv_type(ctx, key_id);
    switch (type) {
        // A plain string is returned without quotes or escapes and ignores limit; both apply only
        // inside arrays.
        case NABF_TYPE_STRING: return nabf_get_val_str(ctx, key_id);
        case NABF_TYPE_ARRAY: {
            const enum nabf_type arr_type = nabf_get_arr_type(ctx, key_id);
            const size_t n = nabf_get_arr_n(ctx, key_id);
            const void * data = arr_type == NABF_TYPE_STRING ? nullptr : nabf_get_arr_data(ctx, key_id);
            std::string out = "[";
            size_t j = 0;
            // The length is tested before an element is added, so the one that crosses the limit
            // is kept whole. With limit 10, the integers 1000, 2000, 3000 give "[1000, 2000" and
            // stop at 11 characters.
            for (; j < n && out.size() <= limit; j++) {
                if (j > 0) {
                    out += ", ";
                }
                if (arr_type == NABF_TYPE_STRING) {
                    out += '"';
                    for (const char * s = nabf_get_arr_str(ctx, key_id, j); *s; s++) {
                        // Only backslashes and double quotes are escaped; a line break inside a
                        // string passes through unchanged.
                        if (*s == '\\' || *s == '"') {
                            out += '\\';
                        }
                        out += *s;
                    }
                    out += '"';
                } else if (arr_type == NABF_TYPE_ARRAY) {
                    out += "???";
                } else {
                    out += tarn_metadata_scalar_str(arr_type, data, (int) j);
                }
            }
            // A missing bracket shows that elements were left out. An empty array gives "[]", but
            // limit 0 cuts a non-empty one to "[".
            if (j == n) {
                out += "]";
            }
            return out;
        }
        default: return tarn_metadata_scalar_str(type, nabf_get_val_data(ctx, key_id), 0);
    }
}

// ---- tensor helpers ----

namespace {

constexpr size_t TARN_ZERO_BUFFER_SIZE = 1024 * 1024;

struct tarn_zero_buffer {
    void * data = nullptr;
    tarn_zero_buffer() {
        // aligned_alloc wants a size that is a multiple of the alignment, which 1 MiB is for 32;
        // keep that if either number changes. A failed allocation leaves null for the assert in
        // tarn_tensor_zero_range.
        data = aligned_alloc(32, TARN_ZERO_BUFFER_SIZE);
        if (data != nullptr) {
            memset(data, 0, TARN_ZERO_BUFFER_SIZE);
        }
    }
    ~tarn_zero_buffer() { free(data); }
};

}

void tarn_tensor_zero_range(struct nabla_tensor * tensor, uint64_t offset, uint64_t size) {
    // Function-local static: one creation even under concurrent first calls, released at exit.
    static tarn_zero_buffer zeros;
    NABLA_ASSERT(zeros.data != nullptr);
    while (size > 0) {
        // Splits the range into pieces no larger than the zero block: 2.5 MiB becomes two writes
        // of 1 MiB and one of 0.5 MiB. Size 0 writes nothing.
        const uint64_t piece = size < TARN_ZERO_BUFFER_SIZE ? size : TARN_ZERO_BUFFER_SIZE;
        nabla_backend_tensor_set(tensor, zeros.data, (size_t) offset, (size_t) piece);
        offset += piece;
        size -= piece;
    }
}

const char * tarn_model_ftype_name(uint32_t ftype) {
    const bool guessed = (ftype & 0x400) != 0;
    const char * text = nullptr;
    // The guess flag is masked off before the lookup, so 0x407 selects the same name as 7 and
    // returns "(guessed) Q8_0". Numbers without a case, such as 4, still get a printable text.
    switch (ftype & ~0x400u) {
        case 0: text = "all F32"; break;
        case 1: text = "F16"; break;
        case 2: text = "Q4_0"; break;
        case 3: text = "Q4_1"; break;
        case 7: text = "Q8_0"; break;
        case 8: text = "Q5_0"; break;
        case 9: text = "Q5_1"; break;
        case 10: text = "Q2_K - Medium"; break;
        case 11: text = "Q3_K - Small"; break;
        case 12: text = "Q3_K - Medium"; break;
        case 13: text = "Q3_K - Large"; break;
        case 14: text = "Q4_K - Small"; break;
        case 15: text = "Q4_K - Medium"; break;
        case 16: text = "Q5_K - Small"; break;
        case 17: text = "Q5_K - Medium"; break;
        case 18: text = "Q6_K"; break;
        case 19: text = "IQ2_XXS - 2.0625 bpw"; break;
        case 20: text = "IQ2_XS - 2.3125 bpw"; break;
        case 21: text = "Q2_K - Small"; break;
        case 22: text = "IQ3_XS - 3.3 bpw"; break;
        case 23: text = "IQ3_XXS - 3.0625 bpw"; break;
        case 24: text = "IQ1_S - 1.5625 bpw"; break;
        case 25: text = "IQ4_NL - 4.5 bpw"; break;
        case 26: text = "IQ3_S - 3.4375 bpw"; break;
        case 27: text = "IQ3_S mix - 3.66 bpw"; break;
        case 28: text = "IQ2_S - 2.5 bpw"; break;
        case 29: text = "IQ2_M - 2.7 bpw"; break;
        case 30: text = "IQ4_XS - 4.25 bpw"; break;
        case 31: text = "IQ1_M - 1.75 bpw"; break;
        case 32: text = "BF16"; break;
        case 36: text = "TQ1_0 - 1.69 bpw ternary"; break;
        case 37: text = "TQ2_0 - 2.06 bpw ternary"; break;
        case 38: text = "MXFP4 MoE"; break;
        case 39: text = "NVFP4"; break;
        case 40: text = "Q1_0"; break;
        case 41: text = "Q2_0"; break;
        case 42: text = "F8_E4M3"; break;
        case 64: text = "IQ1_XS - 1.4375 bpw"; break;
        case 65: text = "IQ1_XXS - 1.3125 bpw"; break;
        case 66: text = "IQ1_XXXS - 1.1875 bpw"; break;
        default: text = "unknown, may not work"; break;
    }
    if (!guessed) {
        return text;
    }
    // The guessed texts are built once per distinct name and kept for the process (map nodes stay put).
    static std::mutex mutex;
    // Keys are compared by address, not by content, which suffices because text always points to
    // one of the literals above.
    static std::map<const char *, std::string> guessed_texts;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = guessed_texts.find(text);
    if (it == guessed_texts.end()) {
        it = guessed_texts.emplace(text, std::string("(guessed) ") + text).first;
    }
    // The pointer stays valid after the lock is released, because entries are never changed or
    // erased. Callers must not free it.
    return it->second.c_str();
}
