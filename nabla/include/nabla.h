#pragma once
// nabla: tensors, element types, computation graphs and the process-wide services they rest on.
//
// Tensors and graphs live in a context's memory pool and are never freed one by one. A violated
// precondition is a programming error: the library reports "file:line: NABLA_ASSERT(expr) failed"
// on standard error and aborts. Recoverable failures return null/false and log one line.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// constants and small macros
// ---------------------------------------------------------------------------------------------

#define NABLA_MAX_DIMS            4
#define NABLA_MAX_SRC             10
#define NABLA_MAX_OP_PARAMS       64   // bytes: 16 signed 32-bit words
#define NABLA_MAX_NAME            64
#define NABLA_MEM_ALIGN           16
#define NABLA_DEFAULT_GRAPH_SIZE  2048
#define NABLA_MAX_N_THREADS       512
#define NABLA_HASHSET_FULL        ((size_t) -1)

#define NABLA_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

#define NABLA_UNUSED(x) (void) (x)

#if defined(__GNUC__) || defined(__clang__)
#    define NABLA_NORETURN __attribute__((noreturn))
#    define NABLA_ATTRIBUTE_FORMAT(fmt_idx, args_idx) __attribute__((format(printf, fmt_idx, args_idx)))
#    define NABLA_LIKELY(x)   __builtin_expect(!!(x), 1)
#    define NABLA_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#    define NABLA_NORETURN
#    define NABLA_ATTRIBUTE_FORMAT(fmt_idx, args_idx)
#    define NABLA_LIKELY(x)   (x)
#    define NABLA_UNLIKELY(x) (x)
#endif

// ---------------------------------------------------------------------------------------------
// diagnostics, memory, files, timers
// ---------------------------------------------------------------------------------------------

// Prints "file:line: <message>" to stderr and aborts; never returns.
NABLA_NORETURN void nabla_abort(const char * file, int line, const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(3, 4);

#define NABLA_ABORT(...) nabla_abort(__FILE__, __LINE__, __VA_ARGS__)

// A failed check on this thread calls the thread's abort hook, when one is set, with the report
// "file:line: message" and, for a check of an operation's operands, the two operands (either may
// be null). A hook that returns lets the process abort as before; a C++ hook may instead throw, so a
// graph builder unwinds out of an operation whose weights do not fit and refuses them. Returns the
// hook set before; its user data goes to *prev_user_data when that is not null.
typedef void (*nabla_abort_hook)(const char * report, const struct nabla_tensor * a, const struct nabla_tensor * b,
                                 void * user_data);
nabla_abort_hook nabla_set_thread_abort_hook(nabla_abort_hook hook, void * user_data, void ** prev_user_data);

// nabla_abort after naming the operands that failed a check, for the thread's abort hook.
NABLA_NORETURN void nabla_abort_operands(const char * file, int line, const struct nabla_tensor * a,
                                         const struct nabla_tensor * b, const char * fmt, ...)
    NABLA_ATTRIBUTE_FORMAT(5, 6);

#define NABLA_ASSERT(x) \
    do { \
        if (NABLA_UNLIKELY(!(x))) { \
            nabla_abort(__FILE__, __LINE__, "NABLA_ASSERT(%s) failed", #x); \
        } \
    } while (0)

enum nabla_log_level {
    NABLA_LOG_LEVEL_NONE  = 0,
    NABLA_LOG_LEVEL_DEBUG = 1,
    NABLA_LOG_LEVEL_INFO  = 2,
    NABLA_LOG_LEVEL_WARN  = 3,
    NABLA_LOG_LEVEL_ERROR = 4,
};

typedef void (*nabla_log_callback)(enum nabla_log_level level, const char * text, void * user_data);

void nabla_log_internal(enum nabla_log_level level, const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(2, 3);
// A null callback restores the default one (text to stderr, flushed).
void nabla_log_set(nabla_log_callback callback, void * user_data);
// Current callback (never null) and user data; either out-pointer may be null.
void nabla_log_get(nabla_log_callback * callback, void ** user_data);
// The default callback: writes the text unchanged to stderr.
void nabla_log_callback_default(enum nabla_log_level level, const char * text, void * user_data);

void * nabla_malloc(size_t size);
void * nabla_calloc(size_t num, size_t size);
void * nabla_aligned_malloc(size_t size);   // 64-byte aligned
void   nabla_aligned_free(void * ptr);

// UTF-8 to wide text, allocated with nabla_malloc (release with free); null and EINVAL when invalid.
wchar_t * nabla_utf8_to_wide(const char * str);
FILE *    nabla_fopen(const char * fname, const char * mode);

void    nabla_time_init(void);   // idempotent, thread-safe
int64_t nabla_time_ms(void);
int64_t nabla_time_us(void);

void nabla_critical_section_start(void);
void nabla_critical_section_end(void);

enum nabla_sched_priority {
    NABLA_SCHED_PRIO_LOW      = -1,
    NABLA_SCHED_PRIO_NORMAL   = 0,
    NABLA_SCHED_PRIO_MEDIUM   = 1,
    NABLA_SCHED_PRIO_HIGH     = 2,
    NABLA_SCHED_PRIO_REALTIME = 3,
};

struct nabla_threadpool_params {
    bool                      cpumask[NABLA_MAX_N_THREADS];
    int32_t                   n_threads;
    enum nabla_sched_priority prio;
    uint32_t                  poll;
    bool                      strict_cpu;
    bool                      paused;
};

struct nabla_threadpool_params nabla_threadpool_params_default(int n_threads);
void nabla_threadpool_params_init(struct nabla_threadpool_params * p, int n_threads);
bool nabla_threadpool_params_match(const struct nabla_threadpool_params * p0, const struct nabla_threadpool_params * p1);

typedef uint8_t nabla_guid[16];
typedef nabla_guid * nabla_guid_t;

bool nabla_guid_matches(nabla_guid_t guid_a, nabla_guid_t guid_b);

// ---------------------------------------------------------------------------------------------
// element types, operation codes, half-precision values
// ---------------------------------------------------------------------------------------------

enum nabla_type {
    NABLA_TYPE_F32      = 0,
    NABLA_TYPE_F16      = 1,
    NABLA_TYPE_Q4_0     = 2,
    NABLA_TYPE_Q4_1     = 3,
    // 4, 5 retired
    NABLA_TYPE_Q5_0     = 6,
    NABLA_TYPE_Q5_1     = 7,
    NABLA_TYPE_Q8_0     = 8,
    NABLA_TYPE_Q8_1     = 9,
    NABLA_TYPE_Q2_K     = 10,
    NABLA_TYPE_Q3_K     = 11,
    NABLA_TYPE_Q4_K     = 12,
    NABLA_TYPE_Q5_K     = 13,
    NABLA_TYPE_Q6_K     = 14,
    NABLA_TYPE_Q8_K     = 15,
    NABLA_TYPE_IQ2_XXS  = 16,
    NABLA_TYPE_IQ2_XS   = 17,
    NABLA_TYPE_IQ3_XXS  = 18,
    NABLA_TYPE_IQ1_S    = 19,
    NABLA_TYPE_IQ4_NL   = 20,
    NABLA_TYPE_IQ3_S    = 21,
    NABLA_TYPE_IQ2_S    = 22,
    NABLA_TYPE_IQ4_XS   = 23,
    NABLA_TYPE_I8       = 24,
    NABLA_TYPE_I16      = 25,
    NABLA_TYPE_I32      = 26,
    NABLA_TYPE_I64      = 27,
    NABLA_TYPE_F64      = 28,
    NABLA_TYPE_IQ1_M    = 29,
    NABLA_TYPE_BF16     = 30,
    // 31, 32, 33 retired
    NABLA_TYPE_TQ1_0    = 34,
    NABLA_TYPE_TQ2_0    = 35,
    // 36, 37, 38 retired
    NABLA_TYPE_MXFP4    = 39,
    NABLA_TYPE_NVFP4    = 40,
    NABLA_TYPE_Q1_0     = 41,
    NABLA_TYPE_Q2_0     = 42,
    NABLA_TYPE_F8_E4M3  = 43,
    // 44 .. 62 unassigned
    NABLA_TYPE_MXFP8    = 63,
    NABLA_TYPE_IQ1_XS   = 64,
    NABLA_TYPE_IQ1_XXS  = 65,
    NABLA_TYPE_IQ1_XXXS = 66,
    NABLA_TYPE_COUNT    = 67,
};

enum nabla_op {
    NABLA_OP_NONE = 0,
    NABLA_OP_DUP,
    NABLA_OP_ADD,
    NABLA_OP_ADD_ID,
    NABLA_OP_ACC,
    NABLA_OP_SUB,
    NABLA_OP_MUL,
    NABLA_OP_DIV,
    NABLA_OP_SQR,
    NABLA_OP_SQRT,
    NABLA_OP_LOG,                   // 10
    NABLA_OP_SIN,
    NABLA_OP_COS,
    NABLA_OP_SUM,
    NABLA_OP_SUM_ROWS,
    NABLA_OP_CUMSUM,
    NABLA_OP_MEAN,
    NABLA_OP_ARGMAX,
    NABLA_OP_COUNT_EQUAL,
    NABLA_OP_REPEAT,
    NABLA_OP_REPEAT_BACK,           // 20
    NABLA_OP_CONCAT,
    NABLA_OP_SILU_BACK,
    NABLA_OP_NORM,
    NABLA_OP_RMS_NORM,
    NABLA_OP_RMS_NORM_BACK,
    NABLA_OP_GROUP_NORM,
    NABLA_OP_L2_NORM,
    NABLA_OP_MUL_MAT,
    NABLA_OP_MUL_MAT_ID,
    NABLA_OP_OUT_PROD,              // 30
    NABLA_OP_SCALE,
    NABLA_OP_SET,
    NABLA_OP_CPY,
    NABLA_OP_CONT,
    NABLA_OP_RESHAPE,
    NABLA_OP_VIEW,
    NABLA_OP_PERMUTE,
    NABLA_OP_TRANSPOSE,
    NABLA_OP_GET_ROWS,
    NABLA_OP_GET_ROWS_BACK,         // 40
    NABLA_OP_SET_ROWS,
    NABLA_OP_DIAG,
    NABLA_OP_SOFT_MAX,
    NABLA_OP_SOFT_MAX_BACK,
    NABLA_OP_ROPE,
    NABLA_OP_ROPE_BACK,
    NABLA_OP_CLAMP,
    NABLA_OP_CONV_TRANSPOSE_1D,
    NABLA_OP_IM2COL,
    NABLA_OP_IM2COL_BACK,           // 50
    NABLA_OP_IM2COL_3D,
    NABLA_OP_COL2IM_1D,
    NABLA_OP_CONV_2D,
    NABLA_OP_CONV_3D,
    NABLA_OP_CONV_2D_DW,
    NABLA_OP_CONV_TRANSPOSE_2D,
    NABLA_OP_POOL_1D,
    NABLA_OP_POOL_2D,
    NABLA_OP_POOL_2D_BACK,
    NABLA_OP_UPSCALE,               // 60
    NABLA_OP_PAD,
    NABLA_OP_PAD_REFLECT_1D,
    NABLA_OP_ROLL,
    NABLA_OP_ARANGE,
    NABLA_OP_TIMESTEP_EMBEDDING,
    NABLA_OP_ARGSORT,
    NABLA_OP_TOP_K,
    NABLA_OP_LEAKY_RELU,
    NABLA_OP_TRI,
    NABLA_OP_FILL,                  // 70
    NABLA_OP_FLASH_ATTN_EXT,
    NABLA_OP_FLASH_ATTN_EXT_BANDED,
    NABLA_OP_FLASH_ATTN_BACK,
    NABLA_OP_SSM_CONV,
    NABLA_OP_SSM_SCAN,
    NABLA_OP_WIN_PART,
    NABLA_OP_WIN_UNPART,
    NABLA_OP_GET_REL_POS,
    NABLA_OP_ADD_REL_POS,
    NABLA_OP_RWKV_WKV6,             // 80
    NABLA_OP_GATED_LINEAR_ATTN,
    NABLA_OP_RWKV_WKV7,
    NABLA_OP_SOLVE_TRI,
    NABLA_OP_GATED_DELTA_NET,
    NABLA_OP_LIGHTNING_INDEXER,
    NABLA_OP_DSV4_HC_COMB,
    NABLA_OP_DSV4_HC_PRE,
    NABLA_OP_DSV4_HC_POST,
    NABLA_OP_TOP_K_MASK,
    NABLA_OP_UNARY,                 // 90
    NABLA_OP_MAP_CUSTOM1,
    NABLA_OP_MAP_CUSTOM2,
    NABLA_OP_MAP_CUSTOM3,
    NABLA_OP_CUSTOM,
    NABLA_OP_CROSS_ENTROPY_LOSS,
    NABLA_OP_CROSS_ENTROPY_LOSS_BACK,
    NABLA_OP_OPT_STEP_ADAMW,
    NABLA_OP_OPT_STEP_SGD,
    NABLA_OP_GLU,
    NABLA_OP_SLEEP,                 // 100

    NABLA_OP_COUNT,                 // 101
};

enum nabla_unary_op {
    NABLA_UNARY_OP_ABS = 0,
    NABLA_UNARY_OP_SGN,
    NABLA_UNARY_OP_NEG,
    NABLA_UNARY_OP_STEP,
    NABLA_UNARY_OP_TANH,
    NABLA_UNARY_OP_ELU,
    NABLA_UNARY_OP_RELU,
    NABLA_UNARY_OP_SIGMOID,
    NABLA_UNARY_OP_GELU,
    NABLA_UNARY_OP_GELU_QUICK,
    NABLA_UNARY_OP_SILU,            // 10
    NABLA_UNARY_OP_HARDSWISH,
    NABLA_UNARY_OP_HARDSIGMOID,
    NABLA_UNARY_OP_EXP,
    NABLA_UNARY_OP_EXPM1,
    NABLA_UNARY_OP_SOFTPLUS,
    NABLA_UNARY_OP_GELU_ERF,
    NABLA_UNARY_OP_XIELU,
    NABLA_UNARY_OP_FLOOR,
    NABLA_UNARY_OP_CEIL,
    NABLA_UNARY_OP_ROUND,           // 20
    NABLA_UNARY_OP_TRUNC,

    NABLA_UNARY_OP_COUNT,           // 22
};

enum nabla_glu_op {
    NABLA_GLU_OP_REGLU = 0,
    NABLA_GLU_OP_GEGLU,
    NABLA_GLU_OP_SWIGLU,
    NABLA_GLU_OP_SWIGLU_OAI,
    NABLA_GLU_OP_GEGLU_ERF,
    NABLA_GLU_OP_GEGLU_QUICK,
    NABLA_GLU_OP_SWIGLU_CLAMP,

    NABLA_GLU_OP_COUNT,             // 7
};

typedef uint16_t nabla_fp16_t;
typedef struct { uint16_t bits; } nabla_bf16_t;

typedef void (*nabla_to_float_t)  (const void  * x, float * y, int64_t k);
typedef void (*nabla_from_float_t)(const float * x, void  * y, int64_t k);

struct nabla_type_traits {
    const char *       type_name;
    int64_t            blck_size;
    int64_t            blck_size_interleave;
    size_t             type_size;
    bool               is_quantized;
    nabla_to_float_t   to_float;
    nabla_from_float_t from_float_ref;
};

const struct nabla_type_traits * nabla_get_type_traits(enum nabla_type type);

const char * nabla_type_name(enum nabla_type type);   // null for unassigned codes
int64_t      nabla_blck_size(enum nabla_type type);
size_t       nabla_type_size(enum nabla_type type);   // bytes per block
bool         nabla_is_quantized(enum nabla_type type);
size_t       nabla_row_size(enum nabla_type type, int64_t ne);

const char * nabla_op_name(enum nabla_op op);
const char * nabla_op_symbol(enum nabla_op op);
const char * nabla_unary_op_name(enum nabla_unary_op op);
const char * nabla_glu_op_name(enum nabla_glu_op op);

float        nabla_fp16_to_fp32(nabla_fp16_t h);
nabla_fp16_t nabla_fp32_to_fp16(float f);
float        nabla_bf16_to_fp32(nabla_bf16_t h);
nabla_bf16_t nabla_fp32_to_bf16(float f);

void nabla_fp16_to_fp32_row(const nabla_fp16_t * x, float * y, int64_t n);
void nabla_fp32_to_fp16_row(const float * x, nabla_fp16_t * y, int64_t n);
void nabla_bf16_to_fp32_row(const nabla_bf16_t * x, float * y, int64_t n);
void nabla_fp32_to_bf16_row(const float * x, nabla_bf16_t * y, int64_t n);

// ---------------------------------------------------------------------------------------------
// tensor record, context, shape queries
// ---------------------------------------------------------------------------------------------

enum nabla_tensor_flag {
    NABLA_TENSOR_FLAG_INPUT   = 1,
    NABLA_TENSOR_FLAG_OUTPUT  = 2,
    NABLA_TENSOR_FLAG_PARAM   = 4,
    NABLA_TENSOR_FLAG_COMPUTE = 16,
};

enum nabla_object_type {
    NABLA_OBJECT_TYPE_TENSOR = 0,
    NABLA_OBJECT_TYPE_GRAPH  = 1,
};

struct nabla_backend_buffer;
typedef struct nabla_backend_buffer * nabla_backend_buffer_t;

struct nabla_context;
struct nabla_cgraph;

struct nabla_tensor {
    enum nabla_type type;

    struct nabla_backend_buffer * buffer;

    int64_t ne[NABLA_MAX_DIMS];   // elements per dimension, dimension 0 innermost
    size_t  nb[NABLA_MAX_DIMS];   // byte strides

    enum nabla_op op;

    int32_t op_params[NABLA_MAX_OP_PARAMS / sizeof(int32_t)];

    int32_t flags;

    struct nabla_tensor * src[NABLA_MAX_SRC];

    struct nabla_tensor * view_src;
    size_t                view_offs;

    void * data;

    char name[NABLA_MAX_NAME];

    void * extra;

    char padding[8];
};

struct nabla_object {
    size_t offs;
    size_t size;

    struct nabla_object * next;

    enum nabla_object_type type;

    char padding[4];
};

#ifdef __cplusplus
static_assert(sizeof(struct nabla_tensor) == 336, "tensor record layout changed");
static_assert(sizeof(struct nabla_object) == 32,  "object header layout changed");
#endif

static const size_t NABLA_TENSOR_SIZE = sizeof(struct nabla_tensor);
static const size_t NABLA_OBJECT_SIZE = sizeof(struct nabla_object);

struct nabla_init_params {
    size_t mem_size;     // bytes; 0 means 16
    void * mem_buffer;   // caller's pool (not owned), or null
    bool   no_alloc;     // tensors get no data in the pool
};

struct nabla_context * nabla_init(struct nabla_init_params params);
void nabla_reset(struct nabla_context * ctx);
void nabla_free (struct nabla_context * ctx);

bool nabla_get_no_alloc(struct nabla_context * ctx);
void nabla_set_no_alloc(struct nabla_context * ctx, bool no_alloc);

size_t nabla_tensor_overhead(void);

struct nabla_tensor * nabla_new_tensor   (struct nabla_context * ctx, enum nabla_type type, int n_dims, const int64_t * ne);
struct nabla_tensor * nabla_new_tensor_1d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0);
struct nabla_tensor * nabla_new_tensor_2d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1);
struct nabla_tensor * nabla_new_tensor_3d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2);
struct nabla_tensor * nabla_new_tensor_4d(struct nabla_context * ctx, enum nabla_type type, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

struct nabla_tensor * nabla_dup_tensor (struct nabla_context * ctx, const struct nabla_tensor * src);
struct nabla_tensor * nabla_view_tensor(struct nabla_context * ctx, struct nabla_tensor * src);

struct nabla_tensor * nabla_get_first_tensor(const struct nabla_context * ctx);
struct nabla_tensor * nabla_get_next_tensor (const struct nabla_context * ctx, struct nabla_tensor * tensor);
struct nabla_tensor * nabla_get_tensor      (struct nabla_context * ctx, const char * name);
size_t                nabla_get_max_tensor_size(const struct nabla_context * ctx);

const char *          nabla_get_name   (const struct nabla_tensor * tensor);
struct nabla_tensor * nabla_set_name   (struct nabla_tensor * tensor, const char * name);
struct nabla_tensor * nabla_format_name(struct nabla_tensor * tensor, const char * fmt, ...) NABLA_ATTRIBUTE_FORMAT(2, 3);

void nabla_set_input (struct nabla_tensor * tensor);
void nabla_set_output(struct nabla_tensor * tensor);

float * nabla_get_data_f32(const struct nabla_tensor * tensor);

size_t nabla_element_size(const struct nabla_tensor * tensor);

enum nabla_unary_op nabla_get_unary_op(const struct nabla_tensor * tensor);
enum nabla_glu_op   nabla_get_glu_op  (const struct nabla_tensor * tensor);
const char *        nabla_op_desc     (const struct nabla_tensor * tensor);

int64_t nabla_nelements(const struct nabla_tensor * tensor);
int64_t nabla_nrows    (const struct nabla_tensor * tensor);
size_t  nabla_nbytes   (const struct nabla_tensor * tensor);
int     nabla_n_dims   (const struct nabla_tensor * tensor);

bool nabla_is_empty    (const struct nabla_tensor * tensor);
bool nabla_is_scalar   (const struct nabla_tensor * tensor);
bool nabla_is_vector   (const struct nabla_tensor * tensor);
bool nabla_is_matrix   (const struct nabla_tensor * tensor);
bool nabla_is_3d       (const struct nabla_tensor * tensor);
bool nabla_is_transposed(const struct nabla_tensor * tensor);
bool nabla_is_permuted (const struct nabla_tensor * tensor);
bool nabla_is_view     (const struct nabla_tensor * tensor);

bool nabla_is_contiguous            (const struct nabla_tensor * tensor);
bool nabla_is_contiguous_1          (const struct nabla_tensor * tensor);
bool nabla_is_contiguous_2          (const struct nabla_tensor * tensor);
bool nabla_is_contiguous_to_3       (const struct nabla_tensor * tensor);
bool nabla_is_contiguous_rows       (const struct nabla_tensor * tensor);
bool nabla_is_contiguous_channels   (const struct nabla_tensor * tensor);
bool nabla_is_contiguously_allocated(const struct nabla_tensor * tensor);

bool nabla_are_same_shape (const struct nabla_tensor * t0, const struct nabla_tensor * t1);
bool nabla_are_same_stride(const struct nabla_tensor * t0, const struct nabla_tensor * t1);
bool nabla_can_repeat     (const struct nabla_tensor * t0, const struct nabla_tensor * t1);

// Training state owned by an inference context; released with nabla_opt_free (null is ignored).
typedef struct nabla_opt_context * nabla_opt_context_t;
void nabla_opt_free(nabla_opt_context_t opt_ctx);

// ---------------------------------------------------------------------------------------------
// computation graph
// ---------------------------------------------------------------------------------------------

struct nabla_hash_set {
    size_t                 size;
    uint32_t *             used;   // occupancy bits, (size + 31) / 32 words
    struct nabla_tensor ** keys;
};

size_t                nabla_hash_size(size_t min_sz);
struct nabla_hash_set nabla_hash_set_new(size_t size);
void                  nabla_hash_set_free(struct nabla_hash_set * hash_set);
void                  nabla_hash_set_reset(struct nabla_hash_set * hash_set);
size_t                nabla_hash_find(const struct nabla_hash_set * hash_set, const struct nabla_tensor * key);

enum nabla_cgraph_eval_order {
    NABLA_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT = 0,
    NABLA_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT = 1,
    NABLA_CGRAPH_EVAL_ORDER_COUNT
};

struct nabla_cgraph {
    int32_t size;      // capacity of nodes and of leafs; 0 for a view
    int32_t n_nodes;
    int32_t n_leafs;

    struct nabla_tensor ** nodes;      // in execution order
    struct nabla_tensor ** grads;      // indexed by visited-set slot; null unless requested
    struct nabla_tensor ** grad_accs;
    struct nabla_tensor ** leafs;
    int32_t *              use_counts; // indexed by visited-set slot

    struct nabla_hash_set visited_hash_set;

    enum nabla_cgraph_eval_order order;

    int64_t uid;
};

struct nabla_cgraph * nabla_new_graph(struct nabla_context * ctx);
struct nabla_cgraph * nabla_new_graph_custom(struct nabla_context * ctx, size_t size, bool grads);
size_t                nabla_graph_nbytes(size_t size, bool grads);
size_t                nabla_graph_overhead(void);
size_t                nabla_graph_overhead_custom(size_t size, bool grads);

void nabla_graph_expand           (struct nabla_cgraph * cgraph, struct nabla_tensor * tensor);
void nabla_graph_expand_no_compute(struct nabla_cgraph * cgraph, struct nabla_tensor * tensor);
struct nabla_tensor * nabla_graph_expand_select(struct nabla_cgraph * cgraph, struct nabla_tensor ** tensors, int n_tensors, int idx);

struct nabla_cgraph   nabla_graph_view(struct nabla_cgraph * cgraph, int i0, int i1);
struct nabla_tensor * nabla_graph_node(struct nabla_cgraph * cgraph, int i);
int                   nabla_graph_n_nodes(struct nabla_cgraph * cgraph);
struct nabla_tensor * nabla_graph_get_tensor(const struct nabla_cgraph * cgraph, const char * name);
int64_t               nabla_graph_next_uid(void);

// Whether the listed nodes (node_idxs[count] with the expected ops[count]) can run as one fused
// operation whose only results visible outside are the nodes listed in outputs.
bool nabla_can_fuse_subgraph(const struct nabla_cgraph * cgraph, const int * node_idxs, int count,
                             const enum nabla_op * ops, const int * outputs, int num_outputs);
// Whether nodes i .. i+n-1 carry exactly ops[] as a chain (each node after the first reads the one
// before it and has its shape) whose intermediates have one use each, are not views and are not
// graph outputs: the chain may run as one fused call.
bool nabla_can_fuse(const struct nabla_cgraph * cgraph, int i, const enum nabla_op * ops, int n);

// ---------------------------------------------------------------------------------------------
// views and layout operations
// ---------------------------------------------------------------------------------------------

struct nabla_tensor * nabla_view_1d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, size_t offset);
struct nabla_tensor * nabla_view_2d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, size_t nb1, size_t offset);
struct nabla_tensor * nabla_view_3d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, int64_t ne2, size_t nb1, size_t nb2, size_t offset);
struct nabla_tensor * nabla_view_4d(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3,
                                    size_t nb1, size_t nb2, size_t nb3, size_t offset);

struct nabla_tensor * nabla_reshape_1d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0);
struct nabla_tensor * nabla_reshape_2d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1);
struct nabla_tensor * nabla_reshape_3d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
struct nabla_tensor * nabla_reshape_4d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// axis_k is where source dimension k goes.
struct nabla_tensor * nabla_permute(struct nabla_context * ctx, struct nabla_tensor * a, int axis0, int axis1, int axis2, int axis3);
struct nabla_tensor * nabla_transpose(struct nabla_context * ctx, struct nabla_tensor * a);

struct nabla_tensor * nabla_cont   (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_cont_1d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0);
struct nabla_tensor * nabla_cont_2d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1);
struct nabla_tensor * nabla_cont_3d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2);
struct nabla_tensor * nabla_cont_4d(struct nabla_context * ctx, struct nabla_tensor * a, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);

// Copies a into b (same element count; shapes and types may differ); the result views b.
struct nabla_tensor * nabla_cpy (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_cast(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_type type);
struct nabla_tensor * nabla_dup (struct nabla_context * ctx, struct nabla_tensor * a);

// ---------------------------------------------------------------------------------------------
// operation constructors
// ---------------------------------------------------------------------------------------------

// ---- operation constructors ----
//
// Each constructor adds one node to ctx (op code, sources, shape, parameter words) after checking
// its operands; nothing is computed. Parameter words: ints as signed 32-bit values, floats as their
// bit pattern, booleans 0/1; unnamed words stay 0.

// Rotation modes of ROPE nodes. Bit 0 is retired and rejected; bit 3 marks the multi-section modes,
// whose positions vector holds four positions per token.
#define NABLA_ROPE_TYPE_NEOX   2
#define NABLA_ROPE_TYPE_MROPE  8
#define NABLA_ROPE_TYPE_VISION 24
#define NABLA_ROPE_TYPE_IMROPE 40

// Precision hints. New nodes carry 0. Operation precisions in use are 5, 10 (32-bit float) and 15;
// the source precisions are the activation quantizations of the quantized matrix product.
enum nabla_prec {
    NABLA_PREC_UNDEFINED = 0,
    NABLA_PREC_Q8        = 30,
    NABLA_PREC_Q4        = 40,
};

enum nabla_sort_order {
    NABLA_SORT_ORDER_ASC  = 0,
    NABLA_SORT_ORDER_DESC = 1,
};

enum nabla_op_pool {
    NABLA_OP_POOL_MAX = 0,
    NABLA_OP_POOL_AVG = 1,
};

// UPSCALE mode word: the low byte is the interpolation, flag bits above it.
enum nabla_scale_mode {
    NABLA_SCALE_MODE_NEAREST  = 0,
    NABLA_SCALE_MODE_BILINEAR = 1,
    NABLA_SCALE_MODE_BICUBIC  = 2,
    NABLA_SCALE_MODE_COUNT    = 3,
};

enum nabla_scale_flag {
    NABLA_SCALE_FLAG_ALIGN_CORNERS = (1 << 8),
    NABLA_SCALE_FLAG_ANTIALIAS     = (1 << 9),   // bilinear only
};

// unary family: op_params[0] = sub-op; a's rows must be packed
struct nabla_tensor * nabla_unary        (struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_unary_op op);
struct nabla_tensor * nabla_unary_inplace(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_unary_op op);

struct nabla_tensor * nabla_abs         (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_sgn         (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_neg         (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_step        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_tanh        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_elu         (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_relu        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_relu_inplace(struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_sigmoid     (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_gelu        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_gelu_inplace(struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_gelu_quick  (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_silu        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_silu_inplace(struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_hardswish   (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_hardsigmoid (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_exp         (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_softplus    (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_gelu_erf    (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_floor       (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_ceil        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_round       (struct nabla_context * ctx, struct nabla_tensor * a);

// words 1..4: softplus(coef_neg) + beta, softplus(coef_pos), beta, eps
struct nabla_tensor * nabla_xielu(struct nabla_context * ctx, struct nabla_tensor * a,
                                  float coef_neg, float coef_pos, float beta, float eps);

// gated linear units: without b each row of a is [activation input | gate] and the result has
// half its length; swapped exchanges the halves. op_params[0] = sub-op, [1] = swapped.
struct nabla_tensor * nabla_glu_impl(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                     enum nabla_glu_op op, bool swapped);
struct nabla_tensor * nabla_reglu            (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_reglu_split      (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_geglu            (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_geglu_split      (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_swiglu           (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_swiglu_swapped   (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_swiglu_split     (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_swiglu_oai       (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                              float sig_scale, float limit);
struct nabla_tensor * nabla_geglu_erf        (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_geglu_erf_split  (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_geglu_quick_split(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_swiglu_clamp_split(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                               float limit);

// binary arithmetic: b broadcasts to a's shape
struct nabla_tensor * nabla_add        (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_add_inplace(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_sub        (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_mul        (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_div        (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);

// row (i1, i2) of a gets row ids[i1, i2] of b added; an id of -1 leaves the row unchanged
struct nabla_tensor * nabla_add_id(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                   struct nabla_tensor * ids);

struct nabla_tensor * nabla_scale     (struct nabla_context * ctx, struct nabla_tensor * a, float s);
struct nabla_tensor * nabla_scale_bias(struct nabla_context * ctx, struct nabla_tensor * a, float s, float b);
struct nabla_tensor * nabla_clamp     (struct nabla_context * ctx, struct nabla_tensor * a, float min, float max);
struct nabla_tensor * nabla_leaky_relu(struct nabla_context * ctx, struct nabla_tensor * a, float negative_slope, bool inplace);

struct nabla_tensor * nabla_norm      (struct nabla_context * ctx, struct nabla_tensor * a, float eps);
struct nabla_tensor * nabla_rms_norm  (struct nabla_context * ctx, struct nabla_tensor * a, float eps);
struct nabla_tensor * nabla_l2_norm   (struct nabla_context * ctx, struct nabla_tensor * a, float eps);
struct nabla_tensor * nabla_group_norm(struct nabla_context * ctx, struct nabla_tensor * a, int n_groups, float eps);

struct nabla_tensor * nabla_sum     (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_sum_rows(struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_mean    (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_argmax  (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_cumsum  (struct nabla_context * ctx, struct nabla_tensor * a);

struct nabla_tensor * nabla_sqr (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_sqrt(struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_log (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_sin (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_cos (struct nabla_context * ctx, struct nabla_tensor * a);

struct nabla_tensor * nabla_fill        (struct nabla_context * ctx, struct nabla_tensor * a, float c);
struct nabla_tensor * nabla_fill_inplace(struct nabla_context * ctx, struct nabla_tensor * a, float c);

// ceil((stop - start) / step) values start, start + step, ...
struct nabla_tensor * nabla_arange(struct nabla_context * ctx, float start, float stop, float step);

struct nabla_tensor * nabla_repeat   (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
struct nabla_tensor * nabla_repeat_4d(struct nabla_context * ctx, struct nabla_tensor * a,
                                      int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
struct nabla_tensor * nabla_concat   (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b, int dim);

// rows b (i32 indices) of a; f32 result unless a is i32
struct nabla_tensor * nabla_get_rows(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
// writes the rows of b into a at the indices c; the result views a (sources: b, c, a)
struct nabla_tensor * nabla_set_rows(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                     struct nabla_tensor * c);
// a copy of a with b written at the byte offset
struct nabla_tensor * nabla_set_1d(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                   size_t offset);

// keeps, per square matrix (column i0, row i1): 0 i0 >= i1, 1 i0 > i1, 2 i0 <= i1, 3 i0 < i1
struct nabla_tensor * nabla_tri(struct nabla_context * ctx, struct nabla_tensor * a, int tri_type);

// matrix products: result f32 [a->ne[1], b->ne[1], b->ne[2], b->ne[3]], a broadcast over dims 2, 3
struct nabla_tensor * nabla_mul_mat(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);
// marks a MUL_MAT whose src[0] is the normalised Hadamard matrix (word 1)
void                  nabla_mul_mat_set_flag(struct nabla_tensor * a, int32_t flag);
// one expert matrix of as per (slot, token), chosen by ids
struct nabla_tensor * nabla_mul_mat_id(struct nabla_context * ctx, struct nabla_tensor * as, struct nabla_tensor * b,
                                       struct nabla_tensor * ids);
struct nabla_tensor * nabla_out_prod(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b);

// Precision hints of MUL_MAT, MUL_MAT_ID and the attention nodes; false / 0 for other ops.
bool    nabla_set_op_prec (struct nabla_tensor * a, int32_t prec);
int32_t nabla_get_op_prec (const struct nabla_tensor * a);
bool    nabla_set_src_prec(struct nabla_tensor * a, int32_t prec, int idx);
int32_t nabla_get_src_prec(const struct nabla_tensor * a, int idx);

// soft-max along dimension 0 of a*scale + mask; max_bias > 0 adds per-head slopes and needs a mask
struct nabla_tensor * nabla_soft_max    (struct nabla_context * ctx, struct nabla_tensor * a);
struct nabla_tensor * nabla_soft_max_ext(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * mask,
                                         float scale, float max_bias);
void                  nabla_soft_max_add_sinks(struct nabla_tensor * a, struct nabla_tensor * sinks);

// fused attention: q [D, n_q, n_head, n_seq]; result f32 [Dv, n_head, n_q, n_seq]
struct nabla_tensor * nabla_flash_attn_ext(struct nabla_context * ctx, struct nabla_tensor * q, struct nabla_tensor * k,
                                           struct nabla_tensor * v, struct nabla_tensor * mask,
                                           float scale, float max_bias, float logit_softcap);
// kv_rows [n, n_seq] i32: the rows of k and v each sequence attends to, in mask column order
struct nabla_tensor * nabla_flash_attn_ext_kv_rows(struct nabla_context * ctx, struct nabla_tensor * q,
                                                   struct nabla_tensor * k, struct nabla_tensor * v,
                                                   struct nabla_tensor * mask, struct nabla_tensor * kv_rows,
                                                   float scale, float max_bias, float logit_softcap);
// attention with a band of rel_extent relative-position logits per head and query position
struct nabla_tensor * nabla_flash_attn_ext_banded(struct nabla_context * ctx, struct nabla_tensor * q,
                                                  struct nabla_tensor * k, struct nabla_tensor * v,
                                                  struct nabla_tensor * mask, struct nabla_tensor * rel_logits,
                                                  float scale, int64_t rel_extent);
void nabla_flash_attn_ext_add_sinks (struct nabla_tensor * a, struct nabla_tensor * sinks);
// bounds the key/value positions the kernels visit; 0 means no bound
void nabla_flash_attn_ext_set_kv_max(struct nabla_tensor * a, int32_t n_kv_max);

// rotary position embedding: a [head_dim, n_head, n_tokens, n_seq], b i32 positions, c optional
// f32 frequency factors
struct nabla_tensor * nabla_rope_ext(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                     struct nabla_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                     float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                     float beta_fast, float beta_slow);
struct nabla_tensor * nabla_rope_ext_inplace(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                             struct nabla_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                             float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                             float beta_fast, float beta_slow);
struct nabla_tensor * nabla_rope_ext_back(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                          struct nabla_tensor * c, int n_dims, int mode, int n_ctx_orig,
                                          float freq_base, float freq_scale, float ext_factor, float attn_factor,
                                          float beta_fast, float beta_slow);
// sections (4 ints) divide the rotated pairs among the four position streams of the multi-section modes
struct nabla_tensor * nabla_rope_multi(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                       struct nabla_tensor * c, int n_dims, const int sections[4], int mode,
                                       int n_ctx_orig, float freq_base, float freq_scale, float ext_factor,
                                       float attn_factor, float beta_fast, float beta_slow);
// offset within each row at which the rotated elements start
struct nabla_tensor * nabla_rope_set_n_offs(struct nabla_tensor * a, int32_t n_offs);
bool                  nabla_rope_get_yarn_rounding(const struct nabla_tensor * a);
// YaRN correction range [start, end] in rotated dimensions
void nabla_rope_yarn_corr_dims(int n_dims, int n_ctx_orig, float freq_base, float beta_fast, float beta_slow,
                               bool round, float dims[2]);

// convolution: 1-d signals [L, C, N], 2-d images [W, H, C, N], kernels [K, IC, OC] / [KW, KH, IC, OC]
struct nabla_tensor * nabla_im2col(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                   int s0, int s1, int p0, int p1, int d0, int d1, bool is_2D,
                                   enum nabla_type dst_type);
struct nabla_tensor * nabla_conv_1d            (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int p0, int d0);
struct nabla_tensor * nabla_conv_1d_half_pad   (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int d0);
struct nabla_tensor * nabla_conv_1d_dw         (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int p0, int d0);
struct nabla_tensor * nabla_conv_1d_dw_half_pad(struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int d0);
struct nabla_tensor * nabla_conv_2d            (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int s1, int p0, int p1, int d0, int d1);
struct nabla_tensor * nabla_conv_2d_dw         (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int s1, int p0, int p1, int d0, int d1);
struct nabla_tensor * nabla_conv_2d_direct     (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int s1, int p0, int p1, int d0, int d1);
struct nabla_tensor * nabla_conv_2d_dw_direct  (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int s1, int p0, int p1, int d0, int d1);
struct nabla_tensor * nabla_conv_transpose_1d  (struct nabla_context * ctx, struct nabla_tensor * a, struct nabla_tensor * b,
                                                int s0, int p0, int d0);
// folds columns [K*oc, T_in] back into a signal [T_out, oc]
struct nabla_tensor * nabla_col2im_1d(struct nabla_context * ctx, struct nabla_tensor * a, int s0, int oc, int p0);

struct nabla_tensor * nabla_pool_1d(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_op_pool op,
                                    int k0, int s0, int p0);
struct nabla_tensor * nabla_pool_2d(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_op_pool op,
                                    int k0, int k1, int s0, int s1, float p0, float p1);

// zero padding: lp/rp leading and trailing per dimension
struct nabla_tensor * nabla_pad_ext(struct nabla_context * ctx, struct nabla_tensor * a,
                                    int lp0, int rp0, int lp1, int rp1, int lp2, int rp2, int lp3, int rp3);
struct nabla_tensor * nabla_pad(struct nabla_context * ctx, struct nabla_tensor * a, int p0, int p1, int p2, int p3);
struct nabla_tensor * nabla_pad_reflect_1d(struct nabla_context * ctx, struct nabla_tensor * a, int p0, int p1);
struct nabla_tensor * nabla_roll(struct nabla_context * ctx, struct nabla_tensor * a,
                                 int shift0, int shift1, int shift2, int shift3);

// resampling; mode is a nabla_scale_mode with nabla_scale_flag bits
struct nabla_tensor * nabla_interpolate(struct nabla_context * ctx, struct nabla_tensor * a,
                                        int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3, uint32_t mode);
struct nabla_tensor * nabla_upscale(struct nabla_context * ctx, struct nabla_tensor * a, int scale_factor, uint32_t mode);

// sequence state: the state-carrying nodes pack output and new state into one f32 result
struct nabla_tensor * nabla_ssm_conv(struct nabla_context * ctx, struct nabla_tensor * sx, struct nabla_tensor * c);
struct nabla_tensor * nabla_ssm_scan(struct nabla_context * ctx, struct nabla_tensor * s, struct nabla_tensor * x,
                                     struct nabla_tensor * dt, struct nabla_tensor * A, struct nabla_tensor * B,
                                     struct nabla_tensor * C, struct nabla_tensor * ids, int64_t K);
struct nabla_tensor * nabla_rwkv_wkv6(struct nabla_context * ctx, struct nabla_tensor * k, struct nabla_tensor * v,
                                      struct nabla_tensor * r, struct nabla_tensor * tf, struct nabla_tensor * td,
                                      struct nabla_tensor * state);
struct nabla_tensor * nabla_gated_linear_attn(struct nabla_context * ctx, struct nabla_tensor * k, struct nabla_tensor * v,
                                              struct nabla_tensor * q, struct nabla_tensor * g,
                                              struct nabla_tensor * state, float scale);
struct nabla_tensor * nabla_rwkv_wkv7(struct nabla_context * ctx, struct nabla_tensor * r, struct nabla_tensor * w,
                                      struct nabla_tensor * k, struct nabla_tensor * v, struct nabla_tensor * a,
                                      struct nabla_tensor * b, struct nabla_tensor * state);
struct nabla_tensor * nabla_gated_delta_net(struct nabla_context * ctx, struct nabla_tensor * q, struct nabla_tensor * k,
                                            struct nabla_tensor * v, struct nabla_tensor * g, struct nabla_tensor * beta,
                                            struct nabla_tensor * state, int64_t K);

// selection
struct nabla_tensor * nabla_lightning_indexer(struct nabla_context * ctx, struct nabla_tensor * q, struct nabla_tensor * k,
                                              struct nabla_tensor * weights, struct nabla_tensor * mask);
struct nabla_tensor * nabla_argsort(struct nabla_context * ctx, struct nabla_tensor * a, enum nabla_sort_order order);
// a view of the first k columns of a descending argsort (largest first)
struct nabla_tensor * nabla_argsort_top_k(struct nabla_context * ctx, struct nabla_tensor * a, int k);
// indices of the k largest elements of each row, in no particular order
struct nabla_tensor * nabla_top_k(struct nabla_context * ctx, struct nabla_tensor * a, int k);
// score, blocks and extra may be null
struct nabla_tensor * nabla_top_k_mask(struct nabla_context * ctx, struct nabla_tensor * mask, struct nabla_tensor * top_k,
                                       struct nabla_tensor * score, struct nabla_tensor * blocks,
                                       struct nabla_tensor * extra);

// hyper-connections over hc parallel residual streams [n_embd, hc, n_tokens]
struct nabla_tensor * nabla_dsv4_hc_pre_impl(struct nabla_context * ctx, struct nabla_tensor * x,
                                             struct nabla_tensor * weights, float scale, bool full);
struct nabla_tensor * nabla_dsv4_hc_pre     (struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * weights);
struct nabla_tensor * nabla_dsv4_hc_pre_full(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * weights,
                                             float scale);
struct nabla_tensor * nabla_dsv4_hc_post(struct nabla_context * ctx, struct nabla_tensor * x, struct nabla_tensor * residual,
                                         struct nabla_tensor * post, struct nabla_tensor * comb);
struct nabla_tensor * nabla_dsv4_hc_comb(struct nabla_context * ctx, struct nabla_tensor * mixes, struct nabla_tensor * scale,
                                         struct nabla_tensor * base, float eps, int n_iter);

// (end of operation constructors)

#ifdef __cplusplus
}
#endif
