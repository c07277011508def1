// Tensor core: diagnostics, element types, tensors and contexts, graphs, views.
#include "base/nabla-impl.h"
#include "quant/nabla-quants.h"

#include "nabla-backend.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

// Builds tensors and computation graphs as records inside a context's memory pool; the operations
// here are recorded, not computed. After nabla_init, nabla_new_object appends a header and payload
// to the pool, nabla_new_tensor_impl fills in a tensor's shape, strides and view source, and the
// view, reshape, permute and copy builders add an op code and src links on top. nabla_graph_expand
// later follows those links into a graph's leafs and nodes, counting uses that the fusion checks
// read. Lookup tables describe types and ops. The logger, timer and critical section are shared by
// the process, the abort hook by one thread.
static_assert(sizeof(struct nabla_tensor) == 336, "tensor record size is part of the pool layout");
static_assert(sizeof(struct nabla_object) == 32, "object header size is part of the pool layout");
// nabla_new_tensor_impl puts the data directly behind the record, at result + 1, so a record size
// that is not a multiple of the pool alignment would misalign the data of the tensors that own
// some.
static_assert(sizeof(struct nabla_tensor) % NABLA_MEM_ALIGN == 0, "tensor data must stay aligned");
static_assert(sizeof(nabla_fp16_t) == 2 && sizeof(nabla_bf16_t) == 2, "16-bit float storage");
// Type codes index type_traits directly. Renumbering them would make stored codes select another
// row, which is why retired codes below keep their slots.
static_assert(NABLA_TYPE_COUNT == 67, "type codes are stored in model files");
// OP_NAME and OP_SYMBOL are filled by position, so a new op code needs an entry at the same place
// in both tables, together with a new count here.
static_assert(NABLA_OP_COUNT == 101, "op count");
static_assert(NABLA_UNARY_OP_COUNT == 22, "unary op count");
static_assert(NABLA_GLU_OP_COUNT == 7, "glu op count");

// =============================================================================================
// diagnostics
// =============================================================================================

// The hook is the thread's own: a hook set for one graph build never sees another thread's failures.
static thread_local nabla_abort_hook t_abort_hook = nullptr;
static thread_local void * t_abort_hook_data = nullptr;

// Hands back the previous hook and, where prev_user_data is not null, its data, so a caller can
// restore the pair when its scope ends. Both values are thread-local, so no lock is needed.
// Passing a null hook returns the thread to the plain print-and-abort behaviour.
nabla_abort_hook nabla_set_thread_abort_hook(nabla_abort_hook hook, void * user_data, void ** prev_user_data) {
    const nabla_abort_hook prev = t_abort_hook;
    if (prev_user_data != nullptr) {
        *prev_user_data = t_abort_hook_data;
    }
    t_abort_hook = hook;
    t_abort_hook_data = user_data;
    return prev;
}

// Writes the "file:line: " prefix and then the caller's text. Taking the buffer as an array
// reference keeps sizeof at 2048; with a plain pointer it would give the pointer's size.
static void nabla_format_report(char (&message)[2048], const char * file, int line, const char * fmt, va_list args) {
    int offset = snprintf(message, sizeof(message), "%s:%d: ", file, line);
    if (offset < 0) {
        offset = 0;
    }
    // snprintf returns the length it wanted to write, not what fitted. A path of 3000 characters
    // gives an offset above 2048, and appending there would write outside the buffer, so the
    // message text is dropped and the cut prefix stays.
    if ((size_t) offset < sizeof(message)) {
        vsnprintf(message + offset, sizeof(message) - offset, fmt, args);
    }
}

// Control leaves in one of two ways: the hook throws, or the process aborts. A hook that simply
// returns falls through to the stderr report. The operands may be null and go to the hook alone;
// the printed text does not mention them.
static NABLA_NORETURN void nabla_abort_report(const char * message, const nabla_tensor * a, const nabla_tensor * b) {
    if (t_abort_hook != nullptr) {
        // the hook may throw; it runs once, so a failure inside it aborts
        const nabla_abort_hook hook = t_abort_hook;
        // Cleared before the call, so after a throw the thread has no hook left. Code that catches
        // the exception must install the hook again if later failures should reach it too.
        t_abort_hook = nullptr;
        hook(message, a, b, t_abort_hook_data);
    }

    fprintf(stderr, "%s\n", message);
    fflush(stderr);

    abort();
}

// stdout is flushed first because abort need not write out buffered streams: ordinary output
// printed before the failure would otherwise be lost or appear after the report.
void nabla_abort(const char * file, int line, const char * fmt, ...) {
    fflush(stdout);
    char message[2048];
    va_list args;
    va_start(args, fmt);
    nabla_format_report(message, file, line, fmt, args);
    va_end(args);
    nabla_abort_report(message, nullptr, nullptr);
}

// Same path as nabla_abort, but it carries the tensors involved so that a hook can examine their
// shapes and types. Either pointer may be null, as in the reshape checks, which pass a single
// operand.
void nabla_abort_operands(const char * file, int line, const nabla_tensor * a, const nabla_tensor * b, const char * fmt,
                          ...) {
    fflush(stdout);
    char message[2048];
    va_list args;
    va_start(args, fmt);
    nabla_format_report(message, file, line, fmt, args);
    va_end(args);
    nabla_abort_report(message, a, b);
}

// Writes the text unchanged, without a level prefix or an added newline, so messages must bring
// their own line ends. The flush makes each message appear at once, even if the process dies
// shortly after.
void nabla_log_callback_default(enum nabla_log_level level, const char * text, void * user_data) {
    (void) level;
    (void) user_data;
    fputs(text, stderr);
    fflush(stderr);
}

// Callback and user data are one pair, replaced and read as a whole under the lock (never held
// during the callback), so a concurrent nabla_log_set cannot mix a new callback with old data.
struct nabla_log_pair {
    nabla_log_callback callback;
    void * user_data;
};
static std::mutex g_log_mutex;
static nabla_log_pair g_log_pair = {nabla_log_callback_default, nullptr};

// Returns a copy so that the lock is gone before the callback runs. The mutex is not recursive: a
// callback that logged or called nabla_log_set while it was held would block on itself.
static nabla_log_pair nabla_log_current(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_pair;
}

// A null callback selects the default writer rather than silence; to mute logging, pass a callback
// that does nothing. The user data is stored as given in both cases.
void nabla_log_set(nabla_log_callback callback, void * user_data) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log_pair = {callback ? callback : nabla_log_callback_default, user_data};
}

void nabla_log_get(nabla_log_callback * callback, void ** user_data) {
    const nabla_log_pair current = nabla_log_current();
    if (callback) {
        *callback = current.callback;
    }
    if (user_data) {
        *user_data = current.user_data;
    }
}

// Formats into a 128-byte stack buffer and goes to the heap only for longer text. vsnprintf
// reports the full length, so 127 characters fit with their terminator, while 128 characters need
// a second pass into a 129-byte allocation. The callback gets the text as a pointer into temporary
// storage and must copy what it wants to keep.
void nabla_log_internal(enum nabla_log_level level, const char * fmt, ...) {
    if (fmt == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    va_list args_copy;
    // The first vsnprintf uses up args, so the copy needed for a second pass has to be taken
    // before it.
    va_copy(args_copy, args);

    const nabla_log_pair logger = nabla_log_current();
    char buffer[128];
    const int len = vsnprintf(buffer, sizeof(buffer), fmt, args);
    if (len < (int) sizeof(buffer)) {
        // also when formatting failed: the callback still gets a (possibly partial) text
        if (len < 0) {
            buffer[sizeof(buffer) - 1] = '\0';
        }
        logger.callback(level, buffer, logger.user_data);
    } else {
        // Plain calloc rather than nabla_calloc: the wrapper logs and aborts on failure, which
        // would re-enter this function and end the process merely because a log line was long.
        char * buffer2 = (char *) calloc((size_t) len + 1, sizeof(char));
        if (buffer2 != nullptr) {
            vsnprintf(buffer2, (size_t) len + 1, fmt, args_copy);
            buffer2[len] = '\0';
            logger.callback(level, buffer2, logger.user_data);
            free(buffer2);
        } else {
            // out of memory: the cut stack text is better than nothing
            logger.callback(level, buffer, logger.user_data);
        }
    }
    va_end(args_copy);
    va_end(args);
}

// =============================================================================================
// memory
// =============================================================================================

void * nabla_malloc(size_t size) {
    // Size 0 gives a warning and null, while a failed allocation aborts. Code that asks for a
    // non-zero size therefore gets a valid pointer and needs no null check. Release the memory
    // with free.
    if (size == 0) {
        NABLA_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for nabla_malloc!\n");
        return nullptr;
    }
    void * result = malloc(size);
    if (result == nullptr) {
        NABLA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "nabla_malloc", size / (1024.0 * 1024.0));
        NABLA_ABORT("fatal error");
    }
    return result;
}

void * nabla_calloc(size_t num, size_t size) {
    if (num == 0) {
        NABLA_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for nabla_calloc!\n");
        return nullptr;
    }
    void * result = calloc(num, size);
    if (result == nullptr) {
        // The product is taken in double because num * size may exceed size_t, which is one of the
        // cases where calloc returns null and this message is printed.
        NABLA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "nabla_calloc", ((double) num * (double) size) / (1024.0 * 1024.0));
        NABLA_ABORT("fatal error");
    }
    return result;
}

// Unlike nabla_malloc, a failed allocation returns null after logging, so the caller has to check.
// nabla_init does so with an assertion on the pool pointer.
void * nabla_aligned_malloc(size_t size) {
    const size_t alignment = 64;
    if (size == 0) {
        NABLA_LOG_WARN("Behavior may be unexpected when allocating 0 bytes for nabla_aligned_malloc!\n");
        return nullptr;
    }
    void * result = nullptr;
    if (posix_memalign(&result, alignment, size) != 0) {
        NABLA_LOG_ERROR("%s: failed to allocate %6.2f MB\n", "nabla_aligned_malloc", size / (1024.0 * 1024.0));
        return nullptr;
    }
    return result;
}

// Memory from posix_memalign may be given to free, so no record of the alignment is needed; null
// is accepted.
void nabla_aligned_free(void * ptr) {
    free(ptr);
}

// =============================================================================================
// files
// =============================================================================================

// Strict UTF-8 decoder: rejects overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences. Returns the number of code points (without terminator), or -1.
static long nabla_utf8_decode(const char * str, wchar_t * out) {
    const unsigned char * s = (const unsigned char *) str;
    long n = 0;
    while (*s) {
        uint32_t cp;
        int extra;
        const unsigned char c = *s;
        // The lead byte's high bits tell how many continuation bytes follow, and the masks keep
        // its payload bits. A stray continuation byte such as 0x80 matches none of the four
        // patterns and is rejected.
        if (c < 0x80) {
            cp = c;
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            extra = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return -1;
        }
        s++;
        // Each continuation byte adds six bits. The bytes E2 82 AC start with cp = 2; then (2 <<
        // 6) | 2 = 130 and (130 << 6) | 0x2C = 8364, which is U+20AC.
        for (int k = 0; k < extra; k++, s++) {
            if ((*s & 0xC0) != 0x80) {
                return -1;   // also catches the terminator inside a sequence
            }
            cp = (cp << 6) | (*s & 0x3F);
        }
        static const uint32_t min_cp[4] = { 0, 0x80, 0x800, 0x10000 };
        // The table gives the smallest code point that really needs that many continuation bytes.
        // C0 80 decodes to 0 with one continuation byte, below 0x80, so it is refused as overlong.
        // ED A0 80 decodes to 0xD800, a surrogate, and is refused as well.
        if (cp < min_cp[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return -1;
        }
        // A null out turns the same loop into a counting pass. One code point goes into one
        // wchar_t, which relies on wchar_t being wide enough for values up to 0x10FFFF.
        if (out) {
            out[n] = (wchar_t) cp;
        }
        n++;
    }
    return n;
}

// Decodes twice: first to validate and count, then to fill a buffer of exactly that length plus
// terminator. Null or invalid input returns null with errno set to EINVAL. The caller owns the
// result and releases it with free.
wchar_t * nabla_utf8_to_wide(const char * str) {
    if (str == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    const long len = nabla_utf8_decode(str, nullptr);
    if (len < 0) {
        errno = EINVAL;
        return nullptr;
    }
    wchar_t * wstr = (wchar_t *) nabla_malloc(((size_t) len + 1) * sizeof(wchar_t));
    if (nabla_utf8_decode(str, wstr) != len) {
        free(wstr);
        errno = EINVAL;
        return nullptr;
    }
    wstr[len] = L'\0';
    return wstr;
}

FILE * nabla_fopen(const char * fname, const char * mode) {
    // The file API here takes UTF-8 bytes directly; the conversion only validates the texts so
    // that an invalid path fails the same way everywhere.
    wchar_t * wfname = nabla_utf8_to_wide(fname);
    // errno is already EINVAL here, so the caller sees a rejected name much like a failed fopen: a
    // null stream and a reason in errno.
    if (wfname == nullptr) {
        return nullptr;
    }
    wchar_t * wmode = nabla_utf8_to_wide(mode);
    if (wmode == nullptr) {
        free(wfname);
        return nullptr;
    }
    free(wfname);
    free(wmode);
    return fopen(fname, mode);
}

// =============================================================================================
// timers and the global critical section
// =============================================================================================

static int64_t timer_freq;    // counts per second
static int64_t timer_start;
static std::once_flag timer_once;

// The monotonic clock does not jump when the system's date is changed, so differences between two
// readings stay meaningful. The unit is nanoseconds, matching a timer_freq of 1000000000.
static int64_t nabla_perf_counter(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + (int64_t) ts.tv_nsec;
}

// call_once lets concurrent first callers wait for a single initialisation. Later calls leave
// timer_start alone, so times from different threads share one origin.
void nabla_time_init(void) {
    std::call_once(timer_once, [] {
        timer_freq  = 1000000000;
        timer_start = nabla_perf_counter();
    });
}

// A read before nabla_time_init would divide by a zero frequency: initialise on first use.
int64_t nabla_time_ms(void) {
    nabla_time_init();
    const int64_t t = nabla_perf_counter();
    // The start is subtracted before the conversion to double: a double is exact up to 2^53, about
    // 104 days in nanoseconds. A difference of 1,500,000 ns gives 0.0015 s, then 1.5 ms, and the
    // cast cuts it to 1.
    return (int64_t) ((double) (t - timer_start) / (double) timer_freq * 1000);
}

int64_t nabla_time_us(void) {
    nabla_time_init();
    const int64_t t = nabla_perf_counter();
    return (int64_t) ((double) (t - timer_start) / (double) timer_freq * 1000000);
}

static std::mutex g_critical_section;

// The mutex is not recursive, so a thread that already holds the section blocks forever if it
// starts it again. nabla_init takes it too and must not be called from inside. End it on the
// thread that started it.
void nabla_critical_section_start(void) {
    g_critical_section.lock();
}

void nabla_critical_section_end(void) {
    g_critical_section.unlock();
}

// =============================================================================================
// thread-pool parameters, backend identifiers
// =============================================================================================

void nabla_threadpool_params_init(struct nabla_threadpool_params * p, int n_threads) {
    // Clearing the whole record first leaves cpumask all zero. nabla_threadpool_params_match
    // compares that mask byte by byte, so leftover stack bytes would make two default sets differ.
    memset(p, 0, sizeof(*p));
    p->n_threads  = n_threads;
    p->prio       = NABLA_SCHED_PRIO_NORMAL;
    p->poll       = 50;
    p->strict_cpu = false;
    p->paused     = false;
}

struct nabla_threadpool_params nabla_threadpool_params_default(int n_threads) {
    struct nabla_threadpool_params p;
    nabla_threadpool_params_init(&p, n_threads);
    return p;
}

// paused is left out of the comparison: sets that differ in that field alone still match.
bool nabla_threadpool_params_match(const struct nabla_threadpool_params * p0, const struct nabla_threadpool_params * p1) {
    if (p0->n_threads  != p1->n_threads)  return false;
    if (p0->prio       != p1->prio)       return false;
    if (p0->poll       != p1->poll)       return false;
    if (p0->strict_cpu != p1->strict_cpu) return false;
    return memcmp(p0->cpumask, p1->cpumask, NABLA_MAX_N_THREADS) == 0;
}

bool nabla_guid_matches(nabla_guid_t guid_a, nabla_guid_t guid_b) {
    uint64_t a[2], b[2];
    // Copies the 16 bytes into integers instead of casting the pointers, so the ids need no
    // particular alignment. Two word comparisons then decide the result.
    memcpy(a, guid_a, sizeof(a));
    memcpy(b, guid_b, sizeof(b));
    return a[0] == b[0] && a[1] == b[1];
}

// =============================================================================================
// half-precision conversion
// =============================================================================================

float nabla_fp16_to_fp32(nabla_fp16_t h) {
    return nabla_compute_fp16_to_fp32(h);
}

nabla_fp16_t nabla_fp32_to_fp16(float f) {
    return nabla_compute_fp32_to_fp16(f);
}

float nabla_bf16_to_fp32(nabla_bf16_t h) {
    return nabla_compute_bf16_to_fp32(h);
}

nabla_bf16_t nabla_fp32_to_bf16(float f) {
    return nabla_compute_fp32_to_bf16(f);
}

// The row converters give exactly the single-value results. The F16C instructions agree with
// the bit rules for every half pattern and, rounding to nearest even, for every non-NaN float;
// NaN lanes are replaced by the canonical quiet NaN afterwards.

void nabla_fp16_to_fp32_row(const nabla_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX__)
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128((const __m128i *) (x + i))));
    }
#endif
    // Picks up where the vector loop stopped, or at 0 when that loop was not compiled in. With it
    // and n = 15, elements 0 to 7 go through the vector loop, 8 to 11 through this one and 12 to
    // 14 through the last. Nothing is written for n <= 0.
    for (; i + 4 <= n; i += 4) {
        y[i + 0] = nabla_compute_fp16_to_fp32(x[i + 0]);
        y[i + 1] = nabla_compute_fp16_to_fp32(x[i + 1]);
        y[i + 2] = nabla_compute_fp16_to_fp32(x[i + 2]);
        y[i + 3] = nabla_compute_fp16_to_fp32(x[i + 3]);
    }
    for (; i < n; ++i) {
        y[i] = nabla_compute_fp16_to_fp32(x[i]);
    }
}

void nabla_fp32_to_fp16_row(const float * x, nabla_fp16_t * y, int64_t n) {
    int64_t i = 0;
#if defined(__F16C__) && defined(__AVX2__)
    const __m128i qnan      = _mm_set1_epi16(0x7E00);
    const __m256i sign_mask = _mm256_set1_epi32((int) 0x80000000u);
    for (; i + 8 <= n; i += 8) {
        const __m256  v = _mm256_loadu_ps(x + i);
        const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT);
        // A value compares unordered with itself exactly when it is a NaN. Rows without NaNs, the
        // common case, store the hardware result directly and skip the repair below.
        const __m256  is_nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        if (_mm256_movemask_ps(is_nan) == 0) {
            _mm_storeu_si128((__m128i *) (y + i), h);
            continue;
        }
        // per lane: 0x7E00 with the input's sign where the input is a NaN
        const __m256i sign32 = _mm256_srli_epi32(_mm256_and_si256(_mm256_castps_si256(v), sign_mask), 16);
        // Each lane holds 0 or 0x8000 after the shift from bit 31 to bit 15. The unsigned pack
        // keeps 0x8000; a signed pack would saturate it to 0x7FFF and destroy the sign.
        const __m128i sign16 = _mm_packus_epi32(_mm256_castsi256_si128(sign32), _mm256_extracti128_si256(sign32, 1));
        const __m256i nan32  = _mm256_castps_si256(is_nan);
        // This mask needs the signed pack instead: a true lane is -1 and stays 0xFFFF, while the
        // unsigned pack would clamp it to 0 and lose the NaN marks.
        const __m128i nan16  = _mm_packs_epi32(_mm256_castsi256_si128(nan32), _mm256_extracti128_si256(nan32, 1));
        const __m128i fixed  = _mm_or_si128(sign16, qnan);
        // NaN lanes take the fixed value and the others keep h. A negative NaN becomes 0x8000 |
        // 0x7E00 = 0xFE00.
        _mm_storeu_si128((__m128i *) (y + i), _mm_blendv_epi8(h, fixed, nan16));
    }
#endif
    for (; i + 4 <= n; i += 4) {
        y[i + 0] = nabla_compute_fp32_to_fp16(x[i + 0]);
        y[i + 1] = nabla_compute_fp32_to_fp16(x[i + 1]);
        y[i + 2] = nabla_compute_fp32_to_fp16(x[i + 2]);
        y[i + 3] = nabla_compute_fp32_to_fp16(x[i + 3]);
    }
    for (; i < n; ++i) {
        y[i] = nabla_compute_fp32_to_fp16(x[i]);
    }
}

void nabla_bf16_to_fp32_row(const nabla_bf16_t * x, float * y, int64_t n) {
    int64_t i = 0;
#if defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
        // A bf16 value is the upper half of a 32-bit float, so widening to 32 bits and shifting
        // left by 16 restores it: 0x3F80 becomes 0x3F800000, which is 1.0.
        const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128((const __m128i *) (x + i)));
        _mm256_storeu_si256((__m256i *) (y + i), _mm256_slli_epi32(w, 16));
    }
#endif
    for (; i + 4 <= n; i += 4) {
        y[i + 0] = nabla_compute_bf16_to_fp32(x[i + 0]);
        y[i + 1] = nabla_compute_bf16_to_fp32(x[i + 1]);
        y[i + 2] = nabla_compute_bf16_to_fp32(x[i + 2]);
        y[i + 3] = nabla_compute_bf16_to_fp32(x[i + 3]);
    }
    for (; i < n; ++i) {
        y[i] = nabla_compute_bf16_to_fp32(x[i]);
    }
}

void nabla_fp32_to_bf16_row(const float * x, nabla_bf16_t * y, int64_t n) {
    int64_t i = 0;
#if defined(__AVX2__)
    for (; i + 8 <= n; i += 8) {
        // The floats are loaded as raw integer lanes because the conversion helper takes their bit
        // patterns, not float values.
        const __m256i w = _mm256_loadu_si256((const __m256i *) (x + i));
        _mm_storeu_si128((__m128i *) (y + i), nabla_compute_fp32_to_bf16_x8(w));
    }
#endif
    for (; i + 4 <= n; i += 4) {
        y[i + 0] = nabla_compute_fp32_to_bf16(x[i + 0]);
        y[i + 1] = nabla_compute_fp32_to_bf16(x[i + 1]);
        y[i + 2] = nabla_compute_fp32_to_bf16(x[i + 2]);
        y[i + 3] = nabla_compute_fp32_to_bf16(x[i + 3]);
    }
    for (; i < n; ++i) {
        y[i] = nabla_compute_fp32_to_bf16(x[i]);
    }
}

// Row converters in the shape of the traits table's columns.
static void fp16_to_float_row(const void * x, float * y, int64_t k) {
    nabla_fp16_to_fp32_row((const nabla_fp16_t *) x, y, k);
}
static void fp16_from_float_row(const float * x, void * y, int64_t k) {
    nabla_fp32_to_fp16_row(x, (nabla_fp16_t *) y, k);
}
static void bf16_to_float_row(const void * x, float * y, int64_t k) {
    nabla_bf16_to_fp32_row((const nabla_bf16_t *) x, y, k);
}
static void bf16_from_float_row(const float * x, void * y, int64_t k) {
    nabla_fp32_to_bf16_row(x, (nabla_bf16_t *) y, k);
}

// =============================================================================================
// element types
// =============================================================================================

static constexpr std::array<nabla_type_traits, NABLA_TYPE_COUNT> make_type_traits() {
    std::array<nabla_type_traits, NABLA_TYPE_COUNT> t{};   // unassigned codes: all zero, no name

    // plain types
    t[NABLA_TYPE_F32]  = { "f32",  1, 0, 4, false, nullptr, nullptr };
    // The second value in a row is the number of elements in a block and the fourth is the bytes
    // of one block; for plain types a block is a single element. The last two are the row
    // converters to and from float, null where the table offers none, so test the pointer before
    // calling it.
    t[NABLA_TYPE_F16]  = { "f16",  1, 0, 2, false, fp16_to_float_row, fp16_from_float_row };
    t[NABLA_TYPE_BF16] = { "bf16", 1, 0, 2, false, bf16_to_float_row, bf16_from_float_row };
    t[NABLA_TYPE_I8]   = { "i8",   1, 0, 1, false, nullptr, nullptr };
    t[NABLA_TYPE_I16]  = { "i16",  1, 0, 2, false, nullptr, nullptr };
    t[NABLA_TYPE_I32]  = { "i32",  1, 0, 4, false, nullptr, nullptr };
    t[NABLA_TYPE_I64]  = { "i64",  1, 0, 8, false, nullptr, nullptr };
    t[NABLA_TYPE_F64]  = { "f64",  1, 0, 8, false, nullptr, nullptr };

    // Block types (and f8_e4m3): the row dequantizers (to_float) and reference row quantizers
    // (from_float_ref) live with the block formats in nabla-quants and are wired in here:
    //   to_float:       q4_0 q4_1 q5_0 q5_1 q8_0 q2_K q3_K q4_K q5_K q6_K iq2_xxs iq2_xs iq3_xxs
    //                   iq1_s iq4_nl iq3_s iq2_s iq4_xs iq1_m tq1_0 tq2_0 mxfp4 nvfp4 q1_0 q2_0
    //                   f8_e4m3 mxfp8 iq1_xs iq1_xxs iq1_xxxs
    //   from_float_ref: q4_0 q4_1 q5_0 q5_1 q8_0 q8_1 q2_K q3_K q4_K q5_K q6_K iq3_xxs iq4_nl
    //                   iq3_s iq2_s iq4_xs tq1_0 tq2_0 mxfp4 nvfp4 q1_0 q2_0 f8_e4m3 mxfp8
    t[NABLA_TYPE_F8_E4M3]  = { "f8_e4m3",  1,   0, 1,   false, nabla_dequantize_row_f8_e4m3, nabla_quantize_row_f8_e4m3_ref };
    // Sizes and strides follow from the two block numbers. Here 32 elements share 18 bytes, so 64
    // elements take two blocks or 36 bytes. They must agree with the block format the converters
    // read and write.
    t[NABLA_TYPE_Q4_0]     = { "q4_0",     32,  0, 18,  true,  nabla_dequantize_row_q4_0, nabla_quantize_row_q4_0_ref };
    t[NABLA_TYPE_Q4_1]     = { "q4_1",     32,  0, 20,  true,  nabla_dequantize_row_q4_1, nabla_quantize_row_q4_1_ref };
    t[NABLA_TYPE_Q5_0]     = { "q5_0",     32,  0, 22,  true,  nabla_dequantize_row_q5_0, nabla_quantize_row_q5_0_ref };
    t[NABLA_TYPE_Q5_1]     = { "q5_1",     32,  0, 24,  true,  nabla_dequantize_row_q5_1, nabla_quantize_row_q5_1_ref };
    t[NABLA_TYPE_Q8_0]     = { "q8_0",     32,  0, 34,  true,  nabla_dequantize_row_q8_0, nabla_quantize_row_q8_0_ref };
    // No converter back to float is listed for this type, and q8_K further down has neither
    // direction. Code that walks the table must allow for both cases.
    t[NABLA_TYPE_Q8_1]     = { "q8_1",     32,  0, 36,  true,  nullptr, nabla_quantize_row_q8_1_ref };
    t[NABLA_TYPE_Q2_K]     = { "q2_K",     256, 0, 84,  true,  nabla_dequantize_row_q2_K, nabla_quantize_row_q2_K_ref };
    t[NABLA_TYPE_Q3_K]     = { "q3_K",     256, 0, 110, true,  nabla_dequantize_row_q3_K, nabla_quantize_row_q3_K_ref };
    t[NABLA_TYPE_Q4_K]     = { "q4_K",     256, 0, 144, true,  nabla_dequantize_row_q4_K, nabla_quantize_row_q4_K_ref };
    t[NABLA_TYPE_Q5_K]     = { "q5_K",     256, 0, 176, true,  nabla_dequantize_row_q5_K, nabla_quantize_row_q5_K_ref };
    t[NABLA_TYPE_Q6_K]     = { "q6_K",     256, 0, 210, true,  nabla_dequantize_row_q6_K, nabla_quantize_row_q6_K_ref };
    t[NABLA_TYPE_Q8_K]     = { "q8_K",     256, 0, 292, true,  nullptr, nullptr };
    t[NABLA_TYPE_IQ2_XXS]  = { "iq2_xxs",  256, 0, 66,  true,  nabla_dequantize_row_iq2_xxs, nullptr };
    t[NABLA_TYPE_IQ2_XS]   = { "iq2_xs",   256, 0, 74,  true,  nabla_dequantize_row_iq2_xs, nullptr };
    t[NABLA_TYPE_IQ3_XXS]  = { "iq3_xxs",  256, 0, 98,  true,  nabla_dequantize_row_iq3_xxs, nabla_quantize_row_iq3_xxs_ref };
    t[NABLA_TYPE_IQ1_S]    = { "iq1_s",    256, 0, 50,  true,  nabla_dequantize_row_iq1_s, nullptr };
    t[NABLA_TYPE_IQ4_NL]   = { "iq4_nl",   32,  0, 18,  true,  nabla_dequantize_row_iq4_nl, nabla_quantize_row_iq4_nl_ref };
    t[NABLA_TYPE_IQ3_S]    = { "iq3_s",    256, 0, 110, true,  nabla_dequantize_row_iq3_s, nabla_quantize_row_iq3_s_ref };
    t[NABLA_TYPE_IQ2_S]    = { "iq2_s",    256, 0, 82,  true,  nabla_dequantize_row_iq2_s, nabla_quantize_row_iq2_s_ref };
    t[NABLA_TYPE_IQ4_XS]   = { "iq4_xs",   256, 0, 136, true,  nabla_dequantize_row_iq4_xs, nabla_quantize_row_iq4_xs_ref };
    t[NABLA_TYPE_IQ1_M]    = { "iq1_m",    256, 0, 56,  true,  nabla_dequantize_row_iq1_m, nullptr };
    t[NABLA_TYPE_TQ1_0]    = { "tq1_0",    256, 0, 54,  true,  nabla_dequantize_row_tq1_0, nabla_quantize_row_tq1_0_ref };
    t[NABLA_TYPE_TQ2_0]    = { "tq2_0",    256, 0, 66,  true,  nabla_dequantize_row_tq2_0, nabla_quantize_row_tq2_0_ref };
    t[NABLA_TYPE_MXFP4]    = { "mxfp4",    32,  0, 17,  true,  nabla_dequantize_row_mxfp4, nabla_quantize_row_mxfp4_ref };
    t[NABLA_TYPE_NVFP4]    = { "nvfp4",    64,  0, 36,  true,  nabla_dequantize_row_nvfp4, nabla_quantize_row_nvfp4_ref };
    t[NABLA_TYPE_Q1_0]     = { "q1_0",     128, 0, 18,  true,  nabla_dequantize_row_q1_0, nabla_quantize_row_q1_0_ref };
    t[NABLA_TYPE_Q2_0]     = { "q2_0",     64,  0, 18,  true,  nabla_dequantize_row_q2_0, nabla_quantize_row_q2_0_ref };
    t[NABLA_TYPE_MXFP8]    = { "mxfp8",    32,  0, 33,  true,  nabla_dequantize_row_mxfp8, nabla_quantize_row_mxfp8_ref };
    t[NABLA_TYPE_IQ1_XS]   = { "iq1_xs",   256, 0, 46,  true,  nabla_dequantize_row_iq1_xs, nullptr };
    t[NABLA_TYPE_IQ1_XXS]  = { "iq1_xxs",  256, 0, 42,  true,  nabla_dequantize_row_iq1_xxs, nullptr };
    t[NABLA_TYPE_IQ1_XXXS] = { "iq1_xxxs", 256, 0, 38,  true,  nabla_dequantize_row_iq1_xxxs, nullptr };

    // retired codes keep a row whose name says why
    t[4]  = { "REMOVED", 0, 0, 0, false, nullptr, nullptr };
    // Only the name of a retired row is usable. Its block size of 0 makes the code unfit for
    // nabla_row_size and for new tensors, since both divide by the block size.
    t[5]  = { "REMOVED", 0, 0, 0, false, nullptr, nullptr };
    t[31] = { "TYPE_Q4_0_4_4 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, nullptr, nullptr };
    t[32] = { "TYPE_Q4_0_4_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, nullptr, nullptr };
    t[33] = { "TYPE_Q4_0_8_8 REMOVED, use Q4_0 with runtime repacking", 0, 0, 0, false, nullptr, nullptr };
    t[36] = { "TYPE_IQ4_NL_4_4 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, nullptr, nullptr };
    t[37] = { "TYPE_IQ4_NL_4_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, nullptr, nullptr };
    t[38] = { "TYPE_IQ4_NL_8_8 REMOVED, use IQ4_NL with runtime repacking", 0, 0, 0, false, nullptr, nullptr };

    return t;
}

static const std::array<nabla_type_traits, NABLA_TYPE_COUNT> type_traits = make_type_traits();

// The pointer leads into a constant table that lives as long as the program. This lookup and the
// ones below index by the code without a range check, so the caller must pass a value from 0 up to
// but not including NABLA_TYPE_COUNT.
const struct nabla_type_traits * nabla_get_type_traits(enum nabla_type type) {
    return &type_traits[type];
}

const char * nabla_type_name(enum nabla_type type) {
    return type_traits[type].type_name;
}

int64_t nabla_blck_size(enum nabla_type type) {
    return type_traits[type].blck_size;
}

size_t nabla_type_size(enum nabla_type type) {
    return type_traits[type].type_size;
}

bool nabla_is_quantized(enum nabla_type type) {
    return type_traits[type].is_quantized;
}

size_t nabla_row_size(enum nabla_type type, int64_t ne) {
    // Multiplies before dividing so that whole blocks come out exact: 4096 elements of q4_0 give
    // 4096 * 18 / 32 = 2304 bytes. ne should be a multiple of the block size; the integer division
    // drops a remainder, so 40 elements would give 22 bytes rather than two full blocks.
    return (uint64_t) ne * type_traits[type].type_size / (uint64_t) type_traits[type].blck_size;
}

// For block types this is the size of a block, not of one element: 18 for q4_0, which covers 32
// elements.
size_t nabla_element_size(const struct nabla_tensor * tensor) {
    return nabla_type_size(tensor->type);
}

// =============================================================================================
// operation codes
// =============================================================================================

static const char * const OP_NAME[NABLA_OP_COUNT] = {
    "NONE", "DUP", "ADD", "ADD_ID", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT",
    "LOG", "SIN", "COS", "SUM", "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT",
    "REPEAT_BACK", "CONCAT", "SILU_BACK", "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_ID",
    "OUT_PROD", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE", "GET_ROWS",
    "GET_ROWS_BACK", "SET_ROWS", "DIAG", "SOFT_MAX", "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL",
    "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW", "CONV_TRANSPOSE_2D", "POOL_1D", "POOL_2D", "POOL_2D_BACK",
    "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL", "ARANGE", "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI",
    "FILL", "FLASH_ATTN_EXT", "FLASH_ATTN_EXT_BANDED", "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS", "ADD_REL_POS",
    "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "LIGHTNING_INDEXER", "DSV4_HC_COMB", "DSV4_HC_PRE", "DSV4_HC_POST", "TOP_K_MASK",
    "UNARY", "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK", "OPT_STEP_ADAMW", "OPT_STEP_SGD", "GLU",
    "SLEEP",
};

// Entry i must describe the same op as OP_NAME[i]: index 28, for instance, is MUL_MAT there and
// X*Y here. Inserting a string in one table alone shifts the meaning of the entries after it.
static const char * const OP_SYMBOL[NABLA_OP_COUNT] = {
    "none", "x", "x+y", "x[i]+y", "view(x,nb,offset)+=y->x", "x-y", "x*y", "x/y", "x^2", "√x",
    "log(x)", "sin(x)", "cos(x)", "Σx", "Σx_k", "cumsum(x)", "Σx/n", "argmax(x)", "count_equal(x)", "repeat(x)",
    "repeat_back(x)", "concat(x, y)", "silu_back(x)", "norm(x)", "rms_norm(x)", "rms_norm_back(x)", "group_norm(x)", "l2_norm(x)", "X*Y", "X[i]*Y",
    "X*Y", "x*v", "y-\\>view(x)", "x-\\>y", "cont(x)", "reshape(x)", "view(x)", "permute(x)", "transpose(x)", "get_rows(x)",
    "get_rows_back(x)", "set_rows(x)", "diag(x)", "soft_max(x)", "soft_max_back(x)", "rope(x)", "rope_back(x)", "clamp(x)", "conv_transpose_1d(x)", "im2col(x)",
    "im2col_back(x)", "im2col_3d(x)", "col2im_1d(x)", "conv_2d(x)", "conv_3d(x)", "conv_2d_dw(x)", "conv_transpose_2d(x)", "pool_1d(x)", "pool_2d(x)", "pool_2d_back(x)",
    "upscale(x)", "pad(x)", "pad_reflect_1d(x)", "roll(x)", "arange(start, stop, step)", "timestep_embedding(timesteps, dim, max_period)", "argsort(x)", "top_k(x)", "leaky_relu(x)", "tri(x)",
    "fill(x, c)", "flash_attn_ext(x)", "flash_attn_ext_banded(x)", "flash_attn_back(x)", "ssm_conv(x)", "ssm_scan(x)", "win_part(x)", "win_unpart(x)", "get_rel_pos(x)", "add_rel_pos(x)",
    "rwkv_wkv6(k, v, r, tf, td, s)", "gated_linear_attn(k, v, q, gate, s)", "rwkv_wkv7(r, w, k, v, a, b, s)", "A X = B, A triangular, solve X", "gated_delta_net(q, k, v, g, beta, s)",
    "lightning_indexer(q, k, weights, mask)", "dsv4_hc_comb(mixes, scale, base)", "dsv4_hc_pre(x, weights)", "dsv4_hc_post(x, residual, post, comb)", "top_k_mask(mask, top_k, score, blocks, extra)",
    "unary(x)", "map_custom(x)", "map_custom(x,y)", "map_custom(x,y,z)", "custom(x)", "cross_entropy_loss(x,y)", "cross_entropy_loss_back(x,y)", "adamw(x)", "sgd(x)", "glu(x)",
    "sleep(x)",
};

// Indexed by the code that a UNARY tensor keeps in its first op parameter, so the order must
// follow the enum. The GLU table below works the same way.
static const char * const UNARY_OP_NAME[NABLA_UNARY_OP_COUNT] = {
    "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK",
    "SILU", "HARDSWISH", "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL",
    "ROUND", "TRUNC",
};

static const char * const GLU_OP_NAME[NABLA_GLU_OP_COUNT] = {
    "REGLU", "GEGLU", "SWIGLU", "SWIGLU_OAI", "GEGLU_ERF", "GEGLU_QUICK", "SWIGLU_CLAMP",
};

static_assert(sizeof(OP_NAME) / sizeof(OP_NAME[0]) == NABLA_OP_COUNT, "op name table");
static_assert(sizeof(OP_SYMBOL) / sizeof(OP_SYMBOL[0]) == NABLA_OP_COUNT, "op symbol table");

const char * nabla_op_name(enum nabla_op op) {
    return OP_NAME[op];
}

const char * nabla_op_symbol(enum nabla_op op) {
    return OP_SYMBOL[op];
}

const char * nabla_unary_op_name(enum nabla_unary_op op) {
    return UNARY_OP_NAME[op];
}

const char * nabla_glu_op_name(enum nabla_glu_op op) {
    return GLU_OP_NAME[op];
}

// The op is checked first because parameter slot 0 means something else for other ops: VIEW keeps
// its byte offset there and PERMUTE its first axis, and either would be misread as a unary code.
enum nabla_unary_op nabla_get_unary_op(const struct nabla_tensor * tensor) {
    NABLA_ASSERT(tensor->op == NABLA_OP_UNARY);
    return (enum nabla_unary_op) nabla_get_op_params_i32(tensor, 0);
}

enum nabla_glu_op nabla_get_glu_op(const struct nabla_tensor * tensor) {
    NABLA_ASSERT(tensor->op == NABLA_OP_GLU);
    return (enum nabla_glu_op) nabla_get_op_params_i32(tensor, 0);
}

// Resolves the two umbrella ops to the function they stand for. A tensor with op UNARY and code 6
// is described as RELU rather than UNARY.
const char * nabla_op_desc(const struct nabla_tensor * t) {
    if (t->op == NABLA_OP_UNARY) {
        return nabla_unary_op_name(nabla_get_unary_op(t));
    }
    if (t->op == NABLA_OP_GLU) {
        return nabla_glu_op_name(nabla_get_glu_op(t));
    }
    return nabla_op_name(t->op);
}

// =============================================================================================
// shape and layout queries
// =============================================================================================

int64_t nabla_nelements(const struct nabla_tensor * t) {
    // The product is not guarded here; nabla_new_tensor_impl asserts at creation that the element
    // count fits in int64_t.
    return t->ne[0] * t->ne[1] * t->ne[2] * t->ne[3];
}

int64_t nabla_nrows(const struct nabla_tensor * t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

// Measures the span from the first byte to the end of the last element, so gaps between rows
// count. A 3 x 2 f32 view with nb[1] = 40 spans 4 + 2 * 4 + 1 * 40 = 52 bytes, though its elements
// fill 24. For block types the first dimension is counted in blocks: 64 elements of q4_0 give 64 *
// 18 / 32 = 36. A dimension of zero or less gives 0.
size_t nabla_nbytes(const struct nabla_tensor * t) {
    // Dimension by dimension with the size check in the loop, so it stays scalar: a tensor is
    // often measured right after its record was written, and one wide load over several of those
    // stores waits for all of them to reach the cache.
    const size_t blck_size = (size_t) nabla_blck_size(t->type);
    if (t->ne[0] <= 0) {
        return 0;
    }
    size_t nbytes = blck_size == 1 ? nabla_type_size(t->type) + (size_t) (t->ne[0] - 1) * t->nb[0]
                                   : (size_t) t->ne[0] * t->nb[0] / blck_size;
    for (int i = 1; i < NABLA_MAX_DIMS; ++i) {
        if (t->ne[i] <= 0) {
            return 0;
        }
        nbytes += (size_t) (t->ne[i] - 1) * t->nb[i];
    }
    return nbytes;
}

// Finds the highest dimension longer than 1; ones below it still count. A shape of {5, 1, 3, 1}
// has 3 dimensions, and a single element has 1, not 0.
int nabla_n_dims(const struct nabla_tensor * t) {
    for (int i = NABLA_MAX_DIMS - 1; i >= 1; --i) {
        if (t->ne[i] > 1) {
            return i + 1;
        }
    }
    return 1;
}

bool nabla_is_empty(const struct nabla_tensor * t) {
    for (int i = 0; i < NABLA_MAX_DIMS; ++i) {
        if (t->ne[i] == 0) {
            return true;
        }
    }
    return false;
}

// The shape tests from here to nabla_is_3d are nested rather than exclusive: a scalar also passes
// as a vector, a matrix and 3d. Use nabla_n_dims where one definite rank is wanted.
bool nabla_is_scalar(const struct nabla_tensor * t) {
    return t->ne[0] == 1 && t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool nabla_is_vector(const struct nabla_tensor * t) {
    return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1;
}

bool nabla_is_matrix(const struct nabla_tensor * t) {
    return t->ne[2] == 1 && t->ne[3] == 1;
}

bool nabla_is_3d(const struct nabla_tensor * t) {
    return t->ne[3] == 1;
}

// Judges by strides alone, not by the op that made the tensor. Swapping two dimensions with equal
// strides goes unnoticed: a {1, 5} f32 tensor has nb[0] = nb[1] = 4 before and after the swap.
bool nabla_is_transposed(const struct nabla_tensor * t) {
    return t->nb[0] > t->nb[1];
}

// Strides of an unpermuted tensor do not decrease from one dimension to the next. Equal neighbours
// are allowed, since a dimension of length 1 repeats the stride below it.
bool nabla_is_permuted(const struct nabla_tensor * t) {
    return t->nb[0] > t->nb[1] || t->nb[1] > t->nb[2] || t->nb[2] > t->nb[3];
}

bool nabla_is_view(const struct nabla_tensor * t) {
    return t->view_src != nullptr;
}

// Dimensions 1..k may have any stride (the next one must follow densely); k+1..m must be dense.
static bool nabla_is_contiguous_n(const struct nabla_tensor * t, int k, int m) {
    const int64_t bs = nabla_blck_size(t->type);
    const size_t  ts = nabla_type_size(t->type);
    // With a single block in the first dimension nb[0] is not used to step anywhere, so its value
    // does not matter.
    if (t->ne[0] != bs && t->nb[0] != ts) {
        return false;
    }
    // next_nb is the stride the next dimension must have. For a dense f32 shape {3, 2, 4} it runs
    // 12, 24, 96, each value being the one before times the length of the dimension just passed.
    size_t next_nb = ts * (size_t) (t->ne[0] / bs);
    for (int i = 1; i <= m; i++) {
        if (i <= k) {
            // Restarts the expectation from the actual stride, which is what permits a gap here. A
            // {3, 2} f32 tensor with nb[1] = 40 fails with k = 0, as 12 was expected, but with k =
            // 1 it goes on with 80 for the next dimension.
            next_nb = t->nb[i] * (size_t) t->ne[i];
        } else {
            // A dimension of length 1 may carry any stride, because nothing is stepped over.
            if (t->ne[i] != 1 && t->nb[i] != next_nb) {
                return false;
            }
            next_nb *= (size_t) t->ne[i];
        }
    }
    return true;
}

// The numbered variants are ever looser: plain wants no gaps at all, _1 allows them between rows,
// _2 in dimension 2 as well. The _to_3 variant is strict but stops at dimension 2, so nb[3] is not
// examined.
bool nabla_is_contiguous(const struct nabla_tensor * t)      { return nabla_is_contiguous_n(t, 0, 3); }
bool nabla_is_contiguous_1(const struct nabla_tensor * t)    { return nabla_is_contiguous_n(t, 1, 3); }
bool nabla_is_contiguous_2(const struct nabla_tensor * t)    { return nabla_is_contiguous_n(t, 2, 3); }
bool nabla_is_contiguous_to_3(const struct nabla_tensor * t) { return nabla_is_contiguous_n(t, 0, 2); }

// Asks just that the elements within a row are adjacent; rows may lie apart or in another order.
bool nabla_is_contiguous_rows(const struct nabla_tensor * t) {
    return t->ne[0] == nabla_blck_size(t->type) || t->nb[0] == nabla_type_size(t->type);
}

// True for the layout in which dimension 2 is innermost, then dimension 0, then dimension 1, so
// the values along dimension 2 lie next to each other in memory.
bool nabla_is_contiguous_channels(const struct nabla_tensor * t) {
    return t->nb[1] > t->nb[0] && t->nb[0] > t->nb[2] && t->nb[2] == nabla_type_size(t->type);
}

// Compares the span with the bytes the elements need, so order does not matter, only the absence
// of gaps. A dense 2 x 3 f32 tensor after a transpose has ne {3, 2} and nb {8, 4}; its span is 4 +
// 2 * 8 + 1 * 4 = 24 = 6 * 4, so it passes although nabla_is_contiguous rejects it.
bool nabla_is_contiguously_allocated(const struct nabla_tensor * t) {
    return nabla_nbytes(t) == nabla_type_size(t->type) * (size_t) t->ne[0] * (size_t) t->ne[1] *
                              (size_t) t->ne[2] * (size_t) t->ne[3] / (size_t) nabla_blck_size(t->type);
}

bool nabla_are_same_shape(const struct nabla_tensor * t0, const struct nabla_tensor * t1) {
    return t0->ne[0] == t1->ne[0] && t0->ne[1] == t1->ne[1] && t0->ne[2] == t1->ne[2] && t0->ne[3] == t1->ne[3];
}

bool nabla_are_same_stride(const struct nabla_tensor * t0, const struct nabla_tensor * t1) {
    return t0->nb[0] == t1->nb[0] && t0->nb[1] == t1->nb[1] && t0->nb[2] == t1->nb[2] && t0->nb[3] == t1->nb[3];
}

// Whether whole copies of t0 tile t1: {2, 1, 1, 1} repeats into {4, 3, 1, 1}, but a length of 3
// does not go into 4. The order of arguments matters. The empty case is settled first because the
// remainders would otherwise divide by zero.
bool nabla_can_repeat(const struct nabla_tensor * t0, const struct nabla_tensor * t1) {
    if (nabla_is_empty(t0)) {
        return nabla_is_empty(t1);
    }
    return (t1->ne[0] % t0->ne[0] == 0) && (t1->ne[1] % t0->ne[1] == 0) &&
           (t1->ne[2] % t0->ne[2] == 0) && (t1->ne[3] % t0->ne[3] == 0);
}

// =============================================================================================
// context and tensors
// =============================================================================================

static bool g_is_first_init = true;

// Creates a pool from which tensors and graphs are carved. A buffer passed in params stays the
// caller's: it must outlive the context and is not freed with it. Without one the context
// allocates and owns its pool. The first call in the process also starts the timer, under the
// critical section because contexts may be made on several threads.
struct nabla_context * nabla_init(struct nabla_init_params params) {
    nabla_critical_section_start();
    if (g_is_first_init) {
        nabla_time_init();
        g_is_first_init = false;
    }
    nabla_critical_section_end();

    struct nabla_context * ctx = (struct nabla_context *) nabla_malloc(sizeof(struct nabla_context));

    // nabla_aligned_malloc returns null for 0 bytes, which would trip the assertion below, so an
    // empty request becomes one alignment unit.
    if (params.mem_size == 0) {
        params.mem_size = NABLA_MEM_ALIGN;
    }
    // An owned pool is rounded up to the alignment. A caller's buffer is taken at its stated size,
    // since rounding would claim bytes past its end.
    const size_t mem_size = params.mem_buffer ? params.mem_size : NABLA_PAD(params.mem_size, NABLA_MEM_ALIGN);

    ctx->mem_size         = mem_size;
    ctx->mem_buffer       = params.mem_buffer ? params.mem_buffer : nabla_aligned_malloc(mem_size);
    ctx->mem_buffer_owned = params.mem_buffer ? false : true;
    ctx->no_alloc         = params.no_alloc;
    ctx->n_objects        = 0;
    ctx->objects_begin    = nullptr;
    ctx->objects_end      = nullptr;

    NABLA_ASSERT(ctx->mem_buffer != NULL);
    // Objects are placed at aligned offsets from the pool's start, so their addresses are aligned
    // only if the start is. This matters most for buffers supplied by the caller.
    NABLA_ASSERT(((uintptr_t) (ctx->mem_buffer))%NABLA_MEM_ALIGN == 0);

    return ctx;
}

// Forgets the objects but keeps the memory, so the next object is written at the start of the pool
// again. Earlier tensor and graph pointers from this context must not be used afterwards.
void nabla_reset(struct nabla_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    ctx->n_objects     = 0;
    ctx->objects_begin = nullptr;
    ctx->objects_end   = nullptr;
}

// Tensors and graphs have no free of their own; they go with the pool. Accepts null. A pool
// supplied by the caller is left alone.
void nabla_free(struct nabla_context * ctx) {
    if (ctx == nullptr) {
        return;
    }
    if (ctx->mem_buffer_owned) {
        nabla_aligned_free(ctx->mem_buffer);
    }
    free(ctx);
}

bool nabla_get_no_alloc(struct nabla_context * ctx) {
    return ctx->no_alloc;
}

// Takes effect for tensors made from now on: with no_alloc set they get a record with a null data
// pointer and use no pool space for data. Tensors already made do not change.
void nabla_set_no_alloc(struct nabla_context * ctx, bool no_alloc) {
    ctx->no_alloc = no_alloc;
}

// The pool space one tensor takes besides its data. A context for n records without data needs n
// times this as mem_size.
size_t nabla_tensor_overhead(void) {
    return NABLA_OBJECT_SIZE + NABLA_TENSOR_SIZE;
}

// Appends an object after the last one, as a header followed by its payload; offs is the payload's
// position, not the header's. With the 32-byte header, a first tensor record of 336 bytes has its
// header at 0, offs 32 and its end at 368, where the next header goes. A full pool gives a warning
// and null; the callers here turn that into an abort.
struct nabla_object * nabla_new_object(struct nabla_context * ctx, enum nabla_object_type type, size_t size) {
    struct nabla_object * obj_cur = ctx->objects_end;

    const size_t cur_offs = obj_cur == nullptr ? 0 : obj_cur->offs;
    const size_t cur_size = obj_cur == nullptr ? 0 : obj_cur->size;
    const size_t cur_end  = cur_offs + cur_size;

    // Rounding up to the alignment adds as much as NABLA_MEM_ALIGN - 1, which must not wrap to a
    // tiny size.
    NABLA_ASSERT(size <= SIZE_MAX - (NABLA_MEM_ALIGN - 1));
    const size_t size_needed = NABLA_PAD(size, NABLA_MEM_ALIGN);

    char * const mem_buffer = (char *) ctx->mem_buffer;

    // This test and the next establish that the full sum fits in size_t. Only then can the
    // comparison with mem_size be trusted; a wrapped sum would look small and pass.
    if (cur_end > SIZE_MAX - size_needed) {
        NABLA_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu)\n", __func__, cur_end, size_needed);
        return nullptr;
    }
    if (cur_end + size_needed > SIZE_MAX - NABLA_OBJECT_SIZE) {
        NABLA_LOG_WARN("%s: overflow detected in cur_end (%zu) + size_needed (%zu) + NABLA_OBJECT_SIZE (%zu)\n", __func__,
                       cur_end, size_needed, (size_t) NABLA_OBJECT_SIZE);
        return nullptr;
    }
    if (cur_end + size_needed + NABLA_OBJECT_SIZE > ctx->mem_size) {
        NABLA_LOG_WARN("%s: not enough space in the context's memory pool (needed %zu, available %zu)\n", __func__,
                       cur_end + size_needed + NABLA_OBJECT_SIZE, ctx->mem_size);
        return nullptr;
    }

    // Records follow one another: fetch the lines a few records ahead for writing, so building a
    // graph in a pool that computing evicted from the cache does not wait on each record's lines.
    {
        const size_t ahead = 2048;
        const size_t end = std::min(cur_end + size_needed + NABLA_OBJECT_SIZE + ahead, ctx->mem_size);
        // The window has the length of the object being made and starts 2048 bytes further on, so
        // successive calls cover successive stretches. A bare tensor of 368 bytes touches 6 lines.
        // Clamping to mem_size keeps the addresses inside the pool.
        for (size_t off = cur_end + ahead; off < end; off += 64) {
            __builtin_prefetch(mem_buffer + off, 1, 3);
        }
    }

    struct nabla_object * const obj_new = (struct nabla_object *) (mem_buffer + cur_end);
    // The pool may hold old bytes, from before a nabla_reset or from the caller's buffer. The
    // payload is not cleared here; that is left to whoever asked for the object.
    memset(obj_new, 0, sizeof(*obj_new));
    obj_new->offs = cur_end + NABLA_OBJECT_SIZE;
    obj_new->size = size_needed;
    obj_new->next = nullptr;
    obj_new->type = type;

    NABLA_ASSERT(((uintptr_t) (mem_buffer + obj_new->offs))%NABLA_MEM_ALIGN == 0);

    // Objects form a list in creation order. The tail pointer is also what the next call uses to
    // find free space, so it must move with each append.
    if (obj_cur != nullptr) {
        obj_cur->next = obj_new;
    } else {
        ctx->objects_begin = obj_new;
    }
    ctx->objects_end = obj_new;

    return obj_new;
}

// Common path for new tensors and views. A null nb means dense strides computed from the shape; a
// given nb must hold NABLA_MAX_DIMS entries even when n_dims is smaller, because the whole array
// is read. Views share their source's memory and get just a record. Invalid arguments and a full
// pool abort, so callers do not check for null.
struct nabla_tensor * nabla_new_tensor_impl(struct nabla_context * ctx, enum nabla_type type, int n_dims,
                                            const int64_t * ne, const size_t * nb,
                                            struct nabla_tensor * view_src, size_t view_offs) {
    NABLA_ASSERT(type >= 0 && type < NABLA_TYPE_COUNT);
    NABLA_ASSERT(n_dims >= 1 && n_dims <= NABLA_MAX_DIMS);

    // a view of a view is a view of the original tensor
    if (view_src != nullptr && view_src->view_src != nullptr) {
        // Offsets add up when views are collapsed: a view at 16 into a view at 64 becomes a view
        // at 80 into the root. A view_src set here thus points to a tensor that is not itself a
        // view.
        view_offs += view_src->view_offs;
        view_src   = view_src->view_src;
    }

    // element count must fit in int64_t
    {
        int64_t current_nelements = ne[0];
        for (int i = 1; i < n_dims; ++i) {
            if (ne[i] > 1) {
                // Divides the limit instead of testing the product, since a signed overflow would
                // already be undefined. Lengths of 1 and below are skipped, which also avoids
                // dividing by zero.
                NABLA_ASSERT(INT64_MAX / ne[i] > current_nelements);
                current_nelements *= ne[i];
            }
        }
    }

    // The byte size must fit in size_t too: a wrapped size would give a record whose data is
    // silently smaller than its shape.
    size_t data_size = 0;
    {
        const size_t ts = nabla_type_size(type);
        const size_t bs = (size_t) nabla_blck_size(type);
        // The first dimension is converted to bytes and then to whole blocks, and the other
        // lengths multiply the result. For q4_0 with 64 x 3 elements: 64 * 18 = 1152, / 32 = 36, *
        // 3 = 108 bytes.
        bool ok = !__builtin_mul_overflow((size_t) ne[0], ts, &data_size);
        if (bs != 1) {
            data_size /= bs;
        }
        for (int i = 1; ok && i < n_dims; i++) {
            ok = !__builtin_mul_overflow(data_size, (size_t) ne[i], &data_size);
        }
        const bool data_size_fits = ok || ne[0] <= 0;
        NABLA_ASSERT(data_size_fits);
    }

    void * data = nullptr;
    size_t obj_alloc_size = 0;
    // a view's data pointer is formed only once its offset is known to lie inside the source
    if (view_src == nullptr && !ctx->no_alloc) {
        // Record and data are requested as one object, so they lie side by side and a pool that is
        // too small fails before either is written.
        obj_alloc_size = data_size;
        NABLA_ASSERT(NABLA_TENSOR_SIZE <= SIZE_MAX - obj_alloc_size);
    }

    struct nabla_object * const obj_new = nabla_new_object(ctx, NABLA_OBJECT_TYPE_TENSOR, NABLA_TENSOR_SIZE + obj_alloc_size);
    NABLA_ASSERT(obj_new);

    struct nabla_tensor * const result = (struct nabla_tensor *) ((char *) ctx->mem_buffer + obj_new->offs);
    // Other code relies on the zeros: null src entries end the links in nabla_graph_visit, an
    // empty name there means that one must be made up, and clear flags mean neither compute nor
    // output.
    memset(result, 0, sizeof(*result));

    if (view_src == nullptr && obj_alloc_size > 0) {
        // Points just past the record. The bytes keep whatever the pool held, so contents must be
        // written before they are read.
        data = (void *) (result + 1);
    }

    result->type = type;
    for (int i = 0; i < NABLA_MAX_DIMS; i++) {
        // Unused dimensions are 1, not 0, so that products over all four lengths give the element
        // count.
        result->ne[i] = i < n_dims ? ne[i] : 1;
    }
    result->op        = NABLA_OP_NONE;
    result->view_src  = view_src;
    result->view_offs = view_offs;
    result->data      = data;

    if (nb != nullptr) {
        for (int i = 0; i < NABLA_MAX_DIMS; i++) {
            result->nb[i] = nb[i];
        }
    } else {
        const int64_t bs = nabla_blck_size(type);
        // nb[0] steps over a block and nb[1] over a row of blocks. A q4_0 tensor of 64 x 3 gets
        // 18, then 18 * 2 = 36, then 36 * 3 = 108, and 108 again because ne[2] is 1.
        result->nb[0] = nabla_type_size(type);
        result->nb[1] = result->nb[0] * (size_t) (bs == 1 ? result->ne[0] : result->ne[0] / bs);
        for (int i = 2; i < NABLA_MAX_DIMS; i++) {
            result->nb[i] = result->nb[i - 1] * (size_t) result->ne[i - 1];
        }
    }

    if (view_src != nullptr) {
        const size_t view_size = nabla_nbytes(result);
        // compared without forming view_size + view_offs, which could wrap
        const size_t src_size = nabla_nbytes(view_src);
        // Measured with the view's own strides, so skipped bytes count. In a 100-byte source, a
        // view at offset 40 may span 60 bytes but not 61. An empty view reads nothing and passes
        // at whatever offset.
        const bool in_bounds = view_size == 0 || (view_offs <= src_size && view_size <= src_size - view_offs);
        if (!in_bounds) {
            nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed",
                        "view_src == NULL || view_size == 0 || view_size + view_offs <= nabla_nbytes(view_src)");
        }
        // A source without data, as made under no_alloc, leaves the view's pointer null too.
        // view_src and view_offs are kept, so the address can be worked out once the source has
        // memory.
        if (view_src->data != nullptr) {
            result->data = (char *) view_src->data + view_offs;
        }
    }

    // Counted here and not in nabla_new_object, so graphs placed in the same pool do not add to
    // n_objects.
    ctx->n_objects++;

    return result;
}

struct nabla_tensor * nabla_new_tensor(struct nabla_context * ctx, enum nabla_type type, int n_dims, const int64_t * ne) {
    return nabla_new_tensor_impl(ctx, type, n_dims, ne, nullptr, nullptr, 0);
}

struct nabla_tensor * nabla_new_tensor_1d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0) {
    return nabla_new_tensor(ctx, type, 1, &ne0);
}

struct nabla_tensor * nabla_new_tensor_2d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1) {
    const int64_t ne[2] = { ne0, ne1 };
    return nabla_new_tensor(ctx, type, 2, ne);
}

struct nabla_tensor * nabla_new_tensor_3d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return nabla_new_tensor(ctx, type, 3, ne);
}

struct nabla_tensor * nabla_new_tensor_4d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return nabla_new_tensor(ctx, type, 4, ne);
}

// Copies the type and shape, nothing else: the new tensor has dense strides even if src is
// permuted or has gaps, and its data is not filled in.
struct nabla_tensor * nabla_dup_tensor(struct nabla_context * ctx, const struct nabla_tensor * src) {
    return nabla_new_tensor(ctx, src->type, NABLA_MAX_DIMS, src->ne);
}

// Same memory, shape and strides as src. No op or src link is set, so a graph would treat the
// result as a leaf; nabla_permute, nabla_transpose and nabla_cpy add those themselves.
struct nabla_tensor * nabla_view_tensor(struct nabla_context * ctx, struct nabla_tensor * src) {
    struct nabla_tensor * result = nabla_new_tensor_impl(ctx, src->type, NABLA_MAX_DIMS, src->ne, src->nb, src, 0);
    nabla_format_name(result, "%s (view)", src->name);
    return result;
}

struct nabla_tensor * nabla_get_first_tensor(const struct nabla_context * ctx) {
    for (struct nabla_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        if (obj->type == NABLA_OBJECT_TYPE_TENSOR) {
            return (struct nabla_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

struct nabla_tensor * nabla_get_next_tensor(const struct nabla_context * ctx, struct nabla_tensor * tensor) {
    // Steps back from the record to the header that nabla_new_object put in front of it. The
    // tensor must therefore be one from this context's pool, not a copy of the record held
    // elsewhere. Graph objects in between are skipped.
    struct nabla_object * obj = (struct nabla_object *) ((char *) tensor - NABLA_OBJECT_SIZE);
    for (obj = obj->next; obj != nullptr; obj = obj->next) {
        if (obj->type == NABLA_OBJECT_TYPE_TENSOR) {
            return (struct nabla_tensor *) ((char *) ctx->mem_buffer + obj->offs);
        }
    }
    return nullptr;
}

// Searches in creation order and returns the first match. Names need not be unique, so a later
// tensor with the same name is not found this way.
struct nabla_tensor * nabla_get_tensor(struct nabla_context * ctx, const char * name) {
    for (struct nabla_object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
        if (obj->type == NABLA_OBJECT_TYPE_TENSOR) {
            struct nabla_tensor * cur = (struct nabla_tensor *) ((char *) ctx->mem_buffer + obj->offs);
            if (strcmp(cur->name, name) == 0) {
                return cur;
            }
        }
    }
    return nullptr;
}

// Views are included with their own span, which can be smaller than that of their source. Memory
// is measured even for tensors without data. An empty context gives 0.
size_t nabla_get_max_tensor_size(const struct nabla_context * ctx) {
    size_t max_size = 0;
    for (struct nabla_tensor * t = nabla_get_first_tensor(ctx); t != nullptr; t = nabla_get_next_tensor(ctx, t)) {
        const size_t bytes = nabla_nbytes(t);
        if (bytes > max_size) {
            max_size = bytes;
        }
    }
    return max_size;
}

const char * nabla_get_name(const struct nabla_tensor * tensor) {
    return tensor->name;
}

// Longer names are cut to fit, with the last byte kept for the terminator. The returned tensor
// allows chaining.
struct nabla_tensor * nabla_set_name(struct nabla_tensor * tensor, const char * name) {
    size_t i;
    for (i = 0; i < sizeof(tensor->name) - 1 && name[i] != '\0'; i++) {
        tensor->name[i] = name[i];
    }
    tensor->name[i] = '\0';
    return tensor;
}

// Whether fmt holds only text and the conversions %s, %d, %u, %zu and %%.
static bool nabla_name_format_is_plain(const char * fmt) {
    for (const char * p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            continue;
        }
        // A lone % at the end leaves p on the terminator, which is no accepted conversion, so the
        // function returns before the loop could step past the text. Widths and other forms such
        // as %5d or %.2f are refused the same way and go to vsnprintf.
        p++;
        if (*p == 'z' && p[1] == 'u') {
            p++;
        } else if (*p != 's' && *p != 'd' && *p != 'u' && *p != '%') {
            return false;
        }
    }
    return true;
}

// vsnprintf's output for a plain format (see above), cut to cap - 1 characters like it; returns
// the length written. Views, reshapes, graph nodes and input copies are named this way for every
// node of every graph, where vsnprintf costs more than making the tensor.
static size_t nabla_name_format_plain(char * out, size_t cap, const char * fmt, va_list args) {
    size_t n = 0;
    // One byte is held back for the terminator, so cap must be at least 1. After the buffer is
    // full the loop still walks the format and takes its arguments, it merely stops writing.
    const size_t last = cap - 1;
    auto put_text = [&](const char * s) {
        while (*s != '\0' && n < last) {
            out[n++] = *s++;
        }
    };
    auto put_number = [&](unsigned long long v, bool negative) {
        // Digits come out lowest first and are then read backwards: 120 is stored as 0, 2, 1. The
        // do loop makes a value of 0 print one digit. A 64-bit number has at most 20 digits, so 24
        // places suffice.
        char digits[24];
        int nd = 0;
        do {
            digits[nd++] = (char) ('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (negative && n < last) {
            out[n++] = '-';
        }
        while (nd > 0 && n < last) {
            out[n++] = digits[--nd];
        }
    };
    for (const char * p = fmt; *p != '\0'; p++) {
        if (*p != '%') {
            if (n < last) {
                out[n++] = *p;
            }
            continue;
        }
        p++;
        switch (*p) {
            case 's': {
                const char * s = va_arg(args, const char *);
                // A null string prints the text that glibc's printf uses.
                put_text(s != nullptr ? s : "(null)");
                break;
            }
            case 'd': {
                const int v = va_arg(args, int);
                // Negating in unsigned arithmetic also works for INT_MIN, where -v would overflow.
                // For -5 the cast gives 2^64 - 5, and 0 minus that wraps to 5; the sign is passed
                // separately.
                put_number(v < 0 ? 0ull - (unsigned long long) (long long) v : (unsigned long long) v, v < 0);
                break;
            }
            case 'u': put_number(va_arg(args, unsigned int), false); break;
            case 'z':
                // Skips the z; the loop's own step then passes the u. nabla_name_format_is_plain
                // has already made sure that the u is there.
                p++;
                put_number(va_arg(args, size_t), false);
                break;
            // Reached for %% alone, because the format was checked beforehand. It takes no
            // argument.
            default:
                if (n < last) {
                    out[n++] = '%';
                }
                break;
        }
    }
    out[n] = '\0';
    return n;
}

struct nabla_tensor * nabla_format_name(struct nabla_tensor * tensor, const char * fmt, ...) {
    // format into a separate buffer: the arguments may point into the name itself
    char name[sizeof(tensor->name)];
    va_list args;
    va_start(args, fmt);
    if (nabla_name_format_is_plain(fmt)) {
        const size_t n = nabla_name_format_plain(name, sizeof(name), fmt, args);
        va_end(args);
        // n does not count the terminator, hence the extra byte. The formatter stops at
        // sizeof(name) - 1, so the copy stays inside the name field.
        memcpy(tensor->name, name, n + 1);
        return tensor;
    }
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    memcpy(tensor->name, name, sizeof(name));
    tensor->name[sizeof(tensor->name) - 1] = '\0';
    return tensor;
}

void nabla_set_input(struct nabla_tensor * tensor) {
    // An input is filled from outside, so it may not be the result of an operation.
    NABLA_ASSERT(tensor->op == NABLA_OP_NONE);
    tensor->flags |= NABLA_TENSOR_FLAG_INPUT;
}

// A view's values live in its source's memory, so the mark is carried to the source as well;
// keeping the view alone would not protect the bytes behind it.
void nabla_set_output(struct nabla_tensor * tensor) {
    for (struct nabla_tensor * t = tensor; t != nullptr; t = t->view_src) {
        t->flags |= NABLA_TENSOR_FLAG_OUTPUT;
    }
}

// A plain cast without a check of the type: the caller must know that the tensor is f32 and that
// its data is reachable and not null.
float * nabla_get_data_f32(const struct nabla_tensor * tensor) {
    return (float *) tensor->data;
}

// Releases the buffers and contexts first, since their pointers are read from opt_ctx. The record
// itself goes to free, so it must come from the malloc family, and no destructors run for its
// fields. Null entries in arrays are harmless to free.
void nabla_opt_free(nabla_opt_context_t opt_ctx) {
    if (opt_ctx == nullptr) {
        return;
    }
    nabla_backend_buffer_free(opt_ctx->buf_static);
    nabla_backend_buffer_free(opt_ctx->buf_cpu);
    nabla_free(opt_ctx->ctx_static);
    nabla_free(opt_ctx->ctx_cpu);
    nabla_free(opt_ctx->ctx_compute);
    for (void * a : opt_ctx->arrays) {
        free(a);
    }
    free(opt_ctx);
}

// =============================================================================================
// hash set
// =============================================================================================

// The hash set sizes.
static constexpr size_t NABLA_HASH_PRIMES[] = {
    2,       3,       5,        11,       17,       37,        67,        131,       257,        521,       1031,
    2053,    4099,    8209,     16411,    32771,    65537,     131101,    262147,    524309,     1048583,   2097169,
    4194319, 8388617, 16777259, 33554467, 67108879, 134217757, 268435459, 536870923, 1073741827, 2147483659};
static constexpr size_t NABLA_N_HASH_PRIMES = sizeof(NABLA_HASH_PRIMES) / sizeof(NABLA_HASH_PRIMES[0]);

// Binary search for the first listed prime that is large enough: 1000 gives 1031 and 0 gives 2.
// Beyond the last entry it falls back to min_sz | 1, an odd number that need not be prime.
size_t nabla_hash_size(size_t min_sz) {
    const size_t * primes = NABLA_HASH_PRIMES;
    const size_t n_primes = NABLA_N_HASH_PRIMES;

    // smallest prime >= min_sz
    size_t l = 0;
    size_t r = n_primes;
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return l < n_primes ? primes[l] : (min_sz | 1);
}

// keys stays uninitialised because a slot counts only if its bit in used is set, and those bits
// start at zero. Release the set with nabla_hash_set_free.
struct nabla_hash_set nabla_hash_set_new(size_t size) {
    size = nabla_hash_size(size);
    struct nabla_hash_set result;
    result.size = size;
    result.keys = (struct nabla_tensor **) nabla_malloc(sizeof(struct nabla_tensor *) * size);
    result.used = (uint32_t *) nabla_calloc(nabla_bitset_size(size), sizeof(uint32_t));
    return result;
}

// For sets from nabla_hash_set_new. A graph's visited set lies inside the context's pool and must
// not be passed here.
void nabla_hash_set_free(struct nabla_hash_set * hash_set) {
    free(hash_set->used);
    free(hash_set->keys);
}

// Clears the bits and leaves old pointers in keys, so a key may be read only after its bit has
// been tested.
void nabla_hash_set_reset(struct nabla_hash_set * hash_set) {
    memset(hash_set->used, 0, sizeof(uint32_t) * nabla_bitset_size(hash_set->size));
}

// h % size by a multiplication when size is one of the table's primes (always, for sets made by
// nabla_hash_set_new): a division per lookup is a sizeable part of graph building, which looks
// tensors up several times per node.
template <size_t... I> static inline size_t nabla_hash_reduce_impl(size_t h, size_t size, std::index_sequence<I...>) {
    size_t r = 0;
    // The chain of || stops at the first matching prime, and the comma expression stores the
    // remainder before yielding true. Each branch divides by a constant, which the compiler can
    // turn into a multiplication. known is needed separately because 0 is a valid remainder.
    const bool known = ((size == NABLA_HASH_PRIMES[I] ? (r = h % NABLA_HASH_PRIMES[I], true) : false) || ...);
    return known ? r : h % size;
}

static inline size_t nabla_hash_reduce(size_t h, size_t size) {
    return nabla_hash_reduce_impl(h, size, std::make_index_sequence<NABLA_N_HASH_PRIMES>{});
}

// Returns the slot that holds key or, if it is absent, the free slot where it belongs; the caller
// tells them apart by the used bit. Nothing is inserted. With size 5 and a start at 3, occupied
// slots 3 and 4 lead on to slot 0. A full round gives NABLA_HASHSET_FULL. Clearing a single bit
// would cut the probe path of keys stored behind it.
size_t nabla_hash_find(const struct nabla_hash_set * hash_set, const struct nabla_tensor * key) {
    const size_t h = nabla_hash_reduce(nabla_hash(key), hash_set->size);

    // linear probing (wrapping by comparison: a division per probe is costly)
    size_t i = h;
    while (nabla_bitset_get(hash_set->used, i) && hash_set->keys[i] != key) {
        if (++i == hash_set->size) {
            i = 0;
        }
        if (i == h) {
            return NABLA_HASHSET_FULL;
        }
    }
    return i;
}

// =============================================================================================
// computation graph
// =============================================================================================

static size_t nabla_align_up(size_t offset, size_t align) {
    // Division rather than masking, so align need not be a power of two: 13 aligned to 8 is (13 +
    // 7) / 8 * 8 = 16.
    return (offset + align - 1) / align * align;
}

// Offsets of the graph's arrays inside its pool object, counted from the graph record.
struct nabla_graph_layout {
    size_t hash_size;
    size_t nodes, leafs, use_counts, keys, grads, grad_accs, used, end;
};

// One place computes the offsets for both the size queries and nabla_new_graph_custom, so the
// space reserved and the space used cannot drift apart. The array order here is the memory layout.
static struct nabla_graph_layout nabla_graph_get_layout(size_t size, bool grads) {
    struct nabla_graph_layout l = {};
    // A graph holds up to size nodes and size leafs, so the hash set needs room for twice that
    // many tensors. A size of 100 asks for 200 slots and gets 257.
    l.hash_size = nabla_hash_size(size * 2);

    size_t off = sizeof(struct nabla_cgraph);
    off = nabla_align_up(off, alignof(struct nabla_tensor *)); l.nodes      = off; off += size * sizeof(struct nabla_tensor *);
    off = nabla_align_up(off, alignof(struct nabla_tensor *)); l.leafs      = off; off += size * sizeof(struct nabla_tensor *);
    off = nabla_align_up(off, alignof(int32_t));               l.use_counts = off; off += l.hash_size * sizeof(int32_t);
    off = nabla_align_up(off, alignof(struct nabla_tensor *)); l.keys       = off; off += l.hash_size * sizeof(struct nabla_tensor *);
    if (grads) {
        off = nabla_align_up(off, alignof(struct nabla_tensor *)); l.grads     = off; off += l.hash_size * sizeof(struct nabla_tensor *);
        off = nabla_align_up(off, alignof(struct nabla_tensor *)); l.grad_accs = off; off += l.hash_size * sizeof(struct nabla_tensor *);
    }
    off = nabla_align_up(off, alignof(uint32_t)); l.used = off; off += nabla_bitset_size(l.hash_size) * sizeof(uint32_t);
    l.end = off;
    return l;
}

size_t nabla_graph_nbytes(size_t size, bool grads) {
    return nabla_graph_get_layout(size, grads).end;
}

// Pool space for a whole graph, including the object header and the padding that nabla_new_object
// adds. Use it with nabla_tensor_overhead to work out a context's mem_size.
size_t nabla_graph_overhead_custom(size_t size, bool grads) {
    return NABLA_OBJECT_SIZE + NABLA_PAD(nabla_graph_nbytes(size, grads), NABLA_MEM_ALIGN);
}

size_t nabla_graph_overhead(void) {
    return nabla_graph_overhead_custom(NABLA_DEFAULT_GRAPH_SIZE, false);
}

struct nabla_cgraph * nabla_new_graph_custom(struct nabla_context * ctx, size_t size, bool grads) {
    // the graph's counters are 32-bit
    NABLA_ASSERT(size <= INT32_MAX);
    const struct nabla_graph_layout l = nabla_graph_get_layout(size, grads);
    struct nabla_object * obj = nabla_new_object(ctx, NABLA_OBJECT_TYPE_GRAPH, l.end);
    NABLA_ASSERT(obj);
    char * base = (char *) ctx->mem_buffer + obj->offs;
    struct nabla_cgraph * cgraph = (struct nabla_cgraph *) base;

    cgraph->size       = (int32_t) size;
    cgraph->n_nodes    = 0;
    cgraph->n_leafs    = 0;
    cgraph->nodes      = (struct nabla_tensor **) (base + l.nodes);
    cgraph->leafs      = (struct nabla_tensor **) (base + l.leafs);
    cgraph->use_counts = (int32_t *) (base + l.use_counts);
    // Without gradients the layout leaves these offsets at 0, which would point at the graph
    // record itself, so the pointers are set to null instead.
    cgraph->grads      = grads ? (struct nabla_tensor **) (base + l.grads) : nullptr;
    cgraph->grad_accs  = grads ? (struct nabla_tensor **) (base + l.grad_accs) : nullptr;
    cgraph->visited_hash_set.size = l.hash_size;
    cgraph->visited_hash_set.keys = (struct nabla_tensor **) (base + l.keys);
    cgraph->visited_hash_set.used = (uint32_t *) (base + l.used);
    cgraph->order = NABLA_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT;
    cgraph->uid   = 0;

    // Pool memory may be recycled, so the bits must be cleared before the first lookup. keys and
    // use_counts need no clearing: nabla_graph_visit writes both when it takes a slot. The
    // gradient arrays get no such first write there, hence the explicit zeroing below.
    nabla_hash_set_reset(&cgraph->visited_hash_set);
    if (grads) {
        memset(cgraph->grads,     0, l.hash_size * sizeof(struct nabla_tensor *));
        memset(cgraph->grad_accs, 0, l.hash_size * sizeof(struct nabla_tensor *));
    }
    return cgraph;
}

struct nabla_cgraph * nabla_new_graph(struct nabla_context * ctx) {
    return nabla_new_graph_custom(ctx, NABLA_DEFAULT_GRAPH_SIZE, false);
}

// Walks the sources depth first and appends the node after them, so the nodes array is a valid
// order of evaluation. Returns the node's hash slot, which the calling level uses to count the
// use. The recursion is as deep as the longest chain of sources.
static size_t nabla_graph_visit(struct nabla_cgraph * cgraph, struct nabla_tensor * node, bool compute) {
    if (node->op != NABLA_OP_NONE && compute) {
        node->flags |= NABLA_TENSOR_FLAG_COMPUTE;
    }

    const size_t node_hash_pos = nabla_hash_find(&cgraph->visited_hash_set, node);
    NABLA_ASSERT(node_hash_pos != NABLA_HASHSET_FULL);

    if (nabla_bitset_get(cgraph->visited_hash_set.used, node_hash_pos)) {
        // already visited; a later compute request must still reach ancestors added without it
        if (compute) {
            // Descends only into sources that lack the flag, on the basis that a flagged tensor
            // had its own sources handled. Use counts stay as they are, since the links from this
            // node were counted on its first visit.
            for (int i = 0; i < NABLA_MAX_SRC; ++i) {
                struct nabla_tensor * src = node->src[i];
                if (src && !(src->flags & NABLA_TENSOR_FLAG_COMPUTE)) {
                    nabla_graph_visit(cgraph, src, true);
                }
            }
        }
        return node_hash_pos;
    }

    // Marked before the sources are visited. nabla_cast makes a tensor its own source; with the
    // mark in place that link returns at once instead of recursing without end.
    nabla_bitset_set(cgraph->visited_hash_set.used, node_hash_pos);
    cgraph->visited_hash_set.keys[node_hash_pos] = node;
    cgraph->use_counts[node_hash_pos] = 0;

    for (int i = 0; i < NABLA_MAX_SRC; ++i) {
        const int k = cgraph->order == NABLA_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? (NABLA_MAX_SRC - 1 - i) : i;
        struct nabla_tensor * src = node->src[k];
        if (src) {
            const size_t src_hash_pos = nabla_graph_visit(cgraph, src, compute);
            // Counts links, not distinct readers: mul(x, x) adds 2 to x. The fusion checks compare
            // against this number.
            cgraph->use_counts[src_hash_pos]++;
        }
    }

    // Tensors without an operation are leafs, except parameters, which are listed among the nodes.
    // Both lists have the same limit, checked separately.
    if (node->op == NABLA_OP_NONE && !(node->flags & NABLA_TENSOR_FLAG_PARAM)) {
        NABLA_ASSERT(cgraph->n_leafs < cgraph->size);
        if (node->name[0] == '\0') {
            nabla_format_name(node, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        NABLA_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') {
            // The number is the position in the list, so automatic names depend on the order in
            // which the graph was expanded. A name that is already set stays.
            nabla_format_name(node, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        cgraph->n_nodes++;
    }

    return node_hash_pos;
}

// Adds the tensor and whatever it depends on that the graph does not hold yet; repeated calls
// extend the same graph. Nothing new may appear, for a leaf or a tensor already present, and then
// the check on the last node does not apply.
static void nabla_graph_expand_impl(struct nabla_cgraph * cgraph, struct nabla_tensor * tensor, bool compute) {
    const int n0 = cgraph->n_nodes;
    nabla_graph_visit(cgraph, tensor, compute);
    const int n_new = cgraph->n_nodes - n0;
    if (n_new > 0) {
        // the expanded tensor must be the last node
        NABLA_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

void nabla_graph_expand(struct nabla_cgraph * cgraph, struct nabla_tensor * tensor) {
    nabla_graph_expand_impl(cgraph, tensor, true);
}

// Places the tensors in the graph without marking them for computation. A later nabla_graph_expand
// that reaches them sets the flag without adding them twice.
void nabla_graph_expand_no_compute(struct nabla_cgraph * cgraph, struct nabla_tensor * tensor) {
    nabla_graph_expand_impl(cgraph, tensor, false);
}

// Puts each candidate into the graph but marks only the chosen one, with its ancestors, for
// computation. The order of the nodes is therefore the same whichever idx is picked. An ancestor
// shared with an earlier, unmarked candidate gets its flag through the revisit branch of
// nabla_graph_visit.
struct nabla_tensor * nabla_graph_expand_select(struct nabla_cgraph * cgraph, struct nabla_tensor ** tensors, int n_tensors, int idx) {
    NABLA_ASSERT(idx >= 0 && idx < n_tensors);
    for (int i = 0; i < n_tensors; i++) {
        nabla_graph_expand_impl(cgraph, tensors[i], i == idx);
    }
    return tensors[idx];
}

// A window on nodes i0 up to but not including i1, sharing the arrays of cgraph0 and so valid only
// as long as that graph. Size 0 makes an attempt to append a node fail its assertion. The shared
// hash set and use counts keep the fusion checks working, with uses counted over the whole
// original graph.
struct nabla_cgraph nabla_graph_view(struct nabla_cgraph * cgraph0, int i0, int i1) {
    struct nabla_cgraph cgraph;
    cgraph.size             = 0;
    cgraph.n_nodes          = i1 - i0;
    cgraph.n_leafs          = 0;
    cgraph.nodes            = cgraph0->nodes + i0;
    cgraph.grads            = nullptr;
    cgraph.grad_accs        = nullptr;
    cgraph.leafs            = nullptr;
    cgraph.use_counts       = cgraph0->use_counts;
    cgraph.visited_hash_set = cgraph0->visited_hash_set;
    cgraph.order            = cgraph0->order;
    cgraph.uid              = 0;
    return cgraph;
}

// Negative indices count from the end, so -1 is the last node; an index outside the graph aborts.
struct nabla_tensor * nabla_graph_node(struct nabla_cgraph * cgraph, int i) {
    if (i < 0) {
        NABLA_ASSERT(cgraph->n_nodes + i >= 0);
        return cgraph->nodes[cgraph->n_nodes + i];
    }
    NABLA_ASSERT(i < cgraph->n_nodes);
    return cgraph->nodes[i];
}

int nabla_graph_n_nodes(struct nabla_cgraph * cgraph) {
    return cgraph->n_nodes;
}

// Leafs are searched before nodes, so with equal names the leaf wins. Returns null if neither list
// has the name.
struct nabla_tensor * nabla_graph_get_tensor(const struct nabla_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct nabla_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct nabla_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

static std::atomic<int32_t> g_graph_uid{1};

int64_t nabla_graph_next_uid(void) {
    // fetch_add returns the value before the increment, so the first id is 1. New graphs and graph
    // views start with uid 0, which stays distinct from the first ids handed out.
    return (int64_t) g_graph_uid.fetch_add(1);
}

// A tensor the graph does not contain has no counted uses and gives 0. The used bit must be
// tested, because a lookup for an absent key can return a free slot with a stale count.
static int nabla_node_get_use_count(const struct nabla_cgraph * cgraph, const struct nabla_tensor * node) {
    const size_t pos = nabla_hash_find(&cgraph->visited_hash_set, node);
    if (pos == NABLA_HASHSET_FULL || !nabla_bitset_get(cgraph->visited_hash_set.used, pos)) {
        return 0;
    }
    return cgraph->use_counts[pos];
}

static bool nabla_buffer_holds_weights(const struct nabla_tensor * t) {
    return t->buffer != nullptr && nabla_backend_buffer_get_usage(t->buffer) == NABLA_BACKEND_BUFFER_USAGE_WEIGHTS;
}

// Decides whether the listed nodes can be computed as one operation. Nodes must match ops in order
// and be marked for computation; those not named in outputs must be invisible outside the group,
// since their own results would no longer be produced. List producers before their consumers, as
// uses are looked for only in later entries.
bool nabla_can_fuse_subgraph(const struct nabla_cgraph * cgraph, const int * node_idxs, int count,
                             const enum nabla_op * ops, const int * outputs, int num_outputs) {
    NABLA_ASSERT(outputs && num_outputs > 0);

    for (int i = 0; i < count; ++i) {
        if (node_idxs[i] >= cgraph->n_nodes) {
            return false;
        }
        const struct nabla_tensor * node = cgraph->nodes[node_idxs[i]];

        if (node->op != ops[i]) {
            return false;
        }
        if ((node->flags & NABLA_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }

        bool is_output = false;
        for (int j = 0; j < num_outputs; ++j) {
            if (outputs[j] >= cgraph->n_nodes) {
                break;
            }
            if (node_idxs[i] == outputs[j]) {
                is_output = true;
                break;
            }
        }
        // A declared output may be read from outside the group, so the tests on outside uses and
        // views do not apply to it.
        if (is_output) {
            continue;
        }

        if (node->flags & NABLA_TENSOR_FLAG_OUTPUT) {
            return false;
        }

        // every use of an intermediate must be inside the fused group
        int subgraph_uses = 0;
        for (int j = i + 1; j < count; ++j) {
            if (node_idxs[j] >= cgraph->n_nodes) {
                continue;   // rejected when its turn comes; never read past the nodes
            }
            const struct nabla_tensor * other = cgraph->nodes[node_idxs[j]];
            for (int s = 0; s < NABLA_MAX_SRC; s++) {
                if (other->src[s] == node) {
                    subgraph_uses++;
                }
            }
        }
        // Both sides count source links, so a consumer that uses the node twice adds 2 to each. A
        // larger total in the graph means that something outside the group reads this
        // intermediate.
        if (subgraph_uses != nabla_node_get_use_count(cgraph, node)) {
            return false;
        }

        // an intermediate that views memory outside the group must view weights
        for (const struct nabla_tensor * view_src = node->view_src; view_src != nullptr; view_src = view_src->view_src) {
            bool in_group = false;
            for (int j = 0; j < count; ++j) {
                if (node_idxs[j] < cgraph->n_nodes && cgraph->nodes[node_idxs[j]] == view_src) {
                    in_group = true;
                    break;
                }
            }
            if (in_group) {
                continue;
            }
            if (!nabla_buffer_holds_weights(view_src) || (view_src->flags & NABLA_TENSOR_FLAG_PARAM)) {
                return false;
            }
        }
    }
    return true;
}

// The stricter form for a run of neighbouring nodes, such as MUL at i followed by ADD at i + 1.
// Each node after the first must take the one before it as source 0 or 1 and have the same shape,
// and each result but the last must serve its successor alone.
bool nabla_can_fuse(const struct nabla_cgraph * cgraph, int i, const enum nabla_op * ops, int n) {
    if (i < 0 || n < 1 || i + n > cgraph->n_nodes) {
        return false;
    }
    const struct nabla_hash_set * visited = &cgraph->visited_hash_set;

    for (int k = 0; k < n; k++) {
        const struct nabla_tensor * node = cgraph->nodes[i + k];
        if (node->op != ops[k] || (node->flags & NABLA_TENSOR_FLAG_COMPUTE) == 0) {
            return false;
        }
        if (k < n - 1) {
            // the intermediate result must have no reader outside the chain
            if (visited->size == 0 || cgraph->use_counts == nullptr) {
                return false;
            }
            const size_t pos = nabla_hash_find(visited, node);
            if (pos == NABLA_HASHSET_FULL || !nabla_bitset_get(visited->used, pos) || visited->keys[pos] != node) {
                return false;
            }
            // One use here and the source test in the next round together show that the single
            // reader is the next node. An add(x, x) is refused, because it counts as two uses.
            if (cgraph->use_counts[pos] != 1) {
                return false;
            }
            // A view writes into memory that belongs to another tensor, and an output is read
            // after the graph ran; both need the intermediate value actually stored.
            if (node->view_src != nullptr || (node->flags & NABLA_TENSOR_FLAG_OUTPUT) != 0) {
                return false;
            }
        }
        if (k > 0) {
            const struct nabla_tensor * prev = cgraph->nodes[i + k - 1];
            if (node->src[0] != prev && node->src[1] != prev) {
                return false;
            }
            if (!nabla_are_same_shape(node, prev)) {
                return false;
            }
        }
    }
    return true;
}

// =============================================================================================
// views and layout operations
// =============================================================================================

static struct nabla_tensor * nabla_view_impl(struct nabla_context * ctx, struct nabla_tensor * a, int n_dims,
                                             const int64_t * ne, const size_t * nb, size_t offset) {
    // Callers that pass strides set nb[0] to the type size, so the source's elements must be
    // adjacent along dimension 0. A transposed matrix fails this check and needs nabla_cont first.
    NABLA_ASSERT(nb == NULL || a->nb[0] == nabla_type_size(a->type));

    struct nabla_tensor * result = nabla_new_tensor_impl(ctx, a->type, n_dims, ne, nb, a, offset);
    nabla_format_name(result, "%s (view)", a->name);

    // This is the offset relative to a. result->view_offs can differ: if a is itself a view, it is
    // relative to the root tensor.
    nabla_set_op_params_u64(result, 0, (uint64_t) offset);

    result->op     = NABLA_OP_VIEW;
    result->src[0] = a;

    return result;
}

struct nabla_tensor * nabla_view_1d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, size_t offset) {
    return nabla_view_impl(ctx, a, 1, &ne0, nullptr, offset);
}

// Strides and offset are in bytes. To take 3 x 2 elements from a 10 x 10 f32 matrix, starting at
// column 4 of row 1, pass the source's row stride nb1 = 40 and offset 1 * 40 + 4 * 4 = 56.
struct nabla_tensor * nabla_view_2d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, size_t nb1, size_t offset) {
    const int64_t ne[2] = { ne0, ne1 };
    // Four strides are needed even for two dimensions. The upper two have length 1, and giving
    // them the size of the whole block keeps the strides in rising order.
    const size_t  nb[4] = { nabla_type_size(a->type), nb1, nb1 * (size_t) ne1, nb1 * (size_t) ne1 };
    return nabla_view_impl(ctx, a, 2, ne, nb, offset);
}

struct nabla_tensor * nabla_view_3d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset) {
    const int64_t ne[3] = { ne0, ne1, ne2 };
    const size_t  nb[4] = { nabla_type_size(a->type), nb1, nb2, nb2 * (size_t) ne2 };
    return nabla_view_impl(ctx, a, 3, ne, nb, offset);
}

struct nabla_tensor * nabla_view_4d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset) {
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    const size_t  nb[4] = { nabla_type_size(a->type), nb1, nb2, nb3 };
    return nabla_view_impl(ctx, a, 4, ne, nb, offset);
}

// Passing no strides gives the new shape dense ones over the same memory. That is correct only for
// a source without gaps and in natural order, which the public variants assert first.
static struct nabla_tensor * nabla_reshape_impl(struct nabla_context * ctx, struct nabla_tensor * a, int n_dims, const int64_t * ne) {
    struct nabla_tensor * result = nabla_new_tensor_impl(ctx, a->type, n_dims, ne, nullptr, a, 0);
    nabla_format_name(result, "%s (reshaped)", a->name);

    result->op     = NABLA_OP_RESHAPE;
    result->src[0] = a;

    return result;
}

// Reinterprets the memory without copying, so the element count must stay the same. For a permuted
// tensor or one with gaps, go through nabla_cont or use its sized variants, which take a new shape
// directly.
struct nabla_tensor * nabla_reshape_1d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0) {
    NABLA_ASSERT(nabla_is_contiguous(a));
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == ne0, a, nullptr);
    const int64_t ne[1] = { ne0 };
    return nabla_reshape_impl(ctx, a, 1, ne);
}

struct nabla_tensor * nabla_reshape_2d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1) {
    NABLA_ASSERT(nabla_is_contiguous(a));
    // the report quotes the check as written
    // clang-format off
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == ne0*ne1, a, nullptr);
    // clang-format on
    const int64_t ne[2] = { ne0, ne1 };
    return nabla_reshape_impl(ctx, a, 2, ne);
}

struct nabla_tensor * nabla_reshape_3d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    NABLA_ASSERT(nabla_is_contiguous(a));
    // the report quotes the check as written
    // clang-format off
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == ne0*ne1*ne2, a, nullptr);
    // clang-format on
    const int64_t ne[3] = { ne0, ne1, ne2 };
    return nabla_reshape_impl(ctx, a, 3, ne);
}

struct nabla_tensor * nabla_reshape_4d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    NABLA_ASSERT(nabla_is_contiguous(a));
    // the report quotes the check as written
    // clang-format off
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == ne0*ne1*ne2*ne3, a, nullptr);
    // clang-format on
    const int64_t ne[4] = { ne0, ne1, ne2, ne3 };
    return nabla_reshape_impl(ctx, a, 4, ne);
}

// Each axis tells where a dimension of a goes, not where one of the result comes from. Axes (2, 0,
// 1, 3) on a shape {2, 3, 4, 5} send 2 to place 2, 3 to place 0 and 4 to place 1, giving {3, 4, 2,
// 5}. No data moves.
struct nabla_tensor * nabla_permute(struct nabla_context * ctx, struct nabla_tensor * a, int axis0, int axis1, int axis2, int axis3) {
    NABLA_ASSERT(axis0 >= 0 && axis0 < NABLA_MAX_DIMS);
    NABLA_ASSERT(axis1 >= 0 && axis1 < NABLA_MAX_DIMS);
    NABLA_ASSERT(axis2 >= 0 && axis2 < NABLA_MAX_DIMS);
    NABLA_ASSERT(axis3 >= 0 && axis3 < NABLA_MAX_DIMS);

    // Together with the range checks this makes the axes a true permutation. A repeated axis would
    // overwrite one dimension and leave another with the value copied from a.
    NABLA_ASSERT(axis0 != axis1);
    NABLA_ASSERT(axis0 != axis2);
    NABLA_ASSERT(axis0 != axis3);
    NABLA_ASSERT(axis1 != axis2);
    NABLA_ASSERT(axis1 != axis3);
    NABLA_ASSERT(axis2 != axis3);

    struct nabla_tensor * result = nabla_view_tensor(ctx, a);
    nabla_format_name(result, "%s (permuted)", a->name);

    const int axes[4] = { axis0, axis1, axis2, axis3 };
    // Length and stride move as a pair, so an element is still found at its old address under its
    // new indices.
    for (int k = 0; k < NABLA_MAX_DIMS; k++) {
        result->ne[axes[k]] = a->ne[k];
        result->nb[axes[k]] = a->nb[k];
    }

    result->op     = NABLA_OP_PERMUTE;
    result->src[0] = a;

    // The axes are kept as parameters because the finished shape and strides do not show them when
    // lengths are equal.
    for (int k = 0; k < NABLA_MAX_DIMS; k++) {
        nabla_set_op_params_i32(result, (uint32_t) k, axes[k]);
    }

    return result;
}

struct nabla_tensor * nabla_transpose(struct nabla_context * ctx, struct nabla_tensor * a) {
    struct nabla_tensor * result = nabla_view_tensor(ctx, a);
    nabla_format_name(result, "%s (transposed)", a->name);

    // An f32 matrix with ne {3, 2} and nb {4, 12} becomes ne {2, 3} with nb {12, 4}. The values
    // are read from a, since the result's fields are being overwritten. Dimensions 2 and 3 stay as
    // the view copied them.
    result->ne[0] = a->ne[1];
    result->ne[1] = a->ne[0];
    result->nb[0] = a->nb[1];
    result->nb[1] = a->nb[0];

    result->op     = NABLA_OP_TRANSPOSE;
    result->src[0] = a;

    return result;
}

// Gives a tensor with dense strides and storage of its own, to be filled when the graph runs. This
// is the usual step between a permute and a reshape, which insists on contiguous memory.
struct nabla_tensor * nabla_cont(struct nabla_context * ctx, struct nabla_tensor * a) {
    return nabla_cont_4d(ctx, a, a->ne[0], a->ne[1], a->ne[2], a->ne[3]);
}

struct nabla_tensor * nabla_cont_1d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0) {
    return nabla_cont_4d(ctx, a, ne0, 1, 1, 1);
}

struct nabla_tensor * nabla_cont_2d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1) {
    return nabla_cont_4d(ctx, a, ne0, ne1, 1, 1);
}

struct nabla_tensor * nabla_cont_3d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2) {
    return nabla_cont_4d(ctx, a, ne0, ne1, ne2, 1);
}

// Only the element count has to match, so the copy can take a new shape in the same step. Unlike a
// reshape it accepts a source that is permuted or has gaps.
struct nabla_tensor * nabla_cont_4d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
    // the report quotes the check as written
    // clang-format off
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == (ne0*ne1*ne2*ne3), a, nullptr);
    // clang-format on

    struct nabla_tensor * result = nabla_new_tensor_4d(ctx, a->type, ne0, ne1, ne2, ne3);
    nabla_format_name(result, "%s (cont)", a->name);

    result->op     = NABLA_OP_CONT;
    result->src[0] = a;

    return result;
}

// Types and shapes of a and b may differ as long as the element counts agree. The copy is an
// operation like the others: it happens only if the returned tensor, not just b, is expanded into
// a graph.
struct nabla_tensor * nabla_cpy(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b) {
    NABLA_ASSERT_OPERANDS(nabla_nelements(a) == nabla_nelements(b), a, b);

    // the result writes into b's memory
    struct nabla_tensor * result = nabla_view_tensor(ctx, b);
    if (strlen(b->name) > 0) {
        nabla_format_name(result, "%s (copy of %s)", b->name, a->name);
    } else {
        nabla_format_name(result, "%s (copy)", a->name);
    }

    result->op     = NABLA_OP_CPY;
    result->src[0] = a;
    // Keeping b as a source puts it and whatever produces it ahead of the copy in the graph.
    result->src[1] = b;

    return result;
}

// A copy into a new tensor of the wanted type, with a's shape and dense strides. The op is CPY, as
// in nabla_cpy, but no existing tensor is written to.
struct nabla_tensor * nabla_cast(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_type type) {
    struct nabla_tensor * result = nabla_new_tensor(ctx, type, NABLA_MAX_DIMS, a->ne);
    nabla_format_name(result, "%s (copy)", a->name);

    result->op     = NABLA_OP_CPY;
    result->src[0] = a;
    // CPY expects its destination in src[1], and here that is the result itself. nabla_graph_visit
    // copes with the loop, but it counts as one use, so a cast with one outside reader has a count
    // of 2 and is not accepted as an intermediate by nabla_can_fuse.
    result->src[1] = result;

    return result;
}

// The result has its own dense storage even if a is a view. No name is set here, so the graph
// assigns one of the form node_N when the tensor is expanded.
struct nabla_tensor * nabla_dup(struct nabla_context * ctx, struct nabla_tensor * a) {
    struct nabla_tensor * result = nabla_dup_tensor(ctx, a);

    result->op     = NABLA_OP_DUP;
    result->src[0] = a;

    return result;
}
